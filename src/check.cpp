// The layer check: what is wrong with a layer, file by file and record by
// record, in the words shpio check prints.  The files are only read.
//
// The records are read through the library's own handles (opened on the
// files' streams, so that reasons name the files as the caller names
// them); the bytes the handles do not expose (file and record headers, the
// counts at the start of a record, the .dbf header lengths) are read
// through a window of the file.  Every count and length read is checked in
// 64-bit arithmetic against the size of the file before it is used, so the
// work follows the bytes the files hold.  The library is built without
// exceptions: memory comes from its allocator, and running out of it makes
// the check fail with its reason.

#include "shpio.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common.h"
#include "growing.h"
#include "indexscan.h"
#include "readat.h"
#include "reason.h"
#include "shprecord.h"
#include "stream.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace shpio;

namespace {

// ReadSideFile asks for at most one byte more than this limit, which is enough to tell a side file
// of exactly 65536 bytes, still accepted, from one of 65537, refused as too large.
constexpr size_t kMaxSideFileBytes = 64 * 1024;
// VertexExtents counts a measure only when it is greater than this, so -1e39 is left out. A NaN
// measure fails the comparison as well.
constexpr double kNoDataM = -1e38;

// ---------------------------------------------------------------------------
// Texts

// A text built piece by piece, printf style, from the library's allocator.
// A failed growth is remembered (Failed) and later pieces are dropped.
class Builder {
  public:
    Builder() = default;
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;
    ~Builder() { MemFree(p_); }
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void Add(const char *pszFormat, ...) {
        va_list args, copy;
        va_start(args, pszFormat);
        // The formatting runs twice, once to learn the length and once to write, and vsnprintf
        // uses up the argument list it is given. The measuring pass therefore works on a copy and
        // leaves args fresh for the second.
        va_copy(copy, args);
        const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
        va_end(copy);
        // Room counts the terminator itself, so a successful answer for n leaves the n + 1 bytes
        // the second pass needs. A negative n is a formatting error and marks the text as failed,
        // just as a failed growth does.
        if (n >= 0 && Room(static_cast<size_t>(n)))
            std::vsnprintf(p_ + n_, static_cast<size_t>(n) + 1, pszFormat, args), n_ += static_cast<size_t>(n);
        else
            bFailed_ = true;
        va_end(args);
    }
    void Put(const char *p, size_t n) {
        if (!Room(n)) {
            bFailed_ = true;
            return;
        }
        std::memcpy(p_ + n_, p, n);
        n_ += n;
        p_[n_] = '\0';
    }
    // The result is never null, even before the first piece. The pointer holds only until the next
    // piece is added, because growth may move the buffer.
    const char *c_str() const { return p_ ? p_ : ""; }
    size_t Size() const { return n_; }
    bool Failed() const { return bFailed_; }
    // The buffer is kept for reuse, and so is the failure flag: a text that once lost a piece
    // stays failed after Clear. CheckValues relies on this when it looks at its reused text a
    // single time, at the end.
    void Clear() { n_ = 0; if (p_) p_[0] = '\0'; }

  private:
    // Makes room for n more bytes and the terminator. Growth takes twice what is needed: five
    // bytes into an empty text need 6 and get 12, so six more fit without another allocation (5 +
    // 6 + 1 = 12). p_ and cap_ change only once a new block is there, and after one failure every
    // later call is refused.
    bool Room(size_t n) {
        if (bFailed_)
            return false;
        if (n_ + n + 1 <= cap_)
            return true;
        const size_t nCap = (n_ + n + 1) * 2;
        void *q = GrowBuffer(p_, nCap);
        if (q == nullptr)
            return false;
        p_ = static_cast<char *>(q);
        cap_ = nCap;
        return true;
    }
    char *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
    bool bFailed_ = false;
};

// The shortest text that reads back as the same double ("0.1", "1e+21").
struct Num {
    // The text lives inside the object, so a temporary such as Num(v).sz can be passed straight to
    // Builder::Add: the temporary lasts until the end of the full expression, when Add has already
    // copied the characters.
    char sz[32];
    explicit Num(double v) {
        // to_chars writes no terminator, so one byte is held back for it. The shortest form of a
        // double takes at most 24 characters, as in -2.2250738585072014e-308, so the conversion
        // cannot run out of room here.
        const auto r = std::to_chars(sz, sz + sizeof sz - 1, v);
        *r.ptr = '\0';
    }
};

// "no such file", "permission denied", ... for an errno value.
void ErrnoText(int nErrno, char *pszOut, size_t nOut) {
    const char *psz = nullptr;
    switch (nErrno) {
    case ENOENT: psz = "no such file"; break;
    case EACCES:
    case EPERM: psz = "permission denied"; break;
    case EISDIR: psz = "is a directory"; break;
    case ENOTDIR: psz = "a folder on its path is not a folder"; break;
    case ENOMEM: psz = "out of memory"; break;
    default: break;
    }
    if (psz != nullptr) {
        std::snprintf(pszOut, nOut, "%s", psz);
        return;
    }
    SystemErrorText(nErrno, pszOut, nOut);
    // The system's texts may begin with a capital, while these texts follow a colon or stand in
    // brackets within a sentence. Only an ASCII capital is changed.
    if (pszOut[0] >= 'A' && pszOut[0] <= 'Z')
        pszOut[0] = static_cast<char>(pszOut[0] - 'A' + 'a');
}

// Carries the text for an errno value by itself, so that it can be built as a temporary among the
// arguments of Fail or Builder::Add, like Num and TypeLabel.
struct ErrnoName {
    char sz[160];
    explicit ErrnoName(int nErrno) { ErrnoText(nErrno, sz, sizeof sz); }
};

// Text in double quotes with C escapes for quotes, backslashes and control
// characters.
void PutQuoted(Builder &b, const char *psz) {
    static const char kHex[] = "0123456789abcdef";
    b.Put("\"", 1);
    for (const char *p = psz; *p; p++) {
        // The byte is taken as unsigned because a signed char would make the bytes from 0x80 up
        // negative, hence below 0x20, and non-ASCII text would be escaped. As it is, such bytes
        // pass through unchanged.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            const char e[2] = {'\\', *p};
            b.Put(e, 2);
        } else if (c == '\n') {
            b.Put("\\n", 2);
        } else if (c == '\t') {
            b.Put("\\t", 2);
        } else if (c == '\r') {
            b.Put("\\r", 2);
        } else if (c < 0x20 || c == 0x7F) {
            // The two hex digits come from the high and low half of the byte: 0x1B gives kHex[1]
            // and kHex[11], written as \x1b.
            const char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            b.Put(e, 4);
        } else {
            b.Put(p, 1);
        }
    }
    b.Put("\"", 1);
}

// Side-file text as it is, but without its trailing white space and with
// control characters (but tab) as '?', so that it cannot disturb a terminal.
void PutPrintable(Builder &b, const char *p, size_t n) {
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\n' || p[n - 1] == '\r' || p[n - 1] == '\t'))
        n--;
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        b.Put((c < 0x20 && c != '\t') || c == 0x7F ? "?" : p + i, 1);
    }
}

// ---------------------------------------------------------------------------
// Bytes

uint32_t BE32(const unsigned char *p) { return GetBE32(p); }
int32_t LE32(const unsigned char *p) { return GetLE32(p, HostIsBigEndian()); }
// These readers depend on the host's byte order being known already. SHPIOCheckLayer and
// SHPParseFileHeader call SetHostByteOrder first for that reason.
double LEDouble(const unsigned char *p) { return GetLEDouble(p, HostIsBigEndian()); }

// The 100-byte header of a .shp or .shx, its fields and its bytes.
struct FileHeader : SHPFileHeader {
    FileHeader() : SHPFileHeader{} {}
    // The raw bytes are kept beside the parsed fields because CheckShxHeader compares the bounds
    // of the two headers byte by byte.
    unsigned char abyRaw[kHeaderBytes] = {};
};

// p must hold kHeaderBytes readable bytes. They are copied, so the header stays good after the
// window that p points into has moved on. The result of the parse needs no look, since neither of
// its argument errors can occur with these arguments.
void ParseFileHeader(const unsigned char *p, FileHeader &h) {
    std::memcpy(h.abyRaw, p, kHeaderBytes);
    SHPParseFileHeader(p, kHeaderBytes, &h);
}

// One file of the layer, read through a window of its own.
class InputFile {
  public:
    InputFile() = default;
    // A copy would close fp_ and release the window a second time, so copying is ruled out.
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile() {
        ReleaseWindow(window_);
        if (fp_ != nullptr)
            std::fclose(fp_);
    }
    // 0, or the errno of the failed open.
    int Open(const char *pszPath) {
        fp_ = std::fopen(pszPath, "rb");
        if (fp_ == nullptr)
            return errno;
#if !defined(_WIN32)
        // On some systems fopen succeeds on a directory and only the reads fail. Asking fstat
        // gives the caller "is a directory" at once instead of a vague read error later. The
        // stream of a failed Open stays in fp_ and is closed by the destructor.
        struct stat st;
        if (fstat(fileno(fp_), &st) != 0)
            return errno;
        if (S_ISDIR(st.st_mode))
            return EISDIR;
#endif
        size_ = FileSize(fp_);
        if (size_ < 0)
            return EIO;
        source_ = SourceFor(fp_, true, &pos_, &lastIO_);
        return 0;
    }
    int64_t Size() const { return size_; }
    // Bytes [nOffset, nOffset + n) of the file; null when they lie outside
    // it or cannot be read (ReadFailed tells which).
    const unsigned char *Get(int64_t nOffset, int64_t n) {
        bReadFailed_ = false;
        // The bound is written as size_ - n because nOffset + n could overflow for a large offset.
        // In a file of 100 bytes, a request for 8 passes at offset 92 and is refused at 93. When n
        // exceeds the file, the right side is negative and any offset is refused.
        if (fp_ == nullptr || nOffset < 0 || n < 0 || nOffset > size_ - n)
            return nullptr;
        int nCode = 0;
        // The window is widened when a request is larger than its usual size, so one call can
        // return a whole side file. The pointer leads into the window, so callers take what they
        // need from it before their next Get on the same file.
        const unsigned char *p = WindowBytes(window_, source_, nOffset, n, n > kWindowBytes ? n : kWindowBytes, nCode);
        bReadFailed_ = p == nullptr;
        return p;
    }
    // Speaks of the last Get only, so it has to be asked before another one. Null with false here
    // means that the range lies outside the file, which is a matter of damage, while null with
    // true is an I/O failure.
    bool ReadFailed() const { return bReadFailed_; }
    // False covers both a file shorter than a header and a failed read. Run tells them apart with
    // ReadFailed, because the first is a finding and the second ends the check.
    bool ReadHeader(FileHeader &h) {
        const unsigned char *p = Get(0, kHeaderBytes);
        if (p == nullptr)
            return false;
        ParseFileHeader(p, h);
        return true;
    }

  private:
    FILE *fp_ = nullptr;
    int64_t size_ = 0;
    int64_t pos_ = -1;
    int lastIO_ = 0;
    FileSource source_;
    ReadWindow window_;
    bool bReadFailed_ = false;
};

// ---------------------------------------------------------------------------
// Shape types

// The families and sections of shprecord.h, as the checks ask for them.
bool TypeHasZ(int t) { return RecordHasZ(t); }
// A Z type counts as having measures too, since its records may carry an M section after the Z
// values. A record without that section is still sound: RecordLengthProblem accepts both lengths.
bool TypeHasM(int t) { return RecordHasZ(t) || RecordWritesM(t); }
bool IsPolygonType(int t) { return t == SHPT_POLYGON || t == SHPT_POLYGONZ || t == SHPT_POLYGONM; }
bool IsMultiPartType(int t) { return FamilyOf(t) == Family::kMultiPart; }
bool IsMultiPointType(int t) { return FamilyOf(t) == Family::kMultiPoint; }
bool IsPointType(int t) { return FamilyOf(t) == Family::kPoint; }
bool IsKnownType(int t) { return FamilyOf(t) != Family::kUnknown; }

// "Polygon (5)"
struct TypeLabel {
    char sz[64];
    explicit TypeLabel(int t) { std::snprintf(sz, sizeof sz, "%s (%d)", SHPTypeName(t), t); }
};

// ---------------------------------------------------------------------------
// Record layout, from the record's own bytes

// What the content of the record at nOffset (content of nContent bytes
// after its header) lacks for its shape type and counts; empty when it
// holds them.  *pbReadFailed is set when its bytes could not be read.
void RecordLayoutProblem(InputFile &in, int64_t nOffset, int64_t nContent, Builder &why) {
    // CheckRecord comes here only after the library refused the record, to find a reason it can
    // print. The tests go from the start of the content outwards: each length is established
    // before the bytes it covers are read. If no test fires, why stays empty and the caller uses a
    // general text.
    const int64_t nAt = nOffset + kRecordHeaderBytes;
    auto needs = [&](const char *pszWhat, int64_t nNeed) {
        why.Add("%s need %lld bytes of content, the record holds %lld", pszWhat, static_cast<long long>(nNeed),
                static_cast<long long>(nContent));
    };
    if (nContent < 4) {
        why.Add("the record is too short to hold a shape type (%lld bytes)", static_cast<long long>(nContent));
        return;
    }
    const unsigned char *p = in.Get(nAt, 4);
    if (p == nullptr) {
        why.Add("the record cannot be read");
        return;
    }
    const int nType = LE32(p);
    const int64_t nZ = TypeHasZ(nType) ? 1 : 0;
    if (IsPointType(nType)) {
        // A shape type of 4 bytes and two doubles make 20, and a Z value makes 28. The measure is
        // not asked for, since its absence does not keep the coordinates from being read.
        const int64_t nNeed = nType == SHPT_POINTZ ? 28 : 20;
        if (nContent < nNeed)
            needs("the coordinates", nNeed);
    } else if (IsMultiPointType(nType)) {
        if (nContent < 40)
            return needs("the box and point count", 40);
        // The count follows the 4-byte type and the box of four doubles, hence offset 36.
        if ((p = in.Get(nAt + 36, 4)) == nullptr)
            return why.Add("the record cannot be read");
        const int64_t n = LE32(p);
        if (n < 0)
            return why.Add("negative point count %lld", static_cast<long long>(n));
        // Computed in 64 bits, so the largest 32-bit count cannot overflow it. Three points need
        // 40 + 48 = 88 bytes. With Z there are also a range of 16 bytes and 8 bytes per point, 88
        // + 16 + 24 = 128.
        const int64_t nNeed = 40 + 16 * n + nZ * (16 + 8 * n);
        if (nContent < nNeed)
            needs(nZ ? "the points and Z values" : "the points", nNeed);
    } else if (IsMultiPartType(nType)) {
        if (nContent < 44)
            return needs("the box and counts", 44);
        if ((p = in.Get(nAt + 36, 8)) == nullptr)
            return why.Add("the record cannot be read");
        const int64_t nParts = LE32(p), nPoints = LE32(p + 4);
        if (nParts < 0)
            return why.Add("negative part count %lld", static_cast<long long>(nParts));
        if (nPoints < 0)
            return why.Add("negative point count %lld", static_cast<long long>(nPoints));
        // A multipatch has a second array of the same length after the part starts, the part
        // types, so each part costs 8 bytes instead of 4.
        const int64_t nPartBytes = 4 * nParts * (nType == SHPT_MULTIPATCH ? 2 : 1);
        // A polygon of one part and five points needs 44 + 4 + 80 = 128 bytes. The same shape with
        // Z needs 16 + 40 more, 184. Leaving here when the content is shorter also keeps the loop
        // below from reading part starts outside the record.
        const int64_t nNeed = 44 + nPartBytes + 16 * nPoints + nZ * (16 + 8 * nPoints);
        if (nContent < nNeed)
            return needs("the parts and points", nNeed);
        // Part starts must ascend and stay within the points.
        int32_t nPrevious = 0;
        // Equal starts pass, and so does a start equal to the point count: they mean an empty
        // part, which CheckParts reports for a record that could be read. For part 0 the order
        // test cannot fire, because the start is not negative and nPrevious is 0, so the message
        // never names a part before the first.
        for (int64_t i = 0; i < nParts; i++) {
            if ((p = in.Get(nAt + 44 + 4 * i, 4)) == nullptr)
                return why.Add("the part starts cannot be read");
            const int32_t nStart = LE32(p);
            if (nStart < 0)
                return why.Add("part %lld starts at vertex %d", static_cast<long long>(i), nStart);
            if (nStart < nPrevious)
                return why.Add("part starts out of order: part %lld starts at vertex %d, before part %lld (vertex %d)",
                               static_cast<long long>(i), nStart, static_cast<long long>(i - 1), nPrevious);
            if (nStart > nPoints)
                return why.Add("part %lld starts at vertex %d, past the %lld vertices", static_cast<long long>(i),
                               nStart, static_cast<long long>(nPoints));
            nPrevious = nStart;
        }
    }
}

// For a record whose content holds its shape: what is wrong with its
// content length (longer than the shape, or ending inside its M values).
void RecordLengthProblem(InputFile &in, int64_t nOffset, int64_t nContent, Builder &why) {
    // Called once SHPReadObject has accepted the record, so the counts are not tested again here.
    // When a read fails, why stays empty and no finding is made.
    const int64_t nAt = nOffset + kRecordHeaderBytes;
    const unsigned char *p = in.Get(nAt, 4);
    if (p == nullptr)
        return;
    const int nType = LE32(p);
    // nBase is what the shape must have and nMeasures the optional M section behind it. Exactly
    // two lengths are right for a type with measures: without the section, nBase, and with all of
    // it, nBase + nMeasures.
    int64_t nBase = 0, nMeasures = 0;
    const int64_t nZ = TypeHasZ(nType) ? 1 : 0;
    if (nType == SHPT_NULL) {
        nBase = 4;
    } else if (IsPointType(nType)) {
        nBase = 20 + 8 * nZ;
        nMeasures = 8;
    } else if (IsMultiPointType(nType)) {
        if ((p = in.Get(nAt + 36, 4)) == nullptr)
            return;
        const int64_t n = LE32(p);
        nBase = 40 + 16 * n + nZ * (16 + 8 * n);
        nMeasures = 16 + 8 * n;
    } else if (IsMultiPartType(nType)) {
        if ((p = in.Get(nAt + 36, 8)) == nullptr)
            return;
        const int64_t nParts = LE32(p), nPoints = LE32(p + 4);
        nBase = 44 + 4 * nParts * (nType == SHPT_MULTIPATCH ? 2 : 1) + 16 * nPoints + nZ * (16 + 8 * nPoints);
        nMeasures = 16 + 8 * nPoints;
    } else {
        return;
    }
    // A type without measures has one right length only, so all bytes past nBase count as surplus.
    if (!TypeHasM(nType))
        nMeasures = 0;
    // A PointZ has nBase 28 and nMeasures 8, so nFull is 36. Contents of 28 and 36 bytes pass, 32
    // ends inside the M value, and 40 is reported with 4 bytes beyond the shape.
    const int64_t nFull = nBase + nMeasures;
    if (nContent > nFull)
        why.Add("its content length of %lld bytes is longer than its shape, which takes %lld (the %lld bytes beyond "
                "belong to no shape)",
                static_cast<long long>(nContent), static_cast<long long>(nFull),
                static_cast<long long>(nContent - nFull));
    else if (nContent > nBase && nContent < nFull)
        why.Add("its content length of %lld bytes ends inside its M values, which take %lld bytes after the first %lld",
                static_cast<long long>(nContent), static_cast<long long>(nMeasures), static_cast<long long>(nBase));
}

// ---------------------------------------------------------------------------
// Extents

// Running minimum and maximum of one ordinate; NaN is not counted.
struct Extent {
    // The two values mean nothing while bAny is false. The zeros are placeholders and must not be
    // merged or compared.
    double dfMin = 0, dfMax = 0;
    bool bAny = false;
    void Add(double v) {
        if (std::isnan(v))
            return;
        if (!bAny) {
            dfMin = dfMax = v;
            bAny = true;
        } else {
            dfMin = v < dfMin ? v : dfMin;
            dfMax = v > dfMax ? v : dfMax;
        }
    }
    // Merging adds both ends of the other extent. An extent without values is skipped, as
    // otherwise its zeros would pull the result towards the origin.
    void Add(const Extent &e) {
        if (e.bAny) {
            Add(e.dfMin);
            Add(e.dfMax);
        }
    }
    // An extent without values lies within any range, so a layer of null shapes, or one whose
    // measures are all "no data", yields no bounds finding. The ends are inclusive. A NaN bound
    // fails the comparison and is therefore reported as soon as there is a value to compare.
    bool Within(double lo, double hi) const { return !bAny || (dfMin >= lo && dfMax <= hi); }
};

struct Extents {
    Extent x, y, z, m;
};

// The vertices' extents; measures below -1e38 ("no data") are not counted.
Extents VertexExtents(const SHPObject &obj) {
    // Z and M are gathered whatever the shape type is. Whether they matter is decided later by
    // type, in CheckBox for a record and in CheckHeaderBounds for a file.
    Extents e;
    for (int i = 0; i < obj.nVertices; i++) {
        e.x.Add(obj.padfX[i]);
        e.y.Add(obj.padfY[i]);
        e.z.Add(obj.padfZ[i]);
        if (obj.padfM[i] > kNoDataM)
            e.m.Add(obj.padfM[i]);
    }
    return e;
}

// ---------------------------------------------------------------------------
// Attribute values

// Why the stored text of a number or date field is no value a reader can
// take, into why; nothing for a sound, blank or null value.  False when
// memory ran out.
bool ValueProblem(const char *psz, char chType, Builder &why) {
    const size_t n = std::strlen(psz);
    double dfValue = 0;
    // The classifier takes the length as an int, so a longer text is cut to the largest int
    // instead of wrapping to a negative length.
    const int nClass = DBFClassifyFieldText(psz, n > INT32_MAX ? INT32_MAX : static_cast<int>(n), chType, &dfValue);
    const char *pszWhy = nullptr;
    switch (nClass) {
    case -1:
        return false;
    case DBFTEXT_NOT_A_NUMBER: pszWhy = ", which is not a number"; break;
    case DBFTEXT_OUT_OF_RANGE:
        // The classifier's value tells the two kinds of range error apart: it is 0 for a text such
        // as 1e-400, which vanishes, and not 0 for one such as 1e400.
        pszWhy = dfValue == 0 ? ", a number too small for a double (it would read as 0)"
                              : ", a number too large for a double";
        break;
    case DBFTEXT_NOT_A_DATE: pszWhy = ", which is not a date (YYYYMMDD)"; break;
    case DBFTEXT_NO_DAY: pszWhy = ", which is no day of the calendar"; break;
    default: return true;
    }
    // The text is a fragment such as: holds "12a", which is not a number. CheckValues puts the
    // field's name before it and the consequence for the outputs after it.
    why.Add("holds ");
    PutQuoted(why, psz);
    why.Add("%s", pszWhy);
    return true;
}

// 0, or the errno of the failed open; EINVAL for a file shorter than a
// table header.
int ReadTableLayout(InputFile &in, DBFHeaderLayout &t) {
    t.nFileBytes = in.Size();
    const unsigned char *h = in.Get(0, 32);
    // Null without a read failure means fewer than 32 bytes. EINVAL carries that to the callers,
    // which report a damaged table for it and not an I/O error.
    if (h == nullptr)
        return in.ReadFailed() ? EIO : EINVAL;
    t.nRecords = uint32_t(h[4]) | (uint32_t(h[5]) << 8) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 24);
    t.nHeaderLength = h[8] | (h[9] << 8);
    t.nRecordLength = h[10] | (h[11] << 8);
    // The fixed part and each descriptor take 32 bytes, and the integer division drops the byte
    // that ends the descriptors: a header length of 97 gives 65 / 32 = 2 fields. A length of 32 or
    // less gives none.
    t.nFields = t.nHeaderLength > 32 ? (t.nHeaderLength - 32) / 32 : 0;
    // Starts at 1 for the deletion flag in front of each record.
    t.nFieldBytes = 1;
    for (int i = 0; i < t.nFields; i++) {
        const unsigned char *d = in.Get(32 + 32 * static_cast<int64_t>(i), 32);
        // A descriptor that cannot be had ends the loop but is no error here. nDescriptorsHeld
        // then stays below nFields, and nFieldBytes covers only the descriptors seen, so the
        // caller has to compare the two counts before using it.
        if (d == nullptr)
            break;
        const char chType = static_cast<char>(d[11]);
        // For numbers, byte 16 is the width and byte 17 the count of decimals, so only the first
        // adds to the record. For other types the two bytes together are the width: 44 and 1 give
        // 44 + 256 = 300.
        t.nFieldBytes += (chType == 'N' || chType == 'F') ? d[16] : d[16] + 256 * d[17];
        t.nDescriptorsHeld++;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The check

enum FileId { kShp, kShx, kDbf, kPrj, kCpg, kFileCount };
// Indexed by FileId, so the rows must keep the order of that enum. The same order is needed in the
// apsGiven array of Resolve.
const char *const kExtensions[kFileCount][2] = {
    {".shp", ".SHP"}, {".shx", ".SHX"}, {".dbf", ".DBF"}, {".prj", ".PRJ"}, {".cpg", ".CPG"}};

// One entry of the check's result. iRecord counts from 0 and is -1 when the finding concerns the
// whole file. Both texts belong to the Checker, whose destructor frees them, and PackFindings
// copies them into the report.
struct Finding {
    int nSeverity;
    int iRecord;
    int nFile;
    char *pszMessage; // the library's allocator
    char *pszLine;    // the whole line when it is not the usual one, or null
};

// The bytes one record takes according to its index entry, its header included. nEnd is the first
// byte after it, so two neighbouring records share a boundary without overlapping.
struct Span {
    int64_t nStart, nEnd;
    int iRecord;
};

// This and the next two types release what they hold on each way out of a function, which the many
// early returns of the checks depend on.
struct ShpCloser {
    SHPHandle h = nullptr;
    ~ShpCloser() {
        if (h != nullptr)
            SHPClose(h);
    }
};
struct DbfCloser {
    DBFHandle h = nullptr;
    ~DbfCloser() {
        if (h != nullptr)
            DBFClose(h);
    }
};
struct ObjectCloser {
    SHPObject *p = nullptr;
    ~ObjectCloser() { SHPDestroyObject(p); }
};

// A path that exists but cannot be opened, such as a folder, also counts as existing where stat is
// used. The later Open then says what is wrong with it.
bool FileExists(const char *psz) {
#if !defined(_WIN32)
    struct stat st;
    return stat(psz, &st) == 0;
#else
    FILE *fp = std::fopen(psz, "rb");
    if (fp != nullptr)
        std::fclose(fp);
    return fp != nullptr;
#endif
}

class Checker {
  public:
    explicit Checker(const SHPIOCheckOptions &o) : opt_(o) {}
    ~Checker() {
        for (size_t i = 0; i < findings_.Size(); i++) {
            MemFree(findings_[i].pszMessage);
            MemFree(findings_[i].pszLine);
        }
        for (int f = 0; f < kFileCount; f++) {
            MemFree(apszPath_[f]);
            MemFree(apszName_[f]);
        }
        MemFree(pszLayerName_);
    }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    // False means that the check itself could not be carried out, with the reason left as the
    // library's last error. A layer full of problems still gives true. Pack is called afterwards
    // and only on success.
    bool Run(const char *pszLayer, SHPIOCheckReport &r);
    // The findings into the report, as one block.
    bool Pack(SHPIOCheckReport &r) const;

  private:
    // Findings
    void Add(int nSeverity, int nFile, int iRecord, Builder &message, const char *pszLine = nullptr);
    void Problem(int nFile, int iRecord, Builder &message) { Add(SHPIO_CHECK_PROBLEM, nFile, iRecord, message); }
    // The library's reason for a failed open, which names its file, as a
    // problem of that file.
    void ReasonProblem(const char *pszFallback, const char *pszSuffix, int nDefaultFile);
    // Uses the resolved name of the .shp, so it may be called only after Resolve has succeeded.
    // Resolve itself reports with the layer's name as given.
    bool NoMemory() { return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", Name(kShp)); }
    bool FailRead(int nFile) { return Fail(SHPIO_ERR_IO, "cannot read %s", Name(nFile)); }
    bool FailOpen(int nFile, int nErrno) {
        return Fail(CodeForErrno(nErrno), "cannot open %s: %s", Name(nFile), ErrnoName(nErrno).sz);
    }
    const char *Name(int nFile) const { return apszName_[nFile]; }
    const char *Path(int nFile) const { return apszPath_[nFile]; }

    bool Resolve(const char *pszLayer);
    void CheckSideFiles();
    bool ReadSideFile(int nFile, bool &bEmpty, Builder &text);
    void CheckShpHeader(const FileHeader &h, int64_t nSize);
    void CheckShxHeader(const FileHeader &x, const FileHeader &h, int64_t nShxSize);
    void IndexDamage(Builder &why);
    bool OpenPair(SHPHandle &hSHP);
    bool OpenByScan(SHPHandle &hSHP, const Builder &why);
    bool CheckRecords(SHPHandle hSHP, InputFile &in, const FileHeader &shpHeader, const FileHeader *shxHeader);
    bool CheckRecord(SHPHandle hSHP, InputFile &in, int i, int64_t nOffset, int64_t nContent, int nType,
                     Extents &all);
    bool CheckRings(int iRecord, const SHPObject &obj);
    void CheckBox(int iRecord, const SHPObject &obj, const Extents &e);
    void CheckParts(int iRecord, const SHPObject &obj);
    void CheckOverlaps();
    void CheckHeaderBounds(int nFile, const double *adfBox, int nType, const Extents &all);
    bool CheckTable(int64_t nShapes);
    void CheckValues(DBFHandle hDBF, int nRows);
    int TableRowsHeld(DBFHandle hDBF, int64_t nSize);
    bool Progress(int64_t nDone, int64_t nTotal) {
        if (opt_.pfnProgress != nullptr)
            opt_.pfnProgress(opt_.pUserData, nDone, nTotal);
        return true;
    }

    // A reference, so the options have to outlive the checker. SHPIOCheckLayer declares its
    // defaults before the checker for that reason.
    const SHPIOCheckOptions &opt_;
    char *apszPath_[kFileCount] = {};
    char *apszName_[kFileCount] = {};
    char *pszLayerName_ = nullptr;
    Array<Finding> findings_;
    Array<Span> spans_;
    Array<unsigned char> scanIndex_; // the index a scan made, as a .shx's bytes
    int nProblems_ = 0;
    // Many checks return nothing and cannot pass a failure up. They set this flag and go on.
    // CheckRecords looks at it after each record and Run at its end, and both turn it into an
    // out-of-memory failure, so a list with a finding missing is never handed out.
    bool bNoMemory_ = false;
    SHPIOCheckReport *psReport_ = nullptr;
};

void Checker::Add(int nSeverity, int nFile, int iRecord, Builder &message, const char *pszLine) {
    // A message that lost a piece is not stored in its shortened form. The flag makes the whole
    // check fail instead, so callers can pass a builder on without testing it first.
    if (message.Failed()) {
        bNoMemory_ = true;
        return;
    }
    Finding f{nSeverity, iRecord, nFile, CopyText(message.c_str()), pszLine ? CopyText(pszLine) : nullptr};
    // Either both copies and the entry in the list succeed, or nothing is kept: the copies are
    // freed and the count of problems stays as it was.
    if (f.pszMessage == nullptr || (pszLine != nullptr && f.pszLine == nullptr) || !findings_.Push(f)) {
        MemFree(f.pszMessage);
        MemFree(f.pszLine);
        bNoMemory_ = true;
        return;
    }
    if (nSeverity == SHPIO_CHECK_PROBLEM)
        nProblems_++;
}

// Turns the library's last error into a finding. A reason "roads.shp: bad header" becomes the
// message "bad header" filed under the .shp, while the full text is kept as the line to print. A
// reason that begins with none of the names goes to nDefaultFile.
void Checker::ReasonProblem(const char *pszFallback, const char *pszSuffix, int nDefaultFile) {
    Builder line;
    if (SHPIOGetLastError() == SHPIO_OK)
        line.Add("%s%s", pszFallback, pszSuffix);
    else
        line.Add("%s%s", SHPIOGetLastErrorMessage(), pszSuffix);
    // The reason begins with the name of the file it concerns.
    int nFile = -1;
    const char *pszRest = line.c_str();
    for (int f = 0; f < kFileCount && nFile < 0; f++) {
        const size_t n = std::strlen(Name(f));
        // The colon and space must follow the name directly, so that a name which is merely the
        // beginning of another one does not match.
        if (std::strncmp(line.c_str(), Name(f), n) == 0 && std::strncmp(line.c_str() + n, ": ", 2) == 0) {
            nFile = f;
            pszRest = line.c_str() + n + 2;
        }
    }
    Builder message;
    message.Add("%s", pszRest);
    Add(SHPIO_CHECK_PROBLEM, nFile < 0 ? nDefaultFile : nFile, -1, message, line.c_str());
    // Add judges only the message, so a failure in building the whole line has to be noted here.
    bNoMemory_ = bNoMemory_ || line.Failed();
}

bool Checker::Resolve(const char *pszLayer) {
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    const SHPIOCheckFile *apsGiven[kFileCount] = {&opt_.sShp, &opt_.sShx, &opt_.sDbf, &opt_.sPrj, &opt_.sCpg};
    bool bOk = true;
    for (int f = 0; f < kFileCount && bOk; f++) {
        if (apsGiven[f]->pszPath != nullptr) {
            apszPath_[f] = CopyText(apsGiven[f]->pszPath);
        } else {
            // The lower-case extension, else the upper-case one when only
            // that exists.
            char *pszLower = LayerFileName(pszBase, kExtensions[f][0]);
            char *pszUpper = LayerFileName(pszBase, kExtensions[f][1]);
            // The upper-case name is taken only when it is the only one that exists. If neither
            // does, the lower-case name stays, and that is the one a "missing" finding shows.
            if (pszLower != nullptr && pszUpper != nullptr && !FileExists(pszLower) && FileExists(pszUpper))
                std::swap(pszLower, pszUpper);
            apszPath_[f] = pszLower;
            // After a swap pszUpper holds the name that was not chosen, so this frees the right
            // one in both cases.
            MemFree(pszUpper);
        }
        // Path and name are separate: the path is what gets opened, the name what the findings
        // show. The caller can give a name of its own for a file, and otherwise the path serves as
        // both.
        const char *pszName = apsGiven[f]->pszName ? apsGiven[f]->pszName : apszPath_[f];
        apszName_[f] = pszName ? CopyText(pszName) : nullptr;
        // The loop stops at the first failed copy. The slots not reached are still null from their
        // initialisation, so the destructor can go over all of them.
        bOk = apszPath_[f] != nullptr && apszName_[f] != nullptr;
    }
    pszLayerName_ = CopyText(opt_.pszLayerName ? opt_.pszLayerName : pszBase);
    MemFree(pszBase);
    if (!bOk || pszLayerName_ == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    return true;
}

// The whole of a small side file into text; false when it does not exist.
// A file that cannot be read, or that is larger than a side file can be,
// leaves its reason in why.
bool Checker::ReadSideFile(int nFile, bool &bEmpty, Builder &text) {
    Builder why;
    InputFile in;
    const int nErr = in.Open(Path(nFile));
    // These files are optional, so a missing one is no finding. Other failures to open it are
    // reported below, and the check goes on without the file.
    if (nErr == ENOENT)
        return false;
    bEmpty = false;
    const unsigned char *p = nullptr;
    if (nErr == 0) {
        // One byte past the limit is enough to recognise a file that is too large, so a huge file
        // is never read whole.
        const int64_t n = in.Size() < static_cast<int64_t>(kMaxSideFileBytes) + 1 ? in.Size() : kMaxSideFileBytes + 1;
        p = n > 0 ? in.Get(0, n) : reinterpret_cast<const unsigned char *>("");
        if (p == nullptr)
            why.Add("%s", ErrnoName(EIO).sz);
        else if (n > static_cast<int64_t>(kMaxSideFileBytes))
            why.Add("larger than %d KiB, more than a %s holds", static_cast<int>(kMaxSideFileBytes / 1024),
                    kExtensions[nFile][0]);
        else
            text.Put(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
    } else {
        why.Add("%s", ErrnoName(nErr).sz);
    }
    // The problem is already recorded here. With bEmpty false and the text cleared, CheckSideFiles
    // adds no second finding for the same file.
    if (why.Size() > 0) {
        Builder message;
        message.Add("cannot be read (%s); checked without it", why.c_str());
        Problem(nFile, -1, message);
        text.Clear();
        return true;
    }
    bEmpty = true;
    // A file holding nothing but white space counts as empty, and so does one of 0 bytes, for
    // which the loop does not run at all.
    for (size_t i = 0; i < text.Size() && bEmpty; i++) {
        const char c = text.c_str()[i];
        bEmpty = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    }
    return true;
}

// The .prj and .cpg: an empty one is taken as none, one that names no code
// page the library knows is not used.
void Checker::CheckSideFiles() {
    Builder prj, cpg;
    bool bPrjEmpty = false, bCpgEmpty = false;
    ReadSideFile(kPrj, bPrjEmpty, prj);
    const bool bCpg = ReadSideFile(kCpg, bCpgEmpty, cpg);
    Builder m;
    if (bPrjEmpty) {
        m.Add("empty; read as no .prj, so the coordinates' system is unknown");
        Problem(kPrj, -1, m);
    }
    if (bCpgEmpty) {
        Builder e;
        e.Add("empty; read as no .cpg");
        Problem(kCpg, -1, e);
    } else if (bCpg && cpg.Size() > 0) {
        char szName[SHPIO_CODE_PAGE_NAME_SIZE];
        // Only an answer of 1 means that the code page was recognised. Any other result makes a
        // finding.
        if (DBFCodePageFromCpg(cpg.c_str(), static_cast<int>(cpg.Size()), szName, sizeof szName) != 1) {
            Builder e;
            e.Add("names no code page the tool knows (");
            // At most 256 bytes of the file are shown, because it may hold up to 64 KiB and the
            // text goes into a single line.
            PutPrintable(e, cpg.c_str(), cpg.Size() < 256 ? cpg.Size() : 256);
            e.Add(")");
            Problem(kCpg, -1, e);
        }
    }
    bNoMemory_ = bNoMemory_ || prj.Failed() || cpg.Failed();
}

// The .shp header on its own: file code, version, length, type.
void Checker::CheckShpHeader(const FileHeader &h, int64_t nSize) {
    // The four tests do not depend on each other, so a header wrong in several ways gives a
    // finding for each. None of them ends the check here, but Run needs the file code 9994 before
    // it scans the records.
    if (h.nFileCode != 9994) {
        Builder m;
        m.Add("header file code %u, expected 9994", h.nFileCode);
        Problem(kShp, -1, m);
    }
    if (h.nVersion != 1000) {
        Builder m;
        m.Add("header version %d, expected 1000", h.nVersion);
        Problem(kShp, -1, m);
    }
    if (h.nLengthBytes != nSize) {
        Builder m;
        m.Add("header gives a file length of %lld bytes, the file has %lld", static_cast<long long>(h.nLengthBytes),
              static_cast<long long>(nSize));
        Problem(kShp, -1, m);
    }
    if (!IsKnownType(h.nShapeType)) {
        Builder m;
        m.Add("header gives the unknown shape type %d", h.nShapeType);
        Problem(kShp, -1, m);
    }
}

// The .shx header against its own size and against the .shp header.
void Checker::CheckShxHeader(const FileHeader &x, const FileHeader &h, int64_t nShxSize) {
    if (x.nLengthBytes != nShxSize) {
        Builder m;
        m.Add("header gives a file length of %lld bytes, the file has %lld", static_cast<long long>(x.nLengthBytes),
              static_cast<long long>(nShxSize));
        Problem(kShx, -1, m);
    }
    // Each index entry takes 8 bytes after the 100-byte header. A header length of 340 promises 30
    // entries, while a file of 300 bytes holds 25, so the finding says 25 of 30.
    const int64_t nClaimed = (x.nLengthBytes - kHeaderBytes) / 8;
    const int64_t nHeld = (nShxSize - kHeaderBytes) / 8;
    if (nHeld < nClaimed) {
        Builder m;
        m.Add("holds %lld index entries, its header promises %lld; the layer opens read-only until it is repaired "
              "(shpio recover %s writes a new index)",
              static_cast<long long>(nHeld), static_cast<long long>(nClaimed), Name(kShp));
        Problem(kShx, -1, m);
    }
    if (x.nShapeType != h.nShapeType) {
        Builder m;
        m.Add("shape type %s differs from the %s of %s", TypeLabel(x.nShapeType).sz, TypeLabel(h.nShapeType).sz,
              Name(kShp));
        Problem(kShx, -1, m);
    }
    // Bytes 36 to 99 are the eight bounds. Comparing bytes and not numbers means that two equal
    // NaN patterns agree, while 0 and -0 count as different.
    if (std::memcmp(x.abyRaw + 36, h.abyRaw + 36, 64) != 0) {
        Builder m;
        m.Add("header bounds differ from those of %s", Name(kShp));
        Problem(kShx, -1, m);
    }
}

// Why the .shx cannot serve as the index (too short, not an index, an
// impossible or unkept count of entries); nothing when it can.
void Checker::IndexDamage(Builder &why) {
    // The buffer has the size of the report's own field, so OpenByScan can later store the same
    // words there without cutting them.
    char szWhy[sizeof psReport_->szIndexDamage];
    JudgeIndexAt(Path(kShx), szWhy, sizeof szWhy);
    if (szWhy[0] != '\0')
        why.Add("%s", szWhy);
}

// A read-only handle on the pair, naming the files as the findings do.
bool Checker::OpenPair(SHPHandle &hSHP) {
    FILE *fpShp = std::fopen(Path(kShp), "rb");
    // The .shx is opened only if the .shp could be, so errno still belongs to the open that
    // failed. It is saved below before fclose can change it.
    FILE *fpShx = fpShp ? std::fopen(Path(kShx), "rb") : nullptr;
    if (fpShp == nullptr || fpShx == nullptr) {
        const int nErr = errno;
        if (fpShp != nullptr)
            std::fclose(fpShp);
        return FailOpen(fpShp == nullptr ? kShp : kShx, nErr);
    }
    char *pszShp = CopyText(Name(kShp)), *pszShx = CopyText(Name(kShx));
    // Nothing after this call closes the streams or frees the two name copies, not even when it
    // returns null: the callee has to own all four from here on.
    hSHP = OpenShapeStreams(fpShp, fpShx, pszShp, pszShx);
    return hSHP != nullptr;
}

// A handle on the .shp through an index made by a scan of its records.
bool Checker::OpenByScan(SHPHandle &hSHP, const Builder &why) {
    psReport_->bScanned = 1;
    // For a missing .shx the reason is empty, since Run fills it only for an index that is present
    // but cannot be used.
    std::snprintf(psReport_->szIndexDamage, sizeof psReport_->szIndexDamage, "%s", why.c_str());
    // The qualification is needed: the member function of the same name hides the library's one.
    // scanIndex_ is filled here and later stands in for the .shx in CheckRecords.
    hSHP = shpio::OpenByScan(Path(kShp), Name(kShp), Name(kShx), &psReport_->nScanEnd, scanIndex_);
    if (hSHP == nullptr)
        return Fail(SHPIOGetLastError() != SHPIO_OK ? SHPIOGetLastError() : SHPIO_ERR_NO_MEMORY,
                    "cannot open %s: the library refused it (out of memory?)", Name(kShp));
    return true;
}

// The record's stored box and ranges against its vertices.
void Checker::CheckBox(int iRecord, const SHPObject &obj, const Extents &e) {
    const int t = obj.nSHPType;
    // Points store no box, and a shape without vertices has nothing its box could fail to contain.
    if (!(IsMultiPartType(t) || IsMultiPointType(t)) || obj.nVertices == 0)
        return;
    if (!e.x.Within(obj.dfXMin, obj.dfXMax) || !e.y.Within(obj.dfYMin, obj.dfYMax)) {
        Builder m;
        m.Add("its box (x %s .. %s, y %s .. %s) does not contain its vertices (x %s .. %s, y %s .. %s)",
              Num(obj.dfXMin).sz, Num(obj.dfXMax).sz, Num(obj.dfYMin).sz, Num(obj.dfYMax).sz, Num(e.x.dfMin).sz,
              Num(e.x.dfMax).sz, Num(e.y.dfMin).sz, Num(e.y.dfMax).sz);
        Problem(kShp, iRecord, m);
    }
    if (TypeHasZ(t) && !e.z.Within(obj.dfZMin, obj.dfZMax)) {
        Builder m;
        m.Add("its Z range (%s .. %s) does not contain its Z values (%s .. %s)", Num(obj.dfZMin).sz,
              Num(obj.dfZMax).sz, Num(e.z.dfMin).sz, Num(e.z.dfMax).sz);
        Problem(kShp, iRecord, m);
    }
    // Measures meaning "no data" were left out of e.m, so a record in which every measure is one
    // passes whatever its stored range says.
    if (TypeHasM(t) && !e.m.Within(obj.dfMMin, obj.dfMMax)) {
        Builder m;
        m.Add("its M range (%s .. %s) does not contain its M values (%s .. %s)", Num(obj.dfMMin).sz,
              Num(obj.dfMMax).sz, Num(e.m.dfMin).sz, Num(e.m.dfMax).sz);
        Problem(kShp, iRecord, m);
    }
}

// Part starts: the first at 0, none empty; multipatch part types known.
// (Starts that descend or pass the vertices make the record unreadable and
// are reported with it.)
void Checker::CheckParts(int iRecord, const SHPObject &obj) {
    if (!IsMultiPartType(obj.nSHPType))
        return;
    // Without parts there is no start to look at, so this has to return before panPartStart[0] is
    // read.
    if (obj.nParts == 0) {
        if (obj.nVertices > 0) {
            Builder m;
            m.Add("%d vertices but no parts", obj.nVertices);
            Problem(kShp, iRecord, m);
        }
        return;
    }
    if (obj.panPartStart[0] != 0) {
        Builder m;
        m.Add("part 0 starts at vertex %d, not 0", obj.panPartStart[0]);
        Problem(kShp, iRecord, m);
    }
    for (int p = 0; p < obj.nParts; p++) {
        // A part ends where the next one starts, and the last at the vertex count. With starts 0,
        // 5, 5 and 9 vertices, part 1 runs from 5 to 5 and is reported as empty, while part 2 has
        // 4 vertices.
        const int nEnd = p + 1 < obj.nParts ? obj.panPartStart[p + 1] : obj.nVertices;
        if (nEnd <= obj.panPartStart[p]) {
            Builder m;
            m.Add("part %d has no vertices", p);
            Problem(kShp, iRecord, m);
        }
        if (obj.nSHPType == SHPT_MULTIPATCH && std::strcmp(SHPPartTypeName(obj.panPartType[p]), "UnknownPartType") == 0) {
            Builder m;
            m.Add("part %d has the unknown part type %d", p, obj.panPartType[p]);
            Problem(kShp, iRecord, m);
        }
    }
}

// Polygon rings: closed, at least 4 vertices, outer rings clockwise and
// holes counter-clockwise, a hole being a ring inside an odd number of the
// others (the containment the ring grouping finds).
bool Checker::CheckRings(int iRecord, const SHPObject &obj) {
    // Works in two passes: the first looks at each ring by itself, the second at the rings'
    // nesting. False is returned only when the second pass cannot be done. Faults in the rings are
    // findings, and the result is still true.
    if (!IsPolygonType(obj.nSHPType) || obj.nParts == 0)
        return true;
    for (int p = 0; p < obj.nParts; p++) {
        const int nStart = obj.panPartStart[p];
        const int nEnd = p + 1 < obj.nParts ? obj.panPartStart[p + 1] : obj.nVertices;
        const int n = nEnd - nStart;
        // CheckParts has already reported an empty part.
        if (n <= 0)
            continue;
        Builder m;
        // Closing is judged by exact equality of X and Y. Z and M may differ between the first and
        // last vertex. A ring that is open is not also reported for its number of vertices.
        if (obj.padfX[nStart] != obj.padfX[nEnd - 1] || obj.padfY[nStart] != obj.padfY[nEnd - 1]) {
            m.Add("ring %d is not closed (its last vertex is not its first)", p);
            Problem(kShp, iRecord, m);
        } else if (n < 4) {
            m.Add("ring %d has %d vertices; a closed ring needs at least 4", p, n);
            Problem(kShp, iRecord, m);
        }
    }
    const auto nParts = static_cast<size_t>(obj.nParts);
    Array<int> outer, depth;
    Array<double> area2;
    // The grouping call fills one element per part in each array, so all three need room for
    // nParts before it runs, and the loop below goes by nParts.
    if (!outer.Reserve(nParts) || !depth.Reserve(nParts) || !area2.Reserve(nParts))
        return NoMemory();
    if (SHPGroupObjectRings(&obj, outer.Data(), depth.Data(), area2.Data()) < 0)
        return Fail(SHPIOGetLastError() != SHPIO_OK ? SHPIOGetLastError() : SHPIO_ERR_NO_MEMORY,
                    "cannot group the rings of shape %d: %s", obj.nShapeId, SHPIOGetLastErrorMessage());
    for (size_t p = 0; p < nParts; p++) {
        if (depth[p] < 0)
            continue; // an empty part is no ring
        // The depth is the number of other rings around this one. Depth 0 is an outer ring, 1 a
        // hole, and 2 an island inside a hole, which has to run clockwise like an outer ring.
        const bool bHole = depth[p] % 2 == 1;
        Builder m;
        // A positive doubled area means counter-clockwise. A ring with area exactly 0 has no
        // direction, and neither test reports it.
        if (!bHole && area2[p] > 0) {
            m.Add("ring %zu is an outer ring and runs counter-clockwise (outer rings run clockwise)", p);
            Problem(kShp, iRecord, m);
        } else if (bHole && area2[p] < 0) {
            m.Add("ring %zu is a hole and runs clockwise (holes run counter-clockwise)", p);
            Problem(kShp, iRecord, m);
        }
    }
    return true;
}

// Takes one record through all its checks, in an order where each step rests on the one before:
// the index entry, the record's header, its content, then the shape. False stops the whole check.
// A damaged record is a finding and gives true, so the remaining records are still looked at.
bool Checker::CheckRecord(SHPHandle hSHP, InputFile &in, int i, int64_t nOffset, int64_t nContent, int nType,
                          Extents &all) {
    // Offset and length come from 32-bit fields, so the 64-bit sum cannot overflow. An entry that
    // fails here is neither read nor entered in spans_, and hence takes no part in the overlap
    // check.
    if (nOffset < kHeaderBytes || nOffset + kRecordHeaderBytes + nContent > in.Size()) {
        Builder m;
        m.Add("its index entry (offset %lld, content length %lld) points outside %s (%lld bytes)",
              static_cast<long long>(nOffset), static_cast<long long>(nContent), Name(kShp),
              static_cast<long long>(in.Size()));
        Problem(kShp, i, m);
        return true;
    }
    // Entered before the record is read, so that a record the library refuses still counts in
    // CheckOverlaps.
    if (!spans_.Push({nOffset, nOffset + kRecordHeaderBytes + nContent, i}))
        return NoMemory();
    const unsigned char *pHeader = in.Get(nOffset, kRecordHeaderBytes);
    if (pHeader == nullptr)
        return FailRead(kShp);
    const uint32_t nNumber = BE32(pHeader);
    const int64_t nHeaderContent = 2 * static_cast<int64_t>(BE32(pHeader + 4));
    // Record numbers in the file count from 1, the index i from 0: the record at i = 0 has to say
    // 1.
    if (nNumber != static_cast<uint32_t>(i) + 1) {
        Builder m;
        m.Add("its header gives record number %u, expected %d", nNumber, i + 1);
        Problem(kShp, i, m);
    }
    if (nHeaderContent != nContent) {
        Builder m;
        m.Add("its header gives a content length of %lld bytes, the index %lld", static_cast<long long>(nHeaderContent),
              static_cast<long long>(nContent));
        Problem(kShp, i, m);
    }
    ObjectCloser obj{SHPReadObject(hSHP, i)};
    if (obj.p == nullptr) {
        Builder why, m;
        // The library's refusal says only that the record is bad, so the bytes are looked at again
        // to name the cause.
        RecordLayoutProblem(in, nOffset, nContent, why);
        m.Add("cannot be read: %s", why.Size() > 0 ? why.c_str() : "the library refused it");
        bNoMemory_ = bNoMemory_ || why.Failed();
        Problem(kShp, i, m);
        return true;
    }
    {
        Builder why;
        RecordLengthProblem(in, nOffset, nContent, why);
        // A builder that failed is passed on as well, because Add is what turns the failure into
        // bNoMemory_.
        if (why.Size() > 0 || why.Failed())
            Problem(kShp, i, why);
    }
    const int t = obj.p->nSHPType;
    if (!IsKnownType(t)) {
        Builder m;
        m.Add("unknown shape type %d", t);
        Problem(kShp, i, m);
    } else if (t != nType && t != SHPT_NULL) {
        Builder m;
        m.Add("shape type %s in a %s file", TypeLabel(t).sz, TypeLabel(nType).sz);
        Problem(kShp, i, m);
    }
    // Computed once per record and used twice, for the record's own box and for the extents of the
    // whole file.
    const Extents e = VertexExtents(*obj.p);
    CheckBox(i, *obj.p, e);
    CheckParts(i, *obj.p);
    if (!CheckRings(i, *obj.p))
        return false;
    if (t != SHPT_NULL && obj.p->nVertices > 0) {
        // Only records that could be read widen the file's extents, so the header bounds are never
        // measured against a record that was reported as unreadable.
        all.x.Add(e.x);
        all.y.Add(e.y);
        all.z.Add(e.z);
        all.m.Add(e.m);
    }
    return true;
}

// The records, through the .shx (shxHeader given) or, when that is missing
// or damaged, through the index a scan of the .shp made.
bool Checker::CheckRecords(SHPHandle hSHP, InputFile &in, const FileHeader &shpHeader, const FileHeader *shxHeader) {
    int nType = 0, nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, &nType, nullptr, nullptr);
    // Entries the .shx does not hold are reported once, with its header.
    if (nRecords > hSHP->nMaxRecords)
        nRecords = hSHP->nMaxRecords;
    // Room for all spans is taken at once. There is at most one per record.
    if (!spans_.Reserve(static_cast<size_t>(nRecords > 0 ? nRecords : 0)))
        return NoMemory();
    Extents all;
    // The entries as the .shx holds them: the handle's own copy cannot
    // hold an offset past 2 GiB.
    InputFile inShx;
    if (shxHeader != nullptr)
        if (const int nErr = inShx.Open(Path(kShx)))
            return FailOpen(kShx, nErr);
    const InputFile *pIndex = shxHeader != nullptr ? &inShx : nullptr;
    const unsigned char *pScan = pIndex == nullptr ? scanIndex_.Data() : nullptr;
    Progress(0, nRecords);
    for (int i = 0; i < nRecords; i++) {
        // Progress is reported once in 1024 records, first at i = 1023, so that the callback does
        // not weigh on the loop. The calls before and after the loop make sure that 0 and the full
        // count are seen even for a short file.
        if ((i & 1023) == 1023)
            Progress(i, nRecords);
        int64_t nOffset = 0, nContent = 0;
        // Entry i starts 8 * i bytes after the header, so entry 3 is at byte 124. The index from a
        // scan has the same layout, a header's worth of bytes included, and the same offsets serve
        // for both.
        const unsigned char *pEntry = pScan != nullptr ? pScan + kHeaderBytes + 8 * static_cast<int64_t>(i)
                                                       : inShx.Get(kHeaderBytes + 8 * static_cast<int64_t>(i), 8);
        // Null without a read failure means that the entry lies beyond the end of the .shx. The
        // values the handle holds in memory are used then. A real read failure ends the check
        // instead.
        if (pEntry == nullptr && pScan == nullptr && hSHP->panRecOffset != nullptr && !inShx.ReadFailed()) {
            nOffset = hSHP->panRecOffset[i];
            nContent = hSHP->panRecSize[i];
        } else if (pEntry == nullptr) {
            return FailRead(kShx);
        } else {
            // Both fields count 16-bit words, so a stored offset of 50 is byte 100. Doubling in 64
            // bits keeps the offsets of files past 2 GiB whole.
            nOffset = 2 * static_cast<int64_t>(BE32(pEntry));
            nContent = 2 * static_cast<int64_t>(BE32(pEntry + 4));
        }
        if (!CheckRecord(hSHP, in, i, nOffset, nContent, nType, all))
            return false;
        if (bNoMemory_)
            return NoMemory();
    }
    Progress(nRecords, nRecords);
    // Overlaps and bounds can be judged only when all records have been seen, so both wait until
    // after the loop.
    CheckOverlaps();
    CheckHeaderBounds(kShp, shpHeader.adfBounds, nType, all);
    if (shxHeader != nullptr)
        CheckHeaderBounds(kShx, shxHeader->adfBounds, nType, all);
    return true;
}

void Checker::CheckOverlaps() {
    // Sorted by start, then record: a heap sort, which needs no memory.
    Span *a = spans_.Data();
    // Sorting by start lets a single pass find the overlaps, whatever order the records have in
    // the file.
    const size_t n = spans_.Size();
    auto less = [](const Span &x, const Span &y) {
        return x.nStart != y.nStart ? x.nStart < y.nStart : x.iRecord < y.iRecord;
    };
    // Moves the span at i down until neither child is greater, within the first nEnd elements.
    // Both subtrees below i must already be heaps.
    auto sift = [&](size_t i, size_t nEnd) {
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= nEnd)
                return;
            if (c + 1 < nEnd && less(a[c], a[c + 1]))
                c++;
            if (!less(a[i], a[c]))
                return;
            std::swap(a[i], a[c]);
            i = c;
        }
    };
    // Builds the heap from the last parent to the root. The test decrements after comparing, so
    // the unsigned index reaches 0 without wrapping.
    for (size_t i = n / 2; i-- > 0;)
        sift(i, n);
    // The greatest span goes to the end of the shrinking heap, which leaves the array in ascending
    // order. With no span or just one, the loop does not run.
    for (size_t k = n; k-- > 1;) {
        std::swap(a[0], a[k]);
        sift(0, k);
    }
    const Span *reach = nullptr; // the span that reaches furthest so far
    for (size_t k = 0; k < n; k++) {
        const Span &s = a[k];
        // Each span is held against the one reaching furthest, not against its neighbour. For A
        // 100..300, B 150..200 and C 250..350 (ends excluded), B overlaps A in bytes 150 to 199,
        // and C overlaps A in 250 to 299, which a look at B alone would miss. A record gives at
        // most one finding for its own start, even if several earlier ones cover it.
        if (reach != nullptr && s.nStart < reach->nEnd) {
            const int lo = reach->iRecord < s.iRecord ? reach->iRecord : s.iRecord;
            const int hi = reach->iRecord < s.iRecord ? s.iRecord : reach->iRecord;
            const int64_t nLast = (reach->nEnd < s.nEnd ? reach->nEnd : s.nEnd) - 1;
            Builder m;
            m.Add("records %d and %d overlap (bytes %lld to %lld)", lo, hi, static_cast<long long>(s.nStart),
                  static_cast<long long>(nLast));
            Problem(kShp, -1, m);
        }
        if (reach == nullptr || s.nEnd > reach->nEnd)
            reach = &s;
    }
}

// Called for the .shp and again for the .shx with the same extents, so that each header is judged
// by the records and not by the other header. The type is the file's, which decides whether the Z
// and M ranges count.
void Checker::CheckHeaderBounds(int nFile, const double *adfBox, int nType, const Extents &all) {
    // adfBox: X min, Y min, X max, Y max, Z min, Z max, M min, M max.
    if (!all.x.Within(adfBox[0], adfBox[2]) || !all.y.Within(adfBox[1], adfBox[3])) {
        Builder m;
        m.Add("header bounds (x %s .. %s, y %s .. %s) do not contain the records (x %s .. %s, y %s .. %s)",
              Num(adfBox[0]).sz, Num(adfBox[2]).sz, Num(adfBox[1]).sz, Num(adfBox[3]).sz, Num(all.x.dfMin).sz,
              Num(all.x.dfMax).sz, Num(all.y.dfMin).sz, Num(all.y.dfMax).sz);
        Problem(nFile, -1, m);
    }
    if (TypeHasZ(nType) && !all.z.Within(adfBox[4], adfBox[5])) {
        Builder m;
        m.Add("header Z range (%s .. %s) does not contain the records (%s .. %s)", Num(adfBox[4]).sz,
              Num(adfBox[5]).sz, Num(all.z.dfMin).sz, Num(all.z.dfMax).sz);
        Problem(nFile, -1, m);
    }
    if (TypeHasM(nType) && !all.m.Within(adfBox[6], adfBox[7])) {
        Builder m;
        m.Add("header M range (%s .. %s) does not contain the records (%s .. %s)", Num(adfBox[6]).sz,
              Num(adfBox[7]).sz, Num(all.m.dfMin).sz, Num(all.m.dfMax).sz);
        Problem(nFile, -1, m);
    }
}

// Records the .dbf really holds in full: the header's count, or fewer when
// the file is shorter than its header says.
int Checker::TableRowsHeld(DBFHandle hDBF, int64_t nSize) {
    const int nRecords = DBFGetRecordCount(hDBF);
    // A record length of 0 would make the division below fail, and a file shorter than its header
    // holds no rows.
    if (hDBF->nRecordLength <= 0 || nSize < hDBF->nHeaderLength)
        return 0;
    // With a header of 97 bytes, records of 20 and a file of 300, 203 / 20 gives 10 whole rows. A
    // header count of 12 is lowered to 10, a count of 8 stays. The smaller value is at most
    // nRecords, so it fits an int.
    const int64_t nHeld = (nSize - hDBF->nHeaderLength) / hDBF->nRecordLength;
    return static_cast<int>(nHeld < nRecords ? nHeld : nRecords);
}

// Numbers and dates that readers would have to take as null: texts that
// are not wholly a number, numbers no double can hold, impossible dates.
void Checker::CheckValues(DBFHandle hDBF, int nRows) {
    const int nFields = DBFGetFieldCount(hDBF);
    Array<int> typed;
    for (int f = 0; f < nFields; f++) {
        const DBFFieldType e = DBFGetFieldInfo(hDBF, f, nullptr, nullptr, nullptr);
        // The fields that can hold a bad number or date are picked once, so a table made of text
        // fields alone is not read row by row.
        if ((e == DBFT_INTEGER || e == DBFT_DOUBLE || e == DBFT_DATE) && !typed.Push(f)) {
            bNoMemory_ = true;
            return;
        }
    }
    if (typed.Empty())
        return;
    Builder text;
    for (int i = 0; i < nRows && !bNoMemory_; i++) {
        for (size_t k = 0; k < typed.Size(); k++) {
            const int f = typed[k];
            const char *psz = DBFReadStringAttribute(hDBF, i, f);
            if (psz == nullptr)
                break; // the row cannot be read
            text.Clear();
            text.Add("%s", psz); // the next read replaces the library's buffer
            // A null value is no fault, whatever characters stand for it in the table.
            if (DBFIsAttributeNULL(hDBF, i, f))
                continue;
            char szName[12] = {};
            const DBFFieldType e = DBFGetFieldInfo(hDBF, f, szName, nullptr, nullptr);
            Builder why;
            // Integer and floating point fields are both judged as numbers, under 'N'.
            if (!ValueProblem(text.c_str(), e == DBFT_DATE ? 'D' : 'N', why)) {
                bNoMemory_ = true;
                return;
            }
            if (why.Size() == 0 && !why.Failed())
                continue;
            Builder m;
            m.Add("field ");
            PutPrintable(m, szName, std::strlen(szName));
            m.Add(" %s; geojson writes null, csv an empty cell", why.c_str());
            bNoMemory_ = bNoMemory_ || why.Failed();
            Problem(kDbf, i, m);
        }
    }
    bNoMemory_ = bNoMemory_ || text.Failed();
}

// The .dbf: header lengths against its fields and its size, and its
// record count against the .shp's (nShapes < 0 when that is unknown).
bool Checker::CheckTable(int64_t nShapes) {
    InputFile in;
    DBFHeaderLayout t{};
    int nErr = in.Open(Path(kDbf));
    if (nErr == 0)
        nErr = ReadTableLayout(in, t);
    if (nErr == ENOENT) {
        Builder m;
        m.Add("missing (every layer needs its attribute table)");
        Problem(kDbf, -1, m);
        return true;
    }
    // EINVAL is how ReadTableLayout says that the file ends before its 32 fixed bytes. The table
    // is then reported, and the check of the layer still succeeds.
    if (nErr == EINVAL) {
        Builder m;
        m.Add("too short for a table header (%lld bytes)", static_cast<long long>(in.Size()));
        Problem(kDbf, -1, m);
        return true;
    }
    if (nErr != 0)
        return FailOpen(kDbf, nErr);
    // Remembered so that a refusal by the library further down is reported only if the header
    // tests here have not already given a cause.
    const int nBefore = nProblems_;
    Builder m;
    if (t.nHeaderLength <= 32)
        m.Add("header length %d leaves no room for fields", t.nHeaderLength);
    else if (t.nHeaderLength > t.nFileBytes)
        m.Add("header length %d is longer than the file (%lld bytes)", t.nHeaderLength,
              static_cast<long long>(t.nFileBytes));
    if (m.Size() > 0)
        Problem(kDbf, -1, m);
    m.Clear();
    // The record length is compared with the fields only when every descriptor is there, since
    // with some missing nFieldBytes is a partial sum and would give a false finding.
    if (t.nDescriptorsHeld < t.nFields) {
        m.Add("header length %d calls for %d field descriptors, the file holds %d", t.nHeaderLength, t.nFields,
              t.nDescriptorsHeld);
    } else if (t.nRecordLength != t.nFieldBytes) {
        m.Add("header gives a record length of %d bytes, its fields take %lld (deletion flag included)",
              t.nRecordLength, static_cast<long long>(t.nFieldBytes));
        if (t.nRecordLength == 0)
            m.Add("; shpio repair-table %s sets it from the fields", Name(kDbf));
    }
    if (m.Size() > 0)
        Problem(kDbf, -1, m);
    m.Clear();
    // The product is formed in 64 bits, as a damaged count can be close to 2^32. A header of 97
    // bytes and 10 records of 20 end at byte 297.
    const int64_t nEnd = t.nHeaderLength + static_cast<int64_t>(t.nRecords) * t.nRecordLength;
    if (t.nHeaderLength > 32 && nEnd > t.nFileBytes) {
        m.Add("header promises %u records of %d bytes, ending at byte %lld, but the file has %lld bytes", t.nRecords,
              t.nRecordLength, static_cast<long long>(nEnd), static_cast<long long>(t.nFileBytes));
        // How to make it updatable again, when its record length allows
        // counting the records it holds.
        if (t.nRecordLength > 0 && t.nHeaderLength <= t.nFileBytes)
            m.Add("; the table opens read-only until it is repaired (shpio recover %s sets the count to the %lld "
                  "records it holds)",
                  Name(kDbf), static_cast<long long>((t.nFileBytes - t.nHeaderLength) / t.nRecordLength));
    } else if (t.nHeaderLength > 32 && t.nRecordLength > 0 && t.nFileBytes > nEnd + 1) {
        // One byte after the records is allowed for the end-of-file mark that dBASE tables carry.
        // With the records ending at 297, a file of 298 bytes passes, and one of 299 is reported
        // with 2 bytes following.
        m.Add("%lld bytes follow the last of its %u records", static_cast<long long>(t.nFileBytes - nEnd), t.nRecords);
    }
    if (m.Size() > 0)
        Problem(kDbf, -1, m);
    FILE *fp = std::fopen(Path(kDbf), "rb");
    if (fp == nullptr)
        return FailOpen(kDbf, errno);
    DbfCloser hDBF{OpenTableStream(fp, CopyText(Name(kDbf)))};
    if (hDBF.h == nullptr) {
        if (nProblems_ != nBefore)
            return true;
        Builder fallback, hint;
        fallback.Add("cannot open %s: the library refused the table", Name(kDbf));
        // A record length of 0 over whole descriptors is one repair-table
        // mends.
        if (t.nRecordLength == 0 && t.nFields > 0 && t.nDescriptorsHeld == t.nFields && t.nFieldBytes > 1)
            hint.Add(" (shpio repair-table %s sets it to the %lld bytes its fields take)", Name(kDbf),
                     static_cast<long long>(t.nFieldBytes));
        // The last error of the refused open names the file and the cause. The fallback is used
        // only if the library left no error.
        ReasonProblem(fallback.c_str(), hint.c_str(), kDbf);
        return true;
    }
    const int nRows = DBFGetRecordCount(hDBF.h);
    // A negative nShapes means that the records of the .shp could not be counted, so there is
    // nothing to compare.
    if (nShapes >= 0 && nRows != nShapes) {
        m.Clear();
        m.Add("has %d records, %s has %lld", nRows, Name(kShp), static_cast<long long>(nShapes));
        Problem(kDbf, -1, m);
    }
    const int nHeld = TableRowsHeld(hDBF.h, in.Size());
    CheckValues(hDBF.h, nHeld);
    int64_t nDeleted = 0;
    for (int i = 0; i < nHeld; i++) {
        // An answer other than 1 can mean "not deleted" or "could not be read". Clearing the error
        // before each call makes sure that an error found afterwards comes from this row.
        SHPIOClearLastError();
        if (DBFIsRecordDeleted(hDBF.h, i) == 1)
            nDeleted++;
        else if (SHPIOGetLastError() != SHPIO_OK)
            break; // a row that cannot be read ends the count
    }
    if (nDeleted > 0) {
        m.Clear();
        m.Add("%lld %s marked deleted; the outputs leave them out (--include-deleted keeps them)",
              static_cast<long long>(nDeleted), nDeleted == 1 ? "record is" : "records are");
        // A note and not a problem: deleted records are legitimate, so they do not raise
        // nProblems_.
        Add(SHPIO_CHECK_NOTE, kDbf, -1, m);
    }
    return true;
}

// The path of the whole check: names, side files, .shp header, index, records, then the table. A
// .shp that cannot be opened ends it, while one too short for a header is a finding and the table
// is still checked, with nShapes left at -1.
bool Checker::Run(const char *pszLayer, SHPIOCheckReport &r) {
    psReport_ = &r;
    r.nShapes = -1;
    if (!Resolve(pszLayer))
        return false;
    InputFile in;
    if (const int nErr = in.Open(Path(kShp)))
        return FailOpen(kShp, nErr);
    CheckSideFiles();
    int64_t nShapes = -1;
    FileHeader shpHeader;
    if (!in.ReadHeader(shpHeader)) {
        if (in.ReadFailed())
            return FailRead(kShp);
        Builder m;
        m.Add("too short for a shapefile header (%lld bytes)", static_cast<long long>(in.Size()));
        Problem(kShp, -1, m);
        r.nHeaderFindings = static_cast<int>(findings_.Size());
    } else {
        CheckShpHeader(shpHeader, in.Size());
        // The side files were checked before, so this count covers their findings as well as those
        // of the .shp header. The findings from this position on come from the index, the records
        // and the table.
        r.nHeaderFindings = static_cast<int>(findings_.Size());
        r.bHeaderRead = 1;
        std::memcpy(r.adfBounds, shpHeader.adfBounds, sizeof r.adfBounds);
        InputFile inShx;
        FileHeader shxHeader;
        const int nShxErr = inShx.Open(Path(kShx));
        // Without a sound index the records are checked through a scan of
        // the .shp, as the readers of a damaged layer read them.
        Builder scanWhy;
        // Declared outside the branches, so that the handle is closed on every return below,
        // whether it came from the pair or from a scan.
        ShpCloser hSHP;
        Builder m;
        if (nShxErr == ENOENT) {
            m.Add("missing (shpio recover %s writes one)", Name(kShp));
            Problem(kShx, -1, m);
        } else if (nShxErr != 0) {
            return FailOpen(kShx, nShxErr);
        } else if (!inShx.ReadHeader(shxHeader)) {
            IndexDamage(scanWhy);
            m.Add("%s (shpio recover %s writes a new index)", scanWhy.c_str(), Name(kShp));
            Problem(kShx, -1, m);
        } else {
            CheckShxHeader(shxHeader, shpHeader, inShx.Size());
            // CheckShxHeader has found what is wrong in the header. This asks the separate
            // question whether the index can be used at all, and an answer in scanWhy sends the
            // records through a scan.
            IndexDamage(scanWhy);
            // A shortfall of entries is reported with the header.
            if (scanWhy.Size() > 0 && std::strncmp(scanWhy.c_str(), "it holds ", 9) != 0) {
                m.Add("%s (shpio recover %s writes a new index)", scanWhy.c_str(), Name(kShp));
                Problem(kShx, -1, m);
            }
            if (scanWhy.Size() == 0 && !OpenPair(hSHP.h)) {
                // Running out of memory ends the check. Any other refusal becomes a finding, hSHP
                // stays null, the records are passed over, and the table is still checked.
                if (SHPIOGetLastError() == SHPIO_ERR_NO_MEMORY)
                    return false;
                Builder fallback, suffix;
                fallback.Add("cannot open %s: the library refused the pair", pszLayerName_);
                suffix.Add(" (shpio recover %s writes a new index)", Name(kShp));
                ReasonProblem(fallback.c_str(), suffix.c_str(), kShp);
            }
        }
        const bool bScan = nShxErr == ENOENT || scanWhy.Size() > 0;
        // Without the file code of a shapefile no scan is tried. The wrong code has been reported
        // by CheckShpHeader, and nShapes stays at -1.
        if (bScan && shpHeader.nFileCode == 9994 && !OpenByScan(hSHP.h, scanWhy))
            return false;
        if (hSHP.h != nullptr) {
            // A null header tells CheckRecords to take its entries from scanIndex_ and to leave
            // out the bounds of the .shx.
            if (!CheckRecords(hSHP.h, in, shpHeader, bScan ? nullptr : &shxHeader))
                return false;
            nShapes = hSHP.h->nRecords;
        }
        bNoMemory_ = bNoMemory_ || scanWhy.Failed();
    }
    r.nShapes = static_cast<int>(nShapes);
    if (!CheckTable(nShapes))
        return false;
    if (bNoMemory_)
        return NoMemory();
    return true;
}

// The findings as one block from the library's allocator: the array, then
// the texts.
bool PackFindings(const Array<Finding> &findings, const char *const *apszName, SHPIOCheckReport &r) {
    // Works in two passes: the first adds up the bytes, the second fills the block. Both must
    // follow the same rules for what is written, because put copies without checking the room
    // left.
    size_t nBytes = findings.Size() * sizeof(SHPIOProblem);
    Builder line;
    for (size_t i = 0; i < findings.Size(); i++) {
        const Finding &f = findings[i];
        nBytes += std::strlen(apszName[f.nFile]) + 1 + std::strlen(f.pszMessage) + 1;
    }
    // Each line is at most its file, ": record N: note: ", its message.
    nBytes += findings.Size() * 48;
    // The 48 bytes per finding already added cover the parts between name and message: ": record "
    // with ten digits, ": note" and ": " come to 27, and the terminator makes 28.
    for (size_t i = 0; i < findings.Size(); i++) {
        const Finding &f = findings[i];
        nBytes += f.pszLine ? std::strlen(f.pszLine) + 1 : std::strlen(apszName[f.nFile]) + std::strlen(f.pszMessage) + 1;
    }
    auto *pBlock = static_cast<char *>(MemAlloc(nBytes > 0 ? nBytes : 1));
    if (pBlock == nullptr)
        return false;
    // The array comes first, which keeps it aligned and gives it the address of the block itself.
    // Freeing pasFindings therefore frees all texts with it.
    auto *pas = reinterpret_cast<SHPIOProblem *>(pBlock);
    char *p = pBlock + findings.Size() * sizeof(SHPIOProblem);
    char *pEnd = pBlock + nBytes;
    auto put = [&](const char *psz) {
        char *q = p;
        const size_t n = std::strlen(psz) + 1;
        std::memcpy(p, psz, n);
        p += n;
        return q;
    };
    for (size_t i = 0; i < findings.Size(); i++) {
        const Finding &f = findings[i];
        SHPIOProblem &o = pas[i];
        o.nSeverity = f.nSeverity;
        o.iRecord = f.iRecord;
        o.pszFile = put(apszName[f.nFile]);
        o.pszMessage = put(f.pszMessage);
        if (f.pszLine != nullptr) {
            o.pszLine = put(f.pszLine);
            continue;
        }
        // The line is put together in place. Each piece starts on the terminator of the one
        // before, and only the last step moves past it, giving for instance "roads.shp: record 4:
        // part 1 has no vertices". The record number is the one counted from 0.
        o.pszLine = p;
        int n = std::snprintf(p, static_cast<size_t>(pEnd - p), "%s", apszName[f.nFile]);
        p += n;
        if (f.iRecord >= 0)
            p += std::snprintf(p, static_cast<size_t>(pEnd - p), ": record %d", f.iRecord);
        if (f.nSeverity == SHPIO_CHECK_NOTE)
            p += std::snprintf(p, static_cast<size_t>(pEnd - p), ": note");
        p += std::snprintf(p, static_cast<size_t>(pEnd - p), ": %s", f.pszMessage) + 1;
    }
    r.pasFindings = pas;
    r.nFindings = static_cast<int>(findings.Size());
    return true;
}

// Copies everything, so the report stays good after the checker and its findings are gone.
bool Checker::Pack(SHPIOCheckReport &r) const {
    r.nProblems = nProblems_;
    return PackFindings(findings_, apszName_, r);
}

} // namespace

// Returns 1 when the check was carried out, however many problems it found, and 0 when it could
// not be, with the reason as the last error. After a 0 with a report given, the report is empty
// with nShapes -1, so it may still be passed to SHPIOFreeCheckReport.
int SHPIOCheckLayer(const char *pszLayer, const SHPIOCheckOptions *psOptions, SHPIOCheckReport *psReport) {
    if (psReport == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPIOCheckLayer: the report is NULL");
    std::memset(psReport, 0, sizeof *psReport);
    psReport->nShapes = -1;
    if (pszLayer == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPIOCheckLayer: the layer name is NULL");
    SetHostByteOrder(); // the header fields are read before any handle opens
    // The reads inside leave reasons of their own (a row that cannot be
    // read is a finding): a check that succeeds leaves the reason as it was.
    const int nCodeBefore = SHPIOGetLastError();
    char szBefore[512];
    std::snprintf(szBefore, sizeof szBefore, "%s", SHPIOGetLastErrorMessage());
    const SHPIOCheckOptions sDefaults{};
    Checker checker(psOptions != nullptr ? *psOptions : sDefaults);
    // The check fills a copy, and the caller's report is replaced only at the very end, so a
    // failure half way leaves no partial values in it.
    SHPIOCheckReport r = *psReport;
    if (!checker.Run(pszLayer, r))
        return 0;
    if (!checker.Pack(r)) {
        SHPIOFreeCheckReport(&r);
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    }
    *psReport = r;
    // Puts back the error that was set before the call, as the checks clear and set it on their
    // way. The message is restored from a buffer of 512 bytes, so a longer one comes back cut.
    if (nCodeBefore == SHPIO_OK)
        SHPIOClearLastError();
    else
        Fail(nCodeBefore, "%s", szBefore);
    return 1;
}

// One release suffices, because the texts lie in the same block as the array. The report is reset
// afterwards, so calling this again on it does not free the block twice.
void SHPIOFreeCheckReport(SHPIOCheckReport *psReport) {
    if (psReport == nullptr)
        return;
    MemFree(psReport->pasFindings);
    std::memset(psReport, 0, sizeof *psReport);
    psReport->nShapes = -1;
}

int SHPParseFileHeader(const unsigned char *pabyHeader, int64_t nBytes, SHPFileHeader *psHeader) {
    if (pabyHeader == nullptr || psHeader == nullptr || nBytes < kHeaderBytes)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPParseFileHeader: %s",
                    psHeader == nullptr || pabyHeader == nullptr ? "a NULL argument" : "fewer than 100 bytes");
    SetHostByteOrder(); // a header may be read before any handle opens
    psHeader->nFileCode = BE32(pabyHeader);
    // The file code and the length are big-endian, the version and bounds little-endian. The
    // length counts 16-bit words, so a stored 50 means a file of 100 bytes, the header alone.
    psHeader->nLengthBytes = 2 * static_cast<int64_t>(BE32(pabyHeader + 24));
    psHeader->nVersion = LE32(pabyHeader + 28);
    psHeader->nShapeType = pabyHeader[32];
    for (int i = 0; i < 8; i++)
        psHeader->adfBounds[i] = LEDouble(pabyHeader + 36 + 8 * i);
    return 1;
}

// Reads the lengths without opening the table through the library, so it also answers for tables
// the library refuses. Missing descriptors are no failure: the result is 1 with nDescriptorsHeld
// below nFields, and the caller has to compare them.
int DBFReadHeaderLayout(const char *pszPath, DBFHeaderLayout *psLayout) {
    if (pszPath == nullptr || psLayout == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "DBFReadHeaderLayout: %s", pszPath == nullptr ? "no path" : "no layout");
    *psLayout = DBFHeaderLayout{};
    InputFile in;
    int nErr = in.Open(pszPath);
    if (nErr != 0)
        return FailErrno(0, nErr, "%s", pszPath);
    DBFHeaderLayout t{};
    nErr = ReadTableLayout(in, t);
    if (nErr == EINVAL) {
        // After a failure past the open, the layout holds the file's size and otherwise zeros. The
        // values read so far remain in t and are not passed on.
        psLayout->nFileBytes = in.Size();
        return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a table header (%lld bytes)", pszPath,
                    static_cast<long long>(in.Size()));
    }
    if (nErr != 0) {
        psLayout->nFileBytes = in.Size();
        return FailErrno(SHPIO_ERR_IO, nErr, "%s", pszPath);
    }
    *psLayout = t;
    return 1;
}
