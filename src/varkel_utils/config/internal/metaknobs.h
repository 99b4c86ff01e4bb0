// Applying metaknobs: `use CATEGORY : Name1(args), Name2` parses the
// compiled body of each named metaknob into a macro set as if its lines
// were written where the statement stands, after filling in the arguments.
// In submit mode the bodies come from the set itself (CATEGORY.Name), then
// from the compiled "$CATEGORY.Name" defaults.
//
// Invariants: values stored by a body carry the metaknob's flat row
// (knob_id) and the body line (knob_offset) in their origin; a nested use
// works on a copy of the source, so the outer statement keeps its own
// knob_id.  Nesting is bounded (depth 20 counts include levels and nested
// uses together), and so is argument substitution, so a metaknob that
// uses itself, or arguments that refer to their own position, end with an
// error instead of running on.  Values stored before a failure stay.
#ifndef VARKEL_UTILS_CONFIG_METAKNOBS_H
#define VARKEL_UTILS_CONFIG_METAKNOBS_H

#include <string>

#include "varkel_utils/config/macro_set.h"

// Results besides 0, -1 and the codes of error statements.
const int METAKNOB_INVALID = -1111;       // a body line that is not valid
const int METAKNOB_TOO_DEEP = -2222;      // use nested at depth 20 or more
const int METAKNOB_ARGS_RUNAWAY = -3333;  // argument substitution would not end
const int METAKNOB_MAX_DEPTH = 20;
// Most argument references replaced in one body; the longest compiled body
// has a few dozen.
const int METAKNOB_MAX_SUBSTITUTIONS = 1000;

// One element of a use list.
struct UseItem {
    std::string name;
    std::string args;
    // Reads the item starting at text into name and args; returns where the
    // next item starts (text itself at the end of the list).
    const char* parse_next(const char* text);
};

// Applies every item of the list; 0, or the first negative result.
int apply_use_statement(MacroSource& source, int depth, const char* category, const char* list, MacroSet& set,
                        MacroEvalContext& ctx);
// Parses one body whose arguments are already filled in.
int parse_metaknob_body(MacroSource& source, int depth, const char* body, MacroSet& set, MacroEvalContext& ctx);
// A malloc'd copy of the body with every argument reference replaced; null
// when the substitution does not end within METAKNOB_MAX_SUBSTITUTIONS.
char* expand_metaknob_args(const char* body, const std::string& args);
// True when the text holds "$(" followed by a digit.
bool has_metaknob_arg_refs(const char* text);

// What the configuration language calls for `if defined` of a metaknob and
// for a `use` statement.  The first is true when the metaknob CATEGORY
// exists (knob null or empty) or holds the knob; the second applies
// `use category : knobs` at the given depth (0 or a negative result, errmsg
// set on failure).
bool metaknob_exists(const char* category, const char* knob);
int apply_use_for_parser(const char* category, const char* knobs, MacroSet& set, MacroSource& source,
                         MacroEvalContext& ctx, int depth, std::string& errmsg);

#endif
