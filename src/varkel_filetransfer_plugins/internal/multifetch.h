// The URL transfer plugin's engine: one libcurl handle for a whole run, the
// table of requested URLs, the per-URL transfer with its tries, resuming
// and statistics, and the output text of published statistics records.
//
// Invariants: one Multifetch per run, used by one thread.  Options set on
// the handle for one try stay set for the following tries and URLs, except
// the byte range, which every try sets or clears, so a range never outlives
// the try it was meant for.  A destination is written only by the tries of
// its own URL, and the range probe's answer is never written into it.  A
// resumed try appends only a range that starts at the destination's end;
// a whole answer replaces what the file held.  Only the served schemes are
// fetched, and no try follows redirects or waits for bytes without end.
#ifndef VARKEL_FILETRANSFER_PLUGINS_MULTIFETCH_H
#define VARKEL_FILETRANSFER_PLUGINS_MULTIFETCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TransferStatsRecord;
namespace lodax {
class Lodax;
}

// Bounds on the tries, from the settings MULTIFETCH_MAX_REDIRECTS,
// MULTIFETCH_STALL_TIMEOUT and MULTIFETCH_URL_TIMEOUT: the redirects a try
// follows, the seconds it waits while no byte moves before it gives up, and
// the seconds all tries of one URL and the pauses between them may take (0:
// kUrlTimeoutStalls stall times).
struct TransferLimits {
    static constexpr long kUrlTimeoutStalls = 4;
    long max_redirects = 10;
    long stall_seconds = 60;
    long url_seconds = 0;
    long UrlSeconds() const { return url_seconds > 0 ? url_seconds : kUrlTimeoutStalls * stall_seconds; }
};

class Multifetch {
public:
    // The result of a try (and of a URL) when its destination cannot be
    // opened or was never named; other results are libcurl's codes.
    static constexpr int kDestinationUnusable = -1;

    explicit Multifetch(bool diagnostic, const TransferLimits& limits = TransferLimits());
    ~Multifetch();
    Multifetch(const Multifetch&) = delete;
    Multifetch& operator=(const Multifetch&) = delete;

    // libcurl's global initialisation and the one handle; the global code
    // (0 when it worked).  Check HasHandle() as well.
    int Setup();
    bool HasHandle() const { return handle_ != nullptr; }

    // Reads the requests in the input file and transfers them in the URL
    // table's order, appending each URL's published statistics to the
    // output text; the last URL's result (0 with no URL; the first URL
    // passed over after a redirect loop or a stall when the last worked),
    // or 1 when the input cannot be opened.
    int FetchAll(const char* input_path);

    // One URL with all its tries; its published statistics land in
    // `scratch`.  A null destination means the request named none: the URL
    // fails as an unopenable destination would, and nothing is written.  A
    // destination that is a regular file or none yet is written through a
    // partial file beside it (".multifetch.*", locked while written, made
    // after the unlocked ones of killed runs are removed) that takes its
    // name only when the URL arrived whole, so a failure leaves what the
    // destination held.  A named pipe or socket is refused, never waited
    // on.  The tries stop when the next would begin after the URL's time is
    // spent.
    int TransferUrl(const std::string& url, const std::string* destination, lodax::Lodax& scratch);

    const std::string& output() const { return output_; }

private:
    void BeginStatistics(const std::string& url);
    int FetchWithTries(const std::string& url, const std::string& write_path);
    int FetchOnce(const std::string& url, const std::string& destination, long time_left_ms);
    // Whether the server answers byte ranges, asked within `time_left_ms`.
    bool ProbeRangeSupport(const std::string& url, long time_left_ms);

    static size_t OnHeaderLine(char* buffer, size_t size, size_t count, void* unused);
    static size_t WriteBody(char* data, size_t size, size_t count, void* stream);
    static size_t DiscardProbeBody(char* data, size_t size, size_t count, void* handle);
    void RestoreBodyWriter();

    void* handle_ = nullptr;
    bool global_initialised_ = false;
    std::unique_ptr<TransferStatsRecord> stats_;
    bool diagnostic_;
    TransferLimits limits_;
    std::string output_;
    bool resume_ = false;
    // Whether the URL's bytes go to a partial file (opened without
    // following a link) rather than to the destination itself.
    bool writing_partial_ = false;
    // The destination as the request names it, for messages.
    std::string destination_name_;
    int64_t resume_offset_ = 0;
    // Whether an ftp try installed WriteBody; the probe puts back whichever
    // writer was in force before it.
    bool body_writer_installed_ = false;
    std::optional<std::string> local_machine_name_;
};

#endif
