// lodax::LodaxParser, the recursive-descent parser of the Lodax text syntax:
// records «[ name = expr; ... ]» and expressions, from a std::string, a C
// text, a stdio stream or a caller's character source.
//
// Invariants: a failed parse leaves nothing behind (every node built is
// deleted) except the complete tree of an expression that failed only its
// full-parse test, and a caller's record is left empty.  Every parse error
// is reported through the library's last error with code 282.  Nesting
// depth and tree height are bounded, so neither the parse nor a later walk
// over the tree can exhaust the stack.  The parser never owns the caller's stream, text or source.
#ifndef LODAX_PARSER_H
#define LODAX_PARSER_H

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lodax/tokenizer.h"

namespace lodax {

class ExprTree;
class LexerSource;
class Literal;
class Lodax;
class RecentExpressions;
class RecentTexts;

class LodaxParser {
public:
    // The deepest nesting a text may have: brackets, parentheses, braces,
    // unary operators and conditionals inside each other.
    static const int kMaxNestingDepth = 1000;
    // The highest tree a text may give, counted as the walks over a tree
    // nest: selections a.b.c... and subscripts a[1][2]... build height
    // without nesting.  A chain of binary operators at one level, a || b ||
    // ..., is walked link by link in one frame and adds no height whatever
    // its length.
    static const int kMaxTreeHeight = 5000;

    LodaxParser();
    LodaxParser(const LodaxParser&) = delete;
    LodaxParser& operator=(const LodaxParser&) = delete;
    ~LodaxParser();

    // Records.  The offset forms start at the offset and store back where the
    // source stands: right after the closing bracket on success, so several
    // records in one text can be parsed one after the other.  With full set,
    // nothing but white space and comments may follow the record.  A new
    // record is owned by the caller; a caller's record is emptied on failure.
    Lodax* ParseRecordText(const std::string& text, int& offset);
    Lodax* ParseRecordText(const std::string& text, bool full = false);
    Lodax* ParseRecordText(const char* text, int& offset);
    Lodax* ParseRecordText(const char* text, bool full = false);
    // Leaves the stream right after the closing bracket.
    Lodax* ParseRecordText(FILE* file, bool full = false);
    Lodax* ParseRecordText(LexerSource* source, bool full = false);
    bool ParseRecordText(const std::string& text, Lodax& record, int& offset);
    bool ParseRecordText(const std::string& text, Lodax& record, bool full = false);
    bool ParseRecordText(const char* text, Lodax& record, int& offset);
    bool ParseRecordText(const char* text, Lodax& record, bool full = false);
    bool ParseRecordText(FILE* file, Lodax& record, bool full = false);
    bool ParseRecordText(LexerSource* source, Lodax& record, bool full = false);

    // Expressions.  With full set, the end of input must follow.  The forms
    // with an out-pointer leave it null on failure, except when only the
    // full-parse test failed: it then holds the complete tree, which the
    // caller owns.
    ExprTree* ParseExpressionText(const std::string& text, bool full = false);
    ExprTree* ParseExpressionText(const char* text, bool full = false);
    ExprTree* ParseExpressionText(LexerSource* source, bool full = false);
    bool ParseExpressionText(const std::string& text, ExprTree*& tree, bool full = false);
    bool ParseExpressionText(const char* text, ExprTree*& tree, bool full = false);
    bool ParseExpressionText(LexerSource* source, ExprTree*& tree, bool full = false);

    // Continue on the caller's source of the last entry point.  After an
    // entry point that made its own source (which is gone), these fail:
    // null, or LEX_TOKEN_ERROR.
    ExprTree* ParseNextExpression();
    TokenKind PeekToken();
    TokenKind ConsumeToken();

    // Old syntax reads quoted strings in the old dialect; the grammar is the
    // same.  Returns the tokenizer's previous old-syntax mode.
    bool SetOldSyntax(bool on);
    bool GetOldSyntax() const { return old_syntax_; }

    // Records read one after another share the texts of the strings they
    // repeat, from the second record on, while this is on (on at first):
    // for records kept together (a list of a pool's machines) that saves a
    // heap block a string, and records freed one by one before the next is
    // read lose nothing by it.  Texts stay shared when it goes off.
    void SetShareRepeatedTexts(bool on);
    // Records read one after another from a text, from the second on, take
    // for an attribute whose expression text (from the `=` to the separator
    // after it) is the same, byte for byte, as one this parser read lately
    // a copy of the tree it read then instead of reading the text again, while
    // this is on (on at first, as records read one after another from one
    // text tend to come from one source).  The trees are the same as the text
    // gives: each record still owns trees of its own.  Off, the trees kept go.
    void SetReuseRepeatedExpressions(bool on);

    // Where the last parse error was found: the offset in the text of the
    // character the parser stood at, or -1 when the source does not tell.
    int ErrorPosition() const { return error_position_; }

private:
    void Begin(LexerSource* source, bool callers_source);
    bool ParseRecordFromSource(LexerSource* source, Lodax& record, bool full);
    Lodax* NewRecordFromSource(LexerSource* source, bool full);

    bool ParseExpression(ExprTree*& tree, int& height, bool full);
    bool ParseBinary(int min_level, ExprTree*& tree, int& height);
    bool ParseBinaryTail(int min_level, ExprTree*& tree, int& height);
    bool ParseUnary(ExprTree*& tree, int& height);
    bool ParsePostfix(ExprTree*& tree, int& height);
    bool ParsePostfixTail(ExprTree*& tree, int& height);
    bool ParsePrimary(ExprTree*& tree, int& height);
    bool ParseCall(const std::string& name, ExprTree*& tree, int& height);
    bool ParseArguments(std::vector<ExprTree*>& arguments, int& height);
    bool ParseRecord(Lodax& record, bool full, int& height);
    // The expression of an outermost record's attribute after its `=`, the
    // one at `position` among the record's attributes read this way: a copy
    // of a tree kept for the same text when there is one (see
    // SetReuseRepeatedExpressions), else read.
    bool ParseAttributeExpression(size_t position, ExprTree*& tree, int& height);
    bool ParseList(ExprTree*& tree, int& height);
    // The literal of a literal token; null when memory runs out.
    Literal* MakeLiteral(TokenKind kind, const TokenInfo& token);
    // Inserts an attribute the tokenizer took at once (name = literal).
    bool InsertPlainAttribute(Lodax& record, std::string_view name, const TokenInfo& token);
    // With the `;` after an attribute read ahead (kind): inserts the plain
    // attributes that follow, which the tokenizer takes in one go, and sets
    // kind to the token then read ahead; false when one cannot be inserted.
    bool InsertFollowingPlainAttributes(Lodax& record, TokenInfo& token, TokenKind& kind, int& height);
    // The node an outermost record stores for an attribute's expression:
    // with caching on, an envelope over the tree shared by every record that
    // holds the same name and expression text (from `bound`, where the `=`
    // stands in the text, to the separator the tokenizer has read ahead);
    // otherwise the tree itself.  Takes the tree; null when memory runs out.
    ExprTree* SharedExpression(const std::string& name, const char* bound, ExprTree* tree);

    bool HeightWithin(int height);
    void NestingError();
    bool Settle(bool parsed);
    void Error(const char* prefix, TokenKind kind, const char* suffix = "");

    Tokenizer tokenizer_;
    bool old_syntax_ = false;
    // False while the tokenizer's source is one an entry point made for
    // itself and has discarded.
    bool source_alive_ = false;
    int depth_ = 0;
    int error_position_ = -1;
    // The number of attributes of the last outermost record parsed: records
    // read one after another tend to be alike, so the next one gets room for
    // as many at once instead of regrowing its table attribute by attribute.
    size_t record_size_hint_ = 0;
    // The elements of the lists being parsed, a nested list's after those
    // of the lists around it: a list's node then gets its elements in one
    // allocation of their exact number, and this vector's room serves every
    // list the parser reads.
    std::vector<ExprTree*> list_elements_;
    // With sharing on, the outermost records parsed so far, and from the
    // second on the texts of the string literals read lately (parser.cpp).
    bool share_texts_ = true;
    size_t records_parsed_ = 0;
    std::unique_ptr<RecentTexts> recent_texts_;
    // With reuse on, from the second outermost record on, the expression
    // texts read lately and their trees (parser.cpp).
    bool reuse_expressions_ = true;
    std::unique_ptr<RecentExpressions> recent_expressions_;
};

// An attribute's expression text as a record stores it: old syntax, with
// text allowed after the expression.  False on a parse error, with tree
// null; on success the tree is the caller's.
bool ParseAttributeText(const std::string& text, ExprTree*& tree);

}  // namespace lodax

#endif
