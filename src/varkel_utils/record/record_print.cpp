// Records as text; see record_print.h.
//
// The long form's value text is the native writer's old syntax with the
// nested option on, so a record inside a value keeps its brackets and a
// line equals formatAttribute's line for the same attribute.
#include "varkel_utils/record/record_print.h"

#include <cstring>
#include <memory>

#include "lodax/json_writer.h"
#include "lodax/lodax.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "lodax/xml_writer.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Turns records, expressions and values into text and reads long-form text back into a record. The
// long form funnels through formatAdImpl, which filters names with wanted and writes lines with
// append_line; the XML and JSON forms go through print_listed_record instead. The MyString and
// FILE variants build a std::string first and then append or write it, so the formatting rules
// live in the std::string functions alone.
void append_line(std::string& out, const std::string& name, const lodax::ExprTree* expr) {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true, true);
    out += name;
    out += " = ";
    writer.Print(out, expr);
    out += "\n";
}

// Privacy is tested before the name list, so listing a private or secret name does not bring it
// back while exclude_private is set. A null list lets the remaining names through, while an empty
// list lets none through.
bool wanted(const std::string& name, bool exclude_private, const lodax::AttrNameSet* names) {
    if (exclude_private && (IsPrivateAttribute(name) || is_secret_attribute(name))) return false;
    return names == nullptr || names->count(name) != 0;
}

// The text goes through a %s format because attribute values may contain percent signs. True means
// stdio took the text; nothing is flushed here, so a later flush or close can still fail.
bool write_text(FILE* file, const std::string& text) { return fprintf(file, "%s", text.c_str()) >= 0; }

}  // namespace

// The lookup also reaches the chained parent, and names found nowhere are skipped. The expressions
// are copied because the source record keeps its own trees, and the result can outlive that
// record.
std::unique_ptr<lodax::Lodax> listed_record_copy(const lodax::Lodax& record, const lodax::AttrNameSet& names) {
    auto copy = std::make_unique<lodax::Lodax>();
    for (const std::string& name : names) {
        const lodax::ExprTree* expr = record.Lookup(name);
        if (expr) copy->InsertExpr(name, expr->Copy());
    }
    return copy;
}

// The whole word must match, so "JSON" gives RECORD_TEXT_JSON while "jsonx" gives default_form.
int parseAdFormatKeyword(const char* keyword, int default_form) {
    if (keyword == nullptr) return default_form;
    static const struct {
        const char* word;
        int form;
    } kForms[] = {
        {"long", RECORD_TEXT_LONG}, {"json", RECORD_TEXT_JSON}, {"xml", RECORD_TEXT_XML},
        {"new", RECORD_TEXT_NEW},   {"auto", RECORD_TEXT_AUTO},
    };
    for (const auto& f : kForms) {
        if (ascii_stricmp(keyword, f.word) == 0) return f.form;
    }
    return default_form;
}

// With A = 1 and B = 2 in the parent and B = 3 in the record, the text is A = 1 followed by B = 3.
// The text is appended to what out already holds, and the answer is true even when the filter
// leaves nothing.
bool formatAdImpl(std::string& out, const lodax::Lodax& record, bool exclude_private, const lodax::AttrNameSet* names) {
    if (const lodax::Lodax* parent = record.ChainedParent()) {
        for (const auto& entry : *parent) {
            if (record.LookupLocal(entry.first)) continue;
            if (wanted(entry.first, exclude_private, names)) append_line(out, entry.first, entry.second);
        }
    }
    for (const auto& entry : record) {
        if (wanted(entry.first, exclude_private, names)) append_line(out, entry.first, entry.second);
    }
    return true;
}

bool formatAd(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    return formatAdImpl(out, record, true, names);
}

bool formatAd(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    std::string text;
    formatAdImpl(text, record, true, names);
    out += text;
    return true;
}

bool formatAdWithPrivate(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    return formatAdImpl(out, record, false, names);
}

bool formatAdWithPrivate(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    std::string text;
    formatAdImpl(text, record, false, names);
    out += text;
    return true;
}

// Unlike formatAdImpl, this needs no check for parent names the record overrides, since the set
// keeps a name once. The set is added to and not cleared, so names of several records can be
// gathered.
bool collectAdAttrNames(lodax::AttrNameSet& out, const lodax::Lodax& record, bool exclude_private,
                        const lodax::AttrNameSet* names, bool parent_excluded) {
    if (!parent_excluded) {
        if (const lodax::Lodax* parent = record.ChainedParent()) {
            for (const auto& entry : *parent) {
                if (wanted(entry.first, exclude_private, names)) out.insert(entry.first);
            }
        }
    }
    for (const auto& entry : record) {
        if (wanted(entry.first, exclude_private, names)) out.insert(entry.first);
    }
    return true;
}

bool formatAdAttrs(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet& names, const char* indent) {
    for (const std::string& name : names) {
        // The lookup prefers the record's own value and falls back to the chained parent. The line
        // carries the name as the set spells it, which may differ in case from the record's
        // spelling.
        const lodax::ExprTree* expr = record.Lookup(name);
        if (!expr) continue;
        if (indent) out += indent;
        append_line(out, name, expr);
    }
    return true;
}

bool formatAdAttrs(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet& names) {
    std::string text;
    formatAdAttrs(text, record, names, nullptr);
    out += text;
    return true;
}

// Sorting comes from the set: the names are collected into it, then formatAdAttrs writes them in
// its order. The returned pointer is into out and holds only until out changes.
const char* formatAdSorted(std::string& out, const lodax::Lodax& record, const char* indent,
                           const lodax::AttrNameSet* names, bool exclude_private) {
    lodax::AttrNameSet sorted;
    collectAdAttrNames(sorted, record, exclude_private, names, false);
    formatAdAttrs(out, record, sorted, indent);
    // A record with no lines to write, appended to an empty out, still yields a single line feed.
    if (out.empty() || out.back() != '\n') out += "\n";
    return out.c_str();
}

void logAd(int flags, const lodax::Lodax& record, bool /*exclude_private*/) {
    if (!is_debug_level_wanted(flags)) return;
    std::string text;
    formatAdImpl(text, record, true, nullptr);
    dprintf(flags | D_BARE, "%s", text.c_str());
}

// A null file is refused before any formatting. The text is complete before the write starts, so
// the file gets it in one call.
bool writeAd(FILE* file, const lodax::Lodax& record, bool exclude_private, const lodax::AttrNameSet* names) {
    if (file == nullptr) return false;
    std::string text;
    formatAdImpl(text, record, exclude_private, names);
    return write_text(file, text);
}

// Since print_listed_record is called with its default, a name list makes it print from a flat
// copy, which lets listed attributes of the chained parent appear too.
bool formatAdAsXml(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    lodax::LodaxXMLUnParser printer;
    printer.SetCompactSpacing(false);
    print_listed_record(out, printer, record, names);
    return true;
}

bool formatAdAsXml(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    std::string text;
    formatAdAsXml(text, record, names);
    out += text;
    return true;
}

bool formatAdAsJson(std::string& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    lodax::LodaxJsonUnParser printer;
    print_listed_record(out, printer, record, names);
    return true;
}

bool formatAdAsJson(MyString& out, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    std::string text;
    formatAdAsJson(text, record, names);
    out += text;
    return true;
}

bool writeAdAsXml(FILE* file, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    if (file == nullptr) return false;
    std::string text;
    formatAdAsXml(text, record, names);
    return write_text(file, text);
}

bool writeAdAsJson(FILE* file, const lodax::Lodax& record, const lodax::AttrNameSet* names) {
    if (file == nullptr) return false;
    std::string text;
    formatAdAsJson(text, record, names);
    return write_text(file, text);
}

// The last line opens the lodaxes element, so text started here is well formed only once
// appendXmlListFooter has been added after the records.
void appendXmlListHeader(std::string& out) {
    out += "<?xml version=\"1.0\"?>\n";
    out += "<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n";
    out += "<lodaxes>\n";
}

void appendXmlListFooter(std::string& out) { out += "</lodaxes>\n"; }

// The old contents go first, so null text leaves an empty record and counts as success. Only white
// space in front of a line is stripped; what follows the definition reaches InsertAttrText
// unchanged.
bool loadAdFromText(compat_lodax::Lodax& record, const char* text, std::string* error) {
    record.Clear();
    if (text == nullptr) return true;
    const char* p = text;
    while (*p) {
        while (*p && ascii_isspace(*p)) ++p;
        if (!*p) break;
        // The last line may lack a line feed; it then runs to the end of the text, and p lands on
        // the terminating zero, which ends the loop.
        const char* end = std::strchr(p, '\n');
        std::string line = end ? std::string(p, end) : std::string(p);
        p = end ? end + 1 : p + line.size();
        if (!record.InsertAttrText(line)) {
            if (error) {
                *error = "Failed to parse Lodax expression: '" + line + "'";
            } else {
                dprintf(D_ALWAYS, "Failed to parse Lodax expression: '%s'\n", line.c_str());
            }
            return false;
        }
    }
    return true;
}

// The text is appended, so the returned pointer shows whatever out held before as well. The nested
// option that append_line turns on is not passed here.
const char* expr_to_text(const lodax::ExprTree* expr, std::string& out) {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true);
    writer.Print(out, expr);
    return out.c_str();
}

// The buffer belongs to the thread, so threads do not disturb one another, but two calls within
// one argument list would both point at the later text.
const char* expr_to_text(const lodax::ExprTree* expr) {
    thread_local std::string buffer;
    buffer.clear();
    return expr_to_text(expr, buffer);
}

// This buffer is separate from the one in expr_to_text, so one result of each can be used together
// in the same log call.
const char* value_to_text(const lodax::Value& value) {
    thread_local std::string buffer;
    buffer.clear();
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true);
    writer.Print(buffer, value);
    return buffer.c_str();
}
