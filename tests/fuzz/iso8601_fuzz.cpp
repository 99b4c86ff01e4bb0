// Fuzz target: ISO 8601 date and time texts read from event logs. Reading
// must stay within the text, and writing back any result must be safe.
#include "varkel_utils/time/time_texts.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    struct tm parsed;
    bool utc = false;
    parse_iso8601_datetime(text.c_str(), &parsed, &utc);
    for (int part = 0; part < 3; ++part) {
        free(format_iso8601_datetime(&parsed, part != 1, part, utc));
    }
    return 0;
}
