// points_update LAYER - write 100,000 points with five fields through the
// C++ interface shpio.hpp, then change ten of them in place (a shape and a
// value each) and read those ten back.
#include <shpio.hpp>

#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char **argv) try {
    using namespace std::chrono;
    if (argc != 2) {
        std::cerr << "usage: points_update LAYER\n";
        return 2;
    }
    constexpr int kPoints = 100000;

    shpio::writer writer(argv[1], shpio::shape_type::point,
                         {shpio::field::text("NAME", 16), shpio::field::integer("POP", 12),
                          shpio::field::number("HEIGHT", 8, 1), shpio::field::date("FOUNDED"),
                          shpio::field::logical("CAPITAL")});
    for (int i = 0; i < kPoints; i++) {
        const year_month_day founded{year{1000 + i % 1000}, month{unsigned(1 + i % 12)}, day{unsigned(1 + i % 28)}};
        writer.add(shpio::shape::make_point({i * 0.001, 50.0 + i * 0.0001}),
                   {"place " + std::to_string(i), std::int64_t{i} * 1000, (i % 3000) / 10.0, founded, i % 1000 == 0});
    }
    writer.close(); // throws if anything did not reach the disk

    shpio::layer layer = shpio::layer::open(argv[1], shpio::access::update);
    for (int k = 0; k < 10; k++) {
        const std::size_t i = static_cast<std::size_t>(k) * 9973;
        layer.set_shape(i, shpio::shape::make_point({100.0 + k, 200.0 + 2 * k}));
        layer.set(i, "POP", std::int64_t{9'000'000'000} + k); // beyond 32 bits, kept exactly
    }
    layer.close();

    const shpio::layer check = shpio::layer::open(argv[1]);
    std::cout << check.size() << " points\n";
    for (int k = 0; k < 10; k++) {
        const shpio::feature f = check[static_cast<std::size_t>(k) * 9973];
        const shpio::point p = f.geometry().points()[0];
        std::cout << f.index() << ": " << *f.get<std::string>("NAME") << " at (" << p.x << " " << p.y << ") POP "
                  << *f.get<std::int64_t>("POP") << '\n';
    }
    return 0;
} catch (const shpio::error &e) {
    std::cerr << "points_update: " << e.what() << '\n';
    return 1;
}
