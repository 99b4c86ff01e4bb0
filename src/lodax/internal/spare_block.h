// lodax::SpareBlockAllocator, the allocator of a record's attribute table
// arrays: it keeps the last large block freed on each thread, per element
// type, and hands it to the next request it is large enough for.
//
// Records read one after another and freed as they are read make the same
// few large requests again and again.  glibc's allocator answers every
// request of a kilobyte or more, while small freed blocks wait in its fast
// lists, by sorting all of those first; kept aside, the large block never
// reaches it, and the small blocks of the last record serve the next one
// straight from the fast lists.
//
// Inside a reader's node-storage scope a table's arrays of up to 4 KB (a
// quarter of the smallest storage block) are placed in node storage with
// the record's nodes instead: a list of records read and kept, then freed
// together (what a Python list of parsed records is), otherwise leaves
// glibc thousands of small blocks to sort at each table's large request.
//
// Invariants: a thread holds at most one spare block per element type,
// never smaller than kSmallest bytes and freed when the thread ends.
// Heap blocks come from and go back to ::operator new and ::operator
// delete at 16-byte alignment, so a block may be freed by a thread other
// than the one that made it, and an array in node storage (8 bytes past a
// multiple of 16) goes back there.
#ifndef LODAX_SPARE_BLOCK_H
#define LODAX_SPARE_BLOCK_H

#include <cstddef>
#include <new>

#include "lodax/node_storage.h"

namespace lodax {

namespace spare_block_detail {

// Heap blocks start at a multiple of 16, which is how they are told apart
// from arrays placed in node storage (see node_storage.h).
inline void FreeBlock(void* block) { ::operator delete (block, std::align_val_t{16}); }

// Trivially destructible, so it stays usable while the thread's other
// objects (a record among them) are destroyed after the release below.
struct Spare {
    void* block;
    size_t bytes;
    bool closed;
};

template <typename Tag>
struct Holder {
    static Spare& Get() {
        static thread_local Spare spare = {nullptr, 0, false};
        return spare;
    }
    // Frees the spare when the thread ends; from then on blocks are freed.
    // Made where control passes, so its end is registered for certain.
    static void FreeAtThreadEnd() {
        struct Release {
            ~Release() {
                Spare& spare = Get();
                FreeBlock(spare.block);
                spare.block = nullptr;
                spare.closed = true;
            }
        };
        static thread_local Release release;
        (void)release;
    }
};

}  // namespace spare_block_detail

template <typename T>
class SpareBlockAllocator {
public:
    using value_type = T;
    // Requests below this go to the allocator's own small lists anyway.
    static const size_t kSmallest = 1024;
    static constexpr std::align_val_t kAlignment{16};

    SpareBlockAllocator() = default;
    template <typename U>
    SpareBlockAllocator(const SpareBlockAllocator<U>&) {}

    T* allocate(size_t count) {
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = count * sizeof(T);
        if (void* stored = node_storage::AllocateArray(bytes)) return static_cast<T*>(stored);
        spare_block_detail::Spare& spare = Holder::Get();
        // A spare far larger than asked for is left for a request its size.
        if (spare.block && spare.bytes >= bytes && spare.bytes / 2 <= bytes) {
            void* block = spare.block;
            spare.block = nullptr;
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(bytes, kAlignment));
    }

    void deallocate(T* block, size_t count) {
        if (node_storage::InStorage(block)) {
            node_storage::ReleaseStored(block);
            return;
        }
        const size_t bytes = count * sizeof(T);
        spare_block_detail::Spare& spare = Holder::Get();
        if (bytes >= kSmallest && !spare.closed) {
            if (!spare.block) Holder::FreeAtThreadEnd();
            spare_block_detail::FreeBlock(spare.block);
            spare.block = block;
            spare.bytes = bytes;
            return;
        }
        spare_block_detail::FreeBlock(block);
    }

    friend bool operator==(const SpareBlockAllocator&, const SpareBlockAllocator&) { return true; }
    friend bool operator!=(const SpareBlockAllocator&, const SpareBlockAllocator&) { return false; }

private:
    using Holder = spare_block_detail::Holder<T>;
};

}  // namespace lodax

#endif
