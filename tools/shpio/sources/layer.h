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

// The files of one layer.  The base name is the name given without the
// extension of its last path component, as the library forms it, so that
// "roads", "roads.shp" and "roads.dbf" all name the same layer.
class Layer {
  public:
    explicit Layer(const std::string &name);

    const std::string &Base() const { return base_; }
    // The file with this extension (given in lower case): the lower-case
    // name when it exists, else the upper-case one when that exists, else
    // the lower-case name (for messages and for files to be made).
    std::string File(const std::string &ext) const;
    bool Has(const std::string &ext) const;

  private:
    std::string base_;
};

// "no such file", "permission denied", ... for an errno value.
std::string ErrnoText(int err);

// "cannot open NAME: REASON" for a file that fopen refused.
std::string CannotOpen(const std::string &path, int err);

// Open the .shp/.shx pair for reading.  Throws ToolError naming the file
// that is missing or unusable and why.
ShpPtr OpenShapes(const Layer &layer);

// The library's reason for the call on this thread that just failed: its
// message, which names the file ("roads.shx: locked by another writer"),
// with a temporary base name shown as the final one when both are given;
// fallback when the library recorded none.
std::string LibraryReason(const std::string &fallback, const std::string &tempBase = "",
                          const std::string &finalBase = "");

// Why SHPOpen refused a pair whose files both exist, right after it did:
// one line naming the file, e.g. "roads.shx: not a shapefile index (file
// code 1234, expected 9994)".
std::string DiagnoseShapeOpen(const Layer &layer);

// Open the table for reading; an empty pointer when the layer has no .dbf.
// Throws ToolError when it exists but cannot be opened.
DbfPtr OpenTable(const Layer &layer);

// Records the .shx really holds entries for: the header's count, or fewer
// when the file is shorter than its header says (the library keeps no
// entries for the missing ones, so those records cannot be read).
int IndexEntriesHeld(const Layer &layer, SHPHandle hSHP);

// Records the .dbf really holds in full: the header's count, or fewer when
// the file is shorter than its header says.
int TableRowsHeld(const Layer &layer, DBFHandle hDBF);

// Why DBFOpen refused an existing .dbf, right after it did, in one line.
std::string DiagnoseTableOpen(const std::string &path);

// Whole contents of a small side file (.prj, .cpg), at most nMax bytes;
// nullopt when it does not exist.
std::optional<std::string> ReadSideFile(const std::string &path, size_t nMax);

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
