// The process-family daemon's side of its pipe protocol, for tests: reads
// one request per connection, records its bytes and answers from a table of
// families (register: 0 for a new root, 4 for one already registered; other
// family requests: 0 for a known root, 5 for an unknown one; usage and dump
// with their data after 0).  Knobs: scripted result codes or whole raw
// replies used before the table, replies cut after two bytes, and an end
// after a number of requests.  Used by the test daemon program
// (pidvane_test_daemon.cpp) and, in process, by InProcessPidvane.
#ifndef TESTS_PEERS_PIDVANE_PEER_H
#define TESTS_PEERS_PIDVANE_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_pipe.h"

class PidvanePeer {
public:
    struct Knobs {
        std::deque<int32_t> results;  // codes answered before the table's
        std::deque<std::string> raw;  // whole replies answered before anything else
        bool short_replies = false;   // two bytes of the reply, then close
        int die_after = -1;           // requests served before the end; -1 never
    };
    Knobs knobs;
    std::vector<std::string> requests;      // each request's bytes, as read
    std::map<uint32_t, uint32_t> families;  // root -> watcher
    bool quit = false;
    // Called with each request before it is answered.
    std::function<void(const std::string&)> on_request;

    static void put_i32(std::string& out, int32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    }
    static int32_t get_i32(const std::string& in, size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
        return static_cast<int32_t>(v);
    }

    // Serves one connection; false when the peer should end (quit or the
    // request count reached).
    bool serve(int fd) {
        std::string request;
        if (read_request(fd, request)) {
            requests.push_back(request);
            if (on_request) on_request(request);
            std::string reply = answer(request);
            if (knobs.short_replies) reply = reply.substr(0, 2);
            platform::local_pipe_write_all(fd, reply.data(), reply.size());
        }
        close(fd);
        return !quit && !(knobs.die_after >= 0 && static_cast<int>(requests.size()) >= knobs.die_after);
    }

private:
    static bool read_n(int fd, std::string& out, size_t n) {
        const size_t at = out.size();
        out.resize(at + n);
        return n == 0 || platform::local_pipe_read_all(fd, &out[at], n);
    }

    static bool read_request(int fd, std::string& request) {
        if (!read_n(fd, request, 4)) return false;
        switch (get_i32(request, 0)) {
            case 0: return read_n(fd, request, 12);
            case 1:
            case 2:
            case 5: {
                if (!read_n(fd, request, 8)) return false;
                const int32_t length = get_i32(request, 8);
                return length >= 0 && length <= 4096 && read_n(fd, request, static_cast<size_t>(length));
            }
            case 6: return read_n(fd, request, 8);
            case 7:
            case 8:
            case 9:
            case 10:
            case 11:
            case 13: return read_n(fd, request, 4);
            case 12:
            case 14: return true;
            default: return false;
        }
    }

    std::string answer(const std::string& request) {
        std::string reply;
        if (!knobs.raw.empty()) {
            reply = knobs.raw.front();
            knobs.raw.pop_front();
            return reply;
        }
        const int32_t code = get_i32(request, 0);
        const uint32_t root = request.size() >= 8 ? static_cast<uint32_t>(get_i32(request, 4)) : 0;
        const bool known = families.count(root) != 0;
        int32_t result = 0;
        std::string data;
        switch (code) {
            case 0:
                result = known ? 4 : 0;
                if (!known) families[root] = static_cast<uint32_t>(get_i32(request, 8));
                break;
            case 6:
            case 12: break;
            case 10:
                result = known ? 0 : 5;
                if (known) {
                    std::string usage(72, '\0');
                    usage[28] = 1;  // one process
                    data = usage;
                }
                break;
            case 11:
                result = known ? 0 : 5;
                families.erase(root);
                break;
            case 13:
                put_i32(data, static_cast<int32_t>(families.size()));
                for (const auto& family : families) {
                    put_i32(data, 0);
                    put_i32(data, static_cast<int32_t>(family.first));
                    put_i32(data, static_cast<int32_t>(family.second));
                    put_i32(data, 0);
                }
                break;
            case 14: quit = true; break;
            default: result = known ? 0 : 5; break;
        }
        if (!knobs.results.empty()) {
            result = knobs.results.front();
            knobs.results.pop_front();
        }
        put_i32(reply, result);
        if (result == 0) reply += data;
        return reply;
    }
};

// The peer on a thread of the test process, listening at a path.
class InProcessPidvane {
public:
    explicit InProcessPidvane(const std::string& path, int backlog = 16) : path_(path) {
        listen_fd_ = platform::local_pipe_listen(path, backlog);
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    }
    ~InProcessPidvane() { stop(); }
    bool listening() const { return listen_fd_ >= 0; }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        if (thread_.joinable()) {
            char byte = 0;
            ssize_t ignored = write(stop_[1], &byte, 1);
            (void)ignored;
            thread_.join();
        }
        for (int* fd : {&listen_fd_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        unlink(path_.c_str());
    }
    // The peer's state, under the peer's lock.
    template <typename F>
    auto with_peer(F f) {
        std::lock_guard<std::mutex> hold(lock_);
        return f(peer_);
    }
    int listen_fd() const { return listen_fd_; }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            if (!peer_.serve(fd)) return;
        }
    }
    std::string path_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex lock_;
    PidvanePeer peer_;
};

#endif
