// fingerprints.h: a mapping's (key, value text) pairs as a set, compared as the interpreter compares set members.
//
// One checker reads it today (no_wipeback). It stays in the frame because it compares set members
// with raw C-API calls (hashes, rich comparison), which live in the library alone.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace nb = nanobind;

namespace fingerprints {
/// The (key, value text) pairs of one mapping: each key unchanged, each value as itself when it is
/// a text and as its `str()` form otherwise. Two pairs are the same when their keys and their texts
/// compare equal as the interpreter's set members do, so the keys 1, 1.0 and True are one key, while
/// the values 1 and 1.0 give the different texts "1" and "1.0".
class Fingerprint {
  public:
    /// The empty fingerprint.
    Fingerprint() = default;
    /// The pairs of `mapping` (a dict, or anything with `items()`); raises TypeError for anything else.
    explicit Fingerprint(nb::handle mapping) { read(mapping); }

    /// Replaces the pairs with those of `mapping`, reusing the memory already held.
    void read(nb::handle mapping);
    /// Makes it the empty fingerprint.
    void clear() { pairs_.clear(); }
    /// How many distinct pairs it holds.
    size_t size() const { return pairs_.size(); }
    /// The pairs as the interpreter's frozenset of (key, text) tuples; ValueError when a value's
    /// text passes `longest_text`.
    nb::object frozen() const;

    /// How many pairs `a` and `b` share.
    friend size_t common(const Fingerprint& a, const Fingerprint& b);

    struct Pair {
        nb::object key;
        /// The value as the mapping held it.
        nb::object value;
        /// The value's text; for a plain int it is made only when compared with anything but a plain
        /// int, since two plain ints have the same decimal text exactly when they are equal. A
        /// container whose text would pass `longest_text` has none: it is compared part by part.
        mutable nb::object text;
        Py_hash_t key_hash;
    };

  private:
    std::vector<Pair> pairs_;  // ordered by key hash, so equal pairs of two fingerprints meet in one walk
};

/// Longest value text a fingerprint makes. Parts that a state shares (or YAML aliases repeat) are
/// written out in full at every place in a text, so a small state can have a text of gigabytes.
constexpr Py_ssize_t longest_text = 1 << 20;

/// The Jaccard index of two fingerprints: shared pairs over all pairs, 1.0 when both are empty.
double jaccard(const Fingerprint& a, const Fingerprint& b);
/// The same index of two interpreter sets: 1.0 when both are empty, else len(a & b) / len(a | b).
double jaccard(nb::handle a, nb::handle b);
}  // namespace fingerprints
