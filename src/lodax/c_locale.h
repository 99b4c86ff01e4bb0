// Locale-free number reading and formatting for the expression library.
//
// Texts are read and written in the "C" locale whatever locale the host
// process runs in, so a record written on one machine reads the same on
// every other.
#ifndef LODAX_C_LOCALE_H
#define LODAX_C_LOCALE_H

#include <string>

namespace lodax {

// strtod in the "C" locale (decimal, hexadecimal, inf and nan forms).
double StrToDoubleC(const char* text, char** end);

// snprintf in the "C" locale, appended to out.
void AppendFormatC(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace lodax

#endif
