// Demonstration of the expression language: builds a job record in code,
// evaluates its attributes as typed values, converts them, and shows how a
// chained parent record and a deletion interact; then parses a record from
// text, resolves names through nested records and lists, and shows a parse
// error on purpose.  Every line names the record it shows, so the output
// reads without this file beside it.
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

// One line per attribute: "<record>.<name> = <value>    as text: <text>".
static void show(const Lodax& record, const char* record_name, const char* name) {
    Value v, text;
    record.EvalAttribute(name, v);
    lodax::ConvertToText(v, text);
    std::cout << "  " << record_name << "." << name << " = " << v << "    as text: " << text << "\n";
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
    job.InsertExpr("Tags",
                   lodax::ExprList::Create({Literal::CreateFromValue(one, 0), Literal::CreateFromValue(two, 0)}));

    std::string defaults_text, text;
    lodax::AppendNodeText(defaults_text, &defaults);
    lodax::AppendNodeText(text, &job);
    std::cout << "record \"defaults\":\n  " << defaults_text << "\n"
              << "record \"job\" (its parent is \"defaults\"), its own attributes:\n  " << text
              << "\n\nthe job's attributes evaluated (Owner comes from the parent, Priority is the"
                 " job's own, NotThere is in neither);\neach line: the value, then the value"
                 " converted to text:\n";
    for (const char* name : {"Cmd", "RequestMemory", "Priority", "Owner", "QDate", "MaxWall", "Tags", "NotThere"}) {
        show(job, "job", name);
    }

    Value memory, as_int;
    job.EvalAttribute("RequestMemory", memory);
    lodax::ConvertToInteger(memory, as_int);
    std::cout << "\njob.RequestMemory (2K, a real: 2 times 1024) as integer: " << as_int << "\n";

    job.Delete("Owner");  // only the parent has it: masked by undefined
    std::cout << "\nafter deleting Owner in the job (the job now hides the parent's value):\n";
    show(job, "job", "Owner");
    show(defaults, "defaults", "Owner");
    // The names a record has marked as changed since its marks were last
    // cleared: what an update would have to send.
    std::cout << "the job's dirty names (attributes set or deleted since the record was made,"
                 " i.e. what an update would send):";
    for (const std::string& name : job.DirtyNames()) std::cout << " " << name;
    std::cout << "\n";

    lodax::LodaxParser parser;
    const char* slot_text = "[ Rank = 3; Sub = [ Inner = Rank ]; Slots = { [ Cpus = 4 ], [ Cpus = 8 ] } ]";
    std::unique_ptr<Lodax> parsed(parser.ParseRecordText(slot_text, true));
    std::cout << "\na second record, parsed from the text " << slot_text
              << "\nnames in it resolved through the nested record and the list:\n";
    for (const char* expr_text : {"Sub.Inner", "Slots.Cpus"}) {
        std::unique_ptr<lodax::ExprTree> expr(parser.ParseExpressionText(expr_text, true));
        Value v;
        parsed->EvalExpression(expr.get(), v);
        std::cout << "  " << expr_text << " = " << v << "\n";
    }
    const char* bad_text = "[ a = 1 b = 2 ]";
    std::unique_ptr<Lodax> bad(parser.ParseRecordText(bad_text));
    std::cout << "\na parse error, on purpose: " << bad_text << " lacks the ';' between its attributes\n";
    if (!bad) {
        std::cout << "  parse error " << lodax::LastErrorCode() << ": " << lodax::LastErrorMessage() << "\n";
    } else {
        std::cout << "  (unexpectedly parsed)\n";
        return 1;
    }
    return 0;
}
