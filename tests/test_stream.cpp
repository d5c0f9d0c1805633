// Layers read through the caller's I/O (memory blocks, callbacks) answer as
// the same bytes read from files do.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "shp_fixture.h"
#include "shpio.h"
#include "test_dbf_util.h"
#include "test_util.h"

namespace {

using testutil::Bytes;

// Every double the same bits (NaNs included).
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What a handle gives for one record: null, or the whole object (its
// counts and parts, and a hash of the bits of every coordinate).
std::string Describe(const SHPObject *ps) {
    if (ps == nullptr)
        return "null";
    std::string s = std::to_string(ps->nSHPType) + "/" + std::to_string(ps->nShapeId) + "/" +
                    std::to_string(ps->nParts) + "/" + std::to_string(ps->nVertices) + ":";
    for (int i = 0; i < ps->nParts; i++)
        s += std::to_string(ps->panPartStart[i]) + "," + std::to_string(ps->panPartType[i]) + ";";
    // A running xor and multiply makes the order of the values count, so two swapped vertices
    // change the hash. Parts are written out in plain text above, which makes a mismatch there
    // readable.
    uint64_t nHash = 1469598103934665603u;
    auto bits = [&](double v) {
        // Copying the bits keeps apart what a printed number would merge: 0.0 from -0.0, one NaN
        // from another, and values that differ below the six decimals std::to_string prints.
        uint64_t u;
        std::memcpy(&u, &v, 8);
        nHash = (nHash ^ u) * 1099511628211u;
    };
    // Z and M are read whatever the shape type, so an object with vertices must carry all four
    // arrays. A null shape has no vertices and adds only its bounds to the hash.
    for (int i = 0; i < ps->nVertices; i++) {
        bits(ps->padfX[i]);
        bits(ps->padfY[i]);
        bits(ps->padfZ[i]);
        bits(ps->padfM[i]);
    }
    for (double v : {ps->dfXMin, ps->dfYMin, ps->dfZMin, ps->dfMMin, ps->dfXMax, ps->dfYMax, ps->dfZMax, ps->dfMMax})
        bits(v);
    return s + std::to_string(nHash);
}

// Everything a handle answers, with the failure reasons: the open, the
// header, every record (and one past the end).
std::string Answers(SHPHandle h) {
    // A failed open becomes text too, so two failures compare by code and message. The error is
    // read before any other library call can replace it.
    if (h == nullptr)
        return "open failed: " + std::to_string(SHPIOGetLastError()) + " " + SHPIOGetLastErrorMessage();
    int nRecords = 0, nType = 0;
    double adfMin[4], adfMax[4];
    SHPGetInfo(h, &nRecords, &nType, adfMin, adfMax);
    std::string s = std::to_string(nRecords) + " records of type " + std::to_string(nType) + "\n";
    for (int j = 0; j < 4; j++)
        s += std::to_string(adfMin[j]) + " " + std::to_string(adfMax[j]) + "\n";
    // The index runs to nRecords inclusive, so the refusal of a record past the end is part of the
    // answer: 50 records give 51 lines. The cap of 100 keeps a header that claims millions of
    // records from making the loop endless.
    for (int i = 0; i <= nRecords && i < 100; i++) {
        // A successful call leaves an earlier reason standing, so without this a null record could
        // be reported with the error of the one before it.
        SHPIOClearLastError();
        SHPObject *ps = SHPReadObject(h, i);
        s += Describe(ps);
        if (ps == nullptr)
            s += std::string(" ") + std::to_string(SHPIOGetLastError()) + " " + SHPIOGetLastErrorMessage();
        s += "\n";
        SHPDestroyObject(ps);
    }
    // The handle is used up here. Callers pass the result of an open straight in and must not
    // close it again.
    SHPClose(h);
    return s;
}

std::string FileAnswers(const std::string &base) { return Answers(SHPOpen(base.c_str(), "rb")); }

// The base name is passed so that error messages name the same layer as the file run does; the
// comparisons cover message text. Both blocks outlive the handle, as Answers closes it before
// returning.
std::string MemoryAnswers(const std::string &base, const Bytes &shp, const Bytes &shx) {
    return Answers(SHPOpenMemory(base.c_str(), shp.data(), shp.size(), shx.data(), shx.size()));
}

// A layer of a few shape types written by the library.
void WriteLayer(const std::string &base, int nType, int nShapes = 50) {
    SHPHandle h = SHPCreate(base.c_str(), nType);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < nShapes; i++) {
        // Part 0 is vertices 0 to 4, a closed 10 by 10 square; part 1 is vertices 5 to 8, a closed
        // triangle inside it.
        const int anStarts[2] = {0, 5};
        const double adfX[9] = {0, 0, 10, 10, 0, 2, 4, 4, 2};
        double adfY[9] = {0, 10, 10, 0, 0, 2, 2, 4, 2};
        double adfZ[9], adfM[9];
        for (int k = 0; k < 9; k++) {
            // Each shape sits one unit higher than the one before, so shape i spans Y from i to i
            // + 10 and no two have the same extent. The spatial index test relies on this.
            adfY[k] += i;
            adfZ[k] = k * 0.5;
            // With k below 100, M alone tells record and vertex: 207 is vertex 7 of record 2. Z
            // repeats from record to record.
            adfM[k] = i * 100.0 + k;
        }
        // Records 3, 10, 17 and so on are null shapes, seven of the default 50, so each comparison
        // also covers records without coordinates.
        SHPObject *ps = i % 7 == 3 ? SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr)
                                   : SHPCreateObject(nType, -1, 2, anStarts, nullptr, 9, adfX, adfY, adfZ, adfM);
        // ASSERT needs a function returning void, and a failure leaves only this helper: the
        // calling test goes on.
        ASSERT_GE(SHPWriteObject(h, -1, ps), 0);
        SHPDestroyObject(ps);
    }
    // Callers read the files back as soon as this returns, so the handle has to be closed first.
    SHPClose(h);
}

TEST(SHPOpenMemory, ReadsWhatTheFilesHold) {
    testutil::TempDir dir;
    for (int nType : {SHPT_POLYGON, SHPT_ARCZ, SHPT_MULTIPOINTM, SHPT_POINTZ}) {
        const std::string base = dir / ("layer" + std::to_string(nType));
        WriteLayer(base, nType);
        const Bytes shp = testutil::ReadFile(base + ".shp"), shx = testutil::ReadFile(base + ".shx");
        const std::string fromFile = FileAnswers(base);
        // Equal text would also result if both opens failed alike. The leading "50 " proves that
        // the file was opened and has all its records.
        EXPECT_EQ(fromFile.substr(0, 3), "50 ");
        EXPECT_EQ(MemoryAnswers(base, shp, shx), fromFile) << SHPTypeName(nType);
    }
}

// Damaged pairs: each answer (the open, every record, every reason) from
// memory is the one from the files, named alike.
TEST(SHPOpenMemory, DamagedPairsGiveTheAnswersOfFiles) {
    testutil::TempDir dir;
    const std::string base = dir / "damaged";
    // The third record claims 1000000 points and holds none, and its type is not the layer's. The
    // "sound" case therefore has an unusual record as well, whose answer must match too.
    fixture::WritePair(base, SHPT_POINT,
                       {fixture::Contents().Int(SHPT_POINT).Doubles({1, 2}).bytes(),
                        fixture::Contents().Int(SHPT_POINT).Doubles({3, 4}).bytes(),
                        fixture::Contents().Int(SHPT_MULTIPOINT).Doubles({0, 0, 1, 1}).Int(1000000).bytes()});
    const Bytes goodShp = testutil::ReadFile(base + ".shp"), goodShx = testutil::ReadFile(base + ".shx");
    struct Damage {
        const char *what;
        size_t nShpBytes, nShxBytes; // kept of each file
        size_t nAt;                  // a byte of the .shx set to 0xFF, or 0
        uint32_t nShxLengthWords;    // the .shx length field, or 0
    };
    // The .shx is 124 bytes: a 100-byte header and three entries of 8. Keeping 112 cuts the second
    // entry in half. Byte 3 is the last of the file code, and byte 108 the top byte of the second
    // entry's big-endian offset. Lengths count 16-bit words, so 50000000 claims 100,000,000 bytes,
    // or about 12.5 million records.
    const std::vector<Damage> cases = {
        {"sound", goodShp.size(), goodShx.size(), 0, 0},
        {"empty .shp", 0, goodShx.size(), 0, 0},
        {"short .shp header", 60, goodShx.size(), 0, 0},
        {"empty .shx", goodShp.size(), 0, 0, 0},
        {".shp cut in a record", goodShp.size() - 10, goodShx.size(), 0, 0},
        {".shp holding the header only", 100, goodShx.size(), 0, 0},
        {".shx cut in its entries", goodShp.size(), 112, 0, 0},
        {"bad file code", goodShp.size(), goodShx.size(), 3, 0},
        {"entry pointing past the .shp", goodShp.size(), goodShx.size(), 108, 0},
        {".shx claiming many records", goodShp.size(), goodShx.size(), 0, 50000000},
        {".shx claiming too many records", goodShp.size(), goodShx.size(), 0, 0xFFFFFFFF},
    };
    for (const Damage &c : cases) {
        Bytes shp(goodShp.begin(), goodShp.begin() + static_cast<ptrdiff_t>(c.nShpBytes));
        Bytes shx(goodShx.begin(), goodShx.begin() + static_cast<ptrdiff_t>(c.nShxBytes));
        // Patches come after the cut, so a case that sets a byte or the length must keep enough of
        // the .shx to hold it. The cases that shorten a file leave both at 0.
        if (c.nAt > 0)
            shx[c.nAt] = 0xFF;
        if (c.nShxLengthWords > 0)
            testutil::PutBE32(shx, 24, c.nShxLengthWords);
        // Each case overwrites both files of one layer, so nothing of the previous case remains,
        // and both runs report the same name.
        const std::string layer = dir / "case";
        testutil::WriteFile(layer + ".shp", shp);
        testutil::WriteFile(layer + ".shx", shx);
        EXPECT_EQ(MemoryAnswers(layer, shp, shx), FileAnswers(layer)) << c.what;
    }
}

// A source of bytes through callbacks, giving at most nChunk bytes a call
// and failing reads from nFailFrom on; counts its calls and closes.
struct Source {
    Bytes bytes;
    size_t nChunk = SIZE_MAX;
    int64_t nFailFrom = INT64_MAX;
    int nReads = 0;
    int nCloses = 0;

    static int64_t ReadAt(void *p, int64_t nOffset, void *pBuf, size_t nBytes) {
        auto *s = static_cast<Source *>(p);
        s->nReads++;
        // A read that merely reaches past the limit fails whole instead of coming back short: with
        // a limit of 200000, 10 bytes at 199990 succeed and 20 fail.
        if (nOffset + static_cast<int64_t>(nBytes) > s->nFailFrom) {
            errno = EIO;
            return -1;
        }
        // End of data is 0, not an error. Returning here also keeps the unsigned subtraction below
        // from wrapping.
        if (nOffset >= static_cast<int64_t>(s->bytes.size()))
            return 0;
        // The shortest of the three wins: asked for 100 bytes with nChunk 7, it gives 7, and the
        // caller has to come back for the rest.
        const size_t n = std::min({nBytes, s->nChunk, s->bytes.size() - static_cast<size_t>(nOffset)});
        std::memcpy(pBuf, s->bytes.data() + nOffset, n);
        return static_cast<int64_t>(n);
    }
    static void Close(void *p) { static_cast<Source *>(p)->nCloses++; }

    // The stream points back at this Source, which must stay in place until the close. The size is
    // taken now, so a Source given new bytes needs a new Stream. The name is kept as a bare
    // pointer, so its string must live on as well.
    SHPIOStream Stream(const char *pszName) {
        SHPIOStream st{};
        st.pszName = pszName;
        st.pUserData = this;
        st.pfnReadAt = ReadAt;
        st.nSize = static_cast<int64_t>(bytes.size());
        st.pfnClose = Close;
        return st;
    }
};

TEST(SHPOpenStreams, ReadsThroughCallbacksThatGiveLittleAtATime) {
    testutil::TempDir dir;
    const std::string base = dir / "layer";
    WriteLayer(base, SHPT_POLYGONZ);
    Source shp, shx;
    shp.bytes = testutil::ReadFile(base + ".shp");
    shx.bytes = testutil::ReadFile(base + ".shx");
    shp.nChunk = 7; // every read of the stream takes many calls
    // The streams carry the real file names so that failure messages match those of the file run.
    // Named strings keep the pointers valid while the handle is open.
    const std::string shpName = base + ".shp", shxName = base + ".shx";
    const SHPIOStream sShp = shp.Stream(shpName.c_str()), sShx = shx.Stream(shxName.c_str());
    const std::string fromFile = FileAnswers(base);
    EXPECT_EQ(Answers(SHPOpenStreams(&sShp, &sShx)), fromFile);
    // At 7 bytes a call the 100-byte header alone takes 15 calls, so a count this low would mean
    // the chunk limit was not in force.
    EXPECT_GT(shp.nReads, 100);
    EXPECT_EQ(shp.nCloses, 1);
    EXPECT_EQ(shx.nCloses, 1);
}

TEST(SHPOpenStreams, AFailingReadIsAnIOErrorNamingTheStream) {
    testutil::TempDir dir;
    const std::string base = dir / "layer";
    WriteLayer(base, SHPT_ARC);
    Source shp, shx;
    shp.bytes = testutil::ReadFile(base + ".shp");
    shx.bytes = testutil::ReadFile(base + ".shx");

    // The header cannot be read: the open fails.
    shx.nFailFrom = 0;
    SHPIOStream sShp = shp.Stream("zip/a.shp"), sShx = shx.Stream("zip/a.shx");
    EXPECT_EQ(SHPOpenStreams(&sShp, &sShx), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_IO);
    EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find("zip/a.shx"), std::string::npos)
        << SHPIOGetLastErrorMessage();
    // The open takes over both streams even when it fails, so each is closed once, the .shp too
    // although only the .shx failed.
    EXPECT_EQ(shp.nCloses, 1);
    EXPECT_EQ(shx.nCloses, 1);

    // Past 200 000 bytes nothing can be read: the records there fail alone,
    // as I/O errors, and those before read.
    shx.nFailFrom = INT64_MAX;
    shp.nFailFrom = 200000;
    testutil::TempDir bigDir;
    const std::string big = bigDir / "big";
    // A shape takes 204 bytes with its record header and a null one 12, so 2000 records make about
    // 353,000 bytes. The limit of 200000 falls near record 1130, leaving hundreds on each side.
    WriteLayer(big, SHPT_ARC, 2000);
    shp.bytes = testutil::ReadFile(big + ".shp");
    shx.bytes = testutil::ReadFile(big + ".shx");
    ASSERT_GT(shp.bytes.size(), 300000u);
    sShp = shp.Stream("zip/big.shp");
    sShx = shx.Stream("zip/big.shx");
    SHPHandle h = SHPOpenStreams(&sShp, &sShx);
    ASSERT_NE(h, nullptr) << SHPIOGetLastErrorMessage();
    int nRead = 0, nFailed = 0;
    for (int i = 0; i < h->nRecords; i++) {
        SHPIOClearLastError();
        SHPObject *ps = SHPReadObject(h, i);
        if (ps != nullptr) {
            nRead++;
            // Records lie in the file in order of number, so once one crosses the limit all later
            // ones must fail as well.
            EXPECT_EQ(nFailed, 0) << "record " << i << " read after a failed one";
        } else {
            nFailed++;
            EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_IO) << i;
            EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find("zip/big.shp"), std::string::npos);
        }
        SHPDestroyObject(ps);
    }
    EXPECT_GT(nRead, 100);
    EXPECT_GT(nFailed, 100);
    SHPClose(h);
    // The counter was not reset: one close is from the failed open above, one from this handle.
    EXPECT_EQ(shp.nCloses, 2);
}

TEST(SHPOpenStreams, BadStreamsAreRefusedAndClosedOnce) {
    Source a, b;
    a.bytes.assign(200, 0);
    b.bytes.assign(200, 0);
    SHPIOStream sA = a.Stream("a"), sB = b.Stream("b");
    // The copies keep b's user data, so closing any of them counts in b.nCloses.
    SHPIOStream sNoRead = sB;
    sNoRead.pfnReadAt = nullptr;
    SHPIOStream sNegative = sB;
    sNegative.nSize = -1;
    struct Bad {
        const SHPIOStream *psShp, *psShx;
        int nClosesA, nClosesB;
    };
    // A null stream has nothing to close, but its partner is still closed. In the last case the
    // streams trade places: b's is the .shp and a's the .shx.
    for (const Bad &c : {Bad{nullptr, &sB, 0, 1}, Bad{&sA, nullptr, 1, 0}, Bad{&sA, &sNoRead, 1, 1},
                         Bad{&sNegative, &sA, 1, 1}}) {
        a.nCloses = b.nCloses = 0;
        SHPIOClearLastError();
        EXPECT_EQ(SHPOpenStreams(c.psShp, c.psShx), nullptr);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
        EXPECT_EQ(a.nCloses, c.nClosesA);
        EXPECT_EQ(b.nCloses, c.nClosesB);
    }
    b.nCloses = 0;
    EXPECT_EQ(DBFOpenStream(&sNegative), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(b.nCloses, 1);
    EXPECT_EQ(DBFOpenStream(nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(SHPOpenMemory("x", nullptr, 10, nullptr, 0), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(DBFOpenMemory("x", nullptr, 10), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

// What a table answers: the open, the schema and every value.
std::string TableAnswers(DBFHandle h) {
    if (h == nullptr)
        return "open failed: " + std::to_string(SHPIOGetLastError()) + " " + SHPIOGetLastErrorMessage();
    std::string s = std::to_string(DBFGetRecordCount(h)) + " records, driver " +
                    std::to_string(DBFGetLanguageDriver(h)) + "\n";
    for (int f = 0; f < DBFGetFieldCount(h); f++) {
        char szName[12];
        int nWidth = 0, nDecimals = 0;
        // The call fills szName before the concatenation reads it, since both operands are
        // evaluated before the operator runs.
        s += std::to_string(DBFGetFieldInfo(h, f, szName, &nWidth, &nDecimals)) + szName + "\n";
    }
    for (int r = 0; r <= DBFGetRecordCount(h) && r < 100; r++) {
        for (int f = 0; f < DBFGetFieldCount(h); f++) {
            SHPIOClearLastError();
            const char *psz = DBFReadStringAttribute(h, r, f);
            // The text is copied into s at once, before the next read can touch the library's
            // buffer.
            s += psz ? std::string("\"") + psz + "\" " : "null(" + std::string(SHPIOGetLastErrorMessage()) + ") ";
        }
        s += "\n";
    }
    DBFClose(h);
    return s;
}

TEST(DBFOpenMemory, ReadsWhatTheFileHoldsDamagedOrNot) {
    testutil::TempDir dir;
    const std::string base = dir / "t";
    const Bytes good = dbftest::CraftTable({{"NAME", 'C', 10, 0}, {"POP", 'N', 8, 0}},
                                           {" Oslo      00000042", " Bergen    00001234", "*Gone      00000000"});
    struct Damage {
        const char *what;
        size_t nBytes;
        size_t nAt;
        unsigned char byValue;
    };
    // Byte 4 is the low byte of the record count, which turns 3 into 127. Byte 9 is the high byte
    // of the header length, making it at least 16384. Byte 29 is the language driver. The cut at
    // 50 falls in the first field descriptor, and the one 12 bytes from the end in the last
    // record.
    const std::vector<Damage> cases = {
        {"sound", good.size(), 0, 0},
        {"empty", 0, 0, 0},
        {"short header", 20, 0, 0},
        {"cut in the descriptors", 50, 0, 0},
        {"cut in a record", good.size() - 12, 0, 0},
        {"record count past the file", good.size(), 4, 0x7F},
        {"header length past the file", good.size(), 9, 0x40},
        {"record length 0", good.size(), 10, 0},
        {"language driver", good.size(), 29, 0xC9},
    };
    for (const Damage &c : cases) {
        Bytes bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(c.nBytes));
        if (c.nAt > 0) {
            bytes[c.nAt] = c.byValue;
            // The record length takes two bytes, low byte first, so both must be cleared for it to
            // be 0.
            if (c.nAt == 10)
                bytes[11] = 0;
        }
        testutil::WriteFile(base + ".dbf", bytes);
        EXPECT_EQ(TableAnswers(DBFOpenMemory(base.c_str(), bytes.data(), bytes.size())),
                  TableAnswers(DBFOpen(base.c_str(), "rb")))
            << c.what;
    }
}

TEST(DBFOpenStream, IsReadOnly) {
    const Bytes table = dbftest::CraftTable({{"NAME", 'C', 10, 0}}, {" Oslo      "});
    DBFHandle h = DBFOpenMemory(nullptr, table.data(), table.size());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(DBFReadStringAttribute(h, 0, 0), "Oslo");
    EXPECT_EQ(DBFWriteStringAttribute(h, 0, 0, "Bergen"), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_READ_ONLY);
    // The refused write must not spoil the handle: a checked close still reports success.
    EXPECT_EQ(DBFCloseChecked(h), 1);
}

// The readers of a handle without a file descriptor read through its
// stream, and give what SHPReadObject gives.
TEST(SHPOpenMemory, ReadersAndIndexesWorkWithoutADescriptor) {
    testutil::TempDir dir;
    const std::string base = dir / "layer";
    WriteLayer(base, SHPT_POLYGON);
    const Bytes shp = testutil::ReadFile(base + ".shp"), shx = testutil::ReadFile(base + ".shx");
    SHPHandle h = SHPOpenMemory(base.c_str(), shp.data(), shp.size(), shx.data(), shx.size());
    ASSERT_NE(h, nullptr);
    SHPReader r = SHPCreateReader(h);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < h->nRecords; i++) {
        SHPObject *ps = SHPReadObject(h, i);
        SHPObject *psReader = SHPReaderReadObject(r, i);
        ASSERT_NE(psReader, nullptr) << i;
        EXPECT_EQ(psReader->nVertices, ps->nVertices) << i;
        // Y is the coordinate that shifts with the record number, so a reader returning the wrong
        // shape would show here.
        for (int k = 0; k < ps->nVertices; k++)
            EXPECT_TRUE(SameBits(psReader->padfY[k], ps->padfY[k])) << i;
        SHPDestroyObject(ps);
    }
    SHPBatch sBatch{};
    EXPECT_EQ(SHPReadBatch(r, 0, h->nRecords, 0, &sBatch), h->nRecords);
    SHPFreeBatch(&sBatch);
    SHPDestroyReader(r);

    SHPSpatialIndex *psIndex = SHPCreateSpatialIndex(h);
    ASSERT_NE(psIndex, nullptr) << SHPIOGetLastErrorMessage();
    // Shape 35 spans X 0 to 10 and Y 35 to 45, so it overlaps this window; hits are certain
    // although some neighbours, such as 38, are null.
    const double adfMin[4] = {1, 40.5, 0, 0}, adfMax[4] = {3, 41, 0, 0};
    int nHits = 0;
    int *panHits = SHPSearchSpatialIndex(psIndex, adfMin, adfMax, &nHits);
    EXPECT_GT(nHits, 0);
    free(panHits);
    SHPDestroySpatialIndex(psIndex);
    SHPClose(h);

    // An index file written beside the layer's files serves the same bytes
    // in memory.
    SHPHandle hFile = SHPOpen(base.c_str(), "rb");
    psIndex = SHPCreateSpatialIndex(hFile);
    ASSERT_EQ(SHPWriteSpatialIndex(psIndex, base.c_str()), 1) << SHPIOGetLastErrorMessage();
    SHPDestroySpatialIndex(psIndex);
    SHPClose(hFile);
    h = SHPOpenMemory(base.c_str(), shp.data(), shp.size(), shx.data(), shx.size());
    // SHPReadSpatialIndex gives null when it refuses the file, whereas SHPOpenSpatialIndex would
    // build a new index and hide the refusal.
    psIndex = SHPReadSpatialIndex(h, base.c_str());
    EXPECT_NE(psIndex, nullptr) << SHPIOGetLastErrorMessage();
    SHPDestroySpatialIndex(psIndex);
    SHPClose(h);
}

TEST(SHPOpenMemory, OutOfMemoryFailsWithAReasonAndLeaksNothing) {
    testutil::TempDir dir;
    const std::string base = dir / "layer";
    WriteLayer(base, SHPT_ARC);
    const Bytes shp = testutil::ReadFile(base + ".shp"), shx = testutil::ReadFile(base + ".shx");
    const Bytes table = dbftest::CraftTable({{"NAME", 'C', 10, 0}}, {" Oslo      "});
    for (int bTable = 0; bTable < 2; bTable++) {
        // Each round fails one allocation later than the last, so every allocation of the open
        // gets its turn.
        for (long k = 1; k < 200; k++) {
            SHPIOClearLastError();
            ShpioFailAllocationAt(k);
            bool bOpened;
            if (bTable) {
                DBFHandle h = DBFOpenMemory("t", table.data(), table.size());
                bOpened = h != nullptr;
                DBFClose(h);
            } else {
                SHPHandle h = SHPOpenMemory("l", shp.data(), shp.size(), shx.data(), shx.size());
                bOpened = h != nullptr;
                SHPClose(h);
            }
            // The count is read before the next call resets the hook, and after the close, so it
            // covers the whole round.
            const long nSeen = ShpioAllocationsSeen();
            ShpioFailAllocationAt(0);
            // An open may survive a failed allocation, but if it does fail, the reason must be the
            // lack of memory.
            if (!bOpened) {
                EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY) << k;
            }
            // Fewer than k allocations means the failure never struck: if a round makes 12, k = 13
            // sees 12 and ends the loop.
            if (nSeen < k)
                break;
        }
    }
}

} // namespace
