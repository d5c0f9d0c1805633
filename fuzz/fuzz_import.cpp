// The GeoJSON import on any bytes (and, built as fuzz_csv, the conversion
// of a CSV table with coordinates or WKT): it either writes layers whose
// shape and table files agree on their record count, or fails with a
// message and leaves nothing behind.  Time, memory and output stay bounded
// by the input's size.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>

#include "commands/commands.h"
#include "fuzz_support.h"
#include "sources/layer.h"

#ifndef SHPIO_FUZZ_CSV
#define SHPIO_FUZZ_CSV 0
#endif

namespace {

const char *const kInput = SHPIO_FUZZ_CSV ? "in.csv" : "in.json";

// Names in the scratch folder other than the input.
int StrayFiles(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != kInput)
                n++;
        }
        closedir(d);
    }
    return n;
}

void RemoveOutputs(const std::string &base) {
    for (const char *suffix : {"", "_points", "_lines", "_polygons"})
        for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
            std::remove((base + suffix + ext).c_str());
}

void CheckLayer(const std::string &base) {
    SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
    DBFHandle hDBF = DBFOpen(base.c_str(), "rb");
    if (hSHP == nullptr && hDBF == nullptr)
        return; // not written (another kind's name)
    fuzzsupport::Check(hSHP != nullptr && hDBF != nullptr, "an imported layer lacks a file");
    int nShapes = 0;
    SHPGetInfo(hSHP, &nShapes, nullptr, nullptr, nullptr);
    fuzzsupport::Check(nShapes == DBFGetRecordCount(hDBF), "shapes and records differ", nShapes);
    for (int i = 0; i < nShapes; i++) {
        SHPObject *obj = SHPReadObject(hSHP, i);
        fuzzsupport::Check(obj != nullptr, "an imported shape cannot be read", i);
        SHPDestroyObject(obj);
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in = fuzzsupport::ScratchPath(kInput);
    const std::string out = fuzzsupport::ScratchPath("out");
    fuzzsupport::WriteWholeFile(in, data, size);
    bool bWritten = false;
    try {
#if SHPIO_FUZZ_CSV
        shpio_tool::ConvertOptions options;
        options.bOverwrite = true;
        shpio_tool::RunConvert(in, out, options);
#else
        shpio_tool::ImportOptions options;
        options.bOverwrite = true;
        shpio_tool::RunImport(in, out, options);
#endif
        bWritten = true;
    } catch (const shpio_tool::ToolError &) {
    }
    if (bWritten)
        for (const char *suffix : {"", "_points", "_lines", "_polygons"})
            CheckLayer(out + suffix);
    else
        fuzzsupport::Check(StrayFiles(fuzzsupport::ScratchDir()) == 0, "a failed import left files behind");
    RemoveOutputs(out);
    std::remove(in.c_str());
    return 0;
}
