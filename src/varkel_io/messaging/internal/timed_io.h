// Timed reads and writes on sockets: read or write exactly a number of
// bytes within a time limit, or make one non-blocking attempt, reducing the
// many socket errors to three outcomes.
//
// Results: the byte count when done; 0 when a non-blocking call could move
// nothing now; -1 on failure (timeout, wait failure, unexpected error); -2
// when the peer closed the connection (reads only).  Nothing raises, and a
// write to a peer that has gone never raises SIGPIPE.
#ifndef VARKEL_IO_TIMED_IO_H
#define VARKEL_IO_TIMED_IO_H

// The error classes of socket calls; each Windows socket error of the wire
// protocol's home platform maps to its errno equivalent in one table.
enum class SocketErrorClass { kWouldBlock, kClosed, kOther };
SocketErrorClass socket_error_class(int err);
// The errno that stands for a Windows socket error number (0 when unknown).
int errno_for_windows_socket_error(int windows_error);

int varkel_read(const char* peer_description, int fd, char* buf, int sz, int timeout, int flags,
                bool non_blocking = false);
int varkel_write(const char* peer_description, int fd, const char* buf, int sz, int timeout, int flags,
                 bool non_blocking = false);

#endif
