// BRXListener and BRXListenerList in this process: a framework with
// command sockets hosts a broker, and a listener registers with it over
// real loopback connections.  The clock is the fixture's injected one, so
// the heartbeat's three silent intervals and the reconnect delay pass
// without waiting.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brx/brx_client.h"
#include "brx/internal/brx_listener.h"
#include "brx/brx_server.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_utils/config/param_info.h"

namespace {

// Checks a broker listener's heartbeat floor, its dropping of a silent connection and later
// return, and how a list follows its configured addresses. SetUp writes the settings before it
// creates the framework and opens its command sockets; start_broker_and_listener then puts a
// broker there and points the listener at that same framework's address. Both ends therefore share
// one event loop, which a test must run for registration to complete.
class BRXListenerTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        param_table_set("BRX_RECONNECT_FILE", path("records").c_str());
        param_table_set("SEC_DEFAULT_AUTHENTICATION", "OPTIONAL");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("ALLOW_DAEMON", "*");
        param_table_set("ALLOW_READ", "*");
        param_table_set("USE_SHARED_PORT", "false");
        param_table_set("NETWORK_INTERFACE", "127.0.0.1");
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        dc_->SetupCommandSockets(-1);
    }
    void TearDown() override {
        // The listener's reference goes first, then the broker, and the route services are reset
        // before the base fixture is torn down.
        listener_ = nullptr;
        server_.reset();
        reset_stream_route_services();
        FrameworkTest::TearDown();
    }
    std::string own_broker_address() { return Sinful(dc_->publicCommandSinful()).brokerAddressText(); }
    // Runs the loop until the listener is registered (or gives up).
    bool until_registered() {
        return run_cycles_until(*dc_, [&] { return listener_->registered(); });
    }
    void start_broker_and_listener() {
        server_ = std::make_unique<BRXServer>();
        server_->configure();
        listener_ = new BRXListener(own_broker_address().c_str());
        listener_->apply_configuration();
    }

    DaemonCore* dc_ = nullptr;
    std::unique_ptr<BRXServer> server_;
    classy_counted_ptr<BRXListener> listener_;
};

// Positive values below 30 are raised and logged, while 0 bypasses the floor: 29 gives 30 with the
// message, 30 gives 30 without it.
TEST_F(BRXListenerTest, HeartbeatIntervalHasAFloorOf30AndZeroSwitchesItOff) {
    const struct {
        const char* configured;
        int interval;
        bool floor_message;
    } cases[] = {{"10", 30, true},  {"1", 30, true}, {"29", 30, true},
                 {"30", 30, false}, {"0", 0, false}, {"45", 45, false}};
    const std::string floor = "BRXListener: using minimum heartbeat interval of 30s";
    for (const auto& c : cases) {
        // Messages from earlier cases stay in the log, so each case compares the count before and
        // after.
        const int before = count_logged(floor);
        param_table_set("BRX_HEARTBEAT_INTERVAL", c.configured);
        BRXListener l("127.0.0.1:1");
        l.apply_configuration();
        EXPECT_EQ(l.heartbeatInterval(), c.interval) << c.configured;
        EXPECT_EQ(count_logged(floor) - before, c.floor_message ? 1 : 0) << c.configured;
    }
}

TEST_F(BRXListenerTest, SilentBrokerIsDroppedAndTheSameIdComesBackAfterTheReconnectTime) {
    param_table_set("BRX_HEARTBEAT_INTERVAL", "30");
    param_table_set("BRX_RECONNECT_TIME", "60");
    start_broker_and_listener();
    listener_->register_with_broker(false);
    ASSERT_TRUE(until_registered());
    const std::string contact = listener_->contact();
    EXPECT_EQ(contact, own_broker_address() + "#1");
    EXPECT_NE(listener_->heartbeatTimer(), -1);

    // Two intervals of silence are not enough; three and a bit are.
    advance(60);
    listener_->HeartbeatTime();
    EXPECT_TRUE(listener_->connected());
    // No loop cycle runs between the two heartbeat calls, so nothing from the broker is handled
    // and the silence adds up to 60 + 31 = 91 seconds, past the limit of 3 * 30 = 90.
    advance(31);
    listener_->HeartbeatTime();
    EXPECT_TRUE(logged("BRXListener: no activity from BRX server in 91s; assuming connection is dead."));
    EXPECT_FALSE(listener_->connected());
    EXPECT_FALSE(listener_->registered());
    EXPECT_EQ(listener_->heartbeatTimer(), -1);
    EXPECT_TRUE(logged("will try to reconnect in 60 seconds."));
    ASSERT_NE(listener_->reconnectTimer(), -1);

    // Not before the reconnect time; then registered again under its id.
    advance(59);
    // With 59 of the 60 seconds gone, this cycle must leave the timer pending.
    run_one_cycle(*dc_);
    EXPECT_NE(listener_->reconnectTimer(), -1);
    advance(1);
    ASSERT_TRUE(until_registered());
    EXPECT_EQ(listener_->contact(), contact);
    // The broker may still count the old connection when the new registration completes, so cycles
    // run until one target is left.
    run_cycles_until(*dc_, [&] { return server_->targetCount() == 1; });
    EXPECT_EQ(server_->targetCount(), 1u) << "the dead connection is dropped";
}

TEST_F(BRXListenerTest, ListMatchesTheConfiguredBrokersOncePerAddressAndNotItself) {
    BRXListenerList list;
    // Commas and spaces both separate entries, and the repeated 7001 address adds no second
    // listener: three entries give two.
    list.set_brokers("127.0.0.1:7001, 127.0.0.1:7002 127.0.0.1:7001");
    ASSERT_EQ(list.size(), 2u);
    BRXListener* kept = list.find("127.0.0.1:7002");
    ASSERT_NE(kept, nullptr);

    // Reconfiguring keeps the listeners of addresses still named.
    list.set_brokers(("127.0.0.1:7002," + own_broker_address()).c_str());
    EXPECT_EQ(list.size(), 1u);
    // Comparing pointers shows that the existing listener object was kept, not replaced by a new
    // one for the same address.
    EXPECT_EQ(list.find("127.0.0.1:7002"), kept);
    EXPECT_EQ(list.find("127.0.0.1:7001"), nullptr);
    EXPECT_TRUE(logged("because it points to myself."));

    std::string joint;
    list.contact_string(joint);
    EXPECT_EQ(joint, "") << "nothing registered yet";
}

}  // namespace
