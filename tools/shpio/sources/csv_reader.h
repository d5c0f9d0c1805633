// Features from a CSV table (RFC 4180: a header line of column names, then
// one record per line, values in double quotes where they hold the
// delimiter, a quote or a line break) whose geometry is in two columns of
// longitude and latitude (or x and y), or in one of well-known text.  The
// delimiter is the header's most frequent of comma, semicolon and tab.
#ifndef SHPIO_TOOL_CSV_READER_H
#define SHPIO_TOOL_CSV_READER_H

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/features.h"
#include "sources/geojson_reader.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

struct CsvInputOptions {
    std::string x, y; // the columns of the coordinates; empty: found by name
    std::string wkt;  // the column of WKT; empty: found by name
    std::string encoding; // the file's code page; empty: UTF-8
};

class CsvReader : public FeatureReader {
  public:
    // Reads the header and finds the geometry's columns: those named by
    // the options, else one named WKT, geometry, geom or the_geom, else a
    // pair such as lon/lat, longitude/latitude, lng/lat or x/y (without
    // regard to case).  Throws ToolError when they are not there, or
    // InputError for a header that cannot be read.
    CsvReader(const InputBuffer &input, const CsvInputOptions &options);
    ~CsvReader() override;

    void Read(FeatureSink &sink) override;
    std::string_view PropertiesText() const override { return record_; }
    const std::vector<Property> &ParseProperties(std::string_view text) override;
    const std::string &CrsName() const override { return crsName_; }
    // Longitude/latitude columns are WGS 84 unless said otherwise; x/y
    // and WKT columns are in a system the file does not name.
    bool DefaultsToWgs84() const override { return bLonLat_; }
    void Release(const char *p) override { input_.Release(p); }
    uint64_t BytesRead() const override {
        return record_.data() != nullptr ? static_cast<uint64_t>(record_.data() - input_.Data()) : 0;
    }
    uint64_t TotalBytes() const override { return input_.Size(); }
    // The columns the geometry came from, for messages: "lon, lat".
    std::string GeometryColumns() const;

  private:
    struct Cell {
        std::string_view text; // unquoted, in UTF-8
        const char *at;        // where it starts in the input
    };
    const char *ParseRecord(const char *p, std::vector<Cell> &cells);
    std::string_view Text(std::string_view raw, const char *at);
    void MakeProperties(const std::vector<Cell> &cells, std::vector<Property> &out);
    void MakeGeometry(const std::vector<Cell> &cells, Geometry &g);
    [[noreturn]] void Fail(const char *at, const std::string &what) const;

    const InputBuffer &input_;
    const char *end_;
    const char *first_ = nullptr; // the first record after the header
    char delim_ = ',';
    std::vector<std::string> names_; // the columns, unique
    int xCol_ = -1, yCol_ = -1, wktCol_ = -1;
    bool bLonLat_ = false;
    bool bToldM_ = false;
    std::unique_ptr<TextDecoder> decoder_;
    std::deque<std::string> owned_; // texts of the current record that needed a copy
    std::string_view record_;
    std::vector<Cell> cells_;
    std::vector<Property> properties_;
    Geometry geometry_;
    std::string crsName_;
};

} // namespace shpio_tool

#endif
