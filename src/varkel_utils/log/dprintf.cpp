// One call of the debug log, from filtering to the hand-over to the outputs:
// the queue before set-up, the critical section and re-entry guard, the
// header of a line, the three writers and the backtrace of a message.
//
// Invariants:
// - After set-up every write runs inside one process-wide recursive critical
//   section; a message logged by the log's own code during a write (the
//   in-progress mark is set) is dropped, never written recursively.  A
//   process whose other threads may log when it forks makes both afresh in
//   the child (debug_log_reset_after_fork).
// - Each line reaches a file with whole-buffer raw writes, so lines of
//   processes appending to one file never interleave.
// - errno is the same after a call as before it.
// - A write runs as the service (PRIV_VARKEL) and leaves the thread as it
//   found it; a thread given to the job owner for good (PRIV_USER_FINAL)
//   writes nothing and counts nothing.
#include "varkel_utils/log/dprintf.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/seam.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// Never destroyed: threads may still log while the process exits.  Swapped
// only in a child just forked, whose one thread holds no section.
std::atomic<std::recursive_mutex*>& critsec_slot() {
    // Built on first use, so a static initialiser elsewhere can already log. The slot is atomic
    // because threads load it before they hold any lock.
    static std::atomic<std::recursive_mutex*> slot{new std::recursive_mutex};
    return slot;
}

}  // namespace

// The slot is read afresh on each call. A reference kept across a fork would still name the old
// section after the child has swapped it.
std::recursive_mutex& dprintf_critsec() { return *critsec_slot().load(); }

void debug_log_reset_after_fork() {
    // The old section may have been locked by a thread that does not exist in the child, so nobody
    // could unlock it. It is replaced and left allocated.
    critsec_slot().store(new std::recursive_mutex);
    // A write another thread had in progress at the fork never ends here.
    debug_log_state().in_progress = false;
}

namespace {

// The limit includes the log's own frames, which capture_backtrace strips afterwards, so fewer
// than 50 frames of the caller may remain.
constexpr int kMaxFrames = 50;

Seam<DebuggerStringHook> g_debugger_hook;
// Read for every log line; the pool sets it while other threads may log.
Seam<DebugThreadIdHook> g_thread_id_hook;
// Registered from whichever thread switches privileges first.
Seam<const DebugPrivHooks*> g_priv_hooks;

// One buffer for the whole process, filled inside the critical section. DebugHeaderInfo points
// into it, so a captured trace is good only until the next capture.
void* g_frames[kMaxFrames];
// One bit for each of the 65536 possible 16-bit backtrace ids, held in 1024 words and set once the
// frames of that id have been listed.
std::vector<uint64_t>& printed_backtraces() {
    static std::vector<uint64_t>* bits = new std::vector<uint64_t>(65536 / 64, 0);
    return *bits;
}

// Formats in two passes, one to measure and one to write. Returns false on a format error or a
// length whose terminator would not fit in an int count, and then leaves out untouched.
bool vformat(std::string& out, const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and the second pass gets
    // the original.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0 || n > 0x7ffffffe) return false;
    // The extra byte is for the terminator vsnprintf writes, and it is cut off again below. For
    // "%d" with 42, n is 2 and the size goes to 3, then back to 2.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return true;
}

// The attribute has the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not take it in this position on a definition.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
    std::string piece;
    va_list args;
    va_start(args, format);
    bool ok = vformat(piece, format, args);
    va_end(args);
    if (!ok) debug_log_fatal_exit(errno, "Error writing to debug header\n");
    out += piece;
}

// Kept out of line so that it has a frame and address range of its own, which the skipping loop
// below relies on.
__attribute__((noinline)) int capture_backtrace(void*** frames);

bool address_in(void* address, void* function, size_t size) {
    auto a = reinterpret_cast<uintptr_t>(address);
    auto f = reinterpret_cast<uintptr_t>(function);
    return a >= f && a < f + size;
}

int capture_backtrace(void*** frames) {
    int depth = ::backtrace(g_frames, kMaxFrames);
    int first = 0;
    // Skips the leading frames that belong to the log itself and stops at the first other one. The
    // byte counts are assumed spans of code after each function's start, so they need a look when
    // one of these functions grows.
    while (first < depth && (address_in(g_frames[first], reinterpret_cast<void*>(&capture_backtrace), 512) ||
                             address_in(g_frames[first], reinterpret_cast<void*>(&dprintf_va), 2048) ||
                             address_in(g_frames[first], reinterpret_cast<void*>(&write_direct), 256) ||
                             address_in(g_frames[first], reinterpret_cast<void*>(&dprintf), 256))) {
        ++first;
    }
    *frames = g_frames + first;
    return depth - first;
}

// Adds up the four 16-bit quarters of each address and folds the sum into 16 bits: 0x00012345
// becomes 0x0001 ^ 0x2345 = 0x2344. The order of frames does not matter, and different stacks can
// share an id.
int32_t backtrace_id(void** frames, int depth) {
    uint32_t sum = 0;
    for (int i = 0; i < depth; ++i) {
        uint64_t a = reinterpret_cast<uintptr_t>(frames[i]);
        for (int q = 0; q < 4; ++q) sum += static_cast<uint32_t>((a >> (16 * q)) & 0xffff);
    }
    return static_cast<int32_t>((sum >> 16) ^ (sum & 0xffff));
}

void append_backtrace_lines(std::string& out, const DebugHeaderInfo& info) {
    auto& bits = printed_backtraces();
    uint32_t id = static_cast<uint32_t>(info.backtrace_id) & 0xffff;
    // The frames of an id are listed once per process; later messages with the same id carry only
    // the header mark. Id 0x0083 is 131, so its mark is bit 3 of word 2.
    if (bits[id / 64] & (1ull << (id % 64))) return;
    bits[id / 64] |= 1ull << (id % 64);
    appendf(out, "\tBacktrace bt:%04x:%d is\n", id, info.backtrace_depth);
    for (int i = 0; i < info.backtrace_depth; ++i) {
        void* address = info.backtrace[i];
        Dl_info dl;
        // Falls back from best to least detail: symbol plus offset, then object file name plus
        // offset from its load base, then bare addresses.
        if (::dladdr(address, &dl) == 0) {
            appendf(out, "\t%p\n", address);
        } else if (dl.dli_sname != nullptr) {
            appendf(out, "\t%p %s%s+%d\n", address, "", dl.dli_sname,
                    static_cast<int>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(dl.dli_saddr)));
        } else {
            int offset =
                static_cast<int>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(dl.dli_fbase));
            if (dl.dli_fname != nullptr) {
                const char* base = std::strrchr(dl.dli_fname, '/');
                appendf(out, "\t%p %s+%d\n", address, base ? base + 1 : dl.dli_fname, offset);
            } else {
                appendf(out, "\t%p %p+%d\n", address, dl.dli_fbase, offset);
            }
        }
    }
}

void write_all_or_die(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    // A write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is simply repeated.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            if (errno == EINTR) continue;
            // A write that returns 0 sets no errno, so EIO is reported in its place.
            debug_log_fatal_exit(n == 0 ? EIO : errno, "Error writing debug log\n");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Writes one message to every output that wants it.
void write_to_outputs(int flags, int header_options, const DebugHeaderInfo& info, const char* message) {
    DebugLogState& st = debug_log_state();
    // With no outputs configured the message still goes to standard error, through a temporary
    // output whose destructor closes nothing because its target is not a file.
    if (st.outputs.empty()) {
        DebugOutputInfo err;
        err.target = DEBUG_TARGET_STDERR;
        err.stream = stderr;
        err.writer = debug_file_writer;
        debug_file_writer(flags, header_options, info, message, &err);
        err.stream = nullptr;
        return;
    }
    uint32_t bit = 1u << (flags & D_CATEGORY_MASK);
    for (size_t i = 0; i < st.outputs.size(); ++i) {
        DebugOutputInfo* out = st.outputs[i];
        // An output with mask 0 takes each message that reaches this point. A D_FAILURE message
        // also goes to outputs that chose D_ERROR, whatever its own category is.
        if (out->category_mask != 0 && !(out->category_mask & bit) &&
            !((flags & D_FAILURE) && (out->category_mask & (1u << D_ERROR)))) {
            continue;
        }
        switch (out->target) {
            case DEBUG_TARGET_STDOUT: out->stream = stdout; break;
            case DEBUG_TARGET_STDERR: out->stream = stderr; break;
            case DEBUG_TARGET_FILE:
                // When the file cannot be made ready, this continue belongs to the for loop: the
                // output is skipped and the others still get the message.
                if (prepare_debug_output(out, nullptr, false, false) == nullptr) continue;
                break;
            default: break;
        }
        out->writer(flags, header_options, info, message, out);
        // Only file outputs were prepared above, so only they are released; the standard streams
        // stay open.
        if (out->target == DEBUG_TARGET_FILE) release_debug_output(out);
    }
}

}  // namespace

// Keeps the earliest messages and the latest ones and drops from the middle. With limits of 2 and
// 2, six messages leave 1 and 2 in head, 5 and 6 in tail, and dropped at 2.
void PendingQueue::push(PendingMessage message) {
    if (head.size() < kPendingHead) {
        head.push_back(std::move(message));
        return;
    }
    if (tail.size() == kPendingTail) {
        tail.pop_front();
        ++dropped;
    }
    tail.push_back(std::move(message));
}

void PendingQueue::clear() {
    head.clear();
    tail.clear();
    dropped = 0;
}

// The copy starts without a stream because the destructor closes a file output's stream, and a
// shared one would be closed twice. A new field has to be added to this list by hand to be copied.
DebugOutputInfo::DebugOutputInfo(const DebugOutputInfo& o)
    : target(o.target),
      stream(nullptr),
      category_mask(o.category_mask),
      header_options(o.header_options),
      path(o.path),
      limit(o.limit),
      rotation_start(o.rotation_start),
      rotation_count(o.rotation_count),
      truncate_on_open(o.truncate_on_open),
      takes_all(o.takes_all),
      by_time(o.by_time),
      keep_going(o.keep_going),
      writer_data(o.writer_data),
      writer(o.writer) {}

DebugOutputInfo::~DebugOutputInfo() {
    if (target == DEBUG_TARGET_FILE && stream != nullptr) std::fclose(stream);
}

DebuggerStringHook set_debugger_string_hook(DebuggerStringHook hook) { return g_debugger_hook.set(hook); }

DebuggerStringHook debugger_string_hook() { return g_debugger_hook.get(); }

DebugThreadIdHook set_debug_thread_id_hook(DebugThreadIdHook hook) { return g_thread_id_hook.set(hook); }

DebugThreadIdHook debug_thread_id_hook() { return g_thread_id_hook.get(); }

const DebugPrivHooks* set_debug_priv_services(const DebugPrivHooks* hooks) { return g_priv_hooks.set(hooks); }

const DebugPrivHooks* debug_priv_services() { return g_priv_hooks.get(); }

// The hooks are looked up once and kept, so leave goes to the same hooks that gave saved_, even if
// others are registered meanwhile. Without hooks the scope does nothing.
DebugPrivScope::DebugPrivScope(int state) : hooks_(debug_priv_services()) {
    if (hooks_ != nullptr) saved_ = hooks_->enter(state);
}

DebugPrivScope::~DebugPrivScope() {
    if (hooks_ != nullptr) hooks_->leave(saved_);
}

// The monotonic clock has no fixed relation to the time of day, so the result is only good for
// measuring intervals.
double hires_time_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void read_precise_clock(int32_t* seconds, int32_t* microseconds) {
    int64_t s = 0;
    int32_t us = 0;
    clock_services().precise(&s, &us);
    *seconds = static_cast<int32_t>(s);
    *microseconds = us;
}

// Each byte takes three characters, and the last space becomes the terminator: 0x0f 0xa0 gives "0f
// a0" in 6 bytes. The buffer needs 3 * length bytes, or 1 when length is 0.
const char* format_hex_bytes(char* buf, const unsigned char* bytes, int length) {
    if (buf == nullptr) return "";
    static const char kHex[] = "0123456789abcdef";
    char* p = buf;
    for (int i = 0; i < length; ++i) {
        *p++ = kHex[bytes[i] >> 4];
        *p++ = kHex[bytes[i] & 0xf];
        *p++ = ' ';
    }
    if (p != buf) --p;
    *p = '\0';
    return buf;
}

bool build_debug_header(std::string& out, int flags, int header_options, const DebugHeaderInfo& info) {
    out.clear();
    int f = flags | header_options;
    // A bare message has no header; out is already empty, and false tells the writer to add
    // nothing.
    if (f & D_BARE) return false;
    DebugLogState& st = debug_log_state();
    int ms = (info.microseconds + 500) / 1000;
    if (f & D_TIMESTAMP) {
        if (f & D_SUB_SECOND) {
            appendf(out, "%d.%03d ", info.seconds, ms);
        } else {
            appendf(out, "%d ", info.seconds);
        }
    } else {
        if (st.time_format.empty()) st.time_format = "%m/%d/%y %H:%M:%S";
        struct tm storage;
        const struct tm* lt = info.local_time;
        // Converts the time here only when the caller supplied no local time, as
        // current_header_info does when D_TIMESTAMP is on process-wide.
        if (lt == nullptr && clock_services().local_time(info.seconds, &storage)) lt = &storage;
        char calendar[80] = "";
        // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
        // emptied before use.
        if (lt != nullptr && std::strftime(calendar, sizeof calendar, st.time_format.c_str(), lt) == 0)
            calendar[0] = '\0';
        if (f & D_SUB_SECOND) {
            appendf(out, "%s.%03d ", calendar, ms);
        } else {
            appendf(out, "%s ", calendar);
        }
    }
    if (f & D_FDS) {
        // Opens a file just to learn which descriptor number it gets. The system hands out the
        // lowest free one, so the number shows how many are in use below it.
        FILE* fp = safe_fopen_file("NUL", "rN", 0644);
        if (fp != nullptr) {
            appendf(out, "(fd:%d) ", ::fileno(fp));
            fclose_wrapper(fp, 10);
        } else {
            appendf(out, "(fd:0) ");
        }
    }
    if (f & D_PID) appendf(out, "(pid:%d) ", clock_services().pid());
    // The hook is read once into a local, so the pointer tested is the pointer called even if
    // another thread changes the hook in between.
    if (DebugThreadIdHook thread_id = g_thread_id_hook.get()) {
        int tid = thread_id();
        if (tid > 0) appendf(out, "(tid:%d) ", tid);
    }
    if (f & D_IDENT) appendf(out, "(cid:%llu) ", static_cast<unsigned long long>(info.ident));
    if (f & D_BACKTRACE) appendf(out, "(bt:%04x:%d) ", info.backtrace_id, info.backtrace_depth);
    if (f & D_CAT) {
        char verbosity[16] = "";
        if (flags & D_VERBOSE_MASK) {
            // D_FULLDEBUG shows as level 2. Otherwise the two bits from bit 8 hold the level less
            // one, so a field of 1 prints ":2" and a field of 2 prints ":3".
            int level = (flags & D_FULLDEBUG) ? 2 : ((flags >> 8) & 3) + 1;
            std::snprintf(verbosity, sizeof verbosity, ":%d", level);
        }
        appendf(out, "(%s%s%s) ", debug_category_name(flags), verbosity, (flags & D_FAILURE) ? "|D_FAILURE" : "");
    }
    return true;
}

void debug_file_writer(int flags, int header_options, const DebugHeaderInfo& info, const char* message,
                       DebugOutputInfo* out) {
    // Both strings live on between calls to reuse their memory, so this writer must run under the
    // critical section. Header, message and frame list are joined here so that they go out as one
    // buffer.
    static std::string& assembly = *new std::string;
    static std::string& header = *new std::string;
    int options = header_options | static_cast<int>(out->header_options);
    assembly.clear();
    if (build_debug_header(header, flags, options, info)) assembly += header;
    assembly += message;
    if ((options & D_BACKTRACE) && info.backtrace != nullptr && info.backtrace_depth > 0) {
        append_backtrace_lines(assembly, info);
    }
    if (out->stream == nullptr) return;
    write_all_or_die(::fileno(out->stream), assembly);
}

// Appends to the string behind writer_data, whose owner has to empty it. Only the options passed
// in shape the header; the output's own are not merged, and no frames are listed.
void debug_buffer_writer(int flags, int header_options, const DebugHeaderInfo& info, const char* message,
                         DebugOutputInfo* out) {
    auto* buffer = static_cast<std::string*>(out->writer_data);
    if (buffer == nullptr) return;
    std::string header;
    if (build_debug_header(header, flags, header_options, info)) *buffer += header;
    *buffer += message;
}

void debug_debugger_writer(int, int, const DebugHeaderInfo&, const char* message, DebugOutputInfo*) {
    if (DebuggerStringHook hook = g_debugger_hook.get()) hook(message);
}

// The returned info may point into storage, so storage has to live as long as the info is used.
DebugHeaderInfo current_header_info(uint64_t ident, struct tm* storage) {
    DebugHeaderInfo info;
    info.ident = ident;
    if (debug_header_options & D_SUB_SECOND) {
        read_precise_clock(&info.seconds, &info.microseconds);
    } else {
        info.seconds = static_cast<int32_t>(clock_services().now());
        info.microseconds = 0;
    }
    // Converting once here lets all outputs of one message share the result. It is skipped when
    // the process-wide header shows raw seconds.
    if (!(debug_header_options & D_TIMESTAMP) && clock_services().local_time(info.seconds, storage)) {
        info.local_time = storage;
    }
    return info;
}

// Sends a message to one given output past the category filter, the queue and the in-progress
// mark. A message that cannot be formatted is dropped silently.
void write_direct(DebugOutputInfo* out, const char* format, ...) {
    std::string message;
    va_list args;
    va_start(args, format);
    bool ok = vformat(message, format, args);
    va_end(args);
    if (!ok) return;
    struct tm storage;
    DebugHeaderInfo info = current_header_info(0, &storage);
    out->writer(D_ALWAYS, static_cast<int>(debug_header_options), info, message.c_str(), out);
}

void dprintf(int flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    dprintf_va(flags, 0, format, args);
    va_end(args);
}

void dprintf_ident(int flags, uint64_t ident, const char* format, ...) {
    va_list args;
    va_start(args, format);
    dprintf_va(flags, ident, format, args);
    va_end(args);
}

void dprintf_va(int flags, uint64_t ident, const char* format, va_list args) {
    DebugLogState& st = debug_log_state();
    if (st.broken) return;
    // The text is formatted now because the arguments do not outlive the call. No filter is
    // applied yet, so the queue takes messages of all categories.
    if (!st.configured) {
        // Queued under the section too: threads may log before set-up.
        std::lock_guard<std::recursive_mutex> guard(dprintf_critsec());
        int saved = errno;
        PendingMessage pending{flags, std::string()};
        if (vformat(pending.text, format, args)) st.pending.push(std::move(pending));
        errno = saved;
        return;
    }
    uint32_t bit = 1u << (flags & D_CATEGORY_MASK);
    bool wanted = ((flags & D_VERBOSE_MASK) ? debug_verbose_mask : debug_basic_mask) & bit;
    // Filtering before the lock keeps unwanted messages cheap. D_FAILURE passes even when its
    // category is off.
    if (!wanted && !(flags & D_FAILURE)) return;

    std::lock_guard<std::recursive_mutex> guard(dprintf_critsec());
    int saved_errno = errno;
    const DebugPrivHooks* hooks = debug_priv_services();
    // A thread given to the job owner for good may not reach the service's
    // log at all.
    bool owner_final = hooks != nullptr && hooks->owner_final();
    // The section is recursive, so a nested call from the same thread gets this far and is stopped
    // by the mark rather than by a deadlock. The broken state is tested again because it may have
    // changed while waiting for the lock.
    if (!st.in_progress && !st.broken && !owner_final) {
        // Marked first: anything the switch logs is dropped as re-entry.
        st.in_progress = true;
        {
            // The inner block ends the switch while the mark is still set, so messages logged by
            // switching back are dropped too.
            DebugPrivScope priv(DEBUG_PRIV_VARKEL);
            struct tm storage;
            DebugHeaderInfo info = current_header_info(ident, &storage);
            int header_options = static_cast<int>(debug_header_options) | (flags & D_BACKTRACE);
            if (header_options & D_BACKTRACE) {
                void** frames = nullptr;
                int depth = capture_backtrace(&frames);
                if (depth > 0) {
                    info.backtrace = frames;
                    info.backtrace_depth = depth;
                    info.backtrace_id = backtrace_id(frames, depth);
                } else {
                    header_options &= ~D_BACKTRACE;
                }
            }
            // Shared by all calls to reuse its memory; the mark keeps a nested call from
            // overwriting it while the outputs still read it.
            static std::string& message = *new std::string;
            if (!vformat(message, format, args)) {
                debug_log_fatal_exit(errno, "Error writing to debug buffer\n");
            }
            write_to_outputs(flags, header_options, info, message.c_str());
        }
        ++st.message_count;
        st.in_progress = false;
    }
    errno = saved_errno;
}

// The name is formatted once here because the arguments may be gone when the destructor runs. The
// log adds no line end, so the format has to bring its own.
DebugScopeTrace::DebugScopeTrace(bool show_entering, int flags, const char* format, ...) : flags_(flags) {
    va_list args;
    va_start(args, format);
    vformat(name_, format, args);
    va_end(args);
    // The name goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands.
    if (show_entering) dprintf(flags_, "entering %s", name_.c_str());
}

DebugScopeTrace::~DebugScopeTrace() {
    // Depends on leaving_enabled_ and not on show_entering, so a scope that was silent on entry
    // can still report its end.
    if (leaving_enabled_) dprintf(flags_, "leaving  %s", name_.c_str());
}
