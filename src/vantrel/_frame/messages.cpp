// messages.cpp: a check's own snapshot of a trace's messages and the readers of their fields.
//
// Interpreter internals this file relies on for speed, each checked against CPython 3.13 and
// used only when built for it (any other interpreter compiles the portable form beside it):
// - A dict's key table is reached through `PyDictObject::ma_keys` to bring it into the cache
//   ahead of the lookup; elsewhere nothing is fetched ahead.
// - A fresh exact list that nothing else refers to (`Py_REFCNT` 1) is private to the check, so
//   `trace.get_messages()`'s own result is kept instead of copied; elsewhere it is always copied.
// The snapshot is rewritten in place only by `walk_once`, and a message it has let go of can no
// longer be asked for: every reader of a passed message raises instead of reading None.
#include "vantrel/_frame/messages.h"
#include "vantrel/_frame/params.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/measure.h"
#include "vantrel/_frame/prefetch.h"

namespace checkers {
namespace {
using capi::checked;
using capi::own;

/// Interned field names of trace events: set once, on first use under the interpreter lock, and only
/// read afterwards.
detail::FieldKeys keys{};

PyObject* intern(const char* text) { return key(text).ptr(); }

/// The keys, made on first use: interning runs no interpreter code, so any module may read events.
const detail::FieldKeys& field_keys() {
    if (!keys.data)
        keys = {intern("data"), intern("sender"), intern("receiver"), intern("content"),
                intern("turn"), intern("agent"),  intern("get_messages"), intern(""),
                {intern("sender"), intern("receiver"), intern("content"), intern("metadata")}};
    return keys;
}

/// A list of the items of `events`, read through the sequence protocol: the check's own copy.
nb::object snapshot(nb::handle events) { return capi::own_list(PySequence_List(events.ptr())); }

/// `bind_listing`'s function, held for the process; null until bound.
PyObject* listing_of = nullptr;

/// The check's own list of what `trace.get_messages()` returns, or the judgement's listing of
/// them when there is one. A fresh exact list that nothing else refers to is already private to
/// the check, so it is kept as it is instead of copied.
nb::object own_messages(nb::handle trace) {
    field_keys();
    if (listing_of) {
        nb::object listing = own(PyObject_CallOneArg(listing_of, trace.ptr()));
        if (PyTuple_CheckExact(listing.ptr())) return listing;
    }
    nb::object got = own(PyObject_CallMethodNoArgs(trace.ptr(), keys.get_messages));
#if VANTREL_CHECKED_INTERPRETER
    if (PyList_CheckExact(got.ptr()) && Py_REFCNT(got.ptr()) == 1) return capi::own_list(got.release().ptr());
#endif
    return snapshot(got);
}
}  // namespace

void bind_listing(nb::handle listing) {
    Py_XSETREF(listing_of, Py_NewRef(listing.ptr()));
}

void Messages::prepare() { field_keys(); }

Messages::Messages(nb::object events)
    : keys_(&field_keys()),
      events_(std::move(events)),
      items_(PySequence_Fast_ITEMS(events_.ptr())),
      size_(static_cast<size_t>(PySequence_Fast_GET_SIZE(events_.ptr()))) {}

Messages::Messages(nb::handle trace) : Messages(own_messages(trace)) {}

Messages Messages::of(nb::handle events) {
    field_keys();
    return Messages(snapshot(events));
}

Messages Messages::last(nb::handle trace) {
    field_keys();
    nb::object got = own(PyObject_CallMethodNoArgs(trace.ptr(), keys.get_messages));
    Py_ssize_t size = PySequence_Size(got.ptr());
    if (size < 0) nb::raise_python_error();
    nb::object list = capi::own_list(PyList_New(0));
    if (size > 0) {
        nb::object item = own(PySequence_GetItem(got.ptr(), size - 1));
        if (PyList_Append(list.ptr(), item.ptr()) < 0) nb::raise_python_error();
    }
    return Messages(std::move(list));
}

Messages::Messages(Messages&& other) noexcept
    : keys_(other.keys_),
      events_(std::move(other.events_)),
      items_(other.items_),
      size_(std::exchange(other.size_, 0)),
      arena_(std::move(other.arena_)),
      folded_(std::move(other.folded_)),
      wide_(std::move(other.wide_)),
      now_(std::exchange(other.now_, {})),
      now_at_(std::exchange(other.now_at_, SIZE_MAX)),
      now_bytes_(std::move(other.now_bytes_)),
      now_wide_(std::move(other.now_wide_)),
      names_(std::move(other.names_)),
      names_now_(other.names_now_),
      names_at_(std::exchange(other.names_at_, SIZE_MAX)),
      table_(std::move(other.table_)),
      by_hash_(std::move(other.by_hash_)),
      data_(std::move(other.data_)),
      data_at_(other.data_at_),
      once_(other.once_),
      released_(other.released_),
      longest_(other.longest_) {
    for (size_t k = 0; k < known_keys; ++k) known_[k] = std::exchange(other.known_[k], nullptr);
    for (size_t k = 0; k < ring_size; ++k) {
        ring_[k] = std::exchange(other.ring_[k], nullptr);
        ring_at_[k] = other.ring_at_[k];
    }
}

Messages::~Messages() {
    for (PyObject*& slot : ring_) Py_CLEAR(slot);
    forget_known();
}

void Messages::refuse_passed(size_t i) const {
    PyErr_Format(PyExc_RuntimeError, "message %zu was let go by a check that reads each message once", i);
    throw nb::python_error();
}

nb::list Messages::slice(size_t start, size_t stop) const {
    stop = std::min(stop, size_);
    start = std::min(start, stop);
    if (start < released_ && start < stop) refuse_passed(start);
    nb::list out = nb::steal<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(stop - start))));
    for (size_t i = start; i < stop; ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - start), Py_NewRef(item(i)));
    return out;
}

namespace {
/// How far ahead of the message being read each step of reading ahead works: the event is
/// brought into the cache first, its `data` read next, that mapping's key table last, so each
/// has arrived by the time the step after needs it.
constexpr size_t event_lead = 14, data_lead = 8, keys_lead = 5;
}  // namespace

[[gnu::always_inline]] inline void Messages::fetch_data(size_t j) const {
    if (j >= size_ || (ring_[j % ring_size] && ring_at_[j % ring_size] == j)) return;
    // A read that fails here is made again, and raises, when its message comes up.
    PyObject* found = attribute(item(j), keys.data);
    if (!found) PyErr_Clear();
    Py_XSETREF(ring_[j % ring_size], found);
    ring_at_[j % ring_size] = j;
    if (found) prefetch::address(found);
}

[[gnu::always_inline]] inline void Messages::read_ahead(size_t i) const {
    if (i + event_lead < size_) prefetch::object(item(i + event_lead));
    fetch_data(i + data_lead);
    if (const size_t j = i + keys_lead; j < size_ && ring_at_[j % ring_size] == j) {
        PyObject* upcoming = ring_[j % ring_size];
#if VANTREL_CHECKED_INTERPRETER
        if (upcoming && PyDict_CheckExact(upcoming)) {
            const void* table = reinterpret_cast<PyDictObject*>(upcoming)->ma_keys;
            prefetch::address(table);
            prefetch::address(table, 64);
        }
#else
        (void)upcoming;
#endif
    }
}

PyObject* Messages::data_at(size_t i) const {
    if (i == data_at_) return data_.ptr();
    const bool forward = i == data_at_ + 1 || (i == 0 && data_at_ == SIZE_MAX);
    PyObject*& slot = ring_[i % ring_size];
    if (slot && ring_at_[i % ring_size] == i) {
        data_ = nb::steal(std::exchange(slot, nullptr));
    } else {
        if (forward && i == 0) {  // the walk starts: fill the stretch that reading ahead keeps filled
            for (size_t j = 0; j < event_lead && j < size_; ++j) prefetch::object(item(j));
            for (size_t j = 1; j < data_lead; ++j) fetch_data(j);
        }
        data_ = get_attribute(event(i).ptr(), keys.data);  // a passed message raises here
    }
    data_at_ = i;
    forget_known();
    // The walk has passed event i - 1 for good: let it go while it is at hand. Only an unbroken
    // walk from the first message lets go, so the messages let go are always the first `released_`.
    // A shared listing holds its events for the whole judgement, so there is nothing to let go
    // of, but the walk still refuses the messages it has passed.
    if (forward && once_ && i > 0 && i - 1 == released_) {
        ++released_;
        if (PyList_CheckExact(events_.ptr())) {
            PyObject* passed = item(i - 1);
            PyList_SET_ITEM(events_.ptr(), static_cast<Py_ssize_t>(i - 1), Py_NewRef(Py_None));
            Py_DECREF(passed);
        }
    }
    if (forward) read_ahead(i);
    return data_.ptr();
}

void Messages::forget_known() const {
    for (PyObject*& slot : known_) {
        if (slot != absent_mark()) Py_XDECREF(slot);
        slot = nullptr;
    }
}

nb::object Messages::look_up(size_t i, size_t k) const {
    PyObject* d = data_at(i);
    PyObject*& slot = known_[k];
    if (!slot) {
        PyObject* found = nullptr;
        if (PyDict_CheckExact(d)) {
            if (PyDict_GetItemRef(d, keys.known[k], &found) < 0) nb::raise_python_error();
        } else {
            found = lookup(d, keys.known[k]).release().ptr();
        }
        slot = found ? found : absent_mark();
    }
    return slot == absent_mark() ? nb::object() : nb::borrow(slot);
}

nb::object Messages::sender(size_t i) const {
    if (nb::object found = known(i, known_sender); found.is_valid()) return found;
    nb::object who = agent(i);
    int truth = who.is_none() ? 0 : PyObject_IsTrue(who.ptr());
    if (truth < 0) nb::raise_python_error();
    return truth ? who : nb::borrow(keys.empty);
}

nb::object Messages::agent(size_t i) const { return get_attribute(event(i).ptr(), keys.agent); }

const text::Lowered& Messages::lower(size_t i) {
    const size_t stretch = i >> stretch_bits;
    if (stretch >= folded_.size()) folded_.resize(stretch + 1);
    if (!folded_[stretch])  // the last stretch ends with the trace
        folded_[stretch] = std::make_unique<text::Lowered[]>(std::min(stretch_size, size_ - (i & ~(stretch_size - 1))));
    text::Lowered& slot = folded_[stretch][i & (stretch_size - 1)];
    if (!slot.ascii.data() && !slot.wide) {
        nb::object keep;
        slot = text::lower(content(i), arena_, keep);
        if (keep.is_valid()) wide_.push_back(std::move(keep));
    }
    return slot;
}

const text::Lowered& Messages::lower_now(size_t i) {
    now_at_ = SIZE_MAX;  // a lowering that raises leaves no text behind
    nb::object keep;
    now_ = text::lower(content(i), now_bytes_, keep);
    now_wide_ = std::move(keep);
    now_at_ = i;
    return now_;
}

Messages::Name Messages::name(nb::handle name) {
    PyObject* p = name.ptr();
    auto& recent = recent_[(reinterpret_cast<uintptr_t>(p) >> 4) & 15];
    if (recent.first == p) return recent.second;
    Name found = no_name;
    if (text::is_text(name)) {
        // The text's own hash, never a subclass's __hash__: no interpreter code runs here.
        Py_hash_t hash = PyUnicode_Type.tp_hash(p);
        if (hash == -1) nb::raise_python_error();
        auto [from, to] = by_hash_.equal_range(hash);
        for (; from != to && found == no_name; ++from)
            if (text::equal(table_[from->second - 2], name)) found = from->second;
        if (found == no_name) {
            table_.push_back(nb::borrow(name));
            found = static_cast<Name>(table_.size() + 1);
            by_hash_.emplace(hash, found);
        }
    } else {
        table_.push_back(nb::borrow(name));  // kept, so it may be remembered by its address
        recent = {p, found};
        return found;
    }
    if (table_[found - 2].ptr() == p) recent = {p, found};
    return found;
}

Messages::Names& Messages::names_of(size_t i) {
    if (i < names_.size()) return names_[i];
    if (i == names_at_) return names_now_;
    if (names_at_ != SIZE_MAX && i < names_at_) {  // the walk comes back
        names_.resize(names_at_ + 1);
        names_[names_at_] = names_now_;
        names_at_ = SIZE_MAX;
        return names_[i];
    }
    names_now_ = {};
    names_at_ = i;
    return names_now_;
}

Messages::Name Messages::read_name(size_t i, Name Names::* which) {
    // Reading a name runs no code that can reach this snapshot, so the slot stays where it is.
    Name& slot = names_of(i).*which;
    if (!slot) {
        nb::object text = which == &Names::sender ? sender(i) : which == &Names::data_sender ? data_sender(i) : receiver(i);
        slot = name(text);
    }
    return slot;
}

bool might_hold(nb::handle text, std::span<const text::Needle> needles) {
    try {
        return text::first_in(text, needles) >= 0;
    } catch (nb::python_error&) {
        return true;
    }
}

Trimmed trimmed(const Messages& messages, size_t i) {
    nb::object content = messages.content(i);
    text::Span span = text::trim(content);
    return {std::move(content), span};
}

nb::handle key(const char* text) {
    // Filled only under the interpreter lock; each text is interned once and kept for the process.
    static std::unordered_map<std::string, PyObject*> made;
    auto [at, fresh] = made.try_emplace(text, nullptr);
    if (fresh) {
        PyObject* interned = PyUnicode_InternFromString(text);
        if (!interned) {
            made.erase(at);
            nb::raise_python_error();
        }
        at->second = interned;
    }
    return at->second;
}

nb::object lookup(nb::handle mapping, nb::handle key) { return params::find(mapping, key); }

Py_ssize_t Messages::longest_content() const {
    if (longest_ != not_measured) return longest_;
    Py_ssize_t longest = 0;
    for (size_t i = 0; i < size_ && longest != unbounded; ++i) {
        // Read apart from the walk's own slots, so that a walk in progress is left as it stands.
        nb::object data = get_attribute(event(i).ptr(), keys.data);
        nb::object content = lookup(data, keys.content);
        if (!content.is_valid()) continue;
        longest = text::is_text(content) ? std::max(longest, PyUnicode_GET_LENGTH(content.ptr())) : unbounded;
    }
    return longest_ = longest;
}

nb::object searchable_text(const Messages& messages, nb::handle value) {
    // Below this length a text is made at once: measuring first would only add to its cost.
    constexpr Py_ssize_t small = 1 << 16;
    if (!measure::measured_part_by_part(value)) return text::plain(value);
    Py_ssize_t length = measure::text_length(value, small);
    if (length == measure::unknown || length <= small) return text::plain(value);
    // Lowering makes no text shorter and a text at most twice as long ('İ' becomes two code
    // points), so a needle longer than twice the longest content is in no message.
    const Py_ssize_t longest = messages.longest_content();
    if (longest == Messages::unbounded || longest > PY_SSIZE_T_MAX / 2) return text::plain(value);
    length = measure::text_length(value, 2 * longest);
    if (length == measure::unknown || length <= 2 * longest) return text::plain(value);
    return {};
}
}  // namespace checkers
