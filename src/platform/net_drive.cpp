#include "platform/net_drive.h"

#include <mutex>

#include "platform/win_error.h"

namespace platform {
namespace {

std::mutex provider_lock;

NetDriveProvider& installed() {
  static NetDriveProvider* provider = new NetDriveProvider();
  return *provider;
}

NetDriveProvider current() {
  std::lock_guard<std::mutex> guard(provider_lock);
  return installed();
}

}  // namespace

bool is_network_drive(const std::string& drive) {
  NetDriveProvider provider = current();
  return provider.is_network_drive ? provider.is_network_drive(drive) : false;
}

bool network_drive_user(const std::string& path, std::string& user, int& error) {
  NetDriveProvider provider = current();
  if (provider.drive_user) return provider.drive_user(path, user, error);
  error = kErrorNotSupported;
  return false;
}

bool network_universal_name(const std::string& path, std::string& universal, int& error) {
  NetDriveProvider provider = current();
  if (provider.universal_name) return provider.universal_name(path, universal, error);
  error = kErrorNotSupported;
  return false;
}

void set_net_drive_provider(const NetDriveProvider& provider) {
  std::lock_guard<std::mutex> guard(provider_lock);
  installed() = provider;
}

void reset_net_drive_provider() { set_net_drive_provider(NetDriveProvider()); }

}  // namespace platform
