// shpio_bench: the library's writers and readers side by side with floors
// (the same bytes through fread/fwrite; the same records encoded or decoded
// without the library) and, when installed, with peer implementations, on
// four workloads.  Prints a table of median times and ratios to the floors.
//
//   shpio_bench [--scale F] [--runs N] [--dir DIR] [--only NAME] [--no-peers]
//
// --scale multiplies the record counts (0.01 for a quick run), --runs sets
// how many runs each median is taken over, --dir where the files go
// (default ./bench-data), --only runs the one workload of that name.  The
// points workload is also written in 16 parts and merged again
// (SHPIOMergeLayers) beside cat of the same bytes, with and without
// syncing to the disk, and the system calls of both counted when strace is
// there.  shpio_bench --merge-once OUT PART... merges once and exits (what
// strace counts).
#include <shpio.h>
#include <shpio.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_common.h"

#ifndef SHPIO_BENCH_SOURCE_DIR
// Used when the build does not define it: main looks for the peer scripts under this directory, so
// with "." they are found when the program is started from the source root.
#define SHPIO_BENCH_SOURCE_DIR "."
#endif

namespace {

// One size for the floors' stdio buffers and for the pieces that Slurp, FloorWrite and FloorRead
// move, so the floors work in equal steps.
constexpr size_t kIOBuffer = 64 * 1024;

using namespace benchcommon;

// Keeps results alive so that the compiler cannot drop the work.
volatile double dfSink = 0;

// Exits at once without unwinding, so open handles and half-written files stay as they are.
// Callers rely on it not returning: after a failed check they go on to use the pointer without
// another test.
[[noreturn]] void Fail(const std::string &s) {
    std::fprintf(stderr, "shpio_bench: %s\n", s.c_str());
    std::exit(2);
}

// ---------------------------------------------------------------------------
// The library's writer and readers

// With bReuse, one object is built once and refilled for every record, as
// a caller may do (SHPWriteObject only reads it); otherwise each record is
// a new object, the five allocations and frees included.  Records nFrom to
// nTo - 1 of the workload (all by default) make the layer.
void ShpioWrite(const Workload &w, const std::string &sBase, bool bReuse, long nFrom = 0, long nTo = -1) {
    // sBase has no extension; both creators get the same base name, which gives the .shp, .shx and
    // .dbf that main later reads by adding the extensions.
    SHPHandle hSHP = SHPCreate(sBase.c_str(), w.nShapeType);
    DBFHandle hDBF = DBFCreate(sBase.c_str());
    if (hSHP == nullptr || hDBF == nullptr)
        Fail("cannot create " + sBase);
    for (const FieldDef &f : w.aFields)
        if (DBFAddField(hDBF, f.pszName, f.eType, f.nWidth, f.nDecimals) < 0)
            Fail("DBFAddField");
    std::vector<double> x, y, z, m;
    // Computed once, since every record of a workload shares the same part layout.
    const std::vector<int> anStarts = PartStarts(w);
    char szText[64];
    const int nFields = static_cast<int>(w.aFields.size());
    SHPObject *psReused = nullptr;
    // Record 0 only gives the reused object its type, parts and array sizes. Its coordinates are
    // overwritten before the first write, so it does not matter when nFrom is not 0.
    if (bReuse) {
        MakeVertices(w, 0, x, y, z, m);
        psReused = SHPCreateObject(w.nShapeType, -1, w.nParts, anStarts.data(), nullptr, w.nVertices, x.data(),
                                   y.data(), z.data(), m.data());
        if (psReused == nullptr)
            Fail("SHPCreateObject");
    }
    // Size of one coordinate array. The refill below copies this many bytes into arrays allocated
    // for w.nVertices values, so the vertex count must stay the same for the whole workload.
    const size_t nBytes = static_cast<size_t>(w.nVertices) * sizeof(double);
    // A negative end means the rest of the workload. Zero is a real end: BenchMerge can ask for
    // records 0 to 0 when there are fewer records than parts, and then gets an empty layer.
    if (nTo < 0)
        nTo = w.nRecords;
    for (long i = nFrom; i < nTo; i++) {
        MakeVertices(w, i, x, y, z, m);
        if (bReuse) {
            std::memcpy(psReused->padfX, x.data(), nBytes);
            std::memcpy(psReused->padfY, y.data(), nBytes);
            if (w.nShapeType == SHPT_ARCZ) {
                std::memcpy(psReused->padfZ, z.data(), nBytes);
                std::memcpy(psReused->padfM, m.data(), nBytes);
            }
            // The refill changed the coordinates behind the object's back. Without this call the
            // record would be written with the bounds of the vertices that were there before.
            SHPComputeExtents(psReused);
            if (SHPWriteObject(hSHP, -1, psReused) < 0)
                Fail("SHPWriteObject");
        } else {
            SHPObject *psShape = SHPCreateObject(w.nShapeType, -1, w.nParts, anStarts.data(), nullptr, w.nVertices,
                                                 x.data(), y.data(), z.data(), m.data());
            if (psShape == nullptr || SHPWriteObject(hSHP, -1, psShape) < 0)
                Fail("SHPWriteObject");
            SHPDestroyObject(psShape);
        }
        // Rows of the new table count from 0 while i counts through the workload. A part that
        // starts at record 625 writes that record to row 0, yet its values still come from 625,
        // which is what lets merged parts equal the layer written whole.
        const int iRecord = static_cast<int>(i - nFrom);
        for (int f = 0; f < nFields; f++) {
            int nOk = 0;
            switch (w.aFields[static_cast<size_t>(f)].eType) {
            case DBFT_INTEGER:
                nOk = DBFWriteIntegerAttribute(hDBF, iRecord, f, IntValue(i, f));
                break;
            case DBFT_DOUBLE:
                nOk = DBFWriteDoubleAttribute(hDBF, iRecord, f, DoubleValue(i, f));
                break;
            default:
                TextValue(i, f, szText, sizeof szText);
                nOk = DBFWriteStringAttribute(hDBF, iRecord, f, szText);
                break;
            }
            if (!nOk)
                Fail("DBFWrite*Attribute");
        }
    }
    SHPDestroyObject(psReused);
    // Closing both handles belongs to the timed work, so anything the library puts off until then
    // is counted too.
    SHPClose(hSHP);
    DBFClose(hDBF);
}

// Every shape of the handle read, then the handle closed.
void ShpioReadShapesOf(SHPHandle h) {
    int n = 0;
    SHPGetInfo(h, &n, nullptr, nullptr, nullptr);
    double dfSum = 0;
    for (int i = 0; i < n; i++) {
        SHPObject *ps = SHPReadObject(h, i);
        if (ps == nullptr)
            Fail("SHPReadObject");
        // Adding one coordinate gives the read a result that is used. The last vertex is taken, so
        // every shape must have at least one.
        dfSum += ps->padfX[ps->nVertices - 1];
        SHPDestroyObject(ps);
    }
    SHPClose(h);
    // The volatile is touched once per pass, not once per record, so it adds almost nothing to the
    // measured time.
    dfSink = dfSink + dfSum;
}

void ShpioReadShapes(const std::string &sBase) {
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    if (h == nullptr)
        Fail("cannot open " + sBase);
    ShpioReadShapesOf(h);
}

// The same from the files' bytes in memory (.shp and .shx).
void ShpioReadShapesFromMemory(const std::vector<unsigned char> &shp, const std::vector<unsigned char> &shx) {
    // The handle is closed inside ShpioReadShapesOf, before this function returns, so the caller's
    // vectors outlive it.
    SHPHandle h = SHPOpenMemory("bench", shp.data(), shp.size(), shx.data(), shx.size());
    if (h == nullptr)
        Fail("cannot open the layer from memory");
    ShpioReadShapesOf(h);
}

// Declared ahead because both functions that open a table come before its body.
void ShpioReadTableOf(DBFHandle h, bool bText);

// Every record through one reader's reused object.
void ShpioReadReused(const std::string &sBase) {
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    // A failed open leaves r null as well, so the single test below covers both the handle and the
    // reader.
    SHPReader r = h ? SHPCreateReader(h) : nullptr;
    if (r == nullptr)
        Fail("cannot open " + sBase);
    double dfSum = 0;
    for (int i = 0; i < h->nRecords; i++) {
        // The object is the reader's and comes back as const. It is not destroyed here, unlike the
        // one from SHPReadObject, and its values must be used before the next record is read into
        // it.
        const SHPObject *ps = SHPReaderReadObject(r, i);
        if (ps == nullptr)
            Fail("SHPReaderReadObject");
        dfSum += ps->padfX[ps->nVertices - 1];
    }
    // The reader was made from the handle, so it goes first.
    SHPDestroyReader(r);
    SHPClose(h);
    dfSink = dfSink + dfSum;
}

// Every record into flat arrays: batches of nChunk records in one reused
// batch, or (nChunk 0) the whole file in one.
void ShpioReadBatches(const std::string &sBase, int nChunk) {
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    SHPReader r = h ? SHPCreateReader(h) : nullptr;
    if (r == nullptr)
        Fail("cannot open " + sBase);
    // With nChunk 0 the step is the record count and the loop runs once. In an empty layer the
    // step is 0, but the loop condition fails at once, so it cannot spin.
    const int nStep = nChunk > 0 ? nChunk : h->nRecords;
    // Starts zeroed, with no arrays yet. The same batch is passed to each call so its storage can
    // serve again, and it is freed once after the loop.
    SHPBatch b{};
    double dfSum = 0;
    for (int i = 0; i < h->nRecords; i += nStep) {
        // The last call may ask for more records than are left: with 10 records and a step of 4
        // the starts are 0, 4 and 8, and the third finds only 2. A short count is therefore
        // accepted, while zero, an error or a damaged record ends the run.
        if (SHPReadBatch(r, i, nStep, SHPIO_BATCH_TYPE_ZM, &b) <= 0 || b.nDamaged != 0)
            Fail("SHPReadBatch");
        dfSum += b.padfX[b.nVertices - 1];
    }
    SHPFreeBatch(&b);
    SHPDestroyReader(r);
    SHPClose(h);
    dfSink = dfSink + dfSum;
}

// Records of a batch whose vertex arrays take about 1 MiB, so that they
// stay in the cache while the caller uses them.
int BatchRecords(const Workload &w) {
    const int nBytesPerVertex = w.nShapeType == SHPT_ARCZ ? 32 : 16; // X, Y (and Z, M)
    // A workload with 100 vertices of X, Y, Z and M takes 3200 bytes a record, so 1048576 / 3200
    // gives 327 records; single points give 65536. The lower bound of 1 matters because
    // ShpioReadBatches takes 0 to mean the whole file.
    return std::max(1, (1 << 20) / (w.nVertices * nBytesPerVertex));
}

// Every feature of the layer by range-for in the C++ layer: its shape and
// its record (whose values are read on request; here none).
void CxxRangeFor(const std::string &sBase) {
    // There is no close call: the layer object is destroyed on return, inside the timed function,
    // as the C readers close their handles inside theirs.
    const shpio::layer l = shpio::layer::open(sBase);
    double dfSum = 0;
    for (const shpio::feature &f : l)
        dfSum += f.geometry().points().back().x;
    dfSink = dfSink + dfSum;
}

// Every field as a typed column: integers, numbers and texts, in batches
// of 4096 records.
void ShpioReadColumns(const std::string &sBase) {
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    DBFReader r = h ? DBFCreateReader(h) : nullptr;
    if (r == nullptr)
        Fail("cannot open " + sBase + ".dbf");
    const int nFields = DBFGetFieldCount(h);
    std::vector<DBFColumn> aColumns(static_cast<size_t>(nFields));
    for (int f = 0; f < nFields; f++) {
        const DBFFieldType eType = DBFGetFieldInfo(h, f, nullptr, nullptr, nullptr);
        aColumns[static_cast<size_t>(f)].iField = f;
        // The kind follows the field's declared type, and whatever is neither integer nor double
        // is read as text.
        aColumns[static_cast<size_t>(f)].nKind =
            eType == DBFT_INTEGER ? DBFC_INT64 : eType == DBFT_DOUBLE ? DBFC_DOUBLE : DBFC_TEXT;
    }
    double dfSum = 0;
    const int nRecords = DBFGetRecordCount(h);
    for (int i = 0; i < nRecords; i += 4096) {
        // n is the number of rows delivered, which is below 4096 in the last batch: 10000 records
        // come as 4096, 4096 and 1808. The columns are passed again each time and freed once after
        // the loop.
        const int n = DBFReadColumns(r, i, 4096, 0, aColumns.data(), nFields);
        if (n <= 0)
            Fail("DBFReadColumns");
        // The call has already converted the whole batch, so touching the last row of each column
        // is enough to use the result. For text, panTextOffset gives where that row's value starts
        // in pachText.
        for (const DBFColumn &c : aColumns)
            dfSum += c.nKind == DBFC_INT64    ? static_cast<double>(c.panValue[n - 1])
                     : c.nKind == DBFC_DOUBLE ? c.padfValue[n - 1]
                                              : c.pachText[c.panTextOffset[n - 1]];
    }
    for (DBFColumn &c : aColumns)
        DBFFreeColumn(&c);
    DBFDestroyReader(r);
    DBFClose(h);
    dfSink = dfSink + dfSum;
}

void ShpioReadTable(const std::string &sBase, bool bText) {
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    if (h == nullptr)
        Fail("cannot open " + sBase + ".dbf");
    ShpioReadTableOf(h, bText);
}

void ShpioReadTableFromMemory(const std::vector<unsigned char> &dbf) {
    DBFHandle h = DBFOpenMemory("bench", dbf.data(), dbf.size());
    if (h == nullptr)
        Fail("cannot open the table from memory");
    ShpioReadTableOf(h, false);
}

// Every value of the table read (typed, or as text), then the handle
// closed.
void ShpioReadTableOf(DBFHandle h, bool bText) {
    const int n = DBFGetRecordCount(h);
    const int nFields = DBFGetFieldCount(h);
    // Types are looked up once per field before the loop, so the lookup is not part of the cost of
    // each value.
    std::vector<DBFFieldType> aeType;
    for (int f = 0; f < nFields; f++)
        aeType.push_back(DBFGetFieldInfo(h, f, nullptr, nullptr, nullptr));
    double dfSum = 0;
    for (int i = 0; i < n; i++) {
        for (int f = 0; f < nFields; f++) {
            // With bText, numbers also go through the string reader, which makes the run
            // comparable to the copy-and-trim floor. An empty value is fine: its first character
            // is the terminator and adds 0.
            if (bText || aeType[static_cast<size_t>(f)] == DBFT_STRING) {
                const char *psz = DBFReadStringAttribute(h, i, f);
                if (psz == nullptr)
                    Fail("DBFReadStringAttribute");
                dfSum += psz[0];
            } else if (aeType[static_cast<size_t>(f)] == DBFT_INTEGER) {
                dfSum += DBFReadIntegerAttribute(h, i, f);
            } else {
                dfSum += DBFReadDoubleAttribute(h, i, f);
            }
        }
    }
    DBFClose(h);
    dfSink = dfSink + dfSum;
}

// ---------------------------------------------------------------------------
// Floors, written without the library

FILE *OpenBuffered(const std::string &sPath, const char *pszMode, std::vector<char> &buf) {
    // The stream keeps a pointer into buf, so the caller must keep that vector alive and unresized
    // until fclose. The resize comes before setvbuf for that reason, and setvbuf must come before
    // the first read or write on the stream.
    FILE *fp = std::fopen(sPath.c_str(), pszMode);
    if (fp == nullptr)
        Fail("cannot open " + sPath);
    buf.resize(kIOBuffer);
    std::setvbuf(fp, buf.data(), _IOFBF, buf.size());
    return fp;
}

// Writes the most significant byte first, as the shapefile format wants for record headers and
// index entries, although the record contents are little-endian. 0x0102 becomes 00 00 01 02.
void PutBE(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The benchmark runs on little-endian hosts: numbers are copied as they are.
template <class T> unsigned char *Put(unsigned char *p, T v) {
    // A plain store through a cast pointer would not do: after the 8-byte record header and the
    // 4-byte type, the doubles start at offset 12, which is not aligned for them.
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// The order on disk is both minima and then both maxima, not one axis after the other. The vectors
// must not be empty, since the iterators are dereferenced.
unsigned char *PutBox(unsigned char *p, const std::vector<double> &x, const std::vector<double> &y) {
    const auto [xMin, xMax] = std::minmax_element(x.begin(), x.end());
    const auto [yMin, yMax] = std::minmax_element(y.begin(), y.end());
    p = Put(p, *xMin);
    p = Put(p, *yMin);
    p = Put(p, *xMax);
    return Put(p, *yMax);
}

// The layout shared by Z and M: minimum, maximum, then the values in one block, 16 + 8n bytes in
// all. FloorDecodeShapes skips the same 16 bytes.
unsigned char *PutSection(unsigned char *p, const std::vector<double> &v) {
    const auto [vMin, vMax] = std::minmax_element(v.begin(), v.end());
    p = Put(p, *vMin);
    p = Put(p, *vMax);
    std::memcpy(p, v.data(), v.size() * 8);
    return p + v.size() * 8;
}

// Right-aligned number text in a field of nWidth bytes (already spaces).
void PutNumber(unsigned char *pabyField, int nWidth, double dfValue, int nDecimals, bool bInt, int nValue) {
    char sz[64];
    // to_chars writes no terminator and ignores the locale; the length comes from the returned end
    // pointer. Only one of dfValue and nValue is used, as bInt selects.
    const auto r = bInt ? std::to_chars(sz, sz + sizeof sz, nValue)
                        : std::to_chars(sz, sz + sizeof sz, dfValue, std::chars_format::fixed, nDecimals);
    const size_t nLen = static_cast<size_t>(r.ptr - sz);
    // The digits end at the field's last byte: 42 in a field of width 10 is copied to offset 8.
    // The text must not be longer than nWidth, or the copy would begin in front of the field.
    std::memcpy(pabyField + nWidth - static_cast<int>(nLen), sz, nLen);
}

// Encode floor: the same three files, formatted in memory and written with
// fwrite through a 64 KiB buffer.
void FloorEncode(const Workload &w, const std::string &sBase) {
    // Declared before the streams and alive until after the fclose calls, as OpenBuffered
    // requires.
    std::vector<char> b1, b2, b3;
    FILE *fpShp = OpenBuffered(sBase + ".shp", "wb", b1);
    FILE *fpShx = OpenBuffered(sBase + ".shx", "wb", b2);
    FILE *fpDbf = OpenBuffered(sBase + ".dbf", "wb", b3);
    unsigned char abyHeader[100] = {0, 0, 0x27, 0x0A};
    std::fwrite(abyHeader, 100, 1, fpShp);
    std::fwrite(abyHeader, 100, 1, fpShx);

    const int nFields = static_cast<int>(w.aFields.size());
    // Each row begins with a one-byte deletion flag, so the first field is at offset 1. Fields of
    // width 10 and 20 get offsets 1 and 11, and the row is 31 bytes long.
    int nRecLen = 1;
    // A fixed block of 32 bytes, 32 for each field and one closing byte: 97 bytes for two fields.
    // The zero fill also pads field names that are shorter than their slot.
    std::vector<unsigned char> abyDbfHead(32 + 32 * static_cast<size_t>(nFields) + 1, 0);
    std::vector<int> anOffset;
    for (int f = 0; f < nFields; f++) {
        const FieldDef &fd = w.aFields[static_cast<size_t>(f)];
        unsigned char *pd = abyDbfHead.data() + 32 + 32 * f;
        // The name has the 11 bytes before the type letter at offset 11 and must fit there,
        // because the copy is not cut.
        std::memcpy(pd, fd.pszName, std::strlen(fd.pszName));
        pd[11] = fd.eType == DBFT_STRING ? 'C' : 'N';
        pd[16] = static_cast<unsigned char>(fd.nWidth);
        pd[17] = static_cast<unsigned char>(fd.nDecimals);
        anOffset.push_back(nRecLen);
        nRecLen += fd.nWidth;
    }
    abyDbfHead[0] = 3;
    abyDbfHead.back() = 0x0D;
    std::fwrite(abyDbfHead.data(), abyDbfHead.size(), 1, fpDbf);

    std::vector<double> x, y, z, m;
    const std::vector<int> anStarts = PartStarts(w);
    // The first 64 bytes cover the record header, type, box and counts (52 bytes). Then come 4 per
    // part, 32 per vertex for X, Y, Z and M, and 64 more, of which the Z and M ranges need 32. One
    // buffer of this size serves every record.
    std::vector<unsigned char> abyRec(64 + 4 * anStarts.size() + 32 * static_cast<size_t>(w.nVertices) + 64);
    std::vector<unsigned char> abyRow(static_cast<size_t>(nRecLen));
    const bool bZ = w.nShapeType == SHPT_ARCZ;
    // The first record follows the 100-byte header, so this is its offset in the .shp. It advances
    // with each record and feeds the index.
    int64_t nOffset = 100;
    for (long i = 0; i < w.nRecords; i++) {
        MakeVertices(w, i, x, y, z, m);
        // The first 8 bytes are left free for the record header, which can only be filled in once
        // the content's length is known.
        unsigned char *p = abyRec.data() + 8;
        p = Put(p, static_cast<int32_t>(w.nShapeType));
        if (w.nShapeType == SHPT_POINT) {
            p = Put(p, x[0]);
            p = Put(p, y[0]);
        } else {
            p = PutBox(p, x, y);
            p = Put(p, static_cast<int32_t>(w.nParts));
            p = Put(p, static_cast<int32_t>(w.nVertices));
            for (int s : anStarts)
                p = Put(p, static_cast<int32_t>(s));
            // X and Y are interleaved vertex by vertex, whereas Z and M follow later as whole
            // arrays.
            for (int k = 0; k < w.nVertices; k++) {
                p = Put(p, x[static_cast<size_t>(k)]);
                p = Put(p, y[static_cast<size_t>(k)]);
            }
            if (bZ) {
                p = PutSection(p, z);
                p = PutSection(p, m);
            }
        }
        const auto nLen = static_cast<uint32_t>(p - abyRec.data());
        PutBE(abyRec.data(), static_cast<uint32_t>(i + 1));
        // Lengths and offsets are in 16-bit words, and a record's length leaves out its 8 header
        // bytes. A point takes 8 + 4 + 16 = 28 bytes, so its length is 10; the first index offset
        // is 50 and the second, at byte 128, is 64. Record numbers start at 1.
        PutBE(abyRec.data() + 4, (nLen - 8) / 2);
        std::fwrite(abyRec.data(), nLen, 1, fpShp);
        unsigned char abyEntry[8];
        PutBE(abyEntry, static_cast<uint32_t>(nOffset / 2));
        PutBE(abyEntry + 4, (nLen - 8) / 2);
        std::fwrite(abyEntry, 8, 1, fpShx);
        nOffset += nLen;

        // Clears what the previous row left behind. Spaces pad short values, and the space in the
        // first byte marks the row as not deleted.
        std::memset(abyRow.data(), ' ', abyRow.size());
        for (int f = 0; f < nFields; f++) {
            const FieldDef &fd = w.aFields[static_cast<size_t>(f)];
            unsigned char *pField = abyRow.data() + anOffset[static_cast<size_t>(f)];
            if (fd.eType == DBFT_STRING) {
                char sz[64];
                TextValue(i, f, sz, sizeof sz);
                // Text is left-aligned and cut to the field's width, so that it cannot run into
                // the next field.
                std::memcpy(pField, sz, std::min(std::strlen(sz), static_cast<size_t>(fd.nWidth)));
            } else {
                PutNumber(pField, fd.nWidth, DoubleValue(i, f), fd.nDecimals, fd.eType == DBFT_INTEGER,
                          IntValue(i, f));
            }
        }
        std::fwrite(abyRow.data(), abyRow.size(), 1, fpDbf);
    }
    std::fclose(fpShp);
    std::fclose(fpShx);
    std::fclose(fpDbf);
}

// Reads to the end of the file and returns its bytes; an empty file gives an empty vector. It
// serves outside the timed runs, for the write floor, the memory readers and the check of the
// merged layer.
std::vector<unsigned char> Slurp(const std::string &sPath) {
    FILE *fp = std::fopen(sPath.c_str(), "rb");
    if (fp == nullptr)
        Fail("cannot read " + sPath);
    std::vector<unsigned char> a;
    unsigned char buf[kIOBuffer];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        a.insert(a.end(), buf, buf + n);
    std::fclose(fp);
    return a;
}

// fwrite floor: the bytes the library wrote, written again in 64 KiB pieces.
void FloorWrite(const std::vector<std::vector<unsigned char>> &aFiles, const std::string &sBase) {
    // The order must match aFiles, which main fills with .shp, .shx and .dbf in turn.
    const char *apszExt[3] = {".shp", ".shx", ".dbf"};
    for (int k = 0; k < 3; k++) {
        FILE *fp = std::fopen((sBase + apszExt[k]).c_str(), "wb");
        if (fp == nullptr)
            Fail("cannot write " + sBase);
        const auto &a = aFiles[static_cast<size_t>(k)];
        // The last piece is whatever remains: 150000 bytes go out as 65536, 65536 and 18928.
        for (size_t i = 0; i < a.size(); i += kIOBuffer)
            std::fwrite(a.data() + i, std::min(kIOBuffer, a.size() - i), 1, fp);
        std::fclose(fp);
    }
}

// fread floor: every byte of the files, read in 64 KiB pieces.
void FloorRead(const std::string &sBase, const char *pszExt) {
    FILE *fp = std::fopen((sBase + pszExt).c_str(), "rb");
    if (fp == nullptr)
        Fail("cannot read " + sBase + pszExt);
    static unsigned char buf[kIOBuffer];
    size_t n;
    unsigned nSum = 0;
    // Only one byte of each piece is looked at, so the time is that of the reads themselves. The
    // unsigned sum may wrap, which is harmless because its value means nothing.
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        nSum += buf[n - 1];
    std::fclose(fp);
    dfSink = dfSink + nSum;
}

uint32_t GetBE(const unsigned char *p) {
    // Each byte is widened to uint32_t before the shift; a promoted int would overflow when the
    // top byte is 0x80 or more.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

template <class T> T Get(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Decode floor for shapes: the records read through a 64 KiB buffer in
// file order and decoded into arrays, without the library.
void FloorDecodeShapes(const std::string &sBase) {
    std::vector<char> buf;
    FILE *fp = OpenBuffered(sBase + ".shp", "rb", buf);
    unsigned char abyHeader[100];
    if (std::fread(abyHeader, 100, 1, fp) != 1)
        Fail("short .shp");
    std::vector<unsigned char> abyRec;
    std::vector<double> x, y, z, m;
    std::vector<int> anParts;
    double dfSum = 0;
    unsigned char abyRH[8];
    // Stops when no full 8-byte record header is left, which is the normal end of the file. The
    // index is not needed because the records are taken in file order.
    while (std::fread(abyRH, 8, 1, fp) == 1) {
        // Turns 16-bit words back into bytes: a point's stored length of 10 means 20 bytes of
        // content. The resize keeps the vector's capacity, so equal records cause no new
        // allocation.
        const size_t nLen = 2 * static_cast<size_t>(GetBE(abyRH + 4));
        abyRec.resize(nLen);
        if (std::fread(abyRec.data(), nLen, 1, fp) != 1)
            break;
        const unsigned char *p = abyRec.data();
        const int nType = Get<int32_t>(p);
        if (nType == SHPT_POINT) {
            // Within the content the type takes bytes 0 to 3, so X is at 4 and Y at 12.
            x.assign(1, Get<double>(p + 4));
            y.assign(1, Get<double>(p + 12));
        } else {
            // The type and the 32-byte box come first, which puts the part count at 36, the point
            // count at 40 and the part starts at 44.
            const int nParts = Get<int32_t>(p + 36);
            const int nPoints = Get<int32_t>(p + 40);
            anParts.resize(static_cast<size_t>(nParts));
            std::memcpy(anParts.data(), p + 44, 4 * static_cast<size_t>(nParts));
            x.resize(static_cast<size_t>(nPoints));
            y.resize(static_cast<size_t>(nPoints));
            // The loop leaves q just behind the last point, where the Z section starts. With 2
            // parts and 10 points q runs from 52 to 212; the Z values start at 228 after their
            // range, and the M values at 324.
            const unsigned char *q = p + 44 + 4 * nParts;
            for (int k = 0; k < nPoints; k++, q += 16) {
                x[static_cast<size_t>(k)] = Get<double>(q);
                y[static_cast<size_t>(k)] = Get<double>(q + 8);
            }
            if (nType == SHPT_ARCZ) {
                z.resize(static_cast<size_t>(nPoints));
                m.resize(static_cast<size_t>(nPoints));
                std::memcpy(z.data(), q + 16, 8 * static_cast<size_t>(nPoints));
                q += 16 + 8 * nPoints;
                std::memcpy(m.data(), q + 16, 8 * static_cast<size_t>(nPoints));
            }
        }
        dfSum += x.back();
    }
    std::fclose(fp);
    dfSink = dfSink + dfSum;
}

// Decode floors for tables: every field of every row, either converted by
// its type (bText false) or copied and trimmed as text.
void FloorDecodeTable(const std::string &sBase, bool bText) {
    std::vector<char> buf;
    FILE *fp = OpenBuffered(sBase + ".dbf", "rb", buf);
    unsigned char abyHead[32];
    if (std::fread(abyHead, 32, 1, fp) != 1)
        Fail("short .dbf");
    // The count is stored with its lowest byte first. The top byte is widened before the shift so
    // that it cannot reach an int's sign bit.
    const uint32_t nRecords = abyHead[4] | (abyHead[5] << 8) | (abyHead[6] << 16) | (uint32_t(abyHead[7]) << 24);
    const int nHeaderLength = abyHead[8] | (abyHead[9] << 8);
    const int nRecordLength = abyHead[10] | (abyHead[11] << 8);
    std::vector<unsigned char> abyDescs(static_cast<size_t>(nHeaderLength - 32));
    if (std::fread(abyDescs.data(), abyDescs.size(), 1, fp) != 1)
        Fail("short .dbf");
    // The header length includes the closing byte, which the integer division drops: for two
    // fields (97 - 32) / 32 is 2.
    const int nFields = (nHeaderLength - 32) / 32;
    std::vector<int> anOffset, anWidth;
    std::vector<char> achType;
    int nOffset = 1;
    for (int f = 0; f < nFields; f++) {
        const unsigned char *pd = abyDescs.data() + 32 * f;
        achType.push_back(static_cast<char>(pd[11]));
        anWidth.push_back(pd[16]);
        anOffset.push_back(nOffset);
        nOffset += pd[16];
    }
    std::vector<unsigned char> abyRow(static_cast<size_t>(nRecordLength));
    // A field's width comes from one byte, so it is at most 255, and the terminator still fits.
    char szText[256];
    double dfSum = 0;
    for (uint32_t i = 0; i < nRecords; i++) {
        if (std::fread(abyRow.data(), abyRow.size(), 1, fp) != 1)
            break;
        for (int f = 0; f < nFields; f++) {
            const char *p = reinterpret_cast<const char *>(abyRow.data()) + anOffset[static_cast<size_t>(f)];
            int nStart = 0;
            int nEnd = anWidth[static_cast<size_t>(f)];
            // Leading spaces go first, and the second loop stops at nStart. An all-blank field
            // therefore ends with nStart equal to nEnd and counts as empty text or as 0.
            while (nStart < nEnd && p[nStart] == ' ')
                nStart++;
            while (nEnd > nStart && p[nEnd - 1] == ' ')
                nEnd--;
            if (bText || achType[static_cast<size_t>(f)] == 'C') {
                std::memcpy(szText, p + nStart, static_cast<size_t>(nEnd - nStart));
                szText[nEnd - nStart] = '\0';
                dfSum += szText[0];
            } else {
                double v = 0;
                // Parses in place between the trimmed ends, with no copy and no terminator. When
                // there is no number, v keeps its 0. Integer fields take this path as well.
                std::from_chars(p + nStart, p + nEnd, v);
                dfSum += v;
            }
        }
    }
    std::fclose(fp);
    dfSink = dfSink + dfSum;
}

// ---------------------------------------------------------------------------
// Peers: scripts beside this file that time their own work and print the
// seconds, or print "skip: reason".

struct PeerResult {
    // Set only when the peer exited with status 0 and its last line began with a number. dfSeconds
    // has a meaning only then; otherwise sWhy holds the reason.
    bool bRan = false;
    double dfSeconds = 0;
    std::string sWhy;
};

PeerResult RunPeer(const std::string &sCommand) {
    PeerResult r;
    // Standard error is joined to the output, so that a script that dies leaves its message as the
    // last line to report.
    FILE *fp = popen((sCommand + " 2>&1").c_str(), "r");
    if (fp == nullptr) {
        r.sWhy = "cannot start";
        return r;
    }
    std::string sOut;
    char buf[512];
    while (std::fgets(buf, sizeof buf, fp) != nullptr)
        sOut += buf;
    const int nStatus = pclose(fp);
    // Trailing line ends must go first, or the search for the last line would find an empty one.
    // Output of "warning" and then "1.25" gives 1.25 as the seconds.
    while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == ' '))
        sOut.pop_back();
    const size_t nLastLine = sOut.rfind('\n');
    const std::string sLast = nLastLine == std::string::npos ? sOut : sOut.substr(nLastLine + 1);
    if (nStatus == 0 && sLast.rfind("skip:", 0) != 0) {
        char *pszEnd = nullptr;
        r.dfSeconds = std::strtod(sLast.c_str(), &pszEnd);
        // strtod leaves the end pointer at the start when it finds no number, so a zero exit
        // status with other text still counts as a failure.
        r.bRan = pszEnd != sLast.c_str();
    }
    if (!r.bRan)
        r.sWhy = sLast.rfind("skip:", 0) == 0 ? sLast.substr(6) : "failed: " + sLast.substr(0, 200);
    return r;
}

bool FileExists(const std::string &s) {
    // True for directories as well as files, which the check for an installed npm package needs.
    struct stat st;
    return stat(s.c_str(), &st) == 0;
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// ---------------------------------------------------------------------------
// Merging parts of a layer

constexpr int kMergeParts = 16;

std::string PartName(const std::string &sDir, const std::string &sName, int k) {
    return sDir + "/" + sName + "_part" + std::to_string(k);
}

void MergeOnce(const std::string &sOut, const std::vector<std::string> &aParts, int nFlags) {
    // Holds pointers into aParts' strings, which stay unchanged for the length of the call.
    std::vector<const char *> apsz;
    for (const std::string &s : aParts)
        apsz.push_back(s.c_str());
    // The replace flag is added for every caller because the timed runs merge into the same output
    // name again and again.
    if (SHPIOMergeLayers(sOut.c_str(), apsz.data(), static_cast<int>(apsz.size()), nFlags | SHPIO_MERGE_REPLACE) != 1)
        Fail(std::string("merge: ") + SHPIOGetLastErrorMessage());
}

// The same bytes through cat: each part's three files after one another.
std::string CatCommand(const std::vector<std::string> &aParts, const std::string &sOut, bool bSync) {
    // The headers of all the parts are copied along, so the result has the right amount of data
    // but is not a layer that could be opened. Each step ends in "&&", so the first failure stops
    // the chain and reaches RunShell.
    std::string s;
    for (const char *pszExt : {".shp", ".shx", ".dbf"}) {
        s += "cat";
        for (const std::string &p : aParts)
            s += " " + Quote(p + pszExt);
        s += " > " + Quote(sOut + pszExt) + " && ";
    }
    // Comes after all three files are written, so one sync call covers the whole output.
    if (bSync)
        s += "sync " + Quote(sOut + ".shp") + " " + Quote(sOut + ".shx") + " " + Quote(sOut + ".dbf") + " && ";
    // Gives the trailing "&&" something to run, which keeps the command valid with or without the
    // sync.
    return s + "true";
}

void RunShell(const std::string &sCommand) {
    // Starting the shell and the cat processes is part of the measured time, whereas the merge
    // runs inside this process.
    if (std::system(sCommand.c_str()) != 0)
        Fail("failed: " + sCommand.substr(0, 200));
}

// The system calls of a command, as strace -c counts them ("N system
// calls: R reads, W writes, ..."), or why there is no count.  Each line of its
// table ends with the call's name after the columns "% time", "seconds",
// "usecs/call", "calls" and, when some failed, "errors".
std::string SystemCalls(const std::string &sCommand, const std::string &sDir) {
    const std::string sLog = sDir + "/strace.txt";
    // The -f option follows child processes, which the cat case needs because the shell starts
    // them. A missing strace and a failing command both give a nonzero status, so the benchmark
    // goes on without a count.
    if (std::system(("strace -f -c -o " + Quote(sLog) + " " + sCommand + " > /dev/null 2>&1").c_str()) != 0)
        return "not counted (no strace, or the command failed under it)";
    FILE *fp = std::fopen(sLog.c_str(), "r");
    if (fp == nullptr)
        return "not counted (no strace output)";
    long nTotal = 0, nRead = 0, nWrite = 0, nSeek = 0, nOpen = 0, nStat = 0;
    char szLine[512];
    while (std::fgets(szLine, sizeof szLine, fp) != nullptr) {
        std::vector<std::string> aWords;
        for (char *p = std::strtok(szLine, " \t\n"); p != nullptr; p = std::strtok(nullptr, " \t\n"))
            aWords.emplace_back(p);
        // Keeps the table's data rows: the heading starts with "%" and the rules with dashes,
        // which the digit test rejects. The errors column may be absent, so the call name is taken
        // from the end of the row and the count from the fourth word.
        if (aWords.size() < 5 || aWords[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        const long nCalls = std::atol(aWords[3].c_str());
        const std::string &sName = aWords.back();
        // The total is read from its own row, not summed. Calls outside the groups below are in it
        // too, so the printed groups may add up to less.
        if (sName == "total")
            nTotal = nCalls;
        else if (sName == "read" || sName == "pread64")
            nRead += nCalls;
        else if (sName == "write" || sName == "pwrite64")
            nWrite += nCalls;
        else if (sName == "lseek")
            nSeek += nCalls;
        else if (sName == "openat" || sName == "open")
            nOpen += nCalls;
        else if (sName.find("stat") != std::string::npos)
            nStat += nCalls;
    }
    std::fclose(fp);
    return std::to_string(nTotal) + " system calls: " + std::to_string(nRead) + " reads, " + std::to_string(nWrite) +
           " writes, " + std::to_string(nSeek) + " seeks, " + std::to_string(nOpen) + " opens, " +
           std::to_string(nStat) + " stats";
}

// ---------------------------------------------------------------------------
// Output

void Row(const std::string &sTask, double dfSeconds, double dfFloor, const std::string &sNote = "") {
    std::printf("  %-34s %9.4f", sTask.c_str(), dfSeconds);
    // A floor of 0 marks a row that has nothing to compare with. The blanks printed instead are as
    // wide as the ratio, which keeps the notes in line.
    if (dfFloor > 0)
        std::printf("  x%6.2f", dfSeconds / dfFloor);
    else
        std::printf("         ");
    if (!sNote.empty())
        std::printf("  %s", sNote.c_str());
    std::printf("\n");
    // Flushed row by row, so that progress shows even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

void Skipped(const std::string &sTask, const std::string &sWhy) {
    std::printf("  %-34s %9s  %7s  skipped: %s\n", sTask.c_str(), "-", "", sWhy.c_str());
    std::fflush(stdout);
}

// The layer in kMergeParts parts, merged again, beside cat of the same
// bytes: the merge's only work beyond the copy is the record numbers, the
// index and the headers.  The merged layer must be the one written whole.
void BenchMerge(const Workload &w, const std::string &sDir, const std::string &sWhole, int nRuns,
                const char *pszSelf) {
    std::vector<std::string> aParts;
    for (int k = 0; k < kMergeParts; k++) {
        aParts.push_back(PartName(sDir, w.sName, k));
        // Each part ends where the next begins, so no record is lost or doubled when the division
        // is uneven: 100 records split as 0 to 6, 6 to 12 and so on up to 93 to 100, the ends not
        // included.
        ShpioWrite(w, aParts.back(), true, w.nRecords * k / kMergeParts, w.nRecords * (k + 1) / kMergeParts);
    }
    const std::string sMerged = sDir + "/" + w.sName + "_merged";
    const std::string sCat = sDir + "/" + w.sName + "_cat";
    // An untimed merge comes first and is compared with the whole layer, so that no times are
    // printed for a wrong result.
    MergeOnce(sMerged, aParts, SHPIO_MERGE_NO_SYNC);
    bool bSame = true;
    for (const char *pszExt : {".shp", ".shx", ".dbf"})
        bSame = bSame && Slurp(sMerged + pszExt) == Slurp(sWhole + pszExt);
    if (!bSame)
        Fail("the merged layer differs from the layer written whole");
    std::printf("  merge of %d parts (byte for byte the layer written whole):\n", kMergeParts);
    // The times come back in the order of this list, and the rows below pick them by index. Each
    // merge is paired with the cat that treats the disk the same way, without sync or with it.
    const std::vector<double> aTimes = TimeMediansInTurn(
        nRuns, {[&] { RunShell(CatCommand(aParts, sCat, false)); },
                [&] { MergeOnce(sMerged, aParts, SHPIO_MERGE_NO_SYNC); },
                [&] { RunShell(CatCommand(aParts, sCat, true)); }, [&] { MergeOnce(sMerged, aParts, 0); }});
    Row("cat floor (same bytes)", aTimes[0], 0);
    Row("shpio merge, no sync", aTimes[1], aTimes[0], "vs cat");
    Row("cat + sync floor", aTimes[2], 0);
    Row("shpio merge, synced", aTimes[3], aTimes[2], "vs cat + sync");
    std::string sParts;
    for (const std::string &p : aParts)
        sParts += " " + Quote(p);
    // The program starts itself again in its --merge-once mode, so strace sees one merge and the
    // process start but none of the benchmark around it. That mode merges without syncing, to
    // match the cat command counted next.
    const std::string sMergeCalls = SystemCalls(Quote(pszSelf) + " --merge-once " + Quote(sMerged) + sParts, sDir);
    std::printf("    merge: %s\n", sMergeCalls.c_str());
    std::printf("    cat:   %s\n",
                SystemCalls("sh -c " + Quote(CatCommand(aParts, sCat, false)), sDir).c_str());
    std::fflush(stdout);
    // Only the parts are removed; the merged layer and the cat output stay in the directory.
    for (const std::string &p : aParts)
        for (const char *pszExt : {".shp", ".shx", ".dbf"})
            std::remove((p + pszExt).c_str());
}

} // namespace

int main(int argc, char **argv) {
    double dfScale = 1.0;
    int nRuns = 5;
    std::string sDir = "bench-data";
    std::string sOnly;
    bool bPeers = true;
    std::string sMergeOut;
    std::vector<std::string> aMergeIn;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the argument loop past it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--scale")
            dfScale = std::atof(value().c_str());
        else if (a == "--runs")
            nRuns = std::max(1, std::atoi(value().c_str()));
        else if (a == "--dir")
            sDir = value();
        else if (a == "--only")
            sOnly = value();
        else if (a == "--no-peers")
            bPeers = false;
        else if (a == "--merge-once") {
            // Takes all the remaining arguments as parts, so any other option has to come before
            // it.
            sMergeOut = value();
            while (i + 1 < argc)
                aMergeIn.push_back(argv[++i]);
        }
        else {
            // The same text serves for help and for an unknown option; only the exit status
            // differs.
            std::fprintf(stderr, "usage: shpio_bench [--scale F] [--runs N] [--dir DIR] [--only NAME] [--no-peers]\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    // Written as a negation so that NaN is refused too. Text that atof cannot read gives 0 and
    // ends here as well.
    if (!(dfScale > 0))
        Fail("--scale must be above 0");
    if (!sMergeOut.empty()) {
        // One merge and nothing else, for strace to count.
        MergeOnce(sMergeOut, aMergeIn, SHPIO_MERGE_NO_SYNC);
        return 0;
    }
    // The result is not checked because the directory usually exists already. If it cannot be
    // made, for instance because its parent is missing, creating the first file reports the
    // failure.
    mkdir(sDir.c_str(), 0777);

    const std::string sSource = SHPIO_BENCH_SOURCE_DIR;
    // Debian's interpreter, where python3-pyshp installs, before any other.
    const std::string sPython = FileExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string sPyshp = sPython + " " + Quote(sSource + "/bench/peer_pyshp.py");
    const std::string sNodeDir = sSource + "/.peers/node_modules";
    // The variable is set for this one command by the shell that popen starts, and lets the script
    // find packages outside its own directory.
    const std::string sNode = "NODE_PATH=" + Quote(sNodeDir) + " node " + Quote(sSource + "/bench/peer_shapefile.js");

    std::printf("shpio_bench: scale %g, medians of %d runs (peers: 1 run), files in %s/\n", dfScale, nRuns,
                sDir.c_str());
    std::printf("  %-34s %9s  %7s\n", "task", "seconds", "ratio");
    for (const Workload &w : AllWorkloads(dfScale)) {
        // A name that matches no workload skips them all, so only the heading is printed and the
        // exit status is still 0.
        if (!sOnly.empty() && sOnly != w.sName)
            continue;
        const std::string sLib = sDir + "/" + w.sName;
        // The floors write under their own name, because the files at sLib are read again by
        // everything that follows.
        const std::string sFloor = sDir + "/" + w.sName + "_floor";
        std::printf("%s (%ld records, %zu fields)\n", w.sTitle.c_str(), w.nRecords, w.aFields.size());

        // These runs have to come first, since they create the files that the reads below use. The
        // results are in list order: encode floor, refilled object, new object for each record.
        const std::vector<double> aWrites = TimeMediansInTurn(nRuns, {[&] { FloorEncode(w, sFloor); },
                                                                      [&] { ShpioWrite(w, sLib, true); },
                                                                      [&] { ShpioWrite(w, sLib, false); }});
        const double tEncode = aWrites[0];
        const double tWriteReused = aWrites[1];
        const double tWrite = aWrites[2];
        // Read once, outside the timing, and used three ways: the write floor copies all three
        // files, the shape reader takes the first two from memory and the table reader the third.
        const std::vector<std::vector<unsigned char>> aFiles = {Slurp(sLib + ".shp"), Slurp(sLib + ".shx"),
                                                                Slurp(sLib + ".dbf")};
        const double tFwrite = TimeMedian(nRuns, [&] { FloorWrite(aFiles, sFloor); });
        Row("fwrite floor (same bytes)", tFwrite, 0);
        Row("encode floor", tEncode, 0);
        Row("shpio write", tWrite, tEncode, "vs encode floor");
        Row("shpio write, one object refilled", tWriteReused, tEncode, "vs encode floor");
        if (bPeers) {
            const PeerResult r = RunPeer(sPyshp + " write " + Quote(w.sName) + " " + std::to_string(w.nRecords) +
                                         " " + Quote(sDir + "/" + w.sName + "_pyshp"));
            if (r.bRan)
                Row("pyshp write", r.dfSeconds, tEncode, "vs encode floor");
            else
                Skipped("pyshp write", r.sWhy);
        }

        const double tFreadShp = TimeMedian(nRuns, [&] {
            FloorRead(sLib, ".shp");
            FloorRead(sLib, ".shx");
        });
        // The last entry is the floor for the one before it: iterating over features covers shapes
        // and records, so its floor decodes the shapes and also reads the .dbf bytes. The rows
        // below print that floor first.
        const std::vector<double> aShapeReads = TimeMediansInTurn(
            nRuns, {[&] { FloorDecodeShapes(sLib); }, [&] { ShpioReadShapes(sLib); },
                    [&] { ShpioReadShapesFromMemory(aFiles[0], aFiles[1]); }, [&] { ShpioReadReused(sLib); },
                    [&] { ShpioReadBatches(sLib, BatchRecords(w)); }, [&] { ShpioReadBatches(sLib, 0); },
                    [&] { CxxRangeFor(sLib); }, [&] { FloorDecodeShapes(sLib); FloorRead(sLib, ".dbf"); }});
        const double tDecodeShp = aShapeReads[0];
        const double tReadShp = aShapeReads[1];
        Row("fread floor (.shp, .shx)", tFreadShp, 0);
        Row("decode floor, shapes", tDecodeShp, 0);
        Row("shpio read shapes", tReadShp, tDecodeShp, "vs decode floor");
        // Set against the library's own read from files instead of a floor, so the ratio shows
        // what memory input changes.
        Row("shpio read shapes (memory)", aShapeReads[2], tReadShp, "vs from the files");
        Row("shpio read shapes, one reader", aShapeReads[3], tDecodeShp, "vs decode floor");
        Row("shpio batches of 1 MiB of vertices", aShapeReads[4], tDecodeShp, "vs decode floor");
        Row("shpio one batch of every record", aShapeReads[5], tDecodeShp, "vs decode floor");
        Row("decode floor + fread floor (.dbf)", aShapeReads[7], 0);
        Row("C++ range-for over features", aShapeReads[6], aShapeReads[7], "vs shapes + .dbf floors");

        const double tFreadDbf = TimeMedian(nRuns, [&] { FloorRead(sLib, ".dbf"); });
        const std::vector<double> aTableReads =
            TimeMediansInTurn(nRuns, {[&] { FloorDecodeTable(sLib, false); }, [&] { ShpioReadTable(sLib, false); },
                                      [&] { FloorDecodeTable(sLib, true); }, [&] { ShpioReadTable(sLib, true); },
                                      [&] { ShpioReadTableFromMemory(aFiles[2]); }, [&] { ShpioReadColumns(sLib); }});
        const double tDecodeTyped = aTableReads[0];
        const double tReadTyped = aTableReads[1];
        const double tDecodeText = aTableReads[2];
        const double tReadText = aTableReads[3];
        Row("fread floor (.dbf)", tFreadDbf, 0);
        Row("decode floor, table typed", tDecodeTyped, 0);
        Row("shpio read table typed", tReadTyped, tDecodeTyped, "vs decode floor");
        Row("shpio read table typed (memory)", aTableReads[4], tReadTyped, "vs from the file");
        Row("shpio typed columns", aTableReads[5], tDecodeTyped, "vs decode floor");
        Row("copy-and-trim floor, table text", tDecodeText, 0);
        Row("shpio read table text", tReadText, tDecodeText, "vs copy-and-trim floor");

        if (bPeers) {
            // This peer reads the files the library wrote, not those of its own write run. It
            // covers shapes and table in one time, so its floor is the sum of both decode floors.
            const PeerResult r = RunPeer(sPyshp + " read " + Quote(w.sName) + " 0 " + Quote(sLib));
            if (r.bRan)
                Row("pyshp read shapes + table", r.dfSeconds, tDecodeShp + tDecodeTyped, "vs both decode floors");
            else
                Skipped("pyshp read shapes + table", r.sWhy);
            // Tested beforehand, so that a missing package is reported as not installed rather
            // than as a failed script.
            if (FileExists(sNodeDir + "/shapefile")) {
                const PeerResult n = RunPeer(sNode + " " + Quote(sLib));
                if (n.bRan)
                    Row("npm shapefile read shapes + table", n.dfSeconds, tDecodeShp + tDecodeTyped,
                        "vs both decode floors");
                else
                    Skipped("npm shapefile read", n.sWhy);
            } else {
                Skipped("npm shapefile read", "not installed in .peers/");
            }
        }
        if (w.sName == "points")
            BenchMerge(w, sDir, sLib, nRuns, argv[0]);
    }
    return 0;
}
