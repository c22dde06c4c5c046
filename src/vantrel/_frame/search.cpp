// search.cpp: case-insensitive search for several needles at once, on the interpreter's text buffers.
//
// Interpreter internals this file relies on, each checked against CPython 3.13 and guarded by
// that version (any other interpreter compiles the portable form):
// - Every text's buffer ends with a zero byte, so a block load may read the byte after a text
//   where it lies. Elsewhere such texts are first copied into an arena, which has slack after
//   each piece.
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vantrel/_frame/capi.h"

namespace text {
namespace detail {
Pass forced = Pass::automatic;
}  // namespace detail
using detail::forced;
using detail::short_needle;

namespace {

/// `lower_ascii` a byte at a time: the form for processors without SSE2.
void lower_plain(const char* from, size_t size, char* to) {
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(from[i]);
        to[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
    }
}

/// ASCII upper case to lower case, every other byte unchanged: what `str.lower` does to ASCII text.
/// `to` has `Arena::slack` bytes of room after `size`, so the last block is written whole.
void lower_ascii(const char* from, size_t size, char* to) {
#ifdef __SSE2__
    if (forced == Pass::plain) [[unlikely]]
        return lower_plain(from, size, to);
    size_t i = 0;
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1), gap = _mm_set1_epi8(32);
    auto lower16 = [&](__m128i v) {
        __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
        return _mm_add_epi8(v, _mm_and_si128(upper, gap));
    };
    for (; i + 16 <= size; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         lower16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))));
    if (i < size) {  // the source has no slack: its tail goes through a block of our own
        alignas(16) char tail[16] = {};
        std::memcpy(tail, from + i, size - i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), lower16(_mm_load_si128(reinterpret_cast<const __m128i*>(tail))));
    }
#else
    lower_plain(from, size, to);
#endif
}

/// The ASCII bytes of a text known to be ASCII.
std::string_view ascii_of(PyObject* s) {
    return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s))};
}
}  // namespace

Py_ssize_t Lowered::length() const {
    return wide ? PyUnicode_GET_LENGTH(wide) : static_cast<Py_ssize_t>(ascii.size());
}

namespace {
template <class Room>
Lowered lower_in(nb::handle s, Room& room, nb::object& keep) {
    if (is_text(s) && PyUnicode_IS_ASCII(s.ptr())) {
        std::string_view from = ascii_of(s.ptr());
        char* to = room.take(from.size());
        lower_ascii(from.data(), from.size(), to);
        return {{to, from.size()}, nullptr};
    }
    nb::object lowered = lower(s);  // str.lower itself: raises TypeError for what is not a text
    if (PyUnicode_IS_ASCII(lowered.ptr())) {  // copied, so that every ASCII text searched has slack after it
        std::string_view bytes = ascii_of(lowered.ptr());
        char* to = room.take(bytes.size());
        std::memcpy(to, bytes.data(), bytes.size());
        return {{to, bytes.size()}, nullptr};
    }
    keep = std::move(lowered);
    return {{}, keep.ptr()};
}
}  // namespace

Lowered lower(nb::handle s, Arena& arena, nb::object& keep) { return lower_in(s, arena, keep); }

Lowered lower(nb::handle s, Scratch& scratch, nb::object& keep) { return lower_in(s, scratch, keep); }

Needle::Needle(nb::handle s) : original_(nb::borrow(s)), lowered_(lower(s)) {
    size_ = PyUnicode_GET_LENGTH(lowered_.ptr());
    is_ascii_ = PyUnicode_IS_ASCII(lowered_.ptr());
    if (is_ascii_) ascii_ = ascii_of(lowered_.ptr());
    quick_ = is_ascii_ && !ascii_.empty() && ascii_.size() <= short_needle;
    if (quick_) {
        // Filled for 32-byte blocks; 16-byte ones read half. A one-byte needle matches on its
        // first byte whatever follows: its "any second" lanes are all set.
        std::memset(first_, ascii_[0], sizeof first_);
        std::memset(second_, ascii_.size() > 1 ? ascii_[1] : 0, sizeof second_);
        std::memset(any_second_, ascii_.size() > 1 ? 0 : 0xff, sizeof any_second_);
    }
}

std::vector<Needle> needles(nb::handle items) {
    std::vector<Needle> out;
    for (nb::handle item : items) out.emplace_back(item);
    return out;
}

namespace {
/// The needles of a list that a block pass takes at once; a longer list goes in groups.
constexpr size_t group = 64;
using Found = uint64_t;

/// True when the text at `text` continues `needle` from its byte `from` on, the text lowered on
/// the way when `Fold`.
template <bool Fold>
bool same_from(const char* text, std::string_view needle, size_t from) {
    for (size_t k = from; k < needle.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (Fold && static_cast<unsigned>(c - 'A') < 26u) c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(needle[k])) return false;
    }
    return true;
}

/// Checks the needles whose first two bytes match the text's at `at` and marks those found. The
/// byte after the text is readable (see `Stride`), so the second byte is read even at the end.
/// Needle k is tried only when bit k % 8 of `classes` is set; the text is lowered on the way
/// when `Fold`.
template <bool Fold>
void settle(std::string_view h, size_t at, unsigned classes, std::span<const Needle> needles, Found& found) {
    auto lowered = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return Fold && static_cast<unsigned>(b - 'A') < 26u ? static_cast<unsigned char>(b + 32) : b;
    };
    const unsigned char first = lowered(h.data()[at]), second = lowered(h.data()[at + 1]);
    const size_t count = needles.size();
    for (classes &= 0xffu; classes; classes &= classes - 1)
        for (size_t k = static_cast<size_t>(std::countr_zero(classes)); k < count; k += 8) {
            if (found >> k & 1) continue;
            const std::string_view n = needles[k].ascii();
            if (static_cast<unsigned char>(n[0]) != first) continue;
            if (n.size() > 1 && static_cast<unsigned char>(n[1]) != second) continue;
            if (n.size() <= h.size() - at && same_from<Fold>(h.data() + at, n, 2)) found |= Found{1} << k;
        }
}

/// Where the block passes read a text of `size` bytes that is followed by at least one readable
/// byte (the interpreter ends every text's buffer with a zero; arena pieces have slack): whole
/// blocks of `Width` positions from the start, then one block that ends where the text ends and
/// overlaps the last whole one, with the positions already tested masked off. Only a text
/// shorter than one block is read from a copy. Each block takes two loads, at a position and at
/// the one after, so the last one reads the byte after the text.
template <size_t Width>
struct Stride {
    /// Where the whole blocks end.
    static size_t whole(size_t size) { return size - size % Width; }
    /// The positions of the last block (it starts at `size - Width`) not tested by the whole blocks.
    static uint32_t fresh(size_t size) { return ~uint32_t{0} << (whole(size) - (size - Width)) & every(); }
    /// Every position of a block.
    static constexpr uint32_t every() { return Width == 32 ? ~uint32_t{0} : (uint32_t{1} << Width) - 1; }

    /// Runs `test(block)` (the candidate positions of the block of `Width` bytes at `block`, one
    /// bit each) over the text and `settle(start, mask)` on each block with candidates, until
    /// `settle` returns true.
    template <class Test, class Settle>
    [[gnu::always_inline]] static inline void walk(std::string_view h, Test test, Settle settle) {
        const size_t end = whole(h.size());
        for (size_t i = 0; i < end; i += Width)
            if (uint32_t mask = test(h.data() + i); mask && settle(i, mask)) return;
        if (end == h.size()) return;
        if (end > 0) {
            if (uint32_t mask = test(h.data() + h.size() - Width) & fresh(h.size())) settle(h.size() - Width, mask);
            return;
        }
        alignas(32) char tail[2 * Width] = {};
        std::memcpy(tail, h.data(), h.size());
        if (uint32_t mask = test(tail) & ((uint32_t{1} << h.size()) - 1)) settle(0, mask);
    }
};

/// Settles each candidate position of `mask` in the block at `start`, with the classes of each
/// position (all of them when `classes` is null); true when the pass may stop.
template <bool Fold>
bool settle_block(std::string_view h, size_t start, uint32_t mask, const unsigned char* classes,
                  std::span<const Needle> needles, Found& found, bool first_only) {
    for (; mask; mask &= mask - 1) {
        const size_t offset = static_cast<size_t>(std::countr_zero(mask));
        settle<Fold>(h, start + offset, classes ? classes[offset] : 0xffu, needles, found);
    }
    return first_only && (found & 1);
}

#ifdef __SSE2__
/// Positions of the sixteen at `block` where some needle's first two bytes start (its first
/// alone for a one-byte needle), the text lowered in registers when `Fold`.
template <bool Fold, bool Singles>
inline uint32_t candidates(const char* block, std::span<const Needle> needles) {
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1), gap = _mm_set1_epi8(32);
    __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 1));
    if constexpr (Fold) {
        at = _mm_add_epi8(at, _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(at, before_a), _mm_cmplt_epi8(at, after_z)), gap));
        next = _mm_add_epi8(next, _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(next, before_a), _mm_cmplt_epi8(next, after_z)), gap));
    }
    __m128i any = _mm_setzero_si128();
    for (const Needle& n : needles) {
        const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(n.firsts()));
        __m128i second = _mm_cmpeq_epi8(next, _mm_load_si128(reinterpret_cast<const __m128i*>(n.seconds())));
        if constexpr (Singles) second = _mm_or_si128(second, _mm_load_si128(reinterpret_cast<const __m128i*>(n.any_seconds())));
        any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(at, first), second));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(any));
}

/// The needles (up to `group`, each `quick`) that the ASCII text `h` holds, one bit each, sixteen
/// positions a block (see `Stride`); only the candidate positions are compared in full. With
/// `Fold`, `h` is not lowered yet and is lowered on the way, as `str.lower` would. With
/// `first_only`, the pass stops once the first needle of the list is found.
template <bool Fold, bool Singles>
Found scan(std::string_view h, std::span<const Needle> needles, bool first_only) {
    Found found = 0;
    Stride<16>::walk(
        h, [&](const char* block) { return candidates<Fold, Singles>(block, needles); },
        [&](size_t start, uint32_t mask) { return settle_block<Fold>(h, start, mask, nullptr, needles, found, first_only); });
    return found;
}

#if defined(__x86_64__)
/// The class tables of a plan, held in registers for a whole pass.
struct Classes {
    __m256i first_low, first_high, second_low, second_high;
};

/// For thirty-two positions at `block`, on processors that have AVX2: the classes whose needles'
/// first two bytes may start there (a byte belongs to a class when both its low and its high four
/// bits do; the tables hold upper-case letters as well, so the text needs no lowering here), one
/// byte of class bits a position in `hits`, and the positions with any as a mask.
__attribute__((target("avx2"), always_inline)) inline uint32_t candidates_wide(const char* block, const Classes& t,
                                                                              __m256i& hits) {
    const __m256i low = _mm256_set1_epi8(15);
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 1));
    const __m256i first = _mm256_and_si256(_mm256_shuffle_epi8(t.first_low, _mm256_and_si256(at, low)),
                                           _mm256_shuffle_epi8(t.first_high, _mm256_and_si256(_mm256_srli_epi16(at, 4), low)));
    const __m256i second = _mm256_and_si256(_mm256_shuffle_epi8(t.second_low, _mm256_and_si256(next, low)),
                                            _mm256_shuffle_epi8(t.second_high, _mm256_and_si256(_mm256_srli_epi16(next, 4), low)));
    hits = _mm256_and_si256(first, second);
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
}

/// `scan` with thirty-two positions a block and one class lookup a block, whatever the number of
/// needles: a needle list of up to eight finds exactly the positions where a needle's first two
/// bytes start; a longer one shares classes and settles a few more. A position's class bits
/// spare the settling step the needles of other classes.
template <bool Fold>
__attribute__((target("avx2"))) Found scan_wide(std::string_view h, std::span<const Needle> needles, const Plan& plan,
                                                bool first_only) {
    const auto table = [&](int k) __attribute__((target("avx2"))) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.nibbles[k]));
    };
    const Classes t{table(0), table(1), table(2), table(3)};
    Found found = 0;
    alignas(32) unsigned char classes[32];
    __m256i hits;
    Stride<32>::walk(
        h, [&](const char* block) __attribute__((target("avx2"))) { return candidates_wide(block, t, hits); },
        [&](size_t start, uint32_t mask) __attribute__((target("avx2"))) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(classes), hits);
            return settle_block<Fold>(h, start, mask, classes, needles, found, first_only);
        });
    return found;
}

/// True when the processor runs AVX2 code; asked once.
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif
#endif

/// The needles of one group that the ASCII text `h` holds, one position at a time: the pass for
/// processors without SSE2.
Found scan_plain(std::string_view h, std::span<const Needle> needles, bool fold, bool first_only) {
    Found found = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        if (fold) settle<true>(h, i, 0xffu, needles, found);
        else settle<false>(h, i, 0xffu, needles, found);
        if (first_only && (found & 1)) break;
    }
    return found;
}

/// The needles of one group that the ASCII text `h` holds (lowered already unless `fold`).
inline Found scan_group(std::string_view h, std::span<const Needle> needles, const Plan& plan, bool fold, bool first_only) {
    if (forced == Pass::plain) [[unlikely]]
        return scan_plain(h, needles, fold, first_only);
#ifdef __SSE2__
#if defined(__x86_64__)
    if (forced != Pass::narrow && has_avx2())
        return fold ? scan_wide<true>(h, needles, plan, first_only) : scan_wide<false>(h, needles, plan, first_only);
#endif
    if (plan.singles) return fold ? scan<true, true>(h, needles, first_only) : scan<false, true>(h, needles, first_only);
    return fold ? scan<true, false>(h, needles, first_only) : scan<false, false>(h, needles, first_only);
#else
    (void)plan;
    return scan_plain(h, needles, fold, first_only);
#endif
}

/// Runs `each(start, part, plan)` on the needles in parts of `group`, `start` being where the
/// part begins, with each part's plan from `plans` when given, else made on the spot; stops when
/// `each` returns true.
template <class Each>
void by_groups(std::span<const Needle> needles, std::span<const Plan> plans, Each each) {
    for (size_t start = 0, g = 0; start < needles.size(); start += group, ++g) {
        const std::span<const Needle> part = needles.subspan(start, std::min(group, needles.size() - start));
        if (g < plans.size() ? each(start, part, plans[g]) : each(start, part, Plan(part))) return;
    }
}

/// True when the block pass takes every needle of `needles`: known from the plans when given.
bool all_quick(std::span<const Needle> needles, std::span<const Plan> plans) {
    if (!plans.empty()) return std::all_of(plans.begin(), plans.end(), [](const Plan& p) { return p.quick; });
    return std::all_of(needles.begin(), needles.end(), [](const Needle& n) { return n.quick(); });
}

/// The index of the lowest needle in `needles` that the ASCII text `h` holds, or -1.
Py_ssize_t first_ascii(std::string_view h, std::span<const Needle> needles, std::span<const Plan> plans, bool fold) {
    Py_ssize_t hit = -1;
    by_groups(needles, plans, [&](size_t start, std::span<const Needle> part, const Plan& plan) {
        if (const Found found = scan_group(h, part, plan, fold, true))
            hit = static_cast<Py_ssize_t>(start) + std::countr_zero(found);
        return hit >= 0;
    });
    return hit;
}

/// How many needles of `needles` the ASCII text `h` holds.
size_t count_ascii(std::string_view h, std::span<const Needle> needles, std::span<const Plan> plans, bool fold) {
    size_t count = 0;
    by_groups(needles, plans, [&](size_t, std::span<const Needle> part, const Plan& plan) {
        count += static_cast<size_t>(std::popcount(scan_group(h, part, plan, fold, false)));
        return false;
    });
    return count;
}

Py_ssize_t first_lowered(const Lowered& haystack, std::span<const Needle> needles, std::span<const Plan> plans) {
    if (!haystack.wide && all_quick(needles, plans)) return first_ascii(haystack.ascii, needles, plans, false);
    for (size_t k = 0; k < needles.size(); ++k)  // a text or a needle the block pass does not take
        if (contains(haystack, needles[k])) return static_cast<Py_ssize_t>(k);
    return -1;
}

/// A text whose bytes the block search reads where they lie: an ASCII text, whose buffer the
/// interpreter ends with a zero byte that the last block may read. On an interpreter this was not
/// checked against, every text is copied into an arena first.
bool ascii_text(nb::handle text) {
#if VANTREL_CHECKED_INTERPRETER
    return is_text(text) && PyUnicode_IS_ASCII(text.ptr());
#else
    (void)text;
    return false;
#endif
}

/// `first_in` for a text the block pass cannot read where it lies: lowered first.
[[gnu::noinline]] Py_ssize_t first_in_lowered(nb::handle text, std::span<const Needle> needles, std::span<const Plan> plans) {
    Arena arena;
    nb::object keep;
    return first_lowered(lower(text, arena, keep), needles, plans);
}

Py_ssize_t first_text(nb::handle text, std::span<const Needle> needles, std::span<const Plan> plans) {
    if (ascii_text(text) && all_quick(needles, plans)) return first_ascii(ascii_of(text.ptr()), needles, plans, true);
    return first_in_lowered(text, needles, plans);
}

size_t count_text(nb::handle text, std::span<const Needle> needles, std::span<const Plan> plans) {
    const bool quick = all_quick(needles, plans);
    if (ascii_text(text) && quick) return count_ascii(ascii_of(text.ptr()), needles, plans, true);
    Arena arena;
    nb::object keep;
    const Lowered lowered = lower(text, arena, keep);
    if (!lowered.wide && quick) return count_ascii(lowered.ascii, needles, plans, false);
    size_t count = 0;
    for (const Needle& n : needles) count += contains(lowered, n);
    return count;
}
}  // namespace

Plan::Plan(std::span<const Needle> part) {
    for (size_t k = 0; k < part.size(); ++k) {
        const Needle& n = part[k];
        quick = quick && n.quick();
        if (!n.quick()) continue;
        const std::string_view b = n.ascii();
        singles = singles || b.size() == 1;
        const auto bit = static_cast<unsigned char>(1u << (k % 8));
        auto mark = [&](int table, unsigned nibble) {
            nibbles[table][nibble] |= bit;
            nibbles[table][16 + nibble] |= bit;  // the same table for the block's upper half
        };
        // A lowered needle byte that is a letter also stands for its upper case, which differs in the high bits only.
        auto mark_byte = [&](int table, unsigned char c) {
            mark(table, c & 15u);
            mark(table + 1, c >> 4);
            if (static_cast<unsigned>(c - 'a') < 26u) mark(table + 1, static_cast<unsigned>(c - 32) >> 4);
        };
        mark_byte(0, static_cast<unsigned char>(b[0]));
        if (b.size() > 1) {
            mark_byte(2, static_cast<unsigned char>(b[1]));
        } else {
            for (unsigned nibble = 0; nibble < 16; ++nibble) {  // whatever follows
                mark(2, nibble);
                mark(3, nibble);
            }
        }
    }
}

Needles::Needles(std::vector<Needle> list) : list_(std::move(list)) {
    for (size_t start = 0; start < list_.size(); start += group)
        plans_.emplace_back(std::span<const Needle>(list_).subspan(start, std::min(group, list_.size() - start)));
}

Needles::Needles(nb::handle items) : Needles(needles(items)) {}

namespace {
/// The plan of a list the block search takes whole in one pass, or null: such a list goes
/// straight to the pass.
const Plan* one_pass(const Needles& needles) {
    return needles.plans().size() == 1 && needles.plans()[0].quick ? &needles.plans()[0] : nullptr;
}

Py_ssize_t lowest(Found found) { return found ? static_cast<Py_ssize_t>(std::countr_zero(found)) : -1; }

}  // namespace

Py_ssize_t first_in(const Lowered& haystack, std::span<const Needle> needles) { return first_lowered(haystack, needles, {}); }

Py_ssize_t first_in(const Lowered& haystack, const Needles& needles) {
    if (const Plan* plan = one_pass(needles); plan && !haystack.wide)
        return lowest(scan_group(haystack.ascii, needles, *plan, false, true));
    return first_lowered(haystack, needles, needles.plans());
}

Py_ssize_t first_in(nb::handle text, std::span<const Needle> needles) { return first_text(text, needles, {}); }

Py_ssize_t first_in(nb::handle text, const Needles& needles) {
    if (const Plan* plan = one_pass(needles); plan && ascii_text(text))
        return lowest(scan_group(ascii_of(text.ptr()), needles, *plan, true, true));
    return first_text(text, needles, needles.plans());
}

size_t count_in(nb::handle text, std::span<const Needle> needles) { return count_text(text, needles, {}); }

size_t count_in(nb::handle text, const Needles& needles) {
    if (const Plan* plan = one_pass(needles); plan && ascii_text(text))
        return static_cast<size_t>(std::popcount(scan_group(ascii_of(text.ptr()), needles, *plan, true, false)));
    return count_text(text, needles, needles.plans());
}

bool contains_ci(nb::handle haystack, const Needle& needle) {
    Arena arena;
    nb::object keep;
    return contains(lower(haystack, arena, keep), needle);
}

bool contains_ci(nb::handle haystack, nb::handle needle) { return contains_ci(haystack, Needle(needle)); }

void force_pass(Pass pass) { forced = pass; }
}  // namespace text
