// shpio import in a build without simdjson: the command says why it is
// missing (the writing half, which CSV conversion uses too, is built with
// the GeoJSON reader).
#include "commands/commands.h"
#include "sources/layer.h"

namespace shpio_tool {

int RunImport(const std::string &, const std::string &, const ImportOptions &) {
    throw ToolError("import: this shpio was built without simdjson (Debian: libsimdjson-dev), which it needs to "
                    "read GeoJSON");
}

int ImportFeatures(FeatureReader &, const std::string &, const std::vector<std::string> &, const std::string &,
                   const ImportOptions &) {
    throw ToolError("this shpio was built without simdjson (Debian: libsimdjson-dev), which it needs to write "
                    "layers from features");
}

} // namespace shpio_tool
