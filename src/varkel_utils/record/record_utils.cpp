// The record layer's utilities over records and expressions; see
// record_utils.h.
#include "varkel_utils/record/record_utils.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "lodax/attr_line.h"
#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/literal.h"
#include "lodax/match_lodax.h"
#include "lodax/parser.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Evaluates expressions against records, matches and compares records, and reads, parses, walks,
// renames and joins expression trees. Evaluation goes through evaluate_expr_in_records, which
// lends the tree a scope and puts the old one back. The parsed constraint and the matching slots
// are kept between calls for the whole process, each behind its own mutex. Trees handed out by
// ParseLodaxExpr, parse_attr_line and join_exprs_with_op belong to the caller.
std::atomic<bool> strict_evaluation{false};

// The last constraint text and its tree; the tree is evaluated under the
// lock, as evaluation sets its enclosing scope.
struct ConstraintCache {
    std::mutex mutex;
    bool filled = false;
    std::string text;
    std::unique_ptr<lodax::ExprTree> tree;
    // Counts parse attempts, failed ones included; guarded by the mutex like the other fields.
    uint64_t parses = 0;
};

// The cache is allocated once and never destroyed, so code that runs while static objects are torn
// down at exit can still use it. The language makes the first initialization safe when several
// threads arrive together.
ConstraintCache& constraint_cache() {
    static ConstraintCache* cache = new ConstraintCache;
    return *cache;
}

// Per slot: a match record, a copy of the record being matched and the
// slot's matches.
struct CandidateSlot {
    lodax::MatchLodax match;
    lodax::Lodax copy;
    std::vector<lodax::Lodax*> results;
};

// The slots are reused from call to call while the requested count stays the same. The mutex
// covers the slots' contents as well as the vector.
struct CandidateAreas {
    std::mutex mutex;
    int slot_count = 0;
    std::vector<std::unique_ptr<CandidateSlot>> slots;
};

CandidateAreas& candidate_areas() {
    static CandidateAreas* areas = new CandidateAreas;
    return *areas;
}

}  // namespace

// Reals are scaled by 100000 and truncated before the test, so tiny values count as false:
// 0.000004 becomes 0.4 and then 0, while 0.00002 becomes 2 and is true. A value that is neither
// boolean, integer nor real gives false with known cleared, which lets a caller tell it from a
// real false.
bool lodax_result_truth(const lodax::Value& value, bool* known) {
    bool truth = false;
    long long integer = 0;
    double real = 0;
    if (known) *known = true;
    if (value.IsBooleanValue(truth)) return truth;
    if (value.IsIntegerValue(integer)) return integer != 0;
    if (value.IsRealValue(real)) return std::trunc(real * 100000.0) != 0.0;
    if (known) *known = false;
    return false;
}

// Affects match_against_candidates only, which reads the flag once per call; a change during a
// running call takes effect with the next one.
void set_strict_lodax_evaluation(bool on) { strict_evaluation = on; }

// The answer says whether evaluation worked, not whether the value is true; the outcome itself is
// in value. Both expr and record are required, while a null target, or one equal to record, means
// evaluation against the record alone.
bool evaluate_expr_in_records(lodax::ExprTree* expr, lodax::Lodax* record, lodax::Lodax* target, lodax::Value& value,
                              const std::string& record_scope, const std::string& target_scope) {
    if (!expr || !record) return false;
    // The tree may already belong to another record, so its scope is remembered and put back after
    // evaluation, whether or not that succeeded. During the call the tree is altered, so two
    // threads must not evaluate the same tree at once.
    lodax::Lodax* saved = expr->ScopeRecord();
    expr->AttachToScope(record);
    bool ok;
    if (target && target != record) {
        // The lease lives only in this block, so the pairing of the two records ends before the
        // tree's own scope is restored.
        compat_lodax::MatchRecordLease lease(record, target, record_scope.c_str(), target_scope.c_str());
        ok = expr->Evaluate(value);
    } else {
        ok = expr->Evaluate(value);
    }
    expr->AttachToScope(saved);
    return ok;
}

// Failed evaluation and a value without a truth both come back as false; callers that must tell
// them apart use evaluate_expr_in_records with lodax_result_truth.
bool eval_expr_bool(lodax::Lodax* record, lodax::ExprTree* expr) {
    lodax::Value value;
    if (!evaluate_expr_in_records(expr, record, nullptr, value)) return false;
    return lodax_result_truth(value);
}

// Keeps just the latest constraint, which pays off when one text is tested against many records in
// a row: a thousand records with the same text cost one parse. Alternating between two texts
// parses on every call. Null arguments, parse errors, evaluation errors and non-boolean results
// all answer false.
bool eval_constraint_text(lodax::Lodax* record, const char* constraint) {
    if (!record || !constraint) return false;
    ConstraintCache& cache = constraint_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.filled || cache.text != constraint) {
        // The entry is emptied before parsing, so a text that fails to parse leaves no stale tree
        // behind. The same bad text is then parsed and logged again on the next call.
        cache.filled = false;
        cache.text.clear();
        cache.tree.reset();
        lodax::ExprTree* tree = nullptr;
        ++cache.parses;
        if (ParseLodaxExpr(constraint, tree) != 0) {
            dprintf(D_ALWAYS, "can't parse constraint: %s\n", constraint);
            return false;
        }
        cache.tree.reset(tree);
        cache.text = constraint;
        // Set last, once tree and text belong together; the comparison above relies on filled to
        // vouch for both.
        cache.filled = true;
    }
    lodax::Value value;
    if (!evaluate_expr_in_records(cache.tree.get(), record, nullptr, value)) {
        dprintf(D_ALWAYS, "can't evaluate constraint: %s\n", constraint);
        return false;
    }
    bool known = false;
    bool truth = lodax_result_truth(value, &known);
    if (!known) {
        dprintf(D_FULLDEBUG, "constraint (%s) does not evaluate to bool\n", constraint);
        return false;
    }
    return truth;
}

// Takes the cache's lock because parses is a plain integer that eval_constraint_text changes under
// that lock.
uint64_t constraint_parse_count() {
    ConstraintCache& cache = constraint_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.parses;
}

// The kind check comes first and is cheap: if record wants kind Job and target is of kind Machine,
// the answer is false without evaluating anything. The comparison ignores case, and a wanted kind
// of Any accepts every target. Only one direction is then tested, unlike records_match_both_ways.
bool target_satisfies_requirements(compat_lodax::Lodax* record, compat_lodax::Lodax* target) {
    if (!record || !target) return false;
    std::string wanted = record->TargetKindName();
    std::string kind = target->OwnKindName();
    if (lodax::CompareNoCase(wanted, kind) != 0 && lodax::CompareNoCase(wanted, "Any") != 0) return false;
    compat_lodax::MatchRecordLease lease(record, target);
    return lease.get()->RightMatchesLeft();
}

// No kinds are compared here; the outcome rests on both sides accepting each other within the
// lease. A null on either side is no match.
bool records_match_both_ways(lodax::Lodax* record, lodax::Lodax* other) {
    if (!record || !other) return false;
    compat_lodax::MatchRecordLease lease(record, other);
    return lease.get()->BothAccept();
}

// Tests one record against many candidates and appends the accepted ones to matches in candidate
// order. The slots are worked through one after another on the calling thread, so their number
// changes how the work is divided, not the order of the results. Null candidates are skipped, and
// a slot count below 1 is taken as 1.
bool match_against_candidates(lodax::Lodax* record, const std::vector<lodax::Lodax*>& candidates,
                              std::vector<lodax::Lodax*>& matches, int slots, bool one_way) {
    if (!record) return false;
    if (slots < 1) slots = 1;
    CandidateAreas& areas = candidate_areas();
    // Held until the function returns, because the slots' match records, copies and result lists
    // are shared by all callers; concurrent calls therefore run one at a time.
    std::lock_guard<std::mutex> lock(areas.mutex);
    // A different slot count discards the old slots, and the loop below builds the new set. With
    // an unchanged count the loop finds them in place and allocates nothing.
    if (slots != areas.slot_count) {
        areas.slots.clear();
        areas.slot_count = slots;
    }
    while (static_cast<int>(areas.slots.size()) < slots) {
        std::unique_ptr<CandidateSlot> slot(new (std::nothrow) CandidateSlot);
        if (!slot) {
            // After a failed allocation no partial set stays behind, and since the loop tests the
            // vector's size, the next call starts building again.
            areas.slots.clear();
            return false;
        }
        areas.slots.push_back(std::move(slot));
    }
    if (candidates.empty()) return false;

    for (auto& slot : areas.slots) {
        // Matching works on the slot's copy, so the alternate scope set below never touches the
        // caller's record. The copy is refreshed on every call because the slots outlive it, and
        // old results are dropped for the same reason.
        slot->copy.AssignFromRecord(*record);
        slot->match.SetLeftRecord(&slot->copy);
        slot->results.clear();
    }
    // Each slot takes one contiguous share of the candidates, so the slots'
    // results, one after the other, keep the candidates' order.
    const size_t n = candidates.size();
    // Read once, so that all candidates of this call are matched under the same rule even if the
    // flag changes meanwhile.
    const bool strict = strict_evaluation;
    for (int s = 0; s < slots; ++s) {
        CandidateSlot& slot = *areas.slots[s];
        // The bounds are rounded down, and each share starts where the previous one ends. With 10
        // candidates and 3 slots the shares are 0 to 3, 3 to 6 and 6 to 10, upper bounds excluded;
        // with 2 candidates and 3 slots the first share is empty.
        size_t begin = n * static_cast<size_t>(s) / static_cast<size_t>(slots);
        size_t end = n * static_cast<size_t>(s + 1) / static_cast<size_t>(slots);
        for (size_t i = begin; i < end; ++i) {
            lodax::Lodax* candidate = candidates[i];
            if (!candidate || candidate == &slot.copy) continue;
            // Candidates belong to the caller and may have an alternate scope of their own, so it
            // is saved here and restored after the match.
            lodax::Lodax* saved_alternate = candidate->AlternateScope();
            slot.match.SetRightRecord(candidate);
            if (!strict) {
                // Each side's unqualified names fall back to the other side.
                slot.copy.SetAlternateScope(candidate);
                candidate->SetAlternateScope(&slot.copy);
            }
            bool matched = one_way ? slot.match.RightMatchesLeft() : slot.match.BothAccept();
            // The candidate is released and both scope links are undone before the next round.
            // Otherwise the candidate would keep pointing at the slot's copy, which later calls
            // overwrite or delete.
            slot.match.DetachRightRecord();
            candidate->SetAlternateScope(saved_alternate);
            slot.copy.SetAlternateScope(nullptr);
            if (matched) slot.results.push_back(candidate);
        }
    }
    size_t total = 0;
    for (auto& slot : areas.slots) {
        // The slots stay alive between calls, so each match record lets go of its copy here and is
        // given it again at the start of the next call.
        slot->match.DetachLeftRecord();
        total += slot->results.size();
    }
    matches.reserve(matches.size() + total);
    for (auto& slot : areas.slots) matches.insert(matches.end(), slot->results.begin(), slot->results.end());
    return !matches.empty();
}

// Two null pointers count as the same, and one null does not. Otherwise the comparison is driven
// by second: its attributes, then those of its chained parent, are looked up in first, and the
// walk stops at the first difference.
bool LodaxesAreSame(const lodax::Lodax* first, const lodax::Lodax* second, const lodax::AttrNameSet* ignore,
                    bool verbose) {
    if (!first || !second) return first == second;
    auto visit = [&](const lodax::Lodax& record) {
        for (const auto& entry : record) {
            const std::string& name = entry.first;
            if (ignore && ignore->count(name)) {
                if (verbose) dprintf(D_FULLDEBUG, "LodaxesAreSame(): skipping \"%s\"\n", name.c_str());
                continue;
            }
            // This lookup includes the chained parent of first, so it does not matter whether
            // first holds the attribute itself or inherits it. Expressions are compared by
            // structure and not evaluated: 1 + 1 differs from 2.
            const lodax::ExprTree* mine = first->Lookup(name);
            if (mine && mine->StructurallyEqual(entry.second)) {
                if (verbose)
                    dprintf(D_FULLDEBUG, "LodaxesAreSame(): value of %s in ad1 matches value in ad2\n", name.c_str());
                continue;
            }
            if (verbose) {
                if (mine) {
                    dprintf(D_FULLDEBUG, "LodaxesAreSame(): value of %s in ad1 is different than in ad2\n",
                            name.c_str());
                } else {
                    dprintf(D_FULLDEBUG, "LodaxesAreSame(): ad2 contains %s and ad1 does not\n", name.c_str());
                }
            }
            return false;
        }
        return true;
    };
    if (!visit(*second)) return false;
    if (const lodax::Lodax* parent = second->ChainedParent()) return visit(*parent);
    return true;
}

// ------------------------------------------------------------ literals and references

namespace {

// Shared front end of the literal readers below: a literal is found behind an envelope or
// parentheses, so (5) reads like 5. An operation such as 2 + 3 is not folded and gives null.
const lodax::Literal* literal_of(const lodax::ExprTree* expr) {
    expr = skip_expr_parens(expr);
    if (!expr || expr->NodeKind() != lodax::ExprTree::LITERAL_NODE) return nullptr;
    return static_cast<const lodax::Literal*>(expr);
}

}  // namespace

// Removes a single envelope and passes other nodes, null included, through unchanged. The result
// is still owned by the envelope, so it must not be deleted.
const lodax::ExprTree* skip_expr_envelope(const lodax::ExprTree* expr) {
    if (expr && expr->NodeKind() == lodax::ExprTree::EXPR_ENVELOPE) {
        return static_cast<const lodax::CachedExprEnvelope*>(expr)->WrappedExpr();
    }
    return expr;
}

// Reuses the const version; the cast only gives back the write access the caller's own pointer
// already had. Changing a tree reached this way changes it for every holder of the envelope.
lodax::ExprTree* skip_expr_envelope(lodax::ExprTree* expr) {
    return const_cast<lodax::ExprTree*>(skip_expr_envelope(static_cast<const lodax::ExprTree*>(expr)));
}

// Unwraps an envelope first, then as many layers of parentheses as there are: ((x)) gives x. The
// result points into the given tree and stays owned by it.
const lodax::ExprTree* skip_expr_parens(const lodax::ExprTree* expr) {
    expr = skip_expr_envelope(expr);
    while (expr && expr->NodeKind() == lodax::ExprTree::OP_NODE) {
        lodax::Operation::OpKind kind;
        lodax::ExprTree *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
        static_cast<const lodax::Operation*>(expr)->GetParts(kind, e1, e2, e3);
        // Any other operator ends the walk, as does a parenthesis node without an operand, so the
        // result is not null merely because a node is incomplete.
        if (kind != lodax::Operation::Parentheses || !e1) break;
        expr = e1;
    }
    return expr;
}

// On false, value is left as it was.
bool ExprIsLiteral(const lodax::ExprTree* expr, lodax::Value& value) {
    const lodax::Literal* literal = literal_of(expr);
    if (!literal) return false;
    value.AssignFrom(literal->GetValue());
    // The number factor is the literal's own; the value read is unscaled.
    lodax::Value plain;
    long long integer = 0;
    double real = 0;
    // Integers and reals are rebuilt from the bare number, which drops the factor; strings,
    // booleans and other kinds keep the value assigned above.
    if (value.IsIntegerValue(integer)) {
        plain.SetInt(integer);
        value.AssignFrom(plain);
    } else if (value.IsRealValue(real)) {
        plain.SetReal(real);
        value.AssignFrom(plain);
    }
    return true;
}

// Like the other typed readers here, it writes out only on success, so a caller can put a default
// there beforehand and ignore the answer.
bool ExprLiteralAsInt(const lodax::ExprTree* expr, long long& out) {
    const lodax::Literal* literal = literal_of(expr);
    long long number = 0;
    if (!literal || !literal->GetValue().IsNumeric(number)) return false;
    out = number;
    return true;
}

// Goes through the integer reader, so the literal must pass its numeric test first; then 0 is
// false, and 7 or -1 is true.
bool ExprLiteralAsBool(const lodax::ExprTree* expr, bool& out) {
    long long number = 0;
    if (!ExprLiteralAsInt(expr, number)) return false;
    out = number != 0;
    return true;
}

bool ExprLiteralAsReal(const lodax::ExprTree* expr, double& out) {
    const lodax::Literal* literal = literal_of(expr);
    double number = 0;
    if (!literal || !literal->GetValue().IsNumeric(number)) return false;
    out = number;
    return true;
}

bool ExprLiteralAsString(const lodax::ExprTree* expr, std::string& out) {
    const lodax::Literal* literal = literal_of(expr);
    std::string text;
    if (!literal || !literal->GetValue().IsStringValue(text)) return false;
    out = text;
    return true;
}

// Hands back a pointer obtained from the literal's value instead of filling a string as
// ExprLiteralAsString does. The caller must not free it, and should not use it after the tree is
// gone.
bool ExprIsLiteralString(const lodax::ExprTree* expr, const char*& out) {
    const lodax::Literal* literal = literal_of(expr);
    const char* text = nullptr;
    if (!literal || !literal->GetValue().IsStringValue(text)) return false;
    out = text;
    return true;
}

// True for a bare reference such as Cpus, false for MY.Cpus. Envelopes and parentheses are not
// looked through, so (Cpus) is refused too. Both outputs are written only on success.
bool expr_is_unscoped_attr_ref(const lodax::ExprTree* expr, std::string& name, bool* absolute) {
    if (!expr || expr->NodeKind() != lodax::ExprTree::ATTRREF_NODE) return false;
    lodax::ExprTree* scope = nullptr;
    std::string found;
    bool is_absolute = false;
    static_cast<const lodax::AttributeReference*>(expr)->GetParts(scope, found, is_absolute);
    if (scope) return false;
    name = found;
    if (absolute) *absolute = is_absolute;
    return true;
}

// Returns 0 on success and 1 on failure, so the result must not be tested like a boolean. On
// failure expr is null and position 0; on success the caller owns the tree, and position is the
// length of the text.
int ParseLodaxExpr(const char* text, lodax::ExprTree*& expr, int* position) {
    expr = nullptr;
    if (position) *position = 0;
    if (!text) return 1;
    lodax::LodaxParser parser;
    parser.SetOldSyntax(true);
    lodax::ExprTree* tree = nullptr;
    if (!parser.ParseExpressionText(text, tree, true)) {
        // The parser may have left a tree behind even though it failed; deleting null is harmless.
        delete tree;
        return 1;
    }
    if (!tree) return 1;
    expr = tree;
    if (position) *position = static_cast<int>(strlen(text));
    return 0;
}

// The value is not copied: it points into line, so it is usable only while line is, and
// parse_attr_line can compute an offset from it.
bool split_attr_line(const char* line, bool trim_tabs, std::string& name, const char*& value) {
    if (!line) return false;
    std::string_view rest;
    if (!lodax::SplitAttrLine(line, trim_tabs, name, rest)) return false;
    value = rest.data();
    return true;
}

// On failure expr is null, position is 0 and name keeps its old content, since the name is held in
// a local until the value has parsed.
bool parse_attr_line(const char* line, std::string& name, lodax::ExprTree*& expr, int* position) {
    expr = nullptr;
    if (position) *position = 0;
    std::string found;
    const char* value = nullptr;
    if (!split_attr_line(line, true, found, value)) return false;
    int inner = 0;
    if (ParseLodaxExpr(value, expr, &inner) != 0) return false;
    name = found;
    // Translates the position within the value into one within the line. For the line A = 5 with
    // the value starting at offset 4, inner is 1 and the result is 5.
    if (position) *position = static_cast<int>(value - line) + inner;
    return true;
}

// ------------------------------------------------------------ reference walks

int walk_attr_refs(const lodax::ExprTree* expr, AttrRefCallback callback, void* context) {
    // Operators with fewer than three operands pass null children down, and this test makes them
    // count as nothing. The total is the sum of what the callback returns, so a callback can leave
    // a reference out of the count by returning 0.
    if (!expr) return 0;
    int count = 0;
    switch (expr->NodeKind()) {
        case lodax::ExprTree::LITERAL_NODE: {
            lodax::Lodax* record = nullptr;
            // A literal can hold a whole record as its value, and the references inside that
            // record are walked as well.
            if (static_cast<const lodax::Literal*>(expr)->GetValue().IsRecordValue(record) && record) {
                count += walk_attr_refs(record, callback, context);
            }
            break;
        }
        case lodax::ExprTree::ATTRREF_NODE: {
            lodax::ExprTree* scope = nullptr;
            std::string name, scope_name;
            bool absolute = false;
            static_cast<const lodax::AttributeReference*>(expr)->GetParts(scope, name, absolute);
            // A plain or singly scoped reference is reported here: MY.Cpus gives the name Cpus
            // with scope MY, and MY is not reported as a reference of its own. Without a scope,
            // scope_name stays empty.
            if (!scope || expr_is_unscoped_attr_ref(scope, scope_name)) {
                count += callback(context, name, scope_name, absolute);
            } else {
                // With a deeper scope only the scope is walked: for a.b.c the callback gets b with
                // scope a, and c is not reported.
                count += walk_attr_refs(scope, callback, context);
            }
            break;
        }
        case lodax::ExprTree::OP_NODE: {
            lodax::Operation::OpKind kind;
            lodax::ExprTree *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
            static_cast<const lodax::Operation*>(expr)->GetParts(kind, e1, e2, e3);
            count += walk_attr_refs(e1, callback, context);
            count += walk_attr_refs(e2, callback, context);
            count += walk_attr_refs(e3, callback, context);
            break;
        }
        case lodax::ExprTree::FN_CALL_NODE: {
            std::string name;
            lodax::ArgumentList arguments;
            static_cast<const lodax::FunctionCall*>(expr)->GetParts(name, arguments);
            for (const lodax::ExprTree* argument : arguments) count += walk_attr_refs(argument, callback, context);
            break;
        }
        case lodax::ExprTree::LODAX_NODE: {
            lodax::AttrPairs pairs;
            static_cast<const lodax::Lodax*>(expr)->GetAttributePairs(pairs);
            for (const auto& pair : pairs) count += walk_attr_refs(pair.second, callback, context);
            break;
        }
        case lodax::ExprTree::EXPR_LIST_NODE: {
            std::vector<lodax::ExprTree*> elements;
            static_cast<const lodax::ExprList*>(expr)->Elements(elements);
            for (const lodax::ExprTree* element : elements) count += walk_attr_refs(element, callback, context);
            break;
        }
        case lodax::ExprTree::EXPR_ENVELOPE:
            // Reading through an envelope is fine because the walk changes nothing;
            // rename_attr_refs stops there instead.
            count += walk_attr_refs(skip_expr_envelope(expr), callback, context);
            break;
        // A node kind missing from this switch fails the assertion, so a new kind has to be added
        // here and in rename_attr_refs.
        default: VARKEL_ASSERT_AS(false, "0");
    }
    return count;
}

namespace {

// Carries the two target sets through the callback's untyped context pointer. The sets belong to
// the caller and must outlive the walk.
struct NameAndScopeSets {
    lodax::AttrNameSet* names;
    lodax::AttrNameSet* scopes;
};

int add_name_and_scope(void* context, const std::string& name, const std::string& scope, bool) {
    auto* sets = static_cast<NameAndScopeSets*>(context);
    sets->names->insert(name);
    if (!scope.empty()) sets->scopes->insert(scope);
    return 1;
}

struct ScopedNames {
    lodax::AttrNameSet* names;
    const std::string* scope;
};

// References under another scope return 0 and are thus absent from both the set and the count.
// Since unscoped references arrive with an empty scope, an empty wanted scope selects exactly
// those.
int add_scoped_name(void* context, const std::string& name, const std::string& scope, bool) {
    auto* wanted = static_cast<ScopedNames*>(context);
    if (lodax::CompareNoCase(scope, *wanted->scope) != 0) return 0;
    wanted->names->insert(name);
    return 1;
}

}  // namespace

// The result counts references, not distinct names: MY.A + A + MY.B returns 3, while names gets A
// and B and scopes gets MY. Both sets are added to, not cleared.
int collect_attr_and_scope_names(const lodax::ExprTree* expr, lodax::AttrNameSet& names, lodax::AttrNameSet& scopes) {
    NameAndScopeSets sets{&names, &scopes};
    return walk_attr_refs(expr, add_name_and_scope, &sets);
}

int collect_scoped_attr_names(const lodax::ExprTree* expr, lodax::AttrNameSet& names, const std::string& scope) {
    ScopedNames wanted{&names, &scope};
    return walk_attr_refs(expr, add_scoped_name, &wanted);
}

// True means the text parsed, even if it refers to nothing. With a null names the call is only a
// syntax check, and scopes is not filled either.
bool collect_expr_text_references(const char* text, lodax::AttrNameSet* names, lodax::AttrNameSet& scopes) {
    if (!text || !*text) return false;
    lodax::ExprTree* tree = nullptr;
    if (ParseLodaxExpr(text, tree) != 0) return false;
    if (names) collect_attr_and_scope_names(tree, *names, scopes);
    delete tree;
    return true;
}

// Changes the tree in place and returns the number of references changed. The map serves two
// purposes: a filled entry renames an unscoped reference or a scope, and an empty entry removes a
// scope.
int rename_attr_refs(lodax::ExprTree* expr, const AttrRenameMap& renames) {
    if (!expr) return 0;
    int count = 0;
    switch (expr->NodeKind()) {
        case lodax::ExprTree::LITERAL_NODE: {
            lodax::Lodax* record = nullptr;
            if (static_cast<lodax::Literal*>(expr)->GetValue().IsRecordValue(record) && record) {
                count += rename_attr_refs(record, renames);
            }
            break;
        }
        case lodax::ExprTree::ATTRREF_NODE: {
            auto* ref = static_cast<lodax::AttributeReference*>(expr);
            lodax::ExprTree* scope = nullptr;
            std::string name, scope_name;
            bool absolute = false;
            ref->GetParts(scope, name, absolute);
            if (!scope) {
                auto it = renames.find(name);
                // An empty replacement is meant for scopes; a bare reference of that name is left
                // alone, as it would otherwise end up without a name.
                if (it != renames.end() && !it->second.empty()) {
                    ref->SetParts(nullptr, it->second, absolute);
                    ++count;
                }
            } else if (expr_is_unscoped_attr_ref(scope, scope_name) && renames.count(scope_name)) {
                const std::string& renamed = renames.find(scope_name)->second;
                if (renamed.empty()) {
                    // With MY mapped to empty, MY.Cpus becomes Cpus. The name is not looked up
                    // again, so an entry for Cpus does not apply in the same pass. The scope
                    // pointer must not be used after this call.
                    ref->SetParts(nullptr, name, absolute);  // deletes the scope
                    ++count;
                } else {
                    // The scope is itself an unscoped reference, so the recursion renames it
                    // through the branch above: with MY mapped to LEFT, MY.Cpus becomes LEFT.Cpus.
                    count += rename_attr_refs(scope, renames);
                }
            } else {
                // Reached when the scope is a larger expression or a plain name without an entry.
                // Only the scope is searched; the name after the dot stays, as it belongs to
                // whatever the scope denotes.
                count += rename_attr_refs(scope, renames);
            }
            break;
        }
        case lodax::ExprTree::OP_NODE: {
            lodax::Operation::OpKind kind;
            lodax::ExprTree *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
            static_cast<lodax::Operation*>(expr)->GetParts(kind, e1, e2, e3);
            count += rename_attr_refs(e1, renames);
            count += rename_attr_refs(e2, renames);
            count += rename_attr_refs(e3, renames);
            break;
        }
        case lodax::ExprTree::FN_CALL_NODE: {
            std::string name;
            lodax::ArgumentList arguments;
            static_cast<lodax::FunctionCall*>(expr)->GetParts(name, arguments);
            for (lodax::ExprTree* argument : arguments) count += rename_attr_refs(argument, renames);
            break;
        }
        case lodax::ExprTree::LODAX_NODE: {
            lodax::AttrPairs pairs;
            static_cast<lodax::Lodax*>(expr)->GetAttributePairs(pairs);
            // Only the expressions of a nested record are renamed; the names it defines stay as
            // they are.
            for (const auto& pair : pairs) count += rename_attr_refs(pair.second, renames);
            break;
        }
        case lodax::ExprTree::EXPR_LIST_NODE: {
            std::vector<lodax::ExprTree*> elements;
            static_cast<lodax::ExprList*>(expr)->Elements(elements);
            for (lodax::ExprTree* element : elements) count += rename_attr_refs(element, renames);
            break;
        }
        case lodax::ExprTree::EXPR_ENVELOPE:
            // The tree behind an envelope is shared by every record that
            // holds the same text; renaming in it would change them all.
            break;
        default: VARKEL_ASSERT_AS(false, "0");
    }
    return count;
}

// ------------------------------------------------------------ building expressions

lodax::ExprTree* wrap_for_operator(lodax::ExprTree* expr, lodax::Operation::OpKind op, bool right_operand) {
    // Non-operations, such as literals and references, need no parentheses. The caller passes
    // ownership in and continues with the returned pointer, which may be a new node around expr.
    if (!expr || expr->NodeKind() != lodax::ExprTree::OP_NODE) return expr;
    lodax::Operation::OpKind kind;
    lodax::ExprTree *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
    static_cast<lodax::Operation*>(expr)->GetParts(kind, e1, e2, e3);
    if (kind == lodax::Operation::Parentheses) return expr;
    int inner = lodax::Operation::PrecedenceLevel(kind);
    int outer = lodax::Operation::PrecedenceLevel(op);
    // A looser operator inside a tighter one needs parentheses: a + b under multiplication becomes
    // (a + b). At equal precedence only a right operand with two or more parts needs them: joining
    // a and b - c by minus must give a - (b - c), whereas a - b on the left already groups
    // correctly.
    bool needed = inner < outer || (right_operand && inner == outer && e2 != nullptr);
    if (!needed) return expr;
    lodax::ExprTree* wrapped = lodax::Operation::Create(lodax::Operation::Parentheses, expr);
    // If no parenthesis node can be created, the bare expression is returned, so the caller still
    // holds its tree.
    return wrapped ? wrapped : expr;
}

// Joins copies, so left and right stay with their owners, and the caller owns the result. Joining
// a + b and c by multiplication gives (a + b) * c. A null side is passed on as a missing operand.
lodax::ExprTree* join_exprs_with_op(lodax::Operation::OpKind op, const lodax::ExprTree* left,
                                    const lodax::ExprTree* right) {
    lodax::ExprTree* l = nullptr;
    lodax::ExprTree* r = nullptr;
    if (left) {
        // The bare tree is copied, not its envelope, so the joined expression has nodes of its own
        // and wrap_for_operator can see the operator.
        const lodax::ExprTree* bare = skip_expr_envelope(left);
        if (bare && !(l = bare->Copy())) return nullptr;
        l = wrap_for_operator(l, op, false);
    }
    if (right) {
        const lodax::ExprTree* bare = skip_expr_envelope(right);
        if (bare && !(r = bare->Copy())) {
            // The left copy is not yet part of any tree, so it has to be freed here.
            delete l;
            return nullptr;
        }
        r = wrap_for_operator(r, op, true);
    }
    lodax::ExprTree* joined = lodax::Operation::Create(op, l, r);
    if (!joined) {
        // Without a joined node nothing has taken over the two operands, so both are freed here;
        // either may be null.
        delete l;
        delete r;
    }
    return joined;
}
