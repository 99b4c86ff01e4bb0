// The clock offset probe (see the header).
#include "varkel_daemon_core.v6/clock_probe.h"

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/standard_commands.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// The response is usable: both daemon stamps set and the request's own
// departure echoed.
bool response_matches(const ClockProbePacket& request, const ClockProbePacket& response) {
    // Used only in the log texts; no offset is set here.
    const int fallback = 0;
    if (response.remote_arrival == 0) {
        dprintf(D_FULLDEBUG,
                "The time offset response does not have the remote arrival time. Offset will default to %d\n",
                fallback);
        return false;
    }
    if (response.remote_departure == 0) {
        dprintf(D_FULLDEBUG,
                "The time offset response does not have the remote departure time. Offset will default to %d\n",
                fallback);
        return false;
    }
    // The daemon sends back the departure stamp it was given, so a different value means this
    // response does not belong to this request and its differences would be meaningless.
    if (response.local_departure != request.local_departure) {
        dprintf(D_FULLDEBUG,
                "The time offset response has a different local departure timestamp. Offset will default to %d\n",
                fallback);
        return false;
    }
    return true;
}

// later - earlier, when both the subtraction and the result stay within the
// bound a clock difference can have.
bool bounded_difference(int64_t later, int64_t earlier, int64_t& out) {
    // The builtin returns true on overflow, which stamps read off the wire could cause. After a
    // false return `out` may hold a wrapped or out-of-bound value and must not be used.
    if (__builtin_sub_overflow(later, earlier, &out)) return false;
    return out >= -kClockProbeMaxDifference && out <= kClockProbeMaxDifference;
}

// The two differences of the arithmetic: a = remote departure - local
// arrival, b = remote arrival - local departure.
bool stamp_differences(const ClockProbePacket& request, const ClockProbePacket& response, int64_t& a, int64_t& b) {
    // Runs first because a stamp of 0 means "not set", and subtracting it would give a difference
    // the size of a whole clock reading.
    if (!response_matches(request, response)) return false;
    if (!bounded_difference(response.remote_departure, response.local_arrival, a) ||
        !bounded_difference(response.remote_arrival, response.local_departure, b)) {
        dprintf(D_FULLDEBUG,
                "The time offset response has time stamps too far apart to be clocks. Offset will "
                "default to 0\n");
        return false;
    }
    return true;
}

}  // namespace

ClockProbePacket ClockProbePacket::request_now() {
    ClockProbePacket packet;
    packet.local_departure = clock_services().now();
    return packet;
}

// The same code sends or receives, depending on whether the stream was set to encode or decode.
// The order of the four stamps is the wire format, so both ends must keep it. Ending the message
// is left to the caller.
bool ClockProbePacket::code(Stream& stream) {
    return stream.code(local_departure) && stream.code(remote_arrival) && stream.code(remote_departure) &&
           stream.code(local_arrival);
}

bool time_offset_send_tarnel(Stream* stream, const ClockProbePacket& request, ClockProbePacket& response) {
    // code() can write into the packet, so a copy is sent and the const request stays intact for
    // the later comparison of departure stamps.
    ClockProbePacket outgoing = request;
    stream->encode();
    if (!outgoing.code(*stream) || !stream->end_of_message()) {
        dprintf(D_FULLDEBUG, "time_offset_send_tarnel() failed to send inital packet to remote daemon\n");
        return false;
    }
    stream->decode();
    if (!response.code(*stream) || !stream->end_of_message()) {
        dprintf(D_FULLDEBUG, "time_offset_send_tarnel() failed to receive response packet from remote daemon\n");
        return false;
    }
    // Stamped after the read, because decoding fills all four fields and would overwrite it. The
    // daemon's value for this field is thus never used.
    response.local_arrival = clock_services().now();
    return true;
}

// Averages the two differences, so equal travel times each way cancel out, as does the time the
// daemon spends between its stamps. With departure 100, remote arrival 160, remote departure 161
// and local arrival 103, a is 58, b is 60 and the offset is 59: the remote clock is ahead. On
// failure `offset` keeps the caller's value, so a caller that wants 0 must set it beforehand.
bool clock_offset_from_stamps(const ClockProbePacket& request, const ClockProbePacket& response, int32_t& offset) {
    int64_t a = 0, b = 0;
    if (!stamp_differences(request, response, a, b)) return false;
    offset = static_cast<int32_t>((a + b) / 2);
    return true;
}

bool clock_offset_range_from_stamps(const ClockProbePacket& request, const ClockProbePacket& response, int32_t& lowest,
                                    int32_t& highest) {
    int64_t a = 0, b = 0;
    if (!stamp_differences(request, response, a, b)) return false;
    const int64_t offset = (a + b) / 2;
    // b - a is the round trip less the daemon's own time, and half of it is how far uneven travel
    // can shift the offset. In the example of 58 and 60, half is 1 and the range is 58 to 60.
    const int64_t half = (b - a) / 2;
    lowest = static_cast<int32_t>(offset - half);
    highest = static_cast<int32_t>(offset + half);
    return true;
}

bool time_offset_tarnel(Stream* stream, int32_t& offset) {
    const ClockProbePacket request = ClockProbePacket::request_now();
    ClockProbePacket response;
    // The stamps are evaluated only after a complete exchange; a failed one returns false with
    // `offset` untouched.
    return time_offset_send_tarnel(stream, request, response) && clock_offset_from_stamps(request, response, offset);
}

bool time_offset_range_tarnel(Stream* stream, int32_t& lowest, int32_t& highest) {
    const ClockProbePacket request = ClockProbePacket::request_now();
    ClockProbePacket response;
    return time_offset_send_tarnel(stream, request, response) &&
           clock_offset_range_from_stamps(request, response, lowest, highest);
}

// The daemon's side of the exchange. The received packet is filled in and sent back, which is how
// the requester's departure stamp is echoed for response_matches to check.
int time_offset_receive_tarnel_stub(Service*, int, Stream* stream) {
    ClockProbePacket packet;
    stream->decode();
    if (!packet.code(*stream)) {
        dprintf(D_FULLDEBUG, "time_offset_receive_tarnel_stub() failed to receive intial packet from remote daemon\n");
        return 0;
    }
    stream->end_of_message();
    dprintf(D_FULLDEBUG, "time_offset_receive_tarnel_stub() got the intial packet!\n");
    // Set after decoding, which would otherwise overwrite it with the requester's value.
    packet.remote_arrival = clock_services().now();
    // A request without a departure stamp gets no response, yet the handler returns 1 as it does
    // after a full exchange.
    if (packet.local_departure == 0) {
        dprintf(D_FULLDEBUG, "Received a time offset request but the local departure time was empty.");
        return 1;
    }
    // Taken just before sending, so that work done since the arrival stamp falls between the two
    // and drops out of the offset.
    packet.remote_departure = clock_services().now();
    stream->encode();
    if (!packet.code(*stream) || !stream->end_of_message()) {
        dprintf(D_FULLDEBUG, "time_offset_receive_tarnel_stub() failed to send response packet to remote daemon\n");
        return 0;
    }
    dprintf(D_FULLDEBUG, "time_offset_receive_tarnel_stub() sent back response packet!\n");
    return 1;
}

// Registers the handler at the DAEMON permission level and passes on the registration's own return
// value.
int register_time_offset_command(DaemonCore& dc) {
    return dc.Register_CommandHandler(DC_TIME_OFFSET, "DC_TIME_OFFSET", time_offset_receive_tarnel_stub,
                                      "time_offset_tarnel_stub", nullptr, DAEMON, D_COMMAND, false,
                                      kStandardCommandPayloadWait);
}
