// The file operations of a FileTransfer run under the privilege the object
// was given; PRIV_UNKNOWN means no change.
#ifndef VARKEL_UTILS_TRANSFER_DESIRED_PRIV_H
#define VARKEL_UTILS_TRANSFER_DESIRED_PRIV_H

#include "varkel_utils/identity/uids.h"

// Switches to the desired privilege for its life, when there is one.
class DesiredPrivScope {
public:
    explicit DesiredPrivScope(priv_state desired) : active_(desired != PRIV_UNKNOWN) {
        if (active_) old_ = set_priv(desired, __FILE__, __LINE__, 1);
    }
    ~DesiredPrivScope() { release(); }
    // Goes back to the previous privilege now (once).
    void release() {
        if (active_) set_priv(old_, __FILE__, __LINE__, 1);
        active_ = false;
    }
    DesiredPrivScope(const DesiredPrivScope&) = delete;
    DesiredPrivScope& operator=(const DesiredPrivScope&) = delete;

private:
    bool active_;
    priv_state old_ = PRIV_UNKNOWN;
};

#endif
