// Submit.queue and Submit.queue_with_itemdata: a new cluster (or, for
// queue, more jobs of the transaction's current one), then either one job
// record per job (the direct path, every record sent without
// acknowledgement) or, when the description asks for late materialization
// and the daemon offers it, the cluster record, the item data and a digest
// from which the daemon makes the jobs (the factory path).  Also the
// submission calls of the Transaction and SubmitResult.
//
// Locking: cluster and proc creation, the first capabilities query, every
// record send, the item data and the factory are each one QueueOperation
// (queue_turn.h); engine builds hold LibraryGuard.  No Python runs inside
// either lock: the item rows come from a buffer the provider fills from
// the steppers (and so from a Python iterator) with the module lock let
// go, the connection's turn still held.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <string>

#include "lodax/lodax.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/item_steppers.h"
#include "python-bindings/varkel_module/internal/queue_turn.h"
#include "python-bindings/varkel_module/submit_object.h"
#include "python-bindings/varkel_module/internal/tovrin_connection.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/version_stamp.h"

namespace bp = boost::python;

// ---------------------------------------------------------------- the Transaction's submission calls

int ConnectionSentry::newCluster() {
    QueueOperation operation;
    cluster_ = QueueCreateCluster();
    proc_ = -1;
    return cluster_;
}

int ConnectionSentry::newProc() {
    QueueOperation operation;
    proc_ = QueueCreateProc(cluster_);
    return proc_;
}

const compat_lodax::Lodax& ConnectionSentry::capabilities() {
    if (!capabilities_fetched_) {
        capabilities_fetched_ = true;
        QueueOperation operation;
        compat_lodax::Lodax reply;
        if (QueueGetCapabilities(0, reply)) capabilities_ = reply;
    }
    return capabilities_;
}

std::string ConnectionSentry::owner() {
    std::string name;
    bool found = false;
    {
        // The lock puts the thread's session tag in force, and the open
        // connection's socket names the address as it was connected, so
        // the key is the one the connection's session was mapped under.
        QueueOperation operation;
        const ReliSock* sock = qmgmt_connection_socket();
        const char* connected = sock ? sock->connect_address() : nullptr;
        const std::string address = connected ? connected : tovrin_->address;
        std::string session;
        found = SecMan::mappedSession(SecMan::commandKey(address, QMGMT_WRITE_CMD), session) &&
                SecMan::sessionStringAttribute(session, "MyRemoteUserName", name);
    }
    if (found) return name.substr(0, name.find('@'));
    char* login = my_username();
    name = login ? login : "unknown";
    free(login);
    return name;
}

namespace {

// ---------------------------------------------------------------- SubmitResult

class SubmitResult {
public:
    SubmitResult(const lodax::Lodax& cluster_record, int cluster, int first_proc, int jobs)
        : record_(cluster_record), cluster_(cluster), first_proc_(first_proc), jobs_(jobs) {}

    int cluster() const { return cluster_; }
    int FirstProc() const { return first_proc_; }
    int NumProcs() const { return jobs_; }
    boost::shared_ptr<LodaxWrapper> clusterad() const { return boost::make_shared<LodaxWrapper>(record_); }
    std::string repr() const {
        return "SubmitResult(cluster=" + std::to_string(cluster_) + ", first_proc=" + std::to_string(first_proc_) +
               ", num_procs=" + std::to_string(jobs_) + ")";
    }
    std::string text() const {
        std::string out = "Submitted " + std::to_string(jobs_) + " jobs into cluster " + std::to_string(cluster_) +
                          "," + std::to_string(first_proc_) + " :\n";
        lodax::AttrNameSet names;
        collectAdAttrNames(names, record_, true);
        formatAdAttrs(out, record_, names);
        return out;
    }

private:
    lodax::Lodax record_;
    int cluster_;
    int first_proc_;
    int jobs_;
};

// ---------------------------------------------------------------- helpers

constexpr long long kNoMaterializeLimit = INT_MAX;

// The engine's error, naming in a note the keyword it was reading.
[[noreturn]] void RaiseSubmitError(SubmitHash& engine, const std::string& message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    if (!engine.failedKeyword().empty()) AddNoteToPending("submit keyword " + engine.failedKeyword());
    bp::throw_error_already_set();
    __builtin_unreachable();
}

// The engine's entries, newest first: code 0 becomes a UserWarning, any
// other code raises RuntimeError (older entries stay on the stack).
void ConvertErrors(SubmitHash& engine) {
    ErrorStack* errors = engine.errorStack();
    if (!errors) return;
    while (!errors->isEmpty()) {
        const int32_t code = errors->codeAt(0);
        std::string message = errors->messageAt(0) ? errors->messageAt(0) : "";
        if (!message.empty() && message.back() == '\n') message.pop_back();
        errors->pop();
        if (code != 0) RaiseSubmitError(engine, message);
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 0) < 0) bp::throw_error_already_set();
    }
}

ConnectionSentry& ActiveTransaction(bp::object txn) {
    if (!txn.is_none()) {
        bp::extract<ConnectionSentry&> sentry(txn);
        if (sentry.check() && sentry().transaction()) return sentry();
    }
    RaisePython(PyExc_RuntimeError, "Job queue attempt without active transaction");
}

void PrepareEngine(Submit& self, ConnectionSentry& txn) {
    self.skipFileOpenTests = param_get_bool_fast("SUBMIT_SKIP_FILECHECKS", true);
    self.targetVersion = txn.tovrinVersion().empty() ? kVarkelVersionMarker : txn.tovrinVersion().c_str();
}

// Late materialization: a limit or an idle count in the description, and
// a daemon whose capabilities say it materializes.
bool DecideLate(Submit& self, ConnectionSentry& txn, long long& max_materialize) {
    long long value = 0;
    if (self.longValueIfPresent("max_materialize", "JobMaterializeLimit", value, true)) {
        max_materialize = value;
    } else if (self.longValueIfPresent("max_idle", "JobMaterializeMaxIdle", value, true) ||
               self.longValueIfPresent("materialize_max_idle", "JobMaterializeMaxIdle", value, true)) {
        max_materialize = kNoMaterializeLimit;
    } else {
        return false;
    }
    bool late = false;
    return txn.capabilities().LookupBoolValue("LateMaterialize", late) && late;
}

// The late road only when the item rows carry every item value as it is:
// otherwise the jobs are queued directly, so that they get the values the
// description gives them, and the caller is told why its limit is not kept.
bool StaysLate(bool rows_carry_items) {
    if (rows_carry_items) return true;
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "an item value begins or ends with a blank, which item data cannot carry: the jobs are queued "
                     "at once instead of materialized late",
                     1) != 0) {
        bp::throw_error_already_set();
    }
    return false;
}

void BuildBase(Submit& self, ConnectionSentry& txn) {
    const std::string owner = txn.owner();
    int built = 0;
    {
        LibraryGuard guard;
        built = self.buildBaseRecord(static_cast<int64_t>(time(nullptr)), owner.c_str());
    }
    ConvertErrors(self);
    if (built != 0) RaisePython(PyExc_RuntimeError, "Failed to create a cluster ad");
}

int NewCluster(ConnectionSentry& txn) {
    const int cluster = txn.newCluster();
    if (cluster < 0) RaisePython(PyExc_RuntimeError, "Failed to create new cluster.");
    return cluster;
}

// The directory the submission is made from; "" when it cannot be told.
std::string SubmitDirectory() {
    char directory[4096];
    return getcwd(directory, sizeof directory) ? directory : "";
}

// Written so that it expands to the directory's own name, whatever
// references that name seems to hold.
void SetFactoryIwd(Submit& self) {
    const std::string directory = SubmitDirectory();
    if (!directory.empty()) self.setParam("FACTORY.Iwd", dollars_escaped(directory).c_str());
}

compat_lodax::Lodax* BuildJob(Submit& self, const JobIdPair& id, int item_index, int step) {
    compat_lodax::Lodax* record = nullptr;
    {
        LibraryGuard guard;
        record = self.buildJobRecord(id, item_index, step, false, false, nullptr, nullptr);
    }
    ConvertErrors(self);
    if (!record) RaisePython(PyExc_RuntimeError, "Failed to create new job ad");
    return record;
}

// The cluster's common attributes the job record is chained to.
const compat_lodax::Lodax* ClusterRecord(const compat_lodax::Lodax& job) {
    return static_cast<const compat_lodax::Lodax*>(job.ChainedParent());
}

// Job records go without acknowledgement; the test build of the module can
// ask for acknowledged sends, the base line the unacknowledged ones are
// measured against.
SetAttributeFlags record_send_flags = kSetAttributeNoAck;

int SendRecord(const JobIdPair& id, const compat_lodax::Lodax& record, ErrorStack* errors) {
    if (record.Lookup(kProxyPasswordAttribute)) RequireEncryptedQueueConnection();
    QueueOperation operation;
    return QueueSendJobRecord(id, record, record_send_flags, errors, "Submit");
}

void CheckSent(Submit& self, int sent) {
    ConvertErrors(self);
    if (sent < 0) RaisePython(PyExc_ValueError, "Failed to create send job attributes");
}

void RaiseStepError(ItemStepper& stepper) {
    if (auto* iterator = dynamic_cast<ItemIteratorStepper*>(&stepper)) iterator->raiseError();
    if (PyErr_Occurred()) bp::throw_error_already_set();
    RaisePython(PyExc_RuntimeError, "invalid iterator");
}

// No Python code of the caller's runs between two jobs of the call when no
// Python iterator gives the items and the records go to no list or to a
// plain one (a subclass's append may be Python code).
bool RunsNoCallerCode(ItemStepper& stepper, bp::object results) {
    auto* iterator = dynamic_cast<ItemIteratorStepper*>(&stepper);
    if (iterator != nullptr && iterator->HasIterator()) return false;
    return !PyList_Check(results.ptr()) || PyList_CheckExact(results.ptr());
}

// The direct path: each job's record, after the cluster record for the
// first job of the call.  The jobs of a call that runs no code of the
// caller's between them take the directory as the call began.  Answers
// the number of jobs sent.
int QueueDirect(Submit& self, ConnectionSentry& txn, ItemStepper& stepper, bp::object results) {
    const bool collect = PyList_Check(results.ptr());
    std::optional<SubmitHash::DirectoryForBatch> one_directory;
    if (RunsNoCallerCode(stepper, results)) one_directory.emplace(self);
    int jobs = 0;
    SteppedJob job;
    for (;;) {
        const int stepped = stepper.step(job);
        if (stepped < 0) RaiseStepError(stepper);
        if (stepped == 0) break;
        const int proc = txn.newProc();
        if (proc < 0) RaisePython(PyExc_RuntimeError, "Failed to create new proc ID.");
        if (proc != job.id.proc)
            RaisePython(PyExc_RuntimeError, "Internal error: newProc does not match iterator procid");
        compat_lodax::Lodax* record = BuildJob(self, job.id, job.item_index, job.step);
        const compat_lodax::Lodax* cluster_record = ClusterRecord(*record);
        int sent = 0;
        if (job.first && cluster_record) {
            sent = SendRecord(JobIdPair{job.id.cluster, -1}, *cluster_record, self.errorStack());
        }
        if (sent >= 0) sent = SendRecord(job.id, *record, self.errorStack());
        CheckSent(self, sent);
        ++jobs;
        if (collect) {
            auto complete = boost::make_shared<LodaxWrapper>();
            complete->AssignFromChain(*record);
            results.attr("append")(bp::object(complete));
        }
    }
    return jobs;
}

// Serves the item rows to the item-data send from a buffer of about one
// block, refilled from the stepper outside the operation's module lock.
class RowProvider {
public:
    RowProvider(ItemStepper& stepper, QueueOperation& operation) : stepper_(stepper), operation_(operation) {}

    static int next(void* data, std::string& line) { return static_cast<RowProvider*>(data)->take(line); }
    // The result of the stepper's sendRow that ended the rows.
    int ending() const { return ending_; }

private:
    int take(std::string& line) {
        if (rows_.empty() && ending_ > 0) operation_.Outside([this] { refill(); });
        if (rows_.empty()) return ending_ < 0 ? ending_ : 0;
        line.swap(rows_.front());
        rows_.pop_front();
        buffered_ -= line.size();
        return 1;
    }
    void refill() {
        try {
            std::string row;
            while (buffered_ < static_cast<size_t>(QMGMT_ITEM_BLOCK_SIZE)) {
                ending_ = stepper_.sendRow(row);
                if (ending_ <= 0) break;
                buffered_ += row.size();
                rows_.push_back(std::move(row));
            }
        } catch (const bp::error_already_set&) {
            ending_ = -1;  // the Python error stays pending
        }
    }

    ItemStepper& stepper_;
    QueueOperation& operation_;
    std::deque<std::string> rows_;
    size_t buffered_ = 0;
    int ending_ = 1;
};

// Sends the item rows; answers the rows the daemon kept, with its name
// for the items in `items_name`.  A send that failed part way leaves the
// request unended, so the connection can only be dropped: it is closed
// uncommitted before the error is raised.
int SendItemData(ConnectionSentry& txn, ItemStepper& stepper, int cluster, std::string& items_name) {
    char* name = nullptr;
    int kept = 0;
    int sent = -1;
    int ending = 0;
    {
        // One operation, rows and reply: the turn stays held while the
        // stepper runs Python.
        QueueOperation operation;
        RowProvider rows(stepper, operation);
        sent = QueueSendItemData(cluster, 0, &RowProvider::next, &rows, &name, &kept);
        ending = rows.ending();
    }
    if (name) items_name = name;
    free(name);
    if (sent < 0) txn.close_uncommitted();
    if (ending < 0) RaiseStepError(stepper);
    if (sent < 0 || kept < 1) RaisePython(PyExc_ValueError, "Failed to to send materialize itemdata");
    return kept;
}

void InstallFactory(int cluster, long long max_materialize, const std::string& digest) {
    int installed = 0;
    {
        QueueOperation operation;
        installed = QueueSetJobFactory(cluster, static_cast<int>(max_materialize), nullptr, digest.c_str());
    }
    if (installed < 0) RaisePython(PyExc_RuntimeError, "Failed to send job factory for max_materilize.");
}

std::string JoinedVariables(QueueStatement& statement) {
    char* joined = statement.variables.print_to_comma_string();
    std::string text = joined ? joined : "";
    free(joined);
    return text.empty() ? text : text + " ";
}

// The factory path up to the digest's Queue line: the prime step, the
// digest, the cluster record.  False when the job record has no cluster
// record (nothing was sent).
bool StartFactory(Submit& self, ItemStepper& stepper, int cluster, std::string& digest, bool& took_item) {
    SteppedJob job;
    took_item = false;
    if (!stepper.done()) {
        const int stepped = stepper.step(job);
        if (stepped < 0) RaiseStepError(stepper);
        took_item = stepped > 0 && stepper.TookItem();
    }
    {
        LibraryGuard guard;
        self.buildFactoryDigest(digest, cluster, stepper.statement().variables, 0);
    }
    if (strcasestr(digest.c_str(), kProxyPasswordAttribute)) RequireEncryptedQueueConnection();
    compat_lodax::Lodax* record = BuildJob(self, JobIdPair{cluster, 0}, 0, 0);
    const compat_lodax::Lodax* cluster_record = ClusterRecord(*record);
    if (!cluster_record) return false;
    // The first job's own attributes travel in the digest, not as a
    // record: they are judged as one all the same.
    CheckSent(self, queue_check_job_record(JobIdPair{cluster, 0}, *record, self.errorStack(), "Submit"));
    // Whoever makes the jobs resolves the digest's relative paths (a
    // per-job directory, say) against the cluster record's Iwd: the submit
    // directory, as the direct road does.  Each job's own directory comes
    // with the job made.
    const std::string directory = SubmitDirectory();
    if (!directory.empty() && cluster_record == &self.baseRecord()) {
        self.baseRecord().AssignValue("Iwd", directory.c_str());
    }
    CheckSent(self, SendRecord(JobIdPair{cluster, -1}, *cluster_record, self.errorStack()));
    return true;
}

void FinishSubmission(Submit& self, ConnectionSentry& txn) {
    if (param_get_bool("SUBMIT_SEND_RESCHEDULE", true, true, nullptr, nullptr, true)) txn.reschedule();
    self.warnUnusedVariables(stderr, "Submit object");
    ConvertErrors(self);
}

int Queue(Submit& self, bp::object txn_object, int count, bp::object results) {
    ConnectionSentry& txn = ActiveTransaction(txn_object);
    PrepareEngine(self, txn);
    long long max_materialize = kNoMaterializeLimit;
    int cluster = txn.cluster();
    QueueArgsStepper stepper(self);

    const bool append =
        self.baseRecord().size() > 0 && cluster > 0 && cluster == self.jobId().cluster && self.appendPermitted;
    if (append) {
        stepper.beginWithCount(JobIdPair{cluster, txn.proc() + 1}, count);
        QueueDirect(self, txn, stepper, results);
        FinishSubmission(self, txn);
        return cluster;
    }

    BuildBase(self, txn);
    bool late = DecideLate(self, txn, max_materialize);
    cluster = NewCluster(txn);
    const std::string qargs = self.getQArgs();
    if (!qargs.empty()) {
        if (stepper.beginWithArgs(JobIdPair{cluster, 0}, qargs.c_str()) != 0) {
            RaisePython(PyExc_RuntimeError, "Invalid QUEUE statement");
        }
        std::string error;
        if (self.ReadInlineItems([&](MacroStream& stream) { return stepper.loadItems(stream, error); }) != 0) {
            stepper.RaiseLoadFailure(error);
        }
    } else {
        stepper.beginWithCount(JobIdPair{cluster, 0}, count);
    }
    if (count != 0 && count != stepper.StepSize()) {
        RaisePython(PyExc_RuntimeError,
                    "count argument supplied to queue method conflicts with count in submit QUEUE statement");
    }
    late = late && StaysLate(stepper.RowsCarryItems());
    if (late) SetFactoryIwd(self);
    if (!late) {
        if (qargs.empty()) self.appendPermitted = true;
        QueueDirect(self, txn, stepper, results);
        FinishSubmission(self, txn);
        return cluster;
    }

    self.appendPermitted = false;
    std::string digest;
    bool took_item = false;
    if (!StartFactory(self, stepper, cluster, digest, took_item)) {
        RaisePython(PyExc_ValueError, "Failed to create send job attributes");
    }
    digest += "\nQueue " + std::to_string(stepper.StepSize()) + " ";
    int rows = 1;
    if (took_item) {
        std::string items_name;
        rows = SendItemData(txn, stepper, cluster, items_name);
        digest += JoinedVariables(stepper.statement());
        if (!items_name.empty()) digest += "from " + items_name;
    }
    digest += "\n";
    max_materialize = std::max(1LL, std::min(max_materialize, static_cast<long long>(stepper.StepSize()) * rows));
    InstallFactory(cluster, max_materialize, digest);
    FinishSubmission(self, txn);
    return cluster;
}

boost::shared_ptr<SubmitResult> QueueWithItemdata(Submit& self, bp::object txn_object, int count, bp::object from) {
    ConnectionSentry& txn = ActiveTransaction(txn_object);
    PrepareEngine(self, txn);
    long long max_materialize = kNoMaterializeLimit;
    int jobs = 0;
    BuildBase(self, txn);
    bool late = DecideLate(self, txn, max_materialize);
    if (late && PyIter_Check(from.ptr())) {
        // The items are judged before any is sent, and read again to send.
        const bp::object items(bp::handle<>(PySequence_List(from.ptr())));
        late = StaysLate(ItemIteratorStepper::RowsCarryItems(self, count, items));
        from = bp::object(bp::handle<>(PyObject_GetIter(items.ptr())));
    }
    const int cluster = NewCluster(txn);
    self.appendPermitted = false;
    if (late) SetFactoryIwd(self);
    ItemIteratorStepper stepper(self, JobIdPair{cluster, 0}, count, from);
    if (!late) {
        jobs = QueueDirect(self, txn, stepper, bp::object());
    } else {
        std::string digest;
        bool took_item = false;
        StartFactory(self, stepper, cluster, digest, took_item);
        int rows = 1;
        std::string items_name;
        if (stepper.HasIterator()) rows = SendItemData(txn, stepper, cluster, items_name);
        jobs = rows * stepper.statement().count;
        digest += "\nQueue ";
        if (count != 0) digest += std::to_string(count) + " ";
        digest += JoinedVariables(stepper.statement());
        if (!items_name.empty()) digest += "from " + items_name;
        digest += "\n";
        max_materialize = std::max(1LL, std::min(max_materialize, static_cast<long long>(jobs)));
        InstallFactory(cluster, max_materialize, digest);
    }
    FinishSubmission(self, txn);
    lodax::Lodax cluster_record;
    if (self.clusterRecord()) {
        cluster_record = *self.clusterRecord();
    } else if (self.baseRecordCluster() != 0) {
        cluster_record = self.baseRecord();
    }
    return boost::make_shared<SubmitResult>(cluster_record, cluster, 0, jobs);
}

const char kQueueDoc[] =
    "Submit the current object to the remote queue\n"
    ":param txn: An active transaction object\n"
    ":return: Cluster ID of submitted job(s).  Throws a RuntimeError if the submission fails\n";

const char kQueueWithItemdataDoc[] =
    "Submit the current object to the remote queue\n"
    ":param txn: An active transaction object\n"
    ":param count: a queue count for each item from the iterator, defaults to 1\n"
    ":param from: an iterator of strings or dictionaries containing the itemdata for each job e.g. 'queue in' or "
    "'queue from'\n"
    ":return: a SubmitResult class, containing cluster ID, cluster Lodax and range of Job ids Cluster ID of "
    "submitted job(s).  Throws a RuntimeError if the submission fails\n";

}  // namespace

void SetQueueRecordSendFlags(int flags) { record_send_flags = static_cast<SetAttributeFlags>(flags); }

void DefineSubmitQueueing(bp::class_<Submit, boost::noncopyable>& cls) {
    bp::class_<SubmitResult, boost::shared_ptr<SubmitResult>, boost::noncopyable>("SubmitResult", bp::no_init)
        .def("cluster", &SubmitResult::cluster, "return the clusterid from the submitted jobs")
        .def("clusterad", &SubmitResult::clusterad, "return the Cluster ad from the submitted jobs")
        .def("first_proc", &SubmitResult::FirstProc, "return the first ProcId from the submitted jobs")
        .def("num_procs", &SubmitResult::NumProcs, "return the number of submitted jobs")
        .def("__str__", &SubmitResult::text)
        .def("__repr__", &SubmitResult::repr);

    cls.def("queue", &Queue,
            (bp::arg("self"), bp::arg("txn"), bp::arg("count") = 0, bp::arg("ad_results") = bp::object()), kQueueDoc)
        .def("queue_with_itemdata", &QueueWithItemdata,
             (bp::arg("self"), bp::arg("txn"), bp::arg("count") = 0, bp::arg("from") = bp::object()),
             kQueueWithItemdataDoc);
}
