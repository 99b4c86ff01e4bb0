// The varkel module's side of the module call lock
// (varkel_utils/pymodule/module_call_lock.h): it lets go of and takes back
// the interpreter lock, and reaches the live configuration and the
// security layer's session tag; it has a command start's wait for a
// daemon's first word run outside the critical section (varkel_io/
// messaging/peer_wait.h); and it makes the module usable in a child the
// process forks.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_MODULE_LOCK_H
#define PYTHON_BINDINGS_VARKEL_MODULE_MODULE_LOCK_H

// Fills in the lock's services and installs the child's reset at fork; the
// entry calls it once, before any registrar.
void InstallModuleLockServices();

#endif
