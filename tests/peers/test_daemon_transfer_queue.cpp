// The test daemon's transfer-queue manager: command 507 reads a slot
// request, logs it ("xferq: request ...") and answers as
// TEST_TRANSFER_QUEUE_MODE says:
//   grant (default): Result 1, with ReportInterval =
//     TEST_TRANSFER_QUEUE_REPORT_INTERVAL when set; then it holds the slot
//     and logs each i/o report ("xferq: report ...") until the client's
//     empty string ("xferq: released") or the connection's end
//     ("xferq: gone");
//   wait: the same grant, once the file TEST_TRANSFER_QUEUE_GO_FILE exists
//     (it waits at most 60 seconds, then refuses);
//   refuse: Result 0 with ErrorString "the queue is closed";
//   drop: the grant, then the connection closes at once.
#include <unistd.h>

#include <string>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

constexpr int kGoWaitSeconds = 60;

std::string setting(const char* name, const char* fallback = "") {
    std::string value;
    return param_get_string(value, name) ? value : fallback;
}

bool wait_for_go_file() {
    const std::string path = setting("TEST_TRANSFER_QUEUE_GO_FILE");
    for (int i = 0; i < kGoWaitSeconds * 50; ++i) {
        if (!path.empty() && access(path.c_str(), F_OK) == 0) return true;
        usleep(20000);
    }
    return false;
}

void log_reports(Stream* stream) {
    stream->decode();
    for (;;) {
        std::string report;
        if (!stream->code(report) || !stream->end_of_message()) {
            dprintf(D_ALWAYS, "xferq: gone\n");
            return;
        }
        if (report.empty()) {
            dprintf(D_ALWAYS, "xferq: released\n");
            return;
        }
        dprintf(D_ALWAYS, "xferq: report %s\n", report.c_str());
    }
}

int transfer_queue_request(Service*, int, Stream* stream) {
    compat_lodax::Lodax request;
    stream->decode();
    if (!getLodax(stream, request) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "xferq: request %s\n", test_daemon_record_line(request).c_str());
    const std::string mode = setting("TEST_TRANSFER_QUEUE_MODE", "grant");
    const bool granted = mode == "grant" || mode == "drop" || (mode == "wait" && wait_for_go_file());
    compat_lodax::Lodax answer;
    answer.AssignValue("Result", granted ? 1 : 0);
    if (!granted) answer.AssignValue("ErrorString", "the queue is closed");
    const int interval = param_get_int("TEST_TRANSFER_QUEUE_REPORT_INTERVAL", 0);
    if (granted && interval > 0) answer.AssignValue("ReportInterval", interval);
    stream->encode();
    if (!putLodax(stream, answer) || !stream->end_of_message()) return 0;
    if (!granted || mode == "drop") return 1;
    // A transfer runs for seconds: reports may be that far apart.
    stream->timeout(60);
    log_reports(stream);
    return 1;
}

}  // namespace

void test_daemon_transfer_queue_init(DaemonCore& dc) {
    dc.Register_CommandHandler(TRANSFER_QUEUE_REQUEST, "TRANSFER_QUEUE_REQUEST", transfer_queue_request,
                               "transfer_queue_request", nullptr, READ, 0, false, kEchoPayloadWait);
}
