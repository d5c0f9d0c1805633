// A 64-bit checksum over 8-byte little-endian words: one multiply-rotate
// round per word, then an avalanche, so that every bit of the input moves
// about half the bits of the result.  It guards against damage and tells
// states of a layer apart; it is no defence against a forger.  The exact
// definition is in docs/index-format.md, so that other programs can check
// an index file.

#include <bit>
#include <cstring>

#include "../common.h"
#include "spatial.h"

namespace shpio::spatial {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kStart = 0x27D4EB2F165667C5ull;

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

inline uint64_t Round(uint64_t s, uint64_t w) { return Rotl(s ^ (w * kP2), 31) * kP1; }

inline uint64_t Finish(uint64_t s, uint64_t nLength) {
    s ^= nLength * kP3;
    s ^= s >> 33;
    s *= kP2;
    s ^= s >> 29;
    s *= kP3;
    s ^= s >> 32;
    return s;
}

inline uint64_t LoadLE64(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        SwapBytes(8, &w);
    return w;
}

inline uint64_t Bits(double v) {
    uint64_t w;
    std::memcpy(&w, &v, 8);
    return w;
}

} // namespace

void Checksum::Word(uint64_t w) { nState_ = Round(nState_, w); }

void Checksum::Add(const void *pData, size_t nBytes) {
    const auto *p = static_cast<const unsigned char *>(pData);
    nLength_ += nBytes;
    while (nTail_ > 0 && nBytes > 0) {
        abyTail_[nTail_++] = *p++;
        nBytes--;
        if (nTail_ == 8) {
            Word(LoadLE64(abyTail_));
            nTail_ = 0;
        }
    }
    for (; nBytes >= 8; p += 8, nBytes -= 8)
        Word(LoadLE64(p));
    for (; nBytes > 0; nBytes--)
        abyTail_[nTail_++] = *p++;
}

uint64_t Checksum::Final() const {
    uint64_t s = nState_;
    if (nTail_ > 0) {
        unsigned char aby[8] = {};
        std::memcpy(aby, abyTail_, static_cast<size_t>(nTail_));
        s = Round(s, LoadLE64(aby));
    }
    return Finish(s, nLength_);
}

uint64_t ChecksumOf(const void *pData, size_t nBytes) {
    Checksum c;
    c.Add(pData, nBytes);
    return c.Final();
}

// The checksum of the 40 bytes: the record number as a 64-bit integer,
// then the four doubles, all little-endian.
uint64_t ExtentTerm(int iShape, const double adfBox[4]) {
    uint64_t s = Round(kStart, static_cast<uint64_t>(static_cast<int64_t>(iShape)));
    for (int k = 0; k < 4; k++)
        s = Round(s, Bits(adfBox[k]));
    return Finish(s, 40);
}

// The checksum of the 8 bytes of the record number with the top bit set.
uint64_t UnreadableTerm(int iShape) {
    return Finish(Round(kStart, static_cast<uint64_t>(static_cast<int64_t>(iShape)) | (1ull << 63)), 8);
}

} // namespace shpio::spatial
