#include "filespace.h"

#include <atomic>
#include <cerrno>

#include "common.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace shpio {

namespace {

constexpr int64_t kMaxAhead = 64 * 1024 * 1024;

enum class Reservation { kDone, kUnsupported, kRefused };

#ifdef SHPIO_FAULT_INJECTION
std::atomic<int> bReservationsOff{0};
#endif

// Test builds can act as a filesystem that cannot reserve.
bool ReservationsTurnedOff() {
#ifdef SHPIO_FAULT_INJECTION
    return bReservationsOff.load() != 0;
#else
    return false;
#endif
}

#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
// The size past which this process may not write (RLIMIT_FSIZE), or -1.
// fallocate does not check that limit in every case, and blocks reserved
// past it could never be written.
int64_t FileSizeLimit() {
    struct rlimit sLimit;
    if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0 || sLimit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<int64_t>(sLimit.rlim_cur);
}

Reservation Reserve(FILE *fp, int64_t nFrom, int64_t nTo) {
    if (ReservationsTurnedOff())
        return Reservation::kUnsupported;
    for (;;) {
        if (fallocate(fileno(fp), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(nFrom), static_cast<off_t>(nTo - nFrom)) == 0)
            return Reservation::kDone;
        if (errno == EINTR)
            continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return Reservation::kUnsupported;
        return Reservation::kRefused;
    }
}
#else
int64_t FileSizeLimit() { return -1; }
Reservation Reserve(FILE *, int64_t, int64_t) { return Reservation::kUnsupported; }
#endif

} // namespace

void NoteSecured(SHPIOSpace &sSpace, int64_t nFrom, int64_t nTo) {
    if (nFrom >= sSpace.nFrom && nFrom <= sSpace.nTo) {
        if (nTo > sSpace.nTo)
            sSpace.nTo = nTo;
        return;
    }
    sSpace.nFrom = nFrom;
    sSpace.nTo = nTo;
}

int64_t ReserveAheadBytes(const SHPIOSpace &sSpace, int64_t nMin) {
    const int64_t nAhead = (sSpace.nTo - sSpace.nFrom) / 2;
    return nAhead < nMin ? nMin : nAhead > kMaxAhead ? kMaxAhead : nAhead;
}

bool SecureAhead(FILE *fp, SHPIOSpace &sSpace, int64_t nFrom, int64_t nTo, int64_t nAhead) {
    if (IsSecured(sSpace, nFrom, nTo))
        return true;
    if (sSpace.bCannotReserve)
        return false;
    // Reserve on from the end of the covered range when the bytes join it,
    // so that the reservation stays one run.
    const int64_t nStart = nFrom >= sSpace.nFrom && nFrom <= sSpace.nTo ? sSpace.nTo : nFrom;
    int64_t nEnd = sSpace.bNearLimit ? nTo : nTo + nAhead;
    const int64_t nLimit = FileSizeLimit();
    if (nLimit >= 0 && nTo > nLimit)
        return false;
    if (nLimit >= 0 && nEnd > nLimit)
        nEnd = nLimit;
    Reservation eResult = Reserve(fp, nStart, nEnd);
    if (eResult == Reservation::kRefused && nEnd > nTo) {
        // Near a limit: the bytes needed now, and no more, from now on.
        sSpace.bNearLimit = 1;
        nEnd = nTo;
        eResult = Reserve(fp, nStart, nEnd);
    }
    if (eResult == Reservation::kUnsupported)
        sSpace.bCannotReserve = 1;
    if (eResult != Reservation::kDone)
        return false;
    sSpace.bReserved = 1;
    NoteSecured(sSpace, nFrom, nEnd);
    return true;
}

bool FinishWrites(FILE *fp, SHPIOSpace &sSpace, int64_t nTrimTo) {
    const bool bFlushed = std::fflush(fp) == 0;
    const int nFlushErrno = errno;
#if !defined(_WIN32)
    const int64_t nSize = FileSize(fp);
    if (nSize >= 0 && nTrimTo >= 0 && nSize > nTrimTo) {
        (void)!ftruncate(fileno(fp), static_cast<off_t>(nTrimTo));
    } else if (nSize >= 0 && sSpace.bReserved) {
        // Cutting a file to its own size drops the blocks reserved past
        // its end.
        (void)!ftruncate(fileno(fp), static_cast<off_t>(nSize));
    }
#else
    (void)nTrimTo;
#endif
    sSpace.bReserved = 0;
    sSpace.nFrom = sSpace.nTo = 0;
    if (!bFlushed) {
        errno = nFlushErrno;
        return false;
    }
    if (sSpace.bLostWrites) {
        errno = EIO;
        return false;
    }
    return true;
}

void CutPartialWrite(FILE *fp, int64_t nSize) {
#if !defined(_WIN32)
    const int64_t nNow = FileSize(fp);
    if (nSize >= 0 && nNow > nSize)
        (void)!ftruncate(fileno(fp), static_cast<off_t>(nSize));
#else
    (void)fp;
    (void)nSize;
#endif
}

} // namespace shpio

#ifdef SHPIO_FAULT_INJECTION
extern "C" void ShpioTurnOffReservations(int bOff) { shpio::bReservationsOff.store(bOff); }
#endif
