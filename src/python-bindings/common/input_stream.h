// PyInputStream: a C stdio stream over the descriptor of a Python file
// object (or a bare descriptor number), for the record parser.
//
// Invariants: the stream reads the descriptor with pread from a position of
// its own, so it never moves the descriptor's offset behind the Python
// object's back; the stream never closes the descriptor.  Settle() hands the
// position right after what the parser consumed back to the source: the
// Python object is sought there (so input that Python had buffered is never
// skipped, and input the stream read ahead is never lost), a bare descriptor
// is lseek'd there.  A source that cannot tell its position (a pipe) is read
// one byte at a time straight from the descriptor, so nothing is read past
// the record either.  The object owns its FILE and closes it when destroyed.
// A read waits without the interpreter lock (a Python thread may be the one
// that writes the pipe) and takes it back before anything touches Python; a
// failed read is kept for RaiseReadError, never taken for the end of input.
#ifndef PYTHON_BINDINGS_COMMON_INPUT_STREAM_H
#define PYTHON_BINDINGS_COMMON_INPUT_STREAM_H

#include <Python.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>

class PyInputStream {
public:
    // Null when the object yields no descriptor (the Python error cleared) or
    // the stream cannot be made.  Exceptions of the object's own tell
    // propagate, except OSError, which makes the stream positionless.
    static std::unique_ptr<PyInputStream> Open(PyObject* object);

    // Takes over a stream that the registered FILE conversion made during the
    // current call on this thread; null for any other FILE.  Called with the
    // interpreter lock held.
    static std::unique_ptr<PyInputStream> Adopt(FILE* file);

    // Installs the lvalue conversion from a Python file object to FILE.
    static void RegisterFileConversion();

    ~PyInputStream();
    PyInputStream(const PyInputStream&) = delete;
    PyInputStream& operator=(const PyInputStream&) = delete;

    FILE* File() const { return file_; }
    // Moves the source to just after what has been consumed from the stream.
    void Settle();
    // True when the source still stands where Settle left it, so the
    // stream's read-ahead is still valid; false once it was moved by others.
    bool SourceUnmoved();
    // True when a read failed since the last RaiseReadError.
    bool ReadFailed() const { return read_error_ != 0; }
    // Raises what made the read fail: the exception a signal handler raised
    // while the stream waited, else OSError with the read's error.  The
    // failure is then forgotten, so a later call reads again.
    [[noreturn]] void RaiseReadError();

private:
    // Takes a new reference to source (null for a bare descriptor).
    PyInputStream(int fd, PyObject* source, off_t start, bool positioned);

    static ssize_t CookieRead(void* cookie, char* buffer, size_t size);
    static int CookieSeek(void* cookie, off64_t* offset, int whence);

    int fd_;
    // Null for a bare descriptor.  A plain reference rather than an object
    // wrapper: the destructor may run at thread exit, where it must take the
    // interpreter lock first, or after the interpreter is gone.
    PyObject* source_;
    off_t offset_;              // where the next pread reads
    off_t settled_ = -1;        // the position last handed back
    bool positioned_;           // false: read sequentially, no Settle
    int read_error_ = 0;        // errno of the last failed read, 0 if none
    bool interrupted_ = false;  // a signal handler raised during a wait
    FILE* file_ = nullptr;
};

#endif
