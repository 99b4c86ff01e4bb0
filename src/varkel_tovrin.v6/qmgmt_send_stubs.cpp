// The management connection and the operations with their field orders
// (see qmgmt_send_stubs.h).  Every operation codes its number from the
// current-operation slot; the reply rules live in qmgmt_wire.h.
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_types.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/network_failure.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_tovrin.v6/internal/qmgmt_wire.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list.h"

using namespace qmgmt_wire;

// Runs the client's end of the job-queue protocol over one socket held in a process-wide State. An
// operation codes its number and arguments onto that socket, then usually waits for a reply that
// common_reply or a reader of its own takes apart; a failed send or read ends in timed_out().
// QueueConnect has to come first, because the operations take no connection argument and find the
// socket through state(). QueueDisconnect commits if asked, announces the close and frees the
// socket. The handle type is empty because it carries nothing: callers just need a non-null
// pointer.
struct Qmgr_connection {};

namespace qmgmt_wire {
// Being local to the function, the object is built on first use, so the initialisation order of
// other source files does not matter.
State& state() {
    static State s;
    return s;
}

// False covers a missing socket, a timeout and a failed wait alike; errno is not set here, so
// callers follow a false with timed_out(). A message that is already ready skips the wait.
bool await_reply() {
    ReliSock* sock = state().sock;
    if (!sock) return false;
    if (sock->msgReady()) return true;
    const PeerWait waited = wait_readable_aside(sock->get_file_desc(), sock->timeout_value());
    if (waited == PeerWait::kTimedOut) {
        note_network_failure("read", sock->peer_text(),
                             "timed out after " + std::to_string(sock->timeout_value()) + " s");
    }
    return waited == PeerWait::kReady;
}
}  // namespace qmgmt_wire

namespace {

// Static storage keeps the handle's address valid after a disconnect; a later QueueConnect answers
// the same pointer.
Qmgr_connection the_token;

// Harmless without a connection, since deleting null does nothing. The current operation and the
// daemon's errno are left in place, so both can still be asked for after the drop.
void drop_connection() {
    State& s = state();
    delete s.sock;
    s.sock = nullptr;
    s.out_of_step = false;
}

// A new record read as the reply of a success; null otherwise.
compat_lodax::Lodax* record_reply() {
    // The smart pointer frees the record on a failed reply; release() passes it to the caller on
    // success.
    auto record = std::make_unique<compat_lodax::Lodax>();
    const int result = common_reply([&] { return getLodax(state().sock, *record); });
    return result < 0 ? nullptr : record.release();
}

// A text reply into a caller's pointer, set to null first and left null
// unless the whole reply arrived.
int text_reply(char** value) {
    char* text = nullptr;
    const int result = common_reply([&] { return state().sock->code(text) != 0; });
    // The reply can still fail after the text has been read, so whatever arrived is freed here.
    if (result < 0) {
        free(text);
        text = nullptr;
    }
    // A caller may pass null to learn just the result; the text then has no taker and is freed.
    if (value) {
        *value = text;
    } else {
        free(text);
    }
    return result;
}

// A failure has already deleted the socket when this returns, so the caller must leave without
// touching it. The errors are logged only when the caller gave no stack to find them in.
bool authenticate_connection(ErrorStack* caller_errors, ErrorStack& errors) {
    if (SecMan::authenticateSocket(state().sock, CLIENT_PERM, &errors)) return true;
    drop_connection();
    if (!caller_errors) dprintf(D_ALWAYS, "Authentication Error: %s\n", errors.joinedText().c_str());
    return false;
}

}  // namespace

// --- the connection ---------------------------------------------------------

Qmgr_connection* QueueConnect(const char* name, int timeout, bool read_only, ErrorStack* errstack,
                              const char* effective_owner) {
    State& s = state();
    if (s.sock) return nullptr;
    const int command = read_only ? QMGMT_READ_CMD : QMGMT_WRITE_CMD;
    ErrorStack local;
    ErrorStack& errors = errstack ? *errstack : local;

    Daemon tovrin(DAEMON_TOVRIN, name, nullptr);
    if (!tovrin.locate(LOCATE_FOR_LOOKUP)) {
        if (name) {
            dprintf(D_ALWAYS, "Can't find address of queue manager %s\n", name);
        } else {
            dprintf(D_ALWAYS, "Can't find address of local queue manager\n");
        }
        return nullptr;
    }
    // The cast holds because a reli_sock stream is what is asked for. From here on each failing
    // path must drop the connection, or the next QueueConnect would find a socket and answer null.
    s.sock = static_cast<ReliSock*>(tovrin.startCommand(command, Stream::reli_sock, timeout, &errors));
    if (!s.sock) {
        if (!errstack) dprintf(D_ALWAYS, "Can't connect to queue manager: %s\n", errors.joinedText().c_str());
        return nullptr;
    }
    if (!read_only && !s.sock->triedAuthentication() && !authenticate_connection(errstack, errors)) return nullptr;

    char* user = my_username();
    char* domain = current_user_domain();
    std::unique_ptr<char, decltype(&free)> user_owner(user, &free), domain_owner(domain, &free);
    // The name is not sent; having none is enough to give up the connection.
    if (!user) {
        dprintf(D_FULLDEBUG, "Failure getting my_username()\n");
        drop_connection();
        return nullptr;
    }
    if (read_only) {
        if (QueueInitReadOnlyConnection() < 0) {
            drop_connection();
            return nullptr;
        }
    } else if (!s.sock->triedAuthentication()) {
        // Reached by a read-write socket that still reports no authentication attempt. The init
        // request goes out first and authentication follows on the same socket; swapping them
        // would change what the daemon reads.
        if (QueueInitConnection() < 0) {
            drop_connection();
            return nullptr;
        }
        if (!authenticate_connection(errstack, errors)) return nullptr;
    }

    // A null or empty owner sends nothing, and the connection keeps the identity it has.
    if (effective_owner && *effective_owner && SetEffectiveOwner(effective_owner) != 0) {
        // Saved at once, because the logging, the error stack and the drop below may all change
        // errno.
        const int error = errno;
        if (errstack) {
            errstack->pushEntryf("Qmgmt", 4004, "SetEffectiveOwner(%s) failed with errno=%d: %s.", effective_owner,
                                 error, strerror(error));
        } else {
            dprintf(D_ALWAYS, "SetEffectiveOwner(%s) failed with errno=%d: %s.\n", effective_owner, error,
                    strerror(error));
        }
        drop_connection();
        return nullptr;
    }
    s.out_of_step = false;
    return &the_token;
}

bool QueueDisconnect(Qmgr_connection*, bool commit, ErrorStack* errstack) {
    if (!state().sock) return false;
    // Without a commit the result stays -1, so a plain disconnect answers false although nothing
    // went wrong. With one, the daemon's answer is awaited before the close is sent, and the
    // socket is freed whatever that answer was.
    const int result = commit ? QueueCommitTransaction(0, errstack) : -1;
    QueueCloseConnection();
    drop_connection();
    return result >= 0;
}

void qmgmt_drop_connection() { drop_connection(); }

bool qmgmt_connection_out_of_step() { return state().sock && state().out_of_step; }

// Afterwards the slot is empty, so the child can make a connection of its own with QueueConnect.
void qmgmt_forget_after_fork() {
    State& s = state();
    // The socket object stays unused: its teardown could write what the
    // parent's connection has not sent yet.
    if (s.sock) ::close(s.sock->get_file_desc());
    s = State{};
}

int qmgmt_current_operation() { return state().current_operation; }
int qmgmt_remote_errno() { return state().remote_errno; }
ReliSock* qmgmt_connection_socket() { return state().sock; }

void qmgmt_reset_for_tests() {
    // The drop must precede the assignment, which would otherwise overwrite the last pointer to
    // the socket.
    drop_connection();
    state() = State{};
}

// --- operations ---------------------------------------------------------------

int QueueInitConnection() { return start_request(QMGMT_INIT_CONNECTION) ? 0 : timed_out(); }

// Reads no reply: 0 says that the request was coded, not that the daemon accepted it.
int QueueInitReadOnlyConnection() { return start_request(QMGMT_INIT_READ_ONLY_CONNECTION) ? 0 : timed_out(); }

// Does not wait for an answer and leaves the local socket open; QueueDisconnect frees it right
// after.
int QueueCloseConnection() { return send_request(QMGMT_CLOSE_CONNECTION) ? 0 : timed_out(); }

int QueueCreateCluster() { return send_request(QMGMT_CREATE_CLUSTER) ? common_reply() : timed_out(); }

int QueueCreateProc(int cluster) { return send_request(QMGMT_CREATE_PROC, cluster) ? common_reply() : timed_out(); }

int QueueOp10004(int cluster) { return send_request(QMGMT_OP_10004, cluster) ? common_reply() : timed_out(); }

int QueueOp10005(int cluster, int proc) {
    return send_request(QMGMT_OP_10005, cluster, proc) ? common_reply() : timed_out();
}

// On the wire the value comes before the name, the reverse of the parameters. Zero flags choose
// 10006, which has no flags field; others choose 10027. For example, flags 3 (NonDurable and
// NoAck) send 10027 with a flags byte of 3 and return 0 at once.
int QueueSetAttribute(int cluster, int proc, const char* name, const char* value, SetAttributeFlags flags) {
    const bool sent = flags ? send_request(QMGMT_SET_ATTRIBUTE_FLAGGED, cluster, proc, value, name, flags)
                            : send_request(QMGMT_SET_ATTRIBUTE, cluster, proc, value, name);
    if (!sent) return timed_out();
    // The 0 means sent, not accepted. Waiting here would be for a reply that NoAck says not to
    // read.
    if (flags & kSetAttributeNoAck) return 0;
    return common_reply();
}

int QueueSetAttributeWhere(const char* constraint, const char* name, const char* value, SetAttributeFlags flags) {
    const bool sent = flags ? send_request(QMGMT_SET_ATTRIBUTE_WHERE_FLAGGED, constraint, value, name, flags)
                            : send_request(QMGMT_SET_ATTRIBUTE_WHERE, constraint, value, name);
    return sent ? common_reply() : timed_out();
}

// Takes its reply apart by hand because a record may follow the numbers: the result, an errno if
// the result is negative, an optional record, then the end of the message. The flags travel as an
// int here, not as the single byte of QueueSetAttribute.
int QueueCommitTransaction(SetAttributeFlags flags, ErrorStack* errstack) {
    const bool sent = flags ? send_request(QMGMT_COMMIT_TRANSACTION_FLAGGED, static_cast<int>(flags))
                            : send_request(QMGMT_COMMIT_TRANSACTION);
    if (!sent || !await_reply()) return timed_out();
    State& s = state();
    int result = -1;
    s.sock->decode();
    if (!s.sock->code(result)) return timed_out();
    // The errno field is present after a negative result alone; reading it after a success would
    // eat into the record or the end of the message.
    if (result < 0 && !s.sock->code(s.remote_errno)) return timed_out();
    std::unique_ptr<compat_lodax::Lodax> reply;
    // The record is optional, and the end of the message is what tells whether one was sent.
    if (!s.sock->at_end_of_message()) {
        reply = std::make_unique<compat_lodax::Lodax>();
        if (!getLodax(s.sock, *reply)) return timed_out();
    }
    if (result < 0) {
        std::string reason;
        if (reply && errstack && reply->LookupString("ErrorReason", reason)) {
            // Starts as the daemon's errno, so a lookup that writes nothing leaves that number in
            // the pushed entry.
            int code = s.remote_errno;
            reply->LookupIntValue("ErrorCode", code);
            errstack->pushEntry("TOVRIN", code, reason.c_str());
        }
        if (!s.sock->end_of_message()) return timed_out();
        // Set after the end of the message is read, so that the socket call cannot overwrite it.
        errno = s.remote_errno;
        return result;
    }
    std::string warning;
    // A warning is pushed with code 0 and does not change the result: the commit still counts as
    // done.
    if (reply && errstack && reply->LookupString("WarningReason", warning) && !warning.empty()) {
        errstack->pushEntry("TOVRIN", 0, warning.c_str());
    }
    if (!s.sock->end_of_message()) return timed_out();
    return result;
}

int QueueAbortTransaction() { return send_request(QMGMT_ABORT_TRANSACTION) ? common_reply() : timed_out(); }

namespace {

// 10008 and 10009: a number into the caller's variable on success only.
template <typename Number>
int get_number(int operation, int cluster, int proc, const char* name, Number* value) {
    if (!send_request(operation, cluster, proc, name)) return timed_out();
    // The type of the caller's pointer picks Number, and with it the form in which code() reads
    // the value. Reading into a local keeps a half-failed reply away from the caller's variable.
    Number read = 0;
    const int result = common_reply([&] { return state().sock->code(read) != 0; });
    if (result >= 0 && value) *value = read;
    return result;
}

}  // namespace

int QueueGetAttributeFloat(int cluster, int proc, const char* name, float* value) {
    return get_number(QMGMT_GET_ATTRIBUTE_FLOAT, cluster, proc, name, value);
}

int QueueGetAttributeInt(int cluster, int proc, const char* name, int* value) {
    return get_number(QMGMT_GET_ATTRIBUTE_INT, cluster, proc, name, value);
}

int QueueGetAttributeString(int cluster, int proc, const char* name, char** value) {
    // Cleared before sending, because text_reply does not run when the request fails.
    if (value) *value = nullptr;
    return send_request(QMGMT_GET_ATTRIBUTE_STRING, cluster, proc, name) ? text_reply(value) : timed_out();
}

int QueueOp10011(int cluster, int proc, const char* name, char** value) {
    if (value) *value = nullptr;
    return send_request(QMGMT_OP_10011, cluster, proc, name) ? text_reply(value) : timed_out();
}

int QueueOp10012(int cluster, int proc, const char* name) {
    return send_request(QMGMT_OP_10012, cluster, proc, name) ? common_reply() : timed_out();
}

compat_lodax::Lodax* QueueGetNextJob(int initial_scan) {
    // The comma runs timed_out() for its effect on errno and the connection's state, then answers
    // null in place of its -1.
    if (!send_request(QMGMT_GET_NEXT_JOB, initial_scan)) return timed_out(), nullptr;
    return record_reply();
}

int QueueOp10017(const char* text) { return send_request(QMGMT_OP_10017, text) ? common_reply() : timed_out(); }

compat_lodax::Lodax* QueueGetJobRecord(int cluster, int proc) {
    if (!send_request(QMGMT_GET_JOB_RECORD, cluster, proc)) return timed_out(), nullptr;
    return record_reply();
}

compat_lodax::Lodax* QueueGetJobRecordByConstraint(const char* constraint) {
    if (!send_request(QMGMT_GET_JOB_RECORD_BY_CONSTRAINT, constraint)) return timed_out(), nullptr;
    return record_reply();
}

compat_lodax::Lodax* QueueGetNextJobByConstraint(const char* constraint, int initial_scan) {
    // The scan flag is coded before the constraint, the reverse of the parameters.
    if (!send_request(QMGMT_GET_NEXT_JOB_BY_CONSTRAINT, initial_scan, constraint)) return timed_out(), nullptr;
    return record_reply();
}

int QueueOp10023() { return send_request(QMGMT_OP_10023) ? common_reply() : timed_out(); }

int QueueOp10025(int cluster, int proc, const char* name, int value) {
    return send_request(QMGMT_OP_10025, cluster, proc, name, value) ? common_reply() : timed_out();
}

int QueueOp10029(const compat_lodax::Lodax& record) {
    // A record is not a plain field for send_request, so the message is built in steps: number,
    // record, end. The first step to fail skips the rest.
    if (!start_request(QMGMT_OP_10029) || !putLodax(state().sock, record) || !state().sock->end_of_message()) {
        return timed_out();
    }
    return common_reply();
}

int SetEffectiveOwner(const char* owner) {
    if (!send_request(QMGMT_SET_EFFECTIVE_OWNER, owner)) return timed_out();
    const int result = common_reply();
    // Positive results become 0, because QueueConnect treats anything but 0 as a failure: 1
    // answers 0, while -1 stays -1.
    return result >= 0 ? 0 : result;
}

int QueueOp10033(int cluster, int proc, compat_lodax::Lodax& record) {
    return send_request(QMGMT_OP_10033, cluster, proc) ? common_reply([&] { return getLodax(state().sock, record); })
                                                       : timed_out();
}

compat_lodax::Lodax* QueueOp10034(int value, const char* constraint) {
    if (!send_request(QMGMT_OP_10034, value, constraint)) return timed_out(), nullptr;
    return record_reply();
}

int QueueOp10035(int value) { return send_request(QMGMT_OP_10035, value) ? common_reply() : timed_out(); }

// This reply has no result number before the record, so common_reply does not fit, and false means
// a failure to send or read, not a refusal.
bool QueueGetCapabilities(int mask, compat_lodax::Lodax& reply) {
    if (!send_request(QMGMT_GET_CAPABILITIES, mask) || !await_reply()) return timed_out(), false;
    state().sock->decode();
    if (!getLodax(state().sock, reply) || !state().sock->end_of_message()) return timed_out(), false;
    return true;
}

int QueueSetJobFactory(int cluster, int materialize_limit, const char* file_name, const char* factory_text) {
    return send_request(QMGMT_SET_JOB_FACTORY, cluster, materialize_limit, file_name, factory_text) ? common_reply()
                                                                                                    : timed_out();
}

// --- all jobs of a constraint -------------------------------------------------

int QueueGetAllJobsByConstraintStart(const char* constraint, const char* projection) {
    if (!send_request(QMGMT_GET_ALL_JOBS_BY_CONSTRAINT, constraint, projection)) return timed_out();
    // Turns the socket to reading once for the whole stream; next_in_stream relies on it and does
    // not do so itself. No other operation may start until the stream has ended.
    state().sock->decode();
    return 0;
}

namespace {

// One step of the 10026 stream: 1 a record, 0 the closing {result, errno}
// (errno the daemon's), -1 a wire failure (ETIMEDOUT).
int next_in_stream(compat_lodax::Lodax& record) {
    State& s = state();
    // Another operation begun in mid-stream would have changed the slot, and its reply would be
    // mixed up with the records still to be read.
    VARKEL_ASSERT_AS(s.current_operation == QMGMT_GET_ALL_JOBS_BY_CONSTRAINT, "CurrentSysCall == 10026");
    if (!s.sock) return timed_out();
    int result = -1;
    if (!s.sock->code(result)) return timed_out();
    // A non-negative number announces a record, a negative one the end. The stream 0, record, 0,
    // record, -1, errno gives the steps 1, 1, 0. The end of the message is read after the closing
    // errno, not between records.
    if (result < 0) {
        if (!s.sock->code(s.remote_errno) || !s.sock->end_of_message()) return timed_out();
        errno = s.remote_errno;
        return 0;
    }
    return getLodax(s.sock, record) ? 1 : timed_out();
}

}  // namespace

// Both the normal end (step 0) and a broken stream (step -1) become -1, so the caller has to look
// at errno to tell them apart.
int QueueGetAllJobsByConstraintNext(compat_lodax::Lodax& record) { return next_in_stream(record) > 0 ? 0 : -1; }

bool QueueGetAllJobsByConstraint(const char* constraint, const char* projection,
                                 compat_lodax::LodaxListDoesNotDeleteAds& list) {
    // Callers read errno to tell the outcome: a value left from an earlier
    // call must not turn a complete stream into a failure.
    errno = 0;
    if (QueueGetAllJobsByConstraintStart(constraint, projection) < 0) return false;
    for (;;) {
        auto record = std::make_unique<compat_lodax::Lodax>();
        const int step = next_in_stream(*record);
        // The record made for this step is freed here unused. Those added earlier stay in the list
        // even when the answer is false, and the caller still has to delete them.
        if (step <= 0) return step == 0;
        list.Add(record.release());
    }
}
