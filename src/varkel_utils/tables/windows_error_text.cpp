// See windows_error_text.h.  The message table is the platform layer's.
#include "varkel_utils/tables/windows_error_text.h"

#include <string>

#include "platform/win_error.h"

const char* windows_error_text(int32_t code) {
    static std::string text;
    if (code == 0) code = platform::last_error();
    const char* message = platform::win_error_text(code);
    text = message ? message : "Unknown error";
    return text.c_str();
}
