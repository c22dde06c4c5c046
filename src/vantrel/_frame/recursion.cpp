// recursion.cpp: walking nested caller data without letting its depth crash the process.
#include "vantrel/_frame/recursion.h"

#include <cstdint>

namespace recursion {
Guard::Guard(const char* where) {
    if (Py_EnterRecursiveCall(where)) nanobind::raise_python_error();
}

Guard::~Guard() { Py_LeaveRecursiveCall(); }

Depth::~Depth() {
    for (; levels_ > 0; --levels_) Py_LeaveRecursiveCall();
}

void Depth::enter() {
    // The interpreter's counter only: no native stack is spent per level.
    if (Py_EnterRecursiveCall(where_)) nanobind::raise_python_error();
    ++levels_;
}

void Depth::leave() {
    if (levels_ == 0) return;
    --levels_;
    Py_LeaveRecursiveCall();
}
bool Seen::first(nanobind::handle value) {
    nanobind::int_ id(reinterpret_cast<uintptr_t>(value.ptr()));
    if (ids_.contains(id)) return false;
    ids_.add(id);
    held_.append(value);
    return true;
}
}  // namespace recursion
