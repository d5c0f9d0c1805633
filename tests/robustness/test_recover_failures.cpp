// Recovery that cannot finish (memory runs out at any of its allocations,
// the disk fills while it writes the new files) fails with its reason and
// leaves the layer's files as they were, with no temporary file behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "robust_util.h"

namespace {

// A layer as a killed writer leaves it: the .shp header and the .shx of
// SHPCreate, the records in the .shp, a table whose count is 0.
void WriteCrashedLayer(const std::string &sBase, int nRecords) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POLYGON);
    DBFHandle d = DBFCreate(sBase.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(DBFAddField(d, "ID", DBFT_INTEGER, 8, 0), 0);
    for (int i = 0; i < nRecords; i++) {
        robust::ShapePtr s = robust::Squares(SHPT_POLYGON, 1 + i % 3, i);
        ASSERT_EQ(SHPWriteObject(h, -1, s.get()), i);
        ASSERT_EQ(DBFWriteIntegerAttribute(d, i, 0, i), 1);
    }
    SHPClose(h);
    DBFClose(d);
    for (const char *pszExt : {".shp", ".shx"}) {
        testutil::Bytes b = testutil::ReadFile(sBase + pszExt);
        b.resize(std::strcmp(pszExt, ".shx") == 0 ? 100 : b.size());
        testutil::PutBE32(b, 24, 50);
        std::fill(b.begin() + 36, b.begin() + 100, 0);
        testutil::WriteFile(sBase + pszExt, b);
    }
    testutil::Bytes dbf = testutil::ReadFile(sBase + ".dbf");
    testutil::PutLE32(dbf, 4, 0);
    testutil::WriteFile(sBase + ".dbf", dbf);
}

std::map<std::string, testutil::Bytes> Files(const std::string &sDir) {
    std::map<std::string, testutil::Bytes> files;
    for (const auto &e : std::filesystem::directory_iterator(sDir))
        files[e.path().filename().string()] = testutil::ReadFile(e.path().string());
    return files;
}

TEST(RecoverFailure, MemoryRunningOutAtAnyStepChangesNothing) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WriteCrashedLayer(sBase, 40);
    const auto before = Files(std::filesystem::path(sBase).parent_path().string());
    int nResult = 0;
    const long nRuns = robust::WalkAllocationFailures(
        [&] { nResult = SHPIORecoverLayer(sBase.c_str(), nullptr); },
        [&](long k) {
            if (nResult == 1)
                return; // the allocations ran out before k: recovered
            EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY) << "allocation " << k << ": "
                                                                 << SHPIOGetLastErrorMessage();
            ASSERT_EQ(Files(std::filesystem::path(sBase).parent_path().string()), before) << "allocation " << k;
        });
    EXPECT_GT(nRuns, 5);
    EXPECT_EQ(nResult, 1);
}

TEST(RecoverFailure, AFullDiskWhileWritingTheNewFilesChangesNothing) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WriteCrashedLayer(sBase, 2000);
    const std::string sDir = std::filesystem::path(sBase).parent_path().string();
    const auto before = Files(sDir);
    // Limits that stop each of the new files part way.
    for (const rlim_t nLimit : {rlim_t{50}, rlim_t{4096}, rlim_t{100000}}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit sLimit;
            if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
                _exit(9);
            sLimit.rlim_cur = nLimit;
            if (setrlimit(RLIMIT_FSIZE, &sLimit) != 0)
                _exit(9);
            const int bDone = SHPIORecoverLayer(sBase.c_str(), nullptr);
            _exit(bDone ? 1 : SHPIOGetLastError() == SHPIO_ERR_NO_SPACE ? 0 : 2);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(nStatus));
        EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "limit " << nLimit;
        EXPECT_EQ(Files(sDir), before) << "limit " << nLimit;
    }
    SHPIORecoveryReport r;
    ASSERT_EQ(SHPIORecoverLayer(sBase.c_str(), &r), 1) << SHPIOGetLastErrorMessage();
    EXPECT_EQ(r.nFeatures, 2000);
}

} // namespace
