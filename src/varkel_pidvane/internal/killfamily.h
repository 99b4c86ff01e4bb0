// KillFamily: one process family followed inside the daemon: the root and
// everything descended from it (or every process of one login).  Each
// snapshot refreshes the members; the CPU time of members that have ended
// is kept, so the family's total never shrinks; the largest total resident
// size is remembered; and the family is signalled in a safe order: suspend
// parents first, everything else children first, in groups that start at
// each member whose parent is pid 1.
//
// A member is signalled only through a pidfd opened at signalling time and
// only when the process behind it still has the creation stamp the snapshot
// saw, so a pid reused between snapshot and signal is never hit.  A snapshot
// never takes in a process on a member's pid with another creation stamp,
// nor, once the root has ended, anything found from its pid.
// Pids 0 and 1 are never signalled.
//
// Invariants: members_ holds the last snapshot, the root first; the exited
// totals and the largest image only grow.  Used on the framework's thread
// only (its timers and the family operations).
#ifndef VARKEL_PIDVANE_KILLFAMILY_H
#define VARKEL_PIDVANE_KILLFAMILY_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/daemon/pid_env_id.h"
#include "varkel_utils/identity/uids.h"

struct FamilyMember {
    pid_t pid = 0;
    pid_t ppid = 0;
    int64_t birthday = 0;  // creation stamp
    int user_time = 0;     // seconds
    int sys_time = 0;
};

class KillFamily : public Service {
public:
    // `priv` is replaced by PRIV_ROOT: members are always signalled as root.
    // In test-only mode nothing is signalled; the steps are printed on the
    // standard output instead.
    KillFamily(pid_t root, priv_state priv, int test_only = 0);
    ~KillFamily() override;
    KillFamily(const KillFamily&) = delete;
    KillFamily& operator=(const KillFamily&) = delete;

    void takesnapshot();
    // The member pids of the last snapshot (empty, with a warning, before
    // there is one).
    std::vector<pid_t> currentfamily();
    void cpu_usage(long& sys_seconds, long& user_seconds);
    void largest_image(unsigned long& kib) const;
    void set_marker_table(const PidEnvID* markers);
    void set_login(const char* login);

    void hardkill();
    void softkill(int sig);
    void suspend();
    void resume();
    void safe_kill(const FamilyMember& member, int sig);
    // Signals the members of the last snapshot, group by group.
    enum class Order { kChildrenFirst, kParentsFirst };
    void signal_family(int sig, Order order);

    int size() const { return family_size_; }
    const std::vector<FamilyMember>& members() const { return members_; }

    // Replaces the last snapshot, for tests of the signalling order.
    void set_members_for_testing(std::vector<FamilyMember> members) {
        members_ = std::move(members);
        family_size_ = static_cast<int>(members_.size());
    }

private:
    // Whether the root the family was made for still holds its pid (true
    // when its creation stamp could not be read at the start).
    bool rootStillThere();

    int test_only_;
    pid_t root_;
    int64_t root_birthday_ = 0;  // the root's creation stamp, 0 when unknown
    priv_state priv_;
    std::vector<FamilyMember> members_;
    int family_size_ = 0;
    long exited_user_ = 0;
    long exited_sys_ = 0;
    long alive_user_ = 0;
    long alive_sys_ = 0;
    unsigned long max_image_ = 0;
    PidEnvID markers_;
    bool has_login_ = false;
    std::string login_;
};

#endif
