// The C++ interface, shpio.hpp: typed reading of stored texts, refusal of
// values and schemas that do not fit, layers joined from their files,
// shapes as views, in-place updates and the errors it throws.
#include <shpio.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <ranges>
#include <string>
#include <vector>

#include "test_dbf_util.h"
#include "test_util.h"

namespace {

using namespace std::chrono;

// Makes a table without shapes: three records whose VALUE is their index.
void WriteDiagonalTable(const std::string &base) {
    shpio::table t = shpio::table::create(base, {shpio::field::integer("VALUE")});
    for (int i = 0; i < 3; i++)
        t.append({i});
    t.close();
}
using shpio::field;
using shpio::shape;
using shpio::shape_type;

// These types own open files, so they move but do not copy. Each property is tested on a sample of
// the types, and a change that breaks one stops the build.
static_assert(!std::is_copy_constructible_v<shpio::layer> && std::is_nothrow_move_constructible_v<shpio::table> &&
              !std::is_copy_assignable_v<shpio::shape_file> && !std::is_copy_constructible_v<shpio::writer>);
// Layers and a shape's parts must work with range-for and with the std::ranges algorithms.
static_assert(std::ranges::input_range<shpio::layer> && std::ranges::input_range<shpio::shape::part_range>);

std::string Slurp(const std::string &path) {
    const testutil::Bytes b = testutil::ReadFile(path);
    return std::string(b.begin(), b.end());
}

// The bytes of record 0 in a table written by the library (header length
// read from the file).
std::string FirstRecord(const std::string &dbf) {
    const std::string bytes = Slurp(dbf);
    // Both lengths are little-endian 16-bit numbers: bytes 0x41 0x00 give 65. The cast to unsigned
    // char keeps a byte of 0x80 or more from turning negative where char is signed.
    const std::size_t header = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    const std::size_t length = static_cast<unsigned char>(bytes[10]) | (static_cast<unsigned char>(bytes[11]) << 8);
    // The record length includes the deletion flag, so the result starts with that byte and not
    // with the field.
    return bytes.substr(header, length);
}

// A one-record table whose one field of this type letter and width holds
// exactly this text, stored through the C interface.
void StoreRaw(const std::string &base, char letter, int width, const std::string &text) {
    DBFHandle h = DBFCreate(base.c_str());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(h, nullptr);
    // Letters other than C, L and D fall through to the integer type, which is how 'N' is made.
    const DBFFieldType t = letter == 'C' ? DBFT_STRING : letter == 'L' ? DBFT_LOGICAL : letter == 'D' ? DBFT_DATE
                                                                                                      : DBFT_INTEGER;
    // Fields are numbered from 0, so the first one added must return 0.
    ASSERT_EQ(DBFAddField(h, "F", t, width, 0), 0);
    // Stores the text without formatting it as the field's type; that is how "12abc" gets into a
    // numeric field.
    ASSERT_EQ(DBFWriteAttributeDirectly(h, 0, 0, text.c_str()), 1);
    DBFClose(h);
}

// --- reading: what each stored text gives as each type -------------------

struct ReadCase {
    // The text is written to a field of this letter and width, then check is run on the record
    // read back.
    char letter;
    int width;
    std::string stored;
    std::function<void(const shpio::record &)> check;
};

// Makes a check that field 0 read as T equals expected, where nullopt stands for null. The lambda
// holds a copy, because it runs long after this function has returned.
template <class T> std::function<void(const shpio::record &)> Gives(std::optional<T> expected) {
    return [expected](const shpio::record &r) { EXPECT_EQ(r.get<T>(0), expected); };
}
// Makes a check that reading field 0 as T throws, as opposed to giving null or a nearby value.
template <class T> std::function<void(const shpio::record &)> Throws() {
    return [](const shpio::record &r) { EXPECT_THROW(r.get<T>(0), shpio::error); };
}

TEST(CxxRead, StoredTextsReadExactlyOrThrow) {
    // The pairs mark the limits: INT64_MAX reads, one more throws; "12.00" reads as the integer
    // 12, "12.5" throws; 29 February exists in 2024 but not in 2023. Blanks, asterisks, "?" and a
    // date of zeros are null, which is kept apart from text that cannot be read.
    const std::vector<ReadCase> cases = {
        {'N', 20, "9223372036854775807", Gives<std::int64_t>(INT64_MAX)}, // no clamp to 32 bits
        {'N', 20, "-9223372036854775808", Gives<std::int64_t>(INT64_MIN)},
        {'N', 20, "9223372036854775808", Throws<std::int64_t>()},
        {'N', 12, "  2147483648", Gives<std::int64_t>(2147483648)},
        {'N', 8, "   12.00", Gives<std::int64_t>(12)},
        {'N', 8, "    12.5", Throws<std::int64_t>()},
        {'N', 8, "  -12.75", Gives<double>(-12.75)},
        {'N', 8, "    +1e3", Gives<double>(1000.0)},
        {'N', 8, "  12abc ", Throws<double>()},
        {'N', 8, "********", Gives<double>(std::nullopt)}, // null, not 0
        {'N', 8, "        ", Gives<std::int64_t>(std::nullopt)},
        {'C', 10, "  a  b  ", Gives<std::string>("a  b")},
        {'C', 10, "", Gives<std::string>(std::nullopt)},
        {'C', 10, "7", Gives<std::int64_t>(7)}, // any field reads as any type
        {'L', 1, "T", Gives<bool>(true)},
        {'L', 1, "n", Gives<bool>(false)},
        {'L', 1, "?", Gives<bool>(std::nullopt)},
        {'L', 1, "X", Throws<bool>()},
        {'D', 8, "20240229", Gives<year_month_day>(year{2024} / 2 / 29)},
        {'D', 8, "20230229", Throws<year_month_day>()},
        {'D', 8, "20241399", Throws<year_month_day>()},
        {'D', 8, "00000000", Gives<year_month_day>(std::nullopt)},
        {'D', 8, "2024/2/9", Throws<year_month_day>()},
    };
    testutil::TempDir dir;
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + " \"" + c.stored + "\"");
        // Each case makes the same table anew; the one opened in the pass before was closed when
        // it went out of scope.
        StoreRaw(dir / "t", c.letter, c.width, c.stored);
        const shpio::table t = shpio::table::open(dir / "t");
        c.check(t.read(0));
    }
}

TEST(CxxRead, ValuesOutliveTheTableAndTheirThreadsBuffers) {
    testutil::TempDir dir;
    StoreRaw(dir / "t", 'C', 10, "kept");
    // Declared outside the block so that it lives on after the table it was read from.
    shpio::record r;
    {
        shpio::table t = shpio::table::open(dir / "t");
        r = t.read(0);
        // Closed while r is still in use: the record must hold its own copy of the bytes.
        t.close();
    }
    StoreRaw(dir / "u", 'C', 10, "other");
    shpio::table::open(dir / "u").read(0); // the C buffers now hold another text
    // The field was made as "F", so names are matched without regard to case.
    EXPECT_EQ(r.get<std::string>("f"), "kept");
    // raw keeps the padding to the full width of 10, which get<std::string> strips.
    EXPECT_EQ(r.raw(0), "kept      ");
}

// --- writing: what is stored, and what is refused ------------------------

struct WriteCase {
    // Either stored or reason is filled: stored for a value that is accepted, reason for one that
    // is refused.
    field f;
    shpio::value v;
    std::string stored; // the field's bytes on disk; empty when refused
    std::string reason; // part of the error's reason when refused
};

TEST(CxxWrite, ValuesAreStoredExactlyOrRefusedNeverCut) {
    // Width is judged on the final text: 1234.5 with two decimals becomes "1234.50", 7 characters
    // for a field of 6. 2.0 fits an integer field but 2.5 does not, while 3.14159 is rounded to
    // the field's three decimals. The text with a zero byte gives its length, as it would
    // otherwise end at "a". Nulls are stored as asterisks in numbers and zeros in dates.
    const std::vector<WriteCase> cases = {
        {field::integer("N", 3), 123456, "", "needs 6 characters, the field holds 3"},
        {field::integer("N", 3), -99, "-99", ""},
        {field::integer("N", 20), INT64_MIN, "-9223372036854775808", ""},
        {field::integer("N", 5), 2.0, "    2", ""},
        {field::integer("N", 5), 2.5, "", "holds integers"},
        {field::number("X", 10, 3), 3.14159, "     3.142", ""},
        {field::number("X", 6, 2), 1234.5, "", "needs 7 characters"},
        {field::number("X", 6, 2), 12, " 12.00", ""},
        {field::number("X", 6, 2), std::nan(""), "", "finite"},
        {field::text("T", 5), "abc", "abc  ", ""},
        {field::text("T", 5), "abcdef", "", "6 bytes is wider than the field's 5"},
        {field::text("T", 5), std::string("a\0b", 3), "", "zero byte"},
        {field::text("T", 5), 12, "", "integer value does not go into a text field"},
        {field::date("D"), year{2024} / 2 / 29, "20240229", ""},
        {field::date("D"), year{2023} / 2 / 29, "", "not a calendar date"},
        {field::date("D"), "20241399", "", "not a date"},
        {field::date("D"), "20240101", "20240101", ""},
        {field::logical("L"), true, "T", ""},
        {field::logical("L"), "T", "", "text value does not go into a logical field"},
        {field::integer("N", 4), std::nullopt, "****", ""},
        {field::date("D"), std::optional<year_month_day>(), "00000000", ""},
    };
    testutil::TempDir dir;
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.f.name + " <- \"" + c.stored + c.reason + "\"");
        // Each case starts a new layer whose single field is the one under test.
        shpio::writer w(dir / "w", shape_type::point, {c.f});
        // An empty stored text means refusal, so this table cannot express a value that is stored
        // as nothing.
        if (c.stored.empty()) {
            try {
                w.add(shape::make_point({1, 2}), {c.v});
                // Reached only if add accepted the value.
                ADD_FAILURE() << "stored";
            } catch (const shpio::error &e) {
                EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.what();
                // The error names the table, not the .shp, though add was given both a shape and a
                // value.
                EXPECT_EQ(e.file(), dir / "w.dbf");
                EXPECT_EQ(e.operation(), "write record 0 field " + c.f.name);
            }
            // The value must be refused before the shape is written; otherwise the two files would
            // end up with different counts.
            EXPECT_EQ(w.size(), 0u); // neither shape nor record written
            w.close();
            continue;
        }
        w.add(shape::make_point({1, 2}), {c.v});
        w.close();
        // The space in front is the deletion flag: 2.0 in an integer field of width 5 gives a
        // space, then "    2".
        EXPECT_EQ(FirstRecord(dir / "w.dbf"), " " + c.stored);
    }
}

TEST(CxxWrite, SchemaIsCheckedBeforeAnyFileIsMade) {
    // Sizes sit just past each limit: an 11-byte name, widths of 255 for text and 0 for an
    // integer. "NAME" and "name" count as the same field. Width 5 with 4 decimals leaves no room
    // for a digit before the point.
    const std::vector<std::pair<std::vector<field>, std::string>> cases = {
        {{field::text("ELEVENBYTES", 5)}, "1 to 10 bytes"},
        {{field::text("", 5)}, "1 to 10 bytes"},
        {{field::text("NAME", 5), field::integer("name")}, "repeats field 0"},
        {{field::text("T", 255)}, "not 1 to 254"},
        {{field::integer("N", 0)}, "not 1 to 255"},
        {{field::number("X", 5, 4)}, "decimals"},
        {{field{"X", shpio::field_type::other, 5, 0, 'M'}}, "new table holds"},
    };
    testutil::TempDir dir;
    for (const auto &[fields, reason] : cases) {
        SCOPED_TRACE(reason);
        try {
            shpio::writer w(dir / "s", shape_type::point, fields);
            ADD_FAILURE() << "accepted";
        } catch (const shpio::error &e) {
            EXPECT_NE(e.reason().find(reason), std::string::npos) << e.what();
        }
        // The writer must check the whole schema first: a refusal later on would leave files
        // behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "s.dbf"));
        EXPECT_FALSE(std::filesystem::exists(dir / "s.shp"));
    }
    // 7 is not a shape type code, so the cast makes a value that the writer has to refuse.
    EXPECT_THROW(shpio::writer(dir / "s", static_cast<shape_type>(7), {}), shpio::error);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.shp"));
}

TEST(CxxWrite, ValueCountMustMatchTheFields) {
    testutil::TempDir dir;
    shpio::writer w(dir / "w", shape_type::point, {field::integer("A"), field::integer("B")});
    // One value too few and then one too many for two fields; neither may be filled up or cut.
    EXPECT_THROW(w.add(shape::make_point({0, 0}), {1}), shpio::error);
    EXPECT_THROW(w.add(shape::make_point({0, 0}), {1, 2, 3}), shpio::error);
    EXPECT_THROW(w.add(shape(shape_type::multipoint, {{0, 0}}), {1, 2}), shpio::error); // wrong shape type
    // Returns index 0, which also shows that the three refused calls before it wrote nothing.
    EXPECT_EQ(w.add(shape(), {1, 2}), 0u);                                               // null shapes fit any layer
    w.close();
}

// A table from elsewhere: a date field 6 wide, an 'F' number, and two bytes
// after the last field.  Appends keep to the fields' bytes and refuse what
// the narrow field cannot hold; the trailing bytes become spaces.
TEST(CxxWrite, TablesFromElsewhereKeepTheirLayout) {
    testutil::TempDir dir;
    // 13 bytes in all: the deletion flag, six for D, four for F and the two, "xy", that belong to
    // no field.
    const std::string record = " 202401 1.5xy";
    testutil::WriteFile(dir / "odd.dbf", dbftest::CraftTable({{"D", 'D', 6, 0}, {"F", 'F', 4, 1}}, {record},
                                                             dbftest::Layout{.nRecordLength = 13}));
    {
        shpio::table t = shpio::table::open(dir / "odd", shpio::access::update);
        // Type letter 'F' is taken as a number just like 'N'.
        EXPECT_EQ(t.fields()[1].type, shpio::field_type::number);
        EXPECT_EQ(t.read(0).get<double>("F"), 1.5);
        EXPECT_THROW(t.read(0).get<year_month_day>("D"), shpio::error); // six digits are no date
        EXPECT_THROW(t.append({year{2024} / 1 / 2, 2.5}), shpio::error);  // eight digits do not fit six
        // A null date fills the six bytes the field really has with zeros. Index 1 shows that the
        // refused append before it added no record.
        EXPECT_EQ(t.append({std::nullopt, -2.5}), 1u);
        t.close();
    }
    const testutil::Bytes bytes = testutil::ReadFile(dir / "odd.dbf");
    // The last 26 bytes are two records of 13, so the old one is unchanged, "xy" included, and the
    // new one ends in two spaces where "xy" would be.
    EXPECT_EQ(dbftest::Slice(bytes, bytes.size() - 26, 26), record + " 000000-2.5  ");
}

TEST(CxxWrite, MovedFromAndClosedObjectsThrowInsteadOfCrashing) {
    testutil::TempDir dir;
    WriteDiagonalTable(dir / "t");
    shpio::table a = shpio::table::open(dir / "t");
    // The move hands the open file to b; a is left closed, and using it must throw.
    shpio::table b = std::move(a);
    EXPECT_FALSE(a.is_open());
    EXPECT_THROW(a.size(), shpio::error);
    EXPECT_THROW(a.read(0), shpio::error);
    EXPECT_EQ(b.read(0).get<std::int64_t>(0), 0);
    b.close();
    EXPECT_THROW(b.read(0), shpio::error);
    // The text accessor on a number throws; it does not convert.
    EXPECT_THROW(shpio::value(1.5).text(), shpio::error);
    // A filled optional becomes a plain value of its type.
    EXPECT_EQ(shpio::value(std::optional<int>(3)).integer(), 3);
}

// --- shapes ------------------------------------------------------------------

TEST(CxxShape, PartsAreSpansOfPointsWithZAndM) {
    testutil::TempDir dir;
    {
        // An empty field list: the layer is made for its shapes alone.
        shpio::writer w(dir / "z", shape_type::polygon_z, {});
        // A square with a square hole, both given counter-clockwise.
        w.add(shape::make_polygon({{{0, 0, 1, 5}, {10, 0, 2, 6}, {10, 10, 3, 7}, {0, 10, 4, 8}, {0, 0, 1, 5}},
                                   {{3, 3, 9, 9}, {7, 3, 9, 9}, {7, 7, 9, 9}, {3, 7, 9, 9}, {3, 3, 9, 9}}},
                                  shape_type::polygon_z));
        w.close();
    }
    const shpio::layer l = shpio::layer::open(dir / "z.shp");
    ASSERT_EQ(l.size(), 1u);
    // Holds whether there is no table at all or one without fields.
    EXPECT_FALSE(l.has_table() && l.fields().size() > 0);
    const shape s = l[0].geometry();
    EXPECT_TRUE(s.has_z() && s.has_m());
    ASSERT_EQ(s.part_count(), 2u);
    std::vector<std::size_t> sizes;
    for (const shpio::part p : s.parts())
        sizes.push_back(p.points.size());
    // Each ring keeps its closing vertex, so four corners count as five points.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5}));
    // Outer ring turned clockwise, Z and M travelling with their points.
    const shpio::point expected_second{0, 10, 4, 8};
    // The ring was given as (0,0), (10,0), (10,10), (0,10), (0,0). Turned round, its second point
    // is (0,10), and it must bring its own Z 4 and M 8 along.
    EXPECT_EQ(s.part_at(0).points[1], expected_second);
    EXPECT_EQ(s.bounds(), (shpio::bbox{0, 0, 10, 10}));
    // Two parts have indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_THROW(s.part_at(2), shpio::error);
}

TEST(CxxShape, ConstructionRefusesWhatNoRecordCanHold) {
    // Wrapped in functions so that each throws inside EXPECT_THROW and not while the list is
    // built. In order: a point with no vertex, then with two; a null shape with a vertex; a
    // multipoint with parts; a first part that does not start at 0; a part start past the two
    // points; two part types for one part; and a type code that does not exist.
    const std::vector<std::function<shape()>> refused = {
        [] { return shape(shape_type::point, {}); },
        [] { return shape(shape_type::point, {{0, 0}, {1, 1}}); },
        [] { return shape(shape_type::null, {{0, 0}}); },
        [] { return shape(shape_type::multipoint, {{0, 0}}, {0}); },
        [] { return shape(shape_type::arc, {{0, 0}, {1, 1}}, {1}); },
        [] { return shape(shape_type::arc, {{0, 0}, {1, 1}}, {0, 3}); },
        [] { return shape(shape_type::arc, {{0, 0}, {1, 1}}, {0}, {shpio::part_type::ring, shpio::part_type::ring}); },
        [] { return shape(static_cast<shape_type>(2), {}); },
    };
    // The index in the message tells which case failed, as the functions have no names.
    for (std::size_t i = 0; i < refused.size(); i++)
        EXPECT_THROW(refused[i](), shpio::error) << "case " << i;
}

// --- layers --------------------------------------------------------------------

// Writes a layer of n points along the diagonal, VALUE = index.
void WriteDiagonal(const std::string &base, int n) {
    // Position and VALUE both equal the index, so a test can tell from either one which record it
    // was given.
    shpio::writer w(base, shape_type::point, {field::integer("VALUE")});
    for (int i = 0; i < n; i++)
        w.add(shape::make_point({double(i), double(i)}), {i});
    w.close();
}

TEST(CxxLayer, IterationIndexAndBoxAgree) {
    testutil::TempDir dir;
    WriteDiagonal(dir / "d", 10);
    const shpio::layer l = shpio::layer::open(dir / "d");
    std::vector<std::int64_t> all;
    for (const shpio::feature &f : l)
        all.push_back(*f.get<std::int64_t>("VALUE"));
    EXPECT_EQ(all, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<std::size_t> boxed;
    // The box is x 2.5 to 5 and y 0 to 100. Points 3, 4 and 5 lie in it, the last exactly on the
    // edge, so edges count as inside.
    for (const shpio::feature &f : l.within({2.5, 0, 5, 100}))
        boxed.push_back(f.index());
    EXPECT_EQ(boxed, (std::vector<std::size_t>{3, 4, 5})); // 5 touches the edge
    // VALUE is an integer field, yet it also reads as a double.
    EXPECT_EQ(l[7].get<double>(0), 7.0);
    try {
        // Ten records end at index 9. The error must name the .shp, the operation and the count,
        // and what() joins them in that order.
        l[10];
        ADD_FAILURE() << "read past the end";
    } catch (const shpio::error &e) {
        EXPECT_EQ(e.file(), dir / "d.shp");
        EXPECT_EQ(e.operation(), "read record 10");
        EXPECT_EQ(std::string(e.what()), dir / "d.shp" + ": read record 10: no such record: there are 10");
    }
    // An unknown field name throws instead of reading as null.
    EXPECT_THROW(l[0].get<std::int64_t>("NOPE"), shpio::error);
}

TEST(CxxLayer, EitherHalfMayBeAbsentButCountsMustAgree) {
    testutil::TempDir dir;
    WriteDiagonal(dir / "d", 3);
    // Copies make the two halves: "only" has just the table, "noattr" just the .shp and .shx.
    std::filesystem::copy_file(dir / "d.dbf", dir / "only.dbf");
    std::filesystem::copy_file(dir / "d.shp", dir / "noattr.shp");
    std::filesystem::copy_file(dir / "d.shx", dir / "noattr.shx");

    const shpio::layer table_only = shpio::layer::open(dir / "only");
    EXPECT_FALSE(table_only.has_shapes());
    EXPECT_EQ(table_only.size(), 3u);
    // Without a .shp each record still counts, and its geometry is a null shape.
    EXPECT_TRUE(table_only[2].geometry().is_null());
    EXPECT_EQ(table_only[2].get<std::int64_t>("VALUE"), 2);

    const shpio::layer shapes_only = shpio::layer::open(dir / "noattr");
    EXPECT_FALSE(shapes_only.has_table());
    EXPECT_EQ(shapes_only[1].geometry().points()[0], (shpio::point{1, 1}));

    WriteDiagonal(dir / "e", 4);
    // Puts a table of four records beside the three shapes of d, so that opening the pair must
    // fail.
    std::filesystem::copy_file(dir / "e.dbf", dir / "d.dbf", std::filesystem::copy_options::overwrite_existing);
    EXPECT_THROW(shpio::layer::open(dir / "d"), shpio::error); // 3 shapes, 4 records
    EXPECT_THROW(shpio::layer::open(dir / "missing"), shpio::error);
    // The .shp alone is not enough: without its index the layer must not open.
    std::filesystem::remove(dir / "noattr.shx");
    EXPECT_THROW(shpio::layer::open(dir / "noattr"), shpio::error);
}

TEST(CxxLayer, InPlaceUpdatesReachTheFilesAndReadOnlyRefuses) {
    testutil::TempDir dir;
    WriteDiagonal(dir / "d", 5);
    {
        shpio::layer l = shpio::layer::open(dir / "d", shpio::access::update);
        l.set(3, "VALUE", std::int64_t{-42});
        // Stores a null; the lower-case name must find VALUE.
        l.set(1, "value", std::nullopt);
        l.set_shape(4, shape::make_point({-1, -2}));
        // Must change nothing in record 2; the check after reopening finds the old value, 2.
        EXPECT_THROW(l.set(2, "VALUE", 12345678901), shpio::error); // 11 digits for 10: nothing changes
        // The layer had records 0 to 4, so the new one gets index 5.
        EXPECT_EQ(l.add(shape::make_point({9, 9}), {9}), 5u);
        l.close();
        l.close(); // a second close does nothing
        EXPECT_THROW(l.size(), shpio::error);
    }
    // Opened again so that the values come from the files and not from the state of the handle
    // that wrote them.
    const shpio::layer l = shpio::layer::open(dir / "d");
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[3].get<std::int64_t>(0), -42);
    EXPECT_TRUE(l[1].is_null("VALUE"));
    EXPECT_EQ(l[2].get<std::int64_t>(0), 2);
    EXPECT_EQ(l[4].geometry().points()[0], (shpio::point{-1, -2}));
    EXPECT_EQ(l[5].get<std::int64_t>(0), 9);

    // Access is for reading unless update is asked for, so both setters must throw.
    shpio::layer read_only = shpio::layer::open(dir / "d");
    EXPECT_THROW(read_only.set(0, "VALUE", 1), shpio::error);
    EXPECT_THROW(read_only.set_shape(0, shape()), shpio::error);
    // The refused call tried to store 1; record 0 must still hold its 0.
    EXPECT_EQ(read_only[0].get<std::int64_t>(0), 0);
}

} // namespace
