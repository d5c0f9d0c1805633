// shpio import in a build without simdjson: the command says why it is
// missing.
#include "commands/commands.h"
#include "sources/layer.h"

namespace shpio_tool {

int RunImport(const std::string &, const std::string &, const ImportOptions &) {
    throw ToolError("import: this shpio was built without simdjson (Debian: libsimdjson-dev), which it needs to "
                    "read GeoJSON");
}

} // namespace shpio_tool
