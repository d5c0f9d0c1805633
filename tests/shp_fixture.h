// Crafted shape files for the tests: records assembled byte by byte and
// written out as a .shp/.shx pair, independent of the library's writer.
#ifndef SHPIO_SHP_FIXTURE_H
#define SHPIO_SHP_FIXTURE_H

#include <string>
#include <vector>

#include "test_util.h"

namespace fixture {

using testutil::Bytes;

// Little-endian record contents built field by field.
class Contents {
  public:
    Contents &Int(int32_t v) {
        const size_t at = bytes_.size();
        bytes_.resize(at + 4);
        testutil::PutLE32(bytes_, at, static_cast<uint32_t>(v));
        return *this;
    }
    Contents &Double(double v) {
        const size_t at = bytes_.size();
        bytes_.resize(at + 8);
        testutil::PutLEDouble(bytes_, at, v);
        return *this;
    }
    Contents &Doubles(std::initializer_list<double> values) {
        for (double v : values)
            Double(v);
        return *this;
    }
    const Bytes &bytes() const { return bytes_; }

  private:
    Bytes bytes_;
};

// A 100-byte header with the given file code byte 3, length in words, type.
inline Bytes Header(uint32_t nLengthWords, int nType, unsigned char byCode = 0x0A) {
    Bytes h(100, 0);
    h[2] = 0x27;
    h[3] = byCode;
    testutil::PutBE32(h, 24, nLengthWords);
    testutil::PutLE32(h, 28, 1000);
    testutil::PutLE32(h, 32, static_cast<uint32_t>(nType));
    return h;
}

// Write base.shp and base.shx holding these record contents back to back,
// each behind its 8-byte record header, with a sound index.
inline void WritePair(const std::string &base, int nType, const std::vector<Bytes> &aContents) {
    Bytes shp = Header(0, nType);
    Bytes shx = Header(static_cast<uint32_t>(50 + 4 * aContents.size()), nType);
    for (size_t i = 0; i < aContents.size(); i++) {
        const size_t at = shp.size();
        shp.resize(at + 8);
        testutil::PutBE32(shp, at, static_cast<uint32_t>(i + 1));
        testutil::PutBE32(shp, at + 4, static_cast<uint32_t>(aContents[i].size() / 2));
        shp.insert(shp.end(), aContents[i].begin(), aContents[i].end());
        const size_t e = shx.size();
        shx.resize(e + 8);
        testutil::PutBE32(shx, e, static_cast<uint32_t>(at / 2));
        testutil::PutBE32(shx, e + 4, static_cast<uint32_t>(aContents[i].size() / 2));
    }
    testutil::PutBE32(shp, 24, static_cast<uint32_t>(shp.size() / 2));
    testutil::WriteFile(base + ".shp", shp);
    testutil::WriteFile(base + ".shx", shx);
}

} // namespace fixture

#endif
