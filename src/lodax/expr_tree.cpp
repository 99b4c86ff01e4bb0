// Entry points shared by every node (evaluation with a fresh context,
// flattening, the debug trace) and the evaluation context's scope setup.
#include "lodax/expr_tree.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lodax/c_locale.h"
#include "lodax/internal/evaluate_node.h"
#include "lodax/expr_cache.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/pretty_print.h"
#include "lodax/value.h"

namespace lodax {

// Constant addresses: set when the program is loaded, before any
// constructor runs.
const std::type_info* const ExprTree::literal_type_ = &typeid(Literal);
const std::type_info* const ExprTree::binary_type_ = &typeid(Operation2);
const std::type_info* const ExprTree::envelope_type_ = &typeid(CachedExprEnvelope);

void EvalContext::SetScopes(Lodax* record) {
    current = record;
    DeriveRoot();
}

void EvalContext::DeriveRoot() {
    root = nullptr;
    if (!current) return;
    // Records must never be nested cyclically; a bound on the walk keeps a
    // cycle that avoids the current record from hanging the evaluation.
    const int kMaxNesting = 100000;
    Lodax* r = current;
    for (int steps = 0; steps < kMaxNesting; ++steps) {
        Lodax* next = r->ParentScope();
        if (!next) {
            root = r;
            return;
        }
        if (next == current) return;
        r = next;
    }
}

namespace {

// The trees retired on the thread while a hold lived, deleted when the
// last hold ends.
std::vector<ExprTree*>& ThreadRetiredTrees() {
    static thread_local std::vector<ExprTree*> retired;
    return retired;
}

}  // namespace

void RetirementHold::DeleteWaiting() {
    std::vector<ExprTree*>& retired = ThreadRetiredTrees();
    // Deleting a tree never retires another, but take the list out first so
    // the loop never walks a vector that changes under it.
    while (!retired.empty()) {
        std::vector<ExprTree*> doomed;
        doomed.swap(retired);
        for (ExprTree* tree : doomed) delete tree;
    }
    waiting_ = false;
}

void RetireTree(ExprTree* tree) {
    if (!tree) return;
    if (RetirementHold::holds_ == 0) {
        delete tree;
        return;
    }
    try {
        ThreadRetiredTrees().push_back(tree);
        RetirementHold::waiting_ = true;
    } catch (const std::bad_alloc&) {
        // Out of memory: an evaluation may still walk the tree, so it is left
        // to leak rather than freed under the walk.
    }
}

ExprTree::~ExprTree() = default;

bool ExprTree::IsRecord(Lodax** record) const {
    if (NodeKind() != LODAX_NODE) return false;
    if (record) *record = static_cast<Lodax*>(const_cast<ExprTree*>(this));
    return true;
}

bool NestingGuard::Ok(Value& value) const {
    if (!ok_) value.SetError();
    return ok_;
}

void EvalContext::NestIn(const EvalContext& outer, Lodax* record) {
    SetScopes(record);
    budget = outer.budget - 1;
    steps_left = outer.steps_left;
    depth = outer.depth;
}

bool ExprTree::EvaluateInState(EvalContext& context, Value& value) const { return EvaluateNode(this, context, value); }

bool ExprTree::EvaluateSignificantInState(EvalContext& context, Value& value, ExprTree*& significant) const {
    NestingGuard nesting(context);
    if (!nesting.Ok(value)) {
        significant = nullptr;
        return false;
    }
    bool ok = DoEvaluateSignificant(context, value, significant);
    if (WantsTrace(context, this)) EmitDebugTrace(this, value);
    return ok;
}

bool ExprTree::Evaluate(Value& value) const {
    EvalContext context;
    context.SetScopes(ScopeRecord());
    return EvaluateInState(context, value);
}

bool ExprTree::EvaluateSignificant(Value& value, ExprTree*& significant) const {
    EvalContext context;
    context.SetScopes(ScopeRecord());
    return EvaluateSignificantInState(context, value, significant);
}

bool ExprTree::Simplify(Value& value, ExprTree*& residual) const {
    EvalContext context;
    context.SetScopes(ScopeRecord());
    return DoFlatten(context, value, residual, nullptr);
}

namespace {

// The text the trace and PrintToStdout show: the indented form, so records
// and lists read as they do everywhere a person looks at them.
std::string PrettyNodeText(const ExprTree* node) {
    std::string text;
    PrettyPrint().Print(text, node);
    return text;
}

}  // namespace

void ExprTree::PrintToStdout() const { printf("%s\n", PrettyNodeText(this).c_str()); }

void ExprTree::SetDebugOutputHandler(DebugOutputHandler handler) { SetDebugOutputHook(handler); }

void ExprTree::EmitDebugTrace(const ExprTree* node, const Value& result) {
    DebugOutputHandler handler = DebugOutputHook();
    if (!handler || !node || node->NodeKind() == LODAX_NODE) return;
    // The node is written into its own text: a writer that empties its
    // output for a node it cannot print must not take the prefix with it.
    std::string line = "Lodax debug: " + PrettyNodeText(node) + " --> ";
    switch (result.GetType()) {
        case Value::NULL_VALUE: line += "NULL\n"; break;
        case Value::ERROR_VALUE:
            if (node->IsUndefinedFunctionCall()) {
                line += "ERROR (function is not defined)\n";
            } else if (!LastErrorMessage().empty()) {
                line += "ERROR (" + LastErrorMessage() + ")\n";
            } else {
                line += "ERROR\n";
            }
            break;
        case Value::UNDEFINED_VALUE: line += "UNDEFINED\n"; break;
        case Value::BOOLEAN_VALUE: {
            bool b = false;
            result.IsBooleanValue(b);
            line += b ? "TRUE\n" : "FALSE\n";
            break;
        }
        case Value::INTEGER_VALUE: {
            long long i = 0;
            result.IsIntegerValue(i);
            AppendFormatC(line, "%lld\n", i);
            break;
        }
        case Value::REAL_VALUE: {
            double r = 0;
            result.IsRealValue(r);
            AppendFormatC(line, "%g\n", r);
            break;
        }
        case Value::RELATIVE_TIME_VALUE: line += "RELATIVE TIME\n"; break;
        case Value::ABSOLUTE_TIME_VALUE: line += "ABSOLUTE TIME\n"; break;
        case Value::STRING_VALUE: {
            std::string s;
            result.IsStringValue(s);
            line += s + "\n";
            break;
        }
        case Value::LODAX_VALUE: line += "LODAX\n"; break;
        case Value::LIST_VALUE: line += "LIST\n"; break;
        case Value::SHARED_LIST_VALUE: line += "SLIST\n"; break;
    }
    handler(line.c_str());
}

size_t HashNodePointer(const ExprTree* const& node, size_t table_size) {
    if (table_size == 0) return 0;
    uintptr_t bits = reinterpret_cast<uintptr_t>(node);
    size_t sum = 0;
    for (size_t i = 0; i < sizeof bits; ++i) sum += (bits >> (8 * i)) & 0xff;
    return sum % table_size;
}

void DeleteAll(std::vector<ExprTree*>& trees) {
    for (ExprTree* tree : trees) delete tree;
    trees.clear();
}

}  // namespace lodax
