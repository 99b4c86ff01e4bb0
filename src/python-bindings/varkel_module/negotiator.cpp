// Registrar 4 of the varkel module: the class Negotiator, which administers
// the pool's accounting through the negotiator daemon.  The exchanges are
// DCNegotiator's (varkel_daemon_client); this class converts the arguments
// and the result records and raises what a call failed with.
//
// Invariants:
// - an object holds only the negotiator's address and never changes;
// - every blocking network step runs under its own ModuleCallLock and
//   reading NEGOTIATOR_TIMEOUT under LibraryGuard (ModuleSteps); the
//   records are made into Python objects under the interpreter lock.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_daemon_client/dc_negotiator.h"
#include "varkel_utils/record/compat_lodax.h"

namespace bp = boost::python;

namespace {

// Raises what the call failed with: ValueError for an argument refused
// before any connection, RuntimeError after.
void Check(const NegotiatorResult& result) {
    // Success returns at once, so callers can wrap a client call in Check and go on with its
    // results on the next line.
    if (result.ok()) return;
    // kBadArgument is the one kind that becomes ValueError. A failure kind added to the library
    // later would come out as RuntimeError until it is told apart here.
    RaisePython(result.kind == NegotiatorResult::kBadArgument ? PyExc_ValueError : PyExc_RuntimeError, result.text);
}

// Makes a new wrapper per record, in the vector's order; an empty vector gives an empty list, not
// None. It creates Python objects, so it must run with the interpreter lock held, after the client
// call has returned.
bp::list Records(const std::vector<compat_lodax::Lodax>& records) {
    bp::list result;
    for (const compat_lodax::Lodax& record : records)
        result.append(bp::object(boost::make_shared<LodaxWrapper>(record)));
    return result;
}

// The calls share one pattern: client() makes a short-lived DCNegotiator from address_, the call
// runs its steps through steps_, and Check turns a failure into a Python exception. The getters
// then convert the records the call filled in.
class Negotiator {
public:
    // Has the library fill address_ with the local negotiator's address. A failure throws out of
    // the constructor, so Python gets no object without an address.
    Negotiator() {
        ModuleSteps steps;
        Check(DCNegotiator::locateLocal(address_, steps));
    }

    // Takes the address from the ad and contacts nobody, so an address where no negotiator listens
    // shows up at the first call instead. A MyAddress that is missing or does not evaluate to text
    // raises ValueError.
    explicit Negotiator(const lodax::Lodax& ad) {
        if (!ad.EvalAttributeText("MyAddress", address_)) {
            RaisePython(PyExc_ValueError, "Negotiator address not specified.");
        }
    }

    std::string repr() const { return "<Negotiator at " + QuotedForRepr(address_) + ">"; }

    void setPriority(const std::string& user, float value) { Check(client().setPriority(user, value, steps_)); }
    void setFactor(const std::string& user, float value) { Check(client().setFactor(user, value, steps_)); }
    void setUsage(const std::string& user, float value) { Check(client().setUsage(user, value, steps_)); }
    // The two usage times are 64-bit integers where the setters above take a float. A float keeps
    // about seven digits: 1700000001 would be rounded to 1700000000.
    void setBeginUsage(const std::string& user, int64_t value) { Check(client().setBeginUsage(user, value, steps_)); }
    void setLastUsage(const std::string& user, int64_t value) { Check(client().setLastUsage(user, value, steps_)); }
    void resetUsage(const std::string& user) { Check(client().resetUsage(user, steps_)); }
    void deleteUser(const std::string& user) { Check(client().deleteUser(user, steps_)); }
    void resetAllUsage() { Check(client().resetAllUsage(steps_)); }

    // Check comes before Records, so a failed call raises and whatever it had put in the vector is
    // dropped.
    bp::list getResourceUsage(const std::string& user) {
        std::vector<compat_lodax::Lodax> records;
        Check(client().getResourceUsage(user, records, steps_));
        return Records(records);
    }

    bp::list getPriorities(bool rollup) {
        std::vector<compat_lodax::Lodax> records;
        Check(client().getPriorities(rollup, records, steps_));
        return Records(records);
    }

private:
    // A fresh client per call means that no client is kept between calls; address_ is what one
    // call shares with the next.
    DCNegotiator client() const { return DCNegotiator(address_); }

    std::string address_;
    ModuleSteps steps_;
};

// A member function pointer carries no default arguments, so the Python call without an argument
// needs this function of its own; it passes rollup as false.
bp::list GetPriorities0(Negotiator& self) { return self.getPriorities(false); }

const char kUserDoc[] = ":param user: A fully-qualified (USER@DOMAIN) username.";

// Joins the head, the shared user line and, when value_doc is given, a value line. "Reset the
// usage of user" without value_doc gives two lines; the setters' texts have three.
std::string UserDoc(const char* head, const char* value_doc = nullptr) {
    std::string doc = std::string(head) + "\n" + kUserDoc;
    if (value_doc) doc += std::string("\n:param value: ") + value_doc;
    return doc;
}

}  // namespace

void RegisterNegotiator() {
    // These texts are static so that the c_str() pointers handed to def below stay valid after
    // this function returns.
    static const std::string set_priority = UserDoc("Set the fairshare of a user", "New fairshare priority.");
    static const std::string set_factor = UserDoc("Set the usage factor of a user", "New priority factor.");
    static const std::string set_usage = UserDoc("Set the usage of a user", "New usage value.");
    static const std::string set_begin =
        UserDoc("Set the first time a user began using the pool", "New time of first usage.");
    static const std::string set_last =
        UserDoc("Set the last time the user began using the pool", "New time of last usage.");
    static const std::string reset_usage = UserDoc("Reset the usage of user");
    static const std::string delete_user = UserDoc("Delete a user from the accounting");
    static const std::string resource_usage =
        UserDoc("Get the resource usage for a given user") + "\n:return: A list of resource Lodaxes.";

    // The lambda keeps QuietOverloads alive just while the two constructors are defined. The
    // returned class_ is a handle to the same Python class, so the later def calls add to it.
    auto cls = [] {
        QuietOverloads quiet;
        bp::class_<Negotiator> made("Negotiator", "Client-side operations for the Varkel negotiator", bp::init<>());
        made.def(bp::init<const lodax::Lodax&>());
        return made;
    }();
    DocumentOverloads(
        cls, "__init__",
        ":param ad: An ad containing the location of the negotiator; if not specified, uses the default pool");
    cls.def("__repr__", &Negotiator::repr)
        .def("setPriority", &Negotiator::setPriority, set_priority.c_str())
        .def("setFactor", &Negotiator::setFactor, set_factor.c_str())
        .def("setUsage", &Negotiator::setUsage, set_usage.c_str())
        .def("setBeginUsage", &Negotiator::setBeginUsage, set_begin.c_str())
        .def("setLastUsage", &Negotiator::setLastUsage, set_last.c_str())
        .def("resetUsage", &Negotiator::resetUsage, reset_usage.c_str())
        .def("deleteUser", &Negotiator::deleteUser, delete_user.c_str())
        .def("resetAllUsage", &Negotiator::resetAllUsage, "Reset all usage accounting")
        .def("getResourceUsage", &Negotiator::getResourceUsage, resource_usage.c_str());
    {
        // Same pattern as for the constructors: both overloads are defined inside this block, and
        // the shared text is attached once it is left. The argument count picks between them.
        QuietOverloads quiet;
        cls.def("getPriorities", &GetPriorities0).def("getPriorities", &Negotiator::getPriorities);
    }
    DocumentOverloads(cls, "getPriorities",
                      "Retrieve the pool accounting information:return: A list of accounting Lodaxes.");
}
