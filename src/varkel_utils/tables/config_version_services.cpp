// This build's version stamp for the configuration; see
// config_version_services.h.
#include "varkel_utils/tables/config_version_services.h"

#include "varkel_utils/config/config_services.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Hands the configuration code four callbacks that answer from this build's version stamp, once
// install_config_version_services has run. The two that can fail return false and leave their
// outputs untouched: when the stamp's major is 0, or when the text is null or not a valid version.
bool build_version(int& major, int& minor, int& subminor) {
    VersionStamp mine;
    if (mine.major() == 0) return false;
    major = mine.major();
    minor = mine.minor();
    subminor = mine.subminor();
    return true;
}

bool compare_version_text(const char* text, int& cmp) {
    VersionStamp mine;
    if (text == nullptr || !mine.isValidVersion(text)) return false;
    cmp = mine.compareWith(text);
    return true;
}

const char* version_text() { return kVarkelVersionMarker; }
const char* platform_text() { return kVarkelPlatformMarker; }

}  // namespace

void install_config_version_services() {
    // Value-initialised, so members not set below do not reach the merge with indeterminate
    // values.
    ConfigServices services{};
    services.build_version = build_version;
    services.compare_version_text = compare_version_text;
    services.version_text = version_text;
    services.platform_text = platform_text;
    merge_config_services(services);
}
