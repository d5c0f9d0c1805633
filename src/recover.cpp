// Recovery of a layer that a writer left without closing it (a crash, a
// kill, a full disk): what the files hold is found by reading them, not by
// trusting their headers, and put back together as a layer every reader
// opens.
//
//  - The .shp is scanned from byte 100 for whole records: a record number
//    in range, a content length inside the file, a known shape type and
//    counts whose sections fit the content.  Bytes that hold no record
//    (the dead space rewrites leave, a record cut short) are passed over
//    word by word.  A record number found twice takes its last copy (a
//    rewritten record moves to the end of the file).
//  - The .dbf's whole rows are counted from its header length and record
//    length, whatever its record count says.
//  - The layer keeps the common prefix: shapes and rows 0 to n - 1.  The
//    .shp is rewritten with those records back to back (its length and
//    bounds computed from them), the .shx from it, the .dbf with count n;
//    each through a temporary file renamed into place, the old file kept
//    as LAYER.ext.bak.  Files that are already what recovery would write
//    are left alone.
//
// Nothing read is trusted: every count and length is checked in 64-bit
// arithmetic against the bytes that are there, and memory grows only with
// the records the file really holds.  All memory comes from the library's
// allocator and a failed allocation is a failure with its reason, never an
// exception: the library is built without them.

#include "shpio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common.h"
#include "growing.h"
#include "reason.h"
#include "shprecord.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace shpio;

#if !defined(_WIN32)

namespace {

constexpr int64_t kMaxRecords = 256000000;
constexpr int kTableHeaderBytes = 32;
constexpr size_t kWindowBytes = 1 << 20;

// ---------------------------------------------------------------------------
// Memory: a text from the library's allocator (arrays: growing.h).

class Text {
  public:
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { MemFree(p_); }
    // a + b, or false (the reason set) when memory runs out.
    bool Set(const char *a, const char *b = "") {
        const size_t na = std::strlen(a);
        const size_t nb = std::strlen(b);
        char *q = static_cast<char *>(MemAlloc(na + nb + 1));
        if (q == nullptr)
            return Fail(SHPIO_ERR_NO_MEMORY, "%s%s: out of memory", a, b);
        std::memcpy(q, a, na);
        std::memcpy(q + na, b, nb + 1);
        MemFree(p_);
        p_ = q;
        return true;
    }
    const char *c_str() const { return p_ ? p_ : ""; }
    bool EndsWith(const char *pszEnd) const {
        const size_t n = std::strlen(c_str());
        const size_t m = std::strlen(pszEnd);
        return n >= m && std::strcmp(c_str() + n - m, pszEnd) == 0;
    }

  private:
    char *p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Writing fields (reading them is shprecord.h's)

// The .dbf's numbers are little-endian whatever the host.
void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t TableLE32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The .shp's doubles are little-endian; on a big-endian host they are
// reversed.
void PutLEDouble(unsigned char *p, double d) {
    std::memcpy(p, &d, 8);
    if (HostIsBigEndian())
        SwapBytes(8, p);
}

void PutLEInt32(unsigned char *p, int32_t v) {
    std::memcpy(p, &v, 4);
    if (HostIsBigEndian())
        SwapBytes(4, p);
}

// ---------------------------------------------------------------------------
// Files

bool FileExists(const char *pszName) {
    struct stat st;
    return stat(pszName, &st) == 0;
}

// One file of the layer, held open and locked against writers while the
// recovery runs.
struct LayerFile {
    Text name; // as found (lower or upper case), or as it will be made
    int fd = -1;
    int64_t nSize = 0;
    mode_t nMode = 0644;

    LayerFile() = default;
    LayerFile(const LayerFile &) = delete;
    LayerFile &operator=(const LayerFile &) = delete;
    ~LayerFile() {
        if (fd >= 0)
            close(fd);
    }
    bool Exists() const { return fd >= 0; }
    const char *Name() const { return name.c_str(); }
};

// Open "<base><lower>", else "<base><upper>", for reading and writing and
// take the writer's lock, so that no writer is busy with it and none starts
// while it is replaced.  A file that exists under neither name is not an
// error: f stays closed and takes the lower-case name (the upper-case one
// when bUpper).
bool OpenLayerFile(const char *pszBase, const char *pszLower, const char *pszUpper, bool bUpper, LayerFile &f) {
    Text lower, upper;
    if (!lower.Set(pszBase, pszLower) || !upper.Set(pszBase, pszUpper))
        return false;
    const char *pszName = FileExists(lower.c_str())   ? lower.c_str()
                          : FileExists(upper.c_str()) ? upper.c_str()
                          : bUpper                    ? upper.c_str()
                                                      : lower.c_str();
    if (!f.name.Set(pszName))
        return false;
    if (!FileExists(f.Name()))
        return true;
    f.fd = open(f.Name(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0)
        return FailErrno(0, errno, "%s", f.Name());
    if (!S_ISREG(st.st_mode))
        return Fail(SHPIO_ERR_IO, "%s: not a regular file", f.Name());
    f.nSize = static_cast<int64_t>(st.st_size);
    f.nMode = st.st_mode & 07777;
#if defined(F_OFD_SETLK)
    // The lock the library's writers take (see LockForUpdate).
    struct flock sLock {};
    sLock.l_type = F_WRLCK;
    sLock.l_whence = SEEK_SET;
    if (fcntl(f.fd, F_OFD_SETLK, &sLock) != 0 && (errno == EAGAIN || errno == EACCES))
        return Fail(SHPIO_ERR_LOCKED, "%s: locked by another writer", f.Name());
#endif
    return true;
}

// Reads a file through a window of its own, so that a pass over records
// that lie in order costs one read call per window.
class Window {
  public:
    explicit Window(const LayerFile &f) : fd_(f.fd), size_(f.nSize) {}
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    ~Window() { MemFree(buf_); }
    int64_t Size() const { return size_; }
    // Bytes [nOffset, nOffset + n) of the file (n <= kWindowBytes), or null
    // when they lie past its end or cannot be read (Errno() says why, 0
    // for the end of the file).
    const unsigned char *Get(int64_t nOffset, size_t n) {
        errno_ = 0;
        if (nOffset < 0 || n > kWindowBytes || nOffset + static_cast<int64_t>(n) > size_)
            return nullptr;
        if (nOffset >= start_ && nOffset + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(len_))
            return buf_ + (nOffset - start_);
        if (buf_ == nullptr && (buf_ = static_cast<unsigned char *>(MemAlloc(kWindowBytes))) == nullptr) {
            errno_ = ENOMEM;
            return nullptr;
        }
        const size_t nWant = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kWindowBytes), size_ - nOffset));
        size_t nGot = 0;
        while (nGot < nWant) {
            const ssize_t k = pread(fd_, buf_ + nGot, nWant - nGot, static_cast<off_t>(nOffset + static_cast<int64_t>(nGot)));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                errno_ = k < 0 ? errno : EIO; // shorter than it was: changed under us
                len_ = 0;
                return nullptr;
            }
            nGot += static_cast<size_t>(k);
        }
        start_ = nOffset;
        len_ = nGot;
        return buf_ + (nOffset - start_);
    }
    int Errno() const { return errno_; }
    void SetErrno(int nErrno) { errno_ = nErrno; }
    int Fd() const { return fd_; }

  private:
    int fd_;
    int64_t size_;
    unsigned char *buf_ = nullptr;
    int64_t start_ = 0;
    size_t len_ = 0;
    int errno_ = 0;
};

// The reason for a read of f through in that failed.
bool FailRead(const LayerFile &f, const Window &in) {
    return FailErrno(0, in.Errno() ? in.Errno() : EIO, "%s: cannot read it", f.Name());
}

bool WriteAll(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EIO;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A new file beside the one it replaces, written in full before it is
// renamed into place; removed when it never is.
class NewFile {
  public:
    explicit NewFile(const LayerFile &target) : target_(target) {}
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile() {
        if (fd_ >= 0)
            close(fd_);
        if (bMade_)
            unlink(path_.c_str());
        MemFree(buf_);
    }
    bool Create(mode_t nMode) {
        // The backup's name too, so that putting the file in place needs
        // no memory: it cannot fail half way for the want of it.
        if (!path_.Set(target_.Name(), ".tmp-XXXXXX") || !bak_.Set(target_.Name(), ".bak"))
            return false;
        buf_ = static_cast<unsigned char *>(MemAlloc(kWindowBytes));
        if (buf_ == nullptr)
            return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", target_.Name());
        fd_ = mkstemp(const_cast<char *>(path_.c_str()));
        if (fd_ < 0)
            return FailErrno(0, errno, "%s: cannot write a new file beside it", target_.Name());
        bMade_ = true;
        if (fchmod(fd_, nMode) != 0)
            return FailWrite();
        return true;
    }
    bool Put(const unsigned char *p, size_t n) {
        if (nBuffered_ + n > kWindowBytes && !Drain())
            return false;
        if (n >= kWindowBytes)
            return WriteAll(fd_, p, n) || FailWrite();
        std::memcpy(buf_ + nBuffered_, p, n);
        nBuffered_ += n;
        return true;
    }
    // Everything on the disk, so that the rename cannot expose a file that
    // is not whole.
    bool Finish() { return Drain() && (fsync(fd_) == 0 || FailWrite()); }
    // Put the new file in place of the old one, which is kept as NAME.bak
    // (a hard link while the new one takes its name, so that the name
    // always holds a whole file); a target that did not exist just appears.
    bool Commit() {
        if (target_.Exists() && link(target_.Name(), bak_.c_str()) != 0) {
            // Where hard links are not to be had, the old file moves.
            if (errno == EEXIST || rename(target_.Name(), bak_.c_str()) != 0)
                return FailErrno(0, errno, "%s: cannot keep the old file as %s", target_.Name(), bak_.c_str());
        }
        if (rename(path_.c_str(), target_.Name()) != 0)
            return FailErrno(0, errno, "%s: cannot put the new file in place", target_.Name());
        bMade_ = false;
        return true;
    }

  private:
    bool Drain() {
        if (nBuffered_ > 0 && !WriteAll(fd_, buf_, nBuffered_))
            return FailWrite();
        nBuffered_ = 0;
        return true;
    }
    bool FailWrite() { return FailErrno(0, errno, "%s: cannot write the new file", target_.Name()); }

    const LayerFile &target_;
    Text path_;
    Text bak_;
    int fd_ = -1;
    bool bMade_ = false;
    unsigned char *buf_ = nullptr;
    size_t nBuffered_ = 0;
};

// Copy bytes [nFrom, nFrom + nBytes) of a file into a new one.
bool CopyBytes(const LayerFile &from, int64_t nFrom, int64_t nBytes, NewFile &to) {
    Window in(from);
    while (nBytes > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(nBytes, static_cast<int64_t>(kWindowBytes)));
        const unsigned char *p = in.Get(nFrom, n);
        if (p == nullptr)
            return FailRead(from, in);
        if (!to.Put(p, n))
            return false;
        nFrom += static_cast<int64_t>(n);
        nBytes -= static_cast<int64_t>(n);
    }
    return true;
}

// Whether the file begins with these n bytes, in bSame.  False (the
// reason set) when it cannot be read.
bool StartsWith(const LayerFile &f, const unsigned char *p, size_t n, bool &bSame) {
    bSame = false;
    if (f.nSize < static_cast<int64_t>(n))
        return true;
    Window in(f);
    for (size_t nDone = 0; nDone < n;) {
        const size_t nPiece = std::min(n - nDone, kWindowBytes);
        const unsigned char *q = in.Get(static_cast<int64_t>(nDone), nPiece);
        if (q == nullptr)
            return FailRead(f, in);
        if (std::memcmp(p + nDone, q, nPiece) != 0)
            return true;
        nDone += nPiece;
    }
    bSame = true;
    return true;
}

// ---------------------------------------------------------------------------
// The scan of the .shp

// One record found (12 bytes: a scan may find tens of millions).
struct Found {
    uint32_t nOffsetWords;
    uint32_t nNumber;
    uint32_t nContentWords;
    int64_t Offset() const { return 2 * static_cast<int64_t>(nOffsetWords); }
    int64_t Bytes() const { return kRecordHeaderBytes + 2 * static_cast<int64_t>(nContentWords); }
};

// The bytes at the start of a record (of nRecLen bytes, at least 12 of them
// at pabyStart) that ParseRecordLayout reads: its header and counts, and a
// multi-part record's part starts; not its points.
int64_t LayoutBytes(const unsigned char *pabyStart, int64_t nRecLen, bool bSwap) {
    int64_t n = 52;
    if (nRecLen >= 52 && FamilyOf(GetLE32(pabyStart + 8, bSwap)) == Family::kMultiPart) {
        const int64_t nParts = GetLE32(pabyStart + 44, bSwap);
        n += nParts > 0 ? 4 * nParts : 0;
    }
    return n < nRecLen ? n : nRecLen;
}

// A record starts at nOffset: a number from 1 to nMaxNumber, a length that
// stays inside the file, a known type, and what the readers accept
// (ParseRecordLayout: counts that fit, part starts in order).  Only the
// bytes that check reads are read, so that a candidate that claims much
// costs little.  A read that fails leaves in.Errno() set.
bool RecordAt(Window &in, int64_t nOffset, uint32_t nMaxNumber, bool bSwap, Array<unsigned char> &scratch, Found &f) {
    const unsigned char *p = in.Get(nOffset, 52 < in.Size() - nOffset ? 52 : static_cast<size_t>(in.Size() - nOffset));
    if (p == nullptr)
        return false;
    const uint32_t nNumber = GetBE32(p);
    const int64_t nRecLen = kRecordHeaderBytes + 2 * static_cast<int64_t>(GetBE32(p + 4));
    if (nNumber < 1 || nNumber > nMaxNumber || nRecLen < 12 || nOffset + nRecLen > in.Size() ||
        FamilyOf(GetLE32(p + 8, bSwap)) == Family::kUnknown)
        return false;
    const int64_t nNeed = LayoutBytes(p, nRecLen, bSwap);
    const unsigned char *pabyStart = nullptr;
    if (nNeed <= static_cast<int64_t>(kWindowBytes)) {
        pabyStart = in.Get(nOffset, static_cast<size_t>(nNeed));
    } else if (scratch.Reserve(static_cast<size_t>(nNeed)) &&
               pread(in.Fd(), scratch.Data(), static_cast<size_t>(nNeed), static_cast<off_t>(nOffset)) == nNeed) {
        pabyStart = scratch.Data();
    } else {
        in.SetErrno(errno != 0 ? errno : EIO);
    }
    RecordLayout sLayout;
    if (pabyStart == nullptr || !ParseRecordLayout(pabyStart, nRecLen, bSwap, sLayout) ||
        sLayout.eFamily == Family::kUnknown)
        return false;
    f.nOffsetWords = static_cast<uint32_t>(nOffset / 2);
    f.nNumber = nNumber;
    f.nContentWords = static_cast<uint32_t>((nRecLen - kRecordHeaderBytes) / 2);
    return true;
}

// Every whole record of the .shp in file order.  Bytes that hold no record
// are passed over word by word and counted.
bool ScanRecords(const LayerFile &shp, Array<Found> &found, int64_t &nPassedOver) {
    Window in(shp);
    const int64_t nEnd = shp.nSize;
    const int64_t nMaxByLength = (nEnd - kHeaderBytes) / 12 + 1;
    const auto nMaxNumber = static_cast<uint32_t>(std::min(nMaxByLength, kMaxRecords));
    const bool bSwap = HostIsBigEndian();
    Array<unsigned char> scratch;
    nPassedOver = 0;
    int64_t p = kHeaderBytes;
    while (p + 12 <= nEnd) {
        Found f{};
        if (RecordAt(in, p, nMaxNumber, bSwap, scratch, f)) {
            if (!found.Push(f))
                return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for its records", shp.Name());
            p += f.Bytes();
        } else {
            if (in.Errno() != 0)
                return FailRead(shp, in);
            nPassedOver += 2;
            p += 2;
        }
    }
    nPassedOver += nEnd > p ? nEnd - p : 0;
    return true;
}

// The records of the layer in record order, shape 0 first.  A number found
// more than once takes its last copy (a rewritten record moves to the end
// of the file); a clean run of records that is only numbered oddly (no
// copies, nothing passed over) keeps its file order.  A number missing
// where bytes were passed over is refused: the records after the gap could
// not be matched with their rows.
bool OrderByNumber(const LayerFile &shp, Array<Found> &found, int64_t nPassedOver, SHPIORecoveryReport &r) {
    bool bInOrder = true;
    for (size_t k = 0; k < found.Size() && bInOrder; k++)
        bInOrder = found[k].nNumber == k + 1;
    if (bInOrder)
        return true;
    Array<Found> byNumber;
    if (!byNumber.Assign(found.Data(), found.Size()))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for its records", shp.Name());
    std::stable_sort(byNumber.Data(), byNumber.Data() + byNumber.Size(),
                     [](const Found &a, const Found &b) { return a.nNumber < b.nNumber; });
    size_t nKept = 0;
    for (size_t k = 0; k < byNumber.Size(); k++) {
        if (k + 1 < byNumber.Size() && byNumber[k + 1].nNumber == byNumber[k].nNumber) {
            r.nDuplicates++;
            continue;
        }
        byNumber[nKept++] = byNumber[k];
    }
    if (nKept == 0 || byNumber[nKept - 1].nNumber == nKept) {
        byNumber.Truncate(nKept);
        found.Swap(byNumber);
        return true;
    }
    if (r.nDuplicates == 0 && nPassedOver == 0) {
        r.bFileOrder = 1;
        return true;
    }
    uint32_t nMissing = 1;
    for (size_t k = 0; k < nKept && byNumber[k].nNumber == nMissing; k++)
        nMissing++;
    return Fail(SHPIO_ERR_DAMAGED, "%s: no record numbered %u was found (records are numbered up to %u); nothing changed",
                shp.Name(), nMissing, byNumber[nKept - 1].nNumber);
}

// ---------------------------------------------------------------------------
// Bounds of the records kept, as the writer gives them for these shapes

struct Bounds {
    bool bSet = false;
    double adfMin[4] = {0, 0, 0, 0};
    double adfMax[4] = {0, 0, 0, 0};

    void Add(const double adfValue[4]) {
        if (!bSet) {
            for (int j = 0; j < 4; j++)
                adfMin[j] = adfMax[j] = adfValue[j];
            bSet = true;
        }
        for (int j = 0; j < 4; j++) {
            // A NaN on either side gives the vertex value, as the writer does.
            adfMin[j] = adfValue[j] > adfMin[j] ? adfMin[j] : adfValue[j];
            adfMax[j] = adfMax[j] > adfValue[j] ? adfMax[j] : adfValue[j];
        }
    }
};

// Widen the bounds by every vertex of a record (nRecLen bytes, header
// included) that the scan took: X and Y; Z and M where the record holds
// them, 0 where it does not, as the reader gives them.
void AddRecordBounds(const unsigned char *pabyRec, int64_t nRecLen, Bounds &b) {
    const bool bSwap = HostIsBigEndian();
    RecordLayout sLayout;
    if (!ParseRecordLayout(pabyRec, nRecLen, bSwap, sLayout) || sLayout.nVertices <= 0)
        return;
    // Z and M of a point are single values; of the others, a range and
    // then the values.
    const bool bPoint = sLayout.eFamily == Family::kPoint;
    const int64_t nZ = sLayout.nZAt < 0 ? -1 : sLayout.nZAt + (bPoint ? 0 : 16);
    const int64_t nM = sLayout.nMAt < 0 ? -1 : sLayout.nMAt + (bPoint ? 0 : 16);
    for (int64_t k = 0; k < sLayout.nVertices; k++) {
        const double adf[4] = {GetLEDouble(pabyRec + sLayout.nPointsAt + 16 * k, bSwap),
                               GetLEDouble(pabyRec + sLayout.nPointsAt + 16 * k + 8, bSwap),
                               nZ < 0 ? 0.0 : GetLEDouble(pabyRec + nZ + 8 * k, bSwap),
                               nM < 0 ? 0.0 : GetLEDouble(pabyRec + nM + 8 * k, bSwap)};
        b.Add(adf);
    }
}

// ---------------------------------------------------------------------------
// The table

struct Table {
    bool bPlaceholder = false; // the one zero byte of a table whose header was never written
    int64_t nHeaderLength = 0;
    int64_t nRecordLength = 0;
    uint32_t nClaimed = 0;
    bool bLengthMended = false;     // the header's record length 0 set from the fields
    int64_t nRows = 0;              // whole rows the file holds
    Array<unsigned char> header;    // the header and descriptors as the file holds them
};

bool ReadTable(const LayerFile &dbf, Table &t) {
    Window in(dbf);
    if (dbf.nSize == 1) {
        const unsigned char *p = in.Get(0, 1);
        if (p != nullptr && p[0] == 0) {
            t.bPlaceholder = true;
            return true;
        }
    }
    const unsigned char *p = in.Get(0, kTableHeaderBytes);
    if (p == nullptr) {
        if (in.Errno() != 0)
            return FailRead(dbf, in);
        return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a table header (%lld bytes); nothing changed", dbf.Name(),
                    static_cast<long long>(dbf.nSize));
    }
    t.nClaimed = TableLE32(p + 4);
    t.nHeaderLength = p[8] | (p[9] << 8);
    t.nRecordLength = p[10] | (p[11] << 8);
    if (t.nHeaderLength <= kTableHeaderBytes)
        return Fail(SHPIO_ERR_DAMAGED, "%s: header length %lld leaves no room for fields; nothing changed",
                    dbf.Name(), static_cast<long long>(t.nHeaderLength));
    if (t.nHeaderLength > dbf.nSize)
        return Fail(SHPIO_ERR_DAMAGED, "%s: header length %lld is longer than the file (%lld bytes); nothing changed",
                    dbf.Name(), static_cast<long long>(t.nHeaderLength), static_cast<long long>(dbf.nSize));
    p = in.Get(0, static_cast<size_t>(t.nHeaderLength));
    if (p == nullptr)
        return FailRead(dbf, in);
    if (!t.header.Assign(p, static_cast<size_t>(t.nHeaderLength)))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", dbf.Name());
    // The fields must lie inside the record, or no reader takes the table.
    // They are counted as DBFOpen counts them: every whole descriptor the
    // header length holds, a terminator byte met earlier or not, so that
    // what recovery accepts the library opens.
    int64_t nFieldBytes = 1;
    const int64_t nFields = (t.nHeaderLength - kTableHeaderBytes) / 32;
    for (int64_t i = 0; i < nFields; i++) {
        const unsigned char *d = t.header.Data() + kTableHeaderBytes + 32 * i;
        nFieldBytes += d[11] == 'N' || d[11] == 'F' ? d[16] : (d[16] | (d[17] << 8));
    }
    if (t.nRecordLength == 0) {
        // Other programs read such a table by its fields: the length they
        // take, when the bytes after the header are a whole number of such
        // records (an end-of-file byte aside).  Nothing is guessed else.
        const int64_t nData = dbf.nSize - t.nHeaderLength;
        if (nFields == 0 || nFieldBytes <= 1 || nFieldBytes > 65535 || nData % nFieldBytes > 1)
            return Fail(SHPIO_ERR_DAMAGED,
                        "%s: header gives a record length of 0, and its rows are no whole number of the %lld "
                        "bytes its fields take; nothing changed",
                        dbf.Name(), static_cast<long long>(nFieldBytes));
        t.nRecordLength = nFieldBytes;
        t.bLengthMended = true;
        t.header[10] = static_cast<unsigned char>(nFieldBytes & 0xFF);
        t.header[11] = static_cast<unsigned char>(nFieldBytes >> 8);
    }
    if (nFieldBytes > t.nRecordLength)
        return Fail(SHPIO_ERR_DAMAGED,
                    "%s: the fields need %lld bytes per record, the header gives %lld; nothing changed", dbf.Name(),
                    static_cast<long long>(nFieldBytes), static_cast<long long>(t.nRecordLength));
    t.nRows = (dbf.nSize - t.nHeaderLength) / t.nRecordLength;
    return true;
}

// Whether the table is already what recovery would write for n rows (its
// count says n and it ends after row n; a 0x1A end marker may follow), in
// bSame.  False (the reason set) when it cannot be read.
bool TableIsRecovered(const LayerFile &dbf, const Table &t, int64_t n, bool &bSame) {
    bSame = false;
    if (t.bPlaceholder || t.bLengthMended || t.nClaimed != n)
        return true;
    const int64_t nEnd = t.nHeaderLength + n * t.nRecordLength;
    if (dbf.nSize == nEnd) {
        bSame = true;
        return true;
    }
    if (dbf.nSize != nEnd + 1)
        return true;
    Window in(dbf);
    const unsigned char *p = in.Get(nEnd, 1);
    if (p == nullptr)
        return FailRead(dbf, in);
    bSame = p[0] == 0x1A;
    return true;
}

bool WriteTable(const LayerFile &dbf, Table &t, int64_t n, NewFile &out) {
    if (!out.Create(dbf.nMode))
        return false;
    if (t.bPlaceholder) {
        // Its fields were never written: a table without fields, as the
        // library writes one, and no rows.
        unsigned char abyHeader[kTableHeaderBytes + 1] = {3};
        abyHeader[8] = kTableHeaderBytes + 1;
        abyHeader[10] = 1;
        abyHeader[kTableHeaderBytes] = 0x0D;
        return out.Put(abyHeader, sizeof abyHeader) && out.Finish();
    }
    PutLE32(t.header.Data() + 4, static_cast<uint32_t>(n));
    return out.Put(t.header.Data(), t.header.Size()) && CopyBytes(dbf, t.nHeaderLength, n * t.nRecordLength, out) &&
           out.Finish();
}

// ---------------------------------------------------------------------------
// The shape files

// What the new .shp holds: the first n records found, back to back.
struct ShapePlan {
    Bounds bounds;
    int64_t nEnd = kHeaderBytes;   // its size
    bool bInPlace = true;          // the records already lie back to back from byte 100, numbered 1..n
    unsigned char abyHeader[kHeaderBytes] = {};
};

// The 100-byte header of both files (the .shp's length), with the shape
// type as the old header gives it: readers take its low byte, and the rest
// stays as it was.
void BuildShapeHeader(unsigned char *h, const unsigned char *pabyOld, int64_t nEnd, const Bounds &b) {
    std::memset(h, 0, kHeaderBytes);
    h[2] = 0x27;
    h[3] = 0x0A;
    PutBE32(h + 24, static_cast<uint32_t>(nEnd / 2));
    PutLEInt32(h + 28, 1000);
    std::memcpy(h + 32, pabyOld + 32, 4);
    const double adf[8] = {b.adfMin[0], b.adfMin[1], b.adfMax[0], b.adfMax[1],
                           b.adfMin[2], b.adfMax[2], b.adfMin[3], b.adfMax[3]};
    for (int i = 0; i < 8; i++)
        PutLEDouble(h + 36 + 8 * i, adf[i]);
}

bool PlanShapes(const LayerFile &shp, const Array<Found> &found, size_t n, ShapePlan &plan) {
    Window in(shp);
    Array<unsigned char> big; // a record larger than the window is read on its own
    int64_t nAt = kHeaderBytes;
    for (size_t i = 0; i < n; i++) {
        const Found &f = found[i];
        if (f.Offset() != nAt || f.nNumber != i + 1)
            plan.bInPlace = false;
        const int64_t nRecLen = f.Bytes();
        const unsigned char *pabyRec = nullptr;
        if (nRecLen <= static_cast<int64_t>(kWindowBytes)) {
            pabyRec = in.Get(f.Offset(), static_cast<size_t>(nRecLen));
            if (pabyRec == nullptr)
                return FailRead(shp, in);
        } else {
            if (!big.Reserve(static_cast<size_t>(nRecLen)))
                return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a record of %lld bytes", shp.Name(),
                            static_cast<long long>(nRecLen));
            if (pread(shp.fd, big.Data(), static_cast<size_t>(nRecLen), static_cast<off_t>(f.Offset())) != nRecLen)
                return FailErrno(0, errno != 0 ? errno : EIO, "%s: cannot read it", shp.Name());
            pabyRec = big.Data();
        }
        AddRecordBounds(pabyRec, nRecLen, plan.bounds);
        nAt += nRecLen;
    }
    plan.nEnd = nAt;
    const unsigned char *h = in.Get(0, kHeaderBytes);
    if (h == nullptr)
        return FailRead(shp, in);
    BuildShapeHeader(plan.abyHeader, h, plan.nEnd, plan.bounds);
    return true;
}

bool WriteShapes(const LayerFile &shp, const Array<Found> &found, size_t n, const ShapePlan &plan, NewFile &out) {
    if (!out.Create(shp.nMode) || !out.Put(plan.abyHeader, kHeaderBytes))
        return false;
    if (plan.bInPlace)
        return CopyBytes(shp, kHeaderBytes, plan.nEnd - kHeaderBytes, out) && out.Finish();
    for (size_t i = 0; i < n; i++) {
        const Found &f = found[i];
        unsigned char abyRecordHeader[kRecordHeaderBytes];
        PutBE32(abyRecordHeader, static_cast<uint32_t>(i + 1));
        PutBE32(abyRecordHeader + 4, f.nContentWords);
        if (!out.Put(abyRecordHeader, kRecordHeaderBytes) ||
            !CopyBytes(shp, f.Offset() + kRecordHeaderBytes, f.Bytes() - kRecordHeaderBytes, out))
            return false;
    }
    return out.Finish();
}

// The .shx for the records as they lie in the new .shp.
bool BuildIndex(const LayerFile &shp, const Array<Found> &found, size_t n, const ShapePlan &plan,
                Array<unsigned char> &index) {
    if (!index.Reserve(kHeaderBytes + 8 * n))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for an index of %zu records", shp.Name(), n);
    index.Assign(plan.abyHeader, kHeaderBytes);
    PutBE32(index.Data() + 24, static_cast<uint32_t>(50 + 4 * n));
    int64_t nAt = kHeaderBytes;
    for (size_t i = 0; i < n; i++) {
        unsigned char abyEntry[8];
        PutBE32(abyEntry, static_cast<uint32_t>(nAt / 2));
        PutBE32(abyEntry + 4, found[i].nContentWords);
        for (unsigned char by : abyEntry)
            index.Push(by); // room was reserved
        nAt += found[i].Bytes();
    }
    return true;
}

// ---------------------------------------------------------------------------

bool BackupIsFree(const LayerFile &f) {
    Text bak;
    if (!bak.Set(f.Name(), ".bak"))
        return false;
    if (!FileExists(bak.c_str()))
        return true;
    return Fail(SHPIO_ERR_IO, "%s already exists and may hold the only copy of an earlier file; move it away first",
                bak.c_str());
}

bool Recover(const char *pszLayer, SHPIORecoveryReport &r) {
    Text base;
    {
        char *pszBase = LayerBaseName(pszLayer);
        if (pszBase == nullptr || !base.Set(pszBase)) {
            MemFree(pszBase);
            return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
        }
        MemFree(pszBase);
    }
    LayerFile shp, shx, dbf;
    if (!OpenLayerFile(base.c_str(), ".shp", ".SHP", false, shp))
        return false;
    const bool bUpper = shp.Exists() && shp.name.EndsWith(".SHP");
    if (!OpenLayerFile(base.c_str(), ".shx", ".SHX", bUpper, shx) ||
        !OpenLayerFile(base.c_str(), ".dbf", ".DBF", bUpper, dbf))
        return false;
    if (!shp.Exists() && !dbf.Exists())
        return Fail(SHPIO_ERR_NOT_FOUND, "%s: neither %s nor %s exists", base.c_str(), shp.Name(), dbf.Name());

    // What the files hold.
    Array<Found> found;
    if (shp.Exists()) {
        if (shp.nSize < kHeaderBytes)
            return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a shapefile header (%lld bytes); nothing changed",
                        shp.Name(), static_cast<long long>(shp.nSize));
        if (shp.nSize > 2 * static_cast<int64_t>(UINT32_MAX))
            return Fail(SHPIO_ERR_NO_SPACE, "%s: larger than a shapefile index can address (8 GiB); nothing changed",
                        shp.Name());
        int64_t nPassedOver = 0;
        if (!ScanRecords(shp, found, nPassedOver) || !OrderByNumber(shp, found, nPassedOver, r))
            return false;
        r.nBytesPassedOver = nPassedOver;
        r.nShapes = static_cast<int>(found.Size());
    }
    Table table;
    if (dbf.Exists()) {
        if (!ReadTable(dbf, table))
            return false;
        r.nRows = static_cast<int>(std::min<int64_t>(table.nRows, INT_MAX));
        r.nRecordLengthSet = table.bLengthMended ? static_cast<int>(table.nRecordLength) : 0;
    }

    // The common prefix, and what each file needs for it.
    int64_t n = shp.Exists() ? r.nShapes : r.nRows;
    if (shp.Exists() && dbf.Exists())
        n = std::min(r.nShapes, r.nRows);
    r.nFeatures = static_cast<int>(n);
    r.nShapesCut = shp.Exists() ? r.nShapes - r.nFeatures : 0;
    r.nRowsCut = dbf.Exists() ? r.nRows - r.nFeatures : 0;

    ShapePlan plan;
    Array<unsigned char> index;
    bool bShpChanges = false;
    bool bShxChanges = false;
    if (shp.Exists()) {
        if (!PlanShapes(shp, found, static_cast<size_t>(n), plan) ||
            !BuildIndex(shp, found, static_cast<size_t>(n), plan, index))
            return false;
        bool bSameHeader = false;
        bool bSameIndex = false;
        if (!StartsWith(shp, plan.abyHeader, kHeaderBytes, bSameHeader) ||
            (shx.Exists() && !StartsWith(shx, index.Data(), index.Size(), bSameIndex)))
            return false;
        bShpChanges = !plan.bInPlace || shp.nSize != plan.nEnd || !bSameHeader;
        bShxChanges = !shx.Exists() || shx.nSize != static_cast<int64_t>(index.Size()) || !bSameIndex;
    }
    bool bSameTable = true;
    if (dbf.Exists() && !TableIsRecovered(dbf, table, n, bSameTable))
        return false;
    const bool bDbfChanges = dbf.Exists() && !bSameTable;
    if ((bShpChanges && !BackupIsFree(shp)) || (bShxChanges && shx.Exists() && !BackupIsFree(shx)) ||
        (bDbfChanges && !BackupIsFree(dbf)))
        return false;

    // Every new file whole on the disk before any takes its place.
    NewFile newShp(shp), newShx(shx), newDbf(dbf);
    if (bShpChanges && !WriteShapes(shp, found, static_cast<size_t>(n), plan, newShp))
        return false;
    if (bShxChanges && !(newShx.Create(shx.Exists() ? shx.nMode : shp.nMode) &&
                         newShx.Put(index.Data(), index.Size()) && newShx.Finish()))
        return false;
    if (bDbfChanges && !WriteTable(dbf, table, n, newDbf))
        return false;
    if (bDbfChanges) {
        if (!newDbf.Commit())
            return false;
        r.bDbfReplaced = 1;
    }
    if (bShxChanges) {
        if (!newShx.Commit())
            return false;
        r.bShxReplaced = 1;
    }
    if (bShpChanges) {
        if (!newShp.Commit())
            return false;
        r.bShpReplaced = 1;
    }
    return true;
}

} // namespace

int SHPIORecoverLayer(const char *pszLayer, SHPIORecoveryReport *psReport) {
    SHPIORecoveryReport sReport{};
    sReport.nShapes = -1;
    sReport.nRows = -1;
    if (psReport != nullptr)
        *psReport = sReport;
    if (pszLayer == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPIORecoverLayer: the layer name is NULL");
        return 0;
    }
    const bool bDone = Recover(pszLayer, sReport);
    if (psReport != nullptr)
        *psReport = sReport;
    return bDone ? 1 : 0;
}

#else

int SHPIORecoverLayer(const char *pszLayer, SHPIORecoveryReport *psReport) {
    if (psReport != nullptr) {
        *psReport = SHPIORecoveryReport{};
        psReport->nShapes = psReport->nRows = -1;
    }
    shpio::Fail(SHPIO_ERR_IO, "%s: recovery is not available on this system",
                pszLayer ? pszLayer : "SHPIORecoverLayer");
    return 0;
}

#endif
