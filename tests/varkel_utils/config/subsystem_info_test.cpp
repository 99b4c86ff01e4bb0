// Tests of the program identity: the type and class the table gives a name
// (exact pass, then the match pass), types given by number, the
// description line and its bound, and the known-program number lookup.
#include "varkel_utils/config/subsystem_info.h"

#include <gtest/gtest.h>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/log_capture.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The identity is process-wide state that set_subsystem_identity changes, so it is reset on both
// sides of each test. Without that, a test which expects the default would see the name left by
// the one before it.
class SubsystemInfoTest : public testing::Test {
protected:
    void SetUp() override { reset_mySubSystem(); }
    void TearDown() override { reset_mySubSystem(); }
};

// Nothing sets an identity after the reset, so the first get_mySubSystem call has to supply the
// default. get_mySubSystem_if_set is asked only afterwards and must return that same object.
TEST_F(SubsystemInfoTest, DefaultIdentityIsTheTool) {
    SubsystemInfo* me = get_mySubSystem();
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(get_mySubSystem_if_set(), me);
    EXPECT_STREQ(me->describe(), "SubsystemInfo: name=TOOL type=TOOL(13) class=CLIENT(2)");
    EXPECT_STREQ(subsystem_config_name(), "TOOL");
    EXPECT_EQ(subsystem_type(), SUBSYSTEM_TYPE_TOOL);
    EXPECT_TRUE(me->isClient());
    EXPECT_FALSE(me->isDaemon());
}

struct NameCase {
    const char* name;
    int32_t type;
    int32_t subsystem_class;
    const char* row_name;
};

// The rows cover each way a name can resolve. "collector" hits its row despite the case,
// "SCRUB_MASTER" equals no row but contains MASTER, "FOO" contains no row name and falls back to
// DAEMON, and the empty name gives INVALID with no class.
TEST_F(SubsystemInfoTest, TypeDerivedFromTheName) {
    const NameCase cases[] = {
        {"COLLECTOR", SUBSYSTEM_TYPE_COLLECTOR, SUBSYSTEM_CLASS_DAEMON, "COLLECTOR"},
        {"collector", SUBSYSTEM_TYPE_COLLECTOR, SUBSYSTEM_CLASS_DAEMON, "COLLECTOR"},
        {"SCRUB_MASTER", SUBSYSTEM_TYPE_MASTER, SUBSYSTEM_CLASS_DAEMON, "MASTER"},
        {"MY_TOVRIN_2", SUBSYSTEM_TYPE_TOVRIN, SUBSYSTEM_CLASS_DAEMON, "TOVRIN"},
        {"VM_TOOL", SUBSYSTEM_TYPE_TOOL, SUBSYSTEM_CLASS_CLIENT, "TOOL"},
        {"my_submit", SUBSYSTEM_TYPE_SUBMIT, SUBSYSTEM_CLASS_CLIENT, "SUBMIT"},
        {"JOB", SUBSYSTEM_TYPE_JOB, SUBSYSTEM_CLASS_JOB, "JOB"},
        {"FOO", SUBSYSTEM_TYPE_DAEMON, SUBSYSTEM_CLASS_DAEMON, "DAEMON"},
        // The exact pass wins over an earlier row that occurs in the name.
        {"SHARED_PORT", SUBSYSTEM_TYPE_SHARED_PORT, SUBSYSTEM_CLASS_DAEMON, "SHARED_PORT"},
        {"", SUBSYSTEM_TYPE_INVALID, SUBSYSTEM_CLASS_NONE, "INVALID"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        SubsystemInfo* me = set_subsystem_identity(c.name, SUBSYSTEM_TYPE_AUTO);
        EXPECT_EQ(me, get_mySubSystem());
        EXPECT_EQ(me->getType(), c.type);
        EXPECT_EQ(me->getClass(), c.subsystem_class);
        ASSERT_NE(me->typeRow(), nullptr);
        EXPECT_STREQ(me->typeRow()->name, c.row_name);
        // With SUBSYSTEM_TYPE_AUTO the type name is the name as given, so "SCRUB_MASTER" reads
        // back whole here while its row is called MASTER.
        EXPECT_STREQ(me->getTypeName(), c.name);
        EXPECT_STREQ(me->getName(), c.name);
        EXPECT_STREQ(subsystem_config_name(), c.name);
    }
}

TEST_F(SubsystemInfoTest, ScrubMasterDescription) {
    set_subsystem_identity("SCRUB_MASTER", SUBSYSTEM_TYPE_AUTO);
    EXPECT_STREQ(get_mySubSystem()->describe(), "SubsystemInfo: name=SCRUB_MASTER type=MASTER(2) class=DAEMON(1)");
    EXPECT_STREQ(get_mySubSystem()->getClassName(), "DAEMON");
}

// A type given by number overrides what the name would give: "TOOL" with the SHADOW type becomes a
// daemon, and its type name then comes from the row, not from the program name.
TEST_F(SubsystemInfoTest, TypeGivenByNumber) {
    SubsystemInfo* me = set_subsystem_identity("TOOL", SUBSYSTEM_TYPE_SHADOW);
    EXPECT_STREQ(me->getName(), "TOOL");
    EXPECT_EQ(me->getType(), SUBSYSTEM_TYPE_SHADOW);
    EXPECT_STREQ(me->getTypeName(), "SHADOW");
    EXPECT_EQ(me->getClass(), SUBSYSTEM_CLASS_DAEMON);

    // Numbers that have no row, negative ones included, end as INVALID instead of being stored as
    // given.
    for (int32_t unknown : {1, 17, -5, 999}) {
        me = set_subsystem_identity("X", unknown);
        EXPECT_EQ(me->getType(), SUBSYSTEM_TYPE_INVALID) << unknown;
        EXPECT_STREQ(me->getClassName(), "None");
    }
}

TEST_F(SubsystemInfoTest, NamesAndLocalName) {
    // A null name is not the same as an empty one: it reads as "UNKNOWN", nameGiven stays false,
    // and the type falls back to DAEMON, where "" gives INVALID.
    SubsystemInfo nameless(nullptr, SUBSYSTEM_TYPE_AUTO);
    EXPECT_STREQ(nameless.getName(), "UNKNOWN");
    EXPECT_FALSE(nameless.nameGiven());
    EXPECT_EQ(nameless.getType(), SUBSYSTEM_TYPE_DAEMON);

    SubsystemInfo* me = get_mySubSystem();
    EXPECT_EQ(me->getLocalName(), nullptr);
    EXPECT_STREQ(me->getLocalName("fallback"), "fallback");
    me->setLocalName("N2");
    EXPECT_STREQ(me->getLocalName("fallback"), "N2");
    // Null clears the local name, so the caller's fallback applies again.
    me->setLocalName(nullptr);
    EXPECT_EQ(me->getLocalName(), nullptr);

    // A copy points at its own table.
    SubsystemInfo copy(*me);
    // The original changes only after the copy is made. A copy still tied to the original's row
    // would now report MASTER.
    me->setType(SUBSYSTEM_TYPE_MASTER);
    EXPECT_STREQ(copy.typeRow()->name, "TOOL");
    EXPECT_STREQ(copy.describe(), "SubsystemInfo: name=TOOL type=TOOL(13) class=CLIENT(2)");
}

// The bound cuts the end of the line: the 20 characters of "SubsystemInfo: name=" plus 107 of the
// 5000 Q's make 127, and the type and class parts are lost.
TEST_F(SubsystemInfoTest, DescriptionOfALongNameIsCut) {
    std::string name(5000, 'Q');
    set_subsystem_identity(name.c_str(), SUBSYSTEM_TYPE_AUTO);
    const char* line = get_mySubSystem()->describe();
    EXPECT_EQ(strlen(line), 127u);
    EXPECT_EQ(std::string(line, 20), "SubsystemInfo: name=");
    EXPECT_EQ(std::string(line + 20), std::string(107, 'Q'));
}

// describe returns a pointer to text it keeps, so threads sharing one buffer could read each
// other's line. Four threads describe each object, and the two expected lines differ, so a mix-up
// shows as a mismatch.
TEST_F(SubsystemInfoTest, DescriptionsOnSeveralThreadsDoNotMix) {
    SubsystemInfo a("MY_TOVRIN_2"), b("SCRUB_MASTER");
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const SubsystemInfo& info = (t % 2) ? a : b;
            const std::string expected = (t % 2) ? "SubsystemInfo: name=MY_TOVRIN_2 type=TOVRIN(5) class=DAEMON(1)"
                                                 : "SubsystemInfo: name=SCRUB_MASTER type=MASTER(2) class=DAEMON(1)";
            for (int i = 0; i < 2000; ++i) {
                // Each thread counts in its own element, so no lock is needed; the totals are read
                // only after the joins.
                if (expected != info.describe()) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0);
}

class SubsystemDescriptionOutput : public LoggedTest {};

TEST_F(SubsystemDescriptionOutput, LogAndStandardOutput) {
    set_subsystem_identity("MY_TOVRIN_2", SUBSYSTEM_TYPE_AUTO);
    get_mySubSystem()->log_description(D_ALWAYS);
    EXPECT_TRUE(logged("SubsystemInfo: name=MY_TOVRIN_2 type=TOVRIN(5) class=DAEMON(1)\n")) << log_text();
    // Capture starts after the log call, so the exact comparison sees only what printDescription
    // writes.
    testing::internal::CaptureStdout();
    get_mySubSystem()->printDescription();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SubsystemInfo: name=MY_TOVRIN_2 type=TOVRIN(5) class=DAEMON(1)\n");
}

// These numbers are not the SUBSYSTEM_TYPE values: MASTER is 1 here but type 2, and TOOL is 22 but
// type 13. Case is ignored. The MOXT rows fit a match right after the first underscore: "EC2_MOXT"
// and "x_moxtish" give 25, while "A_B_MOXT" gives 0. An unknown name shares 0 with "UNKNOWN", so 0
// alone does not tell them apart.
TEST(KnownSubsystems, LookupByName) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"UNKNOWN", 0},      {"MASTER", 1},   {"collector", 2}, {"Tovrin", 4}, {"GRIDMANAGER", 10}, {"JOB_ROUTER", 17},
        {"SHARED_PORT", 16}, {"TOOL", 22},    {"MOXT", 25},     {"moxt", 25},  {"EC2_MOXT", 25},    {"x_moxtish", 25},
        {"ec2", 0},          {"A_B_MOXT", 0}, {"", 0},          {"_MOXT", 25}, {"ZZZ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(known_subsystem_lookup(c.name), c.number) << c.name;
    EXPECT_EQ(known_subsystem_lookup(nullptr), 0);
    // Each name must lead back to its own index, which fails if two entries share a name or a
    // looser match takes one of them first.
    for (int i = 0; i < kKnownSubsystemCount; ++i) {
        ASSERT_NE(known_subsystem_names(i), nullptr);
        EXPECT_EQ(known_subsystem_lookup(known_subsystem_names(i)), i);
    }
    EXPECT_STREQ(known_subsystem_names(25), "MOXT");
    EXPECT_EQ(known_subsystem_names(26), nullptr);
    EXPECT_EQ(known_subsystem_names(-1), nullptr);
}

}  // namespace
