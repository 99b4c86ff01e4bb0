// Macro expansion of configuration and submit values: the reference syntax
// ($(NAME), $(NAME:default), $FUNC(...), $$(...)), the scanner that finds
// references, the passes that replace them, and the special functions
// ($ENV, $RANDOM_CHOICE, $RANDOM_INTEGER, $CHOICE, $SUBSTR, $INT, $REAL,
// $STRING, $EVAL, $BASENAME, $DIRNAME, $F).
//
// Two engines share the syntax and the functions: macro_expand (a malloc'd
// copy; a replaced value is scanned again together with the text around
// it) and macro_expand_in_place (edits a std::string and resumes at the
// start of each replacement).  Their few differences in the functions are
// those of the submit digest writer, the in-place engine's one user.
//
// Invariants:
// - Expansion only reads the macro set; it never changes it.
// - Every expansion ends: references nested deeper than
//   MACRO_EXPAND_MAX_DEPTH (a cycle such as A = $(B), B = $(A)), a result
//   growing past MACRO_EXPAND_MAX_BYTES, or scanning work past
//   MACRO_EXPAND_MAX_SCAN fail the expansion.  The bounds hold across the
//   expansions that function arguments start inside an expansion.
// - A failed expansion answers null (false, -1) after reporting once: the
//   message is pushed onto the set's errors when it has an ErrorStack
//   (tagged "Config", or "Submit" in submit mode); without one it is the
//   configured value's fatal error (report_config_fatal_error), which ends
//   a program with the message and which a library host's hook turns into
//   its own error.
// - A user-written format ($INT, $REAL, $STRING) reaches the C formatter
//   only after it was checked to hold exactly one conversion of the kind
//   the function prints, rebuilt with the length modifier of the value
//   passed; anything else is refused.
#ifndef VARKEL_UTILS_CONFIG_MACRO_EXPAND_H
#define VARKEL_UTILS_CONFIG_MACRO_EXPAND_H

#include <cstddef>
#include <string>

#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/strings/attr_name_set.h"

// The bounds every expansion keeps (see the invariants above).
const int MACRO_EXPAND_MAX_DEPTH = 64;
const size_t MACRO_EXPAND_MAX_BYTES = 4u << 20;
const size_t MACRO_EXPAND_MAX_SCAN = 256u << 20;

// The code of the ErrorStack entries an expansion pushes.
const int MACRO_EXPAND_ERROR_CODE = 1;

// Function ids, as the prefix checks answer them.  0 means "not a
// reference of this pass".
enum MacroFunctionId {
    MACRO_FUNC_DOLLAR_DOLLAR = -2,  // $$(...)
    MACRO_FUNC_PLAIN = -1,          // $(NAME[:default])
    MACRO_FUNC_NONE = 0,
    MACRO_FUNC_ENV = 1,
    MACRO_FUNC_RANDOM_CHOICE = 2,
    MACRO_FUNC_RANDOM_INTEGER = 3,
    MACRO_FUNC_CHOICE = 4,
    MACRO_FUNC_SUBSTR = 5,
    MACRO_FUNC_INT = 6,
    MACRO_FUNC_REAL = 7,
    MACRO_FUNC_STRING = 8,
    MACRO_FUNC_EVAL = 9,
    MACRO_FUNC_BASENAME = 10,
    MACRO_FUNC_DIRNAME = 11,
    MACRO_FUNC_F = 12,  // $F followed by option letters
};

// How the text between a reference's parentheses is read.
enum MacroBodyMode {
    MACRO_BODY_ANY = 0,       // everything up to the first ')'
    MACRO_BODY_NAME = 1,      // name chars, then ':' and a default
    MACRO_BODY_ARGUMENT = 2,  // digits, '#', '+', '?', then ':' and anything
    MACRO_BODY_BRACKET = 3,   // "[" ... up to the first "])"
};

// A pass's prefix check.  prefix points at the '$' of a candidate and
// holds prefix_length characters ("$" or "$$" and the function name);
// prefix[prefix_length] is its '('.  Answers the function id and sets the
// body mode, or answers 0 to leave the candidate alone.
using MacroPrefixCheck = int (*)(const char* prefix, int prefix_length, int& body_mode);

// The configuration pass: "$(" plain, $F plus option letters, the special
// functions by their exact names; "$$" prefixes and anything else left.
int config_macro_prefix(const char* prefix, int prefix_length, int& body_mode);
// The metaknob-argument pass: "$(" only, in argument mode.
int metaknob_arg_macro_prefix(const char* prefix, int prefix_length, int& body_mode);
// The double-dollar pass: "$$(" only; bracket mode for "$$([".
int dollar_dollar_macro_prefix(const char* prefix, int prefix_length, int& body_mode);

// Decides, for each complete candidate a pass finds, whether to leave it.
class ConfigMacroBodyCheck {
public:
    virtual ~ConfigMacroBodyCheck() = default;
    // True leaves the reference as it is.
    virtual bool skip(int id, const char* body, int body_length) = 0;
};

// True when the reference is $(DOLLAR) (any case): the escape for a '$'.
bool is_dollar_reference(int id, const char* body, int body_length);

// Leaves only $(DOLLAR).
class NoDollarBody : public ConfigMacroBodyCheck {
public:
    bool skip(int id, const char* body, int body_length) override;
};

// Leaves everything but $(DOLLAR).
class DollarOnlyBody : public ConfigMacroBodyCheck {
public:
    bool skip(int id, const char* body, int body_length) override;
};

// Accepts only plain references whose body starts with a digit (metaknob
// arguments $(1), $(2?), $(0#), $(3:default)) and records what the last
// accepted one says.
class MetaArgOnlyBody : public ConfigMacroBodyCheck {
public:
    bool skip(int id, const char* body, int body_length) override;
    int index = 0;          // the argument number
    bool optional = false;  // '?': the argument may be missing
    bool rest = false;      // '#' or '+': this argument and all after it
    int colon_offset = -1;  // offset of ':' in the body, -1 without a default
};

// Accepts only plain and $F references to name or its bare form (the name
// part, before ':', compared ignoring case).
class SelfOnlyBody : public ConfigMacroBodyCheck {
public:
    SelfOnlyBody(const char* name, const char* bare_name) : name_(name), bare_(bare_name) {}
    bool skip(int id, const char* body, int body_length) override;

private:
    const char* name_;
    const char* bare_;  // null when the name has no bare form
};

// Leaves every special function but $ENV, $(DOLLAR), and plain references
// to the given names; counts what it leaves.
class SkipKnobsBody : public ConfigMacroBodyCheck {
public:
    explicit SkipKnobsBody(const AttrNameSet& names) : names_(names) {}
    bool skip(int id, const char* body, int body_length) override;
    int skipped = 0;

private:
    const AttrNameSet& names_;
};

// Accepts everything.
class DollarDollarBody : public ConfigMacroBodyCheck {
public:
    bool skip(int, const char*, int) override { return false; }
};

// Where the scanner found a reference, as offsets into the text.
struct MacroRefPlace {
    size_t start = 0;  // the '$'
    size_t body = 0;   // the first character after '('
    size_t colon = 0;  // the ':' of a default, or 0 when there is none
    size_t end = 0;    // one past the closing ')'
    int id = 0;
    // Where a rescan must begin for the result to equal a scan from the
    // start of the text once this reference is replaced: the earliest
    // candidate whose reading ran into or past this one (start otherwise).
    size_t rescan_from = 0;
};

// The first reference at or after `from` that the prefix check and the
// body check accept; false when there is none.  length is the text's
// length, and text[length] must be readable (a terminated text or a
// std::string's data); scanned, when given, grows by the number of
// characters examined.
bool find_macro_ref(const char* text, size_t length, size_t from, MacroPrefixCheck prefix_check,
                    ConfigMacroBodyCheck& body_check, MacroRefPlace& place, size_t* scanned = nullptr);

// The same over a terminated C text, cutting it in place: the '$', the '('
// and the closing ')' become NULs, left is the text before the reference,
// function the text after the '$' ("" for a plain reference, "$" for a
// double-dollar one), body the text between the parentheses, right the
// text after.  Answers the id, or 0 when there is none.
int next_macro_ref(MacroPrefixCheck prefix_check, ConfigMacroBodyCheck& body_check, char* text, int start, char*& left,
                   char*& body, char*& right, char*& function);
// The next $$(NAME...) or $$([...]) reference, cut the same way.
bool next_dollar_dollar_ref(char* text, int start, char*& left, char*& body, char*& right);

// The whole expansion of the configuration pass, with $(DOLLAR) turned into
// '$' at the end (those '$' are not scanned again); malloc'd.  Null after a
// reported error.
char* macro_expand(const char* text, MacroSet& set, MacroEvalContext& ctx);

// The replacement of one reference found by the main engine (function and
// body as next_macro_ref cut them; the body may be edited).  to_free
// receives a buffer the caller frees once the result is copied (null when
// there is none).  Null after a reported error.
const char* evaluate_macro_function(const char* function, int id, char* body, char*& to_free, MacroSet& set,
                                    MacroEvalContext& ctx);

// macro_expand_in_place options.
const unsigned MACRO_EXPAND_KEEP_DOLLAR = 0x1;     // leave $(DOLLAR) as it is
const unsigned MACRO_EXPAND_TO_BACKSLASHES = 0x2;  // '/' becomes '\\', see below

// The in-place engine's full expansion.  With MACRO_EXPAND_TO_BACKSLASHES
// every '/' becomes '\\' and, when the text held a doubled separator or a
// '.' before a separator, doubled backslashes after the first character
// are collapsed.  False after a reported error; the text is then unchanged.
bool macro_expand_in_place(std::string& text, unsigned options, MacroSet& set, MacroEvalContext& ctx);

// Expands in place every plain reference whose name is not in names, and
// every $ENV; leaves the rest ($(DOLLAR) included).  Answers how many
// references it left, or -1 after a reported error (the text unchanged).
int macro_expand_skipping(std::string& text, const AttrNameSet& names, MacroSet& set, MacroEvalContext& ctx);

// The text with every '$' written as $(DOLLAR): any expansion gives the
// text back as it was, whatever references it seems to hold.
std::string dollars_escaped(const std::string& text);

// The name other parts of the library use for it.
inline int selective_expand_macro(std::string& text, const AttrNameSet& names, MacroSet& set, MacroEvalContext& ctx) {
    return macro_expand_skipping(text, names, set, ctx);
}

// expand_self_refs is declared with the macro set (macro_set.h).

#endif
