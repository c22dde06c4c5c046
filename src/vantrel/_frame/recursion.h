// recursion.h: keeping C++ recursion over Python data within the interpreter's recursion limit.
#pragma once
#include <nanobind/nanobind.h>

namespace recursion {
/// Counts one level of recursion for as long as it lives; past the interpreter's limit
/// it raises RecursionError instead of letting deep data overflow the C++ stack.
class Guard {
  public:
    /// Enters one level; `where` completes the error text (" in schema validation").
    explicit Guard(const char* where);
    /// Leaves the level.
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};
}  // namespace recursion
