// The streaming readers of job-queue replies: QueryIterator (xquery) and
// HistoryIterator (history) read one record per step from the library's
// JobQueryStream (varkel_utils/query/job_query_stream.h), whose request has
// been sent, and the routine that waits for a whole record while the
// interpreter lock is let go.  The bulk poll (bulk_queries.cpp) watches
// QueryIterators' sockets.
//
// Invariants:
// - count is the number of job records handed out, -1 once the closing
//   record (Owner the integer 0) has been read or the stream failed; the
//   socket is closed then, also when that record reports an error, and the
//   error is raised once: later steps end the iteration.
// - A packet the socket cannot take fails the read; it is never taken as
//   a message still on its way.
// - The stream's reads and closes hold the library's critical section
//   (LibraryGuard, through ModuleSteps) and never wait in it: a
//   descriptor wait lets go of the interpreter lock only, and holds nothing
//   of the library.
// - The stream is destroyed with the last iterator that refers to it.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_QUERY_ITERATORS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_QUERY_ITERATORS_H

#include <boost/python/list.hpp>
#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "varkel_io/messaging/message_arrival.h"

class JobQueryStream;
class LodaxWrapper;
namespace compat_lodax {
class Lodax;
}

enum BlockingMode { NonBlocking = 0, Blocking = 1 };

// Waits until arrival() answers whole or failed: each wait of the
// descriptor lasts at most `seconds` (at most 51 of them, for a message that
// trickles in), holds no lock of the module and ends early for Ctrl-C (the
// Python error raised).  kPending when a wait timed out.
MessageArrival WaitForMessage(int watch, int seconds, const std::function<MessageArrival()>& arrival);

// Waits (at most 51 waits of the stream's wait limit) until a whole
// message is buffered, then reads one record; the end of the message is not
// read.  RuntimeError "Timeout when waiting for remote host" when a wait
// times out.
bool wait_and_read_record(JobQueryStream& stream, compat_lodax::Lodax& record);

class QueryIterator {
public:
    QueryIterator(std::shared_ptr<JobQueryStream> stream, std::string tag);

    // A record, or None (NonBlocking: nothing whole yet, or the closing
    // record was read).
    boost::python::object next(BlockingMode mode = Blocking);
    boost::python::list nextAdsNonBlocking();
    std::string tag() const { return tag_; }
    // An error waits to be raised by the next step (its socket is closed).
    bool HasPendingError() const { return !pending_type_.is_none(); }
    // Finished, and no error is left to be raised.
    bool done() const { return count_ < 0 && pending_type_.is_none(); }
    int watch() const;

private:
    // A query whose stream failed is finished: the socket is closed, the
    // error raised this once, and later steps end the iteration.
    [[noreturn]] void Fail(const char* message);
    // Raises the error kept for this step, forgetting it.
    [[noreturn]] void RaisePending();

    // An error met by nextAdsNonBlocking after it had read records: the
    // records go out first, the error with the next step.
    boost::python::object pending_type_;
    boost::python::object pending_value_;
    boost::python::object pending_traceback_;

    int32_t count_ = 0;
    std::shared_ptr<JobQueryStream> stream_;
    std::string tag_;
};

class HistoryIterator {
public:
    HistoryIterator(std::shared_ptr<JobQueryStream> stream, std::string address);

    boost::shared_ptr<LodaxWrapper> next();
    std::string repr() const;

private:
    int32_t count_ = 0;
    std::shared_ptr<JobQueryStream> stream_;
    std::string address_;  // the tovrin's, as the query was sent
};

// The Python iterator protocol's __iter__: the object itself.
boost::python::object PassThrough(boost::python::object self);

#endif
