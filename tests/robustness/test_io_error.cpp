// Write errors that no space reserved ahead can foresee (a failing device,
// a lost network share): the stream of an open handle is made to fail by
// putting /dev/full under its file descriptor, for a while or up to the
// close.  C streams drop what they buffer when a write fails, so records
// that earlier calls reported written can be lost by a later call's error;
// when the device comes back before the close, that close used to report
// success over a file that lacked them.  Whatever the error dropped, the
// close now fails: a close that reports success means that every shape and
// record reported written reads back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filespace.h"
#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr int kBefore = 50; // written before the error

// The stream's file descriptor, failing every write while this lives
// (or until Restore).
class FailingWrites {
  public:
    explicit FailingWrites(FILE *fp) : fd_(fileno(fp)), saved_(dup(fd_)) {
        const int full = open("/dev/full", O_RDWR);
        bOk_ = saved_ >= 0 && full >= 0 && dup2(full, fd_) == fd_;
        if (full >= 0)
            close(full);
    }
    ~FailingWrites() {
        if (saved_ >= 0)
            close(saved_);
    }
    FailingWrites(const FailingWrites &) = delete;
    FailingWrites &operator=(const FailingWrites &) = delete;
    bool Ok() const { return bOk_; }
    // The file again, as when a device comes back.
    void Restore() {
        if (saved_ >= 0)
            dup2(saved_, fd_);
    }

  private:
    int fd_;
    int saved_;
    bool bOk_ = false;
};

enum class Change { kAppend, kInPlace };

struct Case {
    const char *pszName;
    Change eChange;
    int nWrites;         // while the writes fail
    int nVertices;       // of each shape; tables ignore it
    bool bRestoreBefore; // the file comes back before the close
};

std::string NameOf(int i, int nRound) { return "row " + std::to_string(i) + " round " + std::to_string(nRound); }

ShapePtr ShapeOf(int i, int nRound, int nVertices) {
    std::vector<double> adfX(static_cast<size_t>(nVertices)), adfY(static_cast<size_t>(nVertices));
    for (int k = 0; k < nVertices; k++) {
        adfX[static_cast<size_t>(k)] = i + k * 1e-3;
        adfY[static_cast<size_t>(k)] = nRound * 1000.0 - k;
    }
    return ShapePtr(SHPCreateSimpleObject(SHPT_MULTIPOINT, nVertices, adfX.data(), adfY.data(), nullptr));
}

// What one case saw: whether any call reported a failure, and whether
// everything reported written read back after the close.
struct Outcome {
    bool bFailureReported = false;
    bool bCloseFailed = false;
    int nCloseReason = SHPIO_OK;
    bool bAllBack = true;
};

Outcome RunTableCase(const Case &c, const std::string &sBase) {
    Outcome o;
    DBFHandle h = DBFCreate(sBase.c_str());
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(DBFAddField(h, "NAME", DBFT_STRING, 40, 0), 0);
    for (int i = 0; i < kBefore; i++)
        EXPECT_EQ(DBFWriteStringAttribute(h, i, 0, NameOf(i, 0).c_str()), 1);
    if (c.eChange == Change::kInPlace) {
        EXPECT_EQ(DBFCloseChecked(h), 1);
        h = DBFOpen(sBase.c_str(), "r+b");
        EXPECT_NE(h, nullptr);
    }
    // What each record should hold: its round.
    std::vector<int> anRound(kBefore, 0);
    {
        FailingWrites fail(h->fp);
        EXPECT_TRUE(fail.Ok());
        for (int k = 0; k < c.nWrites; k++) {
            const int i = c.eChange == Change::kAppend ? kBefore + k : k % kBefore;
            if (DBFWriteStringAttribute(h, i, 0, NameOf(i, 1).c_str()) != 1) {
                o.bFailureReported = true;
                break;
            }
            if (i == static_cast<int>(anRound.size()))
                anRound.push_back(1);
            else
                anRound[static_cast<size_t>(i)] = 1;
        }
        if (c.bRestoreBefore)
            fail.Restore();
        SHPIOClearLastError();
        o.bCloseFailed = DBFCloseChecked(h) != 1;
        o.nCloseReason = SHPIOGetLastError();
    }
    h = DBFOpen(sBase.c_str(), "rb");
    o.bAllBack = h != nullptr && DBFGetRecordCount(h) == static_cast<int>(anRound.size());
    for (int i = 0; o.bAllBack && i < static_cast<int>(anRound.size()); i++) {
        const char *psz = DBFReadStringAttribute(h, i, 0);
        o.bAllBack = psz != nullptr && NameOf(i, anRound[static_cast<size_t>(i)]) == psz;
    }
    DBFClose(h);
    return o;
}

Outcome RunShapeCase(const Case &c, const std::string &sBase) {
    Outcome o;
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_MULTIPOINT);
    EXPECT_NE(h, nullptr);
    for (int i = 0; i < kBefore; i++) {
        ShapePtr s = ShapeOf(i, 0, 3);
        EXPECT_EQ(SHPWriteObject(h, -1, s.get()), i);
    }
    if (c.eChange == Change::kInPlace) {
        EXPECT_EQ(SHPCloseChecked(h), 1);
        h = SHPOpen(sBase.c_str(), "r+b");
        EXPECT_NE(h, nullptr);
    }
    std::vector<int> anRound(kBefore, 0);
    std::vector<int> anVertices(kBefore, 3);
    {
        FailingWrites fail(h->fpSHP);
        EXPECT_TRUE(fail.Ok());
        for (int k = 0; k < c.nWrites; k++) {
            const int i = c.eChange == Change::kAppend ? kBefore + k : k % kBefore;
            ShapePtr s = ShapeOf(i, 1, c.eChange == Change::kAppend ? c.nVertices : 3);
            if (SHPWriteObject(h, c.eChange == Change::kAppend ? -1 : i, s.get()) != i) {
                o.bFailureReported = true;
                break;
            }
            if (i == static_cast<int>(anRound.size())) {
                anRound.push_back(1);
                anVertices.push_back(c.nVertices);
            } else {
                anRound[static_cast<size_t>(i)] = 1;
            }
        }
        if (c.bRestoreBefore)
            fail.Restore();
        SHPIOClearLastError();
        o.bCloseFailed = SHPCloseChecked(h) != 1;
        o.nCloseReason = SHPIOGetLastError();
    }
    h = SHPOpen(sBase.c_str(), "rb");
    o.bAllBack = h != nullptr && h->nRecords == static_cast<int>(anRound.size());
    for (int i = 0; o.bAllBack && i < static_cast<int>(anRound.size()); i++) {
        ShapePtr back(SHPReadObject(h, i));
        ShapePtr expected = ShapeOf(i, anRound[static_cast<size_t>(i)], anVertices[static_cast<size_t>(i)]);
        o.bAllBack = back && back->nVertices == expected->nVertices &&
                     back->padfX[back->nVertices - 1] == expected->padfX[expected->nVertices - 1] &&
                     back->padfY[0] == expected->padfY[0];
    }
    SHPClose(h);
    return o;
}

// Each case with space reserved ahead of the writes and, as on a
// filesystem that cannot reserve, flushed record by record.
template <class Run> void ExpectEveryLossFailsTheClose(const std::vector<Case> &cases, Run run) {
    for (const Case &c : cases) {
        for (const bool bReserve : {true, false}) {
            SCOPED_TRACE(std::string(c.pszName) + (bReserve ? "" : ", flushing each record"));
            ShpioTurnOffReservations(bReserve ? 0 : 1);
            testutil::TempDir dir;
            const Outcome o = run(c, dir / "layer");
            ShpioTurnOffReservations(0);
            EXPECT_TRUE(o.bCloseFailed || o.bAllBack)
                << "changes were lost and the close reported success (a write call failed: " << o.bFailureReported
                << ")";
            // Once the device is back, only the loss is left to report.
            if (c.bRestoreBefore && o.bCloseFailed) {
                EXPECT_EQ(o.nCloseReason, SHPIO_ERR_IO) << SHPIOErrorName(o.nCloseReason);
            }
        }
    }
}

TEST(IoError, TableRecordsLostToAPassingWriteErrorFailTheClose) {
    ExpectEveryLossFailsTheClose(
        {
            {"appends, failing up to the close", Change::kAppend, 20, 0, false},
            {"appends past the stream buffer, the file back before the close", Change::kAppend, 3000, 0, true},
            {"records changed in place, failing up to the close", Change::kInPlace, 20, 0, false},
            {"records changed in place, the file back before the close", Change::kInPlace, 3000, 0, true},
        },
        RunTableCase);
}

TEST(IoError, ShapesLostToAPassingWriteErrorFailTheClose) {
    ExpectEveryLossFailsTheClose(
        {
            {"small appends, failing up to the close", Change::kAppend, 20, 3, false},
            {"small appends past the stream buffer, the file back before the close", Change::kAppend, 3000, 3, true},
            {"a record larger than the stream buffer, the file back before the close", Change::kAppend, 1, 5000,
             true},
            {"shapes replaced in place, failing up to the close", Change::kInPlace, 20, 3, false},
            {"shapes replaced in place, the file back before the close", Change::kInPlace, 3000, 3, true},
        },
        RunShapeCase);
}

} // namespace
