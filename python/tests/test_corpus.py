"""Every layer of the corpus (the layers the project's C tests write, the
example layers, and layers written by pyshp) reads identically through
shpio and pyshp: shapes, parts, points, bounds, fields, values and their
Python types.  What shpio.Writer writes pyshp reads as it read the source,
and shpio reads what pyshp writes as pyshp does.

The differences shpio has on purpose (docs/python.md) are reconciled here
and nowhere else: M values between -1e39 and -1e38 are "no data" in shpio
(the format's rule) but values in pyshp; polygons are grouped into GeoJSON
by how their rings nest, while pyshp trusts their orientation (the two
agree whenever the orientation is right); text fields wider than 255 bytes,
which pyshp misreads; and in layers shpio writes, the header's M range,
which the library takes over every M value stored, "no data" ones included
(pyshp leaves those out, and then reads the header's -1e39 as None), and
the M values of multipatches, which the library does not write (and the
Z and M ranges pyshp writes into a multipatch layer's header, which leave
its shapes out).
"""

import glob
import os
import shutil
import struct

import pytest
import shapefile

import shpio
from conftest import project_layer_folders
from layer_views import first_difference, layer_view, take_peer_m_range_where_ours_is_no_data

POLYGONS = (shapefile.POLYGON, shapefile.POLYGONZ, shapefile.POLYGONM)


def _layers_in(folder):
    files = glob.glob(os.path.join(folder, "*.shp")) + glob.glob(os.path.join(folder, "*.dbf"))
    return sorted({os.path.splitext(f)[0] for f in files})


def _project_layers():
    folders = project_layer_folders()
    missing = [d for d in folders if not os.path.isdir(d)]
    if missing and os.environ.get("SHPIO_REQUIRE_CORPUS") == "1":
        raise RuntimeError("corpus folders missing (their tests have not run): %s" % missing)
    return [layer for d in folders if os.path.isdir(d) for layer in _layers_in(d)]


PROJECT_LAYERS = _project_layers()


def _signed_area(ring):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(ring, ring[1:] + ring[:1]))


def _inside(point, ring):
    x, y = point
    inside = False
    for (x0, y0), (x1, y1) in zip(ring, ring[1:] + ring[:1]):
        if (y0 > y) != (y1 > y) and x < (x1 - x0) * (y - y0) / (y1 - y0) + x0:
            inside = not inside
    return inside


def orientation_matches_nesting(shape):
    """True when every clockwise ring lies inside an even number of the
    others and every counter-clockwise one inside an odd number: then
    grouping by orientation and by nesting give the same polygons."""
    pts = [tuple(p[:2]) for p in shape.points]
    starts = list(shape.parts) + [len(pts)]
    rings = [pts[a:b] for a, b in zip(starts, starts[1:])]
    for k, ring in enumerate(rings):
        if len(ring) < 3:
            return False
        area = _signed_area(ring)
        if area == 0:
            return False
        probe = next((p for p in ring if all(p not in other for j, other in enumerate(rings) if j != k)), None)
        if probe is None:
            return False
        depth = sum(1 for j, other in enumerate(rings) if j != k and _inside(probe, other))
        if (area < 0) != (depth % 2 == 0):
            return False
    return True


def _no_data_gap(value):
    if isinstance(value, tuple) and value[0] == "float":
        v = struct.unpack("<d", bytes.fromhex(value[1]))[0]
        return -1e39 < v < -1e38
    return False


def reconcile(ours, theirs, path):
    """Apply the differences listed in the module's docstring to pyshp's view."""
    if any(f[1] == "C" and f[2] > 255 for f in ours.get("fields", [])[1:]):
        for key in ("fields", "record", "records", "iterRecords"):
            ours.pop(key, None)
            theirs.pop(key, None)
    for shape in theirs.get("shapes", []):
        m = shape.get("m")
        if m and m[0] == "has":
            kind, values = m[1]
            shape["m"] = ("has", (kind, [None if _no_data_gap(v) else v for v in values]))
    if ours.get("shapeType") in POLYGONS or theirs.get("shapeType") in POLYGONS:
        with shapefile.Reader(path) as r:
            for i in range(r.numShapes):
                s = r.shape(i)
                if s.shapeType in POLYGONS and not orientation_matches_nesting(s):
                    ours["geometry"][i] = theirs["geometry"][i] = "grouped by nesting, not orientation"


def assert_same_view(path, **options):
    ours = layer_view(shpio, path, **options)
    theirs = layer_view(shapefile, path, **options)
    reconcile(ours, theirs, path)
    difference = first_difference(ours, theirs)
    assert difference is None, "%s: %s" % (path, difference)


@pytest.mark.parametrize("layer", PROJECT_LAYERS, ids=lambda p: os.path.basename(str(p)))
def test_project_layers_read_as_pyshp_reads_them(layer):
    # The C tests write texts in Latin-1 and UTF-8; Latin-1 maps every byte.
    assert_same_view(layer, encoding="latin-1")


def test_pyshp_layers_read_as_pyshp_reads_them(pyshp_corpus):
    for layer in pyshp_corpus:
        assert_same_view(layer)


def copy_layer(reader_module, writer_module, source, target):
    """A pyshp program: copy every feature of a layer, field by field."""
    with reader_module.Reader(source) as r:
        with writer_module.Writer(target, shapeType=r.shapeType) as w:
            w.fields = [list(f) for f in r.fields[1:]]
            for shape_record in r.iterShapeRecords():
                w.shape(shape_record.shape)
                w.record(*shape_record.record)


def test_pyshp_reads_what_shpio_writes_as_it_read_the_source(pyshp_corpus, tmp_path):
    for layer in pyshp_corpus:
        copy = str(tmp_path / os.path.basename(layer))
        copy_layer(shpio, shpio, layer, copy)
        source = layer_view(shapefile, layer)
        written = layer_view(shapefile, copy)
        take_peer_m_range_where_ours_is_no_data(written, source)
        if written.get("shapeType") == shapefile.MULTIPATCH:
            for a, b in zip(written["shapes"], source["shapes"]):
                a["m"] = b["m"]
            written["zbox"], written["mbox"] = source["zbox"], source["mbox"]
        difference = first_difference(written, source)
        assert difference is None, "%s: %s" % (layer, difference)


def test_shpio_reads_what_pyshp_copies_of_its_layers(pyshp_corpus, tmp_path):
    # shpio writes a layer, pyshp copies it, shpio reads the copy as pyshp
    # does (multipatches left out: pyshp's copy has header ranges of its own).
    for layer in [layer for layer in pyshp_corpus if not layer.endswith("multipatch")]:
        ours = str(tmp_path / ("ours_" + os.path.basename(layer)))
        copy_layer(shpio, shpio, layer, ours)
        theirs = str(tmp_path / ("theirs_" + os.path.basename(layer)))
        copy_layer(shapefile, shapefile, ours, theirs)
        assert_same_view(theirs)


def test_2d_shp_and_shx_are_byte_identical_to_pyshp_writing_the_same_shapes(pyshp_corpus, tmp_path):
    # Same shapes, same bytes: both writers lay records out as the format
    # says.  (Z and M layers differ in the ranges each writer stores for
    # "no data" M, see the docstring.)
    for layer in pyshp_corpus:
        if shapefile.Reader(layer).shapeType not in (1, 3, 5, 8):
            continue
        ours = str(tmp_path / "ours")
        theirs = str(tmp_path / "theirs")
        copy_layer(shpio, shpio, layer, ours)
        copy_layer(shapefile, shapefile, layer, theirs)
        for ext in (".shp", ".shx"):
            with open(ours + ext, "rb") as a, open(theirs + ext, "rb") as b:
                assert a.read() == b.read(), "%s%s differs" % (layer, ext)


def test_the_corpus_is_there():
    # In CI the C tests' layers must be part of the corpus, not skipped.
    if os.environ.get("SHPIO_REQUIRE_CORPUS") == "1":
        assert len(PROJECT_LAYERS) >= 40
    if not PROJECT_LAYERS:
        pytest.skip("no project layers: run the interop tests first (ctest -L interop)")
    shutil.disk_usage(os.path.dirname(PROJECT_LAYERS[0]))
