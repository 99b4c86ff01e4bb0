// The readers that turn a configuration value (text) into a boolean, a
// 64-bit integer or a double.  A plain word or number is read literally,
// which is the common case and costs no allocation; anything else is taken
// as an expression, evaluated in a scratch record that holds a copy of the
// caller's "me" record, against the caller's target record.
//
// Invariants: the out value is written only on success; the records given
// are only read; error (when given) is 0 on success, 1 when the text does
// not parse as an expression, 2 when the expression does not evaluate to a
// value of the asked kind.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_VALUE_PARSERS_H
#define VARKEL_UTILS_CONFIG_CONFIG_VALUE_PARSERS_H

namespace lodax {
class Lodax;
}

// Error codes left in *error.
enum ConfigValueParseError {
    CONFIG_PARSE_OK = 0,
    CONFIG_PARSE_NOT_AN_EXPRESSION = 1,
    CONFIG_PARSE_EVALUATION_FAILED = 2,
};

// Literally "true"/"1" or "false"/"0" (any case) followed only by white
// space; otherwise an expression evaluated for its truth.  `name` is the
// attribute the expression is stored under in the scratch record (null:
// "VarkelBool"), so the expression may refer to attributes of `me` but not
// to itself.
bool parse_config_bool(const char* text, bool& value, const lodax::Lodax* me, const lodax::Lodax* target,
                       const char* name, int* error = nullptr);
// Literally a base-10 integer that fits 64 bits followed only by white
// space; otherwise an expression (reals truncated, booleans 0 or 1).  The
// scratch attribute defaults to "VarkelLong".
bool parse_config_long(const char* text, long long& value, const lodax::Lodax* me, const lodax::Lodax* target,
                       const char* name, int* error = nullptr);
// Literally a floating-point number as strtod reads it in the "C" locale
// (whatever locale the host runs in) followed only by white space; otherwise an expression giving a number.
// The scratch attribute defaults to "VarkelDouble".
bool parse_config_double(const char* text, double& value, const lodax::Lodax* me, const lodax::Lodax* target,
                         const char* name, int* error = nullptr);

#endif
