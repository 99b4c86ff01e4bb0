// Process identity, the exported text of a session's policy, and sessions a
// daemon and its children preset without negotiating: both sides derive the
// same key from one shared key text and enter the same session id.
//
// The exported text is "[name=value;...]" with no escaping, so a value
// holding ';' cannot be carried: exporting one fails instead of producing a
// text that would import as something else.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/internal/peer_list.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/internal/sec_man_state.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/security/key_cache.h"

namespace {

// The attributes a session's exported text carries, in the order written.
const char* const kExportedAttributes[] = {"Integrity", "Encryption", "CryptoMethods", "SessionExpires",
                                           "ValidCommands"};

void log_failure(const char* id, const char* reason) {
    dprintf(D_ALWAYS, "SECMAN: failed to create non-negotiated security session %s because%s\n", id, reason);
}

// --- the steps of a preset session

// The peer's address; null (logged) when the text is none.
std::unique_ptr<varkel_sockaddr> preset_peer(const char* session_id, const char* peer_address) {
    // A null result means failure to the caller, which stops before any policy work. On success
    // the caller owns the address.
    auto peer = std::make_unique<varkel_sockaddr>();
    if (peer->from_sinful(peer_address)) return peer;
    dprintf(D_ALWAYS,
            "SECMAN: failed to create non-negotiated security session %s becausesock_sockaddr::from_sinful(%s) "
            "failed\n",
            session_id, peer_address);
    return nullptr;
}

// The level's policy reconciled with itself, with the first of its ciphers.
bool reconciled_preset_policy(SecMan& secman, PermissionLevel level, const char* session_id,
                              compat_lodax::Lodax& policy) {
    // The policy starts as the level's own settings; the steps below and the later import
    // overwrite single attributes in it.
    if (!secman.FillInSecurityPolicyAd(level, &policy)) {
        log_failure(session_id, " the security policy is invalid.");
        return false;
    }
    policy.InsertLiteral("OutgoingNegotiation", "REQUIRED");
    // The one policy is given as both sides, since no peer answers here. A null result means its
    // terms cannot be met even against themselves, and the session is refused.
    std::unique_ptr<compat_lodax::Lodax> reconciled = SecMan::ReconcileSecurityPolicyAds(policy, policy);
    if (!reconciled) {
        log_failure(session_id, "ReconcileSecurityPolicyAds() failed.");
        return false;
    }
    // These four take their reconciled values; the level's other attributes stay as they were
    // filled in.
    for (const char* name : {"Authentication", "Integrity", "Encryption", "CryptoMethods"})
        SecMan::copyPolicyAttribute(policy, *reconciled, name);
    // A session key has one cipher, so a list is cut at its first comma: "A,B,C" becomes "A", and
    // a single name is left alone. This runs before the import, which can still replace the value.
    std::string ciphers;
    if (policy.EvalAttributeText("CryptoMethods", ciphers) && ciphers.find(',') != std::string::npos)
        policy.InsertLiteral("CryptoMethods", ciphers.substr(0, ciphers.find(',')));
    return true;
}

// The commands the session serves, and the attributes that enter it as
// it stands (with its user, when the peer's is known).
bool preset_session_terms(const char* session_id, const char* peer_user, compat_lodax::Lodax& policy,
                          std::vector<std::string>& command_list) {
    // The list is read after the import, so imported commands count. The bounds on its length and
    // number of names turn an oversized list into a failure before anything is cached or mapped.
    std::string commands;
    policy.EvalAttributeText("ValidCommands", commands);
    if (!split_peer_list(commands.c_str(), command_list, SecMan::kMaxPeerListLength, SecMan::kMaxPeerListNames)) {
        log_failure(session_id, " its list of valid commands is too long.");
        return false;
    }
    policy.InsertLiteral("UseSession", "YES");
    policy.InsertLiteral("Sid", session_id);
    policy.InsertLiteral("Enact", "YES");
    // A known user replaces the reconciled Authentication value and marks authentication as
    // already tried. With a null user both are left alone and no User is entered.
    if (peer_user) {
        policy.InsertLiteral("Authentication", "NO");
        policy.InsertLiteral("TriedAuthentication", true);
        policy.InsertLiteral("User", peer_user);
    }
    return true;
}

// The key both sides derive from the shared key text, for the policy's
// cipher; null (logged) when it cannot be made.
std::unique_ptr<CipherKey> preset_key(const char* session_id, const char* key_text, const compat_lodax::Lodax& policy) {
    std::string ciphers;
    policy.EvalAttributeText("CryptoMethods", ciphers);
    // The cipher comes from the policy as it stands after the import, so both sides need the same
    // CryptoMethods as well as the same key text to arrive at the same key.
    CipherProtocol protocol = SecMan::cipherProtocolFromName(ciphers.c_str());
    unsigned char* key_bytes = Varkel_Crypt_Base::oneWayHashKey(key_text);
    if (!key_bytes) {
        log_failure(session_id, " oneWayHashKey() failed.");
        return nullptr;
    }
    // The hash buffer belongs to this function and is released with free just below while the key
    // lives on, so CipherKey must hold its own 16 bytes and not the pointer.
    auto key = std::make_unique<CipherKey>(key_bytes, 16, protocol, 0);
    memset(key_bytes, 0, 16);
    free(key_bytes);
    return key;
}

// When the session ends: the policy's SessionExpires, else now plus a
// positive duration (written into the policy), else never (0).
bool preset_expiration(const char* session_id, compat_lodax::Lodax& policy, int& duration, int64_t& expiration) {
    int64_t now = clock_services().now();
    long long expires = 0;
    if (policy.LookupIntValue("SessionExpires", expires)) {
        // An explicit 0 means no end: expiration keeps the caller's 0, and a duration the caller
        // passed is not applied.
        if (expires == 0) return true;
        // The difference is narrowed to int for the log, while the test below uses the full width.
        // With now at 1000, an expiry of 1600 gives 600 and is accepted; 990 gives -10 and is
        // refused.
        duration = static_cast<int>(expires - now);
        if (expires - now < 0) {
            dprintf(D_ALWAYS, "SECMAN: failed to create non-negotiated security session %s because duration = %d\n",
                    session_id, duration);
            return false;
        }
        expiration = expires;
    } else if (duration > 0) {
        // With now at 1000 and a duration of 300 the session ends at 1300. Writing that moment
        // into the policy lets a later export carry it, so an importer gets the same absolute end
        // and not a fresh 300 seconds. A duration of 0 or less leaves expiration at 0.
        expiration = now + duration;
        policy.InsertLiteral("SessionExpires", static_cast<long long>(expiration));
    }
    return true;
}

// Enters the session; it replaces a session of that id that has expired or
// only lingers, never a live one.
bool insert_preset_session(const char* session_id, KeyCacheEntry& entry) {
    KeyCache& cache = current_session_cache();
    bool inserted = cache.insert(entry);
    if (!inserted) {
        KeyCacheEntry* existing = nullptr;
        // The live lookup has a side effect this relies on: it expires an outdated entry from the
        // cache before returning false, which frees the id for the second insert.
        if (!SecMan::lookupLiveSession(session_id, existing)) {
            inserted = cache.insert(entry);
        } else if (existing->lingering()) {
            dprintf(D_ALWAYS,
                    "SECMAN: removing lingering non-negotiated security session %s because it conflicts with new "
                    "request\n",
                    session_id);
            // The lingering entry has to leave the cache first, because insert refuses an id that
            // is still held.
            cache.expire(existing);
            inserted = cache.insert(entry);
        }
    }
    if (inserted) return true;
    // Looked up afresh, since the steps above may have expired the earlier entry. If nothing holds
    // the id, insert failed for another cause and the log leaves out the "already exists" note.
    KeyCacheEntry* existing = cache.lookup(session_id);
    dprintf(D_ALWAYS, "SECMAN: failed to create session %s%s.\n", session_id, existing ? " (key already exists)" : "");
    if (existing && existing->policy()) {
        dprintf(D_ALWAYS, "SECMAN: existing session %s:\n", session_id);
        logAd(D_SECURITY, *existing->policy());
    }
    return false;
}

}  // namespace

// --- process identity

const std::string& SecMan::processUniqueId() {
    std::string& id = secman_state().unique_id;
    // Built on first use as host:pid:time, such as "node:4242:1000", then kept, so later calls
    // return the same text even though the clock moves on. Resetting the process state after a
    // fork empties it, and the child then builds its own.
    if (id.empty()) {
        char text[64];
        snprintf(text, sizeof text, ":%d:%d", static_cast<int>(getpid()), static_cast<int>(clock_services().now()));
        id = std::string(local_short_hostname().c_str()) + text;
    }
    return id;
}

// The environment is consulted at most once per process state: the flag is cleared before the
// lookup, so finding nothing is remembered too. The returned pointer refers to text inside that
// state and does not outlast a change of the parent id.
const char* SecMan::parentUniqueId() {
    SecManProcessState& state = secman_state();
    if (state.consult_environment) {
        state.consult_environment = false;
        MyString value;
        const char* name = EnvGetName(ENV_PARENT_ID);
        const char* found = name ? GetEnv(name, value) : nullptr;
        if (found && *found) setParentUniqueId(found);
    }
    return state.has_parent_unique_id ? state.parent_unique_id.c_str() : nullptr;
}

// An explicit call also ends any later reading of the environment. Null or empty text clears the
// parent and returns false.
bool SecMan::setParentUniqueId(const char* id) {
    SecManProcessState& state = secman_state();
    state.consult_environment = false;
    state.has_parent_unique_id = id && *id;
    state.parent_unique_id = state.has_parent_unique_id ? id : "";
    return state.has_parent_unique_id;
}

// --- exported session information

bool SecMan::ExportSecSessionInfo(const char* session_id, std::string& text) {
    VARKEL_ASSERT_AS(session_id, "session_id");
    KeyCacheEntry* entry = current_session_cache().lookup(session_id);
    if (!entry) {
        dprintf(D_ALWAYS, "SECMAN: ExportSecSessionInfo failed to find session %s\n", session_id);
        return false;
    }
    VARKEL_ASSERT_AS(entry->policy(), "policy");
    std::string exported = "[";
    // Absent attributes are skipped and each present one ends in ';', so a session with just an
    // expiry gives "[SessionExpires=1300;]" and one with none gives "[]".
    for (const char* name : kExportedAttributes) {
        lodax::ExprTree* expr = entry->policy()->Lookup(name);
        if (!expr) continue;
        std::string value;
        expr_to_text(expr, value);
        if (value.find(';') != std::string::npos) {
            dprintf(D_ALWAYS, "SECMAN: ExportSecSessionInfo cannot export session %s: %s holds ';'\n", session_id,
                    name);
            return false;
        }
        exported += std::string(name) + "=" + value + ";";
    }
    exported += "]";
    dprintf(D_SECURITY, "SECMAN: exporting session info for %s: %s\n", session_id, exported.c_str());
    // Appended, not assigned, and reached only on success: a failed export leaves the caller's
    // text as it was.
    text += exported;
    return true;
}

bool SecMan::ImportSecSessionInfo(const char* text, compat_lodax::Lodax& policy) {
    if (!text || !*text) return true;
    size_t length = strlen(text);
    if (text[0] != '[' || text[length - 1] != ']' || length < 2) {
        dprintf(D_ALWAYS, "ImportSecSessionInfo: invalid session info: %s\n", text);
        return false;
    }
    // Pieces are parsed into a separate record, so a bad piece returns false with the caller's
    // policy untouched.
    compat_lodax::Lodax imported;
    std::string inner(text + 1, length - 2);
    size_t start = 0;
    // For "A=1;B=2;" the inner size is 8: pieces start at 0 and 4, then at 8 an empty one that the
    // blank test skips, and start becomes 9, which ends the loop.
    while (start <= inner.size()) {
        size_t end = inner.find(';', start);
        if (end == std::string::npos) end = inner.size();
        std::string piece = inner.substr(start, end - start);
        start = end + 1;
        if (piece.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        if (!imported.InsertAttrText(piece)) {
            dprintf(D_ALWAYS, "ImportSecSessionInfo: invalid imported session info: '%s' in %s\n", piece.c_str(), text);
            return false;
        }
    }
    // Names outside the exported list are parsed but not copied, so the text cannot set attributes
    // such as User or Sid.
    for (const char* name : kExportedAttributes) copyPolicyAttribute(policy, imported, name);
    return true;
}

// --- preset sessions

bool SecMan::createPresetSession(PermissionLevel level, const char* session_id, const char* key_text,
                                 const char* exported_info, const char* peer_user, const char* peer_address,
                                 int duration) {
    VARKEL_ASSERT_AS(session_id, "sesid");
    std::unique_ptr<varkel_sockaddr> peer;
    // A null address is allowed: the session is then cached without a peer and gets no command
    // mappings.
    if (peer_address && !(peer = preset_peer(session_id, peer_address))) return false;
    compat_lodax::Lodax policy;
    std::vector<std::string> command_list;
    // The order matters: the import overrides the level's policy, the terms then read the
    // resulting ValidCommands, the key its CryptoMethods and the expiry its SessionExpires. The
    // entry is built last, from the finished policy.
    if (!reconciled_preset_policy(*this, level, session_id, policy)) return false;
    if (!ImportSecSessionInfo(exported_info, policy)) return false;
    if (!preset_session_terms(session_id, peer_user, policy, command_list)) return false;
    std::unique_ptr<CipherKey> key = preset_key(session_id, key_text, policy);
    if (!key) return false;
    int64_t expiration = 0;
    if (!preset_expiration(session_id, policy, duration, expiration)) return false;
    KeyCacheEntry entry(session_id, peer.get(), key.get(), &policy, expiration, 0);
    if (!insert_preset_session(session_id, entry)) return false;

    dprintf(D_SECURITY, "SECMAN: created non-negotiated security session %s for %d %sseconds.\n", session_id, duration,
            expiration == 0 ? "(inf) " : "");
    dprintf(D_SECURITY, "SECMAN: now creating non-negotiated command mappings\n");
    // Mapping waits until the insert has succeeded, so a failure leaves no command pointing at
    // this session. Command 60 at address ADDR gets the key "{ADDR,<60>}", or "{T,ADDR,<60>}"
    // under tag T, and a session mapped there before is replaced.
    if (peer_address) {
        for (const std::string& command : command_list) {
            std::string key_of_command = commandKey(peer_address, command);
            mapCommand(key_of_command, session_id);
            dprintf(D_SECURITY, "SECMAN: command %s mapped to session %s.\n", key_of_command.c_str(), session_id);
        }
    }
    if (exported_info) dprintf(D_SECURITY | D_FULLDEBUG, "Imported session attributes: %s\n", exported_info);
    dprintf(D_SECURITY | D_FULLDEBUG, "Caching non-negotiated security session ad:\n");
    logAd(D_SECURITY | D_FULLDEBUG, policy);
    return true;
}
