// arena.cpp: scratch memory for one check, reused by the thread's next check within a bound.
#include "vantrel/_frame/arena.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace text {
namespace {
/// The size of a scratch block; a larger piece gets a block of its own size.
constexpr size_t arena_block = 1024 * 1024;

/// What a thread keeps for its next check once its last arena ends: every compiled module has
/// its own blocks, so a check over a long trace would otherwise leave all it used in each module
/// that ever ran one. Enough for a check of tens of thousands of messages to take no fresh pages;
/// blocks past this total are given back.
constexpr size_t kept_bytes = 16 * arena_block;

/// The thread's scratch blocks and how far the innermost arena has used them.
struct Blocks {
    std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks;  // memory and its size
    size_t block = 0, offset = 0;
};
thread_local Blocks scratch;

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
}  // namespace

Arena::Arena() : pool_(&scratch), block_(scratch.block), offset_(scratch.offset) {}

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
