// Records as text: the long form (one "name = value" line per attribute,
// values in the old syntax), the XML and JSON forms of one record, the
// output-format keywords, the debug-log dump of a record, loading a record
// from a block of long-form lines, and the text of one expression or value.
//
// Invariants: the long form writes the chained parent's attributes that the
// record does not hold itself first, then the record's own, each in the
// record's order; a name list (compared without case) filters, never adds.
// Leaving out private attributes (IsPrivateAttribute) leaves out the
// secret ones (is_secret_attribute) too.  logAd never writes either, whatever
// its caller asks: the debug log is read by more people than the records are
// meant for.  The writers that a caller points at its own file or text
// (writeAd, formatAdWithPrivate, the list writers) write private attributes
// when asked.  expr_to_text and value_to_text answer in a buffer of their
// own that the next call overwrites.
#ifndef VARKEL_UTILS_RECORD_RECORD_PRINT_H
#define VARKEL_UTILS_RECORD_RECORD_PRINT_H

#include <cstdio>
#include <memory>
#include <string>

#include "lodax/attr_name_set.h"
#include "lodax/lodax.h"

class MyString;
namespace compat_lodax {
class Lodax;
}
namespace lodax {
class ExprTree;
class Value;
}  // namespace lodax

// Output formats and the parse types of record files share one numbering.
enum RecordTextForm : int {
    RECORD_TEXT_LONG = 0,
    RECORD_TEXT_XML = 1,
    RECORD_TEXT_JSON = 2,
    RECORD_TEXT_NEW = 3,
    RECORD_TEXT_AUTO = 4,
};

// "long", "json", "xml", "new", "auto" without case; anything else (null
// too) gives the default.
int parseAdFormatKeyword(const char* keyword, int default_form);

// --- long form
bool formatAdImpl(std::string& out, const lodax::Lodax& record, bool exclude_private,
                  const lodax::AttrNameSet* names = nullptr);
bool formatAd(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool formatAd(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool formatAdWithPrivate(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool formatAdWithPrivate(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
// Adds the record's names (and, unless parent_excluded, its chained
// parent's) to the set, filtered as the long form filters.
bool collectAdAttrNames(lodax::AttrNameSet& out, const lodax::Lodax& record, bool exclude_private,
                        const lodax::AttrNameSet* names = nullptr, bool parent_excluded = false);
// The lines of the set's names that the record (or its chained parent)
// holds, in the set's order, each after the indent.
bool formatAdAttrs(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet& names,
                   const char* indent = nullptr);
bool formatAdAttrs(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet& names);
// The lines in name order (without case), ending in a line feed.
const char* formatAdSorted(std::string& out, const lodax::Lodax& record, const char* indent = nullptr,
                           const lodax::AttrNameSet* names = nullptr, bool exclude_private = true);
// The record's long form to the debug log under the flags (no line
// headers), private attributes always left out; exclude_private is kept
// for callers written against the dump that could include them.
void logAd(int flags, const lodax::Lodax& record, bool exclude_private = true);
// The long form to the file; false when the write failed.
bool writeAd(FILE* file, const lodax::Lodax& record, bool exclude_private = true,
             const lodax::AttrNameSet* names = nullptr);

// --- XML and JSON of one record (appended; a line feed after each XML
// element).  With a name list, only the listed attributes the record (or
// its chained parent) holds.
bool formatAdAsXml(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool formatAdAsXml(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool formatAdAsJson(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool formatAdAsJson(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
// False for a null file.
bool writeAdAsXml(FILE* file, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);
bool writeAdAsJson(FILE* file, const lodax::Lodax& record, const lodax::AttrNameSet* names = nullptr);

// The record restricted to the listed names it (or its chained parent)
// holds, as copies in a record of their own, so a printer sees one flat
// record whatever the chain.
std::unique_ptr<lodax::Lodax> listed_record_copy(const lodax::Lodax& record, const lodax::AttrNameSet& names);

// Writes the record with a structured printer (XML or JSON): whole, or the
// listed names through listed_record_copy.  A record without a chained
// parent is printed filtered in place unless copy_unchained, which saves
// the copy where the list writers print many records.
template <typename Printer>
void print_listed_record(std::string& out, Printer& printer, const lodax::Lodax& record,
                         const lodax::AttrNameSet* names, bool copy_unchained = true) {
    if (names == nullptr) {
        printer.Print(out, &record);
        return;
    }
    if (!copy_unchained && record.ChainedParent() == nullptr) {
        printer.PrintFiltered(out, &record, *names);
        return;
    }
    std::unique_ptr<lodax::Lodax> copy = listed_record_copy(record, *names);
    printer.PrintFiltered(out, copy.get(), *names);
}

// The frame of an XML list of records.
void appendXmlListHeader(std::string& out);
void appendXmlListFooter(std::string& out);

// Clears the record, then inserts each line of the text (leading white
// space and blank lines passed over) as one attribute definition.  At the
// first line that does not insert: false, the error text (or the debug log
// when none is given) names the line, and the lines before it stay.
bool loadAdFromText(compat_lodax::Lodax& record, const char* text, std::string* error = nullptr);

// Old-syntax text of an expression or a value; the one-argument forms
// answer in a buffer of the calling thread that its next call overwrites.
const char* expr_to_text(const lodax::ExprTree* expr);
const char* expr_to_text(const lodax::ExprTree* expr, std::string& out);
const char* value_to_text(const lodax::Value& value);

#endif
