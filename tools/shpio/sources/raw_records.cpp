#include "sources/raw_records.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <shpio.h>

namespace shpio_tool {

uint32_t GetBE32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int32_t GetLE32(const unsigned char *p) {
    const uint32_t v = (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[0]);
    return static_cast<int32_t>(v);
}

double GetLEDouble(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

void PutBE32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void ParseFileHeader(const unsigned char *p, FileHeader &h) {
    std::memcpy(h.abyRaw, p, kShpHeaderBytes);
    h.nFileCode = GetBE32(p);
    h.nLengthBytes = 2 * static_cast<int64_t>(GetBE32(p + 24));
    h.nVersion = GetLE32(p + 28);
    h.nShapeType = p[32];
    for (int i = 0; i < 8; i++)
        h.adfBox[i] = GetLEDouble(p + 36 + 8 * i);
}

WindowReader::~WindowReader() {
    if (fp_ != nullptr)
        std::fclose(fp_);
}

int WindowReader::Open(const std::string &path) {
    fp_ = std::fopen(path.c_str(), "rb");
    if (fp_ == nullptr)
        return errno;
    struct stat st;
    if (fstat(fileno(fp_), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    size_ = static_cast<int64_t>(st.st_size);
    // Our own window replaces stdio's buffer.
    std::setvbuf(fp_, nullptr, _IONBF, 0);
    buf_.resize(kWindow);
    return 0;
}

const unsigned char *WindowReader::Get(int64_t nOffset, size_t n) {
    if (fp_ == nullptr || nOffset < 0 || n > kWindow || nOffset > size_ - static_cast<int64_t>(n))
        return nullptr;
    if (nOffset >= bufStart_ && nOffset + static_cast<int64_t>(n) <= bufStart_ + static_cast<int64_t>(bufLen_))
        return buf_.data() + (nOffset - bufStart_);
    // Refill from nOffset; a read that continues where the last one ended
    // needs no seek.
    if (streamPos_ != nOffset) {
        if (fseeko(fp_, static_cast<off_t>(nOffset), SEEK_SET) != 0) {
            streamPos_ = -1;
            return nullptr;
        }
    }
    const size_t nGot = std::fread(buf_.data(), 1, kWindow, fp_);
    streamPos_ = nOffset + static_cast<int64_t>(nGot);
    bufStart_ = nOffset;
    bufLen_ = nGot;
    if (nGot < n) {
        std::clearerr(fp_);
        streamPos_ = -1;
        return nullptr;
    }
    return buf_.data();
}

bool WindowReader::ReadHeader(FileHeader &h) {
    const unsigned char *p = Get(0, kShpHeaderBytes);
    if (p == nullptr)
        return false;
    ParseFileHeader(p, h);
    return true;
}

bool WindowReader::ReadRecordHeader(int64_t nOffset, RecordHeader &h) {
    const unsigned char *p = Get(nOffset, kRecordHeaderBytes);
    if (p == nullptr)
        return false;
    h.nNumber = GetBE32(p);
    h.nContentBytes = 2 * static_cast<int64_t>(GetBE32(p + 4));
    return true;
}

namespace {

bool HasZSection(int t) {
    return t == SHPT_POINTZ || t == SHPT_MULTIPOINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_MULTIPATCH;
}

std::string Needs(const char *what, int64_t nNeed, int64_t nHave) {
    return std::string(what) + " need " + std::to_string(nNeed) + " bytes of content, the record holds " +
           std::to_string(nHave);
}

// The part starts at nAt (content offset) must ascend and stay within the
// points; part starts that repeat (empty parts) are left to the caller.
std::string CheckPartStarts(WindowReader &in, int64_t nAt, int nParts, int nPoints) {
    int32_t nPrevious = 0;
    for (int i = 0; i < nParts; i++) {
        const unsigned char *p = in.Get(nAt + 4 * static_cast<int64_t>(i), 4);
        if (p == nullptr)
            return "the part starts cannot be read";
        const int32_t nStart = GetLE32(p);
        if (nStart < 0)
            return "part " + std::to_string(i) + " starts at vertex " + std::to_string(nStart);
        if (nStart < nPrevious)
            return "part starts out of order: part " + std::to_string(i) + " starts at vertex " +
                   std::to_string(nStart) + ", before part " + std::to_string(i - 1) + " (vertex " +
                   std::to_string(nPrevious) + ")";
        if (nStart > nPoints)
            return "part " + std::to_string(i) + " starts at vertex " + std::to_string(nStart) + ", past the " +
                   std::to_string(nPoints) + " vertices";
        nPrevious = nStart;
    }
    return {};
}

} // namespace

std::string CheckRecordLayout(WindowReader &in, int64_t nOffset, int64_t nContentBytes, int *pnType,
                              bool bPartStarts) {
    const int64_t nAt = nOffset + kRecordHeaderBytes; // first content byte
    if (nContentBytes < 4)
        return "the record is too short to hold a shape type (" + std::to_string(nContentBytes) + " bytes)";
    const unsigned char *p = in.Get(nAt, 4);
    if (p == nullptr)
        return "the record cannot be read";
    const int nType = GetLE32(p);
    if (pnType != nullptr)
        *pnType = nType;
    const int64_t nZ = HasZSection(nType) ? 1 : 0;
    switch (nType) {
    case SHPT_POINT:
    case SHPT_POINTM:
    case SHPT_POINTZ: {
        const int64_t nNeed = nType == SHPT_POINTZ ? 28 : 20;
        return nContentBytes < nNeed ? Needs("the coordinates", nNeed, nContentBytes) : std::string();
    }
    case SHPT_MULTIPOINT:
    case SHPT_MULTIPOINTM:
    case SHPT_MULTIPOINTZ: {
        if (nContentBytes < 40)
            return Needs("the box and point count", 40, nContentBytes);
        p = in.Get(nAt + 36, 4);
        if (p == nullptr)
            return "the record cannot be read";
        const int64_t n = GetLE32(p);
        if (n < 0)
            return "negative point count " + std::to_string(n);
        const int64_t nNeed = 40 + 16 * n + nZ * (16 + 8 * n);
        return nContentBytes < nNeed ? Needs(nZ ? "the points and Z values" : "the points", nNeed, nContentBytes)
                                     : std::string();
    }
    case SHPT_ARC:
    case SHPT_POLYGON:
    case SHPT_ARCM:
    case SHPT_POLYGONM:
    case SHPT_ARCZ:
    case SHPT_POLYGONZ:
    case SHPT_MULTIPATCH: {
        if (nContentBytes < 44)
            return Needs("the box and counts", 44, nContentBytes);
        p = in.Get(nAt + 36, 8);
        if (p == nullptr)
            return "the record cannot be read";
        const int64_t nParts = GetLE32(p);
        const int64_t nPoints = GetLE32(p + 4);
        if (nParts < 0)
            return "negative part count " + std::to_string(nParts);
        if (nPoints < 0)
            return "negative point count " + std::to_string(nPoints);
        const int64_t nPartBytes = 4 * nParts * (nType == SHPT_MULTIPATCH ? 2 : 1);
        const int64_t nNeed = 44 + nPartBytes + 16 * nPoints + nZ * (16 + 8 * nPoints);
        if (nContentBytes < nNeed)
            return Needs("the parts and points", nNeed, nContentBytes);
        if (!bPartStarts)
            return {};
        return CheckPartStarts(in, nAt + 44, static_cast<int>(nParts), static_cast<int>(nPoints));
    }
    default:
        return {};
    }
}

namespace {

bool HasMSection(int t) {
    return HasZSection(t) || t == SHPT_POINTM || t == SHPT_MULTIPOINTM || t == SHPT_ARCM || t == SHPT_POLYGONM;
}

} // namespace

std::string RecordLengthProblem(WindowReader &in, int64_t nOffset, int64_t nContentBytes) {
    const int64_t nAt = nOffset + kRecordHeaderBytes;
    const unsigned char *p = in.Get(nAt, 4);
    if (p == nullptr)
        return {};
    const int nType = GetLE32(p);
    // The bytes without measures, and the measures: range and values.
    int64_t nBase = 0, nMeasures = 0;
    const int64_t nZ = HasZSection(nType) ? 1 : 0;
    switch (nType) {
    case SHPT_NULL:
        nBase = 4;
        break;
    case SHPT_POINT:
    case SHPT_POINTM:
    case SHPT_POINTZ:
        nBase = 20 + 8 * nZ;
        nMeasures = 8;
        break;
    case SHPT_MULTIPOINT:
    case SHPT_MULTIPOINTM:
    case SHPT_MULTIPOINTZ: {
        if ((p = in.Get(nAt + 36, 4)) == nullptr)
            return {};
        const int64_t n = GetLE32(p);
        nBase = 40 + 16 * n + nZ * (16 + 8 * n);
        nMeasures = 16 + 8 * n;
        break;
    }
    case SHPT_ARC:
    case SHPT_POLYGON:
    case SHPT_ARCM:
    case SHPT_POLYGONM:
    case SHPT_ARCZ:
    case SHPT_POLYGONZ:
    case SHPT_MULTIPATCH: {
        if ((p = in.Get(nAt + 36, 8)) == nullptr)
            return {};
        const int64_t nParts = GetLE32(p), nPoints = GetLE32(p + 4);
        nBase = 44 + 4 * nParts * (nType == SHPT_MULTIPATCH ? 2 : 1) + 16 * nPoints + nZ * (16 + 8 * nPoints);
        nMeasures = 16 + 8 * nPoints;
        break;
    }
    default:
        return {};
    }
    if (!HasMSection(nType))
        nMeasures = 0;
    const int64_t nFull = nBase + nMeasures;
    if (nContentBytes > nFull)
        return "its content length of " + std::to_string(nContentBytes) + " bytes is longer than its shape, which takes " +
               std::to_string(nFull) + " (the " + std::to_string(nContentBytes - nFull) +
               " bytes beyond belong to no shape)";
    if (nContentBytes > nBase && nContentBytes < nFull)
        return "its content length of " + std::to_string(nContentBytes) + " bytes ends inside its M values, which take " +
               std::to_string(nMeasures) + " bytes after the first " + std::to_string(nBase);
    return {};
}

int ReadTableLayout(const std::string &path, TableLayout &t) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return errno;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        const int err = errno;
        std::fclose(fp);
        return err;
    }
    if (S_ISDIR(st.st_mode)) {
        std::fclose(fp);
        return EISDIR;
    }
    t.nFileBytes = static_cast<int64_t>(st.st_size);
    unsigned char h[32];
    if (std::fread(h, 1, 32, fp) != 32) {
        std::fclose(fp);
        return EINVAL;
    }
    t.nRecords = uint32_t(h[4]) | (uint32_t(h[5]) << 8) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 24);
    t.nHeaderLength = h[8] | (h[9] << 8);
    t.nRecordLength = h[10] | (h[11] << 8);
    t.nFields = t.nHeaderLength > 32 ? (t.nHeaderLength - 32) / 32 : 0;
    t.nFieldBytes = 1;
    t.nDescriptorsRead = 0;
    unsigned char d[32];
    for (int i = 0; i < t.nFields && std::fread(d, 1, 32, fp) == 32; i++) {
        const char chType = static_cast<char>(d[11]);
        t.nFieldBytes += (chType == 'N' || chType == 'F') ? d[16] : d[16] + 256 * d[17];
        t.nDescriptorsRead++;
    }
    std::fclose(fp);
    return 0;
}

} // namespace shpio_tool
