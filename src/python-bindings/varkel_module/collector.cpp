// Registrar 3 of the varkel module: the class Collector, the client side of
// the pool's collectors.  It reads records from the collectors (query),
// finds where a daemon lives (locate, locateAll), asks a daemon for its own
// record (directQuery) and sends records to every collector (advertise).
//
// Invariants:
// - an object holds only its collector list and whether that list is the
//   configured default; every call builds its query or sockets afresh and
//   closes them before it returns;
// - each blocking network step (the query, each record sent) runs under
//   its own ModuleCallLock (advertise's through ModuleSteps, the exchange
//   itself being CollectorList::advertise), and so does locating the
//   local daemon, which may ask the collector when no address file names
//   it; making the list reads only the configuration and holds the
//   library's critical section (LibraryGuard); no Python object is touched
//   under either;
// - text from the caller (a daemon name, statistics names) enters a query
//   only as a string literal of the expression language, so it can neither
//   change nor break the constraint or attribute it sits in.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <memory>
#include <string>
#include <vector>

#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/expression_text.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_types.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/query/daemon_list.h"
#include "varkel_utils/query/varkel_query.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/version_stamp.h"

namespace bp = boost::python;

namespace {

// The attributes a location asks for, in the order sent.
const std::vector<std::string> kLocationAttributes = {"MyAddress",      "AddressV1", "VarkelVersion",
                                                      "VarkelPlatform", "Name",      "Machine"};

// The record kind a daemon kind's records have; ValueError for the kinds
// that have none.
AdTypes convertToAdType(daemon_t kind) {
    // No case needs a break because each returns. A kind without a record kind leaves the switch
    // and raises below, so callers that convert first fail before any network step.
    switch (kind) {
        case DAEMON_MASTER: return RK_DAEMON_MASTER;
        case DAEMON_TOVRIN: return RK_SCHEDULER;
        case DAEMON_MALVEK: return RK_MACHINE;
        case DAEMON_COLLECTOR: return RK_COLLECTOR;
        case DAEMON_NEGOTIATOR: return RK_NEGOTIATOR;
        case DAEMON_PEMROD: return RK_PEMROD;
        case DAEMON_HAD: return RK_HAD;
        case DAEMON_GENERIC: return RK_GENERIC;
        default: break;
    }
    // No return follows, so this function relies on RaisePython throwing.
    RaisePython(PyExc_ValueError, "Unknown daemon type.");
}

// The text as a string literal of the expression language, quotes and
// escapes as the printer writes them.
std::string quoteAsLodaxString(const std::string& text) {
    lodax::Value value;
    value.SetText(text);
    // The unique_ptr owns the new literal, so it is freed both after printing and when the printer
    // throws.
    std::unique_ptr<lodax::Literal> literal(lodax::Literal::CreateFromValue(value, 0));
    if (!literal) RaisePython(PyExc_MemoryError, "Failed to allocate a new Lodaxes expression.");
    std::string out;
    lodax::LodaxUnParser printer;
    // Printing through the library's own printer keeps a quote inside the text from closing the
    // literal early: the text a"b comes out as one literal, not as a literal followed by stray
    // tokens.
    printer.Print(out, literal.get());
    return out;
}

// The callback queryInternal hands to CollectorList::query; data is its vector of records. Each
// record is owned by the vector from here on, so whoever calls this must not delete it as well.
bool KeepRecord(void* data, compat_lodax::Lodax* record) {
    static_cast<std::vector<std::unique_ptr<compat_lodax::Lodax>>*>(data)->emplace_back(record);
    return false;
}

// Turns every code other than QUERY_OK into a Python exception. The cases have no break and the
// function is noreturn, so each branch must throw. Call it only while holding the interpreter
// lock, that is, after the ModuleCallLock scope has ended.
[[noreturn]] void RaiseQueryFailure(int code) {
    switch (code) {
        case QUERY_INVALID_CATEGORY: RaisePython(PyExc_RuntimeError, "Category not supported by query type.");
        case QUERY_MEMORY_ERROR: RaisePython(PyExc_MemoryError, "Memory allocation error.");
        case QUERY_INVALID_CONSTRAINT: RaisePython(PyExc_SyntaxError, "Query constraints could not be parsed.");
        case QUERY_COMMUNICATION_ERROR: RaisePython(PyExc_IOError, "Failed communication with collector.");
        case QUERY_INVALID_QUERY: RaisePython(PyExc_RuntimeError, "Invalid query.");
        case QUERY_NO_COLLECTOR_FOUND: RaisePython(PyExc_RuntimeError, "Unable to determine collector host.");
        default: RaisePython(PyExc_RuntimeError, "Unknown error from collector query.");
    }
}

// Builds a new Python list on each call from the C++ names. Keeping the constant in C++ means that
// no Python object is made while statics are initialised.
bp::list LocationAttributes() {
    bp::list names;
    for (const std::string& attribute : kLocationAttributes) names.append(attribute);
    return names;
}

// queryInternal frees its records when it returns, and locateLocal passes a local variable, so the
// wrapper made here has to hold its own copy of the record.
bp::object ToPython(const lodax::Lodax& record) { return bp::object(boost::make_shared<LodaxWrapper>(record)); }

// What the constructor takes, in the terms of its stubs.
[[noreturn]] void RaiseNotAPool(PyTypeObject* given, const char* what = "") {
    // The type name goes last, after an optional prefix: Collector(5) ends in "got int", while
    // Collector(["a", 5]) ends in "got an item of type int".
    RaisePython(PyExc_TypeError, std::string("Collector() argument 1 (pool): expected str, an iterable of str or "
                                             "None, got ") +
                                     what + given->tp_name);
}

// The items of an iterable as texts; the iterator protocol by hand, so an
// __iter__ that hands back no iterator is named as such.
std::vector<std::string> IteratedTexts(bp::object iterable) {
    PyTypeObject* type = Py_TYPE(iterable.ptr());
    // A type without tp_iter may still be iterable through the sequence protocol; PyObject_GetIter
    // then makes an iterator for it. What offers neither is refused here with the constructor's
    // own message.
    if (type->tp_iter == nullptr && !PySequence_Check(iterable.ptr())) RaiseNotAPool(type);
    PyObject* raw = type->tp_iter ? type->tp_iter(iterable.ptr()) : PyObject_GetIter(iterable.ptr());
    if (raw == nullptr) bp::throw_error_already_set();
    // The handle takes over the new reference, so the iterator is released on every way out,
    // including the throws below. raw stays valid as long as this object lives.
    bp::object iterator{bp::handle<>(raw)};
    if (!PyIter_Check(raw)) {
        PyErr_Format(PyExc_TypeError, "__iter__ returned non-iterator of type '%.100s'", Py_TYPE(raw)->tp_name);
        bp::throw_error_already_set();
    }
    std::vector<std::string> texts;
    while (PyObject* next = PyIter_Next(raw)) {
        // PyIter_Next returns a new reference; wrapping it at once releases the item even when the
        // type check or the extraction throws.
        bp::object item{bp::handle<>(next)};
        if (!PyUnicode_Check(next) && !PyBytes_Check(next)) RaiseNotAPool(Py_TYPE(next), "an item of type ");
        texts.push_back(bp::extract<std::string>(item));
    }
    // PyIter_Next returns null both at the end and when the iterator raised. Without this check an
    // error halfway through would pass for a shorter list of collectors.
    if (PyErr_Occurred()) bp::throw_error_already_set();
    return texts;
}

// The caller's list as the records of an advertisement; each item becomes
// a record only when it is sent, so a bad item raises the conversion's
// TypeError after the items before it went out.
class ListedRecords : public AdvertisedRecords {
public:
    explicit ListedRecords(bp::list items) : items_(items) {}
    size_t count() override { return static_cast<size_t>(bp::len(items_)); }
    // Runs Python conversions, so the interpreter lock must be held whenever the advertisement
    // asks for a record. The buffer receives a copy, so sending it afterwards needs no Python
    // object.
    void copyInto(size_t index, compat_lodax::Lodax& buffer) override {
        const lodax::Lodax& record = bp::extract<const lodax::Lodax&>(items_[index]);
        buffer.AssignFromRecord(record);
    }

private:
    // Shares the caller's list rather than copying it, so a change made to the list from Python
    // during the advertisement is visible to later count and copyInto calls.
    bp::list items_;
};

// Each Python Collector owns one of these. The unique_ptr makes it non-copyable, which is why the
// class is exposed with boost::noncopyable.
struct Collector {
    std::unique_ptr<CollectorList> collectors;
    // Chooses the route of locateLocal: true looks for the daemon through the local Daemon object,
    // false asks the listed collectors.
    bool isDefaultPool = false;
    // Serves repr alone; queries go through the collectors list instead.
    std::string given;  // the collectors named, joined by commas

    std::string repr() const {
        return isDefaultPool ? "<Collector of the configured pool>" : "<Collector of " + QuotedForRepr(given) + ">";
    }

    // Accepts None, one str or bytes, or an iterable of them. None and an empty string mean the
    // configured pool, and CollectorList::create then gets a null pointer instead of a name. The
    // text type is tested before the iterable case because a str is itself iterable and would
    // otherwise be split into characters.
    explicit Collector(bp::object pool = bp::object()) {
        std::string names;
        bool named = false;
        if (pool.is_none()) {
            isDefaultPool = true;
        } else if (PyUnicode_Check(pool.ptr()) || PyBytes_Check(pool.ptr())) {
            names = bp::extract<std::string>(pool)();
            isDefaultPool = names.empty();
            named = !names.empty();
        } else {
            std::vector<std::string> texts = IteratedTexts(pool);
            // Joins with commas: ["a", "b"] gives "a,b". The test looks at the text gathered so
            // far, not at the position, so an empty first item adds no comma: ["", "a"] gives "a".
            for (const std::string& text : texts) names += (names.empty() ? "" : ",") + text;
            // Even an empty iterable counts as naming the collectors.
            named = !texts.empty();
            // For an empty iterable, create still gets a null pointer, but the flag stays false,
            // so locateLocal queries the collectors instead of looking for the local daemon.
            isDefaultPool = false;
        }
        {
            // The braces end the guard before the check below, so the exception is raised outside
            // the library's critical section.
            LibraryGuard guard;
            collectors.reset(CollectorList::create(named ? names.c_str() : nullptr));
        }
        if (!collectors) RaisePython(PyExc_ValueError, "No collector specified");
        given = names;
    }

    // The one path by which every query of this class reaches the network. It works in three
    // stages: turn all Python arguments into C++ values, run the query without touching Python,
    // then convert the answer. A bad argument therefore raises before anything is sent.
    bp::list queryInternal(AdTypes kind, bp::object constraint, bp::list projection, const std::string& statistics,
                           const std::string& location_name) {
        const std::string constraint_text = ExpressionText(constraint);
        VarkelQuery query(kind);
        // An empty text adds no constraint at all, so the query is limited by its record kind
        // alone.
        if (!constraint_text.empty()) query.andConstraint(constraint_text.c_str());
        if (!statistics.empty()) {
            // With statistics "ALL:2" the added attribute reads STATISTICS_TO_PUBLISH = "ALL:2".
            query.addQueryAttribute(("STATISTICS_TO_PUBLISH = " + quoteAsLodaxString(statistics)).c_str());
        }
        // Filled in by locate alone, which names the daemon it looks for; the other callers pass
        // an empty text and the attribute is left out.
        if (!location_name.empty()) {
            query.addQueryAttribute(("LocationQuery = " + quoteAsLodaxString(location_name)).c_str());
        }
        std::vector<std::string> names;
        // An item that is not a string raises here, before the network step.
        for (long i = 0, n = bp::len(projection); i < n; ++i) names.push_back(bp::extract<std::string>(projection[i]));
        // An empty projection sets none, so the records are not cut down to chosen attributes.
        if (!names.empty()) query.setProjection(names);

        // Owning pointers free the records already received when a failure code or a failed
        // conversion leaves the method early.
        std::vector<std::unique_ptr<compat_lodax::Lodax>> records;
        ErrorStack errors;
        int code = 0;
        {
            // While this lock object lives other Python threads can run, so only C++ values may be
            // used: query, records, errors and code. The closing brace must come before
            // RaiseQueryFailure and the result list, which need the interpreter.
            ModuleCallLock lock;
            code = collectors->query(query, &KeepRecord, &records, &errors);
        }
        // A failure discards whatever arrived before it; the caller gets either the full answer or
        // an exception, not a partial list.
        if (code != QUERY_OK) RaiseQueryFailure(code);
        bp::list result;
        for (const auto& record : records) result.append(ToPython(*record));
        return result;
    }

    bp::list query(AdTypes kind, bp::object constraint, bp::list projection, const std::string& statistics) {
        return queryInternal(kind, constraint, projection, statistics, std::string());
    }
    // The shorter forms each add one default and pass on: Query0 supplies RK_ANY, Query1 an empty
    // constraint, Query2 an empty projection, and this one empty statistics. A change of default
    // here must be matched in the keyword form in DefineQueries.
    bp::list Query3(AdTypes kind, bp::object constraint, bp::list projection) {
        return query(kind, constraint, projection, std::string());
    }
    bp::list Query2(AdTypes kind, bp::object constraint) { return Query3(kind, constraint, bp::list()); }
    bp::list Query1(AdTypes kind) { return Query2(kind, bp::str("")); }
    bp::list Query0() { return Query1(RK_ANY); }

    // Finds a daemon when no name was given. With the configured pool it looks up the local daemon
    // and builds a short record from what it learns; with named collectors it returns the first
    // record of that kind they hold.
    bp::object locateLocal(daemon_t kind) {
        // Converted first on purpose: an unsupported kind raises ValueError on both routes before
        // any lookup starts.
        const AdTypes record_kind = convertToAdType(kind);
        if (!isDefaultPool) {
            // No projection is passed, so this route returns the record as the collector answers
            // it, not just the location attributes that locate asks for.
            bp::list found = queryInternal(record_kind, bp::str("true"), bp::list(), std::string(), std::string());
            if (bp::len(found) == 0) RaisePython(PyExc_ValueError, "Unable to find daemon.");
            return found[0];
        }
        Daemon daemon(kind, nullptr, nullptr);
        std::string address, name, machine, version, cause;
        bool located = false;
        {
            // Locating may ask the collector: wait without the interpreter lock.
            ModuleCallLock lock;
            located = daemon.locate(LOCATE_FOR_LOOKUP);
            if (!located && daemon.error()) cause = daemon.error();
            if (located) {
                // The accessors may return null. A missing address becomes empty and is refused
                // below, while a missing name or machine becomes "Unknown". Copying into
                // std::string here leaves the code after the lock with plain C++ values.
                const char* text = daemon.addr();
                address = text ? text : "";
                text = daemon.name();
                name = text ? text : "Unknown";
                text = daemon.hostFullName();
                machine = text ? text : "Unknown";
                text = daemon.version();
                version = text ? text : "";
            }
        }
        // Raised after the lock scope, since setting a Python error needs the interpreter lock;
        // the cause was saved as text for that reason.
        if (!located) RaisePython(PyExc_RuntimeError, WithCause("Unable to locate local daemon", cause.c_str()));
        if (address.empty()) RaisePython(PyExc_RuntimeError, "Unable to locate daemon address.");
        lodax::Lodax record;
        if (!record.InsertLiteral("MyAddress", address)) {
            RaisePython(PyExc_RuntimeError, "Unable to locate daemon address.");
        }
        if (!record.InsertLiteral("Name", name)) RaisePython(PyExc_RuntimeError, "Unable to insert daemon name.");
        if (!record.InsertLiteral("Machine", machine)) {
            RaisePython(PyExc_RuntimeError, "Unable to insert daemon hostname.");
        }
        if (!record.InsertLiteral("VarkelVersion", version)) {
            RaisePython(PyExc_RuntimeError, "Unable to insert daemon version.");
        }
        if (!record.InsertLiteral("MyType", std::string(record_kind_name(record_kind)))) {
            RaisePython(PyExc_RuntimeError, "Unable to insert daemon type.");
        }
        if (!record.InsertLiteral("VarkelVersion", std::string(kVarkelVersionMarker)) ||
            !record.InsertLiteral("VarkelPlatform", std::string(kVarkelPlatformMarker))) {
            RaisePython(PyExc_RuntimeError, "Unable to insert Varkel version.");
        }
        return ToPython(record);
    }

    // An empty name means the local daemon. Otherwise the name is used twice, in the constraint
    // that selects the record and as the LocationQuery attribute. The first match is returned, and
    // no match raises ValueError.
    bp::object locate(daemon_t kind, const std::string& name) {
        if (name.empty()) return locateLocal(kind);
        const AdTypes record_kind = convertToAdType(kind);
        // For the name "node1" the constraint reads stricmp(Name, "node1") == 0.
        const std::string constraint = "stricmp(Name, " + quoteAsLodaxString(name) + ") == 0";
        bp::list found = queryInternal(record_kind, bp::str(constraint), LocationAttributes(), std::string(), name);
        if (bp::len(found) == 0) RaisePython(PyExc_ValueError, "Unable to find daemon.");
        return found[0];
    }
    bp::object Locate1(daemon_t kind) { return locate(kind, std::string()); }

    // Unlike locate, finding nothing is no error here: the result is an empty list.
    bp::list locateAll(daemon_t kind) {
        const AdTypes record_kind = convertToAdType(kind);
        return queryInternal(record_kind, bp::str(""), LocationAttributes(), std::string(), std::string());
    }

    // Works in two steps: locate the daemon's record, then send the query to the address in it, as
    // if the daemon were a collector. The constraint is empty because the daemon is asked about
    // itself.
    bp::object directQuery(daemon_t kind, const std::string& name, bp::list projection, const std::string& statistics) {
        bp::object location = locate(kind, name);
        // This reference points into the object held by location, which must therefore outlive
        // every use of record.
        const lodax::Lodax& record = bp::extract<const lodax::Lodax&>(location);
        std::string address;
        lodax::Value value;
        if (record.EvalAttribute("MyAddress", value)) value.IsStringValue(address);
        bp::list found;
        {
            // A temporary Collector aimed at the daemon's address. It lives just for this one
            // query; the results are separate Python objects, so they survive its end.
            Collector daemon{bp::str(address)};
            found = daemon.queryInternal(convertToAdType(kind), bp::str(""), projection, statistics, std::string());
        }
        return found[0];
    }
    bp::object DirectQuery3(daemon_t kind, const std::string& name, bp::list projection) {
        return directQuery(kind, name, projection, std::string());
    }
    bp::object DirectQuery2(daemon_t kind, const std::string& name) { return DirectQuery3(kind, name, bp::list()); }
    bp::object DirectQuery1(daemon_t kind) { return DirectQuery2(kind, std::string()); }

    // Sends the records through CollectorList::advertise and maps its result to an exception.
    // ListedRecords supplies them one by one and ModuleSteps handles the locks, so no
    // ModuleCallLock may be held around the call: copyInto reads Python objects.
    void advertise(bp::list ad_list, const std::string& command, bool use_tcp) {
        ListedRecords records(ad_list);
        ModuleSteps steps;
        switch (collectors->advertise(command.c_str(), use_tcp, records, steps)) {
            case AdvertiseResult::kSent: return;
            case AdvertiseResult::kUnknownCommand:
                RaisePython(PyExc_ValueError, ("Invalid command " + command).c_str());
            case AdvertiseResult::kCommandNotImplemented:
                RaisePython(PyExc_NotImplementedError, "Malvek-with-ack protocol is not implemented at this time.");
            case AdvertiseResult::kCollectorNotLocated: RaisePython(PyExc_ValueError, "Unable to locate collector.");
            case AdvertiseResult::kRecordNotSent: RaisePython(PyExc_ValueError, "Failed to advertise to collector");
        }
    }
    void Advertise2(bp::list ad_list, const std::string& command) { advertise(ad_list, command, false); }
    void Advertise1(bp::list ad_list) { advertise(ad_list, "UPDATE_AD_GENERIC", false); }
};

using CollectorClass = bp::class_<Collector, boost::noncopyable>;

// The overloaded callables are defined without texts (DocumentOverloads
// gives them theirs).
CollectorClass DefineCollectorClass() {
    // Must be alive while the class is built, because bp::optional registers two forms of
    // __init__, with and without the pool.
    QuietOverloads quiet;
    return CollectorClass("Collector", "Client-side operations for the Varkel collector",
                          bp::init<bp::optional<bp::object>>());
}

void DefineQueries(CollectorClass& cls) {
    QuietOverloads quiet;
    // Boost.Python tries overloads from the last defined to the first, so the forms with fewer
    // arguments are tried before this one. This is also the form that accepts keywords, so a call
    // such as query(constraint="x") can match here alone. The defaults are converted to Python
    // objects right now, so the enum behind RK_ANY must already be registered, and the default
    // list is shared between calls, so it must not be modified.
    cls.def("query", &Collector::query,
            (bp::arg("self"), bp::arg("ad_type") = RK_ANY, bp::arg("constraint") = "",
             bp::arg("projection") = bp::list(), bp::arg("statistics") = ""))
        .def("query", &Collector::Query3)
        .def("query", &Collector::Query2)
        .def("query", &Collector::Query1)
        .def("query", &Collector::Query0)
        .def("directQuery", &Collector::directQuery,
             (bp::arg("self"), bp::arg("daemon_type"), bp::arg("name") = "", bp::arg("projection") = bp::list(),
              bp::arg("statistics") = ""))
        .def("directQuery", &Collector::DirectQuery3)
        .def("directQuery", &Collector::DirectQuery2)
        .def("directQuery", &Collector::DirectQuery1)
        .def("locate", &Collector::locate)
        .def("locate", &Collector::Locate1);
}

void DefineAdvertise(CollectorClass& cls) {
    QuietOverloads quiet;
    // No argument names are given, so advertise takes its arguments by position alone.
    cls.def("advertise", &Collector::advertise)
        .def("advertise", &Collector::Advertise2)
        .def("advertise", &Collector::Advertise1);
}

}  // namespace

void RegisterCollector() {
    const char* query_doc =
        "Query the contents of a collector.\n"
        ":param ad_type: Type of ad to return from the AdTypes enum; if not specified, uses ANY_AD.\n"
        ":param constraint: A constraint for the ad query; defaults to true.\n"
        ":param projection: A list of attributes; if specified, the returned ads will be projected along these "
        "attributes.\n"
        ":param statistics: A list of additional statistics to return, if the remote daemon has any.\n"
        ":return: A list of ads in the collector matching the constraint.";
    const char* direct_doc =
        "Query a given daemon directly instead of returning a collector ad.\n"
        "This may return more up-to-date or detailed information than what is in the collector.\n"
        ":param daemon_type: Type of daemon; must be from the DaemonTypes enum.\n"
        ":param name: Name of daemon to locate.  If not specified, it searches for the local daemon.\n"
        ":param projection: A list of attributes; if specified, the returned ads will be projected along these "
        "attributes.\n"
        ":param statistics: A list of additional statistics to return, if the remote daemon has any.\n"
        ":return: The ad of the matching daemon, from the daemon itself.\n";
    const char* locate_doc =
        "Query the collector for a particular daemon.\n"
        ":param daemon_type: Type of daemon; must be from the DaemonTypes enum.\n"
        ":param name: Name of daemon to locate.  If not specified, it searches for the local daemon.\n"
        ":return: The ad of the corresponding daemon.";
    const char* advertise_doc =
        "Advertise a list of Lodaxes into the collector.\n"
        ":param ad_list: A list of Lodaxes.\n"
        ":param command: A command for the collector; defaults to UPDATE_AD_GENERIC; other commands, such as "
        "UPDATE_MALVEK_AD, may require reduced authorization levels.\n"
        ":param use_tcp: When set to true, updates are sent via TCP.";

    // The order matters: DocumentOverloads looks callables up by name, so all overloads of a name
    // must be defined before its text is attached.
    CollectorClass cls = DefineCollectorClass();
    cls.def("__repr__", &Collector::repr);
    DefineQueries(cls);
    // locateAll has a single form, so its text can be given directly in the definition.
    cls.def("locateAll", &Collector::locateAll,
            "Query the collector for all ads of a particular type.\n"
            ":param daemon_type: Type of daemon; must be from the DaemonTypes enum.\n"
            ":return: A list of matching ads.");
    DefineAdvertise(cls);
    DocumentOverloads(cls, "__init__",
                      ":param pool: Name of collector to query; if not specified, uses the local one.");
    DocumentOverloads(cls, "query", query_doc);
    DocumentOverloads(cls, "directQuery", direct_doc);
    DocumentOverloads(cls, "locate", locate_doc);
    DocumentOverloads(cls, "advertise", advertise_doc);
}
