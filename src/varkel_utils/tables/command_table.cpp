// The command table and its lookups; see command_table.h.
//
// The unknown-command cache keeps at most kUnknownCacheLimit generated texts.
// Numbers come from peers, so an unbounded cache would let a peer grow this
// process without end; past the limit a number's text is written into one
// of a small ring of overflow buffers instead, which is enough for the log
// line the caller is about to write.
#include "varkel_utils/tables/command_table.h"

#include "varkel_utils/tables/command_numbers.h"

#include "varkel_utils/security/permission_level.h"
#include "platform/ascii_text.h"
#include "varkel_utils/strings/sorted_search.h"

#include <cstdio>
#include <cstdlib>
#include <map>

// Translates command numbers to names and back by binary search. The name table serves number
// lookups directly, while command_name_index lists its rows in name order, so both arrays must
// change together when a row is added, moved or renamed. For a number without a row, command_name
// falls back to a generated text, kept in a cache that is created on first use; the other lookups
// report a miss as null or -1. The collector lookups share the same data: one searches a leading
// slice of the table, the other filters a full name lookup by range.
const CommandNameRow command_name_table[kCommandTableRows] = {
    {UPDATE_MALVEK_AD, "UPDATE_MALVEK_AD"},
    {UPDATE_TOVRIN_AD, "UPDATE_TOVRIN_AD"},
    {UPDATE_MASTER_AD, "UPDATE_MASTER_AD"},
    {UPDATE_CKPT_SRVR_AD, "UPDATE_CKPT_SRVR_AD"},
    {QUERY_MALVEK_ADS, "QUERY_MALVEK_ADS"},
    {QUERY_TOVRIN_ADS, "QUERY_TOVRIN_ADS"},
    {QUERY_MASTER_ADS, "QUERY_MASTER_ADS"},
    {QUERY_CKPT_SRVR_ADS, "QUERY_CKPT_SRVR_ADS"},
    {QUERY_MALVEK_PVT_ADS, "QUERY_MALVEK_PVT_ADS"},
    {UPDATE_SUBMITTOR_AD, "UPDATE_SUBMITTOR_AD"},
    {QUERY_SUBMITTOR_ADS, "QUERY_SUBMITTOR_ADS"},
    {INVALIDATE_MALVEK_ADS, "INVALIDATE_MALVEK_ADS"},
    {INVALIDATE_TOVRIN_ADS, "INVALIDATE_TOVRIN_ADS"},
    {INVALIDATE_MASTER_ADS, "INVALIDATE_MASTER_ADS"},
    {INVALIDATE_CKPT_SRVR_ADS, "INVALIDATE_CKPT_SRVR_ADS"},
    {INVALIDATE_SUBMITTOR_ADS, "INVALIDATE_SUBMITTOR_ADS"},
    {UPDATE_COLLECTOR_AD, "UPDATE_COLLECTOR_AD"},
    {QUERY_COLLECTOR_ADS, "QUERY_COLLECTOR_ADS"},
    {INVALIDATE_COLLECTOR_ADS, "INVALIDATE_COLLECTOR_ADS"},
    {QUERY_HIST_MALVEK, "QUERY_HIST_MALVEK"},
    {QUERY_HIST_MALVEK_LIST, "QUERY_HIST_MALVEK_LIST"},
    {QUERY_HIST_SUBMITTOR, "QUERY_HIST_SUBMITTOR"},
    {QUERY_HIST_SUBMITTOR_LIST, "QUERY_HIST_SUBMITTOR_LIST"},
    {QUERY_HIST_GROUPS, "QUERY_HIST_GROUPS"},
    {QUERY_HIST_GROUPS_LIST, "QUERY_HIST_GROUPS_LIST"},
    {QUERY_HIST_SUBMITTORGROUPS, "QUERY_HIST_SUBMITTORGROUPS"},
    {QUERY_HIST_SUBMITTORGROUPS_LIST, "QUERY_HIST_SUBMITTORGROUPS_LIST"},
    {QUERY_HIST_CKPTSRVR, "QUERY_HIST_CKPTSRVR"},
    {QUERY_HIST_CKPTSRVR_LIST, "QUERY_HIST_CKPTSRVR_LIST"},
    {UPDATE_LICENSE_AD, "UPDATE_LICENSE_AD"},
    {QUERY_LICENSE_ADS, "QUERY_LICENSE_ADS"},
    {INVALIDATE_LICENSE_ADS, "INVALIDATE_LICENSE_ADS"},
    {UPDATE_STORAGE_AD, "UPDATE_STORAGE_AD"},
    {QUERY_STORAGE_ADS, "QUERY_STORAGE_ADS"},
    {INVALIDATE_STORAGE_ADS, "INVALIDATE_STORAGE_ADS"},
    {QUERY_ANY_ADS, "QUERY_ANY_ADS"},
    {UPDATE_NEGOTIATOR_AD, "UPDATE_NEGOTIATOR_AD"},
    {QUERY_NEGOTIATOR_ADS, "QUERY_NEGOTIATOR_ADS"},
    {INVALIDATE_NEGOTIATOR_ADS, "INVALIDATE_NEGOTIATOR_ADS"},
    {UPDATE_HAD_AD, "UPDATE_HAD_AD"},
    {QUERY_HAD_ADS, "QUERY_HAD_ADS"},
    {INVALIDATE_HAD_ADS, "INVALIDATE_HAD_ADS"},
    {UPDATE_AD_GENERIC, "UPDATE_AD_GENERIC"},
    {INVALIDATE_ADS_GENERIC, "INVALIDATE_ADS_GENERIC"},
    {UPDATE_MALVEK_AD_WITH_ACK, "UPDATE_MALVEK_AD_WITH_ACK"},
    {BRX_REGISTER, "BRX_REGISTER"},
    {BRX_REQUEST, "BRX_REQUEST"},
    {BRX_REVERSE_CONNECT, "BRX_REVERSE_CONNECT"},
    {UPDATE_GRID_AD, "UPDATE_GRID_AD"},
    {QUERY_GRID_ADS, "QUERY_GRID_ADS"},
    {INVALIDATE_GRID_ADS, "INVALIDATE_GRID_ADS"},
    {MERGE_MALVEK_AD, "MERGE_MALVEK_AD"},
    {QUERY_GENERIC_ADS, "QUERY_GENERIC_ADS"},
    {SHARED_PORT_CONNECT, "SHARED_PORT_CONNECT"},
    {SHARED_PORT_PASS_SOCK, "SHARED_PORT_PASS_SOCK"},
    {UPDATE_ACCOUNTING_AD, "UPDATE_ACCOUNTING_AD"},
    {QUERY_ACCOUNTING_ADS, "QUERY_ACCOUNTING_ADS"},
    {INVALIDATE_ACCOUNTING_ADS, "INVALIDATE_ACCOUNTING_ADS"},
    {CONTINUE_CLAIM, "CONTINUE_CLAIM"},
    {SUSPEND_CLAIM, "SUSPEND_CLAIM"},
    {DEACTIVATE_CLAIM, "DEACTIVATE_CLAIM"},
    {DEACTIVATE_CLAIM_FORCIBLY, "DEACTIVATE_CLAIM_FORCIBLY"},
    {LOCAL_STATUS, "LOCAL_STATUS"},
    {PERMISSION, "PERMISSION"},
    {NEGOTIATE, "NEGOTIATE"},
    {SEND_JOB_INFO, "SEND_JOB_INFO"},
    {NO_MORE_JOBS, "NO_MORE_JOBS"},
    {JOB_INFO, "JOB_INFO"},
    {RESCHEDULE, "RESCHEDULE"},
    {END_NEGOTIATE, "END_NEGOTIATE"},
    {REJECTED, "REJECTED"},
    {X_EVENT_NOTIFICATION, "X_EVENT_NOTIFICATION"},
    {REQ_NEW_PROC, "REQ_NEW_PROC"},
    {PCKPT_FRGN_JOB, "PCKPT_FRGN_JOB"},
    {MATCH_INFO, "MATCH_INFO"},
    {ALIVE, "ALIVE"},
    {REQUEST_CLAIM, "REQUEST_CLAIM"},
    {RELEASE_CLAIM, "RELEASE_CLAIM"},
    {ACTIVATE_CLAIM, "ACTIVATE_CLAIM"},
    {PCKPT_ALL_JOBS, "PCKPT_ALL_JOBS"},
    {VACATE_ALL_CLAIMS, "VACATE_ALL_CLAIMS"},
    {GIVE_STATE, "GIVE_STATE"},
    {SET_PRIORITY, "SET_PRIORITY"},
    {GET_PRIORITY, "GET_PRIORITY"},
    {RESTART, "RESTART"},
    {DAEMONS_OFF, "DAEMONS_OFF"},
    {DAEMONS_ON, "DAEMONS_ON"},
    {MASTER_OFF, "MASTER_OFF"},
    {CONFIG_VAL, "CONFIG_VAL"},
    {RESET_USAGE, "RESET_USAGE"},
    {SET_PRIORITYFACTOR, "SET_PRIORITYFACTOR"},
    {RESET_ALL_USAGE, "RESET_ALL_USAGE"},
    {DAEMONS_OFF_FAST, "DAEMONS_OFF_FAST"},
    {MASTER_OFF_FAST, "MASTER_OFF_FAST"},
    {GET_RESLIST, "GET_RESLIST"},
    {ATTEMPT_ACCESS, "ATTEMPT_ACCESS"},
    {VACATE_CLAIM, "VACATE_CLAIM"},
    {PCKPT_JOB, "PCKPT_JOB"},
    {DAEMON_OFF, "DAEMON_OFF"},
    {DAEMON_OFF_FAST, "DAEMON_OFF_FAST"},
    {DAEMON_ON, "DAEMON_ON"},
    {GIVE_TOTALS_LODAX, "GIVE_TOTALS_LODAX"},
    {DUMP_STATE, "DUMP_STATE"},
    {PERMISSION_AND_AD, "PERMISSION_AND_AD"},
    {VACATE_ALL_FAST, "VACATE_ALL_FAST"},
    {VACATE_CLAIM_FAST, "VACATE_CLAIM_FAST"},
    {REJECTED_WITH_REASON, "REJECTED_WITH_REASON"},
    {START_AGENT, "START_AGENT"},
    {ACT_ON_JOBS, "ACT_ON_JOBS"},
    {STORE_CRED, "STORE_CRED"},
    {SPOOL_JOB_FILES, "SPOOL_JOB_FILES"},
    {GET_MYPROXY_PASSWORD, "GET_MYPROXY_PASSWORD"},
    {DELETE_USER, "DELETE_USER"},
    {DAEMON_OFF_PEACEFUL, "DAEMON_OFF_PEACEFUL"},
    {DAEMONS_OFF_PEACEFUL, "DAEMONS_OFF_PEACEFUL"},
    {RESTART_PEACEFUL, "RESTART_PEACEFUL"},
    {TRANSFER_DATA, "TRANSFER_DATA"},
    {UPDATE_GSI_CRED, "UPDATE_GSI_CRED"},
    {SPOOL_JOB_FILES_WITH_PERMS, "SPOOL_JOB_FILES_WITH_PERMS"},
    {TRANSFER_DATA_WITH_PERMS, "TRANSFER_DATA_WITH_PERMS"},
    {CHILD_ON, "CHILD_ON"},
    {CHILD_OFF, "CHILD_OFF"},
    {CHILD_OFF_FAST, "CHILD_OFF_FAST"},
    {NEGOTIATE_WITH_SIGATTRS, "NEGOTIATE_WITH_SIGATTRS"},
    {SET_ACCUMUSAGE, "SET_ACCUMUSAGE"},
    {SET_BEGINTIME, "SET_BEGINTIME"},
    {SET_LASTTIME, "SET_LASTTIME"},
    {STORE_POOL_CRED, "STORE_POOL_CRED"},
    {VM_REGISTER, "VM_REGISTER"},
    {DELEGATE_GSI_CRED_TOVRIN, "DELEGATE_GSI_CRED_TOVRIN"},
    {DELEGATE_GSI_CRED_STARTER, "DELEGATE_GSI_CRED_STARTER"},
    {DELEGATE_GSI_CRED_MALVEK, "DELEGATE_GSI_CRED_MALVEK"},
    {REQUEST_SANDBOX_LOCATION, "REQUEST_SANDBOX_LOCATION"},
    {VM_UNIV_MOXT_ERROR, "VM_UNIV_MOXT_ERROR"},
    {VM_UNIV_VMPID, "VM_UNIV_VMPID"},
    {VM_UNIV_GUEST_IP, "VM_UNIV_GUEST_IP"},
    {VM_UNIV_GUEST_MAC, "VM_UNIV_GUEST_MAC"},
    {TRANSFER_QUEUE_REQUEST, "TRANSFER_QUEUE_REQUEST"},
    {SET_SHUTDOWN_PROGRAM, "SET_SHUTDOWN_PROGRAM"},
    {GET_JOB_CONNECT_INFO, "GET_JOB_CONNECT_INFO"},
    {RECYCLE_SHADOW, "RECYCLE_SHADOW"},
    {CLEAR_DIRTY_JOB_ATTRS, "CLEAR_DIRTY_JOB_ATTRS"},
    {DRAIN_JOBS, "DRAIN_JOBS"},
    {CANCEL_DRAIN_JOBS, "CANCEL_DRAIN_JOBS"},
    {GET_PRIORITY_ROLLUP, "GET_PRIORITY_ROLLUP"},
    {QUERY_TOVRIN_HISTORY, "QUERY_TOVRIN_HISTORY"},
    {QUERY_JOB_ADS, "QUERY_JOB_ADS"},
    {SWAP_CLAIM_AND_ACTIVATION, "SWAP_CLAIM_AND_ACTIVATION"},
    {SEND_RESOURCE_REQUEST_LIST, "SEND_RESOURCE_REQUEST_LIST"},
    {QUERY_JOB_ADS_WITH_AUTH, "QUERY_JOB_ADS_WITH_AUTH"},
    {FETCH_PROXY_DELEGATION, "FETCH_PROXY_DELEGATION"},
    {REASSIGN_SLOT, "REASSIGN_SLOT"},
    {LX_AUTH_CMD, "LX_AUTH_CMD"},
    {LX_REQUEST_CLAIM, "LX_REQUEST_CLAIM"},
    {LX_RELEASE_CLAIM, "LX_RELEASE_CLAIM"},
    {LX_ACTIVATE_CLAIM, "LX_ACTIVATE_CLAIM"},
    {LX_DEACTIVATE_CLAIM, "LX_DEACTIVATE_CLAIM"},
    {LX_SUSPEND_CLAIM, "LX_SUSPEND_CLAIM"},
    {LX_RESUME_CLAIM, "LX_RESUME_CLAIM"},
    {LX_RENEW_LEASE_FOR_CLAIM, "LX_RENEW_LEASE_FOR_CLAIM"},
    {LX_UPDATE_MACHINE_AD, "LX_UPDATE_MACHINE_AD"},
    {LX_BULK_REQUEST, "LX_BULK_REQUEST"},
    {QMGMT_READ_CMD, "QMGMT_READ_CMD"},
    {QMGMT_WRITE_CMD, "QMGMT_WRITE_CMD"},
    {LX_CMD, "LX_CMD"},
    {LX_LOCATE_STARTER, "LX_LOCATE_STARTER"},
    {LX_RECONNECT_JOB, "LX_RECONNECT_JOB"},
    {STARTER_HOLD_JOB, "STARTER_HOLD_JOB"},
    {CREATE_JOB_OWNER_SEC_SESSION, "CREATE_JOB_OWNER_SEC_SESSION"},
    {START_SSHD, "START_SSHD"},
    {STARTER_PEEK, "STARTER_PEEK"},
    {DC_RAISESIGNAL, "DC_RAISESIGNAL"},
    {DC_CONFIG_PERSIST, "DC_CONFIG_PERSIST"},
    {DC_CONFIG_RUNTIME, "DC_CONFIG_RUNTIME"},
    {DC_RECONFIG, "DC_RECONFIG"},
    {DC_OFF_GRACEFUL, "DC_OFF_GRACEFUL"},
    {DC_OFF_FAST, "DC_OFF_FAST"},
    {DC_CONFIG_VAL, "DC_CONFIG_VAL"},
    {DC_CHILDALIVE, "DC_CHILDALIVE"},
    {DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS"},
    {DC_AUTHENTICATE, "DC_AUTHENTICATE"},
    {DC_NOP, "DC_NOP"},
    {DC_RECONFIG_FULL, "DC_RECONFIG_FULL"},
    {DC_FETCH_LOG, "DC_FETCH_LOG"},
    {DC_INVALIDATE_KEY, "DC_INVALIDATE_KEY"},
    {DC_OFF_PEACEFUL, "DC_OFF_PEACEFUL"},
    {DC_SET_PEACEFUL_SHUTDOWN, "DC_SET_PEACEFUL_SHUTDOWN"},
    {DC_TIME_OFFSET, "DC_TIME_OFFSET"},
    {DC_PURGE_LOG, "DC_PURGE_LOG"},
    {DC_NOP_READ, "DC_NOP_READ"},
    {DC_NOP_WRITE, "DC_NOP_WRITE"},
    {DC_NOP_NEGOTIATOR, "DC_NOP_NEGOTIATOR"},
    {DC_NOP_ADMINISTRATOR, "DC_NOP_ADMINISTRATOR"},
    {DC_NOP_OWNER, "DC_NOP_OWNER"},
    {DC_NOP_CONFIG, "DC_NOP_CONFIG"},
    {DC_NOP_DAEMON, "DC_NOP_DAEMON"},
    {DC_NOP_ADVERTISE_MALVEK, "DC_NOP_ADVERTISE_MALVEK"},
    {DC_NOP_ADVERTISE_TOVRIN, "DC_NOP_ADVERTISE_TOVRIN"},
    {DC_NOP_ADVERTISE_MASTER, "DC_NOP_ADVERTISE_MASTER"},
    {DC_SEC_QUERY, "DC_SEC_QUERY"},
    {DC_SET_FORCE_SHUTDOWN, "DC_SET_FORCE_SHUTDOWN"},
    {DC_OFF_FORCE, "DC_OFF_FORCE"},
    {DC_SET_READY, "DC_SET_READY"},
    {DC_QUERY_READY, "DC_QUERY_READY"},
    {DC_QUERY_INSTANCE, "DC_QUERY_INSTANCE"},
    {FILETRANS_UPLOAD, "FILETRANS_UPLOAD"},
    {FILETRANS_DOWNLOAD, "FILETRANS_DOWNLOAD"},
    {SHADOW_UPDATEINFO, "SHADOW_UPDATEINFO"},
    {MPI_START_COMRADE, "MPI_START_COMRADE"},
    {GIVE_MATCHES, "GIVE_MATCHES"},
    {UPDATE_JOBAD, "UPDATE_JOBAD"},
    {GRIDMAN_CHECK_LEASES, "GRIDMAN_CHECK_LEASES"},
    {SHUTTREL_REGISTER, "SHUTTREL_REGISTER"},
    {SHUTTREL_CONTROL_CHANNEL, "SHUTTREL_CONTROL_CHANNEL"},
    {SHUTTREL_WRITE_FILES, "SHUTTREL_WRITE_FILES"},
    {SHUTTREL_READ_FILES, "SHUTTREL_READ_FILES"},
    {PEMROD_STORE_CRED, "PEMROD_STORE_CRED"},
    {PEMROD_GET_CRED, "PEMROD_GET_CRED"},
    {PEMROD_REMOVE_CRED, "PEMROD_REMOVE_CRED"},
    {PEMROD_QUERY_CRED, "PEMROD_QUERY_CRED"},
    {PEMROD_REFRESH_ALL, "PEMROD_REFRESH_ALL"},
    {QVT_QUERY_CREDS, "QVT_QUERY_CREDS"},
    {PEMROD_GET_PASSWD, "PEMROD_GET_PASSWD"},
    {PEMROD_NOP, "PEMROD_NOP"},
};

// Row numbers of command_name_table ordered by name, ignoring case.
const int32_t command_name_index[kCommandTableRows] = {
    108, 78,  75,  95,  45,  46,  47,  143, 121, 122, 120, 141, 88,  58,  168, 98,  99,  113, 100, 85,  92,  114, 86,
    180, 178, 172, 173, 177, 183, 184, 181, 192, 196, 198, 197, 194, 195, 191, 193, 189, 190, 176, 201, 175, 185, 188,
    204, 203, 171, 174, 182, 199, 179, 200, 186, 202, 187, 60,  61,  131, 130, 129, 112, 142, 102, 69,  150, 206, 205,
    139, 111, 83,  144, 94,  209, 81,  101, 211, 57,  43,  14,  18,  50,  41,  31,  11,  13,  38,  34,  15,  12,  67,
    62,  155, 152, 161, 164, 156, 165, 166, 154, 159, 153, 158, 157, 160, 87,  93,  74,  51,  208, 64,  123, 66,  79,
    73,  97,  217, 222, 223, 219, 220, 218, 216, 63,  103, 162, 163, 56,  35,  7,   17,  52,  49,  40,  27,  28,  23,
    24,  19,  20,  21,  22,  25,  26,  146, 149, 30,  4,   8,   6,   37,  33,  10,  5,   145, 221, 151, 140, 70,  106,
    77,  72,  76,  132, 68,  91,  89,  84,  115, 65,  148, 124, 125, 126, 82,  90,  138, 207, 53,  54,  213, 215, 212,
    214, 110, 118, 107, 169, 167, 170, 109, 127, 59,  147, 116, 119, 137, 55,  42,  3,   16,  48,  117, 39,  210, 29,
    0,   44,  2,   36,  32,  9,   1,   80,  104, 96,  105, 128, 135, 136, 133, 134, 71,
};

namespace {

// Counts distinct numbers, not calls. At 19 bytes for each text, the cached texts ask for at most
// 1024 * 19 = 19456 bytes, leaving aside map nodes and allocator overhead.
constexpr size_t kUnknownCacheLimit = 1024;
// 8 characters for the prefix, 10 for the largest 32-bit unsigned value and 1 for the closing NUL.
// A longer prefix needs a larger size here, or snprintf cuts the text short.
constexpr int kUnknownTextSize = 19;  // "command " and ten digits
// A ring text survives 15 further overflow calls; the 16th writes over it.
constexpr int kOverflowRing = 16;

// Static text returned in place of a heap one. It is never put in the cache, so the reset never
// passes it to free().
const char kMallocFail[] = "malloc-fail!";

// Owns its texts, each of them from malloc. A plain pointer has no destructor, so neither the map
// nor the texts are released at exit, and cached names stay usable while other static objects are
// being destroyed.
std::map<int, char*>* unknown_cache = nullptr;
char overflow_texts[kOverflowRing][kUnknownTextSize];
// Slot that the next overflow text goes into, from 0 to kOverflowRing - 1.
int overflow_next = 0;

// Must order names the way command_name_index does, or the binary search misses rows. The index
// puts ACT_ON_JOBS before ACTIVATE_CLAIM, which is right only when letters are compared in lower
// case: '_' is 0x5F, below 'i' (0x69) but above 'I' (0x49).
int compare_ignoring_case(const char* a, const char* b) { return ascii_stricmp(a, b); }

}  // namespace

// Needs the rows in ascending number order. A count smaller than the table limits the search to a
// leading slice, and the result points into the caller's rows.
const CommandNameRow* find_table_row_by_id(const CommandNameRow* rows, int count, int number) {
    const int i = sorted_search_index(count, [rows, number](int at) {
        // The sign says where the probed row lies relative to the target: -1 before it, 1 after
        // it. Comparing instead of subtracting avoids signed overflow, for example with row number
        // 1 and target -2147483648.
        return rows[at].number < number ? -1 : rows[at].number > number ? 1 : 0;
    });
    return i < 0 ? nullptr : &rows[i];
}

// Searches positions of the index rather than of the rows, so the rows can stay in number order.
// The index must be sorted under the same compare that is passed in.
const CommandNameRow* find_table_row_by_name(const int32_t* index, const CommandNameRow* rows, int count,
                                             const char* name, int (*compare)(const char*, const char*)) {
    // Checked up front because the search hands name straight to compare.
    if (!name) return nullptr;
    // Row name first and wanted name second, so a negative result means the row sorts earlier, the
    // same sign convention as in the search by number.
    const int i = sorted_search_index(count, [=](int at) { return compare(rows[index[at]].name, name); });
    // i is a position in the index and needs a second step to reach the row: ACT_ON_JOBS sits at
    // position 0, and index[0] is 108, its row in command_name_table.
    return i < 0 ? nullptr : &rows[index[i]];
}

// The null result lets a caller tell an unknown number from a known one, a difference that
// command_name hides behind generated text.
const char* find_command_name(int number) {
    const CommandNameRow* row = find_table_row_by_id(command_name_table, kCommandTableRows, number);
    return row ? row->name : nullptr;
}

// Looks in the cache first, then chooses between a new cached text and a ring buffer by how full
// the cache is. The caller must not free the result, which may belong to the map, the ring or a
// constant.
const char* unknown_command_text(int number) {
    if (!unknown_cache) {
        // The nothrow form gives null on failure instead of throwing. The pointer then stays null,
        // so a later call tries again.
        unknown_cache = new (std::nothrow) std::map<int, char*>;
        if (!unknown_cache) return kMallocFail;
    }
    // Comes before the limit test so that a number cached earlier keeps its one stable text even
    // when the cache is full.
    auto found = unknown_cache->find(number);
    if (found != unknown_cache->end()) return found->second;

    // With 1024 numbers cached, the next new one lands here. Ring texts are not recorded in the
    // map, so asking for the same number twice uses up two slots.
    if (unknown_cache->size() >= kUnknownCacheLimit) {
        char* text = overflow_texts[overflow_next];
        // Moves on at each use so that recent texts stay intact; after slot 15 comes slot 0.
        overflow_next = (overflow_next + 1) % kOverflowRing;
        snprintf(text, kUnknownTextSize, "command %u", static_cast<unsigned>(number));
        return text;
    }
    char* text = static_cast<char*>(malloc(kUnknownTextSize));
    // The map is still untouched here, so the number is not stuck with the failure text and a
    // later call can cache it.
    if (!text) return kMallocFail;
    // The cast prints a negative number as its unsigned value: 7 gives "command 7" and -1 gives
    // "command 4294967295", whose 18 characters just fit with the NUL.
    snprintf(text, kUnknownTextSize, "command %u", static_cast<unsigned>(number));
    (*unknown_cache)[number] = text;
    return text;
}

// Clears only the heap cache. The ring and overflow_next keep their state, so a test cannot count
// on the next overflow text landing in slot 0.
void unknown_command_cache_reset_for_tests() {
    if (!unknown_cache) return;
    // The map holds bare pointers, so deleting it would not free the texts; they have to go first,
    // while the entries can still be walked.
    for (auto& entry : *unknown_cache) free(entry.second);
    delete unknown_cache;
    // Null makes the next unknown_command_text call build a new map instead of using the deleted
    // one.
    unknown_cache = nullptr;
}

// Ring texts are not counted, so the result stops at 1024 however many numbers were asked for. 0
// also covers a cache that has not been created yet.
int unknown_command_cache_size() { return unknown_cache ? static_cast<int>(unknown_cache->size()) : 0; }

// Never null, so the result can go straight into a log line. For a number without a row, the
// lifetime rules of unknown_command_text apply.
const char* command_name(int number) {
    const char* name = find_command_name(number);
    return name ? name : unknown_command_text(number);
}

// A null name ends as -1 by way of the null row. Generated texts do not convert back: "command 7"
// matches no row and gives -1.
int command_number_from_name(const char* name) {
    const CommandNameRow* row =
        find_table_row_by_name(command_name_index, command_name_table, kCommandTableRows, name, compare_ignoring_case);
    return row ? row->number : -1;
}

// Passing kCollectorCommandCount as the row count hides the later rows. CONTINUE_CLAIM is row 58,
// just past the slice 0 to 57, so its number gives null here although find_command_name knows it.
// A new collector row means raising that count.
const char* collector_command_name(int number) {
    const CommandNameRow* row = find_table_row_by_id(command_name_table, kCollectorCommandCount, number);
    return row ? row->name : nullptr;
}

// Searches all names, because the index mixes collector rows with the others and has no slice of
// its own for them, then drops numbers outside 0 to 79. The -1 of a failed name lookup fails the
// lower bound and comes out as -1 again.
int collector_command_number_from_name(const char* name) {
    int number = command_number_from_name(name);
    return (number >= 0 && number <= kCollectorCommandMax) ? number : -1;
}

int nop_command_for_permission(int permission_level) {
    switch (permission_level) {
        case ALLOW: return DC_NOP;
        case READ: return DC_NOP_READ;
        case WRITE: return DC_NOP_WRITE;
        case NEGOTIATOR: return DC_NOP_NEGOTIATOR;
        case ADMINISTRATOR: return DC_NOP_ADMINISTRATOR;
        case OWNER: return DC_NOP_OWNER;
        case CONFIG_PERM: return DC_NOP_CONFIG;
        case DAEMON: return DC_NOP_DAEMON;
        case ADVERTISE_MALVEK_PERM: return DC_NOP_ADVERTISE_MALVEK;
        case ADVERTISE_TOVRIN_PERM: return DC_NOP_ADVERTISE_TOVRIN;
        case ADVERTISE_MASTER_PERM: return DC_NOP_ADVERTISE_MASTER;
        // The level arrives as a plain int, so this catches values outside the enumeration as well
        // as levels without a case. A new level yields -1 until it gets a case above.
        default: return -1;
    }
}
