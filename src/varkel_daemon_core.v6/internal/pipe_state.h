// The framework's pipe state (private to the framework's own files): the
// pipe-handle table of open ends and the table of registered pipe entries.
//
// Invariants:
// - touched only by the big lock's holder;
// - an end's id is 65536 plus its index in `ends`; a free slot holds null;
//   `max_index` is the highest index in use, -1 at first, and is lowered by
//   one only when that very slot is freed;
// - `entries` holds the registered ends, each with its watch record; a
//   record is either in one watcher's list or with the loop (its pipe_ready
//   set, or its handler running), never both.
#ifndef VARKEL_DAEMON_CORE_PIPE_STATE_H
#define VARKEL_DAEMON_CORE_PIPE_STATE_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/internal/pipe_end.h"

constexpr int kFirstPipeEnd = 65536;

struct PipeEntry {
    PipeHandler handler = nullptr;
    PipeHandlerMethod member_handler = nullptr;
    Service* service = nullptr;
    std::string pipe_descrip;
    std::string handler_descrip;
    void* caller_data = nullptr;
    DaemonCore::PidEntry* pentry = nullptr;
    int index = -1;
    PermissionLevel perm = ALLOW;
    int readiness_kind = 1;
    bool handler_is_member = false;
    bool ready_to_call = false;
    bool in_handler = false;
};

struct PipeState {
    std::vector<std::shared_ptr<PipeEnd>> ends;
    int max_index = -1;
    // A deque keeps the data-pointer slots valid while entries are added.
    std::deque<PipeEntry> entries;
    int buffer_max = 10240;

    int insert(std::shared_ptr<PipeEnd> end);
    std::shared_ptr<PipeEnd> lookup(int index) const;
    void remove(int index);
};

#endif
