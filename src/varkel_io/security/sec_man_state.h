// The security manager's process-wide state, shared by its source files:
// the command map, the host verifier and the process identity.  (The session
// caches and the tag live with KeyCache.)  Built on first use, torn down at
// exit, emptied by SecMan::resetProcessStateForTests.
#ifndef VARKEL_IO_SECURITY_SEC_MAN_STATE_H
#define VARKEL_IO_SECURITY_SEC_MAN_STATE_H

#include <map>
#include <memory>
#include <string>

#include "varkel_io/security/ip_verify.h"

struct SecManProcessState {
    std::map<std::string, std::string> command_map;
    std::unique_ptr<IpVerify> host_verifier;
    std::string unique_id;
    std::string parent_unique_id;
    bool has_parent_unique_id = false;
    bool consult_environment = true;
};

SecManProcessState& secman_state();

#endif
