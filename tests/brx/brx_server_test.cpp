// BRXServer in this process under the framework's fixture, its peers the
// other ends of loopback socket pairs: ids and cookies on registration and
// re-registration, the reconnect file read back and expired on the injected
// clock, rejected and relayed requests, a result with the wrong connect id
// or from another target, heartbeats answered, and a restart.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "brx/brx_protocol.h"
#include "brx/brx_server.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"

namespace brx_server_test {

namespace {

using namespace brx_attr;

// One connection to the broker: `peer` is ours, the other end the broker's.
struct Connection {
    ReliSock peer;
    ReliSock* broker_end = new ReliSock;
    Connection() {
        EXPECT_TRUE(peer.make_connected_socket_pair(*broker_end));
        peer.timeout(5);
    }
    void send(const compat_lodax::Lodax& record) {
        peer.encode();
        ASSERT_TRUE(brx_put_record(&peer, record) && peer.end_of_message());
    }
    bool receive(compat_lodax::Lodax& record) {
        peer.decode();
        return getLodax(&peer, record) && peer.end_of_message();
    }
    std::string text(const compat_lodax::Lodax& record, const char* name) {
        std::string value;
        record.LookupString(name, value);
        return value;
    }
};

class BRXServerTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        param_table_set("BRX_RECONNECT_FILE", path("records").c_str());
        dc_ = new DaemonCore();
    }
    void TearDown() override {
        broker_.reset();
        FrameworkTest::TearDown();
    }
    BRXServer& start() {
        broker_ = std::make_unique<BRXServer>();
        broker_->configure();
        return *broker_;
    }
    // Registers a target (with an earlier id and cookie when given); the
    // reply's BRXID and ClaimId.
    std::pair<std::string, std::string> register_target(Connection& c, const std::string& brxid = "",
                                                        const std::string& cookie = "") {
        compat_lodax::Lodax msg;
        msg.AssignValue(kCommand, 67);
        if (!brxid.empty()) {
            msg.AssignValue(kBrxId, brxid.c_str());
            msg.AssignValue(kClaimId, cookie.c_str());
        }
        msg.AssignValue(kName, "target <127.0.0.1:5>");
        c.send(msg);
        EXPECT_EQ(broker_->HandleRegistration(67, c.broker_end), 100);
        compat_lodax::Lodax reply;
        EXPECT_TRUE(c.receive(reply));
        return {c.text(reply, kBrxId), c.text(reply, kClaimId)};
    }
    static std::string id_of(const std::string& contact) { return contact.substr(contact.find('#') + 1); }

    DaemonCore* dc_ = nullptr;
    std::unique_ptr<BRXServer> broker_;
};

TEST_F(BRXServerTest, RegisteringAgainKeepsTheIdOnlyWithTheRightCookie) {
    start();
    Connection first;
    auto [contact, cookie] = register_target(first);
    EXPECT_EQ(id_of(contact), "1");
    struct stat st {};
    ASSERT_EQ(stat(path("records.brx_reconnect").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds cookies";
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(cookie.find_first_not_of("0123456789"), std::string::npos) << cookie;

    // The same target over a new connection: same id, the old one dropped.
    Connection again;
    EXPECT_EQ(register_target(again, contact, cookie).first, contact);
    EXPECT_EQ(broker_->targetCount(), 1u);
    EXPECT_TRUE(first.peer.isReadable()) << "the old registration connection stays open";
    EXPECT_TRUE(logged("because this daemon is reconnecting"));

    // A wrong cookie: a new id, and the log does not show the cookie tried.
    const std::string wrong = std::to_string(std::stoul(cookie) ^ 1u);
    Connection impostor;
    EXPECT_EQ(id_of(register_target(impostor, contact, wrong).first), "2");
    EXPECT_TRUE(logged("has wrong cookie!"));
    EXPECT_EQ(log_text().find(wrong), std::string::npos);
    EXPECT_EQ(broker_->targetCount(), 2u);

    // A registration that does not read is refused (the framework closes it).
    Connection junk;
    junk.peer.encode();
    int garbage = 5;
    junk.peer.code(garbage);
    junk.peer.end_of_message();
    EXPECT_EQ(broker_->HandleRegistration(67, junk.broker_end), 0);
    delete junk.broker_end;
}

TEST_F(BRXServerTest, ReconnectFileGivesIdsBackAndItsHighestIdSetsTheNext) {
    {
        std::ofstream file(path("records.brx_reconnect"));
        file << "127.0.0.1 5 4242\n"
             << "127.0.0.1 3 99\n"
             << "not a line\n"
             << "127.0.0.1 x 1\n";
    }
    BRXServer& b = start();
    EXPECT_EQ(b.reconnectFileName(), path("records.brx_reconnect"));
    EXPECT_EQ(b.reconnectRecordCount(), 2u);
    EXPECT_EQ(b.nextBrokerId(), 106u);
    EXPECT_TRUE(logged("BRX: ERROR: line 3 is invalid in"));
    EXPECT_TRUE(logged("BRX: ERROR: line 4 is invalid in"));

    // A target that kept its id and cookie across the broker's restart.
    Connection c;
    EXPECT_EQ(id_of(register_target(c, "<127.0.0.1:1>#5", "4242").first), "5");
    Connection fresh;
    EXPECT_EQ(id_of(register_target(fresh).first), "106");
}

// A line too long to be a record is one invalid line: its tail is not read
// as a record of its own.
TEST_F(BRXServerTest, AnOverlongReconnectLineIsOneInvalidLine) {
    {
        std::ofstream file(path("records.brx_reconnect"));
        file << std::string(130, 'a') << " 127.0.0.1 7 77\n"
             << "127.0.0.1 5 4242\n";
    }
    BRXServer& b = start();
    EXPECT_EQ(b.reconnectRecordCount(), 1u);
    EXPECT_FALSE(b.hasReconnectRecord(7));
    EXPECT_TRUE(b.hasReconnectRecord(5));
    EXPECT_TRUE(logged("BRX: ERROR: line 1 is invalid in"));
    EXPECT_FALSE(logged("BRX: ERROR: line 2 is invalid in"));
}

TEST_F(BRXServerTest, RecordOfAGoneTargetExpiresOnlyAfterTwiceTheSweepInterval) {
    BRXServer& b = start();
    {
        Connection c;
        register_target(c);
    }
    b.PollSockets();  // the closed connection is noticed
    EXPECT_EQ(b.targetCount(), 0u);
    ASSERT_TRUE(b.hasReconnectRecord(1));
    for (int sweep : {1, 2}) {
        advance(1200);
        b.PollSockets();
        EXPECT_TRUE(b.hasReconnectRecord(1)) << "after sweep " << sweep;
    }
    advance(1200);
    b.PollSockets();
    EXPECT_FALSE(b.hasReconnectRecord(1));
    EXPECT_TRUE(logged("BRX: pruning 1 expired reconnect records."));
    struct stat st {};
    EXPECT_NE(stat(b.reconnectFileName().c_str(), &st), 0) << "no records, no file";
}

TEST_F(BRXServerTest, RequestsAreRejectedForwardedAndAnswered) {
    start();
    Connection target;
    register_target(target);

    auto request = [&](Connection& client, const char* brxid, const char* connect_id) {
        compat_lodax::Lodax msg;
        msg.AssignValue(kBrxId, brxid);
        msg.AssignValue(kClaimId, connect_id);
        msg.AssignValue(kName, "client");
        msg.AssignValue(kMyAddress, "<127.0.0.1:9>");
        client.send(msg);
        return broker_->HandleRequest(68, client.broker_end);
    };

    // Unknown id: rejected with the text, and the connection is not kept.
    Connection stranger;
    EXPECT_EQ(request(stranger, "99", "c0"), 0);
    delete stranger.broker_end;
    compat_lodax::Lodax reply;
    ASSERT_TRUE(stranger.receive(reply));
    bool result = true;
    EXPECT_TRUE(reply.LookupBoolValue(kResult, result));
    EXPECT_FALSE(result);
    EXPECT_EQ(stranger.text(reply, kErrorString),
              "BRX server rejecting request for brxid 99 because no daemon is currently registered with that id "
              "(perhaps it recently disconnected).");

    // A request lacking MyAddress is refused.
    Connection partial;
    compat_lodax::Lodax half;
    half.AssignValue(kBrxId, "1");
    half.AssignValue(kClaimId, "c1");
    partial.send(half);
    EXPECT_EQ(broker_->HandleRequest(68, partial.broker_end), 0);
    delete partial.broker_end;
    EXPECT_TRUE(logged("BRX: invalid request from"));

    // Forwarded to the target, whose result reaches the client.
    Connection client;
    EXPECT_EQ(request(client, "1", "c2"), 100);
    compat_lodax::Lodax forwarded;
    ASSERT_TRUE(target.receive(forwarded));
    int command = 0;
    forwarded.LookupIntValue(kCommand, command);
    EXPECT_EQ(command, 68);
    EXPECT_EQ(target.text(forwarded, kMyAddress), "<127.0.0.1:9>");
    EXPECT_EQ(target.text(forwarded, kClaimId), "c2");
    EXPECT_EQ(target.text(forwarded, kRequestId), "1");
    compat_lodax::Lodax answer;
    answer.AssignValue(kClaimId, "c2");
    answer.AssignValue(kRequestId, "1");
    answer.AssignValue(kMyAddress, "<127.0.0.1:9>");
    answer.AssignValue(kResult, true);
    target.send(answer);
    broker_->PollSockets();
    ASSERT_TRUE(client.receive(reply));
    EXPECT_TRUE(reply.LookupBoolValue(kResult, result));
    EXPECT_TRUE(result);
    EXPECT_EQ(broker_->requestCount(), 0u);

    // A heartbeat is answered in kind.
    compat_lodax::Lodax alive;
    alive.AssignValue(kCommand, ALIVE);
    target.send(alive);
    broker_->PollSockets();
    compat_lodax::Lodax echo;
    ASSERT_TRUE(target.receive(echo));
    echo.LookupIntValue(kCommand, command);
    EXPECT_EQ(command, ALIVE);
}

TEST_F(BRXServerTest, AResultWithAnotherConnectIdUnregistersTheTarget) {
    start();
    Connection target;
    register_target(target);
    Connection client;
    compat_lodax::Lodax msg;
    msg.AssignValue(kBrxId, "1");
    msg.AssignValue(kClaimId, "mine");
    msg.AssignValue(kMyAddress, "<127.0.0.1:9>");
    client.send(msg);
    ASSERT_EQ(broker_->HandleRequest(68, client.broker_end), 100);
    compat_lodax::Lodax forwarded;
    ASSERT_TRUE(target.receive(forwarded));
    compat_lodax::Lodax answer;
    answer.AssignValue(kClaimId, "someone else's");
    answer.AssignValue(kRequestId, "1");
    answer.AssignValue(kResult, true);
    target.send(answer);
    broker_->PollSockets();
    EXPECT_EQ(broker_->targetCount(), 0u);
    EXPECT_EQ(broker_->requestCount(), 0u);
    EXPECT_TRUE(logged("BRX: received wrong connect id"));
    EXPECT_TRUE(broker_->hasReconnectRecord(1)) << "the id stays reserved";
}

// A result counts only from the target the request went to: another
// target's answer, right connect id and all, is refused and that target
// unregistered, and the client still gets its own target's result.
TEST_F(BRXServerTest, AResultFromAnotherTargetIsRefused) {
    start();
    Connection other, target;
    register_target(other);
    register_target(target);
    Connection client;
    compat_lodax::Lodax msg;
    msg.AssignValue(kBrxId, "2");
    msg.AssignValue(kClaimId, "mine");
    msg.AssignValue(kMyAddress, "<127.0.0.1:9>");
    client.send(msg);
    ASSERT_EQ(broker_->HandleRequest(68, client.broker_end), 100);
    compat_lodax::Lodax forwarded;
    ASSERT_TRUE(target.receive(forwarded));
    ASSERT_EQ(target.text(forwarded, kRequestId), "1");

    compat_lodax::Lodax answer;
    answer.AssignValue(kClaimId, "mine");
    answer.AssignValue(kRequestId, "1");
    answer.AssignValue(kMyAddress, "<127.0.0.1:9>");
    answer.AssignValue(kResult, false);
    answer.AssignValue(kErrorString, "from the wrong target");
    other.send(answer);
    broker_->PollSockets();
    EXPECT_TRUE(logged("BRX: received result for request 1 from target daemon "));
    EXPECT_TRUE(logged("but that request was sent to brxid 2"));
    EXPECT_EQ(broker_->targetCount(), 1u);
    EXPECT_EQ(broker_->requestCount(), 1u);

    answer.AssignValue(kResult, true);
    answer.AssignValue(kErrorString, "");
    target.send(answer);
    broker_->PollSockets();
    compat_lodax::Lodax reply;
    ASSERT_TRUE(client.receive(reply));
    bool result = false;
    EXPECT_TRUE(reply.LookupBoolValue(kResult, result));
    EXPECT_TRUE(result);
    EXPECT_EQ(client.text(reply, kErrorString), "");
    EXPECT_EQ(broker_->requestCount(), 0u);
}

// Whether the broker has closed its end: what it sent is read, then the
// end of the connection (or its reset) comes.
bool closed_by_broker(Connection& c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(c.peer.get_file_desc(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || errno == ECONNRESET;
    }
}

// A restart drops every connection and forgets every record the file no
// longer holds; on the same broker, twice: once with the file kept (its
// records reread, a target coming back keeps its id), once with the file
// gone (ids from one again).
TEST_F(BRXServerTest, RestartDropsEveryConnectionAndStartsAgainFromTheReconnectFile) {
    start();
    struct Row {
        const char* what;
        bool keep_file;
        size_t records;
        uint32_t next_id;
    };
    const Row rows[] = {{"file kept", true, 2, 103}, {"file removed", false, 0, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Connection first, second, client;
        auto [contact, cookie] = register_target(first);
        register_target(second);
        compat_lodax::Lodax msg;
        msg.AssignValue(kBrxId, id_of(contact).c_str());
        msg.AssignValue(kClaimId, "c1");
        msg.AssignValue(kMyAddress, "<127.0.0.1:9>");
        client.send(msg);
        ASSERT_EQ(broker_->HandleRequest(68, client.broker_end), 100);
        ASSERT_EQ(broker_->requestCount(), 1u);
        if (!row.keep_file) {
            ASSERT_EQ(unlink(path("records.brx_reconnect").c_str()), 0);
        }

        broker_->restart();
        EXPECT_EQ(broker_->targetCount(), 0u);
        EXPECT_EQ(broker_->requestCount(), 0u);
        EXPECT_EQ(broker_->reconnectRecordCount(), row.records);
        EXPECT_EQ(broker_->nextBrokerId(), row.next_id);
        for (Connection* c : {&first, &second, &client}) EXPECT_TRUE(closed_by_broker(*c));

        Connection fresh;
        EXPECT_EQ(id_of(register_target(fresh).first), std::to_string(row.next_id));
        Connection back;
        EXPECT_EQ(register_target(back, contact, cookie).first == contact, row.keep_file);
        EXPECT_EQ(broker_->targetCount(), 2u);
    }
}

TEST_F(BRXServerTest, AReconnectFileThatCannotBeOpenedLeavesTheBrokerWithoutPersistence) {
    param_table_set("BRX_RECONNECT_FILE", path("no-such-dir/records").c_str());
    start();
    Connection c;
    auto [contact, cookie] = register_target(c);
    EXPECT_EQ(id_of(contact), "1");
    EXPECT_FALSE(cookie.empty());
    EXPECT_TRUE(logged("going on without saving reconnect records"));
    EXPECT_EQ(broker_->targetCount(), 1u);
}

[[noreturn]] void throw_stop(const char* message) { throw std::runtime_error(message); }

TEST_F(BRXServerTest, MissingSpoolIsAConfigurationStop) {
    param_table_set("BRX_RECONNECT_FILE", "");
    param_table_set("SPOOL", "");
    ConfigFatalHook old = set_config_fatal_hook(throw_stop);
    try {
        start();
        ADD_FAILURE() << "configure went on without SPOOL";
    } catch (const std::runtime_error& stop) {
        EXPECT_NE(std::string(stop.what()).find("Assertion ERROR on (spool)"), std::string::npos) << stop.what();
    }
    set_config_fatal_hook(old);
}

}  // namespace
}  // namespace brx_server_test
