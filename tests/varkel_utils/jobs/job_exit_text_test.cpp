// Tests of the job exit explanations and the exception exit statuses.
#include "varkel_utils/jobs/job_exit_text.h"

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"

#include <gtest/gtest.h>

namespace {

// A negative by_signal or number, or a null string, means the attribute is left out of the record
// altogether, so a row can test missing data separately from a zero value.
struct ExitCase {
    const char* label;
    int by_signal;  // -1: attribute missing
    int number;     // -1: code or signal missing
    const char* exception_name;
    const char* exit_reason;
    int reason_code;
    bool ok;
    const char* text;
};

TEST(JobExitText, Explanations) {
    // With reason codes 100 and 103 the text depends on both the flag and its matching number, so
    // a row lacking either expects false. The other codes need no attributes: "removed" gets its
    // text from 102 alone, and 104 falls through to the wording that prints the code itself. In
    // the "exception" row both strings are set, and the exception name wins over the exit reason.
    const ExitCase cases[] = {
        {"normal", 0, 3, nullptr, nullptr, 100, true, "exited normally with status 3"},
        {"core", 0, 0, nullptr, nullptr, 103, true, "exited normally with status 0"},
        {"signal", 1, 9, nullptr, nullptr, 100, true, "died on signal 9"},
        {"exception", 1, 11, "ACCESS_VIOLATION", "ignored", 100, true, "died with exception ACCESS_VIOLATION"},
        {"reason", 1, 11, nullptr, "was stopped by policy", 100, true, "was stopped by policy"},
        {"no flag", -1, 3, nullptr, nullptr, 100, false, ""},
        {"no code", 0, -1, nullptr, nullptr, 100, false, ""},
        {"no signal", 1, -1, nullptr, nullptr, 103, false, ""},
        {"removed", -1, -1, nullptr, nullptr, 102, true, "was removed by the user"},
        {"bad args", -1, -1, nullptr, nullptr, 106, true,
         "had incorrect arguments to the varkel_shadow (internal error)"},
        {"evicted", -1, -1, nullptr, nullptr, 107, true, "was evicted by varkel, without a checkpoint"},
        {"never", -1, -1, nullptr, nullptr, 108, true, "was never started"},
        {"strange", -1, -1, nullptr, nullptr, 104, true, "has a strange exit reason code of 104"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.label);
        compat_lodax::Lodax job;
        if (c.by_signal >= 0) job.InsertLiteral("ExitBySignal", c.by_signal != 0);
        if (c.number >= 0) {
            // The "no flag" row has by_signal -1 and so stores ExitCode 3; it fails because the
            // flag is absent, not because the number is.
            job.InsertLiteral(c.by_signal == 1 ? "ExitSignal" : "ExitCode", static_cast<long long>(c.number));
        }
        if (c.exception_name) job.InsertLiteral("ExceptionName", c.exception_name);
        if (c.exit_reason) job.InsertLiteral("ExitReason", c.exit_reason);
        // The existing prefix shows that the text is appended to, and that a failed call leaves it
        // as it was: "Job " stays "Job ".
        MyString text("Job ");
        EXPECT_EQ(printExitString(&job, c.reason_code, text), c.ok);
        EXPECT_EQ(std::string(text.c_str()), std::string("Job ") + c.text);
    }
}

TEST(JobExitText, ExceptionStatuses) {
    // Accepted values sit beside rejected neighbours, for example 0xC0000096 and 0xC0000097, so a
    // test on the high bits alone could not pass the table.
    struct Case {
        uint32_t code;
        bool exception;
    } cases[] = {{0, false},         {1, false},          {0x80000003, true},  {0x80000005, false},
                 {0xC0000005, true}, {0xC0000006, true},  {0xC0000007, false}, {0xC000008B, false},
                 {0xC000008C, true}, {0xC0000096, true},  {0xC0000097, false}, {0xC00000FD, true},
                 {0xE0000009, true}, {0xE0000000, false}, {0xE0000109, false}};
    for (const Case& c : cases) EXPECT_EQ(exit_status_is_exception(c.code), c.exception) << c.code;
}

}  // namespace
