// Named pipes as this host has them: a Windows pipe name ("\\.\pipe\X", or
// the form "//./pipe/X") stands for the AF_UNIX stream socket X in a run
// directory the listening daemon owns (mode 0700); any other name is already
// a socket path.  A connection carries bytes both ways like a pipe instance.
//
// Invariants: a client only talks to a listener whose user is its own or
// root (SO_PEERCRED); a stale socket file (no listener) counts as a missing
// pipe; reads and writes move the whole count or fail, so a peer that
// closes in mid-message fails the transfer instead of cutting it short.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The socket path behind a pipe name; `run_dir` holds the named ones.
std::string local_pipe_path(const char* name, const char* run_dir);

enum class LocalPipeOpen {
    kOpened,
    kNotFound,     // no such socket, or nobody listens on it
    kBusy,         // the listener's backlog is full: try again later
    kRefusedPeer,  // the listener runs as another user (not root)
    kFailed,       // anything else; the error says what
};

// Connects to the listener at `path`; the descriptor (close-on-exec,
// blocking) in *fd when opened, else the errno in *error.
LocalPipeOpen local_pipe_connect(const std::string& path, int* fd, int* error);

// The peer of a connected local socket runs as our user or as root.
bool local_peer_trusted(int fd);

// Whole transfers, EINTR retried; false with errno (ECONNRESET when the
// peer closed before all bytes were read, EPIPE when it went while writing).
bool local_pipe_write_all(int fd, const void* data, size_t count);
bool local_pipe_read_all(int fd, void* data, size_t count);

// Listens at `path` (the directory made with mode 0700 when missing, a
// stale socket file replaced); the descriptor, or -1 with errno.
int local_pipe_listen(const std::string& path, int backlog);

}  // namespace platform
