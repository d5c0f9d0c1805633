// Closes that report: SHPCloseChecked and DBFCloseChecked give 0 when the
// index or the cached record cannot reach a full disk, and the C++ close()
// throws then.  A child process updates a layer under RLIMIT_FSIZE with
// SIGXFSZ ignored, so writes past the limit fail as on a full disk; each
// update itself lands below the limit, so only the close has to pass it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <shpio.hpp>

#include <functional>
#include <string>
#include <vector>

#include "robust_util.h"

namespace {

constexpr rlim_t kLimit = 4096;
constexpr int kFeatures = 600; // .shx of 4900 bytes, .dbf of 12065: both pass the limit
constexpr int kUpdateFailed = 2;

// Exit status of body() run in a child whose files may not grow past
// kLimit bytes, or -1.
int RunWithFileSizeLimit(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit sLimit;
        if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(255);
        sLimit.rlim_cur = kLimit;
        if (setrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(255);
        _exit(body());
    }
    int nWait = 0;
    if (pid < 0 || waitpid(pid, &nWait, 0) != pid || !WIFEXITED(nWait))
        return -1;
    return WEXITSTATUS(nWait);
}

void WriteLayer(const std::string &sBase) {
    shpio::writer w(sBase, shpio::shape_type::point, {shpio::field::text("NAME", 19)});
    for (int i = 0; i < kFeatures; i++)
        w.add(shpio::shape::make_point({double(i), 0}), {"n" + std::to_string(i)});
    w.close();
}

// Replace shape 0 (in place, at byte 100) and close: the close rewrites
// the whole index.  Returns what SHPCloseChecked gave.
int ReplaceShapeAndClose(const std::string &sBase) {
    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
    double x = -1, y = -1;
    robust::ShapePtr s(SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr));
    if (h == nullptr || SHPWriteObject(h, 0, s.get()) != 0)
        return kUpdateFailed;
    return SHPCloseChecked(h);
}

// Change the last record (only in the cache) and close: the close writes
// it back past the limit.  Returns what DBFCloseChecked gave.
int ChangeLastRecordAndClose(const std::string &sBase) {
    DBFHandle h = DBFOpen(sBase.c_str(), "rb+");
    if (h == nullptr || DBFWriteStringAttribute(h, kFeatures - 1, 0, "changed") != 1)
        return kUpdateFailed;
    return DBFCloseChecked(h);
}

// Both through the C++ layer: 0 when close() threw the error it should.
int UpdateLayerAndClose(const std::string &sBase) {
    try {
        shpio::layer l = shpio::layer::open(sBase, shpio::access::update);
        l.set(kFeatures - 1, "NAME", "changed");
        l.set_shape(0, shpio::shape::make_point({-1, -1}));
        try {
            l.close();
        } catch (const shpio::error &e) {
            return e.operation() == "close" && e.file() == sBase + ".shp" && !l.has_shapes() && !l.has_table() ? 0
                                                                                                              : 3;
        }
        return 1;
    } catch (const shpio::error &) {
        return kUpdateFailed;
    }
}

TEST(CloseChecked, FullDiskAtCloseIsReported) {
    testutil::TempDir dir;
    const std::vector<std::pair<const char *, std::function<int(const std::string &)>>> cases = {
        {"SHPCloseChecked", ReplaceShapeAndClose},
        {"DBFCloseChecked", ChangeLastRecordAndClose},
        {"layer::close", UpdateLayerAndClose},
    };
    for (const auto &sCase : cases) {
        SCOPED_TRACE(sCase.first);
        const std::string sBase = dir / sCase.first;
        const auto &update = sCase.second;
        WriteLayer(sBase);
        EXPECT_EQ(RunWithFileSizeLimit([&] { return update(sBase); }), 0);
        WriteLayer(sBase);
        EXPECT_EQ(update(sBase), 1); // without the limit the same close succeeds
    }
    EXPECT_EQ(SHPCloseChecked(nullptr), 1);
    EXPECT_EQ(DBFCloseChecked(nullptr), 1);
}

} // namespace
