// The Lodax tokenizer: turns the characters of a LexerSource into tokens, one
// at a time, with one token of look-ahead for the recursive-descent parser.
// Also serves the JSON reader (JSON mode) and the old quoted-string dialect
// (old-syntax mode), and holds the two escape converters of quoted strings.
//
// Invariants: the tokenizer reads one character ahead of the last token it
// handed out; it never owns its source, which must outlive every call until
// the next Initialize; JSON mode and old-syntax mode are never both on.
// Lexical faults are reported only as LEX_TOKEN_ERROR tokens, never as text.
#ifndef LODAX_TOKENIZER_H
#define LODAX_TOKENIZER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace lodax {

class LexerSource;

enum TokenKind : int32_t {
    LEX_TOKEN_ERROR = 0,
    LEX_END_OF_INPUT,
    LEX_TOKEN_TOO_LONG,
    LEX_INTEGER_VALUE,
    LEX_REAL_VALUE,
    LEX_BOOLEAN_VALUE,
    LEX_STRING_VALUE,
    LEX_UNDEFINED_VALUE,
    LEX_ERROR_VALUE,
    LEX_IDENTIFIER,
    LEX_SELECTION,
    LEX_MULTIPLY,
    LEX_DIVIDE,
    LEX_MODULUS,
    LEX_PLUS,
    LEX_MINUS,
    LEX_BITWISE_AND,
    LEX_BITWISE_OR,
    LEX_BITWISE_NOT,
    LEX_BITWISE_XOR,
    LEX_LEFT_SHIFT,
    LEX_RIGHT_SHIFT,
    LEX_URIGHT_SHIFT,
    LEX_LOGICAL_AND,
    LEX_LOGICAL_OR,
    LEX_LOGICAL_NOT,
    LEX_LESS_THAN,
    LEX_LESS_OR_EQUAL,
    LEX_GREATER_THAN,
    LEX_GREATER_OR_EQUAL,
    LEX_EQUAL,
    LEX_NOT_EQUAL,
    LEX_META_EQUAL,
    LEX_META_NOT_EQUAL,
    LEX_BOUND_TO,
    LEX_QMARK,
    LEX_COLON,
    LEX_COMMA,
    LEX_SEMICOLON,
    LEX_OPEN_BOX,
    LEX_CLOSE_BOX,
    LEX_OPEN_PAREN,
    LEX_CLOSE_PAREN,
    LEX_OPEN_BRACE,
    LEX_CLOSE_BRACE,
    LEX_BACKSLASH
};

// The tokens of a literal value: numbers, booleans, strings, undefined and
// error, which stand together in the list above.
inline bool IsLiteralToken(TokenKind kind) { return kind >= LEX_INTEGER_VALUE && kind <= LEX_ERROR_VALUE; }

// One token.  Only the field that matches the kind is meaningful.
//
// A string value or identifier name read from a text source (a C text or a
// std::string) is, where the text holds it as it stands (a name, a string
// without escapes), a view of that text and nothing is copied; otherwise it
// is held in `text`.  A view is valid while the caller's text is, which
// every parse entry point guarantees for the tokens it reads.  Text() and
// TakeText() read either form.
struct TokenInfo {
    TokenKind kind = LEX_TOKEN_ERROR;
    int32_t factor = 0;            // number factor: 0 none, 1 B, 2 K, 3 M, 4 G, 5 T
    int64_t integer_value = 0;     // LEX_INTEGER_VALUE
    double real_value = 0.0;       // LEX_REAL_VALUE
    bool boolean_value = false;    // LEX_BOOLEAN_VALUE
    bool expression_form = false;  // JSON mode: the raw text was wrapped in \/ ... \/
    std::string text;              // string value, or identifier name, unless viewed
    const char* view = nullptr;    // the same as a view of the source text
    size_t view_size = 0;

    std::string_view Text() const { return view ? std::string_view(view, view_size) : std::string_view(text); }
    std::string TakeText() { return view ? std::string(view, view_size) : std::move(text); }
};

class Tokenizer {
public:
    Tokenizer() = default;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    bool Initialize(LexerSource* source);
    bool Reinitialize();
    bool IsInitialized() const { return initialized_; }

    // The kind of the next token; reads it only when one is pending.  The
    // parser asks several times about each token: a token already read is
    // answered inline.
    TokenKind PeekToken(TokenInfo* token = nullptr) {
        if (!token_pending_ && !token) return current_kind_;
        return PeekTokenSlow(token);
    }
    // The kind of the next token, which is then consumed.
    TokenKind ConsumeToken(TokenInfo* token = nullptr) {
        if (!token_pending_ && !token) {
            token_pending_ = true;
            return current_kind_;
        }
        return ConsumeTokenSlow(token);
    }
    // The token the last PeekToken read, valid until the next Peek or
    // Consume: a caller that only reads it saves the copy of PeekToken(&t).
    const TokenInfo& PeekedToken() const { return current_token_; }

    // With a name read ahead from a text source (PeekToken gave
    // LEX_IDENTIFIER): when the text after it reads `= literal` and then `;`
    // or `]`, with blanks only between, takes the name, the `=` and the
    // literal at once and reads the `;` or `]` ahead, as consuming the tokens
    // one by one and peeking at the next would.  The name is a view of the
    // text; the literal is a literal token (IsLiteralToken).  False for any
    // other text, leaving everything as it was.
    bool TakePlainAttribute(std::string_view& name, TokenInfo& literal);
    // With the `;` after an attribute read ahead from a text source
    // (PeekToken gave LEX_SEMICOLON): while the text after it reads, with
    // blanks only between, a name that is no keyword, `= literal` and then
    // `;` or `]`, consumes the `;` and takes the attribute as consuming it,
    // peeking at the name and TakePlainAttribute would, handing it to
    // take(name, literal), and goes on after a `;` while take returns true.
    // The separator after the last attribute taken is then read ahead, in
    // one step for the lot; with none taken, everything is as it was (but
    // `literal`).  How many were taken.
    template <typename Take>
    size_t TakePlainAttributes(TokenInfo& literal, Take&& take) {
        const char* p = NextPlainText();
        if (!p) return 0;
        size_t count = 0;
        const char* separator = nullptr;
        std::string_view name;
        const char* end = nullptr;
        while (PlainAttributeAt(p, name, literal, end)) {
            ++count;
            separator = end;
            if (!take(name, static_cast<const TokenInfo&>(literal)) || *separator != ';') break;
            p = separator + 1;
        }
        if (count > 0) ReadAheadSeparator(separator);
        return count;
    }

    // Where the next token, not read yet (after a Consume), would be read
    // from in a text source's text, blanks before it included; null when
    // a token is read ahead, for other sources and in JSON mode.
    const char* PendingText() const;
    // With the next token not read yet from a text source (PendingText not
    // null): takes everything up to `separator`, a `;` or `]` further on in
    // the text, and reads the separator ahead, as reading the tokens between
    // one by one and peeking at the separator would.  The caller vouches that
    // those tokens end right before it.
    void TakeThroughSeparator(const char* separator) { ReadAheadSeparator(separator); }

    void FinishedParse() { accumulating_ = false; }
    // Gives the character read ahead of the last token back to the source,
    // so the source stands right after that token for a caller who reads it
    // on.  A token read after this reads that character from the source
    // again, once.
    void StepSourceBack();
    bool SetJsonMode(bool on);
    bool SetOldSyntaxMode(bool on);

    static const char* TokenName(int32_t kind);

    // How far the source has been read (after any token peeked at), or -1
    // when the source does not tell.
    int SourcePosition() const;

    // Where the token read last (peeked at or consumed) begins in a text
    // source's text; null for other sources, in JSON mode, and for a token
    // that is no single run of the text (the divide operator, the end).  The
    // parser takes an attribute's expression text from between two tokens.
    const char* TokenTextStart() const { return json_mode_ ? nullptr : token_text_; }

private:
    TokenKind PeekTokenSlow(TokenInfo* token);
    TokenKind ConsumeTokenSlow(TokenInfo* token);
    // keep: the token stays remembered for a later Peek or Consume.
    TokenKind ReadToken(TokenInfo* out, bool keep);
    // From a text source, with current_char_ at `at` in the text: reads the
    // usual tokens (names, keywords, plain strings, decimal numbers, the
    // operators settled by their first one or two characters) with a bare
    // pointer and leaves the source once, after the token.  False for any
    // other token, with current_char_ moved past the blanks before it and the
    // source in step, for the general path to read.
    bool ReadTextToken(const char* at, TokenInfo* out, bool keep);
    // Moves current_char_ to `at` in a text source's text and the source
    // right after it, as reading up to there one character at a time would.
    void StandAt(const char* at);
    // From `p`, just past an attribute's name in a text source's text: when
    // the text reads `= literal` and then `;` or `]`, blanks only between,
    // makes the literal token and sets `end` to the separator.
    bool ReadPlainValue(const char* p, TokenInfo& literal, const char*& end) const;
    // After a plain attribute: the separator at `end` is read ahead.
    void ReadAheadSeparator(const char* end);
    // Where the text after a `;` read ahead from a text source stands, for
    // TakePlainAttributes; null when nothing may be taken from it.
    const char* NextPlainText() const;
    // From `p` in a text source's text: when it reads, blanks only between,
    // a name that is no keyword, `= literal` and `;` or `]`, the name, the
    // literal token and the separator (`end`).
    bool PlainAttributeAt(const char* p, std::string_view& name, TokenInfo& literal, const char*& end) const;
    TokenKind ReadNumber(TokenInfo& token, const char* at);
    void ReadFactor(TokenInfo& token);
    // at: where current_char_ stands in a text source's text (null for
    // other sources).
    TokenKind ReadName(TokenInfo& token, const char* at);
    TokenKind ReadString(int quote, TokenInfo& token, const char* at);
    TokenKind ReadOldString(int quote, TokenInfo& token);
    TokenKind ReadOperator();
    int PeekSourceChar();
    bool AnotherLiteralFollows(int quote);

    void Mark();
    void Wind();
    void Cut();
    int SourceChar();
    const char* TextAtCurrentChar() const;
    void MoveInText(const char* at, const char* to);
    void SetTokenText(TokenInfo& token) const;
    template <typename Pred>
    void WindWhile(Pred pred, std::string* copy = nullptr);

    // The characters of the last token cut: a view of lexeme_, or of the
    // source's own text, which is then not copied into lexeme_ at all.
    std::string_view lexeme_view_;
    const char* mark_text_ = nullptr;
    // See TokenTextStart.
    const char* token_text_ = nullptr;
    std::string lexeme_;
    bool initialized_ = false;
    TokenKind current_kind_ = LEX_END_OF_INPUT;
    LexerSource* source_ = nullptr;
    // What the source is, found once per Initialize, so the text sources are
    // read without a virtual call per character.
    enum SourceKind { kOtherSource, kCharSource, kStringSource } source_kind_ = kOtherSource;
    int current_char_ = -1;
    int mark_offset_ = 0;
    bool accumulating_ = false;
    // The source was stepped back over current_char_: the next token reads
    // it afresh (and, until then, the source is not one past it).
    bool stepped_back_ = false;
    bool json_mode_ = false;
    bool old_syntax_mode_ = false;
    TokenInfo current_token_;
    bool token_pending_ = true;
};

// Rewrites the body of a quoted string in place, resolving its escapes;
// valid is false when an octal escape gives the byte 0.
void ConvertEscapes(std::string& text, bool& valid);
// The JSON form of the same; also reports whether the raw text uses the
// expression-form wrapping (begins and ends with a backslash and a slash).
void ConvertJsonEscapes(std::string& text, bool& valid, bool& expression_form);

}  // namespace lodax

#endif  // LODAX_TOKENIZER_H
