// compat_lodax::Lodax; see compat_lodax.h.
//
// Lookups evaluate through the record (so chained parents and references
// resolve) and touch the out-parameter only on success.
#include "varkel_utils/record/compat_lodax.h"

#include "lodax/literal.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

#include <cstdlib>
#include <cstring>

namespace compat_lodax {

Lodax::Lodax() = default;

Lodax::Lodax(const Lodax& other) : lodax::Lodax(other) {}

Lodax& Lodax::operator=(const Lodax& other) {
    if (this != &other) {
        lodax::Lodax::operator=(other);
        attribute_scan_.clear();
        name_scan_.clear();
        attribute_pos_ = name_pos_ = 0;
    }
    return *this;
}

Lodax::~Lodax() = default;

void Lodax::SetOwnKind(const char* kind) {
    if (kind) InsertLiteral("MyType", kind);
}

void Lodax::SetTargetKind(const char* kind) {
    if (kind) InsertLiteral("TargetType", kind);
}

bool Lodax::LookupString(const char* name, char** out) const {
    lodax::Value value;
    std::string text;
    if (!name || !out || !EvalAttribute(name, value) || !value.IsStringValue(text)) return false;
    char* copy = strdup(text.c_str());
    if (!copy) return false;
    *out = copy;
    return true;
}

bool Lodax::LookupString(const char* name, MyString& out) const {
    lodax::Value value;
    std::string text;
    if (!name || !EvalAttribute(name, value) || !value.IsStringValue(text)) return false;
    out = text;
    return true;
}

bool Lodax::LookupIntValue(const char* name, int& out) const {
    lodax::Value value;
    if (!name || !EvalAttribute(name, value)) return false;
    int number = 0;
    bool truth = false;
    if (value.IsIntegerValue(number)) {
        out = number;
        return true;
    }
    if (value.IsBooleanValue(truth)) {
        out = truth ? 1 : 0;
        return true;
    }
    return false;
}

bool Lodax::LookupBoolValue(const char* name, int& out) const {
    lodax::Value value;
    bool truth = false;
    if (!name || !EvalAttribute(name, value) || !value.IsBooleanValue(truth)) return false;
    out = truth ? 1 : 0;
    return true;
}

bool Lodax::AssignValue(const char* name, const char* text) {
    if (!name) return false;
    if (text) return InsertLiteral(name, text);
    lodax::Value undefined;
    undefined.SetUndefined();
    lodax::ExprTree* literal = lodax::Literal::CreateFromValue(undefined, 0);
    if (!literal) return false;
    if (!InsertExpr(name, literal)) {
        delete literal;
        return false;
    }
    return true;
}

bool Lodax::AssignExprText(const char* name, const char* expression_text) {
    if (!name || !expression_text) return false;
    lodax::LodaxParser parser;
    lodax::ExprTree* tree = nullptr;
    if (!parser.ParseExpressionText(expression_text, tree, true)) {
        delete tree;  // a tree with text after it is handed back to us
        return false;
    }
    if (!tree) return false;
    if (!InsertExpr(name, tree)) {
        delete tree;
        return false;
    }
    return true;
}

bool Lodax::InsertAttrText(const char* name, lodax::ExprTree*& expr) {
    if (!name || !expr) return false;
    return InsertExpr(name, expr);
}

void Lodax::snapshot(Scan& scan) const {
    scan.clear();
    for (const auto& entry : *this) scan.emplace_back(entry.first, entry.second);
    if (const lodax::Lodax* parent = ChainedParent()) {
        for (const auto& entry : *parent) scan.emplace_back(entry.first, entry.second);
    }
}

void Lodax::RestartNameScan() {
    snapshot(name_scan_);
    name_pos_ = 0;
}

void Lodax::RestartAttributeScan() {
    snapshot(attribute_scan_);
    attribute_pos_ = 0;
}

bool Lodax::NextAttribute(const char*& name, lodax::ExprTree*& expr) {
    if (attribute_pos_ >= attribute_scan_.size()) return false;
    name = attribute_scan_[attribute_pos_].first.c_str();
    expr = attribute_scan_[attribute_pos_].second;
    ++attribute_pos_;
    return true;
}

bool Lodax::NextName(const char*& name) {
    if (name_pos_ >= name_scan_.size()) return false;
    name = name_scan_[name_pos_].first.c_str();
    ++name_pos_;
    return true;
}

}  // namespace compat_lodax

char* formatAttribute(const lodax::Lodax* record, const char* name) {
    if (!record || !name) return nullptr;
    const lodax::ExprTree* expr = record->Lookup(name);
    if (!expr) return nullptr;
    // Nested: the value is written as the record writer writes a value, so
    // the line equals the record's own line for this attribute.
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true, true);
    std::string line = name;
    line += " = ";
    writer.Print(line, expr);
    char* copy = static_cast<char*>(malloc(line.size() + 1));
    if (!copy) VARKEL_FATAL("formatAttribute: out of memory for %zu bytes", line.size() + 1);
    memcpy(copy, line.c_str(), line.size() + 1);
    return copy;
}

bool is_valid_attribute_name(const char* text) {
    if (!text) return false;
    if (!ascii_isalpha(*text) && *text != '_') return false;
    for (const char* p = text + 1; *p; ++p) {
        if (!ascii_isalnum(*p) && *p != '_') return false;
    }
    return true;
}
