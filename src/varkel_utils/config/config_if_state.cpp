// Conditional blocks and their conditions; see config_if_state.h.
#include "varkel_utils/config/internal/config_if_state.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lodax/lodax.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/internal/metaknobs.h"
#include "varkel_utils/config/macro_expand.h"

namespace {

// Decides which lines of a configuration source are read, by evaluating the conditions of if and
// elif and tracking nested blocks. ConfigIfState::handle recognises the block keywords and, where
// the answer matters, passes the condition to evaluate_if_condition. That expands references,
// takes off a leading '!' and has classify_condition sort the text by the kinds of characters in
// it; an evaluator for that class then gives the answer or an error text. The block state is a set
// of bit masks in which the single bit of level marks the current depth, so lines must be handled
// in source order.
const char* skip_condition_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

bool is_blank_or_end(char c) { return c == '\0' || ascii_isspace(static_cast<unsigned char>(c)); }

// Whether text is word (ignoring case), followed only by white space.
bool is_word(const char* text, const char* word) {
    size_t n = strlen(word);
    if (ascii_strnicmp(text, word, n) != 0) return false;
    // Trailing blanks are accepted because expand_condition does not trim a condition without
    // references: "no  " matches no, "none" does not.
    for (const char* p = text + n; *p; ++p)
        if (!ascii_isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Whether text starts with word (ignoring case) followed by a character
// that cannot continue a name.
bool starts_with_word(const char* text, const char* word) {
    size_t n = strlen(word);
    // The character after the word decides: "version>=9" starts with version, while version_x and
    // version2 are longer names and do not.
    return ascii_strnicmp(text, word, n) == 0 && !ascii_isalnum(static_cast<unsigned char>(text[n])) && text[n] != '_';
}

// The word after the keyword at the start of the line, or null when the
// line does not start with it.
const char* after_keyword(const char* line, const char* keyword) {
    size_t n = strlen(keyword);
    // A blank or the end must follow, so a macro called if_x or iffy is not taken for an if. The
    // comparison runs first, so line[n] is read only when the n characters before it matched.
    if (ascii_strnicmp(line, keyword, n) != 0 || !is_blank_or_end(line[n])) return nullptr;
    return skip_condition_blanks(line + n);
}

// Compares this build with the literal after the keyword and turns the order into an answer. text
// must begin with "version", which is skipped by its length. With build 9.4.2 and "version >=
// 9.3.0", direction is 1 and or_equal is true; the numeric comparison sets 9004002 against 9003000
// and gives cmp -1, so -cmp equals direction and the result is true.
bool evaluate_version(const char* text, bool& result, std::string& errtext) {
    const char* p = skip_condition_blanks(text + strlen("version"));
    bool negate = false;
    if (*p == '!') negate = true, ++p;
    // The order the build must have to the literal: -1 older, 1 newer, 0 equal. Without an
    // operator it stays 0, so a bare literal tests for equality.
    int direction = 0;
    if (*p == '<')
        direction = -1, ++p;
    else if (*p == '=')
        direction = 0, ++p;
    else if (*p == '>')
        direction = 1, ++p;
    bool or_equal = false;
    // A second '=' completes <=, >= and ==. In != the '!' is already consumed, so its '=' leaves
    // direction at 0 and negate turns the equality round.
    if (*p == '=') or_equal = true, ++p;
    p = skip_condition_blanks(p);

    const ConfigServices& services = config_services();
    int cmp = 0;
    // The service gets the literal first; when it cannot compare it, the literal is read here as
    // plain numbers. cmp is the literal's order relative to the build, 1 when the literal is
    // newer, hence the minus sign where the answer is formed.
    if (!services.compare_version_text(p, cmp)) {
        int build_major = 0, build_minor = 0, build_sub = 0;
        if (!services.build_version(build_major, build_minor, build_sub)) {
            errtext = "the version of this build is unknown";
            return false;
        }
        const char* q = p;
        if (*q == 'V' || *q == 'v') ++q;
        long numbers[3] = {0, 0, 0};
        int count = 0;
        // Reads up to three numbers separated by dots: "V9.4.2" gives 9, 4 and 2, and "9.4" leaves
        // count at 2.
        while (count < 3 && ascii_isdigit(static_cast<unsigned char>(*q))) {
            char* end = nullptr;
            numbers[count++] = strtol(q, &end, 10);
            q = end;
            if (*q != '.') break;
            ++q;
        }
        // At least two numbers are required. The limit of 999 also keeps the parts apart in the
        // combined value below, where the second and third have three decimal digits each.
        if (count < 2 || numbers[0] < 6 || numbers[0] > 999 || numbers[1] > 999 || numbers[2] > 999) {
            errtext = "the version literal is invalid";
            return false;
        }
        // For a build of 6 or later, a literal without a third number borrows the build's own:
        // build 9.4.2 compares "9.4" as 9.4.2, so "version == 9.4" holds whatever the third number
        // is.
        if (count < 3) numbers[2] = build_major < 6 ? -1 : build_sub;
        long long mine = build_major * 1000000LL + build_minor * 1000LL + build_sub;
        long long theirs = numbers[0] * 1000000LL + numbers[1] * 1000LL + numbers[2];
        cmp = mine > theirs ? -1 : (mine < theirs ? 1 : 0);
    }
    bool answer = (-cmp == direction) || (or_equal && cmp == 0);
    result = negate ? !answer : answer;
    return true;
}

// Answers whether the argument of defined stands for something: a metaknob after "use", a macro
// with a value, or a literal number or boolean. A missing argument gives false, not an error.
bool evaluate_defined(const char* text, bool& result, std::string& errtext, MacroSet& set, MacroEvalContext& ctx) {
    const char* p = skip_condition_blanks(text + strlen("defined"));
    std::string rest(p);
    while (!rest.empty() && ascii_isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
    if (rest.empty()) {
        result = false;
        return true;
    }
    // "use" with nothing after it is not a metaknob test; it falls through and is looked up as a
    // macro of that name.
    const char* arg = after_keyword(rest.c_str(), "use");
    if (arg != nullptr && *arg != '\0') {
        // rest has lost its trailing blanks, so a blank found here lies inside the argument.
        if (strpbrk(arg, " \t\r") != nullptr) {
            errtext = "defined use meta argument with internal spaces will never match";
            return false;
        }
        std::string category(arg), knob;
        // "ROLE:Personal" is split into category ROLE and knob Personal; without a colon the whole
        // argument is the category and knob stays empty.
        size_t colon = category.find(':');
        if (colon != std::string::npos) {
            knob = category.substr(colon + 1);
            category.resize(colon);
        }
        result = metaknob_exists(category.c_str(), knob.c_str());
        return true;
    }
    // Keywords are switched off here, so "defined version" asks about a macro called version.
    switch (classify_condition(rest.c_str(), false)) {
        case CONDITION_NAME: {
            const char* value = macro_lookup(rest.c_str(), set, ctx);
            // A macro that is set to an empty value counts as not defined.
            if (value != nullptr) {
                result = *value != '\0';
            } else {
                // classify_condition knows just true and false as boolean words, so these four
                // arrive as names; they count as defined even when no macro has such a name.
                result = is_word(rest.c_str(), "yes") || is_word(rest.c_str(), "t") || is_word(rest.c_str(), "no") ||
                         is_word(rest.c_str(), "f");
            }
            return true;
        }
        case CONDITION_NUMBER:
        case CONDITION_BOOLEAN_WORD: result = true; return true;
        default: errtext = "defined argument must be param name, boolean, or number"; return false;
    }
}

}  // namespace

namespace {

// What classify_condition has seen in a condition, one bit per kind of
// character; the set of kinds decides what the condition is.
constexpr unsigned kInnerBlank = 0x1;  // white space with more text after it
constexpr unsigned kDigit = 0x2;
constexpr unsigned kLetter = 0x4;       // a letter (an 'e' that cannot be an exponent too)
constexpr unsigned kNameMark = 0x8;     // '_', '/', or a '.' that cannot be in a number
constexpr unsigned kComparison = 0x10;  // < = > !=
constexpr unsigned kSign = 0x20;        // + or - other than an exponent's sign
constexpr unsigned kLogical = 0x40;     // & |
constexpr unsigned kBracket = 0x80;     // ( ) [ ] { }
constexpr unsigned kDollar = 0x100;
constexpr unsigned kColon = 0x200;
// Characters with no kind of their own, such as a quote, a comma or a '!' without '='. None of the
// sets below holds this bit, so one such character makes the condition an expression.
constexpr unsigned kOther = 0x400;
constexpr unsigned kNumberMark = 0x1000;     // a decimal point or an exponent's 'e' within a number
constexpr unsigned kReferenceOpen = 0x2000;  // "$("

// Sets of kinds with one meaning.
constexpr unsigned kNameKinds[] = {kLetter | kDigit, kLetter | kNameMark, kLetter | kNameMark | kDigit,
                                   kNumberMark | kLetter | kDigit, kNumberMark | kLetter | kNameMark | kDigit};
// Words with blanks between them: a keyword and its argument, or an
// expression.
constexpr unsigned kWordsKinds[] = {kInnerBlank | kLetter,
                                    kInnerBlank | kLetter | kDigit,
                                    kInnerBlank | kLetter | kNameMark,
                                    kInnerBlank | kLetter | kNameMark | kDigit,
                                    kInnerBlank | kLetter | kColon,
                                    kInnerBlank | kLetter | kNameMark | kColon,
                                    kInnerBlank | kLetter | kDigit | kNumberMark,
                                    kInnerBlank | kLetter | kNameMark | kDigit | kNumberMark};
// Words and numbers around a comparison. "version >= 8.1.2" yields exactly the second set, its
// dots being number marks; "Memory > 4" yields the first and is an expression because it does not
// start with version.
constexpr unsigned kComparedWordsKinds[] = {kInnerBlank | kLetter | kDigit | kComparison,
                                            kInnerBlank | kLetter | kDigit | kComparison | kNumberMark};

// Compares whole sets, not subsets: a condition with one kind more or less than a listed set does
// not match, so every accepted combination has to be listed.
template <size_t N>
bool kinds_among(unsigned kinds, const unsigned (&set)[N]) {
    for (unsigned member : set) {
        if (kinds == member) return true;
    }
    return false;
}

// The kind of a character that is part of neither a number nor a word.
unsigned condition_mark_kind(unsigned char c, unsigned char next) {
    if (c == '_' || c == '/') return kNameMark;
    if (c == '<' || c == '=' || c == '>' || (c == '!' && next == '=')) return kComparison;
    if (c == '$') return next == '(' ? kDollar | kReferenceOpen : kDollar;
    // A run of blanks counts at its last character, and only when text follows. Trailing blanks
    // add no kind, so "true  " is still a single word.
    if (ascii_isspace(c)) return next != '\0' && !ascii_isspace(next) ? kInnerBlank : 0;
    if (c == '&' || c == '|') return kLogical;
    // strchr would also find a terminating zero in this list; c is never zero, because the loop in
    // classify_condition stops before it.
    if (strchr("()[]{}", c) != nullptr) return kBracket;
    return c == ':' ? kColon : kOther;
}

// The kind of the character at p, given the kinds before it: a '.', an 'e'
// or a sign may belong to a number.
unsigned condition_char_kind(const char* p, const char* start, unsigned kinds) {
    unsigned char c = static_cast<unsigned char>(*p);
    unsigned char next = static_cast<unsigned char>(p[1]);
    if (ascii_isdigit(c)) return kDigit;
    // In "8.1" the '.' has only digits before it and is a number mark; in "MY.Name" it stands
    // between letters and is part of a name.
    if (c == '.') return ((kinds & ~kDigit) == 0 || next == '\0' || ascii_isdigit(next)) ? kNumberMark : kNameMark;
    // In "1e5" only a digit comes before the 'e', which may then be an exponent; in "enabled"
    // nothing comes before it, so it is a letter.
    if (c == 'e' || c == 'E') return (kinds != 0 && (kinds & ~(kNumberMark | kDigit)) == 0) ? kNumberMark : kLetter;
    if (c == '+' || c == '-') {
        // In "1e-5" the sign adds no kind and the text stays a number. In "1.5-2" the kinds so far
        // are the same, but the character before the sign is 5, so the sign counts and the text is
        // an expression.
        bool after_exponent = kinds == (kNumberMark | kDigit) && p > start && (p[-1] == 'e' || p[-1] == 'E');
        return after_exponent ? 0 : kSign;
    }
    if (ascii_isalpha(c)) return kLetter;
    return condition_mark_kind(c, next);
}

// One word of letters: a boolean, a keyword or a name.
int classify_condition_word(const char* start, bool keywords_allowed) {
    if (is_word(start, "true") || is_word(start, "false")) return CONDITION_BOOLEAN_WORD;
    if (keywords_allowed && is_word(start, "version")) return CONDITION_VERSION;
    if (keywords_allowed && is_word(start, "defined")) return CONDITION_DEFINED;
    return CONDITION_NAME;
}

// What the kinds of a condition's characters make of it.
int condition_from_kinds(unsigned kinds, const char* start, bool keywords_allowed) {
    // No kinds at all means nothing but blanks, or a lone '-' that classify_condition has skipped.
    if (kinds == 0) return CONDITION_EMPTY;
    if (kinds == kDigit || kinds == (kNumberMark | kDigit)) return CONDITION_NUMBER;
    if (kinds == kLetter) return classify_condition_word(start, keywords_allowed);
    if (kinds_among(kinds, kNameKinds)) return CONDITION_NAME;
    if (kinds_among(kinds, kWordsKinds)) {
        if (keywords_allowed && starts_with_word(start, "defined")) return CONDITION_DEFINED;
        // A version literal without a comparison ("version 8.1.2") is an
        // equality test, never a complex expression.
        if (keywords_allowed && starts_with_word(start, "version")) return CONDITION_VERSION;
        return CONDITION_EXPRESSION;
    }
    if (kinds_among(kinds, kComparedWordsKinds)) {
        return keywords_allowed && starts_with_word(start, "version") ? CONDITION_VERSION : CONDITION_EXPRESSION;
    }
    // An unexpanded reference: "$(" with only name-like characters around
    // it (its own parentheses included).
    const unsigned reference_kinds = kReferenceOpen | kDollar | kColon | kBracket | kNameMark | kLetter | kDigit;
    // "$(FOO)" passes with its reference, dollar, bracket and letter kinds; a blank inside the
    // text or a comparison adds a kind outside the list and makes it an expression.
    if ((kinds & kReferenceOpen) && (kinds & ~reference_kinds) == 0) return CONDITION_UNEXPANDED;
    return CONDITION_EXPRESSION;
}

}  // namespace

// Collects the kinds in one pass from left to right; the order matters because the kinds so far
// decide what a '.', an 'e' or a sign means. "8.1" gives a digit, a number mark and a digit, a set
// of 0x1002, which is a number.
int classify_condition(const char* text, bool keywords_allowed) {
    const char* start = skip_condition_blanks(text);
    // A leading minus is dropped so that "-5" is a number; counted as a sign it would make an
    // expression.
    if (*start == '-') ++start;
    unsigned kinds = 0;
    for (const char* p = start; *p; ++p) kinds |= condition_char_kind(p, start, kinds);
    return condition_from_kinds(kinds, start, keywords_allowed);
}

namespace {

// --- the steps of evaluate_if_condition

// The condition with its references expanded and trailing blanks dropped;
// false when the expansion fails.
bool expand_condition(const char* text, MacroSet& set, MacroEvalContext& ctx, std::string& expanded) {
    if (strchr(text, '$') == nullptr) {
        expanded = text;
        return true;
    }
    MallocText value(macro_expand(text, set, ctx));
    // errtext is left alone on this path, so handle reports the condition without a reason.
    if (!value) return false;
    expanded = value.get();
    while (!expanded.empty() && ascii_isspace(static_cast<unsigned char>(expanded.back()))) expanded.pop_back();
    return true;
}

// A single name is a condition only as one of the boolean words.
bool evaluate_name_condition(const char* p, bool& answer, std::string& errtext) {
    if (is_word(p, "yes") || is_word(p, "t")) {
        answer = true;
    } else if (is_word(p, "no") || is_word(p, "f")) {
        answer = false;
    } else {
        errtext = "expression is not a conditional";
        return false;
    }
    return true;
}

// A complex condition is an expression evaluated against the context's
// record, when there is one.
bool evaluate_expression_condition(const char* p, bool& answer, std::string& errtext, MacroEvalContext& ctx) {
    // Without a record the condition is an error rather than false, so the parse stops instead of
    // quietly skipping the block.
    if (!ctx.is_context_ex || ctx.ad == nullptr) {
        errtext = "complex conditionals are not supported";
        return false;
    }
    lodax::Value value;
    // A result with no boolean equivalent is refused in the same way as an expression that cannot
    // be evaluated.
    if (!ctx.ad->EvalExpressionText(p, value) || !value.IsBooleanEquivalent(answer)) {
        errtext = "expression is not a conditional";
        return false;
    }
    return true;
}

// The answer of a condition that is not empty and not negated.
bool evaluate_condition_text(const char* p, bool& answer, std::string& errtext, MacroSet& set, MacroEvalContext& ctx) {
    switch (classify_condition(p, true)) {
        // Any number other than zero is true: "0.0" is false, "-1" is true.
        case CONDITION_NUMBER: answer = strtod(p, nullptr) != 0.0; return true;
        case CONDITION_BOOLEAN_WORD: answer = is_word(p, "true"); return true;
        case CONDITION_NAME: return evaluate_name_condition(p, answer, errtext);
        case CONDITION_VERSION: return evaluate_version(p, answer, errtext);
        case CONDITION_DEFINED: return evaluate_defined(p, answer, errtext, set, ctx);
        case CONDITION_EXPRESSION: return evaluate_expression_condition(p, answer, errtext, ctx);
        // Reached by a reference that is still there after expansion, and by a lone '-'.
        default: errtext = "expression is not a conditional"; return false;
    }
}

}  // namespace

// Expansion comes first, so a '!' or a keyword may itself come from a macro. result is written
// only on success.
bool evaluate_if_condition(const char* text, bool& result, std::string& errtext, MacroSet& set, MacroEvalContext& ctx) {
    std::string expanded;
    if (!expand_condition(text, set, ctx, expanded)) return false;
    const char* p = skip_condition_blanks(expanded.c_str());
    bool negate = false;
    // The '!' is taken off before the rest is classified, so it negates everything that follows
    // it, not just the first operand.
    if (*p == '!') {
        negate = true;
        p = skip_condition_blanks(p + 1);
    }
    bool answer = false;
    // A condition that expands to nothing is false without an error, and a lone '!' is therefore
    // true.
    if (*p != '\0' && !evaluate_condition_text(p, answer, errtext, set, ctx)) return false;
    result = negate ? !answer : answer;
    return true;
}

// Returns true when the line was a block statement, even a faulty one, whose error is then in
// errtext; false leaves the line to the caller. For the current level's bit, in_if means that no
// else has come yet, state that the branch is being read, and had_true that a condition in this
// block was true. Level 1 stands for text outside any if.
bool ConfigIfState::handle(const char* line, std::string& errtext, MacroSet& set, MacroEvalContext& ctx) {
    errtext.clear();
    const char* cond = nullptr;
    if ((cond = after_keyword(line, "if")) != nullptr) {
        bool result = false;
        // In a block that is being skipped the condition is not evaluated, so an invalid one there
        // is no error; the if is still pushed so that its endif finds its match.
        if (active() && !evaluate_if_condition(cond, result, errtext, set, ctx)) {
            std::string reason = errtext;
            errtext = std::string(cond) + " is not a valid if condition";
            if (!reason.empty()) errtext += " because " + reason;
            return true;
        }
        // Tested before anything changes: once level's bit is shifted out, no depth would be left
        // to record.
        if ((level << 1) == 0) {
            errtext = "if nesting too deep!";
            return true;
        }
        level <<= 1;
        in_if |= level;
        if (result) {
            state |= level;
            had_true |= level;
        } else {
            // endif leaves the bits of state and had_true behind, so a false if must clear what an
            // earlier block at this depth has set.
            state &= ~level;
            had_true &= ~level;
        }
        return true;
    }
    if ((cond = after_keyword(line, "elif")) != nullptr) {
        bool result = false;
        uint64_t below = level - 1;
        // Evaluates only when no earlier branch was true and all enclosing levels are being read:
        // at level 4, below is 3 and both lower bits must be set. Otherwise result stays false.
        bool evaluate = !(had_true & level) && (state & below) == below;
        if (evaluate && !evaluate_if_condition(cond, result, errtext, set, ctx)) {
            std::string reason = errtext;
            errtext = std::string(cond) + " is not a valid elif condition";
            if (!reason.empty()) errtext += " because " + reason;
            return true;
        }
        if (in_if & level) {
            if (!result || (had_true & level)) {
                state &= ~level;
            } else {
                state |= level;
                had_true |= level;
            }
        } else {
            errtext = level == 1 ? "elif without matching if" : "elif is not allowed after else";
        }
        return true;
    }
    if (after_keyword(line, "else") != nullptr) {
        if (!(in_if & level)) {
            errtext = level == 1 ? "else without matching if" : "else is not allowed after else";
            return true;
        }
        // From here on the missing bit makes a second else, or an elif, an error.
        in_if &= ~level;
        // The else is read only when no condition before it was true. Enclosing levels are not
        // consulted, so inside a skipped block this bit can be set while a lower one is clear;
        // reading state means looking at the lower bits too.
        if (!(state & level) && !(had_true & level)) {
            state |= level;
        } else {
            state &= ~level;
        }
        return true;
    }
    if (after_keyword(line, "endif") != nullptr) {
        in_if &= ~level;
        level >>= 1;
        // The bit is shifted out only by an endif at level 1, where no if is open.
        if (level == 0) {
            *this = ConfigIfState();
            errtext = "endif without matching if";
        }
        return true;
    }
    return false;
}
