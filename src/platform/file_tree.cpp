// Descriptor-based tree removal; see file_tree.h for what it promises.
#include "platform/file_tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Names of a directory's entries; the descriptor stays ours.
bool list_names(int dirfd, std::vector<std::string>* names) {
  int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    errno = err;
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

int open_subdir(int parent, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  if (fd < 0 && errno == EACCES) {
    restore_owner_rights(parent, name);
    fd = ::openat(parent, name, flags);
  }
  return fd;
}

bool remove_contents(int dirfd, int depth);

// Removes one entry of dirfd, a directory with its contents.
bool remove_entry(int dirfd, const char* name, int depth) {
  struct stat sb;
  if (::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(sb.st_mode)) {
    if (depth >= kMaxTreeDepth) {
      errno = ELOOP;
      return false;
    }
    int sub = open_subdir(dirfd, name);
    if (sub < 0) return errno == ENOENT;
    bool ok = remove_contents(sub, depth + 1);
    int err = errno;
    ::close(sub);
    if (!ok) {
      errno = err;
      return false;
    }
  }
  int flags = S_ISDIR(sb.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return true;
  if (errno == EACCES || errno == EPERM) {
    restore_owner_rights(dirfd);
    if (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return true;
  }
  return false;
}

bool remove_contents(int dirfd, int depth) {
  std::vector<std::string> names;
  if (!list_names(dirfd, &names)) {
    if (errno != EACCES) return false;
    restore_owner_rights(dirfd);
    names.clear();
    if (!list_names(dirfd, &names)) return false;
  }
  for (const std::string& n : names)
    if (!remove_entry(dirfd, n.c_str(), depth)) return false;
  return true;
}

}  // namespace

bool restore_owner_rights(int dirfd, const char* name) {
  struct stat sb;
  int rc = name == nullptr ? ::fstat(dirfd, &sb) : ::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return false;
  if (!S_ISDIR(sb.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  const mode_t mode = (sb.st_mode & 07777) | S_IRWXU;
  return (name == nullptr ? ::fchmod(dirfd, mode) : ::fchmodat(dirfd, name, mode, 0)) == 0;
}

bool remove_tree_contents(int dirfd) { return remove_contents(dirfd, 0); }

bool remove_tree(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return false;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string parent = ".";
  std::string name = p;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) {
    parent = slash == 0 ? "/" : p.substr(0, slash);
    name = p.substr(slash + 1);
  }
  if (name == "." || name == ".." || name.empty()) {
    errno = EINVAL;
    return false;
  }
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno == ENOENT;
  bool ok = remove_entry(parent_fd, name.c_str(), 0);
  int err = errno;
  ::close(parent_fd);
  errno = err;
  return ok;
}

}  // namespace platform
