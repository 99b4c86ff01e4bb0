// Attribute references: finding the expression a name stands for (through
// scope expressions, nested records, alternate scopes, reserved names and
// list selection), and evaluating and flattening a reference.
//
// Invariants: every path but a failed lookup restores the context's current
// record before returning, so operands evaluated after a reference resolve
// their names from where they were written.  The temporaries of a list
// selection never outlive it; the list it builds is owned by the caller of
// FindExpr, and every element of that list is re-scoped to a process-wide
// empty record, so no element keeps a link to a deleted temporary.
#include "lodax/attribute_reference.h"

#include <cstring>
#include <new>
#include <vector>

#include "lodax/internal/evaluate_node.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/value.h"

namespace lodax {

namespace {

// The empty record that encloses the lists built by list selection.  It is
// shared, never changed and never freed, so a list, its copies and copies
// of its elements can all refer to it for as long as they live.
Lodax* SelectionScope() {
    static Lodax* const scope = new Lodax();
    return scope;
}

// Restores the context's current record when it goes out of scope, unless
// told to keep it (a failed lookup leaves the context as the failure left
// it).
class CurrentRecordRestorer {
public:
    explicit CurrentRecordRestorer(EvalContext& context) : context_(context), saved_(context.current) {}
    ~CurrentRecordRestorer() {
        if (restore_) context_.current = saved_;
    }
    void Keep() { restore_ = false; }

private:
    EvalContext& context_;
    Lodax* saved_;
    bool restore_ = true;
};

// What a lookup's answer makes of the caller's value: the found expression
// evaluated and tied to the record it came from (`anchor`, when there is
// one), or the list a selection built (`made`, which then belongs to the
// value), UNDEFINED or ERROR.  Following the found expression takes one
// step.  False for a failed evaluation or lookup; a failed lookup leaves the
// context's current record as the failure left it.
bool FollowAnswer(LookupAnswer answer, const ExprTree* found, EvalContext& context, CurrentRecordRestorer& restorer,
                  Value& value, std::unique_ptr<ExprTree>* made = nullptr,
                  const std::shared_ptr<Lodax>* anchor = nullptr) {
    switch (answer) {
        case EVAL_OK: {
            BudgetGuard step(context);
            if (!step.Acquired()) {
                value.SetError();
                return false;
            }
            if (made && *made) {
                value.SetSharedList(std::shared_ptr<ExprList>(static_cast<ExprList*>(made->release())));
                return true;
            }
            bool ok = EvaluateNode(found, context, value);
            if (anchor && *anchor) value.Anchor(*anchor);
            return ok;
        }
        case EVAL_UNDEF: value.SetUndefined(); return true;
        case EVAL_ERROR: value.SetError(); return true;
        default:
            restorer.Keep();
            value.SetError();
            return false;
    }
}

// The value a reference leads to, for plain and significant evaluation
// alike (see FollowAnswer).  The scope tree a significant lookup builds is
// the caller's in every case.
bool ValueOfReference(const AttributeReference& ref, EvalContext& context, bool want_significant,
                      ExprTree*& significant_scope, Value& value) {
    CurrentRecordRestorer restorer(context);
    const ExprTree* found = nullptr;
    std::unique_ptr<ExprTree> made;
    std::shared_ptr<Lodax> anchor;
    LookupAnswer answer = ref.FindExpr(context, found, significant_scope, want_significant, made, anchor);
    return FollowAnswer(answer, found, context, restorer, value, &made, &anchor);
}

}  // namespace

SideName SideNameOf(const std::string& name) {
    // Names compare up to their first NUL, as the tables' do.
    const char* text = name.c_str();
    switch (std::strlen(text)) {
        case 2:
            if (CompareNoCase(text, "my") == 0) return kSideNameMy;
            return CompareNoCase(text, "ad") == 0 ? kSideNameAd : kNoSideName;
        case 4: return CompareNoCase(text, "left") == 0 ? kSideNameLeft : kNoSideName;
        case 5:
            if (CompareNoCase(text, "right") == 0) return kSideNameRight;
            return CompareNoCase(text, "other") == 0 ? kSideNameOther : kNoSideName;
        case 6: return CompareNoCase(text, "target") == 0 ? kSideNameTarget : kNoSideName;
        default: return kNoSideName;
    }
}

const ExprTree* CurrentTimeExpression() {
    static const ExprTree* const expr = FunctionCall::Create("time", ArgumentList());
    return expr;
}

AttributeReference* AttributeReference::Create(ExprTree* scope, std::string name, bool absolute) {
    AttributeReference* ref = new (std::nothrow) AttributeReference();
    if (!ref) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    ref->SetScope(scope);
    ref->SetName(std::move(name));
    ref->absolute_ = absolute;
    return ref;
}

AttributeReference::~AttributeReference() { delete scope_; }

void AttributeReference::GetParts(ExprTree*& scope, std::string& name, bool& absolute) const {
    scope = scope_;
    name = name_;
    absolute = absolute_;
}

bool AttributeReference::SetParts(ExprTree* scope, const std::string& name, bool absolute) {
    if (scope != scope_) delete scope_;
    SetScope(scope);
    SetName(name);
    absolute_ = absolute;
    return true;
}

bool AttributeReference::CopyFrom(const AttributeReference& other) {
    if (this == &other) return true;
    ExprTree* scope = nullptr;
    if (other.scope_ && !(scope = other.scope_->Copy())) return false;
    delete scope_;
    SetScope(scope);
    parent_scope_ = other.parent_scope_;
    name_ = other.name_;
    name_hash_ = other.name_hash_;
    name_length_ = other.name_length_;
    word_ = other.word_;
    side_name_ = other.side_name_;
    absolute_ = other.absolute_;
    return true;
}

ExprTree* AttributeReference::Copy() const {
    ExprTree* scope = nullptr;
    AttributeReference* copy = nullptr;
    if (!scope_ || (scope = scope_->Copy())) copy = new (std::nothrow) AttributeReference(*this, scope);
    if (!copy) {
        delete scope;
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    }
    return copy;
}

bool AttributeReference::StructurallyEqual(const ExprTree* other) const {
    const AttributeReference* ref = nullptr;
    if (std::optional<bool> settled = SettledByIdentityOrKind(other, ref)) return *settled;
    if (ref->absolute_ != absolute_ || ref->name_ != name_) return false;
    if (!scope_ && !ref->scope_) return true;
    if (scope_ == ref->scope_) return true;
    return scope_ && ref->scope_ && scope_->StructurallyEqual(ref->scope_);
}

void AttributeReference::DoSetParentScope(Lodax* scope) {
    parent_scope_ = scope;
    if (scope_) scope_->DoSetParentScope(scope);
}

AttributeReference::LikelyPlace AttributeReference::Place() const {
    if (!scope_) return absolute_ ? kPlaceUnknown : kPlaceCurrent;
    if (!scope_is_reference_) return kPlaceUnknown;
    const AttributeReference* const scope = static_cast<const AttributeReference*>(scope_);
    if (scope->scope_ || scope->absolute_) return kPlaceUnknown;
    switch (scope->side_name_) {
        case kSideNameMy:
        case kSideNameAd: return kPlaceSameSide;
        case kSideNameTarget:
        case kSideNameOther: return kPlaceOtherSide;
        case kSideNameLeft: return kPlaceLeft;
        case kSideNameRight: return kPlaceRight;
        default: return kPlaceUnknown;
    }
}

// ------------------------------------------------------------------- lookup

LookupAnswer AttributeReference::FindExpr(EvalContext& context, const ExprTree*& found, ExprTree*& significant_scope,
                                          bool want_significant, std::unique_ptr<ExprTree>& made,
                                          std::shared_ptr<Lodax>& anchor) const {
    found = nullptr;
    significant_scope = nullptr;
    made.reset();
    anchor.reset();
    Lodax* start = nullptr;
    if (scope_) {
        Value scope_value;
        bool ok = want_significant ? scope_->EvaluateSignificantInState(context, scope_value, significant_scope)
                                   : scope_->EvaluateInState(context, scope_value);
        if (!ok) return EVAL_FAIL;
        switch (scope_value.GetType()) {
            case Value::UNDEFINED_VALUE: return EVAL_UNDEF;
            case Value::ERROR_VALUE: return EVAL_ERROR;
            case Value::LODAX_VALUE:
                scope_value.IsRecordValue(start);
                scope_value.RecordOwner(anchor);
                break;
            case Value::LIST_VALUE:
            case Value::SHARED_LIST_VALUE: {
                LookupAnswer answer = SelectFromList(context, scope_value, want_significant, made);
                found = made.get();
                return answer;
            }
            default: return EVAL_ERROR;
        }
    } else if (absolute_) {
        start = context.root;
        if (!start) return EVAL_FAIL;
    } else {
        start = context.current;
    }
    if (!start) return EVAL_UNDEF;

    ExprTree* expr = nullptr;
    const NameKey key(name_, name_hash_, name_length_, &entry_hint_, word_);
    LookupAnswer answer = start->LookupWithScope(key, expr, context);
    if (answer == EVAL_UNDEF && !absolute_ && !scope_ && start->AlternateScope()) {
        answer = start->AlternateScope()->LookupWithScope(key, expr, context);
    }
    found = expr;
    return answer;
}

// expr.name where expr is a list: the name selected from every element,
// collected into a new list.
LookupAnswer AttributeReference::SelectFromList(EvalContext& context, const Value& list_value, bool want_significant,
                                                std::unique_ptr<ExprTree>& made) const {
    ExprList* list = nullptr;
    std::shared_ptr<ExprList> shared;
    if (!list_value.IsListValue(list) && list_value.IsSharedListValue(shared)) list = shared.get();
    if (!list) return EVAL_ERROR;
    // Each element is evaluated in a fresh context; handing it what is left
    // of this evaluation's budget bounds lists that select from themselves.
    if (context.budget < 1 || context.steps_left < 1) return EVAL_FAIL;

    std::vector<ExprTree*> elements;
    list->Elements(elements);
    std::vector<ExprTree*> collected;
    auto fail = [&collected]() {
        for (ExprTree* item : collected) delete item;
        return EVAL_FAIL;
    };
    for (const ExprTree* element : elements) {
        ExprTree* element_copy = element->Copy();
        if (!element_copy) return fail();
        std::unique_ptr<AttributeReference> temp(Create(element_copy, name_, false));
        if (!temp) {
            delete element_copy;
            return fail();
        }
        EvalContext fresh;
        fresh.NestIn(context, context.current);
        Value value;
        bool ok;
        if (want_significant) {
            ExprTree* significant = nullptr;
            ok = temp->EvaluateSignificantInState(fresh, value, significant);
            delete significant;
        } else {
            ok = temp->EvaluateInState(fresh, value);
        }
        context.steps_left = fresh.steps_left;
        if (!ok) return fail();

        // Copy what was found before the temporary (which may hold it) goes.
        ExprTree* item = nullptr;
        Lodax* record = nullptr;
        ExprList* sublist = nullptr;
        std::shared_ptr<ExprList> shared_sublist;
        if (value.IsRecordValue(record)) {
            item = record->Copy();
        } else if (value.IsListValue(sublist)) {
            item = sublist->Copy();
        } else if (value.IsSharedListValue(shared_sublist)) {
            item = shared_sublist->Copy();
        } else {
            item = Literal::CreateFromValue(value, 0);
        }
        if (!item) return fail();
        collected.push_back(item);
    }
    ExprList* result = ExprList::Create(collected);
    if (!result) return fail();
    result->DoSetParentScope(SelectionScope());
    made.reset(result);
    return EVAL_OK;
}

// --------------------------------------------------------------- evaluation

namespace {

// The chase of a name from start that this evaluation remembers; null
// when there is none, or while a function runs.
inline const EvalContext::ChaseMemo* Remembered(const EvalContext& context, const Lodax* start, const char* name,
                                                uint32_t hash, uint32_t length) {
    if (context.functions_running != 0) return nullptr;
    const EvalContext::ChaseMemo& m = context.chase_memos[EvalContext::ChaseMemoSlot(start, hash)];
    if (m.start == start && m.hash == hash && m.length == length && m.root == context.root &&
        AttrTable::SameNames(m.name, name, length)) {
        return &m;
    }
    return nullptr;
}

}  // namespace

inline Lodax* AttributeReference::ChaseFromSide(EvalContext& context, Lodax* first, int& links, int& slot) const {
    Lodax* const* sides = context.match_sides;
    if (first == context.match_record) {
        // The match record's own entry: the slot's record.
        if (side_name_ < kSideNameLeft) return nullptr;
        links = 1;
        slot = 0;
        return sides[side_name_ == kSideNameRight];
    }
    const int side = first == sides[0] ? 0 : first == sides[1] ? 1 : -1;
    if (side < 0 || !context.side_scoped[side] || side_name_ >= kSideNameLeft) return nullptr;
    // The side's own attribute of the name is what the scope search finds
    // first; without one, the search goes on to the side's context record,
    // whose entry leads to the match record's slot of the side meant.
    // A side is mostly asked again for a name it lacked at its last match.
    if (!first->KnownAbsent(1u << side_name_) && SideHolds(context, first, side)) return nullptr;
    links = 2;
    slot = side;
    return side_name_ <= kSideNameAd ? first : sides[1 - side];
}

__attribute__((noinline)) bool AttributeReference::SideHolds(EvalContext& context, const Lodax* first, int side) const {
    const uint8_t bit = static_cast<uint8_t>(1u << side_name_);
    if ((context.side_holds[side] & bit) != 0) return true;
    // (No hint: the name is rarely there, and a miss never moves one.)
    if (!first->Lookup(NameKey(name_, name_hash_, name_length_, nullptr, word_))) {
        first->NoteAbsent(bit);
        return false;
    }
    context.side_holds[side] |= bit;
    return true;
}

inline Lodax* AttributeReference::ChaseToRecord(EvalContext& context) const {
    Lodax* const first = absolute_ ? context.root : context.current;
    if (!first) return nullptr;
    // A match record's question: its sides' scope names are answered from
    // what it vouches for, and the answer is kept for the question.
    if (side_name_ != kNoSideName && context.match_record) {
        int links = 0;
        int slot = 0;
        if (Lodax* record = ChaseFromSide(context, first, links, slot)) {
            context.side_chases[side_name_][slot] = EvalContext::SideChase{first, record};
            return TakeChase(context, record, links);
        }
    }
    // The same name chased from the same record in this evaluation leads
    // where it led before: only a function changes records meanwhile.
    if (const EvalContext::ChaseMemo* m = Remembered(context, first, name_.data(), name_hash_, name_length_)) {
        return TakeChase(context, m->record, m->links);
    }
    return ChaseAfresh(context, first);
}

__attribute__((noinline)) Lodax* AttributeReference::ChaseAfresh(EvalContext& context, Lodax* first) const {
    int links = 0;
    Lodax* record = Chase(context, first, links);
    return record ? TakeChase(context, record, links) : nullptr;
}

Lodax* AttributeReference::Chase(EvalContext& context, Lodax* first, int& links) const {
    // Longer chains are rare enough to leave to evaluation.
    const int kMaxLinks = 8;
    Lodax* const saved = context.current;
    const AttributeReference* ref = this;
    Lodax* record = nullptr;
    while (links < kMaxLinks) {
        Lodax* start = links == 0 ? first : ref->absolute_ ? context.root : context.current;
        if (!start) break;
        // A link whose own chase is remembered (TARGET leads to .RIGHT, whose
        // record RIGHT.requirements found) ends where that chase ended.
        if (links > 0) {
            const EvalContext::ChaseMemo* m =
                Remembered(context, start, ref->name_.data(), ref->name_hash_, ref->name_length_);
            if (m && links + m->links <= kMaxLinks) {
                links += m->links;
                record = m->record;
                break;
            }
        }
        ExprTree* found = nullptr;
        const NameKey key(ref->name_, ref->name_hash_, ref->name_length_, &ref->entry_hint_, ref->word_);
        if (start->LookupWithScope(key, found, context) != EVAL_OK) break;
        ++links;
        const NodeKindCode kind = found->NodeKind();
        if (kind == LODAX_NODE) {
            record = static_cast<Lodax*>(found);
            break;
        }
        if (kind != ATTRREF_NODE) break;
        ref = static_cast<const AttributeReference*>(found);
        if (ref->scope_) break;
    }
    context.current = saved;
    if (record && context.functions_running == 0) {
        context.chase_memos[EvalContext::ChaseMemoSlot(first, name_hash_)] =
            EvalContext::ChaseMemo{first, context.root, name_.data(), name_hash_, name_length_, record, links};
    }
    return record;
}

bool AttributeReference::DoEvaluate(EvalContext& context, Value& value) const {
    // TARGET.X, MY.X, RIGHT.requirements, and a name without a scope
    // expression (most references, and every scope word such as TARGET):
    // found and followed without the values, owners and nested evaluations
    // of the general path.  Same answers, same steps and the same current
    // record afterwards as ValueOfReference.  The lookup's chase leaves the
    // current record as it found it.
    CurrentRecordRestorer restorer(context);
    ExprTree* found = nullptr;
    bool plain = true;
    Lodax* where = nullptr;
    const LookupAnswer answer = FindPlain(context, found, plain, where);
    if (!plain) {
        restorer.Keep();
        ExprTree* significant_scope = nullptr;
        return ValueOfReference(*this, context, false, significant_scope, value);
    }
    if (answer == EVAL_OK) context.current = where;
    return FollowAnswer(answer, found, context, restorer, value);
}

__attribute__((noinline)) LookupAnswer AttributeReference::FindScoped(EvalContext& context, ExprTree*& found,
                                                                      bool& plain) const {
    Lodax* const start = static_cast<const AttributeReference*>(scope_)->ChaseToRecord(context);
    if (!start) {
        found = nullptr;
        plain = false;
        return EVAL_FAIL;
    }
    return FindAt(context, start, found);
}

__attribute__((noinline)) AttributeReference::Elsewhere AttributeReference::FindElsewhere(EvalContext& context,
                                                                                          Lodax* start) const {
    Elsewhere elsewhere{EVAL_FAIL, true, nullptr, nullptr};
    Lodax* const saved = context.current;
    elsewhere.answer =
        start ? FindFrom(context, start, elsewhere.found) : FindScoped(context, elsewhere.found, elsewhere.plain);
    if (elsewhere.answer == EVAL_OK) elsewhere.where = context.current;
    if (elsewhere.answer != EVAL_FAIL) context.current = saved;
    return elsewhere;
}

__attribute__((noinline)) LookupAnswer AttributeReference::FindFrom(EvalContext& context, Lodax* start,
                                                                    ExprTree*& found) const {
    const NameKey key(name_, name_hash_, name_length_, &entry_hint_, word_);
    if ((found = start->Lookup(key)) != nullptr) {
        context.current = start;
        return EVAL_OK;
    }
    LookupAnswer answer = start->LookupWithScope(key, found, context);
    if (answer == EVAL_UNDEF && !scope_ && !absolute_ && start->AlternateScope()) {
        answer = start->AlternateScope()->LookupWithScope(key, found, context);
    }
    return answer;
}

bool AttributeReference::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    significant = nullptr;
    ExprTree* scope_tree = nullptr;
    if (!ValueOfReference(*this, context, true, scope_tree, value)) {
        delete scope_tree;
        return false;
    }
    significant = Create(scope_tree, name_, absolute_);
    if (!significant) {
        delete scope_tree;
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return false;
    }
    return true;
}

bool AttributeReference::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const {
    residual = nullptr;
    if (op_kind) *op_kind = 0;
    NestingGuard nesting(context);
    if (!nesting.Ok(value)) return false;
    CurrentRecordRestorer restorer(context);
    const ExprTree* found = nullptr;
    ExprTree* significant_scope = nullptr;
    std::unique_ptr<ExprTree> made;
    std::shared_ptr<Lodax> anchor;
    switch (FindExpr(context, found, significant_scope, false, made, anchor)) {
        case EVAL_OK: {
            if (found->NodeKind() == LODAX_NODE) {
                residual = Copy();
                value.SetUndefined();
                return residual != nullptr;
            }
            BudgetGuard step(context);
            if (!step.Acquired()) {
                value.SetError();
                return false;
            }
            ExprTree* tree = nullptr;
            bool ok = found->DoFlatten(context, value, tree, nullptr);
            value.Anchor(anchor);
            if (tree) {
                if (context.flatten_and_inline) {
                    residual = tree;
                } else {
                    delete tree;
                    residual = Copy();
                    value.SetUndefined();
                    if (!residual) return false;
                }
            }
            return ok;
        }
        case EVAL_UNDEF: {
            if (scope_ && context.flatten_and_inline) {
                BudgetGuard step(context);
                if (!step.Acquired()) {
                    value.SetError();
                    return false;
                }
                Value scope_value;
                ExprTree* scope_tree = nullptr;
                scope_->DoFlatten(context, scope_value, scope_tree, nullptr);
                if (scope_tree) {
                    residual = Create(scope_tree, name_, false);
                    if (!residual) {
                        delete scope_tree;
                        return false;
                    }
                    return true;
                }
            }
            residual = Copy();
            return residual != nullptr;
        }
        case EVAL_ERROR: value.SetError(); return true;
        default: restorer.Keep(); return false;
    }
}

}  // namespace lodax
