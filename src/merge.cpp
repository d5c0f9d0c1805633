// Joining layers of one shape type and one schema into one layer, by their
// bytes.  Records are copied as they stand, in large blocks; only what
// depends on where they end up is written anew: each record's number, the
// index, both headers' lengths and bounds, the table's record count.  No
// shape or value is decoded.
//
// Two passes over the inputs: the first reads every header (shape type,
// schema, side files, counts) and refuses at the first difference before
// anything is written; the second copies, one input open at a time, so
// that any number of inputs costs a few file descriptors.  The new files
// are written under temporary names beside the output and renamed into
// place only when all of them are complete.
//
// The library is built without exceptions: every block here comes from
// MemAlloc and every allocation is checked.
#include "shpio.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common.h"
#include "reason.h"
#include "shprecord.h"

namespace shpio {

namespace {

constexpr int64_t kShpHeaderSize = 100;
constexpr int64_t kMaxShpSize = INT_MAX;       // offsets are 32-bit signed bytes
constexpr int64_t kMaxRecordCount = 256000000; // what SHPOpen accepts
constexpr int64_t kMaxTableSize = INT_MAX;     // record positions are 32-bit signed
constexpr int64_t kDbfHeaderSize = 32;
constexpr size_t kBlock = 1 << 20;        // bytes moved by one read or write
constexpr int64_t kMaxSideFile = 1 << 20; // a .prj or .cpg larger than this is none
constexpr unsigned char kUpdateDate[3] = {95, 7, 26}; // as DBFClose writes it

// ---------------------------------------------------------------------------
// Bytes and texts

uint32_t GetLE32(const unsigned char *p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

unsigned GetLE16(const unsigned char *p) { return static_cast<unsigned>(p[1]) << 8 | p[0]; }

// Doubles are stored little-endian; the host keeps doubles in the byte
// order of its integers.
double GetLEDouble(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

void PutLEDouble(unsigned char *p, double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A block of the library's heap, freed with the object.
class Block {
  public:
    Block() = default;
    ~Block() { MemFree(p_); }
    Block(Block &&o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Block &operator=(Block &&o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // False when memory runs out; the block is then empty.
    bool Allocate(size_t n) {
        MemFree(p_);
        n_ = 0;
        p_ = static_cast<unsigned char *>(MemAlloc(n > 0 ? n : 1));
        if (p_ != nullptr)
            n_ = n;
        return p_ != nullptr;
    }
    unsigned char *Data() const { return p_; }
    size_t Size() const { return n_; }
    void Shrink(size_t n) { n_ = n < n_ ? n : n_; }
    // The bytes as a text (the block ends with a zero byte).
    const char *Text() const { return p_ != nullptr ? reinterpret_cast<const char *>(p_) : ""; }

  private:
    unsigned char *p_ = nullptr;
    size_t n_ = 0;
};

// A file name: the concatenation of its pieces.  False (reason set) when
// memory runs out.
bool MakeName(Block &name, const char *pszA, const char *pszB, const char *pszC = "") {
    const size_t nA = std::strlen(pszA), nB = std::strlen(pszB), nC = std::strlen(pszC);
    if (!name.Allocate(nA + nB + nC + 1))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s%s: out of memory", pszA, pszB);
    std::memcpy(name.Data(), pszA, nA);
    std::memcpy(name.Data() + nA, pszB, nB);
    std::memcpy(name.Data() + nA + nB, pszC, nC + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Files

// The extensions of a layer's files, lower and upper case.
struct Extension {
    const char *pszLower;
    const char *pszUpper;
};
constexpr Extension kShp = {".shp", ".SHP"};
constexpr Extension kShx = {".shx", ".SHX"};
constexpr Extension kDbf = {".dbf", ".DBF"};
constexpr Extension kPrj = {".prj", ".PRJ"};
constexpr Extension kCpg = {".cpg", ".CPG"};
constexpr Extension kRtx = {".rtx", ".RTX"}; // the spatial index, made from the layer
// The files a layer of the output's name can have: each is never an
// input, is replaced only when asked, and goes when the new layer has none.
constexpr const Extension *kLayerFiles[] = {&kShp, &kShx, &kDbf, &kPrj, &kCpg, &kRtx};

// An open stream, unbuffered (every transfer here is a large block or a
// header), closed when this goes.  Reads and writes go to given offsets;
// a seek is made only where the stream does not stand already.
class File {
  public:
    File() = default;
    ~File() { Close(); }
    File(File &&o) noexcept
        : fp_(std::exchange(o.fp_, nullptr)), name_(std::move(o.name_)), nPos_(std::exchange(o.nPos_, -1)) {}
    File &operator=(File &&o) noexcept {
        std::swap(fp_, o.fp_);
        std::swap(name_, o.name_);
        std::swap(nPos_, o.nPos_);
        return *this;
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    void Adopt(FILE *fp, Block &&name) {
        Close();
        fp_ = fp;
        name_ = std::move(name);
        nPos_ = -1;
        if (fp_ != nullptr)
            std::setvbuf(fp_, nullptr, _IONBF, 0);
    }
    bool IsOpen() const { return fp_ != nullptr; }
    FILE *Stream() const { return fp_; }
    const char *Name() const { return name_.Text(); }
    int64_t Size() const { return FileSize(fp_); }

    // True when all nBytes were read.
    bool ReadAt(int64_t nOffset, void *pBuf, size_t nBytes) {
        if (!SeekFor(nOffset))
            return false;
        const bool bOk = std::fread(pBuf, 1, nBytes, fp_) == nBytes;
        nPos_ = bOk ? nOffset + static_cast<int64_t>(nBytes) : -1;
        return bOk;
    }
    bool WriteAt(int64_t nOffset, const void *pBuf, size_t nBytes) {
        if (!SeekFor(nOffset))
            return false;
        const bool bOk = std::fwrite(pBuf, 1, nBytes, fp_) == nBytes;
        nPos_ = bOk ? nOffset + static_cast<int64_t>(nBytes) : -1;
        return bOk;
    }
    // Everything written reaches the disk itself, not only the system's
    // cache, so that a crash after the rename finds the whole file.
    bool Sync() {
#if defined(_WIN32)
        return _commit(_fileno(fp_)) == 0;
#else
        return fsync(fileno(fp_)) == 0;
#endif
    }
    bool Close() {
        FILE *fp = std::exchange(fp_, nullptr);
        return fp == nullptr || std::fclose(fp) == 0;
    }

  private:
    bool SeekFor(int64_t nOffset) {
        if (nPos_ == nOffset)
            return true;
        nPos_ = SeekTo(fp_, nOffset) == 0 ? nOffset : -1;
        return nPos_ >= 0;
    }
    FILE *fp_ = nullptr;
    Block name_;
    int64_t nPos_ = -1;
};

// Open "<base><lower>", else "<base><upper>", for reading.  Returns false
// only when memory runs out.  Otherwise file is open, or closed with
// nErrno saying why (ENOENT when neither name exists; no reason is set,
// since a missing side file is no failure), and its name is the one found
// or, when none is, the lower-case one.
bool OpenExisting(const char *pszBase, const Extension &ext, File &file, int &nErrno) {
    nErrno = ENOENT;
    for (const char *pszExt : {ext.pszLower, ext.pszUpper}) {
        Block name;
        if (!MakeName(name, pszBase, pszExt))
            return false;
        FILE *fp = std::fopen(name.Text(), "rb");
        if (fp != nullptr || errno != ENOENT) {
            nErrno = fp != nullptr ? 0 : errno;
            file.Adopt(fp, std::move(name));
            return true;
        }
    }
    Block name;
    if (!MakeName(name, pszBase, ext.pszLower))
        return false;
    file.Adopt(nullptr, std::move(name));
    return true;
}

// Whether a path names anything (a dangling link too), and whether two
// paths name the same file.
bool Exists(const char *pszName) {
    struct stat st;
#if defined(_WIN32)
    return stat(pszName, &st) == 0;
#else
    return lstat(pszName, &st) == 0;
#endif
}

// Which file an open stream or a name is, to tell an output from the
// inputs whatever names reach them.  Without inode numbers (Windows) no
// two files compare equal.
struct FileId {
    uint64_t nDevice = 0;
    uint64_t nInode = 0;
    bool bKnown = false;
    bool operator==(const FileId &o) const {
        return bKnown && o.bKnown && nDevice == o.nDevice && nInode == o.nInode;
    }
};

FileId IdOf(const struct stat &st) {
    FileId id;
#if !defined(_WIN32)
    id.nDevice = static_cast<uint64_t>(st.st_dev);
    id.nInode = static_cast<uint64_t>(st.st_ino);
    id.bKnown = true;
#else
    (void)st;
#endif
    return id;
}

FileId IdOfStream(FILE *fp) {
    struct stat st;
#if defined(_WIN32)
    return fp != nullptr && fstat(_fileno(fp), &st) == 0 ? IdOf(st) : FileId();
#else
    return fp != nullptr && fstat(fileno(fp), &st) == 0 ? IdOf(st) : FileId();
#endif
}

FileId IdOfName(const char *pszName) {
    struct stat st;
    return stat(pszName, &st) == 0 ? IdOf(st) : FileId();
}

bool SameFile(const char *pszA, const char *pszB) {
    struct stat a, b;
    if (stat(pszA, &a) != 0 || stat(pszB, &b) != 0)
        return false;
#if defined(_WIN32)
    return std::strcmp(pszA, pszB) == 0; // no inode numbers to compare
#else
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

// ---------------------------------------------------------------------------
// What the first pass reads of each input

// A .prj or .cpg: its bytes and their length without trailing white space
// (0 when the file is missing or empty: no such file then).
struct SideFile {
    Block name;
    Block bytes;
    size_t nText = 0;
    FileId id;
};

// The first pass's view of one input.
struct Layer {
    const char *pszLayer = nullptr; // the name given
    Block base;                     // without the extension
    bool bShapes = false;
    bool bTable = false;
    Block shpName, shxName, dbfName;
    int nShapeType = 0;
    int64_t nShapeRecords = 0;
    int64_t nShpSize = 0;
    int64_t nRecordBytes = 0; // of every indexed record, record headers included
    double adfBounds[8] = {}; // as the header stores them: x, y min; x, y max; z, m ranges
    int64_t nTableRecords = 0;
    int64_t nHeaderLength = 0;
    int64_t nRecordLength = 0;
    unsigned char abyDbfHeader[kDbfHeaderSize] = {};
    Block descriptors; // 32 bytes per field
    SideFile prj, cpg;
    FileId aFiles[5];  // as in Facts
};

// What the copy needs of each input, and what shows that it changed since
// the first pass.
struct Facts {
    FileId aFiles[5]; // .shp, .shx, .dbf, .prj, .cpg as opened (unknown where missing)
    int64_t nShapeRecords;
    int64_t nShpSize;
    int64_t nRecordBytes;
    double adfBounds[8];
    int64_t nTableRecords;
    int64_t nHeaderLength;
    int64_t nRecordLength;
};

Facts FactsOf(const Layer &l) {
    Facts f{};
    std::memcpy(static_cast<void *>(f.aFiles), l.aFiles, sizeof f.aFiles);
    f.nShapeRecords = l.nShapeRecords;
    f.nShpSize = l.nShpSize;
    f.nRecordBytes = l.nRecordBytes;
    std::memcpy(f.adfBounds, l.adfBounds, sizeof f.adfBounds);
    f.nTableRecords = l.nTableRecords;
    f.nHeaderLength = l.nHeaderLength;
    f.nRecordLength = l.nRecordLength;
    return f;
}

// The index file's header as SHPOpen takes it: the code, the record count
// from the length field, the type from byte 32, the bounds; and a check
// that the file holds every entry its header counts.
bool ReadIndexHeader(File &shx, Layer &l) {
    unsigned char ab[kShpHeaderSize];
    const int64_t nShxSize = shx.Size();
    if (nShxSize < kShpHeaderSize || !shx.ReadAt(0, ab, sizeof ab))
        return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a shapefile index header", shx.Name());
    if (ab[0] != 0 || ab[1] != 0 || ab[2] != 0x27 || (ab[3] != 0x0A && ab[3] != 0x0D))
        return Fail(SHPIO_ERR_DAMAGED, "%s: not a shapefile index (file code %lu, expected 9994)", shx.Name(),
                    static_cast<unsigned long>(GetBE32(ab)));
    const int64_t nRecords = (2 * static_cast<int64_t>(GetBE32(ab + 24)) - kShpHeaderSize) / 8;
    if (nRecords < 0 || nRecords > kMaxRecordCount)
        return Fail(SHPIO_ERR_DAMAGED, "%s: its header gives an impossible record count", shx.Name());
    const int64_t nHeld = (nShxSize - kShpHeaderSize) / 8;
    if (nHeld < nRecords)
        return Fail(SHPIO_ERR_DAMAGED, "%s: holds %lld index entries, its header claims %lld", shx.Name(),
                    static_cast<long long>(nHeld), static_cast<long long>(nRecords));
    l.nShapeRecords = nRecords;
    l.nShapeType = ab[32];
    for (int k = 0; k < 8; k++)
        l.adfBounds[k] = GetLEDouble(ab + 36 + 8 * k);
    return true;
}

// Every index entry inside the .shp, and the bytes of all the records.
// The copy checks the entries again as it goes, against files that may
// have changed since.
bool ReadIndexEntries(File &shx, Layer &l, Block &buffer) {
    const int64_t nPerBlock = static_cast<int64_t>(buffer.Size() / 8);
    l.nRecordBytes = 0;
    for (int64_t i = 0; i < l.nShapeRecords; i += nPerBlock) {
        const int64_t n = l.nShapeRecords - i < nPerBlock ? l.nShapeRecords - i : nPerBlock;
        if (!shx.ReadAt(kShpHeaderSize + 8 * i, buffer.Data(), static_cast<size_t>(8 * n)))
            return FailErrno(0, errno != 0 ? errno : EIO, "%s: cannot be read", shx.Name());
        for (int64_t k = 0; k < n; k++) {
            const int64_t nOffset = 2 * static_cast<int64_t>(GetBE32(buffer.Data() + 8 * k));
            const int64_t nRecLen = 8 + 2 * static_cast<int64_t>(GetBE32(buffer.Data() + 8 * k + 4));
            if (nOffset < kShpHeaderSize || nOffset + nRecLen > l.nShpSize)
                return Fail(SHPIO_ERR_DAMAGED, "%s: record %lld lies outside the file (bytes %lld to %lld of %lld)",
                            l.shpName.Text(), static_cast<long long>(i + k), static_cast<long long>(nOffset),
                            static_cast<long long>(nOffset + nRecLen), static_cast<long long>(l.nShpSize));
            l.nRecordBytes += nRecLen;
        }
    }
    return true;
}

// A field as DBFOpen takes it from its descriptor: 'N' and 'F' widths from
// one byte with the decimals in the next, every other width from two.
struct Field {
    char szName[12];
    char chType;
    int nWidth;
    int nDecimals;
};

Field FieldAt(const Block &descriptors, size_t i) {
    const unsigned char *pd = descriptors.Data() + 32 * i;
    Field f{};
    std::memcpy(f.szName, pd, 11);
    f.chType = static_cast<char>(pd[11]);
    const bool bNumeric = f.chType == 'N' || f.chType == 'F';
    f.nWidth = bNumeric ? pd[16] : pd[16] + 256 * pd[17];
    f.nDecimals = bNumeric ? pd[17] : 0;
    return f;
}

size_t FieldCount(const Layer &l) { return l.descriptors.Size() / 32; }

// The table's header and descriptors as DBFOpen takes them, and a check
// that the file holds every record the header counts.
bool ReadTableHeader(File &dbf, Layer &l, bool bDescriptors) {
    const int64_t nSize = dbf.Size();
    if (nSize < kDbfHeaderSize || !dbf.ReadAt(0, l.abyDbfHeader, kDbfHeaderSize))
        return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a table header", dbf.Name());
    l.nTableRecords = GetLE32(l.abyDbfHeader + 4);
    l.nHeaderLength = GetLE16(l.abyDbfHeader + 8);
    l.nRecordLength = GetLE16(l.abyDbfHeader + 10);
    if (l.nHeaderLength <= kDbfHeaderSize || l.nRecordLength == 0 || l.nHeaderLength > nSize)
        return Fail(SHPIO_ERR_DAMAGED, "%s: its header gives an impossible layout (header %lld bytes, records %lld)",
                    dbf.Name(), static_cast<long long>(l.nHeaderLength), static_cast<long long>(l.nRecordLength));
    const int64_t nHeld = (nSize - l.nHeaderLength) / l.nRecordLength;
    if (nHeld < l.nTableRecords)
        return Fail(SHPIO_ERR_DAMAGED, "%s: holds %lld records, its header claims %lld", dbf.Name(),
                    static_cast<long long>(nHeld), static_cast<long long>(l.nTableRecords));
    if (!bDescriptors)
        return true;
    const size_t nFields = static_cast<size_t>((l.nHeaderLength - kDbfHeaderSize) / 32);
    if (!l.descriptors.Allocate(32 * nFields))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", dbf.Name());
    if (nFields > 0 && !dbf.ReadAt(kDbfHeaderSize, l.descriptors.Data(), l.descriptors.Size()))
        return Fail(SHPIO_ERR_DAMAGED, "%s: its field descriptors cannot be read", dbf.Name());
    int64_t nEnd = 1;
    for (size_t i = 0; i < nFields; i++)
        nEnd += FieldAt(l.descriptors, i).nWidth;
    if (nEnd > l.nRecordLength)
        return Fail(SHPIO_ERR_DAMAGED, "%s: its fields need %lld bytes, its records have %lld", dbf.Name(),
                    static_cast<long long>(nEnd), static_cast<long long>(l.nRecordLength));
    return true;
}

// A side file, when there is one.  False, with the reason set, when it
// exists but cannot be read.
bool ReadSideFile(const char *pszBase, const Extension &ext, SideFile &side) {
    File f;
    int nErrno = 0;
    if (!OpenExisting(pszBase, ext, f, nErrno) || !MakeName(side.name, f.Name(), ""))
        return false;
    if (!f.IsOpen()) {
        if (nErrno == ENOENT)
            return true;
        return FailErrno(0, nErrno, "%s: cannot be opened", f.Name());
    }
    side.id = IdOfStream(f.Stream());
    const int64_t nSize = f.Size();
    if (nSize < 0)
        return FailErrno(0, errno, "%s: cannot be read", f.Name());
    if (nSize > kMaxSideFile)
        return Fail(SHPIO_ERR_DAMAGED, "%s: %lld bytes, too large for a %s file", f.Name(),
                    static_cast<long long>(nSize), ext.pszLower + 1);
    if (!side.bytes.Allocate(static_cast<size_t>(nSize) + 1))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", f.Name());
    if (nSize > 0 && !f.ReadAt(0, side.bytes.Data(), static_cast<size_t>(nSize)))
        return FailErrno(0, errno != 0 ? errno : EIO, "%s: cannot be read", f.Name());
    side.bytes.Data()[nSize] = '\0';
    side.bytes.Shrink(static_cast<size_t>(nSize));
    size_t n = side.bytes.Size();
    while (n > 0 && std::strchr(" \t\r\n", side.bytes.Data()[n - 1]) != nullptr)
        n--;
    side.nText = n;
    return true;
}

// Open an input's files and read all its headers.
bool Survey(const char *pszLayer, Layer &l, Block &buffer) {
    l.pszLayer = pszLayer;
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    const bool bNamed = MakeName(l.base, pszBase, "");
    MemFree(pszBase);
    if (!bNamed)
        return false;
    const char *pszB = l.base.Text();

    File shp, shx, dbf;
    int nShpErrno = 0, nDbfErrno = 0, nErrno = 0;
    if (!OpenExisting(pszB, kShp, shp, nShpErrno) || !OpenExisting(pszB, kDbf, dbf, nDbfErrno) ||
        !MakeName(l.shpName, shp.Name(), "") || !MakeName(l.dbfName, dbf.Name(), ""))
        return false;
    if (!shp.IsOpen() && nShpErrno != ENOENT)
        return FailErrno(0, nShpErrno, "%s: cannot be opened", shp.Name());
    if (!dbf.IsOpen() && nDbfErrno != ENOENT)
        return FailErrno(0, nDbfErrno, "%s: cannot be opened", dbf.Name());
    if (!shp.IsOpen() && !dbf.IsOpen())
        return Fail(SHPIO_ERR_NOT_FOUND, "%s: no such layer (neither %s nor %s exists)", pszLayer, shp.Name(),
                    dbf.Name());
    l.bShapes = shp.IsOpen();
    l.bTable = dbf.IsOpen();
    if (!OpenExisting(pszB, kShx, shx, nErrno) || !MakeName(l.shxName, shx.Name(), ""))
        return false;
    if (l.bShapes) {
        if (!shx.IsOpen() && nErrno == ENOENT)
            return Fail(SHPIO_ERR_DAMAGED, "%s: missing, so the records of %s cannot be found", shx.Name(),
                        shp.Name());
        if (!shx.IsOpen())
            return FailErrno(0, nErrno, "%s: cannot be opened", shx.Name());
        l.nShpSize = shp.Size();
        if (l.nShpSize < kShpHeaderSize)
            return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a shapefile header", shp.Name());
        if (!ReadIndexHeader(shx, l) || !ReadIndexEntries(shx, l, buffer))
            return false;
    }
    if (l.bTable && !ReadTableHeader(dbf, l, true))
        return false;
    if (l.bShapes && l.bTable && l.nShapeRecords != l.nTableRecords)
        return Fail(SHPIO_ERR_DAMAGED, "%s has %lld records, %s %lld", shp.Name(),
                    static_cast<long long>(l.nShapeRecords), dbf.Name(), static_cast<long long>(l.nTableRecords));
    if (!ReadSideFile(pszB, kPrj, l.prj) || !ReadSideFile(pszB, kCpg, l.cpg))
        return false;
    l.aFiles[0] = IdOfStream(shp.Stream());
    l.aFiles[1] = IdOfStream(shx.Stream());
    l.aFiles[2] = IdOfStream(dbf.Stream());
    l.aFiles[3] = l.prj.id;
    l.aFiles[4] = l.cpg.id;
    return true;
}

// "NAME (C, 20 wide)", "SHARE (N, 14 wide, 5 decimals)".
void DescribeField(const Field &f, char *psz, size_t nSize) {
    if (f.chType == 'N' || f.chType == 'F')
        std::snprintf(psz, nSize, "%s (%c, %d wide, %d decimals)", f.szName, f.chType, f.nWidth, f.nDecimals);
    else
        std::snprintf(psz, nSize, "%s (%c, %d wide)", f.szName, f.chType, f.nWidth);
}

// The first difference between two table schemas, named.
bool SameSchema(const Layer &a, const Layer &b) {
    const size_t nA = FieldCount(a), nB = FieldCount(b);
    for (size_t i = 0; i < nA && i < nB; i++) {
        const Field fa = FieldAt(a.descriptors, i);
        const Field fb = FieldAt(b.descriptors, i);
        if (std::strcmp(fa.szName, fb.szName) == 0 && fa.chType == fb.chType && fa.nWidth == fb.nWidth &&
            fa.nDecimals == fb.nDecimals)
            continue;
        char szA[80], szB[80];
        DescribeField(fa, szA, sizeof szA);
        DescribeField(fb, szB, sizeof szB);
        return Fail(SHPIO_ERR_MISMATCH, "%s: field %zu is %s, in %s %s", b.dbfName.Text(), i + 1, szB,
                    a.dbfName.Text(), szA);
    }
    if (nA != nB)
        return Fail(SHPIO_ERR_MISMATCH, "%s: %zu field%s, %s %zu", b.dbfName.Text(), nB, nB == 1 ? "" : "s",
                    a.dbfName.Text(), nA);
    if (a.nRecordLength != b.nRecordLength)
        return Fail(SHPIO_ERR_MISMATCH, "%s: records of %lld bytes, %s %lld", b.dbfName.Text(),
                    static_cast<long long>(b.nRecordLength), a.dbfName.Text(),
                    static_cast<long long>(a.nRecordLength));
    return true;
}

// Two .prj files agree when both are missing (or empty) or both hold the
// same text, trailing white space aside.
bool SamePrj(const SideFile &a, const SideFile &b) {
    if (a.nText == 0 && b.nText == 0)
        return true;
    if (a.nText == 0 || b.nText == 0)
        return Fail(SHPIO_ERR_MISMATCH, "%s exists, %s does not", (a.nText > 0 ? a : b).name.Text(),
                    (a.nText > 0 ? b : a).name.Text());
    if (a.nText != b.nText || std::memcmp(a.bytes.Data(), b.bytes.Data(), a.nText) != 0)
        return Fail(SHPIO_ERR_MISMATCH, "%s differs from %s", b.name.Text(), a.name.Text());
    return true;
}

// The code page of a table's texts, as readers take it: the one its .cpg
// names, else the one of its language driver byte, else UTF-8; and where
// that came from, for messages.
void CodePageOf(const Layer &l, char *pszName, size_t nSize, const char *&pszFrom) {
    char szCpg[SHPIO_CODE_PAGE_NAME_SIZE];
    if (l.cpg.nText > 0 && l.cpg.nText <= INT_MAX &&
        DBFCodePageFromCpg(l.cpg.bytes.Text(), static_cast<int>(l.cpg.nText), szCpg, sizeof szCpg) == 1) {
        std::snprintf(pszName, nSize, "%s", szCpg);
        pszFrom = "its .cpg";
        return;
    }
    if (const char *pszDriver = DBFCodePageFromLanguageDriver(l.abyDbfHeader[29])) {
        std::snprintf(pszName, nSize, "%s", pszDriver);
        pszFrom = "its language driver byte";
        return;
    }
    std::snprintf(pszName, nSize, "UTF-8");
    pszFrom = "neither a .cpg nor a language driver byte names another";
}

// Two tables agree when their texts are in one code page, however each
// says so.
bool SameCodePage(const Layer &a, const Layer &b) {
    char szA[SHPIO_CODE_PAGE_NAME_SIZE], szB[SHPIO_CODE_PAGE_NAME_SIZE];
    const char *pszFromA = "", *pszFromB = "";
    CodePageOf(a, szA, sizeof szA, pszFromA);
    CodePageOf(b, szB, sizeof szB, pszFromB);
    if (std::strcmp(szA, szB) == 0)
        return true;
    return Fail(SHPIO_ERR_MISMATCH, "%s: texts in %s (%s), in %s %s (%s)", b.dbfName.Text(), szB, pszFromB,
                a.dbfName.Text(), szA, pszFromA);
}

// Whether a later input fits the first one: the same files, shape type,
// schema, coordinate system and code page.
bool FitsFirst(const Layer &first, const Layer &l) {
    if (first.bShapes != l.bShapes)
        return Fail(SHPIO_ERR_MISMATCH, "%s exists, %s does not", (l.bShapes ? l : first).shpName.Text(),
                    (l.bShapes ? first : l).shpName.Text());
    if (first.bTable != l.bTable)
        return Fail(SHPIO_ERR_MISMATCH, "%s exists, %s does not", (l.bTable ? l : first).dbfName.Text(),
                    (l.bTable ? first : l).dbfName.Text());
    if (first.bShapes && first.nShapeType != l.nShapeType)
        return Fail(SHPIO_ERR_MISMATCH, "%s: shape type %s, %s %s", l.shxName.Text(), SHPTypeName(l.nShapeType),
                    first.shxName.Text(), SHPTypeName(first.nShapeType));
    if (first.bTable && !SameSchema(first, l))
        return false;
    return SamePrj(first.prj, l.prj) && (!first.bTable || SameCodePage(first, l));
}

// ---------------------------------------------------------------------------
// The output

// Calls name with each file name a layer of this base can have.
template <class F> bool ForEachLayerFile(const char *pszBase, F name) {
    for (const Extension *pExt : kLayerFiles) {
        for (const char *pszExt : {pExt->pszLower, pExt->pszUpper}) {
            Block file;
            if (!MakeName(file, pszBase, pszExt) || !name(*pExt, file.Text()))
                return false;
        }
    }
    return true;
}

// An output file is never one of the input files, whatever names reach it.
bool OutputIsNoInput(const char *pszOutBase, const char *const *papszInputs, const Facts *pFacts, int nInputs) {
    return ForEachLayerFile(pszOutBase, [&](const Extension &, const char *pszOut) {
        const FileId out = IdOfName(pszOut);
        if (!out.bKnown)
            return true;
        for (int i = 0; i < nInputs; i++)
            for (const FileId &in : pFacts[i].aFiles)
                if (in == out)
                    return Fail(SHPIO_ERR_ARGUMENT, "%s: the output is a file of the input %s; choose another name",
                                pszOut, papszInputs[i]);
        return true;
    });
}

// The files of the layer being replaced, the .shp, .shx and .dbf each held
// with the writer's lock until the new files are in place, so that a
// handle that has the old layer open for update is never overtaken.
bool LockOldLayer(const char *pszOutBase, bool bReplace, File *pLocks, int &nLocks) {
    nLocks = 0;
    return ForEachLayerFile(pszOutBase, [&](const Extension &ext, const char *pszName) {
        if (!Exists(pszName))
            return true;
        if (!bReplace)
            return Fail(SHPIO_ERR_ARGUMENT, "%s: exists; SHPIO_MERGE_REPLACE replaces it", pszName);
        if (&ext != &kShp && &ext != &kShx && &ext != &kDbf)
            return true;
        FILE *fp = std::fopen(pszName, "r+b");
        if (fp == nullptr)
            return true; // not ours to write, but the folder may be: the rename decides
        Block name;
        if (!MakeName(name, pszName, "")) {
            std::fclose(fp);
            return false;
        }
        pLocks[nLocks++].Adopt(fp, std::move(name));
        return LockForUpdate(fp) || Fail(SHPIO_ERR_LOCKED, "%s: locked by another writer", pszName);
    });
}

// A new file under a temporary name beside its final one.
struct Staged {
    const Extension *pExt = nullptr;
    Block finalName;
    Block tempName;
    File file;
    bool bInPlace = false; // renamed to its final name
};

std::atomic<unsigned> nTempCounter{0};

long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

bool WriteFailed(const Staged &s) {
    return FailErrno(0, errno != 0 ? errno : EIO, "%s: cannot be written", s.finalName.Text());
}

// A file that replaces another keeps its permissions.
void KeepPermissions(const char *pszFinal, FILE *fp) {
#if !defined(_WIN32)
    struct stat st;
    if (stat(pszFinal, &st) == 0)
        (void)fchmod(fileno(fp), st.st_mode & 07777);
#else
    (void)pszFinal;
    (void)fp;
#endif
}

// The new files of the output; what is not renamed into place is removed
// when this goes.
class StagedLayer {
  public:
    explicit StagedLayer(const char *pszBase) : pszBase_(pszBase) {}
    ~StagedLayer() {
        for (int i = 0; i < n_; i++) {
            if (!a_[i].bInPlace) {
                a_[i].file.Close();
                std::remove(a_[i].tempName.Text());
            }
        }
    }
    StagedLayer(const StagedLayer &) = delete;
    StagedLayer &operator=(const StagedLayer &) = delete;

    // A new file with this extension, or null (reason set).
    Staged *Create(const Extension &ext) {
        Staged &s = a_[n_];
        s.pExt = &ext;
        if (!MakeName(s.finalName, pszBase_, ext.pszLower))
            return nullptr;
        for (int nTry = 0; nTry < 1000; nTry++) {
            // The extension stays last, so that the name is that of a
            // layer of its own, never a file of the output layer.
            char szMiddle[48];
            std::snprintf(szMiddle, sizeof szMiddle, "~merge%ld-%u", ProcessId(), nTempCounter.fetch_add(1));
            if (!MakeName(s.tempName, pszBase_, szMiddle, ext.pszLower))
                return nullptr;
            FILE *fp = std::fopen(s.tempName.Text(), "wbx");
            if (fp != nullptr) {
                KeepPermissions(s.finalName.Text(), fp);
                Block name;
                if (!MakeName(name, s.tempName.Text(), "")) {
                    std::fclose(fp);
                    std::remove(s.tempName.Text());
                    return nullptr;
                }
                s.file.Adopt(fp, std::move(name));
                n_++;
                return &s;
            }
            if (errno != EEXIST) {
                FailErrno(0, errno, "%s: cannot be created", s.finalName.Text());
                return nullptr;
            }
        }
        FailErrno(0, EEXIST, "%s: no free temporary name beside it", s.finalName.Text());
        return nullptr;
    }

    // Flush to the disk (unless asked not to), close, and rename every file
    // into place, the .shp last: until it is there, a reader opening the
    // old layer (if any) finds it whole.  Then the old layer's files that
    // the new one lacks are removed.
    bool Commit(bool bSync) {
        for (int i = 0; i < n_; i++)
            if ((bSync && !a_[i].file.Sync()) || !a_[i].file.Close())
                return WriteFailed(a_[i]);
        for (const bool bShpPass : {false, true}) {
            for (int i = 0; i < n_; i++) {
                Staged &s = a_[i];
                if ((s.pExt == &kShp) != bShpPass)
                    continue;
                if (std::rename(s.tempName.Text(), s.finalName.Text()) != 0)
                    return FailErrno(0, errno, "%s: cannot be moved into place", s.finalName.Text());
                s.bInPlace = true;
            }
        }
        for (const Extension *pExt : kLayerFiles)
            RemoveOldFile(*pExt);
        if (bSync)
            SyncFolder();
        return true;
    }

  private:
    // The old layer's file with this extension, when the new layer has
    // none; and an upper-case name beside a new lower-case file (unless the
    // folder ignores case, and both are this one file).  The new layer is
    // in place by now: when memory runs out here, an old file stays.
    void RemoveOldFile(const Extension &ext) {
        bool bWritten = false;
        for (int i = 0; i < n_; i++)
            bWritten = bWritten || a_[i].pExt == &ext;
        Block lower, upper;
        if (!MakeName(lower, pszBase_, ext.pszLower) || !MakeName(upper, pszBase_, ext.pszUpper))
            return;
        if (!bWritten)
            std::remove(lower.Text());
        if (Exists(upper.Text()) && !(bWritten && SameFile(upper.Text(), lower.Text())))
            std::remove(upper.Text());
    }

    // The renames themselves reach the disk with the folder.
    void SyncFolder() {
#if !defined(_WIN32)
        const char *pszSlash = std::strrchr(pszBase_, '/');
        Block dir;
        if (pszSlash == nullptr) {
            if (!MakeName(dir, ".", ""))
                return;
        } else {
            const size_t n = pszSlash == pszBase_ ? 1 : static_cast<size_t>(pszSlash - pszBase_);
            if (!dir.Allocate(n + 1))
                return;
            std::memcpy(dir.Data(), pszBase_, n);
            dir.Data()[n] = '\0';
        }
        const int fd = open(dir.Text(), O_RDONLY);
        if (fd >= 0) {
            (void)fsync(fd);
            close(fd);
        }
#endif
    }

    const char *pszBase_;
    Staged a_[6];
    int n_ = 0;
};

// ---------------------------------------------------------------------------
// Copying the records

// Whether a record (its 8-byte header and what follows, nHave bytes of
// it) has vertices, and whether the first of them (a point's, or the box
// of several) lies at the origin: the test SHPOpen makes of a file whose
// header bounds are all zero.
bool RecordHasVertices(const unsigned char *p, int64_t nHave, bool &bAtOrigin) {
    if (nHave < 12)
        return false;
    const int nType = static_cast<int>(GetLE32(p + 8));
    const bool bPoint = nType == SHPT_POINT || nType == SHPT_POINTZ || nType == SHPT_POINTM;
    const bool bMultiPoint = nType == SHPT_MULTIPOINT || nType == SHPT_MULTIPOINTZ || nType == SHPT_MULTIPOINTM;
    const bool bMultiPart = nType == SHPT_ARC || nType == SHPT_ARCZ || nType == SHPT_ARCM || nType == SHPT_POLYGON ||
                            nType == SHPT_POLYGONZ || nType == SHPT_POLYGONM || nType == SHPT_MULTIPATCH;
    const bool bVertices = (bPoint && nHave >= 28) || (bMultiPoint && nHave >= 48 && GetLE32(p + 44) > 0) ||
                           (bMultiPart && nHave >= 52 && GetLE32(p + 48) > 0);
    if (!bVertices)
        return false;
    bAtOrigin = true;
    for (int k = 0; k < (bPoint ? 2 : 4); k++)
        bAtOrigin = bAtOrigin && GetLEDouble(p + 12 + 8 * k) == 0.0;
    return true;
}

// Whether an input's header bounds are its shapes' bounds, as SHPOpen
// decides it: a file without records has none; one whose X and Y bounds
// are all zero has them when its first shape with vertices lies at the
// origin, none when no record has vertices (the copy looks).
enum class Bounds { kHeld, kNone, kUnknown };

Bounds BoundsOf(const Facts &f) {
    if (f.nShapeRecords == 0)
        return Bounds::kNone;
    for (int k = 0; k < 4; k++)
        if (f.adfBounds[k] != 0.0)
            return Bounds::kHeld;
    return Bounds::kUnknown;
}

class ShapeCopier {
  public:
    ShapeCopier(Staged &shp, Staged &shx) : shp_(shp), shx_(shx) {}

    bool Allocate() {
        // The shortest record (a null shape) is 12 bytes.
        const size_t nMaxRun = kBlock / 12 + 1;
        anRunContent_ = static_cast<int64_t *>(MemAlloc(nMaxRun * sizeof(int64_t)));
        return (block_.Allocate(kBlock) && index_.Allocate(kBlock) && entries_.Allocate(kBlock) &&
                anRunContent_ != nullptr) ||
               Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for the copy", shp_.finalName.Text());
    }
    ~ShapeCopier() { MemFree(anRunContent_); }
    ShapeCopier(const ShapeCopier &) = delete;
    ShapeCopier &operator=(const ShapeCopier &) = delete;

    // Copy every record of one input, in index order, after those copied
    // so far.
    bool Copy(const char *pszBase, const Facts &f) {
        File shpIn, shxIn;
        int nShpErrno = 0, nShxErrno = 0;
        if (!OpenExisting(pszBase, kShp, shpIn, nShpErrno) || !OpenExisting(pszBase, kShx, shxIn, nShxErrno))
            return false;
        if (!shpIn.IsOpen() || !shxIn.IsOpen())
            return FailErrno(0, nShpErrno != 0 ? nShpErrno : nShxErrno, "%s: cannot be opened again",
                             (shpIn.IsOpen() ? shxIn : shpIn).Name());
        Layer now;
        if (!ReadIndexHeader(shxIn, now))
            return false;
        if (now.nShapeRecords != f.nShapeRecords || shpIn.Size() != f.nShpSize)
            return Fail(SHPIO_ERR_IO, "%s: changed during the merge", shpIn.Name());
        pShp_ = &shpIn;
        pFacts_ = &f;
        eBounds_ = BoundsOf(f);
        bSawVertices_ = false;
        if (eBounds_ == Bounds::kHeld)
            WidenBounds(f.adfBounds);
        nRunFrom_ = nRunBytes_ = 0;
        nRun_ = 0;
        const int64_t nPerBlock = static_cast<int64_t>(kBlock / 8);
        for (int64_t i = 0; i < f.nShapeRecords; i += nPerBlock) {
            const int64_t n = f.nShapeRecords - i < nPerBlock ? f.nShapeRecords - i : nPerBlock;
            if (!shxIn.ReadAt(kShpHeaderSize + 8 * i, entries_.Data(), static_cast<size_t>(8 * n)))
                return Fail(SHPIO_ERR_IO, "%s: cannot be read", shxIn.Name());
            for (int64_t k = 0; k < n; k++)
                if (!Take(i + k, entries_.Data() + 8 * k))
                    return false;
        }
        if (!FlushRun())
            return false;
        // Zero bounds over shapes that do not start at the origin were
        // never bounds: left by a writer that stopped before its close.
        if (eBounds_ == Bounds::kUnknown && bSawVertices_)
            return Fail(SHPIO_ERR_DAMAGED,
                        "%s: its header gives no bounds though its records have vertices (a writer stopped before "
                        "closing it); recover the layer first",
                        shpIn.Name());
        return true;
    }

    // The index, the headers and the bounds, once every input is copied.
    bool Finish(int nShapeType) {
        if (!FlushIndex())
            return false;
        unsigned char ab[kShpHeaderSize] = {};
        ab[2] = 0x27;
        ab[3] = 0x0A;
        PutLE32(ab + 28, 1000);
        PutLE32(ab + 32, static_cast<uint32_t>(nShapeType));
        for (int k = 0; k < 8; k++)
            PutLEDouble(ab + 36 + 8 * k, bAnyBounds_ ? adfBounds_[k] : 0.0);
        PutBE32(ab + 24, static_cast<uint32_t>(nOut_ / 2));
        if (!shp_.file.WriteAt(0, ab, sizeof ab))
            return WriteFailed(shp_);
        PutBE32(ab + 24, static_cast<uint32_t>((kShpHeaderSize + 8 * nRecords_) / 2));
        if (!shx_.file.WriteAt(0, ab, sizeof ab))
            return WriteFailed(shx_);
        return true;
    }

  private:
    // Widen the bounds so far by an input's, as the writer widens them by
    // each vertex (a NaN on the new side wins, as there).
    void WidenBounds(const double *padfIn) {
        // Header order: x min, y min, x max, y max, z min, z max, m min, m max.
        static const bool abMin[8] = {true, true, false, false, true, false, true, false};
        for (int k = 0; k < 8; k++) {
            if (!bAnyBounds_)
                adfBounds_[k] = padfIn[k];
            else if (abMin[k])
                adfBounds_[k] = padfIn[k] > adfBounds_[k] ? adfBounds_[k] : padfIn[k];
            else
                adfBounds_[k] = adfBounds_[k] > padfIn[k] ? adfBounds_[k] : padfIn[k];
        }
        bAnyBounds_ = true;
    }

    // One index entry of the input: its record joins the run of records
    // that lie one after the other in the file, or starts a new run.
    bool Take(int64_t iRecord, const unsigned char *pabyEntry) {
        const int64_t nOffset = 2 * static_cast<int64_t>(GetBE32(pabyEntry));
        const int64_t nContent = 2 * static_cast<int64_t>(GetBE32(pabyEntry + 4));
        const int64_t nRecLen = 8 + nContent;
        if (nOffset < kShpHeaderSize || nOffset + nRecLen > pFacts_->nShpSize)
            return Fail(SHPIO_ERR_DAMAGED, "%s: record %lld lies outside the file (bytes %lld to %lld of %lld)",
                        pShp_->Name(), static_cast<long long>(iRecord), static_cast<long long>(nOffset),
                        static_cast<long long>(nOffset + nRecLen), static_cast<long long>(pFacts_->nShpSize));
        if (nOut_ + nRecLen > kMaxShpSize)
            return Fail(SHPIO_ERR_NO_SPACE,
                        "%s: the merged layer would pass 2 GiB, the limit of the format's 32-bit offsets, at "
                        "record %lld of %s",
                        shp_.finalName.Text(), static_cast<long long>(iRecord), pShp_->Name());
        if (nRecords_ >= kMaxRecordCount)
            return Fail(SHPIO_ERR_NO_SPACE, "%s: the merged layer would hold more than %lld records",
                        shp_.finalName.Text(), static_cast<long long>(kMaxRecordCount));
        if (nRun_ > 0 && (nOffset != nRunFrom_ + nRunBytes_ || nRunBytes_ + nRecLen > static_cast<int64_t>(kBlock)) &&
            !FlushRun())
            return false;
        if (nRun_ == 0) {
            nRunFrom_ = nOffset;
            nRunFirst_ = iRecord;
        }
        nRunBytes_ += nRecLen;
        anRunContent_[nRun_++] = nContent;
        // The record's entry in the new index.
        unsigned char *pe = index_.Data() + nIndexBytes_;
        PutBE32(pe, static_cast<uint32_t>(nOut_ / 2));
        PutBE32(pe + 4, static_cast<uint32_t>(nContent / 2));
        nIndexBytes_ += 8;
        nOut_ += nRecLen;
        nRecords_++;
        return nIndexBytes_ < kBlock || FlushIndex();
    }

    // Copy the run: one read and one write, each record's number set to
    // its place in the merged layer and its length checked against the
    // index.  A record larger than the block goes through in pieces.
    bool FlushRun() {
        if (nRun_ == 0)
            return true;
        const int64_t nOutFrom = nOut_ - nRunBytes_;
        for (int64_t nDone = 0; nDone < nRunBytes_;) {
            const int64_t nLeft = nRunBytes_ - nDone;
            const size_t nPiece = nLeft < static_cast<int64_t>(kBlock) ? static_cast<size_t>(nLeft) : kBlock;
            if (!pShp_->ReadAt(nRunFrom_ + nDone, block_.Data(), nPiece))
                return Fail(SHPIO_ERR_IO, "%s: cannot be read at byte %lld", pShp_->Name(),
                            static_cast<long long>(nRunFrom_ + nDone));
            if (nDone == 0 && !SetNumbers(nPiece))
                return false;
            if (!shp_.file.WriteAt(nOutFrom + nDone, block_.Data(), nPiece))
                return WriteFailed(shp_);
            nDone += static_cast<int64_t>(nPiece);
        }
        nRun_ = 0;
        nRunBytes_ = 0;
        return true;
    }

    // Walk the records at the start of the block (a whole run, or the
    // first piece of one large record).
    bool SetNumbers(size_t nHave) {
        const int64_t nFirstNumber = nRecords_ - nRun_ + 1;
        size_t at = 0;
        for (int64_t r = 0; r < nRun_; r++) {
            unsigned char *p = block_.Data() + at;
            const int64_t nContent = 2 * static_cast<int64_t>(GetBE32(p + 4));
            if (nContent != anRunContent_[r])
                return Fail(SHPIO_ERR_DAMAGED, "%s: record %lld's header gives %lld bytes, its index entry %lld",
                            pShp_->Name(), static_cast<long long>(nRunFirst_ + r),
                            static_cast<long long>(nContent), static_cast<long long>(anRunContent_[r]));
            PutBE32(p, static_cast<uint32_t>(nFirstNumber + r));
            if (eBounds_ == Bounds::kUnknown && !bSawVertices_) {
                bool bAtOrigin = false;
                const int64_t nLeft = static_cast<int64_t>(nHave - at);
                if (RecordHasVertices(p, 8 + nContent < nLeft ? 8 + nContent : nLeft, bAtOrigin)) {
                    bSawVertices_ = true;
                    if (bAtOrigin) {
                        eBounds_ = Bounds::kHeld;
                        WidenBounds(pFacts_->adfBounds);
                    }
                }
            }
            at += static_cast<size_t>(8 + nContent);
        }
        return true;
    }

    bool FlushIndex() {
        if (nIndexBytes_ == 0)
            return true;
        const int64_t nAt = kShpHeaderSize + 8 * nRecords_ - static_cast<int64_t>(nIndexBytes_);
        if (!shx_.file.WriteAt(nAt, index_.Data(), nIndexBytes_))
            return WriteFailed(shx_);
        nIndexBytes_ = 0;
        return true;
    }

    Staged &shp_;
    Staged &shx_;
    Block block_;   // records on their way
    Block index_;   // new index entries not yet written
    Block entries_; // index entries of the input
    size_t nIndexBytes_ = 0;
    int64_t *anRunContent_ = nullptr; // content lengths of the run's records, by the index
    int64_t nRun_ = 0;                // records in the run
    int64_t nRunFrom_ = 0;            // where the run starts in the input
    int64_t nRunBytes_ = 0;
    int64_t nRunFirst_ = 0;           // the input's number of the run's first record
    const Facts *pFacts_ = nullptr;
    File *pShp_ = nullptr;
    int64_t nOut_ = kShpHeaderSize; // bytes of the merged .shp so far
    int64_t nRecords_ = 0;          // records of the merged layer so far
    Bounds eBounds_ = Bounds::kNone;
    bool bSawVertices_ = false;
    double adfBounds_[8] = {};
    bool bAnyBounds_ = false;
};

// The table: the first input's header and descriptors with the merged
// count, then every input's records as they are, block by block.
bool CopyTables(const Layer &first, const char *const *papszInputs, const Facts *pFacts, int nInputs, Staged &out) {
    int64_t nRecords = 0;
    for (int i = 0; i < nInputs; i++)
        nRecords += pFacts[i].nTableRecords;
    const int64_t nHeaderLength = kDbfHeaderSize + static_cast<int64_t>(first.descriptors.Size()) + 1;
    if (nRecords > INT_MAX || nHeaderLength + nRecords * first.nRecordLength > kMaxTableSize)
        return Fail(SHPIO_ERR_NO_SPACE, "%s: %lld records of %lld bytes would pass 2 GiB, the limit of a table",
                    out.finalName.Text(), static_cast<long long>(nRecords),
                    static_cast<long long>(first.nRecordLength));
    unsigned char abyHeader[kDbfHeaderSize];
    std::memcpy(abyHeader, first.abyDbfHeader, sizeof abyHeader);
    if (nRecords > 0)
        std::memcpy(abyHeader + 1, kUpdateDate, 3);
    PutLE32(abyHeader + 4, static_cast<uint32_t>(nRecords));
    abyHeader[8] = static_cast<unsigned char>(nHeaderLength & 0xFF);
    abyHeader[9] = static_cast<unsigned char>(nHeaderLength >> 8);
    const unsigned char chTerminator = 0x0D;
    if (!out.file.WriteAt(0, abyHeader, sizeof abyHeader) ||
        (first.descriptors.Size() > 0 &&
         !out.file.WriteAt(kDbfHeaderSize, first.descriptors.Data(), first.descriptors.Size())) ||
        !out.file.WriteAt(nHeaderLength - 1, &chTerminator, 1))
        return WriteFailed(out);
    Block block;
    if (!block.Allocate(kBlock))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for the copy", out.finalName.Text());
    int64_t nOut = nHeaderLength;
    for (int i = 0; i < nInputs; i++) {
        const Facts &f = pFacts[i];
        char *pszBase = LayerBaseName(papszInputs[i]);
        if (pszBase == nullptr)
            return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", papszInputs[i]);
        File dbf;
        int nErrno = 0;
        const bool bNamed = OpenExisting(pszBase, kDbf, dbf, nErrno);
        MemFree(pszBase);
        if (!bNamed)
            return false;
        if (!dbf.IsOpen())
            return FailErrno(0, nErrno, "%s: cannot be opened again", dbf.Name());
        Layer now;
        if (!ReadTableHeader(dbf, now, false))
            return false;
        if (now.nTableRecords != f.nTableRecords || now.nHeaderLength != f.nHeaderLength ||
            now.nRecordLength != f.nRecordLength)
            return Fail(SHPIO_ERR_IO, "%s: changed during the merge", dbf.Name());
        const int64_t nBytes = f.nTableRecords * f.nRecordLength;
        for (int64_t nDone = 0; nDone < nBytes;) {
            const int64_t nLeft = nBytes - nDone;
            const size_t nPiece = nLeft < static_cast<int64_t>(kBlock) ? static_cast<size_t>(nLeft) : kBlock;
            if (!dbf.ReadAt(f.nHeaderLength + nDone, block.Data(), nPiece))
                return Fail(SHPIO_ERR_IO, "%s: cannot be read at byte %lld", dbf.Name(),
                            static_cast<long long>(f.nHeaderLength + nDone));
            if (!out.file.WriteAt(nOut, block.Data(), nPiece))
                return WriteFailed(out);
            nDone += static_cast<int64_t>(nPiece);
            nOut += static_cast<int64_t>(nPiece);
        }
    }
    return true;
}

// The first input's side file as it is, trailing white space and all.
bool CopySideFile(const SideFile &side, Staged *pOut) {
    return pOut == nullptr || side.bytes.Size() == 0 ||
           pOut->file.WriteAt(0, side.bytes.Data(), side.bytes.Size()) || WriteFailed(*pOut);
}

// The merged .shp and .dbf must stay below 2 GiB: refused before anything
// is written.
bool WithinLimits(const char *pszOutBase, const Layer &first, const Facts *pFacts, int nInputs) {
    int64_t nShpBytes = kShpHeaderSize, nShapeRecords = 0, nTableRecords = 0;
    for (int i = 0; i < nInputs; i++) {
        nShpBytes += pFacts[i].nRecordBytes;
        nShapeRecords += pFacts[i].nShapeRecords;
        nTableRecords += pFacts[i].nTableRecords;
    }
    if (nShpBytes > kMaxShpSize)
        return Fail(SHPIO_ERR_NO_SPACE,
                    "%s.shp: the merged layer would be %lld bytes, past 2 GiB, the limit of the format's 32-bit "
                    "offsets",
                    pszOutBase, static_cast<long long>(nShpBytes));
    if (nShapeRecords > kMaxRecordCount)
        return Fail(SHPIO_ERR_NO_SPACE, "%s.shp: the merged layer would hold %lld records, more than %lld",
                    pszOutBase, static_cast<long long>(nShapeRecords), static_cast<long long>(kMaxRecordCount));
    const int64_t nDbfBytes =
        kDbfHeaderSize + static_cast<int64_t>(first.descriptors.Size()) + 1 + nTableRecords * first.nRecordLength;
    if (first.bTable && (nTableRecords > INT_MAX || nDbfBytes > kMaxTableSize))
        return Fail(SHPIO_ERR_NO_SPACE, "%s.dbf: %lld records of %lld bytes would pass 2 GiB, the limit of a table",
                    pszOutBase, static_cast<long long>(nTableRecords), static_cast<long long>(first.nRecordLength));
    return true;
}

bool Merge(const char *pszOutput, const char *const *papszInputs, int nInputs, int nFlags) {
    if (pszOutput == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPIOMergeLayers: the output name is NULL");
    if (papszInputs == nullptr || nInputs < 1)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPIOMergeLayers: no layers to merge");
    for (int i = 0; i < nInputs; i++)
        if (papszInputs[i] == nullptr)
            return Fail(SHPIO_ERR_ARGUMENT, "SHPIOMergeLayers: layer %d of the list is NULL", i);

    // First pass: every header and every difference, before a byte is
    // written.  The first input's layout is kept to compare and copy; of
    // the others only their counts and sizes.
    auto *pFacts = static_cast<Facts *>(MemCalloc(static_cast<size_t>(nInputs), sizeof(Facts)));
    if (pFacts == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszOutput);
    struct FreeFacts {
        Facts *p;
        ~FreeFacts() { MemFree(p); }
    } freeFacts{pFacts};
    Block buffer;
    if (!buffer.Allocate(kBlock))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszOutput);
    Layer first;
    if (!Survey(papszInputs[0], first, buffer))
        return false;
    pFacts[0] = FactsOf(first);
    for (int i = 1; i < nInputs; i++) {
        Layer l;
        if (!Survey(papszInputs[i], l, buffer) || !FitsFirst(first, l))
            return false;
        pFacts[i] = FactsOf(l);
    }

    char *pszOutBase = LayerBaseName(pszOutput);
    if (pszOutBase == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszOutput);
    Block outBase;
    const bool bNamed = MakeName(outBase, pszOutBase, "");
    MemFree(pszOutBase);
    if (!bNamed || !WithinLimits(outBase.Text(), first, pFacts, nInputs))
        return false;
    File aLocks[2 * std::size(kLayerFiles)];
    int nLocks = 0;
    if (!OutputIsNoInput(outBase.Text(), papszInputs, pFacts, nInputs) ||
        !LockOldLayer(outBase.Text(), (nFlags & SHPIO_MERGE_REPLACE) != 0, aLocks, nLocks))
        return false;

    // Second pass: the copy, one input at a time.
    StagedLayer staged(outBase.Text());
    Staged *pShp = nullptr, *pShx = nullptr, *pDbf = nullptr, *pPrj = nullptr, *pCpg = nullptr;
    if ((first.bShapes && ((pShp = staged.Create(kShp)) == nullptr || (pShx = staged.Create(kShx)) == nullptr)) ||
        (first.bTable && (pDbf = staged.Create(kDbf)) == nullptr) ||
        (first.prj.nText > 0 && (pPrj = staged.Create(kPrj)) == nullptr) ||
        (first.cpg.nText > 0 && (pCpg = staged.Create(kCpg)) == nullptr))
        return false;
    if (first.bShapes) {
        ShapeCopier copier(*pShp, *pShx);
        if (!copier.Allocate())
            return false;
        for (int i = 0; i < nInputs; i++) {
            char *pszBase = LayerBaseName(papszInputs[i]);
            if (pszBase == nullptr)
                return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", papszInputs[i]);
            const bool bCopied = copier.Copy(pszBase, pFacts[i]);
            MemFree(pszBase);
            if (!bCopied)
                return false;
        }
        if (!copier.Finish(first.nShapeType))
            return false;
    }
    if (first.bTable && !CopyTables(first, papszInputs, pFacts, nInputs, *pDbf))
        return false;
    if (!CopySideFile(first.prj, pPrj) || !CopySideFile(first.cpg, pCpg))
        return false;
    return staged.Commit((nFlags & SHPIO_MERGE_NO_SYNC) == 0);
}

} // namespace

} // namespace shpio

int SHPIOMergeLayers(const char *pszOutput, const char *const *papszInputs, int nInputs, int nFlags) {
    return shpio::Merge(pszOutput, papszInputs, nInputs, nFlags) ? 1 : 0;
}
