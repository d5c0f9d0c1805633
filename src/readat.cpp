/*
 * Reads byte ranges of a handle's file by one of two routes, and keeps a refillable buffer over
 * them. SourceFor picks the route once: a descriptor in the source sends ReadSourceAt to lock-free
 * positioned reads, and its absence sends it to the shared stream under one mutex. WindowBytes
 * answers from its buffer when the range is there and goes through ReadSourceAt when it is not, so
 * callers walking records in order make few reads.
 */
#include "readat.h"

#include <cerrno>
#include <mutex>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "common.h"
#include "shpio.h"

namespace shpio {

namespace {

// Serialises the reads that go through a handle's stream: they move the
// stream and the handle's record of its position.
std::mutex sStreamReadLock;

int64_t ReadStreamAt(const FileSource &sSource, int64_t nOffset, void *pBuf, size_t nBytes) {
    std::lock_guard<std::mutex> sGuard(sStreamReadLock);
    if (!PositionStream(sSource.fp, *sSource.pnStreamPos, *sSource.pnLastIO, nOffset, kRead))
        return -1;
    const size_t nGot = std::fread(pBuf, 1, nBytes, sSource.fp);
    // A short count means end of file or an error. Either way the recorded position is forgotten;
    // only a full read records where the stream now stands.
    if (nGot < nBytes) {
        const bool bError = std::ferror(sSource.fp) != 0;
        ForgetStreamPosition(sSource.fp, *sSource.pnStreamPos, *sSource.pnLastIO);
        if (bError)
            return -1;
    } else {
        *sSource.pnStreamPos = nOffset + static_cast<int64_t>(nGot);
    }
    return static_cast<int64_t>(nGot);
}

#if !defined(_WIN32)
// Loops because pread may return less than asked. An error after some bytes arrived still gives
// -1, so the partial count is lost; end of file returns what was read.
int64_t ReadDescriptorAt(int fd, int64_t nOffset, void *pBuf, size_t nBytes) {
    size_t nDone = 0;
    while (nDone < nBytes) {
        const ssize_t nGot = pread(fd, static_cast<unsigned char *>(pBuf) + nDone, nBytes - nDone,
                                   static_cast<off_t>(nOffset + static_cast<int64_t>(nDone)));
        if (nGot < 0 && errno == EINTR)
            continue;
        if (nGot < 0)
            return -1;
        if (nGot == 0)
            break;
        nDone += static_cast<size_t>(nGot);
    }
    return static_cast<int64_t>(nDone);
}
#endif

} // namespace

// The mutex is not recursive: a thread holding this guard must not read through a stream source,
// which takes the same lock.
StreamReadGuard::StreamReadGuard() { sStreamReadLock.lock(); }
StreamReadGuard::~StreamReadGuard() { sStreamReadLock.unlock(); }

FileSource SourceFor(FILE *fp, bool bReadOnly, int64_t *pnStreamPos, int *pnLastIO) {
    FileSource sSource;
    sSource.fp = fp;
    sSource.pnStreamPos = pnStreamPos;
    sSource.pnLastIO = pnLastIO;
#if !defined(_WIN32)
    // fileno gives -1 for a stream without a descriptor, which leaves the stream route chosen.
    if (bReadOnly && fp != nullptr)
        sSource.fd = fileno(fp);
#else
    (void)bReadOnly;
#endif
    return sSource;
}

int64_t ReadSourceAt(const FileSource &sSource, int64_t nOffset, void *pBuf, size_t nBytes) {
    if (nBytes == 0)
        return 0;
#if !defined(_WIN32)
    if (sSource.fd >= 0)
        return ReadDescriptorAt(sSource.fd, nOffset, pBuf, nBytes);
#endif
    return ReadStreamAt(sSource, nOffset, pBuf, nBytes);
}

const unsigned char *WindowBytes(ReadWindow &sWindow, const FileSource &sSource, int64_t nOffset, int64_t nBytes,
                                 int64_t nFill, int &nFailCode) {
    if (nOffset >= sWindow.nStart && nOffset + nBytes <= sWindow.nStart + sWindow.nLength)
        return sWindow.pabyBuf + (nOffset - sWindow.nStart);
    if (nFill < nBytes)
        nFill = nBytes;
    if (sWindow.nCapacity < nFill) {
        // The old bytes are not kept: a fresh block costs no copy.
        MemFree(sWindow.pabyBuf);
        sWindow.pabyBuf = static_cast<unsigned char *>(MemAlloc(static_cast<size_t>(nFill)));
        sWindow.nCapacity = sWindow.pabyBuf != nullptr ? nFill : 0;
        sWindow.nLength = 0;
        if (sWindow.pabyBuf == nullptr) {
            nFailCode = SHPIO_ERR_NO_MEMORY;
            return nullptr;
        }
    }
    const int64_t nGot = ReadSourceAt(sSource, nOffset, sWindow.pabyBuf, static_cast<size_t>(nFill));
    // The buffer was overwritten even if the read failed, so the window's range is reset before
    // the result is judged. A short read keeps the bytes it did get.
    sWindow.nStart = nOffset;
    sWindow.nLength = nGot > 0 ? nGot : 0;
    // Judged against nBytes, not nFill: with 100 bytes wanted, 262144 asked for and 5000 left in
    // the file, the call succeeds with a 5000-byte window.
    if (nGot < nBytes) {
        nFailCode = nGot < 0 ? SHPIO_ERR_IO : SHPIO_ERR_DAMAGED;
        return nullptr;
    }
    return sWindow.pabyBuf;
}

void AdviseLargeBlock(void *pvBlock, size_t nBytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    if (nBytes < (size_t(8) << 20))
        return;
    // Only the huge pages that lie wholly inside the block: no other
    // allocation shares them.
    const uintptr_t nAt = reinterpret_cast<uintptr_t>(pvBlock);
    // The start rounds up and the end rounds down: an 8 MiB block at address 3 MiB is advised from
    // 4 MiB to 10 MiB.
    const uintptr_t nFrom = (nAt + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t nTo = (nAt + nBytes) & ~(kHugePage - 1);
    if (nTo > nFrom)
        madvise(reinterpret_cast<void *>(nFrom), nTo - nFrom, MADV_HUGEPAGE);
#else
    (void)pvBlock;
    (void)nBytes;
#endif
}

void ReleaseWindow(ReadWindow &sWindow) {
    MemFree(sWindow.pabyBuf);
    sWindow = ReadWindow{};
}

} // namespace shpio
