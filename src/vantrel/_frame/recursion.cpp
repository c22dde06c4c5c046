// recursion.cpp: keeping C++ recursion over Python data within the interpreter's recursion limit.
#include "vantrel/_frame/recursion.h"

namespace recursion {
Guard::Guard(const char* where) {
    if (Py_EnterRecursiveCall(where)) nanobind::raise_python_error();
}

Guard::~Guard() { Py_LeaveRecursiveCall(); }
}  // namespace recursion
