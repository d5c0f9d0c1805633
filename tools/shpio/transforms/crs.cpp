#include "transforms/crs.h"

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

// Whether the text mentions the needle, ignoring case.
[[maybe_unused]] bool Mentions(std::string_view text, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < needle.size()) {
            char a = text[i + k], b = needle[k];
            if (a >= 'a' && a <= 'z')
                a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z')
                b = static_cast<char>(b - 'a' + 'A');
            if (a != b)
                break;
            k++;
        }
        if (k == needle.size())
            return true;
    }
    return false;
}

// The name a WKT gives its system (the first quoted text), for messages.
std::string WktName(const std::string &wkt) {
    const size_t a = wkt.find('"');
    const size_t b = a == std::string::npos ? a : wkt.find('"', a + 1);
    if (b == std::string::npos)
        return "unnamed";
    return Printable(wkt.substr(a + 1, b - a - 1));
}

bool CanBeLonLat(const double *adfMin, const double *adfMax) {
    return adfMin[0] >= -180.0 && adfMax[0] <= 180.0 && adfMin[1] >= -90.0 && adfMax[1] <= 90.0;
}

} // namespace

#if SHPIO_TOOL_WITH_PROJ

// A PROJ context and the normalised operation from the layer's system to
// WGS 84 longitude/latitude.
class CrsTransform {
  public:
    CrsTransform() : ctx_(proj_context_create()) {
        // A missing grid must not send PROJ to the network.
        proj_context_set_enable_network(ctx_, 0);
        proj_log_level(ctx_, PJ_LOG_NONE);
    }
    ~CrsTransform() {
        for (PJ *p : {op_, src_, wgs84_})
            if (p != nullptr)
                proj_destroy(p);
        proj_context_destroy(ctx_);
    }
    CrsTransform(const CrsTransform &) = delete;
    CrsTransform &operator=(const CrsTransform &) = delete;

    // False when the system is WGS 84 longitude/latitude already (nothing
    // to do); throws ToolError when it cannot be read or transformed.
    bool Prepare(const std::string &prj, const std::string &wkt) {
        PROJ_STRING_LIST warnings = nullptr, errors = nullptr;
        src_ = proj_create_from_wkt(ctx_, wkt.c_str(), nullptr, &warnings, &errors);
        std::string why = errors != nullptr && errors[0] != nullptr ? errors[0] : "";
        proj_string_list_destroy(warnings);
        proj_string_list_destroy(errors);
        if (src_ == nullptr || !proj_is_crs(src_))
            throw ToolError(prj + ": cannot read the coordinate system it names" +
                            (why.empty() ? std::string() : " (" + Printable(why) + ")") +
                            "; --keep-crs writes the coordinates as stored");
        wgs84_ = proj_create(ctx_, "EPSG:4326");
        if (wgs84_ == nullptr)
            throw ToolError("PROJ cannot find WGS 84 (EPSG:4326) in its database (is proj-data installed?)");
        if (proj_is_equivalent_to(src_, wgs84_, PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS))
            return false;
        PJ *op = proj_create_crs_to_crs_from_pj(ctx_, src_, wgs84_, nullptr, nullptr);
        if (op != nullptr) {
            op_ = proj_normalize_for_visualization(ctx_, op);
            proj_destroy(op);
        }
        if (op_ == nullptr)
            throw ToolError(prj + ": PROJ finds no way from " + WktName(wkt) +
                            " to WGS 84; --keep-crs writes the coordinates as stored");
        return true;
    }

    // Transform n points in place; the number that failed.
    int64_t Apply(double *x, double *y, int n) {
        proj_trans_generic(op_, PJ_FWD, x, sizeof(double), static_cast<size_t>(n), y, sizeof(double),
                           static_cast<size_t>(n), nullptr, 0, 0, nullptr, 0, 0);
        int64_t nFailed = 0;
        for (int i = 0; i < n; i++) {
            if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
                x[i] = y[i] = HUGE_VAL;
                nFailed++;
            }
        }
        return nFailed;
    }

  private:
    PJ_CONTEXT *ctx_;
    PJ *src_ = nullptr;
    PJ *wgs84_ = nullptr;
    PJ *op_ = nullptr;
};

#else

// Built without PROJ: only WGS 84 longitude/latitude can be written.
class CrsTransform {
  public:
    bool Prepare(const std::string &prj, const std::string &wkt) {
        const bool bWgs84 = !Mentions(wkt, "PROJCS") && !Mentions(wkt, "PROJCRS") &&
                            (Mentions(wkt, "WGS 84") || Mentions(wkt, "WGS_1984") || Mentions(wkt, "WGS84"));
        if (bWgs84)
            return false;
        throw ToolError(prj + " names " + WktName(wkt) +
                        ", and this shpio was built without PROJ to reproject it; --keep-crs writes the "
                        "coordinates as stored");
    }
    int64_t Apply(double *, double *, int) { return 0; }
};

#endif

CoordinatePlan::CoordinatePlan(const Layer &layer, bool bKeepCrs, const double *adfMin, const double *adfMax) {
    const SideFile side = ReadLayerSideFile(layer, ".prj");
    const std::string prj = side.name;
    const auto wkt = side.Usable() ? std::optional<std::string>(side.text) : std::nullopt;
    if (!wkt) {
        if (!CanBeLonLat(adfMin, adfMax))
            std::fprintf(stderr,
                         "shpio: %s: no .prj, and the coordinates (x %s .. %s, y %s .. %s) cannot be "
                         "longitude/latitude; written as stored, so the output is not RFC 7946\n",
                         layer.Name(".shp").c_str(), FormatDouble(adfMin[0]).c_str(), FormatDouble(adfMax[0]).c_str(),
                         FormatDouble(adfMin[1]).c_str(), FormatDouble(adfMax[1]).c_str());
        return;
    }
    auto transform = std::make_unique<CrsTransform>();
    if (bKeepCrs) {
        // Say so unless the system is WGS 84 longitude/latitude anyway.
        bool bOther = true;
        try {
            bOther = transform->Prepare(prj, *wkt);
        } catch (const ToolError &) {
        }
        if (bOther)
            std::fprintf(stderr,
                         "shpio: --keep-crs: coordinates written in the system of %s (%s), not in WGS 84 "
                         "longitude/latitude, so the output is not RFC 7946\n",
                         prj.c_str(), WktName(*wkt).c_str());
        return;
    }
    if (transform->Prepare(prj, *wkt))
        transform_ = std::move(transform);
}

CoordinatePlan::~CoordinatePlan() = default;

void CoordinatePlan::Apply(SHPObject &obj) {
    if (transform_ && obj.nVertices > 0)
        failures_ += transform_->Apply(obj.padfX, obj.padfY, obj.nVertices);
}

} // namespace shpio_tool
