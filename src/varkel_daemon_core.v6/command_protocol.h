// The server side of one incoming request, as dispatch sees it.  Dispatch
// makes one protocol object per request through the installed maker, holds
// it by a counted reference while it runs once, and the object carries on
// by itself when it must wait (it keeps a reference of its own then).
//
// The framework's own protocol is DaemonCommandProtocol (daemon_command.h),
// installed from the start; tests may put another in its place.
//
// The contract of doProtocol: STREAM_KEPT when the protocol keeps the stream
// or waits for more data, and also when it has itself deleted a stream that
// is not a registered command socket; otherwise 1, and the caller disposes
// of the stream.  A protocol calls DispatchCommand for a command with an
// entry, HandleUnregisteredReq for one without, and VerifyPermission with
// the description "command %d (%s)" to authorize.
#ifndef VARKEL_DAEMON_CORE_COMMAND_PROTOCOL_H
#define VARKEL_DAEMON_CORE_COMMAND_PROTOCOL_H

#include "varkel_utils/strings/classy_counted_ptr.h"

class Stream;

class CommandProtocol : public ClassyCountedPtr {
public:
    virtual int doProtocol() = 0;
};

// Makes the protocol for (stream, whether it is a registered command socket,
// whether it came back to this daemon through its own shared port); null
// when it cannot.
typedef CommandProtocol* (*DaemonCommandProtocolMaker)(Stream* stream, bool is_command_sock, bool is_shared_port);

// Installs the maker (null: none) and answers the previous one.  A request
// without a maker is logged and refused.
DaemonCommandProtocolMaker set_daemon_command_protocol_maker(DaemonCommandProtocolMaker maker);
DaemonCommandProtocolMaker daemon_command_protocol_maker();

#endif
