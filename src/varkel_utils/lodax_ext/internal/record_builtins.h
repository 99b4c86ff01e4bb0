// The record layer's functions for the expression language: environment
// and argument-string conversions, arithmetic and membership over
// comma-separated string lists, splitting of texts, and lookups in the
// named user maps.
//
// Invariants: each handler evaluates its own arguments in the caller's
// state and never ends the process except when a result list cannot be
// allocated; a failure is an ERROR result, with the library's last-error
// text set where the function documents a message.  Registration adds the
// names once: a name already in the function table keeps its handler.
#ifndef VARKEL_UTILS_LODAX_EXT_RECORD_BUILTINS_H
#define VARKEL_UTILS_LODAX_EXT_RECORD_BUILTINS_H

#include <cstddef>

#include "lodax/function_table.h"

namespace lodax_ext {

// The functions in registration order.
const lodax::BuiltinFunction* record_builtin_functions(size_t& count);

// Adds every function of the table to the expression language.
void register_record_builtins();

}  // namespace lodax_ext

#endif
