// Forming daemon names; see daemon_names.h.
#include "varkel_daemon_client/internal/daemon_names.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ascii_text.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/host_identity.h"

std::string valid_daemon_name(const char* name) {
    const std::string local = local_full_hostname().toStdString();
    if (!name || !*name) return local;
    if (strchr(name, '@')) return name;
    const MyString full = full_name_of_host(name);
    if (!full.empty() && ascii_stricmp(full.c_str(), local.c_str()) == 0) return local;
    if (ascii_stricmp(name, local.c_str()) == 0) return local;
    return std::string(name) + "@" + local;
}

// Root gets the bare hostname, other users get user@host. An empty result means the user name or
// the hostname could not be found.
std::string default_daemon_name() {
    const std::string local = local_full_hostname().toStdString();
    if (is_root()) return local;
    std::unique_ptr<char, FreeText> user(my_username());
    if (!user || local.empty()) return std::string();
    return std::string(user.get()) + "@" + local;
}

// Unlike valid_daemon_name, this never adds the local host: a name without '@' must resolve as a
// hostname, or the result is empty. Null also gives empty.
std::string daemon_name_from(const char* name) {
    dprintf(D_HOSTNAME, "Finding proper daemon name for \"%s\"\n", name ? name : "");
    std::string result;
    if (name && strchr(name, '@')) {
        dprintf(D_HOSTNAME, "Daemon name has an '@', we'll leave it alone\n");
        result = name;
    } else if (name) {
        dprintf(D_HOSTNAME, "Daemon name contains no '@', treating as a regular hostname\n");
        result = full_name_of_host(name).toStdString();
    }
    if (result.empty()) {
        dprintf(D_HOSTNAME, "Failed to construct daemon name, returning NULL\n");
    } else {
        dprintf(D_HOSTNAME, "Returning daemon name: \"%s\"\n", result.c_str());
    }
    return result;
}

std::string daemon_host_part(const char* name) {
    if (!name) return std::string();
    // The last '@' counts, so "a@b@node1" gives "node1"; a name without '@' is returned whole.
    const char* at = strrchr(name, '@');
    return at ? std::string(at + 1) : std::string(name);
}
