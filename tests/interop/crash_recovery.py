#!/usr/bin/python3
"""A writer killed with SIGKILL, then `shpio recover`: pyshp, an independent
reader (Debian's python3-pyshp, a black box), reads every record of the
recovered layer, shape i with row i, as the writer wrote them.

    crash_recovery.py --writer SHPIO_CRASH_WRITER --tool SHPIO --workdir DIR

A few kills at random moments (a fixed seed), small layers.  Exit status 0
when every recovered layer read back whole; 1 with what did not.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

try:
    import shapefile
except ImportError as error:
    MISSING = ("pyshp is not importable by %s (%s); install the Debian package python3-pyshp"
               % (sys.executable, error))
    if "--skip-without-pyshp" in sys.argv[1:]:
        print("SKIP: " + MISSING)
        sys.exit(77)
    sys.exit("FAIL: " + MISSING)

KILLS = 5


def write_and_kill(writer, layer, seconds):
    """Start the writer, let it write for `seconds`, kill it."""
    proc = subprocess.Popen([writer, layer], stdout=subprocess.PIPE)
    if proc.stdout.readline() != b"ready\n":
        proc.kill()
        proc.wait()
        raise RuntimeError("the writer did not start")
    time.sleep(seconds)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    if proc.returncode != -signal.SIGKILL:
        raise RuntimeError("the writer ended by itself (status %d)" % proc.returncode)


def check_layer(layer, problems):
    """Every record as the writer wrote it, through pyshp.  Returns the count."""
    with shapefile.Reader(layer) as reader:
        count = len(reader)
        if reader.numShapes != count:
            problems.append("%s: pyshp reads %d shapes and %d records" % (layer, reader.numShapes, count))
        read = 0
        for i, item in enumerate(reader.iterShapeRecords()):
            n = 2 + i % 5
            points = [(i + 0.125 * k, -0.5 * i - k) for k in range(n)]
            if [tuple(p) for p in item.shape.points] != points:
                problems.append("%s: shape %d reads %r" % (layer, i, item.shape.points))
                return count
            record = item.record
            if record[0] != i or record[1] != i / 8.0 or record[2] != "row %d" % i:
                problems.append("%s: row %d reads %r" % (layer, i, list(record)))
                return count
            read += 1
        if read != count:
            problems.append("%s: %d of %d records read" % (layer, read, count))
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--skip-without-pyshp", action="store_true")
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    rng = random.Random(20261221)
    problems = []
    for trial in range(KILLS):
        layer = os.path.join(args.workdir, "killed%d" % trial)
        seconds = 0.0 if trial == 0 else rng.uniform(0.005, 0.08)
        write_and_kill(args.writer, layer, seconds)
        recover = subprocess.run([args.tool, "recover", layer], capture_output=True, text=True)
        if recover.returncode != 0:
            problems.append("%s: shpio recover failed: %s%s" % (layer, recover.stdout, recover.stderr))
            continue
        check = subprocess.run([args.tool, "check", layer], capture_output=True, text=True)
        if check.returncode != 0:
            problems.append("%s: shpio check after recover: %s" % (layer, check.stdout))
        count = check_layer(layer, problems)
        print("killed after %.3f s: pyshp reads %d features" % (seconds, count))
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
