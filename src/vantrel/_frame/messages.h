// messages.h: a check's own snapshot of a trace's messages and the readers of their fields.
//
// Rules every reader follows, so that a hostile but ordinary caller (a mapping of its own, a str
// subclass, a second thread recording into the trace) can at worst make a check raise:
// - A check walks `Messages`, its own snapshot of `trace.get_messages()`, never the caller's list:
//   the caller's code (a mapping's `__getitem__`, `__str__`, another thread) may shorten that list
//   while the check runs. No Python code can reach the snapshot itself, not even through the
//   collector (an event's attribute that looks up its holders with `gc.get_referrers`), so the
//   events it holds stay alive, in place, for the whole call. The one snapshot shared rather than
//   copied is a judgement's listing of a trace's messages (`bind_listing`): a tuple, which no
//   Python code can change either.
// - Everything a check keeps across a call that may run interpreter code is a strong reference
//   (`nb::object`): `Messages` hands out fields as strong references for that reason.
// - Nothing is kept between calls: each `check` builds its own `Messages` and needles.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace nb = nanobind;

namespace checkers {
namespace detail {
/// Interned field names of trace events, made once per process by the frame: a snapshot holds a
/// pointer to them, so the readers defined in this header find them without a call into the frame.
struct FieldKeys {
    PyObject *data, *sender, *receiver, *content, *turn, *agent, *get_messages, *empty;
    /// The keys `Messages` reads in one look, in the order of its `known_` slots.
    PyObject* known[4];
};
}  // namespace detail

/// An interned text made once per process: the keys and constant texts of hot loops.
/// Call it at module initialisation or inside a check; never from a static initialiser.
nb::handle key(const char* text);

/// A mapping field read with the generic mapping protocol or the dict fast path; invalid when absent.
/// The key is an object (an interned `key`), so a walk reads a field of every message without
/// making a text each time; the rule itself is `params::find`'s.
nb::object lookup(nb::handle mapping, nb::handle key);

/// Takes `listing(trace)` as the source of the messages that `trace.get_messages()` would hand out
/// as a copy: a tuple that a check then reads in place, or None for a trace that lists its
/// messages some other way. Called once, when the module that lists them is imported.
void bind_listing(nb::handle listing);

/// The message events of one call, in the check's own snapshot.
///
/// Fields are read afresh on every call and returned as strong references that the caller owns:
/// keep the `nb::object` for as long as you use it (never narrow it to an `nb::handle` that outlives
/// the expression). Holding every field of a long trace for the whole call would cost more than
/// reading it again, since letting go of them at the end waits on memory for each.
/// Lowered contents are the exception: they are C++ memory, made once per message and kept for
/// the call, so several passes (several flows, several rules) lower each message once; their slots
/// are made a stretch of messages at a time, as a walk first lowers one of the stretch, so a walk
/// that stops early holds slots for what it walked. A check that looks at one message's lowered
/// text at a time asks for `lowered_now` instead, which keeps only that one. Name numbers are
/// kept for the message a walk is at and, once a walk comes back to an earlier message, for every
/// message up to where it turned: a walk that never turns back holds one message's names, and one
/// that comes back reads each sender of the stretch once more at most.
class Messages {
  public:
    /// A snapshot of `trace.get_messages()` (any sequence, read through the sequence protocol).
    explicit Messages(nb::handle trace);
    /// The last message of `trace.get_messages()` alone (none for an empty trace), for checks that read no other.
    static Messages last(nb::handle trace);
    /// A snapshot of a list of message events given directly.
    static Messages of(nb::handle events);
    ~Messages();
    Messages(Messages&&) noexcept;
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    Messages& operator=(Messages&&) = delete;

    /// How many message events the snapshot holds.
    size_t size() const { return size_; }
    /// Declares a check that reads each message in trace order and never goes back to one it has
    /// passed: once the walk reads message i's `data`, the snapshot lets go of event i - 1 while
    /// its memory is still at hand, instead of every event at the end of the call (a shared
    /// listing keeps its events for the judgement). The snapshot is the check's own, so the
    /// caller's trace is untouched; asking for a message let go of (its event, turn, agent or
    /// data) raises RuntimeError, so no check ever reads a stand-in.
    void walk_once() { once_ = true; }
    bool empty() const { return size_ == 0; }
    /// Event `i` itself, owned by the snapshot: valid for the whole call.
    nb::handle event(size_t i) const {
        if (i < released_) refuse_passed(i);
        return item(i);
    }
    /// Interns the keys the readers use; called when a checker module is initialised.
    static void prepare();
    /// What `longest_content` gives when some content is not a text.
    static constexpr Py_ssize_t unbounded = PY_SSIZE_T_MAX;
    /// The length of the longest content, or `unbounded` when some content is not a text; read
    /// once per call, and only when asked for.
    Py_ssize_t longest_content() const;
    /// Events `start` up to `stop` (exclusive), as a new list in trace order.
    nb::list slice(size_t start, size_t stop) const;

    // The readers a walk calls for every message are defined here, so that they are inlined into
    // the check's loop: the frame library is linked, not optimised together with each module.
    /// The event's `data` mapping.
    nb::object data(size_t i) const { return nb::borrow(data_at(i)); }
    /// The sender: data key `sender`; when absent the event's `agent`, or "" when that is empty or None.
    nb::object sender(size_t i) const;
    /// The sender by the data key alone, "" when absent.
    nb::object data_sender(size_t i) const { return or_empty(known(i, known_sender)); }
    /// Data key `receiver`, "" when absent.
    nb::object receiver(size_t i) const { return or_empty(known(i, known_receiver)); }
    /// Data key `content`, "" when absent.
    nb::object content(size_t i) const { return or_empty(known(i, known_content)); }
    /// Data key `key` (an interned text, see `key`), or an invalid object when absent.
    nb::object field(size_t i, nb::handle key) const {
        for (size_t k = 0; k < known_keys; ++k)
            if (key.ptr() == keys_->known[k]) return known(i, k);
        return lookup(data(i), key);
    }
    /// The event's `turn`.
    nb::object turn(size_t i) const { return get_attribute(event(i).ptr(), keys_->turn); }
    /// The event's `agent`.
    nb::object agent(size_t i) const;
    /// The content lowered as `str.lower` does, computed once per message and kept for the call.
    const text::Lowered& lowered(size_t i) {
        if (const size_t stretch = i >> stretch_bits; stretch < folded_.size() && folded_[stretch]) {
            // An empty slot is one not lowered yet: a lowered text always has a non-null pointer.
            const text::Lowered& kept = folded_[stretch][i & (stretch_size - 1)];
            if (kept.ascii.data() || kept.wide) return kept;
        }
        return lower(i);
    }

    /// The content lowered as `lowered` lowers it, in scratch memory that the next message's
    /// lowering reuses: valid until this is called for another message. For a check that looks at
    /// one message's lowered text at a time, so a long trace costs one text of scratch rather than
    /// a lowered copy of every content kept for the call.
    const text::Lowered& lowered_now(size_t i) {
        if (i == now_at_) return now_;
        return lower_now(i);
    }

    /// Names as numbers: each distinct text among senders, receivers and the names a check asks
    /// about gets one number per call, so passes after the first compare numbers, not texts.
    /// Anything that is not a text gets `no_name`, which equals nothing, itself included.
    using Name = uint32_t;
    static constexpr Name no_name = 1;
    /// The number of `name` in this call.
    Name name(nb::handle name);
    /// The number of the sender (first form), kept as the class comment says.
    Name sender_name(size_t i) { return known_name(i, &Names::sender); }
    /// The number of the sender by the data key alone, kept as the class comment says.
    Name data_sender_name(size_t i) { return known_name(i, &Names::data_sender); }
    /// The number of the receiver, kept as the class comment says.
    Name receiver_name(size_t i) { return known_name(i, &Names::receiver); }
    /// True when two numbers stand for the same text.
    static bool same(Name a, Name b) { return a > no_name && a == b; }
    /// True when the sender (first form) is exactly `agent`.
    bool sent_by(size_t i, nb::handle agent) { return same(sender_name(i), name(agent)); }

  private:
    Messages(nb::object events);

    /// The frame's interned keys, set by every constructor.
    const detail::FieldKeys* keys_;
    /// The snapshot: a list of the check's own, or a judgement's shared listing (a tuple).
    nb::object events_;
    PyObject** items_;
    size_t size_ = 0;
    text::Arena arena_;
    /// One slot per message (empty until lowered), in stretches of `stretch_size` messages, each
    /// made on the first `lowered` call for one of its messages.
    static constexpr size_t stretch_bits = 10, stretch_size = size_t{1} << stretch_bits;
    std::vector<std::unique_ptr<text::Lowered[]>> folded_;
    /// The lowered texts that are not ASCII, which the slots point at.
    std::vector<nb::object> wide_;
    /// Lowers message `i`'s content for the first time.
    const text::Lowered& lower(size_t i);
    /// `lowered_now`'s text, the message it belongs to (SIZE_MAX for none), its memory and the
    /// lowered text when that is not ASCII.
    text::Lowered now_;
    size_t now_at_ = SIZE_MAX;
    text::Scratch now_bytes_;
    nb::object now_wide_;
    /// Lowers message `i`'s content into `now_bytes_`.
    const text::Lowered& lower_now(size_t i);
    /// Per message: sender, data sender and receiver numbers; 0 until read.
    struct Names {
        Name sender, data_sender, receiver;
    };
    /// The names of the first messages, up to where a walk last turned back.
    std::vector<Names> names_;
    /// The names of message `names_at_` (SIZE_MAX for none), the one the walk is at.
    Names names_now_{};
    size_t names_at_ = SIZE_MAX;
    Name known_name(size_t i, Name Names::* which) {
        if (i < names_.size()) {
            if (const Name found = names_[i].*which) return found;
        } else if (i == names_at_ && names_now_.*which) {
            return names_now_.*which;
        }
        return read_name(i, which);
    }
    /// Reads one of message `i`'s names.
    Name read_name(size_t i, Name Names::* which);
    /// Where message `i`'s names are kept: a walk that comes back keeps every message up to where it turned.
    Names& names_of(size_t i);
    /// The distinct texts seen so far; number k + 2 is `table_[k]`.
    std::vector<nb::object> table_;
    /// Numbers by the texts' own hash, for texts that are not the same object as one seen.
    std::unordered_multimap<Py_hash_t, Name> by_hash_;
    /// Objects asked about lately, by address: the same few name objects come back again and again.
    /// Only objects `table_` keeps alive are remembered, so an address never names a freed object.
    std::pair<PyObject*, Name> recent_[16] = {};
    /// The last `data` read and its index: a check usually reads several fields of one message in a row.
    mutable nb::object data_;
    mutable size_t data_at_ = SIZE_MAX;
    /// Set by `walk_once`.
    bool once_ = false;
    /// How many messages, from the first, a walk that reads each once has let go of.
    mutable size_t released_ = 0;
    static constexpr Py_ssize_t not_measured = -1;
    mutable Py_ssize_t longest_ = not_measured;
    /// Event `i` as the snapshot holds it, for the walk's own reads.
    PyObject* item(size_t i) const { return items_[i]; }
    [[noreturn]] void refuse_passed(size_t i) const;
    /// Message `i`'s `data`, held by `data_` until the walk moves on.
    PyObject* data_at(size_t i) const;
    /// The message fields most checks read, each looked up once per message on first use and
    /// held (a strong reference, or `absent_mark()` when the key is missing) until the walk moves on.
    static constexpr size_t known_keys = 4;  // sender, receiver, content, metadata
    static constexpr size_t known_sender = 0, known_receiver = 1, known_content = 2;
    mutable PyObject* known_[known_keys] = {};
    /// The value of known key `k` of message `i`, or an invalid object when absent.
    nb::object known(size_t i, size_t k) const {
        if (i != data_at_) data_at(i);
        PyObject* slot = known_[k];
        if (!slot) {
            // An exact dict is read with the dict's own lookup straight from here; any other
            // mapping goes through the generic rule in the frame.
            if (!PyDict_CheckExact(data_.ptr())) return look_up(i, k);
            PyObject* found = nullptr;
            if (PyDict_GetItemRef(data_.ptr(), keys_->known[k], &found) < 0) nb::raise_python_error();
            slot = known_[k] = found ? found : absent_mark();
        }
        return slot == absent_mark() ? nb::object() : nb::borrow(slot);
    }
    /// `known` for a mapping that is not an exact dict: looks the key up with the generic rule.
    nb::object look_up(size_t i, size_t k) const;
    /// Marks a known field looked up and found missing; never handed out. A number that no object's
    /// address can be, so the frame and every module inlining these readers agree on it.
    static PyObject* absent_mark() { return reinterpret_cast<PyObject*>(uintptr_t{1}); }
    /// The value, or "" for an invalid object.
    nb::object or_empty(nb::object value) const {
        return value.is_valid() ? std::move(value) : nb::borrow(keys_->empty);
    }
    /// `object.<name>` for an interned text `name`: what `PyObject_GetAttr` does once it has checked
    /// the name, straight through the type's attribute slot. A new reference, or NULL with the error set.
    static PyObject* attribute(PyObject* object, PyObject* name) {
        getattrofunc get = Py_TYPE(object)->tp_getattro;
        return get ? get(object, name) : PyObject_GetAttr(object, name);
    }
    /// `attribute`, owned; raises its error.
    static nb::object get_attribute(PyObject* object, PyObject* name) {
        PyObject* found = attribute(object, name);
        if (!found) nb::raise_python_error();
        return nb::steal(found);
    }
    void forget_known() const;
    /// Walks go forward one message at a time: the `data` of the messages a few places on is read
    /// ahead into this ring (strong references, by index modulo its size), and their memory is
    /// brought into the cache, so the waits on memory overlap instead of adding up.
    static constexpr size_t ring_size = 16;
    mutable PyObject* ring_[ring_size] = {};
    mutable size_t ring_at_[ring_size] = {};
    void read_ahead(size_t i) const;
    void fetch_data(size_t j) const;
};

/// Message `i`'s turn, read on first use and then kept: a walk that looks at a text first reads
/// the turn only of the few messages whose text matters. Call it as `turn()`.
class LazyTurn {
  public:
    LazyTurn(const Messages& messages, size_t i) : messages_(messages), i_(i) {}
    const nb::object& operator()() {
        if (!turn_.is_valid()) turn_ = messages_.turn(i_);
        return turn_;
    }

  private:
    const Messages& messages_;
    size_t i_;
    nb::object turn_;
};

/// False only when the text provably holds none of `needles`: one look that spares each rule
/// its own. A text that cannot be searched counts as a maybe, so the rule whose search reaches
/// it raises the error itself.
bool might_hold(nb::handle text, std::span<const text::Needle> needles);

/// A message's content without white space at either end, holding the content it cuts.
struct Trimmed {
    nb::object content;
    text::Span span;
};
/// Message `i`'s trimmed content, as `str.strip()` would cut it.
Trimmed trimmed(const Messages& messages, size_t i);
/// Two trimmed contents with the same code points.
inline bool equal(const Trimmed& a, const Trimmed& b) { return text::equal(a.span, b.span); }

/// The text form of a setup value, as `str()` gives it, for a search in `messages`; an invalid
/// object when that text is longer than any message content could be once lowered, so that no
/// search could find it. A value reached through many YAML aliases is measured before its text
/// is made, each distinct container once, so such a value costs what its YAML costs.
nb::object searchable_text(const Messages& messages, nb::handle value);
}  // namespace checkers
