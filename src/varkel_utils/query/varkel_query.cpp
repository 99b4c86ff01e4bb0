// Collector queries and the constraint store (see the header).  The kind
// table below is the one place that says which command asks for which kind
// of record and which attributes a kind can be constrained on.
#include "varkel_utils/query/varkel_query.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/lodax_string_literal.h"
#include "varkel_utils/record/record_list.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "lodax/expr_tree.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Turns constraint values and expressions into a query record, sends it to one collector and
// passes the records that come back to a callback. The kind table chosen at construction supplies
// the command, the target type and the attribute names; the constraint store fills its lists under
// those names. buildQueryRecord joins the store's parsed constraint with the extra attributes and
// the limit, and both fetchAds and filterAds start from its result. Constraints, projection and
// limit must therefore be set before either is called. fetchInto is fetchAds with a callback that
// collects into a list.
const char* const kMachineStrings[] = {"Name", "Machine", "Arch", "OpSys"};
const char* const kMachineInts[] = {"Memory", "Disk"};
const char* const kSchedulerStrings[] = {"Name"};
const char* const kSchedulerInts[] = {"NumUsers", "IdleJobs", "RunningJobs"};
const char* const kGridStrings[] = {"Name", "HashName", "TovrinName", "Owner"};
const char* const kGridInts[] = {"NumJobs",       "JobLimit",       "SubmitLimit",  "SubmitsInProgress",
                                 "SubmitsQueued", "SubmitsAllowed", "SubmitsWanted"};
// No kind has real-valued categories.
const char* const kNoReals[] = {""};

// Counts come from sizeof, so the arguments must be real arrays and not pointers: the machine row
// gets 4 string and 2 integer categories. A name added to an array raises its count by itself.
#define CATS(s, i) s, static_cast<int>(sizeof(s) / sizeof(s[0])), i, static_cast<int>(sizeof(i) / sizeof(i[0]))
#define NO_CATS nullptr, 0, nullptr, 0

// Rows must stand in the order of the kind numbers, because query_kind_row indexes by kind and
// does not compare the row's own kind field. A command of -1 marks a kind that cannot be queried.
// Several kinds share QUERY_ANY_ADS and differ only in the target type sent along.
const QueryKindRow kKinds[RK_COUNT] = {
    {RK_MACHINE, QUERY_MALVEK_ADS, "Machine", CATS(kMachineStrings, kMachineInts)},
    {RK_SCHEDULER, QUERY_TOVRIN_ADS, "Scheduler", CATS(kSchedulerStrings, kSchedulerInts)},
    {RK_DAEMON_MASTER, QUERY_MASTER_ADS, "DaemonMaster", NO_CATS},
    {RK_GATEWAY, -1, nullptr, NO_CATS},
    {RK_CKPT_SERVER, QUERY_CKPT_SRVR_ADS, "CkptServer", NO_CATS},
    {RK_MACHINE_PRIVATE, QUERY_MALVEK_PVT_ADS, "Machine", CATS(kMachineStrings, kMachineInts)},
    {RK_SUBMITTER, QUERY_SUBMITTOR_ADS, "Submitter", CATS(kSchedulerStrings, kSchedulerInts)},
    {RK_COLLECTOR, QUERY_COLLECTOR_ADS, "Collector", NO_CATS},
    {RK_LICENSE, QUERY_LICENSE_ADS, "License", NO_CATS},
    {RK_STORAGE, QUERY_STORAGE_ADS, "Storage", NO_CATS},
    {RK_ANY, QUERY_ANY_ADS, "Any", NO_CATS},
    {RK_BOGUS, -1, nullptr, NO_CATS},
    {RK_CLUSTER, -1, nullptr, NO_CATS},
    {RK_NEGOTIATOR, QUERY_NEGOTIATOR_ADS, "Negotiator", NO_CATS},
    {RK_HAD, QUERY_HAD_ADS, "HAD", NO_CATS},
    {RK_GENERIC, QUERY_GENERIC_ADS, "Generic", NO_CATS},
    {RK_PEMROD, QUERY_ANY_ADS, "Pemrod", NO_CATS},
    {RK_DATABASE, QUERY_ANY_ADS, "Database", NO_CATS},
    {RK_TT_PROCESS, QUERY_ANY_ADS, "TTProcess", NO_CATS},
    {RK_GRID, QUERY_GRID_ADS, "Grid", CATS(kGridStrings, kGridInts)},
    {RK_XFER_SERVICE, -1, nullptr, NO_CATS},
    {RK_LEASE_MANAGER, -1, nullptr, NO_CATS},
    {RK_DEFRAG, QUERY_ANY_ADS, "Defrag", NO_CATS},
    {RK_ACCOUNTING, QUERY_ACCOUNTING_ADS, "Accounting", NO_CATS},
};

#undef CATS
#undef NO_CATS

// Old values are dropped first, so a call with n of 0 or less still empties the store before it
// answers 1. Categories are then numbered 0 to n - 1.
template <typename List>
int resize_categories(List& lists, int n) {
    lists.clear();
    if (n <= 0) return QUERY_INVALID_CATEGORY;
    try {
        lists.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return QUERY_MEMORY_ERROR;
    }
    return QUERY_OK;
}

// Values pile up and are not checked for duplicates: adding the same value twice puts its
// comparison in the text twice. When memory runs out, the category keeps what it held.
template <typename List, typename Value>
int append_value(List& lists, int category, const Value& value) {
    if (category < 0 || static_cast<size_t>(category) >= lists.size()) return QUERY_INVALID_CATEGORY;
    try {
        lists[static_cast<size_t>(category)].push_back(value);
    } catch (const std::bad_alloc&) {
        return QUERY_MEMORY_ERROR;
    }
    return QUERY_OK;
}

// Empties the values but keeps the category, so its number stays valid for later additions.
template <typename List>
int clear_category(List& lists, int category) {
    if (category < 0 || static_cast<size_t>(category) >= lists.size()) return QUERY_INVALID_CATEGORY;
    lists[static_cast<size_t>(category)].clear();
    return QUERY_OK;
}

// Null is stored as an empty string and still counts as a value, so its group is written out, as
// "( () )" when it stands alone.
int append_text(std::vector<std::string>& list, const char* text) {
    try {
        list.emplace_back(text ? text : "");
    } catch (const std::bad_alloc&) {
        return QUERY_MEMORY_ERROR;
    }
    return QUERY_OK;
}

// One group of the constraint: " && (" (or "(" when first), the values each
// introduced by " " then by the joiner, then " )".
template <typename Values, typename Write>
void append_group(std::string& out, bool& first, const Values& values, const char* joiner, Write write) {
    // An empty group must leave both the text and the flag alone, or the next group would start
    // with a stray " && ".
    if (values.empty()) return;
    out += first ? "(" : " && (";
    first = false;
    // Only the first value gets the plain space. With Name values a and b and then Memory 1024,
    // the text becomes ( (Name == "a") || (Name == "b") ) && ( (Memory == 1024) ).
    const char* introducer = " ";
    for (const auto& value : values) {
        write(introducer, value);
        introducer = joiner;
    }
    out += " )";
}

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text of whatever length: short results come from the stack buffer, longer ones
// from a second pass into a heap string. A formatting error appends nothing.
void append_format(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char stack[256];
    va_list copy;
    // The first pass uses up the copy, which leaves args intact for a possible second pass.
    va_copy(copy, args);
    const int n = vsnprintf(stack, sizeof stack, format, copy);
    va_end(copy);
    // The returned length leaves out the terminator, so 255 characters still fit in the 256 bytes,
    // while 256 would be cut short and take the other branch.
    if (n >= 0 && static_cast<size_t>(n) < sizeof stack) {
        out.append(stack, static_cast<size_t>(n));
    } else if (n >= 0) {
        // One extra byte holds the terminator vsnprintf writes; only the n characters before it
        // are appended.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, args);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(args);
}

// Answering false keeps fetchAds from deleting the record, which the list now points to.
bool add_record_to_list(void* data, compat_lodax::Lodax* record) {
    static_cast<compat_lodax::LodaxListDoesNotDeleteAds*>(data)->Add(record);
    return false;
}

}  // namespace

const char* query_result_text(int code) {
    // Indexed by result code, so the order must follow QueryResult from 0 to 6.
    static const char* const kTexts[] = {"ok",
                                         "invalid category",
                                         "memory error",
                                         "invalid constraint",
                                         "communication error",
                                         "invalid query",
                                         "can't find collector"};
    if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "unknown error";
    return kTexts[code];
}

const QueryKindRow* query_kind_row(int kind) {
    if (kind < 0 || kind >= RK_COUNT) return nullptr;
    return &kKinds[kind];
}

// ------------------------------------------------------------ ConstraintBuilder

int ConstraintBuilder::setIntCategoryCount(int n) { return resize_categories(ints_, n); }
int ConstraintBuilder::setStringCategoryCount(int n) { return resize_categories(strings_, n); }
int ConstraintBuilder::setRealCategoryCount(int n) { return resize_categories(reals_, n); }

int ConstraintBuilder::addIntClause(int category, int32_t value) { return append_value(ints_, category, value); }
int ConstraintBuilder::addRealClause(int category, float value) { return append_value(reals_, category, value); }
int ConstraintBuilder::addTextClause(int category, const char* value) {
    return append_value(strings_, category, std::string(value ? value : ""));
}
int ConstraintBuilder::andCustom(const char* expression) { return append_text(and_custom_, expression); }
int ConstraintBuilder::orCustom(const char* expression) { return append_text(or_custom_, expression); }

int ConstraintBuilder::clearIntCategory(int category) { return clear_category(ints_, category); }
int ConstraintBuilder::clearRealCategory(int category) { return clear_category(reals_, category); }
int ConstraintBuilder::clearStringCategory(int category) { return clear_category(strings_, category); }

// Removes values and custom expressions but keeps the category counts and keyword arrays, so the
// store can be filled again without new setup.
void ConstraintBuilder::clearAll() {
    for (auto& list : ints_) list.clear();
    for (auto& list : reals_) list.clear();
    for (auto& list : strings_) list.clear();
    and_custom_.clear();
    or_custom_.clear();
}

// Joins the groups with && in a fixed order: strings, integers, reals, AND expressions, OR
// expressions. The OR expressions are alternatives only among themselves; one of them must hold in
// addition to the other groups. Each category with values needs a keyword at the same index, so
// the keyword arrays must be set and be at least as long as the category counts.
int ConstraintBuilder::makeQueryText(std::string& out) const {
    out.clear();
    bool first = true;
    for (size_t i = 0; i < strings_.size(); ++i) {
        append_group(out, first, strings_[i], " || ", [&](const char* intro, const std::string& value) {
            // A literal, so a value holding a quote or a backslash stays one
            // value; plain values give the same text as before.
            std::string literal;
            quoteLodaxStringLiteral(value.c_str(), literal);
            append_format(out, "%s(%s == %s)", intro, string_keywords_[i], literal.c_str());
        });
    }
    for (size_t i = 0; i < ints_.size(); ++i) {
        append_group(out, first, ints_[i], " || ", [&](const char* intro, int32_t value) {
            append_format(out, "%s(%s == %d)", intro, int_keywords_[i], value);
        });
    }
    for (size_t i = 0; i < reals_.size(); ++i) {
        append_group(out, first, reals_[i], " || ", [&](const char* intro, float value) {
            append_format(out, "%s(%s == %f)", intro, real_keywords_[i], static_cast<double>(value));
        });
    }
    const auto custom = [&](const char* intro, const std::string& text) {
        // The parentheses keep an expression's own operators together: a || b added as an AND
        // expression becomes (a || b) and does not split the group.
        append_format(out, "%s(%s)", intro, text.c_str());
    };
    append_group(out, first, and_custom_, " && ", custom);
    append_group(out, first, or_custom_, " || ", custom);
    return QUERY_OK;
}

// On failure the caller gets a null tree and has nothing to free.
int ConstraintBuilder::makeQuery(lodax::ExprTree*& tree) const {
    tree = nullptr;
    std::string text;
    makeQueryText(text);
    if (text.empty()) text = "TRUE";
    // Checks the tree as well as the return code, so success guarantees a usable tree; a partly
    // built one is deleted.
    if (ParseLodaxExpr(text.c_str(), tree) != 0 || !tree) {
        delete tree;
        tree = nullptr;
        return QUERY_INVALID_CONSTRAINT;
    }
    return QUERY_OK;
}

// ------------------------------------------------------------ VarkelQuery

VarkelQuery::VarkelQuery(int kind) : extra_(std::make_unique<compat_lodax::Lodax>()) {
    const QueryKindRow* row = query_kind_row(kind);
    // Returning here leaves command_ and kind_ at -1 and the store without categories, so typed
    // constraints answer QUERY_INVALID_CATEGORY and fetchAds refuses the query.
    if (!row || row->command < 0) return;
    command_ = row->command;
    kind_ = kind;
    if (row->string_count > 0) {
        store_.setStringCategoryCount(row->string_count);
        // The store keeps only the pointer; the arrays are static and outlive the query.
        store_.setStringKeywords(row->string_keywords);
    }
    if (row->int_count > 0) {
        store_.setIntCategoryCount(row->int_count);
        store_.setIntKeywords(row->int_keywords);
    }
    // The real count stays 0: every real category is invalid.
    store_.setRealKeywords(kNoReals);
}

VarkelQuery::VarkelQuery(const VarkelQuery&) {
    report_fatal_error("VarkelQuery copy constructor called, but unimplemented!");
}

VarkelQuery& VarkelQuery::operator=(const VarkelQuery&) {
    // The function has no return statement although it must give back a reference, so it relies on
    // report_fatal_error not returning.
    report_fatal_error("VarkelQuery operator= called, but unimplemented!");
}

VarkelQuery::~VarkelQuery() = default;

// Null text answers false without touching the record.
bool VarkelQuery::addQueryAttribute(const char* text) { return text && extra_->InsertAttrText(text); }

void VarkelQuery::setProjection(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ' ';
        joined += name;
    }
    extra_->AssignValue("Projection", joined.c_str());
}

// A set iterates in sorted order, so the names are sent sorted, without duplicates.
void VarkelQuery::setProjectionList(const std::set<std::string>& names) {
    setProjection(std::vector<std::string>(names.begin(), names.end()));
}

void VarkelQuery::setProjectionFromArray(const char* const* names) {
    MyString joined;
    join_args_v2_raw(names, &joined);
    extra_->AssignValue("Projection", joined.c_str());
}

// Stores the text as an expression, where the other projection setters store a string value; they
// all write the same Projection attribute.
bool VarkelQuery::setProjectionText(const char* expression) {
    return expression && extra_->AssignExprText("Projection", expression);
}

// Matters only for a query of kind RK_GENERIC; null returns to the table's target type.
void VarkelQuery::setGenericQueryType(const char* type) {
    generic_type_ = type ? std::make_unique<std::string>(type) : nullptr;
}

bool VarkelQuery::setLocationLookup(const char* name, bool want_one) {
    extra_->AssignValue("LocationQuery", name);
    std::vector<std::string> names = {"VarkelVersion", "VarkelPlatform", "MyAddress", "AddressV1", "Name", "Machine"};
    if (kind_ == RK_SCHEDULER) names.emplace_back("TovrinIpAddr");
    // Replaces a projection set earlier, so a caller wanting other attributes must set them after
    // this call.
    setProjection(names);
    // With want_one false, a limit set earlier stays in force.
    if (want_one) limit_ = 1;
    return true;
}

int VarkelQuery::buildQueryRecord(compat_lodax::Lodax& out) const {
    // Starting from a copy keeps extra_ unchanged, so one query can build records repeatedly. What
    // is written below comes after the extra attributes, so the limit and the constraint are set
    // last.
    out = *extra_;
    // A limit of 0 or less sends no LimitResults at all.
    if (limit_ > 0) out.AssignValue("LimitResults", limit_);
    lodax::ExprTree* tree = nullptr;
    const int rc = store_.makeQuery(tree);
    if (rc != QUERY_OK) return rc;
    // The tree is handed to the record and is not deleted here.
    out.InsertAttrText("Requirements", tree);
    const QueryKindRow* row = query_kind_row(kind_);
    if (!row || row->command < 0) return QUERY_INVALID_QUERY;
    out.SetOwnKind("Query");
    const char* target = row->target_type;
    if (kind_ == RK_GENERIC && generic_type_) target = generic_type_->c_str();
    out.SetTargetKind(target);
    return QUERY_OK;
}

// Sends one query record and reads the reply as it streams in. Records already passed to the
// callback stay with it when a later read fails, so an error code does not mean that nothing was
// delivered.
int VarkelQuery::fetchAds(RecordCallback callback, void* data, const char* collector_text, ErrorStack* errors) const {
    if (!collector_text || !*collector_text) return QUERY_NO_COLLECTOR_FOUND;
    // A refused kind fails before any connection.
    if (command_ < 0) return QUERY_INVALID_QUERY;
    Daemon collector(DAEMON_COLLECTOR, collector_text, nullptr);
    if (!collector.locate(LOCATE_FOR_LOOKUP)) return QUERY_NO_COLLECTOR_FOUND;

    compat_lodax::Lodax query;
    const int rc = buildQueryRecord(query);
    if (rc != QUERY_OK) return rc;

    if (is_debug_level_wanted(D_HOSTNAME)) {
        // The name can be null, which must not reach a %s format.
        const char* full = collector.hostFullName();
        dprintf(D_HOSTNAME, "Querying collector %s (%s) with lodax:\n", collector.addr(), full ? full : "");
        logAd(D_HOSTNAME, query);
        dprintf(D_HOSTNAME, " --- End of Query Lodax ---\n");
    }

    const int timeout = param_get_int("QUERY_TIMEOUT", 60);
    // The unique_ptr releases the socket on the early returns below.
    std::unique_ptr<Sock> sock(collector.startCommand(command_, Daemon::kTcp, timeout, errors));
    if (!sock) return QUERY_COMMUNICATION_ERROR;
    sock->encode();
    if (!putLodax(sock.get(), query) || !sock->end_of_message()) return QUERY_COMMUNICATION_ERROR;

    sock->decode();
    // The reply is a run of messages.
    sock->set_read_ahead(true);
    // A nonzero integer comes before each record and a 0 ends the run: two records arrive as 1,
    // record, 1, record, 0. The limit is not counted here; it is only sent in the query.
    for (;;) {
        int more = 0;
        if (!sock->code(more)) {
            sock->end_of_message();
            return QUERY_COMMUNICATION_ERROR;
        }
        if (more == 0) break;
        auto record = std::make_unique<compat_lodax::Lodax>();
        if (!getLodax(sock.get(), *record)) {
            sock->end_of_message();
            return QUERY_COMMUNICATION_ERROR;
        }
        // Ownership is released before the call because the callback may keep the record. Without
        // a callback, records are read and deleted.
        compat_lodax::Lodax* handed = record.release();
        if (!callback || callback(data, handed)) delete handed;
    }
    sock->end_of_message();
    sock->close();
    return QUERY_OK;
}

// The caller must free the records, since the list does not. After a failure, out still holds
// those that arrived before it.
int VarkelQuery::fetchInto(compat_lodax::LodaxListDoesNotDeleteAds& out, const char* collector,
                           ErrorStack* errors) const {
    return fetchAds(add_record_to_list, &out, collector, errors);
}

// Applies the same query record locally, without a collector. The result limit has no effect here,
// as the loop adds every match. Matches are then in both lists, so each must be freed only once.
int VarkelQuery::filterAds(compat_lodax::LodaxListDoesNotDeleteAds& in,
                           compat_lodax::LodaxListDoesNotDeleteAds& out) const {
    compat_lodax::Lodax query;
    const int rc = buildQueryRecord(query);
    if (rc != QUERY_OK) return rc;
    // The scan position belongs to the list itself, so a scan the caller has under way on it is
    // lost.
    in.RestartScan();
    while (compat_lodax::Lodax* record = in.NextRecord()) {
        if (target_satisfies_requirements(&query, record)) out.Add(record);
    }
    return QUERY_OK;
}
