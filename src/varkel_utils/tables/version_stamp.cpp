// VersionStamp and the marker scanners; see version_stamp.h.
//
// Parsing reads digits itself (no locale); scanners read the file byte by
// byte and never write past the buffer they were given.
#include "varkel_utils/tables/version_stamp.h"

#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/strings/filename_tools.h"
#include "varkel_utils/log/safe_open.h"
#include "platform/ascii_text.h"
#include "platform/build_platform.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Kept in the program file so that the scanners find them there.
__attribute__((used)) const char kVarkelVersionMarker[] = "$VarkelVersion: 8.8.9 " __DATE__ " BuildID: 0 $";
__attribute__((used)) const char kVarkelPlatformMarker[] = "$VarkelPlatform: " VARKEL_BUILD_PLATFORM_NAME " $";

namespace {

const char kVersionPrefix[] = "$VarkelVersion: ";
const char kPlatformPrefix[] = "$VarkelPlatform: ";
constexpr int kMinMajor = 6;
constexpr int kMaxMinor = 99;
constexpr int kVersionTextSize = 256;
constexpr int kMinScanBuffer = 40;
constexpr int kOwnScanBuffer = 100;

// The scalar in a wider type; the stamp keeps it only when it fits an int.
int64_t scalar_of(int major, int minor, int subminor) {
    return int64_t{major} * 1000000 + int64_t{minor} * 1000 + subminor;
}

bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Reads an optionally signed decimal number; false when there is no digit
// or when the number does not fit an int (a peer's text is refused rather
// than read as some other number).
bool read_number(const char*& p, int* value) {
    const char* q = p;
    bool negative = false;
    if (*q == '-' || *q == '+') negative = (*q++ == '-');
    if (!ascii_isdigit(*q)) return false;
    int64_t n = 0;
    while (ascii_isdigit(*q)) {
        n = n * 10 + (*q - '0');
        if (n > int64_t{INT_MAX} + 1) return false;
        ++q;
    }
    if (negative) n = -n;
    if (!fits_int(n)) return false;
    *value = static_cast<int>(n);
    p = q;
    return true;
}

}  // namespace

namespace {

// A version whose numbers are in range and whose combined number fits.
bool valid_numbers(int major, int minor, int subminor) {
    return major >= kMinMajor && minor <= kMaxMinor && subminor <= kMaxMinor &&
           fits_int(scalar_of(major, minor, subminor));
}

}  // namespace

VersionStamp::VersionStamp(const char* version_text, const char* subsystem, const char* platform_text) {
    parseVersionText(version_text ? version_text : kVarkelVersionMarker, *this);
    parsePlatformText(platform_text ? platform_text : kVarkelPlatformMarker, *this);
    subsystem_ = subsystem ? subsystem : subsystem_config_name();
}

VersionStamp::VersionStamp(int major, int minor, int subminor, const char* build_text, const char* subsystem,
                           const char* platform_text) {
    setFromNumbers(major, minor, subminor, build_text);
    parsePlatformText(platform_text ? platform_text : kVarkelPlatformMarker, *this);
    subsystem_ = subsystem ? subsystem : subsystem_config_name();
}

bool VersionStamp::setFromNumbers(int major, int minor, int subminor, const char* build_text) {
    major_ = major;
    minor_ = minor;
    subminor_ = subminor;
    if (!valid_numbers(major, minor, subminor)) {
        major_ = 0;
        return false;
    }
    scalar_ = static_cast<int>(scalar_of(major, minor, subminor));
    build_ = build_text ? build_text : "";
    return true;
}

bool VersionStamp::parseVersionText(const char* text, VersionStamp& target) const {
    if (!text) {
        target = *this;
        return true;
    }
    if (strncmp(text, kVersionPrefix, sizeof kVersionPrefix - 1) != 0) return false;

    const char* p = strchr(text, ' ') + 1;
    int major = 0, minor = 0, subminor = 0;
    bool numbers =
        read_number(p, &major) && *p++ == '.' && read_number(p, &minor) && *p++ == '.' && read_number(p, &subminor);
    if (!numbers || !valid_numbers(major, minor, subminor)) {
        target.major_ = 0;
        return false;
    }
    const char* blank = strchr(p, ' ');
    if (!blank) {
        target.major_ = 0;
        return false;
    }
    const char* build = blank + 1;
    const char* end = strstr(build, " $");
    // Without a closing " $" the whole remainder is the build text.
    target.build_.assign(build, end ? static_cast<size_t>(end - build) : strlen(build));
    target.major_ = major;
    target.minor_ = minor;
    target.subminor_ = subminor;
    target.scalar_ = static_cast<int>(scalar_of(major, minor, subminor));
    return true;
}

bool VersionStamp::parsePlatformText(const char* text, VersionStamp& target) const {
    if (!text) {
        target = *this;
        return true;
    }
    if (strncmp(text, kPlatformPrefix, sizeof kPlatformPrefix - 1) != 0) return false;
    const char* p = strchr(text, ' ') + 1;
    size_t arch_length = strcspn(p, "-");
    if (arch_length > 0) target.arch_.assign(p, arch_length);
    p += arch_length;
    if (*p == '-') ++p;
    size_t opsys_length = strcspn(p, " $");
    if (opsys_length > 0) target.opsys_.assign(p, opsys_length);
    return true;
}

char* VersionStamp::versionText() const {
    char* text = static_cast<char*>(malloc(kVersionTextSize));
    if (!text) return nullptr;
    int n = snprintf(text, kVersionTextSize, "$%s: %d.%d.%d %s $", "VarkelVersion", major_, minor_, subminor_,
                     build_.c_str());
    if (n < 0 || n >= kVersionTextSize) {
        free(text);
        return nullptr;
    }
    return text;
}

bool VersionStamp::builtSinceVersion(int major, int minor, int subminor) const {
    return scalar_ >= scalar_of(major, minor, subminor);
}

int VersionStamp::compare(const VersionStamp& other) const {
    if (scalar_ > other.scalar_) return -1;
    if (scalar_ < other.scalar_) return 1;
    return 0;
}

int VersionStamp::compareWith(const char* version_text) const {
    VersionStamp other(*this);
    if (!parseVersionText(version_text, other)) other.scalar_ = 0;
    return compare(other);
}

bool VersionStamp::compatibleWith(const char* version_text) const {
    VersionStamp other(*this);
    if (!version_text || !parseVersionText(version_text, other)) return false;
    if (scalar_ >= other.scalar_) return true;
    return (minor_ % 2 == 0) && major_ == other.major_ && minor_ == other.minor_;
}

bool VersionStamp::isValidVersion(const char* version_text) const {
    if (version_text) {
        VersionStamp scratch(*this);
        return parseVersionText(version_text, scratch);
    }
    return major_ > 5;
}

namespace {

FILE* open_program_file(const char* path) {
    FILE* file = safe_fopen_file(path, "rb", 0644);
    if (file) return file;
    char* exe = exe_variant_of_path(path);
    if (!exe) return nullptr;
    file = safe_fopen_file(exe, "rb", 0644);
    free(exe);
    return file;
}

// Scans for `marker` (matched in full) and copies it and the bytes after
// it up to and including the next '$'. A mismatch restarts the match, with
// the mismatching byte itself when it begins the marker.
char* scan_for_marker(const char* path, char* buffer, int buffer_length, const char* marker) {
    if (!path || (buffer && buffer_length < kMinScanBuffer)) return nullptr;
    FILE* file = open_program_file(path);
    if (!file) return nullptr;

    bool own = buffer == nullptr;
    int usable = own ? kOwnScanBuffer - 1 : buffer_length - 1;
    if (own) {
        buffer = static_cast<char*>(malloc(kOwnScanBuffer));
        if (!buffer) {
            fclose(file);
            return nullptr;
        }
    }

    const int marker_length = static_cast<int>(strlen(marker));
    int matched = 0;
    int c;
    bool found = false;
    while ((c = getc(file)) != EOF) {
        if (matched < marker_length) {
            if (c == static_cast<unsigned char>(marker[matched])) {
                ++matched;
            } else {
                matched = (c == static_cast<unsigned char>(marker[0])) ? 1 : 0;
            }
            if (matched == marker_length) memcpy(buffer, marker, static_cast<size_t>(marker_length));
            continue;
        }
        if (matched >= usable) break;  // out of room before the closing '$'
        buffer[matched++] = static_cast<char>(c);
        if (c == '$') {
            found = true;
            break;
        }
    }
    fclose(file);
    if (!found) {
        if (own) free(buffer);
        return nullptr;
    }
    buffer[matched] = '\0';
    return buffer;
}

}  // namespace

char* find_version_in_file(const char* path, char* buffer, int buffer_length) {
    return scan_for_marker(path, buffer, buffer_length, kVersionPrefix);
}

char* find_platform_in_file(const char* path, char* buffer, int buffer_length) {
    // The platform marker is matched up to and including its ':'.
    return scan_for_marker(path, buffer, buffer_length, "$VarkelPlatform:");
}
