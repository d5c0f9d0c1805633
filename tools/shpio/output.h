// Buffered text output and the number and text forms the tool prints.
#ifndef SHPIO_TOOL_OUTPUT_H
#define SHPIO_TOOL_OUTPUT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace shpio_tool {

// Collects output in a block of its own and hands it to the stream in large
// writes; a failed write is remembered and reported by Close.
class Writer {
  public:
    explicit Writer(FILE *fp) : fp_(fp) { buf_.reserve(kFlushAt + 4096); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void Put(std::string_view s) {
        buf_.append(s);
        if (buf_.size() >= kFlushAt)
            Flush();
    }
    void Put(char c) {
        buf_.push_back(c);
        if (buf_.size() >= kFlushAt)
            Flush();
    }
    // The shortest text that reads back as exactly this double.
    void Double(double v);
    void Int(long long v);
    void Flush();
    // Flush everything; false when any write failed.
    bool Close();

  private:
    static constexpr size_t kFlushAt = 1 << 16;
    FILE *fp_;
    std::string buf_;
    bool failed_ = false;
};

// Shortest round-trip form of a double ("0.1", "1e+21", "-0", "nan").
std::string FormatDouble(double v);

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
