/*
 * Gathers text in a block, passes it on to a descriptor or a string, and shapes the numbers and
 * strings that go into it. Writer's inline methods fill the block; Flush and WriteOut empty it,
 * and failed_ carries a write error through to Close. PutRounded does the rounding for both
 * Writer::Rounded and FormatRounded, and PutJsonString relies on Utf8SequenceLength to tell valid
 * UTF-8 from stray bytes.
 */
#include "sinks/output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace shpio_tool {

// On a stream a failure sticks: once failed_ is set, later bytes are dropped, so that nothing is
// written after a gap.
void Writer::WriteOut(const char *p, size_t n) {
    if (sink_ != nullptr) {
        sink_->append(p, n);
        return;
    }
    // Whatever the stream holds goes first; then the bytes go to its file
    // descriptor directly, without another copy through its buffer.
    if (failed_ || std::fflush(fp_) != 0) {
        failed_ = true;
        return;
    }
    const int fd = fileno(fp_);
    while (n > 0) {
        // write may take fewer bytes than it was given, so the loop goes on from where it stopped;
        // a call interrupted by a signal is simply repeated.
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            failed_ = true;
            return;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void Writer::Flush() {
    if (n_ > 0)
        WriteOut(buf_, n_);
    // Emptied even after a failed write, because the callers count on a whole free block after
    // Flush.
    n_ = 0;
}

bool Writer::Close() {
    Flush();
    if (sink_ != nullptr)
        return true;
    // Flush leaves the stream alone when the block is empty, so text printed to it by other means
    // is pushed out here; ferror also reports an earlier failure on the stream.
    if (std::fflush(fp_) != 0 || std::ferror(fp_))
        failed_ = true;
    return !failed_;
}

std::string FormatDouble(double v) {
    // The shortest form of a double takes at most 24 characters, as in "-1.7976931348623157e+308".
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, static_cast<size_t>(res.ptr - buf));
}

char *PutRounded(char *p, char *end, double v, int nDecimals) {
    char *q = std::to_chars(p, end, v).ptr;
    // Written as a negation so that NaN, for which every comparison is false, returns here too.
    if (!(std::fabs(v) < 1e15))
        return q;
    // The shortest form when it needs no more decimals (so that rounding
    // never adds digits the number does not have) ...
    const char *dot = static_cast<const char *>(std::memchr(p, '.', static_cast<size_t>(q - p)));
    // Exponent forms and "-0" must go on to the fixed form: 1e-07 at 3 decimals becomes "0.000"
    // and is trimmed to "0".
    if (std::memchr(p, 'e', static_cast<size_t>(q - p)) == nullptr &&
        (dot == nullptr ? 0 : q - dot - 1) <= nDecimals && !(q - p == 2 && p[0] == '-' && p[1] == '0'))
        return q;
    // ... else the fixed form, rounded.
    q = std::to_chars(p, end, v, std::chars_format::fixed, nDecimals).ptr;
    // Only decimals may be trimmed: 99.6 at 0 decimals is "100", which would shrink to "1". With
    // decimals the point stops the loop, so 2.5004 at 3 gives "2.500" and then "2.5".
    if (nDecimals > 0) {
        while (q[-1] == '0')
            q--;
        if (q[-1] == '.')
            q--;
    }
    if (q - p == 2 && p[0] == '-' && p[1] == '0') { // rounded to zero from below
        p[0] = '0';
        q = p + 1;
    }
    return q;
}

std::string FormatRounded(double v, int nDecimals) {
    char buf[48];
    return std::string(buf, static_cast<size_t>(PutRounded(buf, buf + sizeof buf, v, nDecimals) - buf));
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b0 < 0x80)
        return 1;
    // 0xC0 and 0xC1 could begin only overlong forms, so two-byte sequences need no overlong test
    // at the end. Continuation bytes and those above 0xF4 begin nothing and give 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

namespace {
const char kHex[] = "0123456789abcdef";
} // namespace

void PutJsonString(Writer &out, std::string_view v) {
    out.Put('"');
    size_t i = 0;
    while (i < v.size()) {
        // Runs of plain ASCII go out in one piece.
        size_t j = i;
        while (j < v.size()) {
            const auto b = static_cast<unsigned char>(v[j]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\')
                break;
            j++;
        }
        if (j > i) {
            out.Put(v.substr(i, j - i));
            i = j;
            continue;
        }
        const auto c = static_cast<unsigned char>(v[i]);
        if (c == '"' || c == '\\') {
            out.Put('\\');
            out.Put(static_cast<char>(c));
            i++;
        } else if (c < 0x20) {
            switch (c) {
            case '\n':
                out.Put("\\n");
                break;
            case '\r':
                out.Put("\\r");
                break;
            case '\t':
                out.Put("\\t");
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.Put(std::string_view(esc, 6));
            }
            }
            i++;
        } else if (const size_t n = Utf8SequenceLength(v, i); n > 0) {
            out.Put(v.substr(i, n));
            i += n;
        } else {
            // Latin-1: U+0080..U+00FF in two UTF-8 bytes.
            out.Put(static_cast<char>(0xC0 | (c >> 6)));
            // The lead byte took the top two bits and this one takes the low six: 0xE9 becomes
            // 0xC3 0xA9.
            out.Put(static_cast<char>(0x80 | (c & 0x3F)));
            i++;
        }
    }
    out.Put('"');
}

std::string Quoted(std::string_view v) {
    std::string s = "\"";
    for (const char ch : v) {
        // Where char is signed, bytes from 0x80 on would be negative and pass for control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += ch;
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 15];
        } else {
            s += ch;
        }
    }
    s += '"';
    return s;
}

std::string Printable(std::string_view v) {
    // Trimmed before the replacement, so that a final line break vanishes instead of showing as
    // '?'; one inside the text does become '?'.
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\r' || v.back() == '\t'))
        v.remove_suffix(1);
    std::string s(v);
    for (char &ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            ch = '?';
    }
    return s;
}

} // namespace shpio_tool
