// What geojson keeps of a layer: some properties (--fields), the records
// whose box meets a box (--bbox), a range of records (--range), and
// whether features go one per line without the collection (-n).
#ifndef SHPIO_TOOL_GEOJSON_SELECTION_H
#define SHPIO_TOOL_GEOJSON_SELECTION_H

#include <shpio.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "sinks/table.h"

namespace shpio_tool {

class GeoJsonFilter {
  public:
    // Throws ToolError for a field name the table does not have, a box or
    // a range that does not parse.
    GeoJsonFilter(const GeoJsonSelection &selection, const std::vector<FieldInfo> &fields, int nRecords);

    int First() const { return nFirst_; }
    int End() const { return nEnd_; }
    bool KeepsField(size_t iField) const { return keep_.empty() || keep_[iField]; }
    // Whether a record read as obj (null when it could not be read) is
    // written: with a box, only shapes whose extent meets it, or with
    // --bbox-exact whose geometry does.
    bool KeepsShape(const SHPObject *obj) const;
    // The box of --bbox: minima (x, y) then maxima; null without one.
    const double *BoxMin() const { return bBox_ ? box_ : nullptr; }
    const double *BoxMax() const { return bBox_ ? box_ + 2 : nullptr; }
    bool Lines() const { return bLines_; }

  private:
    int nFirst_ = 0, nEnd_ = 0;
    std::vector<bool> keep_;
    bool bBox_ = false;
    bool bExact_ = false;
    double box_[4] = {0, 0, 0, 0};
    bool bLines_ = false;
};

} // namespace shpio_tool

#endif
