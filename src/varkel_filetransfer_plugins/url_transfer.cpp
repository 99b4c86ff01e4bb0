// The transfer of one URL: its statistics record, up to 21 tries with a
// pause growing by a second after each retried failure, resuming a partial
// download with a byte range when the server answers ranges, and the cache
// headers of the responses.
//
// Invariants: every try sets the byte range it needs or clears it, so a
// range asked by a resumed try or left by the probe never reaches the next
// URL.  The probe writes nothing into the destination: its body goes to a
// writer of its own, and the writer in force before it is put back.  The
// resume offset is the destination's length, not a stream position, since
// an appending stream reports 0 until it has written, and it is taken again
// when a resumed try opens the file.  A resumed try writes only after it
// has seen the answer: a 206 whose range starts at the file's end is
// appended, a whole answer replaces the file, any other range is refused,
// so the finished file is the resource and never a partial file with a
// whole one behind it.
#include "varkel_filetransfer_plugins/internal/multifetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "lodax/lodax.h"
#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "platform/host_name.h"
#include "platform/partial_files.h"
#include "varkel_utils/record/transfer_stats_record.h"
#include "varkel_utils/strings/string_tokenizer.h"

namespace {

// The statistics record that the header callback fills: libcurl calls it
// with no way back to the plugin object.
TransferStatsRecord* g_current_stats = nullptr;

const int kMaxTries = 21;
const int kRetryStepMs = 1000;
const long kConnectTimeoutSeconds = 60;
const char kServedSchemesText[] =
    "; this plugin fetches only http, https, ftp and file URLs, and follows redirects only to http, https and ftp";

// The failures a later try may get past: the connection or the stream broke.
bool is_retried(int result) {
    switch (result) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_READ_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return true;
        default: return false;
    }
}

bool has_prefix_nocase(const std::string& text, const char* prefix) {
    return ascii_strnicmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

double precise_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros * 0.000001;
}

// The length of what the stream has written: flushed first, so a stream
// that cannot get its buffer out reports the failure instead of a length.
bool written_length(FILE* stream, int64_t& length) {
    if (std::fflush(stream) != 0) return false;
    struct stat st;
    if (::fstat(::fileno(stream), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        length = static_cast<int64_t>(st.st_size);
    } else {
        // Standard output on a pipe or a terminal has no length; its
        // position is all there is.
        length = static_cast<int64_t>(::ftello(stream));
    }
    return true;
}

CURL* curl(void* handle) { return static_cast<CURL*>(handle); }

// The first byte of a Content-Range value ("bytes FIRST-LAST/TOTAL"); -1
// when the value has no such form.
int64_t range_start(const char* value) {
    static const char kUnit[] = "bytes ";
    if (ascii_strnicmp(value, kUnit, sizeof kUnit - 1) != 0) return -1;
    const char* digits = value + sizeof kUnit - 1;
    while (*digits == ' ') ++digits;
    const char* end = digits + std::strlen(digits);
    int64_t first = -1;
    auto parsed = std::from_chars(digits, end, first);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '-') return -1;
    return first;
}

// A resumed try's destination: the answer is judged before its first byte
// is written (or, without a body, when the try ends).
struct ResumeTarget {
    ResumeTarget(CURL* handle_in, FILE* out_in, int64_t offset_in)
        : handle(handle_in), out(out_in), offset(offset_in) {}

    CURL* handle;
    FILE* out;
    int64_t offset;
    bool judged = false;
    std::string refusal;  // why the answer was not written; empty when it was

    bool Judge() {
        judged = true;
        long response = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
        if (response == 206) return AcceptRange();
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective == nullptr || std::strncmp(effective, "http", 4) != 0) {
            refusal = "the resumed request for bytes from " + std::to_string(offset) +
                      " was redirected to a URL that cannot resume";
            return false;
        }
        return StartOver();
    }

    bool AcceptRange() {
        curl_header* header = nullptr;
        int64_t start = -1;
        if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
            start = range_start(header->value);
        }
        if (start == offset) return true;
        refusal = "the server answered the resumed request for bytes from " + std::to_string(offset) + " with " +
                  (start < 0 ? std::string("no usable Content-Range") : "bytes from " + std::to_string(start));
        return false;
    }

    // A whole answer: the partial file goes, the answer takes its place (the
    // stream appends, so it writes from the new end, 0).
    bool StartOver() {
        if (std::fflush(out) == 0 && ::ftruncate(::fileno(out), 0) == 0) return true;
        refusal = std::string("failed to empty the output file for a whole answer: ") + std::strerror(errno);
        return false;
    }
};

size_t append_resumed_body(char* data, size_t size, size_t count, void* opaque) {
    auto& target = *static_cast<ResumeTarget*>(opaque);
    // A short count makes libcurl end the try with a write error.
    if (!target.judged && !target.Judge()) return 0;
    return std::fwrite(data, size, count, target.out);
}

const char kPartialPrefix[] = ".multifetch";

// The directories this run has cleared of stale partial files, by device
// and inode.
std::set<std::pair<dev_t, ino_t>>& swept_directories() {
    static std::set<std::pair<dev_t, ino_t>> swept;
    return swept;
}

void sweep_once(int dir_fd) {
    struct stat info;
    if (::fstat(dir_fd, &info) != 0 || !swept_directories().emplace(info.st_dev, info.st_ino).second) return;
    platform::remove_stale_partial_files(dir_fd, kPartialPrefix);
}

// The mode a file made by this process gets.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// What a destination that is not a regular file is, when multifetch does
// not write into it: opening a named pipe waits for a reader that may never
// come, and a socket cannot be opened at all.  Empty for what may be
// written in place (a device, a directory's own error).
std::string unwritable_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return std::string();
}

// Why a partial file could not be made, in words.
std::string creation_failure(int code) {
    if (code == EEXIST) return "every fresh name tried there was already taken";
    return std::strerror(code);
}

// Whether `path` can be opened for writing as it is, without emptying it,
// waiting, or following a link; the reason in `why` when it cannot.
bool writable_in_place(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Where a URL's bytes are written while it is fetched: a partial file
// beside the destination, renamed over it once the URL arrived whole and
// removed otherwise, locked for its whole life so no other run takes it
// for stale; or the destination itself when it is standard output, a
// device, a file another writer holds (a staging file its caller renames
// into place), or a file that can be written where no partial file can be
// made beside it.  A named pipe or a socket is refused.
class PartialDestination {
public:
    PartialDestination() = default;
    PartialDestination(const PartialDestination&) = delete;
    PartialDestination& operator=(const PartialDestination&) = delete;
    ~PartialDestination() {
        if (!partial_.empty()) ::unlinkat(dir_fd_, partial_.c_str(), 0);
        if (lock_fd_ >= 0) ::close(lock_fd_);
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }

    // False, with the reason, when the destination cannot be written.
    bool Prepare(const std::string& destination, std::string& error) {
        write_path_ = destination;
        const size_t slash = destination.find_last_of('/');
        directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
        leaf_ = slash == std::string::npos ? destination : destination.substr(slash + 1);
        if (destination == "-" || leaf_.empty() || leaf_ == "." || leaf_ == "..") return true;
        dir_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The open of the destination itself reports what is wrong.
        if (dir_fd_ < 0) return true;
        struct stat old;
        const bool has_old = ::fstatat(dir_fd_, leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (has_old && !S_ISREG(old.st_mode)) return refuseUnwritable(destination, old.st_mode, error);
        if (has_old && platform::partial_file_is_held(dir_fd_, leaf_)) return true;
        sweep_once(dir_fd_);
        const int fd = platform::create_partial_file(dir_fd_, kPartialPrefix, partial_);
        if (fd < 0) {
            partial_.clear();
            return writeInPlace(destination, has_old, errno, error);
        }
        ::fchmod(fd, has_old ? (old.st_mode & 07777) : new_file_mode());
        lock_fd_ = fd;
        write_path_ = (directory_ == "/" ? "" : directory_) + "/" + partial_;
        return true;
    }

    const std::string& write_path() const { return write_path_; }
    bool partial() const { return !partial_.empty(); }

    // Puts the arrived file in place; false with the reason.
    bool Commit(std::string& error) {
        if (partial_.empty()) return true;
        if (::renameat(dir_fd_, partial_.c_str(), dir_fd_, leaf_.c_str()) != 0) {
            error = std::string("cannot move the fetched file into place: ") + std::strerror(errno);
            return false;
        }
        partial_.clear();
        return true;
    }

private:
    static bool refuseUnwritable(const std::string& destination, mode_t mode, std::string& error) {
        const std::string kind = unwritable_kind(mode);
        if (kind.empty()) return true;
        error = "the destination " + destination + " is " + kind + ", not a regular file; nothing was written to it";
        return false;
    }

    // No partial file beside the destination (`code` says why): an existing
    // file that can be written takes the bytes itself, said on standard
    // error since a failed fetch then leaves it incomplete.
    bool writeInPlace(const std::string& destination, bool has_old, int code, std::string& error) {
        const std::string cause = "cannot create a partial file in directory " + directory_ + " to fetch " +
                                  destination + " through: " + creation_failure(code);
        std::string why;
        if (has_old && writable_in_place(destination, why)) {
            std::fprintf(stderr, "NOTE: %s; writing %s in place instead, so a failed fetch leaves it incomplete\n",
                         cause.c_str(), destination.c_str());
            return true;
        }
        error = has_old ? cause + ", and " + destination + " itself cannot be written: " + why
                        : cause + "; nothing was written";
        return false;
    }

    int dir_fd_ = -1;
    int lock_fd_ = -1;
    std::string directory_;
    std::string leaf_;
    std::string partial_;
    std::string write_path_;
};

// Opens the file a try writes, never waiting for a reader; a partial file
// only as itself, never through a link put in its place.  Null with errno,
// or with `refusal` when what is there is no file to write into.
FILE* open_output(const std::string& path, bool append, bool partial, std::string& refusal) {
    int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC);
    flags |= partial ? O_NOFOLLOW : O_CREAT;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) == 0 && !unwritable_kind(info.st_mode).empty()) {
        refusal = "it is " + unwritable_kind(info.st_mode) + ", not a regular file";
        ::close(fd);
        return nullptr;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    FILE* out = ::fdopen(fd, append ? "a+" : "w");
    if (out == nullptr) ::close(fd);
    return out;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int Multifetch::TransferUrl(const std::string& url, const std::string* destination, lodax::Lodax& scratch) {
    stats_.reset(new TransferStatsRecord());
    resume_ = false;
    resume_offset_ = 0;
    BeginStatistics(url);
    stats_->TransferStartTime = precise_now();
    g_current_stats = stats_.get();

    int result = kDestinationUnusable;
    if (destination == nullptr) {
        // Writing to the previous request's destination would overwrite a
        // finished download; the URL fails as an unopenable one does.
        std::fprintf(stderr, "ERROR: no output file (DownloadFileName) given for %s\n", url.c_str());
        stats_->TransferError = "no DownloadFileName given for this URL";
    } else {
        PartialDestination target;
        std::string error;
        if (!target.Prepare(*destination, error)) {
            std::fprintf(stderr, "ERROR: %s\n", error.c_str());
            stats_->TransferError = error;
        } else {
            writing_partial_ = target.partial();
            destination_name_ = *destination;
            result = FetchWithTries(url, target.write_path());
            if (result == CURLE_OK && !target.Commit(error)) {
                result = CURLE_WRITE_ERROR;
                stats_->TransferSuccess = false;
                stats_->TransferError = error;
            }
        }
    }

    stats_->TransferEndTime = precise_now();
    stats_->Publish(scratch);
    g_current_stats = nullptr;
    stats_.reset();
    return result;
}

int Multifetch::FetchWithTries(const std::string& url, const std::string& write_path) {
    const int64_t budget_ms = static_cast<int64_t>(limits_.UrlSeconds()) * 1000;
    int64_t used_ms = 0;
    int delay_ms = 0;
    int result = kDestinationUnusable;
    for (int previous = 0;; ++previous) {
        if (previous > 0 && used_ms + delay_ms >= budget_ms) {
            stats_->TransferError += "; given up after " + std::to_string(previous) + " tries: the next would begin " +
                                     "after the " + std::to_string(limits_.UrlSeconds()) +
                                     " seconds MULTIFETCH_URL_TIMEOUT allows one URL";
            break;
        }
        clock_services().sleep_ms(delay_ms);
        used_ms += delay_ms;
        const auto start = std::chrono::steady_clock::now();
        result = FetchOnce(url, write_path, budget_ms - used_ms);
        used_ms += elapsed_ms(start);
        if (result == 0 || previous + 1 >= kMaxTries || !is_retried(result)) break;
        delay_ms += kRetryStepMs;
    }
    return result;
}

void Multifetch::BeginStatistics(const std::string& url) {
    static const char* const kSchemes[][2] = {
        {"http://", "http"}, {"https://", "https"}, {"ftp://", "ftp"}, {"file://", "file"}};
    for (const auto& scheme : kSchemes) {
        if (has_prefix_nocase(url, scheme[0])) {
            stats_->TransferProtocol = scheme[1];
            break;
        }
    }
    stats_->TransferUrl = url;

    // The scheme is the first token; the host (with its port) the next one.
    StringTokenizer tokens;
    tokens.setText(url.c_str());
    if (tokens.nextToken(":/", true) != nullptr) {
        const char* host = tokens.nextToken("/", true);
        if (host != nullptr) stats_->TransferHostName = host;
    }
    // Resolved once a run: the name does not change between URLs, and a
    // resolver asked once per URL would cost every small file a look-up.
    if (!local_machine_name_) local_machine_name_ = platform::canonical_host_name();
    stats_->TransferLocalMachineName = *local_machine_name_;
}

int Multifetch::FetchOnce(const std::string& url, const std::string& destination, long time_left_ms) {
    CURL* handle = curl(handle_);
    const bool to_stdout = destination == "-";
    FILE* out = stdout;
    if (to_stdout) {
        if (diagnostic_) std::fprintf(stderr, "Fetching %s to stdout\n", url.c_str());
    } else {
        if (diagnostic_) std::fprintf(stderr, "Fetching %s to %s\n", url.c_str(), destination_name_.c_str());
        std::string refusal;
        out = open_output(destination, resume_, writing_partial_, refusal);
        if (out == nullptr) {
            int error = errno;
            if (refusal.empty()) refusal = "error " + std::to_string(error) + " (" + std::strerror(error) + ")";
            std::fprintf(stderr, "ERROR: could not open output file %s: %s\n", destination_name_.c_str(),
                         refusal.c_str());
            return kDestinationUnusable;
        }
        // An appending try asks for what the file lacks: a try cut short
        // after the last successful probe has made it longer than the offset
        // that probe saw.
        if (resume_) written_length(out, resume_offset_);
    }

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // The try ends when the URL's time does (the range probe after it too).
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max(1L, time_left_ms));
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, out);
    if (has_prefix_nocase(url, "http://") || has_prefix_nocase(url, "https://") || has_prefix_nocase(url, "file://")) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Multifetch::OnHeaderLine);
    } else if (has_prefix_nocase(url, "ftp://")) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Multifetch::WriteBody);
        body_writer_installed_ = true;
    }
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    if (diagnostic_) curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    char range[32];
    ResumeTarget target(handle, out, resume_offset_);
    if (resume_) {
        std::snprintf(range, sizeof range, "%" PRId64 "-", resume_offset_);
        curl_easy_setopt(handle, CURLOPT_RANGE, range);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_resumed_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &target);
    } else {
        curl_easy_setopt(handle, CURLOPT_RANGE, static_cast<char*>(nullptr));
    }
    char error_text[CURL_ERROR_SIZE];
    error_text[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

    stats_->TransferType = "download";
    stats_->TransferTries += 1;

    const auto try_start = std::chrono::steady_clock::now();
    int result = curl_easy_perform(handle);
    // The probe below fails in its own ways; the try's text is the one the
    // user needs.
    std::string try_error = error_text;
    if (resume_) {
        RestoreBodyWriter();
        if (result == CURLE_OK && !target.judged && !target.Judge()) result = CURLE_WRITE_ERROR;
        if (!target.refusal.empty()) try_error = target.refusal;
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL) try_error += kServedSchemesText;
    // The probe has what the try left of the URL's time, and none once it is
    // spent (the next try would not begin then anyway).
    const long probe_ms = time_left_ms - static_cast<long>(elapsed_ms(try_start));
    if (result == CURLE_PARTIAL_FILE && probe_ms > 0 && ProbeRangeSupport(url, probe_ms)) {
        int64_t length = 0;
        // Standard output on a pipe has no length to resume from.
        if (written_length(out, length) && length >= 0) {
            resume_ = true;
            resume_offset_ = length;
        }
    }
    // The buffer lives only as long as this try.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

    curl_off_t size = 0, connect_us = 0, total_us = 0;
    long response = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &size);
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total_us);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
    stats_->TransferTotalBytes += static_cast<int64_t>(size);
    stats_->ConnectionTimeSeconds += static_cast<double>(total_us - connect_us) / 1e6;
    stats_->TransferReturnCode = response;

    if (result == CURLE_OK) {
        int64_t length = 0;
        if (written_length(out, length)) {
            stats_->TransferSuccess = true;
            stats_->TransferError.clear();
            stats_->TransferFileBytes = length;
        } else {
            // The body arrived but did not all reach the disk: a success
            // here would hand the job a short file.
            int error = errno;
            result = CURLE_WRITE_ERROR;
            stats_->TransferSuccess = false;
            stats_->TransferError = std::string("failed writing the output file: ") + std::strerror(error);
        }
    } else {
        stats_->TransferSuccess = false;
        stats_->TransferError = try_error;
    }
    if (diagnostic_ && result != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform returned CURLcode %d: %s\n", result,
                     curl_easy_strerror(static_cast<CURLcode>(result)));
    }
    if (!to_stdout && std::fclose(out) != 0 && result == CURLE_OK) {
        int error = errno;
        result = CURLE_WRITE_ERROR;
        stats_->TransferSuccess = false;
        stats_->TransferError = std::string("failed writing the output file: ") + std::strerror(error);
    }
    return result;
}

bool Multifetch::ProbeRangeSupport(const std::string& url, long time_left_ms) {
    CURL* handle = curl(handle_);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, time_left_ms);
    curl_easy_setopt(handle, CURLOPT_RANGE, "0-0");
    // The answer is only looked at, never kept: the destination holds the
    // failed try's bytes and nothing else.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Multifetch::DiscardProbeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, handle);
    int result = curl_easy_perform(handle);
    RestoreBodyWriter();

    if (result == CURLE_OK) {
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective != nullptr && std::strncmp(effective, "http", 4) == 0) {
            long response = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
            if (response == 206) return true;
        }
    }
    curl_easy_setopt(handle, CURLOPT_RANGE, static_cast<char*>(nullptr));
    return false;
}

void Multifetch::RestoreBodyWriter() {
    CURL* handle = curl(handle_);
    if (body_writer_installed_) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Multifetch::WriteBody);
    } else {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
    }
}

size_t Multifetch::OnHeaderLine(char* buffer, size_t size, size_t count, void*) {
    const size_t length = size * count;
    if (g_current_stats == nullptr) return length;
    // The callback's buffer is not terminated; the tokenizer reads a copy.
    std::string line(buffer, length);
    StringTokenizer tokens;
    tokens.setText(line.c_str());
    const char* const blanks = " \r\n";
    for (const char* token = tokens.nextToken(blanks, true); token != nullptr; token = tokens.nextToken(blanks, true)) {
        if (std::strcmp(token, "X-Cache:") == 0) {
            const char* value = tokens.nextToken(blanks, true);
            if (value == nullptr) break;
            g_current_stats->HttpCacheHitOrMiss = value;
        } else if (std::strcmp(token, "Via:") == 0) {
            const char* version = tokens.nextToken(blanks, true);
            const char* host = version != nullptr ? tokens.nextToken(blanks, true) : nullptr;
            if (host == nullptr) break;
            g_current_stats->HttpCacheHost = host;
        }
    }
    return length;
}

size_t Multifetch::WriteBody(char* data, size_t size, size_t count, void* stream) {
    return std::fwrite(data, size, count, static_cast<FILE*>(stream));
}

size_t Multifetch::DiscardProbeBody(char*, size_t size, size_t count, void* handle) {
    // Only a 206 tells anything; any other answer may be a whole resource,
    // not worth reading to throw away, so the probe stops there.
    long response = 0;
    curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &response);
    return response == 206 ? size * count : 0;
}
