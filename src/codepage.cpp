// Code pages of attribute tables and the conversion of their texts to
// UTF-8.
//
// A table names its code page in a .cpg beside it (a text such as "1251",
// "UTF-8" or "ANSI 1252") or in the language driver byte of its header.
// The conversion gives valid UTF-8 whatever the input: a byte the code page
// does not define becomes U+FFFD, and in a UTF-8 table a byte that starts
// no valid sequence is read as Latin-1, so that no byte is lost.  Code
// pages other than UTF-8 and Latin-1 are converted by iconv.

#include "shpio.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#if !defined(SHPIO_NO_ICONV)
#include <iconv.h>
#endif

#include "common.h"
#include "reason.h"

using namespace shpio;

namespace {

// ---------------------------------------------------------------------------
// Names

// No code page name is longer; a longer text names none.
constexpr size_t kMaxName = SHPIO_CODE_PAGE_NAME_SIZE - 1;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A text without what surrounds it, in upper case, in a fixed buffer.
struct Upper {
    char sz[SHPIO_CODE_PAGE_NAME_SIZE] = {};
    size_t n = 0;
};

// False when the trimmed text is empty or too long to be a name.
bool UpperTrimmed(const char *pach, size_t nLength, Upper &u) {
    size_t a = 0, b = nLength;
    while (a < b && IsSpace(pach[a]))
        a++;
    while (b > a && (IsSpace(pach[b - 1]) || pach[b - 1] == '\0'))
        b--;
    if (b == a || b - a > kMaxName)
        return false;
    u.n = b - a;
    for (size_t i = 0; i < u.n; i++) {
        const char c = pach[a + i];
        u.sz[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    u.sz[u.n] = '\0';
    return true;
}

bool AllDigits(const char *p, size_t n) {
    if (n == 0 || n > 6)
        return false;
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// Whether the text starts with the prefix; rest is what follows it and the
// separators after it.
bool StripPrefix(const Upper &u, const char *pszPrefix, const char *&pRest, size_t &nRest) {
    const size_t nPrefix = std::strlen(pszPrefix);
    if (u.n < nPrefix || std::memcmp(u.sz, pszPrefix, nPrefix) != 0)
        return false;
    pRest = u.sz + nPrefix;
    nRest = u.n - nPrefix;
    while (nRest > 0 && (*pRest == ' ' || *pRest == '-' || *pRest == '_')) {
        pRest++;
        nRest--;
    }
    return true;
}

// Set the name to the concatenation of a and n bytes of b; both fit, since
// b comes from a text of at most kMaxName bytes and a is short.
void SetName(char *pszName, const char *a, const char *b, size_t n) {
    const size_t na = std::strlen(a);
    const size_t nb = na + n <= kMaxName ? n : kMaxName - na;
    std::memcpy(pszName, a, na);
    std::memcpy(pszName + na, b, nb);
    pszName[na + nb] = '\0';
}

// A code page number as the .cpg and the Windows world write it.
void FromNumber(char *pszName, const char *pDigits, size_t n) {
    if (n == 5 && std::memcmp(pDigits, "65001", 5) == 0) {
        SetName(pszName, "UTF-8", "", 0);
        return;
    }
    // ESRI writes ISO 8859-n as 8859n ("88591", "885915").
    if (n >= 5 && std::memcmp(pDigits, "8859", 4) == 0) {
        SetName(pszName, "ISO-8859-", pDigits + 4, n - 4);
        return;
    }
    SetName(pszName, "CP", pDigits, n);
}

bool KnownToIconv(const char *pszName) {
#if defined(SHPIO_NO_ICONV)
    (void)pszName;
    return false;
#else
    const iconv_t cd = iconv_open("UTF-8", pszName);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
#endif
}

// The name a .cpg text gives, into pszName (SHPIO_CODE_PAGE_NAME_SIZE
// bytes); false when it names none this system knows.
bool NameFromCpg(const char *pachText, size_t nLength, char *pszName) {
    Upper u;
    if (!UpperTrimmed(pachText, nLength, u))
        return false;
    if (std::strcmp(u.sz, "UTF-8") == 0 || std::strcmp(u.sz, "UTF8") == 0) {
        SetName(pszName, "UTF-8", "", 0);
        return true;
    }
    if (AllDigits(u.sz, u.n)) {
        FromNumber(pszName, u.sz, u.n);
        return true;
    }
    const char *pRest;
    size_t nRest;
    for (const char *pszPrefix : {"ANSI", "OEM", "CP", "WINDOWS", "IBM", "MS"}) {
        if (StripPrefix(u, pszPrefix, pRest, nRest)) {
            if (AllDigits(pRest, nRest)) {
                FromNumber(pszName, pRest, nRest);
                return true;
            }
            if (nRest == 0 && std::strcmp(pszPrefix, "ANSI") == 0) {
                SetName(pszName, "CP1252", "", 0); // the Windows code page of Western Europe
                return true;
            }
            if (nRest == 0 && std::strcmp(pszPrefix, "OEM") == 0) {
                SetName(pszName, "CP437", "", 0); // the DOS code page of the US
                return true;
            }
        }
    }
    for (const char *pszPrefix : {"ISO-8859", "ISO8859", "ISO_8859", "ISO 8859", "8859"}) {
        if (StripPrefix(u, pszPrefix, pRest, nRest) && AllDigits(pRest, nRest)) {
            SetName(pszName, "ISO-8859-", pRest, nRest);
            return true;
        }
    }
    if (std::strcmp(u.sz, "LATIN1") == 0 || std::strcmp(u.sz, "LATIN-1") == 0) {
        SetName(pszName, "ISO-8859-1", "", 0);
        return true;
    }
    // Anything else iconv knows by that name (KOI8-R, BIG5, GBK, ...); a
    // slash would ask iconv for transliteration or name a file.
    if (std::strpbrk(u.sz, "/\\") == nullptr && std::memchr(u.sz, '\0', u.n) == nullptr && KnownToIconv(u.sz)) {
        SetName(pszName, u.sz, "", 0);
        return true;
    }
    return false;
}

struct Driver {
    unsigned char byte;
    const char *name;
};

// Language driver bytes of dBase and their code pages.
const Driver kDrivers[] = {
    {0x01, "CP437"},  {0x02, "CP850"},  {0x03, "CP1252"}, {0x04, "MACINTOSH"}, {0x08, "CP865"},
    {0x09, "CP437"},  {0x0A, "CP850"},  {0x0B, "CP437"},  {0x0D, "CP437"},     {0x0E, "CP850"},
    {0x0F, "CP437"},  {0x10, "CP850"},  {0x11, "CP437"},  {0x12, "CP850"},     {0x13, "CP932"},
    {0x14, "CP850"},  {0x15, "CP437"},  {0x16, "CP850"},  {0x17, "CP865"},     {0x18, "CP437"},
    {0x19, "CP437"},  {0x1A, "CP850"},  {0x1B, "CP437"},  {0x1C, "CP863"},     {0x1D, "CP850"},
    {0x1F, "CP852"},  {0x22, "CP852"},  {0x23, "CP852"},  {0x24, "CP860"},     {0x25, "CP850"},
    {0x26, "CP866"},  {0x37, "CP850"},  {0x40, "CP852"},  {0x4D, "CP936"},     {0x4E, "CP949"},
    {0x4F, "CP950"},  {0x50, "CP874"},  {0x57, "CP1252"}, {0x58, "CP1252"},    {0x59, "CP1252"},
    {0x64, "CP852"},  {0x65, "CP866"},  {0x66, "CP865"},  {0x67, "CP861"},     {0x6A, "CP737"},
    {0x6B, "CP857"},  {0x6C, "CP863"},  {0x78, "CP950"},  {0x79, "CP949"},     {0x7A, "CP936"},
    {0x7B, "CP932"},  {0x7C, "CP874"},  {0x7D, "CP1255"}, {0x7E, "CP1256"},    {0x86, "CP737"},
    {0x87, "CP852"},  {0x88, "CP857"},  {0x96, "MAC-CYRILLIC"}, {0x97, "MAC-CENTRALEUROPE"},
    {0xC8, "CP1250"}, {0xC9, "CP1251"}, {0xCA, "CP1254"}, {0xCB, "CP1253"},    {0xCC, "CP1257"},
};

// ---------------------------------------------------------------------------
// UTF-8

// Length of the valid UTF-8 sequence at p[i] (i < n), or 0 when none
// starts there.
size_t Utf8SequenceLength(const unsigned char *p, size_t n, size_t i) {
    const unsigned char b0 = p[i];
    size_t nSeq;
    uint32_t cp;
    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        nSeq = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        nSeq = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        nSeq = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (nSeq > n - i)
        return 0;
    for (size_t k = 1; k < nSeq; k++) {
        const unsigned char b = p[i + k];
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid.
    if ((nSeq == 3 && cp < 0x800) || (nSeq == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return nSeq;
}

bool IsValidUtf8(const unsigned char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        const size_t nSeq = Utf8SequenceLength(p, n, i);
        if (nSeq == 0)
            return false;
        i += nSeq;
    }
    return true;
}

bool IsAscii(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] >= 0x80)
            return false;
    return true;
}

bool NamesUtf8(const char *pszName) {
    Upper u;
    return UpperTrimmed(pszName, std::strlen(pszName), u) &&
           (std::strcmp(u.sz, "UTF-8") == 0 || std::strcmp(u.sz, "UTF8") == 0);
}

bool NamesLatin1(const char *pszName) {
    Upper u;
    return UpperTrimmed(pszName, std::strlen(pszName), u) &&
           (std::strcmp(u.sz, "ISO-8859-1") == 0 || std::strcmp(u.sz, "LATIN1") == 0);
}

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

// ---------------------------------------------------------------------------
// The decoder

enum class Method { kUtf8, kLatin1, kIconv };

struct DBFTextDecoder {
    Method eMethod;
#if !defined(SHPIO_NO_ICONV)
    iconv_t cd;
#endif
    bool bAsciiCompatible; // printable ASCII spells itself
    char *pszBuf;
    size_t nBufSize;
};

namespace {

// Room for nNeeded bytes in the decoder's buffer, its contents kept.
bool Reserve(DBFTextDecoder *psDecoder, size_t nNeeded) {
    if (nNeeded <= psDecoder->nBufSize)
        return true;
    size_t nNew = psDecoder->nBufSize * 2 > nNeeded ? psDecoder->nBufSize * 2 : nNeeded;
    auto *psz = static_cast<char *>(GrowBuffer(psDecoder->pszBuf, nNew));
    if (psz == nullptr)
        return false;
    psDecoder->pszBuf = psz;
    psDecoder->nBufSize = nNew;
    return true;
}

// Latin-1 (or the bytes of a UTF-8 text that start no valid sequence)
// into the buffer: each byte 0x80-0xFF becomes the two bytes of its code
// point.  nLength * 2 + 1 bytes suffice.
bool ToUtf8AsLatin1(DBFTextDecoder *psDecoder, const unsigned char *p, size_t n, bool bKeepUtf8, size_t &nOut) {
    if (n > (SIZE_MAX - 1) / 2 || !Reserve(psDecoder, 2 * n + 1))
        return false;
    char *pOut = psDecoder->pszBuf;
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        const size_t nSeq = c < 0x80 ? 1 : bKeepUtf8 ? Utf8SequenceLength(p, n, i) : 0;
        if (nSeq > 0) {
            std::memcpy(pOut, p + i, nSeq);
            pOut += nSeq;
            i += nSeq;
        } else {
            *pOut++ = static_cast<char>(0xC0 | (c >> 6));
            *pOut++ = static_cast<char>(0x80 | (c & 0x3F));
            i++;
        }
    }
    *pOut = '\0';
    nOut = static_cast<size_t>(pOut - psDecoder->pszBuf);
    return true;
}

#if !defined(SHPIO_NO_ICONV)
// Through iconv; a byte the code page does not define (EILSEQ), or a
// sequence cut off at the end (EINVAL), becomes U+FFFD and the conversion
// goes on with the next byte.
bool ToUtf8ByIconv(DBFTextDecoder *psDecoder, const unsigned char *p, size_t n, size_t &nOut, bool &bReplaced) {
    // At most 4 bytes of UTF-8 per input byte, and U+FFFD takes 3; more
    // is made room for when a code page needs it.
    if (n > (SIZE_MAX - 5) / 4 || !Reserve(psDecoder, 4 * n + 5))
        return false;
    iconv(psDecoder->cd, nullptr, nullptr, nullptr, nullptr);
    char *pIn = const_cast<char *>(reinterpret_cast<const char *>(p));
    size_t nIn = n;
    size_t nDone = 0;
    bReplaced = false;
    while (nIn > 0) {
        char *pOut = psDecoder->pszBuf + nDone;
        size_t nLeft = psDecoder->nBufSize - nDone - 1; // room for the NUL
        const size_t nResult = iconv(psDecoder->cd, &pIn, &nIn, &pOut, &nLeft);
        nDone = static_cast<size_t>(pOut - psDecoder->pszBuf);
        if (nResult != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            if (!Reserve(psDecoder, psDecoder->nBufSize * 2))
                return false;
            continue;
        }
        bReplaced = true;
        if (!Reserve(psDecoder, nDone + 3 + 1 + nIn * 4))
            return false;
        std::memcpy(psDecoder->pszBuf + nDone, kReplacement, 3);
        nDone += 3;
        pIn++;
        nIn--;
        iconv(psDecoder->cd, nullptr, nullptr, nullptr, nullptr);
    }
    psDecoder->pszBuf[nDone] = '\0';
    nOut = nDone;
    return true;
}
#endif

} // namespace

// ===========================================================================
// Exported functions

int DBFGetLanguageDriver(DBFHandle psDBF) {
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "language driver: no table handle");
        return -1;
    }
    return psDBF->nLanguageDriver;
}

const char *DBFCodePageFromLanguageDriver(int nDriver) {
    for (const Driver &d : kDrivers)
        if (d.byte == nDriver)
            return d.name;
    return nullptr;
}

int DBFCodePageFromCpg(const char *pachText, int nLength, char *pszName, int nNameSize) {
    if (pachText == nullptr || nLength < 0 || pszName == nullptr || nNameSize < SHPIO_CODE_PAGE_NAME_SIZE) {
        Fail(SHPIO_ERR_ARGUMENT, "code page of a .cpg: %s", pachText == nullptr || pszName == nullptr
                                                               ? "no text or no buffer"
                                                               : nLength < 0 ? "negative length"
                                                                             : "name buffer too small");
        return -1;
    }
    if (NameFromCpg(pachText, static_cast<size_t>(nLength), pszName))
        return 1;
    pszName[0] = '\0';
    return 0;
}

DBFTextDecoder *DBFCreateTextDecoder(const char *pszCodePage) {
    if (pszCodePage == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "text decoder: no code page");
        return nullptr;
    }
    auto *psDecoder = static_cast<DBFTextDecoder *>(MemCalloc(1, sizeof(DBFTextDecoder)));
    if (psDecoder == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "text decoder: out of memory");
        return nullptr;
    }
    psDecoder->bAsciiCompatible = true;
    if (NamesUtf8(pszCodePage)) {
        psDecoder->eMethod = Method::kUtf8;
        return psDecoder;
    }
#if defined(SHPIO_NO_ICONV)
    if (!NamesLatin1(pszCodePage)) {
        MemFree(psDecoder);
        Fail(SHPIO_ERR_ARGUMENT, "unknown code page '%s' (this build converts UTF-8 and ISO-8859-1 only)",
             pszCodePage);
        return nullptr;
    }
    psDecoder->eMethod = Method::kLatin1;
    return psDecoder;
#else
    if (NamesLatin1(pszCodePage)) {
        psDecoder->eMethod = Method::kLatin1;
        return psDecoder;
    }
    psDecoder->eMethod = Method::kIconv;
    psDecoder->cd = iconv_open("UTF-8", pszCodePage);
    if (psDecoder->cd == reinterpret_cast<iconv_t>(-1)) {
        const int nErrno = errno;
        MemFree(psDecoder);
        if (nErrno == ENOMEM)
            Fail(SHPIO_ERR_NO_MEMORY, "text decoder for '%s': out of memory", pszCodePage);
        else
            Fail(SHPIO_ERR_ARGUMENT, "unknown code page '%s' (iconv -l lists the names this system knows)",
                 pszCodePage);
        return nullptr;
    }
    // Code pages that spell printable ASCII as ASCII let plain text pass
    // without a conversion.
    char achAscii[0x7F - 0x20];
    for (int c = 0x20; c < 0x7F; c++)
        achAscii[c - 0x20] = static_cast<char>(c);
    size_t nOut = 0;
    bool bReplaced = false;
    psDecoder->bAsciiCompatible =
        ToUtf8ByIconv(psDecoder, reinterpret_cast<const unsigned char *>(achAscii), sizeof achAscii, nOut,
                      bReplaced) &&
        nOut == sizeof achAscii && std::memcmp(psDecoder->pszBuf, achAscii, sizeof achAscii) == 0;
    return psDecoder;
#endif
}

void DBFDestroyTextDecoder(DBFTextDecoder *psDecoder) {
    if (psDecoder == nullptr)
        return;
#if !defined(SHPIO_NO_ICONV)
    if (psDecoder->eMethod == Method::kIconv)
        iconv_close(psDecoder->cd);
#endif
    MemFree(psDecoder->pszBuf);
    MemFree(psDecoder);
}

const char *DBFDecodeText(DBFTextDecoder *psDecoder, const char *pachText, int nLength, int *pnLength,
                          int *pnFlags) {
    if (pnFlags != nullptr)
        *pnFlags = 0;
    if (psDecoder == nullptr || nLength < 0 || (pachText == nullptr && nLength > 0)) {
        Fail(SHPIO_ERR_ARGUMENT, "text decoding: %s",
             psDecoder == nullptr ? "no decoder" : nLength < 0 ? "negative length" : "no text");
        return nullptr;
    }
    static const char achEmpty[1] = {'\0'};
    const auto *p = reinterpret_cast<const unsigned char *>(pachText != nullptr ? pachText : achEmpty);
    const auto n = static_cast<size_t>(nLength);
    const char *pszResult = reinterpret_cast<const char *>(p);
    size_t nOut = n;
    int nFlags = 0;
    bool bOk = true;
    if (psDecoder->bAsciiCompatible && IsAscii(p, n)) {
        // As it is.
    } else if (psDecoder->eMethod == Method::kUtf8) {
        if (!IsValidUtf8(p, n)) {
            nFlags = SHPIO_TEXT_LATIN1;
            bOk = ToUtf8AsLatin1(psDecoder, p, n, true, nOut);
            pszResult = psDecoder->pszBuf;
        }
    } else if (psDecoder->eMethod == Method::kLatin1) {
        bOk = ToUtf8AsLatin1(psDecoder, p, n, false, nOut);
        pszResult = psDecoder->pszBuf;
    } else {
#if !defined(SHPIO_NO_ICONV)
        bool bReplaced = false;
        bOk = ToUtf8ByIconv(psDecoder, p, n, nOut, bReplaced);
        nFlags = bReplaced ? SHPIO_TEXT_REPLACED : 0;
        pszResult = psDecoder->pszBuf;
#endif
    }
    if (!bOk) {
        Fail(SHPIO_ERR_NO_MEMORY, "text decoding: out of memory for a text of %d bytes", nLength);
        return nullptr;
    }
    if (nOut > static_cast<size_t>(INT_MAX)) {
        Fail(SHPIO_ERR_ARGUMENT, "text decoding: a text of %d bytes gives more than 2 GiB of UTF-8", nLength);
        return nullptr;
    }
    if (pnLength != nullptr)
        *pnLength = static_cast<int>(nOut);
    if (pnFlags != nullptr)
        *pnFlags = nFlags;
    return pszResult;
}
