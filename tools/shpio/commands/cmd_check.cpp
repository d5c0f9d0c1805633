// shpio check LAYER: a validator that says, per record, what is wrong with
// a layer and where.  Exit 1 when anything is found.  The checks are the
// library's (SHPIOCheckLayer); the tool adds those that need PROJ: whether
// the coordinates can lie in the system the .prj names.
#include <cstdio>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sinks/output.h"
#include "transforms/crs_area.h"

namespace shpio_tool {

namespace {

// The report, released with the command.
struct CheckReport : SHPIOCheckReport {
    CheckReport() : SHPIOCheckReport() {}
    ~CheckReport() { SHPIOFreeCheckReport(this); }
    CheckReport(const CheckReport &) = delete;
    CheckReport &operator=(const CheckReport &) = delete;
};

// Progress over the records, shown once the library says how many.
struct CheckProgress {
    std::unique_ptr<Progress> bar;
    static void Report(void *pUser, int64_t nDone, int64_t nTotal) {
        auto *self = static_cast<CheckProgress *>(pUser);
        try {
            if (!self->bar)
                self->bar = std::make_unique<Progress>("check", nTotal);
            self->bar->Reached(nDone);
            if (nDone == nTotal)
                self->bar->Done();
        } catch (...) {
            // Progress is a courtesy: a failure to show it stops nothing.
        }
    }
};

// What the library said while it read the records through a scan of the
// .shp, on standard error as every reading command says it.
void TellScan(const Layer &layer, const SHPIOCheckReport &r) {
    const std::string shp = layer.Name(".shp");
    const std::string why = r.szIndexDamage;
    if (why.empty())
        std::fprintf(stderr,
                     "shpio: %s not found; %d records read by a sequential scan of %s (shpio recover %s "
                     "writes the index)\n",
                     layer.Name(".shx").c_str(), r.nShapes, shp.c_str(), shp.c_str());
    else
        std::fprintf(stderr,
                     "shpio: %s is damaged (%s); %d records read by a sequential scan of %s instead (shpio "
                     "recover %s writes a new index)\n",
                     layer.Name(".shx").c_str(), why.c_str(), r.nShapes, shp.c_str(), shp.c_str());
    if (r.nScanEnd < FileBytes(layer.File(".shp")))
        std::fprintf(stderr, "shpio: %s: the bytes from %lld on hold no record that fits the file; the scan stops "
                             "there\n",
                     shp.c_str(), static_cast<long long>(r.nScanEnd));
}

} // namespace

int RunCheck(const std::string &name) {
    const Layer layer(name);
    SHPIOCheckOptions options{};
    const std::string files[5][2] = {{layer.File(".shp"), layer.Name(".shp")},
                                     {layer.File(".shx"), layer.Name(".shx")},
                                     {layer.File(".dbf"), layer.Name(".dbf")},
                                     {layer.File(".prj"), layer.Name(".prj")},
                                     {layer.File(".cpg"), layer.Name(".cpg")}};
    SHPIOCheckFile *targets[5] = {&options.sShp, &options.sShx, &options.sDbf, &options.sPrj, &options.sCpg};
    for (int f = 0; f < 5; f++)
        *targets[f] = SHPIOCheckFile{files[f][0].c_str(), files[f][1].c_str()};
    const std::string shown = layer.Shown();
    options.pszLayerName = shown.c_str();
    CheckProgress progress;
    options.pfnProgress = &CheckProgress::Report;
    options.pUserData = &progress;

    CheckReport report;
    if (!SHPIOCheckLayer(layer.Base().c_str(), &options, &report))
        throw ToolError(LibraryReason("cannot check " + shown));
    // A side file that cannot be read stops the command unless the user
    // said to go on without it (the report then names it).
    ReadLayerSideFile(layer, ".prj", false);
    ReadLayerSideFile(layer, ".cpg", false);
    if (report.bScanned)
        TellScan(layer, report);

    Writer out(stdout);
    int64_t nProblems = report.nProblems;
    for (int i = 0; i <= report.nFindings; i++) {
        if (i == report.nHeaderFindings && report.bHeaderRead) {
            const double adfMin[2] = {report.adfBounds[0], report.adfBounds[1]};
            const double adfMax[2] = {report.adfBounds[2], report.adfBounds[3]};
            if (const std::string why = LayerAreaOfUseProblem(layer, adfMin, adfMax); !why.empty()) {
                out.Put(why);
                out.Put('\n');
                nProblems++;
            }
        }
        if (i < report.nFindings) {
            out.Put(report.pasFindings[i].pszLine);
            out.Put('\n');
        }
    }
    if (nProblems == 0)
        out.Put(shown + ": no problems found\n");
    else
        out.Put(shown + ": " + std::to_string(nProblems) + (nProblems == 1 ? " problem found\n" : " problems found\n"));
    if (!out.Close())
        throw ToolError("cannot write the output");
    return nProblems == 0 ? kExitOk : kExitProblems;
}

} // namespace shpio_tool
