// The macro set's string pool (see macro_set.h): texts are bump-allocated
// from hunks that double in size and are only ever freed all together.
//
// Invariants: hunks [0, nHunk] hold memory, later slots are empty; a hunk's
// memory never moves once handed out (growing the slot array copies the
// slot records only, and a hunk is never reallocated), so every pointer the
// pool gave stays valid until clear().
#include "varkel_utils/config/macro_set.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "varkel_utils/log/fatal_error.h"

namespace {

const int kFirstHunkSize = 4096;
const int kRefillFirstHunkSize = 16384;

char* new_hunk_memory(int size) {
    char* pb = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (pb == nullptr) VARKEL_FATAL("Out of memory!");
    return pb;
}

// Doubling saturates at INT_MAX, because the sizes are signed ints and 2 * 1073741824 would
// overflow.
int doubled(int size) { return size > INT_MAX / 2 ? INT_MAX : size * 2; }

}  // namespace

// Carves the block from the current hunk only, opening a larger one when the rest is too short.
// The length is rounded up to a multiple of align, which must be a power of two for the mask to
// work. A zero or negative length, or one that rounds past INT_MAX, gives null.
char* StringPool::allocate(int len, int align) {
    if (len == 0) return nullptr;
    if (align < 2) align = 1;
    // The sum is taken in 64 bits so that a length near INT_MAX cannot wrap. For len 10 and align
    // 8 it is 17 & ~7 = 16.
    const long long wide = (static_cast<long long>(len) + align - 1) & ~static_cast<long long>(align - 1);
    if (wide <= 0 || wide > INT_MAX) return nullptr;
    const int rounded = static_cast<int>(wide);

    if (cMaxHunks == 0) {
        hunks = static_cast<Hunk*>(std::calloc(1, sizeof(Hunk)));
        if (hunks == nullptr) VARKEL_FATAL("Out of memory!");
        cMaxHunks = 1;
        nHunk = 0;
        hunks[0].size = std::max(rounded, kFirstHunkSize);
        hunks[0].pb = new_hunk_memory(hunks[0].size);
    }

    Hunk* ph = &hunks[nHunk];
    if (ph->size - ph->used < rounded) {
        if (ph->pb == nullptr) {
            int want = nHunk == 0 ? kRefillFirstHunkSize : doubled(hunks[nHunk - 1].size);
            ph->size = std::max(rounded, want);
            ph->used = 0;
            ph->pb = new_hunk_memory(ph->size);
        } else {
            // The slot array doubles from 1 to 2 to 4 and so on.
            if (nHunk + 1 >= cMaxHunks) {
                VARKEL_ASSERT_AS(nHunk + 1 == cMaxHunks, "this->nHunk+1 == this->cMaxHunks");
                // Only the slot records move; the hunks they point at stay.
                int slots = cMaxHunks * 2;
                Hunk* grown = static_cast<Hunk*>(std::realloc(hunks, sizeof(Hunk) * static_cast<size_t>(slots)));
                if (grown == nullptr) VARKEL_FATAL("Out of memory!");
                // New slots must read as empty, since clear() frees the pb of each slot and the
                // other walks skip a null pb.
                std::memset(static_cast<void*>(grown + cMaxHunks), 0,
                            sizeof(Hunk) * static_cast<size_t>(slots - cMaxHunks));
                hunks = grown;
                cMaxHunks = slots;
                // realloc may have moved the array, so the old ph can dangle.
                ph = &hunks[nHunk];
            }
            if (ph->size - ph->used < rounded) {
                // The tail of the full hunk is given up. With 4000 of 4096 bytes used, a request
                // for 200 opens a hunk of 8192, and a request for 10000 opens one of exactly
                // 10000.
                int want = doubled(ph->size);
                ++nHunk;
                ph = &hunks[nHunk];
                ph->size = std::max(rounded, want);
                ph->used = 0;
                ph->pb = new_hunk_memory(ph->size);
            }
        }
    }

    char* block = ph->pb + ph->used;
    if (rounded > len) std::memset(block + len, 0, static_cast<size_t>(rounded - len));
    ph->used += rounded;
    return block;
}

// The copy includes the terminator. Empty text takes no pool space and yields a shared static
// string, for which contains() answers false.
const char* StringPool::insert(const char* text) {
    static const char kEmpty[] = "";
    if (text == nullptr) return nullptr;
    if (*text == '\0') return kEmpty;
    size_t n = std::strlen(text) + 1;
    if (n > static_cast<size_t>(INT_MAX)) return nullptr;
    char* copy = allocate(static_cast<int>(n), 1);
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

void* StringPool::insert(const void* data, int len) {
    if (data == nullptr || len <= 0) return nullptr;
    char* copy = allocate(len, 1);
    if (copy != nullptr) std::memcpy(copy, data, static_cast<size_t>(len));
    return copy;
}

void StringPool::clear() {
    for (int i = 0; i < cMaxHunks; ++i) std::free(hunks[i].pb);
    std::free(hunks);
    hunks = nullptr;
    nHunk = 0;
    cMaxHunks = 0;
}

// Empties the pool but keeps one hunk, so refilling needs fewer allocations. Hunks of 4096, 8192
// and 16384 leave the last one in slot 0. Pointers handed out earlier must no longer be used, even
// those into the kept hunk, whose bytes are given out again.
void StringPool::clear_keeping_largest() {
    int keep = -1;
    for (int i = 0; i < cMaxHunks; ++i) {
        if (hunks[i].pb != nullptr && (keep < 0 || hunks[i].size > hunks[keep].size)) keep = i;
    }
    if (keep < 0) {
        clear();
        return;
    }
    // This copy holds the only pointer to the kept memory once the loop overwrites its slot.
    Hunk kept = hunks[keep];
    for (int i = 0; i < cMaxHunks; ++i) {
        if (i != keep) std::free(hunks[i].pb);
        hunks[i] = Hunk();
    }
    kept.used = 0;
    hunks[0] = kept;
    nHunk = 0;
}

// The used count includes alignment padding, and the free count includes tails of earlier hunks
// that allocate() does not return to.
int StringPool::usage(int& hunk_count, int& free_bytes) const {
    int used = 0;
    hunk_count = 0;
    free_bytes = 0;
    for (int i = 0; i < cMaxHunks; ++i) {
        if (hunks[i].pb == nullptr) continue;
        ++hunk_count;
        used += hunks[i].used;
        free_bytes += hunks[i].size - hunks[i].used;
    }
    return used;
}

void StringPool::compact(int keep_free) {
    int want = keep_free > 0 ? keep_free : 0;
    for (int i = 0; i < cMaxHunks; ++i) {
        Hunk& h = hunks[i];
        if (h.pb == nullptr) continue;
        int free_bytes = h.size - h.used;
        if (free_bytes <= 32) continue;
        want = want > free_bytes ? want - free_bytes : 0;
        if (free_bytes - want > 32) h.size = h.used;
    }
}

// Only the handed-out part of a hunk counts, so a pointer to its unused tail is not contained.
bool StringPool::contains(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (int i = 0; i < cMaxHunks; ++i) {
        const Hunk& h = hunks[i];
        if (h.pb != nullptr && c >= h.pb && c < h.pb + h.used) return true;
    }
    return false;
}

// Rolls the current hunk back to p, giving up the block at p too: with p at offset 100 and 300
// bytes used, 100 remain used. A pointer into an earlier hunk or outside the pool changes nothing.
void StringPool::free_everything_after(const void* p) {
    if (cMaxHunks == 0) return;
    Hunk& h = hunks[nHunk];
    const char* c = static_cast<const char*>(p);
    if (h.pb != nullptr && c >= h.pb && c < h.pb + h.used) h.used = static_cast<int>(c - h.pb);
}

// Allocating and rolling back at once leaves a current hunk with at least len contiguous free
// bytes, so following allocations that fit in them together open no new hunk.
void StringPool::reserve(int len) {
    char* p = allocate(len, 1);
    if (p != nullptr) free_everything_after(p);
}
