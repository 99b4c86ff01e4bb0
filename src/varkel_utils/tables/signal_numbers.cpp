// Signal number conversions; see signal_numbers.h.
#include "varkel_utils/tables/signal_numbers.h"

// Hands signal numbers back unchanged in both directions; the two name functions return constants,
// -1 and null.
int signal_number_to_portable(int number) { return number; }

int signal_number_from_portable(int number) { return number; }

int signal_number_from_name(const char*) { return -1; }

const char* null_name_stub() { return nullptr; }
