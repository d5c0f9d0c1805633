/*
 * Reads the file header and record headers of a shapefile through one buffered window, and
 * converts its big-endian integers. Open must succeed before anything can be read; after that,
 * both header readers go through Get, which refills the window only when the bytes asked for lie
 * outside it.
 */
#include "sources/raw_records.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <shpio.h>

namespace shpio_tool {

uint32_t GetBE32(const unsigned char *p) {
    // Each byte is widened to unsigned first, so shifting a high byte by 24 cannot reach a sign
    // bit. The bytes 00 00 27 0A give 9994.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBE32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void ParseFileHeader(const unsigned char *p, FileHeader &h) {
    std::memcpy(h.abyRaw, p, kShpHeaderBytes);
    SHPParseFileHeader(p, kShpHeaderBytes, &h);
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

// The pointer leads into the window and holds only until the next call that refills it.
const unsigned char *WindowReader::Get(int64_t nOffset, size_t n) {
    // Subtracting n from the size, rather than adding it to nOffset, avoids overflow for huge
    // offsets.
    if (fp_ == nullptr || nOffset < 0 || n > kWindow || nOffset > size_ - static_cast<int64_t>(n))
        return nullptr;
    if (nOffset >= bufStart_ && nOffset + static_cast<int64_t>(n) <= bufStart_ + static_cast<int64_t>(bufLen_))
        return buf_.data() + (nOffset - bufStart_);
    // Refill from nOffset; a read that continues where the last one ended
    // needs no seek.
    if (streamPos_ != nOffset) {
        if (fseeko(fp_, static_cast<off_t>(nOffset), SEEK_SET) != 0) {
            // No valid offset is -1, so the next refill has to seek.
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
    // Lengths are stored in 16-bit words, so 64 means 128 bytes; 64-bit arithmetic holds twice the
    // largest value.
    h.nContentBytes = 2 * static_cast<int64_t>(GetBE32(p + 4));
    return true;
}

} // namespace shpio_tool
