// RemoteParam (registered by the configuration registrar after _Param): a
// dictionary-like view of a running daemon's configuration, over the
// library's RemoteConfigClient (varkel_daemon_client/remote_config_client.h),
// which keeps what it read until refresh.
//
// Invariants:
// - construction copies the location record and connects nowhere;
// - cached_names_ holds the fetched names plus those set here; a value of
//   "Not defined" means the daemon does not define the name;
// - each exchange is a ModuleExchange (module_steps.h): the interpreter
//   lock let go, its network waits outside the module lock; no Python
//   object is touched under it;
// - a set whose daemon refuses it (or that is refused before sending)
//   leaves the cache as it was before the set.
#include <boost/python.hpp>

#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/mapping_update.h"
#include "python-bindings/varkel_module/internal/remote_param.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_daemon_client/remote_config_client.h"
#include "varkel_utils/pymodule/module_call_lock.h"

namespace bp = boost::python;

namespace {

const char* const kNotDefined = RemoteConfigClient::kNotDefined;

// Runs one exchange of the client under the module lock; its failure is
// raised once the lock is left: a request refused before sending as
// ValueError, anything else as RuntimeError.
template <typename Exchange>
void RunExchange(const lodax::Lodax& ad, Exchange exchange) {
    RemoteConfigFailure failure;
    {
        ModuleExchange lock;
        RemoteConfigClient client(ad);
        if (!exchange(client)) failure = client.failure();
    }
    if (failure.kind == RemoteConfigFailure::kNone) return;
    RaisePython(failure.kind == RemoteConfigFailure::kBadRequest ? PyExc_ValueError : PyExc_RuntimeError, failure.text);
}

std::string FetchRemoteValue(const lodax::Lodax& ad, const std::string& name) {
    std::string value;
    RunExchange(ad, [&](RemoteConfigClient& client) { return client.fetchValue(name, value); });
    return value;
}

std::vector<std::string> FetchRemoteNames(const lodax::Lodax& ad) {
    std::vector<std::string> names;
    RunExchange(ad, [&](RemoteConfigClient& client) { return client.fetchNames(names); });
    return names;
}

void SetRemoteValue(const lodax::Lodax& ad, const std::string& name, const std::string& value) {
    RunExchange(ad, [&](RemoteConfigClient& client) { return client.setValue(name, value); });
}

[[noreturn]] void RaiseKeyError(const std::string& key) { RaisePython(PyExc_KeyError, key); }

class RemoteParam {
public:
    explicit RemoteParam(const lodax::Lodax& ad) : record_(ad) { refresh(); }

    void refresh() {
        PyObject* names = PySet_New(nullptr);
        if (!names) bp::throw_error_already_set();
        cached_names_ = bp::object(bp::handle<>(names));
        cached_values_ = bp::dict();
        names_fetched_ = false;
    }

    bool contains(const std::string& key) {
        cacheNames();
        if (!InNames(key)) return false;
        return cachedValue(key) != kNotDefined;
    }

    std::string getitem(const std::string& key) {
        if (!contains(key)) RaiseKeyError(key);
        return cachedValue(key);
    }

    bp::object get(const std::string& key, bp::object default_value) {
        if (!contains(key)) return default_value;
        return bp::str(cachedValue(key));
    }

    // The cache takes the value first; a set that fails puts the cache back
    // as it was, so it never reports a value the daemon does not hold.
    void setitem(const std::string& key, const std::string& value) {
        const bool had_name = InNames(key);
        const bool had_value = cached_values_.has_key(key);
        bp::object old_value = had_value ? cached_values_[key] : bp::object();
        cached_values_[key] = value;
        if (PySet_Add(cached_names_.ptr(), bp::str(key).ptr()) != 0) bp::throw_error_already_set();
        try {
            SetRemoteValue(record_, key, value);
        } catch (...) {
            // The pending Python error stays as it is while the cache is
            // put back.
            PyObject *type, *error, *trace;
            PyErr_Fetch(&type, &error, &trace);
            if (had_value) {
                PyDict_SetItem(cached_values_.ptr(), bp::str(key).ptr(), old_value.ptr());
            } else {
                PyDict_DelItem(cached_values_.ptr(), bp::str(key).ptr());
            }
            if (!had_name) PySet_Discard(cached_names_.ptr(), bp::str(key).ptr());
            PyErr_Restore(type, error, trace);
            throw;
        }
    }

    void delitem(const std::string& key) {
        if (!contains(key)) RaiseKeyError(key);
        SetRemoteValue(record_, key, "");
    }

    std::string setdefault(const std::string& key, const std::string& default_value) {
        if (contains(key)) return cachedValue(key);
        setitem(key, default_value);
        return default_value;
    }

    bp::list keys() {
        cacheNames();
        bp::list result;
        result.extend(cached_names_);
        return result;
    }

    bp::object iter() { return keys().attr("__iter__")(); }

    // Which daemon, and its names once fetched; asks the daemon nothing.
    std::string repr() const {
        std::string address;
        if (!record_.EvalAttributeText("MyAddress", address)) address = "?";
        std::string text = "<RemoteParam of " + QuotedForRepr(address);
        if (names_fetched_) text += ", " + std::to_string(PySet_Size(cached_names_.ptr())) + " names";
        return text + ">";
    }

    size_t len() {
        cacheNames();
        return static_cast<size_t>(PySet_Size(cached_names_.ptr()));
    }

    bp::list items() {
        cacheNames();
        bp::list result;
        bp::list names;
        names.extend(cached_names_);
        const long count = bp::len(names);
        for (long i = 0; i < count; ++i) {
            std::string name = bp::extract<std::string>(names[i]);
            result.append(bp::make_tuple(name, cachedValue(name)));
        }
        return result;
    }

    void update(bp::object source) {
        UpdateFromPairs(source, [this](const std::string& key, const std::string& value) { setitem(key, value); });
    }

private:
    bool InNames(const std::string& key) const {
        const int found = PySet_Contains(cached_names_.ptr(), bp::str(key).ptr());
        if (found < 0) bp::throw_error_already_set();
        return found == 1;
    }

    void cacheNames() {
        if (names_fetched_) return;
        const std::vector<std::string> names = FetchRemoteNames(record_);
        for (const std::string& name : names) {
            if (PySet_Add(cached_names_.ptr(), bp::str(name).ptr()) != 0) bp::throw_error_already_set();
        }
        names_fetched_ = true;
    }

    std::string cachedValue(const std::string& name) {
        if (cached_values_.has_key(name)) return bp::extract<std::string>(bp::str(cached_values_[name]));
        std::string value = FetchRemoteValue(record_, name);
        cached_values_[name] = value;
        return value;
    }

    lodax::Lodax record_;
    bp::object cached_names_;
    bp::dict cached_values_;
    bool names_fetched_ = false;
};

}  // namespace

void RegisterRemoteParam() {
    bp::class_<RemoteParam>("RemoteParam", bp::no_init)
        .def(bp::init<const lodax::Lodax&>(":param ad: An ad containing the location of the remote daemon.",
                                           bp::args("self", "ad")))
        .def("__getitem__", &RemoteParam::getitem)
        .def("__setitem__", &RemoteParam::setitem)
        .def("__contains__", &RemoteParam::contains)
        .def("setdefault", &RemoteParam::setdefault)
        .def("get", &RemoteParam::get, (bp::arg("self"), bp::arg("key"), bp::arg("default") = bp::object()),
             "Returns the value associated with the remote parameter; if the parameter is not defined, return the "
             "default argument.  Default is None.")
        .def("keys", &RemoteParam::keys)
        .def("__iter__", &RemoteParam::iter)
        .def("__len__", &RemoteParam::len)
        .def("__delitem__", &RemoteParam::delitem)
        .def("items", &RemoteParam::items)
        .def("update", &RemoteParam::update)
        .def("refresh", &RemoteParam::refresh)
        .def("__repr__", &RemoteParam::repr, "Return a text that shows which daemon's configuration this is.");
}
