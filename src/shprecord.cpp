/*
 * Turns the raw bytes of one shape record into a checked table of offsets, and from that into an
 * object's arrays or an X/Y box. ParseRecordLayout reads the type and hands the record to its
 * family's parser, which compares counts with the record's length before recording where each
 * section starts. RecordBox and DecodeIntoObject then read at those offsets with no length checks
 * of their own, so they need a layout that was accepted for the same bytes. Nothing is kept
 * between calls.
 */
#include "shprecord.h"

namespace shpio {

namespace {

// Bytes that the points and the Z section of n points need.
int64_t PointsAndZBytes(int nSHPType, int64_t n) { return 16 * n + (RecordHasZ(nSHPType) ? 16 + 8 * n : 0); }

// Points from nPointsAt, then the Z section for the types that carry one,
// then the M section when a whole one fits the record.
void PlaceVertexSections(RecordLayout &sLayout, int64_t nRecLen) {
    // Held in 64 bits, since 16 * n passes what an int holds from 2^27 points on.
    const int64_t n = sLayout.nVertices;
    int64_t nAt = sLayout.nPointsAt + 16 * n;
    // With points at 56 and n = 10, Z starts at 216 (56 + 160) and M would start at 312 (216 + 16
    // + 80).
    if (RecordHasZ(sLayout.nSHPType)) {
        sLayout.nZAt = nAt;
        nAt += 16 + 8 * n;
    }
    // M is optional: a record too short for it is still accepted and nMAt stays -1. The length
    // alone decides here, not the type.
    if (nRecLen >= nAt + 16 + 8 * n)
        sLayout.nMAt = nAt;
}

// Refuse a record, saying why.
bool Refuse(const char *&pszWhy, const char *pszText) {
    pszWhy = pszText;
    return false;
}

bool ParseMultiPart(const unsigned char *pabyRec, int64_t nRecLen, bool bSwap, RecordLayout &sLayout,
                    const char *&pszWhy) {
    // The two counts lie at 44 and 48, so 52 bytes must exist before either is read.
    if (nRecLen < 52)
        return Refuse(pszWhy, "too short for its part and point counts");
    const int nParts = GetLE32(pabyRec + 44, bSwap);
    const int nPoints = GetLE32(pabyRec + 48, bSwap);
    if (nParts < 0 || nPoints < 0)
        return Refuse(pszWhy, "a negative part or point count");
    const bool bMultiPatch = sLayout.nSHPType == SHPT_MULTIPATCH;
    // Three parts put the points at 64, or at 76 in a multipatch, which stores a type per part
    // after the starts.
    const int64_t nPointsAt = 52 + 4 * static_cast<int64_t>(nParts) * (bMultiPatch ? 2 : 1);
    // Must precede the loop below: it proves that all nParts starts lie inside the record.
    if (nPointsAt + PointsAndZBytes(sLayout.nSHPType, nPoints) > nRecLen)
        return Refuse(pszWhy, "its parts and points need more bytes than the record holds");
    // Part starts must let a caller walk every part without leaving the
    // vertices: not negative, ascending, none past the vertex count.
    int32_t nPrevious = 0;
    for (int i = 0; i < nParts; i++) {
        const int32_t nStart = PartStartAt(pabyRec, i, bSwap);
        // Equal starts pass, as does one equal to nPoints, so a part may be empty: with 10 points,
        // 0, 4, 4, 10 is accepted and 0, 6, 4 is refused.
        if (nStart < nPrevious || nStart > nPoints)
            return Refuse(pszWhy, "part starts that are negative, descending or past the points");
        nPrevious = nStart;
    }
    sLayout.nParts = nParts;
    sLayout.nVertices = nPoints;
    // The -1 makes PartTypeAt report a ring instead of reading a stored type.
    sLayout.nPartTypesAt = bMultiPatch ? 52 + 4 * static_cast<int64_t>(nParts) : -1;
    sLayout.nPointsAt = nPointsAt;
    sLayout.bHasBox = true;
    PlaceVertexSections(sLayout, nRecLen);
    return true;
}

bool ParseMultiPoint(const unsigned char *pabyRec, int64_t nRecLen, bool bSwap, RecordLayout &sLayout,
                     const char *&pszWhy) {
    if (nRecLen < 48)
        return Refuse(pszWhy, "too short for its point count");
    const int nPoints = GetLE32(pabyRec + 44, bSwap);
    // The sign is tested first, as a negative count would make the needed size small enough to
    // pass. Zero points are accepted.
    if (nPoints < 0 || 48 + PointsAndZBytes(sLayout.nSHPType, nPoints) > nRecLen)
        return Refuse(pszWhy, "its points need more bytes than the record holds");
    sLayout.nVertices = nPoints;
    sLayout.nPointsAt = 48;
    sLayout.bHasBox = true;
    PlaceVertexSections(sLayout, nRecLen);
    return true;
}

bool ParsePoint(int64_t nRecLen, RecordLayout &sLayout, const char *&pszWhy) {
    const bool bZ = sLayout.nSHPType == SHPT_POINTZ;
    // Where M would start is also the least length: X and Y end at 28, and a Z ends at 36.
    const int64_t nMAt = bZ ? 36 : 28;
    if (nRecLen < nMAt)
        return Refuse(pszWhy, "too short for its point");
    sLayout.nVertices = 1;
    sLayout.nPointsAt = 12;
    sLayout.nZAt = bZ ? 28 : -1;
    sLayout.nMAt = nRecLen >= nMAt + 8 ? nMAt : -1;
    return true;
}

} // namespace

bool ParseRecordLayout(const unsigned char *pabyRec, int64_t nRecLen, bool bSwap, RecordLayout &sLayout,
                       const char **ppszWhy) {
    // Clears what an earlier record left in a reused layout, so sections not set below read as
    // absent.
    sLayout = RecordLayout{};
    const char *pszWhy = "";
    // Gives the parsers a place to write the reason even when the caller passed null.
    const char *&rpszWhy = ppszWhy != nullptr ? *ppszWhy : pszWhy;
    if (nRecLen < 12)
        return Refuse(rpszWhy, "too short to hold a shape type");
    sLayout.nSHPType = GetLE32(pabyRec + 8, bSwap);
    sLayout.eFamily = FamilyOf(sLayout.nSHPType);
    switch (sLayout.eFamily) {
    case Family::kMultiPart:
        return ParseMultiPart(pabyRec, nRecLen, bSwap, sLayout, rpszWhy);
    case Family::kMultiPoint:
        return ParseMultiPoint(pabyRec, nRecLen, bSwap, sLayout, rpszWhy);
    case Family::kPoint:
        return ParsePoint(nRecLen, sLayout, rpszWhy);
    case Family::kNull:
    // Accepted with zero counts and offsets of -1, so callers must go by the counts before using
    // nPointsAt.
    case Family::kUnknown:
        return true;
    }
    return true;
}

void RecordBox(const RecordLayout &sLayout, const unsigned char *pabyRec, bool bSwap, double adfBox[4]) {
    if (sLayout.bHasBox) {
        for (int j = 0; j < 4; j++)
            adfBox[j] = GetLEDouble(pabyRec + 12 + 8 * j, bSwap);
    } else if (sLayout.eFamily == Family::kPoint) {
        // A point stores no box, so its vertex serves as both minimum and maximum.
        adfBox[0] = adfBox[2] = GetLEDouble(pabyRec + 12, bSwap);
        adfBox[1] = adfBox[3] = GetLEDouble(pabyRec + 20, bSwap);
    } else {
        adfBox[0] = adfBox[1] = adfBox[2] = adfBox[3] = 0.0;
    }
}

void DecodeIntoObject(const RecordLayout &sLayout, const unsigned char *pabyRec, bool bSwap, SHPObject *psObject,
                      bool &bWroteZ, bool &bWroteM) {
    psObject->nSHPType = sLayout.nSHPType;
    psObject->nParts = sLayout.nParts;
    psObject->nVertices = sLayout.nVertices;
    // Set before any return, so the caller gets valid flags for every family.
    bWroteZ = sLayout.nZAt >= 0;
    bWroteM = sLayout.nMAt >= 0;
    if (sLayout.eFamily == Family::kPoint) {
        const double dfX = GetLEDouble(pabyRec + 12, bSwap);
        const double dfY = GetLEDouble(pabyRec + 20, bSwap);
        const double dfZ = bWroteZ ? GetLEDouble(pabyRec + sLayout.nZAt, bSwap) : 0.0;
        const double dfM = bWroteM ? GetLEDouble(pabyRec + sLayout.nMAt, bSwap) : 0.0;
        psObject->padfX[0] = psObject->dfXMin = psObject->dfXMax = dfX;
        psObject->padfY[0] = psObject->dfYMin = psObject->dfYMax = dfY;
        psObject->dfZMin = psObject->dfZMax = dfZ;
        psObject->dfMMin = psObject->dfMMax = dfM;
        // An array left unwritten keeps its old values; the flag tells the caller to zero it.
        if (bWroteZ)
            psObject->padfZ[0] = dfZ;
        if (bWroteM)
            psObject->padfM[0] = dfM;
        return;
    }
    // Other families have no vertices or box; the extents stay as the caller set them.
    if (sLayout.eFamily != Family::kMultiPart && sLayout.eFamily != Family::kMultiPoint)
        return;
    psObject->dfXMin = GetLEDouble(pabyRec + 12, bSwap);
    psObject->dfYMin = GetLEDouble(pabyRec + 20, bSwap);
    psObject->dfXMax = GetLEDouble(pabyRec + 28, bSwap);
    psObject->dfYMax = GetLEDouble(pabyRec + 36, bSwap);
    for (int i = 0; i < sLayout.nParts; i++) {
        psObject->panPartStart[i] = PartStartAt(pabyRec, i, bSwap);
        psObject->panPartType[i] = PartTypeAt(sLayout, pabyRec, i, bSwap);
    }
    const int64_t n = sLayout.nVertices;
    GetLEPoints(psObject->padfX, psObject->padfY, pabyRec + sLayout.nPointsAt, n, bSwap);
    // The section opens with its minimum and maximum, 16 bytes in all, ahead of the values.
    if (bWroteZ) {
        psObject->dfZMin = GetLEDouble(pabyRec + sLayout.nZAt, bSwap);
        psObject->dfZMax = GetLEDouble(pabyRec + sLayout.nZAt + 8, bSwap);
        GetLEDoubles(psObject->padfZ, pabyRec + sLayout.nZAt + 16, n, bSwap);
    }
    if (bWroteM) {
        psObject->dfMMin = GetLEDouble(pabyRec + sLayout.nMAt, bSwap);
        psObject->dfMMax = GetLEDouble(pabyRec + sLayout.nMAt + 8, bSwap);
        GetLEDoubles(psObject->padfM, pabyRec + sLayout.nMAt + 16, n, bSwap);
    }
}

} // namespace shpio
