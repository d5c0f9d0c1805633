/*
 * Finds the files of a shapefile layer on disk whatever the case of their names, opens them, and
 * words the notes and errors that go with that. A Layer keeps just a base name; File turns it into
 * a path through a cached folder listing, and the open functions check that path before the
 * library gets it. Paths in the private folder go through one map that gives the name to show. The
 * cache, the map, the option flags and the notes already given last as long as the process and
 * take no lock, so callers must use them from one thread at a time.
 */
#include "sources/layer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "sources/raw_records.h"
#include "sources/sources.h"

namespace shpio_tool {

namespace {

// True for a folder as well, and for a link whose target exists; any failure of stat counts as
// absent.
bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// names stay as they are.
std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// 0 when the file can be opened for reading, else the errno.
int ReadableError(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return errno;
    struct stat st;
    // fopen can succeed on a folder when it opens for reading, and only the later read would fail,
    // so the type is checked here.
    const bool bDir = fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
    std::fclose(fp);
    return bDir ? EISDIR : 0;
}

// The folder part of a path ("" for none) and the rest.
void SplitPath(const std::string &path, std::string &dir, std::string &leaf) {
    // The slash stays with the folder part, so dir + leaf gives the path back: "data/roads"
    // becomes "data/" and "roads".
    const size_t n = path.find_last_of('/');
    dir = n == std::string::npos ? std::string() : path.substr(0, n + 1);
    leaf = n == std::string::npos ? path : path.substr(n + 1);
}

// The names in one folder by their lower-case spelling, read once and read
// again only when the folder changed, so that many layers of one folder
// cost one listing.
class FolderNames {
  public:
    // The names in dir (a prefix ending in '/', or "") whose lower-case
    // spelling is `lower` (a name with the extension of a layer file),
    // sorted.
    std::vector<std::string> Spellings(const std::string &dir, const std::string &lower) {
        Listing &l = Current(dir);
        const auto range = l.byLower.equal_range(lower);
        std::vector<std::string> names;
        for (auto it = range.first; it != range.second; ++it)
            names.push_back(it->second);
        // Equal keys come out in the order readdir gave them, which is arbitrary; sorting makes
        // the choice in Layer::File the same on every run.
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    // The device, inode and modification time identify the state of the folder that byLower was
    // read from.
    struct Listing {
        dev_t dev = 0;
        ino_t ino = 0;
        struct timespec mtime = {};
        std::multimap<std::string, std::string> byLower;
    };

    Listing &Current(const std::string &dir) {
        const std::string path = dir.empty() ? "." : dir;
        struct stat st;
        Listing &l = listings_[path];
        if (stat(path.c_str(), &st) != 0) {
            // Forget the names of a folder that cannot be examined; the empty listing also makes
            // the next call look again.
            l = Listing();
            return l;
        }
        // Adding, removing or renaming a file changes the folder's modification time, so an equal
        // time means the names still hold. An empty listing is not reused: a folder without layer
        // files is read on each call.
        if (!l.byLower.empty() && l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
            l.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return l;
        l = Listing();
        // These come from the stat made before the folder is read, so a change during the reading
        // leaves an older time here and the next call reads again.
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.mtime = st.st_mtim;
        if (DIR *d = opendir(path.c_str())) {
            // Only the names of layer files are kept: a folder of many
            // other files costs its reading, little more.
            while (const struct dirent *e = readdir(d)) {
                const size_t n = std::strlen(e->d_name);
                // The extensions looked for are a dot and three letters, so the dot must be fourth
                // from the end: in "a.shp" n is 5 and the dot is at index 1.
                if (n < 4 || e->d_name[n - 4] != '.')
                    continue;
                const std::string ext = Lower(e->d_name + n - 4);
                if (ext == ".shp" || ext == ".shx" || ext == ".dbf" || ext == ".prj" || ext == ".cpg" ||
                    ext == ".rtx")
                    l.byLower.emplace(Lower(e->d_name), e->d_name);
            }
            closedir(d);
        }
        return l;
    }

    std::map<std::string, Listing> listings_;
};

FolderNames &TheFolderNames() {
    static FolderNames names;
    return names;
}

// Files the tool made in its private folder, and how messages name them.
std::map<std::string, std::string> &ShownNames() {
    // The keys are full paths of files and also bare base names, since LibraryName enters both.
    static std::map<std::string, std::string> names;
    return names;
}

// Say once which of several spellings of one file was taken.
void TellSpellingChosen(const std::string &dir, const std::vector<std::string> &names, const std::string &chosen) {
    static std::set<std::string> told;
    // The key is the file chosen, so later lookups of the same layer stay quiet.
    if (!told.insert(dir + chosen).second)
        return;
    std::string list;
    for (const std::string &n : names)
        if (n != chosen)
            list += (list.empty() ? "" : ", ") + dir + n;
    std::fprintf(stderr, "shpio: %s%s and %s differ only in case; reading %s%s\n", dir.c_str(), chosen.c_str(),
                 list.c_str(), dir.c_str(), chosen.c_str());
}

// The file's name as the library would spell it for this base: the
// lower-case extension when that file exists, else the upper-case one.
std::string LibrarySpelling(const std::string &base, const std::string &ext) {
    // When neither spelling exists the lower-case one comes back, so the result is a usable name
    // but no proof that there is a file.
    const std::string lower = base + ext;
    return FileExists(lower) || !FileExists(base + Upper(ext)) ? lower : base + Upper(ext);
}

// Compares device and inode rather than text, so links, and two spellings on a file system that
// ignores case, count as one file. False when either cannot be examined.
bool SameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

Layer::Layer(const std::string &name) : base_(name) {
    // The extension of the last path component goes, as in the library.
    const size_t nSlash = base_.find_last_of("/\\");
    // Only a dot after the last separator starts an extension: "a.b/roads" stays whole, while
    // "a.b/roads.shp" becomes "a.b/roads". Whatever follows that dot goes, so "roads.v2" becomes
    // "roads".
    const size_t nDot = base_.rfind('.');
    if (nDot != std::string::npos && (nSlash == std::string::npos || nDot > nSlash))
        base_.erase(nDot);
}

// Looks up all spellings of the name in the folder listing and narrows them down in steps. With
// Roads.SHP and roads.shp on disk and the base "Roads", "Roads.shp" is not there, so "Roads.SHP"
// is taken.
std::string Layer::File(const std::string &ext) const {
    std::string dir, leaf;
    SplitPath(base_, dir, leaf);
    const std::vector<std::string> names = TheFolderNames().Spellings(dir, Lower(leaf + ext));
    if (names.empty()) {
        // Not listed (the folder cannot be read, or the file is new): the
        // library's two spellings.
        const std::string upper = base_ + Upper(ext);
        return !FileExists(base_ + ext) && FileExists(upper) ? upper : base_ + ext;
    }
    if (names.size() == 1)
        return dir + names[0];
    std::string chosen;
    // The order of this list is the order of preference; the test for an empty chosen keeps the
    // first match.
    for (const std::string &want : {leaf + ext, leaf + Upper(ext)})
        if (std::find(names.begin(), names.end(), want) != names.end() && chosen.empty())
            chosen = want;
    // Next comes a name that spells the base as given but mixes the case of the extension, such as
    // Roads.Shp.
    for (const std::string &n : names)
        if (chosen.empty() && n.compare(0, leaf.size(), leaf) == 0)
            chosen = n;
    // No name spells the base as given. The names are sorted by byte, so capitals come first:
    // ROADS.SHP wins over roads.shp.
    if (chosen.empty())
        chosen = names[0];
    TellSpellingChosen(dir, names, chosen);
    return dir + chosen;
}

bool Layer::Has(const std::string &ext) const { return FileExists(File(ext)); }

std::string Layer::Name(const std::string &ext) const { return ShownName(File(ext)); }

std::string Layer::Shown() const {
    // Finds a name only if the base itself was entered through NameForMessages; entries for its
    // single files do not count here.
    const auto it = ShownNames().find(base_);
    return it == ShownNames().end() ? base_ : it->second;
}

std::vector<std::string> Layer::Inputs() const {
    std::string dir, leaf;
    SplitPath(base_, dir, leaf);
    std::vector<std::string> files;
    for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg", ".rtx"}) {
        // The two library spellings go in whether or not they exist, which covers a folder that
        // cannot be listed. A file can thus appear twice, so the list suits comparing paths, not
        // counting files.
        files.push_back(base_ + ext);
        files.push_back(base_ + Upper(ext));
        for (const std::string &n : TheFolderNames().Spellings(dir, Lower(leaf + ext)))
            files.push_back(dir + n);
    }
    return files;
}

void NameForMessages(const std::string &path, const std::string &shown) { ShownNames()[path] = shown; }

std::string ShownName(const std::string &path) {
    const auto it = ShownNames().find(path);
    return it == ShownNames().end() ? path : it->second;
}

// The library takes one base name and spells each extension itself, so a base will do only if that
// rule leads to the layer's file for every extension. For the layer "roads" with Roads.shp and
// Roads.shx the second base tried, "Roads", fits; Roads.shp with ROADS.SHX needs links. exts must
// not be empty.
std::string LibraryName(const Layer &layer, const std::vector<std::string> &exts) {
    // The layer's own base, then the base of the first file as found.
    for (const std::string &base : {layer.Base(), Layer(layer.File(exts.front())).Base()}) {
        bool bAll = true;
        for (const std::string &ext : exts)
            bAll = bAll && (LibrarySpelling(base, ext) == layer.File(ext) ||
                            SameFile(LibrarySpelling(base, ext), layer.File(ext)));
        if (bAll)
            return base;
    }
    // The counter gives each call that needs links a base of its own (case0, case1), so the links
    // of two layers cannot collide.
    static int nCounter = 0;
    const std::string base = PrivateFolder() + "/case" + std::to_string(nCounter++);
    for (const std::string &ext : exts) {
        LinkIntoPrivateFolder(layer.File(ext), base + ext);
        NameForMessages(base + ext, layer.Name(ext));
    }
    // The base is entered as well as the files, so that a message naming only the base also shows
    // the layer's own name.
    NameForMessages(base, layer.Shown());
    return base;
}

std::string ErrnoText(int err) {
    switch (err) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "is a directory";
    case ENOTDIR:
        return "a folder on its path is not a folder";
    case ENOMEM:
        return "out of memory";
    default: {
        // The system's text starts with a capital, but here it follows a colon in the middle of a
        // line.
        std::string s = std::strerror(err);
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
            s[0] = static_cast<char>(s[0] - 'A' + 'a');
        return s;
    }
    }
}

std::string CannotOpen(const std::string &path, int err) { return "cannot open " + path + ": " + ErrnoText(err); }

std::string LibraryReason(const std::string &fallback, const std::string &tempBase, const std::string &finalBase) {
    // Reads the library's last error, so it must run before another library call replaces or
    // clears it.
    if (SHPIOGetLastError() == SHPIO_OK)
        return fallback;
    std::string reason = SHPIOGetLastErrorMessage();
    if (!tempBase.empty() && reason.compare(0, tempBase.size(), tempBase) == 0)
        reason.replace(0, tempBase.size(), finalBase);
    // The library names the files it was given: those in the private
    // folder (zip members, links) are named as messages name them.
    for (auto it = ShownNames().rbegin(); it != ShownNames().rend(); ++it)
        if (reason.compare(0, it->first.size(), it->first) == 0) {
            // The map is walked backwards because a longer key sorts after its own prefix. A
            // message on case10.shp thus meets that key before case10 and case1, which also match
            // its start.
            reason.replace(0, it->first.size(), it->second);
            break;
        }
    return reason;
}

std::string DiagnoseShapeOpen(const Layer &layer) {
    return LibraryReason("cannot open " + layer.Shown() + ": the library refused the pair");
}

namespace {

// Why the handles that OpenShapes made by a scan of the .shp had to be.
std::map<SHPHandle, std::string> &ScanReasons() {
    // Keyed by the address of the handle; closing a handle does not remove its entry.
    static std::map<SHPHandle, std::string> reasons;
    return reasons;
}

// What the reading commands say of a handle whose records a scan of the
// .shp found, on standard error.
void TellScan(const Layer &layer, const SHPIndexScan &scan) {
    const std::string shp = layer.Name(".shp");
    // An empty szDamage on a scanned handle means that there was no index to judge, so the note
    // speaks of a missing file.
    if (scan.szDamage[0] == '\0')
        std::fprintf(stderr,
                     "shpio: %s not found; %d records read by a sequential scan of %s (shpio recover %s "
                     "writes the index)\n",
                     layer.Name(".shx").c_str(), scan.nRecords, shp.c_str(), shp.c_str());
    else
        std::fprintf(stderr,
                     "shpio: %s is damaged (%s); %d records read by a sequential scan of %s instead (shpio "
                     "recover %s writes a new index)\n",
                     layer.Name(".shx").c_str(), scan.szDamage, scan.nRecords, shp.c_str(), shp.c_str());
    if (scan.nScanEnd < scan.nShpBytes)
        std::fprintf(stderr, "shpio: %s: the bytes from %lld on hold no record that fits the file; the scan stops "
                             "there\n",
                     shp.c_str(), static_cast<long long>(scan.nScanEnd));
}

} // namespace

// A missing or damaged index is read like a missing one: every record the
// .shp holds is found by the library's scan, where the index would lose
// some.
ShpPtr OpenShapes(const Layer &layer) {
    // Checks both files first, so that a system error names the right file, then lets the library
    // choose between the index and a scan. Only a missing .shx is tolerated; one that exists but
    // cannot be opened ends the call.
    bool bHasShx = true;
    for (const char *ext : {".shp", ".shx"}) {
        if (const int err = ReadableError(layer.File(ext))) {
            if (err == ENOENT && std::strcmp(ext, ".shx") == 0) {
                bHasShx = false;
                continue;
            }
            throw ToolError(CannotOpen(layer.Name(ext), err));
        }
    }
    const std::string shpPath = layer.File(".shp"), shxPath = layer.File(".shx");
    const std::string shp = layer.Name(".shp"), shx = layer.Name(".shx");
    SHPIndexScan scan;
    // Without this, an error left by an earlier call could be given as the reason for this one.
    SHPIOClearLastError();
    // A null index path tells the library that there is no .shx.
    ShpPtr h(SHPOpenOrScan(shpPath.c_str(), bHasShx ? shxPath.c_str() : nullptr, shp.c_str(), shx.c_str(), &scan));
    if (!h)
        throw ToolError(DiagnoseShapeOpen(layer));
    if (scan.bScanned)
        TellScan(layer, scan);
    // A new handle can get the address of one closed earlier, so the old entry must go, or
    // IndexScanReason would report the damage of another file.
    if (scan.szDamage[0] == '\0')
        ScanReasons().erase(h.get());
    else
        ScanReasons()[h.get()] = shx + " is damaged (" + scan.szDamage + ")";
    return h;
}

std::string IndexScanReason(SHPHandle hSHP) {
    const auto it = ScanReasons().find(hSHP);
    return it == ScanReasons().end() ? std::string() : it->second;
}

std::string DiagnoseTableOpen(const std::string &path) {
    // Taken first, while the last error is still that of the failed open; the header is read again
    // only after that.
    std::string why = LibraryReason("cannot open " + ShownName(path) + ": the library refused the table");
    // A record length of 0 over whole descriptors is one repair-table mends.
    DBFHeaderLayout t;
    if (DBFReadHeaderLayout(path.c_str(), &t) && t.nRecordLength == 0 && t.nFields > 0 &&
        t.nDescriptorsHeld == t.nFields && t.nFieldBytes > 1)
        why += " (shpio repair-table " + ShownName(path) + " sets it to the " + std::to_string(t.nFieldBytes) +
               " bytes its fields take)";
    return why;
}

DbfPtr OpenTable(const Layer &layer) {
    const std::string path = layer.File(".dbf");
    const int err = ReadableError(path);
    // A layer without a table is valid, so this is an empty pointer and not an error.
    if (err == ENOENT)
        return nullptr;
    if (err != 0)
        throw ToolError(CannotOpen(layer.Name(".dbf"), err));
    // DBFOpen applies its own spelling rule, so it gets a name that leads it to the file found
    // above.
    DbfPtr h(DBFOpen(LibraryName(layer, {".dbf"}).c_str(), "rb"));
    if (!h)
        throw ToolError(DiagnoseTableOpen(path));
    return h;
}

int IndexEntriesHeld(const Layer &, SHPHandle hSHP) {
    int nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, nullptr, nullptr, nullptr);
    // The library keeps room for no more entries than the .shx holds.
    return std::min(nRecords, hSHP->nMaxRecords);
}

int TableRowsHeld(const Layer &layer, DBFHandle hDBF) {
    const int nRecords = DBFGetRecordCount(hDBF);
    const int64_t nSize = FileBytes(layer.File(".dbf"));
    // Guards the division below against a zero record length, and also catches the -1 that
    // FileBytes returns on failure.
    if (hDBF->nRecordLength <= 0 || nSize < hDBF->nHeaderLength)
        return 0;
    // The division drops a row that is cut short: 1100 bytes with a header of 97 and records of 20
    // hold 50 full rows.
    const int64_t nHeld = (nSize - hDBF->nHeaderLength) / hDBF->nRecordLength;
    // The smaller value is taken in 64 bits and is at most nRecords, so the cast cannot overflow.
    return static_cast<int>(std::min<int64_t>(nRecords, nHeld));
}

std::optional<std::string> ReadSideFile(const std::string &path, size_t nMax) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    // Any failure to open gives nullopt, not just a missing file. A file longer than nMax is cut
    // there without notice.
    if (fp == nullptr)
        return std::nullopt;
    std::string s(nMax, '\0');
    const size_t n = std::fread(s.data(), 1, nMax, fp);
    std::fclose(fp);
    s.resize(n);
    return s;
}

namespace {

// Read at each call of ReadLayerSideFile, so the option must be set before the first side file is
// read.
bool bGoOnWithoutUnreadable = false;

// Say something about a file once, however often it is read.
void TellOnce(const std::string &key, const std::string &text) {
    static std::set<std::string> told;
    if (told.insert(key).second)
        std::fprintf(stderr, "shpio: %s\n", text.c_str());
}

// Spelt out instead of isspace, which depends on the locale and is undefined for negative char
// values.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

} // namespace

void GoOnWithoutUnreadableSideFiles(bool bGoOn) { bGoOnWithoutUnreadable = bGoOn; }

namespace {
bool bIncludeDeleted = false;
} // namespace

void IncludeDeletedRecords(bool bInclude) { bIncludeDeleted = bInclude; }

bool DeletedRecordsIncluded() { return bIncludeDeleted; }

bool LeavesOut(DBFHandle hDBF, int i) {
    // The order matters: the null test protects the calls after it, and the row count keeps i
    // within the table. Only a result of 1 counts as deleted, so a failed read leaves the record
    // in.
    return hDBF != nullptr && !bIncludeDeleted && i < DBFGetRecordCount(hDBF) && DBFIsRecordDeleted(hDBF, i) == 1;
}

int64_t CountDeleted(DBFHandle hDBF, int nRows) {
    int64_t n = 0;
    for (int i = 0; i < nRows; i++) {
        // Cleared for each row, because a result other than 1 can mean either a live record or a
        // failed read, and only the last error tells them apart.
        SHPIOClearLastError();
        if (DBFIsRecordDeleted(hDBF, i) == 1)
            n++;
        else if (SHPIOGetLastError() != SHPIO_OK)
            return -1;
    }
    return n;
}

void ReportLeftOut(int64_t nDeleted) {
    if (nDeleted <= 0)
        return;
    // Standard output is buffered; flushing it first puts this line after the records when both
    // streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "shpio: %lld deleted %s left out (--include-deleted keeps %s)\n",
                 static_cast<long long>(nDeleted), nDeleted == 1 ? "record" : "records",
                 nDeleted == 1 ? "it" : "them");
}

SideFile ReadLayerSideFile(const Layer &layer, const std::string &ext, bool bTell) {
    SideFile f;
    f.path = layer.File(ext);
    f.name = layer.Name(ext);
    FILE *fp = std::fopen(f.path.c_str(), "rb");
    int err = fp == nullptr ? errno : 0;
    // Only a missing file counts as absent. Any other failure, such as a denied permission, marks
    // the file as existing and is handled below.
    if (err == ENOENT)
        return f;
    f.bExists = true;
    struct stat st;
    if (fp != nullptr && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode))
        err = EISDIR;
    if (err == 0) {
        // One byte more than the limit tells a full file from one that is too large: 65536 bytes
        // pass, 65537 do not.
        f.text.resize(kMaxSideFileBytes + 1);
        errno = 0;
        const size_t n = std::fread(f.text.data(), 1, f.text.size(), fp);
        // fread does not have to set errno, so EIO stands in when the stream reports an error
        // without one.
        err = std::ferror(fp) ? (errno != 0 ? errno : EIO) : 0;
        f.text.resize(n);
    }
    if (fp != nullptr)
        std::fclose(fp);
    if (err != 0)
        f.why = ErrnoText(err);
    else if (f.text.size() > kMaxSideFileBytes)
        f.why = "larger than " + std::to_string(kMaxSideFileBytes / 1024) + " KiB, more than a " + ext + " holds";
    if (!f.why.empty()) {
        // Contents read in part or over the limit must not reach a caller.
        f.text.clear();
        if (!bGoOnWithoutUnreadable)
            throw ToolError("cannot read " + f.name + ": " + f.why +
                            " (--ignore-unreadable-side-files goes on without it)");
        f.bSkipped = true;
        if (bTell)
            TellOnce("skip " + f.path,
                     "warning: cannot read " + f.name + ": " + f.why + "; going on without it");
        return f;
    }
    // all_of is true for an empty range, so a file of zero bytes counts as empty too.
    f.bEmpty = std::all_of(f.text.begin(), f.text.end(), IsWhiteSpace);
    if (f.bEmpty && bTell)
        TellOnce("empty " + f.path, f.name + " is empty; read as no " + ext);
    return f;
}

int64_t FileBytes(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------------------

namespace {
// The steady clock does not jump when the system time is set, so the intervals in Progress::Show
// stay right.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Requiring a total above 0 also keeps Show from dividing by zero. The label and unit are kept as
// pointers, so their text must outlive this object.
Progress::Progress(const char *label, int64_t total, const char *unit)
    : label_(label), total_(total), unit_(unit), enabled_(total > 0 && isatty(STDERR_FILENO) == 1) {
    if (enabled_)
        Show(0, true);
}

Progress::~Progress() { Done(); }

void Progress::Show(int64_t done, bool force) {
    const int64_t now = NowMs();
    // At least 200 ms lie between two unforced updates, so at most about five are written a
    // second.
    if (!force && now - lastShownMs_ < 200)
        return;
    lastShownMs_ = now;
    // The carriage return draws over the previous line. The percentage is rounded down: 1024 of
    // 5000 shows 20%.
    std::fprintf(stderr, "\r%s: %lld of %lld %s (%d%%)", label_, static_cast<long long>(done),
                 static_cast<long long>(total_), unit_, static_cast<int>(100 * done / total_));
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Done() {
    if (!enabled_)
        return;
    // Cleared first, so that the destructor after an explicit Done prints nothing more and later
    // updates are ignored.
    enabled_ = false;
    if (!shown_)
        return;
    // Leave the final count on its line.
    std::fprintf(stderr, "\r%s: %lld of %lld %s (100%%)\n", label_, static_cast<long long>(total_),
                 static_cast<long long>(total_), unit_);
    std::fflush(stderr);
}

void ReportUnreadable(const Layer &layer, int64_t nRecords) {
    // As in ReportLeftOut, the records already written must come out before this line.
    std::fflush(stdout);
    std::fprintf(stderr, "shpio: %lld %s could not be read in full (shpio check %s says why)\n",
                 static_cast<long long>(nRecords), nRecords == 1 ? "record" : "records", layer.File(".shp").c_str());
}

// ---------------------------------------------------------------------------

bool TypeHasZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_MULTIPOINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_MULTIPATCH;
}

bool TypeHasM(int t) {
    // The Z types count too, since the format gives them room for measures, though a record may
    // leave them out.
    return TypeHasZ(t) || t == SHPT_POINTM || t == SHPT_MULTIPOINTM || t == SHPT_ARCM || t == SHPT_POLYGONM;
}

bool IsPolygonType(int t) { return t == SHPT_POLYGON || t == SHPT_POLYGONZ || t == SHPT_POLYGONM; }

bool IsMultiPartType(int t) {
    // A multipatch has parts but is not a polygon type, so code that treats rings must ask
    // IsPolygonType instead.
    return t == SHPT_ARC || t == SHPT_ARCZ || t == SHPT_ARCM || IsPolygonType(t) || t == SHPT_MULTIPATCH;
}

bool IsMultiPointType(int t) { return t == SHPT_MULTIPOINT || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM; }

bool IsPointType(int t) { return t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM; }

// Built from the groups above, so a type added to one of them is known here without a change.
bool IsKnownType(int t) { return t == SHPT_NULL || IsPointType(t) || IsMultiPointType(t) || IsMultiPartType(t); }

std::string TypeLabel(int t) { return std::string(SHPTypeName(t)) + " (" + std::to_string(t) + ")"; }

} // namespace shpio_tool
