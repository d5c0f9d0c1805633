// shpio repair-table LAYER: set the record count in the .dbf header to the
// whole records the file really holds, after keeping the old table as
// .dbf.bak.  A table that holds fewer records than its header claims opens
// read-only only; this makes it updatable again.  A header whose record
// length is 0 gets the length its fields take, when the data agree.  Every
// other byte stays as it was.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sources/raw_records.h"
#include "plumbing/replace_file.h"

namespace shpio_tool {

namespace {

// Why the layout of a table cannot be trusted to count its records, or an
// empty text when it can.
std::string UnusableLayout(const TableLayout &t) {
    if (t.nHeaderLength <= 32)
        return "header length " + std::to_string(t.nHeaderLength) + " leaves no room for fields";
    if (t.nHeaderLength > t.nFileBytes)
        return "header length " + std::to_string(t.nHeaderLength) + " is longer than the file (" +
               std::to_string(t.nFileBytes) + " bytes)";
    if (t.nRecordLength == 0)
        return "header gives a record length of 0";
    if (t.nDescriptorsRead < t.nFields)
        return "header length " + std::to_string(t.nHeaderLength) + " calls for " + std::to_string(t.nFields) +
               " field descriptors, the file holds " + std::to_string(t.nDescriptorsRead);
    if (t.nFieldBytes > t.nRecordLength)
        return "its fields take " + std::to_string(t.nFieldBytes) + " bytes, more than its record length of " +
               std::to_string(t.nRecordLength);
    return "";
}

// A table whose header gives a record length of 0 while its descriptors
// are whole: the record length its fields take, when the bytes after the
// header are a whole number of such records (an end-of-file byte aside);
// else 0.
int RecordLengthFromFields(const TableLayout &t) {
    if (t.nRecordLength != 0 || t.nHeaderLength <= 32 || t.nHeaderLength > t.nFileBytes || t.nFields == 0 ||
        t.nDescriptorsRead < t.nFields || t.nFieldBytes <= 1 || t.nFieldBytes > 65535)
        return 0;
    const int64_t nData = t.nFileBytes - t.nHeaderLength;
    const int64_t nRest = nData % t.nFieldBytes;
    return nRest == 0 || nRest == 1 ? static_cast<int>(t.nFieldBytes) : 0;
}

// Copy the file to fd with bytes 4 to 7 (the record count) replaced, and
// bytes 10 and 11 (the record length) too when nRecordLength > 0.
bool CopyWithCount(const std::string &dbf, int fd, uint32_t nRecords, int nRecordLength) {
    FILE *fp = std::fopen(dbf.c_str(), "rb");
    if (fp == nullptr)
        return false;
    std::vector<unsigned char> buf(1 << 20);
    bool bOk = true;
    bool bFirst = true;
    size_t n;
    while (bOk && (n = std::fread(buf.data(), 1, buf.size(), fp)) > 0) {
        if (bFirst) {
            for (int i = 0; i < 4; i++)
                buf[4 + i] = static_cast<unsigned char>(nRecords >> (8 * i));
            if (nRecordLength > 0) {
                buf[10] = static_cast<unsigned char>(nRecordLength & 0xFF);
                buf[11] = static_cast<unsigned char>(nRecordLength >> 8);
            }
            bFirst = false;
        }
        bOk = WriteAll(fd, buf.data(), n);
    }
    const int err = errno;
    bOk = bOk && !std::ferror(fp);
    std::fclose(fp);
    errno = err;
    return bOk;
}

} // namespace

int RunRepairTable(const std::string &name) {
    const Layer layer(name);
    const std::string dbf = layer.File(".dbf");
    TableLayout t;
    const int err = ReadTableLayout(dbf, t);
    if (err == EINVAL) {
        std::fprintf(stderr, "shpio: %s: too short for a table header (%lld bytes); nothing written\n", dbf.c_str(),
                     static_cast<long long>(t.nFileBytes));
        return kExitProblems;
    }
    if (err != 0)
        throw ToolError(CannotOpen(dbf, err));
    // A record length of 0 is mended from the fields, when the data agree.
    const int nMendedLength = RecordLengthFromFields(t);
    if (nMendedLength > 0)
        t.nRecordLength = nMendedLength;
    if (const std::string why = UnusableLayout(t); !why.empty()) {
        std::fprintf(stderr, "shpio: %s: %s; cannot count its records, nothing written\n", dbf.c_str(),
                     why.c_str());
        return kExitProblems;
    }
    const int64_t nHeld = (t.nFileBytes - t.nHeaderLength) / t.nRecordLength;
    if (nHeld == static_cast<int64_t>(t.nRecords) && nMendedLength == 0) {
        std::printf("%s: already up to date (%lld records); nothing written\n", dbf.c_str(),
                    static_cast<long long>(nHeld));
        return kExitOk;
    }
    const std::string bak = dbf + ".bak";
    struct stat st;
    if (stat(bak.c_str(), &st) == 0)
        throw ToolError(bak + " already exists and may hold the only copy of an older table; move it away first");
    if (OpenForUpdateElsewhere(dbf))
        throw ToolError(dbf + " is open for update by another program; close it first");
    if (nHeld > static_cast<int64_t>(UINT32_MAX))
        throw ToolError(dbf + ": holds more records than its header can count");
    const auto nNew = static_cast<uint32_t>(nHeld);
    ReplaceKeepingBackup(dbf, bak, "table", [&](int fd) { return CopyWithCount(dbf, fd, nNew, nMendedLength); });
    if (nMendedLength > 0)
        std::printf("%s: record length set to %d, the bytes its fields take (the header gave 0)\n", dbf.c_str(),
                    nMendedLength);
    if (nHeld != static_cast<int64_t>(t.nRecords))
        std::printf("%s: record count set to %lld (the header claimed %lu)\n", dbf.c_str(),
                    static_cast<long long>(nHeld), static_cast<unsigned long>(t.nRecords));
    std::printf("old table kept as %s\n", bak.c_str());
    return kExitOk;
}

} // namespace shpio_tool
