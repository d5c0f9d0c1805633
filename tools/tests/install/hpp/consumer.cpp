// Writes a polygon layer with a hole through shpio.hpp, reads it back and
// checks that the header and the installed library are the same version.
#include <shpio.hpp>

#include <cstdio>
#include <string>

int main(int argc, char **argv) try {
    if (argc != 2)
        return 2;
    if (SHPIOVersionNumber() != SHPIO_VERSION_NUMBER)
        return 1;
    const std::string name = std::string(argv[1]) + "/ring";
    shpio::writer w(name, shpio::shape_type::polygon, {shpio::field::number("AREA", 12, 2)});
    w.add(shpio::shape::make_polygon({{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}},
                                      {{3, 3}, {3, 7}, {7, 7}, {7, 3}, {3, 3}}}),
          {84.0});
    w.close();
    const shpio::layer layer = shpio::layer::open(name);
    const shpio::feature f = layer[0];
    const bool ok = layer.size() == 1 && f.geometry().part_count() == 2 && f.get<double>("AREA") == 84.0;
    std::printf("c++20 consumer of shpio.hpp %s: %s\n", SHPIOVersionString(), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
} catch (const shpio::error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
