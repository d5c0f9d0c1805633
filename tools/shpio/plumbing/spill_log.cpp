/*
 * Keeps appended bytes in an unnamed temporary file and reads them back from a given offset.
 * Append creates the file on first use, and ReadAt stops at size_, the count of bytes written so
 * far. Clear returns the object to its empty state, after which Append starts a new file.
 */
#include "plumbing/spill_log.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "sources/layer.h"

namespace shpio_tool {

namespace {

// A new file in $TMPDIR (or /tmp), already unlinked: its space goes back
// when it is closed, or when the program ends however it ends.
int MakeUnlinkedTempFile() {
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/shpio-spill-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        throw ToolError("cannot make a temporary file in " + path.substr(0, path.rfind('/')) + ": " + ErrnoText(errno));
    unlink(path.c_str());
    return fd;
}

} // namespace

SpillFile::~SpillFile() {
    if (fd_ >= 0)
        close(fd_);
}

void SpillFile::Append(const void *p, size_t n) {
    if (fd_ < 0)
        fd_ = MakeUnlinkedTempFile();
    const auto *b = static_cast<const unsigned char *>(p);
    while (n > 0) {
        const ssize_t k = pwrite(fd_, b, n, static_cast<off_t>(size_));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            throw ToolError("cannot write a temporary file: " + ErrnoText(k < 0 ? errno : ENOSPC));
        b += k;
        n -= static_cast<size_t>(k);
        // Advanced after each partial write, so it is both the stored length and the place where
        // the next pwrite goes.
        size_ += static_cast<uint64_t>(k);
    }
}

size_t SpillFile::ReadAt(uint64_t offset, void *p, size_t n) const {
    if (fd_ < 0 || offset >= size_)
        return 0;
    // Subtracting avoids the overflow that offset + n could have. With 100 bytes stored, a request
    // for 20 at offset 90 becomes 10.
    if (n > size_ - offset)
        n = static_cast<size_t>(size_ - offset);
    size_t nDone = 0;
    auto *b = static_cast<unsigned char *>(p);
    while (nDone < n) {
        const ssize_t k = pread(fd_, b + nDone, n - nDone, static_cast<off_t>(offset + nDone));
        if (k < 0 && errno == EINTR)
            continue;
        // The range was cut to what was written, so an early end of file is an error and not a
        // short read.
        if (k <= 0)
            throw ToolError("cannot read a temporary file back: " + ErrnoText(k < 0 ? errno : EIO));
        nDone += static_cast<size_t>(k);
    }
    return nDone;
}

void SpillFile::Clear() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    size_ = 0;
}

} // namespace shpio_tool
