// Differential fuzz target for the shape readers: on hostile .shp/.shx
// pairs, a reader's reused object and batches of flat arrays must give,
// record by record, what SHPReadObject gives, refusing (or marking
// damaged) exactly the records it refuses.
//
// Input framing: as the shapes target (4 bytes little-endian: the length L
// of the .shx, cut to what follows; L bytes of .shx; the rest is the .shp).
// The pair is read read-only (positioned reads) in order and backwards, in
// one batch and in small ones, with arrays of the library's and of a
// caller's fixed size; then opened for update and read again (reads
// through the stream), and from memory (a stream without a descriptor).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "reader_compare.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

// Records past the entries a handle holds read as null without touching
// the file; of those, only the first few are tried.
constexpr int kRecordsPastTheEntries = 16;

void CheckSame(const char *pszDiff, const char *pszWhere, long nRecord) {
    if (pszDiff != nullptr) {
        std::fprintf(stderr, "%s, record %ld: %s\n", pszWhere, nRecord, pszDiff);
        Fail("a reader disagrees with SHPReadObject", nRecord);
    }
}

struct Reference {
    std::vector<SHPObject *> apsObjects; // null where SHPReadObject refused
    ~Reference() {
        for (SHPObject *ps : apsObjects)
            SHPDestroyObject(ps);
    }
};

void CheckReaderObjects(SHPHandle hSHP, const Reference &ref, bool bBackwards) {
    SHPReader psReader = SHPCreateReader(hSHP);
    Check(psReader != nullptr, "reader not created");
    const int n = static_cast<int>(ref.apsObjects.size());
    for (int k = 0; k < n; k++) {
        const int i = bBackwards ? n - 1 - k : k;
        const SHPObject *psGot = SHPReaderReadObject(psReader, i);
        const SHPObject *psWant = ref.apsObjects[static_cast<size_t>(i)];
        Check((psGot == nullptr) == (psWant == nullptr), "reader and SHPReadObject refuse different records", i);
        if (psGot != nullptr)
            CheckSame(readercompare::DiffObjects(psWant, psGot), "reused object", i);
    }
    Check(SHPReaderReadObject(psReader, -1) == nullptr && SHPReaderReadObject(psReader, hSHP->nRecords) == nullptr,
          "reader read a record out of range");
    SHPDestroyReader(psReader);
}

void CheckBatch(const SHPBatch &b, const Reference &ref, int iFirst) {
    int nDamaged = 0;
    for (int r = 0; r < b.nRecords; r++) {
        CheckSame(readercompare::DiffBatchRecord(&b, r, ref.apsObjects[static_cast<size_t>(iFirst + r)]), "batch",
                  iFirst + r);
        nDamaged += b.pabyDamaged[r];
    }
    Check(b.nDamaged == nDamaged, "damaged count", nDamaged);
    Check(b.panRecordVertex[b.nRecords] == b.nVertices && b.panRecordPart[b.nRecords] == b.nParts,
          "offsets do not end with the batch");
}

// Batches of nChunk records over the records held, one batch reused.
void CheckBatches(SHPHandle hSHP, const Reference &ref, int nHeld, int nChunk, int nFlags) {
    SHPReader psReader = SHPCreateReader(hSHP);
    Check(psReader != nullptr, "reader not created");
    SHPBatch b{};
    for (int i = 0; i < nHeld; i += nChunk) {
        const int nRead = SHPReadBatch(psReader, i, nChunk, nFlags, &b);
        Check(nRead == (nHeld - i < nChunk ? nHeld - i : nChunk), "batch read fewer records", nRead);
        CheckBatch(b, ref, i);
    }
    Check(SHPReadBatch(psReader, nHeld, 1, nFlags, &b) == 0, "batch read past the index entries");
    SHPFreeBatch(&b);
    SHPDestroyReader(psReader);
}

// Arrays of a caller's, too small for most inputs: the read stops before a
// record that does not fit and keeps the records before it whole.
void CheckFixedBatches(SHPHandle hSHP, const Reference &ref, int nHeld) {
    constexpr int kRecords = 5, kParts = 6, kVertices = 40;
    int anType[kRecords], anPartType[kParts];
    unsigned char abyDamaged[kRecords];
    int64_t anRecordPart[kRecords + 1], anRecordVertex[kRecords + 1], anPartVertex[kParts + 1];
    double adfX[kVertices], adfY[kVertices], adfZ[kVertices], adfM[kVertices], adfBounds[4 * kRecords];
    SHPBatch b{};
    b.panShapeType = anType;
    b.pabyDamaged = abyDamaged;
    b.panRecordPart = anRecordPart;
    b.panRecordVertex = anRecordVertex;
    b.padfBounds = adfBounds;
    b.panPartVertex = anPartVertex;
    b.panPartType = anPartType;
    b.padfX = adfX;
    b.padfY = adfY;
    b.padfZ = adfZ;
    b.padfM = adfM;
    b.nRecordRoom = kRecords;
    b.nPartRoom = kParts;
    b.nVertexRoom = kVertices;
    SHPReader psReader = SHPCreateReader(hSHP);
    Check(psReader != nullptr, "reader not created");
    const int nFlags = SHPIO_BATCH_FIXED | SHPIO_BATCH_Z | SHPIO_BATCH_M | SHPIO_BATCH_BOUNDS;
    int i = 0;
    while (i < nHeld) {
        const int nRead = SHPReadBatch(psReader, i, kRecords, nFlags, &b);
        Check(nRead >= 0 && nRead <= kRecords, "fixed batch count", nRead);
        Check(b.nVertices <= kVertices && b.nParts <= kParts, "fixed batch overran its arrays");
        CheckBatch(b, ref, i);
        if (nRead == 0) {
            // The record does not fit: it has more than the arrays hold.
            const SHPObject *psWant = ref.apsObjects[static_cast<size_t>(i)];
            Check(psWant != nullptr && (psWant->nVertices > kVertices || psWant->nParts > kParts),
                  "fixed batch stopped at a record that fits", i);
            i++;
        }
        i += nRead;
    }
    SHPDestroyReader(psReader);
}

void CheckHandle(SHPHandle hSHP) {
    const int nHeld = hSHP->nRecords < hSHP->nMaxRecords ? hSHP->nRecords : hSHP->nMaxRecords;
    const int nRead = hSHP->nRecords - nHeld > kRecordsPastTheEntries ? nHeld + kRecordsPastTheEntries : hSHP->nRecords;
    Reference ref;
    for (int i = 0; i < nRead; i++)
        ref.apsObjects.push_back(SHPReadObject(hSHP, i));
    CheckReaderObjects(hSHP, ref, false);
    CheckReaderObjects(hSHP, ref, true);
    CheckBatches(hSHP, ref, nHeld, nHeld > 0 ? nHeld : 1, SHPIO_BATCH_Z | SHPIO_BATCH_M | SHPIO_BATCH_BOUNDS);
    CheckBatches(hSHP, ref, nHeld, 3, SHPIO_BATCH_TYPE_ZM);
    CheckFixedBatches(hSHP, ref, nHeld);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 4)
        return 0;
    uint32_t nShxLen = 0;
    std::memcpy(&nShxLen, pData, 4);
    const size_t nRest = nSize - 4;
    if (nShxLen > nRest)
        nShxLen = static_cast<uint32_t>(nRest);
    const std::string sBase = ScratchPath("readers");
    WriteWholeFile(sBase + ".shx", pData + 4, nShxLen);
    WriteWholeFile(sBase + ".shp", pData + 4 + nShxLen, nRest - nShxLen);

    for (const char *pszAccess : {"rb", "r+b"}) {
        SHPHandle hSHP = SHPOpen(sBase.c_str(), pszAccess);
        if (hSHP == nullptr)
            continue;
        CheckHandle(hSHP);
        SHPClose(hSHP);
    }
    // The same bytes from memory: a stream without a descriptor.
    SHPHandle hMem = SHPOpenMemory(sBase.c_str(), pData + 4 + nShxLen, nRest - nShxLen, pData + 4, nShxLen);
    if (hMem != nullptr) {
        CheckHandle(hMem);
        SHPClose(hMem);
    }
    RemoveLayer(sBase);
    return 0;
}
