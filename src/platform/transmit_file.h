// Sending a file's bytes to a socket without copying them through the
// process (the system's whole-file transmission).  Bytes are taken from the
// file's current offset, which moves past them.
//
// Invariants: a socket that would block is waited for (at most
// `timeout_seconds` per wait; 0 waits without limit), an interrupted call is
// retried, and a peer that went away is an error (EPIPE), never a signal.
#pragma once

#include <cstdint>

namespace platform {

// Sends `count` bytes; true when all went.  `sent` receives how many did.
// False with errno: the system error, ETIMEDOUT for a wait that ran out, or
// ENODATA when the file ended before `count` bytes.
bool transmit_file(int socket_fd, int file_fd, int64_t count, int timeout_seconds, int64_t& sent);

}  // namespace platform
