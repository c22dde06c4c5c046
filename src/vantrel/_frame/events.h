// events.h: a trace's full event list (messages and state changes alike), as one check reads it.
//
// One checker reads it today (no_wipeback). It stays in the frame because it reads events with
// raw C-API calls, which live in the library alone, and because it keeps the frame's rule that a
// check walks its own snapshot: the next check that reads state changes takes it as it is.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace nb = nanobind;

namespace events {
/// The check's own snapshot of `trace.events`: it holds a strong reference to every event, so the
/// handles it gives out stay valid for the whole call whatever interpreter code runs meanwhile (a
/// recorder appending to the trace, an event whose attribute runs code).
class Events {
  public:
    /// A snapshot of `trace.events`, any iterable, read once.
    explicit Events(nb::handle trace);
    /// A snapshot of the events of `trace.events` that may be `type` events of `agent` (texts),
    /// for a check that reads no other: an event whose fields `recording::Reader` reads is left out
    /// when they show it is not one; every other event is kept for the walk to judge.
    Events(nb::handle trace, nb::handle type, nb::handle agent);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    /// How many events the snapshot holds.
    size_t size() const { return events_.size(); }
    /// Event `i` itself (for evidence), owned by the snapshot: valid for the whole call.
    nb::handle event(size_t i) const { return held(i); }
    /// True when event `i`'s `type` is the text `type` and its own `agent` exactly the text `agent`;
    /// an event's `agent` of None never matches.
    bool owned(size_t i, nb::handle type, nb::handle agent) const;
    /// Data key `key` of event `i`, or an invalid object when the data has no such key.
    nb::object field(size_t i, nb::handle key) const;
    /// Lets go of event `i` while it is still in the cache, for a walk that is done with it; asking
    /// for it again (its event, type, agent or data) raises RuntimeError, so no check reads a stand-in.
    void release(size_t i) { Py_CLEAR(events_[i]); }

  private:
    /// Event `i`, or RuntimeError when a walk has let go of it.
    PyObject* held(size_t i) const {
        if (!events_[i]) [[unlikely]]
            refuse_released(i);
        return events_[i];
    }
    [[noreturn]] static void refuse_released(size_t i);
    /// One strong reference per event, in trace order.
    std::vector<PyObject*> events_;
    // Interned for the life of the process.
    nb::handle type_key_, agent_key_, data_key_;
};
}  // namespace events
