// The function-call node: construction, copying, parts, structural equality
// and scoping.
//
// Invariants: the name is compared byte for byte (case-sensitive) in
// structural equality, although handlers are found ignoring case.  The
// function table and its built-in functions are not in this file yet: until
// they arrive no name has a handler, so every call evaluates to ERROR (the
// rule for an unknown function), and flattening keeps the call as its own
// residual.
#include "lodax/function_call.h"

#include <new>

#include "lodax/library_state.h"
#include "lodax/value.h"

namespace lodax {

FunctionHandler FunctionCall::FindHandler(const std::string&) {
  // The process-wide function table is consulted here once it exists.
  return nullptr;
}

FunctionCall* FunctionCall::Create(const std::string& name, const ArgumentList& arguments) {
  FunctionCall* call = new (std::nothrow) FunctionCall(name, FindHandler(name));
  if (!call) {
    for (ExprTree* argument : arguments) delete argument;
    SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return nullptr;
  }
  call->arguments_ = arguments;
  return call;
}

FunctionCall::~FunctionCall() {
  for (ExprTree* argument : arguments_) delete argument;
}

void FunctionCall::GetParts(std::string& name, ArgumentList& arguments) const {
  name = name_;
  arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
}

ExprTree* FunctionCall::Copy() const {
  FunctionCall* copy = new (std::nothrow) FunctionCall(name_, handler_);
  if (!copy) {
    SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return nullptr;
  }
  copy->parent_scope_ = parent_scope_;
  for (const ExprTree* argument : arguments_) {
    ExprTree* argument_copy = argument->Copy();
    if (!argument_copy) {
      delete copy;
      SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
      return nullptr;
    }
    copy->arguments_.push_back(argument_copy);
  }
  return copy;
}

bool FunctionCall::StructurallyEqual(const ExprTree* other) const {
  const ExprTree* o = other ? other->SelfConst() : nullptr;
  if (o == this) return true;
  if (!o || o->NodeKind() != FN_CALL_NODE) return false;
  const FunctionCall* call = static_cast<const FunctionCall*>(o);
  if (call->name_ != name_ || call->handler_ != handler_ ||
      call->arguments_.size() != arguments_.size()) {
    return false;
  }
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (!arguments_[i]->StructurallyEqual(call->arguments_[i])) return false;
  }
  return true;
}

void FunctionCall::DoSetParentScope(Lodax* scope) {
  parent_scope_ = scope;
  for (ExprTree* argument : arguments_) argument->DoSetParentScope(scope);
}

// Calling the handler goes here (and the significant and partial forms of
// the call).  Until the function table exists every call is ERROR.
bool FunctionCall::DoEvaluate(EvalContext&, Value& value) const {
  value.SetError();
  return true;
}

bool FunctionCall::DoEvaluateSignificant(EvalContext& context, Value& value,
                                         ExprTree*& significant) const {
  DoEvaluate(context, value);
  significant = Copy();
  return significant != nullptr;
}

bool FunctionCall::DoFlatten(EvalContext&, Value& value, ExprTree*& residual, int*) const {
  residual = nullptr;
  if (!handler_) {
    value.SetError();
    return true;
  }
  residual = Copy();
  return residual != nullptr;
}

}  // namespace lodax
