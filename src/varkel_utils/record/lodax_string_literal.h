// The name the daemon clients know the record layer's string-literal writer
// by; one implementation (quote_text_value in compat_lodax.h).
#ifndef VARKEL_UTILS_RECORD_LODAX_STRING_LITERAL_H
#define VARKEL_UTILS_RECORD_LODAX_STRING_LITERAL_H

#include <string>

#include "varkel_utils/record/compat_lodax.h"

inline const char* quoteLodaxStringLiteral(const char* text, std::string& out) { return quote_text_value(text, out); }

#endif
