// The checks around dispatch: the privilege state handlers leave behind,
// which remote configuration changes a peer may make, the permission audit
// lines, the watchers of clock jumps, and the daemon's record file.
//
// Invariants: a denial always writes its PERMISSION line, a grant only with
// D_SECURITY; a remote configuration request is refused whole when any one
// of its names is refused; clock-jump watchers are registered under the big
// lock and called by the loop without it, from a copy of the list taken
// under the watchers' own lock (never held while a watcher runs).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/string_list.h"

// ---------------------------------------------------------------- privileges

void DaemonCore::CheckDefaultPrivState() {
    // set_priv returns the state it replaces, so this one call both restores the default and shows
    // what the handler left behind. The reset therefore happens even when nothing is reported
    // below.
    priv_state left = set_priv(static_cast<priv_state>(default_priv_state_), __FILE__, __LINE__, 1);
    // With PRIV_USER as the default, a differing state is put back without a report.
    if (default_priv_state_ == PRIV_USER || left == default_priv_state_) return;
    dprintf(D_ALWAYS, "DaemonCore ERROR: Handler returned with priv state %d\n", static_cast<int>(left));
    dprintf(D_ALWAYS, "History of priv-state changes:\n");
    log_priv_history();
    // With EXCEPT_ON_ERROR unset the daemon carries on, which it can do because the default state
    // is already restored.
    if (param_get_bool("EXCEPT_ON_ERROR", false)) VARKEL_FATAL("Priv-state error found by DaemonCore");
}

// ---------------------------------------------------------------- remote configuration

void DaemonCore::setSettableAttrs(PermissionLevel level, const char* list) {
    // The level indexes settable_attrs_, so a value outside the range must be turned away before
    // the next line.
    if (!is_permission_level(level)) return;
    // A null list removes the level's entry, and IsRemoteConfigAttrAllowed then skips that level
    // altogether.
    settable_attrs_[level].reset(list ? new StringList(list, ", \t\r\n") : nullptr);
}

// Names are separated by newlines and checked one at a time, stopping at the first refusal: "A\nB"
// checks "A", then "B". A null pointer counts as one empty name, which still has to pass the
// check.
bool DaemonCore::IsRemoteConfigAllowed(const char* names, Sock* sock) {
    const char* p = names ? names : "";
    for (;;) {
        const char* end = strchr(p, '\n');
        std::string name = end ? std::string(p, end) : std::string(p);
        if (!IsRemoteConfigAttrAllowed(name.c_str(), sock)) return false;
        if (!end) return true;
        p = end + 1;
    }
}

// One single level must satisfy both conditions: the peer is authorized at it, and its list
// matches the name. Holding one level while the name is listed only under another is not enough.
// Without a socket, the check runs with a default-constructed address and no user.
bool DaemonCore::IsRemoteConfigAttrAllowed(const char* name, Sock* sock) {
    varkel_sockaddr peer;
    if (sock) peer = sock->peer_addr();
    const char* user = sock ? sock->qualifiedUser() : nullptr;
    std::string operation = std::string("remote config ") + name;
    for (int level = READ; level < LAST_PERM; ++level) {
        StringList* list = settable_attrs_[level].get();
        if (!list) continue;
        // VerifyPermission runs before the list is consulted, so each level the peer lacks writes
        // its denial line, even if a later level then allows the change.
        if (VerifyPermission(operation.c_str(), static_cast<PermissionLevel>(level), peer, user) &&
            list->matchesWildcardNoCase(name)) {
            return true;
        }
    }
    char host[64];
    const char* host_text = sock ? sock->peer_addr().ip_text(host, sizeof host, false) : nullptr;
    dprintf(D_ALWAYS, "WARNING: Someone at %s is trying to modify \"%s\"\n", host_text ? host_text : "(unknown)", name);
    dprintf(D_ALWAYS, "WARNING: Potential security problem, request refused\n");
    return false;
}

// ---------------------------------------------------------------- permission audit

bool DaemonCore::VerifyPermission(const char* operation, PermissionLevel level, const varkel_sockaddr& peer,
                                  const char* user, const char* session_id) {
    std::string allow_reason;
    std::string deny_reason;
    const bool audit_grants = is_debug_level_wanted(D_SECURITY);
    // Only an answer of exactly 1 is a grant; any other value is treated as a denial. The allow
    // reason is requested only when D_SECURITY will print it, while the deny reason is always
    // needed for the audit line.
    bool granted =
        sec_man_->authorize(level, peer, user, audit_grants ? &allow_reason : nullptr, &deny_reason, session_id) == 1;
    if (granted && !audit_grants) return true;
    char host[64];
    const char* host_text = peer.ip_text(host, sizeof host, false);
    dprintf(D_ALWAYS, "PERMISSION %s to %s from host %s for %s, access level %s: reason: %s\n",
            granted ? "GRANTED" : "DENIED", user && *user ? user : "unauthenticated user",
            host_text && *host_text ? host_text : "(unknown)", operation ? operation : "unspecified operation",
            PermissionLevelString(level), granted ? allow_reason.c_str() : deny_reason.c_str());
    return granted;
}

// ---------------------------------------------------------------- clock jumps

void DaemonCore::RegisterTimeSkipCallback(TimeSkipFunc fn, void* data) {
    VARKEL_ASSERT_AS(fn, "fnc");
    std::lock_guard<std::mutex> hold(time_skip_lock_);
    // Duplicates are kept: a pair registered twice is called twice per jump and needs two
    // removals.
    time_skip_watchers_.push_back(TimeSkipWatcher{fn, data});
}

void DaemonCore::UnregisterTimeSkipCallback(TimeSkipFunc fn, void* data) {
    // Once the daemon core is gone, a late removal is a quiet no-op instead of reaching the fatal
    // error below.
    if (!daemon_core_instance) return;
    {
        std::lock_guard<std::mutex> hold(time_skip_lock_);
        for (auto it = time_skip_watchers_.begin(); it != time_skip_watchers_.end(); ++it) {
            if (it->fn == fn && it->data == data) {
                // Only the first matching entry goes. The erase invalidates the iterator, so the
                // loop has to be left at once.
                time_skip_watchers_.erase(it);
                return;
            }
        }
    }
    VARKEL_FATAL("Attempted to remove time skip watcher (%p, %p), but it was not registered",
                 reinterpret_cast<void*>(fn), data);
}

// Compares the clock after a wait with the time before it, allowing max_time_skip_ of slack either
// way and twice the timeout forwards. With before_wait 10000, timeout 60 and a slack of 1200,
// readings from 8800 to 11320 count as normal. A reading of 8000 gives -2000; 12000 gives 1940,
// since the expected 60 seconds are taken off.
void DaemonCore::DetectTimeSkip(time_t before_wait, int timeout) {
    std::vector<TimeSkipWatcher> watchers;
    {
        std::lock_guard<std::mutex> hold(time_skip_lock_);
        if (time_skip_watchers_.empty()) return;
        // Working from a copy lets a watcher register or unregister without deadlocking on the
        // mutex. A watcher removed during the round can still be called once more from the copy.
        watchers = time_skip_watchers_;
    }
    const int64_t now = clock_services().now();
    const int64_t max_skip = max_time_skip_;
    int64_t delta = 0;
    if (now + max_skip < before_wait) {
        delta = now - before_wait;
    } else if (before_wait + 2 * static_cast<int64_t>(timeout) + max_skip < now) {
        delta = now - before_wait - timeout;
    }
    if (delta == 0) return;
    dprintf(D_FULLDEBUG, "Time skip noticed.  The system clock jumped approximately %d seconds.\n",
            static_cast<int>(delta));
    for (const TimeSkipWatcher& w : watchers) {
        VARKEL_ASSERT_AS(w.fn, "p->fn");
        w.fn(w.data, static_cast<int32_t>(delta));
    }
}

// ---------------------------------------------------------------- the daemon's record file

void DaemonCore::WriteDaemonAdFile(const compat_lodax::Lodax& ad, const char* path) {
    // An explicit path is used as given and leaves daemon_ad_file_ alone; a null path is looked up
    // in the configuration and remembered there.
    if (!path) {
        SubsystemInfo* subsys = get_mySubSystem();
        const char* name = subsys->getLocalName(subsys->getName());
        // A local name of "FOO" reads the parameter FOO_DAEMON_AD_FILE.
        std::string key = std::string(name) + "_DAEMON_AD_FILE";
        char* value = param_get_string(key.c_str());
        if (!value) {
            daemon_ad_file_.clear();
            return;
        }
        daemon_ad_file_ = value;
        free(value);
        // The path must point into the member, because the parameter's own buffer has just been
        // freed.
        path = daemon_ad_file_.c_str();
    }
    // The record is written beside the target and moved over it only after fclose has flushed it,
    // so a reader of the path does not meet a half-written record.
    std::string fresh = std::string(path) + ".new";
    FILE* file = safe_fcreate_replace_if_exists(fresh.c_str(), "w", 0644);
    if (!file) {
        dprintf(D_ALWAYS, "DaemonCore: ERROR: Can't open daemon address file %s\n", fresh.c_str());
        return;
    }
    writeAd(file, ad, true);
    fclose(file);
    if (rotate_file(fresh.c_str(), path) != 0) {
        dprintf(D_ALWAYS, "DaemonCore: WARNING: failed to rotate %s to %s\n", fresh.c_str(), path);
    }
}
