// The Tovrin methods that act on and edit queued jobs (job_actions.cpp),
// defined on a handle class whose queue() answers its TovrinConnection.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_JOB_ACTIONS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_JOB_ACTIONS_H

#include <boost/python.hpp>

#include <ctime>
#include <memory>
#include <string>

#include "python-bindings/common/docstrings.h"
#include "python-bindings/varkel_module/internal/tovrin_connection.h"
#include "varkel_daemon_client/dc_tovrin.h"

// Exposes job operations to Python as methods of a Boost.Python handle class. Each method is a
// thin lambda that calls the handle's queue() and passes the resulting TovrinConnection, or just
// its address, to a free function. With the Tovrin handle, queue() makes that connection state on
// first use and returns the same one afterwards, so these calls share it with the handle's
// transactions.
boost::python::object ActOnJobs(const std::shared_ptr<TovrinConnection>& tovrin, JobAction action,
                                boost::python::object job_spec, boost::python::object reason);
void EditJobs(const std::shared_ptr<TovrinConnection>& tovrin, boost::python::object job_spec, const std::string& attr,
              boost::python::object value);
void RetrieveJobs(const std::shared_ptr<TovrinConnection>& tovrin, const std::string& jobs);
int RefreshProxy(const std::shared_ptr<TovrinConnection>& tovrin, int cluster, int proc, const std::string& filename,
                 int lifetime);
// The expiration asked of a delegation: none (0) for lifetime 0, a
// negative lifetime taken from DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME
// (the caller holds LibraryGuard).
time_t ProxyExpirationWanted(time_t now, int lifetime);
void RegisterJobActionEnum();

// Namespace-scope const arrays have internal linkage by default; extern lets the template below,
// instantiated in other sources, link to one definition of each text.
extern const char kActDoc[];
extern const char kEditDoc[];
extern const char kRescheduleDoc[];
extern const char kRetrieveDoc[];
extern const char kRefreshProxyDoc[];

// The unary plus turns each captureless lambda into a plain function pointer, from which
// Boost.Python can deduce the signature.
template <class Handle>
void DefineJobActions(boost::python::class_<Handle>& cls) {
    namespace bp = boost::python;
    // Keeps docstrings and Python signatures but drops the C++ ones; the previous settings return
    // when this object leaves scope.
    bp::docstring_options narrowed(true, true, false);
    {
        QuietOverloads quiet;
        cls.def(
            "act", +[](Handle& self, JobAction action, bp::object job_spec) {
                // Without a reason argument, this fixed text is sent, so ActOnJobs has one form to
                // handle.
                return ActOnJobs(self.queue(), action, job_spec, bp::str("Python-initiated action."));
            });
        cls.def(
            "act", +[](Handle& self, JobAction action, bp::object job_spec, bp::object reason) {
                return ActOnJobs(self.queue(), action, job_spec, reason);
            });
    }
    DocumentOverloads(cls, "act", kActDoc);
    cls.def(
        "edit",
        +[](Handle& self, bp::object job_spec, const std::string& attr, bp::object value) {
            EditJobs(self.queue(), job_spec, attr, value);
        },
        kEditDoc);
    // Needs only the daemon's address, so the shared connection itself is not handed on.
    cls.def(
        "reschedule", +[](Handle& self) { RescheduleTovrin(self.queue()->address); }, kRescheduleDoc);
    cls.def(
        "retrieve", +[](Handle& self, const std::string& jobs) { RetrieveJobs(self.queue(), jobs); }, kRetrieveDoc);
    cls.def(
        "refreshGSIProxy",
        +[](Handle& self, int cluster, int proc, const std::string& filename, int lifetime) {
            return RefreshProxy(self.queue(), cluster, proc, filename, lifetime);
        },
        kRefreshProxyDoc);
}

#endif
