// compat_lodax::Lodax: the older attribute interface over a record, used by
// most of the library: typed lookups with C-style out-parameters, string
// assignment, and two restartable attribute scans that walk the record's
// own attributes and then its chained parent's.
//
// Invariants: the record owns every expression inserted through this
// interface; "MyType" and "TargetType" are ordinary string attributes; the
// scans see a snapshot taken when they restart, so the record must not
// lose attributes while a scan is in progress.
#ifndef VARKEL_UTILS_RECORD_COMPAT_LODAX_H
#define VARKEL_UTILS_RECORD_COMPAT_LODAX_H

#include "lodax/lodax.h"

#include <string>
#include <utility>
#include <vector>

class MyString;

namespace compat_lodax {

class Lodax : public lodax::Lodax {
public:
    Lodax();
    Lodax(const Lodax& other);
    Lodax& operator=(const Lodax& other);
    ~Lodax() override;

    void SetOwnKind(const char* kind);
    void SetTargetKind(const char* kind);

    // A malloc'd copy of a string attribute (the caller frees it); false,
    // out untouched, for a missing attribute or another type.
    bool LookupString(const char* name, char** out) const;
    bool LookupString(const char* name, MyString& out) const;
    // An integer (a boolean counts as 0 or 1).
    bool LookupIntValue(const char* name, int& out) const;
    // A boolean as 1 or 0.
    bool LookupBoolValue(const char* name, int& out) const;

    // A string attribute; a null value inserts the expression Undefined.
    bool AssignValue(const char* name, const char* value);
    // Parses the whole text as one expression and inserts it; false (record
    // unchanged) when the text does not parse.
    bool AssignExprText(const char* name, const char* expression_text);
    // Inserts `expr` (owned by the record from now on) under the name.
    bool InsertAttrText(const char* name, lodax::ExprTree*& expr);

    void RestartNameScan();
    void RestartAttributeScan();
    // The next attribute of this record, then of its chained parent.
    bool NextAttribute(const char*& name, lodax::ExprTree*& expr);
    bool NextName(const char*& name);

private:
    using Scan = std::vector<std::pair<std::string, lodax::ExprTree*>>;
    void snapshot(Scan& scan) const;

    Scan attribute_scan_;
    size_t attribute_pos_ = 0;
    Scan name_scan_;
    size_t name_pos_ = 0;
};

}  // namespace compat_lodax

// A malloc'd line "<name> = <value>" with the attribute's expression in the
// old syntax (records inside it in brackets), the caller frees it; null when
// the record (or its chained parent) lacks the name, or for a null argument.
char* formatAttribute(const lodax::Lodax* record, const char* name);

// A letter or "_" followed by letters, digits or "_"; false for null.
bool is_valid_attribute_name(const char* text);

#endif
