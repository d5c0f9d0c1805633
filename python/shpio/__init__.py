"""shpio: read, create and update ESRI shapefiles through the shpio library.

pyshp's interface (``import shpio as shapefile`` runs pyshp programs), with
more on top: updates in place (Editor), recovery after a crash (recover), the library's check of a layer (check), coordinates and table columns as
NumPy arrays (Reader.read_arrays, Reader.columns, Reader.to_pandas), bulk
writes from arrays (Writer.write_arrays, Writer.write_columns), and
exceptions that carry the library's failure reason.  The manual is
docs/python.md.
"""

import os

from . import _shpio
from ._errors import (
    BadArgumentError,
    DamagedLayerError,
    LayerIOError,
    LayerLockedError,
    LayerNotFoundError,
    MismatchError,
    NoSpaceError,
    OutOfMemoryError,
    ReadOnlyError,
    ShapefileException,
    ShpioError,
    StaleFileError,
)
from ._check import Problem, check
from ._reader import Reader
from ._recovery import RecoveryReport, recover
from ._records import Record, ShapeRecord, ShapeRecords
from ._records import _Record as _Record  # pyshp's name for it, which programs use
from ._shapes import (
    FIRST_RING,
    INNER_RING,
    MULTIPATCH,
    MULTIPOINT,
    MULTIPOINTM,
    MULTIPOINTZ,
    NULL,
    OUTER_RING,
    PARTTYPE_LOOKUP,
    POINT,
    POINTM,
    POINTZ,
    POLYGON,
    POLYGONM,
    POLYGONZ,
    POLYLINE,
    POLYLINEM,
    POLYLINEZ,
    RING,
    SHAPETYPE_LOOKUP,
    SHAPETYPENUM_LOOKUP,
    TRIANGLE_FAN,
    TRIANGLE_STRIP,
    Shape,
    ShapeArrays,
    Shapes,
    _Array,
)
from ._writer import Editor, Writer

__version__ = _shpio.version()
library_version = _shpio.version()

# pyshp's switch for its warnings; shpio prints none, so it changes nothing.
VERBOSE = True

__all__ = [
    "Reader",
    "Writer",
    "Editor",
    "recover",
    "check",
    "Problem",
    "merge_layers",
    "RecoveryReport",
    "Shape",
    "Shapes",
    "ShapeArrays",
    "Record",
    "ShapeRecord",
    "ShapeRecords",
    "ShapefileException",
    "ShpioError",
    "LayerNotFoundError",
    "DamagedLayerError",
    "LayerLockedError",
    "NoSpaceError",
    "ReadOnlyError",
    "OutOfMemoryError",
    "BadArgumentError",
    "LayerIOError",
    "StaleFileError",
    "MismatchError",
    "NULL",
    "POINT",
    "POLYLINE",
    "POLYGON",
    "MULTIPOINT",
    "POINTZ",
    "POLYLINEZ",
    "POLYGONZ",
    "MULTIPOINTZ",
    "POINTM",
    "POLYLINEM",
    "POLYGONM",
    "MULTIPOINTM",
    "MULTIPATCH",
    "TRIANGLE_STRIP",
    "TRIANGLE_FAN",
    "OUTER_RING",
    "INNER_RING",
    "FIRST_RING",
    "RING",
    "SHAPETYPE_LOOKUP",
    "SHAPETYPENUM_LOOKUP",
    "PARTTYPE_LOOKUP",
]


def merge_layers(output, inputs, replace=False, sync=True):
    """Join layers of one shape type and one schema (the same fields, .prj
    and code page) into the new layer ``output``, in the order given, by
    the library's merge: their records' bytes are copied, and the index,
    the headers and the table's record count written anew.  The result is
    written under temporary names and renamed into place when complete;
    layers that differ are refused, naming the first difference.
    ``replace`` replaces an existing layer of that name; ``sync=False``
    skips flushing the new files to the disk first."""
    names = [os.fspath(p) for p in inputs]
    _shpio.merge_layers(os.fspath(output), names, replace=bool(replace), sync=bool(sync))
