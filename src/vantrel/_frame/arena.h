// arena.h: scratch memory for one check, reused by the thread's next check within a bound.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>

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

/// One piece of scratch memory that each `take` hands out again, grown as needed: for a text
/// looked at one at a time, so that a long walk holds one text, not all of them.
class Scratch {
  public:
    /// `size` bytes plus `Arena::slack` readable bytes, valid until the next `take`.
    char* take(size_t size) {
        if (size + Arena::slack > capacity_) {
            capacity_ = std::max(size + Arena::slack, 2 * capacity_);
            memory_ = std::make_unique_for_overwrite<char[]>(capacity_);
        }
        return memory_.get();
    }

  private:
    std::unique_ptr<char[]> memory_;
    size_t capacity_ = 0;
};
}  // namespace text
