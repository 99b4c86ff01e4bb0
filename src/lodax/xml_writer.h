// lodax::LodaxXMLUnParser, the XML form of records: a record is <c>, each
// attribute <a n="name"> holding one value element, constants are typed
// elements (<i>, <r>, <s>, <b v="t"/> ...) and everything else is an <e>
// element holding the expression's native text, XML-escaped.
//
// Invariants: the writer keeps no state between calls besides the compact
// switch; a null tree replaces the whole output by "<error:null expr>".
// Only the record layer and the XML reader's tests use this file; nothing
// else of the language depends on it.
#ifndef LODAX_XML_WRITER_H
#define LODAX_XML_WRITER_H

#include <string>
#include <utility>
#include <vector>

#include "lodax/attr_name_set.h"

namespace lodax {

class ExprTree;
class Lodax;
class Value;

class LodaxXMLUnParser {
public:
    enum TagKind { TAG_START, TAG_END, TAG_EMPTY };

    LodaxXMLUnParser() = default;
    virtual ~LodaxXMLUnParser();

    virtual void UnparseList(std::string& out, const std::vector<ExprTree*>& elements, int indent);
    virtual void UnparseRecord(std::string& out, const std::vector<std::pair<std::string, ExprTree*>>& pairs,
                               int indent);

    void SetCompactSpacing(bool compact) { compact_ = compact; }
    void Print(std::string& out, const ExprTree* tree) { PrintTree(out, tree, 0); }
    void PrintFiltered(std::string& out, const Lodax* record, const AttrNameSet& names);
    void PrintTree(std::string& out, const ExprTree* tree, int indent);
    void PrintValue(std::string& out, const Value& value, int indent);

    // <tag>, </tag>, <tag/>, with one attribute when both name and value are
    // given (the value as given, not escaped).
    static void AppendTag(std::string& out, int tag_number, TagKind kind, const char* attribute_name = nullptr,
                          const char* attribute_value = nullptr);

private:
    bool compact_ = true;
};

}  // namespace lodax

#endif
