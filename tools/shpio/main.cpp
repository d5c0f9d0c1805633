// shpio: look inside a shapefile layer, check it, repair its index and
// convert it to GeoJSON.  Exit codes: 0 ok, 1 problems found, 2 usage or
// I/O error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "plumbing/cleanup.h"
#include "plumbing/ordered_ranges.h"
#include "commands/commands.h"
#include "sources/layer.h"
#include "sources/sources.h"
#include "sinks/output.h"

namespace {

using namespace shpio_tool;

// Ends without a full stop because callers add to it: info, check and geojson append kLayersHelp,
// and convert appends its sentence on CSV files. New text has to read on into "; several may be
// given" and "; or a CSV file".
const char *const kLayerHelp =
    "The layer: its base name or any of its files (roads, roads.shp and roads.dbf all name the same layer), "
    "or a zip file that holds it (roads.zip, or roads.zip/folder/roads when it holds several)";

const char *const kBoxExactHelp =
    "With --bbox: keep only the features whose geometry meets the box, not just its extent (a polygon whose "
    "extent meets the box but whose rings and area do not is left out)";
// A tail for kLayerHelp, so it starts with the semicolon that joins the two. It belongs only to
// commands whose LAYER fills the vector of names, not the single string.
const char *const kLayersHelp =
    "; several may be given, and folders of layers, patterns such as 'data/*.shp', and zips of several layers";

const char *const kEncodingHelp =
    "Code page of the table's texts (UTF-8, CP1251, 1252, ISO-8859-2, ... as iconv names them); "
    "overrides the .cpg and the table's language driver byte";

// Used in three places: after a colon in the help of --from and --to, and between parentheses in
// the message for a blank value. It therefore stays a bare list without a capital or a full stop.
const char *const kCrsHelp = "an EPSG code (4326, EPSG:2154), WKT, a PROJ string or a .prj file";

const char *const kBoxCrsHelp =
    "The coordinate system of --bbox: an EPSG code, WKT, a PROJ string or a .prj file, or 'layer' for the "
    "layer's own coordinates (by default the box is in the output's system)";

// --from and --to, as every command that converts coordinates takes them.
void AddCrsOptions(CLI::App *cmd, CrsOptions &crs, const char *toDefault) {
    // CLI11 takes the returned text as the error message and an empty text as acceptance. A blank
    // value, as --to "$CRS" gives when the variable is not set, is thus a usage error that lists
    // the accepted forms. Whether a value that is not blank names a real system is not decided
    // here. The empty second argument is the validator's description, so the help shows just CRS
    // as the type.
    const CLI::Validator named(
        [](std::string &s) {
            return s.find_first_not_of(" \t\r\n") == std::string::npos
                       ? std::string("expected a coordinate system (") + kCrsHelp + ")"
                       : std::string();
        },
        "");
    // The option holds a reference to crs.from and fills it during the parse, so the caller's crs
    // must still be alive then. Run passes members of its own local option structs.
    cmd->add_option("--from", crs.from,
                    std::string("The coordinate system of the input's coordinates, over its .prj: ") + kCrsHelp)
        ->type_name("CRS")
        ->check(named);
    // toDefault lands inside the parentheses, so it is a phrase and not a sentence: for convert
    // the help reads "The coordinate system to write (by default the input's own): an EPSG code
    // ...".
    cmd->add_option("--to", crs.to,
                    std::string("The coordinate system to write (") + toDefault + "): " + kCrsHelp)
        ->type_name("CRS")
        ->check(named);
}

// Binds --precision to nPrecision, which the option structs start at -1. The accepted range begins
// at 0, so a user cannot type -1 and it can only mean that the option was not given. Keep the
// starting value outside the range, or the two cases can no longer be told apart.
void AddPrecisionOption(CLI::App *cmd, int &nPrecision) {
    cmd->add_option("--precision", nPrecision,
                    "Round coordinates to N decimals (by default each is written in full, in the shortest form "
                    "that reads back as the same number)")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxDecimals));
}

const char *const kWhereHelp =
    "Keep the records whose values meet EXPR: comparisons (= != < <= > >=), and, or, not, in (...), like, "
    "is null, between; text in 'single quotes', dates as date '2020-01-31' (docs/tool.md has the grammar)";

// --where, which may not be empty.
CLI::Option *AddWhereOption(CLI::App *cmd, std::string &where) {
    // An empty condition means "keep all" in the selection structs, so without this check --where
    // "" would quietly keep every record instead of none or a few. As in AddCrsOptions, the option
    // refers to the caller's string until the parse is done. The option is returned for callers
    // that want to add to it.
    return cmd->add_option("--where", where, kWhereHelp)
        ->type_name("EXPR")
        ->check(CLI::Validator(
            [](std::string &s) {
                return s.find_first_not_of(" \t\r\n") == std::string::npos ? std::string("expected a condition")
                                                                            : std::string();
            },
            ""));
}

const char *const kIgnoreUnreadableHelp =
    "Go on without a .prj or .cpg that exists but cannot be read (no permission, a folder, too large), as if "
    "the layer had none; by default that stops the command (exit 2), since coordinates or texts read without "
    "it may be wrong";

const char *const kIncludeDeletedHelp =
    "Keep the records the table marks deleted (a '*' flag); by default they are left out, as dBase and GIS "
    "programs hide them";

// Options every command that reads a layer's files takes.
void AddReadingOptions(CLI::App *cmd, bool &bIgnoreUnreadable) {
    // Six commands bind this flag to the same bool. That works because one run parses a single
    // command, so no two of them can set it.
    cmd->add_flag("--ignore-unreadable-side-files", bIgnoreUnreadable, kIgnoreUnreadableHelp);
}

// A first argument that is no option and no command is named as such (the
// parser would only say that a command is required).

int RefuseUnknownCommand(CLI::App &app, int argc, char **argv) {
    // kExitOk means here that there is nothing to refuse, not that the run is over. With no
    // argument, or with a first one that starts with '-', such as --help, the parser decides.
    // Later arguments are not looked at.
    if (argc < 2 || argv[1][0] == '-')
        return kExitOk;
    std::string names;
    // The filter that accepts everything is needed: without one, get_subcommands lists the
    // commands already parsed, and before the parse there are none.
    for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
        // check_name knows aliases too, so rebuild-index and repair-table pass although the
        // message below lists the command under its main name, recover.
        if (sub->check_name(argv[1]))
            return kExitOk;
        // Builds the list for the message while searching: "info" after the first command, "info,
        // dump" after the second. It is dropped as soon as a name matches.
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    std::fprintf(stderr, "shpio: unknown command '%s' (the commands: %s; shpio --help says more)\n", argv[1],
                 names.c_str());
    return kExitError;
}

// Declares the variables the options write to, registers the commands, parses, and then hands the
// filled variables to the one command that was named. The parser keeps references to these locals,
// so they have to be declared before the options that use them and live through the parse. The
// result is the process exit code; what a command throws is left to main.
int Run(int argc, char **argv) {
    CLI::App app{"shpio - look inside, check, repair and convert ESRI shapefile layers", "shpio"};
    app.set_version_flag("--version", std::string("shpio ") + SHPIO_TOOL_VERSION);
    // Exactly one command per run. The variables shared between commands and the last return of
    // this function, which tests nothing, both rest on this.
    app.require_subcommand(1);
    app.footer("Exit codes: 0 ok, 1 problems found, 2 usage or I/O error.\n"
               "Run 'shpio COMMAND --help' for the options of a command.");

    // Shared by the commands that take one layer: dump, csv, index, recover and repair. It stays
    // empty for the others, which have variables of their own.
    std::string layer;
    std::vector<std::string> layers; // info, check and geojson take several
    auto *info = app.add_subcommand("info", "Shape type, record count, bounds, fields and side files of a layer");
    // A vector with required() takes one or more arguments: "info a b" gives {a, b}. A pattern in
    // quotes arrives as typed, and RunInfoLayers is the one to expand it.
    info->add_option("LAYER", layers, std::string(kLayerHelp) + kLayersHelp)->required();

    DumpOptions dump;
    bool bShapes = false, bRecords = false;
    auto *dumpCmd = app.add_subcommand("dump", "Shapes and attribute values, one record at a time, as text");
    dumpCmd->add_option("LAYER", layer, kLayerHelp)->required();
    dumpCmd->add_flag("--shapes", bShapes, "Shapes only (with --records: both, the default)");
    dumpCmd->add_flag("--records", bRecords, "Attribute values only (with --shapes: both, the default)");
    dumpCmd->add_option("--range", dump.range,
                        "Records A to B-1 as A:B (A: to the end, :B from the start, A alone for one record); "
                        "records count from 0");

    dumpCmd->add_option("--encoding", dump.encoding, kEncodingHelp)->type_name("NAME");

    auto *check = app.add_subcommand("check", "Report what is wrong with a layer, per record; exit 1 if anything");
    check->add_option("LAYER", layers, std::string(kLayerHelp) + kLayersHelp)->required();

    GeoJsonOptions geo;
    auto *geojson = app.add_subcommand("geojson", "Convert a layer to an RFC 7946 GeoJSON FeatureCollection");
    geojson->add_option("LAYER", layers, std::string(kLayerHelp) + kLayersHelp)->required();
    geojson->add_option("-o,--output", geo.outPath,
                        "Write to FILE instead of standard output; for several layers, to a file each in the folder "
                        "FILE (LAYER.geojson)")
        ->type_name("FILE");
    bool bMerge = false;
    geojson->add_flag("--merge", bMerge,
                      "Several layers into one collection (when their properties agree), to -o FILE or standard "
                      "output");
    geojson->add_option("--encoding", geo.encoding, kEncodingHelp)->type_name("NAME");
    geojson->add_flag("--keep-crs", geo.crs.bKeepCrs,
                      "Write coordinates as stored instead of in WGS 84 longitude/latitude (then not RFC 7946)");
    AddCrsOptions(geojson, geo.crs, "by default WGS 84 longitude/latitude, as RFC 7946 asks");
    AddPrecisionOption(geojson, geo.nPrecision);
    // No delimiter is given to the parser, so "NAME,POP" arrives as one text and the command
    // splits it. The same goes for the four numbers of --bbox.
    geojson->add_option("--fields", geo.selection.fields, "Keep only these properties (field names, comma-separated)")
        ->type_name("A,B,...");
    geojson->add_option("--bbox", geo.selection.bbox,
                        "Keep the features whose extent meets this box, given in the output's coordinates "
                        "(WGS 84 longitude/latitude, or those --to or --keep-crs ask for) unless --bbox-crs "
                        "names another system")
        ->type_name("XMIN,YMIN,XMAX,YMAX");
    geojson->add_option("--bbox-crs", geo.selection.bboxCrs, kBoxCrsHelp)->type_name("CRS");
    geojson->add_flag("--bbox-exact", geo.selection.bBoxExact, kBoxExactHelp);
    geojson->add_option("--range", geo.selection.range,
                        "Records A to B-1 as A:B (A: to the end, :B from the start, A alone for one record)");
    AddWhereOption(geojson, geo.selection.where);
    geojson->add_flag("-n,--newline-delimited", geo.selection.bLines,
                      "One Feature per line, without the FeatureCollection around them");

    auto *recover = app.add_subcommand(
        "recover", "Put a layer its writer left without closing (a crash, a full disk) back together: the shapes "
                   "and rows the files hold, cut to their common prefix, a new .shx, the .shp header and the .dbf "
                   "record count right; replaced files are kept as .bak (also named rebuild-index and "
                   "repair-table)");
    // An alias selects the same CLI::App, so recover->parsed() is true whichever of the three
    // names was typed, and error messages then say "recover".
    recover->alias("rebuild-index");
    recover->alias("repair-table");
    recover->add_option("LAYER", layer, kLayerHelp)->required();

    auto *indexCmd = app.add_subcommand(
        "index", "Write the layer's spatial index to LAYER.rtx, which --bbox then reads instead of making it anew "
                 "(for as long as the layer stays as it is)");
    indexCmd->add_option("LAYER", layer, kLayerHelp)->required();

    CsvOptions csv;
    auto *csvCmd = app.add_subcommand("csv", "Write the table as CSV (RFC 4180, UTF-8, a header line, nulls empty); "
                                             "a .dbf alone will do");
    csvCmd->add_option("LAYER", layer, kLayerHelp)->required();
    csvCmd->add_option("-o,--output", csv.outPath, "Write to FILE instead of standard output")->type_name("FILE");
    csvCmd->add_flag("--wkt", csv.bWkt, "Add the geometry as well-known text (WKT) in a first column");
    csvCmd->add_option("--encoding", csv.encoding, kEncodingHelp)->type_name("NAME");
    csvCmd->add_option("--fields", csv.selection.fields, "Keep only these columns (field names, comma-separated)")
        ->type_name("A,B,...");
    csvCmd->add_option("--bbox", csv.selection.bbox,
                       "Keep the records whose shape's extent meets this box, given in the layer's own coordinates "
                       "(those of its .shp and .prj), or in those --to asks for, unless --bbox-crs names another "
                       "system")
        ->type_name("XMIN,YMIN,XMAX,YMAX");
    csvCmd->add_flag("--bbox-exact", csv.selection.bBoxExact, kBoxExactHelp);
    csvCmd->add_option("--bbox-crs", csv.selection.bboxCrs, kBoxCrsHelp)->type_name("CRS");
    csvCmd->add_option("--range", csv.selection.range,
                       "Records A to B-1 as A:B (A: to the end, :B from the start, A alone for one record)");
    AddWhereOption(csvCmd, csv.selection.where);
    AddCrsOptions(csvCmd, csv.crs, "for the WKT column; by default the layer's own");
    AddPrecisionOption(csvCmd, csv.nPrecision);

    std::string importIn, importOut;
    ImportOptions import;
    auto *importCmd = app.add_subcommand("import", "Convert GeoJSON (a FeatureCollection, a Feature, a geometry or "
                                                   "one Feature per line) to a shapefile layer");
    importCmd->add_option("IN", importIn, "The GeoJSON file, or - for standard input")->required();
    importCmd->add_option("OUT", importOut, "The layer to write: its base name (OUT.shp, .shx, .dbf, .prj, .cpg)")
        ->required();
    importCmd->add_option("--type", import.type,
                          "Keep only one kind of geometry: point, line or polygon (by default input with several "
                          "kinds gives one layer per kind: OUT_points, OUT_lines, OUT_polygons)")
        ->type_name("KIND");
    importCmd->add_flag("--overwrite", import.bOverwrite, "Replace the files of an existing layer OUT");
    AddWhereOption(importCmd, import.where);
    AddCrsOptions(importCmd, import.crs, "by default the input's: WGS 84 longitude/latitude, or its crs member");

    std::string convertIn, convertOut;
    ConvertOptions convert;
    auto *convertCmd = app.add_subcommand(
        "convert", "Write a layer as a new layer (records, fields and coordinate system chosen, the table in "
                   "UTF-8), or a CSV table with coordinates or WKT as a layer");
    convertCmd->add_option("IN", convertIn,
                           std::string(kLayerHelp) + "; or a CSV file (IN.csv) with columns of lon and lat, x and y, "
                                                     "or WKT")
        ->required();
    convertCmd->add_option("OUT", convertOut, "The layer to write: its base name (OUT.shp, .shx, .dbf, .prj, .cpg)")
        ->required();
    convertCmd->add_option("--fields", convert.selection.fields, "Keep only these fields (comma-separated)")
        ->type_name("A,B,...");
    convertCmd->add_option("--range", convert.selection.range,
                           "Records A to B-1 as A:B (A: to the end, :B from the start, A alone for one record)");
    AddWhereOption(convertCmd, convert.selection.where);
    convertCmd->add_option("--bbox", convert.selection.bbox,
                           "Keep the records whose shape's extent meets this box, given in the output's coordinates "
                           "(the layer's own, or those --to asks for) unless --bbox-crs names another system")
        ->type_name("XMIN,YMIN,XMAX,YMAX");
    convertCmd->add_flag("--bbox-exact", convert.selection.bBoxExact, kBoxExactHelp);
    convertCmd->add_option("--bbox-crs", convert.selection.bboxCrs, kBoxCrsHelp)->type_name("CRS");
    AddCrsOptions(convertCmd, convert.crs, "by default the input's own");
    convertCmd->add_option("--encoding", convert.encoding,
                           std::string(kEncodingHelp) + "; for a CSV, its code page (by default UTF-8)")
        ->type_name("NAME");
    convertCmd->add_flag("--overwrite", convert.bOverwrite, "Replace the files of an existing layer OUT");
    convertCmd->add_option("--x", convert.csv.x, "A CSV's column of x (or longitude)")->type_name("COLUMN");
    convertCmd->add_option("--y", convert.csv.y, "A CSV's column of y (or latitude)")->type_name("COLUMN");
    convertCmd->add_option("--wkt-column", convert.csv.wkt, "A CSV's column of WKT")->type_name("COLUMN");
    convertCmd->add_option("--type", convert.type,
                           "A CSV of several kinds of geometry: keep only point, line or polygon (by default one "
                           "layer per kind)")
        ->type_name("KIND");

    std::string mergeOut;
    std::vector<std::string> mergeIn;
    MergeOptions merge;
    auto *mergeCmd = app.add_subcommand("merge", "Join layers of one shape type and one table schema into one layer, "
                                                 "copying their records as they are");
    // OUT has to come before IN: a vector positional takes all the arguments that remain. "merge
    // all a b" gives mergeOut "all" and mergeIn {a, b}.
    mergeCmd->add_option("OUT", mergeOut, "The layer to write: its base name (OUT.shp, .shx, .dbf, .prj, .cpg)")
        ->required();
    mergeCmd->add_option("IN", mergeIn, "The layers to join, in this order")->required();
    mergeCmd->add_flag("--overwrite", merge.bOverwrite, "Replace the files of an existing layer OUT");

    // 0 stands for "not given", since the range of --jobs starts at 1; SetFormattingThreads
    // receives it as it is. The three commands that take the option share the variable.
    int nJobs = 0;
    for (CLI::App *cmd : {geojson, csvCmd, convertCmd})
        cmd->add_option("-j,--jobs", nJobs,
                        "Format the records on N threads (by default one per core: " +
                            std::to_string(AvailableCores()) +
                            " here); the output is the same, byte for byte, for every N")
            ->type_name("N")
            ->check(CLI::Range(1, 1024));

    // Both stay false for commands that do not register the flag. info and check take the first
    // but not the second, so --include-deleted is a usage error there.
    bool bIgnoreUnreadable = false, bIncludeDeleted = false;
    for (CLI::App *cmd : {info, dumpCmd, check, geojson, csvCmd, convertCmd})
        AddReadingOptions(cmd, bIgnoreUnreadable);
    for (CLI::App *cmd : {dumpCmd, geojson, csvCmd, convertCmd})
        cmd->add_flag("--include-deleted", bIncludeDeleted, kIncludeDeletedHelp);

    auto *repair = app.add_subcommand(
        "repair", "Write the layer anew with its rings wound as the format asks, its record boxes and header "
                  "bounds computed from the vertices, and its deleted records packed away; each change is "
                  "reported and each old file kept as FILE.bak");
    repair->add_option("LAYER", layer, kLayerHelp)->required();

    // Has to come after the last add_subcommand, since a command registered later would be refused
    // as unknown, and before the parse, whose own message it replaces.
    if (const int rc = RefuseUnknownCommand(app, argc, argv); rc != kExitOk)
        return rc;
    // Only the parse is inside this try, so errors of the commands themselves reach main. app.exit
    // prints the help, version or error text and returns CLI11's own code, such as 106 for a
    // missing required argument; that is reduced to the codes this tool promises.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version are successes; every other parse error is a
        // usage error.
        return app.exit(e) == 0 ? kExitOk : kExitError;
    }

    // These three settings reach the commands without being passed as arguments. They need the
    // parsed values, and have to be made before the first layer is resolved or read.
    GoOnWithoutUnreadableSideFiles(bIgnoreUnreadable);
    IncludeDeletedRecords(bIncludeDeleted);
    SetFormattingThreads(nJobs);

    // A zipped layer is unpacked into a private folder first; the repairs
    // write the layer's own files, which a zip does not let them do.
    const bool bRepair = recover->parsed() || repair->parsed();
    // Returns before the name handling below, so RunMerge gets its names exactly as typed.
    if (mergeCmd->parsed())
        return RunMerge(mergeOut, mergeIn, merge);
    // Refused ahead of any unpacking: the .rtx file is to lie beside the layer's own files, and an
    // unpacked copy is not the place for it.
    if (indexCmd->parsed() && NamesZip(layer))
        throw ToolError("index: " + layer + " is inside a zip file; unpack it to give it an index file");
    // This matters to dump and csv, which go on with the resolved name. The commands that take
    // several layers, and convert, pass their arguments on as typed from other variables. import
    // names a GeoJSON file or "-", not a layer, and index and the repairs work on the name as
    // given.
    if (!bRepair && !importCmd->parsed() && !indexCmd->parsed())
        layer = ResolveLayerName(layer);
    else if (bRepair && NamesZip(layer))
        throw ToolError(std::string(repair->parsed() ? "repair" : "recover") + ": " + layer +
                        " is inside a zip file; unpack it to repair it");
    if (info->parsed())
        return RunInfoLayers(layers);
    if (dumpCmd->parsed()) {
        dump.bShapes = bShapes;
        dump.bRecords = bRecords;
        return RunDump(layer, dump);
    }
    if (check->parsed())
        return RunCheckLayers(layers);
    if (geojson->parsed())
        return RunGeoJsonLayers(layers, geo, bMerge);
    if (csvCmd->parsed())
        return RunCsv(layer, csv);
    if (importCmd->parsed())
        return RunImport(importIn, importOut, import);
    if (convertCmd->parsed())
        return RunConvert(convertIn, convertOut, convert);
    if (repair->parsed())
        return RunRepair(layer);
    if (indexCmd->parsed())
        return RunIndex(layer);
    // Reached for recover alone, because one command was parsed and each of the others has
    // returned above. A new command needs its own branch before this line; without it, it would
    // fall through to here and start a recovery, which replaces files.
    return RunRecover(layer);
}

} // namespace

// The last stop for exceptions: Run's result becomes the exit code, and whatever it throws as one
// of the types below becomes one line on stderr and kExitError.
int main(int argc, char **argv) {
    // Comes before Run so that it is in place before a command unpacks a zip or begins to write.
    shpio_tool::InstallSignalCleanup();
    try {
        return Run(argc, argv);
    } catch (const ToolError &e) {
        // stdout is buffered when it goes to a file or pipe. Flushing it first keeps what the
        // command had already printed ahead of the error line when both streams end up in the same
        // place.
        std::fflush(stdout);
        std::fprintf(stderr, "shpio: %s\n", e.what());
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        // Caught before std::exception, its base class, which would otherwise take it and print
        // the library's what() text. The message is a constant, so it needs no new string when
        // memory has run out.
        std::fprintf(stderr, "shpio: out of memory\n");
    } catch (const std::exception &e) {
        std::fflush(stdout);
        // Errors of the standard library end here, and so do CLI11's errors from registering
        // options, such as a name added twice to one command, since that happens outside the try
        // around the parse.
        std::fprintf(stderr, "shpio: %s\n", e.what());
    }
    // Reached only after one of the handlers. A command that ran and found problems returns its
    // own code through Run instead.
    return kExitError;
}
