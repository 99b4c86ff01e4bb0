// Registrar 1 of the varkel module: the configuration as Python sees it.
// `param` (class _Param) is a dictionary-like view of the process's one
// global configuration that types each value by its compiled default;
// `version`, `platform` and `reload_config` are module functions.  The
// registrar also reads the configuration at import.
//
// Invariants:
// - No configuration stop ends the interpreter: the module's hook turns it
//   into ConfigStop, which reaches Python as RuntimeError, or as ValueError
//   where `param` converts a value its typed reader refuses.
// - Other threads may be inside a guarded library call that reads the
//   configuration: every step here that reads or changes it holds the
//   configuration's critical section (ConfigGuard), never the library's,
//   so it does not wait for another thread's network call; it builds
//   Python objects only after leaving it.
// - Only enable_lodax_extensions changes the expression cache switch; a
//   reload keeps the switch it found.
#include <boost/python.hpp>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lodax/lodax.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/config_errors.h"
#include "python-bindings/varkel_module/internal/mapping_update.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/remote_param.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/tables/version_stamp.h"

namespace bp = boost::python;

namespace {

// ------------------------------------------------------------ typed values

// A parameter's value read by its type, held in C++ until the critical
// section is left.
struct ParamValue {
    enum Kind { kNone, kText, kInt, kBool, kDouble } kind = kNone;
    std::string text;
    long long number = 0;
    bool flag = false;
    double real = 0;
};

bp::object ToPython(const ParamValue& value) {
    switch (value.kind) {
        case ParamValue::kText: return bp::str(value.text);
        case ParamValue::kInt: return bp::long_(value.number);
        case ParamValue::kBool: return bp::object(value.flag);
        case ParamValue::kDouble: return bp::object(value.real);
        case ParamValue::kNone: break;
    }
    return bp::object();
}

// A typed reader refused the value: the message of its stop.
struct Refused {
    std::string message;
};

// The defaults-table row a lookup's metadata names; by name when the
// configuration keeps no metadata for the entry.
const int16_t kNoMeta = INT16_MIN;

int DefaultIndex(const char* name, const MacroMeta& meta) {
    if (meta.default_index != kNoMeta) return meta.default_index;
    return param_default_index(name);
}

// The value of a parameter by its compiled default's type; `refused` set
// instead when the typed reader stops on it.  A row without default reads
// as a string.
ParamValue TypedValue(const char* name, int default_index, const char* raw, Refused& refused) {
    ParamValue value;
    int type = param_default_type_at(default_index);
    try {
        switch (type) {
            case PARAM_TYPE_INT:
                value.kind = ParamValue::kInt;
                value.number = param_get_int(name, 0, INT32_MIN, INT32_MAX, true);
                return value;
            case PARAM_TYPE_LONG:
                value.kind = ParamValue::kInt;
                value.number = param_get_long(name, 0);
                return value;
            case PARAM_TYPE_BOOL:
                value.kind = ParamValue::kBool;
                value.flag = param_get_bool(name, false, true, nullptr, nullptr, true);
                return value;
            case PARAM_TYPE_DOUBLE:
                value.kind = ParamValue::kDouble;
                value.real = param_get_double(name, 0, -DBL_MAX, DBL_MAX, nullptr, nullptr, true);
                return value;
            default: break;
        }
    } catch (const ConfigStop& stop) {
        refused.message = stop.what();
        return value;
    }
    std::unique_ptr<char, decltype(&free)> expanded(param_get_string(name), &free);
    if (!expanded) {
        refused.message = std::string("Unable to convert value for param ") + name + " to string (raw value " +
                          (raw ? raw : "") + ")";
        return value;
    }
    value.kind = ParamValue::kText;
    value.text = expanded.get();
    return value;
}

[[noreturn]] void RaiseValueError(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw bp::error_already_set();
}

// The Python value of a typed read, or its refusal as ValueError.
bp::object paramToPython(const ParamValue& value, const Refused& refused) {
    if (!refused.message.empty()) RaiseValueError(refused.message);
    return ToPython(value);
}

std::string ExpandedOrEmpty(const std::string& key, bool& found) {
    std::unique_ptr<char, decltype(&free)> expanded(param_get_string(key.c_str()), &free);
    found = expanded != nullptr;
    return found ? std::string(expanded.get()) : std::string();
}

// True when all the configuration has of the name is a compiled-defaults
// row without default text: such a name is as unknown as one without row.
bool OnlyDefaultlessRow(const char* name) {
    MacroSetIterator it;
    MyString used;
    if (!param_lookup_begin(it, name, nullptr, nullptr, used) || !it.at_default) return false;
    const char* text = used.c_str();
    const char* dot = strchr(text, '.');
    const ParamTableRow* row = dot ? param_subsys_default_lookup(std::string(text, dot - text).c_str(), dot + 1)
                                   : param_default_lookup_exact(text);
    return row == nullptr || row->def == nullptr;
}

// The text of a key or value given to the configuration; anything but a
// str is refused with TypeError.
std::string ConfigText(const bp::object& value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) {
        RaisePython(PyExc_TypeError,
                    std::string("Configuration ") + what + " must be a str, not " + Py_TYPE(value.ptr())->tp_name);
    }
    return bp::extract<std::string>(value)();
}

// ------------------------------------------------------------ walks

struct Entry {
    std::string name;
    std::string raw;
    int default_index;
};

bool CollectEntry(void* user, MacroSetIterator& it) {
    const char* name = macro_iter_key(it);
    const char* raw = macro_iter_value(it);
    if (name == nullptr || raw == nullptr) return true;
    const MacroMeta* meta = macro_iter_meta(it);
    int index = meta ? meta->default_index : param_default_index(name);
    static_cast<std::vector<Entry>*>(user)->push_back(Entry{name, raw, index});
    return true;
}

std::vector<Entry> AllEntries() {
    std::vector<Entry> entries;
    param_for_each(0, &CollectEntry, &entries);
    return entries;
}

// ------------------------------------------------------------ _Param

struct Param {
    bp::object getHelper(const std::string& key, bp::object fallback, bool raise) const {
        ParamValue value;
        Refused refused;
        bool known = false;
        {
            ConfigGuard guard;
            MyString name_used;
            MacroMeta meta{};
            meta.default_index = kNoMeta;
            const char* raw = param_lookup_with_origin(key.c_str(), nullptr, nullptr, name_used, nullptr, &meta);
            if (raw != nullptr && !OnlyDefaultlessRow(key.c_str())) {
                known = true;
                value = TypedValue(key.c_str(), DefaultIndex(key.c_str(), meta), raw, refused);
            }
        }
        if (!known) {
            if (!raise) return fallback;
            PyErr_SetObject(PyExc_KeyError, bp::str(key).ptr());
            bp::throw_error_already_set();
        }
        return paramToPython(value, refused);
    }

    bp::object getitem(const std::string& key) const { return getHelper(key, bp::object(), true); }

    bp::object get(const std::string& key, bp::object fallback) const { return getHelper(key, fallback, false); }

    void setitem(const std::string& key, const std::string& value) {
        ConfigGuard guard;
        param_store_unchecked(key.c_str(), value.c_str());
    }

    void SetItemChecked(bp::object key, bp::object value) {
        setitem(ConfigText(key, "keys"), ConfigText(value, "values"));
    }

    bool contains(const std::string& key) const {
        ConfigGuard guard;
        bool found = false;
        ExpandedOrEmpty(key, found);
        return found;
    }

    std::string setdefault(const std::string& key, const std::string& fallback) {
        ConfigGuard guard;
        bool found = false;
        std::string expanded = ExpandedOrEmpty(key, found);
        if (found) return expanded;
        param_store_unchecked(key.c_str(), fallback.c_str());
        return fallback;
    }

    bp::list keys() const {
        std::vector<Entry> entries;
        {
            ConfigGuard guard;
            entries = AllEntries();
        }
        bp::list names;
        for (const Entry& entry : entries) names.append(entry.name);
        return names;
    }

    bp::object iter() const { return bp::object(bp::handle<>(PyObject_GetIter(keys().ptr()))); }

    size_t len() const {
        ConfigGuard guard;
        return AllEntries().size();
    }

    std::string repr() const { return "<varkel.param, " + std::to_string(len()) + " names>"; }

    bp::list items() const {
        struct Item {
            std::string name;
            ParamValue value;
        };
        std::vector<Item> converted;
        {
            ConfigGuard guard;
            for (const Entry& entry : AllEntries()) {
                Refused refused;
                ParamValue value = TypedValue(entry.name.c_str(), entry.default_index, entry.raw.c_str(), refused);
                // A value its type refuses (or one that expands to
                // nothing) is shown as its raw text: one such key must
                // not hide every other.
                if (!refused.message.empty()) {
                    value.kind = ParamValue::kText;
                    value.text = entry.raw;
                }
                converted.push_back(Item{entry.name, std::move(value)});
            }
        }
        bp::list result;
        for (const Item& item : converted) result.append(bp::make_tuple(item.name, ToPython(item.value)));
        return result;
    }

    void update(bp::object source) {
        UpdateFromPairs(source, [this](const std::string& key, const std::string& value) { setitem(key, value); });
    }
};

// ------------------------------------------------------------ functions

std::string Version() { return kVarkelVersionMarker; }

std::string Platform() { return kVarkelPlatformMarker; }

void RaiseReadingStop(const char* fallback) {
    const std::string& message = config_reading_stop_message();
    throw ConfigStop(message.empty() ? std::string(fallback) : message);
}

// The reader takes its environment from the process itself, which is where
// Python's os.environ writes, so nothing needs copying first.  Without a
// global source the reading stops, which raises.
void ReloadConfig() {
    ConfigGuard guard;
    bool caching = lodax::Lodax::IsExpressionCachingOn();
    bool loaded = false;
    try {
        loaded = load_config();
    } catch (...) {
        lodax::Lodax::SetExpressionCaching(caching);
        throw;
    }
    lodax::Lodax::SetExpressionCaching(caching);
    if (!loaded) RaiseReadingStop("The Varkel configuration could not be read");
}

// The import's reading: it goes on without a global source, and fails the
// import on any other stop.
void LoadConfigAtImport() {
    if (!load_config_ex(CONFIG_KEEP_META | CONFIG_NO_EXIT) && !config_reading_missed_global_source()) {
        RaiseReadingStop("The Varkel configuration could not be read");
    }
    param_store_unchecked("ENABLE_LODAX_CACHING", "false");
    lodax::Lodax::SetExpressionCaching(false);
}

}  // namespace

void RegisterConfiguration() {
    LoadConfigAtImport();

    bp::def("version", &Version, "Returns the version of Varkel this module is linked against.");
    bp::def("platform", &Platform, "Returns the platform of Varkel this module is running on.");
    bp::def("reload_config", &ReloadConfig, "Reload the Varkel configuration from disk.");

    bp::class_<Param>("_Param")
        .def("__getitem__", &Param::getitem)
        .def("__setitem__", &Param::SetItemChecked)
        .def("__contains__", &Param::contains)
        .def("setdefault", &Param::setdefault)
        .def("get", &Param::get, (bp::arg("self"), bp::arg("key"), bp::arg("default") = bp::object()),
             "Returns the value associated with the key; if the key is not a defined parameter, returns the "
             "default argument.  Default is None.")
        .def("keys", &Param::keys)
        .def("__iter__", &Param::iter)
        .def("__len__", &Param::len)
        .def("items", &Param::items)
        .def("update", &Param::update)
        .def("__repr__", &Param::repr, "Return a text that shows what the object is: the configuration and its size.");

    bp::object param = bp::scope().attr("_Param")();
    param.attr("__doc__") = "A dictionary-like object containing the Varkel configuration.";
    bp::scope().attr("param") = param;

    RegisterRemoteParam();
}
