/*
 * Finds the coordinate system of the input, chooses that of the output, and reprojects points
 * between them. CoordinatePlan takes its source from --from, else from the .prj or the text it is
 * given, and Decide then keeps a target and a transformation only when the two systems differ. A
 * null transform_ thus means that coordinates pass through unchanged, and the Output methods
 * describe the target if there is one, else the source. ThreadReprojection works on its own copy
 * of the transformation. Without PROJ the same types exist, but only WGS 84 is recognised and
 * nothing can be reprojected.
 */
#include "transforms/crs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#if SHPIO_TOOL_WITH_PROJ
#include <proj.h>
#endif

#include "sinks/output.h"

namespace shpio_tool {

namespace {

// WGS 84 longitude and latitude in the ESRI dialect of WKT, as shapefile
// readers expect it in a .prj (and as PROJ writes it).
const char kWgs84Prj[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
    "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";

// Whether the text mentions the needle, ignoring case.
[[maybe_unused]] bool Mentions(std::string_view text, std::string_view needle) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    // Written as a sum because text.size() - needle.size() would wrap around for a needle longer
    // than the text.
    for (size_t i = 0; i + needle.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && upper(text[i + k]) == upper(needle[k]))
            k++;
        if (k == needle.size())
            return true;
    }
    return false;
}

// The name a WKT gives its system (the first quoted text), for messages.
[[maybe_unused]] std::string WktName(const std::string &wkt) {
    // GEOGCS["GCS_WGS_1984",... gives GCS_WGS_1984. If the first quote is missing, b becomes npos
    // too, so one test covers both quotes.
    const size_t a = wkt.find('"');
    const size_t b = a == std::string::npos ? a : wkt.find('"', a + 1);
    if (b == std::string::npos)
        return "unnamed";
    return Printable(wkt.substr(a + 1, b - a - 1));
}

// A test of plausibility, not proof: projected coordinates of x 0 to 100 and y 0 to 50 pass as
// well. NaN bounds fail, since every comparison with NaN is false.
bool CanBeLonLat(const double *adfMin, const double *adfMax) {
    return adfMin[0] >= -180.0 && adfMax[0] <= 180.0 && adfMin[1] >= -90.0 && adfMax[1] <= 90.0;
}

// The empty text needs its own test, because all_of is true for an empty range.
bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool EndsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// What the user wrote, as PROJ takes it: a bare number is an EPSG code, a
// .prj file gives its contents, a PROJ string is a coordinate system.
std::string UserCrsText(const std::string &text, const std::string &what) {
    // Trailing white space would defeat the tests below: "2154" followed by a newline must still
    // become EPSG:2154.
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.pop_back();
    if (t.empty())
        throw ToolError(what + ": expected a coordinate system (an EPSG code, WKT, a PROJ string or a .prj file)");
    if (AllDigits(t))
        return "EPSG:" + t;
    // A name ending in .prj is read as a file only when FileBytes finds it; otherwise the text
    // goes on unchanged, for the parser to judge.
    if ((EndsWith(t, ".prj") || EndsWith(t, ".PRJ")) && FileBytes(t) >= 0) {
        const auto contents = ReadSideFile(t, 64 * 1024);
        if (!contents)
            throw ToolError(what + ": " + CannotOpen(t, ENOENT));
        return *contents;
    }
    // PROJ takes a bare projection string as an operation, which the later proj_is_crs test would
    // refuse. So "+proj=utm +zone=31" becomes "+proj=utm +zone=31 +type=crs".
    if (t[0] == '+' || t.rfind("proj=", 0) == 0) {
        if (t.find("type=crs") == std::string::npos)
            t += " +type=crs";
    }
    return t;
}

} // namespace

#if SHPIO_TOOL_WITH_PROJ

namespace {

// PROJ's last error message on this thread, caught instead of printed.
std::string &LastLogged() {
    // One text for each thread, so that a message logged on one thread does not replace the reason
    // another is about to report.
    thread_local std::string text;
    return text;
}

// Each message replaces the one before, so only the latest is kept.
void KeepLogged(void *, int, const char *psz) { LastLogged() = psz != nullptr ? psz : ""; }

// A PROJ context offline (a missing grid must not send PROJ to the
// network), its errors kept instead of printed; null when memory runs out.
PJ_CONTEXT *NewContext() {
    PJ_CONTEXT *ctx = proj_context_create();
    if (ctx != nullptr) {
        proj_context_set_enable_network(ctx, 0);
        proj_log_func(ctx, nullptr, KeepLogged);
        proj_log_level(ctx, PJ_LOG_ERROR);
    }
    return ctx;
}

// The context of the calling thread, for everything but the reprojection
// of a formatting thread (which has one of its own).
PJ_CONTEXT *Context() {
    struct Holder {
        PJ_CONTEXT *ctx = NewContext();
        ~Holder() { proj_context_destroy(ctx); }
    };
    static Holder holder;
    return holder.ctx;
}

struct ContextDeleter {
    void operator()(PJ_CONTEXT *p) const { proj_context_destroy(p); }
};
using ContextPtr = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;

struct PjDeleter {
    void operator()(PJ *p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// The reason of PROJ's last failure, once.
std::string LastProjError() {
    // Clearing the text keeps an old message from being attached to a later failure. The 13
    // characters erased are the prefix tested for, with its colon and space.
    std::string why = Printable(LastLogged());
    LastLogged().clear();
    if (why.rfind("proj_create: ", 0) == 0)
        why.erase(0, 13);
    return why;
}

// The lookup is made once; if it fails, the null pointer stays and every later call throws.
const PJ *Wgs84() {
    static PjPtr wgs84(proj_create(Context(), "EPSG:4326"));
    if (!wgs84)
        throw ToolError("PROJ cannot find WGS 84 (EPSG:4326) in its database (is proj-data installed?)");
    return wgs84.get();
}

} // namespace

// The methods use pj without testing it. CrsFromPrj and CrsFromUser keep that rule by throwing
// before they would return a Crs without a valid system.
struct Crs {
    std::string what; // where it came from: "roads.prj", "--to"
    std::string text; // as read or given
    PjPtr pj;

    std::string Name() const {
        const char *psz = proj_get_name(pj.get());
        return psz != nullptr && *psz != '\0' ? Printable(psz) : std::string("unnamed");
    }
    // Axis order is left out of the comparison because EPSG:4326 puts latitude first while a .prj
    // usually means longitude first; both must count as WGS 84 here.
    bool IsWgs84() const {
        return proj_is_equivalent_to(pj.get(), Wgs84(), PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS) != 0;
    }
    bool SameAs(const Crs &o) const {
        return proj_is_equivalent_to(pj.get(), o.pj.get(), PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS) != 0;
    }
    std::string EsriWkt() const {
        const char *const options[] = {"MULTILINE=NO", nullptr};
        // Not every system can be written in the ESRI dialect, so the other forms are tried in
        // turn. The text belongs to PROJ, and returning a std::string copies it.
        for (const PJ_WKT_TYPE type : {PJ_WKT1_ESRI, PJ_WKT1_GDAL, PJ_WKT2_2019})
            if (const char *psz = proj_as_wkt(Context(), pj.get(), type, options))
                return psz;
        return std::string();
    }
    std::string Urn() const {
        // A system with its own identifier gives, for example, urn:ogc:def:crs:EPSG::2154; the
        // version between the two colons is left empty.
        const char *auth = proj_get_id_auth_name(pj.get(), 0);
        const char *code = proj_get_id_code(pj.get(), 0);
        if (auth != nullptr && code != nullptr)
            return std::string("urn:ogc:def:crs:") + auth + "::" + code;
        // A system read from WKT carries no code; PROJ may know it.
        int *confidence = nullptr;
        PJ_OBJ_LIST *list = proj_identify(Context(), pj.get(), "EPSG", nullptr, &confidence);
        std::string urn;
        // Only a match of full confidence, 100, is accepted, because a code for a merely similar
        // system would mislabel the coordinates. The first confidence value belongs to the first
        // entry of the list.
        if (list != nullptr && proj_list_get_count(list) > 0 && confidence != nullptr && confidence[0] == 100) {
            PjPtr match(proj_list_get(Context(), list, 0));
            const char *c = match ? proj_get_id_code(match.get(), 0) : nullptr;
            if (c != nullptr)
                urn = std::string("urn:ogc:def:crs:EPSG::") + c;
        }
        proj_int_list_destroy(confidence);
        proj_list_destroy(list);
        return urn;
    }
};

namespace {

// Parses the text as WKT only, so a .prj is not taken for a code or a PROJ string as an option's
// value can be.
std::unique_ptr<Crs> CrsFromPrj(const std::string &wkt, const std::string &path) {
    auto crs = std::make_unique<Crs>();
    crs->what = path;
    crs->text = wkt;
    PROJ_STRING_LIST warnings = nullptr, errors = nullptr;
    crs->pj.reset(proj_create_from_wkt(Context(), wkt.c_str(), nullptr, &warnings, &errors));
    // The message is copied before the lists that own it are destroyed.
    const std::string why = errors != nullptr && errors[0] != nullptr ? Printable(errors[0]) : "";
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(errors);
    // WKT can also describe a datum or an ellipsoid, which parses well but is not a coordinate
    // system.
    if (!crs->pj || !proj_is_crs(crs->pj.get()))
        throw ToolError(path + ": cannot read the coordinate system it names" + (why.empty() ? "" : " (" + why + ")") +
                        "; --from names the system instead, --keep-crs writes the coordinates as stored");
    return crs;
}

std::unique_ptr<Crs> CrsFromUser(const std::string &text, const std::string &what) {
    auto crs = std::make_unique<Crs>();
    crs->what = what;
    crs->text = UserCrsText(text, what);
    // Drops any earlier message, so that the reason reported below comes from this call.
    LastLogged().clear();
    crs->pj.reset(proj_create(Context(), crs->text.c_str()));
    if (!crs->pj || !proj_is_crs(crs->pj.get())) {
        const std::string why = LastProjError();
        throw ToolError(what + " " + Printable(text) + ": not a coordinate system PROJ knows" +
                        (why.empty() ? "" : " (" + why + ")") +
                        " (expected an EPSG code such as 4326 or EPSG:2154, WKT, a PROJ string or a .prj file)");
    }
    return crs;
}

// WGS 84 longitude/latitude, the default of GeoJSON output.
std::unique_ptr<Crs> Wgs84Crs() {
    auto crs = CrsFromUser("EPSG:4326", "WGS 84");
    // An empty what marks a target nobody asked for; CrsTransform then suggests --keep-crs in its
    // error instead of naming an option.
    crs->what.clear();
    return crs;
}

} // namespace

// The normalised operation from one system to another: both in the order
// of GIS software (longitude or easting first).
class CrsTransform {
  public:
    // Normalising gives a second object with longitude or easting first, which matches the x and y
    // arrays of a shape even where the authority defines latitude first. The unnormalised
    // operation is released on return.
    CrsTransform(const Crs &from, const Crs &to) {
        PjPtr op(proj_create_crs_to_crs_from_pj(Context(), from.pj.get(), to.pj.get(), nullptr, nullptr));
        if (op)
            op_.reset(proj_normalize_for_visualization(Context(), op.get()));
        if (!op_)
            throw ToolError(from.what + ": PROJ finds no way from " + from.Name() + " to " + to.Name() +
                            (to.what.empty() ? "; --keep-crs writes the coordinates as stored" : " (" + to.what + ")"));
    }

    // Transform n points in place; the number that failed.
    int64_t Apply(double *x, double *y, size_t n) {
        // x and y are separate arrays, so each advances by one double; there are no heights or
        // times, hence the null pointers with a count of 0.
        proj_trans_generic(op_.get(), PJ_FWD, x, sizeof(double), n, y, sizeof(double), n, nullptr, 0, 0, nullptr, 0,
                           0);
        int64_t nFailed = 0;
        for (size_t i = 0; i < n; i++) {
            // If either coordinate fails, both are set to HUGE_VAL, so no half-transformed point
            // remains. With three points of which one fails, the result is 1 and the other two
            // hold their new positions.
            if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
                x[i] = y[i] = HUGE_VAL;
                nFailed++;
            }
        }
        return nFailed;
    }

    // A copy in a context of its own, for use on another thread.
    std::unique_ptr<CrsTransform> Copy() const {
        // The default constructor is private, which rules out make_unique.
        std::unique_ptr<CrsTransform> copy(new CrsTransform());
        // A PROJ context must not be used by two threads at once, so the clone is bound to the
        // context made here.
        copy->ctx_.reset(NewContext());
        if (copy->ctx_)
            copy->op_.reset(proj_clone(copy->ctx_.get(), op_.get()));
        if (!copy->op_)
            throw ToolError("PROJ cannot copy the transformation for another thread" +
                            std::string(LastLogged().empty() ? "" : " (" + LastProjError() + ")"));
        return copy;
    }

    // Turns a box of the target system into one of the source system. adfBox is written only on
    // success, so after false the caller still has its own box.
    bool Inverse(double adfBox[4]) const {
        double out[4];
        // The 21 points added along each edge catch edges that curve in the source system and
        // bulge beyond the transformed corners.
        if (!proj_trans_bounds(ctx_ ? ctx_.get() : Context(), op_.get(), PJ_INV, adfBox[0], adfBox[1], adfBox[2], adfBox[3], &out[0],
                               &out[1], &out[2], &out[3], 21))
            return false;
        // A box across the antimeridian comes back with its west edge above its east edge, such as
        // 170 and -170, and cannot serve as a plain range. The negated form also refuses NaN.
        if (!(out[0] <= out[2] && out[1] <= out[3])) // across the antimeridian
            return false;
        std::copy(out, out + 4, adfBox);
        return true;
    }

  private:
    CrsTransform() = default;
    ContextPtr ctx_; // a copy's own; destroyed after op_
    PjPtr op_;
};

#else

// Built without PROJ: systems are told apart only as WGS 84 longitude/
// latitude or something else, which cannot be reprojected.
struct Crs {
    std::string what;
    std::string text;
    bool bWgs84 = false;
    std::string Name() const { return bWgs84 ? "WGS 84" : WktName(text); }
    bool IsWgs84() const { return bWgs84; }
    // Apart from WGS 84, two systems are the same only if their texts match exactly, so two
    // spellings of one system count as different.
    bool SameAs(const Crs &o) const { return (bWgs84 && o.bWgs84) || text == o.text; }
    std::string EsriWkt() const { return bWgs84 ? kWgs84Prj : text; }
    std::string Urn() const { return std::string(); }
};

namespace {

// The projected keywords are ruled out first, because a projected system names its datum too:
// PROJCS["WGS 84 / UTM zone 31N",... mentions WGS 84 but holds metres.
bool WktIsWgs84(const std::string &wkt) {
    return !Mentions(wkt, "PROJCS") && !Mentions(wkt, "PROJCRS") &&
           (Mentions(wkt, "WGS 84") || Mentions(wkt, "WGS_1984") || Mentions(wkt, "WGS84"));
}

// Accepts any text without an error. An unknown system matters only once a reprojection is needed,
// and then the CrsTransform constructor throws.
std::unique_ptr<Crs> CrsFromPrj(const std::string &wkt, const std::string &path) {
    auto crs = std::make_unique<Crs>();
    crs->what = path;
    crs->text = wkt;
    crs->bWgs84 = WktIsWgs84(wkt);
    return crs;
}

std::unique_ptr<Crs> CrsFromUser(const std::string &text, const std::string &what) {
    auto crs = std::make_unique<Crs>();
    crs->what = what;
    crs->text = UserCrsText(text, what);
    const std::string &t = crs->text;
    // UserCrsText has already turned a bare 4326 into EPSG:4326, so the number needs no case of
    // its own.
    crs->bWgs84 = t == "EPSG:4326" || t == "OGC:CRS84" || t == "CRS84" || t == "WGS84" || t == "WGS 84" ||
                  t == "urn:ogc:def:crs:OGC:1.3:CRS84" || t == "urn:ogc:def:crs:EPSG::4326" || WktIsWgs84(t);
    if (!crs->bWgs84)
        throw ToolError(what + " " + Printable(text) +
                        ": this shpio was built without PROJ, and knows no system but WGS 84 longitude/latitude");
    return crs;
}

std::unique_ptr<Crs> Wgs84Crs() { return CrsFromUser("EPSG:4326", "WGS 84"); }

} // namespace

// The constructor always throws, so no object of this class ever exists; the methods only let the
// shared code below compile.
class CrsTransform {
  public:
    CrsTransform(const Crs &from, const Crs &to) {
        throw ToolError(from.what + " names " + from.Name() + ", and this shpio was built without PROJ to reproject "
                        "it to " + to.Name() + "; --keep-crs writes the coordinates as stored");
    }
    int64_t Apply(double *, double *, size_t) { return 0; }
    bool Inverse(double *) const { return false; }
    std::unique_ptr<CrsTransform> Copy() const { return nullptr; }
};

#endif

CoordinatePlan::CoordinatePlan(const Layer &layer, const CrsOptions &options, CrsDefault byDefault,
                               const double *adfMin, const double *adfMax) {
    const bool bWgs84Out = byDefault == CrsDefault::kWgs84 && !options.bKeepCrs && options.to.empty();
    if (options.bKeepCrs && !options.to.empty())
        throw ToolError("--keep-crs and --to ask for different things; give one of them");
    if (!options.from.empty()) {
        // --from wins over the .prj, which is then not even read.
        source_ = CrsFromUser(options.from, "--from");
    } else if (const SideFile side = ReadLayerSideFile(layer, ".prj"); side.Usable()) {
        const std::string &prj = side.name;
        try {
            source_ = CrsFromPrj(side.text, prj);
        } catch (const ToolError &) {
            // Kept as stored, a system that cannot be read does no harm.
            if (!options.bKeepCrs && (byDefault == CrsDefault::kWgs84 || !options.to.empty()))
                throw;
            std::fprintf(stderr, "shpio: %s: cannot read the coordinate system it names; coordinates written as "
                                 "stored\n",
                         prj.c_str());
            return;
        }
        // Holds while the output stays in the system of the .prj; Decide takes it back when it
        // sets up a reprojection.
        bOutputIsPrj_ = true;
    }
    // Without a source nothing can be reprojected: an explicit --to is an error, while the WGS 84
    // default only warns when the extent rules out degrees, such as an x of 652000.
    if (!source_) {
        if (!options.to.empty())
            throw ToolError(layer.Name(".shp") + " has no .prj, so the system of its coordinates is unknown; "
                                                 "--from names it");
        if (bWgs84Out && !CanBeLonLat(adfMin, adfMax))
            std::fprintf(stderr,
                         "shpio: %s: no .prj, and the coordinates (x %s .. %s, y %s .. %s) cannot be "
                         "longitude/latitude; written as stored, so the output is not RFC 7946\n",
                         layer.Name(".shp").c_str(), FormatDouble(adfMin[0]).c_str(), FormatDouble(adfMax[0]).c_str(),
                         FormatDouble(adfMin[1]).c_str(), FormatDouble(adfMax[1]).c_str());
        return;
    }
    if (options.bKeepCrs && !source_->IsWgs84())
        std::fprintf(stderr,
                     "shpio: --keep-crs: coordinates written in the system of %s (%s), not in WGS 84 "
                     "longitude/latitude, so the output is not RFC 7946\n",
                     source_->what.c_str(), source_->Name().c_str());
    Decide(options, byDefault);
}

// For input that is not a layer: only --to causes a reprojection here, since the default is to
// leave coordinates as stored. what names the origin of sourceText in messages.
CoordinatePlan::CoordinatePlan(const std::string &sourceText, const std::string &what, const CrsOptions &options) {
    if (!options.from.empty())
        source_ = CrsFromUser(options.from, "--from");
    else if (!sourceText.empty())
        source_ = CrsFromUser(sourceText, what);
    if (!source_) {
        if (!options.to.empty())
            throw ToolError("the system of the input's coordinates is unknown; --from names it");
        return;
    }
    Decide(options, CrsDefault::kAsStored);
}

// source_ must be set before this call, as it is dereferenced whenever there is a target.
void CoordinatePlan::Decide(const CrsOptions &options, CrsDefault byDefault) {
    if (!options.to.empty())
        target_ = CrsFromUser(options.to, "--to");
    else if (byDefault == CrsDefault::kWgs84 && !options.bKeepCrs)
        target_ = Wgs84Crs();
    // Dropping an equal target makes the Output methods describe the source. A layer already in
    // WGS 84 thus passes through the GeoJSON default without any transformation.
    if (!target_ || target_->SameAs(*source_)) {
        target_.reset();
        return; // the coordinates stay as they are
    }
    bOutputIsPrj_ = false;
    transform_ = std::make_unique<CrsTransform>(*source_, *target_);
}

CoordinatePlan::~CoordinatePlan() = default;

// Changes x and y only. The shape's stored extents keep their old values, so a caller that needs
// them must compute them again. Failed points are added to a running total.
void CoordinatePlan::Apply(SHPObject &obj) {
    if (transform_ && obj.nVertices > 0)
        failures_ += transform_->Apply(obj.padfX, obj.padfY, static_cast<size_t>(obj.nVertices));
}

void CoordinatePlan::Apply(double *x, double *y, size_t n) {
    if (transform_ && n > 0)
        failures_ += transform_->Apply(x, y, n);
}

bool CoordinatePlan::OutputKnown() const { return target_ != nullptr || source_ != nullptr; }

// Any form of WGS 84 gives the same fixed text, however the source spelled it. An empty result
// means that the system is unknown.
std::string CoordinatePlan::OutputPrj() const {
    const Crs *out = target_ ? target_.get() : source_.get();
    if (out == nullptr)
        return std::string();
    if (out->IsWgs84())
        return kWgs84Prj;
    return out->EsriWkt();
}

// Empty both for an unknown system and for WGS 84, which GeoJSON assumes when no system is named;
// OutputIsWgs84 tells the two apart.
std::string CoordinatePlan::OutputUrn() const {
    const Crs *out = target_ ? target_.get() : source_.get();
    if (out == nullptr || out->IsWgs84())
        return std::string();
    return out->Urn();
}

std::string CoordinatePlan::OutputName() const {
    const Crs *out = target_ ? target_.get() : source_.get();
    return out != nullptr ? out->Name() : std::string("the coordinates as stored");
}

bool CoordinatePlan::OutputIsWgs84() const {
    const Crs *out = target_ ? target_.get() : source_.get();
    return out != nullptr && out->IsWgs84();
}

// Without a transformation the box is already in input coordinates, so it is left alone and the
// answer is true.
bool CoordinatePlan::BoxToInput(double adfBox[4]) const {
    return !transform_ || transform_->Inverse(adfBox);
}

// Takes its copy when constructed, so the plan must be complete by then. A plan without a
// transformation gives an object whose Apply does nothing.
ThreadReprojection::ThreadReprojection(const CoordinatePlan &plan)
    : transform_(plan.transform_ ? plan.transform_->Copy() : nullptr) {}

ThreadReprojection::~ThreadReprojection() = default;

// Failures are counted in this object and not in the plan, so threads with their own objects share
// no counter.
void ThreadReprojection::Apply(SHPObject &obj) {
    if (transform_ && obj.nVertices > 0)
        failures_ += transform_->Apply(obj.padfX, obj.padfY, static_cast<size_t>(obj.nVertices));
}

} // namespace shpio_tool
