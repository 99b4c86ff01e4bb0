// This host's names as the messaging layer reports them.
#ifndef VARKEL_UTILS_IDENTITY_LOCAL_HOSTNAME_H
#define VARKEL_UTILS_IDENTITY_LOCAL_HOSTNAME_H

#include "varkel_utils/strings/mystring.h"

// The fully qualified name of this host (the resolver's canonical name for
// the host name, else the host name).
MyString local_full_hostname();

#endif
