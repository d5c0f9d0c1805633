// layer_area LAYER - print each polygon's attributes and its area, computed
// from its rings (outer rings clockwise add, holes counter-clockwise
// subtract), through the C++ interface shpio.hpp.
#include <shpio.hpp>

#include <iostream>

// Twice the signed area of a ring: negative when it runs clockwise.
static double twice_signed_area(std::span<const shpio::point> ring) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < ring.size(); i++)
        sum += ring[i].x * ring[i + 1].y - ring[i + 1].x * ring[i].y;
    return sum;
}

int main(int argc, char **argv) try {
    if (argc != 2) {
        std::cerr << "usage: layer_area LAYER\n";
        return 2;
    }
    const shpio::layer layer = shpio::layer::open(argv[1]);
    for (const shpio::feature &feature : layer) {
        double area = 0.0;
        for (const shpio::part &ring : feature.geometry().parts())
            area -= twice_signed_area(ring.points) / 2.0;
        std::cout << "feature " << feature.index() << ": "
                  << feature.get<std::string>("OWNER").value_or("<unknown owner>") << ", area " << area
                  << " (stored " << feature.get<double>("AREA").value_or(0.0) << ")\n";
    }
    return 0;
} catch (const shpio::error &e) {
    std::cerr << "layer_area: " << e.what() << '\n';
    return 1;
}
