// The layout of .shp records as every reader of them needs it: field
// access in the files' byte orders, the shape type families and the checks
// that an index entry and a record's counts fit the bytes there are.
// Shared by the shape-file code and the spatial index.  Internal to the
// library.
#ifndef SHPIO_SHPRECORD_H
#define SHPIO_SHPRECORD_H

#include <cstdint>
#include <cstring>

#include "common.h"
#include "shpio.h"

namespace shpio {

// Records begin after the 100-byte file header.
constexpr int kShpHeaderSize = 100;

inline uint32_t GetBE32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline int32_t GetLE32(const unsigned char *p, bool bSwap) {
    int32_t v;
    std::memcpy(&v, p, 4);
    if (bSwap)
        SwapBytes(4, &v);
    return v;
}

inline double GetLEDouble(const unsigned char *p, bool bSwap) {
    double v;
    std::memcpy(&v, p, 8);
    if (bSwap)
        SwapBytes(8, &v);
    return v;
}

inline bool HostIsBigEndian() { return bHostBigEndian.load(std::memory_order_relaxed) != 0; }

// Shape type families: each has one record layout.
enum class Family { kNull, kPoint, kMultiPoint, kMultiPart, kUnknown };

inline Family FamilyOf(int nSHPType) {
    switch (nSHPType) {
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

// The record carries a Z value or Z section.
inline bool RecordHasZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_MULTIPOINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ ||
           t == SHPT_MULTIPATCH;
}

// Bytes that the points and the Z section of n points need.
inline int64_t PointsAndZBytes(int nSHPType, int64_t n) {
    return 16 * n + (RecordHasZ(nSHPType) ? 16 + 8 * n : 0);
}

// An index entry that lies inside the records area of the .shp file.
inline bool EntryInsideRecords(const SHPFile *psSHP, int iRecord) {
    const int64_t nOffset = psSHP->panRecOffset[iRecord];
    const int64_t nSize = psSHP->panRecSize[iRecord];
    return nOffset >= kShpHeaderSize && nSize >= 0 && nOffset + nSize + 8 <= psSHP->nDataEnd;
}

} // namespace shpio

#endif
