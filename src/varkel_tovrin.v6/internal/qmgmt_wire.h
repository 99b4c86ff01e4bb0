// The request/reply convention every management operation shares, for the
// files of this directory only: the process-wide connection state, the
// request (number, fields, end of message) and the common reply (result,
// the daemon's errno on failure, the reply fields on success).  A coding
// failure anywhere is errno ETIMEDOUT; the connection is left for the
// caller to close.
//
// Each reply is waited for through wait_readable_aside (varkel_io/
// messaging/peer_wait.h): inside a PeerWaitAsideScope the wait runs outside
// the caller's lock.  A caller that opens such a scope keeps every other
// thread off this connection until the reply is read.
#ifndef VARKEL_TOVRIN_V6_QMGMT_WIRE_H
#define VARKEL_TOVRIN_V6_QMGMT_WIRE_H

#include <cerrno>

#include "varkel_io/messaging/reli_sock.h"

namespace qmgmt_wire {

struct State {
    ReliSock* sock = nullptr;
    int current_operation = 0;
    int remote_errno = 0;
    // An operation failed to send its request or to read its reply: the
    // stream is out of step, and only a close is left.
    bool out_of_step = false;
};
State& state();

// errno ETIMEDOUT, answering -1 (or false) for the caller to return.
inline int timed_out() {
    state().out_of_step = true;
    errno = ETIMEDOUT;
    return -1;
}

inline bool put_field(int value) { return state().sock->code(value); }
inline bool put_field(const char* text) { return state().sock->put(text ? text : ""); }
inline bool put_field(unsigned char byte) { return state().sock->code(byte); }

// Codes the number and the fields; no end of message (10001 and 10022
// travel in front of the next operation's message).
template <typename... Fields>
bool start_request(int operation, Fields... fields) {
    State& s = state();
    if (!s.sock) return false;
    s.sock->encode();
    s.current_operation = operation;
    return s.sock->code(s.current_operation) && (put_field(fields) && ...);
}

template <typename... Fields>
bool send_request(int operation, Fields... fields) {
    return start_request(operation, fields...) && state().sock->end_of_message();
}

// Waits until the reply's first message is there (at most the socket's
// timeout); false when none came, a timeout noted as the read would note it.
bool await_reply();

// The common reply; read_fields codes the reply fields of a success.
template <typename ReadFields>
int common_reply(ReadFields&& read_fields) {
    if (!await_reply()) return timed_out();
    State& s = state();
    int result = -1;
    s.sock->decode();
    if (!s.sock->code(result)) return timed_out();
    if (result < 0) {
        if (!s.sock->code(s.remote_errno) || !s.sock->end_of_message()) return timed_out();
        errno = s.remote_errno;
        return result;
    }
    if (!read_fields() || !s.sock->end_of_message()) return timed_out();
    return result;
}

inline int common_reply() {
    return common_reply([] { return true; });
}

}  // namespace qmgmt_wire

#endif
