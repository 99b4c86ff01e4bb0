// The handshake and the method loop of Authentication: agree a method, run
// it, fall back to the next shared one, check the peer's address.  The
// concluding step (mapping, key exchange) lives in authentication_conclude.cpp.
#include "varkel_io/security/authentication.h"

#include <cstring>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/network_failure.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/internal/peer_list.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/internal/varkel_auth_anonymous.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_io/security/internal/varkel_auth_claim.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"

namespace {

// Negotiates an authentication method with the peer of a ReliSock in rounds. The client sends a
// bit mask of what it can start, the server answers with one bit or 0, and both sides run that
// method. run_methods drives the rounds; when a step would block, a resume flag and
// pending_method_ keep the place, so startAuthentication has to come first and
// authenticate_continue picks up from there. A success moves the method object into
// authenticator_, from which the accessors at the end answer; until then they give null, false or
// 0.
const char kAuthenticateSubsystem[] = "AUTHENTICATE";
const char kInitFailed[] = "Initialization failed";

// Whether a provided method can start: only with a provider, and then as
// the provider says.
bool provider_can_start(int bit, std::string& reason) {
    AuthMethodProvider provider = auth_method_services(bit);
    // An empty create stands for no installed provider, so the method counts as unable to start.
    if (provider.create == nullptr) {
        reason = kInitFailed;
        return false;
    }
    // A provider without a can_start check is taken as able to start.
    if (provider.can_start == nullptr) return true;
    if (provider.can_start(reason)) return true;
    if (reason.empty()) reason = kInitFailed;
    return false;
}

// Whether the method of the bit can start in this process; the reason goes
// to the exclusion line.  A bit no method has can start (nothing offers it).
bool method_can_start(int bit, std::string& reason) {
    const AuthMethodRow* row = auth_method_row(bit);
    // The certificate case really activates the library, so asking the question has a side effect
    // and a cost; callers first check that the method is in the mask at all.
    switch (row ? row->start : AuthMethodStart::kAlways) {
        case AuthMethodStart::kAlways: return true;
        case AuthMethodStart::kProvider: return provider_can_start(bit, reason);
        case AuthMethodStart::kCertificates:
            if (x509_activate() == 0) return true;
            reason = x509_error_string();
            return false;
        case AuthMethodStart::kNever: reason = kInitFailed; return false;
    }
    return true;
}

const char* exclusion_label(int bit) {
    // The label can differ from the wire name: the MUNGE row logs as "Munge".
    const AuthMethodRow* row = auth_method_row(bit);
    return row ? row->exclusion_label : SecMan::methodName(bit);
}

// Clears the bit from the mask when its method cannot start, with the
// exclusion line; answers whether it was cleared.
bool exclude_unless_startable(int& mask, int bit) {
    // False here means only that nothing was cleared; it does not say that the method can start.
    if (!(mask & bit)) return false;
    std::string reason;
    if (method_can_start(bit, reason)) return false;
    dprintf(D_SECURITY, "HANDSHAKE: excluding %s: %s\n", exclusion_label(bit), reason.c_str());
    // With FS and GSI offered the mask is 4 + 32 = 36; clearing GSI leaves 4.
    mask &= ~bit;
    return true;
}

// The server's exclusion: the method must be able to accept here, which
// for a provider that says so takes other credentials than starting.
bool exclude_unless_acceptable(int& mask, int bit) {
    AuthMethodProvider provider = auth_method_services(bit);
    // can_accept takes the place of can_start when the provider has one. Otherwise the start check
    // decides, and a bit outside the mask comes back false from there.
    if (!(mask & bit) || provider.create == nullptr || provider.can_accept == nullptr) {
        return exclude_unless_startable(mask, bit);
    }
    std::string reason;
    if (provider.can_accept(reason)) return false;
    if (reason.empty()) reason = kInitFailed;
    dprintf(D_SECURITY, "HANDSHAKE: excluding %s: %s\n", exclusion_label(bit), reason.c_str());
    mask &= ~bit;
    return true;
}

// The method object of the bit; null where no method can be made here.  A
// bit no method has goes to its provider, as a provided method's does.
std::unique_ptr<Varkel_Auth_Base> make_method(int bit, ReliSock* sock) {
    const AuthMethodRow* row = auth_method_row(bit);
    switch (row ? row->maker : AuthMethodMaker::kProvider) {
        case AuthMethodMaker::kClaim: return std::make_unique<Varkel_Auth_Claim>(sock);
        case AuthMethodMaker::kAnonymous: return std::make_unique<Varkel_Auth_Anonymous>(sock);
        // A null result makes run_methods fail the whole authentication; it does not go on to the
        // next method.
        case AuthMethodMaker::kNone: return nullptr;
        case AuthMethodMaker::kProvider: break;
    }
    AuthMethodProvider provider = auth_method_services(bit);
    // The provider's raw pointer is owned from here on by the returned unique_ptr.
    return std::unique_ptr<Varkel_Auth_Base>(provider.create ? provider.create(sock) : nullptr);
}

std::vector<std::string> method_names(const std::string& list) {
    std::vector<std::string> names;
    // A list that fails to split under the length and name limits counts as empty, so names
    // collected before the failure are never used.
    if (!split_peer_list(list.c_str(), names, SecMan::kMaxPeerListLength, SecMan::kMaxPeerListNames)) {
        names.clear();
    }
    return names;
}

}  // namespace

// The socket is held as a plain pointer and used by later calls too, so it must outlive any
// authentication still in progress.
Authentication::Authentication(ReliSock* sock) : sock_(sock) {}

Authentication::~Authentication() = default;

int Authentication::authenticate(const char* peer_address, std::unique_ptr<CipherKey>* key_slot, const char* methods,
                                 ErrorStack* errstack, int timeout, bool non_blocking) {
    // The slot's address stays in the object after this call returns, so it has to remain valid
    // while a non-blocking authentication is unfinished.
    key_slot_ = key_slot;
    return authenticate(peer_address, methods, errstack, timeout, non_blocking);
}

int Authentication::authenticate(const char* peer_address, const char* methods, ErrorStack* errstack, int timeout,
                                 bool non_blocking) {
    // A negative timeout leaves the socket's own timeout alone and, in startAuthentication, sets
    // no deadline. Zero does change the socket's timeout but sets no deadline either.
    if (timeout < 0) return startAuthentication(peer_address, methods, errstack, timeout, non_blocking);
    int previous = sock_->timeout(timeout);
    int result = startAuthentication(peer_address, methods, errstack, timeout, non_blocking);
    // The old timeout comes back even when the result is kInProgress, so later
    // authenticate_continue calls run under it; only deadline_ carries the limit across calls.
    sock_->timeout(previous);
    return result;
}

int Authentication::startAuthentication(const char* peer_address, const char* methods, ErrorStack* errstack,
                                        int timeout, bool non_blocking) {
    peer_address_ = peer_address ? peer_address : "(unknown)";
    deadline_ = 0;
    if (timeout > 0) {
        dprintf(D_SECURITY | D_FULLDEBUG, "AUTHENTICATE: setting timeout for %s to %d.\n", peer_address_.c_str(),
                timeout);
        // One absolute time covers all rounds and resumed calls. Started at 1000 with a timeout of
        // 20, the deadline is 1020, and deadline_passed already answers true at 1020 itself.
        deadline_ = clock_services().now() + timeout;
    }
    methods_to_try_ = methods ? methods : "";
    // Both flags must be cleared together with pending_method_: a resume_method_ left over from an
    // interrupted run would make run_methods call through a null pointer.
    resume_handshake_ = resume_method_ = false;
    auth_status_ = 0;
    successful_method_.reset();
    pending_method_.reset();
    authenticator_.reset();
    return authenticate_continue(errstack, non_blocking);
}

// This is asked only between steps, so it does not interrupt a method or a socket read that is
// already running.
bool Authentication::deadline_passed(ErrorStack* errstack) const {
    if (deadline_ == 0 || clock_services().now() < deadline_) return false;
    dprintf(D_SECURITY, "AUTHENTICATE: exceeded deadline %ld\n", static_cast<long>(deadline_));
    if (errstack) {
        errstack->pushEntryf(kAuthenticateSubsystem, 1006, "exceeded %ld deadline during authentication",
                             static_cast<long>(deadline_));
    }
    return true;
}

int Authentication::authenticate_continue(ErrorStack* errstack, bool non_blocking) {
    int result = run_methods(errstack, non_blocking);
    if (result != kInProgress || non_blocking) return result;
    // Only a peer's answer can get here; a blocking caller has no later
    // call to finish with.
    dprintf(D_ALWAYS, "AUTHENTICATE: blocking authentication of %s was left in progress, failing.\n",
            peer_address_.c_str());
    if (errstack) errstack->pushEntry(kAuthenticateSubsystem, 1002, "Failure performing handshake");
    // The half-run method and the flags go, so that a later call cannot resume an exchange already
    // reported as failed.
    pending_method_.reset();
    resume_handshake_ = resume_method_ = false;
    return kFailed;
}

// An unoffered choice ends the authentication at once: there is no fallback round and conclude is
// not called.
int Authentication::refuse_choice(ErrorStack* errstack) {
    dprintf(D_ALWAYS, "AUTHENTICATE: server %s chose method %d, which this client did not offer; failing.\n",
            peer_address_.c_str(), refused_choice_);
    if (errstack) {
        errstack->pushEntryf(kAuthenticateSubsystem, 1003, "Failure.  Server chose method %i, which was not offered",
                             refused_choice_);
    }
    return kFailed;
}

int Authentication::run_methods(ErrorStack* errstack, bool non_blocking) {
    // A choice that a resumed server handshake already made; none below 0.
    int chosen = -3;
    // Only answer_handshake returns -2, so this branch belongs to the server side. At most one of
    // the two resume flags is set at a time.
    if (resume_handshake_) {
        chosen = answer_handshake(methods_to_try_, non_blocking);
        if (chosen == -2) {
            dprintf(D_SECURITY, "AUTHENTICATE: handshake would still block\n");
            return kInProgress;
        }
        resume_handshake_ = false;
    }
    if (resume_method_) {
        int result = pending_method_->authenticate_continue(errstack, non_blocking);
        // resume_method_ and pending_method_ stay as they are, so the next call comes back to this
        // same method.
        if (result == Varkel_Auth_Base::kAuthWouldBlock) {
            dprintf(D_SECURITY, "AUTHENTICATE: auth would still block\n");
            return kInProgress;
        }
        resume_method_ = false;
        // The deadline is checked before the result is looked at, so a resumed method that
        // succeeds too late does not count.
        if (deadline_passed(errstack)) {
            pending_method_.reset();
            return conclude(errstack);
        }
        finish_method(result, errstack);
    }
    // Success sets auth_status_ and ends the loop; a failed method leaves it at 0, and the next
    // round begins with a new handshake on the wire.
    while (auth_status_ == 0) {
        if (deadline_passed(errstack)) break;
        dprintf(D_SECURITY, "AUTHENTICATE: can still try these methods: %s\n", methods_to_try_.c_str());
        int method = chosen;
        if (method == -3) {
            method = sock_->is_client() ? handshake(methods_to_try_) : answer_handshake(methods_to_try_, non_blocking);
        }
        // A resumed choice serves one round only; if its method fails, the next round must ask the
        // client again.
        chosen = -3;
        // Tested ahead of the other results, so that a refused choice gets its own report and
        // never reaches make_method.
        if (method == kChoiceNotOffered) return refuse_choice(errstack);
        if (method == -2) {
            dprintf(D_SECURITY, "AUTHENTICATE: handshake would block\n");
            resume_handshake_ = true;
            return kInProgress;
        }
        if (method < 0) {
            dprintf(D_ALWAYS, "AUTHENTICATE: handshake failed!\n");
            if (errstack) errstack->pushEntry(kAuthenticateSubsystem, 1002, "Failure performing handshake");
            // Leaving the loop with auth_status_ still 0 hands conclude an authentication without
            // a method.
            break;
        }
        // 0 is a completed handshake in which the server found no method to use, unlike the
        // negative results, where no choice was obtained.
        if (method == 0) {
            dprintf(D_SECURITY | D_FULLDEBUG, "AUTHENTICATE: no available authentication methods succeeded!\n");
            if (errstack) errstack->pushEntry(kAuthenticateSubsystem, 1003, "Failed to authenticate with any method");
            if (sock_->is_client())
                note_network_failure("authenticate", sock_->peer_contact_text(), "authentication failed");
            return kFailed;
        }
        pending_method_ = make_method(method, sock_);
        if (!pending_method_) {
            dprintf(D_ALWAYS, "AUTHENTICATE: unsupported method: %i, failing.\n", method);
            if (errstack)
                errstack->pushEntryf(kAuthenticateSubsystem, 1003, "Failure.  Unsupported method: %i", method);
            return kFailed;
        }
        // The agreed bit is kept apart from the object's method_bit(), because method_failed has
        // to remove what was agreed.
        pending_bit_ = method;
        method_name_ = SecMan::methodName(method);
        dprintf(D_SECURITY, "AUTHENTICATE: will try to use %d (%s)\n", method, method_name_.c_str());
        // Checked again because the handshake itself may have used up the remaining time.
        if (deadline_passed(errstack)) {
            pending_method_.reset();
            break;
        }
        int result = pending_method_->authenticate(peer_address_.c_str(), errstack, non_blocking);
        if (result == Varkel_Auth_Base::kAuthWouldBlock) {
            resume_method_ = true;
            return kInProgress;
        }
        finish_method(result, errstack);
    }
    return conclude(errstack);
}

void Authentication::finish_method(int result, ErrorStack* errstack) {
    // A method that succeeded for another address is handled like a failed one, so the next shared
    // method still gets its turn.
    if (result == Varkel_Auth_Base::kAuthSucceeded && address_matches(errstack)) {
        // The bit must be read before the move on the next line, which leaves pending_method_
        // null.
        auth_status_ = pending_method_->method_bit();
        authenticator_ = std::move(pending_method_);
        if (method_name_.empty()) {
            // An empty name is stored as no name, so getMethodUsed answers null and not an empty
            // string.
            successful_method_.reset();
        } else {
            successful_method_ = method_name_;
        }
        return;
    }
    method_failed(errstack);
}

bool Authentication::address_matches(ErrorStack* errstack) const {
    const char* connection = sock_->peer_ip_text();
    const char* authenticated = pending_method_->remote_host();
    // The check can refuse only when both addresses are known; if either is null, the method's
    // success stands.
    if (connection == nullptr || authenticated == nullptr || strcmp(connection, authenticated) == 0) return true;
    if (param_get_bool("DISABLE_AUTHENTICATION_IP_CHECK", false)) return true;
    if (errstack) {
        errstack->pushEntryf(kAuthenticateSubsystem, 1004,
                             "authenticated remote host does not match connection address (%s vs %s)", authenticated,
                             connection);
    }
    dprintf(D_ALWAYS,
            "AUTHENTICATE: ERROR: authenticated remot ehost does not match connection address (%s vs %s); "
            "configure DISABLE_AUTHENTICATION_IP_CHECK=TRUE if this check should be skipped\n",
            authenticated, connection);
    return false;
}

void Authentication::method_failed(ErrorStack* errstack) {
    pending_method_.reset();
    if (errstack)
        errstack->pushEntryf(kAuthenticateSubsystem, 1004, "Failed to authenticate using %s", method_name_.c_str());
    // The agreed bit, not the method object's: the anonymous method carries
    // the claim-to-be bit, and dropping that would leave ANONYMOUS to be
    // agreed and failed again and again.
    if (sock_->is_client()) {
        // Only the client shortens its list. The server keeps its own whole, since the failed bit
        // is then absent from the client's next mask and pick_method cannot choose it.
        std::string remaining;
        for (const std::string& name : method_names(methods_to_try_)) {
            // Names are compared by bit, so every entry that maps to the failed method goes. After
            // SSL fails, "SSL,PASSWORD" becomes "PASSWORD", and the offer drops from 768 to 512.
            if (SecMan::methodBit(name.c_str()) == pending_bit_) continue;
            if (!remaining.empty()) remaining += ',';
            remaining += name;
        }
        methods_to_try_ = remaining;
    }
    dprintf(D_SECURITY, "AUTHENTICATE: method %d (%s) failed.\n", pending_bit_, method_name_.c_str());
}

int Authentication::handshake(const std::string& methods) {
    int mask = SecMan::methodBitmask(methods.c_str());
    // Methods that cannot start are removed before the offer, since a server's choice is final for
    // the round.
    for (const AuthMethodRow& row : kAuthMethods) exclude_unless_startable(mask, row.bit);
    dprintf(D_SECURITY | D_FULLDEBUG, "HANDSHAKE: sending (methods == %i) to server\n", mask);
    sock_->encode();
    // An empty mask is sent as well; the server side then picks 0, and both ends learn that
    // nothing is shared.
    if (!sock_->put(mask) || !sock_->end_of_message()) return -1;
    int chosen = 0;
    sock_->decode();
    if (!sock_->get(chosen) || !sock_->end_of_message()) return -1;
    dprintf(D_SECURITY | D_FULLDEBUG, "HANDSHAKE: server replied (method = %i)\n", chosen);
    // One bit of what was offered, or none at all.
    const bool one_offered_bit = chosen > 0 && (chosen & (chosen - 1)) == 0 && (chosen & mask) != 0;
    // With 4 + 256 = 260 offered, a reply of 256 passes. 6 is refused because it has two bits, and
    // 512 because it was not offered.
    if (chosen != 0 && !one_offered_bit) {
        refused_choice_ = chosen;
        return kChoiceNotOffered;
    }
    return chosen;
}

int Authentication::answer_handshake(const std::string& methods, bool non_blocking) {
    // Returning before anything is read lets the whole call be repeated later. A closed connection
    // goes on to the read, as otherwise it would be reported as would-block again and again.
    if (non_blocking && !sock_->msgReady() && !sock_->peer_closed_connection()) return -2;
    int client_mask = 0;
    sock_->decode();
    if (!sock_->get(client_mask) || !sock_->end_of_message()) return -1;
    dprintf(D_SECURITY | D_FULLDEBUG, "HANDSHAKE: client sent (methods == %i)\n", client_mask);
    for (const AuthMethodRow& row : kAuthMethods) {
        // Screening has to come before the pick, so that an unacceptable method gives way to the
        // next shared one.
        if (row.answer == AuthMethodAnswer::kScreenOffer) exclude_unless_acceptable(client_mask, row.bit);
    }
    int choice = pick_startable_method(methods, client_mask);
    dprintf(D_SECURITY | D_FULLDEBUG, "HANDSHAKE: i picked (method == %i)\n", choice);
    sock_->encode();
    // A choice of 0 is sent too, because the client waits for an answer in every round.
    if (!sock_->put(choice) || !sock_->end_of_message()) return -1;
    return choice;
}

// The mask is changed in place, and each repeat clears the bit just picked, so the loop must end.
// With "GSI,FS" and mask 36 the first pick is 32; if GSI cannot start the mask becomes 4, and FS
// is picked.
int Authentication::pick_startable_method(const std::string& methods, int& client_mask) {
    for (;;) {
        int choice = pick_method(methods, client_mask);
        // A pick of 0 has no row, so it falls under kKeep and is returned as it is.
        const AuthMethodRow* row = auth_method_row(choice);
        switch (row ? row->answer : AuthMethodAnswer::kKeep) {
            case AuthMethodAnswer::kRepick:
                if (exclude_unless_startable(client_mask, choice)) continue;
                return choice;
            // The variable is both the mask, by reference, and the bit, by value: a KERBEROS pick
            // of 64 becomes 64 & ~64 = 0. No other method is tried, so the client is told there is
            // none.
            case AuthMethodAnswer::kDeclineUnlessStartable: exclude_unless_startable(choice, choice); return choice;
            case AuthMethodAnswer::kDecline: return 0;
            case AuthMethodAnswer::kKeep:
            case AuthMethodAnswer::kScreenOffer: return choice;
        }
        return choice;
    }
}

int Authentication::pick_method(const std::string& methods, int client_mask) {
    // The order of the server's list decides, not the client's: with "SSL,PASSWORD" and mask 768
    // the answer is 256.
    for (const std::string& name : method_names(methods)) {
        int bit = SecMan::methodBit(name.c_str());
        if (bit & client_mask) return bit;
    }
    return 0;
}

const char* Authentication::getFullyQualifiedUser() const {
    return authenticator_ ? authenticator_->qualified_user() : nullptr;
}
const char* Authentication::getAuthenticatedName() const {
    return authenticator_ ? authenticator_->authenticated_name() : nullptr;
}
// The text belongs to successful_method_, so the pointer is good only until forget() or a new
// start resets it.
const char* Authentication::getMethodUsed() const { return successful_method_ ? successful_method_->c_str() : nullptr; }
const char* Authentication::owner() const { return authenticator_ ? authenticator_->remote_user() : nullptr; }
const char* Authentication::domain() const { return authenticator_ ? authenticator_->remote_domain() : nullptr; }
const char* Authentication::peer_host() const { return authenticator_ ? authenticator_->remote_host() : nullptr; }

bool Authentication::is_valid() const { return authenticator_ && authenticator_->isValid(); }

int64_t Authentication::end_time() const { return authenticator_ ? authenticator_->credentialEndTime() : 0; }

bool Authentication::wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) {
    // Without an authenticated method the output arguments are left untouched, so the caller must
    // check the result before using them.
    if (!authenticator_) return false;
    return authenticator_->wrap(input, input_length, output, output_length);
}

bool Authentication::unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) {
    if (!authenticator_) return false;
    return authenticator_->unwrap(input, input_length, output, output_length);
}

// Without an authenticated method the answer is false, so no protection is claimed for a key.
bool Authentication::key_travels_protected() const { return authenticator_ && authenticator_->wrapProtectsKey(); }

bool Authentication::set_owner(const char* user) {
    if (!authenticator_) return false;
    authenticator_->set_remote_user(user);
    return true;
}

// Afterwards the accessors answer as they did before any success. An exchange still in progress is
// not cancelled: pending_method_, the resume flags and the deadline keep their values.
void Authentication::forget() {
    auth_status_ = 0;
    authenticator_.reset();
    successful_method_.reset();
}
