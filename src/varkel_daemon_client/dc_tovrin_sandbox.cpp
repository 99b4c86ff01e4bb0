// The job-queue daemon's commands that move files: input sandboxes to the
// spool, output sandboxes back, the sandbox location, and a job's proxy by
// delegation or by copy (see dc_tovrin.h).  The files themselves go through
// FileTransfer on the command's connection.
//
// The sandbox version rule: a daemon known to be older than 6.7.7 gets the
// plain commands; any other (newer, or of unknown version) the
// with-permissions commands, which open with this program's version text.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

// Seconds for the socket's waits in these commands; requestSandbox raises the limit to
// kBlockingTimeout (1200 seconds, 20 minutes) only after the daemon's status record says that its
// answer will take long.
constexpr int kSandboxTimeout = 20;
constexpr int kBlockingTimeout = 1200;
// The one protocol value requestSandbox accepts; it refuses others before it opens a connection.
constexpr int kOnlyProtocol = 1;

// Callers may pass no error stack, so the null check sits here; messages with numbers in them call
// pushEntryf behind a check of their own. The codes follow the stage that failed: 1 for bad
// arguments or records, 6001 for connecting, 6002 for ending a message, 6003 for sending, 6004 for
// receiving, and 7001 to 7003 for the file transfer.
void push_sandbox_error(ErrorStack* errstack, const char* subsystem, int code, const char* text) {
    if (errstack) errstack->pushEntry(subsystem, code, text);
}

// "SUBMIT_X" also appears as X: the job's own paths on the submit side
// replace the daemon's.
void apply_submit_names(compat_lodax::Lodax& job) {
    // The names are gathered first and copied after the scan, because copying adds or replaces
    // attributes in the very record being scanned. They are kept as std::string so that they don't
    // depend on the scan's own pointers.
    std::vector<std::string> names;
    job.RestartAttributeScan();
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    while (job.NextAttribute(name, expr)) {
        // The prefix matches in either case. A name that is just the seven characters of the
        // prefix is skipped, since it would leave an empty target name.
        if (strncasecmp(name, "SUBMIT_", 7) == 0 && name[7] != '\0') names.emplace_back(name);
    }
    // Target first, source second: for SUBMIT_Iwd, skipping 7 characters gives Iwd, which then
    // takes the value of SUBMIT_Iwd.
    for (const std::string& submit_name : names) job.CopyAttributeFrom(submit_name.c_str() + 7, submit_name.c_str());
}

// The job id of record `index`; false (logged and pushed) when a part is
// missing.  The callers' log lines differ in their prefixes only.
bool job_id_of(compat_lodax::Lodax* const* jobs, int index, const char* subsystem, const char* cluster_prefix,
               const char* proc_prefix, int& cluster, int& proc, ErrorStack* errstack) {
    // A null record is reported in the same way as one without a cluster id, so callers get a
    // false instead of a crash. The array itself is not checked and must hold more than `index`
    // entries.
    if (!jobs[index] || !jobs[index]->LookupIntValue("ClusterId", cluster)) {
        dprintf(D_ALWAYS, "%s: Job ad %d did not have a cluster id\n", cluster_prefix, index);
        if (errstack) errstack->pushEntryf(subsystem, 1, "Job ad %d did not have a cluster id", index);
        return false;
    }
    // By now `cluster` has been written, so on a false return the two outputs must not be used as
    // a job id.
    if (!jobs[index]->LookupIntValue("ProcId", proc)) {
        dprintf(D_ALWAYS, "%s: Job ad %d did not have a proc id\n", proc_prefix, index);
        if (errstack) errstack->pushEntryf(subsystem, 1, "Job ad %d did not have a proc id", index);
        return false;
    }
    return true;
}

// Gives error texts a number even when the attribute is missing: a record with ClusterId 12 and no
// ProcId is named as job 12.-1. It is not meant for ids that go to the daemon; job_id_of, which
// fails on a missing part, serves there.
int job_int(const compat_lodax::Lodax& job, const char* name) {
    int value = -1;
    return job.LookupIntValue(name, value) ? value : -1;
}

}  // namespace

bool DCTovrin::sandboxWithPermissions() {
    const char* known = version();
    if (!known) return true;
    VersionStamp self;
    VersionStamp theirs;
    if (!self.parseVersionText(known, theirs)) return true;
    return theirs.builtSinceVersion(6, 7, 7);
}

// Fills version_ from the connection's peer once; a version already held is kept. Failing to learn
// it is logged and does not stop the command.
void DCTovrin::learnVersion(ReliSock& sock) {
    if (version_.get()) return;
    const VersionStamp* peer = sock.peer_version();
    // versionText hands over a C string that this method must release with free. It is released
    // right after set, so nothing may keep using the pointer.
    char* text = peer ? peer->versionText() : nullptr;
    if (text) {
        version_.set(text);
        free(text);
        return;
    }
    dprintf(D_ALWAYS, "Unable to determine tovrin version for file transfer\n");
}

// ---------------------------------------------------------------- output sandboxes

bool DCTovrin::receiveJobSandbox(const char* constraint, ErrorStack* errstack, int* count) {
    // Fetches the output files of the jobs that match the constraint, all on one connection: the
    // constraint goes out, a job count comes back, then for each job its record followed by its
    // files, and last an acknowledgement goes out. Both sides share one stream, so a step left out
    // or moved would make the next read take the wrong data.
    static const char* const where = "DCTovrin::receiveJobSandbox";
    // Zeroed before anything can fail and set again only at the end, so a caller sees 0 after a
    // failure even when some jobs were already downloaded.
    if (count) *count = 0;
    // Chosen once and kept for the whole call: the command number, the leading version text and
    // rememberPeerVersion must agree with one another.
    const bool with_perms = sandboxWithPermissions();
    ReliSock sock;
    sock.timeout(kSandboxTimeout);
    // checkAddr comes first, so no connection is tried without a usable address. The address may
    // still be null in the messages, hence or_null.
    if (!checkAddr() || !connectSocket(&sock, 0, nullptr, false)) {
        dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: Failed to connect to tovrin (%s)\n", or_null(addr()));
        push_sandbox_error(errstack, where, 6001, "Failed to connect to tovrin");
        return false;
    }
    // startCommand and ensureAuthenticated are given the error stack themselves, so their failures
    // are only logged here and not pushed a second time.
    if (!startCommand(with_perms ? TRANSFER_DATA_WITH_PERMS : TRANSFER_DATA, &sock, 0, errstack)) {
        dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: Failed to send command (%s) to the tovrin\n",
                with_perms ? "TRANSFER_DATA_WITH_PERMS" : "TRANSFER_DATA");
        return false;
    }
    if (!ensureAuthenticated(&sock, errstack)) {
        dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: authentication failure: %s\n",
                errstack ? errstack->joinedText().c_str() : "");
        return false;
    }
    // The command has already gone out at this point, so a version learned here cannot change
    // with_perms for this call.
    learnVersion(sock);
    sock.encode();
    // Only the with-permissions command opens with the version text; sent after the plain command,
    // it would stand where the daemon expects the constraint.
    if (with_perms && !sock.put(VarkelVersion())) {
        dprintf(D_ALWAYS, "DCTovrin:receiveJobSandbox: Can't send version string to the tovrin\n");
        push_sandbox_error(errstack, where, 6003, "Can't send version string to the tovrin");
        return false;
    }
    // A null constraint goes as an empty text, so that the message has the same items in either
    // case.
    if (!sock.put(constraint ? constraint : "")) {
        dprintf(D_ALWAYS, "DCTovrin:receiveJobSandbox: Can't send JobAdsArrayLen to the tovrin\n");
        push_sandbox_error(errstack, where, 6003, "Can't send JobAdsArrayLen to the tovrin");
        return false;
    }
    std::string text;
    if (!sock.end_of_message()) {
        string_printf(text,
                      "Can't send initial message (version + constraint) to tovrin (%s), probably an authorization "
                      "failure",
                      or_null(addr()));
        dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: %s\n", text.c_str());
        push_sandbox_error(errstack, where, 6002, text.c_str());
        return false;
    }
    sock.decode();
    int jobs = 0;
    // code() works in both directions: after decode() it fills `jobs`, while after encode() the
    // same call sends its argument. Swapping the mode calls would turn reads into writes.
    if (!sock.code(jobs)) {
        string_printf(text, "Can't receive JobAdsArrayLen from the tovrin (%s)", or_null(addr()));
        dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: %s\n", text.c_str());
        push_sandbox_error(errstack, where, 6004, text.c_str());
        return false;
    }
    sock.end_of_message();
    dprintf(D_FULLDEBUG, "DCTovrin:receiveJobSandbox: %d jobs matched my constraint (%s)\n", jobs, or_null(constraint));
    // With a count of 0 the loop is skipped, the acknowledgement still goes out and the call
    // succeeds. A failure on one job ends the whole call, because the rest of the stream can no
    // longer be matched to jobs; files fetched for earlier jobs are not removed here.
    for (int i = 0; i < jobs; ++i) {
        // A fresh record for each round, so that no attribute of one job carries over to the next.
        compat_lodax::Lodax job;
        if (!getLodax(&sock, job)) {
            string_printf(text, "Can't receive job ad %d from the tovrin", i);
            dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: %s\n", text.c_str());
            push_sandbox_error(errstack, where, 6004, text.c_str());
            return false;
        }
        sock.end_of_message();
        // Must come before SimpleInit and InitDownloadFilenameRemaps, which are both given this
        // record: otherwise they would work with the daemon's paths instead of the submit side's.
        apply_submit_names(job);
        FileTransfer transfer;
        if (!transfer.SimpleInit(&job, false, false, &sock, PRIV_UNKNOWN, true, false)) {
            if (errstack) {
                errstack->pushEntryf(where, 7001, "File transfer initialization failed for target job %d.%d",
                                     job_int(job, "ClusterId"), job_int(job, "ProcId"));
            }
            return false;
        }
        if (!transfer.InitDownloadFilenameRemaps(&job)) return false;
        if (with_perms) transfer.rememberPeerVersion(version());
        if (!transfer.DownloadFiles(true)) {
            if (errstack) {
                errstack->pushEntryf(where, 7003, "File transfer failed for target job %d.%d: %s",
                                     job_int(job, "ClusterId"), job_int(job, "ProcId"),
                                     transfer.copyTransferInfo().error_desc.c_str());
            }
            return false;
        }
    }
    // The files are here; the daemon's bookkeeping of the fetch is its own.
    // The acknowledgement goes whether or not the daemon ended a message
    // after the last transfer (a daemon may end it with nothing in it).
    sock.decode();
    sock.end_of_message();
    sock.encode();
    int done = 1;
    // A failure here is only logged: the files have already been downloaded, so the caller still
    // gets true.
    if (!sock.code(done) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "DCTovrin::receiveJobSandbox: the final acknowledgement to the tovrin failed\n");
    }
    if (count) *count = jobs;
    return true;
}

// ---------------------------------------------------------------- input sandboxes

bool DCTovrin::spoolJobFiles(int count, compat_lodax::Lodax** jobs, ErrorStack* errstack) {
    // Sends the input files of `count` jobs on one connection in three parts: the count (after the
    // version text, if used), then the job ids in one message, then each job's files in the same
    // array order. Unlike receiveJobSandbox, the result rests on the daemon's final answer.
    static const char* const where = "DCTovrin::spoolJobFiles";
    const bool with_perms = sandboxWithPermissions();
    std::string text;
    ReliSock sock;
    sock.timeout(kSandboxTimeout);
    if (!checkAddr() || !connectSocket(&sock, 0, nullptr, false)) {
        string_printf(text, "Failed to connect to tovrin (%s)", or_null(addr()));
        dprintf(D_ALWAYS, "DCTovrin::spoolJobFiles: %s\n", text.c_str());
        push_sandbox_error(errstack, where, 6001, text.c_str());
        return false;
    }
    if (!startCommand(with_perms ? SPOOL_JOB_FILES_WITH_PERMS : SPOOL_JOB_FILES, &sock, 0, errstack)) {
        dprintf(D_ALWAYS, "DCTovrin::spoolJobFiles: Failed to send command (%s) to the tovrin (%s)\n",
                with_perms ? "SPOOL_JOB_FILES_WITH_PERMS" : "SPOOL_JOB_FILES", or_null(addr()));
        return false;
    }
    if (!ensureAuthenticated(&sock, errstack)) {
        dprintf(D_ALWAYS, "DCTovrin: authentication failure: %s\n", errstack ? errstack->joinedText().c_str() : "");
        return false;
    }
    learnVersion(sock);
    sock.encode();
    if (with_perms && !sock.put(VarkelVersion())) {
        dprintf(D_ALWAYS, "DCTovrin:spoolJobFiles: Can't send version string to the tovrin\n");
        push_sandbox_error(errstack, where, 6003, "Can't send version string to the tovrin");
        return false;
    }
    // The number of id pairs is announced before the ids. For jobs 12.0 and 12.1 the first message
    // carries 2, and the second carries 12, 0, 12, 1.
    if (!sock.code(count)) {
        dprintf(D_ALWAYS, "DCTovrin:spoolJobFiles: Can't send JobAdsArrayLen to the tovrin\n");
        push_sandbox_error(errstack, where, 6003, "Can't send JobAdsArrayLen to the tovrin");
        return false;
    }
    if (!sock.end_of_message()) {
        string_printf(text,
                      "Can't send initial message (version + count) to tovrin (%s), probably an authorization failure",
                      or_null(addr()));
        dprintf(D_ALWAYS, "DCTovrin:spoolJobFiles: %s\n", text.c_str());
        push_sandbox_error(errstack, where, 6002, text.c_str());
        return false;
    }
    for (int i = 0; i < count; ++i) {
        int cluster = 0, proc = 0;
        // job_id_of also refuses a null record, which the upload loop relies on when it uses
        // jobs[i] without a check. A record without an id gives up the call after the count has
        // gone out; the local socket is destroyed on return, so the half-built id message is not
        // continued.
        if (!job_id_of(jobs, i, where, "DCTovrin:spoolJobFiles", "DCTovrin:spoolJobFiles", cluster, proc, errstack)) {
            return false;
        }
        if (!sock.code(cluster) || !sock.code(proc)) break;
    }
    if (!sock.end_of_message()) {
        string_printf(text, "Failed while sending job ids to tovrin (%s)", or_null(addr()));
        dprintf(D_ALWAYS, "DCTovrin:spoolJobFiles: %s\n", text.c_str());
        push_sandbox_error(errstack, where, 6002, text.c_str());
        return false;
    }
    // The ids are not sent again with the files, so this loop must keep the order of the one
    // above. The first failed upload ends the call without asking for the daemon's verdict.
    for (int i = 0; i < count; ++i) {
        FileTransfer transfer;
        if (!transfer.SimpleInit(jobs[i], false, false, &sock, PRIV_UNKNOWN, false, true)) {
            if (errstack) {
                errstack->pushEntryf(where, 7001, "File transfer initialization failed for target job %d.%d",
                                     job_int(*jobs[i], "ClusterId"), job_int(*jobs[i], "ProcId"));
            }
            return false;
        }
        if (with_perms) transfer.rememberPeerVersion(version());
        if (!transfer.UploadFiles(true, false)) {
            if (errstack) {
                errstack->pushEntryf(where, 7002, "File transfer failed for target job %d.%d: %s",
                                     job_int(*jobs[i], "ClusterId"), job_int(*jobs[i], "ProcId"),
                                     transfer.copyTransferInfo().error_desc.c_str());
            }
            return false;
        }
    }
    sock.encode();
    // A failure is only logged, since the daemon's answer read below decides the result.
    if (!sock.end_of_message()) dprintf(D_ALWAYS, "DCTovrin:spoolJobFiles: the end of the files failed to send\n");
    sock.decode();
    // Starts at 0 so that an answer that never arrives counts as a refusal; only 1 means that the
    // daemon took the files.
    int reply = 0;
    if (!sock.code(reply) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "DCTovrin:spoolJobFiles: no final acknowledgement from the tovrin\n");
    }
    return reply == 1;
}

// ---------------------------------------------------------------- sandbox location

bool DCTovrin::requestSandboxLocation(int direction, const char* constraint, int protocol,
                                      compat_lodax::Lodax* response, ErrorStack* errstack) {
    // The two overloads differ only in how they name the jobs: HasConstraint true goes with a
    // Constraint text, false with a JobIDList. Both leave the protocol check and the whole
    // conversation to requestSandbox.
    compat_lodax::Lodax request;
    request.AssignValue("TransferDirection", direction);
    request.AssignValue("PeerVersion", VarkelVersion());
    request.AssignValue("HasConstraint", true);
    request.AssignValue("Constraint", constraint ? constraint : "");
    return requestSandbox(request, protocol, response, errstack);
}

bool DCTovrin::requestSandboxLocation(int direction, int count, compat_lodax::Lodax** jobs, int protocol,
                                      compat_lodax::Lodax* response, ErrorStack* errstack) {
    static const char* const where = "DCTovrin::requestSandboxLocation";
    compat_lodax::Lodax request;
    request.AssignValue("TransferDirection", direction);
    request.AssignValue("PeerVersion", VarkelVersion());
    request.AssignValue("HasConstraint", false);
    std::string ids;
    // A single record without a full id refuses the whole request, before a connection is made.
    for (int i = 0; i < count; ++i) {
        int cluster = 0, proc = 0;
        if (!job_id_of(jobs, i, where, "DCTovrin:requestSandboxLocation", "DCTovrin:requestSandboxLocation()", cluster,
                       proc, errstack)) {
            return false;
        }
        // The comma goes before each id but the first, so jobs 12.0 and 12.1 give "12.0,12.1" with
        // nothing trailing.
        string_append_printf(ids, "%s%d.%d", i ? "," : "", cluster, proc);
    }
    request.AssignValue("JobIDList", ids.c_str());
    return requestSandbox(request, protocol, response, errstack);
}

bool DCTovrin::requestSandbox(compat_lodax::Lodax& request, int protocol, compat_lodax::Lodax* response,
                              ErrorStack* errstack) {
    // Errors carry the name of the method the caller used, not of this shared helper.
    static const char* const where = "DCTovrin::requestSandboxLocation";
    if (protocol != kOnlyProtocol) {
        dprintf(D_ALWAYS,
                "DCTovrin::requestSandboxLocation(): Can't make a request for a sandbox with an unknown file "
                "transfer protocol!");
        push_sandbox_error(errstack, where, 1, "Unknown file transfer protocol");
        return false;
    }
    // Added here for both overloads, which is why `request` is taken by a reference that can be
    // changed.
    request.AssignValue("FileTransferProtocol", kOnlyProtocol);
    ReliSock sock;
    sock.timeout(kSandboxTimeout);
    if (!checkAddr() || !connectSocket(&sock, 0, nullptr, false)) {
        dprintf(D_ALWAYS, "DCTovrin::requestSandboxLocation(): Failed to connect to tovrin (%s)\n", or_null(addr()));
        push_sandbox_error(errstack, where, 6001, "Failed to connect to tovrin");
        return false;
    }
    if (!startCommand(REQUEST_SANDBOX_LOCATION, &sock, 0, errstack)) {
        dprintf(D_ALWAYS,
                "DCTovrin::requestSandboxLocation(): Failed to send command (REQUEST_SANDBOX_LOCATION) to tovrin "
                "(%s)\n",
                or_null(addr()));
        return false;
    }
    if (!ensureAuthenticated(&sock, errstack)) {
        dprintf(D_ALWAYS, "DCTovrin: authentication failure: %s\n", errstack ? errstack->joinedText().c_str() : "");
        return false;
    }
    dprintf(D_ALWAYS, "Sending request ad.\n");
    sock.encode();
    if (!putLodax(&sock, request)) {
        dprintf(D_ALWAYS, "DCTovrin:requestSandboxLocation(): Can't send reqad to the tovrin\n");
        push_sandbox_error(errstack, where, 6003, "Can't send reqad to the tovrin");
        return false;
    }
    sock.end_of_message();
    dprintf(D_ALWAYS, "Receiving status ad.\n");
    sock.decode();
    compat_lodax::Lodax status;
    // The daemon answers with two records in turn: first a status that tells how long to wait,
    // then the response itself. The status has to be read even if its content were of no interest,
    // or it would be taken for the response.
    if (!getLodax(&sock, status)) {
        dprintf(D_ALWAYS, "Tovrin closed connection to me. Aborting sandbox submission.\n");
        push_sandbox_error(errstack, where, 6004, "Tovrin closed connection");
        return false;
    }
    sock.end_of_message();
    // A status without WillBlock leaves this at 0, which keeps the 20-second limit.
    int will_block = 0;
    status.LookupIntValue("WillBlock", will_block);
    dprintf(D_ALWAYS, "Client will %s\n", will_block == 1 ? "block" : "not block");
    // Has to be set before the response is read, since that read is the long wait. With WillBlock
    // at 1 the limit goes from 20 to 1200 seconds.
    if (will_block == 1) sock.timeout(kBlockingTimeout);
    dprintf(D_ALWAYS, "Receiving response ad.\n");
    compat_lodax::Lodax ignored;
    // A caller may pass no response record, but the daemon's record must still be taken off the
    // stream, so it goes into `ignored`. A true result says only that a record arrived; its
    // content is not examined here, so the caller has to look for a refusal in it.
    if (!getLodax(&sock, response ? *response : ignored)) {
        dprintf(D_ALWAYS, "DCTovrin:requestSandboxLocation(): Can't receive response ad from the tovrin\n");
        push_sandbox_error(errstack, where, 6004, "Can't receive response ad from the tovrin");
        return false;
    }
    sock.end_of_message();
    return true;
}

// ---------------------------------------------------------------- proxy credentials

bool DCTovrin::delegateGSIcredential(int cluster, int proc, const char* path, time_t expiration_time,
                                     time_t* result_expiration_time, ErrorStack* errstack) {
    // Only the delegating command uses the two expiration arguments; they are passed on to
    // put_x509_delegation.
    return sendProxy(DELEGATE_GSI_CRED_TOVRIN, cluster, proc, path, expiration_time, result_expiration_time, errstack);
}

bool DCTovrin::updateGSIcredential(int cluster, int proc, const char* path, ErrorStack* errstack) {
    // The 0 and the null fill the expiration arguments, which sendProxy does not read when it
    // copies the file.
    return sendProxy(UPDATE_GSI_CRED, cluster, proc, path, 0, nullptr, errstack);
}

// Both commands: the job id, then the proxy (delegated or copied), then the
// daemon's verdict.  A copy travels only on an encrypting stream.
bool DCTovrin::sendProxy(int command, int cluster, int proc, const char* path, time_t expiration_time,
                         time_t* result_expiration_time, ErrorStack* errstack) {
    // The command number alone selects the path: whether encryption is demanded, how the proxy is
    // sent and which names appear in messages. A command other than the delegating one is handled
    // as a copy.
    const bool delegating = command == DELEGATE_GSI_CRED_TOVRIN;
    const char* where = delegating ? "DCTovrin::delegateGSIcredential" : "DCTovrin::updateGSIcredential";
    // The two messages differ in their separators, as the log has them.
    const char* log_where = delegating ? "DCTovrin::delegateGSIcredential" : "DCTovrin:updateGSIcredential";
    // The lowest job id accepted is 1.0. Unlike the other commands here, this one requires an
    // error stack, because the failure paths below call joinedText on it without a check;
    // push_sandbox_error copes with the case where it is the missing argument.
    if (cluster < 1 || proc < 0 || !path || !errstack) {
        dprintf(D_FULLDEBUG, "%s: bad parameters\n", where);
        push_sandbox_error(errstack, where, 1, "bad parameters");
        return false;
    }
    ReliSock sock;
    sock.timeout(kSandboxTimeout);
    if (!checkAddr() || !connectSocket(&sock, 0, nullptr, false)) {
        dprintf(D_ALWAYS, "%s: Failed to connect to tovrin (%s)\n", where, or_null(addr()));
        push_sandbox_error(errstack, where, 6001, "Failed to connect to tovrin");
        return false;
    }
    if (!startCommand(command, &sock, 0, errstack)) {
        dprintf(D_ALWAYS, "%s: Failed send command to the tovrin: %s\n", where, errstack->joinedText().c_str());
        return false;
    }
    if (!ensureAuthenticated(&sock, errstack)) {
        dprintf(D_ALWAYS, "%s authentication failure: %s\n", log_where, errstack->joinedText().c_str());
        return false;
    }
    // Checked after authentication and before the job id or the proxy is put on the stream, so a
    // refused copy sends neither. Delegation is exempt from this check.
    if (!delegating && !sock.crypto_on()) {
        dprintf(D_ALWAYS, "%s: Cannot send proxy: channel does not have encryption enabled\n", where);
        push_sandbox_error(errstack, where, 6003, "Cannot send proxy: channel does not have encryption enabled");
        return false;
    }
    sock.encode();
    if (!sock.code(cluster) || !sock.code(proc) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "%s: Can't send jobid to the tovrin, probably an authorization failure\n", log_where);
        push_sandbox_error(errstack, where, 6003, "Can't send jobid to the tovrin, probably an authorization failure");
        return false;
    }
    int64_t size = 0;
    // Both calls report failure with a negative result. `size` is filled by either, but only the
    // copy's log line uses it.
    if (delegating) {
        if (sock.put_x509_delegation(&size, path, expiration_time, result_expiration_time) < 0) {
            dprintf(D_ALWAYS, "DCTovrin::delegateGSIcredential failed to send proxy file %s\n", path);
            push_sandbox_error(errstack, where, 6003, "Failed to send proxy file");
            return false;
        }
    } else if (sock.put_file(&size, path, 0, -1) < 0) {
        dprintf(D_ALWAYS, "DCTovrin:updateGSIcredential failed to send proxy file %s (size=%ld)\n", path,
                static_cast<long>(size));
        push_sandbox_error(errstack, where, 6003, "Failed to send proxy file");
        return false;
    }
    sock.decode();
    int reply = 0;
    // Reset after a failed read, so that a value left behind by that read cannot pass for the
    // daemon's 1.
    if (!sock.code(reply)) reply = 0;
    sock.end_of_message();
    return reply == 1;
}
