// Code pages: what a .cpg text and a language driver byte name, and table
// texts converted to UTF-8.
#include <iconv.h>

#include <string>
#include <vector>

#include "common.h"
#include "shpio.h"
#include "test_util.h"

namespace {

// Whether this system's iconv converts from the code page.  A C library
// cross-built and run under an emulator may come without its conversion
// modules and know only the code pages built into it (UTF-8, Latin-1):
// the cases that need another one cannot be checked there.
bool SystemConverts(const std::string &codePage) {
    // iconv_open takes the target code first and the source second, so this asks for the direction
    // the decoder needs, from the code page into UTF-8.
    iconv_t cd = iconv_open("UTF-8", codePage.c_str());
    // A refusal comes back as the value -1 cast to iconv_t, not as null, so a plain null test
    // would take a refusal for a usable converter.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

std::string FromCpg(const std::string &text) {
    // The buffer starts out non-empty so that a call which writes nothing is noticed: "unchanged"
    // would be returned, and it equals no expected name.
    char szName[SHPIO_CODE_PAGE_NAME_SIZE] = "unchanged";
    const int n = DBFCodePageFromCpg(text.data(), static_cast<int>(text.size()), szName, sizeof szName);
    // The result must agree with the buffer: 1 goes with a name and 0 with an empty one. A -1
    // matches neither and fails here, with the text as message.
    EXPECT_EQ(n, szName[0] != '\0' ? 1 : 0) << text;
    return szName;
}

TEST(DBFCodePageFromCpg, NamesTheCodePageHoweverWritten) {
    // Each pair is a text and the name it must give; an empty name means the text names no code
    // page. Digits after 8859 are the part number, so "88595" gives ISO-8859-5 and "885915" gives
    // ISO-8859-15. Zero bytes at the end are ignored, but a zero byte with text behind it
    // ("CP1251\0x") is refused. Those texts are built with an explicit length, since a plain
    // literal would end at the first zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"UTF-8", "UTF-8"},
        {"utf8", "UTF-8"},
        {"  65001\r\n", "UTF-8"},
        {"1251", "CP1251"},
        {"ANSI 1252", "CP1252"},
        {"ansi", "CP1252"},
        {"OEM", "CP437"},
        {"CP-866", "CP866"},
        {"windows_1250", "CP1250"},
        {"IBM 850", "CP850"},
        {"88595", "ISO-8859-5"},
        {"885915", "ISO-8859-15"},
        {"ISO 8859-5", "ISO-8859-5"},
        {"iso8859_2", "ISO-8859-2"},
        {"Latin-1", "ISO-8859-1"},
        {"koi8-r", "KOI8-R"},
        {std::string("1251\0\0", 6), "CP1251"},
        {"", ""},
        {" \r\n", ""},
        {"nonsense", ""},
        {"1234567", ""},
        {"ANSI-X", ""},
        {"../etc/passwd", ""},
        {"CP1251//TRANSLIT", ""},
        {std::string("CP1251\0x", 8), ""},
        {std::string(200, 'A'), ""},
    };
    for (const auto &[text, name] : cases) {
        // A named code page is compared only where iconv can convert from it. Texts that must give
        // no name depend on no converter and are checked on every system.
        if (!name.empty() && !SystemConverts(name))
            continue;
        EXPECT_EQ(FromCpg(text), name) << "\"" << text << "\"";
    }
}

TEST(DBFCodePageFromCpg, RefusesBadArgumentsWithAReason) {
    char szName[SHPIO_CODE_PAGE_NAME_SIZE];
    // The last error is cleared before each call, so the code read afterwards belongs to that call
    // and not to an earlier one.
    SHPIOClearLastError();
    EXPECT_EQ(DBFCodePageFromCpg(nullptr, 4, szName, sizeof szName), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    SHPIOClearLastError();
    EXPECT_EQ(DBFCodePageFromCpg("1251", -1, szName, sizeof szName), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    SHPIOClearLastError();
    // "CP1251" and its terminator need only 7 bytes, yet a buffer of 8 is refused. Callers have to
    // offer SHPIO_CODE_PAGE_NAME_SIZE bytes, however short the name they expect.
    EXPECT_EQ(DBFCodePageFromCpg("1251", 4, szName, 8), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

TEST(DBFCodePageFromLanguageDriver, MapsKnownBytesOnly) {
    EXPECT_STREQ(DBFCodePageFromLanguageDriver(0x57), "CP1252");
    EXPECT_STREQ(DBFCodePageFromLanguageDriver(0xC9), "CP1251");
    EXPECT_STREQ(DBFCodePageFromLanguageDriver(0x26), "CP866");
    EXPECT_STREQ(DBFCodePageFromLanguageDriver(0x13), "CP932");
    // The parameter is an int, so values outside a byte can be passed too. They give null like the
    // unmapped bytes, not some default name.
    for (int nDriver : {0, 0x99, 0xFF, -1, 256})
        EXPECT_EQ(DBFCodePageFromLanguageDriver(nDriver), nullptr) << nDriver;
}

TEST(DBFGetLanguageDriver, GivesHeaderByte29) {
    testutil::TempDir dir;
    const std::string layer = dir / "t";
    DBFHandle h = DBFCreate(layer.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DBFGetLanguageDriver(h), 0);
    ASSERT_GE(DBFAddField(h, "NAME", DBFT_STRING, 10, 0), 0);
    ASSERT_TRUE(DBFWriteStringAttribute(h, 0, 0, "x"));
    DBFClose(h);

    testutil::Bytes bytes = testutil::ReadFile(layer + ".dbf");
    ASSERT_GT(bytes.size(), 32u);
    // The byte is patched in the closed file and read back through a new handle. 0xC9 is above
    // 127, so reading it through a signed char would give -55 instead of 201.
    bytes[29] = 0xC9;
    testutil::WriteFile(layer + ".dbf", bytes);
    h = DBFOpen(layer.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DBFGetLanguageDriver(h), 0xC9);
    DBFClose(h);

    // A null handle gives -1, which cannot be confused with the 0 of a newly created table.
    SHPIOClearLastError();
    EXPECT_EQ(DBFGetLanguageDriver(nullptr), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

// Input and output are std::string because they may hold zero bytes. The flags are compared for
// equality, so an extra flag fails a case just as a missing one does.
struct DecodeCase {
    const char *codePage;
    std::string in;
    std::string out;
    int nFlags;
};

TEST(DBFDecodeText, ConvertsToValidUtf8) {
    // These three bytes are U+FFFD, the replacement character, in UTF-8. It stands in for each
    // byte or cut-off sequence that the code page cannot convert.
    const std::string fffd = "\xEF\xBF\xBD";
    // In the fifth case C3 A9 is a whole sequence and stays, while E2 82 lacks its third byte.
    // Each of these two is then read as one Latin-1 character and takes two bytes: E2 becomes C3
    // A2 and 82 becomes C2 82.
    const std::vector<DecodeCase> cases = {
        {"UTF-8", "h\xC3\xA9llo", "h\xC3\xA9llo", 0},
        {"utf8", std::string("a\0b", 3), std::string("a\0b", 3), 0},
        {"UTF-8", "", "", 0},
        // Bytes that start no valid sequence are read as Latin-1; valid
        // sequences beside them stay.
        {"UTF-8", "\xFF", "\xC3\xBF", SHPIO_TEXT_LATIN1},
        {"UTF-8", "\xC3\xA9\xE2\x82", "\xC3\xA9\xC3\xA2\xC2\x82", SHPIO_TEXT_LATIN1},
        {"UTF-8", "\xC0\x80", "\xC3\x80\xC2\x80", SHPIO_TEXT_LATIN1},     // overlong
        {"UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", SHPIO_TEXT_LATIN1}, // surrogate
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9", 0},
        {"CP1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8", 0},
        {"CP1251", "a\x98z", "a" + fffd + "z", SHPIO_TEXT_REPLACED},
        {"CP932", "\x82\xA0", "\xE3\x81\x82", 0},
        {"CP932", "x\x82", "x" + fffd, SHPIO_TEXT_REPLACED}, // cut off at the end
        // EBCDIC spells no ASCII as ASCII: every byte is converted.
        {"CP037", "\xC1\x41", "A\xC2\xA0", 0},
    };
    for (const DecodeCase &c : cases) {
        if (!SystemConverts(c.codePage))
            continue;
        DBFTextDecoder *d = DBFCreateTextDecoder(c.codePage);
        ASSERT_NE(d, nullptr) << c.codePage;
        // Both start at -1, which no case expects, so a call that leaves either one unset fails
        // the checks below.
        int nLength = -1, nFlags = -1;
        const char *psz = DBFDecodeText(d, c.in.data(), static_cast<int>(c.in.size()), &nLength, &nFlags);
        ASSERT_NE(psz, nullptr) << c.codePage;
        // The text is built from pointer and length, not up to a terminator, because the "a\0b"
        // case has a zero byte inside.
        EXPECT_EQ(std::string(psz, static_cast<size_t>(nLength)), c.out) << c.codePage << " " << c.in;
        EXPECT_EQ(nFlags, c.nFlags) << c.codePage << " " << c.in;
        DBFDestroyTextDecoder(d);
    }
}

TEST(DBFDecodeText, ReturnsTheInputItselfWhenNothingChanges) {
    if (!SystemConverts("CP1251"))
        GTEST_SKIP() << "this system's iconv has no CP1251";
    DBFTextDecoder *d = DBFCreateTextDecoder("CP1251");
    ASSERT_NE(d, nullptr);
    const char achAscii[] = {'p', 'l', 'a', 'i', 'n'}; // not terminated
    int nLength = 0;
    // EXPECT_EQ on char pointers compares addresses, so this passes only if the input pointer
    // itself comes back. Such a result is no better terminated than the input was, and callers
    // must go by nLength.
    EXPECT_EQ(DBFDecodeText(d, achAscii, 5, &nLength, nullptr), achAscii);
    EXPECT_EQ(nLength, 5);
    // A converted text is terminated.
    const char *psz = DBFDecodeText(d, "\xE0", 1, &nLength, nullptr);
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, "\xD0\xB0");
    DBFDestroyTextDecoder(d);

    d = DBFCreateTextDecoder("UTF-8");
    const char achUtf8[] = "\xE2\x82\xAC rate";
    // With UTF-8 as the source, valid sequences beyond ASCII come back in place too. The length 8
    // is three bytes for the euro sign and five for " rate".
    EXPECT_EQ(DBFDecodeText(d, achUtf8, 8, &nLength, nullptr), achUtf8);
    DBFDestroyTextDecoder(d);
}

TEST(DBFDecodeText, LongTextsGrowTheBuffer) {
    if (!SystemConverts("CP1251"))
        GTEST_SKIP() << "this system's iconv has no CP1251";
    DBFTextDecoder *d = DBFCreateTextDecoder("CP1251");
    ASSERT_NE(d, nullptr);
    // One decoder takes a short, a very long and again a short text, so the buffer has to grow and
    // then serve a smaller result without old content showing in the length.
    for (size_t n : {size_t{1}, size_t{70000}, size_t{3}}) {
        const std::string in(n, '\x98');
        int nLength = 0, nFlags = 0;
        const char *psz = DBFDecodeText(d, in.data(), static_cast<int>(n), &nLength, &nFlags);
        ASSERT_NE(psz, nullptr);
        // 0x98 has no character in CP1251, so each input byte becomes the three bytes of U+FFFD:
        // 70000 bytes in, 210000 out. An output buffer sized like the input would be too small.
        EXPECT_EQ(static_cast<size_t>(nLength), 3 * n);
        EXPECT_EQ(std::string(psz, 3), "\xEF\xBF\xBD");
        EXPECT_EQ(nFlags, SHPIO_TEXT_REPLACED);
    }
    DBFDestroyTextDecoder(d);
}

TEST(DBFTextDecoder, FailuresSetAReason) {
    // The cast gives both list elements the type const char *; with a bare nullptr the type of the
    // list could not be deduced.
    for (const char *pszName : {"NO-SUCH-CODE-PAGE", static_cast<const char *>(nullptr)}) {
        SHPIOClearLastError();
        EXPECT_EQ(DBFCreateTextDecoder(pszName), nullptr);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    DBFTextDecoder *d = DBFCreateTextDecoder("UTF-8");
    // The 7 shows that a failing call still resets the flags to 0, even when there is no decoder.
    int nFlags = 7;
    SHPIOClearLastError();
    EXPECT_EQ(DBFDecodeText(nullptr, "x", 1, nullptr, &nFlags), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(nFlags, 0);
    SHPIOClearLastError();
    EXPECT_EQ(DBFDecodeText(d, "x", -1, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    SHPIOClearLastError();
    EXPECT_EQ(DBFDecodeText(d, nullptr, 2, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    DBFDestroyTextDecoder(d);
    // Destroying null is allowed. The next test relies on it whenever creating the decoder failed.
    DBFDestroyTextDecoder(nullptr);
}

TEST(DBFTextDecoder, OutOfMemoryFailsWithAReasonAndLeaksNothing) {
    for (const char *pszName : {"CP1251", "UTF-8", "ISO-8859-1"}) {
        if (!SystemConverts(pszName))
            continue;
        // Allocation k is made to fail, with k rising until a whole run makes fewer than k
        // allocations. By then each allocation of the run has failed once. The limit of 100 only
        // bounds the loop.
        for (long k = 1; k < 100; k++) {
            SHPIOClearLastError();
            ShpioFailAllocationAt(k);
            DBFTextDecoder *d = DBFCreateTextDecoder(pszName);
            // None of the three bytes is ASCII and together they are not valid UTF-8, so the
            // decoder cannot hand back the input and has to build an output text.
            const char *psz = d ? DBFDecodeText(d, "\xE9\x98\xFF", 3, nullptr, nullptr) : nullptr;
            const long nSeen = ShpioAllocationsSeen();
            // The failure is switched off before the checks and the destroy call, so these run
            // with no failure pending.
            ShpioFailAllocationAt(0);
            if (psz == nullptr) {
                EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY) << pszName << " " << k;
            }
            DBFDestroyTextDecoder(d);
            if (nSeen < k)
                break;
        }
    }
}

} // namespace
