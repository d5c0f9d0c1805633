// The code page of a layer's texts, and their conversion to UTF-8.
//
// A table's texts are in the code page its .cpg names; without a .cpg
// (or with one the tool does not know), in the code page of the table's
// language driver byte (byte 29 of the .dbf header); without either, UTF-8
// is assumed and text that is not valid UTF-8 is read as Latin-1, so that
// no byte is lost.  --encoding overrides all of them.  What a .cpg text or
// a driver byte names, and the conversion itself, are the library's
// (DBFCodePageFromCpg, DBFCodePageFromLanguageDriver, DBFDecodeText); how
// the tool finds the .cpg and what it says about it are the tool's.
#ifndef SHPIO_TOOL_TEXT_ENCODING_H
#define SHPIO_TOOL_TEXT_ENCODING_H

#include <functional>
#include <string>
#include <string_view>

#include "sources/layer.h"

namespace shpio_tool {

// The code page a .cpg text names ("1251" -> "CP1251", "UTF-8",
// "ISO 8859-5" -> "ISO-8859-5", "ANSI 1252" -> "CP1252", "OEM" -> "CP437",
// ...); empty when it names nothing the library knows.
std::string CodePageFromCpg(std::string_view text);

// The code page of a language driver byte; empty for 0 and unknown ones.
std::string CodePageFromLanguageDriver(int nDriver);

struct EncodingChoice {
    std::string name;      // iconv name; "UTF-8" when assumed
    std::string source;    // why: "from roads.cpg", "--encoding", ...
    bool bAssumed = false; // no .cpg, driver byte or option named it
    std::string note;      // a .cpg the tool could not read, or empty
};

// What the layer's texts will be read as.  hDBF is the layer's open table
// (for its language driver byte), or null.  An empty override lets the
// layer decide.
EncodingChoice ChooseEncoding(const Layer &layer, DBFHandle hDBF, const std::string &override);

// Converts the texts of one table to UTF-8 through the library; the result
// is valid UTF-8 whatever the input.  Bytes the code page does not define
// become U+FFFD; in UTF-8 (assumed or named) a byte that starts no valid
// sequence is read as Latin-1.  Either is said once on standard error.
class TextDecoder {
  public:
    // Throws ToolError when the code page is unknown.
    TextDecoder(const EncodingChoice &choice, std::string dbfName);
    // A decoder of the same code page as same, for another thread, that
    // says nothing itself: the flags of every decode that would have
    // something to say go to report, so that the thread that writes can
    // have same Tell them in order.  Throws ToolError when memory runs out.
    TextDecoder(const TextDecoder &same, std::function<void(int nFlags)> report);
    ~TextDecoder();
    TextDecoder(const TextDecoder &) = delete;
    TextDecoder &operator=(const TextDecoder &) = delete;

    // The text in UTF-8: a view of the input when it needs no change,
    // else of a buffer that the next call replaces.  Throws ToolError when
    // memory runs out.
    std::string_view Decode(std::string_view in);

    // Say on standard error what the flags of a decode mean (text read as
    // Latin-1, bytes replaced), each at most once in this decoder's life.
    void Tell(int nFlags);

  private:
    DBFTextDecoder *decoder_ = nullptr;
    std::function<void(int)> report_;
    bool bAssumed_ = false;
    std::string name_;
    std::string dbf_;
    bool bToldLatin1_ = false;
    bool bToldUndefined_ = false;
};

} // namespace shpio_tool

#endif
