/*
 * Runs the command-line tool as a child process and collects its exit code, output, messages and
 * peak memory, and writes the small layers that tests feed to it. A test usually writes shapes and
 * a table under one base path, runs the tool on that path and compares the result. Shapes and rows
 * are matched only by position, so both writers must get their records in the same order. A
 * listener registered before main turns fatal failures into exceptions, which lets the helpers use
 * ASSERT and still stop the calling test.
 */
#include "tool_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child gets the environment of the test process.
extern char **environ;

namespace tooltest {

namespace {

// A failed ASSERT returns only from the function it is written in, so one
// inside a helper (WriteShapes, WriteTable, ...) would let the calling test
// carry on with a layer that was never written.  Thrown from the listener,
// the failure ends the whole test instead; the test runner catches this
// exception and counts the failure, already reported, once.
class FatalFailureEndsTheTest : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult &result) override {
        // Failures from EXPECT and ADD_FAILURE are not fatal and pass through here, so the test
        // goes on after them.
        if (result.fatally_failed())
            throw testing::AssertionException(result);
    }
};

// The initializer exists for its side effect: it runs during static initialization, before the
// tests start. Append hands the listener over to GoogleTest, which deletes it, so nothing here may
// free it.
const bool bFatalFailureEndsTheTest = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FatalFailureEndsTheTest);
    return true;
}();

std::string Slurp(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break; // end of file, or EIO once a terminal's other side is gone
        // Appending by length keeps zero bytes, so binary output survives intact.
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// An unlinked scratch file for one stream of the child.
int ScratchFile() {
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. Once unlinked, the file lives only as long as a descriptor to it
    // is open, and nothing is left in /tmp even if the test crashes.
    char name[] = "/tmp/shpio_tool_test_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
        unlink(name);
    return fd;
}

} // namespace

// Standard output goes to a scratch file and is read after the child has ended, so the child
// cannot block on a full pipe. Standard error goes the same way unless a terminal is asked for;
// then it is a pseudo-terminal, which must be drained while the child runs.
Result RunTool(const std::vector<std::string> &args, bool bStderrTerminal) {
    Result r;
    std::vector<std::string> argv0 = {SHPIO_TOOL_PATH};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer to the strings inside argv0, so argv0 must not grow or change from here
    // until the child has been started.
    for (std::string &a : argv0)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const int fdOut = ScratchFile();
    int fdErr = -1, fdMaster = -1;
    if (bStderrTerminal) {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (fdMaster < 0 || grantpt(fdMaster) != 0 || unlockpt(fdMaster) != 0) {
            if (fdMaster >= 0)
                close(fdMaster);
            close(fdOut);
            // No failure is recorded here: the special code lets a caller tell a system without
            // pseudo-terminals from a tool that went wrong.
            r.code = kNoTerminal;
            return r;
        }
        fdErr = open(ptsname(fdMaster), O_RDWR | O_NOCTTY);
    } else {
        fdErr = ScratchFile();
    }
    const int fdIn = open("/dev/null", O_RDONLY);
    if (fdOut < 0 || fdErr < 0 || fdIn < 0) {
        ADD_FAILURE() << "cannot make the streams of the child";
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fdIn, 0);
    posix_spawn_file_actions_adddup2(&actions, fdOut, 1);
    posix_spawn_file_actions_adddup2(&actions, fdErr, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number itself. It takes argv[0] as a path and does not search
    // PATH.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fdIn);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return r;
    }
    int status = 0;
    struct rusage usage {};
    if (bStderrTerminal) {
        // While this side keeps its own descriptor open, the read on the master would never see
        // the end. Reading must also come before the wait: a terminal buffers little, so a child
        // with much to say would block on its write while the parent waited for it to exit.
        close(fdErr); // the child holds the terminal now
        r.err = Slurp(fdMaster);
        close(fdMaster);
    }
    // wait4 reports the usage of this one child, whereas getrusage would give the largest of all
    // children waited for so far.
    wait4(pid, &status, 0, &usage);
    r.nMaxRssKiB = usage.ru_maxrss;
    // A child killed by a signal gets 128 plus the signal number, as in a shell: SIGSEGV, 11 on
    // Linux, gives 139.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child's descriptor is a duplicate that shares its file offset with this one, so the
    // offset now stands after the last byte written. Without the seek, Slurp would return an empty
    // string.
    lseek(fdOut, 0, SEEK_SET);
    r.out = Slurp(fdOut);
    close(fdOut);
    if (!bStderrTerminal) {
        lseek(fdErr, 0, SEEK_SET);
        r.err = Slurp(fdErr);
        close(fdErr);
    }
    return r;
}

void WriteShapes(const std::string &layer, int nType, const std::vector<Shape> &shapes) {
    SHPHandle h = SHPCreate(layer.c_str(), nType);
    ASSERT_NE(h, nullptr) << layer;
    for (const Shape &s : shapes) {
        const int n = static_cast<int>(s.x.size());
        // Empty vectors are passed as null pointers, meaning the shape has no such data. A null
        // shape thus goes through the same call with no parts and no vertices.
        SHPObject *obj = SHPCreateObject(s.nType, -1, static_cast<int>(s.parts.size()),
                                         s.parts.empty() ? nullptr : s.parts.data(),
                                         s.partTypes.empty() ? nullptr : s.partTypes.data(), n, s.x.data(), s.y.data(),
                                         s.z.empty() ? nullptr : s.z.data(), s.m.empty() ? nullptr : s.m.data());
        ASSERT_NE(obj, nullptr);
        // The index -1 appends, so the shapes get the record numbers 0, 1, 2 in the order of the
        // vector.
        EXPECT_GE(SHPWriteObject(h, -1, obj), 0);
        SHPDestroyObject(obj);
    }
    SHPClose(h);
}

void WriteTable(const std::string &layer, const std::vector<Field> &fields,
                const std::vector<std::vector<std::string>> &rows) {
    DBFHandle h = DBFCreate(layer.c_str());
    ASSERT_NE(h, nullptr) << layer;
    for (const Field &f : fields)
        ASSERT_GE(DBFAddField(h, f.name.c_str(), f.eType, f.nWidth, f.nDecimals), 0) << f.name;
    for (size_t r = 0; r < rows.size(); r++) {
        const int iRec = static_cast<int>(r);
        for (size_t c = 0; c < fields.size(); c++) {
            const int iField = static_cast<int>(c);
            // Every row needs at least as many values as there are fields, because the index is
            // not checked.
            const std::string &v = rows[r][c];
            // The two markers are tested before the field type, so they work in a field of any
            // type. Only what is left is converted: "12" in an integer field goes through atoi,
            // while "=1,5" puts the characters 1,5 into the same field. A text that really begins
            // with = has to be written with a second one in front.
            if (v == "<null>")
                DBFWriteNULLAttribute(h, iRec, iField);
            else if (!v.empty() && v[0] == '=')
                DBFWriteAttributeDirectly(h, iRec, iField, v.c_str() + 1);
            else if (fields[c].eType == DBFT_DATE)
                DBFWriteDateAttribute(h, iRec, iField, v.c_str());
            else if (fields[c].eType == DBFT_LOGICAL)
                DBFWriteLogicalAttribute(h, iRec, iField, v.empty() ? ' ' : v[0]);
            else if (fields[c].eType == DBFT_INTEGER)
                DBFWriteIntegerAttribute(h, iRec, iField, std::atoi(v.c_str()));
            else if (fields[c].eType == DBFT_DOUBLE)
                DBFWriteDoubleAttribute(h, iRec, iField, std::strtod(v.c_str(), nullptr));
            else
                DBFWriteStringAttribute(h, iRec, iField, v.c_str());
        }
    }
    DBFClose(h);
}

void AddSquare(Shape &s, double x0, double y0, double x1, double y1, bool bClockwise) {
    // A part is given by the index of its first vertex, so this must be taken before the vertices
    // are added. The second square of a shape starts at 5, after the five of the first.
    s.parts.push_back(static_cast<int>(s.x.size()));
    // The corners run up, right, down and back, which is clockwise with y pointing up. In a
    // shapefile that direction marks an outer ring and the opposite one a hole. The first corner
    // is repeated to close the ring, so reading the array backwards also starts and ends at (x0,
    // y0).
    const double cw[5][2] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
    for (int k = 0; k < 5; k++) {
        const int i = bClockwise ? k : 4 - k;
        s.x.push_back(cw[i][0]);
        s.y.push_back(cw[i][1]);
    }
}

void WriteParcels(const std::string &layer) {
    // The first parcel is a square of side 10 with a hole of side 4. The second has a null shape
    // and no values except an empty name, and it holds its place so that the triangle is record 2
    // in both files. The triangle has base 10 and height 8, which gives the 40 in its AREA.
    Shape square{SHPT_POLYGON};
    AddSquare(square, 0, 0, 10, 10, true);
    AddSquare(square, 3, 3, 7, 7, false);
    Shape triangle{SHPT_POLYGON, {0}, {}, {20, 25, 30, 20}, {0, 8, 0, 0}};
    WriteShapes(layer, SHPT_POLYGON, {square, Shape{SHPT_NULL}, triangle});
    WriteTable(layer,
               {{"NAME", DBFT_STRING, 16, 0},
                {"COUNT", DBFT_INTEGER, 6, 0},
                {"AREA", DBFT_DOUBLE, 10, 3},
                {"OWNED", DBFT_LOGICAL, 1, 0},
                {"SINCE", DBFT_DATE, 8, 0}},
               {{"Field \"North\"", "12", "84.5", "T", "19990131"},
                {"", "<null>", "<null>", "<null>", "<null>"},
                {"Triangle", "-3", "40", "F", "20240229"}});
}

std::string ReadText(const std::string &path) {
    // The bytes are taken over unchanged, so line endings such as CRLF stay visible to a
    // comparison.
    const Bytes b = testutil::ReadFile(path);
    return std::string(b.begin(), b.end());
}

} // namespace tooltest
