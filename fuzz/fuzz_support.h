// Helpers shared by the fuzz targets: a scratch folder for the files a run
// writes, and the rules by which a shape read back must match the shape
// that was written.
#ifndef SHPIO_FUZZ_SUPPORT_H
#define SHPIO_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "shpio.h"

namespace fuzzsupport {

// Print a message and abort, so that libFuzzer records the input.
[[noreturn]] inline void Fail(const char *pszWhat, long nDetail = 0) {
    std::fprintf(stderr, "round-trip mismatch: %s (%ld)\n", pszWhat, nDetail);
    std::fflush(stderr);
    std::abort();
}

inline void Check(bool bCondition, const char *pszWhat, long nDetail = 0) {
    if (!bCondition)
        Fail(pszWhat, nDetail);
}

inline void RemoveScratchDir();

// A folder of this process for the files a run writes: in memory when the
// system has /dev/shm, so that each input costs no disk traffic.
inline const std::string &ScratchDir() {
    // Never destroyed, so that the exit handler below can still use it.
    static const std::string *const psDir = [] {
        const char *pszRoot = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
        if (pszRoot == nullptr)
            pszRoot = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        auto *ps = new std::string(std::string(pszRoot) + "/shpio-fuzz-XXXXXX");
        if (mkdtemp(ps->data()) == nullptr)
            std::abort();
        std::atexit(RemoveScratchDir);
        return ps;
    }();
    return *psDir;
}

// Each run removes its own files; at exit the folder goes too.
inline void RemoveScratchDir() { rmdir(ScratchDir().c_str()); }

inline std::string ScratchPath(const char *pszLeaf) { return ScratchDir() + "/" + pszLeaf; }

// Remove the layer files of a base name (all three, both cases).
inline void RemoveLayer(const std::string &sBase) {
    for (const char *pszExt : {".shp", ".shx", ".dbf", ".SHP", ".SHX", ".DBF"})
        std::remove((sBase + pszExt).c_str());
}

inline void WriteWholeFile(const std::string &sPath, const uint8_t *pData, size_t nSize) {
    FILE *fp = std::fopen(sPath.c_str(), "wb");
    if (fp == nullptr)
        std::abort();
    if (nSize > 0 && std::fwrite(pData, 1, nSize, fp) != nSize)
        std::abort();
    std::fclose(fp);
}

// Every byte of a file; empty when it cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::string &sPath) {
    std::vector<uint8_t> data;
    FILE *fp = std::fopen(sPath.c_str(), "rb");
    if (fp == nullptr)
        return data;
    uint8_t ab[4096];
    size_t n;
    while ((n = std::fread(ab, 1, sizeof ab, fp)) > 0)
        data.insert(data.end(), ab, ab + n);
    std::fclose(fp);
    return data;
}

// The file holds exactly these bytes.
inline bool FileHolds(const std::string &sPath, const uint8_t *pData, size_t nSize) {
    FILE *fp = std::fopen(sPath.c_str(), "rb");
    if (fp == nullptr)
        return false;
    bool bSame = true;
    uint8_t ab[4096];
    size_t nAt = 0, n;
    while (bSame && (n = std::fread(ab, 1, sizeof ab, fp)) > 0) {
        bSame = nAt + n <= nSize && std::memcmp(ab, pData + nAt, n) == 0;
        nAt += n;
    }
    std::fclose(fp);
    return bSame && nAt == nSize;
}

inline int64_t SizeOfFile(const std::string &sPath) {
    struct stat sStat;
    return stat(sPath.c_str(), &sStat) == 0 ? static_cast<int64_t>(sStat.st_size) : -1;
}

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool IsZero(double a) { return SameBits(a, 0.0); }

enum class Family { kNull, kPoint, kMultiPoint, kMultiPart, kUnknown };

inline Family FamilyOf(int t) {
    switch (t) {
    case SHPT_NULL:
        return Family::kNull;
    case SHPT_POINT:
    case SHPT_POINTZ:
    case SHPT_POINTM:
        return Family::kPoint;
    case SHPT_MULTIPOINT:
    case SHPT_MULTIPOINTZ:
    case SHPT_MULTIPOINTM:
        return Family::kMultiPoint;
    case SHPT_ARC:
    case SHPT_POLYGON:
    case SHPT_ARCZ:
    case SHPT_POLYGONZ:
    case SHPT_ARCM:
    case SHPT_POLYGONM:
    case SHPT_MULTIPATCH:
        return Family::kMultiPart;
    default:
        return Family::kUnknown;
    }
}

// Types whose records carry Z, and types whose records the writer gives M.
inline bool StoresZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_MULTIPOINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ ||
           t == SHPT_MULTIPATCH;
}
inline bool StoresM(int t) {
    return t == SHPT_POINTZ || t == SHPT_POINTM || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM ||
           t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_ARCM || t == SHPT_POLYGONM;
}

// Bytes of the record, header included, that the writer makes for w: what
// one SHPWriteObject may add to a .shp, besides one byte that keeps a
// record after an odd-sized file on a 16-bit word.
inline int64_t WrittenRecordBytes(const SHPObject *w) {
    const int t = w->nSHPType;
    const int64_t n = w->nVertices;
    const int64_t nSection = 16 + 8 * n; // a Z or an M section
    int64_t nLen = 0;
    switch (FamilyOf(t)) {
    case Family::kNull:
    case Family::kUnknown:
        return 12;
    case Family::kPoint:
        return 28 + (StoresZ(t) ? 8 : 0) + (StoresM(t) ? 8 : 0);
    case Family::kMultiPoint:
        nLen = 48 + 16 * n;
        break;
    case Family::kMultiPart:
        nLen = 52 + 4 * static_cast<int64_t>(w->nParts) * (t == SHPT_MULTIPATCH ? 2 : 1) + 16 * n;
        break;
    }
    return nLen + (StoresZ(t) ? nSection : 0) + (StoresM(t) ? nSection : 0);
}

// No file grew by more than the bytes its writer was allowed to add.
inline void CheckGrowth(const std::string &sPath, int64_t nBefore, int64_t nAllowed, const char *pszWhat) {
    const int64_t nAfter = SizeOfFile(sPath);
    Check(nAfter >= 0 && nAfter <= nBefore + nAllowed, pszWhat, static_cast<long>(nAfter - nBefore));
}

// The part starts of a multi-part object are ones the reader accepts:
// non-negative, ascending, none beyond the vertex count.
inline bool PartStartsSound(const SHPObject *ps) {
    int nPrevious = 0;
    for (int i = 0; i < ps->nParts; i++) {
        if (ps->panPartStart[i] < nPrevious || ps->panPartStart[i] > ps->nVertices)
            return false;
        nPrevious = ps->panPartStart[i];
    }
    return true;
}

// Whether SHPReadObject must return a shape for a record written from w.
inline bool ReaderAccepts(const SHPObject *w) {
    return FamilyOf(w->nSHPType) != Family::kMultiPart || PartStartsSound(w);
}

// Ordinate j (0 X, 1 Y, 2 Z, 3 M) of vertex k as the record stores it.
inline double StoredOrdinate(const SHPObject *w, int j, int k) {
    const int t = w->nSHPType;
    switch (j) {
    case 0:
        return w->padfX[k];
    case 1:
        return w->padfY[k];
    case 2:
        return StoresZ(t) ? w->padfZ[k] : 0.0;
    default:
        return StoresM(t) ? w->padfM[k] : 0.0;
    }
}

// r was read back from a record written from w: they must agree on every
// value the record carries, bit for bit, and r must be zero elsewhere.
inline void CheckReadBack(const SHPObject *w, const SHPObject *r, int iShape) {
    Check(r != nullptr, "record written but not readable", iShape);
    Check(r->nSHPType == w->nSHPType, "shape type", r->nSHPType);
    Check(r->nShapeId == iShape, "shape id", r->nShapeId);
    const int t = w->nSHPType;
    const Family eFamily = FamilyOf(t);
    if (eFamily == Family::kNull) {
        Check(r->nVertices == 0 && r->nParts == 0 && r->padfX == nullptr && r->panPartStart == nullptr,
              "null shape carries data", iShape);
        return;
    }
    const int n = eFamily == Family::kPoint ? 1 : w->nVertices;
    Check(r->nVertices == n, "vertex count", r->nVertices);
    if (n > 0)
        Check(r->padfX && r->padfY && r->padfZ && r->padfM, "missing coordinate array", iShape);
    const double *apadf[4] = {r->padfX, r->padfY, r->padfZ, r->padfM};
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < n; k++)
            Check(SameBits(apadf[j][k], StoredOrdinate(w, j, k)), "vertex value", j * 1000000L + k);

    const double adfMinR[4] = {r->dfXMin, r->dfYMin, r->dfZMin, r->dfMMin};
    const double adfMaxR[4] = {r->dfXMax, r->dfYMax, r->dfZMax, r->dfMMax};
    if (eFamily == Family::kPoint) {
        for (int j = 0; j < 4; j++)
            Check(SameBits(adfMinR[j], apadf[j][0]) && SameBits(adfMaxR[j], apadf[j][0]), "point extents", j);
        Check(r->nParts == 0 && r->panPartStart == nullptr, "point has parts", iShape);
        return;
    }
    // Multipoint and multi-part records carry the object's stored extents.
    const double adfMinW[4] = {w->dfXMin, w->dfYMin, StoresZ(t) ? w->dfZMin : 0.0, StoresM(t) ? w->dfMMin : 0.0};
    const double adfMaxW[4] = {w->dfXMax, w->dfYMax, StoresZ(t) ? w->dfZMax : 0.0, StoresM(t) ? w->dfMMax : 0.0};
    for (int j = 0; j < 4; j++)
        Check(SameBits(adfMinR[j], adfMinW[j]) && SameBits(adfMaxR[j], adfMaxW[j]), "extents", j);
    if (eFamily == Family::kMultiPoint) {
        Check(r->nParts == 0 && r->panPartStart == nullptr && r->panPartType == nullptr, "multipoint has parts",
              iShape);
        return;
    }
    Check(r->nParts == w->nParts, "part count", r->nParts);
    for (int i = 0; i < w->nParts; i++) {
        Check(r->panPartStart[i] == w->panPartStart[i], "part start", i);
        const int nType = t == SHPT_MULTIPATCH ? w->panPartType[i] : SHPP_RING;
        Check(r->panPartType[i] == nType, "part type", i);
    }
}

// The layer the spatial index target checks index files against, and the
// seeds' index files are made of: kIndexLayerRecords polygons of a few
// sizes on a grid, with null shapes and empty ones among them, so that the
// index has three levels and every kind of record.
constexpr int kIndexLayerRecords = 200;

inline bool WriteIndexLayer(const std::string &sBase) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POLYGON);
    if (h == nullptr)
        return false;
    bool bOk = true;
    for (int i = 0; i < kIndexLayerRecords && bOk; i++) {
        const double x = (i % 20) * 3.0, y = (i / 20) * 3.0, s = 1 + i % 4;
        const double adfX[] = {x, x, x + s, x + s, x};
        const double adfY[] = {y, y + s, y + s, y, y};
        const int nVertices = i % 17 == 5 ? 0 : 5;
        SHPObject *psObject = SHPCreateObject(i % 13 == 3 ? SHPT_NULL : SHPT_POLYGON, -1, 0, nullptr, nullptr,
                                              nVertices, adfX, adfY, nullptr, nullptr);
        bOk = psObject != nullptr && SHPWriteObject(h, -1, psObject) == i;
        SHPDestroyObject(psObject);
    }
    return SHPCloseChecked(h) == 1 && bOk;
}

} // namespace fuzzsupport

#endif
