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
#include <string>
#include <vector>

#include "commands/commands.h"
#include "plumbing/staged_files.h"
#include "sinks/output.h"
#include "sinks/field_names.h"
#include "sinks/schema.h"
#include "sinks/table.h"
#include "sources/csv_reader.h"
#include "sources/layer.h"
#include "sources/sources.h"
#include "sources/text_encoding.h"
#include "transforms/crs.h"
#include "transforms/geojson_selection.h"
#include "transforms/where.h"

namespace shpio_tool {

namespace {

// Messages on standard error, at most kMax of them and then a count.
class Notes {
  public:
    void Say(const std::string &text) {
        if (++count_ <= kMax)
            std::fprintf(stderr, "shpio: %s\n", text.c_str());
    }
    int64_t Count() const { return count_; }
    ~Notes() {
        if (count_ > kMax)
            std::fprintf(stderr, "shpio: ... and %lld more like these\n", static_cast<long long>(count_ - kMax));
    }

  private:
    static constexpr int64_t kMax = 20;
    int64_t count_ = 0;
};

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
    const char *psz = SHPIOGetLastErrorMessage();
    return psz != nullptr && *psz != '\0' ? std::string(psz) : ErrnoText(errno);
}

// One field of the output table and where its bytes come from.
struct OutField {
    int iInput = 0;      // the input's field
    std::string name;    // UTF-8, unique, at most 10 bytes
    DBFFieldType eType = DBFT_STRING;
    int nWidth = 1;
    int nDecimals = 0;
    bool bText = false;  // re-encoded to UTF-8 (else copied byte for byte)
};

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
    std::string_view s(p, static_cast<size_t>(nWidth));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.remove_suffix(1);
    return s;
}

// The first bytes of UTF-8 text that fit nMax, cut between characters.
size_t FitUtf8(std::string_view s, size_t nMax) {
    size_t i = 0;
    while (i < s.size()) {
        const size_t n = std::max<size_t>(Utf8SequenceLength(s, i), 1);
        if (i + n > nMax)
            break;
        i += n;
    }
    return i;
}

class LayerConverter {
  public:
    LayerConverter(const std::string &in, const std::string &out, const ConvertOptions &options)
        : layer_(ResolveLayerName(in)), options_(options) {
        outBase_ = Layer(out).Base();
        if (outBase_.empty() || outBase_.back() == '/')
            throw ToolError("convert: " + out + " names no layer");
        for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
            CheckOutputPath(outBase_ + ext, layer_.Inputs(), options.bOverwrite);
    }

    int Run() {
        Open();
        Decide();
        StagedLayer staged(outBase_);
        if (hSHP_) {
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
            for (const OutField &f : outFields_)
                if (DBFAddField(outTable_.get(), f.name.c_str(), f.eType, f.nWidth, f.nDecimals) < 0)
                    throw ToolError(outBase_ + ".dbf: cannot add the field " + f.name);
        }
        Write();
        if (out_ && !SHPCloseChecked(out_.release()))
            throw ToolError("cannot write " + outBase_ + ".shp: " + LastReason());
        if (outTable_ && !DBFCloseChecked(outTable_.release()))
            throw ToolError("cannot write " + outBase_ + ".dbf: " + LastReason());
        SideFiles(staged);
        staged.Commit();
        ReportLeftOut(nDeleted_);
        return notes_.Count() > 0 ? kExitProblems : kExitOk;
    }

  private:
    void Open() {
        if (layer_.Has(".shp"))
            hSHP_ = OpenShapes(layer_);
        hDBF_ = OpenTable(layer_);
        if (!hSHP_ && !hDBF_)
            throw ToolError(CannotOpen(layer_.Name(".shp"), ENOENT));
        if (hSHP_) {
            SHPGetInfo(hSHP_.get(), nullptr, &nShapeType_, adfMin_, adfMax_);
            nShapes_ = IndexEntriesHeld(layer_, hSHP_.get());
        }
        if (hDBF_) {
            fields_ = TableFields(hDBF_.get());
            nRows_ = TableRowsHeld(layer_, hDBF_.get());
            const EncodingChoice encoding = ChooseEncoding(layer_, hDBF_.get(), options_.encoding);
            if (!encoding.note.empty())
                std::fprintf(stderr, "shpio: %s; texts read as %s\n", encoding.note.c_str(), encoding.name.c_str());
            decoder_ = std::make_unique<TextDecoder>(encoding, layer_.Name(".dbf"));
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
        nRecords_ = std::max(hSHP_ ? nShapes_ : 0, hDBF_ ? nRows_ : 0);
    }

    // What to keep, and the output's fields and coordinate system.
    void Decide() {
        filter_ = std::make_unique<GeoJsonFilter>(options_.selection, fields_, nRecords_);
        where_ = std::make_unique<TableWhere>(options_.selection.where, hDBF_.get(), fields_, names_, decoder_.get(),
                                              layer_.Name(".dbf"));
        if (hSHP_)
            plan_ = std::make_unique<CoordinatePlan>(layer_, options_.crs, CrsDefault::kAsStored, adfMin_, adfMax_);
        else if (!options_.crs.from.empty() || !options_.crs.to.empty())
            throw ToolError("--from and --to: " + layer_.Name(".dbf") + " is a table without shapes");
        std::vector<std::string> taken;
        std::vector<std::string> renamed;
        for (size_t f = 0; f < fields_.size(); f++) {
            if (!filter_->KeepsField(f))
                continue;
            OutField o;
            o.iInput = static_cast<int>(f);
            o.name = UniqueFieldName(names_[f], taken);
            if (o.name != names_[f])
                renamed.push_back("\"" + names_[f] + "\" -> " + o.name);
            o.nDecimals = fields_[f].nDecimals;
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
        WidenTexts();
    }

    bool Keeps(int i) {
        if (LeavesOut(hDBF_.get(), i)) {
            return false;
        }
        return where_->Keeps(i);
    }

    // Text fields grow to hold their values in UTF-8 (to 254 bytes, what
    // dBase readers take): one pass over the kept records first.
    void WidenTexts() {
        if (std::none_of(outFields_.begin(), outFields_.end(), [](const OutField &f) { return f.bText; }))
            return;
        for (int i = filter_->First(); i < filter_->End() && i < nRows_; i++) {
            if (!Keeps(i))
                continue;
            const char *tuple = DBFReadTuple(hDBF_.get(), i);
            if (tuple == nullptr)
                continue; // said when the records are written
            for (OutField &f : outFields_) {
                if (!f.bText)
                    continue;
                const std::string_view raw = Unpadded(tuple + hDBF_->panFieldOffset[f.iInput],
                                                      hDBF_->panFieldSize[f.iInput]);
                const size_t n = decoder_->Decode(raw).size();
                f.nWidth = static_cast<int>(std::min<size_t>(std::max<size_t>(static_cast<size_t>(f.nWidth), n),
                                                             static_cast<size_t>(kMaxTextWidth)));
            }
        }
        for (OutField &f : outFields_)
            if (f.bText && f.nWidth > kMaxTextWidth)
                f.nWidth = kMaxTextWidth;
    }

    void Write() {
        std::vector<char> tuple;
        if (outTable_)
            tuple.resize(static_cast<size_t>(outTable_->nRecordLength));
        Progress progress("convert", filter_->End() - filter_->First());
        int nOut = 0;
        for (int i = filter_->First(); i < filter_->End(); i++) {
            progress.Update(i - filter_->First());
            if (LeavesOut(hDBF_.get(), i)) {
                nDeleted_++;
                continue;
            }
            if (!where_->Keeps(i))
                continue;
            if (out_)
                WriteShape(i);
            if (outTable_) {
                WriteRow(i, tuple);
                if (!DBFWriteTuple(outTable_.get(), nOut, tuple.data()))
                    throw ToolError("cannot write " + outBase_ + ".dbf (record " + std::to_string(i) +
                                    "): " + LastReason());
            }
            nOut++;
        }
        progress.Done();
        if (plan_ && plan_->Failures() > 0)
            notes_.Say(std::to_string(plan_->Failures()) + " vertices could not be reprojected to " +
                       plan_->OutputName() + "; their records are written as null shapes");
    }

    void WriteShape(int i) {
        ObjectPtr obj;
        if (i < nShapes_) {
            obj.reset(SHPReadObject(hSHP_.get(), i));
            if (!obj)
                notes_.Say(layer_.Name(".shp") + ": record " + std::to_string(i) +
                           " cannot be read; written as a null shape");
            else if (obj->nSHPType != SHPT_NULL && obj->nSHPType != nShapeType_) {
                notes_.Say(layer_.Name(".shp") + ": record " + std::to_string(i) + " is a " +
                           SHPTypeName(obj->nSHPType) + " in a layer of " + SHPTypeName(nShapeType_) +
                           "; written as a null shape");
                obj.reset();
            }
        }
        if (obj && plan_->Reprojects() && obj->nVertices > 0) {
            const int64_t nBefore = plan_->Failures();
            plan_->Apply(*obj);
            if (plan_->Failures() > nBefore)
                obj.reset(); // no place to put it
            else
                SHPComputeExtents(obj.get());
        }
        if (!obj)
            obj.reset(SHPCreateObject(SHPT_NULL, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
        if (!obj)
            throw std::bad_alloc();
        if (SHPWriteObject(out_.get(), -1, obj.get()) < 0)
            throw ToolError("cannot write " + outBase_ + ".shp (record " + std::to_string(i) +
                            "): " + LastReason());
    }

    // The output record for input record i: bytes copied, texts in UTF-8.
    void WriteRow(int i, std::vector<char> &tuple) {
        std::fill(tuple.begin(), tuple.end(), ' ');
        const char *in = i < nRows_ ? DBFReadTuple(hDBF_.get(), i) : nullptr;
        if (in == nullptr) {
            if (i < nRows_)
                notes_.Say(layer_.Name(".dbf") + ": record " + std::to_string(i) +
                           " cannot be read; its values are written as null");
            NullRow(tuple);
            return;
        }
        // Decoding uses a buffer of its own, but the tuple is the
        // library's: copy it before.
        row_.assign(in, in + hDBF_->nRecordLength);
        tuple[0] = row_[0] == '*' ? '*' : ' '; // kept with --include-deleted, flag and all
        for (size_t k = 0; k < outFields_.size(); k++) {
            const OutField &f = outFields_[k];
            char *dst = tuple.data() + outTable_->panFieldOffset[k];
            const char *src = row_.data() + hDBF_->panFieldOffset[f.iInput];
            const int nIn = hDBF_->panFieldSize[f.iInput];
            if (!f.bText) {
                std::memcpy(dst, src, static_cast<size_t>(std::min(nIn, f.nWidth)));
                continue;
            }
            const std::string_view text = decoder_->Decode(Unpadded(src, nIn));
            const size_t n = FitUtf8(text, static_cast<size_t>(f.nWidth));
            if (n < text.size())
                notes_.Say(layer_.Name(".dbf") + ": record " + std::to_string(i) + ", field " + f.name +
                           ": text of " + std::to_string(text.size()) + " bytes in UTF-8 cut to " +
                           std::to_string(n));
            std::memcpy(dst, text.data(), n);
        }
    }

    void NullRow(std::vector<char> &tuple) {
        for (size_t k = 0; k < outFields_.size(); k++) {
            const OutField &f = outFields_[k];
            const char chNull = f.eType == DBFT_INTEGER || f.eType == DBFT_DOUBLE ? '*'
                                : f.eType == DBFT_DATE                         ? '0'
                                : f.eType == DBFT_LOGICAL                      ? '?'
                                                                               : ' ';
            std::memset(tuple.data() + outTable_->panFieldOffset[k], chNull, static_cast<size_t>(f.nWidth));
        }
    }

    void SideFiles(StagedLayer &staged) {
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
            staged.RemoveAtCommit(".prj");
        }
    }

    Layer layer_;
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
    std::unique_ptr<GeoJsonFilter> filter_;
    std::unique_ptr<TableWhere> where_;
    std::unique_ptr<CoordinatePlan> plan_;
    std::vector<OutField> outFields_;
    ShpPtr out_;
    DbfPtr outTable_;
    std::vector<char> row_;
    int64_t nDeleted_ = 0;
    Notes notes_;
};

int ConvertCsv(const std::string &in, const std::string &out, const ConvertOptions &options) {
#if !SHPIO_TOOL_WITH_IMPORT
    (void)out;
    (void)options;
    throw ToolError("convert " + in + ": this shpio was built without simdjson (Debian: libsimdjson-dev), which "
                    "it needs to write layers from tables");
#else
    if (!options.selection.fields.empty() || !options.selection.range.empty() || !options.selection.bbox.empty())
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

int RunConvert(const std::string &in, const std::string &out, const ConvertOptions &options) {
    if (EndsWithIgnoringCase(in, ".csv") || EndsWithIgnoringCase(in, ".tsv"))
        return ConvertCsv(in, out, options);
    if (!options.type.empty() || !options.csv.x.empty() || !options.csv.y.empty() || !options.csv.wkt.empty())
        throw ToolError("convert: --type, --x, --y and --wkt-column apply to a CSV input (IN ending in .csv)");
    return LayerConverter(in, out, options).Run();
}

} // namespace shpio_tool
