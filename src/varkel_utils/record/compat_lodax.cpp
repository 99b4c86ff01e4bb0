// compat_lodax::Lodax and its free helpers; see compat_lodax.h.
//
// Lookups evaluate through the record (so chained parents and references
// resolve) and touch the out-parameter only on success.  The match record
// that evaluations against a target share is process-wide: a mutex lets
// one thread hold it at a time, and a flag with the holder's thread id
// catches a nested borrow on the same thread, which would otherwise
// rebind the records of the evaluation in progress.  Nothing in a record
// can start such a nested borrow: evaluation never calls back into this
// layer while it holds the match record.
#include "varkel_utils/record/compat_lodax.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lodax/literal.h"
#include "lodax/match_lodax.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "platform/seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Turns the base record's expression storage into typed reads, writes, scans and text helpers. A
// read runs in two stages: EvalAttribute, or EvaluateAttr when there is a target, produces a
// Value, and a small coercion helper then accepts or refuses it. EvaluateAttr is where the shared
// match record comes in: a MatchRecordLease borrows the state declared here, whose mutex guards
// its pointer, and returns it when the evaluation ends. Writes and copies follow one ownership
// rule: a tree belongs to the record once InsertExpr succeeds, and otherwise the code that made it
// deletes it. Scans walk snapshots, so a restart must come before the first step.
struct MatchRecordState {
    std::mutex mutex;
    lodax::MatchLodax* match = nullptr;
};

// Whether this thread holds the match record now.
thread_local bool holding_match_record = false;

// The function-local static is initialised once even when several threads arrive together, so
// callers need no setup call before the first borrow.
MatchRecordState& match_state() {
    // Never destroyed: evaluations may still run while the process ends.
    static MatchRecordState* state = new MatchRecordState;
    return *state;
}

}  // namespace

namespace compat_lodax {

// Every successful borrow must be paired with return_match_record on the same thread, because the
// flag is per thread and a std::mutex must be unlocked by the thread that locked it.
// MatchRecordLease does the pairing, also when an exception unwinds.
lodax::MatchLodax* borrow_match_record(lodax::Lodax* left, lodax::Lodax* right, const char* left_name,
                                       const char* right_name) {
    MatchRecordState& st = match_state();
    // Tested before the lock: std::mutex is not recursive, so a second lock by the same thread
    // could hang instead of reporting the nested borrow.
    if (holding_match_record) VARKEL_ASSERT_AS(false, "!the_match_ad_in_use");
    st.mutex.lock();
    holding_match_record = true;
    // Created on first use while the mutex is held, so two threads cannot both create one. The
    // object is kept between borrows and only its aliases and records change.
    if (!st.match) st.match = new lodax::MatchLodax();
    st.match->SetLeftAlias(left_name ? left_name : "");
    st.match->SetRightAlias(right_name ? right_name : "");
    st.match->SetLeftRecord(left);
    st.match->SetRightRecord(right);
    return st.match;
}

// Both sides are detached and the aliases cleared while the mutex is still held, so the next
// borrower starts from an unbound match record and cannot see the previous caller's records.
void return_match_record() {
    MatchRecordState& st = match_state();
    VARKEL_ASSERT_AS(holding_match_record, "the_match_ad_in_use");
    st.match->DetachLeftRecord();
    st.match->DetachRightRecord();
    st.match->SetLeftAlias("");
    st.match->SetRightAlias("");
    holding_match_record = false;
    st.mutex.unlock();
}

namespace {

Seam<LibraryConfigurer> library_configurer;
std::atomic<bool> configured{false};

// The configurer reads settings, and a setting may be evaluated in a
// temporary record: that record must not start the configurer again.
thread_local bool configuring = false;

// Does nothing when no hook is installed, and leaves the flag false in that case, so a record
// constructed after the hook is installed still triggers it. The flag is not set here either: the
// hook itself has to call set_library_configured(true), or it runs again for the next record.
void configure_library_once() {
    if (configured || configuring) return;
    LibraryConfigurer configurer = library_configurer.get();
    if (!configurer) return;
    // Cleared on the way out even when a stop for a bad setting unwinds.
    struct Busy {
        Busy() { configuring = true; }
        ~Busy() { configuring = false; }
    } busy;
    configurer();
}

}  // namespace

LibraryConfigurer set_library_configure_hook(LibraryConfigurer configurer) {
    return library_configurer.set(configurer);
}
bool library_configured() { return configured; }
void set_library_configured(bool on) { configured = on; }

// The hook gets its chance in the constructor body, once the base record exists but before the
// caller can insert or evaluate anything in it.
Lodax::Lodax() {
    configure_library_once();
    DisableDirtyTracking();
}

// The base is built empty and filled by AssignFromRecord only after the configuration step. Scan
// positions are not taken from the other record: the new one starts with empty scans and needs a
// restart of its own.
Lodax::Lodax(const Lodax& other) : lodax::Lodax() {
    configure_library_once();
    AssignFromRecord(other);
}

Lodax::Lodax(const lodax::Lodax& other) : lodax::Lodax() {
    configure_library_once();
    AssignFromRecord(other);
}

Lodax& Lodax::operator=(const Lodax& other) {
    // The scans hold pointers to expressions of the contents being replaced, so they are dropped
    // with their positions and must be restarted after an assignment. Self-assignment skips all of
    // this and keeps a running scan intact.
    if (this != &other) {
        lodax::Lodax::operator=(other);
        attribute_scan_.clear();
        name_scan_.clear();
        dirty_scan_.clear();
        attribute_pos_ = name_pos_ = dirty_pos_ = 0;
        dirty_started_ = false;
    }
    return *this;
}

// The expression pointers in the scan vectors are borrowed, so destroying those vectors frees no
// expression.
Lodax::~Lodax() = default;

// ------------------------------------------------------------ insertion

bool Lodax::InsertAttrText(const char* line) {
    // Only spaces are trimmed around '=' here (parse_attr_line trims tabs
    // too): this has always kept a tab beside '=' in the name or the value
    // text, and callers of the record layer may depend on that.
    std::string name;
    const char* value = nullptr;
    if (!split_attr_line(line, false, name, value)) return false;
    return InsertExprText(name, value, false);
}

bool Lodax::InsertAttrText(const std::string& line) { return InsertAttrText(line.c_str()); }

// The expression stays with the caller when the answer is false, including for a null name, so the
// caller must then delete it.
bool Lodax::InsertAttrText(const char* name, lodax::ExprTree*& expr) {
    if (!name || !expr) return false;
    return InsertExpr(name, expr);
}

bool Lodax::InsertAttrText(const std::string& name, lodax::ExprTree*& expr) {
    return InsertAttrText(name.c_str(), expr);
}

// A null text is replaced by the word Undefined and goes through the parser like any other text.
// Parsing comes before the insert, so a text that does not parse leaves an existing attribute of
// that name as it was.
bool Lodax::AssignExprText(const char* name, const char* expression_text) {
    if (!name) return false;
    if (!expression_text) expression_text = "Undefined";
    lodax::ExprTree* tree = nullptr;
    if (ParseLodaxExpr(expression_text, tree) != 0) return false;
    // A refused insert leaves the parsed tree here, and it would leak without the delete.
    if (!InsertExpr(name, tree)) {
        delete tree;
        return false;
    }
    return true;
}

// The text becomes a string literal and is not parsed: "1 + 2" is stored as those five characters,
// whereas AssignExprText stores the sum expression. A null text takes the longer path below,
// because it needs an Undefined literal instead of a string.
bool Lodax::AssignValue(const char* name, const char* text) {
    if (!name) return false;
    if (text) return InsertLiteral(name, text);
    lodax::Value undefined;
    undefined.SetUndefined();
    lodax::ExprTree* literal = lodax::Literal::CreateFromValue(undefined, 0);
    if (!literal) return false;
    if (!InsertExpr(name, literal)) {
        delete literal;
        return false;
    }
    return true;
}

bool Lodax::AssignValue(const char* name, double value) { return name && InsertLiteral(name, value); }

bool Lodax::AssignValue(const char* name, long long value) { return name && InsertLiteral(name, value); }

bool Lodax::AssignValue(const char* name, bool value) { return name && InsertLiteral(name, value); }

void Lodax::SetOwnKind(const char* kind) {
    if (kind) InsertLiteral("MyType", std::string(kind));
}

void Lodax::SetTargetKind(const char* kind) {
    if (kind) InsertLiteral("TargetType", std::string(kind));
}

// The buffer belongs to this function alone, so a result from TargetKindName stays valid across
// this call. It is cleared again after a failed evaluation so that no partial text can be
// returned.
const char* Lodax::OwnKindName() const {
    static thread_local std::string buffer;
    buffer.clear();
    if (!EvalAttributeText("MyType", buffer)) buffer.clear();
    return buffer.c_str();
}

const char* Lodax::TargetKindName() const {
    static thread_local std::string buffer;
    buffer.clear();
    if (!EvalAttributeText("TargetType", buffer)) buffer.clear();
    return buffer.c_str();
}

// ------------------------------------------------------------ lookups

bool Lodax::LookupString(const char* name, std::string& out) const {
    lodax::Value value;
    std::string text;
    if (!name || !EvalAttribute(name, value) || !value.IsStringValue(text)) return false;
    out = text;
    return true;
}

bool Lodax::LookupString(const char* name, MyString& out) const {
    std::string text;
    if (!LookupString(name, text)) return false;
    out = text;
    return true;
}

bool Lodax::LookupString(const char* name, char* buffer, int size) const {
    std::string text;
    if (!buffer || size < 1 || !LookupString(name, text)) return false;
    // strncpy fills the rest of the buffer with zeros for a short text but writes no terminator
    // when the text fills it. With size 5 and "abcdef" it copies "abcde", and the next line turns
    // the last byte into the terminator, leaving "abcd".
    strncpy(buffer, text.c_str(), static_cast<size_t>(size));
    if (buffer[size - 1] != '\0') buffer[size - 1] = '\0';
    return true;
}

// The pointer is stored only after strdup succeeded, so on false the caller has nothing to free
// and its old pointer is unchanged.
bool Lodax::LookupString(const char* name, char** out) const {
    std::string text;
    if (!out || !LookupString(name, text)) return false;
    char* copy = strdup(text.c_str());
    if (!copy) return false;
    *out = copy;
    return true;
}

namespace {

// The integer test comes first and a boolean maps to 1 or 0; a real such as 2.0 is refused.
// EvaluateInt relies on that refusal to handle reals itself. Receiving into locals keeps out
// unchanged on failure.
template <typename Int>
bool int_or_bool(const lodax::Value& value, Int& out) {
    Int number = 0;
    bool truth = false;
    if (value.IsIntegerValue(number)) {
        out = number;
        return true;
    }
    if (value.IsBooleanValue(truth)) {
        out = truth ? 1 : 0;
        return true;
    }
    return false;
}

// Converting a large integer to double can round it, since a double holds integers exactly only up
// to 2^53. Booleans are refused here, and EvaluateReal adds them as a separate step.
bool real_or_int(const lodax::Value& value, double& out) {
    double real = 0;
    long long integer = 0;
    if (value.IsRealValue(real)) {
        out = real;
        return true;
    }
    if (value.IsIntegerValue(integer)) {
        out = static_cast<double>(integer);
        return true;
    }
    return false;
}

bool bool_or_int(const lodax::Value& value, bool& out) {
    bool truth = false;
    long long integer = 0;
    if (value.IsBooleanValue(truth)) {
        out = truth;
        return true;
    }
    if (value.IsIntegerValue(integer)) {
        out = integer != 0;
        return true;
    }
    return false;
}

}  // namespace

bool Lodax::LookupIntValue(const char* name, int& out) const {
    lodax::Value value;
    return name && EvalAttribute(name, value) && int_or_bool(value, out);
}

bool Lodax::LookupIntValue(const char* name, long& out) const {
    lodax::Value value;
    return name && EvalAttribute(name, value) && int_or_bool(value, out);
}

bool Lodax::LookupIntValue(const char* name, long long& out) const {
    lodax::Value value;
    return name && EvalAttribute(name, value) && int_or_bool(value, out);
}

bool Lodax::LookupRealValue(const char* name, double& out) const {
    lodax::Value value;
    return name && EvalAttribute(name, value) && real_or_int(value, out);
}

// Goes through the double form and narrows afterwards, so the value may lose precision: 0.1 comes
// back as the nearest float.
bool Lodax::LookupRealValue(const char* name, float& out) const {
    double real = 0;
    if (!LookupRealValue(name, real)) return false;
    out = static_cast<float>(real);
    return true;
}

bool Lodax::LookupBoolValue(const char* name, bool& out) const {
    lodax::Value value;
    return name && EvalAttribute(name, value) && bool_or_int(value, out);
}

bool Lodax::LookupBoolValue(const char* name, int& out) const {
    bool truth = false;
    if (!LookupBoolValue(name, truth)) return false;
    out = truth ? 1 : 0;
    return true;
}

// ------------------------------------------------------------ target evaluation

bool Lodax::EvaluateAttr(const char* name, const lodax::Lodax* target, lodax::Value& out) const {
    if (!name) return false;
    // Without a distinct target no match record is borrowed, so this path neither waits for other
    // threads nor conflicts with a borrow already held by this one.
    if (!target || target == this) return EvalAttribute(name, out);
    // Held until the function returns, so references from one record to the other can resolve
    // during the evaluation. The calling thread must not already hold a lease, or the borrow stops
    // with a fatal error. The const_casts are needed because binding takes non-const pointers.
    MatchRecordLease lease(const_cast<Lodax*>(this), const_cast<lodax::Lodax*>(target));
    // This record wins when both define the name; the target's definition is used only when Lookup
    // finds nothing here. A definition that fails to evaluate here does not fall back to the
    // target.
    if (Lookup(name)) return EvalAttribute(name, out);
    if (target->Lookup(name)) return target->EvalAttribute(name, out);
    return false;
}

bool Lodax::EvaluateBool(const char* name, const lodax::Lodax* target, int& out) const {
    lodax::Value value;
    if (!EvaluateAttr(name, target, value)) return false;
    // One truth rule for every caller, so a record and a constraint agree
    // on what a computed value means.
    bool known = false;
    bool truth = lodax_result_truth(value, &known);
    // A value with no truth meaning is reported as failure rather than as false, so callers can
    // tell the two apart.
    if (!known) return false;
    out = truth ? 1 : 0;
    return true;
}

bool Lodax::EvaluateReal(const char* name, const lodax::Lodax* target, double& out) const {
    lodax::Value value;
    if (!EvaluateAttr(name, target, value)) return false;
    bool truth = false;
    if (real_or_int(value, out)) return true;
    if (value.IsBooleanValue(truth)) {
        out = truth ? 1.0 : 0.0;
        return true;
    }
    return false;
}

bool Lodax::EvaluateInt(const char* name, const lodax::Lodax* target, long long& out) const {
    lodax::Value value;
    if (!EvaluateAttr(name, target, value)) return false;
    double real = 0;
    if (int_or_bool(value, out)) return true;
    if (value.IsRealValue(real)) {
        // Outside the integer range (or NaN) there is no integer to give.
        if (!(real > -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
        out = static_cast<long long>(real);
        return true;
    }
    return false;
}

bool Lodax::EvaluateText(const char* name, const lodax::Lodax* target, std::string& out) const {
    lodax::Value value;
    std::string text;
    if (!EvaluateAttr(name, target, value) || !value.IsStringValue(text)) return false;
    out = text;
    return true;
}

bool Lodax::EvaluateText(const char* name, const lodax::Lodax* target, char** out) const {
    std::string text;
    if (!out || !EvaluateText(name, target, text)) return false;
    char* copy = strdup(text.c_str());
    if (!copy) return false;
    *out = copy;
    return true;
}

bool Lodax::EvaluateText(const char* name, const lodax::Lodax* target, MyString& out) const {
    std::string text;
    if (!EvaluateText(name, target, text)) return false;
    out = text;
    return true;
}

// ------------------------------------------------------------ scans

void Lodax::snapshot(Scan& scan) const {
    scan.clear();
    for (const auto& entry : *this) scan.emplace_back(entry.first, entry.second);
    if (const lodax::Lodax* parent = ChainedParent()) {
        for (const auto& entry : *parent) scan.emplace_back(entry.first, entry.second);
    }
}

// Has its own vector and position, so a name scan can run inside an attribute scan without
// disturbing it.
void Lodax::RestartNameScan() {
    snapshot(name_scan_);
    name_pos_ = 0;
}

// Clearing dirty_started_ makes the next NextDirtyAttribute call take a new copy of the dirty
// names, including names marked since the last one.
void Lodax::RestartAttributeScan() {
    snapshot(attribute_scan_);
    attribute_pos_ = 0;
    dirty_scan_.clear();
    dirty_pos_ = 0;
    dirty_started_ = false;
}

// The returned name points into the snapshot, so it stays valid until the attribute scan is
// restarted or the record is assigned to. Before the first restart the snapshot is empty and the
// answer is false.
bool Lodax::NextAttribute(const char*& name, lodax::ExprTree*& expr) {
    if (attribute_pos_ >= attribute_scan_.size()) return false;
    name = attribute_scan_[attribute_pos_].first.c_str();
    expr = attribute_scan_[attribute_pos_].second;
    ++attribute_pos_;
    return true;
}

bool Lodax::NextName(const char*& name) {
    if (name_pos_ >= name_scan_.size()) return false;
    name = name_scan_[name_pos_].first.c_str();
    ++name_pos_;
    return true;
}

const char* Lodax::NextAttributeName() {
    const char* name = nullptr;
    return NextName(name) ? name : nullptr;
}

// The dirty names are copied on the first call, so the caller may set or clear dirty marks while
// it walks them. Since only names are kept, each expression is looked up afresh and a name deleted
// meanwhile is skipped.
bool Lodax::NextDirtyAttribute(const char*& name, lodax::ExprTree*& expr) {
    if (!dirty_started_) {
        dirty_scan_.assign(DirtyNames().begin(), DirtyNames().end());
        dirty_pos_ = 0;
        dirty_started_ = true;
    }
    while (dirty_pos_ < dirty_scan_.size()) {
        const std::string& candidate = dirty_scan_[dirty_pos_++];
        lodax::ExprTree* found = Lookup(candidate);
        if (found) {
            name = candidate.c_str();
            expr = found;
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ dirty flags, chaining

void Lodax::GetDirtyFlag(const char* name, bool* exists, bool* dirty) const {
    if (!name) return;
    bool found = Lookup(name) != nullptr;
    if (exists) *exists = found;
    if (found && dirty) *dirty = AttributeIsDirty(name);
}

void Lodax::SetDirtyFlag(const char* name, bool dirty) {
    if (!name) return;
    if (dirty) {
        MarkDirty(name);
    } else {
        ClearDirtyMark(name);
    }
}

// The answer is a pair of bits: 1 for the record itself and 2 for the parent, so a name defined in
// both gives 1 | 2 = 3.
int Lodax::DefinedWhere(const char* name) const {
    if (!name) return 0;
    int where = LookupLocal(name) ? 1 : 0;
    const lodax::Lodax* parent = ChainedParent();
    if (parent && parent->Lookup(name)) where |= 2;
    return where;
}

void Lodax::CollapseChain() {
    lodax::Lodax* parent = ChainedParent();
    if (!parent) return;
    // The parent pointer was saved first, since detaching makes the record forget it. The parent
    // itself is only read from: its expressions are copied and it keeps its own.
    DetachChain();
    for (const auto& entry : *parent) {
        // The record's own definition hides the parent's, so it must not be overwritten. For
        // example, with A = 1 here and A = 2, B = 3 in the parent, the result is A = 1, B = 3.
        if (LookupLocal(entry.first)) continue;
        lodax::ExprTree* copy = entry.second->Copy();
        VARKEL_ASSERT_AS(copy != nullptr, "tmpExprTree");
        if (!InsertExpr(entry.first, copy)) delete copy;
    }
}

void Lodax::CopyAttributeFrom(const char* name, const lodax::Lodax* source) { CopyAttributeFrom(name, name, source); }

void Lodax::CopyAttributeFrom(const char* target_name, const char* source_name, const lodax::Lodax* source) {
    VARKEL_ASSERT_AS(target_name != nullptr, "target_attr");
    VARKEL_ASSERT_AS(source_name != nullptr, "source_attr");
    // A null source means this record, which makes the call a copy from one name to another within
    // it.
    copy_attribute_between(target_name, this, source_name, source ? source : this);
}

}  // namespace compat_lodax

// ------------------------------------------------------------ free helpers

bool evaluate_tree_in_record(lodax::ExprTree* expr, lodax::Lodax* record, lodax::Lodax* target, lodax::Value& value) {
    return evaluate_expr_in_records(expr, record, target, value);
}

const lodax::AttrNameSet& private_attribute_name_set() {
    static const lodax::AttrNameSet names = {"Capability", "ChildClaimIds", "ClaimId",    "ClaimIdList",
                                             "ClaimIds",   "PairedClaimId", "TransferKey"};
    return names;
}

bool IsPrivateAttribute(const std::string& name) { return private_attribute_name_set().count(name) != 0; }

namespace {
const lodax::AttrNameSet& secret_attribute_names() {
    static const lodax::AttrNameSet names = {"MyProxyPassword"};
    return names;
}
}  // namespace

bool is_secret_attribute(const std::string& name) { return secret_attribute_names().count(name) != 0; }

// The secret names come from the same set is_secret_attribute tests, so a name added there is
// covered by both.
void remove_secret_attributes(lodax::Lodax& record) {
    for (const std::string& name : secret_attribute_names()) record.Delete(name);
}

void copy_attribute_between(const char* target_name, lodax::Lodax* target, const char* source_name,
                            const lodax::Lodax* source) {
    if (!target_name || !target || !source_name || !source) return;
    // A missing source attribute is mirrored as a deletion, so the target does not keep a stale
    // value. A failed copy, by contrast, leaves the target unchanged.
    const lodax::ExprTree* expr = source->Lookup(source_name);
    if (!expr) {
        target->Delete(target_name);
        return;
    }
    lodax::ExprTree* copy = expr->Copy();
    if (!copy) return;
    if (!target->InsertExpr(target_name, copy)) delete copy;
}

// Cuts a scope prefix, then everything from the next dot on: "target.Memory.Size" gives "Memory"
// when external. Prefixes match without regard to case. An internal name loses only a leading dot,
// so "target.Memory" gives "target" there. The result may be empty, as for "target.", and
// collect_attr_references drops such names.
std::string trim_reference_name(const std::string& full_name, bool external) {
    auto starts = [&](const char* prefix) {
        size_t n = strlen(prefix);
        return full_name.size() >= n && lodax::CompareNoCase(full_name.substr(0, n), prefix) == 0;
    };
    size_t skip = 0;
    if (external) {
        if (starts("target.")) {
            skip = 7;
        } else if (starts("other.") || starts(".left.")) {
            skip = 6;
        } else if (starts(".right.")) {
            // The bare dot must be tested last: it also matches ".left." and ".right.", and would
            // reduce ".right.Memory" to "right".
            skip = 7;
        } else if (starts(".")) {
            skip = 1;
        }
    } else if (starts(".")) {
        skip = 1;
    }
    std::string name = full_name.substr(skip);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

bool collect_attr_references(const lodax::ExprTree* expr, const lodax::Lodax* record, lodax::AttrNameSet* internal,
                             lodax::AttrNameSet* external) {
    if (!expr || !record) return false;
    // Names are gathered in local sets first, so a failure in either collection leaves the
    // caller's sets untouched. On success the trimmed names are added to whatever those sets
    // already held.
    lodax::AttrNameSet found_external, found_internal;
    bool ok = true;
    if (external && !record->CollectExternalRefs(expr, found_external, true)) ok = false;
    if (ok && internal && !record->CollectInternalRefs(expr, found_internal, true)) ok = false;
    if (!ok) {
        dprintf(D_FULLDEBUG,
                "warning: failed to get all attribute references in Lodax (perhaps caused by circular "
                "reference).\n");
        logAd(D_FULLDEBUG, *record, true);
        dprintf(D_FULLDEBUG, "End of offending ad.\n");
        return false;
    }
    if (external) {
        for (const std::string& name : found_external) {
            std::string trimmed = trim_reference_name(name, true);
            if (!trimmed.empty()) external->insert(trimmed);
        }
    }
    if (internal) {
        for (const std::string& name : found_internal) {
            std::string trimmed = trim_reference_name(name, false);
            if (!trimmed.empty()) internal->insert(trimmed);
        }
    }
    return true;
}

bool collect_expr_references(const char* expression_text, const lodax::Lodax* record, lodax::AttrNameSet* internal,
                             lodax::AttrNameSet* external) {
    lodax::ExprTree* tree = nullptr;
    if (ParseLodaxExpr(expression_text, tree) != 0) return false;
    // The result holds only copied names, so the temporary tree can be deleted whatever the
    // outcome.
    bool ok = collect_attr_references(tree, record, internal, external);
    delete tree;
    return ok;
}

bool collect_named_attr_references(const char* name, const lodax::Lodax* record, lodax::AttrNameSet* internal,
                                   lodax::AttrNameSet* external) {
    if (!name || !record) return false;
    const lodax::ExprTree* expr = record->Lookup(name);
    if (!expr) return false;
    return collect_attr_references(expr, record, internal, external);
}

char* formatAttribute(const lodax::Lodax* record, const char* name) {
    if (!record || !name) return nullptr;
    const lodax::ExprTree* expr = record->Lookup(name);
    if (!expr) return nullptr;
    // Nested: the value is written as the record writer writes a value, so
    // the line equals the record's own line for this attribute.
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true, true);
    std::string line = name;
    line += " = ";
    writer.Print(line, expr);
    // The extra byte holds the terminator, and the memcpy below copies it along with the text.
    // Running out of memory is fatal here, so a null result means a null argument or a missing
    // attribute.
    char* copy = static_cast<char*>(malloc(line.size() + 1));
    if (!copy) VARKEL_FATAL("formatAttribute: out of memory for %zu bytes", line.size() + 1);
    memcpy(copy, line.c_str(), line.size() + 1);
    return copy;
}

bool is_valid_attribute_name(const char* text) {
    if (!text) return false;
    // An empty text is refused here, because its first character is the terminator, so the loop
    // can start at the second character without reading past the end.
    if (!ascii_isalpha(*text) && *text != '_') return false;
    for (const char* p = text + 1; *p; ++p) {
        if (!ascii_isalnum(*p) && *p != '_') return false;
    }
    return true;
}

bool text_has_no_line_end(const char* text) { return !text || !strpbrk(text, "\r\n"); }

// Earlier contents of out are replaced, but a null text leaves them alone. The returned pointer
// belongs to out and is valid only until out changes.
const char* quote_text_value(const char* text, std::string& out) {
    if (!text) return nullptr;
    lodax::Value value;
    value.SetText(text);
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true, true);
    out.clear();
    writer.Print(out, value);
    return out.c_str();
}

// A backslash is doubled unless it escapes a quote with more text after it on the line. So a\"b
// stays a\"b and C:\dir becomes C:\\dir, while a final \" becomes \\", where the quote is then
// copied as an ordinary character. A null text appends nothing.
const char* convert_old_escapes(const char* text, std::string& out) {
    if (!text) return out.c_str();
    // What the caller had in out stays as it was; only the text is trimmed.
    const size_t start = out.size();
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            // An escaped quote inside the text stays as it is; one at the
            // end of a line is a backslash that closes the value.
            if (p[1] == '"' && p[2] != '\0' && p[2] != '\n' && p[2] != '\r') {
                out += "\\\"";
                ++p;
            } else {
                out += "\\\\";
            }
        } else {
            out += *p;
        }
    }
    // Trailing white space is removed only from the part appended by this call, and at least one
    // character of it is kept: "ab  " becomes "ab", but a text of two spaces becomes one space.
    while (out.size() - start > 1) {
        char last = out.back();
        if (last != '\t' && last != '\n' && last != '\r' && last != ' ') break;
        out.pop_back();
    }
    return out.c_str();
}

const char* convert_old_escapes(const char* text) {
    static thread_local std::string buffer;
    buffer.clear();
    return convert_old_escapes(text, buffer);
}
