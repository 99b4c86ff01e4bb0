// lodax::AttrTable, a record's attribute table: names to expressions, found
// ignoring ASCII letter case.  Matching asks it several times for every
// name in a requirement, so a lookup is one hash already at hand (see
// AttrNameHash), a masked index and, as a rule, one compare.
//
// Invariants: entries_ holds the pairs densely and is what iteration walks;
// erasing moves the last entry into the hole, so the order is the
// insertion order only until the first erase.  slots_ is empty or a power
// of two long and at most three quarters full; a slot is free (index 0) or
// holds an entry's index plus one and the entry's hash, placed by linear
// probing from the hash's home slot with no free slot between (erasing
// shifts the run back rather than leaving markers).  Two names are the same
// when they agree, ignoring ASCII case, up to the first NUL or end of each,
// which is what the hash covers too, so the same names hash alike.  The
// table stores expression pointers and owns none of them.
#ifndef LODAX_ATTR_TABLE_H
#define LODAX_ATTR_TABLE_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lodax/internal/spare_block.h"
#include "platform/ascii_text.h"

namespace lodax {

class ExprTree;

// The bits of a word's low n bytes, n below eight.
inline uint64_t AttrNameLowBytes(uint32_t n) { return (uint64_t{1} << (8 * n)) - 1; }

// The bytes of name[from, size) (fewer than eight, and no NUL among them
// unless `nul` is set), the rest of the word cleared, in memory order; how
// many come before the first NUL goes to `taken`.  Reads only within
// name[0, size) when size is eight or more, else the word at name, which a
// std::string's buffer always holds (at least sixteen bytes).  The word's
// first byte is its lowest: little-endian machines only.
inline uint64_t AttrNameTail(const char* name, size_t from, size_t size, uint32_t& taken) {
    const uint64_t kOnes = 0x0101010101010101ULL;
    const uint64_t kHigh = 0x8080808080808080ULL;
    const size_t count = size - from;
    uint64_t word;
    if (count >= 8) {
        std::memcpy(&word, name + from, 8);  // a word holding a NUL
    } else if (size >= 8) {
        // The last eight bytes, shifted down past those already taken.
        std::memcpy(&word, name + size - 8, 8);
        word >>= 8 * (8 - count);
    } else {
        std::memcpy(&word, name, 8);
    }
    // Bytes past the first NUL may be flagged too; the lowest flag is exact.
    const uint64_t nul = (word - kOnes) & ~word & kHigh;
    size_t bytes = count < 8 ? count : 8;
    if (nul != 0) {
        const size_t first = static_cast<size_t>(__builtin_ctzll(nul)) / 8;
        if (first < bytes) bytes = first;
    }
    taken = static_cast<uint32_t>(bytes);  // at most seven: a whole word holds a NUL
    return word & AttrNameLowBytes(taken);
}

// A name's hash ignoring ASCII case, over the characters before its first
// NUL, whose number goes to `length`.  Whole words of eight characters
// without a NUL are taken at once, then the rest (fewer than eight, or up
// to the NUL) as one more word; where the words end depends only on those
// characters, so the same names hash alike.  The name is a std::string's
// text (see AttrNameTail).
inline uint32_t AttrNameHash(const char* name, size_t size, uint32_t& length) {
    // Setting the 0x20 bit folds capitals onto small letters; the other
    // bytes it merges only share a hash, never compare equal.
    const uint64_t kCase = 0x2020202020202020ULL;
    const uint64_t kOnes = 0x0101010101010101ULL;
    const uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t h = 0xcbf29ce484222325ULL;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, name + i, 8);
        if (((word - kOnes) & ~word & kHigh) != 0) break;  // a NUL in the word
        h = (h ^ (word | kCase)) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 32;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Mixed in even when empty: a name and the same name with a NUL after
    // it end alike.
    uint32_t taken = 0;
    const uint64_t tail = i < size ? AttrNameTail(name, i, size, taken) : 0;
    // The case bit only over the bytes taken: a shorter tail keeps zeros.
    h = (h ^ (tail | (kCase & AttrNameLowBytes(taken)))) * 0x9e3779b97f4a7c15ULL;
    i += taken;
#else
    for (; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0) break;
        h = (h ^ (c | 0x20u)) * 0x100000001b3ULL;
    }
#endif
    length = static_cast<uint32_t>(i);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

inline uint32_t AttrNameHash(const std::string& name, uint32_t& length) {
    return AttrNameHash(name.data(), name.size(), length);
}

// A name with its hash and significant length, for lookups of the same
// name in several tables: the caller works them out once (an attribute
// reference keeps them with its name).  Refers to the caller's text.
//
// A key may also carry a hint: the entry index at which the name was last
// found, in whichever table.  Records read from one source list their
// attributes in the same order, so a requirement's names tend to sit at the
// same index in every record it meets, and the entry there is checked
// before any probe.  A hint is only ever a guess (the entry is compared as
// a probe would), so a stale one costs a compare and never a wrong answer;
// it is atomic because one tree may be evaluated on several threads.
//
// A key may carry the reserved scope name the name spells too (a ScopeWord,
// see library_state.h), worked out when the reference was made; -1 leaves
// it to the scope search.
struct NameKey {
    explicit NameKey(const std::string& text) : name(text) { hash = AttrNameHash(text, length); }
    NameKey(const std::string& text, uint32_t text_hash, uint32_t text_length,
            std::atomic<uint32_t>* entry_hint = nullptr, int8_t scope_word = -1)
        : name(text), hash(text_hash), length(text_length), hint(entry_hint), word(scope_word) {}

    const std::string& name;
    uint32_t hash;
    uint32_t length = 0;
    std::atomic<uint32_t>* hint = nullptr;
    int8_t word = -1;
};

class AttrTable {
public:
    struct Entry {
        // Made in place in the table, so the name is moved or copied once.
        template <typename Name>
        Entry(Name&& name, ExprTree* expr, uint32_t name_hash, uint32_t name_length)
            : first(std::forward<Name>(name)), second(expr), hash(name_hash), length(name_length) {}

        std::string first;
        ExprTree* second;
        uint32_t hash;
        uint32_t length;

        // Asks the caches for the entry's own lines: it may straddle two.
        void PrefetchLines() const {
            __builtin_prefetch(this);
            __builtin_prefetch(reinterpret_cast<const char*>(this + 1) - 1);
        }
        // Asks the caches for what the entry points at: a long name's text lies
        // apart from the entry, and so does the expression.
        void PrefetchTargets() const {
            __builtin_prefetch(first.data());
            __builtin_prefetch(second);
        }
    };
    using iterator = Entry*;
    using const_iterator = const Entry*;

    AttrTable() = default;
    AttrTable(const AttrTable&) = delete;
    AttrTable& operator=(const AttrTable&) = delete;

    iterator begin() { return entries_.data(); }
    iterator end() { return entries_.data() + entries_.size(); }
    const_iterator begin() const { return entries_.data(); }
    const_iterator end() const { return entries_.data() + entries_.size(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Whether two names of one significant length are the same name; both
    // texts are std::string buffers.
    static bool SameNames(const char* a, const char* b, uint32_t length) { return SameName(a, b, length); }

    iterator find(const std::string& name) {
        uint32_t length = 0;
        uint32_t hash = AttrNameHash(name, length);
        return Find(name.data(), length, hash);
    }
    const_iterator find(const std::string& name) const { return const_cast<AttrTable*>(this)->find(name); }
    iterator find(const NameKey& key) {
        if (!key.hint) return Find(key.name.data(), key.length, key.hash);
        const uint32_t guess = key.hint->load(std::memory_order_relaxed);
        if (guess < entries_.size() && Holds(entries_[guess], key.name.data(), key.length, key.hash)) {
            return &entries_[guess];
        }
        iterator found = Find(key.name.data(), key.length, key.hash);
        if (found != end()) {
            key.hint->store(static_cast<uint32_t>(found - begin()), std::memory_order_relaxed);
        }
        return found;
    }
    const_iterator find(const NameKey& key) const { return const_cast<AttrTable*>(this)->find(key); }
    // The expression under the key's name; null when the name is absent.
    // The scope search asks this of every record it passes.
    ExprTree* Get(const NameKey& key) const {
        const Entry* first = entries_.data();
        const Entry* last = first + entries_.size();
        if (key.hint) {
            // The hint is checked as an index first: a hint left by a larger
            // record may point past this table's end, or this table may have
            // no storage at all.
            const size_t guess = key.hint->load(std::memory_order_relaxed);
            if (guess < entries_.size() && Holds(first[guess], key.name.data(), key.length, key.hash)) {
                return first[guess].second;
            }
        }
        const Entry* found = const_cast<AttrTable*>(this)->Find(key.name.data(), key.length, key.hash);
        if (found == last) return nullptr;
        if (key.hint) key.hint->store(static_cast<uint32_t>(found - first), std::memory_order_relaxed);
        return found->second;
    }

    // The expression of the entry the key's hint names when that entry
    // holds the key's name spelt the same way, or (of at most sixteen
    // characters) in another case, in one look at the entry; null otherwise
    // (the name may still be there: ask Get).  Makes no call.
    ExprTree* AtHintAnyCase(const NameKey& key) const {
        const Entry* const entry = EntryAtHint(key);
        if (!entry) return nullptr;
        const bool same = SameSpelling(entry->first.data(), key.name.data(), key.length) ||
                          (key.length <= kShortName && SameShortName(entry->first.data(), key.name.data(), key.length));
        return same ? entry->second : nullptr;
    }

    // The entry a hint names, or null past the end; nothing of it is read.
    const Entry* EntryAt(uint32_t hint) const {
        const char* const first = reinterpret_cast<const char*>(entries_.data());
        const size_t offset = size_t{hint} * sizeof(Entry);
        return offset < static_cast<size_t>(reinterpret_cast<const char*>(entries_.data() + entries_.size()) - first)
                   ? reinterpret_cast<const Entry*>(first + offset)
                   : nullptr;
    }

    // Inserts the pair unless the name is present; the entry of the name and
    // whether it was inserted.
    std::pair<iterator, bool> emplace(const std::string& name, ExprTree* expr);
    // The same taking the name's text when it is inserted (a parser's name is
    // moved in rather than copied); an entry already there leaves it alone.
    std::pair<iterator, bool> emplace(std::string&& name, ExprTree* expr);
    // The same for a name whose hash the key carries (the hint is not used).
    std::pair<iterator, bool> emplace(const NameKey& key, ExprTree* expr);
    // Appends an entry for a name the caller knows to be absent (the probe
    // for it is skipped), which becomes the last; the slot it took, for a
    // caller that keeps where its own few entries lie (a record's fixed
    // names).  Inline while the arrays have room.
    size_t EmplaceAbsent(const NameKey& key, ExprTree* expr) {
        return EmplaceAbsent(key, std::string_view(key.name), expr);
    }
    // The same with the key's name spelt out by the caller: a constant text
    // is copied into the entry in place, without a call.
    size_t EmplaceAbsent(const NameKey& key, std::string_view text, ExprTree* expr) {
        const size_t count = entries_.size();
        if (count == entries_.capacity() || (count + 1) * 4 > slots_.size() * 3) {
            Append(key.name, expr, key.hash, key.length);
            return SlotOf(static_cast<uint32_t>(count));
        }
        entries_.emplace_back(text, expr, key.hash, key.length);
        return Place(key.hash, static_cast<uint32_t>(count));
    }
    // Appends an entry for the key's name when the arrays have room and the
    // probe from the name's home slot meets a free slot before any slot of
    // the same hash, which shows the name absent: whether done.  Otherwise
    // (the name may be present, or the arrays would grow) nothing changes
    // and emplace decides.  Inline: a reader inserting a record's names one
    // after another takes this way for nearly all of them.
    bool TryEmplaceNew(const NameKey& key, ExprTree* expr) {
        const size_t count = entries_.size();
        if (count == entries_.capacity() || (count + 1) * 4 > slots_.size() * 3) return false;
        const size_t mask = slots_.size() - 1;
        size_t i = key.hash & mask;
        for (; slots_[i].index != 0; i = (i + 1) & mask) {
            if (slots_[i].hash == key.hash) return false;
        }
        if (entries_.size() >= entries_.capacity()) __builtin_unreachable();
        entries_.emplace_back(key.name, expr, key.hash, key.length);
        slots_[i] = Slot{key.hash, static_cast<uint32_t>(count + 1)};
        return true;
    }
    // erase for the last entry, whose slot is probably `slot` (a guess,
    // checked).
    void EraseLast(size_t slot) {
        ReleaseSlot(static_cast<uint32_t>(entries_.size() - 1), slot);
        entries_.pop_back();
    }
    // erase for an entry other than the last, with the slots of both it and
    // the last entry guessed; the last entry moves into its place as erase
    // moves it.
    void EraseMovingLast(uint32_t index, size_t slot, size_t last_slot) {
        const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
        ReleaseSlot(index, slot);
        Renumber(last, last_slot, index);
        entries_[index] = std::move(entries_[last]);
        entries_.pop_back();
    }
    // The same where the last entry's name is probably spelt `last_text`:
    // when it is, and short enough to be made without an allocation (which
    // could fail with the hole empty), the entry is made again in the hole
    // from that text (a constant text takes no call), else moved.
    void EraseMovingLast(uint32_t index, size_t slot, size_t last_slot, std::string_view last_text) {
        const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
        Entry& moved = entries_[last];
        if (last_text.size() > kNameInString || std::string_view(moved.first) != last_text) {
            EraseMovingLast(index, slot, last_slot);
            return;
        }
        ReleaseSlot(index, slot);
        Renumber(last, last_slot, index);
        Entry& hole = entries_[index];
        hole.~Entry();
        new (&hole) Entry(last_text, moved.second, moved.hash, moved.length);
        entries_.pop_back();
    }
    // The same three for a caller on a path that calls nothing (a match
    // record's sides, attached and detached at every pair matched): done only
    // where they take no call, that is while the arrays have room, the
    // guessed slots hold their entries and end their probe runs, and the
    // names touched lie in their strings; whether done (nothing changes when
    // not).
    __attribute__((always_inline, flatten)) bool TryEmplaceAbsent(const NameKey& key, std::string_view text,
                                                                  ExprTree* expr, size_t& slot) {
        const size_t count = entries_.size();
        if (text.size() > kNameInString || count == entries_.capacity() || (count + 1) * 4 > slots_.size() * 3) {
            return false;
        }
        if (entries_.size() >= entries_.capacity()) __builtin_unreachable();
        entries_.emplace_back(text, expr, key.hash, key.length);
        slot = Place(key.hash, static_cast<uint32_t>(count));
        return true;
    }
    __attribute__((always_inline, flatten)) bool TryEraseLast(size_t slot) {
        const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
        if (!ReleasesAlone(last, slot) || !InString(entries_[last].first)) return false;
        slots_[slot] = Slot{0, 0};
        PopLastInString();
        return true;
    }
    __attribute__((always_inline, flatten)) bool TryEraseMovingLast(uint32_t index, size_t slot, size_t last_slot,
                                                                    std::string_view last_text) {
        const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
        Entry& moved = entries_[last];
        Entry& hole = entries_[index];
        if (last_text.size() > kNameInString || !InString(moved.first) || !InString(hole.first) ||
            moved.first.size() != last_text.size() ||
            std::memcmp(moved.first.data(), last_text.data(), last_text.size()) != 0 || !ReleasesAlone(index, slot) ||
            last_slot >= slots_.size() || slots_[last_slot].index != last + 1) {
            return false;
        }
        slots_[slot] = Slot{0, 0};
        slots_[last_slot].index = index + 1;
        hole.first.~basic_string();
        new (&hole) Entry(last_text, moved.second, moved.hash, moved.length);
        PopLastInString();
        return true;
    }
    ExprTree*& operator[](const std::string& name) { return emplace(name, nullptr).first->second; }
    // Removes the entry; what stands at its place afterwards (the entry that
    // was last), so a walk that erases as it goes visits every entry once.
    iterator erase(iterator it);
    void clear();
    // Room for count entries without regrowing.
    void reserve(size_t count);

private:
    struct Slot {
        uint32_t hash;
        uint32_t index;  // into entries_, plus one; 0 for a free slot
    };

    // Names are compared eight bytes at a time, folding case in the same
    // step: two bytes agree when they are equal or are the two cases of one
    // letter.  A requirement's TARGET against a context's target costs what
    // a same spelling does, and no call into the C library is made.
    // Neither text holds a NUL within length.
    static uint64_t Load8(const char* text) {
        uint64_t word;
        std::memcpy(&word, text, 8);
        return word;
    }
    static bool SameChunk(uint64_t x, uint64_t y) {
        const uint64_t diff = x ^ y;
        if (diff == 0) return true;
        const uint64_t kCase = 0x2020202020202020ULL;
        const uint64_t kHigh = 0x8080808080808080ULL;
        const uint64_t kLow = 0x7f7f7f7f7f7f7f7fULL;
        if ((diff & ~kCase) != 0) return false;
        // Each byte that differs (by the case bit alone) must fold to a small
        // letter: a byte's top bit flags that its folded form is at least 'a'
        // and below '{', computed for all eight bytes at once without carries.
        const uint64_t folded = x | kCase;
        const uint64_t low7 = folded & kLow;
        const uint64_t at_least_a = low7 + 0x1f1f1f1f1f1f1f1fULL;  // 0x61 + 0x1f = 0x80
        const uint64_t past_z = low7 + 0x0505050505050505ULL;      // 0x7b + 0x05 = 0x80
        const uint64_t letter = at_least_a & ~past_z & ~folded & kHigh;
        return ((diff << 2) & ~letter) == 0;
    }
    // The bytes of a name's first `length` characters (at most eight), the
    // rest of the word cleared.  The word is read whole: every name compared
    // is a std::string's text, whose buffer holds at least sixteen bytes (the
    // string's own small buffer, or a heap block for more than fifteen).
    static uint64_t Head(const char* text, uint32_t length) { return Load8(text) & FirstBytes(length); }
    // The bits of a word's first n bytes (n at most eight), in memory order.
    static uint64_t FirstBytes(uint32_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        static constexpr uint64_t kBytes[9] = {0,
                                               0xffULL,
                                               0xffffULL,
                                               0xffffffULL,
                                               0xffffffffULL,
                                               0xffffffffffULL,
                                               0xffffffffffffULL,
                                               0xffffffffffffffULL,
                                               ~0ULL};
#else
        static constexpr uint64_t kBytes[9] = {0,
                                               0xff00000000000000ULL,
                                               0xffff000000000000ULL,
                                               0xffffff0000000000ULL,
                                               0xffffffff00000000ULL,
                                               0xffffffffff000000ULL,
                                               0xffffffffffff0000ULL,
                                               0xffffffffffffff00ULL,
                                               ~0ULL};
#endif
        return kBytes[n];
    }
    // The entry the key's hint names when it has the key's hash and length;
    // null otherwise (a hint past the end too).  Makes no call.
    const Entry* EntryAtHint(const NameKey& key) const {
        const size_t offset = size_t{key.hint->load(std::memory_order_relaxed)} * sizeof(Entry);
        const char* const first = reinterpret_cast<const char*>(entries_.data());
        if (offset >= static_cast<size_t>(reinterpret_cast<const char*>(entries_.data() + entries_.size()) - first)) {
            return nullptr;
        }
        const Entry& entry = *reinterpret_cast<const Entry*>(first + offset);
        return entry.hash == key.hash && entry.length == key.length ? &entry : nullptr;
    }
    // Names of up to sixteen characters (nearly all) in one or two words,
    // without a call; both texts are std::string buffers (see Head).
    static bool SameShortName(const char* a, const char* b, uint32_t length) {
        if (length <= 8) return SameChunk(Head(a, length), Head(b, length));
        return SameChunk(Load8(a), Load8(b)) && SameChunk(Load8(a + length - 8), Load8(b + length - 8));
    }
    // Whether two names of one significant length are spelt with the same
    // bytes (no case folding; false for a name longer than sixteen): true
    // only when they are the same name.  Of a name of at most eight
    // characters the first `length` bytes of its first word are compared.
    static bool SameSpelling(const char* a, const char* b, uint32_t length) {
        if (length <= 8) return ((Load8(a) ^ Load8(b)) & FirstBytes(length)) == 0;
        return length <= kShortName && ((Load8(a) ^ Load8(b)) | (Load8(a + length - 8) ^ Load8(b + length - 8))) == 0;
    }
    static bool SameName(const char* a, const char* b, uint32_t length) {
        return length <= kShortName ? SameShortName(a, b, length) : SameLongName(a, b, length);
    }
    __attribute__((noinline)) static bool SameLongName(const char* a, const char* b, uint32_t length) {
        // Whole chunks, then the last eight bytes (overlapping the chunk
        // before when the length is no multiple of eight).
        for (uint32_t i = 0; i + 8 < length; i += 8) {
            if (!SameChunk(Load8(a + i), Load8(b + i))) return false;
        }
        return SameChunk(Load8(a + length - 8), Load8(b + length - 8));
    }
    static const uint32_t kShortName = 16;
    // The longest name every std::string holds in its own buffer.
    static const size_t kNameInString = 15;
    static bool Holds(const Entry& entry, const char* name, uint32_t length, uint32_t hash) {
        return entry.hash == hash && entry.length == length && SameName(entry.first.data(), name, length);
    }
    // Out of line: a hinted lookup that hits stays small enough to need no
    // registers saved.  Find compares spellings, and hands a name of the
    // hash and length spelt otherwise (in another case, or longer than
    // sixteen) to FindFolded, which goes on from that slot with every
    // compare; so neither a miss nor a same spelling needs saved registers.
    iterator Find(const char* name, uint32_t length, uint32_t hash);
    iterator FindFolded(const char* name, uint32_t length, uint32_t hash, size_t slot);
    // The slot holding the name's entry, or the free slot ending its probe
    // run; the table has slots.
    size_t FindOrFree(const char* name, uint32_t length, uint32_t hash) const;
    size_t SlotOf(uint32_t index) const;
    // The slot of entry `index`: `guess` when it holds the entry.
    size_t SlotOfGuessed(uint32_t index, size_t guess) const {
        return guess < slots_.size() && slots_[guess].index == index + 1 ? guess : SlotOf(index);
    }
    // Frees the slot of entry `index` (probably `guess`) and shifts its probe
    // run back over it; the entries stay.  Inline when the guess holds and
    // the run ends there (a sparse table's rule).
    void ReleaseSlot(uint32_t index, size_t guess) {
        const size_t mask = slots_.size() - 1;
        if (guess <= mask && slots_[guess].index == index + 1 && slots_[(guess + 1) & mask].index == 0) {
            slots_[guess] = Slot{0, 0};
            return;
        }
        ReleaseSlotInRun(index, guess);
    }
    void ReleaseSlotInRun(uint32_t index, size_t guess);
    // Whether ReleaseSlot of entry `index` at `guess` takes the inline way.
    bool ReleasesAlone(uint32_t index, size_t guess) const {
        const size_t mask = slots_.size() - 1;
        return guess <= mask && slots_[guess].index == index + 1 && slots_[(guess + 1) & mask].index == 0;
    }
    // Whether a name lies in its string's own room, with no block to free:
    // its text starts where a short string keeps it (anything else, another
    // library's layout included, answers false).
    static bool InString(const std::string& name) {
        return name.data() == reinterpret_cast<const char*>(&name) + 2 * sizeof(void*);
    }
    // pop_back for a last entry whose name lies in its string.
    void PopLastInString() {
        if (!InString(entries_.back().first)) __builtin_unreachable();
        entries_.pop_back();
    }

    // Points the slot of entry `index` (probably `guess`) at entry `to`.
    void Renumber(uint32_t index, size_t guess, uint32_t to) { slots_[SlotOfGuessed(index, guess)].index = to + 1; }
    size_t Place(uint32_t hash, uint32_t index) {
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i].index != 0) i = (i + 1) & mask;
        slots_[i] = Slot{hash, index + 1};
        return i;
    }
    void Rehash(size_t slots);
    template <typename Name>
    std::pair<iterator, bool> Emplace(Name&& name, ExprTree* expr);
    template <typename Name>
    iterator Append(Name&& name, ExprTree* expr, uint32_t hash, uint32_t length);
    template <typename Name>
    std::pair<iterator, bool> EmplaceHashed(Name&& name, ExprTree* expr, uint32_t hash, uint32_t length);

    // Records read and freed one after another reuse these arrays' blocks
    // (see spare_block.h).
    std::vector<Entry, SpareBlockAllocator<Entry>> entries_;
    std::vector<Slot, SpareBlockAllocator<Slot>> slots_;
};

}  // namespace lodax

#endif
