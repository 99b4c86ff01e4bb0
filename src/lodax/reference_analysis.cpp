// Reference analysis: which attribute names an expression depends on when
// it is used in a record, split into the names the record does not define
// (external) and those it does (internal).
//
// Invariants: both walks follow references into the expressions they name
// and spend one unit of the context's recursion budget per step into
// another expression, so a cycle of references ends the walk with false
// instead of looping; the walk's own nesting is bounded as well, so a deep
// tree built by a program cannot exhaust the stack, and its total number of
// steps is bounded, so references that fan out cannot make it run for ever.  Names are only ever
// added to the caller's set, never removed.
#include <string>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/lodax.h"
#include "lodax/node_text.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

namespace {

class RefWalker {
public:
    RefWalker(const Lodax& record, AttrNameSet& refs, bool internal) : refs_(refs), internal_(internal) {
        context_.root = const_cast<Lodax*>(&record);
        context_.current = const_cast<Lodax*>(&record);
    }

    bool Walk(const ExprTree* node, bool full_names) {
        if (!node) return false;
        // References stack the expressions they name on top of one another, so
        // the walk shares the evaluation's bound on nesting (and the scope
        // expressions it evaluates nest below it).
        NestingGuard nesting(context_);
        if (!nesting.Ok() || steps_ >= kMaxWalkSteps) return false;
        ++steps_;
        return WalkNode(node, full_names);
    }

private:
    // References that fan out («a = b + b; b = c + c; ...», or «self» inside
    // a record) would make the walk exponential in the budget; past this many
    // nodes it gives up like a cycle does.
    static const long kMaxWalkSteps = 4000000;

    bool WalkSpending(const ExprTree* node, bool full_names) {
        BudgetGuard guard(context_);
        if (!guard.Acquired()) return false;
        return Walk(node, full_names);
    }

    bool WalkNode(const ExprTree* node, bool full_names) {
        switch (node->NodeKind()) {
            case ExprTree::LITERAL_NODE: return true;
            case ExprTree::ATTRREF_NODE: return WalkReference(static_cast<const AttributeReference*>(node), full_names);
            case ExprTree::OP_NODE: {
                if (ChainLink(node)) return WalkChain(node, full_names);
                Operation::OpKind kind;
                ExprTree* operands[3] = {nullptr, nullptr, nullptr};
                static_cast<const Operation*>(node)->GetParts(kind, operands[0], operands[1], operands[2]);
                for (ExprTree* operand : operands) {
                    if (operand && !Walk(operand, full_names)) return false;
                }
                return true;
            }
            case ExprTree::FN_CALL_NODE: {
                std::string name;
                ArgumentList arguments;
                static_cast<const FunctionCall*>(node)->GetParts(name, arguments);
                for (ExprTree* argument : arguments) {
                    if (!Walk(argument, full_names)) return false;
                }
                return true;
            }
            case ExprTree::LODAX_NODE: {
                if (internal_ && context_.inside_ref_scope) return true;
                AttrPairs pairs;
                static_cast<const Lodax*>(node)->GetAttributePairs(pairs);
                for (const auto& pair : pairs) {
                    if (!WalkSpending(pair.second, full_names)) return false;
                }
                return true;
            }
            case ExprTree::EXPR_LIST_NODE: {
                std::vector<ExprTree*> elements;
                static_cast<const ExprList*>(node)->Elements(elements);
                for (ExprTree* element : elements) {
                    if (!WalkSpending(element, full_names)) return false;
                }
                return true;
            }
            case ExprTree::EXPR_ENVELOPE:
                return Walk(static_cast<const CachedExprEnvelope*>(node)->WrappedExpr(), full_names);
        }
        return false;
    }

    // A chain of binary operators in this frame, from the foot of the chain
    // up, each link's right operand after what stands left of it; each link
    // below the top counts a step of the walk.
    bool WalkChain(const ExprTree* top, bool full_names) {
        std::vector<const Operation2*> links;
        links.push_back(ChainLink(top));
        ChainFrom(links[0]->Operand(0), links);
        if (steps_ + static_cast<long>(links.size()) - 1 >= kMaxWalkSteps) return false;
        steps_ += static_cast<long>(links.size()) - 1;
        if (!Walk(links.back()->Operand(0), full_names)) return false;
        for (size_t i = links.size(); i-- > 0;) {
            if (!Walk(links[i]->Operand(1), full_names)) return false;
        }
        return true;
    }

    bool WalkReference(const AttributeReference* ref, bool full_names) {
        ExprTree* scope = nullptr;
        std::string name;
        bool absolute = false;
        ref->GetParts(scope, name, absolute);

        Lodax* start = nullptr;
        if (scope) {
            if (internal_) {
                bool saved = context_.inside_ref_scope;
                context_.inside_ref_scope = true;
                bool ok = Walk(scope, full_names);
                context_.inside_ref_scope = saved;
                if (!ok) return false;
            }
            Value v;
            if (!scope->EvaluateInState(context_, v)) return false;
            if (v.IsUndefinedValue()) {
                if (internal_) return true;
                if (full_names) {
                    std::string text;
                    AppendNodeText(text, scope);
                    refs_.insert(text + "." + name);
                    return true;
                }
                return WalkSpending(scope, false);
            }
            if (!v.IsRecordValue(start) || !start) return false;
        } else {
            start = absolute ? context_.root : context_.current;
            if (!start) return false;
        }

        Lodax* saved_current = context_.current;
        ExprTree* found = nullptr;
        LookupAnswer answer = start->LookupWithScope(name, found, context_);
        bool ok = false;
        switch (answer) {
            case EVAL_OK:
                if (internal_ && context_.current == context_.root && context_.root->Lookup(name)) {
                    refs_.insert(name);
                }
                ok = WalkSpending(found, full_names);
                break;
            case EVAL_UNDEF:
                if (!internal_) refs_.insert(name);
                ok = true;
                break;
            default: ok = false; break;
        }
        context_.current = saved_current;
        return ok;
    }

    AttrNameSet& refs_;
    bool internal_;
    EvalContext context_;
    long steps_ = 0;
};

}  // namespace

bool Lodax::CollectExternalRefs(const ExprTree* expr, AttrNameSet& refs, bool full_names) const {
    RefWalker walker(*this, refs, false);
    return walker.Walk(expr, full_names);
}

bool Lodax::CollectInternalRefs(const ExprTree* expr, AttrNameSet& refs, bool full_names) const {
    RefWalker walker(*this, refs, true);
    return walker.Walk(expr, full_names);
}

}  // namespace lodax
