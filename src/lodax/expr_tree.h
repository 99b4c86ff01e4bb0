// lodax::ExprTree, the abstract base of every expression node, and
// lodax::EvalContext, the state one top-level evaluation carries.
//
// Invariants: a node owns its children and deletes them with itself; parent
// scopes, records and lists reached through values are never owned.  Every
// step that follows a reference into another expression takes one unit of
// the context's recursion budget for its duration, so cyclic definitions end
// in ERROR instead of exhausting the stack.
#ifndef LODAX_EXPR_TREE_H
#define LODAX_EXPR_TREE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <typeinfo>
#include <vector>

#include "lodax/library_state.h"
#include "lodax/node_storage.h"

namespace lodax {

class ExprList;
class ExprTree;
class Lodax;
class Value;

// Keeps trees that a record drops alive while an evaluation on the thread
// may still be walking them.  A function a host registers may change the
// record under evaluation (delete or replace the very attribute being
// evaluated); the record hands each tree it drops to RetireTree, which
// deletes it at once when no hold lives on the thread and otherwise when
// the thread's last hold ends.  Every EvalContext is a hold; a host that
// reads an evaluation's value after its context is gone (a value may refer
// into a record's tree) takes one around both.
//
// Every question a match record asks takes a hold: taking and ending one
// is a count on the thread, inline; only the end of the last hold with
// trees waiting calls out.
class RetirementHold {
public:
    RetirementHold() { ++holds_; }
    RetirementHold(const RetirementHold&) { ++holds_; }
    RetirementHold& operator=(const RetirementHold&) { return *this; }
    ~RetirementHold() {
        if (--holds_ == 0 && waiting_) DeleteWaiting();
    }

private:
    friend void RetireTree(ExprTree* tree);
    // Deletes the trees retired while holds lived on the thread.
    static void DeleteWaiting();
    // The thread's holds, and whether trees wait for the last to end.  Both
    // are constant-initialized and trivially destroyed, so every use reads
    // the thread's own copy without a guard or a call.
    static inline thread_local int holds_ = 0;
    static inline thread_local bool waiting_ = false;
};

// Deletes tree now, or when the thread's last RetirementHold ends.
void RetireTree(ExprTree* tree);

class EvalContext {
public:
    static const int kInitialBudget = 1000;
    // Nodes an evaluation or flattening may be nested in at once: room for
    // the highest tree the parser accepts (5000 levels) and a few levels of
    // references above it, and no more, since a sanitizer build's frames use
    // up a thread's stack not far beyond.  Following references stacks the
    // expressions they name on top of one another, so without a bound of its
    // own a record from a peer could exhaust the stack.
    static const int kMaxDepth = 5100;

    // Inline: every question of a match record constructs one.
    EvalContext() : steps_left(EvaluationStepLimit()) { ClearSideChases(); }

    // Makes record current and derives the root from its parent scopes.
    void SetScopes(Lodax* record);
    // The same for a record whose parent scope the caller has read: the
    // outermost record (most of those a question starts from) is its own
    // root without a walk or a call.
    void SetScopes(Lodax* record, const Lodax* parent) {
        current = record;
        if (record && !parent) {
            root = record;
        } else {
            DeriveRoot();
        }
    }
    // Root = the outermost record reached from the current one; null for a
    // null current record or when the parent scopes lead back to it.
    void DeriveRoot();
    // Scoped at record for an evaluation nested in outer, with what is left
    // of outer's budget (one unit less), work and depth, so an evaluation that
    // starts again in another record's scope cannot recurse without end.
    // Hand the work left back with outer.steps_left = steps_left afterwards.
    void NestIn(const EvalContext& outer, Lodax* record);

    int budget = kInitialBudget;
    int depth = 0;
    // Work left to this evaluation (EvaluationStepLimit at the start).  Depth
    // alone does not bound the work: a record of a = b + b; b = c + c; ... is
    // shallow but doubles the work per level, so text from a peer could
    // otherwise keep an evaluation busy for ever.
    long long steps_left;
    Lodax* root = nullptr;
    Lodax* current = nullptr;
    bool flatten_and_inline = false;
    bool debug = false;
    bool inside_ref_scope = false;

    // The records that scope names (TARGET, MY) led to earlier in this
    // evaluation, so that a requirement chases each name once rather than at
    // every use (AttributeReference::ChaseToRecord).  Nothing but a function
    // changes records while an evaluation runs: none is consulted while one
    // runs, and all are forgotten when it returns (FunctionCall).
    // A memo sits at the slot that its name's hash and start record pick;
    // a free one has no start.
    struct ChaseMemo {
        const Lodax* start = nullptr;
        const Lodax* root;
        const char* name;
        uint32_t hash;
        uint32_t length;
        Lodax* record;
        int links;
    };
    static const int kChaseMemos = 8;
    static size_t ChaseMemoSlot(const Lodax* start, uint32_t hash) {
        return (hash ^ (reinterpret_cast<uintptr_t>(start) >> 4)) & (kChaseMemos - 1);
    }
    ChaseMemo chase_memos[kChaseMemos];
    int functions_running = 0;
    // A match record asking one of its questions (MatchLodax::Ask), set only
    // when it has checked that nothing but its own attaching changed it or
    // its context records: LEFT and RIGHT from it then lead to
    // match_sides[0] and [1] (null for a side not attached) in one link.
    // A side whose scopes are the ones attaching gave it (side_scoped) leads
    // TARGET (other) to the other side and MY (ad) back to itself, in two
    // links, unless it holds the name itself.  A function may change
    // records, so calling one drops all this.
    const Lodax* match_record = nullptr;
    Lodax* match_sides[2] = {nullptr, nullptr};
    bool side_scoped[2] = {false, false};
    // Bit i: side i holds the record the match record's last question
    // asked of too, whose trees that question read.
    uint8_t sides_asked_before = 0;
    // Whether `record` is a side that the last question asked of too.
    bool AskedBefore(const Lodax* record) const {
        return match_record && (((sides_asked_before & 1) && record == match_sides[0]) ||
                                ((sides_asked_before & 2) && record == match_sides[1]));
    }
    // Where each name a side speaks by (SideName n, see attribute_reference.h)
    // led in this question, and from which record: found once through what
    // the match record vouches for, then answered by a compare.  Row 0 stays
    // empty.  Records change only through a function, which drops these
    // with match_record.
    // (Cleared by ClearSideChases: the constructor and ForgetChases.)
    struct SideChase {
        const Lodax* first;
        Lodax* record;
    };
    static const int kSideNames = 7;
    SideChase side_chases[kSideNames][2];
    // The names (bit n for SideName n) each side holds itself, whose chases
    // take the general way.
    uint8_t side_holds[2] = {0, 0};
    // While a match record asks (match_record set), the table entries at
    // which the question found each side's names (bit i of word i / 64 for
    // entry i), which the match record reads ahead when it next meets a
    // side: a hint, never consulted for an answer.
    static const int kSeenEntryWords = 4;
    mutable uint64_t side_entries_seen[2][kSeenEntryWords] = {};
    // Whether this question notes where it finds the sides' names (a match
    // record learns them at some of its questions only).
    bool learn_side_entries = false;
    // Notes that the question found a name at entry `index` of `record`,
    // when the record is one of the sides.
    void NoteSideEntry(const Lodax* record, uint32_t index) const {
        const int side = record == match_sides[0] ? 0 : record == match_sides[1] ? 1 : -1;
        if (side >= 0 && index < 64 * kSeenEntryWords) {
            side_entries_seen[side][index / 64] |= uint64_t{1} << (index % 64);
        }
    }
    void ForgetChases() {
        for (ChaseMemo& memo : chase_memos) memo.start = nullptr;
        match_record = nullptr;
        learn_side_entries = false;
        ClearSideChases();
        side_holds[0] = side_holds[1] = 0;
    }
    // Empties every row of side_chases.  Every question of a match record
    // constructs a context, so this is on its path.  Cleared as one block,
    // the rows become a string store (rep stos), slow to start: about 40 ns
    // here against about 11 for the fourteen plain stores the rows take.
    // The empty statement after each row keeps the compiler from merging
    // them.
    void ClearSideChases() {
        for (SideChase* row : side_chases) {
            row[0] = SideChase{nullptr, nullptr};
            row[1] = SideChase{nullptr, nullptr};
            asm("" : : "r"(row));
        }
    }

    // Keeps a shared list alive for the rest of this evaluation.  A subscript
    // that picks a record or list out of a list held only by a temporary value
    // hands on a value referring into that list; the list must outlive it.
    void KeepAlive(const std::shared_ptr<ExprList>& list) { kept_lists_.push_back(list); }

private:
    std::vector<std::shared_ptr<ExprList>> kept_lists_;
    RetirementHold retirement_hold_;
};

// A function's call: while it runs, and afterwards, no chase that the
// evaluation remembers is trusted, since the function may change records.
class FunctionCallScope {
public:
    explicit FunctionCallScope(EvalContext& context) : context_(context) {
        ++context_.functions_running;
        context_.ForgetChases();
    }
    ~FunctionCallScope() {
        --context_.functions_running;
        context_.ForgetChases();
    }
    FunctionCallScope(const FunctionCallScope&) = delete;
    FunctionCallScope& operator=(const FunctionCallScope&) = delete;

private:
    EvalContext& context_;
};

// One level of nesting for the lifetime of the guard.  Check Ok(): past
// EvalContext::kMaxDepth the guard takes nothing and the caller fails;
// Ok(value) also marks the caller's result ERROR in that case.
class NestingGuard {
public:
    explicit NestingGuard(EvalContext& context) : context_(context), ok_(context.depth < EvalContext::kMaxDepth) {
        if (ok_) ++context_.depth;
    }
    ~NestingGuard() {
        if (ok_) --context_.depth;
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool Ok() const { return ok_; }
    bool Ok(Value& value) const;

private:
    EvalContext& context_;
    bool ok_;
};

// Takes one unit of the recursion budget for the lifetime of the guard, and
// one step of the evaluation's work for good.  Check Acquired(): a guard over
// an exhausted budget or step count takes nothing.
class BudgetGuard {
public:
    explicit BudgetGuard(EvalContext& context)
        : context_(context), acquired_(context.budget >= 1 && context.steps_left >= 1) {
        if (acquired_) {
            --context_.budget;
            --context_.steps_left;
        }
    }
    ~BudgetGuard() {
        if (acquired_) ++context_.budget;
    }
    BudgetGuard(const BudgetGuard&) = delete;
    BudgetGuard& operator=(const BudgetGuard&) = delete;
    bool Acquired() const { return acquired_; }

private:
    EvalContext& context_;
    bool acquired_;
};

class ExprTree {
public:
    enum NodeKindCode {
        LITERAL_NODE = 0,
        ATTRREF_NODE = 1,
        OP_NODE = 2,
        FN_CALL_NODE = 3,
        LODAX_NODE = 4,
        EXPR_LIST_NODE = 5,
        EXPR_ENVELOPE = 6,
    };

    virtual ~ExprTree();

    // Nodes come from node storage while a reader's scope lives on the
    // thread, otherwise from the heap; either way `delete` gives them back
    // (see node_storage.h).
    static void* operator new(size_t bytes) {
        void* node = node_storage::Allocate(bytes);
        if (!node) throw std::bad_alloc();
        return node;
    }
    static void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return node_storage::Allocate(bytes); }
    static void operator delete(void* node) noexcept {
        if (node) node_storage::Release(node);
    }
    static void operator delete(void* node, const std::nothrow_t&) noexcept {
        if (node) node_storage::Release(node);
    }
    // Construction in the caller's memory, which the caller also reclaims.
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}

    virtual Lodax* ScopeRecord() const = 0;
    // Deep copy; null (library error 1) on failure.
    virtual ExprTree* Copy() const = 0;
    // A literal's kind is known from its class alone (most nodes a
    // reference finds are literals), and so are a binary operator's and an
    // envelope's (a question's root, the requirements a match follows); the
    // other kinds take a virtual call.
    NodeKindCode NodeKind() const {
        const std::type_info* const type = &typeid(*this);
        if (type == literal_type_) return LITERAL_NODE;
        if (type == binary_type_) return OP_NODE;
        if (type == envelope_type_) return EXPR_ENVELOPE;
        return KindOfNode();
    }

    bool IsRecord(Lodax** record = nullptr) const;
    ExprTree* Self() { return this; }
    const ExprTree* SelfConst() const { return this; }

    virtual bool StructurallyEqual(const ExprTree* other) const = 0;
    virtual void DoSetParentScope(Lodax* scope) = 0;
    virtual bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const = 0;
    virtual bool DoEvaluate(EvalContext& context, Value& value) const = 0;
    virtual bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const = 0;

    // A function call whose name has no handler; the debug trace names it.
    virtual bool IsUndefinedFunctionCall() const { return false; }

    bool EvaluateInState(EvalContext& context, Value& value) const;
    bool EvaluateSignificantInState(EvalContext& context, Value& value, ExprTree*& significant) const;
    bool Evaluate(Value& value) const;
    bool EvaluateSignificant(Value& value, ExprTree*& significant) const;
    bool Simplify(Value& value, ExprTree*& residual) const;
    void AttachToScope(Lodax* scope) { DoSetParentScope(scope); }
    void PrintToStdout() const;

    static void SetDebugOutputHandler(DebugOutputHandler handler);
    // Sends "Lodax debug: <node> --> <result>" to the debug handler; nothing
    // for a record node or without a handler.
    static void EmitDebugTrace(const ExprTree* node, const Value& result);

protected:
    // Each node class's kind, constant for the class.
    virtual NodeKindCode KindOfNode() const = 0;

    // How every node's StructurallyEqual starts: true when `other` is this
    // node, false when it is none or of another kind; otherwise nothing, with
    // `peer` set to `other` as a node of this class, to compare part by part.
    template <typename Node>
    std::optional<bool> SettledByIdentityOrKind(const ExprTree* other, const Node*& peer) const {
        if (other == this) return true;
        if (!other || other->NodeKind() != NodeKind()) return false;
        peer = static_cast<const Node*>(other);
        return std::nullopt;
    }

    ExprTree() = default;
    ExprTree(const ExprTree&) = default;
    ExprTree& operator=(const ExprTree&) = default;

private:
    // The classes of a literal, a binary operator and an envelope (set
    // before any code runs).
    static const std::type_info* const literal_type_;
    static const std::type_info* const binary_type_;
    static const std::type_info* const envelope_type_;
};

size_t HashNodePointer(const ExprTree* const& node, size_t table_size);

// Deletes every tree of a list of owned trees and empties it; parsers use it
// to drop what they built when a rule fails half way.
void DeleteAll(std::vector<ExprTree*>& trees);

}  // namespace lodax

#endif
