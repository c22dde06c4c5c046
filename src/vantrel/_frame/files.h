// files.h: reading the files a user names (scenarios, traces) whole, and only when they are regular files.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace files {
/// The whole content of the file at `path` (a text, bytes or path-like). Anything that is not a
/// regular file is refused before a byte is read, since a named pipe blocks for ever and a device
/// never ends: IsADirectoryError for a folder, OSError naming the file for the rest. The interpreter's
/// own OSError (FileNotFoundError, PermissionError) for a file that cannot be opened.
nb::bytes read_regular(nb::handle path);
}  // namespace files
