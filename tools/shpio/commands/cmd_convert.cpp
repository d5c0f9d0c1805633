// shpio convert IN OUT: a layer to a new layer, with the records, fields
// and coordinate system asked for, its table's texts in UTF-8 (and a .cpg
// that says so); or a CSV table with coordinates or WKT to a layer.
// Every file is written under a temporary name and moved into place when
// all of them are complete.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "plumbing/warnings.h"
#include "plumbing/ordered_ranges.h"
#include "plumbing/staged_files.h"
#include "sinks/output.h"
#include "sinks/field_names.h"
#include "sinks/schema.h"
#include "sinks/table.h"
#include "sources/csv_reader.h"
#include "sources/layer.h"
#include "sources/sources.h"
#include "sources/text_encoding.h"
#include "transforms/box_crs.h"
#include "transforms/crs.h"
#include "transforms/geojson_selection.h"
#include "transforms/where.h"

namespace shpio_tool {

namespace {

// Only the letters of s are lowered, and only A to Z, so end has to be given in lower case:
// "ROADS.CSV" matches ".csv", but no name could match ".CSV". A name shorter than end is turned
// away first, because s.size() - n would wrap around below zero.
bool EndsWithIgnoringCase(const std::string &s, const char *end) {
    const size_t n = std::strlen(end);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != end[i])
            return false;
    }
    return true;
}

// Why the library's last call failed, in its words.
std::string LastReason() {
    // The library's message comes first, and errno is read only when there is none. Call this
    // straight after the failed call, before another one can change either of them.
    const char *psz = SHPIOGetLastErrorMessage();
    return psz != nullptr && *psz != '\0' ? std::string(psz) : ErrnoText(errno);
}

// One field of the output table and where its bytes come from.
struct OutField {
    int iInput = 0;      // the input's field
    std::string name;    // UTF-8, unique, at most 10 bytes
    DBFFieldType eType = DBFT_STRING;
    int nWidth = 1;
    // Stays above 0 for DBFT_DOUBLE alone; Decide sets it to 0 for the other types.
    int nDecimals = 0;
    bool bText = false;  // re-encoded to UTF-8 (else copied byte for byte)
};

// Picks the type to create from the input's type letter. Numbers are split by their decimals: N
// with 2 decimals becomes DBFT_DOUBLE, N or F with 0 becomes DBFT_INTEGER. bText marks the fields
// that are decoded and may be widened; the others keep their bytes and their width.
DBFFieldType OutputType(char chLetter, int nDecimals, bool &bText) {
    bText = false;
    switch (chLetter) {
    case 'N':
    case 'F':
        return nDecimals > 0 ? DBFT_DOUBLE : DBFT_INTEGER;
    case 'L':
        return DBFT_LOGICAL;
    case 'D':
        return DBFT_DATE;
    default: // 'C', and types the library cannot create, kept as text
        bText = true;
        return DBFT_STRING;
    }
}

// The text of a field's bytes without the padding after it.
std::string_view Unpadded(const char *p, int nWidth) {
    // The view points into p and copies nothing, so it lasts only as long as the tuple it was cut
    // from. Leading blanks stay, as part of the value; a field of padding alone gives an empty
    // view.
    std::string_view s(p, static_cast<size_t>(nWidth));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.remove_suffix(1);
    return s;
}

// The first bytes of UTF-8 text that fit nMax, cut between characters.
size_t FitUtf8(std::string_view s, size_t nMax) {
    size_t i = 0;
    while (i < s.size()) {
        // At least one byte is counted per step, so a sequence length of 0 cannot stall the loop.
        const size_t n = std::max<size_t>(Utf8SequenceLength(s, i), 1);
        // With "né" (1 + 2 bytes) and nMax 2, i goes to 1, then 1 + 2 is over 2 and the result is
        // 1: the second character is dropped whole rather than split.
        if (i + n > nMax)
            break;
        i += n;
    }
    return i;
}

// What convert's formatting threads say: a note (Warnings::Say).
constexpr int kConvertNote = 0;

// A range of records as convert writes them: the input records kept, their
// shapes (null for a null shape) and their output rows one after the other.
struct RecordRange {
    // Entry r of records, entry r of shapes and the r-th stretch of nOutRecordLength bytes in rows
    // describe the same record; Write relies on that. Without a .shp shapes stays empty, without a
    // table rows does.
    std::vector<int> records;
    std::vector<ObjectPtr> shapes;
    std::string rows;
    std::vector<RangeNote> notes;
    // Deleted records left out of this range. They are counted here because they leave no entry in
    // records.
    int64_t nDeleted = 0;
    // Clearing keeps the capacity of the vectors, so a range that is used again need not allocate
    // its lists anew.
    void Reset() {
        records.clear();
        shapes.clear();
        rows.clear();
        notes.clear();
        nDeleted = 0;
    }
};

// What the formatting threads share; none of them changes it.
struct RecordSource {
    // The members are references and plain pointers into the converter and into locals of Write,
    // so all of those have to outlive the formatters.
    const Layer &layer;
    SHPHandle hSHP; // null for a table alone
    bool bTable;
    // Formatters are given positions from 0; nFirst is added to turn a position into a record
    // number. With nFirst 100, position 5 is record 105.
    int nShapeType, nShapes, nRows, nFirst;
    const std::vector<FieldInfo> &fields;
    const std::vector<std::string> &names;
    const TextDecoder *decoder;
    const GeoJsonSelection &selection;
    const GeoJsonFilter &filter; // --bbox, in the layer's coordinates
    const BoxInSystem &box;      // and in its own system
    const CoordinatePlan *plan;  // with shapes
    const std::vector<OutField> &outFields;
    const std::vector<int> &outOffsets; // of the output's fields in its rows
    int nOutRecordLength;               // 0 without a table
};

// The output records of ranges of input records, on one thread at a time,
// through handles of its own (as the library lets separate threads read).
class RecordFormatter : public RangeFormatter<RecordRange> {
  public:
    // Opens everything this formatter reads through: a shape reader, a table handle, a decoder and
    // a filter of its own. The decoder is made before the filter, which takes a pointer to it.
    // Without a table both pointers handed to TableWhere are null.
    explicit RecordFormatter(const RecordSource &src) : src_(src), box_(src.box) {
        if (src.hSHP) {
            reader_.reset(SHPCreateReader(src.hSHP));
            if (!reader_)
                throw std::bad_alloc();
            reprojection_ = std::make_unique<ThreadReprojection>(*src.plan);
        }
        if (src.bTable) {
            hDBF_ = OpenTable(src.layer);
            // Copied from the shared decoder so that the encoding is the same, but its flags go
            // into this formatter's notes. Write passes them on to the converter's decoder when
            // the range is taken in.
            decoder_ = std::make_unique<TextDecoder>(*src.decoder, [this](int nFlags) { notes_.Decoded(nFlags); });
        }
        where_ = std::make_unique<TableWhere>(src.selection.where, hDBF_.get(), src.fields, src.names,
                                              decoder_.get(), src.layer.Name(".dbf"));
    }

    // Points range_ and notes_ at the range to fill before the first record, since Record, Shape
    // and Row add to them without being handed the range.
    void Format(int kFirst, int kEnd, RecordRange &range) override {
        range_ = &range;
        notes_.Begin(range.notes);
        for (int k = kFirst; k < kEnd; k++)
            Record(src_.nFirst + k);
    }

    // A running total over all ranges this formatter has handled, so it is read once, after
    // RunInOrder has returned.
    int64_t ReprojectionFailures() const { return reprojection_ ? reprojection_->Failures() : 0; }

  private:
    // Kept in the range and not printed here; Write says it when the range's turn comes, which
    // keeps messages in record order whatever thread met them first.
    void Note(std::string text) { notes_.Say(kConvertNote, std::move(text)); }

    // Tests run in the order deleted, --where, --bbox. A deleted record is therefore counted as
    // such whatever the other two would say, and no shape is read for a record that --where drops.
    // Only a record that passes all three adds to the range.
    void Record(int i) {
        if (LeavesOut(hDBF_.get(), i)) {
            range_->nDeleted++;
            return;
        }
        if (!where_->Keeps(i))
            return;
        if (src_.filter.BoxMin() != nullptr) {
            SHPObject *obj = reader_ && i < src_.nShapes ? SHPReaderReadObject(reader_.get(), i) : nullptr;
            // The object still has the layer's own coordinates here, which is what both tests
            // expect. Reprojection comes later, in Shape, on an object read anew.
            if (!src_.filter.KeepsShape(obj) || (obj && !box_.Keeps(*obj))) {
                // A note is due only when the .shp should have had the record; a table row beyond
                // the last shape is left out without one.
                if (obj == nullptr && i < src_.nShapes)
                    Note(src_.layer.Name(".shp") + ": record " + std::to_string(i) + " cannot be read; left out");
                return;
            }
        }
        // From here on the record counts as kept: its shape and its row must both be added, even
        // if null, or the entries after it would be paired wrongly.
        range_->records.push_back(i);
        if (reader_)
            range_->shapes.push_back(Shape(i));
        if (src_.nOutRecordLength > 0)
            Row(i);
    }

    // The shape to write for record i; null for a null shape.
    ObjectPtr Shape(int i) {
        // The table is longer than the .shp: with 5 shapes and 7 rows, records 5 and 6 get null
        // shapes. Open has already said so, hence no note.
        if (i >= src_.nShapes)
            return nullptr;
        SHPObject *obj = SHPReaderReadObject(reader_.get(), i);
        const std::string &shp = src_.layer.Name(".shp");
        if (!obj) {
            Note(shp + ": record " + std::to_string(i) + " cannot be read; written as a null shape");
            return nullptr;
        }
        // A layer holds one shape type besides null shapes, so an object of another type cannot go
        // into the output as it is. Null shapes pass this test and are copied below.
        if (obj->nSHPType != SHPT_NULL && obj->nSHPType != src_.nShapeType) {
            Note(shp + ": record " + std::to_string(i) + " is a " + SHPTypeName(obj->nSHPType) + " in a layer of " +
                 SHPTypeName(src_.nShapeType) + "; written as a null shape");
            return nullptr;
        }
        // An object without vertices has nothing to move, so it keeps its stored extents like one
        // that is not reprojected.
        const bool bReproject = reprojection_->Reprojects() && obj->nVertices > 0;
        if (bReproject) {
            const int64_t nBefore = reprojection_->Failures();
            reprojection_->Apply(*obj);
            // Failures only grows, so a higher count means that some vertex of this very object
            // failed. One is enough: a shape with part of its vertices missing would be wrong, so
            // the whole record becomes null. Write reports the total.
            if (reprojection_->Failures() > nBefore)
                return nullptr; // no place to put it
        }
        // The reader's object is its own: a copy goes to the writing thread,
        // with the record's extents as read unless the vertices moved.
        ObjectPtr copy(SHPCreateObject(obj->nSHPType, obj->nShapeId, obj->nParts, obj->panPartStart,
                                       obj->panPartType, obj->nVertices, obj->padfX, obj->padfY, obj->padfZ,
                                       obj->padfM));
        if (!copy)
            throw std::bad_alloc();
        // SHPCreateObject works the extents out from the vertices. That is right after a
        // reprojection; otherwise the stored values are put back, so that extents that differ from
        // the computed ones come through unchanged.
        if (!bReproject) {
            copy->dfXMin = obj->dfXMin, copy->dfYMin = obj->dfYMin, copy->dfZMin = obj->dfZMin;
            copy->dfMMin = obj->dfMMin, copy->dfXMax = obj->dfXMax, copy->dfYMax = obj->dfYMax;
            copy->dfZMax = obj->dfZMax, copy->dfMMax = obj->dfMMax;
        }
        return copy;
    }

    // The output row for input record i: bytes copied, texts in UTF-8.
    void Row(int i) {
        std::string &rows = range_->rows;
        const size_t nAt = rows.size();
        // The new row starts out all blanks, which is both the "not deleted" flag and the padding
        // for texts shorter than their field. Resizing may move the buffer, so the pointer into it
        // is taken only afterwards.
        rows.resize(nAt + static_cast<size_t>(src_.nOutRecordLength), ' ');
        char *tuple = rows.data() + nAt;
        const char *in = i < src_.nRows ? DBFReadTuple(hDBF_.get(), i) : nullptr;
        if (in == nullptr) {
            if (i < src_.nRows)
                Note(src_.layer.Name(".dbf") + ": record " + std::to_string(i) +
                     " cannot be read; its values are written as null");
            // The flag byte stays blank, so a row that cannot be read, or that the table does not
            // have, is written as a live record of nulls.
            NullRow(tuple);
            return;
        }
        // Decoding uses a buffer of its own, but the tuple is the
        // library's: copy it before.
        row_.assign(in, in + hDBF_->nRecordLength);
        tuple[0] = row_[0] == '*' ? '*' : ' '; // kept with --include-deleted, flag and all
        for (size_t k = 0; k < src_.outFields.size(); k++) {
            const OutField &f = src_.outFields[k];
            char *dst = tuple + src_.outOffsets[k];
            // The library's field offsets count the deletion flag at byte 0, so they index the
            // whole copied tuple directly.
            const char *src = row_.data() + hDBF_->panFieldOffset[f.iInput];
            const int nIn = hDBF_->panFieldSize[f.iInput];
            if (!f.bText) {
                // The smaller of the two widths bounds the copy on both sides: it reads no further
                // than the input field and writes no further than the output field.
                std::memcpy(dst, src, static_cast<size_t>(std::min(nIn, f.nWidth)));
                continue;
            }
            const std::string_view text = decoder_->Decode(Unpadded(src, nIn));
            // WidenTexts has normally made room, so a cut is left for texts longer than the widest
            // field allowed. With a width of 254 and 300 bytes of text, at most 254 are kept,
            // fewer if a character straddles the limit.
            const size_t n = FitUtf8(text, static_cast<size_t>(f.nWidth));
            if (n < text.size())
                Note(src_.layer.Name(".dbf") + ": record " + std::to_string(i) + ", field " + f.name +
                     ": text of " + std::to_string(text.size()) + " bytes in UTF-8 cut to " + std::to_string(n));
            std::memcpy(dst, text.data(), n);
        }
    }

    // Fills each field with the character that the library reads as null for its type: a date of
    // width 8 becomes "00000000", a number of width 5 "*****". The deletion flag is not touched.
    void NullRow(char *tuple) const {
        for (size_t k = 0; k < src_.outFields.size(); k++) {
            const OutField &f = src_.outFields[k];
            const char chNull = f.eType == DBFT_INTEGER || f.eType == DBFT_DOUBLE ? '*'
                                : f.eType == DBFT_DATE                         ? '0'
                                : f.eType == DBFT_LOGICAL                      ? '?'
                                                                               : ' ';
            std::memset(tuple + src_.outOffsets[k], chNull, static_cast<size_t>(f.nWidth));
        }
    }

    const RecordSource &src_;
    // Tests --bbox in the box's own system, after the filter has tested it in the layer's
    // coordinates; a shape has to pass both.
    BoxTest box_;
    ReaderPtr reader_;
    // Declared before decoder_ and where_, so that it is destroyed after them: where_ holds a
    // pointer to the table and one to the decoder.
    DbfPtr hDBF_;
    std::unique_ptr<TextDecoder> decoder_;
    std::unique_ptr<TableWhere> where_;
    std::unique_ptr<ThreadReprojection> reprojection_;
    // The input tuple being converted. It is a member so that its memory is used again from row to
    // row.
    std::vector<char> row_;
    // Set by Format and good only until it returns.
    RecordRange *range_ = nullptr;
    RangeNotes notes_;
};

// The longest text of each output field in UTF-8, over ranges of input
// records, on one thread at a time, through a table of its own.
struct WidthRange {
    std::vector<size_t> widths; // per output field
    std::vector<RangeNote> notes;
    void Reset() {
        widths.clear();
        notes.clear();
    }
};

// As with RecordSource, the members refer to objects of the converter, which must not change while
// the pass runs; outFields_ is widened only after it.
struct WidthSource {
    const Layer &layer;
    int nRows, nFirst;
    const std::vector<FieldInfo> &fields;
    const std::vector<std::string> &names;
    const TextDecoder *decoder;
    const GeoJsonSelection &selection;
    const std::vector<OutField> &outFields;
};

// Applies the same deletion and --where tests as RecordFormatter and decodes the texts the same
// way, so the widths it finds fit the rows written later. The box is not tested: a record that
// --bbox drops can still widen a field, which costs space but cuts nothing.
class WidthFormatter : public RangeFormatter<WidthRange> {
  public:
    explicit WidthFormatter(const WidthSource &src) : src_(src), hDBF_(OpenTable(src.layer)) {
        decoder_ = std::make_unique<TextDecoder>(*src.decoder, [this](int nFlags) { notes_.Decoded(nFlags); });
        where_ = std::make_unique<TableWhere>(src.selection.where, hDBF_.get(), src.fields, src.names,
                                              decoder_.get(), src.layer.Name(".dbf"));
    }

    void Format(int kFirst, int kEnd, WidthRange &range) override {
        notes_.Begin(range.notes);
        // Reset leaves the list empty, so it is sized again for each range; 0 is the right start
        // for a maximum and stays for fields that are not text.
        range.widths.assign(src_.outFields.size(), 0);
        for (int i = src_.nFirst + kFirst; i < src_.nFirst + kEnd && i < src_.nRows; i++) {
            if (LeavesOut(hDBF_.get(), i) || !where_->Keeps(i))
                continue;
            const char *tuple = DBFReadTuple(hDBF_.get(), i);
            if (tuple == nullptr)
                continue; // said when the records are written
            for (size_t k = 0; k < src_.outFields.size(); k++) {
                const OutField &f = src_.outFields[k];
                if (!f.bText)
                    continue;
                const std::string_view raw = Unpadded(tuple + hDBF_->panFieldOffset[f.iInput],
                                                      hDBF_->panFieldSize[f.iInput]);
                // The decoded size counts, not the stored one: "Zürich" takes 6 bytes in Latin-1
                // and 7 in UTF-8.
                range.widths[k] = std::max(range.widths[k], decoder_->Decode(raw).size());
            }
        }
    }

  private:
    const WidthSource &src_;
    DbfPtr hDBF_;
    std::unique_ptr<TextDecoder> decoder_;
    std::unique_ptr<TableWhere> where_;
    RangeNotes notes_;
};

// Holds the state of one conversion. Run calls the steps in a fixed order, each using what the one
// before has set: Open fills the handles and counts, Decide the filters and output fields, Write
// copies the records, SideFiles adds the encoding and coordinate system.
class LayerConverter {
  public:
    LayerConverter(const std::string &in, const std::string &out, const ConvertOptions &options)
        : layer_(ResolveLayerName(in)), options_(options) {
        outBase_ = Layer(out).Base();
        if (outBase_.empty() || outBase_.back() == '/')
            throw ToolError("convert: " + out + " names no layer");
        // All five names are checked before anything is opened, including those a run may not
        // write, because SideFiles can also remove an existing .cpg or .prj.
        for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
            CheckOutputPath(outBase_ + ext, layer_.Inputs(), options.bOverwrite);
    }

    int Run() {
        Open();
        Decide();
        StagedLayer staged(outBase_);
        if (hSHP_) {
            // Both names are given to the staging before SHPCreate makes the two files from the
            // one base name.
            staged.Wrote(".shp");
            staged.Wrote(".shx");
            out_.reset(SHPCreate(staged.TempBase().c_str(), nShapeType_));
            if (!out_)
                throw ToolError(CannotOpen(outBase_ + ".shp", errno));
        }
        if (hDBF_) {
            staged.Wrote(".dbf");
            outTable_.reset(DBFCreate(staged.TempBase().c_str()));
            if (!outTable_)
                throw ToolError(CannotOpen(outBase_ + ".dbf", errno));
            // Fields are added in the order of outFields_, so the table's field k is
            // outFields_[k]; Write depends on this when it takes the offsets. All are added before
            // the first row, as the record length has to be final by then.
            for (const OutField &f : outFields_)
                if (DBFAddField(outTable_.get(), f.name.c_str(), f.eType, f.nWidth, f.nDecimals) < 0)
                    throw ToolError(outBase_ + ".dbf: cannot add the field " + f.name);
        }
        Write();
        // Closing writes out what is still held back and the final header, so its result counts as
        // much as that of the writes. The handle is released first, so that the smart pointer does
        // not close it a second time.
        if (out_ && !SHPCloseChecked(out_.release()))
            throw ToolError("cannot write " + outBase_ + ".shp: " + LastReason());
        if (outTable_ && !DBFCloseChecked(outTable_.release()))
            throw ToolError("cannot write " + outBase_ + ".dbf: " + LastReason());
        SideFiles(staged);
        // Comes after both closes and the side files. An exception on the way here skips it, so
        // the finished names are not touched by a failed run.
        staged.Commit();
        ReportLeftOut(nDeleted_);
        // Each note on a record or a vertex turns the exit code into kExitProblems, though the
        // layer has been written. Remarks printed straight to stderr, such as renamed fields, do
        // not.
        return notes_.Count() > 0 ? kExitProblems : kExitOk;
    }

  private:
    // Either file may be absent, but not both. The members that belong to an absent one keep their
    // defaults: null handles, a count of 0, no fields and no decoder.
    void Open() {
        if (layer_.Has(".shp"))
            hSHP_ = OpenShapes(layer_);
        hDBF_ = OpenTable(layer_);
        if (!hSHP_ && !hDBF_)
            throw ToolError(CannotOpen(layer_.Name(".shp"), ENOENT));
        if (hSHP_) {
            SHPGetInfo(hSHP_.get(), nullptr, &nShapeType_, adfMin_, adfMax_);
            // The count comes from what the index holds; the one SHPGetInfo could give is not
            // asked for.
            nShapes_ = IndexEntriesHeld(layer_, hSHP_.get());
        }
        if (hDBF_) {
            fields_ = TableFields(hDBF_.get());
            nRows_ = TableRowsHeld(layer_, hDBF_.get());
            const EncodingChoice encoding = ChooseEncoding(layer_, hDBF_.get(), options_.encoding);
            if (!encoding.note.empty())
                std::fprintf(stderr, "shpio: %s; texts read as %s\n", encoding.note.c_str(), encoding.name.c_str());
            decoder_ = std::make_unique<TextDecoder>(encoding, layer_.Name(".dbf"));
            // Decoded once here, since --where, the output names and the messages all use the
            // UTF-8 form.
            for (const FieldInfo &f : fields_)
                names_.emplace_back(decoder_->Decode(f.name));
        } else {
            std::fprintf(stderr, "shpio: %s not found; %s gets no table either\n", layer_.Name(".dbf").c_str(),
                         outBase_.c_str());
        }
        if (hSHP_ && hDBF_ && nRows_ != nShapes_)
            notes_.Say(layer_.Name(".dbf") + " has " + std::to_string(nRows_) + " records, " + layer_.Name(".shp") +
                       " has " + std::to_string(nShapes_) + "; the missing ones are written as null shapes or " +
                       "null values");
        // The longer of the two files decides: 5 shapes and 7 rows make 7 records, and the shorter
        // side is filled with nulls.
        nRecords_ = std::max(hSHP_ ? nShapes_ : 0, hDBF_ ? nRows_ : 0);
    }

    // What to keep, and the output's fields and coordinate system.
    void Decide() {
        if (hSHP_)
            plan_ = std::make_unique<CoordinatePlan>(layer_, options_.crs, CrsDefault::kAsStored, adfMin_, adfMax_);
        else if (!options_.crs.from.empty() || !options_.crs.to.empty() || !options_.selection.bbox.empty())
            throw ToolError("--from, --to and --bbox: " + layer_.Name(".dbf") + " is a table without shapes");
        // --bbox is in the output's system unless --bbox-crs says otherwise.
        box_ = std::make_unique<BoxInSystem>(
            layer_, options_.selection, options_.crs.from,
            BoxSystem(options_.selection.bboxCrs, options_.crs.to, plan_ && plan_->Reprojects()), adfMin_, adfMax_,
            fields_, nRecords_);
        filter_ = std::make_unique<GeoJsonFilter>(box_->ForLayer(), fields_, nRecords_);
        // The expression is checked before anything is written; each
        // formatting thread filters with a copy of its own.
        where_ = std::make_unique<TableWhere>(options_.selection.where, hDBF_.get(), fields_, names_, decoder_.get(),
                                              layer_.Name(".dbf"));
        std::vector<std::string> taken;
        std::vector<std::string> renamed;
        for (size_t f = 0; f < fields_.size(); f++) {
            if (!filter_->KeepsField(f))
                continue;
            OutField o;
            o.iInput = static_cast<int>(f);
            // A field that is not kept never gets here, so its name stays free for another one.
            o.name = UniqueFieldName(names_[f], taken);
            if (o.name != names_[f])
                renamed.push_back("\"" + names_[f] + "\" -> " + o.name);
            o.nDecimals = fields_[f].nDecimals;
            // Reads o.nDecimals, which is why that is set before.
            o.eType = OutputType(fields_[f].chLetter, o.nDecimals, o.bText);
            o.nWidth = fields_[f].nWidth;
            if (o.bText && fields_[f].chLetter != 'C')
                std::fprintf(stderr, "shpio: field %s of type %c is written as text (C)\n", o.name.c_str(),
                             fields_[f].chLetter);
            if (o.eType != DBFT_DOUBLE)
                o.nDecimals = 0;
            outFields_.push_back(o);
        }
        if (!renamed.empty()) {
            std::string text;
            for (const std::string &r : renamed)
                text += (text.empty() ? "" : ", ") + r;
            std::fprintf(stderr, "shpio: field names made into UTF-8 names of 10 bytes at most, unique: %s\n",
                         text.c_str());
        }
        // Needs the complete list of fields, so it comes last.
        WidenTexts();
    }

    // Text fields grow to hold their values in UTF-8 (to 254 bytes, what
    // dBase readers take): one pass over the kept records first.
    void WidenTexts() {
        // Without text fields the pass over the table is saved. Past this line there is at least
        // one field, so hDBF_ is open and can be used unchecked.
        if (std::none_of(outFields_.begin(), outFields_.end(), [](const OutField &f) { return f.bText; }))
            return;
        const int nFirst = filter_->First();
        // Positions end with the table's rows: from record 2 to 10 with 6 rows leaves 4. A start
        // beyond the rows would give a negative number, hence the lower bound of 0.
        const int nPositions = std::max(std::min(filter_->End(), nRows_) - nFirst, 0);
        const WidthSource source{layer_, nRows_, nFirst, fields_, names_, decoder_.get(), options_.selection,
                                 outFields_};
        const int nRange = RangeRecords(hDBF_->nRecordLength);
        std::vector<std::unique_ptr<RangeFormatter<WidthRange>>> formatters;
        for (int t = FormattersFor(nPositions, nRange); t > 0; t--)
            formatters.push_back(std::make_unique<WidthFormatter>(source));
        std::vector<size_t> widths(outFields_.size(), 0);
        RunInOrder<WidthRange>(nPositions, nRange, formatters, [&](WidthRange &range, int, int) {
            for (const RangeNote &note : range.notes)
                decoder_->Tell(note.nFlags); // the only notes the pass has
            // Each range brings its own maxima; the largest over all ranges is the width needed,
            // whichever thread found it.
            for (size_t k = 0; k < widths.size(); k++)
                widths[k] = std::max(widths[k], range.widths[k]);
        });
        // Texts grow their fields, to what dBase readers take at most.
        for (size_t k = 0; k < outFields_.size(); k++) {
            OutField &f = outFields_[k];
            if (f.bText)
                f.nWidth = static_cast<int>(std::min<size_t>(std::max<size_t>(static_cast<size_t>(f.nWidth), widths[k]),
                                                             static_cast<size_t>(kMaxTextWidth)));
        }
    }

    // Formats ranges of records on several threads and writes them here one after the other. The
    // output table must have all its fields by now, since offsets and record length are taken from
    // it.
    void Write() {
        std::vector<int> outOffsets;
        for (size_t k = 0; outTable_ && k < outFields_.size(); k++)
            outOffsets.push_back(outTable_->panFieldOffset[k]);
        // A table's record has at least the flag byte, so 0 can stand for "no table" in
        // RecordFormatter::Record.
        const int nOutRecordLength = outTable_ ? outTable_->nRecordLength : 0;
        const int nFirst = filter_->First();
        const int nPositions = std::max(filter_->End() - nFirst, 0);
        // Declared before the formatters, which keep a reference to it, and so destroyed after
        // them.
        const RecordSource source{layer_,   hSHP_.get(),       hDBF_ != nullptr, nShapeType_, nShapes_,
                                  nRows_,   nFirst,            fields_,          names_,      decoder_.get(),
                                  options_.selection,          *filter_,         *box_,       plan_.get(),
                                  outFields_,                  outOffsets,       nOutRecordLength};
        const int64_t nShpBytes = hSHP_ ? std::max<int64_t>(FileBytes(layer_.File(".shp")), 0) : 0;
        // The average size of a record over both files: 1,000,000 bytes of .shp for 10,000 shapes
        // and rows of 60 bytes give 160. The check for 0 shapes guards the division.
        const int nRange = RangeRecords((nShapes_ > 0 ? nShpBytes / nShapes_ : 0) +
                                        (hDBF_ ? hDBF_->nRecordLength : 0));
        std::vector<std::unique_ptr<RangeFormatter<RecordRange>>> formatters;
        for (int t = FormattersFor(nPositions, nRange); t > 0; t--)
            formatters.push_back(std::make_unique<RecordFormatter>(source));
        // One null shape serves all records without a shape, as writing does not use it up.
        ObjectPtr nullShape(SHPCreateObject(SHPT_NULL, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
        if (!nullShape)
            throw std::bad_alloc();
        Progress progress("convert", nPositions);
        int nOut = 0;
        RunInOrder<RecordRange>(nPositions, nRange, formatters, [&](RecordRange &range, int, int kEnd) {
            for (const RangeNote &note : range.notes) {
                if (note.nKind == kDecoderNote)
                    decoder_->Tell(note.nFlags);
                else
                    notes_.Say(note.text);
            }
            nDeleted_ += range.nDeleted;
            // Shape and row of a record are written in the same turn, so the n-th shape and the
            // n-th row of the output belong together.
            for (size_t r = 0; r < range.records.size(); r++) {
                const int i = range.records[r];
                if (out_) {
                    SHPObject *obj = range.shapes[r] ? range.shapes[r].get() : nullShape.get();
                    // An index of -1 appends, which gives the shape the same number as the row
                    // nOut below.
                    if (SHPWriteObject(out_.get(), -1, obj) < 0)
                        throw ToolError("cannot write " + outBase_ + ".shp (record " + std::to_string(i) +
                                        "): " + LastReason());
                }
                if (outTable_ && !DBFWriteTuple(outTable_.get(), nOut,
                                                range.rows.data() + r * static_cast<size_t>(nOutRecordLength)))
                    throw ToolError("cannot write " + outBase_ + ".dbf (record " + std::to_string(i) +
                                    "): " + LastReason());
                // Counts records written, not read: if input records 0, 3 and 7 are kept, they
                // become rows 0, 1 and 2.
                nOut++;
            }
            progress.Reached(kEnd);
        });
        progress.Done();
        int64_t nFailures = 0;
        for (const auto &f : formatters)
            nFailures += static_cast<const RecordFormatter &>(*f).ReprojectionFailures();
        if (nFailures > 0)
            notes_.Say(std::to_string(nFailures) + " vertices could not be reprojected to " + plan_->OutputName() +
                       "; their records are written as null shapes");
    }

    void SideFiles(StagedLayer &staged) {
        // The texts were turned into UTF-8, so the .cpg has to say that and not repeat the
        // input's. Without a table, a .cpg left from a layer being replaced would describe
        // nothing.
        if (hDBF_)
            staged.WriteSideFile(".cpg", "UTF-8");
        else
            staged.RemoveAtCommit(".cpg");
        if (plan_ && plan_->OutputIsInputPrj()) {
            // The .prj as it was, byte for byte.
            const auto text = ReadSideFile(layer_.File(".prj"), kMaxSideFileBytes);
            if (text)
                staged.WriteSideFile(".prj", *text);
        } else if (plan_ && plan_->OutputKnown()) {
            staged.WriteSideFile(".prj", plan_->OutputPrj());
        } else {
            // Also taken for a table alone, where plan_ is null. An old .prj next to the new layer
            // would claim a coordinate system that nobody has stated.
            staged.RemoveAtCommit(".prj");
        }
    }

    Layer layer_;
    // A reference: the caller's options have to live as long as the converter, as they do for the
    // temporary in RunConvert.
    const ConvertOptions &options_;
    std::string outBase_;
    ShpPtr hSHP_;
    DbfPtr hDBF_;
    int nShapeType_ = SHPT_NULL;
    double adfMin_[4] = {0, 0, 0, 0}, adfMax_[4] = {0, 0, 0, 0};
    int nShapes_ = 0, nRows_ = 0, nRecords_ = 0;
    std::vector<FieldInfo> fields_;
    std::vector<std::string> names_;
    std::unique_ptr<TextDecoder> decoder_;
    std::unique_ptr<BoxInSystem> box_;
    std::unique_ptr<GeoJsonFilter> filter_;
    std::unique_ptr<TableWhere> where_;
    std::unique_ptr<CoordinatePlan> plan_;
    std::vector<OutField> outFields_;
    ShpPtr out_;
    DbfPtr outTable_;
    int64_t nDeleted_ = 0;
    Warnings notes_;
};

// Translates the options to those of the importer and leaves the writing to ImportFeatures, so
// none of LayerConverter's steps apply to a CSV.
int ConvertCsv(const std::string &in, const std::string &out, const ConvertOptions &options) {
#if !SHPIO_TOOL_WITH_IMPORT
    (void)out;
    (void)options;
    throw ToolError("convert " + in + ": this shpio was built without simdjson (Debian: libsimdjson-dev), which "
                    "it needs to write layers from tables");
#else
    // Refused rather than ignored, since the import has no place to pass them on and the user
    // would get more than was asked for.
    if (!options.selection.fields.empty() || !options.selection.range.empty() || !options.selection.bbox.empty() ||
        !options.selection.bboxCrs.empty())
        throw ToolError("convert: --fields, --range and --bbox choose from a layer; a CSV takes --where");
    ImportOptions import;
    import.type = options.type;
    import.bOverwrite = options.bOverwrite;
    import.crs = options.crs;
    import.where = options.selection.where;
    InputBuffer input(in);
    CsvInputOptions csv;
    csv.x = options.csv.x;
    csv.y = options.csv.y;
    csv.wkt = options.csv.wkt;
    csv.encoding = options.encoding;
    std::unique_ptr<CsvReader> reader;
    // Problems found while the reader is being set up do not have the input's name put before
    // them, so it is added here. What ImportFeatures throws later passes through as it is.
    try {
        reader = std::make_unique<CsvReader>(input, csv);
    } catch (const InputError &e) {
        throw ToolError(in + ": " + e.what());
    } catch (const ToolError &e) {
        throw ToolError(in + ": " + e.what());
    }
    return ImportFeatures(*reader, in, {in}, out, import);
#endif
}

} // namespace

// The ending of IN alone decides which way is taken; the content is not looked at. Options that
// fit only the other way are errors in both branches.
int RunConvert(const std::string &in, const std::string &out, const ConvertOptions &options) {
    if (EndsWithIgnoringCase(in, ".csv") || EndsWithIgnoringCase(in, ".tsv"))
        return ConvertCsv(in, out, options);
    if (!options.type.empty() || !options.csv.x.empty() || !options.csv.y.empty() || !options.csv.wkt.empty())
        throw ToolError("convert: --type, --x, --y and --wkt-column apply to a CSV input (IN ending in .csv)");
    return LayerConverter(in, out, options).Run();
}

} // namespace shpio_tool
