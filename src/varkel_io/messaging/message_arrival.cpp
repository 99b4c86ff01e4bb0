// message_arrival (see the header).
#include "varkel_io/messaging/message_arrival.h"

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sock.h"

// A stream socket tells a message still on its way (the read would block)
// from a packet it could not take (a header out of step, a dropped
// connection).
MessageArrival message_arrival(Sock& sock) {
    sock.decode();
    if (sock.type() != Stream::reli_sock) return sock.msgReady() ? MessageArrival::kWhole : MessageArrival::kPending;
    auto& stream = static_cast<ReliSock&>(sock);
    stream.clear_read_block_flag();
    if (stream.msgReady()) return MessageArrival::kWhole;
    return stream.clear_read_block_flag() ? MessageArrival::kPending : MessageArrival::kFailed;
}
