// Python objects as the library's caller-supplied streams: anything with the
// buffer protocol (bytes, bytearray, memoryview, mmap, a BytesIO's buffer)
// is read from memory without the GIL; other file-like objects through
// their seek() and readinto()/read(), with the GIL taken for each read.
#ifndef SHPIO_PYTHON_SOURCES_H
#define SHPIO_PYTHON_SOURCES_H

#include "native.h"

#include <shpio.h>

#include <string>

namespace shpio_python {

// A stream over `source`, named `name` in failure reasons.  The stream
// owns what it needs of the object until the library closes it (its
// pfnClose), which it always does, also when the open fails.
SHPIOStream StreamOf(py::object source, const std::string &name);

} // namespace shpio_python

#endif
