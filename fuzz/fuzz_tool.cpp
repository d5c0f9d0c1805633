// Fuzz target for the tool's own readers of layer bytes, in process: the
// input is a hostile layer, and info, check, rebuild-index and repair-table
// run on it.  info and check change no file.  rebuild-index writes an
// index of at most one entry per record the .shp can hold, every entry
// inside the .shp, keeps the old index byte for byte and leaves a pair that
// opens for update; repair-table changes nothing but the record count,
// keeps the old table and leaves a table that opens for update.  Any
// exception other than the tool's own failure report is a finding.
//
// Input framing: two little-endian 4-byte lengths L and M, then L bytes of
// .shx, M bytes of .dbf and the rest the .shp (lengths cut to what
// follows).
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

void CheckUnchanged(const std::string &sBase, const Layer &l, const char *pszCommand) {
    Check(Same(sBase + ".shx", l.shx) && Same(sBase + ".dbf", l.dbf) && Same(sBase + ".shp", l.shp), pszCommand);
}

// A table whose record count rebuild-index set to the whole records the
// file holds: the same bytes but the count, which the file really holds.
bool OnlyRecordCountSet(const Bytes &now, const Bytes &before) {
    if (now.size() != before.size() || now.size() < 32)
        return false;
    for (size_t i = 0; i < now.size(); i++)
        if ((i < 4 || i > 7) && now[i] != before[i])
            return false;
    const uint64_t nCount = uint64_t(now[4]) | (uint64_t(now[5]) << 8) | (uint64_t(now[6]) << 16) |
                            (uint64_t(now[7]) << 24);
    const uint64_t nHeader = uint64_t(now[8]) | (uint64_t(now[9]) << 8);
    const uint64_t nRecord = uint64_t(now[10]) | (uint64_t(now[11]) << 8);
    return nRecord > 0 && nHeader + nCount * nRecord <= now.size();
}

// rebuild-index: the index it writes is bounded by what the .shp holds.
void RebuildIndex(const std::string &sBase, const Layer &l) {
    const int nCode = Run([&] { return shpio_tool::RunRebuildIndex(sBase); });
    Check(Same(sBase + ".shp", l.shp), "rebuild-index changed the .shp");
    Check(Same(sBase + ".dbf", l.dbf) || OnlyRecordCountSet(ReadWholeFile(sBase + ".dbf"), l.dbf),
          "rebuild-index changed more of the .dbf than its record count");
    const Bytes shx = ReadWholeFile(sBase + ".shx");
    if (shx == l.shx)
        return;
    Check(nCode == 0, "rebuild-index changed the index and failed", nCode);
    Check(Same(sBase + ".shx.bak", l.shx), "old index not kept as it was");
    const int64_t nMaxEntries = l.shp.size() > 100 ? (static_cast<int64_t>(l.shp.size()) - 100) / 12 : 0;
    Check(shx.size() >= 100 && (shx.size() - 100) % 8 == 0, "index size", static_cast<long>(shx.size()));
    const int64_t nEntries = static_cast<int64_t>(shx.size() - 100) / 8;
    Check(nEntries <= nMaxEntries, "more index entries than the .shp can hold", static_cast<long>(nEntries));
    Check(2 * static_cast<int64_t>(BE32(shx.data() + 24)) == static_cast<int64_t>(shx.size()), "index length field");
    for (int64_t i = 0; i < nEntries; i++) {
        const int64_t nOffset = 2 * static_cast<int64_t>(BE32(shx.data() + 100 + 8 * i));
        const int64_t nLength = 2 * static_cast<int64_t>(BE32(shx.data() + 104 + 8 * i));
        Check(nOffset >= 100 && nOffset + 8 + nLength <= static_cast<int64_t>(l.shp.size()),
              "index entry outside the .shp", static_cast<long>(i));
    }
    // The pair is sound again: it opens for update (and is left as it is).
    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
    Check(h != nullptr, "rebuilt pair does not open for update");
    SHPClose(h);
    Check(ReadWholeFile(sBase + ".shx") == shx, "opening the rebuilt pair changed it");
}

// repair-table: only the record count changes, and the table opens for
// update afterwards.
void RepairTable(const std::string &sBase, const Layer &l) {
    const int nCode = Run([&] { return shpio_tool::RunRepairTable(sBase); });
    Check(Same(sBase + ".shp", l.shp), "repair-table changed the .shp");
    const Bytes dbf = ReadWholeFile(sBase + ".dbf");
    if (nCode != 0) {
        Check(dbf == l.dbf, "repair-table failed and changed the table", nCode);
        return;
    }
    Check(dbf.size() == l.dbf.size() && std::memcmp(dbf.data(), l.dbf.data(), 4) == 0 &&
              std::memcmp(dbf.data() + 8, l.dbf.data() + 8, dbf.size() - 8) == 0,
          "repair-table changed more than the record count");
    if (dbf != l.dbf)
        Check(Same(sBase + ".dbf.bak", l.dbf), "old table not kept as it was");
    DBFHandle h = DBFOpen(sBase.c_str(), "rb+");
    Check(h != nullptr, "repaired table does not open for update");
    DBFClose(h);
    Check(ReadWholeFile(sBase + ".dbf") == dbf, "opening the repaired table changed it");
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
    RebuildIndex(sBase, l);
    // What repair-table starts from: the layer as rebuild-index left it.
    l.shx = ReadWholeFile(sBase + ".shx");
    l.dbf = ReadWholeFile(sBase + ".dbf");
    std::remove((sBase + ".dbf.bak").c_str());
    RepairTable(sBase, l);
    // The repaired layer reads through again.
    Run([&] { return shpio_tool::RunCheck(sBase); });

    RemoveLayer(sBase);
    std::remove((sBase + ".shx.bak").c_str());
    std::remove((sBase + ".dbf.bak").c_str());
    return 0;
}
