// --where keeps the records whose values meet an expression, in geojson
// and csv alike; csv also takes --fields and --range as geojson does.
#include <gtest/gtest.h>

#include <sstream>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// Five towns with every kind of field, nulls, a number past 2^53, a value
// that is no number, an impossible date, and texts in Windows-1252.
void WriteTowns(const std::string &layer) {
    std::vector<Shape> shapes;
    // Point i lies at (i, i) and has the same number as its table row, so the coordinates in the
    // output tell which record they came from: [3,3] can only be record 3.
    for (int i = 0; i < 5; i++)
        shapes.push_back(Shape{SHPT_POINT, {}, {}, {double(i)}, {double(i)}});
    WriteShapes(layer, SHPT_POINT, shapes);
    // A leading = makes WriteTable store the rest of the text as it stands. The two large POP
    // values need this because the normal path for integers goes through atoi, and 1,5 and
    // 20200230 need it to reach the table as malformed values. The four spaces before
    // 9007199254740993 right-align its 16 digits in a field 20 wide.
    WriteTable(layer,
               {{"ID", DBFT_INTEGER, 4, 0},
                {"NAME", DBFT_STRING, 20, 0},
                {"POP", DBFT_INTEGER, 20, 0},
                {"AREA", DBFT_DOUBLE, 10, 2},
                {"CAPITAL", DBFT_LOGICAL, 1, 0},
                {"FOUNDED", DBFT_DATE, 8, 0}},
               {{"0", "Z\xFCrich", "=    9007199254740993", "87.88", "F", "19990131"},
                {"1", "Bern", "=    9007199254740992", "51.62", "T", "20200229"},
                {"2", "O'Brien", "<null>", "<null>", "<null>", "<null>"},
                {"3", "bern", "12", "0.5", "=Y", "=20200230"},
                {"4", "100% sure", "=1,5", "3", "=N", "20210101"}});
    // The code page file names 1252, which makes the byte FC in the first name a u with diaeresis.
    // The tool has to decode it before a pattern such as Z_rich can match it as one character.
    testutil::WriteFile(layer + ".cpg", Bytes{'1', '2', '5', '2'});
}

// The IDs csv keeps: the first column of every line after the header.
std::string KeptIds(const std::string &csv) {
    std::istringstream in(csv);
    std::string line, ids;
    // The header is read and dropped, so a result without records gives an empty string.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // getline cuts at the line feed and leaves the carriage return of the CRLF ending.
        // Stopping at a comma or a carriage return turns both "3,0.50\r" and "3\r" into 3. Quoted
        // values with line breaks inside would be split wrongly, so the first column should be a
        // plain number, as ID is.
        const std::string id = line.substr(0, line.find_first_of(",\r"));
        ids += (ids.empty() ? "" : " ") + id;
    }
    return ids;
}

} // namespace

TEST(ToolWhere, KeepsTheRecordsWhoseValuesMeetTheExpression) {
    // Each case pairs an expression with the IDs that must survive it, in record order and joined
    // by single spaces. Null values decide several of them: record 2 has a null CAPITAL and is
    // missing from both the CAPITAL and the not CAPITAL results.
    TempDir dir;
    const std::string layer = dir / "towns";
    WriteTowns(layer);
    struct Case {
        const char *where;
        const char *ids;
    } cases[] = {
        {"NAME = 'Bern'", "1"},
        {"NAME ilike 'bern'", "1 3"},
        {"NAME like 'Z_rich'", "0"}, // _ is one character, in UTF-8 two bytes
        {"NAME like '%''%'", "2"},
        {"NAME like '100%'", "4"},
        {"NAME not like 'B%'", "0 2 3 4"},
        {"\"NAME\" = 'bern'", "3"},
        {"name = 'bern'", "3"},
        {"POP = 9007199254740993", "0"}, // integers compare exactly
        {"POP > 9007199254740992", "0"},
        {"POP is null", "2 4"}, // "1,5" is no number, as geojson writes null
        {"POP is not null and AREA < 60", "1 3"},
        {"AREA = 0.50", "3"},
        {"AREA between 50 and 90", "0 1"},
        {"CAPITAL", "1 3"},
        {"not CAPITAL", "0 4"}, // a null is neither true nor false
        {"CAPITAL = false or CAPITAL is null", "0 2 4"},
        {"FOUNDED >= date '2020-01-01'", "1 4"},
        {"FOUNDED < '2000-01-01'", "0"},
        {"FOUNDED is null", "2 3"}, // 20200230 is no day
        {"ID in (1, 3) or ID > 3", "1 3 4"},
        {"ID not in (0, 1, 2)", "3 4"},
        {"not (ID = 0 or ID = 1) and ID <> 4", "2 3"},
        {"ID != 2 AND ID <= 1", "0 1"},
        {"ID = -0", "0"},
    };
    for (const Case &c : cases) {
        // Only ID is written out, while the expressions also test NAME, POP and the rest, so this
        // also checks that a filter can use fields that --fields leaves out.
        const Result r = RunTool({"csv", layer, "--fields", "ID", "--where", c.where});
        EXPECT_EQ(r.code, 0) << c.where << "\n" << r.err;
        EXPECT_EQ(KeptIds(r.out), c.ids) << c.where;
    }

    // geojson keeps the same records, within its --range.
    const Result r = RunTool({"geojson", layer, "-n", "--range", "1:", "--fields", "ID", "--where", "CAPITAL"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[1,1]},"
                     "\"properties\":{\"ID\":1}}\n"
                     "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[3,3]},"
                     "\"properties\":{\"ID\":3}}\n");
}

TEST(ToolWhere, ExpressionsThatCannotBeMetAreRefusedWithTheReason) {
    // Columns in the messages count from 1, and an error at the end of the text points one past
    // its last character. "ID = " has five characters and reports column 6; the unclosed text in
    // NAME = 'x reports column 10, not column 8 where its quote opens.
    TempDir dir;
    const std::string layer = dir / "towns";
    WriteTowns(layer);
    struct Case {
        const char *where;
        const char *message;
    } cases[] = {
        {"NAME = 12", "field NAME holds text, and 12 is none of them (text goes in single quotes: '12')"},
        {"ID = '12'", "field ID holds numbers, and '12' is none of them (numbers go without quotes)"},
        {"FOUNDED = '2020-02-30'", "field FOUNDED holds dates; '2020-02-30' is no date written YYYY-MM-DD"},
        {"FOUNDED = date '1.1.2020'", "date '1.1.2020' is no day of the calendar written YYYY-MM-DD"},
        {"POP like '1%'", "field POP holds numbers; like matches text"},
        {"NOPE = 1", "no field \"NOPE\" (the fields: ID, NAME, POP, AREA, CAPITAL, FOUNDED)"},
        {"ID = null", "a comparison with null is never true; write is null or is not null"},
        {"ID", "field ID is no condition (compare it with something, as in field ID = ...)"},
        {"ID = 1e999", "the number 1e999 is beyond what a double holds"},
        {"ID = ", "column 6: expected a value or a field name"},
        {"ID = 1 ID", "column 8: expected and, or, or the end (a comparison needs an operator such as = or <)"},
        {"NAME = 'x", "column 10: a text without its closing quote"},
        {"(ID = 1", "column 8: expected a closing parenthesis"},
        {"ID in 1", "column 7: expected a list in parentheses after in"},
        {"ID between 1 or 2", "column 14: expected and in between ... and ..."},
    };
    for (const Case &c : cases) {
        const Result r = RunTool({"csv", layer, "--where", c.where, "-o", dir / "out.csv"});
        EXPECT_EQ(r.code, 2) << c.where;
        // The whole of standard error is compared, so an extra warning or a second message fails
        // the case as well as a changed wording.
        EXPECT_EQ(r.err, std::string("shpio: --where ") + c.where + ": " + c.message + "\n") << c.where;
    }
    // All the cases above name the same output file, so one check after the loop shows that none
    // of them left it behind: the expression is refused before any output remains.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
    // A blank expression is reported as a mistake in the command line: the message has no program
    // name in front and ends with the hint about --help.
    const Result empty = RunTool({"csv", layer, "--where", " "});
    EXPECT_EQ(empty.code, 2);
    EXPECT_EQ(empty.err, "--where: expected a condition\nRun with --help for more information.\n");

    // A layer without a table has nothing to filter by.
    std::filesystem::remove(layer + ".dbf");
    // This has to stay the last step, since the table that the earlier runs filter on is gone by
    // now. The shapes are still there, yet the run is refused rather than writing them unfiltered.
    const Result r = RunTool({"geojson", layer, "--where", "ID = 1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: --where: " + layer + ".dbf not found; the layer has no values to filter by\n");
}

// csv --fields and --range choose columns and rows as geojson's do.
TEST(ToolWhere, CsvFieldsAndRange) {
    TempDir dir;
    const std::string layer = dir / "towns";
    WriteTowns(layer);
    // The fields are asked for as area,ID but come out as ID,AREA: names match without regard to
    // case, and the columns keep the order and spelling of the table. The open range 3: runs to
    // the last record, 4, and AREA shows its two decimals, so 0.5 is written as 0.50.
    Result r = RunTool({"csv", layer, "--fields", "area,ID", "--range", "3:"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ID,AREA\r\n3,0.50\r\n4,3.00\r\n");
    // Records count from 0, so a layer of five ends at 4 and 7 lies outside it. That is an error
    // with exit code 2, not an empty result.
    r = RunTool({"csv", layer, "--fields", "ID", "--range", "7"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: --range 7: the layer has 5 records (0 to 4)\n");
    r = RunTool({"csv", layer, "--fields", "NOPE"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: --fields: the table has no field \"NOPE\" (its fields: ID, NAME, POP, AREA, CAPITAL, "
                     "FOUNDED)\n");
}
