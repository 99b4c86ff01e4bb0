// Exceptions that say where and why: the network failure behind an error
// the module raises (peer, operation, cause) is added to the exception as a
// note, shown below its message in a traceback, and as the attributes
// `address`, `operation` and `cause`; a message that does not name both the
// peer and the cause yet gets the same text appended in parentheses, after
// its own words.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_FAILURE_NOTES_H
#define PYTHON_BINDINGS_VARKEL_MODULE_FAILURE_NOTES_H

// Sets the annotator of every exception the module raises; the entry calls
// it before any registrar.
void InstallFailureNotes();
// Forgets the thread's last network failure: a blocking step starts afresh,
// so an error is never explained by the failure of an earlier step.
void ForgetNetworkFailure();

#endif
