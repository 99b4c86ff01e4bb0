// The conditional blocks of the configuration language (if, elif, else,
// endif) and the conditions they test: numbers, true/false and yes/no
// words, version comparisons, defined tests, and expressions when a record
// is at hand.
//
// Invariants: ConfigIfState keeps one bit per nesting level in each mask,
// level 0 being bit 0, so at most 63 blocks can be open inside one source;
// a line is active exactly when every state bit from 0 up to the current
// level is set.  A condition in an inactive region is never evaluated.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_IF_STATE_H
#define VARKEL_UTILS_CONFIG_CONFIG_IF_STATE_H

#include <cstdint>
#include <string>

#include "varkel_utils/config/macro_set.h"

// What classify_condition finds a condition text to be.
enum ConditionKind {
    CONDITION_EMPTY = 0,
    CONDITION_NUMBER = 1,
    CONDITION_BOOLEAN_WORD = 2,
    CONDITION_NAME = 3,
    CONDITION_UNEXPANDED = 4,
    CONDITION_VERSION = 5,
    CONDITION_DEFINED = 6,
    CONDITION_EXPRESSION = 7,
};

// keywords_allowed: whether "version" and "defined" count as keywords.
int classify_condition(const char* text, bool keywords_allowed);

// Evaluates a condition; false (with errtext, which may stay empty) when
// it is not a valid condition.
bool evaluate_if_condition(const char* text, bool& result, std::string& errtext, MacroSet& set, MacroEvalContext& ctx);

struct ConfigIfState {
    uint64_t state = 1;
    uint64_t had_true = 0;
    uint64_t in_if = 0;
    uint64_t level = 1;

    // Whether lines at the current position are taken.
    bool active() const { return (state & ((level << 1) - 1)) == ((level << 1) - 1); }
    // Whether a block is open.
    bool open() const { return level > 1; }
    // True when line is an if, elif, else or endif statement (consumed);
    // errtext is non-empty when the statement is in error.
    bool handle(const char* line, std::string& errtext, MacroSet& set, MacroEvalContext& ctx);
};

#endif
