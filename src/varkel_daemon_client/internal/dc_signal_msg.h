// DC_RAISESIGNAL as a message: DCSignalMsg carries the target pid and the
// framework signal, and logs its own outcome.  Send_Signal_NoWait starts a
// delivery through the framework's core and returns; the messaging slot of
// the framework (installed with install_framework_message_service) sends
// the blocking form.
#ifndef VARKEL_DAEMON_CLIENT_DC_SIGNAL_MSG_H
#define VARKEL_DAEMON_CLIENT_DC_SIGNAL_MSG_H

#include "varkel_daemon_client/dc_message.h"

class DaemonCore;
struct SignalRoute;

class DCSignalMsg : public DCMsg {
public:
    DCSignalMsg(int pid, int sig);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    void markSucceeded(DCMessenger* messenger) override;
    void markFailed(DCMessenger* messenger) override;

    int thePid() const { return pid_; }
    int theSignal() const { return signal_; }
    bool messengerDelivery() const { return messenger_delivery_; }
    void messengerDelivery(bool flag) { messenger_delivery_ = flag; }

private:
    int pid_;
    int signal_;
    bool messenger_delivery_ = false;
};

// The common core: the framework decides; a message along a route goes out
// through a messenger, waiting unless `non_blocking`.
bool Send_Signal(DaemonCore& dc, const classy_counted_ptr<DCSignalMsg>& msg, bool non_blocking);
// Starts the delivery; the message's own operations report the outcome.
void Send_Signal_NoWait(DaemonCore& dc, const classy_counted_ptr<DCSignalMsg>& msg);
// Sends the message along the route (the framework's messaging slot).
bool send_signal_along(const classy_counted_ptr<DCSignalMsg>& msg, const SignalRoute& route, bool non_blocking);

#endif
