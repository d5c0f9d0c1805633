// Attribute tables: the .dbf file, its schema, its record cache and values.
//
// File layout (dBase III): a 32-byte header, one 32-byte descriptor per
// field, an optional 0x0D terminator, then fixed-length records that start
// at the header length.  All header and descriptor numbers are little-endian
// and are assembled from single bytes, so the host's byte order never
// matters here.
//
// Values travel through a one-record cache per table: readers load a record
// once however many fields they read, writers change the cache, and a
// changed record goes to the file in one write when another record is
// selected or the table is closed.
//
// Nothing read from a file is trusted: the header length must lie inside the
// file, and every field must lie inside the record, before a table opens;
// byte positions are 64-bit.

#include "shpio.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "common.h"
#include "dbfvalues.h"
#include "filespace.h"
#include "reason.h"
#include "stream.h"

using namespace shpio;

namespace {

constexpr int kHeaderSize = 32;
constexpr int kDescriptorSize = 32;
constexpr int kMaxHeaderOrRecordLength = 65535; // 16-bit header fields
constexpr int kMaxTextWidth = 65535;
constexpr int kMaxOtherWidth = 255;             // one descriptor byte
constexpr int kMaxDecimals = 255;
constexpr int kDateWidth = 8;
constexpr int kNumberScratch = 400;             // numbers are formatted here
constexpr unsigned char kTerminator = 0x0D;
constexpr size_t kStreamBufferSize = 64 * 1024;
constexpr int64_t kMinReserveAhead = 256 * 1024; // disk space reserved ahead of appends, at the least

// The date of every header update: 26 July 1995, as years since 1900.
constexpr unsigned char kUpdateDate[3] = {95, 7, 26};

// ---------------------------------------------------------------------------
// Reader state, one set per thread: a text a reader returns stays valid until
// the next read on the same thread, whatever other threads do with other
// tables.

thread_local char *pszValueBuffer = nullptr; // text of the last field read
thread_local int nValueBufferSize = 0;
thread_local double dfValueNumber = 0.0;     // number of the last numeric read
thread_local char szDateText[11];            // "YYYY/MM/DD" of the last date read
// Copy of the last record DBFReadTuple returned on this thread.  Closing a
// table leaves it alone; it is released when the thread ends.
thread_local unsigned char *pabyTupleBuffer = nullptr;
thread_local int nTupleBufferSize = 0;

void ReleaseValueBuffer() {
    MemFree(pszValueBuffer);
    pszValueBuffer = nullptr;
    nValueBufferSize = 0;
}

// Frees the thread's buffers when the thread ends.  A thread-local object
// is constructed, and its destructor registered, only on first use in its
// thread, so every allocation of a buffer arms it.
struct ThreadBufferReleaser {
    bool bArmed = false;
    ~ThreadBufferReleaser() {
        ReleaseValueBuffer();
        MemFree(pabyTupleBuffer);
        pabyTupleBuffer = nullptr;
        nTupleBufferSize = 0;
    }
};
thread_local ThreadBufferReleaser sThreadBufferReleaser;

void ArmThreadBufferReleaser() { sThreadBufferReleaser.bArmed = true; }

// ---------------------------------------------------------------------------
// Little-endian fields

unsigned GetLE16(const unsigned char *p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

uint32_t GetLE32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void PutLE16(unsigned char *p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Length of a caller's text, looking at no more than nMax characters and
// never past its terminator.
size_t BoundedLength(const char *psz, size_t nMax) {
    size_t n = 0;
    while (n < nMax && psz[n] != '\0')
        n++;
    return n;
}

bool IsNumericType(char chType) { return chType == 'N' || chType == 'F'; }

// The byte that fills a field holding no value.
char NullMarker(char chType) {
    switch (chType) {
    case 'N':
    case 'F':
        return '*';
    case 'D':
        return '0';
    case 'L':
        return '?';
    default:
        return '\0';
    }
}

} // namespace

const char *shpio::TableName(const DBFFile *psDBF) { return psDBF->pszName ? psDBF->pszName : "the .dbf file"; }

namespace {

// The reason for a transfer that failed on the table's stream: the system's
// error when the stream has one, else a file that ends too soon.
bool FailTransfer(const DBFFile *psDBF, int nErrno, const char *pszWhat) {
    if (nErrno != 0)
        return FailErrno(0, nErrno, "%s: cannot %s", TableName(psDBF), pszWhat);
    return Fail(SHPIO_ERR_DAMAGED, "%s: cannot %s: the file ends before it", TableName(psDBF), pszWhat);
}

// ---------------------------------------------------------------------------
// Positioning of the table's stream; seeks that change nothing are skipped.

bool PositionFor(DBFFile *psDBF, int64_t nOffset, Transfer eTransfer) {
    if (psDBF->nStreamPos == nOffset && psDBF->nLastIO == eTransfer)
        return true;
    // Moving on from a write flushes the stream.
    const bool bFlushes = psDBF->nLastIO == kWrite;
    if (!PositionStream(psDBF->fp, psDBF->nStreamPos, psDBF->nLastIO, nOffset, eTransfer)) {
        shpio::NoteStreamFailure(psDBF->sSpace);
        return false;
    }
    if (bFlushes)
        shpio::NoteFlushed(psDBF->sSpace);
    return true;
}

void ForgetPosition(DBFFile *psDBF) { ForgetStreamPosition(psDBF->fp, psDBF->nStreamPos, psDBF->nLastIO); }

// Read or write nBytes at nOffset; false when the transfer is incomplete.
// After a failure errno holds the system's error, or 0 when a read found
// the end of the file.
bool ReadAt(DBFFile *psDBF, int64_t nOffset, void *pBuf, size_t nBytes) {
    if (!PositionFor(psDBF, nOffset, kRead))
        return false;
    if (nBytes > 0 && !shpio::GetBlock(pBuf, nBytes, psDBF->fp)) {
        const int nErrno = std::ferror(psDBF->fp) ? errno : 0;
        ForgetPosition(psDBF);
        errno = nErrno;
        return false;
    }
    psDBF->nStreamPos = nOffset + static_cast<int64_t>(nBytes);
    return true;
}

bool WriteAt(DBFFile *psDBF, int64_t nOffset, const void *pBuf, size_t nBytes) {
    if (!PositionFor(psDBF, nOffset, kWrite))
        return false;
    if (nBytes > 0 && !shpio::PutBlock(pBuf, nBytes, psDBF->fp)) {
        const int nErrno = errno;
        shpio::NoteStreamFailure(psDBF->sSpace);
        ForgetPosition(psDBF);
        errno = nErrno;
        return false;
    }
    psDBF->nStreamPos = nOffset + static_cast<int64_t>(nBytes);
    return true;
}

int64_t RecordOffset(const DBFFile *psDBF, int iRecord) {
    return static_cast<int64_t>(psDBF->nHeaderLength) +
           static_cast<int64_t>(iRecord) * static_cast<int64_t>(psDBF->nRecordLength);
}

// ---------------------------------------------------------------------------
// Header and record cache

// The 32-byte header of the handle's layout, with the record count and
// date given.
void BuildHeader(const DBFFile *psDBF, unsigned char *pabyHeader, uint32_t nRecords, const unsigned char *pabyDate) {
    std::memset(pabyHeader, 0, kHeaderSize);
    pabyHeader[0] = 3;
    if (pabyDate != nullptr)
        std::memcpy(pabyHeader + 1, pabyDate, 3);
    PutLE32(pabyHeader + 4, nRecords);
    PutLE16(pabyHeader + 8, static_cast<unsigned>(psDBF->nHeaderLength));
    PutLE16(pabyHeader + 10, static_cast<unsigned>(psDBF->nRecordLength));
    // The code page of the texts: 0 for a table made here, the source's
    // for a copy of its schema, whose texts come from it.
    pabyHeader[29] = static_cast<unsigned char>(psDBF->nLanguageDriver);
}

// Push what the stream buffers to the file, so that a full disk shows up as
// the failure of the call that wrote, not later as data silently missing.
bool FlushStream(DBFFile *psDBF) {
    if (std::fflush(psDBF->fp) == 0) {
        shpio::NoteFlushed(psDBF->sSpace);
        return true;
    }
    const int nErrno = errno;
    shpio::NoteStreamFailure(psDBF->sSpace);
    ForgetPosition(psDBF);
    errno = nErrno;
    return false;
}

// Write the pending header and descriptors of a new table; from then on the
// schema is fixed.  False when they did not reach the file; the header then
// stays pending, so that the next write (or the close) tries again.
bool DBFWriteHeader(DBFFile *psDBF) {
    if (!psDBF->bNoHeader)
        return true;
    psDBF->bNoHeader = 0;
    unsigned char abyHeader[kHeaderSize];
    BuildHeader(psDBF, abyHeader, 0, nullptr);
    const size_t nDescBytes = static_cast<size_t>(psDBF->nFields) * kDescriptorSize;
    const int64_t nDescEnd = kHeaderSize + static_cast<int64_t>(nDescBytes);
    const bool bWritten = WriteAt(psDBF, 0, abyHeader, kHeaderSize) &&
                          WriteAt(psDBF, kHeaderSize, psDBF->pabyFieldDescs, nDescBytes) &&
                          (psDBF->nHeaderLength <= nDescEnd || WriteAt(psDBF, nDescEnd, &kTerminator, 1)) &&
                          FlushStream(psDBF);
    if (!bWritten) {
        psDBF->bNoHeader = 1;
        FailErrno(0, errno, "%s: cannot write its header", TableName(psDBF));
    }
    return bWritten;
}

// Whether record iRecord is sure to find disk space when it is written:
// the file held it when opened, or its space was made sure of when it was
// appended.
bool RecordHasSpace(const DBFFile *psDBF, int iRecord) {
    const int64_t nFrom = RecordOffset(psDBF, iRecord);
    const int64_t nTo = nFrom + psDBF->nRecordLength;
    return nTo <= psDBF->nFileSizeAtOpen || shpio::IsSecured(psDBF->sSpace, nFrom, nTo);
}

// Write the cached record back when it was changed.  It goes to the stream
// buffer when its disk space is sure, and is flushed at once otherwise.
// False (the reason set) when it did not reach the file; the record then
// stays marked changed, so that it is not dropped from the cache as if it
// had been written.
bool DBFFlushRecord(DBFFile *psDBF) {
    if (!psDBF->bCurrentRecordModified || psDBF->nCurrentRecord < 0)
        return true;
    const bool bSure = RecordHasSpace(psDBF, psDBF->nCurrentRecord);
    if ((!bSure && !FlushStream(psDBF)) ||
        !WriteAt(psDBF, RecordOffset(psDBF, psDBF->nCurrentRecord), psDBF->pabyCurrentRecord,
                 static_cast<size_t>(psDBF->nRecordLength)) ||
        (!bSure && !FlushStream(psDBF)))
        return FailErrno(0, errno, "%s: cannot write record %d", TableName(psDBF), psDBF->nCurrentRecord);
    if (bSure)
        shpio::NoteBuffered(psDBF->sSpace);
    psDBF->bCurrentRecordModified = 0;
    return true;
}

// Write nBytes spaces at nOffset.
bool WriteSpacesAt(DBFFile *psDBF, int64_t nOffset, int64_t nBytes) {
    char achSpaces[512];
    std::memset(achSpaces, ' ', sizeof achSpaces);
    while (nBytes > 0) {
        const size_t nPiece = nBytes < static_cast<int64_t>(sizeof achSpaces) ? static_cast<size_t>(nBytes)
                                                                              : sizeof achSpaces;
        if (!WriteAt(psDBF, nOffset, achSpaces, nPiece))
            return false;
        nOffset += static_cast<int64_t>(nPiece);
        nBytes -= static_cast<int64_t>(nPiece);
    }
    return true;
}

// Make sure a new record iRecord will find disk space when it is written
// back, by the next selection or by DBFClose, before the append is
// reported: its space is reserved ahead or, where that cannot be done, the
// blank record is written and flushed now.  False (the reason set, nothing
// changed, a partial record cut off again) when the disk cannot hold it.
bool SecureNewRecord(DBFFile *psDBF, int iRecord) {
    if (RecordHasSpace(psDBF, iRecord))
        return true;
    const int64_t nFrom = RecordOffset(psDBF, iRecord);
    const int64_t nTo = nFrom + psDBF->nRecordLength;
    if (shpio::SecureAhead(psDBF->fp, psDBF->sSpace, nFrom, nTo,
                           shpio::ReserveAheadBytes(psDBF->sSpace, kMinReserveAhead)))
        return true;
    if (!FlushStream(psDBF))
        return FailErrno(0, errno, "%s: cannot write the records before record %d", TableName(psDBF), iRecord);
    const int64_t nSizeBefore = FileSize(psDBF->fp);
    if (!WriteSpacesAt(psDBF, nFrom, psDBF->nRecordLength) || !FlushStream(psDBF)) {
        const int nErrno = errno;
        ForgetPosition(psDBF);
        shpio::CutPartialWrite(psDBF->fp, nSizeBefore);
        return FailErrno(0, nErrno, "%s: no room for record %d", TableName(psDBF), iRecord);
    }
    shpio::NoteSecured(psDBF->sSpace, nFrom, nTo);
    return true;
}

// A table created without fields has no record cache until its first
// record; every other table has one from the start.
bool EnsureRecordCache(DBFFile *psDBF) {
    if (psDBF->pabyCurrentRecord != nullptr)
        return true;
    psDBF->pabyCurrentRecord = static_cast<unsigned char *>(MemAlloc(static_cast<size_t>(psDBF->nRecordLength)));
    if (psDBF->pabyCurrentRecord == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a record of %d bytes", TableName(psDBF),
                    psDBF->nRecordLength);
    return true;
}

void EmptyCache(DBFFile *psDBF) {
    psDBF->nCurrentRecord = -1;
    psDBF->bCurrentRecordModified = 0;
}

// Bring record iRecord (an existing one) into the cache.  After a failure
// (the reason set) the cache holds no record, so bytes that were not read from a record are
// never returned or written back as it.
bool LoadRecord(DBFFile *psDBF, int iRecord, bool bReport) {
    if (psDBF->nCurrentRecord == iRecord)
        return true;
    if (!DBFFlushRecord(psDBF))
        return false;
    EmptyCache(psDBF);
    if (!EnsureRecordCache(psDBF))
        return false;
    const int64_t nOffset = RecordOffset(psDBF, iRecord);
    if (!PositionFor(psDBF, nOffset, kRead)) {
        const int nErrno = errno;
        if (bReport)
            std::fprintf(stderr, "fseek(%" PRId64 ") failed on DBF file.\n", nOffset);
        return FailErrno(0, nErrno, "%s: cannot seek to record %d", TableName(psDBF), iRecord);
    }
    if (!ReadAt(psDBF, nOffset, psDBF->pabyCurrentRecord, static_cast<size_t>(psDBF->nRecordLength))) {
        const int nErrno = errno;
        if (bReport)
            std::fprintf(stderr, "fread(%d) failed on DBF file.\n", psDBF->nRecordLength);
        return nErrno != 0 ? FailErrno(0, nErrno, "%s: cannot read record %d", TableName(psDBF), iRecord)
                           : Fail(SHPIO_ERR_DAMAGED, "%s: record %d lies past the end of the file", TableName(psDBF),
                                  iRecord);
    }
    psDBF->nCurrentRecord = iRecord;
    return true;
}

// Start a new record of spaces at the end of the table.  Nothing is read.
bool AppendRecord(DBFFile *psDBF) {
    if (psDBF->nRecords == INT_MAX)
        return Fail(SHPIO_ERR_NO_SPACE, "%s: holds %d records, as many as a table can count", TableName(psDBF),
                    INT_MAX);
    if (!SecureNewRecord(psDBF, psDBF->nRecords) || !DBFFlushRecord(psDBF))
        return false;
    if (!EnsureRecordCache(psDBF))
        return false;
    std::memset(psDBF->pabyCurrentRecord, ' ', static_cast<size_t>(psDBF->nRecordLength));
    psDBF->nCurrentRecord = psDBF->nRecords;
    psDBF->nRecords++;
    return true;
}

// The first steps of every writer: check the target, write a pending
// header, and bring the record into the cache (appending at nRecords).
// On success the record is marked modified.
bool SelectRecordForWrite(DBFFile *psDBF, int iRecord) {
    if (psDBF == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "DBFWrite: the handle is NULL");
    if (psDBF->bReadOnly)
        return Fail(SHPIO_ERR_READ_ONLY, "%s: opened read-only", TableName(psDBF));
    if (iRecord < 0 || iRecord > psDBF->nRecords)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d to write (the table has %d records; writing record %d appends one)", TableName(psDBF),
                    iRecord, psDBF->nRecords, psDBF->nRecords);
    if (!DBFWriteHeader(psDBF))
        return false;
    const bool bSelected =
        iRecord == psDBF->nRecords ? AppendRecord(psDBF) : LoadRecord(psDBF, iRecord, false);
    if (!bSelected)
        return false;
    psDBF->bCurrentRecordModified = 1;
    psDBF->bUpdated = 1;
    return true;
}

// Whether the handle is there and has field iField; sets the reason when
// not.
bool FieldInRange(const DBFFile *psDBF, int iField) {
    if (psDBF == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "DBF: the handle is NULL");
    if (iField < 0 || iField >= psDBF->nFields)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: no field %d (the table has %d)", TableName(psDBF), iField,
                    psDBF->nFields);
    return true;
}

// Whether record iRecord exists; sets the reason when not.
bool RecordInRange(const DBFFile *psDBF, int iRecord) {
    if (iRecord >= 0 && iRecord < psDBF->nRecords)
        return true;
    return Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d (the table has %d)", TableName(psDBF), iRecord,
                psDBF->nRecords);
}

// ---------------------------------------------------------------------------
// Opening and closing

// Close the stream and free the handle.  False when the stream did not
// close cleanly; bReport sets the reason then.
bool ReleaseHandle(DBFFile *psDBF, bool bReport = false) {
    const bool bClosed = psDBF->fp == nullptr || std::fclose(psDBF->fp) == 0;
    if (!bClosed && bReport)
        FailErrno(0, errno, "%s: cannot close it", TableName(psDBF));
    MemFree(psDBF->pszName);
    MemFree(psDBF->panFieldOffset);
    MemFree(psDBF->panFieldSize);
    MemFree(psDBF->panFieldDecimals);
    MemFree(psDBF->pachFieldType);
    MemFree(psDBF->pabyFieldDescs);
    MemFree(psDBF->pabyCurrentRecord);
    MemFree(psDBF->pabyStreamBuf);
    MemFree(psDBF);
    return bClosed;
}

// A larger buffer than stdio's default: a sequential scan or a run of
// appends costs one system call per 64 KiB.  Set before the first transfer.
bool UseStreamBuffer(DBFFile *psDBF) {
    psDBF->pabyStreamBuf = static_cast<unsigned char *>(MemAlloc(kStreamBufferSize));
    if (psDBF->pabyStreamBuf == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", TableName(psDBF));
    std::setvbuf(psDBF->fp, reinterpret_cast<char *>(psDBF->pabyStreamBuf), _IOFBF, kStreamBufferSize);
    return true;
}

DBFFile *NewHandle() {
    auto *psDBF = static_cast<DBFFile *>(MemCalloc(1, sizeof(DBFFile)));
    if (psDBF == nullptr)
        return nullptr;
    psDBF->nCurrentRecord = -1;
    psDBF->nStreamPos = -1;
    return psDBF;
}

// The stream mode for an access text, or null for a text DBFOpen refuses.
const char *StreamModeFor(const char *pszAccess, bool &bReadOnly) {
    bReadOnly = std::strcmp(pszAccess, "r") == 0 || std::strcmp(pszAccess, "rb") == 0;
    if (bReadOnly)
        return "rb";
    if (std::strcmp(pszAccess, "r+") == 0 || std::strcmp(pszAccess, "rb+") == 0)
        return "rb+";
    if (std::strcmp(pszAccess, "r+b") == 0)
        return "r+b";
    return nullptr;
}

// Open the table of a layer, its name kept in the handle.
bool OpenTableFile(DBFFile *psDBF, const char *pszLayer, const char *pszMode) {
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    psDBF->fp = OpenLayerFile(pszBase, ".dbf", ".DBF", pszMode, &psDBF->pszName);
    MemFree(pszBase);
    return psDBF->fp != nullptr;
}

bool AllocFieldArrays(DBFFile *psDBF, int nFields) {
    const size_t nInts = ArrayBytes(nFields, sizeof(int));
    psDBF->panFieldOffset = static_cast<int *>(MemAlloc(nInts));
    psDBF->panFieldSize = static_cast<int *>(MemAlloc(nInts));
    psDBF->panFieldDecimals = static_cast<int *>(MemAlloc(nInts));
    psDBF->pachFieldType = static_cast<char *>(MemAlloc(static_cast<size_t>(nFields)));
    if (psDBF->panFieldOffset == nullptr || psDBF->panFieldSize == nullptr || psDBF->panFieldDecimals == nullptr ||
        psDBF->pachFieldType == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for %d fields", TableName(psDBF), nFields);
    return true;
}

// Fill the per-field arrays from the descriptors.  False (the reason set)
// when a field does not lie inside the record.
// Width of the field a descriptor describes: numbers have decimals in its
// second byte, every other width is 16 bits.
int DescriptorWidth(const unsigned char *pabyDesc) {
    return IsNumericType(static_cast<char>(pabyDesc[11])) ? pabyDesc[16] : static_cast<int>(GetLE16(pabyDesc + 16));
}

// The reason for fields that do not fit the record length.
bool FailFieldsDoNotFit(const DBFFile *psDBF) {
    int64_t nNeeded = 1;
    for (int i = 0; i < psDBF->nFields; i++)
        nNeeded += DescriptorWidth(psDBF->pabyFieldDescs + static_cast<size_t>(i) * kDescriptorSize);
    return Fail(SHPIO_ERR_DAMAGED, "%s: the fields need %lld bytes per record, the header gives %d", TableName(psDBF),
                static_cast<long long>(nNeeded), psDBF->nRecordLength);
}

bool TakeFieldLayout(DBFFile *psDBF) {
    int64_t nOffset = 1;
    for (int i = 0; i < psDBF->nFields; i++) {
        const unsigned char *pabyDesc = psDBF->pabyFieldDescs + static_cast<size_t>(i) * kDescriptorSize;
        const char chType = static_cast<char>(pabyDesc[11]);
        const bool bNumeric = IsNumericType(chType);
        const int nWidth = DescriptorWidth(pabyDesc);
        if (nOffset + nWidth > psDBF->nRecordLength)
            return FailFieldsDoNotFit(psDBF);
        psDBF->pachFieldType[i] = chType;
        psDBF->panFieldSize[i] = nWidth;
        psDBF->panFieldDecimals[i] = bNumeric ? pabyDesc[17] : 0;
        psDBF->panFieldOffset[i] = static_cast<int>(nOffset);
        nOffset += nWidth;
    }
    return true;
}

// Read the header and descriptors of a freshly opened table.  False (the
// reason set) when they cannot be read or do not describe a table.
bool TakeLayout(DBFFile *psDBF) {
    unsigned char abyHeader[kHeaderSize];
    const int64_t nFileSize = FileSize(psDBF->fp);
    if (!ReadAt(psDBF, 0, abyHeader, kHeaderSize)) {
        if (errno != 0)
            return FailErrno(0, errno, "%s: cannot read its header", TableName(psDBF));
        return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a table header (%lld bytes)", TableName(psDBF),
                    static_cast<long long>(nFileSize < 0 ? 0 : nFileSize));
    }
    const uint32_t nRecords = GetLE32(abyHeader + 4);
    // Record indices are ints: a larger count in the header reaches only
    // as far as an int can.
    psDBF->nRecords = nRecords > INT_MAX ? INT_MAX : static_cast<int>(nRecords);
    psDBF->nHeaderLength = static_cast<int>(GetLE16(abyHeader + 8));
    psDBF->nRecordLength = static_cast<int>(GetLE16(abyHeader + 10));
    psDBF->nLanguageDriver = abyHeader[29];
    if (psDBF->nHeaderLength <= kHeaderSize)
        return Fail(SHPIO_ERR_DAMAGED, "%s: header length %d leaves no room for fields", TableName(psDBF),
                    psDBF->nHeaderLength);
    if (psDBF->nHeaderLength > nFileSize)
        return Fail(SHPIO_ERR_DAMAGED, "%s: header length %d is longer than the file (%lld bytes)", TableName(psDBF),
                    psDBF->nHeaderLength, static_cast<long long>(nFileSize));
    if (psDBF->nRecordLength == 0)
        return Fail(SHPIO_ERR_DAMAGED, "%s: record length 0", TableName(psDBF));
    // A table that holds fewer records than its header claims is damaged.
    // It reads as it is (the missing records fail), but an update handle
    // would append past the end of the data and write the claim back, so it
    // is refused for update until the count is repaired
    // (SHPIORecoverLayer).
    const int64_t nRecordsHeld = (nFileSize - psDBF->nHeaderLength) / psDBF->nRecordLength;
    if (!psDBF->bReadOnly && nRecordsHeld < psDBF->nRecords)
        return Fail(SHPIO_ERR_DAMAGED, "%s: holds %lld whole records, its header claims %d; recover the layer first",
                    TableName(psDBF), static_cast<long long>(nRecordsHeld), psDBF->nRecords);
    psDBF->nFields = (psDBF->nHeaderLength - kHeaderSize) / kDescriptorSize;

    psDBF->pabyCurrentRecord = static_cast<unsigned char *>(MemAlloc(static_cast<size_t>(psDBF->nRecordLength)));
    psDBF->pabyFieldDescs = static_cast<unsigned char *>(MemAlloc(static_cast<size_t>(psDBF->nHeaderLength)));
    if (psDBF->pabyCurrentRecord == nullptr || psDBF->pabyFieldDescs == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for its header", TableName(psDBF));
    if (!ReadAt(psDBF, kHeaderSize, psDBF->pabyFieldDescs, static_cast<size_t>(psDBF->nHeaderLength - kHeaderSize)))
        return FailTransfer(psDBF, errno, "read its field descriptors");
    return AllocFieldArrays(psDBF, psDBF->nFields) && TakeFieldLayout(psDBF);
}

// Bring the header's record count and date up to date.  The other header
// bytes are kept as the file holds them; when they cannot be read back the
// header is rebuilt from the handle rather than written from bytes that did
// not come from the file.  False (the reason set) when the header did not
// reach the stream.
bool UpdateHeader(DBFFile *psDBF) {
    unsigned char abyHeader[kHeaderSize];
    const uint32_t nRecords = static_cast<uint32_t>(psDBF->nRecords);
    if (ReadAt(psDBF, 0, abyHeader, kHeaderSize)) {
        std::memcpy(abyHeader + 1, kUpdateDate, 3);
        PutLE32(abyHeader + 4, nRecords);
    } else {
        BuildHeader(psDBF, abyHeader, nRecords, kUpdateDate);
    }
    if (!WriteAt(psDBF, 0, abyHeader, kHeaderSize))
        return FailErrno(0, errno, "%s: cannot update its header", TableName(psDBF));
    return true;
}

// ---------------------------------------------------------------------------
// Field schema

// Grow every per-field block for one more field of nWidth bytes.  Each
// block that grows replaces the old one at once, so a failure part way
// leaves the table as it was, only with roomier blocks.
bool GrowSchema(DBFFile *psDBF, int nWidth) {
    const int64_t nFields = static_cast<int64_t>(psDBF->nFields) + 1;
    void **appvBlocks[4] = {reinterpret_cast<void **>(&psDBF->panFieldOffset),
                            reinterpret_cast<void **>(&psDBF->panFieldSize),
                            reinterpret_cast<void **>(&psDBF->panFieldDecimals),
                            reinterpret_cast<void **>(&psDBF->pachFieldType)};
    const size_t anBytes[4] = {ArrayBytes(nFields, sizeof(int)), ArrayBytes(nFields, sizeof(int)),
                               ArrayBytes(nFields, sizeof(int)), static_cast<size_t>(nFields)};
    for (int k = 0; k < 4; k++) {
        void *pvGrown = GrowBuffer(*appvBlocks[k], anBytes[k]);
        if (pvGrown == nullptr)
            return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a new field", TableName(psDBF));
        *appvBlocks[k] = pvGrown;
    }
    void *pvDescs = GrowBuffer(psDBF->pabyFieldDescs, static_cast<size_t>(nFields) * kDescriptorSize);
    if (pvDescs == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a new field", TableName(psDBF));
    psDBF->pabyFieldDescs = static_cast<unsigned char *>(pvDescs);
    void *pvRecord = GrowBuffer(psDBF->pabyCurrentRecord, static_cast<size_t>(psDBF->nRecordLength + nWidth));
    if (pvRecord == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a new field", TableName(psDBF));
    psDBF->pabyCurrentRecord = static_cast<unsigned char *>(pvRecord);
    return true;
}

char TypeLetterFor(DBFFieldType eType) {
    switch (eType) {
    case DBFT_DATE:
        return 'D';
    case DBFT_LOGICAL:
        return 'L';
    case DBFT_STRING:
        return 'C';
    default:
        return 'N';
    }
}

// Whether a field of this type, width and decimals can join the table
// without passing what the descriptor and header can hold; sets the reason
// when it cannot.
bool FieldFits(const DBFFile *psDBF, const char *pszName, DBFFieldType eType, int nWidth, int nDecimals) {
    if (eType != DBFT_DOUBLE && nDecimals != 0)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: field %.10s: only DBFT_DOUBLE fields have decimals", TableName(psDBF),
                    pszName);
    if (nDecimals < 0 || nDecimals > kMaxDecimals)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: field %.10s: %d decimals, not 0 to %d", TableName(psDBF), pszName,
                    nDecimals, kMaxDecimals);
    const int nMaxWidth = eType == DBFT_STRING ? kMaxTextWidth : kMaxOtherWidth;
    if (nWidth <= 0 || nWidth > nMaxWidth)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: field %.10s: width %d, not 1 to %d", TableName(psDBF), pszName, nWidth,
                    nMaxWidth);
    if (static_cast<int64_t>(psDBF->nRecordLength) + nWidth > kMaxHeaderOrRecordLength ||
        static_cast<int64_t>(psDBF->nHeaderLength) + kDescriptorSize > kMaxHeaderOrRecordLength)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: field %.10s: the %s would pass %d bytes", TableName(psDBF), pszName,
                    static_cast<int64_t>(psDBF->nRecordLength) + nWidth > kMaxHeaderOrRecordLength ? "record"
                                                                                                   : "header",
                    kMaxHeaderOrRecordLength);
    return true;
}

void BuildDescriptor(unsigned char *pabyDesc, const char *pszFieldName, char chType, int nWidth, int nDecimals) {
    std::memset(pabyDesc, 0, kDescriptorSize);
    std::memcpy(pabyDesc, pszFieldName, BoundedLength(pszFieldName, 10));
    pabyDesc[11] = static_cast<unsigned char>(chType);
    if (chType == 'C') {
        PutLE16(pabyDesc + 16, static_cast<unsigned>(nWidth));
    } else {
        pabyDesc[16] = static_cast<unsigned char>(nWidth);
        pabyDesc[17] = static_cast<unsigned char>(nDecimals);
    }
}

// Field name as DBFGetFieldInfo reports it: the 11 name bytes up to the
// first zero, trailing spaces from position 10 down to 1 removed.
void CopyFieldName(const DBFFile *psDBF, int iField, char *pszFieldName) {
    const unsigned char *pabyName = psDBF->pabyFieldDescs + static_cast<size_t>(iField) * kDescriptorSize;
    std::memset(pszFieldName, 0, 12);
    for (int i = 0; i < 11 && pabyName[i] != 0; i++)
        pszFieldName[i] = static_cast<char>(pabyName[i]);
    for (int i = 10; i > 0 && pszFieldName[i] == ' '; i--)
        pszFieldName[i] = '\0';
}

// At most 11 characters of a name, upper-cased, in a 12-byte text.
void UpperName(const char *pszName, char *pszOut) {
    size_t i = 0;
    for (; i < 11 && pszName[i] != '\0'; i++)
        pszOut[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(pszName[i])));
    pszOut[i] = '\0';
}

// Give a fresh handle the schema of another table: descriptors and layout,
// copied as they are.
bool CopySchema(DBFFile *psNew, const DBFFile *psSource) {
    const int n = psSource->nFields;
    if (n > 0) {
        const size_t nInts = static_cast<size_t>(n) * sizeof(int);
        const size_t nDescBytes = static_cast<size_t>(n) * kDescriptorSize;
        if (!AllocFieldArrays(psNew, n))
            return false;
        psNew->pabyFieldDescs = static_cast<unsigned char *>(MemAlloc(nDescBytes));
        if (psNew->pabyFieldDescs == nullptr)
            return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for %d fields", TableName(psNew), n);
        std::memcpy(psNew->panFieldOffset, psSource->panFieldOffset, nInts);
        std::memcpy(psNew->panFieldSize, psSource->panFieldSize, nInts);
        std::memcpy(psNew->panFieldDecimals, psSource->panFieldDecimals, nInts);
        std::memcpy(psNew->pachFieldType, psSource->pachFieldType, static_cast<size_t>(n));
        std::memcpy(psNew->pabyFieldDescs, psSource->pabyFieldDescs, nDescBytes);
    }
    psNew->nFields = n;
    psNew->nRecordLength = psSource->nRecordLength;
    psNew->nLanguageDriver = psSource->nLanguageDriver;
    // A complete header, terminator included, as DBFCreate makes it.
    psNew->nHeaderLength = kHeaderSize + 1 + n * kDescriptorSize;
    return true;
}

// ---------------------------------------------------------------------------
// Reading values

// Make the value buffer hold a field of nWidth bytes and its terminator.
bool ReserveValueBuffer(int nWidth) {
    if (nValueBufferSize >= nWidth + 1)
        return true;
    const int nNewSize = 2 * nWidth + 10;
    void *pvGrown = GrowBuffer(pszValueBuffer, static_cast<size_t>(nNewSize));
    if (pvGrown == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "out of memory for a value of %d bytes", nWidth);
    pszValueBuffer = static_cast<char *>(pvGrown);
    nValueBufferSize = nNewSize;
    ArmThreadBufferReleaser();
    return true;
}

// Copy field iField of record iRecord, up to its first zero byte, into the
// value buffer as a terminated text.  Returns the text's length, or -1 when
// the value cannot be read.
int ReadFieldText(DBFFile *psDBF, int iRecord, int iField) {
    if (!FieldInRange(psDBF, iField) || !RecordInRange(psDBF, iRecord))
        return -1;
    if (!LoadRecord(psDBF, iRecord, true))
        return -1;
    const int nWidth = psDBF->panFieldSize[iField];
    if (!ReserveValueBuffer(nWidth))
        return -1;
    const unsigned char *pabyField = psDBF->pabyCurrentRecord + psDBF->panFieldOffset[iField];
    const void *pvZero = std::memchr(pabyField, 0, static_cast<size_t>(nWidth));
    const size_t nLen = pvZero ? static_cast<size_t>(static_cast<const unsigned char *>(pvZero) - pabyField)
                               : static_cast<size_t>(nWidth);
    std::memcpy(pszValueBuffer, pabyField, nLen);
    pszValueBuffer[nLen] = '\0';
    return static_cast<int>(nLen);
}

// The same text without leading and trailing spaces (only code 32), trimmed
// where it lies and copied once.  Returns the value buffer, or null.
const char *ReadTrimmedFieldText(DBFFile *psDBF, int iRecord, int iField) {
    if (!FieldInRange(psDBF, iField) || !RecordInRange(psDBF, iRecord))
        return nullptr;
    if (!LoadRecord(psDBF, iRecord, true))
        return nullptr;
    const int nWidth = psDBF->panFieldSize[iField];
    if (!ReserveValueBuffer(nWidth))
        return nullptr;
    const unsigned char *pabyField = psDBF->pabyCurrentRecord + psDBF->panFieldOffset[iField];
    const void *pvZero = std::memchr(pabyField, 0, static_cast<size_t>(nWidth));
    size_t nEnd = pvZero ? static_cast<size_t>(static_cast<const unsigned char *>(pvZero) - pabyField)
                         : static_cast<size_t>(nWidth);
    size_t nStart = 0;
    while (nStart < nEnd && pabyField[nStart] == ' ')
        nStart++;
    while (nEnd > nStart && pabyField[nEnd - 1] == ' ')
        nEnd--;
    std::memcpy(pszValueBuffer, pabyField + nStart, nEnd - nStart);
    pszValueBuffer[nEnd - nStart] = '\0';
    return pszValueBuffer;
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Length of the decimal number at the start of psz (sign, digits with an
// optional point and fraction, optional exponent), or 0 when there is none.
// nMagnitude receives the position of the leading non-zero digit relative
// to the point, exponent included, to tell overflow from underflow.
size_t ScanDecimal(const char *psz, int64_t &nMagnitude) {
    size_t i = 0;
    if (psz[i] == '+' || psz[i] == '-')
        i++;
    size_t nDigits = 0;
    int64_t nLeadPos = INT64_MIN; // digits before the point, from the first non-zero one
    int64_t nIntDigits = 0;
    int64_t nFracZeros = 0;
    bool bSeenNonZero = false;
    for (; IsDigit(psz[i]); i++, nDigits++) {
        if (psz[i] != '0')
            bSeenNonZero = true;
        if (bSeenNonZero)
            nIntDigits++;
    }
    if (psz[i] == '.') {
        i++;
        for (; IsDigit(psz[i]); i++, nDigits++) {
            if (!bSeenNonZero && psz[i] == '0')
                nFracZeros++;
            else
                bSeenNonZero = true;
        }
    }
    if (nDigits == 0)
        return 0;
    if (bSeenNonZero)
        nLeadPos = nIntDigits > 0 ? nIntDigits : -nFracZeros;
    if (psz[i] == 'e' || psz[i] == 'E') {
        size_t j = i + 1;
        bool bNegative = false;
        if (psz[j] == '+' || psz[j] == '-')
            bNegative = psz[j++] == '-';
        if (IsDigit(psz[j])) {
            int64_t nExp = 0;
            for (; IsDigit(psz[j]); j++)
                if (nExp < 100000)
                    nExp = nExp * 10 + (psz[j] - '0');
            if (nLeadPos != INT64_MIN)
                nLeadPos += bNegative ? -nExp : nExp;
            i = j;
        }
    }
    nMagnitude = nLeadPos;
    return i;
}

// The number at the start of a text, after white space; 0 when there is
// none.  Independent of the caller's locale: a table's decimal point is
// always '.'.
double ParseNumber(const char *psz) {
    while (*psz == ' ' || (*psz >= '\t' && *psz <= '\r'))
        psz++;
    int64_t nMagnitude = INT64_MIN;
    const size_t nLen = ScanDecimal(psz, nMagnitude);
    if (nLen == 0)
        return 0.0;
    const bool bNegative = *psz == '-';
    const char *pszDigits = (*psz == '+' || *psz == '-') ? psz + 1 : psz;
    double dfValue = 0.0;
    const auto sResult = std::from_chars(pszDigits, psz + nLen, dfValue, std::chars_format::general);
    if (sResult.ec == std::errc::result_out_of_range)
        dfValue = nMagnitude > 0 ? HUGE_VAL : 0.0;
    return bNegative ? -dfValue : dfValue;
}

int ClampToInt(double dfValue) {
    if (std::isnan(dfValue))
        return 0;
    if (dfValue >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (dfValue <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(dfValue);
}

// "YYYY/MM/DD" from the untrimmed text of nLen characters; positions the
// text does not reach read as spaces.
void BuildDateText(const char *pszText, int nLen) {
    static const int anSource[10] = {0, 1, 2, 3, -1, 4, 5, -1, 6, 7};
    for (int i = 0; i < 10; i++) {
        const int k = anSource[i];
        szDateText[i] = k < 0 ? '/' : (k < nLen ? pszText[k] : ' ');
    }
    szDateText[10] = '\0';
}

// ---------------------------------------------------------------------------
// Writing values

// Store a text left-aligned and padded with spaces; a longer text keeps its
// first nWidth characters.  Returns false when it was cut.
bool StoreText(unsigned char *pabyField, int nWidth, const char *pszText) {
    const size_t nWidthBytes = static_cast<size_t>(nWidth);
    const size_t nLen = strnlen(pszText, nWidthBytes + 1);
    if (nLen > nWidthBytes) {
        std::memcpy(pabyField, pszText, nWidthBytes);
        return false;
    }
    std::memset(pabyField, ' ', nWidthBytes);
    std::memcpy(pabyField, pszText, nLen);
    return true;
}

void StoreNullMarker(unsigned char *pabyField, int nWidth, char chType) {
    std::memset(pabyField, NullMarker(chType), static_cast<size_t>(nWidth));
}

// Fixed-point text of dfValue with nDecimals digits after the point: its
// first nCap characters, terminated in a buffer of nCap + 1 bytes.  Returns
// the number of characters written.
size_t FormatFixed(char *pszOut, size_t nCap, double dfValue, int nDecimals) {
    auto sResult = std::to_chars(pszOut, pszOut + nCap, dfValue, std::chars_format::fixed, nDecimals);
    if (sResult.ec == std::errc()) {
        *sResult.ptr = '\0';
        return static_cast<size_t>(sResult.ptr - pszOut);
    }
    // Only a number of hundreds of digits overflows the scratch; such a
    // double has no fraction, so its text is the integer, a point and zeros.
    sResult = std::to_chars(pszOut, pszOut + nCap, dfValue, std::chars_format::fixed, 0);
    size_t nLen = sResult.ec == std::errc() ? static_cast<size_t>(sResult.ptr - pszOut) : 0;
    if (nDecimals > 0 && nLen < nCap)
        pszOut[nLen++] = '.';
    for (int i = 0; i < nDecimals && nLen < nCap; i++)
        pszOut[nLen++] = '0';
    pszOut[nLen] = '\0';
    return nLen;
}

// Store a finite number in an 'N'/'F' field: right-aligned, as an integer
// truncated toward zero without decimals, in fixed point with them.  Such a
// field is at most 255 wide (one descriptor byte), so the text always
// fills it.  Returns false when the text was cut to the width.
bool StoreNumber(unsigned char *pabyField, int nWidth, int nDecimals, double dfValue) {
    char szText[kNumberScratch];
    if (nDecimals == 0)
        dfValue = std::trunc(dfValue) + 0.0; // + 0.0 turns -0 into 0
    // An integer that a 64-bit int holds has the same digits as its fixed
    // text, and the integer conversion is the faster one.
    size_t nLen = 0;
    if (nDecimals == 0 && std::fabs(dfValue) < 9.0e18) {
        const auto sResult = std::to_chars(szText, szText + sizeof szText - 1, static_cast<int64_t>(dfValue));
        nLen = static_cast<size_t>(sResult.ptr - szText);
    } else {
        nLen = FormatFixed(szText, sizeof szText - 1, dfValue, nDecimals);
    }
    const size_t nWidthBytes = static_cast<size_t>(nWidth);
    if (nLen > nWidthBytes) {
        std::memcpy(pabyField, szText, nWidthBytes);
        return false;
    }
    std::memset(pabyField, ' ', nWidthBytes - nLen);
    std::memcpy(pabyField + (nWidthBytes - nLen), szText, nLen);
    return true;
}

// A finite number as a text for a field that does not hold numbers: an
// integer without a fraction, otherwise the shortest text that reads back
// to the same double.
void FormatNumberText(char *pszOut, size_t nCap, double dfValue) {
    if (dfValue == std::trunc(dfValue)) {
        FormatFixed(pszOut, nCap, dfValue + 0.0, 0);
        return;
    }
    const auto sResult = std::to_chars(pszOut, pszOut + nCap, dfValue);
    *(sResult.ec == std::errc() ? sResult.ptr : pszOut) = '\0';
}

// A value stored cut to its field's width, or a number that is not finite
// stored as the null marker: the writer's result 0, with its reason.
int FailValue(const DBFFile *psDBF, int iRecord, int iField, const char *pszWhat) {
    char szName[12];
    CopyFieldName(psDBF, iField, szName);
    Fail(SHPIO_ERR_ARGUMENT, "%s: record %d, field %s: %s", TableName(psDBF), iRecord, szName, pszWhat);
    return 0;
}

int FailCut(const DBFFile *psDBF, int iRecord, int iField) {
    return FailValue(psDBF, iRecord, iField, "the value was cut to the field's width");
}

unsigned char *FieldBytes(DBFFile *psDBF, int iField) {
    return psDBF->pabyCurrentRecord + psDBF->panFieldOffset[iField];
}

// Shared by the double and integer writers.
int WriteNumber(DBFFile *psDBF, int iRecord, int iField, double dfValue) {
    if (!FieldInRange(psDBF, iField) || !SelectRecordForWrite(psDBF, iRecord))
        return 0;
    unsigned char *pabyField = FieldBytes(psDBF, iField);
    const int nWidth = psDBF->panFieldSize[iField];
    const char chType = psDBF->pachFieldType[iField];
    if (!std::isfinite(dfValue)) {
        StoreNullMarker(pabyField, nWidth, chType);
        return FailValue(psDBF, iRecord, iField, "not a finite number; the null marker was stored");
    }
    bool bWhole = true;
    if (IsNumericType(chType)) {
        bWhole = StoreNumber(pabyField, nWidth, psDBF->panFieldDecimals[iField], dfValue);
    } else {
        char szText[kNumberScratch];
        FormatNumberText(szText, sizeof szText - 1, dfValue);
        bWhole = StoreText(pabyField, nWidth, szText);
    }
    return bWhole ? 1 : FailCut(psDBF, iRecord, iField);
}

// Shared by the string, date and logical writers: pszValue is a terminated
// text, or null for the null marker.
int WriteText(DBFFile *psDBF, int iRecord, int iField, const char *pszValue) {
    if (!FieldInRange(psDBF, iField) || !SelectRecordForWrite(psDBF, iRecord))
        return 0;
    unsigned char *pabyField = FieldBytes(psDBF, iField);
    const int nWidth = psDBF->panFieldSize[iField];
    const char chType = psDBF->pachFieldType[iField];
    if (pszValue == nullptr) {
        StoreNullMarker(pabyField, nWidth, chType);
        return 1;
    }
    if (chType == 'L') {
        // Only 'T' and 'F' are logical values; anything else leaves the
        // field as it was.
        if (nWidth > 0 && (pszValue[0] == 'T' || pszValue[0] == 'F'))
            pabyField[0] = static_cast<unsigned char>(pszValue[0]);
        return 1;
    }
    return StoreText(pabyField, nWidth, pszValue) ? 1 : FailCut(psDBF, iRecord, iField);
}

} // namespace

// ===========================================================================
// Exported functions

DBFHandle DBFOpen(const char *pszLayer, const char *pszAccess) {
    if (pszLayer == nullptr || pszAccess == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFOpen: %s is NULL", pszLayer == nullptr ? "the layer name" : "the access mode");
        return nullptr;
    }
    bool bReadOnly = false;
    const char *pszMode = StreamModeFor(pszAccess, bReadOnly);
    if (pszMode == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFOpen: access mode \"%.16s\" is none of r, rb, r+, rb+ and r+b", pszAccess);
        return nullptr;
    }
    DBFFile *psDBF = NewHandle();
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
        return nullptr;
    }
    psDBF->bReadOnly = bReadOnly ? 1 : 0;
    bool bOpened = OpenTableFile(psDBF, pszLayer, pszMode);
    // One update handle per table: a second one would write back its own
    // record count over the first one's appends.  Readers take no lock.
    if (bOpened && !bReadOnly && !LockForUpdate(psDBF->fp))
        bOpened = Fail(SHPIO_ERR_LOCKED, "%s: locked by another writer", TableName(psDBF));
    if (!bOpened || !UseStreamBuffer(psDBF) || !TakeLayout(psDBF)) {
        ReleaseHandle(psDBF);
        return nullptr;
    }
    psDBF->nFileSizeAtOpen = FileSize(psDBF->fp);
    return psDBF;
}

DBFHandle shpio::OpenTableStream(FILE *fp, char *pszName) {
    DBFFile *psDBF = NewHandle();
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszName ? pszName : "the .dbf stream");
        std::fclose(fp);
        MemFree(pszName);
        return nullptr;
    }
    psDBF->bReadOnly = 1;
    psDBF->fp = fp;
    psDBF->pszName = pszName;
    if (!UseStreamBuffer(psDBF) || !TakeLayout(psDBF)) {
        ReleaseHandle(psDBF);
        return nullptr;
    }
    psDBF->nFileSizeAtOpen = FileSize(psDBF->fp);
    return psDBF;
}

DBFHandle DBFCreate(const char *pszLayer) {
    if (pszLayer == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFCreate: the layer name is NULL");
        return nullptr;
    }
    DBFFile *psDBF = NewHandle();
    char *pszBase = psDBF ? LayerBaseName(pszLayer) : nullptr;
    if (pszBase != nullptr)
        psDBF->pszName = LayerFileName(pszBase, ".dbf");
    if (psDBF == nullptr || psDBF->pszName == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
        MemFree(pszBase);
        if (psDBF != nullptr)
            ReleaseHandle(psDBF);
        return nullptr;
    }
    // The file holds one zero byte until the header is written.  It is
    // locked before it is emptied, so that a table another handle is
    // updating is refused, not cut; its stream buffer is set before the
    // first transfer.
    psDBF->fp = OpenLockedForCreate(pszBase, ".dbf");
    MemFree(pszBase);
    bool bMade = psDBF->fp != nullptr && UseStreamBuffer(psDBF);
    if (bMade && (!EmptyFile(psDBF->fp) || std::fputc(0, psDBF->fp) == EOF || std::fflush(psDBF->fp) != 0))
        bMade = FailErrno(0, errno, "%s: cannot create it", TableName(psDBF));
    if (!bMade) {
        ReleaseHandle(psDBF);
        return nullptr;
    }
    psDBF->nRecordLength = 1;
    psDBF->nHeaderLength = kHeaderSize + 1;
    psDBF->bNoHeader = 1;
    return psDBF;
}

int DBFCloseChecked(DBFHandle psDBF) {
    if (psDBF == nullptr)
        return 1;
    // Every step runs whatever failed before it; the reason is the first
    // failure's.
    bool bWritten = DBFWriteHeader(psDBF);
    // The cached record's space was made sure of when it was appended, so
    // this write back cannot meet a full disk.
    bWritten = DBFFlushRecord(psDBF) && bWritten;
    // Before the header is read back: a record the stream could not store
    // must count here, not be dropped by the seek.
    if (!FlushStream(psDBF) && bWritten)
        bWritten = FailErrno(0, errno, "%s: cannot write its records", TableName(psDBF));
    if (psDBF->bUpdated && psDBF->bReadOnly && bWritten)
        bWritten = Fail(SHPIO_ERR_READ_ONLY, "%s: opened read-only, so the values written into it were dropped",
                        TableName(psDBF));
    else if (psDBF->bUpdated)
        bWritten = UpdateHeader(psDBF) && bWritten;
    if (!psDBF->bReadOnly && (psDBF->bUpdated || psDBF->sSpace.bReserved) &&
        !shpio::FinishWrites(psDBF->fp, psDBF->sSpace, -1) && bWritten)
        bWritten = FailErrno(0, errno, "%s: cannot write its records", TableName(psDBF));
    const bool bClosed = ReleaseHandle(psDBF, bWritten);
    ReleaseValueBuffer();
    return bWritten && bClosed ? 1 : 0;
}

void DBFClose(DBFHandle psDBF) { DBFCloseChecked(psDBF); }

int DBFAddField(DBFHandle psDBF, const char *pszFieldName, DBFFieldType eType, int nWidth, int nDecimals) {
    if (psDBF == nullptr || pszFieldName == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFAddField: the %s is NULL", psDBF == nullptr ? "handle" : "field name");
        return -1;
    }
    if (psDBF->nRecords > 0 || !psDBF->bNoHeader) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: field %.10s: fields cannot be added once the table has records or its header",
             TableName(psDBF), pszFieldName);
        return -1;
    }
    if (eType == DBFT_DATE)
        nWidth = kDateWidth;
    if (!FieldFits(psDBF, pszFieldName, eType, nWidth, nDecimals) || !GrowSchema(psDBF, nWidth))
        return -1;

    const int i = psDBF->nFields++;
    const char chType = TypeLetterFor(eType);
    psDBF->panFieldOffset[i] = psDBF->nRecordLength;
    psDBF->panFieldSize[i] = nWidth;
    psDBF->panFieldDecimals[i] = nDecimals;
    psDBF->pachFieldType[i] = chType;
    psDBF->nRecordLength += nWidth;
    psDBF->nHeaderLength += kDescriptorSize;
    psDBF->bUpdated = 0;
    BuildDescriptor(psDBF->pabyFieldDescs + static_cast<size_t>(i) * kDescriptorSize, pszFieldName, chType, nWidth,
                    nDecimals);
    return i;
}

int DBFAddNativeFieldType(DBFHandle psDBF, const char *pszFieldName, char chType, int nWidth, int nDecimals) {
    DBFFieldType eType;
    switch (chType) {
    case 'C':
        eType = DBFT_STRING;
        break;
    case 'N':
    case 'F':
        eType = nDecimals > 0 ? DBFT_DOUBLE : DBFT_INTEGER;
        break;
    case 'D':
        eType = DBFT_DATE;
        break;
    case 'L':
        eType = DBFT_LOGICAL;
        break;
    default:
        Fail(SHPIO_ERR_ARGUMENT, "%s: field %.10s: type letter '%c' is not C, N, F, D or L",
             psDBF ? TableName(psDBF) : "DBFAddNativeFieldType", pszFieldName ? pszFieldName : "", chType);
        return -1;
    }
    const int i = DBFAddField(psDBF, pszFieldName, eType, nWidth, nDecimals);
    if (i >= 0 && chType == 'F') {
        psDBF->pachFieldType[i] = 'F';
        psDBF->pabyFieldDescs[static_cast<size_t>(i) * kDescriptorSize + 11] = 'F';
    }
    return i;
}

int DBFGetFieldCount(DBFHandle psDBF) {
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFGetFieldCount: the handle is NULL");
        return 0;
    }
    return psDBF->nFields;
}

int DBFGetRecordCount(DBFHandle psDBF) {
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFGetRecordCount: the handle is NULL");
        return 0;
    }
    return psDBF->nRecords;
}

DBFFieldType DBFGetFieldInfo(DBFHandle psDBF, int iField, char *pszFieldName, int *pnWidth, int *pnDecimals) {
    if (!FieldInRange(psDBF, iField))
        return DBFT_INVALID;
    if (pnWidth != nullptr)
        *pnWidth = psDBF->panFieldSize[iField];
    if (pnDecimals != nullptr)
        *pnDecimals = psDBF->panFieldDecimals[iField];
    if (pszFieldName != nullptr)
        CopyFieldName(psDBF, iField, pszFieldName);
    switch (psDBF->pachFieldType[iField]) {
    case 'L':
        return DBFT_LOGICAL;
    case 'D':
        return DBFT_DATE;
    case 'N':
    case 'F':
        return psDBF->panFieldDecimals[iField] > 0 ? DBFT_DOUBLE : DBFT_INTEGER;
    default:
        return DBFT_STRING;
    }
}

char DBFGetNativeFieldType(DBFHandle psDBF, int iField) {
    return FieldInRange(psDBF, iField) ? psDBF->pachFieldType[iField] : ' ';
}

int DBFGetFieldIndex(DBFHandle psDBF, const char *pszFieldName) {
    if (psDBF == nullptr || pszFieldName == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFGetFieldIndex: the %s is NULL", psDBF == nullptr ? "handle" : "field name");
        return -1;
    }
    char szSought[12];
    UpperName(pszFieldName, szSought);
    for (int i = 0; i < psDBF->nFields; i++) {
        char szName[12];
        char szUpper[12];
        CopyFieldName(psDBF, i, szName);
        UpperName(szName, szUpper);
        if (std::strncmp(szSought, szUpper, 10) == 0)
            return i;
    }
    Fail(SHPIO_ERR_ARGUMENT, "%s: no field named \"%.10s\"", TableName(psDBF), pszFieldName);
    return -1;
}

DBFHandle DBFCloneEmpty(DBFHandle psDBF, const char *pszLayer) {
    if (psDBF == nullptr || pszLayer == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFCloneEmpty: the %s is NULL", psDBF == nullptr ? "handle" : "layer name");
        return nullptr;
    }
    DBFHandle psNew = DBFCreate(pszLayer);
    if (psNew == nullptr)
        return nullptr;
    const bool bCopied = CopySchema(psNew, psDBF);
    psNew->bUpdated = bCopied ? 1 : 0;
    if (!bCopied) {
        DBFClose(psNew);
        return nullptr;
    }
    return DBFCloseChecked(psNew) ? DBFOpen(pszLayer, "rb+") : nullptr;
}

int DBFReadIntegerAttribute(DBFHandle psDBF, int iRecord, int iField) {
    return ClampToInt(DBFReadDoubleAttribute(psDBF, iRecord, iField));
}

double DBFReadDoubleAttribute(DBFHandle psDBF, int iRecord, int iField) {
    if (ReadFieldText(psDBF, iRecord, iField) < 0)
        return 0.0;
    dfValueNumber = ParseNumber(pszValueBuffer);
    return dfValueNumber;
}

const char *DBFReadStringAttribute(DBFHandle psDBF, int iRecord, int iField) {
    return ReadTrimmedFieldText(psDBF, iRecord, iField);
}

const char *DBFReadDateAttribute(DBFHandle psDBF, int iRecord, int iField) {
    const int nLen = ReadFieldText(psDBF, iRecord, iField);
    if (nLen < 0)
        return nullptr;
    BuildDateText(pszValueBuffer, nLen);
    return szDateText;
}

const char *DBFReadLogicalAttribute(DBFHandle psDBF, int iRecord, int iField) {
    return DBFReadStringAttribute(psDBF, iRecord, iField);
}

int DBFIsAttributeNULL(DBFHandle psDBF, int iRecord, int iField) {
    const char *pszValue = DBFReadStringAttribute(psDBF, iRecord, iField);
    if (pszValue == nullptr)
        return 1;
    switch (psDBF->pachFieldType[iField]) {
    case 'N':
    case 'F':
        return pszValue[0] == '*' ? 1 : 0;
    case 'D':
        return std::strncmp(pszValue, "00000000", 8) == 0 ? 1 : 0;
    case 'L':
        return pszValue[0] == '?' ? 1 : 0;
    default:
        return pszValue[0] == '\0' ? 1 : 0;
    }
}

const char *DBFReadTuple(DBFHandle psDBF, int iRecord) {
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFReadTuple: the handle is NULL");
        return nullptr;
    }
    if (!RecordInRange(psDBF, iRecord) || !LoadRecord(psDBF, iRecord, false))
        return nullptr;
    if (psDBF->nRecordLength > nTupleBufferSize) {
        void *pvGrown = GrowBuffer(pabyTupleBuffer, static_cast<size_t>(psDBF->nRecordLength));
        if (pvGrown == nullptr) {
            Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a record of %d bytes", TableName(psDBF),
                 psDBF->nRecordLength);
            return nullptr;
        }
        pabyTupleBuffer = static_cast<unsigned char *>(pvGrown);
        nTupleBufferSize = psDBF->nRecordLength;
        ArmThreadBufferReleaser();
    }
    std::memcpy(pabyTupleBuffer, psDBF->pabyCurrentRecord, static_cast<size_t>(psDBF->nRecordLength));
    return reinterpret_cast<const char *>(pabyTupleBuffer);
}

// ---------------------------------------------------------------------------
// Deleted records: byte 0 of a record is '*' for a deleted one and a space
// for a live one.  The value readers and writers pass over that byte.

namespace {

constexpr unsigned char kDeletedFlag = '*';
constexpr unsigned char kLiveFlag = ' ';

// Bring an existing record into the cache for the deletion calls, with the
// reason of a failure recorded.
bool LoadRecordFor(DBFFile *psDBF, int iRecord, const char *pszCall) {
    if (psDBF == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: no table (a NULL handle)", pszCall);
    return RecordInRange(psDBF, iRecord) && LoadRecord(psDBF, iRecord, false);
}

} // namespace

int DBFIsRecordDeleted(DBFHandle psDBF, int iRecord) {
    if (!LoadRecordFor(psDBF, iRecord, "DBFIsRecordDeleted"))
        return 0;
    return psDBF->pabyCurrentRecord[0] == kDeletedFlag ? 1 : 0;
}

int DBFMarkRecordDeleted(DBFHandle psDBF, int iRecord, int bIsDeleted) {
    if (psDBF != nullptr && psDBF->bReadOnly)
        return Fail(SHPIO_ERR_READ_ONLY, "%s: opened read-only", TableName(psDBF));
    if (!LoadRecordFor(psDBF, iRecord, "DBFMarkRecordDeleted"))
        return 0;
    const unsigned char chFlag = bIsDeleted ? kDeletedFlag : kLiveFlag;
    if (psDBF->pabyCurrentRecord[0] != chFlag) {
        psDBF->pabyCurrentRecord[0] = chFlag;
        psDBF->bCurrentRecordModified = 1;
        psDBF->bUpdated = 1;
    }
    return 1;
}

int DBFRemoveAppendedRecord(DBFHandle psDBF) {
    if (psDBF == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFRemoveAppendedRecord: the handle is NULL");
        return 0;
    }
    const int iLast = psDBF->nRecords - 1;
    const int64_t nFrom = RecordOffset(psDBF, iLast < 0 ? 0 : iLast);
    // Only a record this handle appended and has not written back: one that
    // was in the file when it opened, or that left the cache, stays.
    if (psDBF->bReadOnly || iLast < 0 || psDBF->nCurrentRecord != iLast || nFrom < psDBF->nFileSizeAtOpen) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: record %d is not one this handle just appended", TableName(psDBF), iLast);
        return 0;
    }
    if (psDBF->bCurrentRecordModified && RecordHasSpace(psDBF, iLast) && FileSize(psDBF->fp) > nFrom) {
        // The blank record written to make sure of its space (where space
        // cannot be reserved) goes again, and so does the promise.
        if (!FlushStream(psDBF)) {
            FailErrno(0, errno, "%s: cannot write the records before record %d", TableName(psDBF), iLast);
            return 0;
        }
        ForgetPosition(psDBF);
        shpio::CutPartialWrite(psDBF->fp, nFrom);
        if (psDBF->sSpace.nTo > nFrom)
            psDBF->sSpace.nTo = nFrom > psDBF->sSpace.nFrom ? nFrom : psDBF->sSpace.nFrom;
    }
    EmptyCache(psDBF);
    psDBF->nRecords = iLast;
    return 1;
}

int DBFWriteDoubleAttribute(DBFHandle psDBF, int iRecord, int iField, double dFieldValue) {
    return WriteNumber(psDBF, iRecord, iField, dFieldValue);
}

int DBFWriteIntegerAttribute(DBFHandle psDBF, int iRecord, int iField, int nFieldValue) {
    return WriteNumber(psDBF, iRecord, iField, static_cast<double>(nFieldValue));
}

int DBFWriteStringAttribute(DBFHandle psDBF, int iRecord, int iField, const char *pszFieldValue) {
    return WriteText(psDBF, iRecord, iField, pszFieldValue);
}

int DBFWriteDateAttribute(DBFHandle psDBF, int iRecord, int iField, const char *pszFieldValue) {
    return WriteText(psDBF, iRecord, iField, pszFieldValue);
}

int DBFWriteNULLAttribute(DBFHandle psDBF, int iRecord, int iField) {
    return WriteText(psDBF, iRecord, iField, nullptr);
}

int DBFWriteLogicalAttribute(DBFHandle psDBF, int iRecord, int iField, const char lFieldValue) {
    const char szValue[2] = {lFieldValue, '\0'};
    return WriteText(psDBF, iRecord, iField, szValue);
}

int DBFWriteAttributeDirectly(DBFHandle psDBF, int iRecord, int iField, const void *pValue) {
    if (pValue == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFWriteAttributeDirectly: the value is NULL");
        return 0;
    }
    if (!FieldInRange(psDBF, iField) || !SelectRecordForWrite(psDBF, iRecord))
        return 0;
    StoreText(FieldBytes(psDBF, iField), psDBF->panFieldSize[iField], static_cast<const char *>(pValue));
    return 1;
}

int DBFWriteTuple(DBFHandle psDBF, int iRecord, const void *pRawTuple) {
    if (pRawTuple == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFWriteTuple: the record is NULL");
        return 0;
    }
    if (!SelectRecordForWrite(psDBF, iRecord))
        return 0;
    std::memcpy(psDBF->pabyCurrentRecord, pRawTuple, static_cast<size_t>(psDBF->nRecordLength));
    return 1;
}

int DBFFormatNumber(double dfValue, int nDecimals, char *pszOut, int nOutSize) {
    if (!std::isfinite(dfValue) || nDecimals < 0 || nDecimals > 255 || pszOut == nullptr || nOutSize < 1) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFFormatNumber: %s",
             !std::isfinite(dfValue) ? "the number is not finite" : "no room, or decimals outside 0..255");
        return -1;
    }
    // A finite double has at most 309 digits before the point.
    char szText[320 + 256];
    const size_t nLen = FormatFixed(szText, sizeof szText - 1, dfValue, nDecimals);
    if (nLen + 1 > static_cast<size_t>(nOutSize)) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFFormatNumber: %zu characters do not fit %d bytes", nLen, nOutSize);
        return -1;
    }
    std::memcpy(pszOut, szText, nLen + 1);
    return static_cast<int>(nLen);
}
