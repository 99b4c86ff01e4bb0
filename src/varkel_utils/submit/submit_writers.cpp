// What every keyword step shares: the delta rule, the attribute writers,
// the standard-stream and initial-directory checks, and the last step,
// which adds the configured and user-forced attributes and the job's id.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "platform/ascii_text.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/universe.h"

// ---------------------------------------------------------------- DeltaLodax

lodax::ExprTree* DeltaLodax::parentExpr(const char* name, lodax::ExprTree::NodeKindCode kind) const {
    // The null test has to come before parentExprOf, which takes a std::string: building one from
    // a null pointer is undefined behaviour.
    if (record_->ChainedParent() == nullptr || name == nullptr) return nullptr;
    return parentExprOf(name, kind);
}

// The result points into the parent's own literal, so it is borrowed and must not be kept past a
// change to the parent record.
const lodax::Value* DeltaLodax::parentLiteral(const char* name, lodax::Value::ValueType type) const {
    if (record_->ChainedParent() == nullptr || name == nullptr) return nullptr;
    return parentLiteralOf(name, type);
}

// The envelope is taken off before the kind is compared, so a wrapped literal in the parent still
// counts as a literal. A different kind gives null, just as a name the parent does not have.
lodax::ExprTree* DeltaLodax::parentExprOf(const std::string& name, lodax::ExprTree::NodeKindCode kind) const {
    lodax::Lodax* parent = record_->ChainedParent();
    if (parent == nullptr) return nullptr;
    lodax::ExprTree* expr = skip_expr_envelope(parent->Lookup(name));
    return expr != nullptr && expr->NodeKind() == kind ? expr : nullptr;
}

// The type must match exactly, with no conversion between numbers. If the parent holds the integer
// 1, asking for a real finds nothing, so assignReal(name, 1.0) writes its own value into the job's
// record.
const lodax::Value* DeltaLodax::parentLiteralOf(const std::string& name, lodax::Value::ValueType type) const {
    lodax::ExprTree* expr = parentExprOf(name, lodax::ExprTree::LITERAL_NODE);
    if (expr == nullptr) return nullptr;
    const lodax::Value& value = static_cast<lodax::Literal*>(expr)->GetValue();
    return value.GetType() == type ? &value : nullptr;
}

// Called once a writer has found the parent's value equal to the new one. Any value the record
// itself holds under this name would hide the parent's, so it is removed; an empty record has none
// to remove. The result is true so that writers can return it as their own success.
bool DeltaLodax::showParent(const std::string& name) {
    showed_parent_ = true;
    if (record_->size() != 0) record_->RemoveChainedDuplicate(name, false);
    return true;
}

// Each writer names the attribute once (the parent's lookup and the
// removal read the same text) when the record has a parent to compare with.
bool DeltaLodax::assignString(const char* name, const char* text) {
    if (record_->ChainedParent() != nullptr && name != nullptr) {
        const std::string key(name);
        // A null text stands for the undefined value here, so it is compared with an undefined
        // literal in the parent and not with a string.
        if (text == nullptr) {
            if (parentLiteralOf(key, lodax::Value::UNDEFINED_VALUE)) return showParent(key);
        } else if (const lodax::Value* parent = parentLiteralOf(key, lodax::Value::STRING_VALUE)) {
            std::string parent_text;
            // The comparison is case-sensitive: a parent's "Yes" does not cover "yes", which is
            // then written to the record.
            if (parent->IsStringValue(parent_text) && parent_text == text) return showParent(key);
        }
    }
    return record_->AssignValue(name, text);
}

bool DeltaLodax::assignReal(const char* name, double value) {
    if (record_->ChainedParent() != nullptr && name != nullptr) {
        const std::string key(name);
        if (const lodax::Value* parent = parentLiteralOf(key, lodax::Value::REAL_VALUE)) {
            double parent_value = 0;
            // Equality is exact, without a tolerance: 0.1 + 0.2 is written even when the parent
            // holds 0.3. A NaN on either side counts as different, so the value is written.
            if (parent->IsRealValue(parent_value) && !std::isnan(parent_value) && !std::isnan(value) &&
                parent_value == value) {
                return showParent(key);
            }
        }
    }
    return record_->AssignValue(name, value);
}

bool DeltaLodax::assignInt(const char* name, long long value) {
    if (record_->ChainedParent() != nullptr && name != nullptr) {
        const std::string key(name);
        if (const lodax::Value* parent = parentLiteralOf(key, lodax::Value::INTEGER_VALUE)) {
            long long parent_value = 0;
            // With 5 in the parent, writing 5 leaves the job's record without an entry of its own,
            // while writing 6 adds one that overrides the parent.
            if (parent->IsIntegerValue(parent_value) && parent_value == value) return showParent(key);
        }
    }
    return record_->AssignValue(name, value);
}

bool DeltaLodax::assignBool(const char* name, bool value) {
    if (record_->ChainedParent() != nullptr && name != nullptr) {
        const std::string key(name);
        // Only a boolean literal can match; a parent holding the integer 1 does not cover true.
        if (const lodax::Value* parent = parentLiteralOf(key, lodax::Value::BOOLEAN_VALUE)) {
            bool parent_value = false;
            if (parent->IsBooleanValue(parent_value) && parent_value == value) return showParent(key);
        }
    }
    return record_->AssignValue(name, value);
}

// Takes ownership of expr on every path: it is deleted on failure or when the parent already has
// an equal tree, and otherwise belongs to the record. The caller must not touch it afterwards.
bool DeltaLodax::insertExpr(const char* name, lodax::ExprTree* expr) {
    if (name == nullptr || expr == nullptr) {
        delete expr;
        return false;
    }
    const std::string key(name);
    // This points into expr itself, so expr may be deleted only after the comparison below. What
    // gets inserted is the whole expr, envelope included.
    const lodax::ExprTree* bare = skip_expr_envelope(expr);
    lodax::ExprTree* parent = parentExprOf(key, bare->NodeKind());
    if (parent != nullptr && parent->StructurallyEqual(bare)) {
        delete expr;
        return showParent(key);
    }
    if (!record_->InsertExpr(key, expr)) {
        delete expr;
        return false;
    }
    return true;
}

// Unlike insertExpr, this leaves expr with the caller. The tree is copied only after the
// comparison with the parent fails, so an attribute the cluster already has costs no copy.
bool DeltaLodax::insertCopy(const char* name, const lodax::ExprTree& expr) {
    if (name == nullptr) return false;
    const std::string key(name);
    const lodax::ExprTree* bare = skip_expr_envelope(&expr);
    lodax::ExprTree* parent = parentExprOf(key, bare->NodeKind());
    if (parent != nullptr && parent->StructurallyEqual(bare)) return showParent(key);
    lodax::ExprTree* copy = expr.Copy();
    if (copy == nullptr) return false;
    // A refused insertion leaves the copy with this method, which has to free it.
    if (!record_->InsertExpr(key, copy)) {
        delete copy;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- writers

// The same few texts are written for every job (a policy, a default
// requirement): each is parsed once and its tree copied into the records.
const lodax::ExprTree* SubmitHash::parsedText(const char* text) {
    // A 32-bit FNV-1a hash of the text picks the slot; the unsigned arithmetic wraps by design.
    uint32_t hash = 2166136261u;
    for (const char* p = text; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    if (parsed_texts_.empty()) parsed_texts_.resize(kParsedTextSlots);
    // The mask works as a remainder only while kParsedTextSlots is a power of two; with 64 slots,
    // for example, it would keep the low six bits.
    ParsedText& slot = parsed_texts_[hash & (kParsedTextSlots - 1)];
    // Different texts can share a slot, so the text itself is compared too. A newcomer replaces
    // the old entry and frees its tree, which means a returned pointer holds only until the next
    // call and callers must copy what they keep.
    if (slot.tree && slot.text == text) return slot.tree.get();
    lodax::ExprTree* tree = nullptr;
    // A text that does not parse leaves the slot as it was, so the failure is not remembered and
    // the text is parsed again next time.
    if (ParseLodaxExpr(text, tree) != 0 || tree == nullptr) {
        delete tree;
        return nullptr;
    }
    slot.text = text;
    slot.tree.reset(tree);
    return tree;
}

// Returns 0 on success and 1 on failure, with abortCode set. A null text is reported as a parse
// error.
int SubmitHash::writeJobExpr(const char* name, const char* text, const char* label) {
    VARKEL_ASSERT_AS(job_delta_ != nullptr, "jobDelta");
    const lodax::ExprTree* tree = text != nullptr ? parsedText(text) : nullptr;
    if (tree == nullptr) {
        addError(stderr, "Parse error in expression: \n\t%s = %s\n\t", name, text ? text : "");
        if (errorStack() == nullptr) std::fprintf(stderr, "Error in %s\n", label ? label : "submit file");
        abortCode = 1;
        return 1;
    }
    if (recording_ != nullptr) {
        LoggedWrite* write = logWrite(LoggedWrite::kExpr, name);
        write->text = text;
        // The log needs a copy of its own, because the tree in the parsed-text slot can be
        // replaced by a later text.
        write->tree.reset(tree->Copy());
        if (!write->tree) ++unkept_reads_;  // nothing to replay from
    }
    if (!job_delta_->insertCopy(name, *tree)) {
        addError(stderr, "Unable to insert expression: %s = %s\n", name, text);
        abortCode = 1;
        return 1;
    }
    return 0;
}

// Returns true on success, the reverse of writeJobExpr. Since value may not be null, an attribute
// cannot be made undefined through this method.
bool SubmitHash::writeJobString(const char* name, const char* value) {
    VARKEL_ASSERT_AS(name != nullptr, "attr");
    VARKEL_ASSERT_AS(value != nullptr, "val");
    VARKEL_ASSERT_AS(job_delta_ != nullptr, "jobDelta");
    if (recording_ != nullptr) logWrite(LoggedWrite::kString, name)->text = value;
    if (!job_delta_->assignString(name, value)) {
        addError(stderr, "Unable to insert expression: %s = \"%s\"\n", name, value);
        abortCode = 1;
        return false;
    }
    return true;
}

// The numeric and boolean writers hand back the record's answer without reporting an error or
// setting abortCode, so a caller that depends on the write has to test the result.
bool SubmitHash::writeJobReal(const char* name, double value) {
    VARKEL_ASSERT_AS(job_delta_ != nullptr, "jobDelta");
    if (recording_ != nullptr) logWrite(LoggedWrite::kReal, name)->real = value;
    return job_delta_->assignReal(name, value);
}

bool SubmitHash::writeJobInt(const char* name, long long value) {
    VARKEL_ASSERT_AS(job_delta_ != nullptr, "jobDelta");
    if (recording_ != nullptr) logWrite(LoggedWrite::kInt, name)->number = value;
    return job_delta_->assignInt(name, value);
}

bool SubmitHash::writeJobBool(const char* name, bool value) {
    VARKEL_ASSERT_AS(job_delta_ != nullptr, "jobDelta");
    // Booleans share the log's number field with integers; the kind tells them apart on replay.
    if (recording_ != nullptr) logWrite(LoggedWrite::kBool, name)->number = value ? 1 : 0;
    return job_delta_->assignBool(name, value);
}

// ---------------------------------------------------------------- shared checks

int SubmitHash::checkStreamFile(int role, const char* value, int flags, MyString& file, bool& transfer, bool& stream) {
    file = value;
    // An empty name means the stream is not wanted: it becomes the null device, with transfer and
    // streaming turned off.
    if (file.empty()) {
        transfer = false;
        stream = false;
        file = "/dev/null";
        return 0;
    }
    // Either spelling of the null device is never transferred or checked.
    if (file == "/dev/null" || ascii_stricmp(file.c_str(), "NUL") == 0) {
        transfer = false;
        stream = false;
        return 0;
    }
    // This comes after the null-device cases, so a vm job that names no stream file passes and one
    // that names a real file is aborted.
    if (jobUniverse == kUniverseVm) {
        addError(stderr,
                 "You cannot use input, ouput, and error parameters in the submit description file for vm "
                 "universe\n");
        abortCode = 1;
        return 1;
    }
    // A transfer URL is not a local path, so it has to leave before the path and open checks
    // below.
    if (jobUniverse == kUniverseGrid && is_grid_transfer_url(file.c_str())) {
        transfer = false;
        stream = false;
        return 0;
    }
    if (checkNetworkPath(file) < 0) {
        abortCode = 1;
        return 1;
    }
    if (!transfer || skipFileChecks) return 0;
    checkOpen(role, file.c_str(), flags);
    // The outcome of the open check is read from abortCode, so an abort set earlier is returned
    // here as well.
    return abortCode;
}

// Leaves the directory in JobIwd and in the expansion context. The keywords are tried in order,
// and the factory's directory only when a cluster record exists; with none of them set, the
// current directory is used.
int SubmitHash::resolveInitialDir() {
    MallocText dir(expandedValue("initialdir", "Iwd"));
    if (!dir) dir.reset(expandedValue("initial_dir", "job_iwd"));
    if (!dir && cluster_record_ != nullptr) dir.reset(expandedValue("FACTORY.Iwd"));

    MyString path;
    if (dir) {
        const char* value = dir.get();
        // Taken as a full path are "/data", a drive form such as "C:\data" and a share beginning
        // with two backslashes. Anything else is joined to the base: "run1" under "/home/u"
        // becomes "/home/u/run1". The test for an empty value keeps value[1] from being read past
        // the terminator.
        if (value[0] == '/' || (value[0] != '\0' && value[1] == ':') || (value[0] == '\\' && value[1] == '\\')) {
            path = value;
        } else {
            MyString base;
            if (cluster_record_ != nullptr) {
                base = expandedValueAsMyString("FACTORY.Iwd");
            } else {
                submitCwd(base);
            }
            path.format("%s%c%s", base.c_str(), '/', value);
        }
    } else {
        submitCwd(path);
    }
    // This must precede the comparison with JobIwd, which was stored in the same collapsed form.
    collapse_separators(path);
    checkNetworkPath(path);

    // The first directory must be readable. After that the system call is skipped when the path
    // equals the last accepted one, or for any path when there is a cluster record.
    const bool accepted =
        (JobIwdInitialized && (cluster_record_ != nullptr || path == JobIwd)) || ::access(path.c_str(), R_OK) == 0;
    if (!accepted) {
        addError(stderr, "No such directory: %s\n", path.c_str());
        abortCode = 1;
        return 1;
    }
    // Later jobs mostly find the directory of the job before.
    if (!(JobIwd == path)) JobIwd = path;
    JobIwdInitialized = true;
    if (!JobIwd.empty()) {
        // context_.cwd points into context_cwd_, and assigning to that string can move its buffer,
        // so the pointer is set again after it.
        if (context_cwd_ != JobIwd.c_str()) context_cwd_ = JobIwd.c_str();
        context_.cwd = context_cwd_.c_str();
    }
    return 0;
}

int SubmitHash::applyInitialDir() {
    if (abortCode) return abortCode;
    if (resolveInitialDir() != 0) {
        abortCode = 1;
        return 1;
    }
    writeJobString("Iwd", JobIwd.c_str());
    return abortCode;
}

int SubmitHash::universeFromText(const char* text) const {
    if (text == nullptr) return 0;
    int number = std::atoi(text);
    // Text starting with a non-zero number is taken as that number, so "5" gives 5. A name makes
    // atoi return 0 and is looked up instead, as is "0".
    if (number != 0) return number;
    return universe_number_from_name(text);
}

bool SubmitHash::hasDeferralAttrs() {
    if (proc_record_ == nullptr) return false;
    for (const char* name :
         {"CronMinute", "CronHour", "CronDayOfMonth", "CronMonth", "CronDayOfWeek", "DeferralTime"}) {
        if (jobHas(name)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- the last step

// The keys of one filter are kept until the set changes (a sort moves its
// generation too, so a set found in the kept state is still sorted).
const std::vector<std::string>& SubmitHash::submitKeys(bool (*accept)(const char* key)) {
    KeptKeys* kept = nullptr;
    for (KeptKeys& slot : kept_keys_) {
        // Filters are told apart by function address, so each one has its own slot. The returned
        // reference is to that slot's list, which a later call with the same filter may replace.
        if (slot.accept == accept) kept = &slot;
    }
    if (kept != nullptr && kept->state == keptState()) return kept->keys;
    std::vector<std::string> keys = sortedSubmitKeys(accept);
    if (kept == nullptr) {
        kept_keys_.emplace_back();
        kept = &kept_keys_.back();
        kept->accept = accept;
    }
    // The state is read after sortedSubmitKeys, because its sort moves the generation; a state
    // taken before it would not match on the next call.
    kept->state = keptState();
    kept->keys.swap(keys);
    return kept->keys;
}

std::vector<std::string> SubmitHash::sortedSubmitKeys(bool (*accept)(const char* key)) {
    std::vector<std::string> keys;
    macro_set_sort(macros_);
    MacroSetIterator it(macros_, MACRO_ITER_NO_DEFAULTS);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        const char* key = macro_iter_key(it);
        if (accept(key)) keys.push_back(key);
    }
    return keys;
}

namespace {

// Accepts "+Group", "MY.Group" and "my.Group".
bool is_forced_attribute_key(const char* key) { return key[0] == '+' || starts_with_nocase(key, std::string("MY.")); }

}  // namespace

// Configured attributes go first and the user's second, so when both name the same attribute the
// user's value is the one written last.
int SubmitHash::applySubmitAttrs() {
    if (abortCode) return abortCode;
    for (const std::string& name : submitAttrNames) {
        MallocText value(param_get_string(name.c_str()));
        if (value && writeJobExpr(name.c_str(), value.get(), "SUBMIT_ATTRS or SUBMIT_EXPRS value")) {
            return abortCode;
        }
    }

    for (const std::string& key : submitKeys(is_forced_attribute_key)) {
        // Skips the one character of "+" or the three of "MY.", so "+Group" and "MY.Group" both
        // write Group.
        const char* attribute = key.c_str() + (key[0] == '+' ? 1 : 3);
        MallocText value(expandedValue(key.c_str()));
        // A key with no value still writes its attribute, as undefined.
        if (writeJobExpr(attribute, value ? value.get() : "undefined")) return abortCode;
    }

    // With a negative proc number the cluster's id is written; otherwise only the proc's own id
    // is, and ClusterId is not written at this step.
    if (job_id_.proc < 0) {
        writeJobInt("ClusterId", job_id_.cluster);
    } else {
        writeJobInt("ProcId", job_id_.proc);
    }
    return abortCode;
}
