// Deleted records: the flag byte read and set, byte for byte on disk, and
// the reasons of the calls that fail.
#include <shpio.h>
#include <shpio.hpp>

#include "test_dbf_util.h"

namespace {

using dbftest::CraftTable;
using dbftest::Field;
using dbftest::Layout;
using dbftest::Open;
using testutil::Bytes;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// One text field of width 4 makes a record of 5 bytes, the flag byte and then the text, so record
// i starts at kFirstRecord + 5 * i.
const std::vector<Field> kOneField = {{"NAME", 'C', 4, 0}};
constexpr size_t kFirstRecord = 65; // 32 + 32 + terminator

TEST(DbfDeleted, FlagByteDecidesAndOnlyAStarDeletes) {
    TempDir dir;
    // The flag bytes are a space, a star, a zero byte and '#'. The zero is added as a
    // one-character string, because a literal that begins with a zero would convert to an empty
    // string.
    WriteFile(dir / "t.dbf", CraftTable(kOneField, {" live", "*gone", std::string(1, '\0') + "zero", "#hash"}));
    auto t = Open(dir / "t", "rb");
    ASSERT_NE(t, nullptr);
    const int aExpected[] = {0, 1, 0, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(DBFIsRecordDeleted(t.get(), i), aExpected[i]) << "record " << i;
    // The record stays in the cache: its values read as before.
    EXPECT_EQ(DBFIsRecordDeleted(t.get(), 1), 1);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 1, 0), "gone");
}

TEST(DbfDeleted, MarkingChangesTheFlagByteAloneOnDisk) {
    TempDir dir;
    const Bytes original = CraftTable(kOneField, {" aaaa", "*bbbb", " cccc"});
    WriteFile(dir / "t.dbf", original);
    {
        // The inner scope closes the table before the file is read back, so changes still held in
        // the cache are on disk by then.
        auto t = Open(dir / "t", "rb+");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(DBFMarkRecordDeleted(t.get(), 0, 1), 1);
        EXPECT_EQ(DBFMarkRecordDeleted(t.get(), 1, 0), 1);
        // Setting a flag to the state it already has counts as success, not as a failure.
        EXPECT_EQ(DBFMarkRecordDeleted(t.get(), 2, 0), 1); // already live
        EXPECT_EQ(DBFIsRecordDeleted(t.get(), 0), 1);
        EXPECT_EQ(DBFIsRecordDeleted(t.get(), 1), 0);
    }
    Bytes expected = original;
    // Record 0 has its flag at offset 65 and record 1 at 65 + 5 = 70. Record 2 was live already,
    // so its byte is not touched.
    expected[kFirstRecord] = '*';
    expected[kFirstRecord + 5] = ' ';
    // The close brings the header's date up to date, as after any write.
    expected[1] = 95, expected[2] = 7, expected[3] = 26;
    EXPECT_EQ(ReadFile(dir / "t.dbf"), expected);
}

TEST(DbfDeleted, MarkingNothingNewWritesNothing) {
    TempDir dir;
    const Bytes original = CraftTable(kOneField, {"*aaaa"});
    WriteFile(dir / "t.dbf", original);
    {
        auto t = Open(dir / "t", "rb+");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(DBFMarkRecordDeleted(t.get(), 0, 1), 1);
    }
    // Comparing the whole file covers the header too: a close after a change would have stamped
    // the date into bytes 1 to 3.
    EXPECT_EQ(ReadFile(dir / "t.dbf"), original);
}

// bMark chooses between the marking and the asking call, and nCode is the error expected from it.
// The loop also uses nCode to choose which of the two files to open.
struct FailCase {
    const char *pszWhat;
    const char *pszAccess;
    int iRecord;
    bool bMark;
    int nCode;
};

TEST(DbfDeleted, FailuresSayWhy) {
    // With a count of 2 the valid indexes are 0 and 1, so 2 is an argument error. Index 1 in the
    // short file is within the claimed count but has no bytes behind it, and is reported as damage
    // instead.
    const FailCase aCases[] = {
        {"negative index", "rb", -1, false, SHPIO_ERR_ARGUMENT},
        {"past the count", "rb", 2, false, SHPIO_ERR_ARGUMENT},
        {"marking never appends", "rb+", 2, true, SHPIO_ERR_ARGUMENT},
        {"read-only handle", "rb", 0, true, SHPIO_ERR_READ_ONLY},
        {"record the file lacks", "rb", 1, false, SHPIO_ERR_DAMAGED},
    };
    TempDir dir;
    // The header claims 2 records; the file holds 1 (read-only opens it).
    Layout claim;
    claim.nCount = 2;
    WriteFile(dir / "t.dbf", CraftTable(kOneField, {" aaaa"}, claim));
    WriteFile(dir / "u.dbf", CraftTable(kOneField, {" aaaa", " bbbb"}));
    for (const FailCase &c : aCases) {
        auto t = Open(dir / (c.nCode == SHPIO_ERR_DAMAGED || c.nCode == SHPIO_ERR_READ_ONLY ? "t" : "u"), c.pszAccess);
        ASSERT_NE(t, nullptr) << c.pszWhat;
        // A result of 0 from DBFIsRecordDeleted can mean "not deleted" as well as "failed". Only
        // the last error tells the two apart, so it must be cleared before the call.
        SHPIOClearLastError();
        const int n = c.bMark ? DBFMarkRecordDeleted(t.get(), c.iRecord, 1) : DBFIsRecordDeleted(t.get(), c.iRecord);
        EXPECT_EQ(n, 0) << c.pszWhat;
        EXPECT_EQ(SHPIOGetLastError(), c.nCode) << c.pszWhat << ": " << SHPIOGetLastErrorMessage();
    }
    SHPIOClearLastError();
    EXPECT_EQ(DBFIsRecordDeleted(nullptr, 0), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    SHPIOClearLastError();
    EXPECT_EQ(DBFMarkRecordDeleted(nullptr, 0, 1), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

TEST(DbfDeleted, CxxTableAsksAndMarks) {
    TempDir dir;
    WriteFile(dir / "t.dbf", CraftTable(kOneField, {" aaaa", "*bbbb"}));
    {
        auto t = shpio::table::open(dir / "t", shpio::access::update);
        EXPECT_FALSE(t.is_deleted(0));
        EXPECT_TRUE(t.is_deleted(1));
        // Without a second argument the record is marked deleted; false brings it back.
        t.mark_deleted(0);
        t.mark_deleted(1, false);
        // The mark is visible to reads through the same table before anything is closed.
        EXPECT_TRUE(t.read(0).deleted());
        // Marking past the last record throws, and the table can still be closed normally after
        // it.
        EXPECT_THROW(t.mark_deleted(2), shpio::error);
        t.close();
    }
    // Opened without an access argument the table is read-only. Marking record 0 therefore throws,
    // although it is deleted already and nothing would change.
    auto t = shpio::table::open(dir / "t");
    EXPECT_TRUE(t.is_deleted(0));
    EXPECT_FALSE(t.is_deleted(1));
    EXPECT_THROW(t.is_deleted(2), shpio::error);
    EXPECT_THROW(t.mark_deleted(0), shpio::error);
}

} // namespace
