// shpio geojson LAYER: the layer as an RFC 7946 FeatureCollection, written
// one feature at a time, so memory stays bounded by the largest record.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "plumbing/warnings.h"
#include "transforms/crs.h"
#include "transforms/crs_area.h"
#include "transforms/box_crs.h"
#include "transforms/box_records.h"
#include "transforms/geojson_selection.h"
#include "sources/layer.h"
#include "sinks/output.h"
#include "plumbing/ordered_ranges.h"
#include "plumbing/output_file.h"
#include "transforms/rings.h"
#include "transforms/where.h"
#include "sinks/table.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

namespace {

class GeometryWriter {
  public:
    GeometryWriter(Writer &out, int nPrecision) : out_(out), nPrecision_(nPrecision) {}

    // The geometry member's value for a shape.
    void Put(const SHPObject &obj) {
        obj_ = &obj;
        bZ_ = TypeHasZ(obj.nSHPType);
        const int t = obj.nSHPType;
        if (IsPointType(t) && obj.nVertices > 0) {
            out_.Put("{\"type\":\"Point\",\"coordinates\":");
            Position(0);
        } else if (IsMultiPointType(t) || IsPointType(t)) {
            out_.Put("{\"type\":\"MultiPoint\",\"coordinates\":[");
            for (int i = 0; i < obj.nVertices; i++) {
                if (i > 0)
                    out_.Put(',');
                Position(i);
            }
            out_.Put(']');
        } else if (t == SHPT_ARC || t == SHPT_ARCZ || t == SHPT_ARCM) {
            Lines();
        } else if (IsPolygonType(t)) {
            Polygons();
        } else {
            MultiPatch();
        }
        out_.Put('}');
    }

  private:
    void Number(double v) {
        if (std::isfinite(v) && nPrecision_ >= 0)
            out_.Rounded(v, nPrecision_);
        else if (std::isfinite(v))
            out_.Double(v);
        else
            out_.Put("null"); // JSON has no NaN or infinity
    }

    void Position(int i) {
        out_.Put('[');
        Number(obj_->padfX[i]);
        out_.Put(',');
        Number(obj_->padfY[i]);
        if (bZ_) {
            out_.Put(',');
            Number(obj_->padfZ[i]);
        }
        out_.Put(']');
    }

    // Vertex span of part p, clipped to the vertices.
    void PartSpan(int p, int &nStart, int &nEnd) const {
        nStart = std::max(obj_->panPartStart[p], 0);
        nEnd = std::min(p + 1 < obj_->nParts ? obj_->panPartStart[p + 1] : obj_->nVertices, obj_->nVertices);
    }

    void Lines() {
        int nLines = 0;
        for (int p = 0; p < obj_->nParts; p++) {
            int s, e;
            PartSpan(p, s, e);
            nLines += e > s ? 1 : 0;
        }
        out_.Put(nLines == 1 ? "{\"type\":\"LineString\",\"coordinates\":" : "{\"type\":\"MultiLineString\","
                                                                               "\"coordinates\":[");
        bool bFirst = true;
        for (int p = 0; p < obj_->nParts; p++) {
            int s, e;
            PartSpan(p, s, e);
            if (e <= s)
                continue; // an empty part holds nothing to keep
            if (!bFirst)
                out_.Put(',');
            bFirst = false;
            out_.Put('[');
            for (int i = s; i < e; i++) {
                if (i > s)
                    out_.Put(',');
                Position(i);
            }
            out_.Put(']');
        }
        if (nLines != 1)
            out_.Put(']');
    }

    // One ring through the vertices idx, wound counter-clockwise when it
    // is an outer ring and clockwise when a hole, and closed.
    void RingOf(const std::vector<int> &idx, bool bOuter) {
        const size_t n = idx.size();
        double dfArea2 = 0.0;
        for (size_t k = 0; k < n; k++) {
            const int i = idx[k], j = idx[(k + 1) % n];
            dfArea2 += obj_->padfX[i] * obj_->padfY[j] - obj_->padfY[i] * obj_->padfX[j];
        }
        const bool bReverse = bOuter ? dfArea2 < 0 : dfArea2 > 0;
        const int a = idx.front(), b = idx.back();
        const bool bClosed = obj_->padfX[a] == obj_->padfX[b] && obj_->padfY[a] == obj_->padfY[b] &&
                             (!bZ_ || obj_->padfZ[a] == obj_->padfZ[b]);
        out_.Put('[');
        for (size_t k = 0; k < n; k++) {
            if (k > 0)
                out_.Put(',');
            Position(idx[bReverse ? n - 1 - k : k]);
        }
        if (!bClosed || n == 1) {
            out_.Put(',');
            Position(bReverse ? b : a);
        }
        out_.Put(']');
    }

    void PartRing(int p, bool bOuter) {
        int s, e;
        PartSpan(p, s, e);
        scratch_.resize(static_cast<size_t>(e - s));
        for (int k = s; k < e; k++)
            scratch_[static_cast<size_t>(k - s)] = k;
        RingOf(scratch_, bOuter);
    }

    void PolygonsHeader(size_t nPolygons) {
        out_.Put(nPolygons == 1 ? "{\"type\":\"Polygon\",\"coordinates\":" : "{\"type\":\"MultiPolygon\","
                                                                               "\"coordinates\":[");
    }

    void Polygons() {
        const RingGrouping grouping = GroupRings(*obj_);
        const std::vector<PolygonParts> &polygons = grouping.polygons;
        PolygonsHeader(polygons.size());
        for (size_t g = 0; g < polygons.size(); g++) {
            if (g > 0)
                out_.Put(',');
            out_.Put('[');
            PartRing(polygons[g].iOuter, true);
            for (const int h : polygons[g].holes) {
                out_.Put(',');
                PartRing(h, false);
            }
            out_.Put(']');
        }
        if (polygons.size() != 1)
            out_.Put(']');
    }

    // Multipatch parts become polygons: each triangle of a strip or a fan
    // its own, an outer ring (or first ring) with the inner rings (or
    // rings) that follow it, and any other ring alone.
    void MultiPatch() {
        std::vector<std::vector<std::vector<int>>> polygons;
        bool bOpenGroup = false; // the last polygon takes holes
        int nHoleType = -1;
        for (int p = 0; p < obj_->nParts; p++) {
            int s, e;
            PartSpan(p, s, e);
            if (e <= s)
                continue;
            const int nType = obj_->panPartType[p];
            if (nType == SHPP_TRIANGLESTRIP || nType == SHPP_TRIANGLEFAN) {
                for (int i = s; i + 2 < e; i++) {
                    const int a = nType == SHPP_TRIANGLEFAN ? s : i;
                    polygons.push_back({{a, i + 1, i + 2}});
                }
                bOpenGroup = false;
                continue;
            }
            std::vector<int> ring;
            for (int i = s; i < e; i++)
                ring.push_back(i);
            if (bOpenGroup && nType == nHoleType) {
                polygons.back().push_back(std::move(ring));
                continue;
            }
            polygons.push_back({std::move(ring)});
            bOpenGroup = nType == SHPP_OUTERRING || nType == SHPP_FIRSTRING;
            nHoleType = nType == SHPP_OUTERRING ? SHPP_INNERRING : SHPP_RING;
        }
        PolygonsHeader(polygons.size());
        for (size_t g = 0; g < polygons.size(); g++) {
            if (g > 0)
                out_.Put(',');
            out_.Put('[');
            for (size_t r = 0; r < polygons[g].size(); r++) {
                if (r > 0)
                    out_.Put(',');
                RingOf(polygons[g][r], r == 0);
            }
            out_.Put(']');
        }
        if (polygons.size() != 1)
            out_.Put(']');
    }

    Writer &out_;
    const int nPrecision_;
    const SHPObject *obj_ = nullptr;
    bool bZ_ = false;
    std::vector<int> scratch_;
};

} // namespace

// The output of geojson --merge: one collection for several layers.
struct MergedOutput {
    std::unique_ptr<OutputFile> file;
    std::unique_ptr<Writer> out;
    bool bStarted = false; // the collection's head is written
    int64_t nWritten = 0;  // features so far, of every layer
    std::string schema;    // the first layer's properties and their kinds
    std::string first;     // that layer, for messages
};

namespace {

// A layer's properties as GeoJSON types them: "NAME (text), POP (number)".
std::string SchemaOf(const std::vector<FieldInfo> &fields, const std::vector<std::string> &names,
                     const GeoJsonFilter &filter) {
    std::string s;
    for (size_t f = 0; f < fields.size(); f++) {
        if (!filter.KeepsField(f))
            continue;
        const DBFFieldType t = fields[f].eType;
        const char *kind = t == DBFT_INTEGER || t == DBFT_DOUBLE ? "number"
                           : t == DBFT_LOGICAL                   ? "true/false"
                           : t == DBFT_DATE                      ? "date"
                                                                 : "text";
        s += (s.empty() ? "" : ", ") + names[f] + " (" + kind + ")";
    }
    return s.empty() ? std::string("no properties") : s;
}

int WriteGeoJson(const std::string &name, const GeoJsonOptions &options, MergedOutput *merged);
void FinishGeoJson(Writer &out, OutputFile &file);

// What the formatting threads say beside their decoders: a warning.
constexpr int kWarningNote = 0;

// What the formatting threads of one layer share; none of them changes it.
struct FeatureSource {
    const Layer &layer;
    SHPHandle hSHP;    // read through a reader of each thread's own
    bool bTable;       // each thread opens the table for itself
    const std::vector<FieldInfo> &fields;
    const std::vector<std::string> &names;
    const TextDecoder *decoder; // null without a table
    const GeoJsonFilter &filter;
    const BoxInSystem &box; // --bbox in another system than the layer's
    const RecordOrder &order;
    const CoordinatePlan &coordinates;
    const GeoJsonOptions &options;
    int nRowsHeld;
};

// The features of ranges of records, on one thread at a time, through
// handles of its own (as the library lets separate threads read).
class FeatureFormatter : public RangeFormatter<TextRange> {
  public:
    explicit FeatureFormatter(const FeatureSource &src)
        : src_(src), shp_(src.layer.Name(".shp")), dbf_(src.layer.Name(".dbf")), reader_(SHPCreateReader(src.hSHP)),
          out_(bytes_), geometry_(out_, src.options.nPrecision), reprojection_(src.coordinates), box_(src.box) {
        if (!reader_)
            throw std::bad_alloc();
        if (src.bTable) {
            hDBF_ = OpenTable(src.layer);
            decoder_ = std::make_unique<TextDecoder>(*src.decoder, [this](int nFlags) { notes_.Decoded(nFlags); });
            std::vector<bool> keep(src.fields.size());
            for (size_t f = 0; f < keep.size(); f++)
                keep[f] = src.filter.KeepsField(f);
            run_ = std::make_unique<TableRun>(hDBF_.get(), src.fields, keep);
        }
        where_ = std::make_unique<TableWhere>(src.options.selection.where, hDBF_.get(), src.fields, src.names,
                                              decoder_.get(), dbf_);
    }

    void Format(int kFirst, int kEnd, TextRange &range) override {
        range_ = &range;
        notes_.Begin(range.notes);
        ReadRun(kFirst, kEnd);
        for (int k = kFirst; k < kEnd; k++)
            Feature(src_.order.At(k));
        out_.Flush();
        range.bytes.swap(bytes_); // the range's old buffer comes back cleared
    }

    int64_t nUnreadable = 0; // records, each counted once, as dump does
    int64_t nDeleted = 0;
    int64_t nNulled = 0; // values that are no number or no date
    int64_t ReprojectionFailures() const { return reprojection_.Failures(); }

  private:
    void Warn(std::string text) { notes_.Say(kWarningNote, std::move(text)); }

    void ReadRun(int kFirst, int kEnd) {
        if (run_ && kEnd > kFirst)
            run_->ReadVisited(src_.order.At(kFirst), src_.order.At(kEnd - 1), kEnd - kFirst, src_.nRowsHeld);
    }

    bool LeftOut(int i) const { return run_ ? run_->LeavesOut(hDBF_.get(), i) : LeavesOut(hDBF_.get(), i); }

    // Field f of record i as JSON; false (null written) when the record
    // cannot be read.
    bool Value(int i, size_t f) {
        if (run_ && run_->Holds(i)) {
            if (!run_->Readable(i)) {
                out_.Put("null");
                return false;
            }
            bool bNull = false;
            const std::string_view stored = run_->Text(i, f, bNull);
            PutJsonValueOf(out_, stored, bNull, src_.fields[f], decoder_.get(), &nNulled);
            return true;
        }
        return PutJsonValue(out_, hDBF_.get(), i, static_cast<int>(f), src_.fields[f], decoder_.get(), &nNulled);
    }

    void Feature(int i) {
        const GeoJsonFilter &filter = src_.filter;
        if (LeftOut(i)) {
            nDeleted++;
            return;
        }
        if (!where_->Keeps(i))
            return;
        bool bUnreadable = false;
        SHPObject *obj = SHPReaderReadObject(reader_.get(), i);
        // The box is met in the layer's own coordinates, before any
        // reprojection, and then in its own system.
        if (!filter.KeepsShape(obj)) {
            if (!obj) {
                Warn(shp_ + ": record " + std::to_string(i) + " cannot be read; left out");
                nUnreadable++;
            }
            return;
        }
        if (obj && !box_.Keeps(*obj))
            return;
        range_->nItems++;
        out_.Put(!filter.Lines() ? ",\n{\"type\":\"Feature\",\"geometry\":" : "{\"type\":\"Feature\",\"geometry\":");
        if (!obj) {
            Warn(shp_ + ": record " + std::to_string(i) + " cannot be read; written with a null geometry");
            out_.Put("null");
            bUnreadable = true;
        } else if (obj->nSHPType == SHPT_NULL) {
            out_.Put("null");
        } else if (!IsKnownType(obj->nSHPType)) {
            Warn(shp_ + ": record " + std::to_string(i) + " has the unknown shape type " +
                 std::to_string(obj->nSHPType) + "; written with a null geometry");
            out_.Put("null");
            bUnreadable = true;
        } else {
            reprojection_.Apply(*obj);
            geometry_.Put(*obj);
        }
        out_.Put(",\"properties\":");
        if (!hDBF_ || i >= src_.nRowsHeld) {
            out_.Put(hDBF_ ? "null" : "{}");
        } else if (!Properties(i)) {
            Warn(dbf_ + ": record " + std::to_string(i) + " cannot be read; its properties are null");
            bUnreadable = true;
        }
        out_.Put(filter.Lines() ? "}\n" : "}");
        nUnreadable += bUnreadable ? 1 : 0;
    }

    // False when the record cannot be read (its values are then null).
    bool Properties(int i) {
        out_.Put('{');
        bool bReadable = true;
        bool bFirstField = true;
        for (size_t f = 0; f < src_.fields.size(); f++) {
            if (!src_.filter.KeepsField(f))
                continue;
            if (!bFirstField)
                out_.Put(',');
            bFirstField = false;
            PutJsonString(out_, src_.names[f]);
            out_.Put(':');
            if (bReadable)
                bReadable = Value(i, f);
            else
                out_.Put("null");
        }
        out_.Put('}');
        return bReadable;
    }

    const FeatureSource &src_;
    const std::string shp_, dbf_;
    ReaderPtr reader_;
    DbfPtr hDBF_;
    std::unique_ptr<TableRun> run_;
    std::unique_ptr<TextDecoder> decoder_;
    std::unique_ptr<TableWhere> where_;
    std::string bytes_;
    Writer out_;
    GeometryWriter geometry_;
    ThreadReprojection reprojection_;
    BoxTest box_;
    TextRange *range_ = nullptr;
    RangeNotes notes_;
};

// Records per range: about kRangeBytes of the layer's files.
int TextRangeRecords(const Layer &layer, int nShapes, DBFHandle hDBF) {
    const int64_t nShpBytes = std::max<int64_t>(FileBytes(layer.File(".shp")), 0);
    const int64_t nRow = hDBF ? hDBF->nRecordLength : 0;
    return RangeRecords(nShapes > 0 ? nShpBytes / nShapes + nRow : nRow);
}

} // namespace

int RunGeoJson(const std::string &name, const GeoJsonOptions &options) { return WriteGeoJson(name, options, nullptr); }

namespace {

// The features of one layer, to a file of their own or (merged) into one
// collection with others.
int WriteGeoJson(const std::string &name, const GeoJsonOptions &options, MergedOutput *merged) {
    const Layer layer(name);
    const std::string shp = layer.Name(".shp");
    ShpPtr hSHP = OpenShapes(layer);
    DbfPtr hDBF = OpenTable(layer);
    int nShapes = 0;
    double adfMin[4], adfMax[4];
    SHPGetInfo(hSHP.get(), &nShapes, nullptr, adfMin, adfMax);
    std::vector<FieldInfo> fields;
    std::vector<std::string> names; // field names in UTF-8
    int nRows = 0;
    std::unique_ptr<TextDecoder> decoder;
    if (hDBF) {
        fields = TableFields(hDBF.get());
        nRows = DBFGetRecordCount(hDBF.get());
        const EncodingChoice encoding = ChooseEncoding(layer, hDBF.get(), options.encoding);
        if (!encoding.note.empty())
            std::fprintf(stderr, "shpio: %s; texts read as %s\n", encoding.note.c_str(), encoding.name.c_str());
        decoder = std::make_unique<TextDecoder>(encoding, layer.Name(".dbf"));
        for (const FieldInfo &f : fields)
            names.emplace_back(decoder->Decode(f.name));
    }

    // The expression is checked before anything is written; each
    // formatting thread filters with a copy of its own.
    const TableWhere where(options.selection.where, hDBF.get(), fields, names, decoder.get(), layer.Name(".dbf"));

    // The output is refused first when it is an input; nothing is written
    // before the coordinate system is understood.
    std::unique_ptr<OutputFile> ownFile;
    if (!merged)
        ownFile = std::make_unique<OutputFile>(options.outPath, layer.Inputs());
    CoordinatePlan coordinates(layer, options.crs, CrsDefault::kWgs84, adfMin, adfMax);
    if (!options.crs.to.empty() && !coordinates.OutputIsWgs84() && !(merged && merged->bStarted))
        std::fprintf(stderr, "shpio: --to: coordinates written in %s, not in WGS 84 longitude/latitude, so the output "
                             "is not RFC 7946\n",
                     coordinates.OutputName().c_str());
    std::unique_ptr<Writer> ownOut;
    if (!merged)
        ownOut = std::make_unique<Writer>(ownFile->Stream());
    OutputFile &file = merged ? *merged->file : *ownFile;
    Writer &out = merged ? *merged->out : *ownOut;
    Warnings warnings;
    // Coordinates that cannot be in the system the .prj names are said
    // before anything is written.
    if (const std::string why = nShapes > 0 ? LayerAreaOfUseProblem(layer, adfMin, adfMax, options.crs.from) : ""; !why.empty())
        warnings.Say(why);
    if (!hDBF)
        std::fprintf(stderr, "shpio: %s not found; the features have no properties\n", layer.Name(".dbf").c_str());
    else if (nRows != nShapes)
        warnings.Say(layer.Name(".dbf") + " has " + std::to_string(nRows) + " records, " + shp + " has " +
                     std::to_string(nShapes));
    // Records whose index entry or table row the files do not hold are
    // left out (or get null properties), with one warning for all of them.
    const int nShapesHeld = IndexEntriesHeld(layer, hSHP.get());
    if (nShapesHeld < nShapes)
        warnings.Say(layer.Name(".shx") + " holds index entries for " + std::to_string(nShapesHeld) + " of the " +
                     std::to_string(nShapes) + " records its header promises; the rest are left out");
    const int nRowsHeld = hDBF ? TableRowsHeld(layer, hDBF.get()) : 0;
    if (hDBF && nRowsHeld < nRows)
        warnings.Say(layer.Name(".dbf") + " holds " + std::to_string(nRowsHeld) + " of the " + std::to_string(nRows) +
                     " records its header promises; the others get null properties");

    // --bbox is in the output's system unless --bbox-crs says otherwise.
    const BoxInSystem box(layer, options.selection, options.crs.from,
                          BoxSystem(options.selection.bboxCrs, options.crs.to.empty() ? "EPSG:4326" : options.crs.to,
                                    coordinates.Reprojects()),
                          adfMin, adfMax, fields, nShapesHeld);
    const GeoJsonFilter filter(box.ForLayer(), fields, nShapesHeld);
    if (merged) {
        // One collection holds features of one schema.
        const std::string schema = SchemaOf(fields, names, filter);
        if (merged->first.empty()) {
            merged->schema = schema;
            merged->first = layer.Shown();
        } else if (schema != merged->schema) {
            throw ToolError("--merge: the properties of " + layer.Shown() + " (" + schema + ") are not those of " +
                            merged->first + " (" + merged->schema + "); without --merge each layer has a file of "
                            "its own, and --fields chooses properties they share");
        }
    }
    if (!filter.Lines() && !(merged && merged->bStarted)) {
        // Older readers take a system other than WGS 84 from the crs
        // member that RFC 7946 dropped.
        const std::string urn = options.crs.to.empty() ? std::string() : coordinates.OutputUrn();
        out.Put("{\"type\":\"FeatureCollection\",");
        if (!urn.empty()) {
            out.Put("\"crs\":{\"type\":\"name\",\"properties\":{\"name\":");
            PutJsonString(out, urn);
            out.Put("}},");
        }
        out.Put("\"features\":[\n");
    }
    if (merged)
        merged->bStarted = true;
    const RecordOrder order(layer, hSHP.get(), filter);
    const FeatureSource source{layer,  hSHP.get(), hDBF != nullptr, fields,  names,     decoder.get(),
                               filter, box,        order,           coordinates, options, nRowsHeld};
    const int nRange = TextRangeRecords(layer, nShapesHeld, hDBF.get());
    std::vector<std::unique_ptr<RangeFormatter<TextRange>>> formatters;
    for (int t = FormattersFor(order.Size(), nRange); t > 0; t--)
        formatters.push_back(std::make_unique<FeatureFormatter>(source));
    Progress progress("geojson", order.Size());
    int64_t nWrittenHere = 0;
    int64_t &nWritten = merged ? merged->nWritten : nWrittenHere;
    RunInOrder<TextRange>(order.Size(), nRange, formatters, [&](TextRange &range, int, int kEnd) {
        for (const RangeNote &note : range.notes) {
            if (note.nKind == kDecoderNote)
                decoder->Tell(note.nFlags);
            else
                warnings.Say(note.text);
        }
        std::string_view bytes = range.bytes;
        if (nWritten == 0 && range.nItems > 0 && !filter.Lines())
            bytes.remove_prefix(2); // the first feature follows no other
        out.PutBlock(bytes);
        nWritten += range.nItems;
        progress.Reached(kEnd);
    });
    progress.Done();
    int64_t nUnreadable = 0, nDeleted = 0, nNulled = 0, nFailures = 0;
    for (const auto &f : formatters) {
        const auto &formatter = static_cast<const FeatureFormatter &>(*f);
        nUnreadable += formatter.nUnreadable;
        nDeleted += formatter.nDeleted;
        nNulled += formatter.nNulled;
        nFailures += formatter.ReprojectionFailures();
    }
    if (nFailures > 0)
        warnings.Say(std::to_string(nFailures) + " vertices could not be reprojected to " +
                     coordinates.OutputName() + "; their coordinates are written as null");
    if (!merged) {
        if (!filter.Lines())
            out.Put(nWritten > 0 ? "\n]}\n" : "]}\n");
        FinishGeoJson(out, file);
    }
    ReportLeftOut(nDeleted);
    ReportNulled(nNulled, layer.Shown(), "null");
    if (nUnreadable > 0)
        ReportUnreadable(layer, nUnreadable);
    return warnings.Count() > 0 ? kExitProblems : kExitOk;
}

void FinishGeoJson(Writer &out, OutputFile &file) {
    if (!out.Close())
        throw ToolError("cannot write " + file.Name() + ": " + ErrnoText(errno));
    file.Commit();
}

// The properties a layer's features will have, as SchemaOf gives them.
std::string LayerSchema(const std::string &name, const GeoJsonOptions &options) {
    const Layer layer(name);
    DbfPtr hDBF = OpenTable(layer);
    std::vector<FieldInfo> fields;
    std::vector<std::string> names;
    if (hDBF) {
        fields = TableFields(hDBF.get());
        TextDecoder decoder(ChooseEncoding(layer, hDBF.get(), options.encoding), layer.Name(".dbf"));
        for (const FieldInfo &f : fields)
            names.emplace_back(decoder.Decode(f.name));
    }
    GeoJsonSelection selection = options.selection;
    selection.range.clear(); // checked against each layer when it is written
    return SchemaOf(fields, names, GeoJsonFilter(selection, fields, 0));
}

} // namespace

int MergeGeoJson(const std::vector<std::string> &names, const std::vector<std::string> &inputs,
                 const GeoJsonOptions &options, const std::function<std::string(const std::string &)> &resolve) {
    // Every layer's properties are compared before anything is written.
    std::string first, schema;
    for (const std::string &name : names) {
        const std::string s = LayerSchema(resolve(name), options);
        if (first.empty()) {
            first = name;
            schema = s;
        } else if (s != schema) {
            throw ToolError("--merge: the properties of " + name + " (" + s + ") are not those of " + first + " (" +
                            schema + "); without --merge each layer has a file of its own, and --fields chooses "
                            "properties they share");
        }
    }
    MergedOutput merged;
    merged.file = std::make_unique<OutputFile>(options.outPath, inputs);
    merged.out = std::make_unique<Writer>(merged.file->Stream());
    int rc = kExitOk;
    for (const std::string &name : names)
        rc = std::max(rc, WriteGeoJson(resolve(name), options, &merged));
    if (!options.selection.bLines) {
        if (!merged.bStarted)
            merged.out->Put("{\"type\":\"FeatureCollection\",\"features\":[\n");
        merged.out->Put(merged.nWritten > 0 ? "\n]}\n" : "]}\n");
    }
    FinishGeoJson(*merged.out, *merged.file);
    return rc;
}

} // namespace shpio_tool
