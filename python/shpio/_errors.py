"""The package's exceptions: pyshp's ShapefileException, and below it one
class per failure code of the library, each carrying the library's reason."""

__all__ = [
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
]


class ShapefileException(Exception):
    """Raised for every failure, as pyshp does: catch this to handle them all."""


class ShpioError(ShapefileException):
    """A failure the library reported.

    ``code`` is the library's failure code (``SHPIO_ERR_*``), ``name`` its
    short name ("damaged", "locked by another writer", ...) and ``reason``
    the one-line message that names the file and what is wrong with it.
    """

    code = 0
    name = "error"

    def __init__(self, reason, *args):
        super().__init__(reason, *args)
        self.reason = reason

    def __str__(self):
        return self.reason


class LayerNotFoundError(ShpioError, FileNotFoundError):
    """A file of the layer does not exist."""

    code = 1
    name = "not found"


class DamagedLayerError(ShpioError):
    """A file holds what its format does not allow."""

    code = 2
    name = "damaged"


class LayerLockedError(ShpioError):
    """Another update handle, in this process or another, holds the file."""

    code = 3
    name = "locked by another writer"


class NoSpaceError(ShpioError):
    """A full disk, a quota, a file-size limit, or the format's 2 GiB limit."""

    code = 4
    name = "no space"


class ReadOnlyError(ShpioError):
    """A write through a read-only layer, or on a read-only file system."""

    code = 5
    name = "read-only"


class OutOfMemoryError(ShpioError, MemoryError):
    """Memory ran out."""

    code = 6
    name = "out of memory"


class BadArgumentError(ShpioError, ValueError):
    """A value the layer cannot take (too wide for its field, of the wrong
    type, a record number out of range, ...)."""

    code = 7
    name = "bad argument"


class LayerIOError(ShpioError, OSError):
    """Any other failure of the system (access denied, a failing device)."""

    code = 8
    name = "I/O error"


class StaleFileError(ShpioError):
    """A file derived from the layer (its .rtx spatial index) describes
    another state of the layer."""

    code = 9
    name = "stale"


class MismatchError(ShpioError):
    """Layers that must agree do not: another shape type, another field,
    another coordinate system."""

    code = 10
    name = "mismatch"


_BY_CODE = {
    cls.code: cls
    for cls in (
        LayerNotFoundError,
        DamagedLayerError,
        LayerLockedError,
        NoSpaceError,
        ReadOnlyError,
        OutOfMemoryError,
        BadArgumentError,
        LayerIOError,
        StaleFileError,
        MismatchError,
    )
}


def from_code(code, reason):
    """The exception for a failure code of the library and its reason."""
    cls = _BY_CODE.get(code, LayerIOError)
    error = cls(reason)
    error.code = code
    return error
