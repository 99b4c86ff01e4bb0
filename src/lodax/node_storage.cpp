// Node storage: the per-thread filler that places nodes in blocks, the
// block counts and the spare block each thread keeps.
//
// Invariants: those of node_storage.h.  A thread's filler state is plain
// data, so it stays readable while the thread's other objects are
// destroyed after its release below; from then on nodes come from the heap
// and dead blocks are freed at once.
#include "lodax/node_storage.h"

#include <atomic>
#include <new>

namespace lodax {

namespace {

// A block holds a few records' nodes, small enough that a node kept long
// after its record pins little.  Records freed one by one before the next
// is read keep a thread on its spare and the smallest blocks, which stay
// in the processor's caches; records kept by the thousand take a new block
// from the heap each time, so each such block is twice the one before it,
// up to the largest, and the heap is asked less often.
const size_t kSmallestBlockBytes = 16384;
const size_t kLargestBlockBytes = 65536;
// Nodes larger than this (none of the usual ones) come from the heap.
const size_t kLargestStored = 512;
// Attribute tables up to this size (records of some eighty attributes)
// are placed too; a larger one would leave too much of a block unused
// when it does not fit in what is left of it.
const size_t kLargestStoredArray = kSmallestBlockBytes / 4;
// Held by the thread that places nodes in a block, so that frees of nodes
// placed earlier never bring the count to zero meanwhile.
const int64_t kFillerBias = int64_t{1} << 40;

struct Block {
    std::atomic<int64_t> live;
    size_t bytes;
    // The thread holding back the counting of this block's nodes (by its
    // thread pointer), 0 for none; and the nodes held back, touched only by
    // that thread while it holds them.
    std::atomic<uintptr_t> holder{0};
    int64_t held = 0;
};

// The calling thread's pointer: unique among the threads alive and read
// in one step.  0 where it is not known, which leaves nodes counted one
// by one.
inline uintptr_t ThreadPointer() {
    uintptr_t pointer = 0;
#if defined(__x86_64__) && defined(__linux__)
    // The thread control block begins with its own address.
    asm("mov %%fs:0, %0" : "=r"(pointer));
#elif defined(__aarch64__) && defined(__linux__)
    asm("mrs %0, tpidr_el0" : "=r"(pointer));
#endif
    return pointer;
}

Block* BlockOf(const void* node) { return *(reinterpret_cast<Block* const*>(node) - 1); }

// Counts `nodes` given back against the block, freeing it at zero.
void Drop(Block* block, int64_t nodes);

struct Filler {
    char* cursor;
    char* limit;
    Block* block;
    int64_t placed;     // nodes placed in block, not yet added to its count
    Block* spare;       // a dead block kept for the next one needed
    size_t next_bytes;  // the size of the next block taken from the heap
    int scopes;
    bool released;
    bool closed;
};

// In a shared library (the Python modules) the address of a thread-local
// object is a call into the dynamic linker, which the compiler would
// rather make again than keep the address: it is hidden from it, so a
// node placed costs one call.
Filler& ThreadFiller() {
    static thread_local Filler filler = {nullptr, nullptr, nullptr, 0, nullptr, kSmallestBlockBytes, 0, false, false};
    Filler* address = &filler;
    asm("" : "+r"(address));
    return *address;
}

std::atomic<int64_t> g_blocks_held{0};

void ReleaseAtThreadEnd();

void DeleteBlock(void* memory) {
    if (!memory) return;
    g_blocks_held.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(memory);
}

void FreeBlock(Block* block) {
    Filler& filler = ThreadFiller();
    // Only a block of the smallest size is kept: a thread holds at most
    // that much once its records are gone.
    if (!filler.closed && !filler.spare && block->bytes == kSmallestBlockBytes) {
        // A thread that only deletes nodes (it never placed any) keeps a
        // spare too, which its end must give back.
        if (!filler.released) {
            filler.released = true;
            ReleaseAtThreadEnd();
        }
        filler.spare = block;
        return;
    }
    DeleteBlock(block);
}

void Drop(Block* block, int64_t nodes) {
    if (block->live.fetch_sub(nodes, std::memory_order_acq_rel) == nodes) FreeBlock(block);
}

// The filler stops placing nodes in its block: the nodes placed replace
// the bias in the block's count.
void LeaveBlock(Filler& filler) {
    if (!filler.block) return;
    const int64_t change = filler.placed - kFillerBias;
    Block* block = filler.block;
    filler.block = nullptr;
    filler.cursor = filler.limit = nullptr;
    filler.placed = 0;
    if (block->live.fetch_add(change, std::memory_order_acq_rel) + change == 0) FreeBlock(block);
}

void ReleaseAtThreadEnd() {
    struct Release {
        ~Release() {
            Filler& filler = ThreadFiller();
            filler.closed = true;
            LeaveBlock(filler);
            DeleteBlock(filler.spare);
            filler.spare = nullptr;
        }
    };
    static thread_local Release release;
    (void)release;
}

// The filler's spare, or a new block from the heap; null when memory runs
// out.
Block* TakeBlock(Filler& filler) {
    if (Block* spare = filler.spare) {
        filler.spare = nullptr;
        filler.next_bytes = kSmallestBlockBytes;
        return spare;
    }
    const size_t bytes = filler.next_bytes;
    void* memory = ::operator new(bytes, std::nothrow);
    if (!memory) return nullptr;
    g_blocks_held.fetch_add(1, std::memory_order_relaxed);
    filler.next_bytes = bytes < kLargestBlockBytes ? bytes * 2 : bytes;
    Block* block = new (memory) Block;
    block->bytes = bytes;
    return block;
}

// Out of line: placing a node stays a few instructions.
__attribute__((noinline)) bool NextBlock(Filler& filler) {
    LeaveBlock(filler);
    Block* block = TakeBlock(filler);
    if (!block) return false;
    if (!filler.released) {
        filler.released = true;
        ReleaseAtThreadEnd();
    }
    block->live.store(kFillerBias, std::memory_order_relaxed);
    char* start = reinterpret_cast<char*>(block);
    // Each node's room starts at a multiple of 16 with the block's address,
    // the node 8 bytes further.
    uintptr_t first = reinterpret_cast<uintptr_t>(start + sizeof(Block));
    first = (first + 15) & ~uintptr_t{15};
    filler.block = block;
    filler.cursor = reinterpret_cast<char*>(first);
    filler.limit = start + block->bytes;
    filler.placed = 0;
    return true;
}

// The next room of the filler's block, or of a new one; null when memory
// runs out.
void* Place(Filler& filler, size_t bytes) noexcept {
    const size_t room = (bytes + sizeof(Block*) + 15) & ~size_t{15};
    if (static_cast<size_t>(filler.limit - filler.cursor) < room) {
        if (!NextBlock(filler)) return nullptr;
    }
    char* slot = filler.cursor;
    filler.cursor += room;
    ++filler.placed;
    *reinterpret_cast<Block**>(slot) = filler.block;
    return slot + sizeof(Block*);
}

void* HeapNode(size_t bytes) noexcept { return ::operator new (bytes, std::align_val_t{16}, std::nothrow); }

}  // namespace

NodeStorageScope::NodeStorageScope() { ++ThreadFiller().scopes; }

NodeStorageScope::~NodeStorageScope() { --ThreadFiller().scopes; }

NodeStoragePause::NodeStoragePause() : scopes_(ThreadFiller().scopes) { ThreadFiller().scopes = 0; }

NodeStoragePause::~NodeStoragePause() { ThreadFiller().scopes = scopes_; }

NodeReleaseBatch::NodeReleaseBatch(const void* node) noexcept {
    const uintptr_t self = ThreadPointer();
    if (!node || !node_storage::InStorage(node) || self == 0) return;
    Block* block = BlockOf(node);
    uintptr_t none = 0;
    // The live node keeps the block alive until the batch ends.
    if (block->holder.compare_exchange_strong(none, self, std::memory_order_acquire)) {
        block_ = block;
    }
}

NodeReleaseBatch::~NodeReleaseBatch() {
    if (!block_) return;
    Block* block = static_cast<Block*>(block_);
    const int64_t nodes = block->held;
    block->held = 0;
    block->holder.store(0, std::memory_order_release);
    if (nodes > 0) Drop(block, nodes);
}

namespace node_storage {

void* Allocate(size_t bytes) noexcept {
    Filler& filler = ThreadFiller();
    if (filler.scopes <= 0 || filler.closed || bytes > kLargestStored) return HeapNode(bytes);
    void* node = Place(filler, bytes);
    return node ? node : HeapNode(bytes);
}

void* AllocateArray(size_t bytes) noexcept {
    Filler& filler = ThreadFiller();
    if (filler.scopes <= 0 || filler.closed || bytes > kLargestStoredArray) return nullptr;
    return Place(filler, bytes);
}

void ReleaseStored(void* node) noexcept {
    Block* block = BlockOf(node);
    const uintptr_t holder = block->holder.load(std::memory_order_relaxed);
    if (holder != 0 && holder == ThreadPointer()) {
        ++block->held;
        return;
    }
    Drop(block, 1);
}

void ReleaseHeap(void* node) noexcept { ::operator delete (node, std::align_val_t{16}); }

int64_t BlocksHeld() { return g_blocks_held.load(std::memory_order_relaxed); }

}  // namespace node_storage

}  // namespace lodax
