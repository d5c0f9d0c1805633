// Coordinate systems of the tool's inputs and outputs, through PROJ: the
// system a layer's .prj names (WKT, the ESRI dialect too) or the one the
// user names (--from, --to: an EPSG code, WKT, a PROJ string, a name PROJ
// knows, or a .prj file), and the reprojection between them.
#ifndef SHPIO_TOOL_CRS_H
#define SHPIO_TOOL_CRS_H

#include <shpio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/layer.h"

namespace shpio_tool {

// What the user said about coordinate systems.
struct CrsOptions {
    std::string from; // --from: the system of the input's coordinates, over its .prj
    std::string to;   // --to: the system to write; empty: the command's default
    bool bKeepCrs = false; // geojson --keep-crs: the coordinates as stored
};

// The system a command writes when --to is not given.
enum class CrsDefault {
    kWgs84,    // geojson: WGS 84 longitude/latitude, as RFC 7946 asks
    kAsStored, // csv, convert, import: the input's own
};

class CrsTransform;
struct Crs;

// What a command does with its input's coordinates.
class CoordinatePlan {
  public:
    // For a layer: its system is --from when given, else the one its .prj
    // names, else unknown.  The output's system is --to when given, else
    // the default.  Without a known system, coordinates stay as stored
    // (with a warning on standard error, for a WGS 84 default, when the
    // header bounds cannot be longitude/latitude); --to then asks for
    // --from.  Throws ToolError for a system that cannot be read, or one
    // PROJ finds no way from to the output's.
    CoordinatePlan(const Layer &layer, const CrsOptions &options, CrsDefault byDefault, const double *adfMin,
                   const double *adfMax);
    // For input that is not a layer (import): sourceText names its system
    // as --from would (empty: unknown), what says where it came from, for
    // messages ("the input's crs member").
    CoordinatePlan(const std::string &sourceText, const std::string &what, const CrsOptions &options);
    ~CoordinatePlan();
    CoordinatePlan(const CoordinatePlan &) = delete;
    CoordinatePlan &operator=(const CoordinatePlan &) = delete;

    bool Reprojects() const { return transform_ != nullptr; }
    // Reproject X and Y in place (Z stays as stored).  A vertex PROJ cannot
    // transform gets infinite coordinates, which the writers turn into
    // null; Failures() counts them.
    void Apply(SHPObject &obj);
    void Apply(double *x, double *y, size_t n);
    int64_t Failures() const { return failures_; }

    // Whether the output's system is known (given, or read from a .prj).
    bool OutputKnown() const;
    // The output's system as a .prj holds it: the ESRI dialect of WKT,
    // which every shapefile reader takes; empty when not known.
    std::string OutputPrj() const;
    // Whether the output's system is the input's, as its .prj holds it (so
    // the .prj can be copied as it is).
    bool OutputIsInputPrj() const { return bOutputIsPrj_; }
    // The output's system as GeoJSON's older "crs" member names it
    // ("urn:ogc:def:crs:EPSG::2154"), when it has an EPSG code and is not
    // WGS 84 longitude/latitude; empty otherwise.
    std::string OutputUrn() const;
    // The output's system for messages ("WGS 84", "RGF93 v1 / Lambert-93").
    std::string OutputName() const;
    // Whether the output is in WGS 84 longitude/latitude, as RFC 7946 asks.
    bool OutputIsWgs84() const;

    // A box in the output's system as a box of the input's (the smallest
    // box around the densified edges), in place.  False when it cannot be
    // transformed.
    bool BoxToInput(double adfBox[4]) const;

  private:
    friend class ThreadReprojection;
    void Decide(const CrsOptions &options, CrsDefault byDefault);
    std::unique_ptr<Crs> source_;
    std::unique_ptr<Crs> target_;
    std::unique_ptr<CrsTransform> transform_;
    bool bOutputIsPrj_ = false;
    int64_t failures_ = 0;
};

// A plan's reprojection for one formatting thread.  PROJ's objects serve
// one thread at a time, so each thread reprojects through a copy of the
// plan's transformation in a PROJ context of its own; the copy computes
// exactly what the plan does.  Made on the thread that owns the plan,
// then used by one thread at a time.
class ThreadReprojection {
  public:
    // Throws ToolError when PROJ cannot copy the transformation.
    explicit ThreadReprojection(const CoordinatePlan &plan);
    ~ThreadReprojection();
    ThreadReprojection(const ThreadReprojection &) = delete;
    ThreadReprojection &operator=(const ThreadReprojection &) = delete;

    bool Reprojects() const { return transform_ != nullptr; }
    // As CoordinatePlan::Apply.
    void Apply(SHPObject &obj);
    int64_t Failures() const { return failures_; }

  private:
    std::unique_ptr<CrsTransform> transform_;
    int64_t failures_ = 0;
};

} // namespace shpio_tool

#endif
