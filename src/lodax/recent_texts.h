// lodax::RecentTexts, the texts of the string literals a reader made last,
// by a hash of their bytes, so that records read one after another share
// the strings they repeat instead of each holding a heap block of its own.
//
// A pool's records repeat most of their strings (the system, the domains,
// the state): a text found here is shared with the literal that made it
// instead of copied to the heap once more.  A text never changes once made
// (value.h), so a shared one reads the same in every literal, on any
// thread.  Holds at most kSlots texts of up to kLongest bytes each, all
// from the heap (never node storage, which a kept text would pin).  A text
// that hashes to a slot replaces the one kept there only once that one has
// gone unmatched as often as it was matched (up to kMostMatches): the
// texts each record has of its own (names, addresses) then seldom push out
// the ones every record repeats, and are not kept for nothing.  One
// belongs to one thread at a time.
#ifndef LODAX_RECENT_TEXTS_H
#define LODAX_RECENT_TEXTS_H

#include <cstddef>
#include <string_view>

#include "lodax/value.h"

namespace lodax {

class RecentTexts {
public:
    static const size_t kLongest = 64;

    // Sets value to text, shared when kept.
    void Set(std::string_view text, Value& value);

private:
    static const unsigned kSlotBits = 7;
    static const size_t kSlots = size_t{1} << kSlotBits;
    static const unsigned kMostMatches = 4;
    struct Slot {
        Value value;
        size_t size = 0;
        unsigned matches = 0;  // matched, less unmatched, since it was kept
    };

    // The slot of a text.
    static size_t Hash(std::string_view text);

    Slot slots_[kSlots];
};

}  // namespace lodax

#endif
