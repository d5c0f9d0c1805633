/*
 * A layer's files are written under a temporary base and reach their final names by rename. The
 * constructor picks a free base, and each file a caller creates goes through Wrote, which lists
 * its extension and hands the path to the signal cleanup. Commit renames what is listed; without a
 * finished Commit, the destructor removes it. CommitAs and Discard take a single extension off the
 * list early.
 */
#include "plumbing/staged_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "plumbing/cleanup.h"
#include "sources/layer.h"

namespace shpio_tool {

namespace {

bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link also counts as a name in use.
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

StagedLayer::StagedLayer(std::string finalBase) : final_(std::move(finalBase)) {
    // No dot in the temporary name: the library cuts a layer name at the
    // last dot of its last component.
    static int nCounter = 0;
    // The process id keeps runs apart and the counter keeps layers within a run apart: "roads" in
    // process 42 first tries "roads~shpio42~0".
    for (;;) {
        temp_ = final_ + "~shpio" + std::to_string(getpid()) + "~" + std::to_string(nCounter++);
        if (!Exists(temp_ + ".shp") && !Exists(temp_ + ".dbf") && !Exists(temp_ + ".shx"))
            break;
    }
}

StagedLayer::~StagedLayer() {
    if (committed_)
        return;
    for (const std::string &ext : exts_) {
        std::remove((temp_ + ext).c_str());
        ForgetOnSignal(temp_ + ext);
    }
}

void StagedLayer::Wrote(const std::string &ext) {
    for (const std::string &e : exts_)
        if (e == ext)
            return;
    exts_.push_back(ext);
    RemoveOnSignal(temp_ + ext);
}

void StagedLayer::WriteSideFile(const std::string &ext, const std::string &text) {
    const std::string path = temp_ + ext;
    // Listed before the file is opened, so that a failed or partial write is still cleaned up.
    Wrote(ext);
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr)
        throw ToolError(CannotOpen(path, errno));
    const bool bOk = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // Saved because fclose may change errno; the message uses fclose's own error only when the
    // write succeeded.
    const int err = errno;
    if (std::fclose(fp) != 0 || !bOk)
        throw ToolError("cannot write " + final_ + ext + ": " + ErrnoText(bOk ? errno : err));
}

void StagedLayer::Commit() {
    for (const std::string &ext : exts_) {
        if (std::rename((temp_ + ext).c_str(), (final_ + ext).c_str()) != 0)
            throw ToolError("cannot move " + temp_ + ext + " to " + final_ + ext + ": " + ErrnoText(errno));
        ForgetOnSignal(temp_ + ext);
    }
    // Reached only when no rename threw. Stale side files go after that, so a failed rename does
    // not cost the old layer its side files.
    committed_ = true;
    for (const std::string &ext : stale_)
        std::remove((final_ + ext).c_str());
}

void StagedLayer::CommitAs(const std::string &ext, const std::string &target) {
    if (std::rename((temp_ + ext).c_str(), target.c_str()) != 0)
        throw ToolError("cannot move " + temp_ + ext + " to " + target + ": " + ErrnoText(errno));
    ForgetOnSignal(temp_ + ext);
    // Commit would otherwise try to rename a file that has already moved.
    exts_.erase(std::remove(exts_.begin(), exts_.end(), ext), exts_.end());
}

void StagedLayer::Discard(const std::string &ext) {
    std::remove((temp_ + ext).c_str());
    ForgetOnSignal(temp_ + ext);
    exts_.erase(std::remove(exts_.begin(), exts_.end(), ext), exts_.end());
}

void CheckOutputPath(const std::string &path, const std::vector<std::string> &inputs, bool bOverwrite) {
    struct stat out;
    if (stat(path.c_str(), &out) != 0)
        return;
    // Tested before bOverwrite, so that even --overwrite does not let an input be replaced.
    for (const std::string &in : inputs) {
        struct stat st;
        if (stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
            throw ToolError(path + " is the input; choose another name for the output");
    }
    if (!bOverwrite)
        throw ToolError(path + " exists (--overwrite replaces it)");
}

} // namespace shpio_tool
