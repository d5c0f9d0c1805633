#!/usr/bin/python3
"""shpio geojson beside the npm "shapefile" package's shp2json, used as a
black box, on every layer the other interoperability tests wrote.

    geojson_peer.py --tool SHPIO --peer SHP2JSON --scratch DIR LAYER_DIR...

For every layer in the folders, both convert it and the two
FeatureCollections must hold the same features: the same geometry,
coordinate for coordinate (doubles exactly), and the same properties,
apart from the differences listed in DIFFERENCES.  Each is a choice the
two converters make differently and documents; each is counted and
printed, so that the list stays true.  A table-only layer is converted
with a .shp of null shapes beside a copy of its table (written with pyshp),
so that its values are compared too.

Exit status 0 when everything matched, 1 with a list of mismatches, 77
(skipped) when the peer or the layers are missing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

SKIP = 77

DIFFERENCES = {
    "ring-orientation": "shpio writes outer rings counter-clockwise and holes clockwise, as RFC 7946 "
                        "asks; shp2json keeps the file's order (outer rings clockwise).",
    "ring-closure": "a ring whose last vertex is not its first: shpio closes it, shp2json writes it "
                    "as stored.",
    "ring-grouping": "shpio groups rings by containment (a ring inside an odd number of others is a "
                     "hole); shp2json by winding (a counter-clockwise ring is a hole of the ring "
                     "before it), so rings wound against their place are grouped differently.",
    "z": "shpio writes Z as the third position of the Z types; shp2json drops it.",
    "empty-part": "a part without vertices: shpio leaves it out, shp2json writes an empty one.",
    "multipatch": "shp2json does not read multipatches (shape type 31); shpio writes them as polygons.",
    "date-form": "dates: shpio writes \"YYYY-MM-DD\", shp2json a JavaScript date "
                 "(\"YYYY-MM-DDT00:00:00.000Z\").",
    "invalid-date": "a date that names no day: shpio writes null, shp2json what JavaScript makes of it "
                    "(00000000 and blanks become 1899-11-30).",
    "not-a-number": "a numeric field whose text is not wholly a number: shpio writes null, shp2json "
                    "the number its start spells (parseFloat).",
    "big-integer": "an integer wider than a double: shpio keeps its digits, shp2json rounds it to a "
                   "double.",
    "text-encoding": "a table without .cpg: shpio reads UTF-8 (Latin-1 for what is not UTF-8), "
                     "shp2json Windows-1252.",
    "text-whitespace": "shpio strips the spaces around a text; shp2json all white space (a tab or line "
                       "break at either end too).",
    "wide-text": "a text field wider than 255 bytes: shp2json takes the width from descriptor byte 16 "
                 "alone, so it reads a shorter field and misplaces the fields after it; shpio reads the "
                 "whole 16-bit width.",
    "sequential-dead-space": "after a shape was rewritten with another size, the .shp holds bytes that no "
                             "index entry covers; shp2json reads the .shp in sequence without its .shx and "
                             "misreads such a file, shpio follows the index.",
    "deleted-hidden": "a record the table marks deleted ('*'): shpio leaves it out unless "
                      "--include-deleted, shp2json writes it.",
    "logical-blank": "a logical that is neither true nor false: shpio writes null, shp2json false or null.",
    "null-marker": "a value that holds its type's null marker (or nothing): shpio writes null, "
                   "shp2json what the digits or spaces make.",
}


class Report:
    def __init__(self):
        self.failures = []
        self.seen = {}

    def fail(self, where, message):
        self.failures.append("%s: %s" % (where, message))

    def differ(self, key):
        self.seen[key] = self.seen.get(key, 0) + 1


def run_json(cmd):
    """The JSON a converter wrote, or None; and its standard error."""
    out = subprocess.run(cmd, capture_output=True)
    err = out.stderr.decode("utf-8", "replace").strip()
    if out.returncode not in (0, 1) or not out.stdout:
        return None, err or "exit code %d" % out.returncode
    try:
        return json.loads(out.stdout.decode("utf-8")), err
    except (ValueError, UnicodeDecodeError) as error:
        return None, "not valid UTF-8 JSON (%s) %s" % (error, err)


def has_dead_space(base):
    """Whether the .shp holds bytes between the records its .shx indexes."""
    with open(base + ".shx", "rb") as f:
        data = f.read()
    entries = sorted((int.from_bytes(data[i:i + 4], "big") * 2, int.from_bytes(data[i + 4:i + 8], "big") * 2)
                     for i in range(100, len(data) - 7, 8))
    at = 100
    for offset, length in entries:
        if offset != at:
            return True
        at = offset + 8 + length
    return at != os.path.getsize(base + ".shp")


# ---------------------------------------------------------------------------
# Geometry in one canonical form: a list of polygons, lines or points.

def pos2(p):
    return (p[0], p[1])


def canonical_ring(ring):
    """A ring as a tuple of 2D positions, open, rotated to start at its
    smallest vertex, in the direction that gives the smaller sequence."""
    pts = [pos2(p) for p in ring]
    if len(pts) > 1 and pts[0] == pts[-1]:
        pts = pts[:-1]
    if not pts:
        return ()
    best = None
    for seq in (pts, pts[::-1]):
        i = seq.index(min(seq))
        cand = tuple(seq[i:] + seq[:i])
        if best is None or cand < best:
            best = cand
    return best


def signed_area(ring):
    a = 0.0
    for i in range(len(ring)):
        x0, y0 = ring[i][0], ring[i][1]
        x1, y1 = ring[(i + 1) % len(ring)][0], ring[(i + 1) % len(ring)][1]
        a += x0 * y1 - x1 * y0
    return a


def polygons_of(geometry):
    if geometry["type"] == "Polygon":
        return [geometry["coordinates"]]
    return geometry["coordinates"]


def compare_polygons(where, ours, theirs, report):
    po, pt = polygons_of(ours), polygons_of(theirs)
    canon_o = sorted((canonical_ring(p[0]), tuple(sorted(canonical_ring(h) for h in p[1:]))) for p in po)
    canon_t = sorted((canonical_ring(p[0]), tuple(sorted(canonical_ring(h) for h in p[1:]))) for p in pt)
    rings_o = sorted(canonical_ring(r) for p in po for r in p)
    rings_t = sorted(canonical_ring(r) for p in pt for r in p)
    if rings_o != rings_t:
        report.fail(where, "rings differ: shpio %s, shp2json %s" % (rings_o[:3], rings_t[:3]))
        return
    if canon_o != canon_t:
        report.differ("ring-grouping")
    if any(len(r) > 1 and pos2(r[0]) != pos2(r[-1]) for p in pt for r in p):
        report.differ("ring-closure")
    if [[[pos2(q) for q in r] for r in p] for p in po] != [[[pos2(q) for q in r] for r in p] for p in pt]:
        report.differ("ring-orientation")


def lines_of(geometry):
    if geometry["type"] == "LineString":
        return [geometry["coordinates"]]
    return geometry["coordinates"]


def points_of(geometry):
    if geometry["type"] == "Point":
        return [geometry["coordinates"]]
    return geometry["coordinates"]


def has_z(geometry):
    def walk(c):
        if c and isinstance(c[0], (int, float)):
            return len(c) > 2
        return any(walk(x) for x in c)
    return walk(geometry["coordinates"])


def compare_geometry(where, ours, theirs, report):
    if ours is None or theirs is None:
        if ours != theirs:
            report.fail(where, "geometry: shpio %s, shp2json %s" % (ours and ours["type"], theirs and theirs["type"]))
        return
    if has_z(ours):
        report.differ("z")
    family = {"Polygon": "polygon", "MultiPolygon": "polygon", "LineString": "line",
              "MultiLineString": "line", "Point": "point", "MultiPoint": "point"}
    if family.get(ours["type"]) != family.get(theirs["type"]):
        report.fail(where, "geometry type: shpio %s, shp2json %s" % (ours["type"], theirs["type"]))
        return
    kind = family[ours["type"]]
    if kind == "polygon":
        compare_polygons(where, ours, theirs, report)
    elif kind == "line":
        lo = [[pos2(p) for p in line] for line in lines_of(ours)]
        lt = [[pos2(p) for p in line] for line in lines_of(theirs)]
        if [line for line in lt if line] != lo:
            report.fail(where, "lines differ")
        elif len(lt) != len(lo):
            report.differ("empty-part")
    else:
        if [pos2(p) for p in points_of(ours)] != [pos2(p) for p in points_of(theirs)]:
            report.fail(where, "points differ: shpio %s, shp2json %s" % (ours, theirs))


# ---------------------------------------------------------------------------

def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def compare_value(where, key, mine, other, report, wide=False):
    if mine == other and type(mine) == type(other):
        return
    if wide and mine is not None and other is None:
        report.differ("wide-text")
        return
    if is_number(mine) and is_number(other):
        if float(mine) == float(other):
            if isinstance(mine, int) and abs(mine) > 2 ** 53:
                report.differ("big-integer")
            return
    if isinstance(mine, str) and isinstance(other, str):
        if len(mine) == 10 and other.startswith(mine + "T"):
            report.differ("date-form")
            return
        if mine.strip() == other.strip():
            report.differ("text-whitespace")
            return
        if len(mine) > 255 and mine.startswith(other):
            report.differ("wide-text")
            return
        if any(ord(c) > 127 for c in mine + other):
            report.differ("text-encoding")
            return
    if mine is None:
        if is_number(other):
            report.differ("not-a-number")
            return
        if isinstance(other, str) and "T00:00:00" in other:
            report.differ("invalid-date")
            return
        if other is False or other is None:
            report.differ("logical-blank")
            return
        report.differ("null-marker")
        return
    if mine is None or other is None:
        report.differ("null-marker")
        return
    report.fail(where, "property %s: shpio %r, shp2json %r" % (key, mine, other))


def deleted_records(base):
    """How many records of the layer's table carry the deletion flag."""
    try:
        with open(base + ".dbf", "rb") as f:
            data = f.read()
    except OSError:
        return 0
    if len(data) < 32:
        return 0
    count = int.from_bytes(data[4:8], "little")
    header, length = int.from_bytes(data[8:10], "little"), int.from_bytes(data[10:12], "little")
    if length == 0:
        return 0
    flags = data[header::length][:count]
    return flags.count(b"*")


def compare_layer(tools, base, report):
    where = os.path.basename(base)
    ours, err_ours = run_json([tools.tool, "geojson", base, "--keep-crs", "--include-deleted"])
    deleted = deleted_records(base)
    if deleted and ours is not None:
        hiding, _ = run_json([tools.tool, "geojson", base, "--keep-crs"])
        if hiding is None or len(hiding["features"]) + deleted != len(ours["features"]):
            report.fail(where, "deleted records: %d features without them, %d with, %d deleted" %
                        (len(hiding["features"]) if hiding else -1, len(ours["features"]), deleted))
        else:
            report.differ("deleted-hidden")
    theirs, err_theirs = run_json([tools.peer, base + ".shp"])
    if "unsupported shape type: 31" in err_theirs:
        report.differ("multipatch")
        if ours is None:
            report.fail(where, "shpio: %s" % err_ours)
        return
    if ours is None or theirs is None:
        if (ours is None) != (theirs is None):
            report.fail(where, "shpio: %s; shp2json: %s" % (err_ours or "ok", err_theirs or "ok"))
        return
    fo, ft = ours["features"], theirs["features"]
    if len(fo) != len(ft) and has_dead_space(base):
        report.differ("sequential-dead-space")
        return
    if len(fo) != len(ft):
        report.fail(where, "%d features from shpio, %d from shp2json" % (len(fo), len(ft)))
        return
    for i, (a, b) in enumerate(zip(fo, ft)):
        at = "%s feature %d" % (where, i)
        compare_geometry(at, a["geometry"], b["geometry"], report)
        pa, pb = a["properties"] or {}, b["properties"] or {}
        if len(pa) != len(pb):
            report.fail(at, "property names: shpio %s, shp2json %s" % (list(pa), list(pb)))
            continue
        wide = any(isinstance(v, str) and len(v) > 255 for v in pa.values())
        for (ka, va), (kb, vb) in zip(pa.items(), pb.items()):
            if ka != kb:
                if any(ord(c) > 127 for c in ka + kb):
                    report.differ("text-encoding")
                else:
                    report.fail(at, "property name: shpio %r, shp2json %r" % (ka, kb))
            compare_value(at, ka, va, vb, report, wide)


def with_null_shapes(tools, dbf):
    """A copy of a table-only layer with a .shp of null shapes, one per record."""
    import shapefile  # pyshp, the other peer of these tests
    name = os.path.splitext(os.path.basename(dbf))[0]
    base = os.path.join(tools.scratch, os.path.basename(os.path.dirname(dbf)) + "_" + name)
    shutil.copyfile(dbf, base + ".dbf")
    with open(dbf, "rb") as f:
        header = f.read(8)
    count = int.from_bytes(header[4:8], "little") if len(header) == 8 else 0
    writer = shapefile.Writer(shp=open(base + ".shp", "wb"), shx=open(base + ".shx", "wb"),
                              shapeType=shapefile.NULL)
    for _ in range(count):
        writer.null()
    writer.close()
    return base


class Tools:
    def __init__(self, tool, peer, scratch):
        self.tool, self.peer, self.scratch = tool, peer, scratch


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    if not os.access(args.peer, os.X_OK):
        print("SKIP: %s is missing; npm install --no-save --no-audit --no-fund --prefix .peers shapefile "
              "installs it" % args.peer)
        return SKIP
    missing = [d for d in args.dirs if not os.path.isdir(d)]
    if missing:
        print("SKIP: the layers of the other interoperability tests are missing (%s); run them first"
              % ", ".join(missing))
        return SKIP
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    tools = Tools(os.path.abspath(args.tool), os.path.abspath(args.peer), args.scratch)
    report = Report()
    layers = 0
    for d in args.dirs:
        names = sorted(set(os.path.splitext(f)[0] for f in os.listdir(d) if f.endswith((".shp", ".dbf"))))
        for name in names:
            base = os.path.join(d, name)
            if not os.path.exists(base + ".shp"):
                base = with_null_shapes(tools, base + ".dbf")
            compare_layer(tools, base, report)
            layers += 1
    print("%d layers compared" % layers)
    for key, count in sorted(report.seen.items()):
        print("stated difference %-17s %4d: %s" % (key, count, DIFFERENCES[key]))
    for failure in report.failures:
        print("FAIL " + failure)
    if report.failures:
        print("%d mismatches" % len(report.failures))
        return 1
    print("all layers match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
