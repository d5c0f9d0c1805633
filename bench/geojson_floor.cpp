// The floor for shpio geojson: the same coordinates, read from the .shp
// with plain fread and formatted with std::to_chars into a buffer that is
// written out in large blocks, as "[x,y]," pairs with one line per record.
// No JSON structure, no ring grouping or winding, no table: what is left is
// the cost of reading the bytes and printing the numbers, which any
// converter must pay.
//
//     geojson_floor make LAYER [POLYGONS] [VERTICES]   write the test layer
//     geojson_floor floor LAYER OUT                    the floor itself
//
// "make" writes POLYGONS (200000) polygon records of VERTICES (100) vertices
// each, through the library, with a table of an integer and a text field.
#include <shpio.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Make(const char *layer, int nPolygons, int nVertices) {
    SHPHandle hSHP = SHPCreate(layer, SHPT_POLYGON);
    DBFHandle hDBF = DBFCreate(layer);
    if (hSHP == nullptr || hDBF == nullptr || DBFAddField(hDBF, "ID", DBFT_INTEGER, 9, 0) < 0 ||
        DBFAddField(hDBF, "NAME", DBFT_STRING, 24, 0) < 0) {
        std::fprintf(stderr, "cannot create %s\n", layer);
        return 2;
    }
    std::vector<double> x(static_cast<size_t>(nVertices)), y(static_cast<size_t>(nVertices));
    for (int p = 0; p < nPolygons; p++) {
        // A clockwise ring around a centre on a grid of 0.01 degrees, with
        // coordinates of full precision.
        const double cx = -170 + 0.01 * (p % 30000) + 1e-7 * p, cy = -80 + 0.004 * (p / 30000);
        for (int i = 0; i + 1 < nVertices; i++) {
            const double a = -2 * M_PI * i / (nVertices - 1);
            x[static_cast<size_t>(i)] = cx + 0.003 * std::cos(a);
            y[static_cast<size_t>(i)] = cy + 0.0015 * std::sin(a);
        }
        x.back() = x.front();
        y.back() = y.front();
        SHPObject *obj = SHPCreateSimpleObject(SHPT_POLYGON, nVertices, x.data(), y.data(), nullptr);
        if (obj == nullptr || SHPWriteObject(hSHP, -1, obj) < 0 || !DBFWriteIntegerAttribute(hDBF, p, 0, p) ||
            !DBFWriteStringAttribute(hDBF, p, 1, ("parcel " + std::to_string(p)).c_str())) {
            std::fprintf(stderr, "cannot write record %d\n", p);
            return 2;
        }
        SHPDestroyObject(obj);
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
    return 0;
}

uint32_t BE32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
int32_t LE32(const unsigned char *p) {
    return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                (uint32_t{p[3]} << 24));
}

int Floor(const char *layer, const char *outPath) {
    const std::string shp = std::string(layer) + ".shp";
    FILE *in = std::fopen(shp.c_str(), "rb");
    FILE *out = std::fopen(outPath, "wb");
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "cannot open %s or %s\n", shp.c_str(), outPath);
        return 2;
    }
    std::vector<unsigned char> rec;
    unsigned char head[100];
    if (std::fread(head, 1, 100, in) != 100)
        return 2;
    constexpr size_t kBlock = 1 << 20;
    std::vector<char> buf(kBlock + 4096);
    size_t n = 0;
    unsigned char rh[8];
    while (std::fread(rh, 1, 8, in) == 8) {
        const size_t len = 2 * static_cast<size_t>(BE32(rh + 4));
        rec.resize(len);
        if (std::fread(rec.data(), 1, len, in) != len || len < 44)
            break;
        const int nParts = LE32(rec.data() + 36), nPoints = LE32(rec.data() + 40);
        const unsigned char *pts = rec.data() + 44 + 4 * static_cast<size_t>(nParts);
        for (int i = 0; i < nPoints; i++) {
            double xy[2];
            std::memcpy(xy, pts + 16 * static_cast<size_t>(i), 16);
            buf[n++] = '[';
            n = static_cast<size_t>(std::to_chars(buf.data() + n, buf.data() + buf.size(), xy[0]).ptr - buf.data());
            buf[n++] = ',';
            n = static_cast<size_t>(std::to_chars(buf.data() + n, buf.data() + buf.size(), xy[1]).ptr - buf.data());
            buf[n++] = ']';
            buf[n++] = ',';
            if (n >= kBlock) {
                std::fwrite(buf.data(), 1, n, out);
                n = 0;
            }
        }
        buf[n++] = '\n';
    }
    std::fwrite(buf.data(), 1, n, out);
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "make") == 0)
        return Make(argv[2], argc > 3 ? std::atoi(argv[3]) : 200000, argc > 4 ? std::atoi(argv[4]) : 100);
    if (argc == 4 && std::strcmp(argv[1], "floor") == 0)
        return Floor(argv[2], argv[3]);
    std::fprintf(stderr, "usage: geojson_floor make LAYER [POLYGONS] [VERTICES] | floor LAYER OUT\n");
    return 2;
}
