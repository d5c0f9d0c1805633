"""Writer: what it writes, what pyshp reads of it, and what it refuses
(and then leaves unwritten)."""

import datetime
import io
import os

import pytest
import shapefile

import shpio
from layer_views import first_difference, layer_view, take_peer_m_range_where_ours_is_no_data


def write_both(tmp_path, build, shape_type=None):
    """Run the same pyshp program through both modules; pyshp reads both."""
    views = []
    for module in (shpio, shapefile):
        base = str(tmp_path / module.__name__)
        with module.Writer(base, shapeType=shape_type) as w:
            build(w)
        views.append(layer_view(shapefile, base))
    return views


PROGRAMS = {
    "values of every type": lambda w: (
        w.field("NAME", "C", 12),
        w.field("N", "N", 12),
        w.field("BIG", "N", 25),
        w.field("D", "N", 12, 3),
        w.field("F", "F", 9, 2),
        w.field("DATE", "D"),
        w.field("OK", "L"),
        w.null(),
        w.record("Ñandú", 42, 10**24 - 1, -3.25, 1.5, datetime.date(1898, 1, 30), True),
        w.null(),
        w.record(None, None, None, None, None, None, None),
        w.null(),
        w.record("x", True, -7, 2, 0, "19980130", 0),
        w.null(),
        w.record(NAME="named", OK=False, DATE=[1998, 1, 30]),
        w.null(),
        w.record("short"),
    ),
    "pyshp's manual: numbers of every precision": lambda w: (
        w.field("INT", "N"),
        w.field("LOWPREC", "N", decimal=2),
        w.field("MEDPREC", "N", decimal=10),
        w.field("HIGHPREC", "N", decimal=30),
        w.field("FTYPE", "F", decimal=10),
        w.field("LARGENR", "N", 101),
        w.field("TEXT", "C", "40"),
        w.null(),
        w.null(),
        w.record(INT=1.3217328, LOWPREC=1.3217328, MEDPREC=1.3217328, HIGHPREC=-3.2302e-25, FTYPE=1.3217328,
                 LARGENR=10**100, TEXT="World" * 8),
        w.record(None, None, None, None, None, None, None),
    ),
    "polygons with holes and unclosed rings": lambda w: (
        w.field("A", "C"),
        w.poly([[[0, 0], [0, 10], [10, 10], [10, 0]], [[2, 2], [4, 2], [4, 4], [2, 4], [2, 2]]]),
        w.record("a"),
        w.poly([[[20, 20], [20, 30], [30, 30], [20, 20]]]),
        w.record("b"),
    ),
    "lines, Z and M with gaps": lambda w: (
        w.field("A", "C"),
        w.linez([[[1, 5, 18], [5, 5, 20, 3], [5, 1, 7, None]], [[3, 2], [2, 6]]]),
        w.record("a"),
        w.null(),
        w.record("b"),
    ),
    "shapes from GeoJSON and from read shapes": lambda w: (
        w.field("A", "C"),
        w.shape({"type": "Polygon", "coordinates": [[(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)]]}),
        w.record("ccw ring, rewound"),
        w.shape({"type": "MultiPolygon", "coordinates": [[[(0, 0), (0, 5), (5, 5), (0, 0)]], [[(9, 9), (9, 8), (8, 8), (9, 9)]]]}),
        w.record("two"),
        w.shape(shapefile.Shape(shapefile.POLYGON, [(0, 0), (0, 2), (2, 2), (0, 0)], [0])),
        w.record("a pyshp Shape"),
    ),
}


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_pyshp_reads_what_the_writer_writes_as_pyshp_would_have_written_it(tmp_path, name):
    shape_type = {"lines, Z and M with gaps": shapefile.POLYLINEZ}.get(name)
    ours, theirs = write_both(tmp_path, PROGRAMS[name], shape_type)
    take_peer_m_range_where_ours_is_no_data(ours, theirs)
    assert first_difference(ours, theirs) is None


def test_null_shapes_before_the_first_typed_one_and_the_type_they_give(tmp_path):
    base = str(tmp_path / "t")
    with shpio.Writer(base) as w:
        w.field("A", "C")
        for k in range(3):
            w.null()
            w.record(str(k))
        w.point(1, 2)
        w.record("p")
    with shapefile.Reader(base) as r:
        assert r.shapeType == shapefile.POINT
        assert [s.shapeType for s in r.shapes()] == [0, 0, 0, 1]


@pytest.mark.parametrize(
    "fields, values, words",
    [
        ([("A", "C", 3)], ["four"], "wider than its 3"),
        ([("A", "C", 3)], ["ñña"], "wider than its 3"),  # bytes count, not characters
        ([("N", "N", 3)], [1234], "wider than its 3"),
        ([("N", "N", 6, 2)], [1234.5], "wider than its 6"),
        ([("D", "D")], ["2024-01-01"], "not a date"),
        ([("D", "D")], ["20241399"], "not a date"),
        ([("L", "L")], ["maybe"], "not a logical"),
        ([("N", "N", 5)], ["abc"], "not a number"),
        ([("A", "C", 3)], ["a", "b"], "2 values for 1 fields"),
    ],
)
def test_values_that_do_not_fit_are_refused_and_nothing_of_the_record_is_written(tmp_path, fields, values, words):
    base = str(tmp_path / "t")
    w = shpio.Writer(base, shapeType=shapefile.POINT)
    for f in fields:
        w.field(*f)
    w.point(0, 0)
    w.record(*[None] * len(fields))
    with pytest.raises(shpio.BadArgumentError) as e:
        w.record(*values)
    assert words in str(e.value)
    w.close()
    with shapefile.Reader(base) as r:
        assert len(r) == 1 and r.record(0) == [None] * len(fields) or r.record(0) == [""]


def test_field_names_and_schemas_that_would_be_cut_are_refused(tmp_path):
    w = shpio.Writer(str(tmp_path / "t"))
    with pytest.raises(shpio.BadArgumentError, match="1 to 10 bytes"):
        w.field("ELEVENCHARS", "C")
    w2 = shpio.Writer(str(tmp_path / "u"))
    w2.field("SAME", "C")
    w2.field("same", "N")
    with pytest.raises(shpio.BadArgumentError, match="given twice"):
        w2.record("x", 1)
    with pytest.raises(shpio.BadArgumentError):
        shpio.Writer(str(tmp_path / "v")).field("X", "Q")


def test_close_refuses_unequal_counts_as_pyshp_does(tmp_path):
    w = shpio.Writer(str(tmp_path / "t"))
    w.field("A", "C")
    w.point(1, 1)
    w.point(2, 2)
    w.record("only one")
    with pytest.raises(shpio.ShapefileException, match="number of records"):
        w.close()
    with shpio.Writer(str(tmp_path / "b"), autoBalance=True) as w:
        w.field("A", "C")
        w.point(1, 1)
        w.record("r")
        w.record("more")
        w.record("still")
    with shapefile.Reader(str(tmp_path / "b")) as r:
        # The point's empty record, then a null shape for each record after.
        assert r.numShapes == r.numRecords == 4
        assert [x[0] for x in r.records()] == ["", "r", "more", "still"]


def test_the_shape_type_must_match(tmp_path):
    with pytest.raises(shpio.ShapefileException, match="must match"):
        with shpio.Writer(str(tmp_path / "t"), shapeType=shapefile.POINT) as w:
            w.field("A", "C")
            w.poly([[[0, 0], [1, 1], [1, 0]]])


def test_file_like_targets_receive_the_files(tmp_path):
    shp, shx, dbf = io.BytesIO(), io.BytesIO(), io.BytesIO()
    with shpio.Writer(shp=shp, shx=shx, dbf=dbf) as w:
        w.field("A", "C")
        w.point(3, 4)
        w.record("x")
    with shapefile.Reader(shp=shp, shx=shx, dbf=dbf) as r:
        assert [list(p) for p in r.shape(0).points] == [[3.0, 4.0]] and r.record(0) == ["x"]
    with shpio.Writer(dbf=str(tmp_path / "only.dbf")) as w:
        w.field("A", "N", 5)
        w.record(5)
    assert os.listdir(tmp_path) == ["only.dbf"]
    with shapefile.Reader(dbf=str(tmp_path / "only.dbf")) as r:
        assert r.records() == [[5]]


def test_a_second_writer_of_the_same_layer_is_refused(tmp_path):
    base = str(tmp_path / "t")
    w = shpio.Writer(base)
    w.field("A", "C")
    w.point(0, 0)
    w.record("a")
    with pytest.raises(shpio.LayerLockedError) as e:
        other = shpio.Writer(base)
        other.field("A", "C")
        other.point(1, 1)
    assert base in str(e.value)
    w.close()


def test_the_encoding_is_named_in_a_cpg_so_readers_need_not_be_told(tmp_path):
    base = str(tmp_path / "t")
    with shpio.Writer(base, encoding="cp1251") as w:
        w.field("A", "C", 10)
        w.null()
        w.record("Привет")
    with open(base + ".cpg") as f:
        assert f.read() == "CP1251"
    with shpio.Reader(base) as r:
        assert r.record(0) == ["Привет"] and r.code_page_source == "cpg"
    with shapefile.Reader(base, encoding="cp1251") as r:
        assert r.record(0) == ["Привет"]
    with pytest.raises(UnicodeEncodeError):  # a text the encoding cannot hold is refused
        with shpio.Writer(str(tmp_path / "u"), encoding="ascii") as w:
            w.field("A", "C", 10)
            w.null()
            w.record("é")
