// text.h: the text rules every module shares: lower-casing, containment, cuts, composition.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace text {
/// True for a Python str (subclasses included).
bool is_text(nb::handle value);
/// True for None and the empty text: how optional text parameters count as absent.
bool absent(nb::handle value);
/// Full Unicode lower-casing, exactly as `str.lower`.
nb::str lower(nb::handle s);
/// Plain substring test; an empty needle is in every text.
bool contains(nb::handle haystack, nb::handle needle);
/// Substring test ignoring case: both sides lowered as `str.lower` does.
bool contains_ci(nb::handle haystack, nb::handle needle);
/// Exact, case-sensitive equality of two texts.
bool equal(nb::handle a, nb::handle b);
/// Equality with a literal; false for anything that is not a text.
bool equal(nb::handle a, std::string_view literal);
/// True when the text `s` starts with the text `prefix`, as `str.startswith` does.
bool starts_with(nb::handle s, nb::handle prefix);
/// White space removed at both ends, as `str.strip()` does.
nb::str strip(nb::handle s);
/// Length in code points.
Py_ssize_t length(nb::handle s);
/// The first `count` code points (the whole text when shorter), as `s[:count]`.
nb::str head(nb::handle s, Py_ssize_t count);
/// Every occurrence of `old` replaced by `new_`, as `str.replace` does.
nb::str replace(nb::handle s, std::string_view old, std::string_view new_);
/// The plain text form of a value, as `str()` gives it.
nb::str plain(nb::handle value);
/// A text from UTF-8 bytes.
nb::str from(std::string_view utf8);
/// The texts of `items` joined by `separator`, as `separator.join(items)` does.
nb::str join(std::string_view separator, nb::handle items);
/// `pieces` concatenated.
nb::str concat(std::initializer_list<nb::handle> pieces);
/// `pattern` with each "{}" replaced by the plain text form of the next value.
nb::str compose(std::string_view pattern, std::initializer_list<nb::handle> values);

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

/// Scratch memory for one check: lowered texts and per-message slots. Its blocks belong to the
/// thread and are handed to the next arena when this one ends, so a check over a long trace does
/// not ask the system for fresh pages on every call. Arenas of a thread end in the reverse order
/// of their making, as objects on the C++ stack do.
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

/// A stretch of a text, borrowed: code points `begin` up to `end` of `s`.
struct Span {
    PyObject* s = nullptr;
    Py_ssize_t begin = 0, end = 0;
    Py_ssize_t length() const { return end - begin; }
};
/// `s` without white space at either end, as `str.strip()` cuts it; raises TypeError for non-text.
Span trim(nb::handle s);
/// Two stretches with the same code points.
bool equal(const Span& a, const Span& b);
/// The stretch as a new text.
nb::str cut(const Span& span);
}  // namespace text
