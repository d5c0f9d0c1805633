/*
 * Wraps a Python object in the callbacks through which the library reads a file. StreamOf sorts
 * the object once: whatever exposes a buffer is read from memory, a stream that cannot seek is
 * first read whole, and the rest keeps its Python methods. The resulting Source travels as the
 * stream's user pointer, so ReadAt gets it back on each read and picks the memory or the Python
 * path, and Close deletes it.
 */
#include "sources.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace shpio_python {

namespace {

struct Source {
    std::string name;
    // Memory: the buffer's bytes, kept exported (so not resized) while open.
    std::unique_ptr<py::buffer_info> memory;
    py::object owner;
    // A file-like object read through its methods.
    py::object file;
    bool readinto = false;
    int64_t size = 0;
};

int64_t ReadMemory(Source &s, int64_t offset, void *buffer, size_t bytes) {
    // An offset at or past the end gives 0 bytes, and the count below is cut to what remains: with
    // size 100, offset 90 and 32 bytes asked, 10 are copied.
    if (offset < 0 || offset >= s.size)
        return 0;
    const auto n = static_cast<size_t>(std::min<int64_t>(s.size - offset, static_cast<int64_t>(bytes)));
    std::memcpy(buffer, static_cast<const char *>(s.memory->ptr) + offset, n);
    return static_cast<int64_t>(n);
}

// A read through Python: the GIL is taken (the handle's thread let it go),
// and a Python error is one failed read, its exception cleared.
int64_t ReadFile(Source &s, int64_t offset, void *buffer, size_t bytes) {
    py::gil_scoped_acquire gil;
    try {
        s.file.attr("seek")(offset);
        if (s.readinto) {
            py::memoryview view = py::memoryview::from_memory(buffer, static_cast<py::ssize_t>(bytes));
            py::object got = s.file.attr("readinto")(view);
            return got.is_none() ? -1 : got.cast<int64_t>();
        }
        py::bytes data = s.file.attr("read")(bytes);
        std::string_view chunk = data;
        // More bytes than were asked for would overrun the buffer, so such an answer counts as a
        // failed read.
        if (chunk.size() > bytes)
            return -1;
        std::memcpy(buffer, chunk.data(), chunk.size());
        return static_cast<int64_t>(chunk.size());
    } catch (py::error_already_set &) {
        PyErr_Clear();
        errno = EIO;
        return -1;
    }
}

int64_t ReadAt(void *user, int64_t offset, void *buffer, size_t bytes) {
    auto &s = *static_cast<Source *>(user);
    return s.memory ? ReadMemory(s, offset, buffer, bytes) : ReadFile(s, offset, buffer, bytes);
}

void Close(void *user) {
    // Deleting the Source drops Python references and releases the exported buffer, and both need
    // the GIL.
    py::gil_scoped_acquire gil;
    delete static_cast<Source *>(user);
}

bool HasBuffer(py::handle o) { return PyObject_CheckBuffer(o.ptr()) != 0; }

} // namespace

SHPIOStream StreamOf(py::object source, const std::string &name) {
    auto s = std::make_unique<Source>();
    s->name = name;
    py::object bytesLike;
    if (HasBuffer(source)) {
        bytesLike = source;
    } else if (py::hasattr(source, "getbuffer")) {
        bytesLike = source.attr("getbuffer")(); // io.BytesIO: its bytes, no copy
    } else if (!py::hasattr(source, "read")) {
        ThrowFailure(SHPIO_ERR_ARGUMENT, name + ": not bytes nor a binary file-like object");
    } else if (!py::hasattr(source, "seek") ||
               (py::hasattr(source, "seekable") && !source.attr("seekable")().cast<bool>())) {
        bytesLike = source.attr("read")(); // a stream that cannot seek: read once, whole
        if (!HasBuffer(bytesLike))
            ThrowFailure(SHPIO_ERR_ARGUMENT, name + ": read() gave no bytes");
    }
    if (bytesLike) {
        py::buffer b = py::reinterpret_borrow<py::buffer>(bytesLike);
        s->memory = std::make_unique<py::buffer_info>(b.request());
        s->owner = bytesLike;
        // Counted in bytes, not elements: 10 items of 4 bytes give 40.
        s->size = static_cast<int64_t>(s->memory->size) * s->memory->itemsize;
    } else {
        s->file = source;
        s->readinto = py::hasattr(source, "readinto");
        // Seeking to the end returns the length, which is taken only once, here.
        s->size = source.attr("seek")(0, 2).cast<int64_t>();
        source.attr("seek")(0);
    }
    SHPIOStream stream{};
    stream.pszName = s->name.c_str(); // copied by the open
    stream.pfnReadAt = ReadAt;
    stream.nSize = s->size;
    stream.pfnClose = Close;
    // Ownership passes to the stream; before this line an exception frees the Source.
    stream.pUserData = s.release();
    return stream;
}

} // namespace shpio_python
