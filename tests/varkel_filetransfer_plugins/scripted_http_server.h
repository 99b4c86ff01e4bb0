// A hostile HTTP server on a loopback port for the plugin's tests: every
// request gets the answer a script gives for it, written raw, so a test can
// cut a body short, answer a range with the wrong bytes, redirect forever
// or take a connection and never answer.  One connection is served at a
// time and closed after its answer; the requests are logged in order.
//
// Invariants: the server's thread ends when the server is destroyed, even
// while it holds a silent connection (a wake-up pipe breaks every wait).
#ifndef TESTS_VARKEL_FILETRANSFER_PLUGINS_SCRIPTED_HTTP_SERVER_H
#define TESTS_VARKEL_FILETRANSFER_PLUGINS_SCRIPTED_HTTP_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptedRequest {
    int index = 0;  // 0 for the first request the server received
    std::string method;
    std::string target;
    std::string range;  // the Range header's value; empty without one
};

struct ScriptedAnswer {
    std::string bytes;    // written as they stand, then the connection closes
    bool silent = false;  // take the request, answer nothing, keep the connection
};

class ScriptedHttpServer {
public:
    using Script = std::function<ScriptedAnswer(const ScriptedRequest&)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || ::pipe(wake_) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedHttpServer() {
        if (thread_.joinable()) {
            char byte = 0;
            (void)!::write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
    std::vector<ScriptedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    // An answer with a status line, the given extra header lines (each
    // ended by CRLF) and a Content-Length of `length` (the body's own size
    // when negative); only `body` is sent, so a longer length cuts it short.
    static std::string Answer(const std::string& status, const std::string& headers, const std::string& body,
                              long long length = -1) {
        return "HTTP/1.1 " + status + "\r\n" + headers +
               "Content-Length: " + std::to_string(length < 0 ? static_cast<long long>(body.size()) : length) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // Waits until `fd` is readable; false when the server is stopping.
    bool WaitReadable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) continue;
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    void Serve() {
        for (int index = 0;; ++index) {
            if (!WaitReadable(listener_)) return;
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            bool go_on = ServeOne(connection, index);
            ::close(connection);
            if (!go_on) return;
        }
    }

    // One request on `connection`; false when the server is stopping.
    bool ServeOne(int connection, int index) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            // Another protocol's request ends the connection unanswered.
            size_t line_end = head.find("\r\n");
            if (line_end != std::string::npos && head.substr(0, line_end).find(" HTTP/") == std::string::npos) {
                Log(Parse(head, index));
                return true;
            }
            if (!WaitReadable(connection)) return false;
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return true;
            head.append(buffer, static_cast<size_t>(got));
        }
        ScriptedRequest request = Parse(head, index);
        Log(request);
        ScriptedAnswer answer = script_(request);
        if (answer.silent) {
            // Held until the client gives up (its end closes) or the server stops.
            while (WaitReadable(connection)) {
                if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return true;
            }
            return false;
        }
        size_t sent = 0;
        while (sent < answer.bytes.size()) {
            ssize_t put = ::send(connection, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) break;
            sent += static_cast<size_t>(put);
        }
        return true;
    }

    void Log(const ScriptedRequest& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(request);
    }

    static ScriptedRequest Parse(const std::string& head, int index) {
        ScriptedRequest request;
        request.index = index;
        size_t first_blank = head.find(' ');
        size_t second_blank = head.find(' ', first_blank + 1);
        request.method = head.substr(0, first_blank);
        if (first_blank != std::string::npos && second_blank != std::string::npos) {
            request.target = head.substr(first_blank + 1, second_blank - first_blank - 1);
        }
        const std::string name = "\r\nRange: ";
        size_t at = head.find(name);
        if (at != std::string::npos) {
            size_t start = at + name.size();
            request.range = head.substr(start, head.find("\r\n", start) - start);
        }
        return request;
    }

    Script script_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<ScriptedRequest> log_;
};

#endif
