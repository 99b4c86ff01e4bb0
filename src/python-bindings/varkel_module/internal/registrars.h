// The registrars of the varkel module, one per binding area, in the order
// the module's entry runs them (varkel_module.cpp).  Each adds its names to
// the current scope, the module being made.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_REGISTRARS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_REGISTRARS_H

void RegisterConfiguration();         // 1: version, platform, reload_config, _Param, param
void RegisterKindEnums();             // 2: DaemonTypes, AdTypes
void RegisterCollector();             // 3
void RegisterNegotiator();            // 4
void RegisterJobQueue();              // 5
void RegisterDaemonCommands();        // 6
void RegisterSecurity();              // 7
void RegisterJobEventLog();           // 8
void RegisterEventReadingAndLocks();  // 9
void RegisterClaims();                // 10
void RegisterExecuteMachine();        // 11
void RegisterBulkQueries();           // 12

#endif
