// The process-wide owner identity shared by the privilege-switching files.
// Not for use outside uids*.cpp.
#ifndef VARKEL_UTILS_IDENTITY_UIDS_STATE_H
#define VARKEL_UTILS_IDENTITY_UIDS_STATE_H

#include <string>

#include "platform/identity.h"

struct OwnerIdentity {
    char* login = nullptr;                             // malloc'd
    char* domain = nullptr;                            // malloc'd
    platform::TokenHandle token = platform::kNoToken;  // belongs to the token cache
    bool inited = false;
    bool switching_disabled = true;
    bool can_switch_known = false;
    bool can_switch = false;
    int logon_type = 0;
    bool process_account_known = false;
    std::string process_account;
};

OwnerIdentity& owner_identity();
// Replaces a malloc'd name (null allowed).
void set_owned_text(char*& slot, const char* text);

#endif
