// Test-only helpers for the expression-library tests: a fixed time zone for
// the duration of a test, and a minimal name-reference node that follows a
// name through the scope search and spends the recursion budget the way a
// real reference does, so records can be evaluated before the parser and
// the full reference node are in place.  NameRef reports the reference
// kind so the scope code treats it as one; once lodax::AttributeReference
// exists, tests should use it instead, since the full writer reads a real
// reference's parts and cannot print this stand-in.
#ifndef TESTS_LODAX_TEST_NODES_H
#define TESTS_LODAX_TEST_NODES_H

#include <cstdlib>
#include <ctime>
#include <string>

#include "lodax/lodax.h"
#include "lodax/value.h"

namespace lodax_test {

// Sets TZ (and tzset) for its lifetime, restoring the previous zone after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

class NameRef : public lodax::ExprTree {
 public:
  explicit NameRef(std::string name) : name_(std::move(name)) {}

  lodax::Lodax* ScopeRecord() const override { return scope_; }
  ExprTree* Copy() const override {
    auto* copy = new NameRef(name_);
    copy->scope_ = scope_;
    return copy;
  }
  NodeKindCode NodeKind() const override { return ATTRREF_NODE; }
  bool StructurallyEqual(const ExprTree* other) const override {
    const ExprTree* o = other->SelfConst();
    return o->NodeKind() == ATTRREF_NODE && static_cast<const NameRef*>(o)->name_ == name_;
  }
  void DoSetParentScope(lodax::Lodax* scope) override { scope_ = scope; }
  bool DoEvaluateSignificant(lodax::EvalContext& c, lodax::Value& v,
                             ExprTree*& sig) const override {
    sig = Copy();
    return DoEvaluate(c, v);
  }
  bool DoEvaluate(lodax::EvalContext& c, lodax::Value& v) const override {
    lodax::Lodax* saved = c.current;
    ExprTree* found = nullptr;
    lodax::LookupAnswer answer =
        c.current ? c.current->LookupWithScope(name_, found, c) : lodax::EVAL_UNDEF;
    bool ok = true;
    if (answer == lodax::EVAL_OK) {
      lodax::BudgetGuard guard(c);
      if (!guard.Acquired()) {
        v.SetError();
        ok = false;
      } else {
        ok = found->EvaluateInState(c, v);
      }
    } else if (answer == lodax::EVAL_UNDEF) {
      v.SetUndefined();
    } else if (answer == lodax::EVAL_ERROR) {
      v.SetError();
    } else {
      return false;
    }
    c.current = saved;
    return ok;
  }
  bool DoFlatten(lodax::EvalContext& c, lodax::Value& v, ExprTree*& residual,
                 int*) const override {
    residual = nullptr;
    return DoEvaluate(c, v);
  }

 private:
  std::string name_;
  lodax::Lodax* scope_ = nullptr;
};

}  // namespace lodax_test

#endif
