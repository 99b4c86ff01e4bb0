// NTLM authentication contexts: the Windows security support provider's
// "NTLM" package, reached on Linux through GSSAPI (MIT krb5's mechanism
// glue) with the NTLMSSP mechanism (OID 1.3.6.1.4.1.311.2.2.10), so the
// tokens on the wire are genuine NTLMSSP messages that a Windows peer's
// provider reads and writes.
//
// Credentials come from the mechanism's user file: lines of
// DOMAIN:USER:PASSWORD, named by the environment variable NTLM_USER_FILE.  The initiator needs the
// line of the account it runs as; the acceptor checks every initiator against the file. The file
// holds passwords as the mechanism reads them, so it is written only through `ntlm_user_file_put`
// (mode 0600, replaced whole by a rename).
//
// Invariants:
// - Delegation is never requested, and an initiator's delegated credentials
//   are never kept by the acceptor.
// - A context is usable (`established`) only after the mechanism answered
//   complete; any error status leaves it failed for good.
// - `wrap` seals (confidentiality, not only a signature) and lays the
//   output out as the data followed by the 16-byte NTLM signature, the
//   layout of the provider's message trailer; `unwrap` takes that layout.
// - Token sizes from the caller are bounded by kMaxNtlmTokenLength before
//   anything is handed to the mechanism.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

constexpr std::size_t kNtlmTrailerSize = 16;
// NTLM messages are a few hundred bytes; a Windows provider's largest token
// is 2888.  Anything past this bound is refused before allocation.
constexpr std::size_t kMaxNtlmTokenLength = 64 * 1024;

// The user file: $NTLM_USER_FILE, the variable the mechanism itself reads
// (its acceptor knows no other way to be told), or "".  Setting it changes
// the process environment: do it before other threads start.  The reset
// puts back what the environment held before the first set.
std::string ntlm_user_file();
void set_ntlm_user_file(const std::string& path);  // "" unsets it
void reset_ntlm_user_file();

// Adds the line of (domain, user) to the user file, or replaces it, keeping
// every other line.  Names compare ignoring case as the mechanism does.
// 0 on success; kErrorInvalidParameter for a name holding ':' or a line end,
// or a password holding a line end; kErrorAccessDenied when the file cannot
// be read or written, or when another user than this one or root owns it or
// its group or others may write it (its lines are never merged).
std::int32_t ntlm_user_file_put(const std::string& path, const std::string& domain, const std::string& user,
                                const std::string& password);

enum class NtlmRole { kInitiator, kAcceptor };

// Whether the mechanism can start for that role: it is installed and the
// credentials exist (the initiator's line of domain\user; for the acceptor a
// readable user file of this user or root that neither its group nor others
// may write, in a directory they may not tamper with, not reached through a
// link; `start_acceptor` refuses any other, naming it, and the acceptor's
// mechanism reads only the descriptor it checked).  When not, *why says what is missing.
bool ntlm_can_start(NtlmRole role, const std::string& user, const std::string& domain, std::string* why);

// Test seam: called by `start_acceptor` after the user file passed its
// checks and before the mechanism is handed it (null: nothing).
void set_ntlm_after_check_hook(void (*hook)());

class NtlmContext {
public:
    enum class Step { kContinue, kComplete, kFailed };

    NtlmContext();
    ~NtlmContext();
    NtlmContext(const NtlmContext&) = delete;
    NtlmContext& operator=(const NtlmContext&) = delete;

    // Acquires the credentials of the role: the initiator those of domain\user
    // towards the service on `target_host`; the acceptor those of the user
    // file.  False with *error when the mechanism cannot start.
    bool start_initiator(const std::string& user, const std::string& domain, const std::string& target_host,
                         std::string* error);
    bool start_acceptor(std::string* error);

    // One token step: `in` is the peer's last token (empty on the initiator's
    // first step), *out the token to send (possibly empty).  kFailed carries
    // the mechanism's reason in *error; the context stays failed afterwards.
    Step step(const std::vector<unsigned char>& in, std::vector<unsigned char>* out, std::string* error);

    bool established() const { return established_; }
    // The mechanism's status of the last step (GSSAPI major status), for logs.
    std::uint32_t status() const { return status_; }
    // The acceptor's view of the initiator, split from "DOMAIN\user";
    // false before the context is established or on the initiator.
    bool peer(std::string* user, std::string* domain) const;

    // Sealing with the established context; false on any failure (no context,
    // empty input, unsealed result, a forged or replayed message).
    bool wrap(const unsigned char* data, std::size_t length, std::vector<unsigned char>* out);
    bool unwrap(const unsigned char* data, std::size_t length, std::vector<unsigned char>* out);

private:
    struct State;
    std::unique_ptr<State> state_;
    NtlmRole role_ = NtlmRole::kInitiator;
    bool started_ = false;
    bool established_ = false;
    bool failed_ = false;
    std::uint32_t status_ = 0;
};

}  // namespace platform
