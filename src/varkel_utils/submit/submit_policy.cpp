// The keyword steps of a job's policy: what happens when it exits (remove,
// hold, retry), periodic hold, release and remove, the initial hold, how
// long a finished job stays in the queue, leases, vacate and retirement
// times, no-op jobs and a table of single-expression keywords.
//
// Each step does nothing once abortCode is set and sets it on an error; the
// lease warning is given once per engine and never stops a submission.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/universe.h"

namespace {

// Writes the keyword's value (else its alias's) as an expression of the
// attribute when given.
int copy_expr_keyword(SubmitHash& hash, const char* key, const char* alias, const char* attribute) {
    if (hash.abortCode) return hash.abortCode;
    MallocText value(hash.expandedValue(key, alias));
    if (value) hash.writeJobExpr(attribute, value.get());
    return hash.abortCode;
}

// The whole text (blanks around it allowed) as a decimal integer.
bool read_whole_integer(const char* text, long long& value) {
    // strtoll reports overflow through errno and does not reset it on success, so it is cleared
    // first.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

// The retry text of retry_until as the exit policy joins it; false when it
// does not parse or is an integer beyond 32 bits.
bool normalize_retry_text(std::string& text) {
    // Turns an integer into a test of the exit code, so "5" becomes "ExitCode == 5", and wraps any
    // other expression so that it can be joined with ||. Constants that are not plain integers,
    // such as "true", take the second way.
    lodax::AttrNameSet internal;
    lodax::AttrNameSet external;
    compat_lodax::Lodax empty;
    if (!collect_expr_references(text.c_str(), &empty, &internal, &external)) return false;
    long long code = 0;
    if (internal.empty() && external.empty() && read_whole_integer(text.c_str(), code)) {
        if (code < INT_MIN || code > INT_MAX) return false;
        text = "ExitCode == " + std::to_string(code);
        return true;
    }
    return parenthesize_for_operator(text, lodax::Operation::LogicalOr);
}

struct PolicyRow {
    const char* key;
    const char* alias;  // also the attribute
    // Decides what happens when neither keyword is given: the attribute is written as false, or
    // left out.
    bool false_when_absent;
};

const PolicyRow kPeriodicHoldRows[] = {{"periodic_hold", "PeriodicHold", true},
                                       {"periodic_hold_reason", "PeriodicHoldReason", false},
                                       {"periodic_hold_subcode", "PeriodicHoldSubCode", false},
                                       {"periodic_release", "PeriodicRelease", true}};
const PolicyRow kPeriodicRemoveRows[] = {{"periodic_remove", "PeriodicRemove", true},
                                         {"on_exit_hold_reason", "OnExitHoldReason", false},
                                         {"on_exit_hold_subcode", "OnExitHoldSubCode", false}};

// The row count is deduced from the array, so a new row needs no other change. abortCode is tested
// before each row, so a failure stops the rows after it.
template <size_t N>
int apply_policy_rows(SubmitHash& hash, const PolicyRow (&rows)[N]) {
    for (const PolicyRow& row : rows) {
        if (hash.abortCode) return hash.abortCode;
        MallocText value(hash.expandedValue(row.key, row.alias));
        if (value) {
            hash.writeJobExpr(row.alias, value.get());
        } else if (row.false_when_absent) {
            hash.writeJobBool(row.alias, false);
        }
    }
    return hash.abortCode;
}

// try_attribute adds a third lookup, by the attribute's own name: max_idle is sought as max_idle,
// then materialize_max_idle, then JobMaterializeMaxIdle. as_string chooses a string value instead
// of an expression.
struct SimpleExpressionRow {
    const char* key;
    const char* alias;
    const char* attribute;
    const char* default_value;  // null: the row is skipped when absent
    bool as_string;
    bool try_attribute;
};

const SimpleExpressionRow kSimpleExpressions[] = {
    {"next_job_start_delay", "NextJobStartDelay", "NextJobStartDelay", nullptr, false, false},
    {"KeepClaimIdle", "keep_claim_idle", "KeepClaimIdle", nullptr, false, false},
    {"JobAdInformationAttrs", "job_ad_information_attrs", "JobAdInformationAttrs", nullptr, true, false},
    {"max_idle", "materialize_max_idle", "JobMaterializeMaxIdle", nullptr, false, true},
};

}  // namespace

// Without a retry keyword, OnExitRemove is the user's expression or true. With one, the reasons to
// leave are joined by ||: max_retries 3 and retry_until 5 give "NumJobCompletions > JobMaxRetries
// || ExitCode == 0 || ExitCode == 5", and on_exit_remove is added as one more alternative.
int SubmitHash::applyExitPolicy() {
    if (abortCode) return abortCode;
    MallocText remove(expandedValue("on_exit_remove", "OnExitRemove"));
    MallocText hold(expandedValue("on_exit_hold", "OnExitHold"));
    // This configured number is the limit when only retry_until or success_exit_code is given,
    // since JobMaxRetries is written for these too.
    long long retries = configInt("DEFAULT_JOB_MAX_RETRIES", 2);
    const bool has_retries = longValueIfPresent("max_retries", "JobMaxRetries", retries, false);
    long long success_code = 0;
    const bool has_success = longValueIfPresent("success_exit_code", "JobSuccessExitCode", success_code, true);
    MallocText retry_until(expandedValue("retry_until"));
    // A keyword that could not be read ends the step here, before it has written anything.
    if (abortCode) return abortCode;

    if (!has_retries && !has_success && !retry_until) {
        if (remove) {
            writeJobExpr("OnExitRemove", remove.get());
        } else {
            writeJobBool("OnExitRemove", true);
        }
    } else {
        std::string retry_text = retry_until ? retry_until.get() : "";
        if (!retry_text.empty() && !normalize_retry_text(retry_text)) {
            addError(stderr, "%s=%s is invalid, it must be an integer or boolean expression.\n", "retry_until",
                     retry_until.get());
            abortCode = 1;
            return abortCode;
        }
        writeJobInt("JobMaxRetries", retries);
        std::string success_text = std::to_string(success_code);
        // The expression then names the attribute instead of the number, so it follows
        // JobSuccessExitCode and reads "ExitCode == JobSuccessExitCode".
        if (has_success) {
            success_text = "JobSuccessExitCode";
            writeJobInt("JobSuccessExitCode", success_code);
        }
        if (!retry_text.empty()) success_text += " || " + retry_text;
        std::string remove_text = "NumJobCompletions > JobMaxRetries || ExitCode == " + success_text;
        if (remove) {
            std::string user_text = remove.get();
            // Wrapped before it is joined, so that the user's expression keeps its own grouping as
            // one operand of ||.
            if (!parenthesize_for_operator(user_text, lodax::Operation::LogicalOr)) {
                addError(stderr, "%s=%s is invalid, it must be a boolean expression.\n", "on_exit_remove",
                         remove.get());
                abortCode = 1;
                return abortCode;
            }
            remove_text += " || " + user_text;
        }
        // A nonzero result means the write failed, and OnExitHold is then not written.
        if (writeJobExpr("OnExitRemove", remove_text.c_str())) return abortCode;
    }
    if (hold) {
        writeJobExpr("OnExitHold", hold.get());
    } else {
        writeJobBool("OnExitHold", false);
    }
    return abortCode;
}

int SubmitHash::applyPeriodicHold() {
    if (abortCode) return abortCode;
    return apply_policy_rows(*this, kPeriodicHoldRows);
}

// The reason and subcode of on_exit_hold are written here, while OnExitHold itself comes from
// applyExitPolicy. Unlike PeriodicRemove, these two are left out when absent.
int SubmitHash::applyPeriodicRemove() {
    if (abortCode) return abortCode;
    return apply_policy_rows(*this, kPeriodicRemoveRows);
}

// Writes the job's first status. A remote submission gets the spooling hold by itself, so a hold
// asked for by the user is refused there: both would need the same HoldReason and HoldReasonCode.
int SubmitHash::applyHold() {
    if (abortCode) return abortCode;
    const bool hold = boolValue("hold", nullptr, false);
    // Tested again because reading the keyword can itself set abortCode.
    if (abortCode) return abortCode;
    if (hold) {
        if (isRemoteSubmit) {
            addError(stderr, "Cannot set hold to 'true' when using -remote or -spool\n");
            abortCode = 1;
            return abortCode;
        }
        writeJobInt("JobStatus", 5);
        writeJobInt("HoldReasonCode", 15);
        writeJobString("HoldReason", "submitted on hold at user's request");
    } else if (isRemoteSubmit) {
        writeJobInt("JobStatus", 5);
        writeJobInt("HoldReasonCode", 16);
        writeJobString("HoldReason", "Spooling input data files");
    } else {
        writeJobInt("JobStatus", 1);
    }
    writeJobInt("EnteredCurrentStatus", submitTime);
    return abortCode;
}

// The user's expression wins. Without one, a remote job with JobStatus 4 stays while its
// CompletionDate is undefined, zero or less than 864000 seconds, that is ten days, old. For other
// jobs the attribute is false.
int SubmitHash::applyLeaveInQueue() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("leave_in_queue", "LeaveJobInQueue"));
    if (value) {
        writeJobExpr("LeaveJobInQueue", value.get());
    } else if (isRemoteSubmit) {
        MyString text;
        text.format("%s == %d && (%s =?= UNDEFINED || %s == 0 || ((time() - %s) < %d))", "JobStatus", 4,
                    "CompletionDate", "CompletionDate", "CompletionDate", 864000);
        writeJobExpr("LeaveJobInQueue", text.c_str());
    } else {
        writeJobBool("LeaveJobInQueue", false);
    }
    return abortCode;
}

int SubmitHash::applyExitRequirements() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("exit_requirements", "ExitRequirements"));
    if (value) {
        addError(stderr, "exit_requirements is deprecated.\nPlease use on_exit_remove or on_exit_hold.\n");
        abortCode = 1;
    }
    return abortCode;
}

// Without the keyword, the configured default applies only to universes that can reconnect. An
// integer of 0 writes no attribute, and one below 20, negative ones included, is raised to 20.
// Text that is not a plain integer, such as "60 * 2", is written as an expression, and the minimum
// is not applied to it.
int SubmitHash::applyJobLease() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("job_lease_duration", "JobLeaseDuration"));
    if (!value && universeCanReconnect(jobUniverse)) value.reset(configValue("JOB_DEFAULT_LEASE_DURATION"));
    if (!value) return abortCode;
    long long seconds = 0;
    // strtoll skips leading blanks, so the first character is tested separately: a value that
    // starts with a blank is written as an expression.
    if (!read_whole_integer(value.get(), seconds) || value.get()[0] == ' ' || value.get()[0] == '\t') {
        writeJobExpr("JobLeaseDuration", value.get());
        return abortCode;
    }
    if (seconds == 0) return abortCode;
    if (seconds < 20) {
        if (!warnedLeaseDuration) {
            addWarning(stderr, "%s less than 20 seconds is not allowed, using 20 instead\n", "job_lease_duration");
            warnedLeaseDuration = true;
        }
        seconds = 20;
    }
    writeJobInt("JobLeaseDuration", seconds);
    return abortCode;
}

int SubmitHash::applyJobMaxVacateTime() {
    return copy_expr_keyword(*this, "job_max_vacate_time", "JobMaxVacateTime", "JobMaxVacateTime");
}

int SubmitHash::applyMaxJobRetirementTime() {
    return copy_expr_keyword(*this, "max_job_retirement_time", "MaxJobRetirementTime", "MaxJobRetirementTime");
}

int SubmitHash::applyWantGracefulRemoval() {
    return copy_expr_keyword(*this, "want_graceful_removal", "WantGracefulRemoval", "WantGracefulRemoval");
}

// A MaxJobRetirementTime already in the record, such as one from applyMaxJobRetirementTime, is
// kept; 0 is written only when there is none. proc_record_ must not be null when nice_user is
// true.
int SubmitHash::applyNiceUser() {
    if (abortCode) return abortCode;
    const bool nice = boolValue("nice_user", "NiceUser", false);
    if (abortCode) return abortCode;
    writeJobBool("NiceUser", nice);
    if (!nice) return abortCode;
    noteOutsideRead();  // the job record
    if (proc_record_->Lookup("MaxJobRetirementTime") == nullptr) writeJobInt("MaxJobRetirementTime", 0);
    return abortCode;
}

int SubmitHash::applyNoopJob() {
    if (abortCode) return abortCode;
    // The results of the first two calls can be dropped because copy_expr_keyword tests abortCode
    // on entry, so after a failure the later calls do nothing.
    copy_expr_keyword(*this, "noop_job", "IsNoopJob", "IsNoopJob");
    copy_expr_keyword(*this, "noop_job_exit_signal", "NoopJobExitSignal", "NoopJobExitSignal");
    return copy_expr_keyword(*this, "noop_job_exit_code", "NoopJobExitCode", "NoopJobExitCode");
}

int SubmitHash::applySimpleExpressions() {
    if (abortCode) return abortCode;
    for (const SimpleExpressionRow& row : kSimpleExpressions) {
        MallocText value(expandedValue(row.key, row.alias));
        if (!value && row.try_attribute) value.reset(expandedValue(row.attribute, row.key));
        const char* text = value ? value.get() : row.default_value;
        if (text == nullptr) continue;
        if (row.as_string) {
            // The two writers report failure in opposite ways: writeJobString returns false,
            // writeJobExpr a nonzero code.
            if (!writeJobString(row.attribute, text)) return abortCode;
        } else if (writeJobExpr(row.attribute, text)) {
            return abortCode;
        }
    }
    return abortCode;
}
