// Fuzz target: datagrams from anyone, filed by the UDP stream and read back.
// The input is a run of records: a clock step (one byte, seconds), a 16-bit
// big-endian length and that many bytes.  Filing must never crash, read
// outside a datagram or hold more than the reassembly limits; a message
// that completes is read to its end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/safe_sock.h"

namespace {

int64_t g_now = 1700000000;
int64_t fake_now() { return g_now; }

void read_whole(SafeSock& sock) {
    sock.decode();
    char byte;
    sock.peek_byte(byte);
    char* run = nullptr;
    sock.read_in_place(run, '\0');
    char chunk[977];
    while (sock.get_bytes(chunk, sizeof chunk) == static_cast<int>(sizeof chunk)) {
    }
    while (sock.get_bytes(chunk, 1) == 1) {
    }
    sock.end_of_message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool installed = [] {
        ClockSeam seam = system_clock_services();
        seam.now = fake_now;
        set_clock_services(seam);
        return true;
    }();
    (void)installed;
    SafeSock sock;
    size_t at = 0;
    while (at + 3 <= size) {
        g_now += data[at];
        const size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        // The datagram in a buffer of its own size, so a read past it is
        // seen by the sanitizer.
        std::vector<uint8_t> datagram(data + at, data + at + take);
        at += take;
        if (sock.file_datagram(datagram.data(), static_cast<int>(datagram.size())) == 1) read_whole(sock);
    }
    return 0;
}
