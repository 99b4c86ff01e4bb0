// Daemon: a client's handle on one daemon of the pool.  It knows the
// daemon's kind, name, pool, host names, contact address, port, version and
// platform, finds what the caller did not give (locating: the configuration,
// the files a local daemon writes about itself, and a query to the pool's
// collectors), and starts authenticated commands on the daemon.
//
// daemon.cpp: construction, copying, the accessors, address normalisation
// (adoptAddress), the description and the dumps; daemon_locate.cpp: the
// location steps and the local files; daemon_commands.cpp: sockets, command
// starts, the record command and the small built-in queries; dc_message.cpp:
// handing messages to a messenger.
//
// Invariants:
// - every text field is either missing (null) or an owned copy;
// - a handle locates at most once (tried-locate) unless a transient failure
//   (an unresolvable host) clears the mark; host names and version are each
//   resolved lazily once;
// - the last failure is kept as a reply result code and a text; location
//   failures are code 8.  Nothing a caller, a file or a peer hands the
//   handle ends the process: such input fails the call with an error.
#ifndef VARKEL_DAEMON_CLIENT_DAEMON_H
#define VARKEL_DAEMON_CLIENT_DAEMON_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_client/internal/daemon_names.h"
#include "varkel_daemon_client/daemon_types.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/strings/classy_counted_ptr.h"

class DCMsg;
class ErrorStack;
class ReliSock;
class Sock;
class StringList;
namespace compat_lodax {
class Lodax;
}

// This build's version and platform marker texts.
const char* VarkelVersion();
const char* VarkelPlatform();

// Reply result codes a handle records as its last failure.
enum DaemonResult : int32_t {
    DR_SUCCESS = 1,
    DR_FAILURE = 2,
    DR_NOT_AUTHENTICATED = 3,
    DR_NOT_AUTHORIZED = 4,
    DR_INVALID_REQUEST = 5,
    DR_INVALID_STATE = 6,
    DR_INVALID_REPLY = 7,
    DR_LOCATE_FAILED = 8,
    DR_CONNECT_FAILED = 9,
    DR_COMMUNICATION_ERROR = 10,
};

// Location methods of Daemon::locate; only the collector query tells them
// apart (lookup turns it into a location query).
enum DaemonLocateType { LOCATE_FULL = 0, LOCATE_FOR_LOOKUP = 1 };

// The collector query of a regular location.  The collector clients fill
// this slot (they live above the handle); until then a location that needs
// the collectors fails with error 8.
struct DaemonLocationQuery {
    int record_kind = -1;                 // AdTypes
    const char* pool = nullptr;           // null: the configured collectors
    std::string constraint;               // empty: none
    const char* target_type = nullptr;    // generic kind: the query's target type
    const char* location_name = nullptr;  // lookup method: a location query for this name
    const char* address = nullptr;        // the one daemon to ask; null: the pool's collectors
};
// 0 with the records the collectors returned, in order; any other value is
// a failure whose reasons are on `errors`.
using DaemonCollectorQuery =
    std::function<int(const DaemonLocationQuery& query, std::vector<compat_lodax::Lodax>& records, ErrorStack& errors)>;
// Installs the query (an empty function removes it); answers the previous one.
DaemonCollectorQuery set_daemon_collector_query_hook(DaemonCollectorQuery query);
// Runs the installed query; without one, -1 with the reason on `errors`.
int run_daemon_collector_query(const DaemonLocationQuery& query, std::vector<compat_lodax::Lodax>& records,
                               ErrorStack& errors);

// The configured collector names for the prefix: the first non-empty of
// "<prefix>_HOST", "<prefix>_IP_ADDR" and CM_IP_ADDR; a malloc'd text the
// caller frees, or null.
char* central_manager_host_from_config(const char* prefix);
// Client programs read the superuser address file: as the local system
// account, or with USE_SUPER_PORT.
bool superuser_port_in_use();

class Daemon : public ClassyCountedPtr {
public:
    // Stream types of makeConnectedSocket and the new-socket starts.
    static constexpr int kUdp = 2;
    static constexpr int kTcp = 3;

    // A name that is a contact string becomes the address; any other
    // non-empty name is the daemon's name.
    explicit Daemon(daemon_t type, const char* name = nullptr, const char* pool = nullptr);
    // Located from a daemon record (kept as a copy).  A kind the record
    // form does not know, or no record, leaves the handle unlocated with
    // error 8.
    Daemon(const compat_lodax::Lodax* record, daemon_t type, const char* pool = nullptr);
    // Identity and error are copied; the security manager and collector
    // list are the copy's own.
    Daemon(const Daemon& other);
    Daemon& operator=(const Daemon& other);
    ~Daemon() override;

    // Puts the process-wide time-out multiplier back to none; every
    // construction sets it from the configuration.
    static void resetTimeoutMultiplier();

    // ------------------------------------------------------------ fields
    daemon_t type() const { return type_; }
    const char* addr();
    const char* name();
    const char* pool();
    int port();
    const char* hostFullName();
    const char* hostName();
    const char* version();
    const char* platform();
    bool acceptsUdpCommands();
    const char* describe();
    const char* alias() const { return alias_.get(); }
    const char* subsystemName() const { return subsys_.get(); }
    const char* commandLabel() const { return cmd_label_.get(); }
    bool isLocal() const { return is_local_; }
    bool isConfigured() const { return configured_; }
    // The record the handle was located from, or null.
    const compat_lodax::Lodax* daemonRecord() const { return daemon_ad_.get(); }

    // The last failure: a reply result code (1 when none) and its text.
    int32_t errorCode() const { return error_code_; }
    const char* error() const { return error_.get(); }
    void recordError(int32_t code, const char* text);

    void setSubsystemName(const char* subsys);
    void setCommandLabel(const char* label);
    // Every address the handle takes goes through here: the private
    // network's side when this host is on it, the accepts-UDP flag, the
    // alias parameter.
    void adoptAddress(const char* address);

    void dumpToLog(int category);
    void dumpToFile(FILE* file);

    // The local daemon's name: "<kind>_NAME" made a valid daemon name, else
    // this host's full name.
    std::string localDaemonName() const;

    // ------------------------------------------------------------ locating
    virtual bool locate(DaemonLocateType method = LOCATE_FOR_LOOKUP);
    bool advanceToNextCollector();
    bool rewindToFirstCollector();
    // An address with a usable port (located when missing).
    bool checkAddr();
    bool resolveHostnames();
    bool resolveVersion();
    // Name, address, version, platform and host names from a daemon record;
    // true when address, version and Machine were all there.
    bool takeInfoFromAd(const compat_lodax::Lodax& record);
    bool loadAddressFile(const char* prefix);
    std::string withLocalFiles(const char* prefix, const std::string& text) const;
    // Reads one address file (which: "superuser" or "local", for the log);
    // true when its first line gave an address.
    bool readAddressFile(const char* which, const std::string& key, const std::string& path);
    bool loadDaemonRecordFile(const char* prefix);
    int defaultPort() const;

    // ------------------------------------------------------------ commands
    // A socket connected (or connecting) to the daemon, or null.  The
    // caller owns it.
    Sock* makeConnectedSocket(int stream_type, int timeout, time_t deadline, ErrorStack* errstack, bool non_blocking);
    ReliSock* openConnectedStream(int timeout, time_t deadline, ErrorStack* errstack, bool non_blocking);
    Sock* openConnectedDatagram(int timeout, time_t deadline, ErrorStack* errstack, bool non_blocking);
    bool connectSocket(Sock* sock, int timeout, ErrorStack* errstack, bool non_blocking,
                       bool ignore_timeout_multiplier = false);

    // Waiting starts: the new socket (null on failure), or true on success
    // on the caller's socket.
    Sock* startCommand(int command, int stream_type, int timeout, ErrorStack* errstack = nullptr,
                       const char* description = nullptr, bool raw_protocol = false, const char* session_id = nullptr);
    bool startCommand(int command, Sock* sock, int timeout, ErrorStack* errstack = nullptr,
                      const char* description = nullptr, bool raw_protocol = false, const char* session_id = nullptr);
    Sock* beginSubcommand(int command, int sub_command, int stream_type, int timeout, ErrorStack* errstack = nullptr,
                          const char* description = nullptr, bool raw_protocol = false,
                          const char* session_id = nullptr);
    bool beginSubcommand(int command, int sub_command, Sock* sock, int timeout, ErrorStack* errstack = nullptr,
                         const char* description = nullptr, bool raw_protocol = false,
                         const char* session_id = nullptr);
    // Non-blocking starts: the security manager's outcome; the callback
    // reports the end.  On a new socket a failure to connect is reported
    // through the callback at once (and the answer is 1).
    StartCommandOutcome beginCommandAsync(int command, int stream_type, int timeout, ErrorStack* errstack,
                                          StartCommandCallback callback, void* data, const char* description = nullptr,
                                          bool raw_protocol = false, const char* session_id = nullptr);
    StartCommandOutcome beginCommandAsync(int command, Sock* sock, int timeout, ErrorStack* errstack,
                                          StartCommandCallback callback, void* data, const char* description = nullptr,
                                          bool raw_protocol = false, const char* session_id = nullptr);

    bool sendPlainCommand(int command, int stream_type = kTcp, int timeout = 0, ErrorStack* errstack = nullptr,
                          const char* description = nullptr);
    bool sendCommandOnSocket(int command, Sock* sock, int timeout = 0, ErrorStack* errstack = nullptr,
                             const char* description = nullptr);
    // The record command: the request goes out, the reply's Result decides.
    bool sendCACmd(compat_lodax::Lodax* request, compat_lodax::Lodax* reply, ReliSock* sock, bool force_authentication,
                   int timeout = -1, const char* session_id = nullptr);
    bool sendCACmd(compat_lodax::Lodax* request, compat_lodax::Lodax* reply, bool force_authentication,
                   int timeout = -1, const char* session_id = nullptr);
    bool sendRecordCommand(compat_lodax::Lodax* request, compat_lodax::Lodax* reply, ReliSock* sock,
                           bool force_authentication, int timeout = -1, const char* session_id = nullptr) {
        return sendCACmd(request, reply, sock, force_authentication, timeout, session_id);
    }
    bool ensureAuthenticated(ReliSock* sock, ErrorStack* errstack);

    // The daemon's 16-byte instance id (bytes, not a text).
    bool getInstanceID(std::string& instance_id);
    bool getTimeOffset(int32_t& offset);
    bool getTimeOffsetRange(int32_t& lowest, int32_t& highest);

    // Messages (dc_message.cpp).  sendMsg hands the message to a new
    // messenger and returns at once (the framework's loop carries it on);
    // sendMessageAndWait returns with the outcome in the message's status.
    void sendMsg(const classy_counted_ptr<DCMsg>& msg);
    void sendMessageAndWait(const classy_counted_ptr<DCMsg>& msg);

    // An owned text that may be missing.
    class Text {
    public:
        Text() = default;
        Text(const Text& other) { set(other.get()); }
        Text& operator=(const Text& other) {
            if (this != &other) set(other.get());
            return *this;
        }
        const char* get() const { return set_ ? text_.c_str() : nullptr; }
        void set(const char* text) {
            set_ = text != nullptr;
            text_ = text ? text : "";
        }
        void set(const std::string& text) { set(text.c_str()); }
        void reset() { set(nullptr); }
        bool empty() const { return !set_ || text_.empty(); }

    private:
        std::string text_;
        bool set_ = false;
    };

protected:
    bool locateCentralManager(const char* prefix);
    bool locateCentralManagerHost(const char* host);
    bool locateRegularDaemon(int record_kind, bool query, DaemonLocateType method);
    bool initStringFromAd(const compat_lodax::Lodax& record, const char* attribute, Text& field);
    void resetFields();
    void copyFrom(const Daemon& other);

    Text name_;
    Text hostname_;
    Text full_hostname_;
    Text addr_;
    Text alias_;
    bool accepts_udp_ = true;
    Text version_;
    Text platform_;
    Text pool_;
    Text error_;
    int32_t error_code_ = DR_SUCCESS;
    Text description_;
    Text subsys_;
    int port_ = -1;
    daemon_t type_ = DAEMON_NONE;
    bool is_local_ = false;
    bool tried_locate_ = false;
    bool tried_hostnames_ = false;
    bool tried_version_ = false;
    bool configured_ = true;
    std::unique_ptr<SecMan> sec_man_;
    std::unique_ptr<StringList> collectors_;
    Text cmd_label_;
    std::unique_ptr<compat_lodax::Lodax> daemon_ad_;

private:
    // The start on a new socket behind every new-socket form.
    Sock* startOnNewSocket(int command, int stream_type, int timeout, ErrorStack* errstack, int sub_command,
                           const char* description, bool raw_protocol, const char* session_id,
                           StartCommandCallback callback, void* data, bool non_blocking, StartCommandOutcome& outcome);
    StartCommandOutcome startOnSocket(int command, Sock* sock, int timeout, ErrorStack* errstack, int sub_command,
                                      const char* description, bool raw_protocol, const char* session_id,
                                      StartCommandCallback callback, void* data, bool non_blocking);
    // Ends the started command's message; a failure is the handle's error 10.
    bool endCommandMessage(int command, Sock* sock);
    // Connects a TCP socket with the time-out and starts the command on it,
    // for the built-in queries; logs the failing step under `who`.
    std::unique_ptr<ReliSock> startBuiltInQuery(int command, int timeout, const char* who);
    void hostnameFromFullHostname();
    std::string dumpText() const;
};

// Locates every way Daemon does; the collector clients derive from it.
class DaemonAllowLocateFull : public Daemon {
public:
    explicit DaemonAllowLocateFull(daemon_t type, const char* name = nullptr, const char* pool = nullptr)
        : Daemon(type, name, pool) {}
    DaemonAllowLocateFull(const compat_lodax::Lodax* record, daemon_t type, const char* pool = nullptr)
        : Daemon(record, type, pool) {}
    DaemonAllowLocateFull(const DaemonAllowLocateFull& other) = default;
    DaemonAllowLocateFull& operator=(const DaemonAllowLocateFull& other) = default;
    bool locate(DaemonLocateType method = LOCATE_FOR_LOOKUP) override { return Daemon::locate(method); }
};

#endif
