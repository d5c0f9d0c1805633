// Why the last call that failed on this thread failed: a code from the
// small set in shpio.h (SHPIO_ERR_*) and a one-line message that names the
// file.  Every exported function that fails sets it; none that succeeds
// touches it.  Internal to the library.
#ifndef SHPIO_REASON_H
#define SHPIO_REASON_H

#include <cstddef>

namespace shpio {

// Record the reason of a failure: the code and a printf-style message
// (cut to the buffer; no allocation, so that running out of memory can be
// reported too).  Always returns false, so that a failing path can say
// `return Fail(...)` where a bool is expected.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
bool Fail(int nCode, const char *pszFormat, ...);

// The same with the text of an errno value appended (": No space left on
// device"), and the code chosen from that value when nCode is 0: ENOENT
// gives not found, ENOSPC, EDQUOT and EFBIG no space, ENOMEM no memory,
// anything else an I/O error.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
bool FailErrno(int nCode, int nErrno, const char *pszFormat, ...);

// The code FailErrno would choose for an errno value.
int CodeForErrno(int nErrno);

// The system's text for an errno value ("No such file or directory"), cut
// to nOut bytes, terminated.
void SystemErrorText(int nErrno, char *pszOut, size_t nOut);

} // namespace shpio

#endif
