// Registrar 12 of the varkel module: poll and its BulkQueryIterator, which
// waits on the sockets of many QueryIterators at once and yields, each
// step, one query that has data to read.
//
// Invariants: entries keep the order the queries were given, so of several
// ready queries the first listed wins; a query leaves the entries only when
// a pass finds it finished; count is the number of entries.  The wait lets
// go of the interpreter lock and takes nothing of the library: the sockets
// are only watched here, never read.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <vector>

#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/query_iterators.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "varkel_io/messaging/selector.h"

namespace bp = boost::python;

namespace {

[[noreturn]] void RaiseAllProcessed() { RaisePython(PyExc_StopIteration, "All ads are processed"); }

bool Finished(const bp::object& query) { return bp::extract<QueryIterator&>(query)().done(); }

class BulkQueryIterator {
public:
    explicit BulkQueryIterator(int timeout_ms) {
        if (timeout_ms >= 0) selector_.set_wait(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    }

    void add(bp::object query, int fd) {
        entries_.push_back(Entry{fd, query});
        selector_.add_fd(fd, Selector::IO_READ);
        ++count_;
    }

    bp::object next() {
        if (count_ == 0) RaiseAllProcessed();
        for (size_t i = 0; i < entries_.size();) {
            if (Finished(entries_[i].query)) {
                remove(i);
            } else {
                ++i;
            }
        }
        if (count_ == 0) RaiseAllProcessed();
        // A query whose stream failed after records were read has its error
        // to give, and no socket to wait on.
        for (const Entry& entry : entries_) {
            if (bp::extract<QueryIterator&>(entry.query)().HasPendingError()) return entry.query;
        }

        Py_BEGIN_ALLOW_THREADS selector_.execute();
        Py_END_ALLOW_THREADS

            if (selector_.expired()) RaisePython(PyExc_RuntimeError, "Timeout when waiting for remote host");
        if (selector_.failed() || selector_.signalled()) RaisePython(PyExc_RuntimeError, "select() failed.");

        for (size_t i = 0; i < entries_.size();) {
            if (!selector_.fd_ready(entries_[i].fd, Selector::IO_READ)) {
                ++i;
            } else if (!Finished(entries_[i].query)) {
                return entries_[i].query;
            } else {
                remove(i);
            }
        }
        if (count_ == 0) RaiseAllProcessed();
        RaisePython(PyExc_RuntimeError, "Logic error in poll implementation.");
    }

    std::string repr() const {
        return "<BulkQueryIterator, " + std::to_string(count_) + (count_ == 1 ? " query>" : " queries>");
    }

private:
    struct Entry {
        int fd;
        bp::object query;
    };

    void remove(size_t index) {
        selector_.delete_fd(entries_[index].fd, Selector::IO_READ);
        entries_.erase(entries_.begin() + static_cast<long>(index));
        --count_;
    }

    int count_ = 0;
    Selector selector_;
    std::vector<Entry> entries_;
};

// The next element of a Python iterator, or null at its end (the
// StopIteration cleared); other errors propagate.
PyObject* NextElement(bp::object& iterator, bool has_next) {
    if (has_next) {
        PyObject* element = PyObject_CallMethod(iterator.ptr(), "__next__", nullptr);
        if (element) return element;
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) bp::throw_error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    iternextfunc step = Py_TYPE(iterator.ptr())->tp_iternext;
    if (!step) RaisePython(PyExc_ValueError, "Unable to iterate through input.");
    PyObject* element = step(iterator.ptr());
    if (element) return element;
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration)) bp::throw_error_already_set();
    PyErr_Clear();
    return nullptr;
}

boost::shared_ptr<BulkQueryIterator> Poll(bp::object queries, int timeout_ms) {
    auto bulk = boost::make_shared<BulkQueryIterator>(timeout_ms);
    if (!PyObject_HasAttrString(queries.ptr(), "__iter__")) {
        RaisePython(PyExc_ValueError, "Unable to iterate over query object.");
    }
    bp::object iterator = queries.attr("__iter__")();
    const bool has_next = PyObject_HasAttrString(iterator.ptr(), "__next__");
    while (PyObject* element = NextElement(iterator, has_next)) {
        bp::object query{bp::handle<>(element)};
        if (query.is_none()) continue;
        // Anything but a QueryIterator is the binding library's TypeError.
        const int fd = bp::extract<QueryIterator&>(query)().watch();
        bulk->add(query, fd);
    }
    return bulk;
}

}  // namespace

void RegisterBulkQueries() {
    bp::class_<BulkQueryIterator, boost::shared_ptr<BulkQueryIterator>, boost::noncopyable>(
        "BulkQueryIterator", "A bulk interface for tovrin queryies.", bp::no_init)
        .def("__iter__", &PassThrough)
        .def("__next__", &BulkQueryIterator::next, "Return the next ready QueryIterator object.\n")
        .def("__repr__", &BulkQueryIterator::repr, "Return a text that shows how many queries are still watched.");

    bp::def("poll", &Poll, (bp::arg("queries"), bp::arg("timeout_ms") = 20000),
            "Returns a BulkQueryIterator object for performing queries concurrently.\n"
            ":param queries: A list of query objects to monitor.\n"
            ":param timeout_ms: The timeout, in ms, for polling the queries.");
}
