// shpio check LAYER: a validator that says, per record, what is wrong with
// a layer and where.  Exit 1 when anything is found.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sinks/output.h"
#include "sources/raw_records.h"
#include "transforms/rings.h"
#include "sinks/table.h"
#include "transforms/crs_area.h"
#include "sources/sources.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

namespace {

class Report {
  public:
    explicit Report(Writer &out) : out_(out) {}
    void Problem(const std::string &where, const std::string &what) {
        out_.Put(where);
        out_.Put(": ");
        out_.Put(what);
        out_.Put('\n');
        count_++;
    }
    // Something worth knowing that is not wrong with the layer.
    void Note(const std::string &where, const std::string &what) {
        out_.Put(where);
        out_.Put(": note: ");
        out_.Put(what);
        out_.Put('\n');
    }
    // A problem whose text names its file already.
    void Line(const std::string &text) {
        out_.Put(text);
        out_.Put('\n');
        count_++;
    }
    int64_t Count() const { return count_; }

  private:
    Writer &out_;
    int64_t count_ = 0;
};

std::string Num(double v) { return FormatDouble(v); }

std::string Span(double dfMin, double dfMax) { return Num(dfMin) + " .. " + Num(dfMax); }

// Running minimum and maximum of one ordinate; NaN and, for measures, the
// "no data" values below -1e38 are not counted.
struct Extent {
    double dfMin = 0, dfMax = 0;
    bool bAny = false;
    void Add(double v) {
        if (std::isnan(v))
            return;
        if (!bAny) {
            dfMin = dfMax = v;
            bAny = true;
        } else {
            dfMin = std::min(dfMin, v);
            dfMax = std::max(dfMax, v);
        }
    }
    void Add(const Extent &e) {
        if (e.bAny) {
            Add(e.dfMin);
            Add(e.dfMax);
        }
    }
    bool Within(double lo, double hi) const { return !bAny || (dfMin >= lo && dfMax <= hi); }
};

constexpr double kNoDataM = -1e38;

struct Extents {
    Extent x, y, z, m;
};

Extents VertexExtents(const SHPObject &obj) {
    Extents e;
    for (int i = 0; i < obj.nVertices; i++) {
        e.x.Add(obj.padfX[i]);
        e.y.Add(obj.padfY[i]);
        e.z.Add(obj.padfZ[i]);
        if (obj.padfM[i] > kNoDataM)
            e.m.Add(obj.padfM[i]);
    }
    return e;
}

// The record's stored box and ranges against its vertices.
void CheckBox(Report &report, const std::string &where, const SHPObject &obj, const Extents &e) {
    const int t = obj.nSHPType;
    if (!(IsMultiPartType(t) || IsMultiPointType(t)) || obj.nVertices == 0)
        return;
    if (!e.x.Within(obj.dfXMin, obj.dfXMax) || !e.y.Within(obj.dfYMin, obj.dfYMax))
        report.Problem(where, "its box (x " + Span(obj.dfXMin, obj.dfXMax) + ", y " + Span(obj.dfYMin, obj.dfYMax) +
                                  ") does not contain its vertices (x " + Span(e.x.dfMin, e.x.dfMax) + ", y " +
                                  Span(e.y.dfMin, e.y.dfMax) + ")");
    if (TypeHasZ(t) && !e.z.Within(obj.dfZMin, obj.dfZMax))
        report.Problem(where, "its Z range (" + Span(obj.dfZMin, obj.dfZMax) + ") does not contain its Z values (" +
                                  Span(e.z.dfMin, e.z.dfMax) + ")");
    if (TypeHasM(t) && !e.m.Within(obj.dfMMin, obj.dfMMax))
        report.Problem(where, "its M range (" + Span(obj.dfMMin, obj.dfMMax) + ") does not contain its M values (" +
                                  Span(e.m.dfMin, e.m.dfMax) + ")");
}

// Part starts: the first at 0, none empty; multipatch part types known.
// (Starts that descend or pass the vertices make the record unreadable and
// are reported with it.)
void CheckParts(Report &report, const std::string &where, const SHPObject &obj) {
    if (!IsMultiPartType(obj.nSHPType))
        return;
    if (obj.nParts == 0) {
        if (obj.nVertices > 0)
            report.Problem(where, std::to_string(obj.nVertices) + " vertices but no parts");
        return;
    }
    if (obj.panPartStart[0] != 0)
        report.Problem(where, "part 0 starts at vertex " + std::to_string(obj.panPartStart[0]) + ", not 0");
    for (int p = 0; p < obj.nParts; p++) {
        const int nEnd = p + 1 < obj.nParts ? obj.panPartStart[p + 1] : obj.nVertices;
        if (nEnd <= obj.panPartStart[p])
            report.Problem(where, "part " + std::to_string(p) + " has no vertices");
        if (obj.nSHPType == SHPT_MULTIPATCH && std::string(SHPPartTypeName(obj.panPartType[p])) == "UnknownPartType")
            report.Problem(where, "part " + std::to_string(p) + " has the unknown part type " +
                                      std::to_string(obj.panPartType[p]));
    }
}

// Polygon rings: closed, at least 4 vertices, outer rings clockwise and
// holes counter-clockwise, a hole being a ring inside an odd number of the
// others (the same containment that geojson groups rings by).
void CheckRings(Report &report, const std::string &where, const SHPObject &obj) {
    if (!IsPolygonType(obj.nSHPType) || obj.nParts == 0)
        return;
    for (int p = 0; p < obj.nParts; p++) {
        const int nStart = obj.panPartStart[p];
        const int nEnd = p + 1 < obj.nParts ? obj.panPartStart[p + 1] : obj.nVertices;
        const int n = nEnd - nStart;
        if (n <= 0)
            continue;
        const std::string ring = "ring " + std::to_string(p);
        if (obj.padfX[nStart] != obj.padfX[nEnd - 1] || obj.padfY[nStart] != obj.padfY[nEnd - 1])
            report.Problem(where, ring + " is not closed (its last vertex is not its first)");
        else if (n < 4)
            report.Problem(where, ring + " has " + std::to_string(n) + " vertices; a closed ring needs at least 4");
    }
    const RingGrouping grouping = GroupRings(obj);
    for (size_t p = 0; p < grouping.depth.size(); p++) {
        if (grouping.depth[p] < 0)
            continue; // an empty part is no ring
        const bool bHole = grouping.depth[p] % 2 == 1;
        const double a = grouping.area2[p];
        if (!bHole && a > 0)
            report.Problem(where, "ring " + std::to_string(p) +
                                      " is an outer ring and runs counter-clockwise (outer rings run clockwise)");
        else if (bHole && a < 0)
            report.Problem(where, "ring " + std::to_string(p) +
                                      " is a hole and runs clockwise (holes run counter-clockwise)");
    }
}

struct Span64 {
    int64_t nStart, nEnd;
    int iRecord;
};

void CheckOverlaps(Report &report, const std::string &shp, std::vector<Span64> &spans) {
    std::sort(spans.begin(), spans.end(), [](const Span64 &a, const Span64 &b) {
        return a.nStart != b.nStart ? a.nStart < b.nStart : a.iRecord < b.iRecord;
    });
    const Span64 *reach = nullptr; // the span that reaches furthest so far
    for (const Span64 &s : spans) {
        if (reach != nullptr && s.nStart < reach->nEnd) {
            const int a = std::min(reach->iRecord, s.iRecord), b = std::max(reach->iRecord, s.iRecord);
            report.Problem(shp, "records " + std::to_string(a) + " and " + std::to_string(b) + " overlap (bytes " +
                                    std::to_string(s.nStart) + " to " +
                                    std::to_string(std::min(reach->nEnd, s.nEnd) - 1) + ")");
        }
        if (reach == nullptr || s.nEnd > reach->nEnd)
            reach = &s;
    }
}

void CheckHeaderBounds(Report &report, const std::string &file, const double *adfBox, int nType, const Extents &all) {
    // adfBox: X min, Y min, X max, Y max, Z min, Z max, M min, M max.
    if (!all.x.Within(adfBox[0], adfBox[2]) || !all.y.Within(adfBox[1], adfBox[3]))
        report.Problem(file, "header bounds (x " + Span(adfBox[0], adfBox[2]) + ", y " + Span(adfBox[1], adfBox[3]) +
                                 ") do not contain the records (x " + Span(all.x.dfMin, all.x.dfMax) + ", y " +
                                 Span(all.y.dfMin, all.y.dfMax) + ")");
    if (TypeHasZ(nType) && !all.z.Within(adfBox[4], adfBox[5]))
        report.Problem(file, "header Z range (" + Span(adfBox[4], adfBox[5]) + ") does not contain the records (" +
                                 Span(all.z.dfMin, all.z.dfMax) + ")");
    if (TypeHasM(nType) && !all.m.Within(adfBox[6], adfBox[7]))
        report.Problem(file, "header M range (" + Span(adfBox[6], adfBox[7]) + ") does not contain the records (" +
                                 Span(all.m.dfMin, all.m.dfMax) + ")");
}

// The .shp header on its own: file code, version, length, type.
void CheckShpHeader(Report &report, const std::string &shp, const FileHeader &h, int64_t nSize) {
    if (h.nFileCode != 9994)
        report.Problem(shp, "header file code " + std::to_string(h.nFileCode) + ", expected 9994");
    if (h.nVersion != 1000)
        report.Problem(shp, "header version " + std::to_string(h.nVersion) + ", expected 1000");
    if (h.nLengthBytes != nSize)
        report.Problem(shp, "header gives a file length of " + std::to_string(h.nLengthBytes) +
                                " bytes, the file has " + std::to_string(nSize));
    if (!IsKnownType(h.nShapeType))
        report.Problem(shp, "header gives the unknown shape type " + std::to_string(h.nShapeType));
}

// The .shx header against its own size and against the .shp header.
void CheckShxHeader(Report &report, const std::string &shx, const std::string &shp, const FileHeader &x,
                    const FileHeader &h, int64_t nShxSize) {
    if (x.nLengthBytes != nShxSize)
        report.Problem(shx, "header gives a file length of " + std::to_string(x.nLengthBytes) +
                                " bytes, the file has " + std::to_string(nShxSize));
    const int64_t nClaimed = (x.nLengthBytes - kShpHeaderBytes) / 8;
    const int64_t nHeld = (nShxSize - kShpHeaderBytes) / 8;
    if (nHeld < nClaimed)
        report.Problem(shx, "holds " + std::to_string(nHeld) + " index entries, its header promises " +
                                std::to_string(nClaimed) +
                                "; the layer opens read-only until it is repaired (shpio recover " + shp +
                                " writes a new index)");
    if (x.nShapeType != h.nShapeType)
        report.Problem(shx, "shape type " + TypeLabel(x.nShapeType) + " differs from the " + TypeLabel(h.nShapeType) +
                                " of " + shp);
    if (!std::equal(x.abyRaw + 36, x.abyRaw + 100, h.abyRaw + 36))
        report.Problem(shx, "header bounds differ from those of " + shp);
}

// The records, through the .shx (shxHeader given) or, when that is missing
// or damaged, through the index a scan of the .shp made (hSHP's own).
void CheckRecords(Report &report, const Layer &layer, SHPHandle hSHP, WindowReader &in, const FileHeader &shpHeader,
                  const FileHeader *shxHeader) {
    const std::string shp = layer.Name(".shp");
    int nType = 0;
    SHPGetInfo(hSHP, nullptr, &nType, nullptr, nullptr);
    // Entries the .shx does not hold are reported once, by CheckShxHeader.
    const int nRecords = IndexEntriesHeld(layer, hSHP);
    std::vector<Span64> spans;
    spans.reserve(static_cast<size_t>(nRecords));
    Extents all;
    // The entries as the .shx holds them: the library's own copy cannot
    // hold an offset past 2 GiB.  (A scan stops before 2 GiB.)
    WindowReader inShx;
    if (shxHeader != nullptr)
        if (const int err = inShx.Open(layer.File(".shx")))
            throw ToolError(CannotOpen(layer.Name(".shx"), err));
    Progress progress("check", nRecords);
    for (int i = 0; i < nRecords; i++) {
        progress.Update(i);
        const std::string where = shp + ": record " + std::to_string(i);
        int64_t nOffset = hSHP->panRecOffset[i];
        int64_t nContent = hSHP->panRecSize[i];
        if (shxHeader != nullptr) {
            const unsigned char *pEntry = inShx.Get(kShpHeaderBytes + 8 * static_cast<int64_t>(i), 8);
            if (pEntry == nullptr)
                throw ToolError("cannot read " + layer.Name(".shx"));
            nOffset = 2 * static_cast<int64_t>(GetBE32(pEntry));
            nContent = 2 * static_cast<int64_t>(GetBE32(pEntry + 4));
        }
        if (nOffset < kShpHeaderBytes || nOffset + kRecordHeaderBytes + nContent > in.Size()) {
            report.Problem(where, "its index entry (offset " + std::to_string(nOffset) + ", content length " +
                                      std::to_string(nContent) + ") points outside " + shp + " (" +
                                      std::to_string(in.Size()) + " bytes)");
            continue;
        }
        spans.push_back({nOffset, nOffset + kRecordHeaderBytes + nContent, i});
        RecordHeader rh;
        if (!in.ReadRecordHeader(nOffset, rh))
            throw ToolError("cannot read " + shp);
        if (rh.nNumber != static_cast<uint32_t>(i) + 1)
            report.Problem(where, "its header gives record number " + std::to_string(rh.nNumber) + ", expected " +
                                      std::to_string(i + 1));
        if (rh.nContentBytes != nContent)
            report.Problem(where, "its header gives a content length of " + std::to_string(rh.nContentBytes) +
                                      " bytes, the index " + std::to_string(nContent));
        ObjectPtr obj{SHPReadObject(hSHP, i)};
        if (!obj) {
            std::string why = CheckRecordLayout(in, nOffset, nContent, nullptr);
            report.Problem(where, "cannot be read: " + (why.empty() ? std::string("the library refused it") : why));
            continue;
        }
        if (const std::string why = RecordLengthProblem(in, nOffset, nContent); !why.empty())
            report.Problem(where, why);
        const int t = obj->nSHPType;
        if (!IsKnownType(t))
            report.Problem(where, "unknown shape type " + std::to_string(t));
        else if (t != nType && t != SHPT_NULL)
            report.Problem(where, "shape type " + TypeLabel(t) + " in a " + TypeLabel(nType) + " file");
        const Extents e = VertexExtents(*obj);
        CheckBox(report, where, *obj, e);
        CheckParts(report, where, *obj);
        CheckRings(report, where, *obj);
        if (t != SHPT_NULL && obj->nVertices > 0) {
            all.x.Add(e.x);
            all.y.Add(e.y);
            all.z.Add(e.z);
            all.m.Add(e.m);
        }
    }
    progress.Done();
    CheckOverlaps(report, shp, spans);
    CheckHeaderBounds(report, shp, shpHeader.adfBox, nType, all);
    if (shxHeader != nullptr)
        CheckHeaderBounds(report, layer.Name(".shx"), shxHeader->adfBox, nType, all);
}

// Numbers and dates that geojson would have to write as null: texts that
// are not wholly a number, numbers no double can hold, impossible dates.
void CheckValues(Report &report, const Layer &layer, DBFHandle hDBF) {
    const std::string dbf = layer.Name(".dbf");
    const std::vector<FieldInfo> fields = TableFields(hDBF);
    std::vector<int> typed;
    for (size_t f = 0; f < fields.size(); f++)
        if (fields[f].eType == DBFT_INTEGER || fields[f].eType == DBFT_DOUBLE || fields[f].eType == DBFT_DATE)
            typed.push_back(static_cast<int>(f));
    if (typed.empty())
        return;
    const int nRows = TableRowsHeld(layer, hDBF);
    for (int i = 0; i < nRows; i++) {
        for (const int f : typed) {
            const char *psz = DBFReadStringAttribute(hDBF, i, f);
            if (psz == nullptr)
                break; // the row cannot be read; geojson says so
            const std::string text = psz;
            if (DBFIsAttributeNULL(hDBF, i, f))
                continue;
            const std::string why = ValueProblem(text, fields[static_cast<size_t>(f)]);
            if (!why.empty())
                report.Problem(dbf + ": record " + std::to_string(i),
                               "field " + Printable(fields[static_cast<size_t>(f)].name) + " " + why +
                                   "; geojson writes null, csv an empty cell");
        }
    }
}

// The .prj and .cpg: an empty one is taken as none, one that names no code
// page the tool knows is not used.
void CheckSideFiles(Report &report, const Layer &layer) {
    const SideFile prj = ReadLayerSideFile(layer, ".prj", false);
    const SideFile cpg = ReadLayerSideFile(layer, ".cpg", false);
    for (const SideFile *f : {&prj, &cpg})
        if (f->bSkipped)
            report.Problem(f->name, "cannot be read (" + f->why + "); checked without it");
    if (prj.bEmpty)
        report.Problem(prj.name, "empty; read as no .prj, so the coordinates' system is unknown");
    if (cpg.bEmpty)
        report.Problem(cpg.name, "empty; read as no .cpg");
    else if (cpg.Usable() && CodePageFromCpg(cpg.text).empty())
        report.Problem(cpg.name, "names no code page the tool knows (" + Printable(cpg.text.substr(0, 256)) + ")");
}

// How to make a table that holds fewer records than its header promises
// updatable again, when its record length allows counting them.
std::string RepairTableHint(const std::string &dbf, const TableLayout &t) {
    if (t.nRecordLength <= 0 || t.nHeaderLength > t.nFileBytes)
        return "";
    const int64_t nHeld = (t.nFileBytes - t.nHeaderLength) / t.nRecordLength;
    return "; the table opens read-only until it is repaired (shpio recover " + dbf +
           " sets the count to the " + std::to_string(nHeld) + " records it holds)";
}

// The .dbf: header lengths against its fields and its size, and its
// record count against the .shp's (nShapes < 0 when that is unknown).
void CheckTable(Report &report, const Layer &layer, int64_t nShapes) {
    const std::string dbf = layer.Name(".dbf");
    TableLayout t;
    const int err = ReadTableLayout(layer.File(".dbf"), t);
    if (err == ENOENT) {
        report.Problem(dbf, "missing (every layer needs its attribute table)");
        return;
    }
    if (err == EINVAL) {
        report.Problem(dbf, "too short for a table header (" + std::to_string(FileBytes(layer.File(".dbf"))) + " bytes)");
        return;
    }
    if (err != 0)
        throw ToolError(CannotOpen(dbf, err));
    const int64_t nBefore = report.Count();
    if (t.nHeaderLength <= 32)
        report.Problem(dbf, "header length " + std::to_string(t.nHeaderLength) + " leaves no room for fields");
    else if (t.nHeaderLength > t.nFileBytes)
        report.Problem(dbf, "header length " + std::to_string(t.nHeaderLength) + " is longer than the file (" +
                                std::to_string(t.nFileBytes) + " bytes)");
    if (t.nDescriptorsRead < t.nFields)
        report.Problem(dbf, "header length " + std::to_string(t.nHeaderLength) + " calls for " +
                                std::to_string(t.nFields) + " field descriptors, the file holds " +
                                std::to_string(t.nDescriptorsRead));
    else if (t.nRecordLength != t.nFieldBytes)
        report.Problem(dbf, "header gives a record length of " + std::to_string(t.nRecordLength) +
                                " bytes, its fields take " + std::to_string(t.nFieldBytes) +
                                " (deletion flag included)" +
                                (t.nRecordLength == 0 ? "; shpio repair-table " + dbf + " sets it from the fields"
                                                      : std::string()));
    const int64_t nEnd = t.nHeaderLength + static_cast<int64_t>(t.nRecords) * t.nRecordLength;
    if (t.nHeaderLength > 32 && nEnd > t.nFileBytes)
        report.Problem(dbf, "header promises " + std::to_string(t.nRecords) + " records of " +
                                std::to_string(t.nRecordLength) + " bytes, ending at byte " + std::to_string(nEnd) +
                                ", but the file has " + std::to_string(t.nFileBytes) + " bytes" +
                                RepairTableHint(dbf, t));
    else if (t.nHeaderLength > 32 && t.nRecordLength > 0 && t.nFileBytes > nEnd + 1)
        report.Problem(dbf, std::to_string(t.nFileBytes - nEnd) + " bytes follow the last of its " +
                                std::to_string(t.nRecords) + " records");
    DbfPtr hDBF(DBFOpen(LibraryName(layer, {".dbf"}).c_str(), "rb"));
    if (!hDBF) {
        if (report.Count() == nBefore)
            report.Line(DiagnoseTableOpen(layer.File(".dbf")));
        return;
    }
    const int nRows = DBFGetRecordCount(hDBF.get());
    if (nShapes >= 0 && nRows != nShapes)
        report.Problem(dbf, "has " + std::to_string(nRows) + " records, " + layer.Name(".shp") + " has " +
                                std::to_string(nShapes));
    CheckValues(report, layer, hDBF.get());
    const int64_t nDeleted = CountDeleted(hDBF.get(), TableRowsHeld(layer, hDBF.get()));
    if (nDeleted > 0)
        report.Note(dbf, std::to_string(nDeleted) + (nDeleted == 1 ? " record is" : " records are") +
                             " marked deleted; the outputs leave them out (--include-deleted keeps them)");
}

} // namespace

int RunCheck(const std::string &name) {
    const Layer layer(name);
    const std::string shp = layer.Name(".shp");
    const std::string shx = layer.Name(".shx");
    WindowReader in;
    if (const int err = in.Open(layer.File(".shp")))
        throw ToolError(CannotOpen(shp, err));

    Writer out(stdout);
    Report report(out);
    CheckSideFiles(report, layer);
    int64_t nShapes = -1;
    FileHeader shpHeader;
    if (!in.ReadHeader(shpHeader)) {
        report.Problem(shp, "too short for a shapefile header (" + std::to_string(in.Size()) + " bytes)");
    } else {
        CheckShpHeader(report, shp, shpHeader, in.Size());
        const double adfMin[2] = {shpHeader.adfBox[0], shpHeader.adfBox[1]};
        const double adfMax[2] = {shpHeader.adfBox[2], shpHeader.adfBox[3]};
        if (const std::string why = LayerAreaOfUseProblem(layer, adfMin, adfMax); !why.empty())
            report.Line(why);
        WindowReader inShx;
        FileHeader shxHeader;
        const int errShx = inShx.Open(layer.File(".shx"));
        // Without a sound index the records are checked through a scan of
        // the .shp, as the other commands read them.
        std::string scanWhy;
        ShpPtr hSHP;
        if (errShx == ENOENT) {
            report.Problem(shx, "missing (shpio recover " + shp + " writes one)");
        } else if (errShx != 0) {
            throw ToolError(CannotOpen(shx, errShx));
        } else if (!inShx.ReadHeader(shxHeader)) {
            scanWhy = IndexDamage(layer);
            report.Problem(shx, scanWhy + " (shpio recover " + shp + " writes a new index)");
        } else {
            CheckShxHeader(report, shx, shp, shxHeader, shpHeader, inShx.Size());
            scanWhy = IndexDamage(layer);
            // A shortfall of entries CheckShxHeader has reported.
            if (!scanWhy.empty() && scanWhy.rfind("it holds ", 0) != 0)
                report.Problem(shx, scanWhy + " (shpio recover " + shp + " writes a new index)");
            if (scanWhy.empty()) {
                hSHP.reset(SHPOpen(LibraryName(layer, {".shp", ".shx"}).c_str(), "rb"));
                if (!hSHP)
                    report.Line(DiagnoseShapeOpen(layer) + " (shpio recover " + shp + " writes a new index)");
            }
        }
        const bool bScan = errShx == ENOENT || !scanWhy.empty();
        if (bScan && shpHeader.nFileCode == 9994)
            hSHP = OpenShapesByScan(layer, scanWhy);
        if (hSHP) {
            CheckRecords(report, layer, hSHP.get(), in, shpHeader, bScan ? nullptr : &shxHeader);
            nShapes = hSHP->nRecords;
        }
    }
    CheckTable(report, layer, nShapes);

    if (report.Count() == 0)
        out.Put(layer.Shown() + ": no problems found\n");
    else
        out.Put(layer.Shown() + ": " + std::to_string(report.Count()) +
                (report.Count() == 1 ? " problem found\n" : " problems found\n"));
    if (!out.Close())
        throw ToolError("cannot write the output");
    return report.Count() == 0 ? kExitOk : kExitProblems;
}

} // namespace shpio_tool
