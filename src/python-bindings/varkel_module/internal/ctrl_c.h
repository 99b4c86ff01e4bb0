// Ctrl-C during a call that waits on a daemon.  Python only notes SIGINT
// when it arrives; its handler runs once the interpreter gets control back,
// which a library wait would hold off until the wait ended.  The module
// therefore gives the library a check that ends a wait of the main thread
// (in a forked child, the thread that forked) once SIGINT has arrived; the
// call then fails, and the error it would raise gives way to the handler's
// KeyboardInterrupt (RaisePython runs the signal handlers first).
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_CTRL_C_H
#define PYTHON_BINDINGS_VARKEL_MODULE_CTRL_C_H

// Installs the check; run at start-up, by the importing thread.
void InstallCtrlCCheck();
// The check itself, for a wait of the module's own: true in the main thread
// once SIGINT has arrived (the handler still runs when the call is back in
// Python).  Called without the interpreter lock.
bool CtrlCPending();

#endif
