// PyInputStream: a stdio stream made with fopencookie over a descriptor,
// and the conversion that offers it wherever a binding takes a FILE*.
#include "python-bindings/common/input_stream.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/python.hpp>
#include <vector>

#include "python-bindings/common/interpreter_state.h"

namespace bp = boost::python;

namespace {

// Streams the FILE conversion made for calls on this thread that no
// function has taken over yet.  Only a few can be pending (one per FILE
// argument of the call being made); the oldest go first past the bound.
const size_t kMaxPendingStreams = 8;
using PendingStreams = std::vector<std::unique_ptr<PyInputStream>>;

// The key of the pending streams in the thread's Python state.
const char kPendingStreamsKey[] = "lodax.pending_streams";

void DeletePendingStreams(PyObject* capsule) {
    delete static_cast<PendingStreams*>(PyCapsule_GetPointer(capsule, kPendingStreamsKey));
}

// The pending streams live in the thread's Python state, so they are
// released when that state is cleared, with the interpreter lock held:
// before a join of the thread returns, or before the interpreter goes.
// (Released from the thread's own end, after its state was gone, a stream
// would take the interpreter lock again, which a finishing interpreter
// answers by ending the thread in the middle of the release.)  Null, with
// the Python error cleared, when the state cannot hold them.
PendingStreams* ThreadPendingStreams() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return nullptr;
    PyObject* held = PyDict_GetItemString(state, kPendingStreamsKey);
    if (held) return static_cast<PendingStreams*>(PyCapsule_GetPointer(held, kPendingStreamsKey));
    auto streams = std::make_unique<PendingStreams>();
    PyObject* capsule = PyCapsule_New(streams.get(), kPendingStreamsKey, &DeletePendingStreams);
    if (!capsule) {
        PyErr_Clear();
        return nullptr;
    }
    PendingStreams* kept = streams.release();
    const int stored = PyDict_SetItemString(state, kPendingStreamsKey, capsule);
    Py_DECREF(capsule);
    if (stored < 0) {
        PyErr_Clear();
        return nullptr;
    }
    return kept;
}

void* FileConvertible(PyObject* object) {
    PendingStreams* pending = ThreadPendingStreams();
    if (!pending) return nullptr;
    std::unique_ptr<PyInputStream> stream;
    try {
        stream = PyInputStream::Open(object);
    } catch (const bp::error_already_set&) {
        PyErr_Clear();
    }
    if (!stream) return nullptr;
    FILE* file = stream->File();
    if (pending->size() >= kMaxPendingStreams) pending->erase(pending->begin());
    pending->push_back(std::move(stream));
    return file;
}

bool IsOsError() { return PyErr_ExceptionMatches(PyExc_OSError); }

}  // namespace

PyInputStream::PyInputStream(int fd, PyObject* source, off_t start, bool positioned)
    : fd_(fd), source_(source), offset_(start), settled_(start), positioned_(positioned) {
    Py_XINCREF(source_);
}

PyInputStream::~PyInputStream() {
    if (file_) std::fclose(file_);
    if (!source_ || !Py_IsInitialized()) return;
    // Pending streams go while their thread's state is cleared, with the lock
    // held: taking it again there would clear that state a second time.
    if (ThisThreadHoldsInterpreter()) {
        Py_DECREF(source_);
        return;
    }
    PyGILState_STATE lock = PyGILState_Ensure();
    Py_DECREF(source_);
    PyGILState_Release(lock);
}

std::unique_ptr<PyInputStream> PyInputStream::Open(PyObject* object) {
    int fd = PyObject_AsFileDescriptor(object);
    if (fd < 0) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* source = nullptr;
    off_t start = 0;
    bool positioned = false;
    if (PyLong_Check(object)) {
        start = lseek(fd, 0, SEEK_CUR);
        positioned = start >= 0;
    } else {
        source = object;
        if (PyObject_HasAttrString(object, "tell") && PyObject_HasAttrString(object, "seek")) {
            PyObject* told = PyObject_CallMethod(object, "tell", nullptr);
            if (!told) {
                if (!IsOsError()) bp::throw_error_already_set();
                PyErr_Clear();
            } else {
                // A text file's position carrying decoder state does not fit and
                // is no byte offset: such a source is read without positions.
                long long position = PyLong_AsLongLong(told);
                Py_DECREF(told);
                if (position == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                } else if (position >= 0) {
                    start = static_cast<off_t>(position);
                    positioned = true;
                }
            }
        }
    }
    std::unique_ptr<PyInputStream> stream(new PyInputStream(fd, source, start, positioned));
    cookie_io_functions_t functions = {&CookieRead, nullptr, &CookieSeek, nullptr};
    stream->file_ = fopencookie(stream.get(), "r", functions);
    if (!stream->file_) return nullptr;
    // Without positions nothing read ahead could be given back, so the
    // stream takes one byte at a time.
    if (!positioned) std::setvbuf(stream->file_, nullptr, _IONBF, 0);
    return stream;
}

std::unique_ptr<PyInputStream> PyInputStream::Adopt(FILE* file) {
    PendingStreams* pending = ThreadPendingStreams();
    if (!pending) return nullptr;
    auto found = std::find_if(pending->begin(), pending->end(),
                              [file](const std::unique_ptr<PyInputStream>& s) { return s->File() == file; });
    if (found == pending->end()) return nullptr;
    std::unique_ptr<PyInputStream> stream = std::move(*found);
    pending->erase(found);
    return stream;
}

void PyInputStream::RegisterFileConversion() { bp::converter::registry::insert(&FileConvertible, bp::type_id<FILE>()); }

void PyInputStream::Settle() {
    if (!positioned_) return;
    off_t position = ftello(file_);
    if (position < 0) return;
    if (!source_) {
        lseek(fd_, position, SEEK_SET);
    } else {
        PyObject* sought = PyObject_CallMethod(source_, "seek", "L", static_cast<long long>(position));
        if (!sought) bp::throw_error_already_set();
        Py_DECREF(sought);
    }
    settled_ = position;
}

bool PyInputStream::SourceUnmoved() {
    if (!positioned_) return true;
    if (!source_) return lseek(fd_, 0, SEEK_CUR) == settled_;
    PyObject* told = PyObject_CallMethod(source_, "tell", nullptr);
    if (!told) {
        if (!IsOsError()) bp::throw_error_already_set();
        PyErr_Clear();
        return false;
    }
    long long position = PyLong_AsLongLong(told);
    Py_DECREF(told);
    if (position == -1 && PyErr_Occurred()) PyErr_Clear();
    return position == settled_;
}

ssize_t PyInputStream::CookieRead(void* cookie, char* buffer, size_t size) {
    auto* self = static_cast<PyInputStream*>(cookie);
    // Once a read failed, the stream fails on until the caller has raised
    // the failure: a parser that reads on after an error must neither wait
    // again nor lose the first error (or a signal handler's exception).
    if (self->read_error_ != 0) {
        errno = self->read_error_;
        return -1;
    }
    // The reader of a pipe may wait for a Python thread that writes it, which
    // cannot run while this one holds the interpreter lock.  Without the lock
    // (a host that released it) there is nothing to give up.
    bool holds_lock = ThisThreadHoldsInterpreter();
    for (;;) {
        // A pipe is read a byte at a time: give the lock up only when the read
        // would wait, not for every byte already there.
        bool would_wait = true;
        if (holds_lock && !self->positioned_) {
            struct pollfd ready = {self->fd_, POLLIN, 0};
            would_wait = ::poll(&ready, 1, 0) == 0;
        }
        PyThreadState* saved = holds_lock && would_wait ? PyEval_SaveThread() : nullptr;
        ssize_t n = self->positioned_ ? pread(self->fd_, buffer, size, self->offset_) : read(self->fd_, buffer, size);
        int error = errno;
        if (saved) PyEval_RestoreThread(saved);
        if (n >= 0) {
            self->offset_ += n;
            return n;
        }
        if (error == EINTR) {
            // Python's handler of the signal runs now; one that raises (Ctrl-C)
            // ends the wait with its exception instead of leaving it unkillable.
            if (!holds_lock || PyErr_CheckSignals() == 0) continue;
            self->interrupted_ = true;
        }
        self->read_error_ = error;
        errno = error;
        return -1;
    }
}

void PyInputStream::RaiseReadError() {
    int error = read_error_;
    bool interrupted = interrupted_;
    read_error_ = 0;
    interrupted_ = false;
    std::clearerr(file_);
    if (!(interrupted && PyErr_Occurred())) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    throw bp::error_already_set();
}

int PyInputStream::CookieSeek(void* cookie, off64_t* offset, int whence) {
    auto* self = static_cast<PyInputStream*>(cookie);
    if (!self->positioned_) return -1;
    off_t target;
    switch (whence) {
        case SEEK_SET: target = *offset; break;
        case SEEK_CUR: target = self->offset_ + *offset; break;
        default: return -1;
    }
    if (target < 0) return -1;
    self->offset_ = target;
    *offset = target;
    return 0;
}
