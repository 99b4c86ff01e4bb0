// The crash handler: when the process is about to die from a hardware fault
// (bad memory access, illegal instruction, arithmetic fault, trap), write a
// plain-text report naming the fault, the faulting module and segment, the
// registers and the call stack, then let the fault take its course.
//
// Invariants:
// - Nothing is installed until a program calls enable_crash_handler(); a
//   library import never changes the process's signal handling. The
//   previous dispositions come back at exit.
// - The alternate stack is set for the thread that enables the handler;
//   other threads report on their own stacks.
// - The handler runs on an alternate signal stack (so a stack overflow can
//   still be reported), uses only async-signal-safe calls while writing, and
//   writes at most one report per process.
// - The report file is created with O_CREAT|O_EXCL|O_NOFOLLOW: an existing
//   file (or a link planted in its place) is never replaced or followed.
//   When the name is taken, "<name>.<pid>" is tried once.
// - After the report, the previous disposition of the signal is restored and
//   the fault is delivered again, so a previously installed handler still
//   runs and, without one, the process dies by the signal.
#ifndef PLATFORM_CRASH_HANDLER_H
#define PLATFORM_CRASH_HANDLER_H

#include <csignal>
#include <cstdint>

// Longest report path kept (longer paths are cut).
constexpr int kCrashReportPathMax = 260;

// The report file; an empty or null path disables the report (the fault
// still goes to the previous handler).
void set_crash_report_file(const char* path);
const char* crash_report_file();
// The process id printed in the report; -1 until set.
void set_crash_report_pid(int pid);

// Installs the handler (remembering the dispositions in force the first time
// only) and prepares the stack walk; true when the stack walk is available.
bool enable_crash_handler();
// Puts the remembered dispositions back.
void disable_crash_handler();

// The default report file name for a program: its file name with the text
// after the last dot replaced by "RPT" when that extension has more than
// two characters, else the file name with ".RPT" added; placed in
// `directory` (the working directory when null or empty). Never the
// program's own path. False when the result would not fit in `size`.
bool crash_report_default_name(const char* program_path, const char* directory, char* out, int size);

// The exception code and text that stand for a signal in the report (the
// codes a Windows peer or operator knows, e.g. 0xC0000005 ACCESS_VIOLATION).
uint32_t crash_exception_code(int signal_number, int signal_code);
const char* crash_exception_name(uint32_t code);  // null for an unlisted code

// Writes the report for a fault to an open descriptor. `context` is the
// ucontext_t the kernel passed to the handler, or null (no registers or
// stack then). Async-signal-safe.
void write_crash_report(int fd, int signal_number, const siginfo_t* info, const void* context);

#endif
