// The plugin program's whole run: its command line, the capability record,
// the usage text, the transfers and where their records are written.  The
// program's main calls only this, so tests can drive a run in-process.
//
// Invariants: the texts on standard output and standard error and the exit
// statuses are what the file-transfer side parses; they change only
// together with it.
#ifndef VARKEL_FILETRANSFER_PLUGINS_COMMAND_LINE_H
#define VARKEL_FILETRANSFER_PLUGINS_COMMAND_LINE_H

// The process's exit status.
int multifetch_run(int argc, const char* const* argv);

// The capability record in long form, as printed for "-lodax".
const char* multifetch_capabilities();

#endif
