// Helpers shared by the attribute-table tests: tables crafted byte by byte,
// handles that close themselves, and field bytes of a file on disk.
#ifndef SHPIO_TEST_DBF_UTIL_H
#define SHPIO_TEST_DBF_UTIL_H

#include <shpio.h>

#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace dbftest {

using testutil::Bytes;

// A handle closed when it goes out of scope (or on reset()).
using Table = std::unique_ptr<DBFFile, void (*)(DBFHandle)>;

inline Table Own(DBFHandle h) { return Table(h, DBFClose); }
inline Table Open(const std::string &path, const char *pszAccess) { return Own(DBFOpen(path.c_str(), pszAccess)); }

// One field descriptor as another program might have written it: name,
// type letter and the raw bytes 16 and 17.
struct Field {
    std::string name;
    char type;
    unsigned char b16;
    unsigned char b17;
};

// Width of a descriptor as a reader takes it.
inline int WidthOf(const Field &f) { return (f.type == 'N' || f.type == 'F') ? f.b16 : f.b16 + 256 * f.b17; }

struct Layout {
    int nHeaderLength = -1;  // -1: 33 + 32n
    int nRecordLength = -1;  // -1: 1 + sum of widths
    long long nCount = -1;   // -1: number of records given
    bool bTerminator = true; // write 0x0D after the descriptors (when room)
    unsigned char byVersion = 3;
};

// A whole .dbf file: header, descriptors, terminator, then the records
// exactly as given (each should be nRecordLength bytes).
inline Bytes CraftTable(const std::vector<Field> &fields, const std::vector<std::string> &records,
                        Layout layout = Layout()) {
    const int n = static_cast<int>(fields.size());
    int nRecLen = 1;
    for (const auto &f : fields)
        nRecLen += WidthOf(f);
    const int nHeaderLength = layout.nHeaderLength >= 0 ? layout.nHeaderLength : 33 + 32 * n;
    const int nRecordLength = layout.nRecordLength >= 0 ? layout.nRecordLength : nRecLen;
    const long long nCount = layout.nCount >= 0 ? layout.nCount : static_cast<long long>(records.size());
    Bytes b(32, 0);
    b[0] = layout.byVersion;
    testutil::PutLE32(b, 4, static_cast<uint32_t>(nCount));
    b[8] = static_cast<unsigned char>(nHeaderLength);
    b[9] = static_cast<unsigned char>(nHeaderLength >> 8);
    b[10] = static_cast<unsigned char>(nRecordLength);
    b[11] = static_cast<unsigned char>(nRecordLength >> 8);
    for (const auto &f : fields) {
        Bytes d(32, 0);
        for (size_t i = 0; i < f.name.size() && i < 11; i++)
            d[i] = static_cast<unsigned char>(f.name[i]);
        d[11] = static_cast<unsigned char>(f.type);
        d[16] = f.b16;
        d[17] = f.b17;
        b.insert(b.end(), d.begin(), d.end());
    }
    if (layout.bTerminator && nHeaderLength > 32 * (n + 1))
        b.push_back(0x0D);
    if (static_cast<int>(b.size()) < nHeaderLength)
        b.resize(static_cast<size_t>(nHeaderLength), 0);
    else
        b.resize(static_cast<size_t>(nHeaderLength));
    for (const auto &r : records)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

// nBytes of a file from nOffset, as text.
inline std::string Slice(const Bytes &b, size_t nOffset, size_t nBytes) {
    if (nOffset + nBytes > b.size())
        return "<past end>";
    return std::string(b.begin() + static_cast<long>(nOffset), b.begin() + static_cast<long>(nOffset + nBytes));
}

} // namespace dbftest

#endif
