// The in-memory store behind file_acl.h.
#include "platform/file_acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/win_error.h"

namespace platform {
namespace {

// A file is known by device, inode and birth time: a removed and re-made
// file may get the same inode, and must not inherit its predecessor's list.
struct FileKey {
  dev_t dev;
  ino_t ino;
  std::int64_t birth_sec;
  std::uint32_t birth_nsec;
  bool operator<(const FileKey& o) const {
    return std::tie(dev, ino, birth_sec, birth_nsec) < std::tie(o.dev, o.ino, o.birth_sec, o.birth_nsec);
  }
};

struct FileAcl {
  std::vector<AclEntry> entries;
  std::string owner;
};

struct Store {
  std::mutex mu;
  std::map<FileKey, FileAcl> files;
};

Store& store() {
  static Store* s = new Store;
  return *s;
}

bool file_key(const std::string& path, FileKey* key) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
    set_last_error(kErrorFileNotFound);
    return false;
  }
  key->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  key->ino = sx.stx_ino;
  const bool has_birth = (sx.stx_mask & STATX_BTIME) != 0;
  key->birth_sec = has_birth ? sx.stx_btime.tv_sec : 0;
  key->birth_nsec = has_birth ? sx.stx_btime.tv_nsec : 0;
  return true;
}

}  // namespace

bool acl_get_entries(const std::string& path, std::vector<AclEntry>* out) {
  FileKey key;
  if (!file_key(path, &key)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.files.find(key);
  if (out) *out = it == s.files.end() ? std::vector<AclEntry>{} : it->second.entries;
  return true;
}

bool acl_add_entry(const std::string& path, const AclEntry& entry) {
  FileKey key;
  if (!file_key(path, &key)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.files[key].entries.push_back(entry);
  return true;
}

bool acl_get_owner(const std::string& path, std::string* sid) {
  FileKey key;
  if (!file_key(path, &key)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.files.find(key);
  if (sid) *sid = it == s.files.end() ? std::string() : it->second.owner;
  return true;
}

bool acl_set_owner(const std::string& path, const std::string& sid) {
  FileKey key;
  if (!file_key(path, &key)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.files[key].owner = sid;
  return true;
}

void acl_reset_for_testing() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.files.clear();
}

}  // namespace platform
