// Handing an open socket to another process.  A child started by this
// process inherits descriptors that are not marked close-on-exec; a process
// that is already running receives one over a local (AF_UNIX) socket as an
// SCM_RIGHTS message.  The receiver gets its own descriptor for the same
// open socket, close-on-exec, so it does not leak further.
//
// Invariants: a message carries exactly one descriptor; anything else that
// arrives (extra descriptors, a cut control message) is closed and refused.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// The descriptors that came with bytes read over a local socket, gathered
// across the reads of one message: the first is kept, every further one is
// closed on arrival and only counted.
struct ReceivedDescriptors {
    int first = -1;
    int count = 0;
    // The kernel cut the control data: descriptors may have been lost.
    bool truncated = false;
};

// Sends `fd` over the connected local socket `channel`; false with errno.
bool send_socket(int channel, int fd);

// Sends `count` bytes with `fd` attached to the first of them; a write the
// kernel cuts short is finished without the descriptor.  False with errno.
bool send_bytes_with_socket(int channel, int fd, const void* data, size_t count);

// Reads at most `count` bytes as one read; descriptors that arrive go to
// `got`.  The bytes read, 0 at the end, -1 with errno.
ssize_t receive_bytes(int channel, void* buffer, size_t count, ReceivedDescriptors& got);

// Receives one descriptor from `channel`; -1 with errno (EPROTO for a
// message that carried no single descriptor, 0 bytes and ECONNRESET when
// the channel was closed).
int receive_socket(int channel);

// Marks a descriptor inheritable by children started later (or not);
// false with errno.
bool set_descriptor_inheritable(int fd, bool inheritable);

// SOCK_STREAM, SOCK_DGRAM, ... of a socket; -1 with errno when fd is not one.
int socket_type(int fd);

}  // namespace platform
