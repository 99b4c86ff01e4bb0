// Sock: the serialized text through which a socket and its session travel
// to a child process (see the header).  The text comes back from another
// process, so every reader checks each field and fails the restore on
// anything malformed; nothing here ever logs the text, since the crypto
// and digest parts carry session keys.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/secure_random.h"
#include "platform/socket_handover.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_deserializer.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Keys longer than this are not session keys of this system.
constexpr long long kMaxKeyBytes = 4096;
// How an absent descriptor (-1) reads back: it was written unsigned.
constexpr long long kNoDescriptor = 4294967295LL;

// The copy comes from malloc, so whoever receives it releases it with free. Null means the
// allocation failed; serialize logs that case, the other callers pass the null on.
char* malloc_copy(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A decimal number followed by '*'.
bool read_field(StringDeserializer& in, long long& value) { return in.readInt64(value) && in.skipLiteral("*"); }

// The text up to the next '*', which is consumed.
bool read_text_field(StringDeserializer& in, std::string& out) {
    MyString text;
    if (!in.readUntil(text, "*") || !in.skipLiteral("*")) return false;
    out = text.c_str();
    return true;
}

// Key bytes, wiped when done with.
struct KeyBytes {
    std::string bytes;
    ~KeyBytes() {
        // read_hex_key sizes the string once and then writes in place, so no key bytes stay behind
        // in a smaller buffer that was outgrown. The empty case is skipped because there is
        // nothing to wipe.
        if (!bytes.empty()) platform::wipe_secret(&bytes[0], bytes.size());
    }
};

// 2n hexadecimal digits followed by '*'; answers the position after the
// '*', or null.
const char* read_hex_key(const char* p, long long hex_length, KeyBytes& key) {
    // The bound is checked before the allocation, so a length from the text cannot ask for more
    // than 4096 key bytes. An odd length fails further down: 5 gives n = 2, four digits are read,
    // and the fifth stands where the '*' must be.
    if (hex_length < 2 || hex_length > kMaxKeyBytes * 2) return nullptr;
    const size_t n = static_cast<size_t>(hex_length / 2);
    key.bytes.assign(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        int high = hex_digit_value(p[0]);
        // The second digit is looked at only after the first proved valid, so a text that ends
        // early stops at its terminator and is not read beyond it.
        int low = high < 0 ? -1 : hex_digit_value(p[1]);
        if (high < 0 || low < 0) return nullptr;
        // The first digit of a pair is the high half of the byte: "A3" gives 10 << 4 | 3, which is
        // 0xA3.
        key.bytes[i] = static_cast<char>((high << 4) | low);
        p += 2;
    }
    return *p == '*' ? p + 1 : nullptr;
}

// The callers keep the KeyBytes alive until the key has been installed, and its destructor wipes
// the bytes after that.
CipherKey key_of(const KeyBytes& key, CipherProtocol protocol) {
    return CipherKey(reinterpret_cast<const unsigned char*>(key.bytes.data()), static_cast<int>(key.bytes.size()),
                     protocol, 0);
}

// A state text of a key: the head, then the key in upper-case hex.
char* key_state_text(const char* head, const CipherKey& key) {
    std::string text = head + hex_text(key.keyData(), static_cast<size_t>(key.keyLength()), true);
    char* copy = malloc_copy(text);
    // Only this working string is wiped. The returned copy still holds the key in readable hex,
    // and its owner has to treat it as a secret.
    platform::wipe_secret(&text[0], text.size());
    return copy;
}

}  // namespace

// Writes six numbers and two texts, each closed by '*': descriptor, state, timeout, authentication
// tried, the lengths of user and version, then user and version. Descriptor 7, state 2, timeout
// 20, no authentication, user "a@b" and no version give "7*2*20*0*3*0*a@b**". The caller frees the
// result; null means out of memory.
char* Sock::serialize() const {
    // The text hands the descriptor to another holder.
    known_flags_ = -1;
    std::string version;
    if (peer_version()) {
        std::unique_ptr<char, decltype(&free)> text(peer_version()->versionText(), &free);
        if (text) version = text.get();
        // Spaces travel as '_' and restore_from_text turns them back, so the two loops must change
        // together.
        for (char& c : version) {
            if (c == ' ') c = '_';
        }
    }
    std::string text;
    string_printf(text, "%u*%d*%d*%d*%zu*%zu*", static_cast<unsigned>(fd_), _state, timeout_,
                  tried_authentication_ ? 1 : 0, fully_qualified_user_.size(), version.size());
    text += fully_qualified_user_ + "*" + version + "*";
    char* copy = malloc_copy(text);
    if (!copy) dprintf(D_ALWAYS, "Sock::serialize failed - Out of memory?\n");
    return copy;
}

// Answers the position behind the parsed part, where further state may follow, or null on failure.
// No member is changed until every field has been parsed and checked, so a refused text leaves the
// socket as it was.
const char* Sock::restore_from_text(const char* text) {
    if (!text) return nullptr;
    StringDeserializer in(text);
    long long fields[6];
    for (long long& field : fields) {
        if (!read_field(in, field)) {
            dprintf(D_ALWAYS, "Failed to parse serialized socket information at offset %d\n",
                    static_cast<int>(in.remaining() - text));
            return nullptr;
        }
    }
    const long long fd = fields[0], state = fields[1], timeout = fields[2];
    const bool descriptor_ok = fd == kNoDescriptor || (fd >= 0 && fd <= 0x7fffffff);
    // The state test relies on sock_virgin being the lowest and sock_reverse_connect_pending the
    // highest value; a state added outside that range would be refused here.
    if (!descriptor_ok || state < sock_virgin || state > sock_reverse_connect_pending || timeout < 0 ||
        timeout > 0x7fffffff) {
        dprintf(D_ALWAYS, "Failed to parse serialized socket information: a field is out of range\n");
        return nullptr;
    }
    // The kind is checked only for a descriptor that is about to be adopted. It does not matter
    // when the text carries none or when this socket already holds one.
    if (fd != kNoDescriptor && fd_ < 0 && platform::socket_type(static_cast<int>(fd)) != system_socket_type()) {
        dprintf(D_ALWAYS, "Failed to restore a serialized socket: descriptor %lld is not a socket of this kind\n", fd);
        return nullptr;
    }
    std::string user, version;
    if (!read_text_field(in, user)) {
        dprintf(D_ALWAYS, "Failed to parse serialized socket FullyQualifiedUser at offset %d\n",
                static_cast<int>(in.remaining() - text));
        return nullptr;
    }
    if (!read_text_field(in, version)) {
        dprintf(D_ALWAYS, "Failed to parse serialized peer version string at offset %d\n",
                static_cast<int>(in.remaining() - text));
        return nullptr;
    }
    _state = static_cast<int>(state);
    tried_authentication_ = fields[3] != 0;
    setQualifiedUser(user.c_str());
    // An empty version means the sender knew none, and the version remembered here stays as it is.
    if (!version.empty()) {
        for (char& c : version) {
            if (c == '_') c = ' ';
        }
        VersionStamp stamp(version.c_str());
        remember_peer_version(&stamp);
    }
    // A descriptor already held wins over the one in the text, which is then neither adopted nor
    // closed.
    if (fd_ < 0) fd_ = fd == kNoDescriptor ? -1 : static_cast<int>(fd);
    set_timeout_raw(static_cast<int>(timeout));
    // Addresses cached before the restore need not belong to the descriptor held now.
    clear_address_caches();
    return in.remaining();
}

// Reads just the leading descriptor field, so the rest of the text need not be valid. The absent
// descriptor 4294967295 lies above the int range and answers false without a close.
bool Sock::close_serialized_socket(const char* text) {
    StringDeserializer in(text);
    long long fd = 0;
    if (!text || !read_field(in, fd) || fd < 0 || fd > 0x7fffffff) return false;
    return ::close(static_cast<int>(fd)) == 0;
}

// "0" stands for no key. Otherwise the text is hex length, protocol, on/off flag and key, so a
// 16-byte key starts with "32*". The '*' that restore_crypto_state expects at the end is not part
// of this text.
char* Sock::serialize_crypto_state() const {
    if (!cipher_ || cipher_->key().keyLength() <= 0) return malloc_copy("0");
    const CipherKey& key = cipher_->key();
    std::string head;
    string_printf(head, "%d*%d*%d*", key.keyLength() * 2, static_cast<int>(key.getProtocol()), crypto_on() ? 1 : 0);
    return key_state_text(head.c_str(), key);
}

const char* Sock::restore_crypto_state(const char* text) {
    if (!text) return nullptr;
    StringDeserializer in(text);
    long long hex_length = 0, protocol = 0, enabled = 0;
    if (!read_field(in, hex_length)) {
        dprintf(D_ALWAYS, "Failed to parse serialized crypto state\n");
        return nullptr;
    }
    // A length of 0 is the whole state: there is no key to read, and the crypto settings stay
    // untouched.
    if (hex_length <= 0) return in.remaining();
    KeyBytes key;
    const char* after = nullptr;
    // after stays null when either number or the key fails, so the one test below covers all
    // three.
    if (read_field(in, protocol) && read_field(in, enabled)) after = read_hex_key(in.remaining(), hex_length, key);
    if (!after || protocol < 0 || protocol > 0x7fffffff) {
        dprintf(D_ALWAYS, "Failed to parse serialized crypto state\n");
        return nullptr;
    }
    CipherKey restored = key_of(key, static_cast<CipherProtocol>(protocol));
    // Only the value 1 asks for encryption to be on; the key is handed over in either case.
    if (!install_crypto_key(enabled == 1, &restored, nullptr)) return nullptr;
    return after;
}

// Mode 1 is the only one that is written, so the text needs no mode field and restore_digest_state
// passes 1 itself.
char* Sock::serialize_digest_state() const {
    if (digest_mode_ != 1 || !digest_key_ || digest_key_->keyLength() <= 0) return malloc_copy("0");
    std::string head;
    string_printf(head, "%d*", digest_key_->keyLength() * 2);
    return key_state_text(head.c_str(), *digest_key_);
}

const char* Sock::restore_digest_state(const char* text) {
    if (!text) return nullptr;
    StringDeserializer in(text);
    long long hex_length = 0;
    if (!read_field(in, hex_length)) {
        dprintf(D_ALWAYS, "Failed to parse serialized digest state\n");
        return nullptr;
    }
    if (hex_length <= 0) return in.remaining();
    KeyBytes key;
    const char* after = read_hex_key(in.remaining(), hex_length, key);
    if (!after) {
        dprintf(D_ALWAYS, "Failed to parse serialized digest state\n");
        return nullptr;
    }
    // The digest text names no protocol, hence CIPHER_NONE.
    CipherKey restored = key_of(key, CIPHER_NONE);
    if (!set_digest_mode(1, &restored, nullptr)) return nullptr;
    return after;
}

// Without a valid peer address the second field is empty: state 3 gives "3**".
std::string Sock::state_and_peer_text(int special_state) const {
    return std::to_string(special_state) + "*" + (_who.is_valid() ? _who.contact_text().c_str() : "") + "*";
}

// special_state is set only on success. text must not be null, since strtol reads it at once.
const char* Sock::restore_state_and_peer(const char* text, long& special_state) {
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so an old error would look like a
    // bad number.
    errno = 0;
    const long state = strtol(text, &end, 10);
    // long may be wider than 32 bits, so strtol alone does not keep the state within the int
    // range.
    if (end == text || *end != '*' || errno != 0 || state < INT32_MIN || state > INT32_MAX) {
        dprintf(D_ALWAYS, "Failed to parse the serialized special state of a stream\n");
        return nullptr;
    }
    const char* p = end + 1;
    const char* star = strchr(p, '*');
    // A missing last '*' is accepted: the rest of the text is then the peer, and the answer points
    // at the terminator.
    const std::string peer = star ? std::string(p, static_cast<size_t>(star - p)) : std::string(p);
    // An empty peer field leaves the current peer address in place.
    if (!peer.empty()) {
        varkel_sockaddr address;
        if (!address.from_sinful(peer.c_str())) {
            dprintf(D_ALWAYS, "Failed to parse the serialized peer address of a stream\n");
            return nullptr;
        }
        _who = address;
        clear_address_caches();
    }
    special_state = state;
    return star ? star + 1 : p + strlen(p);
}
