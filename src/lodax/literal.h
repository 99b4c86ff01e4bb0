// lodax::Literal, the constant node: numbers (with their number factor),
// strings, booleans, undefined, error and time constants; plus the readers
// of absolute- and relative-time texts.
//
// Invariants: a literal holds exactly one value, never a record or list
// (those are refused with library error 255).  The factor is non-zero only
// on INTEGER and REAL literals and is applied when the literal is
// evaluated.  A literal changes only when the record that owns it stores a
// new plain value under the same name.
#ifndef LODAX_LITERAL_H
#define LODAX_LITERAL_H

#include <string>

#include "lodax/expr_tree.h"
#include "lodax/value.h"

namespace lodax {

class Literal : public ExprTree {
public:
    ~Literal() override;

    // Null with library error 255 for records and lists, 1 when memory runs
    // out.  The factor is kept only for INTEGER and REAL values.
    static Literal* CreateFromValue(const Value& value, int factor);
    // The same, taking the value's payload instead of copying it.
    static Literal* CreateFromValue(Value&& value, int factor);
    static Literal* MakeBool(bool b);
    // Null t means now, in the local zone in effect now.
    static Literal* MakeAbsTime(const AbsTime* t);
    // Negative seconds mean the seconds elapsed since local midnight.
    static Literal* MakeRelTime(long long secs);
    // t1 - t2; a negative argument means now.
    static Literal* MakeRelTimeBetween(long long t1, long long t2);
    static Literal* MakeRealFromText(const std::string& text);
    // ERROR literals for texts that are not acceptable times.
    static Literal* MakeAbsTimeFromText(std::string text);
    static Literal* MakeRelTimeFromText(std::string text);

    static int ZoneOffsetAt(long long secs);
    // Removes a trailing "+HHMM"/"-HHMM" from text into hours and minutes
    // (both negative for '-'); false and text unchanged otherwise.
    static bool ParseZoneSuffix(std::string& text, int& hours, int& minutes);

    const Value& GetValue() const { return value_; }
    int GetFactor() const { return value_.GetFactor(); }
    // The value as evaluation gives it: an integer or real with a size
    // factor is the scaled real.
    Value ScaledValue() const;
    void GetComponents(Value& value, int& factor) const;

    Lodax* ScopeRecord() const override { return nullptr; }
    ExprTree* Copy() const override;
    NodeKindCode KindOfNode() const override { return LITERAL_NODE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax*) override {}
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;

private:
    friend class Lodax;  // overwrites the value of a literal it owns in place
    Literal() = default;
    Value value_;
};

}  // namespace lodax

#endif
