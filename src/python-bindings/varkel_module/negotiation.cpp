// Negotiation sessions: the negotiator's side of the NEGOTIATE command with
// a job-queue daemon, for one owner's resource requests.  Tovrin.negotiate
// opens the session (TovrinNegotiate); iterating it yields the requests
// (ResourceRequestIterator); sendClaim answers one with a claim; disconnect
// or the end of a with block closes it.  The exchanges are
// DCTovrinNegotiate's (varkel_daemon_client); this file converts the
// arguments and records and raises what a step failed with.
//
// Invariants:
// - a session owns one DCTovrinNegotiate, and with it the stream; the
//   requests' state (NegotiateRequests) is shared by the session and its
//   one iterator; the iterator keeps the session's Python object alive,
//   the session does not refer back to it;
// - the session's steps run under the module's locks (ModuleSteps): a
//   batch fetch holds the module lock from its request to its last answer
//   and touches no Python state; sendClaim and disconnect send with the
//   interpreter lock held, under LibraryGuard; failures are raised after
//   the locks are left.
#include "python-bindings/common/docstrings.h"
#include "python-bindings/varkel_module/internal/negotiation.h"

#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/config_errors.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_daemon_client/dc_tovrin_negotiate.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

namespace {

const char kAllProcessed[] = "All requests processed";

// A record argument as a copy: a Lodax, or any mapping made into a new
// record.
compat_lodax::Lodax RecordArgument(bp::object value) {
    bp::extract<const lodax::Lodax&> record(value);
    if (record.check()) return compat_lodax::Lodax(record());
    if (!PyMapping_Check(value.ptr())) RaisePython(PyExc_TypeError, "Expected a Lodax or a dictionary.");
    LodaxWrapper made;
    made.Update(value);
    return compat_lodax::Lodax(made);
}

[[noreturn]] void RaiseNegotiationDone() { RaisePython(PyExc_StopIteration, kAllProcessed); }

void RaiseIfFailed(const char* failure) {
    if (failure) RaisePython(PyExc_RuntimeError, failure);
}

// The batch size of daemons that take request lists.  The table's range
// starts at 1; a value it refuses is raised as ValueError.
int RequestListSize() {
    try {
        LibraryGuard guard;
        return param_get_int("NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE", 200);
    } catch (const ConfigStop& stop) {
        RaisePython(PyExc_ValueError, stop.what());
    }
}

class TovrinNegotiate {
public:
    TovrinNegotiate(bp::object parent, const std::string& address, const std::string& owner,
                    const compat_lodax::Lodax& ad)
        : parent_(parent), session_(address, steps_) {
        RaiseIfFailed(session_.open(owner, ad));
    }

    TovrinNegotiate(const TovrinNegotiate&) = delete;
    TovrinNegotiate& operator=(const TovrinNegotiate&) = delete;

    std::shared_ptr<NegotiateRequests> startRequests() {
        std::shared_ptr<NegotiateRequests> requests;
        RaiseIfFailed(session_.startRequests(&RequestListSize, requests));
        return requests;
    }

    void sendClaim(const std::string& claim, bp::object offer, bp::object request) {
        RaiseIfFailed(session_.claimRefusal());
        const compat_lodax::Lodax offer_copy = RecordArgument(offer);
        const compat_lodax::Lodax request_copy = RecordArgument(request);
        RaiseIfFailed(session_.sendClaim(claim, offer_copy, request_copy));
    }

    void disconnect() {
        if (!session_.disconnect() && !PyErr_Occurred()) {
            RaisePython(PyExc_RuntimeError, "Could not send END_NEGOTIATE to remote tovrin.");
        }
    }

    // The claim ids it sent stay out: they are secrets.
    std::string repr() const {
        return "<TovrinNegotiate with the tovrin at " + QuotedForRepr(session_.address()) +
               (session_.negotiating() ? ", negotiating>" : ", ended>");
    }

    // A batch of requests into the state's queue.
    void fetch(NegotiateRequests& requests) { RaiseIfFailed(session_.fetchRequests(requests)); }

private:
    bp::object parent_;
    // Declared before the session, which uses it until its destruction.
    ModuleSteps steps_;
    DCTovrinNegotiate session_;
};

class RequestIterator {
public:
    RequestIterator(bp::object session, std::shared_ptr<NegotiateRequests> state)
        : session_(session), state_(std::move(state)) {}

    boost::shared_ptr<LodaxWrapper> next() {
        if (state_->pending.empty()) {
            if (state_->done) RaiseNegotiationDone();
            TovrinNegotiate& session = bp::extract<TovrinNegotiate&>(session_);
            session.fetch(*state_);
            if (state_->pending.empty()) RaiseNegotiationDone();
        }
        auto record = boost::make_shared<LodaxWrapper>(state_->pending.front());
        state_->pending.pop_front();
        return record;
    }

    std::string repr() const {
        return "<ResourceRequestIterator, " + std::to_string(state_->pending.size()) + " requests waiting" +
               (state_->done ? ", done>" : ">");
    }

private:
    bp::object session_;
    std::shared_ptr<NegotiateRequests> state_;
};

boost::shared_ptr<RequestIterator> Iterate(bp::object self) {
    TovrinNegotiate& session = bp::extract<TovrinNegotiate&>(self);
    return boost::make_shared<RequestIterator>(self, session.startRequests());
}

bp::object Enter(bp::object self) { return self; }

bool Exit(TovrinNegotiate& self, bp::object type, bp::object, bp::object) {
    self.disconnect();
    return type.ptr() == Py_None;
}

void SendClaim2(TovrinNegotiate& self, const std::string& claim, bp::object offer) {
    self.sendClaim(claim, offer, bp::dict());
}

}  // namespace

bp::object OpenNegotiation(bp::object parent, const std::string& address, const std::string& owner, bp::object ad) {
    const compat_lodax::Lodax record = RecordArgument(ad);
    return bp::object(boost::make_shared<TovrinNegotiate>(parent, address, owner, record));
}

void RegisterNegotiation() {
    bp::docstring_options doc_options(true, true, false);
    bp::class_<TovrinNegotiate, boost::shared_ptr<TovrinNegotiate>, boost::noncopyable> cls("TovrinNegotiate",
                                                                                            bp::no_init);
    cls.def("__iter__", &Iterate, bp::args("self"), "Get resource requests from tovrin.");
    {
        QuietOverloads quiet;
        cls.def("sendClaim", &SendClaim2, bp::args("self", "claim", "offer"))
            .def("sendClaim", &TovrinNegotiate::sendClaim,
                 (bp::arg("self"), bp::arg("claim"), bp::arg("offer"), bp::arg("request") = bp::dict()));
    }
    DocumentOverloads(cls, "sendClaim",
                      "Send a claim to the tovrin.\n:param claim: A string containing the claim ID.\n:param offer: A "
                      "Lodax object containing a description of the resource claimed (the machine's Lodax).\n:param "
                      "request: A Lodax object corresponding to the tovrin resource request (optional).");
    cls.def("__enter__", &Enter)
        .def("__exit__", &Exit)
        .def("disconnect", &TovrinNegotiate::disconnect, bp::args("self"), "Disconnect from negotiation session.")
        .def("__repr__", &TovrinNegotiate::repr, bp::args("self"),
             "Return a text that shows which tovrin and whether the session goes on.");

    bp::class_<RequestIterator, boost::shared_ptr<RequestIterator>, boost::noncopyable>("ResourceRequestIterator",
                                                                                        bp::no_init)
        .def("__next__", &RequestIterator::next, bp::args("self"), "Get next resource request.")
        .def("__repr__", &RequestIterator::repr, bp::args("self"),
             "Return a text that shows how many requests wait to be read and whether the tovrin sent its last.");
}
