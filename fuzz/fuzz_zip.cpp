// Zipped layers on any bytes: the reader either unpacks one layer's
// members into its private folder, under names of its own, or refuses
// with a message.  Nothing is written beside the zip, and what a member
// claims costs nothing unless the data holds it.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>

#include "fuzz_support.h"
#include "sources/layer.h"
#include "sources/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string zip = fuzzsupport::ScratchPath("in.zip");
    fuzzsupport::WriteWholeFile(zip, data, size);
    try {
        const std::string base = shpio_tool::ResolveLayerName(zip);
        const std::string &dir = shpio_tool::PrivateFolder();
        fuzzsupport::Check(base.compare(0, dir.size() + 1, dir + "/") == 0, "unpacked outside the private folder");
        // What was unpacked opens (or is refused) like any layer.
        SHPClose(SHPOpen(base.c_str(), "rb"));
        DBFClose(DBFOpen(base.c_str(), "rb"));
    } catch (const shpio_tool::ToolError &) {
    }
    shpio_tool::ReleasePrivateFiles();
    std::remove(zip.c_str());
    int nStray = 0;
    if (DIR *d = opendir(fuzzsupport::ScratchDir().c_str())) {
        while (const dirent *e = readdir(d))
            nStray += e->d_name[0] != '.';
        closedir(d);
    }
    fuzzsupport::Check(nStray == 0, "files written beside the zip", nStray);
    return 0;
}
