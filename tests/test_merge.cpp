// SHPIOMergeLayers: layers split into parts and merged again are byte for
// byte the layer written in one go; layers that differ are refused with
// the first difference named; no failure leaves anything under the
// output's names.
#include <gtest/gtest.h>

#include <shpio.h>
#include <shpio.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

using testutil::Bytes;
using testutil::TempDir;

namespace {

// One feature of the layers the tests write: a shape (kind 0 a point or a
// ring of four vertices, by the layer's type; 1 null) and, from its
// number, its values.
struct Feature {
    int nKind;
    double x, y;
    // The attribute values come from this number and not from the record number, so feature 3
    // stays "feature 3" when it becomes record 0 of a second part. Without that, split and whole
    // tables could not match byte for byte.
    int nId;
};

// Appends one shape and, when there is a table, its row. iRecord must be the next free record
// number: it is checked against what the append returns and is the row written, which keeps shapes
// and rows in step.
void WriteFeature(SHPHandle hSHP, DBFHandle hDBF, int nType, const Feature &f, int iRecord) {
    SHPObject *o = nullptr;
    if (f.nKind == 1) {
        // A null shape takes up a record number like any other and still gets its row below.
        o = SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr);
    } else if (nType == SHPT_POINT || nType == SHPT_POINTZ) {
        const double z = f.x + f.y;
        o = SHPCreateSimpleObject(nType, 1, &f.x, &f.y, &z);
    } else {
        // The fifth vertex repeats the first to close the ring, which runs up, right, down and
        // back: clockwise, as a shapefile wants its outer rings. Line and multipoint layers use
        // the same five vertices.
        const double ax[] = {f.x, f.x, f.x + 1, f.x + 1, f.x}, ay[] = {f.y, f.y + 2, f.y + 2, f.y, f.y};
        const double az[] = {1, 2, 3, 4, 1}, am[] = {-1, -2, -3, -4, -1};
        const int anStart[] = {0};
        o = SHPCreateObject(nType, -1, 1, anStart, nullptr, 5, ax, ay, az, am);
    }
    ASSERT_NE(o, nullptr);
    // A record number of -1 appends, and the return value is the number the shape was given.
    EXPECT_EQ(SHPWriteObject(hSHP, -1, o), iRecord);
    SHPDestroyObject(o);
    if (hDBF != nullptr) {
        EXPECT_EQ(DBFWriteStringAttribute(hDBF, iRecord, 0, ("feature " + std::to_string(f.nId)).c_str()), 1);
        EXPECT_EQ(DBFWriteIntegerAttribute(hDBF, iRecord, 1, f.nId * 7), 1);
        // A third seldom has a finite decimal form, so the stored text is rounded: x = -4 is kept
        // as -1.33333 in the field's five decimals. The merge has to carry that text over
        // unchanged.
        EXPECT_EQ(DBFWriteDoubleAttribute(hDBF, iRecord, 2, f.x / 3), 1);
        EXPECT_EQ(DBFWriteLogicalAttribute(hDBF, iRecord, 3, f.nId % 2 ? 'T' : 'F'), 1);
        EXPECT_EQ(DBFWriteDateAttribute(hDBF, iRecord, 4, "20240229"), 1);
    }
}

// A layer of these features, with a table when bTable.
void WriteLayer(const std::string &base, int nType, const std::vector<Feature> &features, bool bTable = true) {
    SHPHandle hSHP = SHPCreate(base.c_str(), nType);
    ASSERT_NE(hSHP, nullptr);
    DBFHandle hDBF = nullptr;
    if (bTable) {
        hDBF = DBFCreate(base.c_str());
        ASSERT_NE(hDBF, nullptr);
        // DBFAddField returns the new field's position. WriteFeature writes by the positions 0 to
        // 4, so the order of these calls and of its writes must change together.
        EXPECT_EQ(DBFAddField(hDBF, "NAME", DBFT_STRING, 20, 0), 0);
        EXPECT_EQ(DBFAddField(hDBF, "COUNT", DBFT_INTEGER, 9, 0), 1);
        EXPECT_EQ(DBFAddField(hDBF, "SHARE", DBFT_DOUBLE, 14, 5), 2);
        EXPECT_EQ(DBFAddField(hDBF, "OWNED", DBFT_LOGICAL, 1, 0), 3);
        EXPECT_EQ(DBFAddField(hDBF, "SINCE", DBFT_DATE, 8, 0), 4);
    }
    for (size_t i = 0; i < features.size(); i++)
        WriteFeature(hSHP, hDBF, nType, features[i], static_cast<int>(i));
    // The checked closes report a failure to write out the last data, which would otherwise
    // surface only as a puzzling difference between files.
    EXPECT_EQ(SHPCloseChecked(hSHP), 1);
    if (hDBF != nullptr) {
        EXPECT_EQ(DBFCloseChecked(hDBF), 1);
    }
}

// The same features as a layer of parts, part k holding the features
// [cuts[k], cuts[k+1]); the table's record numbers start again in each.
std::vector<std::string> WriteParts(const TempDir &dir, int nType, const std::vector<Feature> &features,
                                    const std::vector<size_t> &cuts, bool bTable = true) {
    // Cuts {0, 3, 7, 10} give three parts of 3, 4 and 3 features. The cuts must not descend; two
    // equal ones make an empty part, and the last must be the number of features if none is to be
    // left out.
    std::vector<std::string> parts;
    for (size_t k = 0; k + 1 < cuts.size(); k++) {
        parts.push_back(dir / ("part" + std::to_string(k)));
        WriteLayer(parts.back(), nType, {features.begin() + static_cast<long>(cuts[k]),
                                         features.begin() + static_cast<long>(cuts[k + 1])},
                   bTable);
    }
    return parts;
}

// Runs the merge with the last error cleared first, so whatever code or message a test reads
// afterwards comes from this call. The name pointers borrow from inputs, which outlives the call.
int Merge(const std::string &out, const std::vector<std::string> &inputs, int nFlags = SHPIO_MERGE_NO_SYNC) {
    std::vector<const char *> names;
    for (const std::string &s : inputs)
        names.push_back(s.c_str());
    SHPIOClearLastError();
    return SHPIOMergeLayers(out.c_str(), names.data(), static_cast<int>(names.size()), nFlags);
}

// The names, without contents, of what lies in the test's folder. The "x" is only there to get the
// folder's path through parent_path; no such file has to exist.
std::set<std::string> Listing(const TempDir &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(dir / "x").parent_path()))
        names.insert(e.path().filename().string());
    return names;
}

void ExpectSameFiles(const std::string &a, const std::string &b, const std::vector<const char *> &exts) {
    for (const char *ext : exts) {
        SCOPED_TRACE(ext);
        const Bytes ba = testutil::ReadFile(a + ext), bb = testutil::ReadFile(b + ext);
        // Two empty results would compare equal and pass for a match, so emptiness is ruled out
        // first.
        ASSERT_FALSE(ba.empty());
        EXPECT_EQ(ba.size(), bb.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing both files in full; the sizes
        // checked above give the first hint.
        EXPECT_TRUE(ba == bb);
    }
}

// Points stepping 1.5 in x and -0.25 in y, all exact in binary. With dx = 0 x starts at -4; with
// dx = 20 five features run from 16 to 22, clear of the origin.
std::vector<Feature> Features(int n, double dx = 0) {
    std::vector<Feature> v;
    for (int i = 0; i < n; i++)
        v.push_back({0, dx + i * 1.5 - 4, 100 - i * 0.25, i});
    return v;
}

} // namespace

TEST(Merge, PartsMergeIntoTheLayerWrittenInOneGo) {
    // Each case: a shape type, features, where they are cut into parts.
    struct Case {
        const char *pszName;
        int nType;
        std::vector<Feature> features;
        std::vector<size_t> cuts;
    };
    // Cut at 2, the first part holds null shapes only and so has no extent. Its header bounds must
    // not be taken into the merged ones.
    std::vector<Feature> nullsFirst = Features(6);
    nullsFirst[0].nKind = nullsFirst[1].nKind = 1;
    std::vector<Feature> origin = Features(5, 20);
    // The other points have x from 16 to 22 and y from 99 to 100, so the whole layer's minimum is
    // 0 only through this one. A merge that took all-zero bounds for an empty part would end up
    // with 16 and 99.
    origin[2] = {0, 0, 0, 2}; // a part of its own: its header bounds are all zero
    const Case cases[] = {
        {"points in three parts", SHPT_POINT, Features(10), {0, 3, 7, 10}},
        {"polygons with an empty part between", SHPT_POLYGONZ, Features(7), {0, 4, 4, 7}},
        {"a first part of null shapes only", SHPT_ARCM, nullsFirst, {0, 2, 6}},
        {"a part whose only shape is at the origin", SHPT_POINTZ, origin, {0, 2, 3, 5}},
        {"one part", SHPT_MULTIPOINT, Features(4), {0, 4}},
        {"every part empty", SHPT_POLYGON, {}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        WriteLayer(dir / "whole", c.nType, c.features);
        const std::vector<std::string> parts = WriteParts(dir, c.nType, c.features, c.cuts);
        // Flags of 0 replace the helper's default, so these merges run without
        // SHPIO_MERGE_NO_SYNC.
        ASSERT_EQ(Merge(dir / "merged", parts, 0), 1) << SHPIOGetLastErrorMessage();
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK);
        ExpectSameFiles(dir / "whole", dir / "merged", {".shp", ".shx", ".dbf"});
        // The folder must hold exactly these names: the set comparison fails on a leftover as well
        // as on an input that has vanished.
        std::set<std::string> expected = {"merged.shp", "merged.shx", "merged.dbf", "whole.shp", "whole.shx",
                                          "whole.dbf"};
        for (const std::string &p : parts)
            for (const char *ext : {".shp", ".shx", ".dbf"})
                expected.insert(std::filesystem::path(p).filename().string() + ext);
        EXPECT_EQ(Listing(dir), expected); // no temporary file stays behind
    }
}

TEST(Merge, ShapesOrTablesAloneAndSideFiles) {
    TempDir dir;
    const std::vector<Feature> features = Features(6);
    // Shapes without tables.
    WriteLayer(dir / "whole", SHPT_POINT, features, false);
    // Without tables in any input the merge must succeed and must not make up an empty .dbf.
    const std::vector<std::string> parts = WriteParts(dir, SHPT_POINT, features, {0, 2, 6}, false);
    ASSERT_EQ(Merge(dir / "shapes", parts), 1) << SHPIOGetLastErrorMessage();
    ExpectSameFiles(dir / "whole", dir / "shapes", {".shp", ".shx"});
    EXPECT_FALSE(std::filesystem::exists(dir / "shapes.dbf"));

    // Tables without shapes, named by their .dbf; their .prj and code
    // pages agree, the first input's .prj and .cpg are kept.
    WriteLayer(dir / "whole", SHPT_POINT, features);
    // These parts take the names part0 and part1 again, overwriting the ones above, now with
    // tables of 5 rows and 1 row.
    const std::vector<std::string> withTables = WriteParts(dir, SHPT_POINT, features, {0, 5, 6});
    for (const std::string &p : withTables) {
        // With .shp and .shx gone from every part, the merge has only tables to work with.
        std::filesystem::remove(p + ".shp");
        std::filesystem::remove(p + ".shx");
    }
    // "UTF-8" with a line end and "65001" are different bytes for the same code page, so they have
    // to be compared by meaning. The second file's extension is in capitals and must be found on a
    // file system that tells case apart.
    testutil::WriteFile(withTables[0] + ".cpg", Bytes{'U', 'T', 'F', '-', '8', '\n'});
    testutil::WriteFile(withTables[1] + ".CPG", Bytes{'6', '5', '0', '0', '1'}); // UTF-8 too
    testutil::WriteFile(withTables[0] + ".prj", Bytes{'G', 'E', 'O', 'G', 'C', 'S'});
    // Differs from the first .prj only by the line end, which must not count as another coordinate
    // system.
    testutil::WriteFile(withTables[1] + ".prj", Bytes{'G', 'E', 'O', 'G', 'C', 'S', '\r', '\n'});
    // Inputs may be named by a file or by their base name, mixed in one call, and the output
    // likewise.
    ASSERT_EQ(Merge(dir / "tables.dbf", {withTables[0] + ".dbf", withTables[1]}), 1) << SHPIOGetLastErrorMessage();
    ExpectSameFiles(dir / "whole", dir / "tables", {".dbf"});
    EXPECT_FALSE(std::filesystem::exists(dir / "tables.shp"));
    // The side file is copied as it stands, its line end included, and not written anew from the
    // code page.
    EXPECT_EQ(testutil::ReadFile(dir / "tables.cpg"), testutil::ReadFile(withTables[0] + ".cpg"));
    EXPECT_EQ(testutil::ReadFile(dir / "tables.prj"), testutil::ReadFile(withTables[0] + ".prj"));
}

TEST(Merge, RewrittenRecordsArePackedInIndexOrder) {
    // Record 1 rewritten larger moves to the end of its .shp, leaving dead
    // space: the merge copies the records in index order, packed, as a
    // layer written with the final shapes in one go.
    TempDir dir;
    std::vector<Feature> features = Features(4);
    WriteLayer(dir / "part", SHPT_POLYGON, features);
    {
        SHPHandle h = SHPOpen((dir / "part").c_str(), "r+b");
        ASSERT_NE(h, nullptr);
        // A closed square and inside it a triangle running the other way, a hole. With two parts
        // and nine vertices the record needs 204 bytes with its header, against 136 for the
        // one-ring shape it replaces, so it no longer fits in its place.
        const double ax[] = {0, 0, 5, 5, 0, 1, 2, 2, 1}, ay[] = {0, 5, 5, 0, 0, 1, 1, 2, 1};
        const int anStart[] = {0, 5};
        SHPObject *o = SHPCreateObject(SHPT_POLYGON, -1, 2, anStart, nullptr, 9, ax, ay, nullptr, nullptr);
        // The shape keeps record number 1 although its bytes move, so its table row still belongs
        // to it.
        EXPECT_EQ(SHPWriteObject(h, 1, o), 1);
        SHPDestroyObject(o);
        EXPECT_EQ(SHPCloseChecked(h), 1);
    }
    // The one-go layer: the same shapes, the rewritten one in its place.
    {
        SHPHandle in = SHPOpen((dir / "part").c_str(), "rb");
        SHPHandle out = SHPCreate((dir / "whole").c_str(), SHPT_POLYGON);
        for (int i = 0; i < 4; i++) {
            // Reading by record number goes through the index, so the shapes come in index order
            // wherever they lie in the file.
            SHPObject *o = SHPReadObject(in, i);
            EXPECT_EQ(SHPWriteObject(out, -1, o), i);
            SHPDestroyObject(o);
        }
        SHPClose(in);
        EXPECT_EQ(SHPCloseChecked(out), 1);
    }
    // The rewrite touched no attributes, so the part's table is also the one the whole layer
    // should have.
    std::filesystem::copy_file(dir / "part.dbf", dir / "whole.dbf");
    ASSERT_EQ(Merge(dir / "merged", {dir / "part"}), 1) << SHPIOGetLastErrorMessage();
    ExpectSameFiles(dir / "whole", dir / "merged", {".shp", ".shx", ".dbf"});
    // Packed, the merged file takes 100 + 3 * 136 + 204 = 712 bytes. The part also carries the 136
    // dead bytes of the old record, which makes 848.
    EXPECT_LT(testutil::ReadFile(dir / "merged.shp").size(), testutil::ReadFile(dir / "part.shp").size());
}

TEST(Merge, LayersThatDifferAreRefusedNamingTheFirstDifference) {
    // Each case changes the second of two layers; the merge is refused with
    // this code and a message holding this text, and writes nothing.
    struct Case {
        const char *pszName;
        std::function<void(const std::string &second)> change;
        int nCode;
        std::string message; // with {1}, {2} for the two layers' base names
    };
    // Replaces a layer's table by one with the same five fields except the second, which the
    // caller chooses. It keeps three rows to match the three shapes, so the field is what the
    // merge objects to and not the record count.
    auto rewriteTable = [](const std::string &base, const char *pszName, DBFFieldType eType, int nWidth) {
        DBFHandle h = DBFCreate(base.c_str());
        DBFAddField(h, "NAME", DBFT_STRING, 20, 0);
        DBFAddField(h, pszName, eType, nWidth, 0);
        DBFAddField(h, "SHARE", DBFT_DOUBLE, 14, 5);
        DBFAddField(h, "OWNED", DBFT_LOGICAL, 1, 0);
        DBFAddField(h, "SINCE", DBFT_DATE, 8, 0);
        for (int i = 0; i < 3; i++)
            DBFWriteStringAttribute(h, i, 0, "x");
        DBFClose(h);
    };
    // Overwrites bytes in place without changing the file's length, so at plus the number of bytes
    // must stay inside the file. At 100 + 8 * 2 = 116, for example, the bytes 0, 1, 0, 0 set
    // record 2's index offset to 65536 words, or 131072 bytes, far past the end.
    auto poke = [](const std::string &path, size_t at, std::vector<unsigned char> bytes) {
        Bytes b = testutil::ReadFile(path);
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        testutil::WriteFile(path, b);
    };
    const Case cases[] = {
        {"another shape type", [](const std::string &s) { WriteLayer(s, SHPT_POINTZ, Features(3)); },
         SHPIO_ERR_MISMATCH, "{2}.shx: shape type PointZ, {1}.shx Point"},
        {"a wider field", [&](const std::string &s) { rewriteTable(s, "COUNT", DBFT_INTEGER, 10); },
         SHPIO_ERR_MISMATCH,
         "{2}.dbf: field 2 is COUNT (N, 10 wide, 0 decimals), in {1}.dbf COUNT (N, 9 wide, 0 decimals)"},
        {"a field of another name", [&](const std::string &s) { rewriteTable(s, "TOTAL", DBFT_INTEGER, 9); },
         SHPIO_ERR_MISMATCH, "{2}.dbf: field 2 is TOTAL"},
        {"a field of another type", [&](const std::string &s) { rewriteTable(s, "COUNT", DBFT_STRING, 9); },
         SHPIO_ERR_MISMATCH, "{2}.dbf: field 2 is COUNT (C, 9 wide"},
        {"fewer fields",
         [](const std::string &s) {
             DBFHandle h = DBFCreate(s.c_str());
             DBFAddField(h, "NAME", DBFT_STRING, 20, 0);
             // Three rows again, so that the number of fields is the only thing wrong with this
             // table.
             for (int i = 0; i < 3; i++)
                 DBFWriteStringAttribute(h, i, 0, "x");
             DBFClose(h);
         },
         SHPIO_ERR_MISMATCH, "{2}.dbf: 1 field, {1}.dbf 5"},
        {"no table", [](const std::string &s) { std::filesystem::remove(s + ".dbf"); }, SHPIO_ERR_MISMATCH,
         "{1}.dbf exists, {2}.dbf does not"},
        {"another coordinate system",
         [](const std::string &s) { testutil::WriteFile(s + ".prj", Bytes{'P', 'R', 'O', 'J'}); }, SHPIO_ERR_MISMATCH,
         "{2}.prj differs from {1}.prj"},
        {"no coordinate system", [](const std::string &s) { std::filesystem::remove(s + ".prj"); },
         SHPIO_ERR_MISMATCH, "{1}.prj exists, {2}.prj does not"},
        {"another code page", [](const std::string &s) { testutil::WriteFile(s + ".cpg", Bytes{'1', '2', '5', '2'}); },
         SHPIO_ERR_MISMATCH, "{2}.dbf: texts in CP1252 (its .cpg), in {1}.dbf UTF-8 (its .cpg)"},
        {"another code page by the language driver",
         [&](const std::string &s) {
             // The .cpg has to go so that the code page is taken from the language driver byte,
             // number 29 of the table header.
             std::filesystem::remove(s + ".cpg");
             poke(s + ".dbf", 29, {0xC9});
         },
         SHPIO_ERR_MISMATCH, "{2}.dbf: texts in CP1251 (its language driver byte), in {1}.dbf UTF-8 (its .cpg)"},
        {"counts that differ",
         [](const std::string &s) {
             DBFHandle h = DBFOpen(s.c_str(), "r+b");
             // The table has rows 0 to 2, so writing to row 3 adds a fourth that has no shape.
             DBFWriteStringAttribute(h, 3, 0, "one more");
             DBFClose(h);
         },
         SHPIO_ERR_DAMAGED, "{2}.shp has 3 records, {2}.dbf 4"},
        {"an index entry outside the file", [&](const std::string &s) { poke(s + ".shx", 100 + 8 * 2, {0, 1, 0, 0}); },
         SHPIO_ERR_DAMAGED, "{2}.shp: record 2 lies outside the file"},
        {"no index", [](const std::string &s) { std::filesystem::remove(s + ".shx"); }, SHPIO_ERR_DAMAGED,
         "{2}.shx: missing"},
        {"no layer at all",
         [](const std::string &s) {
             for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
                 std::filesystem::remove(s + ext);
         },
         SHPIO_ERR_NOT_FOUND, "{2}: no such layer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        const std::string a = dir / "a", b = dir / "b";
        // Both layers start out alike, side files included, so the one change made to b is the
        // only difference the merge can find.
        for (const std::string &s : {a, b}) {
            WriteLayer(s, SHPT_POINT, Features(3));
            testutil::WriteFile(s + ".prj", Bytes{'G', 'E', 'O', 'G', 'C', 'S'});
            testutil::WriteFile(s + ".cpg", Bytes{'U', 'T', 'F', '-', '8'});
        }
        c.change(b);
        // Taken after the change, since some cases remove files; only what the merge itself does
        // may show in the second listing.
        const std::set<std::string> before = Listing(dir);
        EXPECT_EQ(Merge(dir / "merged", {a, b}), 0);
        EXPECT_EQ(SHPIOGetLastError(), c.nCode) << SHPIOErrorName(SHPIOGetLastError());
        std::string message = c.message;
        // Puts the real paths in place of {1} and {2}, each as often as it occurs. The paths must
        // not contain those marks themselves, or the search would find them again without end.
        for (const auto &[key, value] : {std::pair<std::string, std::string>{"{1}", a}, {"{2}", b}})
            for (size_t at; (at = message.find(key)) != std::string::npos;)
                message.replace(at, key.size(), value);
        // A search for part of the message, so a case may give just the piece that matters to it,
        // such as "field 2 is TOTAL".
        EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find(message), std::string::npos)
            << SHPIOGetLastErrorMessage() << "\nexpected: " << message;
        EXPECT_EQ(Listing(dir), before);
    }
    EXPECT_STREQ(SHPIOErrorName(SHPIO_ERR_MISMATCH), "layers differ");
}

TEST(Merge, AFailureInTheCopyLeavesNothingUnderTheFinalNames) {
    // The second part's record 1 says it is longer than its index entry:
    // found only while copying, after the temporary files were begun.
    TempDir dir;
    const std::vector<std::string> parts = WriteParts(dir, SHPT_POINT, Features(6), {0, 3, 6});
    Bytes shp = testutil::ReadFile(parts[1] + ".shp");
    // A point record takes 28 bytes, 8 of header and 20 of contents. 100 + 28 + 4 = 132 is thus
    // the length field of record 1, behind its record number. The 12 words written there mean 24
    // bytes, while the index still says 10 words, 20 bytes.
    testutil::PutBE32(shp, 100 + 28 + 4, 12);
    testutil::WriteFile(parts[1] + ".shp", shp);
    const std::set<std::string> before = Listing(dir);
    EXPECT_EQ(Merge(dir / "merged", parts), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);
    // The message counts within the input, so it says record 1 and not 4, the number the record
    // would have had in the merged layer.
    EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find("record 1's header gives 24 bytes, its index entry 20"),
              std::string::npos)
        << SHPIOGetLastErrorMessage();
    EXPECT_EQ(Listing(dir), before);

    // Over an existing layer: it stays as it was, byte for byte.
    WriteLayer(dir / "merged", SHPT_POINT, Features(2));
    // SHPIO_MERGE_REPLACE gets the next merge past the refusal of an existing output, so it fails
    // in the copy, with an old layer in place that could be harmed.
    const Bytes oldShp = testutil::ReadFile(dir / "merged.shp"), oldDbf = testutil::ReadFile(dir / "merged.dbf");
    const std::set<std::string> withOld = Listing(dir);
    EXPECT_EQ(Merge(dir / "merged", parts, SHPIO_MERGE_REPLACE), 0);
    EXPECT_EQ(Listing(dir), withOld);
    EXPECT_EQ(testutil::ReadFile(dir / "merged.shp"), oldShp);
    EXPECT_EQ(testutil::ReadFile(dir / "merged.dbf"), oldDbf);
}

TEST(Merge, TheOutputIsNeverAnInputAndReplacesOnlyWhenAsked) {
    TempDir dir;
    const std::vector<std::string> parts = WriteParts(dir, SHPT_POINT, Features(6), {0, 3, 6});
    // Kept to show that a refused merge did not truncate or rewrite the input it was pointed at.
    const Bytes part0 = testutil::ReadFile(parts[0] + ".shp");
    // The output names an input, by its own name or through a link.
    EXPECT_EQ(Merge(parts[0] + ".shp", parts, SHPIO_MERGE_REPLACE), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    // The link's name resembles no input, so the refusal has to come from comparing the files
    // themselves. One linked file is enough; there is no linked.shp.
    std::filesystem::create_symlink(parts[1] + ".dbf", dir / "linked.dbf");
    EXPECT_EQ(Merge(dir / "linked", parts, SHPIO_MERGE_REPLACE), 0);
    EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find("the output is a file of the input " + parts[1]),
              std::string::npos)
        << SHPIOGetLastErrorMessage();
    EXPECT_EQ(testutil::ReadFile(parts[0] + ".shp"), part0);

    // An existing layer: refused, then replaced when asked; its .prj and
    // spatial index, which the new layer lacks, go with it.
    WriteLayer(dir / "out", SHPT_POINT, Features(1));
    // None of the parts has a .prj, so this one would wrongly describe the new layer if it stayed,
    // and the old spatial index would not fit the new shapes.
    testutil::WriteFile(dir / "out.prj", Bytes{'O', 'L', 'D'});
    testutil::WriteFile(dir / "out.rtx", Bytes{'O', 'L', 'D'});
    EXPECT_EQ(Merge(dir / "out", parts), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    // The refusal tells the caller which flag would allow the replacement.
    EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find("SHPIO_MERGE_REPLACE"), std::string::npos);
    EXPECT_EQ(Merge(dir / "out", parts, SHPIO_MERGE_REPLACE), 1) << SHPIOGetLastErrorMessage();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.prj"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.rtx"));
    WriteLayer(dir / "whole", SHPT_POINT, Features(6));
    ExpectSameFiles(dir / "whole", dir / "out", {".shp", ".shx", ".dbf"});

    // A layer another handle holds for update is not replaced under it.
    SHPHandle writer = SHPOpen((dir / "out").c_str(), "r+b");
    // Only the shapes are open here, without a table handle; that alone must block the
    // replacement. The handle has to stay open until the merge has returned.
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(Merge(dir / "out", parts, SHPIO_MERGE_REPLACE), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_LOCKED);
    SHPClose(writer);

    // No inputs at all is an argument error: there is no first layer to take the shape type and
    // fields from.
    EXPECT_EQ(SHPIOMergeLayers((dir / "x").c_str(), nullptr, 0, 0), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

TEST(Merge, LayersPastTwoGibibytesAreRefusedBeforeAnythingIsWritten) {
    // One record of 64 KiB that 33,000 index entries point at: the merged
    // layer would need 2.1 GB, which the first pass adds up from the
    // index alone.
    TempDir dir;
    const std::string big = dir / "big";
    WriteLayer(big, SHPT_MULTIPOINT, {}, false);
    {
        SHPHandle h = SHPOpen(big.c_str(), "r+b");
        // 4094 points make 40 + 16 * 4094 = 65544 bytes of contents, 65552 with the record header.
        // 33,000 copies come to 2,163,216,000 bytes, just over the 2,147,483,648 of 2 GiB, while
        // the test's own files stay small.
        std::vector<double> x(4094, 1.0), y(4094, 2.0);
        SHPObject *o = SHPCreateSimpleObject(SHPT_MULTIPOINT, 4094, x.data(), y.data(), nullptr);
        EXPECT_EQ(SHPWriteObject(h, -1, o), 0);
        SHPDestroyObject(o);
        SHPClose(h);
    }
    Bytes shx = testutil::ReadFile(big + ".shx");
    // The first index entry: 8 bytes, offset and length, right after the 100-byte header.
    const Bytes entry(shx.begin() + 100, shx.begin() + 108);
    const uint32_t nEntries = 33000;
    // Starts at 1 because the entry written with the real record is already there.
    for (uint32_t i = 1; i < nEntries; i++)
        shx.insert(shx.end(), entry.begin(), entry.end());
    // The header gives the file's length in 16-bit words: 50 for itself and 4 for each entry, here
    // 132050. It must agree with the entries added, or the index would contradict itself.
    testutil::PutBE32(shx, 24, 50 + 4 * nEntries);
    testutil::WriteFile(big + ".shx", shx);
    const std::set<std::string> before = Listing(dir);
    EXPECT_EQ(Merge(dir / "merged", {big}), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_SPACE);
    EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find("past 2 GiB"), std::string::npos)
        << SHPIOGetLastErrorMessage();
    // Not even a temporary file may remain, as the sizes are known before any output is begun.
    EXPECT_EQ(Listing(dir), before);
}

// The C++ wrapper has to turn the library's error into an exception that carries the code, the
// operation and the message.
TEST(Merge, CxxMergeThrowsTheLibrarysReason) {
    TempDir dir;
    WriteLayer(dir / "a", SHPT_POINT, Features(2));
    WriteLayer(dir / "b", SHPT_POLYGON, Features(2));
    try {
        shpio::merge_layers(dir / "out", {dir / "a", dir / "b"});
        // Reached only if nothing was thrown; without it a merge that wrongly succeeded would pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const shpio::error &e) {
        EXPECT_EQ(e.code(), shpio::errc::mismatch);
        EXPECT_EQ(e.operation(), "merge");
        // The message names the type of the layer that departs from the first one, here b with its
        // polygons.
        EXPECT_NE(std::string(e.what()).find("shape type Polygon"), std::string::npos) << e.what();
    }
    // The same layer may be given twice. Its two features are then copied twice, which makes the
    // four counted below.
    shpio::merge_layers(dir / "out", {dir / "a", dir / "a"});
    EXPECT_EQ(shpio::layer::open(dir / "out").size(), 4u);
}
