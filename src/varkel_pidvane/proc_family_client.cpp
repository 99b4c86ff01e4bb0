// The process-family daemon's requests (see the header).  Every request is
// built whole in one buffer and its length checked against the protocol's
// size before it is sent; replies are read in exact counts and a dump's
// counts are bounded before anything is allocated for them.
#include "varkel_pidvane/proc_family_client.h"

#include <cstring>
#include <new>
#include <utility>

#include "varkel_pidvane/local_client.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// These values travel as the first 32-bit field of a request, so they are fixed by the protocol:
// renumbering one would ask the daemon for a different operation. The numbers need not be
// contiguous (2 is followed by 5), so give a new code an explicit value.
enum RequestCode : int32_t {
    kRegisterSubfamily = 0,
    kTrackViaEnvironment = 1,
    kTrackViaLogin = 2,
    kUseGlexec = 5,
    kSignalProcess = 6,
    kSuspendFamily = 7,
    kContinueFamily = 8,
    kKillFamily = 9,
    kGetUsage = 10,
    kUnregisterFamily = 11,
    kTakeSnapshot = 12,
    kDump = 13,
    kQuit = 14,
};

// Indexed directly by result code, so the order is part of the protocol: 0 is success and 14 is
// the missing cgroup. A text inserted in the middle would shift the meaning of the codes after it.
const char* const kResultTexts[] = {
    "SUCCESS",
    "ERROR: Invalid root PID",
    "ERROR: Invalid watcher PID",
    "ERROR: Invalid snapshot interval",
    "ERROR: A family with the given root PID is already registered",
    "ERROR: No family with the given PID is registered",
    "ERROR: The given PID is not found on the system",
    "ERROR: The given PID is not part of the family tree",
    "ERROR: Attempt to unregister root family",
    "ERROR: Bad environment tracking information",
    "ERROR: Bad login tracking information",
    "ERROR: Bad information for using GLExec",
    "ERROR: No group ID available for tracking",
    "ERROR: This Pidvane is not able to use GLExec",
    "ERROR: No cgroup available for tracking",
};

// A request in the making: little-endian fields appended in order.
class Request {
public:
    // The code goes in at construction, so it leads the message and its 4 bytes count in the sizes
    // asserted below.
    explicit Request(int32_t code) { put_i32(code); }
    void put_u32(uint32_t v) {
        // Shifting the value, rather than copying its memory, gives the same byte order on any
        // host: 0x00000A01 is appended as 01 0A 00 00.
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void put_i32(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
    void put_bytes(const void* data, size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    // A text with its NUL, after its length (which counts the NUL).
    void put_text(const char* text) {
        const size_t n = std::strlen(text) + 1;
        // The length goes ahead of the text so the receiver knows how much to read. "bob" becomes
        // the count 4, then 'b', 'o', 'b' and the NUL, 8 bytes in all.
        put_i32(static_cast<int32_t>(n));
        put_bytes(text, n);
    }
    const unsigned char* data() const { return bytes_.data(); }
    int size() const { return static_cast<int>(bytes_.size()); }

private:
    std::vector<unsigned char> bytes_;
};

int32_t decode_i32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int. FF FF FF FF comes back as -1, the inverse
    // of put_i32.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

const char* proc_family_result_text(int32_t code) {
    const int32_t count = static_cast<int32_t>(sizeof kResultTexts / sizeof kResultTexts[0]);
    // Both ends are checked because the code comes off the wire: 14 gives the last text, while 15
    // and -1 give the fallback instead of reading outside the table.
    return code >= 0 && code < count ? kResultTexts[code] : "Unexpected return code";
}

std::string pidvane_pipe_path() {
    std::string path;
    // A setting that is present but empty counts as missing, so the result is not an empty path.
    if (!param_get_string(path, "PIDVANE_ADDRESS") || path.empty()) path = "//./pipe/pidvane_pipe";
    return path;
}

void pack_pidenvid_block(const PidEnvID& markers, unsigned char out[kPidEnvIDBlockSize]) {
    // Clearing the whole block first supplies the padding, the zeros of the free slots and the NUL
    // after each text; the loop below then writes just what differs from zero.
    std::memset(out, 0, kPidEnvIDBlockSize);
    const int32_t num = markers.num;
    std::memcpy(out, &num, 4);
    for (int i = 0; i < PIDENVID_MAX; ++i) {
        const PidEnvIDEntry& slot = markers.ancestors[i];
        // Slots start after the 4-byte count and are 80 bytes apart: slot 0 is at offset 4, slot 1
        // at 84, and slot 31 at 2484, which ends exactly at 2564.
        unsigned char* at = out + 4 + 80 * i;
        const int32_t active = slot.active ? 1 : 0;
        std::memcpy(at, &active, 4);
        // A free slot's text is skipped, so leftovers from an earlier use do not reach the daemon.
        // In a used slot at most 72 of the 73 bytes are copied, which leaves the last one zero
        // even when the source has no NUL.
        if (active) std::memcpy(at + 4, slot.envid, strnlen(slot.envid, PIDENVID_ENVID_SIZE - 1));
    }
}

// One request on one connection: sent at construction, the result code
// read by result(), the connection closed when the exchange ends however.
class ProcFamilyClient::Exchange {
public:
    // The request is used during construction alone and no reference to it is kept, so a temporary
    // will do. The client, the last-result slot and the name are held by reference or pointer and
    // must outlive the exchange.
    Exchange(LocalClient& client, int32_t& last_result, const Request& request, const char* name)
        : client_(client), last_result_(last_result), name_(name) {
        sent_ = client_.open_and_send(request.data(), request.size());
        if (!sent_) dprintf(D_ALWAYS, "ProcFamilyClient: failed to start connection with Pidvane\n");
    }
    ~Exchange() {
        // This covers the early returns, where finish() was not reached. The check is needed
        // because a failed transfer has already closed the connection, as has finish().
        if (client_.connected()) client_.close_connection();
    }
    // The result code; false (logged) when the request never went out or
    // the code could not be read.
    bool result(int32_t& code) {
        // A failed send was logged by the constructor, so this path stays quiet and the caller
        // merely passes the failure on.
        if (!sent_) return false;
        unsigned char raw[4];
        if (!client_.read_reply(raw, sizeof raw)) {
            dprintf(D_ALWAYS, "ProcFamilyClient: failed to read response from Pidvane\n");
            return false;
        }
        // The code is set after all four bytes have arrived; on failure the caller's variable
        // keeps its value.
        code = decode_i32(raw);
        return true;
    }
    bool read(void* buffer, int length) { return client_.read_reply(buffer, length); }
    bool read_i32(int32_t& value) {
        unsigned char raw[4];
        if (!client_.read_reply(raw, sizeof raw)) return false;
        value = decode_i32(raw);
        return true;
    }
    // Closes the connection, logs the outcome and sets the response.
    bool finish(int32_t code, bool& response) {
        // Closing comes first, so any reply data must have been read before this call.
        if (client_.connected()) client_.close_connection();
        // A refusal by the daemon is logged at D_ALWAYS, a success just at the D_PROCFAMILY level.
        dprintf(code == 0 ? D_PROCFAMILY : D_ALWAYS, "Result of \"%s\" operation from Pidvane: %s\n", name_,
                proc_family_result_text(code));
        response = code == 0;
        // This is the one place that stores the code, through the reference to m_last_result. An
        // exchange that breaks off earlier leaves the previous operation's code there.
        last_result_ = code;
        // True even for a nonzero code: the exchange itself completed, and the refusal is reported
        // through response.
        return true;
    }

private:
    LocalClient& client_;
    int32_t& last_result_;
    const char* name_;
    bool sent_ = false;
};

// Both are defaulted here, where LocalClient is a complete type. The header merely
// forward-declares it, and the unique_ptr member needs the full type to delete it.
ProcFamilyClient::ProcFamilyClient() = default;
ProcFamilyClient::~ProcFamilyClient() = default;

bool ProcFamilyClient::setup(const char* address) {
    // The nothrow form yields null when memory runs out, so the failure reaches the assertion
    // below instead of leaving as an exception. A transport from an earlier setup is destroyed by
    // the reset.
    m_client.reset(new (std::nothrow) LocalClient);
    VARKEL_ASSERT_AS(m_client != nullptr, "m_client != 0");
    if (!m_client->setup(address)) {
        dprintf(D_ALWAYS, "ProcFamilyClient: error initializing LocalClient\n");
        // A transport that failed to set up is dropped, so transport() returns null after this.
        m_client.reset();
        return false;
    }
    m_initialized = true;
    return true;
}

namespace {

// Requests with no reply data: send, read the code, finish.
template <typename Exchange>
bool simple_exchange(Exchange& exchange, bool& response) {
    int32_t code = 0;
    // Returning before finish() leaves response and the last result untouched, which is how
    // callers tell a lost daemon from a refusal.
    if (!exchange.result(code)) return false;
    return exchange.finish(code, response);
}

}  // namespace

bool ProcFamilyClient::register_subfamily(pid_t root, pid_t watcher, int max_snapshot_interval, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to register family for PID %u with the Pidvane\n", static_cast<unsigned>(root));
    Request request(kRegisterSubfamily);
    request.put_u32(static_cast<uint32_t>(root));
    request.put_u32(static_cast<uint32_t>(watcher));
    request.put_i32(max_snapshot_interval);
    // Four fields of 4 bytes: code, root, watcher and interval.
    VARKEL_ASSERT_AS(request.size() == 16, "ptr - (char*)buffer == message_len");
    Exchange exchange(*m_client, m_last_result, request, "register_subfamily");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::track_family_via_environment(pid_t root, const PidEnvID& markers, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to tell Pidvane to track family with root %u via environment\n",
            static_cast<unsigned>(root));
    unsigned char block[kPidEnvIDBlockSize];
    pack_pidenvid_block(markers, block);
    Request request(kTrackViaEnvironment);
    request.put_u32(static_cast<uint32_t>(root));
    // The block's size is sent ahead of it, as with a text, although it is constant. Code, root
    // and this size make the 12 in the assertion, for a message of 2576 bytes.
    request.put_i32(kPidEnvIDBlockSize);
    request.put_bytes(block, sizeof block);
    VARKEL_ASSERT_AS(request.size() == 12 + kPidEnvIDBlockSize, "ptr - (char*)buffer == message_len");
    Exchange exchange(*m_client, m_last_result, request, "track_family_via_environment");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::track_family_via_login(pid_t root, const char* login, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    // A null login is sent as an empty text, which still has its NUL: a length of 1 and one zero
    // byte, 13 bytes in total. The replacement must come before the log line and strlen, which
    // both read the string.
    if (!login) login = "";
    dprintf(D_PROCFAMILY, "About to tell Pidvane to track family with root %u via login %s\n",
            static_cast<unsigned>(root), login);
    Request request(kTrackViaLogin);
    request.put_u32(static_cast<uint32_t>(root));
    request.put_text(login);
    VARKEL_ASSERT_AS(request.size() == 12 + static_cast<int>(std::strlen(login)) + 1,
                     "ptr - (char*)buffer == message_len");
    Exchange exchange(*m_client, m_last_result, request, "track_family_via_login");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::use_glexec_for_family(pid_t root, const char* proxy, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    // Null is handled as for a login, and for the same reason comes ahead of the log line and
    // strlen.
    if (!proxy) proxy = "";
    dprintf(D_PROCFAMILY, "About to tell Pidvane to use glexec for family with root %u with proxy %s\n",
            static_cast<unsigned>(root), proxy);
    Request request(kUseGlexec);
    request.put_u32(static_cast<uint32_t>(root));
    request.put_text(proxy);
    VARKEL_ASSERT_AS(request.size() == 12 + static_cast<int>(std::strlen(proxy)) + 1,
                     "ptr - (char*)buffer == message_len");
    Exchange exchange(*m_client, m_last_result, request, "use_glexec_for_family");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::signal_process(pid_t pid, int sig, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to send process %u signal %d via the Pidvane\n", static_cast<unsigned>(pid), sig);
    Request request(kSignalProcess);
    request.put_u32(static_cast<uint32_t>(pid));
    request.put_i32(sig);
    Exchange exchange(*m_client, m_last_result, request, "signal_process");
    return simple_exchange(exchange, response);
}

// Shared by suspend, continue and kill, whose messages differ in the code alone: 8 bytes, code
// then root. The callers check m_initialized before coming here. The outcome is logged as
// "signal_family" for all three, so the caller's preceding log line tells which one it was.
bool ProcFamilyClient::signal_family(pid_t root, int32_t code, bool& response) {
    Request request(code);
    request.put_u32(static_cast<uint32_t>(root));
    Exchange exchange(*m_client, m_last_result, request, "signal_family");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::suspend_family(pid_t root, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to suspend family with root process %u using the Pidvane\n",
            static_cast<unsigned>(root));
    return signal_family(root, kSuspendFamily, response);
}

bool ProcFamilyClient::continue_family(pid_t root, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to continue family with root process %u using the Pidvane\n",
            static_cast<unsigned>(root));
    return signal_family(root, kContinueFamily, response);
}

bool ProcFamilyClient::kill_family(pid_t root, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to kill family with root process %u using the Pidvane\n", static_cast<unsigned>(root));
    return signal_family(root, kKillFamily, response);
}

bool ProcFamilyClient::get_usage(pid_t root, FamilyUsage& usage, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to get usage data from Pidvane for family with root %u\n",
            static_cast<unsigned>(root));
    Request request(kGetUsage);
    request.put_u32(static_cast<uint32_t>(root));
    Exchange exchange(*m_client, m_last_result, request, "get_usage");
    int32_t code = 0;
    if (!exchange.result(code)) return false;
    // Usage data follows only a result of 0. Reading after a refusal would wait for bytes that are
    // not part of the reply, so that case goes straight to finish() with usage unchanged.
    if (code == 0) {
        // The record is read into a local first, so a short reply cannot leave the caller's usage
        // half overwritten. It arrives as the raw memory of FamilyUsage, so changing that struct's
        // layout changes what is expected from the daemon.
        FamilyUsage received;
        if (!exchange.read(&received, sizeof received)) {
            dprintf(D_ALWAYS, "ProcFamilyClient: error getting usage from Pidvane\n");
            return false;
        }
        usage = received;
    }
    return exchange.finish(code, response);
}

bool ProcFamilyClient::unregister_family(pid_t root, bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to unregister family with root %u from the Pidvane\n", static_cast<unsigned>(root));
    Request request(kUnregisterFamily);
    request.put_u32(static_cast<uint32_t>(root));
    Exchange exchange(*m_client, m_last_result, request, "unregister_family");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::snapshot(bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to tell the Pidvane to take a snapshot\n");
    // The temporary request lives until the end of this statement, and the constructor has sent it
    // by then.
    Exchange exchange(*m_client, m_last_result, Request(kTakeSnapshot), "snapshot");
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::quit(bool& response) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_ALWAYS, "About to tell the Pidvane to exit\n");
    Exchange exchange(*m_client, m_last_result, Request(kQuit), "quit");
    // A true response means the daemon answered with 0; nothing here waits for its process to end.
    return simple_exchange(exchange, response);
}

bool ProcFamilyClient::dump(pid_t pid, bool& response, std::vector<ProcFamilyDump>& families) {
    VARKEL_ASSERT_AS(m_initialized, "m_initialized");
    dprintf(D_PROCFAMILY, "About to retrive snapshot state from Pidvane\n");
    // Cleared before anything is sent, so an old dump cannot pass for a new one. If the reply
    // breaks off midway, the families read completely so far remain, and the false return marks
    // the list as partial.
    families.clear();
    Request request(kDump);
    request.put_u32(static_cast<uint32_t>(pid));
    Exchange exchange(*m_client, m_last_result, request, "dump");
    int32_t code = 0;
    if (!exchange.result(code)) return false;
    if (code == 0) {
        int32_t family_count = 0;
        if (!exchange.read_i32(family_count)) {
            dprintf(D_ALWAYS, "ProcFamilyClient: failed to read family count from Pidvane\n");
            return false;
        }
        // A count out of bounds is as broken as a short read: nothing is
        // allocated for it.
        if (family_count < 0 || family_count > kMaxDumpFamilies) {
            dprintf(D_ALWAYS, "ProcFamilyClient: failed reading family dump info from Pidvane\n");
            return false;
        }
        for (int32_t f = 0; f < family_count; ++f) {
            int32_t info[3];
            // The reads run left to right and stop at the first failure, so the three values keep
            // their order on the wire: parent root, root, watcher.
            if (!exchange.read_i32(info[0]) || !exchange.read_i32(info[1]) || !exchange.read_i32(info[2])) {
                dprintf(D_ALWAYS, "ProcFamilyClient: failed reading family dump info from Pidvane\n");
                return false;
            }
            int32_t proc_count = 0;
            if (!exchange.read_i32(proc_count)) {
                dprintf(D_ALWAYS, "ProcFamilyClient: failed reading process count from Pidvane\n");
                return false;
            }
            // The bound applies to each family separately. It must precede the resize, where a
            // count of -1 would turn into an enormous size_t; the largest accepted count, 1048576,
            // takes 24 MiB at 24 bytes per record.
            if (proc_count < 0 || proc_count > kMaxDumpProcesses) {
                dprintf(D_ALWAYS, "ProcFamilyClient: failed reading family dump info from Pidvane\n");
                return false;
            }
            ProcFamilyDump entry;
            entry.parent_root = info[0];
            entry.root_pid = info[1];
            entry.watcher_pid = info[2];
            entry.procs.resize(static_cast<size_t>(proc_count));
            for (ProcFamilyProcessDump& proc : entry.procs) {
                if (!exchange.read(proc.record, sizeof proc.record)) {
                    dprintf(D_ALWAYS, "ProcFamilyClient: failed reading process dump info from Pidvane\n");
                    return false;
                }
            }
            // Added once all its processes are in, so the list holds whole families; the move
            // avoids copying the process records.
            families.push_back(std::move(entry));
        }
    }
    // Comes after the loop because finish() closes the connection the loop reads from. A refused
    // dump also ends here, returning true with response false and no families.
    return exchange.finish(code, response);
}
