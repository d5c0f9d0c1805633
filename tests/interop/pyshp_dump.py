"""Print a layer in the canonical JSON form of shpio_dump, read through pyshp.

Usage: python3 pyshp_dump.py LAYER      (LAYER without extension)

pyshp is used strictly through its public API.  Texts are decoded as
Latin-1, so that every stored byte maps to the code point of the same value,
as in shpio_dump.  Doubles are the 16 hex digits of their IEEE 754 bits.
Values that pyshp does not expose are left out: the Z and M ranges of single
shapes.  Values that pyshp reports as "no data" are null.
"""

import datetime
import json
import os
import struct
import sys

import shapefile

Z_TYPES = {11, 13, 15, 18, 31}
M_TYPES = Z_TYPES | {21, 23, 25, 28}
POINT_TYPES = {1, 11, 21}
MULTIPOINT_TYPES = {8, 18, 28}
MULTIPART_TYPES = {3, 5, 13, 15, 23, 25, 31}


def hex_double(value):
    """The IEEE bits of a double as 16 hex digits; None stays None."""
    if value is None:
        return None
    return "%016x" % struct.unpack("<Q", struct.pack("<d", float(value)))[0]


def hex_list(values):
    return [hex_double(v) for v in values]


def canonical_shape(shape):
    t = shape.shapeType
    out = {"type": t}
    if t not in POINT_TYPES | MULTIPOINT_TYPES | MULTIPART_TYPES:
        return out
    if t not in POINT_TYPES:
        out["box"] = hex_list(shape.bbox)
    if t in MULTIPART_TYPES:
        out["parts"] = list(shape.parts)
        if t == 31:
            out["partTypes"] = list(shape.partTypes)
    out["x"] = hex_list(p[0] for p in shape.points)
    out["y"] = hex_list(p[1] for p in shape.points)
    if t in Z_TYPES:
        out["z"] = hex_list(shape.z)
    if t in M_TYPES:
        # A multipatch without an M section has no m at all in pyshp.
        out["m"] = hex_list(getattr(shape, "m", [None] * len(shape.points)))
    return out


def dump_shp(base):
    if not (os.path.exists(base + ".shp") and os.path.exists(base + ".shx")):
        return None
    with open(base + ".shp", "rb") as shp, open(base + ".shx", "rb") as shx:
        reader = shapefile.Reader(shp=shp, shx=shx)
        bounds = list(reader.bbox) + list(reader.zbox) + list(reader.mbox)
        out = {
            "type": reader.shapeType,
            "count": reader.numShapes,
            "bounds": hex_list(bounds),
            # shape(i) finds each record through the .shx index.
            "shapes": [canonical_shape(reader.shape(i)) for i in range(reader.numShapes)],
        }
        reader.close()
    return out


def canonical_value(value, field):
    _, letter, _, decimals = field
    if value is None:
        return None
    if letter in ("N", "F"):
        if isinstance(value, int):
            return {"num": hex_double(value), "int": str(value)}
        return {"num": hex_double(value)}
    if letter == "D":
        if isinstance(value, datetime.date):
            return "%04d/%02d/%02d" % (value.year, value.month, value.day)
        return {"unparsed": str(value)}
    if letter == "L":
        return "T" if value else "F"
    return value


def dump_dbf(base):
    if not os.path.exists(base + ".dbf"):
        return None
    with open(base + ".dbf", "rb") as dbf:
        reader = shapefile.Reader(dbf=dbf, encoding="latin-1")
        fields = [list(f) for f in reader.fields[1:]]  # [0] is the deletion flag
        records = []
        for i in range(reader.numRecords):
            record = reader.record(i)
            if record is None:  # pyshp's answer for a deleted record
                records.append({"deleted": True, "values": None})
            else:
                values = [canonical_value(v, f) for v, f in zip(record, fields)]
                records.append({"deleted": False, "values": values})
        reader.close()
    return {"count": len(records), "fields": fields, "records": records}


def dump_layer(base):
    return {"shp": dump_shp(base), "dbf": dump_dbf(base)}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pyshp_dump.py LAYER")
    json.dump(dump_layer(sys.argv[1]), sys.stdout, indent=1)
    sys.stdout.write("\n")
