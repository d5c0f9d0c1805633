/*
 * shpio - read, create and update ESRI shapefiles (.shp/.shx geometry and
 * .dbf attribute tables) through a plain C interface.
 *
 * General rules
 * -------------
 *  - Every function runs to completion on the caller's thread.
 *  - Failure is reported by the result: NULL for handles, shapes, texts
 *    and raw records; -1 from SHPWriteObject, DBFAddField and
 *    DBFGetFieldIndex; 0 from the attribute writers and the Checked
 *    closes.  Every call that fails also records why, for the calling
 *    thread (see "Failure reasons": SHPIOGetLastError and
 *    SHPIOGetLastErrorMessage); a call that succeeds leaves that alone.
 *    Functions without a failure result (SHPGetInfo, SHPComputeExtents,
 *    DBFGetFieldCount, ...) record a bad argument when given NULL.
 *  - The library writes nothing to standard output, which belongs to the
 *    program.  Three messages go to standard error: "Error in fseek() or
 *    fwrite()." (a write of SHPWriteObject that failed) and
 *    "fseek(%d) failed on DBF file." / "fread(%d) failed on DBF file."
 *    (the attribute readers).  The reason says the same and more.
 *  - Memory handed to the caller (SHPObject and its arrays) comes from
 *    malloc and is released with free, so a caller may replace an array of
 *    a SHPObject with one of its own malloc'd blocks.
 *  - Byte order on disk is fixed by the formats, never by the host.
 *
 * Full disks and crashes
 * ----------------------
 *  - Writers keep records in a 64 KiB stream buffer.  Before a call reports
 *    a shape or an appended table record written, the disk space it will
 *    occupy is made sure of: reserved ahead of the writes (fallocate with
 *    FALLOC_FL_KEEP_SIZE, in chunks that grow with what the handle wrote,
 *    so a file's size never runs ahead of its data), or, where the
 *    filesystem cannot reserve or refuses near its limit, by writing and
 *    flushing the record at once.  The .shx entries that SHPClose writes and
 *    the table record still cached at DBFClose are made sure of the same
 *    way.  So a full disk, a quota or a file-size limit (RLIMIT_FSIZE) fails
 *    the call whose record cannot be stored (-1 or 0, nothing changed), and
 *    never the close: after SHPClose and DBFClose every shape and record
 *    reported written reads back.  The closes give back what was reserved
 *    and not used.  (A copy-on-write filesystem may still refuse to
 *    overwrite reserved blocks; that failure is not reported.)
 *  - A process that ends without SHPClose/DBFClose (a crash, SIGKILL)
 *    leaves: in the .shp, the records written up to the last buffer that
 *    reached the file, the last one possibly cut short, and a header whose
 *    length and bounds are those of the last close (of SHPCreate for a new
 *    file); a .shx that describes the pair as it was at the last close
 *    (entries written ahead may follow); in the .dbf, the header of the
 *    last close (record count 0 for a new table; a new table that received
 *    no value yet holds one byte and no header), then the records written
 *    up to the last buffer that reached the file, the last one possibly cut
 *    short.  Records still in a buffer, and the table record in the cache,
 *    are lost.  Blocks reserved past a file's end stay allocated (they do
 *    not count in its size) until a writer closes the file again or it is
 *    cut or replaced.
 *  - SHPIORecoverLayer (or `shpio recover LAYER`) then makes a layer every
 *    reader opens of what the files hold: the shapes and rows that reached
 *    the files, cut to their common prefix (shape i with row i, for i up to
 *    the smaller count; what is left out stays in the .bak files), none
 *    half-written, none made up; the .shp header's length and bounds
 *    computed from the shapes kept, the .shx rebuilt, the .dbf's record
 *    count right.  Since both writers buffer, the prefix may be shorter
 *    than what either file held by what the other's buffer lost.
 *
 * Threads
 * -------
 *  - A handle serves one thread at a time.  Separate handles (SHPHandle
 *    and DBFHandle alike) may be used from separate threads at once, also
 *    on the same files when all of them only read.
 *  - Readers are the exception: any number of readers of one handle
 *    (SHPReader, DBFReader; see "Shape readers" and "Table readers") may
 *    read on separate threads at once, each reader on one thread.
 *  - The attribute readers keep their buffers per thread: the value buffer
 *    behind the texts they return, the last number read and the
 *    DBFReadTuple buffer.  A returned text therefore stays valid until the
 *    next attribute read on the same thread (or a DBFClose on the same
 *    thread), whatever other threads do.  A thread's buffers are released
 *    when the thread ends: use a returned text only on the thread that got
 *    it, and copy it before that thread ends.
 *
 * One writer per layer
 * --------------------
 *  - At most one update handle is open on a .shp/.shx pair, and at most one
 *    on a .dbf, at a time: SHPOpen and DBFOpen for update, SHPCreate,
 *    DBFCreate and DBFCloneEmpty return NULL while another update handle
 *    holds the file, in this process or in another one, and the create
 *    functions then leave the files as they are.  Two writers would each
 *    write back their own index or record count at close, and one's
 *    records would be lost.
 *  - The guard is a lock on each file, taken by the update handle and
 *    released by its close (on POSIX systems an open file description lock,
 *    fcntl F_OFD_SETLK, or flock where that is missing).  It is advisory:
 *    programs that do not use this library are not held back by it.  On a
 *    file system that offers no locks, and on Windows, handles are not
 *    guarded.
 *  - Read-only handles take no lock and are never refused, also while an
 *    update handle is open; they see the files as the writer has left them
 *    so far (the .shx and the headers only after its close).
 */
#ifndef SHPIO_H
#define SHPIO_H

#include <stdint.h>
#include <stdio.h>

#if defined(SHPIO_STATIC)
#define SHPIO_API
#elif defined(_WIN32)
#if defined(SHPIO_BUILDING)
#define SHPIO_API __declspec(dllexport)
#else
#define SHPIO_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SHPIO_API __attribute__((visibility("default")))
#else
#define SHPIO_API
#endif

/* ======================================================================
 * Version
 * ====================================================================== */

/*
 * The version of this header.  The build reads these three lines, so the
 * library, its soname (libshpio.so.MAJOR) and its CMake and pkg-config
 * packages all carry the same version.  A program that wants to know it
 * runs against the library it was compiled with compares
 * SHPIOVersionNumber() with SHPIO_VERSION_NUMBER.
 */
#define SHPIO_VERSION_MAJOR 0
#define SHPIO_VERSION_MINOR 1
#define SHPIO_VERSION_PATCH 0

/* MAJOR * 10000 + MINOR * 100 + PATCH: 0.1.0 is 100, 1.2.3 is 10203. */
#define SHPIO_VERSION_NUMBER \
    (SHPIO_VERSION_MAJOR * 10000 + SHPIO_VERSION_MINOR * 100 + SHPIO_VERSION_PATCH)

#define SHPIO_VERSION_TEXT_(x) #x
#define SHPIO_VERSION_TEXT(x) SHPIO_VERSION_TEXT_(x)
/* "MAJOR.MINOR.PATCH", e.g. "0.1.0". */
#define SHPIO_VERSION_STRING                                                   \
    SHPIO_VERSION_TEXT(SHPIO_VERSION_MAJOR)                                    \
    "." SHPIO_VERSION_TEXT(SHPIO_VERSION_MINOR) "." SHPIO_VERSION_TEXT(        \
        SHPIO_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * SHPIOVersionNumber / SHPIOVersionString - the version of the library
 * loaded at run time: SHPIO_VERSION_NUMBER and SHPIO_VERSION_STRING as
 * they were when the library was built.  The text is a constant, never
 * NULL, and must not be freed.
 */
SHPIO_API int SHPIOVersionNumber(void);
SHPIO_API const char *SHPIOVersionString(void);

/* ======================================================================
 * Failure reasons
 * ====================================================================== */

/*
 * Every exported function that fails records why, for the calling thread:
 * one code of the set below and a one-line message that names the file
 * ("roads.shx: locked by another writer").  A call that succeeds leaves
 * the reason of an earlier failure as it was (as errno does), so read it
 * right after the call whose result says it failed, or clear it before.
 * Reasons are per thread: another thread's calls never change this
 * thread's reason.
 *
 * What sets which code:
 *  - opening and creating: SHPIO_ERR_NOT_FOUND (a file or a folder on its
 *    path missing: "roads.shp: No such file or directory"),
 *    SHPIO_ERR_DAMAGED (what is wrong: "roads.shx: not a shapefile index
 *    (file code 1234, expected 9994)", an index or table shorter than its
 *    header claims, opened for update), SHPIO_ERR_LOCKED ("roads.shx:
 *    locked by another writer"), SHPIO_ERR_NO_SPACE (a .shp past 2 GiB
 *    opened for update, a disk too full for the new headers),
 *    SHPIO_ERR_NO_MEMORY, SHPIO_ERR_ARGUMENT (NULL names, an access text
 *    DBFOpen refuses), SHPIO_ERR_IO (access denied, a failing device);
 *  - reading: SHPIO_ERR_ARGUMENT (a record or field index out of range, a
 *    NULL handle), SHPIO_ERR_DAMAGED (a record outside the file, or one
 *    that does not hold what its type and counts call for), SHPIO_ERR_IO,
 *    SHPIO_ERR_NO_MEMORY;
 *  - writing: SHPIO_ERR_READ_ONLY, SHPIO_ERR_NO_SPACE (a full disk, a
 *    quota, a file-size limit, the 2 GiB of a .shp), SHPIO_ERR_ARGUMENT (a
 *    shape of the wrong type or without its arrays, a value cut to its
 *    field, a field added too late), SHPIO_ERR_NO_MEMORY, SHPIO_ERR_IO;
 *  - closing (the Checked closes): the code of the first write that did
 *    not reach the disk, or SHPIO_ERR_READ_ONLY for writes tried on a
 *    handle opened read-only.
 * A message names the file as the layer name given makes it ("data/roads"
 * gives "data/roads.shp"); one about an argument without a file names the
 * function ("SHPReadObject: the handle is NULL").
 */
#define SHPIO_OK 0            /* no failure recorded */
#define SHPIO_ERR_NOT_FOUND 1 /* a file of the layer does not exist */
#define SHPIO_ERR_DAMAGED 2   /* a file holds what its format does not
                                 allow (a bad header, a record outside the
                                 file, an index shorter than it claims) */
#define SHPIO_ERR_LOCKED 3    /* another update handle holds the file */
#define SHPIO_ERR_NO_SPACE 4  /* a full disk, a quota, a file-size limit,
                                 or a format limit (2 GiB of .shp) */
#define SHPIO_ERR_READ_ONLY 5 /* a write through a read-only handle, or on
                                 a read-only file system */
#define SHPIO_ERR_NO_MEMORY 6 /* memory ran out */
#define SHPIO_ERR_ARGUMENT 7  /* a bad argument: a NULL handle or object,
                                 an index out of range, a wrong type */
#define SHPIO_ERR_IO 8        /* any other failure of the system (access
                                 denied, a failing device) */
#define SHPIO_ERR_STALE 9     /* a file derived from the layer (its
                                 spatial index) was made from another
                                 state of it, and is not used */
#define SHPIO_ERR_MISMATCH 10 /* layers that must agree do not: another
                                 shape type, another field, another
                                 coordinate system (SHPIOMergeLayers) */

/*
 * SHPIOGetLastError - the code of the last failure on this thread
 * (SHPIO_OK when none was recorded since the thread began or since
 * SHPIOClearLastError).
 */
SHPIO_API int SHPIOGetLastError(void);

/*
 * SHPIOGetLastErrorMessage - the message of the last failure on this
 * thread, one line without a trailing newline; "" when none is recorded.
 * The text belongs to the library and stays valid until the next failing
 * call or SHPIOClearLastError on the same thread.
 */
SHPIO_API const char *SHPIOGetLastErrorMessage(void);

/* SHPIOClearLastError - forget this thread's last failure. */
SHPIO_API void SHPIOClearLastError(void);

/*
 * SHPIOErrorName - a short constant name for a code ("locked by another
 * writer", "no space", ...); "unknown error" for a code outside the set.
 */
SHPIO_API const char *SHPIOErrorName(int nCode);

/* ======================================================================
 * Shape files: the .shp / .shx pair
 * ====================================================================== */

/* Shape type codes (SHPObject.nSHPType, SHPFile.nShapeType). */
#define SHPT_NULL 0
#define SHPT_POINT 1
#define SHPT_ARC 3
#define SHPT_POLYGON 5
#define SHPT_MULTIPOINT 8
#define SHPT_POINTZ 11
#define SHPT_ARCZ 13
#define SHPT_POLYGONZ 15
#define SHPT_MULTIPOINTZ 18
#define SHPT_POINTM 21
#define SHPT_ARCM 23
#define SHPT_POLYGONM 25
#define SHPT_MULTIPOINTM 28
#define SHPT_MULTIPATCH 31

/* Part type codes (SHPObject.panPartType). SHPP_RING is the default. */
#define SHPP_TRIANGLESTRIP 0
#define SHPP_TRIANGLEFAN 1
#define SHPP_OUTERRING 2
#define SHPP_INNERRING 3
#define SHPP_FIRSTRING 4
#define SHPP_RING 5

/*
 * Library bookkeeping inside the handles below: the bytes [nFrom, nTo) of a
 * file that are sure to find disk space, because they were reserved ahead
 * of buffered writes or already written.
 */
typedef struct {
    int64_t nFrom;
    int64_t nTo;
    int bReserved;      /* blocks were reserved that close gives back */
    int bCannotReserve; /* the filesystem cannot reserve: flush each record */
    int bNearLimit;     /* a reservation ahead was refused: reserve no more
                           than each record needs */
    int bBuffered;      /* bytes reported written may wait in the stream
                           buffer */
    int bLostWrites;    /* a write error dropped such bytes: close fails */
} SHPIOSpace;

/*
 * One open .shp/.shx pair with its whole record index in memory.  It is
 * owned by the library from SHPOpen/SHPCreate until SHPClose; callers may
 * read the fields but must not change them.  Offsets and sizes are in bytes.
 */
typedef struct SHPFile {
    FILE *fpSHP;          /* the main file (.shp) */
    FILE *fpSHX;          /* the index file (.shx) */
    int nShapeType;       /* shape type of the file, from the .shx header */
    int nFileSize;        /* size of the .shp in bytes; grows with appends
                             (read-only: as its header says; update: as
                             the file really is) */
    int nRecords;         /* number of records in the index */
    int nMaxRecords;      /* capacity of panRecOffset and panRecSize; below
                             nRecords only on a read-only handle whose
                             .shx holds fewer entries than it claims */
    int *panRecOffset;    /* per record: byte offset of its record header */
    int *panRecSize;      /* per record: content length in bytes */
    double adfBoundsMin[4]; /* file minima of X, Y, Z, M */
    double adfBoundsMax[4]; /* file maxima of X, Y, Z, M */
    int bUpdated;         /* a write was attempted; SHPClose rewrites */
    unsigned char *pabyRec; /* the reader's record buffer */
    int nBufSize;         /* size of pabyRec in bytes */

    /* The fields below are the library's private bookkeeping. */
    int64_t nDataEnd;     /* real end of the .shp data: its size at open,
                             extended by every record written */
    int64_t nStreamPos;   /* known position of fpSHP, or -1 */
    int nLastIO;          /* last transfer on fpSHP: 0 none, 1 read, 2 write */
    unsigned char *pabyStreamBuf; /* stdio buffer of fpSHP */
    SHPIOSpace sShpSpace; /* .shp bytes sure to find disk space */
    SHPIOSpace sShxSpace; /* .shx bytes sure to find disk space */
    int64_t nShxSizeAtOpen; /* size of the .shx when it was opened */
    char *pszShpName;     /* names of the two files, for failure reasons */
    char *pszShxName;
    int bReadOnly;        /* opened read-only: writes are refused */
    int bHasBounds;       /* the bounds come from a shape with vertices:
                             1 yes, 0 no (the first such shape sets them),
                             -1 not known yet (all zero in a file that has
                             records: the first write looks) */
} SHPFile;

typedef SHPFile *SHPHandle;

/*
 * One shape in memory.  A SHPObject returned by SHPCreateObject,
 * SHPCreateSimpleObject or SHPReadObject belongs to the caller until
 * SHPDestroyObject, which frees the record and every non-NULL array with
 * free().  Whenever nVertices > 0 all four coordinate arrays exist.
 */
typedef struct {
    int nSHPType;      /* shape type code (SHPT_*) */
    int nShapeId;      /* record index in its file, -1 when not written */
    int nParts;        /* number of parts, 0 for types without parts */
    int *panPartStart; /* per part: index of its first vertex */
    int *panPartType;  /* per part: part type code (SHPP_*) */
    int nVertices;     /* number of vertices */
    double *padfX;
    double *padfY;
    double *padfZ;
    double *padfM;
    double dfXMin;
    double dfYMin;
    double dfZMin;
    double dfMMin;
    double dfXMax;
    double dfYMax;
    double dfZMax;
    double dfMMax;
} SHPObject;

/*
 * SHPOpen - open an existing pair.
 *   pszLayer: layer name, with or without extension ("roads", "roads.shp",
 *             "roads.dbf" all name roads.shp + roads.shx; the upper-case
 *             forms .SHP/.SHX are tried second).
 *   pszAccess: "rb+", "r+b" or "r+" open both files for update; any other
 *             text opens them read-only.  Nothing is ever created.
 * Returns a new handle, or NULL when either file is missing, either file is
 * shorter than its 100-byte header, the index header carries a wrong file
 * code, the record count lies outside 0..256,000,000, or memory runs out;
 * also, for update access only, when the .shp is larger than 2^31 - 1 bytes
 * (byte offsets are 32-bit: updating it would lose the records beyond), or
 * when the .shx holds fewer entries than its header claims (a damaged index,
 * which the close would write back whole; SHPIORecoverLayer repairs it).
 * A read-only handle on such an index reports the claimed record count and
 * keeps room only for the entries the file holds (nMaxRecords): a claim of
 * millions of records costs nothing, and a record without an entry reads
 * as NULL.
 * The .shp's length field is not trusted: an update handle appends at the
 * real end of the file whatever it says, and no record is read from beyond
 * the bytes the file holds.
 * An update open also returns NULL while another update handle is open on
 * either file, in this process or another (see "One writer per layer").
 */
SHPIO_API SHPHandle SHPOpen(const char *pszLayer, const char *pszAccess);

/*
 * SHPOpenRange - a read-only handle on the records iFirst to
 * iFirst + nCount - 1 of a layer that reads, beside the two 100-byte
 * headers, only the index entries of those records (8 bytes each),
 * however many records the layer holds: what a worker that reads one
 * range of a large layer needs.  The range is cut at the layer's end (it
 * may then hold fewer records, or none).  The handle is a layer of the
 * range's records: its record k is the layer's record iFirst + k
 * (SHPReadObject gives it nShapeId k, and failure reasons number it k),
 * SHPGetInfo reports the range's record count with the layer's shape type
 * and bounds, and readers, batches and extents work on it as on any
 * read-only handle.  *pnLayerRecords, when not NULL, receives the layer's
 * record count as its .shx header gives it (so that SHPOpenRange(name, 0,
 * 0, &n) reads the headers alone).  Returns NULL with the reasons of
 * SHPOpen, and SHPIO_ERR_ARGUMENT for a NULL name or a negative iFirst or
 * nCount.
 */
SHPIO_API SHPHandle SHPOpenRange(const char *pszLayer, int iFirst, int nCount,
                                 int *pnLayerRecords);

/* How SHPOpenOrScan found the records of a layer. */
typedef struct {
    int bScanned;        /* the .shx was missing or damaged: the records
                            were found by reading the .shp from its first
                            record on, one after the other */
    char szDamage[160];  /* with bScanned: why the .shx could not serve
                            ("too short for a shapefile index header (50
                            bytes)", "not a shapefile index (file code
                            1234, expected 9994)", "its header gives an
                            impossible record count (length field -2
                            words)", "it holds 5 of the 9 index entries
                            its header promises"); "" when it is missing,
                            and without bScanned */
    int nRecords;        /* the records the handle reads */
    int64_t nScanEnd;    /* with bScanned: the offset where the scan
                            stopped (nShpBytes when it reached the end of
                            the .shp, else the first byte that holds no
                            record that fits the file); 0 without */
    int64_t nShpBytes;   /* the size of the .shp */
} SHPIndexScan;

/*
 * SHPOpenOrScan - a read-only handle on a layer whose .shx may be missing
 * or damaged, on files named one by one.  A sound .shx is the index, as
 * SHPOpen reads it.  When it is missing (pszShxPath NULL, or no file
 * there) or damaged (see SHPIndexScan.szDamage: too short for its header,
 * not an index, an impossible record count, fewer entries than its header
 * promises), the records are found by a scan of the .shp from its first
 * record: each record header is read in turn, and the scan stops at the
 * first whose record does not fit the file (or at its end).  The scan
 * reads 8 bytes per record and keeps 8 bytes per record found, so a .shp
 * that claims much but holds little costs little.
 * Either way the handle reads the .shp through its own descriptor: its
 * readers use positioned reads without a lock, as on a handle of SHPOpen.
 *   pszShpPath, pszShxPath: where the files are (any names, any case).
 *   pszShpName, pszShxName: how the handle and the reasons name them; NULL
 *     for their paths (for the .shx without a path: the .shp's name with
 *     its extension made .shx, in the case of its first letter).
 *   psScan: receives how the records were found; NULL when not wanted.
 *     Zeroed on failure.
 * Returns the handle, released with SHPClose, or NULL with the reason:
 * SHPIO_ERR_ARGUMENT for a NULL pszShpPath; the errno's code for a file
 * that cannot be opened or read ("cannot open roads.shx: Permission
 * denied"; a missing .shx is scanned for, not refused); for a scan,
 * SHPIO_ERR_DAMAGED for a .shp too short for its header or whose file
 * code is not 9994; SHPIO_ERR_NO_MEMORY; else the reasons of SHPOpen for
 * what the files hold.  Sets no reason on success.
 */
SHPIO_API SHPHandle SHPOpenOrScan(const char *pszShpPath, const char *pszShxPath,
                                  const char *pszShpName, const char *pszShxName,
                                  SHPIndexScan *psScan);

/*
 * SHPCreate - create (or truncate) LAYER.shp and LAYER.shx with empty
 * 100-byte headers of the given type and open them for update.
 * Returns the handle, or NULL.  When the .shx cannot be created the empty
 * .shp stays on disk.  nShapeType is not checked: a code outside the
 * fourteen SHPT_* types still gives a handle, and that code is written to
 * both headers; SHPWriteObject then accepts only SHPT_NULL records.
 * While another update handle is open on the pair (see "One writer per
 * layer") it returns NULL and empties nothing.
 */
SHPIO_API SHPHandle SHPCreate(const char *pszLayer, int nShapeType);

/*
 * SHPGetInfo - report the record count, the file's shape type and its
 * bounds (four minima X, Y, Z, M and four maxima).  Each output pointer may
 * be NULL and is then skipped.  A NULL handle does nothing.
 */
SHPIO_API void SHPGetInfo(SHPHandle psSHP, int *pnEntities, int *pnShapeType,
                          double *padfMinBound, double *padfMaxBound);

/*
 * SHPClose - when a write was attempted on the handle, rewrite both headers
 * and the whole .shx index, whose disk space every append made sure of
 * (see "Full disks and crashes"), and give back the space reserved and not
 * used; then close both files and release the handle.  A NULL handle does
 * nothing.
 */
SHPIO_API void SHPClose(SHPHandle psSHP);

/*
 * SHPCloseChecked - SHPClose that tells whether everything reached the
 * files: 1 when the headers and index (if they were to be rewritten) were
 * written and both files closed without error, 0 otherwise (a full disk, a
 * failing device, or a write attempted on a handle opened read-only).  It
 * is 0 as well when a write error at any time since the open dropped
 * records that calls had reported written (a stream loses what it buffers
 * then), even if the device works again by the close.  The handle is
 * released either way.  A NULL handle does nothing and gives 1.
 */
SHPIO_API int SHPCloseChecked(SHPHandle psSHP);

/*
 * SHPCreateObject - build a shape from the caller's arrays (which are
 * copied, never kept).  For the multi-part types (arc, polygon, multipatch
 * and their Z/M forms) the part list is kept: a part count of 0 or less
 * gives one part starting at 0; panPartType may be NULL (all parts
 * SHPP_RING).  Z is copied only for types that carry Z, M only for types
 * that carry M; padfZ and padfM may be NULL.  The extents are computed.
 * A negative nVertices is taken as 0.
 * Returns the new object (the caller frees it with SHPDestroyObject), or
 * NULL when nVertices > 0 and padfX or padfY is NULL, when a multi-part
 * type is given nParts > 0 without panPartStart, or memory runs out.
 */
SHPIO_API SHPObject *SHPCreateObject(int nSHPType, int nShapeId, int nParts,
                                     const int *panPartStart,
                                     const int *panPartType, int nVertices,
                                     const double *padfX, const double *padfY,
                                     const double *padfZ, const double *padfM);

/*
 * SHPCreateSimpleObject - SHPCreateObject with identity -1, no parts and no
 * measures.  Same results.
 */
SHPIO_API SHPObject *SHPCreateSimpleObject(int nSHPType, int nVertices,
                                           const double *padfX,
                                           const double *padfY,
                                           const double *padfZ);

/*
 * SHPComputeExtents - recompute the eight extents of an object from its
 * vertices.  An object without vertices keeps its extents.  NULL, or an
 * object with vertices that lacks one of its four arrays, is left alone.
 */
SHPIO_API void SHPComputeExtents(SHPObject *psObject);

/* SHPDestroyObject - free an object and all its arrays.  NULL is ignored. */
SHPIO_API void SHPDestroyObject(SHPObject *psObject);

/*
 * SHPTypeName / SHPPartTypeName - printable name of a shape or part type
 * code ("PolygonZ", "OuterRing", ...; "UnknownShapeType" /
 * "UnknownPartType" for other codes).  The result is a constant, never
 * NULL, and must not be freed.
 */
SHPIO_API const char *SHPTypeName(int nSHPType);
SHPIO_API const char *SHPPartTypeName(int nPartType);

/*
 * SHPReadObject - read record iShape (counted from 0) as a new object that
 * belongs to the caller (SHPDestroyObject) and stays valid after SHPClose.
 * Returns NULL when iShape is out of range, the index entry lies outside the
 * records of the .shp, the seek or read fails, the record does not hold
 * what its type and counts call for (negative counts, sections past its
 * length, part starts negative, descending or beyond the point count), or
 * memory runs out.
 */
SHPIO_API SHPObject *SHPReadObject(SHPHandle psSHP, int iShape);

/*
 * SHPWriteObject - write psObject (read only, not kept) as record nShapeId,
 * or append it when nShapeId is -1 (or at or beyond the record count).  A
 * replacement that does not fit the record's old place moves to the end of
 * the file.  The record goes to the .shp through the handle's stream
 * buffer once its disk space, and for an append that of its .shx entry, is
 * sure (see "Full disks and crashes"); the index and the headers reach the
 * disk at SHPClose.
 * Returns the index of the record written, or -1 when
 *   - the object's type is neither the file's type nor SHPT_NULL, or is not
 *     a shape type; nShapeId is below -1; a point has no vertex; an object
 *     with vertices lacks one of its four coordinate arrays; a multi-part
 *     object lacks its part arrays; counts are negative (nothing written);
 *   - the record would carry the file past 2^31 - 1 bytes (nothing written);
 *   - the handle lacks index entries (nRecords > nMaxRecords: a read-only
 *     handle on a short .shx; nothing written);
 *   - the disk space for the record or its index entry cannot be had (a
 *     full disk, a quota, a file-size limit), or the seek or the write
 *     fails ("Error in fseek() or fwrite()." on standard error); the
 *     handle's index, size and bounds are then left as they were before the
 *     call, and the files hold nothing of the record.  A handle opened
 *     read-only takes this path: nothing is written, the message is
 *     printed, and -1 is returned (reason SHPIO_ERR_READ_ONLY).
 * The reasons: SHPIO_ERR_ARGUMENT for what the object or nShapeId lacks,
 * SHPIO_ERR_NO_SPACE for a full disk and for the 2 GiB limit,
 * SHPIO_ERR_NO_MEMORY, SHPIO_ERR_IO for another failing write.
 * Bounds: the first shape with vertices written into a file that holds
 * none sets the file bounds; every later one widens them, so that every
 * shape written lies inside them, also one at the origin.  (A file whose X
 * and Y bounds are all zero and that has records holds bounds when its
 * first shape with vertices lies at the origin; the first write with
 * vertices looks.)
 */
SHPIO_API int SHPWriteObject(SHPHandle psSHP, int nShapeId,
                             SHPObject *psObject);

/*
 * SHPRewindObject - put the rings of a polygon (SHPT_POLYGON, _POLYGONZ,
 * _POLYGONM) in order: outer rings clockwise, holes counter-clockwise,
 * judging holes by the parity of the rings that contain their first vertex.
 * The first argument is not used (NULL is fine).  Rings that are empty or
 * whose starts lie outside the vertices are skipped.
 * Returns the number of rings reversed; 0 for other types or NULL.
 */
SHPIO_API int SHPRewindObject(SHPHandle hSHP, SHPObject *psObject);

/* ======================================================================
 * Shape readers: one reused object, or many records into flat arrays
 * ====================================================================== */

/*
 * A reader is a read cursor over an open pair with a buffer of its own:
 * SHPReaderReadObject reads a record into one object that the reader
 * reuses, and SHPReadBatch reads a range of records into flat arrays.
 * Both check every record as SHPReadObject does and accept and refuse the
 * same records: what SHPReadObject returns NULL for is refused by the
 * first and marked damaged by the second.  Reading in order, a reader
 * fetches a run of records with one read (up to 256 KiB at a time, or one
 * record when it is longer) and decodes them where they lie, without
 * copying them again.
 *
 * Threads: a reader serves one thread at a time, and any number of readers
 * of one handle may read on separate threads at once.  On a handle opened
 * read-only on files they use positioned reads and never touch the handle,
 * so its own calls (SHPReadObject, SHPGetInfo) may also run meanwhile.  On
 * a handle opened for update, and on one that reads through the caller's
 * I/O (SHPOpenStreams, SHPOpenMemory: no file descriptor), they read
 * through the handle's stream, one at a time under a lock they share, and
 * (for update) see every record written through the handle; no call on
 * that handle itself (SHPReadObject, SHPWriteObject) may run while one of
 * its readers reads.
 *
 * Lifetimes: destroy every reader of a handle before SHPClose.  Memory:
 * the reader's buffer holds the longest run read (at least 256 KiB while
 * reading in order) and its object the most vertices and parts of any
 * record read; a record is read only when its index entry lies inside the
 * .shp, so a file that claims large records but holds few bytes costs
 * few.
 */
typedef struct SHPReaderState *SHPReader;

/*
 * SHPCreateReader - a new reader of the records of hSHP.  Allocates a few
 * hundred bytes; the buffer comes with the first read.
 * Returns NULL when hSHP is NULL (SHPIO_ERR_ARGUMENT) or memory runs out
 * (SHPIO_ERR_NO_MEMORY).
 */
SHPIO_API SHPReader SHPCreateReader(SHPHandle hSHP);

/* SHPDestroyReader - release a reader, its buffer and its object.  NULL is
 * ignored. */
SHPIO_API void SHPDestroyReader(SHPReader psReader);

/*
 * SHPReaderReadObject - read record iShape into the reader's object and
 * return it.  The object holds what SHPReadObject would return for the
 * record (type, nShapeId = iShape, counts, parts, the four coordinate
 * arrays, extents; Z and M 0 where the record carries none), with two
 * differences: its arrays may be larger than its counts, and may be
 * non-NULL when a count is 0.  Its arrays grow only when a record needs
 * more than any before it, and the Z and M values of records that carry
 * none are zeroed once, not at every read.
 * The object belongs to the reader and stays valid until the next read on
 * the same reader or SHPDestroyReader: copy what you keep (SHPCreateObject
 * does).  The caller may change the values in its arrays (reproject, or
 * SHPRewindObject) but not its counts or pointers, and must leave the Z or
 * M values of a record that carries none at 0, since the reader does not
 * zero them again.
 * Returns NULL when
 *   - psReader is NULL or iShape is not a record of the file
 *     (SHPIO_ERR_ARGUMENT);
 *   - the record cannot be read: no index entry for it, an entry outside
 *     the records of the .shp, a file that ends before the record
 *     (SHPIO_ERR_DAMAGED), or a failing read (SHPIO_ERR_IO);
 *   - the record does not hold what its type and counts call for
 *     (SHPIO_ERR_DAMAGED);
 *   - memory runs out (SHPIO_ERR_NO_MEMORY).
 * The object then holds what it held before the call.
 */
SHPIO_API SHPObject *SHPReaderReadObject(SHPReader psReader, int iShape);

/* What SHPReadBatch fills beyond X, Y, the types and the offsets
 * (nFlags), and how. */
#define SHPIO_BATCH_Z 0x1       /* padfZ: Z of every vertex */
#define SHPIO_BATCH_M 0x2       /* padfM: M of every vertex */
#define SHPIO_BATCH_TYPE_ZM 0x4 /* Z when the file's shape type carries Z
                                   (the Z types and multipatch), M when
                                   it carries M (the M types and the Z
                                   types other than multipatch) */
#define SHPIO_BATCH_BOUNDS 0x8  /* padfBounds: the x/y box of every record */
#define SHPIO_BATCH_FIXED 0x10  /* the arrays are the caller's: never grown
                                   or freed; the read stops before the first
                                   record that does not fit them */

/*
 * Records of a pair as flat arrays, in the layout columnar geometry
 * libraries use (GeoArrow's, with separate X and Y arrays): record r of a
 * batch owns the parts panRecordPart[r] to panRecordPart[r + 1] - 1 and
 * the vertices panRecordVertex[r] to panRecordVertex[r + 1] - 1; part p
 * owns the vertices panPartVertex[p] to panPartVertex[p + 1] - 1.  All
 * offsets count from the start of the batch.
 *
 *   - Points have one vertex, multipoints n, and neither has parts.
 *   - The parts of a record cover all its vertices: a record whose first
 *     part starts after vertex 0 (the file allows it) gets its first part
 *     from vertex 0 here, while SHPReadObject reports the stored start.
 *     Every other value is what SHPReadObject reports.
 *   - A part ends where the next one starts, or at the end of its record
 *     when that comes first: the two differ only in a batch that mixes
 *     records with parts and records of vertices without parts (a point
 *     record in a file of lines, which the writer never makes).
 *   - A null record, and a record of a type code outside the fourteen,
 *     has its type code, no parts and no vertices.
 *   - A damaged record (one SHPReadObject returns NULL for) has
 *     pabyDamaged[r] = 1, type SHPT_NULL, no parts, no vertices and a box
 *     of zeros; nothing of it is kept.  Every other record has 0.
 *   - Z and M (when asked for) are 0 where the record carries none, as in
 *     the objects SHPReadObject returns.
 *
 * Set a batch to all zeros before its first read ({0}); after that the
 * same batch is reused, read after read, its arrays growing only when a
 * range needs more.  Each read replaces what the batch held.  Unless
 * SHPIO_BATCH_FIXED is given, every array is malloc memory that the
 * library grows with realloc and that belongs to the caller: free them all
 * with SHPFreeBatch, or keep one (a NumPy array may take it over): set its
 * pointer in the batch to NULL, so that a later read allocates a new one,
 * and release it with free when done.
 */
typedef struct {
    /* Set by each read. */
    int iFirst;         /* the file record that is record 0 of the batch */
    int nRecords;       /* records in the batch */
    int nDamaged;       /* of them marked damaged */
    int nContents;      /* which of SHPIO_BATCH_Z, _M, _BOUNDS it holds */
    int64_t nParts;     /* parts in the batch */
    int64_t nVertices;  /* vertices in the batch */

    /* Per record: nRecords entries (offsets: nRecords + 1). */
    int *panShapeType;           /* the record's type code (SHPT_*) */
    unsigned char *pabyDamaged;  /* 1 for a damaged record, else 0 */
    int64_t *panRecordPart;      /* first part of each record */
    int64_t *panRecordVertex;    /* first vertex of each record */
    double *padfBounds;          /* 4 per record: xmin, ymin, xmax, ymax
                                    as the record stores them (a point:
                                    its vertex; others without vertices:
                                    0); SHPIO_BATCH_BOUNDS only */

    /* Per part: nParts entries (offsets: nParts + 1). */
    int64_t *panPartVertex;      /* first vertex of each part */
    int *panPartType;            /* SHPP_*; SHPP_RING but in multipatches */

    /* Per vertex: nVertices entries. */
    double *padfX;
    double *padfY;
    double *padfZ;               /* SHPIO_BATCH_Z (or _TYPE_ZM) only */
    double *padfM;               /* SHPIO_BATCH_M (or _TYPE_ZM) only */

    /* Room in the arrays, in entries; an offset array has one entry more
     * than its room.  With SHPIO_BATCH_FIXED the caller sets them; else
     * the library keeps them (every non-NULL array of a group has the
     * group's room). */
    int64_t nRecordRoom; /* panShapeType, pabyDamaged, padfBounds (x4),
                            panRecordPart and panRecordVertex (+1) */
    int64_t nPartRoom;   /* panPartType, panPartVertex (+1) */
    int64_t nVertexRoom; /* padfX, padfY, padfZ, padfM */
} SHPBatch;

/*
 * SHPReadBatch - read records iFirst to iFirst + nCount - 1 (those of them
 * the file has) into psBatch.
 *   nFlags: SHPIO_BATCH_* or 0 (X, Y, types and offsets only).
 * Returns the number of records read into the batch (psBatch->nRecords),
 * from 0 to nCount: fewer only when the file ends first (at the last
 * record that has an index entry: a .shx shorter than its header claims
 * ends before nRecords, and its claim costs nothing), or with
 * SHPIO_BATCH_FIXED when the next record does not fit the arrays (to
 * learn what it needs, read it with SHPReaderReadObject).  A loop over a
 * file stops at a result of 0.  Damaged records count: they are marked,
 * not fatal.  Returns -1 when
 *   - psReader or psBatch is NULL, nCount is negative, iFirst is negative
 *     or beyond the record count, or nFlags holds an unknown bit; with
 *     SHPIO_BATCH_FIXED, when a room is negative or an array the read
 *     fills is NULL while its room is not 0 (SHPIO_ERR_ARGUMENT; the batch
 *     is not touched);
 *   - memory runs out (SHPIO_ERR_NO_MEMORY); the batch then holds the
 *     whole records read before, nRecords of them.
 * Speed: a batch whose arrays stay in the processor's cache while the
 * caller uses them (about 1 MiB: some 65,000 points, 650 polygons of 100
 * vertices) reads at the speed of decoding the records by hand; a batch of
 * a whole large layer is bound by the first touch of its memory (arrays of
 * 8 MiB and more are given huge pages where the system offers them).
 * With SHPIO_BATCH_FIXED the offset arrays must have room + 1 entries;
 * arrays of a room of 0 may be NULL, and an offset array that is NULL
 * gets no final entry.  The arrays a read does not fill (padfZ without
 * SHPIO_BATCH_Z, ...) are left as they are.
 */
SHPIO_API int SHPReadBatch(SHPReader psReader, int iFirst, int nCount, int nFlags, SHPBatch *psBatch);

/*
 * SHPFreeBatch - free() every non-NULL array of the batch and set it to
 * all zeros.  Meant for batches whose arrays the library grew; a batch of
 * arrays given with SHPIO_BATCH_FIXED may be passed only when they came
 * from malloc.  NULL is ignored.
 */
SHPIO_API void SHPFreeBatch(SHPBatch *psBatch);

/* ======================================================================
 * Polygons with holes
 * ====================================================================== */

/*
 * SHPGroupRings - group the rings of a polygon into polygons with holes,
 * the way GeoJSON, WKT and simple-feature libraries want them, whatever the
 * rings' winding order.
 *   nParts, panPartStart, nVertices, padfX, padfY: the rings, laid out as
 *     in a SHPObject (ring p is vertices panPartStart[p] up to the next
 *     start, the last one up to nVertices).  A ring may be closed (its last
 *     vertex equal to its first) or not.  A part that is empty or whose
 *     start lies outside [0, nVertices) belongs to no polygon.
 *   panOuterRing (nParts ints, or NULL): for each part, the part number of
 *     the outer ring of its polygon (the part itself for an outer ring);
 *     -1 for a part that belongs to no polygon.
 *   panDepth (nParts ints, or NULL): for each part, the number of other
 *     rings that contain it (-1 for a part that belongs to no polygon).
 *   padfArea2 (nParts doubles, or NULL): for each part, twice its signed
 *     area, positive when it runs counter-clockwise (X to the right, Y up),
 *     negative when clockwise, 0 for a part that belongs to no polygon.
 * Ring A contains ring B when B's box lies within A's and B's first vertex
 * that is not on A's boundary lies inside A (even-odd rule, the same edge
 * rule as SHPRewindObject).  A ring inside an even number of the others
 * (none included) is an outer ring; a ring inside an odd number is a hole
 * of the smallest ring that contains it, or, when that ring is itself a
 * hole (rings that overlap rather than nest), an outer ring of its own.
 * The polygons, in the order of their outer rings' parts, are: each outer
 * ring followed by the parts whose panOuterRing names it, in part order.
 * Nothing is read outside the arrays as the counts give them.
 * Cost: one pass over the vertices for a single ring (no memory); in
 * general a sweep over the rings' boxes, so rings side by side cost little,
 * and a strip index for rings of 64 vertices and more, so a large outer
 * ring with many holes costs little per hole.
 * Returns the number of polygons (0 when no part is a ring), or -1 with
 * SHPIO_ERR_ARGUMENT for a negative count or a missing input array, and
 * SHPIO_ERR_NO_MEMORY; the output arrays are then unspecified.
 */
SHPIO_API int SHPGroupRings(int nParts, const int *panPartStart,
                            int nVertices, const double *padfX,
                            const double *padfY, int *panOuterRing,
                            int *panDepth, double *padfArea2);

/*
 * SHPGroupObjectRings - SHPGroupRings over the parts and vertices of an
 * object (usually a polygon type; the type is not looked at).  The output
 * arrays hold psObject->nParts entries each.  -1 with SHPIO_ERR_ARGUMENT
 * for a NULL object, otherwise as SHPGroupRings.
 */
SHPIO_API int SHPGroupObjectRings(const SHPObject *psObject,
                                  int *panOuterRing, int *panDepth,
                                  double *padfArea2);

/* ======================================================================
 * Spatial queries: record extents and the spatial index
 * ====================================================================== */

/*
 * Which records lie in a box, answered without reading every shape:
 *
 *     SHPHandle hSHP = SHPOpen("roads", "rb");
 *     SHPSpatialIndex *psIndex = SHPOpenSpatialIndex(hSHP, "roads");
 *     double adfMin[2] = {xmin, ymin}, adfMax[2] = {xmax, ymax};
 *     int nFound = 0;
 *     int *panFound = SHPSearchSpatialIndex(psIndex, adfMin, adfMax, &nFound);
 *     for (int i = 0; i < nFound; i++) {
 *         SHPObject *psShape = SHPReadObject(hSHP, panFound[i]);
 *         ...   (SHPObjectIntersectsBox tells whether its geometry, not
 *                only its extent, meets the box)
 *         SHPDestroyObject(psShape);
 *     }
 *     free(panFound);
 *     SHPDestroySpatialIndex(psIndex);
 *     SHPClose(hSHP);
 *
 * Boxes are closed: a record whose extent only touches the box (shares an
 * edge or a corner with it) is in it.  Only X and Y are indexed.  A record
 * has an extent when it is a point (its extent is the point), or a
 * multipoint or multi-part shape with at least one vertex (its extent is
 * the box stored in its record header).  Null shapes, shapes without
 * vertices, points whose X or Y is NaN and records of unknown type have
 * none, and never match a box.
 */

/*
 * SHPReadExtents - the extents of record iShape without its shape: from
 * the record header alone for X and Y (for a point, the point itself), and
 * for types with Z or M from the two numbers that open each section, read
 * as SHPReadObject reads them (an M section is read only when the record
 * holds a whole one; otherwise the M range is 0, as is the Z range of a
 * type without Z).  padfMinBound and padfMaxBound each receive four
 * doubles: X, Y, Z, M (either may be NULL).
 * The record is checked as SHPReadObject checks it, short of the part
 * starts and the vertices themselves: its index entry must lie inside the
 * .shp and the sections its type and counts call for must fit its length.
 * Returns 1 with the extents stored; 0 when the record has no extent (see
 * above; the outputs are all 0); -1 with the reason set (outputs 0) when
 * iShape is out of range or has no index entry (SHPIO_ERR_ARGUMENT), when
 * the record is damaged: it does not hold what its type and counts call
 * for, or its box is no box (NaN, or a minimum above its maximum)
 * (SHPIO_ERR_DAMAGED), or when the read fails (SHPIO_ERR_IO).
 * Threads: as the shape readers read (see "Shape readers"): on a handle
 * opened read-only by positioned reads that leave the handle alone, so any
 * number of threads may call it on one handle at once, beside the
 * handle's own calls; on an update handle through its stream, while no
 * other call on that handle runs.
 */
SHPIO_API int SHPReadExtents(SHPHandle hSHP, int iShape, double *padfMinBound, double *padfMaxBound);

/*
 * SHPObjectIntersectsBox - whether a shape's geometry, not only its
 * extent, shares a point with the closed box [padfMinBound[0],
 * padfMaxBound[0]] x [padfMinBound[1], padfMaxBound[1]] (X and Y only):
 * a point or one point of a multipoint in the box; a line with a segment
 * that meets it; a polygon whose area or rings meet it (holes excluded,
 * by the even-odd rule over all its rings, so that a box inside a hole
 * does not meet the polygon); a multipatch by its triangles and rings as
 * polygons.  A ring need not be closed: its last vertex joins its first.
 * Returns 1 or 0; 0 for a null shape or one without vertices; -1 with the
 * reason set (SHPIO_ERR_ARGUMENT) for a NULL argument, a box with NaN or a
 * minimum above its maximum, or an object that lacks its X or Y array or,
 * with parts, its part arrays.  Part starts outside the vertices are
 * clipped to them.
 */
SHPIO_API int SHPObjectIntersectsBox(const SHPObject *psObject, const double *padfMinBound,
                                     const double *padfMaxBound);

/*
 * A spatial index of one .shp: a packed R-tree over the records' X/Y
 * extents, sorted along a Hilbert curve (the extents' centres on a 4096 x
 * 4096 grid over the layer), 16 children to a node.  It holds, per record
 * with an extent, that extent and the record number (38 bytes a record
 * with the nodes above the leaves, and a few hundred bytes more;
 * SHPGetSpatialIndexInfo tells the exact amount), and nothing of the
 * handle it was made from: it stays valid after SHPClose, and describes
 * the layer as it was when it was made (records written afterwards are
 * not in it).
 *
 * A made index is never changed: any number of threads may search one
 * index at once, and SHPGetSpatialIndexInfo, SHPGetSpatialIndexUnreadable
 * and SHPGetSpatialIndexNote may be called alongside.  Making and reading
 * one read the .shp as SHPReadExtents does (on a read-only handle, also
 * while other threads read the same handle).
 *
 * Written to disk (SHPWriteSpatialIndex, `shpio index LAYER`) it is the
 * file LAYER.rtx beside the layer, in the format of docs/index-format.md.
 * A later SHPReadSpatialIndex or SHPOpenSpatialIndex uses it instead of
 * making the index anew only while it matches the layer: the same record
 * count, .shp size and .shx entries (by checksum), and either the very
 * .shp file it was made from, unchanged since (its device, inode, size,
 * modification and change times), or, when any of those differ (a copy, a
 * restored backup, a file system without them), the same extents, checked
 * by reading every record header again.  An index file that does not
 * match, or is damaged (it is checked like every file from outside:
 * counts, sizes, a checksum of the whole file, record numbers in range and
 * each once, boxes that hold their children), is never believed.
 */
typedef struct SHPSpatialIndex SHPSpatialIndex;

/*
 * SHPCreateSpatialIndex - make the spatial index of an open pair in one
 * pass over the records (their extents, as SHPReadExtents reads them,
 * through a 256 KiB window, so that small records that lie back to back
 * cost one read call per window), then one sort.  A record whose extent
 * cannot be read (damaged) is left out of the index and listed by
 * SHPGetSpatialIndexUnreadable; records that the handle has no index entry
 * for (a short .shx) are not covered.
 * Returns the new index (the caller frees it with SHPDestroySpatialIndex),
 * or NULL with the reason set for a NULL handle (SHPIO_ERR_ARGUMENT), a
 * failed read of the .shp (SHPIO_ERR_IO), or when memory runs out.
 */
SHPIO_API SHPSpatialIndex *SHPCreateSpatialIndex(SHPHandle hSHP);

/*
 * SHPReadSpatialIndex - read LAYER.rtx (then LAYER.RTX), the index of the
 * pair open as hSHP, and check it against that pair as described above.
 * Returns the index, or NULL with the reason set: SHPIO_ERR_NOT_FOUND when
 * there is no such file, SHPIO_ERR_DAMAGED when it is not a sound index
 * file, SHPIO_ERR_STALE when it was made from another state of the layer
 * (or from another layer), SHPIO_ERR_IO or SHPIO_ERR_NO_MEMORY when it
 * cannot be read, SHPIO_ERR_ARGUMENT for a NULL argument.
 */
SHPIO_API SHPSpatialIndex *SHPReadSpatialIndex(SHPHandle hSHP, const char *pszLayer);

/*
 * SHPOpenSpatialIndex - the index to use for the pair open as hSHP:
 * LAYER.rtx when SHPReadSpatialIndex accepts it, otherwise a new one made
 * by SHPCreateSpatialIndex.  pszLayer may be NULL (no file is looked for).
 * When a file was there but not used, SHPGetSpatialIndexNote says why.
 * Returns NULL, with the reason set, only when making the index fails.
 */
SHPIO_API SHPSpatialIndex *SHPOpenSpatialIndex(SHPHandle hSHP, const char *pszLayer);

/*
 * SHPWriteSpatialIndex - write the index to LAYER.rtx: to a new file of a
 * temporary name in the same folder, flushed to the disk, then renamed
 * over LAYER.rtx, so that a reader sees the old file or the whole new one
 * and a failure leaves the old one in place.
 * Returns 1, or 0 with the reason set when the file cannot be written (the
 * temporary file is removed), or when the index cannot describe the layer
 * on disk (SHPIO_ERR_ARGUMENT): it was made from an update handle after a
 * write (the .shx and the headers reach the disk only at SHPClose), or the
 * .shp changed while it was being made.
 */
SHPIO_API int SHPWriteSpatialIndex(const SHPSpatialIndex *psIndex, const char *pszLayer);

/*
 * SHPSearchSpatialIndex - the records whose extents meet the closed box
 * [padfMinBound[0], padfMaxBound[0]] x [padfMinBound[1], padfMaxBound[1]]
 * (two doubles each; more are ignored), as ascending record numbers in a
 * new block that the caller releases with free().  Degenerate boxes (a
 * point, a line) and infinite bounds are fine.  *pnCount receives the
 * number found.  Costs O(log n + k) for k records found.
 * Returns the block (never NULL on success, also when nothing is found),
 * or NULL with *pnCount 0 and the reason set: SHPIO_ERR_ARGUMENT for a
 * NULL argument or a box with NaN or a minimum above its maximum,
 * SHPIO_ERR_NO_MEMORY.  Safe to call from many threads at once.
 */
SHPIO_API int *SHPSearchSpatialIndex(const SHPSpatialIndex *psIndex, const double *padfMinBound,
                                     const double *padfMaxBound, int *pnCount);

/*
 * SHPGetSpatialIndexInfo - what an index covers: *pnRecords the records
 * it covers (0 to nRecords - 1: the layer's records that had an index
 * entry), *pnEntries those with an extent (the ones a search can give),
 * padfMinBound / padfMaxBound (four doubles each: X, Y, then Z and M as 0)
 * the extent of all entries (all 0 when there are none), *pnBytes the
 * memory it holds, *pbFromFile 1 when it was read from a file.  Each
 * pointer may be NULL.  A NULL index gives zeros.
 */
SHPIO_API void SHPGetSpatialIndexInfo(const SHPSpatialIndex *psIndex, int *pnRecords, int *pnEntries,
                                      double *padfMinBound, double *padfMaxBound, size_t *pnBytes,
                                      int *pbFromFile);

/*
 * SHPGetSpatialIndexUnreadable - the records covered whose extent could
 * not be read when the index was made (damaged records), in ascending
 * order; *pnCount receives their number.  The array belongs to the index
 * and lives as long as it; NULL when there are none (or psIndex is NULL).
 */
SHPIO_API const int *SHPGetSpatialIndexUnreadable(const SHPSpatialIndex *psIndex, int *pnCount);

/*
 * SHPGetSpatialIndexNote - "" normally; when SHPOpenSpatialIndex found an
 * index file but did not use it, one line that says why
 * ("roads.rtx: made from another state of the layer (the .shx differs);
 * ignored, the index was made anew").  The text belongs to the index.
 */
SHPIO_API const char *SHPGetSpatialIndexNote(const SHPSpatialIndex *psIndex);

/* SHPDestroySpatialIndex - release an index.  NULL is ignored. */
SHPIO_API void SHPDestroySpatialIndex(SHPSpatialIndex *psIndex);

/* ======================================================================
 * Attribute tables: the .dbf file
 * ====================================================================== */

/* Field type codes. The file itself holds type letters ('C','N','L','D'). */
typedef enum {
    DBFT_STRING = 0,  /* 'C' */
    DBFT_INTEGER = 1, /* 'N' without decimals */
    DBFT_DOUBLE = 2,  /* 'N' with decimals */
    DBFT_LOGICAL = 3, /* 'L' */
    DBFT_INVALID = 4, /* a field index out of range */
    DBFT_DATE = 5     /* 'D', always 8 wide: YYYYMMDD */
} DBFFieldType;

/*
 * One open table with its schema and a one-record cache.  Owned by the
 * library from DBFOpen/DBFCreate/DBFCloneEmpty until DBFClose; callers may
 * read the fields but must not change them.
 */
typedef struct DBFFile {
    FILE *fp;                   /* the open .dbf file */
    int nRecords;               /* records, appended ones not yet on disk too */
    int nRecordLength;          /* bytes per record, deletion flag included */
    int nHeaderLength;          /* offset of the first record */
    int nFields;                /* number of fields */
    int *panFieldOffset;        /* per field: offset within a record */
    int *panFieldSize;          /* per field: width in bytes */
    int *panFieldDecimals;      /* per field: decimals ('N'/'F' only) */
    char *pachFieldType;        /* per field: type letter */
    unsigned char *pabyFieldDescs; /* the 32-byte descriptors, file form */
    int nCurrentRecord;         /* record in the cache, or -1 */
    int bCurrentRecordModified; /* the cached record awaits writing */
    unsigned char *pabyCurrentRecord; /* the record cache */
    int bNoHeader;              /* header not written yet; schema open */
    int bUpdated;               /* a record was written through the handle */

    /* The fields below are the library's private bookkeeping. */
    int bReadOnly;              /* opened "r"/"rb": writers refuse */
    int nLastIO;                /* last transfer on fp: 0 none, 1 read,
                                   2 write */
    int64_t nStreamPos;         /* known position of fp, or -1 */
    SHPIOSpace sSpace;          /* bytes sure to find disk space */
    int64_t nFileSizeAtOpen;    /* size of the file when it was opened */
    unsigned char *pabyStreamBuf; /* stdio buffer of fp */
    char *pszName;              /* name of the file, for failure reasons */
    int nLanguageDriver;        /* header byte 29 as opened; 0 when made
                                   here (DBFGetLanguageDriver) */
} DBFFile;

typedef DBFFile *DBFHandle;

/*
 * DBFOpen - open an existing table (LAYER.dbf, then LAYER.DBF).
 *   pszAccess: exactly "r" or "rb" (read only), "r+" or "rb+" or "r+b"
 *              (update).  Any other text gives NULL without touching a file.
 * Returns a new handle, or NULL when the file is missing, its header is
 * shorter than 32 bytes, its header length is 32 or less or longer than the
 * file, its record length is 0, its fields do not fit its record length,
 * or memory runs out; also, for update access only, when the file holds
 * fewer whole records than its header claims (a damaged table, which an
 * update would extend past its data; SHPIORecoverLayer repairs it).  A
 * read-only handle on such a table reports the claimed count; the records
 * the file lacks fail to read.  An update open also returns NULL while
 * another update handle is open on the table, in this process or another
 * (see "One writer per layer").
 */
SHPIO_API DBFHandle DBFOpen(const char *pszLayer, const char *pszAccess);

/*
 * DBFCreate - create (or empty) LAYER.dbf and return a handle open for
 * update on a table with no fields.  Add fields with DBFAddField before the
 * first write.  Returns NULL when the file cannot be created, or while
 * another update handle is open on it (nothing is emptied then).
 */
SHPIO_API DBFHandle DBFCreate(const char *pszLayer);

/*
 * DBFClose - write the pending header and the cached record (whose disk
 * space its append made sure of), bring the header's record count and date
 * up to date when anything was written (the date written is always 26 July
 * 1995, bytes 95 7 26, never today's), give back the space reserved and not
 * used, close the file and release the handle.  Also releases the calling
 * thread's value buffer: every text an attribute reader returned on this
 * thread, from any table, is invalid afterwards (texts of other threads are
 * not touched).  A NULL handle does nothing.
 */
SHPIO_API void DBFClose(DBFHandle psDBF);

/*
 * DBFCloseChecked - DBFClose that tells whether everything reached the
 * file: 1 when the pending header, the cached record and the header update
 * were written and the file closed without error, 0 otherwise; 0 as well
 * when a write error at any time since the open dropped records that calls
 * had reported written, even if the device works again by the close.  The
 * handle and the calling thread's value buffer are released either way.  A
 * NULL handle does nothing and gives 1.
 */
SHPIO_API int DBFCloseChecked(DBFHandle psDBF);

/*
 * DBFAddField - add a field to a table made by DBFCreate before its first
 * write.  eType DBFT_STRING makes 'C' (width up to 65535), DBFT_LOGICAL 'L',
 * DBFT_DATE 'D' (always width 8, whatever nWidth says), every other code
 * 'N' (width up to 255), DBFT_INVALID and codes outside the enumeration
 * included: such a field reads back as DBFT_INTEGER.  Only DBFT_DOUBLE may
 * have decimals (0..255).
 * Names keep their first 10 characters.
 * Returns the new field's index, or -1 (nothing changed) when the schema is
 * fixed (records exist or the header was written), decimals are given to a
 * type other than DBFT_DOUBLE, the width is out of range, the header or
 * record length would pass 65535, the name is NULL, or memory runs out.
 */
SHPIO_API int DBFAddField(DBFHandle psDBF, const char *pszFieldName,
                          DBFFieldType eType, int nWidth, int nDecimals);

/*
 * DBFAddNativeFieldType - DBFAddField by the type letter the file is to
 * hold: 'C' (text), 'N' or 'F' (numbers; decimals make them DBFT_DOUBLE,
 * 'F' is kept as 'F' in the file), 'D' (date, width 8 whatever nWidth
 * says) or 'L' (logical).  Names keep their first 10 characters.
 * Returns the new field's index, or -1 (nothing changed) with the reason
 * set: SHPIO_ERR_ARGUMENT for another letter, and otherwise as DBFAddField.
 */
SHPIO_API int DBFAddNativeFieldType(DBFHandle psDBF, const char *pszFieldName,
                                    char chType, int nWidth, int nDecimals);

/* DBFGetFieldCount / DBFGetRecordCount - counts; 0 for a NULL handle.
 * The record count includes appended records not yet on disk. */
SHPIO_API int DBFGetFieldCount(DBFHandle psDBF);
SHPIO_API int DBFGetRecordCount(DBFHandle psDBF);

/*
 * DBFGetFieldInfo - describe field iField.  pszFieldName (a buffer of at
 * least 12 bytes), pnWidth and pnDecimals may each be NULL.
 * Returns the field's type code, or DBFT_INVALID (outputs untouched) for a
 * field index out of range or a NULL handle.
 */
SHPIO_API DBFFieldType DBFGetFieldInfo(DBFHandle psDBF, int iField,
                                       char *pszFieldName, int *pnWidth,
                                       int *pnDecimals);

/* DBFGetNativeFieldType - the field's type letter as the file holds it, or
 * ' ' for a field index out of range or a NULL handle. */
SHPIO_API char DBFGetNativeFieldType(DBFHandle psDBF, int iField);

/* DBFGetFieldIndex - index of the first field whose name matches (letter
 * case ignored, at most 10 characters compared), or -1 (reason
 * SHPIO_ERR_ARGUMENT, naming the field). */
SHPIO_API int DBFGetFieldIndex(DBFHandle psDBF, const char *pszFieldName);

/*
 * DBFCloneEmpty - create LAYER.dbf with the schema of psDBF and no records,
 * and return it open for update (schema fixed).  The new header carries the
 * source's language driver byte (byte 29), which names the code page of
 * the texts that will be copied into it.  The source is not touched.
 * Releases the calling thread's value buffer (it closes a table).
 * Returns NULL when the new table cannot be created or reopened (also
 * while an update handle is open on LAYER.dbf, psDBF itself included).
 */
SHPIO_API DBFHandle DBFCloneEmpty(DBFHandle psDBF, const char *pszLayer);

/*
 * Readers.  Each reads field iField of record iRecord through the table's
 * one-record cache.  Any field may be read by any reader.
 *  - DBFReadIntegerAttribute: the number truncated toward zero, clamped to
 *    the int range, 0 for NaN; 0 when the value cannot be read.
 *  - DBFReadDoubleAttribute: the number; 0.0 when it cannot be read.
 *  - DBFReadStringAttribute: the text without leading and trailing spaces.
 *  - DBFReadDateAttribute: "YYYY/MM/DD" built from the stored YYYYMMDD;
 *    positions a shorter text does not reach read as spaces.  The
 *    characters are rearranged, not checked: no test that they form a date.
 *  - DBFReadLogicalAttribute: the trimmed text ("T", "F", "?", "").
 * The number readers give 0 for a null field ('*'), for text that is no
 * number and for a value that cannot be read alike: DBFIsAttributeNULL
 * tells a null apart.  The three text readers return NULL when the value cannot be read.  The
 * text belongs to the library and stays valid only until the next value
 * read of any kind on any table on the same thread, DBFClose of any table
 * on the same thread (DBFCloneEmpty included), or the end of the thread.
 * Copy what you keep.  A failed seek or read prints
 * "fseek(%d) failed on DBF file." or "fread(%d) failed on DBF file." on
 * standard error.  A value of another record cannot be read while the
 * changed record in the cache cannot be written back (a full disk): the
 * reader fails without a message and the changed record stays cached.
 */
SHPIO_API int DBFReadIntegerAttribute(DBFHandle psDBF, int iRecord,
                                      int iField);
SHPIO_API double DBFReadDoubleAttribute(DBFHandle psDBF, int iRecord,
                                        int iField);
SHPIO_API const char *DBFReadStringAttribute(DBFHandle psDBF, int iRecord,
                                             int iField);
SHPIO_API const char *DBFReadDateAttribute(DBFHandle psDBF, int iRecord,
                                           int iField);
SHPIO_API const char *DBFReadLogicalAttribute(DBFHandle psDBF, int iRecord,
                                              int iField);

/*
 * DBFIsAttributeNULL - 1 when the field holds the null marker of its type
 * ('*' for 'N'/'F', "00000000" for 'D', '?' for 'L', an empty text for
 * the rest), else 0; 1 when the value cannot be read.  Replaces the value
 * buffer like any reader.
 */
SHPIO_API int DBFIsAttributeNULL(DBFHandle psDBF, int iRecord, int iField);

/*
 * DBFReadTuple - the whole record iRecord in its file form (nRecordLength
 * bytes, deletion flag first, no terminator), or NULL.  The bytes belong to
 * the library and stay valid until the next DBFReadTuple on any table on
 * the same thread, or the end of the thread; closing tables leaves them.
 */
SHPIO_API const char *DBFReadTuple(DBFHandle psDBF, int iRecord);

/*
 * Deleted records.  Byte 0 of every record is its deletion flag: '*' marks
 * a deleted record, anything else (a space as the library writes it) a
 * live one.  dBase and the GIS programs that follow it keep a deleted
 * record in the file until the table is packed and hide it from their
 * users; the value readers and writers above pass over the flag, so a
 * caller that wants to leave deleted records out asks for it.
 *
 * DBFIsRecordDeleted - 1 when record iRecord (0..nRecords-1) carries the
 * deletion flag, else 0.  Loads the record into the table's cache, so the
 * values read next from the same record cost no further read.  Also 0 when
 * the record cannot be read, with the failure reason set (SHPIO_ERR_ARGUMENT
 * for a NULL handle or an index out of range, SHPIO_ERR_DAMAGED for a
 * record past the end of the file, SHPIO_ERR_IO otherwise): to tell that
 * apart from a live record, call SHPIOClearLastError first and look at
 * SHPIOGetLastError after a 0.
 *
 * DBFMarkRecordDeleted - set (bIsDeleted non-zero) or clear (0) the
 * deletion flag of record iRecord (0..nRecords-1) through the cache; the
 * record reaches the file like any changed value (when another record is
 * selected or the table is closed), its fields untouched.  Returns 1 when
 * the flag is set as asked (also when it was already), 0 when the handle
 * is NULL, read-only (SHPIO_ERR_READ_ONLY), the index is out of range
 * (SHPIO_ERR_ARGUMENT: it never appends), the record cannot be read, or the
 * changed record in the cache cannot be written back first (a full disk).
 */
SHPIO_API int DBFIsRecordDeleted(DBFHandle psDBF, int iRecord);
SHPIO_API int DBFMarkRecordDeleted(DBFHandle psDBF, int iRecord, int bIsDeleted);

/* ======================================================================
 * Table readers: records without the cache, and fields as columns
 * ====================================================================== */

/*
 * A table reader is a read cursor over an open table with a buffer of its
 * own, as a shape reader is over a pair: DBFReaderReadTuple gives one
 * record's bytes, DBFReadColumns a range of records' fields as typed
 * columns.  Neither touches the table's cache, its value buffer or the
 * per-thread buffers of the readers above.  Reading in order, a reader
 * fetches a run of records with one read (up to 256 KiB at a time) and
 * takes the values from where they lie.
 *
 * Threads: a reader serves one thread at a time, and any number of readers
 * of one table may read on separate threads at once.  On a table opened
 * read-only from a file they use positioned reads and never touch the
 * handle.  On a table opened for update, and on one read through the
 * caller's I/O (DBFOpenStream, DBFOpenMemory: no file descriptor), they
 * read through the handle's stream, one at a time under a lock they share,
 * and (for update) see every record written through the handle, the one
 * still in its cache included; no other call on that handle may run while
 * one of its readers reads.  Destroy every reader of a table before
 * DBFClose.
 *
 * The records a reader can give are those the file holds: on a read-only
 * table whose file is shorter than its header claims, the records it
 * lacks are past the end of what DBFReadColumns reads.
 */
typedef struct DBFReaderState *DBFReader;

/*
 * DBFCreateReader - a new reader of the records of hDBF.  Returns NULL
 * when hDBF is NULL (SHPIO_ERR_ARGUMENT) or memory runs out
 * (SHPIO_ERR_NO_MEMORY).
 */
SHPIO_API DBFReader DBFCreateReader(DBFHandle hDBF);

/* DBFDestroyReader - release a reader and its buffer.  NULL is ignored. */
SHPIO_API void DBFDestroyReader(DBFReader psReader);

/*
 * DBFReaderReadTuple - record iRecord in its file form, as DBFReadTuple
 * gives it (nRecordLength bytes, deletion flag first, no terminator).  The
 * bytes belong to the reader and stay valid until its next read or
 * DBFDestroyReader.  Returns NULL when psReader is NULL or iRecord is out
 * of range (SHPIO_ERR_ARGUMENT), the file ends before the record
 * (SHPIO_ERR_DAMAGED), a read fails (SHPIO_ERR_IO) or memory runs out
 * (SHPIO_ERR_NO_MEMORY).
 */
SHPIO_API const char *DBFReaderReadTuple(DBFReader psReader, int iRecord);

/* What a column holds (DBFColumn.nKind). */
#define DBFC_TEXT 0    /* the text without leading and trailing spaces,
                          up to its first zero byte, as the file's bytes
                          (in the table's code page) */
#define DBFC_DOUBLE 1  /* a decimal number: sign, digits with at most one
                          point, an optional exponent ("1,5", "inf",
                          "0x10" and "12abc" are not numbers) */
#define DBFC_INT64 2   /* an integer, exact over the 64-bit range; a
                          fraction of zeros only is allowed ("12.00") */
#define DBFC_LOGICAL 3 /* 1 for T, t, Y, y; 0 for F, f, N, n */
#define DBFC_DATE 4    /* a day stored as YYYYMMDD (years 1 to 9999), as
                          days since 1970-01-01 (NumPy's datetime64[D]) */
#define DBFC_DELETED 5 /* 1 for a record that carries the deletion flag,
                          else 0 (iField is not used) */

/* The state of each value (DBFColumn.pabyStatus). */
#define DBFV_VALUE 0      /* a value */
#define DBFV_NULL 1       /* no value: blank, or the null marker of the
                             field's type ('*' in 'N'/'F', "00000000" in
                             'D', '?' in 'L'); text columns: as
                             DBFIsAttributeNULL says, the text is kept */
#define DBFV_INVALID 2    /* a text that is not of the column's kind (or
                             a number out of its range); value 0 */
#define DBFV_UNREADABLE 3 /* the record cannot be read (the file shrank, a
                             failing read); value 0, text empty */

/*
 * One field of a range of records as a column, in the layout columnar
 * libraries use: values in one array, text as offsets into one buffer
 * (Arrow's), and a status per value.  Set iField and nKind, the rest to
 * zeros, before the first read; then reuse it read after read, its arrays
 * growing only when a range needs more.  Unless SHPIO_BATCH_FIXED is
 * given, the arrays are malloc memory the library grows with realloc and
 * that belongs to the caller: free them with DBFFreeColumn, or keep one (a
 * NumPy array may take it over) by setting its pointer to NULL, and
 * release it with free.
 */
typedef struct {
    /* Set by the caller. */
    int iField;             /* the field, 0..nFields-1 */
    int nKind;              /* DBFC_* */

    /* Set by each read. */
    int iFirst;             /* the record that is entry 0 */
    int nRecords;           /* entries in the column */
    int nNull;              /* entries with DBFV_NULL */
    int nInvalid;           /* entries with DBFV_INVALID or
                               DBFV_UNREADABLE */
    unsigned char *pabyStatus; /* per entry: DBFV_* */
    double *padfValue;      /* DBFC_DOUBLE: per entry, 0 without a value */
    int64_t *panValue;      /* DBFC_INT64, _LOGICAL, _DATE, _DELETED: per
                               entry, 0 without a value */
    int64_t *panTextOffset; /* DBFC_TEXT: nRecords + 1 offsets; entry r is
                               pachText[panTextOffset[r]] up to
                               pachText[panTextOffset[r + 1]] (exclusive) */
    char *pachText;         /* DBFC_TEXT: the texts back to back, with no
                               terminator */

    /* Room in the arrays: entries (panTextOffset has one more), and bytes
     * of pachText.  With SHPIO_BATCH_FIXED the caller sets them. */
    int64_t nRecordRoom;
    int64_t nTextRoom;
} DBFColumn;

/*
 * DBFReadColumns - read records iFirst to iFirst + nCount - 1 (those of
 * them the file holds) into nColumns columns at once, every column the same
 * records.  nFlags: 0, or SHPIO_BATCH_FIXED for columns of the caller's
 * arrays (never grown or freed; the read stops before the first record
 * that does not fit every column).  A column fills the status array and
 * the arrays of its kind; the others are left as they are.
 * Returns the number of records read into the columns (each column's
 * nRecords), from 0 to nCount: fewer only when the table ends first (at
 * the last record its file holds), or with SHPIO_BATCH_FIXED when the
 * arrays are full.  A loop over a table stops at a result of 0.  Records
 * that cannot be read count: their values are DBFV_UNREADABLE.  Returns -1
 * when
 *   - psReader is NULL, pasColumns is NULL while nColumns is not 0,
 *     nColumns or nCount is negative, iFirst is negative or beyond the
 *     record count, nFlags holds another bit, a column names no field of
 *     the table or no kind; with SHPIO_BATCH_FIXED, a room is negative or
 *     an array the read fills is NULL while its room is not 0
 *     (SHPIO_ERR_ARGUMENT; no column is touched);
 *   - memory runs out (SHPIO_ERR_NO_MEMORY); every column then holds the
 *     whole records read before, nRecords of them.
 */
SHPIO_API int DBFReadColumns(DBFReader psReader, int iFirst, int nCount, int nFlags, DBFColumn *pasColumns,
                             int nColumns);

/*
 * DBFParseFieldText - one field's text read as a column of kind nKind
 * (DBFC_DOUBLE, DBFC_INT64, DBFC_LOGICAL or DBFC_DATE) reads it, with the
 * null rules of a field of type letter chType: spaces around the value,
 * and a zero byte with anything after it, are passed over as in a field.
 *   pachText, nLength: the text (no terminator needed).
 *   pdfValue, pnValue: where the value goes (DBFC_DOUBLE: *pdfValue; the
 *     others: *pnValue); either may be NULL.  0 when there is no value.
 * Returns DBFV_VALUE, DBFV_NULL or DBFV_INVALID; -1 (SHPIO_ERR_ARGUMENT)
 * for a NULL text of positive length, a negative length or another kind.
 * Touches no table and no buffer: any thread may call it at any time.
 */
SHPIO_API int DBFParseFieldText(const char *pachText, int nLength, char chType, int nKind, double *pdfValue,
                                int64_t *pnValue);

/* What the text of a number or date field holds (DBFClassifyFieldText). */
#define DBFTEXT_BLANK 0        /* nothing but spaces (or nothing): null */
#define DBFTEXT_INTEGER 1      /* a number without point or exponent: "-042" */
#define DBFTEXT_NUMBER 2       /* a number with a point or an exponent */
#define DBFTEXT_NOT_A_NUMBER 3 /* not wholly a number: "1,5", "12 m", "inf" */
#define DBFTEXT_OUT_OF_RANGE 4 /* a number no double holds: "1e999", "1e-999" */
#define DBFTEXT_DATE 5         /* a day of the calendar, YYYYMMDD */
#define DBFTEXT_NOT_A_DATE 6   /* not eight digits: "2024-01-01" */
#define DBFTEXT_NO_DAY 7       /* eight digits that name no day: "20230229" */

/*
 * DBFClassifyFieldText - what the text of a number field (type letter chType
 * 'N' or 'F') or of a date field ('D') holds, as a reader that takes no
 * guesses sees it.  Spaces around the value are passed over; any other
 * byte, a zero byte or a tab among them, is part of the text.  A number is
 * an optional sign, digits with at most one point among or after them (at
 * least one digit in all), and an optional exponent ('e' or 'E', a sign,
 * digits); it is read as the nearest double by strtod (whose point is '.'
 * in the C locale, that of every program that sets no other).  A date is eight digits naming a day of the Gregorian calendar
 * from year 1 on (29 February only in leap years).
 *   pachText, nLength: the text (no terminator needed).
 *   pdfValue: receives the value (may be NULL): the number for
 *     DBFTEXT_INTEGER and DBFTEXT_NUMBER, YYYYMMDD for DBFTEXT_DATE (a
 *     double holds it exactly); for DBFTEXT_OUT_OF_RANGE 0 when the number
 *     is too small for a double, +-HUGE_VAL when it is too large; 0 for the
 *     other classes.
 * Returns one of DBFTEXT_*: for a number field DBFTEXT_BLANK,
 * DBFTEXT_INTEGER, DBFTEXT_NUMBER, DBFTEXT_NOT_A_NUMBER or
 * DBFTEXT_OUT_OF_RANGE; for a date field DBFTEXT_BLANK, DBFTEXT_DATE,
 * DBFTEXT_NOT_A_DATE or DBFTEXT_NO_DAY.  Returns -1 for a NULL text of
 * positive length, a negative length or another type letter
 * (SHPIO_ERR_ARGUMENT), or when memory runs out (SHPIO_ERR_NO_MEMORY, only
 * for numbers of hundreds of digits).  Touches no table: any thread may
 * call it at any time.
 */
SHPIO_API int DBFClassifyFieldText(const char *pachText, int nLength, char chType, double *pdfValue);

/*
 * DBFFormatNumber - dfValue in fixed notation rounded to nDecimals digits
 * after the point (none, and no point, for 0), correctly rounded, as a
 * number field with decimals stores it before it is padded: "-12.500" for
 * -12.5 with 3 decimals.
 *   pszOut, nOutSize: a buffer; the text and a terminator are written.
 * Returns the text's length, or -1 (SHPIO_ERR_ARGUMENT) when dfValue is
 * not finite, nDecimals lies outside 0..255, or the text and its
 * terminator do not fit nOutSize bytes (some 310 digits and the decimals
 * always do).  Any thread may call it at any time.
 */
SHPIO_API int DBFFormatNumber(double dfValue, int nDecimals, char *pszOut, int nOutSize);

/*
 * DBFFreeColumn - free() every non-NULL array of a column and set all but
 * iField and nKind to zeros.  For columns whose arrays the library grew
 * (fixed arrays only when they came from malloc).  NULL is ignored.
 */
SHPIO_API void DBFFreeColumn(DBFColumn *psColumn);

/*
 * Writers.  Each stores into record iRecord (0..nRecords; nRecords appends
 * a new record of spaces) through the one-record cache; the record reaches
 * the file when another record is selected or the table is closed.
 * Returns 1 when the value was stored in full; 0 when the record or field
 * index is out of range, the table was opened read-only, or the record
 * cannot be loaded (nothing changed), or when the value had to be cut to
 * the field's width (the cut value is stored; reason SHPIO_ERR_ARGUMENT,
 * naming the record and field, as for a number that is not finite).  A full disk, a quota or a
 * file-size limit shows up as 0 from the call that could not write the new
 * table's header, or that appends a record the disk cannot hold (nothing
 * changed: the record count stays, and the previously cached record is
 * kept, written or still cached); the close then stores every record
 * appended before (see "Full disks and crashes").
 *  - Numbers go to 'N'/'F' fields right-aligned: without decimals truncated
 *    toward zero, with decimals in fixed point; NaN and infinities store the
 *    null marker and give 0.  On other fields a number is stored as text.
 *  - DBFWriteStringAttribute / DBFWriteDateAttribute store text left-aligned
 *    and padded with spaces (a date as its 8 characters YYYYMMDD, stored as
 *    given: "20241399" is not refused); a NULL text stores the null marker.
 *  - DBFWriteLogicalAttribute stores 'T' or 'F'; any other character
 *    leaves the field as it was (result 1).
 *  - DBFWriteNULLAttribute fills the field with its type's null marker.
 *  - DBFWriteAttributeDirectly stores text in any field regardless of type
 *    (cut to the width, result 1 even then).
 *  - DBFWriteTuple copies nRecordLength bytes from pRawTuple.
 *  - A NULL pValue or pRawTuple gives 0 (nothing changed).
 */
SHPIO_API int DBFWriteDoubleAttribute(DBFHandle psDBF, int iRecord,
                                      int iField, double dFieldValue);
SHPIO_API int DBFWriteIntegerAttribute(DBFHandle psDBF, int iRecord,
                                       int iField, int nFieldValue);
SHPIO_API int DBFWriteStringAttribute(DBFHandle psDBF, int iRecord,
                                      int iField, const char *pszFieldValue);
SHPIO_API int DBFWriteDateAttribute(DBFHandle psDBF, int iRecord, int iField,
                                    const char *pszFieldValue);
SHPIO_API int DBFWriteNULLAttribute(DBFHandle psDBF, int iRecord, int iField);
SHPIO_API int DBFWriteLogicalAttribute(DBFHandle psDBF, int iRecord,
                                       int iField, const char lFieldValue);
SHPIO_API int DBFWriteAttributeDirectly(DBFHandle psDBF, int iRecord,
                                        int iField, const void *pValue);
SHPIO_API int DBFWriteTuple(DBFHandle psDBF, int iRecord,
                            const void *pRawTuple);

/*
 * DBFRemoveAppendedRecord - take back the last record, when this handle
 * appended it and it is still the one in the cache (no other record was
 * selected since): the record count goes down by one and nothing of the
 * record reaches the file.  For a writer of a shape and its row that sees
 * the shape fail after the row went in: both files stay as they were.
 * Returns 1, or 0 (reason SHPIO_ERR_ARGUMENT, nothing changed) when the
 * last record is not such a one: it was in the file when the table was
 * opened, or was written back, or the table is read-only.
 */
SHPIO_API int DBFRemoveAppendedRecord(DBFHandle psDBF);

/* ======================================================================
 * Recovery: a layer back together after a crash
 * ====================================================================== */

/* What SHPIORecoverLayer found and did. */
typedef struct {
    int nShapes;      /* whole shape records the .shp holds, in record
                         order; -1 without a .shp */
    int nRows;        /* whole rows the .dbf holds; -1 without a .dbf */
    int nFeatures;    /* features the recovered layer holds: the shapes and
                         rows 0 .. nFeatures - 1 (the smaller count) */
    int nShapesCut;   /* shapes found past nFeatures, left out (the old
                         .shp, kept as .shp.bak, holds them) */
    int nRowsCut;     /* rows past nFeatures, left out (in the .dbf.bak) */
    int nDuplicates;  /* record numbers found more than once (a rewrite
                         leaves its old copy behind): the last copy kept */
    int64_t nBytesPassedOver; /* .shp bytes after its header that hold no
                         whole record: dead space that rewrites left, a
                         record cut short, damage */
    int bFileOrder;   /* the records were numbered oddly and are kept in
                         the order of the file */
    int bShpReplaced; /* the .shp was rewritten; the old one is LAYER.shp.bak */
    int bShxReplaced; /* the .shx was written; an old one is LAYER.shx.bak */
    int bDbfReplaced; /* the .dbf was rewritten; the old one is LAYER.dbf.bak */
    int nRecordLengthSet; /* the .dbf header's record length of 0 was set to
                         this, the bytes its fields take; 0 when it was not */
} SHPIORecoveryReport;

/*
 * SHPIORecoverLayer - make a layer that a writer left without closing it (a
 * crash, a kill, a full disk), or that is otherwise out of step, into one
 * every reader opens, keeping every shape and row that can be matched and
 * making none up (see "Full disks and crashes"):
 *  - the .shp is read from its first record on: every whole record counts
 *    (a record number, a length inside the file, a known type, counts that
 *    fit), whatever its header and the .shx say; bytes between records
 *    that hold none are passed over; a record number found twice takes its
 *    last copy;
 *  - the .dbf's whole rows count, whatever its header's record count says;
 *  - the layer keeps shapes and rows 0 to n - 1, n the smaller count (with
 *    only one of .shp and .dbf, all of it): a new .shp of those records
 *    back to back, its header's length and eight bounds computed from them
 *    (as the writer sets bounds); a new .shx for it; a .dbf of n rows whose
 *    header says n.  A table that never received a value (one byte, its
 *    header still pending when its writer ended) becomes a table without
 *    fields and rows.  A header's record length of 0 is set to the bytes
 *    its fields take, when the rows are a whole number of those.
 * Each file that changes is written under a temporary name beside it,
 * flushed to the disk, and renamed into place; the old one is kept as
 * LAYER.shp.bak, .shx.bak, .dbf.bak (a hard link, where there are, so that
 * the name always holds a whole file).  A file already as recovery would
 * write it is left alone: a second run changes nothing.  While the
 * recovery runs it holds the writers' locks on the files.
 *   pszLayer: the layer name, with or without extension; the files' case
 *             is found as SHPOpen and DBFOpen find it.
 *   psReport: receives what was found and done (may be NULL); filled in
 *             also on failure, as far as the recovery came.
 * Returns 1 when the layer is consistent (changed or not), 0 when it
 * cannot be recovered; the reason says why and, but for a failure while
 * the new files take their places, no file was changed: neither .shp nor
 * .dbf exists (SHPIO_ERR_NOT_FOUND), another writer holds a file
 * (SHPIO_ERR_LOCKED), a header too damaged to read the records by, or
 * record numbers missing where bytes hold no record, so that later records
 * could not be matched with their rows (SHPIO_ERR_DAMAGED), a .bak file
 * that already exists (SHPIO_ERR_IO: move it away first), no room for the
 * new files (SHPIO_ERR_NO_SPACE), memory (SHPIO_ERR_NO_MEMORY).  A failure
 * while the files are put in place (a rename refused) leaves those already
 * replaced replaced, with their .bak beside them; the reason names the
 * file.  POSIX systems only: elsewhere it fails with SHPIO_ERR_IO.
 */
SHPIO_API int SHPIORecoverLayer(const char *pszLayer, SHPIORecoveryReport *psReport);

/* ======================================================================
 * Raw headers: what a layer's headers say, before any handle judges them
 * ====================================================================== */

/* The 100-byte header of a .shp or .shx, its fields as they stand. */
typedef struct {
    uint32_t nFileCode;   /* 9994 in a sound file */
    int64_t nLengthBytes; /* the file length field, in bytes (twice the
                             16-bit words it counts) */
    int32_t nVersion;     /* 1000 in a sound file */
    int nShapeType;       /* the low byte of the shape type field */
    double adfBounds[8];  /* X min, Y min, X max, Y max, Z min, Z max, M
                             min, M max */
} SHPFileHeader;

/*
 * SHPParseFileHeader - read the fields of a .shp or .shx header from its
 * first 100 bytes, whatever they hold (judging them is the caller's).
 *   pabyHeader, nBytes: the bytes at the start of the file; only the first
 *     100 are read.
 * Returns 1, or 0 for a NULL argument or fewer than 100 bytes
 * (SHPIO_ERR_ARGUMENT; *psHeader is then untouched).
 */
SHPIO_API int SHPParseFileHeader(const unsigned char *pabyHeader, int64_t nBytes, SHPFileHeader *psHeader);

/* The layout of a .dbf as its header gives it. */
typedef struct {
    int64_t nFileBytes;   /* the size of the file */
    uint32_t nRecords;    /* the record count field */
    int nHeaderLength;    /* the header length field, in bytes */
    int nRecordLength;    /* the record length field, in bytes */
    int nFields;          /* the field descriptors the header length calls
                             for: (nHeaderLength - 32) / 32, 0 when it is
                             32 or less */
    int nDescriptorsHeld; /* of those, the ones the file holds whole */
    int64_t nFieldBytes;  /* 1 (the deletion flag) + the widths of those
                             descriptors: the record length they call for */
} DBFHeaderLayout;

/*
 * DBFReadHeaderLayout - read the lengths in a .dbf's header and its field
 * descriptors, without judging them: a table DBFOpen refuses (a record
 * length of 0, a header longer than the file) has a layout too.  The work
 * follows the bytes the file holds, whatever its header claims.
 *   pszPath: the path of the .dbf itself (no extension is added).
 *   psLayout: receives the layout; on failure, nFileBytes is the size of the
 *     file when it could be opened (0 otherwise), the rest 0.
 * Returns 1, or 0 when the file cannot be opened or read ("roads.dbf: No
 * such file or directory", SHPIO_ERR_NOT_FOUND or SHPIO_ERR_IO), is a
 * folder (SHPIO_ERR_IO), is shorter than a table header's 32 bytes
 * (SHPIO_ERR_DAMAGED), or an argument is NULL (SHPIO_ERR_ARGUMENT).
 */
SHPIO_API int DBFReadHeaderLayout(const char *pszPath, DBFHeaderLayout *psLayout);

/* ======================================================================
 * Checking a layer: what is wrong with it, and where
 * ====================================================================== */

/* How much a finding of SHPIOCheckLayer weighs. */
#define SHPIO_CHECK_PROBLEM 0 /* something wrong with the layer */
#define SHPIO_CHECK_NOTE 1    /* worth knowing, nothing wrong (rows marked
                                 deleted) */

/* One finding of SHPIOCheckLayer.  The texts belong to the report. */
typedef struct {
    int nSeverity;          /* SHPIO_CHECK_PROBLEM or SHPIO_CHECK_NOTE */
    int iRecord;            /* the shape or row (from 0) it concerns in
                               pszFile, or -1 for the file as a whole */
    const char *pszFile;    /* the file it concerns, as the report names
                               it: "roads.shp" */
    const char *pszMessage; /* what was found: "ring 0 is not closed (its
                               last vertex is not its first)" */
    const char *pszLine;    /* the whole line, as shpio check prints it:
                               file, ": record N" when iRecord >= 0,
                               ": note" for a note, then ": " and the
                               message */
} SHPIOProblem;

/* What SHPIOCheckLayer found. */
typedef struct {
    SHPIOProblem *pasFindings; /* nFindings findings, in the order of the
                                  checks: side files, .shp header, .shx,
                                  records, overlaps, header bounds, table */
    int nFindings;
    int nProblems;       /* the findings of severity SHPIO_CHECK_PROBLEM */
    int nHeaderFindings; /* the first findings, those of the .prj, the .cpg
                            and the .shp header: where a caller's own checks
                            of the header (its bounds against the
                            coordinate system) belong */
    int bHeaderRead;     /* the .shp holds a whole header: adfBounds are
                            its bounds */
    double adfBounds[8]; /* X min, Y min, X max, Y max, Z min, Z max, M
                            min, M max of the .shp header */
    int nShapes;         /* records checked (those the index or the scan
                            found), -1 when the records could not be read */
    int bScanned;        /* the .shx was missing or damaged: the records
                            were found by reading the .shp from its first
                            record on, one after the other */
    int64_t nScanEnd;    /* with bScanned: the offset where the scan
                            stopped (the size of the .shp when it reached
                            its end, else the first byte that holds no
                            record that fits the file) */
    char szIndexDamage[160]; /* with bScanned: why the .shx could not serve,
                                as SHPIndexScan.szDamage gives it; "" when
                                it is missing */
} SHPIOCheckReport;

/* The files SHPIOCheckLayer reads, and how its findings name them. */
typedef struct {
    const char *pszPath; /* where the file is; NULL: found from the layer
                            name as SHPOpen and DBFOpen find it */
    const char *pszName; /* how findings and reasons name it; NULL: its
                            path */
} SHPIOCheckFile;

/* Options of SHPIOCheckLayer; zeros (or a NULL pointer) for the defaults. */
typedef struct {
    SHPIOCheckFile sShp, sShx, sDbf, sPrj, sCpg;
    const char *pszLayerName; /* how reasons name the layer as a whole;
                                 NULL: the layer name given */
    /* Called now and then while the records are checked, with the records
       checked so far and their number, from the calling thread; NULL for
       none. */
    void (*pfnProgress)(void *pUserData, int64_t nDone, int64_t nTotal);
    void *pUserData;
} SHPIOCheckOptions;

/*
 * SHPIOCheckLayer - find what is wrong with a layer, file by file and
 * record by record, reading it only (the checks of shpio check but those
 * that need a coordinate system database or a code page converter):
 *  - the .prj and .cpg: unreadable, empty, a .cpg naming no known code page;
 *  - the .shp header: file code, version, file length, shape type;
 *  - the .shx: missing, damaged, its header against its size and the .shp's
 *    header; with a missing or damaged .shx the records are found by a scan
 *    of the .shp (bScanned);
 *  - each record: its index entry inside the .shp, its header's number and
 *    length against the index, content that holds its shape and no more,
 *    its type against the file's, box and Z and M ranges against its
 *    vertices, parts (empty, not starting at 0, unknown multipatch part
 *    types), polygon rings (closed, at least 4 vertices, outer rings
 *    clockwise and holes counter-clockwise);
 *  - records that overlap in the .shp; the header bounds of the .shp and
 *    the .shx against the records;
 *  - the .dbf: missing, its header lengths against its fields and size,
 *    its record count against the shapes, numbers and dates no reader can
 *    take as such ("1,5", "20231345"), rows marked deleted (a note).
 * A file that claims much but holds little costs little: the work follows
 * the bytes the files hold.
 *   pszLayer: the layer name, with or without extension.
 *   psOptions: other paths and names for the files, and progress (may be
 *     NULL).
 *   psReport: receives the findings; released with SHPIOFreeCheckReport,
 *     also after a failure (it is then empty).
 * Returns 1 when the layer was checked (whatever was found), 0 when it
 * could not be: the .shp does not exist (SHPIO_ERR_NOT_FOUND) or cannot be
 * opened or read ("cannot open roads.shx: permission denied",
 * SHPIO_ERR_IO), memory (SHPIO_ERR_NO_MEMORY), a NULL layer name or report
 * (SHPIO_ERR_ARGUMENT).  A damaged file is a finding, not a failure.
 */
SHPIO_API int SHPIOCheckLayer(const char *pszLayer, const SHPIOCheckOptions *psOptions,
                              SHPIOCheckReport *psReport);

/*
 * SHPIOFreeCheckReport - release what a report holds and empty it.  NULL,
 * and an empty report, are ignored.
 */
SHPIO_API void SHPIOFreeCheckReport(SHPIOCheckReport *psReport);

/* ======================================================================
 * Code pages: a table's texts in UTF-8
 * ====================================================================== */

/*
 * A table's texts are in the code page that its .cpg names (a small text
 * file beside the .dbf: "UTF-8", "1251", "ANSI 1252", ...), or, without a
 * .cpg or with one that names nothing known, in the code page of its
 * language driver byte; without either they are taken as UTF-8.  Finding
 * and reading the .cpg is the caller's business; these functions map what
 * it says (or the byte) to a code page name and convert texts to UTF-8.
 *
 * Code page names are those of iconv ("CP1251", "ISO-8859-5", "UTF-8").
 * Conversions other than from UTF-8 and ISO-8859-1 use the system's iconv:
 * part of the C library on glibc, musl and the BSDs; where it is a library
 * of its own (GNU libiconv, as on macOS) the build links it; a build for a
 * system without iconv (configured with SHPIO_NO_ICONV) knows UTF-8 and
 * ISO-8859-1 only, and refuses other code pages with a reason.
 */

/* Bytes a code page name may take, its terminating NUL included. */
#define SHPIO_CODE_PAGE_NAME_SIZE 64

/*
 * DBFGetLanguageDriver - the table's language driver byte (byte 29 of its
 * header as it was opened; 0, "none", for a table made by DBFCreate or
 * DBFCloneEmpty).  Returns 0-255, or -1 with SHPIO_ERR_ARGUMENT for a NULL
 * handle.
 */
SHPIO_API int DBFGetLanguageDriver(DBFHandle psDBF);

/*
 * DBFCodePageFromLanguageDriver - the code page of a language driver byte
 * (0x57 -> "CP1252", 0xC9 -> "CP1251", 0x26 -> "CP866", ...), a constant
 * text; NULL for 0 and for bytes that name no code page.  Sets no reason.
 */
SHPIO_API const char *DBFCodePageFromLanguageDriver(int nDriver);

/*
 * DBFCodePageFromCpg - the code page that the text of a .cpg names.
 *   pachText, nLength: the text (need not end in NUL; white space and NULs
 *     around it are ignored, letters may be of either case).
 *   pszName, nNameSize: receives the name; nNameSize must be at least
 *     SHPIO_CODE_PAGE_NAME_SIZE.
 * Understood: "UTF-8"/"UTF8"/"65001"; code page numbers alone or after
 * ANSI, OEM, CP, WINDOWS, IBM or MS ("1251", "ANSI 1252", "CP-866" ->
 * "CP1251", "CP1252", "CP866"); "ANSI" alone (CP1252), "OEM" alone
 * (CP437); ISO 8859 parts however written ("ISO 8859-5", "88595" ->
 * "ISO-8859-5"); "LATIN1"; and any other name iconv knows (KOI8-R, BIG5,
 * GBK; a name with a slash never).
 * Returns 1 with the name set; 0 with pszName "" when the text names no
 * code page known here (no reason: it is an answer, not a failure); -1
 * with SHPIO_ERR_ARGUMENT for a NULL text or buffer, a negative length or
 * a buffer smaller than SHPIO_CODE_PAGE_NAME_SIZE.
 */
SHPIO_API int DBFCodePageFromCpg(const char *pachText, int nLength,
                                 char *pszName, int nNameSize);

/*
 * A converter of one code page's texts to UTF-8.  One decoder serves one
 * thread at a time; separate decoders may be used from separate threads.
 */
typedef struct DBFTextDecoder DBFTextDecoder;

/* What a conversion had to do (DBFDecodeText's *pnFlags). */
#define SHPIO_TEXT_REPLACED 1 /* bytes the code page does not define, or a
                                 sequence cut off at the end, became U+FFFD */
#define SHPIO_TEXT_LATIN1 2   /* a UTF-8 text held bytes that start no
                                 valid sequence; they were read as Latin-1 */

/*
 * DBFCreateTextDecoder - a decoder for a code page name (as the two
 * functions above give, or any name iconv knows; "UTF-8" in any case, with
 * or without the hyphen, is UTF-8).  Release it with DBFDestroyTextDecoder.
 * NULL with SHPIO_ERR_ARGUMENT for a NULL or unknown name, or
 * SHPIO_ERR_NO_MEMORY.
 */
SHPIO_API DBFTextDecoder *DBFCreateTextDecoder(const char *pszCodePage);

/* DBFDestroyTextDecoder - release a decoder; NULL is ignored. */
SHPIO_API void DBFDestroyTextDecoder(DBFTextDecoder *psDecoder);

/*
 * DBFDecodeText - a table text in UTF-8, valid UTF-8 whatever the input.
 *   pachText, nLength: the text as the table holds it (for instance what
 *     DBFReadStringAttribute returned, or a field's bytes of a
 *     DBFReadTuple record); NUL bytes are characters like any other.
 *   pnLength (or NULL): receives the length in bytes of the result.
 *   pnFlags (or NULL): receives SHPIO_TEXT_* bits, 0 when the text
 *     converted cleanly.
 * In a UTF-8 table a valid text is returned as it is, and a byte that
 * starts no valid sequence is read as Latin-1 (SHPIO_TEXT_LATIN1).  In
 * another code page a byte it does not define becomes U+FFFD and the
 * conversion goes on with the next byte (SHPIO_TEXT_REPLACED).
 * Returns pachText itself when the text needs no change (all of it ASCII in
 * a code page that spells ASCII as ASCII, or valid UTF-8 in a UTF-8 table;
 * not terminated then, use *pnLength), else the decoder's buffer,
 * NUL-terminated, valid until the next call on the decoder or its
 * destruction.  NULL with SHPIO_ERR_ARGUMENT for a NULL decoder, a
 * negative length or a NULL text of positive length, and
 * SHPIO_ERR_NO_MEMORY.  Cost: one pass over an ASCII or valid UTF-8 text;
 * the decoder's buffer grows to the largest text and is reused.
 */
SHPIO_API const char *DBFDecodeText(DBFTextDecoder *psDecoder,
                                    const char *pachText, int nLength,
                                    int *pnLength, int *pnFlags);

/* ======================================================================
 * Reading through the caller's I/O: memory blocks and callbacks
 * ====================================================================== */

/*
 * A .shp/.shx pair or a .dbf need not be files: these open them, read-only,
 * from bytes the caller supplies (file-like objects of a scripting
 * language, members of an archive, blocks in memory).  The handle is the
 * same as SHPOpen's or DBFOpen's with "rb", and reads the same bytes the
 * same way: every check, every answer for a damaged file and every failure
 * reason are those of the file path (name the streams as the files would be
 * named and the messages are the same too).  Such a handle cannot write (as
 * any read-only handle); readers (SHPCreateReader) and spatial indexes work
 * on it, an index file beside the layer being checked against the bytes
 * without the identity of a .shp file on disk.
 *
 * Available where the C library can make a stream of callbacks
 * (fopencookie: glibc, musl); elsewhere the functions below fail with
 * SHPIO_ERR_IO and a reason that says so.
 */

/*
 * The bytes of one file, through the caller's functions.
 *   pszName: how failure reasons name the file ("roads.zip/roads.shp"), or
 *     NULL; copied at the open.
 *   pUserData: passed to both functions.
 *   pfnReadAt: read up to nBytes at nOffset into pBuffer and return the
 *     number read: fewer only at the end of the data (0 at or past it), or
 *     -1 on failure (errno may say why; the read then fails with EIO).
 *     It is never asked for bytes past nSize; a result larger than nBytes
 *     fails the read.  Called from the thread that uses the handle, one
 *     call at a time per handle.
 *   nSize: the size of the data in bytes (what the file's size would be).
 *   pfnClose: called once when the handle no longer needs the data (at its
 *     close, or when the open fails), or NULL.
 */
typedef struct {
    const char *pszName;
    void *pUserData;
    int64_t (*pfnReadAt)(void *pUserData, int64_t nOffset, void *pBuffer,
                         size_t nBytes);
    int64_t nSize;
    void (*pfnClose)(void *pUserData);
} SHPIOStream;

/*
 * SHPOpenStreams - a read-only handle on a .shp and a .shx supplied as
 * streams (both required).  The descriptions are copied; each stream
 * given is closed (pfnClose) exactly once, whatever the result.  Returns
 * the handle, released with SHPClose, or NULL with the reason: those of
 * SHPOpen for what the bytes hold, SHPIO_ERR_ARGUMENT for a NULL stream, a
 * missing pfnReadAt or a negative nSize, SHPIO_ERR_NO_MEMORY, SHPIO_ERR_IO
 * for a read that fails.
 */
SHPIO_API SHPHandle SHPOpenStreams(const SHPIOStream *psShp,
                                   const SHPIOStream *psShx);

/*
 * SHPOpenMemory - a read-only handle on a .shp and a .shx held in memory.
 * The blocks are not copied: they must stay as they are until SHPClose.
 * pszLayer names the layer in failure reasons (its base name with .shp and
 * .shx; "memory" when NULL).  NULL with the reasons of SHPOpenStreams, and
 * SHPIO_ERR_ARGUMENT for a NULL block of positive size.
 */
SHPIO_API SHPHandle SHPOpenMemory(const char *pszLayer, const void *pShp,
                                  size_t nShpBytes, const void *pShx,
                                  size_t nShxBytes);

/*
 * DBFOpenStream - a read-only table handle on a .dbf supplied as a stream,
 * on the terms of SHPOpenStreams; the reasons for what the bytes hold are
 * those of DBFOpen.  Released with DBFClose.
 */
SHPIO_API DBFHandle DBFOpenStream(const SHPIOStream *psDbf);

/*
 * DBFOpenMemory - a read-only table handle on a .dbf held in memory, on
 * the terms of SHPOpenMemory (pszLayer names it with .dbf).
 */
SHPIO_API DBFHandle DBFOpenMemory(const char *pszLayer, const void *pDbf,
                                  size_t nBytes);

/* ======================================================================
 * Merging layers
 * ====================================================================== */

/* Flags of SHPIOMergeLayers. */
#define SHPIO_MERGE_REPLACE 1 /* replace the files of an existing layer of
                                 the output's name */
#define SHPIO_MERGE_NO_SYNC 2 /* skip flushing the new files to the disk
                                 before they are renamed into place */

/*
 * SHPIOMergeLayers - join the nInputs layers named in papszInputs, in that
 * order, into one new layer pszOutput.  Names are layer names as SHPOpen
 * and DBFOpen take them (with or without an extension; .SHP and the other
 * upper-case names are found too).  Returns 1 when the layer is complete
 * under its final names, 0 on failure, with the reason set (see "Failure
 * reasons"); on failure no file under the output's names has changed.
 *
 * What is copied: the records' bytes, as they are, in large blocks; no
 * shape or value is decoded.  What is written anew: each record's number
 * (1 to the total, in input order), the .shx index, both headers (length
 * and bounds: the union of the inputs' header bounds, an input without
 * shapes with vertices adding none), and the .dbf header: the first
 * input's header and field descriptors with the total record count, the
 * library's update date, and the terminator byte after the descriptors.
 * The records of the merged .shp follow each other in index order, so the
 * result is byte for byte the layer the library writes when the same
 * shapes and values are written in one go.  Deleted-record flags travel
 * with their records.  Space left in an input by rewrites is not copied.
 *
 * The inputs must agree, or the merge is refused with SHPIO_ERR_MISMATCH
 * and a message naming the first difference ("b.dbf: field 2 is NAME (C,
 * 24 wide), in a.dbf NAME (C, 20 wide)"):
 *  - the same files: every input has a .shp/.shx pair or none, a .dbf or
 *    none (a layer of shapes alone, or a table alone, merges too);
 *  - the same shape type (as the .shx header gives it);
 *  - the same fields, in order: names, type letters, widths, decimals,
 *    and the same record length;
 *  - the same .prj: both missing (an empty file counts as missing), or the
 *    same text, trailing white space aside;
 *  - tables in the same code page, however each names it: the one its
 *    .cpg names (DBFCodePageFromCpg), else the one of its language driver
 *    byte (DBFCodePageFromLanguageDriver), else UTF-8.
 * The output gets the first input's .prj, .cpg and language driver byte.
 * An input that is damaged is refused with SHPIO_ERR_DAMAGED: a .shp
 * without its .shx, an index entry outside the .shp, a record whose header
 * gives another length than its index entry, a table that holds fewer
 * records than its header claims, a .shp and a .dbf whose record counts
 * differ, a .shx header whose bounds are all zero while its first shape
 * with vertices lies elsewhere than at the origin (left by a writer that
 * did not close).  An input that does not exist gives SHPIO_ERR_NOT_FOUND.
 * A merged .shp or .dbf that would pass 2 GiB (the limit of the formats'
 * 32-bit offsets) is refused with SHPIO_ERR_NO_SPACE before it is
 * complete.  Empty layers merge (they add no record); a single input gives
 * a copy with the records renumbered and packed.
 *
 * The output: files pszOutput.shp, .shx, .dbf, .prj and .cpg as the first
 * input has them (lower-case extensions), written under temporary names in the
 * same folder ("OUT~merge<pid>-<n>.shp", ...) and flushed to the disk,
 * then renamed into place, the .shp last.  A process killed during the
 * merge can leave such temporary files, never a partial file under the
 * output's names.  An output file that is one of the input files (by any
 * name) is refused with SHPIO_ERR_ARGUMENT.  When any file of a layer of
 * the output's name exists, the merge is refused with SHPIO_ERR_ARGUMENT
 * unless nFlags has SHPIO_MERGE_REPLACE; then the old layer's .shp, .shx
 * and .dbf are locked as an update handle locks them (SHPIO_ERR_LOCKED
 * when another handle holds one), a new file takes the permissions of the
 * one it replaces, and once the new files are in place the old layer's
 * files that the new one does not have are removed (its spatial index
 * .rtx among them).
 * SHPIO_MERGE_NO_SYNC skips the flush to the disk: faster, but a crash of
 * the machine soon after may leave the renamed files incomplete.
 *
 * Inputs are read as their files stand; one that changes during the merge
 * fails it (SHPIO_ERR_IO).  The merge uses a few MiB of memory and two
 * open inputs at a time, whatever the number and size of the inputs.
 */
SHPIO_API int SHPIOMergeLayers(const char *pszOutput,
                               const char *const *papszInputs, int nInputs,
                               int nFlags);

#ifdef __cplusplus
}
#endif

#endif /* SHPIO_H */
