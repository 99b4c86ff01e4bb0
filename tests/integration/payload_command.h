// TEST_PAYLOAD_WAIT through the real client: the command the integration
// tests send to see whether a daemon serves a client (and how it started
// the command: a new session, a resumed one, or a refusal).
#ifndef TESTS_INTEGRATION_PAYLOAD_COMMAND_H
#define TESTS_INTEGRATION_PAYLOAD_COMMAND_H

#include <string>

#include "peers/test_daemon.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/error_stack.h"

// The daemon's answer (the value plus one), or -1 with the client's errors
// in *errors.
inline int payload_plus_one(const std::string& contact, int value, std::string* errors = nullptr) {
    ReliSock sock;
    sock.timeout(20);
    if (sock.connect(contact.c_str(), 0, false) != 1) return -1;
    ErrorStack stack;
    SecMan secman;
    if (secman.startCommand(TEST_PAYLOAD_WAIT, &sock, false, &stack) != StartCommandDone) {
        if (errors) *errors = stack.joinedText();
        return -1;
    }
    int answer = -1;
    sock.encode();
    if (!sock.code(value) || !sock.end_of_message()) return -1;
    sock.decode();
    return sock.code(answer) ? answer : -1;
}

#endif
