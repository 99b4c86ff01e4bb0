// BRXListener and BRXListenerList (see the header).
#include "brx/internal/brx_listener.h"

#include <cstring>

#include "brx/brx_protocol.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_table.h"
#include "varkel_utils/tables/version_stamp.h"

using namespace brx_attr;

namespace {

constexpr int kListenerNet = D_NETWORK | D_FULLDEBUG;
// Shared by the broker connect, the command start, reads from the broker and the connect to a
// requesting client.
constexpr int kListenerBrokerTimeout = 300;
// Lowest positive interval that apply_configuration accepts. A setting of 0 is not raised to it,
// because 0 turns heartbeats off.
constexpr int kMinimumHeartbeat = 30;
constexpr const char* kTemporarySession = "USE_TMP_SEC_SESSION";

int64_t listener_now() { return clock_services().now(); }

std::string own_name() {
    SubsystemInfo* me = get_mySubSystem();
    std::string name = me->getLocalName(me->getName());
    name += " ";
    const char* address = daemon_core_instance ? daemon_core_instance->publicCommandSinful() : nullptr;
    name += address ? address : "";
    return name;
}

}  // namespace

// A null address is stored as an empty string.
BRXListener::BRXListener(const char* broker_address) : m_address(broker_address ? broker_address : "") {}

// The daemon core holds the socket and both timers with pointers to this object, so their
// registrations must go before the memory does. A pending connect or reverse connection holds a
// reference, so its callback does not outlive the listener.
BRXListener::~BRXListener() {
    DaemonCore* dc = daemon_core_instance;
    if (m_sock && dc) dc->Cancel_Socket(m_sock.get());
    m_sock.reset();
    if (dc && m_reconnect_timer != -1) dc->Cancel_TimerCallback(m_reconnect_timer);
    stop_heartbeat();
}

// Takes a changed interval: 10 becomes 30, and 0 stays 0. Before the first connection the value is
// just stored, and connection_established starts the timer with it. After that the running timer
// is rescheduled here.
void BRXListener::apply_configuration() {
    int interval = param_get_int("BRX_HEARTBEAT_INTERVAL", 300, 0);
    if (interval == m_heartbeat_interval) return;
    if (interval > 0 && interval < kMinimumHeartbeat) {
        dprintf(D_ALWAYS, "BRXListener: using minimum heartbeat interval of %ds\n", kMinimumHeartbeat);
        interval = kMinimumHeartbeat;
    }
    m_heartbeat_interval = interval;
    if (m_heartbeat_initialized) schedule_heartbeat();
}

// Starts a registration unless one is done, under way or waiting for the retry timer. Without a
// connection, a non-blocking call starts one and returns false; connect_callback then calls this
// again, and with the socket in place the record is written. A non-blocking true therefore means
// that the request was sent, or that the listener was registered already.
bool BRXListener::register_with_broker(bool blocking) {
    if (m_waiting_for_connect || m_reconnect_timer != -1 || m_waiting_for_registration || m_registered) {
        return m_registered;
    }
    compat_lodax::Lodax msg;
    msg.AssignValue(kCommand, BRX_REGISTER);
    // After a lost connection the listener presents the id and cookie from its last registration
    // reply. on_disconnected leaves both in place for this.
    if (!m_brx_contact.empty()) {
        msg.AssignValue(kBrxId, m_brx_contact.c_str());
        msg.AssignValue(kClaimId, m_reconnect_cookie.c_str());
    }
    msg.AssignValue(kName, own_name().c_str());
    if (!SendMsgToBRX(msg, blocking)) return false;
    m_waiting_for_registration = true;
    // One message is read, and it need not be the reply: a heartbeat makes read_from_broker return
    // true with m_registered still false. The call then returns false, and HandleBRXMsg picks up
    // the reply later.
    if (blocking) return read_from_broker() && m_registered;
    return true;
}

// Writes on the existing connection, or opens one if the message is a registration. Other commands
// do not open a connection, so the registration is the first record the broker gets on a new one.
bool BRXListener::SendMsgToBRX(const compat_lodax::Lodax& msg, bool blocking) {
    if (m_sock) return write_to_broker(msg);
    int command = -1;
    msg.LookupIntValue(kCommand, command);
    if (command != BRX_REGISTER) {
        dprintf(D_ALWAYS, "BRXListener: no connection to BRX server %s when trying to send command %d\n",
                m_address.c_str(), command);
        return false;
    }
    // Kept in a member because the asynchronous command is still running when this method returns.
    m_broker = std::make_shared<Daemon>(DAEMON_COLLECTOR, brx_bracketed(m_address).c_str());
    if (blocking) {
        Sock* sock = m_broker->startCommand(BRX_REGISTER, Daemon::kTcp, kListenerBrokerTimeout, nullptr, nullptr, false,
                                            kTemporarySession);
        if (!sock) {
            // There is no socket to drop here; the call is made to arm the retry timer.
            on_disconnected();
            return false;
        }
        m_sock.reset(static_cast<ReliSock*>(sock));
        connection_established();
        return write_to_broker(msg);
    }
    if (is_debug_level_wanted(D_COMMAND)) {
        const char* addr = m_broker->addr();
        dprintf(D_COMMAND, "BRXListener::SendMsgToBRX(%s,...) making non-blocking connection to %s\n",
                command_name(command), addr ? addr : "NULL");
    }
    Sock* sock = m_broker->makeConnectedSocket(Daemon::kTcp, kListenerBrokerTimeout, 0, nullptr, true);
    if (!sock) {
        on_disconnected();
        return false;
    }
    m_sock.reset(static_cast<ReliSock*>(sock));
    // The flag and the reference are set before beginCommandAsync because connect_callback undoes
    // both. Setting them afterwards would go wrong if the callback ran inside that call.
    m_waiting_for_connect = true;
    incRefCount();
    m_broker->beginCommandAsync(BRX_REGISTER, sock, kListenerBrokerTimeout, nullptr, &BRXListener::connect_callback,
                                this, nullptr, false, kTemporarySession);
    // The registration goes out from the callback once connected.
    return false;
}

// Refuses quietly when there is no connection or the connect is still under way. A failed write
// goes through on_disconnected, which destroys m_sock, so callers must not use the socket after a
// false return.
bool BRXListener::write_to_broker(const compat_lodax::Lodax& msg) {
    if (!m_sock || m_waiting_for_connect) return false;
    m_sock->encode();
    if (brx_put_record(m_sock.get(), msg) && m_sock->end_of_message()) return true;
    on_disconnected();
    return false;
}

void BRXListener::connect_callback(bool success, Sock* sock, ErrorStack*, void* data) {
    auto* self = static_cast<BRXListener*>(data);
    // Cleared first: while it is set, register_with_broker returns early and on_disconnected does
    // nothing, so neither branch below would work.
    self->m_waiting_for_connect = false;
    VARKEL_ASSERT_AS(self->m_sock.get() == sock, "self->m_sock == sock");
    if (success) {
        VARKEL_ASSERT_AS(self->m_sock->state() == Sock::sock_connect, "self->m_sock->is_connected()");
        self->connection_established();
        self->register_with_broker(false);
    } else {
        // The socket is dropped here because it was not yet registered with the daemon core;
        // connection_established does that on success. on_disconnected then finds no socket to
        // cancel and goes on to arm the retry.
        self->m_sock.reset();
        self->on_disconnected();
    }
    // May be the last reference.
    self->decRefCount();
}

void BRXListener::connection_established() {
    int rc = daemon_core_instance->Register_Socket(m_sock.get(), m_sock->peer_text(),
                                                   static_cast<SocketHandlerMethod>(&BRXListener::HandleBRXMsg),
                                                   "BRXListener::HandleBRXMsg", this, ALLOW);
    VARKEL_ASSERT_AS(rc >= 0, "rc >= 0");
    // Must come before schedule_heartbeat, which computes the delay from it. A time left over from
    // an earlier connection, say 1000 seconds old with an interval of 300, would give a delay of 0
    // instead of 300.
    m_last_contact_from_broker = listener_now();
    schedule_heartbeat();
}

// Common end of the failure paths: drops the socket, resets the state and arms one retry timer. A
// repeated call finds the timer set and adds no second one. The broker contact is kept, so
// contact_string goes on listing it during the outage.
void BRXListener::on_disconnected() {
    DaemonCore* dc = daemon_core_instance;
    // A connect under way still owns the socket; its callback comes back here.
    if (m_waiting_for_connect) return;
    if (m_sock) {
        if (dc) dc->Cancel_Socket(m_sock.get());
        m_sock.reset();
    }
    // Both flags must be down before the retry, or register_with_broker would return without
    // sending anything.
    m_waiting_for_registration = false;
    m_registered = false;
    stop_heartbeat();
    if (m_reconnect_timer != -1 || !dc) return;
    const int delay = param_get_int("BRX_RECONNECT_TIME", 60, 0);
    dprintf(D_ALWAYS, "BRXListener: connection to BRX server %s failed; will try to reconnect in %d seconds.\n",
            m_address.c_str(), delay);
    m_reconnect_timer =
        dc->Register_Timer(static_cast<unsigned>(delay), static_cast<TimerHandlerMethod>(&BRXListener::ReconnectTime),
                           "BRXListener::ReconnectTime", this);
    VARKEL_ASSERT_AS(m_reconnect_timer != -1, "m_reconnect_timer != -1");
}

void BRXListener::ReconnectTime() {
    // The timer fires once and its id is now stale. Left set, it would make register_with_broker
    // return at once and keep on_disconnected from arming another retry.
    m_reconnect_timer = -1;
    register_with_broker(false);
}

// The result of the read is not needed, since failures are dealt with inside it. STREAM_KEPT
// leaves the stream to m_sock, which owns it and may already have destroyed it.
int BRXListener::HandleBRXMsg(Stream*) {
    read_from_broker();
    return STREAM_KEPT;
}

// Reads and dispatches one message, waiting up to the timeout. True means the message was handled,
// not that the listener is registered. A failed read drops the connection, while an unknown
// command is logged and the connection stays.
bool BRXListener::read_from_broker() {
    if (!m_sock) return false;
    m_sock->timeout(kListenerBrokerTimeout);
    m_sock->decode();
    compat_lodax::Lodax msg;
    if (!getLodax(m_sock.get(), msg) || !m_sock->end_of_message()) {
        dprintf(D_ALWAYS, "BRXListener: failed to receive message from BRX server %s\n", m_address.c_str());
        on_disconnected();
        return false;
    }
    m_last_contact_from_broker = listener_now();
    // Incoming traffic restarts the full interval, so a heartbeat goes out after a quiet spell and
    // not between busy messages.
    schedule_heartbeat();
    int command = -1;
    msg.LookupIntValue(kCommand, command);
    switch (command) {
        case BRX_REGISTER: return handle_registration_reply(msg);
        case BRX_REQUEST: return handle_forwarded_request(msg);
        case ALIVE: dprintf(D_FULLDEBUG, "BRXListener: received heartbeat from server.\n"); return true;
        default:
            dprintf(D_ALWAYS, "BRXListener: Unexpected message received from BRX server: %s\n",
                    brx_record_text(msg).c_str());
            return false;
    }
}

bool BRXListener::handle_registration_reply(const compat_lodax::Lodax& msg) {
    std::string contact;
    if (!msg.LookupString(kBrxId, contact)) {
        // The broker is at fault, not this daemon: drop it and come back later.
        dprintf(D_ALWAYS, "BRXListener: no brxid in registration reply: %s\n", brx_record_text(msg).c_str());
        on_disconnected();
        return false;
    }
    m_brx_contact = contact;
    // Cleared first so that a reply without a cookie does not leave the old cookie paired with the
    // new id.
    m_reconnect_cookie.clear();
    msg.LookupString(kClaimId, m_reconnect_cookie);
    dprintf(D_ALWAYS, "BRXListener: registered with BRX server %s as brxid %s\n", m_address.c_str(),
            m_brx_contact.c_str());
    m_waiting_for_registration = false;
    m_registered = true;
    // Called after the contact is stored, so anything that reads it in response gets the new id.
    if (daemon_core_instance) daemon_core_instance->daemonContactInfoChanged();
    return true;
}

// Needs the client's address, connect id and request id; if one is absent the broker connection is
// dropped and the retry timer armed. The name is optional and serves for logs and the peer text.
// True means the request was well formed: a connection that fails is reported to the broker by
// report_result.
bool BRXListener::handle_forwarded_request(const compat_lodax::Lodax& msg) {
    std::string client_address, connect_id, request_id, name;
    if (!msg.LookupString(kMyAddress, client_address) || !msg.LookupString(kClaimId, connect_id) ||
        !msg.LookupString(kRequestId, request_id)) {
        dprintf(D_ALWAYS, "BRXListener: invalid BRX request from %s: %s\n", m_address.c_str(),
                brx_record_text(msg).c_str());
        on_disconnected();
        return false;
    }
    msg.LookupString(kName, name);
    if (name.find(client_address) == std::string::npos) name += " with reverse connect address " + client_address;
    dprintf(kListenerNet, "BRXListener: received request to connect to %s, request id %s.\n", name.c_str(),
            request_id.c_str());
    start_reverse_connection(client_address, connect_id, request_id, name);
    return true;
}

// Begins a non-blocking connect to the client, which ReverseConnected completes. The hello record
// has two uses: it is sent to the client, with the connect id in it, and it is the base of the
// result sent to the broker. This method owns it until it is attached to the socket's
// registration.
void BRXListener::start_reverse_connection(const std::string& client_address, const std::string& connect_id,
                                           const std::string& request_id, const std::string& name) {
    Daemon client(DAEMON_ANY, client_address.c_str());
    Sock* sock = client.makeConnectedSocket(Daemon::kTcp, kListenerBrokerTimeout, 0, nullptr, true);
    auto* hello = new compat_lodax::Lodax;
    hello->AssignValue(kClaimId, connect_id.c_str());
    hello->AssignValue(kRequestId, request_id.c_str());
    hello->AssignValue(kMyAddress, client_address.c_str());
    if (!sock) {
        report_result(*hello, false, "failed to initiate connection");
        delete hello;
        return;
    }
    const char* peer = sock->peer_ip_text();
    // Adds the peer's address to the description unless the name already contains its IP text.
    if (!peer || name.find(peer) != std::string::npos) {
        sock->set_peer_text(name.c_str());
    } else {
        sock->set_peer_text((name + " at " + sock->peer_contact_text()).c_str());
    }
    // Keeps the listener alive while the connect is pending, even if set_brokers drops it.
    // ReverseConnected gives the reference back, or the failure branch below does.
    incRefCount();
    DaemonCore* dc = daemon_core_instance;
    int rc =
        dc->Register_Socket(sock, sock->peer_text(), static_cast<SocketHandlerMethod>(&BRXListener::ReverseConnected),
                            "BRXListener::ReverseConnected", this, ALLOW);
    if (rc < 0) {
        report_result(*hello, false, "failed to register socket for non-blocking reversed connection");
        delete hello;
        delete sock;
        decRefCount();
        return;
    }
    // The call names no socket, so it has to follow its Register_Socket directly. From here
    // ReverseConnected owns the record: it fetches it with getCurrentData and deletes it.
    rc = dc->setRegistrationData(hello);
    VARKEL_ASSERT_AS(rc, "rc");
}

// Runs when the connect has ended, well or badly. On success it sends the hello and hands the
// socket to the daemon core as if the client had connected to this daemon; otherwise it deletes
// the socket. Either way the broker is told and the record and reference are released.
int BRXListener::ReverseConnected(Stream* stream) {
    DaemonCore* dc = daemon_core_instance;
    auto* hello = static_cast<compat_lodax::Lodax*>(dc->getCurrentData());
    VARKEL_ASSERT_AS(hello != nullptr, "msg_ad");
    auto* sock = static_cast<ReliSock*>(stream);
    // The registration must end before the socket is deleted or passed on. The record was fetched
    // above, while the registration that carries it was still current.
    dc->Cancel_Socket(sock);
    const char* error = nullptr;
    bool handed_over = false;
    if (sock->state() == Sock::sock_connect) {
        int command = BRX_REVERSE_CONNECT;
        sock->encode();
        if (sock->code(command) && brx_put_record(sock, *hello) && sock->end_of_message()) {
            // The client sends its command on this connection: this end serves it.
            sock->set_client_side(false);
            handed_over = true;
        } else {
            error = "failure writing reverse connect command";
        }
    } else {
        error = "failed to connect";
    }
    // Sent before the handover and while the record still exists, since the report is a copy of
    // it.
    report_result(*hello, handed_over, error);
    delete hello;
    if (handed_over) {
        dc->HandleReqThenRelease(sock);
    } else {
        delete sock;
    }
    // May be the last reference.
    decRefCount();
    // The socket has been deleted or given away by now, so the caller must not touch it.
    return STREAM_KEPT;
}

// Returns the hello record to the broker with the result added, so the request id in it identifies
// the request. If the broker connection is gone the report is dropped, and a reverse connection
// already made still goes ahead.
void BRXListener::report_result(const compat_lodax::Lodax& hello, bool success, const char* text) {
    compat_lodax::Lodax msg(hello);
    std::string request_id, client;
    msg.LookupString(kRequestId, request_id);
    msg.LookupString(kMyAddress, client);
    if (success) {
        dprintf(kListenerNet, "BRXListener: created reversed connection for request id %s to %s: %s\n",
                request_id.c_str(), client.c_str(), text ? text : "");
    } else {
        dprintf(D_ALWAYS, "BRXListener: failed to create reversed connection for request id %s to %s: %s\n",
                request_id.c_str(), client.c_str(), text ? text : "");
    }
    msg.AssignValue(kResult, success);
    if (text) msg.AssignValue(kErrorString, text);
    write_to_broker(msg);
}

// ---------------------------------------------------------------- heartbeats

void BRXListener::stop_heartbeat() {
    if (m_heartbeat_timer != -1 && daemon_core_instance) daemon_core_instance->Cancel_TimerCallback(m_heartbeat_timer);
    m_heartbeat_timer = -1;
}

// Sets the next heartbeat one interval after the last word from the broker, creating the timer or
// moving the existing one. Called on connect, after each message received and when the interval
// changes.
void BRXListener::schedule_heartbeat() {
    if (!m_heartbeat_initialized && m_sock) {
        m_heartbeat_initialized = true;
        if (m_heartbeat_interval <= 0) {
            dprintf(D_ALWAYS, "BRXListener: heartbeat disabled because interval is configured to be 0\n");
        } else if (const VersionStamp* version = m_sock->peer_version()) {
            if (!version->builtSinceVersion(7, 5, 0)) {
                m_heartbeat_disabled = true;
                dprintf(D_ALWAYS, "BRXListener: server is too old to support heartbeat, so not sending one.\n");
            }
        }
    }
    if (m_heartbeat_interval <= 0 || m_heartbeat_disabled) {
        stop_heartbeat();
        return;
    }
    if (!m_sock || m_sock->state() != Sock::sock_connect) return;
    const int64_t t = listener_now();
    // With an interval of 300 and last contact at 1000, a call at 1100 gives 200. At 1400 the
    // result is -100, and if the clock was set back to 900 it is 400; both are out of range and
    // become 0, so the heartbeat is due at once.
    int64_t delay = m_heartbeat_interval + m_last_contact_from_broker - t;
    if (delay < 0 || delay > m_heartbeat_interval) delay = 0;
    DaemonCore* dc = daemon_core_instance;
    if (m_heartbeat_timer == -1) {
        // A new timer counts silence from now. The delay above was already computed from the
        // earlier value.
        m_last_contact_from_broker = t;
        m_heartbeat_timer = dc->Register_Timer(
            static_cast<unsigned>(delay), static_cast<unsigned>(m_heartbeat_interval),
            static_cast<TimerHandlerMethod>(&BRXListener::HeartbeatTime), "BRXListener::HeartbeatTime", this);
        VARKEL_ASSERT_AS(m_heartbeat_timer != -1, "m_heartbeat_timer != -1");
    } else {
        dc->Reset_Timer(m_heartbeat_timer, static_cast<unsigned>(delay), static_cast<unsigned>(m_heartbeat_interval));
    }
}

void BRXListener::HeartbeatTime() {
    const int64_t silent = listener_now() - m_last_contact_from_broker;
    // Sending does not count as contact, only receiving does. With an interval of 300 and a silent
    // broker, the ticks at 300, 600 and 900 seconds still send, and the one at 1200 gives up. The
    // product is taken in 64 bits because three times a large interval could overflow an int.
    if (silent > 3 * static_cast<int64_t>(m_heartbeat_interval)) {
        dprintf(D_ALWAYS, "BRXListener: no activity from BRX server in %ds; assuming connection is dead.\n",
                static_cast<int>(silent));
        // This also cancels the timer now firing; a new one is made after the next successful
        // connect.
        on_disconnected();
        return;
    }
    dprintf(D_FULLDEBUG, "BRXListener: sent heartbeat to server.\n");
    compat_lodax::Lodax msg;
    msg.AssignValue(kCommand, ALIVE);
    SendMsgToBRX(msg, false);
}

// ---------------------------------------------------------------- the list

void BRXListenerList::set_brokers(const char* brokers) {
    // Holds references to the listeners being kept, so they survive the clear below with their
    // connection, registration and id intact.
    std::vector<classy_counted_ptr<BRXListener>> wanted;
    const char* own = daemon_core_instance ? daemon_core_instance->publicCommandSinful() : nullptr;
    StringList list(brokers, " ,");
    list.rewind();
    while (const char* address = list.next()) {
        // Compares the address text exactly, so another spelling of the same broker counts as a
        // new one.
        if (BRXListener* existing = find(address)) {
            wanted.emplace_back(existing);
            continue;
        }
        Daemon broker(DAEMON_COLLECTOR, brx_bracketed(address).c_str());
        const char* broker_addr = broker.addr();
        // Skips a broker that is this very process. If either address is unknown the test cannot
        // be made and the broker is accepted.
        if (own && broker_addr && Sinful(own).refersToThisProcess(Sinful(broker_addr))) {
            dprintf(D_ALWAYS, "BRXListener: skipping BRX Server %s because it points to myself.\n", address);
            continue;
        }
        dprintf(D_FULLDEBUG, "BRXListener: good: BRX address %s does not point to my address %s\n",
                broker_addr ? broker_addr : "null", own ? own : "null");
        wanted.emplace_back(new BRXListener(address));
    }
    // Listeners no longer configured lose the list's reference here. They are destroyed at once
    // unless a pending connect still holds one.
    m_listeners.clear();
    for (const auto& listener : wanted) {
        // Searches the list being rebuilt, so "a, b, a" yields a and b. A second new listener for
        // the same address is discarded before it has connected.
        if (find(listener->address().c_str())) continue;
        m_listeners.push_back(listener);
        // Runs for kept listeners too, so a changed heartbeat interval reaches them.
        listener->apply_configuration();
    }
}

// Goes on past a failure so that every broker is tried. Non-blocking calls return true regardless,
// because a listener that has just started connecting reports false.
bool BRXListenerList::register_all(bool blocking) {
    bool all = true;
    for (const auto& listener : m_listeners) {
        if (!listener->register_with_broker(blocking)) all = false;
    }
    return blocking ? all : true;
}

// Appends to whatever the caller already has in the string, separated by spaces. Listeners that
// have never registered have no contact and are skipped.
void BRXListenerList::contact_string(std::string& out) const {
    for (const auto& listener : m_listeners) {
        if (listener->contact().empty()) continue;
        if (!out.empty()) out += " ";
        out += listener->contact();
    }
}

// The pointer is borrowed from the list; a caller that needs it beyond the next set_brokers must
// take its own reference.
BRXListener* BRXListenerList::find(const char* address) const {
    for (const auto& listener : m_listeners) {
        if (listener->address() == address) return listener.get();
    }
    return nullptr;
}
