#include "common.h"
#include "reason.h"
#include "shpio.h"

#include <sys/stat.h>
#include <cerrno>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>

namespace shpio {

std::atomic<int> bHostBigEndian{0};

void SetHostByteOrder() {
    const std::int32_t nProbe = 1;
    unsigned char abyFirst;
    std::memcpy(&abyFirst, &nProbe, 1);
    bHostBigEndian.store(abyFirst == 1 ? 0 : 1, std::memory_order_relaxed);
}

void SwapBytes(int n, void *p) {
    auto *paby = static_cast<unsigned char *>(p);
    for (int i = 0; i < n / 2; i++) {
        unsigned char byTemp = paby[i];
        paby[i] = paby[n - 1 - i];
        paby[n - 1 - i] = byTemp;
    }
}

#ifdef SHPIO_FAULT_INJECTION
namespace {
std::atomic<long> nFailAt{0};
std::atomic<long> nSeen{0};

// True when this allocation is the one chosen to fail.
bool InjectFailure() {
    long nThis = nSeen.fetch_add(1) + 1;
    long nTarget = nFailAt.load();
    return nTarget > 0 && nThis == nTarget;
}
} // namespace
} // namespace shpio

// The hooks are plain C functions outside the library's namespace: tests
// and harnesses of any language declare and call them by their C names.
extern "C" void ShpioFailAllocationAt(long n) {
    shpio::nSeen.store(0);
    shpio::nFailAt.store(n);
}

extern "C" long ShpioAllocationsSeen(void) { return shpio::nSeen.load(); }

namespace shpio {
#define SHPIO_INJECT_FAILURE() InjectFailure()
#else
#define SHPIO_INJECT_FAILURE() false
#endif

void *MemAlloc(size_t nBytes) {
    if (SHPIO_INJECT_FAILURE())
        return nullptr;
    return std::malloc(nBytes ? nBytes : 1);
}

void *MemCalloc(size_t nCount, size_t nElemSize) {
    if (SHPIO_INJECT_FAILURE())
        return nullptr;
    if (nCount == 0 || nElemSize == 0)
        return std::calloc(1, 1);
    return std::calloc(nCount, nElemSize);
}

void MemFree(void *p) { std::free(p); }

void *GrowBuffer(void *p, size_t nNewSize) {
    if (SHPIO_INJECT_FAILURE())
        return nullptr;
    if (nNewSize == 0)
        nNewSize = 1;
    return p ? std::realloc(p, nNewSize) : std::malloc(nNewSize);
}

size_t ArrayBytes(int64_t nCount, size_t nElemSize) {
    if (nCount < 0 || nElemSize == 0)
        return 0;
    // Keep every block below PTRDIFF_MAX so that pointer arithmetic on it
    // is always defined.
    const uint64_t nLimit = static_cast<uint64_t>(PTRDIFF_MAX) / nElemSize;
    if (static_cast<uint64_t>(nCount) > nLimit)
        return 0;
    return static_cast<size_t>(nCount) * nElemSize;
}

char *CopyText(const char *psz) {
    const size_t n = std::strlen(psz);
    auto *p = static_cast<char *>(MemAlloc(n + 1));
    if (p != nullptr)
        std::memcpy(p, psz, n + 1);
    return p;
}

char *LayerBaseName(const char *pszLayer) {
    const size_t nLen = std::strlen(pszLayer);
    auto *pszBase = static_cast<char *>(MemAlloc(nLen + 1));
    if (pszBase == nullptr)
        return nullptr;
    std::memcpy(pszBase, pszLayer, nLen + 1);
    if (nLen == 0)
        return pszBase;
    size_t i = nLen - 1;
    while (i > 0 && pszBase[i] != '.' && pszBase[i] != '/' && pszBase[i] != '\\')
        i--;
    if (pszBase[i] == '.')
        pszBase[i] = '\0';
    return pszBase;
}

char *LayerFileName(const char *pszBase, const char *pszExt) {
    const size_t nBase = std::strlen(pszBase);
    const size_t nExt = std::strlen(pszExt);
    auto *pszName = static_cast<char *>(MemAlloc(nBase + nExt + 1));
    if (pszName == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s%s: out of memory", pszBase, pszExt);
        return nullptr;
    }
    std::memcpy(pszName, pszBase, nBase);
    std::memcpy(pszName + nBase, pszExt, nExt + 1);
    return pszName;
}

FILE *OpenLayerFile(const char *pszBase, const char *pszLower,
                    const char *pszUpper, const char *pszMode, char **ppszName) {
    char *pszName = LayerFileName(pszBase, pszLower);
    if (pszName == nullptr)
        return nullptr;
    FILE *fp = std::fopen(pszName, pszMode);
    int nErrno = errno;
    if (fp == nullptr && pszUpper != nullptr) {
        char *pszUpperName = LayerFileName(pszBase, pszUpper);
        if (pszUpperName == nullptr) {
            MemFree(pszName);
            return nullptr;
        }
        fp = std::fopen(pszUpperName, pszMode);
        // The upper-case name is the one to blame only when it is there.
        if (fp != nullptr || errno != ENOENT) {
            nErrno = errno;
            MemFree(pszName);
            pszName = pszUpperName;
        } else {
            MemFree(pszUpperName);
        }
    }
    if (fp == nullptr)
        FailErrno(0, nErrno, "%s", pszName);
    if (fp != nullptr && ppszName != nullptr)
        *ppszName = pszName;
    else
        MemFree(pszName);
    return fp;
}

bool LockForUpdate(FILE *fp) {
#if defined(F_OFD_SETLK)
    // Open file description locks: unlike classic fcntl locks they belong
    // to the open file, not to the process, so two handles of one process
    // exclude each other too, and closing some other stream on the same
    // file releases nothing.
    struct flock sLock {};
    sLock.l_type = F_WRLCK;
    sLock.l_whence = SEEK_SET;
    sLock.l_start = 0;
    sLock.l_len = 0; // the whole file, however long it grows
    if (fcntl(fileno(fp), F_OFD_SETLK, &sLock) == 0)
        return true;
    return errno != EAGAIN && errno != EACCES;
#elif !defined(_WIN32)
    // flock locks also belong to the open file.
    if (flock(fileno(fp), LOCK_EX | LOCK_NB) == 0)
        return true;
    return errno != EWOULDBLOCK;
#else
    (void)fp;
    return true;
#endif
}

FILE *OpenLockedForCreate(const char *pszBase, const char *pszExt) {
#if defined(_WIN32)
    return OpenLayerFile(pszBase, pszExt, nullptr, "w+b");
#else
    char *pszName = LayerFileName(pszBase, pszExt);
    if (pszName == nullptr)
        return nullptr;
    const int fd = open(pszName, O_RDWR | O_CREAT, 0666);
    FILE *fp = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (fp == nullptr) {
        FailErrno(0, errno, "%s", pszName);
        if (fd >= 0)
            close(fd);
    } else if (!LockForUpdate(fp)) {
        Fail(SHPIO_ERR_LOCKED, "%s: locked by another writer", pszName);
        std::fclose(fp);
        fp = nullptr;
    }
    MemFree(pszName);
    return fp;
#endif
}

bool EmptyFile(FILE *fp) {
#if defined(_WIN32)
    (void)fp;
    return true; // opened "w+b", so already empty
#else
    return std::fflush(fp) == 0 && ftruncate(fileno(fp), 0) == 0 && SeekTo(fp, 0) == 0;
#endif
}

namespace {

#if !defined(_WIN32)
// The size of a stream without a descriptor (one the caller's I/O
// supplies): its end, found by a seek, and back to where it stood.
int64_t StreamSize(FILE *fp) {
    const off_t nHere = ftello(fp);
    if (nHere < 0 || fseeko(fp, 0, SEEK_END) != 0)
        return -1;
    const off_t nEnd = ftello(fp);
    if (fseeko(fp, nHere, SEEK_SET) != 0)
        return -1;
    return static_cast<int64_t>(nEnd);
}
#endif

} // namespace

int64_t FileSize(FILE *fp) {
#if defined(_WIN32)
    struct _stat64 sStat;
    if (_fstat64(_fileno(fp), &sStat) != 0)
        return -1;
#else
    const int fd = fileno(fp);
    if (fd < 0)
        return StreamSize(fp);
    struct stat sStat;
    if (fstat(fd, &sStat) != 0)
        return -1;
#endif
    return static_cast<int64_t>(sStat.st_size);
}

int SeekTo(FILE *fp, int64_t nOffset) {
    if (nOffset < 0)
        return -1;
#if defined(_WIN32)
    return _fseeki64(fp, nOffset, SEEK_SET);
#else
    if (static_cast<uint64_t>(nOffset) >
        static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return -1;
    return fseeko(fp, static_cast<off_t>(nOffset), SEEK_SET);
#endif
}

bool PositionStream(FILE *fp, int64_t &nStreamPos, int &nLastIO, int64_t nOffset, Transfer eTransfer) {
    if (nStreamPos == nOffset && nLastIO == eTransfer)
        return true;
    // A seek flushes what the stream still buffers; when that flush fails,
    // C streams drop the data and may still move.  Flush first, so that the
    // loss fails this transfer instead of passing unseen.
    if ((nLastIO == kWrite && std::fflush(fp) != 0) || SeekTo(fp, nOffset) != 0) {
        nStreamPos = -1;
        return false;
    }
    nStreamPos = nOffset;
    nLastIO = eTransfer;
    return true;
}

void ForgetStreamPosition(FILE *fp, int64_t &nStreamPos, int &nLastIO) {
    clearerr(fp);
    nStreamPos = -1;
    nLastIO = kNoTransfer;
}

} // namespace shpio

// ---------------------------------------------------------------------------
// Version of the library as built, for programs to compare with the header
// they were compiled with.

int SHPIOVersionNumber(void) { return SHPIO_VERSION_NUMBER; }

const char *SHPIOVersionString(void) { return SHPIO_VERSION_STRING; }
