// Round-trip fuzz target: the input is a stream of choices that builds
// shapes of every type (appended, or replacing earlier records, null shapes
// among them), writes them, and reads them back on the same handle and
// after closing and reopening the pair.  Every value the record carries
// must come back bit for bit; the target aborts on any difference.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "choice_stream.h"
#include "fuzz_support.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

const int kShapeTypes[] = {SHPT_POINT,       SHPT_ARC,        SHPT_POLYGON,    SHPT_MULTIPOINT, SHPT_POINTZ,
                           SHPT_ARCZ,        SHPT_POLYGONZ,   SHPT_MULTIPOINTZ, SHPT_POINTM,    SHPT_ARCM,
                           SHPT_POLYGONM,    SHPT_MULTIPOINTM, SHPT_MULTIPATCH};
constexpr int kMaxShapes = 12;
constexpr int kMaxVertices = 80;
constexpr int kMaxParts = 10;

// Any 64 bits, NaNs and infinities included.
double AnyDouble(ChoiceStream &fdp) {
    const uint64_t nBits = fdp.ConsumeIntegral<uint64_t>();
    double d;
    std::memcpy(&d, &nBits, sizeof d);
    return d;
}

// A coordinate: mostly small whole numbers (so rings have an orientation),
// sometimes any bits at all.
double Coordinate(ChoiceStream &fdp) {
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0)
        return AnyDouble(fdp);
    return fdp.ConsumeIntegralInRange<int>(-20, 20);
}

SHPObject *BuildShape(ChoiceStream &fdp, int nType) {
    const Family eFamily = FamilyOf(nType);
    const int nVertices = eFamily == Family::kNull ? 0
                          : eFamily == Family::kPoint
                              ? fdp.ConsumeIntegralInRange<int>(1, 3)
                              : fdp.ConsumeIntegralInRange<int>(0, kMaxVertices);
    std::vector<double> adfX(nVertices), adfY(nVertices), adfZ(nVertices), adfM(nVertices);
    for (int k = 0; k < nVertices; k++) {
        adfX[k] = Coordinate(fdp);
        adfY[k] = Coordinate(fdp);
        adfZ[k] = Coordinate(fdp);
        adfM[k] = Coordinate(fdp);
    }
    const bool bZ = fdp.ConsumeBool();
    const bool bM = fdp.ConsumeBool();
    int nParts = 0;
    std::vector<int> anStart, anType;
    if (eFamily == Family::kMultiPart) {
        nParts = fdp.ConsumeIntegralInRange<int>(0, kMaxParts);
        // Mostly ascending starts the reader accepts; sometimes any value,
        // which the reader must refuse when it breaks the rule.
        const bool bAnyStarts = fdp.ConsumeIntegralInRange<int>(0, 7) == 0;
        int nStart = 0;
        for (int i = 0; i < nParts; i++) {
            if (bAnyStarts) {
                anStart.push_back(fdp.ConsumeIntegral<int>());
            } else {
                anStart.push_back(i == 0 ? 0 : nStart);
                nStart += fdp.ConsumeIntegralInRange<int>(0, nVertices - nStart > 0 ? nVertices - nStart : 0);
            }
            anType.push_back(fdp.ConsumeIntegralInRange<int>(-1, 6));
        }
    }
    SHPObject *psObject = SHPCreateObject(nType, -1, nParts, anStart.data(), fdp.ConsumeBool() ? anType.data() : nullptr,
                                          nVertices, adfX.data(), adfY.data(), bZ ? adfZ.data() : nullptr,
                                          bM ? adfM.data() : nullptr);
    Check(psObject != nullptr, "SHPCreateObject failed", nType);
    if (fdp.ConsumeBool())
        SHPRewindObject(nullptr, psObject);
    // The writer stores the extents as they stand, even stale ones.
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) {
        double *apdf[8] = {&psObject->dfXMin, &psObject->dfYMin, &psObject->dfZMin, &psObject->dfMMin,
                           &psObject->dfXMax, &psObject->dfYMax, &psObject->dfZMax, &psObject->dfMMax};
        for (double *pdf : apdf)
            *pdf = AnyDouble(fdp);
    }
    return psObject;
}

void CheckRecord(SHPHandle hSHP, const SHPObject *psWritten, int iShape) {
    SHPObject *psRead = SHPReadObject(hSHP, iShape);
    if (ReaderAccepts(psWritten))
        CheckReadBack(psWritten, psRead, iShape);
    else
        Check(psRead == nullptr, "reader accepted unsound part starts", iShape);
    SHPDestroyObject(psRead);
}

void RoundTripShapes(ChoiceStream &fdp) {
    const int nFileType = fdp.PickValueInArray(kShapeTypes);
    const std::string sBase = ScratchPath("roundtrip");
    SHPHandle hSHP = SHPCreate(sBase.c_str(), nFileType);
    Check(hSHP != nullptr, "SHPCreate failed");

    std::vector<SHPObject *> apsModel; // what each record must hold
    const int nShapes = fdp.ConsumeIntegralInRange<int>(1, kMaxShapes);
    for (int s = 0; s < nShapes && fdp.remaining_bytes() > 0; s++) {
        const int nType = fdp.ConsumeIntegralInRange<int>(0, 7) == 0 ? SHPT_NULL : nFileType;
        SHPObject *psObject = BuildShape(fdp, nType);
        const int nCount = static_cast<int>(apsModel.size());
        const int nShapeId = nCount > 0 && fdp.ConsumeIntegralInRange<int>(0, 3) == 0
                                 ? fdp.ConsumeIntegralInRange<int>(0, nCount - 1)
                                 : -1;
        const int iWritten = SHPWriteObject(hSHP, nShapeId, psObject);
        Check(iWritten == (nShapeId == -1 ? nCount : nShapeId), "SHPWriteObject result", iWritten);
        if (nShapeId == -1) {
            apsModel.push_back(psObject);
        } else {
            SHPDestroyObject(apsModel[nShapeId]);
            apsModel[nShapeId] = psObject;
        }
        CheckRecord(hSHP, psObject, iWritten);
    }

    double adfMin[4], adfMax[4];
    int nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, nullptr, adfMin, adfMax);
    Check(nRecords == static_cast<int>(apsModel.size()), "record count", nRecords);
    const int64_t nFileSize = hSHP->nFileSize;
    SHPClose(hSHP);

    // The files on disk: .shp length field and size agree, .shx is exact.
    Check(SizeOfFile(sBase + ".shp") == nFileSize, "main file size", static_cast<long>(nFileSize));
    Check(SizeOfFile(sBase + ".shx") == 100 + 8 * static_cast<int64_t>(nRecords), "index file size", nRecords);

    hSHP = SHPOpen(sBase.c_str(), "rb");
    Check(hSHP != nullptr, "pair does not reopen");
    int nAfter = 0, nTypeAfter = 0;
    double adfMinAfter[4], adfMaxAfter[4];
    SHPGetInfo(hSHP, &nAfter, &nTypeAfter, adfMinAfter, adfMaxAfter);
    Check(nAfter == nRecords && nTypeAfter == nFileType, "count or type after reopen", nAfter);
    Check(hSHP->nFileSize == nFileSize, "length field", hSHP->nFileSize);
    for (int j = 0; j < 4; j++)
        Check(SameBits(adfMin[j], adfMinAfter[j]) && SameBits(adfMax[j], adfMaxAfter[j]), "file bounds", j);
    for (int i = 0; i < nRecords; i++)
        CheckRecord(hSHP, apsModel[i], i);
    SHPClose(hSHP);
    for (SHPObject *psObject : apsModel)
        SHPDestroyObject(psObject);
    RemoveLayer(sBase);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    ChoiceStream fdp(pData, nSize);
    RoundTripShapes(fdp);
    return 0;
}
