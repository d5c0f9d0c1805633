// The index file beside a layer (LAYER.rtx; docs/index-format.md): a
// header that says what the index covers and which state of the layer it
// was made from, the tree's boxes level by level, the leaves' record
// numbers, the damaged records, and a checksum of all of it.
//
// The file is input from outside like the layer itself: every count is
// checked against the file's size before anything is allocated, the levels
// above the leaves are made again from the leaves and must equal the
// stored ones, and every record number must lie in the layer and appear
// once.  Whether it still describes the layer is decided as shpio.h says.

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "../common.h"
#include "../reason.h"
#include "spatial.h"

using namespace shpio;
using namespace shpio::spatial;

namespace {

constexpr unsigned char kMagic[8] = {'S', 'H', 'P', 'I', 'O', 'R', 'T', 'X'};
constexpr uint32_t kVersion = 1;
constexpr int kHeaderBytes = 160;
constexpr int kTrailerBytes = 8;
constexpr int64_t kMaxRecords = 256000000;
constexpr uint32_t kFlagIdentity = 1;      // the .shp identity fields are set
constexpr uint32_t kFlagRecentChange = 2;  // check the extents at every use

// ---------------------------------------------------------------------------
// Little-endian fields

void Put32(unsigned char *p, uint32_t v) {
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<unsigned char>(v >> (8 * k));
}

void Put64(unsigned char *p, uint64_t v) {
    for (int k = 0; k < 8; k++)
        p[k] = static_cast<unsigned char>(v >> (8 * k));
}

uint32_t Get32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t Get64(const unsigned char *p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

void PutDouble(unsigned char *p, double v) {
    uint64_t w;
    std::memcpy(&w, &v, 8);
    Put64(p, w);
}

// ---------------------------------------------------------------------------
// The header

struct Header {
    uint32_t nFlags = 0;
    int64_t nRecords = 0, nEntries = 0, nUnreadable = 0, nLevels = 0;
    uint64_t nExtentChecksum = 0;
    LayerPrint sPrint;
};

// Bytes of the file an index of these counts has.
int64_t FileBytesFor(const SHPSpatialIndex &layout, int64_t nUnreadable) {
    return kHeaderBytes + 32 * layout.nNodes + 4 * static_cast<int64_t>(layout.nEntries) + 4 * nUnreadable +
           kTrailerBytes;
}

bool FailDamaged(const char *pszName, const char *pszWhy) {
    return Fail(SHPIO_ERR_DAMAGED, "%s: not a sound index file (%s)", pszName, pszWhy);
}

// Take the header apart and check it against the file's size.
bool ParseHeader(const unsigned char *p, int64_t nFileBytes, const char *pszName, Header &h) {
    if (nFileBytes < kHeaderBytes + kTrailerBytes)
        return FailDamaged(pszName, "shorter than its header");
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return FailDamaged(pszName, "it does not begin with SHPIORTX");
    if (Get32(p + 8) != kVersion)
        return Fail(SHPIO_ERR_DAMAGED, "%s: an index file of version %u; this library reads version %u", pszName,
                    Get32(p + 8), kVersion);
    if (Get32(p + 12) != kHeaderBytes || Get32(p + 16) != kSpatialNodeSize)
        return FailDamaged(pszName, "an unknown header length or node size");
    h.nFlags = Get32(p + 20);
    h.nRecords = Get32(p + 24);
    h.nEntries = Get32(p + 28);
    h.nUnreadable = Get32(p + 32);
    h.nLevels = Get32(p + 36);
    if ((h.nFlags & ~(kFlagIdentity | kFlagRecentChange)) != 0)
        return FailDamaged(pszName, "unknown flags");
    if (h.nRecords > kMaxRecords || h.nEntries > h.nRecords || h.nUnreadable > h.nRecords - h.nEntries)
        return FailDamaged(pszName, "its counts do not fit together");
    SHPSpatialIndex layout;
    layout.nEntries = static_cast<int>(h.nEntries);
    LayOutLevels(&layout);
    if (h.nLevels != layout.nLevels)
        return FailDamaged(pszName, "its level count does not fit its entries");
    if (FileBytesFor(layout, h.nUnreadable) != nFileBytes)
        return FailDamaged(pszName, "its size does not fit its counts");
    LayerPrint &s = h.sPrint;
    s.nRecords = static_cast<int>(h.nRecords);
    s.nShpSize = static_cast<int64_t>(Get64(p + 40));
    s.nShxChecksum = Get64(p + 48);
    h.nExtentChecksum = Get64(p + 56);
    s.bIdentity = (h.nFlags & kFlagIdentity) != 0;
    s.bRecentChange = (h.nFlags & kFlagRecentChange) != 0;
    s.nDevice = Get64(p + 64);
    s.nInode = Get64(p + 72);
    s.nMTimeSec = static_cast<int64_t>(Get64(p + 80));
    s.nMTimeNsec = static_cast<int64_t>(Get64(p + 88));
    s.nCTimeSec = static_cast<int64_t>(Get64(p + 96));
    s.nCTimeNsec = static_cast<int64_t>(Get64(p + 104));
    s.nMadeSec = static_cast<int64_t>(Get64(p + 112));
    s.nMadeNsec = static_cast<int64_t>(Get64(p + 120));
    return true;
}

bool FailStale(const char *pszName, const char *pszWhat) {
    return Fail(SHPIO_ERR_STALE, "%s: made from another state of the layer (%s)", pszName, pszWhat);
}

// What the header says of the layer against the layer open now: the
// record count, the .shp size and the .shx entries.
bool HeaderFitsLayer(const Header &h, const LayerPrint &sNow, const char *pszName) {
    if (h.sPrint.nRecords != sNow.nRecords)
        return Fail(SHPIO_ERR_STALE, "%s: made from another state of the layer (%d records then, %d now)", pszName,
                    h.sPrint.nRecords, sNow.nRecords);
    if (h.sPrint.nShpSize != sNow.nShpSize)
        return FailStale(pszName, "the .shp size differs");
    if (h.sPrint.nShxChecksum != sNow.nShxChecksum)
        return FailStale(pszName, "the .shx entries differ");
    return true;
}

// ---------------------------------------------------------------------------
// The body

// Where the body's bytes come from: an image in memory, or the file.
class ImageSource {
  public:
    explicit ImageSource(const unsigned char *p) : p_(p) {}
    bool Read(void *pDst, size_t nBytes) {
        std::memcpy(pDst, p_, nBytes);
        p_ += nBytes;
        return true;
    }

  private:
    const unsigned char *p_;
};

class StreamSource {
  public:
    explicit StreamSource(FILE *fp) : fp_(fp) {}
    bool Read(void *pDst, size_t nBytes) { return nBytes == 0 || std::fread(pDst, nBytes, 1, fp_) == 1; }

  private:
    FILE *fp_;
};

// Numbers of the file's byte order into the host's, in place.
template <class T> void FromLittleEndian(T *p, int64_t n) {
    if constexpr (std::endian::native == std::endian::big)
        for (int64_t i = 0; i < n; i++)
            SwapBytes(static_cast<int>(sizeof(T)), p + i);
    else
        (void)p, (void)n;
}

// Read a part of the body into dst and add its bytes to the checksum, as
// they are in the file.
template <class Source> bool ReadPart(Source &src, void *pDst, size_t nBytes, Checksum &sum) {
    if (!src.Read(pDst, nBytes))
        return false;
    sum.Add(pDst, nBytes);
    return true;
}

// Every record number below the records covered and at most once, the
// damaged ones ascending.
bool RecordNumbersAreSound(const SHPSpatialIndex *psIndex, const char *pszName) {
    auto *pabySeen = static_cast<unsigned char *>(MemCalloc(static_cast<size_t>(psIndex->nRecords / 8 + 1), 1));
    if (pabySeen == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: no memory to check its record numbers", pszName);
    auto seenBefore = [&](uint32_t n) {
        const bool bSeen = (pabySeen[n / 8] >> (n % 8)) & 1;
        pabySeen[n / 8] |= static_cast<unsigned char>(1u << (n % 8));
        return bSeen;
    };
    const auto nRecords = static_cast<uint32_t>(psIndex->nRecords);
    bool bOk = true;
    for (int i = 0; bOk && i < psIndex->nEntries; i++) {
        const auto n = static_cast<uint32_t>(psIndex->panLeafShape[i]);
        if (n >= nRecords || seenBefore(n))
            bOk = FailDamaged(pszName, "a record number out of range or twice");
    }
    for (int i = 0; bOk && i < psIndex->nUnreadable; i++) {
        const auto n = static_cast<uint32_t>(psIndex->panUnreadable[i]);
        if (n >= nRecords || seenBefore(n) || (i > 0 && psIndex->panUnreadable[i - 1] >= psIndex->panUnreadable[i]))
            bOk = FailDamaged(pszName, "its damaged records are out of range, out of order or also indexed");
    }
    MemFree(pabySeen);
    return bOk;
}

// Every leaf a box, and the levels above exactly those that follow from
// the leaves (made again here and compared).
bool TreeIsSound(SHPSpatialIndex *psIndex, const char *pszName) {
    const double *padfLeaf = psIndex->padfBoxes;
    for (int i = 0; i < psIndex->nEntries; i++, padfLeaf += 4)
        if (!(padfLeaf[0] <= padfLeaf[2] && padfLeaf[1] <= padfLeaf[3]))
            return FailDamaged(pszName, "a leaf whose box is no box");
    const int64_t nUpper = 4 * (psIndex->nNodes - psIndex->nEntries);
    if (nUpper == 0)
        return true;
    double *padfUpper = psIndex->padfBoxes + 4 * static_cast<int64_t>(psIndex->nEntries);
    auto *padfStored = static_cast<double *>(MemAlloc(static_cast<size_t>(nUpper) * sizeof(double)));
    if (padfStored == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: no memory to check its nodes", pszName);
    std::memcpy(padfStored, padfUpper, static_cast<size_t>(nUpper) * sizeof(double));
    BuildUpperLevels(psIndex);
    const bool bSame = std::memcmp(padfStored, padfUpper, static_cast<size_t>(nUpper) * sizeof(double)) == 0;
    MemFree(padfStored);
    return bSame || FailDamaged(pszName, "a node whose box is not that of its children");
}

// The boxes of every level, the leaves' record numbers and the damaged
// records, read into a new index and checked: the closing checksum over
// the header and all of them, then the tree's rules.
template <class Source>
SHPSpatialIndex *ParseBody(Source &src, const unsigned char *pabyHeader, const Header &h, const char *pszName) {
    SHPSpatialIndex *psIndex = NewIndex();
    if (psIndex == nullptr)
        return nullptr;
    psIndex->nRecords = static_cast<int>(h.nRecords);
    psIndex->nEntries = static_cast<int>(h.nEntries);
    psIndex->nUnreadable = static_cast<int>(h.nUnreadable);
    LayOutLevels(psIndex);
    const size_t nBoxBytes = static_cast<size_t>(psIndex->nNodes) * 4 * sizeof(double);
    const size_t nLeafBytes = static_cast<size_t>(h.nEntries) * 4;
    const size_t nUnreadableBytes = static_cast<size_t>(h.nUnreadable) * 4;
    psIndex->padfBoxes = static_cast<double *>(MemAlloc(nBoxBytes > 0 ? nBoxBytes : 1));
    psIndex->panLeafShape = static_cast<int *>(MemAlloc(nLeafBytes > 0 ? nLeafBytes : 1));
    psIndex->panUnreadable = static_cast<int *>(MemAlloc(nUnreadableBytes > 0 ? nUnreadableBytes : 1));
    bool bOk = psIndex->padfBoxes && psIndex->panLeafShape && psIndex->panUnreadable;
    if (!bOk)
        Fail(SHPIO_ERR_NO_MEMORY, "%s: no memory for an index of %lld records", pszName,
             static_cast<long long>(h.nEntries));
    Checksum sum;
    sum.Add(pabyHeader, kHeaderBytes);
    unsigned char abyTrailer[kTrailerBytes];
    if (bOk && !(ReadPart(src, psIndex->padfBoxes, nBoxBytes, sum) &&
                 ReadPart(src, psIndex->panLeafShape, nLeafBytes, sum) &&
                 ReadPart(src, psIndex->panUnreadable, nUnreadableBytes, sum) &&
                 src.Read(abyTrailer, kTrailerBytes)))
        bOk = FailErrno(SHPIO_ERR_IO, errno != 0 ? errno : EIO, "%s: cannot read it", pszName);
    if (bOk && sum.Final() != Get64(abyTrailer))
        bOk = FailDamaged(pszName, "its checksum does not match its contents");
    if (bOk) {
        FromLittleEndian(psIndex->padfBoxes, 4 * psIndex->nNodes);
        FromLittleEndian(psIndex->panLeafShape, h.nEntries);
        FromLittleEndian(psIndex->panUnreadable, h.nUnreadable);
        bOk = RecordNumbersAreSound(psIndex, pszName) && TreeIsSound(psIndex, pszName);
    }
    if (!bOk) {
        FreeIndex(psIndex);
        return nullptr;
    }
    psIndex->sPrint = h.sPrint;
    psIndex->bPrintValid = true;
    psIndex->bFromFile = true;
    return psIndex;
}

// Whether the index read from a file may be used for the layer open as
// psSHP: the same .shp file, untouched since, or else the same extents.
bool StillDescribesLayer(SHPFile *psSHP, SHPSpatialIndex *psIndex, const LayerPrint &sNow, const char *pszName) {
    if (!psIndex->sPrint.bRecentChange && SameFileState(psIndex->sPrint, sNow))
        return true;
    bool bFailedToRead = false;
    LayerPrint sAfter;
    if (!ExtentsStillMatch(psSHP, psIndex, bFailedToRead))
        return bFailedToRead ? false : FailStale(pszName, "the records' extents differ");
    if (!TakeLayerPrint(psSHP, sAfter, false))
        return false;
    // Checked anew: what is written of it from now on names this file.
    psIndex->sPrint = sNow;
    psIndex->bPrintValid = !psSHP->bUpdated && SameFileState(sNow, sAfter);
    return true;
}

// ---------------------------------------------------------------------------
// Files

// "<base>.rtx", as a new block; null when memory runs out.
char *IndexFileName(const char *pszLayer, const char *pszExt) {
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr)
        return nullptr;
    const size_t n = std::strlen(pszBase);
    auto *pszName = static_cast<char *>(MemAlloc(n + std::strlen(pszExt) + 1));
    if (pszName != nullptr) {
        std::memcpy(pszName, pszBase, n);
        std::strcpy(pszName + n, pszExt);
    }
    MemFree(pszBase);
    return pszName;
}

// Open "<base>.rtx" for reading, or else "<base>.RTX"; errno is that of
// the first try when neither opens.
FILE *OpenIndexFile(char *pszName) {
    FILE *fp = std::fopen(pszName, "rb");
    if (fp != nullptr)
        return fp;
    const int nErr = errno;
    const size_t n = std::strlen(pszName);
    std::memcpy(pszName + n - 4, ".RTX", 4);
    fp = std::fopen(pszName, "rb");
    std::memcpy(pszName + n - 4, fp ? ".RTX" : ".rtx", 4);
    if (fp == nullptr)
        errno = nErr;
    return fp;
}

// The header of an open index file, checked against the file's size and
// against the layer (sNow receives the layer's print); the stream is left
// at the body.  False with the reason set otherwise.
bool ReadIndexHeader(FILE *fp, const char *pszName, SHPFile *psSHP, unsigned char *pabyHeader, Header &h,
                     LayerPrint &sNow) {
    const int64_t nBytes = FileSize(fp);
    if (nBytes < 0)
        return FailErrno(SHPIO_ERR_IO, errno, "%s: cannot learn its size", pszName);
    const bool bHeader = nBytes >= kHeaderBytes && std::fread(pabyHeader, kHeaderBytes, 1, fp) == 1;
    return ParseHeader(pabyHeader, bHeader ? nBytes : 0, pszName, h) && TakeLayerPrint(psSHP, sNow) &&
           HeaderFitsLayer(h, sNow, pszName);
}

// A name of our own for the file before it takes its place: the final name
// with a suffix no other writer uses, created exclusively.
FILE *CreateTemporary(const char *pszFinal, char *pszTemp, size_t nTemp) {
    static std::atomic<unsigned> nCounter{0};
#if defined(_WIN32)
    const long nPid = static_cast<long>(_getpid());
#else
    const long nPid = static_cast<long>(getpid());
#endif
    for (int nTry = 0; nTry < 100; nTry++) {
        std::snprintf(pszTemp, nTemp, "%s.tmp%ld-%u", pszFinal, nPid, nCounter.fetch_add(1));
#if defined(_WIN32)
        FILE *fp = std::fopen(pszTemp, "wbx");
        if (fp != nullptr || errno != EEXIST)
            return fp;
#else
        const int fd = open(pszTemp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            FILE *fp = fdopen(fd, "wb");
            if (fp == nullptr)
                close(fd);
            return fp;
        }
        if (errno != EEXIST)
            return nullptr;
#endif
    }
    errno = EEXIST;
    return nullptr;
}

// Write the image to the file, flush it to the disk and close it.
bool WriteAndClose(FILE *fp, const unsigned char *pabyImage, size_t nBytes) {
    bool bOk = std::fwrite(pabyImage, nBytes, 1, fp) == 1 && std::fflush(fp) == 0;
#if !defined(_WIN32)
    bOk = bOk && fsync(fileno(fp)) == 0;
#endif
    const int nErr = errno;
    bOk = std::fclose(fp) == 0 && bOk;
    if (!bOk && errno == 0)
        errno = nErr;
    return bOk;
}

bool ReplaceFile(const char *pszTemp, const char *pszFinal) {
#if defined(_WIN32)
    std::remove(pszFinal);
#endif
    return std::rename(pszTemp, pszFinal) == 0;
}

} // namespace

namespace shpio::spatial {

// The index of an image whose header is h (checked, and with psSHP found
// to fit the layer whose print is sNow).
// The index of a file whose header h is checked (and with psSHP found to
// fit the layer whose print is sNow), its body read from src.
template <class Source>
SHPSpatialIndex *ParseChecked(Source &src, const unsigned char *pabyHeader, const Header &h, const char *pszName,
                              SHPFile *psSHP, const LayerPrint &sNow) {
    SHPSpatialIndex *psIndex = ParseBody(src, pabyHeader, h, pszName);
    if (psIndex == nullptr)
        return nullptr;
    if (psSHP != nullptr && !StillDescribesLayer(psSHP, psIndex, sNow, pszName)) {
        FreeIndex(psIndex);
        return nullptr;
    }
    return psIndex;
}

SHPSpatialIndex *ParseIndexImage(const unsigned char *pabyFile, size_t nBytes, const char *pszName, SHPFile *psSHP) {
    Header h;
    if (!ParseHeader(pabyFile, static_cast<int64_t>(nBytes), pszName, h))
        return nullptr;
    LayerPrint sNow;
    if (psSHP != nullptr && (!TakeLayerPrint(psSHP, sNow) || !HeaderFitsLayer(h, sNow, pszName)))
        return nullptr;
    ImageSource src(pabyFile + kHeaderBytes);
    return ParseChecked(src, pabyFile, h, pszName, psSHP, sNow);
}

unsigned char *IndexImage(const SHPSpatialIndex *psIndex, size_t *pnBytes) {
    const int64_t nBytes = FileBytesFor(*psIndex, psIndex->nUnreadable);
    auto *pabyFile = static_cast<unsigned char *>(MemCalloc(static_cast<size_t>(nBytes), 1));
    if (pabyFile == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "no memory for an index file of %lld bytes", static_cast<long long>(nBytes));
        return nullptr;
    }
    const LayerPrint &s = psIndex->sPrint;
    unsigned char *p = pabyFile;
    std::memcpy(p, kMagic, sizeof kMagic);
    Put32(p + 8, kVersion);
    Put32(p + 12, kHeaderBytes);
    Put32(p + 16, kSpatialNodeSize);
    Put32(p + 20, (s.bIdentity ? kFlagIdentity : 0) | (s.bRecentChange ? kFlagRecentChange : 0));
    Put32(p + 24, static_cast<uint32_t>(psIndex->nRecords));
    Put32(p + 28, static_cast<uint32_t>(psIndex->nEntries));
    Put32(p + 32, static_cast<uint32_t>(psIndex->nUnreadable));
    Put32(p + 36, static_cast<uint32_t>(psIndex->nLevels));
    Put64(p + 40, static_cast<uint64_t>(s.nShpSize));
    Put64(p + 48, s.nShxChecksum);
    Put64(p + 56, IndexExtentChecksum(psIndex));
    if (s.bIdentity) {
        const int64_t anTimes[6] = {s.nMTimeSec, s.nMTimeNsec, s.nCTimeSec, s.nCTimeNsec, s.nMadeSec, s.nMadeNsec};
        Put64(p + 64, s.nDevice);
        Put64(p + 72, s.nInode);
        for (int k = 0; k < 6; k++)
            Put64(p + 80 + 8 * k, static_cast<uint64_t>(anTimes[k]));
    }
    p += kHeaderBytes;
    for (int64_t i = 0; i < 4 * psIndex->nNodes; i++, p += 8)
        PutDouble(p, psIndex->padfBoxes[i]);
    for (int i = 0; i < psIndex->nEntries; i++, p += 4)
        Put32(p, static_cast<uint32_t>(psIndex->panLeafShape[i]));
    for (int i = 0; i < psIndex->nUnreadable; i++, p += 4)
        Put32(p, static_cast<uint32_t>(psIndex->panUnreadable[i]));
    Put64(p, ChecksumOf(pabyFile, static_cast<size_t>(nBytes - kTrailerBytes)));
    *pnBytes = static_cast<size_t>(nBytes);
    return pabyFile;
}

} // namespace shpio::spatial

// ---------------------------------------------------------------------------
// Exported functions

SHPSpatialIndex *SHPReadSpatialIndex(SHPHandle hSHP, const char *pszLayer) {
    if (hSHP == nullptr || pszLayer == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPReadSpatialIndex: a NULL argument");
        return nullptr;
    }
    char *pszName = IndexFileName(pszLayer, ".rtx");
    FILE *fp = pszName ? OpenIndexFile(pszName) : nullptr;
    const int nOpenErr = errno;
    SHPSpatialIndex *psIndex = nullptr;
    if (pszName == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "no memory for a file name");
    } else if (fp == nullptr) {
        FailErrno(0, nOpenErr, "%s: cannot open it", pszName);
    } else {
        Header h;
        LayerPrint sNow;
        unsigned char abyHeader[kHeaderBytes];
        if (ReadIndexHeader(fp, pszName, hSHP, abyHeader, h, sNow)) {
            StreamSource src(fp);
            psIndex = ParseChecked(src, abyHeader, h, pszName, hSHP, sNow);
        }
    }
    if (fp != nullptr)
        std::fclose(fp);
    MemFree(pszName);
    return psIndex;
}

SHPSpatialIndex *SHPOpenSpatialIndex(SHPHandle hSHP, const char *pszLayer) {
    if (hSHP == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPOpenSpatialIndex: no handle");
        return nullptr;
    }
    if (pszLayer != nullptr) {
        // What the thread's reason held before, so that a file that is not
        // used leaves no trace there when the index is made after all.
        const int nCodeBefore = SHPIOGetLastError();
        char szMessageBefore[kSpatialNoteSize];
        std::snprintf(szMessageBefore, sizeof szMessageBefore, "%s", SHPIOGetLastErrorMessage());
        SHPSpatialIndex *psIndex = SHPReadSpatialIndex(hSHP, pszLayer);
        if (psIndex != nullptr)
            return psIndex;
        char szNote[kSpatialNoteSize] = {};
        if (SHPIOGetLastError() != SHPIO_ERR_NOT_FOUND)
            std::snprintf(szNote, sizeof szNote, "%s; ignored, the index was made anew", SHPIOGetLastErrorMessage());
        if (nCodeBefore == SHPIO_OK)
            SHPIOClearLastError();
        else
            Fail(nCodeBefore, "%s", szMessageBefore);
        psIndex = MakeIndex(hSHP);
        if (psIndex != nullptr)
            std::memcpy(psIndex->szNote, szNote, sizeof szNote);
        return psIndex;
    }
    return MakeIndex(hSHP);
}

int SHPWriteSpatialIndex(const SHPSpatialIndex *psIndex, const char *pszLayer) {
    if (psIndex == nullptr || pszLayer == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPWriteSpatialIndex: a NULL argument"), 0;
    if (!psIndex->bPrintValid)
        return Fail(SHPIO_ERR_ARGUMENT, "the index does not describe the layer on disk: it was made from a handle "
                    "with writes not yet closed, or while the .shp changed"),
               0;
    char *pszName = IndexFileName(pszLayer, ".rtx");
    size_t nBytes = 0;
    unsigned char *pabyImage = pszName ? IndexImage(psIndex, &nBytes) : nullptr;
    if (pabyImage == nullptr) {
        if (pszName == nullptr)
            Fail(SHPIO_ERR_NO_MEMORY, "no memory for a file name");
        MemFree(pszName);
        return 0;
    }
    const size_t nTemp = std::strlen(pszName) + 48;
    auto *pszTemp = static_cast<char *>(MemAlloc(nTemp));
    bool bOk = false;
    if (pszTemp == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "no memory for a file name");
    } else if (FILE *fp = CreateTemporary(pszName, pszTemp, nTemp); fp == nullptr) {
        FailErrno(0, errno, "%s: cannot create a file beside it", pszName);
    } else if (!WriteAndClose(fp, pabyImage, nBytes)) {
        FailErrno(0, errno, "%s: cannot write it", pszTemp);
        std::remove(pszTemp);
    } else if (!ReplaceFile(pszTemp, pszName)) {
        FailErrno(0, errno, "%s: cannot put it in place", pszName);
        std::remove(pszTemp);
    } else {
        bOk = true;
    }
    MemFree(pszTemp);
    MemFree(pabyImage);
    MemFree(pszName);
    return bOk ? 1 : 0;
}
