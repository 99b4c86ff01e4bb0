// ExprTreeHolder: evaluation, numeric conversion, subscripting, text forms
// and the builders of new expressions from Python operands.
#include "python-bindings/common/expr_tree_holder.h"

#include <boost/python.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/c_locale.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/lodax.h"
#include "lodax/expr_cache.h"
#include "lodax/parser.h"
#include "lodax/pretty_print.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"

namespace bp = boost::python;

namespace {

// Puts an expression's parent scope back on every exit.
class ParentScopeRestorer {
public:
    explicit ParentScopeRestorer(lodax::ExprTree* expr) : expr_(expr), saved_(expr->ScopeRecord()) {}
    ~ParentScopeRestorer() { expr_->DoSetParentScope(saved_); }
    ParentScopeRestorer(const ParentScopeRestorer&) = delete;
    ParentScopeRestorer& operator=(const ParentScopeRestorer&) = delete;

private:
    lodax::ExprTree* expr_;
    lodax::Lodax* saved_;
};

bool IsValueMember(const bp::object& object, lodax::Value::ValueType type) {
    bp::extract<lodax::Value::ValueType> member(object);
    return member.check() && member() == type;
}

// A position in a list of n elements; a negative index counts from the end.
size_t ListPosition(bp::object index, size_t n) {
    long long i = bp::extract<long long>(index)();
    long long count = static_cast<long long>(n);
    if (i >= count || i < -count) RaisePython(PyExc_IndexError, "list index out of range");
    if (i < 0) i += count;
    return static_cast<size_t>(i);
}

// A tree built from Python operands is refused where its text would not
// read back: nested deeper than the parser reads (a chain of binary
// operators at one level is not nesting, however long).
void RefusePastTextBounds(const lodax::ExprTree* tree) {
    if (!lodax::FitsTextBounds(tree)) {
        RaisePython(PyExc_ValueError, "Lodax expression nested too deeply to be written as text.");
    }
}

// An owned expression from an operation node over its operands, taking
// them over; the new tree answers to no enclosing record, so it stays valid
// whatever happens to the records its operands came from.
ExprTreeHolder OwnedOperation(lodax::Operation::OpKind kind, std::unique_ptr<lodax::ExprTree>& left,
                              std::unique_ptr<lodax::ExprTree>& right) {
    lodax::Operation* op = lodax::Operation::Create(kind, left.get(), right.get());
    if (!op) throw std::bad_alloc();
    left.release();
    right.release();
    op->DoSetParentScope(nullptr);
    ExprTreeHolder holder(op, true);
    RefusePastTextBounds(op);
    return holder;
}

// After a string was read as a number: raises ValueError when the number
// fell out of range (errno ERANGE; `underflow` tells which side) or the text
// did not convert to its end.  Both numeric types share the messages.
void CheckNumberText(const std::string& text, const char* end, bool underflow) {
    if (errno == ERANGE) {
        RaisePython(PyExc_ValueError,
                    underflow ? "Underflow when converting to integer." : "Overflow when converting to integer.");
    }
    if (end != text.c_str() + text.size()) {
        RaisePython(PyExc_ValueError, "Unable to convert string to integer.");
    }
}

// The number a value stands for: numbers and booleans as they are, a
// string read by `read` (an empty one is 0); ValueError for anything else.
template <typename Number, typename Read>
Number NumberOf(const lodax::Value& value, Read read) {
    Number number;
    std::string text;
    switch (value.GetType()) {
        case lodax::Value::BOOLEAN_VALUE:
        case lodax::Value::INTEGER_VALUE:
        case lodax::Value::REAL_VALUE: value.IsNumeric(number); return number;
        case lodax::Value::STRING_VALUE:
            value.IsStringValue(text);
            if (text.empty()) return 0;
            return read(text);
        default: RaisePython(PyExc_ValueError, "Unable to convert expression to numeric type.");
    }
}

}  // namespace

const lodax::ExprTree* SeeThroughEnvelope(const lodax::ExprTree* expr) {
    if (expr->NodeKind() != lodax::ExprTree::EXPR_ENVELOPE) return expr;
    const lodax::ExprTree* wrapped = static_cast<const lodax::CachedExprEnvelope*>(expr)->WrappedExpr();
    return wrapped ? wrapped : expr;
}

ExprTreeHolder::ExprTreeHolder() = default;

ExprTreeHolder::ExprTreeHolder(lodax::ExprTree* expr, bool owns) : expr_(expr), owns_(owns) {
    if (owns) owner_.reset(expr);
}

ExprTreeHolder::ExprTreeHolder(const std::string& text) {
    ParseErrorScope fresh_error;
    lodax::LodaxParser parser;
    lodax::ExprTree* expr = parser.ParseExpressionText(text, false);
    if (!expr) RaiseUnparsable(PyExc_SyntaxError, "Unable to parse string into a Lodax.", parser);
    expr_ = expr;
    owner_.reset(expr);
    owns_ = true;
}

lodax::ExprTree* ExprTreeHolder::Get() const {
    if (!expr_) RaisePython(PyExc_RuntimeError, "Cannot operate on an invalid ExprTree");
    return expr_;
}

bool ExprTreeHolder::IsValueLike() const {
    if (!expr_) return false;
    switch (SeeThroughEnvelope(expr_)->NodeKind()) {
        case lodax::ExprTree::LITERAL_NODE:
        case lodax::ExprTree::LODAX_NODE:
        case lodax::ExprTree::EXPR_LIST_NODE: return true;
        default: return false;
    }
}

lodax::ExprTree* ExprTreeHolder::GetCopy() const {
    lodax::ExprTree* copy = Get()->Copy();
    if (!copy) throw std::bad_alloc();
    return copy;
}

bp::object ExprTreeHolder::Evaluate(bp::object scope) const {
    // The value may refer into a tree that a registered function dropped
    // from its record during the evaluation: keep such trees until the value
    // has been converted.
    lodax::RetirementHold hold;
    std::unique_ptr<lodax::Lodax> scope_record;
    // By value: the rvalue conversions (a mapping) count as well as a Lodax.
    bp::extract<LodaxWrapper> as_record(scope);
    if (as_record.check()) scope_record.reset(new lodax::Lodax(as_record()));
    lodax::ExprTree* expr = Get();
    lodax::Value value;
    bool ok;
    if (expr->ScopeRecord() || scope_record) {
        ParentScopeRestorer restorer(expr);
        if (scope_record) expr->DoSetParentScope(scope_record.get());
        ok = expr->Evaluate(value);
    } else {
        lodax::EvalContext context;
        ok = expr->EvaluateInState(context, value);
    }
    if (PyErr_Occurred()) bp::throw_error_already_set();
    if (!ok) RaisePython(PyExc_TypeError, "Unable to evaluate expression");
    return convert_value_to_python(value);
}

bool ExprTreeHolder::Bool() const {
    bp::object result = Evaluate();
    if (IsValueMember(result, lodax::Value::ERROR_VALUE)) {
        RaisePython(PyExc_RuntimeError, "Unable to evaluate expression.");
    }
    if (IsValueMember(result, lodax::Value::UNDEFINED_VALUE)) return false;
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) bp::throw_error_already_set();
    return truth != 0;
}

bool EvaluateUnscoped(lodax::ExprTree* expr, lodax::Value& value) {
    if (expr->ScopeRecord()) return expr->Evaluate(value);
    lodax::EvalContext context;
    return expr->EvaluateInState(context, value);
}

void ExprTreeHolder::EvaluateForNumber(lodax::Value& value) const {
    bool ok = EvaluateUnscoped(Get(), value);
    if (PyErr_Occurred()) bp::throw_error_already_set();
    if (!ok) RaisePython(PyExc_TypeError, "Unable to evaluate expression");
}

std::int64_t ExprTreeHolder::Int() const {
    lodax::Value value;
    EvaluateForNumber(value);
    return NumberOf<long long>(value, [](const std::string& text) {
        char* end = nullptr;
        errno = 0;
        long long number = std::strtoll(text.c_str(), &end, 10);
        CheckNumberText(text, end, number == LLONG_MIN);
        return number;
    });
}

double ExprTreeHolder::Float() const {
    lodax::Value value;
    EvaluateForNumber(value);
    return NumberOf<double>(value, [](const std::string& text) {
        char* end = nullptr;
        errno = 0;
        double number = lodax::StrToDoubleC(text.c_str(), &end);
        CheckNumberText(text, end, std::fabs(number) < 1.0);
        return number;
    });
}

bp::object ExprTreeHolder::GetItem(bp::object index) const {
    const lodax::ExprTree* expr = SeeThroughEnvelope(Get());
    if (expr->NodeKind() == lodax::ExprTree::EXPR_LIST_NODE) {
        std::vector<lodax::ExprTree*> elements;
        static_cast<const lodax::ExprList*>(expr)->Elements(elements);
        ExprTreeHolder element(elements[ListPosition(index, elements.size())], false);
        if (element.IsValueLike()) return element.Evaluate();
        return bp::object(ReferenceTo(element.Get()));
    }
    if (expr->NodeKind() == lodax::ExprTree::LITERAL_NODE) return Evaluate()[index];

    lodax::RetirementHold hold;  // as in Evaluate: the value may refer into a dropped tree
    lodax::Value value;
    lodax::EvalContext context;
    if (!expr->EvaluateInState(context, value)) {
        if (PyErr_Occurred()) bp::throw_error_already_set();
        RaisePython(PyExc_RuntimeError, "Unable to evaluate expression");
    }
    if (value.IsStringValue()) return convert_value_to_python(value)[index];
    std::shared_ptr<lodax::ExprList> list;
    if (value.HoldsSharedList(list) && list) {
        std::vector<lodax::ExprTree*> elements;
        list->Elements(elements);
        lodax::ExprTree* copy = elements[ListPosition(index, elements.size())]->Copy();
        if (!copy) throw std::bad_alloc();
        ExprTreeHolder element(copy, true);
        if (element.IsValueLike()) return element.Evaluate();
        return bp::object(element);
    }
    RaisePython(PyExc_TypeError, "Lodax expression is unsubscriptable.");
}

ExprTreeHolder ExprTreeHolder::Subscript(bp::object index) const {
    std::unique_ptr<lodax::ExprTree> right(convert_python_to_exprtree(index));
    std::unique_ptr<lodax::ExprTree> left(GetCopy());
    return OwnedOperation(lodax::Operation::Subscript, left, right);
}

std::string ExprTreeHolder::Str() const { return PrettyText(Get()); }

std::string ExprTreeHolder::Repr() const {
    std::string text;
    lodax::LodaxUnParser().Print(text, Get());
    return text;
}

std::string PrettyText(const lodax::ExprTree* expr) {
    lodax::PrettyPrint writer;
    writer.SetRecordIndent(4);
    writer.SetListIndent(3);
    std::string text;
    writer.Print(text, expr);
    return text;
}

bool ExprTreeHolder::SameAs(const ExprTreeHolder& other) const { return Get()->StructurallyEqual(other.Get()); }

ExprTreeHolder ExprTreeHolder::Apply(lodax::Operation::OpKind kind, bp::object other) const {
    std::unique_ptr<lodax::ExprTree> right(convert_python_to_exprtree(other));
    std::unique_ptr<lodax::ExprTree> left(GetCopy());
    return OwnedOperation(kind, left, right);
}

ExprTreeHolder ExprTreeHolder::ApplyReflected(lodax::Operation::OpKind kind, bp::object other) const {
    std::unique_ptr<lodax::ExprTree> left(convert_python_to_exprtree(other));
    std::unique_ptr<lodax::ExprTree> right(GetCopy());
    return OwnedOperation(kind, left, right);
}

ExprTreeHolder ReferenceTo(const lodax::ExprTree* expr) {
    lodax::ExprTree* copy = expr->Copy();
    if (!copy) throw std::bad_alloc();
    return ExprTreeHolder(copy, true);
}

ExprTreeHolder MakeAttributeReference(const std::string& name) {
    lodax::ExprTree* ref = lodax::AttributeReference::Create(nullptr, name, false);
    if (!ref) throw std::bad_alloc();
    return ExprTreeHolder(ref, true);
}

bp::object MakeFunctionCall(bp::tuple args, bp::dict) {
    std::string name = bp::extract<std::string>(args[0])();
    std::vector<std::unique_ptr<lodax::ExprTree>> converted;
    for (Py_ssize_t i = 1, n = bp::len(args); i < n; ++i) {
        converted.emplace_back(convert_python_to_exprtree(bp::object(args[i]).ptr()));
    }
    lodax::ArgumentList arguments;
    for (auto& argument : converted) arguments.push_back(argument.release());
    lodax::FunctionCall* call = lodax::FunctionCall::Create(name, arguments);
    if (!call) throw std::bad_alloc();
    call->DoSetParentScope(nullptr);
    ExprTreeHolder holder(call, true);
    RefusePastTextBounds(call);
    return bp::object(holder);
}
