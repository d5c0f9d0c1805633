// What the text of a number or date field holds: a value, nothing, or a
// text no reader can take as a value, and which.  The check of a layer and
// the programs that turn fields into JSON, CSV or comparisons share it, so
// that they agree on every text.

#include "shpio.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "reason.h"

using namespace shpio;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Steps i past the digits at s[i].
size_t SkipDigits(const char *s, size_t n, size_t &i) {
    const size_t nStart = i;
    while (i < n && IsDigit(s[i]))
        i++;
    return i - nStart;
}

// DBFTEXT_INTEGER or DBFTEXT_NUMBER when s[0..n) is wholly a number (sign,
// digits, at most one point, an exponent), else DBFTEXT_NOT_A_NUMBER.
int NumberGrammar(const char *s, size_t n) {
    size_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        i++;
    size_t nDigits = SkipDigits(s, n, i);
    bool bInteger = true;
    if (i < n && s[i] == '.') {
        bInteger = false;
        i++;
        nDigits += SkipDigits(s, n, i);
    }
    if (nDigits == 0)
        return DBFTEXT_NOT_A_NUMBER;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        bInteger = false;
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            i++;
        if (SkipDigits(s, n, i) == 0)
            return DBFTEXT_NOT_A_NUMBER;
    }
    if (i != n)
        return DBFTEXT_NOT_A_NUMBER;
    return bInteger ? DBFTEXT_INTEGER : DBFTEXT_NUMBER;
}

// The double nearest to a text of the number grammar; false when memory for
// a terminated copy runs out.
bool ReadNumber(const char *s, size_t n, double &dfValue, bool &bRange) {
    // Field widths are below 256 bytes: only a text from elsewhere needs
    // the heap.
    char szShort[320];
    char *psz = n < sizeof szShort ? szShort : static_cast<char *>(MemAlloc(n + 1));
    if (psz == nullptr)
        return false;
    std::memcpy(psz, s, n);
    psz[n] = '\0';
    // The grammar leaves strtod nothing to stop at, nor hex or "inf" to
    // take; it rounds correctly and, in the C locale, reads '.' as the
    // point.
    const int nSavedErrno = errno;
    errno = 0;
    dfValue = std::strtod(psz, nullptr);
    // Beyond the largest double, or so small that it would read as 0.
    bRange = !std::isfinite(dfValue) || (dfValue == 0 && errno == ERANGE);
    errno = nSavedErrno;
    if (psz != szShort)
        MemFree(psz);
    return true;
}

int ClassifyNumber(const char *s, size_t n, double &dfValue) {
    const int nClass = NumberGrammar(s, n);
    if (nClass == DBFTEXT_NOT_A_NUMBER)
        return nClass;
    bool bRange = false;
    if (!ReadNumber(s, n, dfValue, bRange)) {
        Fail(SHPIO_ERR_NO_MEMORY, "DBFClassifyFieldText: out of memory for a number of %zu bytes", n);
        return -1;
    }
    if (bRange)
        return DBFTEXT_OUT_OF_RANGE;
    return nClass;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int ClassifyDate(const char *s, size_t n, double &dfValue) {
    if (n != 8)
        return DBFTEXT_NOT_A_DATE;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!IsDigit(s[i]))
            return DBFTEXT_NOT_A_DATE;
        v = v * 10 + (s[i] - '0');
    }
    const int y = v / 10000, m = v / 100 % 100, d = v % 100;
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && IsLeapYear(y) ? 1 : 0))
        return DBFTEXT_NO_DAY;
    dfValue = v;
    return DBFTEXT_DATE;
}

} // namespace

int DBFClassifyFieldText(const char *pachText, int nLength, char chType, double *pdfValue) {
    const bool bNumber = chType == 'N' || chType == 'F';
    if (nLength < 0 || (pachText == nullptr && nLength > 0) || (!bNumber && chType != 'D')) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFClassifyFieldText: %s",
             nLength < 0              ? "a negative length"
             : pachText == nullptr    ? "no text"
                                      : "a field type that holds neither numbers nor dates");
        return -1;
    }
    size_t nStart = 0, n = static_cast<size_t>(nLength);
    while (nStart < n && pachText[nStart] == ' ')
        nStart++;
    while (n > nStart && pachText[n - 1] == ' ')
        n--;
    double dfValue = 0;
    int nClass = DBFTEXT_BLANK;
    if (n > nStart)
        nClass = bNumber ? ClassifyNumber(pachText + nStart, n - nStart, dfValue)
                         : ClassifyDate(pachText + nStart, n - nStart, dfValue);
    if (pdfValue != nullptr)
        *pdfValue = dfValue; // 0 where there is no value
    return nClass;
}
