// Where a reading command finds the layer it was named: a layer on disk,
// a layer inside a zip file, or a .shp without its .shx, read through an
// index made by a sequential scan.  The library opens layers by file name,
// so zip members and scan indexes are written to a private folder that is
// removed when the program ends.
#ifndef SHPIO_TOOL_SOURCES_H
#define SHPIO_TOOL_SOURCES_H

#include <string>
#include <vector>

#include "sources/layer.h"

namespace shpio_tool {

// The name to open for a layer argument: the argument itself, or, for
// "layer.zip" or "layer.zip/inner/name", the base name of the layer's
// members unpacked into the private folder.  Throws ToolError when the zip
// cannot be read, holds no layer, or holds several and none was named.
std::string ResolveLayerName(const std::string &name);

// Whether name points into a zip file ("x.zip" or "x.zip/...").
bool NamesZip(const std::string &name);

// Every layer of a zip file, as names ResolveLayerName takes
// ("x.zip/folder/roads"), in the order of their names.  Throws ToolError
// when the zip cannot be read.
std::vector<std::string> ZipLayerNames(const std::string &zipName);

// The private folder (made on first use).
const std::string &PrivateFolder();

// Make `link` (a name in the private folder, removed at exit) a symbolic
// link to the file.  Throws ToolError when that cannot be done.
void LinkIntoPrivateFolder(const std::string &file, const std::string &link);

// Remove everything written into the private folder so far (the folder
// itself stays until exit).  For programs that open many layers.
void ReleasePrivateFiles();

} // namespace shpio_tool

#endif
