// Texts in the code page the layer names (.cpg, then the table's language
// driver byte, then UTF-8 with Latin-1 for what is not UTF-8), converted to
// UTF-8 with iconv; --encoding overrides; the output is always valid UTF-8.
#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// One point and a table with a single text field holding these bytes.
void WriteTextLayer(const std::string &layer, const std::string &name, const std::string &bytes, int nDriver = 0) {
    // A single point at (1, 2) is enough, because the tool walks the shapes and the one row needs
    // a record to go with.
    WriteShapes(layer, SHPT_POINT, {Shape{SHPT_POINT, {}, {}, {1}, {2}}});
    // The leading "=" is a marker for WriteTable and not part of the text: none of the expected
    // outputs below holds it.
    WriteTable(layer, {{name, DBFT_STRING, 40, 0}}, {{"=" + bytes}});
    if (nDriver != 0) {
        // The driver byte sits at offset 29 of the .dbf header, so it is patched into the finished
        // file by reading it whole and writing it back. With nDriver 0 the header stays as
        // WriteTable left it.
        Bytes dbf = testutil::ReadFile(layer + ".dbf");
        dbf[29] = static_cast<unsigned char>(nDriver);
        testutil::WriteFile(layer + ".dbf", dbf);
    }
}

void WriteCpg(const std::string &layer, const std::string &text) {
    testutil::WriteFile(layer + ".cpg", Bytes(text.begin(), text.end()));
}

// Walks the text one sequence at a time: the lead byte gives the length n, then n - 1 continuation
// bytes must follow. An empty text is valid.
bool IsValidUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1 could only begin an
        // overlong form, and those above 0xF4 would lie past U+10FFFF. They all get length 0,
        // which the next test refuses.
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The length is tested before the loop reads s[i + k], so a sequence cut off at the end of
        // the text fails here without reading past it.
        if (n == 0 || i + n > s.size())
            return false;
        // A continuation byte has 10 as its top two bits. In E2 80 9C, a left double quote, n is
        // 3, and 80 and 9C both pass the mask.
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace

// The cases together fix the order of precedence: --encoding beats .cpg, .cpg beats the driver
// byte, and with none of them UTF-8 is assumed. A byte the code page leaves undefined, such as
// 0x81 in CP1252, must come out as U+FFFD and not vanish.
TEST(ToolEncoding, TextsInTheLayersCodePageComeOutAsUtf8) {
    struct Case {
        const char *what;
        std::string field, bytes; // as stored
        const char *cpg;          // null: no .cpg
        int nDriver;
        std::string option;       // --encoding, or empty
        std::string name, text;   // in UTF-8, as geojson must write them
        // Holds just the start of the line, since what follows in it can be a path in the
        // temporary folder. That is why the parentheses are mostly left open.
        std::string encoding;     // as dump names it
    } cases[] = {
        {"cp1251 by .cpg", "\xc3\xee\xf0\xee\xe4", "\xcc\xee\xf1\xea\xe2\xe0", "1251", 0, "",
         "\xd0\x93\xd0\xbe\xd1\x80\xd0\xbe\xd0\xb4", "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "CP1251 (from"},
        {"cp1252 by driver byte", "NAME", "\x93quoted\x94 \x96 5\x80", nullptr, 0x57, "", "NAME",
         "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\x93 5\xe2\x82\xac", "CP1252 (from the language driver byte 0x57"},
        {"cp850 by driver byte", "NAME", "C\x93te d'Ivoire", nullptr, 0x02, "", "NAME",
         "C\xc3\xb4te d'Ivoire", "CP850 (from the language driver byte 0x02"},
        {"cp850 by option, no .cpg", "NAME", "C\x93te d'Ivoire", nullptr, 0, "850", "NAME", "C\xc3\xb4te d'Ivoire",
         "CP850 (--encoding)"},
        {"option over .cpg", "NAME", "C\x93te", "1252", 0, "cp850", "NAME", "C\xc3\xb4te", "CP850 (--encoding)"},
        {".cpg over driver byte", "NAME", "\xcc\xee", "CP1251", 0x57, "", "NAME", "\xd0\x9c\xd0\xbe", "CP1251 (from"},
        {"UTF-8 by .cpg", "NAME", "caf\xc3\xa9", "UTF-8", 0, "", "NAME", "caf\xc3\xa9", "UTF-8 (from"},
        {"assumed UTF-8, Latin-1 fallback", "NAME", "caf\xe9 \xc3\xa9", nullptr, 0, "", "NAME",
         "caf\xc3\xa9 \xc3\xa9", "UTF-8 (assumed"},
        {"undefined byte in cp1252", "NAME", "a\x81z", "1252", 0, "", "NAME", "a\xef\xbf\xbdz", "CP1252 (from"},
    };
    TempDir dir;
    int k = 0;
    for (const Case &c : cases) {
        // A layer of its own for each case, so that the .cpg of one case cannot decide the
        // encoding of a later one that has none.
        const std::string layer = dir / ("t" + std::to_string(k++));
        WriteTextLayer(layer, c.field, c.bytes, c.nDriver);
        if (c.cpg != nullptr)
            WriteCpg(layer, c.cpg);
        std::vector<std::string> args = {"geojson", layer};
        if (!c.option.empty())
            args.insert(args.end(), {"--encoding", c.option});
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        // The closing brace is part of the search, so the text must end exactly where expected and
        // the field must be the only property.
        EXPECT_NE(r.out.find("\"properties\":{\"" + c.name + "\":\"" + c.text + "\"}"), std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_TRUE(IsValidUtf8(r.out)) << c.what;
        // Swapping the command alone keeps the same layer and the same --encoding for dump.
        args[0] = "dump";
        const Result d = RunTool(args);
        EXPECT_EQ(d.code, 0) << c.what << "\n" << d.err;
        // rfind with position 0 can match only at the very start, so this asks that the encoding
        // be the first thing dump prints.
        EXPECT_EQ(d.out.rfind("encoding: " + c.encoding, 0), 0u) << c.what << "\n" << d.out;
        EXPECT_NE(d.out.find("= \"" + c.text + "\"\n"), std::string::npos) << c.what << "\n" << d.out;
        if (c.name != "NAME") {
            // info lists the field name in UTF-8, padded by characters.
            const Result i = RunTool({"info", layer});
            // The Cyrillic name has five characters in ten bytes. Seven spaces follow it; padding
            // counted in bytes would leave five fewer and break the column.
            EXPECT_NE(i.out.find("\n  " + c.name + "       C       40         0\n"), std::string::npos) << i.out;
        }
    }
}

TEST(ToolEncoding, FallbacksAreSaidOnceAndUnknownNamesRefused) {
    TempDir dir;
    const std::string layer = dir / "latin";
    WriteShapes(layer, SHPT_POINT, std::vector<Shape>(3, Shape{SHPT_POINT, {}, {}, {1}, {2}}));
    // Two of the three rows are not valid UTF-8, so a message given per text would show up twice.
    WriteTable(layer, {{"NAME", DBFT_STRING, 20, 0}}, {{"=\xe9t\xe9"}, {"=na\xefve"}, {"=plain"}});
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0);
    // Compared as a whole, not searched, which is what proves that the message comes once.
    EXPECT_EQ(r.err, "shpio: " + layer + ".dbf: text that is not valid UTF-8 is read as Latin-1 (the layer names "
                                         "no code page; --encoding NAME names the code page)\n");
    EXPECT_NE(r.out.find("\"NAME\":\"na\xc3\xafve\""), std::string::npos) << r.out;

    r = RunTool({"geojson", layer, "--encoding", "NO-SUCH-CODEPAGE"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("shpio: unknown encoding 'NO-SUCH-CODEPAGE'"), std::string::npos) << r.err;
    // The name must be refused before anything is written, or a caller reading standard output
    // would get the beginning of a collection.
    EXPECT_EQ(r.out, "");
}

// The spellings differ in case, separators, prefix and trailing line ends, as "CP 1250" and
// "1258\r\n" do, and must still lead to one canonical name.
TEST(ToolEncoding, InfoShowsTheCpgTheDriverByteAndTheAssumption) {
    // .cpg texts met in the wild and the code page they name.
    const std::pair<const char *, const char *> cpgs[] = {
        {"UTF-8", "UTF-8"},           {"utf8", "UTF-8"},         {"65001", "UTF-8"},
        {"1251", "CP1251"},           {"cp1252", "CP1252"},      {"CP 1250", "CP1250"},
        {"Windows-1253", "CP1253"},   {"ANSI 1254", "CP1254"},   {"ANSI", "CP1252"},
        {"OEM", "CP437"},             {"OEM 866", "CP866"},      {"437", "CP437"},
        {"850", "CP850"},             {"852", "CP852"},          {"1258\r\n", "CP1258"},
        {"ISO-8859-5", "ISO-8859-5"}, {"iso8859_2", "ISO-8859-2"}, {"88591", "ISO-8859-1"},
        {"LATIN1", "ISO-8859-1"},     {"koi8-r", "KOI8-R"},
    };
    TempDir dir;
    const std::string layer = dir / "names";
    // The driver byte 0xC9 stays in the table for the whole test. Whenever a .cpg below names
    // something other than CP1251, a tool that ignored the .cpg would be found out.
    WriteTextLayer(layer, "NAME", "x", 0xC9);
    Result r = RunTool({"info", layer});
    EXPECT_NE(r.out.find("code page:  none\nlanguage:   0xC9 (CP1251)\nencoding:   CP1251 (from the language "
                         "driver byte 0xC9 of " + layer + ".dbf)\n"),
              std::string::npos)
        << r.out;
    for (const auto &[text, name] : cpgs) {
        // The same .cpg is replaced in each round, so the rounds differ in nothing but its text.
        WriteCpg(layer, text);
        r = RunTool({"info", layer});
        EXPECT_NE(r.out.find("encoding:   " + std::string(name) + " (from " + layer + ".cpg)\n"), std::string::npos)
            << text << "\n" << r.out;
    }
    // A .cpg that names nothing known: the driver byte decides, with a word.
    WriteCpg(layer, "klingon");
    r = RunTool({"info", layer});
    EXPECT_NE(r.out.find("encoding:   CP1251 (from the language driver byte 0xC9 of " + layer +
                         ".dbf)\nwarning:    " + layer + ".cpg names no code page the tool knows (klingon)\n"),
              std::string::npos)
        << r.out;
}

TEST(ToolEncoding, AnyBytesInAnyCodePageGiveValidUtf8) {
    // Random bytes (never 0, which ends a text) in every row: multi-byte
    // code pages meet cut and invalid sequences, single-byte ones undefined
    // bytes, UTF-8 stray continuation bytes.
    TempDir dir;
    const std::string layer = dir / "noise";
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&] {
        // The unsigned product wraps modulo 2^32, which the generator relies on.
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so the bits from 16 up are
        // used. The remainder is 0 to 254, and adding 1 gives 1 to 255.
        return static_cast<unsigned char>(1 + (seed >> 16) % 255);
    };
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < 200; r++) {
        std::string text = "=";
        // Forty bytes fill the field to its full width, so a multi-byte sequence can also be cut
        // by the end of the field.
        for (int k = 0; k < 40; k++)
            text += static_cast<char>(next());
        rows.push_back({text});
    }
    WriteShapes(layer, SHPT_POINT, std::vector<Shape>(rows.size(), Shape{SHPT_POINT, {}, {}, {1}, {2}}));
    WriteTable(layer, {{"T", DBFT_STRING, 40, 0}}, rows);
    // The empty string stands for a run without --encoding, which takes the path of assumed UTF-8
    // with the Latin-1 fallback.
    for (const char *encoding : {"", "UTF-8", "CP932", "CP936", "BIG5", "CP1252", "KOI8-R", "CP850"}) {
        std::vector<std::string> args = {"geojson", layer};
        if (*encoding)
            args.insert(args.end(), {"--encoding", encoding});
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << encoding << "\n" << r.err;
        EXPECT_TRUE(IsValidUtf8(r.out)) << encoding;
        size_t nLines = 0;
        bool bControl = false;
        for (const char c : r.out) {
            nLines += c == '\n';
            bControl = bControl || (static_cast<unsigned char>(c) < 0x20 && c != '\n');
        }
        EXPECT_FALSE(bControl) << encoding; // escaped, as JSON asks
        // With 200 rows this is 202 lines. A line feed among the random bytes that got through
        // unescaped would raise the count.
        EXPECT_EQ(nLines, rows.size() + 2) << encoding; // one line per feature, and the two ends
        args[0] = "dump";
        const Result d = RunTool(args);
        EXPECT_EQ(d.code, 0) << encoding;
        EXPECT_TRUE(IsValidUtf8(d.out)) << encoding;
    }
}
