// Disk space made sure of ahead of buffered writes.
//
// A writer that keeps records in a stream buffer learns of a full disk only
// when the buffer goes out, long after it reported the records written.  So
// before a record is accepted, the blocks it will occupy are reserved in the
// file (fallocate with FALLOC_FL_KEEP_SIZE: the file's size does not change,
// so a crash leaves no zero tail), in chunks that grow with what the handle
// has written.  Where a filesystem cannot reserve, or refuses near its
// limit, the caller writes the record at once and flushes it instead, so
// that the call which cannot store its record is the one that fails.
// Internal to the library.
#ifndef SHPIO_FILESPACE_H
#define SHPIO_FILESPACE_H

#include <cstdint>
#include <cstdio>

#include "shpio.h"

namespace shpio {

// One block through a stream that serves one thread at a time, without the
// stream's lock where the C library offers that.  True when it all went.
inline bool PutBlock(const void *pBuf, size_t nBytes, FILE *fp) {
#if defined(__GLIBC__)
    return fwrite_unlocked(pBuf, nBytes, 1, fp) == 1;
#else
    return std::fwrite(pBuf, nBytes, 1, fp) == 1;
#endif
}

inline bool GetBlock(void *pBuf, size_t nBytes, FILE *fp) {
#if defined(__GLIBC__)
    return fread_unlocked(pBuf, nBytes, 1, fp) == 1;
#else
    return std::fread(pBuf, nBytes, 1, fp) == 1;
#endif
}

// Bytes reported written went to the stream buffer and not yet to the file.
inline void NoteBuffered(SHPIOSpace &sSpace) { sSpace.bBuffered = 1; }

// The stream buffer reached the file.
inline void NoteFlushed(SHPIOSpace &sSpace) { sSpace.bBuffered = 0; }

// A write, flush or seek of the stream failed.  C streams drop what they
// buffer then, so bytes that calls before reported written may be gone,
// though the error that took them (a failing device, not a full disk: that
// space was reserved) may pass; the close must not report success.
inline void NoteStreamFailure(SHPIOSpace &sSpace) {
    if (sSpace.bBuffered)
        sSpace.bLostWrites = 1;
    sSpace.bBuffered = 0;
}

// Mark [nFrom, nTo) of the file as sure to find disk space: reserved ahead,
// or written and flushed by the caller.  Extends the covered range when the
// new one joins it.
void NoteSecured(SHPIOSpace &sSpace, int64_t nFrom, int64_t nTo);

// Whether bytes [nFrom, nTo) of the file are sure to find disk space.
inline bool IsSecured(const SHPIOSpace &sSpace, int64_t nFrom, int64_t nTo) {
    return nFrom >= sSpace.nFrom && nTo <= sSpace.nTo;
}

// Make sure bytes [nFrom, nTo) of the file will find disk space when the
// stream buffer is written out, reserving nAhead bytes more when it can.
// False when they could not be reserved (no support, a full disk, a quota,
// a file-size limit): the caller then writes them at once and flushes.
bool SecureAhead(FILE *fp, SHPIOSpace &sSpace, int64_t nFrom, int64_t nTo, int64_t nAhead);

// How far ahead to reserve: in proportion to what the handle has made sure
// of so far, at least nMin and at most 64 MiB.
int64_t ReserveAheadBytes(const SHPIOSpace &sSpace, int64_t nMin);

// After the last write: flush, then give back reserved blocks past the
// file's end (and, with nTrimTo at or above 0, cut the file to that size
// when it is longer).  False, errno set by the flush, when it failed;
// false with errno EIO when a write error before dropped bytes reported
// written.
bool FinishWrites(FILE *fp, SHPIOSpace &sSpace, int64_t nTrimTo);

// Cut the file back to nSize bytes when a failed write left a partial
// record past it.
void CutPartialWrite(FILE *fp, int64_t nSize);

} // namespace shpio

#ifdef SHPIO_FAULT_INJECTION
// Test builds only: with 1, act as a filesystem that cannot reserve space,
// so that every write takes the flush-per-record path; 0 undoes it.
extern "C" void ShpioTurnOffReservations(int bOff);
#endif

#endif
