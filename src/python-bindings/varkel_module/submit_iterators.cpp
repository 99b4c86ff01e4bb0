// Submit.jobs, Submit.procs and Submit.itemdata: the job records queueing
// a description would make, built here without any daemon
// (SimulatedJobs, with an engine of its own, behind SubmitJobsIterator),
// and the items of a QUEUE statement (QueueItemsIterator).  Everything
// runs with the interpreter lock held; nothing takes the module lock.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/iteration.h"
#include "python-bindings/varkel_module/internal/item_steppers.h"
#include "python-bindings/varkel_module/simulated_jobs.h"
#include "python-bindings/varkel_module/submit_object.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/submit/submit_queue.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/version_stamp.h"

namespace bp = boost::python;

namespace {

// Sets Python's StopIteration and throws, so Boost.Python hands the pending error to the
// interpreter. Being noreturn, it lets the next() methods below use their record or item
// afterwards without another null check.
[[noreturn]] void StopIteration(const char* text) {
    PyErr_SetString(PyExc_StopIteration, text);
    throw bp::error_already_set();
}

// The QUEUE statement's items (inline ones from the description's text)
// into the stepper; RuntimeError with the engine's text when they cannot
// be read.
void LoadItems(Submit& submit, QueueArgsStepper& stepper) {
    std::string error;
    if (submit.ReadInlineItems([&](MacroStream& stream) { return stepper.loadItems(stream, error); }) != 0) {
        stepper.RaiseLoadFailure(error);
    }
}

// The fixed text, with the keyword that failed and what the engine recorded
// beside it as notes.
[[noreturn]] void RaiseEngineFailure(SubmitHash& engine, const char* text) {
    // The engine may have no error stack, so the cause can stay empty. Trailing newlines and
    // blanks are cut, and a cause made only of them counts as empty and adds no note.
    ErrorStack* errors = engine.errorStack();
    std::string cause = errors ? errors->joinedText(true) : "";
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    // The exception has to be set before the notes, since AddNoteToPending adds to the error that
    // is pending.
    PyErr_SetString(PyExc_RuntimeError, text);
    if (!engine.failedKeyword().empty()) AddNoteToPending("submit keyword " + engine.failedKeyword());
    if (!cause.empty()) AddNoteToPending(cause);
    bp::throw_error_already_set();
    // Boost.Python does not declare throw_error_already_set as noreturn, so this line keeps the
    // promise made in the signature.
    __builtin_unreachable();
}

}  // namespace

// Both steppers are built whichever source is used. Without a Python iterator, the iterator
// stepper gets count 0 and None, and the rest of the constructor sets up the argument stepper
// instead.
SimulatedJobs::SimulatedJobs(Submit& submit, const JobIdPair& first, int count, bp::object from, bool from_iterator,
                             int64_t qdate, const std::string& owner)
    : iterator_stepper_(engine_, first, from_iterator ? count : 0, from_iterator ? from : bp::object()),
      args_stepper_(engine_),
      items_from_args_(!from_iterator) {
    engine_.initialize();
    submit.CopyEntriesTo(engine_);
    engine_.targetVersion = submit.targetVersion.empty() ? kVarkelVersionMarker : submit.targetVersion.c_str();
    engine_.skipFileOpenTests = true;
    // The base record is built once, before any step, so the jobs of one object share a single
    // qdate and owner.
    engine_.buildBaseRecord(qdate, owner.c_str());
    // With a Python iterator the setup ends here: the description's QUEUE arguments are neither
    // parsed nor checked.
    if (!items_from_args_) return;
    const std::string qargs = submit.getQArgs();
    // Count matters here only when the description has no QUEUE arguments. Otherwise the arguments
    // decide how many jobs there are and count is not used.
    if (qargs.empty()) {
        args_stepper_.beginWithCount(first, count);
        return;
    }
    if (args_stepper_.beginWithArgs(first, qargs.c_str()) != 0) {
        RaisePython(PyExc_RuntimeError, "Invalid queue arguments");
    }
    LoadItems(submit, args_stepper_);
}

// Advances the stepper that the constructor chose, then has the engine build the record. A nullptr
// means only that the jobs have run out, because build() raises when a record cannot be made.
const compat_lodax::Lodax* SimulatedJobs::next(SteppedJob& job) {
    ItemStepper& stepper = items_from_args_ ? static_cast<ItemStepper&>(args_stepper_) : iterator_stepper_;
    const int stepped = stepper.step(job);
    if (stepped < 0) iterator_stepper_.raiseError();
    if (stepped == 0) return nullptr;
    // A cluster that starts past proc 0 gets its proc 0 built first, and that result is dropped.
    // Starting at 5.3, for example, builds 5.0 and then returns 5.3; starting at 5.0 builds one
    // record.
    if (job.first && job.id.proc >= 1) build(JobIdPair{job.id.cluster, 0}, job);
    return build(job.id, job);
}

long SimulatedJobs::BuildAll(const std::function<void(const compat_lodax::Lodax&, const SteppedJob&)>& each) {
    // The optional makes the batch directory conditional, yet keeps it alive until the function
    // returns or an exception leaves it.
    std::optional<SubmitHash::DirectoryForBatch> one_directory;
    if (items_from_args_ || !iterator_stepper_.HasIterator()) one_directory.emplace(engine_);
    // One SteppedJob is reused for all the steps, so a callback that needs its values later has to
    // copy them.
    SteppedJob job;
    long built = 0;
    while (const compat_lodax::Lodax* record = next(job)) {
        each(*record, job);
        ++built;
    }
    return built;
}

const compat_lodax::Lodax* SimulatedJobs::build(const JobIdPair& id, const SteppedJob& job) {
    const compat_lodax::Lodax* record =
        engine_.buildJobRecord(id, job.item_index, job.step, false, false, nullptr, nullptr);
    if (!record) RaiseEngineFailure(engine_, "Failed to get next job");
    return record;
}

namespace {

// The Python object behind Submit.jobs and Submit.procs. It owns its engine, has no member that
// refers to the Submit, and hands out each record as a separate LodaxWrapper.
class SubmitJobsIterator {
public:
    SubmitJobsIterator(Submit& submit, bool proc_records, const JobIdPair& first, int count, bp::object from,
                       bool from_iterator, int64_t qdate, const std::string& owner)
        : jobs_(submit, first, count, from, from_iterator, qdate, owner), proc_records_(proc_records) {}

    // The count and the last id change only after a record has been built, so a step that raises
    // leaves both as they were.
    boost::shared_ptr<LodaxWrapper> next() {
        SteppedJob job;
        const compat_lodax::Lodax* record = jobs_.next(job);
        if (!record) {
            done_ = true;
            StopIteration("All ads processed");
        }
        ++made_;
        last_ = job.id;
        auto made = boost::make_shared<LodaxWrapper>();
        // Jobs mode takes the whole chain for each record. Procs mode does so only for a record
        // marked first; a later one gets just what AbsorbRecord takes from the proc's record.
        if (!proc_records_ || job.first) {
            made->UpdateFromChain(*record);
        } else {
            made->AbsorbRecord(*record);
        }
        // These records are for showing: a secret stays out of them.
        remove_secret_attributes(*made);
        return made;
    }

    // Returns a copy of the engine's cluster record if there is one, else of its base record. A
    // base record whose cluster is still 0 belongs to no cluster yet, so that case raises
    // RuntimeError.
    boost::shared_ptr<LodaxWrapper> clusterad() {
        SubmitHash& engine = jobs_.engine();
        boost::shared_ptr<LodaxWrapper> made;
        if (const compat_lodax::Lodax* cluster = engine.clusterRecord()) {
            made = boost::make_shared<LodaxWrapper>(*cluster);
        } else {
            if (engine.baseRecordCluster() == 0) RaisePython(PyExc_RuntimeError, "No cluster ad");
            made = boost::make_shared<LodaxWrapper>(engine.baseRecord());
        }
        // Secrets are removed from the copy, so the engine's own record stays complete for the
        // jobs still to be built.
        remove_secret_attributes(*made);
        return made;
    }

    // Three proc records from 1.0 to 1.2, followed by the end, read "<SubmitJobsIterator of proc
    // records, 3 made, last 1.2, done>".
    std::string repr() const {
        std::string text = std::string("<SubmitJobsIterator of ") + (proc_records_ ? "proc" : "job") + " records, " +
                           std::to_string(made_) + " made";
        if (made_ > 0) text += ", last " + std::to_string(last_.cluster) + "." + std::to_string(last_.proc);
        return text + (done_ ? ", done>" : ">");
    }

private:
    SimulatedJobs jobs_;
    bool proc_records_;
    int made_ = 0;
    // Holds a real job id only once made_ is above 0, which is why repr() tests that first.
    JobIdPair last_;
    bool done_ = false;
};

// Checks the range before narrowing, so no id wraps: 2147483647 passes, while 2147483648 and -1
// raise RuntimeError.
int32_t JobIdPart(long long value) {
    if (value < 0 || value > INT_MAX) RaisePython(PyExc_RuntimeError, "Job id out of range");
    return static_cast<int32_t>(value);
}

boost::shared_ptr<SubmitJobsIterator> MakeJobs(Submit& self, bool proc_records, int count, bp::object from,
                                               long long clusterid, long long procid, long long qdate,
                                               const std::string& owner) {
    const JobIdPair first{JobIdPart(clusterid), JobIdPart(procid)};
    // The clock is read once per iterator, not once per job.
    if (qdate == 0) qdate = static_cast<long long>(time(nullptr));
    std::string name = owner;
    // An empty owner passes this check and is replaced by the login name below.
    if (name.find_first_of(" \t\n\r") != std::string::npos) {
        RaisePython(PyExc_ValueError, "Invalid characters in Owner");
    }
    if (name.empty()) {
        // The name is copied before the buffer is freed. A null login gives "unknown", and free
        // accepts null.
        char* login = my_username();
        name = login ? login : "unknown";
        free(login);
    }
    // Cluster 0 becomes 1 while the proc is kept, so clusterid 0 with procid 5 starts at 1.5.
    const JobIdPair start{first.cluster == 0 ? 1 : first.cluster, first.proc};
    // PyIter_Check accepts only an object that has __next__. A plain list does not pass, and the
    // items then come from the QUEUE arguments or count; iter(list) does pass.
    return boost::make_shared<SubmitJobsIterator>(self, proc_records, start, count, from, PyIter_Check(from.ptr()) != 0,
                                                  qdate, name);
}

// Holds a statement whose items MakeItems has already loaded. Each next() takes one off the front,
// so the list itself records the progress.
class QueueItemsIterator {
public:
    QueueStatement& statement() { return statement_; }

    bp::object next() {
        statement_.items.rewind();
        const char* first = statement_.items.next();
        if (!first) StopIteration("All items returned");
        // The text is copied before removeCurrent drops the entry it came from.
        std::string item = first;
        statement_.items.removeCurrent();
        const int names = statement_.variables.number();
        statement_.variables.rewind();
        // With no variables, or just one called Item in any letter case, the item is returned as a
        // plain string; otherwise as a dict keyed by variable name.
        if (names == 0 || (names == 1 && strcasecmp(statement_.variables.next(), "Item") == 0)) {
            return bp::str(item);
        }
        std::vector<const char*> values;
        // The split works on the local copy's buffer, so item must stay alive and unchanged until
        // values has been read.
        const int n = statement_.splitItem(&item[0], values);
        bp::dict out;
        int k = 0;
        // The test for Item may have moved the cursor past the first name, so it is rewound again.
        statement_.variables.rewind();
        while (const char* name = statement_.variables.next()) {
            // Names without a value get an empty string: with A, B, C and two values, C is "".
            // Values beyond the last name are dropped.
            out[name] = k < n ? values[static_cast<size_t>(k)] : "";
            ++k;
        }
        return out;
    }

    std::string repr() const {
        return "<QueueItemsIterator, " + std::to_string(statement_.items.number()) + " items left>";
    }

private:
    QueueStatement statement_;
};

boost::shared_ptr<QueueItemsIterator> MakeItems(Submit& self, const std::string& qargs) {
    std::string arguments = self.getQArgs();
    const bool given = !qargs.empty();
    // The caller may pass a whole queue statement or only its arguments; when the keyword is
    // recognised, the text after it is used.
    if (given) {
        const char* after = is_queue_statement(qargs.c_str());
        arguments = after ? after : qargs;
    }
    auto items = boost::make_shared<QueueItemsIterator>();
    QueueStatement& statement = items->statement();
    std::string error;
    if (self.parseQueueLine(arguments.c_str(), statement, error) != 0) RaisePython(PyExc_RuntimeError, error);
    // Inline items are read from the description's own text, which does not belong to a statement
    // passed in by the caller.
    if (given && statement.itemsSource == kQueueItemsFollow) {
        RaisePython(PyExc_RuntimeError, "inline items not available");
    }
    // A result of 1 from the inline loader passes the work on to loadQueueItems, whose result then
    // replaces it. Only a negative outcome is raised as an error.
    const int read = self.ReadInlineItems([&](MacroStream& stream) {
        int r = self.loadInlineQueueItems(stream, statement, error);
        if (r == 1) r = self.loadQueueItems(statement, false, error);
        return r;
    });
    if (read < 0) RaisePython(PyExc_RuntimeError, error);
    return items;
}

const char kJobsDoc[] =
    "Turn the current object into sequence of simulated job Lodaxes\n"
    ":param count: the queue count for each item in the from list, defaults to 1\n"
    ":param from: a iterator of strings or dictionaries containing the itemdata for each job e.g. 'queue in' or "
    "'queue from'\n"
    ":param clusterid: the value to use for ClusterId when making job ads, defaults to 1\n"
    ":param procid: the initial value for ProcId when making job ads, defaults to 0\n"
    ":param qdate: a UNIX timestamp value for the QDATE attribute of the jobs, 0 means use the current time.\n"
    ":param owner: a string value for the Owner attribute of the job\n"
    ":return: An iterator for the resulting job ads.  Throws a RuntimeError if valid job ads cannot be made\n";

const char kProcsDoc[] =
    "Turn the current object into sequence of simulate job proc Lodaxes. The first Lodax will be the cluster ad "
    "plus a ProcId attribute\n"
    ":param count: the queue count for each item in the from list, defaults to 1\n"
    ":param from: a iterator of strings or dictionaries containing the foreach data e.g. 'queue in' or 'queue "
    "from'\n"
    ":param clusterid: the value to use for ClusterId when making job ads, defaults to 1\n"
    ":param procid: the initial value for ProcId when making job ads, defaults to 0\n"
    ":param qdate: a UNIX timestamp value for the QDATE attribute of the jobs, 0 means use the current time.\n"
    ":param owner: a string value for the Owner attribute of the job\n"
    ":return: An iterator for the resulting job ads.  Throws a RuntimeError if valid job ads cannot be made\n";

const char kItemdataDoc[] =
    "Iterate the itemdata from the queue statement\n"
    ":param queue: a submit queue statement, or the arguments to a submit queue statement, defaults to QArgs\n"
    ":return: An iterator for the resulting items\n";

}  // namespace

void DefineSubmitIterators(bp::class_<Submit, boost::noncopyable>& cls) {
    bp::class_<SubmitJobsIterator, boost::shared_ptr<SubmitJobsIterator>, boost::noncopyable>("SubmitJobsIterator",
                                                                                              bp::no_init)
        .def("__next__", &SubmitJobsIterator::next, "return the next ad from Submit.jobs.")
        .def("__iter__", &IteratorSelf)
        .def("clusterad", &SubmitJobsIterator::clusterad, "return the Cluster ad that proc ads should be chained to")
        .def("__repr__", &SubmitJobsIterator::repr, "Return a text that shows which records and how many were made.");
    bp::class_<QueueItemsIterator, boost::shared_ptr<QueueItemsIterator>, boost::noncopyable>("QueueItemsIterator",
                                                                                              bp::no_init)
        .def("__next__", &QueueItemsIterator::next, "return the next item from a submit queue statement.")
        .def("__iter__", &IteratorSelf)
        .def("__repr__", &QueueItemsIterator::repr, "Return a text that shows how many items are left.");

    // The names must keep the order of the lambdas' parameters. As from is a reserved word in
    // Python, callers pass it by position or through ** with a dict.
    const auto keywords =
        (bp::arg("self"), bp::arg("count") = 0, bp::arg("from") = bp::object(), bp::arg("clusterid") = 1,
         bp::arg("procid") = 0, bp::arg("qdate") = 0, bp::arg("owner") = std::string());
    // The unary plus turns the lambda into a plain function pointer, from which Boost.Python can
    // deduce the signature.
    cls.def(
           "jobs",
           +[](Submit& self, int count, bp::object from, long long clusterid, long long procid, long long qdate,
               const std::string& owner) {
               return MakeJobs(self, false, count, from, clusterid, procid, qdate, owner);
           },
           keywords, kJobsDoc)
        .def(
            "procs",
            +[](Submit& self, int count, bp::object from, long long clusterid, long long procid, long long qdate,
                const std::string& owner) {
                return MakeJobs(self, true, count, from, clusterid, procid, qdate, owner);
            },
            keywords, kProcsDoc)
        .def("itemdata", &MakeItems, (bp::arg("self"), bp::arg("qargs") = std::string()), kItemdataDoc);
}
