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
