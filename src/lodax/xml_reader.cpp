// The XML reader: records, attributes, values and lists over the XML
// tokenizer.
#include "lodax/xml_reader.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "lodax/c_locale.h"
#include "lodax/expr_list.h"
#include "lodax/lexer_source.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/internal/nesting_level.h"
#include "lodax/parser.h"
#include "lodax/tokenizer.h"
#include "lodax/value.h"

namespace lodax {

namespace {

bool IsTag(const XMLToken& token) { return token.token_type == XMLToken::TAG; }

Literal* LiteralOf(const Value& v) { return Literal::CreateFromValue(v, 0); }

}  // namespace

// ------------------------------------------------------------------ entries

Lodax* LodaxXMLReader::ReadRecord(const std::string& text, int& offset) {
    // The source lives on this stack frame while the tokenizer keeps a pointer to it, so the
    // pointer is reset before return. The position is taken first, and it is written back on
    // failure too, so offset may move even when the result is null. The caller owns the returned
    // record.
    StringLexerSource source(&text, offset);
    tokenizer_.SetSource(&source);
    Lodax* record = ReadRecordFromTokens(nullptr);
    offset = source.Position();
    tokenizer_.SetSource(nullptr);
    return record;
}

// Reads from the start of the text and drops the end position. A caller that reads several records
// from one text needs the overload with offset.
Lodax* LodaxXMLReader::ReadRecord(const std::string& text) {
    int offset = 0;
    return ReadRecord(text, offset);
}

Lodax* LodaxXMLReader::ReadRecord(FILE* file) {
    FileLexerSource source(file);
    tokenizer_.SetSource(&source);
    Lodax* record = ReadRecordFromTokens(nullptr);
    tokenizer_.SetSource(nullptr);
    return record;
}

// Fills the caller's record instead of allocating one. When no record start tag is found the
// record is left as it was; a failure after that leaves it cleared, with the attributes inserted
// so far.
bool LodaxXMLReader::ReadRecord(const std::string& text, Lodax& record, int& offset) {
    StringLexerSource source(&text, offset);
    tokenizer_.SetSource(&source);
    bool ok = ReadRecordFromTokens(&record) != nullptr;
    offset = source.Position();
    tokenizer_.SetSource(nullptr);
    return ok;
}

bool LodaxXMLReader::ReadRecord(const std::string& text, Lodax& record) {
    int offset = 0;
    return ReadRecord(text, record, offset);
}

bool LodaxXMLReader::ReadRecord(FILE* file, Lodax& record) {
    FileLexerSource source(file);
    tokenizer_.SetSource(&source);
    bool ok = ReadRecordFromTokens(&record) != nullptr;
    tokenizer_.SetSource(nullptr);
    return ok;
}

// ------------------------------------------------------------------ records

Lodax* LodaxXMLReader::ReadRecordFromTokens(Lodax* given) {
    // Serves both the entry points and nested records. With a null argument it allocates the
    // record and hands it to the caller; otherwise it clears and fills the given one. Records and
    // lists count on the same depth_, so nesting that alternates between them is bounded as well.
    NestingLevel level(depth_, kMaxNestingDepth);
    if (!level.Ok()) return nullptr;
    XMLToken token;
    if (!tokenizer_.PeekToken(&token)) return nullptr;
    do {
        // Everything before the first record tag is skipped, such as a prolog or an enclosing tag.
        // Running out of tokens here means there is no record.
        if (!tokenizer_.ConsumeToken(&token)) return nullptr;
    } while (!(IsTag(token) && token.tag_number == XML_TAG_RECORD));
    // An end tag or an empty record tag found first gives null, before the given record is
    // touched.
    if (token.tag_type != XMLToken::START) return nullptr;

    Lodax* record = given;
    if (record) {
        record->Clear();
    } else {
        record = new (std::nothrow) Lodax();
        if (!record) return nullptr;
    }
    record->DisableDirtyTracking();

    // Only a record allocated here is deleted; one supplied by the caller stays the caller's.
    auto fail = [&]() -> Lodax* {
        if (record != given) delete record;
        return nullptr;
    };

    bool open = true;
    // The end of the input ends the record as its end tag does, so a record cut off between two
    // attributes is still returned as read. Text between attributes is skipped.
    while (open && tokenizer_.PeekToken(&token)) {
        if (!IsTag(token)) {
            tokenizer_.ConsumeToken(nullptr);
            continue;
        }
        switch (token.tag_number) {
            case XML_TAG_LODAXES:
            case XML_TAG_XML:
            case XML_TAG_STYLESHEET:
            case XML_TAG_DOCTYPE: tokenizer_.ConsumeToken(nullptr); break;
            case XML_TAG_RECORD:
                tokenizer_.ConsumeToken(nullptr);
                if (token.tag_type == XMLToken::END) open = false;
                break;
            case XML_TAG_ATTRIBUTE: {
                if (token.tag_type == XMLToken::INVALID) return fail();
                // A stray end tag or an empty attribute tag carries no value, so it is passed over
                // and adds nothing.
                if (token.tag_type != XMLToken::START) {
                    tokenizer_.ConsumeToken(nullptr);
                    break;
                }
                std::string name;
                ExprTree* expr = nullptr;
                if (!ReadAttribute(name, expr)) return fail();
                // On success the record takes over the expression; on refusal it is still ours to
                // delete.
                if (!record->InsertExpr(name, expr)) {
                    delete expr;
                    return fail();
                }
                break;
            }
            default:
                // A value outside an attribute, an unknown tag or a comment ends
                // the record.
                tokenizer_.ConsumeToken(nullptr);
                open = false;
                break;
        }
    }
    record->EnableDirtyTracking();
    return record;
}

// True only with a non-null expression, which the caller then owns. A missing or empty name skips
// the value and returns false, which fails the whole record.
bool LodaxXMLReader::ReadAttribute(std::string& name, ExprTree*& expr) {
    XMLToken tag;
    tokenizer_.ConsumeToken(&tag);
    auto n = tag.attributes.find("n");
    name = n == tag.attributes.end() ? std::string() : n->second;
    expr = name.empty() ? nullptr : ReadValue();
    ConsumeEndTag(XML_TAG_ATTRIBUTE);
    return expr != nullptr;
}

// Consumes the next token only if it is the matching end tag. Otherwise the token stays for the
// next reader, so a missing end tag is tolerated.
void LodaxXMLReader::ConsumeEndTag(int32_t tag_number) {
    XMLToken token;
    if (tokenizer_.PeekToken(&token) && IsTag(token) && token.tag_type == XMLToken::END &&
        token.tag_number == tag_number) {
        tokenizer_.ConsumeToken(nullptr);
    }
}

// ------------------------------------------------------------------- values

ExprTree* LodaxXMLReader::ReadValue() {
    // The tag is only peeked at, because records and lists consume their own start tag:
    // ReadRecordFromTokens scans forward to a record tag and would run past this one if it were
    // already gone. The other cases consume it themselves. Null means no value, and the caller
    // fails.
    XMLToken tag;
    if (!tokenizer_.PeekToken(&tag) || !IsTag(tag)) return nullptr;
    XMLToken text;
    auto take_text = [&]() {
        if (tokenizer_.PeekToken(&text) && text.token_type == XMLToken::TEXT) {
            tokenizer_.ConsumeToken(nullptr);
            return true;
        }
        return false;
    };
    Value v;
    switch (tag.tag_number) {
        case XML_TAG_RECORD: return ReadRecordFromTokens(nullptr);

        case XML_TAG_INTEGER:
        case XML_TAG_REAL:
        case XML_TAG_STRING: {
            tokenizer_.ConsumeToken(nullptr);
            ExprTree* result = nullptr;
            if (take_text()) {
                const char* start = text.text.c_str();
                char* end = nullptr;
                if (tag.tag_number == XML_TAG_INTEGER) {
                    long long i = std::strtoll(start, &end, 10);
                    // Text with no leading number becomes an ERROR literal instead of failing the
                    // record: "abc" gives ERROR, while "12abc" gives 12. A number out of range is
                    // saturated by strtoll.
                    if (end == start && i == 0)
                        v.SetError();
                    else
                        v.SetInt(i);
                } else if (tag.tag_number == XML_TAG_REAL) {
                    double r = StrToDoubleC(start, &end);
                    if (end == start)
                        v.SetError();
                    else
                        v.SetReal(r);
                } else {
                    bool valid = true;
                    ConvertEscapes(text.text, valid);
                    // Unlike a malformed number, a bad escape yields no value at all, so the
                    // enclosing attribute or list fails.
                    if (!valid) return nullptr;
                    v.SetText(text.text);
                }
                result = LiteralOf(v);
            } else if (tag.tag_number == XML_TAG_STRING) {
                // An empty string element has no text token, yet it is a valid empty text. An
                // integer or real without text leaves result null.
                v.SetText("");
                result = LiteralOf(v);
            }
            ConsumeEndTag(tag.tag_number);
            return result;
        }

        case XML_TAG_BOOL:
        case XML_TAG_UNDEFINED:
        case XML_TAG_ERROR: {
            tokenizer_.ConsumeToken(nullptr);
            if (tag.tag_number == XML_TAG_BOOL) {
                auto attribute = tag.attributes.find("v");
                // Only "t" or "T" is true; a missing attribute or other text, even "true", reads
                // as false.
                v.SetBool(attribute != tag.attributes.end() && (attribute->second == "t" || attribute->second == "T"));
            } else if (tag.tag_number == XML_TAG_UNDEFINED) {
                v.SetUndefined();
            } else {
                v.SetError();
            }
            // An empty tag has no end tag to consume.
            if (tag.tag_type == XMLToken::START) ConsumeEndTag(tag.tag_number);
            return LiteralOf(v);
        }

        case XML_TAG_ABSTIME:
        case XML_TAG_RELTIME: {
            tokenizer_.ConsumeToken(nullptr);
            ExprTree* result = nullptr;
            if (take_text()) {
                result = tag.tag_number == XML_TAG_ABSTIME ? Literal::MakeAbsTimeFromText(text.text)
                                                           : Literal::MakeRelTimeFromText(text.text);
            }
            ConsumeEndTag(tag.tag_number);
            return result;
        }

        case XML_TAG_LIST: return ReadList();

        case XML_TAG_EXPR: {
            tokenizer_.ConsumeToken(nullptr);
            ExprTree* result = nullptr;
            if (take_text()) {
                // The element holds an expression in the ordinary syntax, so a separate parser
                // reads it.
                LodaxParser parser;
                result = parser.ParseExpressionText(text.text, false);
            }
            ConsumeEndTag(XML_TAG_EXPR);
            return result;
        }

        default: return nullptr;
    }
}

ExprTree* LodaxXMLReader::ReadList() {
    // Elements belong to this function until ExprList::Create succeeds, so each failure after the
    // first element goes through fail, which deletes them.
    NestingLevel level(depth_, kMaxNestingDepth);
    if (!level.Ok()) return nullptr;
    XMLToken token;
    tokenizer_.ConsumeToken(&token);
    std::vector<ExprTree*> elements;
    auto fail = [&elements]() -> ExprTree* {
        for (ExprTree* element : elements) delete element;
        return nullptr;
    };
    // An empty list tag has no end tag, so it goes straight to a list without elements.
    if (token.tag_type != XMLToken::EMPTY) {
        for (;;) {
            // Unlike a record, a list must be closed: input that ends early fails it.
            if (!tokenizer_.PeekToken(&token)) return fail();
            if (IsTag(token) && token.tag_type == XMLToken::END && token.tag_number == XML_TAG_LIST) {
                tokenizer_.ConsumeToken(nullptr);
                break;
            }
            // Relies on the order of the tag numbers: a new value tag must lie between
            // XML_TAG_INTEGER and XML_TAG_EXPR to be accepted in a list, and needs a case in
            // ReadValue.
            bool value_tag = token.tag_number == XML_TAG_RECORD ||
                             (token.tag_number >= XML_TAG_INTEGER && token.tag_number <= XML_TAG_EXPR);
            if (!IsTag(token) || !value_tag ||
                (token.tag_type != XMLToken::START && token.tag_type != XMLToken::EMPTY)) {
                // Text, a stray end tag or a tag that is no value inside a list:
                // skipped, and the list fails, so the read always moves on.
                tokenizer_.ConsumeToken(nullptr);
                return fail();
            }
            ExprTree* element = ReadValue();
            // One unreadable element fails the whole list; none is dropped silently.
            if (!element) return fail();
            elements.push_back(element);
        }
    }
    ExprList* list = ExprList::Create(elements);
    // A null list means the elements were not taken over, so they are deleted here.
    if (!list) return fail();
    return list;
}

}  // namespace lodax
