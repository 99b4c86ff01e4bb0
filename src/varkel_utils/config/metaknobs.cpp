// Applying metaknobs; see metaknobs.h.
#include "varkel_utils/config/internal/metaknobs.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/config/internal/config_if_state.h"
#include "varkel_utils/config/config_source.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/log/dprintf.h"

namespace {

const int kKnobVerbose = D_CONFIG | 0x100;
// Deepest bracket nesting inside one item's parentheses.
const int kMaxArgsNesting = 25;

const char* skip_spaces(const char* p) {
    while (*p && ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

std::string space_trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && ascii_isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && ascii_isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The offset of the ')' closing the '(' at open, or npos when it is missing
// or the brackets inside nest too deep.
size_t matching_paren(const char* text, size_t open) {
    // The closers still awaited, innermost last. The scan ends at the first ')' met while none is
    // awaited.
    std::vector<char> pending;
    for (size_t i = open + 1; text[i]; ++i) {
        const char c = text[i];
        if (c == '(' || c == '[') {
            if (static_cast<int>(pending.size()) >= kMaxArgsNesting) return std::string::npos;
            pending.push_back(c == '(' ? ')' : ']');
        } else if (c == ')' || c == ']') {
            // A ']' with nothing open is skipped, and so is a closer that differs from the
            // innermost one awaited: in "([)" the ')' cannot close the '[', so the result is npos.
            if (pending.empty()) {
                if (c == ')') return i;
            } else if (pending.back() == c) {
                pending.pop_back();
            }
        }
    }
    return std::string::npos;
}

// The non-empty comma-separated pieces of an argument text, trimmed, with
// the offset where each begins.
struct ArgPieces {
    std::vector<std::string> text;
    std::vector<size_t> start;
};

// Splits at every comma, even inside brackets, so "f(1,2)" makes two pieces. Empty pieces are
// dropped and take no number: in "a, ,b" the second piece is "b", with start 4. A start is the
// offset just after the comma, before any blanks that trimming removes, and text and start stay
// the same length.
ArgPieces split_args(const std::string& args) {
    ArgPieces pieces;
    size_t begin = 0;
    while (begin <= args.size()) {
        size_t comma = args.find(',', begin);
        if (comma == std::string::npos) comma = args.size();
        std::string piece = space_trimmed(args.substr(begin, comma - begin));
        if (!piece.empty()) {
            pieces.text.push_back(piece);
            pieces.start.push_back(begin);
        }
        begin = comma + 1;
    }
    return pieces;
}

// What one argument reference stands for.
std::string argument_text(const MetaArgOnlyBody& ref, const std::string& fallback, const std::string& args,
                          const ArgPieces& pieces) {
    std::string value;
    const size_t count = pieces.text.size();
    if (ref.index == 0) {
        // Index 0 stands for the whole argument text, or, with rest set, for the number of
        // non-empty pieces.
        value = ref.rest ? std::to_string(count) : args;
    } else if (!ref.rest) {
        value = static_cast<size_t>(ref.index) <= count ? pieces.text[ref.index - 1] : fallback;
    } else {
        // Cuts from the original text rather than joining pieces, so commas and inner blanks
        // survive: with "a, b, c" and index 2 the value is "b, c" after the trim below.
        if (static_cast<size_t>(ref.index) <= count) value = args.substr(pieces.start[ref.index - 1]);
        if (space_trimmed(value).empty()) value = fallback;
    }
    value = space_trimmed(value);
    // Tested after the fallback has been applied, so a missing argument with a non-empty fallback
    // still gives "1".
    if (ref.optional) value = value.empty() ? "0" : "1";
    return value;
}

bool is_upgrade_category(const char* category) { return ascii_stricmp(category, "UPGRADE") == 0; }

// Reports a failed item the way its result asks for.
void report_item_failure(MacroSet& set, int rc, bool submit, const char* category, const char* name) {
    // A code matching none of the three gets no message here; an error statement in a body, for
    // one, has already printed its own text.
    if (rc == METAKNOB_INVALID) {
        config_report_error(set, stderr, rc, submit ? "Internal Submit" : "Internal Configuration",
                            "Error: use %s: %s is invalid\n", category, name);
    } else if (rc == METAKNOB_TOO_DEEP) {
        if (submit) {
            config_report_error(set, stderr, rc, "\n", "ERROR: use %s: %s nesting too deep\n", category, name);
        } else {
            config_report_error(set, stderr, rc, "Configuration", "Error: use %s: %s nesting too deep\n", category,
                                name);
        }
    } else if (rc == METAKNOB_ARGS_RUNAWAY) {
        config_report_error(set, stderr, rc, submit ? "Submit" : "Configuration",
                            "Error: use %s: %s arguments refer to themselves without end\n", category, name);
    }
}

// The body of an item in submit mode: the set's CATEGORY.Name entry, else
// the compiled "$CATEGORY.Name" default; null when neither exists.
const char* submit_body(const char* category, const char* name, MacroSet& set, MacroEvalContext& ctx) {
    // The set's own entry wins over the compiled default, and its use is counted here under the
    // same "category.name" key. The returned text belongs to the set or the defaults, so the
    // caller must not free it.
    if (MacroItem* item = find_macro_item(name, category, set)) {
        std::string key = std::string(category) + "." + name;
        macro_increment_use(key.c_str(), set);
        return item->raw_value;
    }
    std::string key = std::string("$") + category + "." + name;
    const ParamTableRow* row = find_macro_default(key.c_str(), set, ctx.use_mask);
    return row && row->def ? row->def->text : nullptr;
}

// An error or warning statement inside a body ("error 3 : text"): true with
// code (0 for a warning) and the text after the ':' when the line is one.
bool error_statement(const std::string& name, const char* after_name, int& code, const char*& text) {
    const bool is_error = ascii_stricmp(name.c_str(), "error") == 0;
    if (!is_error && ascii_stricmp(name.c_str(), "warning") != 0) return false;
    const char* colon = after_name;
    // Just blanks, digits and signs may stand before the ':', so "error = 3" is no statement and
    // goes on to be read as an assignment.
    while (*colon && (ascii_isspace(static_cast<unsigned char>(*colon)) ||
                      ascii_isdigit(static_cast<unsigned char>(*colon)) || *colon == '-' || *colon == '+')) {
        ++colon;
    }
    if (*colon != ':') return false;
    code = 0;
    if (is_error) {
        int number = std::atoi(skip_spaces(after_name));
        // Errors must come out negative because callers test for rc < 0: "error 3 :" and "error -3
        // :" both give -3, and "error :" without a number gives -1.
        if (number > 0) number = -number;
        code = number == 0 ? -1 : number;
    }
    text = colon + 1;
    return true;
}

}  // namespace

// Reads one item and returns where the next call should start; an empty name tells the caller to
// stop. From "A(1,2), B C" the first call gives name "A" and args "1,2" and returns at ", B C";
// the next calls skip the separators and give "B" and "C".
const char* UseItem::parse_next(const char* text) {
    name.clear();
    args.clear();
    const char* p = text;
    while (*p && (*p == ',' || ascii_isspace(static_cast<unsigned char>(*p)))) ++p;
    if (!*p) return p;
    const char* name_end = p;
    while (*name_end && *name_end != '(' && *name_end != ',' && !ascii_isspace(static_cast<unsigned char>(*name_end))) {
        ++name_end;
    }
    name.assign(p, name_end);
    const char* after = skip_spaces(name_end);
    // Blanks between the name and the '(' are allowed, so "A (1)" still has arguments.
    if (*after != '(') return name_end;
    const size_t close = matching_paren(after, 0);
    // Without a usable closing bracket args stays empty and reading resumes just after the '(', so
    // the text inside is taken as further items.
    if (close == std::string::npos) return skip_spaces(after + 1);
    args.assign(after + 1, close - 1);
    return skip_spaces(after + close + 1);
}

// True only when a digit directly follows "$(": "$(1)" counts, "$(NAME)" does not.
bool has_metaknob_arg_refs(const char* text) {
    if (!text) return false;
    for (const char* p = std::strstr(text, "$("); p; p = std::strstr(p + 1, "$(")) {
        if (ascii_isdigit(static_cast<unsigned char>(p[2]))) return true;
    }
    return false;
}

// Each round replaces the first reference found from the start of the text, so references brought
// in by an argument or a fallback are replaced too. The result is malloc'd and the caller frees
// it.
char* expand_metaknob_args(const char* body, const std::string& args) {
    const ArgPieces pieces = split_args(args);
    std::string text = body ? body : "";
    for (int round = 0;; ++round) {
        MetaArgOnlyBody check;
        MacroRefPlace place;
        if (!find_macro_ref(text.c_str(), text.size(), 0, metaknob_arg_macro_prefix, check, place)) break;
        // An argument 1 that itself contains "$(1)" would bring the reference back each round. The
        // limit ends that with null, which apply_use_statement turns into METAKNOB_ARGS_RUNAWAY.
        if (round >= METAKNOB_MAX_SUBSTITUTIONS) return nullptr;
        std::string fallback;
        if (check.colon_offset >= 0) {
            // colon_offset counts from place.body, and place.end lies one past the ')'. With body
            // 2, colon_offset 1 and end 6, the fallback is the single character at 4.
            const size_t from = place.body + static_cast<size_t>(check.colon_offset) + 1;
            fallback = text.substr(from, place.end - 1 - from);
        }
        text.replace(place.start, place.end - place.start, argument_text(check, fallback, args, pieces));
    }
    return strdup(text.c_str());
}

// Runs the body line by line, writing assignments straight into the set. Returns 0 or a negative
// code at the first bad line; what earlier lines inserted stays in the set.
int parse_metaknob_body(MacroSource& source, int depth, const char* body, MacroSet& set, MacroEvalContext& ctx) {
    source.knob_offset = -1;
    ConfigIfState if_state;
    const bool submit = (set.options & MACRO_SET_SUBMIT) != 0;
    const std::string all = body ? body : "";
    size_t begin = 0;
    while (begin < all.size()) {
        size_t end = all.find('\n', begin);
        if (end == std::string::npos) end = all.size();
        const std::string line = space_trimmed(all.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty()) continue;
        // Counts non-empty lines from 0, including comments and conditionals, so it must come
        // before those are skipped. It is the number shown after the '+' in a value's origin text.
        ++source.knob_offset;
        if (line[0] == '#') continue;
        const char* p = line.c_str();

        std::string errtext;
        // Must see each line before the active() test, or the statement that ends a skipped branch
        // would itself be skipped.
        if (if_state.handle(p, errtext, set, ctx)) {
            if (!errtext.empty()) {
                dprintf(D_CONFIG | D_FAILURE, "Parse_config if error: '%s' line: %s\n", errtext.c_str(), p);
                return METAKNOB_INVALID;
            }
            dprintf(kKnobVerbose, "config %lld,%lld,%lld line: %s\n", static_cast<long long>(if_state.level),
                    static_cast<long long>(if_state.state), static_cast<long long>(if_state.had_true), p);
            continue;
        }
        // Comes before all other parsing, so a malformed line or an error statement in a branch
        // not taken has no effect.
        if (!if_state.active()) {
            dprintf(kKnobVerbose, "config if(%lld,%lld,%lld) ignoring: %s\n", static_cast<long long>(if_state.level),
                    static_cast<long long>(if_state.state), static_cast<long long>(if_state.had_true), p);
            continue;
        }

        if (ascii_strnicmp(p, "use ", 4) == 0) {
            const char* word = skip_spaces(p + 4);
            const char* colon = std::strchr(word, ':');
            if (!colon) return METAKNOB_INVALID;
            const char* word_end = word;
            while (word_end < colon && !ascii_isspace(static_cast<unsigned char>(*word_end))) ++word_end;
            // Bounds the recursion when a knob uses itself, directly or through others.
            if (depth >= METAKNOB_MAX_DEPTH) return METAKNOB_TOO_DEEP;
            const std::string category(word, word_end);
            // The nested call changes knob_id and knob_offset; working on a copy keeps this body's
            // own values for the lines after the use.
            MacroSource nested = source;
            const int rc = apply_use_statement(nested, depth + 1, category.c_str(), colon + 1, set, ctx);
            if (rc < 0) return rc;
            continue;
        }

        const char* name_end = p;
        while (*name_end && *name_end != '=' && *name_end != ':' &&
               !ascii_isspace(static_cast<unsigned char>(*name_end))) {
            ++name_end;
        }
        const std::string name(p, name_end);
        int code = 0;
        const char* message = nullptr;
        // Tested before the assignment form, since ':' is also accepted as an assignment operator
        // and "error : text" would otherwise set a name. A warning has code 0 and parsing goes on.
        if (error_statement(name, name_end, code, message)) {
            MallocText expanded(macro_expand(skip_spaces(message), set, ctx));
            config_report_error(set, stderr, code, "", "%s : %s\n", code == 0 ? "Warning" : "Error",
                                expanded ? expanded.get() : skip_spaces(message));
            if (code != 0) return code;
            continue;
        }
        const char* op = skip_spaces(name_end);
        if (*op != '=' && *op != ':') return METAKNOB_INVALID;
        const char* value = skip_spaces(op + 1);

        // In submit mode "+Foo = 1" sets MY.Foo to 1, and "-Foo = 1" sets it to empty text. This
        // has to precede the name check, which rejects both signs.
        if (submit && (name[0] == '+' || name[0] == '-')) {
            const std::string my_name = "MY." + name.substr(1);
            macro_insert(my_name.c_str(), name[0] == '+' ? value : "", set, source, ctx);
            continue;
        }
        if (!param_name_is_valid(name.c_str())) return METAKNOB_INVALID;
        MallocText expanded(expand_self_refs(value, name.c_str(), set, ctx));
        macro_insert(name.c_str(), expanded ? expanded.get() : value, set, source, ctx);
    }
    source.knob_offset = -2;
    return 0;
}

// Applies the items from left to right and stops at the first failure without undoing earlier
// ones: in "A, B" with B unknown, A's settings remain and -1 is returned. An empty list succeeds.
int apply_use_statement(MacroSource& source, int depth, const char* category, const char* list, MacroSet& set,
                        MacroEvalContext& ctx) {
    const bool submit = (set.options & MACRO_SET_SUBMIT) != 0;
    const MetaknobCategoryRow* row = nullptr;
    if (!submit) {
        if (!category || !*category) {
            config_report_error(set, stderr, -1, "Configuration", "Error: use needs a keyword before : %s\n",
                                list ? list : "");
            return -1;
        }
        row = metaknob_category(category);
        if (!row) return -1;
    }
    // Submit mode gets here even with a null category, and the keys built below need a real
    // string.
    if (!category) category = "";
    const char* next = list ? list : "";
    UseItem item;
    for (const char* at = item.parse_next(next); !item.name.empty(); at = item.parse_next(at)) {
        const char* body =
            submit ? submit_body(category, item.name.c_str(), set, ctx) : metaknob_body(row, item.name.c_str());
        if (!body) {
            if (submit) {
                config_report_error(set, stderr, -1, "\n", "ERROR: use %s: does not recognise %s\n", category,
                                    item.name.c_str());
            } else {
                config_report_error(set, stderr, -1, "Configuration", "Error: use %s: does not recognise %s\n",
                                    category, item.name.c_str());
            }
            return -1;
        }
        // Set before the body runs so that values it inserts can be traced to this knob;
        // MacroMeta::appendSource looks the row up by this index.
        if (!submit) source.knob_id = static_cast<int16_t>(metaknob_flat_index(category, item.name.c_str()));

        int rc = 0;
        if (!submit && is_upgrade_category(category)) {
            // The upgrade rows are lists of knobs an upgrade discards, not
            // statements; some of them would read as assignments.
            rc = METAKNOB_INVALID;
        } else if (!item.args.empty() || has_metaknob_arg_refs(body)) {
            // A body with references is filled in even when the item has no arguments, so that
            // fallbacks and counts take their place.
            MallocText filled(expand_metaknob_args(body, item.args));
            rc = filled ? parse_metaknob_body(source, depth, filled.get(), set, ctx) : METAKNOB_ARGS_RUNAWAY;
        } else {
            rc = parse_metaknob_body(source, depth, body, set, ctx);
        }
        if (rc < 0) {
            // With nested uses each enclosing item reports as the code passes up, so the messages
            // run from the innermost knob outward.
            report_item_failure(set, rc, submit, category, item.name.c_str());
            return rc;
        }
    }
    // Reached only on success; after a failure the source still names the item that failed.
    if (!submit) source.knob_id = -1;
    return 0;
}

// A null or empty knob asks about the category alone.
bool metaknob_exists(const char* category, const char* knob) {
    const MetaknobCategoryRow* row = metaknob_category(category);
    if (!row) return false;
    return !knob || !*knob || metaknob_in_category(row, knob) != nullptr;
}

// Passes depth on unchanged; only a use inside a body adds a level.
int apply_use_for_parser(const char* category, const char* knobs, MacroSet& set, MacroSource& source,
                         MacroEvalContext& ctx, int depth, std::string&) {
    return apply_use_statement(source, depth, category, knobs, set, ctx);
}
