// Gives the daemon framework its collector list: each reconfiguration makes
// a list of the configured collectors, which takes over the update sequence
// numbers of the list it replaces, so a daemon's records keep counting up
// across reconfigurations.
#ifndef VARKEL_UTILS_QUERY_COLLECTOR_LIST_SERVICE_H
#define VARKEL_UTILS_QUERY_COLLECTOR_LIST_SERVICE_H

// Fills the framework's collector-list slot (framework_services.h).
void install_collector_list_service();

#endif
