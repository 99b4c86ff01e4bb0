// The execute-machine (MALVEK) role of the test daemon, on with
// TEST_MALVEK=true.  Each command logs what it received at D_ALWAYS as a
// line starting "malvek:" (claim ids included: this is a test peer, and the
// tests check that the ids arrived), so a test reads the request at the
// peer from the daemon's log.
//
// Commands and the settings that script their answers:
//   401, 402: a claim id (secret form);
//   403, 404: a claim id; answers a record with Start = TEST_MALVEK_START
//     (default true), or nothing with TEST_MALVEK_DEACTIVATE_RECORD=false;
//   444: claim id, starter version, job record; answers
//     TEST_MALVEK_ACTIVATE_REPLY (default 1);
//   465, 466: a name;
//   501: answers TEST_MALVEK_DELEGATE_WANTED (default 0) first; after a 0
//     it logs whether the client sent anything more;
//   512, 513: a record; answers the record in TEST_MALVEK_DRAIN_REPLY_FILE,
//     else Result = true and RequestID = "drain-1";
//   442: claim id, job record, requester address, interval and (from a
//     client of 8.2.3 on) the extra claims; answers TEST_MALVEK_CLAIM_REPLY
//     (default 1) and for 3..6 a slot claim id and record, an unreadable
//     record with TEST_MALVEK_CLAIM_BAD_RECORD=true;
//   517: claim id and options record; answers TEST_MALVEK_SWAP_REPLY (1);
//   TEST_ECHO_STRING: a string, sent back; TEST_ECHO_STRING_THRICE: a
//     string, sent back three times in a row (three buffered replies).
// Record commands (1000, 1200) are answered by test_daemon_replies.cpp,
// which hands each request to test_daemon_malvek_note_request.
#include <cstdio>
#include <string>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

bool g_malvek_on = false;

bool read_secret(Stream* stream, std::string& out) {
    const char* text = nullptr;
    int count = 0;
    if (!stream->get_secret(text, count)) return false;
    out = text ? text : "";
    return true;
}

int claim_id_only(Service*, int command, Stream* stream) {
    std::string id;
    stream->decode();
    if (!read_secret(stream, id) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "malvek: %d unreadable\n", command);
        return 0;
    }
    dprintf(D_ALWAYS, "malvek: %d claim=%s\n", command, id.c_str());
    return 1;
}

int deactivate(Service*, int command, Stream* stream) {
    if (!claim_id_only(nullptr, command, stream)) return 0;
    if (!param_get_bool("TEST_MALVEK_DEACTIVATE_RECORD", true)) return 1;
    compat_lodax::Lodax reply;
    reply.AssignValue("Start", param_get_bool("TEST_MALVEK_START", true));
    stream->encode();
    return putLodax(stream, reply) && stream->end_of_message() ? 1 : 0;
}

int activate(Service*, int command, Stream* stream) {
    std::string id;
    int version = 0;
    compat_lodax::Lodax job;
    stream->decode();
    if (!read_secret(stream, id) || !stream->code(version) || !getLodax(stream, job) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "malvek: %d unreadable\n", command);
        return 0;
    }
    dprintf(D_ALWAYS, "malvek: %d claim=%s version=%d job=%s\n", command, id.c_str(), version,
            test_daemon_record_line(job).c_str());
    int reply = param_get_int("TEST_MALVEK_ACTIVATE_REPLY", 1);
    stream->encode();
    return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

int name_only(Service*, int command, Stream* stream) {
    std::string name;
    stream->decode();
    if (!stream->get(name) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "malvek: %d name=%s\n", command, name.c_str());
    return 1;
}

int delegate(Service*, int command, Stream* stream) {
    int wanted = param_get_int("TEST_MALVEK_DELEGATE_WANTED", 0);
    stream->encode();
    if (!stream->code(wanted) || !stream->end_of_message()) return 0;
    stream->decode();
    std::string id;
    if (wanted == 0) {
        // The client closes at once: a read finds the end of the stream.
        dprintf(D_ALWAYS, "malvek: %d declined, more=%s\n", command, stream->get(id) ? "yes" : "no");
        return 1;
    }
    const bool got = stream->get(id);
    dprintf(D_ALWAYS, "malvek: %d claim=%s\n", command, got ? id.c_str() : "(none)");
    return 1;
}

int drain(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    stream->decode();
    if (!getLodax(stream, request) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "malvek: %d request=%s\n", command, test_daemon_record_line(request).c_str());
    compat_lodax::Lodax reply;
    std::string path;
    FILE* file =
        param_get_string(path, "TEST_MALVEK_DRAIN_REPLY_FILE") && !path.empty() ? fopen(path.c_str(), "r") : nullptr;
    if (file) {
        int at_end = 0, error = 0, empty = 0;
        reply = compat_lodax::Lodax(file, "...", at_end, error, empty);
        fclose(file);
    } else {
        reply.AssignValue("Result", true);
        reply.AssignValue("RequestID", "drain-1");
    }
    stream->encode();
    return putLodax(stream, reply) && stream->end_of_message() ? 1 : 0;
}

int request_claim(Service*, int command, Stream* stream) {
    std::string id, requester;
    int interval = 0;
    compat_lodax::Lodax job;
    stream->decode();
    if (!read_secret(stream, id) || !getLodax(stream, job) || !stream->get(requester) || !stream->code(interval)) {
        dprintf(D_ALWAYS, "malvek: %d unreadable\n", command);
        return 0;
    }
    std::string extras;
    const VersionStamp* peer = stream->peer_version();
    int count = -1;
    if (!peer || peer->builtSinceVersion(8, 2, 3)) {
        if (!stream->code(count)) count = -1;
        for (int i = 0; i < count; ++i) {
            std::string extra;
            if (!read_secret(stream, extra)) break;
            extras += "[" + extra + "]";
        }
    }
    stream->end_of_message();
    dprintf(D_ALWAYS, "malvek: %d claim=%s requester=%s interval=%d extra=%d%s job=%s\n", command, id.c_str(),
            requester.c_str(), interval, count, extras.c_str(), test_daemon_record_line(job).c_str());
    int reply = param_get_int("TEST_MALVEK_CLAIM_REPLY", 1);
    stream->encode();
    if (!stream->code(reply)) return 0;
    if (reply >= 3 && reply <= 6) {
        const std::string slot_id = "slot1_1#" + std::to_string(reply);
        const bool sent = reply >= 5 ? stream->put_protected(slot_id.c_str()) : stream->put(slot_id.c_str());
        if (!sent) return 0;
        if (param_get_bool("TEST_MALVEK_CLAIM_BAD_RECORD", false)) {
            // A count of attributes the message never carries.
            if (!stream->put(5)) return 0;
        } else {
            compat_lodax::Lodax slot;
            slot.AssignValue("Name", "slot1_1");
            if (!putLodax(stream, slot)) return 0;
        }
    }
    return stream->end_of_message() ? 1 : 0;
}

int swap_claims(Service*, int command, Stream* stream) {
    std::string id;
    compat_lodax::Lodax options;
    stream->decode();
    if (!read_secret(stream, id) || !getLodax(stream, options) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "malvek: %d claim=%s options=%s\n", command, id.c_str(),
            test_daemon_record_line(options).c_str());
    int reply = param_get_int("TEST_MALVEK_SWAP_REPLY", 1);
    stream->encode();
    return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

int echo_string(Service*, int command, Stream* stream) {
    std::string text;
    stream->decode();
    if (!stream->get(text) || !stream->end_of_message()) return 0;
    const int times = command == TEST_ECHO_STRING_THRICE ? 3 : 1;
    stream->encode();
    for (int i = 0; i < times; ++i) {
        if (!stream->put(text.c_str()) || !stream->end_of_message()) return 0;
    }
    return 1;
}

}  // namespace

void test_daemon_malvek_note_request(int command, const compat_lodax::Lodax& request) {
    if (g_malvek_on) dprintf(D_ALWAYS, "malvek: %d record=%s\n", command, test_daemon_record_line(request).c_str());
}

void test_daemon_malvek_init(DaemonCore& dc) {
    g_malvek_on = param_get_bool("TEST_MALVEK", false);
    if (!g_malvek_on) return;
    struct Row {
        int command;
        const char* name;
        CommandHandler handler;
    };
    const Row rows[] = {
        {CONTINUE_CLAIM, "CONTINUE_CLAIM", claim_id_only},
        {SUSPEND_CLAIM, "SUSPEND_CLAIM", claim_id_only},
        {DEACTIVATE_CLAIM, "DEACTIVATE_CLAIM", deactivate},
        {DEACTIVATE_CLAIM_FORCIBLY, "DEACTIVATE_CLAIM_FORCIBLY", deactivate},
        {REQUEST_CLAIM, "REQUEST_CLAIM", request_claim},
        {ACTIVATE_CLAIM, "ACTIVATE_CLAIM", activate},
        {VACATE_CLAIM, "VACATE_CLAIM", name_only},
        {PCKPT_JOB, "PCKPT_JOB", name_only},
        {DELEGATE_GSI_CRED_MALVEK, "DELEGATE_GSI_CRED_MALVEK", delegate},
        {DRAIN_JOBS, "DRAIN_JOBS", drain},
        {CANCEL_DRAIN_JOBS, "CANCEL_DRAIN_JOBS", drain},
        {SWAP_CLAIM_AND_ACTIVATION, "SWAP_CLAIM_AND_ACTIVATION", swap_claims},
    };
    for (const Row& row : rows) dc.Register_CommandHandler(row.command, row.name, row.handler, row.name, nullptr, READ);
    // The echoes wait for their text without holding the loop, so a client
    // that starts a second command while it composes the first is served.
    dc.Register_CommandHandler(TEST_ECHO_STRING, "TEST_ECHO_STRING", echo_string, "TEST_ECHO_STRING", nullptr, READ, 0,
                               false, kEchoPayloadWait);
    dc.Register_CommandHandler(TEST_ECHO_STRING_THRICE, "TEST_ECHO_STRING_THRICE", echo_string,
                               "TEST_ECHO_STRING_THRICE", nullptr, READ, 0, false, kEchoPayloadWait);
}
