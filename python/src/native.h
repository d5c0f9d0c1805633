// The native module's shared pieces: failures carried to Python, NumPy
// arrays that adopt C++ vectors, and the lock every handle object holds
// while the library works on it with the GIL released.
#ifndef SHPIO_PYTHON_NATIVE_H
#define SHPIO_PYTHON_NATIVE_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shpio_python {

namespace py = pybind11;

// A failed library call (or a refused argument), raised in Python as the
// package's exception class for `code` (SHPIO_ERR_*), with `message`.
struct Failure {
    int code;
    std::string message;
};

// Throw a Failure with the calling thread's last library reason; when the
// library recorded none, with `code` and `what`.  Called with or without the
// GIL, on the thread that made the failing call.
[[noreturn]] void ThrowLastReason(int code, const std::string &what);
[[noreturn]] void ThrowFailure(int code, const std::string &message);

void RegisterFailures(py::module_ &m);

// A NumPy array that takes over a vector's storage, no copy.
template <class T> py::array_t<T> Adopt(std::vector<T> &&values, std::vector<py::ssize_t> shape = {}) {
    if (shape.empty())
        shape.push_back(static_cast<py::ssize_t>(values.size()));
    if (values.empty())
        return py::array_t<T>(shape);
    auto *owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    return py::array_t<T>(shape, owned->data(), owner);
}

// Runs the library with the GIL released and the handle's mutex held, so
// that Python threads never use one handle at once while others run.  The
// GIL goes first: a thread waiting for the mutex never holds the GIL.
class HandleLock {
  public:
    explicit HandleLock(std::mutex &mu) : release_(), guard_(mu) {}

  private:
    py::gil_scoped_release release_;
    std::lock_guard<std::mutex> guard_;
};

// For calls on one record, where releasing and taking back the GIL would
// cost more than the call: the mutex is tried with the GIL held, and only
// when another thread has the handle is the GIL released to wait for it.
// (A thread never waits for the mutex while it holds the GIL, so holding
// both cannot deadlock; the mutex is let go before the GIL is taken back.)
class QuickLock {
  public:
    explicit QuickLock(std::mutex &mu) : lock_(mu, std::try_to_lock) {
        if (!lock_.owns_lock()) {
            release_.emplace();
            lock_.lock();
        }
    }

  private:
    std::optional<py::gil_scoped_release> release_;
    std::unique_lock<std::mutex> lock_;
};

// The cyclic garbage collector paused while a bulk call makes many Python
// objects that hold no cycles (records of values): otherwise it would walk
// them again and again as they pile up.  A collector the program turned off
// stays off.
class GcPause {
  public:
#if PY_VERSION_HEX >= 0x030A0000
    GcPause() : wasEnabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (wasEnabled_)
            PyGC_Enable();
    }
#else // before Python 3.10 the collector has no C switch: it keeps running
    GcPause() : wasEnabled_(false) {}
    ~GcPause() = default;
#endif
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

  private:
    bool wasEnabled_;
};

// Record numbers reach the library as int; everything Python hands in is
// checked against that range first.
int CheckedRecord(int64_t value, int64_t count, const char *what);

} // namespace shpio_python

#endif
