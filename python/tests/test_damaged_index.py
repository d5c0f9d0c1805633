"""A layer whose .shx is missing or damaged reads in full, its records found
by a scan of the .shp, as pyshp reads a layer without a .shx."""

import os

import pytest
import shapefile

import shpio


def write_layer(base):
    with shpio.Writer(base, shapeType=shpio.POLYLINE) as w:
        w.field("ID", "N", 6)
        for i in range(40):
            w.line([[[i, 0], [i + 0.5, 1], [i + 1, 0]]])
            w.record(i)


def cut(n):
    def damage(shx):
        with open(shx, "r+b") as f:
            f.truncate(n)
    return damage


def wrong_code(shx):
    with open(shx, "r+b") as f:
        f.seek(3)
        f.write(b"\x0b")


@pytest.mark.parametrize("damage", [os.remove, cut(0), cut(50), cut(300), wrong_code],
                         ids=["missing", "cut to 0", "cut to 50", "entries cut short", "wrong file code"])
def test_a_layer_without_a_sound_index_reads_in_full(tmp_path, damage):
    base = str(tmp_path / "lines")
    write_layer(base)
    with shpio.Reader(base) as r:
        sound = [(s.points, rec[0]) for s, rec in zip(r.shapes(), r.records())]
    damage(base + ".shx")
    with shpio.Reader(base) as r:
        assert len(r) == 40
        assert [(s.points, rec[0]) for s, rec in zip(r.shapes(), r.records())] == sound
        assert r.shape(39).points == sound[39][0]
    if not os.path.exists(base + ".shx"):
        with shapefile.Reader(base) as peer:
            assert [s.points for s in peer.shapes()] == [p for p, _ in sound]
