#include "platform/os_version_info.h"

#include <mutex>

namespace platform {
namespace {

std::mutex provider_lock;

OsVersionProvider& installed() {
  static OsVersionProvider* provider = new OsVersionProvider();
  return *provider;
}

OsVersionProvider current() {
  std::lock_guard<std::mutex> guard(provider_lock);
  return installed();
}

}  // namespace

bool query_os_version_extended(OsVersionInfo& info) {
  OsVersionProvider provider = current();
  return provider.extended ? provider.extended(info) : false;
}

bool query_os_version_basic(OsVersionInfo& info) {
  OsVersionProvider provider = current();
  return provider.basic ? provider.basic(info) : false;
}

void set_os_version_provider(const OsVersionProvider& provider) {
  std::lock_guard<std::mutex> guard(provider_lock);
  installed() = provider;
}

void reset_os_version_provider() { set_os_version_provider(OsVersionProvider()); }

}  // namespace platform
