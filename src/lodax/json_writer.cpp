// The JSON writer: objects and arrays with two-space indentation, values by
// type, the expression wrapper and JSON's escapes.
#include "lodax/json_writer.h"

#include "lodax/c_locale.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/internal/time_text.h"
#include "lodax/unparser.h"
#include "lodax/value.h"

namespace lodax {

namespace {

// The native text of a reference, operation or call.
std::string NativeText(const ExprTree* tree) {
    std::string text;
    LodaxUnParser writer;
    writer.Print(text, tree);
    return text;
}

}  // namespace

LodaxJsonUnParser::~LodaxJsonUnParser() = default;

// Works byte by byte, so a multi-byte UTF-8 character passes through as its separate bytes. A
// forward slash is not escaped, which keeps an ordinary string such as /Expr(x)/ distinct from the
// wrapper, whose slashes carry a backslash.
void LodaxJsonUnParser::AppendEscaped(std::string& out, const std::string& text) {
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default:
                if (c >= 1 && c <= 31) {
                    AppendFormatC(out, "\\u00%02X", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// The native text is escaped before it goes between the markers, otherwise a quote inside it would
// end the JSON string early: real("NaN") comes out as "\/Expr(real(\"NaN\"))\/".
void LodaxJsonUnParser::AppendWrapped(std::string& out, const std::string& expression_text) {
    out += "\"\\/Expr(";
    AppendEscaped(out, expression_text);
    out += ")\\/\"";
}

void LodaxJsonUnParser::Print(std::string& out, const ExprTree* tree) {
    if (!tree) {
        out = "<error:null expr>";
        return;
    }
    switch (tree->NodeKind()) {
        case ExprTree::LITERAL_NODE: PrintValue(out, static_cast<const Literal*>(tree)->ScaledValue()); return;
        case ExprTree::LODAX_NODE: {
            AttrPairs pairs;
            static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
            PrintObject(out, pairs);
            return;
        }
        case ExprTree::EXPR_LIST_NODE: {
            std::vector<ExprTree*> elements;
            static_cast<const ExprList*>(tree)->Elements(elements);
            PrintArray(out, elements);
            return;
        }
        // An envelope leaves no trace in the output: the expression inside prints as if it stood
        // here itself.
        case ExprTree::EXPR_ENVELOPE: Print(out, static_cast<const CachedExprEnvelope*>(tree)->WrappedExpr()); return;
        // The whole subtree becomes one native text, so a record or list that is an argument of a
        // call is written in native syntax too, not as a JSON object or array.
        case ExprTree::ATTRREF_NODE:
        case ExprTree::OP_NODE:
        case ExprTree::FN_CALL_NODE: AppendWrapped(out, NativeText(tree)); return;
    }
    // Each case above returns, so only a node kind without a case gets here; text written earlier
    // to the same output is dropped as well.
    out.clear();
    SetLibraryError(ERR_NO_EXPRESSION, "unknown expression type");
}

void LodaxJsonUnParser::PrintFiltered(std::string& out, const Lodax* record, const AttrNameSet& names) {
    PrintFilteredRecord(out, record, names, [&](const AttrPairs& pairs) { PrintObject(out, pairs); });
}

// The opening brace goes wherever the output stands, so a nested record starts right after its
// attribute's name. With an outer indent of 0, attributes stand at 2 spaces, those of a nested
// record at 4, and the nested closing brace at 2 again. A record without attributes gives the two
// braces on separate lines.
void LodaxJsonUnParser::PrintObject(std::string& out, const AttrPairs& pairs) {
    int32_t outer = indent_;
    out += '{';
    // Must be set before the loop: nested objects and arrays reached through Print take this value
    // as their own outer indent.
    indent_ = outer + step_;
    bool first = true;
    for (const auto& pair : pairs) {
        if (!first) out += ',';
        first = false;
        out += '\n';
        out.append(static_cast<size_t>(indent_), ' ');
        out += '"';
        AppendEscaped(out, pair.first);
        out += "\": ";
        Print(out, pair.second);
    }
    indent_ = outer;
    out += '\n';
    out.append(static_cast<size_t>(outer), ' ');
    out += '}';
}

// Same layout and indent rule as PrintObject, without names: elements 1 and 2 at outer indent 0
// give a bracket, two lines indented by 2 with a comma after the first, and a closing bracket at
// column 0.
void LodaxJsonUnParser::PrintArray(std::string& out, const std::vector<ExprTree*>& elements) {
    int32_t outer = indent_;
    out += '[';
    indent_ = outer + step_;
    bool first = true;
    for (const ExprTree* element : elements) {
        if (!first) out += ',';
        first = false;
        out += '\n';
        out.append(static_cast<size_t>(indent_), ' ');
        Print(out, element);
    }
    indent_ = outer;
    out += '\n';
    out.append(static_cast<size_t>(outer), ' ');
    out += ']';
}

void LodaxJsonUnParser::PrintValue(std::string& out, const Value& value) {
    switch (value.GetType()) {
        case Value::NULL_VALUE: out += "(null-value)"; return;
        case Value::ERROR_VALUE: AppendWrapped(out, "error"); return;
        case Value::UNDEFINED_VALUE: out += "null"; return;
        case Value::BOOLEAN_VALUE: {
            bool b = false;
            value.IsBooleanValue(b);
            out += b ? "true" : "false";
            return;
        }
        case Value::INTEGER_VALUE: {
            long long i = 0;
            value.IsIntegerValue(i);
            AppendInteger(out, i);
            return;
        }
        case Value::REAL_VALUE: {
            double r = 0;
            value.IsRealValue(r);
            if (r == 0.0) {
                // Negative zero also equals 0.0 and keeps its sign here, giving -0.0.
                AppendFormatC(out, "%.1f", r);
            } else if (IsNaN(r)) {
                AppendWrapped(out, "real(\"NaN\")");
            } else if (InfinitySign(r) < 0) {
                AppendWrapped(out, "real(\"-INF\")");
            } else if (InfinitySign(r) > 0) {
                AppendWrapped(out, "real(\"INF\")");
            } else {
                // Formatted apart from the output, because the search below must see this number
                // only, not points or letters written earlier.
                std::string text;
                AppendFormatC(text, "%.16G", r);
                // The G format drops a trailing point and zeros, so 3.0 arrives as 3 and would
                // read as an integer; it becomes 3.0. 1E+20 and 0.5 already show they are reals
                // and stay as they are.
                if (text.find_first_of(".Ee") == std::string::npos) text += ".0";
                out += text;
            }
            return;
        }
        case Value::RELATIVE_TIME_VALUE: {
            double secs = 0;
            value.IsRelTimeValue(secs);
            std::string text;
            AppendRelTimeExpression(text, secs);
            AppendWrapped(out, text);
            return;
        }
        case Value::ABSOLUTE_TIME_VALUE: {
            AbsTime t{0, 0};
            value.IsAbsTimeValue(t);
            // The quotes placed here are plain; AppendWrapped escapes them along with the rest.
            std::string text = "absTime(\"";
            AppendAbsTimeText(text, t.secs, t.offset);
            text += "\")";
            AppendWrapped(out, text);
            return;
        }
        case Value::STRING_VALUE: {
            std::string s;
            value.IsStringValue(s);
            out += '"';
            AppendEscaped(out, s);
            out += '"';
            return;
        }
        case Value::LODAX_VALUE: {
            Lodax* record = nullptr;
            value.IsRecordValue(record);
            // Going back through Print keeps the current indent, so a record held in a value nests
            // like one held directly in the tree.
            Print(out, record);
            return;
        }
        case Value::LIST_VALUE: {
            ExprList* list = nullptr;
            value.IsListValue(list);
            Print(out, list);
            return;
        }
        case Value::SHARED_LIST_VALUE: {
            // This local shares ownership of the list until Print, which gets only the raw
            // pointer, has returned.
            std::shared_ptr<ExprList> list;
            value.IsSharedListValue(list);
            Print(out, list.get());
            return;
        }
    }
}

}  // namespace lodax
