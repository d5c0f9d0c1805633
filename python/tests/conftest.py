"""Shared fixtures: layers written by pyshp, the peer whose interface the
package keeps, and the folders of layers the project's other tests write."""

import datetime
import os
import random
import struct

import pytest

shapefile = pytest.importorskip("shapefile", reason="pyshp (Debian python3-pyshp) is the peer of these tests")

TYPES_WITH_Z = (shapefile.POINTZ, shapefile.POLYLINEZ, shapefile.POLYGONZ, shapefile.MULTIPOINTZ)
TYPES_WITH_M = (shapefile.POINTM, shapefile.POLYLINEM, shapefile.POLYGONM, shapefile.MULTIPOINTM)

FIELDS = [
    ("NAME", "C", 24, 0),
    ("COUNT", "N", 10, 0),
    ("BIG", "N", 22, 0),
    ("SHARE", "N", 14, 4),
    ("RATE", "F", 12, 3),
    ("SEEN", "D", 8, 0),
    ("OK", "L", 1, 0),
]

NAMES = ["", "plain", "Ñandú", "日本語", "tab\tinside", " spaced ", None, "x" * 24]


def record_values(rng, i):
    return [
        NAMES[i % len(NAMES)],
        None if i % 7 == 3 else rng.randint(-10**9, 10**9),
        None if i % 5 == 1 else rng.randint(-10**20, 10**21),
        None if i % 6 == 2 else round(rng.uniform(-1e6, 1e6), 4),
        None if i % 4 == 3 else round(rng.uniform(-1e5, 1e5), 3),
        None if i % 3 == 0 else datetime.date(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28)),
        [True, False, None][i % 3],
    ]


def _ring(rng, cx, cy, r, n, clockwise):
    import math

    pts = []
    for k in range(n):
        a = 2 * math.pi * k / n
        pts.append([cx + r * math.cos(a) * rng.uniform(0.8, 1.0), cy + r * math.sin(a) * rng.uniform(0.8, 1.0)])
    if clockwise:
        pts.reverse()
    pts.append(list(pts[0]))
    return pts


def _extend(points, shape_type, rng):
    """Z and M for the types that have them, with gaps pyshp fills."""
    out = []
    for k, p in enumerate(points):
        q = list(p)
        if shape_type in TYPES_WITH_Z:
            q += [rng.uniform(-100, 100), None if k % 4 == 1 else rng.uniform(0, 50)]
        elif shape_type in TYPES_WITH_M:
            q += [None if k % 3 == 2 else rng.uniform(0, 50)]
        out.append(q)
    return out


def write_pyshp_layer(base, shape_type, count, seed):
    """A layer of `count` features of one type written by pyshp: null shapes,
    several parts, polygons with holes, Z and M with gaps, every field type."""
    rng = random.Random(seed)
    w = shapefile.Writer(base, shapeType=shape_type)
    for f in FIELDS:
        w.field(*f)
    base_type = shape_type % 10
    for i in range(count):
        cx, cy = rng.uniform(-170, 170), rng.uniform(-80, 80)
        if i % 9 == 4:
            w.null()
        elif base_type == 1:
            p = _extend([[cx, cy]], shape_type, rng)[0]
            if shape_type == shapefile.POINTZ:
                w.pointz(*p)
            elif shape_type == shapefile.POINTM:
                w.pointm(*p)
            else:
                w.point(*p)
        elif base_type == 8:
            pts = _extend([[cx + rng.random(), cy + rng.random()] for _ in range(1 + i % 5)], shape_type, rng)
            {shapefile.MULTIPOINT: w.multipoint, shapefile.MULTIPOINTM: w.multipointm,
             shapefile.MULTIPOINTZ: w.multipointz}[shape_type](pts)
        elif base_type == 3:
            lines = [
                _extend([[cx + k + rng.random(), cy + rng.random()] for k in range(2 + j)], shape_type, rng)
                for j in range(1 + i % 3)
            ]
            {shapefile.POLYLINE: w.line, shapefile.POLYLINEM: w.linem, shapefile.POLYLINEZ: w.linez}[shape_type](lines)
        else:
            rings = [_ring(rng, cx, cy, 1.0, 5 + i % 4, True)]
            if i % 2:
                rings.append(_ring(rng, cx, cy, 0.3, 4, False))  # a hole
            if i % 3 == 1:
                rings.append(_ring(rng, cx + 3, cy, 0.5, 6, True))  # a second polygon
            rings = [_extend(r, shape_type, rng) for r in rings]
            {shapefile.POLYGON: w.poly, shapefile.POLYGONM: w.polym, shapefile.POLYGONZ: w.polyz}[shape_type](rings)
        w.record(*record_values(rng, i))
    w.close()
    return base


def write_pyshp_multipatch(base, seed):
    rng = random.Random(seed)
    w = shapefile.Writer(base, shapeType=shapefile.MULTIPATCH)
    w.field("NAME", "C", 10)
    for i in range(6):
        if i == 2:
            w.null()
        else:
            x = rng.uniform(0, 100)
            w.multipatch(
                [
                    [[x, 0, 0], [x, 0, 3], [x + 5, 0, 0], [x + 5, 0, 3, 1.5]],
                    [[x + 2.5, 2.5, 5], [x, 0, 3], [x + 5, 0, 3]],
                ],
                partTypes=[shapefile.TRIANGLE_STRIP, shapefile.TRIANGLE_FAN],
            )
        w.record("patch%d" % i)
    w.close()
    return base


def write_dbf(path, fields, rows, language_driver=0):
    """A .dbf from raw bytes: fields (name, type, width, decimals), rows of
    (deletion flag, [field bytes]) - for texts no writer produces."""
    record_length = 1 + sum(f[2] for f in fields)
    header_length = 32 + 32 * len(fields) + 1
    out = bytearray(struct.pack("<BBBBIHH", 3, 95, 7, 26, len(rows), header_length, record_length))
    out += b"\0" * 17 + bytes([language_driver]) + b"\0\0"
    for name, kind, width, decimals in fields:
        out += name.encode().ljust(11, b"\0") + kind.encode() + b"\0" * 4 + bytes([width, decimals]) + b"\0" * 14
    out += b"\r"
    for flag, values in rows:
        out += flag
        for (_, _, width, _), value in zip(fields, values):
            out += value.ljust(width, b" ")[:width]
    with open(path, "wb") as f:
        f.write(out)
    return path


PYSHP_LAYER_TYPES = [1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28]


@pytest.fixture(scope="session")
def pyshp_corpus(tmp_path_factory):
    """Layers written by pyshp: every type, one big enough to span several
    blocks of reading, one empty, a multipatch."""
    folder = tmp_path_factory.mktemp("pyshp_corpus")
    layers = [write_pyshp_layer(str(folder / ("type%d" % t)), t, 40, t) for t in PYSHP_LAYER_TYPES]
    layers.append(write_pyshp_layer(str(folder / "many_points"), shapefile.POINT, 9000, 99))
    layers.append(write_pyshp_layer(str(folder / "empty"), shapefile.POLYGON, 0, 0))
    layers.append(write_pyshp_multipatch(str(folder / "multipatch"), 7))
    return layers


def project_layer_folders():
    """The folders of layers the project's own tests write (set by CTest)."""
    return [d for d in os.environ.get("SHPIO_CORPUS_DIRS", "").split(os.pathsep) if d]
