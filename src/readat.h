// Reading a handle's file at an offset without disturbing the handle, for
// readers that several threads may use on one handle at once, and a window
// of the file's bytes those readers fill with one read per run of records.
// Internal to the library.
#ifndef SHPIO_READAT_H
#define SHPIO_READAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common.h"

namespace shpio {

// How a reader reaches the bytes of a handle's file.  A read-only handle
// whose file has a descriptor is read with positioned reads, which touch
// neither the handle nor its stream: any number of threads at once.  Any
// other handle (one open for update, whose stream may hold records not yet
// written out; a stream without a descriptor) is read through its stream,
// under one lock that all such reads share, moving the handle's record of
// where the stream stands.
struct FileSource {
    FILE *fp = nullptr;
    int fd = -1;                   // >= 0: positioned reads, no lock
    int64_t *pnStreamPos = nullptr; // the handle's stream position, or -1
    int *pnLastIO = nullptr;        // the handle's last transfer
};

// The source for a handle's stream.  bReadOnly: the handle never writes.
FileSource SourceFor(FILE *fp, bool bReadOnly, int64_t *pnStreamPos, int *pnLastIO);

// The lock under which reads through a handle's stream run, held for as
// long as it lives: for other code that must touch such a stream (flush
// it, learn its size) while readers may read it on other threads.
class StreamReadGuard {
  public:
    StreamReadGuard();
    ~StreamReadGuard();
    StreamReadGuard(const StreamReadGuard &) = delete;
    StreamReadGuard &operator=(const StreamReadGuard &) = delete;
};

// Read up to nBytes at nOffset into pBuf.  Returns the bytes read, fewer
// than asked only at the end of the file, or -1 on a read error (errno
// tells which).
int64_t ReadSourceAt(const FileSource &sSource, int64_t nOffset, void *pBuf, size_t nBytes);

// A run of a file's bytes in memory: [nStart, nStart + nLength).
struct ReadWindow {
    unsigned char *pabyBuf = nullptr;
    int64_t nCapacity = 0;
    int64_t nStart = 0;
    int64_t nLength = 0;
};

// Bytes [nOffset, nOffset + nBytes) of the file, as a pointer into the
// window that stays valid until the next call on it.  When the window does
// not hold them all, it is refilled with nFill bytes (at least nBytes) read
// from nOffset.  Null when they cannot all be read; nFailCode then receives
// SHPIO_ERR_DAMAGED (the file ends before them), SHPIO_ERR_IO (a read
// error, errno kept) or SHPIO_ERR_NO_MEMORY.
const unsigned char *WindowBytes(ReadWindow &sWindow, const FileSource &sSource, int64_t nOffset, int64_t nBytes,
                                 int64_t nFill, int &nFailCode);

// Forget what the window holds (the file may have changed).
inline void EmptyWindow(ReadWindow &sWindow) { sWindow.nLength = 0; }

void ReleaseWindow(ReadWindow &sWindow);

// Memory for the flat arrays readers fill, which may run to gigabytes:
// a block of 8 MiB or more is given huge pages where the system offers
// them on request, so that filling it costs one page fault per 2 MiB
// instead of per 4 KiB.
void AdviseLargeBlock(void *pvBlock, size_t nBytes);

// Room for n values in an array that has room for nRoom: grown (or made,
// when pa is null), keeping its contents, when n is more.  False when
// memory runs out; the array is then as it was.  (Internal linkage: each
// reader keeps its own instances.)
template <class T> static bool GrowArray(T *&pa, int64_t nRoom, int64_t n) {
    if (n <= nRoom && pa != nullptr)
        return true;
    const size_t nBytes = ArrayBytes(n, sizeof(T));
    if (nBytes == 0)
        return n == 0;
    void *pvGrown = GrowBuffer(pa, nBytes);
    if (pvGrown == nullptr)
        return false;
    AdviseLargeBlock(pvGrown, nBytes);
    pa = static_cast<T *>(pvGrown);
    return true;
}

// How many bytes a window reads ahead for a run of records.
constexpr int64_t kWindowBytes = 256 * 1024;

} // namespace shpio

#endif
