// shpio._shpio: the library's C interface for the Python package.  Handles
// and bulk transfers only; everything shaped like pyshp is Python above it.
#include "geometry.h"
#include "native.h"
#include "shape_file.h"
#include "table.h"

#include <pybind11/stl.h>

#include <shpio.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// The library's grouping of polygon rings: for each part, the part number
// of its polygon's outer ring (-1: in no polygon).
py::array_t<int32_t> GroupRings(Ints partStarts, Doubles x, Doubles y) {
    // The library is handed bare pointers and reads y with the length of x, so unequal lengths
    // have to be refused here. A two-dimensional array is refused too, as its size would count
    // more than vertices.
    if (partStarts.ndim() != 1 || x.ndim() != 1 || y.ndim() != 1 || x.size() != y.size())
        shpio_python::ThrowFailure(SHPIO_ERR_ARGUMENT, "group_rings takes part starts and x and y of one length");
    // Both counts are passed on as int; a larger NumPy size would be cut to a wrong number by the
    // casts below.
    if (x.size() > std::numeric_limits<int>::max() || partStarts.size() > std::numeric_limits<int>::max())
        shpio_python::ThrowFailure(SHPIO_ERR_ARGUMENT, "group_rings: too many vertices or parts");
    // One slot per part, preset to -1, so a ring that the library leaves untouched reads as
    // belonging to no polygon.
    std::vector<int32_t> outer(static_cast<size_t>(partStarts.size()), -1);
    {
        // The computation touches no Python object, so other threads may run. A Failure thrown
        // inside this block is a plain C++ value; the guard takes the GIL back while it unwinds,
        // before Python sees the exception.
        py::gil_scoped_release release;
        SHPIOClearLastError();
        if (SHPGroupRings(static_cast<int>(partStarts.size()), partStarts.data(), static_cast<int>(x.size()), x.data(),
                          y.data(), outer.data(), nullptr, nullptr) < 0)
            shpio_python::ThrowLastReason(SHPIO_ERR_NO_MEMORY, "the rings cannot be grouped");
    }
    // Adopt creates Python objects and therefore waits until the block above has taken the GIL
    // back.
    return shpio_python::Adopt(std::move(outer));
}

// Vertices [start, stop) as pyshp's list of (x, y) tuples, made in one pass.
py::list PointTuples(const py::array_t<double, py::array::c_style> &x, const py::array_t<double, py::array::c_style> &y,
                     py::ssize_t start, py::ssize_t stop) {
    // One index runs over both arrays in the loop, so a shorter y would be read past its end.
    if (x.ndim() != 1 || y.ndim() != 1 || x.size() != y.size())
        shpio_python::ThrowFailure(SHPIO_ERR_ARGUMENT, "point_tuples takes x and y of one length");
    // Bounds are clamped, not refused, and negative ones do not count from the end. With 10
    // vertices, [-3, 20) becomes [0, 10), while [8, 5) becomes [8, 8) and gives an empty list.
    start = std::max<py::ssize_t>(0, std::min(start, x.size()));
    stop = std::max(start, std::min(stop, x.size()));
    const double *px = x.data();
    const double *py_ = y.data();
    // The list is made at its final length with empty slots, which the loop fills directly;
    // nothing may look at its items before then.
    py::list out(stop - start);
    for (py::ssize_t k = start; k < stop; k++) {
        PyObject *t = PyTuple_New(2);
        PyObject *a = PyFloat_FromDouble(px[k]);
        PyObject *b = PyFloat_FromDouble(py_[k]);
        // The three allocations are checked together: those that succeeded are released, and the
        // Python error set by the failed one is carried on by error_already_set.
        if (t == nullptr || a == nullptr || b == nullptr) {
            Py_XDECREF(t);
            Py_XDECREF(a);
            Py_XDECREF(b);
            throw py::error_already_set();
        }
        // The SET_ITEM macros take over the references, so a, b and t must not be released after
        // this point. They fill fresh slots only, since they drop no earlier value.
        PyTuple_SET_ITEM(t, 0, a);
        PyTuple_SET_ITEM(t, 1, b);
        PyList_SET_ITEM(out.ptr(), k - start, t);
    }
    return out;
}

// A crashed or out-of-step layer made whole again by the library.
py::dict Recover(const std::string &layer) {
    // Zeroed so that the dict built below has defined numbers even when the library stops before
    // filling the report.
    SHPIORecoveryReport r{};
    int ok;
    int code = SHPIO_OK;
    std::string reason;
    {
        py::gil_scoped_release release;
        SHPIOClearLastError();
        ok = SHPIORecoverLayer(layer.c_str(), &r);
        // A failure is not thrown: its code and reason go into the dict beside the counts. They
        // are copied here, on the same thread and before another library call could replace them.
        if (!ok) {
            code = SHPIOGetLastError();
            reason = SHPIOGetLastErrorMessage();
        }
    }
    py::dict d;
    d["shapes"] = r.nShapes;
    d["rows"] = r.nRows;
    d["features"] = r.nFeatures;
    d["shapes_cut"] = r.nShapesCut;
    d["rows_cut"] = r.nRowsCut;
    d["duplicates"] = r.nDuplicates;
    d["bytes_passed_over"] = r.nBytesPassedOver;
    d["file_order"] = r.bFileOrder != 0;
    d["shp_replaced"] = r.bShpReplaced != 0;
    d["shx_replaced"] = r.bShxReplaced != 0;
    d["dbf_replaced"] = r.bDbfReplaced != 0;
    d["record_length_set"] = r.nRecordLengthSet;
    d["ok"] = ok != 0;
    d["code"] = code;
    d["reason"] = reason;
    return d;
}

// The library's check of a layer: its findings as (severity, file,
// record, message, line) tuples of bytes texts, and whether it ran.
py::dict Check(const std::string &layer) {
    SHPIOCheckReport r{};
    int ok;
    int code = SHPIO_OK;
    std::string reason;
    {
        py::gil_scoped_release release;
        ok = SHPIOCheckLayer(layer.c_str(), nullptr, &r);
        if (!ok) {
            code = SHPIOGetLastError();
            reason = SHPIOGetLastErrorMessage();
        }
    }
    py::list findings;
    // Each finding is copied into Python objects, as the strings belong to the report that is
    // freed after the loop. They become bytes, not str, so text that is not valid UTF-8 raises
    // nothing.
    for (int i = 0; i < r.nFindings; i++) {
        const SHPIOProblem &p = r.pasFindings[i];
        findings.append(py::make_tuple(p.nSeverity == SHPIO_CHECK_NOTE ? "note" : "problem", py::bytes(p.pszFile),
                                       p.iRecord, py::bytes(p.pszMessage), py::bytes(p.pszLine)));
    }
    SHPIOFreeCheckReport(&r);
    py::dict d;
    d["findings"] = findings;
    d["ok"] = ok != 0;
    d["code"] = code;
    d["reason"] = reason;
    return d;
}

// Layers of one shape type and schema joined into one by the library,
// their records' bytes copied; a failure raises with the library's reason.
void MergeLayers(const std::string &output, const std::vector<std::string> &inputs, bool replace, bool sync) {
    if (inputs.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        shpio_python::ThrowFailure(SHPIO_ERR_ARGUMENT, "merge_layers: too many inputs");
    // These pointers borrow from the strings in inputs, which must stay unchanged until the
    // library call has returned.
    std::vector<const char *> names;
    for (const std::string &s : inputs)
        names.push_back(s.c_str());
    // Held to the end of the function: output and inputs are C++ copies of the arguments, so
    // nothing below needs Python.
    py::gil_scoped_release release;
    SHPIOClearLastError();
    // The sync argument is turned round, because the library's flag asks for no sync. The defaults
    // give 0; replace=True with sync=False sets both bits.
    const int nFlags = (replace ? SHPIO_MERGE_REPLACE : 0) | (sync ? 0 : SHPIO_MERGE_NO_SYNC);
    if (!SHPIOMergeLayers(output.c_str(), names.data(), static_cast<int>(names.size()), nFlags))
        shpio_python::ThrowLastReason(SHPIO_ERR_IO, output + ": the layers cannot be merged");
}

} // namespace

// Runs when Python first imports the module. The functions bound here manage the GIL themselves
// where they release it, so no binding carries a call guard.
PYBIND11_MODULE(_shpio, m) {
    m.doc() = "The shpio library's C interface, for the shpio package.";
    shpio_python::RegisterFailures(m);
    shpio_python::BindShapeFile(m);
    shpio_python::BindTable(m);
    m.def("group_rings", &GroupRings, py::arg("part_starts"), py::arg("x"), py::arg("y"),
          "For each ring, the ring that is the outer ring of its polygon (-1: none), by how the rings nest.");
    m.def("point_tuples", &PointTuples, py::arg("x"), py::arg("y"), py::arg("start"), py::arg("stop"),
          "Vertices [start, stop) of x and y as a list of (x, y) tuples.");
    m.def("merge_layers", &MergeLayers, py::arg("output"), py::arg("inputs"), py::arg("replace") = false,
          py::arg("sync") = true,
          "Join layers of one shape type and one schema into a new layer, their records' bytes copied in order.");
    shpio_python::BindGeometry(m);
    m.def("recover", &Recover, py::arg("layer"), "The library's recovery of a layer; a dict of what it found and did.");
    m.def("check", &Check, py::arg("layer"), "The library's check of a layer; a dict of its findings.");
    // The C text is wrapped in std::string, which pybind11 hands to Python as str.
    m.def("version", [] { return std::string(SHPIOVersionString()); }, "The library's version text.");
    m.def("error_name", [](int code) { return std::string(SHPIOErrorName(code)); },
          "The library's short name for a failure code.");
    // The codes are exported so that Python can compare them by name with the code of a failure or
    // the "code" entry that recover and check return.
    m.attr("ERR_NOT_FOUND") = SHPIO_ERR_NOT_FOUND;
    m.attr("ERR_DAMAGED") = SHPIO_ERR_DAMAGED;
    m.attr("ERR_LOCKED") = SHPIO_ERR_LOCKED;
    m.attr("ERR_NO_SPACE") = SHPIO_ERR_NO_SPACE;
    m.attr("ERR_READ_ONLY") = SHPIO_ERR_READ_ONLY;
    m.attr("ERR_NO_MEMORY") = SHPIO_ERR_NO_MEMORY;
    m.attr("ERR_ARGUMENT") = SHPIO_ERR_ARGUMENT;
    m.attr("ERR_IO") = SHPIO_ERR_IO;
    m.attr("ERR_STALE") = SHPIO_ERR_STALE;
    m.attr("ERR_MISMATCH") = SHPIO_ERR_MISMATCH;
}
