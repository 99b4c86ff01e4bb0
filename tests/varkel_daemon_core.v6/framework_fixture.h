// Shared set-up for the daemon framework's tests: the fixed clock and the
// captured debug log of the log tests, and the process-wide framework
// objects (timer manager, framework instance, data slots) reset around every
// test.
#ifndef TESTS_VARKEL_DAEMON_CORE_FRAMEWORK_FIXTURE_H
#define TESTS_VARKEL_DAEMON_CORE_FRAMEWORK_FIXTURE_H

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "varkel_daemon_core.v6/daemon_core.h"

#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_utils/log/log_capture.h"

// How many descriptors this process has open now.
size_t open_descriptors();

// A timer handler that does nothing: its timer bounds each wait of the
// loop.
inline void idle_tick() {}

// A framework signal handler that does nothing: raising its signal keeps
// the rest of the cycle from waiting.
inline int ignore_signal(Service*, int) { return 0; }

// One cycle of the loop: pending signals run first, then the loop waits,
// so another thread ends that wait.
inline void run_one_cycle(DaemonCore& dc) {
    std::thread waker([&dc] {
        usleep(20000);
        dc.Do_Wake_up_select();
    });
    dc.RunCycles(1);
    waker.join();
}

// Runs woken cycles until done() holds; false if it never did.  The
// deadline is far beyond any real wait, so only a fault reaches it.
template <class Done>
bool run_cycles_until(DaemonCore& dc, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        run_one_cycle(dc);
    }
    return true;
}

class FrameworkTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The loop's wake-up pair and the tests' socket pairs are on loopback.
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        reset_framework();
    }
    void TearDown() override {
        reset_framework();
        LoggedTest::TearDown();
    }
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_FULLDEBUG"; }
    static void reset_framework();
    // A new framework object with its wake-up pair (null when that cannot
    // be had) that reaps its children: DC_SERVICEWAITPIDS is handled, and a
    // one-second timer bounds every wait of the loop to a second of real
    // time.
    // `command_limit` as the framework's constructor takes it.
    static DaemonCore* make_child_watching_framework(int command_limit = 0);
    // Raises the open-file limit to at least `needed` where the hard limit
    // allows; whether it is there now.
    static bool raise_descriptor_limit(unsigned long needed);
    static void advance(int seconds) { testclock::now() += seconds; }
    // How often the line occurs in the log.
    int count_logged(const std::string& line) const {
        std::string text = log_text();
        int n = 0;
        for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
        return n;
    }
    // The path of this test program, which test children run again.
    static std::string self_exe();
};

#endif
