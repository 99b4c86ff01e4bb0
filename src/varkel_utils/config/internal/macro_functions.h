// The replacement text of one macro reference: a plain $(NAME[:default])
// or one of the special functions.  Shared by the two expansion engines of
// macro_expand.cpp, which differ here only in the few ways the in-place
// engine's user (the submit digest writer) needs, and in their messages.
//
// Invariants: the macro set is only read; an argument that needs expanding
// is expanded by the engine that asked (so it shares that expansion's
// bounds); a failure is reported once, through report_macro_expand_error,
// and answered with false.
#ifndef VARKEL_UTILS_CONFIG_MACRO_FUNCTIONS_H
#define VARKEL_UTILS_CONFIG_MACRO_FUNCTIONS_H

#include <string>

#include "varkel_utils/config/macro_set.h"

enum class MacroEngine {
    kMain,     // macro_expand: messages as the configuration reader words them
    kInPlace,  // macro_expand_in_place: "... error: ..." messages
};

// function is the text after the '$' up to the '(' ("" for a plain
// reference), body the text between the parentheses.
bool evaluate_macro_reference(MacroEngine engine, const char* function, int id, const std::string& body,
                              std::string& out, MacroSet& set, MacroEvalContext& ctx);

// Pushes the message onto the set's errors when it has an ErrorStack;
// otherwise hands it to the fatal-error reporter.
void report_macro_expand_error(MacroSet& set, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The bare result of a $F call on text: letters are the option letters
// (any case), cwd completes relative paths for 'f' (null for none).
std::string macro_path_function(const std::string& text, const char* letters, const char* cwd);

#endif
