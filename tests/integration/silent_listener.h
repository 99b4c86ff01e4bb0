// A loopback port that takes connections into the kernel's queue and never
// accepts or answers them: a daemon that has stopped.  Closed with the
// object.
#ifndef TESTS_INTEGRATION_SILENT_LISTENER_H
#define TESTS_INTEGRATION_SILENT_LISTENER_H

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        contact_ = "<127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ">";
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    const std::string& contact() const { return contact_; }

private:
    int fd_ = -1;
    std::string contact_;
};

#endif  // TESTS_INTEGRATION_SILENT_LISTENER_H
