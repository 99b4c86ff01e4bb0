// The function-call node: construction (which installs the built-in
// functions on first use), copying, parts, structural equality, scoping,
// evaluation through the handler, the significant and the partial forms of
// a call, and registration of further functions.
//
// Invariants: the name is compared byte for byte (case-sensitive) in
// structural equality, although handlers are found ignoring case.  A call
// never owns what its handler computes: arguments stay the call's.
#include "lodax/function_call.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "lodax/function_table.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/value.h"

namespace lodax {

namespace {

// The last name the thread looked up and the handler the table gave, good
// while the table's count of changes stands as it was before that lookup
// (every registration and reset moves it on): a reader that makes the same
// call record after record (time() in a requirement) asks the table once.
// Plain data, so that a call made while the thread ends still finds it.
struct LastLookup {
    static const size_t kNameRoom = 31;
    uint64_t registrations = 0;
    FunctionHandler handler = nullptr;
    uint8_t length = 0;  // 0: none kept
    char name[kNameRoom];
};
thread_local LastLookup t_last_lookup;

bool IsLastLookup(const LastLookup& last, uint64_t registrations, const std::string& name) {
    return last.length != 0 && last.registrations == registrations && last.length == name.size() &&
           std::memcmp(last.name, name.data(), name.size()) == 0;
}

void KeepLastLookup(LastLookup& last, uint64_t registrations, const std::string& name, FunctionHandler handler) {
    if (name.empty() || name.size() > sizeof(last.name)) return;
    last.registrations = registrations;
    last.handler = handler;
    last.length = static_cast<uint8_t>(name.size());
    std::memcpy(last.name, name.data(), name.size());
}

}  // namespace

FunctionHandler FunctionCall::FindHandler(const std::string& name) {
    FunctionTable& table = FunctionTable::Global();
    size_t count = 0;
    const BuiltinFunction* builtins = BuiltinFunctions(count);
    table.InstallBuiltinsOnce(builtins, count);
    // The count is read before the lookup: a change made meanwhile leaves
    // the kept answer under a count that no longer stands.
    const uint64_t registrations = table.Registrations();
    if (IsLastLookup(t_last_lookup, registrations, name)) return t_last_lookup.handler;
    const FunctionHandler handler = table.Find(name);
    KeepLastLookup(t_last_lookup, registrations, name, handler);
    return handler;
}

void FunctionCall::RegisterFunction(const std::string& name, FunctionHandler handler) {
    FunctionTable::Global().Register(name, handler);
}

void RegisterFunctions(const FunctionLibraryEntry* table) {
    if (!table) return;
    for (const FunctionLibraryEntry* row = table; row->handler; ++row) {
        FunctionCall::RegisterFunction(row->name, row->handler);
    }
}

bool FunctionCall::LoadSharedLibraryFunctions(const char*) {
    SetLibraryError(ERR_CANT_LOAD_LIBRARY, "Shared library support not available.");
    return false;
}

FunctionCall* FunctionCall::Create(const std::string& name, const ArgumentList& arguments) {
    return Create(name, ArgumentList(arguments));
}

FunctionCall* FunctionCall::Create(const std::string& name, ArgumentList&& arguments) {
    FunctionCall* call = new (std::nothrow) FunctionCall(name, FindHandler(name));
    if (!call) {
        for (ExprTree* argument : arguments) delete argument;
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    call->arguments_ = std::move(arguments);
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
    const FunctionCall* call = nullptr;
    if (std::optional<bool> settled = SettledByIdentityOrKind(other, call)) return *settled;
    if (call->name_ != name_ || call->handler_ != handler_ || call->arguments_.size() != arguments_.size()) {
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

bool FunctionCall::DoEvaluate(EvalContext& context, Value& value) const {
    if (!handler_) {
        value.SetError();  // an unknown function is a value, not a failure
        return true;
    }
    FunctionCallScope call(context);
    return handler_(name_.c_str(), arguments_, context, value);
}

bool FunctionCall::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    significant = nullptr;
    if (!DoEvaluate(context, value)) return false;
    FunctionCall* call = new (std::nothrow) FunctionCall(name_, handler_);
    if (!call) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return false;
    }
    // Arguments whose significant evaluation fails are left out, and the
    // call's own then fails.
    bool ok = true;
    for (const ExprTree* argument : arguments_) {
        Value argument_value;
        ExprTree* tree = nullptr;
        if (!argument->EvaluateSignificantInState(context, argument_value, tree)) {
            delete tree;
            ok = false;
            continue;
        }
        if (tree) call->arguments_.push_back(tree);
    }
    if (!ok) {
        delete call;
        return false;
    }
    significant = call;
    return true;
}

bool FunctionCall::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int*) const {
    residual = nullptr;
    NestingGuard nesting(context);
    if (!nesting.Ok(value)) return false;
    if (!handler_) {
        value.SetError();
        return true;
    }
    std::vector<Value> values(arguments_.size());
    ArgumentList trees(arguments_.size(), nullptr);
    auto release = [&trees]() {
        for (ExprTree* tree : trees) delete tree;
    };
    bool any_tree = false;
    for (size_t i = 0; i < arguments_.size(); ++i) {
        if (!arguments_[i]->DoFlatten(context, values[i], trees[i], nullptr)) {
            release();
            value.SetError();
            return false;
        }
        any_tree = any_tree || trees[i] != nullptr;
    }
    if (!any_tree) {
        // Everything is known (or there are no arguments, as in time()): the
        // call is replaced by its value.
        FunctionCallScope call(context);
        return handler_(name_.c_str(), arguments_, context, value);
    }
    for (size_t i = 0; i < trees.size(); ++i) {
        if (!trees[i] && !(trees[i] = Literal::CreateFromValue(values[i], 0))) {
            release();
            value.SetError();
            return false;
        }
    }
    FunctionCall* call = new (std::nothrow) FunctionCall(name_, handler_);
    if (!call) {
        release();
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        value.SetError();
        return false;
    }
    call->arguments_ = trees;
    residual = call;
    return true;
}

}  // namespace lodax
