"""Reader: pyshp's Reader over the library, with array, column and
DataFrame reads on top."""

import os
import shutil
import tempfile

import numpy as np

from . import _shpio
from ._errors import BadArgumentError, LayerIOError, LayerNotFoundError, ShapefileException
from ._records import ShapeRecord, ShapeRecords, _Record
from ._shapes import NO_DATA_BELOW, SHAPETYPE_LOOKUP, ShapeArrays, Shapes, _Array

__all__ = ["Reader"]

# Records read per call into the library when iterating.
CHUNK = 4096

_LAYER_SUFFIXES = (".shp", ".shx", ".dbf", ".prj", ".cpg", ".sbn", ".sbx", ".qix", ".xml")


def layer_base(path):
    """A layer's name without the extension of one of its files."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    root, ext = os.path.splitext(path)
    return root if ext.lower() in _LAYER_SUFFIXES else path


def sidecar(base, ext):
    """base + ext in lower or upper case, whichever exists, else None."""
    for candidate in (base + ext, base + ext.upper()):
        if os.path.exists(candidate):
            return candidate
    return None


def table_codec(dbf, base):
    """How the texts of an open table (a _shpio.Table) are decoded when no
    encoding is asked for: (codec, code page, where it came from), from the
    .cpg beside base (None: none looked for), else the table's language
    driver byte, else UTF-8."""
    cpg = Reader._read_cpg(base) if base is not None else None
    code_page, source = dbf.code_page(cpg)
    return _shpio.Codec.library(code_page), code_page, source


def _is_path(source):
    return isinstance(source, (str, os.PathLike))


def _as_source(source):
    """What the library reads a stream from: bytes and file-like objects as
    they are, a path as its file opened for reading."""
    if _is_path(source):
        return open(os.fspath(source), "rb")
    return source


def _stream_name(source):
    """How failure reasons name a stream: its file's name, else "memory"."""
    name = getattr(source, "name", None)
    if isinstance(name, str) and name:
        return layer_base(name)
    if _is_path(source):
        return layer_base(source)
    return "memory"


def _no_data(value):
    return None if (value != value or value < NO_DATA_BELOW) else value


class _Staging:
    """A private folder where file-like objects (and files under other names)
    become a layer the library opens by name."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="shpio-")
        self.base = os.path.join(self.folder, "layer")

    def put(self, ext, source):
        target = self.base + ext
        if hasattr(source, "read"):
            if hasattr(source, "seek"):
                try:
                    source.seek(0)
                except (OSError, ValueError):
                    pass
            with open(target, "wb") as out:
                shutil.copyfileobj(source, out, 1 << 20)
        else:
            os.symlink(os.path.abspath(os.fspath(source)), target)
        return target

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Reader:
    """Reads a shapefile layer, as pyshp's Reader does.

    ``Reader("roads")`` (or "roads.shp", "roads.dbf", a path-like) opens the
    layer's .shp/.shx pair and its .dbf table, whichever exist; ``shp=``,
    ``shx=`` and ``dbf=`` give the files one by one (paths or binary
    file-like objects).

    Texts are decoded in the table's code page, as the shpio tool decodes
    them: the one its .cpg names, else its language driver byte's, else
    UTF-8 (where a byte starts no valid UTF-8 sequence it is read as
    Latin-1); ``encoding`` is then that code page's name and
    ``code_page_source`` where it came from.  ``encoding="..."`` decodes
    with that Python codec instead, and ``encodingErrors`` (default
    "strict") says what to do with bytes it cannot decode, as in pyshp.
    """

    def __init__(self, *args, **kwargs):
        encoding = kwargs.pop("encoding", None)
        self.encodingErrors = kwargs.pop("encodingErrors", "strict")
        self._asked_encoding = encoding
        self.encoding = encoding or "utf-8"
        self.code_page_source = "encoding=" if encoding else "default"
        shp = kwargs.pop("shp", None)
        shx = kwargs.pop("shx", None)
        dbf = kwargs.pop("dbf", None)
        path = args[0] if args else kwargs.pop("shapefile_path", None)
        if kwargs:
            raise TypeError("Reader() got unexpected keyword arguments: %s" % ", ".join(sorted(kwargs)))
        self._shp = None
        self._dbf = None
        self._staging = None
        self._codec = _shpio.Codec(self.encoding, self.encodingErrors)
        self._cpg_base = None
        self._fields = []
        self._positions = {}
        self.path = None
        try:
            if path is not None and (shp is None and shx is None and dbf is None):
                self._open_path(path)
            elif shp is not None or shx is not None or dbf is not None:
                self._open_parts(shp, shx, dbf)
            self._choose_codec()
            self._load_schema()
        except BaseException:
            self.close()
            raise

    # -- opening ----------------------------------------------------------
    def _open_path(self, path):
        base = layer_base(path)
        self.path = base
        has_shp = sidecar(base, ".shp") is not None
        has_dbf = sidecar(base, ".dbf") is not None
        if not has_shp and not has_dbf:
            raise LayerNotFoundError("Unable to open %s.dbf or %s.shp." % (base, base))
        if has_shp:
            self._shp = self._open_shape_file(base)
        if has_dbf:
            self._dbf = self._open_table(base)
            self._cpg_base = base

    def _open_parts(self, shp, shx, dbf):
        if shp is not None and shx is None:
            raise ShapefileException("shp= needs shx= as well: the .shx index is read to find the records")
        if shx is not None and shp is None:
            raise ShapefileException("shx= needs shp= as well")
        if shp is not None:
            if _is_path(shp) and _is_path(shx):
                self._shp = self._open_shape_file(self._stage(".shp", shp, ".shx", shx))
            else:
                self._shp = self._from_streams(
                    lambda: _shpio.ShapeFile.open_streams(_as_source(shp), _as_source(shx), _stream_name(shp)),
                    lambda: self._open_shape_file(self._stage(".shp", shp, ".shx", shx)),
                )
        if dbf is not None:
            if _is_path(dbf):
                self._dbf = self._open_table(self._stage(".dbf", dbf))
            else:
                self._dbf = self._from_streams(
                    lambda: _shpio.Table.open_stream(_as_source(dbf), _stream_name(dbf)),
                    lambda: self._open_table(self._stage(".dbf", dbf)),
                )

    def _stage(self, *pairs):
        """Files under other names, or streams where the library cannot read
        streams, as a layer in a private folder."""
        if self._staging is None:
            self._staging = _Staging()
        for ext, source in zip(pairs[::2], pairs[1::2]):
            self._staging.put(ext, source)
        return self._staging.base

    @staticmethod
    def _from_streams(open_streams, open_staged):
        try:
            return open_streams()
        except LayerIOError as e:
            if "fopencookie" not in str(e):  # a system whose C library cannot read streams
                raise
            return open_staged()

    @staticmethod
    def _read_cpg(base):
        """The bytes of the layer's .cpg, None without one; one that is there
        and cannot be read is an error, not taken for a missing one."""
        found = sidecar(base, ".cpg")
        if found is None:
            return None
        try:
            with open(found, "rb") as f:
                return f.read(4096)
        except OSError as e:
            raise LayerIOError("%s: cannot read the code page file: %s" % (found, e.strerror or e)) from e

    def _choose_codec(self):
        """Texts are decoded with encoding= when it is given (Python's codec,
        as pyshp does); else in the code page the library finds for the
        table (its .cpg, its language driver byte, else UTF-8), as the
        shpio tool decodes them."""
        if self._dbf is None or self._asked_encoding:
            return
        self._codec, self.encoding, self.code_page_source = table_codec(self._dbf, self._cpg_base)

    def _open_shape_file(self, base):
        return _shpio.ShapeFile.open(base, False)

    def _open_table(self, base):
        return _shpio.Table.open(base, False)

    def _load_schema(self):
        self._fields = []
        self._positions = {}
        if self._dbf is None:
            return
        for k, (name, letter, width, decimals) in enumerate(self._dbf.fields()):
            text = self._codec.decode(name)
            self._fields.append([text, letter, width, decimals])
            self._positions.setdefault(text, k)

    # -- what the layer is ------------------------------------------------
    def _info(self):
        if self._shp is None:
            return None
        return self._shp.info()

    @property
    def shapeName(self):
        """The layer's path without extension (pyshp's name for it)."""
        return self.path

    @property
    def shapeType(self):
        """The layer's shape type code (NULL, POINT, POLYLINE, ...)."""
        info = self._info()
        return None if info is None else info[1]

    @property
    def shapeTypeName(self):
        return SHAPETYPE_LOOKUP.get(self.shapeType, "NULL") if self._shp is not None else None

    @property
    def bbox(self):
        """The layer's box [xmin, ymin, xmax, ymax] from the .shp header."""
        info = self._info()
        if info is None:
            return None
        lo, hi = info[2], info[3]
        return _Array("d", [lo[0], lo[1], hi[0], hi[1]])

    @property
    def zbox(self):
        info = self._info()
        if info is None:
            return None
        return _Array("d", [info[2][2], info[3][2]])

    @property
    def mbox(self):
        info = self._info()
        if info is None:
            return None
        return [_no_data(info[2][3]), _no_data(info[3][3])]

    @property
    def numShapes(self):
        return None if self._shp is None else len(self._shp)

    @property
    def numRecords(self):
        return None if self._dbf is None else len(self._dbf)

    @property
    def fields(self):
        """pyshp's field list: ("DeletionFlag", "C", 1, 0), then
        [name, type letter, width, decimals] for each field."""
        return [("DeletionFlag", "C", 1, 0)] + [list(f) for f in self._fields]

    def __len__(self):
        if self._dbf is not None:
            return len(self._dbf)
        if self._shp is not None:
            return len(self._shp)
        return 0

    def __repr__(self):
        return "<shpio.Reader %s>" % (self.path or "of file objects")

    def __str__(self):
        lines = ["shpio Reader"]
        if self._shp is not None:
            lines.append("    %d shapes (type '%s')" % (self.numShapes, self.shapeTypeName))
        if self._dbf is not None:
            lines.append("    %d records (%d fields)" % (self.numRecords, len(self._fields)))
        return "\n".join(lines)

    # -- life -------------------------------------------------------------
    def close(self):
        """Close the layer's files (reads after it fail)."""
        for handle in (self._shp, self._dbf):
            if handle is not None and not handle.closed:
                handle.close()
        if self._staging is not None:
            self._staging.remove()
            self._staging = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # -- record numbers ---------------------------------------------------
    def _need_shp(self):
        if self._shp is None:
            raise ShapefileException("Shapefile Reader requires a shapefile or file-like object. (no shp file found)")
        return self._shp

    def _need_dbf(self):
        if self._dbf is None:
            raise ShapefileException(
                "Shapefile Reader requires a shapefile or file-like object. (no dbf file found)"
            )
        return self._dbf

    @staticmethod
    def _index(i, count):
        i = int(i)
        if i < 0:
            i += count
        if i < 0 or i >= count:
            raise IndexError("Shape or Record index out of range.")
        return i

    def _range(self, start, stop, count):
        start = 0 if start is None else int(start)
        stop = count if stop is None else int(stop)
        if start < 0:
            start += count
        if stop < 0:
            stop += count
        return max(0, min(start, count)), max(0, min(stop, count))

    # -- shapes -----------------------------------------------------------
    def read_arrays(self, start=0, stop=None, bbox=None, exact=False):
        """Records [start, stop) as one ShapeArrays (flat NumPy arrays, no
        Python object per vertex); with ``bbox``, only the records whose box
        (with ``exact``, whose geometry) meets it, found through the spatial
        index."""
        shp = self._need_shp()
        start, stop = self._range(start, stop, len(shp))
        if bbox is None:
            return ShapeArrays(shp.read_range(start, stop))
        return ShapeArrays(shp.read_selected(self._matching(bbox, start, stop, exact)))

    def _matching(self, bbox, start, stop, exact=False):
        """Record numbers in [start, stop) whose box (or, exact, geometry)
        meets bbox, ascending, from the layer's spatial index."""
        xmin, ymin, xmax, ymax = (float(v) for v in bbox)
        found = self._need_shp().search(xmin, ymin, xmax, ymax, exact)
        if start > 0 or stop < len(self._shp):
            found = found[(found >= start) & (found < stop)]
        return found

    def search(self, bbox, exact=False):
        """The record numbers whose box meets bbox [xmin, ymin, xmax, ymax],
        as an ascending int64 array, from the layer's spatial index (its
        .rtx when that still matches the layer, else made on first use and
        kept while the Reader is open).  With ``exact``, only the records
        whose geometry meets the box (a polygon whose box does but whose
        rings do not is left out).  Null shapes never match."""
        return self._matching(bbox, 0, len(self._need_shp()), exact)

    def write_index(self):
        """Write the layer's spatial index beside it (LAYER.rtx), so that
        later Readers open it instead of making it."""
        self._need_shp().write_index()

    @property
    def index_note(self):
        """Why an .rtx beside the layer was not used ("" when it was, or none)."""
        return self._need_shp().index_note()

    def _shape_chunks(self, bbox=None, start=0, stop=None):
        shp = self._need_shp()
        start, stop = self._range(start, stop, len(shp))
        if bbox is None:
            for first in range(start, stop, CHUNK):
                yield ShapeArrays(shp.read_range(first, min(stop, first + CHUNK)))
        else:
            numbers = self._matching(bbox, start, stop)
            for k in range(0, len(numbers), CHUNK):
                yield ShapeArrays(shp.read_selected(numbers[k : k + CHUNK]))

    def shape(self, i=0, bbox=None):
        """Shape i (negative counts from the end); with ``bbox``, None when
        its box does not meet it."""
        shp = self._need_shp()
        i = self._index(i, len(shp))
        arrays = ShapeArrays(shp.read_range(i, i + 1))
        shape = arrays.shape(0)
        if bbox is not None and not _meets(arrays, 0, bbox):
            return None
        return shape

    def iterShapes(self, bbox=None):
        """Every shape in order (those whose box meets ``bbox``), read in
        blocks."""
        for arrays in self._shape_chunks(bbox):
            yield from arrays.iter_shapes()

    def shapes(self, bbox=None):
        """Every shape (those whose box meets ``bbox``) as a Shapes list."""
        out = Shapes()
        for arrays in self._shape_chunks(bbox):
            out.extend(arrays.shapes())
        return out

    # -- records ----------------------------------------------------------
    def _selection(self, fields):
        """Indices of the named fields in file order, and their positions."""
        if fields is None:
            return None, self._positions
        wanted = set(fields)
        unknown = wanted - set(self._positions) - {"DeletionFlag"}
        if unknown:
            raise BadArgumentError("not fields of this table: %s" % ", ".join(sorted(unknown)))
        indices = [k for k, f in enumerate(self._fields) if f[0] in wanted]
        return indices, {self._fields[k][0]: j for j, k in enumerate(indices)}

    def record(self, i=0, fields=None):
        """Record i as a list-like _Record (None for a deleted record)."""
        dbf = self._need_dbf()
        i = self._index(i, len(dbf))
        indices, positions = self._selection(fields)
        rows = dbf.read_selected(np.array([i], dtype=np.int64), indices, self._codec, _Record, positions, False)
        return rows[0]

    def records(self, fields=None):
        """Every record but deleted ones, as a list of _Record."""
        dbf = self._need_dbf()
        indices, positions = self._selection(fields)
        return dbf.read_records(0, len(dbf), indices, self._codec, _Record, positions, True)

    def iterRecords(self, fields=None, start=0, stop=None):
        """Records [start, stop) in order, deleted ones skipped, read in blocks."""
        dbf = self._need_dbf()
        start, stop = self._range(start, stop, len(dbf))
        indices, positions = self._selection(fields)
        for first in range(start, stop, CHUNK):
            yield from dbf.read_records(
                first, min(stop, first + CHUNK), indices, self._codec, _Record, positions, True
            )

    # -- both -------------------------------------------------------------
    def shapeRecord(self, i=0, fields=None, bbox=None):
        """Shape and record i as a ShapeRecord (None when the shape is
        outside ``bbox`` or the record is deleted)."""
        shape = self.shape(i, bbox)
        if shape is None:
            return None
        record = self.record(shape.oid, fields)
        if record is None:
            return None
        return ShapeRecord(shape, record)

    def iterShapeRecords(self, fields=None, bbox=None):
        """Every shape with its record (deleted records and their shapes
        skipped), read in blocks."""
        dbf = self._need_dbf()
        self._need_shp()
        indices, positions = self._selection(fields)
        limit = min(len(dbf), len(self._shp))
        for arrays in self._shape_chunks(bbox, 0, limit):
            records = dbf.read_selected(arrays.records, indices, self._codec, _Record, positions, False)
            for shape, record in zip(arrays.iter_shapes(), records):
                if record is not None:
                    yield ShapeRecord(shape, record)

    def shapeRecords(self, fields=None, bbox=None):
        """Every shape with its record as a ShapeRecords list."""
        return ShapeRecords(self.iterShapeRecords(fields, bbox))

    def __iter__(self):
        return self.iterShapeRecords()

    @property
    def __geo_interface__(self):
        collection = self.shapeRecords().__geo_interface__
        collection["bbox"] = list(self.bbox) if self.bbox is not None else None
        return collection

    # -- columns ----------------------------------------------------------
    def columns(self, fields=None, start=0, stop=None, *, text="object"):
        """Fields of records [start, stop) as {name: NumPy array}, dtypes
        from the schema: int64 (N/F without decimals up to 18 digits; wider
        ones as Python ints in an object array), float64 (with decimals),
        datetime64[D] (D), bool (L), texts (the rest).  A column with nulls
        (or values that are no number or date) is a numpy.ma.MaskedArray
        masking them; deleted records are included (see ``deleted``).

        text="object" (the default) gives texts as object arrays of str;
        text="fixed" as fixed-width unicode arrays of dtype "<U{width}" (the
        field's width), the same values filled without a str per value:
        several times faster, and 4 bytes per character of the width for
        every value, however short."""
        if text not in ("object", "fixed"):
            raise ValueError(f"text must be 'object' or 'fixed', not {text!r}")
        dbf = self._need_dbf()
        start, stop = self._range(start, stop, len(dbf))
        indices, _ = self._selection(fields)
        raw = dbf.read_columns(start, stop, indices, self._codec, text == "fixed")
        out = {}
        for k, (values, nulls) in raw.items():
            name = self._fields[k][0]
            out[name] = values if nulls is None else np.ma.MaskedArray(values, mask=nulls)
        return out

    def deleted(self, start=0, stop=None):
        """Whether each record of [start, stop) is marked deleted, as a bool array."""
        dbf = self._need_dbf()
        start, stop = self._range(start, stop, len(dbf))
        return dbf.deleted(start, stop)

    def to_pandas(self, fields=None, start=0, stop=None):
        """The table (records [start, stop)) as a pandas DataFrame indexed by
        record number: nullable Int64 and boolean columns where the fields
        have nulls, float64 with NaN, datetime64[ns] with NaT (datetime.date
        objects when a date lies outside the years 1678-2261 that
        datetime64[ns] holds), object (str).  Needs pandas."""
        try:
            import pandas as pd
        except ImportError as e:  # pragma: no cover - depends on the machine
            raise ImportError("to_pandas needs pandas (Debian: python3-pandas)") from e
        dbf = self._need_dbf()
        start, stop = self._range(start, stop, len(dbf))
        return columns_to_frame(self.columns(fields, start, stop), pd.RangeIndex(start, stop), pd)

    # -- the layer's sidecars ---------------------------------------------
    @property
    def prj(self):
        """The text of the layer's .prj (its coordinate system), or None."""
        if self.path is None:
            return None
        found = sidecar(self.path, ".prj")
        if found is None:
            return None
        with open(found, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def crs(self):
        """The .prj as a pyproj.CRS (None without a .prj).  Needs pyproj."""
        text = self.prj
        if text is None or not text.strip():
            return None
        try:
            import pyproj
        except ImportError as e:  # pragma: no cover - depends on the machine
            raise ImportError("crs needs pyproj (Debian: python3-pyproj)") from e
        return pyproj.CRS.from_wkt(text)


def _meets(arrays, j, bbox):
    if arrays.types[j] == 0:
        return False
    xmin, ymin, xmax, ymax = (float(v) for v in bbox)
    b = arrays.bounds[j]
    return b[0] <= xmax and b[2] >= xmin and b[1] <= ymax and b[3] >= ymin


# What datetime64[ns], the unit pandas keeps dates in, can hold.
_NS_FIRST = np.datetime64("1678-01-01")
_NS_LAST = np.datetime64("2261-12-31")


def _dates_for_pandas(days, mask):
    valid = days[~np.isnat(days)]
    if len(valid) == 0 or (valid.min() >= _NS_FIRST and valid.max() <= _NS_LAST):
        return days.astype("datetime64[ns]")
    # Dates outside those years stay datetime.date objects (None for none).
    out = days.astype(object)
    if mask is not None:
        out[mask] = None
    return out


def columns_to_frame(columns, index, pd):
    """Columns as Reader.columns gives them, as a DataFrame of pandas's
    nullable dtypes."""
    data = {}
    for name, values in columns.items():
        mask = np.ma.getmaskarray(values) if isinstance(values, np.ma.MaskedArray) else None
        plain = values.data if isinstance(values, np.ma.MaskedArray) else values
        kind = plain.dtype.kind
        if kind == "i":
            data[name] = pd.arrays.IntegerArray(plain, mask) if mask is not None else plain
        elif kind == "b":
            data[name] = pd.arrays.BooleanArray(plain, mask) if mask is not None else plain
        elif kind == "M":
            data[name] = _dates_for_pandas(plain, mask)
        else:
            data[name] = plain
    return pd.DataFrame(data, index=index)
