// files.cpp: reading the files a user names (scenarios, traces) whole, and only when they are regular files.
#include "vantrel/_frame/files.h"

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/text.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {
/// Closes the descriptor however the read ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void raise_errno(PyObject* type, nb::handle path) {
    PyErr_SetFromErrnoWithFilenameObject(type, path.ptr());
    nb::raise_python_error();
}
}  // namespace

nb::bytes read_regular(nb::handle path) {
    nb::object name = capi::own(PyOS_FSPath(path.ptr()));
    nb::object encoded;
    if (PyUnicode_Check(name.ptr())) {
        PyObject* raw = nullptr;
        if (!PyUnicode_FSConverter(name.ptr(), &raw)) nb::raise_python_error();
        encoded = nb::steal(raw);
    } else {
        encoded = name;
    }
    // Opened without waiting, so that a named pipe with no writer cannot hold the open itself; the
    // kind of file is then read from the descriptor, so nothing can be swapped in between.
    Descriptor file{::open(PyBytes_AS_STRING(encoded.ptr()), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) raise_errno(PyExc_OSError, name);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) raise_errno(PyExc_OSError, name);
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        raise_errno(PyExc_OSError, name);
    }
    if (!S_ISREG(info.st_mode)) {
        // A message of its own in place of the system's: no error number says "not a regular file".
        nb::object error = nb::handle(PyExc_OSError)(
            EINVAL, text::from("not a regular file (a named pipe or a device would block or never end); give a file "
                               "saved on disk"), name);
        classes::raise(PyExc_OSError, error);
    }
    std::string content;
    content.reserve(static_cast<size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) nb::raise_python_error();
                continue;
            }
            raise_errno(PyExc_OSError, name);
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    return nb::bytes(content.data(), content.size());
}
}  // namespace files
