// The keyword steps of a job's standard streams, its job event logs, its
// e-mail notification and the descriptive texts shown with it.  The three
// stream steps and the two event logs are rows of tables: they differ only
// in names, file role and open flags.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// One row holds all that sets a stream apart for apply_stream. Each key is looked up together with
// its alias, and the transfer and stream aliases are also the names under which the flags are
// written.
struct StreamRow {
    const char* file_key;
    const char* file_alias;  // also the attribute of the file
    const char* transfer_key;
    const char* transfer_alias;  // also the attribute of the transfer flag
    const char* stream_key;
    const char* stream_alias;  // also the attribute of the stream flag
    int role;
    int flags;
};

const StreamRow kStdin{"input",        "stdin",    "transfer_input", "TransferIn",
                       "stream_input", "StreamIn", SFR_INPUT,        SUBMIT_OPEN_READ};
const StreamRow kStdout{"output",        "stdout",    "transfer_output", "TransferOut",
                        "stream_output", "StreamOut", SFR_STDOUT,        SUBMIT_OPEN_WRITE};
const StreamRow kStderr{"error",        "stderr",    "transfer_error", "TransferErr",
                        "stream_error", "StreamErr", SFR_STDERR,       SUBMIT_OPEN_WRITE};

// The record attribute of each standard stream's file.
const char* stream_file_attribute(const StreamRow& row) {
    // The file is stored as In, Out or Err, chosen by the role; a role other than the first two
    // falls through to "Err". A new kind of stream would need its own case here.
    return row.role == SFR_INPUT ? "In" : row.role == SFR_STDOUT ? "Out" : "Err";
}

struct EventLogRow {
    const char* key;
    const char* alias;  // also the attribute
};

// Both logs go through the same loop in applyUserLogs, in this order; a failure on the first one
// means the second is not looked at.
const EventLogRow kEventLogs[] = {{"log", "UserLog"}, {"tessan_log", "TessanNodesLog"}};

struct NotificationRow {
    const char* name;
    int value;
};

// The number is what goes into JobNotification, and it does not follow the order of the rows, so a
// row must keep its number if it is moved.
const NotificationRow kNotifications[] = {{"NEVER", 0}, {"COMPLETE", 2}, {"ALWAYS", 1}, {"ERROR", 3}};

// Reads the two flags, then the file name, has checkStreamFile work out the final file, and writes
// the results only if that succeeds.
int apply_stream(SubmitHash& hash, const StreamRow& row) {
    if (hash.abortCode) return hash.abortCode;
    bool transfer = hash.boolValue(row.transfer_key, row.transfer_alias, true);
    bool stream = hash.boolValue(row.stream_key, row.stream_alias, false);
    // One check after both reads is enough, since a failure in either flag shows in abortCode.
    if (hash.abortCode) return hash.abortCode;
    MallocText value(hash.expandedValue(row.file_key, row.file_alias));

    MyString file;
    // A missing file name is passed as an empty string, not as null. Any failure becomes abortCode
    // 1, whatever number the check returned.
    if (hash.checkStreamFile(row.role, value ? value.get() : "", row.flags, file, transfer, stream) != 0) {
        hash.abortCode = 1;
        return hash.abortCode;
    }
    hash.writeJobString(stream_file_attribute(row), file.c_str());
    // One flag is written, not both. With transfer_output false and stream_output true, only
    // TransferOut = false is stored and the streaming wish is dropped. When the file is
    // transferred, the stream flag is written and the transfer attribute is left out.
    if (!transfer) {
        hash.writeJobBool(row.transfer_alias, false);
    } else {
        hash.writeJobBool(row.stream_alias, stream);
    }
    return hash.abortCode;
}

// Copies a keyword's value, when it has one, into its attribute.
int copy_text_keyword(SubmitHash& hash, const char* key, const char* attribute) {
    if (hash.abortCode) return hash.abortCode;
    // The attribute name doubles as the second spelling of the keyword, so a user may give either
    // one.
    MallocText value(hash.expandedValue(key, attribute));
    if (value) hash.writeJobString(attribute, value.get());
    return hash.abortCode;
}

}  // namespace

int SubmitHash::applyStdin() { return apply_stream(*this, kStdin); }
int SubmitHash::applyStdout() { return apply_stream(*this, kStdout); }
int SubmitHash::applyStderr() { return apply_stream(*this, kStderr); }

int SubmitHash::applyUserLogs() {
    if (abortCode) return abortCode;
    for (const EventLogRow& row : kEventLogs) {
        MallocText value(expandedValue(row.key, row.alias));
        if (!value) continue;
        MyString path = fullPath(value.get(), true);
        // An empty path skips this log without an error, and the loop goes on to the next.
        if (path.empty()) continue;
        // The callback is optional. It runs before the write, so a refused log does not reach the
        // record, and its own non-zero result becomes abortCode, unlike the fixed 1 of the stream
        // steps.
        if (fileCheckCallback != nullptr) {
            const int result = fileCheckCallback(fileCheckArgument, this, SFR_LOG, path.c_str(), SUBMIT_OPEN_APPEND);
            if (result != 0) {
                abortCode = result;
                return abortCode;
            }
        }
        checkNetworkPath(path);
        writeJobString(row.alias, path.c_str());
    }
    bool present = false;
    const bool xml = boolValue("log_xml", "UserLogUseXML", false, &present);
    if (abortCode) return abortCode;
    // The present flag separates an explicit false, which is written, from an absent keyword,
    // which leaves the attribute out.
    if (present) writeJobBool("UserLogUseXML", xml);
    return abortCode;
}

int SubmitHash::applyNotification() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("notification", "JobNotification"));
    // The configured default goes through the same table as the keyword, so an unknown name in the
    // configuration also aborts the job.
    if (!value) value.reset(configValue("JOB_DEFAULT_NOTIFICATION"));
    int notification = 0;
    if (value) {
        bool known = false;
        for (const NotificationRow& row : kNotifications) {
            if (ascii_stricmp(value.get(), row.name) == 0) {
                notification = row.value;
                known = true;
                break;
            }
        }
        if (!known) {
            addError(stderr, "Notification must be 'Never', 'Always', 'Complete', or 'Error'\n");
            abortCode = 1;
            return abortCode;
        }
    }
    // With neither a keyword nor a configured default this writes 0, the same as "Never".
    writeJobInt("JobNotification", notification);
    return abortCode;
}

int SubmitHash::applyNotifyUser() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("notify_user", "NotifyUser"));
    if (!value) return abortCode;
    // The warning is given once for this object, however many jobs it handles, and does not change
    // the result: "never" is still written below as the user to notify.
    if (!warnedNotifyUser && (ascii_stricmp(value.get(), "never") == 0 || ascii_stricmp(value.get(), "false") == 0)) {
        // The domain may be unset, so an empty string takes its place in the message.
        MallocText domain(configValue("UID_DOMAIN"));
        addWarning(stderr,
                   "You used  SUBMIT_KEY_NotifyUser=%s  in your submit file.\nThis means notification email will go "
                   "to user \"%s@%s\".\nThis is probably not what you expect!\nIf you do not want notification "
                   "email, put \"notification = never\"\ninto your submit file, instead.\n",
                   value.get(), value.get(), domain ? domain.get() : "");
        warnedNotifyUser = true;
    }
    writeJobString("NotifyUser", value.get());
    return abortCode;
}

int SubmitHash::applyEmailAttributes() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("email_attributes", "EmailAttributes"));
    if (!value) return abortCode;
    StringList names(value.get(), " \t,");
    // A value made only of separators yields no names, and the attribute is then left out instead
    // of being written empty.
    if (names.isEmpty()) return abortCode;
    MallocText joined(names.print_to_comma_string());
    if (joined) writeJobString("EmailAttributes", joined.get());
    return abortCode;
}

int SubmitHash::applyDescription() {
    if (abortCode) return abortCode;
    MallocText description(expandedValue("description", "JobDescription"));
    if (description) {
        writeJobString("JobDescription", description.get());
    } else if (isInteractive) {
        writeJobString("JobDescription", "interactive job");
    }

    MallocText batch(expandedValue("batch_name", "JobBatchName"));
    if (batch) {
        std::string name = batch.get();
        // Removes one pair of matching quotes: "run 7" in quotes becomes run 7, while a name with
        // different marks at its ends is kept whole. The length test stops a lone quote from
        // counting as both ends, which would make size() - 2 wrap around.
        if (name.size() >= 2 && name.front() == name.back() && (name.front() == '"' || name.front() == '\'')) {
            name = name.substr(1, name.size() - 2);
        }
        writeJobString("JobBatchName", name.c_str());
    }
    return abortCode;
}

int SubmitHash::applyTessanJobId() {
    if (abortCode) return abortCode;
    long long id = 0;
    // The id is written only when the lookup reports a value, so the initial 0 does not reach the
    // record for a job without the keyword.
    if (longValueIfPresent("tessan_job_id", "TessanJobId", id, false)) writeJobInt("TessanJobId", id);
    return abortCode;
}

// This step and the two below differ only in their names; copy_text_keyword supplies the abort
// check and leaves the attribute out when there is no value.
int SubmitHash::applyDagNodeName() { return copy_text_keyword(*this, "dag_node_name", "DAGNodeName"); }

int SubmitHash::applySubmitEventNotes() { return copy_text_keyword(*this, "submit_event_notes", "SubmitEventNotes"); }

int SubmitHash::applySubmitEventUserNotes() {
    return copy_text_keyword(*this, "submit_event_user_notes", "SubmitEventUserNotes");
}
