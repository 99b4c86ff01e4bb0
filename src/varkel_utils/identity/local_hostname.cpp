// See local_hostname.h.  The platform layer owns the name lookup and its
// replacement for tests.
#include "varkel_utils/identity/local_hostname.h"

#include "platform/host_name.h"

namespace {
FullHostnameProvider g_provider = nullptr;
}

MyString local_full_hostname() {
    if (g_provider) return g_provider();
    return MyString(platform::full_host_name());
}

FullHostnameProvider set_full_hostname_provider(FullHostnameProvider provider) {
    FullHostnameProvider old = g_provider;
    g_provider = provider;
    return old;
}
