// Lets daemon handles find their daemon through the pool's collectors: the
// handle layer cannot reach the collector queries above it, so a program
// (or a library host) installs them into its slot once.
#ifndef VARKEL_UTILS_QUERY_COLLECTOR_LOCATION_H
#define VARKEL_UTILS_QUERY_COLLECTOR_LOCATION_H

// Installs the collector query into set_daemon_collector_query_hook's slot.
void install_collector_location_query();

#endif
