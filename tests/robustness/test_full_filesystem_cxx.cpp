// shpio::writer::add on a disk that fills: whichever half of a feature
// cannot be stored (its row or its shape), the call throws with the reason
// and nothing of the feature is written, so size() counts what was added,
// the close succeeds and layer::open opens the layer with equal counts.
// A child process writes under a file-size limit (RLIMIT_FSIZE), with
// space reserved ahead and, as on a filesystem that cannot reserve,
// flushed record by record.
#include <shpio.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filespace.h"
#include "robust_util.h"

namespace {

constexpr int kBroken = 1;

struct Case {
    const char *pszName;
    int nVertices;   // of each feature's shape: 1 (a point) or a polygon's ring
    int nTextWidth;  // of the table's text field
};

std::string TextOf(int i) { return "feature " + std::to_string(i); }

shpio::shape ShapeOf(const Case &c, int i) {
    if (c.nVertices == 1)
        return shpio::shape::make_point({double(i), -double(i)});
    std::vector<shpio::point> ring;
    for (int k = 0; k < c.nVertices - 1; k++)
        ring.push_back({i + k * 0.001, (k % 2) * 1.0});
    ring.push_back(ring.front());
    return shpio::shape::make_polygon({ring});
}

// In the child: add features until one fails, then check what the layer
// holds.  Prints why it broke a rule; the exit status says whether one was.
int AddUntilFull(const Case &c, const std::string &base) {
    const shpio::shape_type t = c.nVertices == 1 ? shpio::shape_type::point : shpio::shape_type::polygon;
    std::size_t nAdded = 0;
    try {
        shpio::writer w(base, t, {shpio::field::integer("ID"), shpio::field::text("TEXT", c.nTextWidth)});
        for (int i = 0; i < 1000000; i++) {
            try {
                w.add(ShapeOf(c, i), {i, TextOf(i)});
            } catch (const shpio::error &e) {
                if (e.code() != shpio::errc::no_space) {
                    std::printf("add %d: %s (code %d, not no_space)\n", i, e.what(), static_cast<int>(e.code()));
                    return kBroken;
                }
                break;
            }
            nAdded++;
        }
        if (nAdded == 1000000 || w.size() != nAdded) {
            std::printf("%zu added, size() says %zu\n", nAdded, w.size());
            return kBroken;
        }
        w.close();
    } catch (const shpio::error &e) {
        std::printf("after %zu features: %s\n", nAdded, e.what());
        return kBroken;
    }
    try {
        const shpio::layer l = shpio::layer::open(base);
        if (l.size() != nAdded) {
            std::printf("%zu added, the layer holds %zu\n", nAdded, l.size());
            return kBroken;
        }
        for (const shpio::feature &f : l) {
            const int i = static_cast<int>(f.index());
            if (f.get<std::int64_t>("ID") != i || f.get<std::string>("TEXT") != TextOf(i) ||
                f.geometry().points().size() != static_cast<std::size_t>(c.nVertices)) {
                std::printf("feature %d does not read back\n", i);
                return kBroken;
            }
        }
    } catch (const shpio::error &e) {
        std::printf("reading back %zu features: %s\n", nAdded, e.what());
        return kBroken;
    }
    std::printf("%zu features added before the disk was full\n", nAdded);
    return 0;
}

TEST(FullFilesystemCxx, AFeatureIsAddedWholeOrNotAtAll) {
    const Case aCases[] = {
        {"the row does not fit (points, a 254-byte text)", 1, 254},
        {"the shape does not fit (polygons of 400 vertices, a 16-byte text)", 400, 16},
    };
    for (const Case &c : aCases) {
        for (const bool bReserve : {true, false}) {
            testutil::TempDir dir;
            const std::string sLog = dir / "log.txt";
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                if (std::freopen(sLog.c_str(), "w", stdout) == nullptr)
                    _exit(kBroken);
                ShpioTurnOffReservations(bReserve ? 0 : 1);
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit sLimit;
                if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
                    _exit(kBroken);
                sLimit.rlim_cur = 2 * 1024 * 1024;
                if (setrlimit(RLIMIT_FSIZE, &sLimit) != 0)
                    _exit(kBroken);
                const int nStatus = AddUntilFull(c, dir / "layer");
                std::fflush(nullptr);
                _exit(nStatus);
            }
            int nWait = 0;
            ASSERT_EQ(waitpid(pid, &nWait, 0), pid);
            const testutil::Bytes log = testutil::ReadFile(sLog);
            const std::string sOut(log.begin(), log.end());
            std::printf("  %s, %s: %s", c.pszName, bReserve ? "reserving" : "flushing each record", sOut.c_str());
            EXPECT_TRUE(WIFEXITED(nWait) && WEXITSTATUS(nWait) == 0) << c.pszName << ": " << sOut;
        }
    }
}

} // namespace
