// The file-backed store behind file_acl.h.  Layout under the store
// directory:
//   files/<key>   one record per file: "owner=<sid>" and, in order,
//                 "entry=<allow|deny> <mask> <inheritance> <sid>" lines
//   .lock         the flock every operation holds
// <key> is the file's identity in hexadecimal (see FileKey).  Records of
// removed files are left behind: their keys can never name a new file.
#include "platform/file_acl.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/internal/store_files.h"
#include "platform/win_error.h"

namespace platform {
namespace {

constexpr std::size_t kMaxAclRecordBytes = 1024 * 1024;
constexpr std::size_t kMaxSidLen = 256;

StoreDirectory g_acl_store("acls");

// A file is known by device, inode, the inode's generation and birth time:
// a removed and re-made file may get the same inode (and, within one tick
// of the file system's clock, the same birth time), and must not inherit
// its predecessor's list.  The generation changes whenever an inode is
// reused on file systems that keep one.
struct FileKey {
    dev_t dev;
    ino_t ino;
    std::uint64_t generation;
    std::int64_t birth_sec;
    std::uint32_t birth_nsec;

    std::string text() const {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx32,
                      static_cast<std::uint64_t>(dev), static_cast<std::uint64_t>(ino), generation,
                      static_cast<std::uint64_t>(birth_sec), birth_nsec);
        return buf;
    }
};

struct FileAcl {
    std::vector<AclEntry> entries;
    std::string owner;
};

// The inode generation of a regular file or directory (opening anything
// else could have side effects); 0 when it cannot be read.
std::uint64_t inode_generation(const std::string& path, std::uint16_t mode) {
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
    ::close(fd);
    return static_cast<std::uint32_t>(generation);
}

bool file_key(const std::string& path, FileKey* key) {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0) {
        set_last_error(kErrorFileNotFound);
        return false;
    }
    key->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    key->ino = sx.stx_ino;
    key->generation = inode_generation(path, sx.stx_mode);
    const bool has_birth = (sx.stx_mask & STATX_BTIME) != 0;
    key->birth_sec = has_birth ? sx.stx_btime.tv_sec : 0;
    key->birth_nsec = has_birth ? sx.stx_btime.tv_nsec : 0;
    return true;
}

// SIDs are stored one to a line after blank-separated fields.
bool valid_sid(const std::string& sid) {
    if (sid.empty() || sid.size() > kMaxSidLen) return false;
    for (unsigned char c : sid) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

// False only for a record that cannot be read; a missing one is empty.
bool read_record(const std::string& path, FileAcl* acl, std::int32_t* error) {
    *acl = FileAcl();
    std::string text;
    switch (read_store_file(path, kMaxAclRecordBytes, &text)) {
        case StoreRead::kRead: break;
        case StoreRead::kMissing: return true;
        case StoreRead::kUnreadable:
        case StoreRead::kUntrusted: *error = kErrorAccessDenied; return false;
        case StoreRead::kTooLarge: *error = kErrorInvalidData; return false;
    }

    for (const std::string& line : store_lines(text)) {
        if (line.compare(0, 6, "owner=") == 0) {
            acl->owner = line.substr(6);
            continue;
        }
        char kind[8];
        unsigned long mask = 0, inheritance = 0;
        int sid_at = 0;
        if (line.compare(0, 6, "entry=") != 0 ||
            std::sscanf(line.c_str() + 6, "%7s %lx %lu %n", kind, &mask, &inheritance, &sid_at) != 3 || sid_at == 0) {
            *error = kErrorInvalidData;
            return false;
        }
        AclEntry e;
        e.sid = line.substr(6 + static_cast<std::size_t>(sid_at));
        e.mask = static_cast<std::uint32_t>(mask);
        e.inheritance = static_cast<std::uint32_t>(inheritance);
        e.allow = std::string(kind) == "allow";
        if ((!e.allow && std::string(kind) != "deny") || !valid_sid(e.sid)) {
            *error = kErrorInvalidData;
            return false;
        }
        acl->entries.push_back(e);
    }
    return true;
}

bool write_record(const std::string& path, const FileAcl& acl) {
    std::string data;
    if (!acl.owner.empty()) data += "owner=" + acl.owner + "\n";
    for (const AclEntry& e : acl.entries) {
        char fields[64];
        std::snprintf(fields, sizeof fields, "%s %" PRIx32 " %" PRIu32 " ", e.allow ? "allow" : "deny", e.mask,
                      e.inheritance);
        data += std::string("entry=") + fields + e.sid + "\n";
    }
    return write_store_file(path, data);
}

// Hands the file's record to `change` under the store lock and writes it
// back when `change` answers true; false, with the last error set, when
// the file is not there or the store cannot be used.
template <typename Change>
bool with_record(const std::string& path, bool writing, Change change, const std::string* sid_to_store = nullptr) {
    FileKey key;
    if (!file_key(path, &key)) return false;
    if (sid_to_store && !valid_sid(*sid_to_store)) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    std::string dir = g_acl_store.get();
    if (dir.empty()) {
        if (writing) {
            set_last_error(kErrorNotSupported);
            return false;
        }
        FileAcl none;
        change(none);
        return true;
    }
    if (!make_store_dirs(dir, {"files"})) {
        set_last_error(kErrorAccessDenied);
        return false;
    }
    StoreLock lock(g_acl_store.mutex(), dir);
    if (!lock.ok()) {
        set_last_error(kErrorAccessDenied);
        return false;
    }
    std::string record = dir + "/files/" + key.text();
    FileAcl acl;
    std::int32_t error = 0;
    if (!read_record(record, &acl, &error)) {
        set_last_error(error);
        return false;
    }
    change(acl);
    if (writing && !write_record(record, acl)) {
        set_last_error(kErrorAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

void set_acl_store_dir(const std::string& dir) { g_acl_store.set(dir); }

std::string acl_store_dir() { return g_acl_store.get(); }

bool acl_get_entries(const std::string& path, std::vector<AclEntry>* out) {
    return with_record(path, false, [out](FileAcl& acl) {
        if (out) *out = acl.entries;
    });
}

bool acl_add_entry(const std::string& path, const AclEntry& entry) {
    return with_record(
        path, true, [&entry](FileAcl& acl) { acl.entries.push_back(entry); }, &entry.sid);
}

bool acl_get_owner(const std::string& path, std::string* sid) {
    return with_record(path, false, [sid](FileAcl& acl) {
        if (sid) *sid = acl.owner;
    });
}

bool acl_set_owner(const std::string& path, const std::string& sid) {
    return with_record(
        path, true, [&sid](FileAcl& acl) { acl.owner = sid; }, &sid);
}

bool acl_volume_keeps_acls(const std::string& root, bool* keeps) {
    if (!root.empty()) {
        set_last_error(kErrorPathNotFound);
        return false;
    }
    if (keeps) *keeps = !g_acl_store.get().empty();
    return true;
}

}  // namespace platform
