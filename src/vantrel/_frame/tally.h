// tally.h: counting texts by value, as a dict keyed by str counts them, without a text object per entry.
//
// One checker counts with it today (loopecho). It stays in the frame because it reads the
// interpreter's text buffers and hashes with raw C-API calls, which live in the library alone,
// and because the test-support module holds it against a dict's own counting.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace tally {
/// How often each distinct text occurred, entries numbered in order of first occurrence.
///
/// Two texts fall into one entry exactly when the interpreter finds them equal. ASCII texts can
/// be counted straight from C++ memory (a lowered content in a call's arena); every other text is
/// counted as the interpreter's object, which the tally keeps alive for as long as it lives. The
/// memory behind an ASCII text given to `add` must outlive the tally.
class Texts {
  public:
    /// One occurrence of the ASCII text `ascii`; returns its entry.
    size_t add(std::string_view ascii);
    /// `add` for an ASCII text whose memory may be reused once this returns: a new entry keeps a
    /// copy of it.
    size_t add_copy(std::string_view ascii);
    /// One occurrence of the text `s` (any str); returns its entry.
    size_t add(nb::handle s);
    /// How often entry `entry` occurred so far.
    size_t count(size_t entry) const { return entries_[entry].count; }

  private:
    /// A text by its storage: the interpreter keeps every text in the narrowest kind that holds
    /// it, so equal texts have the same kind and the same bytes.
    struct Entry {
        int kind;
        std::string_view bytes;
        uint64_t hash;
        size_t count;
    };
    size_t add(int kind, std::string_view bytes);
    void grow();

    std::vector<Entry> entries_;
    /// Open addressing: each slot holds an entry number plus one, or 0 when free.
    std::vector<uint32_t> slots_;
    std::vector<nb::object> kept_;
    std::vector<std::unique_ptr<char[]>> copies_;
};
}  // namespace tally
