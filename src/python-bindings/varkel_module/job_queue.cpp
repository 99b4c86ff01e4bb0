// Registrar 5 of the varkel module, the job-queue family: the enumerations
// QueryOpts and BlockingMode, the class Tovrin (the client handle of one
// job-queue daemon) with its three ways of reading the queue (query,
// xquery, history), and the iterators xquery and history hand out
// (query_iterators.h).
//
// Locking: query, xquery and history take the module lock only to start the
// command (locating, connecting, negotiating security) and send the request
// (the library's JobQueryStream, varkel_utils/query/job_query_stream.h), so
// a query never keeps another thread's open job-queue session from sending
// its next operation;
// every reply record then travels under LibraryGuard, with the interpreter
// lock let go only during descriptor waits.  No Python object is touched
// while the module lock is held.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/job_actions.h"
#include "python-bindings/varkel_module/internal/module_steps.h"
#include "python-bindings/varkel_module/internal/negotiation.h"
#include "python-bindings/varkel_module/internal/query_iterators.h"
#include "python-bindings/varkel_module/internal/raw_submit.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/internal/repr_text.h"
#include "python-bindings/varkel_module/submit_object.h"
#include "python-bindings/varkel_module/internal/tovrin_connection.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_deadline.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/query/job_query_stream.h"
#include "varkel_utils/query/varkel_q.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/product_attributes.h"

namespace bp = boost::python;

namespace {

using ExprPtr = std::unique_ptr<lodax::ExprTree>;

// None by identity: an ExprTree's == builds an expression (and refuses
// None), so equality cannot tell None apart.
bool IsNone(const bp::object& value) { return value.is_none(); }

ExprPtr ParseOrNull(const std::string& text) {
    lodax::ExprTree* parsed = nullptr;
    if (ParseLodaxExpr(text.c_str(), parsed) != 0) return nullptr;
    return ExprPtr(parsed);
}

// The requirements of xquery and history: a text parsed as an expression
// or a copy of an ExprTree's; None means "true" where allowed.
ExprPtr Requirements(bp::object requirements, bool none_is_true) {
    if (none_is_true && IsNone(requirements)) return ParseOrNull("true");
    bp::extract<std::string> text(requirements);
    if (text.check()) {
        ExprPtr parsed = ParseOrNull(text());
        if (!parsed) RaisePython(PyExc_ValueError, "Unable to parse requirements expression");
        return parsed;
    }
    bp::extract<ExprTreeHolder&> holder(requirements);
    if (!holder.check()) RaisePython(PyExc_ValueError, "Unable to parse requirements expression");
    ExprPtr copy(holder().Get()->Copy());
    if (!copy) RaisePython(PyExc_ValueError, "Unable to create copy of requirements expression");
    return copy;
}

// The projection as a list of string literals, in the given order.
ExprPtr Projection(bp::list names) {
    std::vector<std::string> texts;
    const long count = bp::len(names);
    for (long i = 0; i < count; ++i) texts.push_back(bp::extract<std::string>(names[i]));
    ExprPtr listed = JobQueryStream::projectionList(texts);
    if (!listed) RaisePython(PyExc_ValueError, "Unable to create copy of list entry.");
    return listed;
}

// "ClusterId == c" or "ClusterId == c && ProcId == p" (no proc or a
// negative one: the cluster alone).
ExprPtr JobIdExpression(int cluster, int proc) {
    std::string text = "ClusterId == " + std::to_string(cluster);
    if (proc >= 0) text += " && ProcId == " + std::to_string(proc);
    return ParseOrNull(text);
}

// The end of a history request: a cluster number, a job id or an
// expression in a text, an ExprTree, or None (no end).
ExprPtr Since(bp::object since) {
    if (PyLong_Check(since.ptr())) {
        int overflow = 0;
        const long long cluster = PyLong_AsLongLongAndOverflow(since.ptr(), &overflow);
        if (overflow != 0 || cluster < INT_MIN || cluster > INT_MAX) {
            RaisePython(PyExc_ValueError, "invalid since argument");
        }
        return JobIdExpression(static_cast<int>(cluster), -1);
    }
    bp::extract<std::string> text(since);
    if (text.check()) {
        const std::string given = text();
        ExprPtr parsed = ParseOrNull(given);
        if (!parsed) {
            RaisePython(PyExc_ValueError, "Unable to parse since argument as an expression or as a job id.");
        }
        lodax::Value literal;
        long long whole = 0;
        double real = 0;
        if (!ExprIsLiteral(skip_expr_parens(parsed.get()), literal) ||
            !(literal.IsIntegerValue(whole) || literal.IsRealValue(real))) {
            return parsed;
        }
        // A number is a job id: cluster, or cluster.proc.
        int cluster = 0, proc = -1;
        const char* end = nullptr;
        if (!parse_job_id(given.c_str(), &cluster, &proc, &end) || (end && *end != '\0')) return nullptr;
        return JobIdExpression(cluster, proc);
    }
    bp::extract<ExprTreeHolder&> holder(since);
    if (holder.check()) return ExprPtr(holder().Get()->Copy());
    if (IsNone(since)) return nullptr;
    RaisePython(PyExc_ValueError, "invalid since argument");
}

// The query's exchange is JobQueryStream's: it starts the command and
// sends the request under one hold of the module lock (ModuleSteps), and
// its later reads run under LibraryGuard.
std::shared_ptr<JobQueryStream> SendRequest(const std::string& address, int command, const lodax::Lodax& request) {
    std::unique_ptr<JobQueryStream> stream;
    const JobQueryResult result =
        JobQueryStream::open(address, command, request, std::make_shared<ModuleSteps>(), stream);
    if (!result.ok()) RaisePython(PyExc_RuntimeError, result.text);
    return std::shared_ptr<JobQueryStream>(std::move(stream));
}

const char kFetchFailed[] = "Failed to fetch ads from tovrin, errmsg=";

// query's request record and command, built in a quick step (the options
// read the configuration); Q_OK or the constraint's failure.
int QueryRequest(const std::string& constraint_text, const std::vector<std::string>& names, int limit,
                 VarkelQ::QueryFetchOpts opts, compat_lodax::Lodax& request, int& command) {
    int result = Q_OK;
    ModuleSteps().quick([&] {
        VarkelQ job_query;
        if (!constraint_text.empty()) job_query.andConstraint(constraint_text.c_str());
        std::string constraint;
        result = job_query.constraintText(constraint);
        if (result != Q_OK) return false;
        StringList attributes(nullptr, "\n");
        for (const std::string& name : names) attributes.append(name.c_str());
        result = make_job_query_record(constraint.c_str(), attributes, opts, limit, request);
        command = job_query_command(opts, 2);
        return result == Q_OK;
    });
    return result;
}

// One reply record of query's stream, with its end of message; the
// failure raised as query's OSError naming the daemon and the cause.
void ReadQueryRecord(JobQueryStream& stream, const std::string& address, compat_lodax::Lodax& record) {
    bool read = false;
    try {
        read = wait_and_read_record(stream, record);
    } catch (const bp::error_already_set&) {
        // The wait's own timeout; anything else (Ctrl-C) goes on as it is.
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;
        PyErr_Clear();
        RaisePython(PyExc_OSError, kFetchFailed + std::string("no reply from the tovrin at ") + address + " within " +
                                       std::to_string(stream.waitSeconds()) + " s (the query's connect timeout)");
    }
    if (!read || !stream.endMessage()) {
        RaisePython(PyExc_OSError, kFetchFailed + std::string("the reply of the tovrin at ") + address +
                                       " failed or went out of step");
    }
}

// Hands one record to Python: it goes into the list when the callback (or,
// without one, the record itself) is not None.  A Python error stays
// pending, and stops later records from reaching Python.
void HandOver(bp::object callback, bp::list& results, const compat_lodax::Lodax& record) {
    if (PyErr_Occurred()) return;
    try {
        bp::object wrapped(boost::make_shared<LodaxWrapper>(record));
        bp::object test = IsNone(callback) ? wrapped : callback(wrapped);
        if (!IsNone(test)) results.append(wrapped);
    } catch (const bp::error_already_set&) {
        // Pending until the reply has been read to its end.
    }
}

class Tovrin {
public:
    // The local job-queue daemon.
    Tovrin() {
        bool located = false;
        bool has_address = false;
        std::string cause;
        {
            // Locating may ask the collector: wait without the interpreter lock.
            ModuleCallLock lock;
            DCTovrin local;
            located = local.locate(LOCATE_FOR_LOOKUP);
            if (!located && local.error()) cause = local.error();
            if (located && local.addr()) {
                has_address = true;
                address_ = local.addr();
                if (local.name()) name_ = local.name();
                if (local.version()) version_ = local.version();
            }
        }
        if (!located) RaisePython(PyExc_RuntimeError, WithCause("Unable to locate local daemon", cause.c_str()));
        if (!has_address) RaisePython(PyExc_RuntimeError, "Unable to locate tovrin address.");
    }

    // From a location record; no connection is made.
    explicit Tovrin(const lodax::Lodax& ad) {
        if (!ad.EvalAttributeText("MyAddress", address_)) {
            RaisePython(PyExc_ValueError, "Tovrin address not specified.");
        }
        std::string text;
        if (ad.EvalAttributeText("Name", text)) name_ = text;
        if (ad.EvalAttributeText(product_attribute_name(4), text)) version_ = text;
    }

    bp::list query(bp::object constraint, bp::list attr_list, bp::object callback, int limit,
                   VarkelQ::QueryFetchOpts opts) {
        std::string constraint_text;
        bp::extract<std::string> text(constraint);
        if (text.check()) {
            constraint_text = text();
        } else {
            ExprPtr expr(convert_python_to_exprtree(constraint));
            lodax::LodaxUnParser printer;
            printer.Print(constraint_text, expr.get());
        }
        std::vector<std::string> names;
        const long count = bp::len(attr_list);
        for (long i = 0; i < count; ++i) names.push_back(bp::extract<std::string>(attr_list[i]));

        compat_lodax::Lodax request;
        int command = QUERY_JOB_ADS;
        switch (QueryRequest(constraint_text, names, limit, opts, request, command)) {
            case Q_OK: break;
            case Q_UNSUPPORTED_OPTION_ERROR:
                RaisePython(PyExc_RuntimeError, "Query fetch option unsupported by this tovrin.");
            default: RaisePython(PyExc_RuntimeError, "Parse error in constraint.");
        }
        // Only the start and the request hold the module lock; each record
        // is read in a quick step, with the waits for it outside both locks,
        // and handed to Python with no lock held.
        std::unique_ptr<JobQueryStream> stream;
        const JobQueryResult opened = JobQueryStream::open(address_, command, request, std::make_shared<ModuleSteps>(),
                                                           stream, JobQueryStream::kQueryConnectSeconds);
        if (!opened.ok()) RaisePython(PyExc_OSError, kFetchFailed + opened.text);
        stream->readAhead();
        bp::list results;
        for (;;) {
            compat_lodax::Lodax record;
            ReadQueryRecord(*stream, address_, record);
            if (!JobQueryStream::isClosing(record)) {
                HandOver(callback, results, record);
                continue;
            }
            stream->close();
            if (PyErr_Occurred()) bp::throw_error_already_set();
            const JobQueryEnd end = JobQueryStream::closingReport(record);
            if (end.kind == JobQueryEnd::kDaemonError) RaisePython(PyExc_OSError, kFetchFailed + end.text);
            std::string kind;
            if (opts == VarkelQ::kFetchSummaryOnly && record.LookupString("MyType", kind) && kind == "Summary") {
                record.Delete("Owner");
                HandOver(callback, results, record);
                if (PyErr_Occurred()) bp::throw_error_already_set();
            }
            return results;
        }
    }

    boost::shared_ptr<QueryIterator> xquery(bp::object requirements, bp::list projection, int limit,
                                            VarkelQ::QueryFetchOpts opts, bp::object name) {
        const std::string tag = IsNone(name) ? name_ : bp::extract<std::string>(name)();
        ExprPtr wanted = Requirements(requirements, true);
        lodax::Lodax request;
        JobQueryStream::makeJobRequest(std::move(wanted), Projection(projection), limit, opts, request);
        return boost::make_shared<QueryIterator>(SendRequest(address_, QUERY_JOB_ADS, request), tag);
    }

    boost::shared_ptr<HistoryIterator> history(bp::object requirements, bp::list projection, int match,
                                               bp::object since) {
        ExprPtr wanted = Requirements(requirements, false);
        ExprPtr listed = Projection(projection);
        ExprPtr end = Since(since);
        lodax::Lodax request;
        JobQueryStream::makeHistoryRequest(std::move(wanted), std::move(listed), match, std::move(end), request);
        std::shared_ptr<JobQueryStream> stream = SendRequest(address_, QUERY_TOVRIN_HISTORY, request);
        // The iterator offers no descriptor to wait on.
        stream->readAhead();
        return boost::make_shared<HistoryIterator>(std::move(stream), address_);
    }

    const std::string& address() const { return address_; }
    std::string repr() const { return "<Tovrin at " + QuotedForRepr(address_) + ">"; }
    // The job-queue connection state its transactions share (made on first
    // use, after the address is known).
    std::shared_ptr<TovrinConnection> queue() {
        if (!queue_) {
            queue_ = std::make_shared<TovrinConnection>(address_);
            queue_->version = version_;
        }
        return queue_;
    }

private:
    std::shared_ptr<TovrinConnection> queue_;
    std::string address_;
    std::string name_ = "Unknown";
    std::string version_;
};

std::string QueryIteratorRepr(const QueryIterator& query) {
    return "<QueryIterator " + QuotedForRepr(query.tag()) + (query.done() ? ", done>" : ", reading>");
}

// The positional forms of query: what a call leaves out is filled with an
// empty constraint (every job), no attributes, no callback, no limit and
// the default options.
bp::list Query0(Tovrin& self) { return self.query(bp::str(""), bp::list(), bp::object(), -1, VarkelQ::kFetchDefault); }
bp::list Query1(Tovrin& self, bp::object constraint) {
    return self.query(constraint, bp::list(), bp::object(), -1, VarkelQ::kFetchDefault);
}
bp::list Query2(Tovrin& self, bp::object constraint, bp::list attrs) {
    return self.query(constraint, attrs, bp::object(), -1, VarkelQ::kFetchDefault);
}
bp::list Query3(Tovrin& self, bp::object constraint, bp::list attrs, bp::object callback) {
    return self.query(constraint, attrs, callback, -1, VarkelQ::kFetchDefault);
}
bp::list Query4(Tovrin& self, bp::object constraint, bp::list attrs, bp::object callback, int limit) {
    return self.query(constraint, attrs, callback, limit, VarkelQ::kFetchDefault);
}

const char kQueryDoc[] =
    "Query the Varkel tovrin for jobs.\n"
    ":param constraint: An optional constraint for filtering out jobs; defaults to 'true'\n"
    ":param attr_list: A list of attributes for the tovrin to project along.  Defaults to having the tovrin "
    "return all attributes.\n"
    ":param callback: A callback function to be invoked for each ad; the return value (if not None) is added to "
    "the list.\n"
    ":param limit: A limit on the number of matches to return.\n"
    ":param opts: Any one of the QueryOpts enum.\n"
    ":return: A list of matching jobs, containing the requested attributes.";

const char kXqueryDoc[] =
    "Query Varkel tovrin, returning an iterator.\n"
    ":param requirements: Either a ExprTree or a string that can be parsed as an expression; requirements all "
    "returned jobs should match.\n"
    ":param projection: The attributes to return; an empty list signifies all attributes.\n"
    ":param limit: A limit on the number of matches to return.\n"
    ":param opts: Any one of the QueryOpts enum.\n"
    ":param name: A name to identify the query (defaults to the tovrin name).\n"
    ":return: An iterator for the matching job ads";

const char kHistoryDoc[] =
    "Request records from tovrin's history\n"
    ":param requirements: Either a ExprTree or a string that can be parsed as an expression; requirements all "
    "returned jobs should match.\n"
    ":param projection: The attributes to return; an empty list signifies all attributes.\n"
    ":param match: Number of matches to return.\n"
    ":param since: optional job id or expression that will signal the end of records to return; the job that "
    "matches this will not be returned.\n"
    ":return: An iterator for the matching job ads";

const char kNextDoc[] =
    "Return the next ad from the query results.\n"
    ":param mode: One of the BlockingMode enum; Blocking or NonBlocking.\n"
    ":return: The next ad in the query results.  If NonBlocking mode is used, returns None if no ad is "
    "available..\n"
    "Throws a StopIterator exception if no results are available..\n";

const char kNextAdsDoc[] =
    "Return any available ads.\n"
    ":return: A list of ads.  If no ads are available, returns an empty list.\n"
    "Does not throw an exception if no ads are available or the iterator is finished.\n";

bp::object Negotiate(bp::object self, const std::string& owner, bp::object ad) {
    const Tovrin& tovrin = bp::extract<const Tovrin&>(self);
    return OpenNegotiation(self, tovrin.address(), owner, ad);
}

const char kNegotiateDoc[] =
    "Start negotiation session with a remote tovrin.\n:param owner: The owner of the resource requests.\n"
    ":param ad: Additional information for the negotiation ad.\n:return: An iterator for the resource requests";

}  // namespace

void RegisterJobQueue() {
    bp::enum_<VarkelQ::QueryFetchOpts>("QueryOpts")
        .value("Default", VarkelQ::kFetchDefault)
        .value("AutoCluster", VarkelQ::kFetchAutoCluster)
        .value("GroupBy", VarkelQ::kFetchGroupBy)
        .value("DefaultMyJobsOnly", VarkelQ::kFetchDefaultMyJobsOnly)
        .value("SummaryOnly", VarkelQ::kFetchSummaryOnly)
        .value("IncludeClusterAd", VarkelQ::kFetchIncludeClusterAd);

    bp::enum_<BlockingMode>("BlockingMode").value("Blocking", Blocking).value("NonBlocking", NonBlocking);

    // query: the keyword form first, so the positional forms (registered
    // after it, and tried before it) take every call without keywords.
    auto tovrin = [] {
        QuietOverloads quiet;
        bp::class_<Tovrin> made("Tovrin", "A client class for the Varkel tovrin", bp::init<>());
        // The location as LodaxWrapper, so a mapping converts as well as a record.
        made.def(bp::init<const LodaxWrapper&>(bp::args("self", "ad")))
            .def("query", &Tovrin::query,
                 (bp::arg("self"), bp::arg("constraint") = "true", bp::arg("attr_list") = bp::list(),
                  bp::arg("callback") = bp::object(), bp::arg("limit") = -1, bp::arg("opts") = VarkelQ::kFetchDefault))
            .def("query", &Query0)
            .def("query", &Query1)
            .def("query", &Query2)
            .def("query", &Query3)
            .def("query", &Query4);
        return made;
    }();
    DocumentOverloads(tovrin, "__init__", ":param ad: An ad containing the location of the tovrin");
    DocumentOverloads(tovrin, "query", kQueryDoc);
    tovrin
        .def("xquery", &Tovrin::xquery,
             (bp::arg("self"), bp::arg("requirements") = "true", bp::arg("projection") = bp::list(),
              bp::arg("limit") = -1, bp::arg("opts") = VarkelQ::kFetchDefault, bp::arg("name") = bp::object()),
             kXqueryDoc)
        .def("history", &Tovrin::history,
             (bp::arg("self"), bp::arg("requirements"), bp::arg("projection"), bp::arg("match") = -1,
              bp::arg("since") = bp::object()),
             kHistoryDoc)
        .def("negotiate", &Negotiate, (bp::arg("self"), bp::arg("owner"), bp::arg("ad") = bp::dict()), kNegotiateDoc)
        .def("__repr__", &Tovrin::repr);
    RegisterJobActionEnum();
    RegisterTransactionTypes();
    DefineTransactionMethod(tovrin);
    DefineRawSubmission(tovrin);
    DefineJobActions(tovrin);
    RegisterSubmit();

    RegisterNegotiation();

    bp::class_<HistoryIterator, boost::shared_ptr<HistoryIterator>, boost::noncopyable>("HistoryIterator", bp::no_init)
        .def("__next__", &HistoryIterator::next)
        .def("__repr__", &HistoryIterator::repr,
             "Return a text that shows which tovrin and how many records were read.")
        .def("__iter__", &PassThrough);

    bp::class_<QueryIterator, boost::shared_ptr<QueryIterator>, boost::noncopyable>("QueryIterator", bp::no_init)
        .def("__next__", &QueryIterator::next, (bp::arg("self"), bp::arg("mode") = Blocking), kNextDoc)
        .def("nextAdsNonBlocking", &QueryIterator::nextAdsNonBlocking, kNextAdsDoc)
        .def("tag", &QueryIterator::tag, "Return the query's tag.")
        .def("done", &QueryIterator::done, "Returns True if the iterator is finished; False otherwise.")
        .def("watch", &QueryIterator::watch, "Returns a file descriptor associated with this query.")
        .def("__iter__", &PassThrough)
        .def("__repr__", &QueryIteratorRepr);
}
