// A layer as the tool sees it: its files, the handles that read them, and
// the messages that say why something could not be opened.
#ifndef SHPIO_TOOL_LAYER_H
#define SHPIO_TOOL_LAYER_H

#include <shpio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace shpio_tool {

// Exit codes scripts can rely on.
enum ExitCode { kExitOk = 0, kExitProblems = 1, kExitError = 2 };

// A failure that ends the command with exit code 2 (usage or I/O).  The
// message names the file and the reason, without a trailing period.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ShpCloser {
    void operator()(SHPHandle h) const { SHPClose(h); }
};
struct DbfCloser {
    void operator()(DBFHandle h) const { DBFClose(h); }
};
struct ObjectDeleter {
    void operator()(SHPObject *p) const { SHPDestroyObject(p); }
};
using ShpPtr = std::unique_ptr<SHPFile, ShpCloser>;
using DbfPtr = std::unique_ptr<DBFFile, DbfCloser>;
using ObjectPtr = std::unique_ptr<SHPObject, ObjectDeleter>;
struct ReaderDeleter {
    void operator()(SHPReader p) const { SHPDestroyReader(p); }
};
using ReaderPtr = std::unique_ptr<SHPReaderState, ReaderDeleter>;

// The files of one layer.  The base name is the name given without the
// extension of its last path component, as the library forms it, so that
// "roads", "roads.shp" and "roads.dbf" all name the same layer.  A layer's
// files are found whatever the case of their names (Roads.shp, ROADS.SHX
// and roads.DBF are one layer); when two files differ only in case, the
// one spelt as the layer was named is taken (the lower-case extension
// first, as the library does), and standard error says which, once.
class Layer {
  public:
    explicit Layer(const std::string &name);

    const std::string &Base() const { return base_; }
    // The file with this extension (given in lower case) as it is on disk,
    // or, when the layer has none, the lower-case name (for messages and
    // for files to be made).
    std::string File(const std::string &ext) const;
    bool Has(const std::string &ext) const;
    // How messages name the file: File(ext), or for a layer unpacked from
    // a zip the member it came from ("roads.zip/roads.shp").
    std::string Name(const std::string &ext) const;
    // How messages name the layer: Base(), or "roads.zip/roads".
    std::string Shown() const;
    // Every file of the layer that exists, in every spelling, so that an
    // output can be told apart from all of them.
    std::vector<std::string> Inputs() const;

  private:
    std::string base_;
};

// A name to give SHPOpen (exts {".shp", ".shx"}) or DBFOpen ({".dbf"}) so
// that the library opens exactly the files the layer found: the base name
// itself when the library's own spelling rule finds them, else links to
// them in the private folder.  Throws ToolError when a link cannot be made.
std::string LibraryName(const Layer &layer, const std::vector<std::string> &exts);

// Remember how messages name a file the tool made in its private folder
// (a zip member unpacked there).
void NameForMessages(const std::string &path, const std::string &shown);

// How messages name a file: as NameForMessages said, or its path.
std::string ShownName(const std::string &path);

// "no such file", "permission denied", ... for an errno value.
std::string ErrnoText(int err);

// "cannot open NAME: REASON" for a file that fopen refused.
std::string CannotOpen(const std::string &path, int err);

// Open the .shp/.shx pair for reading.  A .shx that is missing or damaged
// (see SHPOpenOrScan) is replaced by an index made by a scan of the .shp,
// with a note on standard error, so that no record the .shp holds is lost.
// Throws ToolError naming the file that is unusable and why.
ShpPtr OpenShapes(const Layer &layer);

// The library's reason for the call on this thread that just failed: its
// message, which names the file ("roads.shx: locked by another writer"),
// with a temporary base name shown as the final one when both are given;
// fallback when the library recorded none.
std::string LibraryReason(const std::string &fallback, const std::string &tempBase = "",
                          const std::string &finalBase = "");

// For a handle OpenShapes made by a scan of the .shp in place of a damaged
// .shx, how it is damaged ("roads.shx is damaged (...)"); "" for a handle
// on the .shx, or made without one.
std::string IndexScanReason(SHPHandle hSHP);

// Why SHPOpen refused a pair whose files both exist, right after it did:
// one line naming the file, e.g. "roads.shx: not a shapefile index (file
// code 1234, expected 9994)".
std::string DiagnoseShapeOpen(const Layer &layer);

// Open the table for reading; an empty pointer when the layer has no .dbf.
// Throws ToolError when it exists but cannot be opened.
DbfPtr OpenTable(const Layer &layer);

// Records the index really holds entries for: the header's count, or fewer
// when the .shx is shorter than its header says (the library keeps no
// entries for the missing ones, so those records cannot be read; OpenShapes
// scans the .shp instead of such an index).
int IndexEntriesHeld(const Layer &layer, SHPHandle hSHP);

// Records the .dbf really holds in full: the header's count, or fewer when
// the file is shorter than its header says.
int TableRowsHeld(const Layer &layer, DBFHandle hDBF);

// Why DBFOpen refused an existing .dbf, right after it did, in one line.
std::string DiagnoseTableOpen(const std::string &path);

// Whole contents of a small side file (.prj, .cpg), at most nMax bytes;
// nullopt when it does not exist.
std::optional<std::string> ReadSideFile(const std::string &path, size_t nMax);

// A .prj or .cpg of a layer, as the commands take it.
struct SideFile {
    std::string path;      // the file as found (Layer::File)
    std::string name;      // how messages name it (Layer::Name)
    bool bExists = false;  // there is such a file
    bool bEmpty = false;   // it holds nothing but white space
    bool bSkipped = false; // it cannot be read, and the user said to go on
    std::string why;       // why it cannot be read, when bSkipped
    std::string text;      // its contents
    // Whether the commands use it: it exists, was read and holds
    // something; otherwise the layer is taken as having none.
    bool Usable() const { return bExists && !bEmpty && !bSkipped; }
};

// The largest side file read; a larger one cannot be what it should be.
constexpr size_t kMaxSideFileBytes = 64 * 1024;

// Read the layer's side file with this extension (".prj" or ".cpg").  One
// that exists but cannot be read (no permission, a folder, larger than
// kMaxSideFileBytes) is an error: ToolError naming it, since going on as if
// it were absent would give coordinates or texts that are silently wrong;
// after GoOnWithoutUnreadableSideFiles(true) it is skipped instead, with a
// warning.  An empty one (white space only) is taken as absent.  When
// bTell, standard error says either once per file (info and check report
// them themselves).
SideFile ReadLayerSideFile(const Layer &layer, const std::string &ext, bool bTell = true);

// The --ignore-unreadable-side-files option of the reading commands.
void GoOnWithoutUnreadableSideFiles(bool bGoOn);

// Deleted records (a '*' deletion flag in the table) are left out of every
// output unless --include-deleted keeps them.
void IncludeDeletedRecords(bool bInclude);
bool DeletedRecordsIncluded();

// Whether record i of the table is deleted and to be left out: false
// without a table, with --include-deleted, for a record the table does not
// hold, or one that cannot be read (its values then fail to read, and say
// so).
bool LeavesOut(DBFHandle hDBF, int i);

// Deleted records among the first nRows of the table (-1 when a record
// cannot be read on the way; the count is then of those before it).
int64_t CountDeleted(DBFHandle hDBF, int nRows);

// The line the outputs end with when deleted records were left out, on
// standard error: "shpio: 3 deleted records left out (--include-deleted
// keeps them)".
void ReportLeftOut(int64_t nDeleted);

// Size of a file in bytes, or -1 when it cannot be examined.
int64_t FileBytes(const std::string &path);

// Progress on standard error for long passes, shown only when standard
// error is a terminal; updated a few times a second at most.
class Progress {
  public:
    Progress(const char *label, int64_t total, const char *unit = "records");
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void Update(int64_t done) {
        if (enabled_ && (++ticks_ & 1023) == 0)
            Show(done, false);
    }
    // The same after a range of records at once (as often as it likes).
    void Reached(int64_t done) {
        if (enabled_)
            Show(done, false);
    }
    void Done();

  private:
    void Show(int64_t done, bool force);
    const char *label_;
    int64_t total_;
    const char *unit_;
    int64_t ticks_ = 0;
    bool enabled_;
    bool shown_ = false;
    int64_t lastShownMs_ = 0;
};

// The closing line of dump and geojson when records could not be read in
// full (an unreadable shape or row, or a shape of unknown type), so that
// both count and say it alike.
void ReportUnreadable(const Layer &layer, int64_t nRecords);

// Shape type facts the commands share.
bool TypeHasZ(int nSHPType);
bool TypeHasM(int nSHPType);
bool IsPolygonType(int nSHPType);
bool IsMultiPartType(int nSHPType);
bool IsMultiPointType(int nSHPType);
bool IsPointType(int nSHPType);
bool IsKnownType(int nSHPType);
// "Polygon (5)"
std::string TypeLabel(int nSHPType);

} // namespace shpio_tool

#endif
