// Network drives: whether a drive letter is connected to a network share,
// the account it was connected under, and the universal (\\server\share)
// form of a path on it.
//
// Linux mounts no drive letters, so the default provider knows no network
// drive: every drive is local and the two queries fail with
// kErrorNotSupported.  Embedders and tests install a provider of their own.
//
// Invariants: the provider is process-wide and replaced whole under a lock;
// a query runs on a copy, so a replacement never disturbs a query in flight.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct NetDriveProvider {
    // drive is "X:".
    std::function<bool(const std::string& drive)> is_network_drive;
    // The account the drive of path was connected under (possibly
    // "DOMAIN\user"); false with a Windows error code.
    std::function<bool(const std::string& path, std::string& user, int& error)> drive_user;
    // The path's universal name; false with a Windows error code.
    std::function<bool(const std::string& path, std::string& universal, int& error)> universal_name;
};

bool is_network_drive(const std::string& drive);
bool network_drive_user(const std::string& path, std::string& user, int& error);
bool network_universal_name(const std::string& path, std::string& universal, int& error);

// A null member of the provider keeps the default answer for that query.
// Answers the provider it replaces.
NetDriveProvider set_net_drive_facts(const NetDriveProvider& provider);
void reset_net_drive_facts();

}  // namespace platform
