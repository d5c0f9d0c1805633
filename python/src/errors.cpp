/*
 * Carries a failure into Python: the helpers throw a Failure with a code and a message, and the
 * translator, once registered, turns it into the exception object that from_code builds.
 */
#include "native.h"

#include <shpio.h>

#include <string>

namespace shpio_python {

void ThrowFailure(int code, const std::string &message) { throw Failure{code, message}; }

// The library's own pending error wins over the arguments, which serve only when it has no code or
// no text.
void ThrowLastReason(int code, const std::string &what) {
    const int last = SHPIOGetLastError();
    const char *text = SHPIOGetLastErrorMessage();
    if (last != SHPIO_OK && text != nullptr && *text != '\0') {
        // Copied before the clear, which may invalidate the library's text.
        std::string message = text;
        SHPIOClearLastError();
        throw Failure{last, message};
    }
    throw Failure{code, what};
}

// With count 5, values 0 to 4 pass and 5 throws; with count 0 every value throws.
int CheckedRecord(int64_t value, int64_t count, const char *what) {
    if (value < 0 || value >= count)
        ThrowFailure(SHPIO_ERR_ARGUMENT, std::string(what) + " " + std::to_string(value) + " is out of range (0.." +
                                             std::to_string(count - 1) + ")");
    return static_cast<int>(value);
}

// Failures become instances of shpio's own exception classes, which the
// pure-Python part defines (shpio._errors.from_code); IndexError for a
// record number out of range, as Python sequences do.
void RegisterFailures(py::module_ &) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Anything but a Failure leaves this lambda again, so pybind11 can offer it to other
            // translators.
            if (p)
                std::rethrow_exception(p);
        } catch (const Failure &f) {
            try {
                py::object make = py::module_::import("shpio._errors").attr("from_code");
                py::object error = make(f.code, f.message);
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            } catch (py::error_already_set &e) {
                e.restore();
            }
        }
    });
}

} // namespace shpio_python
