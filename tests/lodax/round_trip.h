// Test helper: print a tree, parse the text back, and say whether the two
// trees agree.  Shared by the writer's tests and the parser fuzz target.
//
// Three things the text formats cannot carry are told apart from faults:
//   - reals and relative times keep only the digits their formats show
//     (16 significant digits, 6 for fractional seconds), and non-finite
//     reals are written as calls of real();
//   - a unary minus written before a number reads back as a negative
//     number (" -1" is the literal -1);
//   - the old syntax escapes only the quote, so an old-syntax string cannot
//     end in a backslash or hold a quote followed by a line feed, and an
//     old-syntax name cannot hold a single quote or a backslash.
// A tree with lossy parts must still reach a fixed point within a few rounds.
#ifndef TESTS_LODAX_ROUND_TRIP_H
#define TESTS_LODAX_ROUND_TRIP_H

#include <memory>
#include <string>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"

namespace lodax_test {

// The text of a tree; old syntax writes records in brackets at every level
// so that the parser can read them.
inline std::string PrintTree(const lodax::ExprTree* tree, bool old_syntax) {
  lodax::LodaxUnParser writer;
  writer.SetOldSyntax(old_syntax, old_syntax);
  std::string out;
  writer.Print(out, tree);
  return out;
}

inline std::unique_ptr<lodax::ExprTree> ParseText(const std::string& text, bool old_syntax) {
  lodax::LodaxParser parser;
  parser.SetOldSyntax(old_syntax);
  lodax::ExprTree* tree = nullptr;
  if (!parser.ParseExpressionText(text, tree, true)) {
    delete tree;
    return nullptr;
  }
  return std::unique_ptr<lodax::ExprTree>(tree);
}

// Every subtree, the tree itself included.
inline void Subtrees(const lodax::ExprTree* tree, std::vector<const lodax::ExprTree*>& out) {
  using namespace lodax;
  if (!tree) return;
  out.push_back(tree);
  switch (tree->NodeKind()) {
    case ExprTree::ATTRREF_NODE: {
      ExprTree* scope = nullptr;
      std::string name;
      bool absolute = false;
      static_cast<const AttributeReference*>(tree)->GetParts(scope, name, absolute);
      Subtrees(scope, out);
      break;
    }
    case ExprTree::OP_NODE: {
      Operation::OpKind kind;
      ExprTree *e1, *e2, *e3;
      static_cast<const Operation*>(tree)->GetParts(kind, e1, e2, e3);
      for (ExprTree* e : {e1, e2, e3}) Subtrees(e, out);
      break;
    }
    case ExprTree::FN_CALL_NODE: {
      std::string name;
      ArgumentList arguments;
      static_cast<const FunctionCall*>(tree)->GetParts(name, arguments);
      for (ExprTree* a : arguments) Subtrees(a, out);
      break;
    }
    case ExprTree::LODAX_NODE: {
      AttrPairs pairs;
      static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
      for (auto& p : pairs) Subtrees(p.second, out);
      break;
    }
    case ExprTree::EXPR_LIST_NODE: {
      std::vector<ExprTree*> elements;
      static_cast<const ExprList*>(tree)->Elements(elements);
      for (ExprTree* e : elements) Subtrees(e, out);
      break;
    }
    default:
      break;
  }
}

// True when the tree holds a part whose text does not carry it exactly.
inline bool HasLossyText(const lodax::ExprTree* tree) {
  using namespace lodax;
  std::vector<const ExprTree*> all;
  Subtrees(tree, all);
  for (const ExprTree* t : all) {
    if (t->NodeKind() == ExprTree::LITERAL_NODE) {
      Value::ValueType type = static_cast<const Literal*>(t)->GetValue().GetType();
      if (type == Value::REAL_VALUE || type == Value::RELATIVE_TIME_VALUE ||
          type == Value::ABSOLUTE_TIME_VALUE) {
        return true;
      }
    } else if (t->NodeKind() == ExprTree::OP_NODE) {
      Operation::OpKind kind;
      ExprTree *e1, *e2, *e3;
      static_cast<const Operation*>(t)->GetParts(kind, e1, e2, e3);
      if (kind == Operation::UnaryMinus && e1 && e1->NodeKind() == ExprTree::LITERAL_NODE)
        return true;
    }
  }
  return false;
}

inline bool OldSyntaxCanWriteString(const std::string& s) {
  if (!s.empty() && s.back() == '\\') return false;
  return s.find("\"\n") == std::string::npos;
}

inline bool OldSyntaxCanWriteName(const std::string& name) {
  return name.find_first_of("'\\") == std::string::npos;
}

// True when every string and name of the tree has an old-syntax text.
inline bool OldSyntaxCanWrite(const lodax::ExprTree* tree) {
  using namespace lodax;
  std::vector<const ExprTree*> all;
  Subtrees(tree, all);
  for (const ExprTree* t : all) {
    std::string text;
    switch (t->NodeKind()) {
      case ExprTree::LITERAL_NODE:
        if (static_cast<const Literal*>(t)->GetValue().IsStringValue(text) &&
            !OldSyntaxCanWriteString(text))
          return false;
        break;
      case ExprTree::ATTRREF_NODE: {
        ExprTree* scope = nullptr;
        bool absolute = false;
        static_cast<const AttributeReference*>(t)->GetParts(scope, text, absolute);
        if (!OldSyntaxCanWriteName(text)) return false;
        break;
      }
      case ExprTree::FN_CALL_NODE:
        if (!OldSyntaxCanWriteName(static_cast<const FunctionCall*>(t)->Name())) return false;
        break;
      case ExprTree::LODAX_NODE: {
        AttrPairs pairs;
        static_cast<const Lodax*>(t)->GetAttributePairs(pairs);
        for (auto& p : pairs) {
          if (!OldSyntaxCanWriteName(p.first)) return false;
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Empty when the tree survives print and parse in the syntax; otherwise a
// description of what went wrong.  A tree whose text cannot carry it
// exactly must instead reach a fixed point within a few rounds (a real
// beyond the largest finite one reads back as infinity, which is then
// written as a call of real()).
inline std::string RoundTripFault(const lodax::ExprTree* tree, bool old_syntax) {
  std::string text = PrintTree(tree, old_syntax);
  std::unique_ptr<lodax::ExprTree> back = ParseText(text, old_syntax);
  if (!back) return "does not parse: " + text;
  if (back->StructurallyEqual(tree)) return "";
  if (!HasLossyText(tree)) return "reads back different: " + text;
  for (int round = 0; round < 3; ++round) {
    text = PrintTree(back.get(), old_syntax);
    std::unique_ptr<lodax::ExprTree> again = ParseText(text, old_syntax);
    if (!again) return "a later round does not parse: " + text;
    if (again->StructurallyEqual(back.get())) return "";
    back = std::move(again);
  }
  return "no fixed point: " + text;
}

}  // namespace lodax_test

#endif
