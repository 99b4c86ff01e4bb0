// The attribute table's changes: insertion with growth, erasure that
// shifts a probe run back over the hole, and clearing.
//
// Invariants: those of attr_table.h; every change leaves each entry
// reachable from its home slot without crossing a free slot.
#include "lodax/internal/attr_table.h"

#include <utility>

namespace lodax {

namespace {

// Records of a few dozen attributes are the rule: starting at a few
// entries rather than one saves the first regrowths (each an allocation,
// a move of every entry and a free) on every record parsed.
const size_t kFirstSlots = 16;
const size_t kFirstEntries = 8;

}  // namespace

AttrTable::iterator AttrTable::Find(const char* name, uint32_t length, uint32_t hash) {
    if (slots_.empty()) return end();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.index == 0) return end();
        if (slot.hash == hash) {
            Entry& entry = entries_[slot.index - 1];
            if (entry.length == length) {
                if (SameSpelling(entry.first.data(), name, length)) return &entry;
                return FindFolded(name, length, hash, i);
            }
        }
    }
}

AttrTable::iterator AttrTable::FindFolded(const char* name, uint32_t length, uint32_t hash, size_t slot) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot;; i = (i + 1) & mask) {
        const Slot& probe = slots_[i];
        if (probe.index == 0) return end();
        if (probe.hash == hash) {
            Entry& entry = entries_[probe.index - 1];
            if (Holds(entry, name, length, hash)) return &entry;
        }
    }
}

inline size_t AttrTable::FindOrFree(const char* name, uint32_t length, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.index == 0 || (slot.hash == hash && Holds(entries_[slot.index - 1], name, length, hash))) {
            return i;
        }
    }
}

size_t AttrTable::SlotOf(uint32_t index) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = entries_[index].hash & mask;; i = (i + 1) & mask) {
        if (slots_[i].index == index + 1) return i;
    }
}

void AttrTable::Rehash(size_t size) {
    slots_.assign(size, Slot{0, 0});
    for (uint32_t i = 0; i < entries_.size(); ++i) Place(entries_[i].hash, i);
}

template <typename Name>
std::pair<AttrTable::iterator, bool> AttrTable::Emplace(Name&& name, ExprTree* expr) {
    uint32_t length = 0;
    uint32_t hash = AttrNameHash(name, length);
    return EmplaceHashed(std::forward<Name>(name), expr, hash, length);
}

template <typename Name>
std::pair<AttrTable::iterator, bool> AttrTable::EmplaceHashed(Name&& name, ExprTree* expr, uint32_t hash,
                                                              uint32_t length) {
    const size_t count = entries_.size();
    if (count == entries_.capacity() || (count + 1) * 4 > slots_.size() * 3) {
        // The arrays grow first: the slot a probe ends at now would not stay.
        iterator found = Find(name.data(), length, hash);
        if (found != end()) return {found, false};
        return {Append(std::forward<Name>(name), expr, hash, length), true};
    }
    // One probe finds the name or ends at the free slot a new entry takes.
    const size_t slot = FindOrFree(name.data(), length, hash);
    if (slots_[slot].index != 0) return {&entries_[slots_[slot].index - 1], false};
    // Room was checked above: the append needs no growth path of its own.
    if (entries_.size() >= entries_.capacity()) __builtin_unreachable();
    entries_.emplace_back(std::forward<Name>(name), expr, hash, length);
    slots_[slot] = Slot{hash, static_cast<uint32_t>(count + 1)};
    return {&entries_.back(), true};
}

template <typename Name>
AttrTable::iterator AttrTable::Append(Name&& name, ExprTree* expr, uint32_t hash, uint32_t length) {
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) {
        Rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    }
    if (entries_.capacity() == 0) entries_.reserve(kFirstEntries);
    entries_.emplace_back(std::forward<Name>(name), expr, hash, length);
    Place(hash, static_cast<uint32_t>(entries_.size() - 1));
    return &entries_.back();
}

template AttrTable::iterator AttrTable::Append<const std::string&>(const std::string&, ExprTree*, uint32_t, uint32_t);

std::pair<AttrTable::iterator, bool> AttrTable::emplace(const std::string& name, ExprTree* expr) {
    return Emplace(name, expr);
}

std::pair<AttrTable::iterator, bool> AttrTable::emplace(std::string&& name, ExprTree* expr) {
    return Emplace(std::move(name), expr);
}

std::pair<AttrTable::iterator, bool> AttrTable::emplace(const NameKey& key, ExprTree* expr) {
    return EmplaceHashed(key.name, expr, key.hash, key.length);
}

AttrTable::iterator AttrTable::erase(iterator it) {
    const uint32_t index = static_cast<uint32_t>(it - entries_.data());
    ReleaseSlotInRun(index, SlotOf(index));
    const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
    if (index != last) {
        slots_[SlotOf(last)].index = index + 1;
        entries_[index] = std::move(entries_[last]);
    }
    entries_.pop_back();
    return entries_.data() + index;
}

void AttrTable::ReleaseSlotInRun(uint32_t index, size_t guess) {
    const size_t mask = slots_.size() - 1;
    // Free the entry's slot, then pull later members of the run back into
    // the hole wherever their home slot allows it.
    size_t hole = SlotOfGuessed(index, guess);
    for (size_t i = (hole + 1) & mask; slots_[i].index != 0; i = (i + 1) & mask) {
        // The entry at i may fill the hole unless its home lies cyclically
        // within (hole, i]: nearer to i than the hole is.
        const size_t home = slots_[i].hash & mask;
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole] = Slot{0, 0};
}

void AttrTable::reserve(size_t count) {
    if (count == 0) return;
    if (count > entries_.capacity()) entries_.reserve(count);
    size_t size = slots_.empty() ? kFirstSlots : slots_.size();
    while (count * 4 > size * 3) size *= 2;
    if (size != slots_.size()) Rehash(size);
}

void AttrTable::clear() {
    entries_.clear();
    slots_.clear();
}

}  // namespace lodax
