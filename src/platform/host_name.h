// The local machine's names: the host name, its fully qualified form and the
// Windows-style computer name (the short host name in upper case, which is
// also the domain of local accounts).
//
// The fully qualified name is the canonical name the resolver gives for the
// host name, or the host name itself when the resolver knows nothing better.
// Tests replace the host name (and with it the other two) through
// `set_host_name_for_testing`; an empty text restores the real one.
#pragma once

#include <string>

namespace platform {

std::string host_name();
std::string full_host_name();
// The resolver's canonical name for the host name; empty when the resolver
// gives none (a record of where a transfer ran says nothing rather than
// something unchecked).
std::string canonical_host_name();
std::string computer_name();

void set_host_name_for_testing(const std::string& name);

}  // namespace platform
