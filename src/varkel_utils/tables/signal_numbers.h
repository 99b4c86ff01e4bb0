// Signal numbers between this platform and the wire, and the name stubs.
//
// This platform's numbers are the wire numbers, so the conversions are the
// identity; signal names do not convert here.
#ifndef VARKEL_UTILS_TABLES_SIGNAL_NUMBERS_H
#define VARKEL_UTILS_TABLES_SIGNAL_NUMBERS_H

int signal_number_to_portable(int number);
int signal_number_from_portable(int number);
// Always -1: signal names do not convert on this platform.
int signal_number_from_name(const char* name);
// Always a null name.
const char* null_name_stub();

#endif
