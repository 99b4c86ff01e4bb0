// lodax::LodaxJsonReader, the reader of the JSON form of records: objects
// become records, arrays lists, JSON constants literals, and strings in the
// \/Expr( ... )\/ wrapper are parsed back into expressions.
//
// Invariants: nothing half-built is ever returned: a new record or list
// read in part is deleted on failure, and a caller's record is emptied.
// Objects and arrays nest at most kMaxNestingDepth deep; deeper input fails
// in order instead of exhausting the stack.  The reader never owns the
// caller's text, stream or source; after an entry point that made its own
// source, the continuation calls fail instead of reading a source that is
// gone.  This reader is kept apart from the rest of the language: nothing
// else includes it.
#ifndef LODAX_JSON_READER_H
#define LODAX_JSON_READER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "lodax/tokenizer.h"

namespace lodax {

class ExprTree;
class LexerSource;
class Lodax;

class LodaxJsonReader {
public:
    static const int kMaxNestingDepth = 1000;
    // Bounds what one unusually large record makes the next ones reserve.
    static constexpr size_t kMostAttributesReserved = 256;

    LodaxJsonReader();
    LodaxJsonReader(const LodaxJsonReader&) = delete;
    LodaxJsonReader& operator=(const LodaxJsonReader&) = delete;

    // New records, owned by the caller; null on failure.  The offset forms
    // start at the offset and store back the position reached: right after
    // the closing brace on success.
    Lodax* ReadRecord(const std::string& text, int& offset);
    Lodax* ReadRecord(const char* text, int& offset);
    Lodax* ReadRecord(const std::string& text, bool full = false);
    Lodax* ReadRecord(const char* text, bool full = false);
    Lodax* ReadRecord(FILE* file, bool full = false);
    Lodax* ReadRecord(LexerSource* source, bool full = false);
    // Into a caller's record, which is emptied first and again on failure.
    bool ReadRecord(const std::string& text, Lodax& record, int& offset);
    bool ReadRecord(const char* text, Lodax& record, int& offset);
    bool ReadRecord(const std::string& text, Lodax& record, bool full = false);
    bool ReadRecord(const char* text, Lodax& record, bool full = false);
    bool ReadRecord(FILE* file, Lodax& record, bool full = false);
    bool ReadRecord(LexerSource* source, Lodax& record, bool full = false);

    // One JSON value as a tree owned by the caller; the end of input is not
    // demanded.
    ExprTree* ParseExpression(const std::string& text);
    ExprTree* ParseExpression(LexerSource* source);
    bool ParseExpression(const std::string& text, ExprTree*& tree);
    bool ParseExpression(LexerSource* source, ExprTree*& tree);

    // Continue on the caller's source of the last entry point.
    ExprTree* ParseNextExpression();
    TokenKind PeekToken();
    TokenKind ConsumeToken();

private:
    void Begin(LexerSource* source, bool callers_source);
    bool ReadRecordFrom(LexerSource* source, Lodax& record, bool full);
    Lodax* NewRecordFrom(LexerSource* source, bool full);
    // From a text source of the reader's own that stands at `at` in its text
    // (null when it stands outside): a record of the usual forms is read from
    // the text at once, and only its closing brace and what follows through
    // the tokenizer; any other goes all the way through the tokenizer, from
    // its beginning.  Source is CharLexerSource or StringLexerSource.
    template <typename Source>
    bool ReadRecordInText(Source& source, const char* at, Lodax& record, bool full);
    template <typename Source>
    Lodax* NewRecordInText(Source& source, const char* at, bool full);
    bool ReadObject(Lodax& record, bool full);
    void StartObject(Lodax& record, bool outermost);
    // After the closing brace, consumed: the end of input when full.
    bool FinishObject(Lodax& record, bool full, bool outermost);
    ExprTree* ReadValue();
    ExprTree* ReadArray();
    bool Deeper();

    Tokenizer tokenizer_;
    bool source_alive_ = false;
    int depth_ = 0;
    // Attributes of the last outermost record read, reserved for the next.
    size_t record_size_hint_ = 0;
    // Set when input nested too deep; that message is not replaced.
    bool too_deep_ = false;
};

}  // namespace lodax

#endif
