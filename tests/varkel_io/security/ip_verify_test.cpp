// Host authorisation against the real configuration and a fake resolver:
// the four behaviours, deny beating allow by address and by name, implied
// levels and the cache, the reserved openings and their sessions, the list
// syntax and its warnings, and the bounded cache under a million peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/internal/resolved_auth_table.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/net/fake_resolver.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/net/sockaddr.h"

namespace {

varkel_sockaddr peer(const char* text, int port = 40000) {
    varkel_sockaddr a;
    EXPECT_TRUE(a.from_ip_string(text)) << text;
    a.assign_port(port);
    return a;
}

// The fake resolver, a daemon's identity, an empty configuration and a log
// of the security messages.
class IpVerifyTest : public LoggedTest {
protected:
    // Many expectations are about log lines, not answers, so the security messages must be
    // written; IpVerifyCacheBound overrides this to do without them.
    const char* extra_flags() const override { return "D_SECURITY:2"; }
    // The resolver and the identity are in place before a test body constructs its IpVerify, so
    // the lists are read as a MALVEK daemon and names are looked up in the maps below.
    void SetUp() override {
        LoggedTest::SetUp();
        resolver_.install();
        set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
    }
    void TearDown() override {
        FakeResolver::uninstall();
        LoggedTest::TearDown();
    }

    // The decision with its reason, as "1: allow reason" or "0: deny reason".
    std::string check(IpVerify& v, PermissionLevel level, const char* address, const char* user = nullptr,
                      const char* session = nullptr) {
        std::string allow, deny;
        // Both reason strings start empty and both are handed over, so a grant can be checked for
        // leaving the denial reason untouched. The leading digit keeps answer and reason together
        // in one comparison.
        int granted = v.Verify(level, peer(address), user, &allow, &deny, session);
        if (granted) {
            EXPECT_EQ(deny, "");
            return "1: " + allow;
        }
        return "0: " + deny;
    }

    // Tests fill forward (name to addresses) and reverse (address to name) separately. A peer
    // counts under its name only if the two agree, so a test that wants a named peer must set
    // both; asked records the names looked up.
    FakeResolver resolver_;
};

// With no keys at all, a level is open unless it is CONFIG, which is closed. The wording of the
// reason tells an open level from a matched list, and that is how the second half sees whether a
// value was taken as a list.
TEST_F(IpVerifyTest, NothingConfiguredOpensEveryLevelButConfig) {
    IpVerify v;
    EXPECT_EQ(check(v, ALLOW, "10.1.1.1"), "1: ");
    EXPECT_EQ(check(v, READ, "10.1.1.1"), "1: READ authorization policy allows access by anyone");
    EXPECT_EQ(check(v, ADMINISTRATOR, "::1", "joe"), "1: ADMINISTRATOR authorization policy allows access by anyone");
    EXPECT_EQ(check(v, CONFIG_PERM, "10.1.1.1"), "0: CONFIG authorization policy denies all access");
    EXPECT_TRUE(logged("ipverify: DAEMON optimized to allow anyone\n"));
    EXPECT_TRUE(logged("ipverify: CONFIG optimized to deny everyone\n"));
    // ALLOW is granted with an empty reason and without any policy being set up for it, so no such
    // line may appear.
    EXPECT_FALSE(logged("ipverify: ALLOW optimized"));
    // "*" alone is no list, except for CONFIG.
    param_table_set("ALLOW_READ", "*");
    param_table_set("ALLOW_CONFIG", "*/*");
    // The verifier has already read its lists, so the reload is what makes the two changed keys
    // count and drops the answers given above.
    v.markForReload();
    EXPECT_EQ(check(v, READ, "10.1.1.1"), "1: READ authorization policy allows access by anyone");
    // The reason now names the address, not anyone: for CONFIG the star entry went through
    // ordinary list matching.
    EXPECT_EQ(check(v, CONFIG_PERM, "10.1.1.1"),
              "1: CONFIG authorization policy allows IP address 10.1.1.1; "
              "identifiers used for this remote host: 10.1.1.1");
}

TEST_F(IpVerifyTest, ToolsReadOnlyTheClientLists) {
    param_table_set("ALLOW_READ", "192.168.9.9");
    param_table_set("ALLOW_CLIENT", "192.168.9.9");
    for (const char* program : {"TOOL", "SUBMIT"}) {
        set_subsystem_identity(program, SUBSYSTEM_TYPE_AUTO);
        IpVerify v;
        EXPECT_EQ(check(v, READ, "10.1.1.1"), "1: READ authorization policy allows access by anyone") << program;
        // Only the fixed first 72 characters are compared; the rest of the reason lists the peer's
        // identifiers.
        EXPECT_EQ(check(v, CLIENT_PERM, "10.1.1.1").substr(0, 72),
                  "0: CLIENT authorization policy contains no matching ALLOW entry for this")
            << program;
    }
    // The identity changes before a new verifier is made, and the daemon then does read
    // ALLOW_READ: its reason names the address where the tools said anyone.
    set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
    IpVerify daemon;
    EXPECT_EQ(check(daemon, READ, "192.168.9.9"),
              "1: READ authorization policy allows IP address 192.168.9.9; "
              "identifiers used for this remote host: 192.168.9.9");
    EXPECT_TRUE(logged("IPVERIFY: allow READ: 192.168.9.9 (from config value ALLOW_READ)\n"));
}

TEST_F(IpVerifyTest, DenyListOnly) {
    param_table_set("ALLOW_WRITE", "*");
    param_table_set("DENY_WRITE", "10.0.0.0/8");
    IpVerify v;
    EXPECT_EQ(check(v, WRITE, "192.168.1.1"),
              "1: WRITE authorization policy does not deny, so allowing; "
              "identifiers used for this remote host: 192.168.1.1");
    // A check without a user appears in the log as user *.
    EXPECT_TRUE(logged("IPVERIFY: * at <192.168.1.1:40000> not matched to deny list, so allowing.\n"));
    EXPECT_EQ(check(v, WRITE, "10.1.1.1"), "0: WRITE authorization policy denies IP address 10.1.1.1");
    // The same question asked twice gives the short cached reason, so a test that wants the full
    // text must ask about a peer, user or level not yet decided.
    EXPECT_EQ(check(v, WRITE, "10.1.1.1"), "0: cached result for WRITE; see first case for the full reason");
}

// The peer is absent from READ's own list and gets READ only because WRITE, which implies it,
// lists its address. The peer's name joins the identifiers because its reverse and forward entries
// agree.
TEST_F(IpVerifyTest, ReadGrantedThroughWriteIsCachedForBoth) {
    resolver_.forward["other.example.net"] = {"172.16.0.9"};
    resolver_.forward["peer.example.net"] = {"192.168.1.5"};
    resolver_.reverse["192.168.1.5"] = "peer.example.net";
    param_table_set("ALLOW_READ", "other.example.net");
    param_table_set("ALLOW_WRITE", "192.168.1.5");
    IpVerify v;
    EXPECT_EQ(check(v, READ, "192.168.1.5", "joe@example.net"),
              "1: READ is implied by WRITE; WRITE authorization policy allows IP address 192.168.1.5; "
              "identifiers used for this remote host: 192.168.1.5,peer.example.net");
    EXPECT_TRUE(
        logged("IPVERIFY: allowing joe@example.net at <192.168.1.5:40000> for READ because WRITE is "
               "allowed\n"));
    uint64_t mask = 0;
    ASSERT_TRUE(v.cachedMask(peer("192.168.1.5"), "joe@example.net", mask));
    // The whole mask is compared: the grant is stored for the level asked and for the level that
    // carried it, and for no others.
    EXPECT_EQ(mask, allow_bit(READ) | allow_bit(WRITE));
    EXPECT_EQ(check(v, READ, "192.168.1.5", "joe@example.net"),
              "1: cached result for READ; see first case for the full reason");
    EXPECT_EQ(check(v, WRITE, "192.168.1.5", "joe@example.net"),
              "1: cached result for WRITE; see first case for the full reason");
    // The listed name resolved when the lists were read: its address is a key.
    EXPECT_EQ(check(v, READ, "172.16.0.9"),
              "1: READ authorization policy allows IP address 172.16.0.9; "
              "identifiers used for this remote host: 172.16.0.9");
    EXPECT_TRUE(logged("Adding to resolved authorization table: joe@example.net/192.168.1.5: READ,WRITE\n"));
}

// The address is on the allow list and the name on the deny list, and the deny wins. The pattern's
// capitals also show that host names are compared without regard to case.
TEST_F(IpVerifyTest, DenyByNameBeatsAllowByAddress) {
    resolver_.reverse["192.168.1.5"] = "host3.bad.example.net";
    resolver_.forward["host3.bad.example.net"] = {"192.168.1.5"};
    param_table_set("DENY_READ", "*.BAD.example.net");
    param_table_set("ALLOW_READ", "192.168.1.5");
    IpVerify v;
    EXPECT_EQ(check(v, READ, "192.168.1.5"), "0: READ authorization policy denies hostname host3.bad.example.net");
    // Both matches are logged, which shows that the refusal came from the deny entry and not from
    // a failed allow match.
    EXPECT_TRUE(logged("IPVERIFY: matched user * from 192.168.1.5 to allow list\n"));
    EXPECT_TRUE(logged("IPVERIFY: matched user * from *.BAD.example.net to deny list\n"));
    // A reverse name whose forward lookup does not hold the address is no name.
    resolver_.reverse["192.168.1.6"] = "host4.bad.example.net";
    resolver_.forward["host4.bad.example.net"] = {"192.168.77.77"};
    param_table_set("ALLOW_READ", "192.168.1.0/24");
    v.markForReload();
    EXPECT_EQ(check(v, READ, "192.168.1.6"),
              "1: READ authorization policy allows IP address 192.168.1.6; "
              "identifiers used for this remote host: 192.168.1.6");
}

// Commas and blanks both separate entries, and the values of ALLOW_WRITE and HOSTALLOW_WRITE are
// joined into one list. The checks below pair users with hosts to show that each entry ties its
// user to its own host.
TEST_F(IpVerifyTest, EntrySyntaxAndItsWarnings) {
    resolver_.forward["node7.example.net"] = {"192.168.1.7"};
    param_table_set("ALLOW_WRITE", "joe/node7.example.net, ann@example.net/10.0.0.0/8 172.16.0.0/12");
    param_table_set("HOSTALLOW_WRITE", "<192.168.3.3:9618>");
    // Closes ADMINISTRATOR (and, through WRITE's list, DAEMON), which would
    // otherwise grant WRITE to anyone by implication.
    param_table_set("ALLOW_DEFAULT", "192.168.200.200");
    IpVerify v;
    // JOE passes on the entry for joe, so users are matched without regard to case; the address
    // matches because node7 was resolved to it when the list was read.
    EXPECT_EQ(check(v, WRITE, "192.168.1.7", "JOE").substr(0, 59),
              "1: WRITE authorization policy allows IP address 192.168.1.7");
    EXPECT_EQ(check(v, WRITE, "192.168.1.7", "ann@example.net").substr(0, 40),
              "0: WRITE authorization policy contains n");
    EXPECT_EQ(check(v, WRITE, "10.2.3.4", "ann@example.net").substr(0, 56),
              "1: WRITE authorization policy allows IP address 10.2.3.4");
    EXPECT_EQ(check(v, WRITE, "10.2.3.4", "joe").substr(0, 40), "0: WRITE authorization policy contains n");
    EXPECT_EQ(check(v, WRITE, "172.16.5.5", "anyone").substr(0, 58),
              "1: WRITE authorization policy allows IP address 172.16.5.5");
    EXPECT_TRUE(logged("IPVERIFY: warning, strange entry joe/node7.example.net\n"));
    EXPECT_TRUE(
        logged("IPVERIFY: allow WRITE: joe/node7.example.net, ann@example.net/10.0.0.0/8 172.16.0.0/12,"
               "<192.168.3.3:9618> (from config value ALLOW_WRITE,HOSTALLOW_WRITE)\n"));
    EXPECT_TRUE(logged("WARNING: Not attempting to resolve '<192.168.3.3:9618>' from the security list"));
    // Resolved when read, once for each of the five levels the list answers
    // for (WRITE, and DAEMON and the ADVERTISE_ levels through it), never
    // while checking.
    EXPECT_EQ(resolver_.asked, std::vector<std::string>(5, "node7.example.net"));

    v.printAuthTable(D_SECURITY);
    EXPECT_TRUE(
        logged("allow WRITE:  joe/node7.example.net joe/192.168.1.7 ann@example.net/10.0.0.0/8 "
               "*/172.16.0.0/12 */<192.168.3.3:9618>\n"));
    EXPECT_TRUE(logged("Authorizations yet to be resolved:\n"));
    // The cached row keeps the user as the caller spelled it, not as the list does.
    EXPECT_TRUE(logged("JOE/192.168.1.7: WRITE\n"));
    // The implying levels checked on the way are cached too.
    EXPECT_TRUE(logged("joe/10.2.3.4: DENY_WRITE,DENY_ADMINISTRATOR,DENY_DAEMON\n"));
}

// The settings docs/security.md documents, as (host, level, answer): a level
// left open only because nothing configured it admits anyone to itself but
// never carries a level that the configuration closed.
TEST_F(IpVerifyTest, DocumentedSettingsAnswerAsDocumented) {
    resolver_.forward["node1.example.net"] = {"192.168.7.7"};
    resolver_.reverse["192.168.7.7"] = "node1.example.net";
    struct Case {
        const char* address;
        PermissionLevel level;
        int granted;
    };
    struct Setting {
        const char* name;
        std::map<std::string, const char*> keys;
        std::vector<Case> cases;
    };
    const char* const central = "192.168.50.1";
    const char* const writer = "10.1.2.3";
    const char* const reader = "192.168.7.7";
    // This address matches no address or name pattern used below, so it is granted only where a
    // level is open to anyone.
    const char* const stranger = "172.16.9.9";
    const std::map<std::string, const char*> minimal = {
        {"ALLOW_DEFAULT", "$(VARKEL_HOST)"}, {"ALLOW_READ", "*.example.net"}, {"ALLOW_WRITE", "10.0.0.0/8"}};
    std::map<std::string, const char*> minimal_with_host = minimal;
    minimal_with_host["VARKEL_HOST"] = central;
    std::map<std::string, const char*> only_read_and_write = {{"ALLOW_READ", reader}, {"ALLOW_WRITE", writer}};
    const Setting settings[] = {
        {"nothing configured",
         {},
         {{stranger, READ, 1},
          {stranger, WRITE, 1},
          {stranger, ADMINISTRATOR, 1},
          {stranger, DAEMON, 1},
          {stranger, NEGOTIATOR, 1},
          {stranger, CONFIG_PERM, 0}}},
        {"minimal closed setting, VARKEL_HOST set",
         minimal_with_host,
         {{stranger, READ, 0},
          {stranger, WRITE, 0},
          {stranger, ADMINISTRATOR, 0},
          {stranger, DAEMON, 0},
          {stranger, NEGOTIATOR, 0},
          {stranger, CONFIG_PERM, 0},
          {reader, READ, 1},
          {reader, WRITE, 0},
          {writer, WRITE, 1},
          {writer, READ, 1},
          {writer, DAEMON, 1},
          {writer, ADMINISTRATOR, 0},
          {central, ADMINISTRATOR, 1},
          {central, WRITE, 1},
          {central, READ, 1},
          {central, CONFIG_PERM, 1}}},
        // ALLOW_DEFAULT is present but expands to nothing: ADMINISTRATOR and
        // the levels reading only ALLOW_DEFAULT admit nobody by their lists.
        {"minimal closed setting, VARKEL_HOST unset",
         minimal,
         {{stranger, READ, 0},
          {stranger, WRITE, 0},
          {stranger, DAEMON, 0},
          {stranger, ADMINISTRATOR, 0},
          {stranger, NEGOTIATOR, 0},
          {stranger, OWNER, 0},
          {stranger, CONFIG_PERM, 0},
          {reader, READ, 1},
          {reader, WRITE, 0},
          {reader, NEGOTIATOR, 0},
          {writer, WRITE, 1},
          {writer, READ, 1},
          {writer, DAEMON, 1},
          {writer, ADMINISTRATOR, 0}}},
        // A level's own key written to expand to nothing closes that level
        // only; an empty value is no value, as everywhere in the
        // configuration, and the built-in ALLOW_ADMINISTRATOR that expands to
        // nothing configures nothing.
        {"ALLOW_NEGOTIATOR expanding to nothing",
         {{"ALLOW_NEGOTIATOR", "$(NO_SUCH_KEY)"}, {"ALLOW_READ", ""}},
         {{stranger, NEGOTIATOR, 0}, {stranger, READ, 1}, {stranger, ADMINISTRATOR, 1}, {stranger, WRITE, 1}}},
        {"ALLOW_READ and ALLOW_WRITE only",
         only_read_and_write,
         {{stranger, READ, 0},
          {stranger, WRITE, 0},
          {stranger, ADMINISTRATOR, 1},
          {reader, READ, 1},
          {reader, WRITE, 0},
          {writer, READ, 1},
          {writer, WRITE, 1}}},
        // An explicit "*" opens ADMINISTRATOR on purpose, and with it WRITE.
        {"ALLOW_ADMINISTRATOR = *",
         {{"ALLOW_ADMINISTRATOR", "*"}, {"ALLOW_WRITE", writer}},
         {{stranger, WRITE, 1}, {stranger, READ, 1}, {writer, WRITE, 1}}},
        {"DENY_WRITE alone",
         {{"DENY_WRITE", stranger}},
         {{stranger, WRITE, 0}, {stranger, READ, 1}, {writer, WRITE, 1}}},
    };
    for (const Setting& setting : settings) {
        // Keys of one setting must not reach the next. Clearing also empties the log setting,
        // which is why it is written again before the setting's own keys.
        param_table_clear();
        param_table_set("TOOL_DEBUG", extra_flags());
        for (const auto& key : setting.keys) param_table_set(key.first.c_str(), key.second);
        // A new verifier for each setting starts without lists or decisions from the one before.
        IpVerify v;
        for (const Case& c : setting.cases) {
            EXPECT_EQ(v.Verify(c.level, peer(c.address)), c.granted)
                << setting.name << ": " << c.address << " at " << PermissionLevelString(c.level);
        }
    }
}

// Reading the lists logs once which levels admit anyone, and says so when
// none does.
TEST_F(IpVerifyTest, LevelsOpenToAnyoneAreLoggedOncePerReading) {
    const std::string none = "IPVERIFY: no permission level is open to anyone\n";
    const std::string some = "IPVERIFY: permission levels open to anyone: ";
    IpVerify v;
    v.Verify(READ, peer("10.1.1.1"));
    // The second check asks for another level but must not cause another reading, or the message
    // would appear twice.
    v.Verify(WRITE, peer("10.1.1.1"));
    // CONFIG is missing from the list because it is closed when nothing configures it.
    const std::string all = some +
                            "READ, WRITE, NEGOTIATOR, ADMINISTRATOR, OWNER, DAEMON, SOAP, CLIENT, ADVERTISE_MALVEK, "
                            "ADVERTISE_TOVRIN, ADVERTISE_MASTER\n";
    EXPECT_TRUE(logged(all)) << log_text();
    // Equal first and last positions mean a single occurrence. They would also be equal if the
    // text were absent, so the check before this one is needed too.
    EXPECT_EQ(log_text().find(some), log_text().rfind(some)) << "logged once per reading";

    // VARKEL_HOST is not set in this test, so the value expands to nothing and closes the levels
    // that rely on ALLOW_DEFAULT, while READ and WRITE get lists of their own.
    param_table_set("ALLOW_DEFAULT", "$(VARKEL_HOST)");
    param_table_set("ALLOW_READ", "*.example.net");
    param_table_set("ALLOW_WRITE", "10.0.0.0/8");
    v.markForReload();
    v.Verify(READ, peer("10.1.1.1"));
    EXPECT_TRUE(logged(none)) << log_text();

    param_table_set("ALLOW_READ", "*");
    v.markForReload();
    v.Verify(READ, peer("10.1.1.1"));
    // The newline straight after READ matters: the first reading's message also begins with READ
    // but goes on with a comma, so it cannot satisfy this check.
    EXPECT_TRUE(logged(some + "READ\n")) << log_text();
}

TEST_F(IpVerifyTest, UnlistedAdministratorIsRefusedThenRefusedFromTheCache) {
    param_table_set("ALLOW_ADMINISTRATOR", "192.168.1.1");
    IpVerify v;
    EXPECT_EQ(check(v, ADMINISTRATOR, "10.9.9.9"),
              "0: ADMINISTRATOR authorization policy contains no matching ALLOW entry for this request; "
              "identifiers used for this host: 10.9.9.9, hostname size = 0, original ip address = 10.9.9.9");
    EXPECT_EQ(check(v, ADMINISTRATOR, "10.9.9.9"),
              "0: cached result for ADMINISTRATOR; see first case for the full reason");
    uint64_t mask = 0;
    ASSERT_TRUE(v.cachedMask(peer("10.9.9.9"), nullptr, mask));
    // A refusal is stored as a bit of its own, which keeps a refused level apart from one not
    // decided yet.
    EXPECT_EQ(mask, deny_bit(ADMINISTRATOR));
    // Reloading forgets the decision and reads the lists again.
    param_table_set("ALLOW_ADMINISTRATOR", "10.9.9.9");
    v.markForReload();
    EXPECT_EQ(check(v, ADMINISTRATOR, "10.9.9.9").substr(0, 64),
              "1: ADMINISTRATOR authorization policy allows IP address 10.9.9.9");
}

// The deny list covers everyone, so any grant here can only come from the opening. Openings are
// counted: two are made and one is given back, which leaves one in force during the checks.
TEST_F(IpVerifyTest, ReservedOpeningsBelongToTheirSession) {
    param_table_set("DENY_DEFAULT", "*");
    IpVerify v;
    const char* parent = kPresetParentIdentity;
    EXPECT_TRUE(v.PunchHole(DAEMON, parent, "session-1"));
    EXPECT_TRUE(v.PunchHole(DAEMON, parent, "session-1"));
    EXPECT_TRUE(v.FillHole(DAEMON, parent, "session-1"));
    // An opening at DAEMON also holds at WRITE and READ, the levels it implies.
    for (PermissionLevel level : {DAEMON, WRITE, READ}) {
        EXPECT_EQ(check(v, level, "10.1.1.1", parent, "session-1"),
                  std::string("1: ") + PermissionLevelString(level) +
                      " authorization has been made automatic for varkel@parent");
    }
    // A peer that only claims the name, or holds another session, gets
    // nothing from the opening; the configured deny refuses it and everyone
    // else.
    EXPECT_EQ(check(v, DAEMON, "10.1.1.1", parent), "0: DAEMON authorization policy denies IP address 10.1.1.1");
    // Each refusal uses an address and user not yet decided, because a repeated one would give the
    // short cached reason and hide the real one.
    EXPECT_EQ(check(v, DAEMON, "10.1.1.2", parent, "session-2"),
              "0: DAEMON authorization policy denies IP address 10.1.1.2");
    EXPECT_EQ(check(v, WRITE, "10.1.1.3", "joe", "session-1"),
              "0: WRITE authorization policy denies IP address 10.1.1.3");
    // A failed call must leave the count alone: neither the wrong session nor a level without an
    // opening may use up the remaining one, which the next call still finds.
    EXPECT_FALSE(v.FillHole(DAEMON, parent, "session-2"));
    EXPECT_FALSE(v.FillHole(ADMINISTRATOR, parent, "session-1"));

    EXPECT_TRUE(v.FillHole(DAEMON, parent, "session-1"));
    // The count reached zero with the call before, so there is nothing left to give back.
    EXPECT_FALSE(v.FillHole(DAEMON, parent, "session-1"));
    // This level, peer, user and session were granted in the loop above. The refusal shows that
    // such a grant does not outlive its opening through the cache.
    EXPECT_EQ(check(v, READ, "10.1.1.1", parent, "session-1"),
              "0: READ authorization policy denies IP address 10.1.1.1");
    EXPECT_TRUE(logged("IpVerify::PunchHole: opened DAEMON level to varkel@parent\n"));
    EXPECT_TRUE(logged("IpVerify::PunchHole: open count at level READ for varkel@parent now 2\n"));
    EXPECT_TRUE(logged("IpVerify::FillHole: open count at level WRITE for varkel@parent now 1\n"));
    EXPECT_TRUE(logged("IpVerify::FillHole: removed READ-level opening for varkel@parent\n"));
}

TEST_F(IpVerifyTest, OrdinaryOpeningsAndReloads) {
    param_table_set("DENY_DEFAULT", "*");
    IpVerify v;
    v.PunchHole(WRITE, "10.1.1.1");
    v.PunchHole(READ, "ann/10.1.1.2");
    EXPECT_EQ(check(v, READ, "10.1.1.1", "anyone"), "1: READ authorization has been made automatic for 10.1.1.1");
    EXPECT_EQ(check(v, WRITE, "10.1.1.1"), "1: WRITE authorization has been made automatic for 10.1.1.1");
    EXPECT_EQ(check(v, DAEMON, "10.1.1.1").substr(0, 33), "0: DAEMON authorization policy de");
    EXPECT_EQ(check(v, READ, "10.1.1.2", "ann"), "1: READ authorization has been made automatic for ann/10.1.1.2");
    EXPECT_EQ(check(v, READ, "10.1.1.3", "ann").substr(0, 31), "0: READ authorization policy de");
    // Openings survive a reload.
    v.markForReload();
    EXPECT_EQ(check(v, READ, "10.1.1.1"), "1: READ authorization has been made automatic for 10.1.1.1");
}

using IpVerifyDeathTest = IpVerifyTest;

// LAST_PERM lies one past the real levels. The process is expected to end with status 4, not to
// return a refusal.
TEST_F(IpVerifyDeathTest, UnknownLevelIsAnInternalError) {
    IpVerify v;
    // The report goes to the configured log.
    EXPECT_EXIT(v.Verify(LAST_PERM, peer("10.1.1.1")), ::testing::ExitedWithCode(4), "");
    // The call ran in the death test's child process, so the message is found here only because
    // the child writes to the same log that the parent reads.
    EXPECT_TRUE(logged("IpVerify::Verify: called with unknown permission 14"));
}

// A log without security messages: a million distinct peers through one
// verifier.
class IpVerifyCacheBound : public IpVerifyTest {
protected:
    // Otherwise the million checks below would each write security messages.
    const char* extra_flags() const override { return "D_ALWAYS"; }
};

TEST_F(IpVerifyCacheBound, AMillionPeersKeepTheCacheAtItsBound) {
    param_table_set("ALLOW_ADMINISTRATOR", "10.0.0.0/9");
    IpVerify v;
    auto address = [](int i) {
        in_addr a;
        a.s_addr = htonl((10u << 24) | static_cast<uint32_t>(i * 16 + 1));
        return varkel_sockaddr(a, 0);
    };
    auto expected = [&address](int i) {
        // Bit 23 is the last one the /9 prefix fixes, so a zero there means allowed. It turns to
        // one at offset 8388608, that is from peer 524288 on, so the run has long stretches of
        // both answers.
        return (ntohl(address(i).as_sockaddr_in().sin_addr.s_addr) >> 23 & 1) == 0 ? 1 : 0;
    };
    const int kPeers = 1000000;
    // Wrong answers are counted and checked once, so that a fault does not print up to a million
    // failures.
    int mismatches = 0;
    for (int i = 0; i < kPeers; ++i) {
        // Odd peers have a user and even ones none, so both kinds of cache key are exercised.
        const char* user = (i & 1) ? "joe" : nullptr;
        if (v.Verify(ADMINISTRATOR, address(i), user) != expected(i)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    // Equality, not just an upper bound: the cache is filled up to its limit and then held there.
    EXPECT_EQ(v.cachedDecisions(), IpVerify::kDefaultCacheLimit);
    // Dropped pairs are worked out again, kept ones come from the cache;
    // the decisions are those of the first pass either way.
    for (int i : {0, 1, 2, kPeers / 2, kPeers - 2, kPeers - 1}) {
        std::string allow, deny;
        const char* user = (i & 1) ? "joe" : nullptr;
        EXPECT_EQ(v.Verify(ADMINISTRATOR, address(i), user, &allow, &deny), expected(i)) << i;
        // One of the two strings is empty, so joining them finds the cached wording for grants and
        // refusals alike.
        bool cached = (allow + deny).rfind("cached result", 0) == 0;
        // Only the last two peers are expected from the cache. They are also asked last, so they
        // must survive the four older peers being stored again before them.
        EXPECT_EQ(cached, i >= kPeers - 2) << i;
    }
    // Storing the dropped pairs again must push others out and not let the cache grow.
    EXPECT_EQ(v.cachedDecisions(), IpVerify::kDefaultCacheLimit);
}

}  // namespace
