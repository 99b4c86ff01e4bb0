// lodax::LodaxXMLReader, the reader of the XML form of records, over its
// own small XML tokenizer.  One reader can read record after record from
// one source: the document's prologue and the <lodaxes> element around the
// records are skipped.
//
// Invariants: malformed input always ends the read: every step consumes at
// least one token or fails, and records and lists nest at most
// kMaxNestingDepth deep.  A new record read in part is deleted on failure;
// a caller's record keeps what was read.  The reader records no library
// error of its own.  Nothing else of the language depends on this file.
#ifndef LODAX_XML_READER_H
#define LODAX_XML_READER_H

#include <cstdio>
#include <string>

#include "lodax/internal/xml_tokenizer.h"

namespace lodax {

class ExprTree;
class Lodax;

class LodaxXMLReader {
public:
    static const int kMaxNestingDepth = 1000;

    LodaxXMLReader() = default;
    LodaxXMLReader(const LodaxXMLReader&) = delete;
    LodaxXMLReader& operator=(const LodaxXMLReader&) = delete;

    // New records, owned by the caller, or null.  The offset forms start at
    // the offset and store back the position reached.
    Lodax* ReadRecord(const std::string& text, int& offset);
    Lodax* ReadRecord(const std::string& text);
    Lodax* ReadRecord(FILE* file);
    bool ReadRecord(const std::string& text, Lodax& record, int& offset);
    bool ReadRecord(const std::string& text, Lodax& record);
    bool ReadRecord(FILE* file, Lodax& record);

private:
    // Reads one record into `given`, or into a new record when it is null.
    // Null on failure.
    Lodax* ReadRecordFromTokens(Lodax* given);
    bool ReadAttribute(std::string& name, ExprTree*& expr);
    ExprTree* ReadValue();
    ExprTree* ReadList();
    // Consumes the next token when it is the end tag of the tag number.
    void ConsumeEndTag(int32_t tag_number);

    XMLTokenizer tokenizer_;
    int depth_ = 0;
};

}  // namespace lodax

#endif
