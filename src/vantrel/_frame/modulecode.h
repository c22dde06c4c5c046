// modulecode.h: the code of a user's module file, compiled once per process and run afresh each time.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace modulecode {
/// Takes what `run` needs; called when a module that runs module files is initialised.
void prepare();
/// Runs the module file that `spec` (an importlib ModuleSpec) locates in the new `module`, as its
/// loader's `exec_module` would, from a code object compiled once per process for the file's
/// path, size and modification time. A file that the loader cannot give code for is run by
/// `exec_module` itself. What the file raises passes through.
void run(nb::handle spec, nb::handle module);
}  // namespace modulecode
