// The daemon handle: locating a daemon from names, the configuration, the
// local daemon's files and the collector query (a fake resolver, a fake
// collector query, files in a temporary directory), address normalisation,
// copies, descriptions, the name helpers, and starting commands against
// scripted daemons on loopback.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers/scripted_daemon.h"
#include "platform/identity.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/net/fake_resolver.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Stands for the local machine's full name; handles located through local files report it as their
// host.
constexpr const char* kThisHost = "submit.example";

MyString this_host() { return MyString(kThisHost); }

// The pool's collectors as far as location sees them: the records they
// hold, filtered by the constraint the handle sends, and the last query.
struct FakeCollectors {
    std::vector<compat_lodax::Lodax> records;
    std::vector<DaemonLocationQuery> asked;
    // One entry per query, empty if the handle sent no constraint; its size therefore tells how
    // often the collectors were asked.
    std::vector<std::string> constraints;

    // Plays the collector's part: it evaluates the handle's constraint against each record and
    // appends the matches in the order of `records`. The 0 it returns means the query worked, even
    // if nothing matched.
    int query(const DaemonLocationQuery& q, std::vector<compat_lodax::Lodax>& out, ErrorStack&) {
        asked.push_back(q);
        constraints.push_back(q.constraint);
        for (const compat_lodax::Lodax& record : records) {
            // The constraint is added to a copy, so the record handed back does not contain the
            // extra LocateMatch attribute.
            compat_lodax::Lodax candidate(record);
            // Stays 1 for an empty constraint, so such a query returns all the records.
            int match = 1;
            if (!q.constraint.empty()) {
                // Storing the constraint as an expression lets its names refer to the record's own
                // attributes: Machine == "exec.example" is true for the slot1 record and false for
                // the other three in LocationTable. Text that does not parse fails the test here.
                EXPECT_TRUE(candidate.AssignExprText("LocateMatch", q.constraint.c_str())) << q.constraint;
                // A constraint that has no truth value for this record, for example because an
                // attribute is missing, counts as no match.
                if (!candidate.EvaluateBool("LocateMatch", nullptr, match)) match = 0;
            }
            if (match) out.push_back(record);
        }
        return 0;
    }
};

compat_lodax::Lodax daemon_record(const char* name, const char* address, const char* machine) {
    compat_lodax::Lodax record;
    record.AssignValue("Name", name);
    record.AssignValue("MyAddress", address);
    record.AssignValue("Machine", machine);
    record.AssignValue("VarkelVersion", "$VarkelVersion: 8.8.9 x $");
    record.AssignValue("VarkelPlatform", "$VarkelPlatform: P $");
    return record;
}

// Text form of a record as a daemon leaves it on disk: one attribute per line, strings in quotes,
// closed by a line of three dots. The arguments are inserted as they are, so they must not contain
// quotes or backslashes.
std::string record_file_text(const char* name, const char* address, const char* machine) {
    return std::string("Name = \"") + name + "\"\nMyAddress = \"" + address + "\"\nMachine = \"" + machine +
           "\"\nVarkelVersion = \"$VarkelVersion: 8.8.9 file $\"\nVarkelPlatform = \"$VarkelPlatform: F $\"\n...\n";
}

// Replaces process-wide hooks, the identity and the security state for each test. TearDown() has
// to restore them all, or later tests in the same process would resolve names and query collectors
// through a fixture that is gone.
class DaemonHandleTest : public LoggedTest {
protected:
    // LocationTable also calls this, to put the debug setting back after it clears the parameter
    // table.
    const char* extra_flags() const override { return "D_HOSTNAME D_COMMAND D_FULLDEBUG"; }
    void SetUp() override {
        LoggedTest::SetUp();
        resolver_.install();
        // The hook setters return the provider they replace, which is kept for TearDown().
        previous_host_ = set_full_hostname_hook(this_host);
        // The arguments are the name asked for, the full name it resolves to and the address.
        // "exec" below is thus a short name for exec.example.
        resolver_.add("sched.example", "sched.example", "10.1.1.5");
        resolver_.add("cm.example", "cm.example", "10.0.0.9");
        resolver_.add("exec.example", "exec.example", "10.6.6.6");
        resolver_.add("exec", "exec.example", "10.6.6.6");
        resolver_.add(kThisHost, kThisHost, "10.9.9.9");
        // The lambda captures `this`, so the hook must not stay installed longer than the fixture
        // lives.
        previous_query_ =
            set_daemon_collector_query_hook([this](const DaemonLocationQuery& q, std::vector<compat_lodax::Lodax>& out,
                                                   ErrorStack& errors) { return collectors_.query(q, out, errors); });
        // An ordinary user: the local system account reads the superuser
        // address files.
        platform::set_process_identity({"alice", "HOST", "S-1-5-21-0-0-0-1500"});
        use_loopback_for_connects();
        SecMan::resetProcessStateForTests();
        // CLAIMTOBE takes the stated user name without credentials, which lets the command tests
        // authenticate to a scripted daemon as alice.
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
    }
    void TearDown() override {
        set_daemon_collector_query_hook(previous_query_);
        set_full_hostname_hook(previous_host_);
        FakeResolver::uninstall();
        platform::reset_process_identity();
        // Each Daemon constructor sets the multiplier for all streams in the process, so a value
        // set by one test would otherwise stretch the timeouts of the next.
        Daemon::resetTimeoutMultiplier();
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }
    void set(const char* name, const std::string& value) { param_table_set(name, value.c_str()); }

    FakeResolver resolver_;
    FakeCollectors collectors_;
    FullHostnameProvider previous_host_ = nullptr;
    DaemonCollectorQuery previous_query_;
};

// Gives a missing text a printable form, so that a row expecting an error fails with "(null)"
// shown as the actual value.
const char* nz(const char* text) { return text ? text : "(null)"; }

// Follows the ways to an address in their order: a port in the name is used directly, then come
// the local daemon's files, and the collectors are asked last. Each row checks both the result
// and, through the constraint, whether the search got as far as a query.
TEST_F(DaemonHandleTest, LocationTable) {
    // Four records, so that a constraint matching too much is noticed: the first one is returned
    // for an empty constraint, and the quoted name of the last one is found only if its quotes are
    // escaped.
    collectors_.records = {
        daemon_record("slot1@exec.example", "<10.6.6.1:9001>", "exec.example"),
        daemon_record("other@exec.example", "<10.6.6.2:9002>", "other.example"),
        daemon_record("neg.example", "<10.7.7.7:9003>", "neg.example"),
        daemon_record("x\" || true || \"@evil.example", "<10.8.8.8:9004>", "evil.example"),
    };
    const std::string address_file = path("address");
    const std::string record_file = path("record");
    const struct Row {
        const char* what;
        daemon_t kind;
        const char* name;
        // Parameters for this row alone; the table is cleared before they are set.
        std::vector<std::pair<const char*, std::string>> settings;
        const char* address_text;  // null: no address file
        std::string record_text;   // empty: no record file
        // Null means that locate() must fail.
        const char* addr;
        // Taken from the name, from COLLECTOR_PORT, or 9618 for a collector without either. It is
        // -1 if no port was learned, yet 1234 for the unknown host, whose port was in the name.
        int port;
        // Can be known without an address: the last row finds no daemon but still takes
        // evil.example from after the '@'. It is null for the IP literal, which the resolver has
        // no name for.
        const char* full_host;
        const char* located_name;
        // Not implied by a missing name: the negotiator row gives none, is found by a query and is
        // not local. Nor does reading a local file suffice, as the row with port 0 shows.
        bool local;
        // 1 when the address was found and 8 when location failed.
        int code;
        const char* error;
        // A malvek name with '@' is looked up by Name, a plain host by Machine after completion,
        // so "exec" asks for "exec.example". Quotes inside a name are escaped with a backslash,
        // which keeps the whole name one string; the last row would otherwise match every record.
        const char* constraint;  // null: no collector query
    } rows[] = {
        {"name with port",
         DAEMON_TOVRIN,
         "sched.example:9999",
         {},
         nullptr,
         "",
         "<10.1.1.5:9999>",
         9999,
         "sched.example",
         "sched.example:9999",
         false,
         1,
         nullptr,
         nullptr},
        {"IP literal",
         DAEMON_TOVRIN,
         "10.2.2.2:7000",
         {},
         nullptr,
         "",
         "<10.2.2.2:7000>",
         7000,
         nullptr,
         "10.2.2.2:7000",
         false,
         1,
         nullptr,
         nullptr},
        {"unknown host",
         DAEMON_TOVRIN,
         "nohost.example:1234",
         {},
         nullptr,
         "",
         nullptr,
         1234,
         nullptr,
         "nohost.example:1234",
         false,
         8,
         "unknown host nohost.example",
         nullptr},
        {"collector without port",
         DAEMON_COLLECTOR,
         "cm.example",
         {},
         nullptr,
         "",
         "<10.0.0.9:9618>",
         9618,
         "cm.example",
         "cm.example",
         false,
         1,
         nullptr,
         nullptr},
        {"configured collector port",
         DAEMON_COLLECTOR,
         nullptr,
         {{"COLLECTOR_HOST", "cm.example"}, {"COLLECTOR_PORT", "9700"}},
         nullptr,
         "",
         "<10.0.0.9:9700>",
         9700,
         "cm.example",
         "cm.example",
         true,
         1,
         nullptr,
         nullptr},
        {"port 0 with address file",
         DAEMON_COLLECTOR,
         "cm.example:0",
         {{"COLLECTOR_ADDRESS_FILE", address_file}},
         "<10.3.3.3:5555>\n",
         "",
         "<10.3.3.3:5555>",
         5555,
         kThisHost,
         kThisHost,
         false,
         1,
         nullptr,
         nullptr},
        {"record file before address file",
         DAEMON_TOVRIN,
         nullptr,
         {{"TOVRIN_ADDRESS_FILE", address_file}, {"TOVRIN_DAEMON_AD_FILE", record_file}},
         "<10.5.5.5:5555>\n",
         record_file_text("tovrin@submit.example", "<10.4.4.4:4444>", kThisHost),
         "<10.4.4.4:4444>",
         4444,
         kThisHost,
         "tovrin@submit.example",
         true,
         1,
         nullptr,
         nullptr},
        {"address file wins under USE_SUPER_PORT",
         DAEMON_TOVRIN,
         nullptr,
         {{"TOVRIN_SUPER_ADDRESS_FILE", address_file},
          {"TOVRIN_DAEMON_AD_FILE", record_file},
          {"USE_SUPER_PORT", "true"}},
         "<10.5.5.5:5555>\n",
         record_file_text("tovrin@submit.example", "<10.4.4.4:4444>", kThisHost),
         "<10.5.5.5:5555>",
         5555,
         kThisHost,
         "tovrin@submit.example",
         true,
         1,
         nullptr,
         nullptr},
        {"missing superuser file leaves the address file",
         DAEMON_TOVRIN,
         nullptr,
         {{"TOVRIN_ADDRESS_FILE", address_file},
          {"TOVRIN_SUPER_ADDRESS_FILE", path("no-superuser-file")},
          {"USE_SUPER_PORT", "true"}},
         "<10.5.5.5:5555>\n",
         "",
         "<10.5.5.5:5555>",
         5555,
         kThisHost,
         kThisHost,
         true,
         1,
         nullptr,
         nullptr},
        {"invalid first line",
         DAEMON_TOVRIN,
         nullptr,
         {{"TOVRIN_ADDRESS_FILE", address_file}},
         "not a contact\nVER\nPLAT\n",
         "",
         nullptr,
         -1,
         kThisHost,
         kThisHost,
         true,
         8,
         "Can't find address for tovrin submit.example",
         "Name == \"submit.example\""},
        {"malvek with '@' by Name",
         DAEMON_MALVEK,
         "slot1@exec.example",
         {},
         nullptr,
         "",
         "<10.6.6.1:9001>",
         9001,
         "exec.example",
         "slot1@exec.example",
         false,
         1,
         nullptr,
         "Name == \"slot1@exec.example\""},
        {"plain malvek host by Machine",
         DAEMON_MALVEK,
         "exec",
         {},
         nullptr,
         "",
         "<10.6.6.1:9001>",
         9001,
         "exec.example",
         "slot1@exec.example",
         false,
         1,
         nullptr,
         "Machine == \"exec.example\""},
        {"negotiator without name",
         DAEMON_NEGOTIATOR,
         nullptr,
         {},
         nullptr,
         "",
         "<10.6.6.1:9001>",
         9001,
         "exec.example",
         "slot1@exec.example",
         false,
         1,
         nullptr,
         ""},
        {"quoted name matches only itself",
         DAEMON_TOVRIN,
         "x\" || true || \"@evil.example",
         {},
         nullptr,
         "",
         "<10.8.8.8:9004>",
         9004,
         "evil.example",
         "x\" || true || \"@evil.example",
         false,
         1,
         nullptr,
         "Name == \"x\\\" || true || \\\"@evil.example\""},
        {"injection that names nobody",
         DAEMON_TOVRIN,
         "y\" || true || \"@evil.example",
         {},
         nullptr,
         "",
         nullptr,
         -1,
         "evil.example",
         "y\" || true || \"@evil.example",
         false,
         8,
         "Can't find address for tovrin y\" || true || \"@evil.example",
         "Name == \"y\\\" || true || \\\"@evil.example\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        param_table_clear();
        // Clearing the table also removed the debug categories, so they are set again before the
        // handle logs anything.
        param_table_set("TOOL_DEBUG", extra_flags());
        for (const auto& setting : row.settings) set(setting.first, setting.second);
        // The files are shared by all the rows, so those of the row before must go; otherwise a
        // row without files would be located from them. The result is ignored, as there may be
        // nothing to remove.
        unlink(address_file.c_str());
        unlink(record_file.c_str());
        if (row.address_text) write_file(address_file, row.address_text);
        if (!row.record_text.empty()) write_file(record_file, row.record_text);
        // Emptied so that the count checked at the end belongs to this row.
        collectors_.constraints.clear();

        Daemon daemon(row.kind, row.name);
        EXPECT_EQ(daemon.locate(), row.addr != nullptr);
        // Before the host names are asked for: a failed reverse lookup
        // records an error of its own.
        EXPECT_EQ(daemon.errorCode(), row.code);
        if (row.error) {
            EXPECT_STREQ(nz(daemon.error()), row.error);
        }
        // EXPECT_STREQ treats two null pointers as equal, so rows without an address need no
        // separate branch.
        EXPECT_STREQ(daemon.addr(), row.addr);
        EXPECT_EQ(daemon.port(), row.port);
        EXPECT_STREQ(daemon.hostFullName(), row.full_host);
        EXPECT_STREQ(daemon.name(), row.located_name);
        EXPECT_EQ(daemon.isLocal(), row.local);
        if (row.constraint) {
            // Exactly one query, although the accessors above were called after locate(). The rows
            // where the search failed expect this too, so a failed query is not sent again by each
            // accessor.
            ASSERT_EQ(collectors_.constraints.size(), 1u);
            EXPECT_EQ(collectors_.constraints[0], row.constraint);
        } else {
            EXPECT_TRUE(collectors_.constraints.empty());
        }
    }
}

// An unknown host is taken as a passing failure: the same handle looks the name up again on the
// next locate() and succeeds once the resolver knows it.
TEST_F(DaemonHandleTest, LocateAgainOnlyAfterATransientFailure) {
    Daemon daemon(DAEMON_TOVRIN, "late.example:1234");
    EXPECT_FALSE(daemon.locate());
    EXPECT_STREQ(daemon.error(), "unknown host late.example");
    resolver_.add("late.example", "late.example", "10.4.3.2");
    EXPECT_TRUE(daemon.locate());
    EXPECT_STREQ(daemon.addr(), "<10.4.3.2:1234>");
    // Once located, nothing is looked up again.
    resolver_.forward.erase("late.example");
    EXPECT_TRUE(daemon.locate());
    EXPECT_STREQ(daemon.addr(), "<10.4.3.2:1234>");
}

// COLLECTOR_HOST may separate hosts by commas or blanks. The first one does not resolve and is
// skipped, so the handle starts at cm.example, moves on to sched.example and then has none left.
TEST_F(DaemonHandleTest, CollectorFailOver) {
    param_table_set("COLLECTOR_HOST", "nohost.example, cm.example sched.example");
    Daemon collector(DAEMON_COLLECTOR);
    EXPECT_STREQ(collector.addr(), "<10.0.0.9:9618>");
    // A copy has no collector list of its own to fail over with.
    Daemon copy(collector);
    EXPECT_FALSE(copy.advanceToNextCollector());
    EXPECT_TRUE(collector.advanceToNextCollector());
    EXPECT_STREQ(collector.addr(), "<10.1.1.5:9618>");
    // At the end of the list there is no wrapping round to the first host, so a caller looping on
    // this result comes to an end.
    EXPECT_FALSE(collector.advanceToNextCollector());
    // A null value unsets the parameter, which gives the "not specified" error rather than an
    // unknown host.
    param_table_set("COLLECTOR_HOST", nullptr);
    Daemon unconfigured(DAEMON_COLLECTOR);
    EXPECT_EQ(unconfigured.addr(), nullptr);
    EXPECT_FALSE(unconfigured.isConfigured());
    EXPECT_STREQ(unconfigured.error(), "COLLECTOR address or hostname not specified in config file");
}

// The lines are address, version and platform in that order. Either line ending is accepted, and
// so is a single line without one, which leaves the version and platform null.
TEST_F(DaemonHandleTest, AddressFileLines) {
    const std::string file = path("address");
    param_table_set("TOVRIN_ADDRESS_FILE", file.c_str());
    const struct {
        const char* content;
        bool found;
        const char* addr;
        const char* version;
        const char* platform;
    } cases[] = {
        {"<10.0.0.1:9618>\nV\nP\n", true, "<10.0.0.1:9618>", "V", "P"},
        {"<10.0.0.1:9618>\r\nV\r\nP\r\n", true, "<10.0.0.1:9618>", "V", "P"},
        {"<10.0.0.1:9618>", true, "<10.0.0.1:9618>", nullptr, nullptr},
        {"garbage\nV\nP\n", false, nullptr, "V", "P"},
        {"", false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(file, c.content);
        Daemon daemon(DAEMON_TOVRIN);
        // The prefix is completed to the parameter TOVRIN_ADDRESS_FILE. A bad first line makes the
        // load fail, but the version and platform after it are kept, as the "garbage" row shows.
        EXPECT_EQ(daemon.loadAddressFile("TOVRIN"), c.found);
        // addr() tries to locate a handle that has no address yet; for the rows that fail it stays
        // null because the fake collectors hold no records in this test.
        EXPECT_STREQ(daemon.addr(), c.addr);
        EXPECT_STREQ(daemon.version(), c.version);
        EXPECT_STREQ(daemon.platform(), c.platform);
    }
    unlink(file.c_str());
    Daemon absent(DAEMON_TOVRIN);
    EXPECT_FALSE(absent.loadAddressFile("TOVRIN"));
    EXPECT_TRUE(logged("Failed to open address file " + file + ": No such file or directory (errno 2)"));
}

// How an address is cut down to what this machine can use. On the same private network the private
// address replaces the public one, or, if there is none, the broker contact is dropped and the
// address is used directly. On another network the private details are removed.
TEST_F(DaemonHandleTest, AdoptAddress) {
    Sinful private_side("<1.2.3.4:100>");
    private_side.setPrivateNetwork("lab");
    private_side.setPrivateAddress("10.0.0.1:200");
    const std::string with_private = private_side.asText();
    Sinful broker_only("<1.2.3.4:100>");
    broker_only.setPrivateNetwork("lab");
    broker_only.setBrokerContact("<5.6.7.8:9>#12");
    const std::string with_broker = broker_only.asText();
    const struct {
        const char* network;  // PRIVATE_NETWORK_NAME, null: unset
        std::string given;
        std::string addr;
        // False for an address marked noUDP, and also for one with a sock part or with a broker
        // contact that was kept.
        bool udp;
    } cases[] = {
        {"lab", with_private, "<10.0.0.1:200>", true},
        {"elsewhere", with_private, "<1.2.3.4:100>", true},
        {nullptr, with_private, "<1.2.3.4:100>", true},
        {"lab", with_broker, "<1.2.3.4:100?PrivNet=lab>", true},
        {nullptr, "<1.2.3.4:100?noUDP>", "<1.2.3.4:100?noUDP>", false},
        {nullptr, "<1.2.3.4:100?sock=ep1>", "<1.2.3.4:100?sock=ep1>", false},
        {nullptr, "<1.2.3.4:100>", "<1.2.3.4:100>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        param_table_set("PRIVATE_NETWORK_NAME", c.network);
        Daemon daemon(DAEMON_ANY, c.given.c_str());
        EXPECT_EQ(daemon.addr(), c.addr);
        EXPECT_EQ(daemon.acceptsUdpCommands(), c.udp);
    }
    // With no private network configured the handle cannot count as being on "lab", so the same
    // address that lost its broker contact in the table must now keep it.
    param_table_set("PRIVATE_NETWORK_NAME", nullptr);
    Daemon brokered(DAEMON_ANY);
    brokered.adoptAddress(Sinful(with_broker.c_str()).asText());
    Sinful kept(brokered.addr());
    EXPECT_NE(kept.getBRXContact(), nullptr);
    EXPECT_FALSE(brokered.acceptsUdpCommands());

    // The alias travels in the address unless the full host name is the
    // alias or begins with it and a dot.
    resolver_.add("sched", "sched.example", "10.1.1.5");
    resolver_.add("alt.example", "sched.example", "10.1.1.5");
    // "sched" resolves to sched.example, which begins with "sched.", so no alias is added to the
    // address.
    Daemon short_name(DAEMON_TOVRIN, "sched:9999");
    EXPECT_STREQ(short_name.addr(), "<10.1.1.5:9999>");
    // alt.example resolves to sched.example, which does not begin with it, so the name asked for
    // has to be kept as the alias.
    Daemon other_name(DAEMON_TOVRIN, "alt.example:9999");
    ASSERT_NE(other_name.addr(), nullptr);
    EXPECT_STREQ(Sinful(other_name.addr()).aliasText(), "alt.example");
}

// Copy and assignment must carry over the located address, the names, the kind, the last error and
// the command label, and the copies must not change with the original.
TEST_F(DaemonHandleTest, CopiesDescriptionsAndDumps) {
    Daemon original(DAEMON_TOVRIN, "sched.example:9999");
    ASSERT_TRUE(original.locate());
    original.recordError(DR_NOT_AUTHORIZED, "go away");
    original.setCommandLabel("label");
    Daemon copy(original);
    EXPECT_STREQ(copy.addr(), "<10.1.1.5:9999>");
    EXPECT_STREQ(copy.name(), "sched.example:9999");
    EXPECT_STREQ(copy.hostFullName(), "sched.example");
    EXPECT_EQ(copy.errorCode(), DR_NOT_AUTHORIZED);
    EXPECT_STREQ(copy.error(), "go away");
    EXPECT_STREQ(copy.commandLabel(), "label");
    // Replaces the code and clears the text, so the assignment below has to copy a null text;
    // `copy` was made earlier and has "go away".
    original.recordError(DR_FAILURE, nullptr);
    Daemon assigned(DAEMON_ANY);
    assigned = original;
    EXPECT_EQ(assigned.errorCode(), DR_FAILURE);
    EXPECT_EQ(assigned.error(), nullptr);
    EXPECT_EQ(assigned.type(), DAEMON_TOVRIN);
    Daemon& same = assigned;
    // Self-assignment through a reference: an operator that dropped its own strings before copying
    // would lose the address checked below.
    assigned = same;
    EXPECT_STREQ(assigned.addr(), "<10.1.1.5:9999>");

    EXPECT_STREQ(original.describe(), "tovrin sched.example:9999");

    param_table_set("TOVRIN_ADDRESS_FILE", path("address").c_str());
    write_file(path("address"), "<10.5.5.5:5555>\n");
    Daemon local(DAEMON_TOVRIN);
    // Nothing called locate() here; describe() does it, and calls the daemon local because it came
    // from this machine's address file.
    EXPECT_STREQ(local.describe(), "local tovrin");

    Daemon nobody(DAEMON_ANY);
    EXPECT_STREQ(nobody.describe(), "unknown daemon");
    nobody.adoptAddress("<1.2.3.4:5?noUDP>");
    EXPECT_STREQ(nobody.describe(), "daemon at <1.2.3.4:5>");

    char* text = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&text, &size);
    original.dumpToFile(file);
    // The buffer and its size are valid only after the stream is closed or flushed, so this must
    // come before they are read. The buffer then belongs to the caller, who frees it.
    fclose(file);
    EXPECT_EQ(std::string(text, size),
              "Type: 3 (tovrin), Name: sched.example:9999, Addr: <10.1.1.5:9999>\n"
              "FullHost: sched.example, Host: sched, Pool: (null), Port: 9999\n"
              "IsLocal: N, IdStr: tovrin sched.example:9999, Error: (null)\n");
    free(text);
}

TEST_F(DaemonHandleTest, CallerMistakesFailLocationWithError8) {
    // For a collector the pool and the name both say which collector is meant, so two different
    // values cannot both be followed.
    Daemon conflict(DAEMON_COLLECTOR, "cm.example", "other.example");
    EXPECT_EQ(conflict.addr(), nullptr);
    EXPECT_EQ(conflict.errorCode(), DR_LOCATE_FAILED);
    EXPECT_STREQ(conflict.error(), "Daemon: pool (other.example) and name (cm.example) conflict for collector");

    compat_lodax::Lodax record = daemon_record("any", "<1.2.3.4:5>", "m.example");
    // A record can be used only with a kind that has a place in the collector. The mistake is kept
    // in the handle and shows up as a location failure, since a constructor returns nothing.
    Daemon wrong_kind(&record, DAEMON_ANY);
    EXPECT_EQ(wrong_kind.addr(), nullptr);
    EXPECT_EQ(wrong_kind.errorCode(), DR_LOCATE_FAILED);
    EXPECT_STREQ(wrong_kind.error(), "Invalid daemon_type 1 (any) in Lodax version of Daemon object");
    Daemon no_record(nullptr, DAEMON_TOVRIN);
    EXPECT_EQ(no_record.errorCode(), DR_LOCATE_FAILED);

    // This kind is accepted by the constructor and is refused only when locate() finds no way to
    // search for it.
    Daemon no_rule(DAEMON_SHADOW);
    EXPECT_FALSE(no_rule.locate());
    EXPECT_EQ(no_rule.errorCode(), DR_LOCATE_FAILED);
    EXPECT_STREQ(no_rule.error(), "Unknown daemon type (11) in Daemon::locate");

    // A record the kind knows locates the handle from the record.
    Daemon from_record(&record, DAEMON_TOVRIN);
    EXPECT_STREQ(from_record.addr(), "<1.2.3.4:5>");
    // The short name is the part of Machine before the first dot: "m.example" gives "m".
    EXPECT_STREQ(from_record.hostName(), "m");
    EXPECT_STREQ(from_record.version(), "$VarkelVersion: 8.8.9 x $");
    ASSERT_NE(from_record.daemonRecord(), nullptr);
}

TEST_F(DaemonHandleTest, NameHelpers) {
    const struct {
        const char* given;
        // Always a usable name: a text with '@' is kept, the local host stays as it is, another
        // plain name gets the local host added, and an empty one becomes the local host.
        std::string valid;
        // Resolved instead of completed, so "exec" gives "exec.example", and a host the resolver
        // does not know gives an empty string.
        std::string from;
        // What follows the '@', or the whole text if there is none; nothing is looked up.
        std::string host_part;
    } cases[] = {
        {"tovrin2@exec.example", "tovrin2@exec.example", "tovrin2@exec.example", "exec.example"},
        {"exec", "exec@submit.example", "exec.example", "exec"},
        {kThisHost, kThisHost, kThisHost, kThisHost},
        {"unknown", "unknown@submit.example", "", "unknown"},
        {"", kThisHost, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(valid_daemon_name(c.given), c.valid);
        EXPECT_EQ(daemon_name_from(c.given), c.from);
        EXPECT_EQ(daemon_host_part(c.given), c.host_part);
    }
    EXPECT_EQ(valid_daemon_name(nullptr), kThisHost);
    EXPECT_EQ(daemon_host_part(nullptr), "");
    Daemon tovrin(DAEMON_TOVRIN);
    EXPECT_EQ(tovrin.localDaemonName(), kThisHost);
    param_table_set("tovrin_NAME", "second");
    EXPECT_EQ(tovrin.localDaemonName(), "second@submit.example");
}

// The value is static and shared by all streams, and the most recent construction decides it. The
// tool's own parameter goes before the general one: 5 is used although TIMEOUT_MULTIPLIER is still
// 3.
TEST_F(DaemonHandleTest, EveryConstructionSetsTheTimeoutMultiplier) {
    param_table_set("TIMEOUT_MULTIPLIER", "3");
    Daemon first(DAEMON_ANY);
    EXPECT_EQ(Stream::timeout_scale(), 3);
    param_table_set("TOOL_TIMEOUT_MULTIPLIER", "5");
    Daemon second(DAEMON_ANY);
    EXPECT_EQ(Stream::timeout_scale(), 5);
    Daemon::resetTimeoutMultiplier();
    EXPECT_EQ(Stream::timeout_scale(), 0);
}

TEST_F(DaemonHandleTest, PortZeroIsLocatedAgainOnce) {
    param_table_set("TOVRIN_ADDRESS_FILE", path("address").c_str());
    // The file does not change during the test, so reading it again can only give port 0 again,
    // and the handle has to give up rather than connect.
    write_file(path("address"), "<10.0.0.1:0>\n");
    Daemon daemon(DAEMON_TOVRIN);
    ErrorStack errors;
    EXPECT_EQ(daemon.makeConnectedSocket(Daemon::kTcp, 5, 0, &errors, false), nullptr);
    EXPECT_STREQ(daemon.error(), "port is still 0 after locate(), address invalid");
}

TEST_F(DaemonHandleTest, StartCommandReturnsANegotiatedStream) {
    ScriptedDaemon peer(DaemonScript{});
    Daemon daemon(DAEMON_TOVRIN, peer.contact().c_str());
    ErrorStack errors;
    // The caller owns the returned socket. It comes back with the negotiation done and the message
    // still open, so the payload can be written straight away.
    std::unique_ptr<Sock> sock(daemon.startCommand(1001, Daemon::kTcp, 20, &errors));
    ASSERT_NE(sock, nullptr) << errors.joinedText();
    int payload = 9;
    EXPECT_TRUE(sock->code(payload));
    EXPECT_TRUE(sock->end_of_message());
    // Waits for the scripted daemon to end and returns one entry per connection it served.
    std::vector<DaemonSaw> saw = peer.finish();
    ASSERT_EQ(saw.size(), 1u);
    // The daemon is sent DC_AUTHENTICATE first and not 1001, as the command itself travels inside
    // the negotiation.
    EXPECT_EQ(saw[0].first, DC_AUTHENTICATE);
    EXPECT_EQ(saw[0].payload, 9);
}

TEST_F(DaemonHandleTest, InstanceIdCutShort) {
    DaemonScript script;
    script.valid_commands = "60045";
    // Takes the request, then answers with a complete message of only ten bytes and closes, so the
    // client's read ends short and does not wait for a timeout.
    script.command = [](ReliSock& sock) {
        sock.decode();
        sock.end_of_message();
        sock.encode();
        const char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        sock.write_bytes(ten, sizeof ten);
        sock.end_of_message();
        sock.close();
        return 10;
    };
    ScriptedDaemon peer(script);
    Daemon daemon(DAEMON_ANY, peer.contact().c_str());
    std::string id;
    EXPECT_FALSE(daemon.getInstanceID(id));
    // The ten bytes that did arrive must not be handed out as an id.
    EXPECT_TRUE(id.empty());
    EXPECT_TRUE(
        logged("Daemon::getInstanceID() failed to read instance ID from remote daemon at '" + peer.contact() + "'"));
    peer.finish();
}

}  // namespace
