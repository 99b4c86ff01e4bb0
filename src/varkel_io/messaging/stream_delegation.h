// Proxy-certificate delegation over a TCP stream, as a table that the
// security library may fill in.  The stream hands the delegation two
// callbacks that move one token per framed message (its length as a uint64,
// the bytes, the end of the message) and flushes around the exchange.
//
// Invariants: the default table is this build's: every delegation fails with
// the one fixed text below and moves nothing; the table is process-wide and
// changed only at start-up or in a test.
#ifndef VARKEL_IO_MESSAGING_STREAM_DELEGATION_H
#define VARKEL_IO_MESSAGING_STREAM_DELEGATION_H

#include <cstddef>
#include <ctime>

struct StreamDelegation {
    // One token from the peer (a malloc'd buffer the caller frees) or to it;
    // 0 on success, -1 on failure.
    typedef int (*ReadToken)(void* peer, void** buffer, size_t* size);
    typedef int (*WriteToken)(void* peer, void* buffer, size_t size);
    // 0 on success, -1 on failure (error_text tells why).
    int (*send)(const char* source_file, time_t expiration, time_t* result_expiration, ReadToken read, void* read_peer,
                WriteToken write, void* write_peer);
    // 2 when the caller must finish it, 0 when it completed, -1 on failure.
    int (*receive)(const char* destination_file, ReadToken read, void* read_peer, WriteToken write, void* write_peer,
                   void** state);
    int (*finish)(ReadToken read, void* read_peer, void* state);
    const char* (*error_text)();
};

// The text of this build's table, which the security library's GSI stubs
// record as well.
extern const char kStreamDelegationUnsupportedText[];

const StreamDelegation& stream_delegation_services();
StreamDelegation set_stream_delegation_services(const StreamDelegation& table);
void reset_stream_delegation_services();

// The token callbacks, on a ReliSock given as the peer.
int relisock_gsi_put(void* sock, void* buffer, size_t size);
int relisock_gsi_get(void* sock, void** buffer, size_t* size);
// The length of the last token each callback moved (process-wide).
size_t relisock_gsi_last_put_size();
size_t relisock_gsi_last_get_size();

#endif
