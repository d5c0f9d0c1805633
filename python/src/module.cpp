// shpio._shpio: the library's C interface for the Python package.  Handles
// and bulk transfers only; everything shaped like pyshp is Python above it.
#include "native.h"
#include "shape_file.h"
#include "table.h"

#include <shpio.h>

namespace py = pybind11;

PYBIND11_MODULE(_shpio, m) {
    m.doc() = "The shpio library's C interface, for the shpio package.";
    shpio_python::RegisterFailures(m);
    shpio_python::BindShapeFile(m);
    shpio_python::BindTable(m);
    m.def("version", [] { return std::string(SHPIOVersionString()); }, "The library's version text.");
    m.def("error_name", [](int code) { return std::string(SHPIOErrorName(code)); },
          "The library's short name for a failure code.");
    m.attr("ERR_NOT_FOUND") = SHPIO_ERR_NOT_FOUND;
    m.attr("ERR_DAMAGED") = SHPIO_ERR_DAMAGED;
    m.attr("ERR_LOCKED") = SHPIO_ERR_LOCKED;
    m.attr("ERR_NO_SPACE") = SHPIO_ERR_NO_SPACE;
    m.attr("ERR_READ_ONLY") = SHPIO_ERR_READ_ONLY;
    m.attr("ERR_NO_MEMORY") = SHPIO_ERR_NO_MEMORY;
    m.attr("ERR_ARGUMENT") = SHPIO_ERR_ARGUMENT;
    m.attr("ERR_IO") = SHPIO_ERR_IO;
}
