// The connection broker's protocol: its command numbers and the attribute
// names of its records, shared by the broker, the target's listener and the
// client that asks for a reverse connection.
//
// Every message is one record in the record wire form followed by the end
// of the message; "ClaimId" is a private attribute, so it travels in its
// secret form and never shows in a record printed to the log.
#ifndef BRX_BRX_PROTOCOL_H
#define BRX_BRX_PROTOCOL_H

#include <cstdint>
#include <string>

#include "varkel_utils/tables/command_numbers.h"

// The broker's commands: BRX_REGISTER, a target's registration on a
// connection that then stays open; BRX_REQUEST, a client's request for a
// reverse connection, forwarded to targets unchanged; BRX_REVERSE_CONNECT,
// the first integer a target sends on the reverse connection; and ALIVE,
// the heartbeat on a registration connection, in both directions.

namespace brx_attr {
constexpr const char* kCommand = "Command";
constexpr const char* kBrxId = "BRXID";
constexpr const char* kClaimId = "ClaimId";
constexpr const char* kName = "Name";
constexpr const char* kMyAddress = "MyAddress";
constexpr const char* kRequestId = "RequestID";
constexpr const char* kResult = "Result";
constexpr const char* kErrorString = "ErrorString";
}  // namespace brx_attr

class Stream;
namespace compat_lodax {
class Lodax;
}

// Puts a broker record: "ClaimId" in its secret form where the connection
// has a session key; where it has none (the reverse connection never does)
// the peer still needs it, so it goes as the stream is.
int brx_put_record(Stream* stream, const compat_lodax::Lodax& record);

// The record as one line of text for the log, private attributes left out.
std::string brx_record_text(const compat_lodax::Lodax& record);

// A contact string ("<...>") for an address given with or without its
// angle brackets.
std::string brx_bracketed(const std::string& address);

#endif
