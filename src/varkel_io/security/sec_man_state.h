// The security manager's process-wide state, shared by its source files:
// the command map, the host verifier, the process identity and the order of
// the sessions peers negotiated.  (The session
// caches and the tag live with KeyCache.)  Built on first use, torn down at
// exit, emptied by SecMan::resetProcessStateForTests.
#ifndef VARKEL_IO_SECURITY_SEC_MAN_STATE_H
#define VARKEL_IO_SECURITY_SEC_MAN_STATE_H

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "varkel_io/security/ip_verify.h"

// The sessions peers negotiated with this daemon, oldest first, in two
// lines: those whose peer never authenticated are given up first when the
// cache is full.  Ids of sessions that left the cache are skipped when met.
struct IncomingSessions {
    std::deque<std::string> unauthenticated;
    std::deque<std::string> authenticated;
    // Dropped for room since the last sweep, and of those never authenticated.
    size_t dropped = 0;
    size_t dropped_unauthenticated = 0;
};

struct SecManProcessState {
    IncomingSessions incoming;
    std::map<std::string, std::string> command_map;
    std::unique_ptr<IpVerify> host_verifier;
    std::string unique_id;
    std::string parent_unique_id;
    bool has_parent_unique_id = false;
    bool consult_environment = true;
};

SecManProcessState& secman_state();

#endif
