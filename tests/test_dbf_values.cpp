// Attribute values: how each writer stores a value in its field's bytes,
// how each reader shapes them, null markers, and reads that fail.
#include <shpio.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "common.h"
#include "test_dbf_util.h"

using namespace shpio;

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

// Neither value can be written as digits, so the number cases use both to reach the null marker
// instead of formatted text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A descriptor for a field of this letter, width and decimals.
Field FieldOf(char chType, int nWidth, int nDecimals) {
    // Bytes 16 and 17 mean different things by type: numbers keep width and decimals apart, while
    // other types spread one width over both, low byte first. A text width of 300 gives 44 and 1,
    // which WidthOf turns back into 44 + 256. For these types nDecimals is ignored.
    if (chType == 'N' || chType == 'F')
        return {"F", chType, static_cast<unsigned char>(nWidth), static_cast<unsigned char>(nDecimals)};
    return {"F", chType, static_cast<unsigned char>(nWidth & 255), static_cast<unsigned char>(nWidth >> 8)};
}

// When the crafted table cannot be opened, nResult is -99 and the text is a placeholder, so the
// comparisons in the calling test fail with something recognisable.
struct Written {
    int nResult;
    std::string field; // the field's bytes in the file after close
};

// Store a value in the one field of a one-record table that holds
// `initial`, close it and return the writer's result and the field's bytes.
Written WriteIntoField(char chType, int nWidth, int nDecimals, const std::string &initial,
                       const std::function<int(DBFHandle)> &write) {
    // Each call gets a directory of its own, so no case sees bytes left by another.
    TempDir dir;
    // The leading space is the record's deletion flag, and `initial` must be exactly nWidth bytes
    // for the record to match the length in the header.
    WriteFile(dir / "t.dbf", CraftTable({FieldOf(chType, nWidth, nDecimals)}, {" " + initial}));
    auto t = Open(dir / "t", "rb+");
    if (t == nullptr)
        return {-99, "<no table>"};
    const int nResult = write(t.get());
    // A changed record may still be held in memory, so the table has to be closed before the file
    // is read back.
    t.reset();
    // The field starts at 66: 32 bytes of header, 32 of the single descriptor, one terminator and
    // one deletion flag.
    return {nResult, Slice(ReadFile(dir / "t.dbf"), 66, static_cast<size_t>(nWidth))};
}

// nResult is 1 when the whole number fitted and 0 when it was cut or was not finite. pszStored has
// to spell out all nWidth bytes, padding included.
struct NumberCase {
    char chType;
    int nWidth, nDecimals;
    double dfValue;
    const char *pszStored;
    int nResult;
};

TEST(DbfWrite, NumbersAreFormattedToTheFieldsWidthAndDecimals) {
    // With no decimals the fraction is dropped toward zero, so -3.99 gives -3 and -0.5 gives 0
    // without a sign. With decimals the value is rounded as printf does it, and -0.001 keeps its
    // sign as -0.00. Text that is too long keeps its left end: 123.456 with two decimals becomes
    // 123.46, of which four bytes hold "123.". The values beyond the int range show that whole
    // numbers do not pass through an int.
    const NumberCase aCases[] = {
        {'N', 10, 3, 3.14159, "     3.142", 1},
        {'N', 2, 0, 123, "12", 0},
        {'N', 4, 0, -3.99, "  -3", 1},
        {'N', 10, 0, 3.99, "         3", 1},
        {'N', 5, 0, -0.5, "    0", 1},
        {'N', 10, 2, -0.001, "     -0.00", 1},
        {'N', 6, 2, 2.675, "  2.67", 1}, // 2.67499999... in binary
        {'N', 4, 2, 123.456, "123.", 0},
        {'N', 20, 0, 3e9, "          3000000000", 1},
        {'N', 12, 0, -2147483649.9, " -2147483649", 1},
        {'N', 25, 0, 1e20, "    100000000000000000000", 1},
        {'F', 8, 2, 1.5, "    1.50", 1},
        {'N', 10, 0, kNaN, "**********", 0},
        {'N', 10, 0, kInf, "**********", 0},
        {'F', 6, 1, -kInf, "******", 0},
    };
    for (const auto &c : aCases) {
        // The field starts out full of x, so a byte that the writer left alone would show up in
        // the comparison, where a space could pass for padding.
        const Written w = WriteIntoField(c.chType, c.nWidth, c.nDecimals, std::string(c.nWidth, 'x'), [&](DBFHandle h) {
            return DBFWriteDoubleAttribute(h, 0, 0, c.dfValue);
        });
        EXPECT_EQ(w.field, c.pszStored) << c.dfValue << " in " << c.nWidth << "." << c.nDecimals;
        EXPECT_EQ(w.nResult, c.nResult) << c.dfValue << " in " << c.nWidth << "." << c.nDecimals;
    }
}

TEST(DbfWrite, HugeNumbersAreWrittenInFullThenCut) {
    // 255 is the largest decimal count that the descriptor's single byte can hold.
    for (int nDecimals : {0, 5, 255}) {
        const double dfValue = 1.7976931348623157e308;
        // The largest double has 309 digits before the point, so with 255 decimals the text takes
        // 309 + 1 + 255 = 565 characters and fits in this buffer.
        std::vector<char> szExpected(1000);
        std::snprintf(szExpected.data(), szExpected.size(), "%.*f", nDecimals, dfValue);
        const Written w = WriteIntoField('N', 255, nDecimals, std::string(255, ' '), [&](DBFHandle h) {
            return DBFWriteDoubleAttribute(h, 0, 0, dfValue);
        });
        // The cut at 255 falls inside the 309 leading digits, so the stored bytes are the same for
        // all three decimal counts and no decimal point is reached.
        EXPECT_EQ(w.field, std::string(szExpected.data(), 255)) << nDecimals;
        EXPECT_EQ(w.nResult, 0);
    }
}

TEST(DbfWrite, IntegersOnNumericFields) {
    struct Case {
        int nWidth, nDecimals, nValue;
        const char *pszStored;
        int nResult;
    };
    // INT_MIN needs eleven characters because of its sign, while INT_MAX fits in ten. The last
    // case loses its final digit: -45 in two bytes leaves "-4" and a result of 0.
    const Case aCases[] = {
        {10, 0, 42, "        42", 1},  {10, 2, 7, "      7.00", 1},   {11, 0, INT_MIN, "-2147483648", 1},
        {10, 0, INT_MAX, "2147483647", 1}, {3, 0, -45, "-45", 1},       {2, 0, -45, "-4", 0},
    };
    for (const auto &c : aCases) {
        const Written w = WriteIntoField('N', c.nWidth, c.nDecimals, std::string(c.nWidth, 'x'), [&](DBFHandle h) {
            return DBFWriteIntegerAttribute(h, 0, 0, c.nValue);
        });
        EXPECT_EQ(w.field, c.pszStored) << c.nValue;
        EXPECT_EQ(w.nResult, c.nResult) << c.nValue;
    }
}

// A writer call on a field, its result and stored bytes.
struct WriteCase {
    // This text is what tells one case from another in a failure message, since all of them run
    // through the same two checks.
    const char *pszWhat;
    char chType;
    int nWidth;
    // Must be nWidth bytes long. Filling it with x proves that padding is written; other values
    // show which bytes a writer leaves alone.
    std::string initial;
    std::function<int(DBFHandle)> write;
    std::string stored;
    int nResult;
};

// Cases run with zero decimals, so a number stored in an N or F field here has no fraction. For
// the other letters the zero has no effect on the width.
void RunWriteCases(const std::vector<WriteCase> &aCases) {
    for (const auto &c : aCases) {
        const Written w = WriteIntoField(c.chType, c.nWidth, 0, c.initial, c.write);
        EXPECT_EQ(w.field, c.stored) << c.pszWhat;
        EXPECT_EQ(w.nResult, c.nResult) << c.pszWhat;
    }
}

// Shortens the tables below; it always targets record 0, field 0, the only field that
// WriteIntoField creates.
int Str(DBFHandle h, const char *psz) { return DBFWriteStringAttribute(h, 0, 0, psz); }

TEST(DbfWrite, TextsDatesAndLogicals) {
    // A result of 0 does not mean that nothing was stored: text that is too long leaves its first
    // bytes in the field. The result of 1 is no proof of a change either, since a logical other
    // than T or F returns 1 and leaves the byte as it was. The direct writer differs from the
    // string writer in that it returns 1 even when it cuts, and it pads a number on the right, so
    // "12" is not moved to the right edge.
    RunWriteCases({
        {"text padded", 'C', 5, "xxxxx", [](DBFHandle h) { return Str(h, "abc"); }, "abc  ", 1},
        {"empty text", 'C', 5, "xxxxx", [](DBFHandle h) { return Str(h, ""); }, "     ", 1},
        {"text cut", 'C', 5, "xxxxx", [](DBFHandle h) { return Str(h, "abcdefg"); }, "abcde", 0},
        {"text exactly wide", 'C', 5, "xxxxx", [](DBFHandle h) { return Str(h, "abcde"); }, "abcde", 1},
        {"unknown letter is text", 'X', 3, "xxx", [](DBFHandle h) { return Str(h, "a"); }, "a  ", 1},
        {"date", 'D', 8, "xxxxxxxx", [](DBFHandle h) { return DBFWriteDateAttribute(h, 0, 0, "20240115"); },
         "20240115", 1},
        {"slashed date cut", 'D', 8, "xxxxxxxx",
         [](DBFHandle h) { return DBFWriteDateAttribute(h, 0, 0, "2024/01/15"); }, "2024/01/", 0},
        {"logical T", 'L', 1, " ", [](DBFHandle h) { return DBFWriteLogicalAttribute(h, 0, 0, 'T'); }, "T", 1},
        {"logical F", 'L', 1, " ", [](DBFHandle h) { return DBFWriteLogicalAttribute(h, 0, 0, 'F'); }, "F", 1},
        {"logical t ignored", 'L', 1, " ", [](DBFHandle h) { return DBFWriteLogicalAttribute(h, 0, 0, 't'); }, " ",
         1},
        {"logical only first byte", 'L', 3, "abc", [](DBFHandle h) { return DBFWriteLogicalAttribute(h, 0, 0, 'T'); },
         "Tbc", 1},
        {"string on logical takes its first letter", 'L', 1, "?", [](DBFHandle h) { return Str(h, "False"); }, "F", 1},
        {"directly cut", 'N', 5, "xxxxx", [](DBFHandle h) { return DBFWriteAttributeDirectly(h, 0, 0, "abcdefg"); },
         "abcde", 1},
        {"directly on a number", 'N', 5, "xxxxx", [](DBFHandle h) { return DBFWriteAttributeDirectly(h, 0, 0, "12"); },
         "12   ", 1},
        {"directly without text", 'C', 3, "abc", [](DBFHandle h) { return DBFWriteAttributeDirectly(h, 0, 0, nullptr); },
         "abc", 0},
    });
}

TEST(DbfWrite, ValuesInTheWrongFormAreStoredAsText) {
    // A value whose type does not match the field is stored from the left and padded with spaces,
    // unlike the right-aligned numbers of N and F. Doubles take the fewest digits that read back
    // to the same value, so 0.1 stays "0.1" and a third takes 16 decimals, and 1e20 is written out
    // without an exponent. NaN and infinity leave the field's own null marker, but with result 0
    // because the value itself was not stored.
    RunWriteCases({
        {"string on N", 'N', 5, "xxxxx", [](DBFHandle h) { return Str(h, "12"); }, "12   ", 1},
        {"string on N cut", 'N', 5, "xxxxx", [](DBFHandle h) { return Str(h, "123456"); }, "12345", 0},
        {"date on F", 'F', 8, "xxxxxxxx", [](DBFHandle h) { return DBFWriteDateAttribute(h, 0, 0, "20240115"); },
         "20240115", 1},
        {"logical on N", 'N', 3, "xxx", [](DBFHandle h) { return DBFWriteLogicalAttribute(h, 0, 0, 'T'); }, "T  ", 1},
        {"logical on C", 'C', 3, "xxx", [](DBFHandle h) { return DBFWriteLogicalAttribute(h, 0, 0, 'y'); }, "y  ", 1},
        {"fraction on C", 'C', 6, "xxxxxx", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, 3.25); },
         "3.25  ", 1},
        {"integer on C", 'C', 4, "xxxx", [](DBFHandle h) { return DBFWriteIntegerAttribute(h, 0, 0, -42); }, "-42 ",
         1},
        {"large integral double on C", 'C', 22, std::string(22, 'x'),
         [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, 1e20); }, "100000000000000000000 ", 1},
        {"shortest round trip", 'C', 20, std::string(20, 'x'),
         [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, 1.0 / 3); }, "0.3333333333333333  ", 1},
        {"tenth", 'C', 4, "xxxx", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, 0.1); }, "0.1 ", 1},
        {"number text cut", 'C', 5, "xxxxx", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, 1.0 / 3); },
         "0.333", 0},
        {"negative zero", 'C', 2, "xx", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, -0.0); }, "0 ", 1},
        {"number on D", 'D', 8, "xxxxxxxx", [](DBFHandle h) { return DBFWriteIntegerAttribute(h, 0, 0, 20240115); },
         "20240115", 1},
        {"number on L", 'L', 1, "x", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, 1.0); }, "1", 1},
        {"NaN on C", 'C', 3, "xxx", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, kNaN); },
         std::string(3, '\0'), 0},
        {"infinity on D", 'D', 8, "xxxxxxxx", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, kInf); },
         "00000000", 0},
        {"NaN on L", 'L', 1, "x", [](DBFHandle h) { return DBFWriteDoubleAttribute(h, 0, 0, -kNaN); }, "?", 0},
    });
}

TEST(DbfWrite, NullMarkersByTypeReadBackAsNull) {
    struct Case {
        char chType;
        int nWidth;
        std::string marker;
    };
    // The marker fills the field's whole width. A letter that is not known, such as X, is treated
    // like text and gets NUL bytes, which need an explicit length in std::string.
    const Case aCases[] = {
        {'N', 4, "****"}, {'F', 3, "***"}, {'D', 8, "00000000"}, {'L', 1, "?"},
        {'C', 4, std::string(4, '\0')}, {'X', 2, std::string(2, '\0')},
    };
    for (const auto &c : aCases) {
        // A null pointer given to the string writer has to leave the same bytes as the dedicated
        // null writer, so each type runs both ways.
        for (int bByString : {0, 1}) {
            TempDir dir;
            WriteFile(dir / "t.dbf", CraftTable({FieldOf(c.chType, c.nWidth, 0)}, {" " + std::string(c.nWidth, 'x')}));
            auto t = Open(dir / "t", "rb+");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(bByString ? DBFWriteStringAttribute(t.get(), 0, 0, nullptr) : DBFWriteNULLAttribute(t.get(), 0, 0),
                      1);
            t.reset();
            EXPECT_EQ(Slice(ReadFile(dir / "t.dbf"), 66, static_cast<size_t>(c.nWidth)), c.marker) << c.chType;
            // Opening the file again makes the null test work from the bytes on disk, not from a
            // record still held by the writing handle.
            t = Open(dir / "t", "rb");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(DBFIsAttributeNULL(t.get(), 0, 0), 1) << c.chType;
        }
    }
}

TEST(DbfWrite, AppendStartsARecordOfSpaces) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    // DBFAddField returns the index of the new field, so the expected values 0, 1 and 2 also fix
    // the field order used below.
    ASSERT_EQ(DBFAddField(t.get(), "A", DBFT_STRING, 3, 0), 0);
    ASSERT_EQ(DBFAddField(t.get(), "B", DBFT_INTEGER, 4, 0), 1);
    ASSERT_EQ(DBFAddField(t.get(), "C", DBFT_LOGICAL, 1, 0), 2);
    // Writing to the index equal to the record count appends. The table is empty here, so record 0
    // comes into being with its other fields blank.
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), 0, 1, 7), 1);
    EXPECT_EQ(DBFWriteLogicalAttribute(t.get(), 1, 2, 'T'), 1);
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 0, 0, "ab"), 1); // back to record 0
    EXPECT_EQ(DBFGetRecordCount(t.get()), 2);
    // Neither -1 nor past the end appends.
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), -1, 1, 7), 0);
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), 3, 1, 7), 0);
    // Record 2 would be a valid append, but there is no field 3. The field index has to be checked
    // before the record is added, or the count would grow to 3.
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), 2, 3, 7), 0);
    EXPECT_EQ(DBFWriteIntegerAttribute(t.get(), 2, -1, 7), 0);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 2);
    t.reset();
    const Bytes b = ReadFile(dir / "t.dbf");
    // The count is stored low byte first from offset 4, so a small count shows in this byte alone.
    EXPECT_EQ(b[4], 2);
    // A record takes 1 + 3 + 4 + 1 = 9 bytes. Fields that were not written stay spaces, and the 7
    // sits at the right edge of its four.
    const std::string record0 = std::string(" ") + "ab " + "   7" + " ";
    const std::string record1 = std::string(" ") + "   " + "    " + "T";
    // Records start at 33 + 32 * 3 = 129. Comparing up to the end of the file also shows that
    // nothing follows the last record.
    EXPECT_EQ(Slice(b, 129, b.size() - 129), record0 + record1);
}

TEST(DbfWrite, OutOfRangeWritesChangeNothing) {
    TempDir dir;
    const Bytes original = CraftTable({{"A", 'C', 3, 0}}, {" abc", " def"});
    WriteFile(dir / "t.dbf", original);
    auto t = Open(dir / "t", "rb+");
    ASSERT_NE(t, nullptr);
    // With two records, index 2 would append and 3 is the first index past that. The pair {2, 1}
    // has a valid append position and a bad field, so it catches a record added too early.
    const std::pair<int, int> aTargets[] = {{-1, 0}, {3, 0}, {0, -1}, {0, 1}, {2, 1}, {INT_MAX, 0}, {0, INT_MIN}};
    for (const auto &[iRecord, iField] : aTargets) {
        EXPECT_EQ(DBFWriteStringAttribute(t.get(), iRecord, iField, "x"), 0);
        EXPECT_EQ(DBFWriteDoubleAttribute(t.get(), iRecord, iField, 1.0), 0);
        EXPECT_EQ(DBFWriteNULLAttribute(t.get(), iRecord, iField), 0);
        EXPECT_EQ(DBFWriteLogicalAttribute(t.get(), iRecord, iField, 'T'), 0);
        EXPECT_EQ(DBFWriteAttributeDirectly(t.get(), iRecord, iField, "x"), 0);
    }
    EXPECT_EQ(DBFWriteTuple(t.get(), 3, " xyz"), 0);
    EXPECT_EQ(DBFWriteTuple(t.get(), -1, " xyz"), 0);
    EXPECT_EQ(DBFWriteTuple(t.get(), 0, nullptr), 0);
    EXPECT_EQ(DBFGetRecordCount(t.get()), 2);
    // No record was loaded and the table is not marked as changed, so closing has no reason to
    // touch the file. Both must be checked before the reset, while the handle exists.
    EXPECT_EQ(t->nCurrentRecord, -1);
    EXPECT_EQ(t->bUpdated, 0);
    t.reset();
    // The comparison covers the header too, which a close after a real write would alter.
    EXPECT_EQ(ReadFile(dir / "t.dbf"), original);
}

TEST(DbfWrite, TupleCopiesTheWholeRecordFlagIncluded) {
    TempDir dir;
    WriteFile(dir / "t.dbf", CraftTable({{"A", 'C', 3, 0}, {"B", 'N', 2, 0}}, {" abc12"}));
    auto t = Open(dir / "t", "rb+");
    ASSERT_NE(t, nullptr);
    // The tuple's length comes from the table, 1 + 3 + 2 = 6 bytes, not from the string's end. The
    // caller must supply at least that many, and the asterisk replaces the deletion flag.
    EXPECT_EQ(DBFWriteTuple(t.get(), 0, "*xyz99 trailing bytes not copied"), 1);
    // Index 1 equals the count, so this tuple is appended.
    EXPECT_EQ(DBFWriteTuple(t.get(), 1, " new 7"), 1);
    // Going back to record 0 leaves the new record 1, which must not be lost; the file check at
    // the end covers both.
    const char *pszTuple = DBFReadTuple(t.get(), 0);
    ASSERT_NE(pszTuple, nullptr);
    EXPECT_EQ(std::string(pszTuple, 6), "*xyz99");
    t.reset();
    const Bytes b = ReadFile(dir / "t.dbf");
    EXPECT_EQ(Slice(b, 97, b.size() - 97), "*xyz99 new 7");
}

TEST(DbfWrite, WritersAndSameWidthReadsAllocateNothing) {
    TempDir dir;
    auto t = Own(DBFCreate((dir / "t").c_str()));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DBFAddField(t.get(), "S", DBFT_STRING, 30, 0), 0);
    ASSERT_EQ(DBFAddField(t.get(), "D", DBFT_DOUBLE, 20, 6), 1);
    ASSERT_EQ(DBFAddField(t.get(), "T", DBFT_STRING, 20, 0), 2);
    ASSERT_EQ(DBFWriteStringAttribute(t.get(), 0, 0, "first"), 1);
    // This first write and read come before the allocation check starts, so the loop measures only
    // repeated use.
    ASSERT_NE(DBFReadStringAttribute(t.get(), 0, 0), nullptr);
    // From here an allocation would be made to fail, so a hidden one would show in the results as
    // well as in the count.
    ShpioFailAllocationAt(1);
    // The first pass rewrites record 0 and the later ones append. Reading record i / 2 keeps
    // moving away from the record just written, so changed records have to be saved and others
    // loaded without allocating.
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(DBFWriteStringAttribute(t.get(), i, 0, "some text"), 1);
        EXPECT_EQ(DBFWriteDoubleAttribute(t.get(), i, 1, i * 1.25), 1);
        EXPECT_EQ(DBFWriteDoubleAttribute(t.get(), i, 2, i * 1.25), 1);
        EXPECT_STREQ(DBFReadStringAttribute(t.get(), i / 2, 0), "some text");
        // Multiples of 1.25 are exact in binary and in six decimals, which is why an exact
        // comparison holds after the trip through text.
        EXPECT_EQ(DBFReadDoubleAttribute(t.get(), i / 2, 1), (i / 2) * 1.25);
    }
    EXPECT_EQ(ShpioAllocationsSeen(), 0);
    // The setting belongs to no handle, so leaving it on would reach into the tests that run
    // afterwards.
    ShpioFailAllocationAt(0);
}

// ---------------------------------------------------------------------------
// Reading

// The text of a one-record table with one field, as the readers see it.
struct ReadTable {
    // Declared before the table, so the table is destroyed first and its file is closed before the
    // directory object goes.
    TempDir dir;
    dbftest::Table t{nullptr, DBFClose};
    // The field is as wide as the bytes given, down to zero for an empty string. A failed open
    // leaves t null, since a constructor has no result to return; callers check it first.
    ReadTable(char chType, const std::string &bytes) {
        WriteFile(dir / "t.dbf", CraftTable({FieldOf(chType, static_cast<int>(bytes.size()), 0)}, {" " + bytes}));
        t = Open(dir / "t", "rb");
    }
};

TEST(DbfRead, TextsAreTrimmedOfSpacesOnly) {
    struct Case {
        std::string bytes;
        const char *pszRead;
    };
    // Spaces go from both ends, while tabs and inner spaces stay. A NUL ends the text, so "ab",
    // NUL, "cd" reads as "ab". Those strings are built with a length, or the constructor itself
    // would stop at the NUL.
    const Case aCases[] = {
        {"  a b   ", "a b"},          {"        ", ""},   {"\tx\t    ", "\tx\t"},
        {std::string("ab\0cd   ", 8), "ab"}, {std::string("\0abcdefg", 8), ""}, {"abcdefgh", "abcdefgh"},
    };
    for (const auto &c : aCases) {
        ReadTable r('C', c.bytes);
        ASSERT_NE(r.t, nullptr);
        EXPECT_STREQ(DBFReadStringAttribute(r.t.get(), 0, 0), c.pszRead) << c.bytes;
        // The logical reader returns trimmed text just like the string reader, not a truth value.
        EXPECT_STREQ(DBFReadLogicalAttribute(r.t.get(), 0, 0), c.pszRead) << c.bytes;
    }
}

TEST(DbfRead, NumbersAreTheLeadingDecimalNumber) {
    struct Case {
        const char *pszBytes;
        double dfRead;
        int nRead;
    };
    // Reading stops at the first character that cannot continue a decimal number: "12abc" is 12,
    // "1e" is 1, and "0x1A" is 0 because hexadecimal is not accepted. Words such as nan and inf
    // give 0 too. The integer reader drops the fraction and is held to the int range, so
    // 9999999999 becomes INT_MAX, as does the infinity from 1e999.
    const Case aCases[] = {
        {"      -12.75", -12.75, -12},
        {"        3.99", 3.99, 3},
        {"************", 0.0, 0},
        {"1.5e3       ", 1500.0, 1500},
        {"+7          ", 7.0, 7},
        {"\t\n 5       ", 5.0, 5},
        {"12abc       ", 12.0, 12},
        {".5          ", 0.5, 0},
        {"5.          ", 5.0, 5},
        {"1e          ", 1.0, 1},
        {"2E-2        ", 0.02, 0},
        {"abc         ", 0.0, 0},
        {"-           ", 0.0, 0},
        {"            ", 0.0, 0},
        {"0x1A        ", 0.0, 0},
        {"nan         ", 0.0, 0},
        {"inf         ", 0.0, 0},
        {"  2147483647", 2147483647.0, INT_MAX},
        {" -2147483648", -2147483648.0, INT_MIN},
        {"  9999999999", 9999999999.0, INT_MAX},
        {" -9999999999", -9999999999.0, INT_MIN},
        {"1e999       ", kInf, INT_MAX},
        {"-1e999      ", -kInf, INT_MIN},
        {"1e-999      ", 0.0, 0},
    };
    for (const auto &c : aCases) {
        ReadTable r('N', c.pszBytes);
        ASSERT_NE(r.t, nullptr);
        EXPECT_EQ(DBFReadDoubleAttribute(r.t.get(), 0, 0), c.dfRead) << c.pszBytes;
        EXPECT_EQ(DBFReadIntegerAttribute(r.t.get(), 0, 0), c.nRead) << c.pszBytes;
    }
}

TEST(DbfRead, DatesAreSlashedAndNeverReadPastTheirText) {
    struct Case {
        std::string bytes;
        const char *pszRead;
    };
    // The result has ten characters whatever the field holds: four, two and two with slashes
    // between. Positions past the field's end or after a NUL become spaces, so "2024" gives a year
    // with blank month and day, and bytes after the eighth are dropped.
    const Case aCases[] = {
        {"20240115", "2024/01/15"},
        {"        ", "    /  /  "},
        {"2024", "2024/  /  "},
        {std::string("2024\0\0\0\0", 8), "2024/  /  "},
        {"2024011599", "2024/01/15"},
        {"", "    /  /  "},
    };
    for (const auto &c : aCases) {
        ReadTable r('D', c.bytes);
        ASSERT_NE(r.t, nullptr);
        EXPECT_STREQ(DBFReadDateAttribute(r.t.get(), 0, 0), c.pszRead) << c.bytes;
    }
}

TEST(DbfRead, NullTestByTypeLetter) {
    struct Case {
        char chType;
        std::string bytes;
        int bNull;
    };
    // Blank text is null, but a blank number, date or logical is not. A number is null when an
    // asterisk comes first after leading spaces. A date needs eight zeros; six are not enough. An
    // unknown letter follows the rule for text.
    const Case aCases[] = {
        {'C', "    ", 1},     {'C', "a   ", 0},         {'C', std::string(4, '\0'), 1},
        {'N', "    ", 0},     {'N', "****", 1},         {'N', " *  ", 1},
        {'N', "  12", 0},     {'F', "**", 1},           {'D', "        ", 0},
        {'D', "00000000", 1}, {'D', "000000", 0},       {'D', "20240115", 0},
        {'L', " ", 0},        {'L', "?", 1},            {'L', "T", 0},
        {'X', "  ", 1},
    };
    for (const auto &c : aCases) {
        ReadTable r(c.chType, c.bytes);
        ASSERT_NE(r.t, nullptr);
        EXPECT_EQ(DBFIsAttributeNULL(r.t.get(), 0, 0), c.bNull) << c.chType << " '" << c.bytes << "'";
    }
}

TEST(DbfRead, AnyReaderReadsAnyField) {
    TempDir dir;
    // The pieces are exactly 12, 8 and 1 bytes wide, matching the descriptors, so the offsets of
    // the later fields are right.
    const std::string record = std::string(" ") + " Main St    " + "  -12.75" + "T";
    WriteFile(dir / "t.dbf", CraftTable({{"S", 'C', 12, 0}, {"N", 'N', 8, 2}, {"L", 'L', 1, 0}}, {record}));
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 0, 1), "-12.75");
    EXPECT_EQ(DBFReadDoubleAttribute(t.get(), 0, 0), 0.0);
    EXPECT_STREQ(DBFReadLogicalAttribute(t.get(), 0, 2), "T");
    // A later read replaces the text an earlier one returned.
    const char *pszName = DBFReadStringAttribute(t.get(), 0, 0);
    EXPECT_STREQ(pszName, "Main St");
    // Called only for its side effect: it puts the number's text, untrimmed, in the buffer that
    // pszName still points to. A caller that needs a returned text for longer has to copy it
    // before the next read.
    DBFReadDoubleAttribute(t.get(), 0, 1);
    EXPECT_STREQ(pszName, "  -12.75");
}

TEST(DbfRead, IndicesOutOfRangeGiveNothingAndNoMessage) {
    TempDir dir;
    WriteFile(dir / "t.dbf", CraftTable({{"A", 'C', 3, 0}}, {" abc", " def"}));
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    testing::internal::CaptureStderr();
    // Two records and one field make 2 and 1 the first invalid indices, and the last pair has both
    // far out of range.
    const std::pair<int, int> aTargets[] = {{2, 0}, {-1, 0}, {0, 1}, {0, -1}, {INT_MIN, INT_MAX}};
    for (const auto &[iRecord, iField] : aTargets) {
        EXPECT_EQ(DBFReadStringAttribute(t.get(), iRecord, iField), nullptr);
        EXPECT_EQ(DBFReadDateAttribute(t.get(), iRecord, iField), nullptr);
        EXPECT_EQ(DBFReadLogicalAttribute(t.get(), iRecord, iField), nullptr);
        EXPECT_EQ(DBFReadDoubleAttribute(t.get(), iRecord, iField), 0.0);
        EXPECT_EQ(DBFReadIntegerAttribute(t.get(), iRecord, iField), 0);
        // An index that does not exist counts as null, so this test alone cannot tell a missing
        // record from an empty value.
        EXPECT_EQ(DBFIsAttributeNULL(t.get(), iRecord, iField), 1);
    }
    EXPECT_EQ(DBFReadTuple(t.get(), 2), nullptr);
    EXPECT_EQ(DBFReadTuple(t.get(), -1), nullptr);
    // A bad index is refused before any file access; only a read that fails on disk prints a
    // message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t->nCurrentRecord, -1);
}

// Ten records of " rNN" on disk while the header claims 1000.
Bytes TruncatedTable() {
    std::vector<std::string> records;
    for (int i = 0; i < 10; i++)
        records.push_back(" r0" + std::to_string(i));
    // The lengths are still computed, and only the count is overridden. The file ends at 65 + 10 *
    // 4 = 105 bytes, so record 10 already starts at its end.
    return CraftTable({{"A", 'C', 3, 0}}, records, Layout{-1, -1, 1000});
}

TEST(DbfRead, FailedReadReportsAndLeavesTheCacheEmpty) {
    TempDir dir;
    WriteFile(dir / "t.dbf", TruncatedTable());
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    // Loads a record first, so that the failure below has something to clear.
    ASSERT_STREQ(DBFReadStringAttribute(t.get(), 4, 0), "r04");
    testing::internal::CaptureStderr();
    EXPECT_EQ(DBFReadStringAttribute(t.get(), 500, 0), nullptr);
    // The old index must not survive a failed load, or a later request for record 4 could be
    // answered from a buffer that the read has disturbed.
    EXPECT_EQ(t->nCurrentRecord, -1);
    EXPECT_EQ(DBFReadIntegerAttribute(t.get(), 10, 0), 0);
    EXPECT_EQ(DBFIsAttributeNULL(t.get(), 999, 0), 1);
    EXPECT_EQ(DBFReadTuple(t.get(), 500), nullptr); // no message of its own
    // Four calls fail but only three lines appear, because the raw tuple read returns null without
    // printing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fread(4) failed on DBF file.\nfread(4) failed on DBF file.\nfread(4) failed on DBF file.\n");
    EXPECT_EQ(t->nCurrentRecord, -1);
    // The records that are there still read.
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 4, 0), "r04");
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 9, 0), "r09");
}

TEST(DbfWrite, RecordThatFailsToLoadIsNeverWrittenBack) {
    TempDir dir;
    std::vector<std::string> records;
    for (int i = 0; i < 10; i++)
        records.push_back(" r0" + std::to_string(i));
    // The table is opened while it is whole, so the handle goes on counting ten records after the
    // file is cut, and indices 7 and 8 pass the range check.
    WriteFile(dir / "t.dbf", CraftTable({{"A", 'C', 3, 0}}, records));
    auto t = Open(dir / "t", "rb+");
    ASSERT_NE(t, nullptr);
    // Another program cuts the file to its first five records.
    std::filesystem::resize_file(dir / "t.dbf", 65 + 5 * 4);
    // Taken after the cut, so the expected file is 85 bytes long and must not grow again.
    const Bytes original = ReadFile(dir / "t.dbf");
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 3, 0, "new"), 1);
    testing::internal::CaptureStderr();
    // Record 3 goes to the file before the load of 7 is tried.
    EXPECT_EQ(DBFReadStringAttribute(t.get(), 7, 0), nullptr);
    // Writing one field needs the rest of the record, so it has to be loaded first. When that
    // fails the writer returns 0 and prints nothing, which is why a single message is expected
    // from the three failing calls.
    EXPECT_EQ(DBFWriteStringAttribute(t.get(), 7, 0, "bad"), 0);
    EXPECT_EQ(DBFWriteTuple(t.get(), 8, " bad"), 0);
    EXPECT_EQ(t->nCurrentRecord, -1);
    // With no record held and none marked as changed, closing cannot write a half-filled record
    // past the cut.
    EXPECT_EQ(t->bCurrentRecordModified, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fread(4) failed on DBF file.\n");
    // This has to come from the file, since the failed loads emptied the cache; it proves that
    // record 3 was saved in time.
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 3, 0), "new");
    t.reset();
    Bytes expected = original;
    // These three header bytes are zero in a crafted table and are filled in when a changed table
    // is closed. The count after them still says ten.
    expected[1] = 95;
    expected[2] = 7;
    expected[3] = 26;
    // Record 3 starts at 65 + 12 = 77, and its four bytes are the flag and the text. Nothing else
    // in the file may differ.
    std::memcpy(&expected[65 + 3 * 4], " new", 4);
    EXPECT_EQ(ReadFile(dir / "t.dbf"), expected);
}

TEST(DbfRead, TupleIsTheRawRecord) {
    TempDir dir;
    WriteFile(dir / "long.dbf", CraftTable({{"A", 'C', 6, 0}}, {"*abcdef"}));
    WriteFile(dir / "short.dbf", CraftTable({{"A", 'C', 2, 0}}, {" xy"}));
    auto l = Open(dir / "long", "rb");
    auto s = Open(dir / "short", "rb");
    ASSERT_NE(l, nullptr);
    ASSERT_NE(s, nullptr);
    const char *pszLong = DBFReadTuple(l.get(), 0);
    ASSERT_NE(pszLong, nullptr);
    // A tuple is compared by length, 1 + 6 = 7 bytes here, because it holds raw bytes with the
    // flag in front, and it is checked before the other table is read.
    EXPECT_EQ(std::string(pszLong, 7), "*abcdef");
    const char *pszShort = DBFReadTuple(s.get(), 0);
    ASSERT_NE(pszShort, nullptr);
    EXPECT_EQ(std::string(pszShort, 3), " xy");
    // The long table must still give its own record after a shorter one was read through another
    // handle.
    EXPECT_STREQ(DBFReadStringAttribute(l.get(), 0, 0), "abcdef");
}

} // namespace
