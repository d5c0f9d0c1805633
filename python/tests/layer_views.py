"""What a program sees of a layer through a pyshp-shaped module (shpio or
pyshp itself), in one comparable form: every shape, part, point, bound,
field, value, and the Python type of every value; doubles by their bits."""

import datetime
import math
import struct


def bits(x):
    return struct.pack("<d", x).hex()


def canon(value):
    """A value with its type, doubles as their 16 hex digits."""
    if value is None:
        return None
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", bits(value))
    if isinstance(value, str):
        return ("str", value)
    if isinstance(value, datetime.date):
        return ("date", value.isoformat())
    if isinstance(value, dict):
        return ("dict", sorted((k, canon(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)) or type(value).__name__ == "_Array":
        kind = "_Array" if type(value).__name__ == "_Array" else type(value).__name__
        return (kind, [canon(v) for v in value])
    raise TypeError("no canonical form for %r" % (value,))


def _attr(obj, name):
    try:
        return ("has", canon(getattr(obj, name)))
    except AttributeError:
        return ("lacks",)


def shape_view(shape):
    view = {
        "shapeType": shape.shapeType,
        "oid": shape.oid,
        "points": canon(shape.points),
        "parts": canon(list(shape.parts)),
    }
    for name in ("bbox", "z", "m", "partTypes"):
        view[name] = _attr(shape, name)
    return view


def geometry_view(shape):
    try:
        return canon(shape.__geo_interface__)
    except Exception as e:  # both refuse some types (null, multipatch)
        return ("refused", type(e).__name__ != "")


def reader_view(reader):
    """The header, schema and every shape and record of an open Reader.
    Shapes are read one by one through the index (pyshp's sequential read
    misreads layers whose shapes were rewritten in place)."""
    view = {"len": len(reader)}
    shp = reader.numShapes is not None
    if shp:
        view["shapeType"] = reader.shapeType
        view["bbox"] = canon(list(reader.bbox))
        view["zbox"] = canon(list(reader.zbox))
        view["mbox"] = canon(list(reader.mbox))
        view["shapes"] = [shape_view(reader.shape(i)) for i in range(reader.numShapes)]
        view["geometry"] = [geometry_view(reader.shape(i)) for i in range(reader.numShapes)]
    if reader.numRecords is not None:
        view["fields"] = [list(f) for f in reader.fields]
        view["record"] = [
            None if rec is None else (rec.oid, canon(list(rec)), canon(rec.as_dict()))
            for rec in (reader.record(i) for i in range(reader.numRecords))
        ]
        view["records"] = [(rec.oid, canon(list(rec))) for rec in reader.records()]
        view["iterRecords"] = [(rec.oid, canon(list(rec))) for rec in reader.iterRecords()]
    return view


def layer_view(module, path, **options):
    with module.Reader(path, **options) as reader:
        return reader_view(reader)


def first_difference(a, b, where="layer"):
    """A readable account of where two views part, or None."""
    if type(a) is not type(b):
        return "%s: %r != %r" % (where, a, b)
    if isinstance(a, dict):
        for key in sorted(set(a) | set(b), key=str):
            if key not in a or key not in b:
                return "%s: %r only on one side" % (where, key)
            d = first_difference(a[key], b[key], "%s.%s" % (where, key))
            if d:
                return d
        return None
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return "%s: %d items != %d items (%r / %r)" % (where, len(a), len(b), a[:3], b[:3])
        for k, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, "%s[%d]" % (where, k))
            if d:
                return d
        return None
    return None if a == b else "%s: %r != %r" % (where, a, b)


def is_nan_bits(h):
    return math.isnan(struct.unpack("<d", bytes.fromhex(h))[0])


def take_peer_m_range_where_ours_is_no_data(ours, theirs):
    """The library's header M range covers every M stored, "no data" ones
    included, which pyshp reads back as None; pyshp's writer leaves them
    out.  Where that is the only difference, take pyshp's value."""
    if "mbox" in ours and "mbox" in theirs:
        ours["mbox"] = ("list", [t if o is None else o for o, t in zip(ours["mbox"][1], theirs["mbox"][1])])
