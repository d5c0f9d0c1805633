// Reading GeoJSON for import: a FeatureCollection, a single Feature or
// geometry, or newline-delimited Features (one per line), walked feature by
// feature with simdjson's on-demand parser.  The whole input is mapped (or,
// for a pipe, read) once; every walk over it parses it again, so that a
// first walk can infer the table's schema and a second one write.
#ifndef SHPIO_TOOL_GEOJSON_READER_H
#define SHPIO_TOOL_GEOJSON_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sources/features.h"

namespace shpio_tool {

// The input bytes with the zeroed padding the parser may read past their
// end.  A regular file is mapped, not copied.
class InputBuffer {
  public:
    // "-" reads standard input, through a temporary file (unlinked at
    // once) that is mapped like any other.  Throws ToolError when the file
    // cannot be read.
    explicit InputBuffer(const std::string &path);
    // Bytes held in memory (for tests and the fuzz target).
    InputBuffer(const char *data, size_t size);
    ~InputBuffer();
    InputBuffer(const InputBuffer &) = delete;
    InputBuffer &operator=(const InputBuffer &) = delete;

    const char *Data() const { return data_; }
    size_t Size() const { return size_; }
    // Readable bytes from Data(): Size() plus the padding.
    size_t Capacity() const { return capacity_; }
    // The bytes before p will not be read again soon: the memory that
    // holds them goes back to the system (a mapped file is read again from
    // the disk should they be).  For bytes held in memory, nothing.
    void Release(const char *p) const;

  private:
    void Allocate(size_t size);
    const char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    void *map_ = nullptr;      // mapping to release, or null
    size_t mapBytes_ = 0;
    size_t page_ = 4096;
    mutable const char *released_ = nullptr; // the mapping's pages before it went back
    std::unique_ptr<char[]> owned_;
};

class GeoJsonReader : public FeatureReader {
  public:
    explicit GeoJsonReader(const InputBuffer &input);
    ~GeoJsonReader();
    GeoJsonReader(const GeoJsonReader &) = delete;
    GeoJsonReader &operator=(const GeoJsonReader &) = delete;

    // Walk every feature.  Throws InputError for invalid JSON, a value
    // that is not what GeoJSON puts there, or a wrong geometry.
    void Read(FeatureSink &sink) override;
    // From now on (until the walk ends) the coordinates of a position are
    // counted, not read: geometries give kinds, parts and Z, and their
    // coordinates are zeros.  For a walk that only surveys the input; the
    // numbers it skips are checked by the next full walk.
    void CountCoordinatesOnly() override;

    // During a sink's Feature call: the JSON text of the feature's
    // "properties" member as the input holds it (empty when it has none).
    std::string_view PropertiesText() const override;
    // The properties of such a text again (it was checked when first
    // read).  The result stays valid until the next call.
    const std::vector<Property> &ParseProperties(std::string_view text) override;

    // Whether the input is newline-delimited (known after the first Read).
    bool LineDelimited() const { return bLines_; }
    // The name in a "crs" member of the input (older GeoJSON), or empty.
    const std::string &CrsName() const override { return crsName_; }
    void Release(const char *p) override { input_.Release(p); }
    uint64_t BytesRead() const override;
    uint64_t TotalBytes() const override { return input_.Size(); }

  private:
    struct Impl;
    const InputBuffer &input_;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Impl> again_; // for ParseProperties
    bool bLines_ = false;
    std::string crsName_;
};

// Whether the text is a calendar date written YYYY-MM-DD.
bool IsIsoDate(std::string_view s);

} // namespace shpio_tool

#endif
