// Messages to daemons: one command to one daemon packaged as an object
// (DCMsg and its string, record and command-only kinds), the completion
// callback (DCMsgCallback), and the messenger that delivers messages to one
// daemon (DCMessenger), either waiting (sendAndWait) or through the daemon
// framework's event loop (startCommand: non-blocking connect, command start,
// body, and a reply read when the socket becomes readable).
//
// Invariants:
// - messages, messengers and callbacks are reference counted; every
//   operation in flight holds references to what it still needs, so callers
//   may drop theirs at once;
// - the delivery status changes only through setOutcome, and a cancelled
//   message stays cancelled;
// - a callback fires at most once, for the first outcome that reaches it,
//   and not while a reply is awaited;
// - a messenger has at most one operation pending; starting another, or
//   destroying it with one pending, is a programming error.
#ifndef VARKEL_DAEMON_CLIENT_DC_MESSAGE_H
#define VARKEL_DAEMON_CLIENT_DC_MESSAGE_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/classy_counted_ptr.h"

class Daemon;
class DCMessenger;
class DCMsg;
class ErrorStack;
class Sock;
class Stream;

class DCMsgCallback : public ClassyCountedPtr {
public:
    typedef void (Service::*CppFunction)(DCMsgCallback* cb);
    DCMsgCallback(CppFunction handler, Service* service, void* data = nullptr);
    ~DCMsgCallback() override;

    // Calls the handler with this callback; nothing once detached.
    virtual void fire();
    void detach();
    // Cancels the message this callback belongs to; quiet: no log line.
    void cancelPending(bool quiet);
    DCMsg* getMessage() const { return msg_.get(); }
    void* getData() const { return data_; }
    void setMessage(DCMsg* msg);

private:
    CppFunction handler_;
    Service* service_;
    void* data_;
    classy_counted_ptr<DCMsg> msg_;
};

class DCMsg : public ClassyCountedPtr {
public:
    enum DeliveryStatus { STATUS_PENDING = 0, STATUS_DELIVERED = 1, STATUS_FAILED = 2, STATUS_CANCELLED = 3 };
    enum MessageClosureEnum { CLOSURE_DONE = 0, CLOSURE_CONTINUE = 1 };
    static constexpr int kDefaultTimeout = 20;
    static constexpr int kDefaultDeadline = 600;

    explicit DCMsg(int command);
    ~DCMsg() override;

    virtual bool encodeBody(DCMessenger* messenger, Sock* sock) = 0;
    virtual bool decodeBody(DCMessenger* messenger, Sock* sock) = 0;
    virtual MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock);
    virtual MessageClosureEnum onReceived(DCMessenger* messenger, Sock* sock);
    virtual void onSendFailed(DCMessenger* messenger);
    virtual void onReceiveFailed(DCMessenger* messenger);
    virtual void markSucceeded(DCMessenger* messenger);
    virtual void markFailed(DCMessenger* messenger);
    virtual const char* name();
    virtual void cancel(const char* reason = nullptr);

    int command() const { return command_; }
    void setOutcome(DeliveryStatus status);
    DeliveryStatus deliveryStatus() const { return status_; }
    void attachCallback(const classy_counted_ptr<DCMsgCallback>& callback);
    void setDeadlineSeconds(int seconds);
    time_t deadline() const { return deadline_; }
    bool deadlineExpired() const;
    void setTimeout(int seconds) { timeout_ = seconds; }
    int timeout() const { return timeout_; }
    void setStreamType(int type) { stream_type_ = type; }
    int streamType() const { return stream_type_; }
    void setSuccessLevel(int level) { success_level_ = level; }
    void setFailureLevel(int level) { failure_level_ = level; }
    int failureLevel() const { return failure_level_; }
    void setCancelLevel(int level) { cancel_level_ = level; }
    void setRawProtocol(bool raw) { raw_protocol_ = raw; }
    bool rawProtocol() const { return raw_protocol_; }
    void setSecuritySessionId(const char* id) { session_id_ = id ? id : ""; }
    const char* securitySessionId() const { return session_id_.empty() ? nullptr : session_id_.c_str(); }

    void addError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void onSocketFailed(Sock* sock);
    std::string errorText() const { return errors_.joinedText(); }
    ErrorStack& errorStack() { return errors_; }
    void setMessenger(DCMessenger* messenger);

    MessageClosureEnum callOnSent(DCMessenger* messenger, Sock* sock);
    MessageClosureEnum callOnReceived(DCMessenger* messenger, Sock* sock);
    void callOnSendFailed(DCMessenger* messenger);
    void callOnReceiveFailed(DCMessenger* messenger);
    void runCallback();

private:
    int command_;
    std::string name_;
    classy_counted_ptr<DCMsgCallback> callback_;
    int success_level_;
    int failure_level_;
    int cancel_level_;
    ErrorStack errors_;
    DeliveryStatus status_ = STATUS_PENDING;
    classy_counted_ptr<DCMessenger> messenger_;
    int stream_type_ = 3;
    int timeout_ = kDefaultTimeout;
    time_t deadline_;
    bool raw_protocol_ = false;
    std::string session_id_;
};

// The command and nothing else.
class DCCommandOnlyMsg : public DCMsg {
public:
    explicit DCCommandOnlyMsg(int command) : DCMsg(command) {}
    bool encodeBody(DCMessenger*, Sock*) override { return true; }
    bool decodeBody(DCMessenger*, Sock*) override { return true; }
};

// One string; a reply string replaces it.
class DCStringMsg : public DCMsg {
public:
    DCStringMsg(int command, const char* text);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// One record (a copy taken at construction); a reply record is read into it.
class LodaxMsg : public DCMsg {
public:
    LodaxMsg(int command, const compat_lodax::Lodax& record);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    compat_lodax::Lodax& getMsgRecord() { return record_; }

private:
    compat_lodax::Lodax record_;
};

// The keep-alive a child daemon sends its parent.  Failed tries are retried
// up to the maximum (at once when blocking, else 5 seconds later) while the
// deadline holds; the base failure line is replaced by the retry line.
class ChildAliveMsg : public DCMsg {
public:
    ChildAliveMsg(int pid, int max_hang_time, int max_tries, double dprintf_lock_delay, bool blocking);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    void onSendFailed(DCMessenger* messenger) override;
    int tries() const { return tries_; }

private:
    int pid_;
    int max_hang_time_;
    int max_tries_;
    int tries_ = 0;
    bool blocking_;
    double dprintf_lock_delay_;
};

// A non-blocking start waiting for its timer.
struct DelayedCommand {
    classy_counted_ptr<DCMsg> msg;
    int timer_handle = -1;
};

class DCMessenger : public Service, public ClassyCountedPtr {
public:
    enum PendingOperation { NOTHING_PENDING = 0, SEND_PENDING = 1, RECEIVE_PENDING = 2 };

    // Delivers to the daemon (the messenger shares the handle).
    explicit DCMessenger(std::shared_ptr<Daemon> daemon);
    // Writes on a socket whose command has been started (kept, never deleted).
    explicit DCMessenger(std::shared_ptr<Sock> sock);
    ~DCMessenger() override;

    void startCommand(const classy_counted_ptr<DCMsg>& msg);
    void sendAndWait(const classy_counted_ptr<DCMsg>& msg);
    void encodeAndSend(const classy_counted_ptr<DCMsg>& msg, Sock* sock);
    void awaitReply(const classy_counted_ptr<DCMsg>& msg, Sock* sock);
    void cancelMessage(DCMsg* msg);
    void startCommandAfterDelay(unsigned seconds, const classy_counted_ptr<DCMsg>& msg);
    const char* peerDescription();
    void releaseSocket(Sock* sock);
    PendingOperation pendingOperation() const { return pending_; }

private:
    static void onConnectDone(bool success, Sock* sock, ErrorStack* errstack, void* data);
    int receiveMsgCallback(Stream* stream);
    void decodeReply(const classy_counted_ptr<DCMsg>& msg, Sock* sock);
    void delayedStart();
    void checkNothingPending() const;
    void clearPending();

    std::shared_ptr<Daemon> daemon_;
    std::shared_ptr<Sock> own_sock_;
    classy_counted_ptr<DCMsg> callback_msg_;
    Sock* callback_sock_ = nullptr;
    PendingOperation pending_ = NOTHING_PENDING;
    int receive_duration_ms_;
    std::string description_;
};

// Lets the daemon framework send its one-string messages (the request that
// a peer forget a session), its signals and its keep-alives through this
// library; the daemon main calls it.
void install_framework_message_service();

#endif
