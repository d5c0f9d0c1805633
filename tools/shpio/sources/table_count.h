// The record count of a layer's table after a writer ended without
// closing it.
#ifndef SHPIO_TOOL_TABLE_COUNT_H
#define SHPIO_TOOL_TABLE_COUNT_H

#include "sources/layer.h"

namespace shpio_tool {

// A table whose writer ended without DBFClose still gives, in its header,
// the record count of its last close (0 for a new table), while the
// records written since lie in the file.  Set the count to the number of
// whole records the file holds (a partial one at the end is left out),
// through a new file renamed into place, and say so on standard output.
// A layer without a table, or a table whose header is not whole, is left
// alone.  Returns whether the count changed; throws ToolError when the new
// file cannot be written.
bool MendTableRecordCount(const Layer &layer);

} // namespace shpio_tool

#endif
