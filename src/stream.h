// Handles on streams the caller's I/O supplies (memory blocks, callbacks):
// stream.cpp makes C streams of them, and these finish the open with every
// step and check that SHPOpen and DBFOpen apply to a file opened
// read-only.  Internal to the library.
#ifndef SHPIO_STREAM_H
#define SHPIO_STREAM_H

#include <cstdio>

#include "shpio.h"

namespace shpio {

// A read-only handle on the two streams.  The handle takes the streams and
// the names (MemAlloc'd, or null), also when the open fails; null with the
// reason set then.
SHPHandle OpenShapeStreams(FILE *fpSHP, FILE *fpSHX, char *pszShpName, char *pszShxName);

// A read-only table handle on the stream, on the same terms.
DBFHandle OpenTableStream(FILE *fp, char *pszName);

} // namespace shpio

#endif
