// --bbox given in another system than the layer's (the output's, or the
// one --bbox-crs names): the layer's spatial index searches the smallest
// box of the layer's coordinates around it (its edges densified, so that a
// curved image is held), and each feature found is then reprojected into
// the box's system and tested there, so that only features that meet the
// box itself are kept.
#ifndef SHPIO_TOOL_BOX_CRS_H
#define SHPIO_TOOL_BOX_CRS_H

#include <shpio.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "sinks/table.h"
#include "sources/layer.h"
#include "transforms/crs.h"
#include "transforms/geojson_selection.h"

namespace shpio_tool {

class BoxInSystem {
  public:
    // boxCrs: the system the box is in, as --to takes it; empty when it is
    // the layer's own (nothing to do then).  from is --from.  Throws
    // ToolError as GeoJsonFilter and CoordinatePlan do.
    BoxInSystem(const Layer &layer, const GeoJsonSelection &selection, const std::string &from,
                const std::string &boxCrs, const double *adfMin, const double *adfMax,
                const std::vector<FieldInfo> &fields, int nRecords);
    ~BoxInSystem();

    // The selection for the index and the first test, its box in the
    // layer's coordinates.
    const GeoJsonSelection &ForLayer() const { return forLayer_; }

  private:
    friend class BoxTest;
    GeoJsonSelection forLayer_;
    std::unique_ptr<CoordinatePlan> plan_;  // layer -> the box's system
    std::unique_ptr<GeoJsonFilter> inBox_;  // the box as given
};

// The second test, on one thread (each formatting thread has its own).
class BoxTest {
  public:
    explicit BoxTest(const BoxInSystem &box);
    ~BoxTest();
    BoxTest(const BoxTest &) = delete;
    BoxTest &operator=(const BoxTest &) = delete;

    // Whether a shape the first test kept meets the box in its own system.
    bool Keeps(const SHPObject &obj);

  private:
    const BoxInSystem &box_;
    std::unique_ptr<ThreadReprojection> reprojection_; // null: nothing to test
};

// The system --bbox is in: --bbox-crs when given ("layer" for the layer's
// own), else the output's: outputCrs, or the layer's own when the output
// is not reprojected.
std::string BoxSystem(const std::string &bboxCrs, const std::string &outputCrs, bool bOutputReprojected);

} // namespace shpio_tool

#endif
