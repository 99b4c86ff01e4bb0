// Fuzz target: whole job event logs and saved reader states as a reader
// meets them.  The first byte chooses the mode: bit 0 set reads the rest as
// a saved 2048-byte state block (padded or cut to size) and restores a
// reader from it; otherwise the rest is written to a file that a per-job
// reader reads to its end.  Every outcome must be one of the five, the
// reader must end, and no sleep may really happen.  A base path that ends
// inside its field is replaced by the target's own file, so the fuzzer never
// points a reader at a device or a pipe.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/varkel_event.h"

namespace {

const std::string& log_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/varkel_log_fuzz_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    return path;
}

void no_sleep() {
    static bool done = false;
    if (done) return;
    ClockSeam seam = system_clock_services();
    seam.sleep_ms = [](int) {};
    set_clock_services(seam);
    done = true;
}

void drain(ReadUserLog& reader) {
    for (int i = 0; i < 10000; ++i) {
        ULogEvent* event = nullptr;
        int outcome = reader.readEvent(event);
        if (outcome < ULOG_OK || outcome > ULOG_UNK_ERROR) abort();
        delete event;
        if (outcome != ULOG_OK && outcome != ULOG_RD_ERROR) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    no_sleep();
    if (data[0] & 1) {
        std::vector<unsigned char> block(2048, 0);
        memcpy(block.data(), data + 1, size - 1 < block.size() ? size - 1 : block.size());
        const size_t base_at = 68, base_width = 512;
        if (memchr(block.data() + base_at, '\0', base_width) != nullptr) {
            memset(block.data() + base_at, 0, base_width);
            memcpy(block.data() + base_at, log_path().data(), log_path().size());
        }
        ReaderStateBuffer state;
        state.buf = block.data();
        state.size = static_cast<int>(block.size());
        ReadUserLog reader(state, true);
        if (reader.isInitialized()) drain(reader);
        return 0;
    }
    FILE* out = fopen(log_path().c_str(), "wb");
    if (!out) return 0;
    fwrite(data + 1, 1, size - 1, out);
    fclose(out);
    ReadUserLog reader(log_path().c_str(), true);
    if (reader.isInitialized()) drain(reader);
    return 0;
}
