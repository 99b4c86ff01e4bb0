// See varkel_auth_passwd.h.
#include "varkel_io/security/internal/varkel_auth_passwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "platform/secure_random.h"
#include "platform/utf16_text.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_io/security/store_cred.h"
#include "varkel_utils/log/dprintf.h"

namespace {

using Bytes = Varkel_Auth_Passwd::Bytes;

// Exact size that the random strings ra and rb must have in the checks below; a shorter one is
// treated like a missing one. The same figure sets the least length of the two seeds.
constexpr int kRandom = Varkel_Auth_Passwd::kRandomLength;

// The bytes are overwritten before clear(), which only sets the size to zero and leaves the old
// content in memory. An empty vector is skipped because its data() may be null.
void wipe(Bytes& b) {
    if (!b.empty()) platform::wipe_secret(b.data(), b.size());
    b.clear();
}

// Builds a fixed, public HMAC key by hashing label, letter and a counter byte. Both ends must
// derive identical seeds, so a change to the label or the letter stops this end from
// authenticating with peers that keep the old one.
Bytes make_seed(char which) {
    Bytes seed;
    seed.reserve(kRandom);
    const std::string label = std::string("varkel pool password seed ") + which;
    // Each round adds a whole 32-byte digest, so the length is rounded up: a target of 100 would
    // give 4 rounds and 128 bytes. The counter is the only part of the input that changes, and so
    // keeps the blocks different.
    for (unsigned char counter = 0; seed.size() < static_cast<std::size_t>(kRandom); ++counter) {
        std::string block = label;
        block.push_back(static_cast<char>(counter));
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
        seed.insert(seed.end(), digest, digest + SHA256_DIGEST_LENGTH);
    }
    return seed;
}

// HMAC-SHA256, giving 32 bytes. An empty key is refused, so a proof can't be computed before
// setup_keys has run; *out is written only on success.
bool hmac(const Bytes& key, const unsigned char* data, std::size_t length, Bytes* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (key.empty() ||
        !HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, length, digest, &digest_length))
        return false;
    out->assign(digest, digest + digest_length);
    platform::wipe_secret(digest, sizeof digest);
    return true;
}

// Two empty values count as different, so a missing hash or random string can't pass as a match.
// CRYPTO_memcmp takes the same time wherever the first difference lies.
bool same_bytes(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty result means failure, and callers test for that. The source buffer is wiped before it
// is freed, so the copy returned here is the one left to look after.
Bytes random_bytes() {
    Bytes out;
    unsigned char* r = Varkel_Crypt_Base::randomKeyBytes(kRandom);
    if (!r) return out;
    out.assign(r, r + kRandom);
    platform::wipe_secret(r, kRandom);
    free(r);
    return out;
}

// Wire pieces: an int, a string with its announced length, raw bytes with
// their count.
bool put_text(ReliSock* s, const std::string& text, bool present) {
    // An absent text still goes out as length 0 and an empty string, so a message has the same
    // sequence of fields whether its status is good or bad and the reader needs no second layout.
    int length = present ? static_cast<int>(text.size()) : 0;
    return s->code(length) && s->put(present ? text.c_str() : "");
}

// The count goes first and a zero count has no body after it; get_bytes reads by the same rule, so
// the two must change together.
bool put_bytes(ReliSock* s, const Bytes& bytes) {
    int length = static_cast<int>(bytes.size());
    if (!s->code(length)) return false;
    if (length == 0) return true;
    return s->code_bytes(const_cast<unsigned char*>(bytes.data()), length) == length;
}

// A string sent with its length; a string that does not fit the buffer
// fails.  *announced receives the length the peer gave.
bool get_text(ReliSock* s, std::string* text, int* announced) {
    // The buffer size, not the announced length, bounds the read. The announced length is handed
    // back for the caller to use; doServerRec2 compares it with the size of the text that arrived.
    char buffer[Varkel_Auth_Passwd::kMaxNameBuffer];
    if (!s->code(*announced)) return false;
    if (!s->get(buffer, sizeof buffer)) return false;
    *text = buffer;
    return true;
}

bool get_bytes(ReliSock* s, Bytes* bytes, int limit) {
    int length = 0;
    if (!s->code(length)) return false;
    // Checked before the allocation, so the peer's count can't choose how much memory is taken. A
    // negative count must stop here too, since the cast to size_t below would turn it into a huge
    // one. Zero is accepted because a peer reporting an error sends empty fields.
    if (length < 0 || length > limit) return false;
    bytes->assign(static_cast<std::size_t>(length), 0);
    if (length == 0) return true;
    return s->get_bytes(bytes->data(), length) == length;
}

}  // namespace

// Leaves the message as if never filled in: the presence flags drop together with the names, since
// the checks elsewhere rely on the flags and on the sizes of the byte fields.
void Varkel_Auth_Passwd::Message::clear() {
    platform::wipe_text(client_name);
    platform::wipe_text(server_name);
    client_name.clear();
    server_name.clear();
    has_client_name = has_server_name = false;
    wipe(ra);
    wipe(rb);
    wipe(hkt);
    wipe(hk);
}

void Varkel_Auth_Passwd::Keys::clear() {
    platform::wipe_text(shared_key);
    shared_key.clear();
    wipe(ka);
    wipe(kb);
}

// Built on the first call and kept for the life of the process. Seed a leads to ka, which keys the
// handshake hashes, and seed b to kb, which yields the session key, so the two uses never share a
// key.
const std::vector<unsigned char>& Varkel_Auth_Passwd::seed_a() {
    static const Bytes seed = make_seed('a');
    return seed;
}

const std::vector<unsigned char>& Varkel_Auth_Passwd::seed_b() {
    static const Bytes seed = make_seed('b');
    return seed;
}

Varkel_Auth_Passwd::Varkel_Auth_Passwd(ReliSock* sock) : Varkel_Auth_Base(sock, AUTH_METHOD_PASSWORD) {}

// Covers an exchange dropped halfway, for example between two non-blocking server steps, when the
// secrets are still held.
Varkel_Auth_Passwd::~Varkel_Auth_Passwd() { clear_secrets(); }

// Leaves crypto_ alone: wrap, unwrap and isValid go on using the session cipher after the
// handshake material is gone.
void Varkel_Auth_Passwd::clear_secrets() {
    client_message_.clear();
    server_message_.clear();
    keys_.clear();
}

void register_password_method() {
    // A create hook that is already installed stays, so calling this again changes nothing.
    if (auth_method_services(AUTH_METHOD_PASSWORD).create != nullptr) return;
    AuthMethodProvider provider;
    provider.create = [](ReliSock* sock) -> Varkel_Auth_Base* { return new Varkel_Auth_Passwd(sock); };
    set_auth_method_services(AUTH_METHOD_PASSWORD, provider);
}

// The name this end gives for itself, whether client or server. Without a local domain the text
// ends in "@", which later splits into the user and an empty domain.
std::string Varkel_Auth_Passwd::fetch_login() const {
    return std::string(POOL_PASSWORD_USERNAME) + "@" + (local_domain() ? local_domain() : "");
}

// Looks up one password for each end's name and joins them into the shared key. Both lookups must
// succeed; otherwise keys_ stays empty and setup_keys would refuse to go on.
bool Varkel_Auth_Passwd::fetch_pool_password(const std::string& client_name, const std::string& server_name) {
    keys_.clear();
    std::string passwords[2];
    const std::string* names[2] = {&client_name, &server_name};
    for (int i = 0; i < 2; ++i) {
        // "pool@example" gives user "pool" and domain "example". With no "@", substr(0, npos)
        // takes the whole name as the user and the domain is empty.
        std::string::size_type at = names[i]->find('@');
        std::string user = names[i]->substr(0, at);
        std::string domain = at == std::string::npos ? std::string() : names[i]->substr(at + 1);
        if (!getStoredCredential(user.c_str(), domain.c_str(), &passwords[i])) {
            // When the second lookup fails, the first password is already in memory and has to be
            // wiped here.
            platform::wipe_text(passwords[0]);
            return false;
        }
    }
    // Order matters: client first, then server. Both ends call with the names in that order, so
    // "abc" and "xyz" give "abcxyz" on either side; swapping them on one side would make every
    // hash differ.
    keys_.shared_key = passwords[0] + passwords[1];
    platform::wipe_text(passwords[0]);
    platform::wipe_text(passwords[1]);
    return true;
}

// Derives ka and kb from the joined passwords, with the seed as the HMAC key and the password text
// as the data. It must follow fetch_pool_password. If either derivation fails both keys and the
// shared key are wiped, so a half-made set is not left behind.
bool Varkel_Auth_Passwd::setup_keys() {
    if (keys_.shared_key.empty()) return false;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(keys_.shared_key.data());
    if (!hmac(seed_a(), text, keys_.shared_key.size(), &keys_.ka) ||
        !hmac(seed_b(), text, keys_.shared_key.size(), &keys_.kb)) {
        dprintf(D_SECURITY, "Can't authenticate: malloc error.\n");
        keys_.clear();
        return false;
    }
    return true;
}

// The server's proof, computed by server_send and recomputed by verify_message_t. It hashes
// "client server", a zero byte, ra and rb under ka; names of 3 and 5 characters take 3+1+5+1 = 10
// bytes ahead of the random strings. Both ends must keep this exact layout.
bool Varkel_Auth_Passwd::calculate_hkt(const Message& m, Bytes* out) const {
    if (!m.has_client_name || !m.has_server_name || m.ra.size() != kRandom || m.rb.size() != kRandom) return false;
    dprintf(D_SECURITY | D_FULLDEBUG, "Calculating hkt '%s' (%lu), '%s' (%lu).\n", m.client_name.c_str(),
            static_cast<unsigned long>(m.client_name.size()), m.server_name.c_str(),
            static_cast<unsigned long>(m.server_name.size()));
    std::string names = m.client_name + " " + m.server_name;
    Bytes input(names.begin(), names.end());
    input.push_back(0);
    input.insert(input.end(), m.ra.begin(), m.ra.end());
    input.insert(input.end(), m.rb.begin(), m.rb.end());
    return hmac(keys_.ka, input.data(), input.size(), out);
}

// The client's proof: its name, a zero byte and rb, under ka. It leaves out the server name and
// ra, so its input is not the one hashed for hkt.
bool Varkel_Auth_Passwd::calculate_hk(const Message& m, Bytes* out) const {
    dprintf(D_SECURITY | D_FULLDEBUG, "In calculate_hk.\n");
    if (!m.has_client_name || m.rb.size() != kRandom) return false;
    Bytes input(m.client_name.begin(), m.client_name.end());
    input.push_back(0);
    input.insert(input.end(), m.rb.begin(), m.rb.end());
    return hmac(keys_.ka, input.data(), input.size(), out);
}

// Both ends reach the same key without sending it, as HMAC of rb under kb. The server draws rb
// anew for each handshake, so the session key changes even though the passwords don't.
bool Varkel_Auth_Passwd::set_session_key(const Bytes& rb) {
    dprintf(D_SECURITY | D_FULLDEBUG, "Setting session key.\n");
    if (rb.size() != kRandom || keys_.kb.empty()) {
        dprintf(D_SECURITY, "Unexpected NULL.\n");
        return false;
    }
    Bytes key;
    if (!hmac(keys_.kb, rb.data(), rb.size(), &key)) return false;
    dprintf(D_SECURITY | D_FULLDEBUG, "Key length: %d\n", static_cast<int>(key.size()));
    CipherKey cipher_key(key.data(), static_cast<int>(key.size()), CIPHER_3DES, 0);
    wipe(key);
    crypto_.reset();
    crypto_ = std::make_unique<Varkel_Crypt_3des>(cipher_key);
    // isValid reads a non-null crypto_ as an established session, so an unusable cipher must not
    // stay there.
    if (!crypto_->usable()) {
        crypto_.reset();
        return false;
    }
    return true;
}

// Splits the peer's name at the first "@": "pool@example" sets user "pool" and domain "example",
// while a name without "@" passes a null domain. Call it before clear_secrets, which wipes the
// names it is given.
void Varkel_Auth_Passwd::take_identity(const std::string& name) {
    std::string::size_type at = name.find('@');
    set_remote_user(name.substr(0, at).c_str());
    set_remote_domain(at == std::string::npos ? nullptr : name.substr(at + 1).c_str());
}

bool Varkel_Auth_Passwd::isValid() const { return crypto_ != nullptr; }

// ---------------------------------------------------------------- client

int Varkel_Auth_Passwd::authenticate(const char* /*remote_host*/, ErrorStack* errstack, bool non_blocking) {
    // The statuses steer the exchange: 0 is good, -1 means an end has refused but messages still
    // flow so the other learns of it, and 1 on the client means the connection failed and nothing
    // more is sent.
    client_status_ = 0;
    server_status_ = 0;
    result_ = -1;
    if (!sock()->is_client()) {
        // The server only notes its first state here; its work is in authenticate_continue, which
        // a non-blocking caller must call later.
        state_ = kStateReceiveOne;
        // A blocking caller has nobody to call back: it waits here.
        return non_blocking ? kAuthWouldBlock : authenticate_continue(errstack, false);
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "PW.\n");
    dprintf(D_SECURITY | D_FULLDEBUG, "PW: getting name.\n");
    client_message_.client_name = fetch_login();
    client_message_.has_client_name = true;
    dprintf(D_SECURITY | D_FULLDEBUG, "PW: Generating ra.\n");
    client_message_.ra = random_bytes();
    // Without ra the client can't go on, yet client_send_one still runs and carries the -1, so the
    // server gets an answer instead of waiting for one.
    if (client_message_.ra.empty()) {
        dprintf(D_SECURITY, "Malloc error in random key?\n");
        client_status_ = -1;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "PW: Client sending.\n");
    if (!client_send_one()) {
        client_status_ = 1;
    } else {
        dprintf(D_SECURITY | D_FULLDEBUG, "PW: Client receiving.\n");
        if (!client_receive()) {
            client_status_ = server_status_ = 1;
        }
    }
    bool key_set = false;
    if (client_status_ != 1) {
        // Taking over the server's refusal makes client_send_two send an empty message with status
        // -1.
        if (server_status_ == -1) {
            dprintf(D_SECURITY, "PW: Client received ERROR from server, propagating\n");
            client_status_ = -1;
        }
        if (client_status_ == 0 && server_status_ == 0) {
            dprintf(D_SECURITY | D_FULLDEBUG, "PW: Client setting keys.\n");
            // The passwords can't be fetched earlier, because the server's name arrives only with
            // its reply.
            if (!fetch_pool_password(client_message_.client_name, server_message_.server_name) || !setup_keys())
                client_status_ = -1;
        }
        if (client_status_ == 0 && server_status_ == 0) {
            dprintf(D_SECURITY | D_FULLDEBUG, "PW: Client checking T.\n");
            // Besides checking, this copies the server's name and rb into client_message_;
            // client_send_two and set_session_key need them there.
            if (!verify_message_t()) client_status_ = -1;
        }
        dprintf(D_SECURITY | D_FULLDEBUG, "PW: CLient sending two.\n");
        // Sent even after a refusal: a server that has sent its reply is waiting for this message
        // in kStateReceiveThree.
        if (!client_send_two()) client_status_ = 1;
        // Tested again because client_send_two can itself turn the status to -1, for example when
        // hk can't be calculated.
        if (client_status_ == 0 && server_status_ == 0) {
            dprintf(D_SECURITY | D_FULLDEBUG, "PW: CLient set session key.\n");
            key_set = set_session_key(client_message_.rb);
        }
    }
    // No message follows the client's second one, so a 1 here says that the client accepted the
    // server and has a key, not that the server has accepted hk.
    result_ = (client_status_ == 0 && server_status_ == 0 && key_set) ? 1 : 0;
    if (result_ == 1) take_identity(server_message_.server_name);
    clear_secrets();
    return result_;
}

// Sends status, name and ra. A missing field lowers the status to -1 but the message still goes
// out with empty fields; false is returned only when the sending itself fails.
bool Varkel_Auth_Passwd::client_send_one() {
    if (client_status_ == 0 && (!client_message_.has_client_name || client_message_.ra.size() != kRandom)) {
        dprintf(D_SECURITY, "Client error: NULL in send?\n");
        client_status_ = -1;
    }
    const bool ok = client_status_ == 0;
    dprintf(D_SECURITY | D_FULLDEBUG, "Client sending: %d, %d(%s), %d\n", client_status_,
            ok ? static_cast<int>(client_message_.client_name.size()) : 0,
            ok ? client_message_.client_name.c_str() : "", ok ? kRandom : 0);
    ReliSock* s = sock();
    s->encode();
    int status = client_status_;
    bool sent = s->code(status) && put_text(s, client_message_.client_name, ok) &&
                put_bytes(s, ok ? client_message_.ra : Bytes()) && s->end_of_message();
    if (!sent) dprintf(D_SECURITY, "Error sending to server (first message).  Aborting...\n");
    return sent;
}

// False means that the message could not be read. A readable reply with bad content returns true
// and leaves its verdict in server_status_, so that authenticate still sends its second message.
bool Varkel_Auth_Passwd::client_receive() {
    ReliSock* s = sock();
    s->decode();
    int cname_length = 0, sname_length = 0;
    Message& m = server_message_;
    bool ok = s->code(server_status_) && get_text(s, &m.client_name, &cname_length) &&
              get_text(s, &m.server_name, &sname_length) && get_bytes(s, &m.ra, kRandom) &&
              get_bytes(s, &m.rb, kRandom) && get_bytes(s, &m.hkt, kMaxDigestLength) && s->end_of_message();
    if (!ok) {
        dprintf(D_SECURITY, "Error communicating with server.  Aborting...\n");
        return false;
    }
    m.has_client_name = !m.client_name.empty();
    m.has_server_name = !m.server_name.empty();
    // get_bytes has already refused anything longer than kRandom, so this catches short or empty
    // strings. They are an error only under status 0, as a refusing server sends them empty.
    if (server_status_ == 0 && (m.ra.size() != kRandom || m.rb.size() != kRandom)) {
        dprintf(D_SECURITY, "Incorrect protocol.\n");
        server_status_ = -1;
    } else if (server_status_ != 0) {
        dprintf(D_SECURITY, "Server sent status indicating not OK.\n");
    }
    return true;
}

// Decides whether the server knows the passwords. The hash is recomputed over client_message_,
// that is, over the client's own name and ra with the server's name and rb filled in, so
// setup_keys must have run first.
bool Varkel_Auth_Passwd::verify_message_t() {
    const Message& t = server_message_;
    if (!t.has_client_name || !t.has_server_name || t.ra.size() != kRandom || t.rb.size() != kRandom || t.hkt.empty()) {
        dprintf(D_SECURITY, "Error: unexpected null.\n");
        return false;
    }
    client_message_.server_name = t.server_name;
    client_message_.has_server_name = true;
    client_message_.rb = t.rb;
    if (t.client_name != client_message_.client_name) {
        dprintf(D_SECURITY, "Error: server message T contains wrong client name.\n");
        return false;
    }
    // The returned ra ties the reply to this exchange; a reply made for an earlier one would carry
    // another random string.
    if (!same_bytes(t.ra, client_message_.ra)) {
        dprintf(D_SECURITY, "Error: server message T contains different random string than what I sent.\n");
        return false;
    }
    Bytes mine;
    if (!calculate_hkt(client_message_, &mine)) {
        dprintf(D_SECURITY, "Error calculating hmac.\n");
        return false;
    }
    bool same = same_bytes(mine, t.hkt);
    wipe(mine);
    if (!same) dprintf(D_SECURITY, "Hash supplied by server doesn't match that calculated by the client.\n");
    return same;
}

// Calculates hk and sends it with the client's name and rb. Any failure before the sending turns
// into status -1 with empty fields, and false is returned only for a failed send.
bool Varkel_Auth_Passwd::client_send_two() {
    dprintf(D_SECURITY | D_FULLDEBUG, "In client_send_two.\n");
    Message& m = client_message_;
    if (client_status_ == 0) {
        if (!m.has_client_name) {
            dprintf(D_SECURITY, "Client error: don't know my own name?\n");
            client_status_ = -1;
        } else if (m.rb.size() != kRandom) {
            dprintf(D_SECURITY, "Can't send null for random string.\n");
            client_status_ = -1;
        } else if (m.client_name.empty()) {
            dprintf(D_SECURITY, "Client error: I have no name?\n");
            client_status_ = -1;
        } else if (calculate_hk(m, &m.hk)) {
            dprintf(D_SECURITY | D_FULLDEBUG, "Client calculated hk.\n");
        } else {
            dprintf(D_SECURITY, "Client can't calculate hk.\n");
            client_status_ = -1;
        }
    }
    const bool ok = client_status_ == 0;
    dprintf(D_SECURITY | D_FULLDEBUG, "Client sending: %d(%s) %d %d\n", ok ? static_cast<int>(m.client_name.size()) : 0,
            ok ? m.client_name.c_str() : "", ok ? kRandom : 0, ok ? static_cast<int>(m.hk.size()) : 0);
    ReliSock* s = sock();
    s->encode();
    int status = client_status_;
    bool sent = s->code(status) && put_text(s, m.client_name, ok) && put_bytes(s, ok ? m.rb : Bytes()) &&
                put_bytes(s, ok ? m.hk : Bytes()) && s->end_of_message();
    if (!sent) dprintf(D_SECURITY, "Error sending to server (second message).  Aborting...\n");
    dprintf(D_SECURITY | D_FULLDEBUG, "Sent ok.\n");
    return sent;
}

// ---------------------------------------------------------------- server

int Varkel_Auth_Passwd::authenticate_continue(ErrorStack* /*errstack*/, bool non_blocking) {
    dprintf(D_SECURITY | D_FULLDEBUG, "PASSWORD: entered authenticate_continue, state==%i\n", state_);
    int result = kAuthFailed;
    // Runs steps until one gives a final answer or has to wait. The -1 from doServerRec1 is a
    // private signal that the state has moved to kStateReceiveThree; it stays inside this loop.
    for (;;) {
        if (state_ == kStateReceiveOne) {
            result = doServerRec1(non_blocking);
            if (result == -1) continue;  // message 2 is out: go on at once
        } else if (state_ == kStateReceiveThree) {
            result = doServerRec2(non_blocking);
        } else {
            result = kAuthFailed;
        }
        break;
    }
    // While waiting, the messages and keys must survive, because the next call checks the client's
    // proof against them. Any other result ends the exchange: the identity is taken first, then
    // the secrets are wiped.
    if (result != kAuthWouldBlock) {
        if (result == kAuthSucceeded) take_identity(client_message_.client_name);
        clear_secrets();
        result_ = result;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "PASSWORD: leaving authenticate_continue, state==%i, return=%i\n", state_,
            result);
    return result;
}

int Varkel_Auth_Passwd::doServerRec1(bool non_blocking) {
    ReliSock* s = sock();
    // A closed connection does not count as waiting: the read goes ahead and fails, which ends the
    // exchange instead of leaving the caller to wait for data that won't come.
    if (non_blocking && !s->msgReady() && !s->peer_closed_connection()) {
        dprintf(D_SECURITY | D_FULLDEBUG, "Returning to DC as read would block in PW::doServerRec1\n");
        return kAuthWouldBlock;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server receiving 1.\n");
    if (!server_receive_one()) return kAuthFailed;
    if (client_status_ == 0 && server_status_ == 0) {
        server_message_.server_name = fetch_login();
        server_message_.has_server_name = true;
        dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server fetching password.\n");
        // A failed lookup is only recorded in server_status_; the reply below still goes out, so
        // the client hears of the refusal.
        if (!fetch_pool_password(client_message_.client_name, server_message_.server_name) || !setup_keys()) {
            server_status_ = -1;
        } else {
            dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server generating rb.\n");
            server_message_.rb = random_bytes();
            if (server_message_.rb.empty()) server_status_ = -1;
            server_message_.client_name = client_message_.client_name;
            server_message_.has_client_name = client_message_.has_client_name;
            // Sends the client's own ra back, which verify_message_t compares with the one it
            // generated.
            server_message_.ra = client_message_.ra;
        }
    }
    // The client's refusal becomes the server's, so server_send skips the hash and sends empty
    // fields.
    if (client_status_ == -1) {
        dprintf(D_SECURITY, "PW: Server received ERROR from client, propagating\n");
        server_status_ = -1;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server sending.\n");
    if (!server_send()) return kAuthFailed;
    // Keeps the server's own name and rb beside the client's name, ready for doServerRec2, where
    // hk is checked over this message. rb is copied only under status 0, as otherwise it may never
    // have been made.
    client_message_.server_name = server_message_.server_name;
    client_message_.has_server_name = server_message_.has_server_name;
    if (server_status_ == 0) client_message_.rb = server_message_.rb;
    state_ = kStateReceiveThree;
    return -1;
}

bool Varkel_Auth_Passwd::server_receive_one() {
    ReliSock* s = sock();
    s->decode();
    Message& m = client_message_;
    int name_length = 0;
    bool ok = s->code(client_status_) && get_text(s, &m.client_name, &name_length) && get_bytes(s, &m.ra, kRandom) &&
              s->end_of_message();
    if (!ok) {
        dprintf(D_SECURITY, "Error communicating with client.  Aborting...\n");
        return false;
    }
    m.has_client_name = !m.client_name.empty();
    dprintf(D_SECURITY | D_FULLDEBUG, "Received: %d, %d(%s), %d\n", client_status_, name_length, m.client_name.c_str(),
            static_cast<int>(m.ra.size()));
    // A wrong length is not a failed read: the function still returns true, so that doServerRec1
    // answers the client with status -1.
    if (client_status_ == 0 && m.ra.size() != kRandom) {
        dprintf(D_SECURITY, "Bad length on received data: %d.\n", static_cast<int>(m.ra.size()));
        server_status_ = -1;
    }
    return true;
}

// Completes the reply by calculating hkt, which needs both names, ra, rb and ka. If one is missing
// the status drops to -1 and the fields go out empty, so the client can still read the message.
bool Varkel_Auth_Passwd::server_send() {
    Message& m = server_message_;
    dprintf(D_SECURITY | D_FULLDEBUG, "In server_send: %d.\n", server_status_);
    if (server_status_ == 0) {
        if (!m.has_client_name || !m.has_server_name || m.ra.size() != kRandom || m.rb.size() != kRandom ||
            !calculate_hkt(m, &m.hkt)) {
            dprintf(D_SECURITY, "Error: NULL or zero length string in T!\n");
            server_status_ = -1;
        }
    }
    const bool ok = server_status_ == 0;
    dprintf(D_SECURITY | D_FULLDEBUG, "Server send '%s', '%s', %d %d %d\n", ok ? m.client_name.c_str() : "",
            ok ? m.server_name.c_str() : "", ok ? kRandom : 0, ok ? kRandom : 0,
            ok ? static_cast<int>(m.hkt.size()) : 0);
    ReliSock* s = sock();
    s->encode();
    int status = server_status_;
    bool sent = s->code(status) && put_text(s, m.client_name, ok) && put_text(s, m.server_name, ok) &&
                put_bytes(s, ok ? m.ra : Bytes()) && put_bytes(s, ok ? m.rb : Bytes()) &&
                put_bytes(s, ok ? m.hkt : Bytes()) && s->end_of_message();
    if (!sent) dprintf(D_SECURITY, "Error sending to client.  Aborting...\n");
    return sent;
}

int Varkel_Auth_Passwd::doServerRec2(bool non_blocking) {
    ReliSock* s = sock();
    if (non_blocking && !s->msgReady() && !s->peer_closed_connection()) {
        dprintf(D_SECURITY | D_FULLDEBUG, "Returning to DC as read would block in PW::doServerRec2\n");
        return kAuthWouldBlock;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server receiving 2.\n");
    // Under a good status the name and rb kept from the first step must be there, since the
    // comparisons below rest on them. After a refusal they may be absent and the client's message
    // is read all the same.
    if (server_status_ == 0 && (!client_message_.has_client_name || client_message_.rb.size() != kRandom)) {
        dprintf(D_SECURITY, "Can't compare to null.\n");
        return kAuthFailed;
    }
    // Read into a message of its own, so that what the client sends now can't overwrite the name
    // and rb it is compared with.
    Message received;
    int name_length = 0;
    s->decode();
    bool ok = s->code(client_status_) && get_text(s, &received.client_name, &name_length) &&
              get_bytes(s, &received.rb, kRandom) && get_bytes(s, &received.hk, kMaxDigestLength) &&
              s->end_of_message();
    if (!ok) {
        dprintf(D_SECURITY, "Error communicating with client.  Aborting...\n");
        return kAuthFailed;
    }
    int result = kAuthFailed;
    if (client_status_ != 0 || server_status_ != 0) {
        // The client must repeat what the first step fixed: an announced length that fits the text
        // (10 announced with 8 received fails), the same name and the same rb.
        dprintf(D_SECURITY, "Error from client.\n");
    } else if (name_length != static_cast<int>(received.client_name.size()) ||
               received.client_name != client_message_.client_name || !same_bytes(received.rb, server_message_.rb)) {
        dprintf(D_SECURITY, "Received inconsistent data.\n");
        server_status_ = -1;
    } else {
        dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server checking hk.\n");
        // Only hk is taken from the client; the name and rb hashed by verify_proof_hk are the ones
        // the server kept.
        client_message_.hk = received.hk;
        // The order keeps the cipher from being set up before the proof holds, since isValid turns
        // true as soon as crypto_ is set.
        if (verify_proof_hk() && set_session_key(server_message_.rb)) {
            dprintf(D_SECURITY | D_FULLDEBUG, "PW: Server set session key.\n");
            result = kAuthSucceeded;
        } else {
            server_status_ = -1;
        }
    }
    received.clear();
    return result;
}

// Recomputes hk under ka and compares it with the client's. A match shows that the client derived
// the same ka, and therefore had both passwords, for the rb of this exchange.
bool Varkel_Auth_Passwd::verify_proof_hk() {
    const Message& m = client_message_;
    if (!m.has_client_name || m.rb.size() != kRandom || m.hk.empty()) {
        dprintf(D_SECURITY, "Error: unexpected NULL.\n");
        return false;
    }
    if (!same_bytes(m.rb, server_message_.rb)) {
        dprintf(D_SECURITY, "Error: client message contains wrong random rb.\n");
        return false;
    }
    Bytes mine;
    if (!calculate_hk(m, &mine)) {
        dprintf(D_SECURITY, "Error calculating hmac.\n");
        return false;
    }
    bool same = same_bytes(mine, m.hk);
    wipe(mine);
    if (!same) dprintf(D_SECURITY, "Hash supplied by client doesn't match that calculated by the server.\n");
    return same;
}

// ---------------------------------------------------------------- cipher

bool Varkel_Auth_Passwd::wrap(const unsigned char* input, int input_length, unsigned char*& output,
                              int& output_length) {
    dprintf(D_SECURITY | D_FULLDEBUG, "In Varkel_Auth_Passwd::wrap.\n");
    // On entry output must be null or come from malloc, as it is freed here. It must not point to
    // the input either, which is read afterwards.
    free(output);
    return wrap_with_cipher(crypto_.get(), true, input, input_length, output, output_length);
}

bool Varkel_Auth_Passwd::unwrap(const unsigned char* input, int input_length, unsigned char*& output,
                                int& output_length) {
    dprintf(D_SECURITY | D_FULLDEBUG, "In Varkel_Auth_Passwd::unwrap.\n");
    // The same rule as in wrap: an old output buffer is released first, so the pointer must be
    // null or from malloc and must not be the input.
    free(output);
    return wrap_with_cipher(crypto_.get(), false, input, input_length, output, output_length);
}
