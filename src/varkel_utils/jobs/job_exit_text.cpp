// Job exit texts; see job_exit_text.h.
#include "varkel_utils/jobs/job_exit_text.h"

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// The exit reasons printExitString has a text for. Another code still gets an answer: 101 gives
// "has a strange exit reason code of 101".
constexpr int kJobExited = 100;
constexpr int kJobKilled = 102;
constexpr int kJobCoredumped = 103;
constexpr int kJobBadArgs = 106;
constexpr int kJobNotCkpted = 107;
constexpr int kJobNotStarted = 108;

// Looks up all it needs before it appends, so a false answer leaves text untouched. ExitBySignal
// decides which number is required: ExitSignal when true, ExitCode when false.
bool explain_exit(const compat_lodax::Lodax* job, MyString& text) {
    int by_signal = 0;
    if (!job || !job->LookupBoolValue("ExitBySignal", by_signal)) {
        dprintf(D_ALWAYS, "ERROR in printExitString: %s not found in ad\n", "ExitBySignal");
        return false;
    }
    int number = 0;
    if (by_signal) {
        if (!job->LookupIntValue("ExitSignal", number)) {
            dprintf(D_ALWAYS, "ERROR in printExitString: %s is true but %s not found in ad\n", "ExitBySignal",
                    "ExitSignal");
            return false;
        }
    } else if (!job->LookupIntValue("ExitCode", number)) {
        dprintf(D_ALWAYS, "ERROR in printExitString: %s is false but %s not found in ad\n", "ExitBySignal", "ExitCode");
        return false;
    }
    // Both are optional and matter only for a death by signal; a normal exit ignores them.
    MyString exception_name;
    MyString exit_reason;
    bool have_exception = job->LookupString("ExceptionName", exception_name);
    bool have_reason = job->LookupString("ExitReason", exit_reason);

    if (!by_signal) {
        text += "exited normally with status ";
        text.appendNumber(number);
    } else if (have_exception) {
        // The most specific wording wins: exception name, then exit reason, then the bare number.
        // ExitSignal must be present even when its number is not printed.
        text += "died with exception ";
        text += exception_name;
    } else if (have_reason) {
        text += exit_reason;
    } else {
        text += "died on signal ";
        text.appendNumber(number);
    }
    return true;
}

}  // namespace

// The record is read for two of the codes, so job may be null for the others.
bool printExitString(const compat_lodax::Lodax* job, int exit_reason, MyString& text) {
    switch (exit_reason) {
        case kJobExited:
        // A core dump shares the text of a plain exit; the record's ExitBySignal tells the two
        // apart.
        case kJobCoredumped: return explain_exit(job, text);
        case kJobKilled: text += "was removed by the user"; return true;
        case kJobBadArgs:
            text += "had incorrect arguments to the varkel_shadow ";
            text += "(internal error)";
            return true;
        case kJobNotCkpted: text += "was evicted by varkel, without a checkpoint"; return true;
        case kJobNotStarted: text += "was never started"; return true;
        default:
            text += "has a strange exit reason code of ";
            text.appendNumber(exit_reason);
            return true;
    }
}

bool exit_status_is_exception(uint32_t code) {
    switch (code) {
        case 0x80000001:
        case 0x80000002:
        case 0x80000003:
        case 0x80000004:
        case 0xC0000005:
        case 0xC0000006:
        case 0xC0000008:
        case 0xC000001D:
        case 0xC0000025:
        case 0xC0000026:
        case 0xC00000FD: return true;
        default:
            // Also a death by a signal that has no exception of its own: the
            // platform reports it as 0xE0000000 plus the signal number.
            return (code >= 0xC000008C && code <= 0xC0000096) ||
                   ((code & 0xFFFFFF00u) == 0xE0000000u && (code & 0xFFu) != 0);
    }
}
