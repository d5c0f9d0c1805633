// The spatial index: record extents read from record headers, a packed
// Hilbert R-tree over them, and its file beside the layer.  Internal to the
// library.
#ifndef SHPIO_SPATIAL_H
#define SHPIO_SPATIAL_H

#include <cstddef>
#include <cstdint>

#include "../readat.h"
#include "shpio.h"

namespace shpio::spatial {

// ---------------------------------------------------------------------------
// Record extents (extents.cpp)

// A record head: the bytes of a record that its X/Y extent and its counts
// come from (record header, type, box, part and point counts).
constexpr int kHeadBytes = 52;

enum class ExtentKind { kExtent, kNone, kDamaged };

// What a record head says of the record's extent.
struct HeadExtent {
    ExtentKind eKind = ExtentKind::kNone;
    int nSHPType = 0;
    int64_t nPoints = 0;
    double adfBox[4] = {0, 0, 0, 0}; // xmin, ymin, xmax, ymax
    // Where the Z and M ranges lie in the record (-1: not there), and for
    // a point the Z and M values themselves.
    int64_t nZRangeAt = -1;
    int64_t nMRangeAt = -1;
    double dfPointZ = 0.0;
    double dfPointM = 0.0;
    const char *pszDamage = nullptr; // why, when damaged
};

// Take apart the first nHead bytes of a record of nRecLen bytes (nHead is
// the smaller of nRecLen and kHeadBytes).
HeadExtent ParseHead(const unsigned char *pabyHead, int64_t nRecLen, bool bSwap);

// The heads of a handle's records, read in order through a window over the
// .shp, so that records that lie back to back cost one read per window: on
// a read-only handle by positioned reads that leave the handle alone, on
// an update handle through its stream (see readat.h).
class HeadReader {
  public:
    explicit HeadReader(SHPFile *psSHP);
    ~HeadReader();
    HeadReader(const HeadReader &) = delete;
    HeadReader &operator=(const HeadReader &) = delete;

    // The head of record i (which must have an index entry) and its length
    // with the record header.  Null when the entry lies outside the file
    // (pszDamage says so; no reason is set, the record is only damaged), or
    // when the window cannot be had or the read fails (the reason is set,
    // pszDamage stays null).
    const unsigned char *Head(int i, int64_t &nRecLen, const char *&pszDamage);

  private:
    SHPFile *psSHP_;
    FileSource sSource_;
    ReadWindow sWindow_;
};

// The X/Y extent of record i through the reader: kExtent with the box,
// kNone, or kDamaged with pszDamage saying why (no reason set), or with
// bIoFailed when the read itself failed (reason set).
ExtentKind ReadExtentXY(HeadReader &reader, int i, double adfBox[4], const char *&pszDamage, bool &bIoFailed);

// Read nBytes at nOffset of the .shp as HeadReader does (reason set on
// failure).
bool ReadShpAt(SHPFile *psSHP, int64_t nOffset, void *pBuf, size_t nBytes);

// ---------------------------------------------------------------------------
// Checksums (checksum.cpp): a 64-bit checksum of a byte sequence, the
// same on every host (docs/index-format.md gives its definition).

class Checksum {
  public:
    void Add(const void *pData, size_t nBytes);
    uint64_t Final() const;

  private:
    uint64_t nState_ = 0x27D4EB2F165667C5ull;
    uint64_t nLength_ = 0;
    unsigned char abyTail_[8] = {};
    int nTail_ = 0;
    void Word(uint64_t w);
};

uint64_t ChecksumOf(const void *pData, size_t nBytes);

// The terms whose sum (modulo 2^64) is the checksum of a set of extents:
// one per record with an extent, one per unreadable record.
uint64_t ExtentTerm(int iShape, const double adfBox[4]);
uint64_t UnreadableTerm(int iShape);

// ---------------------------------------------------------------------------
// The layer an index was made from (layer_print.cpp)

struct LayerPrint {
    int nRecords = 0;          // records covered (with an index entry)
    int64_t nShpSize = 0;      // bytes of the .shp
    uint64_t nShxChecksum = 0; // of the handle's index entries
    // Identity of the .shp file (bIdentity: the platform gives it).
    bool bIdentity = false;
    uint64_t nDevice = 0, nInode = 0;
    int64_t nMTimeSec = 0, nMTimeNsec = 0, nCTimeSec = 0, nCTimeNsec = 0;
    int64_t nMadeSec = 0, nMadeNsec = 0; // when the extents were read
    // The times are too close to the reading to rule out a change in the
    // same clock tick: trust the extents only after reading them again.
    bool bRecentChange = false;
};

// The print of the pair open as psSHP now (without bEntries, the .shx
// checksum is left 0: for a second look at the .shp alone).  False, reason
// set, when the .shp cannot be examined.
bool TakeLayerPrint(SHPFile *psSHP, LayerPrint &sPrint, bool bEntries = true);

// Whether two prints name the same unchanged .shp (identity and times).
bool SameFileState(const LayerPrint &a, const LayerPrint &b);

// Records of a handle that have an index entry.
int RecordsCovered(const SHPFile *psSHP);

} // namespace shpio::spatial

// ---------------------------------------------------------------------------
// The index (rtree.cpp)

constexpr int kSpatialNodeSize = 16;
constexpr int kSpatialMaxLevels = 12;
constexpr size_t kSpatialNoteSize = 320;

struct SHPSpatialIndex {
    int nRecords = 0;    // records covered
    int nEntries = 0;    // leaves: records with an extent
    int nLevels = 0;     // levels of nodes, leaves included (0 when empty)
    int64_t anLevelCount[kSpatialMaxLevels] = {};
    int64_t anLevelStart[kSpatialMaxLevels] = {}; // in boxes
    int64_t nNodes = 0;  // boxes of all levels
    double *padfBoxes = nullptr; // 4 per node: leaves, then each level up
    int *panLeafShape = nullptr; // record number of each leaf
    int *panUnreadable = nullptr;
    int nUnreadable = 0;
    shpio::spatial::LayerPrint sPrint;
    bool bPrintValid = false;  // the print describes the layer on disk
    bool bFromFile = false;
    char szNote[kSpatialNoteSize] = {};
};

namespace shpio::spatial {

// The index along the Hilbert curve of order nOrder (4, 8, 12 or 16) of
// cell (x, y) of its 2^nOrder x 2^nOrder grid.
uint32_t HilbertKey(uint32_t x, uint32_t y, int nOrder);

// A new, empty index (reason set when memory runs out).
SHPSpatialIndex *NewIndex();

// Levels and node counts of a tree over nEntries leaves.
void LayOutLevels(SHPSpatialIndex *psIndex);

// Fill the boxes of the levels above the leaves from those below.
void BuildUpperLevels(SHPSpatialIndex *psIndex);

// Release the index's arrays and the index itself.
void FreeIndex(SHPSpatialIndex *psIndex);

// The extent checksum of the index's contents (the sum of the terms).
uint64_t IndexExtentChecksum(const SHPSpatialIndex *psIndex);

// Make the index from the handle's records (no reason kept of a file).
SHPSpatialIndex *MakeIndex(SHPFile *psSHP);

// Read the records' extents again and compare their checksum with the
// index's.  False, reason set, on a difference or a failure.
bool ExtentsStillMatch(SHPFile *psSHP, const SHPSpatialIndex *psIndex, bool &bFailedToRead);

// ---------------------------------------------------------------------------
// The index file (index_file.cpp)

// Take an index file image apart and check it as a file from outside
// (sizes, counts, the checksum, the tree's structure); with psSHP, also
// against the layer.  The image is not kept.  Null, reason set, when it is
// refused; psIndex->sPrint then holds what the file's header said.
SHPSpatialIndex *ParseIndexImage(const unsigned char *pabyFile, size_t nBytes, const char *pszName,
                                 SHPFile *psSHP);

// The file image of an index: a new block of *pnBytes bytes.
unsigned char *IndexImage(const SHPSpatialIndex *psIndex, size_t *pnBytes);

} // namespace shpio::spatial

#endif
