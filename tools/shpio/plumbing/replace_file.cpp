/*
 * Replaces a file by way of OutputFile while keeping the old one under a second name.
 * ReplaceKeepingBackup finishes the new contents, gives the old file its backup name and only then
 * commits, so a failure in writing leaves the old file untouched. OpenForUpdateElsewhere tests for
 * a lock held by another opener, and WriteAll completes partial writes.
 */
#include "plumbing/replace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sources/layer.h"
#include "plumbing/output_file.h"

namespace shpio_tool {

bool OpenForUpdateElsewhere(const std::string &path) {
#if defined(F_OFD_GETLK)
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    // The call only tests: it sets l_type to F_UNLCK when a write lock on the whole file (length
    // 0) could be granted, and otherwise describes the lock in the way.
    const bool bHeld = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return bHeld;
#else
    (void)path;
    return false;
#endif
}

bool WriteAll(int fd, const unsigned char *p, size_t n) {
    size_t nDone = 0;
    while (nDone < n) {
        const ssize_t k = write(fd, p + nDone, n - nDone);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        nDone += static_cast<size_t>(k);
    }
    return true;
}

void ReplaceKeepingBackup(const std::string &path, const std::string &bak, const std::string &what,
                          const std::function<bool(int fd)> &writeNew) {
    struct stat st;
    const bool bOld = stat(path.c_str(), &st) == 0;
    // The file replaced is the one input; its backup keeps it.
    OutputFile file(path, {});
    if (!writeNew(fileno(file.Stream())))
        throw ToolError("cannot write a new " + what + " for " + path + ": " + ErrnoText(errno));
    file.Finish();
    if (bOld) {
        // link() refuses to replace a backup that appeared meanwhile.
        if (link(path.c_str(), bak.c_str()) != 0) {
            const int err = errno;
            struct stat stBak;
            // Where the hard link fails for another reason, the old file is renamed instead,
            // provided no backup is found, as rename would overwrite it. The path then names no
            // file until Commit.
            if (err == EEXIST || stat(bak.c_str(), &stBak) == 0 || rename(path.c_str(), bak.c_str()) != 0)
                throw ToolError("cannot keep the old " + what + " as " + bak + ": " + ErrnoText(err));
        }
    }
    file.Commit();
}

} // namespace shpio_tool
