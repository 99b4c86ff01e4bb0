// Native new-syntax text of values, literals, records and lists.  Node kinds
// whose writers live with their node classes (references, operations,
// function calls, cache envelopes) are written by the full writer, which
// knows their parts; here they add nothing.  A kind outside the node table
// empties the text with library error 262.
#include "lodax/node_text.h"

#include <cctype>

#include "lodax/c_locale.h"
#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/time_text.h"
#include "lodax/value.h"

namespace lodax {

namespace {

const char* const kFactorLetters[] = {"", "B", "K", "M", "G", "T"};

bool IsPlainName(const std::string& name) {
  if (name.empty()) return false;
  unsigned char first = static_cast<unsigned char>(name[0]);
  if (!(isalpha(first) || first == '_')) return false;
  for (unsigned char c : name) {
    if (!(isalnum(c) || c == '_')) return false;
  }
  return true;
}

void AppendList(std::string& out, const ExprList& list) {
  std::vector<ExprTree*> elements;
  list.Elements(elements);
  out += "{ ";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    AppendNodeText(out, elements[i]);
  }
  out += " }";
}

void AppendRecord(std::string& out, const Lodax& record) {
  AttrPairs pairs;
  record.GetAttributePairs(pairs);
  out += "[ ";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += "; ";
    AppendAttrName(out, pairs[i].first);
    out += " = ";
    AppendNodeText(out, pairs[i].second);
  }
  out += " ]";
}

}  // namespace

void AppendQuotedText(std::string& out, const std::string& text, char delimiter) {
  out += '"';
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(delimiter)) {
      out += delimiter == '"' ? "\\\"" : "\\'";
      continue;
    }
    switch (c) {
      case 7: out += "\\a"; continue;
      case 8: out += "\\b"; continue;
      case 9: out += "\\t"; continue;
      case 10: out += "\\n"; continue;
      case 11: out += "\\v"; continue;
      case 12: out += "\\f"; continue;
      case 13: out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 32 || c >= 127) {
      AppendFormatC(out, "\\%03o", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendAttrName(std::string& out, const std::string& name) {
  std::string quoted;
  AppendQuotedText(quoted, name, '\'');
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  if (IsPlainName(escaped)) {
    out += escaped;
  } else {
    out += '\'' + escaped + '\'';
  }
}

void AppendValueText(std::string& out, const Value& value) {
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
      AppendRealText(out, r, false);
      break;
    }
    case Value::RELATIVE_TIME_VALUE: {
      double secs = 0;
      value.IsRelTimeValue(secs);
      out += "relTime(\"";
      AppendRelTimeText(out, secs);
      out += "\")";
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
      AppendQuotedText(out, s);
      break;
    }
    case Value::LODAX_VALUE: {
      Lodax* record = nullptr;
      value.IsRecordValue(record);
      if (record) AppendRecord(out, *record);
      break;
    }
    case Value::LIST_VALUE: {
      ExprList* list = nullptr;
      value.IsListValue(list);
      if (list) AppendList(out, *list);
      break;
    }
    case Value::SHARED_LIST_VALUE: {
      std::shared_ptr<ExprList> list;
      value.IsSharedListValue(list);
      if (list) AppendList(out, *list);
      break;
    }
  }
}

void AppendNodeText(std::string& out, const ExprTree* tree) {
  if (!tree) {
    out = "<error:null expr>";
    return;
  }
  switch (tree->NodeKind()) {
    case ExprTree::LITERAL_NODE: {
      const Literal* lit = static_cast<const Literal*>(tree);
      const Value& v = lit->GetValue();
      AppendValueText(out, v);
      if (v.GetType() == Value::INTEGER_VALUE || v.GetType() == Value::REAL_VALUE) {
        int f = lit->GetFactor();
        out += (f >= 0 && f <= 5) ? kFactorLetters[f] : "<error:bad factor>";
      }
      break;
    }
    case ExprTree::LODAX_NODE: AppendRecord(out, *static_cast<const Lodax*>(tree)); break;
    case ExprTree::EXPR_LIST_NODE: AppendList(out, *static_cast<const ExprList*>(tree)); break;
    case ExprTree::ATTRREF_NODE:
    case ExprTree::OP_NODE:
    case ExprTree::FN_CALL_NODE:
    case ExprTree::EXPR_ENVELOPE:
      // Written by the full writer, which knows these nodes' parts.
      break;
    default:
      out.clear();
      SetLibraryError(ERR_NO_EXPRESSION, "unknown expression type");
      break;
  }
}

}  // namespace lodax
