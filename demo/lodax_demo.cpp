// Demonstration of the expression language: builds a job record in code,
// evaluates its attributes as typed values, converts them, and shows how a
// chained parent record and a deletion interact; then parses a record from
// text, resolves names through nested records and lists, and shows a parse
// error.
#include <iostream>
#include <memory>
#include <string>

#include "lodax/expr_list.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/library_state.h"
#include "lodax/node_text.h"
#include "lodax/parser.h"
#include "lodax/value.h"

using lodax::Literal;
using lodax::Lodax;
using lodax::Value;

static void Show(const Lodax& record, const char* name) {
  Value v, text;
  record.EvalAttribute(name, v);
  lodax::ConvertToText(v, text);
  std::cout << "  " << name << " = " << v << "    as text: " << text << "\n";
}

int main() {
  Lodax defaults;
  defaults.InsertLiteral("Owner", "alice");
  defaults.InsertLiteral("Priority", 0LL);

  Lodax job;
  job.ChainToParent(&defaults);
  job.InsertLiteral("Cmd", "/bin/sleep");
  job.InsertLiteral("RequestMemory", 2, Value::K_FACTOR);  // 2K
  job.InsertLiteral("Priority", 10LL);
  job.InsertExpr("QDate", Literal::MakeAbsTimeFromText("2020-01-15T10:30:00Z"));
  job.InsertExpr("MaxWall", Literal::MakeRelTimeFromText("1d2h3m4s"));
  Value one, two;
  one.SetInt(1);
  two.SetText("two");
  job.InsertExpr("Tags", lodax::ExprList::Create({Literal::CreateFromValue(one, 0),
                                                  Literal::CreateFromValue(two, 0)}));

  std::string text;
  lodax::AppendNodeText(text, &job);
  std::cout << "record (own attributes): " << text << "\n\nevaluated:\n";
  for (const char* name : {"Cmd", "RequestMemory", "Priority", "Owner", "QDate", "MaxWall",
                           "Tags", "NotThere"}) {
    Show(job, name);
  }

  Value memory, as_int;
  job.EvalAttribute("RequestMemory", memory);
  lodax::ConvertToInteger(memory, as_int);
  std::cout << "\nRequestMemory as integer: " << as_int << "\n";

  job.Delete("Owner");  // only the parent has it: masked by undefined
  std::cout << "after deleting Owner in the job:\n";
  Show(job, "Owner");
  Show(defaults, "Owner");
  std::cout << "dirty names:";
  for (const std::string& name : job.DirtyNames()) std::cout << " " << name;
  std::cout << "\n";

  lodax::LodaxParser parser;
  std::unique_ptr<Lodax> parsed(parser.ParseRecordText(
      "[ Rank = 3; Sub = [ Inner = Rank ]; Slots = { [ Cpus = 4 ], [ Cpus = 8 ] } ]", true));
  std::cout << "\nparsed from text, names resolved through scopes:\n";
  for (const char* expr_text : {"Sub.Inner", "Slots.Cpus"}) {
    std::unique_ptr<lodax::ExprTree> expr(parser.ParseExpressionText(expr_text, true));
    Value v;
    parsed->EvalExpression(expr.get(), v);
    std::cout << "  " << expr_text << " = " << v << "\n";
  }
  std::unique_ptr<Lodax> bad(parser.ParseRecordText("[ a = 1 b = 2 ]"));
  if (!bad) {
    std::cout << "parse error " << lodax::LastErrorCode() << ": " << lodax::LastErrorMessage()
              << "\n";
  }
  return 0;
}
