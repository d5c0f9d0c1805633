// Running the shpio tool from a test, and writing the layers it reads.
#ifndef SHPIO_TOOL_TEST_UTIL_H
#define SHPIO_TOOL_TEST_UTIL_H

#include <shpio.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace tooltest {

using testutil::Bytes;

struct Result {
    int code = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
    long nMaxRssKiB = 0; // peak resident memory of the run
};

// Run the tool with these arguments.  With bStderrTerminal its standard
// error is a pseudo-terminal, whose output lands in err as well; the code
// is kNoTerminal when the machine has none to give.
constexpr int kNoTerminal = -2;
Result RunTool(const std::vector<std::string> &args, bool bStderrTerminal = false);

struct Shape {
    explicit Shape(int t = SHPT_NULL, std::vector<int> starts = {}, std::vector<int> types = {},
                   std::vector<double> vx = {}, std::vector<double> vy = {}, std::vector<double> vz = {},
                   std::vector<double> vm = {})
        : nType(t), parts(std::move(starts)), partTypes(std::move(types)), x(std::move(vx)), y(std::move(vy)),
          z(std::move(vz)), m(std::move(vm)) {}
    int nType;
    std::vector<int> parts;     // part starts; empty for types without parts
    std::vector<int> partTypes; // multipatch only
    std::vector<double> x, y, z, m;
};

// A failed assertion in any of the helpers below ends the calling test, as
// one in the test itself would.

// Write the shapes into LAYER.shp/.shx of the given type as they are (no
// rewinding).
void WriteShapes(const std::string &layer, int nType, const std::vector<Shape> &shapes);

struct Field {
    std::string name;
    DBFFieldType eType;
    int nWidth;
    int nDecimals;
};

// Write LAYER.dbf; each row holds one text per field, written with the
// writer of the field's type; a text of "<null>" stores the null marker,
// and "=TEXT" stores TEXT as it is (DBFWriteAttributeDirectly).
void WriteTable(const std::string &layer, const std::vector<Field> &fields,
                const std::vector<std::vector<std::string>> &rows);

// The layer the tests share: three polygon records (a square with a hole,
// a null shape, a triangle), rings in the shapefile order (outer clockwise,
// holes counter-clockwise), and a table with a text, an integer, a double,
// a logical and a date field.
void WriteParcels(const std::string &layer);

// A square ring from (x0, y0) to (x1, y1), clockwise when bClockwise.
void AddSquare(Shape &s, double x0, double y0, double x1, double y1, bool bClockwise);

std::string ReadText(const std::string &path);

} // namespace tooltest

#endif
