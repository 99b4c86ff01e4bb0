// BRXClient and BRXRequestMsg (see the header).
#include "brx/brx_client.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "brx/brx_protocol.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/shared_port_endpoint.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/record/compat_lodax.h"

using namespace brx_attr;

namespace {

// Obtains a connection to a target by asking a broker to have the target connect back, and then
// puts the arrived connection into the caller's target socket. A random connect id, sent with the
// request and repeated in the arriving hello, ties the two together. Blocking mode opens its own
// listener for each broker and waits in a selector loop. Non-blocking mode sends the request as a
// message and returns; the broker's reply, the arriving command or the deadline timer then drives
// the client, which the waiting() table keeps alive. That mode ends in finish(), which clears
// m_target, so a null m_target marks a finished request.
constexpr int kNet = D_NETWORK | D_FULLDEBUG;
constexpr int kErrorCode = 6001;
constexpr int kBrokerTimeout = 20;
// Seconds a non-blocking request may wait when the target socket has no deadline of its own.
constexpr int kDefaultDeadline = 600;

int64_t now() { return clock_services().now(); }

// The clients waiting for a reverse connection on the command socket, by
// connect id.  Lives for the process; touched on the loop's thread only.
std::map<std::string, classy_counted_ptr<BRXClient>>& waiting() {
    // Allocated once and never freed, so no client is destroyed by static destructors while the
    // process exits.
    static auto* table = new std::map<std::string, classy_counted_ptr<BRXClient>>;
    return *table;
}

// One registration serves every client, because the handler is static and finds its client by
// connect id.
bool reverse_connect_handler_registered = false;

// Turns 20 random bytes into 40 hex digits; a byte of value 10 becomes "0a", so the length is
// fixed. An empty result means that no random bytes were to be had, and
// request_reverse_connection() refuses to go on with it.
std::string new_connect_id() {
    unsigned char* bytes = Varkel_Crypt_Base::randomKeyBytes(20);
    if (!bytes) return std::string();
    std::string id;
    char hex[3];
    for (int i = 0; i < 20; ++i) {
        snprintf(hex, sizeof hex, "%02x", bytes[i]);
        id += hex;
    }
    free(bytes);
    return id;
}

// Succeeds only if the message ends right after the record. The socket stays in receiving mode.
bool read_record(ReliSock& sock, compat_lodax::Lodax& record) {
    sock.decode();
    return getLodax(&sock, record) && sock.end_of_message();
}

}  // namespace

// ---------------------------------------------------------------- BRXRequestMsg

BRXRequestMsg::BRXRequestMsg(const compat_lodax::Lodax& request) : LodaxMsg(BRX_REQUEST, request) {}

BRXRequestMsg::~BRXRequestMsg() = default;

bool BRXRequestMsg::encodeBody(DCMessenger*, Sock* sock) {
    if (brx_put_record(sock, getMsgRecord())) return true;
    onSocketFailed(sock);
    return false;
}

// The same message object now waits for the broker's answer on the same socket, so the socket must
// stay open. The reply ends up in the message's record, where ResultsHandler() looks for the
// result.
DCMsg::MessageClosureEnum BRXRequestMsg::onSent(DCMessenger* messenger, Sock* sock) {
    messenger->awaitReply(classy_counted_ptr<DCMsg>(this), sock);
    return CLOSURE_CONTINUE;
}

// ---------------------------------------------------------------- BRXClient

BRXClient::BRXClient(const char* broker_contacts, ReliSock& target)
    : m_brx_contacts(broker_contacts ? broker_contacts : ""),
      m_contacts(broker_contacts, " "),
      m_target(&target),
      m_target_description(target.peer_text()),
      m_connect_id(new_connect_id()) {
    // Clients given the same list start at different brokers, which spreads the requests. The
    // order is then fixed for the life of this client.
    m_contacts.shuffle();
}

// The object may go only when no counted pointer refers to it. For non-blocking use it must live
// on the heap, since the waiting() table takes such a pointer.
BRXClient::~BRXClient() { VARKEL_ASSERT_AS(refCount() == 0, "m_ref_count == 0"); }

size_t BRXClient::waiting_clients() { return waiting().size(); }

// Moves the list's cursor and leaves it at the start, so a call in the middle of a request would
// make the request begin again with the first contact.
std::string BRXClient::contact_order() {
    std::string order;
    m_contacts.rewind();
    while (const char* contact = m_contacts.next()) {
        if (!order.empty()) order += " ";
        order += contact;
    }
    m_contacts.rewind();
    return order;
}

// The name is for the broker to show. With DaemonCore the public command address follows after a
// space; if there is none yet, only the space is added.
std::string BRXClient::request_name() const {
    SubsystemInfo* me = get_mySubSystem();
    std::string name = me->getLocalName(me->getName());
    if (daemon_core_instance) {
        const char* own = daemon_core_instance->publicCommandSinful();
        name += " ";
        name += own ? own : "";
    }
    return name;
}

// With an error stack the text goes there, and to the log only on always_log; without one it is
// always logged, so no failure goes unnoticed.
void BRXClient::report(ErrorStack* errstack, const std::string& text, bool always_log) {
    if (errstack) errstack->pushEntry("BRXClient", kErrorCode, text.c_str());
    if (!errstack || always_log) dprintf(D_ALWAYS, "BRXClient: %s\n", text.c_str());
}

// Goes on from the list's cursor, so each contact is offered once until someone rewinds. Malformed
// contacts are skipped, not fatal: with one bad and one good entry, the good one is returned.
// m_brx_address remembers the choice for the log lines of ResultsHandler().
bool BRXClient::next_contact(std::string& address, std::string& brxid, ErrorStack* errstack) {
    while (const char* contact = m_contacts.next()) {
        if (split_brx_contact(contact, address, brxid, m_target_description.c_str())) {
            m_brx_address = address;
            return true;
        }
        if (errstack) {
            errstack->pushEntryf("BRXClient", kErrorCode, "Bad BRX contact '%s' when connecting to %s.", contact,
                                 m_target_description.c_str());
        }
    }
    return false;
}

bool BRXClient::request_reverse_connection(ErrorStack* errstack, bool non_blocking) {
    // An empty id would match any hello that carries none, so no request is made with it.
    if (m_connect_id.empty()) {
        report(errstack, "no random connect id could be made for a reversed connection to " + m_target_description,
               true);
        return false;
    }
    if (!non_blocking) return request_blocking(errstack);
    if (!daemon_core_instance) {
        dprintf(D_ALWAYS, "Can't do non-blocking BRX reverse connection without DaemonCore!\n");
        return false;
    }
    // Must come before try_next_contact(), whose failure paths run finish(), and that ends the
    // pending state again.
    m_target->enter_reverse_connect_pending();
    m_contacts.rewind();
    return try_next_contact();
}

// ---------------------------------------------------------------- blocking mode

bool BRXClient::request_blocking(ErrorStack* errstack) {
    // Tries the brokers in turn. A failure at one broker leads to the next, but give_up reports
    // trouble on this side, such as no listener, which another broker would not cure.
    m_contacts.rewind();
    std::string address, brxid;
    while (next_contact(address, brxid, errstack)) {
        bool give_up = false;
        if (try_contact_blocking(address, brxid, errstack, give_up)) return true;
        if (give_up) return false;
    }
    return false;
}

bool BRXClient::try_contact_blocking(const std::string& address, const std::string& brxid, ErrorStack* errstack,
                                     bool& give_up) {
    std::unique_ptr<SharedPortEndpoint> endpoint;
    std::unique_ptr<ReliSock> listener;
    std::string return_address;
    // Exactly one of endpoint and listener is set from here on: the endpoint when connections
    // arrive through the shared port, otherwise a listener on a port of its own.
    if (SharedPortEndpoint::use_shared_port(nullptr)) {
        endpoint = std::make_unique<SharedPortEndpoint>();
        endpoint->reconfig();
        const char* remote = endpoint->create_pipe() ? endpoint->remote_address() : nullptr;
        if (!remote || !*remote) {
            report(errstack,
                   std::string(endpoint->listening() ? "Failed to get remote address for shared port endpoint for "
                                                       "reversed connection from "
                                                     : "Failed to create shared port endpoint for reversed "
                                                       "connection from ") +
                       m_target_description + ".",
                   true);
            give_up = true;
            return false;
        }
        return_address = remote;
    } else {
        // The broker's address is parsed only for its protocol, so that the listener uses the same
        // address family. An address that does not parse rules out this broker alone, hence no
        // give_up.
        varkel_sockaddr broker_addr;
        if (!broker_addr.from_sinful(brx_bracketed(address).c_str())) {
            dprintf(D_FULLDEBUG, "Failed to generate varkel_sockaddr from faked sinful '%s', ignoring this broker.\n",
                    brx_bracketed(address).c_str());
            return false;
        }
        listener = std::make_unique<ReliSock>();
        if (!listener->listen(static_cast<int>(broker_addr.protocol_kind()), 0)) {
            report(errstack, "Failed to listen for reversed connection from " + m_target_description + ".", true);
            give_up = true;
            return false;
        }
        const char* own = listener->public_contact_text();
        return_address = own ? own : "";
    }

    compat_lodax::Lodax request;
    request.AssignValue(kBrxId, brxid.c_str());
    // The claim id field carries the connect id; the target must send it back under the same name
    // in its hello.
    request.AssignValue(kClaimId, m_connect_id.c_str());
    request.AssignValue(kName, request_name().c_str());
    request.AssignValue(kMyAddress, return_address.c_str());
    dprintf(kNet, "BRXClient: requesting reverse connection to %s via BRX server %s#%s; I am listening at %s.\n",
            m_target_description.c_str(), address.c_str(), brxid.c_str(), return_address.c_str());

    Daemon broker(DAEMON_COLLECTOR, brx_bracketed(address).c_str());
    m_broker_sock.reset(
        static_cast<ReliSock*>(broker.startCommand(BRX_REQUEST, Daemon::kTcp, kBrokerTimeout, errstack)));
    if (!m_broker_sock) return false;
    m_broker_sock->encode();
    if ((!brx_put_record(m_broker_sock.get(), request) || !m_broker_sock->end_of_message()) && errstack) {
        errstack->pushEntryf("BRXClient", kErrorCode, "Failed to write request to BRX server %s.", address.c_str());
    }

    // The wait is the smaller of the target's timeout and the time left to its deadline, where a
    // timeout of 0 means none. A timeout of 20 with 5 seconds left gives 5, no timeout with 300
    // left gives 300, and a deadline already past still gives 1. With neither, give_up_at is 0 and
    // the wait has no limit.
    int limit = m_target->timeout_value();
    const time_t deadline = m_target->deadline_at();
    if (deadline) {
        const int64_t left = deadline - now();
        if (left < limit || limit == 0) limit = static_cast<int>(left < 1 ? 1 : left);
    }
    const int64_t give_up_at = limit > 0 ? now() + limit : 0;
    // The broker's reply and the reversed connection may come in either order, so both are
    // watched. After a good reply the broker's socket is left out; if the broker then closed it,
    // it would stay readable and wake the loop without end.
    bool watch_broker = true;
    for (;;) {
        Selector selector;
        if (listener) selector.add_fd(listener->get_file_desc(), Selector::IO_READ);
        if (endpoint) endpoint->AddListenerToSelector(selector);
        if (watch_broker) selector.add_fd(m_broker_sock->get_file_desc(), Selector::IO_READ);
        if (!listener && !endpoint && !watch_broker) return false;
        // 0 waits without limit, a positive value is the time left, and -1 means that time is up
        // and the selector is not run at all. It is worked out anew in each pass, so a stray
        // wakeup does not extend the total.
        int64_t wait = 0;
        if (give_up_at) {
            wait = give_up_at - now();
            if (wait <= 0)
                wait = -1;
            else
                selector.set_wait(static_cast<long>(wait));
        }
        if (wait >= 0) selector.execute();
        if (wait < 0 || selector.expired()) {
            report(nullptr,
                   "Timed out waiting for response after requesting reversed connection from " + m_target_description +
                       " brxid " + brxid + " via BRX server " + address + ".",
                   true);
            if (endpoint) endpoint->RemoveListenerFromSelector(selector);
            return false;
        }
        // Readiness is read before the endpoint is taken out of the selector. The selector lives
        // for one pass only, so the endpoint is added and removed in every pass.
        const bool listener_ready = listener && selector.fd_ready(listener->get_file_desc(), Selector::IO_READ);
        const bool endpoint_ready = endpoint && endpoint->CheckListenerReady(selector);
        if (endpoint) endpoint->RemoveListenerFromSelector(selector);
        // Looked at before the broker's reply, so a connection that has arrived counts even if the
        // broker reports failure in the same pass. An arrival that fails the hello check is
        // dropped and the wait goes on.
        if ((listener_ready || endpoint_ready) && accept_reverse_connection(listener.get(), endpoint.get())) {
            return true;
        }
        if (watch_broker && selector.fd_ready(m_broker_sock->get_file_desc(), Selector::IO_READ)) {
            watch_broker = false;
            if (!read_broker_reply(*m_broker_sock, address, errstack)) return false;
        }
    }
}

bool BRXClient::read_broker_reply(ReliSock& broker, const std::string&, ErrorStack* errstack) {
    compat_lodax::Lodax reply;
    if (!read_record(broker, reply)) {
        report(errstack,
               std::string("Failed to read response from BRX server ") + broker.peer_text() +
                   " when requesting reversed connection to " + m_target_description,
               true);
        return false;
    }
    // A reply that lacks the result attribute counts as a refusal. Success settles only the
    // broker's part; the caller must still wait for the connection itself.
    bool result = false;
    reply.LookupBoolValue(kResult, result);
    if (result) {
        dprintf(kNet,
                "BRXClient: received 'success' in reply from BRX server %s in response to request for reversed "
                "connection to %s\n",
                broker.peer_text(), m_target_description.c_str());
        return true;
    }
    std::string error;
    reply.LookupString(kErrorString, error);
    report(errstack,
           std::string("received failure message from BRX server ") + broker.peer_text() +
               " in response to request for reversed connection to " + m_target_description + ": " + error,
           true);
    return false;
}

bool BRXClient::accept_reverse_connection(ReliSock* listener, SharedPortEndpoint* endpoint) {
    ReliSock arrived;
    // Bounds the read of the hello, so a peer that connects and then says nothing cannot hold the
    // caller for ever.
    arrived.timeout(m_target->timeout_value() > 0 ? m_target->timeout_value() : kBrokerTimeout);
    if (endpoint) {
        endpoint->DoListenerAccept(&arrived);
        // Success of the accept is judged by the state of the socket.
        if (arrived.state() != Sock::sock_connect) {
            dprintf(D_ALWAYS,
                    "BRXClient: failed to accept() reversed connection via shared port (intended target is %s)\n",
                    m_target_description.c_str());
            return false;
        }
    } else if (!listener->accept(arrived)) {
        dprintf(D_ALWAYS, "BRXClient: failed to accept() reversed connection (intended target is %s)\n",
                m_target_description.c_str());
        return false;
    }
    // No DaemonCore dispatches commands in this mode, so the command number in front of the hello
    // is read here.
    int command = 0;
    compat_lodax::Lodax hello;
    arrived.decode();
    if (!arrived.code(command) || !getLodax(&arrived, hello) || !arrived.end_of_message()) {
        dprintf(D_ALWAYS,
                "BRXClient: failed to read hello message from reversed connection %s (intended target is %s)\n",
                arrived.peer_text(), m_target_description.c_str());
        return false;
    }
    std::string connect_id;
    hello.LookupString(kClaimId, connect_id);
    // Whoever reaches the listener gets this far. Only the right command together with this
    // client's own id marks the connection that was asked for.
    if (command != BRX_REVERSE_CONNECT || connect_id != m_connect_id) {
        dprintf(D_ALWAYS, "BRXClient: invalid hello message from reversed connection %s (intended target is %s)\n",
                arrived.peer_text(), m_target_description.c_str());
        return false;
    }
    dprintf(kNet, "BRXClient: received reversed connection %s (intended target is %s)\n", arrived.peer_text(),
            m_target_description.c_str());
    // Blocking mode has not entered the pending state before; it is entered and left at once
    // because leaving it is the step that hands the connection to the target. This must happen
    // before the local socket is destroyed on return.
    m_target->enter_reverse_connect_pending();
    m_target->exit_reverse_connect_pending(&arrived);
    return true;
}

// ---------------------------------------------------------------- non-blocking mode

bool BRXClient::try_next_contact() {
    DaemonCore* dc = daemon_core_instance;
    // Done on first use, and before any request goes out that could bring a connection back.
    if (!reverse_connect_handler_registered) {
        reverse_connect_handler_registered = true;
        dc->Register_CommandHandler(BRX_REVERSE_CONNECT, "BRX_REVERSE_CONNECT",
                                    &BRXClient::ReverseConnectCommandHandler, "BRXClient::ReverseConnectCommandHandler",
                                    nullptr, ALLOW, D_COMMAND);
    }
    // The timer fires one second past the deadline: with 100 seconds left the delay is 101. A
    // negative delay is raised to 0, since the cast to unsigned would make it enormous.
    // leave_waiting() cancels the timer between brokers; a target without a deadline therefore
    // gets a new 600 seconds for each broker, while a real deadline stays where it is.
    if (m_deadline_timer == -1) {
        const time_t deadline = m_target->deadline_at() ? m_target->deadline_at() : now() + kDefaultDeadline;
        int64_t delay = deadline + 1 - now();
        if (delay < 0) delay = 0;
        m_deadline_timer = dc->Register_Timer(static_cast<unsigned>(delay),
                                              static_cast<TimerHandlerMethod>(&BRXClient::DeadlineExpired),
                                              "BRXClient::DeadlineExpired", this);
    }
    // This reference keeps the client alive while nobody calls it. It is entered before the
    // request is sent, so that the id can be found however soon the connection arrives.
    waiting().emplace(m_connect_id, classy_counted_ptr<BRXClient>(this));

    std::string address, brxid;
    if (!next_contact(address, brxid, nullptr)) {
        dprintf(D_ALWAYS,
                "BRXClient: no more BRX servers to try for requesting reversed connection to %s; giving up.\n",
                m_target_description.c_str());
        // finish() drops the table's reference, which may be the last one besides the caller's, so
        // no member is used after it.
        finish(nullptr);
        return false;
    }
    const char* own = dc->publicCommandSinful();
    if (!own || !*own) {
        // The connection cannot come back without an address to come to.
        dprintf(D_ALWAYS, "BRXClient: this daemon has no command address for a reversed connection to %s.\n",
                m_target_description.c_str());
        finish(nullptr);
        return false;
    }
    Sinful return_sinful(own);
    std::string return_address = own;
    // A return address that itself names a broker would send the target through a broker to get
    // back here. The broker part is removed and the plain address is offered instead.
    if (return_sinful.getBRXContact()) {
        dprintf(D_ALWAYS,
                "BRXClient: WARNING: trying to connect to %s via BRX, but this appears to be a connection from one "
                "private network to another, which is not supported by BRX.  Either that, or you have not "
                "configured the private network name to be the same in these two networks when it really should "
                "be.  Assuming the latter.\n",
                m_target_description.c_str());
        return_sinful.setBrokerContact(nullptr);
        return_address = return_sinful.asText() ? return_sinful.asText() : "";
    }
    dprintf(kNet,
            "BRXClient: requesting reverse connection to %s via BRX server %s#%s; I am listening on my command "
            "socket %s.\n",
            m_target_description.c_str(), address.c_str(), brxid.c_str(), return_address.c_str());

    compat_lodax::Lodax request;
    request.AssignValue(kBrxId, brxid.c_str());
    request.AssignValue(kClaimId, m_connect_id.c_str());
    request.AssignValue(kName, request_name().c_str());
    request.AssignValue(kMyAddress, return_address.c_str());
    classy_counted_ptr<BRXRequestMsg> msg(new BRXRequestMsg(request));
    // Kept so that finish() can cancel the callback if the request ends before the broker has
    // answered.
    m_pending_cb = new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&BRXClient::ResultsHandler), this);
    msg->attachCallback(m_pending_cb);
    // Seconds from now, not a point in time. Without a deadline on the target, the client's timer
    // is the limit.
    if (m_target->deadline_at()) msg->setDeadlineSeconds(static_cast<int>(m_target->deadline_at() - now()));

    auto broker = std::make_shared<Daemon>(DAEMON_COLLECTOR, brx_bracketed(address).c_str());
    const char* broker_addr = broker->addr();
    // The broker is this very process. The request goes through a connected socket pair, and its
    // far end is dispatched as if the command had come over the network.
    if (broker_addr && Sinful(broker_addr).refersToThisProcess(Sinful(return_address.c_str()))) {
        dprintf(kNet, "BRXClient: sending request to self.\n");
        auto near_end = std::make_shared<ReliSock>();
        auto* far_end = new ReliSock;
        if (!near_end->make_connected_socket_pair(*far_end)) {
            dprintf(D_ALWAYS, "BRXClient: connect_socket_pair() failed.\n");
            delete far_end;
            // Nothing was sent, so the callback would never run by itself. ResultsHandler() is
            // called directly, finds the message undelivered and moves on to the next broker. The
            // local pointer keeps the callback alive while the handler clears m_pending_cb.
            classy_counted_ptr<DCMsgCallback> cb = m_pending_cb;
            ResultsHandler(cb.get());
            return false;
        }
        classy_counted_ptr<DCMessenger> messenger(new DCMessenger(std::shared_ptr<Sock>(near_end)));
        // The request is written first, so that the handler behind DispatchCommand() finds it at
        // the far end.
        messenger->encodeAndSend(classy_counted_ptr<DCMsg>(msg.get()), near_end.get());
        dc->DispatchCommand(BRX_REQUEST, far_end, true, true, 0, 0);
    } else {
        broker->sendMsg(classy_counted_ptr<DCMsg>(msg.get()));
    }
    return true;
}

void BRXClient::ResultsHandler(DCMsgCallback* cb) {
    VARKEL_ASSERT_AS(cb != nullptr, "cb");
    // leave_waiting() below drops the table's reference, and the client must last until this
    // function returns.
    classy_counted_ptr<BRXClient> hold(this);
    m_pending_cb = nullptr;
    // Finished already (the connection came, or the caller gave up).
    if (!m_target) return;
    auto* msg = static_cast<BRXRequestMsg*>(cb->getMessage());
    if (msg && msg->deliveryStatus() == DCMsg::STATUS_DELIVERED) {
        bool result = false;
        // On success the client stays in the table and its timer keeps running; the arriving
        // command or the deadline ends the request.
        msg->getMsgRecord().LookupBoolValue(kResult, result);
        if (result) {
            dprintf(kNet,
                    "BRXClient: received 'success' in reply from BRX server %s in response to (non-blocking) "
                    "request for reversed connection to %s\n",
                    m_brx_address.c_str(), m_target_description.c_str());
            return;
        }
        std::string error;
        msg->getMsgRecord().LookupString(kErrorString, error);
        dprintf(D_ALWAYS,
                "BRXClient:received failure message from BRX server %s in response to (non-blocking) request for "
                "reversed connection to %s: %s\n",
                m_brx_address.c_str(), m_target_description.c_str(), error.c_str());
    }
    // The target stays pending while the next broker is tried, and try_next_contact() enters the
    // client and its timer again. The connect id does not change, so a late connection arranged by
    // an earlier broker is still accepted.
    leave_waiting();
    try_next_contact();
}

int BRXClient::ReverseConnectCommandHandler(Service*, int cmd, Stream* stream) {
    VARKEL_ASSERT_AS(cmd == BRX_REVERSE_CONNECT, "cmd == BRX_REVERSE_CONNECT");
    compat_lodax::Lodax msg;
    auto* sock = static_cast<ReliSock*>(stream);
    if (!read_record(*sock, msg)) {
        dprintf(D_ALWAYS, "BRXClient: failed to read reverse connection message from %s.\n", sock->peer_text());
        return 0;
    }
    std::string connect_id;
    msg.LookupString(kClaimId, connect_id);
    auto it = waiting().find(connect_id);
    // Reached also when a connection arrives late or a second time, since a finished client has
    // left the table.
    if (it == waiting().end()) {
        dprintf(D_ALWAYS, "BRXClient: failed to find requested connection id %s.\n", connect_id.c_str());
        return 0;
    }
    // A counted copy is needed because finish() erases the table entry that the iterator points
    // to.
    classy_counted_ptr<BRXClient> client = it->second;
    client->finish(sock);
    // finish() has taken the socket over and deleted it, so the caller must not touch the stream
    // again.
    return STREAM_KEPT;
}

void BRXClient::leave_waiting() {
    if (m_deadline_timer != -1 && daemon_core_instance) daemon_core_instance->Cancel_TimerCallback(m_deadline_timer);
    m_deadline_timer = -1;
    waiting().erase(m_connect_id);
}

// Ends a non-blocking request exactly once. It owns the arrived socket; null means failure, and
// the target learns of it in the same way as of success. The local reference keeps the client
// alive, since the steps below may drop all others.
void BRXClient::finish(ReliSock* arrived) {
    classy_counted_ptr<BRXClient> hold(this);
    VARKEL_ASSERT_AS(m_target != nullptr, "m_target_sock");
    if (arrived) {
        dprintf(kNet, "BRXClient: received reversed (non-blocking) connection %s (intended target is %s)\n",
                arrived->peer_text(), m_target_description.c_str());
    }
    ReliSock* target = m_target;
    // Cleared before any outside code runs: if the socket handler or the cancelled callback leads
    // back here, abort_request() and ResultsHandler() see a finished request and do nothing.
    m_target = nullptr;
    target->exit_reverse_connect_pending(arrived);
    delete arrived;
    // Wakes the code that waits on the target, on success and on failure alike. That handler may
    // dispose of the target, so it is not used afterwards.
    if (daemon_core_instance) daemon_core_instance->CallSocketHandler(target, false);
    if (m_pending_cb) {
        classy_counted_ptr<DCMsgCallback> cb = m_pending_cb;
        m_pending_cb = nullptr;
        // The broker's answer is no longer wanted. The member is cleared first, and the local
        // pointer keeps the callback alive during the call.
        cb->cancelPending(true);
    }
    if (m_deadline_timer != -1 && daemon_core_instance) daemon_core_instance->Cancel_TimerCallback(m_deadline_timer);
    m_deadline_timer = -1;
    waiting().erase(m_connect_id);
}

void BRXClient::DeadlineExpired() {
    dprintf(D_ALWAYS, "BRXClient: deadline expired for reverse connection to %s.\n", m_target_description.c_str());
    // The timer has just fired; forgetting its id keeps finish() from cancelling it.
    m_deadline_timer = -1;
    abort_request();
}

void BRXClient::abort_request() {
    // Does nothing once the request has finished, so a repeated call has no effect.
    if (m_target) finish(nullptr);
}
