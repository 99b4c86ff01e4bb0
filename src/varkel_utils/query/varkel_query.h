// Collector queries: the constraint store (ConstraintBuilder) that turns
// typed per-category values and free expressions into a constraint text,
// and VarkelQuery, which asks one collector for the records of one kind that
// satisfy it and hands each record to a callback as it arrives.
//
// Invariants:
// - a query's kind is a row of the kind table or -1 (refused); a refused
//   query fails every build and fetch with QUERY_INVALID_QUERY before any
//   connection is made;
// - string category values enter the constraint as string literals of the
//   expression language, so a value can neither change nor break the
//   constraint it sits in;
// - a record handed to the callback belongs to the callback when it answers
//   false; the query deletes it otherwise.
#ifndef VARKEL_UTILS_QUERY_VARKEL_QUERY_H
#define VARKEL_UTILS_QUERY_VARKEL_QUERY_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ErrorStack;
class StringList;
namespace compat_lodax {
class Lodax;
class LodaxListDoesNotDeleteAds;
}  // namespace compat_lodax
namespace lodax {
class ExprTree;
}

// Result codes of queries and of the constraint store.
enum QueryResult : int {
    QUERY_OK = 0,
    QUERY_INVALID_CATEGORY = 1,
    QUERY_MEMORY_ERROR = 2,
    QUERY_INVALID_CONSTRAINT = 3,
    QUERY_COMMUNICATION_ERROR = 4,
    QUERY_INVALID_QUERY = 5,
    QUERY_NO_COLLECTOR_FOUND = 6,
};
const char* query_result_text(int code);

// What a record kind means to a query: its command (-1 when the kind cannot
// be queried), the query record's TargetType, and its constraint categories.
struct QueryKindRow {
    int kind;
    int command;
    const char* target_type;
    const char* const* string_keywords;
    int string_count;
    const char* const* int_keywords;
    int int_count;
};
// The row of a kind 0..23, null for any other value.
const QueryKindRow* query_kind_row(int kind);

class ConstraintBuilder {
public:
    ConstraintBuilder() = default;
    ConstraintBuilder(const ConstraintBuilder&) = delete;
    ConstraintBuilder& operator=(const ConstraintBuilder&) = delete;
    ~ConstraintBuilder() { clearAll(); }

    // n empty categories; n of 0 or less leaves none and answers 1.
    int setIntCategoryCount(int n);
    int setStringCategoryCount(int n);
    int setRealCategoryCount(int n);
    // Arrays of attribute names, one per category; not copied.
    void setIntKeywords(const char* const* names) { int_keywords_ = names; }
    void setStringKeywords(const char* const* names) { string_keywords_ = names; }
    void setRealKeywords(const char* const* names) { real_keywords_ = names; }

    int addIntClause(int category, int32_t value);
    int addRealClause(int category, float value);
    int addTextClause(int category, const char* value);
    int andCustom(const char* expression);
    int orCustom(const char* expression);

    int clearIntCategory(int category);
    int clearRealCategory(int category);
    int clearStringCategory(int category);
    void clearAndCustom() { and_custom_.clear(); }
    void clearOrCustom() { or_custom_.clear(); }
    void clearAll();

    // The constraint text ("" when nothing was given); always 0.
    int makeQueryText(std::string& out) const;
    // The parsed constraint (TRUE when nothing was given); 3 when it does
    // not parse.  The caller owns the tree.
    int makeQuery(lodax::ExprTree*& tree) const;

private:
    const char* const* int_keywords_ = nullptr;
    const char* const* string_keywords_ = nullptr;
    const char* const* real_keywords_ = nullptr;
    std::vector<std::vector<int32_t>> ints_;
    std::vector<std::vector<float>> reals_;
    std::vector<std::vector<std::string>> strings_;
    std::vector<std::string> or_custom_;
    std::vector<std::string> and_custom_;
};

class VarkelQuery {
public:
    // Answers true when the query should delete the record, false when the
    // callback keeps it.
    using RecordCallback = bool (*)(void* data, compat_lodax::Lodax* record);

    explicit VarkelQuery(int kind);
    VarkelQuery(const VarkelQuery&);
    VarkelQuery& operator=(const VarkelQuery&);
    ~VarkelQuery();

    int command() const { return command_; }
    int kind() const { return kind_; }

    int andConstraint(const char* expression) { return store_.andCustom(expression); }
    int orConstraint(const char* expression) { return store_.orCustom(expression); }
    int addIntConstraint(int category, int32_t value) { return store_.addIntClause(category, value); }
    int addRealConstraint(int category, float value) { return store_.addRealClause(category, value); }
    int addTextConstraint(int category, const char* value) { return store_.addTextClause(category, value); }
    int clearAndConstraints() { return store_.clearAndCustom(), 0; }
    int clearOrConstraints() { return store_.clearOrCustom(), 0; }
    int clearIntCategory(int category) { return store_.clearIntCategory(category); }
    int clearRealCategory(int category) { return store_.clearRealCategory(category); }
    int clearTextCategory(int category) { return store_.clearStringCategory(category); }
    ConstraintBuilder& constraints() { return store_; }

    // An attribute "name = expression" copied into every query record.
    bool addQueryAttribute(const char* text);
    void setProjection(const std::vector<std::string>& names);
    void setProjectionList(const std::set<std::string>& names);
    void setProjectionFromArray(const char* const* names);
    bool setProjectionText(const char* expression);
    void setGenericQueryType(const char* type);
    void setResultLimit(int limit) { limit_ = limit; }
    int resultLimit() const { return limit_; }
    // A location query for the daemon of that name: its address attributes
    // only, and with want_one at most one record.
    bool setLocationLookup(const char* name, bool want_one = true);

    int buildQueryRecord(compat_lodax::Lodax& out) const;
    // Asks the collector (a contact string or a name) for the records.
    int fetchAds(RecordCallback callback, void* data, const char* collector, ErrorStack* errors) const;
    int fetchInto(compat_lodax::LodaxListDoesNotDeleteAds& out, const char* collector, ErrorStack* errors) const;
    // The records of `in` that satisfy the query record's Requirements are
    // added to `out`; neither list's ownership changes.
    int filterAds(compat_lodax::LodaxListDoesNotDeleteAds& in, compat_lodax::LodaxListDoesNotDeleteAds& out) const;

private:
    int command_ = -1;
    int kind_ = -1;
    ConstraintBuilder store_;
    std::unique_ptr<std::string> generic_type_;
    int limit_ = 0;
    std::unique_ptr<compat_lodax::Lodax> extra_;
};

#endif
