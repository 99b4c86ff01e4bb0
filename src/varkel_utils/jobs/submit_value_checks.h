// Validity tests of submit values: texts without white space and
// concurrency-limit names with their optional weight.
#ifndef VARKEL_UTILS_JOBS_SUBMIT_VALUE_CHECKS_H
#define VARKEL_UTILS_JOBS_SUBMIT_VALUE_CHECKS_H

// True when no character is white space in the C locale (null: true).
bool has_no_white_space(const char* text);

// «name», «name:weight», «group.name» or «group.name:weight».  The ":" is
// replaced by a NUL (the text stays cut there) and the weight is the number
// after it, 1.0 when absent, unparsable or not above 0.  True when the name
// (each side of a ".") is a valid attribute name.
bool parse_concurrency_limit(char* limit, double* weight);

#endif
