// Attribute table files: the bytes of the header and descriptors, opening
// and refusing tables, the record cache and when it reaches the file.
#include <shpio.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "test_dbf_util.h"

namespace {

using dbftest::Bytes;
using dbftest::CraftTable;
using dbftest::Field;
using dbftest::Layout;
using dbftest::Open;
using dbftest::Own;
using dbftest::Slice;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

TEST(DbfFile, EmptyTableIs33Bytes) {
    TempDir dir;
    DBFHandle h = DBFCreate((dir / "out").c_str());
    ASSERT_NE(h, nullptr);
    DBFClose(h);
    // Bytes 8 and 9 hold the header length, 0x21 = 33: 32 fixed bytes and the 0x0D terminator.
    // Bytes 10 and 11 hold the record length, 1 for the flag byte alone. The date in bytes 1 to 3
    // stays 0 here, while the next test, which writes a record, expects one.
    Bytes expected = {3, 0, 0, 0, 0, 0, 0, 0, 0x21, 0, 1, 0};
    expected.resize(32, 0);
    expected.push_back(0x0D);
    EXPECT_EQ(ReadFile(dir / "out.dbf"), expected);
}

TEST(DbfFile, TwoFieldTableWithOneRecordIsLaidOutByteForByte) {
    TempDir dir;
    // The extension passed in is replaced: a table created as roads.shp is found below as
    // roads.dbf.
    DBFHandle h = DBFCreate((dir / "roads.shp").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFAddField(h, "NAME", DBFT_STRING, 20, 0), 0);
    ASSERT_EQ(DBFAddField(h, "VALUE", DBFT_DOUBLE, 10, 3), 1);
    EXPECT_EQ(DBFWriteStringAttribute(h, 0, 0, "Main Street"), 1);
    EXPECT_EQ(DBFWriteDoubleAttribute(h, 0, 1, 3.14159), 1);
    DBFClose(h);

    // The header length is 32 + 2 * 32 + 1 = 97 = 0x61, and the record length is 1 + 20 + 10 = 31
    // = 0x1F. Both are stored low byte first, as is the record count of 1.
    Bytes expected = {3, 95, 7, 26, 1, 0, 0, 0, 0x61, 0, 0x1F, 0};
    expected.resize(32, 0);
    Bytes name(32, 0), value(32, 0);
    std::memcpy(name.data(), "NAME", 4);
    // In a descriptor, byte 11 is the type letter, byte 16 the width and byte 17 the number of
    // decimals.
    name[11] = 'C';
    name[16] = 0x14;
    std::memcpy(value.data(), "VALUE", 5);
    value[11] = 'N';
    value[16] = 0x0A;
    value[17] = 0x03;
    expected.insert(expected.end(), name.begin(), name.end());
    expected.insert(expected.end(), value.begin(), value.end());
    expected.push_back(0x0D);
    // Text is padded on the right to its 20 characters. The number is rounded to 3 decimals and
    // padded on the left to 10, so 3.14159 becomes five spaces and "3.142".
    const std::string record = " Main Street              3.142";
    expected.insert(expected.end(), record.begin(), record.end());
    // This checks the expectation itself, 97 header bytes and 31 record bytes, before it is
    // compared with the file.
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(ReadFile(dir / "roads.dbf"), expected);
}

TEST(DbfFile, DescriptorBytesByType) {
    struct Case {
        DBFFieldType eType;
        int nWidth, nDecimals;
        char chLetter;
        unsigned char b16, b17;
    };
    // A text width uses bytes 16 and 17 as one number, low byte first: 300 = 0x012C gives 0x2C and
    // 0x01. Numbers keep byte 17 for their decimals. A date asked for with width 12 is still
    // stored with 8.
    const Case aCases[] = {
        {DBFT_STRING, 20, 0, 'C', 0x14, 0x00},  {DBFT_STRING, 300, 0, 'C', 0x2C, 0x01},
        {DBFT_STRING, 65534, 0, 'C', 0xFE, 0xFF}, {DBFT_INTEGER, 10, 0, 'N', 0x0A, 0x00},
        {DBFT_DOUBLE, 12, 4, 'N', 0x0C, 0x04},  {DBFT_LOGICAL, 1, 0, 'L', 0x01, 0x00},
        {DBFT_DATE, 8, 0, 'D', 0x08, 0x00},     {DBFT_DATE, 12, 0, 'D', 0x08, 0x00},
    };
    for (const auto &c : aCases) {
        TempDir dir;
        DBFHandle h = DBFCreate((dir / "t").c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(DBFAddField(h, "FIELDNAME", c.eType, c.nWidth, c.nDecimals), 0);
        DBFClose(h);
        const Bytes b = ReadFile(dir / "t.dbf");
        // No record is written, so the file is just the 32 fixed bytes, one descriptor and the
        // terminator.
        ASSERT_EQ(b.size(), 65u);
        Bytes expected(32, 0);
        std::memcpy(expected.data(), "FIELDNAME", 9);
        expected[11] = static_cast<unsigned char>(c.chLetter);
        expected[16] = c.b16;
        expected[17] = c.b17;
        EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 64), expected) << c.chLetter << " width " << c.nWidth;
        EXPECT_EQ(b[64], 0x0D);

        // The width reads back the same after reopening (a date is 8).
        auto t = Open(dir / "t", "rb");
        ASSERT_NE(t, nullptr);
        int nWidth = -1, nDecimals = -1;
        DBFGetFieldInfo(t.get(), 0, nullptr, &nWidth, &nDecimals);
        EXPECT_EQ(nWidth, c.eType == DBFT_DATE ? 8 : c.nWidth);
        EXPECT_EQ(nDecimals, c.nDecimals);
        // The record length is one more than the width, for the flag byte in front of the fields.
        EXPECT_EQ(t->nRecordLength, 1 + nWidth);
    }
}

TEST(DbfFile, Bytes16And17ReadByTypeLetter) {
    struct Case {
        char chType;
        int nWidth, nDecimals;
    };
    // The same two bytes, 0x0A and 0x02, are read in two ways. For 'N' and 'F' they are width 10
    // with 2 decimals. For the other letters, the unknown 'X' included, they are one width, 10 + 2
    // * 256 = 522, with no decimals.
    const Case aCases[] = {{'N', 10, 2}, {'F', 10, 2}, {'C', 522, 0}, {'L', 522, 0}, {'D', 522, 0}, {'X', 522, 0}};
    for (const auto &c : aCases) {
        TempDir dir;
        // The record length is set to 600 so that a field of 522 bytes and the flag byte fit; a
        // field reaching past the record would make the open fail.
        WriteFile(dir / "t.dbf", CraftTable({{"A", c.chType, 0x0A, 0x02}}, {}, Layout{-1, 600}));
        auto t = Open(dir / "t", "rb");
        ASSERT_NE(t, nullptr) << c.chType;
        int nWidth = -1, nDecimals = -1;
        DBFGetFieldInfo(t.get(), 0, nullptr, &nWidth, &nDecimals);
        EXPECT_EQ(nWidth, c.nWidth) << c.chType;
        EXPECT_EQ(nDecimals, c.nDecimals) << c.chType;
        EXPECT_EQ(DBFGetNativeFieldType(t.get(), 0), c.chType);
    }
}

TEST(DbfFile, HeaderLengthDecidesFieldsAndFirstRecord) {
    struct Case {
        int nHeaderLength;
        bool bTerminator;
        int nFields;
    };
    // 96: two descriptors and no terminator, as other programs write
    // them; 100: two descriptors, a terminator and three spare bytes;
    // 33: no fields.
    const Case aCases[] = {{96, false, 2}, {97, true, 2}, {100, true, 2}, {127, true, 2}, {33, true, 0}};
    // The field count follows from the header length, not from the terminator. All cases agree
    // with (length - 32) / 32 rounded down: 127 gives 95 / 32 = 2, and 33 gives 0.
    for (const auto &c : aCases) {
        TempDir dir;
        std::vector<Field> fields;
        if (c.nFields == 2)
            fields = {{"A", 'C', 3, 0}, {"B", 'N', 2, 0}};
        // The two fields take 3 and 2 characters after the flag byte. A table without fields still
        // has records, each just a flag byte.
        const std::string record = c.nFields == 2 ? " abc42" : " ";
        WriteFile(dir / "t.dbf",
                  CraftTable(fields, {record}, Layout{c.nHeaderLength, -1, -1, c.bTerminator}));
        auto t = Open(dir / "t", "rb");
        ASSERT_NE(t, nullptr) << c.nHeaderLength;
        EXPECT_EQ(DBFGetFieldCount(t.get()), c.nFields);
        EXPECT_EQ(t->nHeaderLength, c.nHeaderLength);
        const char *pszTuple = DBFReadTuple(t.get(), 0);
        ASSERT_NE(pszTuple, nullptr);
        // The tuple matches only if reading starts exactly at the stated header length; skipping
        // to just behind the terminator would return spare bytes in the 100 and 127 cases.
        EXPECT_EQ(std::string(pszTuple, record.size()), record);
    }
}

TEST(DbfFile, OpenRefusesHeadersItCannotTrust) {
    const std::vector<Field> fields = {{"A", 'C', 10, 0}};
    const Bytes good = CraftTable(fields, {" 0123456789"});
    struct Case {
        const char *pszWhat;
        Bytes file;
    };
    // The fixed part of the header is 32 bytes, so 31 is the longest file that is still too short
    // for it.
    Bytes shortHeader(good.begin(), good.begin() + 31);
    // The only descriptor spans bytes 32 to 63; cutting at 50 leaves it incomplete.
    Bytes cutDescriptors(good.begin(), good.begin() + 50);
    Bytes beyond = CraftTable(fields, {}, Layout{4000});
    beyond.resize(200);
    // A 10-wide field and the flag byte need 11 bytes, so a record length of 10 is one too few.
    // Two 5-wide fields also need 11, which shows that the widths are added up. The wide text
    // field is 0x0A + 0x02 * 256 = 522 bytes, far beyond its record of 100.
    const Case aCases[] = {
        {"empty file", {}},
        {"31 bytes", shortHeader},
        {"header length 32", CraftTable(fields, {}, Layout{32})},
        {"header length 20", CraftTable({}, {}, Layout{20})},
        {"header length 0", CraftTable({}, {}, Layout{0})},
        {"descriptors cut short", cutDescriptors},
        {"header length beyond the file", beyond},
        {"record length 0", CraftTable(fields, {}, Layout{-1, 0})},
        {"field past the record", CraftTable(fields, {}, Layout{-1, 10})},
        {"second field past the record", CraftTable({{"A", 'C', 5, 0}, {"B", 'N', 5, 0}}, {}, Layout{-1, 10})},
        {"wide text field past the record", CraftTable({{"A", 'C', 0x0A, 0x02}}, {}, Layout{-1, 100})},
    };
    for (const auto &c : aCases) {
        TempDir dir;
        WriteFile(dir / "t.dbf", c.file);
        EXPECT_EQ(DBFOpen((dir / "t").c_str(), "rb"), nullptr) << c.pszWhat;
        EXPECT_EQ(DBFOpen((dir / "t").c_str(), "rb+"), nullptr) << c.pszWhat;
        // Both opens must leave the file as it was, even the one that asked for write access.
        EXPECT_EQ(ReadFile(dir / "t.dbf"), c.file) << c.pszWhat;
    }
    TempDir dir;
    WriteFile(dir / "t.dbf", good);
    // The unaltered table opens, so the refusals above come from the change made in each case and
    // not from the common base.
    EXPECT_NE(Open(dir / "t", "rb"), nullptr);
}

TEST(DbfFile, AccessTextsAreMatchedExactly) {
    TempDir dir;
    const char *apszRefused[] = {"w", "a", "rw", "R", "", "wb", "r+w", "rb+ "};
    for (const char *pszAccess : apszRefused) {
        // The first path names no file and the second a valid table, so the second refusal can
        // only come from the access text. The check after the loop makes sure that a text like "w"
        // did not create the missing file.
        EXPECT_EQ(DBFOpen((dir / "none").c_str(), pszAccess), nullptr) << pszAccess;
        WriteFile(dir / "t.dbf", CraftTable({}, {}));
        EXPECT_EQ(DBFOpen((dir / "t").c_str(), pszAccess), nullptr) << pszAccess;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "none.dbf"));
    EXPECT_EQ(DBFOpen((dir / "t").c_str(), nullptr), nullptr);
    EXPECT_EQ(DBFOpen(nullptr, "rb"), nullptr);

    struct Case {
        const char *pszAccess;
        int bReadOnly;
    };
    // The "b" may be left out, and it may stand before or after the plus sign.
    const Case aAccepted[] = {{"r", 1}, {"rb", 1}, {"r+", 0}, {"rb+", 0}, {"r+b", 0}};
    for (const auto &c : aAccepted) {
        auto t = Open(dir / "t", c.pszAccess);
        ASSERT_NE(t, nullptr) << c.pszAccess;
        EXPECT_EQ(t->bReadOnly, c.bReadOnly) << c.pszAccess;
    }
}

TEST(DbfFile, ExtensionIsTriedLowerThenUpperCase) {
    TempDir dir;
    WriteFile(dir / "roads.DBF", CraftTable({}, {" ", " "}));
    // The .shp of the given path is dropped first. Then roads.dbf is looked for, and after it
    // roads.DBF, which exists.
    auto t = Open(dir / "roads.shp", "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 2);
    // Only the two uniform spellings are tried, so a mixed-case extension is not found. This check
    // needs a file system that tells upper from lower case.
    WriteFile(dir / "lanes.Dbf", CraftTable({}, {}));
    EXPECT_EQ(DBFOpen((dir / "lanes").c_str(), "r"), nullptr);
    // A dot in a folder name is no extension.
    std::filesystem::create_directories(dir / "data.old");
    // Cutting the path at its last dot would leave "data" and lose the folder, so the dot must be
    // looked for in the file name alone.
    WriteFile(dir / "data.old/roads.dbf", CraftTable({}, {" "}));
    EXPECT_NE(Open(dir / "data.old/roads", "rb"), nullptr);
}

TEST(DbfFile, CreateEmptiesAnExistingFileAndHoldsOneZeroByteUntilTheHeader) {
    TempDir dir;
    WriteFile(dir / "t.dbf", Bytes(500, 'x'));
    DBFHandle h = DBFCreate((dir / "t.dbf").c_str());
    ASSERT_NE(h, nullptr);
    // Until the header is written the handle describes the empty table: 33 header bytes and
    // records of one flag byte.
    EXPECT_EQ(h->bNoHeader, 1);
    EXPECT_EQ(h->nHeaderLength, 33);
    EXPECT_EQ(h->nRecordLength, 1);
    ASSERT_EQ(DBFAddField(h, "A", DBFT_STRING, 4, 0), 0);
    // Adding a field changes only the handle. The 500 old bytes are gone, a single zero byte holds
    // the place, and the header with its descriptor follows at close.
    EXPECT_EQ(ReadFile(dir / "t.dbf"), Bytes{0});
    DBFClose(h);
    EXPECT_EQ(ReadFile(dir / "t.dbf").size(), 65u);

    // The folder is not created on the way, so a path into a missing one fails.
    EXPECT_EQ(DBFCreate((dir / "missing/t").c_str()), nullptr);
    EXPECT_EQ(DBFCreate(nullptr), nullptr);
}

TEST(DbfFile, RecordCountBeyondTheFileStillOpens) {
    TempDir dir;
    std::vector<std::string> records(10, " abc");
    // The header claims 1000 records over a file of 10. The count is reported as claimed, and
    // record 9, the last one present, can still be read.
    WriteFile(dir / "t.dbf", CraftTable({{"A", 'C', 3, 0}}, records, Layout{-1, -1, 1000}));
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 1000);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 9, 0), "abc");

    // A count past what an int holds reaches as far as an int can.
    WriteFile(dir / "u.dbf", CraftTable({{"A", 'C', 3, 0}}, records, Layout{-1, -1, 0xFFFFFFFFLL}));
    auto u = Open(dir / "u", "rb");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(DBFGetRecordCount(u.get()), INT_MAX);
    EXPECT_STREQ(DBFReadStringAttribute(u.get(), 9, 0), "abc");
    EXPECT_EQ(DBFWriteStringAttribute(u.get(), INT_MAX, 0, "x"), 0);
    EXPECT_EQ(DBFGetRecordCount(u.get()), INT_MAX);
}

TEST(DbfFile, ReadOnlyOpenLeavesTheFileIdentical) {
    TempDir dir;
    // The second record is marked deleted and holds "****", "00000000" and "?" in place of values,
    // so the read calls meet unusual content as well as ordinary values.
    const Bytes original = CraftTable({{"NAME", 'C', 5, 0}, {"N", 'N', 4, 1}, {"D", 'D', 8, 0}, {"L", 'L', 1, 0}},
                                      {" abc   1.520240101T", "*ab   ****00000000?"}, Layout{-1, -1, -1, true, 0x83});
    WriteFile(dir / "t.dbf", original);
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    for (int r = 0; r < 2; r++) {
        for (int f = 0; f < 4; f++) {
            // The results are dropped on purpose: this loop only has to show that no reading call,
            // on any field, changes the file.
            DBFReadStringAttribute(t.get(), r, f);
            DBFReadDoubleAttribute(t.get(), r, f);
            DBFReadDateAttribute(t.get(), r, f);
            DBFIsAttributeNULL(t.get(), r, f);
        }
        DBFReadTuple(t.get(), r);
    }
    // Writes are refused: they could never reach a read-only file.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 0, 0, "zzz"), 0);
    // Index 2 would append a third record. The count checked below must stay at 2, so a refused
    // append may not raise it first.
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), 2, 1, 5), 0);
    EXPECT_EQ(DBFWriteNULLAttribute(t.get(), 1, 0), 0);
    EXPECT_EQ(DBFWriteAttributeDirectly(t.get(), 0, 0, "x"), 0);
    EXPECT_EQ(DBFWriteTuple(t.get(), 0, " zzzzz   1.520240101T"), 0);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 2);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 0, 0), "abc");
    EXPECT_EQ(t->bUpdated, 0);
    // The table is closed before the file is compared, because a changed header date would appear
    // only at close.
    t.reset();
    EXPECT_EQ(ReadFile(dir / "t.dbf"), original);
}

// Five records of one 4-wide text field.
Bytes FiveRecords(unsigned char byVersion = 3) {
    Bytes b = CraftTable({{"A", 'C', 4, 0}}, {" r0  ", " r1  ", " r2  ", " r3  ", " r4  "},
                         Layout{-1, -1, -1, true, byVersion});
    // Bytes 12 to 31 get the values 0xAC to 0xBF, each one different, so a byte that is cleared or
    // moved by an update shows in the comparison.
    for (int i = 12; i < 32; i++)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>(0xA0 + i); // reserved bytes of another program
    return b;
}

TEST(DbfFile, UpdateRewritesTheRecordAndOnlyTheCountAndDateOfTheHeader) {
    // The version byte 0x83 has to survive an update as well; it is not set back to the 3 that new
    // tables get.
    for (unsigned char byVersion : {0x03, 0x83}) {
        TempDir dir;
        const Bytes original = FiveRecords(byVersion);
        WriteFile(dir / "t.dbf", original);
        auto t = Open(dir / "t", "rb+");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(DBFWriteStringAttribute(t.get(), 2, 0, "new"), 1);
        t.reset();
        Bytes expected = original;
        expected[1] = 95;
        expected[2] = 7;
        expected[3] = 26;
        // Record 2 starts at 65 + 2 * 5 = 75. The five bytes are the live flag, "new" and one
        // space that pads the text to its width of 4.
        std::memcpy(&expected[65 + 2 * 5], " new ", 5);
        EXPECT_EQ(ReadFile(dir / "t.dbf"), expected);
    }
}

TEST(DbfFile, ChangedRecordReachesTheFileWhenAnotherIsSelected) {
    TempDir dir;
    WriteFile(dir / "t.dbf", FiveRecords());
    const std::string path = dir / "t.dbf";
    auto t = Open(dir / "t", "rb+");
    ASSERT_NE(t, nullptr);
    // A write changes the record held in the cache and marks it modified; the file is not touched
    // yet.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 0, 0, "w0"), 1);
    // Only the cache holds it, and a read of the same record sees it.
    EXPECT_EQ(Slice(ReadFile(path), 65, 5), " r0  ");
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 0, 0), "w0");
    EXPECT_EQ(Slice(ReadFile(path), 65, 5), " r0  ");
    // Selecting record 1 writes record 0 back first.
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 1, 0), "r1");
    // The file is read by its path while the table is still open, so the record written back must
    // have left the table's own buffers as well as its cache.
    EXPECT_EQ(Slice(ReadFile(path), 65, 5), " w0  ");
    EXPECT_EQ(t->nCurrentRecord, 1);
    EXPECT_EQ(t->bCurrentRecordModified, 0);
    // An append is counted at once but reaches the header only at close.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 5, 0, "r5"), 1);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 6);
    // These seven bytes are the date and the record count. The file still says no date and 5
    // records while the handle already counts 6, so the count on disk is behind until the close.
    EXPECT_EQ(Slice(ReadFile(path), 1, 7), std::string("\0\0\0\x05\0\0\0", 7));
    t.reset();
    const Bytes after = ReadFile(path);
    // The bytes 5F 07 1A are the date 95, 7, 26 and the count is now 6.
    EXPECT_EQ(Slice(after, 1, 7), std::string("\x5F\x07\x1A\x06\0\0\0", 7));
    // Thirty bytes are six records of 5. The last one, r5, was never followed by another
    // selection, so it was the close that wrote it.
    EXPECT_EQ(Slice(after, 65, 30), " w0   r1   r2   r3   r4   r5  ");
}

TEST(DbfFile, CloseRebuildsAHeaderItCannotReadBack) {
    TempDir dir;
    // Large enough that the header is no longer in the stream's buffer.
    const std::vector<std::string> records(20000, " abcd");
    // The table is 65 + 20000 * 5 = 100065 bytes long.
    WriteFile(dir / "t.dbf", CraftTable({{"A", 'C', 4, 0}}, records, Layout{-1, -1, -1, true, 0x83}));
    auto t = Open(dir / "t", "rb+");
    ASSERT_NE(t, nullptr);
    // The last record is changed and then written back by the next read, so no modified record is
    // waiting when the file is cut.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 19999, 0, "w"), 1);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 19998, 0), "abcd"); // record 19999 is written back
    // Another program cuts the file short under the open table.
    std::filesystem::resize_file(dir / "t.dbf", 10);
    t.reset();
    // With only 10 bytes left, the old 32-byte header cannot be read, so it is built again from
    // the handle: count 20000 = 0x4E20, header length 65, record length 5. What only the old file
    // knew is lost: the version is 3 instead of 0x83, and descriptors and records do not come
    // back.
    Bytes expected = {3, 95, 7, 26, 0x20, 0x4E, 0, 0, 65, 0, 5, 0};
    expected.resize(32, 0);
    EXPECT_EQ(ReadFile(dir / "t.dbf"), expected);
}

TEST(DbfFile, PositionsBeyond2GiBAreComputedIn64Bits) {
    TempDir dir;
    // One text field of 65534 bytes: record 40000 starts past 2^31.
    const int nRecLen = 65535;
    const int iRecord = 40000;
    const std::string path = dir / "big.dbf";
    Bytes header = CraftTable({{"A", 'C', 0xFE, 0xFF}}, {}, Layout{-1, -1, iRecord + 1});
    WriteFile(path, header);
    // The offset is 65 + 40000 * 65535 = 2621400065, past 2^31 = 2147483648. The index is widened
    // before the multiplication, because the product alone would overflow an int.
    const int64_t nOffset = static_cast<int64_t>(header.size()) + static_cast<int64_t>(iRecord) * nRecLen;
    ASSERT_GT(nOffset, int64_t{1} << 31);
    {
        std::string record(nRecLen, ' ');
        // The text goes in at position 1, behind the flag byte.
        record.replace(1, 5, "far11");
        FILE *fp = std::fopen(path.c_str(), "rb+");
        ASSERT_NE(fp, nullptr);
        // Seeking past the end and writing there extends the file; the gap in between reads as
        // zero bytes. It takes fseeko, since the long of fseek may be 32 bits wide.
        ASSERT_EQ(fseeko(fp, nOffset, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(record.data(), record.size(), 1, fp), 1u);
        std::fclose(fp);
    }
    auto t = Open(dir / "big", "rb+");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), iRecord, 0), "far11");
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), iRecord, 0, "far22"), 1);
    // Selecting record 0 writes record 40000 back. Record 0 lies in the gap, and its zero bytes
    // read as an empty text.
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 0, 0), "");
    t.reset();
    FILE *fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char ab[6] = {};
    ASSERT_EQ(fseeko(fp, nOffset, SEEK_SET), 0);
    ASSERT_EQ(std::fread(ab, 6, 1, fp), 1u);
    std::fclose(fp);
    // Six bytes at the same offset are the flag and the new text, so the write went to the
    // position the read came from.
    EXPECT_EQ(std::string(ab, 6), " far22");
}

TEST(DbfFile, NullHandlesDoNothing) {
    DBFClose(nullptr);
    EXPECT_EQ(DBFGetFieldCount(nullptr), 0);
    EXPECT_EQ(DBFGetRecordCount(nullptr), 0);
    // The outputs hold recognizable values beforehand, to show that a failing call leaves them as
    // they were.
    int nWidth = 7;
    char szName[12] = "keep";
    EXPECT_EQ(DBFGetFieldInfo(nullptr, 0, szName, &nWidth, nullptr), DBFT_INVALID);
    EXPECT_EQ(nWidth, 7);
    EXPECT_STREQ(szName, "keep");
    EXPECT_EQ(DBFGetNativeFieldType(nullptr, 0), ' ');
    EXPECT_EQ(DBFGetFieldIndex(nullptr, "A"), -1);
    EXPECT_EQ(DBFAddField(nullptr, "A", DBFT_STRING, 1, 0), -1);
    EXPECT_EQ(DBFCloneEmpty(nullptr, "x"), nullptr);
    EXPECT_EQ(DBFReadIntegerAttribute(nullptr, 0, 0), 0);
    EXPECT_EQ(DBFReadDoubleAttribute(nullptr, 0, 0), 0.0);
    EXPECT_EQ(DBFReadStringAttribute(nullptr, 0, 0), nullptr);
    EXPECT_EQ(DBFReadDateAttribute(nullptr, 0, 0), nullptr);
    EXPECT_EQ(DBFReadLogicalAttribute(nullptr, 0, 0), nullptr);
    // A null handle reads as NULL here, so the answer is 1 where the numeric reads and the writes
    // give 0.
    EXPECT_EQ(DBFIsAttributeNULL(nullptr, 0, 0), 1);
    EXPECT_EQ(DBFReadTuple(nullptr, 0), nullptr);
    EXPECT_EQ(DBFWriteDoubleAttribute(nullptr, 0, 0, 1.0), 0);
    EXPECT_EQ(DBFWriteIntegerAttribute(nullptr, 0, 0, 1), 0);
    EXPECT_EQ(DBFWriteStringAttribute(nullptr, 0, 0, "a"), 0);
    EXPECT_EQ(DBFWriteDateAttribute(nullptr, 0, 0, "20000101"), 0);
    EXPECT_EQ(DBFWriteNULLAttribute(nullptr, 0, 0), 0);
    EXPECT_EQ(DBFWriteLogicalAttribute(nullptr, 0, 0, 'T'), 0);
    EXPECT_EQ(DBFWriteAttributeDirectly(nullptr, 0, 0, "a"), 0);
    EXPECT_EQ(DBFWriteTuple(nullptr, 0, " "), 0);
}

} // namespace
