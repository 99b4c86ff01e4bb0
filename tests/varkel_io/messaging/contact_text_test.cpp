// The contact-string grammar: splitting, parameter escaping and the route
// list of the version-1 form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "varkel_io/messaging/contact_text.h"

namespace {

// An owned copy of one split. The two flags keep an absent part (null pointer) apart from one that
// is present but empty, which the strings alone cannot show.
struct Split {
    bool ok;
    std::string host, port, params;
    bool has_port, has_params;
};

Split split(const char* text) {
    char *h = nullptr, *p = nullptr, *q = nullptr;
    // The members of a braced list are evaluated from left to right, so the call has set h, p and
    // q before the later items read them. Moving `ok` out of first place would break this.
    Split s{split_contact_text(text, &h, &p, &q), h ? h : "", p ? p : "", q ? q : "", p != nullptr, q != nullptr};
    // A refused text must hand out no strings at all, not even the parts read before the fault.
    if (!s.ok) {
        EXPECT_TRUE(!h && !p && !q);
    }
    free(h);
    free(p);
    free(q);
    return s;
}

TEST(ContactText, SplitTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;  // null: absent
        const char* params;
    };
    // The closing '>' has to be the last character, and a bracketed IPv6 host loses its brackets.
    // "<h:>" has a port that is empty, while "<node7>" has none.
    const Case cases[] = {
        {"<10.0.0.5:9618>", true, "10.0.0.5", "9618", nullptr},
        {"<10.0.0.5:9618x>", false, "", nullptr, nullptr},
        {"<10.0.0.5:9618> ", false, "", nullptr, nullptr},
        {"<[::1]:9618>", true, "::1", "9618", nullptr},
        {"<[::1>", false, "", nullptr, nullptr},
        {"<node7>", true, "node7", nullptr, nullptr},
        {"<>", true, "", nullptr, nullptr},
        {"<h:>", true, "h", "", nullptr},
        {"<h:1?a=b&c>", true, "h", "1", "a=b&c"},
        {"<h?x>", true, "h", nullptr, "x"},
        {"<h:1?a=b", false, "", nullptr, nullptr},
        {"h:1", false, "", nullptr, nullptr},
        {"", false, "", nullptr, nullptr},
        {"<h:1>>", false, "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Split s = split(c.text);
        EXPECT_EQ(s.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.has_port, c.port != nullptr);
        if (c.port) {
            EXPECT_EQ(s.port, c.port);
        }
        EXPECT_EQ(s.has_params, c.params != nullptr);
        if (c.params) {
            EXPECT_EQ(s.params, c.params);
        }
    }
    // Null text is refused before the output pointers, null here too, are touched.
    EXPECT_FALSE(split_contact_text(nullptr, nullptr, nullptr, nullptr));
}

TEST(ContactText, LooksLikeIpv6Host) {
    // The rule is two or more colons before any '?'. "h:1?x:y" has only one there and "a?b:c:d"
    // has none, while "a:b:c?d" has two.
    const std::pair<const char*, bool> cases[] = {
        {"fe80::1", true},  {"::1", true},     {"node7", false},   {"h:1", false},
        {"h:1?x:y", false}, {"a:b:c?d", true}, {"a?b:c:d", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_ipv6_host(c.first), c.second) << c.first;
}

TEST(ContactText, ParamsDecodeAndCanonicalEncode) {
    struct Case {
        const char* text;
        bool ok;
        const char* canonical;
    };
    // Both '&' and ';' separate parameters, empty items are skipped and the last of two equal
    // names wins, so "b=2&a=1;b=3" comes out as "a=1&b=3". Output is sorted by byte value, which
    // puts "PrivNet" before "addrs". A '+' stays a plus and is not read as a space, and a name
    // without a value is written without '='. An empty name or a broken escape refuses the whole
    // text.
    const Case cases[] = {
        {"b=2&a=1;b=3", true, "a=1&b=3"},
        {"&&;noUDP", true, "noUDP"},
        {"PrivNet=x&addrs=y", true, "PrivNet=x&addrs=y"},
        {"addrs=y&PrivNet=x", true, "PrivNet=x&addrs=y"},
        {"k=%41%62+", true, "k=Ab+"},
        {"", true, ""},
        {"=x", false, nullptr},
        {"k=%zz", false, nullptr},
        {"k=%4", false, nullptr},
        {"k%=1", false, nullptr},
        {"a=1&=2", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ContactParams params;
        EXPECT_EQ(decode_contact_params(c.text, params), c.ok);
        if (c.ok) {
            EXPECT_EQ(encode_contact_params(params), c.canonical);
        }
    }
}

TEST(ContactText, EscapingRoundTrip) {
    struct Case {
        std::string value;
        std::string encoded;
    };
    // Escapes are two lower-case hex digits. The separators, '%' itself, spaces, NUL and bytes
    // above 127 are escaped; the punctuation in the "keep" row passes through.
    const Case cases[] = {
        {"a=b", "a%3db"},
        {"x&y", "x%26y"},
        {"<in>", "%3cin%3e"},
        {"two words", "two%20words"},
        {"\xe9t\xe9", "%e9t%e9"},
        {"keep#+-.:[]_Az09", "keep#+-.:[]_Az09"},
        {std::string("nul\0in", 6), "nul%00in"},
        {"50%;", "50%25%3b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        std::string out;
        url_encode_param(c.value, out);
        EXPECT_EQ(out, c.encoded);
        // The second name starts with a byte above 127, so names have to be escaped as well as
        // values.
        ContactParams params{{"k", c.value},
                             {"\xff"
                              "key",
                              c.value}};
        ContactParams back;
        // Passing c_str() loses nothing, since a NUL inside a value was written as %00.
        ASSERT_TRUE(decode_contact_params(encode_contact_params(params).c_str(), back));
        EXPECT_EQ(back, params);
    }
}

// Written exactly as serialize() writes it, down to attribute order and spacing, because the test
// compares the rebuilt text byte for byte. The first two routes are direct ones; the others belong
// to brokers 0 and 1.
const char* const kTwoBrokerList =
    "{[ p=\"primary\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; alias=\"node7\"; spid=\"collector\"; ], "
    "[ p=\"IPv4\"; a=\"10.0.0.5\"; port=9618; n=\"Internet\"; spid=\"collector\"; noUDP=true; ], "
    "[ p=\"primary\"; a=\"192.168.1.1\"; port=100; n=\"Internet\"; brxid=\"4\"; brxspid=\"brx\"; brokerIndex=0; ], "
    "[ p=\"IPv4\"; a=\"192.168.1.1\"; port=100; n=\"Internet\"; brxid=\"4\"; brokerIndex=0; ], "
    "[ p=\"primary\"; a=\"192.168.1.2\"; port=200; n=\"Internet\"; brxid=\"7\"; brokerIndex=1; ]}";

TEST(ContactText, RouteListRoundTripWithTwoBrokerGroups) {
    std::vector<SourceRoute> routes;
    std::string host, port;
    ASSERT_TRUE(parse_route_list(kTwoBrokerList, routes, &host, &port));
    ASSERT_EQ(routes.size(), 5u);
    // Host and port are those of the first route, not of the brokers' routes, which are marked
    // "primary" too.
    EXPECT_EQ(host, "10.0.0.5");
    EXPECT_EQ(port, "9618");
    EXPECT_EQ(routes[0].alias, "node7");
    EXPECT_EQ(routes[1].protocol, RouteProtocol::kIpv4);
    EXPECT_TRUE(routes[1].noUDP);
    EXPECT_EQ(routes[2].brxspid, "brx");
    EXPECT_EQ(routes[4].brokerIndex, 1);
    std::string written = "{";
    // serialize() gives one bracketed route; the braces and the ", " between routes are added
    // here.
    for (size_t k = 0; k < routes.size(); ++k) written += (k ? ", " : "") + routes[k].serialize();
    written += "}";
    EXPECT_EQ(written, kTwoBrokerList);
}

TEST(ContactText, RouteListRejects) {
    // Apart from the first two, each text is a well-formed list with one fault, such as a missing
    // brace, an unquoted value, a second space after '[', a number that does not parse or an
    // address that is too long. An empty list is refused too.
    const char* const cases[] = {
        "",
        "{}",
        "[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; ]",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\";",
        "{[ p=\"ipx\"; a=\"h\"; port=1; n=\"Internet\"; ]}",
        "{[ p=primary; a=\"h\"; port=1; n=\"Internet\"; ]}",
        "{[  p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=x; n=\"Internet\"; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; alias=bare; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; noUDP=yes; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; brokerIndex=z; ]}",
        "{[ p=\"primary\"; a=\"h\"; port=1; n=\"Internet\"; junk ]}",
        ("{[ p=\"primary\"; a=\"0123456789012345678901234567890123456789012345678901234567890123\"; port=1; "
         "n=\"Internet\"; ]}"),
    };
    for (const char* text : cases) {
        std::vector<SourceRoute> routes;
        EXPECT_FALSE(parse_route_list(text, routes, nullptr, nullptr)) << text;
    }
    std::vector<SourceRoute> routes;
    // What the parser lets through: an empty address, a port of -1 and an attribute it does not
    // know. "noUDP=" with nothing after it counts as set, whereas "noUDP=yes" above is refused.
    EXPECT_TRUE(parse_route_list("{[ p=\"primary\"; a=\"\"; port=-1; n=\"Internet\"; other=\"x\"; noUDP=; ]}", routes,
                                 nullptr, nullptr));
    EXPECT_TRUE(routes.at(0).noUDP);
}

TEST(ContactText, StripQuotes) {
    std::string s = "\"abc\"";
    strip_quotes(s);
    EXPECT_EQ(s, "abc");
    // A single quote cannot be both the opening and the closing one, so it stays.
    s = "\"";
    strip_quotes(s);
    EXPECT_EQ(s, "\"");
    // The item is stripped in place, which needs a writable array and not a literal.
    char buf[] = "\"x y\"";
    strip_quoted_item(buf);
    EXPECT_STREQ(buf, "x y");
}

}  // namespace
