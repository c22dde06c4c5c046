// recursion.h: walking nested caller data without letting its depth crash the process.
//
// Rules for every module (a walk over data the caller controls: schemas, parsed JSON,
// nested mappings):
// - Never recurse natively over caller data. A thread's stack may be as small as 32 KiB
//   (thread pools and servers set small stacks), and the interpreter's recursion counter
//   does not know how many bytes a C++ level costs. Walk with an explicit stack (a vector of
//   levels, each owning what it holds) and count the levels with `Depth`, so deep data
//   raises RecursionError exactly where a recursive walk would and never overflows.
// - Walk what aliases may share or nest (YAML documents) with `Seen`, each object once.
// - `Guard` is only for native recursion whose depth the module itself bounds.
// - Hand deep text to the interpreter's C parsers only within a bound that fits any stack
//   (see json.h for JSON).
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>

namespace recursion {
/// Counts one level of recursion for as long as it lives; past the interpreter's limit
/// it raises RecursionError. It bounds native recursion only by the interpreter's counter,
/// not by the thread's stack: use it only where the module bounds the depth itself.
class Guard {
  public:
    /// Enters one level; `where` completes the error text (" in schema validation").
    explicit Guard(const char* where);
    /// Leaves the level.
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

/// The levels of an explicit-stack walk, counted against the interpreter's recursion limit
/// as a recursive walk's calls would be, without using the native stack.
class Depth {
  public:
    /// `where` completes the error text (" in schema validation").
    explicit Depth(const char* where) : where_(where) {}
    /// Leaves every level still entered, also when an error ends the walk.
    ~Depth();
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    /// Enters one level; past the limit raises RecursionError ("maximum recursion depth exceeded<where>").
    void enter();
    /// Leaves the innermost level.
    void leave();

  private:
    const char* where_;
    std::size_t levels_ = 0;
};

/// What an explicit-stack walk has reached, so that each object is walked once: data that YAML
/// aliases share or nest costs what its text costs and never loops. It holds each object it is
/// offered, so no address is reused while the walk lasts.
class Seen {
  public:
    /// True the first time `value` is offered.
    bool first(nanobind::handle value);

  private:
    nanobind::set ids_;
    nanobind::list held_;
};
}  // namespace recursion
