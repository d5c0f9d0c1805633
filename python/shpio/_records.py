"""Records: pyshp's _Record (a list whose values are also reachable by
field name), ShapeRecord and ShapeRecords."""

import datetime

__all__ = ["_Record", "Record", "ShapeRecord", "ShapeRecords"]


class _Record(list):
    """One row of the table: a list of values in field order, also indexable
    by field name (``rec["NAME"]``, ``rec.NAME``); ``oid`` is its record
    number, ``as_dict()`` a {name: value} dict."""

    __slots__ = ("_oid", "_positions")

    def __init__(self, values=(), positions=None, oid=None):
        list.__init__(self, values)
        self._positions = {} if positions is None else positions
        self._oid = -1 if oid is None else oid

    def __reduce__(self):
        return (_Record, (list(self), self._positions, self._oid))

    @property
    def oid(self):
        """The record's number in its table."""
        return self._oid

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        try:
            positions = object.__getattribute__(self, "_positions")
            return list.__getitem__(self, positions[name])
        except (KeyError, AttributeError):
            raise AttributeError("%s is not a field name of this record" % name) from None

    def __setattr__(self, name, value):
        if name in ("_oid", "_positions"):
            return object.__setattr__(self, name, value)
        try:
            index = self._positions[name]
        except KeyError:
            raise AttributeError("%s is not a field name of this record" % name) from None
        list.__setitem__(self, index, value)

    def __getitem__(self, item):
        if isinstance(item, str):
            try:
                item = self._positions[item]
            except KeyError:
                raise IndexError("%s is not a field name of this record" % item) from None
        return list.__getitem__(self, item)

    def __setitem__(self, key, value):
        if isinstance(key, str):
            try:
                key = self._positions[key]
            except KeyError:
                raise IndexError("%s is not a field name of this record" % key) from None
        return list.__setitem__(self, key, value)

    def as_dict(self, date_strings=False):
        """The values as {field name: value}; dates as "YYYYMMDD" texts when
        date_strings is true."""
        out = {name: list.__getitem__(self, i) for name, i in self._positions.items()}
        if date_strings:
            for name, value in out.items():
                if isinstance(value, datetime.date):
                    out[name] = "%04d%02d%02d" % (value.year, value.month, value.day)
        return out

    def __repr__(self):
        return "Record #%d: %s" % (self._oid, list.__repr__(self))

    def __dir__(self):
        return list(super().__dir__()) + list(self._positions)


Record = _Record


class ShapeRecord:
    """A shape with its record (``shape``, ``record``), a GeoJSON Feature."""

    __slots__ = ("shape", "record")

    def __init__(self, shape=None, record=None):
        self.shape = shape
        self.record = record

    @property
    def __geo_interface__(self):
        from ._shapes import NULL

        geometry = None
        if self.shape is not None and self.shape.shapeType != NULL:
            geometry = self.shape.__geo_interface__
        return {
            "type": "Feature",
            "properties": self.record.as_dict(date_strings=True) if self.record is not None else {},
            "geometry": geometry,
        }

    def __repr__(self):
        return "ShapeRecord(%r, %r)" % (self.shape, self.record)


class ShapeRecords(list):
    """A list of ShapeRecord objects, a GeoJSON FeatureCollection."""

    def __repr__(self):
        return "ShapeRecords: %s" % list.__repr__(self)

    @property
    def __geo_interface__(self):
        return {"type": "FeatureCollection", "features": [sr.__geo_interface__ for sr in self]}
