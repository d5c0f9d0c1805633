/*
 * Reads, writes and searches .shp/.shx pairs for Python. A ShapeFile owns one library handle, with
 * a reader and a spatial index that are made on first use and guarded by the same mutex. Bulk
 * reads collect records into flat arrays with the GIL released, and build the NumPy arrays once it
 * is held again. Writes turn Python input into C++ data first, then take the lock, drop the
 * spatial index and call the library. Library failures become a Failure with the library's last
 * reason, which is why that reason is cleared before calls that may fail. After Close, Handle()
 * refuses further work.
 */
#include "shape_file.h"
#include "sources.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

#include <sys/stat.h>

namespace shpio_python {

namespace {

// The value that marks an M as "no data" when a caller gives none: below
// -1e38, as the format asks, and at -1e39, which every reader counts so.
constexpr double kNoMeasure = -1e39;

// Multipatch is listed because its records carry Z as well, though its name does not end in Z.
bool TypeHasZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_MULTIPOINTZ ||
           t == SHPT_MULTIPATCH;
}
// Z types count as M types too, since their records may end in an optional M section. This tells
// what a type allows; MeasuresStored tells whether a given record has it.
bool TypeHasM(int t) {
    return t == SHPT_POINTM || t == SHPT_ARCM || t == SHPT_POLYGONM || t == SHPT_MULTIPOINTM || TypeHasZ(t);
}
bool IsPointType(int t) { return t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM; }
bool IsMultiPointType(int t) { return t == SHPT_MULTIPOINT || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM; }
bool IsPolygonType(int t) { return t == SHPT_POLYGON || t == SHPT_POLYGONZ || t == SHPT_POLYGONM; }
// The gate for type numbers that come from Python: a number outside this list is refused before it
// reaches the library. Null counts as a valid type.
bool IsShapeType(int t) {
    return t == SHPT_NULL || IsPointType(t) || IsMultiPointType(t) || IsPolygonType(t) || t == SHPT_ARC ||
           t == SHPT_ARCZ || t == SHPT_ARCM || t == SHPT_MULTIPATCH;
}

// Whether record i carried an M section: the library fills absent M values
// with zeros, while readers show them as missing.
bool MeasuresStored(const SHPFile *file, int i, const SHPObject *o) {
    const int t = o->nSHPType;
    // The size table has no entry for a record at or beyond nMaxRecords, so such a record counts
    // as carrying no M.
    if (!TypeHasM(t) || i >= file->nMaxRecords)
        return false;
    // The stored size leaves out the 8-byte record header; it is added so that the offsets below
    // count from the start of the record.
    const int64_t length = static_cast<int64_t>(file->panRecSize[i]) + 8;
    const int64_t n = o->nVertices;
    // A point's content is 4 bytes of type and 16 of X and Y, then 8 of Z for POINTZ, then 8 of M:
    // 36 bytes with Z, 28 without, plus the header.
    if (IsPointType(t))
        return length >= (t == SHPT_POINTZ ? 36 : 28) + 8;
    // Where the coordinates begin: header 8, type 4, box 32 and a vertex count 4 make 48; a part
    // count makes it 52, followed by 4 bytes per part, or 8 for a multipatch, which also stores
    // part types.
    int64_t at = IsMultiPointType(t) ? 48 : 52 + 4 * static_cast<int64_t>(o->nParts) * (t == SHPT_MULTIPATCH ? 2 : 1);
    // X and Y take 16 bytes a vertex; Z takes a 16-byte range and 8 a vertex. For an ARCZ with one
    // part and two vertices, at goes from 56 to 120, and M needs a record of at least 120 + 16 +
    // 16 = 152 bytes.
    at += 16 * n + (TypeHasZ(t) ? 16 + 8 * n : 0);
    return length >= at + 16 + 8 * n;
}

// A block of records in flat arrays, in the library's batch layout: record
// r owns the parts recordPart[r] .. recordPart[r + 1] - 1 and the vertices
// recordVertex[r] .. recordVertex[r + 1] - 1; part p owns the vertices
// partVertex[p] .. partVertex[p + 1] - 1 (all offsets from the block's
// start).  Z is there when a record has Z, M when one has M (NaN where a
// record carries none); hasM tells which records carried M.
struct Block {
    std::vector<int64_t> records;
    std::vector<int32_t> types;
    // Kept as bytes, like hasM, because vector<bool> has no plain storage that Adopt could hand
    // over; ToDict turns both into bool arrays.
    std::vector<uint8_t> damaged;
    std::vector<uint8_t> hasM;
    // The offset arrays start with a 0, so n records give n + 1 entries. Records of 3 and 2
    // vertices make recordVertex 0, 3, 5.
    std::vector<int64_t> recordPart{0};
    std::vector<int64_t> recordVertex{0};
    std::vector<int64_t> partVertex{0};
    // Its length also serves as the running count of parts, from which recordPart is filled.
    std::vector<int32_t> partTypes;
    // The lengths of x and y are equal between records. z and m stay empty until a record needs
    // them, and from then on are as long as x.
    std::vector<double> x, y, z, m;
    // Four numbers per record: minimum x and y, then maximum x and y.
    std::vector<double> bounds;
    bool anyZ = false;
    bool anyM = false;
    // Record number, failure code and message for each record marked as damaged.
    std::vector<std::tuple<int64_t, int, std::string>> errors;

    // Only the arrays whose length follows from the number of records are reserved; vertex and
    // part counts are not known until the records are read.
    void Reserve(size_t n) {
        records.reserve(n);
        types.reserve(n);
        damaged.reserve(n);
        hasM.reserve(n);
        recordPart.reserve(n + 1);
        recordVertex.reserve(n + 1);
        bounds.reserve(4 * n);
    }

    // Turns a failed read into an empty null record. It must run straight after that read, because
    // it takes the reason from the library's last error.
    void AddDamaged(int64_t i) {
        int code = SHPIOGetLastError();
        std::string message = SHPIOGetLastErrorMessage();
        // Without a usable reason from the library, the record still gets a code and a text, so
        // that each damaged record has an entry in errors.
        if (code == SHPIO_OK || message.empty()) {
            code = SHPIO_ERR_DAMAGED;
            message = "record " + std::to_string(i) + " cannot be read";
        }
        // The reason is now kept in errors; left in place, it could be taken for the cause of a
        // later failure.
        SHPIOClearLastError();
        errors.emplace_back(i, code, message);
        // Every per-record array gets an entry here as well, or the later records would shift
        // against each other. Repeating the current part and vertex totals gives the record no
        // parts and no vertices.
        records.push_back(i);
        types.push_back(SHPT_NULL);
        damaged.push_back(1);
        hasM.push_back(0);
        recordPart.push_back(static_cast<int64_t>(partTypes.size()));
        recordVertex.push_back(static_cast<int64_t>(x.size()));
        bounds.insert(bounds.end(), {0.0, 0.0, 0.0, 0.0});
    }

    void Add(const SHPFile *file, int64_t i, const SHPObject *o) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const int t = o->nSHPType;
        const size_t n = o->nVertices > 0 ? static_cast<size_t>(o->nVertices) : 0;
        // The vertex total before this record: the length to back-fill z and m to, and the base
        // for the part offsets.
        const size_t before = x.size();
        records.push_back(i);
        types.push_back(t);
        damaged.push_back(0);
        x.insert(x.end(), o->padfX, o->padfX + n);
        y.insert(y.end(), o->padfY, o->padfY + n);
        // Z follows from the type alone, while M depends on the stored record length as well. A
        // record without vertices starts neither array.
        const bool zHere = TypeHasZ(t) && n > 0;
        const bool mHere = n > 0 && MeasuresStored(file, static_cast<int>(i), o);
        // The first record with Z gives 0 to the vertices already gathered, so that z lines up
        // with x from the start.
        if (zHere && !anyZ) {
            z.assign(before, 0.0);
            anyZ = true;
        }
        // The same for M, but with NaN. If a record of 3 vertices without M is followed by one of
        // 2 with M, m becomes three NaN and then the two values.
        if (mHere && !anyM) {
            m.assign(before, nan);
            anyM = true;
        }
        // Once an array exists, each later record must extend it, with its own values or with
        // filler, to keep it as long as x.
        if (anyZ) {
            if (zHere)
                z.insert(z.end(), o->padfZ, o->padfZ + n);
            else
                z.resize(x.size(), 0.0);
        }
        if (anyM) {
            if (mHere)
                m.insert(m.end(), o->padfM, o->padfM + n);
            else
                m.resize(x.size(), nan);
        }
        hasM.push_back(mHere ? 1 : 0);
        recordVertex.push_back(static_cast<int64_t>(x.size()));
        for (int p = 0; p < o->nParts; p++) {
            // The first part covers the record from its first vertex.
            const int64_t start = p == 0 ? 0 : o->panPartStart[p];
            // The last entry is provisional: each part overwrites it with its own start and pushes
            // the record's end as the new last one. With 10 vertices before and a record of 8
            // whose parts start at 0 and 5, the entries become 10, 15, 18.
            partVertex.back() = static_cast<int64_t>(before) + start;
            partVertex.push_back(static_cast<int64_t>(before) + static_cast<int64_t>(n));
            // A record without an array of part types has its parts reported as rings.
            partTypes.push_back(o->panPartType != nullptr ? o->panPartType[p] : SHPP_RING);
        }
        recordPart.push_back(static_cast<int64_t>(partTypes.size()));
        // A null shape has no extent, so its row is zeros, the same as for a damaged record.
        if (t == SHPT_NULL)
            bounds.insert(bounds.end(), {0.0, 0.0, 0.0, 0.0});
        else
            bounds.insert(bounds.end(), {o->dfXMin, o->dfYMin, o->dfXMax, o->dfYMax});
    }

    // Empties the block, as the vectors' storage moves into the arrays, so it can be called once
    // only. It makes Python objects and needs the GIL.
    py::dict ToDict() {
        py::dict d;
        // Taken before records is moved from; the shape of bounds needs it further down.
        const auto n = static_cast<py::ssize_t>(records.size());
        d["records"] = Adopt(std::move(records));
        d["types"] = Adopt(std::move(types));
        // astype makes a new array of real booleans from the bytes, which leaves the adopted one
        // to be dropped.
        d["damaged"] = Adopt(std::move(damaged)).attr("astype")("bool");
        d["has_m"] = Adopt(std::move(hasM)).attr("astype")("bool");
        d["record_part"] = Adopt(std::move(recordPart));
        d["record_vertex"] = Adopt(std::move(recordVertex));
        d["part_vertex"] = Adopt(std::move(partVertex));
        d["part_types"] = Adopt(std::move(partTypes));
        d["x"] = Adopt(std::move(x));
        d["y"] = Adopt(std::move(y));
        d["z"] = anyZ ? py::object(Adopt(std::move(z))) : py::object(py::none());
        d["m"] = anyM ? py::object(Adopt(std::move(m))) : py::object(py::none());
        d["bounds"] = Adopt(std::move(bounds), {n, 4});
        py::list e;
        for (auto &[record, code, message] : errors)
            e.append(py::make_tuple(record, code, message));
        d["errors"] = e;
        return d;
    }
};

// Clearing the last error first makes sure that AddDamaged reports the reason of this read and not
// an older one. Add copies the vertices out of the object, which is not freed here.
void ReadInto(Block &block, SHPHandle h, SHPReader reader, int64_t i) {
    SHPIOClearLastError();
    const SHPObject *o = SHPReaderReadObject(reader, static_cast<int>(i));
    if (o == nullptr) {
        block.AddDamaged(i);
        return;
    }
    block.Add(h, i, o);
}

// Coordinates gathered from Python before the library is called.
struct Coords {
    // The four arrays grow together, one entry per point, whatever the shape type; fillers stand
    // in for Z and M that the type lacks.
    std::vector<double> x, y, z, m;
    // Index in x at which each part begins; WriteParts fills it.
    std::vector<int> partStarts;
    std::vector<int> partTypes;
};

double NumberAt(PyObject *item, const char *what, size_t k) {
    const double v = PyFloat_AsDouble(item);
    // PyFloat_AsDouble returns -1.0 on failure, which is also an ordinary coordinate, so the
    // Python error state decides. That error is cleared because a Failure takes its place.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        ThrowFailure(SHPIO_ERR_ARGUMENT, std::string(what) + " of point " + std::to_string(k) + " is not a number");
    }
    return v;
}

// One point in pyshp's forms: (x, y), (x, y, m) for M types, (x, y, z) or
// (x, y, z, m) for Z types; a missing or None M is "no data", a missing Z 0.
void AddCoordinate(Coords &c, py::handle point, int shapeType) {
    // Counts points over the whole shape, so in a multi-part shape the number in a message does
    // not restart with each part.
    const size_t k = c.x.size();
    // A list or tuple is used as it is, and another iterable is gathered into a list. The item
    // pointers below are borrowed from seq, which has to outlive them.
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(point.ptr(), "a point is a sequence of numbers"));
    if (!seq) {
        PyErr_Clear();
        ThrowFailure(SHPIO_ERR_ARGUMENT, "point " + std::to_string(k) + " is not a sequence of numbers");
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    if (n < 2)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "point " + std::to_string(k) + " has fewer than two coordinates");
    c.x.push_back(NumberAt(items[0], "x", k));
    c.y.push_back(NumberAt(items[1], "y", k));
    const bool hasZ = TypeHasZ(shapeType);
    double z = 0.0;
    if (hasZ && n > 2 && items[2] != Py_None)
        z = NumberAt(items[2], "z", k);
    c.z.push_back(z);
    // M is the fourth item for Z types and the third otherwise. (1, 2, 3, 4) gives z = 3 and m = 4
    // for POINTZ, m = 3 for POINTM, and neither for POINT, where the extra items are ignored.
    const Py_ssize_t at = hasZ ? 3 : 2;
    double m = kNoMeasure;
    if (TypeHasM(shapeType) && n > at && items[at] != Py_None)
        m = NumberAt(items[at], "m", k);
    c.m.push_back(m);
}

// Two NaN count as equal here, or a closed ring with NaN in Z or M would be given another closing
// point. Z and M are compared too, so ends that differ only there count as different points.
bool SamePoint(const Coords &c, size_t a, size_t b) {
    auto same = [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); };
    return same(c.x[a], c.x[b]) && same(c.y[a], c.y[b]) && same(c.z[a], c.z[b]) && same(c.m[a], c.m[b]);
}

void CheckVertexCount(size_t n) {
    // X, Y, Z and M take 32 bytes a vertex, so this limit of 67108863 keeps the coordinate bytes
    // within an int. It also makes the later casts of vertex counts to int exact.
    if (n > static_cast<size_t>(std::numeric_limits<int>::max() / 32))
        ThrowFailure(SHPIO_ERR_ARGUMENT, "a shape with " + std::to_string(n) + " vertices does not fit a record");
}

template <class T> using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Converts to a contiguous array of T, so that callers may walk its data pointer directly. ensure
// gives an empty handle where the conversion fails, which is turned into a Failure here.
template <class T> Array<T> OneDimensional(py::object o, const char *what) {
    Array<T> a = Array<T>::ensure(o);
    if (!a)
        ThrowFailure(SHPIO_ERR_ARGUMENT, std::string(what) + " is not an array of numbers");
    if (a.ndim() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, std::string(what) + " must be one-dimensional");
    return a;
}

// Offsets into an array of `size` items: ascending, none outside it.
void CheckOffsets(const Array<int64_t> &offsets, int64_t size, const char *what) {
    const int64_t *p = offsets.data();
    const auto n = offsets.size();
    for (py::ssize_t k = 0; k < n; k++) {
        // Equal neighbours pass, as they describe an empty shape. For 5 items, 0, 3, 3, 5 is
        // accepted and 0, 4, 3 is refused at [2]. The offsets need not begin at 0 or reach the end
        // of the array.
        if (p[k] < 0 || p[k] > size || (k > 0 && p[k] < p[k - 1]))
            ThrowFailure(SHPIO_ERR_ARGUMENT, std::string(what) + "[" + std::to_string(k) +
                                                 "] is outside the array it indexes or below the one before");
    }
}

} // namespace

// Takes ownership of the handle. The record count is that of the handle; OpenRange replaces it
// with the whole layer's.
ShapeFile::ShapeFile(SHPHandle handle, std::string path, bool update)
    : handle_(handle), path_(std::move(path)), update_(update), layerRecords_(handle != nullptr ? handle->nRecords : -1) {}

// The index and the reader were made from the handle and so go before it. A failure to close is
// not reported here; Close is the call that reports it. After Close, handle_ is null and nothing
// is closed twice.
ShapeFile::~ShapeFile() {
    SHPDestroySpatialIndex(index_);
    SHPDestroyReader(reader_);
    if (handle_ != nullptr)
        SHPClose(handle_);
}

// The reader is made at the first read and kept until Close, and read calls share it. The caller
// must hold the mutex.
SHPReader ShapeFile::Reader() {
    if (reader_ == nullptr) {
        SHPIOClearLastError();
        reader_ = SHPCreateReader(Handle());
        if (reader_ == nullptr)
            ThrowLastReason(SHPIO_ERR_NO_MEMORY, path_ + ": no memory for a reader");
    }
    return reader_;
}

namespace {

// True for whatever stat can find under that name, not only for regular files.
bool FileThere(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The layer's file with this extension, in lower or upper case (as the
// library looks for them), or "" when neither is there.
std::string LayerFile(const std::string &path, const char *ext, const char *extUpper) {
    std::string base = path;
    // Only the three known extensions are taken off, in either case: "roads.SHP" becomes "roads",
    // while "roads.v12" stays whole and is looked up as "roads.v12.shp". The size test keeps the
    // index in range for short paths.
    if (base.size() >= 4 && base[base.size() - 4] == '.') {
        std::string tail = base.substr(base.size() - 3);
        for (char &c : tail)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == "shp" || tail == "shx" || tail == "dbf")
            base.resize(base.size() - 4);
    }
    // The lower-case name wins where both exist. Mixed case such as ".Shp" is not tried.
    for (const char *e : {ext, extUpper})
        if (FileThere(base + e))
            return base + e;
    return "";
}

} // namespace

std::unique_ptr<ShapeFile> ShapeFile::Open(const std::string &path, bool update) {
    SHPHandle h;
    {
        // No mutex is needed yet, as no other thread can have a handle that is still being opened.
        py::gil_scoped_release release;
        SHPIOClearLastError();
        // Read-only, a missing or damaged .shx gives way to a scan of the
        // .shp, so that every record it holds is read.
        const std::string shp = update ? std::string() : LayerFile(path, ".shp", ".SHP");
        // An empty name means either update mode or no .shp found. Both go to SHPOpen, which in
        // the second case supplies the reason for the failure.
        if (!shp.empty()) {
            const std::string shx = LayerFile(path, ".shx", ".SHX");
            h = SHPOpenOrScan(shp.c_str(), shx.empty() ? nullptr : shx.c_str(), nullptr, nullptr, nullptr);
        } else {
            h = SHPOpen(path.c_str(), update ? "rb+" : "rb");
        }
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, path + ": cannot open the .shp/.shx pair");
    }
    return std::unique_ptr<ShapeFile>(new ShapeFile(h, path, update));
}

std::unique_ptr<ShapeFile> ShapeFile::OpenRange(const std::string &path, int64_t start, int64_t count) {
    const int64_t kMax = std::numeric_limits<int>::max();
    if (start < 0 || count < 0)
        ThrowFailure(SHPIO_ERR_ARGUMENT, path + ": no records " + std::to_string(start) + " + " + std::to_string(count));
    SHPHandle h;
    int nLayer = 0;
    {
        py::gil_scoped_release release;
        SHPIOClearLastError();
        // Large values are lowered to the int maximum instead of being wrapped by the cast: a
        // start of 5000000000 becomes 2147483647, not some small record number.
        h = SHPOpenRange(path.c_str(), static_cast<int>(std::min(start, kMax)), static_cast<int>(std::min(count, kMax)),
                         &nLayer);
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, path + ": cannot open the .shp/.shx pair");
    }
    std::unique_ptr<ShapeFile> file(new ShapeFile(h, path, false));
    // Count gives the records in the range, LayerRecords those of the layer: 50 records opened
    // from a layer of 1000 report 50 and 1000.
    file->layerRecords_ = nLayer;
    return file;
}

std::unique_ptr<ShapeFile> ShapeFile::OpenStreams(py::object shp, py::object shx, const std::string &name) {
    // The second stream is made only when the first is: the library closes
    // both either way, so neither may be left unclosed by a failure here.
    SHPIOStream a = StreamOf(shp, name + ".shp");
    SHPIOStream b{};
    try {
        b = StreamOf(shx, name + ".shx");
    } catch (...) {
        // The library has not been given the first stream at this point, so it must be closed by
        // hand before the exception goes on.
        a.pfnClose(a.pUserData);
        throw;
    }
    SHPHandle h;
    {
        py::gil_scoped_release release;
        SHPIOClearLastError();
        h = SHPOpenStreams(&a, &b);
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, name + ": cannot open the .shp/.shx streams");
    }
    return std::unique_ptr<ShapeFile>(new ShapeFile(h, name, false));
}

std::unique_ptr<ShapeFile> ShapeFile::Create(const std::string &path, int shapeType) {
    // Checked before the library is called, so that a bad type number cannot empty a pair that
    // already exists.
    if (!IsShapeType(shapeType))
        ThrowFailure(SHPIO_ERR_ARGUMENT, "shape type " + std::to_string(shapeType) + " is not a shapefile type");
    SHPHandle h;
    {
        py::gil_scoped_release release;
        SHPIOClearLastError();
        h = SHPCreate(path.c_str(), shapeType);
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, path + ": cannot create the .shp/.shx pair");
    }
    // A created pair is open for update, which the write methods require.
    return std::unique_ptr<ShapeFile>(new ShapeFile(h, path, true));
}

// The one place that turns a closed file into a Failure. Methods call it with the mutex held,
// since Close may set handle_ to null from another thread.
SHPHandle ShapeFile::Handle() {
    if (handle_ == nullptr)
        ThrowFailure(SHPIO_ERR_ARGUMENT, path_ + ": the shape file is closed");
    return handle_;
}

// Made at the first use and kept until a write or Close drops it. The caller must hold the mutex,
// and the pointer is good only while that is held.
const SHPSpatialIndex *ShapeFile::Index() {
    if (index_ == nullptr) {
        SHPIOClearLastError();
        index_ = SHPOpenSpatialIndex(Handle(), path_.c_str());
        if (index_ == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, path_ + ": the spatial index cannot be made");
    }
    return index_;
}

// Forgets the index because it describes the records as they were; the next Index() call opens one
// again. Write methods call this under the mutex, before the first record changes.
void ShapeFile::Changed() {
    SHPDestroySpatialIndex(index_);
    index_ = nullptr;
}

py::array_t<int64_t> ShapeFile::Search(double xmin, double ymin, double xmax, double ymax, bool exact) {
    // The comparisons are negated so that NaN is refused too: a comparison with NaN is false, and
    // xmin > xmax would let it through.
    if (!(xmin <= xmax) || !(ymin <= ymax))
        ThrowFailure(SHPIO_ERR_ARGUMENT, "a box's minima are at most its maxima, and no bound is NaN");
    std::vector<int64_t> found;
    {
        HandleLock lock(mutex_);
        const SHPSpatialIndex *index = Index();
        const double lo[2] = {xmin, ymin}, hi[2] = {xmax, ymax};
        int n = 0;
        SHPIOClearLastError();
        int *records = SHPSearchSpatialIndex(index, lo, hi, &n);
        // A null result is taken as a failure and not as an empty answer, so the code does not
        // treat it as zero hits.
        if (records == nullptr)
            ThrowLastReason(SHPIO_ERR_NO_MEMORY, path_ + ": the spatial index cannot be searched");
        found.reserve(static_cast<size_t>(n));
        // The index compares extents only. An exact search reads each hit again and tests its
        // geometry, at the price of one record read per hit.
        SHPReader reader = exact ? Reader() : nullptr;
        for (int k = 0; k < n; k++) {
            if (exact) {
                // A record that cannot be read is kept: its read then says why.
                const SHPObject *o = SHPReaderReadObject(reader, records[k]);
                if (o != nullptr && SHPObjectIntersectsBox(o, lo, hi) == 0)
                    continue;
            }
            found.push_back(records[k]);
        }
        // The array came from the library's malloc and is released once its numbers are in found.
        std::free(records);
        // Unreadable records in the loop may have left a reason behind; the search itself
        // succeeded, so it must not show up in a later failure.
        SHPIOClearLastError();
    }
    // The lock's scope has ended, so the GIL is held again for making the array.
    return Adopt(std::move(found));
}

// Asking for the note opens the index if there is none yet. The text is copied into the returned
// string while the mutex is still held.
std::string ShapeFile::IndexNote() {
    HandleLock lock(mutex_);
    const char *note = SHPGetSpatialIndexNote(Index());
    return note != nullptr ? note : "";
}

// Writes the index now in use, or makes one first. After a write to the layer that is a new one,
// as Changed dropped the old.
void ShapeFile::WriteIndex() {
    HandleLock lock(mutex_);
    SHPIOClearLastError();
    if (!SHPWriteSpatialIndex(Index(), path_.c_str()))
        ThrowLastReason(SHPIO_ERR_IO, path_ + ": the spatial index cannot be written");
}

py::tuple ShapeFile::Info() {
    int count = 0, type = 0;
    double lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
    {
        // Reading the header values is short, so the GIL is normally kept. The tuples are built
        // after the lock is gone.
        QuickLock lock(mutex_);
        SHPGetInfo(Handle(), &count, &type, lo, hi);
    }
    return py::make_tuple(count, type, py::make_tuple(lo[0], lo[1], lo[2], lo[3]),
                          py::make_tuple(hi[0], hi[1], hi[2], hi[3]));
}

int64_t ShapeFile::Count() {
    QuickLock lock(mutex_);
    return Handle()->nRecords;
}

namespace {

// A NumPy array that takes over an array the library malloc'd.
template <class T> py::array AdoptMalloced(T *&data, py::ssize_t n, std::vector<py::ssize_t> shape = {}) {
    // data is a reference so that it can be set to null here: the owner of the batch then finds
    // nothing left to free, and the memory has one owner only.
    if (shape.empty())
        shape.push_back(n);
    // With no items there is nothing to adopt; the memory is freed at once and a fresh empty array
    // keeps the requested shape, such as 0 by 4 for bounds.
    if (data == nullptr || n == 0) {
        std::free(data);
        data = nullptr;
        return py::array_t<T>(shape);
    }
    // The capsule frees the memory with free, matching the library's malloc, once the last array
    // that refers to it is gone.
    py::capsule owner(data, [](void *p) { std::free(p); });
    py::array a = py::array_t<T>(shape, data, owner);
    data = nullptr;
    return a;
}

// Frees the arrays that were not adopted, so an exception anywhere in ReadRange leaves none of
// them behind.
struct BatchDeleter {
    void operator()(SHPBatch *b) const {
        SHPFreeBatch(b);
        delete b;
    }
};

} // namespace

// Records [start, stop) through the library's batch read: its arrays become
// the NumPy arrays, no copy.  Damaged records are read once more, alone, for
// their reason; records that carry no M get NaN in the M array.
py::dict ShapeFile::ReadRange(int64_t start, int64_t stop) {
    std::unique_ptr<SHPBatch, BatchDeleter> batch(new SHPBatch{});
    std::vector<uint8_t> hasM;
    std::vector<std::tuple<int64_t, int, std::string>> errors;
    int type = SHPT_NULL;
    {
        HandleLock lock(mutex_);
        SHPHandle h = Handle();
        // The count is read under the lock, as another thread may append. For 10 records, [-2, 50)
        // becomes [0, 10) and [7, 3) becomes the empty [7, 7).
        const int64_t count = h->nRecords;
        start = std::max<int64_t>(0, std::min(start, count));
        stop = std::max(start, std::min(stop, count));
        type = h->nShapeType;
        // Z and M are asked for by the layer's type, so z and m follow the layer here, unlike
        // Block, where they depend on the records read.
        const int flags = SHPIO_BATCH_BOUNDS | (TypeHasZ(type) ? SHPIO_BATCH_Z : 0) | (TypeHasM(type) ? SHPIO_BATCH_M : 0);
        SHPReader reader = Reader();
        SHPIOClearLastError();
        const int n = SHPReadBatch(reader, static_cast<int>(start), static_cast<int>(stop - start), flags, batch.get());
        if (n < 0)
            ThrowLastReason(SHPIO_ERR_NO_MEMORY, path_ + ": records " + std::to_string(start) + " to " +
                                                     std::to_string(stop) + " cannot be read");
        SHPBatch &b = *batch;
        // The batch only marks damaged records. The error is cleared before each single read, so
        // that every reason belongs to its own record.
        if (b.nDamaged > 0) {
            for (int r = 0; r < b.nRecords; r++) {
                if (!b.pabyDamaged[r])
                    continue;
                SHPIOClearLastError();
                SHPReaderReadObject(reader, b.iFirst + r);
                int code = SHPIOGetLastError();
                std::string message = SHPIOGetLastErrorMessage();
                if (code == SHPIO_OK || message.empty()) {
                    code = SHPIO_ERR_DAMAGED;
                    message = path_ + ": record " + std::to_string(b.iFirst + r) + " cannot be read";
                }
                errors.emplace_back(b.iFirst + r, code, message);
            }
            SHPIOClearLastError();
        }
        if (b.padfM != nullptr) {
            hasM.resize(static_cast<size_t>(b.nRecords));
            // A bare object holding just the type and the counts that MeasuresStored looks at; its
            // coordinate pointers stay null.
            SHPObject shape{};
            for (int r = 0; r < b.nRecords; r++) {
                shape.nSHPType = b.panShapeType[r];
                shape.nParts = static_cast<int>(b.panRecordPart[r + 1] - b.panRecordPart[r]);
                shape.nVertices = static_cast<int>(b.panRecordVertex[r + 1] - b.panRecordVertex[r]);
                const bool carried = !b.pabyDamaged[r] && shape.nVertices > 0 && MeasuresStored(h, b.iFirst + r, &shape);
                hasM[static_cast<size_t>(r)] = carried ? 1 : 0;
                // The filler is written into the library's own array, before NumPy takes it over.
                if (!carried)
                    for (int64_t v = b.panRecordVertex[r]; v < b.panRecordVertex[r + 1]; v++)
                        b.padfM[v] = std::numeric_limits<double>::quiet_NaN();
            }
        } else {
            hasM.assign(static_cast<size_t>(b.nRecords), 0);
        }
    }
    // From here the GIL is held. The counts stay readable in the batch while its array pointers
    // are handed over one by one.
    SHPBatch &b = *batch;
    const py::ssize_t n = b.nRecords;
    std::vector<int64_t> records(static_cast<size_t>(n));
    for (py::ssize_t r = 0; r < n; r++)
        records[static_cast<size_t>(r)] = b.iFirst + r;
    py::dict d;
    d["records"] = Adopt(std::move(records));
    d["types"] = AdoptMalloced(b.panShapeType, n);
    // A view reads the same bytes as bool without a copy, which works because both item types are
    // one byte wide.
    d["damaged"] = AdoptMalloced(b.pabyDamaged, n).attr("view")("bool");
    d["has_m"] = Adopt(std::move(hasM)).attr("view")("bool");
    // The offset arrays have one entry more than there are records or parts, so the last item's
    // end can be read like the others.
    d["record_part"] = AdoptMalloced(b.panRecordPart, n + 1);
    d["record_vertex"] = AdoptMalloced(b.panRecordVertex, n + 1);
    d["part_vertex"] = AdoptMalloced(b.panPartVertex, static_cast<py::ssize_t>(b.nParts) + 1);
    d["part_types"] = AdoptMalloced(b.panPartType, static_cast<py::ssize_t>(b.nParts));
    const auto nv = static_cast<py::ssize_t>(b.nVertices);
    d["x"] = AdoptMalloced(b.padfX, nv);
    d["y"] = AdoptMalloced(b.padfY, nv);
    d["z"] = b.padfZ != nullptr ? py::object(AdoptMalloced(b.padfZ, nv)) : py::object(py::none());
    d["m"] = b.padfM != nullptr ? py::object(AdoptMalloced(b.padfM, nv)) : py::object(py::none());
    d["bounds"] = AdoptMalloced(b.padfBounds, n, {n, 4});
    py::list e;
    for (auto &[record, code, message] : errors)
        e.append(py::make_tuple(record, code, message));
    d["errors"] = e;
    return d;
}

py::dict ShapeFile::ReadSelected(py::array_t<int64_t, py::array::c_style | py::array::forcecast> records) {
    if (records.ndim() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "record numbers must be a one-dimensional array");
    Block block;
    // The pointer is taken while the GIL is held; the argument keeps the array alive during the
    // loop.
    const int64_t *p = records.data();
    const auto n = records.size();
    {
        HandleLock lock(mutex_);
        SHPHandle h = Handle();
        SHPReader reader = Reader();
        block.Reserve(static_cast<size_t>(n));
        // Records come out in the order asked for, and a repeated number is read again. A number
        // that CheckedRecord refuses fails the whole call, whereas a damaged record becomes an
        // entry in errors.
        for (py::ssize_t k = 0; k < n; k++)
            ReadInto(block, h, reader, CheckedRecord(p[k], h->nRecords, "record"));
    }
    return block.ToDict();
}

// The common last step of the methods that write one shape. A negative id appends, another
// replaces that record, and the number of the written record is returned.
int ShapeFile::WriteObject(int64_t id, SHPObject *object) {
    QuickLock lock(mutex_);
    SHPHandle h = Handle();
    if (!update_)
        ThrowFailure(SHPIO_ERR_READ_ONLY, path_ + ": opened read-only");
    const int target = id < 0 ? -1 : CheckedRecord(id, h->nRecords, "record");
    // Done before the write, so that no old index remains even if the library fails partway.
    Changed();
    SHPIOClearLastError();
    const int written = SHPWriteObject(h, target, object);
    if (written < 0)
        ThrowLastReason(SHPIO_ERR_IO, path_ + ": the shape cannot be written");
    return written;
}

namespace {

struct ObjectDeleter {
    void operator()(SHPObject *o) const { SHPDestroyObject(o); }
};
using ObjectPtr = std::unique_ptr<SHPObject, ObjectDeleter>;

// For types without parts the part arrays are passed as null. Part types are left out as well when
// the caller gave none, so the library's default applies.
ObjectPtr MakeObject(int shapeType, const Coords &c, bool withParts) {
    ObjectPtr o(SHPCreateObject(shapeType, -1, withParts ? static_cast<int>(c.partStarts.size()) : 0,
                                withParts ? c.partStarts.data() : nullptr,
                                withParts && !c.partTypes.empty() ? c.partTypes.data() : nullptr,
                                static_cast<int>(c.x.size()), c.x.data(), c.y.data(), c.z.data(), c.m.data()));
    if (!o)
        ThrowLastReason(SHPIO_ERR_NO_MEMORY, "the shape cannot be built");
    return o;
}

void CheckType(int shapeType) {
    if (!IsShapeType(shapeType))
        ThrowFailure(SHPIO_ERR_ARGUMENT, "shape type " + std::to_string(shapeType) + " is not a shapefile type");
}

} // namespace

int ShapeFile::WritePoints(int64_t id, int shapeType, py::object points) {
    CheckType(shapeType);
    Coords c;
    for (py::handle p : points)
        AddCoordinate(c, p, shapeType);
    CheckVertexCount(c.x.size());
    // Checked before building, since a point record has room for exactly one vertex: an empty list
    // is refused as well as two points.
    if (IsPointType(shapeType) && c.x.size() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "a point shape has exactly one point");
    ObjectPtr o = MakeObject(shapeType, c, false);
    return WriteObject(id, o.get());
}

int ShapeFile::WriteParts(int64_t id, int shapeType, py::object parts, py::object partTypes, bool closeRings,
                          bool rewind) {
    CheckType(shapeType);
    Coords c;
    for (py::handle part : parts) {
        // Vertices of all parts share one array; first marks where this part begins in it, both
        // for partStarts and for closing the ring.
        const size_t first = c.x.size();
        c.partStarts.push_back(static_cast<int>(first));
        for (py::handle p : part)
            AddCoordinate(c, p, shapeType);
        CheckVertexCount(c.x.size());
        const size_t last = c.x.size();
        // An empty part and a ring of one point are left alone. (0, 0), (1, 0), (1, 1) gets a
        // fourth vertex (0, 0), with Z and M copied along so that the ends match in full.
        if (closeRings && IsPolygonType(shapeType) && last > first && !SamePoint(c, first, last - 1)) {
            c.x.push_back(c.x[first]);
            c.y.push_back(c.y[first]);
            c.z.push_back(c.z[first]);
            c.m.push_back(c.m[first]);
        }
    }
    if (!partTypes.is_none()) {
        for (py::handle t : partTypes)
            c.partTypes.push_back(t.cast<int>());
        if (c.partTypes.size() != c.partStarts.size())
            ThrowFailure(SHPIO_ERR_ARGUMENT, "there are " + std::to_string(c.partStarts.size()) + " parts and " +
                                                 std::to_string(c.partTypes.size()) + " part types");
    }
    // Point and multipoint records store no parts, so the points of all given parts are simply
    // written as one list.
    const bool multiPart = !IsPointType(shapeType) && !IsMultiPointType(shapeType) && shapeType != SHPT_NULL;
    if (IsPointType(shapeType) && c.x.size() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "a point shape has exactly one point");
    ObjectPtr o = MakeObject(shapeType, c, multiPart);
    // Only this call knows the object and no handle is passed, so the GIL can go without taking
    // the mutex.
    if (rewind && IsPolygonType(shapeType)) {
        py::gil_scoped_release release;
        SHPRewindObject(nullptr, o.get());
    }
    return WriteObject(id, o.get());
}

int ShapeFile::WritePoint(int64_t id, int shapeType, double x, double y, double z, double m) {
    if (!IsPointType(shapeType))
        ThrowFailure(SHPIO_ERR_ARGUMENT, "write_point writes point types only");
    // The addresses of the arguments serve as arrays of one vertex.
    ObjectPtr o(SHPCreateObject(shapeType, -1, 0, nullptr, nullptr, 1, &x, &y, &z, &m));
    if (!o)
        ThrowLastReason(SHPIO_ERR_NO_MEMORY, "the shape cannot be built");
    return WriteObject(id, o.get());
}

int ShapeFile::WriteNull(int64_t id) {
    ObjectPtr o(SHPCreateObject(SHPT_NULL, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    if (!o)
        ThrowLastReason(SHPIO_ERR_NO_MEMORY, "the shape cannot be built");
    return WriteObject(id, o.get());
}

int64_t ShapeFile::WriteArrays(py::object types, py::object x, py::object y, py::object z, py::object m,
                               py::object recordVertex, py::object recordPart, py::object partVertex,
                               py::object partTypes, bool rewind) {
    // All input is converted and checked with the GIL held before the lock is taken, so arrays
    // refused here leave the file untouched.
    Array<double> ax = OneDimensional<double>(x, "x");
    Array<double> ay = OneDimensional<double>(y, "y");
    const int64_t nVertices = ax.size();
    if (ay.size() != nVertices)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "x and y differ in length");
    // (A default array_t is an empty array, not a missing one: each optional
    // input has its own flag.)
    Array<double> az, am;
    const bool hasZ = !z.is_none(), hasM = !m.is_none();
    if (hasZ) {
        az = OneDimensional<double>(z, "z");
        if (az.size() != nVertices)
            ThrowFailure(SHPIO_ERR_ARGUMENT, "z and x differ in length");
    }
    if (hasM) {
        am = OneDimensional<double>(m, "m");
        if (am.size() != nVertices)
            ThrowFailure(SHPIO_ERR_ARGUMENT, "m and x differ in length");
    }
    Array<int64_t> rv;
    // Without offsets each vertex is a shape of its own: 3 vertices give 0, 1, 2, 3, which suits
    // point layers.
    if (recordVertex.is_none()) {
        rv = Array<int64_t>(nVertices + 1);
        int64_t *p = rv.mutable_data();
        for (int64_t k = 0; k <= nVertices; k++)
            p[k] = k;
    } else {
        rv = OneDimensional<int64_t>(recordVertex, "record_vertex");
    }
    if (rv.size() < 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "record_vertex needs one item more than there are shapes");
    CheckOffsets(rv, nVertices, "record_vertex");
    const int64_t nShapes = rv.size() - 1;

    Array<int32_t> at;
    // A single number for all shapes avoids an array; -1 can serve as the marker because CheckType
    // has refused negative numbers.
    int singleType = -1; // else the types are in `at`
    if (py::isinstance<py::int_>(types)) {
        singleType = types.cast<int>();
        CheckType(singleType);
    } else {
        at = OneDimensional<int32_t>(types, "types");
        if (at.size() != nShapes)
            ThrowFailure(SHPIO_ERR_ARGUMENT, "types and record_vertex disagree on the number of shapes");
        for (py::ssize_t k = 0; k < at.size(); k++)
            CheckType(at.data()[k]);
    }
    Array<int64_t> rp, pv;
    Array<int32_t> pt;
    const bool hasParts = !recordPart.is_none();
    // Part types mean nothing without record_part and are ignored then.
    const bool hasPartTypes = hasParts && !partTypes.is_none();
    if (hasParts) {
        rp = OneDimensional<int64_t>(recordPart, "record_part");
        pv = OneDimensional<int64_t>(partVertex, "part_vertex");
        if (rp.size() != nShapes + 1)
            ThrowFailure(SHPIO_ERR_ARGUMENT, "record_part needs one item more than there are shapes");
        if (pv.size() < 1)
            ThrowFailure(SHPIO_ERR_ARGUMENT, "part_vertex needs one item more than there are parts");
        CheckOffsets(rp, pv.size() - 1, "record_part");
        if (hasPartTypes) {
            pt = OneDimensional<int32_t>(partTypes, "part_types");
            // More types than parts are allowed; the surplus is not used.
            if (pt.size() < pv.size() - 1)
                ThrowFailure(SHPIO_ERR_ARGUMENT, "part_types is shorter than the parts");
        }
    }
    // Part starts within their record, checked before anything is written.
    const int64_t *prv = rv.data();
    std::vector<int> starts;
    // Where each record's part starts begin in starts, with a closing entry, so that the write
    // loop can point straight into it.
    std::vector<int64_t> startAt(static_cast<size_t>(nShapes) + 1, 0);
    for (int64_t r = 0; r < nShapes; r++) {
        CheckVertexCount(static_cast<size_t>(prv[r + 1] - prv[r]));
        startAt[static_cast<size_t>(r)] = static_cast<int64_t>(starts.size());
        if (!hasParts)
            continue;
        int previous = 0;
        for (int64_t p = rp.data()[r]; p < rp.data()[r + 1]; p++) {
            // Turns an offset into the whole vertex array into one within the record. With
            // record_vertex 0, 4, 10, record_part 0, 1, 3 and part_vertex 0, 4, 7, 10, starts
            // becomes 0, 0, 3 and startAt 0, 1, 3.
            const int64_t s = pv.data()[p] - prv[r];
            if (s < previous || s > prv[r + 1] - prv[r])
                ThrowFailure(SHPIO_ERR_ARGUMENT, "shape " + std::to_string(r) +
                                                     ": its parts must ascend within its vertices");
            starts.push_back(static_cast<int>(s));
            previous = static_cast<int>(s);
        }
    }
    startAt[static_cast<size_t>(nShapes)] = static_cast<int64_t>(starts.size());

    // The GIL is released from here on: the loop may use only raw data pointers and C++ values, no
    // Python calls.
    HandleLock lock(mutex_);
    SHPHandle h = Handle();
    if (!update_)
        ThrowFailure(SHPIO_ERR_READ_ONLY, path_ + ": opened read-only");
    Changed();
    std::vector<double> noMeasures;
    int64_t written = 0;
    const int onePart = 0;
    for (int64_t r = 0; r < nShapes; r++) {
        const int type = singleType >= 0 ? singleType : at.data()[r];
        const int64_t v0 = prv[r];
        const int nv = static_cast<int>(prv[r + 1] - v0);
        int nParts = 0;
        const int *pstarts = nullptr;
        const int *ptypes = nullptr;
        // Parts given for point, multipoint or null shapes are passed over, so arrays of mixed
        // types may share one set of offsets.
        const bool multiPart = !IsPointType(type) && !IsMultiPointType(type) && type != SHPT_NULL;
        if (multiPart) {
            if (hasParts) {
                nParts = static_cast<int>(rp.data()[r + 1] - rp.data()[r]);
                pstarts = starts.data() + startAt[static_cast<size_t>(r)];
                ptypes = hasPartTypes ? pt.data() + rp.data()[r] : nullptr;
            } else {
                // Without record_part the whole shape is one part that starts at vertex 0.
                nParts = 1;
                pstarts = &onePart;
            }
        }
        const double *pz = hasZ ? az.data() + v0 : nullptr;
        const double *pm = nullptr;
        if (hasM) {
            pm = am.data() + v0;
        } else if (TypeHasM(type)) {
            noMeasures.assign(static_cast<size_t>(nv), kNoMeasure);
            pm = noMeasures.data();
        }
        SHPIOClearLastError();
        ObjectPtr o(SHPCreateObject(type, -1, nParts, pstarts, ptypes, nv, ax.data() + v0, ay.data() + v0, pz, pm));
        if (!o)
            ThrowLastReason(SHPIO_ERR_NO_MEMORY, "shape " + std::to_string(r) + " cannot be built");
        if (rewind && IsPolygonType(type))
            SHPRewindObject(nullptr, o.get());
        // Shapes are always appended. A failure here does not take back the earlier ones, which is
        // why the message says how many were written.
        if (SHPWriteObject(h, -1, o.get()) < 0)
            ThrowLastReason(SHPIO_ERR_IO, path_ + ": shape " + std::to_string(r) + " of the arrays cannot be written (" +
                                              std::to_string(written) + " before it were)");
        written++;
    }
    return written;
}

void ShapeFile::Close() {
    HandleLock lock(mutex_);
    // A second Close does nothing, so it can be called again without harm.
    if (handle_ == nullptr)
        return;
    // The member is cleared before the library closes the handle: if that fails and throws, the
    // object still counts as closed and the destructor does not close the handle again.
    SHPHandle h = handle_;
    handle_ = nullptr;
    // Both were made from the handle and must be gone before it is closed.
    SHPDestroySpatialIndex(index_);
    index_ = nullptr;
    SHPDestroyReader(reader_);
    reader_ = nullptr;
    SHPIOClearLastError();
    // Unlike the destructor, this reports when the last data could not be written, so a writer
    // learns of it only by calling Close.
    if (!SHPCloseChecked(h))
        ThrowLastReason(SHPIO_ERR_IO, path_ + ": the headers or the index could not be written");
}

// The bound methods take the locks themselves and no call guard is added; a guard that released
// the GIL would break those that read Python arguments.
void BindShapeFile(py::module_ &m) {
    py::class_<ShapeFile>(m, "ShapeFile", "An open .shp/.shx pair (the library's SHPHandle).")
        .def_static("open", &ShapeFile::Open, py::arg("path"), py::arg("update") = false,
                    "Open an existing pair, read-only or for update.")
        .def_static("open_range", &ShapeFile::OpenRange, py::arg("path"), py::arg("start"), py::arg("count"),
                    "Open records [start, start + count) read-only, reading only their index entries; record k of "
                    "the handle is the layer's record start + k.")
        .def_property_readonly("layer_records", [](const ShapeFile &f) { return f.LayerRecords(); },
                               "The layer's record count (for a range, the whole layer's).")
        .def_static("open_streams", &ShapeFile::OpenStreams, py::arg("shp"), py::arg("shx"), py::arg("name"),
                    "Open read-only from bytes or binary file-like objects.")
        .def_static("create", &ShapeFile::Create, py::arg("path"), py::arg("shape_type"),
                    "Create (or empty) a pair of the given shape type, open for update.")
        .def("info", &ShapeFile::Info, "(count, shape type, minima XYZM, maxima XYZM)")
        .def("__len__", &ShapeFile::Count)
        .def("read_range", &ShapeFile::ReadRange, py::arg("start"), py::arg("stop"),
             "Records [start, stop) as a dict of flat arrays.")
        .def("read_selected", &ShapeFile::ReadSelected, py::arg("records"),
             "The listed records as a dict of flat arrays.")
        .def("search", &ShapeFile::Search, py::arg("xmin"), py::arg("ymin"), py::arg("xmax"), py::arg("ymax"),
             py::arg("exact") = false, "Record numbers whose extents (or, exact, geometry) meet the box.")
        .def("index_note", &ShapeFile::IndexNote)
        .def("write_index", &ShapeFile::WriteIndex)
        .def("write_points", &ShapeFile::WritePoints, py::arg("id"), py::arg("shape_type"), py::arg("points"))
        .def("write_parts", &ShapeFile::WriteParts, py::arg("id"), py::arg("shape_type"), py::arg("parts"),
             py::arg("part_types") = py::none(), py::arg("close_rings") = false, py::arg("rewind") = false)
        .def("write_null", &ShapeFile::WriteNull, py::arg("id"))
        .def("write_point", &ShapeFile::WritePoint, py::arg("id"), py::arg("shape_type"), py::arg("x"), py::arg("y"),
             py::arg("z") = 0.0, py::arg("m") = kNoMeasure)
        .def("write_arrays", &ShapeFile::WriteArrays, py::arg("types"), py::arg("x"), py::arg("y"),
             py::arg("z") = py::none(), py::arg("m") = py::none(), py::arg("record_vertex") = py::none(),
             py::arg("record_part") = py::none(), py::arg("part_vertex") = py::none(),
             py::arg("part_types") = py::none(), py::arg("rewind") = false)
        .def("close", &ShapeFile::Close)
        .def_property_readonly("closed", &ShapeFile::Closed)
        .def_property_readonly("path", &ShapeFile::Path);
}

} // namespace shpio_python
