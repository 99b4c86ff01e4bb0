// Locale-free number reading and formatting for the expression library
// and the layers above it.
//
// Texts are read and written in the "C" locale whatever locale the host
// process runs in, so a record written on one machine reads the same on
// every other.
#ifndef LODAX_C_LOCALE_H
#define LODAX_C_LOCALE_H

#include <cstdio>
#include <string>

namespace lodax {

// strtod in the "C" locale (decimal, hexadecimal, inf and nan forms).
double StrToDoubleC(const char* text, char** end);

// snprintf in the "C" locale, appended to out.
void AppendFormatC(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// sscanf and fscanf in the "C" locale: the number of items converted, EOF
// when the input ended before the first conversion.
int ScanTextC(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
int ScanFileC(FILE* file, const char* format, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace lodax

#endif
