// shpio recover LAYER (also rebuild-index and repair-table): the layer put
// back together by the library's recovery (SHPIORecoverLayer), and what it
// found and did said in a few lines.
#include <cerrno>
#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "sources/layer.h"

namespace shpio_tool {

namespace {

// Picks the singular only for exactly 1, so 0 gives "0 bytes". The words may carry a verb as well
// as a noun: 1 with "record number appears" gives "1 record number appears".
std::string Count(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One line per replaced file. The .bak is named only when bHadOne says there was an earlier file
// to keep.
void SayReplaced(const Layer &layer, const char *ext, bool bHadOne, const std::string &what) {
    const std::string name = layer.File(ext);
    std::printf("%s: %s", name.c_str(), what.c_str());
    if (bHadOne)
        std::printf("; the old file is kept as %s.bak", name.c_str());
    std::printf("\n");
}

// The notes on what the scan met come first and are printed even when no file was replaced; after
// them comes either the one line for a consistent layer or the totals and a line per replaced
// file.
void SayWhatWasDone(const Layer &layer, const SHPIORecoveryReport &r, bool bHadShx) {
    const std::string base = layer.Base();
    if (r.nBytesPassedOver > 0)
        std::printf("note: %s: %s hold no whole record (the dead space rewrites leave, a record cut short, "
                    "damage); passed over\n",
                    layer.File(".shp").c_str(), Count(r.nBytesPassedOver, "byte", "bytes").c_str());
    if (r.nDuplicates > 0)
        std::printf("note: %s: %s more than once; the last copy of each is kept\n", layer.File(".shp").c_str(),
                    Count(r.nDuplicates, "record number appears", "record numbers appear").c_str());
    if (r.bFileOrder)
        std::printf("note: %s: the record numbers do not run from 1; the records are kept in file order\n",
                    layer.File(".shp").c_str());
    if (!r.bShpReplaced && !r.bShxReplaced && !r.bDbfReplaced) {
        std::printf("%s: already consistent (%s); nothing changed\n", base.c_str(),
                    Count(r.nFeatures, "feature", "features").c_str());
        return;
    }
    // A negative count leaves its half out, so a table alone gives "10 rows", while a layer with
    // both gives "12 shapes and 10 rows".
    std::string found;
    if (r.nShapes >= 0)
        found = Count(r.nShapes, "shape", "shapes");
    if (r.nRows >= 0)
        found += (found.empty() ? "" : " and ") + Count(r.nRows, "row", "rows");
    std::printf("%s: %s kept (%s found)\n", base.c_str(), Count(r.nFeatures, "feature", "features").c_str(),
                found.c_str());
    if (r.bShpReplaced)
        SayReplaced(layer, ".shp", true,
                    (r.nShapesCut > 0 ? Count(r.nShapesCut, "shape", "shapes") + " past the last row left out, " : "") +
                        "length and bounds computed from the shapes kept");
    if (r.bShxReplaced)
        SayReplaced(layer, ".shx", bHadShx, "a new index of the shapes kept");
    // Up to three parts in one line: the record length and the rows cut appear only when above
    // zero, the new record count every time.
    if (r.bDbfReplaced)
        SayReplaced(layer, ".dbf", true,
                    (r.nRecordLengthSet > 0 ? "record length set to " + std::to_string(r.nRecordLengthSet) +
                                                  ", the bytes its fields take (the header gave 0), "
                                            : std::string()) +
                        (r.nRowsCut > 0 ? Count(r.nRowsCut, "row", "rows") + " past the last shape left out, " : "") +
                        "record count set to " + std::to_string(r.nFeatures));
}

} // namespace

int RunRecover(const std::string &name) {
    const Layer layer(name);
    // Either file alone is enough to go on. With neither, the error names the .shp.
    if (!layer.Has(".shp") && !layer.Has(".dbf"))
        throw ToolError(CannotOpen(layer.File(".shp"), ENOENT));
    // Asked before the recovery runs, since that may write a .shx where there was none; only an
    // index that was there earlier has an old file to speak of.
    const bool bHadShx = layer.Has(".shx");
    SHPIORecoveryReport report;
    const int bRecovered = SHPIORecoverLayer(layer.Base().c_str(), &report);
    // Standard output is emptied first so that an error on stderr comes after it when both go to
    // the same place.
    std::fflush(stdout);
    if (!bRecovered) {
        // A layer the recovery cannot read its records by is a problem
        // found; anything else (a lock, the disk, a .bak in the way) is an
        // error of the run.
        if (SHPIOGetLastError() == SHPIO_ERR_DAMAGED) {
            std::fprintf(stderr, "shpio: %s\n", LibraryReason("cannot recover " + layer.Base()).c_str());
            return kExitProblems;
        }
        throw ToolError(LibraryReason("cannot recover " + layer.Base()));
    }
    SayWhatWasDone(layer, report, bHadShx);
    return kExitOk;
}

} // namespace shpio_tool
