// DaemonCore: the daemon framework's one object per process.  It owns the
// tables through which a daemon's code is called back (commands, framework
// signals, readable sockets), the timers (through the TimerManager), the
// cookie, and the event loop (Driver) with its wake-up event and the queue
// of work other threads hand to the loop.
//
// Invariants:
// - at most one instance exists; daemon_core_instance points at it;
// - the big lock (the process's one recursive big lock, which the worker
//   pool runs under too) is held by the loop's thread except while it waits
//   for events and while time-skip callbacks run; every handler, pump-work
//   item and timer runs under it, on the loop's thread or on the pool worker
//   dispatch handed a socket handler to.  No other framework lock is held
//   while waiting for the big lock;
// - the tables are touched only by the big lock's holder;
// - every registration starts with a null caller_data; the registration
//   slot points at the entry registered last (handler_registration.h, the
//   one place the five tables fill an entry); cancelling a signal or a
//   socket clears either data-pointer slot that points into it;
// - free command slots hold number 0 and no handler, free signal slots
//   number 0, free socket slots a null stream;
// - cookies are compared in constant time and never logged.
#ifndef VARKEL_DAEMON_CORE_DAEMON_CORE_H
#define VARKEL_DAEMON_CORE_DAEMON_CORE_H

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varkel_daemon_core.v6/internal/framework_hooks.h"
#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/process/big_lock.h"
#include "varkel_utils/security/permission_level.h"
#include "varkel_utils/tables/command_numbers.h"

class ArgumentList;
class DaemonKeepAlive;
class Env;
class PacedSchedule;
class PoolThreadInfo;
class ProcFamilyInterface;
struct ChildState;
struct FamilySpec;
struct PidEnvID;
struct FamilyUsage;
struct SignalRoute;
class Sinful;
struct CommandSocketState;
struct PipeState;
struct ReaperEntry;
class MyString;
class ReliSock;
class SafeSock;
class Sock;
class StringList;
class varkel_sockaddr;
namespace platform {
class WakeEvent;
}
namespace compat_lodax {
class Lodax;
}
class SecMan;
class SelfMonitor;
class Selector;
class Stream;
class TimerManager;
template <typename T>
class HandlerTable;

struct CommandEntry {
    int command = 0;
    bool handler_is_member = false;
    bool always_authenticate = false;
    CommandHandler handler = nullptr;
    CommandHandlerMethod member_handler = nullptr;
    PermissionLevel perm = ALLOW;
    Service* service = nullptr;
    char* command_descrip = nullptr;
    char* handler_descrip = nullptr;
    void* caller_data = nullptr;
    int log_category = 0;
    int payload_wait = 0;
};

struct SignalEntry {
    int signal = 0;
    bool handler_is_member = false;
    bool blocked = false;
    bool pending = false;
    SignalHandler handler = nullptr;
    SignalHandlerMethod member_handler = nullptr;
    Service* service = nullptr;
    char* signal_descrip = nullptr;
    char* handler_descrip = nullptr;
    void* caller_data = nullptr;
};

struct SocketEntry {
    Stream* stream = nullptr;
    SocketHandler handler = nullptr;
    SocketHandlerMethod member_handler = nullptr;
    Service* service = nullptr;
    char* stream_descrip = nullptr;
    char* handler_descrip = nullptr;
    void* caller_data = nullptr;
    PermissionLevel perm = ALLOW;
    bool handler_is_member = false;
    bool connect_pending = false;
    bool reverse_connect_pending = false;
    bool ready_to_call = false;
    bool awaits_socket_data = false;
    bool cancel_pending = false;
    int readiness_kind = 1;
    int servicing_thread = 0;
    bool initial_command_socket = false;
    // A listener whose accept ran out of descriptors rests, unwatched, until
    // this time (0: watched) or until a socket is cancelled; accept_failing
    // lasts from that failure to the next accept that succeeds, so each such
    // episode is logged once.
    time_t accept_rest_until = 0;
    bool accept_failing = false;
};

// Pump work: a call of function(object, data) on the loop's thread.
typedef void (*PumpWorkFunction)(void* object, void* data);

// The worker of Create_Thread: (data, stream copy or null) -> exit status.
typedef int (*ThreadStartFunc)(void* data, Stream* stream);

// Job option bits of Create_Process.
constexpr int NO_ENV_COPY = 0x4;
constexpr int NO_SHARED_PORT = 0x8;
constexpr int NO_UDP = 0x10;
constexpr int NO_INHERIT_VARS = 0x20;

// The caller's description of the family a new process founds.
struct FamilySpec {
    int max_snapshot_interval = 0;
    const char* login = nullptr;
    const char* glexec_proxy = nullptr;
    const char* cgroup = nullptr;
};

// A watcher of clock jumps: (data, seconds jumped, negative when backwards).
// It runs on the loop's thread without the big lock and must not take it;
// work that needs the framework goes through QueuePumpWork.
typedef void (*TimeSkipFunc)(void* data, int delta);
struct TimeSkipWatcher {
    TimeSkipFunc fn = nullptr;
    void* data = nullptr;
};

class DaemonCore : public Service {
public:
    // 0 for any argument means its default (255 commands, 99 signals, 8
    // socket slots, 100 reapers, 8 pipe slots).
    DaemonCore(int command_limit = 0, int signal_limit = 0, int socket_slots = 0, int reaper_limit = 0,
               int pipe_slots = 0);
    ~DaemonCore() override;
    DaemonCore(const DaemonCore&) = delete;
    DaemonCore& operator=(const DaemonCore&) = delete;

    // ---- commands
    int Register_CommandHandler(int command, const char* command_descrip, CommandHandler handler,
                                const char* handler_descrip, Service* s = nullptr, PermissionLevel perm = ALLOW,
                                int log_category = 0, bool force_authentication = false, int payload_wait = 0);
    int Register_CommandHandler(int command, const char* command_descrip, CommandHandlerMethod handler,
                                const char* handler_descrip, Service* s, PermissionLevel perm = ALLOW,
                                int log_category = 0, bool force_authentication = false, int payload_wait = 0);
    int Register_UnregisteredCommandHandler(CommandHandlerMethod handler, const char* handler_descrip, Service* s,
                                            bool include_auth);
    // Forgets the unregistered-command handler, so another may be registered.
    void Cancel_UnregisteredCommandHandler();
    int Cancel_Command(int command);
    // The entry at a slot (null past the slots in use); for dispatch and tests.
    const CommandEntry* commandEntry(int index) const;
    int commandSlotsInUse() const { return nCommand_; }

    // ---- framework signals
    int Register_Signal(int sig, const char* sig_descrip, SignalHandler handler, const char* handler_descrip,
                        Service* s = nullptr);
    int Register_Signal(int sig, const char* sig_descrip, SignalHandlerMethod handler, const char* handler_descrip,
                        Service* s);
    int Cancel_Signal(int sig);
    // 1 raise, 2 block, 3 unblock; 1 done, 0 for an unregistered signal or
    // another operation.
    int HandleSig(int operation, int sig);
    // ---- signals and process control (signals.cpp)
    // Delivers a framework signal and waits for the outcome: raised here
    // for the own process, DC_RAISESIGNAL to a child's command port,
    // system means for the rest.  Pids below 3 are refused.
    bool Send_Signal(int pid, int sig);
    // The core behind every Send_Signal: 0 not delivered, 1 delivered here,
    // 2 to be sent as a message along `route` (by the messaging library).
    int signalCore(int pid, int sig, SignalRoute& route);
    bool Shutdown_Fast(int pid, bool want_core = false);
    bool Shutdown_Graceful(int pid);
    bool Suspend_Process(int pid);
    bool Continue_Process(int pid);
    bool Suspend_Thread(int tid);
    bool Continue_Thread(int tid);
    bool Kill_Thread(int tid);
    bool IsPidAlive(int pid);
    bool processIsAlive(int pid) { return IsPidAlive(pid); }
    bool Family_Signal_Process(int pid, int sig);
    bool Family_Suspend(int pid);
    bool Family_Continue(int pid);
    bool Family_Kill(int pid);
    bool Family_Usage(int pid, FamilyUsage& usage, bool full);
    void Set_Peaceful_Shutdown(bool on) { peaceful_shutdown_ = on; }
    bool peacefulShutdown() const { return peaceful_shutdown_; }

    // ---- inheritance from the parent daemon (inherit.cpp)
    // Reads VARKEL_INHERIT and the private text once, then removes both.
    void Inherit();
    // The ancestor markers of this process (pid -1) or of a child; null
    // for a null `out` or an unknown pid.
    PidEnvID* InfoEnvironmentID(PidEnvID* out, int pid = -1);
    // The streams the parent passed, ended by a null entry; the daemon's
    // code takes them over.
    Stream** inheritedSocks() { return inherited_socks_; }
    int parentPid() const { return parent_pid_; }
    // WANT_UDP_COMMAND_SOCKET as the framework read it.
    bool wantsUdpCommandSocket() const { return wants_udp_command_socket_; }

    // Answers pending commands on the command sockets while the daemon is
    // busy elsewhere; the number of handler calls made (dc_main.cpp).
    int Serve_Command_Sockets();

    // ---- sockets
    int Register_Socket(Stream* stream, const char* stream_descrip, SocketHandler handler, const char* handler_descrip,
                        Service* s = nullptr, PermissionLevel perm = ALLOW, int handler_type = 1,
                        SocketEntry** prev_entry = nullptr);
    int Register_Socket(Stream* stream, const char* stream_descrip, SocketHandlerMethod handler,
                        const char* handler_descrip, Service* s, PermissionLevel perm = ALLOW, int handler_type = 1,
                        SocketEntry** prev_entry = nullptr);
    int RegisterCommandSocket(Stream* stream, const char* descrip);
    int Cancel_Socket(Stream* stream, SocketEntry* prev_entry = nullptr);
    // Registered sockets plus those a command start will register soon.
    int RegisteredSocketCount() const { return registered_socket_count_ + pending_socket_count_; }
    void incrementPendingSockets() { ++pending_socket_count_; }
    void decrementPendingSockets() {
        if (pending_socket_count_ > 0) --pending_socket_count_;
    }
    int pendingSocketCount() const { return pending_socket_count_; }
    // The entry at a slot (null past the slots in use); for dispatch and tests.
    SocketEntry* socketEntry(int index);
    int socketSlotsInUse() const { return nSock_; }
    // The framework's id of the calling thread: 1 for the thread that built
    // the running instance, its pool id (above 1) for a pool worker, 0
    // otherwise.
    static int currentThreadId();

    // ---- data pointers
    int setRegistrationData(void* data);
    void* getCurrentData() const { return curr_dataptr ? *curr_dataptr : nullptr; }
    // The names the message layer uses for the two above.
    int setCurrentDataPtr(void* data) { return setRegistrationData(data); }
    void* getCurrentDataPtr() const { return getCurrentData(); }

    // ---- timers (forwards to the TimerManager)
    int Register_Timer(unsigned deltawhen, TimerHandler handler, const char* descrip);
    int Register_Timer(unsigned deltawhen, unsigned period, TimerHandler handler, const char* descrip);
    int Register_Timer(unsigned deltawhen, TimerHandlerMethod handler, const char* descrip, Service* s);
    int Register_Timer(unsigned deltawhen, unsigned period, TimerHandlerMethod handler, const char* descrip,
                       Service* s);
    int Register_Timer(unsigned deltawhen, TimerHandler handler, TimerRelease release, const char* descrip);
    int Register_Timer(const PacedSchedule& timeslice, TimerHandler handler, const char* descrip);
    int Register_Timer(const PacedSchedule& timeslice, TimerHandlerMethod handler, const char* descrip, Service* s);
    int Reset_Timer(int id, unsigned when, unsigned period = 0);
    int Reset_Timer_Period(int id, unsigned period);
    bool Reset_Timer_Timeslice(int id, const PacedSchedule& timeslice);
    int Cancel_TimerCallback(int id);
    bool GetTimerSchedule(int id, PacedSchedule& out);

    // ---- dumps: nothing unless the log takes the category
    void DumpCommands(int flag, const char* indent = nullptr);
    void DumpSignals(int flag, const char* indent = nullptr);
    void DumpSockets(int flag, const char* indent = nullptr);
    void DumpReapers(int flag, const char* indent = nullptr);
    void DumpTables(int flag, const char* indent = nullptr);

    // ---- command sockets and the own contact address (command_sockets.cpp)
    class SockPair;
    // Port 0: none; 1 or -1: any port; 2 and above: that port.
    void SetupCommandSockets(int command_port);
    void SetupSharedPort(bool from_setup);
    const char* ownCommandSinful(bool use_private = false);
    const char* publicCommandSinful() { return ownCommandSinful(false); }
    const char* privateCommandSinful() { return ownCommandSinful(true); }
    const std::vector<Sinful>& commandSinfulList();
    void daemonContactInfoChanged();
    void publishDaemonAttrs(compat_lodax::Lodax& record);
    bool onSuperuserPort(Stream* stream);
    const char* superuserCommandSinful();
    std::vector<SockPair>& commandSockPairs();
    CommandSocketState& commandSocketState() { return *command_sockets_; }

    // ---- reconfiguration and shutdown expressions (reconfig.cpp)
    void applyConfig();
    void refreshDNS();
    bool loadSettableAttrs(int level);
    // The list of a permission level (null when not set).
    const StringList* settableAttrs(int level) const;
    int sendCollectorUpdates(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                             bool non_blocking);
    bool evalShutdownExpr(compat_lodax::Lodax* record, const char* key, const char* attribute, const char* message);
    void invalidatePeerSession(const char* peer, const char* session_id);
    int dnsRefreshTimer() const { return dns_refresh_timer_; }
    bool restartWanted() const { return restart_wanted_; }
    // Whether a session is invalidated over TCP even where the peer has UDP.
    bool invalidateSessionsViaTcp() const { return invalidate_sessions_via_tcp_; }

    // ---- small accessors
    int SetDefaultPrivState(int state);
    // The port of the initial command socket; -1 when there is none.
    int InitialCommandPort();
    // Whether the keep-alive killed the child as hung; false for a pid
    // without a record.
    bool ChildWasHung(int pid);
    // Forget, or read again, the daemon's address behind the shared-port
    // server; nothing without a shared-port endpoint.
    void ClearSharedPortServerAddr();
    void ReloadSharedPortServerAddr();
    // -1: the own contact string; -2: the parent's; else a child's.  Null
    // when unknown.
    const char* CommandSinfulForPid(int pid);
    const char* sinfulStringOf(int pid) { return CommandSinfulForPid(pid); }
    // An own contact string that wins over the one of the command sockets
    // (null or "": the command sockets' again).
    void setOwnCommandSinful(const char* sinful) { own_sinful_ = sinful ? sinful : ""; }
    // Names the child's endpoint in its contact string; false when the
    // child is unknown or has no contact string.
    bool setChildSharedPortName(int pid, const char* name);
    // Below 65536 a C runtime descriptor; above, a framework pipe end.
    int CloseDescriptor(int descriptor);
    int Close_All_Pipes();

    // ---- pipes (pipes.cpp).  Pipe-end ids are 65536 and up.
    // Handler types: 1 the end is watched for reading, 2 for writing.
    int Create_Pipe(int* pipe_ends, bool can_register_read = false, bool can_register_write = false,
                    bool nonblocking_read = false, bool nonblocking_write = false, unsigned int psize = 4096);
    int Create_Named_Pipe(int* pipe_ends, bool can_register_read, bool can_register_write, bool nonblocking_read,
                          bool nonblocking_write, unsigned int psize, const char* pipe_name);
    int Register_Pipe(int pipe_end, const char* pipe_descrip, PipeHandler handler, const char* handler_descrip,
                      Service* s = nullptr, int handler_type = 1, PermissionLevel perm = ALLOW);
    int Register_Pipe(int pipe_end, const char* pipe_descrip, PipeHandlerMethod handler, const char* handler_descrip,
                      Service* s, int handler_type = 1, PermissionLevel perm = ALLOW);
    int Cancel_Pipe(int pipe_end);
    int Close_Pipe(int pipe_end);
    int Read_Pipe(int pipe_end, void* buffer, int len);
    int Write_Pipe(int pipe_end, const void* buffer, int len);
    // The system descriptor behind a pipe end; -1 for an unknown id.
    int Get_Pipe_FD(int pipe_end, int* fd);
    int Write_Child_Stdin(int pid, const char* text);
    int Close_Child_Stdin(int pid);
    // Standard output (1) or error (2) captured from a child; null for an
    // unknown child or before anything was captured.
    MyString* Child_Output_Buffer(int pid, int stream_index);
    // PIPE_BUFFER_MAX: the most bytes captured per child output stream.
    int pipeBufferMax() const;
    void setPipeBufferMax(int bytes);
    int pipeEntriesInUse() const;
    int mainThreadId() const { return main_thread_id_; }

    // ---- cookie
    bool set_cookie(int length, const unsigned char* data);
    // A copy of the current cookie for the caller (who frees it); refused
    // when *data is already set.
    bool get_cookie(int& length, unsigned char*& data);
    bool cookie_is_valid(const char* text) const;
    // The current cookie as text, for a command sent to this process; null
    // when there is none.
    const char* cookieText() const { return has_cookie_ ? cookie_.c_str() : nullptr; }

    // ---- event loop (daemon_core_loop.cpp)
    // Never returns.
    [[noreturn]] void Driver();
    // Runs cycles until the predicate is true (checked before each cycle)
    // or `max_cycles` have run; the number run.  For tests and test peers.
    int RunCycles(int max_cycles, bool (*until)(void*) = nullptr, void* arg = nullptr);
    int QueuePumpWork(PumpWorkFunction function, void* object, void* data);
    bool Wake_up_select();
    bool Do_Wake_up_select();
    bool AsyncInfo_Wake_up_select(ReliSock*& read_end, int& read_fd, ReliSock*& write_end, int& write_fd);
    int WakeupStateProbe(std::string& text);
    int SafeDescriptorLimit();
    // Makes the loop's wake-up event; the daemon main calls it once.
    bool InitAsyncPipe();
    // Relays the system signals to the framework signals of the same
    // numbers through a pipe the loop watches.
    bool InstallSignalRelay(const int* signals, int count);
    // The select time-out of the last wait, in seconds.
    long lastWaitTimeout() const { return last_wait_timeout_; }
    bool signalWakeupPending() const { return signal_wakeup_pending_; }

    // Worker threads of the pool count as framework threads with ids above
    // 1; this marks a thread outside the pool so.
    static void setCurrentThreadIsWorker(int id);

    // ---- child processes, threads and reapers (create_process.cpp,
    // create_thread.cpp, reapers.cpp, child_watch.cpp)
    class PidEntry;
    // The child's pid, or 0 (logged) on failure.  `std_fds` entries: -1
    // none; -10 a framework pipe, the entry then receiving the child's end
    // (closed here); 65536 and up a framework pipe end; else a descriptor
    // of ours.  `cpus`: element 0 counts the elements.
    int Create_Process(const char* name, const ArgumentList& args, int priv = 1, int reaper_id = 0,
                       int want_command_port = 0, int want_udp_command_port = 0, const Env* env = nullptr,
                       const char* cwd = nullptr, const FamilySpec* family = nullptr,
                       Stream** sock_inherit_list = nullptr, int std_fds[3] = nullptr,
                       const int* fd_inherit_list = nullptr, int nice_inc = 0, int job_opt_mask = 0,
                       const int* affinity_list = nullptr);
    bool Register_Family(int child_pid, int parent_pid, int max_snapshot_interval, const PidEnvID* markers,
                         const char* login, const int* group_id, const char* cgroup, const char* glexec_proxy);
    int Create_Thread(ThreadStartFunc worker, void* data, Stream* stream, int reaper_id);
    std::string commandsForLevel(PermissionLevel level, bool authenticated) const;
    int Register_Reaper(const char* reaper_descrip, ReaperHandler handler, const char* handler_descrip,
                        Service* s = nullptr);
    int Register_Reaper(const char* reaper_descrip, ReaperHandlerMethod handler, const char* handler_descrip,
                        Service* s);
    int Reregister_Reaper(int id, const char* reaper_descrip, ReaperHandler handler, const char* handler_descrip,
                          Service* s = nullptr);
    int Reregister_Reaper(int id, const char* reaper_descrip, ReaperHandlerMethod handler, const char* handler_descrip,
                          Service* s);
    int Cancel_Reaper(int id);
    int Register_Default_Reaper(int id);
    void Invoke_Reaper(int id, const char* kind, int pid, int status);
    int setCurrentData(void* data);
    // Fatal when no watcher can take the record.
    int Start_Watching(PidEntry* entry);
    // Null once a watcher holds the record; else what could not be made (a
    // watcher's thread or its wake-up event), with nothing of it left.
    const char* watchRecord(PidEntry* entry);
    int HandleDC_SERVICEWAITPIDS(int sig);
    // The loop's side of the watchers' reports: moves the exits they found
    // onto the exited-children queue and raises DC_SERVICEWAITPIDS.
    void takeReportedExits();
    int HandleProcessExit(int pid, int status);
    int Get_Alive_Message_Count(int pid, bool& not_responding);
    void Create_Family_Tracker();
    void Delete_Family_Tracker();
    bool Quit_Family_Tracker(void (*notify)(void* data, int pid, int status), void* data = nullptr);
    bool Check_Family_Tracker();
    bool ExceedsDescriptorLimit(int fd, std::string* message, int wanted = 1);
    bool socketLimitReached(int fd, std::string* message, int wanted = 1) {
        return ExceedsDescriptorLimit(fd, message, wanted);
    }
    // The record of a running child or thread (null when unknown).
    PidEntry* childEntry(int pid);
    // Calls `visit` for every child process record (neither threads nor
    // the parent's record), in pid order; `visit` must not add or remove records.
    void forEachChildProcess(const std::function<void(PidEntry&)>& visit);
    // The keep-alive of both sides: the framework's own, living as long as
    // the framework.
    DaemonKeepAlive& keepAlive() { return *keep_alive_; }
    // The records each live watcher thread holds, in list order.
    std::vector<int> watcherLoads();
    // The parent daemon's pid, whose exit makes the daemon quit.
    void setParentPid(int pid) { parent_pid_ = pid; }
    // Set from MAX_REAPS_PER_CYCLE and FAKE_CREATE_THREAD by reconfiguration.
    void setMaxReapsPerCycle(int n);
    void setFakeCreateThread(bool fake);
    // The callback the worker-thread pool calls before another thread runs.
    static void threadContextSwitch(PoolThreadInfo* incoming);
    // ---- dispatch (dispatch.cpp, dispatch_checks.cpp)
    // A registered socket became ready: accept, drain or call its handler.
    // `readable_now`: the caller has just seen the socket readable, so the
    // first accept or datagram needs no look of its own.
    void CallSocketHandler(int slot, bool default_to_handle_command, bool readable_now = false);
    void CallSocketHandler(Stream* stream, bool default_to_handle_command);
    // The datagrams waiting on a command socket, up to the cycle's share.
    void ReadSocketDatagrams(int slot, SafeSock* sock, bool look);
    // Hands the slot's stream (or the connection accepted on it) to a worker.
    void StartSocketWork(int slot, bool default_to_handle_command, Stream* accepted);
    // The body of one work item; `accepted` is a stream accepted for it.
    void RunSocketHandler(int slot, bool default_to_handle_command, Stream* accepted);
    // Hands a request to the command protocol.
    int HandleReq(int slot, Stream* accepted = nullptr);
    int HandleReq(Stream* stream, Stream* accepted = nullptr);
    // For a stream obtained outside the loop: deleted unless kept.
    void HandleReqThenRelease(Stream* stream);
    int DispatchCommand(int command, Stream* stream, bool delete_stream, bool check_payload, float security_seconds,
                        float payload_seconds);
    int HandleReqPayloadReady(Stream* stream);
    int HandleUnregisteredReq(int command, Stream* stream);
    int HandleSigCommand(int command, Stream* stream);
    void CheckDefaultPrivState();
    // One attribute name per line; refused whole when any one is refused.
    bool IsRemoteConfigAllowed(const char* names, Sock* sock);
    bool IsRemoteConfigAttrAllowed(const char* name, Sock* sock);
    // session_id: the stream's security session (null when none); the
    // openings made for a preset session admit only that session.
    bool VerifyPermission(const char* operation, PermissionLevel level, const varkel_sockaddr& peer, const char* user,
                          const char* session_id = nullptr);
    void RegisterTimeSkipCallback(TimeSkipFunc fn, void* data);
    void UnregisterTimeSkipCallback(TimeSkipFunc fn, void* data);
    // Called by the loop after each wait, without the big lock.
    void DetectTimeSkip(time_t before_wait, int timeout);
    void WriteDaemonAdFile(const compat_lodax::Lodax& ad, const char* path = nullptr);
    const std::string& daemonAdFile() const { return daemon_ad_file_; }
    // The per-cycle limits and settable lists that reconfiguration sets.
    void setMaxAcceptsPerCycle(int n) { max_accepts_per_cycle_ = n; }
    void setMaxUdpMsgsPerCycle(int n) { max_udp_msgs_per_cycle_ = n; }
    void setMaxTimeSkip(int seconds) { max_time_skip_ = seconds; }
    int maxAcceptsPerCycle() const { return max_accepts_per_cycle_; }
    int maxUdpMsgsPerCycle() const { return max_udp_msgs_per_cycle_; }
    int maxTimeSkip() const { return max_time_skip_; }
    // The attributes a level may set remotely; null removes the list.
    void setSettableAttrs(PermissionLevel level, const char* list);
    // Whether the request being dispatched came in on a command socket.
    bool servingCommandSocket() const { return serving_command_socket_; }

    // Drops the security session a child was started with and closes its
    // hole; a second call finds nothing left to drop.
    void dropChildSession(PidEntry& entry);

    // ---- what the command protocol calls (daemon_command.cpp); the second
    // names are those the protocol's callers know the same operations by
    SecMan* securityManager() { return sec_man_.get(); }
    // True only for a row of that number with a handler; its slot in *index.
    bool lookupCommand(int command, int* index) const;
    bool acceptsCookie(const char* text) const { return cookie_is_valid(text); }
    bool verifyPermission(const char* operation, PermissionLevel level, const varkel_sockaddr& peer, const char* user,
                          const char* session_id = nullptr) {
        return VerifyPermission(operation, level, peer, user, session_id);
    }
    int runCommandHandler(int command, Stream* stream, bool delete_stream, bool check_payload, float security_seconds,
                          float payload_seconds) {
        return DispatchCommand(command, stream, delete_stream, check_payload, security_seconds, payload_seconds);
    }
    std::string commandsAtLevel(PermissionLevel level, bool authenticated) const {
        return commandsForLevel(level, authenticated);
    }
    void reportInvalidSession(const char* peer, const char* session_id) { invalidatePeerSession(peer, session_id); }
    // Whether an unregistered-command handler is registered, and whether it
    // also takes DC_AUTHENTICATE.
    bool hasUnregisteredHandler() const { return unregistered_.member_handler != nullptr; }
    bool unregisteredHandlerTakesAuthenticate() const { return unregistered_.handler_is_member; }

    // ---- runtime statistics and the self-monitor (runtime_stats.h)
    class RuntimeStats;
    RuntimeStats& dcStats() { return *dc_stats_; }
    SelfMonitor& selfMonitor() { return *self_monitor_; }

private:
    friend struct DaemonCoreLoop;
    // One call of Create_Process, step by step (create_process.cpp).
    class ProcessStart;
    // A pidfd through which a process of this daemon's may be controlled
    // (-1: none), closed at the end when `owned`.
    struct ProcessHold {
        int pidfd = -1;
        bool owned = false;
        ProcessHold() = default;
        ProcessHold(const ProcessHold&) = delete;
        ProcessHold& operator=(const ProcessHold&) = delete;
        ProcessHold(ProcessHold&& other) noexcept : pidfd(other.pidfd), owned(other.owned) { other.owned = false; }
        ~ProcessHold();
    };
    ProcessHold holdProcess(int pid);
    // Calls the reaper; an exception from it is logged and stops there.
    void callReaper(const ReaperEntry& e, int pid, int status);
    // Whether `pid` is a child this framework started and has reaped, and
    // has not seen start again as its own since; such a pid is logged and
    // never signalled (`what` names the request).
    bool refuseReapedChild(int pid, const char* what, int sig);
    // The steps of Inherit (inherit.cpp).
    void inheritParent(int parent, const std::string& parent_sinful);
    size_t inheritSharedPort(const std::vector<std::string>& rest);
    void inheritCommandSockets(const std::vector<std::string>& rest, size_t t);
    void inheritCommandSocket(char kind, const std::string& serialized);
    void inheritPrivateText(const std::string& parent_sinful);
    void inheritParentSession(const std::string& token, const std::string& parent_sinful);
    int Register_Command(int command, const char* command_descrip, CommandHandler handler,
                         CommandHandlerMethod member_handler, const char* handler_descrip, Service* s,
                         PermissionLevel perm, int log_category, bool is_member, bool force_authentication,
                         int payload_wait);
    int Register_Signal(int sig, const char* sig_descrip, SignalHandler handler, SignalHandlerMethod member_handler,
                        const char* handler_descrip, Service* s, bool is_member);
    int Register_Socket(Stream* stream, const char* stream_descrip, SocketHandler handler,
                        SocketHandlerMethod member_handler, const char* handler_descrip, Service* s,
                        PermissionLevel perm, int handler_type, bool is_member, SocketEntry** prev_entry);
    void clear_slots_into(void* begin, void* end);
    // One connection from a listening slot; null when none was had.  Out of
    // descriptors, the listener rests (restListener).
    ReliSock* acceptConnection(int slot, ReliSock& listener);
    void restListener(int slot, int error);
    // A cancelled socket probably freed a descriptor: resting listeners are
    // watched again.
    void wakeRestingListeners();
    int Register_Pipe(int pipe_end, const char* pipe_descrip, PipeHandler handler, PipeHandlerMethod member_handler,
                      const char* handler_descrip, Service* s, int handler_type, PermissionLevel perm, bool is_member);
    // Takes a pipe's watch record out of the watcher holding it (child_watch.cpp);
    // false when no watcher holds it.  Never waits for a watcher's poll.
    bool unwatchPipeRecord(PidEntry* record);
    void RunOneCycle();

    int max_commands_;
    int max_signals_;
    std::unique_ptr<HandlerTable<CommandEntry>> commandTable_;
    std::unique_ptr<HandlerTable<SignalEntry>> signalTable_;
    std::unique_ptr<HandlerTable<SocketEntry>> socketTable_;
    int nCommand_ = 0;
    int nSignal_ = 0;
    int nSock_ = 0;
    int registered_socket_count_ = 0;
    int pending_socket_count_ = 0;
    CommandEntry unregistered_;
    int own_pid_ = 0;
    int parent_pid_ = 0;
    int main_thread_id_ = 0;
    std::thread::id main_thread_;
    // Handlers run as the daemon's own account (PRIV_VARKEL) unless a
    // program sets otherwise.
    int default_priv_state_ = 2;
    std::string own_sinful_;
    bool wants_udp_command_socket_ = true;
    // Unlike the above, kept in the shared-port server.
    bool wants_udp_for_children_ = true;
    bool advertise_ipv4_first_ = true;
    std::unique_ptr<SecMan> sec_man_;
    // The security library's way into this loop while the object lives.
    std::unique_ptr<FrameworkHooksInstall> hooks_;
    std::string cookie_;
    std::string prev_cookie_;
    bool has_cookie_ = false;
    bool has_prev_cookie_ = false;

    std::unique_ptr<CommandSocketState> command_sockets_;
    bool invalidate_sessions_via_tcp_ = true;
    int dns_refresh_timer_ = -1;
    bool restart_wanted_ = true;
    bool graceful_shutdown_started_ = false;
    bool peaceful_shutdown_ = false;
    bool inherit_done_ = false;
    Stream* inherited_socks_[5] = {};
    bool serving_command_sockets_ = false;
    bool fast_shutdown_started_ = false;

    // event loop
    // Other threads wake the waiting loop through this event; the flag is 1
    // while a wake-up is on its way, so many cost one write.
    std::unique_ptr<platform::WakeEvent> async_pipe_;
    std::atomic<int> async_pipe_signal_{0};
    std::unique_ptr<Selector> selector_;
    bool signal_wakeup_pending_ = false;
    int safe_descriptor_limit_ = 0;
    long last_wait_timeout_ = 0;

    // children, threads, reapers and watchers
    std::unique_ptr<ChildState> children_;
    // pipe ends and registered pipes
    std::unique_ptr<PipeState> pipes_;
    int Register_Reaper(int id, const char* reaper_descrip, ReaperHandler handler, ReaperHandlerMethod member_handler,
                        const char* handler_descrip, Service* s, bool is_member);
    bool reaperRegistered(int id) const;
    void stopWatchers();
    // dispatch
    int max_accepts_per_cycle_ = 1;
    int max_udp_msgs_per_cycle_ = 1;
    int max_time_skip_ = 1200;
    bool serving_command_socket_ = false;
    std::string daemon_ad_file_;
    std::unique_ptr<StringList> settable_attrs_[LAST_PERM];
    std::unique_ptr<RuntimeStats> dc_stats_;
    std::unique_ptr<SelfMonitor> self_monitor_;
    std::unique_ptr<DaemonKeepAlive> keep_alive_;
    // Registered under the big lock, read by the loop outside it.
    std::mutex time_skip_lock_;
    std::vector<TimeSkipWatcher> time_skip_watchers_;
};

// The one framework object, null when none runs.
extern DaemonCore* daemon_core_instance;
// The name the framework's clients know it by.
inline DaemonCore*& daemon_framework_instance = daemon_core_instance;

// A registered stream's descriptor; -1 for a stream without one.
int stream_descriptor(Stream* stream);

// Makes a descriptor inheritable by children (flag non-zero) or not; TRUE
// also for a descriptor with nothing behind it, FALSE (logged) on failure.
int SetFDInheritFlag(int fd, int flag);
// Whether the descriptor can be read now (a poll with a zero time-out).
bool descriptor_readable_now(int fd);

// The name of a framework signal in log lines: the system name of the
// signals with a fixed number, else the command name ("" when unknown).
const char* framework_signal_name(int sig);

// The big lock (recursive): held by the loop's thread except while it waits.
// It is the process's one big lock, shared with the worker pool.
BigLock& daemon_core_big_lock();

#endif
