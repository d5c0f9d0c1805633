// Reading layers through I/O the caller supplies: memory blocks, or a
// positioned read with a size.
//
// Each source becomes a C stream of its own (fopencookie), which the
// handle then reads exactly as it reads a file opened read-only: the same
// buffer, the same checks, the same answers for the same bytes.  Such a
// stream has no file descriptor, so the readers that use positioned reads
// on files go through the stream instead.

#include "shpio.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common.h"
#include "reason.h"
#include "stream.h"

using namespace shpio;

namespace {

// ---------------------------------------------------------------------------
// Memory blocks as streams

struct MemoryBlock {
    const unsigned char *pabyData;
    int64_t nSize;
};

int64_t ReadMemoryAt(void *pUserData, int64_t nOffset, void *pBuffer, size_t nBytes) {
    const auto *psBlock = static_cast<const MemoryBlock *>(pUserData);
    if (nOffset < 0)
        return -1;
    if (nOffset >= psBlock->nSize)
        return 0;
    const int64_t nLeft = psBlock->nSize - nOffset;
    const size_t nCopy = static_cast<uint64_t>(nLeft) < nBytes ? static_cast<size_t>(nLeft) : nBytes;
    std::memcpy(pBuffer, psBlock->pabyData + nOffset, nCopy);
    return static_cast<int64_t>(nCopy);
}

void ReleaseMemoryBlock(void *pUserData) { MemFree(pUserData); }

// A stream description over a memory block; false when memory runs out.
bool MemoryStream(const void *pData, size_t nBytes, const char *pszName, SHPIOStream &sStream) {
    auto *psBlock = static_cast<MemoryBlock *>(MemAlloc(sizeof(MemoryBlock)));
    if (psBlock == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszName);
    psBlock->pabyData = static_cast<const unsigned char *>(pData);
    psBlock->nSize = static_cast<int64_t>(nBytes);
    sStream = SHPIOStream{};
    sStream.pszName = pszName;
    sStream.pUserData = psBlock;
    sStream.pfnReadAt = ReadMemoryAt;
    sStream.nSize = psBlock->nSize;
    sStream.pfnClose = ReleaseMemoryBlock;
    return true;
}

// ---------------------------------------------------------------------------
// Caller streams as C streams

// Hand the source back to its owner.
void CloseSource(const SHPIOStream &sStream) {
    if (sStream.pfnClose != nullptr)
        sStream.pfnClose(sStream.pUserData);
}

#if defined(__linux__) || defined(__GLIBC__)
#define SHPIO_HAVE_FOPENCOOKIE 1

// What a C stream over a caller's source keeps: the source and where the
// stream stands in it.
struct Cookie {
    SHPIOStream sStream;
    int64_t nPos;
};

// Up to nBytes from where the stream stands, never past the source's size:
// as a file read, fewer bytes only at the end.  A source that gives more
// than it was asked for, or fails, fails the read (errno EIO unless the
// source set one).
ssize_t CookieRead(void *pCookie, char *pBuf, size_t nBytes) {
    auto *psCookie = static_cast<Cookie *>(pCookie);
    const SHPIOStream &s = psCookie->sStream;
    if (psCookie->nPos >= s.nSize)
        return 0;
    const int64_t nLeft = s.nSize - psCookie->nPos;
    const size_t nWant = static_cast<uint64_t>(nLeft) < nBytes ? static_cast<size_t>(nLeft) : nBytes;
    size_t nDone = 0;
    while (nDone < nWant) {
        errno = 0;
        const int64_t nGot =
            s.pfnReadAt(s.pUserData, psCookie->nPos + static_cast<int64_t>(nDone), pBuf + nDone, nWant - nDone);
        if (nGot < 0 || static_cast<uint64_t>(nGot) > nWant - nDone) {
            if (errno == 0)
                errno = EIO;
            return -1;
        }
        if (nGot == 0)
            break; // the source holds less than its size said
        nDone += static_cast<size_t>(nGot);
    }
    psCookie->nPos += static_cast<int64_t>(nDone);
    return static_cast<ssize_t>(nDone);
}

int CookieSeek(void *pCookie, off64_t *pnOffset, int nWhence) {
    auto *psCookie = static_cast<Cookie *>(pCookie);
    const int64_t nBase = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? psCookie->nPos : psCookie->sStream.nSize;
    const int64_t nOffset = static_cast<int64_t>(*pnOffset);
    if ((nWhence != SEEK_SET && nWhence != SEEK_CUR && nWhence != SEEK_END) || nOffset < -nBase ||
        nOffset > INT64_MAX - nBase) {
        errno = EINVAL;
        return -1;
    }
    psCookie->nPos = nBase + nOffset;
    *pnOffset = static_cast<off64_t>(psCookie->nPos);
    return 0;
}

int CookieClose(void *pCookie) {
    auto *psCookie = static_cast<Cookie *>(pCookie);
    CloseSource(psCookie->sStream);
    MemFree(psCookie);
    return 0;
}
#endif

// Whether a stream description can be read; the reason set when not.
bool StreamIsSound(const SHPIOStream *psStream, const char *pszWhat) {
    if (psStream == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "no stream for the %s", pszWhat);
    if (psStream->pfnReadAt == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: the stream has no read function",
                    psStream->pszName ? psStream->pszName : pszWhat);
    if (psStream->nSize < 0)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: the stream's size is negative (%lld)",
                    psStream->pszName ? psStream->pszName : pszWhat, static_cast<long long>(psStream->nSize));
    return true;
}

// A read-only C stream over the source, which it closes when it is closed.
// Null when it cannot be made; the source is closed then too.
FILE *OpenSource(const SHPIOStream &sStream, const char *pszWhat) {
    const char *pszName = sStream.pszName ? sStream.pszName : pszWhat;
#if defined(SHPIO_HAVE_FOPENCOOKIE)
    auto *psCookie = static_cast<Cookie *>(MemAlloc(sizeof(Cookie)));
    if (psCookie == nullptr) {
        CloseSource(sStream);
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszName);
        return nullptr;
    }
    psCookie->sStream = sStream;
    psCookie->sStream.pszName = nullptr; // the caller's text may not outlive the open
    psCookie->nPos = 0;
    cookie_io_functions_t sFunctions{};
    sFunctions.read = CookieRead;
    sFunctions.seek = CookieSeek;
    sFunctions.close = CookieClose;
    FILE *fp = fopencookie(psCookie, "rb", sFunctions);
    if (fp == nullptr) {
        const int nErrno = errno;
        CookieClose(psCookie);
        FailErrno(SHPIO_ERR_NO_MEMORY, nErrno, "%s: cannot make a stream of it", pszName);
    }
    return fp;
#else
    CloseSource(sStream);
    Fail(SHPIO_ERR_IO, "%s: reading through caller-supplied I/O needs fopencookie, which this system lacks", pszName);
    return nullptr;
#endif
}

// A MemAlloc'd copy of a stream's name, or null for none.  False when
// memory runs out.
bool CopyName(const char *pszName, char *&pszCopy) {
    pszCopy = nullptr;
    if (pszName == nullptr)
        return true;
    const size_t n = std::strlen(pszName) + 1;
    pszCopy = static_cast<char *>(MemAlloc(n));
    if (pszCopy == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszName);
    std::memcpy(pszCopy, pszName, n);
    return true;
}

// "<base of pszLayer><pszExt>" as a MemAlloc'd name; false when memory
// runs out.
bool FileNameFor(const char *pszLayer, const char *pszExt, char *&pszName) {
    pszName = nullptr;
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    const size_t nBase = std::strlen(pszBase), nExt = std::strlen(pszExt);
    pszName = static_cast<char *>(MemAlloc(nBase + nExt + 1));
    if (pszName != nullptr) {
        std::memcpy(pszName, pszBase, nBase);
        std::memcpy(pszName + nBase, pszExt, nExt + 1);
    }
    MemFree(pszBase);
    return pszName != nullptr || Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
}

} // namespace

// ===========================================================================
// Exported functions

SHPHandle SHPOpenStreams(const SHPIOStream *psShp, const SHPIOStream *psShx) {
    // Every stream given is closed exactly once, whatever happens.
    const bool bShpSound = StreamIsSound(psShp, ".shp");
    const bool bShxSound = bShpSound && StreamIsSound(psShx, ".shx");
    char *pszShpName = nullptr, *pszShxName = nullptr;
    if (!bShpSound || !bShxSound || !CopyName(psShp->pszName, pszShpName) ||
        !CopyName(psShx->pszName, pszShxName)) {
        if (psShp != nullptr)
            CloseSource(*psShp);
        if (psShx != nullptr)
            CloseSource(*psShx);
        MemFree(pszShpName);
        return nullptr;
    }
    FILE *fpSHP = OpenSource(*psShp, ".shp");
    FILE *fpSHX = fpSHP != nullptr ? OpenSource(*psShx, ".shx") : nullptr;
    if (fpSHP == nullptr)
        CloseSource(*psShx);
    if (fpSHX == nullptr) {
        if (fpSHP != nullptr)
            std::fclose(fpSHP);
        MemFree(pszShpName);
        MemFree(pszShxName);
        return nullptr;
    }
    return OpenShapeStreams(fpSHP, fpSHX, pszShpName, pszShxName);
}

SHPHandle SHPOpenMemory(const char *pszLayer, const void *pShp, size_t nShpBytes, const void *pShx,
                        size_t nShxBytes) {
    if ((pShp == nullptr && nShpBytes > 0) || (pShx == nullptr && nShxBytes > 0)) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPOpenMemory: a block of bytes without its address");
        return nullptr;
    }
    if (nShpBytes > static_cast<uint64_t>(INT64_MAX) || nShxBytes > static_cast<uint64_t>(INT64_MAX)) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPOpenMemory: a block larger than a file can be");
        return nullptr;
    }
    const char *pszLayerName = pszLayer != nullptr ? pszLayer : "memory";
    char *pszShpName = nullptr, *pszShxName = nullptr;
    SHPIOStream sShp, sShx;
    bool bMade = FileNameFor(pszLayerName, ".shp", pszShpName) && FileNameFor(pszLayerName, ".shx", pszShxName) &&
                 MemoryStream(pShp, nShpBytes, pszShpName, sShp);
    if (bMade && !MemoryStream(pShx, nShxBytes, pszShxName, sShx)) {
        CloseSource(sShp);
        bMade = false;
    }
    SHPHandle hSHP = bMade ? SHPOpenStreams(&sShp, &sShx) : nullptr;
    MemFree(pszShpName);
    MemFree(pszShxName);
    return hSHP;
}

DBFHandle DBFOpenStream(const SHPIOStream *psDbf) {
    char *pszName = nullptr;
    if (!StreamIsSound(psDbf, ".dbf") || !CopyName(psDbf->pszName, pszName)) {
        if (psDbf != nullptr)
            CloseSource(*psDbf);
        return nullptr;
    }
    FILE *fp = OpenSource(*psDbf, ".dbf");
    if (fp == nullptr) {
        MemFree(pszName);
        return nullptr;
    }
    return OpenTableStream(fp, pszName);
}

DBFHandle DBFOpenMemory(const char *pszLayer, const void *pDbf, size_t nBytes) {
    if (pDbf == nullptr && nBytes > 0) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFOpenMemory: a block of bytes without its address");
        return nullptr;
    }
    if (nBytes > static_cast<uint64_t>(INT64_MAX)) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFOpenMemory: a block larger than a file can be");
        return nullptr;
    }
    char *pszName = nullptr;
    SHPIOStream sDbf;
    DBFHandle hDBF = nullptr;
    if (FileNameFor(pszLayer != nullptr ? pszLayer : "memory", ".dbf", pszName) &&
        MemoryStream(pDbf, nBytes, pszName, sDbf))
        hDBF = DBFOpenStream(&sDbf);
    MemFree(pszName);
    return hDBF;
}
