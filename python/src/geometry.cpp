// The shapes of a block of flat arrays (ShapeFile.read_range's layout) as
// well-known binary, one bytes object per record, made in one pass without
// a Python object per vertex: what geometry libraries (shapely) read.
#include "geometry.h"

#include <shpio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace shpio_python {

namespace {

// The M-only types are absent, so their records are written as plain 2D; a multipatch counts as
// having Z.
bool HasZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPATCH;
}
bool IsPoint(int t) { return t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM; }
bool IsMultiPoint(int t) { return t == SHPT_MULTIPOINT || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM; }
bool IsLine(int t) { return t == SHPT_ARC || t == SHPT_ARCZ || t == SHPT_ARCM; }
bool IsPolygon(int t) { return t == SHPT_POLYGON || t == SHPT_POLYGONZ || t == SHPT_POLYGONM; }

// WKB geometry codes (ISO: +1000 with Z).
enum : uint32_t { kPoint = 1, kLineString = 2, kPolygon = 3, kMultiPoint = 4, kMultiLineString = 5, kMultiPolygon = 6 };

bool HostIsLittleEndian() {
    const uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// One record's WKB, in the host's byte order (which WKB names in the first
// byte of every geometry, so readers on any machine read it right).
class WkbWriter {
  public:
    WkbWriter(const double *x, const double *y, const double *z) : x_(x), y_(y), z_(z) {}

    std::string &Bytes() { return out_; }
    // Must run before each record, since the buffer is reused and appended to. A Z type falls back
    // to 2D when the block has no z array, which keeps Position and Ring from reading a null
    // pointer.
    void Reset(bool bZ) {
        out_.clear();
        bZ_ = bZ && z_ != nullptr;
    }

    // Five bytes open every geometry, nested ones included: the byte order flag, then the code. A
    // polygon with Z gets 3 + 1000 = 1003.
    void Head(uint32_t code) {
        out_.push_back(static_cast<char>(kLittle ? 1 : 0));
        Put32(code + (bZ_ ? 1000 : 0));
    }
    // Copies the value's bytes as they lie in memory, which is why the flag written by Head must
    // state the host's order.
    void Put32(uint32_t v) { out_.append(reinterpret_cast<const char *>(&v), 4); }
    void Position(int64_t i) {
        PutDouble(x_[i]);
        PutDouble(y_[i]);
        if (bZ_)
            PutDouble(z_[i]);
    }
    void Point(int64_t i) {
        Head(kPoint);
        Position(i);
    }
    // A line through the vertices [a, b).
    void Line(int64_t a, int64_t b) {
        Head(kLineString);
        Put32(static_cast<uint32_t>(b - a));
        for (int64_t i = a; i < b; i++)
            Position(i);
    }
    // A ring through the vertices idx, closed when it is not.
    void Ring(const std::vector<int64_t> &idx) {
        // Closure is an exact comparison, Z included when it is written. Four distinct corners
        // give a count of 5 and the first corner again at the end; a ring of one vertex counts as
        // open and is written twice. The index list must not be empty, as front() is read for any
        // open ring.
        const bool bClosed = idx.size() > 1 && x_[idx.front()] == x_[idx.back()] &&
                             y_[idx.front()] == y_[idx.back()] && (!bZ_ || z_[idx.front()] == z_[idx.back()]);
        Put32(static_cast<uint32_t>(idx.size() + (bClosed ? 0 : 1)));
        for (const int64_t i : idx)
            Position(i);
        if (!bClosed)
            Position(idx.front());
    }

  private:
    void PutDouble(double v) { out_.append(reinterpret_cast<const char *>(&v), 8); }
    static inline const bool kLittle = HostIsLittleEndian();
    const double *x_, *y_, *z_;
    bool bZ_ = false;
    std::string out_;
};

std::vector<int64_t> Span(int64_t a, int64_t b) {
    std::vector<int64_t> v;
    for (int64_t i = a; i < b; i++)
        v.push_back(i);
    return v;
}

// Returns a pointer borrowed from the array in the block, so it is valid only while the block
// keeps that array. The identity check matters because ensure may convert into a temporary, whose
// data would be gone on return.
template <class T> const T *Data(const py::dict &block, const char *name, py::ssize_t nAtLeast) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(block[name]);
    if (!a || a.ndim() != 1 || a.size() < nAtLeast)
        ThrowFailure(SHPIO_ERR_ARGUMENT, std::string("shapes_as_wkb: the block's ") + name + " is missing or short");
    // The block holds arrays of these types already: no copy is made, and
    // the data stays alive in the block.
    if (a.ptr() != py::object(block[name]).ptr())
        ThrowFailure(SHPIO_ERR_ARGUMENT, std::string("shapes_as_wkb: the block's ") + name + " has another type");
    return a.data();
}

} // namespace

py::list ShapesAsWkb(const py::dict &block) {
    // Unlike the arrays read through Data, this one may be a converted copy: the local handle
    // keeps it alive for the whole call.
    const auto types = py::array_t<int32_t>::ensure(block["types"]);
    if (!types || types.ndim() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "shapes_as_wkb: the block has no types");
    const py::ssize_t n = types.size();
    const int32_t *pType = types.data();
    const auto *pDamaged = Data<bool>(block, "damaged", n);
    // Offsets have one entry more than there are records, so that record j spans [j] to [j + 1];
    // the last entry is the total that sets the least length of the arrays below.
    const auto *pRecordPart = Data<int64_t>(block, "record_part", n + 1);
    const auto *pRecordVertex = Data<int64_t>(block, "record_vertex", n + 1);
    const int64_t nParts = pRecordPart[n], nVertices = pRecordVertex[n];
    const auto *pPartVertex = Data<int64_t>(block, "part_vertex", nParts + 1);
    const auto *pPartType = Data<int32_t>(block, "part_types", nParts);
    const auto *x = Data<double>(block, "x", nVertices);
    const auto *y = Data<double>(block, "y", nVertices);
    const double *z = block["z"].is_none() ? nullptr : Data<double>(block, "z", nVertices);

    WkbWriter w(x, y, z);
    std::vector<int> outer;
    std::vector<int> starts;
    // The slots start out null and PyList_SET_ITEM takes over the reference it is given, so every
    // path through the loop must fill slot j exactly once or throw.
    py::list out(n);
    for (py::ssize_t j = 0; j < n; j++) {
        const int t = pType[j];
        const int64_t v0 = pRecordVertex[j], v1 = pRecordVertex[j + 1];
        const int64_t p0 = pRecordPart[j], p1 = pRecordPart[j + 1];
        // The ranges are checked before any vertex or part is read, because the offsets come from
        // the caller. A record without vertices also becomes None.
        if (pDamaged[j] || t == SHPT_NULL || v1 <= v0 || v0 < 0 || v1 > nVertices || p0 < 0 || p1 > nParts ||
            p1 < p0) {
            PyList_SET_ITEM(out.ptr(), j, py::none().release().ptr());
            continue;
        }
        w.Reset(HasZ(t));
        // Parts clipped to the record's vertices; empty ones hold nothing.
        auto partSpan = [&](int64_t p, int64_t &a, int64_t &b) {
            // For a record with vertices 10 to 20 and parts starting at 10 and 14, the spans are
            // [10, 14) and [14, 20): the last part ends where the record does. Clamping b to at
            // least a keeps a length from going negative.
            a = std::clamp(pPartVertex[p], v0, v1);
            b = std::clamp(p + 1 < p1 ? pPartVertex[p + 1] : v1, a, v1);
        };
        if (IsPoint(t)) {
            w.Point(v0);
        } else if (IsMultiPoint(t)) {
            w.Head(kMultiPoint);
            w.Put32(static_cast<uint32_t>(v1 - v0));
            for (int64_t i = v0; i < v1; i++)
                w.Point(i);
        } else if (IsLine(t)) {
            std::vector<std::pair<int64_t, int64_t>> lines;
            for (int64_t p = p0; p < p1; p++) {
                int64_t a, b;
                partSpan(p, a, b);
                if (b > a)
                    lines.emplace_back(a, b);
            }
            // A record without a part table is one line through all its vertices.
            if (p1 == p0)
                lines.emplace_back(v0, v1);
            // One line is written plainly; several, or none when all parts are empty, become a
            // MultiLineString with that count.
            if (lines.size() == 1) {
                w.Line(lines[0].first, lines[0].second);
            } else {
                w.Head(kMultiLineString);
                w.Put32(static_cast<uint32_t>(lines.size()));
                for (const auto &[a, b] : lines)
                    w.Line(a, b);
            }
        } else if (IsPolygon(t) && p1 > p0) {
            // Rings into polygons by how they nest, as the library groups
            // them; empty rings are left out.
            const int nRings = static_cast<int>(p1 - p0);
            starts.resize(static_cast<size_t>(nRings));
            // The grouping call sees this record alone, through x + v0 and y + v0, so the starts
            // are made relative to v0: parts at 10 and 14 with v0 = 10 become 0 and 4.
            for (int r = 0; r < nRings; r++)
                starts[static_cast<size_t>(r)] = static_cast<int>(pPartVertex[p0 + r] - v0);
            outer.assign(static_cast<size_t>(nRings), -1);
            // Drops any older error, which ThrowLastReason would otherwise report as the reason
            // for this failure.
            SHPIOClearLastError();
            if (SHPGroupRings(nRings, starts.data(), static_cast<int>(v1 - v0), x + v0, y + v0, outer.data(), nullptr,
                              nullptr) < 0)
                ThrowLastReason(SHPIO_ERR_NO_MEMORY, "the rings of a polygon cannot be grouped");
            // A ring that is its own outer ring opens a polygon, and the second pass adds the
            // rings that name it. With outer = {0, 0, 2} and no empty rings, the result is {0, 1}
            // and {2}. The outer ring stays first, as WKB requires.
            std::vector<std::vector<int>> polygons;
            for (int r = 0; r < nRings; r++) {
                int64_t a, b;
                partSpan(p0 + r, a, b);
                if (outer[static_cast<size_t>(r)] == r && b > a)
                    polygons.push_back({r});
            }
            for (auto &polygon : polygons)
                for (int h = 0; h < nRings; h++) {
                    int64_t a, b;
                    partSpan(p0 + h, a, b);
                    if (h != polygon[0] && outer[static_cast<size_t>(h)] == polygon[0] && b > a)
                        polygon.push_back(h);
                }
            // The MultiPolygon header is left out for a single polygon, which then stands alone as
            // a Polygon.
            if (polygons.size() != 1) {
                w.Head(kMultiPolygon);
                w.Put32(static_cast<uint32_t>(polygons.size()));
            }
            for (const auto &polygon : polygons) {
                w.Head(kPolygon);
                w.Put32(static_cast<uint32_t>(polygon.size()));
                for (const int r : polygon) {
                    int64_t a, b;
                    partSpan(p0 + r, a, b);
                    w.Ring(Span(a, b));
                }
            }
        } else if (t == SHPT_MULTIPATCH && p1 > p0) {
            // Each triangle of a strip or a fan a polygon, every other part a
            // polygon of its one ring.
            std::vector<std::vector<int64_t>> rings;
            for (int64_t p = p0; p < p1; p++) {
                int64_t a, b;
                partSpan(p, a, b);
                const int nType = pPartType[p];
                if (nType == SHPP_TRIANGLESTRIP || nType == SHPP_TRIANGLEFAN) {
                    // Vertices 0 to 4 give (0,1,2), (1,2,3), (2,3,4) as a strip and (0,1,2),
                    // (0,2,3), (0,3,4) as a fan. Fewer than three vertices give no triangle.
                    for (int64_t i = a; i + 2 < b; i++)
                        rings.push_back({nType == SHPP_TRIANGLEFAN ? a : i, i + 1, i + 2});
                } else if (b > a) {
                    rings.push_back(Span(a, b));
                }
            }
            // Written even for a single ring, so a multipatch always yields the same geometry
            // type.
            w.Head(kMultiPolygon);
            w.Put32(static_cast<uint32_t>(rings.size()));
            for (const auto &ring : rings) {
                w.Head(kPolygon);
                w.Put32(1);
                w.Ring(ring);
            }
        } else {
            // Reached by types not handled above and by polygons or multipatches without parts.
            PyList_SET_ITEM(out.ptr(), j, py::none().release().ptr());
            continue;
        }
        // Copies the buffer, so the writer can be reused for the next record.
        PyObject *bytes = PyBytes_FromStringAndSize(w.Bytes().data(), static_cast<py::ssize_t>(w.Bytes().size()));
        // Python has already set the error, which this exception picks up; the partly filled list
        // is released on the way out.
        if (bytes == nullptr)
            throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), j, bytes);
    }
    return out;
}

// No call guard releases the GIL here, and ShapesAsWkb needs it held, as it creates Python objects
// throughout its loop.
void BindGeometry(py::module_ &m) {
    m.def("shapes_as_wkb", &ShapesAsWkb, py::arg("block"),
          "The records of a block of flat arrays as well-known binary (bytes, None for a null or damaged shape): "
          "polygon rings grouped by how they nest, rings closed, Z where the type has it, M left out.");
}

} // namespace shpio_python
