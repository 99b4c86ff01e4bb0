// The configuration value readers (see config_value_parsers.h).  Every
// configuration lookup that wants a typed value comes through here, so the
// literal forms are recognised without touching the expression library;
// only a text that is not a literal pays for a parse and a scratch record.
#include "varkel_utils/config/config_value_parsers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
    const size_t n = strlen(word);
    return ascii_strnicmp(text, word, n) == 0 && only_blanks(text + n);
}

bool literal_value(const char* text, bool& value) {
    if (is_literal_word(text, "true") || is_literal_word(text, "1")) {
        value = true;
        return true;
    }
    if (is_literal_word(text, "false") || is_literal_word(text, "0")) {
        value = false;
        return true;
    }
    return false;
}

bool literal_value(const char* text, long long& value) {
    char* end = nullptr;
    errno = 0;
    const long long literal = strtoll(text, &end, 10);
    // A number past the 64-bit range is not read as the nearest limit: it
    // goes to the expression reader like any other non-literal.
    if (end == text || errno == ERANGE || !only_blanks(end)) return false;
    value = literal;
    return true;
}

bool literal_value(const char* text, double& value) {
    char* end = nullptr;
    const double literal = lodax::StrToDoubleC(text, &end);
    if (end == text || !only_blanks(end)) return false;
    value = literal;
    return true;
}

bool evaluate_value(const compat_lodax::Lodax& record, const char* attr, const lodax::Lodax* target, bool& value) {
    int truth = 0;
    if (!record.EvaluateBool(attr, target, truth)) return false;
    value = truth != 0;
    return true;
}

bool evaluate_value(const compat_lodax::Lodax& record, const char* attr, const lodax::Lodax* target, long long& value) {
    return record.EvaluateInt(attr, target, value);
}

bool evaluate_value(const compat_lodax::Lodax& record, const char* attr, const lodax::Lodax* target, double& value) {
    return record.EvaluateReal(attr, target, value);
}

// The literal form, else text parsed, stored under name in a scratch copy
// of me, and evaluated against target as the kind of T.
template <typename T>
bool parse_value(const char* text, T& value, const lodax::Lodax* me, const lodax::Lodax* target, const char* name,
                 int* error) {
    if (error) *error = CONFIG_PARSE_OK;
    if (!text) {
        if (error) *error = CONFIG_PARSE_NOT_AN_EXPRESSION;
        return false;
    }
    if (literal_value(text, value)) return true;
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
    T result{};
    if (!evaluate_value(scratch, attr.c_str(), target, result)) {
        if (error) *error = CONFIG_PARSE_EVALUATION_FAILED;
        return false;
    }
    value = result;
    return true;
}

}  // namespace

bool parse_config_bool(const char* text, bool& value, const lodax::Lodax* me, const lodax::Lodax* target,
                       const char* name, int* error) {
    return parse_value(text, value, me, target, name ? name : "VarkelBool", error);
}

bool parse_config_long(const char* text, long long& value, const lodax::Lodax* me, const lodax::Lodax* target,
                       const char* name, int* error) {
    return parse_value(text, value, me, target, name ? name : "VarkelLong", error);
}

bool parse_config_double(const char* text, double& value, const lodax::Lodax* me, const lodax::Lodax* target,
                         const char* name, int* error) {
    return parse_value(text, value, me, target, name ? name : "VarkelDouble", error);
}
