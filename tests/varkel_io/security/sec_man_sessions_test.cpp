// The session cache: entries with lifetimes and leases under the injected
// clock, the caches of tags, the index by address and by process, the
// command map, and the sweeps that drop sessions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "security_test_support.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/security/key_cache.h"

namespace {

using Ids = std::vector<std::string>;

// The helpers build entries with just the attributes a test needs and ask for them the way a
// command would. Time comes from the injected clock through now(), which returns a reference, so a
// test moves time forward by adding to it.
class SessionCacheTest : public SecManTest {
protected:
    static varkel_sockaddr address(const char* ip, int port) {
        // A helper that returns a value cannot use the ASSERT macros, which return without one, so
        // a bad address is only recorded as a failure.
        varkel_sockaddr a;
        EXPECT_TRUE(a.from_ip_string(ip));
        a.assign_port(port);
        return a;
    }
    // A session with a policy naming the command address and commands.
    static KeyCacheEntry session(const std::string& id, int64_t expiration = 0, int lease = 0,
                                 const char* command_sock = nullptr, const char* commands = nullptr,
                                 const varkel_sockaddr* peer = nullptr) {
        // Policy and key are locals whose addresses are passed on, so the entry has to take copies
        // of both before this returns.
        compat_lodax::Lodax policy;
        policy.InsertLiteral("Sid", id);
        if (command_sock) policy.InsertLiteral("ServerCommandSock", command_sock);
        if (commands) policy.InsertLiteral("ValidCommands", commands);
        const unsigned char bytes[] = "0123456789abcdef";
        // The literal has 17 bytes with its terminator; only the first 16 make the key.
        CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
        return KeyCacheEntry(id, peer, &key, &policy, expiration, lease);
    }
    // This is more than a look: a session found expired is removed by the lookup, as the lease
    // test shows. Use the cache's own lookup where the entry must stay.
    static bool live(const std::string& id) {
        KeyCacheEntry* entry = nullptr;
        return SecMan::lookupLiveSession(id, entry) && entry && entry->id() == id;
    }
    // How many of the sessions "<prefix>0" to "<prefix><count - 1>" live.
    static size_t live_count(const std::string& prefix, int count) {
        size_t kept = 0;
        for (int i = 0; i < count; ++i) kept += live(prefix + std::to_string(i)) ? 1 : 0;
        return kept;
    }
    static int64_t& now() { return testclock::now(); }
};

TEST_F(SessionCacheTest, LeaseExpiresUnusedSessionsAndUseRenewsIt) {
    // The lifetime is a day and the lease a minute. The earlier end counts, so the session expires
    // 60 seconds from now.
    ASSERT_TRUE(current_session_cache().insert(session("leased", now() + 86400, 60)));
    KeyCacheEntry* entry = current_session_cache().lookup("leased");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->expiration(), now() + 60);
    EXPECT_STREQ(entry->expiryKind(), "lease");

    now() += 50;
    ASSERT_TRUE(live("leased"));
    current_session_cache().lookup("leased")->renewLease();  // a command used it
    // 100 seconds have passed since the insert, more than the lease allows, but the renewal at 50
    // moved the end to 110.
    now() += 50;
    EXPECT_TRUE(live("leased"));
    EXPECT_EQ(current_session_cache().expiredSessions(now()), Ids{});
    now() += 61;
    // The clock now stands at 161, past the renewed lease but far from the lifetime. The list is
    // asked before live(), because after that lookup the cache is empty.
    EXPECT_EQ(current_session_cache().expiredSessions(now()), Ids{"leased"});
    EXPECT_FALSE(live("leased"));
    EXPECT_EQ(current_session_cache().count(), 0u);
    EXPECT_TRUE(logged("KEYCACHE: Session leased lease expired at "));
    EXPECT_TRUE(logged("KEYCACHE: Removed leased from key cache."));
}

TEST_F(SessionCacheTest, ExpirationKinds) {
    struct Case {
        int64_t expiration;
        int lease;
        int64_t effective;  // from now
        const char* kind;
    };
    // The earlier of the two ends is in force and names the kind: 20 against a lease of 30 is a
    // lifetime, a lease of 30 with no lifetime is a lease. Zero on either side means no such
    // limit, and zero on both gives no end and an empty kind.
    const Case cases[] = {
        {0, 0, 0, ""},
        {100, 0, 100, "lifetime"},
        {0, 30, 30, "lease"},
        {20, 30, 20, "lifetime"},
    };
    for (const Case& c : cases) {
        // An expiration of 0 is passed on as it is. Added to the clock it would mean a session
        // that ends at this very moment instead of one that never does.
        KeyCacheEntry entry = session("s", c.expiration ? now() + c.expiration : 0, c.lease);
        EXPECT_EQ(entry.expiration(), c.effective ? now() + c.effective : 0);
        EXPECT_STREQ(entry.expiryKind(), c.kind);
    }
    // Never expiring: no sweep lists it, every lookup finds it.
    ASSERT_TRUE(current_session_cache().insert(session("forever")));
    now() += 10 * 365 * 86400LL;
    EXPECT_EQ(current_session_cache().expiredSessions(now()), Ids{});
    EXPECT_TRUE(live("forever"));
    SecMan::dropSession("forever");
    // The session was dropped without having expired, so only the general removal line may appear
    // and not one that speaks of an expiration.
    EXPECT_FALSE(logged("security session forever"));
    EXPECT_TRUE(logged("DC_INVALIDATE_KEY: removed key id forever."));
}

TEST_F(SessionCacheTest, InsertStoresACopyAndRefusesADuplicateId) {
    KeyCacheEntry mine = session("dup", 0, 0, "<10.0.0.1:1>");
    ASSERT_TRUE(current_session_cache().insert(mine));
    KeyCacheEntry* stored = current_session_cache().lookup("dup");
    // The cache holds its own copy, so changing the entry that was passed in does not change the
    // session.
    ASSERT_NE(stored, &mine);
    EXPECT_EQ(text_of(*stored->policy(), "ServerCommandSock"), "<10.0.0.1:1>");

    KeyCacheEntry other = session("dup", 0, 0, "<10.0.0.2:2>");
    EXPECT_FALSE(current_session_cache().insert(other));
    EXPECT_EQ(text_of(*current_session_cache().lookup("dup")->policy(), "ServerCommandSock"), "<10.0.0.1:1>");
    // The refused entry must not get into the address index either; otherwise the index would
    // point from the second address to a session that does not belong to it.
    EXPECT_EQ(current_session_cache().sessionsForAddress("<10.0.0.2:2>"), Ids{});

    // Copies of a cache are deep and independent.
    KeyCache copy(current_session_cache());
    ASSERT_NE(copy.lookup("dup"), stored);
    // The copied session brings its key along; a copy that shared or lost it would fail here or
    // after the removal below.
    EXPECT_EQ(copy.lookup("dup")->key()->keyLength(), 16);
    copy.remove("dup");
    EXPECT_NE(current_session_cache().lookup("dup"), nullptr);
    // The copy has just lost its session. Assignment must bring back both the session and the
    // address index built over it, and the index is what the next line asks.
    copy = current_session_cache();
    EXPECT_EQ(copy.sessionsForAddress("<10.0.0.1:1>"), Ids{"dup"});
}

TEST_F(SessionCacheTest, TagsSelectTheirOwnCaches) {
    SecMan::selectSessionCache("a");
    ASSERT_TRUE(current_session_cache().insert(session("in-a")));
    SecMan::mapCommand(SecMan::commandKey("<10.0.0.1:9618>", 519), "in-a");
    // The tag is part of the key and the default tag adds nothing to it. So one address and
    // command can lead to different sessions in different caches, though all mappings share one
    // table.
    EXPECT_EQ(SecMan::commandKey("<10.0.0.1:9618>", 519), "{a,<10.0.0.1:9618>,<519>}");
    SecMan::selectSessionCache("");
    EXPECT_EQ(SecMan::commandKey("<10.0.0.1:9618>", 519), "{<10.0.0.1:9618>,<519>}");
    EXPECT_FALSE(live("in-a"));
    ASSERT_TRUE(current_session_cache().insert(session("in-default")));
    SecMan::mapCommand(SecMan::commandKey("<10.0.0.1:9618>", 519), "in-default");
    SecMan::selectSessionCache("a");
    EXPECT_TRUE(live("in-a"));
    EXPECT_FALSE(live("in-default"));

    // Forgetting under a tag clears that tag's cache, and every mapping.
    SecMan::forgetAllSessions();
    EXPECT_EQ(current_session_cache().count(), 0u);
    // The command map is common to all tags, so the default cache's mapping is gone too although
    // its session stays. That session is mapped anew below before the second operation is tried.
    EXPECT_EQ(SecMan::commandMapSize(), 0u);
    SecMan::selectSessionCache("");
    EXPECT_TRUE(live("in-default"));

    // The varkel module's clearCurrentSessionCache is the same operation.
    SecMan::mapCommand(SecMan::commandKey("<10.0.0.1:9618>", 519), "in-default");
    SecMan::clearCurrentSessionCache();
    EXPECT_FALSE(live("in-default"));
    EXPECT_EQ(SecMan::commandMapSize(), 0u);
}

// A caller with a tag of its own (a varkel module security context) makes
// the key the current tag would make.
TEST_F(SessionCacheTest, AKeyOfAGivenTagIsTheKeyOfThatTagWhenCurrent) {
    for (const char* tag : {"", "a", "pool-b"}) {
        SecMan::selectSessionCache(tag);
        EXPECT_EQ(SecMan::commandKeyOfTag(tag, "<10.0.0.1:9618>", 519), SecMan::commandKey("<10.0.0.1:9618>", 519))
            << tag;
        // With another tag selected commandKey() changes while commandKeyOfTag() must not, so the
        // two now differ. This shows that the second uses its argument and not the current tag.
        SecMan::selectSessionCache("other");
        EXPECT_NE(SecMan::commandKeyOfTag(tag, "<10.0.0.1:9618>", 519), SecMan::commandKey("<10.0.0.1:9618>", 519))
            << tag;
    }
    SecMan::selectSessionCache("");
    EXPECT_EQ(SecMan::commandKeyOfTag("a", "<10.0.0.1:9618>", 60011), "{a,<10.0.0.1:9618>,<60011>}");
    EXPECT_EQ(SecMan::commandKeyOfTag("", "<10.0.0.1:9618>", 60011), "{<10.0.0.1:9618>,<60011>}");
}

TEST_F(SessionCacheTest, IndexByCommandAddressAndByProcess) {
    ASSERT_TRUE(current_session_cache().insert(session("one", 0, 0, "<10.0.0.5:9618>")));
    ASSERT_TRUE(current_session_cache().insert(session("two", 0, 0, "<10.0.0.5:9618>")));
    EXPECT_EQ(current_session_cache().sessionsForAddress("<10.0.0.5:9618>"), (Ids{"one", "two"}));
    EXPECT_EQ(current_session_cache().sessionsForAddress(""), Ids{});
    current_session_cache().remove("one");
    // Removing a session also takes it out of the index and leaves the other one with the same
    // address listed.
    EXPECT_EQ(current_session_cache().sessionsForAddress("<10.0.0.5:9618>"), Ids{"two"});
    SecMan::dropSessionsForAddress("<10.0.0.5:9618>");
    EXPECT_EQ(current_session_cache().sessionsForAddress("<10.0.0.5:9618>"), Ids{});
    EXPECT_TRUE(logged("KEYCACHE: removing session two for <10.0.0.5:9618>"));

    // A child process is found by two attributes of its policy together, the parent's id and its
    // own pid. The entry needs neither a peer address nor a key for that.
    compat_lodax::Lodax policy;
    policy.InsertLiteral("ParentUniqueID", "host:10:20");
    policy.InsertLiteral("ServerPid", 77LL);
    ASSERT_TRUE(current_session_cache().insert(KeyCacheEntry("child", nullptr, nullptr, &policy, 0, 0)));
    EXPECT_EQ(current_session_cache().sessionsOfProcess("host:10:20", 77), Ids{"child"});
    // The parent's id alone is not enough: with pid 0 nothing is found, although a session with
    // that parent exists.
    EXPECT_EQ(current_session_cache().sessionsOfProcess("host:10:20", 0), Ids{});
    SecMan::dropSessionsOfProcess("host:10:20", 77);
    EXPECT_EQ(current_session_cache().count(), 0u);
    EXPECT_TRUE(logged("KEYCACHE: removing session child for host:10:20 pid 77"));
}

TEST_F(SessionCacheTest, DroppingASessionRemovesItsCommandMappings) {
    varkel_sockaddr peer = address("10.0.0.7", 9618);
    // The dropped session's mappings are worked out from its peer address and its list of
    // commands, here two, with a space after the comma that must not spoil the second.
    ASSERT_TRUE(current_session_cache().insert(session("mapped", 0, 0, nullptr, "519, 60014", &peer)));
    SecMan::mapCommand("{<10.0.0.7:9618>,<519>}", "mapped");
    SecMan::mapCommand("{<10.0.0.7:9618>,<60014>}", "mapped");
    SecMan::mapCommand("{other-name:9618,<519>}", "mapped");  // another address text stays
    EXPECT_EQ(current_session_cache().sessionsForAddress("<10.0.0.7:9618>"), Ids{"mapped"});
    EXPECT_TRUE(SecMan::dropSession("mapped"));
    // Two of the three mappings are gone. The third was made under an address text that cannot be
    // derived from the session, so it stays and still names a session that no longer exists.
    EXPECT_EQ(SecMan::commandMapSize(), 1u);
    std::string id;
    EXPECT_TRUE(SecMan::mappedSession("{other-name:9618,<519>}", id));
    EXPECT_EQ(id, "mapped");

    // An unknown id is logged and still answers true.
    EXPECT_TRUE(SecMan::dropSession("nobody"));
    EXPECT_TRUE(logged("DC_INVALIDATE_KEY: ignoring request to invalidate non-existant key nobody."));
}

TEST_F(SessionCacheTest, ExpiredSessionsAreSweptFromEveryCache) {
    ASSERT_TRUE(current_session_cache().insert(session("short", now() + 10)));
    ASSERT_TRUE(current_session_cache().insert(session("long", now() + 1000)));
    SecMan::selectSessionCache("b");
    ASSERT_TRUE(current_session_cache().insert(session("short-b", now() + 10)));
    // One second past the end of the two short sessions, one in the default cache and one under
    // tag b.
    now() += 11;
    SecMan::dropExpiredSessions();
    EXPECT_EQ(current_session_cache().count(), 0u);
    // The process cache is the one of the empty tag. It was not selected during the sweep, and
    // still its expired session is gone and its long one kept.
    EXPECT_EQ(process_key_cache().count(), 1u);
    EXPECT_NE(process_key_cache().lookup("long"), nullptr);
    EXPECT_TRUE(logged("DC_INVALIDATE_KEY: security session short lifetime expired."));
}

TEST_F(SessionCacheTest, ExpirationLingerAndAttributes) {
    ASSERT_TRUE(current_session_cache().insert(session("s", 0, 0, "<10.0.0.1:1>")));
    EXPECT_TRUE(SecMan::SetSessionExpiration("s", now() + 30));
    // The expiration is given as a point in time, while the log shows the distance to it, 30
    // seconds.
    EXPECT_TRUE(logged("Set expiration time for security session s to 30s"));
    EXPECT_FALSE(SecMan::SetSessionExpiration("unknown", now()));
    EXPECT_TRUE(logged("SECMAN: SetSessionExpiration failed to find session unknown"));
    EXPECT_TRUE(SecMan::SetSessionLingerFlag("s"));
    EXPECT_TRUE(current_session_cache().lookup("s")->lingering());
    EXPECT_FALSE(SecMan::SetSessionLingerFlag("unknown"));

    std::string value;
    EXPECT_TRUE(SecMan::sessionStringAttribute("s", "ServerCommandSock", value));
    EXPECT_EQ(value, "<10.0.0.1:1>");
    EXPECT_FALSE(SecMan::sessionStringAttribute("s", "Missing", value));
    EXPECT_FALSE(SecMan::sessionStringAttribute("unknown", "Sid", value));
    current_session_cache().lookup("s")->policy()->InsertLiteral("x509UserProxyEmail", "a@b");
    compat_lodax::Lodax proxy;
    EXPECT_TRUE(SecMan::sessionProxyAttributes("s", proxy));
    // The session also holds Sid and ServerCommandSock; of the three only the proxy attribute may
    // be copied.
    EXPECT_EQ(names_of(proxy), (std::set<std::string>{"x509UserProxyEmail"}));
    EXPECT_FALSE(SecMan::sessionProxyAttributes("unknown", proxy));
}

}  // namespace

namespace {

// Sessions peers negotiate with a daemon are bounded: past the bound the
// oldest whose peer never authenticated goes first, then the oldest of the
// others; a session that already left is not counted, and the sweep says
// once what was dropped.
TEST_F(SessionCacheTest, IncomingSessionsAreBoundedStrangersFirst) {
    param_table_set("SEC_MAX_INCOMING_SESSIONS", "3");
    // The result follows the order of this list and not the order of insertion, so the comparisons
    // below say which sessions are cached and nothing about their age. An id that is missing here
    // would go unnoticed.
    auto cached = [] {
        Ids ids;
        for (const char* id : {"a1", "s1", "s2", "a2", "s3", "s4", "a3", "a4", "gone"}) {
            if (current_session_cache().lookup(id)) ids.push_back(id);
        }
        return ids;
    };
    // The second argument says whether the peer authenticated: the a sessions did, the s sessions
    // did not.
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("a1"), true));
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("s1"), false));
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("gone"), false));
    ASSERT_TRUE(SecMan::dropSession("gone"));
    // This is the fourth session handed in but the third still cached, because "gone" has left. If
    // it were still counted, s1 would be dropped here already.
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("s2"), false));
    EXPECT_EQ(cached(), (Ids{"a1", "s1", "s2"}));

    // One over the bound of 3: a1 is the oldest, yet s1 goes, the oldest of those that never
    // authenticated.
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("a2"), true));
    EXPECT_EQ(cached(), (Ids{"a1", "s2", "a2"}));
    // The newcomer is itself a stranger and stays; the older stranger s2 makes room for it.
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("s3"), false));
    EXPECT_EQ(cached(), (Ids{"a1", "a2", "s3"}));
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("s4"), false));
    EXPECT_EQ(cached(), (Ids{"a1", "a2", "s4"}));
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("a3"), true));
    EXPECT_EQ(cached(), (Ids{"a1", "a2", "a3"}));
    // No stranger left: the oldest authenticated session goes.
    ASSERT_TRUE(SecMan::cacheIncomingSession(session("a4"), true));
    EXPECT_EQ(cached(), (Ids{"a2", "a3", "a4"}));
    // The refused duplicate must not cost another session its place, so the count stays at three.
    EXPECT_FALSE(SecMan::cacheIncomingSession(session("a4"), true)) << "an id already cached";
    EXPECT_EQ(current_session_cache().count(), 3u);

    EXPECT_FALSE(logged("SECMAN: the session cache was full"));
    SecMan::dropExpiredSessions();
    // The five are s1, s2, s3, s4 and a1, of which the first four were strangers. Neither "gone",
    // which was dropped on request, nor the refused duplicate is counted.
    EXPECT_TRUE(
        logged("SECMAN: the session cache was full (SEC_MAX_INCOMING_SESSIONS); dropped 5 sessions since "
               "the last sweep, 4 of them never authenticated.\n"));
    // The totals were reported and start again from zero, so a second sweep with nothing to say
    // must leave the log at the same length.
    const size_t length = log_text().size();
    SecMan::dropExpiredSessions();
    EXPECT_EQ(log_text().size(), length) << "nothing dropped, nothing logged";
    param_table_set("SEC_MAX_INCOMING_SESSIONS", nullptr);
}

// A session of `user` made from `ip` (by `method`, when one is named).
KeyCacheEntry peer_session(const std::string& id, const char* ip, const char* user, const char* method = nullptr) {
    // The address is given without a port, since only the host part is meant to tell these peers
    // apart. A failed parse is only recorded, as this function returns a value.
    varkel_sockaddr from;
    EXPECT_TRUE(from.from_ip_string(ip));
    compat_lodax::Lodax policy;
    policy.InsertLiteral("Sid", id);
    policy.InsertLiteral("User", user);
    if (method) policy.InsertLiteral("AuthMethods", method);
    const unsigned char bytes[] = "0123456789abcdef";
    CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
    return KeyCacheEntry(id, &from, &key, &policy, 0, 0);
}

// A peer is an address and a user: one that opens session after session
// gives up its own, never another peer's, whether it keeps to one name,
// spreads over many names, or meets its own bound first.
TEST_F(SessionCacheTest, IncomingSessionsOfOnePeerEvictOnlyItsOwn) {
    struct Case {
        const char* what;
        const char* bound;
        const char* per_peer;
        // The flood's i-th session: from this address, as this user.
        std::function<std::pair<const char*, std::string>(int)> flood;
        size_t flood_kept;
    };
    // Alice and Bob hold one session each, so under a bound of 4 the flood keeps two; in the last
    // case its own bound of 3 applies long before 100. With a new name each time every flood
    // session looks like a peer of its own at Alice's address. Dropping simply the oldest would
    // then remove Alice's, the first one cached.
    const Case cases[] = {
        {"one name from another host", "4", nullptr,
         [](int) { return std::make_pair("10.0.0.2", std::string("mallory@uid.example")); }, 2},
        {"one name from the same host", "4", nullptr,
         [](int) { return std::make_pair("10.0.0.1", std::string("mallory@uid.example")); }, 2},
        {"a new name each time from the same host", "4", nullptr,
         [](int i) { return std::make_pair("10.0.0.1", "claimed" + std::to_string(i) + "@uid.example"); }, 2},
        {"its own bound before the cache's", "100", "3",
         [](int) { return std::make_pair("10.0.0.1", std::string("mallory@uid.example")); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case caches the same ids again, and an id that is already cached is refused, so the
        // sessions of the case before must be gone.
        SecMan::resetProcessStateForTests();
        param_table_set("SEC_MAX_INCOMING_SESSIONS", c.bound);
        param_table_set("SEC_MAX_INCOMING_SESSIONS_PER_PEER", c.per_peer);
        // Both are cached before the flood and are therefore the oldest; they survive only if the
        // choice looks at the peer and not just at age.
        ASSERT_TRUE(SecMan::cacheIncomingSession(peer_session("alice-1", "10.0.0.1", "alice@uid.example"), true));
        ASSERT_TRUE(SecMan::cacheIncomingSession(peer_session("bob-1", "10.0.0.3", "bob@uid.example"), true));
        const int flood = 20;
        for (int i = 0; i < flood; ++i) {
            // The pair is kept in a variable because it owns the user name whose c_str() is passed
            // on below.
            auto peer = c.flood(i);
            ASSERT_TRUE(SecMan::cacheIncomingSession(
                peer_session("flood-" + std::to_string(i), peer.first, peer.second.c_str()), true));
        }
        EXPECT_TRUE(live("alice-1"));
        EXPECT_TRUE(live("bob-1"));
        EXPECT_EQ(live_count("flood-", flood), c.flood_kept);
        // The flood keeps its newest.
        EXPECT_TRUE(live("flood-" + std::to_string(flood - 1)));
    }
    param_table_set("SEC_MAX_INCOMING_SESSIONS", nullptr);
    param_table_set("SEC_MAX_INCOMING_SESSIONS_PER_PEER", nullptr);
}

// A claimed or anonymous name proves nothing: such sessions count as never
// authenticated, and they are one peer per address prefix (all of
// 127.0.0.0/8 is one), whatever names they give.  A flood of them, from one
// loopback address or spread over many, gives up its own sessions and
// never the two of a peer that authenticated over SSL.
TEST_F(SessionCacheTest, ClaimedNamesNeverEvictAnAuthenticatedPeer) {
    struct Case {
        const char* what;
        const char* bound;
        const char* per_peer;
        // The method goes into the session's policy as AuthMethods. It is the only thing that
        // tells a claimed name from a proven one here, since the authenticated flag is true for
        // both.
        const char* method;
        // The address of the flood's i-th session.
        std::function<std::string(int)> address;
        size_t flood_kept;
    };
    const auto same = [](int) { return std::string("127.0.0.1"); };
    // These addresses differ in the third number, so a rule by /24 alone would see 20 peers. The
    // ones of subnet differ only in the last number and fall into a single /24; there the count
    // starts at 1.
    const auto spread = [](int i) { return "127.0." + std::to_string(i) + ".1"; };
    const auto subnet = [](int i) { return "10.1.2." + std::to_string(i + 1); };
    // Two sessions of Alice under a bound of 4 leave two for the flood. Under the per-peer bound
    // the cache has room for all 20, so keeping only 3 shows that the many addresses and names
    // were counted as one peer.
    const Case cases[] = {
        {"claimed names from one address", "4", nullptr, "CLAIMTOBE", same, 2},
        {"claimed names from all of 127.0.0.0/8", "4", nullptr, "CLAIMTOBE", spread, 2},
        {"anonymous from all of 127.0.0.0/8", "4", nullptr, "ANONYMOUS", spread, 2},
        {"claimed names under the per-peer bound", "100", "3", "CLAIMTOBE", spread, 3},
        {"claimed names from one /24 under the per-peer bound", "100", "3", "CLAIMTOBE", subnet, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecMan::resetProcessStateForTests();
        param_table_set("SEC_MAX_INCOMING_SESSIONS", c.bound);
        param_table_set("SEC_MAX_INCOMING_SESSIONS_PER_PEER", c.per_peer);
        // Alice uses the same loopback address as the first flood and holds two sessions, older
        // than any of the flood's. Neither address nor age protects her, only the method by which
        // she authenticated.
        for (const char* id : {"alice-1", "alice-2"}) {
            ASSERT_TRUE(SecMan::cacheIncomingSession(peer_session(id, "127.0.0.1", "alice@uid.example", "SSL"), true));
        }
        const int flood = 20;
        for (int i = 0; i < flood; ++i) {
            // The user name changes with each session as well. Counted by name, no peer would ever
            // have more than one session and the per-peer bound of 3 would never be reached.
            const std::string id = "claim-" + std::to_string(i);
            const std::string user = "claimed" + std::to_string(i) + "@uid.example";
            // The handshake succeeded: the daemon calls the peer authenticated.
            ASSERT_TRUE(
                SecMan::cacheIncomingSession(peer_session(id, c.address(i).c_str(), user.c_str(), c.method), true));
        }
        EXPECT_TRUE(live("alice-1"));
        EXPECT_TRUE(live("alice-2"));
        // The count and the check of the last id belong together: the first says how many of the
        // flood remain, the second that the newest is among them.
        EXPECT_EQ(live_count("claim-", flood), c.flood_kept);
        EXPECT_TRUE(live("claim-" + std::to_string(flood - 1)));
    }
    param_table_set("SEC_MAX_INCOMING_SESSIONS", nullptr);
    param_table_set("SEC_MAX_INCOMING_SESSIONS_PER_PEER", nullptr);
}

}  // namespace
