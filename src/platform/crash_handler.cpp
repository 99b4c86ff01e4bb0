// Linux crash handler; see crash_handler.h for its contract.
//
// Everything reached from the signal handler is async-signal-safe except the
// module lookup (dladdr) and the unwinder, both primed at enable time so that
// neither loads anything while the process is failing. Text is assembled by
// a small fixed-buffer line builder instead of the stdio formatters.
#include "platform/crash_handler.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// ---- fixed-buffer text, safe inside a signal handler ----------------------

class ReportLine {
public:
    explicit ReportLine(int fd) : fd_(fd) {}
    ReportLine& text(const char* s) {
        // Null text adds nothing, so a name that could not be found needs no test by the caller.
        if (!s) return *this;
        while (*s && len_ < kMax) buf_[len_++] = *s++;
        return *this;
    }
    // Upper-case hex, zero-padded to `width` digits.
    ReportLine& hex(uint64_t value, int width) {
        // Sixteen digits hold any 64-bit value. They are collected lowest first and put out in
        // reverse after the padding: hex(0x2B, 4) collects 'B' and '2', pads twice and gives
        // "002B". A value wider than `width` is written in full, never cut.
        char digits[16];
        int n = 0;
        // The body runs once even for zero, so 0 yields the digit "0" and not an empty field.
        do {
            digits[n++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value && n < 16);
        for (int pad = width - n; pad > 0; --pad) put('0');
        while (n) put(digits[--n]);
        return *this;
    }
    // A pointer as 16 hex digits, the report's pointer form.
    ReportLine& ptr(uint64_t value) { return hex(value, 16); }
    ReportLine& dec(int64_t value) {
        char digits[24];
        int n = 0;
        // The sign is removed in unsigned arithmetic because the lowest int64_t has no positive
        // counterpart: it becomes 9223372036854775808, whose 19 digits fit the buffer.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) put('-');
        while (n) put(digits[--n]);
        return *this;
    }
    // Nothing reaches the descriptor before this call, and there is no destructor to do it, so
    // every chain must end here. Short writes continue from where they stopped; an error other
    // than EINTR drops the rest of the line, since a failing process has nobody to tell. The
    // length goes back to 0 so that one object can build several lines.
    void flush() {
        const char* p = buf_;
        int left = len_;
        while (left > 0) {
            ssize_t n = ::write(fd_, p, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<int>(n);
        }
        len_ = 0;
    }

private:
    static constexpr int kMax = 1023;  // every report line fits 1023 characters
    // Characters past the limit are dropped, so an overlong name shortens the line instead of
    // overrunning the buffer.
    void put(char c) {
        if (len_ < kMax) buf_[len_++] = c;
    }
    // Borrowed: the opener of the descriptor closes it.
    int fd_;
    int len_ = 0;
    char buf_[kMax + 1];
};

void write_text(int fd, const char* s) { ReportLine(fd).text(s).flush(); }

// ---- exception codes ------------------------------------------------------

struct ExceptionName {
    uint32_t code;
    const char* name;
};

// Searched from the top by crash_exception_name, so the order carries no meaning, but each code
// should appear once. A code without a row makes the report fall back to the system's description
// of the signal.
constexpr ExceptionName kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
// No signal maps to this code directly; write_exception_line puts it in place of an access
// violation that lies close to the stack pointer.
constexpr uint32_t kStackOverflow = 0xC00000FD;
// How far from the stack pointer, on either side, a faulting address still counts as stack
// overflow.
constexpr uint64_t kStackOverflowReach = 64 * 1024;
// Codes for signals with no exception of their own: the customer-code
// range, carrying the signal number.
constexpr uint32_t kSignalCodeBase = 0xE0000000;

// ---- handler state --------------------------------------------------------

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kHandledCount = sizeof kHandledSignals / sizeof kHandledSignals[0];

// Entry i holds what was installed for kHandledSignals[i] before the first enable, so the two
// arrays must keep the same order.
struct sigaction previous_actions[kHandledCount];
// Set by the first enable and never cleared, not even by disable_crash_handler, so the saved
// actions stay those found at that first enable.
bool have_previous = false;
bool installed = false;
// Filled ahead of time, because the handler must not allocate or work out a path. Empty means that
// no report file is opened.
char report_path[kCrashReportPathMax + 1];
int report_pid = -1;
// Lets one entry into the handler write the report. Other threads, or a different fault raised
// while the report is being written, find it set and go straight to handing the signal on.
std::atomic<bool> report_started{false};
bool stack_walk_ready = false;

constexpr size_t kAltStackSize = 64 * 1024;
// Static, so the handler has room to run when the normal stack is used up, and needs no heap to
// get it.
alignas(16) char alt_stack[kAltStackSize];

// ---- module and segment of an address ------------------------------------

struct Location {
    const char* module = "";
    unsigned segment = 0;
    uint64_t offset = 0;
};

// The loadable segment (counted from 1) of the module that holds `address`,
// and the offset within it; both 0 when no segment holds it, and an empty
// module when the address belongs to no loaded module.
Location locate(uint64_t address) {
    // The defaults are the answer for an address that no module holds, including the 0 that
    // write_crash_report passes when there are no registers.
    Location where;
    Dl_info info;
    if (address == 0 || !dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fbase) {
        return where;
    }
    where.module = info.dli_fname ? info.dli_fname : "";
    auto base = reinterpret_cast<uint64_t>(info.dli_fbase);
    // The ELF header and program headers are read from the loaded image at its base, so no file
    // has to be opened while the process is failing.
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(info.dli_fbase);
    // Without the ELF magic the headers cannot be used; the module name is still returned, with
    // segment 0.
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return where;
    const auto* phdrs = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);

    // Executables linked at a fixed address carry absolute segment
    // addresses; position-independent ones are relative to the load base.
    uint64_t bias = base;
    for (int i = 0; i < header->e_phnum; ++i) {
        if (phdrs[i].p_type == PT_LOAD) {
            // The base is page-aligned while a segment's address need not be, so the address is
            // rounded down to its page first. With base 0x400000 and a first segment at 0x400040
            // the bias is 0; with a first segment at 0 the bias is the base itself.
            bias = base - (phdrs[i].p_vaddr & ~(static_cast<uint64_t>(getpagesize()) - 1));
            break;
        }
    }
    // Now in the same terms as p_vaddr. For example, address 0x555555555139 with bias
    // 0x555555554000 gives 0x1139; if the second loadable segment starts at 0x1000 and holds it,
    // the result is segment 2, offset 0x139.
    uint64_t relative = address - bias;
    unsigned segment = 0;
    for (int i = 0; i < header->e_phnum; ++i) {
        if (phdrs[i].p_type != PT_LOAD) continue;
        ++segment;
        // The size in memory exceeds the size in the file when the segment ends in zero-filled
        // data, and addresses there must be found too.
        uint64_t size = phdrs[i].p_memsz > phdrs[i].p_filesz ? phdrs[i].p_memsz : phdrs[i].p_filesz;
        if (relative >= phdrs[i].p_vaddr && relative <= phdrs[i].p_vaddr + size) {
            where.segment = segment;
            where.offset = relative - phdrs[i].p_vaddr;
            return where;
        }
    }
    // The address lies in the module but in none of its loadable segments: the name is kept and
    // segment and offset stay 0.
    return where;
}

// ---- registers ------------------------------------------------------------

struct Registers {
    // Stays false without a context or on another architecture; the report code tests it before it
    // relies on any other field.
    bool valid = false;
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rsp, rbp, flags, error;
    unsigned cs, ss, ds, es, fs, gs;
};

Registers read_registers(const void* context) {
    // The braces zero every register, which is what makes ds and es read as 0 below.
    Registers r{};
#if defined(__x86_64__)
    if (!context) return r;
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    r.valid = true;
    r.rax = g[REG_RAX];
    r.rbx = g[REG_RBX];
    r.rcx = g[REG_RCX];
    r.rdx = g[REG_RDX];
    r.rsi = g[REG_RSI];
    r.rdi = g[REG_RDI];
    r.r8 = g[REG_R8];
    r.r9 = g[REG_R9];
    r.r10 = g[REG_R10];
    r.r11 = g[REG_R11];
    r.r12 = g[REG_R12];
    r.r13 = g[REG_R13];
    r.r14 = g[REG_R14];
    r.r15 = g[REG_R15];
    r.rip = g[REG_RIP];
    r.rsp = g[REG_RSP];
    r.rbp = g[REG_RBP];
    r.flags = g[REG_EFL];
    // The processor's page-fault error bits, from which write_exception_line tells a read, a write
    // and an instruction fetch apart.
    r.error = g[REG_ERR];
    // cs, gs, fs and (on current kernels) ss share one slot; ds and es are
    // not saved on this architecture and read as 0.
    uint64_t packed = static_cast<uint64_t>(g[REG_CSGSFS]);
    // Four 16-bit fields, lowest first: 0x002B000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2B.
    r.cs = packed & 0xFFFF;
    r.gs = (packed >> 16) & 0xFFFF;
    r.fs = (packed >> 32) & 0xFFFF;
    r.ss = (packed >> 48) & 0xFFFF;
#else
    (void)context;
#endif
    return r;
}

void write_registers(int fd, const Registers& r) {
    write_text(fd, "\nRegisters:\n");
    if (!r.valid) {
        write_text(fd, "(not available on this architecture)\n");
        return;
    }
    ReportLine line(fd);
    // The labels keep the 32-bit names, but the values are the full 64-bit registers.
    line.text("EAX: ")
        .ptr(r.rax)
        .text("\nEBX: ")
        .ptr(r.rbx)
        .text("\nECX: ")
        .ptr(r.rcx)
        .text("\nEDX: ")
        .ptr(r.rdx)
        .text("\nESI: ")
        .ptr(r.rsi)
        .text("\nEDI: ")
        .ptr(r.rdi)
        .text("\n")
        .flush();
    line.text("R8:  ")
        .ptr(r.r8)
        .text("\nR9:  ")
        .ptr(r.r9)
        .text("\nR10: ")
        .ptr(r.r10)
        .text("\nR11: ")
        .ptr(r.r11)
        .text("\nR12: ")
        .ptr(r.r12)
        .text("\nR13: ")
        .ptr(r.r13)
        .text("\nR14: ")
        .ptr(r.r14)
        .text("\nR15: ")
        .ptr(r.r15)
        .text("\n")
        .flush();
    line.text("CS:EIP: ").hex(r.cs, 4).text(":").ptr(r.rip).text("\n").flush();
    line.text("SS:ESP: ").hex(r.ss, 4).text(":").ptr(r.rsp).text("  EBP:").ptr(r.rbp).text("\n").flush();
    line.text("DS:")
        .hex(r.ds, 4)
        .text("  ES:")
        .hex(r.es, 4)
        .text("  FS:")
        .hex(r.fs, 4)
        .text("  GS:")
        .hex(r.gs, 4)
        .text("\n")
        .flush();
    // Masked to 32 bits so that the field is always exactly 8 digits.
    line.text("Flags: ").hex(r.flags & 0xFFFFFFFF, 8).text("\n").flush();
}

// ---- exception line -------------------------------------------------------

void write_exception_line(int fd, int sig, const siginfo_t* info, const Registers& r) {
    // Without signal information the detail code counts as 0, which picks the general code for the
    // signal.
    uint32_t code = crash_exception_code(sig, info ? info->si_code : 0);
    if (code == kAccessViolation && r.valid && info) {
        // A fault just beyond the stack pointer is the stack running out.
        uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
        // Taken as larger minus smaller, since an unsigned difference the other way would wrap to
        // a huge number. With rsp 0x7FFC00001000 and a fault at 0x7FFC00000FF8 the distance is 8,
        // so the line says STACK_OVERFLOW; a null pointer access is far from rsp and stays
        // ACCESS_VIOLATION.
        uint64_t distance = address > r.rsp ? address - r.rsp : r.rsp - address;
        if (distance < kStackOverflowReach) code = kStackOverflow;
    }
    ReportLine line(fd);
    line.text("Exception code: ").hex(code, 8).text(" ");
    if (code == kAccessViolation || code == kInPageError) {
        line.text(crash_exception_name(code));
        // Page-fault error bits: 0x10 instruction fetch, 0x2 write.
        if (r.valid && (r.error & 0x10)) {
            // The fetch bit is tested before the write bit: error 0x14 prints DEP, 0x6 prints
            // WRITE and 0x4 prints READ. Without registers no kind of access is printed.
            line.text(" DEP");
        } else if (r.valid && (r.error & 0x2)) {
            line.text(" WRITE");
        } else if (r.valid) {
            line.text(" READ");
        }
        line.text(" at ").ptr(info ? reinterpret_cast<uint64_t>(info->si_addr) : 0);
    } else if (const char* name = crash_exception_name(code)) {
        // Codes with a table name but no address to show, such as INT_DIVIDE_BY_ZERO and the
        // STACK_OVERFLOW chosen above.
        line.text(name);
    } else {
        // Untranslated text, so it does not depend on the locale; null for a number that is no
        // known signal.
        const char* description = sigdescr_np(sig);
        line.text(description ? description : "");
    }
    line.text("\n").flush();
}

// ---- call stack -----------------------------------------------------------

constexpr int kMaxFrames = 64;

// The stack trace as gathered, innermost frame first; pc[i] and frame[i] describe the same frame,
// and only the first `count` entries are filled.
struct Walk {
    uint64_t pc[kMaxFrames];
    uint64_t frame[kMaxFrames];
    int count = 0;
};

// Called by the unwinder once for each frame. Any answer but _URC_NO_REASON ends the walk, which
// is how the frame limit and a zero program counter or frame address stop it.
_Unwind_Reason_Code collect_frame(struct _Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    if (walk->count >= kMaxFrames) return _URC_END_OF_STACK;
    int before_instruction = 0;
    uint64_t pc = _Unwind_GetIPInfo(context, &before_instruction);
    uint64_t cfa = _Unwind_GetCFA(context);
    if (pc == 0 || cfa == 0) return _URC_END_OF_STACK;
    walk->pc[walk->count] = pc;
    walk->frame[walk->count] = cfa;
    ++walk->count;
    return _URC_NO_REASON;
}

// Prefers the nearest exported symbol plus a displacement, and falls back to segment, offset and
// module when dladdr knows no symbol. A pc of 0x401156 in a `main` that starts at 0x401136 prints
// as "main+20", in hex.
void write_frame(int fd, uint64_t pc, uint64_t frame) {
    ReportLine line(fd);
    line.ptr(pc).text("  ").ptr(frame).text("  ");
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname && info.dli_saddr) {
        uint64_t displacement = pc - reinterpret_cast<uint64_t>(info.dli_saddr);
        // Long mangled names are cut to 511 characters, which leaves room on the line for the
        // displacement. strncpy adds no terminator when it cuts, so it is set by hand.
        char name[512];
        strncpy(name, info.dli_sname, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        line.text(name).text("+").hex(displacement & 0xFFFFFFFF, 1).text("\n").flush();
        return;
    }
    Location where = locate(pc);
    line.hex(where.segment, 4).text(":").ptr(where.offset).text(" ").text(where.module).text("\n").flush();
}

void write_call_stack(int fd, const Registers& r) {
    write_text(fd, "\nCall stack:\n");
    write_text(fd, "Address           Frame\n");
    Walk walk;
    _Unwind_Backtrace(collect_frame, &walk);
    // The walk starts in this handler; the faulting frame is the one whose
    // program counter is the fault's instruction.
    int first = 0;
    // If no frame matches the faulting instruction, `first` stays 0 and the whole walk is printed,
    // the handler's own frames included: too much is better than an empty stack.
    if (r.valid) {
        for (int i = 0; i < walk.count; ++i) {
            if (walk.pc[i] == r.rip) {
                first = i;
                break;
            }
        }
    }
    for (int i = first; i < walk.count; ++i) write_frame(fd, walk.pc[i], walk.frame[i]);
}

// ---- the handler ----------------------------------------------------------

int open_report() {
    if (report_path[0] == '\0') return -1;
    // O_EXCL makes the open fail with EEXIST instead of writing over a file or following a link
    // already at that name. Mode 0600 keeps the report, which shows register contents, to the
    // owner.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(report_path, flags, 0600);
    // Only a taken name is worth a second try; any other error is returned as it is.
    if (fd >= 0 || errno != EEXIST) return fd;
    // A report of an earlier crash keeps its name; this one gets the pid.
    char alternate[kCrashReportPathMax + 32];
    // The suffix is built by hand to stay clear of the stdio formatters. "/tmp/app.RPT" with pid
    // 4321 becomes "/tmp/app.RPT.4321"; the 32 spare bytes cover the dot, at most ten digits and
    // the terminator.
    size_t len = strlen(report_path);
    memcpy(alternate, report_path, len);
    alternate[len++] = '.';
    char digits[16];
    int n = 0;
    unsigned pid = static_cast<unsigned>(getpid());
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid);
    while (n) alternate[len++] = digits[--n];
    alternate[len] = '\0';
    // If this name is taken as well, the answer is -1 and the crash goes without a report file.
    return ::open(alternate, flags, 0600);
}

int slot_of(int sig) {
    for (int i = 0; i < kHandledCount; ++i) {
        if (kHandledSignals[i] == sig) return i;
    }
    return -1;
}

// Writes the report at most once per enable, then puts back the earlier action for this signal and
// lets the signal strike again, so that a previous handler or the default core dump still follows.
// A report that cannot be opened does not hold up that second part.
void crash_signal_handler(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    if (!report_started.exchange(true)) {
        write_text(STDERR_FILENO, "Intercepting an unhandled exception.\n");
        int fd = open_report();
        if (fd >= 0) {
            write_text(STDERR_FILENO, "Dropping a core file.\n");
            write_crash_report(fd, sig, info, context);
            ::close(fd);
        }
    }
    // Hand the fault to whoever handled it before. A hardware fault repeats
    // when this handler returns; a sent or trap signal does not, so it is
    // raised again (it stays blocked until this handler returns).
    int slot = slot_of(sig);
    if (slot >= 0 && have_previous) {
        // A copy, so that replacing SIG_IGN below leaves the saved table as found for
        // disable_crash_handler.
        struct sigaction previous = previous_actions[slot];
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
            previous.sa_handler = SIG_DFL;  // an ignored fault would loop forever
        }
        sigaction(sig, &previous, nullptr);
    } else {
        signal(sig, SIG_DFL);
    }
    // A si_code of 0 or less marks a signal sent by a program, such as SI_USER (0) from kill,
    // rather than one caused by an instruction.
    if (!info || info->si_code <= 0 || sig == SIGTRAP) raise(sig);
    errno = saved_errno;
}

void ensure_alternate_stack() {
    stack_t current;
    // A stack that this thread already has is kept, since someone else may own and depend on it.
    // The setting belongs to the calling thread alone.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    stack_t stack{};
    stack.ss_sp = alt_stack;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);
}

}  // namespace

// Turns a signal and its si_code into a Windows exception code. Unknown details fall to a general
// code for that signal, for example FLT_INVALID_OPERATION for SIGFPE.
uint32_t crash_exception_code(int sig, int code) {
    switch (sig) {
        case SIGSEGV: return kAccessViolation;
        case SIGBUS: return code == BUS_ADRALN ? 0x80000002 : kInPageError;
        case SIGILL: return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV: return 0xC0000094;
                case FPE_INTOVF: return 0xC0000095;
                case FPE_FLTDIV: return 0xC000008E;
                case FPE_FLTOVF: return 0xC0000091;
                case FPE_FLTUND: return 0xC0000093;
                case FPE_FLTRES: return 0xC000008F;
                case FPE_FLTINV: return 0xC0000090;
                case FPE_FLTSUB: return 0xC000008C;
                default: return 0xC0000090;
            }
        case SIGTRAP: return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
        // SIGABRT, signal 6, gives 0xE0000006. These codes have no name in the table.
        default: return kSignalCodeBase | static_cast<uint32_t>(sig & 0xFF);
    }
}

const char* crash_exception_name(uint32_t code) {
    for (const ExceptionName& row : kExceptionNames) {
        if (row.code == code) return row.name;
    }
    return nullptr;
}

// Writes the sections in a fixed order, each flushed line by line, so a second failure part way
// leaves what was already written. The descriptor stays open for the caller, and a null `info` or
// `context` only leaves details out.
void write_crash_report(int fd, int sig, const siginfo_t* info, const void* context) {
    Registers r = read_registers(context);
    write_text(fd, "//=====================================================\n");
    ReportLine(fd).text("PID: ").dec(report_pid).text("\n").flush();
    write_exception_line(fd, sig, info, r);

    Location where = locate(r.valid ? r.rip : 0);
    ReportLine(fd)
        .text("Fault address:  ")
        .ptr(r.valid ? r.rip : 0)
        .text(" ")
        .hex(where.segment, 2)
        .text(":")
        .ptr(where.offset)
        .text(" ")
        .text(where.module)
        .text("\n")
        .flush();

    write_registers(fd, r);
    // Needs enable_crash_handler to have run first: without its warm-up, the first backtrace could
    // load the unwinder in the middle of a crash.
    if (r.valid && stack_walk_ready) write_call_stack(fd, r);
    write_text(fd, "\n//=====================================================\n");
}

// Copies the path, so the caller's string may go away. Null clears it, which turns the report file
// off, and a longer path is cut to kCrashReportPathMax characters.
void set_crash_report_file(const char* path) {
    if (!path) path = "";
    strncpy(report_path, path, kCrashReportPathMax);
    report_path[kCrashReportPathMax] = '\0';
}

// Points into the static buffer, so the text changes with the next set_crash_report_file.
const char* crash_report_file() { return report_path; }

// Only the number printed in the report; the suffix of an alternate file name uses the real
// process id.
void set_crash_report_pid(int pid) { report_pid = pid; }

bool enable_crash_handler() {
    // Load the unwinder and the module tables now, not while failing.
    Walk warm;
    // The frames gathered here are thrown away; only the loading they cause matters.
    _Unwind_Backtrace(collect_frame, &warm);
    Dl_info info;
    dladdr(reinterpret_cast<void*>(&enable_crash_handler), &info);
    stack_walk_ready = true;

    ensure_alternate_stack();
    struct sigaction action {};
    action.sa_sigaction = crash_signal_handler;
    // SA_SIGINFO brings the fault address and the registers; SA_ONSTACK moves the handler to the
    // alternate stack, without which a stack overflow could not be handled at all.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kHandledCount; ++i) {
        // A repeated enable must not save again: it would record this handler as its own
        // predecessor, and a fault would then be handed back to it without end.
        sigaction(kHandledSignals[i], &action, have_previous ? nullptr : &previous_actions[i]);
    }
    if (!have_previous) atexit(disable_crash_handler);  // leave as found at exit
    have_previous = true;
    installed = true;
    // Allows a new report after each enable, even if an earlier one was already written.
    report_started.store(false);
    return stack_walk_ready;
}

// Does nothing unless enabled, so an explicit call followed by the one at exit is harmless. The
// alternate stack stays registered.
void disable_crash_handler() {
    if (!installed) return;
    for (int i = 0; i < kHandledCount; ++i) sigaction(kHandledSignals[i], &previous_actions[i], nullptr);
    installed = false;
}

// Builds "<directory>/<program>.RPT" from the last part of the program path. With directory
// "/tmp", "/usr/bin/app.exe" gives "/tmp/app.RPT", "/usr/bin/app" also gives "/tmp/app.RPT", and
// "x.so" gives "/tmp/x.so.RPT", because only an extension of three or more characters is replaced.
bool crash_report_default_name(const char* program_path, const char* directory, char* out, int size) {
    if (!program_path || !out || size <= 0) return false;
    const char* base = strrchr(program_path, '/');
    base = base ? base + 1 : program_path;
    if (*base == '\0') base = "program";
    const char* dot = strrchr(base, '.');
    size_t keep = strlen(base);
    const char* suffix = ".RPT";
    // A program already named "*.RPT" keeps its name and gains ".RPT", so
    // the report can never be the program file itself.
    if (dot && dot != base && strlen(dot + 1) > 2 && strcmp(dot + 1, "RPT") != 0) {
        // The kept part includes the dot, so the suffix goes without one: "app." plus "RPT". A
        // leading dot, as in ".tool", does not start an extension, and that name becomes
        // ".tool.RPT".
        keep = static_cast<size_t>(dot - base) + 1;
        suffix = "RPT";
    }
    const char* dir = (directory && *directory) ? directory : ".";
    size_t dir_len = strlen(dir);
    bool slash = dir[dir_len - 1] != '/';
    size_t total = dir_len + (slash ? 1 : 0) + keep + strlen(suffix);
    // The extra 1 is for the terminator: "/tmp/app.RPT" has 12 characters and needs a size of 13.
    // On failure `out` is left untouched, never holding a cut path.
    if (total + 1 > static_cast<size_t>(size)) return false;
    char* p = out;
    memcpy(p, dir, dir_len);
    p += dir_len;
    if (slash) *p++ = '/';
    memcpy(p, base, keep);
    p += keep;
    strcpy(p, suffix);
    return true;
}
