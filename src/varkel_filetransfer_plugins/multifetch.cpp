// The plugin's run over its input: libcurl's set-up and tear-down, reading
// the requests into the URL table, and the transfer loop with its stop
// rule.  Each URL's published statistics are appended to the output text
// in the native record syntax, one record after another.
//
// Invariants: the table is ordered by the URL's bytes and keeps a URL's
// first destination.  A request without a destination of its own gets
// none, never the one of the request before it.  The input is read with
// the expression language's record parser, so comments stand wherever
// blanks may.  The loop stops after the first URL that ends with a libcurl
// error, except one whose server loops or stalls (that server, not the
// run, is at fault); a URL whose destination is unusable does not stop it
// either.  The handle fetches only the schemes the plugin advertises, and
// follows redirects only to those of them that reach another host.
#include "varkel_filetransfer_plugins/internal/multifetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <optional>

#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/transfer_stats_record.h"

namespace {
const long kReceiveBufferBytes = 512 * 1024;
// The schemes the capability record advertises.  A redirect may not lead
// to a local file: a remote server would otherwise choose which file of
// this host lands in the job's sandbox.
const char kServedSchemes[] = "http,https,ftp,file";
const char kRedirectSchemes[] = "http,https,ftp";

// Sets the options every try keeps: how much it reads at once (more than
// libcurl's default 16 KiB, so a large file costs a fraction of the receive
// and write calls), what it may fetch, and how long it may go on; false
// when libcurl refuses one.
bool set_lasting_options(CURL* handle, const TransferLimits& limits) {
    return curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kServedSchemes) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectSchemes) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limits.max_redirects) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds) == CURLE_OK;
}

// Blanks and comments before the next record or piece of list
// punctuation; that character, left unread, or EOF.  A comment left open
// runs to the end of the file.
int skip_filler(FILE* input) {
    for (;;) {
        int c = std::getc(input);
        if (c == EOF) return EOF;
        if (ascii_isspace(c)) continue;
        if (c != '/') {
            std::ungetc(c, input);
            return c;
        }
        int next = std::getc(input);
        if (next == '/') {
            while ((c = std::getc(input)) != EOF && c != '\n') {
            }
        } else if (next == '*') {
            int previous = 0;
            while ((c = std::getc(input)) != EOF && !(previous == '*' && c == '/')) previous = c;
            if (c == EOF) return EOF;
        } else {
            // A lone slash begins no record; the reading ends at it.
            return '/';
        }
    }
}

// Reads the next request, records one after another or in one braced list
// separated by commas; false at the end of the input, at anything that is
// not a record, and at a record without attributes.
bool next_request(FILE* input, lodax::LodaxParser& parser, bool& in_list, compat_lodax::Lodax& request) {
    request.Clear();
    int c = skip_filler(input);
    if (c != '[') {
        if (!in_list && c == '{') {
            in_list = true;
        } else if (in_list && c == ',') {
        } else if (in_list && c == '}') {
            in_list = false;
        } else {
            return false;
        }
        std::getc(input);
        if (skip_filler(input) != '[') return false;
    }
    return parser.ParseRecordText(input, request, false) && request.size() > 0;
}

// A URL whose server redirects without end or stops sending: that server
// is at fault, not the run, so the URLs after it are still fetched.
bool passes_over(int result) { return result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_OPERATION_TIMEDOUT; }

}  // namespace

Multifetch::Multifetch(bool diagnostic, const TransferLimits& limits) : diagnostic_(diagnostic), limits_(limits) {}

Multifetch::~Multifetch() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    if (global_initialised_) curl_global_cleanup();
}

int Multifetch::Setup() {
    int code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != 0) {
        std::fprintf(stderr, "Error: webhaul initialization failed with error code %d\n", code);
    } else {
        global_initialised_ = true;
    }
    handle_ = curl_easy_init();
    if (handle_ != nullptr && !set_lasting_options(static_cast<CURL*>(handle_), limits_)) {
        // A handle that could fetch any scheme, or wait without end, is
        // no handle to work with.
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = nullptr;
    }
    if (handle_ == nullptr) std::fprintf(stderr, "Error: failed to initialize Multifetch._handle\n");
    return code;
}

int Multifetch::FetchAll(const char* input_path) {
    FILE* input = safe_fopen_file(input_path, "r", 0644);
    if (input == nullptr) {
        std::fprintf(stderr, "Unable to open webhaul input file %s.\n", input_path);
        return 1;
    }

    // URL -> destination; no destination when the request named none.
    std::map<std::string, std::optional<std::string>> table;
    {
        lodax::LodaxParser parser;
        bool in_list = false;
        compat_lodax::Lodax request;
        std::string url;
        while (next_request(input, parser, in_list, request)) {
            std::optional<std::string> destination;
            std::string text;
            if (request.EvaluateText("DownloadFileName", nullptr, text)) destination = text;
            // A request without a URL of its own repeats the one before,
            // which is already in the table and so changes nothing.
            request.EvaluateText("Url", nullptr, url);
            table.emplace(url, destination);
        }
    }
    std::fclose(input);

    int result = 0;
    int passed_over = 0;
    lodax::Lodax scratch;
    lodax::LodaxUnParser printer;
    for (const auto& entry : table) {
        const std::string* destination = entry.second ? &*entry.second : nullptr;
        result = TransferUrl(entry.first, destination, scratch);
        printer.Print(output_, &scratch);
        scratch.Clear();
        if (passes_over(result)) {
            if (passed_over == 0) passed_over = result;
        } else if (result > 0) {
            break;
        }
    }
    // A run whose last URL worked still failed if it passed one over.
    return result == 0 && passed_over != 0 ? passed_over : result;
}
