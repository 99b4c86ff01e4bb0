// Job-record helpers; see job_record.h.
#include "varkel_utils/jobs/job_record.h"

#include <cstdlib>
#include <cstring>

#include "lodax/expr_tree.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "platform/clock_seam.h"
#include "varkel_utils/tables/enum_names.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/tables/product_attributes.h"
#include "varkel_utils/tables/signal_numbers.h"
#include "varkel_utils/tables/version_stamp.h"

namespace compat_lodax {

bool AssignIntByName(Lodax* record, const char* name, int value) {
    // The cast picks the long long form of InsertLiteral, as put_int does. A null record or name
    // answers false instead of being dereferenced.
    return record && name && record->InsertLiteral(name, static_cast<long long>(value));
}

bool AssignBoolByName(Lodax* record, const char* name, bool value) {
    return record && name && record->InsertLiteral(name, value);
}

}  // namespace compat_lodax

namespace {

// The parameter type of each helper fixes the kind of literal stored, so a 0 passed to put_int
// becomes an integer and a 0.0 passed to put_real a real. The results of the inserts are dropped.
void put_int(compat_lodax::Lodax* ad, const char* name, long long value) { ad->InsertLiteral(name, value); }
void put_real(compat_lodax::Lodax* ad, const char* name, double value) { ad->InsertLiteral(name, value); }
void put_bool(compat_lodax::Lodax* ad, const char* name, bool value) { ad->InsertLiteral(name, value); }

}  // namespace

// Builds a new record that the caller owns. The clock is read once, so QDate and
// EnteredCurrentStatus carry the same moment.
compat_lodax::Lodax* make_default_job_record(const char* owner, int universe, const char* command) {
    const int64_t now = clock_services().now();
    compat_lodax::Lodax* ad = new compat_lodax::Lodax();
    ad->SetOwnKind("Job");
    ad->SetTargetKind("Machine");

    ad->AssignValue("Owner", owner);  // null: the expression Undefined
    put_int(ad, "JobUniverse", universe);
    ad->AssignValue("Cmd", command);
    put_int(ad, "QDate", static_cast<int32_t>(now));
    put_int(ad, "CompletionDate", 0);
    for (const char* name : {"RemoteWallClockTime", "LocalUserCpu", "LocalSysCpu", "RemoteUserCpu", "RemoteSysCpu"}) {
        put_real(ad, name, 0.0);
    }
    put_int(ad, "CoreSize", -1);
    put_int(ad, "ExitStatus", 0);
    put_bool(ad, "ExitBySignal", false);
    for (const char* name : {"NumCkpts", "NumJobStarts", "NumJobCompletions", "NumRestarts", "NumSystemHolds",
                             "CommittedTime", "CumulativeSlotTime", "CommittedSlotTime", "TotalSuspensions",
                             "LastSuspensionTime", "CumulativeSuspensionTime", "CommittedSuspensionTime"}) {
        put_int(ad, name, 0);
    }
    ad->AssignValue("RootDir", "/");
    put_int(ad, "MinHosts", 1);
    put_int(ad, "MaxHosts", 1);
    put_int(ad, "CurrentHosts", 0);
    put_bool(ad, "WantRemoteSyscalls", false);
    put_bool(ad, "WantCheckpoint", false);
    put_bool(ad, "WantRemoteIO", true);
    put_int(ad, "JobStatus", 1);
    put_int(ad, "EnteredCurrentStatus", now);
    put_int(ad, "JobPrio", 0);
    put_bool(ad, "NiceUser", false);
    put_int(ad, "JobNotification", 0);
    put_int(ad, "ImageSize", 100);
    ad->AssignValue("Iwd", "/tmp");
    ad->AssignValue("In", "NUL");
    ad->AssignValue("Out", "NUL");
    ad->AssignValue("Err", "NUL");
    put_int(ad, "BufferSize", 524288);
    put_int(ad, "BufferBlockSize", 32768);
    ad->AssignValue("ShouldTransferFiles", should_transfer_files_name(2));
    ad->AssignValue("WhenToTransferOutput", transfer_output_when_name(1));
    put_bool(ad, "Requirements", true);
    for (const char* name : {"PeriodicHold", "PeriodicRemove", "PeriodicRelease", "OnExitHold"}) {
        put_bool(ad, name, false);
    }
    put_bool(ad, "OnExitRemove", true);
    ad->AssignValue("Args", "");
    put_bool(ad, "LeaveJobInQueue", false);
    // Stored as an expression, not as a string, so it follows later changes of the attributes it
    // names. Until MemoryUsage is defined it rounds ImageSize up to the next 1024: the default 100
    // gives 1, 2048 gives 2 and 2049 gives 3.
    ad->AssignExprText("RequestMemory",
                       "ifthenelse(MemoryUsage isnt undefined,MemoryUsage,( ImageSize + 1023 ) / 1024)");
    // Refers to DiskUsage by name, so the request is 1 with the value set next and changes along
    // with it.
    ad->AssignExprText("RequestDisk", "DiskUsage");
    put_int(ad, "DiskUsage", 1);
    put_int(ad, "RequestCpus", 1);
    put_bool(ad, "StreamOut", false);
    put_bool(ad, "StreamErr", false);
    ad->AssignValue(product_attribute_name(ATTR_PRODUCT_VERSION), kVarkelVersionMarker);
    ad->AssignValue(product_attribute_name(ATTR_PRODUCT_PLATFORM), kVarkelPlatformMarker);
    put_int(ad, "QDate", now);
    return ad;
}

// Accepts the signal as a number or as a name, trying the number first. A null record, or an
// attribute that is neither, gives -1; a name gives whatever signal_number_from_name answers.
int job_signal_from_record(const compat_lodax::Lodax* record, const char* attribute) {
    if (!record) return -1;
    int number = 0;
    if (record->LookupIntValue(attribute, number)) return number;
    MyString name;
    if (record->LookupString(attribute, name)) return signal_number_from_name(name.c_str());
    return -1;
}

int checkpoint_signal_from_record(const compat_lodax::Lodax* record) {
    return job_signal_from_record(record, "CheckpointSig");
}
int hold_kill_signal_from_record(const compat_lodax::Lodax* record) {
    return job_signal_from_record(record, "HoldKillSig");
}
int remove_kill_signal_from_record(const compat_lodax::Lodax* record) {
    return job_signal_from_record(record, "RemoveKillSig");
}
int kill_signal_from_record(const compat_lodax::Lodax* record) { return job_signal_from_record(record, "KillSig"); }

// Without a log attribute in the record the answer depends on the EVENT_LOG setting: if it is set,
// path becomes "/dev/null" and the answer is true; if not, the answer is false and path keeps its
// old value. Record and attribute may be null.
bool user_log_path_from_record(const compat_lodax::Lodax* record, MyString& path, const char* attribute) {
    MyString found;
    if (!(record && attribute && record->LookupString(attribute, found))) {
        char* global = param_get_string("EVENT_LOG");
        if (!global) return false;
        // Only the presence of the setting matters here, so its text is freed unread.
        free(global);
        found = "/dev/null";
    }
    MyString iwd;
    // A relative path is joined to the job's Iwd: "job.log" with Iwd "/home/a" becomes
    // "/home/a/job.log". Without an Iwd it is returned as it stands.
    if (!path_is_absolute(found.c_str()) && record && record->LookupString("Iwd", iwd)) {
        iwd += "/";
        iwd += found;
        found = iwd;
    }
    path = found;
    return true;
}

namespace {

// Dirty tracking of a record set as asked for one merge, and put back as it
// was when the merge ends.
class DirtyTrackingAs {
public:
    // The old state is saved in the initializer list, before set changes it. The record is
    // dereferenced at once, so callers check it for null first, and it must outlive this object.
    DirtyTrackingAs(compat_lodax::Lodax* record, bool on) : record_(record), saved_(record->DirtyTrackingOn()) {
        set(on);
    }
    ~DirtyTrackingAs() { set(saved_); }
    // A copy would restore the state a second time, possibly in the middle of another merge.
    DirtyTrackingAs(const DirtyTrackingAs&) = delete;
    DirtyTrackingAs& operator=(const DirtyTrackingAs&) = delete;

private:
    void set(bool on) {
        if (on) {
            record_->EnableDirtyTracking();
        } else {
            record_->DisableDirtyTracking();
        }
    }
    compat_lodax::Lodax* record_;
    bool saved_;
};

}  // namespace

namespace {

// Identical means printing the same line: what a reader of either record
// sees, not how the trees happen to be built.
bool same_printed_line(const compat_lodax::Lodax* target, const compat_lodax::Lodax* source, const char* name) {
    char* target_line = formatAttribute(target, name);
    char* source_line = formatAttribute(source, name);
    // If either record yields no line, the two count as different and the caller goes on to copy.
    // Both texts belong to this function, and free accepts a null one.
    bool same = target_line && source_line && strcmp(target_line, source_line) == 0;
    free(target_line);
    free(source_line);
    return same;
}

}  // namespace

// Copies the attributes of source, inherited ones included, into target. The source is not const
// because the loop moves its scan position. With overwrite false, whatever target already has
// stays, and skip_identical then makes no difference.
void merge_ad_attributes(compat_lodax::Lodax* target, compat_lodax::Lodax* source, bool overwrite, bool dirty_tracking,
                         bool skip_identical) {
    if (!target || !source) return;
    // Without the restart the loop would go on from wherever an earlier scan of source had
    // stopped.
    source->RestartNameScan();
    source->RestartAttributeScan();
    DirtyTrackingAs tracking(target, dirty_tracking);
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    while (source->NextAttribute(name, expr)) {
        // The scan also yields chained-parent attributes the source itself
        // overrides; copying those would replace the value the source has.
        if (source->Lookup(name) != expr) continue;
        lodax::ExprTree* existing = target->Lookup(name);
        if (!overwrite && existing) continue;
        // Inserting an equal value would still count as a change under dirty tracking, so it is
        // left out: merging A = 1 onto A = 1 touches nothing.
        if (skip_identical && existing && same_printed_line(target, source, name)) continue;
        // The source keeps its own tree, so target is given a separate copy.
        lodax::ExprTree* copy = expr->Copy();
        if (!copy) continue;
        target->InsertAttrText(name, copy);
    }
}

// Replaces values target already has and runs with dirty tracking off. It walks the tables
// directly instead of using the scan of source, which is why source can be const here.
void copy_ad_attributes(compat_lodax::Lodax* target, const compat_lodax::Lodax* source) {
    if (!target || !source) return;
    DirtyTrackingAs tracking(target, false);
    auto copy_from = [&](const lodax::Lodax& from, bool masked_by_source) {
        for (const auto& entry : from) {
            // Compares tree pointers, not values. If the parent has A = 1 and source has A = 2,
            // Lookup finds the tree of source, so the parent's entry is passed over and 2 stays.
            if (masked_by_source && source->Lookup(entry.first) != entry.second) continue;
            lodax::ExprTree* copy = entry.second->Copy();
            // A refused insert leaves the copy with this function, which must delete it.
            if (copy && !target->InsertExpr(entry.first, copy)) delete copy;
        }
    };
    copy_from(*source, false);
    // Only the direct parent is walked, and its entries are checked against source so that they
    // cannot undo the first pass.
    if (const lodax::Lodax* parent = source->ChainedParent()) copy_from(*parent, true);
}

void merge_changed_attributes(compat_lodax::Lodax* target, compat_lodax::Lodax* source) {
    // Overwrites, tracks and skips identical lines, so only attributes that are new or print
    // differently are inserted while tracking is on.
    merge_ad_attributes(target, source, true, true, true);
}

// Copies the named attributes over those of target and answers how many were inserted; null
// records give 0.
int merge_listed_attributes(compat_lodax::Lodax* target, const compat_lodax::Lodax* source, const AttrNameSet& names,
                            bool dirty_tracking) {
    if (!target || !source) return 0;
    DirtyTrackingAs tracking(target, dirty_tracking);
    int copied = 0;
    for (const std::string& name : names) {
        lodax::ExprTree* expr = source->Lookup(name);
        // A name that source lacks is passed over, and target keeps its own value for it. With
        // three names of which one is missing, the answer is at most 2.
        if (!expr) continue;
        lodax::ExprTree* copy = expr->Copy();
        if (!copy) continue;
        if (target->InsertAttrText(name.c_str(), copy)) ++copied;
    }
    return copied;
}
