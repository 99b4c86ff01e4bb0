// Messages, callbacks and the messenger; see dc_message.h.
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_client/internal/dc_signal_msg.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "platform/clock_seam.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"

namespace {

// Subsystem tag on the entries that addError pushes onto a message's error stack.
const char* const kSubsystem = "TARNEL";

// Message deadlines are set and checked against this clock. The time budget in receiveMsgCallback
// uses steady_clock instead, so the two must not be compared with each other.
time_t now() { return static_cast<time_t>(clock_services().now()); }

}  // namespace

// ---------------------------------------------------------------- DCMsgCallback

DCMsgCallback::DCMsgCallback(CppFunction handler, Service* service, void* data)
    : handler_(handler), service_(service), data_(data) {}

DCMsgCallback::~DCMsgCallback() = default;

void DCMsgCallback::fire() {
    if (handler_ && service_) (service_->*handler_)(this);
}

// service_ is a raw pointer, so a service that goes away before the outcome arrives must detach
// first. msg_ is kept, so cancelPending still works afterwards.
void DCMsgCallback::detach() {
    handler_ = nullptr;
    service_ = nullptr;
    data_ = nullptr;
}

void DCMsgCallback::cancelPending(bool quiet) {
    if (!msg_) return;
    // Level 0 makes markFailed return without logging. It must be set before the cancel, which can
    // run the whole failure path before it returns.
    if (quiet) msg_->setCancelLevel(0);
    msg_->cancel(nullptr);
}

// The callback holds the message and the message holds the callback. This cycle of references
// lasts until runCallback drops the message's side or another callback is attached.
void DCMsgCallback::setMessage(DCMsg* msg) { msg_ = msg; }

// ---------------------------------------------------------------- DCMsg

DCMsg::DCMsg(int command)
    : command_(command),
      success_level_(D_FULLDEBUG),
      failure_level_(D_FAILURE),
      cancel_level_(D_FAILURE),
      deadline_(now() + kDefaultDeadline) {}

DCMsg::~DCMsg() = default;

// CLOSURE_DONE lets callOnSent fire the callback and encodeAndSend release the socket. An override
// that wants a reply passes the socket to awaitReply and returns CLOSURE_CONTINUE.
DCMsg::MessageClosureEnum DCMsg::onSent(DCMessenger* messenger, Sock*) {
    markSucceeded(messenger);
    return CLOSURE_DONE;
}

DCMsg::MessageClosureEnum DCMsg::onReceived(DCMessenger* messenger, Sock*) {
    markSucceeded(messenger);
    return CLOSURE_DONE;
}

void DCMsg::onSendFailed(DCMessenger* messenger) { markFailed(messenger); }
void DCMsg::onReceiveFailed(DCMessenger* messenger) { markFailed(messenger); }

void DCMsg::markSucceeded(DCMessenger* messenger) {
    // A success level of 0 still logs, at D_ALWAYS, whereas in markFailed a level of 0 suppresses
    // the line.
    dprintf(success_level_ ? success_level_ : D_ALWAYS, "Completed %s to %s\n", name(), messenger->peerDescription());
}

void DCMsg::markFailed(DCMessenger* messenger) {
    // The status has to be settled before this runs. callOnSendFailed and callOnReceiveFailed set
    // it first, and setOutcome leaves a cancelled status in place, so the cancel level is chosen
    // for it.
    const int level = status_ == STATUS_CANCELLED ? cancel_level_ : failure_level_;
    if (level == 0) return;
    dprintf(level, "Failed to send %s to %s: %s\n", name(), messenger->peerDescription(), errorText().c_str());
}

const char* DCMsg::name() {
    if (name_.empty()) name_ = command_name(command_);
    return name_.c_str();
}

void DCMsg::cancel(const char* reason) {
    // Set before cancelMessage is called, because the failure path that it may run at once looks
    // for this status to skip the body and pick the log level.
    status_ = STATUS_CANCELLED;
    addError(6007, "%s", reason ? reason : "operation was canceled");
    // A message that was not started yet has no messenger. The status alone is enough then:
    // startCommand fails it, and encodeAndSend skips its body.
    if (messenger_) messenger_->cancelMessage(this);
}

// cancel writes status_ directly; the other outcomes come through here and lose to a cancellation.
// A send that completes after a cancel therefore does not turn the message into a delivered one.
void DCMsg::setOutcome(DeliveryStatus status) {
    if (status_ != STATUS_CANCELLED) status_ = status;
}

// A callback attached earlier is dropped without being fired, and passing null just removes it.
void DCMsg::attachCallback(const classy_counted_ptr<DCMsgCallback>& callback) {
    if (callback) callback->setMessage(this);
    callback_ = callback;
}

// A negative value means no deadline, stored as 0.
void DCMsg::setDeadlineSeconds(int seconds) { deadline_ = seconds < 0 ? 0 : now() + seconds; }

// The comparison is strict: with 30 seconds set at time 1000 the deadline is 1030, the message is
// still valid at 1030 and expired from 1031 on.
bool DCMsg::deadlineExpired() const { return deadline_ != 0 && deadline_ < now(); }

void DCMsg::addError(int code, const char* format, ...) {
    // Longer texts are cut to 1023 characters by vsnprintf.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    errors_.pushEntry(kSubsystem, code, text);
}

void DCMsg::onSocketFailed(Sock* sock) {
    // The direction tells which error applies: encodeAndSend switches the socket to encode and
    // decodeReply to decode before the body methods run.
    if (sock->is_encode()) {
        addError(6003, "failed writing to socket");
    } else {
        addError(6004, "failed reading from socket");
    }
}

// This reference keeps the messenger alive as long as the message points to it, so a later cancel
// can still reach it.
void DCMsg::setMessenger(DCMessenger* messenger) { messenger_ = messenger; }

DCMsg::MessageClosureEnum DCMsg::callOnSent(DCMessenger* messenger, Sock* sock) {
    // Delivered here means sent: a message waiting for its reply already has this status, and a
    // failed reply later changes it to STATUS_FAILED.
    setOutcome(STATUS_DELIVERED);
    MessageClosureEnum closure = onSent(messenger, sock);
    // With CLOSURE_CONTINUE the callback stays attached, so it fires for the reply and not for the
    // send.
    if (closure != CLOSURE_DONE) return closure;
    runCallback();
    return CLOSURE_DONE;
}

DCMsg::MessageClosureEnum DCMsg::callOnReceived(DCMessenger* messenger, Sock* sock) {
    setOutcome(STATUS_DELIVERED);
    MessageClosureEnum closure = onReceived(messenger, sock);
    if (closure != CLOSURE_DONE) return closure;
    runCallback();
    return CLOSURE_DONE;
}

void DCMsg::callOnSendFailed(DCMessenger* messenger) {
    // Set before the hook, not after it: ChildAliveMsg can send again inside onSendFailed, and the
    // outcome of that nested try must survive when control returns here.
    setOutcome(STATUS_FAILED);
    onSendFailed(messenger);
    runCallback();
}

void DCMsg::callOnReceiveFailed(DCMessenger* messenger) {
    setOutcome(STATUS_FAILED);
    onReceiveFailed(messenger);
    runCallback();
}

void DCMsg::runCallback() {
    if (!callback_) return;
    // The callback is taken out before it fires. That limits it to one call, breaks the reference
    // cycle and lets the handler attach a new one, while the local reference keeps the object
    // alive during the call.
    classy_counted_ptr<DCMsgCallback> callback = callback_;
    callback_ = nullptr;
    callback->fire();
}

// ---------------------------------------------------------------- concrete messages

DCStringMsg::DCStringMsg(int command, const char* text) : DCMsg(command), text_(text ? text : "") {}

bool DCStringMsg::encodeBody(DCMessenger*, Sock* sock) {
    // code() follows the stream's current direction, which is why decodeBody makes the same call
    // to read.
    if (sock->code(text_)) return true;
    onSocketFailed(sock);
    return false;
}

bool DCStringMsg::decodeBody(DCMessenger*, Sock* sock) {
    if (sock->code(text_)) return true;
    onSocketFailed(sock);
    return false;
}

LodaxMsg::LodaxMsg(int command, const compat_lodax::Lodax& record) : DCMsg(command), record_(record) {}

bool LodaxMsg::encodeBody(DCMessenger*, Sock* sock) {
    if (putLodax(sock, record_)) return true;
    onSocketFailed(sock);
    return false;
}

bool LodaxMsg::decodeBody(DCMessenger*, Sock* sock) {
    if (getLodax(sock, record_)) return true;
    onSocketFailed(sock);
    return false;
}

// ---------------------------------------------------------------- DCMessenger

DCMessenger::DCMessenger(std::shared_ptr<Daemon> daemon)
    : daemon_(std::move(daemon)), receive_duration_ms_(param_get_int("RECEIVE_MSGS_DURATION", 250, 0)) {}

DCMessenger::DCMessenger(std::shared_ptr<Sock> sock)
    : own_sock_(std::move(sock)), receive_duration_ms_(param_get_int("RECEIVE_MSGS_DURATION", 250, 0)) {}

// Operations in flight hold a counted reference, so normally the last release comes only after
// pending_ is cleared; the check enforces that.
DCMessenger::~DCMessenger() { checkNothingPending(); }

void DCMessenger::checkNothingPending() const {
    VARKEL_ASSERT_AS(!callback_msg_.get(), "!m_callback_msg.get()");
    VARKEL_ASSERT_AS(!callback_sock_, "!m_callback_sock");
    VARKEL_ASSERT_AS(pending_ == NOTHING_PENDING, "m_pending_operation == NOTHING_PENDING");
}

// Drops the reference to the message, so callers copy callback_msg_ first if they still need it.
// The socket is neither closed nor deleted.
void DCMessenger::clearPending() {
    callback_msg_ = nullptr;
    callback_sock_ = nullptr;
    pending_ = NOTHING_PENDING;
}

const char* DCMessenger::peerDescription() {
    if (daemon_) {
        const char* addr = daemon_->addr();
        // Rebuilt on each call, so the returned pointer is good only until the next call on this
        // messenger.
        description_ = std::string(daemon_type_name(daemon_->type())) + " " + (addr ? addr : "(unknown)");
        return description_.c_str();
    }
    if (own_sock_) return own_sock_->peer_contact_text();
    VARKEL_FATAL("No daemon or sock object in DCMessenger::peerDescription()");
}

void DCMessenger::releaseSocket(Sock* sock) {
    // Sockets obtained from the daemon handle are deleted here. own_sock_ belongs to its
    // shared_ptr, and deleting it here would free it twice.
    if (sock && sock != own_sock_.get()) delete sock;
}

// Returns before delivery is settled in the normal case. Failures are reported through
// callOnSendFailed, so callers learn the result from the message's status or its callback.
void DCMessenger::startCommand(const classy_counted_ptr<DCMsg>& msg) {
    msg->setMessenger(this);
    if (msg->deliveryStatus() == DCMsg::STATUS_CANCELLED) {
        msg->callOnSendFailed(this);
        return;
    }
    if (msg->deadlineExpired()) {
        msg->addError(6008, "deadline for delivery of this message expired");
        msg->callOnSendFailed(this);
        return;
    }
    if (daemon_core_instance) {
        std::string reason;
        const int wanted = msg->streamType() == Stream::safe_sock ? 2 : 1;
        if (daemon_core_instance->socketLimitReached(-1, &reason, wanted)) {
            dprintf(D_FULLDEBUG, "Delaying delivery of %s to %s, because %s\n", msg->name(), peerDescription(),
                    reason.c_str());
            // The delayed start comes back through startCommand, which repeats the cancel and
            // deadline checks, so waiting for sockets ends once a set deadline passes. Nothing is
            // marked pending yet; a cancel in the meantime takes effect at that restart.
            startCommandAfterDelay(1, msg);
            return;
        }
    }
    checkNothingPending();
    pending_ = SEND_PENDING;
    callback_msg_ = msg;
    callback_sock_ = own_sock_.get();
    Sock* sock = callback_sock_;
    if (!sock) {
        if (!daemon_) VARKEL_FATAL("No daemon or sock object in DCMessenger::peerDescription()");
        const char* addr = daemon_->addr();
        dprintf(D_COMMAND, "DCMessenger::startCommand(%s,...) making non-blocking connection to %s\n",
                command_name(msg->command()), addr ? addr : "NULL");
        sock =
            daemon_->makeConnectedSocket(msg->streamType(), msg->timeout(), msg->deadline(), &msg->errorStack(), true);
        if (!sock) {
            // Cleared before the failure is reported, because the hook or callback may start
            // another command on this messenger, and that asserts that nothing is pending.
            clearPending();
            msg->callOnSendFailed(this);
            return;
        }
        callback_sock_ = sock;
    }
    // Held until onConnectDone has run.
    incRefCount();
    daemon_->beginCommandAsync(msg->command(), sock, msg->timeout(), &msg->errorStack(), &DCMessenger::onConnectDone,
                               this, msg->name(), msg->rawProtocol(), msg->securitySessionId());
}

void DCMessenger::onConnectDone(bool success, Sock* sock, ErrorStack*, void* data) {
    VARKEL_ASSERT_AS(data != nullptr, "misc_data");
    DCMessenger* self = static_cast<DCMessenger*>(data);
    // Copied before clearPending, which drops the messenger's own reference.
    classy_counted_ptr<DCMsg> msg = self->callback_msg_;
    self->clearPending();
    if (!success) {
        if (sock && sock->deadline_at() != 0 && sock->deadline_at() < now()) msg->addError(6008, "deadline expired");
        msg->callOnSendFailed(self);
        self->releaseSocket(sock);
    } else {
        VARKEL_ASSERT_AS(sock != nullptr, "sock");
        self->encodeAndSend(msg, sock);
    }
    // Pairs with the incRefCount in startCommand. It may destroy the messenger, so self must not
    // be used after it.
    self->decRefCount();
}

void DCMessenger::encodeAndSend(const classy_counted_ptr<DCMsg>& msg, Sock* sock) {
    VARKEL_ASSERT_AS(msg.get() != nullptr, "msg.get()");
    VARKEL_ASSERT_AS(sock != nullptr, "sock");
    msg->setMessenger(this);
    // The hooks and the callback may drop other references to the messenger, and releaseSocket is
    // still needed after them.
    classy_counted_ptr<DCMessenger> hold(this);
    sock->encode();
    bool ok = msg->deliveryStatus() != DCMsg::STATUS_CANCELLED && msg->encodeBody(this, sock);
    if (ok && !sock->end_of_message()) {
        msg->addError(6002, "failed to send EOM");
        ok = false;
    }
    if (!ok) {
        msg->callOnSendFailed(this);
        releaseSocket(sock);
        return;
    }
    // On CLOSURE_CONTINUE the socket must not be touched here: onSent may have given it to
    // awaitReply, which deletes it if registration fails.
    if (msg->callOnSent(this, sock) == DCMsg::CLOSURE_DONE) releaseSocket(sock);
}

void DCMessenger::awaitReply(const classy_counted_ptr<DCMsg>& msg, Sock* sock) {
    checkNothingPending();
    msg->setMessenger(this);
    // Taken for the registered handler, which is called on this object. It is given back in
    // receiveMsgCallback, or below if registration fails.
    incRefCount();
    std::string handler_descrip = std::string("DCMessenger::receiveMsgCallback ") + msg->name();
    int rc = daemon_core_instance
                 ? daemon_core_instance->Register_Socket(
                       sock, peerDescription(), static_cast<SocketHandlerMethod>(&DCMessenger::receiveMsgCallback),
                       handler_descrip.c_str(), this, ALLOW, 1)
                 : -1;
    if (rc < 0) {
        msg->addError(6005, "failed to register socket (Register_Socket returned %d)", rc);
        msg->callOnReceiveFailed(this);
        releaseSocket(sock);
        decRefCount();
        return;
    }
    callback_msg_ = msg;
    callback_sock_ = sock;
    pending_ = RECEIVE_PENDING;
}

// Handles one reply per pass, and continues with further messages on the same socket while
// onReceived keeps calling awaitReply and the time budget lasts.
int DCMessenger::receiveMsgCallback(Stream* stream) {
    Sock* sock = static_cast<Sock*>(stream);
    const auto start = std::chrono::steady_clock::now();
    // Keep this messenger alive across the passes: the last reference may
    // be the one awaitReply took.
    classy_counted_ptr<DCMessenger> hold(this);
    for (int n = 0;; ++n) {
        if (n > 0) {
            if (!sock->msgReady()) {
                dprintf(D_NETWORK, "No messages left to process (done %d).\n", n);
                // The socket is still registered from the last awaitReply, so the event loop calls
                // again when more data arrives.
                return STREAM_KEPT;
            }
            dprintf(D_NETWORK, "DC Messenger is processing message %d.\n", n + 1);
        }
        classy_counted_ptr<DCMsg> msg = callback_msg_;
        VARKEL_ASSERT_AS(msg.get() != nullptr, "msg.get()");
        // The pending state and the registration are both removed before decoding, so that
        // onReceived can call awaitReply for the same socket again.
        clearPending();
        if (daemon_core_instance) daemon_core_instance->Cancel_Socket(sock);
        decodeReply(msg, sock);
        const PendingOperation after = pending_;
        // Releases the reference of the awaitReply that led to this pass; a new awaitReply during
        // decoding took its own.
        decRefCount();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Without a new awaitReply the socket may already be deleted, so the loop must stop. With
        // a budget of 250 ms, a pass ending at 120 ms goes on and one ending at 260 ms returns to
        // the event loop. A budget of 0 handles one message per call.
        if (after != RECEIVE_PENDING || receive_duration_ms_ <= 0 || elapsed >= receive_duration_ms_) {
            return STREAM_KEPT;
        }
    }
}

void DCMessenger::decodeReply(const classy_counted_ptr<DCMsg>& msg, Sock* sock) {
    VARKEL_ASSERT_AS(msg.get() != nullptr, "msg.get()");
    VARKEL_ASSERT_AS(sock != nullptr, "sock");
    msg->setMessenger(this);
    classy_counted_ptr<DCMessenger> hold(this);
    sock->decode();
    // The pending state is already cleared, so this cancel only records the status and the error.
    // The next line then skips the body, and the failure path reports it.
    if (sock->deadline_at() != 0 && sock->deadline_at() < now()) msg->cancel("deadline expired");
    bool ok = msg->deliveryStatus() != DCMsg::STATUS_CANCELLED && msg->decodeBody(this, sock);
    if (ok && !sock->end_of_message()) {
        msg->addError(6002, "failed to read EOM");
        ok = false;
    }
    if (!ok) {
        msg->callOnReceiveFailed(this);
        releaseSocket(sock);
        return;
    }
    if (msg->callOnReceived(this, sock) != DCMsg::CLOSURE_CONTINUE) releaseSocket(sock);
}

void DCMessenger::sendAndWait(const classy_counted_ptr<DCMsg>& msg) {
    msg->setMessenger(this);
    Sock* sock = nullptr;
    if (daemon_) {
        // This path leaves pending_ at NOTHING_PENDING, so cancelMessage does nothing to a send in
        // progress here.
        sock = daemon_->startCommand(msg->command(), msg->streamType(), msg->timeout(), &msg->errorStack(), msg->name(),
                                     msg->rawProtocol(), msg->securitySessionId());
    }
    if (!sock) {
        msg->callOnSendFailed(this);
        return;
    }
    encodeAndSend(msg, sock);
}

void DCMessenger::cancelMessage(DCMsg* msg) {
    // A message that is delayed, finished or sent by sendAndWait is not the pending one; its
    // cancelled status is all that changes.
    if (msg != callback_msg_.get() || pending_ == NOTHING_PENDING || !callback_sock_) return;
    Sock* sock = callback_sock_;
    if (sock->state() == Sock::sock_reverse_connect_pending) {
        sock->close();
        return;
    }
    if (sock->get_file_desc() < 0) return;
    sock->close();
    // The pending operation ends through its normal path at once, reporting
    // the cancelled message.
    if (pending_ == RECEIVE_PENDING) {
        // The status is already STATUS_CANCELLED, so decodeReply does not read from the closed
        // socket; it reports the failure and releases the socket.
        receiveMsgCallback(sock);
    } else if (daemon_core_instance) {
        daemon_core_instance->CallSocketHandler(sock, false);
    }
}

void DCMessenger::startCommandAfterDelay(unsigned seconds, const classy_counted_ptr<DCMsg>& msg) {
    VARKEL_ASSERT_AS(daemon_core_instance != nullptr, "daemonCore");
    auto* qc = new DelayedCommand;
    qc->msg = msg;
    incRefCount();
    qc->timer_handle =
        daemon_core_instance->Register_Timer(seconds, static_cast<TimerHandlerMethod>(&DCMessenger::delayedStart),
                                             "DCMessenger::startCommandAfterDelay", this);
    VARKEL_ASSERT_AS(qc->timer_handle != -1, "qc->timer_handle != -1");
    // Attaches qc to the timer just registered, so it must directly follow the registration.
    // delayedStart fetches it from there and deletes it.
    daemon_core_instance->setCurrentDataPtr(qc);
}

void DCMessenger::delayedStart() {
    auto* qc = static_cast<DelayedCommand*>(daemon_core_instance->getCurrentDataPtr());
    VARKEL_ASSERT_AS(qc != nullptr, "qc");
    classy_counted_ptr<DCMsg> msg = qc->msg;
    delete qc;
    // The timer's reference may be the last one: release it after the start.
    classy_counted_ptr<DCMessenger> hold(this);
    decRefCount();
    startCommand(msg);
}

// ---------------------------------------------------------------- ChildAliveMsg

ChildAliveMsg::ChildAliveMsg(int pid, int max_hang_time, int max_tries, double dprintf_lock_delay, bool blocking)
    : DCMsg(DC_CHILDALIVE),
      pid_(pid),
      max_hang_time_(max_hang_time),
      max_tries_(max_tries),
      blocking_(blocking),
      dprintf_lock_delay_(dprintf_lock_delay) {}

bool ChildAliveMsg::encodeBody(DCMessenger*, Sock* sock) {
    // The receiver must read the fields in this order: pid, hang time, lock delay.
    if (sock->put(pid_) && sock->put(max_hang_time_) && sock->code(dprintf_lock_delay_)) return true;
    dprintf(D_FULLDEBUG, "ChildAliveMsg: Could not write to parent %s.\n", sock->peer_text());
    onSocketFailed(sock);
    return false;
}

// The keep-alive has no reply: it uses the default onSent, which does not wait for one.
bool ChildAliveMsg::decodeBody(DCMessenger*, Sock*) { VARKEL_FATAL("unused"); }

void ChildAliveMsg::onSendFailed(DCMessenger* messenger) {
    ++tries_;
    dprintf(D_ALWAYS, "ChildAliveMsg: failed to send DC_CHILDALIVE to parent %s (try %d of %d): %s\n",
            messenger->peerDescription(), tries_, max_tries_, errorText().c_str());
    // The count covers the message's whole life. With a maximum of 3, the first and second
    // failures may retry and the third ends it.
    if (tries_ >= max_tries_) return;
    if (deadlineExpired()) {
        dprintf(D_ALWAYS, "ChildAliveMsg: giving up because deadline expired for sending DC_CHILDALIVE to parent.\n");
        return;
    }
    classy_counted_ptr<DCMsg> again(this);
    if (blocking_) {
        // Each failed retry nests one level deeper, through encodeAndSend or directly to
        // callOnSendFailed, so max_tries_ bounds the depth.
        messenger->sendAndWait(again);
    } else {
        // If the deadline passes during the 5 seconds, startCommand fails the message and this
        // method runs again, counting one more try.
        messenger->startCommandAfterDelay(5, again);
    }
}

// ---------------------------------------------------------------- Daemon

// The messenger holds a copy of the handle: the caller's handle may live on
// its stack and be gone before a non-blocking delivery ends.
void Daemon::sendMsg(const classy_counted_ptr<DCMsg>& msg) {
    // The local pointer may go at return: the message and any pending operation hold their own
    // references to the messenger.
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(std::make_shared<Daemon>(*this)));
    messenger->startCommand(msg);
}

void Daemon::sendMessageAndWait(const classy_counted_ptr<DCMsg>& msg) {
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(std::make_shared<Daemon>(*this)));
    messenger->sendAndWait(msg);
}

// ---------------------------------------------------------------- framework

void install_framework_message_service() {
    // Starts from a copy of the installed services, so entries not replaced below keep their
    // current values.
    FrameworkServices services = framework_services();
    services.send_string_message = [](const char* peer, int command, const char* text, int stream_type,
                                      int success_level) {
        Daemon daemon(DAEMON_ANY, peer);
        classy_counted_ptr<DCMsg> msg(new DCStringMsg(command, text));
        msg->setSuccessLevel(success_level);
        msg->setRawProtocol(true);
        msg->setStreamType(stream_type);
        daemon.sendMsg(msg);
    };
    services.send_framework_signal = [](int pid, int sig, const SignalRoute& route, bool blocking) {
        classy_counted_ptr<DCSignalMsg> msg(new DCSignalMsg(pid, sig));
        return send_signal_along(msg, route, !blocking);
    };
    services.send_child_alive = [](const ChildAliveRequest& request) {
        Daemon parent(DAEMON_ANY, request.parent.c_str());
        classy_counted_ptr<ChildAliveMsg> msg(new ChildAliveMsg(request.pid, request.hang_time, request.tries,
                                                                request.lock_wait_fraction, request.blocking));
        // One value limits both each socket operation and the whole delivery, so retries do not
        // extend the total time allowed.
        msg->setDeadlineSeconds(request.timeout);
        msg->setTimeout(request.timeout);
        if (request.udp_allowed && parent.acceptsUdpCommands()) {
            msg->setStreamType(2);
            parent.sendMsg(msg.get());
            return ChildAliveOutcome::kPending;
        }
        msg->setStreamType(3);
        if (!request.blocking) {
            parent.sendMsg(msg.get());
            // A non-blocking send may finish before sendMsg returns. Anything else is reported as
            // pending, including a failed first try whose retry is already scheduled.
            return msg->deliveryStatus() == DCMsg::STATUS_DELIVERED ? ChildAliveOutcome::kDelivered
                                                                    : ChildAliveOutcome::kPending;
        }
        parent.sendMessageAndWait(msg.get());
        // The retries have run inside the call, so a status other than delivered is final here.
        return msg->deliveryStatus() == DCMsg::STATUS_DELIVERED ? ChildAliveOutcome::kDelivered
                                                                : ChildAliveOutcome::kFailed;
    };
    set_framework_services(services);
}
