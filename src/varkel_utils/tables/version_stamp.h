// VersionStamp: a build's version and platform, parsed from the marker texts
// every build embeds ("$VarkelVersion: 8.8.9 <build> $" and
// "$VarkelPlatform: <arch>-<opsys> $"), and compared as one scalar
// major * 1000000 + minor * 1000 + subminor. Peers decide protocol details
// by comparing versions.
//
// Invariants: a stamp with major 0 is invalid; a valid stamp has major >= 6,
// minor <= 99 and subminor <= 99, and its scalar matches its numbers.
#ifndef VARKEL_UTILS_TABLES_VERSION_STAMP_H
#define VARKEL_UTILS_TABLES_VERSION_STAMP_H

#include <string>

// This build's marker texts.
extern const char kVarkelVersionMarker[];
extern const char kVarkelPlatformMarker[];

class VersionStamp {
public:
    // A null version or platform text means this build's; a null subsystem
    // means the running program's configuration name.
    explicit VersionStamp(const char* version_text = nullptr, const char* subsystem = nullptr,
                          const char* platform_text = nullptr);
    VersionStamp(int major, int minor, int subminor, const char* build_text = nullptr, const char* subsystem = nullptr,
                 const char* platform_text = nullptr);
    VersionStamp(const VersionStamp&) = default;
    VersionStamp& operator=(const VersionStamp&) = default;

    bool setFromNumbers(int major, int minor, int subminor, const char* build_text);
    // Parse into `target`; a null text copies this stamp into it.
    bool parseVersionText(const char* text, VersionStamp& target) const;
    bool parsePlatformText(const char* text, VersionStamp& target) const;

    // "$VarkelVersion: M.m.s build $", malloc'd (caller frees); null when it
    // would need 256 bytes or more.
    char* versionText() const;
    bool builtSinceVersion(int major, int minor, int subminor) const;
    // -1 when this stamp is newer, 1 when older, 0 when equal.
    int compare(const VersionStamp& other) const;
    int compareWith(const char* version_text) const;
    bool compatibleWith(const char* version_text) const;
    bool isValidVersion(const char* version_text = nullptr) const;

    int major() const { return major_; }
    int minor() const { return minor_; }
    int subminor() const { return subminor_; }
    int scalar() const { return scalar_; }
    const std::string& buildText() const { return build_; }
    const std::string& arch() const { return arch_; }
    const std::string& opsys() const { return opsys_; }
    const std::string& subsystem() const { return subsystem_; }

private:
    int major_ = 0;
    int minor_ = 0;
    int subminor_ = 0;
    int scalar_ = 0;
    std::string build_;
    std::string arch_;
    std::string opsys_;
    std::string subsystem_;
};

// Scan a program file for the version or platform marker. The result is the
// marker text found, up to and including its closing '$', in `buffer` (at
// least 40 bytes) or, when `buffer` is null, in a new 100-byte buffer the
// caller frees; null when not found.
char* find_version_in_file(const char* path, char* buffer, int buffer_length);
char* find_platform_in_file(const char* path, char* buffer, int buffer_length);

#endif
