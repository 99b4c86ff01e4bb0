// A test shared-port server: one TCP port on loopback in front of the
// daemons of this host.  A thread accepts each connection, reads the
// SHARED_PORT_CONNECT request (command, id, client name, seconds left, 0)
// and hands the connection to the daemon listening under that id with the
// real shared-port client, as the server of a pool would.  What it read
// comes back to the test once it is stopped.
#ifndef TESTS_PEERS_SHARED_PORT_SERVER_H
#define TESTS_PEERS_SHARED_PORT_SERVER_H

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/shared_port_client.h"

struct SharedPortRequest {
    int command = -1;
    std::string id;
    std::string client_name;
    int seconds_left = 0;
    int extra = -1;
    bool handed_over = false;
};

class TestSharedPortServer {
public:
    TestSharedPortServer() {
        EXPECT_TRUE(listener_.bind(CP_IPV4, false, 0, true));
        EXPECT_TRUE(listener_.listen());
        thread_ = std::thread([this] { serve(); });
    }
    ~TestSharedPortServer() { stop(); }

    int port() { return listener_.local_port(); }
    // The contact of the daemon behind this server under `id`.
    std::string contact(const std::string& id) { return "<127.0.0.1:" + std::to_string(port()) + "?sock=" + id + ">"; }
    // Ends the thread; what it read, one entry per connection.
    const std::vector<SharedPortRequest>& stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.get_file_desc(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            std::unique_ptr<ReliSock> conn(listener_.accept());
            if (!conn) continue;
            conn->timeout(20);
            SharedPortRequest r;
            conn->decode();
            if (!conn->code(r.command) || !conn->code(r.id) || !conn->code(r.client_name) ||
                !conn->code(r.seconds_left) || !conn->code(r.extra) || !conn->end_of_message()) {
                requests_.push_back(r);
                continue;
            }
            if (r.command == SHARED_PORT_CONNECT) {
                r.handed_over = SharedPortClient().hand_over_socket(*conn, r.id.c_str(), nullptr);
            }
            requests_.push_back(r);
        }
    }

    ReliSock listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<SharedPortRequest> requests_;
};

#endif
