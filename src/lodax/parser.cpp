// The Lodax parser: entry points over the character sources, the grammar by
// precedence level, the record and list rules, and the parse-time folding of
// absTime and relTime of a constant string.
//
// Invariants: each grammar function either succeeds with its tree in the
// out-parameter, owned by the caller, or fails with the out-parameter null
// and everything it built deleted (the one exception is the full-parse test
// of an expression, which keeps the finished tree).  Every grammar function
// also reports the height of the tree it built, as the walks over it nest
// (a chain of binary operators at one level, «a || b || c ...», takes one
// level however long it is); a recursion depth beyond kMaxNestingDepth or
// a height beyond kMaxTreeHeight fails the parse.  Operator precedence is the
// table below: binary levels are climbed in one loop, lowest first.
#include "lodax/parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "lodax/attr_name_set.h"
#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/internal/nesting_level.h"
#include "lodax/node_storage.h"
#include "lodax/operation.h"
#include "lodax/recent_texts.h"
#include "lodax/tree_replica.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

// Binary operators: precedence level (2 binds loosest) and operation kind.
struct BinaryOperatorRow {
    TokenKind token;
    int level;
    Operation::OpKind kind;
};

constexpr BinaryOperatorRow kBinaryOperators[] = {
    {LEX_LOGICAL_OR, 2, Operation::LogicalOr},
    {LEX_LOGICAL_AND, 3, Operation::LogicalAnd},
    {LEX_BITWISE_OR, 4, Operation::BitwiseOr},
    {LEX_BITWISE_XOR, 5, Operation::BitwiseXor},
    {LEX_BITWISE_AND, 6, Operation::BitwiseAnd},
    {LEX_EQUAL, 7, Operation::Equal},
    {LEX_NOT_EQUAL, 7, Operation::NotEqual},
    {LEX_META_EQUAL, 7, Operation::MetaEqual},
    {LEX_META_NOT_EQUAL, 7, Operation::MetaNotEqual},
    {LEX_LESS_THAN, 8, Operation::LessThan},
    {LEX_LESS_OR_EQUAL, 8, Operation::LessOrEqual},
    {LEX_GREATER_THAN, 8, Operation::GreaterThan},
    {LEX_GREATER_OR_EQUAL, 8, Operation::GreaterOrEqual},
    {LEX_LEFT_SHIFT, 9, Operation::LeftShift},
    {LEX_RIGHT_SHIFT, 9, Operation::RightShift},
    {LEX_URIGHT_SHIFT, 9, Operation::UnsignedRightShift},
    {LEX_PLUS, 10, Operation::Add},
    {LEX_MINUS, 10, Operation::Subtract},
    {LEX_MULTIPLY, 11, Operation::Multiply},
    {LEX_DIVIDE, 11, Operation::Divide},
    {LEX_MODULUS, 11, Operation::Modulus},
};

// The row of each token kind, made by the compiler from the table: every
// operand of every expression asks whether the token after it is one.
constexpr size_t kBinaryOperatorRows = sizeof kBinaryOperators / sizeof *kBinaryOperators;
constexpr int kTokenKinds = LEX_BACKSLASH + 1;

struct BinaryOperatorIndex {
    signed char row_of[kTokenKinds] = {};
    constexpr BinaryOperatorIndex() {
        for (int kind = 0; kind < kTokenKinds; ++kind) row_of[kind] = -1;
        for (size_t i = 0; i < kBinaryOperatorRows; ++i) {
            row_of[kBinaryOperators[i].token] = static_cast<signed char>(i);
        }
    }
};

constexpr BinaryOperatorIndex kBinaryOperatorIndex;

const BinaryOperatorRow* FindBinaryOperator(TokenKind token) {
    if (token < 0 || token >= kTokenKinds) return nullptr;
    const int row = kBinaryOperatorIndex.row_of[token];
    return row < 0 ? nullptr : &kBinaryOperators[row];
}

bool UnaryOperator(TokenKind token, Operation::OpKind& kind) {
    switch (token) {
        case LEX_PLUS: kind = Operation::UnaryPlus; return true;
        case LEX_MINUS: kind = Operation::UnaryMinus; return true;
        case LEX_BITWISE_NOT: kind = Operation::BitwiseNot; return true;
        case LEX_LOGICAL_NOT: kind = Operation::LogicalNot; return true;
        default: return false;
    }
}

// absTime("...") and relTime("...") become time literals when parsed; null
// when the call is not of that shape.
Literal* FoldTimeCall(const std::string& name, const std::vector<ExprTree*>& arguments) {
    bool abs_time = CompareNoCase(name, "absTime") == 0;
    if ((!abs_time && CompareNoCase(name, "relTime") != 0) || arguments.size() != 1 ||
        arguments[0]->NodeKind() != ExprTree::LITERAL_NODE) {
        return nullptr;
    }
    std::string text;
    if (!static_cast<const Literal*>(arguments[0])->GetValue().IsStringValue(text)) return nullptr;
    return abs_time ? Literal::MakeAbsTimeFromText(text) : Literal::MakeRelTimeFromText(text);
}

// The value of a literal token, its text shared with the one kept in
// texts when they hold it (texts may be null).
Value LiteralValue(TokenKind kind, const TokenInfo& token, RecentTexts* texts) {
    Value value;
    switch (kind) {
        case LEX_INTEGER_VALUE: value.SetInt(token.integer_value); break;
        case LEX_REAL_VALUE: value.SetReal(token.real_value); break;
        case LEX_BOOLEAN_VALUE: value.SetBool(token.boolean_value); break;
        case LEX_STRING_VALUE:
            if (texts) {
                texts->Set(token.Text(), value);
            } else {
                const std::string_view text = token.Text();
                value.SetText(text.data(), text.size());
            }
            break;
        case LEX_ERROR_VALUE: value.SetError(); break;
        default: value.SetUndefined(); break;
    }
    return value;
}

}  // namespace

// The trees of the expressions a parser read lately in outermost records,
// by their texts: the records of a pool repeat most of their expressions
// (the requirements, the start and rank policies) byte for byte, and a
// copy of a tree costs a fraction of reading its text.  An attribute's
// text is taken from just after its `=` through the `;` or `]` after it;
// the same bytes read in the same modes give the same tokens up to that
// separator, so the same tree.  Texts are kept by the attribute's place
// among its record's attributes read this way (records from one source
// list them in the same order), kWays of them a place.  A text met once is
// kept without a tree; met again, it is read once more and a copy of its
// tree kept, so a text no other record repeats costs no copy.  A text
// that fits nowhere replaces a kept one only once that has gone unmatched
// as often as it was matched (up to kMostMatches).  The kept trees are
// the parser's own, on the heap: nothing a record does reaches them.
class RecentExpressions {
public:
    struct Entry {
        std::string text;  // from after the `=` through the separator
        ExprTree* tree = nullptr;
        int height = 0;
        unsigned matches = 0;
    };

    ~RecentExpressions() { Forget(); }

    // The entry whose text stands at `at` for the attribute at `position`;
    // null for none.  Entries made in other modes are dropped first.
    Entry* Find(size_t position, const char* at, bool old_syntax) {
        if (position >= kPlaces) return nullptr;
        const bool old_semantics = OldRecordSemantics();
        if (old_syntax != old_syntax_ || old_semantics != old_semantics_) {
            Forget();
            old_syntax_ = old_syntax;
            old_semantics_ = old_semantics;
        }
        Entry* ways = &entries_[position * kWays];
        for (size_t way = 0; way < kWays; ++way) {
            if (Holds(ways[way].text, at)) return &ways[way];
        }
        return nullptr;
    }

    // A tree read from the text at `at`, through `separator`, for the
    // attribute at `position`: `found` is the entry Find gave for the text
    // (null for none), which now gets a copy of the tree; otherwise the text
    // takes a place.
    void Note(size_t position, Entry* found, const char* at, const char* separator, const ExprTree* tree, int height) {
        const size_t length = static_cast<size_t>(separator - at) + 1;
        if (position >= kPlaces || std::memchr(at, '[', length)) return;
        if (found) {
            if (found->tree || found->height < 0 || found->text.size() != length) return;
            if (!Replicable(tree)) {
                found->height = -1;  // read every time
                return;
            }
            NodeStoragePause heap;
            found->tree = Replicate(tree);
            found->height = height;
            found->matches = 1;
            return;
        }
        Entry* victim = WayForNewText(&entries_[position * kWays], kWays);
        if (!victim) return;
        delete victim->tree;
        victim->tree = nullptr;
        victim->height = 0;
        victim->text.assign(at, length);
    }

    // A copy of the entry's tree was taken.
    static void Matched(Entry& entry) {
        if (entry.matches < kMostMatches) ++entry.matches;
    }

private:
    static const size_t kPlaces = 16;
    static const size_t kWays = 4;
    static const unsigned kMostMatches = 4;

    // Whether the text at `at` begins with the kept text.  A kept text holds
    // no NUL, so the compare stops at the NUL that ends the text at the
    // latest.
    static bool Holds(const std::string& kept, const char* at) {
        if (kept.empty() || kept[0] != at[0]) return false;
        const size_t head = std::min<size_t>(kept.size(), 8);
        for (size_t i = 1; i < head; ++i) {
            if (kept[i] != at[i]) return false;
        }
        return head == kept.size() || (strnlen(at + head, kept.size() - head) == kept.size() - head &&
                                       std::memcmp(at + head, kept.data() + head, kept.size() - head) == 0);
    }

    void Forget() {
        for (Entry& entry : entries_) {
            delete entry.tree;
            entry = Entry();
        }
    }

    Entry entries_[kPlaces * kWays];
    bool old_syntax_ = false;
    bool old_semantics_ = false;
};

LodaxParser::LodaxParser() = default;

LodaxParser::~LodaxParser() { tokenizer_.FinishedParse(); }

void LodaxParser::SetShareRepeatedTexts(bool on) {
    share_texts_ = on;
    records_parsed_ = 0;
    if (!on) recent_texts_.reset();
}

void LodaxParser::SetReuseRepeatedExpressions(bool on) {
    reuse_expressions_ = on;
    records_parsed_ = 0;
    if (!on) recent_expressions_.reset();
}

Literal* LodaxParser::MakeLiteral(TokenKind kind, const TokenInfo& token) {
    const bool number = kind == LEX_INTEGER_VALUE || kind == LEX_REAL_VALUE;
    return Literal::CreateFromValue(LiteralValue(kind, token, recent_texts_.get()), number ? token.factor : 0);
}

bool LodaxParser::SetOldSyntax(bool on) {
    old_syntax_ = on;
    return tokenizer_.SetOldSyntaxMode(on);
}

void LodaxParser::Error(const char* prefix, TokenKind kind, const char* suffix) {
    error_position_ = tokenizer_.SourcePosition();
    SetLibraryError(ERR_PARSE_ERROR, std::string(prefix) + Tokenizer::TokenName(kind) + suffix);
}

// A parse that stops at a token no rule takes records no error text, but the
// place where it stopped is known all the same.
bool LodaxParser::Settle(bool parsed) {
    if (!parsed && error_position_ < 0) error_position_ = tokenizer_.SourcePosition();
    return parsed;
}

void LodaxParser::NestingError() {
    error_position_ = tokenizer_.SourcePosition();
    SetLibraryError(ERR_PARSE_ERROR,
                    "expression nested more than " + std::to_string(kMaxNestingDepth) + " levels deep");
}

bool LodaxParser::HeightWithin(int height) {
    if (height <= kMaxTreeHeight) return true;
    error_position_ = tokenizer_.SourcePosition();
    SetLibraryError(ERR_PARSE_ERROR, "expression tree more than " + std::to_string(kMaxTreeHeight) + " levels high");
    return false;
}

void LodaxParser::Begin(LexerSource* source, bool callers_source) {
    tokenizer_.Initialize(source);
    source_alive_ = callers_source;
    depth_ = 0;
    error_position_ = -1;
}

// ------------------------------------------------------------ record entries

bool LodaxParser::ParseRecordFromSource(LexerSource*, Lodax& record, bool full) {
    NodeStorageScope storage;
    // A parser that reads one record and goes never pays for the tables.
    if (++records_parsed_ == 2) {
        if (share_texts_ && !recent_texts_) recent_texts_.reset(new (std::nothrow) RecentTexts);
        if (reuse_expressions_ && !recent_expressions_) {
            recent_expressions_.reset(new (std::nothrow) RecentExpressions);
        }
    }
    int height = 0;
    if (!ParseRecord(record, full, height)) {
        record.Clear();
        return Settle(false);
    }
    // The tokenizer read one character past the closing bracket; give it back
    // so the source stands right after the record.
    tokenizer_.StepSourceBack();
    return true;
}

Lodax* LodaxParser::NewRecordFromSource(LexerSource* source, bool full) {
    // The record itself goes to node storage ahead of its nodes and table,
    // which keep the block alive as long as it lives anyway.
    NodeStorageScope storage;
    Lodax* record = new (std::nothrow) Lodax();
    if (!record) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    if (!ParseRecordFromSource(source, *record, full)) {
        delete record;
        return nullptr;
    }
    return record;
}

Lodax* LodaxParser::ParseRecordText(const std::string& text, int& offset) {
    StringLexerSource source(&text, offset);
    Begin(&source, false);
    Lodax* record = NewRecordFromSource(&source, false);
    offset = source.Position();
    return record;
}

Lodax* LodaxParser::ParseRecordText(const std::string& text, bool full) {
    StringLexerSource source(&text);
    Begin(&source, false);
    return NewRecordFromSource(&source, full);
}

Lodax* LodaxParser::ParseRecordText(const char* text, int& offset) {
    CharLexerSource source(text, offset);
    Begin(&source, false);
    Lodax* record = NewRecordFromSource(&source, false);
    offset = source.Position();
    return record;
}

Lodax* LodaxParser::ParseRecordText(const char* text, bool full) {
    CharLexerSource source(text);
    Begin(&source, false);
    return NewRecordFromSource(&source, full);
}

Lodax* LodaxParser::ParseRecordText(FILE* file, bool full) {
    FileLexerSource source(file);
    Begin(&source, false);
    return NewRecordFromSource(&source, full);
}

Lodax* LodaxParser::ParseRecordText(LexerSource* source, bool full) {
    Begin(source, true);
    return NewRecordFromSource(source, full);
}

bool LodaxParser::ParseRecordText(const std::string& text, Lodax& record, int& offset) {
    StringLexerSource source(&text, offset);
    Begin(&source, false);
    bool ok = ParseRecordFromSource(&source, record, false);
    offset = source.Position();
    return ok;
}

bool LodaxParser::ParseRecordText(const std::string& text, Lodax& record, bool full) {
    StringLexerSource source(&text);
    Begin(&source, false);
    return ParseRecordFromSource(&source, record, full);
}

bool LodaxParser::ParseRecordText(const char* text, Lodax& record, int& offset) {
    CharLexerSource source(text, offset);
    Begin(&source, false);
    bool ok = ParseRecordFromSource(&source, record, false);
    offset = source.Position();
    return ok;
}

bool LodaxParser::ParseRecordText(const char* text, Lodax& record, bool full) {
    CharLexerSource source(text);
    Begin(&source, false);
    return ParseRecordFromSource(&source, record, full);
}

bool LodaxParser::ParseRecordText(FILE* file, Lodax& record, bool full) {
    FileLexerSource source(file);
    Begin(&source, false);
    return ParseRecordFromSource(&source, record, full);
}

bool LodaxParser::ParseRecordText(LexerSource* source, Lodax& record, bool full) {
    Begin(source, true);
    return ParseRecordFromSource(source, record, full);
}

// -------------------------------------------------------- expression entries

ExprTree* LodaxParser::ParseExpressionText(const std::string& text, bool full) {
    ExprTree* tree = nullptr;
    if (!ParseExpressionText(text, tree, full)) {
        delete tree;
        return nullptr;
    }
    return tree;
}

ExprTree* LodaxParser::ParseExpressionText(const char* text, bool full) {
    ExprTree* tree = nullptr;
    if (!ParseExpressionText(text, tree, full)) {
        delete tree;
        return nullptr;
    }
    return tree;
}

ExprTree* LodaxParser::ParseExpressionText(LexerSource* source, bool full) {
    ExprTree* tree = nullptr;
    if (!ParseExpressionText(source, tree, full)) {
        delete tree;
        return nullptr;
    }
    return tree;
}

bool LodaxParser::ParseExpressionText(const std::string& text, ExprTree*& tree, bool full) {
    StringLexerSource source(&text);
    Begin(&source, false);
    int height = 0;
    return Settle(ParseExpression(tree, height, full));
}

bool LodaxParser::ParseExpressionText(const char* text, ExprTree*& tree, bool full) {
    CharLexerSource source(text);
    Begin(&source, false);
    int height = 0;
    return Settle(ParseExpression(tree, height, full));
}

bool LodaxParser::ParseExpressionText(LexerSource* source, ExprTree*& tree, bool full) {
    Begin(source, true);
    int height = 0;
    return Settle(ParseExpression(tree, height, full));
}

ExprTree* LodaxParser::ParseNextExpression() {
    if (!tokenizer_.IsInitialized() || !source_alive_) return nullptr;
    depth_ = 0;
    ExprTree* tree = nullptr;
    int height = 0;
    if (!ParseExpression(tree, height, false)) {
        delete tree;
        return nullptr;
    }
    return tree;
}

TokenKind LodaxParser::PeekToken() {
    if (!tokenizer_.IsInitialized() || !source_alive_) return LEX_TOKEN_ERROR;
    return tokenizer_.PeekToken();
}

TokenKind LodaxParser::ConsumeToken() {
    if (!tokenizer_.IsInitialized() || !source_alive_) return LEX_TOKEN_ERROR;
    return tokenizer_.ConsumeToken();
}

// ------------------------------------------------------------------ grammar

// Level 1: the conditional, c ? a : b and c ?: b, grouping to the right.
bool LodaxParser::ParseExpression(ExprTree*& tree, int& height, bool full) {
    tree = nullptr;
    height = 0;
    NestingLevel level(depth_, kMaxNestingDepth);
    if (!level.Ok()) {
        NestingError();
        return false;
    }

    ExprTree* condition = nullptr;
    int condition_height = 0;
    if (IsLiteralToken(tokenizer_.PeekToken())) {
        // Most expressions of a record are one literal: it is made here, and
        // the operators that may follow it are taken as ParseBinary would
        // after reaching it through the unary, postfix and primary levels.
        condition = MakeLiteral(tokenizer_.PeekToken(), tokenizer_.PeekedToken());
        tokenizer_.ConsumeToken();
        if (!condition) return false;
        condition_height = 1;
        if (!ParsePostfixTail(condition, condition_height) || !ParseBinaryTail(2, condition, condition_height)) {
            return false;
        }
    } else if (!ParseBinary(2, condition, condition_height)) {
        return false;
    }
    if (tokenizer_.PeekToken() != LEX_QMARK) {
        tree = condition;
        height = condition_height;
    } else {
        tokenizer_.ConsumeToken();
        ExprTree* then_branch = nullptr;
        int then_height = 0;
        if (tokenizer_.PeekToken() == LEX_COLON) {
            tokenizer_.ConsumeToken();
        } else {
            if (!ParseExpression(then_branch, then_height, false)) {
                delete condition;
                return false;
            }
            TokenKind kind = tokenizer_.ConsumeToken();
            if (kind != LEX_COLON) {
                Error("expected LEX_COLON, but got ", kind);
                delete condition;
                delete then_branch;
                return false;
            }
        }
        ExprTree* else_branch = nullptr;
        int else_height = 0;
        if (!ParseExpression(else_branch, else_height, false)) {
            delete condition;
            delete then_branch;
            return false;
        }
        Operation* node = Operation::Create(Operation::Ternary, condition, then_branch, else_branch);
        if (!node) {
            delete condition;
            delete then_branch;
            delete else_branch;
            return false;
        }
        height = 1 + std::max({condition_height, then_height, else_height});
        if (!HeightWithin(height)) {
            delete node;
            return false;
        }
        tree = node;
    }

    if (full) {
        TokenKind kind = tokenizer_.ConsumeToken();
        if (kind != LEX_END_OF_INPUT) {
            // The finished tree stays in the out-parameter for the caller.
            Error("expected LEX_END_OF_INPUT on full parse, but got ", kind);
            return false;
        }
    }
    return true;
}

// Levels 2 to 11: two-operand operators, grouping to the left.  Operators
// of at least min_level are taken here; the right operand of each binds
// tighter than the operator itself.
bool LodaxParser::ParseBinary(int min_level, ExprTree*& tree, int& height) {
    if (!ParseUnary(tree, height)) return false;
    return ParseBinaryTail(min_level, tree, height);
}

// The operators of at least min_level after the left operand in tree,
// whose height is height; on failure the operand is deleted too.
bool LodaxParser::ParseBinaryTail(int min_level, ExprTree*& tree, int& height) {
    bool left_is_link = false;
    for (;;) {
        const BinaryOperatorRow* op = FindBinaryOperator(tokenizer_.PeekToken());
        if (!op || op->level < min_level) return true;
        tokenizer_.ConsumeToken();
        ExprTree* right = nullptr;
        int right_height = 0;
        if (!ParseBinary(op->level + 1, right, right_height)) {
            delete tree;
            tree = nullptr;
            return false;
        }
        Operation* node = Operation::Create(op->kind, tree, right);
        if (!node) {
            delete tree;
            delete right;
            tree = nullptr;
            return false;
        }
        // A walk takes the left operand of a link in the link's frame when it
        // is a link itself: a chain at one level adds no height.
        height = std::max(left_is_link ? height : height + 1, right_height + 1);
        tree = node;
        left_is_link = true;
        if (!HeightWithin(height)) {
            delete tree;
            tree = nullptr;
            return false;
        }
    }
}

// Level 12: prefix + - ~ !, which nest («- - x»).
bool LodaxParser::ParseUnary(ExprTree*& tree, int& height) {
    Operation::OpKind kind;
    if (!UnaryOperator(tokenizer_.PeekToken(), kind)) return ParsePostfix(tree, height);
    tokenizer_.ConsumeToken();
    tree = nullptr;
    NestingLevel level(depth_, kMaxNestingDepth);
    if (!level.Ok()) {
        NestingError();
        return false;
    }
    ExprTree* operand = nullptr;
    int operand_height = 0;
    if (!ParseUnary(operand, operand_height)) return false;
    Operation* node = Operation::Create(kind, operand);
    if (!node) {
        delete operand;
        return false;
    }
    height = operand_height + 1;
    if (!HeightWithin(height)) {
        delete node;
        return false;
    }
    tree = node;
    return true;
}

// Level 13: subscripts e[i] and selections e.name, repeated.
bool LodaxParser::ParsePostfix(ExprTree*& tree, int& height) {
    if (!ParsePrimary(tree, height)) return false;
    return ParsePostfixTail(tree, height);
}

// The subscripts and selections after the operand in tree, whose height is
// height; on failure the operand is deleted too.
bool LodaxParser::ParsePostfixTail(ExprTree*& tree, int& height) {
    for (;;) {
        TokenKind kind = tokenizer_.PeekToken();
        if (kind == LEX_OPEN_BOX) {
            tokenizer_.ConsumeToken();
            ExprTree* index = nullptr;
            int index_height = 0;
            if (!ParseExpression(index, index_height, false)) {
                delete tree;
                tree = nullptr;
                return false;
            }
            Operation* node = Operation::Create(Operation::Subscript, tree, index);
            if (!node) {
                delete tree;
                delete index;
                tree = nullptr;
                return false;
            }
            tree = node;
            height = 1 + std::max(height, index_height);
            if (tokenizer_.ConsumeToken() != LEX_CLOSE_BOX || !HeightWithin(height)) {
                delete tree;
                tree = nullptr;
                return false;
            }
        } else if (kind == LEX_SELECTION) {
            tokenizer_.ConsumeToken();
            TokenInfo name;
            kind = tokenizer_.ConsumeToken(&name);
            if (kind != LEX_IDENTIFIER) {
                Error("second argument of selector must be an identifier (got", kind, ")");
                delete tree;
                tree = nullptr;
                return false;
            }
            AttributeReference* ref = AttributeReference::Create(tree, name.TakeText(), false);
            if (!ref) {
                delete tree;
                tree = nullptr;
                return false;
            }
            tree = ref;
            height += 1;
            if (!HeightWithin(height)) {
                delete tree;
                tree = nullptr;
                return false;
            }
        } else {
            return true;
        }
    }
}

// Level 14: literals, names, calls, absolute names, records, parentheses
// and lists.
bool LodaxParser::ParsePrimary(ExprTree*& tree, int& height) {
    tree = nullptr;
    height = 1;
    TokenInfo token;
    const TokenKind next = tokenizer_.PeekToken();
    if (IsLiteralToken(next)) {
        tree = MakeLiteral(next, tokenizer_.PeekedToken());
        tokenizer_.ConsumeToken();
        return tree != nullptr;
    }
    switch (next) {
        case LEX_IDENTIFIER:
            tokenizer_.ConsumeToken(&token);
            if (tokenizer_.PeekToken() == LEX_OPEN_PAREN) return ParseCall(token.TakeText(), tree, height);
            tree = AttributeReference::Create(nullptr, token.TakeText(), false);
            return tree != nullptr;

        case LEX_SELECTION: {
            tokenizer_.ConsumeToken();
            TokenKind kind = tokenizer_.ConsumeToken(&token);
            if (kind != LEX_IDENTIFIER) {
                Error("need identifier in selection expression (got", kind, ")");
                return false;
            }
            tree = AttributeReference::Create(nullptr, token.TakeText(), true);
            return tree != nullptr;
        }

        case LEX_OPEN_BOX: {
            Lodax* record = new (std::nothrow) Lodax();
            if (!record) {
                SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
                return false;
            }
            if (!ParseRecord(*record, false, height)) {
                delete record;
                return false;
            }
            tree = record;
            return true;
        }

        case LEX_OPEN_PAREN: {
            tokenizer_.ConsumeToken();
            ExprTree* inner = nullptr;
            int inner_height = 0;
            if (!ParseExpression(inner, inner_height, false)) return false;
            TokenKind kind = tokenizer_.ConsumeToken();
            if (kind != LEX_CLOSE_PAREN) {
                Error("exptected LEX_CLOSE_PAREN, but got ", kind);
                delete inner;
                return false;
            }
            // Explicit parentheses survive into the tree and the printed text.
            tree = Operation::Create(Operation::Parentheses, inner);
            if (!tree) {
                delete inner;
                return false;
            }
            height = inner_height + 1;
            if (!HeightWithin(height)) {
                delete tree;
                tree = nullptr;
                return false;
            }
            return true;
        }

        case LEX_OPEN_BRACE: return ParseList(tree, height);

        default: return false;
    }
}

// name(arguments), with absTime/relTime of a constant string folded.
bool LodaxParser::ParseCall(const std::string& name, ExprTree*& tree, int& height) {
    std::vector<ExprTree*> arguments;
    int arguments_height = 0;
    if (!ParseArguments(arguments, arguments_height)) return false;
    if (Literal* folded = FoldTimeCall(name, arguments)) {
        DeleteAll(arguments);
        tree = folded;
        height = 1;
        return true;
    }
    height = arguments_height + 1;
    if (!HeightWithin(height)) {
        DeleteAll(arguments);
        return false;
    }
    tree = FunctionCall::Create(name, arguments);  // deletes them on failure
    return tree != nullptr;
}

bool LodaxParser::ParseArguments(std::vector<ExprTree*>& arguments, int& height) {
    height = 0;
    TokenKind kind = tokenizer_.ConsumeToken();
    if (kind != LEX_OPEN_PAREN) {
        Error("expected LEX_OPEN_PAREN but got ", kind);
        return false;
    }
    if (tokenizer_.PeekToken() == LEX_CLOSE_PAREN) {
        tokenizer_.ConsumeToken();
        return true;
    }
    for (;;) {
        ExprTree* argument = nullptr;
        int argument_height = 0;
        if (!ParseExpression(argument, argument_height, false)) {
            DeleteAll(arguments);
            return false;
        }
        arguments.push_back(argument);
        height = std::max(height, argument_height);
        kind = tokenizer_.PeekToken();
        if (kind == LEX_COMMA || (kind == LEX_SEMICOLON && OldRecordSemantics())) {
            tokenizer_.ConsumeToken();
        } else if (kind == LEX_CLOSE_PAREN) {
            tokenizer_.ConsumeToken();
            return true;
        } else {
            DeleteAll(arguments);
            Error("expected LEX_COMMA or LEX_CLOSE_PAREN but got ", kind);
            return false;
        }
    }
}

// [ name = expr; ... ] into the given record.
bool LodaxParser::ParseRecord(Lodax& record, bool full, int& height) {
    // Bounds what one unusually large record makes the next ones reserve.
    const size_t kMostAttributesReserved = 256;
    record.Clear();
    if (depth_ == 0) record.ReserveAttributes(std::min(record_size_hint_, kMostAttributesReserved));
    record.DisableDirtyTracking();
    height = 1;
    if (tokenizer_.ConsumeToken() != LEX_OPEN_BOX) return false;

    TokenInfo token;
    std::string_view plain_name;
    // The attributes read through the general steps so far.
    size_t general = 0;
    TokenKind kind = tokenizer_.PeekToken();
    while (kind != LEX_CLOSE_BOX) {
        if (kind == LEX_IDENTIFIER && depth_ < kMaxNestingDepth && tokenizer_.TakePlainAttribute(plain_name, token)) {
            // `name = literal` and then `;` or `]`, taken from the text at once:
            // what the general steps below make of it.
            if (!InsertPlainAttribute(record, plain_name, token)) return false;
            height = std::max(height, 2);
        } else {
            kind = tokenizer_.ConsumeToken(&token);
            if (kind == LEX_SEMICOLON) kind = tokenizer_.ConsumeToken(&token);  // a stray separator
            if (kind != LEX_IDENTIFIER) {
                Error("while parsing lodax:  expected LEX_IDENTIFIER  but got ", kind);
                return false;
            }
            std::string name = token.TakeText();
            kind = tokenizer_.ConsumeToken();
            if (kind != LEX_BOUND_TO) {
                Error("while parsing lodax:  expected LEX_BOUND_TO  but got ", kind);
                return false;
            }
            const char* bound = tokenizer_.TokenTextStart();
            ExprTree* expr = nullptr;
            int expr_height = 0;
            if (!ParseAttributeExpression(general++, expr, expr_height)) return false;
            if (depth_ == 0 && Lodax::IsExpressionCachingOn()) {
                expr = SharedExpression(name, bound, expr);
                if (!expr) return false;
            }
            if (!record.InsertExpr(std::move(name), expr)) {
                delete expr;
                return false;
            }
            height = std::max(height, expr_height + 1);
        }

        kind = tokenizer_.PeekToken();
        if (kind == LEX_SEMICOLON && !InsertFollowingPlainAttributes(record, token, kind, height)) return false;
        if (kind == LEX_SEMICOLON) {
            while (kind == LEX_SEMICOLON) {
                tokenizer_.ConsumeToken();
                kind = tokenizer_.PeekToken();
            }
        } else if (kind != LEX_CLOSE_BOX) {
            Error("while parsing lodax:  expected LEX_SEMICOLON or LEX_CLOSE_BOX but got ", kind);
            return false;
        }
    }
    tokenizer_.ConsumeToken();

    if (full) {
        kind = tokenizer_.ConsumeToken();
        if (kind != LEX_END_OF_INPUT) {
            Error("while parsing lodax:  expected LEX_END_OF_INPUT for full parse but got ", kind);
            return false;
        }
    }
    record.EnableDirtyTracking();
    if (depth_ == 0) record_size_hint_ = record.size();
    return true;
}

bool LodaxParser::ParseAttributeExpression(size_t position, ExprTree*& tree, int& height) {
    RecentExpressions* recent = depth_ == 0 ? recent_expressions_.get() : nullptr;
    const char* at = recent ? tokenizer_.PendingText() : nullptr;
    if (!at) return ParseExpression(tree, height, false);
    RecentExpressions::Entry* found = recent->Find(position, at, old_syntax_);
    if (found && found->tree) {
        tree = Replicate(found->tree);
        if (!tree) return false;
        height = found->height;
        RecentExpressions::Matched(*found);
        tokenizer_.TakeThroughSeparator(at + found->text.size() - 1);
        return true;
    }
    if (!ParseExpression(tree, height, false)) return false;
    const TokenKind kind = tokenizer_.PeekToken();
    const char* separator = tokenizer_.TokenTextStart();
    if (separator && separator >= at &&
        ((kind == LEX_SEMICOLON && *separator == ';') || (kind == LEX_CLOSE_BOX && *separator == ']'))) {
        recent->Note(position, found, at, separator, tree, height);
    }
    return true;
}

bool LodaxParser::InsertFollowingPlainAttributes(Lodax& record, TokenInfo& token, TokenKind& kind, int& height) {
    if (depth_ >= kMaxNestingDepth) return true;
    bool inserted = true;
    const size_t taken = tokenizer_.TakePlainAttributes(token, [&](std::string_view name, const TokenInfo& literal) {
        return inserted = InsertPlainAttribute(record, name, literal);
    });
    if (taken == 0) return true;
    if (!inserted) return false;
    height = std::max(height, 2);
    kind = tokenizer_.PeekToken();
    return true;
}

bool LodaxParser::InsertPlainAttribute(Lodax& record, std::string_view name, const TokenInfo& token) {
    ExprTree* literal = MakeLiteral(token.kind, token);
    if (!literal || !record.InsertExpr(std::string(name), literal)) {
        delete literal;
        return false;
    }
    return true;
}

ExprTree* LodaxParser::SharedExpression(const std::string& name, const char* bound, ExprTree* tree) {
    // The text is taken between the two tokens only where both stand in one
    // text as the characters they are; a text that another syntax or the old
    // semantics would read otherwise (escapes, separators in arguments), or
    // that holds a record (whose scopes the tree would carry), keeps its own
    // tree, as does every text under a quoted name (as record insertion does).
    const TokenKind kind = tokenizer_.PeekToken();
    const char* separator = tokenizer_.TokenTextStart();
    if (!bound || !separator || *bound != '=' || separator <= bound || old_syntax_ || OldRecordSemantics() ||
        name.empty() || name[0] == '\'') {
        return tree;
    }
    if (!((kind == LEX_SEMICOLON && *separator == ';') || (kind == LEX_CLOSE_BOX && *separator == ']'))) {
        return tree;
    }
    const char* first = bound + 1;
    const char* last = separator;
    while (first < last && ascii_isspace(static_cast<unsigned char>(*first))) ++first;
    while (last > first && ascii_isspace(static_cast<unsigned char>(last[-1]))) --last;
    const std::string_view text(first, static_cast<size_t>(last - first));
    if (text.empty() || text.find_first_of("\\[") != std::string_view::npos) return tree;
    return CachedExprEnvelope::CacheTree(name, tree, std::string(text));
}

// { e1, e2, ... }
bool LodaxParser::ParseList(ExprTree*& tree, int& height) {
    tree = nullptr;
    height = 1;
    const char* const kListError = "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got ";
    TokenKind kind = tokenizer_.ConsumeToken();
    if (kind != LEX_OPEN_BRACE) {
        Error("while parsing expression list:  expected LEX_OPEN_BRACE but got ", kind);
        return false;
    }
    const size_t first = list_elements_.size();
    // Deletes the elements parsed so far on failure.
    auto fail = [this, first](const char* prefix, TokenKind seen) {
        for (size_t i = first; i < list_elements_.size(); ++i) delete list_elements_[i];
        list_elements_.resize(first);
        if (prefix) Error(prefix, seen);
        return false;
    };
    kind = tokenizer_.PeekToken();
    if (kind != LEX_CLOSE_BRACE) {
        for (;;) {
            TokenKind before = kind;  // the token looked at last before the element
            ExprTree* element = nullptr;
            int element_height = 0;
            if (!ParseExpression(element, element_height, false)) return fail(kListError, before);
            list_elements_.push_back(element);
            height = std::max(height, element_height + 1);
            kind = tokenizer_.PeekToken();
            if (kind == LEX_COMMA) {
                tokenizer_.ConsumeToken();
                continue;
            }
            if (kind == LEX_CLOSE_BRACE) break;
            return fail(kListError, kind);
        }
    }
    tokenizer_.ConsumeToken();
    tree = ExprList::Create(
        std::vector<ExprTree*>(list_elements_.begin() + static_cast<std::ptrdiff_t>(first), list_elements_.end()));
    if (!tree) return fail(nullptr, kind);
    list_elements_.resize(first);
    return true;
}

bool ParseAttributeText(const std::string& text, ExprTree*& tree) {
    LodaxParser parser;
    parser.SetOldSyntax(true);
    tree = nullptr;
    if (!parser.ParseExpressionText(text, tree, false)) {
        delete tree;
        tree = nullptr;
        return false;
    }
    return true;
}

}  // namespace lodax
