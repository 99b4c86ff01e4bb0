// The XML tokenizer: tags with their attributes, text with the three
// entities, and the token dump.
#include "lodax/internal/xml_tokenizer.h"

#include <cstdio>

#include "lodax/lexer_source.h"
#include "lodax/tokenizer.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

// Turns a character source into tag and text tokens, with one token of lookahead. PeekToken and
// ConsumeToken share current_ and pending_: a token is read only when none is pending, so a peek
// and the consume after it give the same token. ReadToken chooses ReadTag or ReadText by the first
// character, and ReadTag hands the tag's body to TakeTagApart. A consumed token stays in current_,
// because the next read looks at it to decide whether leading white space counts.
struct TagRow {
    const char* name;
    const char* debug_name;
};

// A row's position is its tag number, so the order must agree with the XML_TAG_ constants: "s"
// stands in row 5, and ReadToken compares that number with XML_TAG_STRING. A row inserted in the
// middle renumbers those after it.
const TagRow kTags[] = {
    {"lodaxes", "lodaxes"}, {"c", "lodax"},         {"a", "attribute"},
    {"i", "integer"},       {"r", "real"},          {"s", "string"},
    {"b", "bool"},          {"un", "undefined"},    {"er", "error"},
    {"at", "absolutetime"}, {"rt", "relativetime"}, {"l", "list"},
    {"e", "expr"},          {"?xml", "?xml"},       {"?xml-stylesheet", "?xmlStyleSheet"},
    {"DOCTYPE", "DOCTYPE"},
};
const int kTagCount = sizeof kTags / sizeof *kTags;

struct EntityRow {
    const char* entity;
    char character;
};

const EntityRow kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};

// The entity's character, or 0 when the text is not one of the table's.
char EntityCharacter(const std::string& entity) {
    for (const EntityRow& row : kEntities) {
        if (entity == row.entity) return row.character;
    }
    // No row holds a zero character, so 0 can only mean no match; both callers then keep the
    // entity's text as written.
    return 0;
}

}  // namespace

const char* XmlTagName(int32_t number) { return number >= 0 && number < kTagCount ? kTags[number].name : ""; }

const char* XmlTagDebugName(int32_t number) {
    return number >= 0 && number < kTagCount ? kTags[number].debug_name : "notag";
}

bool XMLTokenizer::PeekToken(XMLToken* token) {
    if (!pending_ && !ReadToken()) return false;
    if (token) *token = current_;
    pending_ = true;
    return true;
}

bool XMLTokenizer::ConsumeToken(XMLToken* token) {
    if (!pending_ && !ReadToken()) return false;
    if (token) *token = current_;
    pending_ = false;
    return true;
}

bool XMLTokenizer::ReadToken() {
    // Worked out before Reset() wipes the previous token. Right after <s>, leading spaces belong
    // to the string, so "<s>  x</s>" gives the text "  x"; after any other token they are skipped.
    bool in_string = current_.token_type == XMLToken::TAG && current_.tag_type == XMLToken::START &&
                     current_.tag_number == XML_TAG_STRING;
    current_.Reset();
    if (!source_) return false;
    for (;;) {
        int c = source_->NextChar();
        if (c == -1) return false;
        if (!in_string && ascii_isspace(c)) continue;
        if (c == '<') {
            ReadTag();
        } else {
            source_->PushBackChar();
            ReadText();
        }
        return true;
    }
}

void XMLTokenizer::ReadTag() {
    current_.token_type = XMLToken::TAG;
    std::string body;
    for (;;) {
        int c = source_->NextChar();
        if (c == -1) {
            // An unclosed tag is still a token, an invalid one.
            current_.tag_type = XMLToken::INVALID;
            current_.tag_number = XML_TAG_NO_TAG;
            return;
        }
        // The first > ends the tag even inside a quoted value, so a value has to carry it as &gt;.
        if (c == '>') break;
        if (body.empty() && ascii_isspace(c)) continue;
        body.push_back(static_cast<char>(c));
    }
    TakeTagApart(body);
}

// Splits the body found between the angle brackets. For <b v="t"/> the last slash makes the tag
// EMPTY and is cut off by --n, the name "b" is found in row 6, and the loop stores v as "t".
void XMLTokenizer::TakeTagApart(const std::string& body) {
    size_t i = 0, n = body.size();
    while (i < n && ascii_isspace(static_cast<unsigned char>(body[i]))) ++i;
    if (i < n && body[i] == '/') {
        current_.tag_type = XMLToken::END;
        ++i;
    } else if (n > i && body[n - 1] == '/') {
        current_.tag_type = XMLToken::EMPTY;
        --n;
    } else {
        current_.tag_type = XMLToken::START;
    }

    size_t start = i;
    while (i < n && !ascii_isspace(static_cast<unsigned char>(body[i]))) ++i;
    current_.text = body.substr(start, i - start);
    // A name missing from the table is no error here: the token keeps its text and type under
    // XML_TAG_NO_TAG. The comparison is case-sensitive.
    current_.tag_number = XML_TAG_NO_TAG;
    for (int t = 0; t < kTagCount; ++t) {
        if (current_.text == kTags[t].name) {
            current_.tag_number = t;
            break;
        }
    }

    while (i < n) {
        while (i < n && ascii_isspace(static_cast<unsigned char>(body[i]))) ++i;
        if (i >= n) break;
        start = i;
        while (i < n && !ascii_isspace(static_cast<unsigned char>(body[i])) && body[i] != '=') ++i;
        std::string name = body.substr(start, i - start);
        while (i < n && (ascii_isspace(static_cast<unsigned char>(body[i])) || body[i] == '=')) ++i;
        if (i < n) ++i;  // the opening quotation mark
        // A quotation mark after an odd number of backslashes is part of the
        // value; after an even number (escaped backslashes) it closes it.
        std::string value;
        bool escaped = false;
        while (i < n && !(body[i] == '"' && !escaped)) {
            // In a\"b the backslash sets escaped, so the mark is kept and the value goes on; in
            // a\\" the second backslash clears it again, so the mark closes the value.
            escaped = body[i] == '\\' && !escaped;
            value.push_back(body[i]);
            ++i;
        }
        if (i < n) ++i;  // the closing quotation mark

        // One pass over the entities, before the backslash escapes are converted: &amp;lt; becomes
        // &lt; and is not decoded a second time.
        std::string decoded;
        for (size_t k = 0; k < value.size(); ++k) {
            if (value[k] != '&') {
                decoded.push_back(value[k]);
                continue;
            }
            size_t semicolon = value.find(';', k);
            if (semicolon == std::string::npos) {
                decoded.append(value, k, std::string::npos);
                break;
            }
            std::string entity = value.substr(k, semicolon - k + 1);
            char c = EntityCharacter(entity);
            if (c) {
                decoded.push_back(c);
            } else {
                decoded += entity;
            }
            k = semicolon;
        }
        bool valid = true;
        ConvertEscapes(decoded, valid);
        if (!valid) current_.tag_type = XMLToken::INVALID;
        // An empty value is not stored, so n="" looks like a missing attribute; this also drops
        // the lone ? at the end of an <?xml ...?> body. A repeated name keeps its last value.
        if (!name.empty() && !decoded.empty()) current_.attributes[name] = decoded;
    }
}

void XMLTokenizer::ReadText() {
    current_.token_type = XMLToken::TEXT;
    std::string& text = current_.text;
    for (;;) {
        int c = source_->NextChar();
        if (c == -1) return;
        if (c == '<') {
            // The < stays in the source for the next ReadToken, which needs it to recognise a tag.
            source_->PushBackChar();
            return;
        }
        if (c != '&') {
            text.push_back(static_cast<char>(c));
            continue;
        }
        std::string entity = "&";
        for (;;) {
            int e = source_->NextChar();
            if (e == -1) return;  // an entity cut off by the end is dropped
            // A space shows that the & was plain text: "a & b" comes through unchanged.
            if (e == ' ') {
                text += entity;
                text.push_back(' ');
                break;
            }
            if (e == '&' || e == '<') {
                // A new entity or a tag begins: this one was only text.
                source_->PushBackChar();
                text += entity;
                break;
            }
            entity.push_back(static_cast<char>(e));
            if (e == ';') {
                char character = EntityCharacter(entity);
                if (character) {
                    text.push_back(character);
                } else {
                    text += entity;
                }
                break;
            }
        }
    }
}

void XMLTokenizer::DumpToken() const {
    if (current_.token_type == XMLToken::TAG) {
        printf("TAG: \"%s\", ", current_.text.c_str());
        printf("  Type: ");
        switch (current_.tag_type) {
            case XMLToken::START: printf("start, "); break;
            case XMLToken::END: printf("end, "); break;
            case XMLToken::EMPTY: printf("empty, "); break;
            default: printf("invalid, "); break;
        }
        printf("  ID: %s\n", XmlTagDebugName(current_.tag_number));
        for (const auto& attribute : current_.attributes) {
            printf("  Attribute: %s = \"%s\"\n", attribute.first.c_str(), attribute.second.c_str());
        }
    } else if (current_.token_type == XMLToken::TEXT) {
        printf("TEXT: \"%s\"\n", current_.text.c_str());
    } else {
        printf("Invalid token.\n");
    }
}

}  // namespace lodax
