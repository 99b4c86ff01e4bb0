// The varkel module's side of the module call lock
// (varkel_utils/pymodule/module_call_lock.h): it lets go of and takes back
// the interpreter lock, tells whether it may (only while the expression
// cache is off), and reaches the live configuration and the security
// layer's session tag; and it has a command start's wait for a daemon's
// first word run outside the critical section (varkel_io/messaging/
// peer_wait.h).
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_MODULE_LOCK_H
#define PYTHON_BINDINGS_VARKEL_MODULE_MODULE_LOCK_H

// Fills in the lock's services; the entry calls it before any registrar.
void InstallModuleLockServices();

#endif
