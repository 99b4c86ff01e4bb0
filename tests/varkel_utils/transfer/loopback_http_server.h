// A small HTTP server on a loopback port for the tests that fetch URLs
// through the real URL plugin.
#ifndef TESTS_VARKEL_UTILS_TRANSFER_LOOPBACK_HTTP_SERVER_H
#define TESTS_VARKEL_UTILS_TRANSFER_LOOPBACK_HTTP_SERVER_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace transfer_test {

// Serves GET (and HEAD) of one path on a loopback port from its own thread
// until destroyed; any other path is 404.
class LoopbackHttpServer {
public:
    LoopbackHttpServer(std::string path, std::string body) : path_(std::move(path)), body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener_, 8) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
            ::pipe(stop_) == 0) {
            port_ = ntohs(addr.sin_port);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~LoopbackHttpServer() {
        if (thread_.joinable()) {
            const char byte = 0;
            EXPECT_EQ(::write(stop_[1], &byte, 1), 1);
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }
    void answer(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        ++requests_;
        const bool head = request.compare(0, 5, "HEAD ") == 0;
        const size_t start = request.find(' ') + 1;
        const std::string target = request.substr(start, request.find(' ', start) - start);
        const bool found = target == path_;
        const std::string& body = found ? body_ : std::string();
        std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!head) reply += body;
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::string path_;
    std::string body_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace transfer_test

#endif
