// Negotiation sessions: the negotiator's side of the NEGOTIATE command with
// a job-queue daemon, for one owner's resource requests.  Tovrin.negotiate
// opens the session (TovrinNegotiate); iterating it yields the requests
// (ResourceRequestIterator); sendClaim answers one with a claim; disconnect
// or the end of a with block closes it.
//
// Invariants:
// - a session owns one TCP stream; `negotiating` is true from a successful
//   opening until disconnect, and nothing is sent after it turns false;
// - the requests' state (queued records, done, batch mode, whether a
//   request came) lives in a RequestState that the session and its one
//   iterator share; the iterator keeps the session's Python object alive,
//   the session does not refer back to it;
// - a batch fetch holds the module lock from its request to its last
//   answer; within it records are read by the library's blocking read
//   under the stream's time-out, touching no Python state; failures are
//   raised after the lock is left;
// - sendClaim and disconnect send with the interpreter lock held, under
//   LibraryGuard; the claim id travels only on a stream that protects
//   secrets.
#include "python-bindings/varkel_module/negotiation.h"

#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <deque>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/config_errors.h"
#include "python-bindings/varkel_module/query_iterators.h"
#include "python-bindings/varkel_module/repr_text.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"

namespace bp = boost::python;

namespace {


const char kNotNegotiating[] = "Not currently negotiating with tovrin";
const char kAllProcessed[] = "All requests processed";
const char kClaimSendFailed[] = "Failed to send claim to tovrin.";

// The offer attributes a claim takes from the request it answers.
const char* const kOfferCopies[][2] = {
    {"RemoteGroup", "SubmitterGroup"},
    {"RemoteNegotiatingGroup", "SubmitterNegotiatingGroup"},
    {"RemoteAutoregroup", "SubmitterAutoregroup"},
    {"_varkel_RESOURCE_CLUSTER", "ClusterId"},
    {"_varkel_RESOURCE_PROC", "ProcId"},
};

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

[[noreturn]] void RaiseStop() { RaisePython(PyExc_StopIteration, kAllProcessed); }

// What the session and its iterator share.
struct RequestState {
    bool done = false;
    bool use_request_list = false;
    bool got_request = false;
    int batch_size = 1;
    std::deque<compat_lodax::Lodax> pending;
};

// The batch size of daemons that take request lists.  The table's range
// starts at 1; a value it refuses is raised as ValueError.
int RequestListSize() {
    try {
        LibraryGuard guard;
        return param_get_int("NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE", 0);
    } catch (const ConfigStop& stop) {
        RaisePython(PyExc_ValueError, stop.what());
    }
}

class TovrinNegotiate {
public:
    TovrinNegotiate(bp::object parent, const std::string& address, const std::string& owner,
                    const lodax::Lodax& ad)
        : parent_(parent), address_(address) {
        int timeout = 30;
        ReliSock* opened = nullptr;
        {
            LibraryGuard guard;
            timeout = param_get_int("NEGOTIATOR_TIMEOUT", 30);
            DCTovrin tovrin(address.c_str());
            opened = tovrin.openConnectedStream(timeout, 0, nullptr, false);
        }
        if (!opened) RaisePython(PyExc_RuntimeError, "Failed to create socket to remote tovrin.");
        sock_ = ShareSocket(opened);
        compat_lodax::Lodax header(ad);
        header.AssignValue("Owner", owner.c_str());
        if (!header.Lookup("SubmitterTag")) header.AssignValue("SubmitterTag", "");
        if (!header.Lookup("AutoClusterAttrs")) header.AssignValue("AutoClusterAttrs", "");

        // The header goes out under the hold of the lock that started the
        // command: the daemon waits for it, and must never wait on a
        // thread that waits for the lock.
        bool started = false;
        bool sent = false;
        {
            ModuleCallLock lock;
            DCTovrin tovrin(address.c_str());
            started = tovrin.startCommand(NEGOTIATE, sock_.get(), timeout);
            if (started) {
                sock_->encode();
                sent = putLodax(sock_.get(), header) && sock_->end_of_message();
            }
        }
        if (!started) RaisePython(PyExc_RuntimeError, "Failed to start negotiation with remote tovrin.");
        if (!sent) RaisePython(PyExc_RuntimeError, "Failed to send negotiation header to remote tovrin.");
        negotiating_ = true;
    }

    // A destruction cannot raise: a failed END_NEGOTIATE is logged.
    ~TovrinNegotiate() {
        if (!negotiating_) return;
        if (!SendEnd()) dprintf(D_ALWAYS, "Could not send END_NEGOTIATE to remote tovrin.\n");
    }

    TovrinNegotiate(const TovrinNegotiate&) = delete;
    TovrinNegotiate& operator=(const TovrinNegotiate&) = delete;

    std::shared_ptr<RequestState> startRequests() {
        if (!negotiating_) RaisePython(PyExc_RuntimeError, kNotNegotiating);
        if (requests_) RaisePython(PyExc_RuntimeError, "Already started negotiation for this session.");
        auto state = std::make_shared<RequestState>();
        const VersionStamp* version = sock_->peer_version();
        if (version && version->builtSinceVersion(8, 3, 0)) {
            state->use_request_list = true;
            state->batch_size = RequestListSize();
        }
        requests_ = state;
        return state;
    }

    void sendClaim(const std::string& claim, bp::object offer, bp::object request) {
        if (!negotiating_) RaisePython(PyExc_RuntimeError, kNotNegotiating);
        if (!sock_) RaisePython(PyExc_RuntimeError, "Unable to connect to tovrin for negotiation");
        compat_lodax::Lodax offer_copy = RecordArgument(offer);
        const compat_lodax::Lodax request_copy = RecordArgument(request);
        for (const auto& pair : kOfferCopies) offer_copy.CopyAttributeFrom(pair[0], pair[1], &request_copy);

        bool sent = false;
        {
            LibraryGuard guard;
            sock_->encode();
            // The claim id is a secret: it goes only where the stream
            // protects it.  The check comes before anything is put, so a
            // refused claim leaves no part of a message for the next send.
            sent = sock_->secret_is_protected() && sock_->put(PERMISSION_AND_AD) &&
                   sock_->put_protected(claim.c_str()) && putLodax(sock_.get(), offer_copy) &&
                   sock_->end_of_message();
        }
        if (!sent) RaisePython(PyExc_RuntimeError, kClaimSendFailed);
    }

    void disconnect() {
        if (!negotiating_) return;
        negotiating_ = false;
        if (!SendEnd() && !PyErr_Occurred()) {
            RaisePython(PyExc_RuntimeError, "Could not send END_NEGOTIATE to remote tovrin.");
        }
    }

    // The claim ids it sent stay out: they are secrets.
    std::string repr() const {
        return "<TovrinNegotiate with the tovrin at " + QuotedForRepr(address_) +
               (negotiating_ ? ", negotiating>" : ", ended>");
    }

    // A batch of requests into state's queue.
    void fetch(RequestState& state) {
        if (!negotiating_) RaisePython(PyExc_RuntimeError, "Tried to continue negotiation after disconnect.");
        const char* failure = nullptr;
        {
            ModuleCallLock lock;
            failure = FetchLocked(state);
        }
        if (failure) RaisePython(PyExc_RuntimeError, failure);
    }

private:
    // The daemon ended the session itself only when it said NO_MORE_JOBS
    // and (with request lists) no request came.
    bool SendEnd() {
        const bool ended_by_daemon =
            requests_ && requests_->done && !(requests_->use_request_list && requests_->got_request);
        if (ended_by_daemon) return true;
        LibraryGuard guard;
        sock_->encode();
        return sock_->put(END_NEGOTIATE) && sock_->end_of_message();
    }

    const char* FetchLocked(RequestState& state) {
        sock_->encode();
        if (state.use_request_list) {
            if (!sock_->put(SEND_RESOURCE_REQUEST_LIST) ||
                !sock_->put(static_cast<unsigned int>(state.batch_size)) || !sock_->end_of_message()) {
                return "Failed to request resource requests from remote tovrin.";
            }
        } else if (!sock_->put(SEND_JOB_INFO) || !sock_->end_of_message()) {
            return "Failed to request job information from remote tovrin.";
        }
        sock_->decode();
        for (unsigned int read = 0; read < static_cast<unsigned int>(state.batch_size); ++read) {
            int reply = 0;
            if (!sock_->get(reply)) return "Failed to get reply from tovrin.";
            if (reply == NO_MORE_JOBS) {
                if (!sock_->end_of_message()) return "Failed to get EOM from tovrin.";
                state.done = true;
                break;
            }
            if (reply != JOB_INFO) return "Unexpected response from tovrin.";
            state.got_request = true;
            compat_lodax::Lodax record;
            if (!getLodax(sock_.get(), record) || !sock_->end_of_message()) return "Failed to receive remote ad.";
            state.pending.push_back(std::move(record));
        }
        return nullptr;
    }

    bp::object parent_;
    std::string address_;
    bool negotiating_ = false;
    std::shared_ptr<Sock> sock_;
    std::shared_ptr<RequestState> requests_;
};

class RequestIterator {
public:
    RequestIterator(bp::object session, std::shared_ptr<RequestState> state)
        : session_(session), state_(std::move(state)) {}

    boost::shared_ptr<LodaxWrapper> next() {
        if (state_->pending.empty()) {
            if (state_->done) RaiseStop();
            TovrinNegotiate& session = bp::extract<TovrinNegotiate&>(session_);
            session.fetch(*state_);
            if (state_->pending.empty()) RaiseStop();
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
    std::shared_ptr<RequestState> state_;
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
    bp::class_<TovrinNegotiate, boost::shared_ptr<TovrinNegotiate>, boost::noncopyable>("TovrinNegotiate",
                                                                                          bp::no_init)
        .def("__iter__", &Iterate, bp::args("self"), "Get resource requests from tovrin.")
        .def("sendClaim", &SendClaim2, bp::args("self", "claim", "offer"))
        .def("sendClaim", &TovrinNegotiate::sendClaim,
             (bp::arg("self"), bp::arg("claim"), bp::arg("offer"), bp::arg("request") = bp::dict()),
             "Send a claim to the tovrin.\n:param claim: A string containing the claim ID.\n:param offer: A Lodax "
             "object containing a description of the resource claimed (the machine's Lodax).\n:param request: A "
             "Lodax object corresponding to the tovrin resource request (optional).")
        .def("__enter__", &Enter)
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
