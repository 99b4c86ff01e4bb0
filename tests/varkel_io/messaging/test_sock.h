// TestSock: the smallest concrete stream over the socket base, for tests and
// fuzz targets of Sock.  The byte movers are not exercised; connect is the
// base's do_connect, and digest set-ups are recorded.
#ifndef TESTS_VARKEL_IO_MESSAGING_TEST_SOCK_H
#define TESTS_VARKEL_IO_MESSAGING_TEST_SOCK_H

#include <vector>

#include "varkel_io/messaging/sock.h"

class TestSock : public Sock {
public:
    explicit TestSock(StreamType kind = reli_sock) : kind_(kind) {}
    int write_bytes(const void*, int) override { return -1; }
    int get_bytes(void*, int) override { return -1; }
    int read_in_place(char*&, char) override { return -1; }
    bool peek_byte(char&) override { return false; }
    bool end_of_message() override { return false; }
    bool at_end_of_message() override { return false; }
    StreamType type() const override { return kind_; }
    Stream* clone() const override { return new TestSock(*this); }
    int connect(const char* host, int port, bool non_blocking) override { return do_connect(host, port, non_blocking); }
    bool msgReady() override { return false; }
    bool setup_digest(int mode, const CipherKey*) override {
        digest_setups.push_back(mode);
        return true;
    }
    bool set_encryption_id(const char*) override { return true; }

    std::vector<int> digest_setups;

private:
    StreamType kind_;
};

#endif
