// Resets of the per-file caches of machine information, for
// sysinfo_reset_for_testing.  Not for use outside this directory.
#ifndef VARKEL_SYSAPI_SYSAPI_INTERNAL_H
#define VARKEL_SYSAPI_SYSAPI_INTERNAL_H

void sysinfo_reset_cpus();
void sysinfo_reset_opsys();
void sysinfo_reset_memory();
void sysinfo_reset_devices();

#endif
