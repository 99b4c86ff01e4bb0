// The test daemon's file-transfer server, on with TEST_FILE_TRANSFER=true:
// at start-up one server FileTransfer is set up (Init) for a job whose Iwd
// is TEST_FILE_TRANSFER_IWD and whose output list is "out"; its transfer key
// and address go, one a line, to TEST_FILE_TRANSFER_CONTACT_FILE.  Commands
// 61000 and 61001 then run threaded transfers (TEST_FILE_TRANSFER_BLOCKING
// =true: blocking ones).  They speak the real protocol unless
// TEST_FILE_TRANSFER_SCRIPTED=true installs a scripted engine:
//   TEST_FILE_TRANSFER_BYTES, _FAIL, _TRY_AGAIN (default true), _HOLD_CODE,
//   _HOLD_SUBCODE, _ERROR, _SPOOLED give its result;
// or TEST_FILE_TRANSFER_HOSTILE names a script of crafted items that the
// server sends a downloading client (hostile_transfer.h).
// TEST_FILE_TRANSFER_JOB_FILE names a file of further attributes of the job
// record, one "Name = value" a line; TEST_FILE_TRANSFER_QUEUE_CONTACT is the
// server's transfer-queue contact ("limit=upload,download;addr=<contact>");
// TEST_FILE_TRANSFER_PEER_VERSION the client's version, "M.m.s" (default
// this build's).
// Every notification logs "file-transfer: status <n>"; one after the
// transfer stopped running also logs "file-transfer: done type=...
// success=... bytes=... try_again=... hold=<code>/<subcode> error='...'
// spooled='...'" (the reaper's last one holds the final result).  With
// TEST_FILE_TRANSFER_ORPHAN=true a second object also starts a threaded
// upload that has no connection, whose worker ends without a report.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "peers/hostile_transfer.h"
#include "peers/scripted_transfer.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/dc_transfer_queue.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

std::string setting(const char* name, const char* fallback = "") {
    std::string value;
    return param_get_string(value, name) ? value : fallback;
}

int log_transfer(FileTransfer* transfer) {
    const FileTransferInfo info = transfer->copyTransferInfo();
    dprintf(D_ALWAYS, "file-transfer: status %d\n", info.xfer_status);
    if (info.in_progress) return 0;
    dprintf(D_ALWAYS,
            "file-transfer: done type=%d success=%d bytes=%lld try_again=%d hold=%d/%d error='%s' spooled='%s'\n",
            info.type, info.success ? 1 : 0, static_cast<long long>(info.bytes), info.try_again ? 1 : 0, info.hold_code,
            info.hold_subcode, info.error_desc.c_str(), info.spooled_files.c_str());
    return 0;
}

int no_reaper(Service*, int, int) { return 0; }

void install_scripted_engine() {
    TransferScript script;
    script.bytes = param_get_int("TEST_FILE_TRANSFER_BYTES", 0);
    script.fail = param_get_bool("TEST_FILE_TRANSFER_FAIL", false);
    script.try_again = param_get_bool("TEST_FILE_TRANSFER_TRY_AGAIN", true);
    script.hold_code = param_get_int("TEST_FILE_TRANSFER_HOLD_CODE", 0);
    script.hold_subcode = param_get_int("TEST_FILE_TRANSFER_HOLD_SUBCODE", 0);
    script.error = setting("TEST_FILE_TRANSFER_ERROR");
    script.spooled = setting("TEST_FILE_TRANSFER_SPOOLED");
    set_file_transfer_engine(std::make_shared<ScriptedTransferEngine>(script));
}

compat_lodax::Lodax job_record() {
    compat_lodax::Lodax job;
    job.AssignValue("ClusterId", 1);
    job.AssignValue("ProcId", 0);
    job.AssignValue("Iwd", setting("TEST_FILE_TRANSFER_IWD", "/").c_str());
    job.AssignValue("TransferOutput", "out");
    std::ifstream more(setting("TEST_FILE_TRANSFER_JOB_FILE"));
    std::string line;
    while (std::getline(more, line)) {
        if (!line.empty() && !job.InsertAttrText(line)) {
            dprintf(D_ALWAYS, "file-transfer: bad attribute %s\n", line.c_str());
        }
    }
    return job;
}

}  // namespace

void test_daemon_file_transfer_init(DaemonCore& dc) {
    if (!param_get_bool("TEST_FILE_TRANSFER", false)) return;
    // Reaper 1 is a daemon's default one, which this daemon has not got.
    dc.Register_Reaper("default reaper", no_reaper, "no_reaper");
    // The job-queue role installed its stand-in engine: without a knob this
    // role speaks the real protocol.
    const std::string hostile = setting("TEST_FILE_TRANSFER_HOSTILE");
    if (!hostile.empty()) {
        set_file_transfer_engine(std::make_shared<HostileTransferEngine>(hostile));
    } else if (param_get_bool("TEST_FILE_TRANSFER_SCRIPTED", false)) {
        install_scripted_engine();
    } else {
        set_file_transfer_engine(nullptr);
    }
    FileTransfer::setServerBlocking(param_get_bool("TEST_FILE_TRANSFER_BLOCKING", false));

    // The server lives as long as the daemon.
    static compat_lodax::Lodax job = job_record();
    static FileTransfer server;
    if (!server.Init(&job, false, PRIV_UNKNOWN, true)) {
        dprintf(D_ALWAYS, "file-transfer: Init failed\n");
        return;
    }
    // The client's version, which a daemon learns from the job's records.
    const std::string peer_version = setting("TEST_FILE_TRANSFER_PEER_VERSION");
    server.rememberPeerVersion(peer_version.empty()
                                   ? VarkelVersion()
                                   : ("$VarkelVersion: " + peer_version + " Dec 15 2026 BuildID: 0 $").c_str());
    const std::string queue_contact = setting("TEST_FILE_TRANSFER_QUEUE_CONTACT");
    if (!queue_contact.empty()) {
        install_transfer_queue_gate_maker();
        server.setTransferQueueContact(queue_contact.c_str());
    }
    server.RegisterCallback(log_transfer, true);
    std::string key, address;
    job.LookupString("TransferKey", key);
    job.LookupString("TransferSocket", address);
    const std::string contact_file = setting("TEST_FILE_TRANSFER_CONTACT_FILE");
    const std::string written = contact_file + ".new";
    FILE* file = fopen(written.c_str(), "w");
    if (!file || fprintf(file, "%s\n%s\n", key.c_str(), address.c_str()) < 0 || fclose(file) != 0 ||
        rename(written.c_str(), contact_file.c_str()) != 0) {
        dprintf(D_ALWAYS, "file-transfer: cannot write %s\n", contact_file.c_str());
        return;
    }
    dprintf(D_ALWAYS, "file-transfer: serving at %s\n", address.c_str());

    if (param_get_bool("TEST_FILE_TRANSFER_ORPHAN", false)) {
        static compat_lodax::Lodax orphan_job = job_record();
        static FileTransfer orphan;
        orphan.SimpleInit(&orphan_job, false, true, nullptr, PRIV_UNKNOWN, false, false);
        orphan.RegisterCallback(log_transfer, true);
        if (!orphan.Upload(nullptr, false)) dprintf(D_ALWAYS, "file-transfer: orphan upload not started\n");
    }
}
