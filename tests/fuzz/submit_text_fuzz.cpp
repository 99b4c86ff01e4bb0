// Fuzzes the small text readers of submit descriptions: sizes with units,
// colon-separated field lists, trimming and unquoting, and the path
// separator collapse.  None may crash, hang or read past its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/submit/submit_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));

    int64_t result = 0;
    for (int64_t unit : {int64_t(1), int64_t(1024), int64_t(1048576)}) {
        if (parse_size_with_units(text.c_str(), result, unit) && result < 0) __builtin_trap();
    }
    for (int low = 0; low < 3; ++low) check_colon_fields(text.c_str(), low, low + 1);

    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char* trimmed = trim_and_unquote(buffer.data());
    if (trimmed < buffer.data() || trimmed > buffer.data() + text.size()) __builtin_trap();

    MyString path(text.c_str());
    collapse_separators(path);
    if (path.length() > static_cast<int>(text.size())) __builtin_trap();
    return 0;
}
