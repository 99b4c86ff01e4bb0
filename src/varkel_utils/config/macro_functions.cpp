// The special functions of macro expansion and the plain reference (see
// macro_functions.h).  Each function reads its arguments, checks them and
// builds its result in a std::string; the engine splices it in.
//
// The formats of $INT, $REAL and $STRING are user text (configuration and
// submit descriptions): they reach the C formatter only in the form
// checked_format rebuilds, which holds exactly one conversion of the
// function's kind, a bounded width and precision, and the length modifier
// of the value actually passed.
#include "varkel_utils/config/internal/macro_functions.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lodax/c_locale.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/printf_format_scan.h"
#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// The most characters a $INT or $REAL result keeps.
const size_t kNumberResultLimit = 56;
// The widest width or precision a user format may ask for: beyond it the
// formatter would pad into memory for nothing the result can keep.
const int kFormatWidthLimit = 1024;

struct Call {
    MacroEngine engine;
    MacroSet& set;
    MacroEvalContext& ctx;
    bool main() const { return engine == MacroEngine::kMain; }
};

std::string trimmed_argument(std::string text) {
    trim(text);
    return text;
}

// Splits at commas, blanks around each field removed.
std::vector<std::string> split_fields(const std::string& text, bool keep_empty) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        std::string field =
            trimmed_argument(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (keep_empty || !field.empty()) fields.push_back(field);
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return fields;
}

// The raw value of a defined (non-empty) name, or null.
const char* defined_value(Call& call, const std::string& name) {
    const char* value = macro_lookup(name.c_str(), call.set, call.ctx);
    return value && *value ? value : nullptr;
}

// Expands text the way the calling engine expands an argument: the main
// engine fully and only when there is a '$'; the in-place engine always,
// keeping $(DOLLAR) unless asked to convert it.
bool expand_argument(Call& call, std::string& text, bool convert_dollar, bool* expanded = nullptr) {
    if (call.main()) {
        if (text.find('$') == std::string::npos) return true;
        if (expanded) *expanded = true;
        char* result = macro_expand(text.c_str(), call.set, call.ctx);
        if (!result) return false;
        text = result;
        free(result);
        return true;
    }
    return macro_expand_in_place(text, convert_dollar ? 0 : MACRO_EXPAND_KEEP_DOLLAR, call.set, call.ctx);
}

// An argument that names a value: the value when the name is defined, else
// the argument itself; then expanded.
bool resolve_argument(Call& call, const std::string& field, std::string& out, bool convert_dollar = false,
                      bool* expanded = nullptr) {
    const char* value = defined_value(call, field);
    out = value ? value : field;
    return expand_argument(call, out, convert_dollar, expanded);
}

bool fail(Call& call, const char* main_text, const char* in_place_text, const char* argument = nullptr) {
    const char* text = call.main() ? main_text : in_place_text;
    if (argument) {
        report_macro_expand_error(call.set, text, argument);
    } else {
        report_macro_expand_error(call.set, "%s", text);
    }
    return false;
}

// ---------------------------------------------------------------- references

bool plain_reference(Call& call, const std::string& body, std::string& out) {
    size_t colon = body.find(':');
    const char* value = macro_lookup(body.substr(0, colon).c_str(), call.set, call.ctx);
    if (value && *value) {
        out = value;
    } else if (colon != std::string::npos) {
        out = body.substr(colon + 1);
    } else {
        out.clear();
    }
    return true;
}

bool env_function(Call& call, const std::string& body, std::string& out) {
    size_t colon = body.find(':');
    const char* value = getenv(body.substr(0, colon).c_str());
    const bool has_default = colon != std::string::npos;
    // The in-place engine lets a default stand in for an empty variable.
    if (value && (call.main() || *value || !has_default)) {
        out = value;
    } else {
        out = has_default ? body.substr(colon + 1) : "UNDEFINED";
    }
    return true;
}

bool random_choice_function(Call& call, const std::string& body, std::string& out) {
    std::vector<std::string> fields;
    if (call.main()) {
        fields = split_fields(body, false);
        if (fields.size() == 1) {
            if (const char* value = defined_value(call, fields[0])) {
                std::string list = value;
                if (!expand_argument(call, list, false)) return false;
                fields = split_fields(list, false);
            }
        }
        if (fields.empty()) return fail(call, "$RANDOM_CHOICE() macro in config file empty!", "");
    } else {
        if (trimmed_argument(body).empty()) return fail(call, "", "$RANDOM_CHOICE() error: no list");
        if (body.find(',') == std::string::npos) {
            std::string list;
            if (!resolve_argument(call, trimmed_argument(body), list)) return false;
            fields = split_fields(list, true);
        } else {
            fields = split_fields(body, true);
        }
    }
    out = fields[static_cast<size_t>(random_integer()) % fields.size()];
    return true;
}

// strtol's reading: at least one digit, whatever follows.
bool read_long_field(const std::string& field, long& value) {
    char* end = nullptr;
    value = strtol(field.c_str(), &end, 10);
    return end != field.c_str();
}

bool random_integer_function(Call& call, const std::string& body, std::string& out) {
    std::vector<std::string> fields = split_fields(body, !call.main());
    long min_value = 0, max_value = 0, step = 1;
    if (fields.empty() || !read_long_field(fields[0], min_value)) {
        return fail(call, "$RANDOM_INTEGER() config macro: invalid min!", "$RANDOM_INTEGER() error: invalid min");
    }
    if (fields.size() < 2 || !read_long_field(fields[1], max_value)) {
        return fail(call, "$RANDOM_INTEGER() config macro: invalid max!", "$RANDOM_INTEGER() error: invalid max");
    }
    if (fields.size() > 2 && (!read_long_field(fields[2], step) || step < 1)) {
        return fail(call, "$RANDOM_INTEGER() config macro: invalid step!", "$RANDOM_INTEGER() error: invalid step");
    }
    if (max_value < min_value) {
        return fail(call, "$RANDOM_INTEGER() config macro: min > max!", "$RANDOM_INTEGER() error: min > max");
    }
    // (max - min + step) / step values, counted in unsigned arithmetic so
    // the full range of long cannot overflow; a count that wraps to 0 is
    // larger than any draw.
    const unsigned long span = static_cast<unsigned long>(max_value) - static_cast<unsigned long>(min_value);
    const unsigned long count = span / static_cast<unsigned long>(step) + 1;
    unsigned long pick = static_cast<unsigned long>(random_integer());
    if (count != 0) pick %= count;
    const unsigned long offset = pick * static_cast<unsigned long>(step);
    out = to_decimal_string(static_cast<long>(static_cast<unsigned long>(min_value) + offset));
    return true;
}

bool read_index(const std::string& text, long long& value) {
    return parse_config_long(text.c_str(), value, nullptr, nullptr, nullptr) && value >= 0 && value <= 2147483646;
}

bool choice_function(Call& call, const std::string& body, std::string& out) {
    std::vector<std::string> fields = split_fields(body, true);
    if (call.main() && fields[0].empty()) return fail(call, "$CHOICE() config macro: no index!", "");
    std::string index_text;
    if (!resolve_argument(call, fields[0], index_text)) return false;
    long long index = 0;
    if (!read_index(index_text, index)) {
        return fail(call, "$CHOICE() macro: %s is invalid index!", "$CHOICE() error: '%s' is invalid index",
                    index_text.c_str());
    }
    if (!call.main() && fields.size() < 2) return fail(call, "", "$CHOICE() error: no list");
    std::vector<std::string> list;
    if (fields.size() == 2) {
        const char* value = defined_value(call, fields[1]);
        if (!value) {
            return fail(call, "$CHOICE() macro: no list named %s!", "$CHOICE() error: no list named %s",
                        fields[1].c_str());
        }
        std::string text = value;
        if (!expand_argument(call, text, false)) return false;
        list = split_fields(text, !call.main());
    } else {
        list.assign(fields.begin() + 1, fields.end());
    }
    if (index >= static_cast<long long>(list.size())) {
        const std::string shown = to_decimal_string(index);
        return fail(call, "$CHOICE() config macro: index %s is out of range!",
                    "$CHOICE() error: index %s is out of range", shown.c_str());
    }
    out = list[static_cast<size_t>(index)];
    return true;
}

// A $SUBSTR start or length: an integer or an expression, within 32 bits.
bool read_substr_number(Call& call, const std::string& field, long long high, long long& value, std::string& shown) {
    if (!resolve_argument(call, field, shown)) return false;
    return parse_config_long(shown.c_str(), value, nullptr, nullptr, nullptr) && value >= INT_MIN && value <= high;
}

std::string substring(const std::string& text, long long start, long long length) {
    const long long size = static_cast<long long>(text.size());
    if (start < 0) start += size;
    if (start < 0) start = 0;
    if (start > size) start = size;
    if (length < 0) length += size - start;
    if (length < 0) length = 0;
    if (length > size - start) length = size - start;
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(length));
}

bool substr_function(Call& call, const std::string& body, std::string& out) {
    if (call.main() && body.find(',') == std::string::npos) {
        return fail(call, "$SUBSTR() macro: no length specified!", "");
    }
    std::vector<std::string> fields = split_fields(body, true);
    long long start = 0;
    long long length = 1073741823;  // the rest of the text
    std::string shown;
    // The in-place engine reads a lone second field as a length from the
    // start of the text.
    const bool has_start = call.main() || fields.size() > 2;
    const size_t length_field = has_start ? 2 : 1;
    if (has_start && fields.size() > 1 && !read_substr_number(call, fields[1], 2147483646, start, shown)) {
        return fail(call, "$SUBSTR() macro: %s is invalid start index!", "$SUBSTR() error: %s is invalid start",
                    shown.c_str());
    }
    if (fields.size() > length_field && !read_substr_number(call, fields[length_field], INT_MAX, length, shown)) {
        return fail(call, "$SUBSTR() macro: %s is invalid length !", "$SUBSTR() error: %s is invalid length",
                    shown.c_str());
    }
    std::string text;
    if (call.main()) {
        const char* value = defined_value(call, fields[0]);
        if (!value) {
            out.clear();
            return true;
        }
        text = value;
        if (!expand_argument(call, text, false)) return false;
    } else if (!resolve_argument(call, fields[0], text)) {
        return false;
    }
    out = substring(text, start, length);
    return true;
}

// ---------------------------------------------------------------- formats

// True for a text in which every '%' is half of a "%%".
bool only_literal(const char* p, const char* end) {
    for (; p < end; ++p) {
        if (*p != '%') continue;
        if (p + 1 >= end || p[1] != '%') return false;
        ++p;
    }
    return true;
}

// Rebuilds a user format for one value: literal text ("%%" allowed) around
// exactly one conversion whose letter is in `letters`, with its length
// modifiers replaced by `length_modifier`.  False for anything else.
bool checked_format(const std::string& format, const char* letters, const char* length_modifier, std::string& safe) {
    const char* text = format.c_str();
    const char* end = text + format.size();
    const char* percent = text;
    while (percent < end && !(percent[0] == '%' && percent[1] != '%')) percent += percent[0] == '%' ? 2 : 1;
    if (percent >= end) return false;
    const char* cursor = percent;
    PrintfFormatSpec conversion{};
    if (!scan_printf_format(cursor, &conversion)) return false;
    // The scanner reads "%5%" as a literal percent and goes on to the next
    // conversion; such a text is not one conversion.
    if (memchr(percent + 1, '%', static_cast<size_t>(cursor - 1 - (percent + 1)))) return false;
    if (!strchr(letters, conversion.conversion) || conversion.width > kFormatWidthLimit ||
        conversion.precision > kFormatWidthLimit) {
        return false;
    }
    if (!only_literal(cursor, end)) return false;
    safe.assign(text, percent);
    for (const char* p = percent; p < cursor - 1; ++p) {
        if (!is_printf_length_char(*p)) safe += *p;
    }
    safe += length_modifier;
    safe += conversion.conversion;
    safe.append(cursor, end);
    return true;
}

// $INT and $REAL: the name field, and the format after the first ','.
void split_number_body(Call& call, const std::string& body, std::string& name, std::string& format, bool& has_format) {
    const size_t comma = body.find(',');
    name = trimmed_argument(body.substr(0, comma));
    has_format = comma != std::string::npos;
    format = has_format ? body.substr(comma + 1) : std::string();
    if (!call.main()) trim(format);
}

// What $INT and $REAL differ in.
struct NumberFunction {
    bool real;
    const char* conversions;      // the conversion letters its format may use
    const char* length_modifier;  // for the value passed to the formatter
    const char* default_format;
    const char* bad_format[2];  // messages, main engine then in-place engine
    const char* not_a_number[2];
};

const NumberFunction kIntFunction = {
    false,
    "diouxX",
    "ll",
    "%lld",
    {"$INT() macro: '%s' is not a valid format specifier!", "$INT() error: '%s' is not a valid format specifier"},
    {"$INT() macro: %s does not evaluate to an integer!", "$INT() error: %s does not evaluate to an integer"},
};
const NumberFunction kRealFunction = {
    true,
    "aAeEfFgG",
    "",
    "%.16G",
    {"$REAL() macro: '%s' is not a valid format specifier!", "$REAL() error: '%s' is not a valid format specifier"},
    {"$REAL() macro: %s does not evaluate to an real!", "$REAL() error: %s does not evaluate to a real"},
};

bool number_function(Call& call, const NumberFunction& kind, const std::string& body, std::string& out) {
    std::string name, format, safe;
    bool has_format = false;
    split_number_body(call, body, name, format, has_format);
    if (has_format && !checked_format(format, kind.conversions, kind.length_modifier, safe)) {
        return fail(call, kind.bad_format[0], kind.bad_format[1], format.c_str());
    }
    std::string text;
    if (!resolve_argument(call, name, text)) return false;
    long long integer = 0;
    double real = 0;
    const bool ok = kind.real ? parse_config_double(text.c_str(), real, nullptr, nullptr, nullptr)
                              : parse_config_long(text.c_str(), integer, nullptr, nullptr, nullptr);
    if (!ok) return fail(call, kind.not_a_number[0], kind.not_a_number[1], text.c_str());
    out.clear();
    const char* used_format = has_format ? safe.c_str() : kind.default_format;
    if (kind.real) {
        lodax::AppendFormatC(out, used_format, real);
    } else {
        lodax::AppendFormatC(out, used_format, integer);
    }
    if (out.size() > kNumberResultLimit) out.resize(kNumberResultLimit);
    // A formatted real always reads back as a real.
    if (kind.real && has_format && out.find('.') == std::string::npos) out += ".0";
    return true;
}

bool string_function(Call& call, const std::string& body, std::string& out) {
    std::string name, format, safe;
    bool has_format = false;
    split_number_body(call, body, name, format, has_format);
    if (has_format && !checked_format(format, "s", "", safe)) {
        return fail(call, "$STRING macro: '%s' is not a valid format specifier!",
                    "$STRING() error: '%s' is not a valid format specifier", format.c_str());
    }
    std::string text;
    if (!resolve_argument(call, name, text)) return false;
    lodax::ExprTree* expr = nullptr;
    if (ParseLodaxExpr(text.c_str(), expr) == 0 && expr) {
        compat_lodax::Lodax scratch;
        const std::string attr = "VarkelString";
        if (scratch.InsertAttrText(attr, expr)) {
            std::string evaluated;
            if (scratch.EvalAttributeText(attr, evaluated)) text = evaluated;
        } else {
            delete expr;
        }
    }
    if (!has_format) {
        out = text;
        return true;
    }
    out.clear();
    lodax::AppendFormatC(out, safe.c_str(), text.c_str());
    return true;
}

bool eval_function(Call& call, const std::string& body, std::string& out) {
    std::string text;
    bool expanded = false;
    if (!resolve_argument(call, trimmed_argument(body), text, true, &expanded)) return false;
    // What a text that is not a working expression gives.
    const std::string fallback = call.main() && !expanded ? std::string() : text;
    lodax::ExprTree* parsed = nullptr;
    if (ParseLodaxExpr(text.c_str(), parsed) != 0 || !parsed) {
        out = fallback;
        return true;
    }
    // A list or record result refers into the expression (and the record
    // it was evaluated in): both live until the result is printed.
    std::unique_ptr<lodax::ExprTree> expr(parsed);
    compat_lodax::Lodax empty;
    lodax::Lodax* scope = &empty;
    // Evaluation only reads the context's record; the interface takes it
    // mutable.
    if (call.ctx.is_context_ex && call.ctx.ad) scope = const_cast<lodax::Lodax*>(call.ctx.ad);
    lodax::Value value;
    if (!evaluate_expr_in_records(expr.get(), scope, nullptr, value)) {
        out = fallback;
        return true;
    }
    out.clear();
    if (!value.IsStringValue(out)) {
        lodax::LodaxUnParser unparser;
        unparser.Print(out, value);
    }
    return true;
}

bool path_function(Call& call, const char* letters, const std::string& body, std::string& out) {
    std::string text;
    if (!resolve_argument(call, trimmed_argument(body), text)) return false;
    out = macro_path_function(text, letters, call.ctx.cwd);
    return true;
}

// ---------------------------------------------------------------- paths

bool is_separator(char c) { return c == '/' || c == '\\'; }

struct PathOptions {
    bool p = false, n = false, x = false, f = false, b = false, q = false, a = false, u = false, w = false;
    int d = 0;
};

PathOptions read_path_options(const char* letters) {
    PathOptions o;
    for (const char* l = letters; l && *l; ++l) {
        switch (ascii_tolower(static_cast<unsigned char>(*l))) {
            case 'p': o.p = true; break;
            case 'n': o.n = true; break;
            case 'x': o.x = true; break;
            case 'd': ++o.d; break;
            case 'f': o.f = true; break;
            case 'b': o.b = true; break;
            case 'q': o.q = true; break;
            case 'a': o.a = true; break;
            case 'u': o.u = true; break;
            case 'w': o.w = true; break;
            default: break;
        }
    }
    return o;
}

bool is_absolute_path(const std::string& text) {
    return (!text.empty() && is_separator(text[0])) || (text.size() > 1 && text[1] == ':');
}

// Where the directory component `levels` above the file name begins.  A
// leading "\\\\" or "\\\\.\\" counts as the start of one component.
size_t directory_level_start(const std::string& text, size_t file_name, int levels) {
    size_t prefix = 0;
    if (text.compare(0, 4, "\\\\.\\") == 0) {
        prefix = 4;
    } else if (text.compare(0, 2, "\\\\") == 0) {
        prefix = 2;
    }
    size_t separator = file_name - 1;
    for (int level = 0; level < levels; ++level) {
        size_t i = separator;
        while (i > 0 && !is_separator(text[i - 1])) --i;
        if (i == 0 || i - 1 < prefix) return 0;
        separator = i - 1;
    }
    return separator + 1;
}

}  // namespace

std::string macro_path_function(const std::string& input, const char* letters, const char* cwd) {
    const PathOptions o = read_path_options(letters);
    std::string text = input;
    if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0]) {
        text = text.substr(1, text.size() - 2);
    }
    if (o.f && cwd && *cwd && !is_absolute_path(text)) {
        if (text.size() >= 2 && text[0] == '.' && is_separator(text[1])) text.erase(0, 2);
        std::string dir = cwd;
        if (!is_separator(dir.back())) dir += o.w ? '\\' : '/';
        text = dir + text;
    }
    for (char& c : text) {
        if (o.u && c == '\\') c = '/';
        if (o.w && c == '/') c = '\\';
    }

    size_t file_name = text.size();
    while (file_name > 0 && !is_separator(text[file_name - 1])) --file_name;
    const bool has_dir = file_name > 0;
    size_t extension = text.rfind('.');
    if (extension == std::string::npos || extension < file_name) extension = text.size();
    bool p = o.p;
    int d = o.d;
    if (!has_dir && (o.n || o.x)) {
        p = false;
        d = 0;
    }

    std::string result;
    if (d > 0) {
        if (has_dir) {
            const size_t start = directory_level_start(text, file_name, d);
            size_t end = o.x ? text.size() : o.n ? extension : file_name - (o.b ? 1 : 0);
            if (end < start) end = start;
            result = text.substr(start, end - start);
        }
    } else if (o.x && !o.n && !p) {
        result = text.substr(extension);
        if (o.b && !result.empty()) result.erase(0, 1);
    } else if (o.n && !o.x && !p) {
        result = text.substr(file_name, extension - file_name);
    } else if (o.n && o.x && !p) {
        result = text.substr(file_name);
    } else if (p && !o.n && !o.x) {
        result = text.substr(0, file_name);
        if (o.b && has_dir) result.pop_back();
    } else if (p && o.n && !o.x) {
        result = text.substr(0, extension);
    } else {
        result = text;
    }
    if (o.q) {
        const char quote = o.a ? '\'' : '"';
        result = quote + result + quote;
    }
    return result;
}

bool evaluate_macro_reference(MacroEngine engine, const char* function, int id, const std::string& body,
                              std::string& out, MacroSet& set, MacroEvalContext& ctx) {
    Call call{engine, set, ctx};
    // What these give is not fixed by the text and the set: the
    // environment, a random choice, an evaluation (time()), the cwd.
    switch (id) {
        case MACRO_FUNC_ENV:
        case MACRO_FUNC_RANDOM_CHOICE:
        case MACRO_FUNC_RANDOM_INTEGER:
        case MACRO_FUNC_STRING:
        case MACRO_FUNC_EVAL:
        case MACRO_FUNC_F: ++set.volatile_reads; break;
        default: break;
    }
    switch (id) {
        case MACRO_FUNC_PLAIN: return plain_reference(call, body, out);
        case MACRO_FUNC_ENV: return env_function(call, body, out);
        case MACRO_FUNC_RANDOM_CHOICE: return random_choice_function(call, body, out);
        case MACRO_FUNC_RANDOM_INTEGER: return random_integer_function(call, body, out);
        case MACRO_FUNC_CHOICE: return choice_function(call, body, out);
        case MACRO_FUNC_SUBSTR: return substr_function(call, body, out);
        case MACRO_FUNC_INT: return number_function(call, kIntFunction, body, out);
        case MACRO_FUNC_REAL: return number_function(call, kRealFunction, body, out);
        case MACRO_FUNC_STRING: return string_function(call, body, out);
        case MACRO_FUNC_EVAL: return eval_function(call, body, out);
        case MACRO_FUNC_BASENAME: return path_function(call, "nx", body, out);
        case MACRO_FUNC_DIRNAME: return path_function(call, "p", body, out);
        case MACRO_FUNC_F: return path_function(call, function && *function ? function + 1 : "", body, out);
        default: break;
    }
    if (call.main()) {
        report_macro_expand_error(set, "Unknown special config macro %d!", id);
    } else {
        report_macro_expand_error(set, "$%s() error: unknown macro function %d", function ? function : "", id);
    }
    return false;
}
