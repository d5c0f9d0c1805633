"""What is wrong with a layer, file by file and record by record."""

import os
from typing import NamedTuple

from . import _shpio
from ._errors import from_code

__all__ = ["Problem", "check"]


class Problem(NamedTuple):
    """One finding of check()."""

    severity: str  # "problem", or "note" for something worth knowing that is not wrong
    file: str  # the file it concerns, as named from the layer given: "roads.shp"
    record: int  # the shape or row (from 0) it concerns, or -1 for the file as a whole
    message: str  # what was found: "ring 0 is not closed (its last vertex is not its first)"
    line: str  # the whole line, as ``shpio check`` prints it

    def __str__(self):
        return self.line


def _text(b):
    return b.decode("utf-8", "surrogateescape")


def check(layer):
    """Find what is wrong with a layer, reading it only, with the library's
    check (``shpio check LAYER`` but for the checks that need PROJ): the .prj
    and .cpg, the .shp and .shx headers against each other and the files'
    sizes, every record (its index entry, header, length, type, box, parts,
    and the closure and winding of polygon rings), records that overlap,
    header bounds against the records, and the .dbf (header lengths, record
    count against the shapes, numbers and dates no reader can take, rows
    marked deleted).  Returns a list of Problem in the order of the checks,
    empty for a sound layer; texts are those ``shpio check`` prints.  A
    damaged file is a finding; raises the library's reason only when the
    layer cannot be checked at all (no .shp: LayerNotFoundError; a file that
    cannot be opened or read: LayerIOError)."""
    name = os.fspath(layer)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    d = _shpio.check(name)
    if not d["ok"]:
        raise from_code(d["code"], d["reason"] or "%s: cannot be checked" % name)
    return [
        Problem(severity, _text(file), record, _text(message), _text(line))
        for severity, file, record, message, line in d["findings"]
    ]
