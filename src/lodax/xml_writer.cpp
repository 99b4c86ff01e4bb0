// The XML writer: tags, values by type, records and lists, in the compact
// layout or with line feeds and indentation around record attributes.
#include "lodax/xml_writer.h"

#include "lodax/c_locale.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/internal/time_text.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "lodax/internal/xml_tokenizer.h"

namespace lodax {

namespace {

// A string as the native writer quotes it with XML escaping on, without the
// surrounding quotation marks.
std::string EscapedBody(const std::string& text, char delimiter) {
    // Prints the text as a string value and cuts one character off each end; the size check keeps
    // quoted.size() - 2 from wrapping around. Attribute names pass the quotation mark as delimiter
    // because they end up inside n="...", while element text passes '\0'.
    LodaxUnParser writer;
    writer.SetXmlEscaping(true);
    writer.SetDelimiter(delimiter);
    Value v;
    v.SetText(text);
    std::string quoted;
    writer.Print(quoted, v);
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

// An element whose content write_content() appends between its tags.
template <typename WriteContent>
void AppendElement(std::string& out, int tag_number, WriteContent write_content) {
    LodaxXMLUnParser::AppendTag(out, tag_number, LodaxXMLUnParser::TAG_START);
    write_content();
    LodaxXMLUnParser::AppendTag(out, tag_number, LodaxXMLUnParser::TAG_END);
}

}  // namespace

LodaxXMLUnParser::~LodaxXMLUnParser() = default;

void LodaxXMLUnParser::AppendTag(std::string& out, int tag_number, TagKind kind, const char* attribute_name,
                                 const char* attribute_value) {
    // With XML_TAG_BOOL, TAG_EMPTY, "v" and "t" the pieces add up to <b v="t"/>. If only one of
    // name and value is given, the attribute is left out.
    out += '<';
    if (kind == TAG_END) out += '/';
    out += XmlTagName(tag_number);
    if (attribute_name && attribute_value) {
        out += ' ';
        out += attribute_name;
        out += "=\"";
        out += attribute_value;
        out += '"';
    }
    if (kind == TAG_EMPTY) out += '/';
    out += '>';
}

void LodaxXMLUnParser::PrintFiltered(std::string& out, const Lodax* record, const AttrNameSet& names) {
    // The callback goes through the virtual UnparseRecord, so a subclass's layout applies to
    // filtered output too. Indent 0 marks an outermost record.
    PrintFilteredRecord(out, record, names, [&](const AttrPairs& pairs) { UnparseRecord(out, pairs, 0); });
}

void LodaxXMLUnParser::PrintTree(std::string& out, const ExprTree* tree, int indent) {
    if (!tree) {
        out = "<error:null expr>";
        return;
    }
    switch (tree->NodeKind()) {
        case ExprTree::LITERAL_NODE: PrintValue(out, static_cast<const Literal*>(tree)->ScaledValue(), indent); return;
        case ExprTree::LODAX_NODE: {
            AttrPairs pairs;
            static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
            UnparseRecord(out, pairs, indent);
            return;
        }
        case ExprTree::EXPR_LIST_NODE: {
            std::vector<ExprTree*> elements;
            static_cast<const ExprList*>(tree)->Elements(elements);
            UnparseList(out, elements, indent);
            return;
        }
        case ExprTree::EXPR_ENVELOPE:
            // The envelope leaves no trace in the output: the wrapped tree is printed in its
            // place, at the same indent.
            PrintTree(out, static_cast<const CachedExprEnvelope*>(tree)->WrappedExpr(), indent);
            return;
        case ExprTree::ATTRREF_NODE:
        case ExprTree::OP_NODE:
        case ExprTree::FN_CALL_NODE: {
            // References, operators and calls have no elements of their own. The native writer
            // prints the whole subtree between <e> and </e>, so operands do not come back through
            // PrintTree.
            AppendElement(out, XML_TAG_EXPR, [&] {
                LodaxUnParser writer;
                writer.SetXmlEscaping(true);
                writer.Print(out, tree);
            });
            return;
        }
    }
    // Each case above returns, so only a node kind outside the list gets here. The output is
    // emptied, including what enclosing records had already written.
    out.clear();
    SetLibraryError(ERR_NO_EXPRESSION, "unknown expression type");
}

void LodaxXMLUnParser::PrintValue(std::string& out, const Value& value, int indent) {
    switch (value.GetType()) {
        // A null value writes nothing, not even a tag.
        case Value::NULL_VALUE: return;
        case Value::ERROR_VALUE: AppendTag(out, XML_TAG_ERROR, TAG_EMPTY); return;
        case Value::UNDEFINED_VALUE: AppendTag(out, XML_TAG_UNDEFINED, TAG_EMPTY); return;
        case Value::BOOLEAN_VALUE: {
            bool b = false;
            value.IsBooleanValue(b);
            AppendTag(out, XML_TAG_BOOL, TAG_EMPTY, "v", b ? "t" : "f");
            return;
        }
        case Value::INTEGER_VALUE: {
            long long i = 0;
            value.IsIntegerValue(i);
            AppendElement(out, XML_TAG_INTEGER, [&] { AppendInteger(out, i); });
            return;
        }
        case Value::REAL_VALUE: {
            double r = 0;
            value.IsRealValue(r);
            AppendElement(out, XML_TAG_REAL, [&] {
                // The order of the tests matters: zero comes first and prints as 0.0, or -0.0 with
                // its sign kept, and NaN is sorted out before the sign of an infinity is asked
                // for. A finite 1500.0 falls through to 1.500000000000000E+03.
                if (r == 0.0) {
                    AppendFormatC(out, "%.1f", r);
                } else if (IsNaN(r)) {
                    out += "NaN";
                } else if (InfinitySign(r) < 0) {
                    out += "-INF";
                } else if (InfinitySign(r) > 0) {
                    out += "INF";
                } else {
                    AppendFormatC(out, "%1.15E", r);
                }
            });
            return;
        }
        case Value::RELATIVE_TIME_VALUE: {
            double secs = 0;
            value.IsRelTimeValue(secs);
            AppendElement(out, XML_TAG_RELTIME, [&] { AppendRelTimeText(out, secs); });
            return;
        }
        case Value::ABSOLUTE_TIME_VALUE: {
            AbsTime t{0, 0};
            value.IsAbsTimeValue(t);
            AppendElement(out, XML_TAG_ABSTIME, [&] { AppendAbsTimeText(out, t.secs, t.offset); });
            return;
        }
        case Value::STRING_VALUE: {
            std::string s;
            value.IsStringValue(s);
            // Leading white space in s survives reading back, since the tokenizer skips none right
            // after <s>.
            AppendElement(out, XML_TAG_STRING, [&] { out += EscapedBody(s, '\0'); });
            return;
        }
        case Value::LODAX_VALUE: {
            Lodax* record = nullptr;
            value.IsRecordValue(record);
            if (record) {
                AttrPairs pairs;
                record->GetAttributePairs(pairs);
                UnparseRecord(out, pairs, indent);
            }
            return;
        }
        case Value::LIST_VALUE:
        case Value::SHARED_LIST_VALUE: {
            ExprList* list = nullptr;
            // Declared outside the branch so that it outlives it: list is only a raw pointer, and
            // the shared list must stay alive while UnparseList walks its elements.
            std::shared_ptr<ExprList> shared;
            if (value.GetType() == Value::LIST_VALUE) {
                value.IsListValue(list);
            } else {
                value.IsSharedListValue(shared);
                list = shared.get();
            }
            if (list) {
                std::vector<ExprTree*> elements;
                list->Elements(elements);
                UnparseList(out, elements, indent);
            }
            return;
        }
    }
}

// With compact_ off and indent 0, attributes start after four spaces; those of a record nested in
// one start after eight, and its </c> after four. The tokenizer skips this white space, so both
// layouts read back as the same tokens. In the spaced layout indent must not be negative, because
// the cast to size_t would make it a huge count.
void LodaxXMLUnParser::UnparseRecord(std::string& out, const AttrPairs& pairs, int indent) {
    AppendTag(out, XML_TAG_RECORD, TAG_START);
    if (!compact_) out += '\n';
    for (const auto& pair : pairs) {
        if (!compact_) out.append(static_cast<size_t>(indent + 4), ' ');
        // Held in a local because AppendTag takes a bare pointer to the text.
        std::string name = EscapedBody(pair.first, '"');
        AppendTag(out, XML_TAG_ATTRIBUTE, TAG_START, "n", name.c_str());
        PrintTree(out, pair.second, indent + 4);
        AppendTag(out, XML_TAG_ATTRIBUTE, TAG_END);
        if (!compact_) out += '\n';
    }
    if (!compact_) out.append(static_cast<size_t>(indent), ' ');
    AppendTag(out, XML_TAG_RECORD, TAG_END);
    // A nested record gets no line feed here, since its parent's </a> or </l> follows on the same
    // line.
    if (!compact_ && indent == 0) out += '\n';
}

// The list adds no line feeds or spaces of its own and hands its indent on unchanged, so a record
// inside it is laid out as if it stood where the list does.
void LodaxXMLUnParser::UnparseList(std::string& out, const std::vector<ExprTree*>& elements, int indent) {
    AppendElement(out, XML_TAG_LIST, [&] {
        for (const ExprTree* element : elements) PrintTree(out, element, indent);
    });
}

}  // namespace lodax
