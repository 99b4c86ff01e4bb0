// Port numbers a test hands to code that binds them itself: a child's
// command port, an outbound port range, a daemon's configured port.  A
// number learnt by binding port 0 and closing lies in the kernel's ephemeral
// range, where any other process's connect or bind to port 0 may take it
// before the code under test binds it.  These numbers come from below that
// range instead, free for TCP and UDP alike when chosen, drawn at random so
// that parallel test processes seldom meet; a test whose code under test
// still finds its port taken tries again with another (fixed_port::use).
#ifndef TESTS_PEERS_FIXED_PORT_H
#define TESTS_PEERS_FIXED_PORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace fixed_port {

// Below this the numbers are chosen; the privileged ports stay out.
constexpr int kLowest = 10000;
constexpr int kTries = 20;

// The first port of the kernel's ephemeral range (32768, the kernel's own
// default, when it cannot be read).
inline int ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low) || low <= kLowest + 1000) low = 32768;
    return low;
}

// Whether a socket of the type binds the port on the wildcard address
// (which conflicts with any other address's bind of it).
inline bool binds(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A port below the ephemeral range that neither TCP nor UDP holds now; 0
// when none of many draws is free.
inline int pick() {
    static std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> ports(kLowest, ephemeral_low() - 1);
    for (int i = 0; i < 1000; ++i) {
        const int port = ports(draw);
        if (binds(SOCK_STREAM, port) && binds(SOCK_DGRAM, port)) return port;
    }
    return 0;
}

// Calls take(port) with newly picked ports until it answers true (the code
// under test bound the port) or kTries ports were tried: the port taken, or
// 0.
template <typename Take>
int use(Take take) {
    for (int i = 0; i < kTries; ++i) {
        const int port = pick();
        if (port > 0 && take(port)) return port;
    }
    return 0;
}

}  // namespace fixed_port

#endif
