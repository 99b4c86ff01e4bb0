// The job-queue daemon's side of a negotiation (NEGOTIATE, 416), on with
// TEST_NEGOTIATE_REQUESTS naming a file of resource requests (job records in
// long form, separated by an empty line).  The handler serves one session
// to its end, logging each step at D_ALWAYS as a line starting
// "negotiate:":
//   the header record ("negotiate: header=..."); then, until END_NEGOTIATE
//   or the client goes away:
//   417: answers the next request (JOB_INFO and the record) or NO_MORE_JOBS;
//   518 and a count: answers up to that many requests, then NO_MORE_JOBS
//     once they are used up within the count;
//   472: a protected claim id and the offer record (logged: this is a test
//     peer, and the tests check what arrived);
//   425: ends the session.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list_text.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// A session waits this long for the client's next step.
constexpr int kSessionTimeout = 300;

std::vector<std::unique_ptr<compat_lodax::Lodax>> scripted_requests() {
    std::vector<std::unique_ptr<compat_lodax::Lodax>> requests;
    std::string path;
    if (!param_get_string(path, "TEST_NEGOTIATE_REQUESTS") || path.empty()) return requests;
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return requests;
    AdFileReader reader;
    if (reader.init(file, true)) {
        while (compat_lodax::Lodax* request = reader.next(nullptr)) requests.emplace_back(request);
    } else {
        fclose(file);
    }
    return requests;
}

// One answer: JOB_INFO and the next request, or NO_MORE_JOBS; false when
// the send fails.
bool answer(Stream* stream, std::vector<std::unique_ptr<compat_lodax::Lodax>>& requests, size_t& next, bool& ended) {
    stream->encode();
    if (next >= requests.size()) {
        ended = true;
        dprintf(D_ALWAYS, "negotiate: sent NO_MORE_JOBS\n");
        int reply = NO_MORE_JOBS;
        return stream->code(reply) && stream->end_of_message();
    }
    int reply = JOB_INFO;
    dprintf(D_ALWAYS, "negotiate: sent request %zu\n", next + 1);
    return stream->code(reply) && putLodax(stream, *requests[next++]) && stream->end_of_message();
}

int negotiate(Service*, int, Stream* stream) {
    stream->timeout(kSessionTimeout);
    compat_lodax::Lodax header;
    stream->decode();
    if (!getLodax(stream, header) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "negotiate: header unreadable\n");
        return 0;
    }
    dprintf(D_ALWAYS, "negotiate: header=%s\n", test_daemon_record_line(header).c_str());
    std::vector<std::unique_ptr<compat_lodax::Lodax>> requests = scripted_requests();
    size_t next = 0;
    while (true) {
        int command = 0;
        stream->decode();
        if (!stream->code(command)) {
            dprintf(D_ALWAYS, "negotiate: closed\n");
            return 1;
        }
        bool ended = false;
        if (command == SEND_JOB_INFO) {
            if (!stream->end_of_message()) break;
            dprintf(D_ALWAYS, "negotiate: 417\n");
            if (!answer(stream, requests, next, ended)) break;
        } else if (command == SEND_RESOURCE_REQUEST_LIST) {
            unsigned int count = 0;
            if (!stream->code(count) || !stream->end_of_message()) break;
            dprintf(D_ALWAYS, "negotiate: 518 count=%u\n", count);
            for (unsigned int i = 0; i < count && !ended; ++i) {
                if (!answer(stream, requests, next, ended)) return 0;
            }
        } else if (command == PERMISSION_AND_AD) {
            char* claim = nullptr;
            compat_lodax::Lodax offer;
            const bool read = stream->get_secret(claim) && getLodax(stream, offer) && stream->end_of_message();
            dprintf(D_ALWAYS, "negotiate: 472 claim=%s offer=%s\n", read && claim ? claim : "(unreadable)",
                    test_daemon_record_line(offer).c_str());
            free(claim);
            if (!read) break;
        } else if (command == END_NEGOTIATE) {
            const bool whole = stream->end_of_message();
            dprintf(D_ALWAYS, "negotiate: 425%s\n", whole ? "" : " (no end of message)");
            return 1;
        } else {
            dprintf(D_ALWAYS, "negotiate: unexpected %d\n", command);
            break;
        }
    }
    dprintf(D_ALWAYS, "negotiate: failed\n");
    return 0;
}

}  // namespace

void test_daemon_negotiate_init(DaemonCore& dc) {
    std::string path;
    if (!param_get_string(path, "TEST_NEGOTIATE_REQUESTS") || path.empty()) return;
    dc.Register_CommandHandler(NEGOTIATE, "NEGOTIATE", negotiate, "negotiate", nullptr, READ);
}
