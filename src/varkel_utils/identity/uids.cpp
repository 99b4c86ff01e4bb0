// Privilege states, set_priv and its history, the switching test, identity
// texts and the identity queries.  See uids.h for the invariants.
#include "varkel_utils/identity/uids.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/win_error.h"
#include "varkel_utils/config/param_info.h"
#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/identity/token_cache.h"
#include "varkel_utils/identity/internal/uids_state.h"

namespace {

// Tracks the privilege state of each thread and changes the thread's token to match. set_priv
// reverts to the process's own identity for the service states and impersonates the owner's token,
// filled in by init_user_ids, for the user states, then notes the change in a history shared by
// all threads. It touches tokens only when can_switch_ids agrees, which needs allow_id_switching
// to have been called and the process to run as the local system account; otherwise only the
// recorded state moves. The debug log receives hooks that borrow a service state around a write
// and then restore the thread.
const char* const kPrivNames[] = {"PRIV_UNKNOWN", "PRIV_ROOT",       "PRIV_VARKEL",    "PRIV_VARKEL_FINAL",
                                  "PRIV_USER",    "PRIV_USER_FINAL", "PRIV_FILE_OWNER"};

// Indexed by the codes windows_logon_type returns; 0 is the "not read yet" value of
// OwnerIdentity::logon_type.
const char* const kLogonTypeNames[] = {"undefined (INTERACTIVE/NETWORK)",
                                       "auto (INTERACTIVE/NETWORK)",
                                       "LOGON_INTERACTIVE",
                                       "LOGON_NETWORK",
                                       "LOGON_BATCH",
                                       "LOGON_SERVICE"};

// The state last asked for, not proof of the thread's identity: after a failed owner switch it
// still says PRIV_USER while the thread is anonymous, and t_last_failed tells the two apart.
thread_local priv_state t_state = PRIV_UNKNOWN;
thread_local bool t_last_failed = false;

constexpr int kHistorySize = 16;

// A ring: next is the slot to be written, and count stops at 16, after which each new entry
// overwrites the oldest.
struct History {
    PrivHistoryEntry ring[kHistorySize] = {};
    int next = 0;
    int count = 0;
};

History g_history;

void record_transition(priv_state old_state, priv_state new_state, const char* file, int line) {
    dprintf(D_PRIV, "%s --> %s at %s:%d\n", priv_state_name(old_state), priv_state_name(new_state), file, line);
    g_history.ring[g_history.next] = PrivHistoryEntry{clock_services().now(), new_state, file, line};
    g_history.next = (g_history.next + 1) % kHistorySize;
    if (g_history.count < kHistorySize) ++g_history.count;
}

// The ctime(3) form of a moment in local time, line feed included, with the
// C locale's names whatever the process locale.
void ctime_text(int64_t seconds, char* out, size_t size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    // The range checks guard the two name tables below. The fallback also ends in a line feed,
    // because log_priv_history adds none of its own.
    if (!clock_services().local_time(seconds, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        snprintf(out, size, "%lld\n", static_cast<long long>(seconds));
        return;
    }
    // The day is padded to three columns, so the 5th of June prints as "Jun  5" and the text keeps
    // its width.
    snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// Both states run under the process's own token, so going from one to the other needs no token
// change.
bool is_service_state(int s) { return s == PRIV_ROOT || s == PRIV_VARKEL; }

// The switch to the owner failed: the thread must not go on as the service.
void fail_owner_switch() {
    platform::impersonate_anonymous();
    t_last_failed = true;
}

// The log's own switches around a write (and its lock directory).  They log
// nothing (the log is busy), and their undo puts back exactly the identity
// the thread had, rather than switching to its state again: a thread whose
// owner switch failed stays anonymous, one caught in the middle of set_priv
// is not switched twice, and the caller's last_set_priv_failed() answer is
// kept.  They nest (a write may create the lock directory), never deeper
// than a few levels.
struct LogSwitch {
    priv_state state;
    bool failed;
    // Set only when enter altered the state; leave then has an identity to put back.
    bool changed;
    // The token the thread was impersonating, or kNoToken if it had none; opened by enter and
    // closed by leave.
    platform::TokenHandle token;
};
constexpr int kMaxLogSwitches = 4;
thread_local LogSwitch t_log_switches[kMaxLogSwitches];
thread_local int t_log_depth = 0;

bool is_final_state(int s) { return s == PRIV_USER_FINAL || s == PRIV_VARKEL_FINAL; }

bool debug_log_owner_final() { return t_state == PRIV_USER_FINAL; }

int debug_log_enter(int state) {
    // With all four levels in use nothing is saved or switched, and leave ignores the -1.
    if (t_log_depth >= kMaxLogSwitches) return -1;
    LogSwitch& saved = t_log_switches[t_log_depth];
    saved = LogSwitch{t_state, t_last_failed, false, platform::kNoToken};
    // A thread in PRIV_USER asked for PRIV_ROOT is switched. One in PRIV_VARKEL asked for
    // PRIV_ROOT is left alone, as is one in a final state, which may not be left even for the log.
    if (state != t_state && !is_final_state(t_state) && !(is_service_state(state) && is_service_state(t_state))) {
        saved.changed = true;
        // The token has to be opened before revert_to_self, which ends the impersonation it is
        // read from.
        if (platform::thread_is_impersonating()) saved.token = platform::open_thread_token();
        t_state = static_cast<priv_state>(state);
        if (can_switch_ids()) platform::revert_to_self();
    }
    // Returns the index of the level just filled, then moves the depth past it; the caller hands
    // that index to debug_log_leave.
    return t_log_depth++;
}

void debug_log_leave(int index) {
    if (index < 0 || index >= kMaxLogSwitches) return;
    // Set from the index rather than counted down, so leaving an outer level also drops any inner
    // level still open.
    t_log_depth = index;
    LogSwitch& saved = t_log_switches[index];
    if (saved.changed) {
        t_state = saved.state;
        if (saved.token != platform::kNoToken) {
            if (!platform::impersonate(saved.token)) {
                fail_owner_switch();
                // The saved flag must change too, because the last line of this function copies it
                // over the value fail_owner_switch has just set.
                saved.failed = true;
            }
            platform::close_token(saved.token);
        } else {
            platform::revert_to_self();
        }
    }
    t_last_failed = saved.failed;
}

const DebugPrivHooks kDebugPrivHooks = {debug_log_owner_final, debug_log_enter, debug_log_leave};

static_assert(DEBUG_PRIV_ROOT == static_cast<int>(PRIV_ROOT) && DEBUG_PRIV_VARKEL == static_cast<int>(PRIV_VARKEL),
              "the log names service states by their priv_state numbers");

}  // namespace

// Allocated once and never destroyed, so the identity stays usable while the process exits.
OwnerIdentity& owner_identity() {
    static OwnerIdentity* identity = new OwnerIdentity;
    return *identity;
}

void set_owned_text(char*& slot, const char* text) {
    // The old value is freed before the new one is copied, so text must not point into the slot's
    // current string.
    free(slot);
    slot = text ? strdup(text) : nullptr;
}

const char* priv_state_name(int state) {
    // Takes an int and checks it, so that a value cast from outside the enumeration cannot index
    // past the name table.
    if (state < 0 || state > PRIV_FILE_OWNER) return "PRIV_INVALID";
    return kPrivNames[state];
}

// Returns the state held before the call, which a caller can pass back later to undo the switch.
// Success is reported separately, through switched and last_set_priv_failed, since the state is
// recorded even when taking on the owner's identity fails.
priv_state set_priv(priv_state state, const char* file, int line, int dolog, bool* switched) {
    // No thread leaves its starting state before this first switch, so the
    // log needs the hooks from here on.
    static const bool hooks_registered = (set_debug_priv_services(&kDebugPrivHooks), true);
    (void)hooks_registered;
    priv_state prev = t_state;
    t_last_failed = false;
    if (switched) *switched = true;
    // Going from PRIV_ROOT to PRIV_VARKEL lands here: the state stays PRIV_ROOT and the history
    // shows PRIV_ROOT twice. A repeated request for a final state also ends here, before the
    // warning below.
    if (state == prev || (is_service_state(state) && is_service_state(prev))) {
        if (dolog) record_transition(prev, prev, file, line);
        return prev;
    }
    // Final states are one-way: the thread keeps its state and its token whatever is asked for.
    if (prev == PRIV_USER_FINAL || prev == PRIV_VARKEL_FINAL) {
        if (dolog) dprintf(D_ALWAYS, "warning: attempted switch out of %s\n", priv_state_name(prev));
        return prev;
    }
    // Recorded before the token changes, so a log write made during the switch saves and restores
    // the new state.
    t_state = state;
    // Without switching rights, and for PRIV_UNKNOWN, the token is left as it is and only the
    // state and history change.
    if (can_switch_ids() && state != PRIV_UNKNOWN) {
        OwnerIdentity& owner = owner_identity();
        switch (static_cast<int>(state)) {
            case PRIV_ROOT:
            case PRIV_VARKEL:
            case PRIV_VARKEL_FINAL: platform::revert_to_self(); break;
            case PRIV_USER:
            case PRIV_USER_FINAL:
                if (dolog) {
                    dprintf(D_FULLDEBUG, "TokenCache contents: \n%s", process_token_cache().cacheToString().c_str());
                }
                if (owner.token != platform::kNoToken) {
                    // PRIV_UNKNOWN says nothing about which token the thread carries, so any
                    // impersonation is dropped before the owner's begins.
                    if (prev == PRIV_UNKNOWN) platform::revert_to_self();
                    if (!platform::impersonate(owner.token)) {
                        dprintf(D_ALWAYS, "ImpersonateLoggedOnUser() failed, err=%d\n",
                                static_cast<int>(platform::last_error()));
                        fail_owner_switch();
                    }
                } else if (owner.inited) {
                    VARKEL_FATAL("set_user_priv() failed!");
                } else {
                    if (dolog) dprintf(D_ALWAYS, "set_user_priv() called when UserIds not inited!\n");
                    fail_owner_switch();
                }
                break;
            default:
                if (static_cast<int>(state) < 0 || static_cast<int>(state) > PRIV_USER_FINAL) {
                    if (dolog) dprintf(D_ALWAYS, "set_priv: Unknown priv state %d\n", static_cast<int>(state));
                }
                break;
        }
    }
    if (switched) *switched = !t_last_failed;
    if (dolog) record_transition(prev, t_state, file, line);
    return prev;
}

bool last_set_priv_failed() { return t_last_failed; }

priv_state current_priv_state() { return t_state; }

priv_state get_priv() { return t_state; }

int priv_history_count() { return g_history.count; }

bool priv_history_entry(int newest_index, PrivHistoryEntry* out) {
    if (newest_index < 0 || newest_index >= g_history.count) return false;
    // Index 0 is the newest entry, just behind next. After 19 transitions next is 3, so index 0
    // gives (3 - 1 - 0 + 32) % 16 = 2 and index 5 gives 29 % 16 = 13. The added 32 keeps the
    // dividend from going negative.
    int slot = (g_history.next - 1 - newest_index + 2 * kHistorySize) % kHistorySize;
    *out = g_history.ring[slot];
    return true;
}

void log_priv_history() {
    if (can_switch_ids()) {
        dprintf(D_ALWAYS, "running as root; privilege switching in effect\n");
    } else {
        dprintf(D_ALWAYS, "running as non-root; no privilege switching\n");
    }
    // Runs from the newest transition back to the oldest one kept.
    for (int i = 0; i < g_history.count; ++i) {
        PrivHistoryEntry e;
        priv_history_entry(i, &e);
        char when[40];
        ctime_text(e.timestamp, when, sizeof when);
        dprintf(D_ALWAYS, "--> %s at %s:%d %s", priv_state_name(e.state), e.file, e.line, when);
    }
}

// Reads the process token, not the thread's, so the answer is the same while the thread
// impersonates an owner. The text is malloc'd and the caller frees it; null means failure, already
// logged.
char* my_user_Sid() {
    platform::TokenHandle token = platform::open_process_token();
    if (token == platform::kNoToken) {
        dprintf(D_ALWAYS, "my_user_Sid: OpenProcessToken failed error = %d", static_cast<int>(platform::last_error()));
        return nullptr;
    }
    platform::Identity id;
    bool ok = platform::token_identity(token, &id);
    if (!ok) {
        dprintf(D_ALWAYS, "my_user_Sid: GetTokenInformation failed error = %d",
                static_cast<int>(platform::last_error()));
    }
    platform::close_token(token);
    return ok ? strdup(id.sid.c_str()) : nullptr;
}

bool can_switch_ids() {
    OwnerIdentity& owner = owner_identity();
    // Tested before the cached answer and not stored in it, so a call made before
    // allow_id_switching does not fix the result at false.
    if (owner.switching_disabled) return false;
    // The SID is compared once and the result kept, which spares set_priv a token query on each
    // switch.
    if (!owner.can_switch_known) {
        OwnedText sid(my_user_Sid());
        owner.can_switch = sid && strcmp(sid.get(), platform::kLocalSystemSid) == 0;
        owner.can_switch_known = true;
    }
    return owner.can_switch;
}

bool allow_id_switching() {
    owner_identity().switching_disabled = false;
    return can_switch_ids();
}

// Asks about the account alone, afresh on each call: it can be true while can_switch_ids is false
// because switching has not been allowed.
bool is_root() {
    OwnedText sid(my_user_Sid());
    if (!sid) {
        dprintf(D_ALWAYS, "ERROR in is_root(): my_user_Sid() returned NULL\n");
        return false;
    }
    return strcmp(sid.get(), platform::kLocalSystemSid) == 0;
}

void uninit_user_ids() {
    OwnerIdentity& owner = owner_identity();
    set_owned_text(owner.login, nullptr);
    set_owned_text(owner.domain, nullptr);
    // The handle is forgotten, not closed: it belongs to the token cache, where a later
    // init_user_ids for the same owner can find it again. The switching flags and the logon type
    // are kept as well.
    owner.token = platform::kNoToken;
    owner.inited = false;
}

platform::TokenHandle cached_user_token() { return owner_identity().token; }
// These return the owner's own strings, not copies; they are valid until init_user_ids or
// uninit_user_ids replaces them, and null when no owner is set.
const char* stored_user_name() { return owner_identity().login; }
const char* stored_user_domain() { return owner_identity().domain; }

int windows_logon_type() {
    OwnerIdentity& owner = owner_identity();
    if (owner.logon_type == 0) {
        struct Name {
            const char* text;
            int code;
        };
        static const Name kNames[] = {{"AUTO", 1}, {"INTERACTIVE", 2}, {"NETWORK", 3}, {"BATCH", 4}, {"SERVICE", 5}};
        OwnedText value(param_get_string("WINDOWS_LOGON32_TYPE"));
        // Set before the search, so an absent or unrecognised value means AUTO. "network" in any
        // case gives 3. The result is kept, so a later change of the setting has no effect in this
        // process.
        owner.logon_type = 1;
        for (const auto& n : kNames) {
            if (value && ascii_stricmp(value.get(), n.text) == 0) owner.logon_type = n.code;
        }
    }
    return owner.logon_type;
}

const char* logon_type_name(int type) {
    if (type < 0 || type > 5) return "invalid";
    return kLogonTypeNames[type];
}

// Returns a static buffer that the next call overwrites, from whichever thread; copy the text to
// keep it.
const char* priv_identifier(priv_state state) {
    static char id[256];
    OwnerIdentity& owner = owner_identity();
    switch (static_cast<int>(state)) {
        case PRIV_UNKNOWN: snprintf(id, sizeof id, "unknown user"); break;
        case PRIV_ROOT:
        case PRIV_VARKEL:
        case PRIV_VARKEL_FINAL: snprintf(id, sizeof id, "SuperUser (system)"); break;
        case PRIV_USER:
        case PRIV_USER_FINAL:
            if (owner.inited) {
                snprintf(id, sizeof id, "%s@%s", owner.login ? owner.login : "", owner.domain ? owner.domain : "");
            } else if (can_switch_ids()) {
                VARKEL_FATAL("Programmer Error: priv_identifier() called for %s, but user ids are not initialized",
                             priv_state_name(state));
            } else {
                snprintf(id, sizeof id, "SuperUser (system)");
            }
            break;
        case PRIV_FILE_OWNER:
            if (can_switch_ids()) {
                VARKEL_FATAL(
                    "Programmer Error: priv_identifier() called for PRIV_FILE_OWNER, but owner ids are not "
                    "initialized");
            }
            snprintf(id, sizeof id, "SuperUser (system)");
            break;
        default: VARKEL_FATAL("Programmer error: unknown state (%d) in priv_identifier", static_cast<int>(state));
    }
    return id;
}

const char* service_account_name() {
    static char* name = strdup("system");
    return name;
}

const char* process_account_text() {
    OwnerIdentity& owner = owner_identity();
    if (!owner.process_account_known) {
        // Built once as domain, "/" and user from the process identity; the returned pointer stays
        // good until uids_reset_for_testing replaces the string.
        platform::Identity id = platform::process_identity();
        owner.process_account = id.domain + "/" + id.user;
        owner.process_account_known = true;
    }
    return owner.process_account.c_str();
}

// This platform has no numeric user ids; callers treat 0 as the superuser.
int current_user_id() { return 999999; }
int stored_user_id() { return 999999; }
int service_user_id() { return 999999; }
int init_daemon_ids() { return 0; }
int reconfig_daemon_ids() { return 0; }
int init_file_owner_ids() { return 0; }
void set_file_owner_ids() {}

bool privilege_separation_on() {
    // The setting only causes a log line, on each call made while it is on; the answer is false
    // either way.
    if (param_get_bool("PRIVSEP_ENABLED", false, true, nullptr, nullptr, true)) {
        // A setting must not end the process: refuse it and go on without.
        dprintf(D_ALWAYS, "PRIVSEP_ENABLED not supported on this platform\n");
    }
    return false;
}

void privsep_remove_dir(const char*) { VARKEL_FATAL("privsep_remove_dir() not supported on this platform"); }

int privsep_create_dir(const char*, int) { return 0; }

void uids_reset_for_testing() {
    process_token_cache().clearAndClose();
    OwnerIdentity& owner = owner_identity();
    // The names are freed by hand because OwnerIdentity holds raw pointers, and the assignment
    // below would overwrite them without freeing.
    set_owned_text(owner.login, nullptr);
    set_owned_text(owner.domain, nullptr);
    owner = OwnerIdentity{};
    g_history = History{};
    // State, failure flag and impersonation are per thread, so only the calling thread is reset;
    // the history, owner and cache are reset for all.
    t_state = PRIV_UNKNOWN;
    t_last_failed = false;
    platform::revert_to_self();
}
