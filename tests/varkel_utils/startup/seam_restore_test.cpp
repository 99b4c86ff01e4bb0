// Every seam puts back what it replaced: a test installs its own value, then
// installs the value the setter answered, and the program behaves as before.
// The table covers every seam of the map in docs/architecture.md.
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lodax/library_state.h"
#include "platform/clock_seam.h"
#include "platform/machine.h"
#include "platform/net_drive.h"
#include "platform/os_version_info.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/dc_main.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/standard_commands.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_delegation.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_io/security/security_settings.h"
#include "varkel_io/security/start_command_hooks.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/write_user_log.h"
#include "varkel_utils/identity/credential_sources.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/log_settings.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/process/thread_safe_marks.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/query/varkel_q.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/transfer/file_transfer.h"
#include "varkel_utils/transfer/transfer_queue_gate.h"

namespace seam_restore_test {

// A seam as this test drives it: what the program shows through it, and
// installing a replacement, which answers how to put the previous value back.
struct SeamCase {
    // The setter's name without its namespace. It is matched against the seam map and labels the
    // failures of its row.
    const char* name;
    // Called three times per row and compared as text, so it must answer the same for the same
    // installed value and leave nothing behind that changes the next answer.
    std::function<std::string()> observe;
    // Installs the replacement at once; the function it returns is the undo step, which has to be
    // called before the next row runs.
    std::function<std::function<void()>()> replace;
};

const char* replaced_text() { return "replaced"; }
const char* replaced_sinful() { return "<192.0.2.9:9618>"; }
std::string replaced_name() { return "replaced-node"; }

// Joins both replaced members into one text. A null contact is spelled out, since a std::string
// cannot be built from a null pointer.
std::string observe_config_services() {
    const char* sinful = daemon_core_public_sinful();
    return std::string(config_services().version_text()) + " | " + (sinful ? sinful : "no contact");
}

// Starts from a copy of the services in force, so the members that are not replaced keep working
// while the row runs.
ConfigServices replacing_services() {
    ConfigServices services = config_services();
    services.version_text = replaced_text;
    services.public_sinful = replaced_sinful;
    return services;
}

std::function<void()> replace_config_services() {
    ConfigServices previous = set_config_services(replacing_services());
    // The previous table is captured by value because the closure outlives this function's locals.
    return [previous] { set_config_services(previous); };
}

std::function<void()> merge_into_config_services() {
    // Unlike the set_ row, this one starts from an empty table with two members filled, which is
    // the input a merge is meant for.
    ConfigServices given{};
    given.version_text = replaced_text;
    given.public_sinful = replaced_sinful;
    ConfigServices previous = merge_config_services(given);
    // The undo goes through set_, not merge_, so the whole earlier table is put back rather than
    // laid over the merged one.
    return [previous] { set_config_services(previous); };
}

std::function<void()> replace_config_host_facts() {
    // Copies the facts in force and changes short_name alone, the member that the row's observer
    // calls.
    ConfigHostFacts facts = config_host_facts();
    facts.short_name = replaced_name;
    ConfigHostFacts previous = set_config_host_facts(facts);
    return [previous] { set_config_host_facts(previous); };
}

std::function<void()> merge_into_config_host_facts() {
    // Gives short_name and nothing else, to pass through the merge; the undo again uses the plain
    // setter.
    ConfigHostFacts given{};
    given.short_name = replaced_name;
    ConfigHostFacts previous = merge_config_host_facts(given);
    return [previous] { set_config_host_facts(previous); };
}

// The marks run whatever callback is in force; the replacement counts.
int g_replacement_calls = 0;
// Observers compare the counter before and after their own action, so it is shared between rows
// and needs no reset.
void count_call() { ++g_replacement_calls; }

// The rows pass mode 1 for the start hook and mode 2 for the stop hook. The answer tells whether
// the counting replacement ran, whatever the original callback does.
std::string observe_mark(int mode) {
    const int before = g_replacement_calls;
    mark_thread_safe_region(mode, false, "seam", __FILE__, __LINE__);
    return g_replacement_calls == before ? "not counted" : "counted";
}

// The first timer of an empty list wakes the loop through the hook in force.
void no_timer_work() {}

std::string observe_timer_wake_up() {
    // A timer left by earlier code would mean that the new one is not the first, and the hook
    // might not be called.
    TimerManager::ResetInstanceForTests();
    const int before = g_replacement_calls;
    TimerManager::GetInstance().NewTimer(60, no_timer_work, "seam restore");
    // Drops the 60-second timer again, so the next observation also starts from an empty list.
    TimerManager::ResetInstanceForTests();
    return g_replacement_calls == before ? "not counted" : "counted";
}

// Serves setters whose value is a single pointer. Hook is deduced from both arguments, so the
// replacement must have exactly the setter's type; the previous pointer is copied into the undo
// closure.
template <typename Hook>
std::function<void()> replace_hook(Hook (*set)(Hook), Hook replacement) {
    Hook previous = set(replacement);
    return [set, previous] { set(previous); };
}

// Shared by the debugger and expression-output rows; each observer clears it first, so text from
// an earlier call cannot count as seen.
std::string g_debugger_text;
// Also stands in for other hooks of the same signature, in rows that compare the slot's address
// and do not call it.
void note_debugger_text(const char* text) { g_debugger_text += text; }

std::string observe_debugger_hook() {
    g_debugger_text.clear();
    // The slot may be empty; a null hook then leaves the text empty and the answer is "dropped".
    if (DebuggerStringHook hook = debugger_string_hook()) hook("seen");
    return g_debugger_text.empty() ? "dropped" : "noted";
}

const char* replaced_program() { return "REPLACED"; }
// Turns a null pointer into visible text, which both avoids building a string from null and keeps
// "no value" distinct from an empty one.
std::string text_of(const char* text) { return text ? text : "(none)"; }

std::function<void()> replace_log_settings() {
    // The other settings stay as they are, so logging during the row changes in the subsystem name
    // alone.
    LogSettings settings = log_settings();
    settings.subsystem_name = replaced_program;
    LogSettings previous = set_log_settings(settings);
    return [previous] { set_log_settings(previous); };
}

// Ignores the error code; the row asks for the text of EAI_NONAME and expects it to change to this
// one.
const char* replaced_error_text(int) { return "replaced"; }

std::function<void()> replace_net_services() {
    // The copy keeps the remaining network calls in place; gai_strerror is the one member
    // exchanged.
    NetSeam services = net_services();
    services.gai_strerror = replaced_error_text;
    NetSeam previous = set_net_services(services);
    return [previous] { set_net_services(previous); };
}

// The platform's facts: the clock's process id, the interface list, the
// system version and the network drives.
int replaced_pid() { return 424242; }

std::function<void()> replace_clock_services() {
    // Exchanges the process id and leaves the clock's other members in force.
    ClockSeam clock = clock_services();
    clock.pid = replaced_pid;
    ClockSeam previous = set_clock_services(clock);
    return [previous] { set_clock_services(previous); };
}

std::string observe_interfaces() {
    std::vector<platform::NetInterface> interfaces;
    // Failure has its own text, so a refusing replacement differs even from a machine that lists
    // "0 interfaces".
    if (!platform::list_interfaces(&interfaces)) return "failed";
    return std::to_string(interfaces.size()) + " interfaces";
}

std::function<void()> replace_interface_list() {
    // The replacement reports failure without touching the vector, which turns the observed text
    // into "failed".
    platform::InterfaceSource previous =
        platform::set_interface_list_hook([](std::vector<platform::NetInterface>*) { return false; });
    return [previous] { platform::set_interface_list_hook(previous); };
}

// Shows the version as major.minor; with the replacement in force 97 and 3 become "97.3".
std::string observe_os_version() {
    platform::OsVersionInfo info;
    if (!platform::query_os_version_basic(info)) return "unknown";
    return std::to_string(info.major) + "." + std::to_string(info.minor);
}

std::function<void()> replace_os_version() {
    // Just the basic query is filled in; the provider's other members keep their default state
    // because the observer does not use them.
    platform::OsVersionProvider provider;
    provider.basic = [](platform::OsVersionInfo& info) {
        info.major = 97;
        info.minor = 3;
        return true;
    };
    platform::OsVersionProvider previous = platform::set_os_version_facts(provider);
    return [previous] { platform::set_os_version_facts(previous); };
}

std::function<void()> replace_net_drives() {
    platform::NetDriveProvider provider;
    // Answers yes for any path, so the row's question about "Q:" turns from "local" to "network".
    provider.is_network_drive = [](const std::string&) { return true; };
    platform::NetDriveProvider previous = platform::set_net_drive_facts(provider);
    return [previous] { platform::set_net_drive_facts(previous); };
}

// The expression library's debug output goes to the handler in force.
std::string observe_expression_debug_output() {
    g_debugger_text.clear();
    // The handler is fetched and called here directly, after a null check, instead of provoking
    // the library into writing.
    if (lodax::DebugOutputHandler handler = lodax::DebugOutputHook()) handler("seen\n");
    return g_debugger_text.empty() ? "elsewhere" : "noted";
}

// A flush and a name lookup report their durations to the recorder in
// force.
void count_duration(double) { ++g_replacement_calls; }
// Same counting as for a flush, with the extra argument that the lookup hook's signature has.
void count_lookup(NameResolveProbe, double) { ++g_replacement_calls; }

// Flushes a temporary file that disappears when closed. The result code is part of the text, so a
// success reads "0 not counted" before the replacement and "0 counted" after it.
std::string observe_fsync() {
    FILE* file = tmpfile();
    if (!file) return "no file";
    // Read just before the call under test, so the difference belongs to this flush alone.
    const int before = g_replacement_calls;
    const int rc = timed_fsync(fileno(file));
    fclose(file);
    return std::to_string(rc) + (g_replacement_calls == before ? " not counted" : " counted");
}

std::string observe_name_lookup() {
    addrinfo hints = default_lookup_hints();
    // AI_NUMERICHOST keeps the lookup to parsing the address, so the result does not depend on a
    // name server or the network.
    hints.ai_flags |= AI_NUMERICHOST;
    AddressListHolder answer;
    const int before = g_replacement_calls;
    const int rc = ipv6_getaddrinfo("127.0.0.1", nullptr, answer, hints);
    return std::to_string(rc) + (g_replacement_calls == before ? " not counted" : " counted");
}

// A wait for a peer inside an aside scope runs through the hook in force.
PeerWait count_aside_wait(PeerWait (*wait)(void* data), void* data) {
    ++g_replacement_calls;
    // The replacement must still run the wait it is given and return its outcome; otherwise the
    // observer's "ready" part would change as well as its count.
    return wait(data);
}

std::string observe_peer_wait_aside() {
    int ends[2];
    if (pipe(ends) != 0) return "no pipe";
    // One byte is written before the wait starts, so the read end is already readable and the test
    // does not have to sit out the wait.
    const char byte = 'x';
    const bool written = write(ends[1], &byte, 1) == 1;
    const int before = g_replacement_calls;
    PeerWait outcome = PeerWait::kFailed;
    {
        // The scope must enclose the wait, since the hook applies inside it; the extra braces end
        // it before the pipe is closed.
        PeerWaitAsideScope aside;
        outcome = wait_readable_aside(ends[0], 5);
    }
    close(ends[0]);
    close(ends[1]);
    // A failed write also counts as not ready, so an outcome is not trusted when no byte was sent.
    const bool ready = written && outcome == PeerWait::kReady;
    return std::string(ready ? "ready" : "not ready") + (g_replacement_calls == before ? ", not counted" : ", counted");
}

MyString replaced_full_hostname() { return MyString("replaced.example"); }

// The first record made while the expression library is unconfigured runs
// the configuring routine in force; the real one marks the library
// configured, the replacement only counts.
std::string observe_library_configure() {
    // Clears the mark so that the record on the next line is again the first one made while
    // unconfigured.
    compat_lodax::set_library_configured(false);
    { compat_lodax::Lodax record; }
    // Read before the mark is forced back on, or both cases would answer "configured".
    const bool configured = compat_lodax::library_configured();
    // Set again whatever happened, so later records do not run the routine in force once more.
    compat_lodax::set_library_configured(true);
    return configured ? "configured" : "not configured";
}

std::string observe_module_session_tag() { return module_lock_services().current_session_tag(); }

std::string replaced_session_tag() { return "replaced-tag"; }

std::function<void()> replace_module_lock_services() {
    // A copy with the session tag exchanged; the lock's other services stay in force.
    ModuleLockServices services = module_lock_services();
    services.current_session_tag = replaced_session_tag;
    ModuleLockServices previous = set_module_lock_services(services);
    return [previous] { set_module_lock_services(previous); };
}

// A key the configuration does not hold; the replacement answers it.
constexpr const char* kSeamSettingKey = "SEAM_RESTORE_UNSET_SETTING";

std::string observe_security_setting() {
    // The text is owned by the caller, hence the copy into seen and the free that follows. free
    // accepts null, so the unset case needs no branch.
    char* text = security_settings().text(kSeamSettingKey);
    std::string seen = text ? text : "(unset)";
    free(text);
    return seen;
}

// Must return heap memory, because the observer frees the answer; returning the literal itself
// would make that free invalid.
char* replaced_setting_text(const char*) { return strdup("replaced"); }

std::function<void()> replace_security_settings() {
    // The other readers of the source stay as they were; just the text reader is exchanged.
    SecuritySettingSource source = security_settings();
    source.text = replaced_setting_text;
    SecuritySettingSource previous = set_security_settings(source);
    return [previous] { set_security_settings(previous); };
}

std::string observe_public_command_contact() {
    const StreamRoutes& routes = stream_route_services();
    // The slot can be empty, and calling it then would fail, so that state gets its own text.
    return routes.public_command_contact ? routes.public_command_contact() : "no framework";
}

std::function<void()> replace_stream_routes() {
    StreamRoutes routes = stream_route_services();
    // A lambda bridges the types: the route returns a std::string while replaced_sinful gives a C
    // string.
    routes.public_command_contact = [] { return std::string(replaced_sinful()); };
    StreamRoutes previous = set_stream_route_services(routes);
    return [previous] { set_stream_route_services(previous); };
}

std::string observe_shared_port_wanted() {
    const FrameworkServices& services = framework_services();
    // An empty member is reported as text, so a slot that starts out empty can still be compared
    // after the undo.
    if (!services.shared_port_wanted) return "no decision";
    std::string reason;
    const bool wanted = services.shared_port_wanted(reason);
    // The reason follows the decision, so the replacement reads "not wanted: replaced" and differs
    // from an original refusal for another reason.
    return std::string(wanted ? "wanted" : "not wanted: ") + reason;
}

std::function<void()> replace_framework_services() {
    FrameworkServices services = framework_services();
    // Fills the reason and refuses, which gives both parts of the observed text a known value.
    services.shared_port_wanted = [](std::string& reason) {
        reason = replaced_text();
        return false;
    };
    FrameworkServices previous = set_framework_services(services);
    return [previous] { set_framework_services(previous); };
}

// A stream's handshake is made by the maker in force.
std::string observe_stream_authenticator() {
    const StreamAuthenticatorFactory& maker = stream_authenticator_maker();
    if (!maker) return "no maker";
    // Needed as the maker's argument; the test neither connects it nor runs a handshake.
    ReliSock sock;
    return maker(sock) ? "made" : "none made";
}

std::function<void()> replace_stream_authenticator_maker() {
    StreamAuthenticatorFactory previous =
        set_stream_authenticator_maker([](ReliSock&) { return std::unique_ptr<StreamAuthenticator>(); });
    return [previous] { set_stream_authenticator_maker(previous); };
}

// A command start asks the hooks in force for this process's own address.
class SeamRestoreStartHooks : public StartCommandHooks {
public:
    // Stubs that satisfy the interface. The observer asks for ownContact and nothing else, so that
    // answer alone decides the row.
    int registerSocket(Stream*, const char*, SocketHandler, const char*) override { return -1; }
    void cancelSocket(Stream*) override {}
    void incrementPendingSockets() override {}
    void decrementPendingSockets() override {}
    const char* ownContact() override { return replaced_sinful(); }
    const char* cookie() override { return nullptr; }
};

std::string observe_own_contact() {
    StartCommandHooks* hooks = start_command_hooks();
    // Either the hooks or their answer may be null; both cases end in the same text.
    const char* own = hooks ? hooks->ownContact() : nullptr;
    return own ? own : "no framework";
}

std::function<void()> replace_start_command_hooks() {
    // Static because the setter is given a bare pointer, which must stay valid for as long as the
    // hooks are installed.
    static SeamRestoreStartHooks replacement;
    StartCommandHooks* previous = set_start_command_hooks(&replacement);
    return [previous] { set_start_command_hooks(previous); };
}

// Both marks at once: the pair setter answers the pair it replaced.
std::string observe_marks() { return observe_mark(1) + ", " + observe_mark(2); }

std::function<void()> replace_region_hooks() {
    // The same counter serves both marks, so the text goes from "not counted, not counted" to
    // "counted, counted".
    ThreadSafeRegionHooks previous = set_thread_safe_region_hooks(&count_call, &count_call);
    // The answered pair is taken apart again in the setter's order, start before stop; swapping
    // them would restore each hook to the wrong mark.
    return [previous] { set_thread_safe_region_hooks(previous.start, previous.stop); };
}

// A slot that nothing reads where a test can watch it (a retry loop that
// needs a race, a stop that ends the process, a daemon's own loop) is read
// through its reader: which value is in force.
template <typename T>
std::string slot_text(T value) {
    // Works for function and object pointers alike, since both are cast to an integer. Two values
    // compare equal when they are the same address, and an empty slot reads "none".
    return value ? "at " + std::to_string(reinterpret_cast<uintptr_t>(value)) : "none";
}

// The stubs from here to make_no_family lend their addresses to rows that use slot_text; the
// observers do not call them, so what matters is that each has its slot's exact signature.
int stop_retrying(const char*) { return 1; }
bool always_interrupted() { return true; }
bool any_peer_is_the_daemon(const char*) { return true; }

void keep_no_birth_time(LogFileStat& status) { status.birth_seconds = 0; }
std::vector<std::string> no_history_files(const char*) { return {}; }
void note_attempt(int, int) { ++g_replacement_calls; }
CommandProtocol* make_no_protocol(Stream*, bool, bool) { return nullptr; }
ProcFamilyInterface* make_no_family(const char*) { return nullptr; }

// These three tables are value-initialised and serve as distinct addresses. At namespace scope
// they live until the program ends, so an installed pointer to them cannot dangle during a row.
const DebugPrivHooks kReplacedPrivHooks{};
const KeyCacheEntryOps kReplacedEntryOps{};
const JobQueueConnectionCalls kReplacedQueueCalls{};

class RefusingTransferEngine : public FileTransferEngine {
public:
    // Both directions refuse with an error text, although the row itself compares the address of
    // the engine in force.
    bool download(const FileTransferPlan&, int64_t&, std::string& error) override {
        error = replaced_text();
        return false;
    }
    bool upload(const FileTransferPlan&, bool, int64_t&, std::string& error) override {
        error = replaced_text();
        return false;
    }
};

std::function<void()> replace_file_transfer_engine() {
    // Shared ownership keeps the displaced engine alive inside the undo closure until it is
    // installed again, even if nothing else holds it.
    std::shared_ptr<FileTransferEngine> previous = set_file_transfer_engine(std::make_shared<RefusingTransferEngine>());
    return [previous] { set_file_transfer_engine(previous); };
}

// The password sources: the local store answers a query, the locator is
// asked for a connection to the credential daemon.
class ReplacedCredentialStore : public LocalCredentialStore {
public:
    // Keeps the pointer without copying the text, so the argument must outlive the store; the
    // callers here pass string literals.
    explicit ReplacedCredentialStore(const char* answer) : answer_(answer) {}
    // Finds a password for any name, so the observed text becomes "found " followed by the answer
    // given at construction.
    bool query(const std::string&, std::string* password) override {
        *password = answer_;
        return true;
    }
    int store(const char*, const char*) override { return 0; }

private:
    const char* answer_;
};

// A global, because the store setter and the fill_ row below both hand out its address.
ReplacedCredentialStore g_replaced_store(replaced_text());

std::string observe_local_password() {
    std::string password;
    // The password is shown when found, which lets the fill_ row tell "found replaced" from "found
    // other".
    return query_local_password("seam-restore", "nowhere", &password) ? "found " + password : "not found";
}

std::function<void()> replace_local_credential_store() {
    // The closure keeps the earlier pointer, possibly null, and does not own the store behind it.
    LocalCredentialStore* previous = set_local_credential_store(&g_replaced_store);
    return [previous] { set_local_credential_store(previous); };
}

// fill_ installs only over the initial value and answers whether it did: a
// store already there stays, and an empty slot takes the one given.  What
// was there goes back through set_.
std::function<void()> fill_local_credential_store_row() {
    static ReplacedCredentialStore other("other");
    // Empties the slot first, since fill_ would refuse if the program had already installed a
    // store; the value answered here is the one the undo needs.
    LocalCredentialStore* previous = set_local_credential_store(nullptr);
    EXPECT_TRUE(fill_local_credential_store(&g_replaced_store));
    // The refused store answers "other", so if it had replaced the first one the observed password
    // would show it.
    EXPECT_FALSE(fill_local_credential_store(&other));
    return [previous] { set_local_credential_store(previous); };
}

class CountingLocator : public CredentialDaemonLocator {
public:
    // Counts the request and refuses with an error, so no connection to a daemon is made while the
    // replacement is in force.
    std::unique_ptr<CredentialDaemonConnection> startCommand(int, int, int, std::string* error) override {
        ++g_replacement_calls;
        *error = replaced_text();
        return nullptr;
    }
};

// A fetch through the replacement fails, and so may one through the original, so the result alone
// cannot separate them; the count adds ", asked" when the replacement was consulted.
std::string observe_credential_daemon_locator() {
    char password[64];
    const int before = g_replacement_calls;
    const bool fetched = fetch_password_from_pemrod("seam-restore", "user", "domain", password, sizeof password);
    return std::string(fetched ? "fetched" : "not fetched") +
           (g_replacement_calls == before ? ", not asked" : ", asked");
}

std::function<void()> replace_credential_daemon_locator() {
    // Static so that the installed pointer stays valid after this function returns.
    static CountingLocator locator;
    CredentialDaemonLocator* previous = set_credential_daemon_locator(&locator);
    return [previous] { set_credential_daemon_locator(previous); };
}

// The security methods: the provider of one bit says whether it can start.
std::string observe_auth_method() {
    AuthMethodProvider provider = auth_method_services(AUTH_METHOD_CLAIMTOBE);
    // An empty create member marks a method without a provider; it is tested first, before the
    // question whether the method can start.
    if (!provider.create) return "no provider";
    std::string reason;
    // A provider without a start check counts as able to start, and calling the empty member would
    // fail.
    if (!provider.can_start) return "can start";
    return provider.can_start(reason) ? "can start" : "cannot start: " + reason;
}

std::function<void()> replace_auth_method() {
    AuthMethodProvider provider;
    // Set although it makes nothing: left empty, the observer would answer "no provider" instead
    // of the refusal text. The return type is spelled out because a bare nullptr would deduce
    // std::nullptr_t.
    provider.create = [](ReliSock*) -> Varkel_Auth_Base* { return nullptr; };
    provider.can_start = [](std::string& reason) {
        reason = replaced_text();
        return false;
    };
    AuthMethodProvider previous = set_auth_method_services(AUTH_METHOD_CLAIMTOBE, provider);
    // The undo must name the same method bit as the installation, as each bit has its own
    // provider.
    return [previous] { set_auth_method_services(AUTH_METHOD_CLAIMTOBE, previous); };
}

// Delegation says why it failed through the table in force.
const char* replaced_error() { return replaced_text(); }

std::function<void()> replace_stream_delegation() {
    // Copies the delegation table and exchanges error_text, the member the row calls directly.
    StreamDelegation table = stream_delegation_services();
    table.error_text = replaced_error;
    StreamDelegation previous = set_stream_delegation_services(table);
    return [previous] { set_stream_delegation_services(previous); };
}

// A transfer asks the queue the maker in force makes; the default queue
// grants at once.
class RefusingQueue : public TransferQueueGate {
public:
    // Refuses at once with a known reason, where the default queue grants; this is the call the
    // observer makes.
    bool RequestTransferQueueSlot(bool, int64_t, const char*, const char*, const char*, int,
                                  std::string& error) override {
        error = replaced_text();
        return false;
    }
    // Required by the interface; it clears pending as well, so the refusal does not read as a
    // request still waiting.
    bool pollForSlot(int, bool& pending, std::string& error) override {
        pending = false;
        error = replaced_text();
        return false;
    }
};

// Ignores its argument and makes a fresh gate per call, which the caller owns.
std::unique_ptr<TransferQueueGate> make_refusing_queue(const std::string&) { return std::make_unique<RefusingQueue>(); }

std::string observe_transfer_queue() {
    std::unique_ptr<TransferQueueGate> gate = make_transfer_queue_gate("");
    std::string error;
    // A maker may answer null, so the gate is checked before use.
    if (!gate) return "no queue";
    return gate->RequestTransferQueueSlot(true, 0, "file", "1.0", "user", 5, error) ? "granted" : "refused: " + error;
}

// A daemon's location comes from the collector query in force.
std::string observe_collector_query() {
    DaemonLocationQuery query;
    std::vector<compat_lodax::Lodax> records;
    ErrorStack errors;
    // The query's result code is the whole observation; the records and errors it may fill are
    // dropped.
    return std::to_string(run_daemon_collector_query(query, records, errors));
}

std::function<void()> replace_collector_query() {
    DaemonCollectorQuery previous = set_daemon_collector_query_hook(
        [](const DaemonLocationQuery&, std::vector<compat_lodax::Lodax>&, ErrorStack&) { return 7; });
    return [previous] { set_daemon_collector_query_hook(previous); };
}

// Each row gives the setter's name, the observer and the replacement. Several rows share an
// observer, as the set_ and merge_ forms of one seam do. Rows run in this order in one process, so
// a row that failed to restore its seam could disturb those after it. A new seam needs a row here
// and an entry in the map.
const SeamCase kSeams[] = {
    {"set_config_services", observe_config_services, replace_config_services},
    {"merge_config_services", observe_config_services, merge_into_config_services},
    {"set_config_host_facts", [] { return config_host_facts().short_name(); }, replace_config_host_facts},
    {"merge_config_host_facts", [] { return config_host_facts().short_name(); }, merge_into_config_host_facts},
    {"set_thread_safe_start_hook", [] { return observe_mark(1); },
     [] { return replace_hook(set_thread_safe_start_hook, &count_call); }},
    {"set_thread_safe_stop_hook", [] { return observe_mark(2); },
     [] { return replace_hook(set_thread_safe_stop_hook, &count_call); }},
    {"set_timer_wake_up_hook", observe_timer_wake_up, [] { return replace_hook(set_timer_wake_up_hook, &count_call); }},
    {"set_debugger_string_hook", observe_debugger_hook,
     [] { return replace_hook(set_debugger_string_hook, &note_debugger_text); }},
    {"set_log_settings", [] { return text_of(log_settings().subsystem_name()); }, replace_log_settings},
    {"set_net_services", [] { return text_of(net_services().gai_strerror(EAI_NONAME)); }, replace_net_services},
    {"set_clock_services", [] { return std::to_string(clock_services().pid()); }, replace_clock_services},
    {"set_interface_list_hook", observe_interfaces, replace_interface_list},
    {"set_os_version_facts", observe_os_version, replace_os_version},
    {"set_net_drive_facts", [] { return std::string(platform::is_network_drive("Q:") ? "network" : "local"); },
     replace_net_drives},
    {"SetDebugOutputHook", observe_expression_debug_output,
     [] { return replace_hook(lodax::SetDebugOutputHook, &note_debugger_text); }},
    {"set_fsync_hook", observe_fsync, [] { return replace_hook(set_fsync_hook, &count_duration); }},
    {"set_name_resolve_hook", observe_name_lookup, [] { return replace_hook(set_name_resolve_hook, &count_lookup); }},
    {"set_peer_wait_aside_hook", observe_peer_wait_aside,
     [] { return replace_hook(set_peer_wait_aside_hook, &count_aside_wait); }},
    {"set_full_hostname_hook", [] { return std::string(local_full_hostname().c_str()); },
     [] { return replace_hook(set_full_hostname_hook, &replaced_full_hostname); }},
    {"set_library_configure_hook", observe_library_configure,
     [] { return replace_hook(compat_lodax::set_library_configure_hook, &count_call); }},
    {"set_module_lock_services", observe_module_session_tag, replace_module_lock_services},
    {"set_security_settings", observe_security_setting, replace_security_settings},
    {"set_stream_route_services", observe_public_command_contact, replace_stream_routes},
    {"set_framework_services", observe_shared_port_wanted, replace_framework_services},
    {"set_stream_authenticator_maker", observe_stream_authenticator, replace_stream_authenticator_maker},
    {"set_start_command_hooks", observe_own_contact, replace_start_command_hooks},
    {"set_thread_safe_region_hooks", observe_marks, replace_region_hooks},
    {"set_safe_open_retry_hook", [] { return slot_text(safe_open_retry_hook()); },
     [] { return replace_hook(set_safe_open_retry_hook, &stop_retrying); }},
    {"set_config_fatal_hook", [] { return slot_text(config_fatal_hook()); },
     [] { return replace_hook(set_config_fatal_hook, &note_debugger_text); }},
    {"set_debug_thread_id_hook", [] { return slot_text(debug_thread_id_hook()); },
     [] { return replace_hook(set_debug_thread_id_hook, &replaced_pid); }},
    {"set_debug_priv_services", [] { return slot_text(debug_priv_services()); },
     [] { return replace_hook(set_debug_priv_services, &kReplacedPrivHooks); }},
    {"set_read_user_log_open_hook", [] { return slot_text(read_user_log_open_hook()); },
     [] { return replace_hook(set_read_user_log_open_hook, &note_debugger_text); }},
    {"set_event_log_rotation_step_hook", [] { return slot_text(event_log_rotation_step_hook()); },
     [] { return replace_hook(set_event_log_rotation_step_hook, &note_debugger_text); }},
    {"set_event_log_tail_wait_hook", [] { return slot_text(event_log_tail_wait_hook()); },
     [] { return replace_hook(set_event_log_tail_wait_hook, &count_call); }},
    {"set_log_file_stat_hook", [] { return slot_text(log_file_stat_hook()); },
     [] { return replace_hook(set_log_file_stat_hook, &keep_no_birth_time); }},
    {"set_wait_interrupt_hook", [] { return slot_text(wait_interrupt_hook()); },
     [] { return replace_hook(set_wait_interrupt_hook, &always_interrupted); }},
    {"set_local_credential_store", observe_local_password, replace_local_credential_store},
    {"fill_local_credential_store", observe_local_password, fill_local_credential_store_row},
    {"set_credential_daemon_locator", observe_credential_daemon_locator, replace_credential_daemon_locator},
    {"set_credential_daemon_peer_check_hook", [] { return slot_text(credential_daemon_peer_check_hook()); },
     [] { return replace_hook(set_credential_daemon_peer_check_hook, &any_peer_is_the_daemon); }},
    {"set_key_cache_entry_services", [] { return slot_text(key_cache_entry_services()); },
     [] { return replace_hook(set_key_cache_entry_services, &kReplacedEntryOps); }},
    {"set_proc_family_maker", [] { return slot_text(proc_family_maker()); },
     [] { return replace_hook(set_proc_family_maker, &make_no_family); }},
    {"set_stream_delegation_services", [] { return std::string(stream_delegation_services().error_text()); },
     replace_stream_delegation},
    {"set_auth_method_services", observe_auth_method, replace_auth_method},
    {"set_daemon_command_protocol_maker", [] { return slot_text(daemon_command_protocol_maker()); },
     [] { return replace_hook(set_daemon_command_protocol_maker, &make_no_protocol); }},
    {"set_command_socket_attempt_hook", [] { return slot_text(command_socket_attempt_hook()); },
     [] { return replace_hook(set_command_socket_attempt_hook, &note_attempt); }},
    {"set_history_files_hook", [] { return slot_text(history_files_hook()); },
     [] { return replace_hook(set_history_files_hook, &no_history_files); }},
    {"set_touch_lock_files_hook", [] { return slot_text(touch_lock_files_hook()); },
     [] { return replace_hook(set_touch_lock_files_hook, &count_call); }},
    {"set_transfer_queue_gate_maker", observe_transfer_queue,
     [] { return replace_hook(set_transfer_queue_gate_maker, &make_refusing_queue); }},
    {"set_file_transfer_engine", [] { return slot_text(file_transfer_engine().get()); }, replace_file_transfer_engine},
    {"set_daemon_collector_query_hook", observe_collector_query, replace_collector_query},
    {"set_job_queue_connection_services", [] { return slot_text(job_queue_connection_services()); },
     [] { return replace_hook(set_job_queue_connection_services, &kReplacedQueueCalls); }},
};

// The setters the seam map of docs/architecture.md names: the backticked
// names of each row's first column outside its parentheses that are
// setters (set_, merge_, fill_, or the expression library's Set), without
// a namespace.  The dc_main_* entries are plain pointers, not setters.
std::set<std::string> seams_in_the_map() {
    // Without the variable the path is taken from the working directory. A file that cannot be
    // opened gives an empty set, which the size check in the first test reports.
    const char* root = std::getenv("VARKEL_TEST_DATA");
    std::ifstream doc(std::string(root ? root : ".") + "/../../docs/architecture.md");
    std::set<std::string> names;
    std::string line;
    bool in_map = false;
    // Group 1 holds the name without its namespace: `lodax::SetDebugOutputHook` gives
    // SetDebugOutputHook, the form used in the table.
    const std::regex setter("^(?:[a-z_]+::)?((?:set_|merge_|fill_|Set)[A-Za-z_]+)$");
    while (std::getline(doc, line)) {
        if (line.rfind("| seam (declared in)", 0) == 0) in_map = true;
        // Skips what precedes the map, its header and its separator. This must come before the
        // next check, because the separator starts with "|---" and would otherwise end the map at
        // once.
        if (!in_map || line.rfind("|---", 0) == 0 || line.rfind("| seam", 0) == 0) continue;
        // The first line that is not a table row ends the map, so later tables of the document are
        // not read.
        if (line.rfind("| ", 0) != 0) break;
        std::string outside;
        int depth = 0;
        // Walks the first column: the text after the leading "| " up to the next " | ".
        for (char c : line.substr(2, line.find(" | ") - 2)) {
            // The depth rises before the character is tested and falls after it, so both
            // parentheses are dropped with what they enclose: "`set_a` (`b.h`)" leaves "`set_a` ".
            depth += c == '(' ? 1 : 0;
            if (depth == 0) outside += c;
            depth -= c == ')' && depth > 0 ? 1 : 0;
        }
        std::istringstream words(outside);
        // Splitting at backticks gives text outside and inside quotes by turns. The loop header
        // reads an outside piece and the condition below reads the quoted one, so "`a`, `b`"
        // yields a and b as candidates.
        for (std::string word; std::getline(words, word, '`');) {
            std::smatch name;
            if (std::getline(words, word, '`') && std::regex_match(word, name, setter)) names.insert(name[1]);
        }
    }
    return names;
}

TEST(SeamRestoreTest, TheTableCoversTheSeamMap) {
    const std::set<std::string> mapped = seams_in_the_map();
    // Stops the test when the document was not found or its layout changed; with an empty set the
    // first loop below would have nothing to check.
    ASSERT_GT(mapped.size(), 40u) << "the seam map of docs/architecture.md was not read";
    std::set<std::string> rows;
    for (const SeamCase& seam : kSeams) rows.insert(seam.name);
    // Checked in both directions: a mapped setter without a row fails here, and a row the map does
    // not name fails in the loop after it.
    for (const std::string& name : mapped) EXPECT_EQ(rows.count(name), 1u) << name << " has no row";
    for (const std::string& name : rows) EXPECT_EQ(mapped.count(name), 1u) << name << " is not in the map";
}

// For set_clock_services the three observations are the process id, "424242", and the process id
// again.
TEST(SeamRestoreTest, InstallingTheAnsweredValueBringsBackTheOriginal) {
    for (const SeamCase& seam : kSeams) {
        SCOPED_TRACE(seam.name);
        const std::string original = seam.observe();
        std::function<void()> put_back = seam.replace();
        // Shows that the replacement took effect, without which the final comparison would prove
        // nothing. EXPECT rather than ASSERT lets put_back run even when this fails, so the next
        // row starts from the original value.
        EXPECT_NE(seam.observe(), original);
        put_back();
        EXPECT_EQ(seam.observe(), original);
    }
}

}  // namespace seam_restore_test
