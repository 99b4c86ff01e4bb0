// Reads /proc/<pid>/environ in blocks, keeping only the entries with the
// asked-for prefix, so a large environment costs no more memory than one
// block and one bounded entry.
#include "platform/process_environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Collects the entries of a stream of NUL-separated bytes that begin with
// the prefix.
class PrefixedEntries {
public:
    PrefixedEntries(const char* prefix, std::vector<std::string>* out)
        : prefix_(prefix), prefix_length_(std::strlen(prefix)), out_(out) {}

    void take(const char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (bytes[i] == '\0') {
                finish();
            } else {
                add(bytes[i]);
            }
        }
    }
    // The end of the stream ends an unterminated last entry.
    void finish() {
        if (seen_ > 0 && matching_ && seen_ >= prefix_length_) out_->push_back(entry_);
        entry_.clear();
        seen_ = 0;
        matching_ = true;
    }

private:
    void add(char c) {
        if (matching_ && seen_ < prefix_length_ && c != prefix_[seen_]) matching_ = false;
        if (matching_ && entry_.size() < kMaxEnvironmentEntry) entry_.push_back(c);
        ++seen_;
    }

    const char* prefix_;
    std::size_t prefix_length_;
    std::vector<std::string>* out_;
    std::string entry_;
    std::size_t seen_ = 0;
    bool matching_ = true;
};

}  // namespace

bool process_environment_entries(std::int32_t pid, const char* prefix, std::vector<std::string>* out) {
    out->clear();
    if (pid <= 0 || !prefix) {
        errno = EINVAL;
        return false;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    PrefixedEntries entries(prefix, out);
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            out->clear();
            errno = error;
            return false;
        }
        if (got == 0) break;
        entries.take(block, static_cast<std::size_t>(got));
    }
    entries.finish();
    ::close(fd);
    return true;
}

}  // namespace platform
