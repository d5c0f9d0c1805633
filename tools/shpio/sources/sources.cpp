/*
 * Turns a layer argument into a name that can be opened as files on disk. An argument that leads
 * to no zip file comes back unchanged. Otherwise the argument is split at the zip, the zip's
 * members are grouped into layers, one layer is picked, and its members are unpacked into a
 * private folder; the result is their common path without an extension. One shared Folder makes
 * that folder on first need and lists what is put in it, so that everything can be removed early
 * by a release or at exit. Built without libzip, only plain names resolve and zip names throw.
 */
#include "sources/sources.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef SHPIO_TOOL_HAVE_LIBZIP
#include <zip.h>
#endif

#include "plumbing/cleanup.h"
#include "sources/raw_records.h"

namespace shpio_tool {

namespace {

// The private folder and the files in it, removed at exit.
class Folder {
  public:
    // The files go first because rmdir removes only an empty folder. An empty path_ means the
    // folder was never made, so there is nothing to remove.
    ~Folder() {
        Release();
        if (!path_.empty()) {
            rmdir(path_.c_str());
            ForgetOnSignal(path_);
        }
    }
    // Newest first, so that a subfolder, which is added before its files, is empty by its turn;
    // std::remove deletes an empty folder as well as a file. Failed removals are ignored, and the
    // list is emptied, so a second call does nothing. path_ stays, so the folder can be filled
    // again.
    void Release() {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            std::remove(it->c_str());
            ForgetOnSignal(*it);
        }
        files_.clear();
    }
    const std::string &Path() {
        if (path_.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/shpio-XXXXXX";
            // mkdtemp fills in the six X in place and makes the folder for this user alone. The 13
            // characters cut from the message are "/shpio-XXXXXX", which leaves the parent folder.
            // path_ is set only after success, so a later call tries again after a failure.
            if (mkdtemp(t.data()) == nullptr)
                throw ToolError("cannot make a private folder in " + t.substr(0, t.size() - 13) + ": " +
                                ErrnoText(errno));
            path_ = t;
            RemoveOnSignal(path_);
        }
        return path_;
    }
    // A file (or folder) to remove at exit, after those added before it.
    void Own(const std::string &path) {
        // The path need not exist yet: callers add a file before creating it, so that one left
        // half written by a throw is still removed.
        files_.push_back(path);
        RemoveOnSignal(path);
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// A function-local static is built at the first call and destroyed at normal exit, which is when
// the destructor removes the folder.
Folder &TheFolder() {
    static Folder folder;
    return folder;
}

// Only ASCII letters change, whatever the locale, and the length stays the same. SplitZipName
// relies on that when it uses positions found in the lowered copy to cut the original.
std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// stat follows symbolic links, so a link to a zip counts, while a folder that happens to be named
// x.zip does not.
bool IsRegularFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


// The zip file and the member name in a layer argument; zip empty when the
// argument names no zip file.
void SplitZipName(const std::string &name, std::string &zip, std::string &inner) {
    // Cleared first, because callers read an empty zip as "no zip file named".
    zip.clear();
    inner.clear();
    const std::string lower = Lower(name);
    // Tries each ".zip" from the left; the first that ends a path component and is a regular file
    // wins. For "a.zip/b.zip/roads" with a.zip a folder, the first candidate is passed over,
    // "a.zip/b.zip" is taken and inner becomes "roads".
    for (size_t at = lower.find(".zip"); at != std::string::npos; at = lower.find(".zip", at + 1)) {
        const size_t end = at + 4;
        if (end != name.size() && name[end] != '/')
            continue;
        const std::string candidate = name.substr(0, end);
        if (!IsRegularFile(candidate))
            continue;
        zip = candidate;
        // "x.zip" and "x.zip/" both give an empty inner name; "x.zip/folder/roads/" gives
        // "folder/roads".
        inner = end < name.size() ? name.substr(end + 1) : std::string();
        while (!inner.empty() && inner.back() == '/')
            inner.pop_back();
        return;
    }
}

} // namespace

const std::string &PrivateFolder() { return TheFolder().Path(); }

void LinkIntoPrivateFolder(const std::string &file, const std::string &link) {
    // The target must be absolute: a relative one would be looked up from the private folder,
    // where the link lies, not from the current folder. realpath also fails when the file does not
    // exist.
    char *psz = realpath(file.c_str(), nullptr);
    if (psz == nullptr)
        throw ToolError(CannotOpen(file, errno));
    const std::string target = psz;
    std::free(psz);
    TheFolder().Own(link);
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw ToolError("cannot link " + file + " into " + PrivateFolder() + ": " + ErrnoText(errno));
}

void ReleasePrivateFiles() { TheFolder().Release(); }

// Looks at the disk, so a name ending in .zip with no such file there counts as a plain layer
// name.
bool NamesZip(const std::string &name) {
    std::string zip, inner;
    SplitZipName(name, zip, inner);
    return !zip.empty();
}

// ---------------------------------------------------------------------------
// Zipped layers

#ifdef SHPIO_TOOL_HAVE_LIBZIP

namespace {

std::string Leaf(const std::string &path) {
    const size_t n = path.find_last_of('/');
    return n == std::string::npos ? path : path.substr(n + 1);
}

constexpr const char *kMemberExts[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};

// A member larger than this is refused whatever it claims: a .shp or .dbf
// the format can address stays below 8 GiB.
constexpr uint64_t kMaxMemberBytes = uint64_t(8) << 30;

// zip_discard closes the archive without writing anything back, which suits one opened only for
// reading.
struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};

// The members of one layer in the zip: extension (lower case) -> index.
struct ZipLayer {
    std::string base; // member name without its extension
    std::map<std::string, zip_uint64_t> members;
};

std::string ZipError(zip_t *z) { return zip_strerror(z); }

// Copies one member to dest. The size the zip states is needed up front: it is checked for
// plausibility, limits what is written, and must be matched exactly at the end.
void Unpack(zip_t *z, zip_uint64_t index, const std::string &zipName, const std::string &member,
            const std::string &dest) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ToolError(zipName + ": cannot read " + member + ": " + ZipError(z));
    // A size the zip claims is trusted only as far as it is plausible:
    // deflate cannot shrink data more than about 1032 to 1.
    const bool bCompKnown = (st.valid & ZIP_STAT_COMP_SIZE) != 0;
    // With 1000 compressed bytes the limit is 2024 units of 1100, so a claim of 2227500 bytes or
    // more is refused. The added 1024 gives very small members some room. Stored members are not
    // compressed and skip the ratio test.
    if (st.size > kMaxMemberBytes ||
        (bCompKnown && st.comp_method != ZIP_CM_STORE && st.size / 1100 > st.comp_size + 1024))
        throw ToolError(zipName + ": " + member + " claims " + std::to_string(st.size) + " bytes from " +
                        std::to_string(bCompKnown ? st.comp_size : 0) +
                        " compressed ones, more than a layer can hold or the data can give");
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
    if (!in)
        throw ToolError(zipName + ": cannot read " + member + ": " + ZipError(z));
    TheFolder().Own(dest);
    FILE *out = std::fopen(dest.c_str(), "wb");
    if (out == nullptr)
        throw ToolError(CannotOpen(dest, errno));
    std::vector<char> buf(1 << 16);
    uint64_t nTotal = 0;
    bool bOk = true;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
        if (n < 0) {
            bOk = false;
            break;
        }
        if (n == 0)
            break;
        nTotal += static_cast<uint64_t>(n);
        // Tested before the write, so no more than the stated size ever reaches the disk.
        if (nTotal > st.size) { // more than it claimed: damaged
            bOk = false;
            break;
        }
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            std::fclose(out);
            throw ToolError("cannot write " + dest + ": " + ErrnoText(errno));
        }
    }
    // Buffered bytes may be written only at the close, so a full disk can show up here first.
    if (std::fclose(out) != 0)
        throw ToolError("cannot write " + dest + ": " + ErrnoText(errno));
    // Also catches a member that ends early: the loop then stops with bOk still true but nTotal
    // too small.
    if (!bOk || nTotal != st.size)
        throw ToolError(zipName + ": " + member + " is damaged (" + zip_file_strerror(in.get()) + ")");
}

using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// A failed zip_open gives no archive to ask for the reason, so the text is made from the error
// code through a zip_error_t of its own.
ZipPtr OpenZip(const std::string &zipName) {
    int err = 0;
    ZipPtr z(zip_open(zipName.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        const std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw ToolError("cannot open " + zipName + ": " + why);
    }
    return z;
}

// The layers of a zip, by their lower-case base names: a .shp or a .dbf
// (a table alone) with the members beside it.
std::map<std::string, ZipLayer> ListZipLayers(zip_t *z) {
    const zip_int64_t nEntries = zip_get_num_entries(z, 0);
    std::map<std::string, ZipLayer> layers; // by lower-case base
    for (zip_int64_t i = 0; i < nEntries; i++) {
        const char *psz = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        if (psz == nullptr)
            continue;
        const std::string name = psz;
        // A slash after the last dot means that the dot belongs to a folder, as in "v1.2/roads",
        // and the member has no extension.
        const size_t nDot = name.rfind('.');
        if (nDot == std::string::npos || name.find('/', nDot) != std::string::npos)
            continue;
        const std::string ext = Lower(name.substr(nDot));
        if (std::find(std::begin(kMemberExts), std::end(kMemberExts), ext) == std::end(kMemberExts))
            continue;
        const std::string base = name.substr(0, nDot);
        if (Leaf(base).empty() || Leaf(base).rfind("._", 0) == 0 || base.rfind("__MACOSX/", 0) == 0)
            continue; // folders and the resource forks some archivers add
        // The lowered path is the key, so ROADS.SHP and roads.dbf land in one layer, while the
        // same leaf in two folders makes two. emplace keeps the first member of an extension and
        // ignores later ones.
        ZipLayer &L = layers[Lower(base)];
        L.base = base;
        L.members.emplace(ext, static_cast<zip_uint64_t>(i));
    }
    // Companions such as a lone .prj make no layer. erase returns the next entry, which keeps the
    // iterator valid.
    for (auto it = layers.begin(); it != layers.end();)
        it = it->second.members.count(".shp") || it->second.members.count(".dbf") ? std::next(it) : layers.erase(it);
    return layers;
}

std::string UnpackZipLayer(const std::string &zipName, const std::string &inner) {
    const ZipPtr z = OpenZip(zipName);
    const std::map<std::string, ZipLayer> layers = ListZipLayers(z.get());
    const ZipLayer *chosen = nullptr;
    if (!inner.empty()) {
        std::string want = inner;
        const size_t nDot = want.rfind('.');
        if (nDot != std::string::npos && want.find('/', nDot) == std::string::npos)
            want.erase(nDot);
        // A layer matches by its full path or by its leaf alone, ignoring case. With "a/roads" and
        // "b/roads" in the zip, "roads" takes the first in key order, "a/roads".
        for (const auto &[key, L] : layers)
            if (key == Lower(want) || Lower(Leaf(L.base)) == Lower(want))
                chosen = chosen == nullptr ? &L : chosen;
        if (chosen == nullptr)
            throw ToolError(zipName + " holds no layer named " + inner);
    } else if (layers.empty()) {
        throw ToolError(zipName + " holds no layer (no .shp or .dbf member)");
    } else if (layers.size() > 1) {
        std::string list;
        size_t n = 0;
        for (const auto &entry : layers) {
            if (++n > 10) {
                list += ", ...";
                break;
            }
            list += (list.empty() ? "" : ", ") + entry.second.base;
        }
        throw ToolError(zipName + " holds " + std::to_string(layers.size()) + " layers (" + list +
                        "); name one, as in " + zipName + "/" + layers.begin()->second.base);
    } else {
        chosen = &layers.begin()->second;
    }
    // The files get names of our own making, inside the private folder: a
    // member's path never reaches the file system.
    const std::string dir = PrivateFolder() + "/" + Leaf(zipName);
    // An existing folder is fine: another layer of the same zip may have been unpacked there
    // before.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw ToolError("cannot make " + dir + ": " + ErrnoText(errno));
    // Added before the files inside it, so that Release reaches it after them.
    TheFolder().Own(dir);
    std::string leaf = Leaf(chosen->base);
    // "roads.v2" becomes "roads_v2", so the only dot in an unpacked file's name is the one before
    // its extension.
    std::replace(leaf.begin(), leaf.end(), '.', '_');
    if (leaf.empty() || leaf == "..")
        leaf = "layer";
    const std::string base = dir + "/" + leaf;
    // Messages name the members, not the files they were unpacked to.
    NameForMessages(base, zipName + "/" + chosen->base);
    // The extension comes from the map key, so ROADS.SHP is written as ROADS.shp.
    for (const auto &[ext, index] : chosen->members) {
        const char *pszMember = zip_get_name(z.get(), index, 0);
        const std::string member = pszMember != nullptr ? pszMember : chosen->base + ext;
        Unpack(z.get(), index, zipName, member, base + ext);
        NameForMessages(base + ext, zipName + "/" + member);
    }
    return base;
}

} // namespace

#endif

// The order is that of the lowered names, but each name is given in the zip's own spelling.
std::vector<std::string> ZipLayerNames(const std::string &zipName) {
    std::vector<std::string> names;
#ifdef SHPIO_TOOL_HAVE_LIBZIP
    const ZipPtr z = OpenZip(zipName);
    for (const auto &entry : ListZipLayers(z.get()))
        names.push_back(zipName + "/" + entry.second.base);
#else
    throw ToolError(zipName + ": this shpio was built without libzip (Debian: libzip-dev), which it needs to read "
                              "zipped layers");
#endif
    return names;
}

std::string ResolveLayerName(const std::string &name) {
    std::string zip, inner;
    SplitZipName(name, zip, inner);
    if (zip.empty())
        return name;
#ifdef SHPIO_TOOL_HAVE_LIBZIP
    return UnpackZipLayer(zip, inner);
#else
    throw ToolError(zip + ": this shpio was built without libzip (Debian: libzip-dev), which it needs to read "
                          "zipped layers");
#endif
}

} // namespace shpio_tool
