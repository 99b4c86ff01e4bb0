// Applying the configuration to the expression library: old or strict
// evaluation, the expression cache, user function libraries, the named
// user maps, and, once per process, the record layer's own functions and
// the evaluator's debug texts routed into the debug log.
//
// Invariants: every run re-reads the settings, so a changed configuration
// takes effect at the next run; a library name that loaded once is never
// asked for again (nothing is ever unloaded), one that failed is tried
// again, and logged again, at every run; the once-per-process part runs
// when the library-configured flag of compat_lodax is false and sets it.
#ifndef VARKEL_UTILS_LODAX_EXT_LODAX_RECONFIG_H
#define VARKEL_UTILS_LODAX_EXT_LODAX_RECONFIG_H

class StringList;

namespace lodax_ext {

void reconfig_lodax_library();

// Makes the first compat record of the process, and every reading of the
// configuration after this call, run reconfig_lodax_library.  Program
// start-up calls it before records are made.
void install_lodax_reconfig();

// The library names loaded so far.
const StringList& loaded_lodax_libraries();

}  // namespace lodax_ext

#endif
