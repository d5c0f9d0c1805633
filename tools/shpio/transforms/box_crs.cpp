/*
 * Applies a box given in one coordinate system to a layer stored in another, in two stages.
 * BoxInSystem is built once: it turns the box into layer coordinates for the coarse search, and
 * keeps the reprojection plan and a filter with the original box. BoxTest then reprojects a copy
 * of each candidate and asks that filter. It refers to the BoxInSystem, which must therefore
 * outlive it.
 */
#include "transforms/box_crs.h"

#include <cstdio>

#include "sinks/output.h"

namespace shpio_tool {

std::string BoxSystem(const std::string &bboxCrs, const std::string &outputCrs, bool bOutputReprojected) {
    if (bboxCrs == "layer")
        return std::string();
    if (!bboxCrs.empty())
        return bboxCrs;
    return bOutputReprojected ? outputCrs : std::string();
}

BoxInSystem::BoxInSystem(const Layer &layer, const GeoJsonSelection &selection, const std::string &from,
                         const std::string &boxCrs, const double *adfMin, const double *adfMax,
                         const std::vector<FieldInfo> &fields, int nRecords)
    : forLayer_(selection) {
    // With plan_ left null, forLayer_ is the selection unchanged and BoxTest::Keeps accepts every
    // shape.
    if (selection.bbox.empty() || boxCrs.empty())
        return;
    CrsOptions crs;
    crs.from = from;
    crs.to = boxCrs;
    plan_ = std::make_unique<CoordinatePlan>(layer, crs, CrsDefault::kAsStored, adfMin, adfMax);
    if (!plan_->Reprojects()) {
        plan_.reset(); // the box's system is the layer's
        return;
    }
    // Only the box is tested a second time; the other conditions of the selection stay in
    // forLayer_.
    GeoJsonSelection boxOnly;
    boxOnly.bbox = selection.bbox;
    boxOnly.bBoxExact = selection.bBoxExact;
    inBox_ = std::make_unique<GeoJsonFilter>(boxOnly, fields, nRecords);
    // The order is min x, min y, max x, max y, and BoxToInput overwrites the four values in place.
    double box[4] = {inBox_->BoxMin()[0], inBox_->BoxMin()[1], inBox_->BoxMax()[0], inBox_->BoxMax()[1]};
    if (plan_->BoxToInput(box)) {
        forLayer_.bbox = FormatDouble(box[0]) + "," + FormatDouble(box[1]) + "," + FormatDouble(box[2]) + "," +
                         FormatDouble(box[3]);
        forLayer_.bBoxExact = false; // the exact test is made in the box's system
    } else {
        // No box of the layer's coordinates holds it (it crosses the
        // antimeridian, or PROJ cannot say): every feature is tested.
        std::fprintf(stderr, "shpio: --bbox %s: no box of the layer's coordinates holds it, so every feature is "
                             "tested against it\n",
                     selection.bbox.c_str());
        forLayer_.bbox.clear();
    }
}

BoxInSystem::~BoxInSystem() = default;

BoxTest::BoxTest(const BoxInSystem &box) : box_(box) {
    if (box.plan_)
        reprojection_ = std::make_unique<ThreadReprojection>(*box.plan_);
}

BoxTest::~BoxTest() = default;

bool BoxTest::Keeps(const SHPObject &obj) {
    if (!reprojection_)
        return true;
    // Apply changes coordinates in place, and the caller's shape must keep those of the layer.
    ObjectPtr copy(SHPCreateObject(obj.nSHPType, obj.nShapeId, obj.nParts, obj.panPartStart, obj.panPartType,
                                   obj.nVertices, obj.padfX, obj.padfY, obj.padfZ, obj.padfM));
    if (!copy)
        throw std::bad_alloc();
    // The count runs over all shapes, so the difference belongs to this one. A single vertex that
    // fails is enough to drop the shape.
    const int64_t nBefore = reprojection_->Failures();
    reprojection_->Apply(*copy);
    if (reprojection_->Failures() > nBefore)
        return false; // it has no place in the box's system
    // The extents set at creation describe the layer's coordinates and are stale after the
    // reprojection.
    SHPComputeExtents(copy.get());
    return box_.inBox_->KeepsShape(copy.get());
}

} // namespace shpio_tool
