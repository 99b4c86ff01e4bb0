/*
 * Answers questions about network drives by passing each to a process-wide provider, with a fixed
 * answer when the provider has no function for it. A query first copies the provider, then tests
 * and calls the member in that copy. Installing or resetting a provider changes the one shared
 * object from which the copies are taken.
 */
#include "platform/net_drive.h"

#include "platform/seam.h"

#include "platform/win_error.h"

namespace platform {
namespace {

// Left alive at exit: a query during teardown still finds its provider.
Seam<NetDriveProvider, SeamSync::kLocked>& installed_net_drive() {
    static auto* seam = new Seam<NetDriveProvider, SeamSync::kLocked>();
    return *seam;
}

NetDriveProvider current_net_drive() { return installed_net_drive().get(); }

}  // namespace

bool is_network_drive(const std::string& drive) {
    NetDriveProvider provider = current_net_drive();
    return provider.is_network_drive ? provider.is_network_drive(drive) : false;
}

bool network_drive_user(const std::string& path, std::string& user, int& error) {
    NetDriveProvider provider = current_net_drive();
    if (provider.drive_user) return provider.drive_user(path, user, error);
    // With no function to ask, user keeps whatever the caller passed in.
    error = kErrorNotSupported;
    return false;
}

bool network_universal_name(const std::string& path, std::string& universal, int& error) {
    NetDriveProvider provider = current_net_drive();
    if (provider.universal_name) return provider.universal_name(path, universal, error);
    error = kErrorNotSupported;
    return false;
}

NetDriveProvider set_net_drive_facts(const NetDriveProvider& provider) { return installed_net_drive().set(provider); }

void reset_net_drive_facts() { installed_net_drive().reset(); }

}  // namespace platform
