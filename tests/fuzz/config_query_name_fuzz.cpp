// Fuzz target: the name a remote configuration query asks for, as a peer
// sends it. Turning it into a lookup key and checking a name must never
// crash, whatever the text, and a key that comes back is a fresh text.
#include "varkel_utils/config/macro_set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    char* key = normalize_config_query_name(text.c_str());
    if (key != nullptr) {
        if (std::strlen(key) > text.size() + 2) std::abort();
        param_name_is_valid(key);
        free(key);
    }
    param_name_is_valid(text.c_str());
    return 0;
}
