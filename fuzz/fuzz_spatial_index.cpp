// Spatial index file fuzz target: hostile LAYER.rtx files.
//
// The input is the whole index file.  It is taken apart three times: as it
// stands; with its closing checksum made right, so that the checks behind
// the checksum (counts, record numbers, the tree's levels) see every input;
// and with its header also made to name the state of a fixed layer, so that
// the checks against the layer run too (the .shp's identity, then its
// extents read again).  Whatever is accepted must search like a scan of its
// own leaves, give ascending record numbers within the layer, and write
// back to a file that reads as the same index.  No input may cost more
// than its size calls for: counts are checked against the file's length
// before anything is allocated.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shpio.h"
#include "spatial/spatial.h"

using namespace fuzzsupport;

namespace {

constexpr size_t kHeaderBytes = 160;

SHPHandle FixedLayer() {
    static SHPHandle hSHP = [] {
        const std::string sBase = ScratchPath("index-layer");
        if (!WriteIndexLayer(sBase))
            std::abort();
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        if (h == nullptr)
            std::abort();
        std::atexit([] {
            SHPClose(FixedLayer());
            RemoveLayer(ScratchPath("index-layer"));
        });
        return h;
    }();
    return hSHP;
}

void Put64(std::vector<uint8_t> &f, size_t nAt, uint64_t v) {
    for (int k = 0; k < 8; k++)
        f[nAt + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

void Reseal(std::vector<uint8_t> &f) {
    if (f.size() >= 8)
        Put64(f, f.size() - 8, shpio::spatial::ChecksumOf(f.data(), f.size() - 8));
}

// Name the fixed layer's present state in the header, as its own index
// would.
void NameLayer(std::vector<uint8_t> &f) {
    shpio::spatial::LayerPrint s;
    if (f.size() < kHeaderBytes || !shpio::spatial::TakeLayerPrint(FixedLayer(), s))
        return;
    for (int k = 0; k < 4; k++)
        f[24 + static_cast<size_t>(k)] = static_cast<uint8_t>(static_cast<uint32_t>(s.nRecords) >> (8 * k));
    Put64(f, 40, static_cast<uint64_t>(s.nShpSize));
    Put64(f, 48, s.nShxChecksum);
    // The identity of the .shp, when the input asks for it (flag bit 0).
    if ((f[20] & 1) != 0) {
        const uint64_t an[8] = {s.nDevice,
                                s.nInode,
                                static_cast<uint64_t>(s.nMTimeSec),
                                static_cast<uint64_t>(s.nMTimeNsec),
                                static_cast<uint64_t>(s.nCTimeSec),
                                static_cast<uint64_t>(s.nCTimeNsec),
                                static_cast<uint64_t>(s.nMadeSec),
                                static_cast<uint64_t>(s.nMadeNsec)};
        for (int k = 0; k < 8; k++)
            Put64(f, 64 + 8 * static_cast<size_t>(k), an[k]);
    }
    Reseal(f);
}

std::vector<int> Found(const SHPSpatialIndex *psIndex, const double *q) {
    int n = -1;
    int *pan = SHPSearchSpatialIndex(psIndex, q, q + 2, &n);
    Check(pan != nullptr && n >= 0, "search of an accepted index failed", n);
    std::vector<int> found(pan, pan + n);
    std::free(pan);
    return found;
}

// An accepted index searches as a scan of its leaves does.
void CheckIndex(const SHPSpatialIndex *psIndex, const uint8_t *pData, size_t nSize) {
    int nRecords = -1, nEntries = -1, nUnreadable = -1;
    SHPGetSpatialIndexInfo(psIndex, &nRecords, &nEntries, nullptr, nullptr, nullptr, nullptr);
    const int *panUnreadable = SHPGetSpatialIndexUnreadable(psIndex, &nUnreadable);
    Check(nEntries >= 0 && nUnreadable >= 0 && nEntries + nUnreadable <= nRecords, "counts", nEntries);
    for (int i = 1; i < nUnreadable; i++)
        Check(panUnreadable[i - 1] < panUnreadable[i], "damaged records out of order", i);
    // Boxes from the input's own bytes, and the whole plane.
    std::vector<std::vector<double>> aBoxes = {{-1e308, -1e308, 1e308, 1e308}};
    for (size_t at = 0; at + 32 <= nSize && aBoxes.size() < 6; at += 97) {
        double q[4];
        std::memcpy(q, pData + at, sizeof q);
        if (q[0] <= q[2] && q[1] <= q[3])
            aBoxes.push_back({q[0], q[1], q[2], q[3]});
    }
    for (int k = 0; k < 2 && nEntries > 0; k++) {
        const double *b = psIndex->padfBoxes + 4 * ((k * 7919) % nEntries);
        aBoxes.push_back({b[0], b[1], b[0], b[1]});
    }
    for (const std::vector<double> &q : aBoxes) {
        std::vector<int> want;
        for (int i = 0; i < nEntries; i++) {
            const double *b = psIndex->padfBoxes + 4 * i;
            if (b[0] <= q[2] && q[0] <= b[2] && b[1] <= q[3] && q[1] <= b[3])
                want.push_back(psIndex->panLeafShape[i]);
        }
        std::sort(want.begin(), want.end());
        const std::vector<int> got = Found(psIndex, q.data());
        Check(got == want, "search differs from a scan of the leaves", static_cast<long>(got.size()));
        for (const int i : got)
            Check(i >= 0 && i < nRecords, "record number out of range", i);
    }
}

// Written back as a file image, the index reads as itself.
void CheckRoundTrip(const SHPSpatialIndex *psIndex) {
    size_t nBytes = 0;
    unsigned char *pabyImage = shpio::spatial::IndexImage(psIndex, &nBytes);
    Check(pabyImage != nullptr, "image of an accepted index");
    SHPSpatialIndex *psAgain = shpio::spatial::ParseIndexImage(pabyImage, nBytes, "again.rtx", nullptr);
    Check(psAgain != nullptr, "image of an accepted index refused");
    const double q[4] = {-1e308, -1e308, 1e308, 1e308};
    Check(Found(psAgain, q) == Found(psIndex, q), "image searches differently");
    SHPDestroySpatialIndex(psAgain);
    std::free(pabyImage);
}

void Try(const std::vector<uint8_t> &f, SHPHandle hLayer) {
    SHPSpatialIndex *psIndex = shpio::spatial::ParseIndexImage(f.data(), f.size(), "fuzz.rtx", hLayer);
    if (psIndex == nullptr) {
        const int nCode = SHPIOGetLastError();
        Check(nCode == SHPIO_ERR_DAMAGED || nCode == SHPIO_ERR_STALE || nCode == SHPIO_ERR_NO_MEMORY,
              "refused for an unexpected reason", nCode);
        return;
    }
    CheckIndex(psIndex, f.data(), f.size());
    CheckRoundTrip(psIndex);
    SHPDestroySpatialIndex(psIndex);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    std::vector<uint8_t> f(pData, pData + nSize);
    Try(f, nullptr);
    Reseal(f);
    Try(f, nullptr);
    NameLayer(f);
    Try(f, FixedLayer());
    return 0;
}
