// shpio csv LAYER: the table as RFC 4180 CSV (UTF-8, CRLF line ends, a
// header line with the field names, nulls empty), optionally with the
// geometry as WKT in a first column.  Works on a .dbf alone.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sinks/output.h"
#include "transforms/box_crs.h"
#include "transforms/box_records.h"
#include "transforms/rings.h"
#include "plumbing/ordered_ranges.h"
#include "plumbing/output_file.h"
#include "transforms/crs.h"
#include "transforms/geojson_selection.h"
#include "transforms/where.h"
#include "sinks/table.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

namespace {

// One CSV field (UTF-8 already): quoted when it holds a comma, a quote or a
// line break, quotes doubled.
void PutCsvField(Writer &out, std::string_view v) {
    // The text 5" pipe, steel comes out as "5"" pipe, steel". An empty value writes nothing at
    // all, which is how nulls appear.
    const bool bQuote = v.find_first_of(",\"\r\n") != std::string_view::npos;
    if (bQuote)
        out.Put('"');
    for (const char c : v) {
        if (c == '"')
            out.Put("\"\"");
        else
            out.Put(c);
    }
    if (bQuote)
        out.Put('"');
}

// Well-known text of a shape.
class WktWriter {
  public:
    // Text is appended to out, which is not cleared here. A negative nPrecision means no rounding.
    WktWriter(std::string &out, int nPrecision) : s_(out), nPrecision_(nPrecision) {}

    void Put(const SHPObject &o) {
        o_ = &o;
        const int t = o.nSHPType;
        bZ_ = TypeHasZ(t);
        // A type with Z may carry measures as well, but only Z is written then; M appears for
        // types that have M alone. Vertex follows these two flags, so the tag and the count of
        // numbers per vertex agree.
        bM_ = !bZ_ && TypeHasM(t);
        const char *dims = bZ_ ? " Z " : bM_ ? " M " : " ";
        // Nothing is appended for a null shape, so its cell is empty.
        if (t == SHPT_NULL)
            return;
        if (IsPointType(t)) {
            s_ += std::string("POINT") + dims;
            if (o.nVertices == 0) {
                s_ += "EMPTY";
                return;
            }
            s_ += '(';
            Vertex(0);
            s_ += ')';
        } else if (IsMultiPointType(t)) {
            s_ += std::string("MULTIPOINT") + dims;
            if (o.nVertices == 0) {
                s_ += "EMPTY";
                return;
            }
            s_ += '(';
            for (int i = 0; i < o.nVertices; i++) {
                // Each point has parentheses of its own: MULTIPOINT ((1 2), (3 4)).
                s_ += i > 0 ? ", (" : "(";
                Vertex(i);
                s_ += ')';
            }
            s_ += ')';
        } else if (IsPolygonType(t)) {
            Polygons(dims);
        } else if (t == SHPT_MULTIPATCH) {
            Patches();
        } else {
            // Takes every type not named above, so the caller has to rule out unknown types first,
            // as CsvFormatter::Line does.
            Lines(dims);
        }
    }

  private:
    void Number(double v) {
        if (!std::isfinite(v))
            s_ += "NaN"; // a vertex that could not be reprojected, or stored so
        else
            s_ += nPrecision_ >= 0 ? FormatRounded(v, nPrecision_) : FormatDouble(v);
    }

    void Vertex(int i) {
        Number(o_->padfX[i]);
        s_ += ' ';
        Number(o_->padfY[i]);
        if (bZ_) {
            s_ += ' ';
            Number(o_->padfZ[i]);
        }
        if (bM_) {
            s_ += ' ';
            Number(o_->padfM[i]);
        }
    }

    void Span(int nStart, int nEnd) {
        s_ += '(';
        for (int i = nStart; i < nEnd; i++) {
            if (i > nStart)
                s_ += ", ";
            Vertex(i);
        }
        s_ += ')';
    }

    // Gives part p as the half-open range s to e. With 10 vertices and starts 0 and 4, the parts
    // are 0 to 4 and 4 to 10. Clamping keeps bad starts within the arrays: starts 6 and 4 make the
    // first part 6 to 6, which is empty, and not a range running backwards.
    void PartSpan(int p, int &s, int &e) const {
        s = std::clamp(o_->panPartStart[p], 0, o_->nVertices);
        e = std::clamp(p + 1 < o_->nParts ? o_->panPartStart[p + 1] : o_->nVertices, s, o_->nVertices);
    }

    void Lines(const char *dims) {
        // Gathered before anything is written, because the keyword depends on how many parts have
        // vertices. None at all gives MULTILINESTRING EMPTY.
        std::vector<std::pair<int, int>> spans;
        for (int p = 0; p < o_->nParts; p++) {
            int s, e;
            PartSpan(p, s, e);
            if (e > s)
                spans.emplace_back(s, e);
        }
        s_ += std::string(spans.size() == 1 ? "LINESTRING" : "MULTILINESTRING") + dims;
        if (spans.empty()) {
            s_ += "EMPTY";
            return;
        }
        if (spans.size() == 1) {
            Span(spans[0].first, spans[0].second);
            return;
        }
        s_ += '(';
        for (size_t k = 0; k < spans.size(); k++) {
            if (k > 0)
                s_ += ", ";
            Span(spans[k].first, spans[k].second);
        }
        s_ += ')';
    }

    void Polygons(const char *dims) {
        // The grouping says which rings are holes of which outer ring; it names them by part
        // number, which PartRing turns back into vertices.
        const RingGrouping grouping = GroupRings(*o_);
        const std::vector<PolygonParts> &polygons = grouping.polygons;
        s_ += std::string(polygons.size() == 1 ? "POLYGON" : "MULTIPOLYGON") + dims;
        if (polygons.empty()) {
            s_ += "EMPTY";
            return;
        }
        // A single polygon has two levels of parentheses, POLYGON ((...)), and several have three,
        // MULTIPOLYGON (((...)), ((...))). This adds the outermost one.
        if (polygons.size() > 1)
            s_ += '(';
        for (size_t g = 0; g < polygons.size(); g++) {
            if (g > 0)
                s_ += ", ";
            s_ += '(';
            PartRing(polygons[g].iOuter);
            for (const int h : polygons[g].holes) {
                s_ += ", ";
                PartRing(h);
            }
            s_ += ')';
        }
        if (polygons.size() > 1)
            s_ += ')';
    }

    void PartRing(int p) {
        int s, e;
        PartSpan(p, s, e);
        Span(s, e);
    }

    // Multipatch parts as polygons: each triangle of a strip or fan, each
    // ring alone.
    void Patches() {
        // Each polygon is a list of vertex numbers, so vertices shared by triangles are not
        // copied.
        std::vector<std::vector<int>> polygons;
        for (int p = 0; p < o_->nParts; p++) {
            int s, e;
            PartSpan(p, s, e);
            const int nType = o_->panPartType[p];
            if (nType == SHPP_TRIANGLESTRIP || nType == SHPP_TRIANGLEFAN) {
                for (int i = s; i + 2 < e; i++) {
                    // For vertices 0 to 4 a strip gives 0 1 2, 1 2 3 and 2 3 4, a fan 0 1 2, 0 2 3
                    // and 0 3 4. The first vertex is repeated at the end because a WKT ring must
                    // be closed. Fewer than three vertices give no triangle.
                    const int a = nType == SHPP_TRIANGLEFAN ? s : i;
                    polygons.push_back({a, i + 1, i + 2, a});
                }
            } else if (e > s) {
                std::vector<int> ring;
                for (int i = s; i < e; i++)
                    ring.push_back(i);
                polygons.push_back(std::move(ring));
            }
        }
        // The tag is fixed, so TypeHasZ has to be true for SHPT_MULTIPATCH, or Vertex would write
        // two numbers where three are announced.
        s_ += "MULTIPOLYGON Z ";
        if (polygons.empty()) {
            s_ += "EMPTY";
            return;
        }
        s_ += '(';
        for (size_t g = 0; g < polygons.size(); g++) {
            s_ += g > 0 ? ", ((" : "((";
            for (size_t k = 0; k < polygons[g].size(); k++) {
                if (k > 0)
                    s_ += ", ";
                Vertex(polygons[g][k]);
            }
            s_ += "))";
        }
        s_ += ')';
    }

    std::string &s_;
    const int nPrecision_;
    // Set by Put and used by all the helpers; the shape need only last for that call.
    const SHPObject *o_ = nullptr;
    bool bZ_ = false, bM_ = false;
};

// What the formatting threads of one layer share; none of them changes it.
struct CsvSource {
    // Held by reference, so RunCsv keeps these objects alive until the formatters are gone.
    const Layer &layer;
    SHPHandle hSHP; // null without --wkt or --bbox
    bool bTable;
    const std::vector<FieldInfo> &fields;
    const std::vector<std::string> &names;
    const TextDecoder *decoder; // null without a table
    const GeoJsonFilter &filter;
    const BoxInSystem &box; // --bbox in another system than the layer's
    // Turns a position in the output into a record number; formatters are handed positions.
    const RecordOrder &order;
    const CoordinatePlan *coordinates; // with --wkt
    const CsvOptions &options;
    int nRows, nShapes;
};

// The lines of ranges of records, on one thread at a time, through handles
// of its own (as the library lets separate threads read).
class CsvFormatter : public RangeFormatter<TextRange> {
  public:
    explicit CsvFormatter(const CsvSource &src) : src_(src), out_(bytes_), box_(src.box) {
        if (src.hSHP) {
            reader_.reset(SHPCreateReader(src.hSHP));
            if (!reader_)
                throw std::bad_alloc();
        }
        if (src.coordinates)
            reprojection_ = std::make_unique<ThreadReprojection>(*src.coordinates);
        if (src.bTable) {
            hDBF_ = OpenTable(src.layer);
            decoder_ = std::make_unique<TextDecoder>(*src.decoder, [this](int nFlags) { notes_.Decoded(nFlags); });
            // The run is told which columns are wanted, by the same KeepsField test that picks the
            // cells in Line.
            std::vector<bool> keep(src.fields.size());
            for (size_t f = 0; f < keep.size(); f++)
                keep[f] = src.filter.KeepsField(f);
            run_ = std::make_unique<TableRun>(hDBF_.get(), src.fields, keep);
        }
        where_ = std::make_unique<TableWhere>(src.options.selection.where, hDBF_.get(), src.fields, src.names,
                                              decoder_.get(), src.layer.Name(".dbf"));
    }

    // The lines are collected in bytes_ and leave with the range. Flushing has to come before the
    // swap, or the text still held by out_ would end up in the next range.
    void Format(int kFirst, int kEnd, TextRange &range) override {
        notes_.Begin(range.notes);
        ReadRun(kFirst, kEnd);
        for (int k = kFirst; k < kEnd; k++)
            Line(src_.order.At(k));
        out_.Flush();
        range.bytes.swap(bytes_); // the range's old buffer comes back cleared
    }

    // These totals belong to the formatter and not to a range, so they need no lock; RunCsv adds
    // them up after the last range.
    int64_t nUnreadable = 0;
    int64_t nDeleted = 0;
    int64_t nNulled = 0; // values that are no number or no date
    int64_t ReprojectionFailures() const { return reprojection_ ? reprojection_->Failures() : 0; }

  private:
    void ReadRun(int kFirst, int kEnd) {
        // For an empty range kEnd - 1 would lie before kFirst and ask for a position that is not
        // part of it.
        if (run_ && kEnd > kFirst)
            run_->ReadVisited(src_.order.At(kFirst), src_.order.At(kEnd - 1), kEnd - kFirst, src_.nRows);
    }

    bool LeftOut(int i) const { return run_ ? run_->LeavesOut(hDBF_.get(), i) : LeavesOut(hDBF_.get(), i); }

    // Field f of record i as CSV text; false when the record cannot be read.
    bool Value(int i, size_t f) {
        if (run_ && run_->Holds(i)) {
            if (!run_->Readable(i))
                return false;
            bool bNull = false;
            const std::string_view stored = run_->Text(i, f, bNull);
            CsvValueOf(stored, bNull, src_.fields[f], text_, &nNulled);
            return true;
        }
        return CsvValue(hDBF_.get(), i, static_cast<int>(f), src_.fields[f], text_, &nNulled);
    }

    // Writes one line, or nothing for a record left out. The line always has a cell for each
    // column of the header, empty if need be, so that the columns stay aligned.
    void Line(int i) {
        if (LeftOut(i)) {
            nDeleted++;
            return;
        }
        if (!where_->Keeps(i))
            return;
        SHPObject *obj = reader_ && i < src_.nShapes ? SHPReaderReadObject(reader_.get(), i) : nullptr;
        // The box is met in the layer's own coordinates, before any
        // reprojection.
        if (src_.filter.BoxMin() != nullptr && (!src_.filter.KeepsShape(obj) || (obj && !box_.Keeps(*obj)))) {
            nUnreadable += obj ? 0 : 1;
            return;
        }
        bool bFirst = true;
        if (src_.options.bWkt) {
            text_.clear();
            // A row beyond the last shape gets an empty cell and is not counted as unreadable;
            // RunCsv has already reported the differing counts.
            if (i < src_.nShapes) {
                if (obj && IsKnownType(obj->nSHPType)) {
                    // Changes the object in place, which is why the box was tested before.
                    reprojection_->Apply(*obj);
                    WktWriter(text_, src_.options.nPrecision).Put(*obj);
                } else
                    nUnreadable++;
            }
            PutCsvField(out_, text_);
            bFirst = false;
        }
        // Once a value fails, the rest of the row is left empty and the record is counted a single
        // time. The commas are still written.
        bool bReadable = i < src_.nRows;
        for (size_t f = 0; f < src_.fields.size(); f++) {
            if (!src_.filter.KeepsField(f))
                continue;
            if (!bFirst)
                out_.Put(',');
            bFirst = false;
            if (bReadable && !Value(i, f)) {
                bReadable = false;
                nUnreadable++;
            }
            if (bReadable)
                PutCsvField(out_, decoder_->Decode(text_));
        }
        out_.Put("\r\n");
    }

    const CsvSource &src_;
    ReaderPtr reader_;
    DbfPtr hDBF_;
    std::unique_ptr<TableRun> run_;
    std::unique_ptr<TextDecoder> decoder_;
    std::unique_ptr<TableWhere> where_;
    std::unique_ptr<ThreadReprojection> reprojection_;
    // Must stay above out_, which is built on it: members are constructed in the order they are
    // declared.
    std::string bytes_;
    Writer out_;
    BoxTest box_;
    // Scratch space for the WKT and then for each value in turn; the content is good only until
    // the next cell.
    std::string text_;
    RangeNotes notes_;
};

// Records per range: about kRangeBytes of the layer's files.
int CsvRangeRecords(const Layer &layer, int nShapes, DBFHandle hDBF, bool bShapes) {
    // Without bShapes the .shp does not count towards the size of a record, only the table's row
    // does.
    const int64_t nShpBytes = bShapes ? std::max<int64_t>(FileBytes(layer.File(".shp")), 0) : 0;
    const int64_t nRow = hDBF ? hDBF->nRecordLength : 0;
    // A .shp of 500,000 bytes with 1,000 shapes and rows of 100 bytes makes 600 bytes per record.
    // With no shapes the division is skipped.
    return RangeRecords(nShapes > 0 ? nShpBytes / nShapes + nRow : nRow);
}

} // namespace

// Checks the options and files first, then opens the output, writes the header, and lets the
// formatters make the lines. Problems with single records do not stop it; they are counted and
// change the exit code.
int RunCsv(const std::string &name, const CsvOptions &options) {
    const Layer layer(name);
    const bool bHasShapes = layer.Has(".shp");
    DbfPtr hDBF = OpenTable(layer);
    ShpPtr hSHP;
    const bool bBox = !options.selection.bbox.empty();
    // Shapes are opened only when something needs them, so a plain export works from the .dbf
    // alone. A missing table leads here as well, to choose the fitting message.
    if (options.bWkt || !hDBF || bBox) {
        if (!bHasShapes && !hDBF)
            throw ToolError(CannotOpen(layer.Name(".dbf"), ENOENT));
        if (!options.bWkt && !hDBF)
            throw ToolError(layer.Name(".dbf") + " not found; the layer has no table (--wkt writes its shapes)");
        // At this point --wkt is off and the table is open, so only --bbox can have led here.
        if (!bHasShapes && !options.bWkt)
            throw ToolError("--bbox selects records by their shapes, and " + layer.Name(".shp") + " is not there");
        hSHP = OpenShapes(layer);
    }
    if (!options.bWkt && (!options.crs.from.empty() || !options.crs.to.empty() || options.nPrecision >= 0))
        throw ToolError("--from, --to and --precision apply to the WKT column, which --wkt asks for");
    std::unique_ptr<CoordinatePlan> coordinates;
    double adfMin[4] = {0, 0, 0, 0}, adfMax[4] = {0, 0, 0, 0};
    if (hSHP)
        SHPGetInfo(hSHP.get(), nullptr, nullptr, adfMin, adfMax);
    // Stays null without --wkt, and then no formatter reprojects anything.
    if (options.bWkt)
        coordinates = std::make_unique<CoordinatePlan>(layer, options.crs, CrsDefault::kAsStored, adfMin, adfMax);
    const std::vector<FieldInfo> fields = hDBF ? TableFields(hDBF.get()) : std::vector<FieldInfo>();
    const int nRows = hDBF ? TableRowsHeld(layer, hDBF.get()) : 0;
    const int nShapes = hSHP ? IndexEntriesHeld(layer, hSHP.get()) : 0;
    int rc = kExitOk;
    // If the header says 100 records and the file holds 80, rows 0 to 79 are written and the exit
    // code tells of the loss.
    if (hDBF && nRows < DBFGetRecordCount(hDBF.get())) {
        std::fprintf(stderr, "shpio: %s holds %d of the %d records its header promises; the rest are left out\n",
                     layer.Name(".dbf").c_str(), nRows, DBFGetRecordCount(hDBF.get()));
        rc = kExitProblems;
    }
    // Noticed only when the shapes were opened; an export of the table alone does not look at
    // them.
    if (hDBF && hSHP && nRows != nShapes) {
        std::fprintf(stderr, "shpio: %s has %d records, %s has %d\n", layer.Name(".dbf").c_str(), nRows,
                     layer.Name(".shp").c_str(), nShapes);
        rc = kExitProblems;
    }
    // With 5 rows and 7 shapes there are 7 lines at most, the last two with empty table cells.
    const int nRecords = std::max(nRows, nShapes);

    // Texts in the layer's code page, as geojson and dump read them.
    std::unique_ptr<TextDecoder> decoder;
    if (hDBF) {
        const EncodingChoice encoding = ChooseEncoding(layer, hDBF.get(), options.encoding);
        if (!encoding.note.empty())
            std::fprintf(stderr, "shpio: %s; texts read as %s\n", encoding.note.c_str(), encoding.name.c_str());
        decoder = std::make_unique<TextDecoder>(encoding, layer.Name(".dbf"));
    }
    std::vector<std::string> names; // field names in UTF-8
    // Without a table the list is empty, so the null decoder is not used.
    for (const FieldInfo &f : fields)
        names.emplace_back(decoder->Decode(f.name));
    // --bbox is in the system of the WKT column unless --bbox-crs says
    // otherwise.
    const BoxInSystem box(layer, options.selection, options.crs.from,
                          BoxSystem(options.selection.bboxCrs, options.crs.to,
                                    coordinates && coordinates->Reprojects()),
                          adfMin, adfMax, fields, nRecords);
    const GeoJsonFilter filter(box.ForLayer(), fields, nRecords);
    // The expression is checked before anything is written; each
    // formatting thread filters with a copy of its own.
    const TableWhere where(options.selection.where, hDBF.get(), fields, names, decoder.get(), layer.Name(".dbf"));

    // Opened after the checks above, so a wrong option or expression ends the run before there is
    // any output.
    OutputFile file(options.outPath, layer.Inputs());
    Writer out(file.Stream());
    bool bFirst = true;
    if (options.bWkt) {
        PutCsvField(out, "WKT");
        bFirst = false;
    }
    // The same order and the same KeepsField test as in CsvFormatter::Line: WKT first, then the
    // kept fields. Change one and the other has to follow, or cells end up under the wrong names.
    for (size_t f = 0; f < fields.size(); f++) {
        if (!filter.KeepsField(f))
            continue;
        if (!bFirst)
            out.Put(',');
        bFirst = false;
        PutCsvField(out, names[f]);
    }
    out.Put("\r\n");
    const RecordOrder order(layer, hSHP.get(), filter);
    // Placed before the formatters so that it outlives them, since each keeps a reference to it.
    const CsvSource source{layer,  hSHP.get(), hDBF != nullptr,   fields,  names, decoder.get(),
                           filter, box,        order,             coordinates.get(), options, nRows, nShapes};
    const int nRange = CsvRangeRecords(layer, nShapes, hDBF.get(), options.bWkt);
    std::vector<std::unique_ptr<RangeFormatter<TextRange>>> formatters;
    for (int t = FormattersFor(order.Size(), nRange); t > 0; t--)
        formatters.push_back(std::make_unique<CsvFormatter>(source));
    Progress progress("csv", order.Size());
    RunInOrder<TextRange>(order.Size(), nRange, formatters, [&](TextRange &range, int, int kEnd) {
        for (const RangeNote &note : range.notes)
            decoder->Tell(note.nFlags); // the only notes the lines have
        // Ranges arrive in output order, so their bytes can be appended as they are.
        out.PutBlock(range.bytes);
        progress.Reached(kEnd);
    });
    progress.Done();
    int64_t nUnreadable = 0, nDeleted = 0, nNulled = 0, nFailures = 0;
    for (const auto &f : formatters) {
        const auto &formatter = static_cast<const CsvFormatter &>(*f);
        nUnreadable += formatter.nUnreadable;
        nDeleted += formatter.nDeleted;
        nNulled += formatter.nNulled;
        nFailures += formatter.ReprojectionFailures();
    }
    // Only a formatter with a reprojection reports failures, so coordinates is not null here.
    if (nFailures > 0) {
        std::fprintf(stderr, "shpio: %lld vertices could not be reprojected to %s; their coordinates are written as NaN\n",
                     static_cast<long long>(nFailures), coordinates->OutputName().c_str());
        rc = kExitProblems;
    }
    // Closing passes on the last buffered bytes, so a full disk may show only now. It has to
    // succeed before Commit.
    if (!out.Close())
        throw ToolError("cannot write " + file.Name() + ": " + ErrnoText(errno));
    file.Commit();
    ReportLeftOut(nDeleted);
    // Values that became empty cells are reported but leave the exit code alone, unlike records
    // that could not be read.
    ReportNulled(nNulled, layer.Shown(), "empty cells");
    if (nUnreadable > 0) {
        std::fprintf(stderr, "shpio: %lld %s could not be read; their cells are empty (shpio check %s says why)\n",
                     static_cast<long long>(nUnreadable), nUnreadable == 1 ? "record" : "records",
                     layer.Shown().c_str());
        rc = kExitProblems;
    }
    return rc;
}

} // namespace shpio_tool
