/*
 * Keeps one failure code and message per thread, and turns errno values into codes and text. Fail
 * and FailErrno both go through Store, which overwrites the previous failure; the exported getters
 * read the same thread's copy until it is cleared or replaced.
 */
#include "reason.h"
#include "shpio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace shpio {

namespace {

// Plain arrays only: a thread_local with a destructor would need the C++
// runtime's thread-exit hooks, which C programs linking the static library
// do not bring.
constexpr int kMessageSize = 512;
thread_local int nLastCode = SHPIO_OK;
thread_local char szLastMessage[kMessageSize];

void Store(int nCode, const char *pszFormat, va_list args, int nErrno) {
    nLastCode = nCode;
    // vsnprintf returns the length the whole message would have had, so n can exceed the buffer. A
    // 600-character message gives n = 600 and the errno text is skipped; n = 500 leaves 12 bytes
    // for it, terminator included.
    int n = std::vsnprintf(szLastMessage, sizeof szLastMessage, pszFormat, args);
    if (n < 0) {
        szLastMessage[0] = '\0';
        n = 0;
    }
    if (nErrno != 0 && n < kMessageSize - 1) {
        char szErr[128];
        SystemErrorText(nErrno, szErr, sizeof szErr);
        std::snprintf(szLastMessage + n, sizeof szLastMessage - static_cast<size_t>(n), ": %s", szErr);
    }
}

} // namespace

void SystemErrorText(int nErrno, char *pszOut, size_t nOut) {
    char szErr[128];
#if defined(_WIN32)
    strerror_s(szErr, sizeof szErr, nErrno);
    const char *pszErr = szErr;
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU strerror_r may return a string of its own and leave szErr unused, so the returned
    // pointer is what counts. The variant below returns a status instead.
    const char *pszErr = strerror_r(nErrno, szErr, sizeof szErr);
#else
    const char *pszErr = strerror_r(nErrno, szErr, sizeof szErr) == 0 ? szErr : "unknown error";
#endif
    std::snprintf(pszOut, nOut, "%s", pszErr);
}

// Values without a case, EACCES among them, become SHPIO_ERR_IO.
int CodeForErrno(int nErrno) {
    switch (nErrno) {
    case ENOENT:
    case ENOTDIR:
        return SHPIO_ERR_NOT_FOUND;
    case ENOSPC:
    case EFBIG:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return SHPIO_ERR_NO_SPACE;
    case ENOMEM:
        return SHPIO_ERR_NO_MEMORY;
    case EROFS:
        return SHPIO_ERR_READ_ONLY;
    default:
        return SHPIO_ERR_IO;
    }
}

bool Fail(int nCode, const char *pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Store(nCode, pszFormat, args, 0);
    va_end(args);
    return false;
}

bool FailErrno(int nCode, int nErrno, const char *pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Store(nCode != 0 ? nCode : CodeForErrno(nErrno), pszFormat, args, nErrno);
    va_end(args);
    return false;
}

} // namespace shpio

extern "C" {

int SHPIOGetLastError(void) { return shpio::nLastCode; }

// The pointer refers to this thread's buffer, so the next failure or clear on the thread changes
// the text; copy it to keep it.
const char *SHPIOGetLastErrorMessage(void) {
    return shpio::nLastCode == SHPIO_OK ? "" : shpio::szLastMessage;
}

void SHPIOClearLastError(void) {
    shpio::nLastCode = SHPIO_OK;
    shpio::szLastMessage[0] = '\0';
}

const char *SHPIOErrorName(int nCode) {
    switch (nCode) {
    case SHPIO_OK:
        return "no error";
    case SHPIO_ERR_NOT_FOUND:
        return "not found";
    case SHPIO_ERR_DAMAGED:
        return "damaged";
    case SHPIO_ERR_LOCKED:
        return "locked by another writer";
    case SHPIO_ERR_NO_SPACE:
        return "no space";
    case SHPIO_ERR_READ_ONLY:
        return "read-only";
    case SHPIO_ERR_NO_MEMORY:
        return "out of memory";
    case SHPIO_ERR_ARGUMENT:
        return "bad argument";
    case SHPIO_ERR_IO:
        return "I/O error";
    case SHPIO_ERR_STALE:
        return "stale";
    case SHPIO_ERR_MISMATCH:
        return "layers differ";
    default:
        return "unknown error";
    }
}

} // extern "C"
