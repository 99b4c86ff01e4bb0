// Registrar 8 of the varkel module: JobEventLog, a job event log followed
// as its own iterator up to a deadline; JobEvent, one event with its
// record form built on first use; and the JobEventType enumeration.
//
// Locking: a step reads under the process-wide event-log read lock with
// the interpreter lock released, and waits for the file to change outside
// the read lock, so a log followed without a deadline holds up no other
// log.  Each log also has a lock of its own, so two threads stepping the
// same log take turns.  Neither is the module call lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/python.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "lodax/value.h"
#include "platform/clock_seam.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/ctrl_c.h"
#include "python-bindings/varkel_module/event_log_read_lock.h"
#include "python-bindings/varkel_module/internal/iteration.h"
#include "python-bindings/varkel_module/internal/interpreter_unlocked.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/eventlog/wait_for_user_log.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

std::recursive_mutex& EventLogReadLock() { return ModuleCallLock::event_log_reader_mutex(); }

namespace {

const char kNotInitialized[] =
    "JobEventLog not initialized.  Check the debug log, looking for ReadUserLog or FileModifiedTrigger.  (Or "
    "call varkel.enable_debug() and try again.)";
const char kNoRecord[] = "Failed to convert event to lodax";
const char kUnevaluable[] = "Unable to evaluate expression";

// Milliseconds left until the deadline, clamped to what a wait takes.
int MillisecondsUntil(int64_t deadline, int64_t now) {
    const int64_t left = (deadline - now) * 1000;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The reader opens a directory as readily as a log, and then reads nothing
// from it forever; both that and a file this process may not read are
// refused before a reader is made.  Non-blocking, so a pipe named here
// does not stall the open.
// The answer is 0, or the system's error that tells the user why not.
int ReadableLog(const std::string& filename) {
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    const int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    close(fd);
    return error;
}

// The fixed text, then the path and the system's reason.
[[noreturn]] void RaiseUnreadableLog(const std::string& filename, int error) {
    RaisePython(PyExc_IOError, std::string(kNotInitialized) + "  (cannot read the job event log " + filename + ": " +
                                   std::strerror(error) + ")");
}

class JobEvent {
public:
    explicit JobEvent(ULogEvent* event) : event_(event) {}

    ULogEventNumber type() const { return static_cast<ULogEventNumber>(event_->eventNumber); }
    int cluster() const { return event_->cluster; }
    int proc() const { return event_->proc; }
    long long timestamp() const { return static_cast<long long>(event_->eventTime); }

    bp::object get(const std::string& key, bp::object fallback) {
        const lodax::Lodax& record = Record();
        if (!record.Lookup(key)) return fallback;
        return Evaluate(record, key);
    }
    bp::object Get1(const std::string& key) { return get(key, bp::object()); }

    bp::object getitem(const std::string& key) {
        const lodax::Lodax& record = Record();
        if (!record.Lookup(key)) {
            PyErr_SetObject(PyExc_KeyError, bp::object(key).ptr());
            bp::throw_error_already_set();
        }
        return Evaluate(record, key);
    }

    // Says which event of which job, without building the record.
    std::string repr() const {
        // The enumeration's member name: the event name without "ULOG_".
        const char* known = job_event_names(event_->eventNumber);
        std::string name = known ? known : std::to_string(event_->eventNumber);
        if (name.compare(0, 5, "ULOG_") == 0) name.erase(0, 5);
        return "JobEvent(type=" + name + ", cluster=" + std::to_string(event_->cluster) +
               ", proc=" + std::to_string(event_->proc) + ", timestamp=" + std::to_string(timestamp()) + ")";
    }

    // The event's record form, as a Lodax prints it.
    std::string str() { return PrettyText(&Record()); }

    bool contains(const std::string& key) { return Record().Lookup(key) != nullptr; }
    size_t len() { return Record().size(); }

    bp::list keys() {
        bp::list out;
        for (const auto& attribute : Record()) out.append(attribute.first);
        return out;
    }
    bp::list values() {
        const lodax::Lodax& record = Record();
        bp::list out;
        for (const auto& attribute : record) out.append(Evaluate(record, attribute.first));
        return out;
    }
    bp::list items() {
        const lodax::Lodax& record = Record();
        bp::list out;
        for (const auto& attribute : record) {
            out.append(bp::make_tuple(attribute.first, Evaluate(record, attribute.first)));
        }
        return out;
    }
    bp::object iterkeys() { return ListIterator(keys()); }
    bp::object itervalues() { return ListIterator(values()); }
    bp::object iteritems() { return ListIterator(items()); }

private:
    static bp::object ListIterator(const bp::list& list) {
        return bp::object(bp::handle<>(PyObject_GetIter(list.ptr())));
    }

    static bp::object Evaluate(const lodax::Lodax& record, const std::string& name) {
        lodax::Value value;
        if (!record.EvalAttribute(name, value)) RaisePython(PyExc_TypeError, kUnevaluable);
        return convert_value_to_python(value);
    }

    // The record form, made on first use; a failed conversion is tried
    // again on the next use.
    const lodax::Lodax& Record() {
        if (!record_) {
            record_.reset(event_->toLodax(false));
            if (!record_) RaisePython(PyExc_RuntimeError, kNoRecord);
        }
        return *record_;
    }

    std::unique_ptr<ULogEvent> event_;
    std::unique_ptr<compat_lodax::Lodax> record_;
};

class JobEventLog {
public:
    explicit JobEventLog(const std::string& filename) : filename_(filename) {
        if (const int error = ReadableLog(filename)) RaiseUnreadableLog(filename, error);
        waiter_.reset(new WaitForUserLog(filename));
        if (!waiter_->isInitialized()) {
            waiter_.reset();
            RaisePython(PyExc_IOError, kNotInitialized);
        }
    }
    JobEventLog(const JobEventLog&) = delete;
    JobEventLog& operator=(const JobEventLog&) = delete;

    // Python wraps the object in its instance: the class holds the log by
    // shared pointer so that it needs no copy.
    static boost::shared_ptr<JobEventLog> Make(const std::string& filename) {
        return boost::make_shared<JobEventLog>(filename);
    }

    static bp::object events(bp::object self, bp::object stop_after) {
        JobEventLog& log = bp::extract<JobEventLog&>(self);
        if (stop_after.is_none()) {
            log.deadline_ = 0;
            return self;
        }
        // A 32-bit number of seconds, like the deadline's readers expect.
        int overflow = 0;
        const long long seconds =
            PyLong_Check(stop_after.ptr()) ? PyLong_AsLongLongAndOverflow(stop_after.ptr(), &overflow) : 0;
        if (!PyLong_Check(stop_after.ptr()) || overflow != 0 || PyErr_Occurred() || seconds > INT_MAX ||
            seconds < INT_MIN) {
            PyErr_Clear();
            RaisePython(PyExc_RuntimeError, "deadline must be an integer");
        }
        log.deadline_ = clock_services().now() + seconds;
        return self;
    }

    // Releases the file and its watch; a step waiting in another thread
    // ends at its next slice.  Closing twice does nothing.
    void close() {
        std::unique_ptr<WaitForUserLog> closing;
        {
            InterpreterUnlocked released;
            std::lock_guard<std::mutex> own(step_lock_);
            closing = std::move(waiter_);
            closed_ = true;
        }
    }

    bool closed() const { return closed_; }

    static bp::object enter(bp::object self) { return self; }

    static bool exit(bp::object self, bp::object, bp::object, bp::object) {
        JobEventLog& log = bp::extract<JobEventLog&>(self);
        log.close();
        return false;  // an exception of the block goes on
    }

    std::string repr() const {
        return (closed_ ? "<closed JobEventLog " : "<JobEventLog ") + QuotedForRepr(filename_) + ">";
    }

    boost::shared_ptr<JobEvent> next() {
        ULogEvent* event = nullptr;
        ULogReadOutcome outcome = ULOG_NO_EVENT;
        bool stepped = false;
        bool open = true;
        std::string error;
        while (!stepped) {
            {
                InterpreterUnlocked released;
                std::lock_guard<std::mutex> own(step_lock_);
                open = waiter_ != nullptr;
                stepped = !open || ended_ || Read(event, outcome);
                if (stepped && open && !ended_) {
                    error = waiter_->error();
                    ended_ = !error.empty();
                }
            }
            if (!open) RaisePython(PyExc_ValueError, kClosed);
            // Between the slices of a long wait the signal handlers run, so
            // Ctrl-C ends it.
            if (!stepped && PyErr_CheckSignals() < 0) bp::throw_error_already_set();
        }
        switch (outcome) {
            case ULOG_OK: return boost::make_shared<JobEvent>(event);
            case ULOG_NO_EVENT: RaisePython(PyExc_StopIteration, "All events processed");
            case ULOG_RD_ERROR: RaisePython(PyExc_IOError, error.empty() ? "ULOG_RD_ERROR" : error.c_str());
            case ULOG_MISSED_EVENT: RaisePython(PyExc_RuntimeError, "ULOG_MISSED_EVENT");
            case ULOG_UNK_ERROR: RaisePython(PyExc_RuntimeError, "ULOG_UNK_ERROR");
        }
        RaisePython(PyExc_RuntimeError, "WaitForUserLog::readEvent() returned an unknown outcome.");
    }

private:
    // One step without the interpreter lock: read under the read lock;
    // while no event is there and the deadline allows, wait for the file to
    // change without it and read again.  False, with nothing read, when a
    // slice of the wait has passed (at most kWaitSliceMs) and the deadline
    // has not.
    bool Read(ULogEvent*& event, ULogReadOutcome& result) {
        for (;;) {
            int timeout_ms = -1;
            bool following = true;
            if (deadline_ != 0) {
                const int64_t now = clock_services().now();
                if (deadline_ > now) {
                    timeout_ms = MillisecondsUntil(deadline_, now);
                } else {
                    timeout_ms = 0;
                    following = false;
                }
            }
            ULogReadOutcome outcome;
            {
                std::lock_guard<std::recursive_mutex> reading(EventLogReadLock());
                outcome = waiter_->readEvent(event, 0, false);
            }
            result = outcome;
            if (outcome != ULOG_NO_EVENT || !following) return true;
            const int slice = (timeout_ms < 0 || timeout_ms > kWaitSliceMs) ? kWaitSliceMs : timeout_ms;
            const int changed = WaitForChange(slice);
            if (changed == kWaitCut) return false;
            if (changed == 0) {
                if (slice == timeout_ms) return true;
                return false;
            }
            if (changed != 1) {
                result = ULOG_RD_ERROR;
                return true;
            }
        }
    }

    // The trigger's answer for at most `slice` ms, or kWaitCut once Ctrl-C
    // arrived between two pieces.
    int WaitForChange(int slice) {
        for (int waited = 0;;) {
            const int piece = std::min(kWaitPieceMs, slice - waited);
            const int changed = waiter_->trigger().wait(piece);
            waited += piece;
            if (changed != 0 || waited >= slice) return changed;
            if (CtrlCPending()) return kWaitCut;
        }
    }

    static constexpr int kWaitSliceMs = 1000;
    // A slice is waited in pieces short enough that Ctrl-C ends
    // it well within a fifth of a second.
    static constexpr int kWaitPieceMs = 100;
    static constexpr int kWaitCut = -2;

    static constexpr char kClosed[] = "I/O operation on closed JobEventLog";

    std::string filename_;
    int64_t deadline_ = 0;
    std::unique_ptr<WaitForUserLog> waiter_;  // null once closed
    // The log's file is no longer the one followed: that was raised once,
    // and every later step ends the iteration, so a caller's loop ends.
    bool ended_ = false;
    std::atomic<bool> closed_{false};
    std::mutex step_lock_;
};

}  // namespace

void RegisterJobEventLog() {
    // One member per row of event_kinds.h, named without the ULOG_ prefix.
    bp::enum_<ULogEventNumber> event_type("JobEventType", "...");
#define VARKEL_EVENT_TYPE_VALUE(name, number, my_type, event_class) event_type.value(#name, ULOG_##name);
    VARKEL_EVENT_KINDS(VARKEL_EVENT_TYPE_VALUE)
#undef VARKEL_EVENT_TYPE_VALUE

    bp::class_<JobEventLog, boost::shared_ptr<JobEventLog>, boost::noncopyable>(
        "JobEventLog", "Reads job event (user) logs.\n", bp::no_init)
        .def("__init__", bp::make_constructor(&JobEventLog::Make),
             "Create an instance of the JobEventLog class.\n:param filename: A file containing a job event (user) "
             "log.")
        .def("events", &JobEventLog::events, (bp::arg("self"), bp::arg("stop_after")),
             "Return self (which is its own iterator).\n:param stop_after After how many seconds from now should "
             "the iterator stop waiting for new events?  If None, wait forever.  If 0, never wait.")
        .def("__iter__", &IteratorSelf, "Return self (which is its own iterator).")
        .def("__next__", &JobEventLog::next,
             "Return the next JobEvent in the log, blocking until the deadline (if any).")
        .def("close", &JobEventLog::close, "Close the log: release its file; reading it afterwards raises ValueError.")
        .add_property("closed", &JobEventLog::closed, "True once the log was closed.")
        .def("__enter__", &JobEventLog::enter, "Return self.")
        .def("__exit__", &JobEventLog::exit, "Close the log.")
        .def("__repr__", &JobEventLog::repr);

    bp::class_<JobEvent, boost::shared_ptr<JobEvent>, boost::noncopyable> event("JobEvent", "...", bp::no_init);
    event.add_property("type", &JobEvent::type, "...")
        .add_property("cluster", &JobEvent::cluster, "...")
        .add_property("proc", &JobEvent::proc, "...")
        .add_property("timestamp", &JobEvent::timestamp, "...");
    {
        QuietOverloads quiet;
        event.def("get", &JobEvent::Get1).def("get", &JobEvent::get);
    }
    DocumentOverloads(event, "get", "...");
    event.def("keys", &JobEvent::keys, "...")
        .def("items", &JobEvent::items, "...")
        .def("values", &JobEvent::values, "...")
        .def("iterkeys", &JobEvent::iterkeys, "...")
        .def("iteritems", &JobEvent::iteritems, "...")
        .def("itervalues", &JobEvent::itervalues, "...")
        .def("__iter__", &JobEvent::iterkeys, "...")
        .def("has_key", &JobEvent::contains, "...")
        .def("__contains__", &JobEvent::contains, "...")
        .def("__len__", &JobEvent::len, "...")
        .def("__getitem__", &JobEvent::getitem, "...")
        .def("__str__", &JobEvent::str, "Return the event's attributes as a record's text.")
        .def("__repr__", &JobEvent::repr);
}
