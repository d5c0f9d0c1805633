// Attribute values as typed values: the field text of one record read as a
// number, an integer, a logical or a date, with the null rules of the
// field's type.  The column readers use it for every value.  Internal to
// the library.
#ifndef SHPIO_DBFVALUES_H
#define SHPIO_DBFVALUES_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shpio.h"

namespace shpio {

// The name of a table's file, for failure reasons.
const char *TableName(const DBFFile *psDBF);

// Spaces in eight bytes read as one word: how many of the leading bytes
// (in memory order) are spaces, and how many of the trailing ones, given
// x, the word with every space byte turned to 0 (and x != 0).
inline int LeadingSpaceBytes(uint64_t x) {
    return (std::endian::native == std::endian::little ? std::countr_zero(x) : std::countl_zero(x)) / 8;
}
inline int TrailingSpaceBytes(uint64_t x) {
    return (std::endian::native == std::endian::little ? std::countl_zero(x) : std::countr_zero(x)) / 8;
}

// The stored text of a field (nWidth bytes) without leading and trailing
// spaces, up to its first zero byte: its start and length.  Eight bytes at
// a time where it can, never outside the field.
#if defined(__GNUC__)
#define SHPIO_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define SHPIO_ALWAYS_INLINE inline
#endif

SHPIO_ALWAYS_INLINE void TrimFieldText(const unsigned char *pabyField, int nWidth, const char *&pachText,
                                       size_t &nLength) {
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    const auto *p = reinterpret_cast<const char *>(pabyField);
    const auto Word = [p](int nAt) {
        uint64_t v;
        std::memcpy(&v, p + nAt, 8);
        return v;
    };
    const auto HasZeroByte = [](uint64_t v) { return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0; };
    bool bZero = false;
    if (nWidth >= 8) {
        for (int i = 0; i + 8 <= nWidth && !bZero; i += 8)
            bZero = HasZeroByte(Word(i));
        bZero = bZero || HasZeroByte(Word(nWidth - 8));
    } else {
        bZero = std::memchr(p, 0, static_cast<size_t>(nWidth > 0 ? nWidth : 0)) != nullptr;
    }
    int nEnd = nWidth;
    if (bZero)
        nEnd = static_cast<int>(static_cast<const char *>(std::memchr(p, 0, static_cast<size_t>(nWidth))) - p);
    int nStart = 0;
    bool bFound = false;
    for (; nStart + 8 <= nEnd && !bFound; nStart += 8) {
        const uint64_t x = Word(nStart) ^ kSpaces;
        if (x != 0) {
            nStart += LeadingSpaceBytes(x) - 8;
            bFound = true;
        }
    }
    while (!bFound && nStart < nEnd && p[nStart] == ' ')
        nStart++;
    bFound = false;
    for (; nEnd - 8 >= nStart && !bFound; nEnd -= 8) {
        const uint64_t x = Word(nEnd - 8) ^ kSpaces;
        if (x != 0) {
            nEnd -= TrailingSpaceBytes(x) - 8;
            bFound = true;
        }
    }
    while (!bFound && nEnd > nStart && p[nEnd - 1] == ' ')
        nEnd--;
    pachText = p + nStart;
    nLength = static_cast<size_t>(nEnd - nStart);
}

// Whether a trimmed text is the null marker of a field of type chType, or
// blank (DBFIsAttributeNULL's rule, blanks aside: blank is null in every
// typed column).
inline bool IsNullText(const char *pachText, size_t nLength, char chType) {
    if (nLength == 0)
        return true;
    switch (chType) {
    case 'N':
    case 'F':
        return pachText[0] == '*';
    case 'D':
        return nLength >= 8 && std::memcmp(pachText, "00000000", 8) == 0;
    case 'L':
        return pachText[0] == '?';
    default:
        return false;
    }
}

// A field's text read as a column kind (DBFC_DOUBLE, _INT64, _LOGICAL,
// _DATE), with the null rules of the field's type: DBFV_VALUE with the
// value in dfValue or nValue, DBFV_NULL, or DBFV_INVALID (values 0).
// Spaces around the value, and a zero byte with anything after it, are
// allowed.
int ParseFieldText(const char *pachText, size_t nLength, char chType, int nKind, double &dfValue, int64_t &nValue);

} // namespace shpio

#endif
