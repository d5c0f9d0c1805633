"""Shapes: pyshp's Shape and Shapes, here views into flat NumPy arrays
(ShapeArrays) that build Python lists of points only when asked."""

import array

import numpy as np

from ._errors import ShapefileException
from ._shpio import point_tuples as _point_tuples

NULL = 0
POINT = 1
POLYLINE = 3
POLYGON = 5
MULTIPOINT = 8
POINTZ = 11
POLYLINEZ = 13
POLYGONZ = 15
MULTIPOINTZ = 18
POINTM = 21
POLYLINEM = 23
POLYGONM = 25
MULTIPOINTM = 28
MULTIPATCH = 31

SHAPETYPE_LOOKUP = {
    0: "NULL",
    1: "POINT",
    3: "POLYLINE",
    5: "POLYGON",
    8: "MULTIPOINT",
    11: "POINTZ",
    13: "POLYLINEZ",
    15: "POLYGONZ",
    18: "MULTIPOINTZ",
    21: "POINTM",
    23: "POLYLINEM",
    25: "POLYGONM",
    28: "MULTIPOINTM",
    31: "MULTIPATCH",
}
SHAPETYPENUM_LOOKUP = {name: code for code, name in SHAPETYPE_LOOKUP.items()}

TRIANGLE_STRIP = 0
TRIANGLE_FAN = 1
OUTER_RING = 2
INNER_RING = 3
FIRST_RING = 4
RING = 5

PARTTYPE_LOOKUP = {
    0: "TRIANGLE_STRIP",
    1: "TRIANGLE_FAN",
    2: "OUTER_RING",
    3: "INNER_RING",
    4: "FIRST_RING",
    5: "RING",
}

POINT_TYPES = frozenset((POINT, POINTZ, POINTM))
MULTIPOINT_TYPES = frozenset((MULTIPOINT, MULTIPOINTZ, MULTIPOINTM))
POLYLINE_TYPES = frozenset((POLYLINE, POLYLINEZ, POLYLINEM))
POLYGON_TYPES = frozenset((POLYGON, POLYGONZ, POLYGONM))
Z_TYPES = frozenset((POINTZ, POLYLINEZ, POLYGONZ, MULTIPOINTZ, MULTIPATCH))
M_TYPES = frozenset((POINTM, POLYLINEM, POLYGONM, MULTIPOINTM)) | Z_TYPES
MULTIPART_TYPES = POLYLINE_TYPES | POLYGON_TYPES | {MULTIPATCH}

# M values below this are "no data", as the format says.
NO_DATA_BELOW = -1e38


class _Array(array.array):
    """An array.array of numbers that prints as a list (pyshp's bbox, parts, z)."""

    def __repr__(self):
        return str(self.tolist())


def _measures(values, carried):
    if not carried:
        return [None] * len(values)
    return [None if (v != v or v < NO_DATA_BELOW) else v for v in values]


class ShapeArrays:
    """Records of a layer as flat NumPy arrays, in the layout columnar geometry
    libraries use (GeoArrow's, with separate x and y arrays).

    Record ``j`` of the arrays is record ``records[j]`` of the layer; it owns
    the parts ``record_part[j]`` to ``record_part[j + 1] - 1`` and the vertices
    ``record_vertex[j]`` to ``record_vertex[j + 1] - 1``; part ``p`` owns the
    vertices ``part_vertex[p]`` to ``part_vertex[p + 1] - 1``.  Points have one
    vertex and multipoints many, and neither has parts.  ``z`` is None unless
    a record has Z, ``m`` None unless one has M (NaN for a record that carries
    none; ``has_m`` tells which do).  ``bounds`` is ``(n, 4)``: xmin, ymin,
    xmax, ymax as each record stores them.  A record the library could not
    read has ``damaged[j]`` True, type NULL, and its reason in ``errors``
    (a dict record -> exception).
    """

    __slots__ = (
        "records",
        "types",
        "damaged",
        "has_m",
        "record_part",
        "record_vertex",
        "part_vertex",
        "part_types",
        "x",
        "y",
        "z",
        "m",
        "bounds",
        "errors",
        "_lists",
    )

    def __init__(self, block):
        from ._errors import from_code

        self.records = block["records"]
        self.types = block["types"]
        self.damaged = block["damaged"]
        self.has_m = block["has_m"]
        self.record_part = block["record_part"]
        self.record_vertex = block["record_vertex"]
        self.part_vertex = block["part_vertex"]
        self.part_types = block["part_types"]
        self.x = block["x"]
        self.y = block["y"]
        self.z = block["z"]
        self.m = block["m"]
        self.bounds = block["bounds"]
        self.errors = {record: from_code(code, message) for record, code, message in block["errors"]}
        self._lists = None

    def _offsets(self):
        """record_vertex as a Python list, made once: shapes built one by one
        index it instead of the array."""
        if self._lists is None:
            self._lists = self.record_vertex.tolist()
        return self._lists

    def __len__(self):
        return len(self.records)

    def __repr__(self):
        return "ShapeArrays(%d records, %d parts, %d vertices)" % (
            len(self.records),
            len(self.part_types),
            len(self.x),
        )

    @property
    def xy(self):
        """All vertices as one (n, 2) array (a copy)."""
        return np.column_stack((self.x, self.y))

    def shape(self, j):
        """Record j of the arrays as a Shape that views them."""
        if self.damaged[j]:
            raise self.errors[int(self.records[j])]
        return Shape._view(self, j)

    def iter_shapes(self):
        """Every record of the arrays as a Shape, one at a time (a damaged
        one raises when it is reached)."""
        view = Shape._view
        damaged = self.damaged
        for j in range(len(self.records)):
            if damaged[j]:
                raise self.errors[int(self.records[j])]
            yield view(self, j)

    def shapes(self):
        """Every record of the arrays as a Shape (damaged ones raise)."""
        bad = np.flatnonzero(self.damaged)
        if len(bad):
            raise self.errors[int(self.records[bad[0]])]
        view = Shape._view
        return [view(self, j) for j in range(len(self.records))]


def _bbox_of(points):
    if not points:
        return _Array("d", [0.0, 0.0, 0.0, 0.0])
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return _Array("d", [min(xs), min(ys), max(xs), max(ys)])


class Shape:
    """One shape, as pyshp gives it: ``shapeType``, ``points`` (a list of
    (x, y)), ``parts`` (the index of each part's first point), ``bbox``, and
    ``z``/``m`` for the types that have them; ``oid`` is its record number.

    Shapes read from a layer hold their coordinates as NumPy arrays: ``xy``,
    ``z_array``, ``m_array`` and ``parts_array`` give them without a Python
    object per vertex, and ``points`` is built (once) when asked for.
    """

    __slots__ = ("shapeType", "_oid", "_arrays", "_j", "_points", "_parts", "_partTypes", "_z", "_m", "_bbox")

    def __init__(self, shapeType=NULL, points=None, parts=None, partTypes=None, oid=None):
        self.shapeType = shapeType
        self._oid = -1 if oid is None else oid
        self._arrays = None
        self._j = -1
        self._points = points if points is not None else []
        self._parts = parts if parts is not None else []
        self._partTypes = partTypes
        self._z = None
        self._m = None
        self._bbox = None

    @classmethod
    def _view(cls, arrays, j):
        s = cls.__new__(cls)
        s.shapeType = int(arrays.types[j])
        s._oid = int(arrays.records[j])
        s._arrays = arrays
        s._j = j
        s._points = None
        s._parts = None
        s._partTypes = None
        s._z = None
        s._m = None
        s._bbox = None
        return s

    def _detach(self):
        """Take every value out of the arrays, so that changes stay together."""
        if self._arrays is None:
            return
        self.points, self.parts  # noqa: B018 (materialise)
        for name in ("partTypes", "bbox", "z", "m"):
            try:
                getattr(self, name)
            except AttributeError:
                pass
        self._arrays = None

    # -- where the vertices are -------------------------------------------
    def _span(self):
        rv = self._arrays._offsets()
        return rv[self._j], rv[self._j + 1]

    # -- pyshp's attributes -----------------------------------------------
    @property
    def oid(self):
        """The shape's record number in its layer (-1 when not read from one)."""
        return self._oid

    @property
    def shapeTypeName(self):
        return SHAPETYPE_LOOKUP.get(self.shapeType, "UNKNOWN")

    @property
    def points(self):
        """The vertices as a list of (x, y) (for point types: [[x, y]])."""
        if self._points is None:
            a = self._arrays
            rv = a._offsets()
            v0, v1 = rv[self._j], rv[self._j + 1]
            if self.shapeType in POINT_TYPES and v1 > v0:
                self._points = [_Array("d", (a.x.item(v0), a.y.item(v0)))]
            else:
                self._points = _point_tuples(a.x, a.y, v0, v1)
        return self._points

    @points.setter
    def points(self, value):
        self._detach()
        self._points = value

    @property
    def parts(self):
        """The index of each part's first point ([] for types without parts)."""
        if self._parts is None:
            if self.shapeType not in MULTIPART_TYPES:
                self._parts = []
            else:
                a = self._arrays
                p0, p1 = int(a.record_part[self._j]), int(a.record_part[self._j + 1])
                v0 = int(a.record_vertex[self._j])
                self._parts = _Array("i", (a.part_vertex[p0:p1] - v0).tolist())
        return self._parts

    @parts.setter
    def parts(self, value):
        self._detach()
        self._parts = value

    @property
    def partTypes(self):
        """Multipatches only: the type of each part (TRIANGLE_STRIP, ...)."""
        if self._partTypes is None:
            if self.shapeType != MULTIPATCH or self._arrays is None:
                raise AttributeError("partTypes: only multipatch shapes have part types")
            a = self._arrays
            p0, p1 = int(a.record_part[self._j]), int(a.record_part[self._j + 1])
            self._partTypes = _Array("i", a.part_types[p0:p1].tolist())
        return self._partTypes

    @partTypes.setter
    def partTypes(self, value):
        self._detach()
        self._partTypes = value

    @property
    def bbox(self):
        """[xmin, ymin, xmax, ymax] as the record stores it (not for points)."""
        if self._bbox is None:
            if self.shapeType == NULL or self.shapeType in POINT_TYPES:
                raise AttributeError("bbox: %s shapes have no box" % self.shapeTypeName)
            if self._arrays is not None:
                self._bbox = _Array("d", self._arrays.bounds[self._j].tolist())
            else:
                self._bbox = _bbox_of(self.points)
        return self._bbox

    @bbox.setter
    def bbox(self, value):
        self._detach()
        self._bbox = value

    @property
    def z(self):
        """Z of every vertex (types with Z only)."""
        if self._z is None:
            if self.shapeType not in Z_TYPES or self._arrays is None:
                raise AttributeError("z: %s shapes have no Z" % self.shapeTypeName)
            v0, v1 = self._span()
            a = self._arrays
            values = a.z[v0:v1].tolist() if a.z is not None else [0.0] * (v1 - v0)
            self._z = values if self.shapeType in POINT_TYPES else _Array("d", values)
        return self._z

    @z.setter
    def z(self, value):
        self._detach()
        self._z = value

    @property
    def m(self):
        """M of every vertex, None for "no data" (types with M only)."""
        if self._m is None:
            if self.shapeType not in M_TYPES or self._arrays is None:
                raise AttributeError("m: %s shapes have no M" % self.shapeTypeName)
            v0, v1 = self._span()
            a = self._arrays
            if a.m is None:
                self._m = [None] * (v1 - v0)
            else:
                self._m = _measures(a.m[v0:v1].tolist(), bool(a.has_m[self._j]))
        return self._m

    @m.setter
    def m(self, value):
        self._detach()
        self._m = value

    # -- arrays -----------------------------------------------------------
    @property
    def xy(self):
        """The vertices as an (n, 2) float64 array."""
        if self._arrays is not None and self._points is None:
            v0, v1 = self._span()
            return np.column_stack((self._arrays.x[v0:v1], self._arrays.y[v0:v1]))
        pts = self.points
        return np.array([(p[0], p[1]) for p in pts], dtype=np.float64).reshape(len(pts), 2)

    @property
    def z_array(self):
        """Z of every vertex as a float64 array (zeros where there is none)."""
        if self._arrays is not None and self._z is None:
            v0, v1 = self._span()
            if self._arrays.z is None:
                return np.zeros(v1 - v0)
            return self._arrays.z[v0:v1]
        try:
            return np.asarray(self.z, dtype=np.float64)
        except AttributeError:
            return np.zeros(len(self.points))

    @property
    def m_array(self):
        """M of every vertex as a float64 array, NaN for "no data"."""
        if self._arrays is not None and self._m is None:
            v0, v1 = self._span()
            a = self._arrays
            if a.m is None or not a.has_m[self._j]:
                return np.full(v1 - v0, np.nan)
            values = a.m[v0:v1].copy()
            values[values < NO_DATA_BELOW] = np.nan
            return values
        try:
            return np.array([np.nan if v is None else v for v in self.m], dtype=np.float64)
        except AttributeError:
            return np.full(len(self.points), np.nan)

    @property
    def parts_array(self):
        """The index of each part's first point as an int32 array."""
        return np.asarray(self.parts, dtype=np.int32)

    # -- GeoJSON ----------------------------------------------------------
    @property
    def __geo_interface__(self):
        return geometry_of(self)

    def __repr__(self):
        return "Shape #%d: %s" % (self._oid, self.shapeTypeName)


class Shapes(list):
    """A list of Shape objects with a GeoJSON GeometryCollection view."""

    def __repr__(self):
        return "Shapes: %s" % list.__repr__(self)

    @property
    def __geo_interface__(self):
        return {"type": "GeometryCollection", "geometries": [shape.__geo_interface__ for shape in self]}


# ---------------------------------------------------------------------------
# GeoJSON


def _polygons(shape, rings):
    """Rings into polygons, [[outer, hole, ...], ...], grouped by the library
    by how they nest, in the order of their outer rings."""
    from . import _shpio

    starts = np.asarray(list(shape.parts) or [0], dtype=np.int32)
    xy = shape.xy
    outer = _shpio.group_rings(starts, np.ascontiguousarray(xy[:, 0]), np.ascontiguousarray(xy[:, 1])).tolist()
    return [[rings[p]] + [rings[h] for h in range(len(rings)) if h != p and outer[h] == p]
            for p in range(len(rings)) if outer[p] == p]


def _part_lists(shape):
    points = shape.points
    parts = list(shape.parts) or [0]
    bounds = parts[1:] + [len(points)]
    return [[tuple(p[:2]) for p in points[a:b]] for a, b in zip(parts, bounds)]


def geometry_of(shape):
    """The GeoJSON geometry of a Shape (coordinates in X/Y, as pyshp gives)."""
    t = shape.shapeType
    if t in POINT_TYPES:
        if not shape.points:
            return {"type": "Point", "coordinates": tuple()}
        p = shape.points[0]
        return {"type": "Point", "coordinates": (p[0], p[1])}
    if t in MULTIPOINT_TYPES:
        return {"type": "MultiPoint", "coordinates": [tuple(p[:2]) for p in shape.points]}
    if t in POLYLINE_TYPES:
        lines = _part_lists(shape) if shape.points else []
        if len(lines) == 1:
            return {"type": "LineString", "coordinates": lines[0]}
        if not lines:
            return {"type": "LineString", "coordinates": []}
        return {"type": "MultiLineString", "coordinates": lines}
    if t in POLYGON_TYPES:
        if not shape.points:
            return {"type": "Polygon", "coordinates": []}
        polygons = _polygons(shape, _part_lists(shape))
        if len(polygons) == 1:
            return {"type": "Polygon", "coordinates": polygons[0]}
        return {"type": "MultiPolygon", "coordinates": polygons}
    raise ShapefileException('Shape type "%s" cannot be represented as GeoJSON.' % shape.shapeTypeName)

