// RemoteParam, registered by the configuration registrar right after
// _Param (remote_param.cpp).
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_REMOTE_PARAM_H
#define PYTHON_BINDINGS_VARKEL_MODULE_REMOTE_PARAM_H

void RegisterRemoteParam();

#endif
