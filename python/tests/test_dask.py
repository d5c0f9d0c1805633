"""shpio.dask: layers as Dask DataFrames partitioned by record ranges, read
on the local scheduler and on a small cluster of worker processes, and
written back as one layer through the library's merge."""

import datetime
import os

import numpy as np
import pytest

import shpio

dd = pytest.importorskip("dask.dataframe", reason="Debian python3-dask")
pd = pytest.importorskip("pandas")
import shpio.dask as sdask  # noqa: E402

FIELDS = [("NAME", "C", 12, 0), ("POP", "N", 9, 0), ("SHARE", "N", 10, 3), ("SEEN", "D", 8, 0), ("OK", "L", 1, 0)]


def write_parcels(base, n=57, x0=0.0, fields=FIELDS):
    """n squares along x, some null shapes, values with nulls of every kind,
    every seventh record deleted."""
    with shpio.Writer(base, shapeType=shpio.POLYGON) as w:
        for f in fields:
            w.field(*f)
        for i in range(n):
            if i % 11 == 4:
                w.null()
            else:
                x = x0 + i
                w.poly([[[x, 0], [x, 1], [x + 1, 1], [x + 1, 0], [x, 0]]])
            values = [
                None if i % 5 == 2 else "p%d" % i,
                None if i % 4 == 1 else i * 10,
                None if i % 6 == 3 else i / 8,
                None if i % 3 == 0 else datetime.date(2000 + i % 20, 1 + i % 12, 1 + i % 27),
                [True, False, None][i % 3],
            ]
            w.record(*values[: len(fields)])
    with shpio.Editor(base) as e:
        for i in range(0, n, 7):
            e.delete(i)
    return base


def expected_frame(base):
    """The layer as one process reads it: the table, without the deleted
    records, with each record's geometry as WKB."""
    with shpio.Reader(base) as r:
        frame = r.to_pandas()
        deleted = r.deleted()
        shapes = r.shapes()
        geometry = [s.__geo_interface__ if s.shapeType != 0 else None for s in shapes]
    frame["geometry"] = geometry
    return frame[~deleted]


def geo(value):
    return None if value is None else value.__geo_interface__


@pytest.fixture
def parcels(tmp_path):
    return write_parcels(str(tmp_path / "parcels"))


def test_partitions_are_record_ranges_with_known_divisions_and_typed_columns(parcels):
    ddf = sdask.read_layer(parcels, partition_rows=10, geometry="geojson")
    assert ddf.npartitions == 6
    assert ddf.divisions == (0, 10, 20, 30, 40, 50, 56)
    assert dict(ddf.dtypes) == {
        "NAME": np.dtype(object), "POP": pd.Int64Dtype(), "SHARE": np.dtype("float64"),
        "SEEN": np.dtype("datetime64[ns]"), "OK": pd.BooleanDtype(), "geometry": np.dtype(object)}
    got = ddf.compute()
    want = expected_frame(parcels)
    assert list(got.index) == list(want.index)
    assert got.index.name == "record"
    for name in ("NAME", "POP", "SHARE", "SEEN", "OK"):
        pd.testing.assert_series_equal(got[name], want[name].astype(got[name].dtype), check_names=False,
                                       check_index=False)
    assert got["geometry"].tolist() == want["geometry"].tolist()
    # Every partition agrees with the meta.
    for k in range(ddf.npartitions):
        part = ddf.get_partition(k).compute()
        assert list(part.dtypes) == list(ddf.dtypes)


def test_geometry_as_wkb_shapely_xy_and_none(parcels, tmp_path):
    wkb = sdask.read_layer(parcels, geometry="wkb", columns=["POP"]).compute()
    assert list(wkb.columns) == ["POP", "geometry"]
    assert wkb["geometry"].map(lambda b: b is None or isinstance(b, bytes)).all()
    assert sdask.read_layer(parcels, geometry=None).compute().columns.tolist() == ["NAME", "POP", "SHARE", "SEEN", "OK"]
    shapely = pytest.importorskip("shapely.wkb", reason="Debian python3-shapely")
    shapes = sdask.read_layer(parcels, geometry="shapely", partition_rows=9).compute()
    areas = [None if g is None else g.area for g in shapes["geometry"]]
    assert areas == [None if b is None else shapely.loads(b).area for b in wkb["geometry"]]
    assert all(a in (None, 1.0) for a in areas)
    points = str(tmp_path / "points")
    with shpio.Writer(points, shapeType=shpio.POINT) as w:
        w.field("ID", "N", 5)
        w.write_arrays(x=np.arange(10.0), y=-np.arange(10.0))
        w.write_columns({"ID": np.arange(10)})
    xy = sdask.read_layer(points, geometry="xy", partition_rows=3).compute()
    assert xy["x"].tolist() == list(np.arange(10.0)) and xy["y"].tolist() == list(-np.arange(10.0))
    with pytest.raises(shpio.BadArgumentError, match="geometry='xy'"):
        sdask.read_layer(parcels, geometry="xy")


def test_bbox_leaves_out_the_partitions_without_a_match(parcels):
    ddf = sdask.read_layer(parcels, partition_rows=10, bbox=(21.5, 0, 33.5, 1), geometry=None)
    assert ddf.npartitions == 2
    got = ddf.compute()
    with shpio.Reader(parcels) as r:
        found = [i for i in r.search((21.5, 0, 33.5, 1)) if not r.deleted()[i]]
    assert list(got.index) == found


def test_several_layers_read_as_one_frame_and_differing_fields_name_the_layer(tmp_path):
    a = write_parcels(str(tmp_path / "a"), n=12)
    b = write_parcels(str(tmp_path / "b"), n=8, x0=100)
    ddf = sdask.read_layer(str(tmp_path / "*.shp"), partition_rows=5, geometry=None)
    assert ddf.npartitions == 5 and ddf.known_divisions
    got = ddf.compute()
    assert got["layer"].tolist().count(a) == len(expected_frame(a))
    assert got[got["layer"] == b]["record"].tolist() == list(expected_frame(b).index)
    c = write_parcels(str(tmp_path / "c"), n=3, fields=FIELDS[:2] + [("EXTRA", "C", 8, 0)])
    with pytest.raises(shpio.ShapefileException, match=r"c: its fields .* are not those of .*a"):
        sdask.read_layer([a, c])
    united = sdask.read_layer([a, c], unite=True, geometry=None).compute()
    assert list(united.columns) == ["layer", "record", "NAME", "POP", "SHARE", "SEEN", "OK", "EXTRA"]
    assert united[united["layer"] == c]["SHARE"].isna().all()


def test_to_layer_writes_parts_and_merges_them_into_a_layer_that_reads_back_equal(parcels, tmp_path):
    ddf = sdask.read_layer(parcels, partition_rows=10, geometry="shapely")
    out = str(tmp_path / "merged")
    sdask.to_layer(ddf, out)
    back = sdask.read_layer(out, geometry="shapely").compute()
    want = ddf.compute()
    assert len(back) == len(want)
    for name in ("NAME", "POP", "SEEN", "OK"):
        assert back[name].tolist() == want[name].tolist(), name
    assert np.allclose(back["SHARE"].fillna(-1), want["SHARE"].fillna(-1))
    assert [geo(g) for g in back["geometry"]] == [geo(g) for g in want["geometry"]]
    assert not [p for p in os.listdir(tmp_path) if "~parts" in p]


def test_a_failed_partition_leaves_nothing_under_the_output_name(parcels, tmp_path):
    ddf = sdask.read_layer(parcels, partition_rows=10, geometry="wkb")

    def fail_on_the_third(frame, partition_info=None):
        if partition_info is not None and partition_info["number"] == 2:
            raise RuntimeError("partition 2 fails")
        return frame

    broken = ddf.map_partitions(fail_on_the_third, meta=ddf._meta)
    out = str(tmp_path / "out")
    with pytest.raises(RuntimeError, match="partition 2 fails"):
        sdask.to_layer(broken, out, fields=[("POP", "N", 9, 0)], shape_type=shpio.POLYGON)
    assert sorted(os.listdir(tmp_path)) == sorted(p for p in os.listdir(tmp_path) if p.startswith("parcels"))


def _asan_preloaded():
    return "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(_asan_preloaded(), reason="worker processes under the preloaded sanitizer runtime are slow")
def test_a_local_cluster_of_worker_processes_reads_and_writes_as_one_process_does(parcels, tmp_path):
    distributed = pytest.importorskip("distributed", reason="Debian python3-distributed")
    single = sdask.read_layer(parcels, partition_rows=8, geometry="wkb").compute(scheduler="sync")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        ddf = sdask.read_layer(parcels, partition_rows=8, geometry="wkb")
        future = client.compute(ddf)
        got = future.result(timeout=120)
        pd.testing.assert_frame_equal(got, single)
        # The tasks ran on the workers, which kept their results.
        assert len(client.run(lambda: 1)) == 2
        out = str(tmp_path / "cluster_out")
        sdask.to_layer(ddf, out)
    back = sdask.read_layer(out, geometry="wkb").compute(scheduler="sync")
    assert back["POP"].tolist() == single["POP"].tolist()
    assert back["geometry"].tolist() == single["geometry"].tolist()


def test_building_the_graph_reads_the_headers_alone_and_ships_paths_and_ranges(parcels, monkeypatch):
    opened = []
    open_range = shpio._shpio.ShapeFile.open_range

    def spy(path, start, count):
        opened.append((start, count))
        return open_range(path, start, count)

    monkeypatch.setattr(shpio._shpio.ShapeFile, "open_range", staticmethod(spy))
    monkeypatch.setattr(shpio._shpio.ShapeFile, "open", staticmethod(lambda *a, **k: pytest.fail("a whole index")))
    ddf = sdask.read_layer(parcels, partition_rows=10, geometry="wkb")
    assert opened == [(0, 0)], "the graph opens an empty range: the two headers"
    repr(ddf), ddf.npartitions, ddf.dtypes  # all known without reading a record
    assert opened == [(0, 0)]
    import pickle

    graph = dict(ddf.__dask_graph__())
    assert len(graph) == 6
    assert len(pickle.dumps(graph)) < 16 * 1024, "tasks carry a path, a range and the options"
    ddf.get_partition(3).compute(scheduler="sync")
    assert opened[1:] == [(30, 10)], "a task reads its own range"
