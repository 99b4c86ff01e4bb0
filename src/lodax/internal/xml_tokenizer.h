// lodax::XMLTokenizer, the small XML tokenizer of the record's XML form: it
// knows tags (start, end, empty) with their attributes, text, and the three
// entities &amp; &lt; &gt;, and nothing else of XML.
//
// Invariants: every token read consumes at least one character of the
// source, so a reader that keeps consuming tokens reaches the end of any
// input.  The tokenizer never owns its source; the caller keeps it alive
// until the next SetSource.  Only the XML reader and writer use this file.
#ifndef LODAX_XML_TOKENIZER_H
#define LODAX_XML_TOKENIZER_H

#include <cstdint>
#include <map>
#include <string>

namespace lodax {

class LexerSource;

// The tag table: numbers as read and written.
enum XmlTagNumber : int32_t {
    XML_TAG_LODAXES = 0,
    XML_TAG_RECORD = 1,
    XML_TAG_ATTRIBUTE = 2,
    XML_TAG_INTEGER = 3,
    XML_TAG_REAL = 4,
    XML_TAG_STRING = 5,
    XML_TAG_BOOL = 6,
    XML_TAG_UNDEFINED = 7,
    XML_TAG_ERROR = 8,
    XML_TAG_ABSTIME = 9,
    XML_TAG_RELTIME = 10,
    XML_TAG_LIST = 11,
    XML_TAG_EXPR = 12,
    XML_TAG_XML = 13,
    XML_TAG_STYLESHEET = 14,
    XML_TAG_DOCTYPE = 15,
    XML_TAG_NO_TAG = 16,
};

// The tag's name in the XML form, and its name in a token dump.
const char* XmlTagName(int32_t number);
const char* XmlTagDebugName(int32_t number);

struct XMLToken {
    enum TokenType : int32_t { TAG = 0, TEXT = 1, NONE = 2 };
    enum TagType : int32_t { START = 0, END = 1, EMPTY = 2, INVALID = 3 };

    void Reset() {
        token_type = NONE;
        tag_type = INVALID;
        tag_number = XML_TAG_NO_TAG;
        text.clear();
        attributes.clear();
    }

    int32_t token_type = NONE;
    int32_t tag_type = INVALID;
    int32_t tag_number = XML_TAG_NO_TAG;
    std::string text;
    std::map<std::string, std::string> attributes;
};

class XMLTokenizer {
public:
    XMLTokenizer() = default;
    XMLTokenizer(const XMLTokenizer&) = delete;
    XMLTokenizer& operator=(const XMLTokenizer&) = delete;

    void SetSource(LexerSource* source) { source_ = source; }
    // False when the input holds no further token.
    bool PeekToken(XMLToken* token);
    bool ConsumeToken(XMLToken* token);
    void DumpToken() const;

private:
    bool ReadToken();
    void ReadTag();
    void ReadText();
    void TakeTagApart(const std::string& body);

    XMLToken current_;
    LexerSource* source_ = nullptr;
    bool pending_ = false;
};

}  // namespace lodax

#endif
