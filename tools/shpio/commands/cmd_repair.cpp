// shpio repair LAYER: the layer written anew through the library, with the
// rings of its polygons wound as the format asks (outer rings clockwise,
// holes counter-clockwise), every record's box and the header bounds
// computed from the vertices, and the records its table marks deleted
// packed away with their shapes.  Each change is reported; each file that
// changes is kept as FILE.bak, and none is touched when nothing would
// change.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands/commands.h"
#include "plumbing/replace_file.h"
#include "plumbing/staged_files.h"
#include "sinks/output.h"
#include "sources/layer.h"
#include "sources/raw_records.h"

namespace shpio_tool {

namespace {

// The changes made, said on standard output once they are in place: at
// most kMax records one by one, then a count.
class Changes {
  public:
    // Texts past the twentieth are counted but not stored, so memory stays small on a layer with
    // millions of changes. With 25 changed records, Print gives 20 lines and then "... and 5 more
    // records changed like these".
    void Record(const std::string &text) {
        if (++nRecords_ <= kMax)
            lines_.push_back(text);
    }
    // For changes to a whole file. They are counted apart from the records, so they are printed in
    // full however many records changed.
    void Say(const std::string &text) {
        lines_.push_back(text);
        nOther_++;
    }
    void Print() const {
        for (const std::string &line : lines_)
            std::printf("%s\n", line.c_str());
        if (nRecords_ > kMax)
            std::printf("... and %lld more records changed like these\n", static_cast<long long>(nRecords_ - kMax));
    }
    int64_t Count() const { return nRecords_ + nOther_; }

  private:
    static constexpr int64_t kMax = 20;
    int64_t nRecords_ = 0, nOther_ = 0;
    std::vector<std::string> lines_;
};

// Compares in blocks of 64 KiB. A file that cannot be opened counts as different, which makes Run
// treat the staged copy as a change.
bool SameBytes(const std::string &a, const std::string &b) {
    FILE *fa = std::fopen(a.c_str(), "rb");
    FILE *fb = std::fopen(b.c_str(), "rb");
    bool bSame = fa != nullptr && fb != nullptr;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (bSame) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        // Files of unequal length show up here as unequal read counts, at the latest in the block
        // where the shorter one ends. The loop stops at the first short or empty block.
        bSame = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0 || na < ba.size())
            break;
    }
    if (fa != nullptr)
        std::fclose(fa);
    if (fb != nullptr)
        std::fclose(fb);
    return bSame;
}

std::string Range(double lo, double hi) { return FormatDouble(lo) + " .. " + FormatDouble(hi); }

// lo and hi are indexed x, y, z, m. The z and m entries are read only when their flags are set.
std::string Bounds(const double *lo, const double *hi, bool bZ, bool bM) {
    std::string s = "x " + Range(lo[0], hi[0]) + ", y " + Range(lo[1], hi[1]);
    if (bZ)
        s += ", z " + Range(lo[2], hi[2]);
    if (bM)
        s += ", m " + Range(lo[3], hi[3]);
    return s;
}

// NaN never equals itself, so two NaN values in the same z or m bound are matched explicitly;
// otherwise a record without usable measures would be reported as changed on each run.
bool SameBox(const SHPObject &a, const SHPObject &b) {
    return a.dfXMin == b.dfXMin && a.dfYMin == b.dfYMin && a.dfXMax == b.dfXMax && a.dfYMax == b.dfYMax &&
           (a.dfZMin == b.dfZMin || (std::isnan(a.dfZMin) && std::isnan(b.dfZMin))) &&
           (a.dfZMax == b.dfZMax || (std::isnan(a.dfZMax) && std::isnan(b.dfZMax))) &&
           (a.dfMMin == b.dfMMin || (std::isnan(a.dfMMin) && std::isnan(b.dfMMin))) &&
           (a.dfMMax == b.dfMMax || (std::isnan(a.dfMMax) && std::isnan(b.dfMMax)));
}

// Works in one direction: Open reads the layer's counts, WriteAnew makes a full staged copy and
// gathers the notes, Run drops the staged files that equal the old ones, and Replace swaps in the
// rest. The layer's own files are not touched before Replace.
class Repairer {
  public:
    explicit Repairer(const std::string &name) : layer_(name) {}

    int Run() {
        Open();
        StagedLayer staged(layer_.Base());
        if (!WriteAnew(staged))
            return kExitProblems;
        // Only the files that came out otherwise are replaced.
        std::vector<std::string> changed;
        // Goes by bWrote_, so a table that was not copied is neither compared nor replaced. A
        // staged file with no counterpart in the layer, such as a new .shx, counts as changed.
        for (size_t k = 0; k < kExts.size(); k++) {
            const std::string ext = kExts[k];
            if (!bWrote_[k])
                continue;
            if (layer_.Has(ext) && SameBytes(staged.TempBase() + ext, layer_.File(ext)))
                staged.Discard(ext);
            else
                changed.push_back(ext);
        }
        if (changed.empty()) {
            std::printf("%s: nothing to repair\n", layer_.Shown().c_str());
            return kExitOk;
        }
        Replace(staged, changed);
        return kExitOk;
    }

  private:
    // Shapes alone or a table alone will do; the handle of the missing part stays null and later
    // steps test it.
    void Open() {
        if (layer_.Has(".shp")) {
            hSHP_ = OpenShapes(layer_);
            SHPGetInfo(hSHP_.get(), &nShapes_, &nShapeType_, adfMin_, adfMax_);
            // The index is noted as rewritten when the library gives a reason for scanning the
            // records or when the layer has no .shx at all.
            if (const std::string why = IndexScanReason(hSHP_.get()); !why.empty() || !layer_.Has(".shx"))
                indexNote_ = layer_.Name(".shx") + ": written anew from the records of " + layer_.Name(".shp");
        }
        hDBF_ = OpenTable(layer_);
        if (!hSHP_ && !hDBF_)
            throw ToolError(CannotOpen(layer_.Name(".shp"), ENOENT));
        if (hDBF_) {
            nRows_ = DBFGetRecordCount(hDBF_.get());
            // Refused before anything is staged, because later loops run to nRows_ and would ask
            // for rows the file does not hold.
            if (TableRowsHeld(layer_, hDBF_.get()) < nRows_)
                throw ToolError(layer_.Name(".dbf") + " holds fewer records than its header promises; shpio "
                                                      "repair-table sets its count first");
        }
    }

    // Which records stay: all but those the table marks deleted.
    std::vector<char> KeptRecords(int nRecords) {
        // One flag per record, 1 for keep. Without a table nothing can be marked deleted, so all
        // stay.
        std::vector<char> keep(static_cast<size_t>(nRecords), 1);
        if (!hDBF_)
            return keep;
        std::vector<int> deleted;
        for (int i = 0; i < nRows_; i++) {
            // A result of 0 can mean either "not deleted" or a failed read. Clearing the library's
            // error first lets the check below tell the two apart; a failed read must not pass for
            // a live record.
            SHPIOClearLastError();
            const int d = DBFIsRecordDeleted(hDBF_.get(), i);
            if (d < 0 || (d == 0 && SHPIOGetLastError() != SHPIO_OK))
                throw ToolError(layer_.Name(".dbf") + ": record " + std::to_string(i) + " cannot be read: " +
                                SHPIOGetLastErrorMessage());
            if (d == 1)
                deleted.push_back(i);
        }
        if (deleted.empty())
            return keep;
        // Shape and row belong together only by position, so dropping row 3 means dropping shape
        // 3. That holds only when the counts agree. The test comes after the early return, so
        // unequal counts do not stop a layer with no deleted rows here.
        if (hSHP_ && nRows_ != nShapes_)
            throw ToolError(layer_.Name(".dbf") + " has " + std::to_string(nRows_) + " records and " +
                            layer_.Name(".shp") + " " + std::to_string(nShapes_) +
                            ", so its deleted records cannot be told apart with their shapes; shpio check says more");
        // The note lists the first ten record numbers: with 12 deleted it shows ten of them and
        // then ", ...".
        std::string list;
        for (size_t k = 0; k < deleted.size(); k++) {
            keep[static_cast<size_t>(deleted[k])] = 0;
            if (k < 10)
                list += (k > 0 ? ", " : "") + std::to_string(deleted[k]);
        }
        if (deleted.size() > 10)
            list += ", ...";
        // Besides being a message, a non-empty packNote_ is what tells WriteAnew to copy the
        // table.
        packNote_ = layer_.Name(".dbf") + ": " + std::to_string(deleted.size()) + " deleted " +
                    (deleted.size() == 1 ? "record" : "records") + " packed away (" + list + ")" +
                    (hSHP_ ? (deleted.size() == 1 ? ", with its shape" : ", with their shapes") : "");
        return keep;
    }

    // False when a record cannot be read (nothing is replaced then).
    bool WriteAnew(StagedLayer &staged) {
        // The larger count, so that no record of either file is passed over. With 5 shapes and 7
        // rows the loop reaches record 5, where CopyShape reports the missing shape and the run
        // ends with nothing replaced.
        const int nRecords = std::max(hSHP_ ? nShapes_ : 0, hDBF_ ? nRows_ : 0);
        const std::vector<char> keep = KeptRecords(nRecords);
        const bool bPack = !packNote_.empty();
        ShpPtr out;
        DbfPtr table;
        if (hSHP_) {
            // SHPCreate makes the .shp and the .shx together, so both are marked as written.
            staged.Wrote(".shp");
            staged.Wrote(".shx");
            bWrote_[0] = bWrote_[1] = true;
            out.reset(SHPCreate(staged.TempBase().c_str(), nShapeType_));
            if (!out)
                throw ToolError(CannotOpen(layer_.Name(".shp"), errno) + " (a new copy beside it)");
        }
        // The table is copied only when rows are to be packed away. Otherwise bWrote_[2] stays
        // false and the existing .dbf is left alone.
        if (bPack) {
            staged.Wrote(".dbf");
            bWrote_[2] = true;
            table.reset(DBFCloneEmpty(hDBF_.get(), staged.TempBase().c_str()));
            if (!table)
                throw ToolError("cannot write a new copy of " + layer_.Name(".dbf") + ": " +
                                SHPIOGetLastErrorMessage());
        }
        // The row number in the new table, which falls behind i after the first dropped record:
        // with keep flags 1, 0, 1, source row 2 becomes row 1. Shapes are appended in the same
        // loop, so both files keep the same numbering.
        int nOut = 0;
        for (int i = 0; i < nRecords; i++) {
            if (!keep[static_cast<size_t>(i)])
                continue;
            if (out && !CopyShape(i, out.get()))
                return false;
            if (table) {
                // The row is copied as raw bytes, so field values are not parsed and formatted
                // again.
                const char *tuple = DBFReadTuple(hDBF_.get(), i);
                if (tuple == nullptr || !DBFWriteTuple(table.get(), nOut, tuple))
                    throw ToolError("cannot copy record " + std::to_string(i) + " of " + layer_.Name(".dbf") + ": " +
                                    SHPIOGetLastErrorMessage());
            }
            nOut++;
        }
        // The new bounds have to be read while the handle is still open; the close below ends its
        // use.
        if (out) {
            double lo[4], hi[4];
            SHPGetInfo(out.get(), nullptr, nullptr, lo, hi);
            for (const char *ext : {".shp", ".shx"})
                BoundsNote(ext, lo, hi);
            // release() hands the handle over, so the smart pointer does not close it a second
            // time. The checked close is needed because the last writes can fail only at this
            // point.
            if (!SHPCloseChecked(out.release()))
                throw ToolError("cannot write a new copy of " + layer_.Name(".shp") + ": " + SHPIOGetLastErrorMessage());
        }
        if (table && !DBFCloseChecked(table.release()))
            throw ToolError("cannot write a new copy of " + layer_.Name(".dbf") + ": " + SHPIOGetLastErrorMessage());
        // Changes to single records were already recorded during the copy. The notes on whole
        // files follow in a fixed order: packing, index, bounds.
        for (const std::string *note : {&packNote_, &indexNote_})
            if (!note->empty())
                changes_.Say(*note);
        for (const std::string &note : boundsNotes_)
            changes_.Say(note);
        return true;
    }

    // Whether the file's header bounds were other than the new ones.
    void BoundsNote(const char *ext, const double *lo, const double *hi) {
        // A missing or unreadable file, or one too short for a header, has no old bounds to
        // compare and gives no note.
        WindowReader in;
        FileHeader h;
        if (!layer_.Has(ext) || in.Open(layer_.File(ext)) != 0 || !in.ReadHeader(h))
            return;
        // The header stores x min, y min, x max, y max, then the z pair and the m pair. They are
        // put in the order of lo and hi, four minimums and then four maximums, so old[k] pairs
        // with lo[k] and old[4 + k] with hi[k].
        const double old[8] = {h.adfBounds[0], h.adfBounds[1], h.adfBounds[4], h.adfBounds[6],
                               h.adfBounds[2], h.adfBounds[3], h.adfBounds[5], h.adfBounds[7]};
        const bool bZ = TypeHasZ(nShapeType_), bM = TypeHasM(nShapeType_);
        // For a type with measures but no z, the loop runs to 4 and skips k = 2, so the unused z
        // range cannot cause a note.
        const int n = bZ || bM ? 4 : 2;
        for (int k = 0; k < n; k++) {
            if ((k == 2 && !bZ) || (k == 3 && !bM))
                continue;
            // A NaN on either side also counts as a difference. The first difference is enough,
            // since the note gives all the bounds of the type at once.
            if (!(old[k] == lo[k] && old[4 + k] == hi[k])) {
                const double oldLo[4] = {old[0], old[1], old[2], old[3]};
                const double oldHi[4] = {old[4], old[5], old[6], old[7]};
                boundsNotes_.push_back(layer_.Name(ext) + ": header bounds set to " + Bounds(lo, hi, bZ, bM) +
                                       " (it said " + Bounds(oldLo, oldHi, bZ, bM) + ")");
                return;
            }
        }
    }

    // A shape that cannot be read returns false, which Run turns into kExitProblems; a failure to
    // write the copy throws, as an error of the run.
    bool CopyShape(int i, SHPHandle out) {
        // An index past the last shape is not passed to the library; it gives a null object and
        // its own wording in the message.
        ObjectPtr obj(i < nShapes_ ? SHPReadObject(hSHP_.get(), i) : nullptr);
        if (!obj) {
            std::printf("%s: record %d %s; nothing written (shpio check %s says why)\n", layer_.Name(".shp").c_str(), i,
                        i < nShapes_ ? "cannot be read" : "is missing from the .shp", layer_.Shown().c_str());
            return false;
        }
        // A null shape has no vertices to wind or measure and is copied as it is.
        if (obj->nSHPType != SHPT_NULL) {
            // A copy of the struct only: its pointers still lead to the arrays of obj, so it must
            // not be freed, and only its box values serve as the old state.
            const SHPObject before = *obj;
            const int nRewound = SHPRewindObject(nullptr, obj.get());
            SHPComputeExtents(obj.get());
            std::string what;
            if (nRewound > 0)
                what = std::to_string(nRewound) + (nRewound == 1 ? " ring" : " rings") +
                       " rewound (outer rings clockwise, holes counter-clockwise)";
            // Both changes to a record go into one text, joined by "; ", so the record counts once
            // in the total.
            if (!SameBox(before, *obj))
                what += std::string(what.empty() ? "" : "; ") + "its box set to the bounds of its vertices";
            if (!what.empty())
                changes_.Record(layer_.Name(".shp") + ": record " + std::to_string(i) + ": " + what);
        }
        // -1 appends, so the kept shapes are numbered without gaps.
        if (SHPWriteObject(out, -1, obj.get()) < 0)
            throw ToolError("cannot write a new copy of " + layer_.Name(".shp") + " (record " + std::to_string(i) +
                            "): " + SHPIOGetLastErrorMessage());
        return true;
    }

    // Keep each old file as FILE.bak and move the new one into its place.
    void Replace(StagedLayer &staged, const std::vector<std::string> &changed) {
        // Three passes over the files: check them all, then make all the backups, then move the
        // new files in. A refusal on the second file therefore comes before the first has been
        // touched.
        std::vector<std::string> olds, baks;
        for (const std::string &ext : changed) {
            const std::string old = layer_.File(ext);
            struct stat st;
            if (stat(old.c_str(), &st) != 0)
                continue; // a file the layer lacked (a missing .shx)
            if (stat((old + ".bak").c_str(), &st) == 0)
                throw ToolError(old + ".bak already exists and may hold the only copy of an older file; move it "
                                      "away first");
            if (OpenForUpdateElsewhere(old))
                throw ToolError(old + " is open for update in another program; close it first");
            olds.push_back(old);
        }
        // A hard link gives the old contents a second name while the first stays in place, so the
        // layer is complete throughout this step. link() fails rather than overwrite a .bak that
        // appeared since the check.
        for (const std::string &old : olds) {
            if (link(old.c_str(), (old + ".bak").c_str()) != 0) {
                // errno is saved first, because the unlink calls may change it. They take back the
                // backups already made, so that a failed run does not leave a .bak that blocks the
                // next one.
                const int err = errno;
                for (const std::string &b : baks)
                    unlink(b.c_str());
                throw ToolError("cannot keep " + old + " as " + old + ".bak: " + ErrnoText(err));
            }
            baks.push_back(old + ".bak");
        }
        // Starts only once each old file has its backup. A .shx the layer lacked is moved in here
        // too, though it has no entry in baks.
        for (const std::string &ext : changed)
            staged.CommitAs(ext, layer_.File(ext));
        // Printed after the commits, so that changes are not announced if one of those fails.
        changes_.Print();
        std::string list;
        for (const std::string &b : baks)
            list += (list.empty() ? "" : ", ") + b;
        std::printf("%s: %lld %s written", layer_.Shown().c_str(), static_cast<long long>(changes_.Count()),
                    changes_.Count() == 1 ? "change" : "changes");
        if (!list.empty())
            std::printf("; old %s kept as %s", baks.size() == 1 ? "file" : "files", list.c_str());
        std::printf("\n");
    }

    Layer layer_;
    ShpPtr hSHP_;
    DbfPtr hDBF_;
    // The counts stay 0 when their file is absent, so loops over them do nothing.
    int nShapes_ = 0, nShapeType_ = SHPT_NULL, nRows_ = 0;
    double adfMin_[4] = {0, 0, 0, 0}, adfMax_[4] = {0, 0, 0, 0};
    static constexpr std::array<const char *, 3> kExts = {".shp", ".shx", ".dbf"};
    bool bWrote_[3] = {false, false, false}; // of kExts
    // Empty means there is nothing to say.
    std::string packNote_, indexNote_;
    std::vector<std::string> boundsNotes_;
    Changes changes_;
};

} // namespace

int RunRepair(const std::string &layer) { return Repairer(layer).Run(); }

} // namespace shpio_tool
