// Contact strings: canonical forms, escaping, invalid texts, the version-1
// form with broker groups, and whether a contact reaches this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "varkel_io/messaging/sinful.h"

namespace {

TEST(Sinful, CanonicalForms) {
    struct Case {
        const char* text;
        bool valid;
        const char* canonical;  // null: not checked
    };
    // Parameters come out sorted by name, ';' separates them as '&' does, and a repeated name
    // keeps its last value: b=2&a=1;b=3 becomes a=1&b=3. An empty value loses its '='. Bare text
    // gains angle brackets, and an IPv6 host without brackets is taken whole, with no port.
    const Case cases[] = {
        {"<10.0.0.5:9618>", true, "<10.0.0.5:9618>"},
        {"<10.0.0.5:9618x>", false, nullptr},
        {"<10.0.0.5:9618> ", false, nullptr},
        {"[::1]:9618", true, "<[::1]:9618>"},
        {"fe80::1", true, "<[fe80::1]>"},
        {"node7", true, "<node7>"},
        {"", true, "<>"},
        {"<h:1?b=2&a=1;b=3>", true, "<h:1?a=1&b=3>"},
        {"<h:1?=x>", false, nullptr},
        {"<h:1?k=%zz>", false, nullptr},
        {"<h:9618?noUDP=>", true, "<h:9618?noUDP>"},
        {"<10.0.0.5:9618?sock=collector&noUDP&alias=node7&addrs=10.0.0.5-9618>", true,
         "<10.0.0.5:9618?addrs=10.0.0.5-9618&alias=node7&noUDP&sock=collector>"},
        {"<h:1?addrs=garbage>", false, nullptr},
        {"<h:1?z=1&PrivNet=lan>", true, "<h:1?PrivNet=lan&z=1>"},
        {"a:b:c?x[y=1>", false, nullptr},
        {"<[h?>]:1>", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Sinful s(c.text);
        EXPECT_EQ(s.valid(), c.valid);
        if (c.canonical) {
            ASSERT_NE(s.asText(), nullptr);
            EXPECT_STREQ(s.asText(), c.canonical);
            // The canonical text must be a fixed point: parsing it again gives a valid contact
            // with the same text.
            Sinful again(s.asText());
            EXPECT_TRUE(again.valid());
            EXPECT_STREQ(again.asText(), c.canonical);
        }
    }
    // A null text counts as valid but has no text to give back, unlike the empty string above,
    // which becomes "<>".
    Sinful none(nullptr);
    EXPECT_TRUE(none.valid());
    EXPECT_EQ(none.asText(), nullptr);
}

TEST(Sinful, ParametersEscapeAndReadBack) {
    // Each value holds characters that mean something in a contact text, or bytes outside ASCII,
    // and must come back byte for byte.
    const std::string values[] = {"a=b", "x&y", "<in>", "two words", "\xe9\xff", "p=q&r>s t"};
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        Sinful s("<h:1>");
        s.setAliasText(v.c_str());
        std::string text = s.asText();
        // The prefix "<h:1?" takes up indexes 0 to 4, so the search starts at the first parameter.
        // The only delimiter it may find is the closing '>' at the very end; an earlier hit would
        // be a character left unescaped.
        EXPECT_EQ(text.find_first_of("&> ", 5), text.size() - 1) << text;
        Sinful back(text.c_str());
        ASSERT_TRUE(back.valid());
        EXPECT_EQ(back.aliasText(), v);
    }
    Sinful s("<h:1>");
    s.setParam("k", "=&> ");
    // Escapes use lower-case hex: '=' is %3d, '&' is %26, '>' is %3e and the space is %20.
    EXPECT_STREQ(s.asText(), "<h:1?k=%3d%26%3e%20>");
    s.setUdpDisabled(true);
    EXPECT_TRUE(s.udpDisabled());
    EXPECT_STREQ(s.asText(), "<h:1?k=%3d%26%3e%20&noUDP>");
    // A null value removes the parameter. Once the last one is gone, the '?' goes too.
    s.setParam("k", nullptr);
    s.setUdpDisabled(false);
    EXPECT_STREQ(s.asText(), "<h:1>");
}

TEST(Sinful, PartsAndAddresses) {
    Sinful s("<10.0.0.5:9618>");
    EXPECT_STREQ(s.hostText(), "10.0.0.5");
    EXPECT_EQ(s.portNumber(), 9618);
    s.setPortText(7);
    s.setHostText("::1");
    EXPECT_STREQ(s.asText(), "<[::1]:7>");
    Sinful both("<10.0.0.5:9618?sock=x>");
    // Changing host and port keeps the other parameters. The version-1 text is compared with that
    // of a freshly parsed contact, so a text still built from the old address would show up here.
    both.setHostAndPort("::1", 7);
    EXPECT_STREQ(both.asText(), "<[::1]:7?sock=x>");
    EXPECT_STREQ(both.asV1Text(), Sinful("<[::1]:7?sock=x>").asV1Text());
    // The same host and port again leave the texts as they are.
    both.setHostAndPort("::1", 7);
    EXPECT_STREQ(both.asText(), "<[::1]:7?sock=x>");
    EXPECT_STREQ(both.asV1Text(), Sinful("<[::1]:7?sock=x>").asV1Text());
    varkel_sockaddr a;
    ASSERT_TRUE(a.from_ip_string("10.1.1.1"));
    a.assign_port(9618);
    // In the addrs parameter a '-' stands between address and port, where the contact itself has
    // ':'.
    s.appendAddress(a);
    EXPECT_TRUE(s.hasAddrs());
    EXPECT_STREQ(s.getParam("addrs"), "10.1.1.1-9618");
    // The caller owns the returned vector and has to delete it.
    std::vector<varkel_sockaddr>* copy = s.copyAddrs();
    ASSERT_EQ(copy->size(), 1u);
    EXPECT_EQ((*copy)[0], a);
    delete copy;
    s.clearAddresses();
    EXPECT_FALSE(s.hasAddrs());
    EXPECT_EQ(s.getParam("addrs"), nullptr);
    // A simple route needs both a numeric address and a port. The first contact has only a host
    // name and the second has no port, so each gives null.
    EXPECT_EQ(Sinful("<node7:1>").simpleRoute("Internet"), nullptr);
    EXPECT_EQ(Sinful("<10.0.0.5>").simpleRoute("Internet"), nullptr);
}

TEST(Sinful, VersionOneForms) {
    struct Case {
        const char* contact;
        const char* v1;
        const char* read_back;  // the public route comes back as "addrs"
    };
    // A plain numeric contact yields a primary entry and an IPv4 entry, and the latter is what
    // reads back as addrs. With an alias and no addrs only the primary entry is written, so
    // nothing is added on the way back. The shared-port id and noUDP are repeated in every entry.
    const Case cases[] = {
        {"<10.0.0.5:9618>",
         "{[ p=\"primary\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; ], "
         "[ p=\"IPv4\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; ]}",
         "<10.0.0.5:9618?addrs=10.0.0.5-9618>"},
        {"<10.0.0.5:9618?alias=node7>",
         "{[ p=\"primary\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; alias=\"node7\"; ]}",
         "<10.0.0.5:9618?alias=node7>"},
        {"<10.0.0.5:9618?addrs=10.0.0.5-9618&noUDP&sock=collector>",
         "{[ p=\"primary\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; spid=\"collector\"; noUDP=true; ], "
         "[ p=\"IPv4\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; spid=\"collector\"; noUDP=true; ]}",
         "<10.0.0.5:9618?addrs=10.0.0.5-9618&noUDP&sock=collector>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        Sinful s(c.contact);
        ASSERT_TRUE(s.valid());
        EXPECT_STREQ(s.asV1Text(), c.v1);
        Sinful back(c.v1);
        ASSERT_TRUE(back.valid());
        EXPECT_STREQ(back.asText(), c.read_back);
    }
    // A contact that cannot be parsed, here through the bad escape %zz, has no version-1 text at
    // all.
    EXPECT_STREQ(Sinful("<h:1?k=%zz>").asV1Text(), nullptr);
}

TEST(Sinful, TwoBrokerGroupsRoundTrip) {
    Sinful s("<10.0.0.5:9618?addrs=10.0.0.5-9618&sock=malvek>");
    // Two broker contacts separated by a space, each ending in '#' and its id. The second also has
    // its own shared-port id, which must stay apart from the contact's own sock=malvek.
    const char* brokers = "192.168.1.1:100?addrs=192.168.1.1-100#4 192.168.1.2:200?addrs=192.168.1.2-200&sock=brx#7";
    s.setBrokerContact(brokers);
    ASSERT_TRUE(s.valid()) << s.asText();
    std::string v1 = s.asV1Text();
    // Each broker's place in the list becomes its brokerIndex and its sock becomes brxspid. The
    // index is what lets the reader rebuild the list in the same order, as the comparison with
    // brokers checks.
    EXPECT_NE(v1.find("brxid=\"4\"; brokerIndex=0;"), std::string::npos) << v1;
    EXPECT_NE(v1.find("brxid=\"7\"; brxspid=\"brx\"; brokerIndex=1;"), std::string::npos) << v1;
    Sinful back(v1.c_str());
    ASSERT_TRUE(back.valid());
    EXPECT_STREQ(back.getBRXContact(), brokers);
    EXPECT_STREQ(back.asText(), s.asText());
    EXPECT_EQ(std::string(back.asV1Text()), v1);
}

// These texts are refused because their entries contradict each other, leave a gap, or could not
// be written as one contact. In the host cases a '?' would start the parameters and a '>' would
// end the contact too early. The last text has no route to take an address from.
TEST(Sinful, InvalidVersionOneTexts) {
    const char* const cases[] = {
        // Broker index 1 without 0.
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; ], "
        "[ p=\"primary\"; a=\"10.0.0.9\"; port=2; n=\"Internet\"; brxid=\"3\"; brokerIndex=1; ]}",
        // A broker route without an index.
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; ], "
        "[ p=\"primary\"; a=\"10.0.0.9\"; port=2; n=\"Internet\"; brxid=\"3\"; ]}",
        // Differing shared-port ids and aliases.
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; spid=\"a\"; ], "
        "[ p=\"IPv4\"; a=\"10.0.0.1\"; port=1; n=\"Internet\"; spid=\"b\"; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; alias=\"a\"; ], "
        "[ p=\"IPv4\"; a=\"10.0.0.1\"; port=1; n=\"Internet\"; alias=\"b\"; ]}",
        // Two private networks.
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"lan1\"; ], [ p=\"IPv4\"; a=\"10.0.0.1\"; port=1; n=\"lan2\"; ]}",
        // A host the contact text cannot carry.
        "{[ p=\"primary\"; a=\"10.0.0?.5\"; port=9618; n=\"Internet\"; ]}",
        "{[ p=\"primary\"; a=\"h>\"; port=1; n=\"Internet\"; ]}",
        "{}",
    };
    for (const char* text : cases) {
        Sinful s(text);
        EXPECT_FALSE(s.valid()) << text;
    }
}

TEST(Sinful, PrivateAddressRoundTrip) {
    // The private address is a whole contact inside a parameter, so its brackets are escaped as
    // %3c and %3e, and privateAddress gives them back decoded. Names sort by byte value, capitals
    // first, so this text is already canonical and can be compared as it stands.
    const char* contact = "<10.0.0.5:9618?PrivAddr=%3c192.168.0.5:9618%3e&PrivNet=lan&addrs=10.0.0.5-9618>";
    Sinful s(contact);
    ASSERT_TRUE(s.valid());
    EXPECT_STREQ(s.privateAddress(), "<192.168.0.5:9618>");
    Sinful back(s.asV1Text());
    ASSERT_TRUE(back.valid()) << s.asV1Text();
    EXPECT_STREQ(back.asText(), contact);
}

TEST(Sinful, RefersToThisProcess) {
    struct Case {
        const char* mine;
        const char* other;
        bool same;
    };
    // A missing sock matches "collector" in either direction, but no other id. Differing hosts
    // still match when the other address is listed in addrs or is the private address. Without a
    // port there is no match, even between identical texts.
    const Case cases[] = {
        {"<10.0.0.5:9618>", "<10.0.0.5:9618>", true},
        {"<10.0.0.5:9618>", "<10.0.0.5:9619>", false},
        {"<10.0.0.5:9618?sock=collector>", "<10.0.0.5:9618>", true},
        {"<10.0.0.5:9618>", "<10.0.0.5:9618?sock=collector>", true},
        {"<10.0.0.5:9618?sock=tovrin>", "<10.0.0.5:9618>", false},
        {"<10.0.0.5:9618?sock=a>", "<10.0.0.5:9618?sock=a>", true},
        {"<10.0.0.5:9618?sock=a>", "<10.0.0.5:9618?sock=b>", false},
        {"<node7:9618?addrs=10.0.0.5-9618>", "<10.0.0.5:9618>", true},
        {"<node7:9618?addrs=10.0.0.5-9618>", "<10.0.0.6:9618>", false},
        {"<10.0.0.5:9618?PrivAddr=%3c192.168.0.5:9618%3e>", "<192.168.0.5:9618>", true},
        {"<10.0.0.5>", "<10.0.0.5>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mine) + " vs " + c.other);
        EXPECT_EQ(Sinful(c.mine).refersToThisProcess(Sinful(c.other)), c.same);
    }
}

TEST(Sinful, BrokerHelpers) {
    std::string address, id;
    EXPECT_TRUE(split_brx_contact("1.2.3.4:5#42", address, id, "test"));
    EXPECT_EQ(address, "1.2.3.4:5");
    EXPECT_EQ(id, "42");
    EXPECT_FALSE(split_brx_contact("1.2.3.4:5", address, id, "test"));
    uint32_t n = 0;
    // 4294967295 is the largest 32-bit unsigned value; one more must be refused, not wrapped round
    // to 0.
    EXPECT_TRUE(parse_brx_id(n, "4294967295"));
    EXPECT_EQ(n, 4294967295u);
    EXPECT_FALSE(parse_brx_id(n, "4294967296"));
    EXPECT_FALSE(parse_brx_id(n, "x"));
    EXPECT_EQ(brx_contact_text("a:1", 9), "a:1#9");
    // A broker contact without '#' makes the whole contact invalid. Its version-1 text is then the
    // empty list "{}", while a contact with a bad escape gives null, so callers may meet either
    // form.
    Sinful bad("<h:1?BRXID=nohash>");
    EXPECT_FALSE(bad.valid());
    EXPECT_STREQ(bad.asV1Text(), "{}");
}

// A broker contact in BRXID is the broker's contact text without its angle
// brackets (brokerAddressText), since the version-1 form wraps it in them;
// one that keeps its brackets would be read as "<<...>>" and is refused.
TEST(Sinful, BrokerContactIsCarriedWithoutItsBrackets) {
    // Decoded, %23 is the '#' before the id, %3f and %3d introduce the broker's own sock, and %20
    // separates two brokers. The last case carries escaped brackets, %3c and %3e, around the
    // address.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"<10.0.0.5:9618?BRXID=192.0.2.7:9620%237>", true},
        {"<10.0.0.5:9618?BRXID=192.0.2.7:9620%3fsock%3dbroker%237>", true},
        {"<10.0.0.5:9618?BRXID=192.0.2.7:9620%237%20192.0.2.8:9620%238>", true},
        {"<10.0.0.5:9618?BRXID=%3c192.0.2.7:9620%3e%237>", false},
    };
    for (const auto& c : cases) {
        Sinful contact(c.text);
        EXPECT_EQ(contact.valid(), c.valid) << c.text;
        // Only valid contacts are parsed a second time; for these, the text, the broker list and
        // the version-1 form must agree.
        if (!c.valid) continue;
        Sinful again(contact.asText());
        EXPECT_TRUE(again.valid()) << c.text;
        EXPECT_STREQ(again.getBRXContact(), contact.getBRXContact()) << c.text;
        EXPECT_STREQ(again.asV1Text(), contact.asV1Text()) << c.text;
    }
    Sinful broker("<192.0.2.7:9620?sock=broker>");
    Sinful behind("<10.0.0.5:9618>");
    // Builds the value the way a caller would: address text without brackets, then '#' and the id
    // 7. The sock of the broker has to survive the trip through the version-1 form and come back
    // in front of "#7".
    behind.setBrokerContact(brx_contact_text(broker.brokerAddressText().c_str(), 7).c_str());
    EXPECT_TRUE(behind.valid());
    EXPECT_STREQ(Sinful(behind.asV1Text()).getBRXContact(), "192.0.2.7:9620?sock=broker#7");
}

}  // namespace
