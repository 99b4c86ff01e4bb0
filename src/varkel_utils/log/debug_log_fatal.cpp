// The debug log's own fatal path: when the log itself cannot be written, a
// failure record goes to "<LOG>/dprintf_failure.<subsystem>" (or standard
// error) and the process exits with status 44.
//
// Invariant: runs at most once; afterwards the log is broken and writes
// nothing, so a failure while failing cannot recurse.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/log_settings.h"
#include "varkel_utils/log/safe_open.h"

void debug_log_fatal_exit(int err, const char* message) {
    DebugLogState& st = debug_log_state();
    if (!st.broken) {
        char when[64] = "";
        int64_t now = clock_services().now();
        struct tm lt;
        if (debug_header_options & D_TIMESTAMP) {
            std::snprintf(when, sizeof when, "%d ", static_cast<int>(now));
        } else if (clock_services().local_time(now, &lt)) {
            std::snprintf(when, sizeof when, "%d/%d %02d:%02d:%02d ", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                          lt.tm_sec);
        }
        char header[128];
        std::snprintf(header, sizeof header, "%sdprintf() had a fatal error in pid %d\n", when, clock_services().pid());
        char errtext[256] = "";
        if (err != 0) std::snprintf(errtext, sizeof errtext, " errno: %d (%s)", err, std::strerror(err));

        FILE* fp = nullptr;
        if (st.have_log_dir) {
            std::string path = st.log_dir + "/dprintf_failure." + log_settings().subsystem_config_name();
            fp = safe_fopen_file(path.c_str(), "wN", 0644);
        }
        FILE* target = fp != nullptr ? fp : stderr;
        std::fprintf(target, "%s%s%s\n", header, message ? message : "", errtext);
        if (fp != nullptr) std::fclose(fp);

        st.broken = true;
        release_debug_log_lock();
        for (DebugOutputInfo* out : st.outputs) {
            if (out->target == DEBUG_TARGET_FILE && out->stream != nullptr) {
                if (std::fclose(out->stream) != 0) st.unlock_broken = true;
                out->stream = nullptr;
            }
        }
    }
    std::fflush(stderr);
    std::exit(44);
}
