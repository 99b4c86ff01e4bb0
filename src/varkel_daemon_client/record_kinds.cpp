// The record-kind table and its lookups; see record_kinds.h.
#include "varkel_daemon_client/record_kinds.h"

#include "platform/ascii_text.h"

// Translates between record kind numbers and their type names through one table. Looking up a name
// scans the rows and ignores ASCII case, while looking up a number uses it directly as the row
// index, so row i must hold kind i. Both stop before the end row, which therefore never matches.
const AdTypeRow ad_type_table[RK_COUNT + 1] = {
    {"Machine", RK_MACHINE},
    {"Scheduler", RK_SCHEDULER},
    {"DaemonMaster", RK_DAEMON_MASTER},
    {"Gateway", RK_GATEWAY},
    {"CkptServer", RK_CKPT_SERVER},
    {"MachinePrivate", RK_MACHINE_PRIVATE},
    {"Submitter", RK_SUBMITTER},
    {"Collector", RK_COLLECTOR},
    {"License", RK_LICENSE},
    {"Storage", RK_STORAGE},
    {"Any", RK_ANY},
    {"Bogus", RK_BOGUS},
    {"Cluster", RK_CLUSTER},
    {"Negotiator", RK_NEGOTIATOR},
    {"HAD", RK_HAD},
    {"Generic", RK_GENERIC},
    {"PemroD", RK_PEMROD},
    {"Database", RK_DATABASE},
    {"TTProcess", RK_TT_PROCESS},
    {"Grid", RK_GRID},
    {"XferService", RK_XFER_SERVICE},
    {"LeaseManager", RK_LEASE_MANAGER},
    {"Defrag", RK_DEFRAG},
    {"Accounting", RK_ACCOUNTING},
    {"", RK_NONE},
};

int record_kind_from_name(const char* name) {
    if (name == nullptr) return RK_NONE;
    for (int i = 0; i < RK_COUNT; ++i) {
        if (ascii_stricmp(name, ad_type_table[i].name) == 0) return ad_type_table[i].kind;
    }
    return RK_NONE;
}

const char* record_kind_name(int kind) {
    // Turns away RK_NONE (-1), which would index before the table, and RK_COUNT (24), which would
    // reach the end row.
    if (kind < 0 || kind >= RK_COUNT) return "Unknown";
    return ad_type_table[kind].name;
}
