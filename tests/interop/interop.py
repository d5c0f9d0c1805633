#!/usr/bin/python3
"""Interoperability of shpio with pyshp, an independent shapefile reader
and writer (Debian's python3-pyshp), used as a black box.

    interop.py DIRECTION --dump SHPIO_DUMP --script SHPIO_SCRIPT --workdir DIR

DIRECTION is one of
    we_write       shpio writes layers, pyshp reads them;
    pyshp_writes   pyshp writes layers, shpio reads them;
    we_update      pyshp writes layers, shpio updates them, pyshp reads them.

Every layer is compared three ways, in the canonical JSON form of
shpio_dump (doubles as the hex of their bits): what the test wrote (the
model), what shpio reads, and what pyshp reads.  shpio must read exactly
the model.  pyshp must read the same, except for the differences listed in
DIFFERENCES: each is a choice the formats leave open, each is stated here
and in docs/compatibility.md, and each scenario that exercises one checks
that it is still there, so that the statement stays true.

Exit status 0 when everything matched; 1 with a list of mismatches.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys

try:
    import shapefile
except ImportError as error:
    # Never pass without the peer: fail, or, where the build allows it, exit
    # 77, which ctest reports as a skipped test.
    MISSING = ("pyshp is not importable by %s (%s); install the Debian package python3-pyshp"
               % (sys.executable, error))
    if "--skip-without-pyshp" in sys.argv[1:]:
        print("SKIP: " + MISSING)
        sys.exit(77)
    sys.exit("FAIL: " + MISSING)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402
import pyshp_dump  # noqa: E402

DIFFERENCES = {
    "m-nodata": "pyshp reports an M value that is not greater than -1e39 (NaN included) as None, "
                "in shapes and in the file's M bounds; shpio returns the stored double.",
    "m-absent": "a multipatch record without an M section: pyshp reports its M values as None, "
                "shpio as 0.0 (its M range too).",
    "deleted-hidden": "a record whose deletion flag is '*': pyshp's record(i) is None and its values "
                      "are not available; shpio reads the record like any other.",
    "blank-logical": "a logical field holding a space (never set): pyshp reads None, "
                     "shpio reads the empty text, which DBFIsAttributeNULL does not count as null.",
    "blank-number": "a numeric field of spaces (never set): pyshp reads None, shpio reads 0 and "
                    "DBFIsAttributeNULL does not count it as null.",
    "blank-date": "a date field of spaces (never set): pyshp reads None, shpio reads the text "
                  "'    /  /  ' and DBFIsAttributeNULL does not count it as null.",
    "text-whitespace": "pyshp strips all white space around a text value; shpio strips spaces only "
                       "(a tab or line break at either end is kept).",
    "wide-text": "a text field wider than 255 bytes (the width's high byte in descriptor byte 17): "
                 "pyshp takes the width from byte 16 alone and byte 17 as decimals, so it misplaces "
                 "that field and every field after it; shpio reads the whole 16-bit width.",
    "sequential-dead-space": "after shpio rewrote a shape with another size, the .shp holds bytes that "
                             "no index entry covers; pyshp's sequential readers (shapes(), iterShapes()) "
                             "misread such a file, its indexed reader shape(i) reads it right.",
}


class Report:
    def __init__(self):
        self.failures = []
        self.seen = {}  # difference -> number of values it explained

    def fail(self, where, message):
        self.failures.append("%s: %s" % (where, message))

    def differ(self, key):
        self.seen[key] = self.seen.get(key, 0) + 1


class Tools:
    def __init__(self, dump, script, workdir):
        self.dump = dump
        self.script = script
        self.workdir = workdir

    def path(self, name):
        return os.path.join(self.workdir, name)

    def shpio_view(self, layer):
        out = subprocess.run([self.dump, self.path(layer)], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("shpio_dump %s failed: %s" % (layer, out.stderr))
        return json.loads(out.stdout)

    def pyshp_view(self, layer):
        return pyshp_dump.dump_layer(self.path(layer))

    def run_script(self, name, commands):
        """Run the commands and return one list of ints per command."""
        script_path = self.path(name + ".script")
        with open(script_path, "w") as f:
            f.write("\n".join(commands) + "\n")
        out = subprocess.run([self.script, script_path], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("shpio_script %s failed: %s" % (name, out.stderr))
        return [[int(x) for x in line.split()] for line in out.stdout.splitlines()]


# ---------------------------------------------------------------------------
# Scripts for shpio_script, with the model of what they must leave behind

def fmt_double(v):
    return float.hex(float(v))


def fmt_text(data):
    return "NULL" if data is None else "h:" + data.hex()


class Script:
    """Commands for shpio_script, the results they must give, and the model
    of the shape file and table they write."""

    def __init__(self, tools, name):
        self.tools = tools
        self.name = name
        self.commands = []
        self.expected = []
        self.shp = None  # model: {"type", "count", "bounds" (floats), "shapes"}
        self.dbf = None  # model: {"count", "fields", "records"}

    def add(self, command, expected):
        self.commands.append(command)
        self.expected.append(expected)

    # shape file ----------------------------------------------------------
    def shp_create(self, layer, shape_type):
        self.shp = {"type": shape_type, "count": 0, "bounds": [0.0] * 8, "shapes": []}
        self.add("shp create %s %d" % (self.tools.path(layer), shape_type), [0])

    def shp_open(self, layer, view):
        """Open a layer for update; view is its canonical form as it is."""
        shp = view["shp"]
        self.shp = {"type": shp["type"], "count": shp["count"],
                    "bounds": [model.from_hex(b) for b in shp["bounds"]],
                    "shapes": list(shp["shapes"])}
        self.add("shp open %s r+b" % self.tools.path(layer), [0])

    def shp_write(self, shape, shape_id=-1, rewind=False, rewound=None):
        t = shape["type"]
        vs = model.vertices(shape)
        if t in model.MULTIPART_TYPES:
            starts = model.part_starts(shape)
            part_types = shape.get("partTypes") or [5] * len(starts)  # SHPP_RING
        else:
            starts, part_types = [], []
        fields = [str(shape_id), str(t), str(len(starts)), str(len(vs)), "1" if rewind else "0"]
        fields += [str(s) for s in starts] + [str(p) for p in part_types]
        for j in range(4):
            fields += [fmt_double(v[j]) for v in vs]
        index = shape_id if 0 <= shape_id < self.shp["count"] else self.shp["count"]
        self.add("shp write " + " ".join(fields), [index, rewound if rewind else -1])
        # A shape to rewind carries the rings as they must come out.
        written = shape["rewound"] if rewind else shape
        canonical = model.shpio_written_shape(written)
        if index == self.shp["count"]:
            self.shp["shapes"].append(canonical)
            self.shp["count"] += 1
        else:
            self.shp["shapes"][index] = canonical
        self.shp["bounds"] = model.shpio_widen_bounds(self.shp["bounds"], written)

    def shp_close(self):
        self.add("shp close", [0])

    # table ---------------------------------------------------------------
    def dbf_create(self, layer):
        self.dbf = {"count": 0, "fields": [], "records": []}
        self.add("dbf create %s" % self.tools.path(layer), [0])

    def dbf_open(self, layer, view):
        dbf = view["dbf"]
        self.dbf = {"count": dbf["count"], "fields": [list(f) for f in dbf["fields"]],
                    "records": [dict(r, values=list(r["values"])) for r in dbf["records"]]}
        self.add("dbf open %s r+b" % self.tools.path(layer), [0])

    def dbf_field(self, name, type_code, width, decimals=0):
        letter = {0: "C", 3: "L", 5: "D"}.get(type_code, "N")
        if type_code == 5:
            width = 8
        self.add("dbf field %s %d %d %d" % (name, type_code, width, decimals),
                 [len(self.dbf["fields"])])
        self.dbf["fields"].append([name, letter, width, decimals])

    def dbf_clone(self, layer):
        self.dbf = {"count": 0, "fields": self.dbf["fields"], "records": []}
        self.add("dbf clone %s" % self.tools.path(layer), [0])

    def dbf_close(self):
        self.add("dbf close", [0])

    def _record(self, record):
        """The record's model, appending it (all spaces) when it is new."""
        if record == self.dbf["count"]:
            blank = [self.blank_value(f) for f in self.dbf["fields"]]
            self.dbf["records"].append({"deleted": False, "values": blank})
            self.dbf["count"] += 1
        return self.dbf["records"][record]

    @staticmethod
    def blank_value(field):
        """What shpio reads from a field of spaces."""
        letter, decimals = field[1], field[3]
        if letter in ("N", "F"):
            return model.number_value("", decimals)
        if letter == "D":
            return "    /  /  "
        return ""

    def dbf_text(self, record, field, data, verb="string"):
        """Store a text (bytes, or None for the null marker)."""
        width = self.dbf["fields"][field][2]
        fits = data is None or len(data) <= width
        result = 1 if (fits or verb == "direct") else 0
        self.add("dbf %s %d %d %s" % (verb, record, field, fmt_text(data)), [result])
        values = self._record(record)["values"]
        letter = self.dbf["fields"][field][1]
        if data is None:
            values[field] = None if letter in ("N", "F", "D", "L") else ""
        elif letter in ("N", "F"):
            values[field] = model.number_value(model.latin1(data[:width]), self.dbf["fields"][field][3])
        elif letter == "D":
            text = model.latin1(data[:width]).ljust(8)
            values[field] = "%s/%s/%s" % (text[0:4], text[4:6], text[6:8])
        else:
            values[field] = model.latin1(data[:width]).strip(" ")

    def dbf_number(self, record, field, value, verb):
        _, letter, width, decimals = self.dbf["fields"][field]
        text, fits = model.shpio_stored_number(value, width, decimals)
        arg = str(int(value)) if verb == "int" else fmt_double(value)
        self.add("dbf %s %d %d %s" % (verb, record, field, arg), [1 if fits else 0])
        self._record(record)["values"][field] = model.number_value(text, decimals)

    def dbf_logical(self, record, field, char):
        self.add("dbf logical %d %d %s" % (record, field, fmt_text(char.encode())), [1])
        if char in "TF":
            self._record(record)["values"][field] = char

    def dbf_null(self, record, field):
        self.add("dbf null %d %d" % (record, field), [1])
        letter = self.dbf["fields"][field][1]
        self._record(record)["values"][field] = None if letter in ("N", "F", "D", "L") else ""

    def dbf_tuple(self, record, data, values):
        """Store a raw record; values is its canonical content."""
        self.add("dbf tuple %d %s" % (record, fmt_text(data)), [1])
        entry = self._record(record)
        entry["deleted"] = data[:1] == b"*"
        entry["values"] = values

    # running -------------------------------------------------------------
    def run(self, report):
        results = self.tools.run_script(self.name, self.commands)
        if len(results) != len(self.commands):
            report.fail(self.name, "script ran %d of %d commands" % (len(results), len(self.commands)))
        for command, got, want in zip(self.commands, results, self.expected):
            if got != want:
                report.fail(self.name, "%s... gave %s, expected %s" % (command[:60], got, want))

    def model(self):
        """The canonical form the script's layer must have."""
        out = {"shp": None, "dbf": None}
        if self.shp is not None:
            out["shp"] = dict(self.shp, bounds=model.hex_list(self.shp["bounds"]))
        if self.dbf is not None:
            out["dbf"] = self.dbf
        return out


# ---------------------------------------------------------------------------
# Comparison

ANY = "<any>"  # a model value that the test does not predict


def compare_exact(where, want, got, report, path="", skip_missing=()):
    """Report every difference between want and got.  Keys of want named in
    skip_missing may be absent from got (values the reader does not expose)."""
    if want == ANY:
        return
    if isinstance(want, dict) and isinstance(got, dict):
        for key in sorted(set(want) | set(got)):
            if key not in got and key in skip_missing:
                continue
            if key not in want or key not in got:
                report.fail(where, "%s/%s only on one side" % (path, key))
                continue
            compare_exact(where, want[key], got[key], report, "%s/%s" % (path, key), skip_missing)
    elif isinstance(want, list) and isinstance(got, list):
        if len(want) != len(got):
            report.fail(where, "%s: %d entries, expected %d" % (path, len(got), len(want)))
            return
        for i, (w, g) in enumerate(zip(want, got)):
            compare_exact(where, w, g, report, "%s/%d" % (path, i), skip_missing)
    elif want != got:
        report.fail(where, "%s: %s, expected %s" % (path, describe(got), describe(want)))


def describe(value):
    """A value for a message; hex doubles also in decimal."""
    if isinstance(value, str) and len(value) == 16:
        try:
            return "%s (%r)" % (value, model.from_hex(value))
        except ValueError:
            pass
    return repr(value)


def is_nodata(hex_value):
    """pyshp's test for "no data": not greater than -1e39."""
    return not model.from_hex(hex_value) > model.PYSHP_NODATA


def reconcile_shapes(ours, theirs, report):
    """Copy of pyshp's shape list with the stated differences undone."""
    out = []
    for mine, other in zip(ours, theirs):
        other = dict(other)
        if "m" in other and "m" in mine and len(other["m"]) == len(mine["m"]):
            if (other["type"] == model.MULTIPATCH and other["m"] and all(m is None for m in other["m"])
                    and all(model.from_hex(m) == 0.0 for m in mine["m"])):
                report.differ("m-absent")
                other["m"] = list(mine["m"])
            else:
                m = list(other["m"])
                for i, (a, b) in enumerate(zip(mine["m"], m)):
                    if b is None and a is not None and is_nodata(a):
                        report.differ("m-nodata")
                        m[i] = a
                other["m"] = m
        out.append(other)
    return out + theirs[len(ours):]


def reconcile_value(mine, other, field, report):
    letter = field[1]
    if other is None and mine is not None:
        if letter == "L" and mine == "":
            report.differ("blank-logical")
            return mine
        if letter in ("N", "F") and mine == model.number_value("", field[3]):
            report.differ("blank-number")
            return mine
        if letter == "D" and mine.strip(" /") == "":
            report.differ("blank-date")
            return mine
    if isinstance(other, str) and isinstance(mine, str) and other != mine and mine.strip() == other:
        report.differ("text-whitespace")
        return mine
    return other


def reconcile(ours, theirs, report):
    """pyshp's view with the stated differences undone, so that it can be
    compared exactly with shpio's view; every undone value is counted."""
    theirs = json.loads(json.dumps(theirs))
    if ours.get("shp") and theirs.get("shp"):
        mine, other = ours["shp"], theirs["shp"]
        for i in (6, 7):
            if other["bounds"][i] is None and is_nodata(mine["bounds"][i]):
                report.differ("m-nodata")
                other["bounds"][i] = mine["bounds"][i]
        other["shapes"] = reconcile_shapes(mine["shapes"], other["shapes"], report)
    if ours.get("dbf") and theirs.get("dbf"):
        mine, other = ours["dbf"], theirs["dbf"]
        for r_mine, r_other in zip(mine["records"], other["records"]):
            if r_other["deleted"] and r_other["values"] is None and r_mine["deleted"]:
                report.differ("deleted-hidden")
                r_other["values"] = r_mine["values"]
                continue
            if r_other["values"] is None or len(r_other["values"]) != len(r_mine["values"]):
                continue
            r_other["values"] = [reconcile_value(a, b, f, report)
                                 for a, b, f in zip(r_mine["values"], r_other["values"], mine["fields"])]
    return theirs


def check_layer(tools, layer, want, report, differences=()):
    """shpio must read the model exactly; pyshp the same, up to the stated
    differences, each of which must show up when the layer is expected to
    exercise it."""
    ours = tools.shpio_view(layer)
    compare_exact(layer + " [shpio]", want, ours, report)
    before = dict(report.seen)
    theirs = reconcile(ours, tools.pyshp_view(layer), report)
    compare_exact(layer + " [pyshp]", ours, theirs, report, skip_missing=("zrange", "mrange"))
    for key in differences:
        if report.seen.get(key, 0) == before.get(key, 0):
            report.fail(layer, "the stated difference '%s' no longer shows" % key)
    return ours


# ---------------------------------------------------------------------------
# Test data

class Numbers:
    """Deterministic doubles that use every bit of the mantissa."""

    def __init__(self, seed):
        self.state = seed

    def next(self, lo=-1000.0, hi=1000.0):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
        return lo + (hi - lo) * ((self.state >> 11) / 2.0 ** 53)

    def vertex(self, z=True, m=True):
        return (self.next(), self.next(), self.next(-50, 50) if z else 0.0, self.next(0, 100) if m else 0.0)

    def line(self, n, **kw):
        return [self.vertex(**kw) for _ in range(n)]


def square(x0, y0, size, clockwise, z=0.0, m=0.0):
    """A closed square ring; clockwise with X to the right and Y up."""
    ring = [(x0, y0), (x0, y0 + size), (x0 + size, y0 + size), (x0 + size, y0)]
    if not clockwise:
        ring.reverse()
    ring = [(x, y, z + i, m + 10 * i) for i, (x, y) in enumerate(ring)]
    return ring + ring[:1]


TYPE_NAMES = {0: "null", 1: "point", 3: "arc", 5: "polygon", 8: "multipoint", 11: "pointz", 13: "arcz",
              15: "polygonz", 18: "multipointz", 21: "pointm", 23: "arcm", 25: "polygonm",
              28: "multipointm", 31: "multipatch"}
SHAPE_TYPES = sorted(t for t in TYPE_NAMES if t != 0)
NULL_SHAPE = {"type": 0}


def sample_shapes(t, numbers):
    """Shapes of type t, with null shapes between them."""
    if t in model.POINT_TYPES:
        shapes = [{"type": t, "parts": [[numbers.vertex()]]} for _ in range(4)]
    elif t in model.MULTIPOINT_TYPES:
        shapes = [{"type": t, "parts": [numbers.line(n)]} for n in (3, 1, 7)]
    elif t == model.MULTIPATCH:
        shapes = [
            {"type": t, "parts": [numbers.line(4), numbers.line(3)], "partTypes": [0, 1]},
            {"type": t, "parts": [numbers.line(5), numbers.line(5), numbers.line(4), numbers.line(4)],
             "partTypes": [2, 3, 4, 5]},
        ]
    else:
        shapes = [
            {"type": t, "parts": [numbers.line(3), numbers.line(2)]},
            {"type": t, "parts": [numbers.line(5)]},
            {"type": t, "parts": [numbers.line(2), numbers.line(4), numbers.line(3)]},
        ]
    # Null shapes first, between and last.
    out = [NULL_SHAPE]
    for shape in shapes:
        out += [shape, NULL_SHAPE]
    return out


def rewind_case(t):
    """A polygon with an outer ring, a hole and an island in the hole, given
    with the outer ring and the hole the wrong way round: SHPRewindObject
    must reverse exactly those two."""
    outer = square(0, 0, 100, clockwise=True, z=1, m=2)
    hole = square(20, 20, 60, clockwise=False, z=3, m=4)
    island = square(40, 40, 20, clockwise=True, z=5, m=6)
    given = [list(reversed(outer)), list(reversed(hole)), island]
    shape = {"type": t, "parts": given}
    shape["rewound"] = {"type": t, "parts": [outer, hole, island]}
    return shape


def check_files(tools, layer, report):
    """The headers and the index on disk agree with each other and with the
    records: index length and size, main file length, record numbers and
    content lengths."""
    with open(tools.path(layer + ".shp"), "rb") as f:
        shp = f.read()
    with open(tools.path(layer + ".shx"), "rb") as f:
        shx = f.read()
    where = layer + " [files]"
    n = (len(shx) - 100) // 8
    if len(shx) != 100 + 8 * n or model.be32(shx, 24) != 50 + 4 * n:
        report.fail(where, ".shx of %d bytes with length field %d" % (len(shx), model.be32(shx, 24)))
    if 2 * model.be32(shp, 24) != len(shp):
        report.fail(where, ".shp length field %d words, file %d bytes" % (model.be32(shp, 24), len(shp)))
    if shp[:24] + shp[28:100] != shx[:24] + shx[28:100]:
        report.fail(where, "the two headers differ outside the length field")
    for i in range(n):
        offset, length = 2 * model.be32(shx, 100 + 8 * i), 2 * model.be32(shx, 104 + 8 * i)
        if offset < 100 or offset + 8 + length > len(shp):
            report.fail(where, "index entry %d points outside the .shp" % i)
        elif model.be32(shp, offset) != i + 1 or 2 * model.be32(shp, offset + 4) != length:
            report.fail(where, "record %d: header does not match its index entry" % i)


def guarded(report, where, action):
    """Run one check; an exception (a reader refusing a file, say) is a
    failure of that check, not the end of the run."""
    try:
        return action()
    except Exception as error:  # noqa: BLE001 - any error is a finding
        report.fail(where, "%s: %s" % (type(error).__name__, error))
        return None


# ---------------------------------------------------------------------------
# Direction 1: shpio writes, pyshp reads

def check_rings(tools, layer, index, report):
    """pyshp's own ring analysis finds the outer ring with its hole and the
    island as a second polygon: the windings shpio wrote mean what they
    should."""
    with open(tools.path(layer + ".shp"), "rb") as shp, open(tools.path(layer + ".shx"), "rb") as shx:
        geo = shapefile.Reader(shp=shp, shx=shx).shape(index).__geo_interface__
    rings = [[len(ring) for ring in polygon] for polygon in geo["coordinates"]]
    if geo["type"] != "MultiPolygon" or rings != [[5, 5], [5]]:
        report.fail(layer + " [rings]", "pyshp sees %s %s, expected a MultiPolygon of an outer ring "
                    "with a hole, and an island" % (geo["type"], rings))


def write_type_layers(tools, report):
    numbers = Numbers(1)
    for t in SHAPE_TYPES:
        name = "ours_" + TYPE_NAMES[t]
        script = Script(tools, name)
        script.shp_create(name, t)
        for shape in sample_shapes(t, numbers):
            script.shp_write(shape)
        if t in model.POLYGON_TYPES:
            script.shp_write(rewind_case(t), rewind=True, rewound=2)
        script.shp_close()
        script.run(report)
        differences = ("m-absent",) if t == model.MULTIPATCH else ()
        guarded(report, name, lambda: check_layer(tools, name, script.model(), report, differences))
        guarded(report, name, lambda: check_files(tools, name, report))
        if t in model.POLYGON_TYPES:
            guarded(report, name, lambda: check_rings(tools, name, script.shp["count"] - 1, report))


def write_special_values(tools, report):
    """Z and M values at the edges: no data, NaN, signed zero, the smallest
    subnormal, huge values."""
    name = "ours_special_values"
    script = Script(tools, name)
    script.shp_create(name, 13)
    specials = [1.5, -1e39, float("nan"), -0.0, 5e-324, 1e300, -2e38, -1e300]
    line = [(-0.0 if i == 0 else float(i), 5e-324 * i, z, specials[-1 - i]) for i, z in enumerate(specials)]
    script.shp_write({"type": 13, "parts": [line[:3], line[3:]]})
    script.shp_write({"type": 13, "parts": [[(0.5, 0.5, 0.0, -1e39), (1.5, 2.5, 0.0, -1e39)]]})
    script.shp_close()
    script.run(report)
    guarded(report, name, lambda: check_layer(tools, name, script.model(), report, ("m-nodata",)))


def write_table(tools, report):
    name = "ours_table"
    s = Script(tools, name)
    s.dbf_create(name)
    s.dbf_field("NAME", 0, 10)
    s.dbf_field("WIDE", 0, 254)
    s.dbf_field("COUNT", 1, 11)
    s.dbf_field("VALUE", 2, 16, 4)
    s.dbf_field("FLAG", 3, 1)
    s.dbf_field("WHEN", 5, 8)
    wide = bytes(32 + i % 95 for i in range(254))
    # 0: ordinary values; the text fills its 254 bytes.
    s.dbf_text(0, 0, b"Main st")
    s.dbf_text(0, 1, wide)
    s.dbf_number(0, 2, 42, "int")
    s.dbf_number(0, 3, 3.14159, "double")
    s.dbf_logical(0, 4, "T")
    s.dbf_text(0, 5, b"20240229", "date")
    # 1: bytes outside ASCII (UTF-8 and Latin-1), the int range's ends.
    s.dbf_text(1, 0, "Zürich".encode("utf-8"))
    s.dbf_text(1, 1, "café crème".encode("latin-1"))
    s.dbf_number(1, 2, -2147483648, "int")
    s.dbf_number(1, 3, -0.5, "double")
    s.dbf_logical(1, 4, "F")
    s.dbf_text(1, 5, b"19700101", "date")
    # 2: the null marker of every type.
    for field in range(6):
        s.dbf_null(2, field)
    # 3: null through the text writers, spaces around a text.
    s.dbf_text(3, 0, None)
    s.dbf_text(3, 1, b"  padded  ")
    s.dbf_number(3, 2, 2147483647, "int")
    s.dbf_number(3, 3, 123456789.0123, "double")
    s.dbf_logical(3, 4, "T")
    s.dbf_text(3, 5, None, "date")
    # 4: only the name is set; the other fields keep the spaces of a new record.
    s.dbf_text(4, 0, b"blanks")
    # 5: a raw record with the deletion flag set.
    raw = b"*" + b"deleted".ljust(10) + b"gone".ljust(254) + b"7".rjust(11) + b"1.2500".rjust(16) + b"F" + b"20000101"
    s.dbf_tuple(5, raw, ["deleted", "gone", model.number_value("7", 0), model.number_value("1.2500", 4),
                         "F", "2000/01/01"])
    # 6: a text cut to its width, a number stored as text, a logical that
    # is not T or F (ignored).
    s.dbf_text(6, 0, b"much too long text")
    s.dbf_text(6, 2, b"  77", "direct")
    s.dbf_number(6, 3, 2.5, "double")
    s.dbf_logical(6, 4, "t")
    s.dbf_text(6, 5, b"20991231", "date")
    # 7: white space other than spaces around a text.
    s.dbf_text(7, 0, b"tab\t")
    s.dbf_text(7, 1, b"\nline")
    s.dbf_number(7, 2, 0, "int")
    s.dbf_number(7, 3, -0.00004, "double")
    s.dbf_logical(7, 4, "F")
    s.dbf_text(7, 5, b"18991231", "date")
    s.dbf_close()
    s.run(report)
    guarded(report, name, lambda: check_layer(
        tools, name, s.model(), report,
        ("deleted-hidden", "blank-logical", "blank-number", "blank-date", "text-whitespace")))

    def utf8_text():
        with open(tools.path(name + ".dbf"), "rb") as dbf:
            value = shapefile.Reader(dbf=dbf, encodingErrors="replace").record(1)[0]
        if value != "Zürich":
            report.fail(name + " [utf-8]", "pyshp decodes %r, expected 'Zürich'" % value)
    guarded(report, name, utf8_text)

    # A copy of the schema with records of its own.
    clone = "ours_clone"
    c = Script(tools, clone)
    view = tools.shpio_view(name)
    c.dbf_open(name, view)
    c.dbf_clone(clone)
    c.dbf_text(0, 0, b"first")
    c.dbf_number(0, 2, 1, "int")
    c.dbf_text(1, 0, b"second")
    c.dbf_number(1, 3, 0.25, "double")
    c.dbf_logical(1, 4, "T")
    c.dbf_text(1, 5, b"20010911", "date")
    c.dbf_close()
    c.run(report)
    guarded(report, clone, lambda: check_layer(tools, clone, c.model(), report,
                                               ("blank-logical", "blank-number", "blank-date")))


def write_empty(tools, report):
    name = "ours_empty"
    s = Script(tools, name)
    s.shp_create(name, 15)
    s.shp_close()
    s.dbf_create(name)
    s.dbf_field("ID", 1, 9)
    s.dbf_field("NAME", 0, 20)
    s.dbf_close()
    s.run(report)
    guarded(report, name, lambda: check_layer(tools, name, s.model(), report))
    guarded(report, name, lambda: check_files(tools, name, report))
    bare = "ours_nofields"
    b = Script(tools, bare)
    b.dbf_create(bare)
    b.dbf_close()
    b.run(report)
    guarded(report, bare, lambda: check_layer(tools, bare, b.model(), report))


def write_wide_text(tools, report):
    """A text field of 300 bytes: readers of plain dBase III widths misread it."""
    name = "ours_wide"
    s = Script(tools, name)
    s.dbf_create(name)
    s.dbf_field("W", 0, 300)
    s.dbf_field("N", 1, 4)
    s.dbf_text(0, 0, b"x" * 300)
    s.dbf_number(0, 1, 7, "int")
    s.dbf_close()
    s.run(report)
    guarded(report, name, lambda: compare_exact(name + " [shpio]", s.model(), tools.shpio_view(name), report))

    def pyshp_schema():
        fields = tools.pyshp_view(name)["dbf"]["fields"]
        if fields != [["W", "C", 300 % 256, 300 // 256], ["N", "N", 4, 0]]:
            report.fail(name, "the stated difference 'wide-text' no longer shows: pyshp reads %s" % fields)
        else:
            report.differ("wide-text")
    guarded(report, name, pyshp_schema)


def we_write(tools, report):
    write_type_layers(tools, report)
    write_wide_text(tools, report)
    write_special_values(tools, report)
    write_empty(tools, report)
    write_table(tools, report)


# ---------------------------------------------------------------------------
# Direction 2: pyshp writes, shpio reads

def pyshp_add_shape(writer, shape):
    """Write one shape through pyshp's typed methods."""
    t = shape["type"]
    parts = shape.get("parts", [])
    if t == 0:
        writer.null()
    elif t in model.POINT_TYPES:
        x, y, z, m = parts[0][0]
        {1: lambda: writer.point(x, y), 21: lambda: writer.pointm(x, y, m),
         11: lambda: writer.pointz(x, y, z, m)}[t]()
    elif t in model.MULTIPOINT_TYPES:
        method = {8: writer.multipoint, 18: writer.multipointz, 28: writer.multipointm}[t]
        method([pyshp_coords(t, v) for v in parts[0]])
    elif t == model.MULTIPATCH:
        writer.multipatch([[pyshp_coords(t, v) for v in part] for part in parts],
                          partTypes=shape["partTypes"])
    else:
        method = {3: writer.line, 5: writer.poly, 13: writer.linez, 15: writer.polyz,
                  23: writer.linem, 25: writer.polym}[t]
        method([[pyshp_coords(t, v) for v in part] for part in parts])


def pyshp_coords(t, v):
    x, y, z, m = v
    if t in model.Z_TYPES:
        return [x, y, z, m]
    if t in model.M_TYPES:
        return [x, y, m]
    return [x, y]


def pyshp_samples(t, numbers):
    """Shapes for pyshp to write: every third M is None (no data); polygon
    rings are closed (pyshp would close them)."""
    shapes = sample_shapes(t, numbers)
    if t in model.POLYGON_TYPES:
        shapes = [s if s["type"] == 0 else dict(s, parts=[square(i * 10.0, 0.5, 3.25 + i, True, 1.0, 2.0)
                                                          for i in range(len(s["parts"]))])
                  for s in shapes]
    if t in model.M_TYPES or t == model.MULTIPATCH:
        count = 0
        for shape in shapes:
            for part in shape.get("parts", []):
                for i, v in enumerate(part):
                    count += 1
                    closing = t in model.POLYGON_TYPES and i in (0, len(part) - 1)
                    if count % 3 == 0 and not closing:
                        part[i] = (v[0], v[1], v[2], None)
    return shapes


def pyshp_type_layers(tools, report):
    numbers = Numbers(2)
    for t in SHAPE_TYPES:
        name = "theirs_" + TYPE_NAMES[t]
        shapes = pyshp_samples(t, numbers)
        writer = shapefile.Writer(tools.path(name), shapeType=t)
        writer.field("ID", "N", 5)
        for i, shape in enumerate(shapes):
            pyshp_add_shape(writer, shape)
            writer.record(i)
        writer.close()
        want = {"shp": {"type": t, "count": len(shapes), "bounds": [ANY] * 8,
                        "shapes": [model.pyshp_written_shape(s) for s in shapes]},
                "dbf": {"count": len(shapes), "fields": [["ID", "N", 5, 0]],
                        "records": [{"deleted": False, "values": [model.number_value(str(i), 0)]}
                                    for i in range(len(shapes))]}}
        differences = ("m-nodata",) if (t in model.M_TYPES or t == model.MULTIPATCH) else ()
        guarded(report, name, lambda: check_layer(tools, name, want, report, differences))
        guarded(report, name, lambda: check_files(tools, name, report))


def pyshp_table(tools, report, name, encoding):
    """A table pyshp writes in the given encoding, with every field type it
    knows and None in each."""
    fields = [["NÄME", "C", 12, 0], ["WIDE", "C", 254, 0], ["COUNT", "N", 20, 0], ["VALUE", "N", 14, 3],
              ["RATIO", "F", 19, 11], ["FLAG", "L", 1, 0], ["WHEN", "D", 8, 0]]
    rows = [
        ["Zürich", "é" * 127, 12345678901234567890, -1234.125, 0.00000000001, True, datetime.date(2024, 2, 29)],
        ["plain", "x" * 254, -42, 0.5, -1.5, False, "19991231"],
        [None, None, None, None, None, None, None],
        ["tab\t", " lead", 0, -0.0, 2.0, True, datetime.date(1900, 1, 1)],
    ]
    writer = shapefile.Writer(dbf=open(tools.path(name + ".dbf"), "wb"), encoding=encoding)
    for f in fields:
        writer.field(*f)
    for row in rows:
        writer.record(*row)
    writer.close()

    def stored_text(value, width):
        return "" if value is None else model.latin1(value.encode(encoding)[:width]).strip(" ")

    records = []
    for row in rows:
        values = [stored_text(row[0], 12), stored_text(row[1], 254)]
        values.append(None if row[2] is None else model.number_value(str(row[2]), 0))
        values.append(None if row[3] is None else model.number_value("%.3f" % row[3], 3))
        values.append(None if row[4] is None else model.number_value("%.11f" % row[4], 11))
        values.append({True: "T", False: "F", None: ""}[row[5]])
        when = row[6]
        if when is None:
            values.append(None)
        elif isinstance(when, str):
            values.append("%s/%s/%s" % (when[:4], when[4:6], when[6:]))
        else:
            values.append(when.strftime("%Y/%m/%d"))
        records.append({"deleted": False, "values": values})
    stored_fields = [[model.latin1(f[0].encode(encoding))] + f[1:] for f in fields]
    want = {"shp": None, "dbf": {"count": len(rows), "fields": stored_fields, "records": records}}
    guarded(report, name, lambda: check_layer(tools, name, want, report, ("blank-logical", "text-whitespace")))


def pyshp_empty(tools, report):
    name = "theirs_empty"
    writer = shapefile.Writer(tools.path(name), shapeType=13)
    writer.field("ID", "N", 9)
    writer.close()
    want = {"shp": {"type": 13, "count": 0, "bounds": model.hex_list([0.0] * 8), "shapes": []},
            "dbf": {"count": 0, "fields": [["ID", "N", 9, 0]], "records": []}}
    guarded(report, name, lambda: check_layer(tools, name, want, report))


def pyshp_writes(tools, report):
    pyshp_type_layers(tools, report)
    pyshp_table(tools, report, "theirs_table_utf8", "utf-8")
    pyshp_table(tools, report, "theirs_table_latin1", "latin-1")
    pyshp_empty(tools, report)


# ---------------------------------------------------------------------------
# Direction 3: pyshp writes, shpio updates, pyshp reads

def pyshp_sequential_shapes(tools, layer):
    """The shapes as pyshp's sequential reader sees them."""
    with open(tools.path(layer + ".shp"), "rb") as shp, open(tools.path(layer + ".shx"), "rb") as shx:
        return [pyshp_dump.canonical_shape(s) for s in shapefile.Reader(shp=shp, shx=shx).iterShapes()]


def pyshp_base_layer(tools, name, t, shapes):
    writer = shapefile.Writer(tools.path(name), shapeType=t)
    writer.field("ID", "N", 5)
    writer.field("NAME", "C", 16)
    for i, shape in enumerate(shapes):
        pyshp_add_shape(writer, shape)
        writer.record(i, "shape %d" % i)
    writer.close()


def update_layer(tools, report, name, t, base, rewrites, appends, moved, differences=()):
    """pyshp writes base; shpio rewrites the shapes in rewrites (index ->
    shape), appends shapes and records and changes values; pyshp must then
    read the result through its index.  moved: whether a rewrite changed a
    record's size, which leaves bytes behind that no index entry covers."""
    pyshp_base_layer(tools, name, t, base)
    view = tools.shpio_view(name)
    s = Script(tools, name)
    s.shp_open(name, view)
    for index, shape in rewrites.items():
        s.shp_write(shape, shape_id=index)
    for shape in appends:
        s.shp_write(shape)
    s.shp_close()
    s.dbf_open(name, view)
    s.dbf_text(1, 1, b"renamed")
    s.dbf_number(0, 0, 99, "int")
    for i in range(len(base), len(base) + len(appends)):
        s.dbf_number(i, 0, i, "int")
        s.dbf_text(i, 1, b"appended %d" % i)
    s.dbf_close()
    s.run(report)
    ours = guarded(report, name, lambda: check_layer(tools, name, s.model(), report, differences))
    guarded(report, name, lambda: check_files(tools, name, report))
    if ours is None:
        return

    def sequential():
        try:
            seen = reconcile_shapes(ours["shp"]["shapes"], pyshp_sequential_shapes(tools, name), Report())
        except Exception as error:  # noqa: BLE001 - a misread may also raise
            if not moved:
                raise
            seen = "%s: %s" % (type(error).__name__, error)
        if moved and seen != ours["shp"]["shapes"]:
            report.differ("sequential-dead-space")
        elif moved:
            report.fail(name, "the stated difference 'sequential-dead-space' no longer shows")
        else:
            compare_exact(name + " [pyshp sequential]", ours["shp"]["shapes"], seen, report,
                          skip_missing=("zrange", "mrange"))
    guarded(report, name, sequential)


def we_update(tools, report):
    numbers = Numbers(3)
    # Same sizes and appends only: every reader must see the new shapes.
    base = [{"type": 15, "parts": [square(i, i, 1 + i, True, z=i, m=i)]} for i in range(4)]
    base.insert(2, NULL_SHAPE)
    same = {0: {"type": 15, "parts": [square(-5, -5, 2, True, z=7, m=8)]}, 2: NULL_SHAPE}
    grown = [{"type": 15, "parts": [square(50, 50, 9, True, z=-3, m=1e6)]},
             {"type": 15, "parts": [square(60, 50, 5, True), square(61, 51, 2, False)]}]
    update_layer(tools, report, "update_same_size", 15, base, same, grown, moved=False)
    # A smaller shape in place, larger ones (they move to the end), a null
    # shape over a line and a line over a null shape, then appends.
    base = [{"type": 23, "parts": [[(float(i), float(j), 0.0, None if j == 1 else float(i + j))
                                    for j in range(4 + i)]]} for i in range(4)]
    base.append(NULL_SHAPE)
    sizes = {1: {"type": 23, "parts": [[(9.0, 9.0, 0.0, 1.0), (10.0, 10.0, 0.0, 2.0)]]},
             2: {"type": 23, "parts": [numbers.line(6, z=False), numbers.line(3, z=False)]},
             3: NULL_SHAPE,
             4: {"type": 23, "parts": [numbers.line(3, z=False)]}}
    appended = [{"type": 23, "parts": [numbers.line(2, z=False)]}]
    update_layer(tools, report, "update_other_sizes", 23, base, sizes, appended, moved=True,
                 differences=("m-nodata",))
    update_clone(tools, report)


def update_clone(tools, report):
    """An empty copy of a table pyshp wrote (its descriptors copied byte for
    byte), filled by shpio."""
    source, name = "update_clone_source", "update_clone"
    writer = shapefile.Writer(dbf=open(tools.path(source + ".dbf"), "wb"))
    writer.field("lowercase", "C", 10)
    writer.field("TEN_CHARS_", "N", 12, 2)
    writer.field("WHEN", "D")
    writer.record("x", 1.25, datetime.date(2000, 2, 29))
    writer.close()
    s = Script(tools, name)
    s.dbf_open(source, tools.shpio_view(source))
    s.dbf_clone(name)
    s.dbf_text(0, 0, b"copied")
    s.dbf_number(0, 1, -7.5, "double")
    s.dbf_text(0, 2, b"20240101", "date")
    s.dbf_close()
    s.run(report)
    guarded(report, name, lambda: check_layer(tools, name, s.model(), report))


# ---------------------------------------------------------------------------

DIRECTIONS = {"we_write": we_write, "pyshp_writes": pyshp_writes, "we_update": we_update}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("direction", choices=sorted(DIRECTIONS))
    parser.add_argument("--dump", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--skip-without-pyshp", action="store_true",
                        help="exit 77 (skipped) instead of failing when pyshp is missing")
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    tools = Tools(os.path.abspath(args.dump), os.path.abspath(args.script), args.workdir)
    report = Report()
    print("pyshp %s from %s" % (shapefile.__version__, shapefile.__file__))
    DIRECTIONS[args.direction](tools, report)
    for key, count in sorted(report.seen.items()):
        print("stated difference %-22s %4d values: %s" % (key, count, DIFFERENCES[key]))
    for failure in report.failures:
        print("FAIL " + failure)
    if report.failures:
        print("%d mismatches" % len(report.failures))
        return 1
    print("all layers match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
