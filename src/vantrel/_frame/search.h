// search.h: case-insensitive search for several needles at once, on the interpreter's text buffers.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/_frame/arena.h"

namespace nb = nanobind;

namespace text {
// Fast rules on the interpreter's own text buffers. ASCII texts are lowered into C++ memory and
// searched there; every other text goes through `str.lower` itself, so results are exactly the
// interpreter's (the Kelvin sign lowers to "k", 'İ' to "i̇", final sigma by its context).

/// A lowered text, borrowed from whoever lowered it: ASCII bytes when the lowered text is ASCII,
/// else the interpreter's lowered text object.
struct Lowered {
    /// The lowered bytes, followed by `Arena::slack` readable bytes; meaningful only when `wide` is null.
    std::string_view ascii;
    /// The lowered text when it is not ASCII.
    PyObject* wide = nullptr;
    /// Length in code points.
    Py_ssize_t length() const;
};

/// Lowers `s` as `str.lower` does: ASCII into `arena`, anything else through the interpreter,
/// whose result `keep` then owns. Raises TypeError for a value that is not a text.
Lowered lower(nb::handle s, Arena& arena, nb::object& keep);

/// A needle lowered once per call: the text searched for, ignoring case.
class Needle {
  public:
    /// Lowers `s`; raises TypeError when it is not a text.
    explicit Needle(nb::handle s);
    /// The needle as given.
    nb::handle original() const { return original_; }
    /// The needle lowered, as a text.
    nb::handle lowered() const { return lowered_; }
    /// True for the empty needle, which every text contains.
    bool empty() const { return size_ == 0; }

    // What the block search reads: whether it may take the needle, its lowered bytes, and its
    // first two bytes each repeated across a block of up to thirty-two bytes (a one-byte needle
    // has every "any second" lane set).
    bool quick() const { return quick_; }
    std::string_view ascii() const { return ascii_; }
    const unsigned char* firsts() const { return first_; }
    const unsigned char* seconds() const { return second_; }
    const unsigned char* any_seconds() const { return any_second_; }

  private:
    friend bool contains(const Lowered& haystack, const Needle& needle);

    nb::object original_, lowered_;
    std::string_view ascii_;
    bool is_ascii_ = true;
    /// ASCII and between one and thirty-two bytes: searched in blocks.
    bool quick_ = false;
    Py_ssize_t size_ = 0;
    /// The first two bytes, each repeated across a block, made once per needle.
    alignas(32) unsigned char first_[32] = {}, second_[32] = {}, any_second_[32] = {};
};

/// Needles from a list of texts, in list order.
std::vector<Needle> needles(nb::handle items);

/// What the block search reads of a group of up to sixty-four needles, made in one look at them.
struct Plan {
    explicit Plan(std::span<const Needle> group);
    /// Every needle is `quick`, so the block search takes the whole group.
    bool quick = true;
    /// Some needle is one byte long.
    bool singles = false;
    /// Needle k belongs to class k % 8. Tables 0 and 1 hold, by the low and by the high four bits
    /// of a byte, the classes whose first bytes have those bits, a letter's upper case included;
    /// tables 2 and 3 do the same for the second bytes (a one-byte needle's class is in every
    /// entry). Each table is written twice, once for each half of a 32-byte block.
    alignas(32) unsigned char nibbles[4][32] = {};
};

/// A list of needles with its plans made once: the form to search with message after message.
class Needles {
  public:
    Needles() = default;
    /// From a list of texts, in list order; raises TypeError for an entry that is not a text.
    explicit Needles(nb::handle items);
    explicit Needles(std::vector<Needle> list);
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const Needle& operator[](size_t k) const { return list_[k]; }
    std::vector<Needle>::const_iterator begin() const { return list_.begin(); }
    std::vector<Needle>::const_iterator end() const { return list_.end(); }
    operator std::span<const Needle>() const { return list_; }
    /// One plan per group of sixty-four needles, in list order.
    std::span<const Plan> plans() const { return plans_; }

  private:
    std::vector<Needle> list_;
    std::vector<Plan> plans_;
};
/// True when the lowered `haystack` holds `needle`; an empty needle is in every text.
bool contains(const Lowered& haystack, const Needle& needle);
/// The index of the first needle `haystack` holds, or -1.
Py_ssize_t first_in(const Lowered& haystack, std::span<const Needle> needles);
Py_ssize_t first_in(const Lowered& haystack, const Needles& needles);
/// The index of the first needle the text `text` holds ignoring case, or -1: ASCII texts are
/// searched where they lie, lowered on the way, so a single look at a text costs no copy.
Py_ssize_t first_in(nb::handle text, std::span<const Needle> needles);
Py_ssize_t first_in(nb::handle text, const Needles& needles);
/// How many of `needles` the text `text` holds ignoring case, each entry counted on its own.
size_t count_in(nb::handle text, std::span<const Needle> needles);
size_t count_in(nb::handle text, const Needles& needles);
/// `contains_ci` for one-off tests: `haystack` lowered on the spot.
bool contains_ci(nb::handle haystack, const Needle& needle);
/// Substring test ignoring case: both sides lowered as `str.lower` does.
bool contains_ci(nb::handle haystack, nb::handle needle);

/// The passes a search may take. `automatic` picks the widest the processor runs (32 positions a
/// block with AVX2, else 16 with SSE2); `plain` lowers and searches a byte at a time, as on a
/// processor with neither. They exist so that tests can run each pass on any machine.
enum class Pass { automatic, wide, narrow, plain };
/// Makes every later search take `pass` (`automatic` restores the normal choice); for tests only.
void force_pass(Pass pass);
}  // namespace text
