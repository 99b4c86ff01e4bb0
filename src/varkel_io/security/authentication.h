// Authentication: the authenticator of one TCP message stream.  The two ends
// agree on a method in a two-message handshake (the client's mask of
// methods, the server's choice), run the method's own exchange, fall back to
// the next shared method when it fails, check that the authenticated host is
// the connection's peer, map the authenticated name through the process-wide
// certificate map, and, when the caller wants one, move the session key from
// server to client wrapped by the method that succeeded.
//
// Invariants:
// - one object serves one authentication of one stream, driven by the
//   stream's thread; the stream copies the outcome and deletes it;
// - the client runs only a method whose bit it sent in its mask, whatever the
//   server chose: a server cannot talk it down to a weaker method;
// - a blocking call answers success or failure, never "in progress";
// - a method that cannot start in this process (no provider, a library that
//   does not initialise) is never offered, so the peers fall back at once;
// - lengths in the key exchange are checked against what arrived before
//   anything is allocated or copied; a key never lands half-read;
// - the identities "varkel@child" and "varkel@parent" come only from preset
//   sessions: a method that ends with either name fails;
// - the certificate map is process-wide, loaded on the first mapping and
//   again after mark_map_file_stale, and used by one thread at a time.
#ifndef VARKEL_IO_SECURITY_AUTHENTICATION_H
#define VARKEL_IO_SECURITY_AUTHENTICATION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class CipherKey;
class ErrorStack;
class ReliSock;
class Varkel_Auth_Base;

class Authentication {
public:
    // Results of authenticate and authenticate_continue.
    static constexpr int kFailed = 0;
    static constexpr int kSucceeded = 1;
    static constexpr int kInProgress = 2;
    // The client handshake's answer when the server chose a method the
    // client did not offer.
    static constexpr int kChoiceNotOffered = -4;
    // The largest wrapped key a peer may announce.
    static constexpr int kMaxWrappedKeyLength = 64 * 1024;

    explicit Authentication(ReliSock* sock);
    ~Authentication();
    Authentication(const Authentication&) = delete;
    Authentication& operator=(const Authentication&) = delete;

    // Authenticates the peer with the methods of the list (names separated
    // by spaces and commas).  The server's slot holds the key to send (or
    // none); the client's receives the key (none when the server sent none).
    // A timeout of 0 or more replaces the stream's time-out for the call;
    // 1 or more also sets a deadline for the whole exchange.
    int authenticate(const char* peer_address, std::unique_ptr<CipherKey>* key_slot, const char* methods,
                     ErrorStack* errstack, int timeout, bool non_blocking);
    int authenticate(const char* peer_address, const char* methods, ErrorStack* errstack, int timeout,
                     bool non_blocking);
    // Runs or resumes the method loop; called again while it answers 2.
    int authenticate_continue(ErrorStack* errstack, bool non_blocking);

    // The successful method's view; null before success.
    const char* getFullyQualifiedUser() const;
    const char* getAuthenticatedName() const;
    const char* getMethodUsed() const;
    const char* owner() const;
    const char* domain() const;
    const char* peer_host() const;

    bool is_authenticated() const { return auth_status_ != 0; }
    int auth_status() const { return auth_status_; }
    void set_auth_status(int status) { auth_status_ = status; }
    bool is_valid() const;
    int64_t end_time() const;
    // Through the successful method; false before success.  Buffers are
    // malloc'd and freed by the caller.
    bool wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length);
    bool unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length);
    // True when the successful method's wrap keeps a key secret; a key that
    // a policy requires for encryption or integrity must not travel
    // otherwise.
    bool key_travels_protected() const;
    // Server side: refuse to send a key through a method whose wrap does not
    // protect it (the exchange fails with error 1005 after telling the client
    // that no key follows).
    void require_protected_key(bool required) { require_protected_key_ = required; }
    bool set_owner(const char* user);
    void forget();

    // The user and domain parts of a name as split_user_at_domain finds
    // them, empty where a part is missing.
    static void splitFullyQualifiedUser(const char* name, std::string& user, std::string& domain);
    // Up to 255 characters; user before the first "@", domain after it;
    // without "@" the domain is UID_DOMAIN (none when that is empty).
    static void split_user_at_domain(const char* name, std::string& user, std::optional<std::string>& domain);
    // The next mapping reads CERTIFICATE_MAPFILE again.
    static void mark_map_file_stale();

    // The handshake, client and server side (exposed for tests): the chosen
    // method bit, 0 for none, -1 when a message failed, -2 when a
    // non-blocking server has no mask to read yet, kChoiceNotOffered when
    // the server answered anything but one bit of the client's mask.
    int handshake(const std::string& methods);
    int answer_handshake(const std::string& methods, bool non_blocking);
    // The bit of the first method of the list whose bit is in the mask.
    static int pick_method(const std::string& methods, int client_mask);
    // The answering side's pick, as each method's row has it answered: a
    // method that must start here and cannot is dropped from the mask and
    // another picked, or declined (0).
    static int pick_startable_method(const std::string& methods, int& client_mask);
    // Runs the key exchange after a success; 1 or 0.
    int exchangeKey();

private:
    int run_methods(ErrorStack* errstack, bool non_blocking);
    int refuse_choice(ErrorStack* errstack);
    int startAuthentication(const char* peer_address, const char* methods, ErrorStack* errstack, int timeout,
                            bool non_blocking);
    bool deadline_passed(ErrorStack* errstack) const;
    void finish_method(int result, ErrorStack* errstack);
    bool address_matches(ErrorStack* errstack) const;
    void method_failed(ErrorStack* errstack);
    int conclude(ErrorStack* errstack);
    bool reserved_identity(ErrorStack* errstack);
    void map_to_canonical_user(int method_bit, const char* method_name, const char* name);
    int send_key();
    int receive_key();

    ReliSock* sock_;
    std::unique_ptr<Varkel_Auth_Base> authenticator_;
    std::unique_ptr<Varkel_Auth_Base> pending_method_;
    int32_t auth_status_ = 0;
    std::optional<std::string> successful_method_;
    std::string method_name_;
    int pending_bit_ = 0;
    // What a server chose outside the client's mask, for the error.
    int refused_choice_ = 0;
    std::string methods_to_try_;
    std::string peer_address_;
    std::unique_ptr<CipherKey>* key_slot_ = nullptr;
    int64_t deadline_ = 0;
    bool resume_handshake_ = false;
    bool resume_method_ = false;
    bool require_protected_key_ = false;
};

#endif
