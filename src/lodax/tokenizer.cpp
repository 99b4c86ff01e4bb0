// The Lodax tokenizer: comments, numbers with their factors, names and
// keywords, both quoted-string dialects, and operators.
//
// Invariants: current_char_ is always the character after the last one taken
// into a token (-1 at the end), and mark_offset_ is the number of characters
// taken since the token's Mark().  From a text source those characters stand
// together in the text from mark_text_ on, so Cut() views them there; from
// any other source, while accumulating_, every character read is appended to
// lexeme_, and Cut() leaves exactly the characters of the token there.  Only
// names and numbers are marked and cut: an operator's characters are known
// from its row, and a string's body is gathered apart from the lexeme.
// Character classes are the "C" locale's (the end, -1, reaches them as 255,
// which is in none), and numbers are read in the "C" locale whatever the
// process locale is.
#include "lodax/tokenizer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lodax/c_locale.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/internal/text_scan.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

// A keyword matches a whole name in any letter case; a name holding a NUL
// byte is never one.
template <size_t N>
bool EqualsNoCase(std::string_view a, const char (&b)[N]) {
    return a.size() == N - 1 && ascii_strnicmp(a.data(), b, N - 1) == 0;
}

// The bytes of names: 1 for the letters, 2 for the digits and '_', which
// may follow the first letter; 0 for the rest, NUL and bytes above 0x7f
// among them (the "C" locale's classes).
struct NameBytes {
    unsigned char kind[256] = {};
    constexpr NameBytes() {
        for (int c = 'a'; c <= 'z'; ++c) kind[c] = 1;
        for (int c = 'A'; c <= 'Z'; ++c) kind[c] = 1;
        for (int c = '0'; c <= '9'; ++c) kind[c] = 2;
        kind[static_cast<unsigned char>('_')] = 2;
    }
};

constexpr NameBytes kNameBytes;

inline unsigned char NameByte(const char* p) { return kNameBytes.kind[static_cast<unsigned char>(*p)]; }

// Whether a name of letters only may be one of the keywords below: most
// names are ruled out by their length or first letter without a compare.
bool MayBeKeyword(std::string_view name) {
    if (name.size() < 2 || name.size() > 9) return false;
    switch (name[0] | 0x20) {
        case 't':
        case 'f':
        case 'n':
        case 'u':
        case 'e':
        case 'i': return true;
        default: return false;
    }
}

// The token a name spells: a keyword's (with a boolean's value set in
// token), or LEX_IDENTIFIER, whose text the caller sets.
TokenKind NameKind(std::string_view name, bool letters_only, bool json_mode, TokenInfo& token) {
    if (!letters_only || !MayBeKeyword(name)) return LEX_IDENTIFIER;
    if (EqualsNoCase(name, "true")) {
        token.boolean_value = true;
        return LEX_BOOLEAN_VALUE;
    }
    if (EqualsNoCase(name, "false")) {
        token.boolean_value = false;
        return LEX_BOOLEAN_VALUE;
    }
    if (json_mode ? EqualsNoCase(name, "null") : EqualsNoCase(name, "undefined")) {
        return LEX_UNDEFINED_VALUE;
    }
    if (EqualsNoCase(name, "error")) return LEX_ERROR_VALUE;
    if (EqualsNoCase(name, "is")) return LEX_META_EQUAL;
    if (EqualsNoCase(name, "isnt")) return LEX_META_NOT_EQUAL;
    return LEX_IDENTIFIER;
}

using text_scan::DigitByte;
using text_scan::StringBodyEnd;

using text_scan::NameEnd;

// A plain decimal number from `at` into the token (see ScanPlainNumber).
bool ReadPlainNumber(const char* at, TokenInfo& token, TokenKind& kind, const char*& end) {
    bool real = false;
    int64_t integer = 0;
    double value = 0.0;
    if (!text_scan::ScanPlainNumber(at, real, integer, value, end)) return false;
    if (real) {
        token.real_value = value;
        kind = LEX_REAL_VALUE;
    } else {
        token.integer_value = integer;
        kind = LEX_INTEGER_VALUE;
    }
    return true;
}

// The factor letter that may follow a number in a text at `at`, as
// ReadFactor takes it; where the text goes on.
const char* TakeFactor(const char* at, TokenInfo& token) {
    switch (*at | 0x20) {
        case 'b': token.factor = 1; break;
        case 'k': token.factor = 2; break;
        case 'm': token.factor = 3; break;
        case 'g': token.factor = 4; break;
        case 't': token.factor = 5; break;
        default: return at;
    }
    return at + 1;
}

// A decimal integer of at most 18 digits, optionally negative, read without
// the C library (which is slower, and reads the same digits alike); false
// for any other text, which is left to strtoll: longer ones (which may
// overflow) and those with a leading 0 (octal or hexadecimal in radix 0).
bool ShortDecimal(std::string_view text, int64_t& value) {
    size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    const size_t digits = text.size() - i;
    if (digits == 0 || digits > 18 || (digits > 1 && text[i] == '0')) return false;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const unsigned d = static_cast<unsigned char>(text[i]) - '0';
        if (d > 9) return false;
        magnitude = magnitude * 10 + d;
    }
    value = text[0] == '-' ? -magnitude : magnitude;
    return true;
}

// A number's characters as the C library's readers want them, ended by a
// NUL: in the caller's buffer when they fit (every number but a freak one).
const char* NulTerminated(std::string_view text, char (&buffer)[64], std::string& spill) {
    if (text.size() < sizeof buffer) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return buffer;
    }
    spill.assign(text);
    return spill.c_str();
}

const char* const kTokenNames[] = {
    "LEX_TOKEN_ERROR",   "LEX_END_OF_INPUT", "LEX_TOKEN_TOO_LONG",  "LEX_INTEGER_VALUE",  "LEX_REAL_VALUE",
    "LEX_BOOLEAN_VALUE", "LEX_STRING_VALUE", "LEX_UNDEFINED_VALUE", "LEX_ERROR_VALUE",    "LEX_IDENTIFIER",
    "LEX_SELECTION",     "LEX_MULTIPLY",     "LEX_DIVIDE",          "LEX_MODULUS",        "LEX_PLUS",
    "LEX_MINUS",         "LEX_BITWISE_AND",  "LEX_BITWISE_OR",      "LEX_BITWISE_NOT",    "LEX_BITWISE_XOR",
    "LEX_LEFT_SHIFT",    "LEX_RIGHT_SHIFT",  "LEX_URIGHT_SHIFT",    "LEX_LOGICAL_AND",    "LEX_LOGICAL_OR",
    "LEX_LOGICAL_NOT",   "LEX_LESS_THAN",    "LEX_LESS_OR_EQUAL",   "LEX_GREATER_THAN",   "LEX_GREATER_OR_EQUAL",
    "LEX_EQUAL",         "LEX_NOT_EQUAL",    "LEX_META_EQUAL",      "LEX_META_NOT_EQUAL", "LEX_BOUND_TO",
    "LEX_QMARK",         "LEX_COLON",        "LEX_COMMA",           "LEX_SEMICOLON",      "LEX_OPEN_BOX",
    "LEX_CLOSE_BOX",     "LEX_OPEN_PAREN",   "LEX_CLOSE_PAREN",     "LEX_OPEN_BRACE",     "LEX_CLOSE_BRACE",
    "LEX_BACKSLASH",
};

// The operators, each spelled by one to three characters.  Every prefix of
// a row is a row too, except "=!" (see ReadOperator); "=?" is a row that
// means an error, so "=?" not followed by '=' is one error token.
// The length is kept in the row: the rows are searched for every operator
// read, and measuring them each time was a fifth of parsing.
struct OperatorRow {
    const char* text;
    size_t length;
    TokenKind kind;
};

#define ROW(text, kind) \
    { text, sizeof(text) - 1, kind }

constexpr OperatorRow kOperators[] = {
    ROW("%", LEX_MODULUS),        ROW("*", LEX_MULTIPLY),          ROW("+", LEX_PLUS),
    ROW("-", LEX_MINUS),          ROW(".", LEX_SELECTION),         ROW("/", LEX_DIVIDE),
    ROW(":", LEX_COLON),          ROW(";", LEX_SEMICOLON),         ROW(",", LEX_COMMA),
    ROW("?", LEX_QMARK),          ROW("^", LEX_BITWISE_XOR),       ROW("~", LEX_BITWISE_NOT),
    ROW("(", LEX_OPEN_PAREN),     ROW(")", LEX_CLOSE_PAREN),       ROW("[", LEX_OPEN_BOX),
    ROW("]", LEX_CLOSE_BOX),      ROW("{", LEX_OPEN_BRACE),        ROW("}", LEX_CLOSE_BRACE),
    ROW("!", LEX_LOGICAL_NOT),    ROW("!=", LEX_NOT_EQUAL),        ROW("&", LEX_BITWISE_AND),
    ROW("&&", LEX_LOGICAL_AND),   ROW("|", LEX_BITWISE_OR),        ROW("||", LEX_LOGICAL_OR),
    ROW("<", LEX_LESS_THAN),      ROW("<=", LEX_LESS_OR_EQUAL),    ROW("<<", LEX_LEFT_SHIFT),
    ROW(">", LEX_GREATER_THAN),   ROW(">=", LEX_GREATER_OR_EQUAL), ROW(">>", LEX_RIGHT_SHIFT),
    ROW(">>>", LEX_URIGHT_SHIFT), ROW("=", LEX_BOUND_TO),          ROW("==", LEX_EQUAL),
    ROW("=?", LEX_TOKEN_ERROR),   ROW("=?=", LEX_META_EQUAL),      ROW("=!=", LEX_META_NOT_EQUAL),
};

#undef ROW

const size_t kLongestOperator = 3;
constexpr size_t kOperatorRows = sizeof kOperators / sizeof *kOperators;

// The rows each first character may begin, as a span of the table: the
// searches below run for every operator read and look at those rows only
// (at most four) instead of all of them.  A span covers every row of its
// character whatever the table's order; rows of other characters inside
// it are skipped by the first-character test.
struct RowSpan {
    unsigned char begin = 0;
    unsigned char end = 0;
};

// Beside the spans, for each first character: the row it spells alone
// (-1 for none), and the second characters of the longer rows it begins
// (NUL-padded), so the usual operator is settled with two table reads.
struct RowSpans {
    RowSpan by_first[256] = {};
    signed char single_row[256] = {};
    char seconds[256][4] = {};
    constexpr RowSpans() {
        for (int c = 0; c < 256; ++c) single_row[c] = -1;
        for (size_t i = kOperatorRows; i-- > 0;) {
            const unsigned char first = static_cast<unsigned char>(kOperators[i].text[0]);
            RowSpan& span = by_first[first];
            if (span.end == 0) span.end = static_cast<unsigned char>(i + 1);
            span.begin = static_cast<unsigned char>(i);
            if (kOperators[i].length == 1) {
                single_row[first] = static_cast<signed char>(i);
                continue;
            }
            char* second = seconds[first];
            for (int k = 0; k < 4; ++k) {
                if (second[k] == kOperators[i].text[1]) break;
                if (second[k] == '\0') {
                    second[k] = kOperators[i].text[1];
                    break;
                }
            }
        }
    }
};

// Made by the compiler, so a parse during static initialisation finds it.
constexpr RowSpans kRowSpans;

// The row spelled by exactly the first `length` characters of text.
const OperatorRow* FindOperator(const char* text, size_t length) {
    const RowSpan& span = kRowSpans.by_first[static_cast<unsigned char>(text[0])];
    for (size_t i = span.begin; i < span.end; ++i) {
        const OperatorRow& row = kOperators[i];
        if (row.length == length && row.text[0] == text[0] && std::memcmp(row.text, text, length) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// Whether some row of `length` characters begins with the first `prefix`
// characters of text.
bool OperatorBeginsWith(const char* text, size_t prefix, size_t length) {
    const RowSpan& span = kRowSpans.by_first[static_cast<unsigned char>(text[0])];
    for (size_t i = span.begin; i < span.end; ++i) {
        const OperatorRow& row = kOperators[i];
        if (row.length == length && row.text[0] == text[0] && std::memcmp(row.text, text, prefix) == 0) {
            return true;
        }
    }
    return false;
}

// Whether some row of two or more characters that begins with `first`
// has `second` as its second character.  Where none has, the longest row
// the input spells is the single character: both steps of the search in
// ReadOperator would find nothing.
bool SecondCharContinues(unsigned char first, int second) {
    if (second <= 0) return false;
    const char* seconds = kRowSpans.seconds[first];
    for (int k = 0; k < 4 && seconds[k] != '\0'; ++k) {
        if (static_cast<unsigned char>(seconds[k]) == second) return true;
    }
    return false;
}

// The row of two characters that a text at `p` spells, where ReadOperator
// would take those two and stop (no row of three goes on from them); null
// otherwise, and for the pair that spells an error.
const OperatorRow* TwoCharacterOperator(const char* p) {
    const unsigned char first = static_cast<unsigned char>(*p);
    if (kRowSpans.single_row[first] < 0 || !SecondCharContinues(first, static_cast<unsigned char>(p[1]))) {
        return nullptr;
    }
    const OperatorRow* row = FindOperator(p, 2);
    if (!row || row->kind == LEX_TOKEN_ERROR || FindOperator(p, 3)) return nullptr;
    return row;
}

bool IsDigit(int c) { return c >= 0 && ascii_isdigit(static_cast<unsigned char>(c)); }

// A token as a new one is, keeping the storage of its text for reuse.
void Clear(TokenInfo& token) {
    token.kind = LEX_TOKEN_ERROR;
    token.factor = 0;
    token.integer_value = 0;
    token.real_value = 0.0;
    token.boolean_value = false;
    token.expression_form = false;
    token.text.clear();
    token.view = nullptr;
    token.view_size = 0;
}

// After one of these tokens a '-' is the operator; otherwise it may start a
// signed number.
bool EndsOperand(TokenKind kind) {
    if (IsLiteralToken(kind)) return true;
    switch (kind) {
        case LEX_IDENTIFIER:
        case LEX_SELECTION:
        case LEX_CLOSE_BOX:
        case LEX_CLOSE_PAREN:
        case LEX_CLOSE_BRACE:
        case LEX_BACKSLASH: return true;
        default: return false;
    }
}

// The operator a text spells at `p` where its first one or two characters
// settle it (a '-' by the token before it too, `before`), with where the
// text goes on in `end`; false for every other (a number's sign or
// fraction, a comment, a longer operator, an error), which ReadNumber and
// ReadOperator take apart.
bool TextOperator(const char* p, TokenKind before, TokenKind& kind, const char*& end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const RowSpan& span = kRowSpans.by_first[c];
    end = p + 1;
    if (c == '.' && (NameByte(p + 1) == 1 || p[1] == '_')) {
        kind = LEX_SELECTION;  // the dot of «a.b», which no number's dot is
    } else if (c == '-' && EndsOperand(before)) {
        kind = LEX_MINUS;
    } else if (c == '-' || c == '.' || c == '/') {
        return false;
    } else if (const OperatorRow* pair = TwoCharacterOperator(p)) {
        kind = pair->kind;
        end = p + 2;
    } else if (span.end == span.begin + 1 && kOperators[span.begin].length == 1) {
        kind = kOperators[span.begin].kind;  // a separator that begins no longer operator
    } else if (kRowSpans.single_row[c] >= 0 && !SecondCharContinues(c, static_cast<unsigned char>(p[1]))) {
        kind = kOperators[kRowSpans.single_row[c]].kind;  // one character the next does not continue
    } else {
        return false;
    }
    return true;
}

// A string at `p` (its opening quote) without escapes that no adjacent
// literal continues: where its body ends, at the closing quote, with where
// the text goes on after the blanks that follow in `next`; null for every
// other string, which ReadString takes.
const char* PlainStringBody(const char* p, const char*& next) {
    const char* close = StringBodyEnd(p + 1);
    if (*close != '"') return nullptr;
    const char* after = close + 1;
    while (ascii_isspace(static_cast<unsigned char>(*after))) ++after;
    if (*after == '"') return nullptr;
    next = after;
    return close;
}

}  // namespace

const char* Tokenizer::TokenName(int32_t kind) {
    if (kind < 0 || kind >= static_cast<int32_t>(sizeof kTokenNames / sizeof *kTokenNames)) return "** Unknown **";
    return kTokenNames[kind];
}

bool Tokenizer::Initialize(LexerSource* source) {
    source_ = source;
    source_kind_ = dynamic_cast<CharLexerSource*>(source)     ? kCharSource
                   : dynamic_cast<StringLexerSource*>(source) ? kStringSource
                                                              : kOtherSource;
    Reinitialize();
    initialized_ = true;
    return true;
}

bool Tokenizer::Reinitialize() {
    current_char_ = source_ ? SourceChar() : -1;
    token_text_ = nullptr;
    lexeme_.clear();
    if (current_char_ != -1) lexeme_.push_back(static_cast<char>(current_char_));
    mark_offset_ = 0;
    accumulating_ = false;
    stepped_back_ = false;
    token_pending_ = true;
    return true;
}

int Tokenizer::SourcePosition() const {
    if (!source_) return -1;
    int position = source_->Position();
    if (position < 0) return -1;
    // The source stands one past the character looked at.
    if (current_char_ != -1 && !stepped_back_ && position > 0) --position;
    return position;
}

void Tokenizer::StepSourceBack() {
    if (!source_ || source_->PreviousChar() == -1) return;
    source_->PushBackChar();
    stepped_back_ = true;
}

bool Tokenizer::SetJsonMode(bool on) {
    bool previous = json_mode_;
    json_mode_ = on;
    old_syntax_mode_ = false;
    return previous;
}

bool Tokenizer::SetOldSyntaxMode(bool on) {
    bool previous = old_syntax_mode_;
    old_syntax_mode_ = on;
    json_mode_ = false;
    return previous;
}

// ------------------------------------------------------- character handling

inline int Tokenizer::SourceChar() {
    switch (source_kind_) {
        case kCharSource: return static_cast<CharLexerSource*>(source_)->NextChar();
        case kStringSource: return static_cast<StringLexerSource*>(source_)->NextChar();
        default: return source_->NextChar();
    }
}

// Where current_char_ stands in a text source's text; null for other
// sources and for a text source without text.
inline const char* Tokenizer::TextAtCurrentChar() const {
    const char* here = nullptr;
    if (source_kind_ == kCharSource) {
        here = static_cast<const CharLexerSource*>(source_)->Here();
    } else if (source_kind_ == kStringSource) {
        here = static_cast<const StringLexerSource*>(source_)->Here();
    }
    // A source that delivered a character stands one past it; at the end it
    // has not moved.
    return (here && current_char_ != -1) ? here - 1 : here;
}

// From a text source: takes the characters from current_char_ (at `at`)
// up to `to`, after it, whose character becomes current_char_ (-1 at the
// text's end), as Wind would one at a time.
inline void Tokenizer::MoveInText(const char* at, const char* to) {
    const size_t count = static_cast<size_t>(to - at) - 1;
    if (count > 0) {
        if (source_kind_ == kCharSource) {
            static_cast<CharLexerSource*>(source_)->Take(count);
        } else {
            static_cast<StringLexerSource*>(source_)->Take(count);
        }
    }
    current_char_ = SourceChar();
}

inline void Tokenizer::Mark() {
    mark_offset_ = 0;
    if (source_kind_ != kOtherSource) {
        mark_text_ = TextAtCurrentChar();
        accumulating_ = false;
        return;
    }
    lexeme_.clear();
    if (current_char_ != -1) lexeme_.push_back(static_cast<char>(current_char_));
    accumulating_ = true;
}

inline void Tokenizer::Wind() {
    if (current_char_ == -1) return;
    current_char_ = SourceChar();
    ++mark_offset_;
    if (accumulating_ && current_char_ != -1) lexeme_.push_back(static_cast<char>(current_char_));
}

// Winds while pred holds for current_char_ (which may be -1), appending
// each character passed to copy when there is one.  From a text source the
// run is found in the text and taken at once; what the source, lexeme_ and
// mark_offset_ hold afterwards is what Wind one character at a time leaves.
// pred must be false for -1 and for NUL, which end a text.
template <typename Pred>
inline void Tokenizer::WindWhile(Pred pred, std::string* copy) {
    while (pred(current_char_)) {
        const char* ahead = nullptr;
        size_t available = 0;
        if (source_kind_ == kCharSource) {
            ahead = static_cast<CharLexerSource*>(source_)->Ahead(available);
        } else if (source_kind_ == kStringSource) {
            ahead = static_cast<StringLexerSource*>(source_)->Ahead(available);
        }
        size_t n = 0;
        while (n < available && pred(static_cast<unsigned char>(ahead[n]))) ++n;
        if (copy) {
            copy->push_back(static_cast<char>(current_char_));
            copy->append(ahead, n);
        }
        if (n > 0) {
            if (accumulating_) lexeme_.append(ahead, n);
            mark_offset_ += static_cast<int>(n);
            current_char_ = static_cast<unsigned char>(ahead[n - 1]);
            if (source_kind_ == kCharSource) {
                static_cast<CharLexerSource*>(source_)->Take(n);
            } else {
                static_cast<StringLexerSource*>(source_)->Take(n);
            }
        }
        Wind();
    }
}

inline void Tokenizer::Cut() {
    accumulating_ = false;
    if (source_kind_ != kOtherSource) {
        lexeme_view_ = mark_text_ ? std::string_view(mark_text_, mark_offset_) : std::string_view();
        return;
    }
    if (mark_offset_ >= 0 && static_cast<size_t>(mark_offset_) < lexeme_.size()) lexeme_.resize(mark_offset_);
    lexeme_view_ = lexeme_;
}

// The name just cut into the token: a view of a text source's text, or a
// copy of the characters read from any other source.
inline void Tokenizer::SetTokenText(TokenInfo& token) const {
    if (source_kind_ != kOtherSource && !lexeme_view_.empty()) {
        token.view = lexeme_view_.data();
        token.view_size = lexeme_view_.size();
    } else {
        token.text.assign(lexeme_view_);
    }
}

// The character after current_char_, left in the source.  Stepping back is
// skipped at the end of input: a text source that did not move would
// otherwise step back onto a character already taken.
int Tokenizer::PeekSourceChar() {
    int c = SourceChar();
    if (c != -1) source_->PushBackChar();
    return c;
}

// ------------------------------------------------------------- token access

TokenKind Tokenizer::PeekTokenSlow(TokenInfo* token) {
    if (token_pending_) {
        token_pending_ = false;
        return ReadToken(token, true);
    }
    if (token) *token = current_token_;
    return current_kind_;
}

TokenKind Tokenizer::ConsumeTokenSlow(TokenInfo* token) {
    TokenKind kind;
    if (token_pending_) {
        // A token consumed as it is read is never handed out again: only its
        // kind is kept, for the '-' rule.
        kind = ReadToken(token, false);
    } else {
        // Nothing hands out the remembered token after this, so its text moves.
        if (token) *token = std::move(current_token_);
        kind = current_kind_;
    }
    token_pending_ = true;
    return kind;
}

TokenKind Tokenizer::ReadToken(TokenInfo* out, bool keep) {
    // Tokens that are settled before a token record is filled (the divide
    // operator, the end of input, an unclosed comment) leave the caller's
    // record as it was; their kind is still remembered for the '-' rule.
    auto early = [this](TokenKind kind) {
        current_kind_ = kind;
        current_token_.kind = kind;
        token_text_ = nullptr;
        return kind;
    };
    if (stepped_back_) {
        // The character given back is read once, here, rather than taken both
        // from current_char_ and again from the source.
        stepped_back_ = false;
        current_char_ = SourceChar();
    }
    // Where current_char_ stands in a text source's text, for the readers.
    const char* at = nullptr;
    if (source_kind_ != kOtherSource) {
        at = TextAtCurrentChar();
        if (at && ReadTextToken(at, out, keep)) return current_kind_;
    }
    for (;;) {
        at = TextAtCurrentChar();
        if (at) {
            // Blanks are passed over in the text, at the latest to its NUL.
            if (ascii_isspace(static_cast<unsigned char>(*at))) {
                const char* to = at + 1;
                while (ascii_isspace(static_cast<unsigned char>(*to))) ++to;
                MoveInText(at, to);
                at = to;
            }
        } else {
            WindWhile([](int c) { return c >= 0 && ascii_isspace(static_cast<unsigned char>(c)); });
        }
        if (current_char_ != '/') break;
        Wind();
        if (current_char_ == '/') {
            while (current_char_ != '\n' && current_char_ != -1 && current_char_ != 0) Wind();
            continue;
        }
        if (current_char_ == '*') {
            Wind();
            int before = '\n';  // so that "/*/" does not close the comment
            while (current_char_ != -1 && current_char_ != 0 && !(before == '*' && current_char_ == '/')) {
                before = current_char_;
                Wind();
            }
            if (current_char_ == -1) return early(LEX_TOKEN_ERROR);
            Wind();
            continue;
        }
        return early(LEX_DIVIDE);
    }
    if (current_char_ == -1 || current_char_ == 0) return early(LEX_END_OF_INPUT);
    token_text_ = at;

    // The token is read straight into where it goes: the caller's record
    // when it is consumed as it is read, the remembered one otherwise.
    TokenInfo& token = (keep || !out) ? current_token_ : *out;
    Clear(token);
    int c = current_char_;
    if (c == '-' && EndsOperand(current_kind_)) {
        token.kind = ReadOperator();
    } else if (ascii_isdigit(c) || c == '.' || c == '-') {
        token.kind = ReadNumber(token, at);
    } else if (ascii_isalpha(c) || c == '_') {
        token.kind = ReadName(token, at);
    } else if (c == '"' || c == '\'') {
        token.kind = old_syntax_mode_ ? ReadOldString(c, token) : ReadString(c, token, at);
    } else {
        token.kind = ReadOperator();
    }
    current_kind_ = token.kind;
    if (keep && out) {
        *out = current_token_;
    } else if (!keep && out) {
        current_token_.kind = token.kind;
    }
    return current_kind_;
}

// ------------------------------------------------------------------ readers

inline void Tokenizer::StandAt(const char* at) {
    current_char_ = *at != '\0' ? static_cast<unsigned char>(*at) : -1;
    if (source_kind_ == kCharSource) {
        static_cast<CharLexerSource*>(source_)->ResumeAfter(at);
    } else {
        static_cast<StringLexerSource*>(source_)->ResumeAfter(at);
    }
}

bool Tokenizer::ReadPlainValue(const char* p, TokenInfo& literal, const char*& end) const {
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '=' || SecondCharContinues('=', static_cast<unsigned char>(p[1]))) return false;
    ++p;
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    Clear(literal);
    TokenKind kind = LEX_TOKEN_ERROR;
    if (*p == '"') {
        if (old_syntax_mode_) return false;
        const char* start = p + 1;
        const size_t length = static_cast<size_t>(StringBodyEnd(start) - start);
        if (start[length] != '"') return false;
        literal.view = start;
        literal.view_size = length;
        kind = LEX_STRING_VALUE;
        end = start + length + 1;
    } else if (DigitByte(p)) {
        if (!ReadPlainNumber(p, literal, kind, end)) return false;
        if (!json_mode_) end = TakeFactor(end, literal);
    } else if (NameByte(p) == 1) {
        bool letters_only = true;
        const char* to = NameEnd(p, letters_only);
        if (!letters_only) return false;
        kind = NameKind(std::string_view(p, static_cast<size_t>(to - p)), true, json_mode_, literal);
        if (!IsLiteralToken(kind)) return false;
        end = to;
    } else {
        return false;
    }
    while (ascii_isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != ';' && *end != ']') return false;
    literal.kind = kind;
    return true;
}

const char* Tokenizer::PendingText() const {
    if (!token_pending_ || stepped_back_ || json_mode_ || source_kind_ == kOtherSource) {
        return nullptr;
    }
    return TextAtCurrentChar();
}

void Tokenizer::ReadAheadSeparator(const char* end) {
    Clear(current_token_);
    current_kind_ = *end == ';' ? LEX_SEMICOLON : LEX_CLOSE_BOX;
    current_token_.kind = current_kind_;
    token_text_ = end;
    token_pending_ = false;
    accumulating_ = false;
    StandAt(end + 1);
}

bool Tokenizer::TakePlainAttribute(std::string_view& name, TokenInfo& literal) {
    if (token_pending_ || current_kind_ != LEX_IDENTIFIER || !current_token_.view || current_token_.view_size == 0 ||
        stepped_back_ || source_kind_ == kOtherSource) {
        return false;
    }
    const char* p = TextAtCurrentChar();
    const char* end = nullptr;
    if (!p || !ReadPlainValue(p, literal, end)) return false;
    name = std::string_view(current_token_.view, current_token_.view_size);
    ReadAheadSeparator(end);
    return true;
}

const char* Tokenizer::NextPlainText() const {
    if (token_pending_ || current_kind_ != LEX_SEMICOLON || stepped_back_ || source_kind_ == kOtherSource) {
        return nullptr;
    }
    return TextAtCurrentChar();
}

bool Tokenizer::PlainAttributeAt(const char* p, std::string_view& name, TokenInfo& literal, const char*& end) const {
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    if (NameByte(p) != 1 && *p != '_') return false;
    bool letters_only = true;
    const char* to = NameEnd(p, letters_only);
    const std::string_view spelled(p, static_cast<size_t>(to - p));
    // A keyword sets no more than a boolean in the token it is given.
    if (letters_only && NameKind(spelled, true, json_mode_, literal) != LEX_IDENTIFIER) return false;
    const char* separator = nullptr;
    if (!ReadPlainValue(to, literal, separator)) return false;
    name = spelled;
    end = separator;
    return true;
}

bool Tokenizer::ReadTextToken(const char* at, TokenInfo* out, bool keep) {
    const char* p = at;
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    const unsigned char c = static_cast<unsigned char>(*p);
    const char* end = nullptr;
    TokenKind kind = LEX_TOKEN_ERROR;
    TokenInfo& token = (keep || !out) ? current_token_ : *out;
    if (NameByte(p) == 1 || c == '_') {
        bool letters_only = true;
        const char* to = NameEnd(p, letters_only);
        const std::string_view name(p, static_cast<size_t>(to - p));
        Clear(token);
        kind = NameKind(name, letters_only, json_mode_, token);
        if (kind == LEX_IDENTIFIER) {
            token.view = p;
            token.view_size = name.size();
        }
        end = to;
    } else if (DigitByte(p)) {
        Clear(token);
        if (!ReadPlainNumber(p, token, kind, end)) {
            StandAt(p);
            return false;
        }
        if (!json_mode_) end = TakeFactor(end, token);
    } else if (c == '"' && !old_syntax_mode_) {
        const char* close = PlainStringBody(p, end);
        if (!close) {
            StandAt(p);
            return false;
        }
        Clear(token);
        token.view = p + 1;
        token.view_size = static_cast<size_t>(close - (p + 1));
        kind = LEX_STRING_VALUE;
    } else if (TextOperator(p, current_kind_, kind, end)) {
        Clear(token);
    } else {
        StandAt(p);
        return false;
    }
    accumulating_ = false;
    StandAt(end);
    token_text_ = p;
    token.kind = kind;
    current_kind_ = kind;
    if (keep && out) {
        *out = current_token_;
    } else if (!keep && out) {
        current_token_.kind = kind;
    }
    return true;
}

TokenKind Tokenizer::ReadOperator() {
    // The operator is the longest row that the input spells.  A row is reached
    // one character at a time through the rows it extends, or two at a time
    // where the character between spells no row ("=!=": "=!" alone is '='
    // then '!', as in "a =!b").  A character that starts no row is an error
    // token by itself.
    // Most operators read are separators that begin no longer row (';',
    // ',', brackets): they are taken without the search for a longer one.
    const RowSpan& span = kRowSpans.by_first[static_cast<unsigned char>(current_char_)];
    // An operator's characters are known from its row, so none of them is
    // kept as a lexeme.
    if (span.end == span.begin + 1 && kOperators[span.begin].length == 1) {
        Wind();
        return kOperators[span.begin].kind;
    }
    char text[kLongestOperator + 1] = {static_cast<char>(current_char_)};  // room for one more
    size_t length = 1;
    const int single = kRowSpans.single_row[static_cast<unsigned char>(current_char_)];
    const OperatorRow* row = single < 0 ? nullptr : &kOperators[single];
    Wind();
    // The assignment in every attribute, and most comparisons, stand before
    // a blank or an operand.
    if (row && !SecondCharContinues(static_cast<unsigned char>(text[0]), current_char_)) {
        return row->kind;
    }
    while (row && current_char_ > 0) {
        // One character more, or two where only the pair spells a longer row.
        // No row is longer than text can hold, so neither step writes past it.
        text[length] = static_cast<char>(current_char_);
        size_t step = 1;
        const OperatorRow* longer = FindOperator(text, length + 1);
        if (!longer && OperatorBeginsWith(text, length + 1, length + 2)) {
            text[length + 1] = static_cast<char>(PeekSourceChar());
            step = 2;
            longer = FindOperator(text, length + 2);
        }
        if (!longer) break;
        for (size_t i = 0; i < step; ++i) Wind();
        length += step;
        row = longer;
    }
    return row ? row->kind : LEX_TOKEN_ERROR;
}

TokenKind Tokenizer::ReadName(TokenInfo& token, const char* at) {
    // A name of letters only may be a keyword; a digit or '_' makes it a
    // plain name.
    bool letters_only = true;
    if (at) {
        // Found in the text at once: it ends at the first byte that is no name
        // character, at the latest at the NUL that ends the text.
        const char* to = NameEnd(at, letters_only);
        MoveInText(at, to);
        lexeme_view_ = std::string_view(at, static_cast<size_t>(to - at));
    } else {
        Mark();
        WindWhile([](int c) { return c >= 0 && ascii_isalpha(static_cast<unsigned char>(c)); });
        if (ascii_isdigit(current_char_) || current_char_ == '_') {
            letters_only = false;
            WindWhile([](int c) { return c >= 0 && (ascii_isalnum(static_cast<unsigned char>(c)) || c == '_'); });
        }
        Cut();
    }
    const TokenKind kind = NameKind(lexeme_view_, letters_only, json_mode_, token);
    if (kind == LEX_IDENTIFIER) SetTokenText(token);
    return kind;
}

TokenKind Tokenizer::ReadNumber(TokenInfo& token, const char* at) {
    // In a text, a decimal integer of at most 18 digits without a leading 0
    // (nearly every number) is read in place; the rest, and every number
    // that goes on with a fraction, an exponent or a radix, take the
    // character-wise path below.
    if (at) {
        const char* digits = at + (*at == '-' ? 1 : 0);
        const char* end = digits;
        while (ascii_isdigit(static_cast<unsigned char>(*end))) ++end;
        const size_t count = static_cast<size_t>(end - digits);
        if (count > 0 && count <= 18 && (count == 1 || *digits != '0') && *end != '.' && *end != 'e' && *end != 'E' &&
            !(*digits == '0' && (*end == 'x' || *end == 'X'))) {
            int64_t magnitude = 0;
            for (const char* d = digits; d < end; ++d) magnitude = magnitude * 10 + (*d - '0');
            token.integer_value = digits == at ? magnitude : -magnitude;
            accumulating_ = false;
            MoveInText(at, end);
            lexeme_view_ = std::string_view(at, static_cast<size_t>(end - at));
            ReadFactor(token);
            return LEX_INTEGER_VALUE;
        }
    }
    enum { kNone, kInteger, kReal } kind = kNone;
    int c = current_char_;
    Mark();
    Wind();
    bool leading_dot_after_minus = false;
    if (c == '-') {
        if (ascii_isdigit(current_char_)) {
            c = current_char_;
            Wind();
        } else if (current_char_ == '.' && ascii_isdigit(PeekSourceChar())) {
            leading_dot_after_minus = true;
        } else {
            Cut();
            return LEX_MINUS;
        }
    }
    if (leading_dot_after_minus) {
        kind = kNone;
    } else if (c == '0' && (current_char_ == 'x' || current_char_ == 'X')) {
        Wind();
        if (!ascii_isxdigit(current_char_)) {
            Cut();
            return LEX_TOKEN_ERROR;
        }
        while (ascii_isxdigit(current_char_)) Wind();
        kind = kInteger;
    } else if (c == '0') {
        kind = kInteger;
        while (ascii_isdigit(current_char_)) {
            if (current_char_ == '8' || current_char_ == '9') kind = kReal;
            Wind();
        }
        if (current_char_ == '.' || current_char_ == 'e' || current_char_ == 'E') {
            kind = kReal;
        } else if (kind == kReal) {
            Cut();
            return LEX_TOKEN_ERROR;  // an octal-looking number with 8 or 9
        }
    } else if (ascii_isdigit(c)) {
        WindWhile(IsDigit);
        kind = (current_char_ == '.' || current_char_ == 'e' || current_char_ == 'E') ? kReal : kInteger;
    }

    // Fraction.
    if (c == '.' || current_char_ == '.') {
        if (current_char_ == '.') Wind();
        if (ascii_isdigit(current_char_)) {
            WindWhile(IsDigit);
            kind = kReal;
        } else {
            Cut();
            return kind == kNone ? LEX_SELECTION : LEX_TOKEN_ERROR;
        }
    }

    TokenKind result;
    char buffer[64];
    std::string spill;
    if (kind == kReal) {
        if (current_char_ == 'e' || current_char_ == 'E') {
            Wind();
            if (current_char_ == '+' || current_char_ == '-') Wind();
            if (!ascii_isdigit(current_char_)) {
                Cut();
                return LEX_TOKEN_ERROR;
            }
            WindWhile(IsDigit);
        }
        Cut();
        token.real_value = StrToDoubleC(NulTerminated(lexeme_view_, buffer, spill), nullptr);
        result = LEX_REAL_VALUE;
    } else {
        Cut();
        int radix = 0;
        if (json_mode_ || OldRecordSemantics()) {
            radix = 10;
            if (lexeme_view_.size() > 1 && lexeme_view_[0] == '0') return LEX_TOKEN_ERROR;
        }
        if (!ShortDecimal(lexeme_view_, token.integer_value)) {
            token.integer_value = std::strtoll(NulTerminated(lexeme_view_, buffer, spill), nullptr, radix);
        }
        result = LEX_INTEGER_VALUE;
    }

    ReadFactor(token);
    return result;
}

// A number's factor letter, after its digits (none in JSON mode).
void Tokenizer::ReadFactor(TokenInfo& token) {
    if (!json_mode_) {
        switch (ascii_toupper(current_char_)) {
            case 'B': token.factor = 1; break;
            case 'K': token.factor = 2; break;
            case 'M': token.factor = 3; break;
            case 'G': token.factor = 4; break;
            case 'T': token.factor = 5; break;
            default: token.factor = 0;
        }
        if (token.factor != 0) Wind();
    }
}

// After a literal's closing quote (current_char_): whether another literal
// with the same quote follows, separated only by white space, to form one
// token with it.  If so, current_char_ is the first character of its body;
// if not, the character after the white space.
bool Tokenizer::AnotherLiteralFollows(int quote) {
    // In a text the blanks are stepped over at once, leaving the source,
    // current_char_ and the mark as the character-wise steps below do.
    if (const char* at = TextAtCurrentChar()) {
        const char* next = at + 1;
        while (ascii_isspace(static_cast<unsigned char>(*next))) ++next;
        if (*next == quote) {
            MoveInText(at, next + 1);
            return true;
        }
        accumulating_ = false;
        ++mark_offset_;
        MoveInText(at, next);
        return false;
    }
    int next = SourceChar();
    while (ascii_isspace(next)) next = SourceChar();
    if (next == quote) {
        current_char_ = SourceChar();
        return true;
    }
    if (next != -1) source_->PushBackChar();
    accumulating_ = false;
    Wind();
    return false;
}

TokenKind Tokenizer::ReadString(int quote, TokenInfo& token, const char* text) {
    const TokenKind kind = quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
    std::string body;
    // From a text, a literal without escapes (nearly every one) is found with
    // one search for its closing quote and handed out as a view of the text;
    // escapes, which change the bytes, take the general path below.  The
    // text ends at its first NUL, as std::string's keeps one after its end.
    bool more = true;
    if (text) {
        const char* start = text + 1;  // past the opening quote
        const char stops[] = {static_cast<char>(quote), '\\', '\0'};
        const size_t length = std::strcspn(start, stops);
        if (start[length] == quote) {
            // Past the closing quote and the blanks after it at once, unless
            // another literal follows to continue this one.
            const char* next = start + length + 1;
            while (ascii_isspace(static_cast<unsigned char>(*next))) ++next;
            if (*next != quote) {
                // As AnotherLiteralFollows leaves them.
                accumulating_ = false;
                ++mark_offset_;
                MoveInText(text, next);
                token.view = start;
                token.view_size = length;
                return kind;
            }
            MoveInText(text, start + length);  // to the closing quote
            if (!AnotherLiteralFollows(quote)) {
                // Neither escape converter changes a body without a backslash.
                token.view = start;
                token.view_size = length;
                return kind;
            }
            body.assign(start, length);
        } else {
            Wind();  // past the opening quote
        }
    } else {
        Wind();  // past the opening quote
    }
    while (more) {
        // One literal's body, up to its closing quote.
        for (;;) {
            if (current_char_ == -1 || current_char_ == 0) return LEX_TOKEN_ERROR;
            if (current_char_ == quote) break;
            if (current_char_ == '\\') {
                body.push_back('\\');
                Wind();
                if (current_char_ == -1 || current_char_ == 0) return LEX_TOKEN_ERROR;
                body.push_back(static_cast<char>(current_char_));
                Wind();
                continue;
            }
            WindWhile([quote](int c) { return c > 0 && c != quote && c != '\\'; }, &body);
        }
        more = AnotherLiteralFollows(quote);
    }
    bool valid = true;
    if (json_mode_) {
        ConvertJsonEscapes(body, valid, token.expression_form);
    } else {
        ConvertEscapes(body, valid);
    }
    if (!valid) return LEX_TOKEN_ERROR;
    // The text ends at its first NUL (an escape may spell one).
    body.resize(std::strlen(body.c_str()));
    token.text = std::move(body);
    return kind;
}

TokenKind Tokenizer::ReadOldString(int quote, TokenInfo& token) {
    Wind();  // past the opening quote
    std::string body;
    for (;;) {
        if (current_char_ == -1 || current_char_ == 0) return LEX_TOKEN_ERROR;
        if (current_char_ == quote) {
            if (!body.empty() && body.back() == '\\') {
                int after = PeekSourceChar();
                if (after > 0 && after != '\n') {
                    // An escaped quote: the backslash becomes a double quote
                    // (in a quoted name too) and the scan goes on.
                    body.back() = '"';
                    Wind();
                    continue;
                }
            }
            break;
        }
        body.push_back(static_cast<char>(current_char_));
        Wind();
    }
    accumulating_ = false;
    Wind();  // past the closing quote
    token.text = std::move(body);
    return quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
}

}  // namespace lodax
