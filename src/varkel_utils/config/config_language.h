// The configuration language: reads one source, line by line, into a macro
// set: assignments, @= heredocs, if/elif/else/endif blocks, includes of
// files, of command output and of cached command output, error and warning
// statements, "#opt:" pragmas and `use` statements.  Given a submit
// callback it reads submit descriptions instead (submit mode).
//
// Invariants: each source has its own conditional state, heredoc, comment
// mode and colon level; includes nest below the top source (depth 0) at
// most CONFIG_MAX_INCLUDE_DEPTH - 1 levels; values stored before a failure
// stay in the set, and the parse stops at the first failure.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_LANGUAGE_H
#define VARKEL_UTILS_CONFIG_CONFIG_LANGUAGE_H

#include <string>

#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"

// An include at this depth fails with "includes nested too deep".
const int CONFIG_MAX_INCLUDE_DEPTH = 20;

// parse_config_source options: expand assigned values fully instead of only
// their references to themselves.
const int CONFIG_PARSE_EXPAND_FULLY = 0x2;

// Parses the stream's source at the given include depth.  0 on success,
// negative on failure (errmsg may hold the reason).  A null ctx means an
// empty context that counts references.
int parse_config_source(MacroStream& stream, int depth, MacroSet& set, int options, MacroEvalContext* ctx,
                        std::string& errmsg, SubmitLineHandler submit_handler = nullptr, void* user = nullptr);

#endif
