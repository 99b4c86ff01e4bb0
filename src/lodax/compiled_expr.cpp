// The compiled form of plain operator trees: the compiler (a walk of the
// tree in evaluation order that emits one step per literal, reference and
// operator), the loop that runs the steps, and the process-wide table that
// maps a node's 32-bit handle to its form.
//
// Invariants: a step runs with the context's depth at what the walk would
// give its node; an operand's failed evaluation ends the run with ERROR and
// false, as it ends the walk at every node above it.  A form a reference
// leads the run into runs over the registers from the reference's up and
// leaves the context (depth, budget, current record) as following the
// reference would; nothing is written into a form while it runs.  A handle is set once
// per node by compare-and-swap; the form it names lives until the node is
// deleted, and its slot in the table is then given to the next form.
#include "lodax/compiled_expr.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/internal/evaluate_node.h"
#include "lodax/expr_cache.h"
#include "lodax/literal.h"
#include "lodax/internal/operate.h"
#include "lodax/operation.h"
#include "lodax/internal/operation_settle.h"
#include "lodax/value.h"

namespace lodax {

namespace {

std::atomic<bool> g_compiling{true};

// The handle sits in padding that an operator node had anyway.
static_assert(sizeof(Operation2) == sizeof(ExprTree) + sizeof(Lodax*) + 8 + 2 * sizeof(ExprTree*),
              "the handle grows no operator node");

// The unary operators and the binary ones that a compiled form settles:
// every kind but the subscript (which evaluates list elements), the
// conditional and grouping.
bool IsPlainUnary(Operation::OpKind kind) {
    return kind == Operation::UnaryPlus || kind == Operation::UnaryMinus || kind == Operation::LogicalNot ||
           kind == Operation::BitwiseNot;
}

bool IsPlainBinary(Operation::OpKind kind) {
    return (kind >= Operation::LessThan && kind <= Operation::MetaNotEqual) ||
           (kind >= Operation::Add && kind <= Operation::Modulus) || kind == Operation::LogicalOr ||
           kind == Operation::LogicalAnd || (kind >= Operation::BitwiseOr && kind <= Operation::UnsignedRightShift);
}

}  // namespace

// One allocation: the header, then the steps.
class alignas(8) CompiledExpr {
public:
    // Null for a tree with a node of another kind, or one beyond the bounds
    // below (its walk is then as good as any form).
    static CompiledExpr* Compile(const ExprTree* root);
    static void Free(const CompiledExpr* form) { ::operator delete(const_cast<CompiledExpr*>(form)); }

    // False, having touched nothing, when a node (or the chase of a
    // reference's scope) could reach the nesting bound: the walk then
    // settles where it fails.  Otherwise the answer is
    // in `ok` and `result`: `own` holding the value, or a value that
    // outlives the run and that nothing but a function changes (a literal,
    // one of the constants), which a form that found this tree through a
    // reference points its register at.
    // `shared` tells a tree that every question of a match record runs (one
    // the expression cache shares among records, found through an envelope,
    // or the match record's own question): in a match record's question its
    // nodes were read by the questions before, and are not read ahead.
    bool RunSteps(EvalContext& context, Value& own, const Value*& result, bool& ok, bool shared = false) const;

    // Registers the steps use (each below kMaxRegisters), and the deepest
    // nesting of a node below the root: what a run that takes this form's
    // steps into its own needs room for.
    int RegisterCount() const { return registers_; }
    int Deepest() const { return deepest_; }

    // Registers of one run: the steps of forms it enters through references
    // use those above the reference's register, up to kMostFrames forms
    // deep.
    static const int kFileRegisters = 16;
    static const int kMostFrames = 6;

private:
    // Most references to read ahead in one run.
    static const int kMostReadAhead = 16;

    // Asks the caches for what the steps will read: their nodes, the
    // table entries at the hints of the names looked up in the current
    // record, and the expressions those entries hold (a match record's
    // question has asked for its sides' entries already).  A run over a
    // record not seen lately otherwise waits for each of these in turn;
    // asked for together, the waits overlap.  Reads nothing that evaluation
    // depends on.
    void ReadAhead(const EvalContext& context) const;
    // Whether a run reads ahead: not for a shared tree in a match record's
    // question, nor in a side that the last question asked of too (their
    // nodes are in the caches).
    bool ReadsAhead(const EvalContext& context, bool shared) const {
        return references_ > 1 && !(shared && context.match_record) && !context.AskedBefore(context.current);
    }

    static const int kMaxRegisters = 8;
    static const uint8_t kNoDecide = 2;
    static const int kMaxLevel = 64;
    static const size_t kMaxSteps = 256;

    enum Code : uint8_t {
        kLiteral,        // reg points to the literal's value
        kScaledLiteral,  // reg = the literal's value scaled by its factor
        kReference,      // the reference evaluated into reg
        kDecide,         // a true reg decides ||, a false one &&: reg is that, go to jump
        kUnary,          // reg = kind reg
        kBinary,         // reg = reg kind reg + 1
        kBinaryLiteral,  // reg + 1 points to the literal's value, then kBinary
        kJoin,           // reg = reg kind reg + 1 for || and &&, after their kDecide
        kEnd,            // the last step: reg 0 is the answer
    };
    struct Step {
        Code code;
        uint8_t reg;
        uint8_t kind;
        uint8_t level;  // the node's nesting below the root
        uint16_t jump;
        // A binary step followed by the kDecide of a connective over its
        // register: the answer that decides that connective (true for ||,
        // false for &&; kNoDecide for a step without one), and the decide's
        // target in jump.  A boolean answered inline is decided by the step
        // itself, as the decide would have decided it; any other answer goes
        // on to the decide.
        uint8_t decides_on;
        const ExprTree* node;
    };

    // The steps of a tree in evaluation order, as the compiler finds them.
    struct Builder {
        // `level` is the node's nesting as the walk gives it (the left operand
        // of a chain's link is taken in the link's frame), `height` how deep
        // the compiler stands in the tree; both are bounded.
        bool Add(const ExprTree* node, int level, int reg, int height = 0);
        void Emit(Code code, int reg, Operation::OpKind kind, int level, const ExprTree* node) {
            steps.push_back(Step{code, static_cast<uint8_t>(reg), static_cast<uint8_t>(kind),
                                 static_cast<uint8_t>(level), 0, kNoDecide, node});
        }
        // Each jump to a decide that a register deciding there would take
        // anyway (the same connective over the same register: a && b && c
        // whose a is false) goes straight to where that one goes.
        void ThreadJumps();
        std::vector<Step> steps;
        int deepest = 0;
    };

    // Where a form that a run entered another from goes on when that one
    // ends (RunSteps keeps one per form entered).
    struct Frame {
        const Step* first;
        const Step* step;
        int base;
        int window;
        Lodax* saved;
        int depth;
    };

    CompiledExpr() = default;
    const Step* Steps() const { return reinterpret_cast<const Step*>(this + 1); }
    // After the steps, the nodes the steps read, for ReadAhead: the
    // references first, then the literals.
    const ExprTree* const* ReadNodes() const { return reinterpret_cast<const ExprTree* const*>(Steps() + count_); }
    // After those, each reference's AttributeReference::Place as it was
    // when the form was made.
    const uint8_t* Places() const { return reinterpret_cast<const uint8_t*>(ReadNodes() + references_ + literals_); }

    uint16_t count_ = 0;
    uint8_t deepest_ = 0;
    uint8_t registers_ = 0;
    // How many references and literals ReadNodes() lists (each at most
    // kMaxSteps).
    uint16_t references_ = 0;
    uint16_t literals_ = 0;
};

static_assert(sizeof(CompiledExpr) == 8, "the steps follow an eight-byte header");

CompiledExpr* CompiledExpr::Compile(const ExprTree* root) {
    Builder builder;
    try {
        if (!builder.Add(root, 0, 0)) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    builder.ThreadJumps();
    try {
        builder.Emit(kEnd, 0, Operation::NoOp, 0, nullptr);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::vector<const ExprTree*> read_nodes;
    size_t references = 0;
    try {
        for (const Step& step : builder.steps) {
            if (step.code == kReference) read_nodes.insert(read_nodes.begin() + references++, step.node);
            if (step.code == kLiteral || step.code == kScaledLiteral || step.code == kBinaryLiteral) {
                read_nodes.push_back(step.node);
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    static_assert(sizeof(Step) % alignof(const ExprTree*) == 0, "the nodes follow the steps");
    void* raw = ::operator new(sizeof(CompiledExpr) + builder.steps.size() * sizeof(Step) +
                                   read_nodes.size() * sizeof(const ExprTree*) + references,
                               std::nothrow);
    if (!raw) return nullptr;
    CompiledExpr* form = new (raw) CompiledExpr();
    form->count_ = static_cast<uint16_t>(builder.steps.size());
    form->deepest_ = static_cast<uint8_t>(builder.deepest);
    // A binary step reads the register above its own too.
    int highest = 0;
    for (const Step& step : builder.steps) highest = std::max(highest, step.reg + 1);
    form->registers_ = static_cast<uint8_t>(std::min(highest + 1, int{kMaxRegisters}));
    form->references_ = static_cast<uint16_t>(references);
    form->literals_ = static_cast<uint16_t>(read_nodes.size() - references);
    Step* const steps = reinterpret_cast<Step*>(form + 1);
    std::copy(builder.steps.begin(), builder.steps.end(), steps);
    const ExprTree** const nodes = reinterpret_cast<const ExprTree**>(steps + builder.steps.size());
    std::copy(read_nodes.begin(), read_nodes.end(), nodes);
    uint8_t* const places = reinterpret_cast<uint8_t*>(nodes + read_nodes.size());
    for (size_t i = 0; i < references; ++i) {
        places[i] = static_cast<const AttributeReference*>(read_nodes[i])->Place();
    }
    return form;
}

bool CompiledExpr::Builder::Add(const ExprTree* node, int level, int reg, int height) {
    if (!node || height > kMaxLevel || reg >= kMaxRegisters || steps.size() >= kMaxSteps) {
        return false;
    }
    deepest = std::max(deepest, level);
    switch (node->NodeKind()) {
        case ExprTree::LITERAL_NODE: {
            // The literals of an operator tree never change: whether one is
            // scaled is known now.
            const bool scaled = static_cast<const Literal*>(node)->GetFactor() != Value::NO_FACTOR;
            Emit(scaled ? kScaledLiteral : kLiteral, reg, Operation::NoOp, level, node);
            return true;
        }
        case ExprTree::ATTRREF_NODE: Emit(kReference, reg, Operation::NoOp, level, node); return true;
        case ExprTree::OP_NODE: {
            Operation::OpKind kind;
            ExprTree* e1 = nullptr;
            ExprTree* e2 = nullptr;
            ExprTree* e3 = nullptr;
            static_cast<const Operation*>(node)->GetParts(kind, e1, e2, e3);
            if (!e1 || e3) return false;
            if (kind == Operation::Parentheses) return !e2 && Add(e1, level + 1, reg, height + 1);
            if (IsPlainUnary(kind)) {
                if (e2 || !Add(e1, level + 1, reg, height + 1)) return false;
                Emit(kUnary, reg, kind, level, node);
                return true;
            }
            const int left_level = ChainLink(e1) ? level : level + 1;
            if (!e2 || !IsPlainBinary(kind) || !Add(e1, left_level, reg, height + 1)) return false;
            const bool connective = kind == Operation::LogicalOr || kind == Operation::LogicalAnd;
            const size_t decide = steps.size();
            if (connective) {
                Step& left = steps.back();
                if ((left.code == kBinary || left.code == kBinaryLiteral || left.code == kJoin) && left.reg == reg) {
                    left.decides_on = kind == Operation::LogicalOr;
                }
                Emit(kDecide, reg, kind, level, node);
            }
            if (!connective && e2->NodeKind() == ExprTree::LITERAL_NODE &&
                static_cast<const Literal*>(e2)->GetFactor() == Value::NO_FACTOR && height + 1 <= kMaxLevel &&
                reg + 1 < kMaxRegisters) {
                // A literal right operand (Arch == "x86_64") is read by the operator.
                deepest = std::max(deepest, level + 1);
                Emit(kBinaryLiteral, reg, kind, level, e2);
                return true;
            }
            if (!Add(e2, level + 1, reg + 1, height + 1)) return false;
            Emit(connective ? kJoin : kBinary, reg, kind, level, node);
            if (connective) steps[decide].jump = static_cast<uint16_t>(steps.size());
            return true;
        }
        default: return false;
    }
}

void CompiledExpr::Builder::ThreadJumps() {
    // Jumps only go forward, so the last decide's target is final before
    // any decide before it is threaded through it.
    for (size_t i = steps.size(); i-- > 0;) {
        Step& step = steps[i];
        if (step.code != kDecide) continue;
        while (step.jump < steps.size()) {
            const Step& next = steps[step.jump];
            if (next.code != kDecide || next.reg != step.reg || next.kind != step.kind) break;
            step.jump = next.jump;
        }
        // A binary step that decides in the decide's stead jumps where it does.
        if (i > 0 && steps[i - 1].decides_on != kNoDecide) steps[i - 1].jump = step.jump;
    }
}

namespace {

// The values that registers point to for the answers that need no storage
// of their own.  Constant-initialised, so they exist before any static
// initialiser could evaluate, and never destroyed, so nothing evaluating
// at exit sees them change; they own nothing, so any thread may read them.
union ConstantValue {
    constexpr ConstantValue(Value::ValueType type, bool b) : value(Value::ConstantTag(), type, b) {}
    ~ConstantValue() {}
    Value value;
};

ConstantValue g_constants[4] = {{Value::BOOLEAN_VALUE, false},
                                {Value::BOOLEAN_VALUE, true},
                                {Value::UNDEFINED_VALUE, false},
                                {Value::ERROR_VALUE, false}};

inline const Value& Truth(bool truth) { return g_constants[truth].value; }
inline const Value& Undefined() { return g_constants[2].value; }
inline const Value& Error() { return g_constants[3].value; }
inline bool IsConstant(const Value* value) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(value);
    return at >= reinterpret_cast<uintptr_t>(&g_constants[0]) && at < reinterpret_cast<uintptr_t>(&g_constants[4]);
}

// The registers of one run.  Register i is a pointer to its value: to the
// value it owns (made fresh, as the walk's operand values are), to one of
// the constants, or, until an operator settles it, to a literal's value,
// read where it lies instead of copied.  A literal changes only when a
// function stores over it, and every evaluation that may run one (anything
// but a literal found by a reference) first copies the literal values the
// registers below point to, as the walk had copied them by then.  A
// register's own value is made the first time it is asked for: most runs
// answer with constants and literals alone.  A form entered through a
// reference uses the registers from the reference's up (its register 0 is
// the reference's).
class Registers {
public:
    Registers() = default;
    ~Registers() {
        for (unsigned made = made_; made != 0; made &= made - 1) StoredValue(__builtin_ctz(made)).~Value();
    }
    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    const Value& operator[](int i) const { return *values_[i]; }
    void Point(int i, const Value& value) { values_[i] = &value; }
    // Register i's own value as it stands, made if it was not.
    Value& Storage(int i) {
        if ((made_ & (1u << i)) == 0) {
            new (&StoredValue(i)) Value();
            made_ |= 1u << i;
        }
        return StoredValue(i);
    }
    // Register i's own value, made the register's and fresh.
    Value& Fresh(int i) {
        Value& value = StoredValue(i);
        if ((made_ & (1u << i)) != 0) {
            value.Clear();
        } else {
            new (&value) Value();
            made_ |= 1u << i;
        }
        values_[i] = &value;
        return value;
    }
    // Register i's own value holding what the register holds.
    Value& Own(int i) {
        if (values_[i] != &StoredValue(i)) {
            Storage(i).AssignFrom(*values_[i]);
            values_[i] = &StoredValue(i);
        }
        return StoredValue(i);
    }
    // Register i's own value, where an operator over the register (read
    // first) sets its result; Point(i, Settled(i)) makes it the register's.
    Value& Settled(int i) { return Storage(i); }
    // Registers 0 to i - 1 (all written, in evaluation order) no longer
    // point to literals.
    void OwnBelow(int i) {
        for (int j = 0; j < i; ++j) {
            if (values_[j] != &StoredValue(j) && !IsConstant(values_[j])) Own(j);
        }
    }
    // Register 0's value: moved into own when the register owns it, else
    // the constant or literal it points to.
    const Value* Result(Value& own) {
        if (values_[0] != &StoredValue(0)) return values_[0];
        own = std::move(StoredValue(0));
        return &own;
    }

private:
    static const int kCount = CompiledExpr::kFileRegisters;
    Value& StoredValue(int i) { return reinterpret_cast<Value*>(storage_)[i]; }
    alignas(Value) unsigned char storage_[kCount * sizeof(Value)];
    const Value* values_[kCount];
    unsigned made_ = 0;
};

// A literal's value as the walk gives it: in place, or scaled by its factor.
inline void LoadLiteral(Registers& regs, int reg, const Literal* literal) {
    if (literal->GetFactor() == Value::NO_FACTOR) {
        regs.Point(reg, literal->GetValue());
    } else {
        regs.Fresh(reg) = literal->ScaledValue();
    }
}

// The slow shapes of an operator, in calls of their own so that the loop
// keeps its registers.
__attribute__((noinline)) void OperateUnary(Registers& regs, int reg, Operation::OpKind kind, EvalContext& context) {
    Value absent_right;
    Value absent_third;
    Value result;
    Operate(kind, regs.Own(reg), absent_right, absent_third, true, false, false, result, &context);
    regs.Fresh(reg) = std::move(result);
}

__attribute__((noinline)) void OperateBinary(Registers& regs, int reg, Operation::OpKind kind, EvalContext& context) {
    Value absent;
    Value result;
    Operate(kind, regs.Own(reg), regs.Own(reg + 1), absent, true, true, false, result, &context);
    regs.Fresh(reg) = std::move(result);
}

// A binary step whose answer is no truth: integer arithmetic settled in
// place, any other through the operator (out of line, so that the truths
// keep their registers).
__attribute__((noinline)) void SettleOrOperateBinary(Registers& regs, int reg, Operation::OpKind kind,
                                                     EvalContext& context) {
    if (SettleIntegerArithmetic(kind, regs[reg], regs[reg + 1], regs.Settled(reg))) {
        regs.Point(reg, regs.Settled(reg));
    } else {
        OperateBinary(regs, reg, kind, context);
    }
}

const CompiledExpr* FormOf(uint32_t handle);

// The general path of a reference (AttributeReference::DoEvaluate).
__attribute__((noinline)) bool EvaluateReference(Registers& regs, int reg, const AttributeReference* ref,
                                                 EvalContext& context) {
    regs.OwnBelow(reg);
    return ref->AttributeReference::DoEvaluate(context, regs.Fresh(reg));
}

// An expression found by a reference, followed with the step and budget
// held: as EvaluateNode evaluates it, but an operator tree with a compiled
// form runs that form here, at the depth its nesting guard would give it,
// instead of through the node's virtual evaluation.  So does the shared
// tree behind an envelope, one level further in, where the envelope's
// evaluation would take it.
__attribute__((noinline)) bool FollowExpression(Registers& regs, int reg, const ExprTree* found,
                                                ExprTree::NodeKindCode kind, EvalContext& context) {
    BudgetGuard step(context);
    regs.OwnBelow(reg);
    const ExprTree* tree = found;
    if (kind == ExprTree::EXPR_ENVELOPE) {
        const std::shared_ptr<CacheEntry>& entry = static_cast<const CachedExprEnvelope*>(found)->Entry();
        const ExprTree* shared = entry ? entry->TreeIfParsed() : nullptr;
        if (shared && shared->NodeKind() == ExprTree::OP_NODE) {
            tree = shared;
            kind = ExprTree::OP_NODE;
        }
    }
    const uint32_t handle =
        kind == ExprTree::OP_NODE ? static_cast<const Operation*>(tree)->CompiledHandle() : kNotCompilable;
    if (handle <= kNotCompilable || context.debug || !g_compiling.load(std::memory_order_relaxed)) {
        return EvaluateNode(found, context, regs.Fresh(reg));
    }
    // The envelope's level is taken by hand: one frame per reference
    // followed, however deep the references chain.
    const bool through_envelope = tree != found;
    if (through_envelope) {
        if (context.depth >= EvalContext::kMaxDepth) {
            regs.Point(reg, Error());
            return false;
        }
        ++context.depth;
    }
    bool ok = false;
    {
        NestingGuard nesting(context);
        const Value* result = nullptr;
        if (!nesting.Ok()) {
            regs.Point(reg, Error());
        } else if (FormOf(handle)->RunSteps(context, regs.Storage(reg), result, ok, through_envelope)) {
            regs.Point(reg, *result);
        } else {
            ok = tree->DoEvaluate(context, regs.Fresh(reg));
        }
    }
    if (through_envelope) --context.depth;
    return ok;
}

// The form of the operator tree a reference found, for a run to take its
// steps into its own where FollowExpression would run it: null for a node
// of another kind, a tree without a form, and while the debug trace is on
// or compiling is off.  `envelope` tells a shared tree found through an
// envelope.
inline const CompiledExpr* FormToEnter(const ExprTree* found, ExprTree::NodeKindCode kind, const EvalContext& context,
                                       bool& envelope) {
    if (context.debug || !g_compiling.load(std::memory_order_relaxed)) return nullptr;
    envelope = kind == ExprTree::EXPR_ENVELOPE;
    if (envelope) {
        const std::shared_ptr<CacheEntry>& entry = static_cast<const CachedExprEnvelope*>(found)->Entry();
        found = entry ? entry->TreeIfParsed() : nullptr;
        if (!found || found->NodeKind() != ExprTree::OP_NODE) return nullptr;
    } else if (kind != ExprTree::OP_NODE) {
        return nullptr;
    }
    const uint32_t handle = static_cast<const Operation*>(found)->CompiledHandle();
    return handle > kNotCompilable ? FormOf(handle) : nullptr;
}

// A form whose steps a reference leads the run into, and what the run
// restores when they end: the current record and the depth at the
// reference.
struct Entering {
    const CompiledExpr* form;
    Lodax* saved;
    int depth;
    bool envelope;
};

// Whether a form's steps may run from nesting depth `base`: the walk's
// guard at its deepest node sees base + deepest - 1, a literal a reference
// there finds base + deepest, and the chase of a reference's scope nests
// as many links again (which the references of a run then need not check).
inline bool RunsBelowBound(int base, int deepest) {
    return base + deepest + AttributeReference::kMostChaseLinks < EvalContext::kMaxDepth;
}

// Whether the run enters the form of the operator tree found: it has one,
// the run has entered fewer than CompiledExpr::kMostFrames forms, the
// registers from `reg` up hold the form's, and its nodes stay below the nesting
// bound at the depth its evaluation would give them (the envelope's level,
// then the tree's).  If so, following takes its step, its unit of budget
// until the form's steps end, and the depth, as FollowExpression takes
// them.
inline bool EntersForm(const ExprTree* found, ExprTree::NodeKindCode kind, EvalContext& context, int entered, int reg,
                       Entering& entering) {
    if (entered >= CompiledExpr::kMostFrames) return false;
    bool envelope = false;
    const CompiledExpr* const form = FormToEnter(found, kind, context, envelope);
    if (!form || reg + form->RegisterCount() > CompiledExpr::kFileRegisters) return false;
    const int base = context.depth + (envelope ? 2 : 1);
    if (!RunsBelowBound(base, form->Deepest())) return false;
    entering = Entering{form, nullptr, context.depth, envelope};
    --context.budget;
    --context.steps_left;
    context.depth = base;
    return true;
}

// What a reference step comes to: a failed evaluation, the value in its
// register, or a form whose steps the run enters (the value is the form's
// answer).
enum Loaded { kLoadFailed, kLoaded, kLoadEnters };

// A reference's value as AttributeReference::DoEvaluate gives it.  A
// literal found takes the step, budget and nesting that following it
// takes, and stays in place.  An operator tree found is entered when the
// run that has entered `entered` forms may (see EntersForm), else followed
// here.
inline Loaded LoadReference(Registers& regs, int reg, const AttributeReference* ref, EvalContext& context, int entered,
                            Entering& entering) {
    // FindPlain sets found and plain, and where for EVAL_OK, which leaves
    // the current record as it was.
    ExprTree* found;
    bool plain;
    Lodax* where;
    int owed;
    const LookupAnswer answer = ref->FindPlainOwing<true>(context, found, plain, where, owed);
    if (!plain) return EvaluateReference(regs, reg, ref, context) ? kLoaded : kLoadFailed;
    // Most references find their name.
    if (answer == EVAL_OK) {
        // Following takes one step of work, and a unit of budget while it
        // lasts; the steps of the scope's chase are taken with it.
        const long long steps_left = context.steps_left - owed;
        if (context.budget < 1 || steps_left < 1) {
            context.steps_left = steps_left;
            return kLoadFailed;
        }
        const ExprTree::NodeKindCode kind = found->NodeKind();
        if (kind == ExprTree::LITERAL_NODE) {
            // Its nesting level is below the form's deepest node, which
            // RunSteps checked; a literal reads nothing of the record it is in.
            context.steps_left = steps_left - 1;
            LoadLiteral(regs, reg, static_cast<const Literal*>(found));
            return kLoaded;
        }
        context.steps_left = steps_left;
        Lodax* const saved = context.current;
        context.current = where;
        if (EntersForm(found, kind, context, entered, reg, entering)) {
            entering.saved = saved;
            return kLoadEnters;
        }
        const bool ok = FollowExpression(regs, reg, found, kind, context);
        context.current = saved;
        return ok ? kLoaded : kLoadFailed;
    }
    switch (answer) {
        case EVAL_UNDEF: regs.Point(reg, Undefined()); return kLoaded;
        case EVAL_ERROR: regs.Point(reg, Error()); return kLoaded;
        default:
            // A failed lookup leaves the context as the failure left it.
            return kLoadFailed;
    }
}

}  // namespace

void CompiledExpr::ReadAhead(const EvalContext& context) const {
    const ExprTree* const* const nodes = ReadNodes();
    const int references = references_;
    for (int i = 0, n = references + literals_; i < n; ++i) __builtin_prefetch(nodes[i]);
    // A match record's question asked for its sides' entries when it began
    // (MatchLodax::ReadAheadSide), from where its questions found names
    // (EvalContext::NoteSideEntry); the match record's own are in the
    // caches.
    if (context.match_record) return;
    // Only names looked up in the current record are placed without a
    // lookup here.
    const Lodax* const current = context.current;
    if (!current) return;
    const uint8_t* const places = this->Places();
    const AttrMap::Entry* entries[kMostReadAhead];
    int count = 0;
    for (int i = 0; i < references && count < kMostReadAhead; ++i) {
        if (places[i] != AttributeReference::kPlaceCurrent) continue;
        const uint32_t hint = static_cast<const AttributeReference*>(nodes[i])->EntryHint();
        const AttrMap::Entry* const entry = current->EntryAtHint(hint);
        if (!entry) continue;
        entry->PrefetchLines();
        entries[count++] = entry;
    }
    for (int i = 0; i < count; ++i) entries[i]->PrefetchTargets();
}

bool CompiledExpr::RunSteps(EvalContext& context, Value& own, const Value*& result, bool& ok, bool shared) const {
    const int outer_base = context.depth;
    if (!RunsBelowBound(outer_base, deepest_)) return false;
    if (ReadsAhead(context, shared)) ReadAhead(context);
    static_assert(kMaxRegisters <= kFileRegisters, "a form's registers fit the run's");
    Registers regs;
    // The form whose steps run: this one, or one a reference led into, with
    // its registers from `window` up and its nodes' depths from `base`.
    Frame frames[kMostFrames];
    int entered = 0;
    const Step* first = Steps();
    int base = outer_base;
    int window = 0;
    const Step* step = first;
    int reg = 0;
    // Each step goes on to the next through the table below (one indirect
    // jump per step, where a loop around a switch takes a bounds check and
    // two jumps); the last step is kEnd.  Each code finds its register
    // itself: kEnd has none, and the jump stays short.
    static const void* const kStepCode[] = {&&literal, &&scaled_literal, &&reference, &&decide, &&unary,
                                            &&binary,  &&binary_literal, &&join,      &&end};
    static_assert(sizeof kStepCode / sizeof *kStepCode == kEnd + 1, "one entry per code");
#define LODAX_GO_ON_AT(next)         \
    do {                             \
        step = (next);               \
        goto* kStepCode[step->code]; \
    } while (0)
#define LODAX_STEP_REGISTER() reg = window + step->reg

    LODAX_GO_ON_AT(first);

literal:
    LODAX_STEP_REGISTER();
    regs.Point(reg, static_cast<const Literal*>(step->node)->GetValue());
    LODAX_GO_ON_AT(step + 1);

scaled_literal:
    LODAX_STEP_REGISTER();
    regs.Fresh(reg) = static_cast<const Literal*>(step->node)->ScaledValue();
    LODAX_GO_ON_AT(step + 1);

reference : {
    LODAX_STEP_REGISTER();
    // Only what a reference evaluates sees the depth: the operators here
    // never evaluate anything.
    context.depth = base + step->level;
    Entering entering;
    const Loaded loaded =
        LoadReference(regs, reg, static_cast<const AttributeReference*>(step->node), context, entered, entering);
    if (loaded == kLoaded) LODAX_GO_ON_AT(step + 1);
    if (loaded == kLoadFailed) {
        // Each form entered ends with its follower's unit of budget, and the
        // current record the first reference found it from.
        if (entered > 0) {
            context.budget += entered;
            context.current = frames[0].saved;
        }
        context.depth = outer_base;
        own.SetError();
        result = &own;
        ok = false;
        return true;
    }
    frames[entered++] = Frame{first, step, base, window, entering.saved, entering.depth};
    first = entering.form->Steps();
    base = context.depth;
    window = reg;
    if (entering.form->ReadsAhead(context, entering.envelope)) entering.form->ReadAhead(context);
    LODAX_GO_ON_AT(first);
}

decide : {
    LODAX_STEP_REGISTER();
    bool truth = false;
    if (regs[reg].IsBooleanEquivalent(truth) && truth == (step->kind == Operation::LogicalOr)) {
        regs.Point(reg, Truth(truth));
        LODAX_GO_ON_AT(first + step->jump);
    }
    LODAX_GO_ON_AT(step + 1);
}

unary:
    LODAX_STEP_REGISTER();
    OperateUnary(regs, reg, static_cast<Operation::OpKind>(step->kind), context);
    LODAX_GO_ON_AT(step + 1);

join : {
    LODAX_STEP_REGISTER();
    // The left operand did not decide (its decide came first): when it is
    // a boolean, the right one is the answer if it is one too.
    bool truth = false;
    if (!regs[reg].IsBooleanValue() || !regs[reg + 1].IsBooleanValue(truth)) {
        OperateBinary(regs, reg, static_cast<Operation::OpKind>(step->kind), context);
        LODAX_GO_ON_AT(step + 1);
    }
    regs.Point(reg, Truth(truth));
    if (step->decides_on == kNoDecide) LODAX_GO_ON_AT(step + 1);
    // The decide that follows, settled here.
    if (truth == step->decides_on) LODAX_GO_ON_AT(first + step->jump);
    LODAX_GO_ON_AT(step + 2);
}

binary_literal:
    LODAX_STEP_REGISTER();
    regs.Point(reg + 1, static_cast<const Literal*>(step->node)->GetValue());
binary : {
    LODAX_STEP_REGISTER();
    // The common shapes read both operands before they set the result, and
    // set nothing when they do not settle.
    const int truth = SettleTruth(static_cast<Operation::OpKind>(step->kind), regs[reg], regs[reg + 1]);
    if (truth < 0) {
        SettleOrOperateBinary(regs, reg, static_cast<Operation::OpKind>(step->kind), context);
        LODAX_GO_ON_AT(step + 1);
    }
    regs.Point(reg, Truth(truth != 0));
    if (step->decides_on == kNoDecide) LODAX_GO_ON_AT(step + 1);
    if (truth == step->decides_on) LODAX_GO_ON_AT(first + step->jump);
    LODAX_GO_ON_AT(step + 2);
}
end:
    if (entered > 0) {
        // An entered form's answer is in the register of the reference that
        // entered it.
        const Frame& frame = frames[--entered];
        context.depth = frame.depth;
        ++context.budget;
        context.current = frame.saved;
        first = frame.first;
        base = frame.base;
        window = frame.window;
        LODAX_GO_ON_AT(frame.step + 1);
    }
    context.depth = outer_base;
    result = regs.Result(own);
    ok = true;
    return true;
#undef LODAX_GO_ON_AT
#undef LODAX_STEP_REGISTER
}

// ------------------------------------------------------------- the handles

namespace {

// Handle h names the form in slot h % kSlotsPerChunk of chunk h /
// kSlotsPerChunk; chunks are made as handles reach them and never freed,
// so a reader needs no lock.
const uint32_t kSlotsPerChunk = 4096;
const uint32_t kChunks = 4096;

struct Chunk {
    std::atomic<const CompiledExpr*> forms[kSlotsPerChunk];
};

std::atomic<Chunk*> g_chunks[kChunks];

struct FreeHandles {
    std::mutex mutex;
    std::vector<uint32_t> handles;
    uint32_t next = kNotCompilable + 1;
};

// Never freed: nodes deleted at exit still hand their handles back.
FreeHandles& TheFreeHandles() {
    static FreeHandles* const free_handles = new FreeHandles();
    return *free_handles;
}

std::atomic<const CompiledExpr*>& SlotOf(uint32_t handle) {
    return g_chunks[handle / kSlotsPerChunk].load(std::memory_order_acquire)->forms[handle % kSlotsPerChunk];
}

// A handle for form, or kNotCompilable when none is left or memory ran out.
uint32_t Register(const CompiledExpr* form) {
    FreeHandles& free_handles = TheFreeHandles();
    uint32_t handle = kNotCompilable;
    {
        std::lock_guard<std::mutex> lock(free_handles.mutex);
        if (!free_handles.handles.empty()) {
            handle = free_handles.handles.back();
            free_handles.handles.pop_back();
        } else if (free_handles.next < kSlotsPerChunk * kChunks) {
            std::atomic<Chunk*>& chunk = g_chunks[free_handles.next / kSlotsPerChunk];
            if (!chunk.load(std::memory_order_relaxed)) {
                Chunk* made = new (std::nothrow) Chunk();
                if (made) chunk.store(made, std::memory_order_release);
            }
            if (chunk.load(std::memory_order_relaxed)) handle = free_handles.next++;
        }
    }
    if (handle == kNotCompilable) {
        CompiledExpr::Free(form);
        return kNotCompilable;
    }
    SlotOf(handle).store(form, std::memory_order_release);
    return handle;
}

const CompiledExpr* FormOf(uint32_t handle) { return SlotOf(handle).load(std::memory_order_acquire); }

}  // namespace

void ReleaseCompiledForm(uint32_t handle) {
    CompiledExpr::Free(SlotOf(handle).exchange(nullptr, std::memory_order_acq_rel));
    FreeHandles& free_handles = TheFreeHandles();
    std::lock_guard<std::mutex> lock(free_handles.mutex);
    try {
        free_handles.handles.push_back(handle);
    } catch (const std::bad_alloc&) {
        // The handle is lost, no more.
    }
}

void SetExpressionCompiling(bool on) { g_compiling.store(on, std::memory_order_relaxed); }

bool ExpressionCompiling() { return g_compiling.load(std::memory_order_relaxed); }

bool RunExistingForm(const ExprTree* root, EvalContext& context, Value& own, const Value*& result, bool& ok) {
    if (context.debug || !g_compiling.load(std::memory_order_relaxed) || root->NodeKind() != ExprTree::OP_NODE) {
        return false;
    }
    const uint32_t handle = static_cast<const Operation*>(root)->CompiledHandle();
    // The walk's nesting guard over the tree, taken by hand.
    if (handle <= kNotCompilable || context.depth >= EvalContext::kMaxDepth) return false;
    ++context.depth;
    // A match record's fixed questions are asked at every pair: like a
    // shared tree's, their nodes are in the caches.
    const bool ran = FormOf(handle)->RunSteps(context, own, result, ok, true);
    --context.depth;
    return ran;
}

bool RunCompiledForm(const ExprTree* root, std::atomic<uint32_t>& handle, EvalContext& context, Value& value,
                     bool& ok) {
    if (!g_compiling.load(std::memory_order_relaxed)) return false;
    uint32_t current = handle.load(std::memory_order_acquire);
    if (current == kNotCompiledYet) {
        // Threads that get here at once each compile; the first to set the
        // handle wins and the others drop theirs.
        const CompiledExpr* form = CompiledExpr::Compile(root);
        const uint32_t made = form ? Register(form) : kNotCompilable;
        if (handle.compare_exchange_strong(current, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            current = made;
        } else if (made != kNotCompilable) {
            ReleaseCompiledForm(made);
        }
    }
    if (current == kNotCompilable) return false;
    const Value* result = nullptr;
    if (!FormOf(current)->RunSteps(context, value, result, ok)) return false;
    if (result != &value) value.AssignFrom(*result);
    return true;
}

}  // namespace lodax
