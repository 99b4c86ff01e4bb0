// The remote configuration client against the test daemon's scripted
// configuration role, run as a child process over loopback: the daemon
// lists TEST_CONFIG_NAMES, answers "Not defined" for TEST_CONFIG_UNDEFINED,
// answers sets with TEST_CONFIG_SET_REPLY and logs each command it reads
// ("config: <number> ...") before it answers, so a finished call's lines
// are in its log.
#include "varkel_daemon_client/remote_config_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"

namespace {

// Starts a scripted daemon for a test, points a client at it through a location record and checks
// both sides: what the client returns and which commands the daemon logged. The client keeps the
// outcome of its calls in failure(), whose kind separates a request refused locally from an
// exchange that went wrong. Command 60007 asks for the names, 457 for one value and 60003 sets
// one. Counting those log lines shows that a call sent what it should, or nothing.
class RemoteConfigClientTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        // Matches the claimtobe profile that config_daemon gives the daemon; the two sides need a
        // common authentication method.
        use_claimtobe_client();
    }
    // Takes the settings by value because it appends the ones every daemon here needs. The counter
    // gives each daemon its own directory, d0, d1 and so on, so a test that starts several in a
    // loop does not mix their files or logs.
    std::unique_ptr<TestDaemon> config_daemon(std::vector<std::string> settings) {
        settings.insert(settings.end(),
                        {"TEST_DAEMON_PROFILE=claimtobe", "TEST_CONFIG_SCRIPT=true", "UID_DOMAIN=uid.example"});
        return start_daemon_in(path("d" + std::to_string(daemons_++)), settings);
    }
    // GHOST is listed among the names but has no value, which lets a test tell a known name from a
    // defined one.
    std::unique_ptr<TestDaemon> listing_daemon(const char* set_reply = "0") {
        return config_daemon({"TEST_CONFIG_NAMES=ALPHA,BETA,GHOST", "ALPHA=1", "BETA=two",
                              "TEST_CONFIG_UNDEFINED=GHOST", std::string("TEST_CONFIG_SET_REPLY=") + set_reply});
    }
    int daemons_ = 0;
    static compat_lodax::Lodax location(const std::string& address) {
        compat_lodax::Lodax record;
        record.AssignValue("MyAddress", address.c_str());
        return record;
    }
};

TEST_F(RemoteConfigClientTest, NamesAndValuesComeAsTheDaemonSendsThem) {
    auto daemon = listing_daemon();
    RemoteConfigClient client(location(daemon->contact()));
    std::vector<std::string> names;
    ASSERT_TRUE(client.fetchNames(names)) << client.failure().text;
    EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "BETA", "GHOST"}));
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"ALPHA", "1"}, {"BETA", "two"}, {"GHOST", RemoteConfigClient::kNotDefined}};
    // An undefined name is not a failure: fetchValue returns true and hands back kNotDefined as
    // the value, so callers must compare with it. The newline in the searched text makes the match
    // end at the name, so a longer name with the same start would not count.
    for (const auto& c : cases) {
        std::string value;
        ASSERT_TRUE(client.fetchValue(c.name, value)) << c.name << ": " << client.failure().text;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(daemon->occurrences(std::string("config: 457 ") + c.name + "\n"), 1) << c.name;
    }
    // Still one names request after three value fetches: fetching a value does not list the names
    // again.
    EXPECT_EQ(daemon->occurrences("config: 60007 ?names\n"), 1);
    EXPECT_EQ(client.failure().kind, RemoteConfigFailure::kNone);
}

// A daemon that answers the names request with "Not defined": its answer
// for MASTER tells a refusal from an old daemon.
TEST_F(RemoteConfigClientTest, ADaemonWithoutTheNamesRequestIsExplainedByItsMasterSetting) {
    const struct {
        const char* master;
        const char* text;
    } cases[] = {
        {"TEST_CONFIG_UNDEFINED=MASTER", "Not authorized to query remote daemon."},
        {"MASTER=/usr/sbin/master", "Remote daemon is an unsupported version; 8.1.2 or later is required."},
    };
    for (const auto& c : cases) {
        // Each case needs its own daemon because the answer for MASTER is fixed when it starts.
        // The first leaves MASTER undefined, the second gives it a path.
        auto daemon = config_daemon({"TEST_CONFIG_NAMES=!undefined", c.master});
        RemoteConfigClient client(location(daemon->contact()));
        std::vector<std::string> names;
        EXPECT_FALSE(client.fetchNames(names)) << c.master;
        // The "Not defined" answer must not end up in the list as if it were a parameter name.
        EXPECT_TRUE(names.empty()) << c.master;
        EXPECT_EQ(client.failure().kind, RemoteConfigFailure::kExchangeFailed) << c.master;
        EXPECT_EQ(client.failure().text, c.text) << c.master;
        // The follow-up question about MASTER is an ordinary value request, sent once by
        // fetchNames itself.
        EXPECT_EQ(daemon->occurrences("config: 457 MASTER\n"), 1) << c.master;
    }
}

TEST_F(RemoteConfigClientTest, ASetSendsTheNameAndItsLineAndTakesTheDaemonsVerdict) {
    for (const char* reply : {"0", "-1"}) {
        auto daemon = listing_daemon(reply);
        RemoteConfigClient client(location(daemon->contact()));
        // The daemon's reply "0" means the set was accepted and "-1" that it was refused; setValue
        // turns this into true or false.
        const bool refused = std::string(reply) == "-1";
        EXPECT_EQ(client.setValue("GAMMA", "3"), !refused) << reply;
        // An empty value is a valid set, not a deletion or an error. It is sent as "ALPHA = " with
        // the blank after the equals sign kept, as the log check below shows. This call also
        // reaches the daemon when the one before it was refused.
        EXPECT_EQ(client.setValue("ALPHA", ""), !refused) << reply;
        EXPECT_EQ(daemon->occurrences("config: 60003 name=GAMMA line=[GAMMA = 3]\n"), 1) << reply;
        EXPECT_EQ(daemon->occurrences("config: 60003 name=ALPHA line=[ALPHA = ]\n"), 1) << reply;
        EXPECT_EQ(client.failure().kind, refused ? RemoteConfigFailure::kExchangeFailed : RemoteConfigFailure::kNone);
        EXPECT_EQ(client.failure().text, refused ? "Failed to set remote daemon parameter." : "");
    }
}

// Refused before any connection: the one set that follows is the only one
// the daemon ever reads.
TEST_F(RemoteConfigClientTest, ABadRequestIsRefusedBeforeAnythingIsSent) {
    auto daemon = listing_daemon();
    compat_lodax::Lodax nowhere;
    nowhere.AssignValue("Name", "nowhere");
    // Each case breaks one rule only. The name contains a blank; the values contain a line break,
    // which would turn the single line "ALPHA = 1" into two settings; the last record has a name
    // but no MyAddress.
    const struct {
        compat_lodax::Lodax record;
        const char* name;
        const char* value;
        const char* text;
    } cases[] = {
        {location(daemon->contact()), "bad name", "1", "Invalid parameter name."},
        {location(daemon->contact()), "ALPHA", "1\nX = 2", "Invalid parameter value."},
        {location(daemon->contact()), "ALPHA", "1\rX = 2", "Invalid parameter value."},
        {nowhere, "ALPHA", "1", "Address not available in location Lodax."},
    };
    for (const auto& c : cases) {
        RemoteConfigClient client(c.record);
        EXPECT_FALSE(client.setValue(c.name, c.value)) << c.text;
        EXPECT_EQ(client.failure().kind, RemoteConfigFailure::kBadRequest) << c.text;
        EXPECT_EQ(client.failure().text, c.text);
    }
    // Reading is held to the same rule as setting: without an address it is a bad request, not a
    // failed exchange.
    RemoteConfigClient client(nowhere);
    std::vector<std::string> names;
    EXPECT_FALSE(client.fetchNames(names));
    EXPECT_EQ(client.failure().kind, RemoteConfigFailure::kBadRequest);
    RemoteConfigClient reachable(location(daemon->contact()));
    ASSERT_TRUE(reachable.setValue("GAMMA", "3")) << reachable.failure().text;
    // The search text stops after the command number, so it counts sets of any name. One match is
    // the GAMMA set just made, which leaves none for the refused cases.
    EXPECT_EQ(daemon->occurrences("config: 60003"), 1) << daemon->log();
}

TEST_F(RemoteConfigClientTest, AnUnreachableDaemonFailsTheExchange) {
    // No daemon is started in this test. The record does hold an address and the name is valid, so
    // the request passes the local checks and fails as an exchange when connecting.
    RemoteConfigClient client(location("<127.0.0.1:1>"));
    std::string value;
    EXPECT_FALSE(client.fetchValue("ALPHA", value));
    EXPECT_EQ(client.failure().kind, RemoteConfigFailure::kExchangeFailed);
    EXPECT_EQ(client.failure().text, "Failed to connect to daemon");
}

}  // namespace
