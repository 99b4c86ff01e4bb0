// The compiled form of plain operator trees: the compiler (a walk of the
// tree in evaluation order that emits one step per literal, reference and
// operator), the loop that runs the steps, and the process-wide table that
// maps a node's 32-bit handle to its form.
//
// Invariants: a step runs with the context's depth at what the walk would
// give its node; an operand's failed evaluation ends the run with ERROR and
// false, as it ends the walk at every node above it.  A handle is set once
// per node by compare-and-swap; the form it names lives until the node is
// deleted, and its slot in the table is then given to the next form.
#include "lodax/compiled_expr.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/evaluate_node.h"
#include "lodax/literal.h"
#include "lodax/operate.h"
#include "lodax/operation.h"
#include "lodax/operation_settle.h"
#include "lodax/value.h"

namespace lodax {

namespace {

std::atomic<bool> g_compiling{true};

// The handle sits in padding that an operator node had anyway.
static_assert(sizeof(Operation2) == sizeof(Operation) + 8 + 2 * sizeof(ExprTree*),
              "the handle grows no operator node");

// The unary operators and the binary ones that a compiled form settles:
// every kind but the subscript (which evaluates list elements), the
// conditional and grouping.
bool IsPlainUnary(Operation::OpKind kind) {
  return kind == Operation::UnaryPlus || kind == Operation::UnaryMinus ||
         kind == Operation::LogicalNot || kind == Operation::BitwiseNot;
}

bool IsPlainBinary(Operation::OpKind kind) {
  return (kind >= Operation::LessThan && kind <= Operation::MetaNotEqual) ||
         (kind >= Operation::Add && kind <= Operation::Modulus) ||
         kind == Operation::LogicalOr || kind == Operation::LogicalAnd ||
         (kind >= Operation::BitwiseOr && kind <= Operation::UnsignedRightShift);
}

}  // namespace

// One allocation: the header, then the steps.
class alignas(8) CompiledExpr {
 public:
  // Null for a tree with a node of another kind, or one beyond the bounds
  // below (its walk is then as good as any form).
  static CompiledExpr* Compile(const ExprTree* root);
  static void Free(const CompiledExpr* form) { ::operator delete(const_cast<CompiledExpr*>(form)); }

  // False, having touched nothing, when a node could reach the nesting
  // bound: the walk then settles where it fails.
  bool Run(EvalContext& context, Value& value, bool& ok) const;

 private:
  static const int kMaxRegisters = 8;
  static const int kMaxLevel = 64;
  static const size_t kMaxSteps = 256;

  enum Code : uint8_t {
    kLiteral,        // the literal's value into reg
    kReference,      // the reference evaluated into reg
    kDecide,         // a true reg decides ||, a false one &&: reg is that, go to jump
    kUnary,          // reg = kind reg
    kBinary,         // reg = reg kind reg + 1
    kBinaryLiteral,  // the literal into reg + 1, then kBinary
  };
  struct Step {
    Code code;
    uint8_t reg;
    uint8_t kind;
    uint8_t level;  // the node's nesting below the root
    uint16_t jump;
    const ExprTree* node;
  };

  // The steps of a tree in evaluation order, as the compiler finds them.
  struct Builder {
    bool Add(const ExprTree* node, int level, int reg);
    void Emit(Code code, int reg, Operation::OpKind kind, int level, const ExprTree* node) {
      steps.push_back(Step{code, static_cast<uint8_t>(reg), static_cast<uint8_t>(kind),
                           static_cast<uint8_t>(level), 0, node});
    }
    std::vector<Step> steps;
    int registers = 0;
    int deepest = 0;
  };

  CompiledExpr() = default;
  const Step* steps() const { return reinterpret_cast<const Step*>(this + 1); }

  uint16_t count_ = 0;
  uint8_t registers_ = 0;
  uint8_t deepest_ = 0;
};

static_assert(sizeof(CompiledExpr) == 8, "the steps follow an eight-byte header");

CompiledExpr* CompiledExpr::Compile(const ExprTree* root) {
  Builder builder;
  try {
    if (!builder.Add(root, 0, 0)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  void* raw = ::operator new(sizeof(CompiledExpr) + builder.steps.size() * sizeof(Step),
                             std::nothrow);
  if (!raw) return nullptr;
  CompiledExpr* form = new (raw) CompiledExpr();
  form->count_ = static_cast<uint16_t>(builder.steps.size());
  form->registers_ = static_cast<uint8_t>(builder.registers);
  form->deepest_ = static_cast<uint8_t>(builder.deepest);
  std::copy(builder.steps.begin(), builder.steps.end(), reinterpret_cast<Step*>(form + 1));
  return form;
}

bool CompiledExpr::Builder::Add(const ExprTree* node, int level, int reg) {
  if (!node || level > kMaxLevel || reg >= kMaxRegisters || steps.size() >= kMaxSteps) {
    return false;
  }
  registers = std::max(registers, reg + 1);
  deepest = std::max(deepest, level);
  switch (node->NodeKind()) {
    case ExprTree::LITERAL_NODE:
      Emit(kLiteral, reg, Operation::NoOp, level, node);
      return true;
    case ExprTree::ATTRREF_NODE:
      Emit(kReference, reg, Operation::NoOp, level, node);
      return true;
    case ExprTree::OP_NODE: {
      Operation::OpKind kind;
      ExprTree* e1 = nullptr;
      ExprTree* e2 = nullptr;
      ExprTree* e3 = nullptr;
      static_cast<const Operation*>(node)->GetParts(kind, e1, e2, e3);
      if (!e1 || e3) return false;
      if (kind == Operation::Parentheses) return !e2 && Add(e1, level + 1, reg);
      if (IsPlainUnary(kind)) {
        if (e2 || !Add(e1, level + 1, reg)) return false;
        Emit(kUnary, reg, kind, level, node);
        return true;
      }
      if (!e2 || !IsPlainBinary(kind) || !Add(e1, level + 1, reg)) return false;
      const bool connective = kind == Operation::LogicalOr || kind == Operation::LogicalAnd;
      const size_t decide = steps.size();
      if (connective) Emit(kDecide, reg, kind, level, node);
      if (!connective && e2->NodeKind() == ExprTree::LITERAL_NODE &&
          level + 1 <= kMaxLevel && reg + 1 < kMaxRegisters) {
        // A literal right operand (Arch == "x86_64") is read by the operator.
        registers = std::max(registers, reg + 2);
        deepest = std::max(deepest, level + 1);
        Emit(kBinaryLiteral, reg, kind, level, e2);
        return true;
      }
      if (!Add(e2, level + 1, reg + 1)) return false;
      Emit(kBinary, reg, kind, level, node);
      if (connective) steps[decide].jump = static_cast<uint16_t>(steps.size());
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The registers of one run.  Register i is a pointer to its value: to the
// value it owns (made fresh, as the walk's operand values are), or, until
// an operator settles it, to a literal's value, read where it lies instead
// of copied.  A literal changes only when a function stores over it, and
// every evaluation that may run one (anything but a literal found by a
// reference) first copies the literal values the registers below point to,
// as the walk had copied them by then.
class Registers {
 public:
  explicit Registers(int count) : count_(count) {
    for (int i = 0; i < count_; ++i) {
      new (&owned(i)) Value();
      values_[i] = &owned(i);
    }
  }
  ~Registers() {
    for (int i = 0; i < count_; ++i) owned(i).~Value();
  }
  Registers(const Registers&) = delete;
  Registers& operator=(const Registers&) = delete;

  const Value& operator[](int i) const { return *values_[i]; }
  // Register i's own value, made the register's and fresh.
  Value& Fresh(int i) {
    values_[i] = &owned(i);
    owned(i).Clear();
    return owned(i);
  }
  // Register i's own value holding what the register holds.
  Value& Own(int i) {
    if (values_[i] != &owned(i)) {
      owned(i).AssignFrom(*values_[i]);
      values_[i] = &owned(i);
    }
    return owned(i);
  }
  void Point(int i, const Value& value) { values_[i] = &value; }
  // Register i's own value, where an operator over the register (read
  // first) sets its result; Point(i, Settled(i)) makes it the register's.
  Value& Settled(int i) { return owned(i); }
  void OwnBelow(int i) {
    for (int j = 0; j < i; ++j) Own(j);
  }
  // Register 0's value into the evaluation's.
  void Result(Value& value) {
    if (values_[0] == &owned(0)) {
      value = std::move(owned(0));
    } else {
      value.AssignFrom(*values_[0]);
    }
  }

 private:
  Value& owned(int i) { return reinterpret_cast<Value*>(storage_)[i]; }
  alignas(Value) unsigned char storage_[8 * sizeof(Value)];
  const Value* values_[8];
  int count_;
};

// A literal's value as the walk gives it: in place, or scaled by its factor.
inline void LoadLiteral(Registers& regs, int reg, const Literal* literal) {
  if (literal->GetFactor() == Value::NO_FACTOR) {
    regs.Point(reg, literal->GetValue());
  } else {
    regs.Fresh(reg) = literal->ScaledValue();
  }
}

// A reference's value as AttributeReference::DoEvaluate gives it; false
// for a failed evaluation (the register ERROR).  A literal found takes the
// step, budget and nesting that following it takes, and stays in place.
inline bool LoadReference(Registers& regs, int reg, const AttributeReference* ref,
                          EvalContext& context) {
  Lodax* const saved = context.current;
  ExprTree* found = nullptr;
  bool plain = false;
  const LookupAnswer answer = ref->FindPlain(context, found, plain);
  if (!plain) {
    regs.OwnBelow(reg);
    return ref->AttributeReference::DoEvaluate(context, regs.Fresh(reg));
  }
  switch (answer) {
    case EVAL_OK: {
      BudgetGuard step(context);
      if (!step.Acquired()) {
        context.current = saved;
        regs.Fresh(reg).SetError();
        return false;
      }
      if (found->NodeKind() == ExprTree::LITERAL_NODE) {
        // Its nesting level is below the form's deepest node, which
        // Run checked.
        LoadLiteral(regs, reg, static_cast<const Literal*>(found));
        context.current = saved;
        return true;
      }
      regs.OwnBelow(reg);
      const bool ok = EvaluateNode(found, context, regs.Fresh(reg));
      context.current = saved;
      return ok;
    }
    case EVAL_UNDEF:
      context.current = saved;
      regs.Fresh(reg).SetUndefined();
      return true;
    case EVAL_ERROR:
      context.current = saved;
      regs.Fresh(reg).SetError();
      return true;
    default:
      // A failed lookup leaves the context as the failure left it.
      regs.Fresh(reg).SetError();
      return false;
  }
}

}  // namespace

bool CompiledExpr::Run(EvalContext& context, Value& value, bool& ok) const {
  const int base = context.depth;
  // The walk's guard at the deepest node sees base + deepest_ - 1, and a
  // literal a reference at that node finds base + deepest_.
  if (base + deepest_ + 1 >= EvalContext::kMaxDepth) return false;
  static_assert(kMaxRegisters == 8, "Registers holds eight values");
  Registers regs(registers_);
  const Step* const first = steps();
  const Step* const end = first + count_;
  for (const Step* step = first; step != end; ++step) {
    const int reg = step->reg;
    const Operation::OpKind kind = static_cast<Operation::OpKind>(step->kind);
    switch (step->code) {
      case kLiteral:
        LoadLiteral(regs, reg, static_cast<const Literal*>(step->node));
        break;
      case kReference:
        // Only what a reference evaluates sees the depth: the operators
        // here never evaluate anything.
        context.depth = base + step->level;
        if (!LoadReference(regs, reg, static_cast<const AttributeReference*>(step->node),
                           context)) {
          context.depth = base;
          value.SetError();
          ok = false;
          return true;
        }
        break;
      case kDecide: {
        bool truth = false;
        if (regs[reg].IsBooleanEquivalent(truth) && truth == (kind == Operation::LogicalOr)) {
          regs.Fresh(reg).SetBool(truth);
          step = first + step->jump - 1;
        }
        break;
      }
      case kUnary: {
        Value absent_right;
        Value absent_third;
        Value result;
        Operate(kind, regs.Own(reg), absent_right, absent_third, true, false, false, result,
                &context);
        regs.Fresh(reg) = std::move(result);
        break;
      }
      case kBinaryLiteral:
        LoadLiteral(regs, reg + 1, static_cast<const Literal*>(step->node));
        [[fallthrough]];
      case kBinary: {
        // The common shapes read both operands before they set the result,
        // and set nothing when they do not settle.
        if (SettleCommonShape(kind, regs[reg], regs[reg + 1], regs.Settled(reg)) ||
            SettleNumbers(kind, regs[reg], regs[reg + 1], regs.Settled(reg))) {
          regs.Point(reg, regs.Settled(reg));
        } else {
          Value absent;
          Value result;
          Operate(kind, regs.Own(reg), regs.Own(reg + 1), absent, true, true, false, result,
                  &context);
          regs.Fresh(reg) = std::move(result);
        }
        break;
      }
    }
  }
  context.depth = base;
  regs.Result(value);
  ok = true;
  return true;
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
  return g_chunks[handle / kSlotsPerChunk].load(std::memory_order_acquire)
      ->forms[handle % kSlotsPerChunk];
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

bool RunCompiledForm(const ExprTree* root, std::atomic<uint32_t>& handle, EvalContext& context,
                     Value& value, bool& ok) {
  if (!ExpressionCompiling()) return false;
  uint32_t current = handle.load(std::memory_order_acquire);
  if (current == kNotCompiledYet) {
    // Threads that get here at once each compile; the first to set the
    // handle wins and the others drop theirs.
    const CompiledExpr* form = CompiledExpr::Compile(root);
    const uint32_t made = form ? Register(form) : kNotCompilable;
    if (handle.compare_exchange_strong(current, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      current = made;
    } else if (made != kNotCompilable) {
      ReleaseCompiledForm(made);
    }
  }
  if (current == kNotCompilable) return false;
  return SlotOf(current).load(std::memory_order_acquire)->Run(context, value, ok);
}

}  // namespace lodax
