/*
 * Turns the records of a .dbf table into Python values or NumPy columns and stores Python values
 * back, with the library doing the file work. Reading resolves the fields, clamps the range and
 * fills a Chunk of typed columns; values the column reader could not interpret keep their bytes
 * and go through ToPython. Writing converts and checks its input first, so a refused value is
 * reported before the table is touched, and only then calls the library. The handle and its cached
 * reader are used under the table's mutex, and the reader is destroyed before the handle is
 * closed.
 */
#include "table.h"
#include "sources.h"

#include <datetime.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

namespace shpio_python {

namespace {

// ---------------------------------------------------------------------------
// Texts to Python values, as pyshp gives them.

PyObject *Check(PyObject *o) {
    // A null from the C API means a Python error is pending; it becomes the C++ exception that
    // carries that error, so calls can be wrapped without testing each one. Other results pass
    // through with their reference unchanged.
    if (o == nullptr)
        throw py::error_already_set();
    return o;
}

// The index is not checked, so callers make sure first that the text has characters.
bool IsPythonSpace(PyObject *s, Py_ssize_t i) {
    return Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, i));
}

// Decoded with the table's codec; whitespace around it stripped, and NULs
// at its end (padding some writers leave).
// Whether a byte at a text's end is one str.strip() could take away: ASCII
// white space, or any byte of a character beyond ASCII (some are spaces).
bool MayStrip(unsigned char b) { return b <= ' ' || b >= 0x7f; }

// Decoded with the table's codec; whitespace around it stripped, and NULs
// at its end (padding some writers leave).
PyObject *DecodeText(std::string_view t, const Codec &c, bool stripNuls) {
    // "ab" followed by two NULs becomes "ab" before decoding, so the strip test further down looks
    // at the last real byte. ToPython asks for this; texts from the column reader come with false.
    if (stripNuls)
        while (!t.empty() && t.back() == '\0')
            t.remove_suffix(1);
    PyObject *s = nullptr;
    if (c.decoder) {
        // Valid UTF-8 in a UTF-8 table is taken as it is; anything else the
        // library converts (its Latin-1 reading of bytes that are no UTF-8).
        if (c.utf8) {
            s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
            // The failed attempt leaves a Python exception set. It has to be cleared before the
            // library's decoder is tried, or later C API calls would run with an error pending.
            if (s == nullptr)
                PyErr_Clear();
        }
        if (s == nullptr) {
            int n = 0;
            const char *utf8 = DBFDecodeText(c.decoder.get(), t.data(), static_cast<int>(t.size()), &n, nullptr);
            if (utf8 == nullptr)
                ThrowLastReason(SHPIO_ERR_NO_MEMORY, "a text cannot be decoded");
            // Whatever the code page, the library's decoder answers in UTF-8 with the length in n,
            // which can differ from the length of the input.
            s = Check(PyUnicode_DecodeUTF8(utf8, n, "strict"));
        }
    } else {
        s = Check(PyUnicode_Decode(t.data(), static_cast<Py_ssize_t>(t.size()), c.encoding.c_str(), c.errors.c_str()));
    }
    // A cheap test on the raw end bytes: "Paris" begins and ends with plain letters and is
    // returned without a look at its decoded characters. The empty text also leaves here, before
    // front() and back() are called on it.
    if (t.empty() || !(MayStrip(static_cast<unsigned char>(t.front())) || MayStrip(static_cast<unsigned char>(t.back()))))
        return s;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n > 0 && (IsPythonSpace(s, 0) || IsPythonSpace(s, n - 1))) {
        // strip() returns a new reference, so the unstripped string is released before the result,
        // which may be null, is checked.
        PyObject *stripped = PyObject_CallMethod(s, "strip", nullptr);
        Py_DECREF(s);
        return Check(stripped);
    }
    return s;
}

// Accepts an optional minus and 1 to 18 digits. Eighteen digits stay below 10^18 and so always fit
// int64_t. A minus with 18 digits makes 19 characters and passes; a plus sign, a decimal point or
// a 19th digit gives false, and IntegerValue then asks Python.
bool FastInteger(std::string_view t, int64_t &v) {
    if (t.empty() || t.size() > 19)
        return false;
    size_t i = t[0] == '-' ? 1 : 0;
    if (t.size() - i == 0 || t.size() - i > 18)
        return false;
    for (size_t k = i; k < t.size(); k++)
        if (t[k] < '0' || t[k] > '9')
            return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// from_chars has to consume the whole text, so "1.5x" gives false. So does "1e999", which is out
// of range here, while Python's float() makes it infinity; FloatValue falls back to that reading.
bool FastFloat(std::string_view t, double &v) {
    if (t.empty() || t[0] == '+' || t[0] == ' ')
        return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// None is handed out as an owned reference, so callers can store or release it like any other
// value.
PyObject *NewNone() {
    Py_INCREF(Py_None);
    return Py_None;
}

// Python's own int() and float() of the bytes: what they accept is a number.
PyObject *PythonNumber(std::string_view t, bool integer) {
    PyObject *bytes = Check(PyBytes_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
    PyObject *result = nullptr;
    if (integer) {
        // int() comes first so that long digit strings stay exact. "12.7" fails there, is read by
        // float() and cut toward zero to 12.
        result = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), bytes);
        if (result == nullptr) {
            PyErr_Clear();
            PyObject *f = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), bytes);
            if (f != nullptr) {
                result = PyNumber_Long(f); // int(float): NaN and infinities fail
                Py_DECREF(f);
            }
        }
    } else {
        result = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), bytes);
    }
    Py_DECREF(bytes);
    // Text that none of the conversions accept becomes None rather than an error, so one odd field
    // does not stop the reading of a table.
    if (result == nullptr) {
        PyErr_Clear();
        return NewNone();
    }
    return result;
}

// An empty field is a missing value, not zero. "+5" is declined by FastInteger and still gives 5
// through Python's int().
PyObject *IntegerValue(std::string_view t) {
    if (t.empty())
        return NewNone();
    int64_t v;
    if (FastInteger(t, v))
        return Check(PyLong_FromLongLong(v));
    return PythonNumber(t, true);
}

// Takes the same two steps as IntegerValue: the quick parser first, Python's float() for what it
// declines, and None for an empty field.
PyObject *FloatValue(std::string_view t) {
    if (t.empty())
        return NewNone();
    double v;
    if (FastFloat(t, v))
        return Check(PyFloat_FromDouble(v));
    return PythonNumber(t, false);
}

// True for the empty text as well, which is how DateValue maps both an empty field and "00000000"
// to None.
bool AllZeros(std::string_view t) {
    for (char ch : t)
        if (ch != '0')
            return false;
    return true;
}

// The month indexes the table, so it must be 1 to 12; ParseDate tests that before it calls this.
// 1900 is no leap year, being divisible by 100 but not by 400, and 2000 is one.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// YYYYMMDD of a real date (years 1..9999, as Python's dates).
bool ParseDate(std::string_view t, int &y, int &m, int &d) {
    if (t.size() != 8)
        return false;
    for (char ch : t)
        if (ch < '0' || ch > '9')
            return false;
    // The outputs are set even when the date is then refused, so callers use them only after true.
    // "20230229" gives 2023, 2 and 29 and fails, because that February has 28 days.
    y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    m = (t[4] - '0') * 10 + (t[5] - '0');
    d = (t[6] - '0') * 10 + (t[7] - '0');
    return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}


// Text that is no real date comes back as a string: "20231301" reaches Python as it is stored, not
// as None.
PyObject *DateValue(std::string_view t, const Codec &c) {
    if (AllZeros(t))
        return NewNone();
    int y, m, d;
    if (ParseDate(t, y, m, d))
        return Check(PyDate_FromDate(y, m, d));
    return DecodeText(t, c, false);
}

// 1 true, 0 false, -1 null.
int LogicalOf(std::string_view t) {
    // Exactly one character counts, so an empty field, "?" and "TRUE" all give -1.
    if (t.size() != 1)
        return -1;
    switch (t[0]) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
    case '1':
        return 1;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
    case '0':
        return 0;
    default:
        return -1;
    }
}

PyObject *LogicalValue(std::string_view t) {
    const int v = LogicalOf(t);
    if (v < 0)
        return NewNone();
    PyObject *b = v ? Py_True : Py_False;
    Py_INCREF(b);
    return b;
}

// Reads a field's trimmed bytes by its kind. Value and ReadColumns call it for the entries the
// column reader marked invalid. A text kind leaves the switch and is decoded with its trailing
// NULs removed.
PyObject *ToPython(const Field &f, std::string_view t, const Codec &c) {
    switch (f.kind) {
    case Kind::kInteger:
    case Kind::kWideInteger:
        return IntegerValue(t);
    case Kind::kFloat:
        return FloatValue(t);
    case Kind::kDate:
        return DateValue(t, c);
    case Kind::kLogical:
        return LogicalValue(t);
    case Kind::kText:
        break;
    }
    return DecodeText(t, c, true);
}

// Decimals decide before width: type N with width 10 is a float with 2 decimals and an integer
// with none. Up to width 18 a number always fits int64_t; a wider one is kWideInteger, which
// ReadColumns returns as Python ints. Letters other than N, F, D and L are read as text.
Kind KindOf(char type, int width, int decimals) {
    switch (type) {
    case 'N':
    case 'F':
        if (decimals > 0)
            return Kind::kFloat;
        return width <= 18 ? Kind::kInteger : Kind::kWideInteger;
    case 'D':
        return Kind::kDate;
    case 'L':
        return Kind::kLogical;
    default:
        return Kind::kText;
    }
}


// ---------------------------------------------------------------------------
// Python values to what the library stores.

struct Prepared {
    // Selects the library call that Store makes and the member it reads: text for kText, kDirect
    // and kDate, otherwise integer, number or logical. The default is kNull, so a Prepared left
    // untouched writes a null.
    enum How { kNull, kText, kInteger, kDouble, kDirect, kLogical, kDate } how = kNull;
    std::string text;
    int64_t integer = 0;
    double number = 0.0;
    char logical = 'F';
};

[[noreturn]] void Refuse(const Field &f, const std::string &why) {
    ThrowFailure(SHPIO_ERR_ARGUMENT, "field " + f.name + ": " + why);
}

std::string Repr(py::handle value) {
    py::str r = py::repr(value);
    std::string s = r;
    // Over 40 bytes, the first 37 and three dots are kept, which is 40 again, so a huge value
    // cannot swell the failure message.
    if (s.size() > 40)
        s = s.substr(0, 37) + "...";
    return s;
}

// A bytes value counts as already encoded and skips the codec. Anything that is neither bytes nor
// str goes through str() first, so the number 12 in a text field is stored as "12".
std::string EncodeText(const Field &f, py::handle value, const Codec &c) {
    if (PyBytes_Check(value.ptr()))
        return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
    py::object s = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value);
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), c.encoding.c_str(), c.errors.c_str());
    if (b == nullptr)
        throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    (void)f;
    return out;
}

size_t FixedLength(double v, int decimals) {
    // The largest double has 309 digits before the point, so 400 bytes leave room for a sign and
    // dozens of decimals. When even that does not suffice, the number counts as 400 characters
    // wide.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : sizeof buf;
}

// The length of the text the library stores for a finite number.
size_t NumberLength(double v, int decimals) {
    if (decimals == 0) {
        // Without decimals the fraction is cut, not rounded: 12.9 counts as "12", two characters.
        // Below 9.0e18 the value fits int64_t and its digits are counted from there; larger ones
        // are measured in fixed point.
        v = std::trunc(v) + 0.0;
        if (std::fabs(v) < 9.0e18)
            return std::to_string(static_cast<int64_t>(v)).size();
    }
    return FixedLength(v, decimals);
}

// Measures the number with the field's decimals: 1234.5 with two decimals is "1234.50", seven
// characters, and a field of width 6 refuses it.
void CheckNumberWidth(const Field &f, double v) {
    const size_t n = NumberLength(v, f.decimals);
    if (n > static_cast<size_t>(f.width))
        Refuse(f, "the number " + std::to_string(v) + " needs " + std::to_string(n) + " characters, wider than its " +
                      std::to_string(f.width));
}

void CheckText(const Field &f, const std::string &text, const char *what) {
    // Store passes the text on as a C string, which ends at the first NUL; the rest of the text
    // would be lost.
    if (text.find('\0') != std::string::npos)
        Refuse(f, std::string(what) + " holds a NUL character");
    // The width is compared in encoded bytes, not characters: an accented letter that takes two
    // bytes in UTF-8 counts twice.
    if (text.size() > static_cast<size_t>(f.width))
        Refuse(f, std::string(what) + " is " + std::to_string(text.size()) + " bytes, wider than its " +
                      std::to_string(f.width));
}

// Chooses how an int reaches the library with its digits intact. Values within int go as an
// integer. Others up to 2^53, such as 3000000000, go as a double, which holds integers of that
// size exactly. Beyond that, a field without decimals gets ready-made text, and one with decimals
// gets a double with its rounding.
Prepared IntegerFrom(const Field &f, py::handle value) {
    Prepared p;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is also a valid value, so the error indicator has to be asked as well.
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // On overflow v does not hold the number, so the digits come from the Python int itself.
    std::string digits = overflow ? std::string(py::str(value)) : std::to_string(v);
    if (digits.size() > static_cast<size_t>(f.width))
        Refuse(f, "the number " + digits + " needs " + std::to_string(digits.size()) + " characters, wider than its " +
                      std::to_string(f.width));
    if (!overflow && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() &&
        f.decimals == 0) {
        p.how = Prepared::kInteger;
        p.integer = v;
    } else if (!overflow && std::llabs(v) <= (1LL << 53)) {
        p.how = Prepared::kDouble;
        p.number = static_cast<double>(v);
        CheckNumberWidth(f, p.number);
    } else if (f.decimals == 0) {
        p.how = Prepared::kDirect;
        // Padded on the left to the full field width: 17 digits in a width of 20 get three leading
        // spaces. The width check above keeps the subtraction from going below zero.
        p.text = std::string(static_cast<size_t>(f.width) - digits.size(), ' ') + digits;
    } else {
        p.how = Prepared::kDouble;
        p.number = PyLong_AsDouble(value.ptr());
        if (p.number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            Refuse(f, "the number " + digits + " is too large");
        }
        CheckNumberWidth(f, p.number);
    }
    return p;
}

Prepared DoubleFrom(const Field &f, double v) {
    Prepared p;
    if (!std::isfinite(v))
        return p; // NaN and infinities are stored as the null marker
    CheckNumberWidth(f, v);
    p.how = Prepared::kDouble;
    p.number = v;
    return p;
}

// A number for an 'N'/'F' field: ints exact, floats in fixed point.
Prepared NumberFrom(const Field &f, py::handle value) {
    // The order of the tests matters. After the built-in types and text, __index__ is tried before
    // the conversion to float, so a NumPy integer keeps its exact value instead of passing through
    // a double.
    PyObject *o = value.ptr();
    if (PyBool_Check(o))
        return IntegerFrom(f, py::int_(o == Py_True ? 1 : 0));
    if (PyLong_Check(o))
        return IntegerFrom(f, value);
    if (PyFloat_Check(o))
        return DoubleFrom(f, PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        py::object s = PyBytes_Check(o) ? py::reinterpret_borrow<py::object>(value) : py::reinterpret_borrow<py::object>(value);
        // In a field without decimals "42" is read by int() and stays exact at any length. "4.2e1"
        // is not accepted there and goes on to float(), which gives 42.0.
        if (f.decimals == 0) {
            PyObject *i = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), s.ptr());
            if (i != nullptr)
                return IntegerFrom(f, py::reinterpret_steal<py::object>(i));
            PyErr_Clear();
        }
        PyObject *d = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), s.ptr());
        if (d == nullptr) {
            PyErr_Clear();
            Refuse(f, Repr(value) + " is not a number");
        }
        const double v = PyFloat_AS_DOUBLE(d);
        Py_DECREF(d);
        return DoubleFrom(f, v);
    }
    if (PyIndex_Check(o)) {
        py::object i = py::reinterpret_steal<py::object>(Check(PyNumber_Index(o)));
        return IntegerFrom(f, i);
    }
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        Refuse(f, Repr(value) + " is not a number");
    }
    return DoubleFrom(f, v);
}

// A missing attribute and one that is no integer both give false with the Python error cleared, so
// DateFrom can report the value in its own words. Use out only after true.
bool IntAttribute(py::handle value, const char *name, long &out) {
    PyObject *a = PyObject_GetAttrString(value.ptr(), name);
    if (a == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = PyLong_AsLong(a);
    Py_DECREF(a);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The year is padded to four digits, so year 33 gives "0033". Three 64-bit numbers of 20
// characters at most need 60 bytes and a terminator, which the buffer holds.
std::string DateText(long y, long m, long d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04ld%02ld%02ld", y, m, d);
    return buf;
}

Prepared DateFrom(const Field &f, py::handle value, const Codec &c) {
    Prepared p;
    PyObject *o = value.ptr();
    long y = 0, m = 0, d = 0;
    // datetime is a subclass of date, so it is taken here too and its time of day is dropped.
    // Further down come lists and tuples of three numbers, YYYYMMDD text, and objects with year,
    // month and day attributes.
    if (PyDate_Check(o)) {
        y = PyDateTime_GET_YEAR(o);
        m = PyDateTime_GET_MONTH(o);
        d = PyDateTime_GET_DAY(o);
    } else if ((PyList_Check(o) || PyTuple_Check(o)) && PySequence_Size(o) == 3) {
        py::sequence s = py::reinterpret_borrow<py::sequence>(value);
        y = s[0].cast<long>();
        m = s[1].cast<long>();
        d = s[2].cast<long>();
    } else if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        std::string t = EncodeText(f, value, c);
        // Empty text is a missing date, and the untouched p stands for null.
        if (t.empty())
            return p;
        int yy, mm, dd;
        if (!ParseDate(t, yy, mm, dd))
            Refuse(f, Repr(value) + " is not a date (YYYYMMDD)");
        y = yy, m = mm, d = dd;
    } else if (!(IntAttribute(value, "year", y) && IntAttribute(value, "month", m) && IntAttribute(value, "day", d))) {
        Refuse(f, Repr(value) + " is not a date");
    }
    const std::string text = DateText(y, m, d);
    int yy, mm, dd;
    // The values from all the accepted forms meet in this one check. (2023, 2, 30) gets through
    // the casts and is refused here, and so is the year 12345, whose text has nine characters
    // instead of eight.
    if (!ParseDate(text, yy, mm, dd))
        Refuse(f, Repr(value) + " is not a date between years 1 and 9999");
    p.how = Prepared::kDate;
    p.text = text;
    return p;
}

Prepared LogicalFrom(const Field &f, py::handle value, const Codec &c) {
    Prepared p;
    PyObject *o = value.ptr();
    // -2 means that nothing has matched yet. LogicalOf's -1 for an unknown letter is negative too,
    // so one test below refuses both.
    int v = -2;
    if (PyBool_Check(o)) {
        v = o == Py_True;
    } else if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        const std::string t = EncodeText(f, value, c);
        if (t.empty() || t == "?")
            return p;
        v = LogicalOf(t);
    } else if (PyIndex_Check(o)) {
        py::object i = py::reinterpret_steal<py::object>(Check(PyNumber_Index(o)));
        // An int too large for long gives -1 with an error set. v then stays negative, the error
        // is cleared, and the value is refused just as 2 would be.
        const long n = PyLong_AsLong(i.ptr());
        if (n == 0 || n == 1)
            v = static_cast<int>(n);
        PyErr_Clear();
    }
    if (v < 0)
        Refuse(f, Repr(value) + " is not a logical value (True, False, None, 1, 0, 'T', 'F', 'Y', 'N')");
    p.how = Prepared::kLogical;
    p.logical = v ? 'T' : 'F';
    return p;
}

// Converts and checks one value without touching the table, so callers can go through a whole
// record before the first write. None means null whatever the kind of the field, text included.
Prepared Prepare(const Field &f, py::handle value, const Codec &c) {
    if (value.is_none())
        return Prepared{};
    switch (f.kind) {
    case Kind::kInteger:
    case Kind::kWideInteger:
    case Kind::kFloat:
        return NumberFrom(f, value);
    case Kind::kDate:
        return DateFrom(f, value, c);
    case Kind::kLogical:
        return LogicalFrom(f, value, c);
    case Kind::kText:
        break;
    }
    Prepared p;
    p.how = Prepared::kText;
    p.text = EncodeText(f, value, c);
    CheckText(f, p.text, ("the text " + Repr(value)).c_str());
    return p;
}

// Stores one prepared value; the library is called with the GIL released.
bool Store(DBFHandle h, int r, int field, const Prepared &p) {
    switch (p.how) {
    case Prepared::kNull:
        return DBFWriteNULLAttribute(h, r, field) != 0;
    case Prepared::kText:
        return DBFWriteStringAttribute(h, r, field, p.text.c_str()) != 0;
    case Prepared::kInteger:
        // The cast loses nothing, since IntegerFrom chooses kInteger only for values within the
        // range of int.
        return DBFWriteIntegerAttribute(h, r, field, static_cast<int>(p.integer)) != 0;
    case Prepared::kDouble:
        return DBFWriteDoubleAttribute(h, r, field, p.number) != 0;
    case Prepared::kDirect:
        return DBFWriteAttributeDirectly(h, r, field, p.text.c_str()) != 0;
    case Prepared::kLogical:
        return DBFWriteLogicalAttribute(h, r, field, p.logical) != 0;
    case Prepared::kDate:
        return DBFWriteDateAttribute(h, r, field, p.text.c_str()) != 0;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------

Table::Table(DBFHandle handle, std::string path, bool update)
    : handle_(handle), path_(std::move(path)), update_(update) {
    // The schema is read once and kept in fields_; AddField reloads it after a change.
    LoadSchema();
}

// The reader goes before the handle it reads from. A failure in closing is not reported from here;
// callers who need to know that the file was completed use Close.
Table::~Table() {
    DBFDestroyReader(reader_);
    if (handle_ != nullptr)
        DBFClose(handle_);
}

std::unique_ptr<Table> Table::Open(const std::string &path, bool update) {
    DBFHandle h;
    {
        py::gil_scoped_release release;
        // The last reason is cleared first, so that a failure reports this open and not an earlier
        // call. The same step stands before other library calls below.
        SHPIOClearLastError();
        h = DBFOpen(path.c_str(), update ? "rb+" : "rb");
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, path + ": cannot open the table");
    }
    return std::unique_ptr<Table>(new Table(h, path, update));
}

std::unique_ptr<Table> Table::OpenStream(py::object dbf, const std::string &name) {
    // StreamOf inspects the Python object, so it runs while the GIL is still held. The open runs
    // without it, and the stream's callbacks take it back when they need Python.
    SHPIOStream stream = StreamOf(dbf, name + ".dbf");
    DBFHandle h;
    {
        py::gil_scoped_release release;
        SHPIOClearLastError();
        h = DBFOpenStream(&stream);
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, name + ": cannot open the .dbf stream");
    }
    // The false makes the table read-only, so RequireUpdate refuses writes to it.
    return std::unique_ptr<Table>(new Table(h, name, false));
}

std::unique_ptr<Table> Table::Create(const std::string &path) {
    DBFHandle h;
    {
        py::gil_scoped_release release;
        SHPIOClearLastError();
        h = DBFCreate(path.c_str());
        if (h == nullptr)
            ThrowLastReason(SHPIO_ERR_IO, path + ": cannot create the table");
    }
    // A new table is open for writing from the start, ready for AddField and the record writes.
    return std::unique_ptr<Table>(new Table(h, path, true));
}

// Close sets handle_ to null, and methods that come through here then raise instead of passing a
// null to the library. Call it with mutex_ held, so that another thread cannot close the handle
// between this test and its use.
DBFHandle Table::Handle() {
    if (handle_ == nullptr)
        ThrowFailure(SHPIO_ERR_ARGUMENT, path_ + ": the table is closed");
    return handle_;
}

void Table::RequireUpdate() {
    if (!update_)
        ThrowFailure(SHPIO_ERR_READ_ONLY, path_ + ": opened read-only");
}

void Table::LoadSchema() {
    // Rebuilt from nothing, so that positions in fields_ stay equal to the library's field
    // numbers. Selection, the reads and the writes use the one as the other.
    fields_.clear();
    const int n = DBFGetFieldCount(handle_);
    for (int i = 0; i < n; i++) {
        char name[12] = {0};
        int width = 0, decimals = 0;
        DBFGetFieldInfo(handle_, i, name, &width, &decimals);
        const char type = DBFGetNativeFieldType(handle_, i);
        fields_.push_back(Field{name, type, width, decimals, KindOf(type, width, decimals)});
    }
}

py::tuple Table::CodePage(py::object cpg) {
    const bool hasCpg = !cpg.is_none();
    // The Python argument is converted before the lock and the result tuple is built after it; the
    // locked scope works on C++ strings alone.
    const std::string text = hasCpg ? cpg.cast<std::string>() : std::string();
    std::string name, source;
    {
        HandleLock lock(mutex_);
        std::tie(name, source) = ChooseCodePage(Handle(), hasCpg ? &text : nullptr);
    }
    return py::make_tuple(name, source);
}

py::list Table::Fields() {
    py::list out;
    // Names go out as raw bytes, and decoding them is left to the caller.
    for (const Field &f : fields_)
        out.append(py::make_tuple(py::bytes(f.name), std::string(1, f.type), f.width, f.decimals));
    return out;
}

int64_t Table::Count() {
    QuickLock lock(mutex_);
    return DBFGetRecordCount(Handle());
}

int Table::AddField(const std::string &name, const std::string &type, int width, int decimals) {
    if (type.size() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "field " + name + ": a field type is one letter: C, N, F, D or L");
    // A logical value is one character, whatever width the caller gave.
    if (type[0] == 'L')
        width = 1;
    int i;
    {
        HandleLock lock(mutex_);
        DBFHandle h = Handle();
        RequireUpdate();
        SHPIOClearLastError();
        i = DBFAddNativeFieldType(h, name.c_str(), type[0], width, decimals);
        if (i < 0)
            ThrowLastReason(SHPIO_ERR_ARGUMENT, "field " + name + " (" + type + ", " + std::to_string(width) + ", " +
                                                    std::to_string(decimals) + ") cannot be added");
    }
    // Without the reload, Selection would refuse the new field and WriteRecord would count one
    // field too few.
    LoadSchema();
    return i;
}

// None selects the fields in table order. A list keeps its own order, and each number in it is
// checked against the field count. The positions in the result are the k by which a Chunk's
// columns are addressed.
std::vector<int> Table::Selection(py::object fields) {
    std::vector<int> sel;
    if (fields.is_none()) {
        for (size_t i = 0; i < fields_.size(); i++)
            sel.push_back(static_cast<int>(i));
        return sel;
    }
    for (py::handle f : fields) {
        const int64_t i = f.cast<int64_t>();
        sel.push_back(CheckedRecord(i, static_cast<int64_t>(fields_.size()), "field"));
    }
    return sel;
}

namespace {

// Where a field's value lies in a record's bytes, trimmed of spaces as the
// library trims texts: for the values the column reader could not read as
// their kind, which are then read as pyshp reads them.
std::string_view RawField(DBFHandle h, DBFReader reader, int record, int field) {
    // The record number is the table's own, not an entry within a chunk, so ReadChunkInto adds the
    // chunk's first record before it calls this.
    const char *tuple = DBFReaderReadTuple(reader, record);
    if (tuple == nullptr)
        ThrowLastReason(SHPIO_ERR_DAMAGED, "record " + std::to_string(record) + " of the table cannot be read");
    std::string_view t(tuple + h->panFieldOffset[field], static_cast<size_t>(h->panFieldSize[field]));
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ')
        t.remove_suffix(1);
    // Outer spaces go first, then the text is cut at its first NUL: two spaces, "12" and two NULs
    // give "12".
    const size_t nul = t.find('\0');
    return nul == std::string_view::npos ? t : t.substr(0, nul);
}

// Both integer kinds share the 64-bit column here. They part only in ReadColumns, where a wide
// integer field becomes an object array.
int ColumnKind(Kind k) {
    switch (k) {
    case Kind::kInteger:
    case Kind::kWideInteger:
        return DBFC_INT64;
    case Kind::kFloat:
        return DBFC_DOUBLE;
    case Kind::kDate:
        return DBFC_DATE;
    case Kind::kLogical:
        return DBFC_LOGICAL;
    case Kind::kText:
        break;
    }
    return DBFC_TEXT;
}

// Turns days since 1970-01-01 into a date by counting in 400-year eras of 146097 days. Its years
// begin on 1 March, which puts the leap day last. 719468 is the distance from 0000-03-01 to
// 1970-01-01. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January, and 369
// + 1600 + 1 = 1970.
void CivilFromDays(int64_t days, int &y, int &m, int &d) {
    days += 719468;
    // Integer division cuts toward zero, so a negative count is shifted first to get the floor: -1
    // gives era -1, not 0.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 0 is March and 10 is January. January and February belong to
    // the March year that began before them, which is why the year is raised by one for both.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

} // namespace

// The selected fields (and the deletion flags) of a run of records, read by
// the library's column reader with the GIL released.  Values the reader
// could not read as their kind keep their bytes, for pyshp's reading.
struct Table::Chunk {
    std::vector<DBFColumn> columns; // one per selected field, then the flags
    std::vector<int> fields;
    // The table's record number of entry 0. count is how many records were really read, which can
    // be fewer than were asked for.
    int first = 0;
    int count = 0;
    // (column, entry) -> the field's trimmed bytes, for DBFV_INVALID values.
    std::vector<std::vector<std::pair<int, std::string>>> invalid;

    // Frees what the columns still hold. An array handed to NumPy by AdoptColumnArray has been set
    // to null in its column, so it is not freed here as well.
    ~Chunk() {
        for (DBFColumn &c : columns)
            DBFFreeColumn(&c);
    }
    const DBFColumn &Deleted() const { return columns.back(); }
};

std::unique_ptr<Table::Chunk> Table::ReadChunk(int first, int count, const std::vector<int> &sel) {
    auto chunk = std::make_unique<Chunk>();
    chunk->fields = sel;
    for (int f : sel) {
        // Only the field and the kind are filled in. The arrays start as null, and DBFReadColumns
        // supplies them.
        DBFColumn c{};
        c.iField = f;
        c.nKind = ColumnKind(fields_[static_cast<size_t>(f)].kind);
        chunk->columns.push_back(c);
    }
    // The flags go last, so that columns[k] and fields[k] keep describing the same field.
    DBFColumn flags{};
    flags.nKind = DBFC_DELETED;
    chunk->columns.push_back(flags);
    ReadChunkInto(*chunk, first, count);
    return chunk;
}

// The next run of records into a chunk already read: its arrays are reused
// (the library grows them only when a run needs more), so that reading a
// table run by run costs no allocation per run.
void Table::ReadChunkInto(Chunk &chunk, int first, int count) {
    const std::vector<int> &sel = chunk.fields;
    chunk.first = first;
    // Zeroed before anything can throw, so a chunk whose read failed shows no records rather than
    // those of the run before.
    chunk.count = 0;
    chunk.invalid.assign(sel.size(), {});
    // An empty range leaves a new chunk's arrays null. That suits the users of the chunk, whose
    // loops then run zero times, and AdoptColumnArray, which accepts null.
    if (count <= 0)
        return;
    HandleLock lock(mutex_);
    DBFHandle h = Handle();
    DBFReader reader = Reader();
    SHPIOClearLastError();
    const int n = DBFReadColumns(reader, first, count, 0, chunk.columns.data(), static_cast<int>(chunk.columns.size()));
    if (n < 0)
        ThrowLastReason(SHPIO_ERR_NO_MEMORY, path_ + ": records " + std::to_string(first) + " on cannot be read");
    chunk.count = n;
    for (size_t k = 0; k < sel.size(); k++) {
        const DBFColumn &c = chunk.columns[k];
        // Looking at each status takes a pass over the run, which a column that counts no invalid
        // entries is spared.
        if (c.nInvalid == 0)
            continue;
        for (int r = 0; r < n; r++) {
            if (c.pabyStatus[r] == DBFV_UNREADABLE) {
                RawField(h, reader, first + r, sel[k]); // throws with the library's reason
                // Reached when the second attempt does read the record. The run is refused all the
                // same, because the column has no value for that entry.
                ThrowFailure(SHPIO_ERR_IO, path_ + ": record " + std::to_string(first + r) + " cannot be read");
            }
            // The view points into memory of the reader, so its bytes are copied into a string at
            // once, while the lock is still held. r is the entry within the chunk, and first + r
            // the record.
            if (c.pabyStatus[r] == DBFV_INVALID)
                chunk.invalid[k].emplace_back(r, std::string(RawField(h, reader, first + r, sel[k])));
        }
    }
}

DBFReader Table::Reader() {
    // Made on first use and kept until Close or the destructor. ReadChunkInto holds mutex_ around
    // this call, so two threads cannot both create one.
    if (reader_ == nullptr) {
        SHPIOClearLastError();
        reader_ = DBFCreateReader(Handle());
        if (reader_ == nullptr)
            ThrowLastReason(SHPIO_ERR_NO_MEMORY, path_ + ": no memory for a reader");
    }
    return reader_;
}

namespace {

// The bytes of an invalid entry (they are few: a search is fine).
const std::string *InvalidBytes(const std::vector<std::pair<int, std::string>> &list, int r) {
    for (const auto &[entry, bytes] : list)
        if (entry == r)
            return &bytes;
    return nullptr;
}

// Entry r of column k as pyshp gives the value: a new reference.
PyObject *Value(const Table::Chunk &chunk, const std::vector<Field> &fields, size_t k, int r, const Codec &codec) {
    // k is the position in the selection, not the field number; chunk.fields[k] leads from the one
    // to the other.
    const DBFColumn &c = chunk.columns[k];
    const Field &f = fields[static_cast<size_t>(chunk.fields[k])];
    const unsigned char status = c.pabyStatus[r];
    // Texts are handled before the status is asked: an empty text field gives an empty str, never
    // None.
    if (c.nKind == DBFC_TEXT) {
        // Text r lies between offsets r and r + 1, so the offset array has one element more than
        // there are records.
        const std::string_view t(c.pachText + c.panTextOffset[r],
                                 static_cast<size_t>(c.panTextOffset[r + 1] - c.panTextOffset[r]));
        return DecodeText(t, codec, false);
    }
    if (status == DBFV_NULL)
        return NewNone();
    if (status == DBFV_INVALID) {
        const std::string *bytes = InvalidBytes(chunk.invalid[k], r);
        // The kept bytes get a second reading by Python's rules: "1.5" in an integer field gives
        // 1, and what still makes no sense gives None, or the text itself in a date field.
        return ToPython(f, bytes ? std::string_view(*bytes) : std::string_view(), codec);
    }
    switch (c.nKind) {
    case DBFC_INT64:
        return Check(PyLong_FromLongLong(c.panValue[r]));
    case DBFC_DOUBLE:
        return Check(PyFloat_FromDouble(c.padfValue[r]));
    case DBFC_LOGICAL: {
        PyObject *b = c.panValue[r] ? Py_True : Py_False;
        Py_INCREF(b);
        return b;
    }
    case DBFC_DATE: {
        int y, m, d;
        // The column holds days since 1970-01-01, which have to be split into a year, a month and
        // a day for Python's constructor.
        CivilFromDays(c.panValue[r], y, m, d);
        return Check(PyDate_FromDate(y, m, d));
    }
    default:
        return NewNone();
    }
}

} // namespace

void Table::AppendRecords(py::list &out, const Chunk &chunk, const Codec &codec, py::handle recordType,
                          py::handle positions, bool skipDeleted) {
    // Records are made without running their __init__: the list type's
    // allocation, the values put in, the two slots set directly.
    auto *type = reinterpret_cast<PyTypeObject *>(recordType.ptr());
    py::tuple noArgs;
    // The two attribute names are made once, before the loop, and not again for each record.
    py::str oidName("_oid");
    py::str positionsName("_positions");
    const size_t nf = chunk.fields.size();
    const int64_t *deleted = chunk.Deleted().panValue;
    for (int r = 0; r < chunk.count; r++) {
        // The values of a deleted record are not decoded. With skipDeleted it leaves no trace in
        // the list; otherwise None holds its place, so position and record number stay in step.
        if (deleted[r]) {
            if (!skipDeleted)
                out.append(py::none());
            continue;
        }
        py::tuple values(nf);
        // PyTuple_SET_ITEM takes over the new reference that Value returns. It may be used because
        // nothing else has seen this tuple yet.
        for (size_t k = 0; k < nf; k++)
            PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(k), Value(chunk, fields_, k, r, codec));
        py::object rec = py::reinterpret_steal<py::object>(Check(type->tp_new(type, noArgs.ptr(), nullptr)));
        // Replacing the empty slice 0:0 of the still empty list puts all the values in with one
        // call.
        if (PyList_SetSlice(rec.ptr(), 0, 0, values.ptr()) != 0)
            throw py::error_already_set();
        py::int_ oid(chunk.first + r);
        // The generic setter bypasses any __setattr__ that the record type defines, so the type's
        // own attribute rules do not run here.
        if (PyObject_GenericSetAttr(rec.ptr(), oidName.ptr(), oid.ptr()) != 0 ||
            PyObject_GenericSetAttr(rec.ptr(), positionsName.ptr(), positions.ptr()) != 0)
            throw py::error_already_set();
        if (PyList_Append(out.ptr(), rec.ptr()) != 0)
            throw py::error_already_set();
    }
}

namespace {

void CheckRecordType(py::handle recordType) {
    // AppendRecords allocates through this type and then uses the C API's list calls on the
    // result, which work on lists and their subclasses only. One test per read call covers all its
    // records.
    if (!PyType_Check(recordType.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(recordType.ptr()), &PyList_Type))
        ThrowFailure(SHPIO_ERR_ARGUMENT, "the record type must be a list type");
}

} // namespace

// Limits a range to the records that exist and never returns a stop below its start. With 10
// records, (5, 20) gives (5, 10), (-3, 4) gives (0, 4) and (8, 2) gives (8, 8), which is empty.
// Negative numbers do not count from the end.
std::pair<int64_t, int64_t> Table::Clamp(int64_t start, int64_t stop) {
    int64_t count;
    {
        QuickLock lock(mutex_);
        count = DBFGetRecordCount(Handle());
    }
    start = std::max<int64_t>(0, std::min(start, count));
    stop = std::max(start, std::min(stop, count));
    return {start, stop};
}

int Table::ChunkRecords() {
    QuickLock lock(mutex_);
    // A run takes about 4 MiB of record bytes, but at least 1 and at most 65536 records: length
    // 100 gives 41943, and length 20 gives the full 65536. A length of 0 counts as 1, which avoids
    // a division by zero.
    const int length = Handle()->nRecordLength > 0 ? Handle()->nRecordLength : 1;
    return std::max(1, std::min(65536, (4 << 20) / length));
}

py::list Table::ReadRecords(int64_t start, int64_t stop, py::object fields, const Codec &codec,
                            py::object recordType, py::object positions, bool skipDeleted) {
    // The type and the field list are checked before any record is read, so wrong arguments fail
    // early.
    CheckRecordType(recordType);
    const std::vector<int> sel = Selection(fields);
    std::tie(start, stop) = Clamp(start, stop);
    const int step = ChunkRecords();
    GcPause pause;
    py::list out;
    std::unique_ptr<Chunk> chunk;
    for (int64_t first = start; first < stop; first += step) {
        const int count = static_cast<int>(std::min<int64_t>(step, stop - first));
        // The first run creates the chunk and later ones refill it. With a step of 41943, 100000
        // records are read in runs of 41943, 41943 and 16114.
        if (chunk)
            ReadChunkInto(*chunk, static_cast<int>(first), count);
        else
            chunk = ReadChunk(static_cast<int>(first), count, sel);
        AppendRecords(out, *chunk, codec, recordType, positions, skipDeleted);
        if (chunk->count < count)
            break; // the file holds no more
    }
    return out;
}

py::list Table::ReadSelected(py::array_t<int64_t, py::array::c_style | py::array::forcecast> records,
                             py::object fields, const Codec &codec, py::object recordType, py::object positions,
                             bool skipDeleted) {
    if (records.ndim() != 1)
        ThrowFailure(SHPIO_ERR_ARGUMENT, "record numbers must be a one-dimensional array");
    CheckRecordType(recordType);
    const std::vector<int> sel = Selection(fields);
    // The largest possible range is clamped to the whole table, so its stop is the record count.
    const int64_t count = Clamp(0, std::numeric_limits<int64_t>::max()).second;
    const int64_t *p = records.data();
    const auto n = static_cast<size_t>(records.size());
    // All numbers are checked before the first read, so a bad one at the end of the list fails
    // without wasted work.
    for (size_t k = 0; k < n; k++)
        CheckedRecord(p[k], count, "record");
    // Runs of consecutive record numbers, each one read.
    GcPause pause;
    py::list out;
    std::unique_ptr<Chunk> chunk;
    for (size_t k = 0; k < n;) {
        size_t e = k + 1;
        // The run grows while the numbers rise by one: 4, 5, 6, 9 is read as 4 to 6 and then 9. A
        // repeat or a step back ends the run, so the records come out in the order asked for,
        // duplicates included. A run stops at 65536 records.
        while (e < n && p[e] == p[e - 1] + 1 && e - k < 65536)
            e++;
        if (chunk)
            ReadChunkInto(*chunk, static_cast<int>(p[k]), static_cast<int>(e - k));
        else
            chunk = ReadChunk(static_cast<int>(p[k]), static_cast<int>(e - k), sel);
        // ReadRecords just stops at a short run, but here the caller named these records, so a
        // missing one is a failure.
        if (chunk->count < static_cast<int>(e - k))
            ThrowFailure(SHPIO_ERR_DAMAGED, path_ + ": record " + std::to_string(p[k] + chunk->count) +
                                                " lies past the end of the file");
        AppendRecords(out, *chunk, codec, recordType, positions, skipDeleted);
        k = e;
    }
    return out;
}

py::array_t<bool> Table::Deleted(int64_t start, int64_t stop) {
    std::tie(start, stop) = Clamp(start, stop);
    // With no fields selected the chunk holds the flag column alone, so no field values are
    // converted.
    auto chunk = ReadChunk(static_cast<int>(start), static_cast<int>(stop - start), {});
    std::vector<uint8_t> flags(static_cast<size_t>(chunk->count));
    for (int r = 0; r < chunk->count; r++)
        flags[static_cast<size_t>(r)] = chunk->Deleted().panValue[r] ? 1 : 0;
    // The bytes are 0 or 1 only, so NumPy can view them as bool without converting them.
    return Adopt(std::move(flags)).attr("view")("bool");
}

void Table::MarkDeleted(int64_t id, bool deleted) {
    HandleLock lock(mutex_);
    DBFHandle h = Handle();
    RequireUpdate();
    const int r = CheckedRecord(id, DBFGetRecordCount(h), "record");
    SHPIOClearLastError();
    // Passing 0 clears the flag again, so this one call both deletes a record and brings it back.
    if (!DBFMarkRecordDeleted(h, r, deleted ? 1 : 0))
        ThrowLastReason(SHPIO_ERR_IO, path_ + ": the deletion flag of record " + std::to_string(r) + " cannot be set");
}

namespace {

// Hands a column's array to NumPy without a copy; the capsule frees it when the last array that
// uses it is gone. The pointer comes by reference and is set to null, so that Chunk's destructor
// does not free the same memory again. With no records, the array is freed at once and an empty
// one returned.
template <class T> py::array AdoptColumnArray(T *&data, py::ssize_t n) {
    if (data == nullptr || n == 0) {
        std::free(data);
        data = nullptr;
        return py::array_t<T>(n);
    }
    py::capsule owner(data, [](void *p) { std::free(p); });
    py::array a = py::array_t<T>(n, data, owner);
    data = nullptr;
    return a;
}

py::array ObjectArray(size_t n) {
    return py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = "object");
}

// Takes over the reference to value. The entry it replaces, None or null in a new object array, is
// released first, and Py_XDECREF accepts both.
void Put(py::array &a, size_t k, PyObject *value) {
    auto **data = static_cast<PyObject **>(a.mutable_data());
    Py_XDECREF(data[k]);
    data[k] = value;
}


// ---------------------------------------------------------------------------
// Text columns as NumPy's fixed-width unicode arrays ("U{width}": UCS-4 code
// points, NUL-padded), written straight into the array's buffer.  Every text
// becomes what DecodeText makes of it: ASCII is widened, the rest goes
// through a decoder of the table's code page, both without the GIL; only
// texts a Python codec must decode wait for it.

// Strict UTF-8 (as Python's "strict" reads it: no overlong forms, no
// surrogates, nothing past U+10FFFF) into at most `room` code points.
// False for anything else, or when the room does not suffice.
bool Utf8ToUcs4(std::string_view t, uint32_t *out, size_t room, size_t &n) {
    const auto *p = reinterpret_cast<const unsigned char *>(t.data());
    const size_t len = t.size();
    n = 0;
    for (size_t i = 0; i < len; n++) {
        // Tested before each character, so n never passes room. On false the row may be partly
        // written, and its content must not be used.
        if (n == room)
            return false;
        const unsigned b = p[i];
        if (b < 0x80) {
            out[n] = b;
            i++;
            continue;
        }
        uint32_t cp;
        size_t extra;
        // C0 and C1 could begin only overlong forms, and F5 and above only values past U+10FFFF.
        // They fall through to the refusal, as do continuation bytes that stand first.
        if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            extra = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The lead byte and its extra bytes must all be there: with 2 bytes left and extra 2, the
        // character is cut short.
        if (len - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; k++) {
            const unsigned c = p[i + k];
            if ((c & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
            // 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Catches what the lead bytes let through: E0 80 80 would be an overlong 0, and ED A0 80
        // the surrogate D800.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        out[n] = cp;
        i += extra + 1;
    }
    return true;
}

// ASCII bytes widened; false at the first byte beyond ASCII.
bool AsciiToUcs4(std::string_view t, uint32_t *out, size_t room) {
    // One byte makes one code point, so the length can be compared with the room before the loop
    // starts.
    if (t.size() > room)
        return false;
    for (size_t i = 0; i < t.size(); i++) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b >= 0x80)
            return false;
        out[i] = b;
    }
    return true;
}

// DecodeText's stripping, on code points: when an end byte may be white
// space and an end character is, str.strip().
size_t StripUcs4(std::string_view t, uint32_t *row, size_t n) {
    // Makes the same two tests in the same order as DecodeText, raw end bytes first and decoded
    // ends second, so a text comes out alike by either route.
    if (t.empty() || n == 0 ||
        !(MayStrip(static_cast<unsigned char>(t.front())) || MayStrip(static_cast<unsigned char>(t.back()))))
        return n;
    if (!Py_UNICODE_ISSPACE(row[0]) && !Py_UNICODE_ISSPACE(row[n - 1]))
        return n;
    size_t b = 0;
    // b counts the leading spaces, and the tail is then cut no further than b. A row of spaces
    // alone ends with b equal to n and length 0. Two spaces and "ab" give b = 2, and the two
    // letters move to the front.
    while (b < n && Py_UNICODE_ISSPACE(row[b]))
        b++;
    while (n > b && Py_UNICODE_ISSPACE(row[n - 1]))
        n--;
    if (b > 0)
        std::memmove(row, row + b, (n - b) * sizeof(uint32_t));
    return n - b;
}

// Whether a Python codec reads every ASCII byte as itself, whatever comes
// around it: the stateless codecs that extend ASCII (not UTF-7, ISO-2022,
// HZ, escapes or IDNA), checked on the 127 characters themselves.
bool PythonCodecKeepsAscii(const Codec &c) {
    try {
        // lookup() gives the codec's normalised name, so "UTF8" and "utf-8" both arrive as
        // "utf-8".
        const std::string name = py::str(py::module_::import("codecs").attr("lookup")(c.encoding).attr("name"));
        auto startsWith = [&](const char *prefix) { return name.rfind(prefix, 0) == 0; };
        // Admits names such as cp1252, where nothing but digits follows the cp.
        const bool digitsAfterCp =
            startsWith("cp") && name.size() > 2 &&
            std::all_of(name.begin() + 2, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        static const char *const kKnown[] = {"utf-8", "ascii", "latin-1", "gbk", "gb2312", "gb18030", "big5",
                                             "big5hkscs", "shift_jis", "euc_jp", "euc_kr", "johab", "tis-620"};
        const bool known = std::any_of(std::begin(kKnown), std::end(kKnown), [&](const char *k) { return name == k; });
        if (!(known || digitsAfterCp || startsWith("iso8859-") || startsWith("mac-") || startsWith("koi8-")))
            return false;
        // The characters 1 to 127 in order, without NUL.
        char ascii[127];
        for (int i = 0; i < 127; i++)
            ascii[i] = static_cast<char>(i + 1);
        py::object s = py::reinterpret_steal<py::object>(
            PyUnicode_Decode(ascii, sizeof ascii, c.encoding.c_str(), c.errors.c_str()));
        if (!s) {
            PyErr_Clear();
            return false;
        }
        // The name is not proof enough: cp037, an EBCDIC code page, passes the test on names and
        // fails here. A false costs speed and not accuracy, because the texts then go through
        // DecodeText.
        return std::string(py::str(s)) == std::string(ascii, sizeof ascii);
    } catch (py::error_already_set &) {
        return false; // an unknown codec: every text goes to it, and fails as the objects do
    }
}

using DecoderPtr = std::unique_ptr<DBFTextDecoder, void (*)(DBFTextDecoder *)>;

// How the texts of one read are turned into code points.
struct FixedTextPlan {
    DecoderPtr decoder{nullptr, DBFDestroyTextDecoder}; // this read's own (decoders serve one thread)
    bool utf8 = false;
    bool asciiAsIs = false; // ASCII bytes are those characters
};

FixedTextPlan PlanFixedText(const Codec &codec) {
    FixedTextPlan plan;
    // A codec without a library decoder gets a plan without one. FixedTextRow can then widen
    // ASCII, and everything else is left to Python.
    if (!codec.decoder) {
        plan.asciiAsIs = PythonCodecKeepsAscii(codec);
        return plan;
    }
    SHPIOClearLastError();
    plan.decoder.reset(DBFCreateTextDecoder(codec.codePage.c_str()));
    if (!plan.decoder)
        ThrowLastReason(SHPIO_ERR_NO_MEMORY, "code page " + codec.codePage + " cannot be decoded");
    plan.utf8 = codec.utf8;
    char ascii[127];
    for (int i = 0; i < 127; i++)
        ascii[i] = static_cast<char>(i + 1);
    int n = 0;
    // Compares pointers, not characters: the flag is set only when the decoder returns the very
    // buffer it was given, which means that it found nothing to convert.
    plan.asciiAsIs = DBFDecodeText(plan.decoder.get(), ascii, sizeof ascii, &n, nullptr) == ascii;
    return plan;
}

// The view points into the column's own text buffer and is valid only as long as the chunk keeps
// it.
std::string_view TextOf(const DBFColumn &c, size_t r) {
    return {c.pachText + c.panTextOffset[r], static_cast<size_t>(c.panTextOffset[r + 1] - c.panTextOffset[r])};
}

// One text into its row (`width` code points), as DecodeText would make it
// and without Python; false when only Python's codec can say, or (with
// *failed set) when the library's decoder has no memory.
bool FixedTextRow(std::string_view t, uint32_t *row, size_t width, FixedTextPlan &plan, bool &failed) {
    // For the ASCII route the byte count already is the character count; the other routes
    // overwrite n.
    size_t n = t.size();
    bool done = plan.asciiAsIs && AsciiToUcs4(t, row, width);
    if (!done && plan.decoder) {
        // Valid UTF-8 is unpacked directly. Bytes that fail this, and non-ASCII texts of other
        // code pages, are converted by the library first and then unpacked from the UTF-8 it
        // returns.
        done = plan.utf8 && Utf8ToUcs4(t, row, width, n);
        if (!done) {
            int length = 0;
            const char *utf8 = DBFDecodeText(plan.decoder.get(), t.data(), static_cast<int>(t.size()), &length, nullptr);
            if (utf8 == nullptr) {
                failed = true;
                return false;
            }
            done = Utf8ToUcs4(std::string_view(utf8, static_cast<size_t>(length)), row, width, n);
        }
    }
    if (!done)
        return false;
    n = StripUcs4(t, row, n);
    // NumPy takes NULs at the end of a unicode element as padding, and numpy.empty does not clear
    // its memory, so the rest of the row has to be zeroed.
    std::fill(row + n, row + width, 0u);
    return true;
}

py::array FixedTextArray(size_t n, size_t width) {
    return py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = "U" + std::to_string(width));
}

// A text column as a "U{width}" array: one pass without the GIL, then the
// texts left for a Python codec (none for the library's code pages).  A
// codec whose texts come out longer than the field (a "backslashreplace"
// of its errors) widens the array rather than cutting them.
py::array FixedTextColumn(const DBFColumn &c, size_t n, const Field &f, const Codec &codec, FixedTextPlan &plan) {
    // A field of width 0 still gets one character per row.
    size_t width = static_cast<size_t>(std::max(1, f.width));
    py::array a = FixedTextArray(n, width);
    // Rows are addressed as width units of 32 bits each, so any other element size is refused
    // before the buffer is written.
    if (static_cast<size_t>(a.itemsize()) != width * sizeof(uint32_t))
        ThrowFailure(SHPIO_ERR_NO_MEMORY, "NumPy's unicode arrays are not UCS-4");
    auto *data = static_cast<uint32_t *>(a.mutable_data());
    std::vector<size_t> left;
    bool failed = false;
    {
        py::gil_scoped_release release;
        // Row r starts at r * width. The loop touches the array's memory and the column only, no
        // Python objects, and stops at the first failure of the decoder.
        for (size_t r = 0; r < n && !failed; r++)
            if (!FixedTextRow(TextOf(c, r), data + r * width, width, plan, failed))
                left.push_back(r);
    }
    // Raised after the scope above has ended, with the GIL held again.
    if (failed)
        ThrowLastReason(SHPIO_ERR_NO_MEMORY, "a text cannot be decoded");
    if (left.empty())
        return a;
    // The remaining texts are all decoded before any is written, so that the widest one is known
    // first.
    std::vector<py::object> texts;
    texts.reserve(left.size());
    size_t widest = width;
    for (size_t r : left) {
        texts.push_back(py::reinterpret_steal<py::object>(DecodeText(TextOf(c, r), codec, false)));
        widest = std::max(widest, static_cast<size_t>(PyUnicode_GET_LENGTH(texts.back().ptr())));
    }
    // If the longest text of a field of width 10 comes out at 14 characters, the array becomes
    // U14. astype returns a new array, so the data pointer and the row width have to be taken
    // again.
    if (widest > width) {
        a = a.attr("astype")("U" + std::to_string(widest));
        width = widest;
        data = static_cast<uint32_t *>(a.mutable_data());
    }
    for (size_t k = 0; k < left.size(); k++) {
        uint32_t *row = data + left[k] * width;
        const auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(texts[k].ptr()));
        // The final 0 asks for no terminator, so a text of exactly width characters still fits its
        // row.
        if (PyUnicode_AsUCS4(texts[k].ptr(), reinterpret_cast<Py_UCS4 *>(row), static_cast<Py_ssize_t>(width), 0) ==
            nullptr)
            throw py::error_already_set();
        std::fill(row + len, row + width, 0u);
    }
    return a;
}

} // namespace

py::dict Table::ReadColumns(int64_t start, int64_t stop, py::object fields, const Codec &codec, bool fixedText) {
    const std::vector<int> sel = Selection(fields);
    // Made at the first text column that needs it and shared by the others of this call.
    std::optional<FixedTextPlan> plan;
    std::tie(start, stop) = Clamp(start, stop);
    auto chunk = ReadChunk(static_cast<int>(start), static_cast<int>(stop - start), sel);
    const auto n = static_cast<size_t>(chunk->count);
    py::dict out;
    for (size_t k = 0; k < sel.size(); k++) {
        DBFColumn &c = chunk->columns[k];
        const Field &f = fields_[static_cast<size_t>(sel[k])];
        std::vector<uint8_t> nulls(n, 0);
        bool anyNull = false;
        // Entries without a plain value all start out as nulls, and fill later clears those it can
        // still read. Text columns have no nulls: an empty field is an empty string there.
        for (size_t r = 0; r < n; r++)
            if (c.pabyStatus[r] != DBFV_VALUE && c.nKind != DBFC_TEXT) {
                nulls[r] = 1;
                anyNull = true;
            }
        // Values pyshp reads where the column reader did not (an integer
        // field's "1.5", a logical '1', "inf"): read as the records read them.
        auto fill = [&](auto set) {
            for (const auto &[r, bytes] : chunk->invalid[k]) {
                py::object v = py::reinterpret_steal<py::object>(ToPython(f, bytes, codec));
                // set returns true when it has stored the value, and the entry then no longer
                // counts as null.
                if (set(static_cast<size_t>(r), v))
                    nulls[static_cast<size_t>(r)] = 0;
            }
        };
        py::object values;
        if (c.nKind == DBFC_TEXT && fixedText) {
            if (!plan)
                plan = PlanFixedText(codec);
            values = FixedTextColumn(c, n, f, codec, *plan);
        } else if (c.nKind == DBFC_TEXT) {
            py::array a = ObjectArray(n);
            for (size_t r = 0; r < n; r++) {
                const std::string_view t(c.pachText + c.panTextOffset[r],
                                         static_cast<size_t>(c.panTextOffset[r + 1] - c.panTextOffset[r]));
                Put(a, r, DecodeText(t, codec, false));
            }
            values = a;
        } else if (f.kind == Kind::kWideInteger) {
            // An object array, because Python ints keep numbers of any length exact. Null entries
            // stay as numpy.empty left them, and the mask tells them apart.
            py::array a = ObjectArray(n);
            for (size_t r = 0; r < n; r++)
                if (c.pabyStatus[r] == DBFV_VALUE)
                    Put(a, r, Check(PyLong_FromLongLong(c.panValue[r])));
            fill([&](size_t r, py::object &v) {
                if (v.is_none())
                    return false;
                // release() gives up the reference without dropping it, since Put becomes its
                // owner.
                Put(a, r, v.release().ptr());
                return true;
            });
            values = a;
        } else if (c.nKind == DBFC_DOUBLE) {
            double *p = c.padfValue;
            // Missing numbers show as NaN in the array as well as in the mask. This has to come
            // before fill, which puts back the ones it can read.
            for (size_t r = 0; r < n; r++)
                if (c.pabyStatus[r] != DBFV_VALUE)
                    p[r] = std::numeric_limits<double>::quiet_NaN();
            fill([&](size_t r, py::object &v) {
                if (v.is_none())
                    return false;
                p[r] = PyFloat_AsDouble(v.ptr());
                return true;
            });
            values = AdoptColumnArray(c.padfValue, static_cast<py::ssize_t>(n));
        } else {
            // Integers, logicals and dates share one int64 array and differ only in how set
            // converts a recovered value and in the final view.
            int64_t *p = c.panValue;
            fill([&](size_t r, py::object &v) {
                if (v.is_none())
                    return false;
                if (c.nKind == DBFC_LOGICAL) {
                    p[r] = PyObject_IsTrue(v.ptr()) ? 1 : 0;
                    return true;
                }
                if (c.nKind == DBFC_INT64) {
                    int overflow = 0;
                    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                    // "1e30" in an integer field becomes a Python int far beyond int64_t. It
                    // cannot be stored in this array, so the entry stays null.
                    if (overflow || (i == -1 && PyErr_Occurred())) {
                        PyErr_Clear();
                        return false;
                    }
                    p[r] = i;
                    return true;
                }
                return false; // a date that is no date stays missing in the column
            });
            if (c.nKind == DBFC_DATE)
                for (size_t r = 0; r < n; r++)
                    if (nulls[r])
                        p[r] = std::numeric_limits<int64_t>::min(); // NaT
            py::array a = AdoptColumnArray(c.panValue, static_cast<py::ssize_t>(n));
            // The values are days from 1970-01-01, the epoch of datetime64[D], so a view of the
            // same memory suffices. Logicals shrink from eight bytes to one and need a converted
            // copy.
            if (c.nKind == DBFC_DATE)
                values = a.attr("view")("datetime64[D]");
            else if (c.nKind == DBFC_LOGICAL)
                values = a.attr("astype")("bool");
            else
                values = a;
        }
        // Asked again because fill may have cleared marks since the first pass. A column without
        // nulls gets None in place of a mask.
        anyNull = std::any_of(nulls.begin(), nulls.end(), [](uint8_t b) { return b != 0; });
        py::object mask = anyNull ? py::object(Adopt(std::move(nulls)).attr("view")("bool")) : py::object(py::none());
        // Keyed by field number, so a field selected twice appears once.
        out[py::int_(sel[k])] = py::make_tuple(values, mask);
    }
    return out;
}

int64_t Table::WriteRecord(int64_t id, py::sequence values, const Codec &codec) {
    const auto n = static_cast<size_t>(py::len(values));
    if (n > fields_.size())
        ThrowFailure(SHPIO_ERR_ARGUMENT, "the record has " + std::to_string(n) + " values for " +
                                             std::to_string(fields_.size()) + " fields");
    // Starts with one null per field, so values missing at the end are stored as nulls: 3 values
    // for 5 fields write three values and two nulls. All values are converted before the lock is
    // taken, and a refused one leaves the table as it was.
    std::vector<Prepared> prepared(fields_.size());
    for (size_t k = 0; k < n; k++)
        prepared[k] = Prepare(fields_[k], values[k], codec);
    QuickLock lock(mutex_);
    DBFHandle h = Handle();
    RequireUpdate();
    const int64_t count = DBFGetRecordCount(h);
    // Record numbers are int in the library, so an append past that range is refused before the
    // cast below.
    if (id < 0 && count >= std::numeric_limits<int>::max())
        ThrowFailure(SHPIO_ERR_NO_SPACE, path_ + ": the table holds as many records as it can");
    // An append writes to the number one past the last: with 10 records, 0 to 9, the new one is
    // 10.
    const int r = id < 0 ? static_cast<int>(count) : CheckedRecord(id, count, "record");
    for (size_t k = 0; k < fields_.size(); k++) {
        SHPIOClearLastError();
        if (!Store(h, r, static_cast<int>(k), prepared[k]))
            ThrowLastReason(SHPIO_ERR_IO, path_ + ": record " + std::to_string(r) + " cannot be written");
    }
    return r;
}

void Table::UpdateRecord(int64_t id, py::dict values, const Codec &codec) {
    // Only the fields named by the dict's keys, which are field numbers, are written; the others
    // keep what they hold. As in WriteRecord, each value is converted before the first one is
    // stored.
    std::vector<std::pair<int, Prepared>> prepared;
    for (auto item : values) {
        const int f = CheckedRecord(item.first.cast<int64_t>(), static_cast<int64_t>(fields_.size()), "field");
        prepared.emplace_back(f, Prepare(fields_[static_cast<size_t>(f)], item.second, codec));
    }
    QuickLock lock(mutex_);
    DBFHandle h = Handle();
    RequireUpdate();
    // There is no append here: the number is checked against the existing records.
    const int r = CheckedRecord(id, DBFGetRecordCount(h), "record");
    for (auto &[f, p] : prepared) {
        SHPIOClearLastError();
        if (!Store(h, r, f, p))
            ThrowLastReason(SHPIO_ERR_IO, path_ + ": record " + std::to_string(r) + " cannot be written");
    }
}

namespace {

// One field's source for a bulk append: a typed array, or prepared values.
struct ColumnSource {
    char kind = 'o'; // 'i' int64, 'f' float64, 'b' bool, 'd' days since 1970, 'o' prepared
    // Serves two kinds: the numbers of 'i' and the day counts of 'd'.
    py::array_t<int64_t> integers;
    py::array_t<double> numbers;
    py::array_t<uint8_t> flags;
    py::array_t<uint8_t> nulls; // read only when hasNulls (a default array_t is empty, not missing)
    bool hasNulls = false;
    std::vector<Prepared> prepared;
};

std::string DateFromDays(int64_t days) {
    // Inverse of DaysFromCivil.
    days += 719468;
    // The same era arithmetic as in CivilFromDays, with the result as YYYYMMDD text: day 19723
    // gives "20240101".
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    return DateText(static_cast<long>(y), static_cast<long>(m), static_cast<long>(d));
}

// Judges a typed column by its lowest and highest value, since with equal decimals one of the two
// has the longest text: among -1000, 7 and 250, -1000 needs five characters. Kind 'o' matches no
// branch, because Prepare has already checked its values one by one.
void CheckNumericColumn(const Field &f, const ColumnSource &s, size_t n) {
    const uint8_t *nulls = s.hasNulls ? s.nulls.data() : nullptr;
    if (s.kind == 'i' || s.kind == 'f') {
        if (f.kind != Kind::kInteger && f.kind != Kind::kWideInteger && f.kind != Kind::kFloat)
            Refuse(f, "numbers cannot be stored in a field of type " + std::string(1, f.type));
        double lo = 0, hi = 0;
        bool any = false;
        for (size_t k = 0; k < n; k++) {
            if (nulls && nulls[k])
                continue;
            const double v = s.kind == 'i' ? static_cast<double>(s.integers.data()[k]) : s.numbers.data()[k];
            // NaN and the infinities are stored as nulls, so they take no part in the width check.
            if (!std::isfinite(v))
                continue;
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
        // Doubles are too coarse for this: 999999999999999999 has 18 digits, but as a double it
        // becomes 10^18 with 19. The extremes are therefore searched for again among the integers.
        if (s.kind == 'i') {
            // Integers are checked by their digits.
            int64_t ilo = 0, ihi = 0;
            // Stays false when all entries are null, and the column then passes whatever the width
            // of the field.
            bool anyInt = false;
            for (size_t k = 0; k < n; k++) {
                if (nulls && nulls[k])
                    continue;
                const int64_t v = s.integers.data()[k];
                ilo = anyInt ? std::min(ilo, v) : v;
                ihi = anyInt ? std::max(ihi, v) : v;
                anyInt = true;
            }
            for (int64_t v : {ilo, ihi}) {
                std::string digits = std::to_string(v);
                // An integer is measured with the field's decimals: 42 with two of them counts as
                // "42.00", five characters.
                if (f.decimals > 0)
                    digits += "." + std::string(static_cast<size_t>(f.decimals), '0');
                if (anyInt && digits.size() > static_cast<size_t>(f.width))
                    Refuse(f, "the number " + std::to_string(v) + " needs " + std::to_string(digits.size()) +
                                  " characters, wider than its " + std::to_string(f.width));
            }
        } else if (any) {
            CheckNumberWidth(f, lo);
            CheckNumberWidth(f, hi);
        }
    } else if (s.kind == 'b') {
        if (f.kind != Kind::kLogical)
            Refuse(f, "logical values cannot be stored in a field of type " + std::string(1, f.type));
    } else if (s.kind == 'd') {
        if (f.kind != Kind::kDate)
            Refuse(f, "dates cannot be stored in a field of type " + std::string(1, f.type));
        for (size_t k = 0; k < n; k++) {
            if (nulls && nulls[k])
                continue;
            const int64_t v = s.integers.data()[k];
            // The lowest int64_t is NumPy's NaT. It is stored as a null, so the range test does
            // not apply to it.
            if (v == std::numeric_limits<int64_t>::min())
                continue;
            // 0001-01-01 .. 9999-12-31
            if (v < -719162 || v > 2932896)
                Refuse(f, "a date outside the years 1 to 9999");
        }
    }
}

bool StoreFromSource(DBFHandle h, int r, int field, const ColumnSource &s, size_t k) {
    // The nulls of an 'o' column are already part of its prepared values, so the mask is asked
    // only for the typed kinds.
    if (s.kind == 'o')
        return Store(h, r, field, s.prepared[k]);
    if (s.hasNulls && s.nulls.data()[k])
        return DBFWriteNULLAttribute(h, r, field) != 0;
    switch (s.kind) {
    case 'i': {
        const int64_t v = s.integers.data()[k];
        // The same steps as in IntegerFrom: an integer within int, a double up to 2^53, and padded
        // text beyond.
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return DBFWriteIntegerAttribute(h, r, field, static_cast<int>(v)) != 0;
        if (std::llabs(v) <= (1LL << 53))
            return DBFWriteDoubleAttribute(h, r, field, static_cast<double>(v)) != 0;
        const std::string digits = std::to_string(v);
        const int width = h->panFieldSize[field];
        // CheckNumericColumn has measured the longest number against this width, so the difference
        // is not negative.
        const std::string text = std::string(static_cast<size_t>(width) - digits.size(), ' ') + digits;
        return DBFWriteAttributeDirectly(h, r, field, text.c_str()) != 0;
    }
    case 'f': {
        const double v = s.numbers.data()[k];
        // NaN and the infinities become nulls even where the mask does not mark them.
        if (!std::isfinite(v))
            return DBFWriteNULLAttribute(h, r, field) != 0;
        return DBFWriteDoubleAttribute(h, r, field, v) != 0;
    }
    case 'b':
        return DBFWriteLogicalAttribute(h, r, field, s.flags.data()[k] ? 'T' : 'F') != 0;
    case 'd': {
        const int64_t v = s.integers.data()[k];
        if (v == std::numeric_limits<int64_t>::min())
            return DBFWriteNULLAttribute(h, r, field) != 0;
        return DBFWriteDateAttribute(h, r, field, DateFromDays(v).c_str()) != 0;
    }
    default:
        return false;
    }
}

} // namespace

int64_t Table::AppendColumns(py::list columns, const Codec &codec) {
    if (py::len(columns) != fields_.size())
        ThrowFailure(SHPIO_ERR_ARGUMENT, "one column per field is needed: " + std::to_string(fields_.size()) +
                                             " fields, " + std::to_string(py::len(columns)) + " columns");
    // The columns are all converted and checked before the lock is taken, so a column that is
    // refused leaves the table without new records.
    std::vector<ColumnSource> sources(fields_.size());
    size_t n = 0;
    for (size_t f = 0; f < fields_.size(); f++) {
        py::tuple c = columns[f].cast<py::tuple>(); // (kind, values, nulls or None)
        ColumnSource &s = sources[f];
        s.kind = c[0].cast<std::string>().at(0);
        py::object values = c[1];
        const size_t len = py::len(values);
        // The first column sets the number of records, and the others have to match it.
        if (f == 0)
            n = len;
        else if (len != n)
            Refuse(fields_[f], "the column has " + std::to_string(len) + " values, the first one " + std::to_string(n));
        if (!c[2].is_none()) {
            // ensure() converts to contiguous bytes and returns an empty handle when it cannot, so
            // the handle is tested below before its dimensions are read.
            s.nulls = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(c[2]);
            s.hasNulls = true;
            if (!s.nulls || s.nulls.ndim() != 1 || static_cast<size_t>(s.nulls.size()) != n)
                Refuse(fields_[f], "the null mask differs in length from the values");
        }
        // Shared by the typed kinds. It too tests the handle first, so a failed conversion and a
        // wrong shape or length end in the same refusal.
        auto checked = [&](auto array) {
            if (!array || array.ndim() != 1 || static_cast<size_t>(array.size()) != n)
                Refuse(fields_[f], "the column is not a one-dimensional array of " + std::to_string(n) + " numbers");
            return array;
        };
        switch (s.kind) {
        case 'i':
        case 'd':
            s.integers = checked(py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values));
            break;
        case 'f':
            s.numbers = checked(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values));
            break;
        case 'b':
            s.flags = checked(py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(values));
            break;
        default:
            // Any other letter counts as 'o', the general form, where each value goes through
            // Prepare.
            s.kind = 'o';
            s.prepared.reserve(n);
            for (py::handle v : values)
                s.prepared.push_back(Prepare(fields_[f], v, codec));
            // The mask is applied after the conversion, so a value under a null mark is prepared
            // first and has to suit the field as well.
            if (s.hasNulls)
                for (size_t k = 0; k < n; k++)
                    if (s.nulls.data()[k])
                        s.prepared[k] = Prepared{};
            break;
        }
        CheckNumericColumn(fields_[f], s, n);
    }
    HandleLock lock(mutex_);
    DBFHandle h = Handle();
    RequireUpdate();
    const int64_t count = DBFGetRecordCount(h);
    // The sum is formed in 64 bits, so it cannot overflow before it is compared with the limit.
    if (count + static_cast<int64_t>(n) > std::numeric_limits<int>::max())
        ThrowFailure(SHPIO_ERR_NO_SPACE, path_ + ": the table cannot hold " + std::to_string(n) + " more records");
    for (size_t k = 0; k < n; k++) {
        // New records are numbered from the old count on: with 10 in the table the first becomes
        // 10. Though the input comes by column, the writing goes record by record, so each is
        // complete before the next begins.
        const int r = static_cast<int>(count + static_cast<int64_t>(k));
        for (size_t f = 0; f < fields_.size(); f++) {
            SHPIOClearLastError();
            if (!StoreFromSource(h, r, static_cast<int>(f), sources[f], k))
                ThrowLastReason(SHPIO_ERR_IO, path_ + ": record " + std::to_string(r) + " cannot be written (" +
                                                  std::to_string(k) + " of the columns' records before it were)");
        }
    }
    if (fields_.empty() && n > 0)
        ThrowFailure(SHPIO_ERR_ARGUMENT, path_ + ": a table without fields holds no records");
    return static_cast<int64_t>(n);
}

void Table::Close() {
    HandleLock lock(mutex_);
    if (handle_ == nullptr)
        return;
    DBFHandle h = handle_;
    // Set to null before the library is called. Even when closing fails, the table then counts as
    // closed, a second Close returns at once, and the destructor does not close the handle again.
    handle_ = nullptr;
    DBFDestroyReader(reader_);
    reader_ = nullptr;
    SHPIOClearLastError();
    if (!DBFCloseChecked(h))
        ThrowLastReason(SHPIO_ERR_IO, path_ + ": the table could not be completed on disk");
}

// Leaves decoder empty, which is what DecodeText and PlanFixedText go by to choose Python's codec.
// The name is not looked up here, so an unknown one fails only when a text is decoded or encoded.
Codec Codec::Python(std::string encoding, std::string errors) {
    Codec c;
    c.encoding = std::move(encoding);
    c.errors = std::move(errors);
    c.codePage = c.encoding;
    return c;
}

namespace {

bool IsUtf8Name(const std::string &name) {
    std::string n;
    // Hyphens and underscores are dropped and letters raised, so "utf-8", "UTF_8" and "utf8" all
    // match. The cast to unsigned char keeps toupper's argument within its valid range.
    for (char ch : name)
        if (ch != '-' && ch != '_')
            n += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return n == "UTF8";
}

} // namespace

Codec Codec::Library(const std::string &codePage) {
    SHPIOClearLastError();
    // Creating the decoder also tests the name, so an unknown code page is refused here and not at
    // the first text.
    DBFTextDecoder *d = DBFCreateTextDecoder(codePage.c_str());
    if (d == nullptr)
        ThrowLastReason(SHPIO_ERR_ARGUMENT, "code page " + codePage + " is not known");
    Codec c;
    // Texts written go out in the same code page, through Python's codec of
    // that name (the library decodes only).
    c.encoding = codePage;
    c.utf8 = IsUtf8Name(codePage);
    c.errors = "strict";
    c.codePage = codePage;
    // Copies of the Codec share this decoder, and the last one to go destroys it.
    c.decoder = std::shared_ptr<DBFTextDecoder>(d, DBFDestroyTextDecoder);
    return c;
}

// Tries the sources in order and returns which one decided: the .cpg text, then the table's
// language driver byte, then UTF-8. A .cpg text that the library does not recognise is passed
// over, not raised as an error.
std::pair<std::string, std::string> ChooseCodePage(DBFHandle h, const std::string *cpg) {
    if (cpg != nullptr) {
        char name[SHPIO_CODE_PAGE_NAME_SIZE] = {0};
        // The size is tested first, because the library takes it as an int.
        if (cpg->size() < static_cast<size_t>(std::numeric_limits<int>::max()) &&
            DBFCodePageFromCpg(cpg->data(), static_cast<int>(cpg->size()), name, sizeof name) == 1)
            return {name, "cpg"};
    }
    const char *fromDriver = DBFCodePageFromLanguageDriver(DBFGetLanguageDriver(h));
    if (fromDriver != nullptr)
        return {fromDriver, "language driver"};
    return {"UTF-8", "default"};
}

void BindTable(py::module_ &m) {
    // The date macros and calls used above, such as PyDate_Check in DateFrom and PyDate_FromDate
    // in Value, go through this pointer, so it has to be loaded before any table is used.
    if (PyDateTimeAPI == nullptr)
        PyDateTime_IMPORT;
    py::class_<Codec>(m, "Codec", "How a table's texts become str: a code page's decoder or a Python codec.")
        .def(py::init(&Codec::Python), py::arg("encoding") = "utf-8", py::arg("errors") = "strict")
        .def_static("library", &Codec::Library, py::arg("code_page"),
                    "The library's decoder of a code page (bytes it does not define become U+FFFD; in UTF-8, "
                    "bytes that start no valid sequence are read as Latin-1).")
        .def_readonly("encoding", &Codec::encoding)
        .def_readonly("errors", &Codec::errors)
        .def_readonly("code_page", &Codec::codePage)
        .def(
            "decode", [](const Codec &c, py::bytes b) {
                // The view reads the bytes object's own memory, which b keeps alive during the
                // call.
                std::string_view t = b;
                return py::reinterpret_steal<py::object>(DecodeText(t, c, false));
            },
            py::arg("data"), "bytes as str, as the table's texts are decoded (nothing stripped)");
    py::class_<Table>(m, "Table", "An open .dbf table (the library's DBFHandle).")
        .def_static("open", &Table::Open, py::arg("path"), py::arg("update") = false)
        .def_static("create", &Table::Create, py::arg("path"))
        .def_static("open_stream", &Table::OpenStream, py::arg("dbf"), py::arg("name"),
                    "Open read-only from bytes or a binary file-like object.")
        .def("fields", &Table::Fields, "[(name bytes, type letter, width, decimals)]")
        .def("code_page", [](Table &t, py::object cpg) { return t.CodePage(cpg); }, py::arg("cpg"),
             "(code page, source): from the .cpg's bytes (or None), else the language driver byte, else UTF-8")
        .def("__len__", &Table::Count)
        .def("add_field", &Table::AddField, py::arg("name"), py::arg("type"), py::arg("width"),
             py::arg("decimals"))
        .def("read_records", &Table::ReadRecords, py::arg("start"), py::arg("stop"), py::arg("fields"),
             py::arg("codec"), py::arg("record_type"), py::arg("positions"), py::arg("skip_deleted"))
        .def("read_selected", &Table::ReadSelected, py::arg("records"), py::arg("fields"), py::arg("codec"),
             py::arg("record_type"), py::arg("positions"), py::arg("skip_deleted"))
        .def("read_columns", &Table::ReadColumns, py::arg("start"), py::arg("stop"), py::arg("fields"),
             py::arg("codec"), py::arg("fixed_text") = false,
             "fixed_text: text fields as NumPy \"U{width}\" arrays rather than object arrays of str")
        .def("deleted", &Table::Deleted, py::arg("start"), py::arg("stop"))
        .def("mark_deleted", &Table::MarkDeleted, py::arg("id"), py::arg("deleted"))
        .def("write_record", &Table::WriteRecord, py::arg("id"), py::arg("values"), py::arg("codec"))
        .def("update_record", &Table::UpdateRecord, py::arg("id"), py::arg("values"), py::arg("codec"))
        .def("append_columns", &Table::AppendColumns, py::arg("columns"), py::arg("codec"))
        .def("close", &Table::Close)
        .def_property_readonly("closed", &Table::Closed)
        .def_property_readonly("path", &Table::Path);
}

} // namespace shpio_python
