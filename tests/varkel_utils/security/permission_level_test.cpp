// The fourteen permission levels: names both ways and the three level lists
// of each, against the table written out in full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varkel_utils/security/permission_level.h"

namespace {

// Checks the permission levels against a hand-written table: name to level, level to name, and the
// three lists a PermissionHierarchy answers. Those lists are arrays ended by LAST_PERM, which
// level_names_of turns into names so that a mismatch prints readably. A second test covers values
// and names that the table does not hold.
std::vector<std::string> level_names_of(const PermissionLevel* list) {
    std::vector<std::string> names;
    for (; *list != LAST_PERM; ++list) names.push_back(PermissionLevelString(*list));
    return names;
}

using Names = std::vector<std::string>;

struct LevelRow {
    PermissionLevel level;
    const char* name;
    Names implied;
    // Direct implication alone: READ names WRITE but not DAEMON, although DAEMON reaches READ
    // through WRITE.
    Names implied_by;
    // Listed from the level itself down to DEFAULT; DAEMON, for example, gives DAEMON, WRITE,
    // DEFAULT.
    Names config;
};

TEST(PermissionLevels, TableOfAllLevels) {
    const LevelRow rows[] = {
        {ALLOW, "ALLOW", {"ALLOW"}, {}, {"ALLOW", "DEFAULT"}},
        {READ, "READ", {"READ"}, {"WRITE", "NEGOTIATOR", "CONFIG"}, {"READ", "DEFAULT"}},
        {WRITE, "WRITE", {"WRITE", "READ"}, {"ADMINISTRATOR", "DAEMON"}, {"WRITE", "DEFAULT"}},
        {NEGOTIATOR, "NEGOTIATOR", {"NEGOTIATOR", "READ"}, {}, {"NEGOTIATOR", "DEFAULT"}},
        {ADMINISTRATOR, "ADMINISTRATOR", {"ADMINISTRATOR", "WRITE", "READ"}, {}, {"ADMINISTRATOR", "DEFAULT"}},
        {OWNER, "OWNER", {"OWNER"}, {}, {"OWNER", "DEFAULT"}},
        {CONFIG_PERM, "CONFIG", {"CONFIG", "READ"}, {}, {"CONFIG", "DEFAULT"}},
        {DAEMON, "DAEMON", {"DAEMON", "WRITE", "READ"}, {}, {"DAEMON", "WRITE", "DEFAULT"}},
        {SOAP_PERM, "SOAP", {"SOAP"}, {}, {"SOAP", "DEFAULT"}},
        {DEFAULT_PERM, "DEFAULT", {"DEFAULT"}, {}, {"DEFAULT"}},
        {CLIENT_PERM, "CLIENT", {"CLIENT"}, {}, {"CLIENT", "DEFAULT"}},
        {ADVERTISE_MALVEK_PERM,
         "ADVERTISE_MALVEK",
         {"ADVERTISE_MALVEK"},
         {},
         {"ADVERTISE_MALVEK", "DAEMON", "WRITE", "DEFAULT"}},
        {ADVERTISE_TOVRIN_PERM,
         "ADVERTISE_TOVRIN",
         {"ADVERTISE_TOVRIN"},
         {},
         {"ADVERTISE_TOVRIN", "DAEMON", "WRITE", "DEFAULT"}},
        {ADVERTISE_MASTER_PERM,
         "ADVERTISE_MASTER",
         {"ADVERTISE_MASTER"},
         {},
         {"ADVERTISE_MASTER", "DAEMON", "WRITE", "DEFAULT"}},
    };
    // LAST_PERM doubles as the number of levels, so a level added without a row stops the test
    // here.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), static_cast<size_t>(LAST_PERM));
    for (const LevelRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(PermissionLevelString(row.level), row.name);
        EXPECT_EQ(PermissionLevelByName(row.name), row.level);
        PermissionHierarchy h(row.level);
        EXPECT_EQ(h.getBaseLevel(), row.level);
        // Comparing vectors makes the order of the levels count, not just their presence.
        EXPECT_EQ(level_names_of(h.impliedLevels()), row.implied);
        EXPECT_EQ(level_names_of(h.directlyImpliedBy()), row.implied_by);
        EXPECT_EQ(level_names_of(h.configLevels()), row.config);
    }
}

TEST(PermissionLevels, NamesOutsideTheTable) {
    // 14 is LAST_PERM itself; -1 and 99 lie on either side of the range. Each must give lists that
    // end at once.
    for (int value : {14, -1, 99}) {
        EXPECT_STREQ(PermissionLevelString(static_cast<PermissionLevel>(value)), "Unknown") << value;
        PermissionHierarchy h(static_cast<PermissionLevel>(value));
        EXPECT_EQ(*h.impliedLevels(), LAST_PERM);
        EXPECT_EQ(*h.directlyImpliedBy(), LAST_PERM);
        EXPECT_EQ(*h.configLevels(), LAST_PERM);
    }
    // Letter case is ignored in a lookup, but the trailing blank in the last check below is not
    // trimmed.
    EXPECT_EQ(PermissionLevelByName("daemon"), 7);
    EXPECT_EQ(PermissionLevelByName("Advertise_Malvek"), ADVERTISE_MALVEK_PERM);
    // The text given for a bad level is not itself a level name, so it does not convert back.
    EXPECT_EQ(PermissionLevelByName("Unknown"), -1);
    EXPECT_EQ(PermissionLevelByName(""), -1);
    EXPECT_EQ(PermissionLevelByName(nullptr), -1);
    EXPECT_EQ(PermissionLevelByName("READ "), -1);
}

}  // namespace
