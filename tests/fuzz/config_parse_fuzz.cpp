// libFuzzer target for the configuration language: arbitrary text parsed as
// one in-memory source into a fresh macro set, with pragmas and the colon
// warnings on.
//
// Includes are kept out: an include reads (and `include into` writes) files
// the text names, and a name like /dev/zero would read without end, so an
// input holding the word is skipped.  No program runner is installed, so no
// command source can start.  A stop for a bad value inside an expansion
// goes through the configuration's fatal hook, which this target turns into
// an exception, as a library host does.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

struct ConfigStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_stop(const char* message) { throw ConfigStop(message); }

bool mentions_include(const std::string& text) {
    static const char kWord[] = "include";
    for (size_t i = 0; i + sizeof kWord - 1 <= text.size(); ++i)
        if (ascii_strnicmp(text.c_str() + i, kWord, sizeof kWord - 1) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (mentions_include(text)) return 0;
    set_config_fatal_hook(throw_stop);
    MacroSet set;
    ErrorStack errors;
    set.errors = &errors;
    set.options = MACRO_SET_PRAGMAS | MACRO_SET_WARN_COLON | MACRO_SET_KEEP_META;
    MacroSource source{};
    macro_add_source("fuzz.conf", set, source);
    MacroStreamMemoryFile stream(text.data(), static_cast<int64_t>(text.size()), source);
    std::string errmsg;
    try {
        parse_config_source(stream, 0, set, 0, nullptr, errmsg);
    } catch (const ConfigStop&) {
    }
    return 0;
}
