// The job-queue reply readers and the wait they stand on (see the header).
// The reads, the closing record's reading and the closes are the library
// stream's, each step under LibraryGuard (ModuleSteps); every wait between
// the steps lets go of the interpreter lock only, so other Python threads
// run and other threads' guarded calls are not held up while a reply
// trickles in.
#include "python-bindings/varkel_module/internal/query_iterators.h"

#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <algorithm>
#include <chrono>

#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/interpreter_unlocked.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_utils/query/job_query_stream.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

namespace {

// A blocking wait never lasts longer than this many waits of the limit.
constexpr int kMaxWaits = 51;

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

using Arrival = JobQueryStream::Arrival;

const char kStreamFailed[] = "Failed to receive remote ad: the connection failed or went out of step.";

// Raises what a closing record reports: the daemon's error text, or its
// parse errors; returns when the record reports neither.
void RaiseReportedError(const lodax::Lodax& record) {
    const JobQueryEnd end = JobQueryStream::closingReport(record);
    if (end.kind == JobQueryEnd::kDaemonError) RaisePython(PyExc_RuntimeError, end.text);
    if (end.kind == JobQueryEnd::kMalformedRecords) RaisePython(PyExc_ValueError, end.text);
}

[[noreturn]] void RaiseStop() { RaisePython(PyExc_StopIteration, "All ads processed"); }

// A new reference as an object; None for null.
bp::object Owned(PyObject* reference) { return reference ? bp::object(bp::handle<>(reference)) : bp::object(); }

bp::object ForPython(const compat_lodax::Lodax& record) { return bp::object(boost::make_shared<LodaxWrapper>(record)); }

}  // namespace

MessageArrival WaitForMessage(int watch, int seconds, const std::function<MessageArrival()>& arrival) {
    MessageArrival now = arrival();
    if (now != MessageArrival::kPending) return now;
    Selector selector;
    selector.add_fd(watch, Selector::IO_READ);
    for (int wait = 0; wait < kMaxWaits && now == MessageArrival::kPending; ++wait) {
        if (!WaitInSlices(selector, seconds)) return MessageArrival::kPending;
        now = arrival();
    }
    return now;
}

bool wait_and_read_record(JobQueryStream& stream, compat_lodax::Lodax& record) {
    const Arrival arrival = WaitForMessage(stream.watch(), stream.waitSeconds(), [&] { return stream.arrival(); });
    if (arrival == Arrival::kPending) RaisePython(PyExc_RuntimeError, "Timeout when waiting for remote host");
    if (arrival == Arrival::kFailed) return false;
    return stream.readRecord(record);
}

// ---------------------------------------------------------------- QueryIterator

QueryIterator::QueryIterator(std::shared_ptr<JobQueryStream> stream, std::string tag)
    : stream_(std::move(stream)), tag_(std::move(tag)) {}

int QueryIterator::watch() const { return stream_->watch(); }

bp::object QueryIterator::next(BlockingMode mode) {
    if (!pending_type_.is_none()) RaisePending();
    if (count_ < 0) RaiseStop();
    compat_lodax::Lodax record;
    bool read = false;
    if (mode == Blocking) {
        read = wait_and_read_record(*stream_, record);
    } else {
        const Arrival arrival = stream_->arrival();
        if (arrival == Arrival::kPending) return bp::object();
        if (arrival == Arrival::kFailed) Fail(kStreamFailed);
        read = stream_->readRecord(record);
    }
    if (!read) Fail("Failed to receive remote ad.");
    if (!stream_->endMessage()) Fail("Failed to get EOM after ad.");
    if (JobQueryStream::isClosing(record)) {
        // Finished before its error (if any) is raised: raised once, and a
        // poll no longer watches the closed socket.
        stream_->close();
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
    stream_->close();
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

HistoryIterator::HistoryIterator(std::shared_ptr<JobQueryStream> stream, std::string address)
    : stream_(std::move(stream)), address_(std::move(address)) {}

boost::shared_ptr<LodaxWrapper> HistoryIterator::next() {
    if (count_ < 0) RaiseStop();
    compat_lodax::Lodax record;
    if (!wait_and_read_record(*stream_, record)) RaisePython(PyExc_RuntimeError, "Failed to receive remote ad.");
    if (JobQueryStream::isClosing(record)) {
        if (!stream_->endMessage()) RaisePython(PyExc_RuntimeError, "Unable to close remote socket");
        stream_->close();
        RaiseReportedError(record);
        if (!JobQueryStream::historyCountAgrees(record, count_)) {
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
