// The reference scanner, its prefix and body checks, and the expansion
// passes (see macro_expand.h); the functions themselves are in
// macro_functions.cpp.
//
// Both engines edit one std::string.  The main engine's result must equal
// rescanning the whole text from its start after every replacement; it
// rescans instead from the earliest candidate whose reading the
// replacement could change (MacroRefPlace::rescan_from), which gives the
// same result in a pass linear in the common case.  Everything before the
// scan position is final in both engines, so the position never moves
// back and the depth bookkeeping (Regions) forgets what lies behind it.
#include "varkel_utils/config/macro_expand.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "varkel_utils/config/internal/macro_functions.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

bool is_name_char(unsigned char c) { return ascii_isalnum(c) || c == '_' || c == '.' || c == '/'; }
bool is_function_char(unsigned char c) { return ascii_isalnum(c) || c == '_'; }
bool is_default_char(unsigned char c) {
    return is_name_char(c) || c == '$' || c == ' ' || c == ',' || c == '\\' || c == ':';
}
bool is_argument_char(unsigned char c) { return ascii_isdigit(c) || c == '#' || c == '+' || c == '?'; }

struct SpecialFunction {
    const char* name;
    int id;
    int mode;
};

const SpecialFunction kSpecialFunctions[] = {
    {"ENV", MACRO_FUNC_ENV, MACRO_BODY_NAME},
    {"RANDOM_CHOICE", MACRO_FUNC_RANDOM_CHOICE, MACRO_BODY_ANY},
    {"RANDOM_INTEGER", MACRO_FUNC_RANDOM_INTEGER, MACRO_BODY_ANY},
    {"CHOICE", MACRO_FUNC_CHOICE, MACRO_BODY_ANY},
    {"SUBSTR", MACRO_FUNC_SUBSTR, MACRO_BODY_ANY},
    {"INT", MACRO_FUNC_INT, MACRO_BODY_ANY},
    {"REAL", MACRO_FUNC_REAL, MACRO_BODY_ANY},
    {"STRING", MACRO_FUNC_STRING, MACRO_BODY_ANY},
    {"EVAL", MACRO_FUNC_EVAL, MACRO_BODY_ANY},
    {"BASENAME", MACRO_FUNC_BASENAME, MACRO_BODY_ANY},
    {"DIRNAME", MACRO_FUNC_DIRNAME, MACRO_BODY_ANY},
};

const char kPathOptionLetters[] = "abdfnpquwxABDFNPQUWX";

// Reads the body of a candidate whose '(' is at `open`.  On success close
// is the index of its ')' and colon that of a default's ':' (0 for none);
// otherwise stop is where reading gave up (length when it ran out).
bool read_body(const char* text, size_t length, size_t open, int mode, size_t& close, size_t& colon, size_t& stop) {
    size_t i = open + 1;
    colon = 0;
    auto close_at = [&](size_t from) {
        const void* found = from < length ? memchr(text + from, ')', length - from) : nullptr;
        if (!found) {
            stop = length;
            return false;
        }
        close = static_cast<size_t>(static_cast<const char*>(found) - text);
        return true;
    };
    switch (mode) {
        case MACRO_BODY_ANY: return close_at(i);
        case MACRO_BODY_BRACKET:
            for (; i + 1 < length; ++i) {
                if (text[i] == ']' && text[i + 1] == ')') {
                    close = i + 1;
                    return true;
                }
            }
            stop = length;
            return false;
        case MACRO_BODY_ARGUMENT:
            while (i < length && is_argument_char(static_cast<unsigned char>(text[i]))) ++i;
            if (i < length && text[i] == ':') {
                colon = i;
                return close_at(i);
            }
            break;
        default:  // MACRO_BODY_NAME
            while (i < length && is_name_char(static_cast<unsigned char>(text[i]))) ++i;
            if (i < length && text[i] == ':') {
                colon = i++;
                while (i < length && text[i] != ')') {
                    if (text[i] == '(') {
                        // A parenthesis in a default runs to the next ')'.
                        if (!close_at(i + 1)) return false;
                        i = close + 1;
                    } else if (is_default_char(static_cast<unsigned char>(text[i]))) {
                        ++i;
                    } else {
                        break;
                    }
                }
            }
            break;
    }
    if (i < length && text[i] == ')') {
        close = i;
        return true;
    }
    stop = i;
    return false;
}

// ---------------------------------------------------------------- bounds

// Shared by an expansion and every expansion its function arguments start,
// so the bounds hold for the whole tree of expansions.
struct ExpansionBudget {
    int depth_base = 0;  // depth of the reference being evaluated
    size_t work = 0;     // characters scanned or moved so far
};

thread_local ExpansionBudget* t_budget = nullptr;

// The outermost expansion owns the budget; nested ones share it.
class BudgetScope {
public:
    BudgetScope() : outer_(t_budget) {
        if (!outer_) t_budget = &own_;
    }
    ~BudgetScope() {
        if (!outer_) t_budget = nullptr;
    }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    ExpansionBudget& budget() { return *t_budget; }

private:
    ExpansionBudget* outer_;
    ExpansionBudget own_;
};

// Raises the depth base while a function's arguments are expanded.
class DepthScope {
public:
    DepthScope(ExpansionBudget& budget, int depth) : budget_(budget), saved_(budget.depth_base) {
        budget.depth_base = depth;
    }
    ~DepthScope() { budget_.depth_base = saved_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    ExpansionBudget& budget_;
    int saved_;
};

// The spans of text that replacements put in, with how deeply nested the
// reference was that produced each.  A reference found inside a span is one
// level deeper than the span.
class Regions {
public:
    int depth_at(size_t pos) const {
        int depth = 0;
        for (const Region& r : regions_) {
            if (r.start <= pos && pos < r.end && r.depth > depth) depth = r.depth;
        }
        return depth;
    }
    // [start, end) was replaced by `length` characters from a reference at
    // `depth`.
    void replaced(size_t start, size_t end, size_t length, int depth) {
        size_t kept = 0;
        for (Region r : regions_) {
            if (r.end <= start) {
                regions_[kept++] = r;
                continue;
            }
            if (r.start >= end) {
                r.start = r.start - end + start + length;
                r.end = r.end - end + start + length;
            } else if (r.start <= start && r.end >= end) {
                r.end = r.end - end + start + length;
            } else if (r.start < start) {
                r.end = start;
            } else if (r.end > end) {
                r.start = start + length;
                r.end = r.end - end + start + length;
            } else {
                continue;  // consumed by the replacement
            }
            if (r.start < r.end) regions_[kept++] = r;
        }
        regions_.resize(kept);
        if (length > 0) regions_.push_back(Region{start, start + length, depth});
    }
    // Nothing is found before pos again.
    void forget_before(size_t pos) {
        size_t out = 0;
        for (const Region& r : regions_) {
            if (r.end > pos) regions_[out++] = r;
        }
        regions_.resize(out);
    }

private:
    struct Region {
        size_t start;
        size_t end;
        int depth;
    };
    std::vector<Region> regions_;
};

// The part of a reference shown in a message.
std::string shown_reference(const std::string& text, const MacroRefPlace& place) {
    const size_t limit = 80;
    std::string shown = text.substr(place.start, place.end - place.start);
    if (shown.size() > limit) shown = shown.substr(0, limit) + "...";
    return shown;
}

// One expansion loop's step: checks the bounds for the reference at place,
// evaluates it and splices the result in.  False after a reported error.
bool replace_reference(MacroEngine engine, std::string& text, const MacroRefPlace& place, Regions& regions,
                       ExpansionBudget& budget, size_t size_limit, MacroSet& set, MacroEvalContext& ctx) {
    if (budget.work > MACRO_EXPAND_MAX_SCAN) {
        report_macro_expand_error(set, "Macro expansion of %s takes more than %zu steps",
                                  shown_reference(text, place).c_str(), MACRO_EXPAND_MAX_SCAN);
        return false;
    }
    const int depth = regions.depth_at(place.start) + 1;
    if (budget.depth_base + depth > MACRO_EXPAND_MAX_DEPTH) {
        report_macro_expand_error(set,
                                  "Macro expansion of %s nests more than %d references deep "
                                  "(do values refer to each other in a cycle?)",
                                  shown_reference(text, place).c_str(), MACRO_EXPAND_MAX_DEPTH);
        return false;
    }
    const std::string function = text.substr(place.start + 1, place.body - place.start - 2);
    const std::string body = text.substr(place.body, place.end - 1 - place.body);
    std::string replacement;
    {
        DepthScope scope(budget, budget.depth_base + depth);
        if (!evaluate_macro_reference(engine, function.c_str(), place.id, body, replacement, set, ctx)) {
            return false;
        }
    }
    budget.work += replacement.size() + (text.size() - place.end);
    text.replace(place.start, place.end - place.start, replacement);
    regions.replaced(place.start, place.end, replacement.size(), depth);
    if (text.size() > size_limit) {
        report_macro_expand_error(set, "Macro expansion grows past %zu bytes", size_limit);
        return false;
    }
    return true;
}

size_t size_limit_for(const std::string& text) { return MACRO_EXPAND_MAX_BYTES + text.size(); }

// Turns every $(DOLLAR) at or after pos into '$', which is not scanned again.
void convert_dollars(std::string& text, ExpansionBudget& budget) {
    DollarOnlyBody only_dollar;
    MacroRefPlace place;
    size_t pos = 0;
    while (find_macro_ref(text.c_str(), text.size(), pos, config_macro_prefix, only_dollar, place, &budget.work)) {
        text.replace(place.start, place.end - place.start, "$");
        pos = place.start + 1;
    }
}

bool expand_main(std::string& text, MacroSet& set, MacroEvalContext& ctx) {
    BudgetScope scope;
    ExpansionBudget& budget = scope.budget();
    const size_t size_limit = size_limit_for(text);
    NoDollarBody no_dollar;
    Regions regions;
    MacroRefPlace place;
    size_t pos = 0;
    while (find_macro_ref(text.c_str(), text.size(), pos, config_macro_prefix, no_dollar, place, &budget.work)) {
        if (!replace_reference(MacroEngine::kMain, text, place, regions, budget, size_limit, set, ctx)) return false;
        pos = place.rescan_from;
        regions.forget_before(pos);
    }
    convert_dollars(text, budget);
    return true;
}

// The in-place engine's loop: resumes at the start of each replacement.
// Answers the references the body check left (summed over its scans), or
// -1 after a reported error.
int expand_in_place_loop(std::string& text, ConfigMacroBodyCheck& check, int* skipped, MacroSet& set,
                         MacroEvalContext& ctx) {
    BudgetScope scope;
    ExpansionBudget& budget = scope.budget();
    const size_t size_limit = size_limit_for(text);
    Regions regions;
    MacroRefPlace place;
    size_t pos = 0;
    int left = 0;
    for (;;) {
        if (skipped) *skipped = 0;
        const bool found =
            find_macro_ref(text.c_str(), text.size(), pos, config_macro_prefix, check, place, &budget.work);
        if (skipped) left += *skipped;
        if (!found) break;
        if (!replace_reference(MacroEngine::kInPlace, text, place, regions, budget, size_limit, set, ctx)) return -1;
        pos = place.start;
        regions.forget_before(pos);
    }
    return left;
}

// "//", "\\\\", "/\\", "\\/", or '.' before a separator.
bool has_doubled_separator_or_dot(const std::string& text) {
    for (size_t i = 1; i < text.size(); ++i) {
        const bool separator = text[i] == '/' || text[i] == '\\';
        const char before = text[i - 1];
        if (separator && (before == '/' || before == '\\' || before == '.')) return true;
    }
    return false;
}

void to_backslashes(std::string& text) {
    const bool collapse = has_doubled_separator_or_dot(text);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    if (!collapse || text.size() < 2) return;
    std::string out(1, text[0]);
    for (size_t i = 1; i < text.size(); ++i) {
        // A doubled backslash at the very start (a network path) stays.
        if (text[i] == '\\' && out.back() == '\\' && out.size() > 1) continue;
        out += text[i];
    }
    text.swap(out);
}

}  // namespace

// ---------------------------------------------------------------- prefixes

int config_macro_prefix(const char* prefix, int prefix_length, int& body_mode) {
    if (prefix_length == 1) {
        body_mode = MACRO_BODY_NAME;
        return MACRO_FUNC_PLAIN;
    }
    if (prefix[1] == '$') return MACRO_FUNC_NONE;
    const char* name = prefix + 1;
    const size_t name_length = static_cast<size_t>(prefix_length - 1);
    if (name[0] == 'F' && strspn(name + 1, kPathOptionLetters) >= name_length - 1) {
        body_mode = MACRO_BODY_ANY;
        return MACRO_FUNC_F;
    }
    for (const SpecialFunction& f : kSpecialFunctions) {
        if (strlen(f.name) == name_length && memcmp(f.name, name, name_length) == 0) {
            body_mode = f.mode;
            return f.id;
        }
    }
    return MACRO_FUNC_NONE;
}

int metaknob_arg_macro_prefix(const char*, int prefix_length, int& body_mode) {
    if (prefix_length != 1) return MACRO_FUNC_NONE;
    body_mode = MACRO_BODY_ARGUMENT;
    return MACRO_FUNC_PLAIN;
}

int dollar_dollar_macro_prefix(const char* prefix, int prefix_length, int& body_mode) {
    if (prefix_length != 2 || prefix[1] != '$') return MACRO_FUNC_NONE;
    body_mode = prefix[3] == '[' ? MACRO_BODY_BRACKET : MACRO_BODY_NAME;
    return MACRO_FUNC_DOLLAR_DOLLAR;
}

// ---------------------------------------------------------------- body checks

bool is_dollar_reference(int id, const char* body, int body_length) {
    return id == MACRO_FUNC_PLAIN && body_length == 6 && ascii_strnicmp(body, "DOLLAR", 6) == 0;
}

bool NoDollarBody::skip(int id, const char* body, int body_length) {
    return is_dollar_reference(id, body, body_length);
}

bool DollarOnlyBody::skip(int id, const char* body, int body_length) {
    return !is_dollar_reference(id, body, body_length);
}

bool MetaArgOnlyBody::skip(int id, const char* body, int body_length) {
    if (id != MACRO_FUNC_PLAIN || body_length < 1 || !ascii_isdigit(static_cast<unsigned char>(body[0]))) {
        return true;
    }
    index = 0;
    optional = false;
    rest = false;
    colon_offset = -1;
    int i = 0;
    for (; i < body_length && ascii_isdigit(static_cast<unsigned char>(body[i])); ++i) {
        if (index < 100000000) index = index * 10 + (body[i] - '0');
    }
    for (; i < body_length && body[i] != ':'; ++i) {
        if (body[i] == '?') optional = true;
        if (body[i] == '#' || body[i] == '+') rest = true;
    }
    if (i < body_length) colon_offset = i;
    return false;
}

namespace {
// The name part of a body (up to ':') equals name, ignoring case.
bool name_part_is(const char* body, int body_length, const char* name) {
    if (!name) return false;
    const void* colon = memchr(body, ':', static_cast<size_t>(body_length));
    const size_t length =
        colon ? static_cast<size_t>(static_cast<const char*>(colon) - body) : static_cast<size_t>(body_length);
    return strlen(name) == length && ascii_strnicmp(body, name, length) == 0;
}
}  // namespace

bool SelfOnlyBody::skip(int id, const char* body, int body_length) {
    if (id != MACRO_FUNC_PLAIN && id != MACRO_FUNC_F) return true;
    return !name_part_is(body, body_length, name_) && !name_part_is(body, body_length, bare_);
}

bool SkipKnobsBody::skip(int id, const char* body, int body_length) {
    bool leave = false;
    if (id == MACRO_FUNC_ENV) {
        leave = false;
    } else if (id != MACRO_FUNC_PLAIN || is_dollar_reference(id, body, body_length)) {
        leave = true;
    } else {
        const void* colon = memchr(body, ':', static_cast<size_t>(body_length));
        const size_t length =
            colon ? static_cast<size_t>(static_cast<const char*>(colon) - body) : static_cast<size_t>(body_length);
        leave = names_.count(std::string(body, length)) != 0;
    }
    if (leave) ++skipped;
    return leave;
}

// ---------------------------------------------------------------- scanner

bool find_macro_ref(const char* text, size_t length, size_t from, MacroPrefixCheck prefix_check,
                    ConfigMacroBodyCheck& body_check, MacroRefPlace& place, size_t* scanned) {
    // Candidates that were not references, with where their reading
    // stopped: a replacement at or before that point may make them one.
    struct Rejected {
        size_t start;
        size_t stop;
    };
    std::vector<Rejected> rejected;
    size_t i = from;
    size_t examined = 0;
    bool found = false;
    while (i < length) {
        const void* dollar = memchr(text + i, '$', length - i);
        if (!dollar) {
            examined += length - i;
            break;
        }
        const size_t start = static_cast<size_t>(static_cast<const char*>(dollar) - text);
        examined += start - i + 1;
        size_t open = start + 1;
        if (open < length && text[open] == '$') ++open;
        while (open < length && is_function_char(static_cast<unsigned char>(text[open]))) ++open;
        if (open >= length || text[open] != '(') {
            i = start + 1;
            continue;
        }
        int mode = MACRO_BODY_ANY;
        const int id = prefix_check(text + start, static_cast<int>(open - start), mode);
        if (id == MACRO_FUNC_NONE) {
            i = open + 1;
            continue;
        }
        size_t close = 0, colon = 0, stop = 0;
        if (!read_body(text, length, open, mode, close, colon, stop)) {
            examined += stop - open;
            if (rejected.size() > 64) {
                // Those that stopped before here cannot reach a later find.
                size_t out = 0;
                for (const Rejected& r : rejected) {
                    if (r.stop >= start) rejected[out++] = r;
                }
                rejected.resize(out);
            }
            rejected.push_back(Rejected{start, stop});
            i = open + 1;
            continue;
        }
        examined += close - open;
        if (body_check.skip(id, text + open + 1, static_cast<int>(close - open - 1))) {
            i = open + 1;
            continue;
        }
        place.start = start;
        place.body = open + 1;
        place.colon = colon;
        place.end = close + 1;
        place.id = id;
        place.rescan_from = start;
        for (const Rejected& r : rejected) {
            if (r.stop >= start) {
                place.rescan_from = r.start;
                break;
            }
        }
        found = true;
        break;
    }
    if (scanned) *scanned += examined;
    return found;
}

int next_macro_ref(MacroPrefixCheck prefix_check, ConfigMacroBodyCheck& body_check, char* text, int start, char*& left,
                   char*& body, char*& right, char*& function) {
    if (!text || start < 0) return 0;
    const size_t length = strlen(text);
    if (static_cast<size_t>(start) > length) return 0;
    MacroRefPlace place;
    if (!find_macro_ref(text, length, static_cast<size_t>(start), prefix_check, body_check, place)) return 0;
    text[place.start] = '\0';
    text[place.body - 1] = '\0';
    text[place.end - 1] = '\0';
    left = text;
    function = text + place.start + 1;
    body = text + place.body;
    right = text + place.end;
    return place.id;
}

bool next_dollar_dollar_ref(char* text, int start, char*& left, char*& body, char*& right) {
    DollarDollarBody any;
    char* function = nullptr;
    return next_macro_ref(dollar_dollar_macro_prefix, any, text, start, left, body, right, function) != 0;
}

// ---------------------------------------------------------------- engines

void report_macro_expand_error(MacroSet& set, const char* format, ...) {
    std::string message;
    va_list args;
    va_start(args, format);
    string_vprintf(message, format, args);
    va_end(args);
    if (set.errors) {
        macro_set_error(set, MACRO_EXPAND_ERROR_CODE, "%s", message.c_str());
        return;
    }
    // A program stops on a bad configured value with the message; a
    // library host's hook turns the stop into its own error (it unwinds
    // through here, so everything an expansion holds is in objects).
    VARKEL_CONFIG_FATAL("%s", message.c_str());
}

namespace {

// A text without a '$' holds no reference and expands to itself; only the
// outermost expansion may take that short cut, as one inside another counts
// the text it scans against the outer expansion's budget.
bool expands_to_itself(const char* text) { return t_budget == nullptr && (text == nullptr || !strchr(text, '$')); }

char* copy_of(const char* text) {
    char* result = strdup(text ? text : "");
    VARKEL_ASSERT_AS(result != nullptr, "rval");
    return result;
}

}  // namespace

char* macro_expand(const char* text, MacroSet& set, MacroEvalContext& ctx) {
    if (expands_to_itself(text)) return copy_of(text);
    std::string out = text ? text : "";
    if (!expand_main(out, set, ctx)) return nullptr;
    char* result = strdup(out.c_str());
    VARKEL_ASSERT_AS(result != nullptr, "rval");
    return result;
}

const char* evaluate_macro_function(const char* function, int id, char* body, char*& to_free, MacroSet& set,
                                    MacroEvalContext& ctx) {
    to_free = nullptr;
    BudgetScope scope;
    std::string out;
    if (!evaluate_macro_reference(MacroEngine::kMain, function ? function : "", id, body ? body : "", out, set, ctx)) {
        return nullptr;
    }
    to_free = strdup(out.c_str());
    VARKEL_ASSERT_AS(to_free != nullptr, "rval != 0");
    return to_free;
}

char* expand_self_refs(const char* value, const char* name, MacroSet& set, MacroEvalContext& ctx) {
    VARKEL_ASSERT_AS(name != nullptr && name[0] != '\0', "self != 0 && self[0] != 0");
    const char* bare = nullptr;
    for (const char* prefix : {ctx.local_name, ctx.subsys}) {
        if (!prefix || !*prefix) continue;
        const size_t n = strlen(prefix);
        if (ascii_strnicmp(name, prefix, n) == 0 && name[n] == '.' && name[n + 1] != '\0') {
            bare = strchr(name, '.') + 1;
            break;
        }
    }
    if (expands_to_itself(value)) return copy_of(value);
    BudgetScope scope;
    ExpansionBudget& budget = scope.budget();
    std::string text = value ? value : "";
    const size_t size_limit = size_limit_for(text);
    SelfOnlyBody self(name, bare);
    Regions regions;
    MacroRefPlace place;
    size_t pos = 0;
    // Each reference is replaced by the value the set holds now, which is
    // already free of self references; it is not scanned again.
    while (find_macro_ref(text.c_str(), text.size(), pos, config_macro_prefix, self, place, &budget.work)) {
        const size_t before = text.size();
        if (!replace_reference(MacroEngine::kMain, text, place, regions, budget, size_limit, set, ctx)) {
            return nullptr;
        }
        pos = place.end + text.size() - before;
        regions.forget_before(pos);
    }
    char* result = strdup(text.c_str());
    VARKEL_ASSERT_AS(result != nullptr, "rval");
    return result;
}

bool macro_expand_in_place(std::string& text, unsigned options, MacroSet& set, MacroEvalContext& ctx) {
    std::string work = text;
    NoDollarBody no_dollar;
    if (expand_in_place_loop(work, no_dollar, nullptr, set, ctx) < 0) return false;
    if (!(options & MACRO_EXPAND_KEEP_DOLLAR)) {
        BudgetScope scope;
        convert_dollars(work, scope.budget());
    }
    if (options & MACRO_EXPAND_TO_BACKSLASHES) to_backslashes(work);
    text.swap(work);
    return true;
}

std::string dollars_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '$') {
            out += "$(DOLLAR)";
        } else {
            out += c;
        }
    }
    return out;
}

int macro_expand_skipping(std::string& text, const AttrNameSet& names, MacroSet& set, MacroEvalContext& ctx) {
    std::string work = text;
    SkipKnobsBody check(names);
    const int left = expand_in_place_loop(work, check, &check.skipped, set, ctx);
    if (left < 0) return -1;
    text.swap(work);
    return left;
}
