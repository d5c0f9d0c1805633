// Writes the GeoJSON input of the import benchmark: a FeatureCollection of
// N polygons (default 200000) of about 155 vertices each, in longitude and
// latitude with seven decimals, one in twenty with a hole, and five
// properties.  The same N gives the same bytes on every run.
//   usage: import_make_input OUT.json [N]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

uint64_t g_state = 0x9E3779B97F4A7C15ull;

double Uniform() {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return static_cast<double>(g_state >> 11) / 9007199254740992.0;
}

void Ring(std::string &s, double cx, double cy, double r, int n, bool bClockwise) {
    s += '[';
    char buf[64];
    for (int i = 0; i <= n; i++) {
        const int k = i == n ? 0 : i;
        const double a = (bClockwise ? -1 : 1) * 2 * M_PI * k / n;
        const double rr = r * (0.8 + 0.2 * std::sin(7.0 * k / n * 2 * M_PI));
        std::snprintf(buf, sizeof buf, "%s[%.7f,%.7f]", i > 0 ? "," : "", cx + rr * std::cos(a), cy + rr * std::sin(a));
        s += buf;
    }
    s += ']';
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: import_make_input OUT.json [N]\n");
        return 2;
    }
    const long n = argc > 2 ? std::atol(argv[2]) : 200000;
    FILE *fp = std::fopen(argv[1], "wb");
    if (fp == nullptr)
        return 2;
    std::fputs("{\"type\":\"FeatureCollection\",\"features\":[\n", fp);
    std::string s;
    for (long i = 0; i < n; i++) {
        s.clear();
        const double cx = -170 + 340 * Uniform(), cy = -80 + 160 * Uniform();
        const double r = 0.001 + 0.01 * Uniform();
        const int nVertices = 125 + static_cast<int>(60 * Uniform());
        char props[256];
        std::snprintf(props, sizeof props,
                      "{\"id\":%ld,\"name\":\"parcel %ld\",\"area\":%.3f,\"zone\":\"Z%d\",\"surveyed\":\"20%02d-%02d-%02d\"}",
                      i, i, 1000 * Uniform(), static_cast<int>(10 * Uniform()), static_cast<int>(24 * Uniform()),
                      1 + static_cast<int>(12 * Uniform()), 1 + static_cast<int>(28 * Uniform()));
        s += i > 0 ? ",\n" : "";
        s += "{\"type\":\"Feature\",\"properties\":";
        s += props;
        s += ",\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[";
        Ring(s, cx, cy, r, nVertices, false);
        if (i % 20 == 0) {
            s += ',';
            Ring(s, cx, cy, r / 3, 24, true);
        }
        s += "]}}";
        std::fwrite(s.data(), 1, s.size(), fp);
    }
    std::fputs("\n]}\n", fp);
    return std::fclose(fp) == 0 ? 0 : 1;
}
