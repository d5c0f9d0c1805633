// shpio dump LAYER: every shape and attribute value, one record at a time,
// in a text form that is stable from run to run and diffs well.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sinks/output.h"
#include "sinks/table.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

namespace {

// Records [nFirst, nEnd) chosen by --range, half-open as in "A:B".
struct Range {
    // 64 bits, wider than the int record numbers used for reading, so that a typed 3000000000 is
    // compared with the record count as it stands instead of wrapping.
    int64_t nFirst = 0;
    int64_t nEnd = 0;
};

// The whole text must be one decimal number. std::from_chars stops at the first character it
// cannot use, so "12x" leaves res.ptr short of the end and fails, as do a leading space or plus
// sign; a value past 64 bits sets res.ec. "-3" parses but is refused, with v already changed, so v
// counts only when the result is true.
bool ParseIndex(std::string_view s, int64_t &v) {
    if (s.empty())
        return false;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    return res.ec == std::errc() && res.ptr == s.data() + s.size() && v >= 0;
}

// With 10 records, "3:" gives [3, 10), ":4" gives [0, 4), "7" gives [7, 8) and "8:50" gives [8,
// 10). Empty text or ":" keeps the whole layer.
Range ParseRange(const std::string &text, int64_t nRecords) {
    Range r{0, nRecords};
    if (text.empty())
        return r;
    const std::string bad = "--range " + text + ": ";
    const size_t nColon = text.find(':');
    if (nColon == std::string::npos) {
        if (!ParseIndex(text, r.nFirst))
            throw ToolError(bad + "expected A:B, A:, :B or A with record numbers from 0");
        r.nEnd = r.nFirst + 1;
    } else {
        const std::string_view a = std::string_view(text).substr(0, nColon);
        const std::string_view b = std::string_view(text).substr(nColon + 1);
        // An empty side is not parsed, so it keeps the default set above: 0 for A, nRecords for B.
        if ((!a.empty() && !ParseIndex(a, r.nFirst)) || (!b.empty() && !ParseIndex(b, r.nEnd)))
            throw ToolError(bad + "expected A:B, A:, :B or A with record numbers from 0");
    }
    if (r.nFirst > r.nEnd)
        throw ToolError(bad + "the start lies after the end");
    // An empty range such as "12:12" is let through even past the last record; one that asks for
    // records must start on an existing one.
    if (r.nFirst >= nRecords && r.nFirst < r.nEnd)
        throw ToolError(bad + "the layer has " + std::to_string(nRecords) + " records (0 to " +
                        std::to_string(nRecords - 1) + ")");
    // Only the end is clipped. "12:12" on 10 records thus becomes 12 to 10, which the loop in
    // RunDump takes as no records.
    r.nEnd = std::min(r.nEnd, nRecords);
    return r;
}

// The order is X, Y, then Z and M where the type has them. The index is not checked here: callers
// keep i below nVertices.
void PutVertex(Writer &out, const SHPObject &obj, int i, const char *indent) {
    out.Put(indent);
    out.Double(obj.padfX[i]);
    out.Put(' ');
    out.Double(obj.padfY[i]);
    if (TypeHasZ(obj.nSHPType)) {
        out.Put(' ');
        out.Double(obj.padfZ[i]);
    }
    if (TypeHasM(obj.nSHPType)) {
        out.Put(' ');
        out.Double(obj.padfM[i]);
    }
    out.Put('\n');
}

void PutRangeLine(Writer &out, const char *label, double dfMin, double dfMax) {
    out.Put(label);
    out.Double(dfMin);
    out.Put(" .. ");
    out.Double(dfMax);
    out.Put('\n');
}

void PutParts(Writer &out, const SHPObject &obj) {
    // Vertices before the first part's start belong to no part, and without parts that is all of
    // them. The clamp keeps a start read from a damaged file within the vertex array.
    const int nFirst = obj.nParts > 0 ? std::clamp(obj.panPartStart[0], 0, obj.nVertices) : obj.nVertices;
    if (nFirst > 0) {
        out.Put("  outside any part:\n");
        for (int i = 0; i < nFirst; i++)
            PutVertex(out, obj, i, "    ");
    }
    for (int p = 0; p < obj.nParts; p++) {
        const int nStart = std::max(obj.panPartStart[p], 0);
        // A part ends where the next one starts, the last at the final vertex. With 10 vertices
        // and starts 2 and 6, vertices 0 to 1 are outside, part 0 is 2 to 5 and part 1 is 6 to 9.
        // Clipping both ends keeps the loop below in bounds, and starts that run backwards give an
        // empty part.
        const int nEnd = std::min(p + 1 < obj.nParts ? obj.panPartStart[p + 1] : obj.nVertices, obj.nVertices);
        out.Put("  part ");
        out.Int(p);
        out.Put(": ");
        out.Put(SHPPartTypeName(obj.panPartType[p]));
        if (nEnd <= nStart) {
            out.Put(", no vertices\n");
            continue;
        }
        out.Put(", vertices ");
        out.Int(nStart);
        out.Put(" to ");
        out.Int(nEnd - 1);
        out.Put('\n');
        for (int i = nStart; i < nEnd; i++)
            PutVertex(out, obj, i, "    ");
    }
}

void PutShape(Writer &out, const SHPObject &obj) {
    const int t = obj.nSHPType;
    out.Put("  shape: ");
    out.Put(TypeLabel(t));
    if (IsMultiPartType(t)) {
        out.Put(", ");
        out.Int(obj.nParts);
        out.Put(obj.nParts == 1 ? " part, " : " parts, ");
    } else if (IsMultiPointType(t)) {
        out.Put(", ");
    }
    if (IsMultiPartType(t) || IsMultiPointType(t)) {
        out.Int(obj.nVertices);
        out.Put(obj.nVertices == 1 ? " vertex" : " vertices");
    }
    out.Put('\n');
    // Index 0 exists only if there is a vertex. A point without one falls through to the next test
    // and ends with its type line, like null and unknown shapes.
    if (IsPointType(t) && obj.nVertices > 0) {
        PutVertex(out, obj, 0, "  vertex: ");
        return;
    }
    if (!IsMultiPartType(t) && !IsMultiPointType(t))
        return;
    out.Put("  box: ");
    out.Double(obj.dfXMin);
    out.Put(' ');
    out.Double(obj.dfYMin);
    out.Put(' ');
    out.Double(obj.dfXMax);
    out.Put(' ');
    out.Double(obj.dfYMax);
    out.Put('\n');
    if (TypeHasZ(t))
        PutRangeLine(out, "  z: ", obj.dfZMin, obj.dfZMax);
    if (TypeHasM(t))
        PutRangeLine(out, "  m: ", obj.dfMMin, obj.dfMMax);
    // Multipoints have no parts, so their vertices are listed directly and never reach PutParts.
    if (IsMultiPointType(t)) {
        for (int i = 0; i < obj.nVertices; i++)
            PutVertex(out, obj, i, "    ");
        return;
    }
    PutParts(out, obj);
}

} // namespace

int RunDump(const std::string &name, const DumpOptions &options) {
    const Layer layer(name);
    // A table alone (a .dbf without a .shp) shows its values.
    const bool bTableOnly = !options.bShapes && !layer.Has(".shp") && layer.Has(".dbf");
    const bool bShapes = !bTableOnly && (options.bShapes || !options.bRecords);
    // Naming neither kind means both: no flags show shapes and values, one flag shows that kind
    // alone, two flags show both.
    const bool bRecords = bTableOnly || options.bRecords || !options.bShapes;

    ShpPtr hSHP;
    int nShapes = 0;
    if (bShapes) {
        hSHP = OpenShapes(layer);
        SHPGetInfo(hSHP.get(), &nShapes, nullptr, nullptr, nullptr);
    }
    DbfPtr hDBF;
    std::vector<FieldInfo> fields;
    int nRows = 0;
    if (bRecords) {
        hDBF = OpenTable(layer);
        // A missing table is an error only when nothing else is to be shown; with shapes requested
        // too, the dump goes on without attributes.
        if (!hDBF && !bShapes)
            throw ToolError(CannotOpen(layer.Name(".dbf"), ENOENT));
        if (hDBF) {
            fields = TableFields(hDBF.get());
            nRows = DBFGetRecordCount(hDBF.get());
        }
    }
    // Shapes alone still leave out the records the table marks deleted
    // (when the table can be read at all: they do not need it).
    DbfPtr hFlags;
    if (!bRecords && !DeletedRecordsIncluded()) {
        try {
            hFlags = OpenTable(layer);
        } catch (const ToolError &) {
        }
    }
    // Borrowed from whichever table is open, and null when neither is; the two owners above must
    // outlive the loop.
    DBFHandle hDeletion = hDBF ? hDBF.get() : hFlags.get();
    // Texts are shown in UTF-8; the first line says from what.
    std::unique_ptr<TextDecoder> decoder;
    // Kept back until the range has been checked, so that a bad --range fails before anything
    // reaches stdout.
    std::string encodingLine;
    if (hDBF) {
        const EncodingChoice encoding = ChooseEncoding(layer, hDBF.get(), options.encoding);
        if (!encoding.note.empty())
            std::fprintf(stderr, "shpio: %s; texts read as %s\n", encoding.note.c_str(), encoding.name.c_str());
        decoder = std::make_unique<TextDecoder>(encoding, layer.Name(".dbf"));
        encodingLine = "encoding: " + encoding.name + " (" + encoding.source + "), shown as UTF-8\n";
    }
    const bool bBoth = hSHP && hDBF;
    int rc = kExitOk;
    // Records whose index entry or table row the files do not hold are
    // left out, with one line for all of them.
    const int nShapesHeld = hSHP ? IndexEntriesHeld(layer, hSHP.get()) : 0;
    // Shortfalls go to stderr, which keeps stdout fit for comparing, and change the exit code
    // without stopping the dump.
    if (nShapesHeld < nShapes) {
        std::fprintf(stderr, "shpio: %s holds index entries for %d of the %d records its header promises; the rest are left out\n",
                     layer.Name(".shx").c_str(), nShapesHeld, nShapes);
        rc = kExitProblems;
    }
    const int nRowsHeld = hDBF ? TableRowsHeld(layer, hDBF.get()) : 0;
    if (nRowsHeld < nRows) {
        std::fprintf(stderr, "shpio: %s holds %d of the %d records its header promises; the rest are left out\n",
                     layer.Name(".dbf").c_str(), nRowsHeld, nRows);
        rc = kExitProblems;
    }
    // The header counts are compared here, not the held ones, so a cut-off file alone is not also
    // reported as a mismatch.
    if (bBoth && nShapes != nRows) {
        std::fprintf(stderr, "shpio: %s has %d records, %s has %d\n", layer.Name(".shp").c_str(), nShapes,
                     layer.Name(".dbf").c_str(), nRows);
        rc = kExitProblems;
    }
    // The longer side sets the count. With 5 shapes and 3 rows held, records 3 and 4 still appear,
    // with a line saying they have no attributes.
    const int64_t nRecords = std::max(nShapesHeld, nRowsHeld);
    const Range range = ParseRange(options.range, nRecords);

    Writer out(stdout);
    out.Put(encodingLine);
    int64_t nUnreadable = 0;
    int64_t nDeleted = 0;
    for (int64_t r = range.nFirst; r < range.nEnd; r++) {
        // The cast loses nothing, since range.nEnd was clipped to a count that came from ints.
        const int i = static_cast<int>(r);
        // Skipped records keep their numbers: if 2 is left out, the text goes from record 1 to
        // record 3.
        if (LeavesOut(hDeletion, i)) {
            nDeleted++;
            continue;
        }
        bool bUnreadable = false; // counted once per record, as geojson does
        out.Put("record ");
        out.Int(i);
        // The mark shows on deleted records that LeavesOut let through. The count check is needed
        // because there may be more shapes than table rows.
        if (hDeletion != nullptr && i < DBFGetRecordCount(hDeletion) && DBFIsRecordDeleted(hDeletion, i) == 1)
            out.Put(" (deleted)");
        out.Put('\n');
        if (hSHP) {
            if (i >= nShapesHeld) {
                out.Put("  shape: none (past the last record of " + layer.Name(".shp") + ")\n");
            } else if (ObjectPtr obj{SHPReadObject(hSHP.get(), i)}) {
                PutShape(out, *obj);
                // A shape of unknown type still gets its type line, but counts as unreadable.
                bUnreadable = !IsKnownType(obj->nSHPType);
            } else {
                out.Put("  shape: unreadable\n");
                bUnreadable = true;
            }
        }
        // Not counted as unreadable: a record gets here only if the shapes outnumber the held
        // rows, and one of the checks above has then already set rc.
        if (hDBF && i >= nRowsHeld) {
            out.Put("  attributes: none (past the last record of " + layer.Name(".dbf") + ")\n");
        } else if (hDBF) {
            for (size_t f = 0; f < fields.size(); f++) {
                const auto value = DumpValue(hDBF.get(), i, static_cast<int>(f), fields[f], decoder.get());
                out.Put("  ");
                out.Put(Printable(decoder->Decode(fields[f].name)));
                out.Put(" = ");
                out.Put(value ? *value : std::string("unreadable"));
                out.Put('\n');
                if (!value) {
                    bUnreadable = true;
                    break; // the whole record is out of reach
                }
            }
        }
        nUnreadable += bUnreadable ? 1 : 0;
    }
    // Closing comes before the summaries, so they are printed only once the output has been
    // written without error.
    if (!out.Close())
        throw ToolError("cannot write the output");
    // Records left out as deleted do not affect the exit code; unreadable ones do.
    ReportLeftOut(nDeleted);
    if (nUnreadable > 0) {
        ReportUnreadable(layer, nUnreadable);
        rc = kExitProblems;
    }
    return rc;
}

} // namespace shpio_tool
