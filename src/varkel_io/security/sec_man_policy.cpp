// The security policy: the vocabulary of policy records, the local policy
// of a permission level built from the level's settings, the per-instance
// memo of it, and the reconciliation of a client's and a daemon's policy.
//
// The negotiated record holds only values: every text a peer sent reaches it
// as a string value (never as record text to be parsed), and the peer's
// lists are bounded (peer_list.h), so no list can add attributes or grow the
// record without limit.
#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "varkel_io/security/authentication.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/internal/peer_list.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/internal/sec_man_state.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Turns the permission-level settings into a record of security requirements and merges two such
// records, one per side, into one record of decisions. Settings pass through requirementFromText
// to an ordered scale, are adjusted against each other and are written out as words;
// reconciliation reads those words back through the same vocabulary and looks up each pair in a
// table. The built record is held per instance and lent to callers, while the host verifier is
// shared by the instances through the process state. Both name tables are indexed by enum value,
// so their order must follow the enums.
const char* const kRequirementNames[] = {"UNDEFINED", "INVALID", "NEVER", "OPTIONAL", "PREFERRED", "REQUIRED"};
const char* const kActionNames[] = {"UNDEFINED", "INVALID", "FAIL", "YES", "NO"};

// The action of one feature: rows are the client's requirement (REQUIRED,
// PREFERRED, OPTIONAL, NEVER, INVALID), columns the daemon's (NEVER,
// OPTIONAL, PREFERRED, REQUIRED, INVALID).
constexpr SecFeatureAction F = SEC_FEAT_ACT_FAIL, Y = SEC_FEAT_ACT_YES, N = SEC_FEAT_ACT_NO;
// Client PREFERRED against daemon OPTIONAL is row 1, column 1 and gives YES, while OPTIONAL on
// both sides gives NO. The rows and columns run in opposite orders, so a change here must be made
// together with reconcile_row and reconcile_column. Only a REQUIRED against a NEVER, or an INVALID
// client, gives FAIL.
const SecFeatureAction kReconcile[5][5] = {
    {F, Y, Y, Y, Y}, {N, Y, Y, Y, Y}, {N, N, Y, Y, N}, {N, N, N, F, N}, {F, F, F, F, F},
};

int reconcile_row(SecRequirement client) {
    switch (client) {
        case SEC_REQ_REQUIRED: return 0;
        case SEC_REQ_PREFERRED: return 1;
        case SEC_REQ_OPTIONAL: return 2;
        case SEC_REQ_NEVER: return 3;
        default: return 4;
    }
}

int reconcile_column(SecRequirement daemon) {
    switch (daemon) {
        case SEC_REQ_NEVER: return 0;
        case SEC_REQ_OPTIONAL: return 1;
        case SEC_REQ_PREFERRED: return 2;
        case SEC_REQ_REQUIRED: return 3;
        default: return 4;
    }
}

// Absent or not a string reads as INVALID here.
SecRequirement side_requirement(const lodax::Lodax& record, const char* name) {
    // The table has no row or column for UNDEFINED, so it is folded into INVALID before the
    // lookup.
    SecRequirement requirement = SecMan::lookupRequirementLevel(record, name);
    return requirement == SEC_REQ_UNDEFINED ? SEC_REQ_INVALID : requirement;
}

// A side's SessionDuration: decimal text, 0 when absent, not a string or
// not a number.
int side_duration(const lodax::Lodax& record) {
    std::string text;
    if (!record.EvalAttributeText("SessionDuration", text)) return 0;
    long long value = 0;
    // from_chars accepts neither leading blanks nor a plus sign, so both are stepped over first.
    // It stops at the first character that is not a digit, so " +60s" reads as 60.
    const char* begin = text.c_str() + strspn(text.c_str(), " \t");
    if (*begin == '+') ++begin;
    std::from_chars(begin, text.c_str() + text.size(), value);
    // The text may come from a peer, so a value wider than int is clamped to the nearest limit
    // instead of being cut down by the cast.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

const char* subsystem_name_for_policy() {
    const char* name = subsystem_config_name();
    return name ? name : "";
}

}  // namespace

// --- vocabulary

SecRequirement SecMan::requirementFromText(const char* text) {
    // Only the first letter counts, in either case: "yes", "TRUE" and "Required" all read as
    // REQUIRED, "no" and "False" as NEVER. Null and empty text both reach the default and give
    // INVALID. The cast keeps toupper defined for bytes above 127 where char is signed.
    switch (text ? toupper(static_cast<unsigned char>(text[0])) : 0) {
        case 'F':
        case 'N': return SEC_REQ_NEVER;
        case 'O': return SEC_REQ_OPTIONAL;
        case 'P': return SEC_REQ_PREFERRED;
        case 'R':
        case 'T':
        case 'Y': return SEC_REQ_REQUIRED;
        default: return SEC_REQ_INVALID;
    }
}

// Reads the first letter as requirementFromText does, but the letters differ in meaning: F is FAIL
// here and NEVER there, so the two are not interchangeable.
SecFeatureAction SecMan::actionFromText(const char* text) {
    switch (text ? toupper(static_cast<unsigned char>(text[0])) : 0) {
        case 'F': return SEC_FEAT_ACT_FAIL;
        case 'N': return SEC_FEAT_ACT_NO;
        case 'Y': return SEC_FEAT_ACT_YES;
        default: return SEC_FEAT_ACT_INVALID;
    }
}

// The range is tested before indexing, so a value outside the enum yields "INVALID" and not a read
// past the table.
const char* SecMan::requirementName(SecRequirement requirement) {
    return requirement >= SEC_REQ_UNDEFINED && requirement <= SEC_REQ_REQUIRED ? kRequirementNames[requirement]
                                                                               : "INVALID";
}

const char* SecMan::actionName(SecFeatureAction action) {
    return action >= SEC_FEAT_ACT_UNDEFINED && action <= SEC_FEAT_ACT_NO ? kActionNames[action] : "INVALID";
}

// Keeps two cases apart: UNDEFINED means the record has no text under this name, INVALID means it
// has text that matches no requirement.
SecRequirement SecMan::lookupRequirementLevel(const lodax::Lodax& record, const char* name) {
    std::string text;
    if (!record.EvalAttributeText(name, text)) return SEC_REQ_UNDEFINED;
    return requirementFromText(text.c_str());
}

SecFeatureAction SecMan::lookupFeatureAction(const lodax::Lodax& record, const char* name) {
    std::string text;
    if (!record.EvalAttributeText(name, text)) return SEC_FEAT_ACT_UNDEFINED;
    return actionFromText(text.c_str());
}

// Reduces the scale to yes or no: the two strongest requirements give YES, and the rest, UNDEFINED
// and INVALID included, give NO.
SecFeatureAction SecMan::negotiationAction(SecRequirement requirement) {
    return requirement == SEC_REQ_PREFERRED || requirement == SEC_REQ_REQUIRED ? SEC_FEAT_ACT_YES : SEC_FEAT_ACT_NO;
}

bool SecMan::isNegotiable(SecRequirement requirement) {
    return requirement != SEC_REQ_REQUIRED && requirement != SEC_REQ_NEVER;
}

// The comparison ignores case. Null and unknown names give 0, which lets methodBitmask OR the
// result in without testing it.
int SecMan::methodBit(const char* name) {
    if (!name) return 0;
    for (const AuthMethodRow& row : kAuthMethods) {
        if (strcasecmp(row.name, name) == 0) return row.bit;
    }
    return 0;
}

const char* SecMan::methodName(int bit) {
    const AuthMethodRow* row = auth_method_row(bit);
    return row ? row->name : nullptr;
}

// Unknown names add no bit, and a list that split_peer_list refuses gives 0 as a whole, so a
// caller cannot tell a refused list from one with no known name.
int SecMan::methodBitmask(const char* list) {
    std::vector<std::string> names;
    if (!split_peer_list(list, names, kMaxPeerListLength, kMaxPeerListNames)) return 0;
    int bits = 0;
    for (const std::string& name : names) bits |= methodBit(name.c_str());
    return bits;
}

CipherProtocol SecMan::cipherProtocolFromName(const char* name) {
    switch (name ? toupper(static_cast<unsigned char>(name[0])) : 0) {
        case '3':
        case 'T': return CIPHER_3DES;
        case 'B': return CIPHER_BLOWFISH;
        default: return CIPHER_NONE;
    }
}

// --- the local policy

SecRequirement SecMan::requirementSetting(const char* pattern, PermissionLevel level, SecRequirement fallback) {
    // The text found belongs to this method, so it is copied for the message and freed before the
    // fatal stop, which may unwind. The key that supplied the value is looked up by a second walk,
    // made only once the value has proved invalid. The fallback covers an absent setting only, not
    // a bad one.
    PermissionHierarchy levels(level);
    char* text = levelSetting(pattern, levels);
    if (!text) return fallback;
    SecRequirement requirement = requirementFromText(text);
    std::string value = text;
    free(text);
    if (requirement >= SEC_REQ_NEVER && requirement <= SEC_REQ_REQUIRED) return requirement;
    std::string key;
    free(levelSetting(pattern, levels, &key));
    VARKEL_CONFIG_FATAL("SECMAN: %s=%s is invalid!", key.c_str(), value.c_str());
}

// Reads the four requirements, settles them against each other and only then writes attributes, so
// a false return leaves the record untouched. An invalid requirement setting does not return false
// but ends in requirementSetting's fatal stop.
bool SecMan::FillInSecurityPolicyAd(PermissionLevel level, compat_lodax::Lodax* record, bool raw_protocol,
                                    bool temporary_session, bool force_authentication) {
    if (!record) VARKEL_FATAL("SecMan::FillInSecurityPolicyAd called with NULL ad!");

    SecRequirement authentication =
        force_authentication ? SEC_REQ_REQUIRED : requirementSetting("SEC_%s_AUTHENTICATION", level, SEC_REQ_OPTIONAL);
    SecRequirement encryption = requirementSetting("SEC_%s_ENCRYPTION", level, SEC_REQ_OPTIONAL);
    SecRequirement integrity = requirementSetting("SEC_%s_INTEGRITY", level, SEC_REQ_OPTIONAL);
    SecRequirement negotiation = requirementSetting("SEC_%s_NEGOTIATION", level, SEC_REQ_PREFERRED);
    // Comes after the settings are read, so it overrides both them and force_authentication.
    if (raw_protocol) authentication = encryption = integrity = negotiation = SEC_REQ_NEVER;

    // A feature that is wanted pulls up the one it rests on; one that rests
    // on a feature switched off is switched off too, unless it is required.
    struct Dependency {
        SecRequirement& outer;
        SecRequirement& inner;
    };
    // The order matters: authentication is settled against encryption and integrity before
    // negotiation is settled against authentication. With encryption REQUIRED, authentication
    // OPTIONAL and negotiation PREFERRED, the first pair raises authentication to REQUIRED and the
    // third raises negotiation to REQUIRED. The members are references, so the loop changes the
    // four variables themselves.
    Dependency dependencies[] = {{authentication, encryption},
                                 {authentication, integrity},
                                 {negotiation, authentication},
                                 {negotiation, encryption},
                                 {negotiation, integrity}};
    bool resolved = true;
    for (Dependency& pair : dependencies) {
        // An outer NEVER beats an inner OPTIONAL or PREFERRED, but an inner REQUIRED contradicts
        // it and no policy is built.
        if (pair.outer == SEC_REQ_NEVER) {
            if (pair.inner == SEC_REQ_REQUIRED) {
                resolved = false;
                break;
            }
            pair.inner = SEC_REQ_NEVER;
        }
        // Relies on the enum rising from NEVER through OPTIONAL and PREFERRED to REQUIRED. After
        // the NEVER branch both sides are equal, so this changes nothing.
        if (pair.inner > pair.outer) pair.outer = pair.inner;
    }
    if (!resolved) {
        dprintf(D_ALWAYS, "SECMAN: failure! can't resolve security policy:\n");
        dprintf(D_ALWAYS, "SECMAN:   SEC_NEGOTIATION=\"%s\"\n", requirementName(negotiation));
        dprintf(D_ALWAYS, "SECMAN:   SEC_AUTHENTICATION=\"%s\"\n", requirementName(authentication));
        dprintf(D_ALWAYS, "SECMAN:   SEC_ENCRYPTION=\"%s\"\n", requirementName(encryption));
        dprintf(D_ALWAYS, "SECMAN:   SEC_INTEGRITY=\"%s\"\n", requirementName(integrity));
        return false;
    }

    std::string methods;
    if (char* configured = levelSetting("SEC_%s_AUTHENTICATION_METHODS", PermissionHierarchy(level))) {
        methods = configured;
        free(configured);
    } else {
        // The additions below apply to the default list only; a configured list is taken as it
        // stands. For READ the result is "NTSSPI,KERBEROS,CLAIMTOBE".
        methods = kDefaultAuthenticationMethods;
        if (level == READ) {
            methods += ",CLAIMTOBE";
            dprintf(D_SECURITY, "SECMAN: default READ methods: %s\n", methods.c_str());
        } else if (level == CLIENT_PERM) {
            methods += ",CLAIMTOBE";
            dprintf(D_SECURITY, "SECMAN:: default CLIENT methods: %s\n", methods.c_str());
        }
    }
    record->InsertLiteral("AuthMethods", methods);

    std::string ciphers = "BLOWFISH,3DES";
    if (char* configured = levelSetting("SEC_%s_CRYPTO_METHODS", PermissionHierarchy(level))) {
        ciphers = configured;
        free(configured);
    }
    record->InsertLiteral("CryptoMethods", ciphers);

    // The requirements are stored as words, which side_requirement later reads back by their first
    // letter.
    record->InsertLiteral("OutgoingNegotiation", requirementName(negotiation));
    record->InsertLiteral("Authentication", requirementName(authentication));
    record->InsertLiteral("Encryption", requirementName(encryption));
    record->InsertLiteral("Integrity", requirementName(integrity));
    // A policy built here is marked NO; the record that ReconcileSecurityPolicyAds returns carries
    // YES.
    record->InsertLiteral("Enact", "NO");
    const char* subsystem = subsystem_name_for_policy();
    record->InsertLiteral("Subsystem", subsystem);
    if (const char* parent = parentUniqueId()) record->InsertLiteral("ParentUniqueID", parent);
    record->InsertLiteral("ServerPid", static_cast<long long>(getpid()));

    int32_t type = subsystem_type();
    int duration = (type == SUBSYSTEM_TYPE_TOOL || type == SUBSYSTEM_TYPE_SUBMIT) ? 60 : 86400;
    // The subsystem name is joined in here, but "%s" stays for the level walk to fill: a subsystem
    // named ABC gives "SEC_ABC_%s_SESSION_DURATION". This key is tried at every configuration
    // level before the general one is tried at all. levelSettingInt leaves its argument alone when
    // nothing answers, so the default above survives both misses.
    std::string per_subsystem = std::string("SEC_") + subsystem + "_%s_SESSION_DURATION";
    if (!levelSettingInt(duration, per_subsystem.c_str(), PermissionHierarchy(level)))
        levelSettingInt(duration, "SEC_%s_SESSION_DURATION", PermissionHierarchy(level));
    // Placed after the lookups so that a temporary session gets 60 whatever is configured.
    if (temporary_session) duration = 60;
    // The duration is written as text because side_duration reads text, whereas the lease below is
    // an integer read with EvalAttributeInt. Changing either type needs the matching change on the
    // reading side.
    record->InsertLiteral("SessionDuration", std::to_string(duration));

    int lease = 3600;
    levelSettingInt(lease, "SEC_%s_SESSION_LEASE", PermissionHierarchy(level));
    record->InsertLiteral("SessionLease", static_cast<long long>(lease));
    return true;
}

// --- the memo

struct SecMan::Memo {
    // -1 marks the memo as empty. The record is lent to callers by pointer, so it lives exactly as
    // long as this memo.
    int level = -1;
    bool raw_protocol = false;
    bool temporary_session = false;
    bool force_authentication = false;
    compat_lodax::Lodax record;
    bool result = true;
};

// What the library lends the layers below it is the program's start-up's to
// install (security_services.h), not this constructor's.
SecMan::SecMan() : memo_(std::make_unique<Memo>()) {
    SecManProcessState& state = secman_state();
    // The first instance creates the verifier and later ones find it in place, so constructing
    // another SecMan does not discard its state.
    if (!state.host_verifier) state.host_verifier = std::make_unique<IpVerify>();
}

// A copy starts with an empty memo of its own, because a record lent by one instance must not
// depend on the lifetime of another.
SecMan::SecMan(const SecMan&) : SecMan() {}

// Replacing the memo destroys its record, so a pointer obtained earlier from this instance's
// cachedSecurityPolicyAd must not be used afterwards. Self-assignment keeps the memo.
SecMan& SecMan::operator=(const SecMan& other) {
    if (this != &other) memo_ = std::make_unique<Memo>();
    return *this;
}

SecMan::~SecMan() = default;

// Holds one entry, keyed by all four inputs. The caller borrows the record and must not free it; a
// later call with different inputs clears and refills the same object. A failed build is
// remembered too, and on false the caller's pointer is left as it was.
bool SecMan::cachedSecurityPolicyAd(PermissionLevel level, compat_lodax::Lodax*& record, bool raw_protocol,
                                    bool temporary_session, bool force_authentication) {
    Memo& memo = *memo_;
    if (memo.level == level && memo.raw_protocol == raw_protocol && memo.temporary_session == temporary_session &&
        memo.force_authentication == force_authentication) {
        if (!memo.result) return false;
        record = &memo.record;
        return true;
    }
    // The inputs are stored only once the build has returned: a build that
    // a configuration stop unwinds leaves no memo claiming its half record.
    memo.level = -1;
    // The object is reused, so without this an attribute written only under a condition, such as
    // ParentUniqueID, could linger from the previous build.
    memo.record.Clear();
    bool result = FillInSecurityPolicyAd(level, &memo.record, raw_protocol, temporary_session, force_authentication);
    memo.level = level;
    memo.raw_protocol = raw_protocol;
    memo.temporary_session = temporary_session;
    memo.force_authentication = force_authentication;
    memo.result = result;
    if (result) record = &memo.record;
    return result;
}

// --- reconciliation

bool SecMan::intersectMethodLists(const char* client, const char* daemon, std::string& common) {
    // The daemon's list sets the order and the client's supplies the spelling: client
    // "kerberos,NTSSPI" with daemon "NTSSPI,KERBEROS" gives "NTSSPI,kerberos". Lists with nothing
    // in common still return true, with common empty; false means a bound was passed.
    std::vector<std::string> client_names, daemon_names;
    common.clear();
    if (!split_peer_list(client, client_names, kMaxPeerListLength, kMaxPeerListNames) ||
        !split_peer_list(daemon, daemon_names, kMaxPeerListLength, kMaxPeerListNames))
        return false;
    size_t count = 0;
    for (const std::string& wanted : daemon_names) {
        for (const std::string& offered : client_names) {
            if (strcasecmp(wanted.c_str(), offered.c_str()) != 0) continue;
            // Each matching pair is appended, so repeated names multiply: two on one side and
            // three on the other make six entries. The result therefore needs its own bounds even
            // though both inputs were within theirs.
            if (++count > kMaxPeerListNames || common.size() + offered.size() + 1 > kMaxPeerListLength) {
                common.clear();
                return false;
            }
            if (!common.empty()) common += ",";
            common += offered;
        }
    }
    return true;
}

// Returns null when a feature's action is FAIL or when a method or cipher list passes its bounds;
// otherwise the caller owns the new record.
std::unique_ptr<compat_lodax::Lodax> SecMan::ReconcileSecurityPolicyAds(const compat_lodax::Lodax& client,
                                                                        const compat_lodax::Lodax& daemon) {
    const char* const features[] = {"Authentication", "Encryption", "Integrity"};
    SecFeatureAction actions[3];
    bool authentication_required = false;
    for (int i = 0; i < 3; ++i) {
        SecRequirement ours = side_requirement(client, features[i]);
        SecRequirement theirs = side_requirement(daemon, features[i]);
        actions[i] = kReconcile[reconcile_row(ours)][reconcile_column(theirs)];
        if (i == 0) authentication_required = ours == SEC_REQ_REQUIRED || theirs == SEC_REQ_REQUIRED;
        if (actions[i] == SEC_FEAT_ACT_FAIL) return nullptr;
    }

    auto negotiated = std::make_unique<compat_lodax::Lodax>();
    negotiated->InsertLiteral("Authentication", actionName(actions[0]));
    // Written only when authentication was agreed without either side requiring it, for example
    // PREFERRED against OPTIONAL. When a side does require it, the attribute is left out and not
    // set to true.
    if (actions[0] == SEC_FEAT_ACT_YES && !authentication_required) negotiated->InsertLiteral("AuthRequired", false);
    negotiated->InsertLiteral("Encryption", actionName(actions[1]));
    negotiated->InsertLiteral("Integrity", actionName(actions[2]));

    std::string client_list, daemon_list, common;
    if (client.EvalAttributeText("AuthMethods", client_list) && daemon.EvalAttributeText("AuthMethods", daemon_list)) {
        if (!intersectMethodLists(client_list.c_str(), daemon_list.c_str(), common)) {
            dprintf(D_ALWAYS, "SECMAN: refusing an authentication method list beyond %zu names or %zu characters\n",
                    kMaxPeerListNames, kMaxPeerListLength);
            return nullptr;
        }
        negotiated->InsertLiteral("AuthMethodsList", common);
        // The first name of the common list, hence the daemon's first choice that the client also
        // offers, becomes the single method. A list without a comma is taken whole, since find
        // then returns npos.
        if (!common.empty()) negotiated->InsertLiteral("AuthMethods", common.substr(0, common.find(',')));
    }
    if (client.EvalAttributeText("CryptoMethods", client_list) &&
        daemon.EvalAttributeText("CryptoMethods", daemon_list)) {
        // The strings are reused from the authentication step; intersectMethodLists clears common
        // first, so no method name carries over into the ciphers.
        if (!intersectMethodLists(client_list.c_str(), daemon_list.c_str(), common)) {
            dprintf(D_ALWAYS, "SECMAN: refusing a cipher list beyond %zu names or %zu characters\n", kMaxPeerListNames,
                    kMaxPeerListLength);
            return nullptr;
        }
        negotiated->InsertLiteral("CryptoMethods", common);
    }

    // The shorter duration wins: 60 against 86400 gives 60. A side without a readable duration
    // counts as 0 and so pulls a positive one down to 0.
    int ours = side_duration(client), theirs = side_duration(daemon);
    negotiated->InsertLiteral("SessionDuration", std::to_string(ours < theirs ? ours : theirs));

    int client_lease = 0, daemon_lease = 0;
    if (client.EvalAttributeInt("SessionLease", client_lease) &&
        daemon.EvalAttributeInt("SessionLease", daemon_lease)) {
        // A lease of 0 gives way to the other side's value and does not win as the minimum: 0 and
        // 3600 give 3600. Two zeros stay 0, and if either side lacks the attribute no lease is
        // written.
        if (client_lease == 0) client_lease = daemon_lease;
        if (daemon_lease == 0) daemon_lease = client_lease;
        negotiated->InsertLiteral("SessionLease",
                                  static_cast<long long>(client_lease < daemon_lease ? client_lease : daemon_lease));
    }
    negotiated->InsertLiteral("Enact", "YES");
    return negotiated;
}

bool SecMan::copyPolicyAttribute(lodax::Lodax& target, const lodax::Lodax& source, const char* name) {
    return copyPolicyAttributeAs(target, name, source, name);
}

bool SecMan::copyPolicyAttributeAs(lodax::Lodax& target, const char* target_name, const lodax::Lodax& source,
                                   const char* source_name) {
    lodax::ExprTree* found = source.Lookup(source_name);
    if (!found) return false;
    // The source keeps its own expression, so the target must receive a copy. The unique_ptr frees
    // that copy if the insertion fails and gives it up only after success, when the target holds
    // it; releasing earlier would leak it on failure.
    std::unique_ptr<lodax::ExprTree> copy(found->Copy());
    if (!copy || !target.InsertExpr(target_name, copy.get())) return false;
    copy.release();
    return true;
}

// --- host authorisation

int SecMan::authorize(PermissionLevel level, const varkel_sockaddr& peer, const char* user, std::string* allow_reason,
                      std::string* deny_reason, const char* session_id) {
    IpVerify* verifier = hostVerifier();
    VARKEL_ASSERT_AS(verifier, "ipverify");
    return verifier->Verify(level, peer, user, allow_reason, deny_reason, session_id);
}

// The pointer is borrowed from the process state and can be null before a SecMan has been
// constructed, which is why authorize asserts it and reconfig tests it.
IpVerify* SecMan::hostVerifier() { return secman_state().host_verifier.get(); }

// Only marks the verifier and the map file as out of date; neither is reloaded in this method.
void SecMan::reconfig() {
    if (IpVerify* verifier = hostVerifier()) verifier->markForReload();
    Authentication::mark_map_file_stale();
}
