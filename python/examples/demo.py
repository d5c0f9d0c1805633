"""What the shpio Python package does, on the example layers:

    python3 python/examples/demo.py demo/points demo/parcels

Reads them as pyshp programs do, then as NumPy arrays and a DataFrame,
writes a copy with a new field, updates it in place, and reads it back.
"""

import os
import sys
import tempfile

import shpio


def show_layer(path):
    with shpio.Reader(path) as r:
        print("%s: %d %s shapes, fields %s" % (path, len(r), r.shapeTypeName, [f[0] for f in r.fields[1:]]))
        print("  bbox", [round(v, 3) for v in r.bbox])
        first = r.shapeRecord(0)
        print("  first feature:", first.record.as_dict(), "with", len(first.shape.points), "points")
        arrays = r.read_arrays()
        print("  as arrays: %d vertices in %d parts, x from %.3f to %.3f" % (
            len(arrays.x), len(arrays.part_types), arrays.x.min(), arrays.x.max()))
        box = [r.bbox[0], r.bbox[1], (r.bbox[0] + r.bbox[2]) / 2, (r.bbox[1] + r.bbox[3]) / 2]
        print("  shapes in the lower-left quarter of the box:", [s.oid for s in r.iterShapes(bbox=box)])
        try:
            frame = r.to_pandas()
        except ImportError:
            print("  (pandas is not installed: no DataFrame)")
        else:
            print("  as a DataFrame:")
            print("    " + frame.head(3).to_string().replace("\n", "\n    "))


def copy_and_update(path, folder):
    copy = os.path.join(folder, os.path.basename(path) + "_copy")
    with shpio.Reader(path) as r, shpio.Writer(copy, shapeType=r.shapeType) as w:
        w.fields = r.fields[1:]
        w.field("SEQ", "N", 6)
        for sr in r.iterShapeRecords():
            w.shape(sr.shape)
            w.record(*sr.record, sr.shape.oid)
    with shpio.Editor(copy) as e:
        e.set_record(0, SEQ=999)
    with shpio.Reader(copy) as r:
        print("%s: written and updated; record 0 is now %s" % (copy, r.record(0).as_dict()))
    w = shpio.Writer(os.path.join(folder, "narrow"), shapeType=shpio.POINT)
    w.field("NAME", "C", 4)
    w.point(0, 0)
    try:
        w.record("five!")
    except shpio.ShapefileException as e:
        print("refused, as shpio refuses what it would have to cut:", e)
    w.record("four")
    w.close()


def main(paths):
    with tempfile.TemporaryDirectory() as folder:
        for path in paths:
            show_layer(path)
            copy_and_update(path, folder)


if __name__ == "__main__":
    main(sys.argv[1:] or ["demo/points", "demo/parcels"])
