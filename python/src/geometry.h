// Shapes as well-known binary, for geometry libraries.
#ifndef SHPIO_PYTHON_GEOMETRY_H
#define SHPIO_PYTHON_GEOMETRY_H

#include "native.h"

namespace shpio_python {

// The records of a block of flat arrays (the dict ShapeFile.read_range
// gives) as a list of WKB bytes, None for a null or damaged shape.
py::list ShapesAsWkb(const py::dict &block);

void BindGeometry(py::module_ &m);

} // namespace shpio_python

#endif
