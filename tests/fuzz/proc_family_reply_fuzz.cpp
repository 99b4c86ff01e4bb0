// Fuzz target: the process-family daemon's replies as its client reads them.
// The input is a run of exchanges: one byte chooses the request, a 16-bit
// big-endian length and that many bytes are the whole reply the daemon
// (the in-process test peer on a local socket of a temporary directory)
// writes before it closes the connection.  Every request must end with the
// exchange completed or refused, never read past the reply, allocate past
// the dump's bounds or leave its connection open.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "../peers/pidvane_peer.h"
#include "varkel_pidvane/local_client.h"
#include "varkel_pidvane/proc_family_client.h"

namespace {

// The peer, started once: a thread serving one connection after another.
InProcessPidvane& daemon_peer() {
    static InProcessPidvane* peer = [] {
        auto* p = new InProcessPidvane(fuzz_temp_dir() + "/pv.sock");
        if (!p->listening()) abort();
        p->start();
        return p;
    }();
    return *peer;
}

bool run_request(ProcFamilyClient& client, uint8_t which, bool& response) {
    PidEnvID markers;
    markers.init();
    FamilyUsage usage;
    std::vector<ProcFamilyDump> families;
    switch (which % 13) {
        case 0: return client.register_subfamily(100, 7, 60, response);
        case 1: return client.track_family_via_environment(100, markers, response);
        case 2: return client.track_family_via_login(100, "abc", response);
        case 3: return client.use_glexec_for_family(100, "/x/proxy", response);
        case 4: return client.signal_process(101, 15, response);
        case 5: return client.suspend_family(100, response);
        case 6: return client.continue_family(100, response);
        case 7: return client.kill_family(100, response);
        case 8: return client.get_usage(100, usage, response);
        case 9: return client.unregister_family(100, response);
        case 10: return client.snapshot(response);
        case 11: {
            const bool done = client.dump(0, response, families);
            for (const ProcFamilyDump& family : families) {
                if (family.procs.size() > static_cast<size_t>(kMaxDumpProcesses)) abort();
            }
            return done;
        }
        default: return client.quit(response);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InProcessPidvane& peer = daemon_peer();
    peer.with_peer([](PidvanePeer& p) {
        p.requests.clear();
        p.knobs.raw.clear();
        p.quit = false;
        return 0;
    });
    ProcFamilyClient client;
    if (!client.setup((fuzz_temp_dir() + "/pv.sock").c_str())) abort();
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t which = data[at];
        const size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        std::string reply(reinterpret_cast<const char*>(data + at), take);
        at += take;
        peer.with_peer([&reply](PidvanePeer& p) {
            p.knobs.raw.push_back(reply);
            return 0;
        });
        bool response = false;
        run_request(client, which, response);
        // However the exchange ended, its connection is closed.
        if (client.transport()->connected()) abort();
    }
    return 0;
}
