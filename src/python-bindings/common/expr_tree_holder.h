// ExprTreeHolder, the native object behind the Python class ExprTree: one
// expression pointer and whether the holder owns it.
//
// Invariants: an owning holder and all its copies share one owner, and the
// expression is deleted when the last of them goes; a referring holder never
// deletes its expression and is valid only while the expression's owner
// (a record or another expression) lives, which the return policies of
// return_policies.h guarantee for every referring ExprTree handed to Python.
// A holder without an expression is invalid and every operation that needs
// the expression raises RuntimeError for it.  Evaluation with a scope record
// puts the expression's own parent scope back on every exit.
#ifndef PYTHON_BINDINGS_COMMON_EXPR_TREE_HOLDER_H
#define PYTHON_BINDINGS_COMMON_EXPR_TREE_HOLDER_H

#include <boost/python/dict.hpp>
#include <boost/python/object.hpp>
#include <boost/python/tuple.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "lodax/operation.h"

namespace lodax {
class ExprTree;
class Value;
}  // namespace lodax

class ExprTreeHolder {
public:
    // An invalid holder.
    ExprTreeHolder();
    // With owns set, the holder takes the expression over.
    ExprTreeHolder(lodax::ExprTree* expr, bool owns);
    // Parses one expression of the new syntax; SyntaxError when it does not.
    explicit ExprTreeHolder(const std::string& text);

    // Literal, record or list, seen through a cache envelope.
    bool IsValueLike() const;
    // A deep copy owned by the caller.
    lodax::ExprTree* GetCopy() const;
    // The expression; RuntimeError for an invalid holder.
    lodax::ExprTree* Get() const;
    bool Owns() const { return owns_; }

    // Evaluation in a copy of the scope record (a Lodax or a mapping) or, for
    // anything else, in the expression's own parent scope.
    boost::python::object Evaluate(boost::python::object scope = boost::python::object()) const;
    bool Bool() const;
    std::int64_t Int() const;
    double Float() const;

    boost::python::object GetItem(boost::python::object index) const;
    ExprTreeHolder Subscript(boost::python::object index) const;
    std::string Str() const;
    std::string Repr() const;
    bool SameAs(const ExprTreeHolder& other) const;

    // A new expression: an operation of the kind over a copy of this one and
    // the converted operand (this one left, or right when reflected).
    ExprTreeHolder Apply(lodax::Operation::OpKind kind, boost::python::object other) const;
    ExprTreeHolder ApplyReflected(lodax::Operation::OpKind kind, boost::python::object other) const;

private:
    // Evaluates in the parent scope when there is one, else without scope
    // records; raises the pending Python error or TypeError on failure.
    void EvaluateForNumber(lodax::Value& value) const;

    lodax::ExprTree* expr_ = nullptr;
    boost::shared_ptr<lodax::ExprTree> owner_;
    bool owns_ = false;
};

// Evaluates in the expression's own parent scope when it has one, else in a
// fresh context without scope records: how an expression taken out of any
// record is valued.  True on success.
bool EvaluateUnscoped(lodax::ExprTree* expr, lodax::Value& value);

// The expression an envelope of the expression cache stands for; any other
// node itself.
const lodax::ExprTree* SeeThroughEnvelope(const lodax::ExprTree* expr);

// What Python gets for an expression that a record or a list owns: a copy,
// owned by the holder, that keeps the original's parent scope.  The result
// is tied to the object it came from, which keeps that scope alive; being a
// copy, it stays valid when the record replaces or deletes the attribute.
ExprTreeHolder ReferenceTo(const lodax::ExprTree* expr);

// The indented text of an expression (record indent 4, list indent 3).
std::string PrettyText(const lodax::ExprTree* expr);

// Module functions that build expressions.
ExprTreeHolder MakeAttributeReference(const std::string& name);
// Raw function: args[0] is the function name, the rest its arguments.
boost::python::object MakeFunctionCall(boost::python::tuple args, boost::python::dict kwargs);

#endif
