// The Lodax tokenizer: comments, numbers with their factors, names and
// keywords, both quoted-string dialects, and operators.
//
// Invariants: current_char_ is always the character after the last one taken
// into a token (-1 at the end); while accumulating_, every character read is
// appended to lexeme_, and mark_offset_ is the index of current_char_ within
// it, so Cut() leaves exactly the characters of the token.  Character classes
// are the "C" locale's, and numbers are read in the "C" locale whatever the
// process locale is.
#include "lodax/tokenizer.h"

#include <cstdlib>

#include "lodax/c_locale.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"

namespace lodax {

namespace {

// Character classes of the "C" locale; bytes 128..255 and -1 are in none.
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }
bool IsXdigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int ToUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (ToUpper(static_cast<unsigned char>(a[i])) != ToUpper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return i == a.size() && b[i] == '\0';
}

const char* const kTokenNames[] = {
    "LEX_TOKEN_ERROR",    "LEX_END_OF_INPUT",    "LEX_TOKEN_TOO_LONG",
    "LEX_INTEGER_VALUE",  "LEX_REAL_VALUE",      "LEX_BOOLEAN_VALUE",
    "LEX_STRING_VALUE",   "LEX_UNDEFINED_VALUE", "LEX_ERROR_VALUE",
    "LEX_IDENTIFIER",     "LEX_SELECTION",       "LEX_MULTIPLY",
    "LEX_DIVIDE",         "LEX_MODULUS",         "LEX_PLUS",
    "LEX_MINUS",          "LEX_BITWISE_AND",     "LEX_BITWISE_OR",
    "LEX_BITWISE_NOT",    "LEX_BITWISE_XOR",     "LEX_LEFT_SHIFT",
    "LEX_RIGHT_SHIFT",    "LEX_URIGHT_SHIFT",    "LEX_LOGICAL_AND",
    "LEX_LOGICAL_OR",     "LEX_LOGICAL_NOT",     "LEX_LESS_THAN",
    "LEX_LESS_OR_EQUAL",  "LEX_GREATER_THAN",    "LEX_GREATER_OR_EQUAL",
    "LEX_EQUAL",          "LEX_NOT_EQUAL",       "LEX_META_EQUAL",
    "LEX_META_NOT_EQUAL", "LEX_BOUND_TO",        "LEX_QMARK",
    "LEX_COLON",          "LEX_COMMA",           "LEX_SEMICOLON",
    "LEX_OPEN_BOX",       "LEX_CLOSE_BOX",       "LEX_OPEN_PAREN",
    "LEX_CLOSE_PAREN",    "LEX_OPEN_BRACE",      "LEX_CLOSE_BRACE",
    "LEX_BACKSLASH",
};

// After one of these tokens a '-' is the operator; otherwise it may start a
// signed number.
bool EndsOperand(TokenKind kind) {
  switch (kind) {
    case LEX_INTEGER_VALUE:
    case LEX_REAL_VALUE:
    case LEX_BOOLEAN_VALUE:
    case LEX_STRING_VALUE:
    case LEX_UNDEFINED_VALUE:
    case LEX_ERROR_VALUE:
    case LEX_IDENTIFIER:
    case LEX_SELECTION:
    case LEX_CLOSE_BOX:
    case LEX_CLOSE_PAREN:
    case LEX_CLOSE_BRACE:
    case LEX_BACKSLASH:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* Tokenizer::TokenName(int32_t kind) {
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof kTokenNames / sizeof *kTokenNames))
    return "** Unknown **";
  return kTokenNames[kind];
}

bool Tokenizer::Initialize(LexerSource* source) {
  source_ = source;
  Reinitialize();
  initialized_ = true;
  return true;
}

bool Tokenizer::Reinitialize() {
  current_char_ = source_ ? source_->NextChar() : -1;
  lexeme_.clear();
  if (current_char_ != -1) lexeme_.push_back(static_cast<char>(current_char_));
  mark_offset_ = 0;
  accumulating_ = false;
  token_pending_ = true;
  return true;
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

void Tokenizer::Mark() {
  lexeme_.clear();
  if (current_char_ != -1) lexeme_.push_back(static_cast<char>(current_char_));
  mark_offset_ = 0;
  accumulating_ = true;
}

void Tokenizer::Wind() {
  if (current_char_ == -1) return;
  current_char_ = source_->NextChar();
  ++mark_offset_;
  if (accumulating_ && current_char_ != -1) lexeme_.push_back(static_cast<char>(current_char_));
}

void Tokenizer::Cut() {
  if (mark_offset_ >= 0 && static_cast<size_t>(mark_offset_) < lexeme_.size())
    lexeme_.resize(mark_offset_);
  accumulating_ = false;
}

// The character after current_char_, left in the source.  Stepping back is
// skipped at the end of input: a text source that did not move would
// otherwise step back onto a character already taken.
int Tokenizer::PeekSourceChar() {
  int c = source_->NextChar();
  if (c != -1) source_->PushBackChar();
  return c;
}

// ------------------------------------------------------------- token access

TokenKind Tokenizer::PeekToken(TokenInfo* token) {
  if (token_pending_) {
    token_pending_ = false;
    return ReadToken(token);
  }
  if (token) *token = current_token_;
  return current_kind_;
}

TokenKind Tokenizer::ConsumeToken(TokenInfo* token) {
  TokenKind kind;
  if (token_pending_) {
    kind = ReadToken(token);
  } else {
    if (token) *token = current_token_;
    kind = current_kind_;
  }
  token_pending_ = true;
  return kind;
}

TokenKind Tokenizer::ReadToken(TokenInfo* out) {
  // Tokens that are settled before a token record is filled (the divide
  // operator, the end of input, an unclosed comment) leave the caller's
  // record as it was; their kind is still remembered for the '-' rule.
  auto early = [this](TokenKind kind) {
    current_kind_ = kind;
    current_token_.kind = kind;
    return kind;
  };
  for (;;) {
    while (IsSpace(current_char_)) Wind();
    if (current_char_ != '/') break;
    Mark();
    Wind();
    if (current_char_ == '/') {
      while (current_char_ != '\n' && current_char_ != -1 && current_char_ != 0) Wind();
      continue;
    }
    if (current_char_ == '*') {
      Wind();
      int before = '\n';  // so that "/*/" does not close the comment
      while (current_char_ != -1 && current_char_ != 0 &&
             !(before == '*' && current_char_ == '/')) {
        before = current_char_;
        Wind();
      }
      if (current_char_ == -1) return early(LEX_TOKEN_ERROR);
      Wind();
      continue;
    }
    Cut();
    return early(LEX_DIVIDE);
  }
  if (current_char_ == -1 || current_char_ == 0) return early(LEX_END_OF_INPUT);

  TokenInfo token;
  int c = current_char_;
  if (c == '-' && EndsOperand(current_kind_)) {
    token.kind = ReadOperator();
  } else if (IsDigit(c) || c == '.' || c == '-') {
    token.kind = ReadNumber(token);
  } else if (IsAlpha(c) || c == '_') {
    token.kind = ReadName(token);
  } else if (c == '"' || c == '\'') {
    token.kind = old_syntax_mode_ ? ReadOldString(c, token) : ReadString(c, token);
  } else {
    token.kind = ReadOperator();
  }
  current_token_ = token;
  current_kind_ = token.kind;
  if (out) *out = token;
  return token.kind;
}

// ------------------------------------------------------------------ readers

TokenKind Tokenizer::ReadOperator() {
  int c = current_char_;
  Mark();
  Wind();
  TokenKind kind = LEX_TOKEN_ERROR;
  switch (c) {
    case '!':
      kind = LEX_LOGICAL_NOT;
      if (current_char_ == '=') {
        kind = LEX_NOT_EQUAL;
        Wind();
      }
      break;
    case '%':
      kind = LEX_MODULUS;
      break;
    case '*':
      kind = LEX_MULTIPLY;
      break;
    case '+':
      kind = LEX_PLUS;
      break;
    case '-':
      kind = LEX_MINUS;
      break;
    case '.':
      kind = LEX_SELECTION;
      break;
    case '/':
      kind = LEX_DIVIDE;
      break;
    case ':':
      kind = LEX_COLON;
      break;
    case ';':
      kind = LEX_SEMICOLON;
      break;
    case ',':
      kind = LEX_COMMA;
      break;
    case '?':
      kind = LEX_QMARK;
      break;
    case '^':
      kind = LEX_BITWISE_XOR;
      break;
    case '~':
      kind = LEX_BITWISE_NOT;
      break;
    case '(':
      kind = LEX_OPEN_PAREN;
      break;
    case ')':
      kind = LEX_CLOSE_PAREN;
      break;
    case '[':
      kind = LEX_OPEN_BOX;
      break;
    case ']':
      kind = LEX_CLOSE_BOX;
      break;
    case '{':
      kind = LEX_OPEN_BRACE;
      break;
    case '}':
      kind = LEX_CLOSE_BRACE;
      break;
    case '&':
      kind = LEX_BITWISE_AND;
      if (current_char_ == '&') {
        kind = LEX_LOGICAL_AND;
        Wind();
      }
      break;
    case '|':
      kind = LEX_BITWISE_OR;
      if (current_char_ == '|') {
        kind = LEX_LOGICAL_OR;
        Wind();
      }
      break;
    case '<':
      kind = LEX_LESS_THAN;
      if (current_char_ == '=') {
        kind = LEX_LESS_OR_EQUAL;
        Wind();
      } else if (current_char_ == '<') {
        kind = LEX_LEFT_SHIFT;
        Wind();
      }
      break;
    case '>':
      kind = LEX_GREATER_THAN;
      if (current_char_ == '=') {
        kind = LEX_GREATER_OR_EQUAL;
        Wind();
      } else if (current_char_ == '>') {
        kind = LEX_RIGHT_SHIFT;
        Wind();
        if (current_char_ == '>') {
          kind = LEX_URIGHT_SHIFT;
          Wind();
        }
      }
      break;
    case '=':
      kind = LEX_BOUND_TO;
      if (current_char_ == '=') {
        kind = LEX_EQUAL;
        Wind();
      } else if (current_char_ == '?') {
        Wind();
        if (current_char_ == '=') {
          kind = LEX_META_EQUAL;
          Wind();
        } else
          kind = LEX_TOKEN_ERROR;
      } else if (current_char_ == '!') {
        // "=!=" only when the '=' follows; otherwise the '!' starts
        // the next token ("a =!b").
        if (PeekSourceChar() == '=') {
          Wind();
          Wind();
          kind = LEX_META_NOT_EQUAL;
        }
      }
      break;
    default:
      kind = LEX_TOKEN_ERROR;
  }
  Cut();
  return kind;
}

TokenKind Tokenizer::ReadName(TokenInfo& token) {
  Mark();
  while (IsAlpha(current_char_)) Wind();
  if (IsDigit(current_char_) || current_char_ == '_') {
    while (IsAlnum(current_char_) || current_char_ == '_') Wind();
    Cut();
    token.text = lexeme_;
    return LEX_IDENTIFIER;
  }
  Cut();
  if (EqualsNoCase(lexeme_, "true")) {
    token.boolean_value = true;
    return LEX_BOOLEAN_VALUE;
  }
  if (EqualsNoCase(lexeme_, "false")) {
    token.boolean_value = false;
    return LEX_BOOLEAN_VALUE;
  }
  if (EqualsNoCase(lexeme_, json_mode_ ? "null" : "undefined")) return LEX_UNDEFINED_VALUE;
  if (EqualsNoCase(lexeme_, "error")) return LEX_ERROR_VALUE;
  if (EqualsNoCase(lexeme_, "is")) return LEX_META_EQUAL;
  if (EqualsNoCase(lexeme_, "isnt")) return LEX_META_NOT_EQUAL;
  token.text = lexeme_;
  return LEX_IDENTIFIER;
}

TokenKind Tokenizer::ReadNumber(TokenInfo& token) {
  enum { kNone, kInteger, kReal } kind = kNone;
  int c = current_char_;
  Mark();
  Wind();
  bool leading_dot_after_minus = false;
  if (c == '-') {
    if (IsDigit(current_char_)) {
      c = current_char_;
      Wind();
    } else if (current_char_ == '.' && IsDigit(PeekSourceChar())) {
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
    if (!IsXdigit(current_char_)) {
      Cut();
      return LEX_TOKEN_ERROR;
    }
    while (IsXdigit(current_char_)) Wind();
    kind = kInteger;
  } else if (c == '0') {
    kind = kInteger;
    while (IsDigit(current_char_)) {
      if (current_char_ == '8' || current_char_ == '9') kind = kReal;
      Wind();
    }
    if (current_char_ == '.' || current_char_ == 'e' || current_char_ == 'E') {
      kind = kReal;
    } else if (kind == kReal) {
      Cut();
      return LEX_TOKEN_ERROR;  // an octal-looking number with 8 or 9
    }
  } else if (IsDigit(c)) {
    while (IsDigit(current_char_)) Wind();
    kind =
        (current_char_ == '.' || current_char_ == 'e' || current_char_ == 'E') ? kReal : kInteger;
  }

  // Fraction.
  if (c == '.' || current_char_ == '.') {
    if (current_char_ == '.') Wind();
    if (IsDigit(current_char_)) {
      while (IsDigit(current_char_)) Wind();
      kind = kReal;
    } else {
      Cut();
      return kind == kNone ? LEX_SELECTION : LEX_TOKEN_ERROR;
    }
  }

  TokenKind result;
  if (kind == kReal) {
    if (current_char_ == 'e' || current_char_ == 'E') {
      Wind();
      if (current_char_ == '+' || current_char_ == '-') Wind();
      if (!IsDigit(current_char_)) {
        Cut();
        return LEX_TOKEN_ERROR;
      }
      while (IsDigit(current_char_)) Wind();
    }
    Cut();
    token.real_value = StrToDoubleC(lexeme_.c_str(), nullptr);
    result = LEX_REAL_VALUE;
  } else {
    Cut();
    int radix = 0;
    if (json_mode_ || OldRecordSemantics()) {
      radix = 10;
      if (lexeme_.size() > 1 && lexeme_[0] == '0') return LEX_TOKEN_ERROR;
    }
    token.integer_value = std::strtoll(lexeme_.c_str(), nullptr, radix);
    result = LEX_INTEGER_VALUE;
  }

  if (!json_mode_) {
    switch (ToUpper(current_char_)) {
      case 'B':
        token.factor = 1;
        break;
      case 'K':
        token.factor = 2;
        break;
      case 'M':
        token.factor = 3;
        break;
      case 'G':
        token.factor = 4;
        break;
      case 'T':
        token.factor = 5;
        break;
      default:
        token.factor = 0;
    }
    if (token.factor != 0) Wind();
  }
  return result;
}

TokenKind Tokenizer::ReadString(int quote, TokenInfo& token) {
  Wind();  // past the opening quote
  Mark();
  std::string body;
  for (;;) {
    // One literal's body, up to its closing quote.
    for (;;) {
      if (current_char_ == -1 || current_char_ == 0) return LEX_TOKEN_ERROR;
      if (current_char_ == quote) break;
      if (current_char_ == '\\') {
        body.push_back('\\');
        Wind();
        if (current_char_ == -1 || current_char_ == 0) return LEX_TOKEN_ERROR;
      }
      body.push_back(static_cast<char>(current_char_));
      Wind();
    }
    // Adjacent literals with the same quote, separated only by white
    // space, form one token.
    int next = source_->NextChar();
    while (IsSpace(next)) next = source_->NextChar();
    if (next == quote) {
      current_char_ = source_->NextChar();
      continue;
    }
    if (next != -1) source_->PushBackChar();
    accumulating_ = false;
    Wind();
    break;
  }
  lexeme_ = body;
  bool valid = true;
  if (json_mode_) {
    ConvertJsonEscapes(body, valid, token.expression_form);
  } else {
    ConvertEscapes(body, valid);
  }
  if (!valid) return LEX_TOKEN_ERROR;
  token.text.assign(body.c_str());
  return quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
}

TokenKind Tokenizer::ReadOldString(int quote, TokenInfo& token) {
  Wind();  // past the opening quote
  Mark();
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
  lexeme_ = body;
  token.text = body;
  return quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
}

}  // namespace lodax
