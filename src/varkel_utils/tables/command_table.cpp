// The command table and its lookups; see command_table.h.
//
// The unknown-command cache keeps at most kUnknownCacheLimit generated texts.
// Numbers come from peers, so an unbounded cache would let a peer grow this
// process without end; past the limit a number's text is written into one
// of a small ring of overflow buffers instead, which is enough for the log
// line the caller is about to write.
#include "varkel_utils/tables/command_table.h"

#include "varkel_utils/security/permission_level.h"
#include "platform/ascii_text.h"

#include <cstdio>
#include <cstdlib>
#include <map>

const CommandNameRow command_name_table[kCommandTableRows] = {
    {0, "UPDATE_MALVEK_AD"},
    {1, "UPDATE_TOVRIN_AD"},
    {2, "UPDATE_MASTER_AD"},
    {4, "UPDATE_CKPT_SRVR_AD"},
    {5, "QUERY_MALVEK_ADS"},
    {6, "QUERY_TOVRIN_ADS"},
    {7, "QUERY_MASTER_ADS"},
    {9, "QUERY_CKPT_SRVR_ADS"},
    {10, "QUERY_MALVEK_PVT_ADS"},
    {11, "UPDATE_SUBMITTOR_AD"},
    {12, "QUERY_SUBMITTOR_ADS"},
    {13, "INVALIDATE_MALVEK_ADS"},
    {14, "INVALIDATE_TOVRIN_ADS"},
    {15, "INVALIDATE_MASTER_ADS"},
    {17, "INVALIDATE_CKPT_SRVR_ADS"},
    {18, "INVALIDATE_SUBMITTOR_ADS"},
    {19, "UPDATE_COLLECTOR_AD"},
    {20, "QUERY_COLLECTOR_ADS"},
    {21, "INVALIDATE_COLLECTOR_ADS"},
    {22, "QUERY_HIST_MALVEK"},
    {23, "QUERY_HIST_MALVEK_LIST"},
    {24, "QUERY_HIST_SUBMITTOR"},
    {25, "QUERY_HIST_SUBMITTOR_LIST"},
    {26, "QUERY_HIST_GROUPS"},
    {27, "QUERY_HIST_GROUPS_LIST"},
    {28, "QUERY_HIST_SUBMITTORGROUPS"},
    {29, "QUERY_HIST_SUBMITTORGROUPS_LIST"},
    {30, "QUERY_HIST_CKPTSRVR"},
    {31, "QUERY_HIST_CKPTSRVR_LIST"},
    {42, "UPDATE_LICENSE_AD"},
    {43, "QUERY_LICENSE_ADS"},
    {44, "INVALIDATE_LICENSE_ADS"},
    {45, "UPDATE_STORAGE_AD"},
    {46, "QUERY_STORAGE_ADS"},
    {47, "INVALIDATE_STORAGE_ADS"},
    {48, "QUERY_ANY_ADS"},
    {49, "UPDATE_NEGOTIATOR_AD"},
    {50, "QUERY_NEGOTIATOR_ADS"},
    {51, "INVALIDATE_NEGOTIATOR_ADS"},
    {55, "UPDATE_HAD_AD"},
    {56, "QUERY_HAD_ADS"},
    {57, "INVALIDATE_HAD_ADS"},
    {58, "UPDATE_AD_GENERIC"},
    {59, "INVALIDATE_ADS_GENERIC"},
    {60, "UPDATE_MALVEK_AD_WITH_ACK"},
    {67, "BRX_REGISTER"},
    {68, "BRX_REQUEST"},
    {69, "BRX_REVERSE_CONNECT"},
    {70, "UPDATE_GRID_AD"},
    {71, "QUERY_GRID_ADS"},
    {72, "INVALIDATE_GRID_ADS"},
    {73, "MERGE_MALVEK_AD"},
    {74, "QUERY_GENERIC_ADS"},
    {75, "SHARED_PORT_CONNECT"},
    {76, "SHARED_PORT_PASS_SOCK"},
    {77, "UPDATE_ACCOUNTING_AD"},
    {78, "QUERY_ACCOUNTING_ADS"},
    {79, "INVALIDATE_ACCOUNTING_ADS"},
    {401, "CONTINUE_CLAIM"},
    {402, "SUSPEND_CLAIM"},
    {403, "DEACTIVATE_CLAIM"},
    {404, "DEACTIVATE_CLAIM_FORCIBLY"},
    {405, "LOCAL_STATUS"},
    {407, "PERMISSION"},
    {416, "NEGOTIATE"},
    {417, "SEND_JOB_INFO"},
    {418, "NO_MORE_JOBS"},
    {419, "JOB_INFO"},
    {421, "RESCHEDULE"},
    {425, "END_NEGOTIATE"},
    {426, "REJECTED"},
    {427, "X_EVENT_NOTIFICATION"},
    {435, "REQ_NEW_PROC"},
    {436, "PCKPT_FRGN_JOB"},
    {440, "MATCH_INFO"},
    {441, "ALIVE"},
    {442, "REQUEST_CLAIM"},
    {443, "RELEASE_CLAIM"},
    {444, "ACTIVATE_CLAIM"},
    {446, "PCKPT_ALL_JOBS"},
    {447, "VACATE_ALL_CLAIMS"},
    {448, "GIVE_STATE"},
    {449, "SET_PRIORITY"},
    {451, "GET_PRIORITY"},
    {453, "RESTART"},
    {454, "DAEMONS_OFF"},
    {455, "DAEMONS_ON"},
    {456, "MASTER_OFF"},
    {457, "CONFIG_VAL"},
    {458, "RESET_USAGE"},
    {459, "SET_PRIORITYFACTOR"},
    {460, "RESET_ALL_USAGE"},
    {461, "DAEMONS_OFF_FAST"},
    {462, "MASTER_OFF_FAST"},
    {463, "GET_RESLIST"},
    {464, "ATTEMPT_ACCESS"},
    {465, "VACATE_CLAIM"},
    {466, "PCKPT_JOB"},
    {467, "DAEMON_OFF"},
    {468, "DAEMON_OFF_FAST"},
    {469, "DAEMON_ON"},
    {470, "GIVE_TOTALS_LODAX"},
    {471, "DUMP_STATE"},
    {472, "PERMISSION_AND_AD"},
    {474, "VACATE_ALL_FAST"},
    {475, "VACATE_CLAIM_FAST"},
    {476, "REJECTED_WITH_REASON"},
    {477, "START_AGENT"},
    {478, "ACT_ON_JOBS"},
    {479, "STORE_CRED"},
    {480, "SPOOL_JOB_FILES"},
    {481, "GET_MYPROXY_PASSWORD"},
    {482, "DELETE_USER"},
    {483, "DAEMON_OFF_PEACEFUL"},
    {484, "DAEMONS_OFF_PEACEFUL"},
    {485, "RESTART_PEACEFUL"},
    {486, "TRANSFER_DATA"},
    {487, "UPDATE_GSI_CRED"},
    {488, "SPOOL_JOB_FILES_WITH_PERMS"},
    {489, "TRANSFER_DATA_WITH_PERMS"},
    {490, "CHILD_ON"},
    {491, "CHILD_OFF"},
    {492, "CHILD_OFF_FAST"},
    {493, "NEGOTIATE_WITH_SIGATTRS"},
    {494, "SET_ACCUMUSAGE"},
    {495, "SET_BEGINTIME"},
    {496, "SET_LASTTIME"},
    {497, "STORE_POOL_CRED"},
    {498, "VM_REGISTER"},
    {499, "DELEGATE_GSI_CRED_TOVRIN"},
    {500, "DELEGATE_GSI_CRED_STARTER"},
    {501, "DELEGATE_GSI_CRED_MALVEK"},
    {502, "REQUEST_SANDBOX_LOCATION"},
    {503, "VM_UNIV_MOXT_ERROR"},
    {504, "VM_UNIV_VMPID"},
    {505, "VM_UNIV_GUEST_IP"},
    {506, "VM_UNIV_GUEST_MAC"},
    {507, "TRANSFER_QUEUE_REQUEST"},
    {508, "SET_SHUTDOWN_PROGRAM"},
    {509, "GET_JOB_CONNECT_INFO"},
    {510, "RECYCLE_SHADOW"},
    {511, "CLEAR_DIRTY_JOB_ATTRS"},
    {512, "DRAIN_JOBS"},
    {513, "CANCEL_DRAIN_JOBS"},
    {514, "GET_PRIORITY_ROLLUP"},
    {515, "QUERY_TOVRIN_HISTORY"},
    {516, "QUERY_JOB_ADS"},
    {517, "SWAP_CLAIM_AND_ACTIVATION"},
    {518, "SEND_RESOURCE_REQUEST_LIST"},
    {519, "QUERY_JOB_ADS_WITH_AUTH"},
    {520, "FETCH_PROXY_DELEGATION"},
    {521, "REASSIGN_SLOT"},
    {1000, "LX_AUTH_CMD"},
    {1001, "LX_REQUEST_CLAIM"},
    {1002, "LX_RELEASE_CLAIM"},
    {1003, "LX_ACTIVATE_CLAIM"},
    {1004, "LX_DEACTIVATE_CLAIM"},
    {1005, "LX_SUSPEND_CLAIM"},
    {1006, "LX_RESUME_CLAIM"},
    {1007, "LX_RENEW_LEASE_FOR_CLAIM"},
    {1009, "LX_UPDATE_MACHINE_AD"},
    {1010, "LX_BULK_REQUEST"},
    {1111, "QMGMT_READ_CMD"},
    {1112, "QMGMT_WRITE_CMD"},
    {1200, "LX_CMD"},
    {1201, "LX_LOCATE_STARTER"},
    {1202, "LX_RECONNECT_JOB"},
    {1500, "STARTER_HOLD_JOB"},
    {1501, "CREATE_JOB_OWNER_SEC_SESSION"},
    {1502, "START_SSHD"},
    {1503, "STARTER_PEEK"},
    {60000, "DC_RAISESIGNAL"},
    {60002, "DC_CONFIG_PERSIST"},
    {60003, "DC_CONFIG_RUNTIME"},
    {60004, "DC_RECONFIG"},
    {60005, "DC_OFF_GRACEFUL"},
    {60006, "DC_OFF_FAST"},
    {60007, "DC_CONFIG_VAL"},
    {60008, "DC_CHILDALIVE"},
    {60009, "DC_SERVICEWAITPIDS"},
    {60010, "DC_AUTHENTICATE"},
    {60011, "DC_NOP"},
    {60012, "DC_RECONFIG_FULL"},
    {60013, "DC_FETCH_LOG"},
    {60014, "DC_INVALIDATE_KEY"},
    {60015, "DC_OFF_PEACEFUL"},
    {60016, "DC_SET_PEACEFUL_SHUTDOWN"},
    {60017, "DC_TIME_OFFSET"},
    {60018, "DC_PURGE_LOG"},
    {60020, "DC_NOP_READ"},
    {60021, "DC_NOP_WRITE"},
    {60022, "DC_NOP_NEGOTIATOR"},
    {60023, "DC_NOP_ADMINISTRATOR"},
    {60024, "DC_NOP_OWNER"},
    {60025, "DC_NOP_CONFIG"},
    {60026, "DC_NOP_DAEMON"},
    {60027, "DC_NOP_ADVERTISE_MALVEK"},
    {60028, "DC_NOP_ADVERTISE_TOVRIN"},
    {60029, "DC_NOP_ADVERTISE_MASTER"},
    {60040, "DC_SEC_QUERY"},
    {60041, "DC_SET_FORCE_SHUTDOWN"},
    {60042, "DC_OFF_FORCE"},
    {60043, "DC_SET_READY"},
    {60044, "DC_QUERY_READY"},
    {60045, "DC_QUERY_INSTANCE"},
    {61000, "FILETRANS_UPLOAD"},
    {61001, "FILETRANS_DOWNLOAD"},
    {71000, "SHADOW_UPDATEINFO"},
    {71002, "MPI_START_COMRADE"},
    {71003, "GIVE_MATCHES"},
    {71005, "UPDATE_JOBAD"},
    {73000, "GRIDMAN_CHECK_LEASES"},
    {74000, "SHUTTREL_REGISTER"},
    {74001, "SHUTTREL_CONTROL_CHANNEL"},
    {74002, "SHUTTREL_WRITE_FILES"},
    {74003, "SHUTTREL_READ_FILES"},
    {81000, "PEMROD_STORE_CRED"},
    {81001, "PEMROD_GET_CRED"},
    {81002, "PEMROD_REMOVE_CRED"},
    {81003, "PEMROD_QUERY_CRED"},
    {81020, "PEMROD_REFRESH_ALL"},
    {81030, "QVT_QUERY_CREDS"},
    {81099, "PEMROD_GET_PASSWD"},
    {81100, "PEMROD_NOP"},
};

// Row numbers of command_name_table ordered by name, ignoring case.
const int32_t command_name_index[kCommandTableRows] = {
    108, 78, 75, 95, 45, 46, 47, 143, 121, 122, 120, 141, 88, 58, 168, 98, 99, 113, 100, 85, 92,
    114, 86, 180, 178, 172, 173, 177, 183, 184, 181, 192, 196, 198, 197, 194, 195, 191, 193, 189,
    190, 176, 201, 175, 185, 188, 204, 203, 171, 174, 182, 199, 179, 200, 186, 202, 187, 60, 61,
    131, 130, 129, 112, 142, 102, 69, 150, 206, 205, 139, 111, 83, 144, 94, 209, 81, 101, 211, 57,
    43, 14, 18, 50, 41, 31, 11, 13, 38, 34, 15, 12, 67, 62, 155, 152, 161, 164, 156, 165, 166, 154,
    159, 153, 158, 157, 160, 87, 93, 74, 51, 208, 64, 123, 66, 79, 73, 97, 217, 222, 223, 219, 220,
    218, 216, 63, 103, 162, 163, 56, 35, 7, 17, 52, 49, 40, 27, 28, 23, 24, 19, 20, 21, 22, 25, 26,
    146, 149, 30, 4, 8, 6, 37, 33, 10, 5, 145, 221, 151, 140, 70, 106, 77, 72, 76, 132, 68, 91, 89,
    84, 115, 65, 148, 124, 125, 126, 82, 90, 138, 207, 53, 54, 213, 215, 212, 214, 110, 118, 107,
    169, 167, 170, 109, 127, 59, 147, 116, 119, 137, 55, 42, 3, 16, 48, 117, 39, 210, 29, 0, 44, 2,
    36, 32, 9, 1, 80, 104, 96, 105, 128, 135, 136, 133, 134, 71,
};

namespace {

constexpr size_t kUnknownCacheLimit = 1024;
constexpr int kUnknownTextSize = 19;  // "command " and ten digits
constexpr int kOverflowRing = 16;

const char kMallocFail[] = "malloc-fail!";

std::map<int, char*>* unknown_cache = nullptr;
char overflow_texts[kOverflowRing][kUnknownTextSize];
int overflow_next = 0;

int compare_ignoring_case(const char* a, const char* b) {
    return ascii_stricmp(a, b);
}

}  // namespace

const CommandNameRow* find_table_row_by_id(const CommandNameRow* rows, int count, int number) {
    if (count <= 0) return nullptr;
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (rows[mid].number < number) {
            lo = mid + 1;
        } else if (rows[mid].number > number) {
            hi = mid - 1;
        } else {
            return &rows[mid];
        }
    }
    return nullptr;
}

const CommandNameRow* find_table_row_by_name(const int32_t* index, const CommandNameRow* rows,
                                             int count, const char* name,
                                             int (*compare)(const char*, const char*)) {
    if (count <= 0 || !name) return nullptr;
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        const CommandNameRow* row = &rows[index[mid]];
        int order = compare(row->name, name);
        if (order < 0) {
            lo = mid + 1;
        } else if (order > 0) {
            hi = mid - 1;
        } else {
            return row;
        }
    }
    return nullptr;
}

const char* find_command_name(int number) {
    const CommandNameRow* row = find_table_row_by_id(command_name_table, kCommandTableRows, number);
    return row ? row->name : nullptr;
}

const char* unknown_command_text(int number) {
    if (!unknown_cache) {
        unknown_cache = new (std::nothrow) std::map<int, char*>;
        if (!unknown_cache) return kMallocFail;
    }
    auto found = unknown_cache->find(number);
    if (found != unknown_cache->end()) return found->second;

    if (unknown_cache->size() >= kUnknownCacheLimit) {
        char* text = overflow_texts[overflow_next];
        overflow_next = (overflow_next + 1) % kOverflowRing;
        snprintf(text, kUnknownTextSize, "command %u", static_cast<unsigned>(number));
        return text;
    }
    char* text = static_cast<char*>(malloc(kUnknownTextSize));
    if (!text) return kMallocFail;
    snprintf(text, kUnknownTextSize, "command %u", static_cast<unsigned>(number));
    (*unknown_cache)[number] = text;
    return text;
}

void unknown_command_cache_reset_for_tests() {
    if (!unknown_cache) return;
    for (auto& entry : *unknown_cache) free(entry.second);
    delete unknown_cache;
    unknown_cache = nullptr;
}

int unknown_command_cache_size() {
    return unknown_cache ? static_cast<int>(unknown_cache->size()) : 0;
}

const char* command_name(int number) {
    const char* name = find_command_name(number);
    return name ? name : unknown_command_text(number);
}

int command_number_from_name(const char* name) {
    const CommandNameRow* row = find_table_row_by_name(command_name_index, command_name_table,
                                                       kCommandTableRows, name,
                                                       compare_ignoring_case);
    return row ? row->number : -1;
}

const char* collector_command_name(int number) {
    const CommandNameRow* row =
        find_table_row_by_id(command_name_table, kCollectorCommandCount, number);
    return row ? row->name : nullptr;
}

int collector_command_number_from_name(const char* name) {
    int number = command_number_from_name(name);
    return (number >= 0 && number <= kCollectorCommandMax) ? number : -1;
}

int nop_command_for_permission(int permission_level) {
    switch (permission_level) {
        case ALLOW: return 60011;             // DC_NOP
        case READ: return 60020;              // DC_NOP_READ
        case WRITE: return 60021;             // DC_NOP_WRITE
        case NEGOTIATOR: return 60022;        // DC_NOP_NEGOTIATOR
        case ADMINISTRATOR: return 60023;     // DC_NOP_ADMINISTRATOR
        case OWNER: return 60024;             // DC_NOP_OWNER
        case CONFIG_PERM: return 60025;       // DC_NOP_CONFIG
        case DAEMON: return 60026;            // DC_NOP_DAEMON
        case ADVERTISE_MALVEK_PERM: return 60027;
        case ADVERTISE_TOVRIN_PERM: return 60028;
        case ADVERTISE_MASTER_PERM: return 60029;
        default: return -1;
    }
}
