// Whether the next message on a socket has arrived whole, told apart from a
// packet the socket could not take: a client that waits for a reply itself
// (outside its locks) asks this before each read, and reading on after a
// failed packet would read from the middle of what the peer sent.
#ifndef VARKEL_IO_MESSAGING_MESSAGE_ARRIVAL_H
#define VARKEL_IO_MESSAGING_MESSAGE_ARRIVAL_H

class Sock;

enum class MessageArrival { kWhole, kPending, kFailed };

// Puts the socket in decode mode and looks at what it has buffered, reading
// what the descriptor holds without blocking.  A datagram socket is whole
// or pending.
MessageArrival message_arrival(Sock& sock);

#endif
