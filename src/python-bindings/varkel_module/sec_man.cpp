// Registrar 7 of the varkel module: the class SecMan, Python's access to
// the security layer's sessions (ping, invalidateAllSessions,
// getCommandString) and a security context that a thread puts in force for
// its guarded calls between __enter__ and __exit__ (a `with` block).
//
// Invariants:
// - a SecMan's settings live in its context (ModuleThreadContext); the
//   thread's slot holds a shared pointer to that context from __enter__ to
//   __exit__, so a context whose object is collected while still entered is
//   never read after it is gone;
// - __exit__ empties the tag, pool password and credential path but keeps
//   their marks: an object entered again puts an empty tag (the default
//   session cache), an empty pool password and an empty proxy path in force
//   until its setters run again;
// - the pool password and the credential path are secrets: they are never
//   logged, never part of a repr and never part of an exception's text;
// - ping's exchange is SecurityQueryClient's, run through ModuleSteps: its
//   network steps under one ModuleCallLock; locating the daemon and the
//   look-ups in the command map and session caches hold the library's
//   critical section (LibraryGuard), as other threads' guarded calls
//   change them.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_daemon_client/security_query_client.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/pymodule/thread_context.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/security/permission_level.h"
#include "varkel_utils/tables/command_table.h"

namespace bp = boost::python;

namespace {

// A command given by a permission level's name (its sample command), by a
// command name, or by number.
int command_value_from_python(bp::object command) {
    bp::extract<std::string> as_text(command);
    if (as_text.check()) {
        const std::string text = as_text();
        const PermissionLevel level = PermissionLevelByName(text.c_str());
        if (is_permission_level(level)) return nop_command_for_permission(level);
        const int number = command_number_from_name(text.c_str());
        if (number >= 0) return number;
    } else {
        bp::extract<int> as_number(command);
        if (as_number.check()) return as_number();
    }
    RaisePython(PyExc_ValueError, "Unable to determine DaemonCore command value");
}

class SecManWrapper : public SecMan {
public:
    SecManWrapper() : context_(std::make_shared<ModuleThreadContext>()) {}

    void invalidateAllSessions() {
        LibraryGuard guard;
        SecMan::forgetAllSessions();
    }

    boost::shared_ptr<LodaxWrapper> ping(bp::object ad, bp::object command) {
        const int cmd = command_value_from_python(command);
        std::string address;
        bp::extract<const lodax::Lodax&> as_record(ad);
        if (as_record.check()) {
            lodax::Value value;
            if (!as_record().EvalAttribute("MyAddress", value) || !value.IsStringValue(address)) {
                RaisePython(PyExc_ValueError, "Daemon address not specified.");
            }
        } else {
            address = bp::extract<std::string>(ad)();
        }

        compat_lodax::Lodax reply;
        std::string connected;
        ModuleSteps steps;
        const SecurityQueryResult asked = SecurityQueryClient(address).query(cmd, reply, connected, steps);
        if (!asked.ok()) RaisePython(PyExc_RuntimeError, asked.text);
        auto result = boost::make_shared<LodaxWrapper>();
        result->AbsorbRecord(reply);

        LibraryGuard guard;
        const std::string tag = context_->tag ? *context_->tag : SecMan::currentTag();
        const std::string key = SecMan::commandKeyOfTag(tag, connected, cmd);
        std::string session_id;
        if (!SecMan::mappedSession(key, session_id)) {
            RaisePython(PyExc_RuntimeError, "No valid entry in command map hash table!");
        }
        const std::string remembered = SecMan::currentTag();
        if (context_->tag) SecMan::selectSessionCache(*context_->tag);
        KeyCacheEntry* session = nullptr;
        const bool found = SecMan::lookupLiveSession(session_id, session);
        if (found && session->policy() != nullptr) result->AbsorbRecord(*session->policy());
        if (context_->tag) SecMan::selectSessionCache(remembered);
        if (!found) RaisePython(PyExc_RuntimeError, "No valid entry in session map hash table!");
        return result;
    }

    boost::shared_ptr<LodaxWrapper> PingNop(bp::object ad) { return ping(ad, bp::str("DC_NOP")); }

    std::string getCommandString(int command) const { return command_name(command); }

    static bp::object enter(bp::object self) {
        SecManWrapper& wrapper = bp::extract<SecManWrapper&>(self);
        set_thread_context(wrapper.context_);
        return self;
    }

    bool exit(bp::object type, bp::object, bp::object) {
        set_thread_context(nullptr);
        // The marks stay: only the texts are emptied.
        if (context_->tag) context_->tag->clear();
        if (context_->pool_password) context_->pool_password->clear();
        if (context_->credential_path) context_->credential_path->clear();
        context_->overrides.clear();
        return type.is_none();
    }

    void setTag(const std::string& tag) { context_->tag = tag; }
    void setPoolPassword(const std::string& password) { context_->pool_password = password; }
    void setGSICredential(const std::string& path) { context_->credential_path = path; }
    void setConfig(const std::string& key, const std::string& value) { context_->overrides.set(key, value.c_str()); }

    // What the context holds, never a secret: the pool password and the
    // credential's path only as "set", the overrides only counted.
    std::string repr() const {
        std::string text = "<SecMan";
        if (context_->tag) text += " tag=" + QuotedForRepr(*context_->tag);
        if (context_->pool_password && !context_->pool_password->empty()) text += " pool password set";
        if (context_->credential_path && !context_->credential_path->empty()) text += " credential set";
        if (!context_->overrides.empty()) text += " overrides=" + std::to_string(context_->overrides.size());
        return text + ">";
    }

private:
    std::shared_ptr<ModuleThreadContext> context_;
};

}  // namespace

void RegisterSecurity() {
    const char* ping_doc =
        "Ping a remote daemon.:param ad: Lodax describing daemon location or sinful string.\n"
        ":param command: Varkel command to query.\n"
        ":return: Lodax containing authorization information for the current security session.";
    bp::class_<SecManWrapper> cls("SecMan", "Access to the internal security state information.");
    cls.def("invalidateAllSessions", &SecManWrapper::invalidateAllSessions, "Invalidate all security sessions.");
    {
        QuietOverloads quiet;
        cls.def("ping", &SecManWrapper::ping).def("ping", &SecManWrapper::PingNop);
    }
    DocumentOverloads(cls, "ping", ping_doc);
    cls.def("getCommandString", &SecManWrapper::getCommandString, "Return the string for a given integer command.")
        .def("__exit__", &SecManWrapper::exit, "Exit the context manager.")
        .def("__enter__", &SecManWrapper::enter, "Enter the context manager.")
        .def("setTag", &SecManWrapper::setTag, "Set the auth context tag")
        .def("setPoolPassword", &SecManWrapper::setPoolPassword, "Set the pool password")
        .def("setGSICredential", &SecManWrapper::setGSICredential, "Set the GSI credential")
        .def("setConfig", &SecManWrapper::setConfig, "Set a temporary configuration variable.")
        .def("__repr__", &SecManWrapper::repr, "Return a text that shows the context's settings, never a secret.");
}
