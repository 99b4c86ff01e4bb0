// Fuzz target: version and platform texts as a peer sends them. Parsing,
// comparing and printing must never crash, whatever the text.
#include "varkel_utils/tables/version_stamp.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    VersionStamp self(8, 8, 9, "fuzz", "TOOL", nullptr);
    VersionStamp parsed(self);
    if (self.parseVersionText(text.c_str(), parsed)) {
        char* printed = parsed.versionText();
        free(printed);
    }
    self.compareWith(text.c_str());
    self.compatibleWith(text.c_str());
    VersionStamp platform(self);
    self.parsePlatformText(text.c_str(), platform);
    return 0;
}
