"""Coordinates and columns as NumPy arrays, the DataFrame, and bulk writes
from arrays, checked against what the pyshp-shaped calls give."""

import datetime

import numpy as np
import pytest
import shapefile

import shpio
from conftest import write_dbf, write_pyshp_layer


@pytest.fixture(scope="module")
def layers(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arrays")
    return {t: write_pyshp_layer(str(folder / ("t%d" % t)), t, 50, t) for t in (1, 13, 15, 28)}


@pytest.mark.parametrize("shape_type", [1, 13, 15, 28])
def test_arrays_hold_what_the_shapes_hold(layers, shape_type):
    with shpio.Reader(layers[shape_type]) as r:
        shapes = r.shapes()
        a = r.read_arrays()
        assert len(a) == len(shapes) == 50
        assert a.record_vertex[-1] == len(a.x) == sum(len(s.points) for s in shapes)
        for j, s in enumerate(shapes):
            v0, v1 = a.record_vertex[j], a.record_vertex[j + 1]
            assert a.types[j] == s.shapeType and a.records[j] == s.oid
            assert [tuple(p) for p in s.points] == list(zip(a.x[v0:v1], a.y[v0:v1]))
            assert np.array_equal(s.xy, np.column_stack((a.x[v0:v1], a.y[v0:v1])))
            parts = a.part_vertex[a.record_part[j] : a.record_part[j + 1]] - v0
            assert list(s.parts) == list(parts)
            if hasattr(s, "bbox"):
                assert list(s.bbox) == list(a.bounds[j])
            if hasattr(s, "z"):
                assert list(s.z) == list(a.z[v0:v1]) == list(s.z_array)
            if hasattr(s, "m"):
                m = [None if v is None else v for v in s.m]
                assert [None if np.isnan(v) else v for v in s.m_array] == m
        part = r.read_arrays(10, 20)
        assert list(part.records) == list(range(10, 20)) and part.record_vertex[0] == 0


def test_shapes_viewing_arrays_keep_pyshp_behaviour_when_changed(layers):
    with shpio.Reader(layers[15]) as r:
        s = r.shape(3)
        z = list(s.z)
        s.points = s.points[:-1] + [s.points[0]]  # a change detaches the shape from the arrays
        assert list(s.z) == z and s.parts == r.shape(3).parts


def test_columns_have_the_schema_dtypes_and_mask_nulls(tmp_path):
    path = write_dbf(
        str(tmp_path / "t.dbf"),
        [("I", "N", 6, 0), ("W", "N", 20, 0), ("F", "N", 8, 2), ("D", "D", 8, 0), ("L", "L", 1, 0), ("C", "C", 5, 0)],
        [
            (b" ", [b"12", b"12345678901234567890", b"1.50", b"20240229", b"T", b"ab"]),
            (b" ", [b"*", b"", b"", b"00000000", b"?", b""]),
            (b" ", [b"-7", b"-1", b"nan", b"20241399", b"f", b" c "]),
        ],
    )
    with shpio.Reader(dbf=path) as r:
        c = r.columns()
        rows = r.records()
    assert c["I"].dtype == np.int64 and list(c["I"].mask) == [False, True, False] and c["I"][2] == -7
    assert c["W"].dtype == object and c["W"][0] == 12345678901234567890 and c["W"].mask[1]
    assert c["F"].dtype == np.float64 and c["F"][0] == 1.5 and np.isnan(c["F"].data[2]) and c["F"].mask[1]
    assert c["D"].dtype == np.dtype("datetime64[D]") and c["D"][0] == np.datetime64("2024-02-29")
    assert list(c["D"].mask) == [False, True, True]  # an impossible date is missing in the column (a text in records)
    assert rows[2][3] == "20241399"
    assert c["L"].dtype == bool and list(c["L"].mask) == [False, True, False] and not c["L"][2]
    assert list(c["C"]) == ["ab", "", "c"] and not isinstance(c["C"], np.ma.MaskedArray)
    for k, name in ((0, "I"), (2, "F"), (4, "L")):  # where both have a value, it is the same
        for j, row in enumerate(rows):
            value = row[k]
            if value is None:
                assert np.ma.getmaskarray(c[name])[j]
            elif value == value:
                assert c[name][j] == value


def test_the_dataframe_uses_nullable_dtypes(tmp_path):
    pd = pytest.importorskip("pandas")
    path = write_dbf(
        str(tmp_path / "t.dbf"),
        [("I", "N", 6, 0), ("L", "L", 1, 0), ("D", "D", 8, 0), ("OLD", "D", 8, 0)],
        [(b" ", [b"1", b"T", b"20200101", b"15000101"]), (b" ", [b"", b"", b"", b"00000000"])],
    )
    with shpio.Reader(dbf=path) as r:
        df = r.to_pandas()
        tail = r.to_pandas(fields=["I"], start=1)
    assert str(df["I"].dtype) == "Int64" and df["I"].isna().tolist() == [False, True]
    assert str(df["L"].dtype) == "boolean"
    assert df["D"].dtype == np.dtype("datetime64[ns]") and pd.isna(df["D"][1])
    assert df["OLD"][0] == datetime.date(1500, 1, 1)  # outside what datetime64[ns] holds: dates kept as objects
    assert list(tail.index) == [1] and list(tail.columns) == ["I"]


def test_bulk_writes_from_arrays_read_back_through_pyshp(tmp_path):
    pd = pytest.importorskip("pandas")
    n = 1000
    rng = np.random.default_rng(3)
    x, y = rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)
    ids = np.arange(n, dtype=np.int64)
    share = np.ma.MaskedArray(rng.uniform(0, 1, n).round(4), mask=ids % 10 == 0)
    names = np.array(["n%d" % i for i in range(n)], dtype=object)
    days = np.datetime64("2000-01-01") + ids.astype("timedelta64[D]")
    base = str(tmp_path / "bulk")
    with shpio.Writer(base, shapeType=shapefile.POINT) as w:
        w.field("ID", "N", 10)
        w.field("SHARE", "N", 10, 4)
        w.field("NAME", "C", 8)
        w.field("DAY", "D")
        w.field("OK", "L")
        assert w.write_arrays(x=x, y=y) == n
        assert w.write_columns({"ID": ids, "SHARE": share, "NAME": names, "DAY": days, "OK": ids % 2 == 0}) == n
    with shapefile.Reader(base) as r:
        assert [tuple(s.points[0]) for s in r.shapes()] == list(zip(x, y))
        rec = r.records()
        assert [row[0] for row in rec] == list(range(n))
        assert [row[1] for row in rec] == [None if m else v for v, m in zip(share.data, share.mask)]
        assert rec[5][2:] == ["n5", datetime.date(2000, 1, 6), False]
    frame = shpio.Reader(base).to_pandas()
    base2 = str(tmp_path / "from_frame")
    with shpio.Writer(base2, shapeType=shapefile.POINT) as w:
        for f in shpio.Reader(base).fields[1:]:
            w.field(*f)
        w.write_arrays(shpio.Reader(base).read_arrays())
        w.write_columns(frame)
    assert shapefile.Reader(base2).records() == shapefile.Reader(base).records()
    assert isinstance(frame, pd.DataFrame)


def test_polygons_from_arrays_and_their_parts(tmp_path):
    x = np.array([0, 0, 10, 10, 0, 2, 4, 4, 2, 2, 20, 20, 30, 20], dtype=float)
    y = np.array([0, 10, 10, 0, 0, 2, 2, 4, 4, 2, 20, 30, 30, 20], dtype=float)
    base = str(tmp_path / "polys")
    with shpio.Writer(base, shapeType=shapefile.POLYGON) as w:
        w.field("A", "C")
        w.write_arrays(x=x, y=y, record_vertex=[0, 10, 14], record_part=[0, 2, 3], part_vertex=[0, 5, 10, 14])
        w.record("with hole")
        w.record("triangle")
    with shapefile.Reader(base) as r:
        assert list(r.shape(0).parts) == [0, 5] and list(r.shape(1).parts) == [0]
        assert r.shape(1).points == [(20.0, 20.0), (20.0, 30.0), (30.0, 30.0), (20.0, 20.0)]


@pytest.mark.parametrize(
    "arrays, words",
    [
        (dict(x=[0.0, 1.0], y=[0.0]), "differ in length"),
        (dict(x=[0.0, 1.0], y=[0.0, 1.0], record_vertex=[0, 3]), "outside the array"),
        (dict(x=[0.0, 1.0], y=[0.0, 1.0], record_vertex=[0, 2, 1]), "below the one before"),
        (dict(x=[0.0, 1.0, 2.0], y=[0.0, 1.0, 2.0], record_vertex=[0, 3], record_part=[0, 2], part_vertex=[2, 0, 3]), "ascend"),
    ],
)
def test_arrays_that_do_not_add_up_are_refused_before_anything_is_written(tmp_path, arrays, words):
    base = str(tmp_path / "t")
    w = shpio.Writer(base, shapeType=shapefile.POLYLINE)
    w.field("A", "C")
    with pytest.raises(shpio.BadArgumentError, match=words):
        w.write_arrays(**arrays)
    assert w.shpNum == 0
    w.close()
    assert shapefile.Reader(base).numShapes == 0


def test_columns_refuse_values_too_wide_before_writing(tmp_path):
    base = str(tmp_path / "t")
    w = shpio.Writer(dbf=base + ".dbf")
    w.field("N", "N", 3)
    with pytest.raises(shpio.BadArgumentError, match="wider than its 3"):
        w.write_columns({"N": np.array([1, 22, 4444])})
    w.write_columns({"N": np.array([1, 22, -99])})
    w.close()
    assert shapefile.Reader(dbf=base + ".dbf").records() == [[1], [22], [-99]]
