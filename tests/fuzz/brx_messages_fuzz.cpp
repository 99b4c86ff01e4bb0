// Fuzz target: the connection broker's registration, request and result
// messages as peers send them.  The broker runs in this process under a
// framework object; each peer is the other end of a loopback pair.  The
// input is a run of steps: an action byte, a connection byte, a 16-bit
// big-endian length and that many bytes, which go out as one message of
// the stream.  Actions: a target registers, a client requests, a known
// connection sends a message (a result or heartbeat from a target), a
// connection closes, the clock moves on.  Nothing a peer sends may end the
// process, leak a connection or leave a request without its target.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brx_fuzz_setup.h"
#include "fuzz_support.h"
#include "brx/brx_server.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"

namespace {

constexpr size_t kMaxConnections = 12;
constexpr int64_t kStart = 1700000000;

// One peer: `peer` is ours; the broker's end is handed over when the
// broker keeps it.  The pair is given back once the broker's end is
// closed (by the broker's restart, or here), for a later input to use
// while it still is as made.
struct Connection {
    ReliSock peer;
    ReliSock* broker_end = new ReliSock;
    FuzzKeptPair* pair = nullptr;
    Connection() {
        pair = fuzz_take_pair(peer, *broker_end);
        peer.timeout(1);
    }
    ~Connection() {
        delete broker_end;
        if (pair) fuzz_give_back_pair(peer, pair);
    }
    // The bytes as one message of the stream.  No bytes: the peer stops
    // writing (an empty message would put nothing on the wire, and the
    // broker would wait its time-out for one).
    void send(const uint8_t* bytes, size_t length) {
        if (peer.get_file_desc() < 0) return;
        if (length == 0) {
            shutdown(peer.get_file_desc(), SHUT_WR);
            return;
        }
        peer.encode();
        peer.write_bytes(bytes, static_cast<int>(length));
        peer.end_of_message();
    }
    // Discards what the broker wrote, so its writes never fill the pair.
    void drain() {
        const int fd = peer.get_file_desc();
        if (fd < 0) return;
        char buffer[4096];
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
};

// The broker every input shares: made and configured once a process, and
// restarted after each input with no reconnect file, so each input meets
// a broker with no targets, requests or records, giving ids from one.
BRXServer& shared_broker() {
    static BRXServer* broker = [] {
        auto* made = new BRXServer;
        made->configure();
        return made;
    }();
    return *broker;
}

class Session {
public:
    Session() : broker_(&shared_broker()) {}
    // The clock goes back to its start first: a restart starts the sweep's
    // interval from the clock, as configure does.
    ~Session() {
        g_now = kStart;
        unlink((fuzz_temp_dir() + "/records.brx_reconnect").c_str());
        broker_->restart();
        if (broker_->targetCount() != 0 || broker_->requestCount() != 0 || broker_->reconnectRecordCount() != 0 ||
            broker_->nextBrokerId() != 1) {
            abort();
        }
    }
    void step(uint8_t action, uint8_t which, const uint8_t* bytes, size_t length) {
        switch (action % 5) {
            case 0: open_connection(67, bytes, length); break;
            case 1: open_connection(68, bytes, length); break;
            case 2:
                if (Connection* c = pick(which)) c->send(bytes, length);
                broker_->PollSockets();
                break;
            case 3:
                if (Connection* c = pick(which)) c->peer.close();
                broker_->PollSockets();
                break;
            default:
                g_now += 60 * static_cast<int64_t>(which);
                broker_->PollSockets();
                break;
        }
        for (auto& c : connections_) c->drain();
    }

private:
    Connection* pick(uint8_t which) {
        return connections_.empty() ? nullptr : connections_[which % connections_.size()].get();
    }
    void open_connection(int command, const uint8_t* bytes, size_t length) {
        if (connections_.size() >= kMaxConnections) return;
        auto c = std::make_unique<Connection>();
        if (!c->pair) abort();
        c->send(bytes, length);
        const int kept = command == 67 ? broker_->HandleRegistration(command, c->broker_end)
                                       : broker_->HandleRequest(command, c->broker_end);
        // A kept stream is the broker's; any other the framework closes.
        if (kept == STREAM_KEPT) c->broker_end = nullptr;
        connections_.push_back(std::move(c));
    }

    BRXServer* broker_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brx_fuzz_set_up_once();
    g_now = kStart;
    Session session;
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t action = data[at];
        const uint8_t which = data[at + 1];
        const size_t length = (size_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        const size_t take = length < size - at ? length : size - at;
        // The message in a buffer of its own size, so a read past it is seen.
        std::vector<uint8_t> message(data + at, data + at + take);
        at += take;
        session.step(action, which, message.data(), message.size());
    }
    return 0;
}
