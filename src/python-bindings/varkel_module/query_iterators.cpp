// The job-queue reply readers and the socket routines they stand on (see
// the header).  Every library step on the socket is taken under
// LibraryGuard, and every wait between the steps lets go of the interpreter
// lock only, so other Python threads run and other threads' guarded calls
// are not held up while a reply trickles in.
#include "python-bindings/varkel_module/query_iterators.h"

#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <algorithm>
#include <chrono>

#include "lodax/value.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/interpreter_unlocked.h"
#include "python-bindings/varkel_module/repr_text.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

namespace {

// A blocking wait never lasts longer than this many waits of the limit.
constexpr int kMaxWaits = 51;
constexpr int kDefaultWaitSeconds = 20;

void WaitUnlocked(Selector& selector) {
    InterpreterUnlocked unlocked;
    selector.execute();
}

// Waits for the selector's descriptors at most `seconds`, in slices of at
// most a second with the signal handlers run between them, so Ctrl-C ends
// the wait; false when the time ran out.
bool WaitInSlices(Selector& selector, int seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
        const long long left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        const long long slice = std::min<long long>(left, 1000000);
        selector.set_wait(static_cast<long>(slice / 1000000), static_cast<long>(slice % 1000000));
        WaitUnlocked(selector);
        if (PyErr_CheckSignals() < 0) bp::throw_error_already_set();
        if (!selector.expired() && !selector.signalled()) return true;
    }
}

// The socket's timeout in seconds, or the default when it has none.
int WaitLimit(Sock& sock) {
    LibraryGuard guard;
    const int seconds = sock.timeout(0);
    sock.timeout(seconds);
    return seconds > 0 ? seconds : kDefaultWaitSeconds;
}

// Whether the next message has arrived whole.  A stream socket tells a
// message still on its way (the read would block) from a packet it could
// not take (a header out of step, a dropped connection): retrying the
// latter would read on from the middle of what the peer sent.
enum class Arrival { kWhole, kPending, kFailed };

Arrival MessageArrival(Sock& sock) {
    LibraryGuard guard;
    sock.decode();
    if (sock.type() != Stream::reli_sock) return sock.msgReady() ? Arrival::kWhole : Arrival::kPending;
    auto& stream = static_cast<ReliSock&>(sock);
    stream.clear_read_block_flag();
    if (stream.msgReady()) return Arrival::kWhole;
    return stream.clear_read_block_flag() ? Arrival::kPending : Arrival::kFailed;
}

const char kStreamFailed[] = "Failed to receive remote ad: the connection failed or went out of step.";

bool IntegerAttribute(const lodax::Lodax& record, const char* name, long long& out) {
    lodax::Value value;
    return record.EvalAttribute(name, value) && value.IsIntegerValue(out);
}

// The closing record: Owner is the integer 0 (a job's Owner is a string,
// and a boolean false is not the integer 0).
bool IsClosing(const lodax::Lodax& record) {
    long long owner = 1;
    return IntegerAttribute(record, "Owner", owner) && owner == 0;
}

// Raises what a closing record reports: the daemon's error text, or its
// parse errors; returns when the record reports neither.
void RaiseReportedError(const lodax::Lodax& record) {
    long long code = 0;
    lodax::Value text;
    std::string message;
    if (IntegerAttribute(record, "ErrorCode", code) && code != 0 && record.EvalAttribute("ErrorString", text) &&
        text.IsStringValue(message)) {
        RaisePython(PyExc_RuntimeError, message);
    }
    long long malformed = 0;
    if (IntegerAttribute(record, "MalformedAds", malformed) && malformed != 0) {
        RaisePython(PyExc_ValueError, "Remote side had parse errors on history file");
    }
}

bool EndMessage(Sock& sock) {
    LibraryGuard guard;
    return sock.end_of_message();
}

void CloseSocket(Sock& sock) {
    LibraryGuard guard;
    sock.close();
}

[[noreturn]] void RaiseStop() { RaisePython(PyExc_StopIteration, "All ads processed"); }

// A new reference as an object; None for null.
bp::object Owned(PyObject* reference) { return reference ? bp::object(bp::handle<>(reference)) : bp::object(); }

bp::object ForPython(const compat_lodax::Lodax& record) { return bp::object(boost::make_shared<LodaxWrapper>(record)); }

}  // namespace

std::shared_ptr<Sock> ShareSocket(Sock* sock) {
    return std::shared_ptr<Sock>(sock, [](Sock* gone) {
        LibraryGuard guard;
        delete gone;
    });
}

bool wait_and_read_record(Sock& sock, compat_lodax::Lodax& record) {
    // A closed socket has nothing to wait for: the read fails at once.
    Arrival arrival = sock.get_file_desc() >= 0 ? MessageArrival(sock) : Arrival::kFailed;
    if (arrival == Arrival::kPending) {
        Selector selector;
        selector.add_fd(sock.get_file_desc(), Selector::IO_READ);
        const int limit = WaitLimit(sock);
        for (int wait = 0; wait < kMaxWaits && arrival == Arrival::kPending; ++wait) {
            if (!WaitInSlices(selector, limit)) RaisePython(PyExc_RuntimeError, "Timeout when waiting for remote host");
            arrival = MessageArrival(sock);
        }
    }
    if (arrival == Arrival::kFailed) return false;
    LibraryGuard guard;
    sock.decode();
    return getLodax(&sock, record);
}

bool send_record_and_end(Sock& sock, const lodax::Lodax& record) {
    if (sock.type() != Stream::reli_sock) {
        LibraryGuard guard;
        sock.encode();
        return putLodax(&sock, record) && sock.end_of_message();
    }
    auto& stream = static_cast<ReliSock&>(sock);
    Selector selector;
    selector.add_fd(stream.get_file_desc(), Selector::IO_WRITE);
    selector.set_wait(WaitLimit(stream));
    int result = 0;
    bool blocked = false;
    {
        LibraryGuard guard;
        stream.encode();
        const int put = putLodax(&stream, record, LODAX_PUT_NONBLOCKING, nullptr);
        if (put == 0) return false;
        blocked = put == 2;
        result = stream.end_of_message_nonblocking() ? ReliSock::packet_done : ReliSock::packet_failed;
    }
    while (true) {
        {
            LibraryGuard guard;
            blocked = stream.clear_backlog_flag() || blocked;
        }
        if (blocked) {
            blocked = false;
            WaitUnlocked(selector);
            if (selector.expired()) RaisePython(PyExc_RuntimeError, "Timeout when trying to write to remote host");
        } else if (result == ReliSock::packet_done) {
            return true;
        } else if (result == ReliSock::packet_failed) {
            return false;
        }
        LibraryGuard guard;
        result = stream.finish_end_of_message();
    }
}

// ---------------------------------------------------------------- QueryIterator

QueryIterator::QueryIterator(std::shared_ptr<Sock> sock, std::string tag)
    : sock_(std::move(sock)), tag_(std::move(tag)) {}

int QueryIterator::watch() const { return sock_->get_file_desc(); }

bp::object QueryIterator::next(BlockingMode mode) {
    if (!pending_type_.is_none()) RaisePending();
    if (count_ < 0) RaiseStop();
    compat_lodax::Lodax record;
    bool read = false;
    if (mode == Blocking) {
        read = wait_and_read_record(*sock_, record);
    } else {
        const Arrival arrival = sock_->get_file_desc() >= 0 ? MessageArrival(*sock_) : Arrival::kFailed;
        if (arrival == Arrival::kPending) return bp::object();
        if (arrival == Arrival::kFailed) Fail(kStreamFailed);
        LibraryGuard guard;
        read = getLodax(sock_.get(), record);
    }
    if (!read) Fail("Failed to receive remote ad.");
    if (!EndMessage(*sock_)) Fail("Failed to get EOM after ad.");
    if (IsClosing(record)) {
        // Finished before its error (if any) is raised: raised once, and a
        // poll no longer watches the closed socket.
        CloseSocket(*sock_);
        count_ = -1;
        RaiseReportedError(record);
        if (mode == NonBlocking) return bp::object();
        RaiseStop();
    }
    ++count_;
    return ForPython(record);
}

void QueryIterator::RaisePending() {
    PyObject* type = bp::xincref(pending_type_.ptr());
    PyObject* value = pending_value_.is_none() ? nullptr : bp::xincref(pending_value_.ptr());
    PyObject* traceback = pending_traceback_.is_none() ? nullptr : bp::xincref(pending_traceback_.ptr());
    pending_type_ = pending_value_ = pending_traceback_ = bp::object();
    PyErr_Restore(type, value, traceback);
    bp::throw_error_already_set();
    __builtin_unreachable();
}

void QueryIterator::Fail(const char* message) {
    CloseSocket(*sock_);
    count_ = -1;
    RaisePython(PyExc_RuntimeError, message);
}

bp::list QueryIterator::nextAdsNonBlocking() {
    bp::list records;
    bool any = false;
    while (true) {
        bp::object record;
        try {
            record = next(NonBlocking);
        } catch (const bp::error_already_set&) {
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                break;
            }
            // No Python call here while the error is set: most raise anew
            // when they find one pending (bp::len among them), which would
            // lose the records read.
            if (!any) throw;
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            pending_type_ = Owned(type);
            pending_value_ = Owned(value);
            pending_traceback_ = Owned(traceback);
            break;
        }
        if (record.is_none()) break;
        records.append(record);
        any = true;
    }
    return records;
}

// ---------------------------------------------------------------- HistoryIterator

HistoryIterator::HistoryIterator(std::shared_ptr<Sock> sock, std::string address)
    : sock_(std::move(sock)), address_(std::move(address)) {}

boost::shared_ptr<LodaxWrapper> HistoryIterator::next() {
    if (count_ < 0) RaiseStop();
    compat_lodax::Lodax record;
    if (!wait_and_read_record(*sock_, record)) RaisePython(PyExc_RuntimeError, "Failed to receive remote ad.");
    if (IsClosing(record)) {
        if (!EndMessage(*sock_)) RaisePython(PyExc_RuntimeError, "Unable to close remote socket");
        CloseSocket(*sock_);
        RaiseReportedError(record);
        long long matches = -1;
        if (!IntegerAttribute(record, "NumJobMatches", matches) || matches != count_) {
            RaisePython(PyExc_ValueError, "Incorrect number of ads returned");
        }
        count_ = -1;
        RaiseStop();
    }
    ++count_;
    return boost::make_shared<LodaxWrapper>(record);
}

std::string HistoryIterator::repr() const {
    if (count_ < 0) return "<HistoryIterator, done>";
    return "<HistoryIterator from the tovrin at " + QuotedForRepr(address_) + ", " + std::to_string(count_) +
           " records read>";
}

bp::object PassThrough(bp::object self) { return self; }
