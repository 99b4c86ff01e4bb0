// Framework pipes: the pipe-handle table, the pipe operations, and the
// handlers that capture a child's standard output and error and feed its
// standard input.
//
// Everything here runs on the big lock's holder.  Nothing here waits for a
// watcher thread: a registration is taken back from its watcher under that
// watcher's list lock (which it never holds across a poll) and the end
// handed back on its behalf, so Cancel_Pipe's await_release finds the end
// released at once; an end
// closed while a watcher still polls it lives on through the watcher's
// reference until that poll is over.  A write still pending at close is
// finished by a thread of its own, without the big lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/memory_populate.h"
#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/internal/handler_registration.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/internal/pipe_state.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

// ---------------------------------------------------------------- the table

int PipeState::insert(std::shared_ptr<PipeEnd> end) {
    for (int i = 0; i <= max_index; ++i) {
        if (!ends[static_cast<size_t>(i)]) {
            ends[static_cast<size_t>(i)] = std::move(end);
            return i;
        }
    }
    ++max_index;
    if (ends.size() <= static_cast<size_t>(max_index)) ends.resize(static_cast<size_t>(max_index) + 1);
    ends[static_cast<size_t>(max_index)] = std::move(end);
    return max_index;
}

std::shared_ptr<PipeEnd> PipeState::lookup(int index) const {
    if (index < 0 || index > max_index) return nullptr;
    return ends[static_cast<size_t>(index)];
}

void PipeState::remove(int index) {
    if (index < 0 || index > max_index) return;
    ends[static_cast<size_t>(index)].reset();
    if (index == max_index) --max_index;
}

namespace {

// Counts the pipes this process has made; only their names use it.
unsigned g_pipe_counter = 0;

// Texts for a child's standard input from this size on are copied into
// pages mapped in beforehand.
constexpr size_t kPopulateCopiesFrom = 65536;

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int DaemonCore::pipeBufferMax() const { return pipes_->buffer_max; }

void DaemonCore::setPipeBufferMax(int bytes) { pipes_->buffer_max = bytes; }

int DaemonCore::pipeEntriesInUse() const { return static_cast<int>(pipes_->entries.size()); }

// ---------------------------------------------------------------- creation

int DaemonCore::Create_Pipe(int* pipe_ends, bool can_register_read, bool can_register_write, bool nonblocking_read,
                            bool nonblocking_write, unsigned int psize) {
    dprintf(D_DAEMONCORE, "Entering Create_Pipe()\n");
    char name[96];
    snprintf(name, sizeof name, "\\\\.\\pipe\\varkel_pipe_%u_%u", static_cast<unsigned>(own_pid_), g_pipe_counter++);
    return Create_Named_Pipe(pipe_ends, can_register_read, can_register_write, nonblocking_read, nonblocking_write,
                             psize, name);
}

// The name only labels the pipe in the log: the pipe itself is anonymous.
int DaemonCore::Create_Named_Pipe(int* pipe_ends, bool can_register_read, bool can_register_write,
                                  bool nonblocking_read, bool nonblocking_write, unsigned int psize,
                                  const char* pipe_name) {
    dprintf(D_DAEMONCORE, "Entering Create_Named_Pipe()\n");
    if (!pipe_name) pipe_name = "";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        dprintf(D_ALWAYS, "CreateNamedPipe(%s) error: %d\n", pipe_name, errno);
        return 0;
    }
    const bool write_overlapped = can_register_write || nonblocking_write;
    if ((write_overlapped && !set_nonblocking(fds[1])) || (nonblocking_read && !set_nonblocking(fds[0]))) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        dprintf(D_ALWAYS, "CreateFile(%s) error on named pipe: %d\n", pipe_name, saved);
        return 0;
    }
    // The kernel rounds the size up to a page; a size it refuses leaves the
    // default, which only makes the pipe roomier.
    if (psize > 0 && fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(psize)) < 0) {
        dprintf(D_FULLDEBUG, "Create_Named_Pipe(%s): pipe size %u not taken: %d\n", pipe_name, psize, errno);
    }
    const int size = static_cast<int>(psize);
    int read_index = pipes_->insert(std::make_shared<ReadPipeEnd>(fds[0], can_register_read, nonblocking_read, size));
    int write_index = pipes_->insert(std::make_shared<WritePipeEnd>(fds[1], write_overlapped, nonblocking_write, size));
    pipe_ends[0] = read_index + kFirstPipeEnd;
    pipe_ends[1] = write_index + kFirstPipeEnd;
    dprintf(D_DAEMONCORE, "Create_Pipe() success read_handle=%d write_handle=%d\n", pipe_ends[0], pipe_ends[1]);
    return 1;
}

int DaemonCore::Get_Pipe_FD(int pipe_end, int* fd) {
    std::shared_ptr<PipeEnd> end = pipes_->lookup(pipe_end - kFirstPipeEnd);
    if (!end) return 0;
    if (fd) *fd = end->descriptor();
    return 1;
}

// ---------------------------------------------------------------- registration

int DaemonCore::Register_Pipe(int pipe_end, const char* pipe_descrip, PipeHandler handler, const char* handler_descrip,
                              Service* s, int handler_type, PermissionLevel perm) {
    return Register_Pipe(pipe_end, pipe_descrip, handler, nullptr, handler_descrip, s, handler_type, perm, false);
}

int DaemonCore::Register_Pipe(int pipe_end, const char* pipe_descrip, PipeHandlerMethod handler,
                              const char* handler_descrip, Service* s, int handler_type, PermissionLevel perm) {
    return Register_Pipe(pipe_end, pipe_descrip, nullptr, handler, handler_descrip, s, handler_type, perm, true);
}

int DaemonCore::Register_Pipe(int pipe_end, const char* pipe_descrip, PipeHandler handler,
                              PipeHandlerMethod member_handler, const char* handler_descrip, Service* s,
                              int handler_type, PermissionLevel perm, bool is_member) {
    const int index = pipe_end - kFirstPipeEnd;
    std::shared_ptr<PipeEnd> end = pipes_->lookup(index);
    if (!end) {
        dprintf(D_DAEMONCORE, "Register_Pipe: invalid index\n");
        return -1;
    }
    for (const PipeEntry& e : pipes_->entries) {
        if (e.index == index) VARKEL_FATAL("DaemonCore: Same pipe registered twice");
    }
    pipes_->entries.emplace_back();
    PipeEntry& e = pipes_->entries.back();
    e.index = index;
    e.readiness_kind = handler_type;
    e.perm = perm;
    handler_registration::register_entry(e, handler, member_handler, is_member, s, e.pipe_descrip, pipe_descrip,
                                         e.handler_descrip, handler_descrip);
    end->mark_registered();
    PidEntry* record = new PidEntry();
    record->watched_pipe_end = end;
    e.pentry = record;
    Start_Watching(record);
    return pipe_end;
}

int DaemonCore::Cancel_Pipe(int pipe_end) {
    if (!daemon_core_instance) return 1;
    if (pipe_end < kFirstPipeEnd) {
        dprintf(D_ALWAYS, "Cancel_Pipe on invalid pipe end: %d\n", pipe_end);
        VARKEL_FATAL("Cancel_Pipe error");
    }
    const int index = pipe_end - kFirstPipeEnd;
    std::deque<PipeEntry>& entries = pipes_->entries;
    size_t i = 0;
    while (i < entries.size() && entries[i].index != index) ++i;
    if (i == entries.size()) {
        dprintf(D_ALWAYS, "Cancel_Pipe: called on non-registered pipe!\n");
        dprintf(D_ALWAYS, "Offending pipe end number %d\n", pipe_end);
        return 0;
    }
    PipeEntry& e = entries[i];
    clear_slots_into(&e.caller_data, &e.caller_data + 1);
    dprintf(D_DAEMONCORE, "Cancel_Pipe: cancelled pipe end %d <%s> (entry=%d)\n", pipe_end, e.pipe_descrip.c_str(),
            static_cast<int>(i));
    VARKEL_ASSERT_AS(e.pentry, "(*pipeTable)[i].pentry");
    PidEntry* record = e.pentry;
    record->stop_watching.exchange(1);
    // Either a watcher holds the record, and gives it up here without any
    // wait for its poll (its poll only looks, so the end is handed back on
    // its behalf), or the watcher has dropped it on the flag, or the loop
    // has it (ready or in its handler): in every case the end is released.
    if (unwatchPipeRecord(record) && record->watched_pipe_end) record->watched_pipe_end->mark_unregistered();
    if (record->watched_pipe_end && !record->watched_pipe_end->await_release()) {
        dprintf(D_ALWAYS, "Cancel_Pipe: pipe end %d was not handed back by its watcher\n", pipe_end);
    }
    if (e.in_handler) {
        // The loop deletes a record without an end once the handler returns.
        record->watched_pipe_end.reset();
    } else {
        delete record;
    }
    e.pentry = nullptr;
    if (i + 1 != entries.size()) {
        PipeEntry& last = entries.back();
        void* moved_from = &last.caller_data;
        e = std::move(last);
        if (curr_dataptr == moved_from) curr_dataptr = &e.caller_data;
        if (curr_regdataptr == moved_from) curr_regdataptr = &e.caller_data;
    }
    entries.pop_back();
    return 1;
}

int DaemonCore::Close_Pipe(int pipe_end) {
    if (!daemon_core_instance) return 1;
    const int index = pipe_end - kFirstPipeEnd;
    std::shared_ptr<PipeEnd> end = pipes_->lookup(index);
    if (!end) {
        dprintf(D_ALWAYS, "Close_Pipe on invalid pipe end: %d\n", pipe_end);
        VARKEL_FATAL("Close_Pipe error");
    }
    if (end->registered()) {
        int result = Cancel_Pipe(pipe_end);
        VARKEL_ASSERT_AS(result == 1, "result == 1");
    }
    pipes_->remove(index);
    auto write_end = std::dynamic_pointer_cast<WritePipeEnd>(end);
    if (write_end && write_end->has_pending()) {
        // The reader may take its time: the rest goes out on a thread of its
        // own, which owns the end from here and never needs the big lock.
        try {
            std::thread([write_end]() mutable {
                write_end->finish_write();
                dprintf(D_DAEMONCORE, "finally closing pipe %p\n", static_cast<void*>(write_end.get()));
                write_end.reset();
            }).detach();
        } catch (const std::system_error&) {
            dprintf(D_ALWAYS, "Close_Pipe(pipe_end=%d): no thread to finish the pending write; the rest is dropped\n",
                    pipe_end);
        }
    }
    end.reset();
    dprintf(D_DAEMONCORE, "Close_Pipe(pipe_end=%d) succeeded\n", pipe_end);
    return 1;
}

int DaemonCore::CloseDescriptor(int descriptor) {
    if (!daemon_core_instance) return 0;
    if (descriptor < kFirstPipeEnd) return close(descriptor);
    return Close_Pipe(descriptor) ? 0 : -1;
}

int DaemonCore::Close_All_Pipes() {
    if (!daemon_core_instance) return 0;
    int closed = 0;
    while (!pipes_->entries.empty()) {
        Close_Pipe(pipes_->entries.front().index + kFirstPipeEnd);
        ++closed;
    }
    return closed;
}

// ---------------------------------------------------------------- I/O

int DaemonCore::Read_Pipe(int pipe_end, void* buffer, int len) {
    if (len < 0) {
        dprintf(D_ALWAYS, "Read_Pipe: invalid len: %d\n", len);
        VARKEL_FATAL("Read_Pipe");
    }
    std::shared_ptr<PipeEnd> end = pipes_->lookup(pipe_end - kFirstPipeEnd);
    if (!end) {
        dprintf(D_ALWAYS, "Read_Pipe: invalid pipe_end: %d\n", pipe_end);
        VARKEL_FATAL("Read_Pipe");
    }
    auto* rpe = dynamic_cast<ReadPipeEnd*>(end.get());
    VARKEL_ASSERT_AS(rpe != nullptr, "rpe != 0");
    return rpe->read(buffer, len);
}

int DaemonCore::Write_Pipe(int pipe_end, const void* buffer, int len) {
    if (len < 0) {
        dprintf(D_ALWAYS, "Write_Pipe: invalid len: %d\n", len);
        VARKEL_FATAL("Write_Pipe");
    }
    std::shared_ptr<PipeEnd> end = pipes_->lookup(pipe_end - kFirstPipeEnd);
    if (!end) {
        dprintf(D_ALWAYS, "Write_Pipe: invalid pipe_end: %d\n", pipe_end);
        VARKEL_FATAL("Write_Pipe: invalid pipe end");
    }
    auto* wpe = dynamic_cast<WritePipeEnd*>(end.get());
    VARKEL_ASSERT_AS(wpe != nullptr, "wpe != 0");
    return wpe->write(buffer, len);
}

// ---------------------------------------------------------------- child streams

int DaemonCore::PidEntry::pipeHandler(int pipe_end) {
    const char* stream = nullptr;
    int which = 0;
    if (pipe_end == std_pipe_ends[1]) {
        stream = "stdout";
        which = 1;
    } else if (pipe_end == std_pipe_ends[2]) {
        stream = "stderr";
        which = 2;
    } else {
        VARKEL_FATAL("IMPOSSIBLE: in pipeHandler() for pid %d with unknown fd %d", pid, pipe_end);
    }
    DaemonCore& dc = *daemon_core_instance;
    if (!std_buffers[which]) std_buffers[which] = new MyString();
    MyString& buffer = *std_buffers[which];
    const int max = dc.pipeBufferMax();
    int room = max - buffer.length();
    int count = 0;
    int error = 0;
    if (room > 0) {
        static char chunk[65536];
        count = dc.Read_Pipe(pipe_end, chunk, room < 65536 ? room : 65536);
        error = errno;
        if (count > 0) buffer.appendChars(chunk, count);
    }
    if (buffer.length() >= max) {
        dprintf(D_DAEMONCORE, "DC %s pipe closed for pid %d because max bytes (%d)read\n", stream, pid, max);
        dc.Close_Pipe(pipe_end);
        std_pipe_ends[which] = -1;
    } else if (room > 0 && count == 0) {
        // The child closed its end: nothing more can come, and an end at
        // its end of file would be reported ready again in every cycle.
        dprintf(D_DAEMONCORE, "DC %s pipe closed for pid %d at the end of its output\n", stream, pid);
        dc.Close_Pipe(pipe_end);
        std_pipe_ends[which] = -1;
    }
    if (count < 0 && error != EWOULDBLOCK && error != EAGAIN) {
        dprintf(D_ALWAYS | D_FAILURE, "DC pipeHandler: read %s failed for pid %d: '%s' (errno: %d)\n", stream, pid,
                strerror(error), error);
        return 0;
    }
    return 1;
}

int DaemonCore::PidEntry::pipeFullWrite(int pipe_end) {
    DaemonCore& dc = *daemon_core_instance;
    int total = 0;
    if (MyString* text = std_buffers[0]) {
        total = text->length();
        int count;
        int error;
        std::shared_ptr<PipeEnd> end = dc.pipes_->lookup(pipe_end - kFirstPipeEnd);
        auto* writer = dynamic_cast<WritePipeEnd*>(end.get());
        if (writer && stdin_bytes_written == 0 && total > 0) {
            // The end keeps what the pipe cannot take yet: it is handed the
            // text itself, which nothing here reads again, not a copy.
            std::unique_ptr<char[]> buffer = text->detachBuffer();
            count = writer->write_adopting(buffer, total);
            error = errno;
            if (buffer) *text = buffer.get();
        } else {
            count = dc.Write_Pipe(pipe_end, text->c_str() + stdin_bytes_written, total - stdin_bytes_written);
            error = errno;
        }
        dprintf(D_DAEMONCORE,
                "DaemonCore::PidEntry::pipeFullWrite: Total bytes to write = %d, bytes written this pass = %d\n", total,
                count);
        if (count < 0) {
            if (error == EINTR || error == EAGAIN) {
                dprintf(
                    D_DAEMONCORE | D_FULLDEBUG,
                    "DaemonCore::PidEntry::pipeFullWrite: Failed to write to fd %d (errno = %d).  Will try again.\n",
                    pipe_end, error);
                return 0;
            }
            dprintf(D_ALWAYS,
                    "DaemonCore::PidEntry::pipeFullWrite: Unable to write to fd %d (errno = %d).  Aborting write "
                    "attempts.\n",
                    pipe_end, error);
            dc.Close_Child_Stdin(pid);
            return 0;
        }
        stdin_bytes_written += count;
    }
    if (stdin_bytes_written < total) return 0;
    dprintf(D_DAEMONCORE, "DaemonCore::PidEntry::pipeFullWrite: Closing Stdin Pipe\n");
    dc.Close_Child_Stdin(pid);
    return 0;
}

int DaemonCore::Write_Child_Stdin(int pid, const char* text) {
    PidEntry* entry = childEntry(pid);
    if (!entry || entry->std_pipe_ends[0] == -1) return -1;
    std::shared_ptr<PipeEnd> end = pipes_->lookup(entry->std_pipe_ends[0] - kFirstPipeEnd);
    // One text per child: a second one while the first is still on its way
    // is refused, as it is once the pipe has been closed.
    if (!end || end->registered()) {
        dprintf(D_ALWAYS, "Write_Child_Stdin: pid %d is still being given its standard input\n", pid);
        return -1;
    }
    delete entry->std_buffers[0];
    // The child's own copy (the caller keeps the text).  A large one has its
    // pages mapped in first: one call instead of a fault per page.
    auto* copy = new MyString;
    const size_t length = text ? strlen(text) : 0;
    if (length >= kPopulateCopiesFrom && copy->reserve(static_cast<int>(length))) {
        platform::populate_for_write(const_cast<char*>(copy->c_str()), length);
    }
    *copy = text ? text : "";
    entry->std_buffers[0] = copy;
    entry->stdin_bytes_written = 0;
    Register_Pipe(entry->std_pipe_ends[0], "DC stdin pipe", static_cast<PipeHandlerMethod>(&PidEntry::pipeFullWrite),
                  "Guarantee all data written to pipe", entry, 2, ALLOW);
    return 0;
}

int DaemonCore::Close_Child_Stdin(int pid) {
    if (!daemon_core_instance) return 1;
    PidEntry* entry = childEntry(pid);
    if (!entry || entry->std_pipe_ends[0] == -1) return 0;
    int rc = Close_Pipe(entry->std_pipe_ends[0]);
    if (rc) entry->std_pipe_ends[0] = -1;
    return rc;
}

MyString* DaemonCore::Child_Output_Buffer(int pid, int stream_index) {
    if (stream_index != 1 && stream_index != 2) return nullptr;
    PidEntry* entry = childEntry(pid);
    return entry ? entry->std_buffers[stream_index] : nullptr;
}
