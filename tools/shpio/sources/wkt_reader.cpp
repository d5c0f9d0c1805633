/*
 * Reads one WKT geometry with a PEGTL grammar. Rules match the keyword, the optional dimension
 * letters and the nested lists, and the actions tied to them run as soon as each rule matches,
 * appending vertices to flat arrays and noting where parts start and which rings are holes. State
 * carries what one action leaves for a later one: the numbers of the current position, the start
 * of the current part and whether parts are rings. ParseWkt runs the grammar and turns its parse
 * errors into WktError with a byte offset.
 */
#include "sources/wkt_reader.h"

#include <tao/pegtl.hpp>

#include <charconv>
#include <cmath>

namespace shpio_tool {

namespace wkt_grammar {

using namespace tao::pegtl;

struct ws : star<space> {};
struct sign : one<'+', '-'> {};
// Takes 5, 5., .5 and -1e3; a dot needs a digit on at least one side.
struct number
    : seq<opt<sign>, sor<seq<plus<digit>, opt<one<'.'>, star<digit>>>, seq<one<'.'>, plus<digit>>>,
          opt<one<'e', 'E'>, opt<sign>, plus<digit>>> {};
// Same syntax under a second name, here and in the other must_ rules. An error message is tied to
// a name, so the plain rule can fail quietly where a number is optional, while this one reports an
// error.
struct must_number : number {};
// A position: two to four numbers (x y, x y z, x y m, x y z m).
struct position : seq<must_number, plus<space>, must<must_number>, opt<plus<space>, number>, opt<plus<space>, number>> {};
struct must_position : position {};
struct open : one<'('> {};
struct close : one<')'> {};
struct must_close : close {};
struct comma : one<','> {};
// Once the parenthesis is open there is no way back: at least one item and the closing parenthesis
// must follow, so "()" is an error and an empty list has to be written EMPTY.
template <typename Item> struct list : seq<open, ws, must<Item>, ws, star<comma, ws, must<Item>, ws>, must<must_close>> {};

struct k_empty : TAO_PEGTL_ISTRING("EMPTY") {};
struct dim_zm : TAO_PEGTL_ISTRING("ZM") {};
struct dim_z : TAO_PEGTL_ISTRING("Z") {};
struct dim_m : TAO_PEGTL_ISTRING("M") {};
// ZM is tried before Z, which would otherwise match its first letter and leave the M in the way of
// the body.
struct dims : opt<sor<dim_zm, dim_z, dim_m>, ws> {};

// Parts: each list of positions is one, begun and ended by its actions.
struct part_begin : success {};
// Matches without consuming text; it exists so that its action runs once the list is closed.
struct part_end : success {};
struct positions : seq<part_begin, list<must_position>, part_end> {};
struct must_positions : positions {};
// Has no action, so an EMPTY item inside a list adds no part and does not use up the place of a
// polygon's first ring.
struct empty_part : seq<k_empty> {};
struct line_part : sor<empty_part, must_positions> {};
struct polygon_begin : success {};
struct rings : seq<polygon_begin, list<line_part>> {};
struct must_rings : rings {};
struct polygon_part : sor<empty_part, must_rings> {};
// Accepts both usual forms, MULTIPOINT (1 2, 3 4) and MULTIPOINT ((1 2), (3 4)).
struct point_item : sor<empty_part, seq<open, ws, must<must_position>, ws, must<must_close>>, position> {};

// Points use must_position directly, not positions, so no part start is recorded for them.
struct body_point : sor<k_empty, seq<open, ws, must<must_position>, ws, must<must_close>>> {};
struct body_multipoint : sor<k_empty, list<point_item>> {};
struct body_line : sor<k_empty, must_positions> {};
struct body_multiline : sor<k_empty, list<line_part>> {};
struct body_polygon : sor<k_empty, must_rings> {};
struct body_multipolygon : sor<k_empty, list<polygon_part>> {};

struct k_point : TAO_PEGTL_ISTRING("POINT") {};
struct k_multipoint : TAO_PEGTL_ISTRING("MULTIPOINT") {};
struct k_linestring : TAO_PEGTL_ISTRING("LINESTRING") {};
struct k_multilinestring : TAO_PEGTL_ISTRING("MULTILINESTRING") {};
struct k_polygon : TAO_PEGTL_ISTRING("POLYGON") {};
struct k_multipolygon : TAO_PEGTL_ISTRING("MULTIPOLYGON") {};
struct k_collection : TAO_PEGTL_ISTRING("GEOMETRYCOLLECTION") {};

// The keyword's action runs before the body is read, so the kind and the ring flag are set by the
// time the first part ends. After the keyword a bad body is an error, not a reason to try another
// geometry.
template <typename Key, typename Body> struct tagged : seq<Key, ws, dims, must<Body>> {};
// Swallows the rest of the text unread, so whatever a collection holds is not checked.
struct collection : seq<k_collection, star<any>> {};
struct geometry
    : sor<tagged<k_multipoint, body_multipoint>, tagged<k_multilinestring, body_multiline>,
          tagged<k_multipolygon, body_multipolygon>, tagged<k_point, body_point>, tagged<k_linestring, body_line>,
          tagged<k_polygon, body_polygon>, collection> {};
struct must_geometry : geometry {};
struct end : eof {};
struct text : seq<ws, must<must_geometry>, ws, must<end>> {};

// Null means no message. Under must_if, a rule that has one throws wherever it fails to match, so
// give a message only to rules after which no other alternative could still succeed.
template <typename Rule> inline constexpr const char *kMessage = nullptr;
template <> inline constexpr const char *kMessage<must_number> = "expected a number";
template <> inline constexpr const char *kMessage<must_position> = "expected a position (two to four numbers)";
template <> inline constexpr const char *kMessage<must_close> = "expected , or )";
template <> inline constexpr const char *kMessage<must_positions> = "expected ( and positions, or EMPTY";
template <> inline constexpr const char *kMessage<must_rings> = "expected ( and rings, or EMPTY";
template <> inline constexpr const char *kMessage<line_part> = "expected ( and positions, or EMPTY";
template <> inline constexpr const char *kMessage<polygon_part> = "expected ( and rings, or EMPTY";
template <> inline constexpr const char *kMessage<point_item> = "expected a position";
template <> inline constexpr const char *kMessage<body_point> = "expected ( and a position, or EMPTY";
template <> inline constexpr const char *kMessage<body_multipoint> = "expected ( and positions, or EMPTY";
template <> inline constexpr const char *kMessage<body_line> = "expected ( and positions, or EMPTY";
template <> inline constexpr const char *kMessage<body_multiline> = "expected ( and lines, or EMPTY";
template <> inline constexpr const char *kMessage<body_polygon> = "expected ( and rings, or EMPTY";
template <> inline constexpr const char *kMessage<body_multipolygon> = "expected ( and polygons, or EMPTY";
template <> inline constexpr const char *kMessage<must_geometry> =
    "expected POINT, MULTIPOINT, LINESTRING, MULTILINESTRING, POLYGON or MULTIPOLYGON";
template <> inline constexpr const char *kMessage<end> = "more after the end of the geometry";

struct errors {
    template <typename Rule> static constexpr const char *message = kMessage<Rule>;
};
template <typename Rule> using control = must_if<errors>::control<Rule>;

// What the actions build.
struct State {
    Geometry &g;
    // Measures themselves are not stored; this only tells the caller that some were read.
    bool bHadM = false;
    int nDims = 2;        // numbers a position should have: 2, 3 (Z or M) or 4
    bool bZ = false, bM = false;
    double c[4] = {0, 0, 0, 0};
    int n = 0;            // numbers of the position being read
    size_t partStart = 0; // first vertex of the part being read
    size_t partAt = 0;    // and where its text begins
    bool bRing = false;   // parts are rings
    bool bFirstRing = false;
    const char *base = nullptr;
};

template <typename Rule> struct action : nothing<Rule> {};

template <> struct action<number> {
    template <typename Input> static void apply(const Input &in, State &s) {
        double v = 0;
        // from_chars does not accept a leading plus sign, so it is stepped over. A value such as
        // 1e999 comes back as out of range and is refused.
        const auto res = std::from_chars(in.begin() + (in.begin()[0] == '+' ? 1 : 0), in.end(), v);
        if (res.ec != std::errc() || !std::isfinite(v))
            throw WktError("a number beyond what a double holds", static_cast<size_t>(in.begin() - s.base));
        // The grammar allows at most four numbers in a position; the test keeps the array index in
        // bounds should that change.
        if (s.n < 4)
            s.c[s.n] = v;
        s.n++;
    }
};
// PEGTL looks up actions by the exact rule, and matching a derived rule does not visit its base.
// Without this line such numbers would match but never be stored.
template <> struct action<must_number> : action<number> {};

template <> struct action<dim_zm> {
    static void apply0(State &s) { s.bZ = s.bM = true, s.nDims = 4; }
};
template <> struct action<dim_z> {
    static void apply0(State &s) { s.bZ = true, s.nDims = 3; }
};
template <> struct action<dim_m> {
    static void apply0(State &s) { s.bM = true, s.nDims = 3; }
};

template <> struct action<position> {
    template <typename Input> static void apply(const Input &in, State &s) {
        // With a dimension keyword a position has its numbers; without one,
        // three numbers are x y z and four x y z m.
        if ((s.bZ || s.bM) && s.n != s.nDims)
            throw WktError("a position of " + std::to_string(s.n) + " numbers where " + std::to_string(s.nDims) +
                               " belong",
                           static_cast<size_t>(in.begin() - s.base));
        // Without a keyword "1 2 3" has z = 3. After M the same text has a measure and no z, so 0
        // is stored as z. Four numbers give both.
        const bool bZ = s.bZ || (!s.bM && s.n >= 3);
        const bool bM = s.bM || s.n == 4;
        // The three arrays grow together, so one index serves all of them. One position with a z
        // is enough to mark the whole geometry as having z.
        s.g.x.push_back(s.c[0]);
        s.g.y.push_back(s.c[1]);
        s.g.z.push_back(bZ ? s.c[2] : 0.0);
        s.g.bZ = s.g.bZ || bZ;
        s.bHadM = s.bHadM || bM;
        s.n = 0;
    }
};
template <> struct action<must_position> : action<position> {};

template <> struct action<part_begin> {
    template <typename Input> static void apply(const Input &in, State &s) {
        s.partStart = s.g.x.size();
        // Kept so that an error about a short part points at its beginning; part_end runs only
        // after its closing parenthesis.
        s.partAt = static_cast<size_t>(in.begin() - s.base);
    }
};

template <> struct action<part_end> {
    template <typename Input> static void apply(const Input &in, State &s) {
        Geometry &g = s.g;
        // Counted before the ring is closed, so that the message gives the number written in the
        // text.
        const size_t n = g.x.size() - s.partStart;
        (void)in;
        const size_t at = s.partAt;
        if (!s.bRing) {
            // A list holds at least one position, so fewer than two is exactly one, as the message
            // says.
            if (n < 2)
                throw WktError("a line needs at least two positions, this one has 1", at);
            g.partStarts.push_back(static_cast<int>(s.partStart));
            return;
        }
        const size_t a = s.partStart;
        // Three corners 0 0, 1 0, 0 1 get the first again and pass with four. The text 0 0, 1 0, 0
        // 0 is already closed, stays at three and is refused. Ends that differ only in z count as
        // open.
        if (!(g.x[a] == g.x.back() && g.y[a] == g.y.back() && g.z[a] == g.z.back())) {
            g.x.push_back(g.x[a]); // closed, as readers of shapefiles expect
            g.y.push_back(g.y[a]);
            g.z.push_back(g.z[a]);
        }
        if (g.x.size() - a < 4)
            throw WktError("a ring needs at least four positions (three corners and the first again), this one has " +
                               std::to_string(n),
                           at);
        g.partStarts.push_back(static_cast<int>(a));
        // One entry per ring, in step with partStarts: 0 for a polygon's first ring, 1 for the
        // holes after it.
        g.holes.push_back(s.bFirstRing ? 0 : 1);
        s.bFirstRing = false;
    }
};

// Runs for each polygon, not once per text: two polygons, the first with one hole, give holes 0,
// 1, 0.
template <> struct action<polygon_begin> {
    static void apply0(State &s) { s.bFirstRing = true; }
};

template <> struct action<k_point> {
    static void apply0(State &s) { s.g.kind = GeometryKind::kPoint; }
};
template <> struct action<k_multipoint> {
    static void apply0(State &s) { s.g.kind = GeometryKind::kMultiPoint; }
};
template <> struct action<k_linestring> {
    static void apply0(State &s) { s.g.kind = GeometryKind::kLine; }
};
// Same kind as LINESTRING; only the number of parts tells them apart afterwards.
template <> struct action<k_multilinestring> {
    static void apply0(State &s) { s.g.kind = GeometryKind::kLine; }
};
template <> struct action<k_polygon> {
    static void apply0(State &s) {
        s.g.kind = GeometryKind::kPolygon;
        s.bRing = true;
    }
};
template <> struct action<k_multipolygon> {
    static void apply0(State &s) {
        s.g.kind = GeometryKind::kPolygon;
        s.bRing = true;
    }
};
template <> struct action<collection> {
    static void apply0(State &s) {
        // The note is set after Clear and keeps ParseWkt from clearing the geometry again at the
        // end.
        s.g.Clear();
        s.g.note = "a GEOMETRYCOLLECTION";
    }
};

} // namespace wkt_grammar

// Whatever g held is dropped first. When this throws, g may hold the vertices read so far, and
// bHadM is left as it was.
void ParseWkt(std::string_view text, Geometry &g, bool &bHadM) {
    namespace w = wkt_grammar;
    g.Clear();
    w::State state{g};
    state.base = text.data();
    try {
        // The input is a view of the caller's text, not a copy, so the actions can get offsets by
        // subtracting base.
        tao::pegtl::memory_input in(text.data(), text.size(), "WKT");
        tao::pegtl::parse<w::text, w::action, w::control>(in, state);
    } catch (const tao::pegtl::parse_error &e) {
        const auto &positions = e.positions();
        throw WktError(std::string(e.message()), positions.empty() ? 0 : positions.front().byte);
    }
    bHadM = state.bHadM;
    // A keyword with nothing after it (EMPTY) gives no geometry.
    if (g.x.empty() && g.note.empty())
        g.Clear();
}

} // namespace shpio_tool
