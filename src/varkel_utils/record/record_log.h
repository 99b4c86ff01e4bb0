// Writing a record to the debug log, one "name = value" line per
// attribute: the chained parent's attributes the record does not hold
// itself first, then the record's own, each in the record's order.
//
// Invariants: private attributes (see IsPrivateAttribute) are left out
// unless the caller asks for them; nothing is formatted when the log would
// drop the lines.
#ifndef VARKEL_UTILS_RECORD_RECORD_LOG_H
#define VARKEL_UTILS_RECORD_RECORD_LOG_H

#include <string>

#include "lodax/lodax.h"

// Appends the long form of the record to out.
void format_record_lines(std::string& out, const lodax::Lodax& record, bool exclude_private);
// Logs the long form under the flags, without line headers.
void logAd(int flags, const lodax::Lodax& record, bool exclude_private = true);

#endif
