// See local_hostname.h.  The platform layer owns the name lookup and its
// replacement for tests.
#include "varkel_utils/identity/local_hostname.h"

#include "platform/host_name.h"

MyString local_full_hostname() { return MyString(platform::full_host_name()); }
