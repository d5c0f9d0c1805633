"""check(): the library's findings on a layer, in the words of shpio check."""

import os
import struct
import subprocess

import pytest

import shpio


def write_parcels(base):
    with shpio.Writer(base, shapeType=shpio.POLYGON) as w:
        w.field("ID", "N", 4, 0)
        w.field("SEEN", "D")
        w.poly([[(0, 0), (0, 10), (10, 10), (10, 0), (0, 0)], [(2, 2), (4, 2), (4, 4), (2, 4), (2, 2)]])
        w.record(1, "20200101")
        w.poly([[(20, 0), (20, 5), (25, 5), (25, 0), (20, 0)]])
        w.record(2, "20200102")


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def tool_lines(base):
    """The problem lines of shpio check, when the build gives the tool."""
    tool = os.environ.get("SHPIO_TOOL")
    if not tool:
        return None
    r = subprocess.run([tool, "check", base], capture_output=True)
    return r.stdout.decode("utf-8", "surrogateescape").splitlines()[:-1]


def test_a_sound_layer_has_no_findings(tmp_path):
    base = str(tmp_path / "parcels")
    write_parcels(base)
    assert shpio.check(base) == []
    assert shpio.check(base + ".shp") == []


def test_a_damaged_layer_gives_the_findings_of_the_tool(tmp_path):
    base = str(tmp_path / "parcels")
    write_parcels(base)
    patch(base + ".shp", 100, struct.pack(">i", 7))  # record 0's number
    patch(base + ".shp", 100 + 8 + 4, struct.pack("<d", 5.0))  # record 0's box: X min
    with open(base + ".dbf", "r+b") as f:
        data = bytearray(f.read())
        header = struct.unpack("<H", data[8:10])[0]
        size = struct.unpack("<H", data[10:12])[0]
        data[header] = ord("*")  # row 0 deleted
        data[header + size + 5 : header + size + 13] = b"20231345"  # row 1's date
        f.seek(0)
        f.write(data)
    with open(base + ".cpg", "w") as f:
        f.write("NO-SUCH-PAGE\n")
    shp, dbf, cpg = base + ".shp", base + ".dbf", base + ".cpg"
    found = shpio.check(base)
    assert [tuple(p[:4]) for p in found] == [
        ("problem", cpg, -1, "names no code page the tool knows (NO-SUCH-PAGE)"),
        ("problem", shp, 0, "its header gives record number 7, expected 1"),
        ("problem", shp, 0, "its box (x 5 .. 10, y 0 .. 10) does not contain its vertices (x 0 .. 10, y 0 .. 10)"),
        ("problem", dbf, 1,
         'field SEEN holds "20231345", which is no day of the calendar; geojson writes null, csv an empty cell'),
        ("note", dbf, -1, "1 record is marked deleted; the outputs leave them out (--include-deleted keeps them)"),
    ]
    assert str(found[1]) == shp + ": record 0: its header gives record number 7, expected 1"
    assert found[-1].line == dbf + ": note: " + found[-1].message
    lines = tool_lines(base)
    if lines is not None:
        assert [p.line for p in found] == lines


def test_a_layer_without_its_index_is_checked_through_a_scan(tmp_path):
    base = str(tmp_path / "parcels")
    write_parcels(base)
    os.remove(base + ".shx")
    found = shpio.check(base)
    assert [p.line for p in found] == [base + ".shx: missing (shpio recover " + base + ".shp writes one)"]


def test_a_layer_without_a_shp_cannot_be_checked(tmp_path):
    with pytest.raises(shpio.LayerNotFoundError, match="no such file"):
        shpio.check(str(tmp_path / "nothing"))
