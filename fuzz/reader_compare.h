// The rules by which what a shape reader gives must match what
// SHPReadObject gives for the same record: shared by the differential fuzz
// target and the unit tests.  Each function returns the first difference
// found, in words, or null when there is none.
#ifndef SHPIO_READER_COMPARE_H
#define SHPIO_READER_COMPARE_H

#include <cstdint>
#include <cstring>

#include "shpio.h"

namespace readercompare {

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool SameValues(const double *a, const double *b, int64_t n) {
    return n <= 0 || std::memcmp(a, b, static_cast<size_t>(n) * sizeof(double)) == 0;
}

// The object a reader reused against the one SHPReadObject made.
inline const char *DiffObjects(const SHPObject *psWant, const SHPObject *psGot) {
    if (psGot->nSHPType != psWant->nSHPType)
        return "type";
    if (psGot->nShapeId != psWant->nShapeId)
        return "shape id";
    if (psGot->nVertices != psWant->nVertices || psGot->nParts != psWant->nParts)
        return "counts";
    const int n = psWant->nVertices;
    if (!SameValues(psGot->padfX, psWant->padfX, n) || !SameValues(psGot->padfY, psWant->padfY, n))
        return "x or y";
    if (!SameValues(psGot->padfZ, psWant->padfZ, n))
        return "z";
    if (!SameValues(psGot->padfM, psWant->padfM, n))
        return "m";
    for (int i = 0; i < psWant->nParts; i++) {
        if (psGot->panPartStart[i] != psWant->panPartStart[i])
            return "part start";
        if (psGot->panPartType[i] != psWant->panPartType[i])
            return "part type";
    }
    const double adfWant[8] = {psWant->dfXMin, psWant->dfYMin, psWant->dfZMin, psWant->dfMMin,
                               psWant->dfXMax, psWant->dfYMax, psWant->dfZMax, psWant->dfMMax};
    const double adfGot[8] = {psGot->dfXMin, psGot->dfYMin, psGot->dfZMin, psGot->dfMMin,
                              psGot->dfXMax, psGot->dfYMax, psGot->dfZMax, psGot->dfMMax};
    return SameValues(adfGot, adfWant, 8) ? nullptr : "extents";
}

// Record r of a batch against the object SHPReadObject made for it (null:
// it refused the record, which the batch must mark damaged).
inline const char *DiffBatchRecord(const SHPBatch *b, int r, const SHPObject *psWant) {
    const int64_t nV0 = b->panRecordVertex[r];
    const int64_t nV = b->panRecordVertex[r + 1] - nV0;
    const int64_t nP0 = b->panRecordPart[r];
    const int64_t nP = b->panRecordPart[r + 1] - nP0;
    const bool bBounds = (b->nContents & SHPIO_BATCH_BOUNDS) != 0;
    if (psWant == nullptr) {
        if (b->pabyDamaged[r] != 1 || b->panShapeType[r] != SHPT_NULL || nV != 0 || nP != 0)
            return "a refused record is not marked damaged and empty";
        for (int j = 0; bBounds && j < 4; j++)
            if (!SameBits(b->padfBounds[4 * r + j], 0.0))
                return "a damaged record has a box";
        return nullptr;
    }
    if (b->pabyDamaged[r] != 0)
        return "a readable record is marked damaged";
    if (b->panShapeType[r] != psWant->nSHPType)
        return "type";
    if (nV != psWant->nVertices || nP != psWant->nParts)
        return "counts";
    if (!SameValues(b->padfX + nV0, psWant->padfX, nV) || !SameValues(b->padfY + nV0, psWant->padfY, nV))
        return "x or y";
    if ((b->nContents & SHPIO_BATCH_Z) && !SameValues(b->padfZ + nV0, psWant->padfZ, nV))
        return "z";
    if ((b->nContents & SHPIO_BATCH_M) && !SameValues(b->padfM + nV0, psWant->padfM, nV))
        return "m";
    for (int64_t k = 0; k < nP; k++) {
        // The first part covers the record from its first vertex.
        const int64_t nWantStart = k == 0 ? 0 : psWant->panPartStart[k];
        if (b->panPartVertex[nP0 + k] - nV0 != nWantStart)
            return "part start";
        if (b->panPartType[nP0 + k] != psWant->panPartType[k])
            return "part type";
    }
    // The next part starts after this record: at its end, unless records
    // of vertices without parts (points in a file of lines) come between.
    if (nP > 0 && b->panPartVertex[nP0 + nP] < nV0 + nV)
        return "the next part starts inside this record";
    const double adfWant[4] = {psWant->dfXMin, psWant->dfYMin, psWant->dfXMax, psWant->dfYMax};
    if (bBounds && !SameValues(b->padfBounds + 4 * r, adfWant, 4))
        return "box";
    return nullptr;
}

} // namespace readercompare

#endif
