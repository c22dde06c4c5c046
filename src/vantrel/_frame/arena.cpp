// arena.cpp: scratch memory for one check, reused by the thread's next check within a bound.
#include "vantrel/_frame/arena.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace text {
namespace {
/// The size of a scratch block; a larger piece gets a block of its own size.
constexpr size_t arena_block = 1024 * 1024;

/// What a thread keeps for its next check once its last arena ends, for every module together:
/// enough for a check of a hundred thousand messages to take no fresh pages. Blocks past this
/// total are given back.
constexpr size_t kept_bytes = 16 * arena_block;

/// The thread's scratch blocks and how far the innermost arena has used them.
struct Blocks {
    std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks;  // memory and its size
    size_t block = 0, offset = 0;
};

/// Gives back what the bound does not keep; called when no arena of the thread is left.
void trim(Blocks& pool) {
    size_t kept = 0, k = 0;
    for (auto& [memory, capacity] : pool.blocks) {
        if (kept + capacity > kept_bytes) continue;
        kept += capacity;
        pool.blocks[k++] = {std::move(memory), capacity};
    }
    pool.blocks.resize(k);
}

// Every compiled module links its own copy of the frame, so blocks kept in a plain thread-local
// would be kept once per module that ever ran a check. One module's thread-local serves them
// all instead: the first module to need scratch memory publishes its reader in the interpreter's
// dict, and every module, itself included, asks that reader for the thread's blocks. Compiled
// modules are never unloaded, so the reader stays valid for the life of the process.
thread_local Blocks blocks_here;
Blocks* read_blocks_here() { return &blocks_here; }

/// What the interpreter's dict holds: the reader of one module's thread-local blocks.
struct Shared {
    Blocks* (*read)();
};
constexpr Shared shared_here{read_blocks_here};
constexpr const char* shared_name = "vantrel._frame.arena.Shared";

/// The reader this module uses, found once (under the interpreter lock).
const Shared* shared = nullptr;

const Shared* find_shared() {
    PyObject* pending = PyErr_GetRaisedException();  // an error already raised is left as it was
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject* key = dict ? PyUnicode_InternFromString(shared_name) : nullptr;
    const Shared* found = nullptr;
    if (key) {
        PyObject* held = nullptr;
        if (PyDict_GetItemRef(dict, key, &held) > 0) {
            found = static_cast<const Shared*>(PyCapsule_GetPointer(held, shared_name));
        } else if (!PyErr_Occurred()) {
            PyObject* capsule = PyCapsule_New(const_cast<Shared*>(&shared_here), shared_name, nullptr);
            if (capsule && PyDict_SetItem(dict, key, capsule) == 0) found = &shared_here;
            Py_XDECREF(capsule);
        }
        Py_XDECREF(held);
        Py_DECREF(key);
    }
    PyErr_Clear();  // whatever failed, this module keeps its own blocks
    PyErr_SetRaisedException(pending);
    return found ? found : &shared_here;
}

Blocks& thread_blocks() {
    if (!shared) shared = find_shared();
    return *shared->read();
}
}  // namespace

Arena::Arena() {
    Blocks& pool = thread_blocks();
    pool_ = &pool;
    block_ = pool.block;
    offset_ = pool.offset;
}

Arena::Arena(Arena&& other) noexcept : pool_(other.pool_), block_(other.block_), offset_(other.offset_) {
    other.owner_ = false;
}

Arena::~Arena() {
    if (!owner_) return;
    Blocks& pool = *static_cast<Blocks*>(pool_);
    pool.block = block_;
    pool.offset = offset_;
    if (block_ == 0 && offset_ == 0) trim(pool);
}

char* Arena::take(size_t size) {
    Blocks& pool = *static_cast<Blocks*>(pool_);  // the thread's blocks, found once per arena
    constexpr size_t align = alignof(std::max_align_t);
    const size_t need = (size + slack + align - 1) / align * align;
    for (;;) {
        if (pool.block < pool.blocks.size()) {
            auto& [memory, capacity] = pool.blocks[pool.block];
            if (pool.offset + need <= capacity) {
                char* out = memory.get() + pool.offset;
                pool.offset += need;
                return out;
            }
            if (pool.offset == 0) {  // an unused block too small for this piece: make it bigger
                memory = std::make_unique_for_overwrite<char[]>(need);
                capacity = need;
                continue;
            }
            ++pool.block;
            pool.offset = 0;
            continue;
        }
        const size_t capacity = std::max(arena_block, need);
        pool.blocks.emplace_back(std::make_unique_for_overwrite<char[]>(capacity), capacity);
        pool.offset = 0;
    }
}
}  // namespace text
