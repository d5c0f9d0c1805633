"""Recovery: a writer killed before it closed leaves a layer that recover()
makes whole; every reader opens it, pyshp included."""

import os
import subprocess
import sys

import pytest
import shapefile

import shpio

WRITER = """
import os, sys
import shpio
w = shpio.Writer(sys.argv[1], shapeType=shpio.POINT)
w.field("ID", "N", 10)
w.field("NAME", "C", 20)
for i in range(int(sys.argv[2])):
    w.point(i * 0.5, -i * 0.25)
    w.record(i, "point %d" % i)
os._exit(0)  # ends as a kill would: nothing closed
"""


def killed_writer(base, count):
    env = dict(os.environ)
    subprocess.run([sys.executable, "-c", WRITER, base, str(count)], check=True, env=env)


def test_a_killed_writer_leaves_what_recover_makes_whole(tmp_path):
    base = str(tmp_path / "crashed")
    killed_writer(base, 30000)
    with shpio.Reader(base) as r:  # as the kill left it: headers of the create, the records unseen
        assert len(r) < 30000
    report = shpio.recover(base)
    assert report.features > 20000 and report.shx_replaced and report.features == min(report.shapes, report.rows)
    with shapefile.Reader(base) as r:
        assert r.numShapes == r.numRecords == report.features
        last = r.shapeRecord(report.features - 1)
        assert last.record == [report.features - 1, "point %d" % (report.features - 1)]
        assert list(r.bbox) == [0.0, -(report.features - 1) * 0.25, (report.features - 1) * 0.5, 0.0]
    with shpio.Reader(base) as r:
        assert len(r.shapes()) == len(r.records()) == report.features
    again = shpio.recover(base)  # whole now: nothing to change
    assert not (again.shp_replaced or again.shx_replaced or again.dbf_replaced)
    assert os.path.exists(base + ".shx.bak")


def test_recover_says_why_it_cannot(tmp_path):
    with pytest.raises(shpio.LayerNotFoundError) as e:
        shpio.recover(str(tmp_path / "nothing"))
    assert e.value.report.shapes == -1
