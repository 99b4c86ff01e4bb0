// Applying the configuration to the framework, the periodic DNS refresh,
// the settable-attribute lists, the shutdown expressions checked on every
// collector update, and the request that a peer forget a session.
//
// Each shutdown expression fires at most once per process; the other one
// is still evaluated after it.
#include <algorithm>
#include <unistd.h>

#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/lodax_ext/lodax_reconfig.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_utils/process/thread_safe_marks.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Valid levels run from 1 to LAST_PERM - 1. Level 0 is refused by the loader and the getter below,
// and LAST_PERM is a bound, not a level.
constexpr int kSettableSlots = LAST_PERM;

// A limit read with its note when it differs from its usual value.
int read_limit(const char* key, int default_value, int usual, const char* note) {
    // The note serves as the dprintf format, so it must hold exactly one %d. It is logged against
    // the usual value, not the default: MAX_ACCEPTS_PER_CYCLE defaults to 8 with a usual value of
    // 1, so an unset key is logged too.
    int value = param_get_int(key, default_value);
    if (value != usual) dprintf(D_FULLDEBUG, note, value);
    return value;
}

std::vector<std::string> split_list(const char* text) {
    std::vector<std::string> items;
    StringList list(text, " ,");
    // The iteration through next() starts from the rewound position, and each item is copied into
    // a std::string because the StringList dies on return.
    list.rewind();
    while (const char* item = list.next()) items.emplace_back(item);
    return items;
}

}  // namespace

// Runs at start-up and on every reconfiguration, so each step has to bear repetition: the DNS
// timer is reset rather than added again, lists are replaced whole, and the broker object is made
// once and then updated.
void DaemonCore::applyConfig() {
    CommandSocketState& st = *command_sockets_;
    const FrameworkServices& services = framework_services();
    lodax_ext::reconfig_lodax_library();
    dcStats().Reconfigure();
    st.command_sinfuls_dirty = true;
    commandSinfulList();
    st.sinful_dirty = true;
    SecMan::reconfig();
    // Read the host lists now rather than at the first command, so the log
    // tells at start-up (and after each reconfiguration) which levels admit
    // anyone.
    if (IpVerify* verifier = SecMan::hostVerifier()) verifier->loadPolicy();
    TimerManager::GetInstance().reconfig();

    // In seconds: the default 28800 is eight hours, and 0 turns the refresh off. A
    // dns_refresh_timer_ of -1 means that no timer is registered.
    const int dns_refresh = param_get_int("DNS_CACHE_REFRESH", 28800, 0, 2147483647);
    if (dns_refresh > 0) {
        if (dns_refresh_timer_ < 0) {
            dns_refresh_timer_ =
                Register_Timer(dns_refresh, dns_refresh, static_cast<TimerHandlerMethod>(&DaemonCore::refreshDNS),
                               "DaemonCore::refreshDNS()", this);
        } else {
            // Keeps the timer id and restarts the full wait, so a reconfiguration puts off the
            // next refresh by one whole period.
            Reset_Timer(dns_refresh_timer_, dns_refresh, dns_refresh);
        }
    } else if (dns_refresh_timer_ >= 0) {
        Cancel_TimerCallback(dns_refresh_timer_);
        dns_refresh_timer_ = -1;
    }

    setPipeBufferMax(param_get_int("PIPE_BUFFER_MAX", 10240));
    setMaxTimeSkip(param_get_int("MAX_TIME_SKIP", 1200, 0));
    setMaxAcceptsPerCycle(read_limit("MAX_ACCEPTS_PER_CYCLE", 8, 1, "Setting maximum accepts per cycle %d.\n"));
    setMaxUdpMsgsPerCycle(read_limit("MAX_UDP_MSGS_PER_CYCLE", 1, 1, "Setting maximum UDP messages per cycle %d.\n"));
    // A negative setting becomes 0, while the note shows the number as it was configured.
    setMaxReapsPerCycle(std::max(0, read_limit("MAX_REAPS_PER_CYCLE", 0, 0, "Setting maximum reaps per cycle %d.\n")));

    if (services.make_collector_list) {
        std::unique_ptr<CollectorListHandle> fresh = services.make_collector_list();
        // The old list must hand over its sequence state here, because the assignment on the next
        // line drops it.
        if (fresh && st.collectors) fresh->adoptSequenceState(*st.collectors);
        st.collectors = std::move(fresh);
    }

    // All slots are emptied first; otherwise a level whose setting was removed from the
    // configuration would keep its former list.
    for (auto& slot : settable_attrs_) slot.reset();
    for (int level = 1; level < kSettableSlots; ++level) loadSettableAttrs(level);

    invalidate_sessions_via_tcp_ = param_get_bool("SEC_INVALIDATE_SESSIONS_VIA_TCP", true);
    setFakeCreateThread(param_get_bool("FAKE_CREATE_THREAD", true));
    if (services.reconfig_keep_alive) services.reconfig_keep_alive();
    safe_descriptor_limit_ = 0;
    // Comes before the broker step, which reads st.shared_port to decide whether to use
    // BRX_ADDRESS.
    SetupSharedPort(false);

    const int type = get_mySubSystem()->getType();
    if (type != SUBSYSTEM_TYPE_MOXT && type != SUBSYSTEM_TYPE_TESSAN && services.make_broker_registrations) {
        if (!st.brokers) st.brokers = services.make_broker_registrations();
        if (st.brokers) {
            std::vector<std::string> brokers;
            std::string text;
            // With a shared port the list stays empty, but setBrokers still runs, so brokers taken
            // from an earlier configuration are replaced by none.
            if (!st.shared_port && param_get_string(text, "BRX_ADDRESS")) brokers = split_list(text.c_str());
            st.brokers->setBrokers(brokers);
            st.brokers->registerWithBrokers(true);
        }
    }
    // The pool starts once (later calls answer -2) and only where the
    // configuration asks for one.  Its hooks leave the big lock around
    // blocking calls, so another worker runs meanwhile; without a pool they
    // do nothing.
    thread_pool_init();
    set_thread_safe_region_hooks(thread_pool_release_big_lock, thread_pool_retake_big_lock);
    thread_pool_set_switch_callback(DaemonCore::threadContextSwitch);
    daemonContactInfoChanged();
}

void DaemonCore::refreshDNS() {
    SecMan::reconfig();
    if (command_sockets_->command_sinfuls_dirty) commandSinfulList();
}

bool DaemonCore::loadSettableAttrs(int level) {
    if (level <= 0 || level >= kSettableSlots) return false;
    std::string key = std::string("SETTABLE_ATTRS_") + PermissionLevelString(static_cast<PermissionLevel>(level));
    std::string value;
    // A level without a setting leaves its slot empty, and settableAttrs then answers null for it.
    if (!param_get_string(value, key.c_str())) return false;
    setSettableAttrs(static_cast<PermissionLevel>(level), value.c_str());
    return true;
}

// The slot keeps ownership of the list. The next applyConfig resets the slots, so callers must not
// hold the pointer across a reconfiguration.
const StringList* DaemonCore::settableAttrs(int level) const {
    if (level <= 0 || level >= kSettableSlots) return nullptr;
    return settable_attrs_[level].get();
}

int DaemonCore::sendCollectorUpdates(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                                     bool non_blocking) {
    VARKEL_ASSERT_AS(record != nullptr, "ad1");
    VARKEL_ASSERT_AS(command_sockets_->collectors != nullptr, "m_collector_list");
    // At most one shutdown starts per call. If both expressions are true, the first update starts
    // the fast one; the next update skips that branch and can still start the graceful one.
    if (!fast_shutdown_started_ &&
        evalShutdownExpr(record, "DAEMON_SHUTDOWN_FAST", "DaemonShutdownFast", "starting fast shutdown")) {
        restart_wanted_ = false;
        fast_shutdown_started_ = true;
        // 3 is SIGQUIT and 15, used for the graceful case, is SIGTERM. The flag is set before the
        // signal goes out, so a later update cannot send it twice.
        Send_Signal(::getpid(), 3);
    } else if (!graceful_shutdown_started_ &&
               evalShutdownExpr(record, "DAEMON_SHUTDOWN", "DaemonShutdown", "starting graceful shutdown")) {
        restart_wanted_ = false;
        graceful_shutdown_started_ = true;
        Send_Signal(::getpid(), 15);
    }
    // The update goes out even when a shutdown has just been started, and the record then carries
    // the shutdown expressions assigned to it above.
    return command_sockets_->collectors->updateAll(command, record, private_record, non_blocking);
}

bool DaemonCore::evalShutdownExpr(compat_lodax::Lodax* record, const char* key, const char* attribute,
                                  const char* message) {
    std::string text;
    // The configuration-style key wins; the attribute's own name is a second spelling tried only
    // when the key is unset. With neither set, the record is left untouched.
    if (!param_get_string(text, key) && !param_get_string(text, attribute)) return false;
    if (!record->AssignExprText(attribute, text.c_str())) {
        dprintf(D_ALWAYS | D_FAILURE, "ERROR: Failed to parse %s expression \"%s\"\n", attribute, text.c_str());
        return false;
    }
    int value = 0;
    // The expression is evaluated inside the record, so it can refer to the record's other
    // attributes. One that cannot be evaluated as a boolean counts as false and starts nothing.
    if (record->EvaluateBool(attribute, nullptr, value) && value) {
        dprintf(D_ALWAYS, "The %s expression \"%s\" evaluated to TRUE: %s\n", attribute, text.c_str(), message);
        return true;
    }
    return false;
}

void DaemonCore::invalidatePeerSession(const char* peer, const char* session_id) {
    if (peer == nullptr || *peer == '\0') {
        dprintf(D_SECURITY, "DC_AUTHENTICATE: couldn't invalidate session %s... don't know who it is from!\n",
                session_id ? session_id : "");
        return;
    }
    const FrameworkServices& services = framework_services();
    if (!services.send_string_message) {
        dprintf(D_SECURITY, "DC_INVALIDATE_KEY: no message service to reach %s\n", peer);
        return;
    }
    Sinful contact(peer);
    const bool offers_udp = contact.valid() && !contact.udpDisabled();
    // Type 2 needs a parsable address that offers UDP and SEC_INVALIDATE_SESSIONS_VIA_TCP set to
    // false. That setting defaults to true, so an unconfigured daemon uses 3, as it does for an
    // address that fails to parse.
    const int stream_type = offers_udp && !invalidate_sessions_via_tcp_ ? 2 : 3;
    services.send_string_message(peer, DC_INVALIDATE_KEY, session_id ? session_id : "", stream_type, D_SECURITY);
}
