// Merge fuzz target: a hostile layer merged with itself.
//
// Input framing, as the tool target's: two little-endian 4-byte lengths L
// and M, then L bytes of .shx, M bytes of .dbf and the rest the .shp
// (lengths cut to what follows; an empty .dbf is none, and an empty .shp
// leaves a table alone).  The layer is
// merged with itself into a new layer.  A merge that fails must give a
// reason and leave no file behind.  One that succeeds must give a layer
// whose records are the input's, twice, byte for byte (their numbers
// aside), packed in index order under an index and headers that agree with
// them, and whose table holds the input's rows twice; the new pair and
// table must open.
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t BE32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

uint32_t LE32(const uint8_t *p) { return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]; }

size_t FilesInScratch() {
    size_t n = 0;
    if (DIR *d = opendir(ScratchDir().c_str())) {
        while (const dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The merged .shp and .shx against the input's: every indexed record
// twice, packed, its bytes after the record number unchanged.
void CheckShapes(const Bytes &shx, const Bytes &shp, const std::string &sOut) {
    const Bytes outShp = ReadWholeFile(sOut + ".shp");
    const Bytes outShx = ReadWholeFile(sOut + ".shx");
    Check(shx.size() >= 100, "merged a .shx without a header");
    const int64_t nRecords = (2 * static_cast<int64_t>(BE32(shx.data() + 24)) - 100) / 8;
    Check(nRecords >= 0 && 100 + 8 * nRecords <= static_cast<int64_t>(shx.size()), "merged an index cut short");
    Check(outShx.size() == static_cast<size_t>(100 + 16 * nRecords), "merged index size",
          static_cast<long>(outShx.size()));
    Check(outShp.size() >= 100 && outShx.size() >= 100, "merged headers");
    Check(std::memcmp(outShp.data(), outShx.data(), 24) == 0 && std::memcmp(outShp.data() + 28, outShx.data() + 28, 72) == 0,
          "the two headers differ beyond their lengths");
    Check(outShp[32] == shx[32], "merged shape type", outShp[32]);
    Check(2 * static_cast<size_t>(BE32(outShp.data() + 24)) == outShp.size(), "merged .shp length field");
    Check(2 * static_cast<int64_t>(BE32(outShx.data() + 24)) == 100 + 16 * nRecords, "merged .shx length field");
    size_t nAt = 100;
    for (int64_t k = 0; k < 2 * nRecords; k++) {
        const uint8_t *pIn = shx.data() + 100 + 8 * (k % nRecords);
        const uint8_t *pOut = outShx.data() + 100 + 8 * k;
        const size_t nInOffset = 2 * static_cast<size_t>(BE32(pIn));
        const size_t nContent = 2 * static_cast<size_t>(BE32(pIn + 4));
        Check(2 * static_cast<size_t>(BE32(pOut)) == nAt, "merged record offset", static_cast<long>(k));
        Check(BE32(pOut + 4) == BE32(pIn + 4), "merged record length", static_cast<long>(k));
        Check(nInOffset + 8 + nContent <= shp.size() && nAt + 8 + nContent <= outShp.size(), "record outside a file",
              static_cast<long>(k));
        Check(BE32(outShp.data() + nAt) == static_cast<uint32_t>(k + 1), "merged record number", static_cast<long>(k));
        Check(std::memcmp(outShp.data() + nAt + 4, shp.data() + nInOffset + 4, 4 + nContent) == 0,
              "merged record bytes", static_cast<long>(k));
        nAt += 8 + nContent;
    }
    Check(nAt == outShp.size(), "merged .shp holds more than its records", static_cast<long>(outShp.size()));
    SHPHandle h = SHPOpen(sOut.c_str(), "rb");
    Check(h != nullptr && h->nRecords == 2 * nRecords, "merged pair does not open");
    SHPClose(h);
}

// The merged table: the input's header and descriptors, its records twice.
void CheckTable(const Bytes &dbf, const std::string &sOut) {
    const Bytes out = ReadWholeFile(sOut + ".dbf");
    Check(dbf.size() >= 32 && out.size() >= 32, "merged table header");
    const size_t nRecords = LE32(dbf.data() + 4);
    const size_t nHeader = dbf[8] | dbf[9] << 8, nRecord = dbf[10] | dbf[11] << 8;
    const size_t nDescriptors = (nHeader - 32) / 32 * 32;
    const size_t nOutHeader = 33 + nDescriptors;
    Check(LE32(out.data() + 4) == 2 * nRecords, "merged record count");
    Check(out.size() == nOutHeader + 2 * nRecords * nRecord, "merged table size", static_cast<long>(out.size()));
    Check(std::memcmp(out.data() + 32, dbf.data() + 32, nDescriptors) == 0, "merged descriptors");
    for (size_t k = 0; k < 2; k++)
        Check(std::memcmp(out.data() + nOutHeader + k * nRecords * nRecord, dbf.data() + nHeader,
                          nRecords * nRecord) == 0,
              "merged records", static_cast<long>(k));
    DBFHandle h = DBFOpen(sOut.c_str(), "rb");
    Check(h != nullptr && DBFGetRecordCount(h) == static_cast<int>(2 * nRecords), "merged table does not open");
    DBFClose(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 8)
        return 0;
    size_t nShx = LE32(pData), nDbf = LE32(pData + 4);
    const uint8_t *p = pData + 8;
    size_t nLeft = nSize - 8;
    nShx = nShx < nLeft ? nShx : nLeft;
    const Bytes shx(p, p + nShx);
    nLeft -= nShx;
    nDbf = nDbf < nLeft ? nDbf : nLeft;
    const Bytes dbf(p + nShx, p + nShx + nDbf);
    const Bytes shp(p + nShx + nDbf, pData + nSize);

    // An empty .shp makes a table alone.
    const bool bShapes = !shp.empty();
    const std::string sIn = ScratchPath("in"), sOut = ScratchPath("out");
    if (bShapes) {
        WriteWholeFile(sIn + ".shx", shx.data(), shx.size());
        WriteWholeFile(sIn + ".shp", shp.data(), shp.size());
    }
    if (!dbf.empty())
        WriteWholeFile(sIn + ".dbf", dbf.data(), dbf.size());
    const size_t nInputFiles = FilesInScratch();

    const char *apszInputs[] = {sIn.c_str(), sIn.c_str()};
    SHPIOClearLastError();
    const int nResult = SHPIOMergeLayers(sOut.c_str(), apszInputs, 2, SHPIO_MERGE_NO_SYNC);
    Check(nResult == 0 || nResult == 1, "merge result", nResult);
    if (nResult == 0) {
        Check(SHPIOGetLastError() != SHPIO_OK && SHPIOGetLastErrorMessage()[0] != '\0', "a failure without reason");
        Check(FilesInScratch() == nInputFiles, "a failed merge left files behind",
              static_cast<long>(FilesInScratch()));
    } else {
        Check(SHPIOGetLastError() == SHPIO_OK, "a merge that succeeded set a reason", SHPIOGetLastError());
        if (bShapes)
            CheckShapes(shx, shp, sOut);
        if (!dbf.empty())
            CheckTable(dbf, sOut);
        Check(FilesInScratch() == 2 * nInputFiles, "merge left other files", static_cast<long>(FilesInScratch()));
    }
    RemoveLayer(sIn);
    RemoveLayer(sOut);
    return 0;
}
