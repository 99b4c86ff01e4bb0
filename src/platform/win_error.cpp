// Per-thread last error and the message table of the numbers this layer sets.
// The table is sorted by number; texts match what users of the Windows build
// see in logs, so messages stay comparable between the two builds.
#include "platform/win_error.h"

#include <algorithm>
#include <iterator>

namespace platform {

namespace {

thread_local std::int32_t t_last_error = 0;

struct ErrorText {
    std::int32_t code;
    const char* text;
};

constexpr ErrorText kTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {234, "More data is available."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1311, "We can't sign you in with this credential because your domain isn't available."},
    {1317, "The specified account does not exist."},
    {1326, "The user name or password is incorrect."},
    {1331, "This user can't sign in because this account is currently disabled."},
    {1332, "No mapping between account names and security IDs was done."},
    {1346,
     "Either a required impersonation level was not provided, or the provided impersonation level "
     "is invalid."},
    {1378, "The specified account name is already a member of the group."},
    {1385, "Logon failure: the user has not been granted the requested logon type at this computer."},
    {2220, "The group name could not be found."},
    {2221, "The user name could not be found."},
    {2224, "The account already exists."},
};

}  // namespace

std::int32_t last_error() { return t_last_error; }

void set_last_error(std::int32_t code) { t_last_error = code; }

const char* win_error_text(std::int32_t code) {
    auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), code,
                               [](const ErrorText& e, std::int32_t c) { return e.code < c; });
    if (it == std::end(kTexts) || it->code != code) return nullptr;
    return it->text;
}

}  // namespace platform
