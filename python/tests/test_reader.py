"""Reader beyond the corpus: the pyshp calls with their options, file-like
objects, deleted records, texts, and failures that carry the library's
reason."""

import io
import os
import threading

import pytest
import shapefile

import shpio
from conftest import write_dbf, write_pyshp_layer
from layer_views import canon, first_difference, reader_view


@pytest.fixture(scope="module")
def polygons(tmp_path_factory):
    return write_pyshp_layer(str(tmp_path_factory.mktemp("reader") / "polys"), shapefile.POLYGON, 60, 5)


@pytest.fixture(scope="module")
def points(tmp_path_factory):
    return write_pyshp_layer(str(tmp_path_factory.mktemp("reader") / "points"), shapefile.POINT, 60, 6)


def outcome(call, reader):
    try:
        return call(reader)
    except Exception as e:  # both must refuse alike (shpio's exceptions are pyshp's kind)
        return ("raises", isinstance(e, Exception))


def both(path, call):
    with shpio.Reader(path) as ours, shapefile.Reader(path) as theirs:
        return outcome(call, ours), outcome(call, theirs)


@pytest.mark.parametrize(
    "call",
    [
        lambda r: [(x.oid, canon(list(x))) for x in r.records(fields=["OK", "NAME"])],
        lambda r: canon(r.record(-1).as_dict()),
        lambda r: (r.record(3)["NAME"], r.record(3).NAME, r.record(3)[0], r.record(3)[1:3]),
        lambda r: [(sr.shape.oid, canon(list(sr.record))) for sr in r.shapeRecords(fields=["SEEN"])],
        lambda r: canon(r.shapeRecord(4).__geo_interface__),
        lambda r: canon(r.__geo_interface__),
        lambda r: canon(r.shapes().__geo_interface__["type"]),
        lambda r: [sr.record.oid for sr in r],
        lambda r: (r.shape(5, bbox=[1000, 1000, 1001, 1001]), r.shape(-1).oid),
    ],
)
def test_pyshp_calls_with_their_options(polygons, call):
    ours, theirs = both(polygons, call)
    assert first_difference(ours, theirs) is None


def test_iter_records_takes_a_range(polygons):
    with shpio.Reader(polygons) as r:
        every = r.records(fields=["COUNT"])
        assert [x.oid for x in r.iterRecords(fields=["COUNT"], start=7, stop=23)] == list(range(7, 23))
        assert list(r.iterRecords(fields=["COUNT"], start=7, stop=23)) == every[7:23]
        assert [x.oid for x in r.iterRecords(start=-5)] == list(range(55, 60))


def test_bbox_queries_give_the_shapes_whose_box_meets_it(polygons):
    # pyshp also gives the null shapes; shpio gives only shapes that have a
    # box, and meets it.
    box = [-50.0, -30.0, 40.0, 30.0]
    with shpio.Reader(polygons) as r:
        expected = [
            s.oid
            for s in r.shapes()
            if s.shapeType and s.bbox[0] <= box[2] and s.bbox[2] >= box[0] and s.bbox[1] <= box[3] and s.bbox[3] >= box[1]
        ]
        assert 0 < len(expected) < 50
        assert [s.oid for s in r.iterShapes(bbox=box)] == expected
        assert [s.oid for s in r.shapes(bbox=box)] == expected
        assert [sr.record.oid for sr in r.iterShapeRecords(fields=["NAME"], bbox=box)] == expected
        assert list(r.read_arrays(bbox=box).records) == expected
        with shapefile.Reader(polygons) as theirs:
            assert [s.oid for s in theirs.iterShapes(bbox=box) if s.shapeType] == expected


def test_bbox_queries_on_points_match_the_box(points):
    # Points on the box's edges are inside it; null shapes never match.
    with shpio.Reader(points) as r:
        everything = r.shapes()
        box = [-60.0, -40.0, 60.0, 40.0]
        inside = [
            s.oid for s in everything if s.points and box[0] <= s.points[0][0] <= box[2] and box[1] <= s.points[0][1] <= box[3]
        ]
        assert [s.oid for s in r.iterShapes(bbox=box)] == inside
        assert list(r.read_arrays(bbox=box).records) == inside
        edge = everything[0].points[0]
        assert [s.oid for s in r.iterShapes(bbox=[edge[0], edge[1], edge[0], edge[1]])] == [0]


class Unseekable(io.RawIOBase):
    """A pipe-like stream: read() only."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)


class Failing(io.RawIOBase):
    """A seekable file whose reads fail past its header."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self._data.seek(offset, whence)

    def readinto(self, b):
        if self._data.tell() >= 100:
            raise OSError("the device went away")
        return self._data.readinto(b)


def test_file_like_objects_read_as_the_files(polygons):
    def data(ext):
        with open(polygons + ext, "rb") as f:
            return f.read()

    with shapefile.Reader(polygons) as theirs:
        expected = reader_view(theirs)
    kinds = [
        lambda ext: io.BytesIO(data(ext)),  # its buffer, no copy
        lambda ext: data(ext),  # bytes
        lambda ext: memoryview(bytearray(data(ext))),
        lambda ext: open(polygons + ext, "rb"),  # seek and readinto, under the GIL
        lambda ext: Unseekable(data(ext)),  # read once, whole
    ]
    for make in kinds:
        with shpio.Reader(shp=make(".shp"), shx=make(".shx"), dbf=make(".dbf")) as ours:
            assert first_difference(reader_view(ours), expected) is None
    with shpio.Reader(dbf=io.BytesIO(data(".dbf"))) as table_only:
        assert table_only.shapeType is None and len(table_only) == 60
        with pytest.raises(shpio.ShapefileException):
            table_only.shape(0)
    with shpio.Reader(dbf=polygons + ".dbf") as by_path:
        assert len(by_path.records()) == 60
    with shpio.Reader(shp=open(polygons + ".shp", "rb"), shx=polygons + ".shx") as mixed:
        assert len(mixed.shapes()) == 60


def test_streams_that_fail_or_hold_no_layer_say_so(polygons):
    with open(polygons + ".shp", "rb") as f:
        shp = f.read()
    with open(polygons + ".shx", "rb") as f:
        shx = f.read()
    with shpio.Reader(shp=Failing(shp), shx=shx) as r:
        with pytest.raises(shpio.ShpioError):
            r.shapes()
    with pytest.raises(shpio.DamagedLayerError):
        shpio.Reader(shp=shp[:50], shx=shx)
    named = open(polygons + ".shp", "rb")
    with pytest.raises(shpio.ShpioError) as e:
        shpio.Reader(shp=named, shx=b"not an index")
    assert "polys.shx" in str(e.value)


def test_deleted_records_are_hidden_as_pyshp_hides_them(tmp_path):
    path = write_dbf(str(tmp_path / "t.dbf"), [("A", "C", 3, 0)], [(b" ", [b"one"]), (b"*", [b"two"]), (b" ", [b"six"])])
    with shpio.Reader(dbf=path) as r:
        assert len(r) == 3
        assert r.record(1) is None
        assert [list(x) for x in r.records()] == [["one"], ["six"]]
        assert [x.oid for x in r.iterRecords()] == [0, 2]
        assert list(r.deleted()) == [False, True, False]
        assert list(r.columns()["A"]) == ["one", "two", "six"]


def test_texts_decode_with_the_encoding_asked_for(tmp_path):
    path = write_dbf(str(tmp_path / "t.dbf"), [("A", "C", 6, 0)], [(b" ", ["Ñandú".encode("latin-1")])])
    with shpio.Reader(dbf=path, encoding="latin-1") as r:
        assert r.record(0)[0] == "Ñandú"
    with shpio.Reader(dbf=path, encoding="ascii", encodingErrors="replace") as r:
        assert r.record(0)[0] == "\ufffdand\ufffd"
    with shpio.Reader(dbf=path) as r:  # no .cpg, no language driver: UTF-8, bytes that are none read as Latin-1
        assert r.record(0)[0] == "Ñandú" and r.encoding == "UTF-8" and r.code_page_source == "default"
    with shapefile.Reader(dbf=path) as r, pytest.raises(UnicodeDecodeError):
        r.record(0)


@pytest.mark.parametrize(
    "cpg, driver, text, code_page, source",
    [
        (b"1251", 0, "Привет".encode("cp1251"), "CP1251", "cpg"),
        (b"ANSI 1252\r\n", 0x26, "café".encode("cp1252"), "CP1252", "cpg"),
        (None, 0x26, "Привет".encode("cp866"), "CP866", "language driver"),
        (b"nonsense", 0x57, "café".encode("cp1252"), "CP1252", "language driver"),
        (None, 0, "日本".encode("utf-8"), "UTF-8", "default"),
    ],
)
def test_code_pages_from_the_cpg_and_the_language_driver(tmp_path, cpg, driver, text, code_page, source):
    write_dbf(str(tmp_path / "t.dbf"), [("A", "C", 12, 0)], [(b" ", [text])], language_driver=driver)
    if cpg is not None:
        with open(str(tmp_path / "t.cpg"), "wb") as f:
            f.write(cpg)
    with shpio.Reader(str(tmp_path / "t")) as r:
        assert (r.encoding, r.code_page_source) == (code_page, source)
        assert r.record(0)[0] == text.decode(code_page)
    with shpio.Editor(str(tmp_path / "t")) as e:  # writes go out in the same code page
        e.set_record(0, "ещё" if code_page in ("CP1251", "CP866") else "déjà")
    with shpio.Reader(str(tmp_path / "t")) as r:
        assert r.record(0)[0] in ("ещё", "déjà")


def test_an_unreadable_cpg_is_an_error_not_a_missing_one(tmp_path):
    path = write_dbf(str(tmp_path / "t.dbf"), [("A", "C", 3, 0)], [(b" ", [b"abc"])])
    os.mkdir(str(tmp_path / "t.cpg"))  # there, and no file to read (as a file without permission, also for root)
    with pytest.raises(shpio.LayerIOError, match="t.cpg"):
        shpio.Reader(path)
    with shpio.Reader(path, encoding="ascii") as r:  # told the encoding, the .cpg is not needed
        assert r.record(0) == ["abc"]


def test_missing_and_damaged_layers_raise_with_the_reason(tmp_path, polygons):
    with pytest.raises(shpio.LayerNotFoundError) as e:
        shpio.Reader(str(tmp_path / "nothing"))
    assert isinstance(e.value, FileNotFoundError) and isinstance(e.value, shapefile.ShapefileException.__mro__[1])
    assert isinstance(e.value, shpio.ShapefileException)

    # A record that claims more vertices than it holds: the record, not the layer, fails.
    base = str(tmp_path / "broken")
    for ext in (".shp", ".shx", ".dbf"):
        with open(polygons + ext, "rb") as f, open(base + ext, "wb") as g:
            g.write(f.read())
    with shpio.Reader(base) as r:
        assert not r.read_arrays(2, 3).damaged.any()  # readable before the damage
    with open(base + ".shx", "rb") as f:
        shx = f.read()
    record_offset = int.from_bytes(shx[100 + 8 * 2 : 104 + 8 * 2], "big") * 2
    with open(base + ".shp", "r+b") as f:
        f.seek(record_offset + 8 + 40)  # the record's part count
        f.write((1 << 30).to_bytes(4, "little"))
    with shpio.Reader(base) as r:
        assert r.shape(1).oid == 1
        with pytest.raises(shpio.DamagedLayerError) as e:
            r.shape(2)
        assert isinstance(e.value, shpio.ShapefileException)
        arrays = r.read_arrays()
        assert list(arrays.damaged.nonzero()[0]) == [2] and 2 in arrays.errors
        with pytest.raises(shpio.DamagedLayerError):
            r.shapes()


def test_out_of_range_and_closed(polygons):
    r = shpio.Reader(polygons)
    with pytest.raises(IndexError):
        r.shape(60)
    with pytest.raises(IndexError):
        r.record(-61)
    with pytest.raises(shpio.BadArgumentError):
        r.records(fields=["NOPE"])
    r.close()
    with pytest.raises(shpio.ShapefileException):
        r.shape(0)


@pytest.mark.parametrize("through", ["files", "python file objects"])
def test_threads_share_one_reader(polygons, through):
    # Reads on one Reader from many threads are serialised per handle and
    # each gets the whole answer (through file objects, each read takes the
    # GIL back from inside the library).
    if through == "files":
        reader = shpio.Reader(polygons)
    else:
        reader = shpio.Reader(shp=open(polygons + ".shp", "rb"), shx=open(polygons + ".shx", "rb"))
    with reader as r:
        expected = [canon(s.points) for s in r.shapes()]
        results = []

        def work():
            results.append([canon(s.points) for s in r.shapes()])

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(x == expected for x in results) and len(results) == 8


def test_prj_and_crs(tmp_path, points):
    base = str(tmp_path / "with_prj")
    for ext in (".shp", ".shx", ".dbf"):
        os.link(points + ext, base + ext)
    wkt = 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]'
    with open(base + ".prj", "w") as f:
        f.write(wkt)
    with shpio.Reader(base) as r:
        assert r.prj == wkt
        pyproj = pytest.importorskip("pyproj")
        assert r.crs.equals(pyproj.CRS.from_epsg(4326), ignore_axis_order=True)
    with shpio.Reader(points) as r:
        assert r.prj is None and r.crs is None


def test_bbox_queries_go_through_the_spatial_index_and_its_file(tmp_path):
    base = str(tmp_path / "holes")
    with shpio.Writer(base, shapeType=shapefile.POLYGON) as w:
        w.field("A", "C")
        w.poly([[[0, 0], [0, 10], [10, 10], [10, 0], [0, 0]], [[3, 3], [7, 3], [7, 7], [3, 7], [3, 3]]])
        w.record("ring with a hole")
        w.poly([[[20, 0], [20, 5], [25, 5], [20, 0]]])
        w.record("triangle")
        w.null()
        w.record("none")
    inside_the_hole = [4, 4, 6, 6]
    with shpio.Reader(base) as r:
        assert list(r.search(inside_the_hole)) == [0]  # its box meets the box...
        assert list(r.search(inside_the_hole, exact=True)) == []  # ...its rings do not
        assert list(r.search([-1e300, -1e300, 1e300, 1e300])) == [0, 1]  # null shapes never match
        assert list(r.read_arrays(bbox=[21, 1, 22, 2], exact=True).records) == [1]
        r.write_index()
    assert os.path.exists(base + ".rtx")
    with shpio.Reader(base) as r:
        assert list(r.search([21, 1, 22, 2])) == [1] and r.index_note == ""
    with shpio.Editor(base) as e:
        e.set_shape(1, {"type": "Polygon", "coordinates": [[(50, 50), (50, 60), (60, 60), (50, 50)]]})
    with shpio.Reader(base) as r:  # the .rtx describes the layer before the change: not believed
        assert list(r.search([21, 1, 22, 2])) == [] and list(r.search([51, 55, 52, 56])) == [1]
        assert "rtx" in r.index_note
    with pytest.raises(shpio.BadArgumentError):
        shpio.Reader(base).search([1, 1, 0, 0])


def test_every_failure_code_of_the_library_has_its_exception():
    from shpio import _shpio

    codes = [getattr(_shpio, name) for name in dir(_shpio) if name.startswith("ERR_")]
    classes = {shpio._errors.from_code(code, "x").__class__ for code in codes}
    assert len(classes) == len(codes) and shpio.LayerIOError not in {shpio._errors.from_code(c, "x").__class__ for c in codes if c != _shpio.ERR_IO}
    for code in codes:
        error = shpio._errors.from_code(code, "reason")
        assert isinstance(error, shpio.ShapefileException) and error.code == code and str(error) == "reason"
