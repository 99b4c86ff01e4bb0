// Registrar 9 of the varkel module: the older event-log reader
// (read_events and its EventIterator, both deprecated in favour of
// JobEventLog), the file lock of the system (lock, FileLock) and LockType.
//
// The iterator reads a stream of its own and, at the end of the log,
// watches the file's size by its descriptor: a check, then a sleep of one
// step without the interpreter lock, until the size changes or the time-out
// is used up.  The end offset is 64-bit, so a log past 2 GiB is followed
// like any other.  Neither the iterator nor the lock takes the module call
// lock; waiting for a file lock lets go of the interpreter lock.
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <boost/python.hpp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/clock_seam.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/input_stream.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/iteration.h"
#include "python-bindings/varkel_module/internal/interpreter_unlocked.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

namespace {

// Shared by the two places in next() that end the iteration, so a caller sees one text whether the
// end was just met or nothing has been added since.
const char kAllProcessed[] = "All events processed";
const char kUnparsable[] = "Unable to parse input stream into a Varkel event.";

// PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
// exception; that exception is then passed on to the caller.
void Deprecated(const char* text) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) bp::throw_error_already_set();
}

// Steps through an event log and remembers where it ended. end_offset_ links the methods: next()
// records it on meeting the end, the waits compare the file's size with it, and Reposition()
// clears it and reads on from there. It becomes non-zero only after a read, so a non-zero value
// also means that source_ is not null.
class EventIterator {
public:
    // Either an owned stream opened by path (stream null) or a stream over
    // a Python file object (owned_source null); both may be null.
    EventIterator(FILE* owned_source, std::unique_ptr<PyInputStream> stream, int fd, bool is_xml)
        : is_xml_(is_xml), fd_(fd), owned_source_(owned_source), stream_(std::move(stream)) {
        source_ = owned_source_ ? owned_source_ : (stream_ ? stream_->File() : nullptr);
        if (source_) reader_.reset(new ReadUserLog(source_, is_xml_, false));
        Deprecated("EventIterator is deprecated; use JobEventLog instead.");
    }
    // What it reads: a path, a file object's name, or nothing.
    void SetSourceName(const std::string& name) { source_name_ = name; }

    // With no source and the default mode, an XML iterator gives "<EventIterator of nothing, not
    // blocking, XML>".
    std::string repr() const {
        std::string text = "<EventIterator of ";
        text += source_ ? (source_name_.empty() ? "a file" : QuotedForRepr(source_name_)) : "nothing";
        text += blocking_ ? ", blocking" : ", not blocking";
        return text + (is_xml_ ? ", XML>" : ">");
    }

    // The reader works on source_, so it goes before the file is closed. A stream over a Python
    // file object is released afterwards by its own member.
    ~EventIterator() {
        reader_.reset();
        if (owned_source_) std::fclose(owned_source_);
    }
    // A copy would close the same owned_source_ a second time.
    EventIterator(const EventIterator&) = delete;
    EventIterator& operator=(const EventIterator&) = delete;

    // Returns one event as a record. If an earlier step met the end, it first waits or checks for
    // growth, then resumes at the recorded offset.
    boost::shared_ptr<LodaxWrapper> next() {
        if (end_offset_ != 0) {
            if (blocking_) {
                WaitInternal(-1);
            } else {
                int64_t size = 0;
                // A size that can't be read is treated like an unchanged one here: the iteration
                // ends, whereas WaitInternal raises IOError.
                if (!FileSize(size) || size == end_offset_) RaisePython(PyExc_StopIteration, kAllProcessed);
                Reposition(end_offset_);
            }
        }
        // An iterator made from None or from a path that could not be opened has no reader, so its
        // first step ends here with ValueError.
        if (!reader_ || !reader_->isInitialized()) RaisePython(PyExc_ValueError, kUnparsable);
        ULogEvent* raw = nullptr;
        const ULogReadOutcome outcome = reader_->readEvent(raw);
        // Owned before the outcome is looked at, so that the raises below free the event.
        std::unique_ptr<ULogEvent> event(raw);
        if (outcome == ULOG_NO_EVENT) {
            // Recorded before the raise, so a later call can go on from this place after
            // StopIteration.
            end_offset_ = ftello(source_);
            RaisePython(PyExc_StopIteration, kAllProcessed);
        }
        if (outcome != ULOG_OK || !event) RaisePython(PyExc_ValueError, kUnparsable);
        auto record = boost::make_shared<LodaxWrapper>();
        // toLodax hands over a new object, freed here after its content has been absorbed.
        std::unique_ptr<compat_lodax::Lodax> form(event->toLodax(false));
        if (form) record->AbsorbRecord(*form);
        return record;
    }

    // Tries, waits, then tries once more. On a non-blocking iterator at the end of the log, a
    // time-out of 0 skips the sleep, yet the second try still reads again from the recorded
    // offset; None means that this try found nothing either.
    bp::object poll(int timeout_ms) {
        bp::object found = NextOrNone();
        if (found.is_none()) {
            WaitInternal(timeout_ms);
            found = NextOrNone();
        }
        return found;
    }

    void wait() { WaitInternal(-1); }
    // No descriptor is offered to select on, in line with UseInotify().
    int watch() const { return -1; }
    bool UseInotify() const { return false; }
    // Returns the old mode so that a caller can put it back. next() consults the mode only when it
    // resumes from a recorded end.
    bool setBlocking(bool blocking) {
        const bool previous = blocking_;
        blocking_ = blocking;
        return previous;
    }

    // Sleeps in steps until the size changes or the time is used up. With 2500 ms it sleeps 1000,
    // 1000 and 500, then leaves by the remaining == step test. Running out of time raises nothing:
    // the next read shows whether there is an event.
    void WaitInternal(int timeout_ms) {
        // No end has been recorded, so the next read can go ahead. This also keeps an iterator
        // without a source away from the stream calls below.
        if (end_offset_ == 0) return;
        if (timeout_ms == 0) {
            Reposition(end_offset_);
            return;
        }
        std::fflush(source_);
        std::clearerr(source_);
        int64_t remaining = timeout_ms;
        for (;;) {
            int64_t size = 0;
            if (!FileSize(size)) RaisePython(PyExc_IOError, "Failure when checking file size of event log.");
            // Any difference ends the wait, not only growth.
            if (size != end_offset_) break;
            // A negative time-out never runs out: it sleeps whole steps.
            const int step = (remaining >= 0 && remaining < kStepMs) ? static_cast<int>(remaining) : kStepMs;
            {
                // The inner scope takes the interpreter lock back before PyErr_CheckSignals, which
                // needs it.
                InterpreterUnlocked released;
                clock_services().sleep_ms(step);
            }
            // Lets Ctrl-C end even an endless wait, at most about one step late.
            if (PyErr_CheckSignals() < 0) bp::throw_error_already_set();
            if (remaining < 0) continue;
            if (remaining == step) break;
            remaining -= step;
        }
        Reposition(end_offset_);
    }

private:
    // The longest single sleep, and so about the longest delay before a new event or a signal is
    // noticed.
    static constexpr int kStepMs = 1000;

    // Turns the end of the log into None. Other exceptions travel on with Python's error state
    // still set.
    bp::object NextOrNone() {
        try {
            return bp::object(next());
        } catch (const bp::error_already_set&) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw;
            // Without this the caught StopIteration would stay pending in the interpreter although
            // a value is returned.
            PyErr_Clear();
            return bp::object();
        }
    }

    // Asks the open descriptor, not the path, so a log that is renamed is still followed. On
    // failure size is left untouched.
    bool FileSize(int64_t& size) const {
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
        size = static_cast<int64_t>(st.st_size);
        return true;
    }

    // Clearing end_offset_ makes the next step read instead of waiting again. The seek comes
    // first, so the new reader starts at the offset.
    void Reposition(int64_t offset) {
        end_offset_ = 0;
        fseeko(source_, static_cast<off_t>(offset), SEEK_SET);
        reader_.reset(new ReadUserLog(source_, is_xml_, false));
    }

    bool blocking_ = false;
    bool is_xml_;
    int fd_;                  // the descriptor whose size tells the log grew
    int64_t end_offset_ = 0;  // where the last step met the end; 0: not at the end
    // Closed by the destructor; null when the log comes from a Python file object or there is
    // none.
    FILE* owned_source_;
    std::unique_ptr<PyInputStream> stream_;
    // Points to the file in use, owned_source_ or that of stream_, and owns nothing itself.
    FILE* source_ = nullptr;
    std::unique_ptr<ReadUserLog> reader_;
    std::string source_name_;
};

// Takes a path, None or a file object, tested in that order.
boost::shared_ptr<EventIterator> ReadEventsXml(bp::object input, bool is_xml) {
    Deprecated("read_events is deprecated; use JobEventLog instead.");
    bp::extract<std::string> path(input);
    if (path.check()) {
        FILE* file = safe_fopen_existing(std::string(path).c_str(), "r");
        // A failed open gives a null file and descriptor -1; the iterator is still made and
        // reports the trouble at its first step.
        auto events = boost::make_shared<EventIterator>(file, nullptr, file ? fileno(file) : -1, is_xml);
        events->SetSourceName(path);
        return events;
    }
    if (input.is_none()) return boost::make_shared<EventIterator>(nullptr, nullptr, -1, is_xml);
    // Only a file object: a bare number would be taken as a descriptor the
    // caller never opened for this.
    if (!PyObject_HasAttrString(input.ptr(), "fileno")) {
        RaisePython(PyExc_TypeError, "read_events needs a path or a file object");
    }
    std::unique_ptr<PyInputStream> stream = PyInputStream::Open(input.ptr());
    if (!stream) {
        // An error that Open has already set is kept; the TypeError is raised only when there is
        // none.
        if (!PyErr_Occurred()) RaisePython(PyExc_TypeError, "read_events needs a path or a file object");
        bp::throw_error_already_set();
    }
    // This descriptor still belongs to the Python object, which the call policy at registration
    // keeps alive as long as the iterator.
    const int fd = PyObject_AsFileDescriptor(input.ptr());
    if (fd < 0) bp::throw_error_already_set();
    // The stream reads unbuffered, so the size check and the reader agree
    // on where the log ends.
    std::setvbuf(stream->File(), nullptr, _IONBF, 0);
    auto events = boost::make_shared<EventIterator>(nullptr, std::move(stream), fd, is_xml);
    if (PyObject_HasAttrString(input.ptr(), "name")) {
        bp::object name = input.attr("name");
        // A Python file opened from a descriptor has a number as its name; it is passed over and
        // repr() says "a file".
        if (PyUnicode_Check(name.ptr())) events->SetSourceName(bp::extract<std::string>(name)());
    }
    return events;
}

boost::shared_ptr<EventIterator> ReadEvents(bp::object input) { return ReadEventsXml(input, false); }

// The context manager behind lock(). Construction only checks the file object and prepares
// file_lock; the lock is taken in enter() and given up in exit().
struct VarkelLockFile {
    VarkelLockFile(bp::object file, LOCK_TYPE type) : lock_type(type) {
        std::string path;
        if (PyObject_HasAttrString(file.ptr(), "name")) {
            path = bp::extract<std::string>(file.attr("name"));
        }
        if (!PyObject_HasAttrString(file.ptr(), "fileno")) {
            RaisePython(PyExc_TypeError, "LockFile must be used with a file object.");
        }
        const int fd = bp::extract<int>(file.attr("fileno")());
        if (path.empty()) {
            RaisePython(PyExc_TypeError, "LockFile must be used with a file object that has a name.");
        }
        file_lock = std::make_shared<FileLock>(fd, nullptr, path.c_str());
        file_path = path;
    }

    // Static, so that it receives the Python object itself and can return it as the value of the
    // with statement.
    static bp::object enter(bp::object self) {
        VarkelLockFile& lock = bp::extract<VarkelLockFile&>(self);
        if (!lock.file_lock) RaisePython(PyExc_RuntimeError, "Trying to obtain a lock on an invalid LockFile object");
        bool obtained;
        {
            // obtain() may block, so other Python threads run meanwhile. The scope ends before an
            // error is raised, as that needs the interpreter lock.
            InterpreterUnlocked released;
            obtained = lock.file_lock->obtain(lock.lock_type);
        }
        if (!obtained) RaisePython(PyExc_RuntimeError, "Unable to obtain a file lock.");
        lock.held = true;
        return self;
    }

    // An exception from the block makes type something other than None, so false is returned and
    // Python lets the exception go on. After a normal end the true result has no effect.
    bool exit(bp::object type, bp::object, bp::object) {
        if (!file_lock) RaisePython(PyExc_RuntimeError, "Trying to release a lock on an invalid LockFile object");
        file_lock->release();
        held = false;
        return type.is_none();
    }

    std::string repr() const {
        return std::string("<FileLock ") + (lock_type == WRITE_LOCK ? "WriteLock" : "ReadLock") + " on " +
               QuotedForRepr(file_path) + (held ? ", held>" : ", not held>");
    }

    std::shared_ptr<FileLock> file_lock;
    LOCK_TYPE lock_type;
    std::string file_path;
    bool held = false;
};

// Returns the object with the lock not yet held; entering the with block takes it.
boost::shared_ptr<VarkelLockFile> Lock(bp::object file, LOCK_TYPE lock_type) {
    return boost::make_shared<VarkelLockFile>(file, lock_type);
}

}  // namespace

void RegisterEventReadingAndLocks() {
    bp::enum_<LOCK_TYPE>("LockType").value("ReadLock", READ_LOCK).value("WriteLock", WRITE_LOCK);

    // There is no Python constructor: read_events makes the instances.
    bp::class_<EventIterator, boost::shared_ptr<EventIterator>, boost::noncopyable>("EventIterator", bp::no_init)
        .def("__next__", &EventIterator::next,
             "Returns the next event; whether this blocks indefinitely for new events is controlled by "
             "setBlocking().\n:return: The next event in the log.")
        .def("__iter__", &IteratorSelf)
        .def("poll", &EventIterator::poll, (bp::arg("self"), bp::arg("timeout") = -1),
             "Poll the log file; block until an event is available.\n:param timeout: The timeout in "
             "milliseconds. Defaults to -1, or waiting indefinitely.  Set to 0 to return immediately if there are "
             "no events.\n:return: A dictionary corresponding to the next event in the log file.  Returns None on "
             "timeout.")
        .def("wait", &EventIterator::wait, "Wait until a new event is available.  No value is returned.\n")
        .def("watch", &EventIterator::watch,
             "Return a file descriptor; when select() indicates there is data available to read on this "
             "descriptor, a new event may be available.\n:return: A file descriptor.  -1 if the platform does not "
             "support inotify.")
        .def("setBlocking", &EventIterator::setBlocking,
             "Determine whether the iterator blocks waiting for new events.\n:param blocking: Whether or not the "
             "next() function should block.\n:return: The previous value for the blocking.")
        .add_property("use_inotify", &EventIterator::UseInotify)
        .def("__repr__", &EventIterator::repr, "Return a text that shows which log it reads and how.");

    bp::class_<VarkelLockFile, boost::shared_ptr<VarkelLockFile>, boost::noncopyable>(
        "FileLock", "A lock held in the Varkel system", bp::no_init)
        .def("__enter__", &VarkelLockFile::enter)
        .def("__exit__", &VarkelLockFile::exit)
        .def("__repr__", &VarkelLockFile::repr,
             "Return a text that shows the lock's kind, its file and whether it is held.");

    // The policy ties argument 1 to the result: the file object, whose descriptor the lock uses,
    // lives at least as long as the lock object.
    bp::def("lock", &Lock, bp::with_custodian_and_ward_postcall<0, 1>(),
            "Take a file lock that other Varkel daemons will recognize.\n:param file: A file pointer.\n:param "
            "lock_type: Type of lock to take; an instance of varkel.LockType\n:return: A context manager "
            "representing the file lock.");
    {
        QuietOverloads quiet;
        bp::def("read_events", &ReadEvents, bp::with_custodian_and_ward_postcall<0, 1>());
        bp::def("read_events", &ReadEventsXml, bp::with_custodian_and_ward_postcall<0, 1>());
    }
    // Both overloads are defined without a text, so the one for their common name is set after
    // them.
    DocumentOverloads(bp::scope(), "read_events",
                      "Parse input Varkel event log into an iterator of Lodaxes.\n:param input: A file pointer.\n"
                      ":param is_xml: Set to true if the log file is XML-formatted (defaults to false).\n:return: A "
                      "iterator which produces Lodax objects.");
}
