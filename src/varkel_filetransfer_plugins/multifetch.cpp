// The plugin's run over its input: libcurl's set-up and tear-down, reading
// the requests into the URL table, and the transfer loop with its stop
// rule.  Each URL's published statistics are appended to the output text
// in the native record syntax, one record after another.
//
// Invariants: the table is ordered by the URL's bytes and keeps a URL's
// first destination.  A request without a destination of its own gets
// none, never the one of the request before it.  The loop stops after the
// first URL that ends with a libcurl error; a URL whose destination is
// unusable does not stop it.
#include "varkel_filetransfer_plugins/multifetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <optional>

#include "lodax/unparser.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_file_parse.h"
#include "varkel_utils/record/record_list_text.h"
#include "varkel_utils/record/transfer_stats_record.h"

namespace {
const long kReceiveBufferBytes = 512 * 1024;
}

Multifetch::Multifetch(bool diagnostic) : diagnostic_(diagnostic) {}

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
    if (handle_ == nullptr) {
        std::fprintf(stderr, "Error: failed to initialize Multifetch._handle\n");
    } else {
        // Larger reads than libcurl's default 16 KiB: a large file then
        // costs a fraction of the receive and write calls.
        curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    }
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
        AdFileReader reader;
        if (!reader.init(input, false, compat_lodax::RECORD_FILE_NEW)) {
            std::fprintf(stderr, "Failed to start parsing lodax input.\n");
            std::fclose(input);
            return 1;
        }
        compat_lodax::Lodax request;
        std::string url;
        while (reader.next(request) > 0) {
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
    lodax::Lodax scratch;
    lodax::LodaxUnParser printer;
    for (const auto& entry : table) {
        const std::string* destination = entry.second ? &*entry.second : nullptr;
        result = TransferUrl(entry.first, destination, scratch);
        printer.Print(output_, &scratch);
        scratch.Clear();
        if (result > 0) break;
    }
    return result;
}
