// Texts that explain why a job ended, and the recognition of exit statuses
// that stand for an abnormal end (Windows exception codes).
#ifndef VARKEL_UTILS_JOBS_JOB_EXIT_TEXT_H
#define VARKEL_UTILS_JOBS_JOB_EXIT_TEXT_H

#include <cstdint>

class MyString;
namespace compat_lodax {
class Lodax;
}

// Appends the explanation for an exit reason code; false (nothing appended,
// a log line written) when the record lacks the attributes the code needs.
bool printExitString(const compat_lodax::Lodax* job, int exit_reason, MyString& text);
bool exit_status_is_exception(uint32_t exit_code);

#endif
