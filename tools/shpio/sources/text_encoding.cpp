/*
 * Decides which code page a layer's texts are in and converts them to UTF-8. ChooseEncoding takes
 * the first source that gives a name and records where it came from; a TextDecoder is then built
 * from that choice and holds one library decoder for its lifetime. What a conversion had to change
 * comes back as flags, which go either to a callback or to standard error.
 */
#include "sources/text_encoding.h"

#include <climits>
#include <cstdio>

#include "sinks/output.h"

namespace shpio_tool {

std::string CodePageFromCpg(std::string_view text) {
    char szName[SHPIO_CODE_PAGE_NAME_SIZE];
    // The library takes the length as an int, so a longer text is cut to INT_MAX.
    const int nLength = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
    return DBFCodePageFromCpg(text.data(), nLength, szName, sizeof szName) == 1 ? std::string(szName) : "";
}

std::string CodePageFromLanguageDriver(int nDriver) {
    const char *pszName = DBFCodePageFromLanguageDriver(nDriver);
    return pszName != nullptr ? pszName : "";
}

EncodingChoice ChooseEncoding(const Layer &layer, DBFHandle hDBF, const std::string &override) {
    EncodingChoice c;
    if (!override.empty()) {
        const std::string fromCpgForm = CodePageFromCpg(override);
        // A name not known in .cpg form is kept as given; whether it can be used shows only when a
        // TextDecoder is made from it.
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
        // The note stays in c while the search goes on, so it accompanies whichever source is
        // chosen below.
        c.note = cpg.name + " names no code page the tool knows (" + Printable(cpg.text.substr(0, 256)) + ")";
    }
    const int nDriver = hDBF != nullptr ? DBFGetLanguageDriver(hDBF) : -1;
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

TextDecoder::TextDecoder(const EncodingChoice &choice, std::string dbfName)
    : bAssumed_(choice.bAssumed), name_(choice.name), dbf_(std::move(dbfName)) {
    decoder_ = DBFCreateTextDecoder(name_.c_str());
    // The destructor does not run after a throw here, but there is no decoder to free either.
    if (decoder_ == nullptr)
        throw ToolError("unknown encoding '" + name_ + "' (" + choice.source +
                        "; iconv -l lists the names this system knows)");
}

// Copies the name, not the decoder: each object makes and destroys its own, so the two share no
// conversion buffer.
TextDecoder::TextDecoder(const TextDecoder &same, std::function<void(int nFlags)> report)
    : report_(std::move(report)), bAssumed_(same.bAssumed_), name_(same.name_), dbf_(same.dbf_) {
    decoder_ = DBFCreateTextDecoder(name_.c_str());
    if (decoder_ == nullptr)
        throw ToolError(dbf_ + ": " + LibraryReason("cannot make a decoder of " + name_));
}

TextDecoder::~TextDecoder() { DBFDestroyTextDecoder(decoder_); }

std::string_view TextDecoder::Decode(std::string_view in) {
    int nLength = 0, nFlags = 0;
    if (in.size() > INT_MAX)
        throw ToolError(dbf_ + ": a text of more than 2 GiB");
    const char *psz = DBFDecodeText(decoder_, in.data(), static_cast<int>(in.size()), &nLength, &nFlags);
    if (psz == nullptr)
        throw ToolError(dbf_ + ": " + SHPIOGetLastErrorMessage());
    // A callback replaces the message entirely; without one, Tell prints it.
    if (nFlags != 0 && report_)
        report_(nFlags);
    else if (nFlags != 0)
        Tell(nFlags);
    return std::string_view(psz, static_cast<size_t>(nLength));
}

// The two flags are tested separately, so one decode can print both messages.
void TextDecoder::Tell(int nFlags) {
    if ((nFlags & SHPIO_TEXT_LATIN1) != 0 && !bToldLatin1_) {
        bToldLatin1_ = true;
        std::fprintf(stderr, "shpio: %s: text that is not valid UTF-8 is read as Latin-1 (%s; --encoding NAME "
                             "names the code page)\n",
                     dbf_.c_str(), bAssumed_ ? "the layer names no code page" : "the layer says UTF-8");
    }
    if ((nFlags & SHPIO_TEXT_REPLACED) != 0 && !bToldUndefined_) {
        bToldUndefined_ = true;
        std::fprintf(stderr, "shpio: %s: bytes that %s does not define are written as U+FFFD\n", dbf_.c_str(),
                     name_.c_str());
    }
}

} // namespace shpio_tool
