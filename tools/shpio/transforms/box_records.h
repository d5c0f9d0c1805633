// The records a reading command visits, in ascending order: every record
// of its range, or with --bbox only those the layer's spatial index finds
// in the box, and those the index could not place (their record header is
// damaged), so that the command reads and reports them as it would without
// an index.  The index is LAYER.rtx when that still matches the layer
// (`shpio index` writes it), otherwise made in memory; standard error says
// why a file there was not used.
#ifndef SHPIO_TOOL_BOX_RECORDS_H
#define SHPIO_TOOL_BOX_RECORDS_H

#include <shpio.h>

#include <vector>

#include "sources/layer.h"
#include "transforms/geojson_selection.h"

namespace shpio_tool {

class RecordOrder {
  public:
    // hSHP may be null (a table alone): then the range is all there is.
    // Throws ToolError when the index cannot be made.
    RecordOrder(const Layer &layer, SHPHandle hSHP, const GeoJsonFilter &filter);

    int Size() const { return bList_ ? static_cast<int>(records_.size()) : nEnd_ - nFirst_; }
    // The k-th record to visit, k from 0 to Size() - 1.
    int At(int k) const { return bList_ ? records_[static_cast<size_t>(k)] : nFirst_ + k; }

  private:
    int nFirst_ = 0, nEnd_ = 0;
    bool bList_ = false;
    std::vector<int> records_;
};

} // namespace shpio_tool

#endif
