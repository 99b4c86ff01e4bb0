// See utf16_text.h.
#include "platform/utf16_text.h"

#include <cstdint>

#include "platform/secure_random.h"

namespace platform {

// Converts strictly between UTF-8 and UTF-16, and overwrites text that held secrets. Each
// converter decodes one code point at a time, checks it and encodes it into a local result, which
// moves to the caller's string at the very end; malformed input therefore returns false and leaves
// that string untouched. Empty input gives an empty result and true. The wiping functions zero the
// characters but keep the length.
bool utf8_to_utf16(const std::string& in, std::u16string* out) {
    std::u16string result;
    // Enough for any input: one to three bytes give one unit, and four bytes give two.
    result.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp;
        std::size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else
            return false;
        if (i + n > in.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82 and ends
            // as U+20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by sequence length: C0 AF decodes to 0x2F, below the 0x80 that two bytes
        // must reach, and is refused.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    *out = std::move(result);
    return true;
}

bool utf16_to_utf8(const std::u16string& in, std::string* out) {
    std::string result;
    result.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one; a low one met on its own is
            // refused below.
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            // The extra increment then skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9: the upper bits, 3, go into the lead byte and the lower six,
            // 0x29, into the next.
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    *out = std::move(result);
    return true;
}

void wipe_text(std::u16string& text) {
    // wipe_secret counts bytes, so the number of units is multiplied by their size.
    if (!text.empty()) wipe_secret(&text[0], text.size() * sizeof(char16_t));
}

void wipe_text(std::string& text) {
    if (!text.empty()) wipe_secret(&text[0], text.size());
}

}  // namespace platform
