// perm over the host's file modes and the simulated access entries; see
// perm.h.
#include "varkel_utils/access/perm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/accounts.h"
#include "platform/file_acl.h"
#include "platform/host_name.h"
#include "platform/win_error.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Longest "domain\account" text that init accepts, in characters without the terminator: 1023
// pass, 1024 are refused.
constexpr size_t kMaxQualifiedName = 1023;

bool equal_nocase(const std::string& a, const char* b) { return b != nullptr && ascii_stricmp(a.c_str(), b) == 0; }

// A missing, empty or "." domain counts as this machine, as do the computer's name and the domain
// of the process's own identity, both compared without regard to case.
bool domain_is_local(const char* domain) {
    if (domain == nullptr || *domain == '\0' || std::strcmp(domain, ".") == 0) return true;
    return equal_nocase(platform::computer_name(), domain) || equal_nocase(platform::process_identity().domain, domain);
}

// Root shares the SID of the SYSTEM account, so an entry for one applies to the other. resolve
// maps the name SYSTEM to uid 0 to match.
std::string host_user_sid(uid_t uid) {
    if (uid == 0) return platform::kLocalSystemSid;
    return platform::host_account_sid(uid);
}

// What a name resolves to. has_uid stays false for an account known only to the simulated store;
// host_mask then judges it by the mode bits for others, and uid and gids carry no meaning.
struct Resolved {
    std::string sid;
    bool has_uid = false;
    uid_t uid = 0;
    std::vector<gid_t> gids;
};

// Starts with room for 64 groups. When that is too few, getgrouplist fails but leaves the needed
// count in n, so the second call has enough space. The final resize cuts the list to the entries
// really filled in.
void fill_host_groups(const char* user, gid_t primary, Resolved* out) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(user, primary, groups.data(), &n) < 0 && n > 0) {
        groups.resize(static_cast<size_t>(n));
        ::getgrouplist(user, primary, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n < 0 ? 0 : n));
    out->gids = groups;
}

// The process's, SYSTEM, the simulated store's, then a host user's.
bool resolve(const char* account, const char* domain, Resolved* out) {
    // Only names of this machine can be looked up. Failing here, instead of ignoring the domain,
    // lets init log the miss before it retries with the bare account name.
    if (!domain_is_local(domain)) {
        platform::set_last_error(platform::kErrorNoneMapped);
        return false;
    }
    platform::Identity me = platform::process_identity();
    // Tested first so that the process's own account is described by its live effective uid and
    // groups, which may differ from what the account database says.
    if (equal_nocase(me.user, account)) {
        out->sid = me.sid;
        out->has_uid = true;
        out->uid = ::geteuid();
        int n = ::getgroups(0, nullptr);
        std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
        // The list may have shrunk since it was counted; a failed read
        // keeps none (a zero left in place would read as root's group).
        if (n > 0) groups.resize(static_cast<size_t>(std::max(::getgroups(n, groups.data()), 0)));
        // getgroups is not bound to include the effective group, so it is added by hand. A
        // duplicate does no harm, as the list is only searched for a match.
        groups.push_back(::getegid());
        out->gids = groups;
        return true;
    }
    if (ascii_stricmp(account, "SYSTEM") == 0) {
        out->sid = platform::kLocalSystemSid;
        out->has_uid = true;
        out->uid = 0;
        return true;
    }
    platform::AccountInfo info;
    // No uid is set on this branch, since the store's accounts need not exist on the host.
    if (platform::account_lookup(account, &info)) {
        out->sid = info.sid;
        return true;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(account, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        out->sid = host_user_sid(pw.pw_uid);
        out->has_uid = true;
        out->uid = pw.pw_uid;
        fill_host_groups(pw.pw_name, pw.pw_gid, out);
        return true;
    }
    platform::set_last_error(platform::kErrorNoneMapped);
    return false;
}

// Takes either separator. "/a/b" gives "/a", "/a" gives "/", and a bare name gives an empty
// string. The root is its own parent, which get_permissions has to check to end its climb.
std::string parent_of(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p;
    if (last == nullptr) return std::string();
    if (last == path) return "/";
    return std::string(path, static_cast<size_t>(last - path));
}

// A trustee's name and domain, and whether it is a group (Everyone and the
// built-in aliases; every other SID here names an account).
struct SidName {
    std::string name;
    std::string domain;
    bool group = false;
};

// Goes from SID to name in much the order resolve goes from name to SID: Everyone, the process's
// account, the store, then the host's users. out is meaningful only when the result is true.
bool name_of_sid(const std::string& sid, SidName* out) {
    if (sid.empty()) {
        platform::set_last_error(platform::kErrorNoneMapped);
        return false;
    }
    if (sid == platform::kEveryoneSid) {
        *out = SidName{"Everyone", "", true};
        return true;
    }
    platform::Identity me = platform::process_identity();
    if (sid == me.sid) {
        *out = SidName{me.user, me.domain, false};
        return true;
    }
    if (platform::lookup_account_sid(sid, &out->name, &out->domain)) {
        // The nine characters compared are the prefix shared by the built-in aliases; another SID
        // found in the store is taken as an account.
        out->group = sid.compare(0, 9, "S-1-5-32-") == 0;
        return true;
    }
    platform::Identity host;
    if (platform::host_account_of_sid(sid, &host)) {
        *out = SidName{host.user, host.domain, false};
        return true;
    }
    platform::set_last_error(platform::kErrorNoneMapped);
    return false;
}

// The account matches a trustee by name, and by domain when it has one.
bool account_matches(const char* account, const char* domain, const SidName& trustee) {
    if (account == nullptr) return false;
    // An empty or "." domain is treated as none, so the name alone decides. With a domain given,
    // both parts must match.
    if (domain != nullptr && (*domain == '\0' || std::strcmp(domain, ".") == 0)) domain = nullptr;
    return ascii_stricmp(account, trustee.name.c_str()) == 0 &&
           (domain == nullptr || ascii_stricmp(domain, trustee.domain.c_str()) == 0);
}

// Groups of this machine: no domain, the built-in aliases' and the service
// accounts' domains, or the computer's own name.
bool is_local_group_domain(const std::string& domain) {
    return domain.empty() || ascii_stricmp(domain.c_str(), "BUILTIN") == 0 ||
           ascii_stricmp(domain.c_str(), "NT AUTHORITY") == 0 ||
           equal_nocase(platform::computer_name(), domain.c_str());
}

// set_acls grants only the generic bit, while generic_access tests for the specific file rights.
// Without this widening a full-control entry would satisfy none of those tests.
uint32_t entry_mask(uint32_t mask) { return (mask & platform::kGenericAll) ? (mask | platform::kFileAllAccess) : mask; }

}  // namespace

perm::perm() = default;

perm::~perm() {
    std::free(account_);
    std::free(domain_);
}

// May be called again: the old names are released and inited_ is cleared first, so after a failed
// call the object refuses queries and grants instead of answering for the earlier account.
bool perm::init(const char* account, const char* domain) {
    dprintf(D_FULLDEBUG, "perm::init() starting up for account (%s) domain (%s)\n", account ? account : "NULL",
            domain ? domain : "NULL");
    std::free(account_);
    std::free(domain_);
    account_ = account ? ::strdup(account) : nullptr;
    domain_ = (domain && std::strcmp(domain, ".") != 0) ? ::strdup(domain) : nullptr;
    inited_ = false;
    sid_.clear();
    if (account == nullptr) return false;

    std::string qualified = domain_ ? std::string(domain_) + "\\" + account : std::string(account);
    if (qualified.size() > kMaxQualifiedName) {
        dprintf(D_ALWAYS, "Perm object: domain\\account (%s\\%s) string too long!\n", domain_ ? domain_ : "", account);
        return false;
    }
    Resolved r;
    bool ok = resolve(account, domain_, &r);
    if (ok) {
        dprintf(D_FULLDEBUG, "perm::init: Found Account Name %s\n", qualified.c_str());
    } else if (domain_ != nullptr) {
        dprintf(D_ALWAYS, "perm::init: Lookup Account Name %s failed (err=%lu), trying %s\n", qualified.c_str(),
                static_cast<unsigned long>(platform::last_error()), account);
        // The domain is dropped for good, not just for this lookup. Later trustee comparisons then
        // go by account name alone, in step with the local account that was found.
        std::free(domain_);
        domain_ = nullptr;
        ok = resolve(account, nullptr, &r);
        if (ok) dprintf(D_ALWAYS, "perm::init: Using Account Name %s (in domain %s)\n", account, "local");
    }
    if (!ok) {
        dprintf(D_ALWAYS, "perm::init: Lookup Account Name %s failed (err=%lu)\n", account,
                static_cast<unsigned long>(platform::last_error()));
        return false;
    }
    sid_ = r.sid;
    has_uid_ = r.has_uid;
    uid_ = r.uid;
    gids_ = r.gids;
    inited_ = true;
    return true;
}

// Picks exactly one class of mode bits, as the host does: owner, else group, else others, with no
// falling through. Under mode 0640 the owner gets read and write, a group member read, and anyone
// else nothing, even if a later class would grant more.
uint32_t perm::host_mask(const struct stat& sb) const {
    int bits;  // rwx as 4, 2, 1
    if (has_uid_ && uid_ == 0) {
        // Uid 0 can read and write whatever the mode, but may execute a file only if at least one
        // execute bit is set; directories can be searched regardless.
        bits = 6 | (((sb.st_mode & 0111) || S_ISDIR(sb.st_mode)) ? 1 : 0);
    } else if (has_uid_ && uid_ == sb.st_uid) {
        bits = (sb.st_mode >> 6) & 7;
    } else {
        bool in_group = false;
        if (has_uid_)
            for (gid_t g : gids_)
                if (g == sb.st_gid) in_group = true;
        bits = in_group ? (sb.st_mode >> 3) & 7 : sb.st_mode & 7;
    }
    uint32_t mask = 0;
    if (bits & 4) mask |= FILE_GENERIC_READ;
    if (bits & 2) mask |= FILE_GENERIC_WRITE;
    if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
    return mask;
}

// Returns 1 with mask filled in, or -1 with no answer. The host's mode bits and the access entries
// that apply to the account are combined into one mask.
int perm::get_permissions(const char* path, uint32_t& mask) {
    if (!inited_ || path == nullptr) return -1;
    struct stat sb;
    if (::stat(path, &sb) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // A path that doesn't exist yet is answered from its nearest existing ancestor: for
            // "/a/b/new" with only "/a" present, "/a/b" is asked and then "/a". The comparison
            // with path ends the recursion at the root, and a bare name has no parent to ask.
            std::string parent = parent_of(path);
            if (parent.empty() || parent == path) return -1;
            return get_permissions(parent.c_str(), mask);
        }
        dprintf(D_ALWAYS, "perm::GetFileSecurity(%s) failed (err=%d)\n", path, errno);
        return -1;
    }
    uint32_t allowed = host_mask(sb);
    uint32_t denied = 0;
    std::vector<platform::AclEntry> entries;
    if (!platform::acl_get_entries(path, &entries)) {
        dprintf(D_ALWAYS, "perm::GetFileSecurity failed (err=%d)\n", static_cast<int>(platform::last_error()));
        return -1;
    }
    for (const platform::AclEntry& e : entries) {
        dprintf(D_FULLDEBUG, "Calling Perm::userInAce() for %s\\%s\n", domain_ ? domain_ : "NULL",
                account_ ? account_ : "NULL");
        if (UserInAce(e, account_, domain_) != 1) continue;
        if (e.allow)
            allowed |= entry_mask(e.mask);
        else
            denied |= entry_mask(e.mask);
    }
    // Denials are collected separately and taken off last, so they win whatever the order of the
    // entries, and they also cut what the host's mode allows. With allowed 7 and denied 2 the
    // result is 5.
    mask = allowed & ~denied;
    return 1;
}

// Every volume here keeps the host's own modes, so a volume without access
// entries is still answered from them (get_permissions then finds no
// entries); answering 1 there would grant every account everything.
int perm::generic_access(const char* path, uint32_t wanted) {
    uint32_t mask = 0;
    if (get_permissions(path, mask) != 1) return -1;
    // Each wanted bit must be present; a partial match is a refusal. With wanted 6 and a mask of 4
    // the result is 0.
    return (mask & wanted) == wanted ? 1 : 0;
}

// These three return 1 for yes, 0 for no and -1 when the question can't be answered. Compare with
// 1 and don't use the result as a truth value, because -1 would pass as yes.
int perm::read_access(const char* path) { return generic_access(path, FILE_GENERIC_READ); }
int perm::write_access(const char* path) { return generic_access(path, FILE_GENERIC_WRITE); }
int perm::execute_access(const char* path) { return generic_access(path, FILE_GENERIC_EXECUTE); }

// Returns 1 when the entry applies to the account, 0 when it doesn't and -1 when that can't be
// determined. get_permissions counts an entry only on 1.
int perm::UserInAce(const platform::AclEntry& entry, const char* account, const char* domain) {
    SidName trustee;
    if (!name_of_sid(entry.sid, &trustee)) {
        dprintf(D_ALWAYS, "perm::LookupAccountSid failed (err=%d)\n", static_cast<int>(platform::last_error()));
        return -1;
    }
    dprintf(D_FULLDEBUG, "perm::UserInAce: Checking %s\\%s\n", trustee.domain.c_str(), trustee.name.c_str());
    if (!trustee.group) return account_matches(account, domain, trustee) ? 1 : 0;
    // Must precede the local-group test: Everyone has an empty domain, which is_local_group_domain
    // accepts, and it would then be looked up as a group with a member list.
    if (entry.sid == platform::kEveryoneSid) return 1;
    if (is_local_group_domain(trustee.domain)) return userInLocalGroup(account, domain, trustee.name.c_str());
    // No domain controller answers here: a domain group's members are unknown.
    dprintf(D_ALWAYS, "perm::NetGetDCName() failed: DCNotFound (domain looked up: %s)\n", trustee.domain.c_str());
    return -1;
}

int perm::userInLocalGroup(const char* account, const char* domain, const char* group) {
    dprintf(D_FULLDEBUG, "in perm::userInLocalGroup() looking at group '%s'\n", group);
    std::vector<std::string> members;
    int32_t err = platform::group_members(group, &members);
    if (err != 0) {
        // An unconfigured account store knows no members: nobody is in.
        if (err == platform::kErrorNotSupported) return 0;
        if (err == platform::kErrorAccessDenied) {
            dprintf(D_ALWAYS, "perm::NetLocalGroupGetMembers failed: ERROR_ACCESS_DENIED\n");
        } else if (err == platform::kNerrGroupNotFound) {
            dprintf(D_ALWAYS, "perm::NetLocalGroupGetMembers failed: ERROR_NO_SUCH_ALIAS\n");
        }
        dprintf(D_ALWAYS, "perm::NetLocalGroupGetMembers failed: (total entries: %d, entries read: %d )\n", 0, 0);
        return -1;
    }
    for (const std::string& m : members) {
        SidName member;
        // Only direct account members count. A group inside the group is not expanded, and a
        // member whose SID has no name is passed over.
        if (name_of_sid(m, &member) && !member.group && account_matches(account, domain, member)) return 1;
    }
    return 0;
}

bool perm::set_acls(const char* path) {
    // Tested before the SID, so a volume without access entries gives success even when init
    // failed. recursive_chown relies on this to get through such volumes.
    if (!volume_has_acls(path)) {
        dprintf(D_FULLDEBUG, "perm::set_acls(%s): volume has no ACLS\n", path ? path : "(null)");
        return true;
    }
    if (!inited_ || sid_.empty()) {
        dprintf(D_ALWAYS, "perm::set_acls(%s): do not have SID for user\n", path);
        return false;
    }
    std::vector<platform::AclEntry> entries;
    if (!platform::acl_get_entries(path, &entries)) {
        dprintf(D_FULLDEBUG, "perm::set_acls(%s): failed to get security info. err=%d\n", path,
                static_cast<int>(platform::last_error()));
        return false;
    }
    for (const platform::AclEntry& e : entries) {
        // Keeps repeated grants from piling up equal entries. An allowing entry with narrower
        // rights doesn't count, so full control is still added beside it.
        if (e.allow && e.sid == sid_ && (e.mask & platform::kGenericAll)) {
            dprintf(D_FULLDEBUG, "set_acls() found a matching ACE already in the ACL, so skipping the add\n");
            return true;
        }
    }
    platform::AclEntry grant;
    grant.sid = sid_;
    grant.mask = platform::kGenericAll;
    grant.allow = true;
    grant.inheritance = 3;
    if (!platform::acl_add_entry(path, grant)) {
        dprintf(D_ALWAYS, "perm::set_acls(%s): Unable to set file ACL(err=%d).\n", path,
                static_cast<int>(platform::last_error()));
        return false;
    }
    return true;
}

// The second resort of recursive_chown when set_acls is refused. It changes the owner only and
// adds no entry, so set_acls has to be called again afterwards.
bool perm::set_owner(const char* path) {
    if (!inited_ || path == nullptr) return false;
    if (!platform::acl_set_owner(path, sid_)) {
        dprintf(D_ALWAYS, "perm: SetNamedSecurityInfo(%s) failed (err=%d)\n", path,
                static_cast<int>(platform::last_error()));
        return false;
    }
    dprintf(D_FULLDEBUG, "perm: successfully set owner on %s to %s\n", path, account_ ? account_ : "");
    return true;
}

bool perm::volume_has_acls(const char* path) {
    if (path == nullptr || *path == '\0') {
        dprintf(D_ALWAYS, "perm::volume_has_acls(): NULL or zero-length input\n");
        return false;
    }
    std::string root;
    // Reduces the path to its volume root: "C:\dir\f" gives "C:\". A path that is neither a drive
    // nor a share form leaves root empty, and the platform call is made with that.
    if (ascii_isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        root = std::string(path, 2) + "\\";
    } else if (path[0] == '\\' && path[1] == '\\') {
        // \\server\share\ : through the separator after the share name.
        const char* server_end = std::strchr(path + 2, '\\');
        if (server_end == nullptr) {
            dprintf(D_ALWAYS, "perm::volume_had_acls(): incomplete UNC volume spec: %s\n", path);
            return false;
        }
        const char* share_end = std::strchr(server_end + 1, '\\');
        // "\\srv\share\d" gives "\\srv\share\", the separator included by the + 1. A path that
        // ends at the share name gets its separator appended, so both spellings name the same
        // root.
        root = share_end ? std::string(path, static_cast<size_t>(share_end - path) + 1) : std::string(path) + "\\";
    }
    bool keeps = false;
    if (!platform::acl_volume_keeps_acls(root, &keeps)) {
        dprintf(D_ALWAYS, "perm: GetVolumeInformation on volume %s FAILED err=%d\n",
                root.empty() ? "(null)" : root.c_str(), static_cast<int>(platform::last_error()));
        return false;
    }
    if (!keeps) dprintf(D_FULLDEBUG, "perm: file %s on volume with no ACLS\n", path);
    return keeps;
}

int grant_desktop_access(platform::TokenHandle) { return 0; }
int revoke_desktop_access(platform::TokenHandle) { return 0; }
