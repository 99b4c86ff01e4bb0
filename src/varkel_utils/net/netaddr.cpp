// Network patterns: parsing the configuration forms once, matching addresses
// word by word against the prefix.
#include "varkel_utils/net/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

// Reduces each textual network pattern to a base address and a count of leading bits, then tests
// addresses by comparing only those bits. parse_net_text picks the form by looking for a slash, a
// colon and a star, and leaves IPv4 text without a slash to parse_ipv4_with_wildcard, which writes
// its outputs only on success. NetStringList parses its items again for each query and asks
// matches about each one.
bool parse_ipv4_with_wildcard(const char* text, in_addr& address, in_addr& mask) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len == 0 || len > 15) return false;
    uint32_t addr = 0;
    uint32_t msk = 0;
    int parts = 0;
    const char* p = text;
    while (*p) {
        if (*p == '*') {
            // The wildcard may only close the text.
            if (p[1] != '\0') return false;
            break;
        }
        if (*p < '0' || *p > '9') return false;
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Checked after each digit, so value cannot overflow on long input.
            if (++digits > 3 || value > 255) return false;
            ++p;
        }
        // A fifth number must be refused before the shift count below becomes negative.
        if (parts == 4) return false;
        addr |= static_cast<uint32_t>(value) << (24 - 8 * parts);
        msk |= 0xffu << (24 - 8 * parts);
        ++parts;
        if (*p == '.') {
            ++p;
        } else if (*p != '\0') {
            return false;
        }
    }
    if (parts == 0) return false;
    address.s_addr = htonl(addr);
    mask.s_addr = htonl(msk);
    return true;
}

int varkel_netaddr::maskToBits(uint32_t mask_network_order) {
    uint32_t mask = ntohl(mask_network_order);
    // Zero has to leave here, because the loop that drops trailing zeros would never end on it.
    if (mask == 0) return 0;
    while ((mask & 1u) == 0) mask >>= 1;
    int count = 0;
    while (mask & 1u) {
        ++count;
        mask >>= 1;
    }
    return mask ? -1 : count;
}

bool varkel_netaddr::parse_net_text(const char* text) {
    // Clearing everything first lets an object be reused, and a failed parse then matches nothing.
    base_.clear();
    maskbit_ = -1;
    matches_everything_ = false;
    if (!text) return false;
    std::string t(text);
    if (t == "*" || t == "*/*") {
        matches_everything_ = true;
        return true;
    }
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        if (!base_.from_ip_string(t.substr(0, slash))) return false;
        std::string rest = t.substr(slash + 1);
        bool decimal = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        if (decimal) {
            // Any prefix past the address's length means the whole address,
            // however many digits it has, so the value stops growing there.
            maskbit_ = 0;
            for (char c : rest) maskbit_ = std::min(maskbit_ * 10 + (c - '0'), 1000);
            return true;
        }
        in_addr mask;
        if (!base_.is_ipv4() || !numeric_text_to_address(AF_INET, rest.c_str(), &mask)) return false;
        maskbit_ = maskToBits(mask.s_addr);
        return maskbit_ >= 0;
    }
    size_t colon = t.find(':');
    if (colon == std::string::npos) {
        in_addr address, mask;
        if (!parse_ipv4_with_wildcard(text, address, mask)) return false;
        base_ = varkel_sockaddr(address, 0);
        maskbit_ = maskToBits(mask.s_addr);
        return maskbit_ >= 0;
    }
    size_t star = t.find('*');
    if (star == std::string::npos) {
        if (!base_.from_ip_string(text)) return false;
        maskbit_ = 128;
        return true;
    }
    // The star may only stand directly after the last colon.
    if (star != t.rfind(':') + 1) return false;
    int colons = 0;
    for (char c : t) colons += (c == ':');
    std::string copy = t;
    copy[star] = ':';
    if (!base_.from_ip_string(copy)) return false;
    // Each colon closes one 16-bit group: "fe80:1:*" is parsed as "fe80:1::" with 2 * 16 = 32
    // bits.
    maskbit_ = 16 * colons;
    return true;
}

bool varkel_netaddr::matches(const varkel_sockaddr& address) const {
    if (matches_everything_) return true;
    if (maskbit_ < 0) return false;
    if (address.family() != base_.family() || !base_.is_valid()) return false;
    const unsigned char* a = address.raw_address();
    const unsigned char* b = base_.raw_address();
    int words = address.raw_address_words();
    int bits = maskbit_;
    // A prefix of 0 skips the loop and matches the whole family. Bits past the address length are
    // ignored because the words run out first.
    for (int w = 0; w < words && bits > 0; ++w, bits -= 32) {
        uint32_t aw, bw;
        memcpy(&aw, a + 4 * w, 4);
        memcpy(&bw, b + 4 * w, 4);
        // A prefix of 20 gives the mask 0xfffff000. Full words are handled apart, since shifting
        // 32 bits by 32 is undefined.
        uint32_t mask = bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
        if ((ntohl(aw) & mask) != (ntohl(bw) & mask)) return false;
    }
    return true;
}

// Without a list the first hit returns true. With one, all hits are appended, and items it already
// held also make the result true. The walk moves this list's own cursor.
bool NetStringList::collectNetworkMatches(const char* address_text, StringList* matches) {
    varkel_sockaddr address;
    if (!address_text || !address.from_ip_string(address_text)) return false;
    rewind();
    while (const char* item = next()) {
        varkel_netaddr pattern;
        if (!pattern.parse_net_text(item) || !pattern.matches(address)) continue;
        if (!matches) return true;
        matches->append(item);
    }
    return matches && !matches->isEmpty();
}
