// SecMan: the security manager.  It holds
// - the lookups of settings that depend on a permission level (each key
//   pattern is tried at every level of the level's configuration fallback,
//   most specific first, each time with the program's suffix before the
//   bare key);
// - the security policy: the local policy record of a level built from those
//   settings, a memo of the last one built through an instance, and the
//   reconciliation of a client's and a daemon's policy into the negotiated
//   record both then act on;
// - the process-wide sessions: one cache per tag (a tag lets one process
//   keep separate sessions with the same daemons, each Python security
//   context its own, so a session made under one tag is never reused under
//   another; the empty tag names the default cache), the command map from
//   "{address,<command>}" to the session that serves it, and the
//   operations that expire, drop and forget sessions;
// - the process identity (unique id, parent's unique id), the exported text
//   of a session's policy and the sessions a daemon and its children preset
//   without negotiating;
// - host authorisation through the process-wide IpVerify.
//
// An instance is small and copyable: its only fields are the memo, and a
// copy starts with a fresh one.  Everything else is process-wide, made on
// first use, torn down at exit, reset for tests by resetProcessStateForTests,
// and used by one thread at a time (the module lock, or a daemon's big lock).
//
// Invariants: what a peer sends (method, cipher and command lists, values
// of its records) only ever becomes string values of a record, never record
// text, and lists are bounded in length and count; a configured requirement
// that does not read stops through the configuration fatal hook.
#ifndef VARKEL_IO_SECURITY_SEC_MAN_H
#define VARKEL_IO_SECURITY_SEC_MAN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_utils/security/permission_level.h"
#include "varkel_utils/tables/command_numbers.h"

class ErrorStack;
class IpVerify;
class KeyCache;
class KeyCacheEntry;
class ReliSock;
class Sock;
class varkel_sockaddr;
namespace compat_lodax {
class Lodax;
}
namespace lodax {
class Lodax;
}

// How much a side wants a feature; the numeric order of NEVER..REQUIRED is
// the order in which one requirement is raised to another.
enum SecRequirement : int32_t {
    SEC_REQ_UNDEFINED = 0,
    SEC_REQ_INVALID = 1,
    SEC_REQ_NEVER = 2,
    SEC_REQ_OPTIONAL = 3,
    SEC_REQ_PREFERRED = 4,
    SEC_REQ_REQUIRED = 5,
};

// What the negotiated policy decides for a feature.
enum SecFeatureAction : int32_t {
    SEC_FEAT_ACT_UNDEFINED = 0,
    SEC_FEAT_ACT_INVALID = 1,
    SEC_FEAT_ACT_FAIL = 2,
    SEC_FEAT_ACT_YES = 3,
    SEC_FEAT_ACT_NO = 4,
};

// The outcome of starting a command; Continue never reaches a caller.
enum StartCommandOutcome : int32_t {
    StartCommandError = 0,
    StartCommandDone = 1,
    StartCommandBlocked = 2,
    StartCommandPending = 3,
    StartCommandContinue = 4,
};

// Told once how a start with a callback ended: success, the stream, the
// caller's error stack (or null) and the caller's data.
using StartCommandCallback = void (*)(bool success, Sock* sock, ErrorStack* errstack, void* data);

class SecMan {
public:
    // Bounds on a method, cipher or command list received from a peer.
    static constexpr size_t kMaxPeerListLength = 64 * 1024;
    static constexpr size_t kMaxPeerListNames = 4096;

    SecMan();
    SecMan(const SecMan& other);
    SecMan& operator=(const SecMan& other);
    ~SecMan();

    // --- level-dependent settings
    // The pattern holds one "%s" for the level name; the suffix, when given,
    // is a subsystem name tried as "<key>_<suffix>" before "<key>".  The
    // first key that answers is appended to *names (comma-separated) when
    // names is given.  The text form returns a malloc'd value (the caller
    // frees it) or null; the integer form answers whether a key was found.
    static char* levelSetting(const char* pattern, const PermissionHierarchy& levels, std::string* names = nullptr,
                              const char* suffix = nullptr);
    static bool levelSettingInt(int& value, const char* pattern, const PermissionHierarchy& levels,
                                std::string* names = nullptr, const char* suffix = nullptr);
    // levelSetting for a host list: a key the configuration writes with a
    // value that expands to nothing answers too, with "" (a list that is
    // present and empty), and ends the lookup.
    static char* levelList(const char* pattern, const PermissionHierarchy& levels, std::string* names = nullptr,
                           const char* suffix = nullptr);

    // Seconds the authentication step may take at the level; -1 when no key
    // answers (the compiled default of the DEFAULT key normally does).
    static int authenticationTimeoutForLevel(PermissionLevel level);
    // The configured method list of the level, else the built-in one.
    static void authenticationMethodsForLevel(PermissionLevel level, std::string& methods);

    // --- vocabulary of policy records
    // First character only: F/N never, O optional, P preferred, R/T/Y
    // required, anything else (and empty) invalid.
    static SecRequirement requirementFromText(const char* text);
    // F fail, N no, Y yes, anything else invalid.
    static SecFeatureAction actionFromText(const char* text);
    static const char* requirementName(SecRequirement requirement);
    static const char* actionName(SecFeatureAction action);
    // UNDEFINED when the record has no string under the name.
    static SecRequirement lookupRequirementLevel(const lodax::Lodax& record, const char* name);
    static SecFeatureAction lookupFeatureAction(const lodax::Lodax& record, const char* name);
    static SecFeatureAction negotiationAction(SecRequirement requirement);
    static bool isNegotiable(SecRequirement requirement);
    // The bit of one method name (case ignored), 0 for an unknown name.
    static int methodBit(const char* name);
    // The name of one method bit, null for anything else.
    static const char* methodName(int bit);
    // The bits of a list split at spaces and commas; 0 for null or empty.
    static int methodBitmask(const char* list);
    // 3 or T: triple DES; B: Blowfish; anything else: none.
    static CipherProtocol cipherProtocolFromName(const char* name);

    // --- policy
    // The requirement a level's setting asks for, or the default when no key
    // answers.  A value that does not read stops through the configuration
    // fatal hook ("SECMAN: <key>=<value> is invalid!").
    static SecRequirement requirementSetting(const char* pattern, PermissionLevel level, SecRequirement fallback);
    // Fills the record with the local policy of the level; false (after
    // logging the requirements as resolved) when they contradict each other.
    bool FillInSecurityPolicyAd(PermissionLevel level, compat_lodax::Lodax* record, bool raw_protocol = false,
                                bool temporary_session = false, bool force_authentication = false);
    // The memo's policy: rebuilt only when the four inputs differ from the
    // last request; *record points at the memo record (not set on failure).
    bool cachedSecurityPolicyAd(PermissionLevel level, compat_lodax::Lodax*& record, bool raw_protocol = false,
                                bool temporary_session = false, bool force_authentication = false);
    // The negotiated record (client's policy first), or null when a feature
    // cannot be agreed or a peer's list is out of bounds.
    static std::unique_ptr<compat_lodax::Lodax> ReconcileSecurityPolicyAds(const compat_lodax::Lodax& client,
                                                                           const compat_lodax::Lodax& daemon);
    // Names of both lists that match (case ignored), in the daemon's order
    // and the client's spelling; false when a list is out of bounds.
    static bool intersectMethodLists(const char* client, const char* daemon, std::string& common);
    static bool copyPolicyAttribute(lodax::Lodax& target, const lodax::Lodax& source, const char* name);
    static bool copyPolicyAttributeAs(lodax::Lodax& target, const char* target_name, const lodax::Lodax& source,
                                      const char* source_name);

    // --- host authorisation
    // IpVerify::Verify of the process-wide verifier; 1 grants.  session_id:
    // the stream's security session, which alone opens what was punched for it.
    int authorize(PermissionLevel level, const varkel_sockaddr& peer, const char* user,
                  std::string* allow_reason = nullptr, std::string* deny_reason = nullptr,
                  const char* session_id = nullptr);
    static IpVerify* hostVerifier();
    // The host lists and the certificate map are read again at their next use.
    static void reconfig();

    // --- session caches
    // Makes the tag current and selects its session cache, made on first
    // use.  Callers serialise their use (the module lock).
    static void selectSessionCache(const std::string& tag);
    static const std::string& currentTag();
    // Deletes every session of the current cache; the caches of other tags
    // keep theirs.
    static void clearCurrentSessionCache();
    // The live session of the id in the current cache; an expired one is
    // removed and answers false.
    static bool lookupLiveSession(const std::string& id, KeyCacheEntry*& entry);
    static bool SetSessionExpiration(const char* id, int64_t when);
    static bool SetSessionLingerFlag(const char* id);
    // Invalidates one session of the current cache, its command mappings
    // with it; always true.
    static bool dropSession(const std::string& id);
    static void dropSessionsForAddress(const std::string& address);
    static void dropSessionsOfProcess(const std::string& parent_unique_id, int pid);
    // Sweeps the default and every tagged cache; logs once what the bound on
    // incoming sessions dropped since the last sweep.
    static void dropExpiredSessions();
    // A daemon caches a session a peer negotiated: an address and a user
    // when `authenticated` by a method that proves identity, else (no
    // method, CLAIMTOBE or ANONYMOUS) the address prefix alone (all of
    // 127.0.0.0/8, a /24, a /64), whatever names it claimed.
    // A peer that holds SEC_MAX_INCOMING_SESSIONS_PER_PEER gives up its own
    // oldest; past SEC_MAX_INCOMING_SESSIONS in all, the oldest session of
    // the unauthenticated peer that holds the most goes first, then that of
    // the authenticated peer that holds the most (of peers that hold as
    // many, the one whose oldest session came last).  False when the id is
    // cached.
    static bool cacheIncomingSession(const KeyCacheEntry& entry, bool authenticated);
    // Clears the current cache and the whole command map.
    static void forgetAllSessions();
    static bool sessionStringAttribute(const std::string& id, const char* name, std::string& value);
    static bool sessionProxyAttributes(const std::string& id, lodax::Lodax& record);

    // --- command map
    // "{address,<command>}", with the current tag first when one is set.
    static std::string commandKey(const std::string& address, const std::string& command);
    static std::string commandKey(const std::string& address, int command);
    // The same key under the given tag (none when it is empty), for a
    // caller whose tag is not the current one.
    static std::string commandKeyOfTag(const std::string& tag, const std::string& address, int command);
    // Maps the key to the session id, replacing an older mapping.
    static void mapCommand(const std::string& key, const std::string& session_id);
    // Maps each key to the new session this client negotiated.  A session
    // of an earlier negotiation that these keys named and that no key
    // names any more is dropped from the current cache: no command would
    // find it again (a security query, say, negotiates anew each time, as
    // its own command is among no session's).  Sessions made otherwise
    // (preset, imported) are used by their id and stay.  Expired sessions
    // of the current cache go too, so the cache stays bounded by what the
    // client can still use.
    static void mapNegotiatedSession(const std::vector<std::string>& keys, const std::string& session_id);
    static bool mappedSession(const std::string& key, std::string& session_id);
    static bool unmapCommand(const std::string& key);
    static size_t commandMapSize();

    // --- starting a command (sec_man_start_command.cpp)
    // Finds or negotiates the command's session and leaves the stream ready
    // for the command's payload.  A non-blocking start needs the framework's
    // hooks (start_command_hooks.h).
    StartCommandOutcome startCommand(int command, Sock* sock, bool raw_protocol, ErrorStack* errstack = nullptr,
                                     int sub_command = 0, StartCommandCallback callback = nullptr,
                                     void* callback_data = nullptr, bool non_blocking = false,
                                     const char* description = nullptr, const char* session_id = nullptr);
    // Authenticates an already started TCP stream for the level, blocking; 1
    // or 0.
    static int authenticateSocket(ReliSock* sock, PermissionLevel level, ErrorStack* errstack);
    static int authenticateSocketWithKey(ReliSock* sock, std::unique_ptr<CipherKey>* key, PermissionLevel level,
                                         ErrorStack* errstack);
    // Key bytes reach the log only under SEC_DEBUG_PRINT_KEYS.
    static void logKeyBytes(int flags, const CipherKey* key);
    // Logs a request record without its cookie.
    static void logRecordWithoutCookie(int flags, const compat_lodax::Lodax& record);
    // The digest of a security record as one end sent or received it (its
    // attributes in name order); empty for no record.  Both ends compare,
    // under the session's key, the digest of the request and the reply
    // (exchangeDigest): a record rewritten on the path makes them differ.
    static std::string recordDigest(const compat_lodax::Lodax& record);
    static std::string exchangeDigest(const std::string& request, const std::string& reply);

    // --- process identity, exported sessions, preset sessions
    // "<short host>:<pid>:<time of the first request>", fixed for the process.
    static const std::string& processUniqueId();
    // The parent's unique id (null when none); the environment
    // (VARKEL_PARENT_ID) is read once, on the first request.
    static const char* parentUniqueId();
    static bool setParentUniqueId(const char* id);
    // Appends "[name=value;...]" of the session's exported attributes;
    // false when the id is unknown or a value holds ';'.
    static bool ExportSecSessionInfo(const char* session_id, std::string& text);
    // Merges an exported text into the policy; the policy is left unchanged
    // unless every piece parses.
    static bool ImportSecSessionInfo(const char* text, compat_lodax::Lodax& policy);
    // A non-negotiated session in the current cache, its key derived from
    // the key text.
    bool createPresetSession(PermissionLevel level, const char* session_id, const char* key_text,
                             const char* exported_info, const char* peer_user, const char* peer_address, int duration);

    // Empties every cache, the tag, the command map, the process identity
    // and the host verifier.
    static void resetProcessStateForTests();
    // The same in a child just forked: the parent's sessions and its
    // identity are not the child's, which negotiates its own.
    static void forgetProcessStateAfterFork();

private:
    static void removeCommandMappings(const KeyCacheEntry& entry);
    static void dropSessionIn(KeyCache& cache, const std::string& id);

    struct Memo;
    std::unique_ptr<Memo> memo_;
};

// The method list used when no SEC_<level>_AUTHENTICATION_METHODS answers.
extern const char* const kDefaultAuthenticationMethods;

#endif
