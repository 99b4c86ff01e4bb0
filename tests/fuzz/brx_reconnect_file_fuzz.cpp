// Fuzz target: the connection broker's reconnect file ("peer-ip brxid
// cookie" lines) as a starting broker reads it.  The input is the file; the
// broker (in this process, under a framework object) loads it, then a new
// target registers over a loopback pair.  Loading must never crash, and the
// new target must get an id no loaded record holds (the record count grows
// by one); then the records expire and the file is rewritten and removed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brx_fuzz_setup.h"
#include "fuzz_support.h"
#include "brx/brx_server.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"

namespace {

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) abort();
    if (size && fwrite(data, 1, size, file) != size) abort();
    fclose(file);
}

// A registration without an id: the broker hands out a fresh one.
void register_new_target(BRXServer& broker) {
    ReliSock peer;
    auto* broker_end = new ReliSock;
    if (!peer.make_connected_socket_pair(*broker_end)) abort();
    peer.encode();
    // A record of no attributes: its count and the two type strings.
    const unsigned char empty_record[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    peer.write_bytes(empty_record, sizeof empty_record);
    peer.end_of_message();
    if (broker.HandleRegistration(67, broker_end) != STREAM_KEPT) delete broker_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brx_fuzz_set_up_once();
    g_now = 1700000000;
    const std::string path = fuzz_temp_dir() + "/records.brx_reconnect";
    write_file(path, data, size);
    {
        BRXServer broker;
        broker.configure();
        const size_t loaded = broker.reconnectRecordCount();
        register_new_target(broker);
        if (broker.targetCount() != 1 || broker.reconnectRecordCount() != loaded + 1) abort();
        // The target's connection is gone by now (its peer closed): every
        // record expires, and the file goes with them.
        for (int sweep = 0; sweep < 4; ++sweep) {
            g_now += 1201;
            broker.PollSockets();
        }
        if (broker.reconnectRecordCount() != 0) abort();
    }
    std::remove(path.c_str());
    std::remove((path + ".new").c_str());
    return 0;
}
