// A program that defines, for its own use, functions and variables under
// the names the library uses inside: linked against the static library it
// must build (no "multiple definition") and keep its own definitions.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "shpio.h"

int bHostBigEndian = 42;
static int nOwnAllocations = 0;

void *MemAlloc(unsigned long nBytes) {
    nOwnAllocations++;
    return std::malloc(nBytes);
}
void MemFree(void *p) { std::free(p); }
void SwapBytes(int, void *) {}
void *GrowBuffer(void *p, unsigned long n) { return std::realloc(p, n); }
char *LayerBaseName(const char *) { return nullptr; }
long FileSize(FILE *) { return -1; }
int SeekTo(FILE *, long) { return -1; }
void SetHostByteOrder() {}

int main(int argc, char **argv) {
    const char *pszLayer = argc > 1 ? argv[1] : "own_names_layer";
    SHPHandle hSHP = SHPCreate(pszLayer, SHPT_POINT);
    DBFHandle hDBF = DBFCreate(pszLayer);
    if (hSHP == nullptr || hDBF == nullptr) {
        std::fprintf(stderr, "the library could not create %s\n", pszLayer);
        return 1;
    }
    double dfX = 1.0, dfY = 2.0;
    SHPObject *psPoint = SHPCreateSimpleObject(SHPT_POINT, 1, &dfX, &dfY, nullptr);
    const int iWritten = SHPWriteObject(hSHP, -1, psPoint);
    SHPDestroyObject(psPoint);
    SHPClose(hSHP);
    DBFClose(hDBF);
    // The library used its own helpers, not the program's.
    void *p = MemAlloc(8);
    MemFree(p);
    if (iWritten != 0 || nOwnAllocations != 1 || bHostBigEndian != 42) {
        std::fprintf(stderr, "write %d, own allocations %d, own flag %d\n", iWritten, nOwnAllocations,
                     bHostBigEndian);
        return 1;
    }
    std::puts("own names kept apart from the library's");
    return 0;
}
