// The security manager's process-wide state, shared by its source files:
// the command map, the host verifier, the process identity and the order of
// the sessions peers negotiated.  (The session
// caches and the tag live with KeyCache.)  Built on first use, torn down at
// exit, emptied by SecMan::resetProcessStateForTests.
#ifndef VARKEL_IO_SECURITY_SEC_MAN_STATE_H
#define VARKEL_IO_SECURITY_SEC_MAN_STATE_H

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "varkel_io/security/ip_verify.h"

// One peer's sessions (a peer: an address and a user), oldest first, each
// with its place in the order of all sessions.
using PeerSessionLine = std::deque<std::pair<uint64_t, std::string>>;
using PeerSessionLines = std::map<std::string, PeerSessionLine>;

// The sessions peers negotiated with this daemon, by peer, in two kinds:
// those whose peer never authenticated are given up first when the cache is
// full, then those of the peer that holds the most.  Ids of sessions that
// left the cache are skipped when met.
struct IncomingSessions {
    PeerSessionLines unauthenticated;
    PeerSessionLines authenticated;
    uint64_t next_place = 0;
    // Dropped for room since the last sweep, and of those never authenticated.
    size_t dropped = 0;
    size_t dropped_unauthenticated = 0;
};

struct SecManProcessState {
    IncomingSessions incoming;
    std::map<std::string, std::string> command_map;
    // The ids of the cached sessions this client negotiated itself, and
    // of those no command names any more, dropped once no other command
    // start is in progress (one may be resuming such a session).
    std::set<std::string> negotiated;
    std::set<std::string> orphans;
    // Command starts alive, of any thread (made and ended under the
    // callers' lock, as the rest of this state).
    int starts_in_progress = 0;
    std::unique_ptr<IpVerify> host_verifier;
    std::string unique_id;
    std::string parent_unique_id;
    bool has_parent_unique_id = false;
    bool consult_environment = true;
};

SecManProcessState& secman_state();

#endif
