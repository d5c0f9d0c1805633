// Shape records in their file form: field access, the type families, and
// where the sections of one record lie once its counts have been checked
// against its length.  Every reader of records (one object, a reused
// object, many records into flat arrays) goes through RecordLayout, so
// that all of them accept and refuse exactly the same records.  Internal
// to the library.
#ifndef SHPIO_SHPRECORD_H
#define SHPIO_SHPRECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common.h"
#include "shpio.h"

namespace shpio {

// ---------------------------------------------------------------------------
// Field access: big-endian header words, little-endian contents.

inline uint32_t GetBE32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void PutBE32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The header of a .shp or a .shx, and the head of a record in a .shp (its
// number and content length).
constexpr int kHeaderBytes = 100;
constexpr int kRecordHeaderBytes = 8;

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

// n little-endian doubles stored back to back.
inline void GetLEDoubles(double *padfDst, const unsigned char *p, int64_t n, bool bSwap) {
    if (n <= 0)
        return;
    std::memcpy(padfDst, p, static_cast<size_t>(n) * 8);
    if (bSwap)
        for (int64_t i = 0; i < n; i++)
            SwapBytes(8, padfDst + i);
}

// n points stored as X, Y pairs, taken apart into two arrays.
inline void GetLEPoints(double *padfX, double *padfY, const unsigned char *p, int64_t n, bool bSwap) {
    for (int64_t k = 0; k < n; k++, p += 16) {
        std::memcpy(padfX + k, p, 8);
        std::memcpy(padfY + k, p + 8, 8);
    }
    if (bSwap)
        for (int64_t k = 0; k < n; k++) {
            SwapBytes(8, padfX + k);
            SwapBytes(8, padfY + k);
        }
}

inline bool HostIsBigEndian() { return bHostBigEndian.load(std::memory_order_relaxed) != 0; }

// ---------------------------------------------------------------------------
// Shape type families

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

// The writer gives the record an M value or M section (never a multipatch).
inline bool RecordWritesM(int t) {
    return t == SHPT_POINTZ || t == SHPT_POINTM || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM ||
           t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_ARCM || t == SHPT_POLYGONM;
}

// ---------------------------------------------------------------------------
// Record layout

// Where the parts of one record lie, in bytes from the start of the record
// (its 8-byte header included).  Offsets of sections the record does not
// have are -1.
struct RecordLayout {
    int nSHPType = SHPT_NULL;
    Family eFamily = Family::kNull;
    int nParts = 0;            // multi-part records only
    int nVertices = 0;         // 1 for a point
    int64_t nPartTypesAt = -1; // multipatch only
    int64_t nPointsAt = -1;    // X, Y pairs (a point: its X at 12, Y at 20)
    int64_t nZAt = -1;         // Z range then Z values (a point: its Z)
    int64_t nMAt = -1;         // M range then M values (a point: its M)
    bool bHasBox = false;      // the X/Y box at 12..43
};

// Check what record pabyRec of nRecLen bytes (header included, at least 12)
// holds against its type and counts: every section its type calls for ends
// within the record, counts are not negative, and part starts are not
// negative, ascend and stay within the vertices.  Fills sLayout and returns
// true when it holds them; false for a record to be refused.  A type code
// outside the families gives a layout of that code and nothing else.
// ppszWhy, when not null, receives what is wrong with a refused record.
bool ParseRecordLayout(const unsigned char *pabyRec, int64_t nRecLen, bool bSwap, RecordLayout &sLayout,
                       const char **ppszWhy = nullptr);

// The names of a pair's files, for failure reasons.
const char *ShpName(const SHPFile *psSHP);
const char *ShxName(const SHPFile *psSHP);

// Where record iShape of an open pair lies: its offset and its length with
// the header.  False when there is no such record, its index entry lies
// outside the records the .shp holds, or its length is below 12 bytes or
// past what an int holds.
bool RecordSpan(const SHPFile *psSHP, int iShape, int64_t &nOffset, int64_t &nRecLen);

// The part starts of a checked multi-part record, in host order.
inline int32_t PartStartAt(const unsigned char *pabyRec, int i, bool bSwap) {
    return GetLE32(pabyRec + 52 + 4 * static_cast<int64_t>(i), bSwap);
}

// The part type of part i: stored for a multipatch, a ring otherwise.
inline int32_t PartTypeAt(const RecordLayout &sLayout, const unsigned char *pabyRec, int i, bool bSwap) {
    return sLayout.nPartTypesAt < 0 ? SHPP_RING
                                    : GetLE32(pabyRec + sLayout.nPartTypesAt + 4 * static_cast<int64_t>(i), bSwap);
}

// The x/y box of a checked record as its object reports it: the stored box,
// the vertex of a point, zeros for the rest.
void RecordBox(const RecordLayout &sLayout, const unsigned char *pabyRec, bool bSwap, double adfBox[4]);

// Fill an object whose arrays have room for the layout's counts (and whose
// extents are all zero) from a checked record: type, counts, parts, X and
// Y, and Z and M where the record carries them, with their extents.  Z or
// M values the record does not carry are not written: bWroteZ and bWroteM
// tell the caller, which zeroes them as it needs.
void DecodeIntoObject(const RecordLayout &sLayout, const unsigned char *pabyRec, bool bSwap, SHPObject *psObject,
                      bool &bWroteZ, bool &bWroteM);

} // namespace shpio

#endif
