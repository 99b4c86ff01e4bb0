// List entries split into user pattern and host entry, and the wildcard
// test used for granting access.
#include <gtest/gtest.h>

#include "varkel_io/security/authorization_entry.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Security messages have to be switched on here because SplitTable reads the strange-entry warning
// back from the log, besides checking the returned pair.
class AuthorizationEntries : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY"; }
};

TEST_F(AuthorizationEntries, SplitTable) {
    struct Case {
        const char* entry;
        const char* user;
        const char* host;
        bool strange;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "*", "10.0.0.0/8", false},
        {"10.0.0.0/255.0.0.0", "*", "10.0.0.0/255.0.0.0", false},
        {"fe80::/64", "*", "fe80::/64", false},
        {"joe@example.net/10.0.0.0/8", "joe@example.net", "10.0.0.0/8", false},
        {"joe@*/node7.example.net", "joe@*", "node7.example.net", false},
        {"*/*", "*", "*", false},
        {"*/node7.example.net", "*", "node7.example.net", false},
        {"joe@example.net", "joe@example.net", "*", false},
        {"node7.example.net", "*", "node7.example.net", false},
        {"*.example.net", "*", "*.example.net", false},
        {"*", "*", "*", false},
        {"joe/node7.example.net", "joe", "node7.example.net", true},
        {"joe/10.0.0.0/8", "joe", "10.0.0.0/8", false},
    };
    for (const Case& c : cases) {
        AuthorizationEntry e = split_authorization_entry(c.entry);
        EXPECT_EQ(e.user, c.user) << c.entry;
        EXPECT_EQ(e.host, c.host) << c.entry;
        // Comparing with the flag checks absence as well as presence. The log is not cleared
        // between rows, but the message holds the entry's own text, so an earlier warning cannot
        // answer for a later row.
        EXPECT_EQ(logged(std::string("IPVERIFY: warning, strange entry ") + c.entry + "\n"), c.strange) << c.entry;
    }
}

TEST(AuthorizationPatterns, MatchTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // Letter case is ignored, and a star in the text is an ordinary character, so joe@* does not
    // match *. For node1*1 the text needs at least 5 + 1 = 6 characters, which node11 has and
    // node1 lacks; ab*bc needs 4 and abc has 3.
    const Case cases[] = {
        {"*", "anything", true},
        {"*", "*", true},
        {"joe@example.net", "JOE@Example.NET", true},
        {"joe@example.net", "joe@example.ne", false},
        {"*@example.net", "ann@example.net", true},
        {"*@example.net", "ann@example.org", false},
        {"joe@*", "joe@anywhere", true},
        {"joe@*", "*", false},
        {"*.example.net", "node7.EXAMPLE.net", true},
        {"*.example.net", "example.net", false},
        {"node*.example.net", "node12.example.net", true},
        {"node*.example.net", "nodes.example.org", false},
        {"*example*", "www.example.net", true},
        {"*example*", "www.sample.net", false},
        // Prefix and suffix never share characters of the text.
        {"node1*1", "node1", false},
        {"node1*1", "node11", true},
        {"ab*bc", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(authorization_pattern_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    // A null on either side is no match, even against the pattern that accepts every text.
    EXPECT_FALSE(authorization_pattern_matches(nullptr, "x"));
    EXPECT_FALSE(authorization_pattern_matches("*", nullptr));
}

}  // namespace
