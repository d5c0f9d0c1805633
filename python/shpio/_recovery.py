"""A layer made whole again after a writer ended without closing it."""

from typing import NamedTuple

from . import _shpio
from ._errors import from_code
from ._reader import layer_base

__all__ = ["RecoveryReport", "recover"]


class RecoveryReport(NamedTuple):
    """What recover() found and did."""

    shapes: int  # whole shape records the .shp held (-1 without a .shp)
    rows: int  # whole rows the .dbf held (-1 without a .dbf)
    features: int  # features the layer holds now: shapes and rows 0 .. features - 1
    shapes_cut: int  # shapes past those, left out (kept in LAYER.shp.bak)
    rows_cut: int  # rows past those, left out (kept in LAYER.dbf.bak)
    duplicates: int  # record numbers found twice (a rewrite's old copy): the last kept
    bytes_passed_over: int  # .shp bytes that held no whole record
    file_order: bool  # records numbered oddly, kept in the order of the file
    shp_replaced: bool  # the .shp was rewritten (the old one is LAYER.shp.bak)
    shx_replaced: bool  # the .shx was written (an old one is LAYER.shx.bak)
    dbf_replaced: bool  # the .dbf was rewritten (the old one is LAYER.dbf.bak)
    record_length_set: int  # the .dbf's record length of 0 set to this (0: not)


def recover(layer):
    """Make a layer that a writer left without closing it (a crash, a kill, a
    full disk), or that is otherwise out of step, into one every reader
    opens, with the library's recovery (as ``shpio recover LAYER`` does):
    the shapes and rows both files hold whole, cut to their common count;
    the .shp header's length and bounds, the .shx and the table's count
    made from them; each changed file kept beside it as a .bak.  A layer
    that is already whole is left alone.  Returns a RecoveryReport; raises
    the library's reason (with the report as ``.report``) when the layer
    cannot be recovered, and then (but for a failure while the new files
    take their places) nothing was changed."""
    d = _shpio.recover(layer_base(layer))
    report = RecoveryReport(**{name: d[name] for name in RecoveryReport._fields})
    if not d["ok"]:
        error = from_code(d["code"], d["reason"] or "%s: cannot be recovered" % layer)
        error.report = report
        raise error
    return report
