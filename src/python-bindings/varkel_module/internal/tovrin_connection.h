// The job-queue management connection of a Tovrin handle and the guard over
// it.  The protocol client keeps one such connection per process; a
// `TovrinConnection` is the part of a Tovrin handle that the guards share:
// the daemon's address and the slot naming the guard that owns the open
// connection.  `ConnectionSentry` (Python `Transaction`) opens the
// connection when the slot is empty and then owns it, or joins the owner
// (an inert guard).
//
// Failure never commits partial work: an owner's error end, and a failed
// abort, close the connection without a commit.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_TOVRIN_CONNECTION_H
#define PYTHON_BINDINGS_VARKEL_MODULE_TOVRIN_CONNECTION_H

#include <boost/python.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "varkel_utils/record/compat_lodax.h"

class ConnectionSentry;

struct Qmgr_connection;

// A sentry holds its handle's TovrinConnection, so the slot is always
// empty when the last handle goes.
struct TovrinConnection {
    explicit TovrinConnection(std::string daemon_address) : address(std::move(daemon_address)) {}

    std::string address;
    std::string version;  // the daemon's version text, when known
    // The slot: filled and emptied under the module lock, read anywhere.
    std::atomic<ConnectionSentry*> owner{nullptr};
};

// The commit flags of a transaction (or-ed; only the low 8 bits travel).
enum class TransactionFlag : unsigned { kNone = 0, kNonDurable = 1, kSetDirty = 4, kShouldLog = 8 };

// Sends RESCHEDULE (over UDP when the daemon takes UDP commands); a failure
// is only logged.
void RescheduleTovrin(const std::string& address);

class ConnectionSentry {
public:
    // Raises RuntimeError "Failed to connect to tovrin." or "Transaction
    // already in progress for tovrin.".  A connection it opens with
    // require_encryption asks for encryption as REQUIRED; when that cannot
    // be had, the MyProxyPassword refusal is raised.
    ConnectionSentry(std::shared_ptr<TovrinConnection> tovrin, bool transaction, unsigned flags, bool continue_txn,
                     bool require_encryption = false);
    ConnectionSentry(const ConnectionSentry&) = delete;
    ConnectionSentry& operator=(const ConnectionSentry&) = delete;
    // The error end when a Python error is pending or an exception unwinds
    // past the sentry, then disconnect; a failure is logged, never raised.
    ~ConnectionSentry();

    // Raise RuntimeError with their fixed texts, unless a Python error is
    // already pending.
    void abort();
    void disconnect();
    // The error end of a `with` block or of a sentry destroyed while an
    // error is pending: after an interrupt, or once an operation on the
    // connection lost step with the daemon (its reply never came), the
    // connection is dropped at once, uncommitted and without an abort
    // whose reply would hold the exit for the daemon's whole deadline;
    // else the transaction is aborted and the connection closed.  An
    // abort's failure is raised as abort() raises it.
    void end_with_error(bool interrupted);
    // Closes what this sentry owns, uncommitted; after abort() it is the
    // error end of an owner without a transaction.
    void close_uncommitted();
    void reschedule();

    // Submission's calls (submit_queueing.cpp), each daemon call under
    // its own ModuleCallLock.  The new cluster id (negative after a
    // failure; proc becomes -1), the new proc id of the current cluster.
    int newCluster();
    int newProc();
    // The daemon's capabilities, asked once per sentry whatever the outcome.
    const compat_lodax::Lodax& capabilities();
    // The name the daemon authenticated for this connection (the session
    // of the job-queue write command, under the thread's session tag), up
    // to its "@"; else the login name, or "unknown".
    std::string owner();
    const std::string& tovrinVersion() const { return tovrin_->version; }
    const std::string& tovrinAddress() const { return tovrin_->address; }
    int cluster() const { return cluster_; }
    int proc() const { return proc_; }

    bool connected() const { return connected_; }
    bool transaction() const { return transaction_; }
    unsigned flags() const { return flags_; }

private:
    enum class SlotClaim { kOwned, kTaken, kNotConnected };
    SlotClaim claim_slot(bool transaction, bool require_encryption, int seconds);
    // The steps themselves: an error text, empty on success.
    std::string abort_steps();
    std::string disconnect_steps();
    std::string error_end_steps(bool interrupted);
    void drop_uncommitted();
    void release_slot();

    bool connected_ = false;
    bool transaction_ = false;
    Qmgr_connection* handle_ = nullptr;  // what this sentry's QueueConnect answered
    unsigned flags_ = 0;
    int unwinding_at_start_ = 0;
    std::shared_ptr<TovrinConnection> tovrin_;
    bool capabilities_fetched_ = false;
    int cluster_ = -1;
    int proc_ = -1;
    compat_lodax::Lodax capabilities_;
};

// A record, digest or edit holding MyProxyPassword travels only over an
// encrypted job-queue connection: raises RuntimeError "Cannot send
// MyProxyPassword: channel does not have encryption enabled" unless the
// open connection encrypts.
constexpr char kProxyPasswordAttribute[] = "MyProxyPassword";
void RequireEncryptedQueueConnection();

// Registers `Transaction` and `TransactionFlags` (job-queue family).
void RegisterTransactionTypes();
boost::shared_ptr<ConnectionSentry> MakeTransaction(std::shared_ptr<TovrinConnection> tovrin, unsigned flags,
                                                    bool continue_txn);

extern const char kTransactionDoc[];

// Tovrin.transaction(flags=0, continue_txn=False) on a handle class whose
// queue() answers its TovrinConnection; the Transaction keeps the handle
// alive.
template <class Handle>
void DefineTransactionMethod(boost::python::class_<Handle>& cls) {
    namespace bp = boost::python;
    bp::docstring_options narrowed(true, true, false);
    cls.def(
        "transaction",
        +[](Handle& self, unsigned flags, bool continue_txn) {
            return MakeTransaction(self.queue(), flags, continue_txn);
        },
        (bp::arg("self"), bp::arg("flags") = 0u, bp::arg("continue_txn") = false),
        bp::with_custodian_and_ward_postcall<0, 1>(), kTransactionDoc);
}

#endif
