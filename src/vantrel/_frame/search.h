// search.h: case-insensitive search for several needles at once, on the interpreter's text buffers.
#pragma once
#include <nanobind/nanobind.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
/// `lower` into `scratch`, which the next lowering there reuses.
Lowered lower(nb::handle s, Scratch& scratch, nb::object& keep);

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

// The search a check makes once per message and needle, defined here so that it is inlined into
// the check's loop (the frame library is linked, not optimised together with each module).
namespace detail {
/// The pass `force_pass` asked for; `automatic` in every normal run.
extern Pass forced;

/// Needles up to this long are found by scanning for their first byte and comparing the rest:
/// fastest on message-sized texts, and never worse than this many comparisons a byte.
constexpr size_t short_needle = 32;

/// `find_bytes` for a needle of two to `short_needle` bytes, a position at a time: the form for
/// processors without SSE2.
inline bool find_plain(const char* h, size_t limit, std::string_view needle) {
    const size_t m = needle.size();
    for (size_t i = 0; i < limit; ++i)
        if (h[i] == needle[0] && h[i + m - 1] == needle[m - 1] && std::memcmp(h + i + 1, needle.data() + 1, m - 2) == 0)
            return true;
    return false;
}

/// True when `needle` (not empty) occurs in `haystack`, which is followed by `Arena::slack`
/// readable bytes. Sixteen positions at a time are tested for the needle's first and last byte
/// together, and only those candidates compared in full.
inline bool find_bytes(std::string_view haystack, std::string_view needle) {
    const size_t m = needle.size();
    if (m > haystack.size()) return false;
    if (m == 1) return std::memchr(haystack.data(), needle[0], haystack.size()) != nullptr;
    if (m > short_needle) {
#if defined(__GLIBC__) || defined(__APPLE__) || defined(__FreeBSD__)
        return memmem(haystack.data(), haystack.size(), needle.data(), m) != nullptr;
#else
        return haystack.find(needle) != std::string_view::npos;
#endif
    }
    const char* h = haystack.data();
    const char* rest = needle.data() + 1;
    const size_t limit = haystack.size() - m + 1;  // positions where the needle could start
#ifdef __SSE2__
    if (forced == Pass::plain) [[unlikely]]
        return find_plain(h, limit, needle);
    // First, second and last byte together leave few candidates to compare in full.
    const __m128i first = _mm_set1_epi8(needle[0]), second = _mm_set1_epi8(needle[1]), last = _mm_set1_epi8(needle[m - 1]);
    for (size_t i = 0; i < limit; i += 16) {
        __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        __m128i seconds = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + 1));
        __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(seconds, second)),
                                     _mm_cmpeq_epi8(ends, last));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (limit - i < 16) mask &= (1u << (limit - i)) - 1;  // positions in the slack are no match
        for (; mask; mask &= mask - 1)
            if (std::memcmp(h + i + std::countr_zero(mask) + 1, rest, m - 2) == 0) return true;
    }
    return false;
#else
    (void)rest;
    return find_plain(h, limit, needle);
#endif
}
}  // namespace detail

/// True when the lowered `haystack` holds `needle`; an empty needle is in every text.
inline bool contains(const Lowered& haystack, const Needle& needle) {
    if (needle.size_ == 0) return true;
    if (!haystack.wide) {
        // Lowering never turns a character that is not ASCII into one that is (the needle was
        // lowered too), so a needle with such a character is never inside ASCII text.
        if (!needle.is_ascii_) return false;
        return detail::find_bytes(haystack.ascii, needle.ascii_);
    }
    Py_ssize_t at = PyUnicode_Find(haystack.wide, needle.lowered_.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) nb::raise_python_error();
    return at >= 0;
}
}  // namespace text
