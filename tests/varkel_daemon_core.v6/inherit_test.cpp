// Inheritance from a parent daemon with real sockets handed over by their
// serialized form: streams, the shared-port endpoint, command pairs, an
// unwanted UDP command socket closed, too many streams, a parent without a
// contact string, the private text read from its pipe, and the ancestor
// markers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/internal/inherit.h"
#include "varkel_utils/daemon/pid_env_id.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

// The serialized form of a bound socket, naming a duplicate of its
// descriptor that the restored stream then owns; the duplicate's number.
std::string serialized_copy(Sock& sock, int* dup_out = nullptr) {
    char* text = sock.serialize();
    std::string s(text ? text : "");
    free(text);
    // The fixture's socket keeps its own descriptor, so closing the restored stream leaves it
    // open.
    int copy = dup(sock.get_file_desc());
    if (dup_out) *dup_out = copy;
    // The number before the first '*' is replaced and the rest kept: with a duplicate numbered 12,
    // "7*rest" becomes "12*rest".
    return std::to_string(copy) + s.substr(s.find('*'));
}

// The shared-port endpoint of the test: it records what it took over.
std::string g_adopted;
// Takes the place of a real endpoint when Inherit asks the framework services for one. Only
// adoptSerialized has an effect; the other methods do nothing or return neutral values, so no
// listener is opened. The text goes to a global because the test never gets a pointer to the
// object that was made.
class RecordingEndpoint : public SharedPortEndpointHandle {
public:
    void reconfig() override {}
    bool startListener() override { return true; }
    void stopListener() override {}
    int listenerDescriptor() const override { return -1; }
    std::string serialize() const override { return std::string(); }
    std::string remoteAddress() const override { return std::string(); }
    std::string localAddress() const override { return std::string(); }
    std::vector<std::string> addresses() const override { return {}; }
    bool adoptSerialized(const char* text) override {
        g_adopted = text;
        return true;
    }
};

// Drives Inherit through the environment, as a parent daemon would. The fixture's bound sockets
// are the originals whose duplicates go into the inherit text, and the service table is swapped
// for the length of a test so that a recording endpoint is made.
class InheritTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        g_adopted.clear();
        FrameworkServices services = framework_services();
        // The untouched table is kept whole, so TearDown can put back the entry replaced below.
        saved_ = services;
        services.make_shared_port_endpoint = [](const char*) -> std::unique_ptr<SharedPortEndpointHandle> {
            return std::make_unique<RecordingEndpoint>();
        };
        set_framework_services(services);
        for (auto& s : reli_) ASSERT_TRUE(s.bind(CP_IPV4, false, 0, true));
        for (auto& s : safe_) ASSERT_TRUE(s.bind(CP_IPV4, false, 0, true));
    }
    void TearDown() override {
        // The inherited streams are deleted before the base teardown, because their null-ended
        // list is read from the framework that it deletes. The tests that only call the parsers
        // leave dc_ null.
        if (dc_) {
            for (Stream** s = dc_->inheritedSocks(); *s; ++s) delete *s;
        }
        // Both variables are removed even when a test stopped before Inherit consumed them, so the
        // next test starts without them.
        unsetenv("VARKEL_INHERIT");
        unsetenv("VARKEL_PRIVATE_INHERIT");
        set_framework_services(saved_);
        FrameworkTest::TearDown();
    }
    void inherit(const std::string& text) {
        // The text must be in place before Inherit runs, since that call takes it from the
        // environment.
        setenv("VARKEL_INHERIT", text.c_str(), 1);
        dc_ = new DaemonCore();
        dc_->Inherit();
    }
    FrameworkServices saved_;
    DaemonCore* dc_ = nullptr;
    ReliSock reli_[4];
    SafeSock safe_[2];
};

TEST_F(InheritTest, StreamsSharedPortAndOneCommandPair) {
    const std::string parent = std::to_string(getppid());
    // The text holds the parent's pid, its contact string, the streams up to a 0, then the
    // shared-port entry and the command sockets up to another 0. A 1 precedes a ReliSock and a 2 a
    // SafeSock. The doubled blank before the first 2 must count as one separator.
    inherit(parent + " <127.0.0.1:4321> 1 " + serialized_copy(reli_[0]) + "  2 " + serialized_copy(safe_[0]) +
            " 0 SharedPort:/run/x/endpoint*7* 1 " + serialized_copy(reli_[1]) + " 2 " + serialized_copy(safe_[1]) +
            " 0");
    EXPECT_EQ(getenv("VARKEL_INHERIT"), nullptr) << "our children must not see it";
    EXPECT_EQ(dc_->parentPid(), getppid());
    EXPECT_STREQ(dc_->CommandSinfulForPid(-2), "<127.0.0.1:4321>");
    Stream** socks = dc_->inheritedSocks();
    ASSERT_NE(socks[0], nullptr);
    ASSERT_NE(socks[1], nullptr);
    EXPECT_EQ(socks[0]->type(), Stream::reli_sock);
    EXPECT_EQ(socks[1]->type(), Stream::safe_sock);
    EXPECT_EQ(socks[2], nullptr);
    EXPECT_EQ(g_adopted, "/run/x/endpoint*7*");
    // The second 1 and 2 follow each other among the command sockets, so they share one pair
    // instead of making two.
    ASSERT_EQ(dc_->commandSockPairs().size(), 1u);
    EXPECT_TRUE(dc_->commandSockPairs()[0].has_relisock());
    EXPECT_TRUE(dc_->commandSockPairs()[0].has_safesock());
    EXPECT_TRUE(logged("Inherited a ReliSock"));
    EXPECT_TRUE(logged("Inheriting a shared port pipe."));
    EXPECT_TRUE(logged("Parent PID = " + parent));
}

TEST_F(InheritTest, UnwantedUdpCommandSocketIsClosedAndTcpEntriesMakeTheirOwnPairs) {
    param_table_set("WANT_UDP_COMMAND_SOCKET", "false");
    int udp_copy = -1;
    // The 0 right after the contact string means no plain streams. The command sockets are then
    // TCP, UDP, TCP: the UDP one would have joined the first pair, and the last TCP one starts a
    // second.
    inherit(std::to_string(getppid()) + " <127.0.0.1:4321> 0 1 " + serialized_copy(reli_[0]) + " 2 " +
            serialized_copy(safe_[0], &udp_copy) + " 1 " + serialized_copy(reli_[1]) + " 0");
    ASSERT_EQ(dc_->commandSockPairs().size(), 2u);
    for (auto& pair : dc_->commandSockPairs()) {
        EXPECT_TRUE(pair.has_relisock());
        EXPECT_FALSE(pair.has_safesock());
    }
    // fcntl fails with -1 on a closed number. This holds only while nothing opened since has been
    // given the same number.
    EXPECT_EQ(fcntl(udp_copy, F_GETFD), -1) << "the unwanted socket is closed";
    EXPECT_TRUE(logged("Removing inherited UDP command socket."));
    EXPECT_EQ(dc_->inheritedSocks()[0], nullptr);
}

TEST_F(InheritTest, FourStreamsEndTheProcess) {
    std::string text = "999999999 <127.0.0.1:4321>";
    for (int i = 0; i < 4; ++i) text += " 1 " + serialized_copy(reli_[i]);
    setenv("VARKEL_INHERIT", text.c_str(), 1);
    dc_ = new DaemonCore();
    // The block runs in a child process, so the exit with code 4 does not end the test program,
    // and resetting the log there leaves this process's captured log alone.
    EXPECT_EXIT(
        {
            reset_debug_log();  // the fatal report goes to standard error
            dc_->Inherit();
        },
        testing::ExitedWithCode(4), "MAX_SOCKS_INHERITED reached.");
    // The child took them; here they are ours to close.
    Stream* socks[6] = {};
    std::vector<std::string> rest;
    int pid = 0;
    std::string sinful;
    // The child's exit closed only its own copies of the descriptors. Parsing the same text here
    // with room for 5 streams turns the four duplicates into objects that can be deleted.
    EXPECT_EQ(parseInheritText(text.c_str(), pid, sinful, socks, 5, rest), 4);
    // The two slots left over are null, and deleting null does nothing.
    for (Stream* s : socks) delete s;
}

TEST_F(InheritTest, TheReaderTakesTextApartAsItsWriterWritesIt) {
    struct Case {
        const char* text;
        int pid;
        const char* sinful;
        int streams;
        std::vector<std::string> rest;
    };
    // Blank text gives pid 0 and no tokens. In "123  0 0" the blanks collapse, so the first 0
    // becomes the contact string and the second ends the streams, leaving nothing over. In the
    // shared-port case the first 0 ends the streams and is dropped, while the two tokens after it
    // are handed back in order.
    const Case cases[] = {
        {"", 0, "", 0, {}},
        {"   ", 0, "", 0, {}},
        // A parent without a contact string: its pid, two blanks, " 0" twice.
        {"123  0 0", 123, "0", 0, {}},
        {"77 <a:1> 0 SharedPort:p*3* 0", 77, "<a:1>", 0, {"SharedPort:p*3*", "0"}},
        {"77 <a:1>", 77, "<a:1>", 0, {}},
    };
    for (const Case& c : cases) {
        // The outputs are new for each case, so a value left by the previous one cannot satisfy
        // the next.
        Stream* socks[6] = {};
        std::vector<std::string> rest;
        int pid = 0;
        std::string sinful;
        EXPECT_EQ(parseInheritText(c.text, pid, sinful, socks, 5, rest), c.streams) << c.text;
        EXPECT_EQ(pid, c.pid) << c.text;
        EXPECT_EQ(sinful, c.sinful) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

TEST_F(InheritTest, ThePrivateTextComesFromItsPipeAndBadSessionsAreSkipped) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Two of the entries are session keys and both are refused, which gives the counts of 2 below;
    // the Other entry adds to neither.
    const std::string text = " Other:thing SessionKey:nohash SessionKey:id1#[bad info]key";
    ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the last write end closed, the reader meets end of file after the text instead of
    // waiting for more.
    close(p[1]);
    // The variable carries the number of the pipe's read end, not the private text itself.
    setenv("VARKEL_PRIVATE_INHERIT", std::to_string(p[0]).c_str(), 1);
    unsetenv("VARKEL_INHERIT");
    dc_ = new DaemonCore();
    dc_->Inherit();
    EXPECT_TRUE(logged("VARKEL_INHERIT: is NULL"));
    EXPECT_TRUE(logged("Processing VARKEL_PRIVATE_INHERIT from parent"));
    EXPECT_EQ(count_logged("Removing session key."), 2);
    EXPECT_EQ(count_logged("Error: Failed to recreate security session in child daemon."), 2);
    // The last token ends in "key", so a log line that printed it would match. The expected
    // message ends in "key." and does not.
    EXPECT_FALSE(logged("key\n")) << "the key never reaches the log";
    EXPECT_EQ(getenv("VARKEL_PRIVATE_INHERIT"), nullptr);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "the pipe is closed once read";

    // A value that names no pipe is not read.
    setenv("VARKEL_PRIVATE_INHERIT", "SessionKey:a#[b]c", 1);
    // The framework is process-wide, so the first one goes before the second is made. dc_ then
    // names the new one, which TearDown reads.
    delete dc_;
    dc_ = new DaemonCore();
    dc_->Inherit();
    EXPECT_TRUE(logged("the private inherit text is not in a pipe"));
}

TEST_F(InheritTest, SessionKeyTokensSplitAtTheLastHash) {
    struct Case {
        const char* rest;
        bool ok;
        const char* id;
        const char* info;
        const char* key;
    };
    // For "a#b#[x]K" the id keeps its inner hash as "a#b", the info keeps its brackets as "[x]",
    // and "K" is the key. Empty brackets are accepted, but a missing hash or either bracket
    // missing is refused.
    const Case cases[] = {
        {"id#[a=1;b=2]KEY", true, "id", "[a=1;b=2]", "KEY"},
        {"a#b#[x]K", true, "a#b", "[x]", "K"},
        {"id#[]K", true, "id", "[]", "K"},
        {"id#K", false, "", "", ""},
        {"id#[x", false, "", "", ""},
        {"nohash", false, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string id, info, key;
        EXPECT_EQ(parse_session_key_token(c.rest, id, info, key), c.ok) << c.rest;
        // After a refusal the three outputs are not compared, so callers should not rely on what
        // they hold.
        if (!c.ok) continue;
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(key, c.key);
    }
}

TEST_F(InheritTest, EnvironmentIdOfThisProcessAndOfUnknownPids) {
    dc_ = new DaemonCore();
    PidEnvID ids;
    // Set after the framework was built, so finding it below shows that the call reads the
    // environment as it stands then.
    setenv("_VARKEL_ANCESTOR_4242", "4242:1:2", 1);
    EXPECT_EQ(dc_->InfoEnvironmentID(&ids, -1), &ids);
    bool found = false;
    // The active flag is tested first, so the text of an unused slot is not searched.
    for (const PidEnvIDEntry& e : ids.ancestors) found = found || (e.active && strstr(e.envid, "4242"));
    EXPECT_TRUE(found);
    EXPECT_EQ(dc_->InfoEnvironmentID(nullptr, -1), nullptr);
    EXPECT_EQ(dc_->InfoEnvironmentID(&ids, 999999), nullptr);
    // TearDown does not know this variable, so the test removes it itself.
    unsetenv("_VARKEL_ANCESTOR_4242");
}

}  // namespace
