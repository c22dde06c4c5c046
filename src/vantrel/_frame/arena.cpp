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

/// The thread's blocks: one set for every compiled module, since the frame is one library they all link.
thread_local Blocks blocks_here;

Blocks& thread_blocks() { return blocks_here; }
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
