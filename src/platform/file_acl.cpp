// The in-memory store behind file_acl.h.
#include "platform/file_acl.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/win_error.h"

namespace platform {
namespace {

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
  bool operator<(const FileKey& o) const {
    return std::tie(dev, ino, generation, birth_sec, birth_nsec) <
           std::tie(o.dev, o.ino, o.generation, o.birth_sec, o.birth_nsec);
  }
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

// Hands the store's lists and the file's key to `use`, with the store
// locked; false, with the last error set, when the file is not there.
template <typename Use>
bool with_file_acl(const std::string& path, Use use) {
  FileKey key;
  if (!file_key(path, &key)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  use(s.files, key);
  return true;
}

}  // namespace

bool acl_get_entries(const std::string& path, std::vector<AclEntry>* out) {
  return with_file_acl(path, [out](std::map<FileKey, FileAcl>& files, const FileKey& key) {
    auto it = files.find(key);
    if (out) *out = it == files.end() ? std::vector<AclEntry>{} : it->second.entries;
  });
}

bool acl_add_entry(const std::string& path, const AclEntry& entry) {
  return with_file_acl(path, [&entry](std::map<FileKey, FileAcl>& files, const FileKey& key) {
    files[key].entries.push_back(entry);
  });
}

bool acl_get_owner(const std::string& path, std::string* sid) {
  return with_file_acl(path, [sid](std::map<FileKey, FileAcl>& files, const FileKey& key) {
    auto it = files.find(key);
    if (sid) *sid = it == files.end() ? std::string() : it->second.owner;
  });
}

bool acl_set_owner(const std::string& path, const std::string& sid) {
  return with_file_acl(path, [&sid](std::map<FileKey, FileAcl>& files, const FileKey& key) {
    files[key].owner = sid;
  });
}

void acl_reset_for_testing() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.files.clear();
}

}  // namespace platform
