// Test helper: the process-wide old-semantics switch set for the lifetime of
// one object and put back as it was afterwards, also when an assertion
// leaves the test early, so one test's setting never reaches the next.
#ifndef TESTS_LODAX_OLD_SEMANTICS_H
#define TESTS_LODAX_OLD_SEMANTICS_H

#include "lodax/library_state.h"

namespace lodax_test {

class OldSemantics {
public:
    explicit OldSemantics(bool on) : saved_(lodax::OldRecordSemantics()) { lodax::SetOldRecordSemantics(on); }
    ~OldSemantics() { lodax::SetOldRecordSemantics(saved_); }
    OldSemantics(const OldSemantics&) = delete;
    OldSemantics& operator=(const OldSemantics&) = delete;

private:
    bool saved_;
};

}  // namespace lodax_test

#endif
