// The native writer: value texts, the quoted-string escapes of both
// syntaxes, attribute names, and the layout of every node kind.
//
// Invariants: output is only ever appended, except for the two documented
// replacements (a null tree, an unknown node kind).  Every byte of a string
// that the parser would not read back as itself is escaped in the new
// syntax; the old syntax escapes only the delimiter, as its readers expect.
// Names that are not bare identifiers, keywords among them, are quoted so
// that the text parses back to the same name.
#include "lodax/unparser.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/internal/time_text.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

// Indexed by operator kind; the blanks are part of the texts.
const char* const kOperatorTexts[] = {
    "",    " < ", " <= ", " != ", " == ", " >= ",  " > ",  " is ", " isnt ", " +",
    " -",  " + ", " - ",  " * ",  " / ",  " % ",   " !",   " || ", " && ",   " ~",
    " | ", " ^ ", " & ",  " << ", " >> ", " >>> ", " () ", " [] ", " ?: ",
};
static_assert(sizeof kOperatorTexts / sizeof *kOperatorTexts == Operation::kLastOpKind + 1,
              "one text per operator kind");

const char* const kFactorLetters[] = {"", "B", "K", "M", "G", "T"};

// The words the tokenizer reads as something other than a name, whatever
// their letter case.
const char* const kKeywords[] = {"true", "false", "undefined", "error", "is", "isnt"};

bool IsIdentifierText(const std::string& name) {
    if (name.empty()) return false;
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!ascii_isalpha(first) && first != '_') return false;
    for (unsigned char c : name) {
        if (!ascii_isalnum(c) && c != '_') return false;
    }
    return true;
}

bool IsKeyword(const std::string& name) {
    if (name.size() > 9) return false;
    for (const char* keyword : kKeywords) {
        if (CompareNoCase(name.c_str(), keyword) == 0) return true;
    }
    return false;
}

void AppendOctalEscape(std::string& out, unsigned char c) {
    const char escape[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
    out.append(escape, 4);
}

// An integer literal without a factor ends in a digit that would run into a
// following period ("1.b" reads as a malformed number).
bool EndsInBareDigits(const ExprTree* tree) {
    if (tree->NodeKind() != ExprTree::LITERAL_NODE) return false;
    const Literal* literal = static_cast<const Literal*>(tree);
    return literal->GetValue().GetType() == Value::INTEGER_VALUE && literal->GetFactor() == 0;
}

}  // namespace

bool IsBareAttrName(const std::string& name) { return IsIdentifierText(name) && !IsKeyword(name); }

LodaxUnParser::~LodaxUnParser() = default;

const char* LodaxUnParser::OperatorText(int32_t kind) {
    if (kind < 0 || kind > Operation::kLastOpKind) return "";
    return kOperatorTexts[kind];
}

// ------------------------------------------------------------------ values

void LodaxUnParser::AppendQuoted(std::string& out, const std::string& text) const {
    out += '"';
    const unsigned char delimiter = static_cast<unsigned char>(delimiter_);
    const char* data = text.data();
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        const char* escape = nullptr;
        bool octal = false;
        if (c == delimiter) {
            escape = delimiter_ == '"' ? "\\\"" : "\\'";
        } else if (!old_syntax_ && (c < 32 || c >= 127 || c == '\\')) {
            switch (c) {
                case 7: escape = "\\a"; break;
                case 8: escape = "\\b"; break;
                case 9: escape = "\\t"; break;
                case 10: escape = "\\n"; break;
                case 11: escape = "\\v"; break;
                case 12: escape = "\\f"; break;
                case 13: escape = "\\r"; break;
                case '\\': escape = "\\\\"; break;
                default: octal = true;
            }
        } else if (xml_escaping_ && (c == '&' || c == '<' || c == '>')) {
            escape = c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
        } else {
            continue;
        }
        out.append(data + run, i - run);
        run = i + 1;
        if (octal) {
            AppendOctalEscape(out, c);
        } else {
            out += escape;
        }
    }
    out.append(data + run, text.size() - run);
    out += '"';
}

void LodaxUnParser::Print(std::string& out, const Value& value) {
    // The value is the whole text; the trees of its list are parts of it.
    ++depth_;
    PrintValue(out, value);
    --depth_;
}

void LodaxUnParser::PrintValue(std::string& out, const Value& value) {
    switch (value.GetType()) {
        case Value::NULL_VALUE: out += "(null-value)"; break;
        case Value::ERROR_VALUE: out += "error"; break;
        case Value::UNDEFINED_VALUE: out += "undefined"; break;
        case Value::BOOLEAN_VALUE: {
            bool b = false;
            value.IsBooleanValue(b);
            out += b ? "true" : "false";
            break;
        }
        case Value::INTEGER_VALUE: {
            long long i = 0;
            value.IsIntegerValue(i);
            AppendInteger(out, i);
            break;
        }
        case Value::REAL_VALUE: {
            double r = 0;
            value.IsRealValue(r);
            AppendRealText(out, r, old_syntax_);
            break;
        }
        case Value::RELATIVE_TIME_VALUE: {
            double secs = 0;
            value.IsRelTimeValue(secs);
            AppendRelTimeExpression(out, secs);
            break;
        }
        case Value::ABSOLUTE_TIME_VALUE: {
            AbsTime t{0, 0};
            value.IsAbsTimeValue(t);
            out += "absTime(\"";
            AppendAbsTimeText(out, t.secs, t.offset);
            out += "\")";
            break;
        }
        case Value::STRING_VALUE: {
            std::string s;
            value.IsStringValue(s);
            AppendQuoted(out, s);
            break;
        }
        case Value::LODAX_VALUE: {
            Lodax* record = nullptr;
            value.IsRecordValue(record);
            NamedTrees pairs;
            if (record) record->GetAttributePairs(pairs);
            UnparseRecord(out, pairs);
            break;
        }
        case Value::LIST_VALUE:
        case Value::SHARED_LIST_VALUE: {
            // A shared list is held by `shared` while its elements are written.
            ExprList* list = nullptr;
            std::shared_ptr<ExprList> shared;
            if (!value.IsListValue(list) && value.IsSharedListValue(shared)) list = shared.get();
            TreeList elements;
            if (list) list->Elements(elements);
            UnparseList(out, elements);
            break;
        }
    }
}

// ------------------------------------------------------------------- trees

void LodaxUnParser::Print(std::string& out, const ExprTree* tree) {
    if (!tree) {
        out = "<error:null expr>";
        return;
    }
    // Only the whole text may be an old-syntax record without brackets: a
    // record inside a list, an operation or a call needs them to be read.
    const bool saved_nested = nested_;
    if (depth_ > 0) nested_ = true;
    ++depth_;
    PrintNode(out, tree);
    --depth_;
    nested_ = saved_nested;
}

void LodaxUnParser::PrintNode(std::string& out, const ExprTree* tree) {
    switch (tree->NodeKind()) {
        case ExprTree::LITERAL_NODE: {
            const Literal* literal = static_cast<const Literal*>(tree);
            UnparseLiteral(out, literal->GetValue(), literal->GetFactor());
            break;
        }
        case ExprTree::ATTRREF_NODE: {
            ExprTree* scope = nullptr;
            std::string name;
            bool absolute = false;
            static_cast<const AttributeReference*>(tree)->GetParts(scope, name, absolute);
            UnparseAttrRef(out, scope, name, absolute);
            break;
        }
        case ExprTree::OP_NODE: {
            Operation::OpKind kind;
            ExprTree *e1, *e2, *e3;
            static_cast<const Operation*>(tree)->GetParts(kind, e1, e2, e3);
            UnparseOperation(out, kind, e1, e2, e3);
            break;
        }
        case ExprTree::FN_CALL_NODE: {
            std::string name;
            ArgumentList arguments;
            static_cast<const FunctionCall*>(tree)->GetParts(name, arguments);
            UnparseFunctionCall(out, name, arguments);
            break;
        }
        case ExprTree::LODAX_NODE: {
            NamedTrees pairs;
            static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
            UnparseRecord(out, pairs);
            break;
        }
        case ExprTree::EXPR_LIST_NODE: {
            TreeList elements;
            static_cast<const ExprList*>(tree)->Elements(elements);
            UnparseList(out, elements);
            break;
        }
        case ExprTree::EXPR_ENVELOPE:
            // The shared tree of the expression cache stands in for the envelope.
            Print(out, static_cast<const CachedExprEnvelope*>(tree)->WrappedExpr());
            break;
        default:
            out.clear();
            SetLibraryError(ERR_NO_EXPRESSION, "unknown expression type");
            break;
    }
}

void LodaxUnParser::PrintFiltered(std::string& out, const Lodax* record, const AttrNameSet& names) {
    PrintFilteredRecord(out, record, names, [&](const AttrPairs& pairs) { UnparseRecord(out, pairs); });
}

// ------------------------------------------------------- virtual operations

void LodaxUnParser::UnparseAttrName(std::string& out, const std::string& name) {
    if (IsBareAttrName(name)) {
        // No escape applies to a bare name; the delimiter ends as the escaped
        // path leaves it.
        delimiter_ = '"';
        out += name;
        return;
    }
    delimiter_ = '\'';
    std::string quoted;
    AppendQuoted(quoted, name);
    delimiter_ = '"';
    const size_t length = quoted.size() - 2;  // without the double quotes
    if (IsBareAttrName(quoted.substr(1, length))) {
        out.append(quoted, 1, length);
    } else {
        out += '\'';
        out.append(quoted, 1, length);
        out += '\'';
    }
}

void LodaxUnParser::UnparseList(std::string& out, const TreeList& elements) {
    out += "{ ";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ',';
        Print(out, elements[i]);
    }
    out += " }";
}

void LodaxUnParser::UnparseRecord(std::string& out, const NamedTrees& attributes) {
    const bool saved_nested = nested_;
    const bool brackets = !old_syntax_ || nested_;
    if (brackets) out += "[ ";
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (brackets && i) out += "; ";
        UnparseAttrName(out, attributes[i].first);
        out += " = ";
        nested_ = true;
        Print(out, attributes[i].second);
        nested_ = saved_nested;
        if (!brackets) out += '\n';
    }
    if (brackets) {
        out += " ]";
    } else if (attributes.empty()) {
        out += '\n';
    }
}

void LodaxUnParser::UnparseFunctionCall(std::string& out, const std::string& name, const TreeList& arguments) {
    if (IsBareAttrName(name)) {
        out += name;
    } else {
        UnparseAttrName(out, name);
    }
    out += '(';
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ',';
        Print(out, arguments[i]);
    }
    out += ')';
}

void LodaxUnParser::AppendEscapedOperator(std::string& out, const char* text) const {
    if (!xml_escaping_) {
        out += text;
        return;
    }
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += *p;
        }
    }
}

namespace {

bool IsSameAssociative(int32_t kind, const ExprTree* operand) {
    if (!operand || operand->NodeKind() != ExprTree::OP_NODE ||
        static_cast<const Operation*>(operand)->OperatorKind() != kind) {
        return false;
    }
    switch (kind) {
        case Operation::Add:
        case Operation::Multiply:
        case Operation::LogicalAnd:
        case Operation::LogicalOr:
        case Operation::BitwiseAnd:
        case Operation::BitwiseOr:
        case Operation::BitwiseXor: return true;
        default: return false;
    }
}

}  // namespace

void LodaxUnParser::PrintOperand(std::string& out, const ExprTree* operand, int min_level) {
    if (operand && operand->NodeKind() == ExprTree::OP_NODE) {
        const int32_t kind = static_cast<const Operation*>(operand)->OperatorKind();
        if (kind != Operation::Parentheses && Operation::PrecedenceLevel(kind) < min_level) {
            out += '(';
            Print(out, operand);
            out += ')';
            return;
        }
    }
    Print(out, operand);
}

void LodaxUnParser::UnparseOperation(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2,
                                     const ExprTree* e3) {
    const int level = Operation::PrecedenceLevel(kind);
    switch (kind) {
        case Operation::Parentheses:
            out += '(';
            Print(out, e1);
            out += ')';
            return;
        case Operation::UnaryPlus:
        case Operation::UnaryMinus:
        case Operation::LogicalNot:
        case Operation::BitwiseNot: {
            out += OperatorText(kind);
            const size_t operand_start = out.size();
            PrintOperand(out, e1, level);
            // A minus that runs into the digits of an operand which is more than
            // a number (1["a"], 1.b) would read back as a negative number taking
            // that suffix: keep them apart.
            if (kind == Operation::UnaryMinus && e1 && e1->NodeKind() != ExprTree::LITERAL_NODE &&
                operand_start < out.size() && out[operand_start] >= '0' && out[operand_start] <= '9') {
                out.insert(operand_start, 1, ' ');
            }
            return;
        }
        case Operation::Ternary:
            // The condition binds tighter than the conditional; the branches
            // may be conditionals themselves (they group to the right).
            PrintOperand(out, e1, level + 1);
            if (e2) {
                out += " ? ";
                Print(out, e2);
                out += " : ";
            } else {
                out += " ?: ";
            }
            Print(out, e3);
            return;
        case Operation::Subscript:
            PrintOperand(out, e1, level);
            out += '[';
            Print(out, e2);
            out += ']';
            return;
        default:
            if (ChainLink(e1)) {
                PrintChain(out, kind, e1, e2);
                return;
            }
            // The frames of a tree that nests through its right operands stay
            // those of the plain walk.
            PrintOperand(out, e1, level);
            AppendOperatorText(out, kind);
            PrintOperand(out, e2, IsSameAssociative(kind, e2) ? level : level + 1);
    }
}

// Binary operators group to the left: a right operand of the same strength
// needs parentheses, unless it is the same associative operator (the
// flattened forms chain + * && || & | ^ that way and read back to the same
// value).  The links of a chain down the left operand that print without
// parentheses are written here, from the foot of the chain up, so a chain
// of any length takes one frame.
void LodaxUnParser::PrintChain(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2) {
    const int level = Operation::PrecedenceLevel(kind);
    const ChainLinks links(e1, level);
    const int foot_level = links.size() ? Operation::PrecedenceLevel(links[links.size() - 1]->OperatorKind()) : level;
    PrintOperand(out, links.Foot(), foot_level);
    for (size_t i = links.size(); i-- > 0;) {
        PrintLinkRight(out, links[i]->OperatorKind(), links[i]->Operand(1));
    }
    PrintLinkRight(out, kind, e2);
}

void LodaxUnParser::PrintLinkRight(std::string& out, int32_t kind, const ExprTree* e2) {
    const int level = Operation::PrecedenceLevel(kind);
    AppendOperatorText(out, kind);
    PrintOperand(out, e2, IsSameAssociative(kind, e2) ? level : level + 1);
}

void LodaxUnParser::AppendOperatorText(std::string& out, int32_t kind) {
    if (old_syntax_ && kind == Operation::MetaEqual) {
        out += " =?= ";
    } else if (old_syntax_ && kind == Operation::MetaNotEqual) {
        out += " =!= ";
    } else if (old_syntax_) {
        out += OperatorText(kind);
    } else {
        AppendEscapedOperator(out, OperatorText(kind));
    }
}

void LodaxUnParser::UnparseAttrRef(std::string& out, const ExprTree* scope, const std::string& name, bool absolute) {
    if (!scope) {
        if (absolute) out += '.';
        UnparseAttrName(out, name);
        return;
    }
    Print(out, scope);
    if (EndsInBareDigits(scope)) out += ' ';
    out += '.';
    // A selected name is written as stored when it reads back as itself;
    // any other is quoted like an attribute name, or the text would not
    // parse back.
    if (IsBareAttrName(name)) {
        out += name;
    } else {
        UnparseAttrName(out, name);
    }
}

void LodaxUnParser::UnparseLiteral(std::string& out, const Value& value, int factor) {
    Print(out, value);
    double real = 0;
    if (value.IsRealValue(real) && !std::isfinite(real)) {
        // Written as a call of real(), which takes no factor letter; scaling
        // would not change the value anyway.
        return;
    }
    if (value.GetType() == Value::INTEGER_VALUE || value.GetType() == Value::REAL_VALUE) {
        out += (factor >= 0 && factor <= 5) ? kFactorLetters[factor] : "<error:bad factor>";
    }
}

// ------------------------------------------------------------ text bounds

namespace {

// How deep the parser nests reading a tree's native text (the levels
// below the expression it starts at) and the height it counts, both as
// the writer lays the text out: an operand it puts in parentheses costs
// a level of each.
struct TextExtent {
    int nesting = 0;
    int height = 0;
};

const int kTooDeep = 1 << 20;

TextExtent ExtentOf(const ExprTree* tree, int depth);

TextExtent Widest(TextExtent a, TextExtent b) { return {std::max(a.nesting, b.nesting), std::max(a.height, b.height)}; }

// A part read by an expression of its own (an argument, an element, an
// attribute's value, a branch, an index).
TextExtent NestedPart(const ExprTree* part, int depth) {
    TextExtent e = ExtentOf(part, depth);
    return {e.nesting + 1, e.height};
}

// An operand the writer puts in parentheses below min_level.
TextExtent OperandExtent(const ExprTree* operand, int min_level, int depth) {
    TextExtent e = ExtentOf(operand, depth);
    if (operand && operand->NodeKind() == ExprTree::OP_NODE) {
        const int32_t kind = static_cast<const Operation*>(operand)->OperatorKind();
        if (kind != Operation::Parentheses && Operation::PrecedenceLevel(kind) < min_level) {
            return {e.nesting + 1, e.height + 1};
        }
    }
    return e;
}

// A binary operator and the links below it, as PrintChain writes them.
TextExtent ChainExtent(int32_t kind, const ExprTree* e1, const ExprTree* e2, int depth) {
    const int top_level = Operation::PrecedenceLevel(kind);
    const ChainLinks links(e1, top_level);
    const int level = links.size() ? Operation::PrecedenceLevel(links[links.size() - 1]->OperatorKind()) : top_level;
    TextExtent extent = OperandExtent(links.Foot(), level, depth);
    extent.height += 1;
    auto add_right = [&](int32_t link_kind, const ExprTree* right) {
        const int link_level = Operation::PrecedenceLevel(link_kind);
        const bool same = IsSameAssociative(link_kind, right);
        TextExtent r = OperandExtent(right, same ? link_level : link_level + 1, depth);
        extent = Widest(extent, {r.nesting, r.height + 1});
    };
    for (size_t i = links.size(); i-- > 0;) add_right(links[i]->OperatorKind(), links[i]->Operand(1));
    add_right(kind, e2);
    return extent;
}

TextExtent RightRunExtent(const Operation* op, int depth);

TextExtent OperationExtent(const Operation* op, int depth) {
    Operation::OpKind kind;
    ExprTree *e1, *e2, *e3;
    op->GetParts(kind, e1, e2, e3);
    const int level = Operation::PrecedenceLevel(kind);
    TextExtent extent;
    switch (kind) {
        case Operation::Parentheses: extent = NestedPart(e1, depth); break;
        case Operation::UnaryPlus:
        case Operation::UnaryMinus:
        case Operation::LogicalNot:
        case Operation::BitwiseNot:
            extent = OperandExtent(e1, level, depth);
            extent.nesting += 1;
            break;
        case Operation::Ternary:
            extent = OperandExtent(e1, level + 1, depth);
            if (e2) extent = Widest(extent, NestedPart(e2, depth));
            extent = Widest(extent, NestedPart(e3, depth));
            break;
        case Operation::Subscript: extent = Widest(OperandExtent(e1, level, depth), NestedPart(e2, depth)); break;
        default: return RightRunExtent(op, depth);
    }
    extent.height += 1;
    return extent;
}

// A binary node, and the nodes of its kind down its right operands while
// they are the same associative operator (the writer sets them down without
// parentheses, as a program that builds «1 + x» again and again makes them):
// measured in a loop, a node's height one more than the next one's.
TextExtent RightRunExtent(const Operation* op, int depth) {
    TextExtent extent;
    for (int steps = 0;; ++steps) {
        Operation::OpKind kind;
        ExprTree *e1, *e2, *e3;
        op->GetParts(kind, e1, e2, e3);
        const int level = Operation::PrecedenceLevel(kind);
        TextExtent here;
        if (ChainLink(e1) || !IsSameAssociative(kind, e2)) {
            here = ChainLink(e1) ? ChainExtent(kind, e1, e2, depth)
                                 : Widest(OperandExtent(e1, level, depth), OperandExtent(e2, level + 1, depth));
            if (!ChainLink(e1)) here.height += 1;
            return Widest(extent, {here.nesting, here.height + steps});
        }
        here = OperandExtent(e1, level, depth);
        extent = Widest(extent, {here.nesting, here.height + steps + 1});
        if (steps > LodaxParser::kMaxTreeHeight) return {kTooDeep, kTooDeep};
        op = static_cast<const Operation*>(e2);
    }
}

// Every part read by an expression of its own, one level higher.
TextExtent PartsExtent(const std::vector<ExprTree*>& parts, int depth) {
    TextExtent extent;
    for (const ExprTree* part : parts) extent = Widest(extent, NestedPart(part, depth));
    extent.height += 1;
    return extent;
}

// The node kinds with parts of their own, each in a frame of its own, so
// that the walk down an operator tree keeps small frames.
TextExtent ReferenceExtent(const ExprTree* tree, int depth) {
    ExprTree* scope = nullptr;
    std::string name;
    bool absolute = false;
    static_cast<const AttributeReference*>(tree)->GetParts(scope, name, absolute);
    TextExtent extent = ExtentOf(scope, depth);
    extent.height += 1;
    return extent;
}

TextExtent CallExtent(const ExprTree* tree, int depth) {
    std::string name;
    ArgumentList arguments;
    static_cast<const FunctionCall*>(tree)->GetParts(name, arguments);
    return PartsExtent(arguments, depth);
}

TextExtent RecordExtent(const ExprTree* tree, int depth) {
    LodaxUnParser::NamedTrees pairs;
    static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
    std::vector<ExprTree*> values;
    for (const auto& pair : pairs) values.push_back(pair.second);
    return PartsExtent(values, depth);
}

TextExtent ListExtent(const ExprTree* tree, int depth) {
    LodaxUnParser::TreeList elements;
    static_cast<const ExprList*>(tree)->Elements(elements);
    return PartsExtent(elements, depth);
}

TextExtent ExtentOf(const ExprTree* tree, int depth) {
    if (!tree) return {};
    // Past the bounds the answer is known: the recursion stops there.
    if (depth > LodaxParser::kMaxTreeHeight) return {kTooDeep, kTooDeep};
    ++depth;
    switch (tree->NodeKind()) {
        case ExprTree::ATTRREF_NODE: return ReferenceExtent(tree, depth);
        case ExprTree::OP_NODE: return OperationExtent(static_cast<const Operation*>(tree), depth);
        case ExprTree::FN_CALL_NODE: return CallExtent(tree, depth);
        case ExprTree::LODAX_NODE: return RecordExtent(tree, depth);
        case ExprTree::EXPR_LIST_NODE: return ListExtent(tree, depth);
        case ExprTree::EXPR_ENVELOPE:
            return ExtentOf(static_cast<const CachedExprEnvelope*>(tree)->WrappedExpr(), depth);
        default: return {0, 1};
    }
}

}  // namespace

bool FitsTextBounds(const ExprTree* tree) {
    const TextExtent extent = ExtentOf(tree, 0);
    // The expression the text starts at is a level of its own.
    return extent.nesting + 1 <= LodaxParser::kMaxNestingDepth && extent.height <= LodaxParser::kMaxTreeHeight;
}

}  // namespace lodax
