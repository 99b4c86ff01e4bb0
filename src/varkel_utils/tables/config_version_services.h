// Fills the configuration's version services (config_services.h) with this
// build's version stamp: `if version ...` conditions compare with it, and
// records the configuration fills get its version and platform texts.
//
// Invariant: until a program (or a test) calls this, version conditions
// fail as unknown and the texts are empty.
#ifndef VARKEL_UTILS_TABLES_CONFIG_VERSION_SERVICES_H
#define VARKEL_UTILS_TABLES_CONFIG_VERSION_SERVICES_H

void install_config_version_services();

#endif
