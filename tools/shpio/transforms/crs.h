// Coordinates to WGS 84 longitude/latitude, as RFC 7946 asks, from the
// coordinate system the layer's .prj names (WKT, the ESRI dialect too),
// through PROJ.
#ifndef SHPIO_TOOL_CRS_H
#define SHPIO_TOOL_CRS_H

#include <shpio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sources/layer.h"

namespace shpio_tool {

class CrsTransform;

// What a conversion does with the layer's coordinates.
class CoordinatePlan {
  public:
    // Decide for the layer: without a .prj, coordinates stay as stored
    // (with a warning on standard error when the header bounds cannot be
    // longitude/latitude); with one that names WGS 84 longitude/latitude,
    // too; with one that names another system, they are reprojected,
    // unless bKeepCrs, which says on standard error that the output is then
    // not RFC 7946.  Throws ToolError for a .prj that cannot be read, or
    // a system PROJ cannot transform from.
    CoordinatePlan(const Layer &layer, bool bKeepCrs, const double *adfMin, const double *adfMax);
    ~CoordinatePlan();
    CoordinatePlan(const CoordinatePlan &) = delete;
    CoordinatePlan &operator=(const CoordinatePlan &) = delete;

    bool Reprojects() const { return transform_ != nullptr; }
    // Reproject the shape's X and Y in place (Z stays as stored).  A vertex
    // PROJ cannot transform gets infinite coordinates, which the writer
    // turns into null; Failures() counts them.
    void Apply(SHPObject &obj);
    int64_t Failures() const { return failures_; }

  private:
    std::unique_ptr<CrsTransform> transform_;
    int64_t failures_ = 0;
};

} // namespace shpio_tool

#endif
