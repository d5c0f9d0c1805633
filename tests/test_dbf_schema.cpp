// Field schema: adding fields and what the descriptor can hold, field
// information and lookup by name, and empty copies of a table.
#include <shpio.h>

#include "test_dbf_util.h"

namespace {

using dbftest::Bytes;
using dbftest::CraftTable;
using dbftest::Layout;
using dbftest::Open;
using dbftest::Own;
using dbftest::Slice;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Checks which letter each type code stores and which type is reported back. The reported type
// comes from the letter and the decimals, so it can differ from the one asked for: a double
// without decimals is stored as 'N' and reported as an integer.
TEST(DbfSchema, TypeCodesGiveLettersAndReportedTypes) {
    struct Case {
        // An int and not the enum, so that the table can hold the unknown code 7. Unknown codes
        // and DBFT_INVALID are accepted and become 'N'.
        int eType;
        int nDecimals;
        bool bAccepted;
        char chLetter;
        DBFFieldType eReported;
    };
    const Case aCases[] = {
        {DBFT_STRING, 0, true, 'C', DBFT_STRING},   {DBFT_STRING, 2, false, 0, DBFT_INVALID},
        {DBFT_INTEGER, 0, true, 'N', DBFT_INTEGER}, {DBFT_INTEGER, 2, false, 0, DBFT_INVALID},
        {DBFT_DOUBLE, 3, true, 'N', DBFT_DOUBLE},   {DBFT_DOUBLE, 0, true, 'N', DBFT_INTEGER},
        {DBFT_LOGICAL, 0, true, 'L', DBFT_LOGICAL}, {DBFT_INVALID, 0, true, 'N', DBFT_INTEGER},
        {DBFT_DATE, 0, true, 'D', DBFT_DATE},       {7, 0, true, 'N', DBFT_INTEGER},
        {DBFT_DATE, 1, false, 0, DBFT_INVALID},
    };
    for (const auto &c : aCases) {
        // Each case gets a new table, so an accepted field has index 0 and a refused one must
        // leave the table with no field.
        TempDir dir;
        auto t = Own(DBFCreate((dir / "t").c_str()));
        ASSERT_NE(t, nullptr);
        const int i = DBFAddField(t.get(), "F", static_cast<DBFFieldType>(c.eType), 8, c.nDecimals);
        EXPECT_EQ(i, c.bAccepted ? 0 : -1) << c.eType << "/" << c.nDecimals;
        EXPECT_EQ(DBFGetFieldCount(t.get()), c.bAccepted ? 1 : 0);
        if (!c.bAccepted)
            continue;
        EXPECT_EQ(DBFGetNativeFieldType(t.get(), 0), c.chLetter);
        EXPECT_EQ(DBFGetFieldInfo(t.get(), 0, nullptr, nullptr, nullptr), c.eReported);
    }
}

// Here the caller gives the letter itself, which must come back from the handle and stand in the
// file. 'F' stays 'F' although it is reported with the same types as 'N'.
TEST(DbfSchema, NativeTypeLettersAreKeptInTheFile) {
    struct Case {
        char chLetter;
        int nWidth;
        int nDecimals;
        int nReason; // SHPIO_OK: accepted
        DBFFieldType eReported;
    };
    // The refused entries are a letter that cannot be added, decimals on a text, a width above 255
    // for a number and a width of 0.
    const Case aCases[] = {
        {'C', 20, 0, SHPIO_OK, DBFT_STRING},          {'N', 10, 0, SHPIO_OK, DBFT_INTEGER},
        {'N', 12, 3, SHPIO_OK, DBFT_DOUBLE},          {'F', 12, 3, SHPIO_OK, DBFT_DOUBLE},
        {'F', 9, 0, SHPIO_OK, DBFT_INTEGER},          {'D', 3, 0, SHPIO_OK, DBFT_DATE},
        {'L', 1, 0, SHPIO_OK, DBFT_LOGICAL},          {'M', 10, 0, SHPIO_ERR_ARGUMENT, DBFT_INVALID},
        {'C', 5, 2, SHPIO_ERR_ARGUMENT, DBFT_INVALID}, {'N', 256, 0, SHPIO_ERR_ARGUMENT, DBFT_INVALID},
        {'C', 0, 0, SHPIO_ERR_ARGUMENT, DBFT_INVALID},
    };
    for (const auto &c : aCases) {
        TempDir dir;
        const std::string path = dir / "t";
        auto t = Own(DBFCreate(path.c_str()));
        ASSERT_NE(t, nullptr);
        // Cleared after the create call, so that an accepted field must leave SHPIO_OK and a
        // refused one its own reason.
        SHPIOClearLastError();
        const int i = DBFAddNativeFieldType(t.get(), "F", c.chLetter, c.nWidth, c.nDecimals);
        EXPECT_EQ(SHPIOGetLastError(), c.nReason) << c.chLetter << c.nWidth << "/" << c.nDecimals;
        EXPECT_EQ(i, c.nReason == SHPIO_OK ? 0 : -1);
        if (c.nReason != SHPIO_OK)
            continue;
        EXPECT_EQ(DBFGetNativeFieldType(t.get(), 0), c.chLetter);
        EXPECT_EQ(DBFGetFieldInfo(t.get(), 0, nullptr, nullptr, nullptr), c.eReported);
        EXPECT_EQ(DBFWriteNULLAttribute(t.get(), 0, 0), 1);
        // The table is closed before its file is read, so that all of it has been written.
        t.reset();
        const Bytes file = ReadFile(path + ".dbf");
        ASSERT_GT(file.size(), 48u);
        // Descriptors begin at byte 32, and the type follows the 11 bytes of the name, so the
        // letter is at byte 43.
        EXPECT_EQ(file[32 + 11], static_cast<unsigned char>(c.chLetter)); // the descriptor's type byte
    }
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DBFAddNativeFieldType(t.get(), "A", 'F', 8, 2), 0);
    // The first record written puts the header in place. A field added after that would move the
    // records, so the next call has to fail.
    ASSERT_EQ(DBFWriteDoubleAttribute(t.get(), 0, 0, 1.5), 1);
    SHPIOClearLastError();
    EXPECT_EQ(DBFAddNativeFieldType(t.get(), "B", 'C', 4, 0), -1); // the schema is fixed now
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

TEST(DbfSchema, FieldsAreLaidOutOneAfterAnother) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(DBFAddField(t.get(), "NAME", DBFT_STRING, 20, 0), 0);
    EXPECT_EQ(DBFAddField(t.get(), "VALUE", DBFT_DOUBLE, 10, 3), 1);
    // Byte 0 of a record is the deletion flag, so the first field starts at 1, the second at 1 +
    // 20 = 21, and the record is 21 + 10 = 31 bytes long.
    EXPECT_EQ(t->panFieldOffset[0], 1);
    EXPECT_EQ(t->panFieldOffset[1], 21);
    EXPECT_EQ(t->nRecordLength, 31);
    // 32 bytes of fixed header, 32 for each of the two descriptors and one end byte.
    EXPECT_EQ(t->nHeaderLength, 97);
}

// A refused field must leave the count, the record length and the header length as they were.
// Otherwise the file would be laid out for a field it does not describe.
TEST(DbfSchema, AddFieldRefusesWhatTheFileCannotHoldAndChangesNothing) {
    struct Case {
        const char *pszWhat;
        const char *pszName;
        int eType, nWidth, nDecimals;
    };
    // The last entry has a width that is allowed by itself. It fails because the record already
    // has 5 bytes, and 5 + 65535 no longer fits the 16-bit record length.
    const Case aCases[] = {
        {"width 0", "A", DBFT_STRING, 0, 0},
        {"negative width", "A", DBFT_STRING, -5, 0},
        {"text wider than 65535", "A", DBFT_STRING, 65536, 0},
        {"number wider than 255", "A", DBFT_INTEGER, 256, 0},
        {"double wider than 255", "A", DBFT_DOUBLE, 256, 2},
        {"logical wider than 255", "A", DBFT_LOGICAL, 256, 0},
        {"negative decimals", "A", DBFT_DOUBLE, 10, -1},
        {"decimals above 255", "A", DBFT_DOUBLE, 10, 256},
        {"no name", nullptr, DBFT_STRING, 10, 0},
        {"record length past 65535", "A", DBFT_STRING, 65535, 0},
    };
    for (const auto &c : aCases) {
        TempDir dir;
        auto t = Own(DBFCreate((dir / "t").c_str()));
        ASSERT_NE(t, nullptr);
        // A first field gives the refused call something to damage: 1 + 4 bytes of record and 32 +
        // 32 + 1 of header.
        ASSERT_EQ(DBFAddField(t.get(), "FIRST", DBFT_STRING, 4, 0), 0);
        EXPECT_EQ(DBFAddField(t.get(), c.pszName, static_cast<DBFFieldType>(c.eType), c.nWidth, c.nDecimals), -1)
            << c.pszWhat;
        EXPECT_EQ(DBFGetFieldCount(t.get()), 1) << c.pszWhat;
        EXPECT_EQ(t->nRecordLength, 5) << c.pszWhat;
        EXPECT_EQ(t->nHeaderLength, 65) << c.pszWhat;
        t.reset();
        // Closing writes the header even without records, and it must describe the first field
        // alone.
        EXPECT_EQ(ReadFile(dir / "t.dbf").size(), 65u) << c.pszWhat;
    }
}

TEST(DbfSchema, LargestFieldsAndMostFieldsFit) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "wide").c_str()));
    ASSERT_NE(t, nullptr);
    // With the deletion flag this makes a record of 65535 bytes, the largest the header can state,
    // so not even one more byte fits.
    EXPECT_EQ(DBFAddField(t.get(), "T", DBFT_STRING, 65534, 0), 0);
    EXPECT_EQ(DBFAddField(t.get(), "U", DBFT_STRING, 1, 0), -1);
    t = Own(DBFCreate((dir / "many").c_str()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(DBFAddField(t.get(), "N", DBFT_DOUBLE, 255, 255), 0);
    // The header length is a 16-bit number too. 2046 fields give 33 + 32 * 2046 = 65505, and one
    // more would give 65537.
    for (int i = 1; i < 2046; i++)
        ASSERT_EQ(DBFAddField(t.get(), "L", DBFT_LOGICAL, 1, 0), i);
    EXPECT_EQ(t->nHeaderLength, 33 + 32 * 2046);
    EXPECT_EQ(DBFAddField(t.get(), "L", DBFT_LOGICAL, 1, 0), -1);
    t.reset();
    // Read back from the file, to show that the count and the one-byte width and decimals survive
    // at their largest values.
    t = Open(dir / "many", "rb");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(DBFGetFieldCount(t.get()), 2046);
    int nWidth = 0, nDecimals = 0;
    EXPECT_EQ(DBFGetFieldInfo(t.get(), 0, nullptr, &nWidth, &nDecimals), DBFT_DOUBLE);
    EXPECT_EQ(nWidth, 255);
    EXPECT_EQ(nDecimals, 255);
}

// A date is eight digits, so the width asked for is not used. The next field must be placed by the
// real width, at 1 + 8 = 9, and the record ends at 9 + 3 = 12.
TEST(DbfSchema, DateFieldIsAlways8Wide) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DBFAddField(t.get(), "WHEN", DBFT_DATE, 12, 0), 0);
    ASSERT_EQ(DBFAddField(t.get(), "AFTER", DBFT_STRING, 3, 0), 1);
    EXPECT_EQ(t->panFieldSize[0], 8);
    EXPECT_EQ(t->panFieldOffset[1], 9);
    EXPECT_EQ(DBFWriteDateAttribute(t.get(), 0, 0, "20240115"), 1);
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 0, 1, "abc"), 1);
    t.reset();
    t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nRecordLength, 12);
    // The file holds the plain digits; the slashes are added on reading.
    EXPECT_STREQ(DBFReadDateAttribute(t.get(), 0, 0), "2024/01/15");
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 0, 1), "abc");
}

TEST(DbfSchema, SchemaIsFixedOnceTheHeaderIsWritten) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DBFAddField(t.get(), "A", DBFT_STRING, 4, 0), 0);
    // A refused write does not fix the schema.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 1, 0, "x"), 0);
    // The table has one field, so index 5 is refused, like the record past the end just before.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 0, 5, "x"), 0);
    // The header is still unwritten after both refusals, which is why a second field can be added.
    EXPECT_EQ(t->bNoHeader, 1);
    ASSERT_EQ(DBFAddField(t.get(), "B", DBFT_STRING, 4, 0), 1);
    // The first write that succeeds fixes the schema. From here on no field can be added.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 0, 0, "x"), 1);
    EXPECT_EQ(DBFAddField(t.get(), "C", DBFT_STRING, 4, 0), -1);
    t.reset();
    // A table opened from a file has a fixed schema even without records.
    for (const char *pszAccess : {"rb", "rb+"}) {
        // Written again for each access mode, so that the second pass does not depend on what the
        // first left behind. Update access does not open the schema either.
        WriteFile(dir / "e.dbf", CraftTable({{"A", 'C', 3, 0}}, {}));
        auto e = Open(dir / "e", pszAccess);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(DBFAddField(e.get(), "B", DBFT_STRING, 4, 0), -1);
        EXPECT_EQ(DBFGetFieldCount(e.get()), 1);
    }
}

TEST(DbfSchema, NamesKeepTheirFirstTenCharacters) {
    struct Case {
        const char *pszGiven;
        // The literals hold zero bytes, so they are compared by a length of 11 and not as C
        // strings. Unused name bytes must be zero.
        const char *pszStored; // descriptor bytes 0 to 10
        const char *pszReported;
    };
    const Case aCases[] = {
        {"ABCDEFGHIJKL", "ABCDEFGHIJ\0", "ABCDEFGHIJ"},
        {"ABCDEFGHIJ", "ABCDEFGHIJ\0", "ABCDEFGHIJ"},
        {"name", "name\0\0\0\0\0\0\0", "name"},
        {"", "\0\0\0\0\0\0\0\0\0\0\0", ""},
    };
    for (const auto &c : aCases) {
        TempDir dir;
        DBFHandle h = DBFCreate((dir / "t").c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(DBFAddField(h, c.pszGiven, DBFT_STRING, 4, 0), 0);
        char szName[12];
        // Filled with something other than zero, so that the test fails if the call does not write
        // the terminator itself.
        std::memset(szName, 'x', sizeof szName);
        DBFGetFieldInfo(h, 0, szName, nullptr, nullptr);
        EXPECT_STREQ(szName, c.pszReported);
        // Closed first, since the descriptor is checked in the file.
        DBFClose(h);
        EXPECT_EQ(Slice(ReadFile(dir / "t.dbf"), 32, 11), std::string(c.pszStored, 11)) << c.pszGiven;
    }
}

TEST(DbfSchema, FieldInfoTrimsNamesFromOtherPrograms) {
    struct Case {
        std::string nameBytes; // all 11 bytes
        const char *pszReported;
    };
    // Blanks are trimmed from the eleventh byte backwards until another byte or the first
    // character is met. A zero in the last byte therefore protects the blanks before it, as in the
    // second case. A name of blanks keeps one, and a name may use all 11 bytes without a
    // terminator.
    const Case aCases[] = {
        {"ABC        ", "ABC"},
        {std::string("ABC       \0", 11), "ABC       "},
        {"ELEVENCHARS", "ELEVENCHARS"},
        {std::string(" \0         ", 11), " "},
        {"           ", " "},
    };
    for (const auto &c : aCases) {
        TempDir dir;
        WriteFile(dir / "t.dbf", CraftTable({{c.nameBytes, 'N', 5, 0}}, {}));
        auto t = Open(dir / "t", "rb");
        ASSERT_NE(t, nullptr);
        // Room for 11 characters and the terminator, which the longest name here needs in full.
        char szName[12];
        // Starts at 9 so that the 0 expected below must have been written by the call.
        int nWidth = 0, nDecimals = 9;
        EXPECT_EQ(DBFGetFieldInfo(t.get(), 0, szName, &nWidth, &nDecimals), DBFT_INTEGER);
        EXPECT_STREQ(szName, c.pszReported);
        EXPECT_EQ(szName[11], '\0');
        EXPECT_EQ(nWidth, 5);
        EXPECT_EQ(nDecimals, 0);
    }
}

TEST(DbfSchema, FieldInfoOutOfRangeLeavesOutputsAlone) {
    TempDir dir;
    WriteFile(dir / "t.dbf", CraftTable({{"A", 'C', 3, 0}}, {}));
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    // The table has one field, so 1 is the first index past the end.
    for (int iField : {-1, 1, 1000}) {
        // Recognisable values in the outputs show that a refused call writes to none of them. The
        // letter for such a field is a blank.
        char szName[12] = "keep";
        int nWidth = 77, nDecimals = 88;
        EXPECT_EQ(DBFGetFieldInfo(t.get(), iField, szName, &nWidth, &nDecimals), DBFT_INVALID);
        EXPECT_STREQ(szName, "keep");
        EXPECT_EQ(nWidth, 77);
        EXPECT_EQ(nDecimals, 88);
        EXPECT_EQ(DBFGetNativeFieldType(t.get(), iField), ' ');
    }
}

TEST(DbfSchema, FieldIndexIgnoresCaseAndComparesTenCharacters) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    // Names may repeat. The second NAME is stored as field 2, but a lookup must return the first,
    // field 0.
    for (const char *pszName : {"NAME", "Value", "NAME", "ABCDEFGHIJ"})
        ASSERT_GE(DBFAddField(t.get(), pszName, DBFT_STRING, 4, 0), 0);
    struct Case {
        const char *pszSought;
        int iExpected;
    };
    // The sought name is cut to ten characters as well, so "ABCDEFGHIJK" finds field 3. Within the
    // ten it must match in full: a prefix such as "NAM" or a trailing blank finds nothing.
    const Case aCases[] = {
        {"name", 0},       {"NAME", 0},        {"NAME ", -1},     {"value", 1}, {"VALUE", 1},
        {"ABCDEFGHIJK", 3}, {"abcdefghijxyz", 3}, {"ABCDEFGHI", -1}, {"", -1},    {"NAM", -1},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(DBFGetFieldIndex(t.get(), c.pszSought), c.iExpected) << c.pszSought;
    EXPECT_EQ(DBFGetFieldIndex(t.get(), nullptr), -1);
}

TEST(DbfSchema, RecordCountIncludesAppendsNotYetInTheFile) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DBFAddField(t.get(), "A", DBFT_INTEGER, 4, 0), 0);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 0);
    // The record is appended in memory, and the count must include it at once, since a caller uses
    // the count as the index of the next record.
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), 0, 0, 5), 1);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 1);
}

// The source of the clone tests: three fields, 1000 records, descriptors
// with reserved bytes another program filled, and a record longer than its
// fields.
Bytes CloneSource() {
    // The deletion flag and the fields take 1 + 4 + 2 + 1 = 8 bytes, and 32 dashes fill the record
    // up to 40.
    std::vector<std::string> records(1000, std::string(" abcd12T") + std::string(32, '-'));
    Bytes b = CraftTable({{"NAME", 'C', 4, 0}, {"NUM", 'N', 2, 0}, {"OK", 'L', 1, 0}}, records,
                         Layout{-1, 40, -1, true, 0x83});
    for (int f = 0; f < 3; f++)
        for (int k : {12, 13, 20, 31})
            b[static_cast<size_t>(32 + 32 * f + k)] = static_cast<unsigned char>(0xB0 + k);
    return b;
}

TEST(DbfSchema, CloneEmptyWritesACompleteHeaderWithTheSourceSchema) {
    TempDir dir;
    Bytes source = CloneSource();
    source[29] = 0xC9; // texts in CP1251: the copy's texts come from it
    WriteFile(dir / "src.dbf", source);
    auto src = Open(dir / "src", "rb");
    ASSERT_NE(src, nullptr);
    // The copy is given a name ending in .shp and must still be created as copy.dbf.
    auto clone = Own(DBFCloneEmpty(src.get(), (dir / "copy.shp").c_str()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(DBFGetFieldCount(clone.get()), 3);
    EXPECT_EQ(DBFGetRecordCount(clone.get()), 0);
    // The full record length is kept, not the 8 bytes that the fields would need.
    EXPECT_EQ(clone->nRecordLength, 40);
    for (int i = 0; i < 3; i++) {
        char szA[12], szB[12];
        int nWA, nWB, nDA, nDB;
        EXPECT_EQ(DBFGetFieldInfo(clone.get(), i, szA, &nWA, &nDA), DBFGetFieldInfo(src.get(), i, szB, &nWB, &nDB));
        EXPECT_STREQ(szA, szB);
        EXPECT_EQ(nWA, nWB);
        EXPECT_EQ(nDA, nDB);
    }
    // The copy's header is already complete, so its schema is fixed before any record is written.
    EXPECT_EQ(DBFAddField(clone.get(), "MORE", DBFT_STRING, 4, 0), -1);
    // Both tables are closed before their files are compared.
    clone.reset();
    src.reset();

    const Bytes copy = ReadFile(dir / "copy.dbf");
    // 32 bytes of header, three descriptors of 32 and the end byte, with nothing after it.
    ASSERT_EQ(copy.size(), 129u);
    // No records, a header length of 129 and a record length of 40, each in little-endian order.
    Bytes expected = {3, 95, 7, 26, 0, 0, 0, 0, 129, 0, 40, 0};
    expected.resize(32, 0);
    expected[29] = 0xC9;
    // Bytes 32 to 127 are the three descriptors, expected to be copied whole with their reserved
    // bytes.
    expected.insert(expected.end(), source.begin() + 32, source.begin() + 128);
    expected.push_back(0x0D);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(ReadFile(dir / "src.dbf"), source);
}

TEST(DbfSchema, CloneOfATableWithoutFieldsOpens) {
    TempDir dir;
    WriteFile(dir / "src.dbf", CraftTable({}, {" ", " "}));
    auto src = Open(dir / "src", "rb");
    ASSERT_NE(src, nullptr);
    auto clone = Own(DBFCloneEmpty(src.get(), (dir / "copy").c_str()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(DBFGetFieldCount(clone.get()), 0);
    // Without fields a record is just its deletion flag, so a tuple is one byte long. Here it
    // marks the record deleted.
    EXPECT_EQ(DBFWriteTuple(clone.get(), 0, "*"), 1);
    clone.reset();
    // One record, a header of 32 + 1 = 33 bytes and a record length of 1, so the file is 34 bytes
    // long.
    Bytes expected = {3, 95, 7, 26, 1, 0, 0, 0, 33, 0, 1, 0};
    expected.resize(32, 0);
    expected.push_back(0x0D);
    expected.push_back('*');
    EXPECT_EQ(ReadFile(dir / "copy.dbf"), expected);
}

TEST(DbfSchema, CloneLeavesTheSourceUntouched) {
    // The source's unwritten record stays the source's: neither flushed
    // into the source by the clone nor copied.
    TempDir dir;
    WriteFile(dir / "src.dbf", CloneSource());
    auto src = Open(dir / "src", "rb+");
    ASSERT_NE(src, nullptr);
    // Leaves a changed record in the source handle's cache, which the clone must not write out.
    ASSERT_EQ(DBFWriteStringAttribute(src.get(), 0, 0, "zz"), 1);
    auto clone = Own(DBFCloneEmpty(src.get(), (dir / "copy").c_str()));
    ASSERT_NE(clone, nullptr);
    // The file is read while the source is still open and must hold the old bytes, while the
    // handle goes on returning the new text.
    EXPECT_EQ(ReadFile(dir / "src.dbf"), CloneSource());
    EXPECT_STREQ(DBFReadStringAttribute(src.get(), 0, 0), "zz");
    // A copy that cannot be created, for want of its directory or of a name, gives null.
    EXPECT_EQ(DBFCloneEmpty(src.get(), (dir / "missing/copy").c_str()), nullptr);
    EXPECT_EQ(DBFCloneEmpty(src.get(), nullptr), nullptr);
}

} // namespace
