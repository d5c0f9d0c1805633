// Table readers: records' bytes without the cache, and fields as typed
// columns with a status per value; every text column must agree with
// DBFReadStringAttribute and DBFIsAttributeNULL, every record with
// DBFReadTuple.
#include <charconv>
#include <cmath>
#include <random>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbfvalues.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

// Destroys a reader on reset or at scope end. The tests reset the reader before they close its
// handle, because the reader reads through that handle.
struct ReaderDeleter {
    void operator()(DBFReaderState *p) const { DBFDestroyReader(p); }
};
using ReaderPtr = std::unique_ptr<DBFReaderState, ReaderDeleter>;

// One stored text per field: N (width 24), C (12), D (8), L (1).
struct Row {
    const char *pszNumber;
    const char *pszText;
    const char *pszDate;
    const char *pszLogical;
};

// The order of the rows matters: WriteTable deletes record 3, the text of record 4 fills its 12
// bytes, and aWant and the counts below are written against these positions. Each column mixes
// good values, blanks and malformed texts independently of the others, so a new row needs an
// expectation for each kind.
const Row kRows[] = {
    {"42", "  padded  ", "20240229", "T"},
    {"-7", "", "20230229", "f"},
    {"12.00", "a", "00000000", "?"},
    {"12.5", "x y", "", ""},
    {"*", "0123456789ab", "2024022", "X"},
    {"", " ", "19700101", "y"},
    {"1e3", "é", "99991231", "N"},
    {"abc", "*", "00010101", "F"},
    {"9223372036854775807", "last", "20000230", "n"},
    {"9223372036854775808", "z", "18991231", "t"},
    {"-9223372036854775808", "z", "abcdefgh", "Y"},
    {"+.5", "z", "20241301", "F"},
    {"1.5.2", "z", "20240101", "F"},
};
// Taken from the array, so that loops and expected counts such as kNumRows - 2 follow when a row
// is added. With the present rows it is 13.
constexpr int kNumRows = sizeof kRows / sizeof kRows[0];

// Stores the texts of kRows directly, so that malformed numbers and dates reach the file. It
// returns void because the ASSERT macros leave their function without a value.
void WriteTable(const std::string &sBase) {
    DBFHandle h = DBFCreate(sBase.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFAddField(h, "NUM", DBFT_DOUBLE, 24, 3), 0);
    ASSERT_EQ(DBFAddField(h, "TEXT", DBFT_STRING, 12, 0), 1);
    ASSERT_EQ(DBFAddField(h, "DAY", DBFT_DATE, 8, 0), 2);
    ASSERT_EQ(DBFAddField(h, "FLAG", DBFT_LOGICAL, 1, 0), 3);
    for (int i = 0; i < kNumRows; i++) {
        const char *apsz[4] = {kRows[i].pszNumber, kRows[i].pszText, kRows[i].pszDate, kRows[i].pszLogical};
        for (int f = 0; f < 4; f++)
            ASSERT_EQ(DBFWriteAttributeDirectly(h, i, f, apsz[f]), 1);
    }
    // The deleted column must later read 1 for this record and 0 for the others. Its field values
    // are still read like those of a live record.
    ASSERT_EQ(DBFMarkRecordDeleted(h, 3, 1), 1);
    DBFClose(h);
}

// The text of record r ends where that of r + 1 begins, so n records need n + 1 offsets. "padded"
// followed by an empty text gives two offsets 6 apart and then two equal ones.
std::string TextAt(const DBFColumn &c, int r) {
    return std::string(c.pachText + c.panTextOffset[r], c.pachText + c.panTextOffset[r + 1]);
}

// Every field as text, in one batch and in small ones, from a file and
// from the same bytes in memory (read through the stream, not at offsets).
class TextColumns : public ::testing::TestWithParam<bool> {};

TEST_P(TextColumns, AgreeWithTheValueReaders) {
    TempDir dir;
    const std::string sBase = dir / "table";
    WriteTable(sBase);
    // The bytes stay in scope until the handle is closed, since the memory case opens them in
    // place of the file.
    const testutil::Bytes dbf = testutil::ReadFile(sBase + ".dbf");
    DBFHandle h = GetParam() ? DBFOpenMemory("table", dbf.data(), dbf.size()) : DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(DBFCreateReader(h));
    // The columns start zeroed, without arrays or room. With flags 0 the reader supplies the
    // arrays, the next call may use them again, and DBFFreeColumn releases them at the end.
    std::vector<DBFColumn> columns(4);
    for (int f = 0; f < 4; f++) {
        columns[f].iField = f;
        columns[f].nKind = DBFC_TEXT;
    }
    // One batch holds the whole table, then come batches of 4 and of 1. With 13 records the
    // batches of 4 return 4, 4, 4 and 1, so the last one asks for more than is left.
    for (const int nChunk : {kNumRows, 4, 1}) {
        for (int i = 0; i < kNumRows; i += nChunk) {
            const int n = DBFReadColumns(reader.get(), i, nChunk, 0, columns.data(), 4);
            ASSERT_EQ(n, std::min(nChunk, kNumRows - i));
            for (int f = 0; f < 4; f++) {
                for (int r = 0; r < n; r++) {
                    SCOPED_TRACE("field " + std::to_string(f) + " record " + std::to_string(i + r));
                    EXPECT_EQ(TextAt(columns[f], r), DBFReadStringAttribute(h, i + r, f));
                    // The status must be null exactly where the value reader says null, so a text
                    // that is wrongly marked null fails as well as a null that is missed.
                    EXPECT_EQ(columns[f].pabyStatus[r] == DBFV_NULL, DBFIsAttributeNULL(h, i + r, f) == 1);
                }
            }
        }
    }
    for (DBFColumn &c : columns)
        DBFFreeColumn(&c);
    // Compares whole records, with the deletion flag in byte 0, so record 3 also checks that the
    // flag comes through. Both pointers are in use at once, one from the reader and one from the
    // handle.
    for (int i = 0; i < kNumRows; i++)
        EXPECT_EQ(std::memcmp(DBFReaderReadTuple(reader.get(), i), DBFReadTuple(h, i), h->nRecordLength), 0);
    reader.reset();
    DBFClose(h);
}

// Runs the test with false, which opens the file, and with true, which opens the bytes in memory.
INSTANTIATE_TEST_SUITE_P(TableReaders, TextColumns, ::testing::Bool());

TEST(TableReaders, TypedColumnsReadEachKindExactly) {
    TempDir dir;
    const std::string sBase = dir / "table";
    WriteTable(sBase);
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(DBFCreateReader(h));
    DBFColumn columns[6] = {};
    const int aKinds[6] = {DBFC_INT64, DBFC_DOUBLE, DBFC_DATE, DBFC_LOGICAL, DBFC_DELETED, DBFC_INT64};
    // Field 0 is read twice in one call, as integer and as double. The deleted column belongs to
    // no field and takes -1, and the last column reads the text field as integers.
    const int aFields[6] = {0, 0, 2, 3, -1, 1};
    for (int k = 0; k < 6; k++) {
        columns[k].iField = aFields[k];
        columns[k].nKind = aKinds[k];
    }
    ASSERT_EQ(DBFReadColumns(reader.get(), 0, kNumRows, 0, columns, 6), kNumRows);
    const int V = DBFV_VALUE, N = DBFV_NULL, I = DBFV_INVALID;
    // What each record must give per kind. Null and invalid values must read as 0, so a caller
    // sees no leftover of an earlier record. Dates are days from 1970-01-01: 20240101 is 19723,
    // and 31 + 28 days later 20240229 is 19782. "12.00" is the integer 12, while "12.5" and "1e3"
    // are numbers but no integers. 9223372036854775807 and the number after it round to the same
    // double, yet the second is past the integer range.
    const struct {
        int nIntStatus;
        int64_t nInt;
        int nDoubleStatus;
        double dfDouble;
        int nDateStatus;
        int64_t nDays;
        int nLogicalStatus;
        int64_t nLogical;
    } aWant[kNumRows] = {
        {V, 42, V, 42, V, 19782, V, 1},
        {V, -7, V, -7, I, 0, V, 0},
        {V, 12, V, 12, N, 0, N, 0},
        {I, 0, V, 12.5, N, 0, N, 0},
        {N, 0, N, 0, I, 0, I, 0},
        {N, 0, N, 0, V, 0, V, 1},
        {I, 0, V, 1000, V, 2932896, V, 0},
        {I, 0, I, 0, V, -719162, V, 0},
        {V, INT64_MAX, V, 9223372036854775807.0, I, 0, V, 0},
        {I, 0, V, 9223372036854775808.0, V, -25568, V, 1},
        {V, INT64_MIN, V, -9223372036854775808.0, I, 0, V, 1},
        {I, 0, V, 0.5, I, 0, V, 0},
        {I, 0, I, 0, V, 19723, V, 0},
    };
    for (int r = 0; r < kNumRows; r++) {
        SCOPED_TRACE("record " + std::to_string(r) + ": \"" + kRows[r].pszNumber + "\"");
        EXPECT_EQ(columns[0].pabyStatus[r], aWant[r].nIntStatus);
        EXPECT_EQ(columns[0].panValue[r], aWant[r].nInt);
        EXPECT_EQ(columns[1].pabyStatus[r], aWant[r].nDoubleStatus);
        // Exact equality is meant: the parsed double must be the very one the compiler gives for
        // the literal.
        EXPECT_EQ(columns[1].padfValue[r], aWant[r].dfDouble);
        EXPECT_EQ(columns[2].pabyStatus[r], aWant[r].nDateStatus) << kRows[r].pszDate;
        EXPECT_EQ(columns[2].panValue[r], aWant[r].nDays) << kRows[r].pszDate;
        EXPECT_EQ(columns[3].pabyStatus[r], aWant[r].nLogicalStatus) << kRows[r].pszLogical;
        EXPECT_EQ(columns[3].panValue[r], aWant[r].nLogical);
        EXPECT_EQ(columns[4].panValue[r], r == 3 ? 1 : 0);
    }
    // The nulls are "*" in record 4 and the blank in record 5.
    EXPECT_EQ(columns[0].nNull, 2);
    // Records 3, 6, 7, 9, 11 and 12: a fraction, an exponent, letters, one past the range, "+.5"
    // and two points.
    EXPECT_EQ(columns[0].nInvalid, 6);
    // The "*" in the text field of record 7 is among the invalid ones, although a "*" in the
    // number field is null.
    EXPECT_EQ(columns[5].nInvalid, kNumRows - 2); // texts are no integers, blanks are null
    for (DBFColumn &c : columns)
        DBFFreeColumn(&c);
    reader.reset();
    DBFClose(h);
}

// With SHPIO_BATCH_FIXED the caller owns the arrays and the reader must keep to their room. A
// batch then ends early, at a whole record and at the same one in each column.
TEST(TableReaders, FixedArraysStopBeforeARecordWhoseTextDoesNotFit) {
    TempDir dir;
    const std::string sBase = dir / "table";
    WriteTable(sBase);
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(DBFCreateReader(h));
    unsigned char abyStatus[8], abyNumberStatus[8];
    // One offset more than the eight records, for the end of the last text.
    int64_t anOffset[9];
    int64_t anNumber[8];
    char achText[12];
    DBFColumn c[2] = {};
    c[0].iField = 1;
    c[0].nKind = DBFC_TEXT;
    c[0].pabyStatus = abyStatus;
    c[0].panTextOffset = anOffset;
    c[0].pachText = achText;
    c[0].nRecordRoom = 8;
    c[0].nTextRoom = sizeof achText;
    c[1].iField = 0;
    c[1].nKind = DBFC_INT64;
    c[1].pabyStatus = abyNumberStatus;
    c[1].panValue = anNumber;
    c[1].nRecordRoom = 8;
    // "padded" (6), "" , "a", "x y" fit 12 bytes; "0123456789ab" does not.
    ASSERT_EQ(DBFReadColumns(reader.get(), 0, 8, SHPIO_BATCH_FIXED, c, 2), 4);
    // The first four texts take 6 + 0 + 1 + 3 = 10 bytes, and the next would make 22. The number
    // column has room for all eight but must also stop at 4, or the columns would no longer
    // describe the same records.
    EXPECT_EQ(c[0].nRecords, 4);
    EXPECT_EQ(c[1].nRecords, 4);
    EXPECT_EQ(TextAt(c[0], 3), "x y");
    // The texts of records 5 to 12 take 11 bytes, with é as two, so this time the text room does
    // not cut the batch.
    ASSERT_EQ(DBFReadColumns(reader.get(), 5, 8, SHPIO_BATCH_FIXED, c, 2), 8); // the record room
    // With flags 0 a missing array is supplied by the call; with fixed arrays it is an argument
    // error. Nothing is freed here, as the arrays are the test's own.
    c[0].pachText = nullptr;
    EXPECT_EQ(DBFReadColumns(reader.get(), 0, 1, SHPIO_BATCH_FIXED, c, 2), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    reader.reset();
    DBFClose(h);
}

TEST(TableReaders, SeeTheRecordsOfTheirUpdateHandleAndItsCache) {
    TempDir dir;
    const std::string sBase = dir / "table";
    WriteTable(sBase);
    DBFHandle h = DBFOpen(sBase.c_str(), "r+b");
    ASSERT_NE(h, nullptr);
    // The reader exists before the writes, so it has to notice what the handle changes later.
    ReaderPtr reader(DBFCreateReader(h));
    ASSERT_EQ(DBFWriteAttributeDirectly(h, 1, 1, "changed"), 1); // cached, not yet written
    ASSERT_EQ(DBFWriteAttributeDirectly(h, 2, 1, "also"), 1);    // record 1 written, 2 cached
    ASSERT_EQ(DBFWriteAttributeDirectly(h, kNumRows, 1, "new"), 1); // appended, in the cache
    DBFColumn c = {};
    c.iField = 1;
    c.nKind = DBFC_TEXT;
    // One batch has to join records from the file, record 1 that was written after the reader was
    // made, and the appended record that is still in the handle's cache.
    ASSERT_EQ(DBFReadColumns(reader.get(), 0, kNumRows + 1, 0, &c, 1), kNumRows + 1);
    EXPECT_EQ(TextAt(c, 1), "changed");
    EXPECT_EQ(TextAt(c, 2), "also");
    EXPECT_EQ(TextAt(c, kNumRows), "new");
    // Skips the deletion flag and the 24 bytes of NUM to reach TEXT at offset 25.
    EXPECT_EQ(std::string(DBFReaderReadTuple(reader.get(), kNumRows) + 1 + 24, 3), "new");
    DBFFreeColumn(&c);
    reader.reset();
    DBFClose(h);
}

TEST(TableReaders, ATableShorterThanItsHeaderEndsTheColumnsAndAShrunkFileIsUnreadable) {
    TempDir dir;
    const std::string sBase = dir / "table";
    WriteTable(sBase);
    testutil::Bytes dbf = testutil::ReadFile(sBase + ".dbf");
    // The record count is a little-endian 32-bit number at byte 4 of the header. The value still
    // fits a signed int, so it is not refused as negative.
    testutil::PutLE32(dbf, 4, 2000000000u); // claims two thousand million records
    testutil::WriteFile(sBase + ".dbf", dbf);
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(DBFCreateReader(h));
    DBFColumn c = {};
    c.iField = 0;
    c.nKind = DBFC_DOUBLE;
    EXPECT_EQ(DBFReadColumns(reader.get(), 0, DBFGetRecordCount(h), 0, &c, 1), kNumRows);
    // The room must follow the records the file really holds; sized by the header's claim, it
    // would be thousands of millions of entries.
    EXPECT_LE(c.nRecordRoom, kNumRows);
    // Starting where the real records end is the normal end of a loop over batches and gives 0.
    // Asking for that one record gives a null pointer and the damaged error.
    EXPECT_EQ(DBFReadColumns(reader.get(), kNumRows, 10, 0, &c, 1), 0);
    EXPECT_EQ(DBFReaderReadTuple(reader.get(), kNumRows), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);

    // Leaves the header of 161 bytes and five records of 46, so 391 bytes. The handle stays open
    // and still counts on the longer file.
    std::filesystem::resize_file(sBase + ".dbf", static_cast<uintmax_t>(h->nHeaderLength + 5 * h->nRecordLength));
    ReaderPtr fresh(DBFCreateReader(h)); // nothing of the file in its buffer yet
    // The batch keeps its full length although the file was cut; the loss shows in the status of
    // each record. Record 4, the last whole one, is still an ordinary null, and 13 - 5 = 8 records
    // count as invalid.
    ASSERT_EQ(DBFReadColumns(fresh.get(), 0, kNumRows, 0, &c, 1), kNumRows);
    EXPECT_EQ(c.pabyStatus[4], DBFV_NULL);
    EXPECT_EQ(c.pabyStatus[5], DBFV_UNREADABLE);
    EXPECT_EQ(c.nInvalid, kNumRows - 5); // every record past the cut
    DBFFreeColumn(&c);
    fresh.reset();
    reader.reset();
    DBFClose(h);
}

TEST(TableReaders, RefuseWhatIsNoRangeOrNoColumn) {
    TempDir dir;
    const std::string sBase = dir / "table";
    WriteTable(sBase);
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(DBFCreateReader(h));
    DBFColumn good = {};
    DBFColumn noField = {};
    // The table has fields 0 to 3, so 4 is the first index past them.
    noField.iField = 4;
    DBFColumn noKind = {};
    noKind.nKind = 9;
    // Each entry breaks one rule: a start below 0 or past the end, a negative count, an unknown
    // flag, no columns where one is announced, a bad field, a bad kind, a negative number of
    // columns.
    const struct {
        int iFirst;
        int nCount;
        int nFlags;
        DBFColumn *ps;
        int nColumns;
    } aBad[] = {{-1, 1, 0, &good, 1}, {kNumRows + 1, 1, 0, &good, 1}, {0, -1, 0, &good, 1},
                {0, 1, 0x1, &good, 1},  {0, 1, 0, nullptr, 1},          {0, 1, 0, &noField, 1},
                {0, 1, 0, &noKind, 1},  {0, 1, 0, &good, -1}};
    for (const auto &c : aBad) {
        // Cleared each time, so that the error found must come from this call and not from the
        // case before.
        SHPIOClearLastError();
        EXPECT_EQ(DBFReadColumns(reader.get(), c.iFirst, c.nCount, c.nFlags, c.ps, c.nColumns), -1);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    EXPECT_EQ(DBFReadColumns(nullptr, 0, 1, 0, &good, 1), -1);
    EXPECT_EQ(DBFCreateReader(nullptr), nullptr);
    EXPECT_EQ(DBFReaderReadTuple(reader.get(), -1), nullptr);
    // A start equal to the record count is a valid, empty range, while one more is refused above.
    // Freeing or destroying null does nothing.
    EXPECT_EQ(DBFReadColumns(reader.get(), kNumRows, 5, 0, &good, 1), 0);
    DBFFreeColumn(&good);
    DBFFreeColumn(nullptr);
    DBFDestroyReader(nullptr);
    reader.reset();
    DBFClose(h);
}

// Numbers of every length, read eight and four digits at a time where they
// can: each must come out as from_chars reads it, bit for bit, and an
// integer of more than 19 digits or past the 64-bit range is no integer.
TEST(TableReaders, NumbersReadAsFromCharsReadsThem) {
    // A fixed seed, used with plain remainders instead of library distributions, gives the same
    // texts on each platform, so a failure can be repeated.
    std::mt19937_64 random(20240229);
    for (int k = 0; k < 200000; k++) {
        std::string s = random() % 4 == 0 ? "-" : "";
        // Up to 21 digits, to go beyond the 19 digits of the largest 64-bit integer.
        const int nInt = static_cast<int>(random() % 22);
        // -1 means no point at all, and 0 a point with nothing after it, as in "12.".
        const int nFrac = random() % 3 == 0 ? -1 : static_cast<int>(random() % 20);
        for (int i = 0; i < nInt; i++)
            s += static_cast<char>('0' + random() % 10);
        if (nFrac >= 0) {
            s += '.';
            for (int i = 0; i < nFrac; i++)
                s += static_cast<char>('0' + random() % 10);
        }
        if (random() % 8 == 0)
            s += "e" + std::to_string(static_cast<int>(random() % 600) - 300);
        if (s.empty())
            continue; // blank: null
        SCOPED_TRACE(s);
        double dfGot = 0, dfWant = 0;
        int64_t nGot = 0, nWant = 0;
        const char *pEnd = s.data() + s.size();
        const auto rd = std::from_chars(s.data(), pEnd, dfWant);
        // The whole text must be used up and hold at least one digit. A value too large for a
        // double sets ec and counts as invalid.
        const bool bDouble = rd.ec == std::errc() && rd.ptr == pEnd && (nInt > 0 || nFrac > 0);
        ASSERT_EQ(shpio::ParseFieldText(s.data(), s.size(), 'N', DBFC_DOUBLE, dfGot, nGot),
                  bDouble ? DBFV_VALUE : DBFV_INVALID);
        if (bDouble) {
            // Compares the bytes, because == would take -0.0 for 0.0.
            ASSERT_TRUE(std::memcmp(&dfGot, &dfWant, sizeof dfGot) == 0) << dfGot << " " << dfWant;
        }
        std::string sInt = s.substr(0, s.find_first_of(".e"));
        // An integer may carry a fraction of zeros but no exponent: "12.00" passes, "12.5" and
        // "12e0" do not. The part before the point is then read on its own, and ".0" fails because
        // it has no digit there.
        const bool bZeroFraction = s.find('e') == std::string::npos &&
                                   (nFrac <= 0 || s.find_first_not_of('0', s.find('.') + 1) == std::string::npos);
        const auto ri = std::from_chars(sInt.data(), sInt.data() + sInt.size(), nWant);
        const bool bInteger = ri.ec == std::errc() && ri.ptr == sInt.data() + sInt.size() && bZeroFraction && nInt > 0;
        ASSERT_EQ(shpio::ParseFieldText(s.data(), s.size(), 'N', DBFC_INT64, dfGot, nGot),
                  bInteger ? DBFV_VALUE : DBFV_INVALID);
        if (bInteger) {
            ASSERT_EQ(nGot, nWant);
        }
    }
}

TEST(TableReaders, OneTextParsedAndOneNumberFormatted) {
    double dfValue = -1;
    int64_t nValue = -1;
    // The length of 9 counts the blanks on both sides, which the parser must skip.
    EXPECT_EQ(DBFParseFieldText("  12.50  ", 9, 'N', DBFC_DOUBLE, &dfValue, &nValue), DBFV_VALUE);
    EXPECT_EQ(dfValue, 12.5);
    // The text ends at the zero byte even though the length reaches past it. An output that is not
    // wanted may be null.
    EXPECT_EQ(DBFParseFieldText("12\0junk", 7, 'N', DBFC_INT64, nullptr, &nValue), DBFV_VALUE);
    EXPECT_EQ(nValue, 12);
    EXPECT_EQ(DBFParseFieldText("20240229", 8, 'D', DBFC_DATE, nullptr, &nValue), DBFV_VALUE);
    EXPECT_EQ(nValue, 19782);
    EXPECT_EQ(DBFParseFieldText("*", 1, 'N', DBFC_DOUBLE, &dfValue, nullptr), DBFV_NULL);
    EXPECT_EQ(DBFParseFieldText("", 0, 'C', DBFC_LOGICAL, nullptr, nullptr), DBFV_NULL);
    // from_chars itself would read "inf" as infinity, so the parser has to refuse it.
    EXPECT_EQ(DBFParseFieldText("inf", 3, 'N', DBFC_DOUBLE, &dfValue, nullptr), DBFV_INVALID);
    EXPECT_EQ(dfValue, 0.0);
    // A negative length, the text kind, which has no single number to return, and an unknown kind.
    for (const auto &bad : {std::make_pair(-1, DBFC_DOUBLE), std::make_pair(1, DBFC_TEXT), std::make_pair(1, 9)}) {
        SHPIOClearLastError();
        EXPECT_EQ(DBFParseFieldText("1", bad.first, 'N', bad.second, nullptr, nullptr), -1);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    EXPECT_EQ(DBFParseFieldText(nullptr, 1, 'N', DBFC_DOUBLE, nullptr, nullptr), -1);

    // Exactly enough for "-12.500" and its terminator. The returned length leaves the terminator
    // out.
    char sz[8];
    EXPECT_EQ(DBFFormatNumber(-12.5, 3, sz, sizeof sz), 7);
    EXPECT_STREQ(sz, "-12.500");
    EXPECT_EQ(DBFFormatNumber(2.5, 0, sz, sizeof sz), 1); // correctly rounded: to even
    EXPECT_STREQ(sz, "2");
    // 0.125 is exact in binary and so a true tie between 0.12 and 0.13; the even digit wins.
    EXPECT_EQ(DBFFormatNumber(0.125, 2, sz, sizeof sz), 4);
    EXPECT_STREQ(sz, "0.12");
    EXPECT_EQ(DBFFormatNumber(1e300, 2, sz, sizeof sz), -1); // does not fit
    char szLarge[600];
    // 301 digits before the point, the point itself and two decimals make 304.
    EXPECT_EQ(DBFFormatNumber(1e300, 2, szLarge, sizeof szLarge), 304);
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        SHPIOClearLastError();
        EXPECT_EQ(DBFFormatNumber(bad, 2, szLarge, sizeof szLarge), -1);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    // The buffer would hold the 258 characters; it is the number of decimals that is refused.
    EXPECT_EQ(DBFFormatNumber(1, 256, szLarge, sizeof szLarge), -1);
}

} // namespace
