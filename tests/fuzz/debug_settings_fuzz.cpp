// Fuzzes the two parsers of debug-log settings texts: the debug-flag list and
// the size-or-time value.  Neither may crash, hang or read past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t header = 0, basic = 0, verbose = 0;
    parse_debug_flags(text.c_str(), size > 0 ? data[0] << 8 : 0, header, basic, verbose);
    int64_t value = 0;
    bool is_time = false;
    parse_size_or_time(text.c_str(), &value, &is_time);
    return 0;
}
