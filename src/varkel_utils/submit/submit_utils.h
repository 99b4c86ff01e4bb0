// The submit engine: one submit description held as a macro set with the
// engine's default macros and live variables, the typed lookups of its
// keys with usage counting, errors and warnings, and the building of job
// records from it: a base record shared by the jobs of a submission, then
// one record per job written by a fixed sequence of keyword steps, each
// job's record keeping only what differs from the record it is chained to.
//
// Invariants:
// - Every text of the description and of the default macros lives in the
//   set's pool; the five live buffers (Node, Cluster, Process, Row, Step)
//   are 24-byte pool texts that the default rows point at, so writing a
//   buffer changes what $(Cluster) and its kin expand to without a parse.
//   SubmitHash::clear re-creates them.
// - Once abortCode is non-zero it stays so until a new engine is made:
//   every lookup answers nothing, every keyword step returns at once and
//   every job-record build answers null.
// - The proc record and its DeltaLodax belong to the engine; the cluster
//   record (setClusterRecord) is the caller's and is never deleted here.
// - A programming error (a live key that cannot be created, a write with a
//   null name or value, the initial directory used before it was settled)
//   is a fatal assertion; anything a description, a configuration value or
//   a file can cause fails the build with an error on the engine's stack.
// - Not safe for concurrent use: one thread drives an engine at a time.
//   The six platform macros are process-wide, filled once under a lock.
#ifndef VARKEL_UTILS_SUBMIT_SUBMIT_UTILS_H
#define VARKEL_UTILS_SUBMIT_SUBMIT_UTILS_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lodax/expr_tree.h"
#include "lodax/operation.h"
#include "lodax/value.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/strings/mystring.h"

class ArgumentList;
class ErrorStack;
class MacroStream;
class QueueStatement;
class StringList;
class VersionStamp;
struct ParamDefault;

// Source ids that SubmitHash::initialize gives the first four sources.
const int SUBMIT_SOURCE_DETECTED = 0;  // "<Detected>"
const int SUBMIT_SOURCE_DEFAULT = 1;   // "<Default>"
const int SUBMIT_SOURCE_ARGUMENT = 2;  // "<Argument>"
const int SUBMIT_SOURCE_LIVE = 3;      // "<Live>"

// The engine's macro-set options: metadata kept, values equal to their
// default stored, submit mode (use CATEGORY : NAME finds $CATEGORY.NAME).
const unsigned SUBMIT_MACRO_SET_OPTIONS = MACRO_SET_KEEP_META | MACRO_SET_STORE_DEFAULTS | MACRO_SET_SUBMIT;

// Bytes of each live buffer: any 32-bit number and the node markers fit.
const int SUBMIT_LIVE_BUFFER_SIZE = 24;
const int SUBMIT_DEFAULT_ROW_COUNT = 24;

// The markers the Node buffer holds while a parallel or MPI job is built;
// the file checks read them as node 0.
extern const char kSubmitParallelNodeMarker[];  // "#pArAlLeLnOdE#"
extern const char kSubmitMpiNodeMarker[];       // "#MpInOdE#"

// Whether a job's files are transferred (ShouldTransferFiles) and when its
// output comes back (WhenToTransferOutput), as their name tables number them.
const int kShouldTransferNull = 0;
const int kShouldTransferNo = 1;
const int kShouldTransferYes = 2;
const int kShouldTransferIfNeeded = 3;
const int kOutputNone = 0;
const int kOutputOnExit = 1;
const int kOutputOnExitOrEvict = 2;
// The number a ShouldTransferFiles name stands for (any case); -1 for an
// unknown name or null.
int should_transfer_value(const char* text);

// File roles of the file checks and of the check callback.
enum SubmitFileRole {
    SFR_STDOUT = 1,
    SFR_STDERR = 2,
    SFR_INPUT = 3,
    SFR_VM_INPUT = 4,
    SFR_EXECUTABLE = 5,
    SFR_PSEUDO_EXECUTABLE = 6,
    SFR_LOG = 7,
    SFR_OUTPUT = 8,
};

// Open flags given with a role, in the library's _O_ numbering (mapped to
// the system's flags at the open).
const int SUBMIT_OPEN_READ = 0;     // read only
const int SUBMIT_OPEN_WRITE = 769;  // write, create, truncate
const int SUBMIT_OPEN_APPEND = 8;   // append (event logs)

// The universe numbers the engine itself tests.
const int kUniverseStandard = 1;
const int kUniverseVanilla = 5;
const int kUniverseScheduler = 7;
const int kUniverseMpi = 8;
const int kUniverseGrid = 9;
const int kUniverseJava = 10;
const int kUniverseParallel = 11;
const int kUniverseLocal = 12;
const int kUniverseVm = 13;

class SubmitHash;

// Called for every file a keyword step checks: (argument, engine, role,
// full path, open flags).
typedef int (*SubmitFileCheckCallback)(void* argument, SubmitHash* engine, int role, const char* path, int flags);

// The handle through which keyword steps write a job's attributes: an
// attribute equal to what the record's chained parent already holds is
// removed from the record instead of stored again.  It never owns the
// record.
class DeltaLodax {
public:
    explicit DeltaLodax(compat_lodax::Lodax* record) : record_(record) {}
    virtual ~DeltaLodax() = default;
    DeltaLodax(const DeltaLodax&) = delete;
    DeltaLodax& operator=(const DeltaLodax&) = delete;

    compat_lodax::Lodax* record() const { return record_; }

    // A null text stands for undefined.
    bool assignString(const char* name, const char* text);
    bool assignReal(const char* name, double value);
    bool assignInt(const char* name, long long value);
    bool assignBool(const char* name, bool value);
    // Takes ownership of expr (deleted when it equals the parent's).
    bool insertExpr(const char* name, lodax::ExprTree* expr);
    // The same with a copy of expr, made only when the parent's differs.
    bool insertCopy(const char* name, const lodax::ExprTree& expr);

    // The chained parent's (or its parents') expression of the name, seen
    // through a cache envelope, when it is of that node kind; else null.
    lodax::ExprTree* parentExpr(const char* name, lodax::ExprTree::NodeKindCode kind) const;
    // The parent's literal value of the name when it has that type.
    const lodax::Value* parentLiteral(const char* name, lodax::Value::ValueType type) const;
    // Whether a write since the last clearShowedParent left the parent's
    // value showing (it equalled the parent's, and the record's own went).
    void clearShowedParent() { showed_parent_ = false; }
    bool showedParent() const { return showed_parent_; }

private:
    // The same for a record with a chained parent.
    lodax::ExprTree* parentExprOf(const std::string& name, lodax::ExprTree::NodeKindCode kind) const;
    const lodax::Value* parentLiteralOf(const std::string& name, lodax::Value::ValueType type) const;
    // Drops the record's own attribute so the parent's shows through.
    bool showParent(const std::string& name);

    compat_lodax::Lodax* record_;
    bool showed_parent_ = false;
};

class SubmitHash {
public:
    SubmitHash();
    ~SubmitHash();
    SubmitHash(const SubmitHash&) = delete;
    SubmitHash& operator=(const SubmitHash&) = delete;

    // ------------------------------------------------------------ life cycle
    void initialize();
    void clear();
    void setupMacroDefaults();
    // Takes a {text, flags} record and a zero-filled buffer of size bytes
    // from the pool, copies the old text in and re-points every default row
    // that pointed at old; returns the new record.
    ParamDefault* allocateLiveDefault(const ParamDefault* old, int size);

    // ------------------------------------------------------------ values
    void setParam(const char* name, const char* value);
    void setArgVariable(const char* name, const char* value);
    // Points the key's value at the caller's text (the key is made when
    // absent); the caller keeps the text alive until clearLiveVariable.
    void setLiveVariable(const char* name, const char* text, bool mark_used);
    MacroItem* clearLiveVariable(const char* name);
    int incrementUseCount(const char* name);
    void addSource(const char* name, MacroSource& source);
    void setSubmitFileName(const char* name, MacroSource& source);

    // ------------------------------------------------------------ lookups
    // Malloc'd expansion of name (else alias); null when absent, empty or
    // while abortCode is set.
    char* expandedValue(const char* name, const char* alias = nullptr);
    bool expandedValueInto(const char* name, const char* alias, std::string& out);
    MyString expandedValueAsMyString(const char* name, const char* alias = nullptr);
    bool boolValue(const char* name, const char* alias, bool default_value, bool* present = nullptr);
    bool longValueIfPresent(const char* name, const char* alias, long long& value, bool int_range);
    int intValue(const char* name, const char* alias, int default_value);
    // param_get_string(name) as the keyword steps read it for every job:
    // kept until the configuration changes, unless reading it read a live
    // value or a function of changing result.
    char* configValue(const char* name);
    // param_get_int(name, default_value) as the keyword steps read it for
    // every job, kept as configValue keeps a text (only while the key is set).
    int configInt(const char* name, int default_value);
    // The description's own keys (no default rows) that accept, in the
    // macro set's sorted iteration order.
    // Kept by the engine: valid until the next call with the same filter.
    const std::vector<std::string>& submitKeys(bool (*accept)(const char* key));
    // The request_<tag> keys other than the built-in requests.
    std::vector<std::string> customRequestKeys();

    // ------------------------------------------------------------ reports
    void addError(FILE* out, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void addWarning(FILE* out, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void warnUnusedVariables(FILE* out, const char* application);
    void dumpTo(FILE* out, unsigned iterate_options);
    void toText(std::string& out, unsigned iterate_options);

    // ------------------------------------------------------------ records
    int buildBaseRecord(int64_t submit_time, const char* owner);
    compat_lodax::Lodax* buildJobRecord(const JobIdPair& id, int item_index, int step, bool interactive, bool remote,
                                        SubmitFileCheckCallback callback, void* callback_argument);
    bool foldJobIntoBase(int cluster, compat_lodax::Lodax* record);
    // Held by a caller that builds a batch of jobs with none of its own
    // code (no Python iterator, no file-check callback) between them: the
    // directory read for the batch's first job serves every job of it, as
    // one queue statement's jobs start from one directory.  A job given a
    // file-check callback still reads it for itself, and a job after it
    // reads it again.  Not nested.
    class DirectoryForBatch {
    public:
        explicit DirectoryForBatch(SubmitHash& engine);
        ~DirectoryForBatch();
        DirectoryForBatch(const DirectoryForBatch&) = delete;
        DirectoryForBatch& operator=(const DirectoryForBatch&) = delete;

    private:
        SubmitHash& engine_;
    };
    int setClusterRecord(compat_lodax::Lodax* record);
    void deleteJobRecord();

    // ------------------------------------------------------------ writers
    int writeJobExpr(const char* name, const char* text, const char* label = nullptr);
    bool writeJobString(const char* name, const char* value);
    bool writeJobReal(const char* name, double value);
    bool writeJobInt(const char* name, long long value);
    bool writeJobBool(const char* name, bool value);

    // ------------------------------------------------------------ shared checks
    int checkStreamFile(int role, const char* value, int flags, MyString& file, bool& transfer, bool& stream);
    int resolveInitialDir();
    int applyInitialDir();
    int universeFromText(const char* text) const;
    // Any of the cron and deferral attributes in the job record (a read
    // of the record as jobHas notes it).
    bool hasDeferralAttrs();

    // ------------------------------------------------------------ paths and files
    const char* fullPath(const char* name, bool use_initial_dir);
    // The process's current directory; false when it cannot be read.
    // While a job is built it is read once for the whole job.
    bool submitCwd(MyString& out);
    const char* jobIwd() const;
    int checkOpen(int role, const char* name, int flags);
    int checkNetworkPath(MyString& path);
    int64_t diskUsageKb(const char* name);
    int checkInputFileList(StringList& files, int64_t& accumulated_kb);
    void addInputTransferFile(const char* name, int64_t& accumulated_kb);

    // ------------------------------------------------------------ keyword steps
    // Each returns at once with abortCode when it is set; 0 on success.
    int applyUniverse();
    int applyExecutable();
    int applyHostCounts();
    int applyDescription();
    int applyMachineCount();
    int applyHold();
    int applyPriority();
    int applyNiceUser();
    int applyMaxJobRetirementTime();
    int applyEnvironment();
    int applyNotification();
    int applyWantRemoteIO();
    int applyNotifyUser();
    int applyEmailAttributes();
    int applyRemoteInitialDir();
    int applyExitRequirements();
    int applyOutputDestination();
    int applyWantGracefulRemoval();
    int applyJobMaxVacateTime();
    int applyUserLogs();
    int applyCoreSize();
    int applyRank();
    int applyStdin();
    int applyStdout();
    int applyStderr();
    int applyFileRemaps();
    int applyFetchFiles();
    int applyCompressFiles();
    int applyAppendFiles();
    int applyLocalFiles();
    int applyEncryptExecuteDir();
    int applyToolDaemon();
    int applyFileTransfer();
    int applyRunAsOwner();
    int applyLoadProfile();
    int applyFileEncryption();
    int applyImageSize();
    int applyCustomRequests();
    int applySimpleExpressions();
    int applyCronTab();
    int applyDeferral();
    int applyExitPolicy();
    int applyRequirements();
    int applyJobLease();
    int applyRemoteAttributes();
    int applyJobMachineAttrs();
    int applyPeriodicHold();
    int applyPeriodicRemove();
    int applyNoopJob();
    int applyLeaveInQueue();
    int applyArguments();
    int applyGridResource();
    int applyProxy();
    int applyMatchListLength();
    int applyDagNodeName();
    int applyTessanJobId();
    int applyJarFiles();
    int applyJavaVMArgs();
    int applyParallelScripts();
    int applyConcurrencyLimits();
    int applyAccountingGroup();
    int applyVM();
    int applySubmitEventNotes();
    int applySubmitEventUserNotes();
    int applyStackSize();
    int expandTransferInput();
    int applySubmitAttrs();
    // Appends the vm job's machine clauses to `clauses` (vm universe only;
    // 0 elsewhere), writing FileSystemDomain when a shared file system is
    // needed and the record has none.
    int addVmRequirementClauses(std::string& clauses, bool checkpoint, bool networking, const char* networking_type,
                                bool hardware_vt, bool needs_shared_fs);

    // ------------------------------------------------------------ QUEUE statement and digest
    // (submit_queue.cpp, submit_digest.cpp)  Negative codes carry errmsg.
    int parseUpToQueueLine(MacroStream& stream, std::string& errmsg, char** queue_line);
    int parseFileUpToQueueLine(FILE* fp, MacroSource& source, std::string& errmsg, char** queue_line);
    int parseFile(FILE* fp, MacroSource& source, std::string& errmsg, SubmitLineHandler callback, void* argument);
    int parseStream(MacroStream& stream, std::string& errmsg, SubmitLineHandler callback, void* argument);
    int parseQueueLine(const char* arguments, QueueStatement& queue, std::string& errmsg);
    int loadInlineQueueItems(MacroStream& stream, QueueStatement& queue, std::string& errmsg);
    int loadQueueItems(QueueStatement& queue, bool allow_stdin, std::string& errmsg);
    // Appends the digest to out and answers its text; null (an error on
    // the engine, abortCode set) when a value cannot be expanded.
    const char* buildFactoryDigest(std::string& out, int32_t cluster_id, StringList& loop_variables,
                                   int keep_environment);

    // The step table, in the order the record builder runs it, with
    // whether a logged run of the step may be replayed for a later job.
    typedef int (SubmitHash::*KeywordStep)();
    struct KeywordStepRow {
        KeywordStep step;
        bool replayable;
    };
    static const KeywordStepRow kKeywordSteps[];
    static const int kKeywordStepCount;  // 67

    // Whether keyword steps may be replayed for later jobs (on unless
    // turned off; the tests build the same jobs both ways to compare).
    void setStepReplay(bool on) { step_replay_ = on; }

    // ------------------------------------------------------------ access
    MacroSet& macroSet() { return macros_; }
    MacroEvalContext& lookupContext() { return context_; }
    ErrorStack* errorStack() const { return macros_.errors; }
    // The submit keyword (or its alias, as the description spells it) that
    // was read last before the first error: the one a user should look at.
    // Empty when no error was reported or none had been read.
    const std::string& failedKeyword() const { return failed_keyword_; }
    compat_lodax::Lodax& baseRecord() { return base_record_; }
    int baseRecordCluster() const { return base_cluster_; }
    compat_lodax::Lodax* procRecord() const { return proc_record_; }
    DeltaLodax* jobDelta() const { return job_delta_; }
    compat_lodax::Lodax* clusterRecord() const { return cluster_record_; }
    const JobIdPair& jobId() const { return job_id_; }
    // The current text of a live buffer.
    const char* liveNode() const { return live_node_; }

private:
    // The steps of the longer keyword steps, with the state they share.
    class FileTransferSteps;
    class RequirementsSteps;
    void insertValue(const char* name, const char* value, int source_id, uint8_t use_mask);
    void setLiveBuffers(int cluster, int proc, int item_index, int step);
    void addMessage(FILE* out, int32_t code, const char* prefix, const char* format, va_list args);

    // The fields, in the engine's own order.
    MacroSet macros_;
    MacroEvalContext context_;
    compat_lodax::Lodax base_record_;
    compat_lodax::Lodax* cluster_record_ = nullptr;
    compat_lodax::Lodax* proc_record_ = nullptr;
    DeltaLodax* job_delta_ = nullptr;
    JobIdPair job_id_{0, 0};

public:
    // ------------------------------------------------------------ state the keyword steps share
    int64_t submitTime = 0;
    MyString ownerName;
    int abortCode = 0;

private:
    int base_cluster_ = 0;

public:
    bool skipFileOpenTests = true;
    bool isInteractive = false;
    bool isRemoteSubmit = false;
    SubmitFileCheckCallback fileCheckCallback = nullptr;
    // What applyExecutable found for the caller's check of the executable
    // (the executable as given only while there is a check).
    int executableRole_ = 0;
    bool executableTransfer_ = false;
    std::string executableGiven_;
    void* fileCheckArgument = nullptr;

private:
    // The five live buffers, pool texts the default rows point at.
    char* live_node_ = nullptr;
    char* live_cluster_ = nullptr;
    char* live_process_ = nullptr;
    char* live_row_ = nullptr;
    char* live_step_ = nullptr;

public:
    int jobUniverse = 0;
    bool JobIwdInitialized = false;
    bool isDockerJob = false;
    bool skipFileChecks = false;
    bool warnedDiskRequirement = false;
    bool warnedMemoryRequirement = false;
    bool warnedLeaseDuration = false;
    bool warnedNotifyUser = false;
    int64_t executableSizeKb = 0;
    int64_t transferInputSizeKb = 0;
    char* toolDaemonCmd = nullptr;
    char* toolDaemonInput = nullptr;
    char* runAsOwnerCredHost = nullptr;
    MyString lastRequirements;
    MyString JobIwd;
    MyString gridType;
    MyString vmType;
    MyString fullPathScratch;
    MyString targetVersion;
    MyString myProxyPassword;
    AttrNameSet stringRequestNames;
    AttrNameSet submitAttrNames;

private:
    // The expansion of a (name, alias) lookup whose value no job changes
    // (see expandedValue): the lookup's texts, which of them was found, and
    // the expansion ("" for none).
    struct KeptState {
        uint32_t value_generation;
        uint32_t generation;
        int size;
        const MacroDefaults* defaults;
        const char* local_name;
        const char* subsys;
        uint8_t without_default;
        bool operator==(const KeptState& o) const {
            return value_generation == o.value_generation && generation == o.generation && size == o.size &&
                   defaults == o.defaults && local_name == o.local_name && subsys == o.subsys &&
                   without_default == o.without_default;
        }
    };
    struct KeptExpansion {
        const char* name_pointer = nullptr;
        const char* alias_pointer = nullptr;
        bool valid = false;
        KeptState state{};
        std::string name;
        std::string alias;
        bool has_alias = false;
        // Both texts lie in read-only memory: the pointers alone name them.
        bool fixed_texts = false;
        int found = 0;  // 0 neither, 1 the name, 2 the alias
        std::string text;
    };
    KeptExpansion* keptExpansion(const char* name, const char* alias);
    KeptExpansion* takeKeptSlot(KeptExpansion& slot, const char* name, const char* alias);
    static bool is_fixed_text(const char* text);
    char* lookUpAndExpand(const char* name, const char* alias, int& found, bool& failed);
    char* expandRaw(const char* raw);
    bool expandPlainReferences(const char* text, std::string& out);
    // The text expandPlainReferences builds, kept for its room.
    std::string plain_expansion_;
    const char* expandedText(const char* name, const char* alias, MallocText& owned);
    char* expandAndKeep(KeptExpansion* kept, const KeptState& state, const char* name, const char* alias);
    void markLive(MacroItem* item);
    static const int kKeptExpansionBits = 10;
    static const size_t kKeptExpansionSlots = size_t{1} << kKeptExpansionBits;
    static const size_t kKeptExpansionProbes = 8;
    // The set's state the kept expansions were made under.
    KeptState keptState() const;

    std::vector<KeptExpansion> kept_expansions_;
    struct KeptConfig {
        const char* name_pointer = nullptr;
        std::string name;
        uint64_t change_count = 0;  // 0: not kept
        bool present = false;
        std::string text;
    };
    struct KeptConfigInt {
        const char* name_pointer;
        std::string name;
        int default_value;
        uint64_t change_count;
        int value;
    };
    std::vector<KeptConfigInt> kept_config_ints_;
    static const int kKeptConfigBits = 7;
    std::vector<KeptConfig> kept_config_;
    // Texts writeJobExpr parsed, by a hash of the text (the latest one of
    // each slot kept).
    struct ParsedText {
        std::string text;
        std::unique_ptr<lodax::ExprTree> tree;
    };
    static const size_t kParsedTextSlots = 256;
    const lodax::ExprTree* parsedText(const char* text);
    std::vector<ParsedText> parsed_texts_;
    std::vector<std::string> sortedSubmitKeys(bool (*accept)(const char* key));
    struct KeptKeys {
        bool (*accept)(const char* key) = nullptr;
        KeptState state{};
        std::vector<std::string> keys;
    };
    // A deque: a filter's keys stay where they are while another's join.
    std::deque<KeptKeys> kept_keys_;
    // Whether the job record's attribute evaluates on its own to a number
    // not above the limit; the answers of steady expressions are kept
    // (submit_requirements.cpp).
    bool evaluatesToAtMost(const char* name, double limit);
    bool boundAnswer(const char* name, double limit, bool& steady);
    struct KeptBound {
        std::string name;
        double limit = 0;
        uint64_t change_count = 0;
        bool old_rules = false;
        long long step_limit = 0;
        std::unique_ptr<lodax::ExprTree> expr;
        bool answer = false;
    };
    std::vector<KeptBound> kept_bounds_;
    // The job record as the steps of the replayable set read it
    // (submit_replay.cpp): while a step's run is logged, each read is
    // noted with its answer, and a replay of the step reads each again
    // first (the step runs when any answer differs).
    bool jobHas(const char* name);
    bool jobBool(const char* name, bool& value);
    bool jobString(const char* name, std::string& value);
    struct RecordRead {
        enum Kind : uint8_t { kPresent, kBool, kString, kAtMost };
        Kind kind = kPresent;
        std::string name;
        double limit = 0;     // kAtMost
        bool answer = false;  // found (kPresent, kBool, kString), else evaluatesToAtMost's answer
        bool value = false;   // kBool
        std::string text;     // kString
        // The answer was the base record's, whose change count stood at
        // base_count, and no other attribute can change it: a literal, or
        // a steady bound under these evaluation rules and step limit.
        bool via_base = false;
        uint32_t base_count = 0;
        bool old_rules = false;
        long long step_limit = 0;
    };
    RecordRead* noteRecordRead(RecordRead::Kind kind, const char* name);
    bool answeredByBase(const std::string& name) const;
    void noteBaseAnswer(RecordRead& read, bool fixed_by_expression);
    bool recordReadHolds(const RecordRead& read);
    // The engine fields the requirements step reads besides those of
    // ReplayInputs.
    struct RequirementsFields {
        bool docker = false;
        bool warned_disk = false;
        bool warned_memory = false;
        bool has_owner_host = false;
        std::string owner_host;
        AttrNameSet string_requests;
    };
    void keepRequirementsFields(RequirementsFields& fields) const;
    bool requirementsFieldsHold(const RequirementsFields& fields) const;
    std::string cwd_;
    bool cwd_read_ = false;
    // Set only while buildJobRecord runs (see CwdForOneJob there).
    bool cwd_kept_ = false;
    // Set while a DirectoryForBatch is held.
    bool cwd_for_batch_ = false;

    // What context_.cwd points at, so a later change of JobIwd cannot leave
    // the context pointing at a freed text.
    std::string context_cwd_;
    // The keyword read last: last_keyword_fixed_ when it is a text of the
    // engine's read-only segment (see KeptExpansion::fixed_texts), else
    // the copy in last_keyword_read_.
    void noteKeywordRead(const char* keyword, bool fixed);
    std::string last_keyword_read_;
    const char* last_keyword_fixed_ = nullptr;
    std::string failed_keyword_;

    // Keyword steps replayed for later jobs (submit_replay.cpp).  A step of
    // the replayable set reads nothing but the engine's kept lookups, kept
    // configuration values, the few fields of ReplayInputs (the
    // requirements step also RequirementsFields) and the job record
    // through the noted reads, and writes only through the writers; when
    // one of its runs read only kept answers, reported nothing and wrote
    // through the writers, its writes are logged, and a later job whose
    // set, configuration, inputs and record reads are the same gets the
    // same writer calls instead of the step.
    struct ReplayInputs {
        int universe;
        bool remote;
        bool interactive;
        bool warned_lease;
        bool warned_notify;
        bool skip_file_checks;
        uint32_t target_generation;
        bool first_proc;  // the job's proc number is below 1
        int64_t submit_time;
        int64_t executable_kb;
        int64_t transfer_input_kb;
        bool file_check;  // the caller checks the executable (applyHostCounts)
        bool operator==(const ReplayInputs& o) const {
            return universe == o.universe && remote == o.remote && interactive == o.interactive &&
                   file_check == o.file_check && warned_lease == o.warned_lease && warned_notify == o.warned_notify &&
                   skip_file_checks == o.skip_file_checks && target_generation == o.target_generation &&
                   first_proc == o.first_proc && submit_time == o.submit_time && executable_kb == o.executable_kb &&
                   transfer_input_kb == o.transfer_input_kb;
        }
    };
    struct LoggedWrite {
        enum Kind : uint8_t { kString, kInt, kReal, kBool, kExpr };
        Kind kind;
        std::string name;
        std::string text;  // kString, and kExpr's text for its error
        long long number = 0;
        double real = 0;
        std::unique_ptr<lodax::ExprTree> tree;  // kExpr
        // Learnt at a replay: the write equalled the base record's value
        // while the base record's change count stood at base_count.
        bool equals_base = false;
        uint32_t base_count = 0;
    };
    struct StepLog {
        bool replayable = false;  // the step is of the replayable set
        bool valid = false;
        KeptState state{};
        uint64_t config_count = 0;
        ReplayInputs inputs{};
        std::vector<LoggedWrite> writes;
        // The keyword the step read last (see noteKeywordRead), when it read one.
        // The readings' epoch at which state, config_count and inputs were
        // last found equal to the readings (0: not since the run).
        uint64_t matched_epoch = 0;
        bool notes_keyword = false;
        const char* keyword_fixed = nullptr;
        std::string keyword_read;
        // The job record's reads, in the order the run made them.
        std::vector<RecordRead> reads;
        // Every read was answered by the base record at one change count
        // (base_count), the bounds under one set of evaluation rules.
        bool reads_via_base = false;
        uint32_t base_count = 0;
        bool old_rules = false;
        long long step_limit = 0;
        // The requirements step: the fields it reads, and the text it
        // leaves in lastRequirements.
        bool requirements = false;
        RequirementsFields fields;
        std::string last_requirements;
        // The proxy step: the grid type and the proxy password it reads
        // (it keeps the password from the description when there is none).
        bool proxy = false;
        std::string grid_type;
        std::string proxy_password;
        // The file-transfer step: whether a tool daemon's command or input
        // was kept on the engine (their files join the inputs).
        bool file_transfer = false;
        bool tool_daemon_files = false;
    };
    bool logStillHolds(const StepLog& log);
    bool proxyFieldsHold(const StepLog& log) const;
    static void noteReadsViaBase(StepLog& log);
    bool readsStillViaBase(const StepLog& log) const;
    bool hasToolDaemonFiles() const { return toolDaemonCmd != nullptr || toolDaemonInput != nullptr; }
    static bool is_replayable_step(int index);
    ReplayInputs replayInputs() const;
    void runKeywordStep(int index);
    void refreshReadings();
    bool readingsMatch(StepLog& log);
    void recordKeywordStep(int index, StepLog& log);
    void replayKeywordStep(StepLog& log);
    void replayWrite(LoggedWrite& write);
    void callWriter(const LoggedWrite& write);
    LoggedWrite* logWrite(LoggedWrite::Kind kind, const char* name);
    std::vector<StepLog> step_logs_;
    StepLog* recording_ = nullptr;
    // The set's state, the configuration's change count and the inputs as
    // last read (see runKeywordStep).
    struct Readings {
        bool known = false;
        KeptState state{};
        uint64_t config_count = 0;
        ReplayInputs inputs{};
        // Moved whenever a reading differs from the one before: a log found
        // equal to the readings in this epoch is equal to them still.
        uint64_t epoch = 0;
    };
    Readings readings_;
    uint64_t readings_epochs_ = 0;
    bool step_replay_ = true;
    // Moved when a job begins with another targetVersion than the job before.
    void noteTargetVersion();
    MyString last_target_version_;
    uint32_t target_generation_ = 0;
    // Moved by every lookup or configuration read whose answer was not
    // kept, every read of the directory, a path or a file (fullPath,
    // submitCwd, checkOpen, diskUsageKb, a drive's network path), every
    // message reported and every keyword noted as read.
    uint32_t unkept_reads_ = 0;
    uint32_t outside_reads_ = 0;
    // A step read what no replay may take for unchanged (the job record).
    void noteOutsideRead() { ++outside_reads_; }
    uint32_t messages_added_ = 0;
    uint32_t keyword_notes_ = 0;
};

// The process-wide platform macros (ARCH, OPSYS, OPSYSANDVER,
// OPSYSMAJORVER, OPSYSVER, SPOOL), read from the configuration by the
// first SubmitHash::initialize of the process and never again.
void load_platform_macros();
// Forgets them, so the next initialize reads the configuration again (tests).
void reset_platform_macros();

// Ordering of names: the toupper forms of the bytes, a proper prefix first.
bool toupper_less(char x, char y);
bool nocase_less(const std::string& a, const std::string& b);

// ---------------------------------------------------------------- record building helpers

// Integers WindowsMajorVersion, WindowsMinorVersion, WindowsBuildNumber,
// and from the extended query the service pack and product type; nothing
// (logged) when the version cannot be had.
void publish_windows_version(lodax::Lodax& record);
// Vanilla, MPI, Java, parallel and VM jobs transfer their files.
bool universe_transfers_files(int universe);

// ---------------------------------------------------------------- path and text helpers

// After the first character, runs of '/' and '\' become their first one.
void collapse_separators(MyString& path);
// The path exists and is a directory.
bool path_is_directory_by_attributes(const char* path);
// "<number>[.<fraction>] [K|M|G|T][B]" in whole units of `unit` bytes,
// rounded up; false for anything else.
bool parse_size_with_units(const char* text, int64_t& result, int64_t unit);
// When text parses to an operation that binds more loosely than kind, it
// becomes the parenthesised form; false when it does not parse.
bool parenthesize_for_operator(std::string& text, lodax::Operation::OpKind kind);
// request_cpus, request_disk, request_memory, request_cpu (any case).
bool is_builtin_request(const char* key);
// Trims in place and drops one pair of enclosing double quotes.
char* trim_and_unquote(char* text);
// The quote-stripping rule of paths and kernel parameters: every quote
// character of the run at the start and of the run at the end becomes a
// blank, then white space is trimmed from both ends (the value is trimmed
// first, so blanks before a quote do not hide it).
void strip_quote_runs(std::string& text);
// Every ','-separated entry has from min to max ':'-separated fields.
bool check_colon_fields(const char* text, int min_fields, int max_fields);

// ---------------------------------------------------------------- argument and environment syntax

// Whether arguments or an environment go to the job queue in V1 form: when
// they were given in V1, or when the queue (target_version, a version
// marker text; empty for this build's own) is older than 6.7.15, which
// reads no V2 form.
bool submit_wants_v1_syntax(const MyString& target_version, bool input_was_v1);
// The version stamp of a target version text (empty: this build's own),
// kept per thread for the last text asked about: valid until the next call.
const VersionStamp& submit_target_stamp(const MyString& target_version);
// Giving a V1 keyword and its V2 twin together needs allow_key true; false
// (an error on the engine, abortCode set) when it is not.
bool check_both_argument_syntaxes(SubmitHash& hash, const char* v1_key, const char* v2_key, const char* allow_key,
                                  bool v1_given, bool v2_given);
// Parses arguments the way the arguments keyword reads them: the quoted
// V2 text when given, else the V1 (or quoted V2) text; input_was_v1 tells
// which syntax the V1 keyword used.  False with error on a parse failure.
bool parse_submit_arguments(const char* v1_text, const char* v2_text, ArgumentList& arguments, MyString& error,
                            bool& input_was_v1);

#endif
