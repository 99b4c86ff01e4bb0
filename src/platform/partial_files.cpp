// Partial files and their writers (see the header).
#include "platform/partial_files.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kNameAttempts = 100;
// Enough of the boot id to tell boots apart.
constexpr size_t kBootIdLength = 12;

// One process as a partial name records it.
struct Writer {
  std::string boot;
  std::string pid_namespace;
  long pid = 0;
  unsigned long long start_tick = 0;
};

std::string read_small_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[1024];
  std::string text;
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The boot id's first hex digits, without its dashes.
std::string boot_text() {
  std::string digits;
  for (char c : read_small_file("/proc/sys/kernel/random/boot_id")) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) digits += c;
    if (digits.size() == kBootIdLength) return digits;
  }
  return std::string();
}

// The inode number of this process's pid namespace ("pid:[N]").
std::string namespace_text() {
  char target[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
  if (n <= 0) return std::string();
  const std::string_view link(target, static_cast<size_t>(n));
  const size_t open = link.find('[');
  const size_t close = link.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    return std::string();
  }
  return std::string(link.substr(open + 1, close - open - 1));
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// The start tick of a process (field 22 of its stat line); false when no
// such process can be read.
bool start_tick_of(long pid, unsigned long long& tick) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const std::string line = read_small_file(path);
  // The command name, field 2, may hold blanks and parentheses: count from
  // its closing one.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t end = line.find(' ', at);
    if (field == 22) {
      const std::string_view text(line.data() + at,
                                  (end == std::string::npos ? line.size() : end) - at);
      return parse_number(text, tick);
    }
    if (end == std::string::npos) return false;
    at = end;
  }
  return false;
}

// This process's writer, read once per process (a forked child reads its
// own).
Writer own_writer() {
  static std::mutex lock;
  static Writer cached;
  std::lock_guard<std::mutex> hold(lock);
  const long pid = static_cast<long>(::getpid());
  if (cached.pid != pid) {
    cached = Writer();
    cached.pid = pid;
    cached.boot = boot_text();
    cached.pid_namespace = namespace_text();
    if (!start_tick_of(pid, cached.start_tick)) cached.boot.clear();
  }
  return cached;
}

// The writer a partial name records, when it has the form.
bool parse_writer(std::string_view text, Writer& writer) {
  std::string_view fields[4];
  for (int i = 0; i < 3; ++i) {
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    fields[i] = text.substr(0, dash);
    text.remove_prefix(dash + 1);
  }
  fields[3] = text;
  if (fields[0].empty() || fields[1].empty()) return false;
  writer.boot = std::string(fields[0]);
  writer.pid_namespace = std::string(fields[1]);
  return parse_number(fields[2], writer.pid) && writer.pid > 0 &&
         parse_number(fields[3], writer.start_tick);
}

bool writer_runs(const Writer& writer) {
  unsigned long long tick = 0;
  return start_tick_of(writer.pid, tick) && tick == writer.start_tick;
}

}  // namespace

std::string partial_file_writer() {
  const Writer own = own_writer();
  if (own.boot.empty() || own.pid_namespace.empty()) return std::string();
  return own.boot + "-" + own.pid_namespace + "-" + std::to_string(own.pid) + "-" +
         std::to_string(own.start_tick);
}

int create_partial_file(int dir_fd, const std::string& prefix, std::string& name) {
  static std::atomic<unsigned> sequence{0};
  std::string writer = partial_file_writer();
  // Without /proc the name still tells the pid, but never passes for stale.
  if (writer.empty()) writer = "unknown-" + std::to_string(static_cast<long>(::getpid()));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = prefix + "." + writer + "." + std::to_string(++sequence);
    const int fd = ::openat(dir_fd, candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
      name = candidate;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

bool partial_file_is_stale(const std::string& name, const std::string& prefix) {
  const std::string lead = prefix + ".";
  if (name.compare(0, lead.size(), lead) != 0) return false;
  std::string_view rest(name);
  rest.remove_prefix(lead.size());
  const size_t dot = rest.rfind('.');
  unsigned sequence = 0;
  if (dot == std::string_view::npos || !parse_number(rest.substr(dot + 1), sequence)) return false;
  Writer writer;
  if (!parse_writer(rest.substr(0, dot), writer)) return false;
  const Writer own = own_writer();
  if (own.boot.empty() || writer.boot != own.boot || writer.pid_namespace != own.pid_namespace) {
    return false;
  }
  return !writer_runs(writer);
}

int remove_stale_partial_files(int dir_fd, const std::string& prefix) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return 0;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!partial_file_is_stale(name, prefix)) continue;
    struct stat info;
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace platform
