// What identifies the state of a layer that an index was made from: the
// record count, the .shp size, a checksum of the .shx entries, and where
// the platform offers them, the .shp file's device, inode, modification
// and change times.  A program that rewrites a record in place leaves the
// sizes and the .shx as they were, but not the times: the kernel sets them
// on every write, and the change time cannot be set back by any program.

#include <cerrno>
#include <cstdio>
#include <ctime>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "../common.h"
#include "../readat.h"
#include "../reason.h"
#include "spatial.h"

namespace shpio::spatial {

namespace {

// How close to the reading a change may lie and still share its clock
// tick: file systems with whole-second times (FAT has two) keep them
// coarse; the others stamp with the kernel's coarse clock.
constexpr int64_t kCoarseMarginNsec = 2100000000;
constexpr int64_t kFineMarginNsec = 50000000;

// Nanoseconds since 1970, for times within a few hundred years of it.
int64_t Nsec(int64_t nSec, int64_t nNsec) {
    constexpr int64_t kFar = 9000000000; // seconds: about the year 2255
    nSec = nSec < -kFar ? -kFar : nSec > kFar ? kFar : nSec;
    return nSec * 1000000000 + nNsec % 1000000000;
}

uint64_t ShxChecksum(const SHPFile *psSHP, int nRecords) {
    Checksum c;
    unsigned char aby[8 * 256];
    int nIn = 0;
    for (int i = 0; i < nRecords; i++) {
        const auto nOffset = static_cast<uint32_t>(psSHP->panRecOffset[i]);
        const auto nSize = static_cast<uint32_t>(psSHP->panRecSize[i]);
        unsigned char *p = aby + 8 * nIn;
        for (int k = 0; k < 4; k++) {
            p[k] = static_cast<unsigned char>(nOffset >> (8 * k));
            p[4 + k] = static_cast<unsigned char>(nSize >> (8 * k));
        }
        if (++nIn == 256) {
            c.Add(aby, sizeof aby);
            nIn = 0;
        }
    }
    c.Add(aby, static_cast<size_t>(8 * nIn));
    return c.Final();
}

} // namespace

int RecordsCovered(const SHPFile *psSHP) {
    return psSHP->nRecords < psSHP->nMaxRecords ? psSHP->nRecords : psSHP->nMaxRecords;
}

bool TakeLayerPrint(SHPFile *psSHP, LayerPrint &sPrint, bool bEntries) {
    sPrint = LayerPrint{};
    sPrint.nRecords = RecordsCovered(psSHP);
    if (bEntries)
        sPrint.nShxChecksum = ShxChecksum(psSHP, sPrint.nRecords);
    // What the handle has written is in the file (or its stream buffer):
    // flushed, the size below is the one the extents are read from.  Held
    // from here on: readers of the handle on other threads may be reading
    // through the same stream.
    const StreamReadGuard sGuard;
    if (psSHP->nLastIO == kWrite && std::fflush(psSHP->fpSHP) != 0)
        return FailErrno(SHPIO_ERR_IO, errno, "cannot flush the .shp");
#if defined(_WIN32)
    sPrint.nShpSize = FileSize(psSHP->fpSHP);
    if (sPrint.nShpSize < 0)
        return FailErrno(SHPIO_ERR_IO, errno, "cannot learn the size of the .shp");
#else
    // A stream the caller's I/O supplies has no descriptor: its size is
    // all there is to know of it.
    if (fileno(psSHP->fpSHP) < 0) {
        sPrint.nShpSize = FileSize(psSHP->fpSHP);
        if (sPrint.nShpSize < 0)
            return FailErrno(SHPIO_ERR_IO, errno, "cannot learn the size of the .shp");
        return true;
    }
    struct stat st;
    if (fstat(fileno(psSHP->fpSHP), &st) != 0)
        return FailErrno(SHPIO_ERR_IO, errno, "cannot examine the .shp");
    sPrint.nShpSize = static_cast<int64_t>(st.st_size);
    sPrint.bIdentity = true;
    sPrint.nDevice = static_cast<uint64_t>(st.st_dev);
    sPrint.nInode = static_cast<uint64_t>(st.st_ino);
#if defined(__APPLE__)
    sPrint.nMTimeSec = st.st_mtimespec.tv_sec;
    sPrint.nMTimeNsec = st.st_mtimespec.tv_nsec;
    sPrint.nCTimeSec = st.st_ctimespec.tv_sec;
    sPrint.nCTimeNsec = st.st_ctimespec.tv_nsec;
#else
    sPrint.nMTimeSec = st.st_mtim.tv_sec;
    sPrint.nMTimeNsec = st.st_mtim.tv_nsec;
    sPrint.nCTimeSec = st.st_ctim.tv_sec;
    sPrint.nCTimeNsec = st.st_ctim.tv_nsec;
#endif
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return FailErrno(SHPIO_ERR_IO, errno, "cannot read the clock");
    sPrint.nMadeSec = now.tv_sec;
    sPrint.nMadeNsec = now.tv_nsec;
    const bool bCoarse = sPrint.nMTimeNsec == 0 && sPrint.nCTimeNsec == 0;
    const int64_t nM = Nsec(sPrint.nMTimeSec, sPrint.nMTimeNsec);
    const int64_t nC = Nsec(sPrint.nCTimeSec, sPrint.nCTimeNsec);
    const int64_t nLatest = nM > nC ? nM : nC;
    sPrint.bRecentChange =
        Nsec(sPrint.nMadeSec, sPrint.nMadeNsec) < nLatest + (bCoarse ? kCoarseMarginNsec : kFineMarginNsec);
#endif
    return true;
}

bool SameFileState(const LayerPrint &a, const LayerPrint &b) {
    return a.bIdentity && b.bIdentity && a.nShpSize == b.nShpSize && a.nDevice == b.nDevice &&
           a.nInode == b.nInode && a.nMTimeSec == b.nMTimeSec && a.nMTimeNsec == b.nMTimeNsec &&
           a.nCTimeSec == b.nCTimeSec && a.nCTimeNsec == b.nCTimeNsec;
}

} // namespace shpio::spatial
