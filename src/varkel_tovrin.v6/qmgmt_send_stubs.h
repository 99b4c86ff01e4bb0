// The client side of the job-queue management protocol: one process-wide
// connection to the job-queue daemon (commands 1111 read-only and 1112
// read-write), the remote operations that run on it (10001 to 10039), the
// helpers that format attribute values, the sending of a whole job record
// and the streaming of item data.
//
// Invariants:
// - there is at most one management connection per process; a second
//   QueueConnect while one is open answers null and leaves it alone;
// - every operation stores its number in the current-operation slot before
//   coding it, so the slot always names the last operation started;
// - a failure to code a field or an end of message is errno ETIMEDOUT with
//   -1 (null for operations that answer a new record); a daemon's refusal
//   returns its negative result with the daemon's errno in errno;
// - the connection is unguarded: one thread at a time (the Python module
//   holds its connection's turn across each operation);
// - each reply is waited for through wait_readable_aside, so inside a
//   PeerWaitAsideScope the wait runs outside the caller's lock.
#ifndef VARKEL_TOVRIN_V6_QMGMT_SEND_STUBS_H
#define VARKEL_TOVRIN_V6_QMGMT_SEND_STUBS_H

#include <string>

#include "varkel_utils/tables/command_numbers.h"

class ErrorStack;
class ReliSock;
struct JobIdPair;
namespace compat_lodax {
class Lodax;
class LodaxListDoesNotDeleteAds;
}  // namespace compat_lodax
namespace lodax {
class ExprTree;
}

// The management operations (the commands are QMGMT_READ_CMD and
// QMGMT_WRITE_CMD).
enum QmgmtOperation : int {
    QMGMT_INIT_CONNECTION = 10001,
    QMGMT_CREATE_CLUSTER = 10002,
    QMGMT_CREATE_PROC = 10003,
    QMGMT_OP_10004 = 10004,
    QMGMT_OP_10005 = 10005,
    QMGMT_SET_ATTRIBUTE = 10006,
    QMGMT_COMMIT_TRANSACTION = 10007,
    QMGMT_GET_ATTRIBUTE_FLOAT = 10008,
    QMGMT_GET_ATTRIBUTE_INT = 10009,
    QMGMT_GET_ATTRIBUTE_STRING = 10010,
    QMGMT_OP_10011 = 10011,
    QMGMT_OP_10012 = 10012,
    QMGMT_GET_NEXT_JOB = 10013,
    QMGMT_OP_10017 = 10017,
    QMGMT_GET_JOB_RECORD = 10018,
    QMGMT_GET_JOB_RECORD_BY_CONSTRAINT = 10019,
    QMGMT_GET_NEXT_JOB_BY_CONSTRAINT = 10020,
    QMGMT_SET_ATTRIBUTE_WHERE = 10021,
    QMGMT_INIT_READ_ONLY_CONNECTION = 10022,
    QMGMT_OP_10023 = 10023,
    QMGMT_ABORT_TRANSACTION = 10024,
    QMGMT_OP_10025 = 10025,
    QMGMT_GET_ALL_JOBS_BY_CONSTRAINT = 10026,
    QMGMT_SET_ATTRIBUTE_FLAGGED = 10027,
    QMGMT_CLOSE_CONNECTION = 10028,
    QMGMT_OP_10029 = 10029,
    QMGMT_SET_EFFECTIVE_OWNER = 10030,
    QMGMT_COMMIT_TRANSACTION_FLAGGED = 10031,
    QMGMT_SET_ATTRIBUTE_WHERE_FLAGGED = 10032,
    QMGMT_OP_10033 = 10033,
    QMGMT_OP_10034 = 10034,
    QMGMT_OP_10035 = 10035,
    QMGMT_GET_CAPABILITIES = 10036,
    QMGMT_SET_JOB_FACTORY = 10037,
    QMGMT_SEND_ITEM_DATA = 10039,
};

// Operation flags (one byte), passed to the daemon unchanged except NoAck,
// which this client reads as "send and read no reply".
using SetAttributeFlags = unsigned char;
constexpr SetAttributeFlags kSetAttributeNone = 0;
constexpr SetAttributeFlags kSetAttributeNonDurable = 1;
constexpr SetAttributeFlags kSetAttributeNoAck = 2;
constexpr SetAttributeFlags kSetAttributeSetDirty = 4;
constexpr SetAttributeFlags kSetAttributeShouldLog = 8;

// The opaque handle QueueConnect answers.
struct Qmgr_connection;

// --- the connection
// The daemon's name or address (null: the local job-queue daemon).  Null
// when a connection is already open or the connection cannot be made.
Qmgr_connection* QueueConnect(const char* name, int timeout, bool read_only, ErrorStack* errstack = nullptr,
                              const char* effective_owner = nullptr);
// True only when a commit was asked for and succeeded; the connection is
// closed and freed whenever one was open.
bool QueueDisconnect(Qmgr_connection* handle, bool commit, ErrorStack* errstack = nullptr);
// Closes the connection without a word to the daemon, which drops an
// uncommitted transaction with its connection: for an error end that must
// not wait for a reply.
void qmgmt_drop_connection();
// True while an open connection is out of step: an operation on it failed
// to send its request or to read its reply (a timeout, an interrupt).
bool qmgmt_connection_out_of_step();
// In a child just forked: forgets the parent's connection without sending
// anything on it; the child's copy of its descriptor is closed.
void qmgmt_forget_after_fork();
// The number of the operation last started; the daemon's errno of its last
// failure reply.
int qmgmt_current_operation();
int qmgmt_remote_errno();
// The open connection's socket, or null.
ReliSock* qmgmt_connection_socket();
// Tests: closes and forgets any connection and clears the process state.
void qmgmt_reset_for_tests();

// --- operations, in wire field order
int QueueInitConnection();
int QueueInitReadOnlyConnection();
int QueueCloseConnection();
int QueueCreateCluster();
int QueueCreateProc(int cluster);
int QueueOp10004(int cluster);
int QueueOp10005(int cluster, int proc);
int QueueSetAttribute(int cluster, int proc, const char* name, const char* value, SetAttributeFlags flags = 0);
int QueueSetAttributeWhere(const char* constraint, const char* name, const char* value, SetAttributeFlags flags = 0);
int QueueCommitTransaction(SetAttributeFlags flags = 0, ErrorStack* errstack = nullptr);
int QueueAbortTransaction();
int QueueGetAttributeFloat(int cluster, int proc, const char* name, float* value);
int QueueGetAttributeInt(int cluster, int proc, const char* name, int* value);
// *value is set to null first; on success a malloc'd text the caller frees.
int QueueGetAttributeString(int cluster, int proc, const char* name, char** value);
int QueueOp10011(int cluster, int proc, const char* name, char** value);
int QueueOp10012(int cluster, int proc, const char* name);
// Records answered as new objects the caller owns; null on failure.
compat_lodax::Lodax* QueueGetNextJob(int initial_scan);
int QueueOp10017(const char* text);
compat_lodax::Lodax* QueueGetJobRecord(int cluster, int proc);
compat_lodax::Lodax* QueueGetJobRecordByConstraint(const char* constraint);
compat_lodax::Lodax* QueueGetNextJobByConstraint(const char* constraint, int initial_scan);
int QueueOp10023();
int QueueOp10025(int cluster, int proc, const char* name, int value);
int QueueOp10029(const compat_lodax::Lodax& record);
int SetEffectiveOwner(const char* owner);
int QueueOp10033(int cluster, int proc, compat_lodax::Lodax& record);
compat_lodax::Lodax* QueueOp10034(int value, const char* constraint);
int QueueOp10035(int value);
// True when the capabilities record and the end of its message were read.
bool QueueGetCapabilities(int mask, compat_lodax::Lodax& reply);
int QueueSetJobFactory(int cluster, int materialize_limit, const char* file_name, const char* factory_text);

// --- all jobs of a constraint (10026); the projection is attribute names
// joined by line feeds.
// Streamed: Start sends the request (0, or -1 with ETIMEDOUT); each Next
// reads one record into the caller's (0), or ends the stream (-1, errno the
// daemon's, or ETIMEDOUT).  Next without a Start is an internal fault.
int QueueGetAllJobsByConstraintStart(const char* constraint, const char* projection);
int QueueGetAllJobsByConstraintNext(compat_lodax::Lodax& record);
// Collecting: appends every record (the list does not own them; the caller
// deletes them).  True when the whole stream arrived, errno then the
// daemon's closing errno; false with errno ETIMEDOUT when it broke.  errno
// is cleared on entry, so a value left from before never decides.
bool QueueGetAllJobsByConstraint(const char* constraint, const char* projection,
                                 compat_lodax::LodaxListDoesNotDeleteAds& list);

// --- value helpers: the value formatted as text, then QueueSetAttribute
// (one job) or QueueSetAttributeWhere (a constraint).
int SetAttributeInt(int cluster, int proc, const char* name, int value, SetAttributeFlags flags = 0);
int SetAttributeFloat(int cluster, int proc, const char* name, float value, SetAttributeFlags flags = 0);
int SetAttributeString(int cluster, int proc, const char* name, const char* value, SetAttributeFlags flags = 0);
int SetAttributeExpr(int cluster, int proc, const char* name, const lodax::ExprTree* value,
                     SetAttributeFlags flags = 0);
int SetAttributeIntByConstraint(const char* constraint, const char* name, int value, SetAttributeFlags flags = 0);
int SetAttributeFloatByConstraint(const char* constraint, const char* name, float value, SetAttributeFlags flags = 0);
int SetAttributeStringByConstraint(const char* constraint, const char* name, const char* value,
                                   SetAttributeFlags flags = 0);
int SetAttributeExprByConstraint(const char* constraint, const char* name, const lodax::ExprTree* value,
                                 SetAttributeFlags flags = 0);

// --- whole records, files and item data
// Calls the callback with each job of the queue until it answers below 0;
// each record is deleted after its call.
using QueueWalkCallback = int (*)(compat_lodax::Lodax* record, void* data);
void QueueWalkJobs(QueueWalkCallback callback, void* data);
// The file, its size first (no operation number precedes it): 0 or -1.
int QueueSendFileBytes(const char* path);
// -1 (errno EINVAL, the attribute and the reason pushed under `subsystem`
// with code 4005) when an attribute of the record cannot travel in the
// old syntax the daemon reads; 0 otherwise.  Nothing is sent.
int queue_check_job_record(const JobIdPair& id, const compat_lodax::Lodax& record, ErrorStack* errstack,
                           const char* subsystem);
// Sends a job's attributes (cluster record when proc < 0), none of them
// when the record does not pass queue_check_job_record; failures are
// pushed under `subsystem` (default "Qmgmt") with code 4005; 0 or -1.
// With NoAck the messages are held and written together, at the latest
// when the record ends (a failure of that write: 4005, errno ETIMEDOUT).
int QueueSendJobRecord(const JobIdPair& id, const compat_lodax::Lodax& record, SetAttributeFlags flags,
                       ErrorStack* errstack = nullptr, const char* subsystem = nullptr);
// The line callback answers 1 with a line in `line`, 0 at the end, or a
// negative value on error.  The lines go in blocks of at most 64 KiB, split
// only between lines; a line longer than 64 KiB is E2BIG.  *items_name
// receives the daemon's name for the items (malloc'd), *row_count (when
// given) the rows it kept, -1 until a success.
constexpr int QMGMT_ITEM_BLOCK_SIZE = 65536;
using QueueItemLineCallback = int (*)(void* data, std::string& line);
int QueueSendItemData(int cluster, int value, QueueItemLineCallback callback, void* data, char** items_name,
                      int* row_count = nullptr);

#endif
