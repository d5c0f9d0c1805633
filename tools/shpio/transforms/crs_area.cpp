/*
 * Checks a bounding box against the coordinate system a text names and words the first mismatch it
 * finds as a single line. LayerAreaOfUseProblem picks the text, AreaOfUseProblem turns away boxes
 * that cannot be judged, and Problem decides. The build selects one of two versions of Problem:
 * with PROJ it compares the box with the system's area of use in longitude/latitude, without PROJ
 * it searches the text for WKT keywords. An empty result means either that nothing was found wrong
 * or that no judgement was possible.
 */
#include "transforms/crs_area.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#if SHPIO_TOOL_WITH_PROJ
#include <proj.h>
#endif

#include "sinks/output.h"

namespace shpio_tool {

namespace {

struct Box {
    double x0, y0, x1, y1;
};

std::string BoxText(const Box &b) {
    return "x " + FormatDouble(b.x0) + " .. " + FormatDouble(b.x1) + ", y " + FormatDouble(b.y0) + " .. " +
           FormatDouble(b.y1);
}

// The limits are inclusive: a box of exactly -180 .. 180, -90 .. 90 fits.
bool FitsDegrees(const Box &b) { return b.x0 >= -180 && b.x1 <= 180 && b.y0 >= -90 && b.y1 <= 90; }

std::string BeyondDegrees(const std::string &label, const std::string &name, const Box &b) {
    return label + " names " + name + ", a longitude/latitude system, but the layer's bounds (" + BoxText(b) +
           ") lie beyond -180 .. 180, -90 .. 90: the coordinates cannot be in it";
}

// Rounded for messages: degrees to 0.01.
[[maybe_unused]] std::string Deg(double v) { return FormatDouble(std::round(v * 100) / 100); }

// Folds ASCII letters only, so the result does not depend on the locale. Only the build without
// PROJ calls it, hence maybe_unused; Deg is the reverse case.
[[maybe_unused]] bool MentionsNoCase(std::string_view text, std::string_view needle) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

#if SHPIO_TOOL_WITH_PROJ

// An area of use in degrees; east is above west, also for an area across
// the antimeridian (east then beyond 180).
struct Area {
    double west, south, east, north;
};

// Holds one PROJ context and the objects made in it, so that the early returns below need no
// cleanup of their own. Pointers from Own stay valid until this object goes, and so do the names
// PROJ returns from inside them.
class Proj {
  public:
    Proj() : ctx_(proj_context_create()) {
        proj_context_set_enable_network(ctx_, 0);
        proj_log_level(ctx_, PJ_LOG_NONE);
    }
    ~Proj() {
        // The objects belong to the context, so they are destroyed first, the newest before the
        // older ones.
        for (auto it = owned_.rbegin(); it != owned_.rend(); ++it)
            proj_destroy(*it);
        proj_context_destroy(ctx_);
    }
    Proj(const Proj &) = delete;
    Proj &operator=(const Proj &) = delete;

    PJ_CONTEXT *Ctx() const { return ctx_; }
    // Take ownership of a PROJ object (null passes through).
    PJ *Own(PJ *p) {
        if (p != nullptr)
            owned_.push_back(p);
        return p;
    }

  private:
    PJ_CONTEXT *ctx_;
    std::vector<PJ *> owned_;
};

bool AreaOf(Proj &proj, PJ *crs, Area &a) {
    const char *pszName = nullptr;
    if (!proj_get_area_of_use(proj.Ctx(), crs, &a.west, &a.south, &a.east, &a.north, &pszName))
        return false;
    // Tests the values as PROJ gives them, so it has to come before east is raised beyond 180.
    if (!(a.west >= -180 && a.east <= 180 && a.south >= -90 && a.north <= 90 && a.south < a.north))
        return false; // -1000 when unknown
    // An area from 170 to -170 becomes 170 .. 190: its width is then 20, and plain comparisons
    // work on it.
    if (a.east < a.west)
        a.east += 360;
    return true;
}

// The system itself, or the one of PROJ's database it is the same as
// (a .prj in the ESRI dialect carries no area of its own).
PJ *WithArea(Proj &proj, PJ *crs, Area &a) {
    // The area is meaningful only when the result is not null. The object returned may be the
    // database's rather than crs, so Problem takes just the name and area from it and still
    // transforms with crs.
    if (AreaOf(proj, crs, a))
        return crs;
    int *pnConfidence = nullptr;
    PJ_OBJ_LIST *list = proj_identify(proj.Ctx(), crs, nullptr, nullptr, &pnConfidence);
    PJ *found = nullptr;
    if (list != nullptr) {
        const int n = proj_list_get_count(list);
        for (int i = 0; i < n && found == nullptr; i++) {
            if (pnConfidence[i] < 70) // below 70 PROJ finds it merely similar
                continue;
            PJ *match = proj.Own(proj_list_get(proj.Ctx(), list, i));
            const char *pszAuth = match != nullptr ? proj_get_id_auth_name(match, 0) : nullptr;
            const char *pszCode = match != nullptr ? proj_get_id_code(match, 0) : nullptr;
            if (pszAuth == nullptr || pszCode == nullptr)
                continue;
            // The match is looked up again by authority and code to get the database's full
            // definition. One without a usable area is passed over and the search goes on.
            PJ *full = proj.Own(proj_create_from_database(proj.Ctx(), pszAuth, pszCode, PJ_CATEGORY_CRS, 0, nullptr));
            if (full != nullptr && AreaOf(proj, full, a))
                found = full;
        }
        proj_list_destroy(list);
    }
    proj_int_list_destroy(pnConfidence);
    return found;
}

// The box in longitude/latitude of the system's own datum.
bool ToLonLat(Proj &proj, PJ *crs, const Box &b, Box &out) {
    PJ *geodetic = proj.Own(proj_crs_get_geodetic_crs(proj.Ctx(), crs));
    if (geodetic == nullptr)
        return false;
    PJ *op = proj.Own(proj_create_crs_to_crs_from_pj(proj.Ctx(), crs, geodetic, nullptr, nullptr));
    // Puts x (easting or longitude) first, whatever axis order the system declares. EPSG:4326, for
    // example, declares latitude first, and its values would otherwise land in the wrong members
    // of Box.
    PJ *norm = op != nullptr ? proj.Own(proj_normalize_for_visualization(proj.Ctx(), op)) : nullptr;
    if (norm == nullptr)
        return false;
    // A straight edge can become a curve in longitude/latitude, so its extremes may lie between
    // the corners; 21 extra points along each edge catch them.
    const int bOk = proj_trans_bounds(proj.Ctx(), norm, PJ_FWD, b.x0, b.y0, b.x1, b.y1, &out.x0, &out.y0, &out.x1,
                                      &out.y1, 21);
    return bOk && std::isfinite(out.x0) && std::isfinite(out.y0) && std::isfinite(out.x1) && std::isfinite(out.y1);
}

// Whether the box lies inside (or meets) the area grown by the margins.
bool Inside(Box b, const Area &a, double dfMarginLon, double dfMarginLat) {
    // Moves a box to the other side of the antimeridian when it lies wholly west of the area. With
    // an area of 170 .. 190 and a margin of 10, a box of -178 .. -176 becomes 182 .. 184 and is
    // found inside.
    if (b.x1 < a.west - dfMarginLon) {
        b.x0 += 360;
        b.x1 += 360;
    }
    return b.x0 >= a.west - dfMarginLon && b.x1 <= a.east + dfMarginLon && b.y0 >= a.south - dfMarginLat &&
           b.y1 <= a.north + dfMarginLat;
}

// Overlap is enough here, and touching counts, whereas Inside wants the whole box within the grown
// area.
bool Meets(Box b, const Area &a, double dfMarginLon, double dfMarginLat) {
    if (b.x1 < a.west - dfMarginLon) {
        b.x0 += 360;
        b.x1 += 360;
    }
    return b.x0 <= a.east + dfMarginLon && b.x1 >= a.west - dfMarginLon && b.y0 <= a.north + dfMarginLat &&
           b.y1 >= a.south - dfMarginLat;
}

std::string AreaText(const Area &a) {
    const double east = a.east > 180 ? a.east - 360 : a.east;
    return "lon " + Deg(a.west) + " .. " + Deg(east) + ", lat " + Deg(a.south) + " .. " + Deg(a.north);
}

std::string Problem(const std::string &label, const std::string &text, const Box &b) {
    Proj proj;
    PJ *crs = proj.Own(proj_create(proj.Ctx(), text.c_str()));
    // Bounds are only x and y, so the first part of a compound system, the horizontal one, is what
    // they are tested against.
    if (crs != nullptr && proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS)
        crs = proj.Own(proj_crs_get_sub_crs(proj.Ctx(), crs, 0));
    // PROJ also reads texts that describe operations or other objects, which have no area to
    // compare with.
    if (crs == nullptr || !proj_is_crs(crs))
        return "";
    const PJ_TYPE type = proj_get_type(crs);
    const bool bGeographic = type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS;
    if (!bGeographic && type != PJ_TYPE_PROJECTED_CRS)
        return "";
    Area area{};
    PJ *known = WithArea(proj, crs, area);
    const char *pszName = proj_get_name(known != nullptr ? known : crs);
    const std::string name = Printable(pszName != nullptr ? pszName : "an unnamed system");
    // Comes before the test for a known area because this verdict needs none: a longitude/latitude
    // system missing from the database is still checked.
    if (bGeographic && !FitsDegrees(b))
        return BeyondDegrees(label, name, b);
    if (known == nullptr)
        return "";
    Box lonLat = b;
    if (!bGeographic && !ToLonLat(proj, crs, b, lonLat))
        return label + " names " + name + ", but the layer's bounds (" + BoxText(b) +
               ") lie where it gives no longitude/latitude: the coordinates cannot be in it";
    // An area 6 degrees wide gets a margin of 3 on each side; one 1 degree wide gets the minimum
    // of 2, not 0.5.
    const double dfMarginLon = std::max(2.0, (area.east - area.west) / 2);
    const double dfMarginLat = std::max(2.0, (area.north - area.south) / 2);
    const std::string where = "the layer's bounds (" + BoxText(b) + ") lie outside the area where " + name +
                              " is used (" + AreaText(area) + ")";
    // For an area of lon 3 .. 9, lat 40 .. 60, a box of 5 .. 6, 45 .. 46 meets it when read as
    // degrees. If the same numbers read as projected coordinates fall outside the area, degrees
    // are the likelier reading. This precedes the general test, which would report many such boxes
    // without that hint.
    if (!bGeographic && FitsDegrees(b) && !Inside(lonLat, area, 0, 0) && Meets(b, area, dfMarginLon, dfMarginLat))
        return label + ": " + where + ", and look like longitude/latitude degrees rather than coordinates of " +
               name;
    if (!Inside(lonLat, area, dfMarginLon, dfMarginLat))
        return label + ": " + where + (bGeographic ? std::string() : "; read in it they fall at lon " +
                                                                      Deg(lonLat.x0) + " .. " + Deg(lonLat.x1) +
                                                                      ", lat " + Deg(lonLat.y0) + " .. " +
                                                                      Deg(lonLat.y1));
    return "";
}

#else

// Built without PROJ: only a longitude/latitude system is recognised.
std::string Problem(const std::string &label, const std::string &text, const Box &b) {
    // The WKT of a projected system holds its base GEOGCS or GEOGCRS inside it, so finding that
    // keyword alone proves nothing; the projected keywords must be absent too.
    const bool bGeographic = (MentionsNoCase(text, "GEOGCS") || MentionsNoCase(text, "GEOGCRS")) &&
                             !MentionsNoCase(text, "PROJCS") && !MentionsNoCase(text, "PROJCRS");
    // The name is the first quoted string: GEOGCS["WGS 84",...] gives WGS 84. Without a closing
    // quote the general wording is used.
    const size_t a = text.find('"');
    const size_t z = a == std::string::npos ? a : text.find('"', a + 1);
    const std::string name = z == std::string::npos ? "a system" : Printable(text.substr(a + 1, z - a - 1));
    return bGeographic && !FitsDegrees(b) ? BeyondDegrees(label, name, b) : "";
}

#endif

} // namespace

std::string AreaOfUseProblem(const std::string &label, const std::string &crsText, const double *adfMin,
                             const double *adfMax) {
    const Box b{adfMin[0], adfMin[1], adfMax[0], adfMax[1]};
    const bool bFinite = std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
    // The finite test is needed besides the order tests, since comparisons with NaN are false and
    // would let it through.
    if (!bFinite || b.x0 > b.x1 || b.y0 > b.y1 || (b.x0 == 0 && b.y0 == 0 && b.x1 == 0 && b.y1 == 0))
        return "";
    return Problem(label, crsText, b);
}

std::string LayerAreaOfUseProblem(const Layer &layer, const double *adfMin, const double *adfMax,
                                  const std::string &from) {
    // A given --from decides alone: the .prj is not even read, so an unreadable one cannot throw
    // here.
    if (!from.empty())
        return AreaOfUseProblem("--from " + from, from, adfMin, adfMax);
    const SideFile prj = ReadLayerSideFile(layer, ".prj", false);
    return prj.Usable() ? AreaOfUseProblem(prj.name, prj.text, adfMin, adfMax) : "";
}

} // namespace shpio_tool
