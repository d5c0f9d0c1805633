"""shpio: read, create and update ESRI shapefiles through the shpio library.

pyshp's interface (``import shpio as shapefile`` runs pyshp programs), with
more on top: updates in place (Editor), recovery after a crash (recover), coordinates and table columns as
NumPy arrays (Reader.read_arrays, Reader.columns, Reader.to_pandas), bulk
writes from arrays (Writer.write_arrays, Writer.write_columns), and
exceptions that carry the library's failure reason.  The manual is
docs/python.md.
"""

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
