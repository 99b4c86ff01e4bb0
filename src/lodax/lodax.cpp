// The record container: insertion, replacement, deletion, chaining, dirty
// marks, copying and merging, the modification protocol, typed evaluation
// of attributes and the record's behaviour as a node.
#include "lodax/lodax.h"

#include <cstring>
#include <new>

#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/node_storage.h"
#include "lodax/parser.h"
#include "lodax/value.h"

namespace lodax {

// Names that differ only in letter case must land in the same place, so bit 0x20 is set in each
// byte: 'A' (0x41) and 'a' both count as 0x61. "Ab" gives 97 * 5 + 98 = 583. Characters after a
// NUL do not count.
size_t NameHash::operator()(const std::string& name) const {
    unsigned long long h = 0;
    for (unsigned char c : name) {
        if (c == 0) break;
        h = h * 5 + (c | 0x20);
    }
    return static_cast<size_t>(h);
}

Lodax::Lodax() = default;

// A constructor cannot report failure: if a copy runs out of memory the new record is empty and
// the library error is set.
Lodax::Lodax(const Lodax& other) : ExprTree(other) { AssignFromRecord(other); }

Lodax& Lodax::operator=(const Lodax& other) {
    if (this != &other) AssignFromRecord(other);
    return *this;
}

Lodax::~Lodax() {
    // The nodes of a record read in node storage sit with its table's
    // entries in one block: they are counted against it once, at the end.
    NodeReleaseBatch batch(attrs_.empty() ? nullptr : static_cast<const void*>(attrs_.begin()));
    // A record that goes is not under evaluation: its trees go with it.
    for (auto& entry : attrs_) delete entry.second;
}

// Every tree a record drops while it lives goes through RetireTree: a
// function called during an evaluation may change the record being
// evaluated, and the evaluation must not walk into freed memory.
void Lodax::Clear() {
    // Emptying also unchains the record; otherwise lookups would still find the chained parent's
    // attributes.
    chained_parent_ = nullptr;
    ++changes_;
    for (auto& entry : attrs_) RetireTree(entry.second);
    attrs_.clear();
}

// Makes deep copies of the other record's own attributes, but shares its chained parent and scope
// pointers. Returns false for self-assignment, which changes nothing, and when a copy fails, which
// leaves this record empty.
bool Lodax::AssignFromRecord(const Lodax& other) {
    if (this == &other) return false;
    Clear();
    chained_parent_ = other.chained_parent_;
    alternate_scope_ = other.alternate_scope_;
    parent_scope_ = other.parent_scope_;
    // Off while the copies go in, so that the inserts leave no marks; the source's own marks and
    // its setting follow at the end.
    dirty_tracking_ = false;
    for (const auto& entry : other.attrs_) {
        ExprTree* copy = entry.second->Copy();
        if (!copy) {
            Clear();
            SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
            dirty_tracking_ = other.dirty_tracking_;
            return false;
        }
        // Also points the copy's parent scope at this record instead of the source.
        InsertExpr(entry.first, copy);
    }
    if (other.dirty_tracking_) {
        for (const std::string& name : other.dirty_) dirty_.insert(name);
    }
    dirty_tracking_ = other.dirty_tracking_;
    return true;
}

// Folds the whole chain into this one record, which has no chained parent afterwards.
bool Lodax::AssignFromChain(const Lodax& other) {
    if (this == &other) return false;
    Clear();
    return UpdateFromChain(other);
}

// Inserts copies, so the other record keeps its trees. On failure the pairs already inserted stay.
bool Lodax::AbsorbRecord(const Lodax& other) {
    // Copy the pairs first: absorbing a record into itself must not walk a
    // map that is being changed.
    AttrPairs pairs;
    other.GetAttributePairs(pairs);
    for (const auto& pair : pairs) {
        if (!InsertExpr(pair.first, pair.second->Copy())) return false;
    }
    return true;
}

// Goes to the far end of the chain first, so nearer records overwrite farther ones: with x = 1 in
// the chained parent and x = 2 in other, the result is x = 2.
bool Lodax::UpdateFromChain(const Lodax& other) {
    if (other.chained_parent_ && !UpdateFromChain(*other.chained_parent_)) return false;
    return AbsorbRecord(other);
}

namespace {

// Runs before anything is touched, so a refused insertion changes neither the record nor the tree.
bool InsertionArgumentsOk(const std::string& name, const ExprTree* expr) {
    if (name.empty()) {
        SetLibraryError(ERR_NO_ATTRIBUTE_NAME, "no attribute name when inserting expression in lodax");
        return false;
    }
    if (!expr) {
        SetLibraryError(ERR_NO_EXPRESSION, "no expression when inserting attribute in lodax");
        return false;
    }
    return true;
}

}  // namespace

// On success the record owns the tree and deletes or retires it later. On false the tree still
// belongs to the caller.
bool Lodax::InsertExpr(const std::string& name, ExprTree* expr) {
    if (!InsertionArgumentsOk(name, expr)) return false;
    expr->DoSetParentScope(this);
    return InsertWithoutScope(name, expr);
}

bool Lodax::InsertExpr(std::string&& name, ExprTree* expr) {
    if (!InsertionArgumentsOk(name, expr)) return false;
    expr->DoSetParentScope(this);
    // A new name's entry takes the text; a name already there keeps its
    // entry, and the name, untouched, replaces the expression as usual.
    auto placed = attrs_.emplace(std::move(name), expr);
    if (!placed.second) return InsertWithoutScope(name, expr);
    // Counted here for a new name only; the replacing path above counts its change in
    // PlaceUnmarked.
    ++changes_;
    // A parser reads with marks off: no call for them.
    if (dirty_tracking_) MarkDirty(placed.first->first);
    return true;
}

bool Lodax::InsertKeyed(const NameKey& key, ExprTree* expr) {
    if (!InsertionArgumentsOk(key.name, expr)) return false;
    expr->DoSetParentScope(this);
    PlaceUnmarked(key, expr);
    if (dirty_tracking_) MarkDirty(key.name);
    return true;
}

// Leaves the tree's parent scope as it is; InsertExpr sets it before calling here.
bool Lodax::InsertWithoutScope(const std::string& name, ExprTree* expr) {
    if (!PlaceUnmarked(NameKey(name), expr)) return false;
    MarkDirty(name);
    return true;
}

// The one place where the insert methods above replace an existing tree. The old tree is retired,
// and the entry keeps the spelling of the name it was first stored under.
bool Lodax::PlaceUnmarked(const NameKey& key, ExprTree* expr) {
    // A null entry would be dereferenced by every later walk of the map.
    if (!expr) return false;
    ++changes_;
    // One probe whether the name is new or not.
    auto placed = attrs_.emplace(key, expr);
    // Inserting the same tree again must not retire it, or the record would go on holding a
    // dropped tree.
    if (!placed.second && placed.first->second != expr) {
        RetireTree(placed.first->second);
        placed.first->second = expr;
    }
    return true;
}

// For a value that no literal can hold, CreateFromValue gives null and InsertExpr refuses it, so
// the last error reads ERR_NO_EXPRESSION.
bool Lodax::InsertLiteralFromValue(const std::string& name, const Value& value, int factor) {
    return InsertExpr(name, Literal::CreateFromValue(value, factor));
}

// Overwrites an existing literal in place instead of allocating a new node. That path does not
// check the value's type, so callers must not pass a list or record; the ones here pass numbers,
// booleans and text.
bool Lodax::InsertLiteralFast(const std::string& name, const Value& value) {
    MarkDirty(name);
    ++changes_;
    auto it = attrs_.find(name);
    // The null entry is a placeholder. It must be filled or erased before returning, because walks
    // over the table dereference each tree.
    if (it == attrs_.end()) it = attrs_.emplace(name, nullptr).first;
    if (it->second && it->second->NodeKind() == LITERAL_NODE) {
        Literal* lit = static_cast<Literal*>(it->second);
        lit->value_ = value;
        // Clears any factor, since these callers give a plain value.
        lit->value_.SetFactor(0);
        return true;
    }
    RetireTree(it->second);
    // If this fails the name is erased altogether, the old expression included.
    it->second = Literal::CreateFromValue(value, 0);
    if (!it->second) {
        attrs_.erase(it);
        return false;
    }
    return true;
}

bool Lodax::InsertLiteral(const std::string& name, const std::string& text) {
    Value v;
    v.SetText(text);
    return InsertLiteralFromValue(name, v, 0);
}

bool Lodax::InsertLiteral(const std::string& name, const char* text) {
    Value v;
    v.SetText(text);
    return InsertLiteralFromValue(name, v, 0);
}

// Widened to long long so that the integer forms share one path. The forms with a factor build a
// new literal, while those without one go through InsertLiteralFast.
bool Lodax::InsertLiteral(const std::string& name, int value, int factor) {
    return InsertLiteral(name, static_cast<long long>(value), factor);
}

bool Lodax::InsertLiteral(const std::string& name, long value, int factor) {
    return InsertLiteral(name, static_cast<long long>(value), factor);
}

bool Lodax::InsertLiteral(const std::string& name, long long value, int factor) {
    Value v;
    v.SetInt(value);
    return InsertLiteralFromValue(name, v, factor);
}

bool Lodax::InsertLiteral(const std::string& name, double value, int factor) {
    Value v;
    v.SetReal(value);
    return InsertLiteralFromValue(name, v, factor);
}

bool Lodax::InsertLiteral(const std::string& name, double value) {
    Value v;
    v.SetReal(value);
    return InsertLiteralFast(name, v);
}

bool Lodax::InsertLiteral(const std::string& name, long long value) {
    Value v;
    v.SetInt(value);
    return InsertLiteralFast(name, v);
}

bool Lodax::InsertLiteral(const std::string& name, bool value) {
    Value v;
    v.SetBool(value);
    return InsertLiteralFast(name, v);
}

bool Lodax::InsertLiteral(const std::string& name, const char* text, size_t length) {
    Value v;
    v.SetText(text, length);
    return InsertLiteralFast(name, v);
}

// The lazy flag matters only on the cache path. A text that does not parse returns false before
// the record is touched.
bool Lodax::InsertExprText(const std::string& name, const std::string& text, bool lazy) {
    if (name.empty()) {
        SetLibraryError(ERR_NO_ATTRIBUTE_NAME, "no attribute name when inserting expression in lodax");
        return false;
    }
    // With caching on, records share one tree per name and text.
    if (IsExpressionCachingOn() && name[0] != '\'') {
        return InsertExprTextThroughCache(*this, name, text, lazy);
    }
    ExprTree* tree = nullptr;
    if (!ParseAttributeText(text, tree)) return false;
    return InsertExpr(name, tree);
}

ExprTree* Lodax::Lookup(const std::string& name) const { return Lookup(NameKey(name)); }

// Starts at the chained parent, not at this record's own table. The nearest record that has the
// name wins, and the walk ends if the chain leads back here.
ExprTree* Lodax::LookupInChain(const NameKey& name) const {
    // Walk the chain iteratively: a long chain must not deepen the stack.
    for (const Lodax* r = chained_parent_; r && r != this; r = r->chained_parent_) {
        if (ExprTree* expr = r->attrs_.Get(name)) return expr;
        if (r->chained_parent_ == this) break;
    }
    return nullptr;
}

// Looks at this record's own table and ignores the chain.
ExprTree* Lodax::LookupLocal(const std::string& name) const {
    auto it = attrs_.find(name);
    return it == attrs_.end() ? nullptr : it->second;
}

// True when a local entry was removed or when the chain still offers the name.
bool Lodax::Delete(const std::string& name) {
    bool removed = false;
    auto it = attrs_.find(name);
    if (it != attrs_.end()) {
        RetireTree(it->second);
        attrs_.erase(it);
        ++changes_;
        removed = true;
    }
    // Removing the local entry would let the chained parent's attribute show through, so a literal
    // made from a fresh Value is put in its place to hide it.
    if (chained_parent_ && chained_parent_->Lookup(name)) {
        Value undefined;
        InsertExpr(name, Literal::CreateFromValue(undefined, 0));
        return true;
    }
    if (!removed) {
        SetLibraryError(ERR_ATTRIBUTE_NOT_FOUND, "attribute " + name + " not found to be deleted");
    }
    return removed;
}

ExprTree* Lodax::Remove(const std::string& name) { return RemoveByKey(NameKey(name)); }

// Like Delete, but the tree is handed to the caller, who then owns it, so it is not retired. Null
// means there was no local entry, even if a hiding literal was inserted for a chained one.
ExprTree* Lodax::RemoveByKey(const NameKey& key) {
    ExprTree* taken = nullptr;
    auto it = attrs_.find(key);
    if (it != attrs_.end()) {
        taken = it->second;
        attrs_.erase(it);
        ++changes_;
        // The tree must not keep pointing at a record it no longer belongs to.
        taken->DoSetParentScope(nullptr);
    }
    if (chained_parent_ && chained_parent_->Lookup(key)) {
        Value undefined;
        InsertExpr(key.name, Literal::CreateFromValue(undefined, 0));
    }
    return taken;
}

// Drops the local entry so that lookups fall through to the chain. With only_if_identical false,
// the chain's own entry is not compared.
bool Lodax::RemoveChainedDuplicate(const std::string& name, bool only_if_identical) {
    if (!chained_parent_) return false;
    auto it = attrs_.find(name);
    if (it == attrs_.end()) return false;
    if (only_if_identical) {
        ExprTree* parents = chained_parent_->Lookup(name);
        if (!parents || !parents->StructurallyEqual(it->second)) return false;
    }
    RetireTree(it->second);
    attrs_.erase(it);
    ++changes_;
    return true;
}

// With {a = 1, b = 2} in the chained parent and {a = 1, b = 3} here, a is dropped, b stays and the
// answer is 1.
int Lodax::RemoveChainedDuplicates() {
    if (!chained_parent_) return 0;
    int removed = 0;
    for (auto it = attrs_.begin(); it != attrs_.end();) {
        ExprTree* parents = chained_parent_->Lookup(it->first);
        if (parents && parents->StructurallyEqual(it->second)) {
            // Done before the erase, which destroys the name that it->first refers to.
            ClearDirtyMark(it->first);
            RetireTree(it->second);
            it = attrs_.erase(it);
            ++changes_;
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

// Lists local attributes only. The tree pointers are borrowed: the record still owns them, and a
// later change to it may drop them.
void Lodax::GetAttributePairs(AttrPairs& out) const {
    out.clear();
    for (const auto& entry : attrs_) out.emplace_back(entry.first, entry.second);
}

// The result follows the order of names, not of the record, and uses the record's spelling. Names
// the record lacks are skipped.
void Lodax::GetAttributePairsFiltered(AttrPairs& out, const AttrNameSet& names) const {
    out.clear();
    for (const std::string& name : names) {
        auto it = attrs_.find(name);
        if (it != attrs_.end()) out.emplace_back(it->first, it->second);
    }
}

// Does nothing while tracking is off, which is how the copying methods insert without leaving
// marks.
void Lodax::MarkDirty(const std::string& name) {
    if (dirty_tracking_) dirty_.insert(name);
}

// The flag is raised only if a mark was really there.
void Lodax::ClearDirtyMark(const std::string& name) {
    if (dirty_tracking_ && dirty_.erase(name) != 0) dirty_marks_removed_ = true;
}

LookupAnswer Lodax::LookupWithScope(const std::string& name, ExprTree*& found, EvalContext& context) const {
    return LookupWithScope(NameKey(name), found, context);
}

// Searches this record and its chain, then each enclosing scope up to the context's root. A real
// attribute wins over a reserved meaning, because the table is asked first. A reserved name is
// settled at the starting record and never searched further out.
LookupAnswer Lodax::LookupWithScope(const NameKey& key, ExprTree*& found, EvalContext& context) const {
    found = nullptr;
    Lodax* start = const_cast<Lodax*>(this);
    Lodax* r = start;
    // Whether the name is reserved is asked once, at the first record that
    // misses it, not again at every scope further out; a reference knows
    // which reserved name it spells, so only the semantics are asked then.
    ScopeWord word = kNoScopeWord;
    int reserved = -1;
    while (r) {
        // On success this is the record where the name was found; LookupWithScopeRecord reads it,
        // and evaluation goes on from that scope.
        context.current = r;
        // A record without a chained parent (the rule) is asked inline.
        if (ExprTree* expr = r->chained_parent_ ? r->Lookup(key) : r->attrs_.Get(key)) {
            found = expr;
            return EVAL_OK;
        }
        // The root ends the search even if it has a parent scope of its own.
        Lodax* next = (r == context.root) ? nullptr : r->parent_scope_;
        if (reserved < 0) {
            // A negative key.word means that nobody has classified the name yet, so its text is
            // compared now.
            word = key.word >= 0 ? static_cast<ScopeWord>(key.word) : ScopeWordOf(key.name);
            reserved = ScopeWordReserved(word) ? 1 : 0;
        }
        if (reserved) {
            switch (word) {
                case kScopeWordTopLevel:
                case kScopeWordRoot: found = context.root; return found ? EVAL_OK : EVAL_FAIL;
                case kScopeWordSelf:
                case kScopeWordMy: found = r; return EVAL_OK;
                // At the root, or in a record with no parent scope, "parent" is undefined rather
                // than a failure.
                case kScopeWordParent: found = next; return next ? EVAL_OK : EVAL_UNDEF;
                default:
                    // CurrentTime: the process-wide call of time() (attribute_reference.h).
                    found = const_cast<ExprTree*>(CurrentTimeExpression());
                    return found ? EVAL_OK : EVAL_FAIL;
            }
        }
        // Scopes that lead back to the starting record would otherwise be searched for ever.
        if (next == start) return EVAL_UNDEF;
        r = next;
    }
    return EVAL_UNDEF;
}

// Searches in a context of its own and evaluates nothing. Both the result and found_in are null
// when the name is not found.
ExprTree* Lodax::LookupWithScopeRecord(const std::string& name, Lodax*& found_in) const {
    EvalContext context;
    context.SetScopes(const_cast<Lodax*>(this), ParentScope());
    ExprTree* expr = nullptr;
    if (LookupWithScope(name, expr, context) != EVAL_OK) {
        found_in = nullptr;
        return nullptr;
    }
    found_in = context.current;
    return expr;
}

// For an evaluation started inside another one. It returns ERROR at once when the outer evaluation
// has no depth or steps left, so nesting cannot get round the limits.
bool Lodax::EvalAttributeNested(const std::string& name, Value& value, EvalContext& outer) const {
    if (outer.budget < 1 || outer.steps_left < 1) {
        value.SetError();
        return false;
    }
    EvalContext context;
    context.NestIn(outer, const_cast<Lodax*>(this));
    ExprTree* expr = nullptr;
    bool ok = false;
    switch (LookupWithScope(name, expr, context)) {
        case EVAL_OK: ok = expr->EvaluateInState(context, value); break;
        case EVAL_UNDEF:
            value.SetUndefined();
            ok = true;
            break;
        case EVAL_ERROR:
            value.SetError();
            ok = true;
            break;
        default: break;
    }
    // Written back on success and failure alike: if the inner evaluation leaves 70 of 100 steps,
    // the outer one goes on with 70.
    outer.steps_left = context.steps_left;
    return ok;
}

// A name that is not found counts as success with an undefined value. False means the lookup
// failed or the expression's evaluation did.
bool Lodax::EvalAttribute(const std::string& name, Value& value) const {
    EvalContext context;
    context.SetScopes(const_cast<Lodax*>(this), ParentScope());
    ExprTree* expr = nullptr;
    switch (LookupWithScope(name, expr, context)) {
        case EVAL_OK: return expr->EvaluateInState(context, value);
        case EVAL_UNDEF: value.SetUndefined(); return true;
        case EVAL_ERROR: value.SetError(); return true;
        default: return false;
    }
}

// Needs both the evaluation and the type test to succeed. A missing name evaluates to undefined,
// so it is left to the type test to turn it down. The typed readers below work the same way.
bool Lodax::EvalAttributeBool(const std::string& name, bool& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsBooleanValue(out);
}

bool Lodax::EvalAttributeBoolEquivalent(const std::string& name, bool& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsBooleanEquivalent(out);
}

bool Lodax::EvalAttributeInt(const std::string& name, int& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsIntegerValue(out);
}

bool Lodax::EvalAttributeInt(const std::string& name, long& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsIntegerValue(out);
}

bool Lodax::EvalAttributeInt(const std::string& name, long long& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsIntegerValue(out);
}

bool Lodax::EvalAttributeNumber(const std::string& name, int& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsNumeric(out);
}

bool Lodax::EvalAttributeNumber(const std::string& name, long& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsNumeric(out);
}

bool Lodax::EvalAttributeNumber(const std::string& name, long long& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsNumeric(out);
}

bool Lodax::EvalAttributeNumber(const std::string& name, double& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsNumeric(out);
}

bool Lodax::EvalAttributeReal(const std::string& name, double& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsRealValue(out);
}

bool Lodax::EvalAttributeText(const std::string& name, std::string& out) const {
    Value v;
    return EvalAttribute(name, v) && v.IsStringValue(out);
}

// Text that does not fit is cut and still answers true: size 4 and "hello" give "hel" and the NUL.
// On failure the buffer is untouched.
bool Lodax::EvalAttributeText(const std::string& name, char* buffer, int size) const {
    Value v;
    const char* text = nullptr;
    if (!buffer || size <= 0 || !EvalAttribute(name, v) || !v.IsStringValue(text)) return false;
    size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return true;
}

// Each call gets a new context, so nothing carries over from earlier evaluations.
bool Lodax::EvalInFreshContext(const ExprTree* expr, Value& value) const {
    if (!expr) return false;
    EvalContext context;
    context.SetScopes(const_cast<Lodax*>(this), ParentScope());
    return expr->EvaluateInState(context, value);
}

bool Lodax::EvalExpression(const ExprTree* expr, Value& value) const { return EvalInFreshContext(expr, value); }

// The parsed tree lives only for this call and is deleted on each path, including a failed parse
// that may have left one.
bool Lodax::EvalExpressionText(const std::string& text, Value& value) const {
    LodaxParser parser;
    ExprTree* tree = nullptr;
    if (!parser.ParseExpressionText(text, tree, false)) {
        delete tree;
        return false;
    }
    bool ok = EvalExpression(tree, value);
    delete tree;
    return ok;
}

// Cleared first, so a null expression gives false with no tree for the caller to handle.
bool Lodax::EvalExpressionSignificant(const ExprTree* expr, Value& value, ExprTree*& significant) const {
    significant = nullptr;
    if (!expr) return false;
    EvalContext context;
    context.SetScopes(const_cast<Lodax*>(this), ParentScope());
    return expr->EvaluateSignificantInState(context, value, significant);
}

// Reduces the expression as far as this record allows. A null residual on success means it came
// down to a constant, held in value; otherwise the residual is the remaining tree.
bool Lodax::FlattenExpr(const ExprTree* expr, Value& value, ExprTree*& residual) const {
    residual = nullptr;
    if (!expr) return false;
    EvalContext context;
    context.SetScopes(const_cast<Lodax*>(this), ParentScope());
    return expr->DoFlatten(context, value, residual, nullptr);
}

bool Lodax::FlattenAndInline(const ExprTree* expr, Value& value, ExprTree*& residual) const {
    residual = nullptr;
    if (!expr) return false;
    EvalContext context;
    context.SetScopes(const_cast<Lodax*>(this), ParentScope());
    context.flatten_and_inline = true;
    return expr->DoFlatten(context, value, residual, nullptr);
}

// Evaluates scope as if it stood in this record and gives the record it yields, without passing
// ownership. Null when scope is null, does not evaluate or gives something else.
Lodax* Lodax::ResolveScopeRecord(ExprTree* scope) {
    if (!scope) return nullptr;
    // Makes the names in scope resolve from here. The tree keeps this parent scope after the call.
    scope->DoSetParentScope(this);
    Value v;
    Lodax* record = nullptr;
    if (!scope->Evaluate(v) || !v.IsRecordValue(record)) return nullptr;
    return record;
}

bool Lodax::DeepDelete(ExprTree* scope, const std::string& name) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->Delete(name);
}

// Null can mean that the scope gave no record or that the record had no such attribute.
ExprTree* Lodax::DeepRemove(ExprTree* scope, const std::string& name) {
    Lodax* r = ResolveScopeRecord(scope);
    return r ? r->Remove(name) : nullptr;
}

// If the scope gives no record, the tree is not taken and stays with the caller.
bool Lodax::DeepInsertExpr(ExprTree* scope, const std::string& name, ExprTree* expr) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertExpr(name, expr);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, const std::string& text) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, text);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, const char* text) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, text);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, bool value) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, value);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, int value, int factor) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, value, factor);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, long value, int factor) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, value, factor);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, long long value, int factor) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, value, factor);
}

bool Lodax::DeepInsertLiteral(ExprTree* scope, const std::string& name, double value, int factor) {
    Lodax* r = ResolveScopeRecord(scope);
    return r && r->InsertLiteral(name, value, factor);
}

// Applies Replace, then Updates, then Deletes to the record that Context names, or to this one. On
// {a = 1, b = 2}, Updates of [b = 3; c = 4] and Deletes of {"a"} leave {b = 3, c = 4}. There is no
// result to show that a part was skipped.
void Lodax::ApplyModification(const Lodax& mod) {
    Lodax* target = this;
    if (ExprTree* context = mod.Lookup("Context")) {
        target = ResolveScopeRecord(context);
        // A Context that gives no record cancels the whole modification, before anything has
        // changed.
        if (!target) return;
    }
    Value v;
    Lodax* record = nullptr;
    if (ExprTree* replace = mod.Lookup("Replace")) {
        if (replace->Evaluate(v) && v.IsRecordValue(record) && record) {
            // Clear also unchains the target, so after a Replace nothing shows through from an old
            // chained parent.
            target->Clear();
            target->AbsorbRecord(*record);
        }
    }
    if (ExprTree* updates = mod.Lookup("Updates")) {
        if (updates->Evaluate(v) && v.IsRecordValue(record) && record) target->AbsorbRecord(*record);
    }
    ExprTree* deletes = mod.Lookup("Deletes");
    if (!deletes || !deletes->Evaluate(v)) return;
    std::shared_ptr<ExprList> list;
    if (!v.HoldsSharedList(list) || !list) return;
    std::vector<ExprTree*> elements;
    list->Elements(elements);
    // The names are gathered before the first deletion, so one element that is not a string
    // cancels all the deletes. Replace and Updates have already taken effect by then.
    std::vector<std::string> names;
    for (ExprTree* element : elements) {
        Value ev;
        std::string name;
        if (!element->Evaluate(ev) || !ev.IsStringValue(name)) return;
        names.push_back(name);
    }
    // A name that is not there sets the library error, but the remaining deletes still run.
    for (const std::string& name : names) target->Delete(name);
}

// Copies the attributes deeply but shares the parent scope and the chained parent with the source.
ExprTree* Lodax::Copy() const {
    Lodax* copy = new (std::nothrow) Lodax();
    if (!copy) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    copy->parent_scope_ = parent_scope_;
    copy->chained_parent_ = chained_parent_;
    copy->dirty_tracking_ = false;
    for (const auto& entry : attrs_) {
        ExprTree* attr = entry.second->Copy();
        if (!attr) {
            // Deleting the half-built record also frees the attributes copied so far.
            delete copy;
            SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
            return nullptr;
        }
        copy->InsertExpr(entry.first, attr);
    }
    // Turned on only now, so the copy starts with tracking on and no marks, whatever the source
    // had.
    copy->dirty_tracking_ = true;
    return copy;
}

// The order of attributes does not matter: with equal counts, finding an equal tree for each name
// is enough.
bool Lodax::StructurallyEqual(const ExprTree* other) const {
    const Lodax* rec = nullptr;
    if (std::optional<bool> settled = SettledByIdentityOrKind(other, rec)) return *settled;
    if (rec->attrs_.size() != attrs_.size()) return false;
    for (const auto& entry : attrs_) {
        const ExprTree* theirs = rec->Lookup(entry.first);
        if (!theirs || !entry.second->StructurallyEqual(theirs)) return false;
    }
    return true;
}

// The value is handed this record itself, not a copy; its attributes are not evaluated here.
bool Lodax::DoEvaluate(EvalContext&, Value& value) const {
    value.SetRecord(const_cast<Lodax*>(this));
    return true;
}

bool Lodax::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    DoEvaluate(context, value);
    significant = Copy();
    return significant != nullptr;
}

// Builds a new record from the flattened attributes and returns it as the residual, leaving value
// unset on success. The guard bounds how deeply records may nest. One attribute that fails makes
// the whole call fail.
bool Lodax::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int*) const {
    residual = nullptr;
    NestingGuard nesting(context);
    if (!nesting.Ok(value)) return false;
    Lodax* flat = new (std::nothrow) Lodax();
    if (!flat) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return false;
    }
    Lodax* saved = context.current;
    // Attribute names must resolve from this record; the former one is restored after the loop,
    // also when it breaks off.
    context.current = const_cast<Lodax*>(this);
    bool ok = true;
    for (const auto& entry : attrs_) {
        Value v;
        ExprTree* tree = nullptr;
        if (!entry.second->DoFlatten(context, v, tree, nullptr)) {
            ok = false;
            break;
        }
        // No tree means the attribute came down to a constant in v, which needs a node of its own.
        // If no literal can be made from it, the flattening fails.
        if (!tree) tree = Literal::CreateFromValue(v, 0);
        if (!tree) {
            ok = false;
            break;
        }
        // Goes straight into the table, past the dirty marks, so the change is counted by hand.
        flat->attrs_[entry.first] = tree;
        ++flat->changes_;
    }
    context.current = saved;
    if (!ok) {
        delete flat;
        return false;
    }
    residual = flat;
    return true;
}

// The expression stays owned by the record. False, with the outputs untouched, without a record or
// past the last attribute.
bool LodaxIterator::CurrentAttribute(std::string& name, const ExprTree*& expr) const {
    if (!record_ || pos_ == record_->attrs_.end()) return false;
    name = pos_->first;
    expr = pos_->second;
    return true;
}

// Moves before it reads, so the attribute at the starting position comes from CurrentAttribute.
// From the last attribute it moves to the end and answers false, as do later calls.
bool LodaxIterator::NextAttribute(std::string& name, const ExprTree*& expr) {
    if (!record_ || pos_ == record_->attrs_.end()) return false;
    ++pos_;
    return CurrentAttribute(name, expr);
}

}  // namespace lodax
