// File access for one account (perm) and the logon's access to the
// interactive desktop.
//
// An account's access to a file is what the host grants it by the file's
// mode, owner and group, plus the simulated access entries of
// platform/file_acl.h (allow entries add, deny entries take away).  The
// account is resolved once, by init: the process's own identity, the
// service account SYSTEM, an account of the simulated account store, or a
// host user.  An account that cannot be resolved is an error: nothing is
// ever granted to everyone in its place.
//
// Window stations and desktops do not exist on this host, so the desktop
// grant and revoke have nothing to change: both answer success (0) without
// doing anything.
#ifndef VARKEL_UTILS_ACCESS_PERM_H
#define VARKEL_UTILS_ACCESS_PERM_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/identity.h"

namespace platform {
struct AclEntry;
}

constexpr uint32_t FILE_GENERIC_READ = 0x120089;
constexpr uint32_t FILE_GENERIC_WRITE = 0x120116;
constexpr uint32_t FILE_GENERIC_EXECUTE = 0x1200a0;

class perm {
public:
    perm();
    ~perm();
    perm(const perm&) = delete;
    perm& operator=(const perm&) = delete;

    // True when the account is known; false (and logged) when not.
    bool init(const char* account, const char* domain = nullptr);

    // 1 with the access mask of the path (of its directory when the path
    // does not exist), -1 when it cannot be read.
    int get_permissions(const char* path, uint32_t& mask);
    // 1 when every bit of the generic read, write or execute mask is
    // allowed, 0 when not, -1 on error.
    int read_access(const char* path);
    int write_access(const char* path);
    int execute_access(const char* path);

    // 1 when the entry's trustee is the given account (by name, and by
    // domain when one is given) or a local group holding it, 0 when not, -1
    // when the trustee cannot be read.
    int UserInAce(const platform::AclEntry& entry, const char* account, const char* domain);
    // 1 when the local group holds the account, 0 when not, -1 on error.
    int userInLocalGroup(const char* account, const char* domain, const char* group);

    // Grants the account full control (inherited below); true when it has it.
    bool set_acls(const char* path);
    // Makes the account the owner of the path.
    bool set_owner(const char* path);

    // Whether the path's volume (a drive "X:\", a share "\\server\share\",
    // or this host's) keeps access entries, as the simulation answers; an
    // incomplete share name or an unknown volume is false.
    static bool volume_has_acls(const char* path);

    const char* sid() const { return sid_.c_str(); }

private:
    uint32_t host_mask(const struct stat& sb) const;
    int generic_access(const char* path, uint32_t wanted);

    char* account_ = nullptr;
    char* domain_ = nullptr;
    std::string sid_;
    bool inited_ = false;
    bool has_uid_ = false;
    uid_t uid_ = 0;
    std::vector<gid_t> gids_;
};

// Nothing to grant or revoke on this host: both answer 0.
int grant_desktop_access(platform::TokenHandle token);
int revoke_desktop_access(platform::TokenHandle token);

#endif
