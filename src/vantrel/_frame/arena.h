// arena.h: scratch memory for one check, reused by the thread's next check within a bound.
#pragma once
#include <cstddef>

namespace text {
/// Scratch memory for one check: lowered texts and per-message slots. Its blocks belong to the
/// thread (one set shared by every compiled module) and are handed to the next arena when this
/// one ends, so a check does not ask the system for fresh pages on every call; when the thread's
/// last arena ends, up to sixteen megabytes are kept and the rest given back. Arenas of a thread end in the reverse order of their making, as
/// objects on the C++ stack do.
class Arena {
  public:
    /// Bytes readable after every piece `take` hands out, so searches may load whole blocks.
    static constexpr size_t slack = 16;
    Arena();
    ~Arena();
    Arena(Arena&& other) noexcept;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena& operator=(Arena&&) = delete;
    /// `size` bytes, aligned for any object, valid until the arena ends, plus `slack` readable bytes.
    char* take(size_t size);

  private:
    void* pool_;                     // the thread's blocks
    size_t block_ = 0, offset_ = 0;  // where they stood when this arena began
    bool owner_ = true;
};
}  // namespace text
