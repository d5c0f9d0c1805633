"""What a layer must hold, in the canonical form of shpio_dump, built from the
data a test writes.  Two writers are modelled: shpio (the rules of its shape
writer and of its attribute writers) and pyshp (what its Writer stores for
the values it is given, as far as a test relies on it).

Shapes are given as {"type": t, "parts": [[(x, y, z, m), ...], ...],
"partTypes": [...]}: a point has one part of one vertex, a multipoint one
part, a null shape no parts.  An M of None means "no data" (pyshp only).
"""

import struct

Z_TYPES = {11, 13, 15, 18, 31}
M_TYPES = {11, 13, 15, 18, 21, 23, 25, 28}  # the types whose records carry M
POINT_TYPES = {1, 11, 21}
MULTIPOINT_TYPES = {8, 18, 28}
MULTIPART_TYPES = {3, 5, 13, 15, 23, 25, 31}
POLYGON_TYPES = {5, 15, 25}
MULTIPATCH = 31
PYSHP_NODATA = -1e39  # what pyshp stores for an M of None


def hex_double(value):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", float(value)))[0]


def from_hex(text):
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def hex_list(values):
    return [hex_double(v) for v in values]


def shpio_extent(values):
    """Minimum and maximum the way shpio computes extents: a NaN takes over
    the running value and the next ordinary value takes over the NaN."""
    lo = hi = values[0]
    for v in values:
        lo = lo if v > lo else v
        hi = hi if hi > v else v
    return lo, hi


def vertices(shape):
    return [v for part in shape.get("parts", []) for v in part]


def part_starts(shape):
    """The index of the first vertex of each part."""
    starts, n = [], 0
    for part in shape.get("parts", []):
        starts.append(n)
        n += len(part)
    return starts


# ---------------------------------------------------------------------------
# shpio as the writer

def shpio_object_arrays(shape):
    """The four arrays of the object SHPCreateObject builds: Z is kept only
    for types with Z, M only for types with M and for multipatches."""
    t = shape["type"]
    vs = vertices(shape)
    xs = [v[0] for v in vs]
    ys = [v[1] for v in vs]
    zs = [v[2] if t in Z_TYPES else 0.0 for v in vs]
    ms = [v[3] if (t in M_TYPES or t == MULTIPATCH) else 0.0 for v in vs]
    return xs, ys, zs, ms


def canonical_shape(shape, columns, box, zrange, mrange):
    """Assemble the canonical form of a shape from the values a reader gets
    back: columns holds the X, Y, Z and M lists (Z and M None when the
    record carries none), box the X/Y box, zrange and mrange the record's
    ranges."""
    t = shape["type"]
    xs, ys, zs, ms = columns
    out = {"type": t}
    if t not in POINT_TYPES:
        out["box"] = hex_list(box)
    if t in MULTIPART_TYPES:
        out["parts"] = part_starts(shape)
        if t == MULTIPATCH:
            out["partTypes"] = list(shape["partTypes"])
    out["x"], out["y"] = hex_list(xs), hex_list(ys)
    for key, values, extent in (("z", zs, zrange), ("m", ms, mrange)):
        if values is not None:
            out[key] = hex_list(values)
            if t not in POINT_TYPES:
                out[key + "range"] = hex_list(extent)
    return out


def shpio_written_shape(shape):
    """The canonical form of a shape after shpio wrote it and read it back."""
    t = shape["type"]
    if t not in POINT_TYPES | MULTIPOINT_TYPES | MULTIPART_TYPES:
        return {"type": t}
    xs, ys, zs, ms = shpio_object_arrays(shape)
    if t in POINT_TYPES:
        xs, ys, zs, ms = xs[:1], ys[:1], zs[:1], ms[:1]
    box = [0.0] * 4
    if xs:
        (box[0], box[2]), (box[1], box[3]) = shpio_extent(xs), shpio_extent(ys)
    zrange = shpio_extent(zs) if zs else (0.0, 0.0)
    mrange = shpio_extent(ms) if ms else (0.0, 0.0)
    if t == MULTIPATCH:
        # The writer gives a multipatch no M section: M reads back as 0.
        ms, mrange = [0.0] * len(xs), (0.0, 0.0)
    return canonical_shape(shape, (xs, ys, zs if t in Z_TYPES else None,
                                   ms if t in M_TYPES | {MULTIPATCH} else None), box, zrange, mrange)


def shpio_widen_bounds(bounds, shape):
    """File bounds (X min, Y min, X max, Y max, Z min, Z max, M min, M max)
    after shpio wrote the shape: the first shape with vertices into a file
    whose X and Y bounds are all 0 sets them from its first vertex; then
    every vertex widens them, its dropped Z and M values included."""
    xs, ys, zs, ms = shpio_object_arrays(shape)
    lo = [bounds[0], bounds[1], bounds[4], bounds[6]]
    hi = [bounds[2], bounds[3], bounds[5], bounds[7]]
    columns = [xs, ys, zs, ms]
    if shape["type"] != 0 and xs and all(b == 0.0 for b in bounds[:4]):
        lo = [c[0] for c in columns]
        hi = [c[0] for c in columns]
    for i in range(len(xs)):
        for j, column in enumerate(columns):
            v = column[i]
            lo[j] = lo[j] if v > lo[j] else v
            hi[j] = hi[j] if hi[j] > v else v
    return [lo[0], lo[1], hi[0], hi[1], lo[2], hi[2], lo[3], hi[3]]


# ---------------------------------------------------------------------------
# pyshp as the writer

def pyshp_written_shape(shape):
    """The canonical form of a shape that pyshp wrote, as shpio reads it:
    a missing Z is 0, an M of None is stored as -1e39, the M range covers
    the values that are not None (both -1e39 when all are None)."""
    t = shape["type"]
    if t == 0:
        return {"type": t}
    vs = vertices(shape)
    xs, ys = [v[0] for v in vs], [v[1] for v in vs]
    zs = [v[2] for v in vs]
    known = [v[3] for v in vs if v[3] is not None]
    ms = [PYSHP_NODATA if v[3] is None else v[3] for v in vs]
    has_m = t in M_TYPES or t == MULTIPATCH
    return canonical_shape(shape, (xs, ys, zs if t in Z_TYPES else None, ms if has_m else None),
                           [min(xs), min(ys), max(xs), max(ys)], [min(zs), max(zs)],
                           [min(known), max(known)] if known else [PYSHP_NODATA] * 2)


# ---------------------------------------------------------------------------
# Attribute values in canonical form (as shpio_dump prints them)

def number_value(text, decimals):
    """A stored number as shpio reads it: its double, and for a field
    without decimals that holds an integer text, the integer."""
    text = text.strip(" ")
    out = {"num": hex_double(float(text) if text else 0.0)}
    body = text[1:] if text[:1] in "+-" else text
    if decimals == 0 and body.isdigit():
        out["int"] = str(int(text))
    return out


def shpio_stored_number(value, width, decimals):
    """The text shpio's number writers store, and its canonical value."""
    if decimals == 0:
        text = "%*d" % (width, int(value))
    else:
        text = "%*.*f" % (width, decimals, value)
    return text[:width], len(text) <= width


def latin1(data):
    """Bytes as the text the dumps print: one code point per byte."""
    return data.decode("latin-1")


def be32(data, offset):
    return struct.unpack(">I", data[offset:offset + 4])[0]
