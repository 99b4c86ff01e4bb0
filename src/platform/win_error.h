// Windows error numbers and the calling thread's last error.
//
// Code above the platform layer was written against Windows calls that report
// failure through a per-thread "last error" number; peers and logs read those
// numbers, so they keep their Windows values here.  Every platform call that
// fails sets the last error of the calling thread; a success leaves it alone,
// as on Windows.  `win_error_text` is the stand-in for the system's message
// table: it knows the numbers this layer produces and nothing else.
#pragma once

#include <cstdint>

namespace platform {

enum : std::int32_t {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidData = 13,
    kErrorNotSupported = 50,
    kErrorInvalidParameter = 87,
    kErrorInsufficientBuffer = 122,
    kErrorMoreData = 234,
    kErrorNoneMapped = 1332,
    kErrorNoSuchUser = 1317,
    kErrorNoLogonServers = 1311,
    kErrorLogonFailure = 1326,
    kErrorAccountDisabled = 1331,
    kErrorMemberInAlias = 1378,
    kErrorLogonTypeNotGranted = 1385,
    kErrorNoToken = 1008,
    kErrorBadImpersonationLevel = 1346,
    kNerrGroupNotFound = 2220,
    kNerrUserNotFound = 2221,
    kNerrUserExists = 2224,
};

// The calling thread's last error (0 when nothing failed yet).
std::int32_t last_error();
void set_last_error(std::int32_t code);

// The message text of a Windows error number, without a trailing line end;
// null when this layer has no text for the number.
const char* win_error_text(std::int32_t code);

}  // namespace platform
