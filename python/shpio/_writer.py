"""Writer (pyshp's) and Editor (updates in place) over the library, with
bulk writes from arrays."""

import codecs
import os
import shutil

import numpy as np

from . import _shpio
from ._errors import BadArgumentError, ShapefileException
from ._reader import Reader, _Staging, layer_base
from ._shapes import (
    MULTIPATCH,
    MULTIPOINT,
    MULTIPOINT_TYPES,
    MULTIPOINTM,
    MULTIPOINTZ,
    NULL,
    POINT,
    POINT_TYPES,
    POINTM,
    POINTZ,
    POLYGON,
    POLYGON_TYPES,
    POLYGONM,
    POLYGONZ,
    POLYLINE,
    POLYLINE_TYPES,
    POLYLINEM,
    POLYLINEZ,
    M_TYPES,
    SHAPETYPE_LOOKUP,
    Z_TYPES,
    Shape,
    ShapeArrays,
)

__all__ = ["Writer", "Editor"]

_FIELD_TYPES = ("C", "N", "F", "D", "L")


def _field_name_bytes(name, encoding):
    data = name.encode(encoding) if isinstance(name, str) else bytes(name)
    if not data or len(data) > 10:
        raise BadArgumentError("field name %r: a field name is 1 to 10 bytes" % (name,))
    if b"\0" in data:
        raise BadArgumentError("field name %r holds a NUL character" % (name,))
    return data


def _base_type(shape_type):
    for family in (POINT_TYPES, MULTIPOINT_TYPES, POLYLINE_TYPES, POLYGON_TYPES):
        if shape_type in family:
            return family
    return frozenset((shape_type,))


class _AddsShapes:
    """pyshp's shape methods (point, line, poly, ..., shape, null), shared by
    Writer and Editor; each appends one shape through _put."""

    _fast_points = None  # the point type that may go straight to the library

    def null(self):
        """Append a null shape."""
        self._put(NULL, None, None)

    def point(self, x, y):
        """Append a point."""
        shp = self._shp
        if shp is not None and self._fast_points == POINT:
            shp.write_point(-1, POINT, x, y)
            self._shape_count += 1
        else:
            self._put(POINT, [(x, y)], None)

    def pointm(self, x, y, m=None):
        self._put(POINTM, [(x, y, m)], None)

    def pointz(self, x, y, z=0, m=None):
        self._put(POINTZ, [(x, y, z, m)], None)

    def multipoint(self, points):
        self._put(MULTIPOINT, points, None)

    def multipointm(self, points):
        self._put(MULTIPOINTM, points, None)

    def multipointz(self, points):
        self._put(MULTIPOINTZ, points, None)

    def line(self, lines):
        """Append a polyline: a list of parts, each a list of (x, y)."""
        self._put(POLYLINE, lines, None, parts=True)

    def linem(self, lines):
        self._put(POLYLINEM, lines, None, parts=True)

    def linez(self, lines):
        self._put(POLYLINEZ, lines, None, parts=True)

    def poly(self, polys):
        """Append a polygon: a list of rings, each a list of (x, y); rings
        are closed when their last point differs from their first, and kept
        in the order and orientation given (outer rings clockwise)."""
        self._put(POLYGON, polys, None, parts=True)

    def polym(self, polys):
        self._put(POLYGONM, polys, None, parts=True)

    def polyz(self, polys):
        self._put(POLYGONZ, polys, None, parts=True)

    def multipatch(self, parts, partTypes):
        """Append a multipatch: parts of (x, y, z[, m]) with one part type each."""
        self._put(MULTIPATCH, parts, partTypes, parts=True)

    def shape(self, s):
        """Append a Shape, a GeoJSON geometry (a dict), or any object with a
        __geo_interface__; GeoJSON polygons get outer rings clockwise."""
        self._put_any(s, -1)

    # -- shapes from their forms ------------------------------------------
    def _put_any(self, s, target):
        if isinstance(s, Shape) or (hasattr(s, "shapeType") and hasattr(s, "points")):
            self._put_shape(s, target)
            return
        geometry = s if isinstance(s, dict) else getattr(s, "__geo_interface__", None)
        if not isinstance(geometry, dict):
            raise BadArgumentError("a shape is a Shape, a GeoJSON dict or has __geo_interface__")
        if geometry.get("type") == "Feature":
            geometry = geometry.get("geometry")
            if geometry is None:
                self._put(NULL, None, None, target=target)
                return
        self._put_geojson(geometry, target)

    def _put_shape(self, s, target):
        t = s.shapeType
        if t == NULL:
            self._put(NULL, None, None, target=target)
            return
        if isinstance(s, Shape) and s._arrays is not None and s._points is None:
            a = s._arrays
            j = s._j
            v0, v1 = int(a.record_vertex[j]), int(a.record_vertex[j + 1])
            p0, p1 = int(a.record_part[j]), int(a.record_part[j + 1])
            m = a.m[v0:v1] if a.m is not None and a.has_m[j] else None
            self._put_arrays_one(
                t,
                a.x[v0:v1],
                a.y[v0:v1],
                a.z[v0:v1] if a.z is not None else None,
                m,
                a.part_vertex[p0 : p1 + 1] - v0 if t not in POINT_TYPES | MULTIPOINT_TYPES else None,
                a.part_types[p0:p1] if t == MULTIPATCH else None,
                target,
            )
            return
        points = [list(p) for p in s.points]
        if t in Z_TYPES:
            z = getattr(s, "z", None) if _has(s, "z") else None
            m = s.m if _has(s, "m") else None
            for k, p in enumerate(points):
                p[2:] = [z[k] if z is not None and k < len(z) else 0.0, m[k] if m is not None and k < len(m) else None]
        elif t in M_TYPES:
            m = s.m if _has(s, "m") else None
            for k, p in enumerate(points):
                p[2:] = [m[k] if m is not None and k < len(m) else None]
        if t in POINT_TYPES | MULTIPOINT_TYPES:
            self._put(t, points, None, target=target)
            return
        parts = list(s.parts) or [0]
        bounds = parts[1:] + [len(points)]
        nested = [points[a:b] for a, b in zip(parts, bounds)]
        types = list(s.partTypes) if t == MULTIPATCH else None
        self._put(t, nested, types, parts=True, target=target, close=False)

    def _put_geojson(self, g, target):
        kind = g.get("type")
        coords = g.get("coordinates")
        declared = self._declared_type()
        if kind == "Point":
            t = _typed(POINT, declared, coords)
            self._put(t, [coords] if coords else [], None, target=target)
        elif kind == "MultiPoint":
            t = _typed(MULTIPOINT, declared, coords[0] if coords else None)
            self._put(t, coords, None, target=target)
        elif kind in ("LineString", "MultiLineString"):
            lines = [coords] if kind == "LineString" else coords
            first = lines[0][0] if lines and lines[0] else None
            self._put(_typed(POLYLINE, declared, first), lines, None, parts=True, target=target)
        elif kind in ("Polygon", "MultiPolygon"):
            polygons = [coords] if kind == "Polygon" else coords
            rings = [ring for polygon in polygons for ring in polygon]
            first = rings[0][0] if rings and rings[0] else None
            self._put(_typed(POLYGON, declared, first), rings, None, parts=True, target=target, rewind=True)
        else:
            raise BadArgumentError("GeoJSON type %r cannot be stored in a shapefile" % (kind,))


def _has(shape, name):
    try:
        getattr(shape, name)
        return True
    except AttributeError:
        return False


def _typed(base, declared, first_point):
    """The Z or M form of a base type when the layer is declared so."""
    if declared is not None and declared in _base_type(base):
        return declared
    return base


class Writer(_AddsShapes):
    """Writes a new layer, as pyshp's Writer does: ``Writer("roads",
    shapeType=POLYLINE)``; ``field()`` defines the table, the shape methods
    and ``record()`` add features, ``close()`` (or leaving a ``with`` block)
    completes the files.  ``shp=``, ``shx=``, ``dbf=`` write the files one by
    one (paths or binary file-like objects, filled at close).

    Unlike pyshp, a value wider than its field, a field name longer than 10
    bytes, or more values than fields, is refused with BadArgumentError
    instead of being cut; nothing of such a record is written.
    """

    def __init__(self, target=None, shapeType=None, autoBalance=False, **kwargs):
        self.encoding = kwargs.pop("encoding", None) or "utf-8"
        self.encodingErrors = kwargs.pop("encodingErrors", "strict")
        shp = kwargs.pop("shp", None)
        shx = kwargs.pop("shx", None)
        dbf = kwargs.pop("dbf", None)
        if kwargs:
            raise TypeError("Writer() got unexpected keyword arguments: %s" % ", ".join(sorted(kwargs)))
        if target is None and shp is None and dbf is None and shx is None:
            raise ShapefileException("Writer needs a target: a path, or shp=, shx=, dbf=")
        self._codec = _shpio.Codec(self.encoding, self.encodingErrors)
        self.fields = []
        self.shapeType = shapeType
        self.autoBalance = autoBalance
        self._shp = None
        self._dbf = None
        self._pending_nulls = 0
        self._fast_points = None  # the layer's point type, once points may go straight in
        self._shape_count = 0
        self._record_count = 0
        self._closed = False
        self._staging = None
        self._deliver = []  # (extension, file-like) filled at close
        if target is not None:
            self._base = layer_base(target)
            self._want_shp = True
            self._want_dbf = True
        else:
            self._staging = _Staging()
            self._base = self._staging.base
            self._want_shp = shp is not None or shx is not None
            self._want_dbf = dbf is not None
            for ext, dest in ((".shp", shp), (".shx", shx), (".dbf", dbf)):
                if dest is None:
                    continue
                if hasattr(dest, "write"):
                    self._deliver.append((ext, dest))
                else:
                    self._deliver.append((ext, os.fspath(dest)))
        folder = os.path.dirname(os.path.abspath(self._base))
        if not os.path.isdir(folder):
            raise ShapefileException("the folder %s does not exist" % folder)

    # -- counts -----------------------------------------------------------
    @property
    def shpNum(self):
        return self._shape_count

    @property
    def recNum(self):
        return self._record_count

    def __len__(self):
        return max(self._shape_count, self._record_count)

    def _declared_type(self):
        return self.shapeType

    # -- the table --------------------------------------------------------
    def field(self, name, fieldType="C", size="50", decimal=0):
        """Add a field: type "C" (text), "N"/"F" (number), "D" (date) or "L"
        (logical), width ``size`` and ``decimal`` places."""
        if self._dbf is not None:
            raise ShapefileException("fields cannot be added once records are written")
        if len(self.fields) >= 2046:
            raise ShapefileException("a table holds at most 2046 fields")
        fieldType = str(fieldType).upper()
        if fieldType not in _FIELD_TYPES:
            raise BadArgumentError("field %r: type %r is not one of C, N, F, D, L" % (name, fieldType))
        size = int(size)
        decimal = int(decimal)
        if fieldType == "D":
            size, decimal = 8, 0
        elif fieldType == "L":
            size, decimal = 1, 0
        _field_name_bytes(name, self.encoding)
        self.fields.append([name, fieldType, size, decimal])

    def _open_table(self):
        if self._dbf is not None:
            return self._dbf
        if not self.fields:
            raise ShapefileException("a table needs at least one field: call field() before record()")
        names = set()
        for definition in self.fields:
            name = definition[0]
            data = _field_name_bytes(name, self.encoding)
            if data.upper() in names:
                raise BadArgumentError("field name %r is given twice" % (name,))
            names.add(data.upper())
        table = _shpio.Table.create(self._base)
        try:
            for name, kind, size, decimal in (list(f)[:4] for f in self.fields):
                kind = str(kind).upper()
                if kind in ("D", "L"):
                    size, decimal = (8 if kind == "D" else 1), 0
                table.add_field(_field_name_bytes(name, self.encoding).decode("latin-1"), kind, int(size), int(decimal))
        except BaseException:
            table.close()
            raise
        self._dbf = table
        return table

    def record(self, *recordList, **recordDict):
        """Append a record: values in field order, or field=value by name
        (missing fields are null)."""
        table = self._dbf
        if table is not None and recordList and not recordDict and not self.autoBalance and len(recordList) != 1:
            table.write_record(-1, recordList, self._codec)
            self._record_count += 1
            return
        table = self._open_table()
        if recordList:
            if len(recordList) == 1 and isinstance(recordList[0], (list, tuple)) and len(self.fields) != 1:
                recordList = tuple(recordList[0])
            values = list(recordList)
        else:
            names = [str(f[0]) for f in self.fields]
            unknown = set(recordDict) - set(names)
            if unknown:
                raise BadArgumentError("not fields of this table: %s" % ", ".join(sorted(unknown)))
            values = [recordDict.get(n) for n in names]
        table.write_record(-1, values, self._codec)
        self._record_count += 1
        if self.autoBalance:
            self.balance()

    def write_columns(self, columns):
        """Append many records at once from columns: a mapping (or pandas
        DataFrame) of field name -> array or sequence, all of one length;
        numpy masked arrays and None/NaN/NaT mark nulls.  Returns the number
        of records written."""
        table = self._open_table()
        n = table.append_columns(_column_sources(self.fields, columns), self._codec)
        self._record_count += n
        return n

    # -- shapes -----------------------------------------------------------
    def _shape_file(self, shape_type):
        if self._shp is None:
            if self.shapeType is None:
                self.shapeType = shape_type
            if self.shapeType not in SHAPETYPE_LOOKUP:
                raise BadArgumentError("shape type %r is not a shapefile type" % (self.shapeType,))
            self._shp = _shpio.ShapeFile.create(self._base, self.shapeType)
            for _ in range(self._pending_nulls):
                self._shp.write_null(-1)
            self._pending_nulls = 0
            if not self.autoBalance:
                self._fast_points = self.shapeType
        elif shape_type != NULL and shape_type != self.shapeType:
            raise ShapefileException(
                "The shape's type (%d) must match the type of the shapefile (%d)." % (shape_type, self.shapeType)
            )
        return self._shp

    def _put(self, shape_type, points, part_types, parts=False, target=-1, close=True, rewind=False):
        if shape_type == NULL:
            if self._shp is None and self.shapeType is None:
                self._pending_nulls += 1
            else:
                self._shape_file(NULL).write_null(-1)
        else:
            if self.shapeType is not None and shape_type != self.shapeType:
                raise ShapefileException(
                    "The shape's type (%d) must match the type of the shapefile (%d)." % (shape_type, self.shapeType)
                )
            shp = self._shape_file(shape_type)
            if parts:
                shp.write_parts(-1, shape_type, points, part_types, close, rewind)
            else:
                shp.write_points(-1, shape_type, points)
        self._shape_count += 1
        if self.autoBalance:
            self.balance()

    def _put_arrays_one(self, t, x, y, z, m, starts, part_types, target):
        shp = self._shape_file(t)
        if starts is not None:
            record_part = np.array([0, len(starts) - 1], dtype=np.int64)
            shp.write_arrays(t, x, y, z, m, np.array([0, len(x)], dtype=np.int64), record_part, starts, part_types)
        else:
            shp.write_arrays(t, x, y, z, m, np.array([0, len(x)], dtype=np.int64))
        self._shape_count += 1
        if self.autoBalance:
            self.balance()

    def write_arrays(self, arrays=None, *, x=None, y=None, z=None, m=None, types=None, record_vertex=None,
                     record_part=None, part_vertex=None, part_types=None, rewind=False):
        """Append many shapes at once from flat arrays: a ShapeArrays (as
        Reader.read_arrays gives), or x, y (z, m) with ``record_vertex``
        (record j's vertices are record_vertex[j]:record_vertex[j + 1]; omit
        it for one point per record), ``record_part`` and ``part_vertex``
        for the parts of multi-part types (omit them for one part per
        record).  ``types`` defaults to the layer's type.  Missing M is "no
        data".  Returns the number of shapes written."""
        if arrays is not None:
            if not isinstance(arrays, ShapeArrays):
                raise BadArgumentError("write_arrays takes a ShapeArrays or keyword arrays")
            x, y, z, m = arrays.x, arrays.y, arrays.z, arrays.m
            types, record_vertex = arrays.types, arrays.record_vertex - arrays.record_vertex[0]
            record_part = arrays.record_part - arrays.record_part[0]
            part_vertex = arrays.part_vertex - arrays.record_vertex[0]
            part_types = arrays.part_types
            if m is not None and not arrays.has_m.all():
                m = m.copy()
                for j in np.flatnonzero(~arrays.has_m):
                    m[arrays.record_vertex[j] - arrays.record_vertex[0] : arrays.record_vertex[j + 1] - arrays.record_vertex[0]] = -1e39
        if x is None or y is None:
            raise BadArgumentError("write_arrays needs x and y")
        x = np.ascontiguousarray(x, dtype=np.float64)
        y = np.ascontiguousarray(y, dtype=np.float64)
        if types is None:
            if self.shapeType is None:
                raise BadArgumentError("write_arrays needs types= or the Writer's shapeType")
            types = int(self.shapeType)
        if isinstance(types, (int, np.integer)):
            kinds = {int(types)}
            types = int(types)
        else:
            types = np.ascontiguousarray(types, dtype=np.int32)
            kinds = set(np.unique(types).tolist())
        concrete = kinds - {NULL}
        if len(concrete) > 1:
            raise ShapefileException("the arrays hold shapes of several types: %s" % sorted(concrete))
        shp = self._shape_file(concrete.pop() if concrete else NULL)
        if z is not None:
            z = np.ascontiguousarray(z, dtype=np.float64)
        if m is not None:
            m = np.ascontiguousarray(m, dtype=np.float64)
        n = shp.write_arrays(types, x, y, z, m, record_vertex, record_part, part_vertex, part_types, rewind)
        self._shape_count += n
        return n

    # -- finishing --------------------------------------------------------
    def balance(self):
        """Add null shapes or empty records until both counts agree."""
        while self._record_count > self._shape_count:
            self.null()
        while self._shape_count > self._record_count:
            self.record()

    def close(self):
        """Complete the files: headers, index, table counts.  Refuses (after
        closing them) when the layer's shape and record counts differ."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._want_shp and self._shp is None:
                self._shape_file(self.shapeType if self.shapeType is not None else NULL)
            if self._want_dbf and self._dbf is None and self.fields:
                self._open_table()
        finally:
            for handle in (self._shp, self._dbf):
                if handle is not None:
                    handle.close()
        try:
            if self._want_dbf and not self.fields:
                raise ShapefileException("a table needs at least one field: the .dbf was not written")
            if self._want_shp and self._want_dbf and self._shape_count != self._record_count:
                raise ShapefileException(
                    "When saving both the dbf and shp file, the number of records (%d) must correspond with the "
                    "number of shapes (%d)" % (self._record_count, self._shape_count)
                )
            self._write_cpg()
            self._hand_over()
        finally:
            if self._staging is not None:
                self._staging.remove()

    def _write_cpg(self):
        """A .cpg naming the texts' encoding beside a table written to a
        path, so that readers decode them without being told."""
        if self._dbf is None or self._staging is not None:
            return
        name = codecs.lookup(self.encoding).name
        with open(self._base + ".cpg", "w", encoding="ascii") as f:
            f.write({"utf-8": "UTF-8"}.get(name, name.upper()))

    def _hand_over(self):
        for ext, dest in self._deliver:
            source = self._base + ext
            if not os.path.exists(source):
                continue
            if isinstance(dest, str):
                shutil.copyfile(source, dest)
            else:
                with open(source, "rb") as f:
                    shutil.copyfileobj(f, dest, 1 << 20)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        else:
            try:
                self.close()
            except Exception:
                pass
        return False

    def __del__(self):
        try:
            if not self._closed:
                self.close()
        except Exception:
            pass


def _column_sources(fields, columns):
    """One (kind, values, nulls) per field for the native bulk append."""
    names = [str(f[0]) for f in fields]
    if hasattr(columns, "columns") and hasattr(columns, "__getitem__") and not isinstance(columns, dict):
        columns = {name: columns[name] for name in columns.columns}
    unknown = set(columns) - set(names)
    if unknown:
        raise BadArgumentError("not fields of this table: %s" % ", ".join(sorted(map(str, unknown))))
    missing = [n for n in names if n not in columns]
    if missing:
        raise BadArgumentError("no column for the fields %s" % ", ".join(missing))
    out = []
    for definition in fields:
        name, kind = str(definition[0]), str(definition[1]).upper()
        out.append(_column_source(kind, definition[3] if len(definition) > 3 else 0, columns[name]))
    return out


def _column_source(field_type, decimals, values):
    nulls = None
    if hasattr(values, "to_numpy") and not isinstance(values, np.ndarray):
        # pandas: nullable arrays give their mask, the rest NaN/NaT/None.
        series = values
        isna = getattr(series, "isna", None)
        if isna is not None:
            mask = np.asarray(isna(), dtype=bool)
            nulls = mask if mask.any() else None
        dtype = getattr(series, "dtype", None)
        kind = getattr(dtype, "kind", "O")
        if nulls is not None and kind in "iub":
            values = series.to_numpy(dtype=object)
        elif kind == "M":
            values = series.to_numpy().astype("datetime64[D]")
        else:
            values = series.to_numpy()
    if isinstance(values, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(values)
        nulls = mask if mask.any() else None
        values = values.data
    arr = values if isinstance(values, np.ndarray) else np.asarray(values, dtype=object)
    kind = arr.dtype.kind
    if field_type in ("N", "F") and kind in "iu":
        return ("i", arr.astype(np.int64, copy=False), nulls)
    if field_type in ("N", "F") and kind == "f":
        return ("f", arr.astype(np.float64, copy=False), nulls)
    if field_type in ("N", "F") and kind == "b":
        return ("i", arr.astype(np.int64), nulls)
    if field_type == "L" and kind == "b":
        return ("b", arr.astype(np.uint8), nulls)
    if field_type == "D" and kind == "M":
        days = arr.astype("datetime64[D]")
        ints = days.view(np.int64).copy()
        nat = np.isnat(days)
        ints[nat] = np.iinfo(np.int64).min
        return ("d", ints, nulls)
    if kind != "O":
        arr = arr.astype(object)
    return ("o", arr, nulls)


class Editor(Reader, _AddsShapes):
    """Updates a layer in place: everything Reader reads, and
    ``set_shape(i, shape)``, ``set_record(i, *values, **named)``; the
    Writer's shape methods (``point()``, ``poly()``, ..., ``null()``, and
    ``add_shape()`` for what Writer.shape takes, since ``shape(i)`` reads)
    and ``record()`` append; ``close()`` completes the files.
    A shape that no longer fits its old place moves to the end of the .shp;
    the index always points at the new one."""

    def __init__(self, path, encoding=None, encodingErrors="strict"):
        super().__init__(path, encoding=encoding, encodingErrors=encodingErrors)

    def _open_shape_file(self, base):
        return _shpio.ShapeFile.open(base, True)

    def _open_table(self, base):
        return _shpio.Table.open(base, True)

    def _declared_type(self):
        return self.shapeType

    def _put(self, shape_type, points, part_types, parts=False, target=-1, close=True, rewind=False):
        shp = self._need_shp()
        layer_type = self.shapeType
        if shape_type != NULL and shape_type != layer_type:
            raise ShapefileException(
                "The shape's type (%d) must match the type of the shapefile (%d)." % (shape_type, layer_type)
            )
        if shape_type == NULL:
            shp.write_null(target)
        elif parts:
            shp.write_parts(target, shape_type, points, part_types, close, rewind)
        else:
            shp.write_points(target, shape_type, points)

    def _put_arrays_one(self, t, x, y, z, m, starts, part_types, target):
        shp = self._need_shp()
        if t != self.shapeType:
            raise ShapefileException(
                "The shape's type (%d) must match the type of the shapefile (%d)." % (t, self.shapeType)
            )
        if target >= 0:
            # Arrays are appended only; an update goes through the points.
            points = np.column_stack([x, y] + ([z] if z is not None else []) + ([m] if m is not None else []))
            if starts is not None:
                bounds = list(starts[1:]) + [len(x)] if len(starts) > 1 else [len(x)]
                nested = [points[a:b].tolist() for a, b in zip(starts[:-1].tolist() or [0], bounds)]
                self._put(t, nested, part_types, parts=True, target=target, close=False)
            else:
                self._put(t, points.tolist(), None, target=target)
            return
        if starts is not None:
            shp.write_arrays(t, x, y, z, m, np.array([0, len(x)], dtype=np.int64),
                             np.array([0, len(starts) - 1], dtype=np.int64), starts, part_types)
        else:
            shp.write_arrays(t, x, y, z, m, np.array([0, len(x)], dtype=np.int64))

    def add_shape(self, s):
        """Append a Shape, a GeoJSON geometry, or an object with __geo_interface__."""
        self._put_any(s, -1)

    def set_shape(self, i, shape):
        """Replace shape i with a Shape, a GeoJSON geometry, or None (null)."""
        i = self._index(i, len(self._need_shp()))
        if shape is None:
            self._put(NULL, None, None, target=i)
        else:
            self._put_any(shape, i)

    def set_record(self, i, *values, **named):
        """Replace record i with values in field order (missing ones null),
        or change only the fields named."""
        dbf = self._need_dbf()
        i = self._index(i, len(dbf))
        if values and named:
            raise BadArgumentError("set_record takes values in order or by name, not both")
        if values:
            dbf.write_record(i, list(values), self._codec)
            return
        indices = {}
        for name, value in named.items():
            if name not in self._positions:
                raise BadArgumentError("%s is not a field of this table" % name)
            indices[self._positions[name]] = value
        dbf.update_record(i, indices, self._codec)

    def delete(self, i, deleted=True):
        """Mark record i deleted (readers that follow dBase, pyshp among
        them, then hide it), or, with deleted=False, live again."""
        dbf = self._need_dbf()
        dbf.mark_deleted(self._index(i, len(dbf)), bool(deleted))

    def record(self, *recordList, **recordDict):
        """Append a record (values in field order, or by name)."""
        dbf = self._need_dbf()
        if recordList:
            values = list(recordList)
        else:
            unknown = set(recordDict) - set(self._positions)
            if unknown:
                raise BadArgumentError("not fields of this table: %s" % ", ".join(sorted(unknown)))
            values = [recordDict.get(f[0]) for f in self._fields]
        dbf.write_record(-1, values, self._codec)

    def write_columns(self, columns):
        """Append many records at once from columns (see Writer.write_columns)."""
        dbf = self._need_dbf()
        return dbf.append_columns(_column_sources(self._fields, columns), self._codec)

    def close(self):
        """Write the index, headers and counts back, and close the files."""
        super().close()
