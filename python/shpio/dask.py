"""Dask DataFrames of shapefile layers, and layers written from them.

``read_layer`` gives a layer (or several) as a ``dask.dataframe.DataFrame``
whose partitions are ranges of records: each task opens the layer itself
and reads only its range (its index entries, its records, its table rows),
so nothing but a path and a range travels to the workers, and any worker
reads any range.  ``to_layer`` writes each partition as a part layer on the
worker that holds it and joins the parts, in order, with the library's
merge, which copies their records' bytes.

Without a client the work runs on Dask's local scheduler; with a
``distributed.Client`` active, on its cluster (whose workers must see the
same files).  The manual is docs/python.md, "Dask".
"""

import glob
import os
import shutil
import time
import uuid

import numpy as np

from . import _shpio
from ._errors import BadArgumentError, ShapefileException
from ._reader import columns_to_frame, layer_base, sidecar, table_codec
from ._shapes import POINT_TYPES, SHAPETYPE_LOOKUP, ShapeArrays

__all__ = ["read_layer", "to_layer", "DEFAULT_GEOMETRY"]

# The partitions' size when partition_rows is not given: about this many
# bytes of the layer's files each.
PARTITION_BYTES = 64 << 20


def _shapely_installed():
    try:
        import shapely.wkb  # noqa: F401
    except ImportError:
        return False
    return True


# How geometries come by default: shapely objects where shapely is
# installed, WKB bytes otherwise.
DEFAULT_GEOMETRY = "shapely" if _shapely_installed() else "wkb"

_GEOMETRY_MODES = ("shapely", "wkb", "geojson", "xy", None)


def _dask():
    try:
        import dask.dataframe as dd
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError("shpio.dask needs dask (Debian: python3-dask)") from e
    return dd


def _pandas():
    import pandas as pd

    return pd


# ---------------------------------------------------------------------------
# What building the graph reads: the layers' headers alone


class _Layer:
    """A layer as its headers describe it: the .shp/.shx headers (record
    count, shape type) and the .dbf header with its field descriptors."""

    def __init__(self, path):
        self.name = os.fspath(path)
        self.base = layer_base(path)
        self.has_shp = sidecar(self.base, ".shp") is not None
        self.has_dbf = sidecar(self.base, ".dbf") is not None
        if not self.has_shp and not self.has_dbf:
            raise ShapefileException("%s: no layer there (no .shp and no .dbf)" % self.name)
        self.shape_type = 0
        shapes = rows = 0
        if self.has_shp:
            # A range of no records: the two headers are all that is read.
            shp = _shpio.ShapeFile.open_range(self.base, 0, 0)
            shapes = shp.layer_records
            self.shape_type = shp.info()[1]
            shp.close()
        self.fields = []  # (name, letter, width, decimals)
        if self.has_dbf:
            dbf = _shpio.Table.open(self.base, False)
            codec, _, _ = table_codec(dbf, self.base)
            rows = len(dbf)
            self.fields = [(codec.decode(name), letter, width, decimals) for name, letter, width, decimals in dbf.fields()]
            dbf.close()
        # A table and shapes that disagree: the records of either, the
        # other's part missing.
        self.count = max(shapes, rows)
        self.shapes = shapes
        self.rows = rows

    def bytes_per_record(self):
        total = 0
        for ext in (".shp", ".dbf"):
            found = sidecar(self.base, ext)
            if found is not None:
                total += os.path.getsize(found)
        return total / self.count if self.count else 0


def _dtype(letter, width, decimals):
    """The pandas dtype of a field, from the schema alone: nullable where
    the format has nulls."""
    if letter in "NF":
        if decimals > 0:
            return "float64"
        return "Int64" if width <= 18 else "object"
    if letter == "D":
        return "datetime64[ns]"
    if letter == "L":
        return "boolean"
    return "object"


def _layers_of(path):
    """The layers a path, a glob pattern or a list of them names, in order."""
    if isinstance(path, (list, tuple)):
        names = []
        for p in path:
            names.extend(_layers_of(p))
        return names
    text = os.fspath(path)
    if any(c in text for c in "*?["):
        found = sorted(glob.glob(text))
        bases = []
        for f in found:
            base = layer_base(f)
            if base not in bases and (sidecar(base, ".shp") or sidecar(base, ".dbf")):
                bases.append(base)
        if not bases:
            raise ShapefileException("%s: no layer matches the pattern" % text)
        return bases
    return [text]


# ---------------------------------------------------------------------------
# Reading


class _Schema:
    """The DataFrame's columns: the table's (or those asked for), then the
    geometry, as one meta for every partition."""

    def __init__(self, layers, columns, geometry, unite):
        self.geometry = geometry
        first = layers[0]
        self.columns = []  # [(name, dtype)]
        seen = {}
        for layer in layers:
            mine = [(name, _dtype(letter, width, decimals)) for name, letter, width, decimals in layer.fields]
            if layer is first:
                self.columns = list(mine)
                seen = {name: (dtype, layer) for name, dtype in mine}
                continue
            if not unite and mine != self.columns:
                raise ShapefileException(
                    "%s: its fields (%s) are not those of %s (%s); unite=True reads them as one DataFrame "
                    "with the fields of all" % (layer.name, _describe(mine), first.name, _describe(self.columns)))
            for name, dtype in mine:
                if name not in seen:
                    seen[name] = (dtype, layer)
                    self.columns.append((name, dtype))
                elif seen[name][0] != dtype:
                    raise ShapefileException(
                        "%s: field %s is %s, in %s %s; fields of one name must agree in type"
                        % (layer.name, name, dtype, seen[name][1].name, seen[name][0]))
        if columns is not None:
            wanted = list(columns)
            known = {name for name, _ in self.columns}
            for name in wanted:
                if name not in known:
                    raise BadArgumentError(
                        "%s: no field %s (the fields: %s)" % (first.name, name, ", ".join(sorted(known)) or "none"))
            self.columns = [(name, dtype) for name, dtype in self.columns if name in wanted]
        if geometry == "xy":
            for layer in layers:
                if layer.shape_type not in POINT_TYPES:
                    raise BadArgumentError(
                        "%s: geometry='xy' gives the coordinates of points, and the layer holds %s shapes"
                        % (layer.name, SHAPETYPE_LOOKUP.get(layer.shape_type, str(layer.shape_type))))
        self.several = len(layers) > 1

    def names(self):
        return [name for name, _ in self.columns]

    def meta(self):
        pd = _pandas()
        data = {}
        if self.several:
            data["layer"] = pd.Series([], dtype="object")
            data["record"] = pd.Series([], dtype="int64")
        for name, dtype in self.columns:
            data[name] = pd.Series([], dtype=dtype)
        if self.geometry == "xy":
            data["x"] = pd.Series([], dtype="float64")
            data["y"] = pd.Series([], dtype="float64")
        elif self.geometry is not None:
            data["geometry"] = pd.Series([], dtype="object")
        frame = pd.DataFrame(data, index=pd.Index([], dtype="int64", name="record" if not self.several else None))
        return frame


def _describe(columns):
    return ", ".join("%s %s" % (name, dtype) for name, dtype in columns) or "none"


class _ReadPartition:
    """Reads one range of one layer into the partition's DataFrame.  What
    it carries to a worker: the options and the schema's names and dtypes;
    each call gets a path and a range."""

    def __init__(self, schema, bbox, include_deleted):
        self.columns = list(schema.columns)
        self.geometry = schema.geometry
        self.several = schema.several
        self.bbox = None if bbox is None else tuple(float(v) for v in bbox)
        self.include_deleted = include_deleted

    def __call__(self, part):
        name, base, start, stop, offset = part
        pd = _pandas()
        n = stop - start
        keep = np.ones(n, dtype=bool)
        block = None
        has_shp = sidecar(base, ".shp") is not None
        if has_shp and (self.geometry is not None or self.bbox is not None):
            shp = _shpio.ShapeFile.open_range(base, start, n)
            try:
                block = shp.read_range(0, len(shp))
            finally:
                shp.close()
        table, deleted = self._table(base, start, stop)
        if deleted is not None and not self.include_deleted:
            keep &= ~deleted
        if self.bbox is not None:
            keep &= self._meets(block, n)
        index = np.arange(start, stop, dtype=np.int64)[keep] + offset
        data = {}
        if self.several:
            data["layer"] = np.full(int(keep.sum()), name, dtype=object)
            data["record"] = np.arange(start, stop, dtype=np.int64)[keep]
        for column, dtype in self.columns:
            data[column] = self._column(table, column, dtype, keep, n, name)
        if self.geometry == "xy":
            x, y = self._xy(block, n)
            data["x"] = x[keep]
            data["y"] = y[keep]
        elif self.geometry is not None:
            data["geometry"] = self._geometries(block, n, keep, name, start)
        frame = pd.DataFrame(data, index=pd.Index(index, dtype="int64", name=None if self.several else "record"))
        return frame

    def _table(self, base, start, stop):
        """The partition's columns as pandas Series (None without a table)
        and the deletion flags of its rows (those the table lacks: False)."""
        if sidecar(base, ".dbf") is None:
            return None, None
        pd = _pandas()
        dbf = _shpio.Table.open(base, False)
        try:
            codec, _, _ = table_codec(dbf, base)
            names = [codec.decode(f[0]) for f in dbf.fields()]
            rows = len(dbf)
            a, b = min(start, rows), min(stop, rows)
            wanted = [names.index(c) for c, _ in self.columns if c in names]
            raw = dbf.read_columns(a, b, wanted, codec)
            columns = {}
            for k, (values, nulls) in raw.items():
                columns[names[k]] = values if nulls is None else np.ma.MaskedArray(values, mask=nulls)
            frame = columns_to_frame(columns, pd.RangeIndex(a, b), pd)
            deleted = np.zeros(stop - start, dtype=bool)
            deleted[: b - a] = dbf.deleted(a, b)
        finally:
            dbf.close()
        return frame, deleted

    def _column(self, table, column, dtype, keep, n, layer):
        pd = _pandas()
        if table is None or column not in table.columns:
            # A layer without the field (unite=True), or without a table.
            return pd.Series([None] * int(keep.sum()), dtype=dtype).array
        # Rows the table lacks are missing values.
        values = table[column].reset_index(drop=True).reindex(pd.RangeIndex(n))
        try:
            typed = values.astype(dtype)
        except (ValueError, OverflowError, TypeError) as e:
            raise ShapefileException("%s: field %s cannot be held as %s: %s" % (layer, column, dtype, e)) from e
        return typed.array[keep]

    def _meets(self, block, n):
        if block is None:
            raise BadArgumentError("bbox= selects records by their shapes, and the layer has no .shp")
        xmin, ymin, xmax, ymax = self.bbox
        b = block["bounds"]
        hit = (block["types"] != 0) & ~block["damaged"]
        hit &= (b[:, 0] <= xmax) & (b[:, 2] >= xmin) & (b[:, 1] <= ymax) & (b[:, 3] >= ymin)
        out = np.zeros(n, dtype=bool)
        out[: len(hit)] = hit
        return out

    def _xy(self, block, n):
        x = np.full(n, np.nan)
        y = np.full(n, np.nan)
        if block is not None:
            rv = block["record_vertex"]
            has = (rv[1:] > rv[:-1]) & ~block["damaged"]
            rows = np.nonzero(has)[0]
            x[rows] = block["x"][rv[:-1][rows]]
            y[rows] = block["y"][rv[:-1][rows]]
        return x, y

    def _geometries(self, block, n, keep, layer, start):
        out = np.full(n, None, dtype=object)
        if block is not None:
            m = len(block["types"])
            if self.geometry == "geojson":
                arrays = ShapeArrays(block)
                for j in range(m):
                    if not arrays.damaged[j] and arrays.types[j] != 0:
                        out[j] = arrays.shape(j).__geo_interface__
            else:
                wkb = _shpio.shapes_as_wkb(block)
                if self.geometry == "wkb":
                    out[:m] = wkb
                else:
                    import shapely.wkb

                    for j in np.nonzero(keep[:m])[0]:
                        if wkb[j] is not None:
                            try:
                                out[j] = shapely.wkb.loads(wkb[j])
                            except Exception as e:  # shapely's own errors
                                raise ShapefileException(
                                    "%s: record %d: shapely cannot make a geometry of it (%s); geometry='wkb' "
                                    "gives its WKB" % (layer, start + j, e)) from e
        return out[keep]


def read_layer(path, partition_rows=None, columns=None, bbox=None, geometry=DEFAULT_GEOMETRY, *, unite=False,
               include_deleted=False):
    """A layer (or several) as a lazy dask DataFrame, one row per record.

    path: a layer (its base name or any of its files), a glob pattern of
      layer files (``"data/*.shp"``), or a list of either; several layers
      read as one DataFrame, one set of partitions per layer, whose fields
      must agree unless ``unite=True`` (then every layer's fields, missing
      values where a layer lacks one).
    partition_rows: records per partition; by default about 64 MiB of the
      layer's files.
    columns: the fields to read (default: all).
    bbox: (xmin, ymin, xmax, ymax): only the records whose stored box meets
      it; building the graph then asks the layer's spatial index which
      partitions hold any (its .rtx when that matches, else one pass over
      the record headers), and leaves the others out.
    geometry: "shapely" (shapely objects; the default where shapely is
      installed), "wkb" (WKB bytes; the default otherwise), "geojson"
      (GeoJSON-like dicts), "xy" (point layers: float columns x and y),
      or None (no geometry; the .shp is not read).
    include_deleted: keep the records the table marks deleted (left out
      by default, as GIS programs hide them).

    The index is the record number (for several layers a running number,
    with columns ``layer`` and ``record``), and divisions are known.  Field
    dtypes come from the schema: Int64 (numbers without decimals, up to 18
    digits; wider ones object), float64, datetime64[ns], boolean, object
    (texts); nulls are missing values.  Building the graph reads the
    headers alone (the .shx and .shp headers, the .dbf header and field
    descriptors).
    """
    dd = _dask()
    pd = _pandas()
    if geometry not in _GEOMETRY_MODES:
        raise BadArgumentError("geometry=%r: expected one of %s" % (geometry, ", ".join(map(repr, _GEOMETRY_MODES))))
    if partition_rows is not None and int(partition_rows) < 1:
        raise BadArgumentError("partition_rows=%r: expected a count of at least 1" % (partition_rows,))
    layers = [_Layer(p) for p in _layers_of(path)]
    if not layers:
        raise ShapefileException("no layer given")
    schema = _Schema(layers, columns, geometry, unite)
    parts = []
    offset = 0
    for layer in layers:
        rows = int(partition_rows) if partition_rows is not None else _default_rows(layer)
        ranges = [(a, min(a + rows, layer.count)) for a in range(0, layer.count, rows)]
        if bbox is not None:
            ranges = _ranges_meeting(layer, ranges, bbox)
        parts.extend((layer.name, layer.base, a, b, offset) for a, b in ranges)
        offset += layer.count
    if not parts:
        return dd.from_pandas(schema.meta(), npartitions=1)
    # Each partition starts at its first record's index; the last one ends
    # at its last record's.
    divisions = [offset + a for _, _, a, _, offset in parts]
    divisions.append(parts[-1][4] + parts[-1][3] - 1)
    reader = _ReadPartition(schema, bbox, include_deleted)
    return dd.from_map(reader, parts, meta=schema.meta(), divisions=tuple(divisions), label="read-layer",
                       enforce_metadata=False)


def _default_rows(layer):
    per = layer.bytes_per_record()
    return max(1, int(PARTITION_BYTES / per)) if per > 0 else max(layer.count, 1)


def _ranges_meeting(layer, ranges, bbox):
    if not layer.has_shp:
        raise BadArgumentError("%s: bbox= selects records by their shapes, and the layer has no .shp" % layer.name)
    from ._reader import Reader

    with Reader(layer.base) as r:
        found = r.search(bbox)
    starts = np.array([a for a, _ in ranges], dtype=np.int64)
    hit = np.unique(np.searchsorted(starts, found, side="right") - 1)
    return [ranges[k] for k in hit if k >= 0]


# ---------------------------------------------------------------------------
# Writing


def _shape_type_of(kinds, has_z):
    families = set()
    for kind in kinds:
        if kind in ("Point",):
            families.add("POINT")
        elif kind == "MultiPoint":
            families.add("MULTIPOINT")
        elif kind in ("LineString", "MultiLineString", "LinearRing"):
            families.add("POLYLINE")
        elif kind in ("Polygon", "MultiPolygon"):
            families.add("POLYGON")
        else:
            raise BadArgumentError("to_layer: a %s has no shapefile shape type" % kind)
    if len(families) > 1:
        raise BadArgumentError("to_layer: a layer holds one kind of shape, and the geometries are %s"
                               % ", ".join(sorted(families)))
    if not families:
        return 0
    from . import _shapes

    family = families.pop()
    return getattr(_shapes, family + ("Z" if has_z else ""))


def _as_geometry(value):
    """A geometry as Writer.shape takes it (None: a null shape)."""
    if value is None or (isinstance(value, float) and value != value):
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        import shapely.wkb

        return shapely.wkb.loads(bytes(value))
    return value


def _geometry_kind(value):
    value = _as_geometry(value)
    if value is None:
        return None, False
    gi = value if isinstance(value, dict) else value.__geo_interface__
    kind = gi["type"]
    has_z = getattr(value, "has_z", False)
    return kind, has_z


class _Survey:
    """What one partition needs of the output's schema: the widths its
    values take, and the kinds of its geometries."""

    def __call__(self, frame, columns, geometry):
        out = {}
        for name in columns:
            s = frame[name]
            kind = s.dtype.kind
            if kind in "iu" or str(s.dtype) in ("Int64", "Int32"):
                v = s.dropna()
                out[name] = ("i", max((len(str(int(x))) for x in v), default=1))
            elif kind == "f":
                v = s.dropna()
                out[name] = ("f", max((len("%d" % int(abs(x))) for x in v if np.isfinite(x)), default=1))
            elif kind == "b" or str(s.dtype) == "boolean":
                out[name] = ("b", 1)
            elif kind == "M":
                out[name] = ("d", 8)
            else:
                v = s.dropna()
                if len(v) and all(isinstance(x, int) and not isinstance(x, bool) for x in v):
                    out[name] = ("i", max(len(str(x)) for x in v))
                else:
                    out[name] = ("s", max((len(str(x).encode("utf-8")) for x in v), default=1))
        kinds, has_z = set(), False
        if geometry is not None:
            for value in frame[geometry]:
                kind, z = _geometry_kind(value)
                if kind is not None:
                    kinds.add(kind)
                    has_z = has_z or z
        return out, kinds, has_z


def _fields_from(surveys, columns):
    fields = []
    for name in columns:
        kinds = {s[0][name][0] for s in surveys if name in s[0]}
        width = max(s[0][name][1] for s in surveys)
        kind = "s" if "s" in kinds else kinds.pop() if len(kinds) == 1 else "f" if "f" in kinds else "i"
        if kind == "i":
            fields.append((name, "N", max(width, 1), 0))
        elif kind == "f":
            # 15 decimals after the integer digits and a sign: the text a
            # double's value keeps in a dBase field.
            fields.append((name, "N", min(width + 17, 254), 15))
        elif kind == "b":
            fields.append((name, "L", 1, 0))
        elif kind == "d":
            fields.append((name, "D", 8, 0))
        else:
            if width > 254:
                raise BadArgumentError("to_layer: column %s holds a text of %d bytes in UTF-8; a field holds 254"
                                       % (name, width))
            fields.append((name, "C", max(width, 1), 0))
    return fields


def _writable(series):
    """A column as Writer.write_columns takes it: pandas's nullable
    columns as masked arrays (their missing values null)."""
    dtype = str(series.dtype)
    if dtype in ("Int64", "Int32", "Int16", "Int8", "boolean"):
        plain = "int64" if dtype != "boolean" else "bool"
        fill = 0 if dtype != "boolean" else False
        return np.ma.MaskedArray(series.to_numpy(dtype=plain, na_value=fill), mask=series.isna().to_numpy())
    if dtype == "object":
        return [None if v is _pandas().NA else v for v in series]
    return series.to_numpy()


# The file whose presence in the parts' folder says the run goes on, and
# the suffix of the file a part keeps beside itself while it is written.
_WRITING = "writing"
_BUSY = ".busy"


class _WritePart:
    """Writes one partition as a part layer; returns its name."""

    def __init__(self, folder, fields, shape_type, geometry):
        self.folder = folder
        self.fields = fields
        self.shape_type = shape_type
        self.geometry = geometry

    def __call__(self, frame, number):
        base = os.path.join(self.folder, "part%06d" % number)
        busy = base + _BUSY
        try:
            with open(busy, "w"):
                pass
        except OSError:
            return base  # the run has ended: nothing to write into
        try:
            self._write(frame, base)
        finally:
            os.remove(busy)
            # A run that failed elsewhere may have removed the folder while
            # this part was being written: what this part made goes too.
            if not os.path.exists(os.path.join(self.folder, _WRITING)):
                for ext in (".shp", ".shx", ".dbf", ".cpg", ".prj"):
                    if os.path.exists(base + ext):
                        os.remove(base + ext)
                try:
                    os.rmdir(self.folder)
                except OSError:
                    pass
        return base

    def _write(self, frame, base):
        from ._writer import Writer

        with Writer(base, shapeType=self.shape_type) as w:
            for field in self.fields:
                w.field(*field)
            for value in (frame[self.geometry] if self.geometry is not None else [None] * len(frame)):
                g = _as_geometry(value)
                if g is None:
                    w.null()
                else:
                    w.shape(g)
            names = [f[0] for f in self.fields]
            if names:
                w.write_columns({name: _writable(frame[name]) for name in names})


def to_layer(ddf, path, *, fields=None, shape_type=None, geometry="geometry", overwrite=False):
    """Write a dask DataFrame as one layer: each partition becomes a part
    layer, written by the worker that holds it, and the parts are joined in
    order by the library's merge (their records' bytes copied).

    fields: the table's fields as Writer.field takes them, [(name, type,
      size, decimals)]; by default made from the columns (every column but
      the geometry), texts as wide as their longest value, which costs one
      more pass over the DataFrame (persist it first to pay once).
    shape_type: the layer's shape type; by default that of the geometries.
    geometry: the column of geometries (shapely objects, WKB bytes,
      GeoJSON-like dicts, None for a null shape), or None for a table of
      null shapes.
    overwrite: replace an existing layer of that name.

    The part layers are written in a folder beside the output and removed
    at the end, whatever happens; a failed partition leaves nothing under
    the output's name (an existing layer there stays as it was).
    """
    import dask

    base = layer_base(path)
    if not overwrite and any(sidecar(base, ext) for ext in (".shp", ".shx", ".dbf")):
        raise BadArgumentError("%s: a layer of that name exists (overwrite=True replaces it)" % base)
    if geometry is not None and geometry not in ddf.columns:
        raise BadArgumentError("to_layer: no column %r of geometries (geometry=None writes null shapes)" % geometry)
    columns = [c for c in ddf.columns if c != geometry]
    parts = ddf.to_delayed()
    if fields is None or (shape_type is None and geometry is not None):
        survey = dask.delayed(_Survey(), pure=True)
        surveys = dask.compute(*[survey(p, columns, geometry) for p in parts])
        if fields is None:
            fields = _fields_from(surveys, columns)
        if shape_type is None:
            kinds = set().union(*(s[1] for s in surveys)) if surveys else set()
            shape_type = _shape_type_of(kinds, any(s[2] for s in surveys))
    if shape_type is None:
        shape_type = 0
    folder = base + "~parts-" + uuid.uuid4().hex[:12]
    os.makedirs(folder)
    with open(os.path.join(folder, _WRITING), "w"):
        pass
    done = False
    try:
        write = dask.delayed(_WritePart(folder, list(fields), shape_type, geometry), pure=False)
        names = dask.compute(*[write(p, k) for k, p in enumerate(parts)])
        _shpio.merge_layers(base, list(names), replace=overwrite)
        done = True
    finally:
        # Parts still being written (when a partition failed) see the marker
        # gone and remove what they make; the folder goes when they are done.
        try:
            os.remove(os.path.join(folder, _WRITING))
        except OSError:
            pass
        if done:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            _remove_when_settled(folder)
    return base


def _remove_when_settled(folder, quiet=0.2, limit=120.0):
    """Remove the parts' folder once no part has been written in it for
    `quiet` seconds (at most `limit` seconds from now)."""
    deadline = time.monotonic() + limit
    calm_since = time.monotonic()
    while time.monotonic() < deadline:
        try:
            busy = any(name.endswith(_BUSY) for name in os.listdir(folder))
        except OSError:
            return  # gone already
        now = time.monotonic()
        if busy:
            calm_since = now
        elif now - calm_since >= quiet:
            break
        time.sleep(0.02)
    shutil.rmtree(folder, ignore_errors=True)
