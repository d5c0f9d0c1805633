// The few bytes of a layer that the library's handles do not expose: the
// 100-byte file headers and the 8-byte record headers of the .shp (to
// recognise records in a sequential scan).
#ifndef SHPIO_TOOL_RAW_RECORDS_H
#define SHPIO_TOOL_RAW_RECORDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <shpio.h>

namespace shpio_tool {

constexpr int kShpHeaderBytes = 100;
constexpr int kRecordHeaderBytes = 8;

// The 100-byte header of a .shp or .shx file: the library's reading of
// its fields, and its bytes.
struct FileHeader : SHPFileHeader {
    FileHeader() : SHPFileHeader{} {}
    unsigned char abyRaw[kShpHeaderBytes] = {};
};

// The header at the start of every .shp record.
struct RecordHeader {
    uint32_t nNumber = 0;       // record number, 1 for the first record
    int64_t nContentBytes = 0;  // content length, converted to bytes
};

uint32_t GetBE32(const unsigned char *p);
void PutBE32(unsigned char *p, uint32_t v);

void ParseFileHeader(const unsigned char *p, FileHeader &h);

// Reads a file through a window of its own, so that a pass over records
// that lie in order costs one read call per window, whatever the number
// of records.
class WindowReader {
  public:
    static constexpr size_t kWindow = 1 << 20;
    WindowReader() = default;
    ~WindowReader();
    WindowReader(const WindowReader &) = delete;
    WindowReader &operator=(const WindowReader &) = delete;

    // 0, or the errno of the failed open.
    int Open(const std::string &path);
    int64_t Size() const { return size_; }
    // Bytes [nOffset, nOffset + n) of the file, n <= kWindow; null when
    // they lie past the end of the file or cannot be read.
    const unsigned char *Get(int64_t nOffset, size_t n);
    bool ReadHeader(FileHeader &h);
    bool ReadRecordHeader(int64_t nOffset, RecordHeader &h);

  private:
    FILE *fp_ = nullptr;
    int64_t size_ = 0;
    std::vector<unsigned char> buf_;
    int64_t bufStart_ = 0;  // file offset of buf_[0]
    size_t bufLen_ = 0;     // bytes of buf_ that hold file data
    int64_t streamPos_ = -1;
};

} // namespace shpio_tool

#endif
