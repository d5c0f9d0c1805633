// The subcommands.  Each returns the process exit code (ExitCode) and
// throws ToolError for a failure that ends it with code 2.
#ifndef SHPIO_TOOL_COMMANDS_H
#define SHPIO_TOOL_COMMANDS_H

#include <string>

namespace shpio_tool {

struct DumpOptions {
    bool bShapes = true;
    bool bRecords = true;
    std::string range; // "A:B", "A:", ":B", "A" or empty for all records
    std::string encoding; // code page of the texts; empty: the layer's
};

struct GeoJsonOptions {
    std::string outPath;  // empty or "-": standard output
    std::string encoding; // code page of the texts; empty: the layer's
    bool bKeepCrs = false; // coordinates as stored, not WGS 84
};

int RunInfo(const std::string &layer);
int RunDump(const std::string &layer, const DumpOptions &options);
int RunCheck(const std::string &layer);
int RunGeoJson(const std::string &layer, const GeoJsonOptions &options);
int RunRebuildIndex(const std::string &layer);

} // namespace shpio_tool

#endif
