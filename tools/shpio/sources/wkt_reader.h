// Well-known text (WKT) of a geometry, as tables of features hold it:
// POINT, MULTIPOINT, LINESTRING, MULTILINESTRING, POLYGON and MULTIPOLYGON,
// each with Z, M or ZM, or EMPTY; the keywords in any letter case.
#ifndef SHPIO_TOOL_WKT_READER_H
#define SHPIO_TOOL_WKT_READER_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sources/features.h"

namespace shpio_tool {

// Why a text is not WKT, and where: offset is the byte of the text where
// the parser stopped.
class WktError : public std::runtime_error {
  public:
    WktError(const std::string &what, size_t offset) : std::runtime_error(what), offset_(offset) {}
    size_t Offset() const { return offset_; }

  private:
    size_t offset_;
};

// Parse the text into g (cleared first): its kind, vertices, parts and
// holes as import stores them.  Rings that are not closed are closed; a
// ring of fewer than four positions or a line of one is an error.  M values
// are read and left out (bHadM says there were some); a
// GEOMETRYCOLLECTION is stored as a null geometry with a note.  Throws
// WktError.
void ParseWkt(std::string_view text, Geometry &g, bool &bHadM);

} // namespace shpio_tool

#endif
