// See store_files.h.
#include "platform/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

void StoreDirectory::set(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  dir_ = dir;
}

std::string StoreDirectory::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (set_) return dir_;
  const char* env = std::getenv("VARKEL_PLATFORM_DIR");
  if (env && *env) return std::string(env) + "/" + leaf_;
  return "";
}

bool make_store_dirs(const std::string& dir, std::initializer_list<const char*> subdirs) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  for (const char* sub : subdirs) {
    std::string d = dir + "/" + sub;
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

StoreRead read_store_file(const std::string& path, std::size_t max_bytes, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? StoreRead::kMissing : StoreRead::kUnreadable;
  StoreRead result = StoreRead::kRead;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = StoreRead::kUnreadable;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > max_bytes) {
      result = StoreRead::kTooLarge;
      break;
    }
  }
  ::close(fd);
  return result;
}

bool write_store_file(const std::string& path, const std::string& data) {
  // A leading dot keeps a left-over temporary file from ever reading as a
  // record.
  std::string::size_type slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> store_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

StoreLock::StoreLock(std::mutex& process_lock, const std::string& dir) : guard_(process_lock) {
  fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
