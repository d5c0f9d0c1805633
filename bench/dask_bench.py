"""shpio.dask against one process: a per-partition aggregate (the count of
points per 1-degree cell of a layer of POINTS points) on 1, 2, 4 and 8
local worker processes (a distributed.LocalCluster on loopback), and the
same count with pyshp in one process, side by side in one run.

    PYTHONPATH=build/python python3 bench/dask_bench.py [--points N] [--workers 1 2 4 8] [--runs 3] [--dir D]

Prints the best wall time of each, the speed-up and the scaling efficiency
(t1 / (k * tk)) of k workers, and the ratio to pyshp; with the machine's
cores and load average, since the machine may be shared.
"""

import argparse
import math
import os
import sys
import time

import numpy as np


def make_layer(path, n):
    import shpio

    rng = np.random.default_rng(7)
    x = rng.uniform(-180, 180, n)
    y = rng.uniform(-90, 90, n)
    with shpio.Writer(path, shapeType=shpio.POINT) as w:
        w.field("ID", "N", 10)
        w.field("KIND", "C", 8)
        w.write_arrays(x=x, y=y)
        w.write_columns({"ID": np.arange(n), "KIND": np.array(["k%d" % (i % 5) for i in range(n)], dtype=object)})


def cell_counts(frame):
    import pandas as pd

    cells = np.floor((frame["x"].to_numpy() + 180) / 10) * 100 + np.floor((frame["y"].to_numpy() + 90) / 10)
    return pd.Series(cells.astype(np.int64)).value_counts()


RUNS = iter(range(1 << 30))


def with_dask(path, rows):
    import shpio.dask as sdask

    ddf = sdask.read_layer(path, partition_rows=rows, columns=[], geometry="xy")
    # A name of its own for each run: a cluster still holding the last
    # run's results would hand them back instead of computing them.
    token = "cell-counts-%d" % next(RUNS)
    parts = ddf.map_partitions(cell_counts, meta=("count", "int64"), token=token).compute()
    return parts.groupby(level=0).sum()


def with_pyshp(path):
    import shapefile

    counts = {}
    with shapefile.Reader(path) as r:
        for s in r.iterShapes():
            px, py = s.points[0]
            key = math.floor((px + 180) / 10) * 100 + math.floor((py + 90) / 10)
            counts[key] = counts.get(key, 0) + 1
    return counts


def spin(_):
    """A fixed amount of plain computing, for what the machine gives."""
    a = time.perf_counter()
    x = 0
    for i in range(3_000_000):
        x += i & 7
    return time.perf_counter() - a


def capacity(k):
    """How many cores' worth of work k processes get done at once now."""
    import multiprocessing

    alone = min(spin(0) for _ in range(3))
    with multiprocessing.get_context("spawn").Pool(k) as pool:
        pool.map(spin, range(k))  # started
        a = time.perf_counter()
        pool.map(spin, range(k))
        together = time.perf_counter() - a
    return k * alone / together


def best(runs, f):
    t = None
    out = None
    for _ in range(runs):
        a = time.perf_counter()
        out = f()
        b = time.perf_counter() - a
        t = b if t is None or b < t else t
    return t, out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--points", type=int, default=2_000_000)
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir", default="build/bench-data/dask")
    p.add_argument("--no-pyshp", action="store_true")
    a = p.parse_args()
    import distributed

    os.makedirs(a.dir, exist_ok=True)
    path = os.path.join(a.dir, "points_%d" % a.points)
    if not os.path.exists(path + ".shp"):
        make_layer(path, a.points)
    print("layer: %s.shp, %d points; machine: %d cores, load average %s"
          % (path, a.points, os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
    # Two partitions a worker at the most workers, so that all are busy.
    rows = max(1, a.points // (2 * max(a.workers)))
    times = {}
    reference = None
    for k in a.workers:
        with distributed.LocalCluster(n_workers=k, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster):
            with_dask(path, rows)  # the workers import what they need first
            t, counts = best(a.runs, lambda: with_dask(path, rows))
        times[k] = t
        if reference is None:
            reference = counts
        elif not counts.equals(reference):
            sys.exit("the counts on %d workers differ from those on %d" % (k, a.workers[0]))
        t1 = times[a.workers[0]] * a.workers[0]
        print("  %d worker%s %7.3f s  x%.1f of 1 worker, efficiency %3.0f%%  (%d processes at once got %.1f "
              "cores' worth of plain computing done)"
              % (k, " " if k == 1 else "s", t, t1 / t, 100 * t1 / (k * t), k, capacity(k)))
    if not a.no_pyshp:
        tp, counts = best(1, lambda: with_pyshp(path))
        if counts != {int(k): int(v) for k, v in reference.items()}:
            sys.exit("pyshp's counts differ from shpio.dask's")
        print("  pyshp, one process %7.3f s" % tp)
        for k in a.workers:
            print("  shpio.dask on %d worker%s: x%.1f faster than pyshp" % (k, "" if k == 1 else "s", tp / times[k]))


if __name__ == "__main__":
    main()
