// A loopback proxy that records: each connection a client makes to it is
// joined to a new connection to the target port, the bytes pumped both ways
// until either end closes, and what each client sent is kept in the order
// the connections came.  A rewrite, when set, replaces a text in the first
// packet each client sends (texts of the same length, so the framing stays
// true), as a party on the path could; a Tamper, when set, decides instead
// what each side's bytes become on their way.  replay() sends recorded
// bytes to the target from a socket of its own and answers what came back.
#ifndef TESTS_INTEGRATION_RECORDING_PROXY_H
#define TESTS_INTEGRATION_RECORDING_PROXY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"

// A test whose client is forked while a proxy's thread runs skips under
// the sanitizer: clang 14's sanitizer allocator leaves such a child waiting
// for one of its locks for good (docs/testing.md).
#ifdef VARKEL_ADDRESS_SANITIZER
#define SKIP_CHILD_FORKED_BESIDE_A_PROXY() \
    GTEST_SKIP() << "a child forked beside the proxy's thread hangs in the sanitizer's allocator"
#else
#define SKIP_CHILD_FORKED_BESIDE_A_PROXY() static_cast<void>(0)
#endif

class RecordingProxy {
public:
    // A party on the path: given the number of a connection (from 0, in the
    // order they came) and the bytes that just came from one side, the
    // bytes to pass on to the other.  Called on the proxy's thread only.
    class Tamper {
    public:
        virtual ~Tamper() = default;
        virtual std::string from_client(size_t connection, const std::string& bytes) = 0;
        virtual std::string from_server(size_t connection, const std::string& bytes) = 0;
    };

    explicit RecordingProxy(int target_port) : target_port_(target_port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        if (pipe(wake_) != 0) return;
        thread_ = std::thread([this] { pump(); });
    }
    ~RecordingProxy() {
        if (thread_.joinable()) {
            char stop = 's';
            ssize_t written = write(wake_[1], &stop, 1);
            static_cast<void>(written);
            thread_.join();
        }
        for (auto& c : connections_) close_pair(*c);
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::string contact() const { return "<127.0.0.1:" + std::to_string(port_) + ">"; }
    // The tamper must outlive the proxy.
    void set_tamper(Tamper* tamper) {
        std::lock_guard<std::mutex> hold(lock_);
        tamper_ = tamper;
    }
    void rewrite_first_packet(const std::string& from, const std::string& to) {
        std::lock_guard<std::mutex> hold(lock_);
        from_ = from;
        to_ = to;
    }
    // The bytes the n-th client (from 0) sent, once both ends of that
    // connection have closed; false when that has not happened in a minute
    // (only a fault takes that long).
    bool sent_by(size_t n, std::string& bytes) {
        std::unique_lock<std::mutex> hold(lock_);
        const bool ended = changed_.wait_for(hold, std::chrono::seconds(60), [&] {
            return n < connections_.size() && connections_[n]->client < 0 && connections_[n]->server < 0;
        });
        if (ended) bytes = connections_[n]->sent;
        return ended;
    }

    // Connects to the port, sends the bytes, and reads until the peer closes
    // (at most a minute): what came back.
    static std::string replay(int port, const std::string& bytes) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        std::string answer;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) close(fd);
            return answer;
        }
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (poll(&p, 1, 1000) <= 0) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        std::string sent;
        std::string first;  // the first packet while it is gathered
        bool first_done = false;
        size_t number = 0;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    static void close_pair(Pair& c) {
        if (c.client >= 0) close(c.client);
        if (c.server >= 0) close(c.server);
        c.client = c.server = -1;
    }
    static bool send_all(int fd, const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    void accept_one() {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(target_port_);
        auto c = std::make_unique<Pair>();
        c->client = client;
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            c->server = server;
        } else if (server >= 0) {
            close(server);
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (c->server < 0) close_pair(*c);
        c->number = connections_.size();
        connections_.push_back(std::move(c));
        changed_.notify_all();
    }

    // The first packet goes on whole, rewritten, once its header's length
    // has arrived; every later byte as it comes.
    bool forward_from_client(Pair& c, const char* data, size_t size) {
        c.sent.append(data, size);
        if (c.first_done) return send_all(c.server, data, size);
        c.first.append(data, size);
        if (c.first.size() < 5) return true;
        const auto* head = reinterpret_cast<const unsigned char*>(c.first.data());
        const size_t length = (size_t(head[1]) << 24) | (size_t(head[2]) << 16) | (size_t(head[3]) << 8) | head[4];
        if (c.first.size() < 5 + length) return true;
        if (!from_.empty() && from_.size() == to_.size()) {
            size_t at = c.first.find(from_, 5);
            if (at != std::string::npos && at + from_.size() <= 5 + length) c.first.replace(at, from_.size(), to_);
        }
        c.first_done = true;
        return send_all(c.server, c.first.data(), c.first.size());
    }

    // One side's bytes to the other; false when that side has closed.
    bool move_bytes(Pair& c, bool from_client) {
        char buffer[8192];
        ssize_t n = recv(from_client ? c.client : c.server, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        std::lock_guard<std::mutex> hold(lock_);
        const std::string bytes(buffer, static_cast<size_t>(n));
        if (tamper_ && from_client) c.sent += bytes;
        if (tamper_) {
            const std::string out =
                from_client ? tamper_->from_client(c.number, bytes) : tamper_->from_server(c.number, bytes);
            return send_all(from_client ? c.server : c.client, out.data(), out.size());
        }
        if (!from_client) return send_all(c.client, buffer, static_cast<size_t>(n));
        return forward_from_client(c, buffer, static_cast<size_t>(n));
    }

    void pump() {
        for (;;) {
            std::vector<struct pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            std::vector<std::pair<Pair*, bool>> owners;
            for (auto& c : connections_) {
                if (c->client < 0) continue;
                fds.push_back({c->client, POLLIN, 0});
                owners.emplace_back(c.get(), true);
                fds.push_back({c->server, POLLIN, 0});
                owners.emplace_back(c.get(), false);
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) accept_one();
            for (size_t i = 2; i < fds.size(); ++i) {
                Pair* c = owners[i - 2].first;
                if (!fds[i].revents || c->client < 0) continue;
                if (!move_bytes(*c, owners[i - 2].second)) {
                    std::lock_guard<std::mutex> hold(lock_);
                    close_pair(*c);
                    changed_.notify_all();
                }
            }
        }
    }

    int target_port_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Pair>> connections_;
    std::string from_;
    std::string to_;
    Tamper* tamper_ = nullptr;
};

#endif
