// DCSignalMsg and the message side of Send_Signal (dc_signal_msg.h).
#include "varkel_daemon_client/internal/dc_signal_msg.h"

#include "platform/process_control.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/tables/command_numbers.h"

// Delivers a signal to a process, as a DC_RAISESIGNAL message when the daemon core cannot settle
// it alone. Send_Signal asks signalCore first: 1 means done, 2 means send the message along the
// returned route, and other values mean failure. send_signal_along then picks the transport and
// sends with or without waiting. Send_Signal_NoWait runs the sent or failed callback itself when
// no messenger took the message over.
DCSignalMsg::DCSignalMsg(int pid, int sig) : DCMsg(DC_RAISESIGNAL), pid_(pid), signal_(sig) {}

bool DCSignalMsg::encodeBody(DCMessenger*, Sock* sock) {
    if (sock->code(signal_)) return true;
    onSocketFailed(sock);
    return false;
}

// One body serves both directions because code() writes or reads according to the mode the socket
// is in.
bool DCSignalMsg::decodeBody(DCMessenger* messenger, Sock* sock) { return encodeBody(messenger, sock); }

void DCSignalMsg::markSucceeded(DCMessenger*) {
    dprintf(D_DAEMONCORE, "Send_Signal: sent signal %d (%s) to pid %d\n", signal_, framework_signal_name(signal_),
            pid_);
}

void DCSignalMsg::markFailed(DCMessenger*) {
    dprintf(D_ALWAYS, "Send_Signal: Warning: could not send signal %d (%s) to pid %d (%s)\n", signal_,
            framework_signal_name(signal_), pid_,
            platform::process_is_alive(pid_) ? "still alive" : "no longer exists");
}

bool send_signal_along(const classy_counted_ptr<DCSignalMsg>& msg, const SignalRoute& route, bool non_blocking) {
    Daemon daemon(DAEMON_ANY, route.destination.c_str());
    // Datagrams need both a local target and one that accepts them; otherwise the stream
    // transport, type 3, is used.
    if (route.local && daemon.acceptsUdpCommands()) {
        msg->setStreamType(2);
        if (!non_blocking) msg->setTimeout(3);
    } else {
        msg->setStreamType(3);
    }
    if (!route.session_id.empty()) msg->setSecuritySessionId(route.session_id.c_str());
    dprintf(D_FULLDEBUG, "Send_Signal %d to pid %d via %s in %s mode\n", msg->theSignal(), msg->thePid(),
            msg->streamType() == 2 ? "UDP" : "TCP", non_blocking ? "nonblocking" : "blocking");
    // Must be set before sending: Send_Signal_NoWait reads it afterwards to avoid running a
    // callback that belongs to the messenger.
    msg->messengerDelivery(true);
    classy_counted_ptr<DCMsg> base(msg.get());
    if (non_blocking) {
        daemon.sendMsg(base);
        // Means handed over, not delivered; only the waiting branch can report delivery.
        return true;
    }
    daemon.sendMessageAndWait(base);
    return msg->deliveryStatus() == DCMsg::STATUS_DELIVERED;
}

bool Send_Signal(DaemonCore& dc, const classy_counted_ptr<DCSignalMsg>& msg, bool non_blocking) {
    SignalRoute route;
    switch (dc.signalCore(msg->thePid(), msg->theSignal(), route)) {
        // No message is sent here, so the status is recorded by hand for Send_Signal_NoWait to
        // find.
        case 1: msg->setOutcome(DCMsg::STATUS_DELIVERED); return true;
        case 2: return send_signal_along(msg, route, non_blocking);
        default: return false;
    }
}

void Send_Signal_NoWait(DaemonCore& dc, const classy_counted_ptr<DCSignalMsg>& msg) {
    Send_Signal(dc, msg, true);
    if (msg->messengerDelivery()) return;
    if (msg->deliveryStatus() == DCMsg::STATUS_DELIVERED) {
        msg->callOnSent(nullptr, nullptr);
    } else {
        msg->callOnSendFailed(nullptr);
    }
}
