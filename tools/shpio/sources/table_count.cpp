/*
 * Brings the record count in a .dbf header into line with the size of the file. The header's
 * lengths and the file size give the number of whole records; when the stored count differs, the
 * table is copied to a temporary file with only the count changed, and that file is renamed over
 * the table. Until the rename the original stays untouched, so a failed copy costs nothing.
 */
#include "sources/table_count.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace shpio_tool {

namespace {

constexpr int kTableHeaderBytes = 32;

// Built byte by byte, so neither the host's byte order nor alignment matters.
uint32_t GetLE32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Copy the table to a new file beside it with the header's record count
// replaced, and rename that into the table's place.
void RewriteWithCount(const std::string &dbf, FILE *in, const unsigned char *pabyHeader, uint32_t nCount) {
    // The stream must stand just after the 32 header bytes: the changed header is written first
    // and the rest is copied from there.
    struct stat st;
    if (fstat(fileno(in), &st) != 0)
        throw ToolError("cannot examine " + dbf + ": " + ErrnoText(errno));
    std::string tmp = dbf + ".tmp-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0)
        throw ToolError("cannot write a new table beside " + dbf + ": " + ErrnoText(errno));
    FILE *out = fdopen(fd, "wb");
    if (out == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        throw ToolError("cannot write " + tmp + ": " + ErrnoText(errno));
    }
    unsigned char abyHeader[kTableHeaderBytes];
    std::copy(pabyHeader, pabyHeader + kTableHeaderBytes, abyHeader);
    for (int i = 0; i < 4; i++)
        abyHeader[4 + i] = static_cast<unsigned char>(nCount >> (8 * i));
    // mkstemp makes a file only its owner can use, so the table's own permissions are put on it.
    bool bOk = fchmod(fd, st.st_mode & 07777) == 0 && std::fwrite(abyHeader, kTableHeaderBytes, 1, out) == 1;
    std::vector<unsigned char> buf(1 << 16);
    while (bOk) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n == 0) {
            bOk = !std::ferror(in);
            break;
        }
        bOk = std::fwrite(buf.data(), n, 1, out) == 1;
    }
    // Data must be on disk before the rename, or a crash could leave the table's name on an
    // incomplete file.
    bOk = bOk && std::fflush(out) == 0 && fsync(fd) == 0;
    const int err = errno;
    // fclose stands first so that the stream is closed even after an earlier failure; errno was
    // saved because it may change it.
    bOk = std::fclose(out) == 0 && bOk;
    if (!bOk || rename(tmp.c_str(), dbf.c_str()) != 0) {
        const int errRename = errno;
        unlink(tmp.c_str());
        throw ToolError("cannot write " + dbf + ": " + ErrnoText(bOk ? errRename : err));
    }
}

} // namespace

bool MendTableRecordCount(const Layer &layer) {
    if (!layer.Has(".dbf"))
        return false;
    const std::string dbf = layer.File(".dbf");
    FILE *in = std::fopen(dbf.c_str(), "rb");
    if (in == nullptr)
        return false;
    unsigned char abyHeader[kTableHeaderBytes];
    const int64_t nSize = FileBytes(dbf);
    if (std::fread(abyHeader, kTableHeaderBytes, 1, in) != 1) {
        std::fclose(in);
        std::printf("note: %s: too short for a table header; its record count is left as it is\n", dbf.c_str());
        return false;
    }
    const uint32_t nCount = GetLE32(abyHeader + 4);
    const int64_t nHeaderLength = abyHeader[8] | (abyHeader[9] << 8);
    const int64_t nRecordLength = abyHeader[10] | (abyHeader[11] << 8);
    // These tests also keep the division below from a zero divisor and a negative count.
    if (nHeaderLength <= kTableHeaderBytes || nRecordLength == 0 || nSize < nHeaderLength) {
        std::fclose(in);
        std::printf("note: %s: its header is not whole; its record count is left as it is\n", dbf.c_str());
        return false;
    }
    // A file of 1107 bytes with a 97-byte header and 20-byte records gives 1010 / 20 = 50; the ten
    // bytes left over do not count.
    int64_t nWhole = (nSize - nHeaderLength) / nRecordLength;
    if (nWhole > UINT32_MAX)
        nWhole = UINT32_MAX;
    if (nWhole == nCount) {
        std::fclose(in);
        return false;
    }
    try {
        RewriteWithCount(dbf, in, abyHeader, static_cast<uint32_t>(nWhole));
    } catch (...) {
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    std::printf("%s: record count %u set to %lld, the whole records the file holds\n", dbf.c_str(), nCount,
                static_cast<long long>(nWhole));
    return true;
}

} // namespace shpio_tool
