// BRXServer: registrations, requests, results and heartbeats (see the
// header).  The reconnect file lives in brx_reconnect_file.cpp.
#include "brx/brx_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "brx/brx_protocol.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/time/paced_schedule.h"

using namespace brx_attr;

// One registered target and its open connection. From admission until drop_target() it is listed
// in m_targets under its brxid, and drop_target() deletes it together with its socket.
struct BRXServer::RegisteredDaemon {
    std::unique_ptr<ReliSock> sock;
    uint32_t brxid = 0;
    // Replies still owed by the target, one per request entered for it. A client that leaves early
    // does not lower the count, because the target will answer that request anyway.
    int pending_results = 0;
    // True while the daemon core watches the socket, which is only while replies are owed. At
    // other times PollSockets() looks at it.
    bool socket_registered = false;
    // This target's requests; the broker's m_requests owns them.
    std::map<uint32_t, PendingRequest*> requests;
};

// One client waiting for a reverse connection. enter_request() lists it both in m_requests and in
// its target's map; drop_request() takes it out of both and deletes it, which also destroys the
// client's socket.
struct BRXServer::PendingRequest {
    std::unique_ptr<ReliSock> sock;
    uint32_t brxid = 0;
    uint32_t request_id = 0;
    // Address at which the client waits for the target's connection.
    std::string return_address;
    // Secret chosen by the client. The target must return the same value with its result, or
    // handle_target_message() drops the target.
    std::string connect_id;
};

namespace {

int64_t server_now() { return clock_services().now(); }

// Reads one record and its end of message with the broker's short time-out.
bool read_record(ReliSock* sock, compat_lodax::Lodax& record) {
    // The handlers run in the daemon's own event loop, so a peer that sends half a record must not
    // hold up the others for long.
    sock->timeout(1);
    sock->decode();
    return getLodax(sock, record) && sock->end_of_message();
}

bool send_record(ReliSock* sock, const compat_lodax::Lodax& record) {
    sock->encode();
    return brx_put_record(sock, record) && sock->end_of_message();
}

// Adds the name the peer gave to its peer text, so later log lines read "name on address". A
// record without a name leaves the text as it was.
void append_peer_to_name(ReliSock* sock, const compat_lodax::Lodax& record) {
    std::string name;
    if (!record.LookupString(kName, name)) return;
    name += " on ";
    name += sock->peer_text();
    sock->set_peer_text(name.c_str());
}

}  // namespace

BRXServer::BRXServer() = default;

// Handlers and timer go first, so nothing can call into the broker while its targets are dropped.
// Every request belongs to a target, so dropping the targets also empties m_requests.
BRXServer::~BRXServer() {
    close_record_file();
    DaemonCore* dc = daemon_core_instance;
    if (dc && m_handlers_registered) {
        dc->Cancel_Command(BRX_REGISTER);
        dc->Cancel_Command(BRX_REQUEST);
    }
    if (dc && m_polling_timer != -1) dc->Cancel_TimerCallback(m_polling_timer);
    m_polling_timer = -1;
    while (!m_targets.empty()) drop_target(m_targets.begin()->second);
}

// Returns the broker to the state of a freshly started one: connections and records in memory are
// dropped, and the records are then read back from the file.
void BRXServer::restart() {
    while (!m_targets.empty()) drop_target(m_targets.begin()->second);
    while (!m_requests.empty()) drop_request(m_requests.begin()->second);
    // Closing also writes out lines still buffered, so the load below sees every record saved so
    // far.
    close_record_file();
    m_reconnect_info.clear();
    // The counter must be reset before the load, which raises it past the ids it finds: if the
    // highest id in the file is 57, it becomes 58 and then 158 with the 100 ids of headroom.
    m_next_brxid = 1;
    m_next_request_id = 1;
    m_last_reconnect_info_sweep = server_now();
    if (!m_reconnect_fname.empty()) load_reconnect_records();
}

// Reads the settings and can be called again at any time: the file is renamed rather than
// abandoned, the timer is replaced, and the command handlers are registered just once. Live
// targets and requests are not touched.
void BRXServer::configure() {
    DaemonCore* dc = daemon_core_instance;
    VARKEL_ASSERT_AS(dc != nullptr, "daemonCore");
    const char* own = dc->publicCommandSinful();
    Sinful sinful(own);
    // m_address is the base of every contact handed to a target, so it carries neither the private
    // address nor a broker contact of this daemon itself.
    sinful.setPrivateAddress(nullptr);
    sinful.setBrokerContact(nullptr);
    m_address = sinful.valid() ? sinful.brokerAddressText() : std::string();

    m_read_buffer_size = param_get_int("BRX_SERVER_READ_BUFFER", 2048);
    m_write_buffer_size = param_get_int("BRX_SERVER_WRITE_BUFFER", 2048);
    m_last_reconnect_info_sweep = server_now();
    m_reconnect_info_sweep_interval = param_get_int("BRX_SWEEP_INTERVAL", 1200);
    // The open handle belongs to the old file name. The next save opens the file again under
    // whatever name is settled below.
    close_record_file();
    m_reconnect_allowed_from_any_ip = param_get_bool("BRX_RECONNECT_ALLOWED_FROM_ANY_IP", false);

    std::string fname;
    if (param_get_string(fname, "BRX_RECONNECT_FILE") && !fname.empty()) {
        // The suffix is added only when it appears nowhere in the configured name: "/data/ids"
        // becomes "/data/ids.brx_reconnect".
        if (fname.find(".brx_reconnect") == std::string::npos) fname += ".brx_reconnect";
    } else {
        std::string spool;
        if (!param_get_string(spool, "SPOOL") || spool.empty()) {
            VARKEL_CONFIG_FATAL("Assertion ERROR on (%s)", "spool");
        }
        std::string host = sinful.hostText() ? sinful.hostText() : "localhost";
        // Colons, as in an IPv6 host, become dashes. With SPOOL at /spool, host fe80::1 and port
        // 4080, the file is /spool/fe80--1-4080.brx_reconnect. Host and port keep brokers that
        // share a spool directory apart.
        for (char& c : host) {
            if (c == ':') c = '-';
        }
        fname = spool + "/" + host + "-" + (sinful.portText() ? sinful.portText() : "0") + ".brx_reconnect";
    }
    dprintf(D_ALWAYS, "m_reconnect_fname = %s\n", fname.c_str());
    if (fname != m_reconnect_fname) {
        if (!m_reconnect_fname.empty()) {
            if (!fname.empty()) {
                // The records in memory stay valid, so their file moves along to the new name and
                // replaces any file already there. A missing old file is no error: it is created
                // only when the first record is saved.
                unlink(fname.c_str());
                if (rename(m_reconnect_fname.c_str(), fname.c_str()) != 0 && errno != ENOENT) {
                    dprintf(D_ALWAYS, "BRX: failed to rename %s to %s: %s\n", m_reconnect_fname.c_str(), fname.c_str(),
                            strerror(errno));
                }
            }
            m_reconnect_fname = fname;
        } else {
            m_reconnect_fname = fname;
            // First configuration: records are loaded only into an empty table, so the file cannot
            // overwrite ids already handed out in memory.
            if (!m_reconnect_fname.empty() && m_reconnect_info.empty()) load_reconnect_records();
        }
    }

    PacedSchedule schedule;
    schedule.setFraction(param_get_double("BRX_POLLING_TIMESLICE", 0.05));
    schedule.setBaseInterval(param_get_int("BRX_POLLING_INTERVAL", 20, 0));
    schedule.setIntervalCeiling(param_get_int("BRX_POLLING_MAX_INTERVAL", 600));
    // The old timer is cancelled first; otherwise each reconfiguration would leave one more timer
    // calling PollSockets().
    if (m_polling_timer != -1) dc->Cancel_TimerCallback(m_polling_timer);
    m_polling_timer = dc->Register_Timer(schedule, static_cast<TimerHandlerMethod>(&BRXServer::PollSockets),
                                         "BRXServer::PollSockets", this);

    // The flag keeps a second configure() from registering the commands again, and tells the
    // destructor whether there is anything to cancel.
    if (!m_handlers_registered) {
        m_handlers_registered = true;
        int rc = dc->Register_CommandHandler(BRX_REGISTER, "BRX_REGISTER",
                                             static_cast<CommandHandlerMethod>(&BRXServer::HandleRegistration),
                                             "BRXServer::HandleRegistration", this, DAEMON, D_COMMAND, false, 300);
        VARKEL_ASSERT_AS(rc >= 0, "rc >= 0");
        rc = dc->Register_CommandHandler(BRX_REQUEST, "BRX_REQUEST",
                                         static_cast<CommandHandlerMethod>(&BRXServer::HandleRequest),
                                         "BRXServer::HandleRequest", this, READ, D_COMMAND, false, 300);
        VARKEL_ASSERT_AS(rc >= 0, "rc >= 0");
    }
}

// Registrations stay open for as long as the target lives, so the kernel buffers held per
// connection matter when there are many of them.
void BRXServer::shrink_buffers(ReliSock* sock) const {
    sock->set_kernel_buffers(m_read_buffer_size, false);
    sock->set_kernel_buffers(m_write_buffer_size, true);
}

std::string BRXServer::target_contact(uint32_t brxid) const { return brx_contact_text(m_address.c_str(), brxid); }

// Gives null for an id with no live connection, even if a reconnect record for it still exists.
BRXServer::RegisteredDaemon* BRXServer::find_target(uint32_t brxid) const {
    auto it = m_targets.find(brxid);
    return it == m_targets.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- registration

int BRXServer::HandleRegistration(int cmd, Stream* stream) {
    // Admits a target under its old id if it can prove its claim, otherwise under a new one, and
    // replies with its contact and cookie. Returning 0 leaves the stream to the framework;
    // STREAM_KEPT means the broker has taken it over.
    VARKEL_ASSERT_AS(cmd == BRX_REGISTER, "cmd == BRX_REGISTER");
    ReliSock* sock = static_cast<ReliSock*>(stream);
    compat_lodax::Lodax msg;
    if (!read_record(sock, msg)) {
        dprintf(D_ALWAYS, "BRX: failed to receive registration from %s.\n", sock->peer_text());
        return 0;
    }
    shrink_buffers(sock);
    append_peer_to_name(sock, msg);

    auto* target = new RegisteredDaemon;
    target->sock.reset(sock);
    std::string claim_id, brx_contact;
    uint32_t cookie = 0, brxid = 0;
    bool admitted = false;
    // An old id is tried only when both the cookie and the contact parse. The id is what follows
    // the first '#', so a contact ending in "#42" claims brxid 42. A refused claim does not end
    // the registration: admit_target() then overwrites the claimed id with a new one.
    if (msg.LookupString(kClaimId, claim_id) && parse_brx_id(cookie, claim_id.c_str()) &&
        msg.LookupString(kBrxId, brx_contact) && brx_contact.find('#') != std::string::npos &&
        parse_brx_id(brxid, brx_contact.c_str() + brx_contact.find('#') + 1)) {
        target->brxid = brxid;
        admitted = readmit_target(target, cookie);
    }
    if (!admitted && !admit_target(target)) {
        // No cookie could be made: the framework closes the connection.
        target->sock.release();
        // The socket was released first because the framework still owns the stream when 0 is
        // returned; deleting it here as well would free it twice.
        delete target;
        return 0;
    }

    // Both ways of admission leave a record under this id, and sweep_reconnect_records() relies on
    // the same rule for every live target.
    auto info = m_reconnect_info.find(target->brxid);
    VARKEL_ASSERT_AS(info != m_reconnect_info.end(), "reconnect_info");
    compat_lodax::Lodax reply;
    reply.AssignValue(kBrxId, target_contact(target->brxid).c_str());
    reply.AssignValue(kCommand, BRX_REGISTER);
    reply.AssignValue(kClaimId, std::to_string(info->second.cookie).c_str());
    if (!send_record(sock, reply)) {
        dprintf(D_ALWAYS, "BRX: failed to send registration response to %s.\n", sock->peer_text());
        // The target is already in m_targets, so it has to leave through drop_target(). That
        // destroys the socket, and STREAM_KEPT below keeps the framework from touching it again.
        drop_target(target);
    }
    return STREAM_KEPT;
}

// Creates the record for an id, or refreshes the one already there, and marks it as seen now. The
// cookie is left for the caller to set. Both admit_target() and the file loader come through here,
// so loaded records get a full expiry period after a restart.
BRXServer::ReconnectRecord& BRXServer::new_reconnect_record(uint32_t brxid, const char* peer_ip) {
    ReconnectRecord& record = m_reconnect_info[brxid];
    record.brxid = brxid;
    record.last_seen = server_now();
    record.peer_ip = peer_ip ? std::string(peer_ip).substr(0, 47) : std::string();
    return record;
}

// Gives a target a new id and cookie and lists it. On false nothing has been entered, and the
// caller still owns the target.
bool BRXServer::admit_target(RegisteredDaemon* target) {
    // The cookie comes first: without one no id is handed out.
    uint32_t cookie = 0;
    if (!secure_random_uint32(&cookie)) {
        dprintf(D_ALWAYS, "BRX: no random reconnect cookie for target daemon %s; refusing the registration.\n",
                target->sock->peer_text());
        return false;
    }
    for (;;) {
        target->brxid = m_next_brxid++;
        // An id with a reconnect record is passed over even if its target is away, since that
        // target may return with its cookie. With the counter at 7 and records for 7 and 8, the
        // new target gets 9.
        if (m_reconnect_info.count(target->brxid)) continue;
        if (m_targets.emplace(target->brxid, target).second) break;
    }
    ReconnectRecord& record = new_reconnect_record(target->brxid, target->sock->peer_ip_text());
    record.cookie = cookie;
    // A failed save is logged there and does not undo the registration; the id then just won't
    // survive a restart of the broker.
    save_reconnect_record(record);
    dprintf(D_FULLDEBUG, "BRX: registered target daemon %s with brxid %lu\n", target->sock->peer_text(),
            static_cast<unsigned long>(target->brxid));
    return true;
}

// Checks a returning target against its record: the id must be known, the address must match
// unless any is allowed, and the cookie must match. Until all three hold, neither the record nor
// an existing connection is changed, so a false claim cannot push out the real target.
bool BRXServer::readmit_target(RegisteredDaemon* target, uint32_t cookie) {
    const unsigned long id = target->brxid;
    const char* peer = target->sock->peer_text();
    auto it = m_reconnect_info.find(target->brxid);
    if (it == m_reconnect_info.end()) {
        dprintf(D_ALWAYS,
                "BRX: reconnect request from target daemon %s with brxid %lu, but this brxid has no reconnect "
                "info!\n",
                peer, id);
        return false;
    }
    ReconnectRecord& record = it->second;
    const char* ip = target->sock->peer_ip_text();
    const std::string new_ip = ip ? ip : "";
    if (new_ip != record.peer_ip) {
        if (!m_reconnect_allowed_from_any_ip) {
            dprintf(D_ALWAYS,
                    "BRX: reconnect request from target daemon %s with brxid %lu has wrong IP! (expected IP=%s)  - "
                    "request denied\n",
                    peer, id, record.peer_ip.c_str());
            return false;
        }
        dprintf(D_FULLDEBUG,
                "BRX: reconnect request from target daemon %s with brxid %lu moved from previous_ip=%s to "
                "new_ip=%s\n",
                peer, id, record.peer_ip.c_str(), new_ip.c_str());
    }
    if (cookie != record.cookie) {
        // The cookie is a secret: the log shows that it was wrong, not what it was.
        dprintf(D_ALWAYS, "BRX: reconnect request from target daemon %s with brxid %lu has wrong cookie!\n", peer, id);
        return false;
    }
    // The address in the record stays the one from the first registration, even when the target
    // was let in from another.
    record.last_seen = server_now();
    // The broker may not yet have noticed that the old connection died. It must go before the
    // insert below, which would otherwise find the id taken and fail the assertion. Its pending
    // requests go with it; its reconnect record stays.
    if (RegisteredDaemon* existing = find_target(target->brxid)) {
        dprintf(D_ALWAYS,
                "BRX: disconnecting existing connection from target daemon %s with brxid %lu because this daemon "
                "is reconnecting.\n",
                existing->sock->peer_text(), id);
        drop_target(existing);
    }
    const bool inserted = m_targets.emplace(target->brxid, target).second;
    VARKEL_ASSERT_AS(inserted, "m_targets.insert(target->getBRXID(),target) == 0");
    dprintf(D_FULLDEBUG, "BRX: reconnected target daemon %s with brxid %lu\n", peer, id);
    return true;
}

// Ends a registration and frees the target, so callers must not use the pointer afterwards.
// Requests go first, while the target is still in m_targets: drop_request() looks it up there to
// shorten the very map the loop empties. The reconnect record stays, so the target can come back.
void BRXServer::drop_target(RegisteredDaemon* target) {
    while (!target->requests.empty()) drop_request(target->requests.begin()->second);
    auto it = m_targets.find(target->brxid);
    if (it == m_targets.end() || it->second != target) {
        VARKEL_FATAL("BRX: failed to remove target brxid=%lu, %s", static_cast<unsigned long>(target->brxid),
                     target->sock->peer_text());
    }
    m_targets.erase(it);
    dprintf(D_FULLDEBUG, "BRX: unregistered target daemon %s with brxid %lu\n", target->sock->peer_text(),
            static_cast<unsigned long>(target->brxid));
    // The daemon core holds pointers to the socket and the target, so the registration must end
    // before they are freed.
    if (target->socket_registered && daemon_core_instance) daemon_core_instance->Cancel_Socket(target->sock.get());
    delete target;
}

// ---------------------------------------------------------------- requests

int BRXServer::HandleRequest(int cmd, Stream* stream) {
    // Checks a client's request, ties it to its target and forwards it. The client's connection
    // then stays open until the target's result arrives or either side goes away.
    VARKEL_ASSERT_AS(cmd == BRX_REQUEST, "cmd == BRX_REQUEST");
    ReliSock* sock = static_cast<ReliSock*>(stream);
    compat_lodax::Lodax msg;
    if (!read_record(sock, msg)) {
        dprintf(D_ALWAYS, "BRX: failed to receive request from %s.\n", sock->peer_text());
        return 0;
    }
    append_peer_to_name(sock, msg);
    std::string brxid_text, return_address, connect_id;
    if (!msg.LookupString(kBrxId, brxid_text) || !msg.LookupString(kMyAddress, return_address) ||
        !msg.LookupString(kClaimId, connect_id)) {
        dprintf(D_ALWAYS, "BRX: invalid request from %s: %s\n", sock->peer_text(), brx_record_text(msg).c_str());
        return 0;
    }
    uint32_t brxid = 0;
    if (!parse_brx_id(brxid, brxid_text.c_str())) {
        dprintf(D_ALWAYS, "BRX: request from %s contains invalid BRXID %s\n", sock->peer_text(), brxid_text.c_str());
        return 0;
    }
    RegisteredDaemon* target = find_target(brxid);
    if (!target) {
        dprintf(D_ALWAYS,
                "BRX: rejecting request from %s for brxid %s because no daemon is currently registered with that "
                "id (perhaps it recently disconnected).\n",
                sock->peer_text(), brxid_text.c_str());
        std::string error = "BRX server rejecting request for brxid " + brxid_text +
                            " because no daemon is currently registered with that id (perhaps it recently "
                            "disconnected).";
        // No request has been entered yet, so the id is given as 0; it is used only in the log.
        // The client learns at once that waiting is useless.
        send_request_reply(sock, false, error.c_str(), 0, brxid);
        return 0;
    }
    shrink_buffers(sock);
    auto* request = new PendingRequest;
    // From here the request owns the socket, so every path below must end in STREAM_KEPT.
    request->sock.reset(sock);
    request->brxid = brxid;
    request->return_address = return_address;
    request->connect_id = connect_id;
    enter_request(request, target);
    dprintf(D_FULLDEBUG, "BRX: received request id %lu from %s for target brxid %s (registered as %s)\n",
            static_cast<unsigned long>(request->request_id), sock->peer_text(), brxid_text.c_str(),
            target->sock->peer_text());
    // Comes last because a failed send deletes the request; nothing after this call may use it.
    forward_request(request, target);
    return STREAM_KEPT;
}

// Lists the request under a free id and has both sockets watched: the target's for the result, the
// client's for a disconnect.
void BRXServer::enter_request(PendingRequest* request, RegisteredDaemon* target) {
    for (;;) {
        request->request_id = m_next_request_id++;
        // The insert fails if the id is still in use, as can happen once the 32-bit counter has
        // wrapped; the loop then tries the next one.
        if (m_requests.emplace(request->request_id, request).second) break;
    }
    DaemonCore* dc = daemon_core_instance;
    ++target->pending_results;
    if (!target->socket_registered) {
        int rc = dc->Register_Socket(target->sock.get(), target->sock->peer_text(),
                                     static_cast<SocketHandlerMethod>(&BRXServer::HandleRequestResultsMsg),
                                     "BRXServer::HandleRequestResultsMsg", this, ALLOW);
        VARKEL_ASSERT_AS(rc >= 0, "rc >= 0");
        // The call names no socket, so it must directly follow the registration it belongs to. The
        // handler gets the pointer back through getCurrentData().
        rc = dc->setRegistrationData(target);
        VARKEL_ASSERT_AS(rc, "rc");
        target->socket_registered = true;
    }
    const bool added = target->requests.emplace(request->request_id, request).second;
    VARKEL_ASSERT_AS(added, "rc == 0");
    // The client has nothing more to send after its request, so activity on this socket is taken
    // as its departure.
    int rc = dc->Register_Socket(request->sock.get(), request->sock->peer_text(),
                                 static_cast<SocketHandlerMethod>(&BRXServer::HandleRequestDisconnect),
                                 "BRXServer::HandleRequestDisconnect", this, ALLOW);
    VARKEL_ASSERT_AS(rc >= 0, "rc >= 0");
    rc = dc->setRegistrationData(request);
    VARKEL_ASSERT_AS(rc, "rc");
}

void BRXServer::forward_request(PendingRequest* request, RegisteredDaemon* target) {
    compat_lodax::Lodax msg;
    msg.AssignValue(kCommand, BRX_REQUEST);
    // Forwarded as the client gave it: the target connects to this address.
    msg.AssignValue(kMyAddress, request->return_address.c_str());
    msg.AssignValue(kClaimId, request->connect_id.c_str());
    msg.AssignValue(kName, request->sock->peer_text());
    // The target returns this id with its result, which is how handle_target_message() finds the
    // request again.
    msg.AssignValue(kRequestId, std::to_string(request->request_id).c_str());
    if (!send_record(target->sock.get(), msg)) {
        dprintf(D_ALWAYS, "BRX: failed to forward request id %lu from %s to target daemon %s with brxid %lu\n",
                static_cast<unsigned long>(request->request_id), request->sock->peer_text(), target->sock->peer_text(),
                static_cast<unsigned long>(target->brxid));
        // Only this request ends here. The target stays registered, and a broken connection is
        // dealt with when its socket is next read.
        finish_request(request, false, "failed to forward request to target");
    }
}

void BRXServer::finish_request(PendingRequest* request, bool success, const char* error) {
    // The reply must come before the drop, which destroys the client's socket.
    send_request_reply(request->sock.get(), success, error, request->request_id, request->brxid);
    drop_request(request);
}

void BRXServer::send_request_reply(ReliSock* client, bool success, const char* error, uint32_t request_id,
                                   uint32_t brxid) {
    // A client that has its connection has nothing more to hear.
    if (success && client->isReadable()) return;
    compat_lodax::Lodax msg;
    msg.AssignValue(kResult, success);
    msg.AssignValue(kErrorString, error ? error : "");
    if (send_record(client, msg)) return;
    // After a success the client may already have hung up, so a failed send is only a debug
    // message; an undelivered failure goes to the main log.
    dprintf(success ? static_cast<int>(D_FULLDEBUG) : static_cast<int>(D_ALWAYS),
            "BRX: failed to send result (%s) for request id %lu from %s requesting a reversed connection to target "
            "daemon with brxid %lu: %s %s\n",
            success ? "request succeeded" : "request failed", static_cast<unsigned long>(request_id),
            client->peer_text(), static_cast<unsigned long>(brxid), error ? error : "",
            success ? "(since the request was successful, it is expected that the client may disconnect before "
                      "receiving results)"
                    : "");
}

int BRXServer::HandleRequestDisconnect(Stream*) {
    auto* request = static_cast<PendingRequest*>(daemon_core_instance->getCurrentData());
    VARKEL_ASSERT_AS(request != nullptr, "request");
    drop_request(request);
    // The socket was destroyed with the request, so the framework must not close it again.
    return STREAM_KEPT;
}

// Removes a request without telling its client anything; finish_request() is the way to send a
// result first. A request missing from m_requests means the tables disagree, and that is fatal.
void BRXServer::drop_request(PendingRequest* request) {
    if (daemon_core_instance) daemon_core_instance->Cancel_Socket(request->sock.get());
    const unsigned long id = request->request_id;
    auto it = m_requests.find(request->request_id);
    if (it == m_requests.end() || it->second != request) {
        VARKEL_FATAL("BRX: failed to remove request id=%lu from %s for brxid %lu", id, request->sock->peer_text(),
                     static_cast<unsigned long>(request->brxid));
    }
    m_requests.erase(it);
    // pending_results is left alone: the target still owes its answer, which will then find no
    // request and be treated as one whose client has gone.
    if (RegisteredDaemon* target = find_target(request->brxid)) target->requests.erase(request->request_id);
    dprintf(D_FULLDEBUG, "BRX: removed request id=%lu from %s for brxid %lu\n", id, request->sock->peer_text(),
            static_cast<unsigned long>(request->brxid));
    delete request;
}

// ---------------------------------------------------------------- results and heartbeats

int BRXServer::HandleRequestResultsMsg(Stream*) {
    auto* target = static_cast<RegisteredDaemon*>(daemon_core_instance->getCurrentData());
    VARKEL_ASSERT_AS(target != nullptr, "target");
    handle_target_message(target);
    // The target may have been deleted by the call above, so nothing of it is used here.
    return STREAM_KEPT;
}

// Reads one message from a target, either a heartbeat or the result of a request. Called from the
// socket handler and from PollSockets(). The target may be gone on return.
void BRXServer::handle_target_message(RegisteredDaemon* target) {
    const unsigned long id = target->brxid;
    compat_lodax::Lodax msg;
    // Any failed read counts as a disconnect, including a record that does not arrive within the
    // time-out.
    if (!read_record(target->sock.get(), msg)) {
        dprintf(D_FULLDEBUG, "BRX: received disconnect from target daemon %s with brxid %lu.\n",
                target->sock->peer_text(), id);
        drop_target(target);
        return;
    }
    int command = -1;
    // A heartbeat answers no request, so it returns before the count below is lowered. With two
    // replies owed, a heartbeat leaves two.
    if (msg.LookupIntValue(kCommand, command) && command == ALIVE) {
        answer_heartbeat(target);
        return;
    }
    // After the last reply owed, the socket goes back to being polled. Clearing the flag lets
    // enter_request() register it again and keeps drop_target() from cancelling it twice.
    if (--target->pending_results <= 0 && target->socket_registered) {
        daemon_core_instance->Cancel_Socket(target->sock.get());
        target->socket_registered = false;
    }
    // A reply without a result counts as a failure.
    bool result = false;
    msg.LookupBoolValue(kResult, result);
    std::string error, request_id_text, connect_id;
    msg.LookupString(kErrorString, error);
    msg.LookupString(kRequestId, request_id_text);
    msg.LookupString(kClaimId, connect_id);
    uint32_t request_id = 0;
    if (!parse_brx_id(request_id, request_id_text.c_str())) {
        dprintf(D_ALWAYS, "BRX: received reply from target daemon %s with brxid %lu without a valid request id: %s\n",
                target->sock->peer_text(), id, brx_record_text(msg).c_str());
        drop_target(target);
        return;
    }
    // Null from here on means the client has left, which is normal and not held against the
    // target.
    PendingRequest* request = nullptr;
    auto it = m_requests.find(request_id);
    if (it != m_requests.end() && it->second->brxid != target->brxid) {
        // Request ids are handed out in turn: a target that answers another
        // target's request would hand that request's client its own
        // connection.  The request waits on for its own target.
        dprintf(D_ALWAYS,
                "BRX: received result for request %s from target daemon %s with brxid %lu, but that request was sent "
                "to brxid %lu\n",
                request_id_text.c_str(), target->sock->peer_text(), id, static_cast<unsigned long>(it->second->brxid));
        drop_target(target);
        return;
    }
    if (it != m_requests.end()) {
        request = it->second;
        // A readable client socket means the client hung up before its result came, so there is
        // nobody left to tell.
        if (request->sock->isReadable()) {
            drop_request(request);
            request = nullptr;
        }
    }
    const std::string client = request ? request->sock->peer_text() : "(client which has gone away)";
    if (result) {
        dprintf(D_FULLDEBUG, "BRX: received 'success' from target daemon %s with brxid %lu for request %s from %s.\n",
                target->sock->peer_text(), id, request_id_text.c_str(), client.c_str());
    } else {
        dprintf(D_FULLDEBUG, "BRX: received error from target daemon %s with brxid %lu for request %s from %s: %s\n",
                target->sock->peer_text(), id, request_id_text.c_str(), client.c_str(), error.c_str());
    }
    if (request) {
        if (connect_id != request->connect_id) {
            dprintf(D_FULLDEBUG,
                    "BRX: received wrong connect id (%s) from target daemon %s with brxid %lu for request %s\n",
                    connect_id.c_str(), target->sock->peer_text(), id, request_id_text.c_str());
            // Also drops this request, which is still in the target's map, and its client's
            // connection closes without a reply.
            drop_target(target);
        } else {
            finish_request(request, result, error.c_str());
        }
    } else if (!result) {
        dprintf(D_FULLDEBUG,
                "BRX: client for request %s to target daemon %s with brxid %lu disappeared before receiving error "
                "details.\n",
                request_id_text.c_str(), target->sock->peer_text(), id);
    }
}

// Echoes the heartbeat so the target can tell that the broker is still there. A failed send drops
// the target, so the caller returns straight away.
void BRXServer::answer_heartbeat(RegisteredDaemon* target) {
    compat_lodax::Lodax msg;
    msg.AssignValue(kCommand, ALIVE);
    if (send_record(target->sock.get(), msg)) {
        dprintf(D_FULLDEBUG, "BRX: sent heartbeat to target %s\n", target->sock->peer_text());
        return;
    }
    dprintf(D_ALWAYS, "BRX: failed to send heartbeat to target daemon %s with brxid %lu\n", target->sock->peer_text(),
            static_cast<unsigned long>(target->brxid));
    drop_target(target);
}

// Timer handler for targets that owe no reply and so are not watched by the daemon core: their
// heartbeats and disconnects are noticed here.
void BRXServer::PollSockets() {
    // Handling a message may drop targets: walk a snapshot of the ids.
    std::vector<uint32_t> ready;
    for (const auto& entry : m_targets) {
        if (entry.second->sock->isReadable()) ready.push_back(entry.first);
    }
    for (uint32_t brxid : ready) {
        if (RegisteredDaemon* target = find_target(brxid)) handle_target_message(target);
    }
    // Runs on each poll, though it prunes only once per sweep interval. Its first step flushes the
    // reconnect file, so newly saved records reach the file no later than the next poll.
    sweep_reconnect_records();
}
