#!/usr/bin/env python3
"""The Python package beside pyshp and the C interface, one run, one table
of times and ratios:

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--scale 1] [--dir bench-data/python]
        [--c-peer build/bench/c_interface_peer] [--only NAME] [--runs 3]

Workloads (at --scale 1): 200 k polygons of 100 vertices and 2 M points,
each with three fields, read shape by shape and record by record touching
every coordinate and value; a 500 k x 30-field table read into Python
values and as columns (texts as str objects, and as fixed-width arrays); 2 M points with their three fields written record by
record and in bulk from arrays.  pyshp runs once (it is slow); shpio and the
C interface take the best of --runs.  Times exclude interpreter start.
"""

import argparse
import math
import os
import subprocess
import sys
import time

import numpy as np

import shpio

try:
    import shapefile as pyshp
except ImportError:  # pragma: no cover - depends on the machine
    pyshp = None

# ---------------------------------------------------------------------------
# The layers, written once with shpio's bulk writes (values as shpio_bench
# and peer_pyshp.py make them).


def three_fields():
    return [("ID", "N", 10, 0), ("VALUE", "N", 16, 4), ("NAME", "C", 24, 0)]


def thirty_fields():
    out = []
    for i in range(30):
        k = i % 3
        out.append(("IDS"[k] + str(i), "C" if k == 2 else "N", (10, 18, 12)[k], 6 if k == 1 else 0))
    return out


def columns_for(fields, n):
    i = np.arange(n, dtype=np.int64)
    cols = {}
    for f, (name, kind, _, decimals) in enumerate(fields):
        if kind == "C":
            cols[name] = np.array(["n%d_%d" % (k, f) for k in range(n)], dtype=object)
        elif decimals == 0:
            cols[name] = (i * 7919 + f * 104729) % 1000000000
        else:
            cols[name] = ((i * 31 + f) % 100000000) / 64.0 - 1000.0
    return cols


def point_coords(n):
    i = np.arange(n)
    return (i % 1000) * 1.5 + 0.123456789, (i // 1000) * 1.5 + 0.987654321


def write_layer(base, shape_type, n, vertices, fields):
    with shpio.Writer(base, shapeType=shape_type) as w:
        for f in fields:
            w.field(*f)
        cx, cy = point_coords(n)
        if vertices == 1:
            w.write_arrays(x=cx, y=cy)
        else:
            a = 2 * math.pi * np.arange(vertices) / (vertices - 1)
            x = (cx[:, None] + np.cos(a)[None, :] * 0.5).ravel()
            y = (cy[:, None] - np.sin(a)[None, :] * 0.5).ravel()
            x.reshape(n, vertices)[:, -1] = x.reshape(n, vertices)[:, 0]
            y.reshape(n, vertices)[:, -1] = y.reshape(n, vertices)[:, 0]
            w.write_arrays(x=x, y=y, record_vertex=np.arange(0, n * vertices + 1, vertices))
        w.write_columns(columns_for(fields, n))


# ---------------------------------------------------------------------------
# The work, written once for both modules (pyshp's interface).


def read_pyshp_style(module, base):
    """Every shape and record, the streaming way pyshp's manual advises,
    touching every coordinate and value."""
    total = 0.0
    values = 0
    with module.Reader(base) as r:
        for shape in r.iterShapes():
            for x, y in shape.points:
                total += x + y
        for record in r.iterRecords():
            values += len(record)
    return total, values


def read_arrays(base):
    with shpio.Reader(base) as r:
        a = r.read_arrays()
        total = float(a.x.sum() + a.y.sum())
        cols = r.columns()
        return total, sum(len(c) for c in cols.values())


def read_table_values(module, base):
    with module.Reader(base) as r:
        records = r.records()
        return sum(len(rec) for rec in records)


def read_table_columns(base, text="object"):
    with shpio.Reader(base) as r:
        return sum(len(c) for c in r.columns(text=text).values())


def read_in_threads(base, threads, pieces=8):
    """The layer's arrays and columns in `pieces` ranges, read by `threads`
    threads with a Reader each: the GIL is released while the library
    reads, so threads help."""
    from concurrent.futures import ThreadPoolExecutor

    with shpio.Reader(base) as r:
        n = len(r)
    bounds = [(k * n // pieces, (k + 1) * n // pieces) for k in range(pieces)]

    def piece(b):
        with shpio.Reader(base) as r:
            a = r.read_arrays(*b)
            return float(a.x.sum()), len(r.columns(start=b[0], stop=b[1]))

    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(piece, bounds))


def write_pyshp_style(module, base, n):
    cx, cy = point_coords(n)
    xs, ys = cx.tolist(), cy.tolist()
    cols = columns_for(three_fields(), n)
    ids, vals, names = cols["ID"].tolist(), cols["VALUE"].tolist(), cols["NAME"].tolist()
    with module.Writer(base, shapeType=1) as w:
        for f in three_fields():
            w.field(*f)
        for k in range(n):
            w.point(xs[k], ys[k])
            w.record(ids[k], vals[k], names[k])


def write_bulk(base, n):
    cx, cy = point_coords(n)
    cols = columns_for(three_fields(), n)
    t0 = time.perf_counter()
    with shpio.Writer(base, shapeType=1) as w:
        for f in three_fields():
            w.field(*f)
        w.write_arrays(x=cx, y=cy)
        w.write_columns(cols)
    return time.perf_counter() - t0


# ---------------------------------------------------------------------------


def timed(call, runs):
    best = None
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = call()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, result


def c_peer(peer, *args):
    if not peer or not os.path.exists(peer):
        return None
    out = subprocess.run([peer] + [str(a) for a in args], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0])


def c_best(peer, runs, *args):
    times = [c_peer(peer, *args) for _ in range(runs)]
    return None if times[0] is None else min(times)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, task, pyshp_s, shpio_s, c_s=None, note=""):
        self.rows.append((task, pyshp_s, shpio_s, c_s, note))
        self.print_row(self.rows[-1])

    @staticmethod
    def fmt(v):
        return "%9.3f" % v if v is not None else "        -"

    def print_row(self, row):
        task, p, s, c, note = row
        ratio = "%8.1fx" % (p / s) if p and s else "        -"
        vs_c = "%7.2fx" % (s / c) if c and s else "       -"
        print("%-52s %s %s %s %s %s  %s" % (task, self.fmt(p), self.fmt(s), ratio, self.fmt(c), vs_c, note), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--dir", default="bench-data/python")
    ap.add_argument("--c-peer", default=os.path.join("build", "bench", "c_interface_peer"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=["polygons", "points", "table", "write"])
    ap.add_argument("--no-pyshp", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    peer = None if args.no_pyshp else pyshp

    def n(count):
        return max(1, int(round(count * args.scale)))

    layers = {
        "polygons": (os.path.join(args.dir, "polygons"), 5, n(200000), 100, three_fields()),
        "points": (os.path.join(args.dir, "points"), 1, n(2000000), 1, three_fields()),
        "table": (os.path.join(args.dir, "points30"), 1, n(500000), 1, thirty_fields()),
    }
    print("python_bench: scale %g, pyshp %s, shpio %s, best of %d runs (pyshp: 1)"
          % (args.scale, getattr(peer, "__version__", "absent"), shpio.__version__, args.runs))
    print("%-52s %9s %9s %9s %9s %8s" % ("task (seconds)", "pyshp", "shpio", "pyshp/shpio", "C", "shpio/C"))
    table = Table()
    for name, (base, shape_type, count, vertices, fields) in layers.items():
        if args.only and args.only != name:
            continue
        write_layer(base, shape_type, count, vertices, fields)
        if name in ("polygons", "points"):
            what = "%s k %s" % (count // 1000, name)
            p = timed(lambda: read_pyshp_style(peer, base), 1)[0] if peer else None
            s = timed(lambda: read_pyshp_style(shpio, base), args.runs)[0]
            table.add("read %s + table, pyshp's calls" % what, p, s)
            a = timed(lambda: read_arrays(base), args.runs)[0]
            c = c_best(args.c_peer, args.runs, "read-shapes", base)
            ct = c_best(args.c_peer, args.runs, "read-table", base)
            table.add("read %s + table, arrays and columns" % what, p, a, (c or 0) + (ct or 0) or None,
                      "C: batches + typed values")
            one = timed(lambda: read_in_threads(base, 1), args.runs)[0]
            four = timed(lambda: read_in_threads(base, 4), args.runs)[0]
            table.add("  the same in 8 ranges, 1 thread / 4 threads", one, four, None,
                      "%.1fx faster on 4 threads" % (one / four))
        else:
            p = timed(lambda: read_table_values(peer, base), 1)[0] if peer else None
            s = timed(lambda: read_table_values(shpio, base), args.runs)[0]
            table.add("read %d k x 30 fields, Python values" % (count // 1000), p, s)
            cols = timed(lambda: read_table_columns(base), args.runs)[0]
            c = c_best(args.c_peer, args.runs, "read-table", base)
            table.add("read %d k x 30 fields, columns" % (count // 1000), p, cols, c, "C: typed values")
            fixed = timed(lambda: read_table_columns(base, "fixed"), args.runs)[0]
            table.add("  as columns, texts fixed-width", p, fixed, c, "text=\"fixed\": <U arrays")
    if not args.only or args.only == "write":
        count = n(2000000)
        base = os.path.join(args.dir, "written")
        p = timed(lambda: write_pyshp_style(peer, base + "_pyshp", count), 1)[0] if peer else None
        s = timed(lambda: write_pyshp_style(shpio, base + "_shpio", count), args.runs)[0]
        table.add("write %d k points + 3 fields, pyshp's calls" % (count // 1000), p, s)
        bulk = min(write_bulk(base + "_bulk", count) for _ in range(args.runs))
        c = c_best(args.c_peer, args.runs, "write-points", base + "_c", count)
        table.add("write %d k points + 3 fields, from arrays" % (count // 1000), p, bulk, c, "C: object per point")
    return 0


if __name__ == "__main__":
    sys.exit(main())
