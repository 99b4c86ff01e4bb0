// The turn on the process's one job-queue management connection
// (varkel_tovrin.v6/qmgmt_send_stubs.h), and one operation on it.
//
// The connection belongs to the process, not to a thread: the guards of a
// shared handle send on it from any thread.  Each operation's request and
// its reply must follow each other on the wire, and the reply may take a
// while: the daemon may be serving another thread of this process (a job
// action waiting for that thread's consent, say), one connection at a time.
// So the reply is waited for outside the module lock, and the turn, not
// the module lock, keeps the other threads off the connection meanwhile.
//
// The turn is one process-wide recursive mutex
// (ModuleCallLock::queue_turn_mutex, made and reset at fork with the
// module's other locks).  It is taken before the module lock, never while
// this thread holds the module lock or a LibraryGuard, and waited for as a
// LibraryGuard waits for its section (lock_section_keeping_interpreter).
// A thread that holds it may take it again (a Python item iterator called
// in the middle of an item-data send).  Whoever holds it is inside one
// operation: a wait on the daemon (with its deadline), or that iterator.
//
// Every binding that sends on the connection, reads its socket or opens or
// closes it holds the turn for that step:
// - transactions.cpp: ConnectionSentry::claim_slot (the owner check, the
//   connect and the owner store in one hold), abort_steps,
//   close_uncommitted, disconnect_steps (the commit and the close in one
//   hold) and RequireEncryptedQueueConnection;
// - submit_queueing.cpp: ConnectionSentry::newCluster, newProc,
//   capabilities and owner, SendRecord (every job and cluster record),
//   SendItemData (the whole item-data operation) and InstallFactory;
// - raw_submit.cpp: SendAttributes;
// - job_actions.cpp: EditJobs' attribute sets (its connection is the
//   ConnectionSentry's).
// A new call of a qmgmt function from the bindings takes it as well.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_QUEUE_TURN_H
#define PYTHON_BINDINGS_VARKEL_MODULE_QUEUE_TURN_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "python-bindings/varkel_module/internal/module_steps.h"

class QueueTurn {
public:
    QueueTurn();
    ~QueueTurn();
    QueueTurn(const QueueTurn&) = delete;
    QueueTurn& operator=(const QueueTurn&) = delete;
};

// One operation on the connection: the turn, then the module lock (with
// the extra settings it is given, see ModuleCallLock) as a ModuleExchange,
// so the operation's waits for its replies run outside the module lock.
class QueueOperation {
public:
    QueueOperation() = default;
    explicit QueueOperation(std::vector<std::pair<std::string, std::string>> extra_settings)
        : exchange_(std::move(extra_settings)) {}
    QueueOperation(const QueueOperation&) = delete;
    QueueOperation& operator=(const QueueOperation&) = delete;

    // Python run in the middle of the operation (ModuleExchange::Outside):
    // the turn stays held, so no other thread's operation comes between.
    void Outside(const std::function<void()>& python_step) { exchange_.Outside(python_step); }

private:
    QueueTurn turn_;
    ModuleExchange exchange_;
};

#endif
