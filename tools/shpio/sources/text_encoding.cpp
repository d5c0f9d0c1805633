#include "sources/text_encoding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sinks/output.h"

namespace shpio_tool {

namespace {

std::string UpperTrimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\0'))
        s.remove_suffix(1);
    std::string u(s);
    for (char &c : u)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return u;
}

bool AllDigits(std::string_view s) {
    if (s.empty() || s.size() > 6)
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The text after a prefix and the separators that may follow it, or
// nullopt-like empty view with false.
bool StripPrefix(std::string_view s, std::string_view prefix, std::string_view &rest) {
    if (s.substr(0, prefix.size()) != prefix)
        return false;
    rest = s.substr(prefix.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_'))
        rest.remove_prefix(1);
    return true;
}

// A code page number as the .cpg and the Windows world write it.
std::string FromNumber(std::string_view digits) {
    if (digits == "65001")
        return "UTF-8";
    // ESRI writes ISO 8859-n as 8859n ("88591", "885915").
    if (digits.size() >= 5 && digits.substr(0, 4) == "8859")
        return "ISO-8859-" + std::string(digits.substr(4));
    return "CP" + std::string(digits);
}

bool KnownToIconv(const std::string &name) {
    const iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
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

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

std::string CodePageFromCpg(std::string_view text) {
    const std::string u = UpperTrimmed(text);
    if (u.empty())
        return "";
    if (u == "UTF-8" || u == "UTF8")
        return "UTF-8";
    if (AllDigits(u))
        return FromNumber(u);
    std::string_view rest;
    const std::string_view s = u;
    for (const std::string_view prefix : {"ANSI", "OEM", "CP", "WINDOWS", "IBM", "MS"}) {
        if (StripPrefix(s, prefix, rest)) {
            if (AllDigits(rest))
                return FromNumber(rest);
            if (rest.empty() && prefix == "ANSI")
                return "CP1252"; // the Windows code page of Western Europe
            if (rest.empty() && prefix == "OEM")
                return "CP437"; // the DOS code page of the US
        }
    }
    for (const std::string_view prefix : {"ISO-8859", "ISO8859", "ISO_8859", "ISO 8859", "8859"})
        if (StripPrefix(s, prefix, rest) && AllDigits(rest))
            return "ISO-8859-" + std::string(rest);
    if (u == "LATIN1" || u == "LATIN-1")
        return "ISO-8859-1";
    // Anything else iconv knows by that name (KOI8-R, BIG5, GBK, ...).
    if (u.find_first_of("/\\") == std::string::npos && KnownToIconv(u))
        return u;
    return "";
}

std::string CodePageFromLanguageDriver(int nDriver) {
    for (const Driver &d : kDrivers)
        if (d.byte == nDriver)
            return d.name;
    return "";
}

int ReadLanguageDriver(const std::string &dbfPath) {
    FILE *fp = std::fopen(dbfPath.c_str(), "rb");
    if (fp == nullptr)
        return -1;
    unsigned char header[32];
    const bool bOk = std::fread(header, 1, sizeof header, fp) == sizeof header;
    std::fclose(fp);
    return bOk ? header[29] : -1;
}

EncodingChoice ChooseEncoding(const Layer &layer, const std::string &override) {
    EncodingChoice c;
    if (!override.empty()) {
        const std::string fromCpgForm = CodePageFromCpg(override);
        c.name = fromCpgForm.empty() ? override : fromCpgForm;
        c.source = "--encoding";
        return c;
    }
    const SideFile cpg = ReadLayerSideFile(layer, ".cpg");
    if (cpg.Usable()) {
        c.name = CodePageFromCpg(cpg.text);
        if (!c.name.empty()) {
            c.source = "from " + cpg.name;
            return c;
        }
        c.note = cpg.name + " names no code page the tool knows (" + Printable(cpg.text.substr(0, 256)) + ")";
    }
    const int nDriver = ReadLanguageDriver(layer.File(".dbf"));
    c.name = CodePageFromLanguageDriver(nDriver);
    if (!c.name.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02X", nDriver);
        c.source = std::string("from the language driver byte ") + hex + " of " + layer.Name(".dbf");
        return c;
    }
    c.name = "UTF-8";
    c.bAssumed = true;
    c.source = "assumed: the layer names no code page; text that is not valid UTF-8 is read as Latin-1";
    return c;
}

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
            continue;
        }
        const size_t n = Utf8SequenceLength(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

TextDecoder::TextDecoder(const EncodingChoice &choice, std::string dbfName)
    : bAssumed_(choice.bAssumed), name_(choice.name), dbf_(std::move(dbfName)) {
    bUtf8_ = name_ == "UTF-8";
    if (bUtf8_) {
        bAsciiCompatible_ = true;
        return;
    }
    cd_ = iconv_open("UTF-8", name_.c_str());
    if (cd_ == reinterpret_cast<iconv_t>(-1))
        throw ToolError("unknown encoding '" + name_ + "' (" + choice.source +
                        "; iconv -l lists the names this system knows)");
    // Code pages that spell printable ASCII as ASCII let plain text pass
    // without a conversion.
    std::string ascii;
    for (char c = 0x20; c < 0x7F; c++)
        ascii += c;
    bAsciiCompatible_ = FromCodePage(ascii) == ascii;
}

TextDecoder::~TextDecoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd_);
}

std::string_view TextDecoder::Decode(std::string_view in) {
    if (bAsciiCompatible_) {
        size_t i = 0;
        while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80)
            i++;
        if (i == in.size())
            return in;
    }
    return bUtf8_ ? FromUtf8(in) : FromCodePage(in);
}

std::string_view TextDecoder::FromUtf8(std::string_view in) {
    if (IsValidUtf8(in))
        return in;
    if (!bToldLatin1_) {
        bToldLatin1_ = true;
        std::fprintf(stderr, "shpio: %s: text that is not valid UTF-8 is read as Latin-1 (%s; --encoding NAME "
                             "names the code page)\n",
                     dbf_.c_str(), bAssumed_ ? "the layer names no code page" : "the layer says UTF-8");
    }
    buf_.clear();
    size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        const size_t n = c < 0x80 ? 1 : Utf8SequenceLength(in, i);
        if (n > 0) {
            buf_.append(in.substr(i, n));
            i += n;
        } else {
            buf_ += static_cast<char>(0xC0 | (c >> 6));
            buf_ += static_cast<char>(0x80 | (c & 0x3F));
            i++;
        }
    }
    return buf_;
}

std::string_view TextDecoder::FromCodePage(std::string_view in) {
    // At most 4 bytes of UTF-8 per input byte, and U+FFFD takes 3.
    buf_.resize(4 * in.size() + 4);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char *pIn = const_cast<char *>(in.data());
    size_t nIn = in.size();
    char *pOut = buf_.data();
    size_t nOut = buf_.size();
    bool bUndefined = false;
    while (nIn > 0) {
        if (iconv(cd_, &pIn, &nIn, &pOut, &nOut) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            const size_t nDone = static_cast<size_t>(pOut - buf_.data());
            buf_.resize(buf_.size() * 2);
            pOut = buf_.data() + nDone;
            nOut = buf_.size() - nDone;
            continue;
        }
        // A byte the code page does not define (EILSEQ), or a sequence cut
        // off at the end (EINVAL): U+FFFD, and on with the next byte.
        bUndefined = true;
        if (nOut < 3) {
            const size_t nDone = static_cast<size_t>(pOut - buf_.data());
            buf_.resize(buf_.size() + 16);
            pOut = buf_.data() + nDone;
            nOut = buf_.size() - nDone;
        }
        std::memcpy(pOut, kReplacement, 3);
        pOut += 3;
        nOut -= 3;
        pIn++;
        nIn--;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    buf_.resize(static_cast<size_t>(pOut - buf_.data()));
    if (bUndefined && !bToldUndefined_) {
        bToldUndefined_ = true;
        std::fprintf(stderr, "shpio: %s: bytes that %s does not define are written as U+FFFD\n", dbf_.c_str(),
                     name_.c_str());
    }
    return buf_;
}

} // namespace shpio_tool
