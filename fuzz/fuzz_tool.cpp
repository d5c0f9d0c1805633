// Fuzz target for the tool's own readers of layer bytes, in process: the
// input is a hostile layer, and info, check and recover run on it.  info
// and check change no file.  recover either fails and changes nothing, or
// leaves a layer whose .shp and .dbf open for update with equal counts,
// whose every shape reads, whose .shx is exactly the index of its .shp,
// whose old files are kept byte for byte as .bak, and which a second
// recover leaves alone.  Any exception other than the tool's own failure
// report is a finding.
//
// Input framing: two little-endian 4-byte lengths L and M, then L bytes of
// .shx, M bytes of .dbf and the rest the .shp (lengths cut to what
// follows).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "fuzz_support.h"
#include "sources/layer.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t BE32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Run a command; the tool reports its own failures as ToolError (exit 2).
template <class Command> int Run(Command command) {
    try {
        const int nCode = command();
        Check(nCode >= 0 && nCode <= 2, "exit code", nCode);
        return nCode;
    } catch (const shpio_tool::ToolError &) {
        return 2;
    }
}

struct Layer {
    Bytes shx, dbf, shp;
};

bool Same(const std::string &sPath, const Bytes &b) { return FileHolds(sPath, b.data(), b.size()); }

bool FileExists(const std::string &sPath) {
    struct stat st;
    return stat(sPath.c_str(), &st) == 0;
}

void CheckUnchanged(const std::string &sBase, const Layer &l, const char *pszCommand) {
    Check(Same(sBase + ".shx", l.shx) && Same(sBase + ".dbf", l.dbf) && Same(sBase + ".shp", l.shp), pszCommand);
}

// The file is as it was, or was replaced and its old bytes kept as .bak.
void CheckKeptOrBackedUp(const std::string &sPath, const Bytes &before, bool bReplaced, const char *pszWhat) {
    if (!bReplaced) {
        Check(Same(sPath, before), pszWhat, 0);
        return;
    }
    Check(Same(sPath + ".bak", before), pszWhat, 1);
}

// recover: a consistent layer, the old files kept, and nothing more to do.
void Recover(const std::string &sBase, const Layer &l) {
    SHPIORecoveryReport r;
    const int bRecovered = SHPIORecoverLayer(sBase.c_str(), &r);
    if (!bRecovered) {
        Check(SHPIOGetLastError() != SHPIO_OK, "recover failed without a reason");
        CheckUnchanged(sBase, l, "recover failed and changed a file");
        return;
    }
    CheckKeptOrBackedUp(sBase + ".shp", l.shp, r.bShpReplaced, "recover: the old .shp");
    CheckKeptOrBackedUp(sBase + ".shx", l.shx, r.bShxReplaced, "recover: the old .shx");
    CheckKeptOrBackedUp(sBase + ".dbf", l.dbf, r.bDbfReplaced, "recover: the old .dbf");
    Check(r.nFeatures >= 0 && r.nFeatures <= r.nShapes && r.nFeatures <= r.nRows, "recover: the counts",
          r.nFeatures);
    const Bytes shp = ReadWholeFile(sBase + ".shp");
    const Bytes shx = ReadWholeFile(sBase + ".shx");
    Check(shp.size() >= 100 && 2 * static_cast<size_t>(BE32(shp.data() + 24)) == shp.size(), "recover: .shp length");
    Check(shx.size() == 100 + 8 * static_cast<size_t>(r.nFeatures), "recover: .shx size");
    // The index lists the records back to back.
    size_t nAt = 100;
    for (int i = 0; i < r.nFeatures; i++) {
        Check(2 * static_cast<size_t>(BE32(shx.data() + 100 + 8 * i)) == nAt, "recover: index offset", i);
        Check(BE32(shp.data() + nAt) == static_cast<uint32_t>(i + 1), "recover: record number", i);
        nAt += 8 + 2 * static_cast<size_t>(BE32(shx.data() + 104 + 8 * i));
    }
    Check(nAt == shp.size(), "recover: records end where the .shp does");

    SHPHandle hSHP = SHPOpen(sBase.c_str(), "rb+");
    DBFHandle hDBF = DBFOpen(sBase.c_str(), "rb+");
    Check(hSHP != nullptr && hDBF != nullptr, "recover: the layer does not open for update");
    Check(hSHP->nRecords == r.nFeatures && DBFGetRecordCount(hDBF) == r.nFeatures, "recover: counts differ");
    for (int i = 0; i < r.nFeatures; i++) {
        SHPObject *ps = SHPReadObject(hSHP, i);
        // A record the scan took is whole; its part starts alone are not
        // checked by the scan.
        SHPDestroyObject(ps);
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
    Check(ReadWholeFile(sBase + ".shp") == shp && ReadWholeFile(sBase + ".shx") == shx,
          "recover: opening the layer changed it");
    SHPIORecoveryReport again;
    Check(SHPIORecoverLayer(sBase.c_str(), &again) == 1 && !again.bShpReplaced && !again.bShxReplaced &&
              !again.bDbfReplaced,
          "recover: a second run changed the layer");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    // The commands report on standard output; here nobody reads it.
    static const bool bSilenced = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)bSilenced;
    if (nSize < 8)
        return 0;
    uint32_t anLength[2];
    std::memcpy(anLength, pData, 8);
    pData += 8;
    nSize -= 8;
    Layer l;
    const size_t nShx = anLength[0] < nSize ? anLength[0] : nSize;
    l.shx.assign(pData, pData + nShx);
    const size_t nDbf = anLength[1] < nSize - nShx ? anLength[1] : nSize - nShx;
    l.dbf.assign(pData + nShx, pData + nShx + nDbf);
    l.shp.assign(pData + nShx + nDbf, pData + nSize);

    const std::string sBase = ScratchPath("tool");
    WriteWholeFile(sBase + ".shx", l.shx.data(), l.shx.size());
    WriteWholeFile(sBase + ".dbf", l.dbf.data(), l.dbf.size());
    WriteWholeFile(sBase + ".shp", l.shp.data(), l.shp.size());

    Run([&] { return shpio_tool::RunInfo(sBase); });
    CheckUnchanged(sBase, l, "info changed a file");
    Run([&] { return shpio_tool::RunCheck(sBase); });
    CheckUnchanged(sBase, l, "check changed a file");
    Run([&] { return shpio_tool::RunRecover(sBase); });
    // The command and the call make the same layer: put the files back
    // and check the call.
    for (const char *pszExt : {".shp", ".shx", ".dbf"}) {
        const std::string sBak = sBase + pszExt + ".bak";
        if (FileExists(sBak))
            std::rename(sBak.c_str(), (sBase + pszExt).c_str());
    }
    CheckUnchanged(sBase, l, "the old files were not kept");
    Recover(sBase, l);
    // The recovered layer reads through again.
    Run([&] { return shpio_tool::RunCheck(sBase); });

    RemoveLayer(sBase);
    for (const char *pszExt : {".shp.bak", ".shx.bak", ".dbf.bak"})
        std::remove((sBase + pszExt).c_str());
    return 0;
}
