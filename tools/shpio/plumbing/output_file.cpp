/*
 * Writes output to a temporary file and renames it over the target, or passes standard output
 * through. The constructor checks the target against the inputs, makes the temporary file and
 * lists it for removal on a signal; callers then write to Stream and end with Commit, which runs
 * Finish first. A failure after the file is made goes through Discard, which unlinks and unlists
 * it. The flags owned_, finished_ and committed_ keep a stream from being closed twice and a
 * committed file from being discarded.
 */
#include "plumbing/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plumbing/cleanup.h"
#include "sources/layer.h"

namespace shpio_tool {

namespace {

// The signals whose handler (cleanup.h) removes the temporary files; they
// wait while a file is made and its name noted.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Gives "." for "a.csv", "/" for "/a.csv" and "out" for "out/a.csv".
std::string FolderOf(const std::string &path) {
    const size_t n = path.find_last_of('/');
    if (n == std::string::npos)
        return ".";
    return n == 0 ? "/" : path.substr(0, n);
}

// The input that st is, or null.
const std::string *SameFileAs(const struct stat &st, const std::vector<std::string> &inputs) {
    for (const std::string &in : inputs) {
        struct stat si;
        if (stat(in.c_str(), &si) == 0 && si.st_dev == st.st_dev && si.st_ino == st.st_ino)
            return &in;
    }
    return nullptr;
}

[[noreturn]] void RefuseInput(const std::string &path, const std::string &input) {
    throw ToolError("will not write " + path + ": it is " + input +
                    ", which this command reads; choose another output file");
}

} // namespace

std::vector<std::string> LayerInputs(const std::string &base) {
    std::vector<std::string> files;
    for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"}) {
        files.push_back(base + ext);
        files.push_back(base + Upper(ext));
    }
    return files;
}

OutputFile::OutputFile(const std::string &path, const std::vector<std::string> &inputs) {
    if (path.empty() || path == "-") {
        name_ = "standard output";
        fp_ = stdout;
        struct stat st;
        // Only a redirect into a regular file is compared with the inputs; a pipe or terminal is
        // not.
        if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
            if (const std::string *in = SameFileAs(st, inputs))
                RefuseInput(name_, *in);
        return;
    }
    name_ = path;
    target_ = path;
    struct stat st;
    const bool bExists = stat(path.c_str(), &st) == 0;
    if (bExists) {
        if (const std::string *in = SameFileAs(st, inputs))
            RefuseInput(path, *in);
        if (S_ISDIR(st.st_mode))
            throw ToolError(CannotOpen(path, EISDIR));
        // A file its owner made read-only stays so, as if it were opened
        // for writing (a rename would replace it regardless).
        if (access(path.c_str(), W_OK) != 0)
            throw ToolError(CannotOpen(path, errno));
        struct stat lst;
        if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            // Replace the file the link names, not the link.
            char *real = realpath(path.c_str(), nullptr);
            if (real == nullptr)
                throw ToolError(CannotOpen(path, errno));
            target_ = real;
            std::free(real);
        }
    }
    const std::string base = target_.substr(target_.find_last_of('/') == std::string::npos
                                                ? 0
                                                : target_.find_last_of('/') + 1);
    // The same folder normally means the same file system, which rename needs. For out/a.csv the
    // template is out/.a.csv.tmp-XXXXXX, whose last six characters mkostemp fills in.
    temp_ = FolderOf(target_) + "/." + base + ".tmp-XXXXXX";
    // The signals wait while the file is made and its name noted, so that
    // none can fall between the two and leave the file behind.
    sigset_t block, old;
    sigemptyset(&block);
    for (const int sig : kSignals)
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    const int fd = mkostemp(temp_.data(), O_CLOEXEC);
    const int errMake = errno;
    if (fd >= 0) {
        RemoveOnSignal(temp_);
        bNoted_ = true;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        temp_.clear();
        throw ToolError(CannotOpen(path, errMake));
    }
    owned_ = true;
    const mode_t nUmask = umask(0);
    umask(nUmask);
    // mkostemp makes the file with mode 0600, so the mode is set here: that of the file being
    // replaced, or for a new one 0666 less the umask, such as 0644 under 022.
    if (fchmod(fd, bExists ? (st.st_mode & 07777) : (0666 & ~nUmask)) != 0) {
        const int err = errno;
        // fp_ is still null, so Discard would not close the descriptor; and the destructor does
        // not run for a constructor that throws, so the clean-up is done here.
        close(fd);
        Discard();
        throw ToolError(CannotOpen(path, err));
    }
    fp_ = fdopen(fd, "wb");
    if (fp_ == nullptr) {
        const int err = errno;
        close(fd);
        Discard();
        throw ToolError(CannotOpen(path, err));
    }
}

void OutputFile::Forget() {
    // The list is searched by name, so this must run before temp_ is cleared.
    if (bNoted_)
        ForgetOnSignal(temp_);
    bNoted_ = false;
}

OutputFile::~OutputFile() {
    if (owned_ && !committed_)
        Discard();
}

void OutputFile::Discard() {
    if (fp_ != nullptr && owned_ && !finished_)
        std::fclose(fp_);
    fp_ = nullptr;
    finished_ = true;
    if (!temp_.empty()) {
        // Unlinked before it is unlisted, so that a signal between the two still finds the name on
        // the list.
        unlink(temp_.c_str());
        Forget();
    }
    temp_.clear();
}

void OutputFile::Finish() {
    if (finished_)
        return;
    if (!owned_) {
        if (std::fflush(fp_) != 0 || std::ferror(fp_))
            throw ToolError("cannot write " + name_ + ": " + ErrnoText(errno));
        finished_ = true;
        return;
    }
    int err = 0;
    if (std::fflush(fp_) != 0 || std::ferror(fp_))
        err = errno != 0 ? errno : EIO;
    // Synced before the rename, so that the target's name does not come to stand for contents not
    // yet on disk.
    if (err == 0 && fsync(fileno(fp_)) != 0)
        err = errno;
    // Closed even after an error, so that the descriptor is not leaked; the first error is the one
    // kept.
    if (std::fclose(fp_) != 0 && err == 0)
        err = errno;
    fp_ = nullptr;
    finished_ = true;
    if (err != 0) {
        Discard();
        throw ToolError("cannot write " + name_ + ": " + ErrnoText(err));
    }
}

void OutputFile::Commit() {
    Finish();
    if (!owned_ || committed_)
        return;
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        Discard();
        throw ToolError("cannot put " + name_ + " in place: " + ErrnoText(err));
    }
    // Unlisted only after the rename, so that a signal arriving before it still removes the
    // temporary file.
    Forget();
    temp_.clear();
    committed_ = true;
    // Make the rename itself durable (best effort: some file systems refuse
    // to sync a folder).
    const int fdDir = open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir >= 0) {
        fsync(fdDir);
        close(fdDir);
    }
}

} // namespace shpio_tool
