// The Service base and the process-wide data-pointer slots.
#include "varkel_daemon_core.v6/service.h"

Service::~Service() = default;

void** curr_regdataptr = nullptr;
void** curr_dataptr = nullptr;
