// lodax::LodaxJsonUnParser, the JSON form of records, lists and values: a
// record is an object, a list an array, constants are JSON numbers,
// strings, booleans and null, and everything JSON has no form for (ERROR,
// times, NaN and infinities, references, operators, calls) is a JSON string
// holding the expression's native text inside the wrapper \/Expr( ... )\/.
//
// Invariants: the writer never fails; a null tree replaces the whole output
// by "<error:null expr>".  Bytes of 128 and above pass through unchanged,
// so UTF-8 text stays UTF-8.  The indent is back at its starting value
// after every complete object or array.
#ifndef LODAX_JSON_WRITER_H
#define LODAX_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lodax/attr_name_set.h"

namespace lodax {

class ExprTree;
class Lodax;
class Value;

class LodaxJsonUnParser {
public:
    LodaxJsonUnParser() = default;
    virtual ~LodaxJsonUnParser();

    void Print(std::string& out, const ExprTree* tree);
    void PrintFiltered(std::string& out, const Lodax* record, const AttrNameSet& names);
    void PrintValue(std::string& out, const Value& value);

    // Appends text with JSON's escapes (no quotes around it).
    static void AppendEscaped(std::string& out, const std::string& text);

private:
    void PrintObject(std::string& out, const std::vector<std::pair<std::string, ExprTree*>>& pairs);
    void PrintArray(std::string& out, const std::vector<ExprTree*>& elements);
    static void AppendWrapped(std::string& out, const std::string& expression_text);

    int32_t indent_ = 0;
    int32_t step_ = 2;
};

}  // namespace lodax

#endif
