// What the broker's fuzz targets share: a clock the target moves by hand,
// the reconnect file in the target's temporary directory, and the
// framework object the broker registers with, all set up once a process.
#ifndef TESTS_FUZZ_BRX_FUZZ_SETUP_H
#define TESTS_FUZZ_BRX_FUZZ_SETUP_H

#include <cstdint>

#include "fuzz_support.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/config/param_info.h"

// The broker's clock: each input starts it again and moves it on.
inline int64_t g_now = 1700000000;

inline void brx_fuzz_set_up_once() {
    static bool done = [] {
        ClockSeam seam = system_clock_services();
        seam.now = [] { return g_now; };
        set_clock_services(seam);
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("BRX_RECONNECT_FILE", (fuzz_temp_dir() + "/records").c_str());
        new DaemonCore();
        return true;
    }();
    (void)done;
}

#endif
