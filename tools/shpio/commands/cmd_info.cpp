// shpio info LAYER: what the layer holds, in a few lines.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sinks/output.h"
#include "sources/raw_records.h"
#include "sinks/table.h"
#include "transforms/crs_area.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

namespace {

void PutRange(Writer &out, const char *label, double dfMin, double dfMax) {
    out.Put(label);
    out.Double(dfMin);
    out.Put(" .. ");
    out.Double(dfMax);
    out.Put('\n');
}

// A .prj or .cpg beside the layer, shown as it is.
void PutSideFile(Writer &out, const char *label, const SideFile &side, const char *ext) {
    out.Put(label);
    if (side.Usable()) {
        out.Put(side.name);
        out.Put(": ");
        out.Put(Printable(side.text));
    } else if (side.bEmpty) {
        out.Put(side.name + ": empty (read as no " + ext + ")");
    } else if (side.bSkipped) {
        out.Put(side.name + ": cannot be read (" + side.why + "); taken as none");
    } else {
        out.Put("none");
    }
    out.Put('\n');
}

// The table part; the exit code it adds (1 when the table is unusable, or
// holds fewer records than its header claims, or than the .shp: nShapes,
// -1 for a table alone).  hDBF receives the open table, or null.
int PutTable(Writer &out, const Layer &layer, int64_t nShapes, DbfPtr &hDBF) {
    const std::string path = layer.Name(".dbf");
    try {
        hDBF = OpenTable(layer);
    } catch (const ToolError &e) {
        out.Put("table:      unusable: ");
        out.Put(e.what());
        out.Put('\n');
        return kExitProblems;
    }
    if (!hDBF) {
        out.Put("table:      none (no ");
        out.Put(path);
        out.Put(")\n");
        return kExitOk;
    }
    const std::vector<FieldInfo> fields = TableFields(hDBF.get());
    // Field names in the table's code page, shown in UTF-8 (as dump does).
    std::unique_ptr<TextDecoder> decoder;
    try {
        decoder = std::make_unique<TextDecoder>(ChooseEncoding(layer, hDBF.get(), ""), path);
    } catch (const ToolError &) {
    }
    out.Put("table:      ");
    out.Put(path);
    out.Put(", ");
    out.Int(DBFGetRecordCount(hDBF.get()));
    out.Put(" records, ");
    const int nClaimed = DBFGetRecordCount(hDBF.get());
    const int nHeld = TableRowsHeld(layer, hDBF.get());
    const int64_t nDeleted = CountDeleted(hDBF.get(), nHeld);
    if (nDeleted > 0) {
        out.Int(nDeleted);
        out.Put(" deleted, ");
    }
    out.Int(static_cast<long long>(fields.size()));
    out.Put(fields.size() == 1 ? " field\n" : " fields\n");
    int rc = kExitOk;
    if (nHeld < nClaimed) {
        out.Put("warning:    " + path + " holds " + std::to_string(nHeld) + " of the " + std::to_string(nClaimed) +
                " records its header promises; the rest cannot be read (shpio repair-table " + path +
                " sets the count)\n");
        rc = kExitProblems;
    }
    if (nShapes >= 0 && nClaimed != nShapes) {
        out.Put("warning:    " + path + " has " + std::to_string(nClaimed) + " records, " + layer.Name(".shp") +
                " has " + std::to_string(nShapes) + "\n");
        rc = kExitProblems;
    }
    if (!fields.empty())
        out.Put("  field       type  width  decimals\n");
    for (const FieldInfo &f : fields) {
        char line[96];
        const std::string name = Printable(decoder ? decoder->Decode(f.name) : std::string_view(f.name));
        // Pad by characters, not bytes, so that the columns line up.
        size_t nChars = 0;
        for (const char c : name)
            nChars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        out.Put("  " + name + std::string(nChars < 11 ? 11 - nChars : 0, ' '));
        std::snprintf(line, sizeof line, " %c %8d %9d\n", f.chLetter, f.nWidth, f.nDecimals);
        out.Put(line);
    }
    return rc;
}

// The table's language driver byte and what its texts will be read as.
void PutEncoding(Writer &out, const Layer &layer, DBFHandle hDBF) {
    out.Put("language:   ");
    if (hDBF == nullptr) {
        out.Put(layer.Has(".dbf") ? "unknown (the table is unusable)\n" : "none (no table)\n");
        return;
    }
    const int nDriver = DBFGetLanguageDriver(hDBF);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%02X", nDriver);
    out.Put(hex);
    const std::string name = CodePageFromLanguageDriver(nDriver);
    out.Put(name.empty() ? std::string(" (names no code page)") : " (" + name + ")");
    const EncodingChoice c = ChooseEncoding(layer, hDBF, "");
    out.Put("\nencoding:   " + c.name + " (" + c.source + ")\n");
    if (!c.note.empty())
        out.Put("warning:    " + c.note + "\n");
}

// Warnings about records the files cannot deliver: index entries the .shx
// does not hold, a .shp shorter than its header says, entries that point
// past its end.  The number of warnings.
int PutShortFileWarnings(Writer &out, const Layer &layer, SHPHandle hSHP, int nRecords) {
    int nWarnings = 0;
    auto warn = [&](const std::string &text) {
        out.Put("warning:    " + text + "\n");
        nWarnings++;
    };
    const std::string shp = layer.Name(".shp"), shx = layer.Name(".shx");
    const int nHeld = IndexEntriesHeld(layer, hSHP);
    if (nHeld < nRecords)
        warn(shx + " holds index entries for " + std::to_string(nHeld) + " of the " + std::to_string(nRecords) +
             " records its header promises");
    const std::string scanWhy = IndexScanReason(hSHP);
    if (!scanWhy.empty())
        warn(scanWhy + "; the records were found by a scan of " + shp);
    WindowReader in;
    FileHeader h;
    if (in.Open(layer.File(".shp")) != 0 || !in.ReadHeader(h))
        return nWarnings;
    if (in.Size() < h.nLengthBytes)
        warn(shp + " has " + std::to_string(in.Size()) + " bytes, its header says " +
             std::to_string(h.nLengthBytes) + ": the file is cut short");
    WindowReader inShx;
    if (!scanWhy.empty() || inShx.Open(layer.File(".shx")) != 0)
        return nWarnings;
    int64_t nPast = 0;
    for (int i = 0; i < nHeld; i++) {
        const unsigned char *p = inShx.Get(kShpHeaderBytes + 8 * static_cast<int64_t>(i), 8);
        if (p == nullptr)
            break;
        const int64_t nEnd = 2 * (static_cast<int64_t>(GetBE32(p)) + GetBE32(p + 4)) + kRecordHeaderBytes;
        nPast += nEnd > in.Size() ? 1 : 0;
    }
    if (nPast > 0)
        warn(std::to_string(nPast) + (nPast == 1 ? " record lies" : " records lie") + " past the end of " + shp +
             " and cannot be read");
    return nWarnings;
}

// The spatial index file, when the layer has one: whether --bbox will use
// it, and if not, why.
void PutIndexFile(Writer &out, const Layer &layer, SHPHandle hSHP) {
    if (hSHP == nullptr || !layer.Has(".rtx"))
        return;
    out.Put("index:      ");
    if (SHPSpatialIndex *psIndex = SHPReadSpatialIndex(hSHP, layer.Base().c_str())) {
        int nEntries = 0;
        SHPGetSpatialIndexInfo(psIndex, nullptr, &nEntries, nullptr, nullptr, nullptr, nullptr);
        SHPDestroySpatialIndex(psIndex);
        out.Put(layer.Name(".rtx") + ", current (" + std::to_string(nEntries) + " records with an extent)\n");
    } else {
        out.Put(LibraryReason(layer.Name(".rtx") + ": cannot be read") + "; not used (shpio index " +
                layer.Shown() + " writes it anew)\n");
    }
}

} // namespace

int RunInfo(const std::string &name) {
    const Layer layer(name);
    // Side files that cannot be read stop the command before it shows
    // anything.
    const SideFile prj = ReadLayerSideFile(layer, ".prj", false);
    const SideFile cpg = ReadLayerSideFile(layer, ".cpg", false);
    // A table alone (a .dbf without a .shp) is a layer without shapes.
    const bool bTableOnly = !layer.Has(".shp") && layer.Has(".dbf");
    ShpPtr hSHP = bTableOnly ? nullptr : OpenShapes(layer);
    int nRecords = 0, nType = 0;
    double adfMin[4], adfMax[4];
    if (hSHP)
        SHPGetInfo(hSHP.get(), &nRecords, &nType, adfMin, adfMax);

    Writer out(stdout);
    out.Put("layer:      ");
    out.Put(layer.Shown());
    int nWarnings = 0;
    if (bTableOnly) {
        out.Put("\nshape type: none (a table without shapes)\n");
    } else {
        out.Put("\nshape type: ");
        out.Put(TypeLabel(nType));
        out.Put("\nrecords:    ");
        out.Int(nRecords);
        out.Put('\n');
        nWarnings = PutShortFileWarnings(out, layer, hSHP.get(), nRecords);
        if (const std::string why = nRecords > 0 ? LayerAreaOfUseProblem(layer, adfMin, adfMax) : ""; !why.empty()) {
            out.Put("warning:    " + why + "\n");
            nWarnings++;
        }
        PutRange(out, "x:          ", adfMin[0], adfMax[0]);
        PutRange(out, "y:          ", adfMin[1], adfMax[1]);
        if (TypeHasZ(nType))
            PutRange(out, "z:          ", adfMin[2], adfMax[2]);
        if (TypeHasM(nType))
            PutRange(out, "m:          ", adfMin[3], adfMax[3]);
    }
    DbfPtr hDBF;
    const int rc = std::max(PutTable(out, layer, bTableOnly ? -1 : nRecords, hDBF),
                            nWarnings > 0 ? int(kExitProblems) : int(kExitOk));
    PutSideFile(out, "projection: ", prj, ".prj");
    PutSideFile(out, "code page:  ", cpg, ".cpg");
    PutEncoding(out, layer, hDBF.get());
    PutIndexFile(out, layer, hSHP.get());
    if (!out.Close())
        throw ToolError("cannot write the output");
    return rc;
}

} // namespace shpio_tool
