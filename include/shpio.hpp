/*
 * shpio.hpp - a C++20 interface to shpio: layers, shapes and typed
 * attribute values as C++ objects over the C functions of shpio.h.
 *
 * Header only: it needs C++20 and links with the same libshpio as C
 * programs (CMake: target shpio::cxx; pkg-config: shpio, with -std=c++20).
 * The C interface stays the base; every object here lends its C handle
 * through native_handle() for what this layer does not cover.
 *
 * Overview
 * --------
 *   shpio::layer   a layer opened by name: the .shp/.shx pair and the .dbf
 *                  table, either of which may be absent; features by index,
 *                  by range-for and by bounding box; in-place updates.
 *   shpio::writer  a new layer, its schema given up front, one feature per
 *                  add().  Values that do not fit are refused, never cut.
 *   shpio::shape_file, shpio::table
 *                  the two halves of a layer on their own.
 *   shpio::shape   one shape: its type, its points (x, y, z, m) and its
 *                  parts as spans of those points.
 *   shpio::record  one table record: typed values by field name or index.
 *   shpio::feature a shape and its record, with the index they share.
 *   shpio::recover a layer its writer left without closing, made whole.
 *   shpio::check   what is wrong with a layer, file by file and record by record.
 *
 *     shpio::layer parcels = shpio::layer::open("parcels");
 *     for (const shpio::feature &f : parcels)
 *         std::cout << f.get<std::string>("OWNER").value_or("?") << '\n';
 *
 * Values and lifetimes
 * --------------------
 *  - shape_file, table, layer and writer own their files: they are
 *    move-only, a moved-from or closed object holds no file, and the
 *    destructor closes what is still open (ignoring failure: call close()
 *    to see it).
 *  - shape, record, feature and value are plain values.  They copy what
 *    they read, so they stay valid after the layer is closed, and they may
 *    travel between threads.  A span a shape hands out lives as long as
 *    that shape.
 *
 * Threads
 * -------
 * What is const may be shared: any number of threads may read one const
 * shape_file, table or layer at once (size, read, operator[], range-for,
 * features, within, ...).  Every read goes through readers of its own
 * (SHPReader, DBFReader: positioned reads of the files, or, for an object
 * opened for update, reads of its stream under one lock), and the spatial
 * index within() makes on first use is made safely when threads race to
 * it.  What is not const (add, write, set, close, moves) needs the object
 * to itself: no other thread may use it meanwhile, reads included.
 * Separate objects may be used from separate threads at once.
 *
 * Paths
 * -----
 * Layers are named by std::filesystem::path (a std::string or a C text
 * converts to one), with or without an extension: "roads", "roads.shp"
 * and "roads.dbf" name the same layer.  The C functions get the path's
 * native narrow form (path::string()).
 *
 * Errors
 * ------
 * Every failure throws shpio::error, which names the file, the operation
 * and the reason: error::file(), error::operation(), error::reason(), and
 * what() gives "FILE: OPERATION: REASON".  error::code() says what kind of
 * failure it was (shpio::errc, the codes of shpio.h's failure reasons):
 * where the C library failed, the reason and the code are the library's
 * ("roads.shp: open: locked by another writer", errc::locked); checks of
 * this layer give errc::bad_argument, errc::read_only for a write to what
 * was opened for reading, errc::damaged for record counts that differ.
 * Functions marked noexcept never
 * throw; every other function may throw shpio::error as its comment says,
 * and std::bad_alloc when memory runs out.  Nothing else is thrown.  The
 * library itself (shpio.h) throws nothing: exceptions start here.
 Where:
 *   open, create           a file missing, damaged or not creatable; the
 *                          .shp and .dbf record counts differ; a schema
 *                          or shape type refused (before any file is made)
 *   operator[], iteration, an index out of range, a damaged record (a
 *   read, within           walk may skip or mark those instead: see
 *                          on_damaged), a closed object
 *   get<T>                 no such field; a text that is not a T
 *   add, append, write,    a value that does not fit or is of the wrong
 *   set, set_shape         kind, a shape of the wrong type (nothing is
 *                          written then); an object opened for reading; a
 *                          failed write (a full disk)
 *   close                  something did not reach the disk (the object is
 *                          closed all the same)
 *   shape constructors     points and parts no record can hold
 * Destructors, moves and the accessors marked noexcept never throw.
 *
 * Attribute values
 * ----------------
 * A field holds text in the file; record::get<T> reads it as T, exactly:
 *   std::string                 the text without leading and trailing spaces
 *   std::int64_t                an integer, exact over the whole 64-bit range
 *                               ("12.00" reads as 12; "12.5" is an error)
 *   double                      a decimal number: a sign, digits with at
 *                               most one point, an optional exponent
 *                               ("inf", "nan", "0x10" and "1,5" are none)
 *   bool                        T t Y y (true), F f N n (false)
 *   std::chrono::year_month_day a date stored as YYYYMMDD
 * and gives std::nullopt for a null field: one that holds only spaces, or
 * the null marker of its type ('*' in numbers, "00000000" in dates, '?' in
 * logicals, a zero byte in text).  A text that is not a T throws.
 *
 * Writing goes the other way (writer::add, layer::set): a value of the
 * field's kind is formatted to the field's width, and a value that does
 * not fit throws instead of being cut: a text longer than its field, a
 * number with more digits than its field holds, a fraction for a field
 * without decimals, a date that is no calendar date.  Numbers are rounded
 * to the field's decimals.  std::nullopt (or a default value) writes the
 * null marker.  The kinds each field takes:
 *   text (and other)  std::string, const char *, std::string_view
 *   integer           integers; doubles without a fraction
 *   number            doubles (finite); integers, exactly
 *   logical           bool
 *   date              std::chrono::year_month_day; a YYYYMMDD text
 */
#ifndef SHPIO_HPP
#define SHPIO_HPP

#if !defined(__cplusplus) || (__cplusplus < 202002L && (!defined(_MSVC_LANG) || _MSVC_LANG < 202002L))
#error "shpio.hpp needs C++20: link the CMake target shpio::cxx, or compile with -std=c++20; C programs use shpio.h"
#endif

#include "shpio.h"

// Only what the interface itself needs: values, texts, arrays, paths,
// dates, owners.  Number parsing and formatting live in the library.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace shpio {

/* ======================================================================
 * Errors
 * ====================================================================== */

/* Why something failed: the failure reasons of shpio.h (SHPIO_ERR_*). */
enum class errc : int {
    none = SHPIO_OK,
    not_found = SHPIO_ERR_NOT_FOUND,     /* a file of the layer does not exist */
    damaged = SHPIO_ERR_DAMAGED,         /* a file holds what its format does not allow */
    locked = SHPIO_ERR_LOCKED,           /* another writer holds the file */
    no_space = SHPIO_ERR_NO_SPACE,       /* a full disk, a quota, a size limit, 2 GiB of .shp */
    read_only = SHPIO_ERR_READ_ONLY,     /* a write to what was opened for reading */
    no_memory = SHPIO_ERR_NO_MEMORY,     /* memory ran out */
    bad_argument = SHPIO_ERR_ARGUMENT,   /* an index out of range, a value that does not fit,
                                            a closed object, a wrong type */
    io = SHPIO_ERR_IO,                   /* any other failure of the system */
    stale = SHPIO_ERR_STALE,             /* a file derived from the layer (its spatial
                                            index) no longer matches it */
    mismatch = SHPIO_ERR_MISMATCH,       /* layers that must agree do not (merge_layers) */
};

/* The one exception type: the file concerned ("" when none), what was being
 * done ("open", "read record 7", "write field NAME of record 3", ...), why
 * it failed, and the code of that reason.  Where the C library failed, the
 * reason is its message (SHPIOGetLastErrorMessage, without the leading
 * file name when that is file()) and code() its code. */
class error : public std::runtime_error {
  public:
    error(std::string file, std::string operation, std::string reason, errc code = errc::bad_argument)
        : std::runtime_error(compose(file, operation, reason)), file_(std::move(file)),
          operation_(std::move(operation)), reason_(std::move(reason)), code_(code) {}

    const std::string &file() const noexcept { return file_; }
    const std::string &operation() const noexcept { return operation_; }
    const std::string &reason() const noexcept { return reason_; }
    errc code() const noexcept { return code_; }

    /* The failure the C library recorded for this thread, for an operation
     * on file; fallback is the reason when it recorded none. */
    static error from_library(const std::string &file, const std::string &operation, const std::string &fallback) {
        const int code = SHPIOGetLastError();
        if (code == SHPIO_OK)
            return error(file, operation, fallback, errc::io);
        std::string reason = SHPIOGetLastErrorMessage();
        if (!file.empty() && reason.size() > file.size() + 2 && reason.compare(0, file.size(), file) == 0 &&
            reason.compare(file.size(), 2, ": ") == 0)
            reason.erase(0, file.size() + 2);
        return error(file, operation, reason, static_cast<errc>(code));
    }

  private:
    static std::string compose(const std::string &file, const std::string &operation, const std::string &reason) {
        return (file.empty() ? std::string() : file + ": ") + operation + ": " + reason;
    }
    std::string file_;
    std::string operation_;
    std::string reason_;
    errc code_;
};

/* ======================================================================
 * Shapes
 * ====================================================================== */

/* The fourteen shape types (SHPT_*).  A record of a type outside them reads
 * with its own code and no points. */
enum class shape_type : int {
    null = SHPT_NULL,
    point = SHPT_POINT,
    arc = SHPT_ARC,
    polygon = SHPT_POLYGON,
    multipoint = SHPT_MULTIPOINT,
    point_z = SHPT_POINTZ,
    arc_z = SHPT_ARCZ,
    polygon_z = SHPT_POLYGONZ,
    multipoint_z = SHPT_MULTIPOINTZ,
    point_m = SHPT_POINTM,
    arc_m = SHPT_ARCM,
    polygon_m = SHPT_POLYGONM,
    multipoint_m = SHPT_MULTIPOINTM,
    multipatch = SHPT_MULTIPATCH
};

/* Part types (SHPP_*); every part of a non-multipatch shape is a ring. */
enum class part_type : int {
    triangle_strip = SHPP_TRIANGLESTRIP,
    triangle_fan = SHPP_TRIANGLEFAN,
    outer_ring = SHPP_OUTERRING,
    inner_ring = SHPP_INNERRING,
    first_ring = SHPP_FIRSTRING,
    ring = SHPP_RING
};

/* The printable name of a type ("PolygonZ"), as SHPTypeName gives it. */
inline std::string_view type_name(shape_type t) noexcept { return SHPTypeName(static_cast<int>(t)); }

/* Whether records of type t carry Z values (the Z types and multipatch),
 * and whether they carry M values (the M types and the Z types other than
 * multipatch, whose M values this library neither writes nor requires). */
inline bool has_z(shape_type t) noexcept {
    return t == shape_type::point_z || t == shape_type::arc_z || t == shape_type::polygon_z ||
           t == shape_type::multipoint_z || t == shape_type::multipatch;
}
inline bool has_m(shape_type t) noexcept {
    return t == shape_type::point_m || t == shape_type::arc_m || t == shape_type::polygon_m ||
           t == shape_type::multipoint_m || t == shape_type::point_z || t == shape_type::arc_z ||
           t == shape_type::polygon_z || t == shape_type::multipoint_z;
}

/* One vertex.  z and m are 0 for types that do not carry them; an M of
 * -1e38 or less means "no data" to most software and is kept as stored. */
struct point {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double m = 0.0;
    friend bool operator==(const point &, const point &) = default;
};

/* An axis-aligned box in x and y. */
struct bbox {
    double xmin = 0.0;
    double ymin = 0.0;
    double xmax = 0.0;
    double ymax = 0.0;
    /* Whether the two boxes share at least one point (touching counts). */
    bool intersects(const bbox &o) const noexcept {
        return xmin <= o.xmax && o.xmin <= xmax && ymin <= o.ymax && o.ymin <= ymax;
    }
    friend bool operator==(const bbox &, const bbox &) = default;
};

/* One part of a shape: its type and a view of its points. */
struct part {
    part_type type = part_type::ring;
    std::span<const point> points;
};

/*
 * One shape, held by value.  A null shape (the default) has no points.
 * Points and parts are views into the shape: they stay valid while it
 * lives and is not assigned to.
 */
class shape {
  public:
    /* A null shape. */
    shape() = default;

    /* A shape of type t from its points and, for the multi-part types (arc,
     * polygon, multipatch and their Z/M forms), the index of each part's
     * first point and optionally each part's type (all part_type::ring when
     * empty).  A multi-part shape given no part starts has one part.
     * Throws shpio::error when t is no shape type, a null shape gets
     * points, a point shape does not get exactly one, a type without parts
     * gets part starts, or the part starts do not begin at 0 and ascend
     * within the points, or part types and part starts differ in number. */
    shape(shape_type t, std::vector<point> points, std::vector<int> part_starts = {},
          std::vector<part_type> part_types = {})
        : type_(t), points_(std::move(points)), starts_(std::move(part_starts)), part_types_(std::move(part_types)) {
        validate();
        compute_bounds();
    }

    /* Shorthands: one point, a multipoint, lines or rings (one part
     * each).  make_polygon puts the rings in order, as rewind() does, so
     * they may be given in any orientation.  Same errors as the
     * constructor. */
    static shape make_point(point p, shape_type t = shape_type::point) { return shape(t, {p}); }
    static shape make_multipoint(std::vector<point> points, shape_type t = shape_type::multipoint) {
        return shape(t, std::move(points));
    }
    static shape make_arc(const std::vector<std::vector<point>> &lines, shape_type t = shape_type::arc) {
        return from_parts(t, lines);
    }
    static shape make_polygon(const std::vector<std::vector<point>> &rings, shape_type t = shape_type::polygon) {
        shape s = from_parts(t, rings);
        s.rewind();
        return s;
    }

    shape_type type() const noexcept { return type_; }
    bool is_null() const noexcept { return type_ == shape_type::null; }
    bool has_z() const noexcept { return shpio::has_z(type_); }
    bool has_m() const noexcept { return shpio::has_m(type_); }

    /* All points, every part's in turn. */
    std::span<const point> points() const noexcept { return points_; }

    /* Parts: none for the types without parts (points, multipoints). */
    std::size_t part_count() const noexcept { return starts_.size(); }
    /* Part i; throws shpio::error when i >= part_count(). */
    part part_at(std::size_t i) const {
        if (i >= starts_.size())
            throw error("", "part " + std::to_string(i), "the shape has " + std::to_string(starts_.size()) + " parts");
        const std::size_t first = static_cast<std::size_t>(starts_[i]);
        const std::size_t last = i + 1 < starts_.size() ? static_cast<std::size_t>(starts_[i + 1]) : points_.size();
        return part{part_types_.empty() ? part_type::ring : part_types_[i],
                    std::span<const point>(points_).subspan(first, last - first)};
    }

    /* The parts as a range: for (shpio::part p : s.parts()) ... */
    class part_range {
      public:
        class iterator {
          public:
            using value_type = part;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const shape *s, std::size_t i) : s_(s), i_(i) {}
            part operator*() const { return s_->part_at(i_); }
            iterator &operator++() {
                ++i_;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++i_;
                return old;
            }
            friend bool operator==(const iterator &a, const iterator &b) { return a.i_ == b.i_; }

          private:
            const shape *s_ = nullptr;
            std::size_t i_ = 0;
        };
        explicit part_range(const shape *s) : s_(s) {}
        iterator begin() const { return iterator(s_, 0); }
        iterator end() const { return iterator(s_, s_->part_count()); }
        std::size_t size() const { return s_->part_count(); }

      private:
        const shape *s_;
    };
    part_range parts() const noexcept { return part_range(this); }

    /* The x/y extent of the points (as the record stores it, for a shape
     * read from a file); all zero for a shape without points. */
    bbox bounds() const noexcept { return bounds_; }

    /* Whether the geometry, not only its bounds, shares a point with box
     * (touching counts; see SHPObjectIntersectsBox): a polygon whose bounds
     * meet the box but whose rings and area do not is not in it.  False
     * for a null shape or a box with NaN or a minimum above its maximum.
     * Throws std::bad_alloc when memory runs out. */
    bool intersects(const bbox &box) const {
        if (is_null() || points_.empty())
            return false;
        const object_ptr obj = to_object();
        const double adfMin[2] = {box.xmin, box.ymin}, adfMax[2] = {box.xmax, box.ymax};
        return SHPObjectIntersectsBox(obj.get(), adfMin, adfMax) == 1;
    }

    /* Put polygon rings in order, as SHPRewindObject does: outer rings
     * clockwise, holes counter-clockwise.  Other types are left alone.
     * z and m of a type that does not carry them become 0, as they would
     * be stored.  Returns the number of rings reversed.  Throws
     * std::bad_alloc when memory runs out. */
    int rewind() {
        if (type_ != shape_type::polygon && type_ != shape_type::polygon_z && type_ != shape_type::polygon_m)
            return 0;
        object_ptr obj = to_object();
        const int n = SHPRewindObject(nullptr, obj.get());
        for (std::size_t i = 0; i < points_.size(); i++)
            points_[i] = point{obj->padfX[i], obj->padfY[i], obj->padfZ[i], obj->padfM[i]};
        return n;
    }

    friend bool operator==(const shape &a, const shape &b) {
        return a.type_ == b.type_ && a.points_ == b.points_ && a.starts_ == b.starts_ &&
               a.part_types_or_rings() == b.part_types_or_rings();
    }

    /* The shape as a new SHPObject, for the C functions; the caller frees
     * it with SHPDestroyObject.  Throws std::bad_alloc when memory runs out. */
    SHPObject *to_shp_object() const { return to_object().release(); }

    /* A shape from a SHPObject, copied; obj stays the caller's.  Throws
     * shpio::error when an object with points lacks one of its four
     * coordinate arrays, or its part starts are negative, descend or pass
     * its points (objects the library returns never do). */
    static shape from_shp_object(const SHPObject &obj) {
        shape s;
        s.assign(obj);
        return s;
    }

  private:
    friend class shape_file;

    // Take obj's contents, reusing this shape's storage.
    void assign(const SHPObject &obj) {
        const auto fail = [](const std::string &reason) { throw error("", "copy shape", reason); };
        const int n = obj.nVertices > 0 ? obj.nVertices : 0;
        if (n > 0 && (obj.padfX == nullptr || obj.padfY == nullptr || obj.padfZ == nullptr || obj.padfM == nullptr))
            fail("an object with points lacks a coordinate array");
        const int nParts = obj.panPartStart != nullptr && obj.nParts > 0 ? obj.nParts : 0;
        for (int i = 0; i < nParts; i++)
            if (obj.panPartStart[i] < (i == 0 ? 0 : obj.panPartStart[i - 1]) || obj.panPartStart[i] > n)
                fail("part starts must ascend within the points");
        type_ = static_cast<shape_type>(obj.nSHPType);
        points_.resize(static_cast<std::size_t>(n));
        point *pts = points_.data();
        const double *x = obj.padfX, *y = obj.padfY, *z = obj.padfZ, *m = obj.padfM;
        // The Z of a type without Z is 0 in the object: not read again.
        if (shpio::has_z(type_))
            for (int i = 0; i < n; i++)
                pts[i] = point{x[i], y[i], z[i], m[i]};
        else
            for (int i = 0; i < n; i++)
                pts[i] = point{x[i], y[i], 0.0, m[i]};
        starts_.assign(obj.panPartStart, obj.panPartStart + nParts);
        part_types_.clear();
        if (obj.panPartType != nullptr)
            for (int i = 0; i < nParts; i++)
                part_types_.push_back(static_cast<part_type>(obj.panPartType[i]));
        bounds_ = bbox{obj.dfXMin, obj.dfYMin, obj.dfXMax, obj.dfYMax};
    }

    struct object_deleter {
        void operator()(SHPObject *p) const noexcept { SHPDestroyObject(p); }
    };
    using object_ptr = std::unique_ptr<SHPObject, object_deleter>;

    static bool is_multi_part(shape_type t) noexcept {
        return t == shape_type::arc || t == shape_type::polygon || t == shape_type::arc_z ||
               t == shape_type::polygon_z || t == shape_type::arc_m || t == shape_type::polygon_m ||
               t == shape_type::multipatch;
    }
    static bool is_point(shape_type t) noexcept {
        return t == shape_type::point || t == shape_type::point_z || t == shape_type::point_m;
    }
    static bool is_known(shape_type t) noexcept {
        return t == shape_type::null || is_point(t) || is_multi_part(t) || t == shape_type::multipoint ||
               t == shape_type::multipoint_z || t == shape_type::multipoint_m;
    }

    static shape from_parts(shape_type t, const std::vector<std::vector<point>> &lists) {
        std::vector<point> all;
        std::vector<int> starts;
        for (const std::vector<point> &list : lists) {
            if (all.size() + list.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
                throw error("", "make shape", "more points than a record can hold");
            starts.push_back(static_cast<int>(all.size()));
            all.insert(all.end(), list.begin(), list.end());
        }
        return shape(t, std::move(all), std::move(starts));
    }

    void validate() {
        const auto fail = [](const std::string &reason) { throw error("", "make shape", reason); };
        if (!is_known(type_))
            fail("type code " + std::to_string(static_cast<int>(type_)) + " is no shape type");
        if (points_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            fail("more points than a record can hold");
        if (type_ == shape_type::null && !points_.empty())
            fail("a null shape has no points");
        if (is_point(type_) && points_.size() != 1)
            fail("a point shape has exactly one point, not " + std::to_string(points_.size()));
        if (!is_multi_part(type_)) {
            if (!starts_.empty() || !part_types_.empty())
                fail(std::string(type_name(type_)) + " shapes have no parts");
            return;
        }
        if (starts_.empty() && !points_.empty())
            starts_.push_back(0);
        if (!part_types_.empty() && part_types_.size() != starts_.size())
            fail(std::to_string(part_types_.size()) + " part types for " + std::to_string(starts_.size()) + " parts");
        for (std::size_t i = 0; i < starts_.size(); i++) {
            const bool ascending = i == 0 ? starts_[i] == 0 : starts_[i] >= starts_[i - 1];
            if (!ascending || static_cast<std::size_t>(starts_[i]) > points_.size())
                fail("part starts must begin at 0 and ascend within the points");
        }
    }

    void compute_bounds() noexcept {
        if (points_.empty())
            return;
        bounds_ = bbox{points_[0].x, points_[0].y, points_[0].x, points_[0].y};
        for (const point &p : points_) {
            bounds_.xmin = p.x < bounds_.xmin ? p.x : bounds_.xmin;
            bounds_.ymin = p.y < bounds_.ymin ? p.y : bounds_.ymin;
            bounds_.xmax = bounds_.xmax < p.x ? p.x : bounds_.xmax;
            bounds_.ymax = bounds_.ymax < p.y ? p.y : bounds_.ymax;
        }
    }

    std::vector<part_type> part_types_or_rings() const {
        return part_types_.empty() ? std::vector<part_type>(starts_.size(), part_type::ring) : part_types_;
    }

    object_ptr to_object() const {
        const std::size_t n = points_.size();
        std::vector<double> x(n), y(n), z(n), m(n);
        for (std::size_t i = 0; i < n; i++) {
            x[i] = points_[i].x;
            y[i] = points_[i].y;
            z[i] = points_[i].z;
            m[i] = points_[i].m;
        }
        std::vector<int> types;
        for (part_type t : part_types_)
            types.push_back(static_cast<int>(t));
        object_ptr obj(SHPCreateObject(static_cast<int>(type_), -1, static_cast<int>(starts_.size()),
                                       starts_.empty() ? nullptr : starts_.data(),
                                       types.empty() ? nullptr : types.data(), static_cast<int>(n), x.data(),
                                       y.data(), z.data(), m.data()));
        if (!obj)
            throw std::bad_alloc();
        return obj;
    }

    shape_type type_ = shape_type::null;
    std::vector<point> points_;
    std::vector<int> starts_;
    std::vector<part_type> part_types_;
    bbox bounds_;
};

/* ======================================================================
 * Attribute schema and values
 * ====================================================================== */

/* What a field holds: text ('C'), an integer ('N' or 'F' without
 * decimals), a decimal number ('N' or 'F' with decimals), a logical ('L'),
 * a date ('D'), or another type letter ("other", read as text). */
enum class field_type { text, integer, number, logical, date, other };

/* One field of a table.  For a new table build fields with the factories;
 * a table read from a file reports its own (letter is its type letter). */
struct field {
    std::string name;
    field_type type = field_type::text;
    int width = 0;
    int decimals = 0;
    char letter = 'C';

    /* A text field of 1 to 254 bytes. */
    static field text(std::string name, int width) { return field{std::move(name), field_type::text, width, 0, 'C'}; }
    /* An integer field of 1 to 255 digits (sign included); 10 holds every
     * 32-bit value but the lowest, 20 every 64-bit one. */
    static field integer(std::string name, int width = 10) {
        return field{std::move(name), field_type::integer, width, 0, 'N'};
    }
    /* A decimal number of width characters (sign and point included) with
     * decimals digits after the point: 1 <= decimals <= width - 2. */
    static field number(std::string name, int width, int decimals) {
        return field{std::move(name), field_type::number, width, decimals, 'N'};
    }
    static field logical(std::string name) { return field{std::move(name), field_type::logical, 1, 0, 'L'}; }
    static field date(std::string name) { return field{std::move(name), field_type::date, 8, 0, 'D'}; }
};

/* The fields of a table, in order, with their places in a record. */
class schema {
  public:
    schema() = default;

    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    const field &operator[](std::size_t i) const noexcept { return fields_[i]; }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

    /* Index of the field named name: an exact match first, else one that
     * differs only in ASCII letter case; std::nullopt when none. */
    std::optional<std::size_t> find(std::string_view name) const noexcept {
        for (std::size_t i = 0; i < fields_.size(); i++)
            if (fields_[i].name == name)
                return i;
        for (std::size_t i = 0; i < fields_.size(); i++)
            if (same_ignoring_case(fields_[i].name, name))
                return i;
        return std::nullopt;
    }

    /* The table file these fields belong to, for messages. */
    const std::string &file() const noexcept { return file_; }

    /* Byte offset of field i within a record, and the record length. */
    std::size_t offset(std::size_t i) const noexcept { return offsets_[i]; }
    std::size_t record_length() const noexcept { return record_length_; }

    static bool same_ignoring_case(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size())
            return false;
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        for (std::size_t k = 0; k < a.size(); k++)
            if (lower(a[k]) != lower(b[k]))
                return false;
        return true;
    }

    /* The fields of a table without fields, shared by every record that has
     * none. */
    static const std::shared_ptr<const schema> &none() {
        static const std::shared_ptr<const schema> empty = std::make_shared<const schema>();
        return empty;
    }

  private:
    friend class table;
    std::vector<field> fields_;
    std::vector<std::size_t> offsets_;
    std::size_t record_length_ = 1;
    std::string file_;
};

/*
 * A value to write: null, a text, an integer, a number, a logical or a
 * date.  It converts implicitly from those C++ types (and from
 * std::optional of them, empty for null), so values can be listed as
 *     {"Berlin", 3677472, 891.8, true, std::chrono::year_month_day{...}}.
 * Throws shpio::error for an unsigned integer beyond the 64-bit signed
 * range.
 */
class value {
  public:
    enum class kind { null, text, integer, number, logical, date };

    value() noexcept = default;
    value(std::nullopt_t) noexcept {}
    value(const char *text) {
        if (text != nullptr)
            set_text(text);
    }
    value(std::string text) { set_text(std::move(text)); }
    value(std::string_view text) { set_text(std::string(text)); }
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    value(T number) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (number > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
                throw error("", "make value", std::to_string(number) + " is beyond the 64-bit integer range");
        }
        kind_ = kind::integer;
        integer_ = static_cast<std::int64_t>(number);
    }
    template <std::floating_point T> value(T number) noexcept : kind_(kind::number), number_(static_cast<double>(number)) {}
    template <class T>
        requires std::same_as<T, bool>
    value(T flag) noexcept : kind_(kind::logical), logical_(flag) {}
    value(std::chrono::year_month_day day) noexcept : kind_(kind::date), date_(day) {}
    template <class T> value(const std::optional<T> &maybe) : value() {
        if (maybe)
            *this = value(*maybe);
    }

    kind type() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == kind::null; }
    /* The held value.  Throws shpio::error when it holds another kind. */
    const std::string &text() const {
        held(kind::text);
        return text_;
    }
    std::int64_t integer() const {
        held(kind::integer);
        return integer_;
    }
    double number() const {
        held(kind::number);
        return number_;
    }
    bool logical() const {
        held(kind::logical);
        return logical_;
    }
    std::chrono::year_month_day date() const {
        held(kind::date);
        return date_;
    }

  private:
    void set_text(std::string text) {
        kind_ = kind::text;
        text_ = std::move(text);
    }
    void held(kind k) const {
        if (kind_ != k)
            throw error("", "read value", "it holds another kind of value");
    }
    kind kind_ = kind::null;
    std::string text_;
    std::int64_t integer_ = 0;
    double number_ = 0.0;
    bool logical_ = false;
    std::chrono::year_month_day date_{};
};

namespace detail {

inline std::string_view trim_spaces(std::string_view s) noexcept {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

inline char null_marker(char letter) noexcept {
    switch (letter) {
    case 'N':
    case 'F':
        return '*';
    case 'D':
        return '0';
    case 'L':
        return '?';
    default:
        return '\0';
    }
}

// A value of a field's text as the library reads it (DBFParseFieldText):
// DBFV_VALUE, DBFV_NULL or DBFV_INVALID.
inline int parse_text(std::string_view s, char letter, int kind, double &number, std::int64_t &integer) noexcept {
    return DBFParseFieldText(s.data(), static_cast<int>(s.size()), letter, kind, &number, &integer);
}

// Days since 1970-01-01 as a date.
inline std::chrono::year_month_day from_days(std::int64_t days) noexcept {
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// YYYYMMDD as a date, or std::nullopt when the text is not one.
inline std::optional<std::chrono::year_month_day> parse_date(std::string_view s) noexcept {
    double unused = 0.0;
    std::int64_t days = 0;
    if (s.size() != 8 || parse_text(s, 'D', DBFC_DATE, unused, days) != DBFV_VALUE)
        return std::nullopt;
    return from_days(days);
}

inline std::string describe(const std::chrono::year_month_day &day) {
    return std::to_string(static_cast<int>(day.year())) + "-" + std::to_string(static_cast<unsigned>(day.month())) +
           "-" + std::to_string(static_cast<unsigned>(day.day()));
}

// Exactly width bytes: text left-aligned or a number right-aligned.
inline std::string pad_right(std::string s, std::size_t width) {
    s.append(width - s.size(), ' ');
    return s;
}
inline std::string pad_left(const std::string &s, std::size_t width) { return std::string(width - s.size(), ' ') + s; }

inline std::string integer_text(std::int64_t v) { return std::to_string(v); }

// Whether a double is neither infinite nor NaN (every comparison with NaN
// is false).
inline bool is_finite(double d) noexcept {
    return d >= -std::numeric_limits<double>::max() && d <= std::numeric_limits<double>::max();
}

// YYYYMMDD of a date whose year lies in 0..9999.
inline std::string date_digits(const std::chrono::year_month_day &day) {
    const unsigned a[3] = {static_cast<unsigned>(static_cast<int>(day.year())), static_cast<unsigned>(day.month()),
                           static_cast<unsigned>(day.day())};
    std::string digits(8, '0');
    for (int k = 3, v = static_cast<int>(a[0]); k >= 0; k--, v /= 10)
        digits[static_cast<std::size_t>(k)] = static_cast<char>('0' + v % 10);
    for (int f = 1; f < 3; f++) {
        digits[static_cast<std::size_t>(2 + 2 * f)] = static_cast<char>('0' + a[f] / 10 % 10);
        digits[static_cast<std::size_t>(3 + 2 * f)] = static_cast<char>('0' + a[f] % 10);
    }
    return digits;
}

// The field's bytes for a value, exactly field.width of them.  What does
// not fit goes to fail(reason), which throws (and so builds its message
// only when needed).
template <class Fail> std::string encode(const field &f, const value &v, Fail &&fail) {
    const std::size_t width = static_cast<std::size_t>(f.width);
    const auto fits = [&](const std::string &text, const std::string &what) {
        if (text.size() > width)
            fail(what + " needs " + std::to_string(text.size()) + " characters, the field holds " +
                 std::to_string(width));
    };
    if (v.is_null())
        return std::string(width, null_marker(f.letter));
    const value::kind k = v.type();
    switch (f.type) {
    case field_type::text:
    case field_type::other:
        if (k != value::kind::text)
            break;
        if (v.text().find('\0') != std::string::npos)
            fail("the text holds a zero byte, which ends a text in a table");
        if (v.text().size() > width)
            fail("a text of " + std::to_string(v.text().size()) + " bytes is wider than the field's " +
                 std::to_string(width));
        return pad_right(v.text(), width);
    case field_type::integer: {
        std::int64_t n = 0;
        if (k == value::kind::integer) {
            n = v.integer();
        } else if (k == value::kind::number) {
            const double d = v.number();
            // Comparisons with NaN are false: it fails the range test.
            if (!(d > -9.2e18 && d < 9.2e18) || static_cast<double>(static_cast<std::int64_t>(d)) != d)
                fail("the field holds integers, and " + std::to_string(d) + " is none");
            n = static_cast<std::int64_t>(d);
        } else {
            break;
        }
        const std::string text = integer_text(n);
        fits(text, text);
        return pad_left(text, width);
    }
    case field_type::number: {
        std::string text;
        if (k == value::kind::integer) {
            text = integer_text(v.integer()) + "." + std::string(static_cast<std::size_t>(f.decimals), '0');
        } else if (k == value::kind::number) {
            if (!is_finite(v.number()))
                fail("a number field holds finite numbers only");
            char buf[1024];
            const int n = DBFFormatNumber(v.number() + 0.0, f.decimals, buf, static_cast<int>(sizeof buf));
            if (n < 0)
                fail("the number has more digits than the field holds");
            text.assign(buf, static_cast<std::size_t>(n));
        } else {
            break;
        }
        fits(text, text);
        return pad_left(text, width);
    }
    case field_type::logical:
        if (k != value::kind::logical)
            break;
        fits("T", "a logical value");
        return pad_right(v.logical() ? "T" : "F", width);
    case field_type::date: {
        std::chrono::year_month_day day;
        if (k == value::kind::date) {
            day = v.date();
            if (!day.ok())
                fail(describe(day) + " is not a calendar date");
        } else if (k == value::kind::text) {
            const std::optional<std::chrono::year_month_day> parsed = parse_date(v.text());
            if (!parsed)
                fail("\"" + v.text() + "\" is not a date as YYYYMMDD");
            day = *parsed;
        } else {
            break;
        }
        const int year = static_cast<int>(day.year());
        if (year < 0 || year > 9999)
            fail("the year " + std::to_string(year) + " does not fit YYYYMMDD");
        const std::string digits = date_digits(day);
        fits(digits, "a date");
        return pad_right(digits, width);
    }
    }
    static const char *const kinds[] = {"null", "text", "integer", "number", "logical", "date"};
    static const char *const types[] = {"text", "integer", "number", "logical", "date", "other"};
    return fail(std::string("a ") + kinds[static_cast<int>(k)] + " value does not go into a " +
                types[static_cast<int>(f.type)] + " field");
}

} // namespace detail

/*
 * One record of a table, copied out of the file: typed values by field
 * index or name.  A record of a layer without a table has no fields.
 */
class record {
  public:
    record() : schema_(schema::none()) {}

    /* The record's index in its table. */
    std::size_t index() const noexcept { return index_; }
    /* Whether the record carries the deletion flag ('*'). */
    bool deleted() const noexcept { return !bytes_.empty() && bytes_[0] == '*'; }
    const shpio::schema &fields() const noexcept { return *schema_; }

    /* The field's bytes as stored, up to its first zero byte.  Throws
     * shpio::error when the table has no such field. */
    std::string_view raw(std::size_t i) const { return raw_at(check_index(i)); }
    std::string_view raw(std::string_view name) const { return raw_at(index_of(name)); }

    /* Whether the field is null (see "Attribute values" above).  Throws
     * shpio::error when the table has no such field. */
    bool is_null(std::size_t i) const { return null_at(check_index(i)); }
    bool is_null(std::string_view name) const { return null_at(index_of(name)); }

    /* The field's value as T (std::string, std::int64_t, double, bool or
     * std::chrono::year_month_day), or std::nullopt when it is null.
     * Throws shpio::error when the table has no such field, or the text is
     * not a T (or an integer beyond the 64-bit range). */
    template <class T> std::optional<T> get(std::size_t i) const { return get_at<T>(check_index(i)); }
    template <class T> std::optional<T> get(std::string_view name) const { return get_at<T>(index_of(name)); }

  private:
    friend class table;

    std::size_t check_index(std::size_t i) const {
        if (i >= schema_->size())
            throw error(schema_->file(), read_operation(),
                        "no field " + std::to_string(i) + ": the table has " + std::to_string(schema_->size()));
        return i;
    }
    std::size_t index_of(std::string_view name) const {
        if (const std::optional<std::size_t> i = schema_->find(name))
            return *i;
        throw error(schema_->file(), read_operation(), "no field named \"" + std::string(name) + "\"");
    }
    std::string read_operation() const { return "read record " + std::to_string(index_); }

    std::string_view raw_at(std::size_t i) const noexcept {
        std::string_view s(bytes_.data() + schema_->offset(i), static_cast<std::size_t>((*schema_)[i].width));
        const std::size_t zero = s.find('\0');
        return zero == std::string_view::npos ? s : s.substr(0, zero);
    }

    bool null_at(std::size_t i) const noexcept {
        const std::string_view s = detail::trim_spaces(raw_at(i));
        if (s.empty())
            return true;
        switch ((*schema_)[i].letter) {
        case 'N':
        case 'F':
            return s[0] == '*';
        case 'D':
            return s == "00000000";
        case 'L':
            return s[0] == '?';
        default:
            return false;
        }
    }

    template <class T> std::optional<T> get_at(std::size_t i) const {
        if (null_at(i))
            return std::nullopt;
        const std::string_view s = detail::trim_spaces(raw_at(i));
        const auto fail = [&](const std::string &what) -> T {
            throw error(schema_->file(), read_operation() + " field " + (*schema_)[i].name,
                        "\"" + std::string(s) + "\" is not " + what);
        };
        if constexpr (std::is_same_v<T, std::string>) {
            return std::string(s);
        } else {
            static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool> ||
                              std::is_same_v<T, std::chrono::year_month_day>,
                          "record::get<T>: T is std::string, std::int64_t, double, bool or std::chrono::year_month_day");
            constexpr int kind = std::is_same_v<T, std::int64_t> ? DBFC_INT64
                                 : std::is_same_v<T, double>     ? DBFC_DOUBLE
                                 : std::is_same_v<T, bool>       ? DBFC_LOGICAL
                                                                 : DBFC_DATE;
            double number = 0.0;
            std::int64_t integer = 0;
            const int status = detail::parse_text(s, (*schema_)[i].letter, kind, number, integer);
            if (status == DBFV_NULL)
                return std::nullopt;
            if (status != DBFV_VALUE)
                return fail(kind == DBFC_INT64     ? "an integer within the 64-bit range"
                            : kind == DBFC_DOUBLE  ? "a decimal number within the range of a double"
                            : kind == DBFC_LOGICAL ? "a logical value (T, F, Y or N)"
                                                   : "a calendar date as YYYYMMDD");
            if constexpr (std::is_same_v<T, std::int64_t>)
                return integer;
            else if constexpr (std::is_same_v<T, double>)
                return number;
            else if constexpr (std::is_same_v<T, bool>)
                return integer != 0;
            else
                return detail::from_days(integer);
        }
    }

    std::shared_ptr<const shpio::schema> schema_;
    std::string bytes_;
    std::size_t index_ = 0;
};

/* ======================================================================
 * Files
 * ====================================================================== */

/* How a file is opened: read only, or read and written in place. */
enum class access { read, update };

namespace detail {

// The layer name without the extension of its last path component, as the
// C functions form it.
inline std::string base_name(const std::string &path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot);
    return path;
}

inline bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

inline std::string record_operation(const char *what, std::size_t i) { return what + (" record " + std::to_string(i)); }

// Releases what the C functions hand out with malloc.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

inline int to_int_index(std::size_t i, std::size_t count, const std::string &file, const std::string &operation) {
    if (i >= count)
        throw error(file, operation, "no such record: there are " + std::to_string(count));
    return static_cast<int>(i);
}

// Readers (SHPReader, DBFReader): a buffer and a cursor of their own over
// a handle, so that reads through separate readers share nothing.
struct shape_reader_deleter {
    void operator()(SHPReaderState *p) const noexcept { SHPDestroyReader(p); }
};
struct table_reader_deleter {
    void operator()(DBFReaderState *p) const noexcept { DBFDestroyReader(p); }
};
using shape_reader = std::unique_ptr<SHPReaderState, shape_reader_deleter>;
using table_reader = std::unique_ptr<DBFReaderState, table_reader_deleter>;

} // namespace detail

/*
 * The .shp/.shx pair of a layer on its own.  Move-only; closes in its
 * destructor.
 */
class shape_file {
  public:
    shape_file() noexcept = default;
    shape_file(shape_file &&o) noexcept
        : h_(std::exchange(o.h_, nullptr)), file_(std::move(o.file_)), writable_(o.writable_) {}
    shape_file &operator=(shape_file &&o) noexcept {
        if (this != &o) {
            SHPClose(h_);
            h_ = std::exchange(o.h_, nullptr);
            file_ = std::move(o.file_);
            writable_ = o.writable_;
        }
        return *this;
    }
    shape_file(const shape_file &) = delete;
    shape_file &operator=(const shape_file &) = delete;
    ~shape_file() { SHPClose(h_); }

    /* Open NAME.shp and NAME.shx (NAME with or without an extension).
     * Throws shpio::error when either is missing or damaged (see SHPOpen). */
    static shape_file open(const std::filesystem::path &path, access mode = access::read) {
        const std::string name = path.string();
        shape_file f;
        f.file_ = detail::base_name(name) + ".shp";
        f.h_ = SHPOpen(name.c_str(), mode == access::update ? "rb+" : "rb");
        if (f.h_ == nullptr)
            throw error::from_library(f.file_, "open", "missing, damaged, or without its .shx index");
        f.writable_ = mode == access::update;
        return f;
    }

    /* Create (or empty) NAME.shp and NAME.shx for shapes of type t.
     * Throws shpio::error when t is not one of the fourteen types or the
     * files cannot be created. */
    static shape_file create(const std::filesystem::path &path, shape_type t) {
        const std::string name = path.string();
        shape_file f;
        f.file_ = detail::base_name(name) + ".shp";
        if (type_name(t) == "UnknownShapeType")
            throw error(f.file_, "create", "type code " + std::to_string(static_cast<int>(t)) + " is no shape type");
        f.h_ = SHPCreate(name.c_str(), static_cast<int>(t));
        if (f.h_ == nullptr)
            throw error::from_library(f.file_, "create", "the files cannot be created");
        f.writable_ = true;
        return f;
    }

    bool is_open() const noexcept { return h_ != nullptr; }
    const std::string &file() const noexcept { return file_; }
    SHPHandle native_handle() const noexcept { return h_; }

    /* Number of records, the file's shape type and x/y bounds.  Throw
     * shpio::error when closed. */
    std::size_t size() const { return static_cast<std::size_t>(handle("size")->nRecords); }
    shape_type type() const { return static_cast<shape_type>(handle("type")->nShapeType); }
    bbox bounds() const {
        const SHPFile *h = handle("bounds");
        return bbox{h->adfBoundsMin[0], h->adfBoundsMin[1], h->adfBoundsMax[0], h->adfBoundsMax[1]};
    }

    /* Shape i.  Throws shpio::error when i is out of range or the record
     * is damaged or cannot be read. */
    shape read(std::size_t i) const {
        shape s;
        read_into(i, s);
        return s;
    }

    /* read(i) into s, reusing its storage (for loops over many shapes).
     * On failure s is left as it was.  Reads through a reader of its own
     * (SHPReader), so that threads may read one object at once. */
    void read_into(std::size_t i, shape &s) const {
        const detail::shape_reader reader(new_reader(detail::record_operation("read", i)));
        read_with(reader.get(), i, s);
    }

    /* Append s as a new record; returns its index.  Replace record i with
     * s.  Both throw shpio::error when s is neither of the file's type nor
     * null, i is out of range, the file is read-only or closed, or the
     * write fails (a full disk, a file past 2 GiB). */
    std::size_t append(const shape &s) { return write_at(-1, s, "append record"); }
    void write(std::size_t i, const shape &s) {
        const std::string operation = detail::record_operation("write", i);
        write_at(detail::to_int_index(i, size(), file_, operation), s, operation);
    }

    /* Close the files, writing headers and index when anything was written.
     * Throws shpio::error when they did not all reach the disk; the object
     * is closed either way.  Closing a closed object does nothing. */
    void close() {
        if (h_ != nullptr && SHPCloseChecked(std::exchange(h_, nullptr)) == 0)
            throw error::from_library(file_, "close", "the headers or the index did not reach the disk");
    }

  private:
    friend class layer;

    SHPHandle handle(const std::string &operation) const {
        if (h_ == nullptr)
            throw error(file_, operation, "the file is closed");
        return h_;
    }

    detail::shape_reader new_reader(const std::string &operation) const {
        detail::shape_reader reader(SHPCreateReader(handle(operation)));
        if (!reader)
            throw std::bad_alloc();
        return reader;
    }

    // Shape i through a reader of this file's handle.
    void read_with(SHPReaderState *reader, std::size_t i, shape &s) const {
        if (i >= size())
            detail::to_int_index(i, size(), file_, detail::record_operation("read", i));
        const SHPObject *obj = SHPReaderReadObject(reader, static_cast<int>(i));
        if (obj == nullptr)
            throw error::from_library(file_, detail::record_operation("read", i), "the record is damaged or cannot be read");
        s.assign(*obj);
    }

    std::size_t write_at(int id, const shape &s, const std::string &operation) {
        SHPHandle h = handle(operation);
        if (!writable_)
            throw error(file_, operation, "the file is open for reading only", errc::read_only);
        if (!s.is_null() && static_cast<int>(s.type()) != h->nShapeType)
            throw error(file_, operation,
                        "a " + std::string(type_name(s.type())) + " does not go into a file of " +
                            std::string(SHPTypeName(h->nShapeType)) + " shapes");
        SHPObject *obj = s.to_shp_object();
        const int written = SHPWriteObject(h, id, obj);
        SHPDestroyObject(obj);
        if (written < 0)
            throw error::from_library(file_, operation, "the record was not written");
        return static_cast<std::size_t>(written);
    }

    SHPHandle h_ = nullptr;
    std::string file_;
    bool writable_ = false;
};

/*
 * The .dbf table of a layer on its own.  Move-only; closes in its
 * destructor.
 */
class table {
  public:
    table() noexcept = default;
    table(table &&o) noexcept
        : h_(std::exchange(o.h_, nullptr)), schema_(std::exchange(o.schema_, schema::none())),
          writable_(o.writable_) {}
    table &operator=(table &&o) noexcept {
        if (this != &o) {
            DBFClose(h_);
            h_ = std::exchange(o.h_, nullptr);
            schema_ = std::exchange(o.schema_, schema::none());
            writable_ = o.writable_;
        }
        return *this;
    }
    table(const table &) = delete;
    table &operator=(const table &) = delete;
    ~table() { DBFClose(h_); }

    /* Open NAME.dbf.  Throws shpio::error when it is missing or damaged. */
    static table open(const std::filesystem::path &path, access mode = access::read) {
        const std::string name = path.string();
        const std::string file = detail::base_name(name) + ".dbf";
        table t;
        t.h_ = DBFOpen(name.c_str(), mode == access::update ? "rb+" : "rb");
        if (t.h_ == nullptr)
            throw error::from_library(file, "open", "missing or damaged");
        t.take_schema(file);
        t.writable_ = mode == access::update;
        return t;
    }

    /* Create (or empty) NAME.dbf with these fields.  Throws shpio::error,
     * before anything is created, when a name is empty, longer than 10
     * bytes, holds a zero byte or repeats another (letter case ignored),
     * or a width or decimals are out of range (see the field factories);
     * and when the file cannot be created or the record would pass 65535
     * bytes. */
    static table create(const std::filesystem::path &path, const std::vector<field> &fields) {
        const std::string name = path.string();
        const std::string file = detail::base_name(name) + ".dbf";
        check_fields(fields, file);
        table t;
        t.h_ = DBFCreate(name.c_str());
        if (t.h_ == nullptr)
            throw error::from_library(file, "create", "the file cannot be created");
        for (const field &f : fields) {
            const DBFFieldType c_type = f.type == field_type::text      ? DBFT_STRING
                                        : f.type == field_type::integer ? DBFT_INTEGER
                                        : f.type == field_type::number  ? DBFT_DOUBLE
                                        : f.type == field_type::logical ? DBFT_LOGICAL
                                                                        : DBFT_DATE;
            if (DBFAddField(t.h_, f.name.c_str(), c_type, f.width, f.decimals) < 0)
                throw error::from_library(file, "add field " + f.name, "a record would pass 65535 bytes");
        }
        t.take_schema(file);
        t.writable_ = true;
        return t;
    }

    bool is_open() const noexcept { return h_ != nullptr; }
    const std::string &file() const noexcept { return schema_->file(); }
    DBFHandle native_handle() const noexcept { return h_; }
    const shpio::schema &fields() const noexcept { return *schema_; }

    /* Number of records, appended ones included.  Throws shpio::error
     * when closed. */
    std::size_t size() const { return static_cast<std::size_t>(handle("size")->nRecords); }

    /* Record i, copied.  Throws shpio::error when i is out of range or the
     * record cannot be read. */
    record read(std::size_t i) const {
        record r;
        read_into(i, r);
        return r;
    }

    /* read(i) into r, reusing its storage.  On failure r is left as it
     * was.  Reads through a reader of its own (DBFReader), so that threads
     * may read one object at once. */
    void read_into(std::size_t i, record &r) const {
        const detail::table_reader reader(new_reader(detail::record_operation("read", i)));
        read_with(reader.get(), i, r);
    }

    /* Whether record i carries the deletion flag (DBFIsRecordDeleted).
     * Throws shpio::error when i is out of range or the record cannot be
     * read. */
    bool is_deleted(std::size_t i) const {
        const std::string operation = detail::record_operation("read", i);
        const int id = detail::to_int_index(i, size(), file(), operation);
        SHPIOClearLastError();
        const int deleted = DBFIsRecordDeleted(h_, id);
        if (deleted == 0 && SHPIOGetLastError() != SHPIO_OK)
            throw error::from_library(file(), operation, "the record cannot be read");
        return deleted == 1;
    }

    /* Set or clear the deletion flag of record i (DBFMarkRecordDeleted);
     * its values stay.  Throws shpio::error when i is out of range, the
     * table is read-only or closed, or the record cannot be read. */
    void mark_deleted(std::size_t i, bool deleted = true) {
        const std::string operation = detail::record_operation(deleted ? "delete" : "undelete", i);
        DBFHandle h = writable_handle(operation);
        const int id = detail::to_int_index(i, size(), file(), operation);
        if (DBFMarkRecordDeleted(h, id, deleted ? 1 : 0) != 1)
            throw error::from_library(file(), operation, "the record cannot be read");
    }

    /* The bytes of a new record holding these values, one per field in
     * order.  Throws shpio::error when their number differs from the
     * number of fields or a value does not fit its field. */
    std::string encode(std::span<const value> values, std::size_t i) const {
        if (values.size() != schema_->size())
            throw error(file(), detail::record_operation("write", i),
                        std::to_string(values.size()) + " values for " + std::to_string(schema_->size()) + " fields");
        // Spaces wherever no field lies: the deletion flag, and any bytes a
        // table from elsewhere keeps after its last field.
        std::string bytes(schema_->record_length(), ' ');
        for (std::size_t f = 0; f < values.size(); f++) {
            const std::string field_bytes = detail::encode((*schema_)[f], values[f], [&](const std::string &reason) {
                return fail_write(i, f, reason);
            });
            bytes.replace(schema_->offset(f), field_bytes.size(), field_bytes);
        }
        return bytes;
    }

    /* Append a record of these values (one per field); returns its index.
     * Replace a whole record, or one value of record i.  Throw shpio::error
     * when a value does not fit (nothing is written then), i or the field
     * is out of range, the table is read-only or closed, or the write
     * fails. */
    std::size_t append(std::span<const value> values) { return append_bytes(encode(values, size())); }
    std::size_t append(std::initializer_list<value> values) {
        return append(std::span<const value>(values.begin(), values.size()));
    }
    void write(std::size_t i, std::span<const value> values) {
        const std::string operation = detail::record_operation("write", i);
        detail::to_int_index(i, size(), file(), operation);
        write_bytes(i, encode(values, i), operation);
    }
    void set(std::size_t i, std::size_t field_index, const value &v) {
        const std::string operation = detail::record_operation("write", i);
        if (field_index >= schema_->size())
            throw error(file(), operation, "no field " + std::to_string(field_index));
        set_at(i, field_index, v, operation);
    }
    void set(std::size_t i, std::string_view name, const value &v) {
        const std::string operation = detail::record_operation("write", i);
        const std::optional<std::size_t> f = schema_->find(name);
        if (!f)
            throw error(file(), operation, "no field named \"" + std::string(name) + "\"");
        set_at(i, *f, v, operation);
    }

    /* Close the file, writing what is pending.  Throws shpio::error when
     * it did not all reach the disk; the object is closed either way. */
    void close() {
        if (h_ != nullptr && DBFCloseChecked(std::exchange(h_, nullptr)) == 0)
            throw error::from_library(file(), "close", "the records or the header did not reach the disk");
    }

  private:
    friend class layer;

    std::size_t append_bytes(const std::string &bytes) {
        const std::size_t i = size();
        write_bytes(i, bytes, "append record");
        return i;
    }

    DBFHandle handle(const std::string &operation) const {
        if (h_ == nullptr)
            throw error(file(), operation, "the table is closed");
        return h_;
    }

    static void check_fields(const std::vector<field> &fields, const std::string &file) {
        for (std::size_t i = 0; i < fields.size(); i++) {
            const field &f = fields[i];
            const auto fail = [&](const std::string &reason) {
                throw error(file, "add field \"" + f.name + "\"", reason);
            };
            if (f.name.empty() || f.name.size() > 10)
                fail("a field name has 1 to 10 bytes, this one " + std::to_string(f.name.size()));
            if (f.name.find('\0') != std::string::npos)
                fail("a field name cannot hold a zero byte");
            for (std::size_t j = 0; j < i; j++)
                if (schema::same_ignoring_case(fields[j].name, f.name))
                    fail("the name repeats field " + std::to_string(j) + " (\"" + fields[j].name + "\")");
            const auto width_in = [&](int lo, int hi) {
                if (f.width < lo || f.width > hi)
                    fail("the width is " + std::to_string(f.width) + ", not " + std::to_string(lo) + " to " +
                         std::to_string(hi));
            };
            switch (f.type) {
            case field_type::text:
                width_in(1, 254);
                break;
            case field_type::integer:
                width_in(1, 255);
                break;
            case field_type::number:
                width_in(3, 255);
                if (f.decimals < 1 || f.decimals > f.width - 2)
                    fail("decimals must lie between 1 and the width less 2");
                break;
            case field_type::logical:
                width_in(1, 1);
                break;
            case field_type::date:
                width_in(8, 8);
                break;
            case field_type::other:
                fail("a new table holds text, integer, number, logical and date fields only");
            }
            if (f.type != field_type::number && f.decimals != 0)
                fail("only number fields have decimals");
        }
    }

    void take_schema(const std::string &file) {
        auto s = std::make_shared<schema>();
        s->file_ = file;
        const int n = DBFGetFieldCount(h_);
        for (int i = 0; i < n; i++) {
            char name[12] = {};
            int width = 0;
            int decimals = 0;
            const DBFFieldType t = DBFGetFieldInfo(h_, i, name, &width, &decimals);
            field f;
            f.name = name;
            f.width = width;
            f.decimals = decimals;
            f.letter = DBFGetNativeFieldType(h_, i);
            f.type = f.letter == 'C'  ? field_type::text
                     : f.letter == 'L' ? field_type::logical
                     : f.letter == 'D' ? field_type::date
                     : t == DBFT_DOUBLE ? field_type::number
                     : t == DBFT_INTEGER ? field_type::integer
                                        : field_type::other;
            s->fields_.push_back(std::move(f));
            s->offsets_.push_back(static_cast<std::size_t>(h_->panFieldOffset[i]));
        }
        s->record_length_ = static_cast<std::size_t>(h_->nRecordLength);
        schema_ = std::move(s);
    }

    detail::table_reader new_reader(const std::string &operation) const {
        detail::table_reader reader(DBFCreateReader(handle(operation)));
        if (!reader)
            throw std::bad_alloc();
        return reader;
    }

    // Record i through a reader of this table's handle.
    void read_with(DBFReaderState *reader, std::size_t i, record &r) const {
        if (i >= size())
            detail::to_int_index(i, size(), file(), detail::record_operation("read", i));
        const char *bytes = DBFReaderReadTuple(reader, static_cast<int>(i));
        if (bytes == nullptr)
            throw error::from_library(file(), detail::record_operation("read", i), "the record cannot be read");
        if (r.schema_ != schema_)
            r.schema_ = schema_;
        r.bytes_.assign(bytes, schema_->record_length());
        r.index_ = i;
    }

    // A record of this table in which every value is null, for one that
    // cannot be read.
    void blank_into(std::size_t i, record &r) const {
        if (r.schema_ != schema_)
            r.schema_ = schema_;
        r.bytes_.assign(schema_->record_length(), ' ');
        r.index_ = i;
    }

    [[noreturn]] std::string fail_write(std::size_t i, std::size_t f, const std::string &reason) const {
        throw error(file(), detail::record_operation("write", i) + " field " + (*schema_)[f].name, reason);
    }

    DBFHandle writable_handle(const std::string &operation) const {
        DBFHandle h = handle(operation);
        if (!writable_)
            throw error(file(), operation, "the table is open for reading only", errc::read_only);
        return h;
    }

    void write_bytes(std::size_t i, const std::string &bytes, const std::string &operation) {
        DBFHandle h = writable_handle(operation);
        if (i > size() || i >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw error(file(), operation, "no such record");
        if (DBFWriteTuple(h, static_cast<int>(i), bytes.data()) != 1)
            throw error::from_library(file(), operation, "the record was not written");
    }

    void set_at(std::size_t i, std::size_t f, const value &v, const std::string &operation) {
        DBFHandle h = writable_handle(operation);
        const int id = detail::to_int_index(i, size(), file(), operation);
        const std::string bytes =
            detail::encode((*schema_)[f], v, [&](const std::string &reason) { return fail_write(i, f, reason); });
        const int stored = v.is_null() ? DBFWriteNULLAttribute(h, id, static_cast<int>(f))
                                       : DBFWriteAttributeDirectly(h, id, static_cast<int>(f), bytes.c_str());
        if (stored != 1)
            throw error::from_library(file(), detail::record_operation("write", i) + " field " + (*schema_)[f].name,
                                      "the value was not written");
    }

    DBFHandle h_ = nullptr;
    std::shared_ptr<const shpio::schema> schema_ = shpio::schema::none();
    bool writable_ = false;
};

/* ======================================================================
 * Layers
 * ====================================================================== */

/* A shape and its record, with the index they share.  A layer without a
 * .shp gives null shapes, one without a .dbf records without fields. */
class feature {
  public:
    feature() = default;
    feature(std::size_t index, shape s, record r) : index_(index), shape_(std::move(s)), record_(std::move(r)) {}

    std::size_t index() const noexcept { return index_; }
    const shape &geometry() const noexcept { return shape_; }
    const record &attributes() const noexcept { return record_; }

    /* record::get and record::is_null on this feature's record. */
    template <class T> std::optional<T> get(std::size_t i) const { return record_.get<T>(i); }
    template <class T> std::optional<T> get(std::string_view name) const { return record_.get<T>(name); }
    bool is_null(std::size_t i) const { return record_.is_null(i); }
    bool is_null(std::string_view name) const { return record_.is_null(name); }

    /* Whether the feature's shape or record could not be read, and why:
     * only features given by a walk with on_damaged::mark can be.  The
     * half that could not be read is a null shape, or a record whose every
     * value is null. */
    bool damaged() const noexcept { return damage_.has_value(); }
    const std::optional<error> &damage() const noexcept { return damage_; }

  private:
    friend class layer;
    std::size_t index_ = 0;
    shape shape_;
    record record_;
    std::optional<error> damage_;
};

/* What a walk over the features (range-for, layer::features, within) does
 * at a record it cannot read: a shape that is damaged or lies outside the
 * file, a record the .dbf does not hold. */
enum class on_damaged {
    raise, /* throw shpio::error at that record (the default) */
    skip,  /* leave the feature out and go on */
    mark   /* give it, with feature::damaged() and feature::damage() */
};

/*
 * A layer: NAME.shp + NAME.shx and NAME.dbf, either of which may be absent.
 * Move-only; closes in its destructor.  Reading a feature reads the files:
 * operator[] and the ranges hand out copies.
 */
class layer {
  public:
    layer() = default;

    /* Open the layer NAME (with or without an extension): the shape files
     * when NAME.shp exists, the table when NAME.dbf exists.  Throws
     * shpio::error when neither exists, one that exists cannot be opened,
     * or their record counts differ. */
    static layer open(const std::filesystem::path &path, access mode = access::read) {
        const std::string name = path.string();
        layer l;
        const std::string base = detail::base_name(name);
        if (detail::exists(base + ".shp") || detail::exists(base + ".SHP"))
            l.shapes_ = shape_file::open(name, mode);
        if (detail::exists(base + ".dbf") || detail::exists(base + ".DBF"))
            l.table_ = table::open(name, mode);
        if (!l.shapes_.is_open() && !l.table_.is_open())
            throw error(base, "open", "neither " + base + ".shp nor " + base + ".dbf exists", errc::not_found);
        l.check_counts("open");
        return l;
    }

    /* Create a layer for shapes of type t with these fields (.shp, .shx
     * and .dbf), open for update.  Same errors as shape_file::create and
     * table::create; the schema is checked before any file is made. */
    static layer create(const std::filesystem::path &path, shape_type t, const std::vector<field> &fields) {
        const std::string name = path.string();
        if (type_name(t) == "UnknownShapeType")
            throw error(detail::base_name(name) + ".shp", "create",
                        "type code " + std::to_string(static_cast<int>(t)) + " is no shape type");
        layer l;
        l.table_ = table::create(name, fields);
        l.shapes_ = shape_file::create(name, t);
        return l;
    }

    bool has_shapes() const noexcept { return shapes_.is_open(); }
    bool has_table() const noexcept { return table_.is_open(); }
    shape_file &shapes() noexcept { return shapes_; }
    const shape_file &shapes() const noexcept { return shapes_; }
    table &attributes() noexcept { return table_; }
    const table &attributes() const noexcept { return table_; }
    /* The table's fields; none without a table. */
    const shpio::schema &fields() const noexcept { return table_.fields(); }

    /* Number of features.  Throws shpio::error when closed. */
    std::size_t size() const {
        if (shapes_.is_open())
            return shapes_.size();
        if (table_.is_open())
            return table_.size();
        throw error("", "size", "the layer is closed");
    }

    /* Feature i, read from the files.  Throws shpio::error when i is out
     * of range or its shape or record cannot be read. */
    feature operator[](std::size_t i) const {
        shape s = shapes_.is_open() ? shapes_.read(i) : shape();
        return feature(i, std::move(s), table_.is_open() ? table_.read(i) : record());
    }

  private:
    // The readers of one walk over the features: its own, so that walks on
    // separate threads share nothing (a copy gets readers of its own).
    class cursor {
      public:
        cursor() = default;
        cursor(const layer *l, on_damaged policy) : l_(l), policy_(policy) { open(); }
        cursor(const cursor &o) : l_(o.l_), policy_(o.policy_) { open(); }
        cursor &operator=(const cursor &o) {
            if (this != &o) {
                l_ = o.l_;
                policy_ = o.policy_;
                open();
            }
            return *this;
        }
        cursor(cursor &&) noexcept = default;
        cursor &operator=(cursor &&) noexcept = default;

        // The shape of feature i into f; false when it cannot be read and
        // the feature is to be left out.
        bool read_shape(std::size_t i, feature &f) {
            f.damage_.reset();
            if (!shapes_)
                return true;
            try {
                l_->shapes_.read_with(shapes_.get(), i, f.shape_);
            } catch (const error &e) {
                if (policy_ == on_damaged::raise)
                    throw;
                if (policy_ == on_damaged::skip)
                    return false;
                f.shape_ = shape();
                f.damage_ = e;
            }
            return true;
        }
        // Its record; false when it cannot be read and is to be left out.
        bool read_record(std::size_t i, feature &f) {
            f.index_ = i;
            if (!table_)
                return true;
            try {
                l_->table_.read_with(table_.get(), i, f.record_);
            } catch (const error &e) {
                if (policy_ == on_damaged::raise)
                    throw;
                if (policy_ == on_damaged::skip)
                    return false;
                l_->table_.blank_into(i, f.record_);
                if (!f.damage_)
                    f.damage_ = e;
            }
            return true;
        }
        // A shape the spatial index could not place: raised, left out or
        // marked as the policy says.
        bool unplaced_shape(std::size_t i, feature &f) {
            SHPReadExtents(l_->shapes_.native_handle(), static_cast<int>(i), nullptr, nullptr);
            error e = error::from_library(l_->shapes_.file(), detail::record_operation("read", i),
                                          "its extent cannot be read");
            if (policy_ == on_damaged::raise)
                throw e;
            if (policy_ == on_damaged::skip)
                return false;
            f.shape_ = shape();
            f.damage_ = std::move(e);
            return true;
        }
        on_damaged policy() const noexcept { return policy_; }

      private:
        void open() {
            shapes_.reset(l_ && l_->shapes_.is_open() ? l_->shapes_.new_reader("read").release() : nullptr);
            table_.reset(l_ && l_->table_.is_open() ? l_->table_.new_reader("read").release() : nullptr);
        }
        const layer *l_ = nullptr;
        on_damaged policy_ = on_damaged::raise;
        detail::shape_reader shapes_;
        detail::table_reader table_;
    };

  public:
    /* Input range over the features, in order: for (const feature &f :
     * layer), or layer.features(policy) to choose what happens at a record
     * that cannot be read (on_damaged; range-for raises).  Each step reads
     * the next feature, through readers of the walk's own (SHPReader,
     * DBFReader: one read per run of records, no copy per record), so that
     * any number of threads may walk one const layer at once.  The feature
     * an iterator refers to is reused for the next one (saving an
     * allocation per feature): the reference, and spans taken from it,
     * last until the iterator moves on; copy the feature to keep it.  An
     * iterator is copied with readers of its own. */
    class iterator {
      public:
        using value_type = feature;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const layer *l, std::size_t i, std::size_t n, on_damaged policy)
            : cursor_(l, policy), i_(i), n_(n) {
            settle();
        }
        const feature &operator*() const { return current_; }
        const feature *operator->() const { return &current_; }
        iterator &operator++() {
            ++i_;
            settle();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) { return it.i_ >= it.n_; }

      private:
        // Read the feature at i_, or the next one that can be read when
        // damaged ones are skipped.
        void settle() {
            for (; i_ < n_; ++i_)
                if (cursor_.read_shape(i_, current_) && cursor_.read_record(i_, current_))
                    return;
        }
        cursor cursor_;
        std::size_t i_ = 0;
        std::size_t n_ = 0;
        feature current_;
    };
    iterator begin() const { return iterator(this, 0, size(), on_damaged::raise); }
    std::default_sentinel_t end() const noexcept { return {}; }

    /* The features in order, with a choice of what happens at a record
     * that cannot be read: for (const feature &f :
     * parcels.features(on_damaged::skip)). */
    class feature_range {
      public:
        iterator begin() const { return iterator(l_, 0, l_->size(), policy_); }
        std::default_sentinel_t end() const noexcept { return {}; }

      private:
        friend class layer;
        feature_range(const layer *l, on_damaged policy) : l_(l), policy_(policy) {}
        const layer *l_;
        on_damaged policy_;
    };
    feature_range features(on_damaged policy = on_damaged::raise) const { return feature_range(this, policy); }

    /* How within() tests a feature against its box. */
    enum class box_test {
        extent, /* the shape's extent meets the box (as map software selects) */
        exact   /* the shape's geometry meets it (shape::intersects) */
    };

    /* The features whose shape's extent meets box (touching counts), in
     * record order; with box_test::exact only those whose geometry meets
     * it.  They are found through the layer's spatial index, made on the
     * first call (or read from NAME.rtx while that matches the layer; see
     * SHPOpenSpatialIndex) and kept until the layer's shapes change through
     * this object, so a call costs O(log n + k) and reads only the k
     * features it finds.  A range is walked like the layer itself (the
     * feature is reused; see iterator).  Throws shpio::error when the layer
     * has no shapes, the box has NaN or a minimum above its maximum, or the
     * index cannot be made; and, while the range is walked, at the place
     * of a record that may lie in the box but cannot be read: its shape is
     * damaged, or the extent in its header is (such a record is in no
     * index), or it has no entry in the .shx; with on_damaged::skip or
     * on_damaged::mark such a record is left out or given marked instead.
     * Any number of threads may call within() on one const layer at once:
     * the first calls may each make the index, and one of them is kept. */
    class box_range {
      public:
        class iterator {
          public:
            using value_type = feature;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const box_range &r, std::size_t k)
                : cursor_(r.l_, r.policy_), box_(r.box_), test_(r.test_), found_(r.found_), k_(k) {
                settle();
            }
            const feature &operator*() const { return current_; }
            const feature *operator->() const { return &current_; }
            iterator &operator++() {
                ++k_;
                settle();
                return *this;
            }
            void operator++(int) { ++*this; }
            friend bool operator==(const iterator &it, std::default_sentinel_t) { return it.k_ >= it.found_->size(); }

          private:
            void settle() {
                for (; k_ < found_->size(); ++k_) {
                    const std::int64_t v = (*found_)[k_];
                    if (v < 0) {
                        const auto i = static_cast<std::size_t>(-(v + 1));
                        if (cursor_.unplaced_shape(i, current_) && cursor_.read_record(i, current_))
                            return;
                        continue;
                    }
                    const auto i = static_cast<std::size_t>(v);
                    if (!cursor_.read_shape(i, current_))
                        continue;
                    if (!current_.damaged() && test_ == box_test::exact && !current_.shape_.intersects(box_))
                        continue;
                    if (cursor_.read_record(i, current_))
                        return;
                }
            }
            cursor cursor_;
            bbox box_;
            box_test test_ = box_test::extent;
            std::shared_ptr<const std::vector<std::int64_t>> found_;
            std::size_t k_ = 0;
            feature current_;
        };
        iterator begin() const { return iterator(*this, 0); }
        std::default_sentinel_t end() const noexcept { return {}; }

      private:
        friend class layer;
        box_range(const layer *l, bbox box, box_test test, on_damaged policy, std::vector<std::int64_t> found)
            : l_(l), box_(box), test_(test), policy_(policy),
              found_(std::make_shared<const std::vector<std::int64_t>>(std::move(found))) {}
        const layer *l_;
        bbox box_;
        box_test test_;
        on_damaged policy_;
        // Record numbers found, in order; -(i + 1) for a record i whose
        // extent could not be read.
        std::shared_ptr<const std::vector<std::int64_t>> found_;
    };
    box_range within(const bbox &box, box_test test = box_test::extent,
                     on_damaged policy = on_damaged::raise) const {
        if (!shapes_.is_open())
            throw error("", "select by box", "the layer has no shapes");
        const SHPSpatialIndex *idx = spatial_index();
        const double adfMin[2] = {box.xmin, box.ymin}, adfMax[2] = {box.xmax, box.ymax};
        int nFound = 0;
        const std::unique_ptr<int, detail::free_deleter> found(SHPSearchSpatialIndex(idx, adfMin, adfMax, &nFound));
        if (!found)
            throw error::from_library(shapes_.file(), "select by box", "the search failed");
        // The records the index could not place may lie in the box: they
        // join the answer, to fail in their turn; so does the first record
        // without an index entry.
        int nUnreadable = 0, nCovered = 0;
        const int *panUnreadable = SHPGetSpatialIndexUnreadable(idx, &nUnreadable);
        SHPGetSpatialIndexInfo(idx, &nCovered, nullptr, nullptr, nullptr, nullptr, nullptr);
        std::vector<std::int64_t> all;
        all.reserve(static_cast<std::size_t>(nFound) + static_cast<std::size_t>(nUnreadable) + 1);
        for (int a = 0, u = 0; a < nFound || u < nUnreadable;) {
            if (u == nUnreadable || (a < nFound && found.get()[a] < panUnreadable[u]))
                all.push_back(found.get()[a++]);
            else
                all.push_back(-(static_cast<std::int64_t>(panUnreadable[u++]) + 1));
        }
        if (static_cast<std::size_t>(nCovered) < shapes_.size())
            all.push_back(nCovered);
        return box_range(this, box, test, policy, std::move(all));
    }

    /* Append a feature (a layer open for update or made by create): the
     * shape to the .shp, the values to the .dbf.  Returns its index.
     * Throws shpio::error when a value does not fit or a write fails (a
     * full disk, a file past 2 GiB); either way nothing of the feature is
     * written, and both files, and size(), are as before the call. */
    std::size_t add(const shape &s, std::span<const value> values) {
        std::string bytes; // encoded first: what does not fit is refused before anything is written
        if (table_.is_open())
            bytes = table_.encode(values, table_.size());
        else if (!values.empty())
            throw error(shapes_.file(), "add", "the layer has no table for the values");
        if (!shapes_.is_open() && !s.is_null())
            throw error(table_.file(), "add", "the layer has no shape files for the shape");
        // The row first: it waits in the table's cache, so when the shape
        // then fails (a full disk) it is taken back and both files stay as
        // they were.
        std::size_t i = 0;
        index_.reset();
        if (table_.is_open())
            i = table_.append_bytes(bytes);
        if (shapes_.is_open()) {
            try {
                i = shapes_.append(s);
            } catch (...) {
                if (table_.is_open())
                    DBFRemoveAppendedRecord(table_.native_handle());
                throw;
            }
        }
        return i;
    }
    std::size_t add(const shape &s, std::initializer_list<value> values = {}) {
        return add(s, std::span<const value>(values.begin(), values.size()));
    }

    /* In-place updates of feature i: its shape, or one value.  Same errors
     * as shape_file::write and table::set. */
    void set_shape(std::size_t i, const shape &s) {
        index_.reset();
        shapes_.write(i, s);
    }
    void set(std::size_t i, std::string_view name, const value &v) { table_.set(i, name, v); }
    void set(std::size_t i, std::size_t field_index, const value &v) { table_.set(i, field_index, v); }

    /* Close both halves.  Throws shpio::error when either did not reach
     * the disk (both are closed either way). */
    void close() {
        std::optional<error> first;
        for (auto step : {&layer::close_shapes, &layer::close_table}) {
            try {
                (this->*step)();
            } catch (const error &e) {
                if (!first)
                    first = e;
            }
        }
        if (first)
            throw *first;
    }

  private:
    void close_shapes() {
        index_.reset();
        shapes_.close();
    }

    // The spatial index of the shapes, made (or read) on first use.
    const SHPSpatialIndex *spatial_index() const {
        if (const SHPSpatialIndex *psIndex = index_.get())
            return psIndex;
        SHPSpatialIndex *psMade = SHPOpenSpatialIndex(shapes_.native_handle(), shapes_.file().c_str());
        if (psMade == nullptr)
            throw error::from_library(shapes_.file(), "make the spatial index", "it cannot be made");
        return index_.keep(psMade);
    }

    // The index made on first use by a const layer, which several threads
    // may use at once: the first index stored is kept, any other made at
    // the same time dropped.  Moved only with its layer.
    class lazy_index {
      public:
        lazy_index() = default;
        lazy_index(lazy_index &&o) noexcept : p_(o.p_.exchange(nullptr)) {}
        lazy_index &operator=(lazy_index &&o) noexcept {
            if (this != &o)
                SHPDestroySpatialIndex(p_.exchange(o.p_.exchange(nullptr)));
            return *this;
        }
        ~lazy_index() { SHPDestroySpatialIndex(p_.load()); }
        const SHPSpatialIndex *get() const noexcept { return p_.load(std::memory_order_acquire); }
        const SHPSpatialIndex *keep(SHPSpatialIndex *psMade) noexcept {
            SHPSpatialIndex *psHeld = nullptr;
            if (p_.compare_exchange_strong(psHeld, psMade, std::memory_order_acq_rel))
                return psMade;
            SHPDestroySpatialIndex(psMade);
            return psHeld;
        }
        void reset() noexcept { SHPDestroySpatialIndex(p_.exchange(nullptr)); }

      private:
        std::atomic<SHPSpatialIndex *> p_{nullptr};
    };
    void close_table() { table_.close(); }

    void check_counts(const std::string &operation) const {
        if (shapes_.is_open() && table_.is_open() && shapes_.size() != table_.size())
            throw error(detail::base_name(shapes_.file()), operation,
                        "the .shp has " + std::to_string(shapes_.size()) + " records, the .dbf " +
                            std::to_string(table_.size()),
                        errc::damaged);
    }

    shape_file shapes_;
    table table_;
    mutable lazy_index index_;
};

/*
 * A new layer, its schema given up front: NAME.shp, NAME.shx and NAME.dbf
 * for shapes of one type, one feature per add().  Move-only; the destructor
 * closes what close() did not (without reporting failure).
 */
class writer {
  public:
    /* Create (or empty) the layer.  Throws shpio::error, before any file
     * is made, when t is not one of the fourteen types or a field is
     * refused (see table::create); and when a file cannot be created. */
    writer(const std::filesystem::path &path, shape_type t, const std::vector<field> &fields)
        : layer_(layer::create(path, t, fields)) {}

    /* Append a feature: its shape (of the layer's type, or null) and one
     * value per field, in order.  Returns its index.  Throws shpio::error
     * when the shape's type is wrong, a value does not fit, or a write
     * fails (a full disk); nothing of the feature is written then, and
     * size() is as before. */
    std::size_t add(const shape &s, std::initializer_list<value> values = {}) { return layer_.add(s, values); }
    std::size_t add(const shape &s, std::span<const value> values) { return layer_.add(s, values); }

    /* Features written so far. */
    std::size_t size() const { return layer_.size(); }
    const shpio::schema &fields() const noexcept { return layer_.fields(); }
    /* The layer being written, for in-place changes before close. */
    shpio::layer &layer() noexcept { return layer_; }

    /* Close the files.  Throws shpio::error when anything did not reach
     * the disk (all files are closed either way). */
    void close() { layer_.close(); }

  private:
    shpio::layer layer_;
};

/* ======================================================================
 * Recovery after a crash
 * ====================================================================== */

/* What shpio::recover found and did (SHPIORecoveryReport). */
struct recovery_report {
    std::size_t features = 0;              /* features the layer holds now */
    std::optional<std::size_t> shapes;     /* whole shapes found; none without a .shp */
    std::optional<std::size_t> rows;       /* whole rows found; none without a .dbf */
    std::size_t shapes_cut = 0;            /* shapes past the last row, left out (kept in .shp.bak) */
    std::size_t rows_cut = 0;              /* rows past the last shape, left out (kept in .dbf.bak) */
    std::size_t duplicates = 0;            /* record numbers found twice: the last copy kept */
    std::uint64_t bytes_passed_over = 0;   /* .shp bytes that hold no whole record */
    bool file_order = false;               /* records numbered oddly, kept in file order */
    bool shp_replaced = false;             /* each replaced file's old version is NAME.ext.bak */
    bool shx_replaced = false;
    bool dbf_replaced = false;
    std::size_t record_length_set = 0;     /* a .dbf record length of 0 set to this; 0 when not */
    bool changed() const noexcept { return shp_replaced || shx_replaced || dbf_replaced; }
};

/* Make the layer NAME (with or without an extension) one every reader
 * opens after a writer left it without closing (SHPIORecoverLayer says
 * what is kept and how files are replaced).  Throws shpio::error with the
 * library's reason and code when it cannot be recovered (errc::locked
 * while a writer holds it, errc::damaged, errc::not_found, ...). */
inline recovery_report recover(const std::filesystem::path &path) {
    const std::string name = path.string();
    SHPIORecoveryReport r;
    if (SHPIORecoverLayer(name.c_str(), &r) != 1)
        throw error::from_library(detail::base_name(name), "recover", "the layer cannot be recovered");
    recovery_report out;
    out.features = static_cast<std::size_t>(r.nFeatures);
    if (r.nShapes >= 0)
        out.shapes = static_cast<std::size_t>(r.nShapes);
    if (r.nRows >= 0)
        out.rows = static_cast<std::size_t>(r.nRows);
    out.shapes_cut = static_cast<std::size_t>(r.nShapesCut);
    out.rows_cut = static_cast<std::size_t>(r.nRowsCut);
    out.duplicates = static_cast<std::size_t>(r.nDuplicates);
    out.bytes_passed_over = static_cast<std::uint64_t>(r.nBytesPassedOver);
    out.file_order = r.bFileOrder != 0;
    out.shp_replaced = r.bShpReplaced != 0;
    out.shx_replaced = r.bShxReplaced != 0;
    out.dbf_replaced = r.bDbfReplaced != 0;
    out.record_length_set = static_cast<std::size_t>(r.nRecordLengthSet);
    return out;
}

/* ======================================================================
 * Checking a layer
 * ====================================================================== */

/* One finding of shpio::check (SHPIOProblem). */
struct problem {
    bool note = false;          /* worth knowing, nothing wrong (rows marked deleted) */
    std::string file;           /* the file it concerns: "roads.shp" */
    std::optional<std::size_t> record; /* the shape or row it concerns; none for the file */
    std::string message;        /* what was found */
    std::string line;           /* the whole line, as shpio check prints it */
};

/* What is wrong with the layer NAME (with or without an extension), in the
 * order of SHPIOCheckLayer's checks; empty for a sound layer.  Reads only.
 * Throws shpio::error with the library's reason when the layer cannot be
 * checked at all (errc::not_found without a .shp, errc::io, ...). */
inline std::vector<problem> check(const std::filesystem::path &path) {
    const std::string name = path.string();
    SHPIOCheckReport r;
    if (SHPIOCheckLayer(name.c_str(), nullptr, &r) != 1)
        throw error::from_library(detail::base_name(name), "check", "the layer cannot be checked");
    std::vector<problem> out;
    try {
        out.reserve(static_cast<std::size_t>(r.nFindings));
        for (int i = 0; i < r.nFindings; i++) {
            const SHPIOProblem &p = r.pasFindings[i];
            problem q;
            q.note = p.nSeverity == SHPIO_CHECK_NOTE;
            q.file = p.pszFile;
            if (p.iRecord >= 0)
                q.record = static_cast<std::size_t>(p.iRecord);
            q.message = p.pszMessage;
            q.line = p.pszLine;
            out.push_back(std::move(q));
        }
    } catch (...) {
        SHPIOFreeCheckReport(&r);
        throw;
    }
    SHPIOFreeCheckReport(&r);
    return out;
}

/* ======================================================================
 * Merging layers
 * ====================================================================== */

struct merge_options {
    bool replace = false; /* replace an existing layer of the output's name */
    bool sync = true;     /* flush the new files to the disk before they are renamed into place */
};

/* Join the layers of inputs, in order, into the new layer output by copying
 * their records' bytes (SHPIOMergeLayers: the inputs' shape type, fields,
 * .prj and .cpg must agree; nothing changes under the output's names on
 * failure).  Throws shpio::error naming output, with the operation "merge",
 * the library's reason and its code (errc::mismatch for layers that differ,
 * naming the first difference). */
inline void merge_layers(const std::filesystem::path &output, const std::vector<std::filesystem::path> &inputs,
                         merge_options options = {}) {
    std::vector<std::string> names;
    names.reserve(inputs.size());
    for (const std::filesystem::path &p : inputs)
        names.push_back(p.string());
    std::vector<const char *> pointers;
    pointers.reserve(names.size());
    for (const std::string &n : names)
        pointers.push_back(n.c_str());
    if (pointers.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw error(output.string(), "merge", "too many layers", errc::bad_argument);
    const int flags = (options.replace ? SHPIO_MERGE_REPLACE : 0) | (options.sync ? 0 : SHPIO_MERGE_NO_SYNC);
    SHPIOClearLastError();
    if (SHPIOMergeLayers(output.string().c_str(), pointers.data(), static_cast<int>(pointers.size()), flags) != 1)
        throw error::from_library(output.string(), "merge", "the merge failed");
}

} // namespace shpio

#endif /* SHPIO_HPP */
