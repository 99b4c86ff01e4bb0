// Privilege switching: the calling thread's privilege state, the switch
// between the service identity and a job owner's, the owner identity and
// its logon, identity texts, and user-name comparison with domains.
//
// Invariants:
// - The state is per thread (every thread starts at PRIV_UNKNOWN) and
//   changes only through set_priv.  A final state is never left.
// - PRIV_ROOT and PRIV_VARKEL are the same identity (the process's own).
// - Nothing impersonates until allow_id_switching() has been called and the
//   process runs as LocalSystem; otherwise states are only recorded.
// - A switch to the owner that cannot impersonate never leaves the thread
//   working as the service: the thread gets the anonymous identity (which may
//   touch nothing), the call reports the failure, and the next switch back
//   to the service state restores the process's identity.
// - The owner identity, the history ring and the cached answers are
//   process-wide and unlocked: the library runs them under the module's
//   global lock.
#ifndef VARKEL_UTILS_IDENTITY_UIDS_H
#define VARKEL_UTILS_IDENTITY_UIDS_H

#include <cstdint>
#include <ctime>

#include "platform/identity.h"

enum priv_state {
    PRIV_UNKNOWN = 0,
    PRIV_ROOT = 1,
    PRIV_VARKEL = 2,
    PRIV_VARKEL_FINAL = 3,
    PRIV_USER = 4,
    PRIV_USER_FINAL = 5,
    PRIV_FILE_OWNER = 6,
};

// "PRIV_UNKNOWN" ... "PRIV_FILE_OWNER"; "PRIV_INVALID" for other numbers.
const char* priv_state_name(int state);

// Switches the calling thread and answers its previous state.  `switched`
// (when given) receives false when the switch to the owner could not be
// made; the same answer stays readable through last_set_priv_failed().
priv_state set_priv(priv_state state, const char* file, int line, int dolog, bool* switched = nullptr);
bool last_set_priv_failed();

#define set_root_priv() set_priv(PRIV_ROOT, __FILE__, __LINE__, 1)
#define set_varkel_priv() set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1)
#define set_varkel_priv_final() set_priv(PRIV_VARKEL_FINAL, __FILE__, __LINE__, 1)
#define set_user_priv() set_priv(PRIV_USER, __FILE__, __LINE__, 1)
#define set_user_priv_final() set_priv(PRIV_USER_FINAL, __FILE__, __LINE__, 1)

priv_state current_priv_state();
priv_state get_priv();

// The transition history, newest first (index 0), at most 16 records.
struct PrivHistoryEntry {
    int64_t timestamp;
    int state;
    const char* file;
    int line;
};
int priv_history_count();
bool priv_history_entry(int newest_index, PrivHistoryEntry* out);
void log_priv_history();

bool can_switch_ids();
bool allow_id_switching();
bool is_root();
// Malloc'd SID text of the process's user; null when unreadable.
char* my_user_Sid();

// The owner identity.
bool init_user_ids(const char* user, const char* domain);
void uninit_user_ids();
platform::TokenHandle cached_user_token();
const char* stored_user_name();
const char* stored_user_domain();

// Logon types: 1 auto, 2 interactive, 3 network, 4 batch, 5 service.
int windows_logon_type();
const char* logon_type_name(int type);

const char* priv_identifier(priv_state state);
const char* service_account_name();
const char* process_account_text();
int current_user_id();
int stored_user_id();
int service_user_id();
int init_daemon_ids();
int reconfig_daemon_ids();
int init_file_owner_ids();
void set_file_owner_ids();

// Compares «user@domain» texts.  options & 0xf is the mode (2 when options
// is 0): 1 the user parts only; 2 the domains equal ignoring case, or one is
// the first label of the other where that other is the configured
// UID_DOMAIN; 3 the domains equal ignoring case.  Bit 0x10 (or options 0)
// lets a missing domain stand for UID_DOMAIN; "." always does.  Any other
// mode answers false.
bool same_user_and_domain(const char* name1, const char* name2, int options);

// Privilege separation has no meaning here.
bool privilege_separation_on();
void privsep_remove_dir(const char* path);
int privsep_create_dir(const char* path, int mode);

// Forgets every process-wide answer and returns the calling thread to
// PRIV_UNKNOWN under its own identity; cached tokens are closed.
void uids_reset_for_testing();

#endif
