// The subcommands.  Each returns the process exit code (ExitCode) and
// throws ToolError for a failure that ends it with code 2.
#ifndef SHPIO_TOOL_COMMANDS_H
#define SHPIO_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "transforms/crs.h"

namespace shpio_tool {

struct DumpOptions {
    bool bShapes = true;
    bool bRecords = true;
    std::string range; // "A:B", "A:", ":B", "A" or empty for all records
    std::string encoding; // code page of the texts; empty: the layer's
};

// What geojson keeps (see geojson_selection.h); empty texts keep all.
struct GeoJsonSelection {
    std::string fields; // "A,B,..."
    std::string bbox;   // "xmin,ymin,xmax,ymax" in the layer's coordinates
    std::string range;  // as dump's --range
    std::string where;  // --where EXPR on the attribute values (see where.h)
    bool bLines = false; // one Feature per line, no FeatureCollection
};

struct GeoJsonOptions {
    std::string outPath;  // empty or "-": standard output
    std::string encoding; // code page of the texts; empty: the layer's
    CrsOptions crs;       // --from, --to, --keep-crs
    int nPrecision = -1;  // decimals of coordinates; -1: as many as they need
    GeoJsonSelection selection;
};

int RunInfo(const std::string &layer);
int RunDump(const std::string &layer, const DumpOptions &options);
int RunCheck(const std::string &layer);
int RunGeoJson(const std::string &layer, const GeoJsonOptions &options);
int RunRebuildIndex(const std::string &layer);
int RunRepairTable(const std::string &layer);

struct CsvOptions {
    std::string outPath; // empty or "-" for standard output
    GeoJsonSelection selection; // --fields, --range, --where as geojson takes them
    bool bWkt = false;   // a first column with the geometry as WKT
    std::string encoding; // code page of the texts; empty: the layer's
    CrsOptions crs;       // --from, --to for the WKT column
    int nPrecision = -1;  // decimals of WKT coordinates; -1: as many as they need
};
int RunCsv(const std::string &layer, const CsvOptions &options);

struct ImportOptions {
    std::string type;        // "point", "line", "polygon" or empty for all kinds
    bool bOverwrite = false; // replace an existing layer of the same name
    CrsOptions crs;          // --from (over the input's crs member), --to
    std::string where;       // --where EXPR on the features' properties
};
int RunImport(const std::string &in, const std::string &out, const ImportOptions &options);

struct MergeOptions {
    bool bOverwrite = false; // replace an existing layer OUT
};
int RunMerge(const std::string &out, const std::vector<std::string> &inputs, const MergeOptions &options);

} // namespace shpio_tool

#endif
