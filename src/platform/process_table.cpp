// /proc readers.  The command name in /proc/<pid>/stat may hold blanks and
// parentheses, so fields are counted from the last ')'.
#include "platform/process_table.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win_error.h"

namespace platform {

namespace {

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

bool read_small_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Field n (1-based, as proc(5) numbers them) of /proc/<pid>/stat.
bool stat_field(std::int32_t pid, int n, std::string* out) {
  if (pid <= 0) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  std::string text;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", &text)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    set_last_error(kErrorInvalidData);
    return false;
  }
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= n; ++i) {
    if (!(rest >> field)) {
      set_last_error(kErrorInvalidData);
      return false;
    }
  }
  *out = field;
  return true;
}

bool list_numeric_dir(const std::string& path, std::vector<std::int32_t>* out) {
  out->clear();
  DIR* d = opendir(path.c_str());
  if (!d) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    if (all_digits(e->d_name)) {
      long v = std::strtol(e->d_name, nullptr, 10);
      if (v > 0 && v <= INT32_MAX) out->push_back(static_cast<std::int32_t>(v));
    }
  }
  closedir(d);
  return true;
}

std::uint64_t boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t v = 0;
      in >> v;
      return v;
    }
  }
  return 0;
}

}  // namespace

bool list_process_ids(std::vector<std::int32_t>* out) { return list_numeric_dir("/proc", out); }

bool parent_process_id(std::int32_t pid, std::int32_t* parent) {
  std::string field;
  if (!stat_field(pid, 4, &field)) return false;
  *parent = static_cast<std::int32_t>(std::strtol(field.c_str(), nullptr, 10));
  return true;
}

bool process_creation_time(std::int32_t pid, std::uint64_t* filetime) {
  std::string field;
  if (!stat_field(pid, 22, &field)) return false;
  constexpr std::uint64_t kEpochDelta = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  std::uint64_t ticks = std::strtoull(field.c_str(), nullptr, 10);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  *filetime = kEpochDelta + boot_time_seconds() * 10000000ULL + ticks * (10000000ULL / static_cast<std::uint64_t>(hz));
  return true;
}

bool process_base_name(std::int32_t pid, std::string* name) {
  if (pid <= 0) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  char buf[PATH_MAX];
  std::string proc = "/proc/" + std::to_string(pid);
  ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    std::size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
  }
  std::string comm;
  if (!read_small_file(proc + "/comm", &comm)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  *name = comm;
  return true;
}

bool thread_ids_of(std::int32_t pid, std::vector<std::int32_t>* out) {
  if (pid <= 0) {
    out->clear();
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return list_numeric_dir("/proc/" + std::to_string(pid) + "/task", out);
}

std::int32_t process_of_thread(std::int32_t tid) {
  if (tid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "Tgid:") == 0) return static_cast<std::int32_t>(std::strtol(line.c_str() + 5, nullptr, 10));
  }
  return -1;
}

bool process_usage(std::int32_t pid, ProcessUsage* out) {
  std::string text;
  if (pid <= 0 || !read_small_file("/proc/" + std::to_string(pid) + "/stat", &text)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  std::size_t close = text.rfind(')');
  std::vector<std::string> fields;  // fields[0] is field 3
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    while (fields.size() < 22 && rest >> field) fields.push_back(field);
  }
  std::string uptime_text;
  double uptime = 0;
  if (read_small_file("/proc/uptime", &uptime_text)) uptime = std::strtod(uptime_text.c_str(), nullptr);
  if (fields.size() < 22 || uptime <= 0) {
    set_last_error(kErrorInvalidData);
    return false;
  }
  auto number = [&](int n) { return std::strtoull(fields[static_cast<std::size_t>(n - 3)].c_str(), nullptr, 10); };
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  const double user = static_cast<double>(number(14)) / hz;
  const double system = static_cast<double>(number(15)) / hz;
  double age = uptime - static_cast<double>(number(22)) / hz;
  if (age < 0) age = 0;
  out->user_cpu_seconds = static_cast<std::int32_t>(user);
  out->system_cpu_seconds = static_cast<std::int32_t>(system);
  out->age_seconds = static_cast<std::int32_t>(age);
  out->image_kib = number(23) / 1024;
  out->resident_kib = number(24) * static_cast<std::uint64_t>(page) / 1024;
  out->cpu_usage = age > 0 ? 100.0 * (user + system) / age : 0.0;
  return true;
}

std::int32_t current_thread_id() { return static_cast<std::int32_t>(syscall(SYS_gettid)); }

}  // namespace platform
