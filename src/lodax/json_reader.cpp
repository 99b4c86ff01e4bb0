// The JSON reader: objects, arrays and values over the tokenizer in JSON
// mode, with the messages of its failures.
#include "lodax/json_reader.h"

#include <algorithm>
#include <new>
#include <utility>

#include "lodax/attr_name_set.h"
#include "lodax/expr_list.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/nesting_level.h"
#include "lodax/node_storage.h"
#include "lodax/parser.h"
#include "lodax/value.h"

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
const char kListNext[] =
    "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got ";

void NestingError(int limit) {
  SetLibraryError(ERR_PARSE_ERROR, "while parsing lodax:  JSON nested more than " +
                                       std::to_string(limit) + " levels deep");
}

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

Lodax* LodaxJsonReader::ReadRecord(const std::string& text, int& offset) {
  StringLexerSource source(&text, offset);
  Begin(&source, false);
  Lodax* record = NewRecordFrom(&source, false);
  offset = source.Position();
  return record;
}

Lodax* LodaxJsonReader::ReadRecord(const char* text, int& offset) {
  CharLexerSource source(text, offset);
  Begin(&source, false);
  Lodax* record = NewRecordFrom(&source, false);
  offset = source.Position();
  return record;
}

Lodax* LodaxJsonReader::ReadRecord(const std::string& text, bool full) {
  StringLexerSource source(&text);
  Begin(&source, false);
  return NewRecordFrom(&source, full);
}

Lodax* LodaxJsonReader::ReadRecord(const char* text, bool full) {
  CharLexerSource source(text);
  Begin(&source, false);
  return NewRecordFrom(&source, full);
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
  Begin(&source, false);
  bool ok = ReadRecordFrom(&source, record, false);
  offset = source.Position();
  return ok;
}

bool LodaxJsonReader::ReadRecord(const char* text, Lodax& record, int& offset) {
  CharLexerSource source(text, offset);
  Begin(&source, false);
  bool ok = ReadRecordFrom(&source, record, false);
  offset = source.Position();
  return ok;
}

bool LodaxJsonReader::ReadRecord(const std::string& text, Lodax& record, bool full) {
  StringLexerSource source(&text);
  Begin(&source, false);
  return ReadRecordFrom(&source, record, full);
}

bool LodaxJsonReader::ReadRecord(const char* text, Lodax& record, bool full) {
  CharLexerSource source(text);
  Begin(&source, false);
  return ReadRecordFrom(&source, record, full);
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
  record.Clear();
  // An outermost record takes room for as many attributes as the previous
  // one had (records of one source are alike), sparing the table's
  // regrowths; one unusually large record does not inflate the rest.
  const bool outermost = depth_ == 0;
  if (outermost) record.ReserveAttributes(std::min(record_size_hint_, kMostAttributesReserved));
  record.DisableDirtyTracking();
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
    case LEX_STRING_VALUE:
      tokenizer_.ConsumeToken(&token);
      break;
    default:
      break;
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
    case LEX_BOOLEAN_VALUE:
      return Literal::MakeBool(token.boolean_value);
    case LEX_UNDEFINED_VALUE: {
      Value v;
      v.SetUndefined();
      return Literal::CreateFromValue(v, 0);
    }
    case LEX_STRING_VALUE: {
      // Only a string with escapes can be in the expression form, and such
      // a string is never a view.
      const std::string& text = token.text;
      if (token.expression_form && text.size() >= 8 &&
          CompareNoCase(text.substr(0, 6), "/Expr(") == 0 &&
          text.compare(text.size() - 2, 2, ")/") == 0) {
        LodaxParser parser;
        return parser.ParseExpressionText(text.substr(6, text.size() - 8), true);
      }
      Value v;
      const std::string_view body = token.Text();
      v.SetText(body.data(), body.size());
      return Literal::CreateFromValue(std::move(v), 0);
    }
    case LEX_OPEN_BOX:
      return ReadArray();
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
    default:
      return nullptr;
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
