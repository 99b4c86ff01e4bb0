// The record layer's free functions over records and expression trees:
// evaluating an expression or a constraint text in a record (optionally
// against a target), one-way and two-way matching and matching one record
// against many, comparing records, literal and reference tests, parsing,
// walking an expression's attribute references to collect or rename them,
// and building expressions with the parentheses their printed text needs.
//
// Invariants: the constraint cache and the candidate work areas are
// process-wide and each guarded by a lock of its own; the match record is
// borrowed within one call (compat_lodax.h).  Evaluation puts back the
// enclosing scope of the expression it was handed.  Expressions handed to
// rename_attr_refs are changed in place, except the shared tree behind a
// cache envelope, which other records use too.
#ifndef VARKEL_UTILS_RECORD_RECORD_UTILS_H
#define VARKEL_UTILS_RECORD_RECORD_UTILS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lodax/attr_name_set.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace compat_lodax {
class Lodax;
}

// The truth of a result: a boolean as it is, an integer when not 0, a real
// when trunc(x * 100000) is not 0.  False for any other type (known is then
// false when given).
bool lodax_result_truth(const lodax::Value& value, bool* known = nullptr);

// The strict-evaluation switch (false at start): when on, candidates are
// matched without linking the two records as each other's scope.
void set_strict_lodax_evaluation(bool on);

bool evaluate_expr_in_records(lodax::ExprTree* expr, lodax::Lodax* record, lodax::Lodax* target, lodax::Value& value,
                              const std::string& record_scope = "", const std::string& target_scope = "");
bool eval_expr_bool(lodax::Lodax* record, lodax::ExprTree* expr);
// The constraint text evaluated in the record; the last text parsed is
// kept, so the same text is parsed once.
bool eval_constraint_text(lodax::Lodax* record, const char* constraint);
// How many texts eval_constraint_text has parsed in this process.
uint64_t constraint_parse_count();

bool target_satisfies_requirements(compat_lodax::Lodax* record, compat_lodax::Lodax* target);
bool records_match_both_ways(lodax::Lodax* record, lodax::Lodax* other);
// Matches the record against every candidate in order; `matches` receives
// the candidates that matched (in their order).  The slot count divides
// the candidates into work areas; results do not depend on it.
bool match_against_candidates(lodax::Lodax* record, const std::vector<lodax::Lodax*>& candidates,
                              std::vector<lodax::Lodax*>& matches, int slots, bool one_way);
// Every attribute of `second` has a structurally equal expression in
// `first` (names in `ignore` passed over).
bool LodaxesAreSame(const lodax::Lodax* first, const lodax::Lodax* second, const lodax::AttrNameSet* ignore = nullptr,
                    bool verbose = false);

bool ExprIsLiteral(const lodax::ExprTree* expr, lodax::Value& value);
bool ExprLiteralAsBool(const lodax::ExprTree* expr, bool& out);
bool ExprLiteralAsReal(const lodax::ExprTree* expr, double& out);
bool ExprLiteralAsInt(const lodax::ExprTree* expr, long long& out);
bool ExprLiteralAsString(const lodax::ExprTree* expr, std::string& out);
// The pointer refers to the literal's own text.
bool ExprIsLiteralString(const lodax::ExprTree* expr, const char*& out);
bool expr_is_unscoped_attr_ref(const lodax::ExprTree* expr, std::string& name, bool* absolute = nullptr);

// 0 on success (expr owned by the caller), 1 on a parse error (expr null,
// position 0).
int ParseLodaxExpr(const char* text, lodax::ExprTree*& expr, int* position = nullptr);
// Splits "name = expr": leading white space is skipped, and the blanks
// around '=' are dropped (spaces, and tabs too when trim_tabs).  `value`
// points into the line.  False when there is no '=' or no name.
bool split_attr_line(const char* line, bool trim_tabs, std::string& name, const char*& value);
bool parse_attr_line(const char* line, std::string& name, lodax::ExprTree*& expr, int* position = nullptr);

using AttrRefCallback = int (*)(void* context, const std::string& name, const std::string& scope, bool absolute);
int walk_attr_refs(const lodax::ExprTree* expr, AttrRefCallback callback, void* context);
int collect_attr_and_scope_names(const lodax::ExprTree* expr, lodax::AttrNameSet& names, lodax::AttrNameSet& scopes);
int collect_scoped_attr_names(const lodax::ExprTree* expr, lodax::AttrNameSet& names, const std::string& scope);
bool collect_expr_text_references(const char* text, lodax::AttrNameSet* names, lodax::AttrNameSet& scopes);

using AttrRenameMap = std::map<std::string, std::string, lodax::NoCaseLess>;
int rename_attr_refs(lodax::ExprTree* expr, const AttrRenameMap& renames);

const lodax::ExprTree* skip_expr_envelope(const lodax::ExprTree* expr);
lodax::ExprTree* skip_expr_envelope(lodax::ExprTree* expr);
const lodax::ExprTree* skip_expr_parens(const lodax::ExprTree* expr);
// The expression, or (taking it over) a parentheses node around it when
// it binds more loosely than the operator: also at equal strength for a
// right operand, since the operators group from the left.
lodax::ExprTree* wrap_for_operator(lodax::ExprTree* expr, lodax::Operation::OpKind op, bool right_operand = false);
// A new operation over copies of the two sides (either may be null).
lodax::ExprTree* join_exprs_with_op(lodax::Operation::OpKind op, const lodax::ExprTree* left,
                                    const lodax::ExprTree* right);

#endif
