// The registrars whose binding areas have not landed yet: each keeps its
// place in the order and registers nothing until its area's classes are
// built (and this file loses it).
#include "python-bindings/varkel_module/registrars.h"

void RegisterJobEventLog() {}
void RegisterEventReadingAndLocks() {}
