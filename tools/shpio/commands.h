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
};

int RunInfo(const std::string &layer);
int RunDump(const std::string &layer, const DumpOptions &options);
int RunCheck(const std::string &layer);
int RunGeoJson(const std::string &layer, const std::string &outPath);
int RunRebuildIndex(const std::string &layer);
int RunRepairTable(const std::string &layer);

} // namespace shpio_tool

#endif
