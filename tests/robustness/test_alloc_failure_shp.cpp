// Every library allocation of the shape-file workflows fails in turn: each
// call must give its failure result, leak nothing (LeakSanitizer in the
// sanitizer build), and never lose a record it reported written.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "robust_util.h"

using robust::ExpectSameShape;
using robust::ShapePtr;
using robust::WalkAllocationFailures;

namespace {

// Writes a reference layer of type t with nRecords shapes (rings growing).
void WriteLayer(const std::string &sBase, int t, int nRecords) {
    SHPHandle h = SHPCreate(sBase.c_str(), t);
    ASSERT_NE(h, nullptr);
    // The second argument runs 1, 2, 3, 1 and so on, so neighbouring records are built from
    // different arguments, and reading back the wrong record has a chance to show.
    for (int i = 0; i < nRecords; i++) {
        ShapePtr s = robust::Squares(t, 1 + i % 3, i);
        ASSERT_EQ(SHPWriteObject(h, -1, s.get()), i);
    }
    SHPClose(h);
}

// Every record of a layer, read with injection off.
std::vector<ShapePtr> ReadAll(const std::string &sBase) {
    std::vector<ShapePtr> aShapes;
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    // ASSERT_NE cannot be used in a function that returns a value. EXPECT_NE records the failure
    // instead, and the caller gets an empty vector.
    EXPECT_NE(h, nullptr);
    if (h == nullptr)
        return aShapes;
    for (int i = 0; i < h->nRecords; i++)
        aShapes.emplace_back(SHPReadObject(h, i));
    SHPClose(h);
    return aShapes;
}

TEST(AllocationFailure, CreateWriteCloseKeepsEveryRecordReportedWritten) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    // What each run reported: the index of every shape written, and which
    // shape went there.
    std::vector<std::pair<int, int>> aWritten;
    // bCreated and aWritten carry a run's outcome from workflow to check, so workflow must set
    // both afresh each time. Otherwise a run whose create fails would be judged by the results of
    // the run before it.
    bool bCreated = false;
    auto workflow = [&] {
        aWritten.clear();
        SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POLYGONZ);
        bCreated = h != nullptr;
        if (h == nullptr)
            return;
        for (int i = 0; i < 4; i++) {
            // A shape that could not be built is skipped, so record index and shape number can
            // drift apart. If only shape 1 fails, aWritten holds (0,0), (1,2), (2,3).
            ShapePtr s = robust::Squares(SHPT_POLYGONZ, 1 + i, i);
            if (!s)
                continue;
            // The loop goes on after a failed write, so later appends through the same handle must
            // still succeed and take the next free index.
            const int iShape = SHPWriteObject(h, -1, s.get());
            EXPECT_GE(iShape, -1);
            if (iShape >= 0)
                aWritten.emplace_back(iShape, i);
        }
        SHPClose(h);
    };
    auto check = [&](long) {
        if (!bCreated)
            return;
        std::vector<ShapePtr> aBack = ReadAll(sBase);
        // The counts must be equal, not just large enough: a record left in the index by a write
        // that reported failure is as wrong as a lost one. The assertion also keeps aBack[n]
        // within range below.
        ASSERT_EQ(aBack.size(), aWritten.size());
        for (size_t n = 0; n < aWritten.size(); n++) {
            EXPECT_EQ(aWritten[n].first, static_cast<int>(n)) << "appends are numbered in order";
            // The expected shape is rebuilt from the shape number, not from the record index. For
            // the entry (1,2), record 1 must equal Squares(SHPT_POLYGONZ, 3, 2).
            ShapePtr expected = robust::Squares(SHPT_POLYGONZ, 1 + aWritten[n].second, aWritten[n].second);
            ExpectSameShape(expected.get(), aBack[n].get());
        }
    };
    // A minimum number of runs shows that failures were really injected; a walk that ended at once
    // would otherwise pass without testing anything.
    EXPECT_GT(WalkAllocationFailures(workflow, check), 10);
}

// An existing layer opened for update: the first append must grow the index
// arrays (their capacity is the record count at open), a replacement moves a
// record to the end.
TEST(AllocationFailure, UpdateGrowsIndexOrLeavesLayerAsItWas) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    const std::string sPristine = dir / "pristine";
    WriteLayer(sPristine, SHPT_ARCM, 3);
    const testutil::Bytes shp = testutil::ReadFile(sPristine + ".shp");
    const testutil::Bytes shx = testutil::ReadFile(sPristine + ".shx");
    std::vector<ShapePtr> aOriginal = ReadAll(sPristine);

    // -2 means the write was never tried, because the open or the shape failed first. That keeps
    // it apart from -1, the library's own failure result.
    int iAppended = -2, iReplaced = -2;
    auto workflow = [&] {
        // Each run starts from the pristine bytes. Without this, a record appended in one run
        // would still be there in the next, whose append would then give 4 instead of the 3 that
        // check accepts.
        testutil::WriteFile(sBase + ".shp", shp);
        testutil::WriteFile(sBase + ".shx", shx);
        iAppended = iReplaced = -2;
        SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
        if (h == nullptr)
            return;
        ShapePtr s = robust::Squares(SHPT_ARCM, 3, 10);
        if (s) {
            iAppended = SHPWriteObject(h, -1, s.get());
            // The replacement is tried even when the append failed, so the two outcomes are
            // independent and check has to accept each combination. A record that moves keeps its
            // index, so success is 0.
            iReplaced = SHPWriteObject(h, 0, s.get()); // longer: moves to the end
        }
        // Index 4 is past the end even after a successful append. The results are not compared
        // here; the reads exercise the handle after a possibly failed write, and a null result
        // goes straight to SHPDestroyObject.
        for (int i = 0; i < 5; i++)
            SHPDestroyObject(SHPReadObject(h, i));
        SHPClose(h);
    };
    auto check = [&](long) {
        std::vector<ShapePtr> aBack = ReadAll(sBase);
        ShapePtr s = robust::Squares(SHPT_ARCM, 3, 10);
        EXPECT_TRUE(iAppended == -2 || iAppended == -1 || iAppended == 3) << iAppended;
        EXPECT_TRUE(iReplaced == -2 || iReplaced == -1 || iReplaced == 0) << iReplaced;
        // Only a successful append may change the record count; the replacement reuses index 0, so
        // it adds none.
        ASSERT_EQ(aBack.size(), iAppended == 3 ? 4u : 3u);
        // A replacement that failed or was never tried must leave the old record 0 readable.
        // Records 1 and 2 are not written by any run, so they must match the originals in every
        // case.
        ExpectSameShape(iReplaced == 0 ? s.get() : aOriginal[0].get(), aBack[0].get());
        for (int i = 1; i < 3; i++)
            ExpectSameShape(aOriginal[i].get(), aBack[i].get());
        if (iAppended == 3) {
            ExpectSameShape(s.get(), aBack[3].get());
        }
    };
    EXPECT_GT(WalkAllocationFailures(workflow, check), 5);
}

// Open, read every record of every family, close: each read gives the
// record or null.
TEST(AllocationFailure, OpenReadCloseGivesRecordOrNull) {
    testutil::TempDir dir;
    const int aTypes[] = {SHPT_POINTZ, SHPT_MULTIPOINTM, SHPT_POLYGON, SHPT_MULTIPATCH};
    for (int t : aTypes) {
        SCOPED_TRACE(SHPTypeName(t));
        const std::string sBase = dir / SHPTypeName(t);
        WriteLayer(sBase, t, 4);
        std::vector<ShapePtr> aReference = ReadAll(sBase);
        ASSERT_EQ(aReference.size(), 4u);
        // Runs whose open fails return early and check nothing. Counting the successful opens
        // proves that the reads were reached at least once for each type.
        int nOpened = 0;
        auto workflow = [&] {
            SHPHandle h = SHPOpen(sBase.c_str(), "rb");
            if (h == nullptr)
                return;
            nOpened++;
            int nRecords = 0;
            SHPGetInfo(h, &nRecords, nullptr, nullptr, nullptr);
            // An open that succeeds must know all four records; a handle with a shorter index
            // would be a failure passed off as success.
            EXPECT_EQ(nRecords, 4);
            for (int i = 0; i < nRecords; i++) {
                ShapePtr s(SHPReadObject(h, i));
                if (s) {
                    ExpectSameShape(aReference[i].get(), s.get());
                }
            }
            SHPClose(h);
        };
        // The check is empty because workflow compares the shapes itself and opens the layer
        // read-only, so no file changes between runs.
        WalkAllocationFailures(workflow, [](long) {});
        EXPECT_GT(nOpened, 0);
    }
}

TEST(AllocationFailure, BuildingShapesGivesWholeShapeOrNull) {
    const int anStart[] = {0, 2};
    const int anType[] = {SHPP_TRIANGLESTRIP, SHPP_RING};
    const double adf[] = {1, 2, 3, 4};
    const int aTypes[] = {SHPT_POINTM, SHPT_MULTIPOINTZ, SHPT_ARCZ, SHPT_MULTIPATCH};
    for (int t : aTypes) {
        // The reference is built before the walk starts, so no injected failure can touch it. Two
        // parts start at vertices 0 and 2, which gives each of them two of the four vertices.
        ShapePtr reference(SHPCreateObject(t, 7, 2, anStart, anType, 4, adf, adf, adf, adf));
        ASSERT_TRUE(reference);
        auto workflow = [&] {
            ShapePtr s(SHPCreateObject(t, 7, 2, anStart, anType, 4, adf, adf, adf, adf));
            if (s) {
                ExpectSameShape(reference.get(), s.get());
            }
            ShapePtr simple(SHPCreateSimpleObject(t, 4, adf, adf, adf));
            if (simple) {
                EXPECT_EQ(simple->nVertices, 4);
            }
        };
        WalkAllocationFailures(workflow, [](long) {});
    }
}

// A reader and a batch through every family: each read gives the record or
// fails with out of memory, and a batch that fails holds only whole
// records.
TEST(AllocationFailure, ReadersGiveTheRecordOrRunOutCleanly) {
    testutil::TempDir dir;
    const int aTypes[] = {SHPT_POINTZ, SHPT_MULTIPOINTM, SHPT_POLYGON, SHPT_MULTIPATCH};
    for (int t : aTypes) {
        SCOPED_TRACE(SHPTypeName(t));
        const std::string sBase = dir / SHPTypeName(t);
        WriteLayer(sBase, t, 6);
        std::vector<ShapePtr> aReference = ReadAll(sBase);
        // The handle is opened outside the walk and shared by its runs. Only the allocations of
        // the reader and the batch fail, and a failed run must leave the handle usable for the
        // next one.
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        ASSERT_NE(h, nullptr);
        auto workflow = [&] {
            SHPReader r = SHPCreateReader(h);
            if (r == nullptr) {
                EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY);
                return;
            }
            for (int i = 0; i < 6; i++) {
                // The object belongs to the reader: it comes back as a const pointer and is not
                // destroyed here, unlike the result of SHPReadObject.
                const SHPObject *ps = SHPReaderReadObject(r, i);
                if (ps != nullptr)
                    ExpectSameShape(aReference[static_cast<size_t>(i)].get(), ps);
                else
                    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY);
            }
            SHPBatch b{};
            // Two batches cover the six records: the one from 0 asks for four and gets records 0
            // to 3, the one from 4 also asks for four but only 4 and 5 remain. Both calls fill the
            // same b, which is freed once after the loop.
            for (int i = 0; i < 6; i += 4) {
                const int n = SHPReadBatch(r, i, 4, SHPIO_BATCH_TYPE_ZM | SHPIO_BATCH_BOUNDS, &b);
                if (n < 0) {
                    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY);
                }
                // This loop also runs after a failed read, since whatever nRecords still counts
                // must be complete.
                for (int k = 0; k < b.nRecords; k++) {
                    const SHPObject *psWant = aReference[static_cast<size_t>(i + k)].get();
                    // panRecordVertex has one entry more than there are records, and record k owns
                    // the vertices from entry k up to entry k + 1. Records of 5 and 10 vertices
                    // give 0, 5, 15.
                    const int64_t nV0 = b.panRecordVertex[k];
                    ASSERT_EQ(b.panRecordVertex[k + 1] - nV0, psWant->nVertices);
                    EXPECT_EQ(b.pabyDamaged[k], 0);
                    EXPECT_EQ(b.padfX[nV0 + psWant->nVertices - 1], psWant->padfX[psWant->nVertices - 1]);
                }
            }
            SHPFreeBatch(&b);
            SHPDestroyReader(r);
        };
        WalkAllocationFailures(workflow, [](long) {});
        SHPClose(h);
    }
}

} // namespace

// A merge whose k-th allocation fails gives 0 with the reason, and leaves
// no file behind, neither under the output's names nor under temporary
// ones; otherwise its output is the one a merge without failures makes.
TEST(AllocationFailure, MergeFailsWholeAndLeavesNoFile) {
    testutil::TempDir dir;
    const std::string a = dir / "a", b = dir / "b", out = dir / "out";
    for (const std::string &s : {a, b}) {
        WriteLayer(s, SHPT_POLYGON, 3);
        DBFHandle h = DBFCreate(s.c_str());
        ASSERT_EQ(DBFAddField(h, "N", DBFT_INTEGER, 5, 0), 0);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(DBFWriteIntegerAttribute(h, i, 0, i), 1);
        DBFClose(h);
        testutil::WriteFile(s + ".prj", testutil::Bytes{'G', 'E', 'O', 'G', 'C', 'S'});
    }
    const char *apszInputs[] = {a.c_str(), b.c_str()};
    ASSERT_EQ(SHPIOMergeLayers(out.c_str(), apszInputs, 2, SHPIO_MERGE_NO_SYNC), 1) << SHPIOGetLastErrorMessage();
    std::vector<testutil::Bytes> aExpected;
    // The order of the extensions matters: check walks aExpected by position with the same list.
    for (const char *ext : {".shp", ".shx", ".dbf", ".prj"})
        aExpected.push_back(testutil::ReadFile(out + ext));
    // The whole directory is listed, so a leftover is found under whatever name it has. Sorting is
    // needed because directory_iterator gives no fixed order.
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(out).parent_path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const char *ext : {".shp", ".shx", ".dbf", ".prj"})
        std::filesystem::remove(out + ext);
    const std::vector<std::string> inputsOnly = listing();

    int nResult = 0;
    int nReason = SHPIO_OK;
    auto workflow = [&] {
        SHPIOClearLastError();
        nResult = SHPIOMergeLayers(out.c_str(), apszInputs, 2, SHPIO_MERGE_NO_SYNC);
        // The reason is taken right after the merge, before another library call can replace it;
        // clearing it beforehand keeps out an error from an earlier run.
        nReason = SHPIOGetLastError();
    };
    auto check = [&](long k) {
        if (nResult == 1) {
            size_t i = 0;
            for (const char *ext : {".shp", ".shx", ".dbf", ".prj"})
                EXPECT_EQ(testutil::ReadFile(out + ext), aExpected[i++]) << "allocation " << k << ": " << ext;
            // The outputs are removed so that the listing below can be compared with the inputs
            // alone, and so that the next run starts without them.
            for (const char *ext : {".shp", ".shx", ".dbf", ".prj"})
                std::filesystem::remove(out + ext);
        } else {
            EXPECT_EQ(nReason, SHPIO_ERR_NO_MEMORY) << "allocation " << k << ": " << SHPIOErrorName(nReason);
        }
        EXPECT_EQ(listing(), inputsOnly) << "allocation " << k;
    };
    EXPECT_GT(robust::WalkAllocationFailures(workflow, check), 10);
}
