// lodax::Lodax, the record: named attributes, each an owned expression
// tree, with an optional chained parent whose attributes show through.
//
// Invariants: names compare ignoring ASCII case and keep the spelling of
// their first insertion; the record owns every expression in its map and
// nothing else (chained parent, parent scope and alternate scope are links
// whose owners keep them alive).  Dirty marks accumulate while tracking is
// on until the owner clears them.  A record is also a node (kind 4): it
// evaluates to a RECORD value referring to itself.
#ifndef LODAX_LODAX_H
#define LODAX_LODAX_H

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lodax/attr_name_set.h"
#include "lodax/internal/attr_table.h"
#include "lodax/expr_tree.h"

namespace lodax {

class Value;
class LodaxIterator;

// Answers of the scope search.
enum LookupAnswer { EVAL_FAIL = 0, EVAL_OK = 1, EVAL_UNDEF = 2, EVAL_ERROR = 3 };

struct NameHash {
    size_t operator()(const std::string& name) const;
};
struct NameEqual {
    bool operator()(const std::string& a, const std::string& b) const { return CompareNoCase(a, b) == 0; }
};
using AttrMap = AttrTable;
using AttrPairs = std::vector<std::pair<std::string, ExprTree*>>;

class Lodax : public ExprTree {
public:
    Lodax();
    Lodax(const Lodax& other);
    Lodax& operator=(const Lodax& other);
    ~Lodax() override;

    static void SetExpressionCaching(bool on) { SetExpressionCachingSwitch(on); }
    static bool IsExpressionCachingOn() { return ExpressionCachingSwitch(); }

    // Copying and merging.
    bool AssignFromRecord(const Lodax& other);
    bool AssignFromChain(const Lodax& other);
    bool AbsorbRecord(const Lodax& other);
    bool UpdateFromChain(const Lodax& other);
    void Clear();

    // Insertion.  InsertExpr refuses an empty name (261) and a null
    // expression (262); the record takes ownership of the expression.
    bool InsertExpr(const std::string& name, ExprTree* expr);
    // The same taking the name's text (a parser's name is moved in).
    bool InsertExpr(std::string&& name, ExprTree* expr);
    // The same for a name whose hash the caller keeps (a reader meeting the
    // same names record after record); a new entry copies the key's name.
    // A name plainly absent goes in inline.
    bool InsertExpr(const NameKey& key, ExprTree* expr) {
        if (!expr || key.name.empty() || !attrs_.TryEmplaceNew(key, expr)) return InsertKeyed(key, expr);
        expr->DoSetParentScope(this);
        ++changes_;
        if (dirty_tracking_) MarkDirty(key.name);
        return true;
    }
    bool InsertWithoutScope(const std::string& name, ExprTree* expr);
    bool InsertLiteral(const std::string& name, const std::string& text);
    bool InsertLiteral(const std::string& name, const char* text);
    bool InsertLiteral(const std::string& name, int value, int factor);
    bool InsertLiteral(const std::string& name, long value, int factor);
    bool InsertLiteral(const std::string& name, long long value, int factor);
    bool InsertLiteral(const std::string& name, double value, int factor);
    // Fast forms: an existing literal under the name is overwritten in place.
    bool InsertLiteral(const std::string& name, double value);
    bool InsertLiteral(const std::string& name, long long value);
    bool InsertLiteral(const std::string& name, bool value);
    bool InsertLiteral(const std::string& name, const char* text, size_t length);
    // Parses the text as an expression in the old syntax (the end of the text
    // need not follow) and inserts it.  False for an empty name (261) or a
    // text that does not parse (282).  The lazy flag concerns the expression
    // cache only.
    bool InsertExprText(const std::string& name, const std::string& text, bool lazy = false);

    // Lookup and removal.
    ExprTree* Lookup(const std::string& name) const;
    // The same for a name whose hash the caller keeps (every reference
    // evaluated asks this, so the record's own table is asked inline).
    ExprTree* Lookup(const NameKey& key) const {
        if (ExprTree* own = attrs_.Get(key)) return own;
        return chained_parent_ ? LookupInChain(key) : nullptr;
    }
    // The record's own expression at the entry the key's hint names, when
    // that entry holds the name in any case; null otherwise (ask Lookup
    // then).  Makes no call, so a caller's quick path needs no saved
    // registers.
    ExprTree* LookupAtHintAnyCase(const NameKey& key) const { return attrs_.AtHintAnyCase(key); }
    // The table entry a hint names (null past the end), for reading ahead.
    const AttrMap::Entry* EntryAtHint(uint32_t hint) const { return attrs_.EntryAt(hint); }
    ExprTree* LookupLocal(const std::string& name) const;
    // The entry may be changed through the iterator: counted as a change.
    AttrMap::iterator FindAttr(const std::string& name) {
        ++changes_;
        return attrs_.find(name);
    }
    AttrMap::const_iterator FindAttr(const std::string& name) const { return attrs_.find(name); }
    AttrMap::const_iterator begin() const { return attrs_.begin(); }
    AttrMap::const_iterator end() const { return attrs_.end(); }
    size_t size() const { return attrs_.size(); }
    // Room for this many attributes without regrowing, for a reader that
    // knows about how many will come.
    void ReserveAttributes(size_t count) { attrs_.reserve(count); }
    bool Delete(const std::string& name);
    // Hands the caller this record's own expression; null when the name is
    // not this record's own (a chained parent's attribute is masked, never
    // handed out, since the parent still owns it).
    ExprTree* Remove(const std::string& name);
    bool RemoveChainedDuplicate(const std::string& name, bool only_if_identical);
    int RemoveChainedDuplicates();
    void GetAttributePairs(AttrPairs& out) const;
    void GetAttributePairsFiltered(AttrPairs& out, const AttrNameSet& names) const;

    // Chaining.
    void ChainToParent(Lodax* parent) {
        if (parent) chained_parent_ = parent;
        ++changes_;
    }
    void DetachChain() {
        chained_parent_ = nullptr;
        ++changes_;
    }
    Lodax* ChainedParent() { return chained_parent_; }
    const Lodax* ChainedParent() const { return chained_parent_; }

    void SetAlternateScope(Lodax* scope) { alternate_scope_ = scope; }
    Lodax* AlternateScope() const { return alternate_scope_; }

    // Dirty tracking.
    void EnableDirtyTracking() { dirty_tracking_ = true; }
    void DisableDirtyTracking() { dirty_tracking_ = false; }
    bool DirtyTrackingOn() const { return dirty_tracking_; }
    void MarkDirty(const std::string& name);
    bool AttributeIsDirty(const std::string& name) const { return dirty_.count(name) != 0; }
    void ClearDirtyMark(const std::string& name);
    void ClearAllDirtyMarks() {
        dirty_.clear();
        dirty_marks_removed_ = true;
    }
    const AttrNameSet& DirtyNames() const { return dirty_; }

    // Evaluation within the record.
    bool EvalAttribute(const std::string& name, Value& value) const;
    // The same from inside another evaluation: the attribute is evaluated in
    // this record's scope with what is left of outer's budget, work and
    // depth, so a record that reaches itself this way ends in ERROR and false
    // instead of recursing without end.
    bool EvalAttributeNested(const std::string& name, Value& value, EvalContext& outer) const;
    bool EvalAttributeBool(const std::string& name, bool& out) const;
    bool EvalAttributeBoolEquivalent(const std::string& name, bool& out) const;
    bool EvalAttributeInt(const std::string& name, int& out) const;
    bool EvalAttributeInt(const std::string& name, long& out) const;
    bool EvalAttributeInt(const std::string& name, long long& out) const;
    bool EvalAttributeNumber(const std::string& name, int& out) const;
    bool EvalAttributeNumber(const std::string& name, long& out) const;
    bool EvalAttributeNumber(const std::string& name, long long& out) const;
    bool EvalAttributeNumber(const std::string& name, double& out) const;
    bool EvalAttributeReal(const std::string& name, double& out) const;
    bool EvalAttributeText(const std::string& name, std::string& out) const;
    // Copies at most size - 1 bytes and always terminates the buffer.
    bool EvalAttributeText(const std::string& name, char* buffer, int size) const;
    bool EvalExpression(const ExprTree* expr, Value& value) const;
    bool EvalExpressionSignificant(const ExprTree* expr, Value& value, ExprTree*& significant) const;
    // Parses the text (default syntax, the end of the text need not follow)
    // and evaluates it here; false when it does not parse or evaluation fails.
    bool EvalExpressionText(const std::string& text, Value& value) const;
    bool FlattenExpr(const ExprTree* expr, Value& value, ExprTree*& residual) const;
    bool FlattenAndInline(const ExprTree* expr, Value& value, ExprTree*& residual) const;

    // The scope search: this record's attributes (and chained parent's), then
    // outward through parent scopes, deciding the reserved names on the way.
    LookupAnswer LookupWithScope(const std::string& name, ExprTree*& found, EvalContext& context) const;
    LookupAnswer LookupWithScope(const NameKey& key, ExprTree*& found, EvalContext& context) const;
    // The scope search from this record in a fresh context: the expression
    // found and the record it was found in, or null and a null record.
    ExprTree* LookupWithScopeRecord(const std::string& name, Lodax*& found_in) const;

    // Operations on the record an expression evaluates to, in this record's
    // scope.
    Lodax* ResolveScopeRecord(ExprTree* scope);
    bool DeepDelete(ExprTree* scope, const std::string& name);
    ExprTree* DeepRemove(ExprTree* scope, const std::string& name);
    bool DeepInsertExpr(ExprTree* scope, const std::string& name, ExprTree* expr);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, const std::string& text);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, const char* text);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, bool value);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, int value, int factor);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, long value, int factor);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, long long value, int factor);
    bool DeepInsertLiteral(ExprTree* scope, const std::string& name, double value, int factor);

    void ApplyModification(const Lodax& modification);

    // Reference analysis of an expression used in this record: the names it
    // uses that this record does not define (external) and those it does
    // (internal), added to the caller's set.  False when the walk meets a
    // scope that is not a record, a failed lookup or a cycle (the names found
    // so far stay in the set).
    bool CollectExternalRefs(const ExprTree* expr, AttrNameSet& refs, bool full_names) const;
    bool CollectInternalRefs(const ExprTree* expr, AttrNameSet& refs, bool full_names) const;

    // A count that every change of the record's attributes or chained
    // parent moves on (it wraps): whoever remembers what a lookup in the
    // record answered may trust it while the count stands.
    uint32_t ChangeCount() const { return changes_; }
    // Which of a few names (bit n for name n, up to 32 names the caller
    // numbers) a lookup in this record last found absent while the change
    // count stood where it stands: a match side is asked the same scope
    // words at every match, and a record matched again (a machine against
    // every job) answers from here instead of probing its table.  Only a
    // record without a chained parent keeps them (a parent's changes do not
    // move this record's count).  Atomic, since one record may be matched on
    // several threads; a note lost to a race costs a probe.
    bool KnownAbsent(uint32_t bit) const { return (KnownAbsentNames() & bit) != 0; }
    // All the names noted absent that still are.
    uint32_t KnownAbsentNames() const {
        const uint64_t known = absent_names_.load(std::memory_order_relaxed);
        return (known >> 32) == changes_ ? static_cast<uint32_t>(known) : 0;
    }
    void NoteAbsent(uint32_t bit) const {
        if (chained_parent_) return;
        uint64_t known = absent_names_.load(std::memory_order_relaxed);
        if ((known >> 32) != changes_) known = uint64_t{changes_} << 32;
        absent_names_.store(known | bit, std::memory_order_relaxed);
    }
    // ScopeRecord without the virtual call.
    Lodax* ParentScope() const { return parent_scope_; }

    // Node behaviour.  A record's scope is its parent scope and nothing
    // else (final): the scope walks and the match record's attaching read
    // and set it without a virtual call.
    Lodax* ScopeRecord() const final { return parent_scope_; }
    ExprTree* Copy() const override;
    NodeKindCode KindOfNode() const override { return LODAX_NODE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax* scope) final { parent_scope_ = scope; }
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;

protected:
    // For a record that keeps expressions of its own under fixed names (the
    // match record's sides), with the names' keys made once: the record's own
    // expression under the name (null when absent), and the expression put
    // there, scope untouched and no dirty mark made (the caller marks; a
    // different expression there before is dropped).
    ExprTree* OwnAttribute(const NameKey& key) const { return attrs_.Get(key); }
    bool PlaceUnmarked(const NameKey& key, ExprTree* expr);
    // Remove by a kept key.
    ExprTree* RemoveByKey(const NameKey& key);
    // For a caller that knows where its names lie (every change since it
    // looked moved the change count): the index of the key's own entry
    // (size() when absent); and the expression at an entry index handed out,
    // scope untouched, with the entry that was last moved to that index.
    // It and the calls below assume no chained parent, whose names they
    // would not see.
    uint32_t OwnIndex(const NameKey& key) const { return static_cast<uint32_t>(attrs_.find(key) - attrs_.begin()); }
    ExprTree* TakeAt(uint32_t index) {
        AttrMap::iterator it = attrs_.begin() + index;
        ExprTree* taken = it->second;
        attrs_.erase(it);
        ++changes_;
        return taken;
    }
    // The same for a caller that also keeps the slots its entries took
    // (guesses, checked): a name known to be absent placed without the probe
    // for it (the slot it took), TakeAt of the last entry, and TakeAt of
    // another entry with the last one's slot.
    // (The key's name spelt out as `text`, which a constant makes a copy
    // without a call.)
    size_t PlaceAbsentAt(const NameKey& key, std::string_view text, ExprTree* expr) {
        ++changes_;
        return attrs_.EmplaceAbsent(key, text, expr);
    }
    void TakeLast(size_t slot) {
        attrs_.EraseLast(slot);
        ++changes_;
    }
    // (The last entry's name probably spelt `last_text`.)
    void TakeMovingLast(uint32_t index, size_t slot, size_t last_slot, std::string_view last_text) {
        attrs_.EraseMovingLast(index, slot, last_slot, last_text);
        ++changes_;
    }
    // The same three done only where they call nothing (see AttrTable's
    // TryEmplaceAbsent): whether done; nothing changes when not.
    bool TryPlaceAbsentAt(const NameKey& key, std::string_view text, ExprTree* expr, size_t& slot) {
        if (!attrs_.TryEmplaceAbsent(key, text, expr, slot)) return false;
        ++changes_;
        return true;
    }
    bool TryTakeLast(size_t slot) {
        if (!attrs_.TryEraseLast(slot)) return false;
        ++changes_;
        return true;
    }
    bool TryTakeMovingLast(uint32_t index, size_t slot, size_t last_slot, std::string_view last_text) {
        if (!attrs_.TryEraseMovingLast(index, slot, last_slot, last_text)) return false;
        ++changes_;
        return true;
    }
    // Whether any dirty mark was removed since the last call: a subclass
    // that remembers which names it has marked already asks this before
    // trusting what it remembers.
    bool DirtyMarksRemovedPending() const { return dirty_marks_removed_; }
    bool DirtyMarksRemovedSinceAsked() {
        const bool removed = dirty_marks_removed_;
        dirty_marks_removed_ = false;
        return removed;
    }

private:
    friend class LodaxIterator;
    // InsertExpr by a key for the names TryEmplaceNew leaves.
    bool InsertKeyed(const NameKey& key, ExprTree* expr);
    bool InsertLiteralFromValue(const std::string& name, const Value& value, int factor);
    bool InsertLiteralFast(const std::string& name, const Value& value);
    bool EvalInFreshContext(const ExprTree* expr, Value& value) const;
    // Lookup's search of the chained parents.
    ExprTree* LookupInChain(const NameKey& key) const;

    Lodax* alternate_scope_ = nullptr;
    AttrMap attrs_;
    AttrNameSet dirty_;
    bool dirty_tracking_ = true;
    bool dirty_marks_removed_ = false;
    // In the padding after the flags.
    uint32_t changes_ = 0;
    Lodax* chained_parent_ = nullptr;
    Lodax* parent_scope_ = nullptr;
    // The change count (high half) and the names noted absent (low half).
    mutable std::atomic<uint64_t> absent_names_{0};
};

// Walks a record's own attributes in map order.
class LodaxIterator {
public:
    LodaxIterator() = default;
    explicit LodaxIterator(const Lodax& record) { Initialize(record); }
    void Initialize(const Lodax& record) {
        record_ = &record;
        pos_ = record.attrs_.begin();
    }
    bool CurrentAttribute(std::string& name, const ExprTree*& expr) const;
    bool NextAttribute(std::string& name, const ExprTree*& expr);

private:
    AttrMap::const_iterator pos_ = nullptr;
    const Lodax* record_ = nullptr;
};

// A writer's print of the attributes of `record` that `names` holds: hands
// them to write_pairs(const AttrPairs&); a null record replaces out by
// "<error:null expr>".
template <typename WritePairs>
void PrintFilteredRecord(std::string& out, const Lodax* record, const AttrNameSet& names, WritePairs write_pairs) {
    if (!record) {
        out = "<error:null expr>";
        return;
    }
    AttrPairs pairs;
    record->GetAttributePairsFiltered(pairs, names);
    write_pairs(pairs);
}

}  // namespace lodax

#endif
