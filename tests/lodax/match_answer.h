// Test helper: the answer a match record's question gives when worked out
// the general way, the question's attribute evaluated in the match record,
// for comparing with what the record's own questions answer.
#ifndef TESTS_LODAX_MATCH_ANSWER_H
#define TESTS_LODAX_MATCH_ANSWER_H

#include "lodax/match_lodax.h"
#include "lodax/value.h"

namespace lodax_test {

inline bool GeneralAnswer(const lodax::MatchLodax& match, const char* question) {
    lodax::Value value;
    if (!match.EvalAttribute(question, value)) return false;
    bool b = false;
    if (value.IsBooleanEquivalent(b)) return b;
    long long i = 0;
    return value.IsIntegerValue(i) && i != 0;
}

}  // namespace lodax_test

#endif
