// Incoming command and socket dispatch: what happens when the loop finds a
// registered socket ready.  Connections on a command socket are accepted
// (at most the per-cycle budget), datagrams on a UDP command socket drained
// (at most the message budget, and twenty times that in tries), each request
// handed to the command protocol, a command's handler run (after waiting
// for its payload where it asks for one), and ordinary socket handlers run.
//
// Invariants: a handler's stream is cancelled and deleted unless the
// handler answered STREAM_KEPT; a command waiting for its payload is a
// temporary socket entry whose data is its PendingPayloadWait, cancelled
// before anything else when it fires with a whole message, a broken stream
// or its deadline passed (a message only begun keeps it waiting, so no
// handler blocks the loop on a slow peer); everything runs under the big
// lock.
// A work item runs on a worker of the thread pool when one runs (the pool's
// lock is the big lock), else at once on the loop's thread.  While a worker
// runs an entry's handler, the entry's servicing_thread holds the worker's
// pool id and the loop leaves the entry out of its wait.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/seam.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/daemon_command.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/internal/first_message_waits.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_daemon_core.v6/internal/handler_table.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"

namespace {

Seam<DaemonCommandProtocolMaker> g_protocol_maker(make_daemon_command_protocol);

// One command waiting for its payload.
struct PendingPayloadWait {
    int command = 0;
    time_t saved_deadline = 0;
    float security_seconds = 0;
    int64_t start_seconds = 0;
    int32_t start_micros = 0;
};

const char* or_empty(const char* text) { return text ? text : ""; }

// How long a listener rests after its accept ran out of descriptors.
constexpr int kAcceptRestSeconds = 1;

const char* peer_of(Stream* stream) { return stream ? or_empty(stream->peer_text()) : ""; }

enum class PayloadState { kWhole, kPartial, kBroken };

// What has come of a waited-for payload, its bytes taken in without
// blocking: a whole message, only its start (the rest may still come), or
// a stream that failed or was closed before a whole message.
PayloadState payload_state(Stream* stream) {
    auto* reli = dynamic_cast<ReliSock*>(stream);
    if (!reli) return PayloadState::kWhole;
    reli->clear_read_block_flag();
    if (reli->msgReady()) return PayloadState::kWhole;
    return reli->clear_read_block_flag() ? PayloadState::kPartial : PayloadState::kBroken;
}

// One handler call handed to the pool.  The stream tells whether the slot
// still holds the entry the item was made for when the item runs.
struct SocketWorkItem {
    DaemonCore* dc;
    int slot;
    bool default_to_handle_command;
    Stream* stream;
    Stream* accepted;
};

void run_socket_work_item(void* arg) {
    std::unique_ptr<SocketWorkItem> item(static_cast<SocketWorkItem*>(arg));
    SocketEntry* e = item->dc->socketEntry(item->slot);
    if (!e || e->stream != item->stream) {
        // Cancelled while the item waited for a worker.
        dprintf(D_DAEMONCORE, "Socket work item for slot %d dropped: its socket was cancelled\n", item->slot);
        delete item->accepted;
        return;
    }
    item->dc->RunSocketHandler(item->slot, item->default_to_handle_command, item->accepted);
}

}  // namespace

DaemonCommandProtocolMaker set_daemon_command_protocol_maker(DaemonCommandProtocolMaker maker) {
    return g_protocol_maker.set(maker);
}

DaemonCommandProtocolMaker daemon_command_protocol_maker() { return g_protocol_maker.get(); }

// ---------------------------------------------------------------- readiness

void DaemonCore::CallSocketHandler(Stream* stream, bool default_to_handle_command) {
    for (int i = 0; i < nSock_; ++i) {
        if ((*socketTable_)[i].stream == stream) {
            CallSocketHandler(i, default_to_handle_command);
            return;
        }
    }
    dprintf(D_ALWAYS, "CallSocketHandler: called on non-registered socket!\n");
    dprintf(D_ALWAYS, "Offending socket number %d\n", -1);
    DumpSockets(D_DAEMONCORE);
}

void DaemonCore::CallSocketHandler(int slot, bool default_to_handle_command, bool readable_now) {
    // Whether to look before the next accept or datagram.
    bool look = !readable_now;
    int accept_budget = max_accepts_per_cycle_ > 0 ? max_accepts_per_cycle_ : -1;
    SocketEntry* e = &(*socketTable_)[slot];
    const bool no_handler = !e->handler && !e->member_handler;

    if (no_handler && default_to_handle_command && e->stream && e->stream->type() == Stream::safe_sock) {
        ReadSocketDatagrams(slot, static_cast<SafeSock*>(e->stream), look);
        return;
    }

    while (accept_budget != 0) {
        e = &(*socketTable_)[slot];
        VARKEL_ASSERT_AS(e->stream, "insock");
        Stream* accepted = nullptr;
        ReliSock* listener = nullptr;
        if (no_handler && default_to_handle_command && e->stream->type() == Stream::reli_sock) {
            listener = static_cast<ReliSock*>(e->stream);
            if (!listener->is_listening()) listener = nullptr;
        }
        if (listener) {
            if (look && !descriptor_readable_now(listener->get_file_desc())) break;
            look = true;
            accepted = acceptConnection(slot, *listener);
            if (!accepted) break;
            if (accept_budget > 0) --accept_budget;
        } else {
            accept_budget = 0;
        }
        Stream* const stream = e->stream;
        StartSocketWork(slot, default_to_handle_command, accepted);
        if ((*socketTable_)[slot].stream != stream) break;
    }
}

void DaemonCore::ReadSocketDatagrams(int slot, SafeSock* sock, bool look) {
    const int per_cycle = max_udp_msgs_per_cycle_;
    int messages = per_cycle > 0 ? per_cycle : -1;
    int tries = per_cycle > 0 ? 20 * per_cycle : -1;
    while (messages != 0 && tries != 0) {
        if (look && !descriptor_readable_now(sock->get_file_desc())) break;
        look = true;
        if (sock->handle_incomming_packet()) {
            HandleReq(slot, nullptr);
            CheckDefaultPrivState();
            if (messages > 0) --messages;
        } else if (tries > 0) {
            --tries;
        }
        // A handler may have cancelled the socket.
        if ((*socketTable_)[slot].stream != sock) break;
    }
}

void DaemonCore::StartSocketWork(int slot, bool default_to_handle_command, Stream* accepted) {
    SocketEntry* e = &(*socketTable_)[slot];
    Stream* const stream = e->stream;
    e->servicing_thread = 0;
    int worker = 0;
    // The pool may wait for a worker, and the entry's texts may go meanwhile.
    const std::string descrip = or_empty(e->handler_descrip);
    auto* item = new SocketWorkItem{this, slot, default_to_handle_command, stream, accepted};
    thread_pool_start_work(run_socket_work_item, item, accepted ? nullptr : &worker, descrip.c_str());
    // The worker's id goes to the entry only now, when this thread holds
    // the lock again: while it waited for a free worker the table may
    // have moved.  An item that already ended has cleared nothing and
    // must leave nothing behind.
    if (worker > 1) {
        SocketEntry& now = (*socketTable_)[slot];
        PoolThreadHandle record = thread_pool_get_handle(worker);
        if (now.stream == stream && !record.is_null() && record->get_status() != THREAD_COMPLETED) {
            now.servicing_thread = worker;
        }
    }
}

// Out of descriptors, the listener stays readable and every cycle would
// fail on it again at once: it rests instead, the loop serves the
// connections already open meanwhile, and the episode is logged once.
// Before it rests, the connection that has waited longest for its first
// message is closed to make room, and the accept tried again: connections
// that send nothing cannot keep everyone else out.
ReliSock* DaemonCore::acceptConnection(int slot, ReliSock& listener) {
    for (;;) {
        std::unique_ptr<ReliSock> fresh(new ReliSock());
        errno = 0;
        if (listener.accept(*fresh)) {
            SocketEntry& e = (*socketTable_)[slot];
            if (e.accept_failing) {
                dprintf(D_ALWAYS, "DaemonCore: accepting connections on <%s> again\n", or_empty(e.stream_descrip));
            }
            e.accept_failing = false;
            e.accept_rest_until = 0;
            return fresh.release();
        }
        const int error = errno;
        if (error != EMFILE && error != ENFILE) {
            dprintf(D_ALWAYS, "DaemonCore: accept() failed!\n");
            return nullptr;
        }
        if (!close_oldest_first_message_wait("the daemon is out of descriptors")) {
            restListener(slot, error);
            return nullptr;
        }
    }
}

void DaemonCore::restListener(int slot, int error) {
    SocketEntry& e = (*socketTable_)[slot];
    e.accept_rest_until = clock_services().now() + kAcceptRestSeconds;
    if (e.accept_failing) {
        dprintf(D_FULLDEBUG, "DaemonCore: accept() on <%s> still failing: %s\n", or_empty(e.stream_descrip),
                strerror(error));
        return;
    }
    e.accept_failing = true;
    dprintf(D_ALWAYS, "DaemonCore: accept() failed!\n");
    dprintf(D_ALWAYS,
            "DaemonCore: out of descriptors (%s): not accepting connections on <%s> for %d second(s), or until a "
            "registered socket is cancelled\n",
            strerror(error), or_empty(e.stream_descrip), kAcceptRestSeconds);
}

void DaemonCore::wakeRestingListeners() {
    for (int i = 0; i < nSock_; ++i) (*socketTable_)[i].accept_rest_until = 0;
}

void DaemonCore::RunSocketHandler(int slot, bool default_to_handle_command, Stream* accepted) {
    SocketEntry& e = (*socketTable_)[slot];
    Stream* stream = e.stream;
    curr_dataptr = &e.caller_data;
    int result = 0;
    if (!e.handler && !e.member_handler) {
        result = default_to_handle_command ? HandleReq(slot, accepted) : 0;
    } else {
        std::string descrip = or_empty(e.handler_descrip);
        dprintf(D_DAEMONCORE, "Calling Handler <%s> for Socket <%s>\n", descrip.c_str(), or_empty(e.stream_descrip));
        const bool timed = is_debug_level_wanted(D_COMMAND);
        if (timed) dprintf(D_COMMAND, "Calling Handler <%s> (%d)\n", descrip.c_str(), slot);
        const double start = hires_time_seconds();
        Service* service = e.service;
        if (e.handler_is_member) {
            result = (service->*(e.member_handler))(stream);
        } else {
            result = e.handler(service, stream);
        }
        dcStats().RecordHandlerRuntime(descrip.c_str(), start);
        if (timed) {
            dprintf(D_COMMAND, "Return from Handler <%s> %.6fs\n", descrip.c_str(), hires_time_seconds() - start);
        }
    }
    CheckDefaultPrivState();
    curr_dataptr = nullptr;
    if (result != STREAM_KEPT) {
        Cancel_Socket(stream);
        delete stream;
        return;
    }
    // The table may have grown under the handler: look again.
    SocketEntry& after = (*socketTable_)[slot];
    if (after.stream == stream && after.servicing_thread != 0 && after.servicing_thread == currentThreadId()) {
        after.servicing_thread = 0;
        Wake_up_select();
    }
}

// ---------------------------------------------------------------- the command protocol

int DaemonCore::HandleReq(int slot, Stream* accepted) { return HandleReq((*socketTable_)[slot].stream, accepted); }

int DaemonCore::HandleReq(Stream* stream, Stream* accepted) {
    auto registered = [this](Stream* s) {
        for (int i = 0; i < nSock_; ++i) {
            if ((*socketTable_)[i].stream == s) return true;
        }
        return false;
    };
    auto run = [this](Stream* s, bool is_command_sock) {
        DaemonCommandProtocolMaker make_protocol = g_protocol_maker.get();
        if (!make_protocol) {
            dprintf(D_ALWAYS, "DaemonCore: no command protocol to serve the request from %s\n", peer_of(s));
            return 0;
        }
        classy_counted_ptr<CommandProtocol> protocol = make_protocol(s, is_command_sock, false);
        if (!protocol) return 0;
        bool previous = serving_command_socket_;
        serving_command_socket_ = is_command_sock;
        int result = protocol->doProtocol();
        serving_command_socket_ = previous;
        return result;
    };

    if (accepted) return run(accepted, registered(accepted));
    VARKEL_ASSERT_AS(stream, "insock");
    if (stream->type() == Stream::reli_sock && static_cast<ReliSock*>(stream)->is_listening()) {
        ReliSock* fresh = static_cast<ReliSock*>(stream)->accept();
        if (!fresh) {
            dprintf(D_ALWAYS, "DaemonCore: accept() failed!\n");
            return STREAM_KEPT;
        }
        if (run(fresh, false) != STREAM_KEPT) delete fresh;
        return STREAM_KEPT;
    }
    // The protocol may delete a stream that is not a command socket.
    const bool udp = stream->type() == Stream::safe_sock;
    int result = run(stream, registered(stream));
    return udp ? STREAM_KEPT : result;
}

void DaemonCore::HandleReqThenRelease(Stream* stream) {
    if (HandleReq(stream, nullptr) != STREAM_KEPT) delete stream;
}

// ---------------------------------------------------------------- commands

int DaemonCore::DispatchCommand(int command, Stream* stream, bool delete_stream, bool check_payload,
                                float security_seconds, float payload_seconds) {
    int index = -1;
    for (int i = 0; i < nCommand_; ++i) {
        const CommandEntry& c = (*commandTable_)[i];
        if (c.command == command && (c.handler || c.member_handler)) {
            index = i;
            break;
        }
    }
    int result = 0;
    if (index >= 0) {
        const CommandEntry& c = (*commandTable_)[index];
        if (stream && stream->type() == Stream::reli_sock && c.payload_wait > 0 && check_payload &&
            !static_cast<ReliSock*>(stream)->msgReady()) {
            time_t saved = stream->deadline_at();
            if (stream->past_deadline()) {
                dprintf(D_ALWAYS,
                        "The payload has not arrived for command %d from %s, but the deadline has expired, so "
                        "continuing to the command handler.\n",
                        command, peer_of(stream));
            } else {
                stream->set_deadline_at(clock_services().now() + c.payload_wait);
                char descrip[50];
                snprintf(descrip, sizeof descrip, "Waiting for command %d payload", command);
                int slot = Register_Socket(stream, descrip,
                                           static_cast<SocketHandlerMethod>(&DaemonCore::HandleReqPayloadReady),
                                           "DaemonCore::HandleReqPayloadReady", this, ALLOW, 1);
                if (slot >= 0) {
                    auto* wait = new PendingPayloadWait;
                    wait->command = command;
                    wait->saved_deadline = saved;
                    wait->security_seconds = security_seconds;
                    clock_services().precise(&wait->start_seconds, &wait->start_micros);
                    setRegistrationData(wait);
                    return STREAM_KEPT;
                }
                dprintf(D_ALWAYS, "Failed to register callback to wait for command %d payload from %s.\n", command,
                        peer_of(stream));
                stream->set_deadline_at(saved);
            }
        }

        const CommandEntry& entry = (*commandTable_)[index];
        std::string handler_descrip = or_empty(entry.handler_descrip);
        const bool timed = is_debug_level_wanted(D_COMMAND);
        double start = 0;
        if (timed) {
            std::string user = "unauthenticated@unmapped";
            Sock* sock = dynamic_cast<Sock*>(stream);
            if (sock && sock->ownerName() && *sock->ownerName()) {
                user = sock->ownerName();
                user += "@";
                user += or_empty(sock->domainName());
            }
            dprintf(D_COMMAND, "Calling HandleReq <%s> (%d) for command %d (%s) from %s %s\n", handler_descrip.c_str(),
                    serving_command_socket_ ? 1 : 0, command, or_empty(entry.command_descrip), user.c_str(),
                    peer_of(stream));
        }
        start = hires_time_seconds();
        void** saved_slot = curr_dataptr;
        curr_dataptr = &(*commandTable_)[index].caller_data;
        Service* service = entry.service;
        if (entry.handler_is_member && entry.member_handler) {
            result = (service->*(entry.member_handler))(command, stream);
        } else if (entry.handler) {
            result = entry.handler(service, command, stream);
        }
        dcStats().RecordHandlerRuntime(command_name(command), start);
        dcStats().Commands.Add(1);
        curr_dataptr = saved_slot == &(*commandTable_)[index].caller_data ? nullptr : saved_slot;
        if (timed) {
            dprintf(D_COMMAND, "Return from HandleReq <%s> (handler: %.6fs, sec: %.3fs, payload: %.3fs)\n",
                    handler_descrip.c_str(), hires_time_seconds() - start, security_seconds, payload_seconds);
        }
    }
    if (delete_stream && stream && result != STREAM_KEPT) delete stream;
    return result;
}

int DaemonCore::HandleReqPayloadReady(Stream* stream) {
    // A handler called on a payload that has only begun to arrive would
    // block the loop on the rest: such a payload is waited for on, until
    // the wait's deadline.
    PayloadState payload = stream->past_deadline() ? PayloadState::kWhole : payload_state(stream);
    if (payload == PayloadState::kPartial) return STREAM_KEPT;
    auto* wait = static_cast<PendingPayloadWait*>(getCurrentData());
    int64_t now_seconds = 0;
    int32_t now_micros = 0;
    clock_services().precise(&now_seconds, &now_micros);
    PendingPayloadWait pending = wait ? *wait : PendingPayloadWait();
    delete wait;
    Cancel_Socket(stream);

    int index = -1;
    for (int i = 0; i < nCommand_; ++i) {
        const CommandEntry& c = (*commandTable_)[i];
        if (c.command == pending.command && (c.handler || c.member_handler)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        dprintf(D_ALWAYS, "Command %d from %s is no longer recognized!\n", pending.command, peer_of(stream));
    } else {
        float waited = static_cast<float>(static_cast<double>(now_seconds - pending.start_seconds) +
                                          (now_micros - pending.start_micros) / 1e6);
        if (stream->past_deadline()) {
            dprintf(D_ALWAYS, "Deadline expired after %.3fs waiting for %s to send payload for command %d %s.\n",
                    waited, peer_of(stream), pending.command, or_empty((*commandTable_)[index].command_descrip));
        } else if (payload == PayloadState::kBroken) {
            dprintf(D_ALWAYS, "Connection from %s failed after %.3fs while waiting for the payload of command %d %s.\n",
                    peer_of(stream), waited, pending.command, or_empty((*commandTable_)[index].command_descrip));
        } else {
            stream->set_deadline_at(pending.saved_deadline);
            int result = DispatchCommand(pending.command, stream, false, false, pending.security_seconds, waited);
            if (result == STREAM_KEPT) return STREAM_KEPT;
        }
    }
    delete stream;
    return STREAM_KEPT;
}

int DaemonCore::HandleUnregisteredReq(int command, Stream* stream) {
    const bool udp = stream && stream->type() == Stream::safe_sock;
    if (!unregistered_.member_handler) {
        dprintf(D_ALWAYS, "Received %s command (%d) (%s) from %s %s\n", udp ? "UDP" : "TCP", command,
                "UNREGISTERED COMMAND!", "UNKNOWN USER", peer_of(stream));
        return 0;
    }
    std::string descrip = or_empty(unregistered_.handler_descrip);
    dprintf(D_COMMAND, "Calling HandleUnregisteredReq <%s> (%d) for command %d from %s\n", descrip.c_str(),
            serving_command_socket_ ? 1 : 0, command, peer_of(stream));
    double start = hires_time_seconds();
    curr_dataptr = &unregistered_.caller_data;
    int result = 0;
    if (unregistered_.service) result = (unregistered_.service->*(unregistered_.member_handler))(command, stream);
    curr_dataptr = nullptr;
    dprintf(D_COMMAND, "Return from HandleUnregisteredReq <%s, %d> (handler: %.3fs)\n", descrip.c_str(), command,
            hires_time_seconds() - start);
    return result;
}

int DaemonCore::HandleSigCommand(int command, Stream* stream) {
    VARKEL_ASSERT_AS(command == DC_RAISESIGNAL, "command == (60000+0)");
    int sig = 0;
    stream->decode();
    if (!stream->code(sig)) return 0;
    stream->end_of_message();
    return HandleSig(1, sig);
}
