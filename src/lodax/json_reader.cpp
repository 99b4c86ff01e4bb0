// The JSON reader: objects, arrays and values over the tokenizer in JSON
// mode, with the messages of its failures.
#include "lodax/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "lodax/attr_name_set.h"
#include "lodax/expr_list.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/internal/nesting_level.h"
#include "lodax/node_storage.h"
#include "lodax/parser.h"
#include "lodax/internal/text_scan.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

void Fail(const char* prefix, TokenKind kind) {
    SetLibraryError(ERR_PARSE_ERROR, std::string(prefix) + Tokenizer::TokenName(kind));
}

const char kObjectName[] = "while parsing lodax:  expected LEX_STRING_VALUE  but got ";
const char kObjectColon[] = "while parsing lodax:  expected LEX_COLON  but got ";
const char kObjectNext[] = "while parsing lodax:  expected LEX_COMMA or LEX_CLOSE_BRACE but got ";
const char kObjectEnd[] = "while parsing lodax:  expected LEX_END_OF_INPUT for full parse but got ";
const char kListOpen[] = "while parsing expression list:  expected LEX_OPEN_BOX but got ";
const char kListNext[] = "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got ";

void NestingError(int limit) {
    SetLibraryError(ERR_PARSE_ERROR,
                    "while parsing lodax:  JSON nested more than " + std::to_string(limit) + " levels deep");
}

// ------------------------------------------------------ records in a text

using text_scan::DigitByte;
using text_scan::StringBodyEnd;

inline bool Blank(const char* p) { return ascii_isspace(static_cast<unsigned char>(*p)); }
inline bool Letter(const char* p) { return ascii_isalpha(static_cast<unsigned char>(*p)); }

bool SpelledNoCase(std::string_view word, const char* keyword) {
    return word.size() == std::strlen(keyword) && ascii_strnicmp(word.data(), keyword, word.size()) == 0;
}

// A record of the usual forms read straight from a NUL-ended text, without
// the tokenizer: names and values between blanks (no comments, no stray
// commas), strings that no string right after continues, the numbers the
// tokenizer reads in place (and their negatives), true, false and null in
// any letter case, and lists and records nested a few levels deep.  It
// makes what the tokenizer's path makes, through the same calls in the
// same order.  On anything else it gives up without a message, having
// deleted what it made; the tokenizer's path then reads the record from
// its beginning and alone reports what is wrong.
class TextRecordReader {
public:
    explicit TextRecordReader(const char* at) : p_(at) {}
    // The members of the record at the text (blanks, then its opening
    // brace) put into a record prepared as the reader prepares one; where
    // its closing brace stands, or null.
    const char* ReadMembers(Lodax& record);

private:
    static const int kMostDepth = 64;

    void SkipBlanks() {
        while (Blank(p_)) ++p_;
    }
    // From the first member or the closing brace; p_ stays at that brace.
    bool Members(Lodax& record);
    bool Member(Lodax& record);
    // Each value from its first character to past the blanks after it.
    ExprTree* Value();
    ExprTree* StringValue();
    ExprTree* NumberValue();
    ExprTree* WordValue();
    ExprTree* ListValue();
    bool Elements(std::vector<ExprTree*>& elements);
    ExprTree* RecordValue();
    // A string's text as the tokenizer gives it: a view of the input, or of
    // owned when escapes changed it.
    bool String(std::string& owned, std::string_view& text, bool& expression_form);
    static bool EscapedBodyEnd(const char*& end);

    const char* p_;
    int depth_ = 0;
};

const char* TextRecordReader::ReadMembers(Lodax& record) {
    SkipBlanks();
    if (*p_ != '{') return nullptr;
    ++p_;
    SkipBlanks();
    if (!Members(record)) return nullptr;
    return p_;
}

bool TextRecordReader::Members(Lodax& record) {
    if (*p_ == '}') return true;
    for (;;) {
        if (!Member(record)) return false;
        if (*p_ == '}') return true;
        if (*p_ != ',') return false;
        ++p_;
        SkipBlanks();
    }
}

bool TextRecordReader::Member(Lodax& record) {
    if (*p_ != '"') return false;
    std::string owned;
    std::string_view text;
    bool expression_form = false;
    if (!String(owned, text, expression_form)) return false;
    std::string name = text.data() == owned.data() ? std::move(owned) : std::string(text);
    if (*p_ != ':') return false;
    ++p_;
    SkipBlanks();
    ExprTree* value = Value();
    if (!value) return false;
    if (!record.InsertExpr(std::move(name), value)) {
        delete value;
        return false;
    }
    return true;
}

ExprTree* TextRecordReader::Value() {
    switch (*p_) {
        case '"': return StringValue();
        case '[': return ListValue();
        case '{': return RecordValue();
        case '-': return NumberValue();
        default:
            if (DigitByte(p_)) return NumberValue();
            if (Letter(p_)) return WordValue();
            return nullptr;
    }
}

bool TextRecordReader::String(std::string& owned, std::string_view& text, bool& expression_form) {
    const char* start = p_ + 1;
    const char* end = StringBodyEnd(start);
    const bool escaped = *end != '"';
    if (escaped && !EscapedBodyEnd(end)) return false;
    const char* next = end + 1;
    while (Blank(next)) ++next;
    // A string right after continues this one.
    if (*next == '"') return false;
    text = std::string_view(start, static_cast<size_t>(end - start));
    if (escaped) {
        owned.assign(text);
        bool valid = true;
        ConvertJsonEscapes(owned, valid, expression_form);
        if (!valid) return false;
        // The text ends at its first NUL.
        owned.resize(std::strlen(owned.c_str()));
        text = owned;
    }
    p_ = next;
    return true;
}

// From the first backslash or NUL of a body to its closing quote; false
// when the text ends first.
bool TextRecordReader::EscapedBodyEnd(const char*& end) {
    const char* r = end;
    while (*r != '"') {
        if (*r == '\0' || r[1] == '\0') return false;
        r = StringBodyEnd(r + 2);
    }
    end = r;
    return true;
}

ExprTree* TextRecordReader::StringValue() {
    std::string owned;
    std::string_view text;
    bool expression_form = false;
    if (!String(owned, text, expression_form)) return nullptr;
    // Only a string with escapes can be in the expression form.
    if (expression_form && owned.size() >= 8 && CompareNoCase(owned.substr(0, 6), "/Expr(") == 0 &&
        owned.compare(owned.size() - 2, 2, ")/") == 0) {
        // The wrapper taken off in place.
        owned.resize(owned.size() - 2);
        owned.erase(0, 6);
        LodaxParser parser;
        return parser.ParseExpressionText(owned, true);
    }
    lodax::Value v;
    v.SetText(text.data(), text.size());
    return Literal::CreateFromValue(std::move(v), 0);
}

ExprTree* TextRecordReader::NumberValue() {
    const bool negative = *p_ == '-';
    const char* at = p_ + (negative ? 1 : 0);
    if (!DigitByte(at)) return nullptr;
    bool real = false;
    int64_t integer = 0;
    double value = 0.0;
    const char* end = nullptr;
    if (!text_scan::ScanPlainNumber(at, real, integer, value, end)) return nullptr;
    p_ = end;
    SkipBlanks();
    lodax::Value v;
    if (real) {
        v.SetReal(negative ? -value : value);
    } else {
        v.SetInt(negative ? -integer : integer);
    }
    return Literal::CreateFromValue(std::move(v), 0);
}

ExprTree* TextRecordReader::WordValue() {
    const char* to = p_;
    while (Letter(to)) ++to;
    // A digit or '_' makes it a name.
    if (*to == '_' || DigitByte(to)) return nullptr;
    const std::string_view word(p_, static_cast<size_t>(to - p_));
    ExprTree* value = nullptr;
    if (SpelledNoCase(word, "true") || SpelledNoCase(word, "false")) {
        value = Literal::MakeBool(word.size() == 4);
    } else if (SpelledNoCase(word, "null")) {
        lodax::Value v;
        v.SetUndefined();
        value = Literal::CreateFromValue(v, 0);
    } else {
        return nullptr;
    }
    p_ = to;
    SkipBlanks();
    return value;
}

ExprTree* TextRecordReader::ListValue() {
    if (depth_ >= kMostDepth) return nullptr;
    ++p_;
    SkipBlanks();
    std::vector<ExprTree*> elements;
    if (*p_ != ']') {
        ++depth_;
        const bool read = Elements(elements);
        --depth_;
        if (!read) {
            DeleteAll(elements);
            return nullptr;
        }
    }
    ++p_;
    SkipBlanks();
    ExprList* list = ExprList::Create(elements);
    if (!list) DeleteAll(elements);
    return list;
}

bool TextRecordReader::Elements(std::vector<ExprTree*>& elements) {
    for (;;) {
        ExprTree* element = Value();
        if (!element) return false;
        elements.push_back(element);
        if (*p_ == ']') return true;
        if (*p_ != ',') return false;
        ++p_;
        SkipBlanks();
    }
}

ExprTree* TextRecordReader::RecordValue() {
    if (depth_ >= kMostDepth) return nullptr;
    Lodax* record = new (std::nothrow) Lodax();
    if (!record) return nullptr;
    record->Clear();
    record->DisableDirtyTracking();
    ++p_;
    SkipBlanks();
    ++depth_;
    const bool read = Members(*record);
    --depth_;
    if (!read) {
        delete record;
        return nullptr;
    }
    ++p_;  // the closing brace
    SkipBlanks();
    record->EnableDirtyTracking();
    return record;
}

// Where a text source made at `offset` of the text stands, when inside it.
const char* TextAt(const std::string& text, int offset) {
    return offset >= 0 && static_cast<size_t>(offset) < text.size() ? text.data() + offset : nullptr;
}

const char* TextAt(const char* text, int offset) { return text && offset >= 0 ? text + offset : nullptr; }

}  // namespace

LodaxJsonReader::LodaxJsonReader() { tokenizer_.SetJsonMode(true); }

void LodaxJsonReader::Begin(LexerSource* source, bool callers_source) {
    tokenizer_.Initialize(source);
    source_alive_ = callers_source;
    depth_ = 0;
    too_deep_ = false;
}

// ------------------------------------------------------------ record entries

bool LodaxJsonReader::ReadRecordFrom(LexerSource*, Lodax& record, bool full) {
    NodeStorageScope storage;
    if (!ReadObject(record, full)) {
        record.Clear();
        return false;
    }
    // The tokenizer reads one character ahead; give it back so the source
    // stands right after the closing brace.
    tokenizer_.StepSourceBack();
    return true;
}

Lodax* LodaxJsonReader::NewRecordFrom(LexerSource* source, bool full) {
    Lodax* record = new (std::nothrow) Lodax();
    if (!record) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    if (!ReadRecordFrom(source, *record, full)) {
        delete record;
        return nullptr;
    }
    return record;
}

template <typename Source>
bool LodaxJsonReader::ReadRecordInText(Source& source, const char* at, Lodax& record, bool full) {
    if (at) {
        NodeStorageScope storage;
        StartObject(record, true);
        const char* closing = TextRecordReader(at).ReadMembers(record);
        if (closing) {
            // The tokenizer takes the closing brace and what comes after it.
            source.ResumeAfter(closing - 1);
            Begin(&source, false);
            tokenizer_.ConsumeToken();
            if (!FinishObject(record, full, true)) {
                record.Clear();
                return false;
            }
            tokenizer_.StepSourceBack();
            return true;
        }
    }
    Begin(&source, false);
    return ReadRecordFrom(&source, record, full);
}

template <typename Source>
Lodax* LodaxJsonReader::NewRecordInText(Source& source, const char* at, bool full) {
    Lodax* record = new (std::nothrow) Lodax();
    if (!record) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    if (!ReadRecordInText(source, at, *record, full)) {
        delete record;
        return nullptr;
    }
    return record;
}

Lodax* LodaxJsonReader::ReadRecord(const std::string& text, int& offset) {
    StringLexerSource source(&text, offset);
    Lodax* record = NewRecordInText(source, TextAt(text, offset), false);
    offset = source.Position();
    return record;
}

Lodax* LodaxJsonReader::ReadRecord(const char* text, int& offset) {
    CharLexerSource source(text, offset);
    Lodax* record = NewRecordInText(source, TextAt(text, offset), false);
    offset = source.Position();
    return record;
}

Lodax* LodaxJsonReader::ReadRecord(const std::string& text, bool full) {
    StringLexerSource source(&text);
    return NewRecordInText(source, TextAt(text, 0), full);
}

Lodax* LodaxJsonReader::ReadRecord(const char* text, bool full) {
    CharLexerSource source(text);
    return NewRecordInText(source, TextAt(text, 0), full);
}

Lodax* LodaxJsonReader::ReadRecord(FILE* file, bool full) {
    FileLexerSource source(file);
    Begin(&source, false);
    return NewRecordFrom(&source, full);
}

Lodax* LodaxJsonReader::ReadRecord(LexerSource* source, bool full) {
    if (!source) return nullptr;
    Begin(source, true);
    return NewRecordFrom(source, full);
}

bool LodaxJsonReader::ReadRecord(const std::string& text, Lodax& record, int& offset) {
    StringLexerSource source(&text, offset);
    bool ok = ReadRecordInText(source, TextAt(text, offset), record, false);
    offset = source.Position();
    return ok;
}

bool LodaxJsonReader::ReadRecord(const char* text, Lodax& record, int& offset) {
    CharLexerSource source(text, offset);
    bool ok = ReadRecordInText(source, TextAt(text, offset), record, false);
    offset = source.Position();
    return ok;
}

bool LodaxJsonReader::ReadRecord(const std::string& text, Lodax& record, bool full) {
    StringLexerSource source(&text);
    return ReadRecordInText(source, TextAt(text, 0), record, full);
}

bool LodaxJsonReader::ReadRecord(const char* text, Lodax& record, bool full) {
    CharLexerSource source(text);
    return ReadRecordInText(source, TextAt(text, 0), record, full);
}

bool LodaxJsonReader::ReadRecord(FILE* file, Lodax& record, bool full) {
    FileLexerSource source(file);
    Begin(&source, false);
    return ReadRecordFrom(&source, record, full);
}

bool LodaxJsonReader::ReadRecord(LexerSource* source, Lodax& record, bool full) {
    if (!source) {
        record.Clear();
        return false;
    }
    Begin(source, true);
    return ReadRecordFrom(source, record, full);
}

// -------------------------------------------------------- expression entries

ExprTree* LodaxJsonReader::ParseExpression(const std::string& text) {
    ExprTree* tree = nullptr;
    ParseExpression(text, tree);
    return tree;
}

ExprTree* LodaxJsonReader::ParseExpression(LexerSource* source) {
    ExprTree* tree = nullptr;
    ParseExpression(source, tree);
    return tree;
}

bool LodaxJsonReader::ParseExpression(const std::string& text, ExprTree*& tree) {
    StringLexerSource source(&text);
    Begin(&source, false);
    tree = ReadValue();
    return tree != nullptr;
}

bool LodaxJsonReader::ParseExpression(LexerSource* source, ExprTree*& tree) {
    tree = nullptr;
    if (!source) return false;
    Begin(source, true);
    tree = ReadValue();
    return tree != nullptr;
}

ExprTree* LodaxJsonReader::ParseNextExpression() {
    if (!tokenizer_.IsInitialized() || !source_alive_) return nullptr;
    depth_ = 0;
    too_deep_ = false;
    return ReadValue();
}

TokenKind LodaxJsonReader::PeekToken() {
    if (!tokenizer_.IsInitialized() || !source_alive_) return LEX_TOKEN_ERROR;
    return tokenizer_.PeekToken();
}

TokenKind LodaxJsonReader::ConsumeToken() {
    if (!tokenizer_.IsInitialized() || !source_alive_) return LEX_TOKEN_ERROR;
    return tokenizer_.ConsumeToken();
}

// ------------------------------------------------------------------ grammar

bool LodaxJsonReader::ReadObject(Lodax& record, bool full) {
    const bool outermost = depth_ == 0;
    StartObject(record, outermost);
    NestingLevel level(depth_, kMaxNestingDepth);
    if (!level.Ok()) {
        NestingError(kMaxNestingDepth);
        too_deep_ = true;
        return false;
    }
    if (tokenizer_.ConsumeToken() != LEX_OPEN_BRACE) return false;

    TokenInfo token;
    if (tokenizer_.PeekToken() != LEX_CLOSE_BRACE) {
        for (;;) {
            TokenKind kind = tokenizer_.ConsumeToken(&token);
            if (kind == LEX_COMMA) continue;
            if (kind != LEX_STRING_VALUE) {
                Fail(kObjectName, kind);
                return false;
            }
            std::string name = token.TakeText();
            kind = tokenizer_.ConsumeToken();
            if (kind != LEX_COLON) {
                Fail(kObjectColon, kind);
                return false;
            }
            ExprTree* value = ReadValue();
            if (!value) return false;
            if (!record.InsertExpr(std::move(name), value)) {
                delete value;
                return false;
            }
            kind = tokenizer_.PeekToken();
            if (kind == LEX_COMMA) {
                while (tokenizer_.PeekToken() == LEX_COMMA) tokenizer_.ConsumeToken();
                if (tokenizer_.PeekToken() == LEX_CLOSE_BRACE) break;
                continue;
            }
            if (kind == LEX_CLOSE_BRACE) break;
            Fail(kObjectNext, kind);
            return false;
        }
    }
    tokenizer_.ConsumeToken();  // the closing brace
    return FinishObject(record, full, outermost);
}

void LodaxJsonReader::StartObject(Lodax& record, bool outermost) {
    record.Clear();
    // An outermost record takes room for as many attributes as the previous
    // one had (records of one source are alike), sparing the table's
    // regrowths; one unusually large record does not inflate the rest.
    if (outermost) record.ReserveAttributes(std::min(record_size_hint_, kMostAttributesReserved));
    record.DisableDirtyTracking();
}

bool LodaxJsonReader::FinishObject(Lodax& record, bool full, bool outermost) {
    if (full) {
        TokenKind kind = tokenizer_.PeekToken();
        if (kind != LEX_END_OF_INPUT) {
            Fail(kObjectEnd, kind);
            return false;
        }
    }
    record.EnableDirtyTracking();
    if (outermost) record_size_hint_ = record.size();
    return true;
}

ExprTree* LodaxJsonReader::ReadValue() {
    // A scalar's token is taken as it is consumed, which moves its text out
    // of the tokenizer; peeking with a token would copy it first.
    TokenKind kind = tokenizer_.PeekToken();
    TokenInfo token;
    switch (kind) {
        case LEX_INTEGER_VALUE:
        case LEX_REAL_VALUE:
        case LEX_BOOLEAN_VALUE:
        case LEX_UNDEFINED_VALUE:
        case LEX_STRING_VALUE: tokenizer_.ConsumeToken(&token); break;
        default: break;
    }
    switch (kind) {
        case LEX_INTEGER_VALUE: {
            Value v;
            v.SetInt(token.integer_value);
            return Literal::CreateFromValue(std::move(v), token.factor);
        }
        case LEX_REAL_VALUE: {
            Value v;
            v.SetReal(token.real_value);
            return Literal::CreateFromValue(std::move(v), token.factor);
        }
        case LEX_BOOLEAN_VALUE: return Literal::MakeBool(token.boolean_value);
        case LEX_UNDEFINED_VALUE: {
            Value v;
            v.SetUndefined();
            return Literal::CreateFromValue(v, 0);
        }
        case LEX_STRING_VALUE: {
            // Only a string with escapes can be in the expression form, and such
            // a string is never a view.
            const std::string& text = token.text;
            if (token.expression_form && text.size() >= 8 && CompareNoCase(text.substr(0, 6), "/Expr(") == 0 &&
                text.compare(text.size() - 2, 2, ")/") == 0) {
                LodaxParser parser;
                return parser.ParseExpressionText(text.substr(6, text.size() - 8), true);
            }
            Value v;
            const std::string_view body = token.Text();
            v.SetText(body.data(), body.size());
            return Literal::CreateFromValue(std::move(v), 0);
        }
        case LEX_OPEN_BOX: return ReadArray();
        case LEX_OPEN_BRACE: {
            Lodax* record = new (std::nothrow) Lodax();
            if (!record) {
                SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
                return nullptr;
            }
            if (!ReadObject(*record, false)) {
                delete record;
                return nullptr;
            }
            return record;
        }
        default: return nullptr;
    }
}

ExprTree* LodaxJsonReader::ReadArray() {
    NestingLevel level(depth_, kMaxNestingDepth);
    if (!level.Ok()) {
        NestingError(kMaxNestingDepth);
        too_deep_ = true;
        return nullptr;
    }
    TokenKind kind = tokenizer_.ConsumeToken();
    if (kind != LEX_OPEN_BOX) {
        Fail(kListOpen, kind);
        return nullptr;
    }
    std::vector<ExprTree*> elements;
    if (tokenizer_.PeekToken() != LEX_CLOSE_BOX) {
        for (;;) {
            TokenKind at = tokenizer_.PeekToken();
            ExprTree* element = ReadValue();
            if (!element) {
                DeleteAll(elements);
                // Input nested too deep keeps the message that says so.
                if (!too_deep_) Fail(kListNext, at);
                return nullptr;
            }
            elements.push_back(element);
            kind = tokenizer_.PeekToken();
            if (kind == LEX_COMMA) {
                tokenizer_.ConsumeToken();
                continue;
            }
            if (kind == LEX_CLOSE_BOX) break;
            DeleteAll(elements);
            Fail(kListNext, kind);
            return nullptr;
        }
    }
    tokenizer_.ConsumeToken();  // the closing bracket
    ExprList* list = ExprList::Create(elements);
    if (!list) DeleteAll(elements);
    return list;
}

}  // namespace lodax
