// lodax::AttributeReference, the node of a name in an expression: a
// relative name, an absolute name (leading period, searched from the root
// record) or a scoped name (expression, period, name: searched in the record
// the expression gives, or selected from every element of a list).
//
// Invariants: the reference owns its scope expression and never its parent
// scope.  Following a name into the expression it names takes one unit of
// the evaluation's recursion budget, and so does each list selection, whose
// elements are evaluated with what is left of the budget, so cyclic
// definitions end in ERROR instead of exhausting the stack.  A list built by
// a selection is owned by whoever receives it: the SHARED LIST value that an
// evaluation yields, or the caller of FindExpr.
#ifndef LODAX_ATTRIBUTE_REFERENCE_H
#define LODAX_ATTRIBUTE_REFERENCE_H

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "lodax/expr_tree.h"
#include "lodax/lodax.h"

namespace lodax {

// The expression that the reserved name CurrentTime stands for under the old
// semantics: one process-wide call of the built-in function time without
// arguments, made on first use and never freed.  Null only when it could
// not be made.
const ExprTree* CurrentTimeExpression();

// The names by which a side of a match record speaks of itself (my, ad)
// and of the other side (target, other), in any case, and the names of the
// match record's slots (left, right).  They are told apart (a side may hold
// target and not other): a question's context remembers per side which of
// the first four the side holds itself.
enum SideName : uint8_t {
    kNoSideName = 0,
    kSideNameMy,
    kSideNameAd,
    kSideNameTarget,
    kSideNameOther,
    kSideNameLeft,
    kSideNameRight
};
SideName SideNameOf(const std::string& name);

class AttributeReference : public ExprTree {
public:
    // Takes ownership of the scope expression and the name's text (a
    // parser's name is moved in); null when memory runs out.
    static AttributeReference* Create(ExprTree* scope, std::string name, bool absolute);

    ~AttributeReference() override;

    // The scope expression stays owned by the reference.
    void GetParts(ExprTree*& scope, std::string& name, bool& absolute) const;
    // A different previous scope expression is deleted.
    bool SetParts(ExprTree* scope, const std::string& name, bool absolute);
    bool CopyFrom(const AttributeReference& other);

    // Finds the expression the reference names.  When a list selection built
    // a new list, `made` owns it and `found` points to it; otherwise `found`
    // belongs to a record.  With want_significant, `significant_scope` gets
    // the scope expression's significant tree (null without a scope).
    // When the scope expression yielded a record that only its value kept
    // alive (a split time, say), `anchor` keeps it alive instead, and `found`
    // may point into it.
    LookupAnswer FindExpr(EvalContext& context, const ExprTree*& found, ExprTree*& significant_scope,
                          bool want_significant, std::unique_ptr<ExprTree>& made, std::shared_ptr<Lodax>& anchor) const;

    // The lookup of evaluation's plain path (a reference without a scope
    // expression, or one whose scope is a name chased to a record): the
    // answer, the expression found and, for EVAL_OK, the record it was found
    // in (`where`, the current record for following it), with the steps the
    // chase takes, exactly as DoEvaluate finds them before following the
    // answer.  The context's current record stays as it was (a literal
    // found is read without it) but for EVAL_FAIL, which leaves it where the
    // failed lookup did.  `plain` false, having taken nothing, where
    // DoEvaluate takes the general path (the debug trace, a scope of another
    // shape, a chase that does not lead to a record).
    //
    // Inline: the steps of a compiled form run it in their own loop.
    inline LookupAnswer FindPlain(EvalContext& context, ExprTree*& found, bool& plain, Lodax*& where) const {
        int owed;
        const LookupAnswer answer = FindPlainOwing(context, found, plain, where, owed);
        context.steps_left -= owed;
        return answer;
    }
    // The same leaving the steps of a known chase that led to an answer at
    // the hinted entry to the caller (`owed`, 0 for every other answer):
    // the context's steps left are what they were before the lookup until
    // the caller takes them, with the step of following, in one go.
    // kFromRun tells a compiled form's run, which runs with the debug trace
    // off only and, before it began, kept each of its references at least
    // kMostChaseLinks below the nesting bound.
    template <bool kFromRun = false>
    inline LookupAnswer FindPlainOwing(EvalContext& context, ExprTree*& found, bool& plain, Lodax*& where,
                                       int& owed) const;
    // The links a known side's chase of each side name takes: MY, AD,
    // TARGET and OTHER lead through the side's context record to a slot,
    // LEFT and RIGHT from the match record straight to theirs (a reference
    // of no side name is never chased so).
    static constexpr uint8_t kChaseLinks[kSideNameRight + 1] = {2, 2, 2, 2, 2, 1, 1};
    static const int kMostChaseLinks = 2;

    // Where the plain path most likely finds this name, for reading ahead
    // (nothing is looked up): the current record for a plain name; while a
    // match record asks, the same side for MY.X (AD.X), the other side for
    // TARGET.X (OTHER.X), and from the match record the slot's record for
    // LEFT.X and RIGHT.X; unknown where that takes a lookup.  Only a guess,
    // taken from the names as they stand: the lookup settles where the name
    // is.
    enum LikelyPlace : uint8_t {
        kPlaceUnknown,
        kPlaceCurrent,
        kPlaceSameSide,
        kPlaceOtherSide,
        kPlaceLeft,
        kPlaceRight
    };
    LikelyPlace Place() const;
    // Where the name was last found in a record's table.
    uint32_t EntryHint() const { return entry_hint_.load(std::memory_order_relaxed); }

    Lodax* ScopeRecord() const override { return parent_scope_; }
    ExprTree* Copy() const override;
    NodeKindCode KindOfNode() const override { return ATTRREF_NODE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax* scope) override;
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;

private:
    AttributeReference() = default;
    // A copy of `other` over `scope` (a copy of other's scope, taken over):
    // the name's keys are copied, not worked out again, and the entry hint
    // starts afresh.
    AttributeReference(const AttributeReference& other, ExprTree* scope)
        : parent_scope_(other.parent_scope_),
          scope_(scope),
          name_(other.name_),
          name_hash_(other.name_hash_),
          name_length_(other.name_length_),
          absolute_(other.absolute_),
          word_(other.word_),
          side_name_(other.side_name_),
          scope_is_reference_(other.scope_is_reference_) {}

    // The record this scope-less reference leads to when the chain it starts
    // (references without scopes, each found from the record where the one
    // before was found) ends in a record node: the lookups, steps, budget
    // and nesting that evaluating it would take, without building a value
    // at each link.  Takes one step of work per link and hands back the
    // context's current record as it was; null, having taken nothing, for
    // any other chain (a failed or undefined lookup, a link of another kind,
    // a bound it would reach), which evaluation then settles.  The chain
    // from a record is followed once per evaluation: the context remembers
    // where it ended (EvalContext::ChaseMemo).
    Lodax* ChaseToRecord(EvalContext& context) const;
    // ChaseToRecord when neither a match record's sides nor a remembered
    // chase answer (kept out of line, so that those answers cost no saved
    // registers).
    Lodax* ChaseAfresh(EvalContext& context, Lodax* first) const;
    // The chase itself from `first` (this reference's start): the record at
    // its end, remembered in the context, with the links it took; null for
    // a chain of another shape.  Takes no work.
    Lodax* Chase(EvalContext& context, Lodax* first, int& links) const;
    // The same for a chase from a match record asking a question or from
    // one of its two sides (EvalContext::match_record), answered from what
    // the match record vouches for instead of through its slots and context
    // records; null when the start or the name is not one it can answer.
    // `slot` gets the column of EvalContext::side_chases it belongs in.
    Lodax* ChaseFromSide(EvalContext& context, Lodax* first, int& links, int& slot) const;
    // Whether the side `first` holds this name itself (own or chained), as
    // the scope search would find it there first; the context remembers that
    // it does for the rest of the question.
    bool SideHolds(EvalContext& context, const Lodax* first, int side) const;
    // The record that ChaseFromSide found earlier in the question from the
    // same start, and in `links` the steps its chase takes (not taken yet);
    // null when there is none (or a bound is in reach).
    // From a compiled form's run (kFromRun) the nesting bound is known to
    // be out of reach.
    template <bool kFromRun>
    inline Lodax* KnownSideRecord(const EvalContext& context, int& links) const;
    // Evaluation nests one node per link below the reference and holds one
    // unit of budget per link until the record is reached; it fails where
    // either would run out, and so does a chase of `links` links, by leaving
    // the reference to evaluation.
    static Lodax* TakeChase(EvalContext& context, Lodax* record, int links) {
        if (!MayChase(context, links)) return nullptr;
        context.steps_left -= links;
        return record;
    }
    static bool MayChase(const EvalContext& context, int links) {
        return context.depth + links < EvalContext::kMaxDepth && MayTakeLinks(context, links);
    }
    static bool MayTakeLinks(const EvalContext& context, int links) {
        return context.budget >= links && context.steps_left >= links;
    }
    // FindPlain past its first answers (kept out of line and called last, so
    // that those answers cost no saved registers): the scope's chase, and
    // the lookup from `start` (the record's full lookup, the scope search,
    // then, without a scope, the alternate scope).
    LookupAnswer FindScoped(EvalContext& context, ExprTree*& found, bool& plain) const;
    // FindPlain's answers past the entry at the hint: FindScoped without
    // `start` (a scope not known from the match record's sides), else
    // FindFrom `start`; EVAL_OK puts the record the name was found in
    // into `where`, and every answer but EVAL_FAIL the current record back.
    // Handed back whole, so that the caller's own variables, whose
    // addresses it never takes, stay in registers on the way that finds
    // the name at the hint.
    struct Elsewhere {
        LookupAnswer answer;
        bool plain;
        ExprTree* found;
        Lodax* where;
    };
    Elsewhere FindElsewhere(EvalContext& context, Lodax* start) const;
    inline LookupAnswer FindElsewhere(EvalContext& context, Lodax* start, ExprTree*& found, bool& plain,
                                      Lodax*& where) const {
        const Elsewhere elsewhere = FindElsewhere(context, start);
        found = elsewhere.found;
        plain = elsewhere.plain;
        if (elsewhere.answer == EVAL_OK) where = elsewhere.where;
        return elsewhere.answer;
    }
    LookupAnswer FindFrom(EvalContext& context, Lodax* start, ExprTree*& found) const;
    // Start's entry at the hint when it holds the name in any case (made
    // current), else FindFrom.
    inline LookupAnswer FindAt(EvalContext& context, Lodax* start, ExprTree*& found) const;
    // Whether start's entry at the hint holds the name in any case (its
    // expression in `found`, the entry noted while side entries are learnt).
    inline bool FoundAtHint(EvalContext& context, const Lodax* start, ExprTree*& found) const;

    LookupAnswer SelectFromList(EvalContext& context, const Value& list_value, bool want_significant,
                                std::unique_ptr<ExprTree>& made) const;

    Lodax* parent_scope_ = nullptr;
    ExprTree* scope_ = nullptr;
    std::string name_;
    // The name's table hash and significant length, kept so that the lookups
    // of every evaluation skip hashing it again.
    uint32_t name_hash_ = 0;
    uint32_t name_length_ = 0;
    // Where the name was last found in a record's table (see NameKey).
    mutable std::atomic<uint32_t> entry_hint_{0};
    // Last, in the padding after the hint: a node of every requirement.
    bool absolute_ = false;
    ScopeWord word_ = kNoScopeWord;
    // Which name of a match record's side context the name spells.
    SideName side_name_ = kNoSideName;
    // Whether scope_ is a reference node (TARGET in TARGET.X): scope_ and its
    // kind change only together, through SetParts and CopyFrom.
    bool scope_is_reference_ = false;
    void SetName(const std::string& name) {
        name_ = name;
        SetNameKeys();
    }
    void SetName(std::string&& name) {
        name_ = std::move(name);
        SetNameKeys();
    }
    // The hash, the length and the reserved words of name_.
    void SetNameKeys() {
        name_hash_ = AttrNameHash(name_, name_length_);
        const bool may = MaySpellAWord(name_, name_length_);
        word_ = may ? ScopeWordOf(name_) : kNoScopeWord;
        side_name_ = may ? SideNameOf(name_) : kNoSideName;
    }
    // Whether a name of `length` characters (up to its first NUL) may spell
    // a reserved scope word or a side's name: most names are ruled out by
    // their length and first letter, in either case, without a compare.
    static bool MaySpellAWord(const std::string& name, uint32_t length) {
        if (length == 0) return false;
        const char first = static_cast<char>(name[0] | 0x20);
        switch (length) {
            case 2:  // my, ad
                return first == 'm' || first == 'a';
            case 4:  // root, self, left
                return first == 'r' || first == 's' || first == 'l';
            case 5:  // right, other
                return first == 'r' || first == 'o';
            case 6:  // parent, target
                return first == 'p' || first == 't';
            case 8:  // toplevel
                return first == 't';
            case 11:  // CurrentTime
                return first == 'c';
            default: return false;
        }
    }
    void SetScope(ExprTree* scope) {
        scope_ = scope;
        scope_is_reference_ = scope && scope->NodeKind() == ATTRREF_NODE;
    }
};

// The quick paths of a lookup, inline where evaluation runs them.

inline bool AttributeReference::FoundAtHint(EvalContext& context, const Lodax* start, ExprTree*& found) const {
    // The entry may spell the name in another case (a requirement's START
    // for the record's Start).
    found = start->LookupAtHintAnyCase(NameKey(name_, name_hash_, name_length_, &entry_hint_, word_));
    if (!found) return false;
    if (context.learn_side_entries) context.NoteSideEntry(start, EntryHint());
    return true;
}

template <bool kFromRun>
inline Lodax* AttributeReference::KnownSideRecord(const EvalContext& context, int& links) const {
    const EvalContext::SideChase* const chases = context.side_chases[side_name_];
    const Lodax* const first = absolute_ ? context.root : context.current;
    Lodax* record;
    if (chases[0].first == first) {
        record = chases[0].record;
    } else if (chases[1].first == first) {
        record = chases[1].record;
    } else if (first == context.match_record && side_name_ >= kSideNameLeft) {
        // (first is never null here: an empty entry would have matched.)
        record = context.match_sides[side_name_ == kSideNameRight];
    } else {
        return nullptr;
    }
    // (An empty entry has neither.)
    links = kChaseLinks[side_name_];
    if (!record) return nullptr;
    return (kFromRun ? MayTakeLinks(context, links) : MayChase(context, links)) ? record : nullptr;
}

inline LookupAnswer AttributeReference::FindAt(EvalContext& context, Lodax* start, ExprTree*& found) const {
    // The scope search asks start first: where start holds the name (the
    // rule) at the entry where it was found last, the same answer and
    // current record.
    if (FoundAtHint(context, start, found)) {
        context.current = start;
        return EVAL_OK;
    }
    return FindFrom(context, start, found);
}

template <bool kFromRun>
inline LookupAnswer AttributeReference::FindPlainOwing(EvalContext& context, ExprTree*& found, bool& plain,
                                                       Lodax*& where, int& owed) const {
    plain = true;
    owed = 0;
    Lodax* start;
    if (scope_) {
        const AttributeReference* const scope =
            scope_is_reference_ ? static_cast<const AttributeReference*>(scope_) : nullptr;
        if (!scope || (!kFromRun && context.debug) || scope->scope_) {
            found = nullptr;
            plain = false;
            return EVAL_FAIL;
        }
        int links;
        start = scope->KnownSideRecord<kFromRun>(context, links);
        if (!start) return FindElsewhere(context, nullptr, found, plain, where);
        owed = links;
    } else {
        start = absolute_ ? context.root : context.current;
        if (!start) {
            found = nullptr;
            return absolute_ ? EVAL_FAIL : EVAL_UNDEF;
        }
    }
    // As FindAt, the record where the name is found handed back instead of
    // made current.
    if (FoundAtHint(context, start, found)) {
        where = start;
        return EVAL_OK;
    }
    context.steps_left -= owed;
    owed = 0;
    return FindElsewhere(context, start, found, plain, where);
}

}  // namespace lodax

#endif
