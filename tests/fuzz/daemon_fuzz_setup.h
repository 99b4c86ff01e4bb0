// What the fuzz targets of the daemon's command protocol share: a clock the
// target moves by hand, one framework object (its wake-up pipe, the
// commands a target registers) made once a process with the handshake
// that touches no file, and the clean-up after each input of the timers,
// sessions and security state it left.
#ifndef TESTS_FUZZ_DAEMON_FUZZ_SETUP_H
#define TESTS_FUZZ_DAEMON_FUZZ_SETUP_H

#include <cstdint>
#include <cstdlib>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_command.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/security/key_cache.h"

// The daemon's clock: each input starts it again and moves it on.
inline int64_t g_daemon_now = 1700000000;

// The server ends the framework deleted during an input.
inline int g_server_deleted = 0;

// The server end, counted when deleted.
class CountedSock : public ReliSock {
public:
    ~CountedSock() override { ++g_server_deleted; }
};

// Runs the loop up to `cycles` times, the clock moved on each, until the
// framework deleted the server end; aborts unless the protocol kept the
// stream, the end was deleted once and no socket is left waiting.
inline void daemon_fuzz_finish_exchange(int result, int cycles) {
    for (int cycle = 0; cycle < cycles && g_server_deleted == 0; ++cycle) {
        g_daemon_now += 1;
        daemon_core_instance->RunCycles(1);
    }
    if (result != STREAM_KEPT || g_server_deleted != 1) abort();
    if (daemon_core_instance->RegisteredSocketCount() != 0) abort();
}

// What a handler reads: an int and the end of the message.
inline int read_payload(Service*, int, Stream* stream) {
    int payload = 0;
    stream->decode();
    if (stream->code(payload)) stream->end_of_message();
    return 1;
}

// The framework, its clock and settings, made at the first call; `commands`
// registers the target's commands on it, once.
template <typename Commands>
void daemon_fuzz_set_up_once(Commands commands) {
    static bool done = [&] {
        ClockSeam seam = system_clock_services();
        seam.now = [] { return g_daemon_now; };
        seam.precise = [](int64_t* seconds, int32_t* micros) {
            *seconds = g_daemon_now;
            *micros = 0;
        };
        set_clock_services(seam);
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        // Handshakes that touch no file: only the method that takes the
        // peer's word.
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        auto* dc = new DaemonCore();
        // The loop's wake-up pair: a wait the protocol makes is run through it.
        if (!dc->InitAsyncPipe()) abort();
        commands(*dc);
        // The timers are the inputs' own: each input starts with none.
        if (TimerManager::GetInstance().timerCount() != 0) abort();
        return true;
    }();
    (void)done;
}

// Forgets what the input left: its timers, sessions and security state.
inline void daemon_fuzz_end_input() {
    TimerManager::ResetInstanceForTests();
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
    current_session_cache().clear();
    SecMan::resetProcessStateForTests();
    // A fresh manager: its host verifier made again, its policy memo empty.
    *daemon_core_instance->securityManager() = SecMan();
    reset_invalid_session_reports();
}

#endif
