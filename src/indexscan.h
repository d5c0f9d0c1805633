// The index of a layer whose .shx is missing or damaged: the judgement of a
// .shx, and a handle on the .shp through an index made by a scan of its
// records.  Shared by SHPOpenOrScan and the layer check.  Internal to the
// library.
#ifndef SHPIO_INDEXSCAN_H
#define SHPIO_INDEXSCAN_H

#include <cstdint>
#include <cstdio>

#include "growing.h"
#include "shpio.h"

namespace shpio {

// Why the .shx open on fp cannot serve as the index (too short for its
// header, not an index, an impossible record count, fewer entries than its
// header promises), into pszWhy (nWhy bytes, terminated); "" when it can.
// The header is read from offset 0 and the stream left at offset 0.  False
// with the reason set when the stream cannot be read.
bool JudgeIndex(FILE *fp, const char *pszName, char *pszWhy, size_t nWhy);

// The same for the .shx at pszPath: a file that is not there is too short
// (0 bytes); one that cannot be opened or read is not judged ("").
void JudgeIndexAt(const char *pszPath, char *pszWhy, size_t nWhy);

// A read-only handle on the .shp at pszPath through an index made by
// reading its records one after the other from the first, as a writer lays
// them down; the scan stops at the first record header whose record does
// not fit the file.  The handle names the files pszShpName and pszShxName.
// *pnScanEnd: where the scan stopped (the size of the file when it reached
// its end).  index receives the index as the bytes of a .shx (it holds
// offsets past 2 GiB, which the handle's own entries cannot).  Null with
// the reason set on failure.
SHPHandle OpenByScan(const char *pszPath, const char *pszShpName, const char *pszShxName, int64_t *pnScanEnd,
                     Array<unsigned char> &index);

} // namespace shpio

#endif
