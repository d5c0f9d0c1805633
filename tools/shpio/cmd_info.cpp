// shpio info LAYER: what the layer holds, in a few lines.
#include <cstdio>
#include <string>

#include "commands.h"
#include "layer.h"
#include "output.h"
#include "table.h"

namespace shpio_tool {

namespace {

// Labels come already padded to twelve columns, so the values line up with those of the other
// lines in the report.
void PutRange(Writer &out, const char *label, double dfMin, double dfMax) {
    out.Put(label);
    out.Double(dfMin);
    out.Put(" .. ");
    out.Double(dfMax);
    out.Put('\n');
}

// A .prj or .cpg beside the layer, shown as it is.
void PutSideFile(Writer &out, const Layer &layer, const char *label, const char *ext) {
    const std::string path = layer.File(ext);
    out.Put(label);
    // Path and text are printed only when a text came back; otherwise the line reads "none", so
    // the label appears either way.
    if (auto text = ReadSideFile(path, 64 * 1024)) {
        out.Put(path);
        out.Put(": ");
        out.Put(Printable(*text));
    } else {
        out.Put("none");
    }
    out.Put('\n');
}

// The table part; the exit code it adds (1 when the table is unusable).
int PutTable(Writer &out, const Layer &layer) {
    const std::string path = layer.File(".dbf");
    DbfPtr hDBF;
    try {
        // Only the opening is guarded: a ToolError here becomes a line of the report and exit code
        // 1, and the caller can go on to the side files.
        hDBF = OpenTable(layer);
    } catch (const ToolError &e) {
        out.Put("table:      unusable: ");
        out.Put(e.what());
        out.Put('\n');
        return kExitProblems;
    }
    // A null handle without an exception means there is no table, which is not counted as a
    // problem.
    if (!hDBF) {
        out.Put("table:      none (no ");
        out.Put(path);
        out.Put(")\n");
        return kExitOk;
    }
    const std::vector<FieldInfo> fields = TableFields(hDBF.get());
    out.Put("table:      ");
    out.Put(path);
    out.Put(", ");
    out.Int(DBFGetRecordCount(hDBF.get()));
    out.Put(" records, ");
    out.Int(static_cast<long long>(fields.size()));
    out.Put(fields.size() == 1 ? " field\n" : " fields\n");
    if (!fields.empty())
        out.Put("  field       type  width  decimals\n");
    for (const FieldInfo &f : fields) {
        char line[96];
        // The widths pad but do not cut: a name over 11 characters shifts the columns, and
        // snprintf ends the line at 95 characters.
        std::snprintf(line, sizeof line, "  %-11s %c %8d %9d\n", Printable(f.name).c_str(), f.chLetter, f.nWidth,
                      f.nDecimals);
        out.Put(line);
    }
    return kExitOk;
}

} // namespace

int RunInfo(const std::string &name) {
    const Layer layer(name);
    // A table alone (a .dbf without a .shp) is a layer without shapes.
    const bool bTableOnly = !layer.Has(".shp") && layer.Has(".dbf");
    // With neither a .shp nor a .dbf, bTableOnly is false, so the missing layer is left to
    // OpenShapes.
    ShpPtr hSHP = bTableOnly ? nullptr : OpenShapes(layer);
    int nRecords = 0, nType = 0;
    // Indexed x, y, z, m. Without shapes the arrays stay unset, and the table-only branch below
    // does not read them.
    double adfMin[4], adfMax[4];
    if (hSHP)
        SHPGetInfo(hSHP.get(), &nRecords, &nType, adfMin, adfMax);

    Writer out(stdout);
    out.Put("layer:      ");
    out.Put(layer.Base());
    if (bTableOnly) {
        out.Put("\nshape type: none (a table without shapes)\n");
    } else {
        out.Put("\nshape type: ");
        out.Put(TypeLabel(nType));
        out.Put("\nrecords:    ");
        out.Int(nRecords);
        out.Put('\n');
        PutRange(out, "x:          ", adfMin[0], adfMax[0]);
        PutRange(out, "y:          ", adfMin[1], adfMax[1]);
        if (TypeHasZ(nType))
            PutRange(out, "z:          ", adfMin[2], adfMax[2]);
        if (TypeHasM(nType))
            PutRange(out, "m:          ", adfMin[3], adfMax[3]);
    }
    // The code is kept until the end, so that an unusable table does not suppress the side file
    // lines.
    const int rc = PutTable(out, layer);
    PutSideFile(out, layer, "projection: ", ".prj");
    PutSideFile(out, layer, "code page:  ", ".cpg");
    // A failed write takes precedence over rc: the throw replaces the table's exit code.
    if (!out.Close())
        throw ToolError("cannot write the output");
    return rc;
}

} // namespace shpio_tool
