#include "sources/layer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "sources/raw_records.h"
#include "sources/sources.h"

namespace shpio_tool {

namespace {

bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// 0 when the file can be opened for reading, else the errno.
int ReadableError(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return errno;
    struct stat st;
    const bool bDir = fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
    std::fclose(fp);
    return bDir ? EISDIR : 0;
}

} // namespace

Layer::Layer(const std::string &name) : base_(name) {
    // The extension of the last path component goes, as in the library.
    const size_t nSlash = base_.find_last_of("/\\");
    const size_t nDot = base_.rfind('.');
    if (nDot != std::string::npos && (nSlash == std::string::npos || nDot > nSlash))
        base_.erase(nDot);
}

std::string Layer::File(const std::string &ext) const {
    const std::string lower = base_ + ext;
    if (FileExists(lower))
        return lower;
    const std::string upper = base_ + Upper(ext);
    if (FileExists(upper))
        return upper;
    return lower;
}

bool Layer::Has(const std::string &ext) const { return FileExists(File(ext)); }

std::string ErrnoText(int err) {
    switch (err) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "is a directory";
    case ENOTDIR:
        return "a folder on its path is not a folder";
    case ENOMEM:
        return "out of memory";
    default: {
        std::string s = std::strerror(err);
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
            s[0] = static_cast<char>(s[0] - 'A' + 'a');
        return s;
    }
    }
}

std::string CannotOpen(const std::string &path, int err) { return "cannot open " + path + ": " + ErrnoText(err); }

std::string LibraryReason(const std::string &fallback, const std::string &tempBase, const std::string &finalBase) {
    if (SHPIOGetLastError() == SHPIO_OK)
        return fallback;
    std::string reason = SHPIOGetLastErrorMessage();
    if (!tempBase.empty() && reason.compare(0, tempBase.size(), tempBase) == 0)
        reason.replace(0, tempBase.size(), finalBase);
    return reason;
}

std::string DiagnoseShapeOpen(const Layer &layer) {
    return LibraryReason("cannot open " + layer.Base() + ": the library refused the pair");
}

ShpPtr OpenShapes(const Layer &layer) {
    for (const char *ext : {".shp", ".shx"}) {
        const std::string path = layer.File(ext);
        if (const int err = ReadableError(path)) {
            if (err == ENOENT && std::strcmp(ext, ".shx") == 0)
                return OpenShapesByScan(layer); // read the .shp from its start
            throw ToolError(CannotOpen(path, err));
        }
    }
    ShpPtr h(SHPOpen(layer.Base().c_str(), "rb"));
    if (!h)
        throw ToolError(DiagnoseShapeOpen(layer));
    return h;
}

std::string DiagnoseTableOpen(const std::string &path) {
    return LibraryReason("cannot open " + path + ": the library refused the table");
}

DbfPtr OpenTable(const Layer &layer) {
    const std::string path = layer.File(".dbf");
    const int err = ReadableError(path);
    if (err == ENOENT)
        return nullptr;
    if (err != 0)
        throw ToolError(CannotOpen(path, err));
    DbfPtr h(DBFOpen(layer.Base().c_str(), "rb"));
    if (!h)
        throw ToolError(DiagnoseTableOpen(path));
    return h;
}

int IndexEntriesHeld(const Layer &layer, SHPHandle hSHP) {
    int nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, nullptr, nullptr, nullptr);
    const int64_t nSize = FileBytes(layer.File(".shx"));
    if (nSize < 0)
        return nRecords; // no .shx: the index was made by a scan
    const int64_t nHeld = nSize > kShpHeaderBytes ? (nSize - kShpHeaderBytes) / 8 : 0;
    // The handle has room for no more entries than it read (nMaxRecords).
    return static_cast<int>(std::min<int64_t>({nRecords, nHeld, hSHP->nMaxRecords}));
}

int TableRowsHeld(const Layer &layer, DBFHandle hDBF) {
    const int nRecords = DBFGetRecordCount(hDBF);
    const int64_t nSize = FileBytes(layer.File(".dbf"));
    if (hDBF->nRecordLength <= 0 || nSize < hDBF->nHeaderLength)
        return 0;
    const int64_t nHeld = (nSize - hDBF->nHeaderLength) / hDBF->nRecordLength;
    return static_cast<int>(std::min<int64_t>(nRecords, nHeld));
}

std::optional<std::string> ReadSideFile(const std::string &path, size_t nMax) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return std::nullopt;
    std::string s(nMax, '\0');
    const size_t n = std::fread(s.data(), 1, nMax, fp);
    std::fclose(fp);
    s.resize(n);
    return s;
}

int64_t FileBytes(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------------------

namespace {
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

Progress::Progress(const char *label, int64_t total, const char *unit)
    : label_(label), total_(total), unit_(unit), enabled_(total > 0 && isatty(STDERR_FILENO) == 1) {
    if (enabled_)
        Show(0, true);
}

Progress::~Progress() { Done(); }

void Progress::Show(int64_t done, bool force) {
    const int64_t now = NowMs();
    if (!force && now - lastShownMs_ < 200)
        return;
    lastShownMs_ = now;
    std::fprintf(stderr, "\r%s: %lld of %lld %s (%d%%)", label_, static_cast<long long>(done),
                 static_cast<long long>(total_), unit_, static_cast<int>(100 * done / total_));
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Done() {
    if (!enabled_)
        return;
    enabled_ = false;
    if (!shown_)
        return;
    // Leave the final count on its line.
    std::fprintf(stderr, "\r%s: %lld of %lld %s (100%%)\n", label_, static_cast<long long>(total_),
                 static_cast<long long>(total_), unit_);
    std::fflush(stderr);
}

void ReportUnreadable(const Layer &layer, int64_t nRecords) {
    std::fflush(stdout);
    std::fprintf(stderr, "shpio: %lld %s could not be read in full (shpio check %s says why)\n",
                 static_cast<long long>(nRecords), nRecords == 1 ? "record" : "records", layer.File(".shp").c_str());
}

// ---------------------------------------------------------------------------

bool TypeHasZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_MULTIPOINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_MULTIPATCH;
}

bool TypeHasM(int t) {
    return TypeHasZ(t) || t == SHPT_POINTM || t == SHPT_MULTIPOINTM || t == SHPT_ARCM || t == SHPT_POLYGONM;
}

bool IsPolygonType(int t) { return t == SHPT_POLYGON || t == SHPT_POLYGONZ || t == SHPT_POLYGONM; }

bool IsMultiPartType(int t) {
    return t == SHPT_ARC || t == SHPT_ARCZ || t == SHPT_ARCM || IsPolygonType(t) || t == SHPT_MULTIPATCH;
}

bool IsMultiPointType(int t) { return t == SHPT_MULTIPOINT || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM; }

bool IsPointType(int t) { return t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM; }

bool IsKnownType(int t) { return t == SHPT_NULL || IsPointType(t) || IsMultiPointType(t) || IsMultiPartType(t); }

std::string TypeLabel(int t) { return std::string(SHPTypeName(t)) + " (" + std::to_string(t) + ")"; }

} // namespace shpio_tool
