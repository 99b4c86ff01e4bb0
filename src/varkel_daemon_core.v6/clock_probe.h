// The clock offset probe: a process asks a daemon (command DC_TIME_OFFSET)
// how far the daemon's clock is from its own.  One packet of four stamps
// goes out with the asking side's departure time and comes back with the
// daemon's arrival and departure times; the asking side adds its arrival
// time and computes the offset, or the range of possible offsets, in whole
// seconds.
//
// Invariants: stamps are seconds since 1970 read through the clock seam; 0
// means "not set".  The stamps of a response come from a peer, so they are
// checked before any arithmetic: a response must carry both daemon stamps
// and the request's own departure time, and each clock difference must lie
// within kClockProbeMaxDifference, which keeps every sum and half of the
// arithmetic inside 32 bits.  A check that fails gives no result, and the
// caller keeps its default offset of 0.
#ifndef VARKEL_DAEMON_CORE_CLOCK_PROBE_H
#define VARKEL_DAEMON_CORE_CLOCK_PROBE_H

#include <cstdint>

#include "varkel_utils/tables/command_numbers.h"

class DaemonCore;
class Service;
class Stream;

// The largest clock difference (about 34 years) a response may show; a
// larger one is a broken or hostile peer, not a clock.
constexpr int64_t kClockProbeMaxDifference = INT32_MAX / 2;

struct ClockProbePacket {
    int64_t local_departure = 0;
    int64_t remote_arrival = 0;
    int64_t remote_departure = 0;
    int64_t local_arrival = 0;

    // A request leaving now: departure set, the rest 0.
    static ClockProbePacket request_now();
    // The four stamps in wire order in the stream's current direction; no
    // end of message.
    bool code(Stream& stream);
};

// The asking side's exchange on a stream whose command was sent.
bool time_offset_send_tarnel(Stream* stream, const ClockProbePacket& request, ClockProbePacket& response);
// The exchange and the offset; on failure `offset` is not written.
bool time_offset_tarnel(Stream* stream, int32_t& offset);
// The exchange and the lowest and highest possible offset.
bool time_offset_range_tarnel(Stream* stream, int32_t& lowest, int32_t& highest);

// The arithmetic of the two above on a response already received; false
// (logged) for a response that fails the checks.
bool clock_offset_from_stamps(const ClockProbePacket& request, const ClockProbePacket& response, int32_t& offset);
bool clock_offset_range_from_stamps(const ClockProbePacket& request, const ClockProbePacket& response, int32_t& lowest,
                                    int32_t& highest);

// The daemon's handler of DC_TIME_OFFSET: 1 handled, 0 failed.
int time_offset_receive_tarnel_stub(Service* service, int command, Stream* stream);

// Registers that handler as the daemon main does (level DAEMON, logged under
// D_COMMAND); the command number, or what registration answers on failure.
int register_time_offset_command(DaemonCore& dc);

#endif
