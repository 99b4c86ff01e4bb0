// lodax::FunctionCall, the node of a call such as strcat(a, b): the name as
// written, the handler found for it when the node was made, and the
// unevaluated arguments.
//
// Invariants: the call owns its arguments (none is null) and never its
// parent scope; the handler is fixed when the node is made, so a later
// registration never changes an existing call; a call without a handler
// evaluates to ERROR.
#ifndef LODAX_FUNCTION_CALL_H
#define LODAX_FUNCTION_CALL_H

#include <cstdint>
#include <string>
#include <vector>

#include "lodax/expr_tree.h"

namespace lodax {

using ArgumentList = std::vector<ExprTree*>;

// A function's implementation: (the name as the call spells it, the call's
// arguments, the evaluation context, the result).  False only when an
// argument's evaluation failed.
using FunctionHandler = bool (*)(const char* name, const ArgumentList& arguments, EvalContext& context, Value& result);

// One row of a user function library's table; a table ends at the first
// row whose handler is null.  The flags are not read.
struct FunctionLibraryEntry {
    std::string name;
    FunctionHandler handler;
    int64_t flags;
};

class FunctionCall : public ExprTree {
public:
    // Adds the name (compared ignoring case) unless the table holds it
    // already; an existing entry, a built-in included, is kept and nothing is
    // reported.  Calls made before the registration keep their handler.
    static void RegisterFunction(const std::string& name, FunctionHandler handler);
    // Loading user function libraries is not available on this platform:
    // always false with library error 296, nothing registered.
    static bool LoadSharedLibraryFunctions(const char* library_path);

    // Takes ownership of the arguments; null (library error 1) when memory
    // runs out, the arguments then deleted.
    static FunctionCall* Create(const std::string& name, const ArgumentList& arguments);
    static FunctionCall* Create(const std::string& name, ArgumentList&& arguments);

    ~FunctionCall() override;

    // Copies the name and appends the argument pointers (still owned here).
    void GetParts(std::string& name, ArgumentList& arguments) const;
    const std::string& Name() const { return name_; }
    // The arguments, still owned here.
    const ArgumentList& Arguments() const { return arguments_; }
    FunctionHandler Handler() const { return handler_; }

    Lodax* ScopeRecord() const override { return parent_scope_; }
    ExprTree* Copy() const override;
    NodeKindCode KindOfNode() const override { return FN_CALL_NODE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax* scope) override;
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;
    bool IsUndefinedFunctionCall() const override { return handler_ == nullptr; }

private:
    FunctionCall(const std::string& name, FunctionHandler handler) : name_(name), handler_(handler) {}

    // The handler registered under the name, or null.
    static FunctionHandler FindHandler(const std::string& name);

    Lodax* parent_scope_ = nullptr;
    std::string name_;
    FunctionHandler handler_;
    ArgumentList arguments_;
};

// RegisterFunction for each row of a user-library table in order, up to the
// first row with a null handler; a null table does nothing.
void RegisterFunctions(const FunctionLibraryEntry* table);

}  // namespace lodax

#endif
