// ProcFamilyClient: the requests of the process-family daemon's protocol.
// Each operation sends one request on a fresh connection (its code, then
// its fields; 32-bit little-endian integers), reads the 32-bit result code
// and, for usage and dump after a result of 0, the data that follows, and
// logs the outcome.  An operation answers true when the exchange completed,
// whatever the daemon said; `response` is then true exactly for result 0.
// False means the daemon could not be talked to; `response` is left alone.
//
// Also here: the environment-marker block (2564 bytes) and the result texts,
// and where the daemon's pipe is (pidvane_pipe_path).
#ifndef VARKEL_PIDVANE_PROC_FAMILY_CLIENT_H
#define VARKEL_PIDVANE_PROC_FAMILY_CLIENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/daemon/pid_env_id.h"
#include "varkel_utils/daemon/proc_family_interface.h"

class LocalClient;

// The marker table crosses the wire as its memory image: the count, then
// per slot the in-use flag, the 73-byte text and 3 bytes of padding.
constexpr int kPidEnvIDBlockSize = 2564;
static_assert(sizeof(PidEnvID) == kPidEnvIDBlockSize, "the marker block is 2564 bytes");
static_assert(sizeof(PidEnvIDEntry) == 80 && offsetof(PidEnvID, ancestors) == 4 && offsetof(PidEnvIDEntry, envid) == 4,
              "marker slots are 80 bytes: flag, then text");

// One process of a dumped family, carried on unread.
struct ProcFamilyProcessDump {
    unsigned char record[24] = {};
};
struct ProcFamilyDump {
    int32_t parent_root = 0;
    int32_t root_pid = 0;
    int32_t watcher_pid = 0;
    std::vector<ProcFamilyProcessDump> procs;
};

// Bounds on a dump reply, checked before anything is allocated for it.
constexpr int32_t kMaxDumpFamilies = 1 << 16;
constexpr int32_t kMaxDumpProcesses = 1 << 20;

// The text of a result code; "Unexpected return code" past the table.
const char* proc_family_result_text(int32_t code);

// PIDVANE_ADDRESS, or "//./pipe/pidvane_pipe" when it has no value.
std::string pidvane_pipe_path();

// The marker block as sent: every free slot all zero, every text ending at
// byte 72 at the latest.
void pack_pidenvid_block(const PidEnvID& markers, unsigned char out[kPidEnvIDBlockSize]);

class ProcFamilyClient {
public:
    ProcFamilyClient();
    ~ProcFamilyClient();
    ProcFamilyClient(const ProcFamilyClient&) = delete;
    ProcFamilyClient& operator=(const ProcFamilyClient&) = delete;

    bool setup(const char* address);

    bool register_subfamily(pid_t root, pid_t watcher, int max_snapshot_interval, bool& response);
    bool track_family_via_environment(pid_t root, const PidEnvID& markers, bool& response);
    bool track_family_via_login(pid_t root, const char* login, bool& response);
    bool use_glexec_for_family(pid_t root, const char* proxy, bool& response);
    bool signal_process(pid_t pid, int sig, bool& response);
    bool suspend_family(pid_t root, bool& response);
    bool continue_family(pid_t root, bool& response);
    bool kill_family(pid_t root, bool& response);
    bool get_usage(pid_t root, FamilyUsage& usage, bool& response);
    bool unregister_family(pid_t root, bool& response);
    bool snapshot(bool& response);
    bool dump(pid_t pid, bool& response, std::vector<ProcFamilyDump>& families);
    bool quit(bool& response);

    // The result code of the last completed exchange.
    int32_t last_result() const { return m_last_result; }
    // The transport; for tests.
    const LocalClient* transport() const { return m_client.get(); }

private:
    class Exchange;
    bool signal_family(pid_t root, int32_t code, bool& response);

    bool m_initialized = false;
    std::unique_ptr<LocalClient> m_client;
    int32_t m_last_result = -1;
};

#endif
