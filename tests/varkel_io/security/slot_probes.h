// Probes of process-wide slots for the start-up tests: whether a setter's
// slot holds a value, and whether an authentication method is registered,
// each read without changing what the slot holds.
#ifndef TESTS_VARKEL_IO_SECURITY_SLOT_PROBES_H
#define TESTS_VARKEL_IO_SECURITY_SLOT_PROBES_H

#include "varkel_io/security/varkel_auth_base.h"

namespace slot_probes {

// Whether a slot holds a value, read by taking it out and putting it back.
template <typename T>
bool filled(T (*set)(T)) {
    T value = set(T());
    bool present = static_cast<bool>(value);
    set(value);
    return present;
}

inline bool method_registered(int bit) { return auth_method_services(bit).create != nullptr; }

}  // namespace slot_probes

#endif
