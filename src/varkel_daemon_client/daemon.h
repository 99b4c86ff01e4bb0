// Daemon: a client's handle on one daemon, as much of it as starting a
// command needs: where the daemon is (a contact string given by the caller,
// or the address file a local daemon writes), whether it takes UDP
// commands, a connected stream to it, and a command started on that stream
// through the security manager.  Locating a daemon through the collector,
// messages and the rest of the handle come later.
//
// Invariants: a handle locates at most once (the address file is read on
// the first question); a file or contact string that does not read leaves
// the handle without an address and every operation failing with an entry
// on the caller's error stack, never ending the process.
#ifndef VARKEL_DAEMON_CLIENT_DAEMON_H
#define VARKEL_DAEMON_CLIENT_DAEMON_H

#include <ctime>
#include <string>

#include "varkel_daemon_client/daemon_types.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/strings/classy_counted_ptr.h"

class DCMsg;
class ErrorStack;
class ReliSock;
class Sock;

// This build's version and platform marker texts.
const char* VarkelVersion();
const char* VarkelPlatform();

class Daemon {
public:
    // Stream types of makeConnectedSocket and startCommand.
    static constexpr int kUdp = 2;
    static constexpr int kTcp = 3;

    // The daemon at the contact string; null: the local daemon of the kind,
    // found through its address file ("<KIND>_ADDRESS_FILE").
    explicit Daemon(daemon_t type, const char* contact = nullptr);

    daemon_t type() const { return type_; }
    // The contact string; null when the daemon cannot be located.
    const char* addr();
    // What the address file said besides the address; empty when nothing.
    const std::string& version();
    const std::string& platform();
    bool acceptsUdpCommands();
    // Why locating failed; empty when it did not.
    const std::string& error() const { return error_; }

    // A stream connecting to the daemon (non-blocking: the connect completes
    // later), or null after pushing why.  The caller owns it.
    Sock* makeConnectedSocket(int stream_type, int timeout, time_t deadline, ErrorStack* errstack,
                              bool non_blocking);
    // A connected TCP or UDP stream with the command started on it, or null.
    Sock* startCommand(int command, int stream_type, int timeout, ErrorStack* errstack,
                       const char* description = nullptr, bool raw_protocol = false,
                       const char* session_id = nullptr);
    // Starts the command on a stream the caller connected, without blocking;
    // the callback reports the outcome.
    StartCommandOutcome beginCommandAsync(int command, Sock* sock, int timeout, ErrorStack* errstack,
                                          StartCommandCallback callback, void* data,
                                          const char* description = nullptr, bool raw_protocol = false,
                                          const char* session_id = nullptr);

    // Messages (dc_message.cpp).  sendMsg hands the message to a new
    // messenger and returns at once (the framework's loop carries it on);
    // sendMessageAndWait returns with the outcome in the message's status.
    void sendMsg(const classy_counted_ptr<DCMsg>& msg);
    void sendMessageAndWait(const classy_counted_ptr<DCMsg>& msg);

private:
    bool locate();
    bool loadAddressFile(const std::string& path);
    void failure(ErrorStack* errstack, const std::string& message);

    daemon_t type_;
    std::string addr_;
    std::string version_;
    std::string platform_;
    std::string error_;
    bool tried_locate_ = false;
    SecMan sec_man_;
};

#endif
