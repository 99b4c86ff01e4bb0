// compat_lodax::Lodax: the older attribute interface over a record, used by
// most of the library: typed lookups with fixed coercions and C-style
// out-parameters, evaluation of an attribute against a second ("target")
// record, literal and expression-text assignment, attribute lines
// ("name = value"), restartable scans over the record's own attributes and
// then its chained parent's, dirty flags, and reading a record from a file.
// Also the free helpers around it: the private-attribute set, reference
// collection, attribute copying, quoting and escape conversion.
//
// Invariants: the record owns every expression inserted through this
// interface once the insert succeeded (a failed insert leaves it with the
// caller); "MyType" and "TargetType" are ordinary string attributes; the
// scans see a snapshot taken when they restart, so the record must not
// lose attributes while a scan is in progress; lookups and evaluations
// touch their out-parameter only when they succeed.
#ifndef VARKEL_UTILS_RECORD_COMPAT_LODAX_H
#define VARKEL_UTILS_RECORD_COMPAT_LODAX_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/value.h"

class MyString;
namespace lodax {
class MatchLodax;
}

namespace compat_lodax {

// The expression library is configured (settings, the record layer's
// functions) by a layer above this one, which installs its routine here.
// The first record constructed while the library-configured flag is false
// runs that routine; the routine sets the flag.
using LibraryConfigurer = void (*)();
// Answers the routine it replaces.
LibraryConfigurer set_library_configure_hook(LibraryConfigurer configurer);
bool library_configured();
void set_library_configured(bool on);

class LodaxFileParseHelper;

class Lodax : public lodax::Lodax {
public:
    Lodax();
    Lodax(const Lodax& other);
    explicit Lodax(const lodax::Lodax& other);
    // Reads one long-form record from the file up to a line that begins
    // with the delimiter.  at_end: feof of the file afterwards; error: 0,
    // -1 after a line that would not insert (the rest of that record is
    // passed over), or errno after a read error; empty: 1 when nothing was
    // inserted.
    Lodax(FILE* file, const char* delimiter, int& at_end, int& error, int& empty);
    Lodax& operator=(const Lodax& other);
    ~Lodax() override;

    // --- insertion and assignment
    // One attribute line "name = value text"; false for a line without
    // '=', an empty name, or a value that does not parse.
    bool InsertAttrText(const char* line);
    bool InsertAttrText(const std::string& line);
    // Inserts `expr` under the name; the record owns it on success.
    bool InsertAttrText(const char* name, lodax::ExprTree*& expr);
    bool InsertAttrText(const std::string& name, lodax::ExprTree*& expr);
    // Parses the whole text (old syntax) as one expression and inserts it;
    // a null text is Undefined; false (record unchanged) when it does not
    // parse.
    bool AssignExprText(const char* name, const char* expression_text);
    // A string attribute; a null value inserts the expression Undefined.
    bool AssignValue(const char* name, const char* value);
    bool AssignValue(const char* name, double value);
    bool AssignValue(const char* name, long long value);
    bool AssignValue(const char* name, long value) { return AssignValue(name, static_cast<long long>(value)); }
    bool AssignValue(const char* name, int value) { return AssignValue(name, static_cast<long long>(value)); }
    bool AssignValue(const char* name, bool value);

    void SetOwnKind(const char* kind);
    void SetTargetKind(const char* kind);
    // The string value of MyType / TargetType, or "" when it is not a
    // string; the text is valid on this thread until the next call.
    const char* OwnKindName() const;
    const char* TargetKindName() const;

    // --- typed lookups in the record's own scope
    bool LookupString(const char* name, std::string& out) const;
    bool LookupString(const char* name, MyString& out) const;
    // Copied as strncpy does into a buffer of `size` (at least 1) bytes and
    // always terminated: a longer string is cut and the answer is true.
    bool LookupString(const char* name, char* buffer, int size) const;
    // A malloc'd copy the caller frees.
    bool LookupString(const char* name, char** out) const;
    // Integer (kept to 32 bits for the int and long forms) or boolean.
    bool LookupIntValue(const char* name, int& out) const;
    bool LookupIntValue(const char* name, long& out) const;
    bool LookupIntValue(const char* name, long long& out) const;
    // Real or integer; booleans are refused.
    bool LookupRealValue(const char* name, float& out) const;
    bool LookupRealValue(const char* name, double& out) const;
    // Boolean, or integer as not 0; reals are refused.
    bool LookupBoolValue(const char* name, bool& out) const;
    bool LookupBoolValue(const char* name, int& out) const;

    // --- evaluation against a target record (null or this: no target).
    // The name is evaluated where it is defined: in this record (or its
    // chained parent), else in the target; false when neither has it.
    bool EvaluateAttr(const char* name, const lodax::Lodax* target, lodax::Value& out) const;
    // Boolean; integer as not 0; real as trunc(x * 100000) != 0.
    bool EvaluateBool(const char* name, const lodax::Lodax* target, int& out) const;
    // Real; integer; boolean as 1.0 / 0.0.
    bool EvaluateReal(const char* name, const lodax::Lodax* target, double& out) const;
    // Integer; real truncated toward zero; boolean as 1 / 0.
    bool EvaluateInt(const char* name, const lodax::Lodax* target, long long& out) const;
    bool EvaluateText(const char* name, const lodax::Lodax* target, char** out) const;
    bool EvaluateText(const char* name, const lodax::Lodax* target, std::string& out) const;
    bool EvaluateText(const char* name, const lodax::Lodax* target, MyString& out) const;

    // --- scans
    // Resets the attribute scan and the dirty scan.
    void RestartAttributeScan();
    void RestartNameScan();
    // Own attributes first, then the chained parent's (a name defined in
    // both comes twice).
    bool NextAttribute(const char*& name, lodax::ExprTree*& expr);
    // As NextAttribute with a position of its own; null at the end.
    const char* NextAttributeName();
    bool NextName(const char*& name);
    // The next dirty name that the record or its chained parent still
    // defines, in the dirty set's order.
    bool NextDirtyAttribute(const char*& name, lodax::ExprTree*& expr);

    // --- dirty flags and chaining
    void GetDirtyFlag(const char* name, bool* exists, bool* dirty) const;
    void SetDirtyFlag(const char* name, bool dirty);
    // 0 nowhere, 1 here, 2 in the chained parent only, 3 both.
    int DefinedWhere(const char* name) const;
    // Forgets the chained parent after copying in every parent attribute
    // this record does not define itself.
    void CollapseChain();
    void CopyAttributeFrom(const char* name, const lodax::Lodax* source = nullptr);
    void CopyAttributeFrom(const char* target_name, const char* source_name, const lodax::Lodax* source = nullptr);

    // --- files
    // Reads one record in the helper's form (long form to the end of the
    // file without a helper).  The count of attributes inserted, or -1
    // when a structured read failed; see the record-file reader.
    int LoadFromFile(FILE* file, bool& at_end, int& error, LodaxFileParseHelper* helper = nullptr);

private:
    using Scan = std::vector<std::pair<std::string, lodax::ExprTree*>>;
    void snapshot(Scan& scan) const;

    Scan attribute_scan_;
    size_t attribute_pos_ = 0;
    Scan name_scan_;
    size_t name_pos_ = 0;
    std::vector<std::string> dirty_scan_;
    size_t dirty_pos_ = 0;
    bool dirty_started_ = false;
};

// --- the process-wide match record
// Binds left and right into the one match record shared by evaluations
// against a target, under the given scope names.  A thread that borrows it
// while it already holds it breaks an internal invariant (fatal); another
// thread waits until it is returned.
lodax::MatchLodax* borrow_match_record(lodax::Lodax* left, lodax::Lodax* right, const char* left_name = "",
                                       const char* right_name = "");
// Unbinds both records and gives the match record back.
void return_match_record();

// Borrows on construction, returns on destruction.
class MatchRecordLease {
public:
    MatchRecordLease(lodax::Lodax* left, lodax::Lodax* right, const char* left_name = "", const char* right_name = "")
        : match_(borrow_match_record(left, right, left_name, right_name)) {}
    ~MatchRecordLease() { return_match_record(); }
    MatchRecordLease(const MatchRecordLease&) = delete;
    MatchRecordLease& operator=(const MatchRecordLease&) = delete;
    lodax::MatchLodax* get() const { return match_; }

private:
    lodax::MatchLodax* match_;
};

}  // namespace compat_lodax

// Evaluates `expr` in the record's scope (with the target bound as the
// other side when given); the expression's enclosing scope is put back.
bool evaluate_tree_in_record(lodax::ExprTree* expr, lodax::Lodax* record, lodax::Lodax* target, lodax::Value& value);

// The attributes whose values act as credentials (claim ids, transfer
// keys): left out or protected wherever records leave the process.
bool IsPrivateAttribute(const std::string& name);
const lodax::AttrNameSet& private_attribute_name_set();
// The attributes that must travel to the daemons that use them (so they
// are not private) but are never printed or logged: the long form without
// private attributes leaves them out too.  Today the MyProxy password.
bool is_secret_attribute(const std::string& name);
// Deletes the secret attributes from the record itself (not its chained
// parent): for records shown to a user.
void remove_secret_attributes(lodax::Lodax& record);

// Copies the source's attribute (through its chained parent) into the
// target under target_name; deletes target_name when the source lacks it.
void copy_attribute_between(const char* target_name, lodax::Lodax* target, const char* source_name,
                            const lodax::Lodax* source);

// The names an expression uses, split into those the record defines
// (internal) and those it does not (external), trimmed to their first
// component ("target.Memory" -> "Memory"); either set may be null.
bool collect_attr_references(const lodax::ExprTree* expr, const lodax::Lodax* record, lodax::AttrNameSet* internal,
                             lodax::AttrNameSet* external);
bool collect_expr_references(const char* expression_text, const lodax::Lodax* record, lodax::AttrNameSet* internal,
                             lodax::AttrNameSet* external);
bool collect_named_attr_references(const char* name, const lodax::Lodax* record, lodax::AttrNameSet* internal,
                                   lodax::AttrNameSet* external);
// The trimming collect_attr_references applies to one collected name.
std::string trim_reference_name(const std::string& full_name, bool external);

// A malloc'd line "<name> = <value>" with the attribute's expression in the
// old syntax (records inside it in brackets), the caller frees it; null when
// the record (or its chained parent) lacks the name, or for a null argument.
char* formatAttribute(const lodax::Lodax* record, const char* name);

// A letter or "_" followed by letters, digits or "_"; false for null.
bool is_valid_attribute_name(const char* text);
// True for null or a text without line feed and carriage return.
bool text_has_no_line_end(const char* text);
// The text as an old-syntax string literal, written into out; null for a
// null text, else out.c_str().
const char* quote_text_value(const char* text, std::string& out);
// Appends the old-syntax string text converted to the current escaping.
const char* convert_old_escapes(const char* text, std::string& out);
// The same into a buffer of this thread, valid until the next call.
const char* convert_old_escapes(const char* text);

#endif
