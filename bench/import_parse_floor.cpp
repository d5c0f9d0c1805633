// The floor of the import benchmark: the same GeoJSON through simdjson
// alone, with nothing done with the values.  "walk" reads every value once
// with the on-demand parser (what an import must do at least once);
// "dom" builds simdjson's document tree.
//   usage: import_parse_floor walk|dom FILE
#include <simdjson.h>

#include <cstdio>
#include <cstring>

namespace {

double g_sum = 0;
long g_numbers = 0;

void Walk(simdjson::ondemand::value v) {
    using simdjson::ondemand::json_type;
    switch (v.type()) {
    case json_type::array:
        for (auto e : v.get_array())
            Walk(e.value());
        break;
    case json_type::object:
        for (auto f : v.get_object()) {
            (void)f.unescaped_key();
            Walk(f.value());
        }
        break;
    case json_type::number:
        g_sum += double(v.get_double());
        g_numbers++;
        break;
    case json_type::string:
        (void)std::string_view(v.get_string());
        break;
    case json_type::boolean:
        (void)bool(v.get_bool());
        break;
    case json_type::null:
        (void)v.is_null();
        break;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: import_parse_floor walk|dom FILE\n");
        return 2;
    }
    simdjson::padded_string json;
    if (simdjson::padded_string::load(argv[2]).get(json) != simdjson::SUCCESS)
        return 2;
    if (std::strcmp(argv[1], "dom") == 0) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        return parser.parse(json).get(root) == simdjson::SUCCESS ? 0 : 1;
    }
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc) != simdjson::SUCCESS)
        return 1;
    Walk(doc.get_value());
    std::printf("%ld numbers (sum %g)\n", g_numbers, g_sum);
    return 0;
}
