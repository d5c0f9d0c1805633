// index_bench: the spatial index beside what a box query costs without it,
// on shpio_bench's 2 M points and 200 k polygons (the same records, made
// by the same code).  Prints, per layer: the index built against reading
// every record's extent (through the library, and the floor: the same
// bytes through fread and decoded without the library), read back from its
// file, its memory; then per box size (about 0.1 %, 1 % and 10 % of the
// records) the median query with the index against a full scan through
// layer::within as it was (every shape read and its bounds tested), the
// index's answers checked against a brute-force scan of the extents, and,
// when installed, pyshp's bbox filter.
//
//   index_bench [--scale F] [--runs N] [--boxes N] [--dir DIR] [--no-peers]
#include <shpio.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_common.h"

#ifndef SHPIO_BENCH_SOURCE_DIR
#define SHPIO_BENCH_SOURCE_DIR "."
#endif

namespace {

using namespace benchcommon;

[[noreturn]] void Fail(const std::string &s) {
    std::fprintf(stderr, "index_bench: %s\n", s.c_str());
    std::exit(2);
}

volatile long nSink = 0;

struct Box {
    double xmin, ymin, xmax, ymax;
};

// ---------------------------------------------------------------------------
// The layers

void WriteShapes(const Workload &w, const std::string &sBase) {
    SHPHandle h = SHPCreate(sBase.c_str(), w.nShapeType);
    if (h == nullptr)
        Fail("cannot create " + sBase);
    std::vector<double> x, y, z, m;
    const std::vector<int> anStarts = PartStarts(w);
    for (long i = 0; i < w.nRecords; i++) {
        MakeVertices(w, i, x, y, z, m);
        SHPObject *o = SHPCreateObject(w.nShapeType, -1, w.nParts, anStarts.data(), nullptr, w.nVertices, x.data(),
                                       y.data(), z.data(), m.data());
        if (o == nullptr || SHPWriteObject(h, -1, o) < 0)
            Fail("cannot write " + sBase);
        SHPDestroyObject(o);
    }
    if (SHPCloseChecked(h) != 1)
        Fail("cannot close " + sBase);
}

// The layer of the workload in DIR, written unless a file of as many
// records is there already (shpio_bench leaves the same bytes behind).
void EnsureLayer(const Workload &w, const std::string &sBase) {
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    const bool bThere = h != nullptr && h->nRecords == w.nRecords;
    SHPClose(h);
    if (!bThere)
        WriteShapes(w, sBase);
    // A table, so that layer::within reads records as it would.
    DBFHandle hDBF = DBFOpen(sBase.c_str(), "rb");
    const bool bTable = hDBF != nullptr && DBFGetRecordCount(hDBF) == w.nRecords;
    DBFClose(hDBF);
    if (bTable)
        return;
    hDBF = DBFCreate(sBase.c_str());
    if (hDBF == nullptr || DBFAddField(hDBF, "ID", DBFT_INTEGER, 10, 0) != 0)
        Fail("cannot create the table of " + sBase);
    for (long i = 0; i < w.nRecords; i++)
        if (!DBFWriteIntegerAttribute(hDBF, static_cast<int>(i), 0, IntValue(i, 0)))
            Fail("cannot write the table of " + sBase);
    if (DBFCloseChecked(hDBF) != 1)
        Fail("cannot close the table of " + sBase);
}

// ---------------------------------------------------------------------------
// Reading every extent

// Through the library, one call per record.
std::vector<Box> LibraryExtents(SHPHandle h) {
    std::vector<Box> a(static_cast<size_t>(h->nRecords));
    for (int i = 0; i < h->nRecords; i++) {
        double adfMin[4], adfMax[4];
        if (SHPReadExtents(h, i, adfMin, adfMax) != 1)
            Fail("SHPReadExtents");
        a[static_cast<size_t>(i)] = Box{adfMin[0], adfMin[1], adfMax[0], adfMax[1]};
    }
    return a;
}

uint32_t BE32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

double LEDouble(const unsigned char *p) {
    double v;
    std::memcpy(&v, p, 8); // the bench runs on little-endian hosts
    return v;
}

// The floor: the .shx read whole, the .shp read front to back in 256 KiB
// blocks through fread, each record's box (or point) taken from its
// header, no checks.
std::vector<Box> FloorExtents(const std::string &sBase) {
    FILE *fx = std::fopen((sBase + ".shx").c_str(), "rb");
    FILE *fp = std::fopen((sBase + ".shp").c_str(), "rb");
    if (fx == nullptr || fp == nullptr)
        Fail("cannot open " + sBase);
    std::fseek(fx, 0, SEEK_END);
    const long nShx = std::ftell(fx);
    std::vector<unsigned char> shx(static_cast<size_t>(nShx));
    std::fseek(fx, 0, SEEK_SET);
    if (std::fread(shx.data(), 1, shx.size(), fx) != shx.size())
        Fail("cannot read " + sBase + ".shx");
    std::fclose(fx);
    const size_t n = (shx.size() - 100) / 8;
    std::vector<Box> a(n);
    constexpr size_t kBlock = 256 * 1024;
    std::vector<unsigned char> block(kBlock);
    long nBlockAt = -1;
    size_t nBlockLen = 0;
    for (size_t i = 0; i < n; i++) {
        const long nOffset = 2 * static_cast<long>(BE32(&shx[100 + 8 * i]));
        if (nBlockAt < 0 || nOffset < nBlockAt || nOffset + 52 > nBlockAt + static_cast<long>(nBlockLen)) {
            std::fseek(fp, nOffset, SEEK_SET);
            nBlockLen = std::fread(block.data(), 1, kBlock, fp);
            nBlockAt = nOffset;
        }
        const unsigned char *r = block.data() + (nOffset - nBlockAt);
        const int t = r[8];
        if (t == SHPT_POINT)
            a[i] = Box{LEDouble(r + 12), LEDouble(r + 20), LEDouble(r + 12), LEDouble(r + 20)};
        else
            a[i] = Box{LEDouble(r + 12), LEDouble(r + 20), LEDouble(r + 28), LEDouble(r + 36)};
    }
    std::fclose(fp);
    return a;
}

// ---------------------------------------------------------------------------
// Queries

std::vector<int> Search(const SHPSpatialIndex *idx, const Box &q) {
    const double lo[2] = {q.xmin, q.ymin}, hi[2] = {q.xmax, q.ymax};
    int n = 0;
    int *p = SHPSearchSpatialIndex(idx, lo, hi, &n);
    if (p == nullptr)
        Fail("SHPSearchSpatialIndex");
    std::vector<int> v(p, p + n);
    std::free(p);
    return v;
}

std::vector<int> BruteForce(const std::vector<Box> &a, const Box &q) {
    std::vector<int> v;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].xmin <= q.xmax && q.xmin <= a[i].xmax && a[i].ymin <= q.ymax && q.ymin <= a[i].ymax)
            v.push_back(static_cast<int>(i));
    return v;
}

// layer::within as it was: every shape read and its bounds tested, the
// table record read for the features kept.
long ScanWithin(const shpio::layer &l, const shpio::bbox &q) {
    shpio::shape s;
    shpio::record r;
    long nFound = 0;
    for (std::size_t i = 0; i < l.size(); i++) {
        l.shapes().read_into(i, s);
        if (s.is_null() || s.points().empty() || !s.bounds().intersects(q))
            continue;
        l.attributes().read_into(i, r);
        nFound++;
    }
    return nFound;
}

long IndexWithin(const shpio::layer &l, const shpio::bbox &q) {
    long nFound = 0;
    for (const shpio::feature &f : l.within(q))
        nFound += f.index() < l.size() ? 1 : 0;
    return nFound;
}

// Boxes of the layer's shape at random places within it, each holding
// about dfFraction of its area.
std::vector<Box> Boxes(const double *adfMin, const double *adfMax, double dfFraction, int nCount, unsigned nSeed) {
    std::mt19937 rng(nSeed);
    const double w = (adfMax[0] - adfMin[0]) * std::sqrt(dfFraction);
    const double h = (adfMax[1] - adfMin[1]) * std::sqrt(dfFraction);
    std::uniform_real_distribution<double> ux(adfMin[0], adfMax[0] - w), uy(adfMin[1], adfMax[1] - h);
    std::vector<Box> a;
    for (int k = 0; k < nCount; k++) {
        const double x = ux(rng), y = uy(rng);
        a.push_back(Box{x, y, x + w, y + h});
    }
    return a;
}

// pyshp's bbox filter, run once over a few boxes: the seconds per query
// and how many of its answers differ from ours, or "skip: why".
std::string PyshpBoxes(const std::string &sBase, const std::vector<Box> &boxes, const std::vector<size_t> &counts) {
    const std::string sPython = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string cmd = sPython + " '" + std::string(SHPIO_BENCH_SOURCE_DIR) + "/bench/peer_pyshp_bbox.py' '" + sBase + "'";
    for (size_t k = 0; k < boxes.size(); k++) {
        char sz[160];
        std::snprintf(sz, sizeof sz, " %.17g,%.17g,%.17g,%.17g,%zu", boxes[k].xmin, boxes[k].ymin, boxes[k].xmax,
                      boxes[k].ymax, counts[k]);
        cmd += sz;
    }
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "skip: cannot run python3";
    char szLine[256] = {};
    const bool bGot = std::fgets(szLine, sizeof szLine, p) != nullptr;
    pclose(p);
    std::string line = bGot ? szLine : "skip: no output";
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// A time, and its ratio to a base: "x1.3 of" the base when slower, "x40
// faster than" it when faster.
void Row(const char *pszTask, double dfSeconds, double dfBase, const char *pszBase) {
    std::printf("  %-44s %11.6f s", pszTask, dfSeconds);
    if (dfBase > 0 && dfSeconds >= dfBase)
        std::printf("  x%.2f of %s", dfSeconds / dfBase, pszBase);
    else if (dfBase > 0)
        std::printf("  x%.0f faster than %s", dfBase / dfSeconds, pszBase);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    double dfScale = 1.0;
    int nRuns = 5, nBoxes = 100;
    std::string sDir = "bench-data";
    bool bPeers = true;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--scale")
            dfScale = std::atof(value().c_str());
        else if (a == "--runs")
            nRuns = std::max(1, std::atoi(value().c_str()));
        else if (a == "--boxes")
            nBoxes = std::max(1, std::atoi(value().c_str()));
        else if (a == "--dir")
            sDir = value();
        else if (a == "--no-peers")
            bPeers = false;
        else {
            std::fprintf(stderr, "usage: index_bench [--scale F] [--runs N] [--boxes N] [--dir DIR] [--no-peers]\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (!(dfScale > 0))
        Fail("--scale must be above 0");
    mkdir(sDir.c_str(), 0777);
    std::printf("index_bench: scale %g, medians of %d runs, %d boxes per size, files in %s/\n", dfScale, nRuns, nBoxes,
                sDir.c_str());
    for (const Workload &w : AllWorkloads(dfScale)) {
        if (w.sName != "points" && w.sName != "polygons")
            continue;
        const std::string sBase = sDir + "/" + w.sName;
        EnsureLayer(w, sBase);
        std::printf("%s (%ld records)\n", w.sTitle.c_str(), w.nRecords);
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        if (h == nullptr)
            Fail("cannot open " + sBase);

        // Building against reading every extent.
        SHPSpatialIndex *idx = nullptr;
        const std::vector<double> aBuild = TimeMediansInTurn(
            nRuns, {[&] { nSink = nSink + static_cast<long>(FloorExtents(sBase).size()); },
                    [&] { nSink = nSink + static_cast<long>(LibraryExtents(h).size()); },
                    [&] {
                        SHPDestroySpatialIndex(idx);
                        idx = SHPCreateSpatialIndex(h);
                        if (idx == nullptr)
                            Fail("SHPCreateSpatialIndex");
                    }});
        Row("floor: every extent through fread", aBuild[0], 0, "");
        Row("every extent through SHPReadExtents", aBuild[1], aBuild[0], "the floor");
        Row("index built (SHPCreateSpatialIndex)", aBuild[2], aBuild[0], "the floor");
        std::printf("  %-44s x%.2f of every SHPReadExtents\n", "", aBuild[2] / aBuild[1]);

        // Its file: written once, read back while it matches (the layer's
        // times aged past the tick an index cannot trust).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SHPDestroySpatialIndex(idx);
        idx = SHPCreateSpatialIndex(h);
        if (idx == nullptr || SHPWriteSpatialIndex(idx, sBase.c_str()) != 1)
            Fail("SHPWriteSpatialIndex");
        const double tRead = TimeMedian(nRuns, [&] {
            SHPSpatialIndex *p = SHPReadSpatialIndex(h, sBase.c_str());
            if (p == nullptr)
                Fail(std::string("SHPReadSpatialIndex: ") + SHPIOGetLastErrorMessage());
            SHPDestroySpatialIndex(p);
        });
        Row("index read from its file", tRead, aBuild[2], "building it");
        int nEntries = 0;
        size_t nBytes = 0;
        double adfMin[4], adfMax[4];
        SHPGetSpatialIndexInfo(idx, nullptr, &nEntries, adfMin, adfMax, &nBytes, nullptr);
        struct stat st;
        const long long nFileBytes = stat((sBase + ".rtx").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        std::printf("  %-44s %.1f MB, %.1f bytes a record (file %.1f MB)\n", "index memory", nBytes / 1e6,
                    static_cast<double>(nBytes) / nEntries, nFileBytes / 1e6);

        // Queries.
        const std::vector<Box> extents = FloorExtents(sBase);
        const shpio::layer l = shpio::layer::open(sBase);
        for (const double dfFraction : {0.001, 0.01, 0.1}) {
            const std::vector<Box> boxes = Boxes(adfMin, adfMax, dfFraction, nBoxes, 7);
            std::vector<size_t> counts;
            long nMismatches = 0;
            double dfFound = 0;
            for (const Box &q : boxes) {
                const std::vector<int> got = Search(idx, q);
                nMismatches += got != BruteForce(extents, q);
                counts.push_back(got.size());
                dfFound += static_cast<double>(got.size());
            }
            std::printf(" boxes of %g %% of the area: %.0f records found on average (%.3f %%), index answers %s\n",
                        dfFraction * 100, dfFound / nBoxes, 100 * dfFound / nBoxes / static_cast<double>(w.nRecords),
                        nMismatches == 0 ? "identical to a brute-force scan" : "DIFFERENT from a brute-force scan");
            // Medians over the boxes, warm: the index alone, the index and
            // the features it finds read, and the scan within() did (a few
            // boxes: each reads the whole layer).
            std::vector<double> tSearch, tWithin;
            for (const Box &q : boxes) {
                double t0 = Now();
                nSink = nSink + static_cast<long>(Search(idx, q).size());
                tSearch.push_back(Now() - t0);
                t0 = Now();
                nSink = nSink + IndexWithin(l, {q.xmin, q.ymin, q.xmax, q.ymax});
                tWithin.push_back(Now() - t0);
            }
            std::vector<double> tScan;
            for (int k = 0; k < std::min(nBoxes, 3); k++) {
                const double t0 = Now();
                nSink = nSink + ScanWithin(l, {boxes[static_cast<size_t>(k)].xmin, boxes[static_cast<size_t>(k)].ymin,
                                               boxes[static_cast<size_t>(k)].xmax, boxes[static_cast<size_t>(k)].ymax});
                tScan.push_back(Now() - t0);
            }
            const double dfScan = Median(tScan);
            Row("full scan: within() as it was", dfScan, 0, "");
            Row("within() through the index", Median(tWithin), dfScan, "the full scan");
            Row("SHPSearchSpatialIndex alone", Median(tSearch), dfScan, "the full scan");
            if (bPeers) {
                const size_t nPeer = std::min<size_t>(boxes.size(), 3);
                const std::string peer =
                    PyshpBoxes(sBase, std::vector<Box>(boxes.begin(), boxes.begin() + static_cast<long>(nPeer)),
                               std::vector<size_t>(counts.begin(), counts.begin() + static_cast<long>(nPeer)));
                if (peer.rfind("skip", 0) == 0) {
                    std::printf("  %-44s %s\n", "pyshp shapes(bbox=...)", peer.c_str());
                } else {
                    double dfSeconds = 0;
                    long nWrong = 0;
                    std::sscanf(peer.c_str(), "%lf %ld", &dfSeconds, &nWrong);
                    Row("pyshp shapes(bbox=...)", dfSeconds, Median(tWithin), "within() through the index");
                    std::printf("  %-44s %ld of %zu boxes answered otherwise than the extents say\n", "", nWrong, nPeer);
                }
            }
        }
        SHPDestroySpatialIndex(idx);
        SHPClose(h);
    }
    return 0;
}
