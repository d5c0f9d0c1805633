// shpio rebuild-index LAYER: a fresh .shx from a sequential scan of the
// .shp records, after keeping the old index as .shx.bak.
#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sources/raw_records.h"
#include "sources/table_count.h"
#include "plumbing/replace_file.h"

namespace shpio_tool {

namespace {

constexpr int64_t kMaxRecords = 256000000;
constexpr int kMaxNotes = 20;

// One record found by the scan (16 bytes: a scan may find millions).
struct Found {
    int64_t nOffset;
    uint32_t nNumber;
    uint32_t nContentWords;
    int64_t End() const { return nOffset + kRecordHeaderBytes + 2 * static_cast<int64_t>(nContentWords); }
};

class Notes {
  public:
    void Say(const std::string &text) {
        if (++count_ <= kMaxNotes)
            std::printf("note: %s\n", text.c_str());
        else if (count_ == kMaxNotes + 1)
            std::printf("note: (further notes left out)\n");
    }

  private:
    int count_ = 0;
};

// A record starts at nOffset: a record number in range, a content length
// that stays inside the file, a known shape type and counts whose sections
// fit the content length.
bool RecordAt(WindowReader &in, int64_t nOffset, int64_t nEnd, uint32_t nMaxNumber, RecordHeader &rh) {
    if (!in.ReadRecordHeader(nOffset, rh))
        return false;
    if (rh.nNumber < 1 || rh.nNumber > nMaxNumber || rh.nContentBytes < 4 ||
        nOffset + kRecordHeaderBytes + rh.nContentBytes > nEnd)
        return false;
    int nType = -1;
    return CheckRecordLayout(in, nOffset, rh.nContentBytes, &nType, false).empty() && IsKnownType(nType);
}

// Every record of the .shp in file order.  Bytes between records that
// hold no record (the dead space that rewrites leave behind, or damage)
// are passed over word by word and named in a note.
std::vector<Found> ScanRecords(WindowReader &in, const std::string &shp, Notes &notes, bool &bSkipped) {
    std::vector<Found> found;
    const int64_t nEnd = in.Size();
    const int64_t nMaxByLength = (nEnd - kShpHeaderBytes) / 12 + 1;
    const auto nMaxNumber = static_cast<uint32_t>(std::min(nMaxByLength, kMaxRecords));
    Progress progress("rebuild-index", nEnd, "bytes");
    int64_t p = kShpHeaderBytes;
    int64_t nSkipFrom = -1;
    auto endSkip = [&](int64_t nUpTo) {
        if (nSkipFrom < 0)
            return;
        notes.Say(shp + ": bytes " + std::to_string(nSkipFrom) + " to " + std::to_string(nUpTo - 1) +
                  " hold no record");
        bSkipped = true;
        nSkipFrom = -1;
    };
    while (p + 12 <= nEnd) {
        progress.Update(p);
        RecordHeader rh;
        if (RecordAt(in, p, nEnd, nMaxNumber, rh)) {
            endSkip(p);
            found.push_back({p, rh.nNumber, static_cast<uint32_t>(rh.nContentBytes / 2)});
            p += kRecordHeaderBytes + rh.nContentBytes;
        } else {
            if (nSkipFrom < 0)
                nSkipFrom = p;
            p += 2;
        }
    }
    if (p < nEnd && nSkipFrom < 0)
        nSkipFrom = p;
    endSkip(nEnd);
    progress.Done();
    return found;
}

class RebuildFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Index entries in record-number order.  A number found more than once
// takes its last copy: a record rewritten at a larger size moves to the end
// of the file, and its old copy stays behind.
std::vector<Found> OrderByNumber(std::vector<Found> found, const std::string &shp, Notes &notes, bool bSkipped) {
    // The usual case, records numbered 1 to n in file order, needs no sort.
    bool bInOrder = true;
    for (size_t k = 0; k < found.size() && bInOrder; k++)
        bInOrder = found[k].nNumber == k + 1;
    if (bInOrder)
        return found;
    std::vector<Found> byNumber = found;
    std::stable_sort(byNumber.begin(), byNumber.end(),
                     [](const Found &a, const Found &b) { return a.nNumber < b.nNumber; });
    std::vector<Found> entries;
    bool bDuplicates = false;
    for (size_t k = 0; k < byNumber.size(); k++) {
        if (k + 1 < byNumber.size() && byNumber[k + 1].nNumber == byNumber[k].nNumber) {
            bDuplicates = true;
            continue;
        }
        if (k > 0 && byNumber[k - 1].nNumber == byNumber[k].nNumber)
            notes.Say(shp + ": record number " + std::to_string(byNumber[k].nNumber) +
                      " appears more than once; its last copy, at byte " + std::to_string(byNumber[k].nOffset) +
                      ", is indexed");
        entries.push_back(byNumber[k]);
    }
    if (entries.empty() || entries.back().nNumber == entries.size())
        return entries;
    // Numbers are missing.  A clean run of records that is only numbered
    // oddly is indexed in file order; anything else cannot be trusted.
    if (!bDuplicates && !bSkipped) {
        notes.Say(shp + ": the record numbers do not run from 1 to " + std::to_string(found.size()) +
                  "; records indexed in file order");
        return found;
    }
    uint32_t nMissing = 1;
    for (const Found &f : entries) {
        if (f.nNumber != nMissing)
            break;
        nMissing++;
    }
    throw RebuildFailed("cannot rebuild the index: no record numbered " + std::to_string(nMissing) +
                        " was found in " + shp + " (records numbered up to " +
                        std::to_string(entries.back().nNumber) + "); nothing written");
}

std::vector<unsigned char> IndexBytes(const FileHeader &shpHeader, const std::vector<Found> &entries) {
    std::vector<unsigned char> bytes(kShpHeaderBytes + 8 * entries.size());
    std::memcpy(bytes.data(), shpHeader.abyRaw, kShpHeaderBytes);
    const unsigned char abyCode[4] = {0x00, 0x00, 0x27, 0x0A};
    std::memcpy(bytes.data(), abyCode, 4);
    PutBE32(bytes.data() + 24, static_cast<uint32_t>(50 + 4 * entries.size()));
    unsigned char *p = bytes.data() + kShpHeaderBytes;
    for (const Found &f : entries) {
        PutBE32(p, static_cast<uint32_t>(f.nOffset / 2));
        PutBE32(p + 4, f.nContentWords);
        p += 8;
    }
    return bytes;
}

bool SameAsFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    if (FileBytes(path) != static_cast<int64_t>(bytes.size()))
        return false;
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return false;
    std::vector<unsigned char> old(bytes.size());
    const bool bSame = std::fread(old.data(), 1, old.size(), fp) == old.size() && old == bytes;
    std::fclose(fp);
    return bSame;
}

// The index file to write: the existing one, or one named in the case of
// the .shp's extension.
std::string IndexPath(const Layer &layer, const std::string &shp) {
    if (layer.Has(".shx"))
        return layer.File(".shx");
    const bool bUpper = shp.size() >= 4 && shp.compare(shp.size() - 4, 4, ".SHP") == 0;
    return Layer(shp).Base() + (bUpper ? ".SHX" : ".shx");
}

} // namespace

int RunRebuildIndex(const std::string &name) {
    const Layer layer(name);
    const std::string shp = layer.File(".shp");
    WindowReader in;
    if (const int err = in.Open(shp))
        throw ToolError(CannotOpen(shp, err));
    // An index entry gives offsets in 16-bit words, in 32 bits.
    if (in.Size() > 2 * static_cast<int64_t>(UINT32_MAX))
        throw ToolError(shp + ": larger than a shapefile index can address (8 GiB)");
    FileHeader header;
    if (!in.ReadHeader(header)) {
        std::fprintf(stderr, "shpio: %s: too short for a shapefile header (%lld bytes); nothing written\n",
                     shp.c_str(), static_cast<long long>(in.Size()));
        return kExitProblems;
    }
    if (!IsKnownType(header.nShapeType)) {
        std::fprintf(stderr, "shpio: %s: its header gives the unknown shape type %d; nothing written\n", shp.c_str(),
                     header.nShapeType);
        return kExitProblems;
    }
    const std::string shx = IndexPath(layer, shp);
    const std::string bak = shx + ".bak";

    Notes notes;
    bool bSkipped = false;
    std::vector<Found> entries;
    try {
        std::vector<Found> found = ScanRecords(in, shp, notes, bSkipped);
        entries = OrderByNumber(std::move(found), shp, notes, bSkipped);
    } catch (const RebuildFailed &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "shpio: %s\n", e.what());
        return kExitProblems;
    }
    if (!entries.empty()) {
        int64_t nRecordsEnd = 0;
        for (const Found &f : entries)
            nRecordsEnd = std::max(nRecordsEnd, f.End());
        if (header.nLengthBytes != nRecordsEnd)
            notes.Say(shp + ": its header gives a file length of " + std::to_string(header.nLengthBytes) +
                      " bytes, the records end at byte " + std::to_string(nRecordsEnd) + " (header left as it is)");
    }
    // A writer that ended without closing also left its table's count.
    MendTableRecordCount(layer);
    const std::vector<unsigned char> bytes = IndexBytes(header, entries);
    if (SameAsFile(shx, bytes)) {
        std::printf("%s: already up to date (%zu records); nothing written\n", shx.c_str(), entries.size());
        return kExitOk;
    }
    struct stat st;
    if (stat(shx.c_str(), &st) == 0 && stat(bak.c_str(), &st) == 0)
        throw ToolError(bak + " already exists and may hold the only copy of an older index; move it away first");
    const bool bHadIndex = stat(shx.c_str(), &st) == 0;
    if (bHadIndex && OpenForUpdateElsewhere(shx))
        throw ToolError(shx + " is open for update by another program; close it first");
    ReplaceKeepingBackup(shx, bak, "index", [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
    std::printf("%s: %zu records indexed\n", shx.c_str(), entries.size());
    if (bHadIndex)
        std::printf("old index kept as %s\n", bak.c_str());
    return kExitOk;
}

} // namespace shpio_tool
