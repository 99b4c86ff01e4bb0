// The configuration value readers (see config_value_parsers.h).  Every
// configuration lookup that wants a typed value comes through here, so the
// literal forms are recognised without touching the expression library;
// only a text that is not a literal pays for a parse and a scratch record.
#include "varkel_utils/config/config_value_parsers.h"

#include <cerrno>
#include <cstdlib>

#include "lodax/c_locale.h"
#include "platform/ascii_text.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"

namespace {

bool only_blanks(const char* p) {
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    return *p == '\0';
}

// True when text starts with word (any case) and only white space follows.
bool is_literal_word(const char* text, const char* word) {
    size_t n = 0;
    while (word[n]) ++n;
    return ascii_strnicmp(text, word, n) == 0 && only_blanks(text + n);
}

enum class Want { Bool, Int, Real };

// Parses text, stores it under name in a scratch copy of me, and evaluates
// it against target as the wanted kind.
bool evaluate_as(const char* text, Want want, const lodax::Lodax* me, const lodax::Lodax* target,
                 const char* name, int* error, int& as_bool, long long& as_int, double& as_real) {
    lodax::ExprTree* expr = nullptr;
    if (ParseLodaxExpr(text, expr) != 0 || !expr) {
        if (error) *error = CONFIG_PARSE_NOT_AN_EXPRESSION;
        return false;
    }
    compat_lodax::Lodax scratch;
    if (me) scratch.UpdateFromChain(*me);
    // Replaces any attribute of me with the same name, so the expression
    // cannot reach the value it is about to become.
    const std::string attr(name);
    if (!scratch.InsertAttrText(attr, expr)) {
        delete expr;
        if (error) *error = CONFIG_PARSE_NOT_AN_EXPRESSION;
        return false;
    }
    bool ok = false;
    switch (want) {
    case Want::Bool: ok = scratch.EvaluateBool(attr.c_str(), target, as_bool); break;
    case Want::Int: ok = scratch.EvaluateInt(attr.c_str(), target, as_int); break;
    case Want::Real: ok = scratch.EvaluateReal(attr.c_str(), target, as_real); break;
    }
    if (error) *error = ok ? CONFIG_PARSE_OK : CONFIG_PARSE_EVALUATION_FAILED;
    return ok;
}

}  // namespace

bool parse_config_bool(const char* text, bool& value, const lodax::Lodax* me, const lodax::Lodax* target,
                       const char* name, int* error) {
    if (error) *error = CONFIG_PARSE_OK;
    if (!text) {
        if (error) *error = CONFIG_PARSE_NOT_AN_EXPRESSION;
        return false;
    }
    if (is_literal_word(text, "true") || is_literal_word(text, "1")) {
        value = true;
        return true;
    }
    if (is_literal_word(text, "false") || is_literal_word(text, "0")) {
        value = false;
        return true;
    }
    int truth = 0;
    long long unused_int = 0;
    double unused_real = 0;
    if (!evaluate_as(text, Want::Bool, me, target, name ? name : "VarkelBool", error, truth, unused_int,
                     unused_real)) {
        return false;
    }
    value = truth != 0;
    return true;
}

bool parse_config_long(const char* text, long long& value, const lodax::Lodax* me, const lodax::Lodax* target,
                       const char* name, int* error) {
    if (error) *error = CONFIG_PARSE_OK;
    if (!text) {
        if (error) *error = CONFIG_PARSE_NOT_AN_EXPRESSION;
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long literal = strtoll(text, &end, 10);
    // A number past the 64-bit range is not read as the nearest limit: it
    // goes to the expression reader like any other non-literal.
    if (end != text && errno != ERANGE && only_blanks(end)) {
        value = literal;
        return true;
    }
    int unused_bool = 0;
    long long result = 0;
    double unused_real = 0;
    if (!evaluate_as(text, Want::Int, me, target, name ? name : "VarkelLong", error, unused_bool, result,
                     unused_real)) {
        return false;
    }
    value = result;
    return true;
}

bool parse_config_double(const char* text, double& value, const lodax::Lodax* me, const lodax::Lodax* target,
                         const char* name, int* error) {
    if (error) *error = CONFIG_PARSE_OK;
    if (!text) {
        if (error) *error = CONFIG_PARSE_NOT_AN_EXPRESSION;
        return false;
    }
    char* end = nullptr;
    const double literal = lodax::StrToDoubleC(text, &end);
    if (end != text && only_blanks(end)) {
        value = literal;
        return true;
    }
    int unused_bool = 0;
    long long unused_int = 0;
    double result = 0;
    if (!evaluate_as(text, Want::Real, me, target, name ? name : "VarkelDouble", error, unused_bool, unused_int,
                     result)) {
        return false;
    }
    value = result;
    return true;
}
