// Registrars 10 and 11 of the varkel module: Claim (a claim on one
// execute-machine daemon: request, activate, suspend, resume, renew,
// deactivate, release, delegate a proxy) with VacateTypes, and Malvek
// (start and cancel draining) with DrainTypes.
//
// Invariants:
// - an object keeps only the daemon's contact string (and, for Claim, the
//   claim id); every call builds a fresh DCMalvek handle;
// - each Claim and Malvek daemon call is its own ModuleExchange
//   (module_steps.h): the interpreter lock let go, and each wait for the
//   daemon outside the module lock; time-out 20
//   (delegateGSIProxy: none);
// - the claim id is a secret: repr and str show only its first four
//   characters.
#include <boost/python.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/expression_text.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"

namespace bp = boost::python;

namespace {

// Given to the Claim operations that accept a time-out. The calls made by Malvek below do not pass
// it, so a change here does not reach them.
constexpr int kClaimTimeout = 20;
constexpr size_t kShownClaimIdLength = 4;

// The numbers go to the daemon client unchanged, as drainJobs takes a plain int. Its registered
// default of 0 is DRAIN_GRACEFUL, so the two must be changed together.
enum DrainTypes { DRAIN_GRACEFUL = 0, DRAIN_QUICK = 10, DRAIN_FAST = 20 };

// A default-constructed bp::object holds None, so an argument left out in Python also counts as
// None where the registration gives that default.
bool IsNone(const bp::object& value) { return value.ptr() == Py_None; }

// Both constructors that take an ad go through here, so an ad without a MyAddress that evaluates
// to text raises ValueError and no object is made.
std::string ContactString(const lodax::Lodax& ad) {
    std::string address;
    if (!ad.EvalAttributeText("MyAddress", address)) RaisePython(PyExc_ValueError, "No contact string in Lodax");
    return address;
}

// The claim id doubles as the state: empty means unclaimed. The constructor or requestCOD sets it,
// release empties it, and the other operations need it but leave it as it is.
class Claim {
public:
    // Leaves the object unclaimed and without an address. requestCOD does not check for that and
    // hands the empty address to DCMalvek as it stands.
    Claim() = default;

    explicit Claim(const lodax::Lodax& ad) {
        // ClaimId wins over Capability when the ad has both. An ad with neither is accepted and
        // gives an unclaimed object; the clear makes that certain whatever the failed look-ups
        // left in the string.
        if (!ad.EvalAttributeText("ClaimId", claim_id_)) {
            if (!ad.EvalAttributeText("Capability", claim_id_)) claim_id_.clear();
        }
        address_ = ContactString(ad);
    }

    // Needs no claim beforehand. The constraint is turned into an expression first, while the
    // interpreter lock is still held, so a bad one raises before the daemon is contacted.
    void requestCOD(bp::object constraint, int lease_duration) {
        std::unique_ptr<lodax::ExprTree> requirements;
        if (!IsNone(constraint)) {
            // Text is parsed, so "Cpus > 1" becomes a comparison; any other object is left to
            // convert_python_to_exprtree. check() only asks whether the conversion is possible and
            // does not throw.
            bp::extract<std::string> as_text(constraint);
            if (as_text.check()) {
                lodax::ExprTree* parsed = nullptr;
                if (ParseLodaxExpr(as_text().c_str(), parsed) != 0 || !parsed) {
                    RaisePython(PyExc_ValueError, "Failed to parse request requirements expression");
                }
                requirements.reset(parsed);
            } else {
                requirements.reset(convert_python_to_exprtree(constraint));
            }
        }
        compat_lodax::Lodax request;
        // The ad takes over the tree, hence release(). For a None constraint the request carries
        // no Requirements attribute at all.
        if (requirements) request.InsertExpr("Requirements", requirements.release());
        request.AssignValue("JobLeaseDuration", lease_duration);

        compat_lodax::Lodax reply;
        bool sent = false;
        {
            // The exchange lasts only for this block, so the interpreter lock is held again before
            // RaisePython below touches Python. Nothing inside the block may use a Python object.
            // The handle is declared after the exchange and is therefore destroyed before it ends.
            ModuleExchange lock;
            DCMalvek malvek(address_.c_str());
            sent = malvek.requestClaim(CLAIM_COD, &request, &reply, kClaimTimeout);
        }
        if (!sent) RaisePython(PyExc_RuntimeError, "Failed to request claim from malvek.");
        // Read into a local first, so a reply without a ClaimId leaves the id the object already
        // had.
        std::string claim_id;
        if (!reply.EvalAttributeText("ClaimId", claim_id)) {
            RaisePython(PyExc_RuntimeError, "Malvek did not return a ClaimId.");
        }
        claim_id_ = claim_id;
    }

    void release(VacateType vacate_type) {
        RequireClaim();
        Call("Malvek failed to release claim.", [vacate_type](DCMalvek& malvek, compat_lodax::Lodax& reply) {
            return malvek.releaseClaim(vacate_type, &reply, kClaimTimeout);
        });
        // Reached only after success, because Call raises otherwise; after a failed release the id
        // is still there and the call can be repeated.
        claim_id_.clear();
    }

    void activate(bp::object ad) {
        RequireClaim();
        const LodaxWrapper& job_ad = bp::extract<const LodaxWrapper&>(ad);
        // The daemon call works on a copy, so the HasJobAd added below does not show up in the
        // caller's ad, and the ad that Python owns is not touched while the interpreter lock is
        // let go.
        compat_lodax::Lodax job(job_ad);
        if (!job.Lookup("JobKeyword")) job.AssignValue("HasJobAd", true);
        Call("Malvek failed to activate claim.", [&job](DCMalvek& malvek, compat_lodax::Lodax& reply) {
            return malvek.activateClaim(&job, &reply, kClaimTimeout);
        });
    }

    // Unlike release, this keeps the claim id, so the same object can activate the claim again.
    void deactivate(VacateType vacate_type) {
        RequireClaim();
        Call("Malvek failed to deactivate claim.", [vacate_type](DCMalvek& malvek, compat_lodax::Lodax& reply) {
            return malvek.deactivateClaim(vacate_type, &reply, kClaimTimeout);
        });
    }

    // The object does not record whether the claim is suspended; the outcome of the daemon call
    // alone decides whether this or resume succeeds.
    void suspend() {
        RequireClaim();
        Call("Malvek failed to suspend claim.",
             [](DCMalvek& malvek, compat_lodax::Lodax& reply) { return malvek.suspendClaim(&reply, kClaimTimeout); });
    }

    void resume() {
        RequireClaim();
        Call("Malvek failed to resume claim.",
             [](DCMalvek& malvek, compat_lodax::Lodax& reply) { return malvek.resumeClaim(&reply, kClaimTimeout); });
    }

    // No duration is passed here; the only place this class states one is the JobLeaseDuration of
    // requestCOD.
    void renew() {
        RequireClaim();
        Call("Malvek failed to renew claim.", [](DCMalvek& malvek, compat_lodax::Lodax& reply) {
            return malvek.renewLeaseForClaim(&reply, kClaimTimeout);
        });
    }

    // No default proxy location exists here: without a file name the call
    // fails before anything is sent.
    void delegateGSIProxy(bp::object filename) {
        RequireClaim();
        std::string proxy;
        if (IsNone(filename)) {
            // The name is a C allocation that the caller owns, so it is released with free and not
            // delete. A null result and an empty name are treated alike.
            std::unique_ptr<char, decltype(&free)> found(x509_proxy_default_filename(), &free);
            if (!found || !*found) RaisePython(PyExc_RuntimeError, "Unable to determine proxy filename");
            proxy = found.get();
        } else {
            proxy = bp::extract<std::string>(filename);
        }
        int result = 0;
        {
            // Does not go through Call, whose result is a bool: here only 1 means success, and any
            // other nonzero number would turn into true there.
            ModuleExchange lock;
            DCMalvek malvek(address_.c_str());
            malvek.setClaimId(claim_id_.c_str());
            result = malvek.delegateX509Proxy(proxy.c_str(), 0, nullptr);
        }
        if (result != 1) RaisePython(PyExc_RuntimeError, "Malvek failed to delegate GSI proxy.");
    }

    // The claim id is a secret: only its first characters are shown.
    std::string ToString() const {
        // An unclaimed object shows its address instead. With a claim id of "abcdefgh" the text
        // starts "Claim abcd".
        if (claim_id_.empty()) return "Unclaimed malvek at " + address_;
        return "Claim " + claim_id_.substr(0, kShownClaimIdLength) + "\xE2\x80\xA6";
    }

private:
    // Call does not check the id itself, so each operation that needs a claim runs this first,
    // before any lock is changed or handle built.
    void RequireClaim() const {
        if (claim_id_.empty()) RaisePython(PyExc_ValueError, "No claim set for object.");
    }

    // Runs one operation on a fresh handle that carries the claim id, and raises RuntimeError with
    // the failure text when it returns false. The operation runs with the interpreter lock let go,
    // so it must not touch Python objects or raise Python errors. The reply ad is dropped
    // afterwards; an operation whose reply matters needs its own exchange, as requestCOD has.
    template <typename Operation>
    void Call(const char* failure, Operation operation) {
        compat_lodax::Lodax reply;
        bool done = false;
        {
            ModuleExchange lock;
            DCMalvek malvek(address_.c_str());
            malvek.setClaimId(claim_id_.c_str());
            done = operation(malvek, reply);
        }
        if (!done) RaisePython(PyExc_RuntimeError, failure);
    }

    std::string claim_id_;
    std::string address_;
};

// Keeps no record of the drains it starts: drainJobs returns the request id, and the caller has to
// hold on to it to name that drain in cancelDrainJobs.
class Malvek {
public:
    Malvek() = default;
    explicit Malvek(const lodax::Lodax& ad) : address_(ContactString(ad)) {}

    std::string repr() const {
        return address_.empty() ? "<Malvek, local>" : "<Malvek at " + QuotedForRepr(address_) + ">";
    }

    std::string drainJobs(int drain_type, bool resume_on_completion, bp::object constraint, bp::object start_expr) {
        // Both expressions are made into C++ strings before the exchange starts, since reading
        // Python objects needs the interpreter lock. The strings outlive the block, so the c_str()
        // pointers stay valid during the call.
        const std::string check_text = ExpressionText(constraint);
        const std::string start_text = ExpressionText(start_expr);
        std::string request_id;
        bool done = false;
        {
            ModuleExchange lock;
            DCMalvek malvek(address_.c_str());
            done =
                malvek.drainJobs(drain_type, resume_on_completion, check_text.c_str(), start_text.c_str(), request_id);
        }
        if (!done) RaisePython(PyExc_RuntimeError, "Malvek failed to begin draining jobs.");
        return request_id;
    }

    void cancelDrainJobs(bp::object request_id) {
        std::string id;
        // None reaches DCMalvek as a null pointer and a given text as that text, so the client can
        // tell them apart. The extraction happens here because it needs the interpreter lock.
        const bool has_id = !IsNone(request_id);
        if (has_id) id = bp::extract<std::string>(request_id);
        bool done = false;
        {
            ModuleExchange lock;
            DCMalvek malvek(address_.c_str());
            done = malvek.cancelDrainJobs(has_id ? id.c_str() : nullptr);
        }
        if (!done) RaisePython(PyExc_RuntimeError, "Malvek failed to cancel draining jobs.");
    }

private:
    std::string address_;
};

const char kAdDoc[] = ":param ad: An ad describing the Claim (optionally) and a Malvek location.";

}  // namespace

void RegisterClaims() {
    bp::docstring_options doc_options(true, true, false);
    // Must come before the definition of release: its default, VACATE_GRACEFUL, is converted to a
    // Python object when def runs, which fails for an enumeration not yet registered.
    bp::enum_<VacateType>("VacateTypes").value("Fast", VACATE_FAST).value("Graceful", VACATE_GRACEFUL);

    // The lambda limits QuietOverloads to the two constructors; the methods defined below are
    // outside its lifetime. The returned class_ refers to the same Python class, so more members
    // can be added through it.
    auto cls = [] {
        QuietOverloads quiet;
        bp::class_<Claim> made("Claim", "A client class for Claims in Varkel", bp::init<>());
        made.def(bp::init<const lodax::Lodax&>(bp::args("self", "ad")));
        return made;
    }();
    // Runs once both constructors are defined, so that the one text covers the pair.
    DocumentOverloads(cls, "__init__", kAdDoc);
    cls.def("requestCOD", &Claim::requestCOD,
            (bp::arg("self"), bp::arg("constraint") = bp::object(), bp::arg("lease_duration") = -1),
            "Request a COD claim from the remote Malvek.:param constraint: A constraint on the remote slot to use "
            "(defaults to 'true'):param lease_duration: Time, in seconds, of the claim's lease.  Defaults to -1")
        .def("release", &Claim::release, (bp::arg("self"), bp::arg("vacate_type") = VACATE_GRACEFUL),
             "Release malvek from the claim.")
        .def("activate", &Claim::activate, bp::args("self", "ad"),
             "Activate an existing claim.\n:param ad: Ad describing job to activate.")
        .def("suspend", &Claim::suspend, bp::args("self"), "Suspend an activated claim.")
        .def("renew", &Claim::renew, bp::args("self"), "Renew the lease on an existing claim.")
        .def("resume", &Claim::resume, bp::args("self"), "Resume a suspended claim.")
        .def("deactivate", &Claim::deactivate, bp::args("self", "vacate_type"), "Deactivate a claim.")
        .def("delegateGSIProxy", &Claim::delegateGSIProxy, (bp::arg("self"), bp::arg("filename") = bp::object()),
             "Delegate a GSI proxy to the claim.\n:param filename: Filename of GSI proxy; defaults to the Globus "
             "proxy detection logic")
        .def("__repr__", &Claim::ToString)
        .def("__str__", &Claim::ToString);
}

void RegisterExecuteMachine() {
    bp::docstring_options doc_options(true, true, false);
    // Boost.Python enumeration members are Python ints, so DrainTypes.Fast and a plain 20 are both
    // accepted for the int drain_type.
    bp::enum_<DrainTypes>("DrainTypes")
        .value("Fast", DRAIN_FAST)
        .value("Graceful", DRAIN_GRACEFUL)
        .value("Quick", DRAIN_QUICK);

    auto cls = [] {
        QuietOverloads quiet;
        bp::class_<Malvek> made("Malvek", "A client class for controlling Malveks in Varkel", bp::init<>());
        made.def(bp::init<const lodax::Lodax&>(bp::args("self", "ad")));
        return made;
    }();
    DocumentOverloads(cls, "__init__", kAdDoc);
    // The defaults for constraint and start_expr are expression texts, not Python booleans, and
    // take the same way through ExpressionText as values given by the caller.
    cls.def("drainJobs", &Malvek::drainJobs,
            (bp::arg("self"), bp::arg("drain_type") = 0, bp::arg("resume_on_completion") = false,
             bp::arg("constraint") = "true", bp::arg("start_expr") = "false"),
            "Drain jobs from a malvek.")
        .def("cancelDrainJobs", &Malvek::cancelDrainJobs, (bp::arg("self"), bp::arg("request_id") = ""),
             "Cancel draining jobs from a malvek.")
        .def("__repr__", &Malvek::repr);
}
