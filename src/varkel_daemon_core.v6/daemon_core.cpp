// DaemonCore: construction, the command, signal and socket tables, the data
// pointers, the timer forwards, the dumps and the cookie (see the header).
// The event loop is in daemon_core_loop.cpp.
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/internal/handler_registration.h"

#include "platform/wake_event.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/internal/pipe_state.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/internal/table_dump.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_daemon_core.v6/internal/handler_table.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_table.h"

// Set near the end of the constructor and cleared by the destructor, so code that can run outside
// that span, such as the timer hook below, tests it for null first.
DaemonCore* daemon_core_instance = nullptr;

namespace {

// Stays 0 in a thread that nobody has marked through setCurrentThreadIsWorker.
thread_local int t_framework_thread_id = 0;

// The command protocol's description of a wait for a socket's data.
const char kAwaitDataDescrip[] = "DC Command Handler (awaiting socket data)";

// The copy comes from strdup, so it must be released with free, which free_descrip does. A null
// text is stored as a visible placeholder, so the entry still has something to print.
char* copy_descrip(const char* text) { return strdup(text ? text : "<NULL>"); }

// Nulls the caller's pointer as well, so a table slot that is freed here and freed again later, by
// the destructor for instance, does no harm: free accepts null.
void free_descrip(char*& text) {
    free(text);
    text = nullptr;
}

// Keeps a null pointer from reaching a %s in the log calls, as happens for a slot whose
// descriptions were freed or handed to a caller.
const char* or_null(const char* text) { return text ? text : "NULL"; }

// Installed as the timer manager's hook. The constructor installs it before it sets the global
// pointer, so a call in between finds null and does nothing.
void wake_from_timers() {
    if (daemon_core_instance) daemon_core_instance->Wake_up_select();
}

}  // namespace

// Gives -1 both for a null stream, since dynamic_cast of null yields null, and for a stream that
// is not a Sock. Callers must test for a negative value before they compare descriptors.
int stream_descriptor(Stream* stream) {
    Sock* sock = dynamic_cast<Sock*>(stream);
    return sock ? sock->get_file_desc() : -1;
}

// One lock with one owner: the worker pool's, which exists with or without
// a pool, so a worker holding it excludes the loop and the other way round.
BigLock& daemon_core_big_lock() { return process_big_lock(); }

// Answers 1 for the thread that built the DaemonCore, the pool's own id for a pool worker, and
// otherwise whatever setCurrentThreadIsWorker stored. Cancel_Socket compares this with an entry's
// servicing_thread to tell whether a handler is cancelling its own socket.
int DaemonCore::currentThreadId() {
    if (daemon_core_instance && std::this_thread::get_id() == daemon_core_instance->main_thread_) return 1;
    // Only ids above 1 count as pool ids, because 1 is already the main thread's; anything lower
    // falls through to the thread-local id.
    const int pool_tid = thread_pool_current_tid();
    if (pool_tid > 1) return pool_tid;
    return t_framework_thread_id;
}

void DaemonCore::setCurrentThreadIsWorker(int id) { t_framework_thread_id = id; }

// Zero for a limit means the default and a negative one is fatal. The object holds the big lock
// from construction on, and the global pointer is set only once the tables, timers and statistics
// exist.
DaemonCore::DaemonCore(int command_limit, int signal_limit, int socket_slots, int reaper_limit, int pipe_slots) {
    if (command_limit < 0 || signal_limit < 0 || socket_slots < 0 || reaper_limit < 0) {
        VARKEL_FATAL("Invalid argument(s) for DaemonCore constructor");
    }
    (void)pipe_slots;
    // The two limits cap how far the command and signal tables may grow; the 32 and 10 given to
    // the tables below are separate numbers and do not limit registration.
    max_commands_ = command_limit ? command_limit : 255;
    max_signals_ = signal_limit ? signal_limit : 99;
    commandTable_.reset(new HandlerTable<CommandEntry>(32));
    signalTable_.reset(new HandlerTable<SignalEntry>(10));
    socketTable_.reset(new HandlerTable<SocketEntry>(socket_slots ? socket_slots : 8));
    children_.reset(new ChildState());
    pipes_.reset(new PipeState());
    children_->maxReap = reaper_limit ? reaper_limit : 100;
    // Taken before the security manager, selector and timers are built. The destructor unlocks it,
    // so the destroying thread must be the one holding it at that point.
    daemon_core_big_lock().lock();
    own_pid_ = static_cast<int>(getpid());
    main_thread_ = std::this_thread::get_id();
    main_thread_id_ = 1;
    sec_man_.reset(new SecMan());
    bool prefer_ipv4 = param_get_bool("PREFER_IPV4", true);
    // ADVERTISE_IPV4_FIRST falls back to the value of PREFER_IPV4, not to a fixed default: with
    // PREFER_IPV4 false and the other unset, this is false.
    advertise_ipv4_first_ = param_get_bool("ADVERTISE_IPV4_FIRST", prefer_ipv4);
    wants_udp_command_socket_ = param_get_bool("WANT_UDP_COMMAND_SOCKET", true);
    // Copied before the shared-port case below changes the daemon's own setting. With
    // WANT_UDP_COMMAND_SOCKET true, a shared-port daemon ends with false for itself and true for
    // its children.
    wants_udp_for_children_ = wants_udp_command_socket_;
    if (get_mySubSystem()->getType() == SUBSYSTEM_TYPE_SHARED_PORT) wants_udp_command_socket_ = false;
    selector_.reset(new Selector());
    command_sockets_.reset(new CommandSocketState());
    TimerManager::GetInstance();
    set_timer_wake_up_hook(wake_from_timers);
    dc_stats_.reset(new RuntimeStats());
    self_monitor_.reset(new SelfMonitor());
    keep_alive_.reset(new DaemonKeepAlive());
    const int type = get_mySubSystem()->getType();
    dc_stats_->InitializeStats(type == SUBSYSTEM_TYPE_MASTER || type == SUBSYSTEM_TYPE_COLLECTOR ||
                               type == SUBSYSTEM_TYPE_NEGOTIATOR || type == SUBSYSTEM_TYPE_TOVRIN ||
                               type == SUBSYSTEM_TYPE_MALVEK);
    dc_stats_->SetRecentWindow(1200);
    // Must come before the hooks are installed, so that they find a complete object through the
    // global pointer.
    daemon_core_instance = this;
    hooks_.reset(new FrameworkHooksInstall(*this));
}

// Undoes the constructor: watchers, pipes and hooks stop first while the tables are still intact,
// then the descriptions are freed, and the global pointer and the big lock go last.
DaemonCore::~DaemonCore() {
    stopWatchers();
    Close_All_Pipes();
    hooks_.reset();
    // Walking up to the table's used length also passes over cancelled slots; their descriptions
    // are already null, so freeing them again is harmless.
    for (int i = 0; i < nCommand_; ++i) {
        free_descrip((*commandTable_)[i].command_descrip);
        free_descrip((*commandTable_)[i].handler_descrip);
    }
    // The unregistered-command entry lives outside the command table, so the loop above does not
    // reach its two strings.
    free_descrip(unregistered_.command_descrip);
    free_descrip(unregistered_.handler_descrip);
    for (int i = 0; i < nSignal_; ++i) {
        free_descrip((*signalTable_)[i].signal_descrip);
        free_descrip((*signalTable_)[i].handler_descrip);
    }
    for (int i = 0; i < nSock_; ++i) {
        free_descrip((*socketTable_)[i].stream_descrip);
        free_descrip((*socketTable_)[i].handler_descrip);
    }
    sec_man_.reset();
    // Timers are dropped while the wake-up hook is still set, and the hook goes before the global
    // pointer it relies on is cleared.
    TimerManager::GetInstance().DropAllTimers();
    set_timer_wake_up_hook(nullptr);
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
    std::fill(cookie_.begin(), cookie_.end(), '\0');
    std::fill(prev_cookie_.begin(), prev_cookie_.end(), '\0');
    // Clears the pointer only if it is still this object's, so that destroying one instance does
    // not hide another that was set since.
    if (daemon_core_instance == this) daemon_core_instance = nullptr;
    daemon_core_big_lock().unlock();
}

// ---------------------------------------------------------------- commands

int DaemonCore::Register_CommandHandler(int command, const char* command_descrip, CommandHandler handler,
                                        const char* handler_descrip, Service* s, PermissionLevel perm, int log_category,
                                        bool force_authentication, int payload_wait) {
    // The free-function and member overloads meet in Register_Command; exactly one of the two
    // handler arguments is set, and is_member says which.
    return Register_Command(command, command_descrip, handler, nullptr, handler_descrip, s, perm, log_category, false,
                            force_authentication, payload_wait);
}

int DaemonCore::Register_CommandHandler(int command, const char* command_descrip, CommandHandlerMethod handler,
                                        const char* handler_descrip, Service* s, PermissionLevel perm, int log_category,
                                        bool force_authentication, int payload_wait) {
    return Register_Command(command, command_descrip, nullptr, handler, handler_descrip, s, perm, log_category, true,
                            force_authentication, payload_wait);
}

// Shared by both overloads. Returns the command number, or -1 for a missing handler; a full table
// or a number already in use ends the process instead of returning an error.
int DaemonCore::Register_Command(int command, const char* command_descrip, CommandHandler handler,
                                 CommandHandlerMethod member_handler, const char* handler_descrip, Service* s,
                                 PermissionLevel perm, int log_category, bool is_member, bool force_authentication,
                                 int payload_wait) {
    if (!handler && !member_handler) {
        dprintf(D_DAEMONCORE, "Can't register NULL command handler\n");
        return -1;
    }
    // Tests the table's used length, holes included, before a free slot is looked for.
    if (nCommand_ >= max_commands_) VARKEL_FATAL("# of command handlers exceeded specified maximum");
    // The last free slot is reused.  Free slots hold number 0, so command 0
    // registered while a slot is free counts as registered twice: the table
    // keeps no free mark apart from the number.
    int slot = -1;
    // The scan does not stop at a free slot, because the duplicate check has to see every entry.
    // With 7, a hole and 9 in the table, registering 9 still finds the duplicate in the third
    // slot.
    for (int i = 0; i < nCommand_; ++i) {
        CommandEntry& e = (*commandTable_)[i];
        if (!e.handler && !e.member_handler) slot = i;
        if (e.command == command) VARKEL_FATAL("DaemonCore: Same command registered twice (id=%d)", command);
    }
    if (slot < 0) slot = nCommand_++;
    CommandEntry& e = (*commandTable_)[slot];
    e.command = command;
    e.perm = perm;
    e.always_authenticate = force_authentication;
    e.log_category = log_category;
    e.payload_wait = payload_wait;
    // The entry's own description pointers are passed next to the new texts, so the helper fills
    // them in; a free slot reaches this point with both pointers null.
    handler_registration::register_entry(e, handler, member_handler, is_member, s, e.command_descrip, command_descrip,
                                         e.handler_descrip, handler_descrip);
    // The probe is named after the command, while signals and sockets name theirs after the
    // handler's description.
    dc_stats_->CreateHandlerProbe("Command", command_name(command), kHandlerProbeCode);
    DumpCommands(D_DAEMONCORE | D_FULLDEBUG);
    return command;
}

// There is room for a single such handler. Returns 1 on success and -1 for a null handler, and a
// second registration without a cancel in between is fatal.
int DaemonCore::Register_UnregisteredCommandHandler(CommandHandlerMethod handler, const char* handler_descrip,
                                                    Service* s, bool include_auth) {
    if (!handler) {
        dprintf(D_ALWAYS, "Can't register NULL unregistered command handler\n");
        return -1;
    }
    if (unregistered_.command) VARKEL_FATAL("DaemonCore: Two unregistered command handlers registered");
    unregistered_.member_handler = handler;
    unregistered_.command_descrip = strdup("UNREGISTERED COMMAND");
    unregistered_.handler_descrip = copy_descrip(handler_descrip);
    unregistered_.service = s;
    // Here the number is only a mark that the place is taken, which the check above reads; it is
    // not a command that a peer sends.
    unregistered_.command = 1;
    // The command protocol reads this flag: also hand over requests that
    // arrived wrapped in an authentication.
    unregistered_.handler_is_member = include_auth;
    return 1;
}

// The strings are freed before the entry is overwritten with an empty one, because the assignment
// would lose the only pointers to them. The empty entry also clears the taken mark, so another
// handler may register.
void DaemonCore::Cancel_UnregisteredCommandHandler() {
    free_descrip(unregistered_.command_descrip);
    free_descrip(unregistered_.handler_descrip);
    unregistered_ = CommandEntry();
}

// Returns 1 when a live command was cancelled and 0 when none matched. The slot becomes a hole
// that Register_Command can reuse, and other entries keep their index.
int DaemonCore::Cancel_Command(int command) {
    for (int i = 0; i < nCommand_; ++i) {
        CommandEntry& e = (*commandTable_)[i];
        // A free slot also holds number 0, so the handler test keeps a cancel of command 0 from
        // matching a hole.
        if (e.command == command && (e.handler || e.member_handler)) {
            e.command = 0;
            e.handler = nullptr;
            e.member_handler = nullptr;
            free_descrip(e.command_descrip);
            free_descrip(e.handler_descrip);
            // Drops the free slots at the end of the table, including holes left by earlier
            // cancels. Cancelling 8 and then 9 in a table of 7, 8, 9 shrinks it from three entries
            // to one.
            while (nCommand_ > 0) {
                CommandEntry& last = (*commandTable_)[nCommand_ - 1];
                if (last.command != 0 || last.handler || last.member_handler) break;
                --nCommand_;
            }
            return 1;
        }
    }
    return 0;
}

// A hole inside the range is returned as an entry with no handler, so null means only that the
// index is out of range.
const CommandEntry* DaemonCore::commandEntry(int index) const {
    if (index < 0 || index >= nCommand_) return nullptr;
    return &(*commandTable_)[index];
}

// ---------------------------------------------------------------- signals

int DaemonCore::Register_Signal(int sig, const char* sig_descrip, SignalHandler handler, const char* handler_descrip,
                                Service* s) {
    return Register_Signal(sig, sig_descrip, handler, nullptr, handler_descrip, s, false);
}

int DaemonCore::Register_Signal(int sig, const char* sig_descrip, SignalHandlerMethod handler,
                                const char* handler_descrip, Service* s) {
    return Register_Signal(sig, sig_descrip, nullptr, handler, handler_descrip, s, true);
}

// Shared by both overloads. Returns the signal number, or -1 for a missing handler. Signal 0 marks
// a free slot, so it cannot stand for a real registration.
int DaemonCore::Register_Signal(int sig, const char* sig_descrip, SignalHandler handler,
                                SignalHandlerMethod member_handler, const char* handler_descrip, Service* s,
                                bool is_member) {
    if (!handler && !member_handler) {
        dprintf(D_DAEMONCORE, "Can't register NULL signal handler\n");
        return -1;
    }
    // SIGKILL and SIGSTOP cannot be caught at all under POSIX, and this table refuses SIGCONT
    // along with them.
    if (sig == SIGKILL || sig == SIGCONT || sig == SIGSTOP) {
        VARKEL_FATAL("Trying to Register_Signal for sig %d which cannot be caught!", sig);
    }
    // SIGCHLD is the one signal whose handler may be replaced by registering again: the old entry
    // goes first, so the duplicate check below does not end the process. With no earlier entry the
    // cancel only logs and returns 0.
    if (sig == SIGCHLD) Cancel_Signal(sig);
    if (nSignal_ >= max_signals_) VARKEL_FATAL("# of signal handlers exceeded specified maximum");
    int slot = -1;
    for (int i = 0; i < nSignal_; ++i) {
        SignalEntry& e = (*signalTable_)[i];
        if (e.signal == 0) slot = i;
        if (e.signal == sig) VARKEL_FATAL("DaemonCore: Same signal registered twice");
    }
    if (slot < 0) slot = nSignal_++;
    SignalEntry& e = (*signalTable_)[slot];
    e.signal = sig;
    // A reused slot may still carry these marks from the signal that held it before, since
    // Cancel_Signal leaves them alone.
    e.blocked = false;
    e.pending = false;
    handler_registration::register_entry(e, handler, member_handler, is_member, s, e.signal_descrip, sig_descrip,
                                         e.handler_descrip, handler_descrip);
    dc_stats_->CreateHandlerProbe("Signal", e.handler_descrip, kHandlerProbeCode);
    DumpSignals(D_DAEMONCORE | D_FULLDEBUG);
    return sig;
}

// Nulls the current data pointers when they point into the range from begin up to, but not
// including, end. Called before an entry is freed or reused, so that a handler cancelling its own
// registration cannot later write its data into a slot that belongs to someone else.
void DaemonCore::clear_slots_into(void* begin, void* end) {
    auto inside = [&](void** slot) {
        return slot && reinterpret_cast<char*>(slot) >= static_cast<char*>(begin) &&
               reinterpret_cast<char*>(slot) < static_cast<char*>(end);
    };
    if (inside(curr_dataptr)) curr_dataptr = nullptr;
    if (inside(curr_regdataptr)) curr_regdataptr = nullptr;
}

// Returns 1 when the signal was registered and 0 otherwise. The slot is freed in place by setting
// its number to 0, and free slots at the end are then cut off.
int DaemonCore::Cancel_Signal(int sig) {
    int found = -1;
    for (int i = 0; i < nSignal_; ++i) {
        if ((*signalTable_)[i].signal == sig) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        dprintf(D_DAEMONCORE, "Cancel_Signal: signal %d not found\n", sig);
        return 0;
    }
    SignalEntry& e = (*signalTable_)[found];
    e.signal = 0;
    e.handler = nullptr;
    e.member_handler = nullptr;
    free_descrip(e.handler_descrip);
    clear_slots_into(&e, &e + 1);
    // Logged before the signal's description is freed, because the message prints it.
    dprintf(D_DAEMONCORE, "Cancel_Signal: cancelled signal %d <%s>\n", sig, or_null(e.signal_descrip));
    free_descrip(e.signal_descrip);
    while (nSignal_ > 0 && (*signalTable_)[nSignal_ - 1].signal == 0) --nSignal_;
    DumpSignals(D_DAEMONCORE | D_FULLDEBUG);
    return 1;
}

// Operation 1 raises the signal, 2 blocks it and 3 unblocks it. Nothing is run here: the entry is
// only marked. Returns 0 for an unregistered signal or an unknown operation.
int DaemonCore::HandleSig(int operation, int sig) {
    SignalEntry* entry = nullptr;
    for (int i = 0; i < nSignal_; ++i) {
        if ((*signalTable_)[i].signal == sig) entry = &(*signalTable_)[i];
    }
    if (!entry) {
        dprintf(D_ALWAYS, "DaemonCore: received request for unregistered Signal %d !\n", sig);
        return 0;
    }
    switch (operation) {
        case 1:
            dprintf(D_DAEMONCORE, "DaemonCore: received Signal %d (%s), raising event %s\n", sig,
                    or_null(entry->signal_descrip), or_null(entry->handler_descrip));
            // Set even while the signal is blocked, and as a flag, not a count: raising it three
            // times before it is served leaves one pending mark.
            entry->pending = true;
            break;
        case 2: entry->blocked = true; break;
        case 3:
            entry->blocked = false;
            // A signal raised while it was blocked is still marked pending, so unblocking has to
            // tell the loop that there is work waiting.
            if (entry->pending) signal_wakeup_pending_ = true;
            break;
        default: dprintf(D_DAEMONCORE, "DaemonCore: HandleSig(): unrecognized command\n"); return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- sockets

int DaemonCore::Register_Socket(Stream* stream, const char* stream_descrip, SocketHandler handler,
                                const char* handler_descrip, Service* s, PermissionLevel perm, int handler_type,
                                SocketEntry** prev_entry) {
    return Register_Socket(stream, stream_descrip, handler, nullptr, handler_descrip, s, perm, handler_type, false,
                           prev_entry);
}

int DaemonCore::Register_Socket(Stream* stream, const char* stream_descrip, SocketHandlerMethod handler,
                                const char* handler_descrip, Service* s, PermissionLevel perm, int handler_type,
                                SocketEntry** prev_entry) {
    return Register_Socket(stream, stream_descrip, nullptr, handler, handler_descrip, s, perm, handler_type, true,
                           prev_entry);
}

// A command socket is a registration with neither kind of handler; that absence is what
// Register_Socket uses to recognise an initial command socket.
int DaemonCore::RegisterCommandSocket(Stream* stream, const char* descrip) {
    return Register_Socket(stream, descrip, nullptr, nullptr, "DC Command Handler", nullptr, ALLOW, 1, false, nullptr);
}

// The index may name a hole, whose stream is null, so a caller has to check the stream as well as
// the pointer.
SocketEntry* DaemonCore::socketEntry(int index) {
    if (index < 0 || index >= nSock_) return nullptr;
    return &(*socketTable_)[index];
}

// Returns the slot index, -1 for a null stream, -2 for a socket already registered and -3 when the
// descriptor limit is reached. With prev_entry given, a second registration takes over the first
// one's slot and hands the old entry to the caller.
int DaemonCore::Register_Socket(Stream* stream, const char* stream_descrip, SocketHandler handler,
                                SocketHandlerMethod member_handler, const char* handler_descrip, Service* s,
                                PermissionLevel perm, int handler_type, bool is_member, SocketEntry** prev_entry) {
    if (prev_entry) *prev_entry = nullptr;
    if (!stream) {
        dprintf(D_DAEMONCORE, "Can't register NULL socket \n");
        return -1;
    }
    int slot = -1;
    // Runs one past the used part, so that when no hole turns up, index nSock_ gives a fresh slot.
    // With three live entries, slot 3 is chosen.
    for (int i = 0; i <= nSock_; ++i) {
        SocketEntry& e = (*socketTable_)[i];
        if (!e.stream) {
            slot = i;
            break;
        }
        // A cancel deferred while another thread was in the handler is completed here, once no
        // thread is servicing the entry; its strings are freed before the slot is reused.
        if (e.cancel_pending && e.servicing_thread == 0) {
            e.stream = nullptr;
            free_descrip(e.stream_descrip);
            free_descrip(e.handler_descrip);
            slot = i;
            break;
        }
    }
    if (slot < 0 || (*socketTable_)[slot].stream) {
        dprintf(D_ALWAYS, "Socket table fubar.  nSock = %d\n", nSock_);
        DumpSockets(D_ALWAYS);
        VARKEL_FATAL("DaemonCore: Socket table messed up");
    }

    const int fd = stream_descriptor(stream);
    int count = nSock_;
    int existing = -1;
    for (int i = 0; i < nSock_; ++i) {
        SocketEntry& e = (*socketTable_)[i];
        // Holes and cancels that only await reuse are not live sockets, so they neither count nor
        // clash with the new one.
        if (!e.stream || (e.cancel_pending && e.servicing_thread == 0)) {
            --count;
            continue;
        }
        // Two stream objects on one descriptor count as the same socket. The fd test keeps streams
        // without a descriptor, which all report -1, from matching each other.
        if (e.stream == stream || (fd >= 0 && stream_descriptor(e.stream) == fd)) existing = i;
    }
    registered_socket_count_ = count;
    if (existing >= 0) {
        if (!prev_entry) {
            dprintf(D_ALWAYS, "DaemonCore: Attempt to register socket twice\n");
            return -2;
        }
        // The caller now owns a copy of the old entry, descriptions included,
        // and puts it back through Cancel_Socket.
        SocketEntry& old = (*socketTable_)[existing];
        *prev_entry = new SocketEntry(old);
        // The strings now belong to the saved copy. Leaving the pointers here would let the new
        // registration or a later cancel free them a second time.
        old.stream_descrip = nullptr;
        old.handler_descrip = nullptr;
        slot = existing;
    }

    Sock* sock = dynamic_cast<Sock*>(stream);
    bool connect_pending = false;
    bool reverse_pending = false;
    if (stream->type() == Stream::reli_sock && sock) {
        connect_pending =
            sock->state() == Sock::sock_connect_pending || sock->state() == Sock::sock_connect_pending_retry;
        reverse_pending = sock->state() == Sock::sock_reverse_connect_pending;
    } else if (stream->type() != Stream::safe_sock) {
        VARKEL_FATAL("Adding Tarnel socket of unknown type");
    }
    // Only a connection still being made is refused at the limit, and only as a new entry: taking
    // over an existing slot adds no socket. With a limit of 100, a pending connect is accepted as
    // the 100th socket and refused as the 101st.
    if ((connect_pending || reverse_pending) && existing < 0 && registered_socket_count_ + 1 > SafeDescriptorLimit()) {
        dprintf(D_ALWAYS, "Aborting registration of socket %s %s: %s\n", stream_descrip ? stream_descrip : "",
                handler_descrip ? handler_descrip : (sock ? sock->peer_contact_text() : ""),
                "file descriptor safety level exceeded");
        return -3;
    }

    // Every per-registration field is set again, because the slot may hold leftovers from a
    // cancelled or replaced socket.
    SocketEntry& e = (*socketTable_)[slot];
    e.servicing_thread = 0;
    e.cancel_pending = false;
    e.ready_to_call = false;
    e.accept_rest_until = 0;
    e.accept_failing = false;
    e.stream = stream;
    e.connect_pending = connect_pending;
    e.reverse_connect_pending = reverse_pending;
    e.perm = perm;
    e.readiness_kind = handler_type;
    e.awaits_socket_data = false;
    handler_registration::register_entry(e, handler, member_handler, is_member, s, e.stream_descrip, stream_descrip,
                                         e.handler_descrip, handler_descrip);
    // The description doubles as a marker: the entry counts as waiting for data only if the text
    // matches exactly, so the command protocol's wording and the constant above must change
    // together.
    if (handler_descrip && strcmp(handler_descrip, kAwaitDataDescrip) == 0) e.awaits_socket_data = true;
    // A takeover replaces one live socket with another, so the count stays as it was.
    if (existing < 0) ++registered_socket_count_;
    if (slot == nSock_) ++nSock_;
    // With a shared-port endpoint the daemon's address is the endpoint's: a
    // socket registered then (the superuser ones) must not stand for it.
    e.initial_command_socket = !handler && !member_handler && !command_sockets_->shared_port;
    if (e.handler || e.member_handler) dc_stats_->CreateHandlerProbe("Socket", e.handler_descrip, kHandlerProbeCode);
    DumpSockets(D_DAEMONCORE | D_FULLDEBUG);
    // Lets a loop already waiting in its selector come back and take the changed table into
    // account.
    Wake_up_select();
    return slot;
}

// Without prev_entry, removes the socket. With it, puts back the entry saved by Register_Socket
// and deletes the saved copy, so the caller must not use that pointer again. Returns 1 when the
// socket was found; on 0 the saved entry is left undeleted. The stream itself is not closed or
// deleted here.
int DaemonCore::Cancel_Socket(Stream* stream, SocketEntry* prev_entry) {
    if (!stream) return 0;
    int index = -1;
    for (int i = 0; i < nSock_; ++i) {
        if ((*socketTable_)[i].stream == stream) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        dprintf(D_ALWAYS, "Cancel_Socket: called on non-registered socket!\n");
        Sock* sock = dynamic_cast<Sock*>(stream);
        dprintf(D_ALWAYS, "Offending socket number %d to %s\n", stream_descriptor(stream),
                sock ? sock->peer_contact_text() : "");
        DumpSockets(D_DAEMONCORE);
        return 0;
    }
    SocketEntry& e = (*socketTable_)[index];
    // Done even when the cancel is deferred, so no later setRegistrationData can write into this
    // entry.
    clear_slots_into(&e, &e + 1);
    // The slot may be emptied at once if no thread is in its handler, if an older entry is being
    // put back, or if the handler's own thread is asking. Otherwise another thread still relies on
    // the entry, and it is only marked.
    if (e.servicing_thread == 0 || prev_entry || e.servicing_thread == currentThreadId()) {
        dprintf(D_DAEMONCORE, "Cancel_Socket: cancelled socket %d <%s> %p\n", index, or_null(e.stream_descrip),
                static_cast<void*>(stream));
        e.stream = nullptr;
        free_descrip(e.stream_descrip);
        free_descrip(e.handler_descrip);
        if (prev_entry) {
            // The saved copy holds the thread id from the time it was made; the slot's present
            // value replaces it, so the restored entry shows who is servicing it now.
            prev_entry->servicing_thread = e.servicing_thread;
            e = *prev_entry;
            delete prev_entry;
        } else if (index == nSock_ - 1) {
            // Only the last slot is cut off; a hole further down stays until Register_Socket
            // reuses it.
            --nSock_;
        }
    } else {
        dprintf(D_DAEMONCORE, "Cancel_Socket: deferred cancel socket %d <%s> %p\n", index, or_null(e.stream_descrip),
                static_cast<void*>(stream));
        // The stream and strings stay in place until a later Register_Socket finds the entry with
        // servicing_thread back at 0.
        e.cancel_pending = true;
    }
    // Putting an old entry back leaves the number of live sockets unchanged, matching
    // Register_Socket, which did not count the takeover. A plain cancel lowers the count and gives
    // resting listeners a chance to resume.
    if (!prev_entry) {
        --registered_socket_count_;
        wakeRestingListeners();
    }
    DumpSockets(D_DAEMONCORE | D_FULLDEBUG);
    Wake_up_select();
    return 1;
}

// ---------------------------------------------------------------- data pointers

int DaemonCore::setRegistrationData(void* data) {
    // Null when no registration is current or when its entry was cancelled, as clear_slots_into
    // does; the data is then not stored and the caller gets 0.
    if (!curr_regdataptr) return 0;
    *curr_regdataptr = data;
    return 1;
}

// ---------------------------------------------------------------- timers

int DaemonCore::Register_Timer(unsigned deltawhen, TimerHandler handler, const char* descrip) {
    // The closing 0 is the period, which the overload below takes from its caller.
    return TimerManager::GetInstance().NewTimer(deltawhen, handler, descrip, 0);
}

int DaemonCore::Register_Timer(unsigned deltawhen, unsigned period, TimerHandler handler, const char* descrip) {
    return TimerManager::GetInstance().NewTimer(deltawhen, handler, descrip, period);
}

int DaemonCore::Register_Timer(unsigned deltawhen, TimerHandlerMethod handler, const char* descrip, Service* s) {
    return TimerManager::GetInstance().NewTimer(s, deltawhen, handler, descrip, 0);
}

int DaemonCore::Register_Timer(unsigned deltawhen, unsigned period, TimerHandlerMethod handler, const char* descrip,
                               Service* s) {
    return TimerManager::GetInstance().NewTimer(s, deltawhen, handler, descrip, period);
}

int DaemonCore::Register_Timer(unsigned deltawhen, TimerHandler handler, TimerRelease release, const char* descrip) {
    return TimerManager::GetInstance().NewTimer(deltawhen, handler, release, descrip, 0);
}

int DaemonCore::Register_Timer(const PacedSchedule& timeslice, TimerHandler handler, const char* descrip) {
    return TimerManager::GetInstance().NewTimer(timeslice, handler, descrip);
}

int DaemonCore::Register_Timer(const PacedSchedule& timeslice, TimerHandlerMethod handler, const char* descrip,
                               Service* s) {
    return TimerManager::GetInstance().NewTimer(s, timeslice, handler, descrip);
}

int DaemonCore::Reset_Timer(int id, unsigned when, unsigned period) {
    return TimerManager::GetInstance().ResetTimer(id, when, period, false, nullptr);
}

int DaemonCore::Reset_Timer_Period(int id, unsigned period) {
    // The true flag is what sets this apart from a plain reset: Reset_Timer_Period(5, 60) and
    // Reset_Timer(5, 0, 60) pass the same numbers and differ only in it.
    return TimerManager::GetInstance().ResetTimer(id, 0, period, true, nullptr);
}

bool DaemonCore::Reset_Timer_Timeslice(int id, const PacedSchedule& timeslice) {
    // The timer manager reports success as 0, which becomes true here.
    return TimerManager::GetInstance().ResetTimer(id, 0, 0, false, &timeslice) == 0;
}

// Turns the manager's 0 for success into 1, in line with the other cancel calls, and any other
// result into 0.
int DaemonCore::Cancel_TimerCallback(int id) {
    // Once the destructor has finished there are no timers left to cancel, so a late call from an
    // object that outlives the daemon core just gets 0.
    if (!daemon_core_instance) return 0;
    return TimerManager::GetInstance().DropTimer(id) == 0 ? 1 : 0;
}

bool DaemonCore::GetTimerSchedule(int id, PacedSchedule& out) {
    return TimerManager::GetInstance().GetTimerSchedule(id, out);
}

// ---------------------------------------------------------------- dumps

void DaemonCore::DumpCommands(int flag, const char* indent) {
    // The helper prints the heading and returns the indent to use; null means this dump is to be
    // skipped.
    indent = begin_table_dump(flag, indent, "Commands Registered", "~~~~~~~~~~~~~~~~~~~");
    if (!indent) return;
    for (int i = 0; i < nCommand_; ++i) {
        const CommandEntry& e = (*commandTable_)[i];
        if (e.handler || e.member_handler) {
            dprintf(flag, "%s%d: %s %s\n", indent, e.command, or_null(e.command_descrip), or_null(e.handler_descrip));
        }
    }
    dprintf(flag, "\n");
}

void DaemonCore::DumpSignals(int flag, const char* indent) {
    indent = begin_table_dump(flag, indent, "Signals Registered", "~~~~~~~~~~~~~~~~~~");
    if (!indent) return;
    for (int i = 0; i < nSignal_; ++i) {
        const SignalEntry& e = (*signalTable_)[i];
        if (e.handler || e.member_handler) {
            dprintf(flag, "%s%d: %s %s, Blocked:%d Pending:%d\n", indent, e.signal, or_null(e.signal_descrip),
                    or_null(e.handler_descrip), e.blocked ? 1 : 0, e.pending ? 1 : 0);
        }
    }
    dprintf(flag, "\n");
}

void DaemonCore::DumpSockets(int flag, const char* indent) {
    indent = begin_table_dump(flag, indent, "Sockets Registered", "~~~~~~~~~~~~~~~~~~~");
    if (!indent) return;
    for (int i = 0; i < nSock_; ++i) {
        const SocketEntry& e = (*socketTable_)[i];
        // A socket whose cancel is deferred still has its stream and so is still listed.
        if (e.stream) {
            dprintf(flag, "%s%d: %d %s %s\n", indent, i, stream_descriptor(e.stream), or_null(e.stream_descrip),
                    or_null(e.handler_descrip));
        }
    }
    dprintf(flag, "\n");
}

void DaemonCore::DumpTables(int flag, const char* indent) {
    DumpCommands(flag, indent);
    DumpSignals(flag, indent);
    DumpSockets(flag, indent);
    TimerManager::GetInstance().DumpTimers(flag, indent);
}

// ---------------------------------------------------------------- accessors

int DaemonCore::SetDefaultPrivState(int state) {
    // The old state is returned so that a caller can put it back later.
    int previous = default_priv_state_;
    default_priv_state_ = state;
    return previous;
}

// Gives the local port of the first registered initial command socket in slot order, or -1 if
// there is none. The search ends at that first entry even if its stream turns out not to be a
// Sock.
int DaemonCore::InitialCommandPort() {
    for (int i = 0; i < nSock_; ++i) {
        const SocketEntry& e = (*socketTable_)[i];
        if (!e.stream || !e.initial_command_socket) continue;
        Sock* sock = dynamic_cast<Sock*>(e.stream);
        return sock ? sock->local_port() : -1;
    }
    return -1;
}

bool DaemonCore::ChildWasHung(int pid) {
    PidEntry* entry = childEntry(pid);
    // An unknown pid counts as not hung.
    return entry && entry->not_responding;
}

const char* DaemonCore::CommandSinfulForPid(int pid) {
    // Pid -1 stands for this daemon itself; its own stored address wins over the public one when
    // it is set.
    if (pid == -1) return own_sinful_.empty() ? publicCommandSinful() : own_sinful_.c_str();
    // Pid -2 stands for the parent, which is looked up in the same table as the children.
    PidEntry* entry = childEntry(pid == -2 ? parent_pid_ : pid);
    // The text belongs to the entry, so the pointer holds only while that entry and its address
    // stay unchanged. An entry without an address gives null, not an empty text.
    return entry && !entry->command_address.empty() ? entry->command_address.c_str() : nullptr;
}

bool DaemonCore::setChildSharedPortName(int pid, const char* name) {
    PidEntry* entry = childEntry(pid);
    // There must already be an address to put the name into; without one nothing changes and the
    // caller gets false.
    if (!entry || entry->command_address.empty()) return false;
    Sinful address(entry->command_address.c_str());
    address.setSharedPortName(name);
    // The text is taken from the parsed address, and an address that yields none is stored as
    // empty, since a std::string must not be built from null.
    entry->command_address = address.asText() ? address.asText() : "";
    return true;
}

// ---------------------------------------------------------------- cookie

bool DaemonCore::set_cookie(int length, const unsigned char* data) {
    // The oldest cookie is overwritten, then the current one moves into its place. After setting
    // A, B and C in turn, C is current, B is previous and A is gone.
    std::fill(prev_cookie_.begin(), prev_cookie_.end(), '\0');
    prev_cookie_.swap(cookie_);
    has_prev_cookie_ = has_cookie_;
    cookie_.clear();
    has_cookie_ = false;
    // Null data or a length of zero or less leaves no current cookie. cookie_is_valid then refuses
    // everything, the previous cookie included, and that previous one is not carried over when the
    // next cookie is set.
    if (data && length > 0) {
        cookie_.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        has_cookie_ = true;
    }
    return true;
}

// Hands out a malloc'd copy that the caller must free. The returned length tells where it ends, as
// no terminator is written.
bool DaemonCore::get_cookie(int& length, unsigned char*& data) {
    // A non-null pointer is refused, because overwriting it could leak what it points to.
    if (data) return false;
    // The extra byte keeps the request above zero when there is no cookie: malloc(0) may return
    // null, which would look like a failed allocation.
    data = static_cast<unsigned char*>(malloc(cookie_.size() + 1));
    if (!data) return false;
    memcpy(data, cookie_.data(), cookie_.size());
    length = static_cast<int>(cookie_.size());
    return true;
}

namespace {

// Equal as strings (up to the first NUL of each), in time that depends only
// on the lengths, so a peer cannot learn the cookie from how long a check
// takes.
bool cookie_equals(const std::string& cookie, const char* text) {
    size_t cookie_len = strnlen(cookie.data(), cookie.size());
    size_t text_len = strlen(text);
    // A difference in length is recorded at the start and cannot be undone, since the loop only
    // adds bits. For a cookie "abc" and the text "abcd" all three compared bytes match, yet the
    // result stays 1 and the check fails.
    unsigned diff = cookie_len == text_len ? 0u : 1u;
    for (size_t i = 0; i < cookie_len; ++i) {
        // A text shorter than the cookie is padded with zeros, so the loop runs the cookie's full
        // length without reading past the text's end.
        unsigned char t = i < text_len ? static_cast<unsigned char>(text[i]) : 0;
        diff |= static_cast<unsigned>(static_cast<unsigned char>(cookie[i]) ^ t);
    }
    return diff == 0;
}

}  // namespace

// Accepts the current cookie or the one before it, so a peer that still holds the old one is not
// turned away right after a change.
bool DaemonCore::cookie_is_valid(const char* text) const {
    if (!text || !has_cookie_) return false;
    bool current = cookie_equals(cookie_, text);
    // Worked out even when the current cookie has matched, so that the time taken does not show
    // which of the two it was.
    bool previous = has_prev_cookie_ && cookie_equals(prev_cookie_, text);
    return current || previous;
}
