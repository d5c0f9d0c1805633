"""Text fields as fixed-width unicode columns (columns(text="fixed")): the
same values as the object columns, value for value and mask for mask."""

import numpy as np
import pytest

import shpio
from conftest import write_dbf


def assert_same_columns(reader, **kwargs):
    objects = reader.columns(**kwargs)
    fixed = reader.columns(text="fixed", **kwargs)
    assert list(fixed) == list(objects)
    widths = {f[0]: f[2] for f in reader.fields[1:] if f[1] not in "NFDL"}
    for name, o in objects.items():
        f = fixed[name]
        assert np.array_equal(np.ma.getmaskarray(f), np.ma.getmaskarray(o)), name
        plain = o.data if isinstance(o, np.ma.MaskedArray) else o
        if name in widths:
            assert f.dtype == np.dtype("<U%d" % max(1, widths[name])), name
            assert f.tolist() == plain.tolist(), name
        else:  # the other columns are untouched by the text mode
            assert f.dtype == o.dtype, name
            values = f.data if isinstance(f, np.ma.MaskedArray) else f
            if values.dtype.kind == "f":
                assert np.array_equal(values, plain, equal_nan=True), name
            else:
                assert values.tolist() == plain.tolist(), name
    return fixed


def test_every_pyshp_layer_reads_the_same_either_way(pyshp_corpus):
    for layer in pyshp_corpus:
        with shpio.Reader(layer) as r:
            assert_same_columns(r)
            n = len(r)
            assert_same_columns(r, start=n // 3, stop=n - n // 4)


def test_ranges_and_selections(pyshp_corpus):
    with shpio.Reader(pyshp_corpus[0]) as r:
        for start, stop in ((0, 0), (5, 6), (10, None), (-3, None), (38, 100)):
            fixed = assert_same_columns(r, fields=["NAME", "COUNT"], start=start, stop=stop)
            assert len(fixed["NAME"]) == len(r.columns(fields=["NAME"], start=start, stop=stop)["NAME"])


def text_table(path, width, texts, language_driver=0, cpg=None):
    write_dbf(path, [("T", "C", width, 0), ("N", "N", 4, 0)], [(b" ", [t, b"1"]) for t in texts], language_driver)
    if cpg is not None:
        with open(path[:-4] + ".cpg", "wb") as f:
            f.write(cpg)
    return path[:-4]


# Texts of one width, in tables of several code pages: the fast ASCII path,
# the library's decoders (U+FFFD for bytes a code page lacks, Latin-1 for
# bytes that are no UTF-8), white space stripped as str.strip() strips it
# (a no-break space 0xA0 included), empty texts.
CODE_PAGE_TABLES = [
    ("latin-1 by cpg", b"ISO-8859-1", 0, ["Ñandú", "\xa0nbsp\xa0", "façade", "  ", "plain"], "ISO-8859-1"),
    ("cp1252 by driver", None, 0x57, ["café €", "\x81 undefined", "naïve ", ""], "CP1252"),
    ("cp1251 by cpg", b"1251", 0, ["Привет", " мир ", "ascii"], "CP1251"),
    ("utf-8", b"UTF-8", 0, ["日本語テキスト", "Ñandú 🌍", "\u2003em space\u2003", "x"], "UTF-8"),
]


@pytest.mark.parametrize("name, cpg, driver, texts, codec", CODE_PAGE_TABLES, ids=[t[0] for t in CODE_PAGE_TABLES])
def test_code_pages_decode_the_same_either_way(tmp_path, name, cpg, driver, texts, codec):
    raw = [t.encode(codec.lower(), "replace") if t != "\x81 undefined" else b"\x81 undefined" for t in texts]
    base = text_table(str(tmp_path / "t.dbf"), 24, raw + [b"\xff\xfe bad bytes"], driver, cpg)
    with shpio.Reader(base) as r:
        assert r.encoding == codec
        fixed = assert_same_columns(r)
    assert fixed["T"].dtype == np.dtype("<U24")
    assert fixed["T"][0] == texts[0].strip()


def test_utf8_texts_that_are_no_utf8_read_as_latin1_either_way(tmp_path):
    bad = [b"caf\xe9", b"\xed\xa0\x80 surrogate", b"\xc0\xaf overlong", b"cut \xe6\x97", b"\xf4\x90\x80\x80 big", b"ok \xc3\xa9"]
    base = text_table(str(tmp_path / "t.dbf"), 16, bad, cpg=b"UTF-8")
    with shpio.Reader(base) as r:
        fixed = assert_same_columns(r)
    assert fixed["T"][0] == "café" and fixed["T"][-1] == "ok é"


@pytest.mark.parametrize("encoding, errors", [("latin-1", "strict"), ("cp1252", "replace"), ("ascii", "replace"),
                                              ("utf-8", "ignore"), ("cp850", "strict"), ("utf-7", "replace"),
                                              ("raw_unicode_escape", "strict")])
def test_python_codecs_decode_the_same_either_way(tmp_path, encoding, errors):
    # b"+AOk-" and b"\\u00e9" are ASCII that UTF-7 and raw_unicode_escape
    # read as "é": ASCII is widened as it is only for codecs that extend it.
    raw = [b"plain", "Ñandú".encode("latin-1"), b"\x81\x8d", b" spaced ", b"ab", b"+AOk-", b"\\u00e9"]
    base = text_table(str(tmp_path / "t.dbf"), 8, raw)
    with shpio.Reader(dbf=base + ".dbf", encoding=encoding, encodingErrors=errors) as r:
        assert_same_columns(r)


def test_a_codec_that_lengthens_texts_widens_the_column_rather_than_cut_them(tmp_path):
    base = text_table(str(tmp_path / "t.dbf"), 4, [b"\xff\xfe\xfd\xfc", b"ab"])
    with shpio.Reader(dbf=base + ".dbf", encoding="ascii", encodingErrors="backslashreplace") as r:
        fixed = r.columns(text="fixed")["T"]
        assert fixed.tolist() == r.columns()["T"].tolist() == ["\\xff\\xfe\\xfd\\xfc", "ab"]


def test_strict_codec_errors_are_raised_either_way(tmp_path):
    base = text_table(str(tmp_path / "t.dbf"), 4, [b"ok", b"\xff"])
    with shpio.Reader(dbf=base + ".dbf", encoding="ascii") as r:
        for text in ("object", "fixed"):
            with pytest.raises(UnicodeDecodeError):
                r.columns(text=text)


@pytest.mark.parametrize("width", [1, 254])
def test_the_narrowest_and_widest_fields(tmp_path, width):
    texts = [b"a", b"\xc3", b" ", b"", "é".encode() * (width // 2), b"z" * width, b" " + b"y" * (width - 1)]
    base = text_table(str(tmp_path / "t.dbf"), width, texts, cpg=b"UTF-8")
    with shpio.Reader(base) as r:
        fixed = assert_same_columns(r)
    assert fixed["T"].dtype == np.dtype("<U%d" % width)
    assert fixed["T"][5] == "z" * width


def test_deleted_records_keep_their_texts(tmp_path):
    path = write_dbf(str(tmp_path / "t.dbf"), [("A", "C", 3, 0)], [(b" ", [b"one"]), (b"*", [b"two"]), (b" ", [b"six"])])
    with shpio.Reader(dbf=path) as r:
        assert r.columns(text="fixed")["A"].tolist() == ["one", "two", "six"]


@pytest.mark.parametrize("text", ["Fixed", "", None, 1, "str"])
def test_an_unknown_text_mode_is_a_value_error(pyshp_corpus, text):
    with shpio.Reader(pyshp_corpus[0]) as r:
        with pytest.raises(ValueError, match="text must be 'object' or 'fixed'"):
            r.columns(text=text)
