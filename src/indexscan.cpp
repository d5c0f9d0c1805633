// Layers whose .shx is missing or damaged: the judgement of a .shx, the
// scan of a .shp that finds its records without one, and SHPOpenOrScan.
//
// The scan reads only the 8-byte record headers, through a window of the
// file, and builds the index in memory; the handle reads the .shp through
// its own descriptor, so readers of it use positioned reads as on any
// handle opened on files.

#include "indexscan.h"

#include <cerrno>
#include <cstring>

#include "common.h"
#include "growing.h"
#include "readat.h"
#include "reason.h"
#include "shprecord.h"
#include "stream.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace shpio;

namespace {

constexpr int64_t kMaxIndexRecords = 256000000;
// The scan reads the file from end to end: large windows keep its reads few.
constexpr int64_t kScanWindowBytes = 1024 * 1024;

// The .shx name of a layer whose .shp is named pszShp: its extension's
// letters replaced in the case of its 's' ("roads.SHP" gives "roads.SHX").
char *ShxNameFor(const char *pszShp) {
    char *p = CopyText(pszShp);
    const size_t n = p ? std::strlen(p) : 0;
    if (n >= 4 && p[n - 4] == '.') {
        const bool bUpper = p[n - 3] == 'S';
        std::memcpy(p + n - 3, bUpper ? "SHX" : "shx", 3);
    }
    return p;
}

bool IsDirectory(FILE *fp) {
#if !defined(_WIN32)
    struct stat st;
    return fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
#else
    (void)fp;
    return false;
#endif
}

// The index a scan of the .shp read through source (nEnd bytes, its header
// abyHeader) finds, as the bytes of a .shx; *pnScanEnd where it stopped.
bool ScanRecords(const FileSource &source, const char *pszName, int64_t nEnd, const unsigned char *pabyHeader,
                 Array<unsigned char> &index, int64_t *pnScanEnd) {
    if (!index.Assign(pabyHeader, kHeaderBytes))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszName);
    ReadWindow window;
    int64_t p = kHeaderBytes;
    int64_t nRecords = 0;
    bool bOk = true;
    while (p + kRecordHeaderBytes <= nEnd && nRecords < kMaxIndexRecords) {
        int nCode = 0;
        const unsigned char *pHeader = WindowBytes(window, source, p, kRecordHeaderBytes, kScanWindowBytes, nCode);
        if (pHeader == nullptr) {
            bOk = Fail(SHPIO_ERR_IO, "cannot read %s", pszName);
            break;
        }
        const int64_t nContent = 2 * static_cast<int64_t>(GetBE32(pHeader + 4));
        if (p + kRecordHeaderBytes + nContent > nEnd || p / 2 > INT32_MAX)
            break;
        unsigned char entry[8];
        PutBE32(entry, static_cast<uint32_t>(p / 2));
        PutBE32(entry + 4, static_cast<uint32_t>(nContent / 2));
        for (const unsigned char c : entry)
            bOk = bOk && index.Push(c);
        if (!bOk) {
            Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszName);
            break;
        }
        nRecords++;
        p += kRecordHeaderBytes + nContent;
    }
    ReleaseWindow(window);
    if (!bOk)
        return false;
    PutBE32(index.Data() + 24, static_cast<uint32_t>(index.Size() / 2));
    *pnScanEnd = p < nEnd ? p : nEnd;
    return true;
}

} // namespace

bool shpio::JudgeIndex(FILE *fp, const char *pszName, char *pszWhy, size_t nWhy) {
    (void)pszName;
    pszWhy[0] = '\0';
    const int64_t nSize = FileSize(fp);
    if (nSize < 0)
        return false;
    if (nSize < kHeaderBytes) {
        std::snprintf(pszWhy, nWhy, "too short for a shapefile index header (%lld bytes)",
                      static_cast<long long>(nSize));
        return true;
    }
    unsigned char abyHeader[kHeaderBytes];
    if (SeekTo(fp, 0) != 0 || std::fread(abyHeader, kHeaderBytes, 1, fp) != 1 || SeekTo(fp, 0) != 0)
        return false;
    SHPFileHeader h;
    SHPParseFileHeader(abyHeader, kHeaderBytes, &h);
    const unsigned char *b = abyHeader;
    if (!(b[0] == 0 && b[1] == 0 && b[2] == 0x27 && (b[3] == 0x0A || b[3] == 0x0D))) {
        std::snprintf(pszWhy, nWhy, "not a shapefile index (file code %u, expected 9994)", h.nFileCode);
        return true;
    }
    const int64_t nClaimed = (h.nLengthBytes - kHeaderBytes) / 8;
    if (nClaimed < 0 || nClaimed > kMaxIndexRecords) {
        std::snprintf(pszWhy, nWhy, "its header gives an impossible record count (length field %lld words)",
                      static_cast<long long>(h.nLengthBytes / 2));
        return true;
    }
    const int64_t nHeld = (nSize - kHeaderBytes) / 8;
    if (nHeld < nClaimed)
        std::snprintf(pszWhy, nWhy, "it holds %lld of the %lld index entries its header promises",
                      static_cast<long long>(nHeld), static_cast<long long>(nClaimed));
    return true;
}

void shpio::JudgeIndexAt(const char *pszPath, char *pszWhy, size_t nWhy) {
    pszWhy[0] = '\0';
    FILE *fp = std::fopen(pszPath, "rb");
    if (fp == nullptr) {
        if (errno == ENOENT)
            std::snprintf(pszWhy, nWhy, "too short for a shapefile index header (0 bytes)");
        return; // the open says why it cannot be read
    }
    if (!IsDirectory(fp) && !JudgeIndex(fp, pszPath, pszWhy, nWhy))
        pszWhy[0] = '\0';
    std::fclose(fp);
}

SHPHandle shpio::OpenByScan(const char *pszPath, const char *pszShpName, const char *pszShxName,
                            int64_t *pnScanEnd, Array<unsigned char> &index) {
    SetHostByteOrder();
    FILE *fpShp = std::fopen(pszPath, "rb");
    if (fpShp == nullptr) {
        FailErrno(0, errno, "cannot open %s", pszShpName);
        return nullptr;
    }
    // Read by positioned reads: the handle's stream is given its buffer
    // before its first use.
    int64_t nPos = -1;
    int nLastIO = 0;
    const FileSource source = SourceFor(fpShp, true, &nPos, &nLastIO);
    const int64_t nSize = IsDirectory(fpShp) ? -1 : FileSize(fpShp);
    unsigned char abyHeader[kHeaderBytes];
    bool bOk = nSize >= 0;
    if (!bOk)
        FailErrno(0, IsDirectory(fpShp) ? EISDIR : errno != 0 ? errno : EIO, "cannot read %s", pszShpName);
    else if (nSize < kHeaderBytes || ReadSourceAt(source, 0, abyHeader, kHeaderBytes) != kHeaderBytes)
        bOk = nSize < kHeaderBytes ? Fail(SHPIO_ERR_DAMAGED, "%s: too short for a shapefile header (%lld bytes)",
                                          pszShpName, static_cast<long long>(nSize))
                                   : FailErrno(0, errno, "cannot read %s", pszShpName);
    else if (GetBE32(abyHeader) != 9994)
        bOk = Fail(SHPIO_ERR_DAMAGED, "%s: not a shapefile (file code %u, expected 9994)", pszShpName,
                   GetBE32(abyHeader));
    index.Truncate(0);
    bOk = bOk && ScanRecords(source, pszShpName, nSize, abyHeader, index, pnScanEnd);
    // The index lives in a stream of its own buffer, freed when the handle
    // closes it; one byte more holds the null a stream open for writing
    // keeps after its bytes, which would otherwise take the last of them.
    FILE *fpShx = bOk ? fmemopen(nullptr, index.Size() + 1, "w+b") : nullptr;
    if (bOk && (fpShx == nullptr || std::fwrite(index.Data(), 1, index.Size(), fpShx) != index.Size() ||
                SeekTo(fpShx, 0) != 0))
        bOk = Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszShpName);
    if (!bOk) {
        std::fclose(fpShp);
        if (fpShx != nullptr)
            std::fclose(fpShx);
        return nullptr;
    }
    return OpenShapeStreams(fpShp, fpShx, CopyText(pszShpName), CopyText(pszShxName));
}

// ===========================================================================
// Exported

SHPHandle SHPOpenOrScan(const char *pszShpPath, const char *pszShxPath, const char *pszShpName,
                        const char *pszShxName, SHPIndexScan *psScan) {
    if (psScan != nullptr)
        std::memset(psScan, 0, sizeof *psScan);
    if (pszShpPath == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPOpenOrScan: the .shp path is NULL");
        return nullptr;
    }
    const char *pszShp = pszShpName != nullptr ? pszShpName : pszShpPath;
    char *pszShx = CopyText(pszShxName != nullptr ? pszShxName : pszShxPath != nullptr ? pszShxPath : "");
    if (pszShx != nullptr && pszShx[0] == '\0') {
        MemFree(pszShx);
        pszShx = ShxNameFor(pszShp);
    }
    if (pszShx == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszShp);
        return nullptr;
    }
    SHPIndexScan sScan{};
    FILE *fpShx = pszShxPath != nullptr ? std::fopen(pszShxPath, "rb") : nullptr;
    SHPHandle hSHP = nullptr;
    bool bScan = fpShx == nullptr;
    if (fpShx == nullptr && pszShxPath != nullptr && errno != ENOENT) {
        FailErrno(0, errno, "cannot open %s", pszShx);
        MemFree(pszShx);
        return nullptr;
    }
    if (fpShx != nullptr) {
        if (IsDirectory(fpShx) || !JudgeIndex(fpShx, pszShx, sScan.szDamage, sizeof sScan.szDamage)) {
            FailErrno(0, IsDirectory(fpShx) ? EISDIR : errno != 0 ? errno : EIO, "cannot read %s", pszShx);
            std::fclose(fpShx);
            MemFree(pszShx);
            return nullptr;
        }
        bScan = sScan.szDamage[0] != '\0';
        if (bScan)
            std::fclose(fpShx);
    }
    if (bScan) {
        sScan.bScanned = 1;
        Array<unsigned char> index;
        hSHP = OpenByScan(pszShpPath, pszShp, pszShx, &sScan.nScanEnd, index);
    } else {
        FILE *fpShp = std::fopen(pszShpPath, "rb");
        if (fpShp == nullptr) {
            FailErrno(0, errno, "cannot open %s", pszShp);
            std::fclose(fpShx);
        } else {
            hSHP = OpenShapeStreams(fpShp, fpShx, CopyText(pszShp), CopyText(pszShx));
        }
    }
    MemFree(pszShx);
    if (hSHP == nullptr)
        return nullptr;
    sScan.nRecords = hSHP->nRecords;
    sScan.nShpBytes = FileSize(hSHP->fpSHP);
    if (!sScan.bScanned)
        sScan.nScanEnd = 0;
    if (psScan != nullptr)
        *psScan = sScan;
    return hSHP;
}
