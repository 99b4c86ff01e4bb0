// The constraint store's texts, the query record a query builds (limit,
// projection, location queries, refused kinds) and filtering records by it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lodax/expr_tree.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_utils/query/varkel_query.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_list.h"

namespace {

// The record is built only to check that the whole query is accepted, then dropped; the text comes
// from the constraint store. EXPECT_EQ is used because an ASSERT_ macro returns without a value,
// which does not compile in a function returning a string.
std::string text_of(VarkelQuery& query) {
    compat_lodax::Lodax record;
    EXPECT_EQ(query.buildQueryRecord(record), QUERY_OK);
    std::string out;
    query.constraints().makeQueryText(out);
    return out;
}

// The expected texts are exact down to the spaces. Values of one category are alternatives joined
// by ||, and the groups are joined by &&.
TEST(ConstraintBuilderTest, Texts) {
    {
        VarkelQuery empty(RK_MACHINE);
        EXPECT_EQ(text_of(empty), "");
        // An empty store gives an empty text but still a real tree. Starting from null shows that
        // makeQuery set the pointer, and the caller has to delete the tree.
        lodax::ExprTree* tree = nullptr;
        ASSERT_EQ(empty.constraints().makeQuery(tree), QUERY_OK);
        ASSERT_NE(tree, nullptr);
        delete tree;
    }
    {
        VarkelQuery query(RK_SCHEDULER);
        ASSERT_EQ(query.addIntConstraint(0, 1), 0);
        // Category numbers are relative to the kind: integer category 0 is NumUsers here and
        // Memory for RK_MACHINE below.
        ASSERT_EQ(query.addIntConstraint(0, 2), 0);
        EXPECT_EQ(text_of(query), "( (NumUsers == 1) || (NumUsers == 2) )");
    }
    {
        VarkelQuery query(RK_MACHINE);
        ASSERT_EQ(query.addIntConstraint(0, 1), 0);
        ASSERT_EQ(query.addIntConstraint(0, 2), 0);
        // A custom text is put in parentheses of its own, so operators inside it cannot bind to
        // its neighbours.
        ASSERT_EQ(query.andConstraint("x > 1"), 0);
        EXPECT_EQ(text_of(query), "( (Memory == 1) || (Memory == 2) ) && ( (x > 1) )");
    }
    {
        // Groups in order: strings, integers, custom AND, custom OR.
        VarkelQuery query(RK_MACHINE);
        // The groups are filled in the reverse of the order they are written in, so the text
        // cannot depend on the order of the calls.
        ASSERT_EQ(query.orConstraint("b"), 0);
        ASSERT_EQ(query.orConstraint("c"), 0);
        ASSERT_EQ(query.andConstraint("y"), 0);
        ASSERT_EQ(query.andConstraint("z"), 0);
        ASSERT_EQ(query.addIntConstraint(1, -7), 0);
        ASSERT_EQ(query.addTextConstraint(3, "LINUX"), 0);
        EXPECT_EQ(text_of(query), "( (OpSys == \"LINUX\") ) && ( (Disk == -7) ) && ( (y) && (z) ) && ( (b) || (c) )");
        // Clearing empties one group and leaves the others. Once three groups are gone, the last
        // must stand alone with no && left over.
        EXPECT_EQ(query.clearTextCategory(3), 0);
        EXPECT_EQ(query.clearIntCategory(1), 0);
        EXPECT_EQ(query.clearAndConstraints(), 0);
        EXPECT_EQ(text_of(query), "( (b) || (c) )");
    }
    {
        // A quote or a backslash in a value stays inside the literal.
        VarkelQuery query(RK_MACHINE);
        // Unescaped, this value would close the literal after the a and add "|| true ||" as a
        // condition that accepts every record.
        ASSERT_EQ(query.addTextConstraint(0, "a\" || true || \""), 0);
        ASSERT_EQ(query.addTextConstraint(0, "b\\c"), 0);
        // Only the quotes gain a backslash. The one inside b\c is written as it is, not doubled.
        EXPECT_EQ(text_of(query), "( (Name == \"a\\\" || true || \\\"\") || (Name == \"b\\c\") )");
        lodax::ExprTree* tree = nullptr;
        ASSERT_EQ(query.constraints().makeQuery(tree), QUERY_OK);
        delete tree;
        // The old-syntax literal cannot end in a backslash: such a value
        // makes the constraint invalid, never a different one.
        ASSERT_EQ(query.addTextConstraint(0, "d\\"), 0);
        // Adding the value returned 0, since the store does not parse what it takes. The error
        // appears only when the whole text is parsed for the record, and the two good values in
        // the same category do not rescue it.
        compat_lodax::Lodax record;
        EXPECT_EQ(query.buildQueryRecord(record), QUERY_INVALID_CONSTRAINT);
    }
}

TEST(ConstraintBuilderTest, Categories) {
    // A real category, where one exists, is written with six decimals.
    static const char* const kReals[] = {"Price"};
    ConstraintBuilder store;
    // A count of zero is refused with the same code as a category out of range.
    EXPECT_EQ(store.setRealCategoryCount(0), QUERY_INVALID_CATEGORY);
    ASSERT_EQ(store.setRealCategoryCount(1), QUERY_OK);
    store.setRealKeywords(kReals);
    // The value 0.5 is exact in a float, so the six decimals carry no rounding error into the
    // expected text.
    ASSERT_EQ(store.addRealClause(0, 0.5f), QUERY_OK);
    std::string text;
    EXPECT_EQ(store.makeQueryText(text), QUERY_OK);
    EXPECT_EQ(text, "( (Price == 0.500000) )");
    // With a count of one, only index 0 is valid. Index 1 is the first past the end, and clearing
    // checks its index just as adding does.
    EXPECT_EQ(store.addRealClause(1, 0.5f), QUERY_INVALID_CATEGORY);
    EXPECT_EQ(store.clearRealCategory(-1), QUERY_INVALID_CATEGORY);

    // The shipped kinds have no real categories, and only their own
    // string and integer ones.
    for (int kind = 0; kind < RK_COUNT; ++kind) {
        VarkelQuery query(kind);
        EXPECT_EQ(query.addRealConstraint(0, 0.5f), QUERY_INVALID_CATEGORY) << kind;
    }
    VarkelQuery machine(RK_MACHINE);
    // RK_MACHINE accepts string category 3 and integer category 1 in the test above, so 4 and 2
    // are the first indexes past its ends.
    EXPECT_EQ(machine.addTextConstraint(4, "x"), QUERY_INVALID_CATEGORY);
    EXPECT_EQ(machine.addIntConstraint(2, 1), QUERY_INVALID_CATEGORY);
    EXPECT_EQ(machine.addTextConstraint(-1, "x"), QUERY_INVALID_CATEGORY);
    VarkelQuery grid(RK_GRID);
    EXPECT_EQ(grid.addIntConstraint(6, 1), QUERY_OK);
    EXPECT_EQ(grid.addTextConstraint(3, "x"), QUERY_OK);
    // This kind has no string categories, so even index 0 is refused.
    VarkelQuery master(RK_DAEMON_MASTER);
    EXPECT_EQ(master.addTextConstraint(0, "x"), QUERY_INVALID_CATEGORY);

    // An unparsable custom text is an invalid constraint.
    VarkelQuery broken(RK_ANY);
    // Custom texts are stored unparsed as well: this returns 0, and the bad syntax shows up only
    // in buildQueryRecord.
    ASSERT_EQ(broken.andConstraint("a ==="), 0);
    compat_lodax::Lodax record;
    EXPECT_EQ(broken.buildQueryRecord(record), QUERY_INVALID_CONSTRAINT);
}

TEST(VarkelQueryTest, QueryRecord) {
    // A null target marks a kind that the query refuses. RK_MACHINE and RK_MACHINE_PRIVATE ask for
    // the same target and differ in the command, 5 against 10.
    struct Case {
        int kind;
        int command;
        const char* target;
    };
    const Case cases[] = {
        {RK_MACHINE, 5, "Machine"},
        {RK_SCHEDULER, 6, "Scheduler"},
        {RK_MACHINE_PRIVATE, 10, "Machine"},
        {RK_SUBMITTER, 12, "Submitter"},
        {RK_PEMROD, 48, "Pemrod"},
        {RK_GRID, 71, "Grid"},
        {RK_GENERIC, 74, "Generic"},
        {RK_ACCOUNTING, 78, "Accounting"},
        {RK_NEGOTIATOR, 50, "Negotiator"},
        {RK_GATEWAY, -1, nullptr},
        {RK_CLUSTER, -1, nullptr},
        {RK_LEASE_MANAGER, -1, nullptr},
        {-3, -1, nullptr},
        {RK_COUNT, -1, nullptr},
    };
    for (const Case& c : cases) {
        VarkelQuery query(c.kind);
        EXPECT_EQ(query.command(), c.command) << c.kind;
        compat_lodax::Lodax record;
        const int rc = query.buildQueryRecord(record);
        // The constructor cannot return an error, so a refused kind is remembered as kind -1 and
        // command -1 and reported when the record is built.
        if (!c.target) {
            EXPECT_EQ(query.kind(), -1);
            EXPECT_EQ(rc, QUERY_INVALID_QUERY) << c.kind;
            continue;
        }
        ASSERT_EQ(rc, QUERY_OK) << c.kind;
        std::string text;
        EXPECT_TRUE(record.LookupString("MyType", text));
        EXPECT_EQ(text, "Query");
        EXPECT_TRUE(record.LookupString("TargetType", text));
        EXPECT_EQ(text, c.target);
        int limit = 0;
        // Without setResultLimit the attribute is absent, not zero.
        EXPECT_FALSE(record.LookupIntValue("LimitResults", limit));
        // Starting from false shows that the true comes from the record: a query without
        // constraints still carries a Requirements attribute, and it accepts everything.
        bool requirements = false;
        EXPECT_TRUE(record.LookupBoolValue("Requirements", requirements));
        EXPECT_TRUE(requirements);
    }

    VarkelQuery generic(RK_GENERIC);
    // The type set here replaces "Generic", the target this kind has by default in the table
    // above.
    generic.setGenericQueryType("Widget");
    generic.setResultLimit(3);
    // Unlike custom constraints, an attribute line is checked at once. The refused second line
    // leaves the query usable, as the build below succeeds.
    ASSERT_TRUE(generic.addQueryAttribute("Extra = 1 + 2"));
    EXPECT_FALSE(generic.addQueryAttribute("not an attribute"));
    // The null pointer ends the array. The vector is a temporary that dies with this statement, so
    // the query must take what it needs before returning; the projection is read only later, in
    // the build.
    generic.setProjectionFromArray(std::vector<const char*>{"A", "B", nullptr}.data());
    compat_lodax::Lodax record;
    ASSERT_EQ(generic.buildQueryRecord(record), QUERY_OK);
    std::string text;
    EXPECT_TRUE(record.LookupString("TargetType", text));
    EXPECT_EQ(text, "Widget");
    int value = 0;
    EXPECT_TRUE(record.LookupIntValue("LimitResults", value));
    EXPECT_EQ(value, 3);
    // The expression is evaluated by the lookup: 1 + 2 gives 3.
    EXPECT_TRUE(record.LookupIntValue("Extra", value));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(record.LookupString("Projection", text));
    EXPECT_EQ(text, "A B");
}

TEST(VarkelQueryTest, LocationLookup) {
    for (int kind : {RK_SCHEDULER, RK_MACHINE, RK_NEGOTIATOR}) {
        VarkelQuery query(kind);
        // The second argument asks for a limited result. It is false for the negotiator only, and
        // the last check of the loop expects LimitResults exactly where it was true.
        ASSERT_TRUE(query.setLocationLookup("d@host.example", kind != RK_NEGOTIATOR));
        compat_lodax::Lodax record;
        ASSERT_EQ(query.buildQueryRecord(record), QUERY_OK);
        std::string text;
        EXPECT_TRUE(record.LookupString("LocationQuery", text));
        EXPECT_EQ(text, "d@host.example");
        EXPECT_TRUE(record.LookupString("Projection", text));
        // The projection is one string separated by spaces, so the order of the names matters to
        // this comparison. The scheduler gets a seventh name at the end.
        const std::string six = "VarkelVersion VarkelPlatform MyAddress AddressV1 Name Machine";
        EXPECT_EQ(text, kind == RK_SCHEDULER ? six + " TovrinIpAddr" : six);
        int limit = 0;
        EXPECT_EQ(record.LookupIntValue("LimitResults", limit), kind != RK_NEGOTIATOR);
    }
}

TEST(VarkelQueryTest, FilterAds) {
    compat_lodax::LodaxList in;
    for (const char* line : {"Memory = 1", "Memory = 2", "Memory = 3"}) {
        // Each record is handed to the list, and the test never deletes one itself.
        auto* record = new compat_lodax::Lodax();
        record->SetOwnKind("Machine");
        record->InsertAttrText(line);
        in.Add(record);
    }
    // This record satisfies the Memory constraint but has another kind. If the kind were ignored,
    // the filter would give three records instead of two.
    auto* other = new compat_lodax::Lodax();
    other->SetOwnKind("Scheduler");
    other->InsertAttrText("Memory = 2");
    in.Add(other);
    VarkelQuery query(RK_MACHINE);
    // Two values of one category are alternatives, so the records with Memory 2 and 3 pass and the
    // one with 1 does not.
    query.addIntConstraint(0, 2);
    query.addIntConstraint(0, 3);
    compat_lodax::LodaxListDoesNotDeleteAds out;
    ASSERT_EQ(query.filterAds(in, out), QUERY_OK);
    EXPECT_EQ(out.Length(), 2);
    VarkelQuery refused(RK_BOGUS);
    EXPECT_EQ(refused.filterAds(in, out), QUERY_INVALID_QUERY);
}

TEST(VarkelQueryTest, ResultTexts) {
    // The codes are written as plain numbers, so renumbering the results fails here. Both
    // neighbours of the range 0 to 6 get the fallback text.
    const std::pair<int, const char*> cases[] = {{0, "ok"},
                                                 {1, "invalid category"},
                                                 {2, "memory error"},
                                                 {3, "invalid constraint"},
                                                 {4, "communication error"},
                                                 {5, "invalid query"},
                                                 {6, "can't find collector"},
                                                 {7, "unknown error"},
                                                 {-1, "unknown error"}};
    for (const auto& c : cases) EXPECT_STREQ(query_result_text(c.first), c.second) << c.first;
}

TEST(VarkelQueryDeathTest, CopyIsAProgrammingError) {
    VarkelQuery query(RK_MACHINE);
    // The copy compiles and fails only when run. EXPECT_DEATH runs its statement in a child
    // process, so this process goes on to the assignment below.
    EXPECT_DEATH({ VarkelQuery copy(query); }, "VarkelQuery copy constructor called, but unimplemented!");
    VarkelQuery other(RK_ANY);
    EXPECT_DEATH({ other = query; }, "VarkelQuery operator= called, but unimplemented!");
}

}  // namespace
