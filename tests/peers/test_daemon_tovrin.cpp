// The job-queue daemon's one-shot and sandbox commands in the test daemon.
// Each command logs what it received at D_ALWAYS as a line starting
// "tovrin:" (private attributes included: this is a test peer, and the
// tests check what arrived), so a test reads the request from the log.
// Files move through the stand-in engine of blob_transfer.h.
//
// Commands and the settings that script their answers:
//   421 (TCP and UDP): logs the transport;
//   478: a request record; answers ActionResult = TEST_TOVRIN_ACTION_RESULT
//     (default 1) with JobAction, ActionResultType and result_total_1 = 1;
//     after a 1 it reads the client's int and confirms with 1, else it logs
//     whether the client sent anything more; with
//     TEST_TOVRIN_ACTION_TOTALS=true also result_total_0 and 2 to 5 (0),
//     TotalJobAds 1 and an unrelated attribute ExtraTotal;
//   509: a request record; answers Result = TEST_TOVRIN_CONNECT_RESULT
//     (default true) with a starter address, a ClaimId, a version and a
//     host, or a hold reason, an error text, Retry and JobStatus;
//   510: pid and exit reason; with TEST_TOVRIN_RECYCLE_NEW_JOB=true a new
//     job record (ClusterId 7, ProcId 3) and the client's ok, else none;
//   521: a request record; answers Result = TEST_TOVRIN_REASSIGN_RESULT
//     (default true) and ErrorString = TEST_TOVRIN_REASSIGN_ERROR when set;
//   74000: a registration record; TEST_TOVRIN_SHUTTREL "accept" (default)
//     answers InvalidRequest 0 and then echoes one string on the kept
//     connection, "refuse" answers InvalidRequest 1 and a reason, "close"
//     closes without a reply;
//   480/488 (spool, 488 first reads a version string): the count and ids,
//     then each job's blob into TEST_TOVRIN_SPOOL as "<cluster>.<proc>.in";
//     answers TEST_TOVRIN_SPOOL_REPLY (default 1);
//   486/489 (output, 489 first reads a version string): a constraint; sends
//     each matching job of the store with its TransferInput blob;
//   502: a request record; answers WillBlock = TEST_TOVRIN_WILL_BLOCK
//     (default 0), then a response record with SandboxLocation;
//   487: cluster and proc, then the proxy file into TEST_TOVRIN_SPOOL as
//     "proxy.<cluster>.<proc>"; answers 1;
//   499: cluster and proc; logs whether a delegation followed.
//
// With TEST_TOVRIN_REAL_TRANSFER=true the sandbox commands speak the real
// file-transfer protocol instead: 480/488 receive each job's input files
// for the job record of the store, committed into the job's spool directory
// under SPOOL; with TEST_TOVRIN_COMPLETE_SPOOLED=true each spooled job then
// completes (its outputs written into its spool directory as
// "<name> of job <cluster>.<proc>\n", JobStatus 4); 486/489 send each
// job's outputs from its spool directory.  TEST_TOVRIN_RETRIEVE_ATTRS names
// a file of attributes ("Name = value" a line) that replace those of every
// job record 486/489 send (a hostile daemon's records); with
// TEST_TOVRIN_HOSTILE set to a script of hostile_transfer.h the outputs are
// that script's crafted items.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/blob_transfer.h"
#include "peers/hostile_transfer.h"
#include "peers/test_daemon.h"
#include "peers/test_job_store.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/transfer/spooled_job_files.h"

namespace {

std::string setting(const char* name, const char* fallback = "") {
    std::string value;
    return param_get_string(value, name) ? value : fallback;
}

bool read_record(int command, Stream* stream, compat_lodax::Lodax& record) {
    stream->decode();
    if (!getLodax(stream, record) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "tovrin: %d unreadable\n", command);
        return false;
    }
    dprintf(D_ALWAYS, "tovrin: %d record=%s\n", command, test_daemon_record_line(record).c_str());
    return true;
}

bool send_record(Stream* stream, const compat_lodax::Lodax& record) {
    stream->encode();
    return putLodax(stream, record) && stream->end_of_message();
}

int reschedule(Service*, int command, Stream* stream) {
    stream->decode();
    stream->end_of_message();
    dprintf(D_ALWAYS, "tovrin: %d via %s\n", command, stream->type() == Stream::safe_sock ? "udp" : "tcp");
    return 1;
}

int act_on_jobs(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    if (!read_record(command, stream, request)) return 0;
    const int result = param_get_int("TEST_TOVRIN_ACTION_RESULT", 1);
    compat_lodax::Lodax reply;
    int action = 0;
    request.LookupIntValue("JobAction", action);
    reply.AssignValue("ActionResult", result);
    reply.AssignValue("JobAction", action);
    reply.AssignValue("ActionResultType", 2);
    reply.AssignValue("result_total_1", 1);
    if (param_get_bool("TEST_TOVRIN_ACTION_TOTALS", false)) {
        for (int total : {0, 2, 3, 4, 5}) reply.AssignValue(("result_total_" + std::to_string(total)).c_str(), 0);
        reply.AssignValue("TotalJobAds", 1);
        reply.AssignValue("ExtraTotal", 7);
    }
    if (!send_record(stream, reply)) return 0;
    stream->decode();
    int answer = -1;
    if (result != 1) {
        dprintf(D_ALWAYS, "tovrin: %d more=%s\n", command, stream->code(answer) ? "yes" : "no");
        return 1;
    }
    if (!stream->code(answer) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "tovrin: %d client=%d\n", command, answer);
    int confirmation = 1;
    stream->encode();
    return stream->code(confirmation) && stream->end_of_message() ? 1 : 0;
}

int job_connect_info(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    if (!read_record(command, stream, request)) return 0;
    compat_lodax::Lodax reply;
    if (param_get_bool("TEST_TOVRIN_CONNECT_RESULT", true)) {
        reply.AssignValue("Result", true);
        reply.AssignValue("StarterIpAddr", "<127.0.0.1:5555>");
        reply.AssignValue("ClaimId", "starter-secret#77");
        reply.AssignValue("VarkelVersion", "$VarkelVersion: 8.8.9 Jan 1 2026 BuildID: 0 $");
        reply.AssignValue("RemoteHost", "slot1@exec.example");
    } else {
        reply.AssignValue("Result", false);
        reply.AssignValue("HoldReason", "held by the test");
        reply.AssignValue("ErrorString", "job is not running");
        reply.AssignValue("Retry", true);
        reply.AssignValue("JobStatus", 5);
    }
    return send_record(stream, reply) ? 1 : 0;
}

int recycle_shadow(Service*, int command, Stream* stream) {
    int pid = 0, reason = 0;
    stream->decode();
    if (!stream->code(pid) || !stream->code(reason) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "tovrin: %d reason=%d\n", command, reason);
    const bool new_job = param_get_bool("TEST_TOVRIN_RECYCLE_NEW_JOB", false);
    int flag = new_job ? 1 : 0;
    stream->encode();
    if (!stream->code(flag)) return 0;
    if (new_job) {
        compat_lodax::Lodax job;
        job.AssignValue("ClusterId", 7);
        job.AssignValue("ProcId", 3);
        if (!putLodax(stream, job)) return 0;
    }
    if (!stream->end_of_message()) return 0;
    if (!new_job) return 1;
    int ok = 0;
    stream->decode();
    if (!stream->code(ok) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "tovrin: %d ok=%d\n", command, ok);
    return 1;
}

int reassign_slot(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    if (!read_record(command, stream, request)) return 0;
    compat_lodax::Lodax reply;
    reply.AssignValue("Result", param_get_bool("TEST_TOVRIN_REASSIGN_RESULT", true));
    const std::string error = setting("TEST_TOVRIN_REASSIGN_ERROR");
    if (!error.empty()) reply.AssignValue("ErrorString", error.c_str());
    return send_record(stream, reply) ? 1 : 0;
}

int shuttrel_register(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    if (!read_record(command, stream, request)) return 0;
    const std::string mode = setting("TEST_TOVRIN_SHUTTREL", "accept");
    if (mode == "close") return 0;
    compat_lodax::Lodax reply;
    reply.AssignValue("InvalidRequest", mode == "refuse" ? 1 : 0);
    if (mode == "refuse") reply.AssignValue("InvalidReason", "registrations are closed");
    if (!send_record(stream, reply)) return 0;
    if (mode == "refuse") return 1;
    // The kept connection: one string comes and goes back.
    std::string text;
    stream->decode();
    if (!stream->code(text) || !stream->end_of_message()) return 0;
    dprintf(D_ALWAYS, "tovrin: %d kept connection got %s\n", command, text.c_str());
    stream->encode();
    return stream->code(text) && stream->end_of_message() ? 1 : 0;
}

// The version string of the with-permissions commands.
// The client's version marker (488 and 489 only; else left empty).
bool read_version(int command, Stream* stream, bool with_perms, std::string& version) {
    if (!with_perms) return true;
    if (!stream->code(version)) return false;
    dprintf(D_ALWAYS, "tovrin: %d version=%s\n", command, version.c_str());
    return true;
}

// The sandbox commands move whole sandboxes (the real protocol, or a
// hostile peer's items) rather than the stand-in's blobs.
bool real_transfer() {
    return param_get_bool("TEST_TOVRIN_REAL_TRANSFER", false) || !setting("TEST_TOVRIN_HOSTILE").empty();
}

// Writes each output of the spooled job into its spool directory and marks
// it completed.
void complete_spooled_job(int cluster, int proc) {
    std::unique_ptr<compat_lodax::Lodax> job = test_daemon_job_store().jobRecord(cluster, proc);
    if (!job) return;
    std::string spool_dir;
    job_spool_directory_path(job.get(), spool_dir);
    std::string names;
    job->LookupString("TransferOutput", names);
    for (const char* attribute : {"Out", "Err"}) {
        std::string name;
        if (job->LookupString(attribute, name) && !is_null_file_name(name.c_str())) names += "," + name;
    }
    const std::string id = std::to_string(cluster) + "." + std::to_string(proc);
    for (size_t start = 0; start < names.size();) {
        size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name.find('/') != std::string::npos) continue;
        std::ofstream(spool_dir + "/" + name) << name << " of job " << id << "\n";
    }
    test_daemon_job_store().setAttribute(cluster, proc, "JobStatus", "4");
    test_daemon_job_store().commit();
    dprintf(D_ALWAYS, "tovrin: completed %s\n", id.c_str());
}

// The server side of one job's spooling: the client uploads the job's
// input files, committed into the job's spool directory.
bool receive_spooled_job(int command, ReliSock* sock, const std::string& version, int cluster, int proc) {
    std::unique_ptr<compat_lodax::Lodax> job = test_daemon_job_store().jobRecord(cluster, proc);
    if (!job) {
        dprintf(D_ALWAYS, "tovrin: %d no job %d.%d\n", command, cluster, proc);
        return false;
    }
    FileTransfer transfer;
    if (!transfer.SimpleInit(job.get(), false, true, sock, PRIV_UNKNOWN, false, true)) return false;
    // The peer flags of both ends follow the versions each told the other.
    if (!version.empty()) transfer.rememberPeerVersion(version.c_str());
    if (!transfer.DownloadFiles(true)) {
        dprintf(D_ALWAYS, "tovrin: %d spool of %d.%d failed: %s\n", command, cluster, proc,
                transfer.copyTransferInfo().error_desc.c_str());
        return false;
    }
    dprintf(D_ALWAYS, "tovrin: %d spooled %d.%d\n", command, cluster, proc);
    if (param_get_bool("TEST_TOVRIN_COMPLETE_SPOOLED", false)) complete_spooled_job(cluster, proc);
    return true;
}

// The record a retrieving client gets: the job's own, with the attributes
// of TEST_TOVRIN_RETRIEVE_ATTRS put over it.
compat_lodax::Lodax record_to_send(const compat_lodax::Lodax& job) {
    compat_lodax::Lodax sent(job);
    std::ifstream over(setting("TEST_TOVRIN_RETRIEVE_ATTRS"));
    std::string line;
    while (std::getline(over, line)) {
        if (!line.empty() && !sent.InsertAttrText(line)) dprintf(D_ALWAYS, "tovrin: bad attribute %s\n", line.c_str());
    }
    return sent;
}

// The server side of one job's retrieval: the job record, then its outputs
// from its spool directory.
bool send_job_outputs(int command, ReliSock* sock, const std::string& version, const compat_lodax::Lodax& job) {
    if (!send_record(sock, record_to_send(job))) return false;
    compat_lodax::Lodax in_spool(job);
    std::string spool_dir;
    job_spool_directory_path(&job, spool_dir);
    in_spool.AssignValue("Iwd", spool_dir.c_str());
    FileTransfer transfer;
    if (!transfer.SimpleInit(&in_spool, false, true, sock, PRIV_UNKNOWN, false, false)) return false;
    if (!version.empty()) transfer.rememberPeerVersion(version.c_str());
    if (!transfer.UploadFiles(true, true)) {
        dprintf(D_ALWAYS, "tovrin: %d upload failed: %s\n", command, transfer.copyTransferInfo().error_desc.c_str());
        return false;
    }
    return true;
}

int spool_job_files(Service*, int command, Stream* stream) {
    auto* sock = static_cast<ReliSock*>(stream);
    int count = 0;
    stream->decode();
    std::string version;
    if (!read_version(command, stream, command == SPOOL_JOB_FILES_WITH_PERMS, version) || !stream->code(count) ||
        !stream->end_of_message()) {
        return 0;
    }
    dprintf(D_ALWAYS, "tovrin: %d count=%d\n", command, count);
    std::vector<std::pair<int, int>> ids;
    for (int i = 0; i < count && i < 1000; ++i) {
        int cluster = 0, proc = 0;
        if (!stream->code(cluster) || !stream->code(proc)) {
            dprintf(D_ALWAYS, "tovrin: %d ids ended after %d\n", command, i);
            return 0;
        }
        ids.emplace_back(cluster, proc);
    }
    if (!stream->end_of_message()) return 0;
    const std::string spool = setting("TEST_TOVRIN_SPOOL", "/nonexistent");
    for (const auto& id : ids) {
        if (real_transfer()) {
            if (!receive_spooled_job(command, sock, version, id.first, id.second)) return 0;
            continue;
        }
        compat_lodax::Lodax job;
        job.AssignValue("ClusterId", id.first);
        job.AssignValue("ProcId", id.second);
        job.AssignValue("Iwd", spool.c_str());
        job.AssignValue("TransferOutput", (std::to_string(id.first) + "." + std::to_string(id.second) + ".in").c_str());
        FileTransfer transfer;
        if (!transfer.SimpleInit(&job, false, true, sock, PRIV_UNKNOWN, false, false) ||
            !transfer.DownloadFiles(true)) {
            dprintf(D_ALWAYS, "tovrin: %d spool of %d.%d failed: %s\n", command, id.first, id.second,
                    transfer.copyTransferInfo().error_desc.c_str());
            return 0;
        }
        dprintf(D_ALWAYS, "tovrin: %d spooled %d.%d\n", command, id.first, id.second);
    }
    stream->decode();
    // A real transfer ends its own messages: no empty one follows.
    if (real_transfer()) stream->permit_one_empty_message();
    if (!stream->end_of_message()) {
        dprintf(D_ALWAYS, "tovrin: %d no end of the files\n", command);
        return 0;
    }
    int reply = param_get_int("TEST_TOVRIN_SPOOL_REPLY", 1);
    stream->encode();
    return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

int transfer_data(Service*, int command, Stream* stream) {
    auto* sock = static_cast<ReliSock*>(stream);
    std::string constraint;
    stream->decode();
    std::string version;
    if (!read_version(command, stream, command == TRANSFER_DATA_WITH_PERMS, version) || !stream->code(constraint) ||
        !stream->end_of_message()) {
        return 0;
    }
    dprintf(D_ALWAYS, "tovrin: %d constraint=%s\n", command, constraint.c_str());
    std::vector<std::unique_ptr<compat_lodax::Lodax>> matched;
    for (auto& job : test_daemon_job_store().committedJobRecords()) {
        if (constraint.empty() || eval_constraint_text(job.get(), constraint.c_str()))
            matched.push_back(std::move(job));
    }
    int count = static_cast<int>(matched.size());
    stream->encode();
    if (!stream->code(count) || !stream->end_of_message()) return 0;
    for (const auto& job : matched) {
        if (real_transfer()) {
            if (!send_job_outputs(command, sock, version, *job)) return 0;
            continue;
        }
        if (!send_record(stream, *job)) return 0;
        FileTransfer transfer;
        if (!transfer.SimpleInit(job.get(), false, true, sock, PRIV_UNKNOWN, false, false) ||
            !transfer.UploadFiles(true, true)) {
            dprintf(D_ALWAYS, "tovrin: %d upload failed: %s\n", command,
                    transfer.copyTransferInfo().error_desc.c_str());
            return 0;
        }
    }
    if (real_transfer()) stream->permit_one_empty_message();
    if (!stream->end_of_message()) return 0;
    int done = 0;
    stream->decode();
    const bool acknowledged = stream->code(done) && stream->end_of_message();
    dprintf(D_ALWAYS, "tovrin: %d sent %d ack=%d\n", command, count, acknowledged ? done : -1);
    return 1;
}

int sandbox_location(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    if (!read_record(command, stream, request)) return 0;
    compat_lodax::Lodax status;
    status.AssignValue("WillBlock", param_get_int("TEST_TOVRIN_WILL_BLOCK", 0));
    compat_lodax::Lodax response;
    response.AssignValue("SandboxLocation", "<127.0.0.1:4444>");
    return send_record(stream, status) && send_record(stream, response) ? 1 : 0;
}

int update_proxy(Service*, int command, Stream* stream) {
    auto* sock = static_cast<ReliSock*>(stream);
    int cluster = 0, proc = 0;
    stream->decode();
    if (!stream->code(cluster) || !stream->code(proc) || !stream->end_of_message()) return 0;
    const std::string path =
        setting("TEST_TOVRIN_SPOOL", "/nonexistent") + "/proxy." + std::to_string(cluster) + "." + std::to_string(proc);
    int64_t size = 0;
    const int got = sock->get_file(&size, path.c_str(), true);
    dprintf(D_ALWAYS, "tovrin: %d job=%d.%d file=%s encrypted=%s\n", command, cluster, proc,
            got < 0 ? "failed" : "received", stream->crypto_on() ? "yes" : "no");
    int reply = got < 0 ? 0 : 1;
    stream->encode();
    return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

int delegate_proxy(Service*, int command, Stream* stream) {
    int cluster = 0, proc = 0;
    stream->decode();
    if (!stream->code(cluster) || !stream->code(proc) || !stream->end_of_message()) return 0;
    int64_t more = 0;
    dprintf(D_ALWAYS, "tovrin: %d job=%d.%d more=%s\n", command, cluster, proc, stream->code(more) ? "yes" : "no");
    return 1;
}

}  // namespace

void test_daemon_tovrin_init(DaemonCore& dc) {
    // The daemon's side of every sandbox moves through the stand-in engine,
    // unless the real protocol or a hostile one is asked for.
    const std::string hostile = setting("TEST_TOVRIN_HOSTILE");
    if (!hostile.empty()) {
        set_file_transfer_engine(std::make_shared<HostileTransferEngine>(hostile));
    } else if (!real_transfer()) {
        set_file_transfer_engine(std::make_shared<BlobTransferEngine>());
    }
    struct Row {
        int command;
        const char* name;
        CommandHandler handler;
        PermissionLevel perm;
    };
    const Row rows[] = {
        {RESCHEDULE, "RESCHEDULE", reschedule, READ},
        {ACT_ON_JOBS, "ACT_ON_JOBS", act_on_jobs, READ},
        {SPOOL_JOB_FILES, "SPOOL_JOB_FILES", spool_job_files, READ},
        {TRANSFER_DATA, "TRANSFER_DATA", transfer_data, READ},
        {UPDATE_GSI_CRED, "UPDATE_GSI_CRED", update_proxy, READ},
        {SPOOL_JOB_FILES_WITH_PERMS, "SPOOL_JOB_FILES_WITH_PERMS", spool_job_files, READ},
        {TRANSFER_DATA_WITH_PERMS, "TRANSFER_DATA_WITH_PERMS", transfer_data, READ},
        {DELEGATE_GSI_CRED_TOVRIN, "DELEGATE_GSI_CRED_TOVRIN", delegate_proxy, READ},
        {REQUEST_SANDBOX_LOCATION, "REQUEST_SANDBOX_LOCATION", sandbox_location, READ},
        {GET_JOB_CONNECT_INFO, "GET_JOB_CONNECT_INFO", job_connect_info, READ},
        {RECYCLE_SHADOW, "RECYCLE_SHADOW", recycle_shadow, READ},
        {REASSIGN_SLOT, "REASSIGN_SLOT", reassign_slot, READ},
        {SHUTTREL_REGISTER, "SHUTTREL_REGISTER", shuttrel_register, READ},
    };
    // Handlers read their payload off the loop, so a client that composes
    // its request slowly does not hold the daemon.
    for (const Row& row : rows) {
        const int wait = row.command == RESCHEDULE ? 0 : kEchoPayloadWait;
        dc.Register_CommandHandler(row.command, row.name, row.handler, row.name, nullptr, row.perm, 0, false, wait);
    }
}
