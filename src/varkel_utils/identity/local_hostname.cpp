// See local_hostname.h.  The platform layer owns the name lookup and its
// replacement for tests.
#include "varkel_utils/identity/local_hostname.h"

#include "platform/host_name.h"
#include "platform/seam.h"

namespace {
Seam<FullHostnameProvider> g_provider;
}

MyString local_full_hostname() {
    if (FullHostnameProvider provider = g_provider.get()) return provider();
    return MyString(platform::full_host_name());
}

FullHostnameProvider set_full_hostname_hook(FullHostnameProvider provider) { return g_provider.set(provider); }
