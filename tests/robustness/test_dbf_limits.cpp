// A table larger than 2 GiB, made sparse by writing its last record past a
// hole, so that it costs no disk: record positions must be computed in
// 64 bits, for reads and for writes.
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "robust_util.h"

namespace {

constexpr int kTextWidth = 1000;
constexpr int kRecords = 2200000; // 2.2 GB of 1001-byte records
constexpr int kHeaderLength = 32 + 2 * 32 + 1;
constexpr int kRecordLength = 1 + kTextWidth + 10;

std::string LastRecordText() { return "the last record, beyond 2 GiB"; }

// A table of a text and a number field whose header claims kRecords records,
// with only the last one written.
void WriteSparseTable(const std::string &sBase) {
    DBFHandle h = DBFCreate(sBase.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFAddField(h, "TEXT", DBFT_STRING, kTextWidth, 0), 0);
    ASSERT_EQ(DBFAddField(h, "N", DBFT_INTEGER, 10, 0), 1);
    DBFClose(h);
    testutil::Bytes header = testutil::ReadFile(sBase + ".dbf");
    ASSERT_EQ(header.size(), static_cast<size_t>(kHeaderLength));
    testutil::PutLE32(header, 4, kRecords);
    std::string sRecord = " " + LastRecordText();
    sRecord.resize(1 + kTextWidth, ' ');
    sRecord += "   1234567";
    ASSERT_EQ(sRecord.size(), static_cast<size_t>(kRecordLength));

    FILE *fp = std::fopen((sBase + ".dbf").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), fp), header.size());
    const int64_t nLast = kHeaderLength + static_cast<int64_t>(kRecords - 1) * kRecordLength;
    ASSERT_GT(nLast, int64_t{1} << 31);
    ASSERT_EQ(fseeko(fp, static_cast<off_t>(nLast), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(sRecord.data(), 1, sRecord.size(), fp), sRecord.size());
    ASSERT_EQ(std::fclose(fp), 0);
}

TEST(SizeLimit, TableLargerThanTwoGibibytesReadsAndWritesItsLastRecord) {
    testutil::TempDir dir;
    const std::string sBase = dir / "sparse";
    WriteSparseTable(sBase);
    if (HasFatalFailure())
        return;

    DBFHandle h = DBFOpen(sBase.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFGetRecordCount(h), kRecords);
    const char *pszText = DBFReadStringAttribute(h, kRecords - 1, 0);
    ASSERT_NE(pszText, nullptr);
    EXPECT_EQ(std::string(pszText), LastRecordText());
    EXPECT_EQ(DBFReadIntegerAttribute(h, kRecords - 1, 1), 1234567);
    // The hole reads as zero bytes: an empty text.
    pszText = DBFReadStringAttribute(h, kRecords / 2, 0);
    ASSERT_NE(pszText, nullptr);
    EXPECT_STREQ(pszText, "");
    // Rewrite the last record and append one after it.
    EXPECT_EQ(DBFWriteIntegerAttribute(h, kRecords - 1, 1, -42), 1);
    EXPECT_EQ(DBFWriteStringAttribute(h, kRecords, 0, "appended"), 1);
    DBFClose(h);

    h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFGetRecordCount(h), kRecords + 1);
    EXPECT_EQ(DBFReadIntegerAttribute(h, kRecords - 1, 1), -42);
    pszText = DBFReadStringAttribute(h, kRecords - 1, 0);
    ASSERT_NE(pszText, nullptr);
    EXPECT_EQ(std::string(pszText), LastRecordText());
    pszText = DBFReadStringAttribute(h, kRecords, 0);
    ASSERT_NE(pszText, nullptr);
    EXPECT_STREQ(pszText, "appended");
    DBFClose(h);
    const int64_t nExpectedSize = kHeaderLength + static_cast<int64_t>(kRecords + 1) * kRecordLength;
    struct stat sStat;
    ASSERT_EQ(stat((sBase + ".dbf").c_str(), &sStat), 0);
    EXPECT_EQ(static_cast<int64_t>(sStat.st_size), nExpectedSize);
}

} // namespace
