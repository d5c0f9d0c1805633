// DBFClassifyFieldText: each class of number and date text, spaces, zero
// bytes, leap years and the bounds of a double; SHPParseFileHeader and
// DBFReadHeaderLayout on crafted headers, damaged ones included.
#include <shpio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_util.h"

namespace {

using testutil::Bytes;
using testutil::TempDir;

// One text to classify with the class and value expected of it. The text is a std::string because
// its length is passed on its own, so zero bytes inside or at the end count as part of the field.
struct TextCase {
    std::string text; // may hold zero bytes
    char chType;
    int nClass;
    // Compared exactly. It is 0 for the blank, not-a-number, not-a-date and no-day cases, and an
    // infinity of the right sign where the number is too large.
    double dfValue;
};

TEST(ClassifyFieldText, EachClassWithItsValue) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, which a plain literal turned into a std::string would
    // lose from the first one on. "1\0" "2"s is written in two pieces because "\02" would be read
    // as a single octal escape.
    const TextCase cases[] = {
        {"", 'N', DBFTEXT_BLANK, 0},
        {"     ", 'N', DBFTEXT_BLANK, 0},
        {"  42  ", 'N', DBFTEXT_INTEGER, 42},
        {"-007", 'F', DBFTEXT_INTEGER, -7},
        {"+3", 'N', DBFTEXT_INTEGER, 3},
        {"12.50", 'N', DBFTEXT_NUMBER, 12.5},
        {".5", 'N', DBFTEXT_NUMBER, 0.5},
        {"5.", 'N', DBFTEXT_NUMBER, 5},
        {"1e3", 'N', DBFTEXT_NUMBER, 1000},
        {"-2.5E-1", 'F', DBFTEXT_NUMBER, -0.25},
        {"4e-320", 'N', DBFTEXT_NUMBER, 4e-320}, // subnormal, still a value
        {"1,5", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"12 m", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"1 2", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"\t1", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"12\0"s, 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"1\0" "2"s, 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"inf", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"nan", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"0x10", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"-", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {".", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"1e", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"1e+", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"*", 'N', DBFTEXT_NOT_A_NUMBER, 0},
        {"1e999", 'N', DBFTEXT_OUT_OF_RANGE, HUGE_VAL},
        {"-1e999", 'N', DBFTEXT_OUT_OF_RANGE, -HUGE_VAL},
        {"1e-999", 'N', DBFTEXT_OUT_OF_RANGE, 0},
        {std::string(400, '9'), 'N', DBFTEXT_OUT_OF_RANGE, HUGE_VAL}, // past the short buffer
        {"1" + std::string(399, '0') + "e-399", 'N', DBFTEXT_NUMBER, 1},
        {"   ", 'D', DBFTEXT_BLANK, 0},
        {"20240229", 'D', DBFTEXT_DATE, 20240229}, // leap year
        {" 20000229 ", 'D', DBFTEXT_DATE, 20000229}, // divisible by 400
        {"00011231", 'D', DBFTEXT_DATE, 11231},
        {"20230229", 'D', DBFTEXT_NO_DAY, 0},
        {"19000229", 'D', DBFTEXT_NO_DAY, 0}, // divisible by 100 only
        {"20231301", 'D', DBFTEXT_NO_DAY, 0},
        {"20230431", 'D', DBFTEXT_NO_DAY, 0},
        {"20230100", 'D', DBFTEXT_NO_DAY, 0},
        {"00000101", 'D', DBFTEXT_NO_DAY, 0},
        {"2024-01-01", 'D', DBFTEXT_NOT_A_DATE, 0},
        {"2024011", 'D', DBFTEXT_NOT_A_DATE, 0},
        {"2024 0101", 'D', DBFTEXT_NOT_A_DATE, 0},
        {"2024010\0"s, 'D', DBFTEXT_NOT_A_DATE, 0},
        {"+2024011", 'D', DBFTEXT_NOT_A_DATE, 0},
    };
    // A date's value is its eight digits read as one whole number, so 00011231 gives 11231: the
    // year 1 loses its leading zeros.
    for (const TextCase &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" as " + c.chType);
        // No case expects -1, so a call that left the value unwritten would fail the comparison
        // below, also for the classes whose value is 0.
        double dfValue = -1;
        EXPECT_EQ(DBFClassifyFieldText(c.text.data(), static_cast<int>(c.text.size()), c.chType, &dfValue),
                  c.nClass);
        EXPECT_EQ(dfValue, c.dfValue);
    }
}

// The last error is sticky: a failure sets it and a success leaves it alone, so a caller has to
// look at the return value first. The order of the calls in this test matters for that reason.
TEST(ClassifyFieldText, BadArgumentsFailWithTheirReasonAndSuccessKeepsIt) {
    SHPIOClearLastError();
    EXPECT_EQ(DBFClassifyFieldText("", 0, 'N', nullptr), DBFTEXT_BLANK);
    // A null text is accepted as long as the length is 0, and a null value pointer is accepted
    // too. The same null text with length 1 is among the bad arguments below.
    EXPECT_EQ(DBFClassifyFieldText(nullptr, 0, 'D', nullptr), DBFTEXT_BLANK);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK);
    // In order: a negative length, a null text with a length, two field types that are neither
    // number nor date, and a type letter in lower case, since the letter is matched exactly.
    const struct {
        const char *pach;
        int n;
        char chType;
    } bad[] = {{"1", -1, 'N'}, {nullptr, 1, 'N'}, {"1", 1, 'C'}, {"1", 1, 'L'}, {"1", 1, 'n'}};
    for (const auto &b : bad) {
        SHPIOClearLastError();
        double dfValue = -1;
        EXPECT_EQ(DBFClassifyFieldText(b.pach, b.n, b.chType, &dfValue), -1);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
        EXPECT_EQ(dfValue, -1) << "a failure leaves the value alone";
    }
    // The error is deliberately not cleared after the loop: the reason of the last bad call must
    // still be there once this call has succeeded.
    EXPECT_EQ(DBFClassifyFieldText("7", 1, 'N', nullptr), DBFTEXT_INTEGER);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT) << "a success keeps the reason";
}

TEST(RawHeaders, FileHeaderFieldsAsTheyStand) {
    Bytes h(100, 0);
    testutil::PutBE32(h, 0, 9994);
    // 0x80000000 words of two bytes are 4294967296 bytes, one more than 32 unsigned bits can hold,
    // so the length in bytes needs a 64-bit field.
    testutil::PutBE32(h, 24, 0x80000000u); // more words than any int holds
    testutil::PutLE32(h, 28, 1000);
    // Little endian, this puts 05 at byte 32 and 01 at byte 33. The type must come out as 5, not
    // as 261.
    testutil::PutLE32(h, 32, 0x0105); // only the low byte is the type
    // Eight doubles fill bytes 36 to 99. Their values run from -3.5 to 3.5 and all differ, so two
    // bounds read in the wrong order would show, and each is exact in binary.
    for (int i = 0; i < 8; i++)
        testutil::PutLEDouble(h, 36 + 8 * i, i - 3.5);
    SHPFileHeader s{};
    ASSERT_EQ(SHPParseFileHeader(h.data(), 100, &s), 1);
    EXPECT_EQ(s.nFileCode, 9994u);
    // The int64_t factor makes the product 64 bits wide. In 32-bit unsigned arithmetic 2 *
    // 0x80000000 would wrap to 0.
    EXPECT_EQ(s.nLengthBytes, int64_t{2} * 0x80000000u);
    EXPECT_EQ(s.nVersion, 1000);
    EXPECT_EQ(s.nShapeType, 5);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(s.adfBounds[i], i - 3.5);

    SHPIOClearLastError();
    // One byte short of the 100-byte header is already refused, although the buffer itself holds
    // all of it: the function goes by the length it is given.
    EXPECT_EQ(SHPParseFileHeader(h.data(), 99, &s), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(SHPParseFileHeader(nullptr, 100, &s), 0);
    EXPECT_EQ(SHPParseFileHeader(h.data(), 100, nullptr), 0);
}

// A .dbf header of these lengths, followed by the descriptors of these
// (type, width bytes) fields and nothing more.
Bytes TableHeader(uint32_t nRecords, int nHeaderLength, int nRecordLength,
                  const std::vector<std::pair<char, int>> &fields) {
    Bytes b(32, 0);
    b[0] = 3;
    testutil::PutLE32(b, 4, nRecords);
    // Both lengths are 16-bit little endian: 97 becomes 61 00 in hex, and 65535 becomes FF FF.
    b[8] = static_cast<unsigned char>(nHeaderLength & 0xFF);
    b[9] = static_cast<unsigned char>(nHeaderLength >> 8);
    b[10] = static_cast<unsigned char>(nRecordLength & 0xFF);
    b[11] = static_cast<unsigned char>(nRecordLength >> 8);
    for (const auto &f : fields) {
        Bytes d(32, 0);
        d[0] = 'A';
        d[11] = static_cast<unsigned char>(f.first);
        // A width of 300 is 0x012C and goes in as 2C 01. For an N field the second byte holds the
        // decimals, so 10 + (2 << 8) means 10 wide with 2 decimals.
        d[16] = static_cast<unsigned char>(f.second & 0xFF);
        d[17] = static_cast<unsigned char>(f.second >> 8);
        // No terminator byte follows the descriptors, so the "sound" case is 32 + 2 * 32 = 96
        // bytes long while its header length of 97 counts one more.
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

// The number of fields follows from the header length and the number held from the file's real
// size: 65535 - 32 bytes have room for 2046 descriptors of 32 bytes. The field bytes add the
// widths of the descriptors held to one byte for the deletion flag, so no fields give 1 and one
// field of width 4 gives 5, whatever record length the header claims.
TEST(RawHeaders, TableLayoutEvenWhereTheTableIsRefused) {
    TempDir dir;
    const std::string path = dir / "t.dbf";
    struct Case {
        const char *pszWhat;
        Bytes bytes;
        DBFHeaderLayout expect;
    } cases[] = {
        // Character widths take two bytes, numbers one (the decimals byte
        // is no part of their width).
        {"sound", TableHeader(0, 97, 1 + 300 + 10, {{'C', 300}, {'N', 10 + (2 << 8)}}), {96, 0, 97, 311, 2, 2, 311}},
        {"record length 0", TableHeader(5, 65, 0, {{'C', 4}}), {64, 5, 65, 0, 1, 1, 5}},
        // Claims 2046 descriptors, holds one: the reading stops there.
        {"short of its descriptors", TableHeader(1, 65535, 5, {{'C', 4}}), {64, 1, 65535, 5, 2046, 1, 5}},
        {"no room for fields", TableHeader(0, 32, 1, {}), {32, 0, 32, 1, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszWhat);
        testutil::WriteFile(path, c.bytes);
        DBFHeaderLayout t{};
        // The call returns 1 for the damaged headers too: it reports what they say and leaves the
        // judgement to the caller.
        ASSERT_EQ(DBFReadHeaderLayout(path.c_str(), &t), 1);
        EXPECT_EQ(t.nFileBytes, c.expect.nFileBytes);
        EXPECT_EQ(t.nRecords, c.expect.nRecords);
        EXPECT_EQ(t.nHeaderLength, c.expect.nHeaderLength);
        EXPECT_EQ(t.nRecordLength, c.expect.nRecordLength);
        EXPECT_EQ(t.nFields, c.expect.nFields);
        EXPECT_EQ(t.nDescriptorsHeld, c.expect.nDescriptorsHeld);
        EXPECT_EQ(t.nFieldBytes, c.expect.nFieldBytes);
    }
}

TEST(RawHeaders, TableLayoutFailuresGiveTheirReason) {
    TempDir dir;
    const std::string shortTable = dir / "short.dbf";
    // One byte less than the 32-byte fixed part of a table header.
    testutil::WriteFile(shortTable, Bytes(31, 0));
    DBFHeaderLayout t{};
    SHPIOClearLastError();
    EXPECT_EQ(DBFReadHeaderLayout(shortTable.c_str(), &t), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);
    EXPECT_EQ(std::string(SHPIOGetLastErrorMessage()), shortTable + ": too short for a table header (31 bytes)");
    // The file's size is filled in even though the call failed, while the fields that would come
    // from the header stay 0.
    EXPECT_EQ(t.nFileBytes, 31);
    EXPECT_EQ(t.nHeaderLength, 0);

    const std::string missing = dir / "missing.dbf";
    EXPECT_EQ(DBFReadHeaderLayout(missing.c_str(), &t), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
    // The struct still held 31 from the call before, so a 0 here shows that a failing call resets
    // it.
    EXPECT_EQ(t.nFileBytes, 0);
    // A path that exists but is no regular file gives an I/O error, which callers can tell from a
    // file that is missing.
    EXPECT_EQ(DBFReadHeaderLayout((dir / "").c_str(), &t), 0) << "a folder";
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_IO);
    EXPECT_EQ(DBFReadHeaderLayout(nullptr, &t), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(DBFReadHeaderLayout(missing.c_str(), nullptr), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

} // namespace
