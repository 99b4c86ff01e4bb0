// The source-route record of an address (its text form and socket address)
// and the copy and move of a contact string.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "varkel_io/messaging/contact_text.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/net/sockaddr.h"

namespace {

class SourceRouteTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_NETWORK"; }
};

// Fills the four fields that appear in each expected text below. The others keep their defaults,
// which is how the tests see that unset fields are left out.
SourceRouteRecord route(RouteProtocol p, const char* address) {
    SourceRouteRecord r;
    r.protocol = p;
    r.address = address;
    r.port = 9618;
    r.network = "Internet";
    return r;
}

TEST_F(SourceRouteTest, TextFormWritesOnlyWhatIsSetInItsOrder) {
    SourceRouteRecord plain = route(RouteProtocol::kIpv4, "10.0.0.1");
    EXPECT_EQ(plain.as_text(), "[ p=\"IPv4\"; a=\"10.0.0.1\"; port=9618; n=\"Internet\"; ]");

    SourceRouteRecord brokered = route(RouteProtocol::kIpv6, "::1");
    brokered.brxid = "b1";
    // An index of 0 is written out, while the plain record above shows no index at all, so 0
    // counts as a set value and cannot mean "unset".
    brokered.brokerIndex = 0;
    EXPECT_EQ(brokered.as_text(), "[ p=\"IPv6\"; a=\"::1\"; port=9618; n=\"Internet\"; brxid=\"b1\"; brokerIndex=0; ]");

    SourceRouteRecord full = route(RouteProtocol::kIpv4, "10.0.0.1");
    full.alias = "node7";
    full.spid = "sp";
    full.brxid = "b1";
    full.brxspid = "bsp";
    full.noUDP = true;
    full.brokerIndex = 2;
    EXPECT_EQ(full.as_text(),
              "[ p=\"IPv4\"; a=\"10.0.0.1\"; port=9618; n=\"Internet\"; alias=\"node7\"; spid=\"sp\"; "
              "brxid=\"b1\"; brxspid=\"bsp\"; noUDP=true; brokerIndex=2; ]");
}

TEST_F(SourceRouteTest, SocketAddressKeepsTheAddressAndWarnsOnAProtocolMismatch) {
    varkel_sockaddr a = route(RouteProtocol::kIpv4, "10.0.0.1").getSockAddr();
    EXPECT_TRUE(a.is_ipv4());
    EXPECT_EQ(a.port(), 9618);
    // This has to be checked before the mismatched record is converted, because that conversion
    // logs the very text looked for.
    EXPECT_FALSE(logged("Warning -- protocol of source route"));

    // The record claims IPv6 but holds an IPv4 address. The address text decides the family of the
    // result, and the mismatch costs a warning, not a failure.
    varkel_sockaddr mixed = route(RouteProtocol::kIpv6, "10.0.0.1").getSockAddr();
    EXPECT_TRUE(mixed.is_ipv4());
    EXPECT_EQ(mixed.port(), 9618);
    EXPECT_TRUE(logged("Warning -- protocol of source route doesn't match its address in getSockAddr().\n"));
}

TEST(SinfulCopyMove, CopyDuplicatesAndMoveEmptiesTheSource) {
    Sinful original("<10.0.0.5:9618?sock=collector&alias=node7&addrs=10.0.0.5-9618>");
    ASSERT_TRUE(original.valid());
    // A separate std::string is kept because the text has to outlive the move, after which
    // original.asText() is null.
    const std::string text = original.asText();

    Sinful copy(original);
    EXPECT_STREQ(copy.asText(), text.c_str());
    // Changing the copy must not show in the source, so the two cannot share their parameters.
    copy.setAliasText("other");
    EXPECT_STREQ(original.aliasText(), "node7");
    EXPECT_TRUE(original.hasAddrs());

    Sinful moved(std::move(original));
    EXPECT_STREQ(moved.asText(), text.c_str());
    EXPECT_TRUE(moved.hasAddrs());
    // The emptied source answers null, not an empty string, so code that reads a moved-from
    // contact has to expect null.
    EXPECT_EQ(original.asText(), nullptr);
    EXPECT_EQ(original.hostText(), nullptr);
    EXPECT_EQ(original.getSharedPortID(), nullptr);
    EXPECT_FALSE(original.hasAddrs());
    EXPECT_FALSE(original.valid());

    Sinful assigned;
    assigned = std::move(moved);
    EXPECT_STREQ(assigned.asText(), text.c_str());
    EXPECT_EQ(moved.asV1Text(), nullptr);
}

}  // namespace
