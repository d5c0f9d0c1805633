"""Updates in place: shapes replaced by ones of the same, a smaller and a
larger size, records changed whole or field by field, appends; pyshp reads
the result as the changes say."""

import shutil

import pytest
import shapefile

import shpio
from conftest import write_pyshp_layer


@pytest.fixture
def layer(tmp_path):
    source = write_pyshp_layer(str(tmp_path / "source"), shapefile.POLYGON, 20, 11)
    base = str(tmp_path / "edited")
    for ext in (".shp", ".shx", ".dbf"):
        shutil.copyfile(source + ext, base + ext)
    return base


def test_shapes_replaced_in_place_read_back_through_the_index(layer):
    square = [[[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]]
    big = [[[x, 0] for x in range(200)] + [[0, 5], [0, 0]]]
    with shpio.Reader(layer) as r:
        before = [s.points for s in r.shapes()]
        same_size = r.shape(1)
    with shpio.Editor(layer) as e:
        e.set_shape(0, {"type": "Polygon", "coordinates": square})  # smaller: stays in place
        e.set_shape(1, same_size)
        e.set_shape(2, {"type": "Polygon", "coordinates": big})  # larger: moves to the end
        e.set_shape(3, None)
        e.poly(square)
        e.record("appended", 1, 2, 3.0, 4.0, None, True)
    with shapefile.Reader(layer) as r:
        assert r.numShapes == r.numRecords == 21
        assert r.shape(0).points == [(0.0, 0.0), (0.0, 1.0), (1.0, 1.0), (1.0, 0.0), (0.0, 0.0)]
        assert r.shape(1).points == before[1]
        assert len(r.shape(2).points) == 202
        assert r.shape(3).shapeType == shapefile.NULL
        assert [r.shape(i).points for i in range(4, 20)] == before[4:20]
        assert r.record(20)[0] == "appended"


def test_records_changed_whole_or_by_field(layer):
    with shpio.Reader(layer) as r:
        before = r.records()
    with shpio.Editor(layer) as e:
        e.set_record(0, "first", 7)
        e.set_record(1, COUNT=99, OK=False)
        with pytest.raises(shpio.BadArgumentError):
            e.set_record(2, NAME="far too long for twenty-four bytes")
        with pytest.raises(shpio.BadArgumentError):
            e.set_record(2, NOPE=1)
    with shapefile.Reader(layer) as r:
        assert r.record(0) == ["first", 7, None, None, None, None, None]
        assert r.record(1)[1] == 99 and r.record(1)[6] is False
        assert r.record(1)[0] == before[1][0] and r.record(1)[2:6] == before[1][2:6]
        assert r.record(2) == before[2]


def test_an_editor_holds_the_layer_against_other_writers(layer):
    with shpio.Editor(layer):
        with pytest.raises(shpio.LayerLockedError) as e:
            shpio.Editor(layer)
        assert "edited" in e.value.reason and e.value.code == shpio.LayerLockedError.code
        with shpio.Reader(layer) as r:  # readers are never held back
            assert len(r) == 20
    with shpio.Editor(layer):
        pass


def test_a_reader_cannot_write(layer):
    with shpio.Reader(layer) as r:
        assert not hasattr(r, "set_shape")
    with shpio.Editor(layer) as e:
        with pytest.raises(shpio.ShapefileException, match="must match"):
            e.point(1, 2)


def test_deleted_records_are_hidden_from_pyshp_and_come_back(layer):
    with shpio.Editor(layer) as e:
        e.delete(2)
        e.delete(5)
        e.delete(5, deleted=False)
    with shapefile.Reader(layer) as r:
        assert r.record(2) is None and r.record(5) is not None
        assert [rec.oid for rec in r.iterRecords()] == [i for i in range(20) if i != 2]
    with shpio.Reader(layer) as r:
        assert list(r.deleted()) == [i == 2 for i in range(20)]
        assert [sr.record.oid for sr in r.iterShapeRecords()] == [i for i in range(20) if i != 2]
