// Host names from gethostname(2) and the resolver; never locale-dependent.
#include "platform/host_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/ascii_text.h"

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_override;

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(ascii_toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

std::string host_name() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string full_host_name() {
  std::string name = host_name();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return name;
  }
  if (name.find('.') != std::string::npos) return name;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
    std::string canon = res->ai_canonname ? res->ai_canonname : "";
    freeaddrinfo(res);
    if (!canon.empty()) return canon;
  }
  return name;
}

std::string computer_name() {
  std::string name = host_name();
  std::string::size_type dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return upper_ascii(name);
}

void set_host_name_for_testing(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = name;
}

}  // namespace platform
