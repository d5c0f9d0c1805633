// Files the tool writes: never over one of its inputs, however the output
// is spelled, and never left half written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;
namespace fs = std::filesystem;

namespace {

// Every file of the folder with its bytes.
std::map<std::string, Bytes> Snapshot(const std::string &dir) {
    std::map<std::string, Bytes> files;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().filename().string()] = testutil::ReadFile(e.path().string());
    return files;
}

bool HasTemporary(const std::string &dir) {
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos)
            return true;
    return false;
}

// Start the tool with its output streams thrown away and, when nFileLimit
// is positive, a file size limit.
pid_t StartTool(const std::vector<std::string> &args, long nFileLimit) {
    std::vector<std::string> argv0 = {SHPIO_TOOL_PATH};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv0)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open("/dev/null", O_RDWR);
        dup2(fd, 1);
        dup2(fd, 2);
        if (nFileLimit > 0) {
            const struct rlimit lim = {static_cast<rlim_t>(nFileLimit), static_cast<rlim_t>(nFileLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(ToolOutput, NeverOverAnInputWhateverItsName) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const std::string wgs84 = "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
                              "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
    testutil::WriteFile(layer + ".prj", Bytes(wgs84.begin(), wgs84.end()));
    fs::create_hard_link(layer + ".shp", dir / "hard.json");
    fs::create_symlink(layer + ".dbf", dir / "soft.json");
    fs::create_directory(dir / "sub");
    const auto before = Snapshot(dir / "");
    for (const std::string &target :
         {layer + ".shp", layer + ".dbf", layer + ".shx", layer + ".prj", dir / "hard.json", dir / "soft.json",
          dir / "sub/../parcels.shp", std::string(dir / "sub") + "/../parcels.dbf"}) {
        const Result r = RunTool({"geojson", layer, "-o", target});
        EXPECT_EQ(r.code, 2) << target;
        EXPECT_NE(r.err.find("shpio: will not write " + target + ": it is "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Snapshot(dir / ""), before) << target;
    }
    EXPECT_FALSE(HasTemporary(dir / ""));
    // A link to a file that is not an input is followed: the file is
    // replaced and the link stays.
    testutil::WriteFile(dir / "real.json", Bytes{'o', 'l', 'd'});
    fs::create_symlink(dir / "real.json", dir / "link.json");
    const Result r = RunTool({"geojson", layer, "-o", dir / "link.json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(ReadText(dir / "real.json"), RunTool({"geojson", layer}).out);
}

TEST(ToolOutput, StandardOutputAppendedToAnInputIsRefused) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const auto before = Snapshot(dir / "");
    // shpio geojson parcels >> parcels.dbf
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open((layer + ".dbf").c_str(), O_WRONLY | O_APPEND);
        const int fdNull = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fdNull, 2);
        execl(SHPIO_TOOL_PATH, SHPIO_TOOL_PATH, "geojson", layer.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(Wait(pid), 2);
    EXPECT_EQ(Snapshot(dir / ""), before);
}

TEST(ToolOutput, AFailedRunLeavesTheOldFileAndNoHalfFile) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const std::string out = dir / "out.json";
    testutil::WriteFile(out, Bytes{'g', 'o', 'o', 'd'});
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // The output stops growing at 100 bytes: the write fails.
    EXPECT_EQ(Wait(StartTool({"geojson", layer, "-o", out}, 100)), 2);
    EXPECT_EQ(ReadText(out), "good");
    EXPECT_FALSE(HasTemporary(dir / ""));
    // An input that cannot be opened: nothing is written.
    const Result r = RunTool({"geojson", dir / "missing", "-o", out});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(ReadText(out), "good");
    // A complete run replaces the file and keeps its permissions.
    EXPECT_EQ(RunTool({"geojson", layer, "-o", out}).code, 0);
    EXPECT_EQ(ReadText(out), RunTool({"geojson", layer}).out);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(HasTemporary(dir / ""));
}

TEST(ToolOutput, AnInterruptedRunRemovesItsTemporaryFile) {
    TempDir dir;
    const std::string layer = dir / "many";
    std::vector<Shape> points;
    for (int i = 0; i < 400000; i++)
        points.push_back(Shape{SHPT_POINT, {}, {}, {i * 0.001}, {-i * 0.001}});
    WriteShapes(layer, SHPT_POINT, points);
    const std::string full = dir / "full.json";
    ASSERT_EQ(Wait(StartTool({"geojson", layer, "-o", full}, 0)), 0);
    const std::string complete = ReadText(full);
    fs::remove(full);
    const std::string out = dir / "out.json";
    int nInterrupted = 0;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        testutil::WriteFile(out, Bytes{'g', 'o', 'o', 'd'});
        const pid_t pid = StartTool({"geojson", layer, "-o", out}, 0);
        // Wait (at most 10 s) for the temporary file, then interrupt.
        for (int k = 0; k < 10000 && !HasTemporary(dir / ""); k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(pid, sig);
        const int code = Wait(pid);
        EXPECT_FALSE(HasTemporary(dir / ""));
        // Either the old file or the whole new one, never a part.  On a
        // busy machine the conversion may end before the signal lands.
        const std::string now = ReadText(out);
        if (now == "good") {
            EXPECT_EQ(code, 128 + sig);
            nInterrupted++;
        } else {
            EXPECT_EQ(now, complete) << "signal " << sig << ", exit code " << code;
        }
    }
    if (nInterrupted == 0)
        GTEST_SKIP() << "every conversion ended before its signal arrived";
}
