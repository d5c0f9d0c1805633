// Buffered text output and the number and text forms the tool prints.
#ifndef SHPIO_TOOL_OUTPUT_H
#define SHPIO_TOOL_OUTPUT_H

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace shpio_tool {

char *PutRounded(char *p, char *end, double v, int nDecimals);

// Collects output in a block of its own and hands it to the stream's file
// descriptor in large writes; a failed write is remembered and reported by
// Close.  Characters and numbers go straight into the block, so that a
// coordinate costs its formatting and nothing more.  A Writer made on a
// string appends to it instead (a formatting thread's range of output):
// Flush puts everything written so far at the string's end.
class Writer {
  public:
    explicit Writer(FILE *fp) : fp_(fp), buf_(new char[kSize]) {}
    explicit Writer(std::string &sink) : fp_(nullptr), sink_(&sink), buf_(new char[kSize]) {}
    ~Writer() { delete[] buf_; }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void Put(std::string_view s) {
        if (s.size() > kSize - n_) {
            Flush();
            if (s.size() > kSize) {
                WriteOut(s.data(), s.size());
                return;
            }
        }
        std::memcpy(buf_ + n_, s.data(), s.size());
        n_ += s.size();
    }
    // A block of bytes formatted elsewhere (a range of output): from 64 KiB
    // on, what is buffered goes first and then these bytes straight to the
    // descriptor, without a copy through the block; fewer are buffered, so
    // that small blocks do not cost a write each.
    void PutBlock(std::string_view s) {
        if (s.size() < kSize / 16) {
            Put(s);
            return;
        }
        Flush();
        WriteOut(s.data(), s.size());
    }
    void Put(char c) {
        if (n_ == kSize)
            Flush();
        buf_[n_++] = c;
    }
    // The shortest text that reads back as exactly this double.
    void Double(double v) {
        if (kSize - n_ < kMaxNumber)
            Flush();
        n_ = static_cast<size_t>(std::to_chars(buf_ + n_, buf_ + kSize, v).ptr - buf_);
    }
    // v rounded to nDecimals decimals (0 to kMaxDecimals), without
    // trailing zeros (see PutRounded).
    void Rounded(double v, int nDecimals) {
        if (kSize - n_ < kMaxNumber)
            Flush();
        n_ = static_cast<size_t>(PutRounded(buf_ + n_, buf_ + kSize, v, nDecimals) - buf_);
    }
    void Int(long long v) {
        if (kSize - n_ < kMaxNumber)
            Flush();
        n_ = static_cast<size_t>(std::to_chars(buf_ + n_, buf_ + kSize, v).ptr - buf_);
    }
    void Flush();
    // Flush everything; false when any write failed.
    bool Close();

  private:
    static constexpr size_t kSize = 1 << 20;
    static constexpr size_t kMaxNumber = 48; // "-1.2345678901234567e-308", "-999999999999999.123456789012345"
    void WriteOut(const char *p, size_t n);
    FILE *fp_;
    std::string *sink_ = nullptr;
    char *buf_;
    size_t n_ = 0;
    bool failed_ = false;
};

// Shortest round-trip form of a double ("0.1", "1e+21", "-0", "nan").
std::string FormatDouble(double v);

// The most decimals --precision takes.
constexpr int kMaxDecimals = 15;

// v rounded to nDecimals decimals (0 to kMaxDecimals) into [p, end), which
// holds at least 48 bytes: the fixed form without trailing zeros or a
// trailing point, and "0" for a value that rounds to zero ("-0" too).
// Magnitudes of 1e15 and more, which no decimal of a double can change,
// and NaN or infinities keep the shortest round-trip form.  Returns the
// end of the text.
char *PutRounded(char *p, char *end, double v, int nDecimals);

// The same as a string.
std::string FormatRounded(double v, int nDecimals);

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when
// none starts there.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// v as a JSON string literal, quotes included.  Valid UTF-8 is copied;
// a byte that begins no valid UTF-8 sequence is taken as Latin-1, so the
// result is always valid UTF-8 and no byte is lost.
void PutJsonString(Writer &out, std::string_view v);

// v in double quotes with C escapes for quotes, backslashes and control
// characters; other bytes unchanged.
std::string Quoted(std::string_view v);

// Text from a side file, shown as it is but with its trailing white space
// removed and control characters (other than tab) replaced by '?', so that
// it cannot disturb a terminal.
std::string Printable(std::string_view v);

} // namespace shpio_tool

#endif
