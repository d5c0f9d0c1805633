// shpio merge OUT IN...: the layers IN joined, in order, into the new layer
// OUT by the library's merge: their records' bytes copied as they are, the
// index, the headers and the record counts written anew.
#include <shpio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "plumbing/staged_files.h"
#include "sources/layer.h"
#include "sources/sources.h"

namespace shpio_tool {

namespace {

const char *const kLayerExts[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};

// The name under which the library finds exactly the files this input has,
// whatever the case of their names.
std::string InputName(const std::string &name) {
    if (NamesZip(name))
        throw ToolError("merge: " + name + " is inside a zip file; unpack it to merge it");
    const Layer layer(name);
    std::vector<std::string> exts;
    for (const char *ext : kLayerExts)
        if (layer.Has(ext))
            exts.push_back(ext);
    if (exts.empty())
        throw ToolError("cannot merge " + name + ": no such layer (no .shp or .dbf)");
    return LibraryName(layer, exts);
}

int RecordCount(const std::string &base) {
    int n = 0;
    if (SHPHandle h = SHPOpen(base.c_str(), "rb")) {
        SHPGetInfo(h, &n, nullptr, nullptr, nullptr);
        SHPClose(h);
    } else if (DBFHandle t = DBFOpen(base.c_str(), "rb")) {
        n = DBFGetRecordCount(t);
        DBFClose(t);
    }
    return n;
}

} // namespace

int RunMerge(const std::string &out, const std::vector<std::string> &inputs, const MergeOptions &options) {
    std::vector<std::string> names, inputFiles;
    for (const std::string &in : inputs) {
        names.push_back(InputName(in));
        for (const std::string &f : Layer(in).Inputs())
            inputFiles.push_back(f);
    }
    // The tool's own words for an output that exists or is an input; the
    // library refuses both as well.
    const std::string outBase = Layer(out).Base();
    for (const char *ext : kLayerExts)
        CheckOutputPath(outBase + ext, inputFiles, options.bOverwrite);
    std::vector<const char *> pointers;
    for (const std::string &n : names)
        pointers.push_back(n.c_str());
    if (SHPIOMergeLayers(outBase.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                         options.bOverwrite ? SHPIO_MERGE_REPLACE : 0) != 1)
        throw ToolError("cannot merge into " + outBase + ": " + SHPIOGetLastErrorMessage());
    std::printf("%s: %d records from %zu layer%s\n", outBase.c_str(), RecordCount(outBase), inputs.size(),
                inputs.size() == 1 ? "" : "s");
    return kExitOk;
}

} // namespace shpio_tool
