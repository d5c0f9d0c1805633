/*
 * Walks GeoJSON text and hands its features, one at a time, to a FeatureSink, over input that is
 * mapped where it can be and read into memory where it cannot. Read refuses other formats, tells
 * whether the input holds one text per line, and then goes line by line, by the members of a
 * FeatureCollection cut out at their brackets, or over the text as a whole. These ways meet in
 * Feature and GeometryObject, which fill shared buffers that Emit passes to the sink. Strings in
 * them point into the input, the parser or the Impl's own texts, so a sink copies what it keeps.
 */
#include "sources/geojson_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sources/layer.h"
#include "sinks/table.h"

namespace shpio_tool {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// InputBuffer

void InputBuffer::Allocate(size_t size) {
    // The file's bytes are left uninitialised for the caller to fill. Only the padding is zeroed:
    // simdjson loads whole blocks and may read that far past the last byte.
    owned_.reset(new char[size + simdjson::SIMDJSON_PADDING]);
    std::memset(owned_.get() + size, 0, simdjson::SIMDJSON_PADDING);
    data_ = owned_.get();
    size_ = size;
    capacity_ = size + simdjson::SIMDJSON_PADDING;
}

// Copies the text, so the caller's memory may go afterwards. The copy is skipped for size 0, where
// data may be null and memcpy must not be given it.
InputBuffer::InputBuffer(const char *data, size_t size) {
    Allocate(size);
    if (size > 0)
        std::memcpy(owned_.get(), data, size);
}

namespace {

// Standard input copied to a temporary file (unlinked at once), so that a
// pipe is mapped like a file and costs disk, not memory.  Returns its file
// descriptor, positioned anywhere.
int SpoolStandardInput() {
    // An empty TMPDIR counts as unset; otherwise the file would be made in the root directory.
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/shpio-stdin-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        throw ToolError("cannot keep standard input in a temporary file in " + path.substr(0, path.rfind('/')) +
                        ": " + ErrnoText(errno));
    // The name goes while the descriptor stays open, so the file lives as long as the descriptor
    // or a mapping of it, and nothing is left behind however the program ends.
    unlink(path.c_str());
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before close, which may set errno itself and hide why the read failed.
            const int err = errno;
            close(fd);
            throw ToolError("cannot read standard input: " + ErrnoText(err));
        }
        if (n == 0)
            return fd;
        // write may take fewer bytes than it is given, so the rest of the chunk is offered again
        // from where it stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t k = write(fd, chunk.data() + done, static_cast<size_t>(n - done));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                // A write that takes nothing sets no errno; it is reported as a full disk instead
                // of being tried for ever.
                const int err = k < 0 ? errno : ENOSPC;
                close(fd);
                throw ToolError("cannot keep standard input in a temporary file: " + ErrnoText(err));
            }
            done += k;
        }
    }
}

} // namespace

// The path "-" means standard input. A regular file that is not empty is mapped; pipes, devices,
// empty files and failed mappings are read into memory by the code at the end. Either way the
// buffer ends in zeroed padding. Failures throw ToolError.
InputBuffer::InputBuffer(const std::string &path) {
    const bool bStdin = path == "-";
    const int fd = bStdin ? SpoolStandardInput() : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ToolError(CannotOpen(path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        throw ToolError(CannotOpen(path, err));
    }
    const auto size = static_cast<size_t>(st.st_size);
    const long nPage = sysconf(_SC_PAGESIZE);
    const size_t page = nPage > 0 ? static_cast<size_t>(nPage) : 4096;
    page_ = page;
    if (S_ISREG(st.st_mode) && size > 0) {
        // Zeroed pages for the file and its padding, with the file mapped
        // over their start: the bytes past its end read as zeros.
        const size_t nFilePages = (size + page - 1) / page * page;
        // With pages of 4096 bytes and 64 bytes of padding, a file of 4096 bytes gives nFilePages
        // = 4096 and nTotal = 8192. Mapping the file alone would leave no page behind its last
        // byte, and the parser's read into the padding would fault.
        const size_t nTotal = (size + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
        void *base = mmap(nullptr, nTotal, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            // MAP_FIXED replaces the start of the reserved range in place, so the anonymous pages
            // after it stay next to the file's.
            void *file = mmap(base, nFilePages, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
            if (file != MAP_FAILED) {
                // A mapping outlives the descriptor it was made from.
                close(fd);
                madvise(base, nFilePages, MADV_SEQUENTIAL);
                map_ = base;
                mapBytes_ = nTotal;
                data_ = static_cast<const char *>(base);
                released_ = data_;
                size_ = size;
                // The capacity counts the readable bytes after the text as well. The parsing
                // methods subtract their offset from it to tell simdjson how far it may read.
                capacity_ = nTotal;
                return;
            }
            munmap(base, nTotal);
        }
    }
    // Not mappable (or empty): read it.
    if (bStdin)
        lseek(fd, 0, SEEK_SET);
    // From here the stream owns the descriptor, and fclose closes both.
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        close(fd);
        throw ToolError(CannotOpen(path, errno));
    }
    std::string all;
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
        all.append(chunk, n);
    const bool bFailed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (bFailed)
        throw ToolError("cannot read " + path);
    Allocate(all.size());
    std::memcpy(owned_.get(), all.data(), all.size());
}

void InputBuffer::Release(const char *p) const {
    // Only the file's own pages, and in steps large enough that the calls
    // cost nothing next to the reading.
    constexpr size_t kStep = size_t(2) << 20;
    // Only a mapping can be given back, since its pages can be read from the file again; text held
    // in owned_ would be lost. A pointer outside the input is ignored.
    if (map_ == nullptr || p < data_ || p > data_ + size_)
        return;
    // Rounded down to a page, so that the page p lies in stays: with pages of 4096 bytes an offset
    // of 10000 gives 8192.
    const char *upTo = data_ + static_cast<size_t>(p - data_) / page_ * page_;
    if (upTo < released_) {
        released_ = upTo; // a new walk from further back
        return;
    }
    // Less than 2 MiB since the last call: released_ stays where it is, so the distance adds up
    // over many small calls until one madvise covers it all.
    if (static_cast<size_t>(upTo - released_) < kStep)
        return;
    // The pages leave memory but the addresses stay valid. A later read of them, by a second walk
    // or for a property text kept from an earlier feature, brings them back from the file.
    madvise(const_cast<char *>(released_), static_cast<size_t>(upTo - released_), MADV_DONTNEED);
    released_ = upTo;
}

InputBuffer::~InputBuffer() {
    // Text held in owned_ is freed by that member itself.
    if (map_ != nullptr)
        munmap(map_, mapBytes_);
}

// Clearing the vectors keeps their capacity, so one Geometry used for feature after feature soon
// stops allocating.
void Geometry::Clear() {
    kind = GeometryKind::kNone;
    bZ = false;
    x.clear();
    y.clear();
    z.clear();
    partStarts.clear();
    holes.clear();
    note.clear();
}

// Takes exactly YYYY-MM-DD, with no time, sign or blanks, and only days the Gregorian calendar
// has.
bool IsIsoDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9')
            return false;
    const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    const int m = (s[5] - '0') * 10 + (s[6] - '0');
    const int d = (s[8] - '0') * 10 + (s[9] - '0');
    // February has 29 days here; the leap year test below turns the 29th down in other years. For
    // 1900-02-29 the year divides by 100 but not by 400, so it is refused, while 2000-02-29 is
    // taken.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1])
        return false;
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(m == 2 && d == 29 && !bLeap);
}

// ---------------------------------------------------------------------------
// The walk

namespace {

enum class TopType { kFeatureCollection, kFeature, kGeometry, kOther };

// Names are compared exactly, case included, as GeoJSON's are. GeometryObject also uses this to
// check the type of a nested geometry.
TopType TopTypeOf(std::string_view t) {
    if (t == "FeatureCollection")
        return TopType::kFeatureCollection;
    if (t == "Feature")
        return TopType::kFeature;
    if (t == "Point" || t == "MultiPoint" || t == "LineString" || t == "MultiLineString" || t == "Polygon" ||
        t == "MultiPolygon" || t == "GeometryCollection")
        return TopType::kGeometry;
    return TopType::kOther;
}

// Offset of the first byte that starts no valid UTF-8 sequence, or size.
size_t FirstInvalidUtf8(const char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead bytes C0 and C1 are left out because they could only begin an overlong form of
        // an ASCII character, and those above F4 because they would pass U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is reported at its lead byte, and the loop
        // below never reads past n.
        if (i + len > n)
            return i;
        for (size_t k = 1; k < len; k++) {
            const auto c = static_cast<unsigned char>(p[i + k]);
            if ((c & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The lead byte alone does not settle these: E0 80 80 decodes to 0, an overlong form, and
        // ED A0 80 to D800, a surrogate, which UTF-8 may not hold.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += len;
    }
    return n;
}

// Beyond JSON's white space this takes 0x1E, the record separator that RFC 8142 puts before each
// text of a GeoJSON text sequence. SkipJsonBlank leaves it out, as between the tokens of one text
// it is not allowed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\x1e'; }

const char *SkipJsonBlank(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        p++;
    return p;
}

// After the opening quote of a string: the byte after its closing quote
// (one not escaped by an odd number of backslashes), or end.
const char *StringEnd(const char *p, const char *end) {
    for (;;) {
        const auto *q = static_cast<const char *>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (q == nullptr)
            return end;
        // Counts the backslashes right before the quote. In a\\" there are two, which escape each
        // other, so the quote closes the string; in a\" there is one, and the search goes on after
        // the quote. The count stops at p, so it never runs into what was scanned before.
        const char *b = q;
        while (b > p && b[-1] == '\\')
            b--;
        if ((q - b) % 2 == 0)
            return q + 1;
        p = q + 1;
    }
}

// At '{' or '[': the byte after the bracket that closes it, or end.  Only
// brackets and quotes are looked at (sixteen bytes at a time where the
// machine can), the rest is left to the parser, which checks the value
// whole.
const char *ContainerEnd(const char *p, const char *end) {
    // Both kinds of bracket share one depth, so [} would count as closed here; the parser refuses
    // it when the piece is parsed. A depth that never returns to 0 gives end.
    int64_t depth = 0;
    while (p < end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            // '[' and '{' differ in one bit, as do ']' and '}'.
            const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
            const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                                            _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
            // One bit for each of the sixteen bytes, the lowest for the first, so the loop meets
            // the brackets and quotes in the order of the text.
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            const char *next = p + 16;
            while (mask != 0) {
                const char *c = p + __builtin_ctz(mask);
                mask &= mask - 1;
                if (*c == '"') {
                    // Brackets inside a string must not count, so the rest of the block is dropped
                    // and the scan resumes after the closing quote, which may lie within this
                    // block or far beyond it.
                    next = StringEnd(c + 1, end);
                    break;
                }
                if (*c == '{' || *c == '[')
                    depth++;
                else if (--depth == 0)
                    return c + 1;
            }
            p = next;
            continue;
        }
#endif
        // Byte by byte for the last bytes, where a load of sixteen would pass the end, and for the
        // whole text on machines without SSE2.
        const char c = *p++;
        if (c == '"')
            p = StringEnd(p, end);
        else if (c == '{' || c == '[')
            depth++;
        else if ((c == '}' || c == ']') && --depth == 0)
            return p;
    }
    return end;
}

// The end of the value that starts at p: a string's, an object's or an
// array's closing byte, else (a number or a literal) the first byte that
// cannot be in one.
const char *ValueEnd(const char *p, const char *end) {
    if (p >= end)
        return end;
    if (*p == '"')
        return StringEnd(p + 1, end);
    if (*p == '{' || *p == '[')
        return ContainerEnd(p, end);
    // Stops at a delimiter without checking what it passed over. When p is at a delimiter already,
    // the value is empty, and parsing it reports that there is no JSON text.
    while (p < end && *p != ',' && *p != ']' && *p != '}' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
        p++;
    return p;
}

} // namespace

// One parser with its one open document, and the buffers the current feature is gathered in.
// simdjson's on-demand documents are read forward as they are walked, and a new iterate on the
// parser invalidates the document and the strings from the one before. Two texts open at once
// therefore need two Impls.
struct GeoJsonReader::Impl {
    explicit Impl(const InputBuffer &in) : input(in) {}

    const InputBuffer &input;
    const char *begin = nullptr; // the first byte after a UTF-8 byte order mark
    od::parser parser;
    simdjson::dom::parser domParser;
    od::document doc;
    const char *docStart = nullptr; // first byte of the document being read
    const char *lineBase = nullptr; // the line counting starts here ...
    int64_t baseLine = 1;           // ... as this line
    FeatureSink *sink = nullptr;
    bool bProbing = false;  // telling the input's form: failures are expected
    bool bSurvey = false;   // positions are counted, their numbers not read
    std::string *crsName = nullptr;
    int64_t index = 0;
    Geometry geometry;
    Geometry part; // a member of a GeometryCollection
    std::vector<Property> properties;
    // A deque, since properties hold views of these strings: push_back leaves a deque's elements
    // where they are, while a growing vector would move them and leave the views dangling. The
    // same holds for notes.
    std::deque<std::string> jsonTexts;
    std::deque<std::string> notes; // of property values, per feature
    std::string_view propertiesText;

    // The properties of a text checked before.
    void PropertiesAgain(std::string_view text) {
        properties.clear();
        jsonTexts.clear();
        notes.clear();
        if (text.empty() || text[0] == 'n')
            return; // none, or null
        // Places in messages count from the start of this text, not of the input. It was checked
        // by the first walk, so a failure here is not expected.
        lineBase = text.data();
        baseLine = 1;
        // simdjson asks how many bytes from the text's start may be read. What follows the text in
        // the input serves as its padding, so nothing is copied; this is why the text must lie
        // within the input.
        const size_t nCap = input.Capacity() - static_cast<size_t>(text.data() - input.Data());
        if (const auto err = parser.iterate(text.data(), text.size(), nCap).get(doc))
            FailWhole(err, text.data(), text.size());
        Properties(Get<od::value>(doc.get_value(), "properties"));
    }

    // "line L, column C" of a place in the input.
    std::string Place(const char *p) const {
        const char *base = lineBase;
        const char *end = input.Data() + input.Size();
        if (p == nullptr || p < base)
            p = base;
        if (p > end)
            p = end;
        int64_t line = baseLine;
        const char *lineStart = base;
        for (const char *q = base; q < p; q++)
            if (*q == '\n') {
                line++;
                lineStart = q + 1;
            }
        return "line " + std::to_string(line) + ", column " + std::to_string(p - lineStart + 1);
    }

    // The token the parser would read next. After a value was walked this is the comma or bracket
    // behind it, so callers that want the value's own end trim the blanks before it. At the end of
    // the document there is no such token, and the end of the input stands in.
    const char *Here() {
        const char *p = nullptr;
        if (doc.current_location().get(p) != simdjson::SUCCESS)
            return input.Data() + input.Size();
        return p;
    }

    [[noreturn]] void Fail(const std::string &what, const char *at = nullptr) {
        if (bProbing)
            throw InputError(what); // no place needed
        throw InputError(Place(at != nullptr ? at : Here()) + ": " + what);
    }

    // Turns the parser's error code into words; expected names what the caller wanted, and is used
    // where the code says no more than that something else was found.
    [[noreturn]] void Fail(simdjson::error_code e, const char *expected) {
        switch (e) {
        case simdjson::INCORRECT_TYPE:
            Fail(std::string("expected ") + expected);
        case simdjson::NUMBER_ERROR:
            Fail("a number that does not fit a double, or is not written as JSON writes numbers");
        case simdjson::DEPTH_ERROR:
            Fail("arrays and objects nested too deeply");
        case simdjson::STRING_ERROR:
            Fail("a string with an invalid escape");
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR:
            Fail("an invalid literal (expected true, false or null)");
        default:
            Fail(std::string("invalid JSON where ") + expected + " should be (" + simdjson::error_message(e) + ")");
        }
    }

    // Takes the value out of a simdjson result, or throws through Fail. Nearly all reads go
    // through here, so a parser error surfaces at the step that meets it.
    template <typename T, typename R> T Get(R &&result, const char *expected) {
        T v;
        if (const auto e = std::move(result).get(v))
            Fail(e, expected);
        return v;
    }

    // A number; integers too long for 64 bits are taken as written (the
    // parser gives no double for them).  A number no double can hold, too
    // large (1e400) or so small that it would read as 0 (1e-400), sets
    // outOfRange to its text (and gives infinity or 0); the callers say so.
    std::string_view outOfRange;
    double Number(od::value v, const char *expected = "a number") {
        // Emptied on each call, so a caller has to look at it before it reads the next number.
        outOfRange = {};
        double d = 0;
        const auto err = v.get_double().get(d);
        std::string_view token = v.raw_json_token();
        // The raw token reaches up to the next token, so it may end in blanks that are no part of
        // the number.
        while (!token.empty() && IsBlank(token.back()))
            token.remove_suffix(1);
        if (err == simdjson::SUCCESS) {
            // A result of 0 is true only when the digits before the exponent are all zeros. 1e-400
            // has the mantissa "1", so its 0 is a loss and gets reported; 0e5 and -0.0 are real
            // zeros.
            const std::string_view mantissa = token.substr(0, token.find_first_of("eE"));
            if (d == 0 && mantissa.find_first_of("123456789") != std::string_view::npos)
                outOfRange = token;
            return d;
        }
        if (err == simdjson::NUMBER_ERROR && token.find_first_of(".eE") == std::string_view::npos &&
            IsJsonNumber(token) && token.size() < 400)
            return std::strtod(std::string(token).c_str(), nullptr);
        if (err == simdjson::NUMBER_ERROR && IsJsonNumber(token)) {
            outOfRange = token;
            return token[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        }
        Fail(err, expected);
    }

    // What the callers say of the number outOfRange holds: "a number too
    // large for a double (1e400)".
    std::string OutOfRangeText(const char *pszWhat) const {
        std::string text(outOfRange.substr(0, 40));
        if (outOfRange.size() > 40)
            text += "...";
        const std::string_view mantissa = outOfRange.substr(0, outOfRange.find_first_of("eE"));
        // The sign is looked for after the mantissa only, so a negative number is not taken for a
        // small one: 1e-400 has a minus in its exponent, while in -1e400 the only minus belongs to
        // the mantissa.
        const bool bSmall = mantissa.size() < outOfRange.size() &&
                            outOfRange.find('-', mantissa.size()) != std::string_view::npos;
        return std::string(pszWhat) + (bSmall ? " too small for a double, which would read it as 0 ("
                                              : " too large for a double (") +
               text + ")";
    }

    void IsNull(od::value &v) {
        bool b = false;
        if (v.is_null().get(b) != simdjson::SUCCESS || !b)
            Fail("an invalid literal (expected null)");
    }

    // Walk a value we do not use, so that invalid JSON in it is found too.
    void Skip(od::value v, int depth = 0) {
        // On-demand parsing checks a value as it is read, so each kind is read with its own getter
        // and the result dropped. Member names are unescaped as well, which finds invalid escapes
        // in them.
        const od::json_type t = Get<od::json_type>(v.type(), "a JSON value");
        switch (t) {
        case od::json_type::array:
            for (auto el : Get<od::array>(v.get_array(), "an array"))
                Skip(Get<od::value>(el, "a JSON value"), depth + 1);
            break;
        case od::json_type::object:
            for (auto f : Get<od::object>(v.get_object(), "an object")) {
                od::field field = Get<od::field>(f, "a member");
                (void)Get<std::string_view>(field.unescaped_key(), "a member name");
                Skip(field.value(), depth + 1);
            }
            break;
        case od::json_type::number:
            (void)Number(v);
            break;
        case od::json_type::string:
            (void)Get<std::string_view>(v.get_string(), "a string");
            break;
        case od::json_type::boolean:
            (void)Get<bool>(v.get_bool(), "true or false");
            break;
        case od::json_type::null:
            IsNull(v);
            break;
        }
    }

    // ---- geometry -------------------------------------------------------

    // A position: two or three numbers (more are left out).  An empty
    // array is taken (and false returned) only where bEmptyOk says so: a
    // Point may be empty.
    bool Position(od::value v, Geometry &g, bool bEmptyOk = false) {
        // Taken before the array is opened, so that a message points at the position itself and
        // not at what follows it.
        const char *at = Here();
        int n = 0;
        double c[3] = {0, 0, 0};
        od::array a = Get<od::array>(v.get_array(), "a position (an array of numbers)");
        if (bSurvey) {
            // The first walk needs only the number of coordinates; the
            // second one reads (and checks) them.
            n = static_cast<int>(std::min<size_t>(Get<size_t>(a.count_elements(), "a position"), 3));
        } else {
            for (auto el : a) {
                const double d = Number(Get<od::value>(el, "a number in a position"), "a number in a position");
                // The first reason is kept when several numbers are out of range. The vertex is
                // stored all the same; GeometryObject drops the whole geometry at its end because
                // a note is set.
                if (!outOfRange.empty() && g.note.empty())
                    g.note = OutOfRangeText("a coordinate");
                // Numbers after the third are still read, and so checked, but not stored.
                if (n < 3)
                    c[n] = d;
                n++;
            }
        }
        if (n == 0 && bEmptyOk)
            return false;
        if (n < 2)
            Fail("a position needs at least two numbers, this one has " + std::to_string(n), at);
        g.x.push_back(c[0]);
        g.y.push_back(c[1]);
        g.z.push_back(c[2]);
        // One position with a third number makes the whole geometry one with z; those without keep
        // the 0 from c.
        if (n >= 3)
            g.bZ = true;
        return true;
    }

    // Positions of a line or ring; the number read.
    size_t Positions(od::value v, Geometry &g, const char *expected) {
        // g may already hold earlier parts, so the count is the growth of x, to which each
        // position adds exactly one.
        const size_t nBefore = g.x.size();
        for (auto el : Get<od::array>(v.get_array(), expected))
            Position(Get<od::value>(el, "a position"), g);
        return g.x.size() - nBefore;
    }

    void Line(od::value v, Geometry &g) {
        const char *at = Here();
        const int nStart = static_cast<int>(g.x.size());
        const size_t n = Positions(v, g, "a line (an array of positions)");
        if (n == 0)
            return; // an empty line adds nothing
        if (n < 2)
            Fail("a line needs at least two positions, this one has 1", at);
        // Recorded only once the line has proved to hold vertices, so that no part start points at
        // an empty part.
        g.partStarts.push_back(nStart);
    }

    void Ring(od::value v, Geometry &g, bool bHole) {
        const char *at = Here();
        const size_t nStart = g.x.size();
        const size_t n = Positions(v, g, "a ring (an array of positions)");
        if (n == 0)
            return;
        // z takes part in the comparison: a ring that returns to its first x and y at another
        // height counts as open, and its first vertex is added once more.
        const bool bClosed = g.x[nStart] == g.x.back() && g.y[nStart] == g.y.back() && g.z[nStart] == g.z.back();
        if (!bClosed) { // close it, as readers of shapefiles expect
            g.x.push_back(g.x[nStart]);
            g.y.push_back(g.y[nStart]);
            g.z.push_back(g.z[nStart]);
        }
        // Counts after closing: three corners left open become four vertices and pass, while A, B,
        // A is closed already and fails with three. When positions are only counted their
        // coordinates are all 0, each ring looks closed and none gets its last vertex, so the test
        // would refuse an open triangle that is valid.
        if (!bSurvey && g.x.size() - nStart < 4)
            Fail("a ring needs at least four positions (three corners and the first again), this one has " +
                     std::to_string(n),
                 at);
        g.partStarts.push_back(static_cast<int>(nStart));
        g.holes.push_back(bHole ? 1 : 0);
    }

    // GeoJSON puts the outer ring first and the holes after it. Each polygon of a MultiPolygon
    // starts over here, so its first ring is an outer one again.
    void Polygon(od::value v, Geometry &g) {
        bool bFirst = true;
        for (auto el : Get<od::array>(v.get_array(), "a polygon (an array of rings)")) {
            Ring(Get<od::value>(el, "a ring"), g, !bFirst);
            bFirst = false;
        }
    }

    // Appends the positions by the nesting that type calls for, then sets the kind from what was
    // stored. Coordinates that are empty arrays leave kNone, which is a null shape and no error.
    void Coordinates(std::string_view type, od::value v, Geometry &g) {
        if (type == "Point") {
            if (Position(v, g, true))
                g.kind = GeometryKind::kPoint; // else an empty point
        } else if (type == "MultiPoint") {
            if (Positions(v, g, "an array of positions") > 0)
                g.kind = GeometryKind::kMultiPoint;
        } else if (type == "LineString") {
            Line(v, g);
        } else if (type == "MultiLineString") {
            for (auto el : Get<od::array>(v.get_array(), "an array of lines"))
                Line(Get<od::value>(el, "a line"), g);
        } else if (type == "Polygon") {
            Polygon(v, g);
        } else { // MultiPolygon
            for (auto el : Get<od::array>(v.get_array(), "an array of polygons"))
                Polygon(Get<od::value>(el, "a polygon"), g);
        }
        if (type == "LineString" || type == "MultiLineString")
            g.kind = g.partStarts.empty() ? GeometryKind::kNone : GeometryKind::kLine;
        else if (type == "Polygon" || type == "MultiPolygon")
            g.kind = g.partStarts.empty() ? GeometryKind::kNone : GeometryKind::kPolygon;
    }

    // Members of a GeometryCollection of one family are stored together;
    // points and multipoints make a multipoint.
    void Merge(Geometry &g, const Geometry &m) {
        // Empty members add nothing. Once a note is set the collection is to become null, so
        // further members are not gathered.
        if (m.kind == GeometryKind::kNone || !g.note.empty())
            return;
        auto family = [](GeometryKind k) { return k == GeometryKind::kPoint ? GeometryKind::kMultiPoint : k; };
        if (g.kind != GeometryKind::kNone && family(g.kind) != family(m.kind)) {
            g.note = "a GeometryCollection of more than one kind of geometry";
            return;
        }
        const int nOffset = static_cast<int>(g.x.size());
        g.x.insert(g.x.end(), m.x.begin(), m.x.end());
        g.y.insert(g.y.end(), m.y.begin(), m.y.end());
        g.z.insert(g.z.end(), m.z.begin(), m.z.end());
        // Part starts count from the member's own first vertex and are moved behind those already
        // stored: after a line of 3 vertices, a second line's start 0 becomes 3.
        for (const int s : m.partStarts)
            g.partStarts.push_back(s + nOffset);
        g.holes.insert(g.holes.end(), m.holes.begin(), m.holes.end());
        g.bZ = g.bZ || m.bZ;
        // A first member that is no point gives its own kind; otherwise points become a
        // multipoint. A first single point is set back to a point below, and a second one makes
        // the kind a multipoint again, with two vertices.
        g.kind = g.kind == GeometryKind::kNone && m.kind != GeometryKind::kPoint ? m.kind : family(m.kind);
        if (g.kind == GeometryKind::kMultiPoint && m.kind == GeometryKind::kPoint && g.x.size() == 1 &&
            nOffset == 0)
            g.kind = GeometryKind::kPoint; // a collection of one point
    }

    void ParseGeometry(od::value v, Geometry &g, int depth) {
        g.Clear();
        if (Get<od::json_type>(v.type(), "a geometry") == od::json_type::null) {
            (void)Get<bool>(v.is_null(), "null");
            return;
        }
        // Here() still points at the opening brace, because asking for the type does not move the
        // parser.
        const char *at = Here();
        od::object o = Get<od::object>(v.get_object(), "a geometry object or null");
        GeometryObject(o, at, g, depth);
    }

    void GeometryObject(od::object &o, const char *at, Geometry &g, int depth) {
        g.Clear();
        // The type decides how the coordinates are read but may come after them. So it is looked
        // up first, wherever it is, and the object is then rewound with reset() and walked in the
        // order of the input.
        auto typeField = o.find_field_unordered("type");
        if (typeField.error() == simdjson::NO_SUCH_FIELD)
            Fail("a geometry without a \"type\"", at);
        const std::string type(Get<std::string_view>(Get<od::value>(typeField, "a type").get_string(),
                                                      "a geometry type name"));
        if (TopTypeOf(type) != TopType::kGeometry)
            Fail("unknown geometry type \"" + type + "\"", at);
        const bool bCollection = type == "GeometryCollection";
        (void)Get<bool>(o.reset(), "a geometry");
        bool bFound = false;
        for (auto f : o) {
            od::field field = Get<od::field>(f, "a member");
            const std::string_view key = Get<std::string_view>(field.unescaped_key(), "a member name");
            if (!bCollection && key == "coordinates") {
                Coordinates(type, field.value(), g);
                bFound = true;
            } else if (bCollection && key == "geometries") {
                // The outermost geometry has depth 0, so 17 collections may lie within one another
                // and the eighteenth is refused. Each level is a recursion through ParseGeometry,
                // and the limit keeps the stack in bounds.
                if (depth > 16)
                    Fail("GeometryCollections nested too deeply");
                // Local to the call, as a nested collection has members of its own to gather.
                // ParseGeometry clears it for each member.
                Geometry member;
                for (auto el : Get<od::array>(field.value().get_array(), "an array of geometries")) {
                    ParseGeometry(Get<od::value>(el, "a geometry"), member, depth + 1);
                    // A member that cannot be stored makes the whole collection null, with the
                    // member's reason; Merge then takes no more.
                    if (!member.note.empty() && g.note.empty())
                        g.note = member.note;
                    Merge(g, member);
                }
                bFound = true;
            } else {
                Skip(field.value());
            }
        }
        if (!bFound)
            Fail(std::string("a ") + type + " without \"" + (bCollection ? "geometries" : "coordinates") + "\"", at);
        // A geometry with a note is given to the sink as null with the reason beside it. Its
        // vertices go, since some may be infinite or only a part of the input's. The note is
        // copied first because Clear empties it too.
        if (!g.note.empty()) {
            const std::string note = g.note;
            g.Clear();
            g.note = note;
        }
    }

    // ---- properties -----------------------------------------------------

    PropertyValue Value(od::value v) {
        PropertyValue pv;
        switch (Get<od::json_type>(v.type(), "a value")) {
        case od::json_type::null:
            IsNull(v);
            break;
        case od::json_type::boolean:
            pv.kind = PropertyValue::kBool;
            pv.bValue = Get<bool>(v.get_bool(), "true or false");
            break;
        case od::json_type::number: {
            std::string_view token = v.raw_json_token();
            while (!token.empty() && IsBlank(token.back()))
                token.remove_suffix(1);
            pv.dfValue = Number(v);
            pv.text = token;
            // Told by the spelling, not by the value: 5 is an integer, while 5.0 and 5e0 are
            // numbers.
            pv.kind = token.find_first_of(".eE") == std::string_view::npos ? PropertyValue::kInteger
                                                                            : PropertyValue::kNumber;
            if (!outOfRange.empty()) {
                // The message is kept in notes, which owns the string that pv.note points to until
                // Emit clears it. pv is reset to kNull so that no infinity or false 0 reaches a
                // table.
                notes.push_back(OutOfRangeText("a number") + "; written as null");
                pv = PropertyValue();
                pv.note = notes.back();
            }
            break;
        }
        case od::json_type::string:
            pv.kind = PropertyValue::kString;
            pv.text = Get<std::string_view>(v.get_string(), "a string");
            break;
        case od::json_type::array:
        case od::json_type::object: {
            // Nested values are kept as their JSON text: walked (so that
            // they are checked) and then minified.
            const char *start = Here();
            Skip(v);
            const char *end = Here();
            // Here() is now at the token after the value, so the blanks between the two are cut
            // off.
            while (end > start && IsBlank(end[-1]))
                end--;
            // Minified text is never longer than its source, so the source's length is enough;
            // resize then cuts it to what was written.
            std::string text(static_cast<size_t>(end - start), '\0');
            size_t n = 0;
            if (simdjson::minify(start, text.size(), text.data(), n) != simdjson::SUCCESS)
                Fail("invalid JSON in this value", start);
            text.resize(n);
            jsonTexts.push_back(std::move(text));
            pv.kind = PropertyValue::kJson;
            pv.text = jsonTexts.back();
            break;
        }
        }
        return pv;
    }

    void Properties(od::value v) {
        if (Get<od::json_type>(v.type(), "properties") == od::json_type::null) {
            (void)Get<bool>(v.is_null(), "null");
            return;
        }
        for (auto f : Get<od::object>(v.get_object(), "an object or null for \"properties\"")) {
            od::field field = Get<od::field>(f, "a member");
            Property p;
            p.key = Get<std::string_view>(field.unescaped_key(), "a property name");
            p.value = Value(field.value());
            // A name that occurs twice gives two entries, in the order of the input.
            properties.push_back(p);
        }
    }

    void Emit() {
        // The sink gets references to the shared buffers, valid during this call only. The views
        // in properties go together with the texts they point to. The index runs on across the
        // lines of newline-delimited input.
        sink->Feature(index++, geometry, properties);
        properties.clear();
        jsonTexts.clear();
        notes.clear();
    }

    // ---- features -------------------------------------------------------

    void Feature(od::object o, const char *at) {
        (void)at;
        // All that is left of the feature before is dropped first, since either member may be
        // absent: without "geometry" the feature has a null one, without "properties" it has none.
        propertiesText = {};
        geometry.Clear();
        properties.clear();
        jsonTexts.clear();
        notes.clear();
        for (auto f : o) {
            od::field field = Get<od::field>(f, "a member");
            const std::string_view key = Get<std::string_view>(field.unescaped_key(), "a member name");
            if (key == "geometry")
                ParseGeometry(field.value(), geometry, 0);
            else if (key == "properties") {
                // The raw text is kept next to the parsed values so that a sink can hold on to
                // this small view and have it parsed again later through ParseProperties.
                const char *start = Here();
                Properties(field.value());
                const char *end = Here();
                while (end > start && IsBlank(end[-1]))
                    end--;
                propertiesText = std::string_view(start, static_cast<size_t>(end - start));
            }
            else if (key == "type")
                (void)Get<std::string_view>(field.value().get_string(), "\"Feature\"");
            else
                Skip(field.value());
        }
        // Called after the last member, so a fault within the feature throws before the sink hears
        // of it, and the order of the members does not matter.
        Emit();
    }

    // The type of an object, which may be its last member.
    std::string TypeOf(od::object &o, const char *at) {
        auto typeField = o.find_field_unordered("type");
        if (typeField.error() == simdjson::NO_SUCH_FIELD)
            Fail("an object without a \"type\" (expected a FeatureCollection, a Feature or a geometry)", at);
        std::string type(Get<std::string_view>(Get<od::value>(typeField, "a type").get_string(), "a type name"));
        (void)Get<bool>(o.reset(), "an object");
        return type;
    }

    void CrsMember(od::value v) {
        // {"type":"name","properties":{"name":"urn:ogc:def:crs:..."}}
        if (Get<od::json_type>(v.type(), "a crs") != od::json_type::object) {
            // A crs of null or any other kind that is not an object names no system; it is walked
            // for its faults only.
            Skip(v);
            return;
        }
        for (auto f : Get<od::object>(v.get_object(), "a crs")) {
            od::field field = Get<od::field>(f, "a member");
            const std::string_view key = Get<std::string_view>(field.unescaped_key(), "a member name");
            od::value pv = field.value();
            if (key != "properties" || Get<od::json_type>(pv.type(), "crs properties") != od::json_type::object) {
                Skip(pv);
                continue;
            }
            for (auto g : Get<od::object>(pv.get_object(), "crs properties")) {
                od::field inner = Get<od::field>(g, "a member");
                const std::string_view k = Get<std::string_view>(inner.unescaped_key(), "a member name");
                od::value iv = inner.value();
                if (k == "name" && Get<od::json_type>(iv.type(), "a name") == od::json_type::string)
                    *crsName = std::string(Get<std::string_view>(iv.get_string(), "a name"));
                else
                    Skip(iv);
            }
        }
    }

    // Walks a collection within a document that was parsed whole, such as one on a single line of
    // newline-delimited input. A collection that is the entire input goes through StreamCollection
    // instead.
    void Collection(od::object o) {
        for (auto f : o) {
            od::field field = Get<od::field>(f, "a member");
            const std::string_view key = Get<std::string_view>(field.unescaped_key(), "a member name");
            if (key == "features") {
                for (auto el : Get<od::array>(field.value().get_array(), "an array of features")) {
                    od::value fv = Get<od::value>(el, "a feature");
                    const char *at = Here();
                    od::object fo = Get<od::object>(fv.get_object(), "a Feature object");
                    const std::string type = TypeOf(fo, at);
                    if (type != "Feature")
                        Fail("expected a Feature, found \"" + type + "\"", at);
                    Feature(fo, at);
                }
            } else if (key == "crs") {
                CrsMember(field.value());
            } else {
                Skip(field.value());
            }
        }
    }

    // One JSON text: a FeatureCollection, a Feature or a geometry.
    void Document(const char *start, size_t len) {
        docStart = start;
        // The padding is whatever follows in the input, such as the next line, or the zeros behind
        // its end.
        const size_t nCap = input.Capacity() - static_cast<size_t>(start - input.Data());
        const auto err = parser.iterate(start, len, nCap).get(doc);
        if (err)
            FailWhole(err, start, len);
        const char *at = start;
        od::object o = Get<od::object>(doc.get_object(), "a FeatureCollection, a Feature or a geometry object");
        const std::string type = TypeOf(o, at);
        switch (TopTypeOf(type)) {
        case TopType::kFeatureCollection:
            Collection(o);
            break;
        case TopType::kFeature:
            Feature(o, at);
            break;
        case TopType::kGeometry:
            // The document is the geometry of one feature.
            propertiesText = {};
            geometry.Clear();
            properties.clear();
            jsonTexts.clear();
            GeometryObject(o, at, geometry, 0);
            Emit();
            break;
        case TopType::kOther:
            Fail("unknown type \"" + type + "\" (expected a FeatureCollection, a Feature or a geometry)", at);
        }
        AtEnd();
    }

    // Nothing but white space may follow the text.
    void AtEnd() {
        const char *p = nullptr;
        // Being able to name a current token means that something is left; at the end of the
        // document simdjson gives an error here instead.
        if (doc.current_location().get(p) == simdjson::SUCCESS)
            Fail("more after the end of the JSON text", p);
    }

    // Faults the parser finds before the walk starts (its first stage).
    [[noreturn]] void FailWhole(simdjson::error_code e, const char *start, size_t len) {
        switch (e) {
        case simdjson::UTF8_ERROR:
            // The parser says only that the text is not UTF-8; the scan finds the byte, so that
            // the message can give its line and column.
            Fail("bytes that are not UTF-8", start + FirstInvalidUtf8(start, len));
        case simdjson::UNESCAPED_CHARS: {
            const char *p = start;
            while (p < start + len && !(static_cast<unsigned char>(*p) < 0x20 && *p != '\t' && *p != '\n' && *p != '\r'))
                p++;
            Fail("a control character inside a string", p);
        }
        case simdjson::UNCLOSED_STRING:
            Fail("a string that is not closed", start + len);
        case simdjson::EMPTY:
            Fail("no JSON text", start);
        case simdjson::CAPACITY:
            Fail("the input is too large for the parser", start);
        case simdjson::MEMALLOC:
            // Running out of memory is no fault of the input, so it is not reported as an
            // InputError.
            throw std::bad_alloc();
        default:
            Fail(std::string("invalid JSON (") + simdjson::error_message(e) + ")", start);
        }
    }

    // ---- newline-delimited input ----------------------------------------

    // The first line holds a whole JSON text of its own and another text
    // follows: the input is one text per line.
    bool DetectLines() {
        const char *p = begin;
        const char *end = p + input.Size();
        while (p < end && IsBlank(*p))
            p++;
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // No line break at all: a single text, to be read as a whole or as a collection. The same
        // goes for a first text with nothing but blanks after it.
        if (nl == nullptr)
            return false;
        const char *q = nl;
        while (q < end && IsBlank(*q))
            q++;
        if (q == end)
            return false; // one line only
        // The first line must hold a whole JSON object of its own.
        const size_t nCap = input.Capacity() - static_cast<size_t>(p - input.Data());
        // Only the first line is parsed. JSON spread over lines often has just a brace there,
        // which is no whole object, and the answer is no.
        if (parser.iterate(p, static_cast<size_t>(nl - p), nCap).get(doc) != simdjson::SUCCESS)
            return false;
        bProbing = true;
        try {
            lineBase = p;
            od::value v = Get<od::value>(doc.get_value(), "a value");
            if (Get<od::json_type>(v.type(), "a value") != od::json_type::object)
                return false;
            Skip(v);
            // Two objects on the first line are not one text per line.
            AtEnd();
        } catch (const InputError &) {
            bProbing = false;
            return false;
        }
        bProbing = false;
        return true;
    }

    void ReadLines() {
        const char *p = begin;
        const char *end = input.Data() + input.Size();
        int64_t line = 1;
        while (p < end) {
            // The lines before this one are done with, so their memory can go before the next is
            // parsed.
            input.Release(p);
            current = p;
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *lineEnd = nl != nullptr ? nl : end;
            const char *s = p;
            while (s < lineEnd && IsBlank(*s))
                s++;
            if (s < lineEnd) {
                // Set for each line, so that Place scans only this line and still gives its number
                // in the input. It is the line's start and not s, so blanks in front count in the
                // column.
                lineBase = p;
                baseLine = line;
                Document(s, static_cast<size_t>(lineEnd - s));
            }
            p = nl != nullptr ? nl + 1 : end;
            // Blank lines are passed over but still counted, which keeps the line numbers of later
            // messages right.
            line++;
        }
    }

    // ---- a FeatureCollection, feature by feature -----------------------
    //
    // The parser's index of a text takes about as much memory as the text:
    // a collection is cut into its members and its features, found by
    // their brackets, and each is parsed on its own, so that memory holds
    // one feature at a time and the input behind the walk goes back.

    // One value of the input, [start, start + len), as the document.
    void Slice(const char *start, size_t len) {
        // Each call reuses the parser: strings and values from the slice before end here, so a
        // caller copies what it needs longer.
        docStart = start;
        const size_t nCap = input.Capacity() - static_cast<size_t>(start - input.Data());
        if (const auto err = parser.iterate(start, len, nCap).get(doc))
            FailWhole(err, start, len);
    }

    // Walk the document, whatever it holds (a value alone too), so that
    // invalid JSON in it is found.
    void SkipDocument() {
        // A document that is a lone scalar cannot be taken as an od::value, so numbers, strings
        // and literals are read from the document itself, and only arrays and objects go on to
        // Skip.
        switch (Get<od::json_type>(doc.type(), "a JSON value")) {
        case od::json_type::array:
        case od::json_type::object:
            Skip(Get<od::value>(doc.get_value(), "a JSON value"));
            break;
        case od::json_type::number: {
            double d = 0;
            const auto err = doc.get_double().get(d);
            std::string_view token;
            if (err == simdjson::NUMBER_ERROR && doc.raw_json_token().get(token) == simdjson::SUCCESS) {
                while (!token.empty() && IsBlank(token.back()))
                    token.remove_suffix(1);
                // The parser gives no double for such an integer, but it is valid JSON, and the
                // value is not used.
                if (token.find_first_of(".eE") == std::string_view::npos && IsJsonNumber(token))
                    break; // an integer past 64 bits
            }
            if (err)
                Fail(err, "a number");
            break;
        }
        case od::json_type::string:
            (void)Get<std::string_view>(doc.get_string(), "a string");
            break;
        case od::json_type::boolean:
            (void)Get<bool>(doc.get_bool(), "true or false");
            break;
        case od::json_type::null: {
            bool b = false;
            if (doc.is_null().get(b) != simdjson::SUCCESS || !b)
                Fail("an invalid literal (expected null)");
            break;
        }
        }
    }

    // The collection at p (its '{'); false, having emitted nothing, when
    // the object is no FeatureCollection (it is then read whole).
    bool StreamCollection(const char *open, const char *end) {
        const char *p = SkipJsonBlank(open + 1, end);
        // An object without members has no type; it is left to Document, which says so.
        if (p < end && *p == '}')
            return false;
        bool bCollection = false, bTyped = false, bStreamed = false;
        const char *features = nullptr;
        for (;;) {
            if (p >= end || *p != '"')
                Fail("expected a member name in double quotes", p);
            const char *keyEnd = StringEnd(p + 1, end);
            // The name is parsed as a document of its own so that escapes in it are resolved, and
            // copied because the slice of its value reuses the parser.
            Slice(p, static_cast<size_t>(keyEnd - p));
            const std::string key(Get<std::string_view>(doc.get_string(), "a member name"));
            p = SkipJsonBlank(keyEnd, end);
            if (p >= end || *p != ':')
                Fail("expected : after a member name", p);
            p = SkipJsonBlank(p + 1, end);
            const char *valueEnd = nullptr;
            // The features are emitted right away only when the type is already known to be
            // FeatureCollection. Otherwise a text that turns out to be something else would have
            // been partly emitted before it is read again as a whole.
            if (key == "features" && bCollection && !bStreamed) {
                valueEnd = StreamFeatures(p, end);
                bStreamed = true;
            } else if (key == "features") {
                // Before "type": found now, walked once the type is known.
                valueEnd = ValueEnd(p, end);
                // Only the place is kept. ValueEnd runs through the whole array by its brackets,
                // and the array is read a second time once the type is known.
                features = p;
            } else {
                valueEnd = ValueEnd(p, end);
                Slice(p, static_cast<size_t>(valueEnd - p));
                if (key == "type" && !bTyped) {
                    bTyped = true;
                    bCollection = Get<std::string_view>(doc.get_string(), "a type name") == "FeatureCollection";
                    if (!bCollection)
                        return false;
                } else if (key == "crs" && *p == '{') {
                    CrsMember(Get<od::value>(doc.get_value(), "a crs"));
                } else {
                    SkipDocument();
                }
                // A value like 1 2 would otherwise pass with only its first half read.
                AtEnd();
            }
            p = SkipJsonBlank(valueEnd, end);
            if (p < end && *p == ',') {
                p = SkipJsonBlank(p + 1, end);
                continue;
            }
            if (p < end && *p == '}')
                break;
            Fail(p < end ? "expected , or } after a member of the FeatureCollection"
                         : "a FeatureCollection that is not closed",
                 p);
        }
        if (!bCollection)
            return false; // no type: the whole text says what it lacks
        // The walk goes back to the array here. InputBuffer::Release notices the step back and
        // starts to count from there.
        if (features != nullptr && !bStreamed)
            StreamFeatures(features, end); // "features" came before "type"
        p = SkipJsonBlank(p + 1, end);
        if (p < end)
            Fail("more after the end of the JSON text", p);
        return true;
    }

    // The features of the array at p; returns the byte after it.
    const char *StreamFeatures(const char *p, const char *end) {
        if (*p != '[') {
            // Parsed for the message alone: anything that does not begin with a bracket fails
            // here, with its place, so the code below can rely on p being at one.
            Slice(p, static_cast<size_t>(ValueEnd(p, end) - p));
            (void)Get<od::array>(doc.get_array(), "an array of features");
        }
        p = SkipJsonBlank(p + 1, end);
        if (p < end && *p == ']')
            return p + 1;
        for (;;) {
            // The brackets only tell where the feature ends; whether it is valid JSON shows when
            // the slice is parsed.
            const char *featureEnd = ValueEnd(p, end);
            current = p;
            // Called with the start of the feature about to be read, so the pages it lies on are
            // kept.
            input.Release(p);
            Slice(p, static_cast<size_t>(featureEnd - p));
            const char *at = p;
            od::object fo = Get<od::object>(doc.get_object(), "a Feature object");
            const std::string type = TypeOf(fo, at);
            if (type != "Feature")
                Fail("expected a Feature, found \"" + type + "\"", at);
            Feature(fo, at);
            AtEnd();
            // A comma must be followed by another feature: after a trailing one the next value is
            // empty and is refused as missing JSON text.
            p = SkipJsonBlank(featureEnd, end);
            if (p < end && *p == ',') {
                p = SkipJsonBlank(p + 1, end);
                continue;
            }
            if (p < end && *p == ']')
                return p + 1;
            Fail(p < end ? "expected , or ] after a feature" : "an array of features that is not closed", p);
        }
    }

    const char *current = nullptr; // the feature being read, for progress
};

GeoJsonReader::GeoJsonReader(const InputBuffer &input) : input_(input), impl_(std::make_unique<Impl>(input)) {}

// Defined here, where Impl is a complete type, which the unique_ptr needs in order to delete it.
GeoJsonReader::~GeoJsonReader() = default;

std::string_view GeoJsonReader::PropertiesText() const { return impl_->propertiesText; }

// A sink may call this from within Feature, while the walk's parser is in the middle of a
// document, so a second Impl, made on the first call, does the parsing. The result and its views
// last until the next call. The text has to be one that PropertiesText gave, as it must lie within
// the input.
const std::vector<Property> &GeoJsonReader::ParseProperties(std::string_view text) {
    if (!again_)
        again_ = std::make_unique<Impl>(input_);
    again_->PropertiesAgain(text);
    return again_->properties;
}

void GeoJsonReader::CountCoordinatesOnly() { impl_->bSurvey = true; }

namespace {

// Input that is plainly something else than GeoJSON, named as what it is
// (the JSON parser would stop at some byte of it with a puzzling reason).
void RefuseOtherFormats(const char *p, size_t n) {
    // The length is tested first, so a short input is not read past its end. The signatures are
    // tried before the search for zero bytes, because zip files and shapefiles hold such bytes too
    // and would get the vaguer message.
    const auto starts = [&](const char *magic, size_t k) { return n >= k && std::memcmp(p, magic, k) == 0; };
    if (starts("PK\x03\x04", 4) || starts("PK\x05\x06", 4))
        throw InputError("a zip file, not GeoJSON (shpio geojson reads a layer inside a zip; a GeoJSON file "
                         "inside one is to be unpacked first)");
    if (starts("\x00\x00\x27\x0A", 4))
        throw InputError("a shapefile, not GeoJSON (shpio geojson converts a layer to GeoJSON)");
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2))
        throw InputError("UTF-16 text (a byte order mark), not UTF-8 as GeoJSON is (RFC 8259: convert it with "
                         "iconv -f UTF-16 -t UTF-8)");
    // JSON text holds no raw zero bytes, so one near the start is enough to tell binary data; the
    // search stops at 4096 bytes to stay cheap on large files.
    const size_t nLook = std::min<size_t>(n, 4096);
    if (const void *zero = std::memchr(p, '\0', nLook))
        throw InputError("binary data, not GeoJSON (a zero byte at offset " +
                         std::to_string(static_cast<const char *>(zero) - p) + ")");
}

} // namespace

void GeoJsonReader::Read(FeatureSink &sink) {
    Impl &m = *impl_;
    m.bSurvey = false;
    m.sink = &sink;
    m.crsName = &crsName_;
    // Numbering starts over, so a second walk gives each feature the index it had in the first.
    m.index = 0;
    // A UTF-8 byte order mark, which some programs write, is passed over.
    m.begin = input_.Data();
    size_t nSize = input_.Size();
    if (nSize >= 3 && std::memcmp(m.begin, "\xEF\xBB\xBF", 3) == 0) {
        // Places count from after the mark, so the first visible character is column 1.
        m.begin += 3;
        nSize -= 3;
    }
    RefuseOtherFormats(m.begin, nSize);
    m.lineBase = m.begin;
    m.baseLine = 1;
    bLines_ = m.DetectLines();
    if (bLines_) {
        m.ReadLines();
        m.bSurvey = false;
        return;
    }
    const char *p = m.begin;
    const char *end = p + nSize;
    while (p < end && IsBlank(*p))
        p++;
    if (p == end)
        throw InputError("line 1, column 1: no JSON text (the input is empty)");
    // StreamCollection returns false for a lone Feature, a geometry or an object without a type,
    // before it has emitted anything. Document then reads the text again from its start and emits
    // the feature or says what is wrong.
    if (*p != '{' || !m.StreamCollection(p, end)) {
        m.current = m.begin;
        m.Document(m.begin, nSize);
    }
    m.bSurvey = false;
}

uint64_t GeoJsonReader::BytesRead() const {
    // Progress goes by the start of the feature or line being read, and is 0 until the walk has
    // come to one.
    return impl_->current != nullptr ? static_cast<uint64_t>(impl_->current - input_.Data()) : 0;
}

} // namespace shpio_tool
