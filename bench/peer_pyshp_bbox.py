#!/usr/bin/env python3
"""pyshp's bbox filter as a peer of index_bench: for each box, the shapes
pyshp's Reader.shapes(bbox=...) gives; prints the median seconds of one
query and how many boxes got another count than index_bench found, or
"skip: reason".

    peer_pyshp_bbox.py BASE XMIN,YMIN,XMAX,YMAX,COUNT ...
"""
import statistics
import sys
import time

try:
    import shapefile
except ImportError:
    print("skip: pyshp not installed (Debian python3-pyshp)")
    sys.exit(0)


def main():
    base = sys.argv[1]
    times = []
    differ = 0
    with shapefile.Reader(base) as reader:
        for arg in sys.argv[2:]:
            xmin, ymin, xmax, ymax, count = arg.split(",")
            box = [float(xmin), float(ymin), float(xmax), float(ymax)]
            t0 = time.perf_counter()
            try:
                found = len(reader.shapes(bbox=box))
            except TypeError:
                print("skip: this pyshp has no bbox filter")
                return
            times.append(time.perf_counter() - t0)
            differ += found != int(count)
    print("%.6f %d" % (statistics.median(times), differ))


main()
