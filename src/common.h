// Foundation shared by the shape-file and attribute-table code: host byte
// order, byte reversal, checked allocation, buffer growth, layer names and
// file helpers.  Internal to the library.
#ifndef SHPIO_COMMON_H
#define SHPIO_COMMON_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace shpio {

// 1 when the host stores numbers most significant byte first.  Set by every
// SHPOpen and SHPCreate; every store writes the same value, so a relaxed
// atomic store is all the concurrent opens need.
extern std::atomic<int> bHostBigEndian;

// Probe the host and set bHostBigEndian.
void SetHostByteOrder();

// Reverse the order of n bytes in place.
void SwapBytes(int n, void *p);

// Allocation goes through these so that a test build can make the k-th
// allocation fail.  All memory is malloc-family memory released with free.
void *MemAlloc(size_t nBytes);
void *MemCalloc(size_t nCount, size_t nElemSize);
void MemFree(void *p);

// Resize (or, with null, allocate) a block to nNewSize bytes, keeping its
// contents up to the smaller size.  On failure the old block is untouched
// and null is returned.
void *GrowBuffer(void *p, size_t nNewSize);

// Bytes needed for nCount elements of nElemSize, or 0 when nCount is
// negative or the product does not fit a size the allocator can serve.
size_t ArrayBytes(int64_t nCount, size_t nElemSize);

// The layer name without the extension of its last path component, as a
// new block the caller frees with MemFree; null when memory runs out.
char *LayerBaseName(const char *pszLayer);

// A copy of a text as a new block the caller frees with MemFree; null
// when memory runs out.
char *CopyText(const char *psz);

// "<base><ext>" as a new block the caller frees with MemFree; null (the
// reason set) when memory runs out.
char *LayerFileName(const char *pszBase, const char *pszExt);

// Open "<base><lower>" and, failing that, "<base><upper>" in pszMode.
// pszUpper may be null to try the lower-case name only.  When ppszName is
// given it receives the name that opened (a block the caller frees with
// MemFree).  On failure the reason is set, naming the file that was tried
// (the upper-case one only when it exists but cannot be opened).
FILE *OpenLayerFile(const char *pszBase, const char *pszLower,
                    const char *pszUpper, const char *pszMode,
                    char **ppszName = nullptr);

// One writer per file: take a lock on the whole file for the open stream fp
// (open for update), held until fp is closed.  The lock belongs to this
// open of the file, so a second handle on the same file is refused whether
// it is in this process or another.  False when another handle holds it;
// true when the lock is taken, and also on a file system or platform that
// has no such locks (the handle then works unguarded, as readers always
// do: they take no lock).
bool LockForUpdate(FILE *fp);

// Open "<base><ext>" for reading and writing, creating it when missing,
// and lock it as LockForUpdate does, without emptying it: the caller
// empties it (EmptyFile) once every file it needs is locked, so that a
// file another handle is updating is never cut.  Null (the reason set)
// when the file cannot be opened or another handle holds its lock.
FILE *OpenLockedForCreate(const char *pszBase, const char *pszExt);

// Cut an open file to zero bytes; false on failure.
bool EmptyFile(FILE *fp);

// Size of an open file in bytes, or -1.
int64_t FileSize(FILE *fp);

// Absolute 64-bit seek; 0 on success.
int SeekTo(FILE *fp, int64_t nOffset);

// Where a stream stands, so that seeks which would not move it are skipped:
// glibc's fseek costs a system call even then.  C streams need a seek
// between a read and a write, so a change of direction always seeks.
enum Transfer { kNoTransfer = 0, kRead = 1, kWrite = 2 };

// Make fp ready for a transfer in direction eTransfer at nOffset, seeking
// only when needed.  False when the seek fails; the position is then
// unknown (-1).
bool PositionStream(FILE *fp, int64_t &nStreamPos, int &nLastIO, int64_t nOffset, Transfer eTransfer);

// Forget where fp stands, after a failed or short transfer, and clear its
// error and end-of-file state.
void ForgetStreamPosition(FILE *fp, int64_t &nStreamPos, int &nLastIO);

} // namespace shpio

#ifdef SHPIO_FAULT_INJECTION
// Test builds only: make the nth allocation from now on fail (1 = the next
// one); 0 turns injection off.  Returns nothing; ShpioAllocationsSeen gives
// the number of allocations attempted since the last arm.
extern "C" void ShpioFailAllocationAt(long n);
extern "C" long ShpioAllocationsSeen(void);
#endif

#endif
