#!/usr/bin/env python3
"""pyshp as a peer of shpio_bench: writes or reads one workload and prints
the seconds its own work took (interpreter start not included), or
"skip: reason".

    peer_pyshp.py write WORKLOAD RECORDS BASE
    peer_pyshp.py read WORKLOAD 0 BASE
"""
import math
import sys
import time

try:
    import shapefile
except ImportError:
    print("skip: pyshp not installed (Debian python3-pyshp)")
    sys.exit(0)

WORKLOADS = {
    # name: (shape type, parts, vertices per record, fields)
    "points": (shapefile.POINT, 0, 1, "three"),
    "polygons": (shapefile.POLYGON, 1, 100, "three"),
    "arcz": (shapefile.POLYLINEZ, 2, 40, "three"),
    "points30": (shapefile.POINT, 0, 1, "thirty"),
}


def fields(kind):
    if kind == "three":
        return [("ID", "N", 10, 0), ("VALUE", "N", 16, 4), ("NAME", "C", 24, 0)]
    out = []
    for i in range(30):
        k = i % 3
        out.append(("IDS"[k] + str(i), "C" if k == 2 else "N", (10, 18, 12)[k], 6 if k == 1 else 0))
    return out


def vertices(shape_type, n, i):
    cx = (i % 1000) * 1.5 + 0.123456789
    cy = (i // 1000) * 1.5 + 0.987654321
    pts = []
    for k in range(n):
        a = 6.283185307179586 * k / (n - 1 if n > 1 else 1)
        x = cx if n == 1 else cx + math.cos(a) * 0.5
        y = cy if n == 1 else cy - math.sin(a) * 0.5
        pts.append([x, y, k * 0.25, float(i + k)])
    if shape_type == shapefile.POLYGON and n > 1:
        pts[-1][0], pts[-1][1] = pts[0][0], pts[0][1]
    return pts


def values(flds, i):
    row = []
    for f, (_, t, _, d) in enumerate(flds):
        if t == "C":
            row.append("n%d_%d" % (i, f))
        elif d == 0:
            row.append((i * 7919 + f * 104729) % 1000000000)
        else:
            row.append(((i * 31 + f) % 100000000) / 64.0 - 1000.0)
    return row


def write(name, count, base):
    shape_type, nparts, nverts, kind = WORKLOADS[name]
    flds = fields(kind)
    t0 = time.perf_counter()
    w = shapefile.Writer(base, shapeType=shape_type)
    for f in flds:
        w.field(*f)
    per = nverts // nparts if nparts else 0
    for i in range(count):
        pts = vertices(shape_type, nverts, i)
        if shape_type == shapefile.POINT:
            w.point(pts[0][0], pts[0][1])
        elif shape_type == shapefile.POLYGON:
            w.poly([[(p[0], p[1]) for p in pts]])
        else:
            w.linez([[tuple(p) for p in pts[k * per:(k + 1) * per]] for k in range(nparts)])
        w.record(*values(flds, i))
    w.close()
    return time.perf_counter() - t0


def read(base):
    t0 = time.perf_counter()
    total = 0.0
    with shapefile.Reader(base) as r:
        for sr in r.iterShapeRecords():
            total += sr.shape.points[-1][0]
            total += len(sr.record)
    return time.perf_counter() - t0


def main():
    mode, name, count, base = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    seconds = write(name, count, base) if mode == "write" else read(base)
    print("%.6f" % seconds)


main()
