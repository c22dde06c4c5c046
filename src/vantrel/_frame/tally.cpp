// tally.cpp: counting texts by value, as a dict keyed by str counts them, without a text object per entry.
#include "vantrel/_frame/tally.h"

#include <cstring>

#include "vantrel/_frame/text.h"

namespace tally {
namespace {
/// A quick hash of a text's bytes and kind, eight bytes at a time.
uint64_t hash_of(int kind, std::string_view bytes) {
    constexpr uint64_t mul = 0x9E3779B97F4A7C15ull;
    uint64_t h = static_cast<uint64_t>(bytes.size()) * mul ^ static_cast<uint64_t>(kind);
    const char* p = bytes.data();
    size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * mul;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * mul;
    return h ^ (h >> 32);
}
}  // namespace

void Texts::grow() {
    std::vector<uint32_t> wider(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = wider.size() - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
        size_t at = entries_[e].hash & mask;
        while (wider[at]) at = (at + 1) & mask;
        wider[at] = static_cast<uint32_t>(e + 1);
    }
    slots_.swap(wider);
}

size_t Texts::add(int kind, std::string_view bytes) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t h = hash_of(kind, bytes);
    const size_t mask = slots_.size() - 1;
    size_t at = h & mask;
    for (; slots_[at]; at = (at + 1) & mask) {
        Entry& e = entries_[slots_[at] - 1];
        if (e.hash == h && e.kind == kind && e.bytes == bytes) {
            ++e.count;
            return slots_[at] - 1;
        }
    }
    entries_.push_back({kind, bytes, h, 1});
    slots_[at] = static_cast<uint32_t>(entries_.size());
    return entries_.size() - 1;
}

size_t Texts::add(std::string_view ascii) { return add(PyUnicode_1BYTE_KIND, ascii); }

size_t Texts::add_copy(std::string_view ascii) {
    const size_t before = entries_.size();
    const size_t entry = add(PyUnicode_1BYTE_KIND, ascii);
    if (entries_.size() != before) {
        copies_.push_back(std::make_unique_for_overwrite<char[]>(ascii.size()));
        std::memcpy(copies_.back().get(), ascii.data(), ascii.size());
        entries_[entry].bytes = std::string_view(copies_.back().get(), ascii.size());
    }
    return entry;
}

size_t Texts::add(nb::handle s) {
    if (!text::is_text(s)) {
        PyErr_Format(PyExc_TypeError, "expected a str, got '%s'", Py_TYPE(s.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject* p = s.ptr();
    const int kind = PyUnicode_KIND(p);
    const std::string_view bytes(static_cast<const char*>(PyUnicode_DATA(p)),
                                 static_cast<size_t>(PyUnicode_GET_LENGTH(p)) * static_cast<size_t>(kind));
    const size_t before = entries_.size();
    const size_t entry = add(kind, bytes);
    // A new entry's key points into the text, so the text must live as long as the entry.
    if (entries_.size() != before) kept_.push_back(nb::borrow(s));
    return entry;
}
}  // namespace tally
