// The negotiator's accounting commands (DCNegotiator) against the test
// daemon's negotiator role run as a child process over loopback: what each
// command puts on the wire (the daemon logs what it read), the numbered
// replies unpacked, the arguments refused before any connection, the
// failures of an unreachable negotiator, and the steps each call runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "integration/counted_steps.h"
#include "varkel_daemon_client/dc_negotiator.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

const char kUser[] = "alice@uid.example";
const char kNameCheck[] = "You must specify the full name of the submittor you wish (user@example.com)";

// Gives an empty string for a record without the attribute, so a nameless entry can be compared
// like a named one.
std::string text_of(const compat_lodax::Lodax& record, const char* name) {
    std::string text;
    record.LookupString(name, text);
    return text;
}

class DCNegotiatorTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
    }
    // Both reply files are written before the daemon starts, since it is told their paths in its
    // settings. In the priorities, entry 2 has no Priority, number 3 is missing so that Name4
    // stands behind a gap, and Unrelated1 carries a number but must not reach a record.
    std::unique_ptr<TestDaemon> negotiator() {
        write_file("priorities",
                   "Name1 = \"a@x\"\nPriority1 = 0.5\nPriorityFactor1 = 1000.0\nName2 = \"b@x\"\n"
                   "Name4 = \"gap@x\"\nUnrelated1 = 3\n");
        write_file("reslist", "Name1 = \"slot1@host\"\nStartTime1 = 100\nName2 = \"slot2@host\"\nStartTime2 = 200\n");
        return start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "TEST_NEGOTIATOR=true",
                             "TEST_NEGOTIATOR_PRIORITIES=" + path("priorities"),
                             "TEST_NEGOTIATOR_RESLIST=" + path("reslist")});
    }
    // ASSERT_NE may only be used in a function returning void, and its failure leaves just this
    // helper: the caller goes on with the file unwritten.
    void write_file(const char* name, const std::string& text) {
        FILE* file = fopen(path(name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }
};

TEST_F(DCNegotiatorTest, CommandsSendTheUserAndTheValue) {
    auto peer = negotiator();
    const DCNegotiator client(peer->contact());
    struct Case {
        std::function<NegotiatorResult(ClientSteps&)> call;
        std::string logged;  // what the negotiator read
    };
    const std::string user = kUser;
    // The values show what survives the wire: 1 << 40 is 1099511627776, which a 32-bit field could
    // not hold, and -3 needs a signed one. setPriority takes the bare @ here, while the other user
    // commands are given a full name; resetAllUsage sends its number alone.
    const std::vector<Case> cases = {
        {[&](ClientSteps& s) { return client.setPriority("@", 0, s); }, "449 user=@ float=0"},
        {[&](ClientSteps& s) { return client.setFactor(user, 1.0f, s); }, "459 user=" + user + " float=1"},
        {[&](ClientSteps& s) { return client.setUsage(user, 2.5f, s); }, "494 user=" + user + " float=2.5"},
        {[&](ClientSteps& s) { return client.setBeginUsage(user, int64_t{1} << 40, s); },
         "495 user=" + user + " int64=1099511627776"},
        {[&](ClientSteps& s) { return client.setLastUsage(user, -3, s); }, "496 user=" + user + " int64=-3"},
        {[&](ClientSteps& s) { return client.resetUsage(user, s); }, "458 user=" + user},
        {[&](ClientSteps& s) { return client.deleteUser(user, s); }, "482 user=" + user},
        {[&](ClientSteps& s) { return client.resetAllUsage(s); }, "460"},
    };
    for (const Case& c : cases) {
        CountedSteps steps;
        const NegotiatorResult result = c.call(steps);
        EXPECT_TRUE(result.ok()) << c.logged << ": " << result.text;
        // The closing newline makes the match reach the end of the logged line, so 460 followed by
        // an unexpected argument would not pass.
        EXPECT_TRUE(peer->logs("negotiator: " + c.logged + "\n")) << c.logged << "\n" << peer->log();
        // NEGOTIATOR_TIMEOUT read, then the connection and the send.
        EXPECT_EQ(steps.quick_, 1) << c.logged;
        EXPECT_EQ(steps.waiting_, 1) << c.logged;
    }
}

TEST_F(DCNegotiatorTest, QueriesUnpackNumberedEntriesUntilTheFirstGap) {
    auto peer = negotiator();
    const DCNegotiator client(peer->contact());
    // One daemon serves both passes. They are told apart by the command number, 451 without rollup
    // and 514 with it, so the first pass's log line cannot satisfy the second.
    for (bool rollup : {false, true}) {
        std::vector<compat_lodax::Lodax> records;
        CountedSteps steps;
        const NegotiatorResult result = client.getPriorities(rollup, records, steps);
        ASSERT_TRUE(result.ok()) << result.text;
        ASSERT_EQ(records.size(), 2u) << "Name4 follows a gap";
        EXPECT_EQ(text_of(records[0], "Name"), "a@x");
        double factor = 0;
        EXPECT_TRUE(records[0].LookupRealValue("PriorityFactor", factor));
        EXPECT_EQ(factor, 1000.0);
        EXPECT_EQ(records[0].Lookup("Unrelated"), nullptr);
        EXPECT_EQ(text_of(records[1], "Name"), "b@x");
        // A missing Priority2 leaves the attribute out of the record; it neither ends the list nor
        // borrows the value of entry 1.
        EXPECT_EQ(records[1].Lookup("Priority"), nullptr);
        EXPECT_TRUE(peer->logs(rollup ? "negotiator: 514\n" : "negotiator: 451\n"));
        // The request in one waiting step, the reply in another.
        EXPECT_EQ(steps.waiting_, 2);
    }
    std::vector<compat_lodax::Lodax> resources;
    ClientSteps steps;
    ASSERT_TRUE(client.getResourceUsage(kUser, resources, steps).ok());
    // Here the list ends simply because there is no entry 3. The start time of 200 below shows
    // that number 2 was matched to its own entry.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(text_of(resources[1], "Name"), "slot2@host");
    long long start = 0;
    EXPECT_TRUE(resources[1].LookupIntValue("StartTime", start));
    EXPECT_EQ(start, 200);
    EXPECT_TRUE(peer->logs(std::string("negotiator: 463 user=") + kUser + "\n"));
}

TEST_F(DCNegotiatorTest, BadArgumentsAreRefusedBeforeAnyConnection) {
    // Nothing listens there: a connection would fail the call differently.
    const DCNegotiator client("<127.0.0.1:1>");
    struct Case {
        std::function<NegotiatorResult(ClientSteps&)> call;
        const char* text;
    };
    std::vector<compat_lodax::Lodax> records;
    // The two bob rows for setFactor fix the order of the checks: at 0.5 the value is refused
    // first, and only at 1.0, the lowest factor allowed, does the name come to be checked.
    const std::vector<Case> cases = {
        {[&](ClientSteps& s) { return client.setFactor(kUser, 0.5f, s); }, "Priority factors must be >= 1"},
        {[&](ClientSteps& s) { return client.setFactor("bob", 0.5f, s); }, "Priority factors must be >= 1"},
        {[&](ClientSteps& s) { return client.setPriority("", -0.1f, s); }, "User priority must be non-negative"},
        {[&](ClientSteps& s) { return client.setUsage(kUser, -0.1f, s); }, "Usage must be non-negative."},
        {[&](ClientSteps& s) { return client.setFactor("bob", 1.0f, s); }, kNameCheck},
        {[&](ClientSteps& s) { return client.setBeginUsage("", 5, s); }, kNameCheck},
        {[&](ClientSteps& s) { return client.resetUsage("bob", s); }, kNameCheck},
        {[&](ClientSteps& s) { return client.deleteUser("bob", s); }, kNameCheck},
        {[&](ClientSteps& s) { return client.getResourceUsage("bob", records, s); }, kNameCheck},
    };
    for (const Case& c : cases) {
        CountedSteps steps;
        const NegotiatorResult result = c.call(steps);
        EXPECT_EQ(result.kind, NegotiatorResult::kBadArgument) << c.text;
        EXPECT_EQ(result.text, c.text);
        // No step of either kind may have run, so the refusal comes before even the configuration
        // read that an accepted call counts as its quick step.
        EXPECT_EQ(steps.quick_ + steps.waiting_, 0) << c.text;
    }
}

TEST_F(DCNegotiatorTest, AnUnreachableNegotiatorFailsEachCall) {
    param_table_set("NEGOTIATOR_TIMEOUT", "5");
    const DCNegotiator client("<127.0.0.1:1>");
    std::vector<compat_lodax::Lodax> records;
    ClientSteps steps;
    struct Case {
        NegotiatorResult result;
        std::string text;
    };
    // The calls run here, while the array is being built, unlike the tables above that store them
    // for later; the loop only compares the results. resetAllUsage reports its own short text,
    // without address or deadline.
    const Case cases[] = {
        {client.setPriority(kUser, 1, steps),
         "Unable to connect to the negotiator at <127.0.0.1:1> for command 449 (deadline 5 s, NEGOTIATOR_TIMEOUT)"},
        {client.getPriorities(true, records, steps),
         "Unable to connect to the negotiator at <127.0.0.1:1> for command 514 (deadline 5 s, NEGOTIATOR_TIMEOUT)"},
        {client.resetAllUsage(steps), "Failed to send RESET_ALL_USAGE command"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.kind, NegotiatorResult::kFailed) << c.text;
        EXPECT_EQ(c.result.text, c.text);
    }
}

TEST(DCNegotiatorUnpackTest, NumberedEntriesBecomeOneRecordEach) {
    struct Case {
        const char* reply;
        std::vector<std::string> names;  // each record's Name, in order
    };
    // An entry exists when any wanted attribute carries its number: Priority1 alone makes a first
    // record with no Name, so the names are an empty string and b. Counting starts at 1, so a lone
    // Name2 gives no record at all.
    const Case cases[] = {
        {"Name1 = \"a\"\nPriority1 = 1\nName2 = \"b\"", {"a", "b"}},
        {"Name2 = \"only-two\"", {}},
        {"Priority1 = 3\nName2 = \"b\"", {"", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax reply;
        std::string text = c.reply;
        // Feeds the reply one line at a time. In the first case the newline is at 11, so the next
        // line starts at 12; the last line has no newline, so end becomes the text's size and at
        // passes it, which ends the loop. An empty text never enters it.
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            ASSERT_TRUE(reply.InsertAttrText(text.substr(at, end - at))) << c.reply;
        }
        std::vector<compat_lodax::Lodax> records(3);  // replaced, not appended to
        ASSERT_TRUE(DCNegotiator::unpackNumbered(reply, {"Name", "Priority"}, records).ok());
        std::vector<std::string> names;
        for (const auto& record : records) names.push_back(text_of(record, "Name"));
        EXPECT_EQ(names, c.names) << c.reply;
    }
}

}  // namespace
