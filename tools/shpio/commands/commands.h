// The subcommands.  Each returns the process exit code (ExitCode) and
// throws ToolError for a failure that ends it with code 2.
#ifndef SHPIO_TOOL_COMMANDS_H
#define SHPIO_TOOL_COMMANDS_H

#include <functional>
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
    std::string bbox;   // "xmin,ymin,xmax,ymax" in the output's system (see box_crs.h)
    std::string bboxCrs; // --bbox-crs: the system of the box ("layer": the layer's own)
    bool bBoxExact = false; // --bbox-exact: the geometry, not its extent, must meet the box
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

// Several layers (as the arguments of info, check and geojson name them:
// layers, folders of layers, patterns, zips of several layers) one after
// the other; for geojson, each to a file of its own in the folder -o
// names, or with bMerge all into one collection.
int RunInfoLayers(const std::vector<std::string> &args);
int RunCheckLayers(const std::vector<std::string> &args);
int RunGeoJsonLayers(const std::vector<std::string> &args, const GeoJsonOptions &options, bool bMerge);
// geojson --merge: the layers of names (each resolved to the name to open
// when its turn comes) into one collection, which may not be one of inputs.
int MergeGeoJson(const std::vector<std::string> &names, const std::vector<std::string> &inputs,
                 const GeoJsonOptions &options, const std::function<std::string(const std::string &)> &resolve);
// recover, also named rebuild-index and repair-table.
int RunRecover(const std::string &layer);
int RunRepair(const std::string &layer);
int RunIndex(const std::string &layer);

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

struct ConvertOptions {
    GeoJsonSelection selection; // --fields, --range, --where (a CSV: --where only)
    CrsOptions crs;             // --from, --to
    std::string encoding;       // the input's code page; empty: the layer's (a CSV: UTF-8)
    bool bOverwrite = false;    // replace an existing layer OUT
    std::string type;           // a CSV of several kinds: as import's --type
    struct {
        std::string x, y, wkt;  // a CSV's geometry columns; empty: found by name
    } csv;
};
// IN: a layer (or a zipped one), or a CSV (IN ending in .csv or .tsv).
int RunConvert(const std::string &in, const std::string &out, const ConvertOptions &options);

class FeatureReader;
// The writing half of import, for any reader of features (GeoJSON, CSV):
// inName names the input in messages, inputs are the files the outputs
// may not be.
int ImportFeatures(FeatureReader &reader, const std::string &inName, const std::vector<std::string> &inputs,
                   const std::string &out, const ImportOptions &options);

struct MergeOptions {
    bool bOverwrite = false; // replace an existing layer OUT
};
int RunMerge(const std::string &out, const std::vector<std::string> &inputs, const MergeOptions &options);

} // namespace shpio_tool

#endif
