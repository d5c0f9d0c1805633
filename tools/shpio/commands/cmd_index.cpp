// shpio index LAYER: write the layer's spatial index to LAYER.rtx, which
// --bbox (and the library's SHPOpenSpatialIndex) then read instead of
// making the index again, for as long as the layer stays as it is.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "sources/layer.h"

namespace shpio_tool {

namespace {

struct IndexDestroyer {
    void operator()(SHPSpatialIndex *p) const { SHPDestroySpatialIndex(p); }
};

// At most this many damaged records are named one by one.
constexpr int kDamagedNamed = 20;

} // namespace

int RunIndex(const std::string &name) {
    const Layer layer(name);
    if (!layer.Has(".shp"))
        throw ToolError(CannotOpen(layer.Name(".shp"), ENOENT));
    // The file describes the layer with its .shx: a layer read through an
    // index of the tool's own making would get a file no later open takes.
    if (!layer.Has(".shx"))
        throw ToolError(layer.Name(".shx") + " not found; shpio rebuild-index " + layer.Shown() +
                        " makes it, then shpio index can follow");
    ShpPtr hSHP = OpenShapes(layer);
    if (const std::string why = IndexScanReason(hSHP.get()); !why.empty())
        throw ToolError(why + "; repair it with shpio rebuild-index " + layer.Shown() + " first");

    const auto tStart = std::chrono::steady_clock::now();
    const std::unique_ptr<SHPSpatialIndex, IndexDestroyer> index(SHPCreateSpatialIndex(hSHP.get()));
    if (!index)
        throw ToolError(LibraryReason("cannot make the spatial index of " + layer.Name(".shp")));
    const double dfSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    if (SHPWriteSpatialIndex(index.get(), layer.Base().c_str()) != 1)
        throw ToolError(LibraryReason("cannot write " + layer.Base() + ".rtx"));

    int nRecords = 0, nEntries = 0, nDamaged = 0;
    size_t nBytes = 0;
    SHPGetSpatialIndexInfo(index.get(), &nRecords, &nEntries, nullptr, nullptr, &nBytes, nullptr);
    const int *panDamaged = SHPGetSpatialIndexUnreadable(index.get(), &nDamaged);
    std::printf("%s.rtx: %d of %d records indexed (%d without an extent, %d damaged), %.1f MB, made in %.2f s\n",
                layer.Base().c_str(), nEntries, nRecords, nRecords - nEntries - nDamaged, nDamaged,
                static_cast<double>(nBytes) / 1e6, dfSeconds);
    for (int k = 0; k < nDamaged && k < kDamagedNamed; k++) {
        SHPReadExtents(hSHP.get(), panDamaged[k], nullptr, nullptr);
        std::fprintf(stderr, "shpio: %s; it lies in no box until it is repaired\n",
                     LibraryReason("record " + std::to_string(panDamaged[k]) + " is damaged").c_str());
    }
    if (nDamaged > kDamagedNamed)
        std::fprintf(stderr, "shpio: ... and %d more damaged records\n", nDamaged - kDamagedNamed);
    return nDamaged > 0 ? kExitProblems : kExitOk;
}

} // namespace shpio_tool
