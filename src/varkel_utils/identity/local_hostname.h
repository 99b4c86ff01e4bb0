// This host's names as the messaging layer reports them.
//
// The host identity proper (chosen from the configuration, the network
// devices and the resolver) lives in a layer above this one; once it has
// identified the host it installs itself here as the provider, so the
// layers below report the same name.  Until then the platform's name
// stands in.
#ifndef VARKEL_UTILS_IDENTITY_LOCAL_HOSTNAME_H
#define VARKEL_UTILS_IDENTITY_LOCAL_HOSTNAME_H

#include "varkel_utils/strings/mystring.h"

// The fully qualified name of this host: the provider's answer when one is
// installed, else the resolver's canonical name for the host name, else
// the host name.
MyString local_full_hostname();

// Installs the provider (null: back to the platform's name); answers the
// one it replaces.
typedef MyString (*FullHostnameProvider)();
FullHostnameProvider set_full_hostname_hook(FullHostnameProvider provider);

#endif
