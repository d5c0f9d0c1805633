// shpio import IN OUT: GeoJSON to a shapefile layer.  The walk over the
// input counts the kinds of geometry and infers the table's schema from the
// values of all features.  When the input holds one kind, the same walk
// writes the shapes and the table follows from the properties read again
// in place; otherwise a second walk writes every layer.
// Every file is written under a temporary name beside its final one and
// moved into place when all of them are complete.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/commands.h"
#include "sources/geojson_reader.h"
#include "sources/layer.h"
#include "sinks/schema.h"
#include "transforms/crs_area.h"
#include "plumbing/spill_log.h"
#include "plumbing/staged_files.h"
#include "transforms/crs.h"
#include "transforms/where.h"

namespace shpio_tool {

namespace {

enum Kind { kPoints = 0, kLines = 1, kPolygons = 2, kKinds = 3 };
const char *const kKindSuffix[kKinds] = {"_points", "_lines", "_polygons"};
const char *const kKindWord[kKinds] = {"points", "lines", "polygons"};

int KindOf(GeometryKind g) {
    switch (g) {
    case GeometryKind::kPoint:
    case GeometryKind::kMultiPoint:
        return kPoints;
    case GeometryKind::kLine:
        return kLines;
    case GeometryKind::kPolygon:
        return kPolygons;
    default:
        return -1;
    }
}

// Messages on standard error, at most kMax of them and then a count.
class Reports {
  public:
    void Say(const std::string &text) {
        if (++count_ <= kMax)
            std::fprintf(stderr, "shpio: %s\n", text.c_str());
    }
    int64_t Count() const { return count_; }
    void Finish() {
        if (count_ > kMax)
            std::fprintf(stderr, "shpio: ... and %lld more like these\n", static_cast<long long>(count_ - kMax));
        count_ = std::min<int64_t>(count_, kMax);
    }

  private:
    static constexpr int64_t kMax = 20;
    int64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// First walk

struct KindSurvey {
    int64_t nFeatures = 0;
    bool bZ = false;
    bool bMultiPoint = false;
    SchemaSurvey schema;
};

// Property names are kept with every kind's survey; a table of one layer
// holds at most 2046 fields, and the names of every kind together at most
// this many are surveyed.
constexpr size_t kMaxPropertyNames = 4 * 2046;

class SurveySink : public FeatureSink {
  public:
    void Feature(int64_t, const Geometry &g, const std::vector<Property> &properties) override {
        const int k = KindOf(g.kind);
        KindSurvey &s = k >= 0 ? kinds[k] : nulls;
        s.nFeatures++;
        s.bZ = s.bZ || g.bZ;
        s.bMultiPoint = s.bMultiPoint || g.kind == GeometryKind::kMultiPoint;
        s.schema.Add(properties, nextOrder_, order_);
        // A table holds at most 2046 fields: more property names than that
        // end the walk now, whatever the size of the input.
        if (order_.size() > kMaxPropertyNames)
            throw ToolError("the features have more than " + std::to_string(kMaxPropertyNames) +
                            " property names, and a table holds at most 2046 fields (--where may choose "
                            "features with fewer)");
        nFeatures++;
    }

    KindSurvey kinds[kKinds];
    KindSurvey nulls; // null, empty or unstorable geometries
    int64_t nFeatures = 0;

  private:
    int64_t nextOrder_ = 0;
    std::unordered_map<std::string, int64_t> order_;
};

// ---------------------------------------------------------------------------
// Second walk

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One layer being written.  The handles are closed before the staged
// files are removed or moved (members go in reverse order).
struct OutLayer {
    explicit OutLayer(std::string base) : staged(std::move(base)) {}
    StagedLayer staged;
    int nShapeType = SHPT_NULL;
    std::vector<FieldPlan> fields;
    std::unordered_map<std::string, int, StringHash, std::equal_to<>> fieldIndex;
    std::vector<char> nullTuple; // a record with every field null
    ShpPtr hSHP;
    DbfPtr hDBF;
    int64_t nRecords = 0;
};

DBFFieldType FieldTypeOf(const FieldPlan &f) {
    switch (f.chType) {
    case 'N':
        return f.nDecimals > 0 ? DBFT_DOUBLE : DBFT_INTEGER;
    case 'L':
        return DBFT_LOGICAL;
    case 'D':
        return DBFT_DATE;
    default:
        return DBFT_STRING;
    }
}

// Why a file of the new layer could not be made: "cannot open PATH: no
// such file" for a folder that does not exist, the library's reason for
// anything else (a lock, a full disk).
std::string CannotCreate(const std::string &path, const std::string &tempBase, const std::string &finalBase) {
    if (SHPIOGetLastError() == SHPIO_ERR_NOT_FOUND)
        return CannotOpen(path, ENOENT);
    return LibraryReason("cannot open " + path, tempBase, finalBase);
}

void OpenShapeFile(OutLayer &L) {
    L.staged.Wrote(".shp");
    L.staged.Wrote(".shx");
    L.hSHP.reset(SHPCreate(L.staged.TempBase().c_str(), L.nShapeType));
    if (!L.hSHP)
        throw ToolError(CannotCreate(L.staged.FinalBase() + ".shp", L.staged.TempBase(), L.staged.FinalBase()));
}

void OpenTableFile(OutLayer &L) {
    const std::string &temp = L.staged.TempBase();
    const std::string &name = L.staged.FinalBase();
    // The table's limits: 65535 bytes of header and of record.
    int64_t nRecordBytes = 1;
    for (const FieldPlan &f : L.fields)
        nRecordBytes += f.nWidth;
    const int64_t nHeaderBytes = 32 + 32 * static_cast<int64_t>(L.fields.size()) + 1;
    if (nHeaderBytes > 65535 || nRecordBytes > 65535)
        throw ToolError(name + ".dbf: the properties need " + std::to_string(L.fields.size()) + " fields of " +
                        std::to_string(nRecordBytes) + " bytes per record; a table holds at most 2046 fields and " +
                        "65535 bytes per record");
    L.staged.Wrote(".dbf");
    L.hDBF.reset(DBFCreate(temp.c_str()));
    if (!L.hDBF)
        throw ToolError(CannotCreate(name + ".dbf", temp, name));
    for (size_t i = 0; i < L.fields.size(); i++) {
        const FieldPlan &f = L.fields[i];
        if (DBFAddField(L.hDBF.get(), f.name.c_str(), FieldTypeOf(f), f.nWidth, f.nDecimals) < 0)
            throw ToolError(name + ".dbf: cannot add the field " + f.name);
        L.fieldIndex.emplace(f.key, static_cast<int>(i));
    }
    L.nullTuple.assign(static_cast<size_t>(L.hDBF->nRecordLength), ' ');
    for (size_t i = 0; i < L.fields.size(); i++) {
        const FieldPlan &f = L.fields[i];
        const char chNull = f.chType == 'N' ? '*' : f.chType == 'D' ? '0' : f.chType == 'L' ? '?' : ' ';
        std::memset(L.nullTuple.data() + L.hDBF->panFieldOffset[i], chNull, static_cast<size_t>(f.nWidth));
    }
}

// Whether a crs name of older GeoJSON means WGS 84 longitude, latitude.
bool IsWgs84Name(const std::string &name) {
    return name == "urn:ogc:def:crs:OGC:1.3:CRS84" || name == "urn:ogc:def:crs:OGC::CRS84" || name == "CRS84" ||
           name == "EPSG:4326" || name == "urn:ogc:def:crs:EPSG::4326" || name == "urn:ogc:def:crs:EPSG:6.6:4326";
}

// The input's coordinate system (--from, else the crs member of older
// GeoJSON, else WGS 84 longitude/latitude as RFC 7946 says) and the
// output's (--to, else the input's).  The plan is made when the first
// shape is written, from what the input has said by then: a crs member
// comes before the features in every writer's output.
class ImportCrs {
  public:
    ImportCrs(const CrsOptions &options, const FeatureReader &reader) : options_(options), reader_(reader) {}

    CoordinatePlan &Plan() {
        if (!plan_)
            plan_ = Make(reader_.CrsName());
        return *plan_;
    }

    // After the walks: the .prj to write (empty: none), with a message
    // when there is none.
    std::string Prj(const std::string &inName) {
        const std::string &crs = reader_.CrsName();
        if (plan_ && plan_->Reprojects() && crs != planCrs_ && options_.from.empty())
            throw ToolError(inName + ": the crs member (\"" + crs + "\") follows the features, which were " +
                            "reprojected from " + (planCrs_.empty() ? std::string("WGS 84") : planCrs_) +
                            "; --from names the input's system");
        if (!plan_ || crs != planCrs_)
            plan_ = Make(crs);
        if (!plan_->OutputKnown() && crs.empty()) {
            std::fprintf(stderr, "shpio: %s does not say which coordinate system its coordinates are in; no .prj "
                                 "written (--from names it)\n",
                         inName.c_str());
            return std::string();
        }
        if (!plan_->OutputKnown()) {
            std::fprintf(stderr, "shpio: %s names the coordinate system \"%s\", which shpio cannot identify; no "
                                 ".prj written\n",
                         inName.c_str(), crs.c_str());
            return std::string();
        }
        return plan_->OutputPrj();
    }

  private:
    std::unique_ptr<CoordinatePlan> Make(const std::string &crs) {
        planCrs_ = crs;
        const bool bWgs84 = crs.empty() ? reader_.DefaultsToWgs84() : IsWgs84Name(crs);
        if (bWgs84 || !options_.from.empty())
            return std::make_unique<CoordinatePlan>("EPSG:4326", "WGS 84", options_);
        if (crs.empty())
            return std::make_unique<CoordinatePlan>(std::string(), std::string(), options_);
        try {
            return std::make_unique<CoordinatePlan>(crs, "the input's crs member", options_);
        } catch (const ToolError &) {
            if (!options_.to.empty())
                throw;
            return std::make_unique<CoordinatePlan>(std::string(), std::string(), options_);
        }
    }

    const CrsOptions &options_;
    const FeatureReader &reader_;
    std::unique_ptr<CoordinatePlan> plan_;
    std::string planCrs_;
};

// Shapes and records as the library writes them.
class RecordWriter {
  public:
    RecordWriter(Reports &reports, ImportCrs &crs) : reports_(reports), crs_(crs) {}

    void WriteShape(OutLayer &L, const Geometry &g, int64_t index) {
        const int n = static_cast<int>(g.x.size());
        const bool bZ = TypeHasZ(L.nShapeType);
        ObjectPtr obj;
        bool bNull = g.kind == GeometryKind::kNone || n == 0;
        const double *px = g.x.data(), *py = g.y.data(), *pz = g.z.data();
        CoordinatePlan &plan = crs_.Plan();
        if (!bNull && (g.kind == GeometryKind::kPolygon || plan.Reprojects())) {
            x_ = g.x;
            y_ = g.y;
            z_ = g.z;
            const int64_t nFailedBefore = plan.Failures();
            plan.Apply(x_.data(), y_.data(), x_.size());
            if (plan.Failures() > nFailedBefore) {
                reports_.Say("feature " + std::to_string(index) + ": " +
                             std::to_string(plan.Failures() - nFailedBefore) + " of its vertices cannot be " +
                             "reprojected to " + plan.OutputName() + "; written as a null shape");
                bNull = true;
            } else if (g.kind == GeometryKind::kPolygon) {
                Orient(g);
            }
            px = x_.data();
            py = y_.data();
            pz = z_.data();
        }
        if (bNull) {
            obj.reset(SHPCreateObject(SHPT_NULL, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
        } else {
            const bool bParts = g.kind == GeometryKind::kLine || g.kind == GeometryKind::kPolygon;
            obj.reset(SHPCreateObject(L.nShapeType, -1, bParts ? static_cast<int>(g.partStarts.size()) : 0,
                                      bParts ? g.partStarts.data() : nullptr, nullptr, n, px, py,
                                      bZ ? pz : nullptr, nullptr));
        }
        if (!obj)
            throw std::bad_alloc();
        if (SHPWriteObject(L.hSHP.get(), -1, obj.get()) < 0) {
            // Offsets in the index are 32-bit: a .shp ends below 2 GiB.
            const int64_t nRecord = 8 + 44 + 8 * static_cast<int64_t>(obj->nParts) + 32 * static_cast<int64_t>(n) + 32;
            if (static_cast<int64_t>(L.hSHP->nFileSize) + nRecord > 2147483647)
                throw ToolError(L.staged.FinalBase() + ".shp: feature " + std::to_string(index) +
                                " would carry the file past 2 GiB, the most a shapefile can hold");
            throw ToolError(LibraryReason("cannot write " + L.staged.FinalBase() + ".shp", L.staged.TempBase(),
                                          L.staged.FinalBase()) +
                            " (feature " + std::to_string(index) + ")");
        }
    }

    void WriteRecord(OutLayer &L, const std::vector<Property> &properties, int64_t index) {
        tuple_ = L.nullTuple;
        for (const Property &p : properties) {
            const auto it = L.fieldIndex.find(p.key);
            if (it == L.fieldIndex.end())
                continue;
            const FieldPlan &f = L.fields[static_cast<size_t>(it->second)];
            char *pField = tuple_.data() + L.hDBF->panFieldOffset[it->second];
            const auto width = static_cast<size_t>(f.nWidth);
            if (p.value.kind == PropertyValue::kNull) {
                std::memcpy(pField, L.nullTuple.data() + L.hDBF->panFieldOffset[it->second], width);
                if (!p.value.note.empty())
                    reports_.Say("feature " + std::to_string(index) + ", property \"" + std::string(p.key) +
                                 "\" (field " + f.name + "): " + std::string(p.value.note));
                continue;
            }
            const std::string text = FieldText(f, p.value, problem_);
            std::memset(pField, ' ', width);
            std::memcpy(pField, text.data(), std::min(text.size(), width));
            if (!problem_.empty())
                reports_.Say("feature " + std::to_string(index) + ", property \"" + std::string(p.key) +
                             "\" (field " + f.name + "): " + problem_);
        }
        if (!DBFWriteTuple(L.hDBF.get(), static_cast<int>(L.nRecords), tuple_.data()))
            throw ToolError(LibraryReason("cannot write " + L.staged.FinalBase() + ".dbf", L.staged.TempBase(),
                                          L.staged.FinalBase()) +
                            " (feature " + std::to_string(index) + ")");
        L.nRecords++;
    }

    void Note(const Geometry &g, int64_t index) {
        if (!g.note.empty())
            reports_.Say("feature " + std::to_string(index) + ": " + g.note +
                         " cannot be stored in a shapefile; written as a null shape");
    }

    // A geometry that cannot be stored, on a feature left out with the
    // null geometries (when the kinds go to layers of their own).
    void NoteLeftOut(const Geometry &g, int64_t index) {
        if (!g.note.empty())
            reports_.Say("feature " + std::to_string(index) + ": " + g.note +
                         " cannot be stored in a shapefile; left out with the null geometries");
    }

  private:
    // Rings of x_, y_, z_ in the shapefile's orientation: outer rings
    // clockwise, holes counter-clockwise.
    void Orient(const Geometry &g) {
        const size_t nParts = g.partStarts.size();
        for (size_t p = 0; p < nParts; p++) {
            const auto s = static_cast<size_t>(g.partStarts[p]);
            const size_t e = p + 1 < nParts ? static_cast<size_t>(g.partStarts[p + 1]) : x_.size();
            double dfArea2 = 0;
            for (size_t i = s; i + 1 < e; i++)
                dfArea2 += x_[i] * y_[i + 1] - x_[i + 1] * y_[i];
            const bool bClockwise = dfArea2 < 0;
            if (bClockwise == (g.holes[p] != 0)) {
                std::reverse(x_.begin() + static_cast<ptrdiff_t>(s), x_.begin() + static_cast<ptrdiff_t>(e));
                std::reverse(y_.begin() + static_cast<ptrdiff_t>(s), y_.begin() + static_cast<ptrdiff_t>(e));
                std::reverse(z_.begin() + static_cast<ptrdiff_t>(s), z_.begin() + static_cast<ptrdiff_t>(e));
            }
        }
    }

    Reports &reports_;
    ImportCrs &crs_;
    std::vector<double> x_, y_, z_;
    std::vector<char> tuple_;
    std::string problem_;
};

int ShapeTypeFor(int kind, const KindSurvey &s);

// The first walk, betting on the common case: one kind of geometry (or the
// one --type chooses) whose first feature tells the shape type.  Shapes
// are written as they come and the place of each feature's properties is
// kept, so that the table can follow without a second walk.  A feature
// that breaks the bet (another kind, Z after 2D shapes, a MultiPoint after
// Points) ends the writing; the walk goes on as a survey and the caller
// falls back to writing in a second walk.
class OnePassSink : public FeatureSink {
  public:
    OnePassSink(FeatureReader &reader, int nChosen, const std::string &outBase, RecordWriter &writer)
        : reader_(reader), nChosen_(nChosen), outBase_(outBase), writer_(writer) {}

    void Feature(int64_t index, const Geometry &g, const std::vector<Property> &properties) override {
        survey.Feature(index, g, properties);
        if (bFailed_)
            return;
        const int k = KindOf(g.kind);
        if (k >= 0 && nChosen_ >= 0 && k != nChosen_)
            return; // left out by --type
        if (k >= 0 && !layer_)
            Start(k, g, index);
        else if (k >= 0 && !Fits(k, g)) {
            bFailed_ = true;
            layer_.reset(); // removes what was written
            held_.Clear();
            reader_.CountCoordinatesOnly(); // the rest of the walk surveys
            return;
        }
        const std::string_view text = reader_.PropertiesText();
        held_.Add({index, text.data(), text.size(), NoteNumber(g.note)});
        if (layer_)
            writer_.WriteShape(*layer_, g, index);
    }

    // After the walk: the layer with every shape written, or null when the
    // bet was lost.
    std::unique_ptr<OutLayer> Finish() {
        if (bFailed_)
            return nullptr;
        if (!layer_) { // null geometries only
            layer_ = std::make_unique<OutLayer>(outBase_);
            layer_->nShapeType = SHPT_NULL;
            OpenShapeFile(*layer_);
            held_.ForEach([&](const Held &h) { writer_.WriteShape(*layer_, Geometry(), h.index); });
        }
        return std::move(layer_);
    }

    // What is kept of each feature for the table: where its properties
    // lie in the input (which stays mapped), and its note.
    struct Held {
        int64_t index;
        const char *properties;
        size_t nProperties;
        int note; // why the geometry was stored as null: an index into Notes(), or -1
    };
    const SpillLog<Held> &HeldFeatures() const { return held_; }
    const std::vector<std::string> &Notes() const { return notes_; }

    SurveySink survey;

  private:
    void Start(int k, const Geometry &g, int64_t index) {
        kind_ = k;
        KindSurvey first;
        first.bZ = g.bZ;
        first.bMultiPoint = g.kind == GeometryKind::kMultiPoint;
        layer_ = std::make_unique<OutLayer>(outBase_);
        layer_->nShapeType = ShapeTypeFor(k, first);
        OpenShapeFile(*layer_);
        held_.ForEach([&](const Held &h) { // the null geometries before it
            writer_.WriteShape(*layer_, Geometry(), h.index);
        });
        (void)index;
    }

    // Notes are few texts, each kept once.
    int NoteNumber(const std::string &note) {
        if (note.empty())
            return -1;
        const auto it = std::find(notes_.begin(), notes_.end(), note);
        if (it != notes_.end())
            return static_cast<int>(it - notes_.begin());
        notes_.push_back(note);
        return static_cast<int>(notes_.size() - 1);
    }

    bool Fits(int k, const Geometry &g) const {
        const int t = layer_->nShapeType;
        if (k != kind_ || (g.bZ && !TypeHasZ(t)))
            return false;
        return !(g.kind == GeometryKind::kMultiPoint && IsPointType(t));
    }

    FeatureReader &reader_;
    int nChosen_;
    std::string outBase_;
    RecordWriter &writer_;
    int kind_ = -1;
    bool bFailed_ = false;
    std::unique_ptr<OutLayer> layer_;
    SpillLog<Held> held_;
    std::vector<std::string> notes_;
};

class WriteSink : public FeatureSink {
  public:
    WriteSink(std::vector<std::unique_ptr<OutLayer>> &layers, const int (&kindLayer)[kKinds], int nullLayer,
              RecordWriter &writer)
        : layers_(layers), nullLayer_(nullLayer), writer_(writer) {
        std::copy(std::begin(kindLayer), std::end(kindLayer), kindLayer_);
    }

    void Feature(int64_t index, const Geometry &g, const std::vector<Property> &properties) override {
        const int k = KindOf(g.kind);
        const int iLayer = k >= 0 ? kindLayer_[k] : nullLayer_;
        if (iLayer < 0) {
            writer_.NoteLeftOut(g, index);
            return; // left out (counted by the first walk)
        }
        OutLayer &L = *layers_[static_cast<size_t>(iLayer)];
        writer_.Note(g, index);
        writer_.WriteShape(L, g, index);
        writer_.WriteRecord(L, properties, index);
    }

  private:
    std::vector<std::unique_ptr<OutLayer>> &layers_;
    int kindLayer_[kKinds];
    int nullLayer_;
    RecordWriter &writer_;
};

// --where over the properties of each feature: a field is a property by
// its name (exactly), typed value by value.
class PropertyRow : public WhereRow {
  public:
    explicit PropertyRow(const std::vector<std::string> &names) : names_(names) {}
    // The names are all known.
    void Bound() { seen_.assign(names_.size(), 0); }
    void Set(const std::vector<Property> &properties) { properties_ = &properties; }
    WhereValue Field(int slot) override {
        WhereValue v;
        const std::string &name = names_[static_cast<size_t>(slot)];
        for (const Property &p : *properties_) {
            if (p.key != name)
                continue;
            seen_[static_cast<size_t>(slot)] = 1;
            switch (p.value.kind) {
            case PropertyValue::kNull:
                break;
            case PropertyValue::kBool:
                v.kind = WhereValue::kBool;
                v.boolean = p.value.bValue;
                break;
            case PropertyValue::kInteger:
            case PropertyValue::kNumber:
                v.kind = WhereValue::kNumber;
                v.number = p.value.dfValue;
                v.text = p.value.text;
                break;
            default:
                v.kind = WhereValue::kText;
                v.text = p.value.text;
                break;
            }
            break;
        }
        return v;
    }
    // The names no feature had, for a warning.
    std::vector<std::string> NeverSeen() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < names_.size(); i++)
            if (!seen_[i])
                out.push_back(names_[i]);
        return out;
    }

  private:
    const std::vector<std::string> &names_;
    const std::vector<Property> *properties_ = nullptr;
    std::vector<char> seen_;
};

class ImportWhere {
  public:
    explicit ImportWhere(const std::string &text) : row_(names_) {
        if (text.empty())
            return;
        const WhereResolver resolve = [&](const std::string &name) -> std::optional<WhereField> {
            auto it = std::find(names_.begin(), names_.end(), name);
            if (it == names_.end())
                it = names_.insert(names_.end(), name);
            return WhereField{static_cast<int>(it - names_.begin()), WhereValue::kAny};
        };
        filter_ = std::make_unique<WhereFilter>(text, resolve, std::string());
        row_.Bound();
    }
    bool Keeps(const std::vector<Property> &properties) {
        if (!filter_)
            return true;
        row_.Set(properties);
        return filter_->Keeps(row_);
    }
    bool Active() const { return filter_ != nullptr; }
    std::vector<std::string> NeverSeen() const { return row_.NeverSeen(); }

  private:
    std::vector<std::string> names_;
    std::unique_ptr<WhereFilter> filter_;
    PropertyRow row_;
};

// The features --where keeps, passed on with their input numbers.
class WhereSink : public FeatureSink {
  public:
    WhereSink(FeatureSink &inner, ImportWhere &where, const FeatureReader &reader, const char *label)
        : inner_(inner), where_(where), reader_(reader),
          progress_(label, static_cast<int64_t>((reader.TotalBytes() + kMB - 1) / kMB), "MB") {}
    ~WhereSink() override { progress_.Done(); }
    void Feature(int64_t index, const Geometry &g, const std::vector<Property> &properties) override {
        progress_.Update(static_cast<int64_t>(reader_.BytesRead() / kMB));
        nSeen++;
        if (!where_.Keeps(properties))
            return;
        nKept++;
        inner_.Feature(index, g, properties);
    }
    int64_t nSeen = 0, nKept = 0;

  private:
    static constexpr uint64_t kMB = 1 << 20;
    FeatureSink &inner_;
    ImportWhere &where_;
    const FeatureReader &reader_;
    Progress progress_;
};

int ShapeTypeFor(int kind, const KindSurvey &s) {
    switch (kind) {
    case kPoints:
        if (s.bMultiPoint)
            return s.bZ ? SHPT_MULTIPOINTZ : SHPT_MULTIPOINT;
        return s.bZ ? SHPT_POINTZ : SHPT_POINT;
    case kLines:
        return s.bZ ? SHPT_ARCZ : SHPT_ARC;
    case kPolygons:
        return s.bZ ? SHPT_POLYGONZ : SHPT_POLYGON;
    default:
        return SHPT_NULL;
    }
}

int KindFromOption(const std::string &type) {
    if (type.empty())
        return -1;
    if (type == "point" || type == "points" || type == "multipoint")
        return kPoints;
    if (type == "line" || type == "lines" || type == "linestring")
        return kLines;
    if (type == "polygon" || type == "polygons")
        return kPolygons;
    throw ToolError("--type " + type + ": expected point, line or polygon");
}

std::string Plural(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Close both files, saying why when what they held did not all reach the
// disk.
void CloseChecked(OutLayer &L) {
    const std::string &temp = L.staged.TempBase();
    const std::string &name = L.staged.FinalBase();
    const bool bShapes = !L.hSHP || SHPCloseChecked(L.hSHP.release()) == 1;
    if (!bShapes) {
        L.hDBF.reset();
        throw ToolError(LibraryReason("cannot write " + name + ".shp", temp, name));
    }
    if (L.hDBF && DBFCloseChecked(L.hDBF.release()) != 1)
        throw ToolError(LibraryReason("cannot write " + name + ".dbf", temp, name));
}

// Size checks after close: the files must hold what was written.
void CheckSizes(const OutLayer &L) {
    const std::string &temp = L.staged.TempBase();
    const int64_t nShx = FileBytes(temp + ".shx");
    if (nShx != 100 + 8 * L.nRecords)
        throw ToolError("cannot write " + L.staged.FinalBase() + ".shx: the file is incomplete");
    int64_t nRecordBytes = 1;
    for (const FieldPlan &f : L.fields)
        nRecordBytes += f.nWidth;
    const int64_t nHeader = 32 + 32 * static_cast<int64_t>(L.fields.size()) + 1;
    if (FileBytes(temp + ".dbf") < nHeader + nRecordBytes * L.nRecords)
        throw ToolError("cannot write " + L.staged.FinalBase() + ".dbf: the file is incomplete");
}

std::string ImportOutputBase(const std::string &out, const std::vector<std::string> &inputs) {
    const std::string outBase = Layer(out).Base();
    if (outBase.empty() || outBase.back() == '/')
        throw ToolError(out + " names no layer");
    for (const char *suffix : {"", "_points", "_lines", "_polygons"})
        for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
            CheckOutputPath(outBase + suffix + ext, inputs, true);
    return outBase;
}

} // namespace

int RunImport(const std::string &in, const std::string &out, const ImportOptions &options) {
    (void)KindFromOption(options.type); // a bad --type before the input is read
    const std::string outBase = Layer(out).Base();
    if (outBase.empty() || outBase.back() == '/')
        throw ToolError("import: " + out + " names no layer");
    (void)ImportOutputBase(out, {in});
    InputBuffer input(in);
    GeoJsonReader reader(input);
    return ImportFeatures(reader, in == "-" ? std::string("standard input") : in, {in}, out, options);
}

int ImportFeatures(FeatureReader &reader, const std::string &inName, const std::vector<std::string> &inputs,
                   const std::string &out, const ImportOptions &options) {
    const int nChosen = KindFromOption(options.type);
    const std::string outBase = ImportOutputBase(out, inputs);
    // An existing layer of that name stays unless asked to replace it.
    for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
        CheckOutputPath(outBase + ext, inputs, options.bOverwrite);
    Reports reports;
    ImportCrs crs(options.crs, reader);
    RecordWriter writer(reports, crs);
    OnePassSink onePass(reader, nChosen, outBase, writer);
    ImportWhere where(options.where);
    WhereSink firstWalk(onePass, where, reader, "import");
    try {
        reader.Read(firstWalk);
    } catch (const InputError &e) {
        throw ToolError(inName + ": " + e.what());
    }
    if (where.Active()) {
        std::fprintf(stderr, "shpio: --where: %s of %s kept\n", Plural(firstWalk.nKept, "feature", "features").c_str(),
                     std::to_string(firstWalk.nSeen).c_str());
        for (const std::string &name : where.NeverSeen())
            std::fprintf(stderr, "shpio: --where: no feature has the property \"%s\"\n", name.c_str());
    }
    std::unique_ptr<OutLayer> written = onePass.Finish();
    const SurveySink &survey = onePass.survey;

    // Which layers to write.
    int kindLayer[kKinds] = {-1, -1, -1};
    int nullLayer = -1;
    std::vector<int> kindsPresent;
    for (int k = 0; k < kKinds; k++)
        if (survey.kinds[k].nFeatures > 0)
            kindsPresent.push_back(k);
    std::vector<std::unique_ptr<OutLayer>> layers;
    auto addLayer = [&](const std::string &base, int nType, SchemaSurvey schema) {
        auto L = std::make_unique<OutLayer>(base);
        L->nShapeType = nType;
        L->fields = PlanFields(schema);
        layers.push_back(std::move(L));
        return static_cast<int>(layers.size() - 1);
    };
    int64_t nLeftOut = 0;
    if (nChosen >= 0 || kindsPresent.size() <= 1) {
        // One layer: the chosen (or only) kind with the null geometries.
        const int k = nChosen >= 0 ? nChosen : kindsPresent.empty() ? -1 : kindsPresent[0];
        SchemaSurvey schema = survey.nulls.schema;
        if (k >= 0)
            schema.Merge(survey.kinds[k].schema);
        const int nType = k >= 0 ? ShapeTypeFor(k, survey.kinds[k]) : SHPT_NULL;
        const int i = addLayer(outBase, nType, schema);
        if (k >= 0)
            kindLayer[k] = i;
        nullLayer = i;
        for (int o = 0; o < kKinds; o++)
            if (o != k)
                nLeftOut += survey.kinds[o].nFeatures;
        if (nChosen >= 0 && nLeftOut > 0) {
            std::string detail;
            for (int o = 0; o < kKinds; o++)
                if (o != k && survey.kinds[o].nFeatures > 0)
                    detail += (detail.empty() ? "" : ", ") + Plural(survey.kinds[o].nFeatures, "feature", "features") +
                              " with " + kKindWord[o];
            std::fprintf(stderr, "shpio: --type %s: %s left out (%s)\n", options.type.c_str(),
                         Plural(nLeftOut, "feature", "features").c_str(), detail.c_str());
        }
    } else {
        // One layer per kind; a null geometry has no kind to go with.
        std::string list;
        for (const int k : kindsPresent) {
            const int nType = ShapeTypeFor(k, survey.kinds[k]);
            kindLayer[k] = addLayer(outBase + kKindSuffix[k], nType, survey.kinds[k].schema);
            list += (list.empty() ? "" : ", ") + outBase + kKindSuffix[k] + " (" +
                    Plural(survey.kinds[k].nFeatures, "record", "records") + ", " + SHPTypeName(nType) + ")";
        }
        std::fprintf(stderr, "shpio: %s holds more than one kind of geometry; written as one layer each: %s\n",
                     inName.c_str(), list.c_str());
        if (survey.nulls.nFeatures > 0)
            std::fprintf(stderr,
                         "shpio: %s with a null geometry left out (with --type, one layer keeps them as null "
                         "shapes)\n",
                         Plural(survey.nulls.nFeatures, "feature", "features").c_str());
    }

    // The outputs may not replace the input, nor an existing layer unless
    // asked to.
    for (const auto &L : layers)
        for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
            CheckOutputPath(L->staged.FinalBase() + ext, inputs, options.bOverwrite);

    // Renamed fields, once for all layers.
    std::vector<std::string> renames;
    for (const auto &L : layers)
        for (const FieldPlan &f : L->fields) {
            std::string r = "\"" + f.key + "\" -> " + f.name;
            if (f.key != f.name && std::find(renames.begin(), renames.end(), r) == renames.end())
                renames.push_back(std::move(r));
        }
    if (!renames.empty()) {
        std::string text;
        for (const std::string &r : renames)
            text += (text.empty() ? "" : ", ") + r;
        std::fprintf(stderr, "shpio: property names made into field names (10 bytes at most, unique): %s\n",
                     text.c_str());
    }
    for (const auto &L : layers)
        for (const FieldPlan &f : L->fields)
            if (!f.note.empty())
                std::fprintf(stderr, "shpio: %s.dbf: field %s: %s\n", L->staged.FinalBase().c_str(), f.name.c_str(),
                             f.note.c_str());

    if (written && layers.size() == 1 && written->nShapeType == layers[0]->nShapeType) {
        // The shapes are written: the table follows from the properties
        // kept in place.
        written->fields = std::move(layers[0]->fields);
        layers[0] = std::move(written);
        OutLayer &L = *layers[0];
        OpenTableFile(L);
        Geometry noted;
        onePass.HeldFeatures().ForEach([&](const OnePassSink::Held &h) {
            if (h.note >= 0) {
                noted.note = onePass.Notes()[static_cast<size_t>(h.note)];
                writer.Note(noted, h.index);
            }
            writer.WriteRecord(L, reader.ParseProperties(std::string_view(h.properties, h.nProperties)), h.index);
            reader.Release(h.properties);
        });
    } else {
        written.reset();
        for (auto &L : layers) {
            OpenShapeFile(*L);
            OpenTableFile(*L);
        }
        WriteSink sink(layers, kindLayer, nullLayer, writer);
        WhereSink secondWalk(sink, where, reader, "import, writing");
        try {
            reader.Read(secondWalk);
        } catch (const InputError &e) {
            throw ToolError(inName + ": " + e.what());
        }
    }
    reports.Finish();

    const std::string prj = crs.Prj(inName);
    for (auto &L : layers) {
        // A .prj whose system cannot hold the coordinates written would put
        // the layer in the wrong place without a word.  One the input or
        // the options name is written and the mismatch said; the WGS 84
        // that GeoJSON implies is not written over coordinates it cannot
        // hold.
        int nRecords = 0;
        double adfMin[4] = {}, adfMax[4] = {};
        SHPGetInfo(L->hSHP.get(), &nRecords, nullptr, adfMin, adfMax);
        const std::string mismatch =
            prj.empty() || nRecords == 0 ? std::string()
                                         : AreaOfUseProblem(L->staged.FinalBase() + ".prj", prj, adfMin, adfMax);
        const bool bNamed = !options.crs.from.empty() || !options.crs.to.empty() ||
                            (!reader.CrsName().empty() && !IsWgs84Name(reader.CrsName()));
        if (!mismatch.empty())
            std::fprintf(stderr, "shpio: %s%s\n", mismatch.c_str(), bNamed ? "" : "; no .prj written");
        CloseChecked(*L);
        CheckSizes(*L);
        if (!prj.empty() && (mismatch.empty() || bNamed))
            L->staged.WriteSideFile(".prj", prj);
        else
            L->staged.RemoveAtCommit(".prj"); // an older layer's
        L->staged.WriteSideFile(".cpg", "UTF-8");
    }
    for (auto &L : layers)
        L->staged.Commit();
    return reports.Count() > 0 ? kExitProblems : kExitOk;
}

} // namespace shpio_tool
