// shpio: look inside a shapefile layer, check it, repair its index and
// convert it to GeoJSON.  Exit codes: 0 ok, 1 problems found, 2 usage or
// I/O error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <string>

#include "commands.h"
#include "layer.h"

namespace {

using namespace shpio_tool;

const char *const kLayerHelp =
    "The layer: its base name or any of its files (roads, roads.shp and roads.dbf all name the same layer)";

int Run(int argc, char **argv) {
    CLI::App app{"shpio - look inside, check, repair and convert ESRI shapefile layers", "shpio"};
    app.set_version_flag("--version", std::string("shpio ") + SHPIO_TOOL_VERSION);
    app.require_subcommand(1);
    app.footer("Exit codes: 0 ok, 1 problems found, 2 usage or I/O error.\n"
               "Run 'shpio COMMAND --help' for the options of a command.");

    std::string layer;
    auto *info = app.add_subcommand("info", "Shape type, record count, bounds, fields and side files of a layer");
    info->add_option("LAYER", layer, kLayerHelp)->required();

    DumpOptions dump;
    bool bShapes = false, bRecords = false;
    auto *dumpCmd = app.add_subcommand("dump", "Shapes and attribute values, one record at a time, as text");
    dumpCmd->add_option("LAYER", layer, kLayerHelp)->required();
    dumpCmd->add_flag("--shapes", bShapes, "Shapes only (with --records: both, the default)");
    dumpCmd->add_flag("--records", bRecords, "Attribute values only (with --shapes: both, the default)");
    dumpCmd->add_option("--range", dump.range,
                        "Records A to B-1 as A:B (A: to the end, :B from the start, A alone for one record); "
                        "records count from 0");

    auto *check = app.add_subcommand("check", "Report what is wrong with a layer, per record; exit 1 if anything");
    check->add_option("LAYER", layer, kLayerHelp)->required();

    std::string outPath;
    auto *geojson = app.add_subcommand("geojson", "Convert a layer to an RFC 7946 GeoJSON FeatureCollection");
    geojson->add_option("LAYER", layer, kLayerHelp)->required();
    geojson->add_option("-o,--output", outPath, "Write to FILE instead of standard output")->type_name("FILE");

    auto *rebuild = app.add_subcommand(
        "rebuild-index", "Write a fresh .shx from a scan of the .shp records; the old one is kept as .shx.bak");
    rebuild->add_option("LAYER", layer, kLayerHelp)->required();

    auto *repairTable = app.add_subcommand(
        "repair-table",
        "Set the .dbf record count to the records the file holds; the old table is kept as .dbf.bak");
    repairTable->add_option("LAYER", layer, kLayerHelp)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version are successes; every other parse error is a
        // usage error.
        return app.exit(e) == 0 ? kExitOk : kExitError;
    }

    if (info->parsed())
        return RunInfo(layer);
    if (dumpCmd->parsed()) {
        dump.bShapes = bShapes;
        dump.bRecords = bRecords;
        return RunDump(layer, dump);
    }
    if (check->parsed())
        return RunCheck(layer);
    if (geojson->parsed())
        return RunGeoJson(layer, outPath);
    if (repairTable->parsed())
        return RunRepairTable(layer);
    return RunRebuildIndex(layer);
}

} // namespace

int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const ToolError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "shpio: %s\n", e.what());
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fprintf(stderr, "shpio: out of memory\n");
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "shpio: %s\n", e.what());
    }
    return kExitError;
}
