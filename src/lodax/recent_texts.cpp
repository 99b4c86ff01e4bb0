// The look-up and replacement of the recent texts (see the header).
#include "lodax/recent_texts.h"

#include <cstdint>
#include <cstring>

namespace lodax {

void RecentTexts::Set(std::string_view text, Value& value) {
    if (text.size() > kLongest) {
        value.SetText(text.data(), text.size());
        return;
    }
    Slot& slot = slots_[Hash(text)];
    const char* kept = nullptr;
    if (slot.size == text.size() && slot.value.IsStringValue(kept) &&
        (text.empty() || std::memcmp(kept, text.data(), text.size()) == 0)) {
        value = slot.value;
        if (slot.matches < kMostMatches) ++slot.matches;
        return;
    }
    value.SetText(text.data(), text.size());
    if (slot.matches > 0) {
        --slot.matches;
        return;
    }
    slot.value = value;
    slot.size = text.size();
}

namespace {

// The first and last four bytes of a text of four to seven, or three of a
// shorter one's, as one word.
uint64_t ShortWord(const char* bytes, size_t size) {
    if (size >= 4) {
        uint32_t first = 0, last = 0;
        std::memcpy(&first, bytes, 4);
        std::memcpy(&last, bytes + size - 4, 4);
        return first | (uint64_t{last} << 32);
    }
    if (size == 0) return 0;
    const auto byte = [bytes](size_t at) { return uint64_t{static_cast<unsigned char>(bytes[at])}; };
    return byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16);
}

}  // namespace

// The length and three words, the first, the middle and the last eight
// bytes: one look per text, however long.  Texts alike in those bytes
// share a slot and only take turns in it; the bytes are compared anyway.
size_t RecentTexts::Hash(std::string_view text) {
    const uint64_t kMix = 0x9E3779B97F4A7C15ULL;
    const char* const bytes = text.data();
    const size_t size = text.size();
    uint64_t first = 0, middle = 0, last = 0;
    if (size >= 8) {
        std::memcpy(&first, bytes, 8);
        std::memcpy(&middle, bytes + size / 2 - 4, 8);
        std::memcpy(&last, bytes + size - 8, 8);
    } else {
        first = ShortWord(bytes, size);
    }
    uint64_t hash = (size ^ first) * kMix;
    hash = (hash ^ middle) * kMix;
    hash = (hash ^ last) * kMix;
    // The top bits are the ones every byte taken reaches.
    return static_cast<size_t>(hash >> (64 - kSlotBits));
}

}  // namespace lodax
