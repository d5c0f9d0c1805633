// Features as import reads them, whatever the input's format: a geometry
// of one of the kinds a shapefile holds and the properties beside it, and
// the reader that walks them.
#ifndef SHPIO_TOOL_FEATURES_H
#define SHPIO_TOOL_FEATURES_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace shpio_tool {

// The four kinds of geometry a shapefile can hold; kNone for a null or
// empty geometry (stored as a null shape).
enum class GeometryKind { kNone, kPoint, kMultiPoint, kLine, kPolygon };

// One feature's geometry, its parts in the order of the input.
struct Geometry {
    GeometryKind kind = GeometryKind::kNone;
    bool bZ = false;                 // a position gave a third number
    std::vector<double> x, y, z;     // z holds 0 where a position gave none
    std::vector<int> partStarts;     // lines and rings: first vertex of each
    std::vector<unsigned char> holes; // polygons: 1 for a hole, per part
    std::string note;                // why a geometry was stored as null
    void Clear();
};

// A property value as the input holds it.  Texts point into the input or
// the parser's buffers and stay valid until the next feature.
struct PropertyValue {
    enum Kind : uint8_t { kNull, kBool, kInteger, kNumber, kString, kJson };
    Kind kind = kNull;
    bool bValue = false;      // kBool
    double dfValue = 0;       // kNumber
    std::string_view text;    // kInteger, kNumber: the number as written;
                              // kString: the text; kJson: minified JSON
    std::string_view note;    // kNull: why a value the input holds is null
                              // (a number no double can hold)
};

struct Property {
    std::string_view key;
    PropertyValue value;
};

// Receives the features in input order; index counts them from 0.
class FeatureSink {
  public:
    virtual ~FeatureSink() = default;
    virtual void Feature(int64_t index, const Geometry &geometry, const std::vector<Property> &properties) = 0;
};

// Invalid input: the message starts with "line L, column C: ".
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A source of features that import can walk more than once: the first walk
// surveys the kinds and the values, and either writes as it goes or lets
// a second walk write.
class FeatureReader {
  public:
    virtual ~FeatureReader() = default;
    // Walk every feature.  Throws InputError for input that is not what
    // the format allows.
    virtual void Read(FeatureSink &sink) = 0;
    // From now on (until the walk ends) coordinates are counted, not
    // read, where that saves time; for a walk that only surveys.
    virtual void CountCoordinatesOnly() {}
    // During a sink's Feature call: the text the feature's properties come
    // from, as the input holds it.
    virtual std::string_view PropertiesText() const = 0;
    // The properties of such a text again (it was checked when first
    // read).  The result stays valid until the next call.
    virtual const std::vector<Property> &ParseProperties(std::string_view text) = 0;
    // The name of the coordinate system the input states, or empty.
    virtual const std::string &CrsName() const = 0;
    // The input before p will not be read again soon: memory that holds
    // it may go (a mapped file is read again from the disk when needed).
    virtual void Release(const char *p) { (void)p; }
    // How far the walk is, in bytes of the input, for progress.
    virtual uint64_t BytesRead() const { return 0; }
    virtual uint64_t TotalBytes() const { return 0; }
    // Whether coordinates without a stated system are WGS 84
    // longitude/latitude, as GeoJSON's are by RFC 7946.
    virtual bool DefaultsToWgs84() const { return true; }
};

} // namespace shpio_tool

#endif
