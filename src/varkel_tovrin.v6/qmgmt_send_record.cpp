// The management client's composite sends: attribute values formatted as
// text, whole job records, the walk over the queue, files and item data.
// Values travel in the expression language's old syntax, as the daemon
// parses them.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "lodax/expr_tree.h"
#include "lodax/unparser.h"
#include "varkel_tovrin.v6/internal/qmgmt_item_blocks.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_tovrin.v6/internal/qmgmt_wire.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/lodax_string_literal.h"

using namespace qmgmt_wire;

namespace {

// Turns attribute values into expression text and sends them to the queue daemon, one by one or as
// a whole job record, and also walks the jobs and sends files and item data. Single values and
// records end in QueueSetAttribute or its constraint form; files and item data write straight to
// the shared connection. A record is checked in full before its first attribute goes out, then its
// id attributes are sent, then the rest. Failures are told through a negative result, in most
// paths with errno, and for records also through the optional error stack.
void print_old_syntax(const lodax::ExprTree* expr, std::string& out) {
    lodax::LodaxUnParser printer;
    printer.SetOldSyntax(true, true);
    printer.Print(out, expr);
}

std::string int_text(int value) {
    char buffer[100];
    snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

// The fixed form keeps six decimals: 0.5 becomes "0.500000", and a value such as 0.0000001 becomes
// "0.000000". Even the largest float fits the buffer.
std::string float_text(float value) {
    char buffer[100];
    snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

// Quoting makes the value a string literal; unquoted, the text would be parsed as an expression.
// Null is treated as empty text.
std::string string_text(const char* value) {
    std::string out;
    quoteLodaxStringLiteral(value ? value : "", out);
    return out;
}

std::string expr_text(const lodax::ExprTree* value) {
    std::string out;
    if (value) print_old_syntax(value, out);
    return out;
}

// Which attributes a job record sends itself: the others are sent first
// from the job id (ClusterId; ProcId and JobStatus) or belong to the
// cluster only.  Sorted by name for the binary search.
struct AttributeScope {
    const char* name;
    // 0 (a name not in the table) goes with both kinds of record, -1 with the cluster record only,
    // 1 with job records only. 2 and -2 match neither kind, which keeps those attributes out of
    // the general loop.
    int scope;
};
// New rows must keep the order strcasecmp gives, or the search can miss them.
constexpr AttributeScope kAttributeScopes[] = {
    {"ClusterId", -2}, {"JobStatus", 2}, {"JobUniverse", -1}, {"Owner", -1}, {"ProcId", 2},
};

int attribute_scope(const char* name) {
    const auto* end = std::end(kAttributeScopes);
    const auto* found =
        std::lower_bound(std::begin(kAttributeScopes), end, name,
                         [](const AttributeScope& row, const char* key) { return strcasecmp(row.name, key) < 0; });
    // lower_bound gives the first row not below the name, which need not be a match: "Environment"
    // lands on JobStatus, fails the comparison and gets 0.
    return found != end && strcasecmp(found->name, name) == 0 ? found->scope : 0;
}

// JobUniverse, with scope -1, is therefore sent for the cluster record 12.-1 and skipped for job
// 12.0.
bool sent_from_record(const char* name, bool cluster_record) {
    const int scope = attribute_scope(name);
    return scope == 0 || scope == (cluster_record ? -1 : 1);
}

// The daemon's reader of the old syntax ends a string at an escaped quote
// that stands before a line feed: a string holding '"' just before a line
// feed cannot travel in that form.
bool old_syntax_carries(const std::string& text) { return text.find("\\\"\n") == std::string::npos; }

}  // namespace

// Prints each expression just as the send will and stops at the first one that cannot travel, with
// errno EINVAL. Nothing is sent here.
int queue_check_job_record(const JobIdPair& id, const compat_lodax::Lodax& record, ErrorStack* errstack,
                           const char* subsystem) {
    std::string text;
    for (const auto& attribute : static_cast<const lodax::Lodax&>(record)) {
        // A missing expression is passed over here; send_record_attributes reports it by name.
        if (!attribute.second) continue;
        text.clear();
        print_old_syntax(attribute.second, text);
        if (old_syntax_carries(text)) continue;
        if (errstack) {
            errstack->pushEntryf(subsystem ? subsystem : "Qmgmt", 4005,
                                 "job %d.%d: attribute %s cannot be sent: a string in its value holds a double quote "
                                 "just before a line feed, which the job queue's expression form cannot carry",
                                 id.cluster, id.proc, attribute.first.c_str());
        }
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// --- value helpers --------------------------------------------------------------

int SetAttributeInt(int cluster, int proc, const char* name, int value, SetAttributeFlags flags) {
    // The temporary string lives until the call returns, so its c_str stays valid throughout; the
    // sibling helpers rely on the same rule.
    return QueueSetAttribute(cluster, proc, name, int_text(value).c_str(), flags);
}

int SetAttributeFloat(int cluster, int proc, const char* name, float value, SetAttributeFlags flags) {
    return QueueSetAttribute(cluster, proc, name, float_text(value).c_str(), flags);
}

int SetAttributeString(int cluster, int proc, const char* name, const char* value, SetAttributeFlags flags) {
    return QueueSetAttribute(cluster, proc, name, string_text(value).c_str(), flags);
}

int SetAttributeExpr(int cluster, int proc, const char* name, const lodax::ExprTree* value, SetAttributeFlags flags) {
    return QueueSetAttribute(cluster, proc, name, expr_text(value).c_str(), flags);
}

// The constraint forms build the same value text as the forms above and differ only in naming the
// jobs by an expression instead of by id.
int SetAttributeIntByConstraint(const char* constraint, const char* name, int value, SetAttributeFlags flags) {
    return QueueSetAttributeWhere(constraint, name, int_text(value).c_str(), flags);
}

int SetAttributeFloatByConstraint(const char* constraint, const char* name, float value, SetAttributeFlags flags) {
    return QueueSetAttributeWhere(constraint, name, float_text(value).c_str(), flags);
}

int SetAttributeStringByConstraint(const char* constraint, const char* name, const char* value,
                                   SetAttributeFlags flags) {
    return QueueSetAttributeWhere(constraint, name, string_text(value).c_str(), flags);
}

int SetAttributeExprByConstraint(const char* constraint, const char* name, const lodax::ExprTree* value,
                                 SetAttributeFlags flags) {
    return QueueSetAttributeWhere(constraint, name, expr_text(value).c_str(), flags);
}

// --- whole records, files and item data -------------------------------------------

void QueueWalkJobs(QueueWalkCallback callback, void* data) {
    // The first fetch passes 1 and the later ones 0. The walk ends when a fetch answers null or
    // the callback answers a negative number.
    std::unique_ptr<compat_lodax::Lodax> record(QueueGetNextJob(1));
    while (record) {
        if (callback(record.get(), data) < 0) return;
        // The previous record is destroyed here, so a callback must copy what it wants to keep.
        record.reset(QueueGetNextJob(0));
    }
}

// Without a connection this fails as a coding failure does, with ETIMEDOUT. No reply is read here.
int QueueSendFileBytes(const char* path) {
    ReliSock* sock = state().sock;
    if (!sock) return timed_out();
    sock->encode();
    int64_t sent = 0;
    return sock->put_file(&sent, path, 0, -1) < 0 ? -1 : 0;
}

namespace {

int send_record_attributes(const JobIdPair& id, const compat_lodax::Lodax& record, SetAttributeFlags flags,
                           ErrorStack* errstack, const char* subsystem) {
    const int cluster = id.cluster;
    const int proc = id.proc;
    // A negative proc marks the cluster's own record, which gets ClusterId first; a job record
    // gets ProcId and JobStatus first.
    const bool cluster_record = proc < 0;
    if (cluster_record) {
        if (SetAttributeInt(cluster, -1, "ClusterId", cluster, flags) < 0) {
            if (errstack) errstack->pushEntryf(subsystem, 4005, "failed to set ClusterId=%d (%d)", cluster, errno);
            return -1;
        }
    } else {
        if (SetAttributeInt(cluster, proc, "ProcId", proc, flags) < 0) {
            if (errstack) {
                errstack->pushEntryf(subsystem, 4005, "job %d.%d failed to set ProcId=%d (%d)", cluster, proc, proc,
                                     errno);
            }
            return -1;
        }
        // Status 1 is sent unless the record's JobStatus evaluates to an integer. The evaluated
        // number is sent, not the expression.
        int status = 1;
        long long evaluated = 0;
        if (record.EvaluateInt("JobStatus", nullptr, evaluated)) status = static_cast<int>(evaluated);
        if (SetAttributeInt(cluster, proc, "JobStatus", status, flags) < 0) {
            if (errstack) {
                errstack->pushEntryf(subsystem, 4005, "job %d.%d failed to set JobStatus=%d (%d)", cluster, proc,
                                     status, errno);
            }
            return -1;
        }
    }

    std::string text;
    text.reserve(120);
    for (const auto& attribute : static_cast<const lodax::Lodax&>(record)) {
        const char* name = attribute.first.c_str();
        // Skips the attributes already sent above and those belonging to the other kind of record.
        if (!sent_from_record(name, cluster_record)) continue;
        if (!attribute.second) {
            if (errstack) errstack->pushEntryf(subsystem, 4005, "job %d.%d ERROR: %s=NULL", cluster, proc, name);
            return -1;
        }
        text.clear();
        print_old_syntax(attribute.second, text);
        if (QueueSetAttribute(cluster, proc, name, text.c_str(), flags) == -1) {
            if (errstack) {
                errstack->pushEntryf(subsystem, 4005, "job %d.%d failed to set %s=%s (%d)", cluster, proc, name,
                                     text.c_str(), errno);
            }
            return -1;
        }
    }
    return 0;
}

}  // namespace

int QueueSendJobRecord(const JobIdPair& id, const compat_lodax::Lodax& record, SetAttributeFlags flags,
                       ErrorStack* errstack, const char* subsystem) {
    // Set before any use, because send_record_attributes passes the name on without a null check
    // of its own.
    if (!subsystem) subsystem = "Qmgmt";
    // Checked before the first message, so a refused record leaves the job without some of its
    // attributes set and others not.
    if (queue_check_job_record(id, record, errstack, subsystem) < 0) return -1;
    // Unacknowledged attributes wait for no reply, so the record's messages
    // go out together, in a few writes instead of one each.
    ReliSock* sock = state().sock;
    // Held only without acknowledgement: a send that waits for its reply must have its request on
    // the way first.
    const bool hold = sock && (flags & kSetAttributeNoAck);
    if (hold) sock->hold_messages();
    int result = send_record_attributes(id, record, flags, errstack, subsystem);
    // The release stands before the test of the result, so held messages are released even after a
    // failed send. An earlier failure keeps its own result and error entry; a failed release is
    // reported only when all went well until then.
    if (hold && !sock->release_messages() && result == 0) {
        if (errstack) {
            errstack->pushEntryf(subsystem, 4005, "job %d.%d failed to send its attributes (%d)", id.cluster, id.proc,
                                 ETIMEDOUT);
        }
        result = timed_out();
    }
    return result;
}

// Sends the request, the item lines and the end as one message, then reads the reply. The callback
// fills one line per call and answers 1 for a line to send, a negative number to abort, and
// anything else for the end. Its negative answer is returned unchanged with errno EINVAL.
int QueueSendItemData(int cluster, int value, QueueItemLineCallback callback, void* data, char** items_name,
                      int* row_count) {
    // Preset so that a failure before the reply is decoded leaves null and -1 with the caller.
    if (items_name) *items_name = nullptr;
    if (row_count) *row_count = -1;
    // start_request leaves the message open, so the blocks follow the fields in the same message.
    if (!start_request(QMGMT_SEND_ITEM_DATA, cluster, value)) return timed_out();
    ReliSock* sock = state().sock;

    ItemBlocks blocks(
        [sock](const char* bytes, int size) { return sock->code_bytes(const_cast<char*>(bytes), size) != 0; });
    std::string line;
    for (;;) {
        // Emptied before each call, so the callback may append to it.
        line.clear();
        const int more = callback(data, line);
        if (more < 0) {
            errno = EINVAL;
            return more;
        }
        if (more != 1) break;
        if (const int error = blocks.add(line)) {
            errno = error;
            return -1;
        }
    }
    // Sends the last, partly filled block before closing the message; only then can the reply be
    // awaited.
    if (!blocks.flush() || !sock->end_of_message() || !await_reply()) return timed_out();

    State& s = state();
    sock->decode();
    char* name = nullptr;
    int rows = -1;
    int result = -1;
    // The name and the row count come before the result here, so common_reply, which reads the
    // result first, does not fit.
    if (!sock->code(name) || !sock->code(rows) || !sock->code(result)) {
        free(name);
        return timed_out();
    }
    // The name passes to the caller, who must release it with free, also when the daemon's result
    // below is negative.
    if (items_name) {
        *items_name = name;
    } else {
        free(name);
    }
    if (result < 0) {
        if (!sock->code(s.remote_errno) || !sock->end_of_message()) return timed_out();
        errno = s.remote_errno;
        return result;
    }
    if (!sock->end_of_message()) return timed_out();
    // Stored only once the whole reply has been read, so a refused or broken exchange leaves -1.
    if (row_count) *row_count = rows;
    return result;
}
