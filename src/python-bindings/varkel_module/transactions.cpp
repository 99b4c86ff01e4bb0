// Job-queue transactions: the guard over the process's job-queue
// management connection (Python `Transaction`) and `TransactionFlags`.
//
// Every job-queue call is one QueueOperation (queue_turn.h): the
// connection's turn and the module lock, the replies waited for outside
// the module lock.  The handle's slot is claimed (looked at, connected,
// filled) in one hold of the turn and emptied in the same hold as the
// close; the guard's flags change outside it, by the thread that holds the
// interpreter lock.  Each flag is cleared before its call, so a failed
// commit or close is never retried by a later exit or destruction.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/interpreter_unlocked.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/queue_turn.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "python-bindings/varkel_module/internal/tovrin_connection.h"
#include "varkel_daemon_client/daemon_deadline.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/tables/command_numbers.h"

namespace bp = boost::python;

namespace {

// "text", or "text <joined error stack>" when the stack holds anything.
std::string WithStack(const std::string& text, const ErrorStack& errors) {
    std::string message = text;
    const std::string joined = errors.joinedText();
    if (!joined.empty()) message += " " + joined;
    return message;
}

void RaiseUnlessPending(const std::string& message) {
    if (!message.empty() && !PyErr_Occurred()) RaisePython(PyExc_RuntimeError, message);
}

bool ExitTransaction(ConnectionSentry& self, bp::object type, bp::object, bp::object) {
    if (type.is_none()) {
        self.disconnect();
        return true;
    }
    self.end_with_error(PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt) != 0);
    return false;
}

bool InterruptPending() { return PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt); }

bp::object EnterTransaction(bp::object self) { return self; }

std::string TransactionRepr(const ConnectionSentry& self) {
    const char* state = self.transaction() ? "open" : self.connected() ? "connected" : "closed";
    return "<Transaction with the tovrin at " + QuotedForRepr(self.tovrinAddress()) + ", " + state + ">";
}

}  // namespace

const char kTransactionDoc[] =
    "Start a transaction with the tovrin.\n"
    ":param flags: Transaction flags from the varkel.TransactionFlags enum.\n"
    ":param continue_txn: Defaults to false; set to true to extend an ongoing transaction if "
    "present.  "
    "Otherwise, starting a new transaction while one is ongoing is an error.\n"
    ":return: Transaction context manager.\n";

ConnectionSentry::ConnectionSentry(std::shared_ptr<TovrinConnection> tovrin, bool transaction, unsigned flags,
                                   bool continue_txn, bool require_encryption)
    : flags_(flags), unwinding_at_start_(std::uncaught_exceptions()), tovrin_(std::move(tovrin)) {
    ModuleSteps steps;
    const DaemonDeadline deadline(kQueueDeadlineSetting, kQueueDeadlineDefault, steps);
    switch (claim_slot(transaction, require_encryption, deadline.seconds())) {
        case SlotClaim::kOwned: return;
        case SlotClaim::kTaken:
            if (transaction && !continue_txn)
                RaisePython(PyExc_RuntimeError, "Transaction already in progress for tovrin.");
            return;  // inert: the owner commits and closes
        case SlotClaim::kNotConnected: break;
    }
    if (require_encryption) RequireEncryptedQueueConnection();
    RaisePython(PyExc_RuntimeError, deadline.failure("Failed to connect to tovrin.", "tovrin at " + tovrin_->address,
                                                     "the job-queue connection"));
}

// The slot is looked at, the connection opened and the slot filled in one
// hold of the connection's turn: two threads sharing a handle never both
// find it empty, and one that finds it taken leaves it and the connection
// alone.
ConnectionSentry::SlotClaim ConnectionSentry::claim_slot(bool transaction, bool require_encryption, int seconds) {
    // A connection that will carry a secret asks for encryption as if the
    // client's setting were REQUIRED, for this connection only: the setting
    // joins the lock's context, which the connect's waits outside the lock
    // take along.
    std::vector<std::pair<std::string, std::string>> required;
    if (require_encryption) required.emplace_back("SEC_CLIENT_ENCRYPTION", "REQUIRED");
    QueueOperation operation(std::move(required));
    if (tovrin_->owner.load()) return SlotClaim::kTaken;
    // The connection's socket keeps the deadline for every later step.
    Qmgr_connection* opened = QueueConnect(tovrin_->address.c_str(), seconds, false, nullptr, nullptr);
    if (!opened) return SlotClaim::kNotConnected;
    handle_ = opened;
    connected_ = true;
    transaction_ = transaction;
    tovrin_->owner.store(this);
    return SlotClaim::kOwned;
}

ConnectionSentry::~ConnectionSentry() {
    std::string failure;
    if (PyErr_Occurred() || std::uncaught_exceptions() > unwinding_at_start_) {
        failure = error_end_steps(InterruptPending());
    }
    const std::string closing = disconnect_steps();
    if (failure.empty()) failure = closing;
    if (!failure.empty()) LogLineUnlocked(D_ALWAYS, "Job-queue transaction ended with an error: " + failure);
}

// In the turn's hold that closes the connection.
void ConnectionSentry::release_slot() {
    connected_ = false;
    ConnectionSentry* self = this;
    tovrin_->owner.compare_exchange_strong(self, nullptr);
}

void RescheduleTovrin(const std::string& address) {
    bool udp = false;
    {
        LibraryGuard guard;
        DCTovrin tovrin(address.c_str());
        udp = tovrin.acceptsUdpCommands();
    }
    bool sent = false;
    {
        ModuleCallLock lock;
        DCTovrin tovrin(address.c_str());
        sent = tovrin.sendPlainCommand(RESCHEDULE, udp ? Daemon::kUdp : Daemon::kTcp, 0, nullptr);
    }
    if (!sent) LogLineUnlocked(D_ALWAYS, "Can't send RESCHEDULE command to tovrin.");
}

std::string ConnectionSentry::abort_steps() {
    ConnectionSentry* owner = this;
    while (!owner->transaction_) {
        ConnectionSentry* slot = tovrin_->owner.load();
        if (!slot || slot == owner) return "";
        owner = slot;
    }
    owner->transaction_ = false;
    int aborted = 0;
    {
        QueueOperation operation;
        aborted = QueueAbortTransaction();
    }
    if (aborted < 0) {
        // Whatever the daemon kept of the transaction must not be committed
        // by a later close.
        owner->close_uncommitted();
        return "Failed to abort transaction.";
    }
    owner->close_uncommitted();
    return "";
}

std::string ConnectionSentry::error_end_steps(bool interrupted) {
    {
        // The look at the stream and the drop in one hold of the turn.
        QueueTurn turn;
        if (interrupted || qmgmt_connection_out_of_step()) {
            drop_uncommitted();
            return "";
        }
    }
    const std::string failure = abort_steps();
    close_uncommitted();
    return failure;
}

// The connection is this sentry's or, for an inert one, its owner's.
void ConnectionSentry::drop_uncommitted() {
    QueueOperation operation;
    transaction_ = false;
    ConnectionSentry* owner = connected_ ? this : tovrin_->owner.load();
    if (!owner || !owner->connected_) return;
    owner->transaction_ = false;
    owner->release_slot();
    qmgmt_drop_connection();
}

void ConnectionSentry::close_uncommitted() {
    transaction_ = false;
    if (!connected_) return;
    QueueOperation operation;
    release_slot();
    QueueDisconnect(handle_, false, nullptr);
}

std::string ConnectionSentry::disconnect_steps() {
    ErrorStack errors;
    ModuleSteps steps;
    const DaemonDeadline deadline(kQueueDeadlineSetting, kQueueDeadlineDefault, steps);
    const std::string daemon = "tovrin at " + tovrin_->address;
    bool commit_failed = false;
    // No other thread's operation comes between the commit and the close.
    std::optional<QueueTurn> turn;
    if (transaction_ || connected_) turn.emplace();
    if (transaction_) {
        transaction_ = false;
        QueueOperation operation;
        commit_failed = QueueCommitTransaction(static_cast<SetAttributeFlags>(flags_ & 0xff), &errors) != 0;
    }
    if (connected_) {
        bool closed = false;
        {
            QueueOperation operation;
            release_slot();
            closed = QueueDisconnect(handle_, true, &errors);
        }
        if (!closed) {
            return WithStack(deadline.failure("Failed to commmit and disconnect from queue.", daemon, "the commit"),
                             errors);
        }
    }
    if (commit_failed) {
        return WithStack(deadline.failure("Failed to commit ongoing transaction.", daemon, "the commit"), errors);
    }
    return "";
}

void RequireEncryptedQueueConnection() {
    bool encrypted = false;
    {
        QueueTurn turn;
        const ReliSock* sock = qmgmt_connection_socket();
        encrypted = sock && sock->crypto_on();
    }
    if (!encrypted) {
        RaisePython(PyExc_RuntimeError, "Cannot send MyProxyPassword: channel does not have encryption enabled");
    }
}

void ConnectionSentry::abort() { RaiseUnlessPending(abort_steps()); }

void ConnectionSentry::end_with_error(bool interrupted) { RaiseUnlessPending(error_end_steps(interrupted)); }

void ConnectionSentry::disconnect() { RaiseUnlessPending(disconnect_steps()); }

void ConnectionSentry::reschedule() { RescheduleTovrin(tovrin_->address); }

boost::shared_ptr<ConnectionSentry> MakeTransaction(std::shared_ptr<TovrinConnection> tovrin, unsigned flags,
                                                    bool continue_txn) {
    return boost::make_shared<ConnectionSentry>(std::move(tovrin), true, flags, continue_txn);
}

void RegisterTransactionTypes() {
    bp::enum_<TransactionFlag>("TransactionFlags")
        .value("None", TransactionFlag::kNone)
        .value("NonDurable", TransactionFlag::kNonDurable)
        .value("SetDirty", TransactionFlag::kSetDirty)
        .value("ShouldLog", TransactionFlag::kShouldLog);

    bp::class_<ConnectionSentry, boost::shared_ptr<ConnectionSentry>, boost::noncopyable>(
        "Transaction", "An ongoing transaction in the Varkel tovrin", bp::no_init)
        .def("__enter__", &EnterTransaction)
        .def("__exit__", &ExitTransaction)
        .def("__repr__", &TransactionRepr,
             "Return a text that shows which tovrin and whether the transaction is open.");
}
