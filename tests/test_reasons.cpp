// Failure reasons: every failing call says why (a code) and names the file;
// a call that succeeds leaves the reason of an earlier failure alone; each
// thread has its own.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "common.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using testutil::Bytes;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A sound layer of three points and a table of three records with one
// text field of width 4.
void WriteLayer(const std::string &base) {
    // The ASSERT macros return only from this function, so the calling test runs on after a
    // failure in here.
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    DBFHandle hDBF = DBFCreate(base.c_str());
    ASSERT_NE(hSHP, nullptr);
    ASSERT_NE(hDBF, nullptr);
    // The field has to exist before the first row, since a table with records refuses new fields.
    // As the first field it gets index 0, which the cases below use.
    ASSERT_EQ(DBFAddField(hDBF, "NAME", DBFT_STRING, 4, 0), 0);
    for (int i = 0; i < 3; i++) {
        const double x = i, y = -i;
        SHPObject *ps = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
        // An id of -1 appends, and the result is the index of the new shape, so the three writes
        // give 0, 1 and 2.
        ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), i);
        SHPDestroyObject(ps);
        ASSERT_EQ(DBFWriteStringAttribute(hDBF, i, 0, "abc"), 1);
    }
    // Both files are complete once closed. The cases damage them on disk or open them again, and
    // an update handle left open here would lock them out.
    SHPClose(hSHP);
    DBFClose(hDBF);
}

// Changes one byte and keeps the file's size. The bounds-checked at() throws for an offset past
// the end, so a case cannot miss its target unnoticed.
void Corrupt(const std::string &path, size_t nAt, unsigned char byValue) {
    Bytes b = ReadFile(path);
    b.at(nAt) = byValue;
    WriteFile(path, b);
}

// Only shortens when nSize is below the present size; resize would otherwise pad the file with
// zeros. The callers stay below it: the index of three entries, for example, has 100 + 3 * 8 = 124
// bytes.
void Truncate(const std::string &path, size_t nSize) {
    Bytes b = ReadFile(path);
    b.resize(nSize);
    WriteFile(path, b);
}

// One row of the table of failures. The lambda does its own setup, so a row is independent of the
// others and of their order.
struct Case {
    const char *pszName;
    int nCode;
    const char *pszNamed; // the message starts with the layer's base name and this
    // Makes the call fail in a layer written by WriteLayer; true when its
    // result says it failed.
    std::function<bool(const std::string &base)> fail;
};

// A handle the case holds while it makes the failing call.
struct Held {
    // Null by default, because a case opens only one of the two and the destructor closes both;
    // closing null does nothing.
    SHPHandle hSHP = nullptr;
    DBFHandle hDBF = nullptr;
    // Runs after the return expression has been evaluated, so a lock lasts through the failing
    // call. The test reads the reason only after these closes, which therefore must not replace it
    // with another.
    ~Held() {
        SHPClose(hSHP);
        DBFClose(hDBF);
    }
};

// The caller owns the object; in the cases below WriteFails destroys it.
SHPObject *Point(double x, double y) { return SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr); }

// Takes over ps and destroys it whether or not the write worked. Standard error is captured around
// the write to keep its output out of the test log.
bool WriteFails(SHPHandle hSHP, SHPObject *ps) {
    testing::internal::CaptureStderr();
    const int i = SHPWriteObject(hSHP, -1, ps);
    testing::internal::GetCapturedStderr();
    SHPDestroyObject(ps);
    return i == -1;
}

const Case kCases[] = {
    {"a layer that does not exist", SHPIO_ERR_NOT_FOUND, "-none.shp: No such file",
     [](const std::string &base) { return SHPOpen((base + "-none").c_str(), "rb") == nullptr; }},
    {"a table that does not exist", SHPIO_ERR_NOT_FOUND, "-none.dbf: No such file",
     [](const std::string &base) { return DBFOpen((base + "-none").c_str(), "rb") == nullptr; }},
    {"a second update open of the shapes", SHPIO_ERR_LOCKED, ".shp: locked by another writer",
     [](const std::string &base) {
         // The first handle holds the lock. Testing it for null keeps a failed first open from
         // counting as the expected refusal, and the second open spells the update mode
         // differently to show that the spelling does not matter.
         Held held;
         held.hSHP = SHPOpen(base.c_str(), "rb+");
         return held.hSHP != nullptr && SHPOpen(base.c_str(), "r+b") == nullptr;
     }},
    {"a second update open of the table", SHPIO_ERR_LOCKED, ".dbf: locked by another writer",
     [](const std::string &base) {
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb+");
         return held.hDBF != nullptr && DBFOpen(base.c_str(), "r+") == nullptr;
     }},
    {"creating a layer another handle updates", SHPIO_ERR_LOCKED, ".shp: locked by another writer",
     [](const std::string &base) {
         // Creating needs the same lock as updating, so it is refused while this handle is open.
         Held held;
         held.hSHP = SHPOpen(base.c_str(), "rb+");
         return held.hSHP != nullptr && SHPCreate(base.c_str(), SHPT_POINT) == nullptr;
     }},
    {"an index with a wrong file code", SHPIO_ERR_DAMAGED, ".shx: not a shapefile index (file code 9995",
     [](const std::string &base) {
         // Byte 3 is the low byte of the big-endian file code: 0x270A is 9994, and 0x0B in its
         // place makes 0x270B, the 9995 in the message.
         Corrupt(base + ".shx", 3, 0x0B);
         return SHPOpen(base.c_str(), "rb") == nullptr;
     }},
    {"an index too short for its header", SHPIO_ERR_DAMAGED, ".shx: too short for a shapefile header (40 bytes)",
     [](const std::string &base) {
         Truncate(base + ".shx", 40);
         return SHPOpen(base.c_str(), "rb") == nullptr;
     }},
    {"an index shorter than it claims, opened for update", SHPIO_ERR_DAMAGED, ".shx: holds 1 index entries",
     [](const std::string &base) {
         // 108 bytes are the 100 of the header and one entry of 8, while the header still claims
         // three. Only an update open refuses this; a read-only open accepts a short index.
         Truncate(base + ".shx", 108);
         return SHPOpen(base.c_str(), "rb+") == nullptr;
     }},
    {"a table too short for its header", SHPIO_ERR_DAMAGED, ".dbf: too short for a table header (10 bytes)",
     [](const std::string &base) {
         Truncate(base + ".dbf", 10);
         return DBFOpen(base.c_str(), "rb") == nullptr;
     }},
    {"a table holding fewer records than it claims, opened for update", SHPIO_ERR_DAMAGED,
     ".dbf: holds 2 whole records, its header claims 3", [](const std::string &base) {
         // A record takes 5 bytes, a deletion flag and the 4 of NAME. Cutting 3 bytes off the end
         // breaks the last record and leaves the other two whole.
         Truncate(base + ".dbf", ReadFile(base + ".dbf").size() - 3);
         return DBFOpen(base.c_str(), "r+b") == nullptr;
     }},
    {"a record past the last", SHPIO_ERR_ARGUMENT, ".shp: no record 3 (the file has 3)",
     [](const std::string &base) {
         // Records count from 0, so 3 is the first index past the end.
         Held held;
         held.hSHP = SHPOpen(base.c_str(), "rb");
         return SHPReadObject(held.hSHP, 3) == nullptr;
     }},
    {"a damaged record", SHPIO_ERR_DAMAGED, ".shp: record 1 is damaged", [](const std::string &base) {
         // The second record claims to be a multipoint: its 20 bytes of
         // content cannot hold the box and count.
         Corrupt(base + ".shp", 128 + 8, SHPT_MULTIPOINT);
         // Record 1 starts at 100 + 28 = 128, and its type follows the 8 bytes of record header,
         // at 136. The index is untouched, so the open works and the read is what finds the
         // damage.
         Held held;
         held.hSHP = SHPOpen(base.c_str(), "rb");
         return SHPReadObject(held.hSHP, 1) == nullptr;
     }},
    {"a shape written through a read-only handle", SHPIO_ERR_READ_ONLY, ".shp: opened read-only",
     [](const std::string &base) {
         Held held;
         held.hSHP = SHPOpen(base.c_str(), "rb");
         return WriteFails(held.hSHP, Point(1, 1));
     }},
    {"a shape of another type", SHPIO_ERR_ARGUMENT, ".shp: a MultiPoint does not go into a file of Point shapes",
     [](const std::string &base) {
         // Opened for update, so that the shape's type is the only ground for refusal.
         Held held;
         held.hSHP = SHPOpen(base.c_str(), "rb+");
         const double x = 1, y = 1;
         return WriteFails(held.hSHP, SHPCreateSimpleObject(SHPT_MULTIPOINT, 1, &x, &y, nullptr));
     }},
    {"closing a read-only handle that was written to", SHPIO_ERR_READ_ONLY, ".shp: opened read-only",
     [](const std::string &base) {
         // Not a Held, because SHPCloseChecked ends the handle itself and a destructor would close
         // it a second time.
         SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
         WriteFails(hSHP, Point(1, 1));
         // The failed write has already set the same code. Clearing it proves that the close gives
         // a reason of its own.
         SHPIOClearLastError();
         return SHPCloseChecked(hSHP) == 0;
     }},
    {"a value written into a read-only table", SHPIO_ERR_READ_ONLY, ".dbf: opened read-only",
     [](const std::string &base) {
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb");
         return DBFWriteStringAttribute(held.hDBF, 0, 0, "x") == 0;
     }},
    {"a value cut to its field's width", SHPIO_ERR_ARGUMENT, ".dbf: record 1, field NAME: the value was cut",
     [](const std::string &base) {
         // Six characters do not fit the field's four, and the call reports that with 0 where a
         // full write gives 1.
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb+");
         return DBFWriteStringAttribute(held.hDBF, 1, 0, "longer") == 0;
     }},
    {"a number that is not finite", SHPIO_ERR_ARGUMENT, ".dbf: record 0, field NAME: not a finite number",
     [](const std::string &base) {
         // NAME is a text field, yet the number is refused for its value.
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb+");
         return DBFWriteDoubleAttribute(held.hDBF, 0, 0, std::numeric_limits<double>::infinity()) == 0;
     }},
    {"a field past the last", SHPIO_ERR_ARGUMENT, ".dbf: no field 1 (the table has 1)",
     [](const std::string &base) {
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb");
         return DBFReadStringAttribute(held.hDBF, 0, 1) == nullptr;
     }},
    {"a table record past the last", SHPIO_ERR_ARGUMENT, ".dbf: no record 7 (the table has 3)",
     [](const std::string &base) {
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb");
         return DBFReadTuple(held.hDBF, 7) == nullptr;
     }},
    {"a field added once the table has records", SHPIO_ERR_ARGUMENT, ".dbf: field LATE: fields cannot be added",
     [](const std::string &base) {
         // The handle may write, so it is the three records that rule the field out. Success would
         // return the new field's index, failure returns -1.
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb+");
         return DBFAddField(held.hDBF, "LATE", DBFT_INTEGER, 5, 0) == -1;
     }},
    {"taking back a record the table held when opened", SHPIO_ERR_ARGUMENT,
     ".dbf: record 2 is not one this handle just appended", [](const std::string &base) {
         // Record 2 is the last one, but an earlier handle wrote it. The count of 3 shows that the
         // refusal removed nothing.
         Held held;
         held.hDBF = DBFOpen(base.c_str(), "rb+");
         return DBFRemoveAppendedRecord(held.hDBF) == 0 && DBFGetRecordCount(held.hDBF) == 3;
     }},
    {"memory that runs out while opening", SHPIO_ERR_NO_MEMORY, ".shp: out of memory",
     [](const std::string &base) {
         // The handle, the base name and the two names come first; the
         // stream buffer is the fifth block.
         ShpioFailAllocationAt(5);
         // Blocks are counted from the moment the failure is armed, so nothing else that allocates
         // through the library may come between the two calls.
         SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
         // Disarmed at once, so that the close and the later cases allocate normally.
         ShpioFailAllocationAt(0);
         SHPClose(hSHP);
         return hSHP == nullptr;
     }},
};

TEST(FailureReasons, EachFailureGivesItsCodeAndAMessageNamingTheFile) {
    for (const Case &c : kCases) {
        // A new directory and layer for each case, because many of them damage the files.
        TempDir dir;
        const std::string base = dir / "roads";
        WriteLayer(base);
        // Without this, the reason left by the case before could pass for this one's.
        SHPIOClearLastError();
        ASSERT_TRUE(c.fail(base)) << c.pszName << ": the call did not fail";
        EXPECT_EQ(SHPIOGetLastError(), c.nCode)
            << c.pszName << ": " << SHPIOErrorName(SHPIOGetLastError()) << ": " << SHPIOGetLastErrorMessage();
        // rfind with position 0 can match only at the start, so this tests a prefix. The message's
        // tail, such as a byte count or further detail, is left open.
        EXPECT_EQ(std::string(SHPIOGetLastErrorMessage()).rfind(base + c.pszNamed, 0), 0u)
            << c.pszName << ": " << SHPIOGetLastErrorMessage();
    }
}

TEST(FailureReasons, ArgumentsWithoutAFileNameTheFunction) {
    SHPIOClearLastError();
    // Here "w" is an error, while SHPOpen takes the same mode as read-only.
    EXPECT_EQ(DBFOpen("roads", "w"), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_STREQ(SHPIOGetLastErrorMessage(), "DBFOpen: access mode \"w\" is none of r, rb, r+, rb+ and r+b");
    // No clearing in between: a new failure replaces the message of the one before.
    EXPECT_EQ(SHPReadObject(nullptr, 0), nullptr);
    EXPECT_STREQ(SHPIOGetLastErrorMessage(), "SHPReadObject: the handle is NULL");
    SHPIOClearLastError();
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK);
    EXPECT_STREQ(SHPIOGetLastErrorMessage(), "");
    EXPECT_STREQ(SHPIOErrorName(SHPIO_ERR_LOCKED), "locked by another writer");
}

// Like errno: what succeeds after a failure leaves its reason to be read.
TEST(FailureReasons, CallsThatSucceedLeaveTheReasonAlone) {
    TempDir dir;
    const std::string base = dir / "roads";
    WriteLayer(base);
    ASSERT_EQ(SHPOpen((base + "-none").c_str(), "rb"), nullptr);
    // A copy, so that the comparison at the end does not depend on storage the library may reuse.
    const std::string sMessage = SHPIOGetLastErrorMessage();

    SHPHandle hSHP = SHPOpen(base.c_str(), "rb+");
    DBFHandle hDBF = DBFOpen(base.c_str(), "rb+");
    ASSERT_NE(hSHP, nullptr);
    ASSERT_NE(hDBF, nullptr);
    SHPObject *ps = SHPReadObject(hSHP, 2);
    ASSERT_NE(ps, nullptr);
    // The shape read as 2 is appended because of the -1, and becomes number 3.
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), 3);
    SHPDestroyObject(ps);
    EXPECT_STREQ(DBFReadStringAttribute(hDBF, 1, 0), "abc");
    // Row 3 is one past the three there are, so this write appends it and keeps the table level
    // with the shapes.
    EXPECT_EQ(DBFWriteStringAttribute(hDBF, 3, 0, "def"), 1);
    // Field names are matched without regard to case.
    EXPECT_EQ(DBFGetFieldIndex(hDBF, "name"), 0);
    EXPECT_EQ(SHPCloseChecked(hSHP), 1);
    EXPECT_EQ(DBFCloseChecked(hDBF), 1);

    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
    EXPECT_EQ(SHPIOGetLastErrorMessage(), sMessage);
}

TEST(FailureReasons, EachThreadHasItsOwn) {
    TempDir dir;
    const std::string base = dir / "roads";
    WriteLayer(base);
    SHPIOClearLastError();
    // The main thread fails first; a reason shared between threads would show up as the other's
    // starting value.
    ASSERT_EQ(SHPOpen((base + "-none").c_str(), "rb"), nullptr);

    int nOtherAtStart = -1;
    int nOtherAfter = -1;
    std::thread other([&] {
        nOtherAtStart = SHPIOGetLastError();
        // Fails with another code than the main thread's, so an overwrite in either direction
        // would be seen.
        EXPECT_EQ(DBFOpen(base.c_str(), "x"), nullptr);
        nOtherAfter = SHPIOGetLastError();
    });
    // After the join both results can be read without a race.
    other.join();
    EXPECT_EQ(nOtherAtStart, SHPIO_OK);
    EXPECT_EQ(nOtherAfter, SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
    EXPECT_EQ(std::string(SHPIOGetLastErrorMessage()).rfind(base + "-none.shp", 0), 0u);
}

} // namespace
