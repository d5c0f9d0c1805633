// Exhausted memory in the attribute-table code: every allocation of a whole
// create / write / open / read / clone session is made to fail in turn.
// Each failure must surface as the failure result of the call that met it,
// never as a wrong value or a crash; the leak checker of the sanitizer
// build catches anything left behind.
#include <shpio.h>

#include "common.h"
#include "test_dbf_util.h"

using namespace shpio;

namespace {

using testutil::TempDir;

// Whether a result is the expected value or the call's failure result;
// records in bComplete whether it was the value.
template <typename T> bool ValueOrFailure(T got, T expected, T failure, bool &bComplete) {
    if (got == expected)
        return true;
    bComplete = false;
    return got == failure;
}

bool TextOrNull(const char *pszGot, const char *pszExpected, bool &bComplete) {
    if (pszGot == nullptr) {
        bComplete = false;
        return true;
    }
    return std::strcmp(pszGot, pszExpected) == 0;
}

// Write a three-field table of two records.  Returns false when it could
// not be made at all.
bool WriteTable(const std::string &path, bool &bComplete) {
    DBFHandle h = DBFCreate(path.c_str());
    if (h == nullptr) {
        bComplete = false;
        return false;
    }
    const bool bFields = DBFAddField(h, "NAME", DBFT_STRING, 12, 0) == 0 &&
                         DBFAddField(h, "VALUE", DBFT_DOUBLE, 10, 2) == 1 &&
                         DBFAddField(h, "OK", DBFT_LOGICAL, 1, 0) == 2;
    if (!bFields) {
        bComplete = false;
        DBFClose(h);
        return false;
    }
    // Writers allocate nothing, so every one of them succeeds.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(DBFWriteStringAttribute(h, i, 0, "row"), 1);
        EXPECT_EQ(DBFWriteDoubleAttribute(h, i, 1, 2.5 * i), 1);
        EXPECT_EQ(DBFWriteLogicalAttribute(h, i, 2, 'T'), 1);
    }
    DBFClose(h);
    return true;
}

void ReadAndClone(const std::string &path, const std::string &clonePath, bool &bComplete) {
    DBFHandle h = DBFOpen(path.c_str(), "rb");
    if (h == nullptr) {
        bComplete = false;
        return;
    }
    EXPECT_TRUE(TextOrNull(DBFReadStringAttribute(h, 1, 0), "row", bComplete));
    EXPECT_TRUE(ValueOrFailure(DBFReadDoubleAttribute(h, 1, 1), 2.5, 0.0, bComplete));
    EXPECT_TRUE(TextOrNull(DBFReadDateAttribute(h, 0, 0), "row /  /  ", bComplete));
    EXPECT_TRUE(ValueOrFailure(DBFIsAttributeNULL(h, 0, 2), 0, 1, bComplete));
    const char *pszTuple = DBFReadTuple(h, 0);
    if (pszTuple == nullptr)
        bComplete = false;
    else
        EXPECT_EQ(std::string(pszTuple, 4), " row");
    EXPECT_TRUE(ValueOrFailure(DBFGetFieldIndex(h, "ok"), 2, -1, bComplete));

    DBFHandle c = DBFCloneEmpty(h, clonePath.c_str());
    if (c == nullptr) {
        bComplete = false;
    } else {
        EXPECT_EQ(DBFGetFieldCount(c), 3);
        EXPECT_EQ(DBFWriteStringAttribute(c, 0, 0, "copy"), 1);
        DBFClose(c);
    }
    DBFClose(h);
}

TEST(DbfAllocation, EveryFailureIsReportedAndNothingLeaks) {
    TempDir dir;
    const std::string path = dir / "t";
    const std::string clonePath = dir / "c";
    bool bFinished = false;
    for (long k = 1; k < 1000 && !bFinished; k++) {
        bool bComplete = true;
        ShpioFailAllocationAt(k);
        if (WriteTable(path, bComplete))
            ReadAndClone(path, clonePath, bComplete);
        const long nSeen = ShpioAllocationsSeen();
        ShpioFailAllocationAt(0);
        bFinished = nSeen < k;
        // Allocation k failed unless the session made fewer allocations;
        // the failure must have shown in some result.
        EXPECT_EQ(bComplete, bFinished) << "allocation " << k << " of " << nSeen;
    }
    EXPECT_TRUE(bFinished);

    auto t = dbftest::Open(clonePath, "rb");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(DBFReadStringAttribute(t.get(), 0, 0), "copy");
}

} // namespace

namespace {

// A reader and columns of every kind: each allocation fails in turn, each
// failure shows as out of memory, and what a failed read holds is whole.
TEST(DbfAllocation, ReadersRunOutCleanly) {
    TempDir dir;
    const std::string path = dir / "t";
    bool bComplete = true;
    ASSERT_TRUE(WriteTable(path, bComplete));
    auto t = dbftest::Open(path, "rb");
    ASSERT_NE(t, nullptr);
    bool bFinished = false;
    for (long k = 1; k < 1000 && !bFinished; k++) {
        bool bFailed = false;
        ShpioFailAllocationAt(k);
        DBFReader r = DBFCreateReader(t.get());
        if (r == nullptr) {
            bFailed = true;
        } else {
            bFailed = DBFReaderReadTuple(r, 1) == nullptr;
            DBFColumn c[3] = {};
            c[0].nKind = DBFC_TEXT;
            c[1].iField = 1;
            c[1].nKind = DBFC_DOUBLE;
            c[2].iField = 2;
            c[2].nKind = DBFC_LOGICAL;
            const int n = DBFReadColumns(r, 0, 2, 0, c, 3);
            if (n < 0) {
                bFailed = true;
                EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY);
                EXPECT_EQ(c[0].nRecords, 0);
            } else {
                EXPECT_EQ(n, 2);
                EXPECT_EQ(std::string(c[0].pachText, static_cast<size_t>(c[0].panTextOffset[1])), "row");
            }
            for (DBFColumn &col : c)
                DBFFreeColumn(&col);
            DBFDestroyReader(r);
        }
        const long nSeen = ShpioAllocationsSeen();
        ShpioFailAllocationAt(0);
        bFinished = nSeen < k;
        EXPECT_EQ(bFailed, !bFinished) << "allocation " << k << " of " << nSeen;
    }
    EXPECT_TRUE(bFinished);
}

} // namespace
