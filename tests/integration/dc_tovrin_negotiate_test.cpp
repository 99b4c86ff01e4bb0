// Negotiation sessions (DCTovrinNegotiate) against the test daemon's
// negotiation role run as a child process over loopback; the daemon serves
// scripted resource requests and logs each step ("negotiate: ..."): the
// header, the requests asked for in batches or one at a time as the
// daemon's version says, claims with the request's attributes copied into
// the offer, who ends the session, and what a closed session refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "integration/counted_steps.h"
#include "varkel_daemon_client/dc_tovrin_negotiate.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// A blank line separates the records. The cluster ids run from 1 to 3 so that the order of arrival
// can be checked, and each group differs so that a claim shows whose request it was given.
const char kRequests[] =
    "ClusterId = 1\nProcId = 0\nOwner = \"alice\"\nSubmitterGroup = \"g1\"\n\n"
    "ClusterId = 2\nProcId = 0\nOwner = \"alice\"\nSubmitterGroup = \"g2\"\n\n"
    "ClusterId = 3\nProcId = 0\nOwner = \"alice\"\nSubmitterGroup = \"g3\"\n";

// A record without ClusterId gives -1, which matches none of the expected ids.
int cluster_of(const compat_lodax::Lodax& record) {
    int id = -1;
    record.LookupIntValue("ClusterId", id);
    return id;
}

class DCTovrinNegotiateTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
    }
    std::unique_ptr<TestDaemon> tovrin(const char* requests, std::vector<std::string> settings = {}) {
        FILE* file = fopen(path("requests").c_str(), "w");
        EXPECT_NE(file, nullptr);
        if (file) {
            fputs(requests, file);
            fclose(file);
        }
        // The version test starts several daemons in turn in the same directory; the address file
        // of the one before must be gone when the next starts. With no such file the call fails,
        // and that is ignored.
        unlink(path("d/address").c_str());
        settings.push_back("TEST_DAEMON_PROFILE=claimtobe");
        settings.push_back("TEST_NEGOTIATE_REQUESTS=" + path("requests"));
        return start_daemon(settings);
    }
    // The daemon's negotiation lines, once the last one is `last`.
    static std::vector<std::string> lines_until(const TestDaemon& peer, const std::string& last) {
        // The last line is looked for before the log is copied, since a copy taken earlier could
        // lack lines the daemon had yet to write.
        EXPECT_TRUE(peer.logs("negotiate: " + last + "\n")) << peer.log();
        std::vector<std::string> lines;
        const std::string log = peer.log();
        // 11 is the length of the marker. In a log that begins with negotiate: 425, start is 11
        // and the newline is at 14, so substr takes the three characters 425. Without a closing
        // newline the length becomes huge and substr stops at the end of the log.
        for (size_t at = log.find("negotiate: "); at != std::string::npos; at = log.find("negotiate: ", at + 1)) {
            const size_t start = at + 11;
            lines.push_back(log.substr(start, log.find('\n', start) - start));
        }
        return lines;
    }
    // Fetches until the daemon has no more, whether a fetch brings a batch or one request. A
    // failure, or a fetch that brought nothing, also leaves the loop, so a broken session cannot
    // keep it turning forever.
    static std::vector<int> drain(DCTovrinNegotiate& session, NegotiateRequests& requests) {
        std::vector<int> clusters;
        while (!requests.done) {
            const char* failure = session.fetchRequests(requests);
            EXPECT_EQ(failure, nullptr) << failure;
            if (failure || requests.pending.empty()) break;
            for (const auto& record : requests.pending) clusters.push_back(cluster_of(record));
            // Emptied after reading, so that records already counted are not met again in the next
            // round.
            requests.pending.clear();
        }
        return clusters;
    }
};

TEST_F(DCTovrinNegotiateTest, TheDaemonVersionPicksBatchesOrOneRequestAtATime) {
    struct Case {
        const char* version;  // what the daemon announces; empty: its own, current one
        bool asks_size;
        std::vector<std::string> lines;  // after the header
    };
    // 8.3.0 gets batches and 8.2.99, just under it, does not. A batch names the size 5 once and is
    // ended with 425. Without batches each request costs a 417, so three requests take four: the
    // last one is answered by NO_MORE_JOBS.
    const Case cases[] = {
        {"", true, {"518 count=5", "sent request 1", "sent request 2", "sent request 3", "sent NO_MORE_JOBS", "425"}},
        {"8.3.0",
         true,
         {"518 count=5", "sent request 1", "sent request 2", "sent request 3", "sent NO_MORE_JOBS", "425"}},
        {"8.2.99",
         false,
         {"417", "sent request 1", "417", "sent request 2", "417", "sent request 3", "417", "sent NO_MORE_JOBS",
          "closed"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> settings;
        if (*c.version) settings.push_back(std::string("TEST_DAEMON_VERSION=") + c.version);
        auto peer = tovrin(kRequests, settings);
        // Declared outside the block so that it outlives the session, and read only after the
        // session is gone.
        CountedSteps steps;
        {
            DCTovrinNegotiate session(peer->contact(), steps);
            compat_lodax::Lodax ad;
            // The user given to open must win over this Owner, while Extra has to pass through
            // into the header.
            ad.AssignValue("Owner", "mallory");
            ad.AssignValue("Extra", 1LL);
            ASSERT_EQ(session.open("alice@uid.example", ad), nullptr) << c.version;
            EXPECT_TRUE(session.negotiating());
            // The size callback is expected to run only for a daemon that takes batches; the older
            // command sends no size.
            bool asked = false;
            std::shared_ptr<NegotiateRequests> requests;
            ASSERT_EQ(session.startRequests(
                          [&] {
                              asked = true;
                              return 5;
                          },
                          requests),
                      nullptr);
            EXPECT_EQ(asked, c.asks_size) << c.version;
            EXPECT_EQ(drain(session, *requests), std::vector<int>({1, 2, 3})) << c.version;
            // A batch that held requests is ended by this side; one at a
            // time, the daemon's NO_MORE_JOBS ended it.
            EXPECT_TRUE(session.disconnect());
            EXPECT_FALSE(session.negotiating());
        }
        const std::vector<std::string> seen = lines_until(*peer, c.lines.back());
        ASSERT_FALSE(seen.empty());
        EXPECT_NE(seen[0].find("Owner = \"alice@uid.example\""), std::string::npos) << seen[0];
        EXPECT_EQ(seen[0].find("mallory"), std::string::npos) << seen[0];
        // The ad held neither this attribute nor the next, so the opening itself puts them in as
        // empty strings.
        EXPECT_NE(seen[0].find("SubmitterTag = \"\""), std::string::npos) << seen[0];
        EXPECT_NE(seen[0].find("AutoClusterAttrs = \"\""), std::string::npos) << seen[0];
        EXPECT_NE(seen[0].find("Extra = 1"), std::string::npos) << seen[0];
        // The whole tail after the header is compared, so an extra or repeated command fails the
        // test as well as a missing one.
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), c.lines) << c.version;
        // The opening's configuration read and connect, its start, and
        // each fetch in a step of its own; the socket dropped in a quick one.
        EXPECT_EQ(steps.quick_, c.lines.back() == "425" ? 3 : 2) << c.version;
    }
}

TEST_F(DCTovrinNegotiateTest, AClaimTakesTheRequestsGroupAndJobIntoTheOffer) {
    auto peer = tovrin(kRequests);
    ClientSteps steps;
    {
        DCTovrinNegotiate session(peer->contact(), steps);
        ASSERT_EQ(session.open("alice@uid.example", compat_lodax::Lodax()), nullptr);
        std::shared_ptr<NegotiateRequests> requests;
        // A batch size of 1 fetches just the first of the three requests, cluster 1 in group g1.
        ASSERT_EQ(session.startRequests([] { return 1; }, requests), nullptr);
        ASSERT_EQ(session.fetchRequests(*requests), nullptr);
        ASSERT_EQ(requests->pending.size(), 1u);
        compat_lodax::Lodax offer;
        offer.AssignValue("Name", "slot1@host");
        // The offer starts with stale values and goes out twice: the first claim must overwrite
        // what its request supplies and drop the rest, and the second, with an empty request, must
        // drop all three.
        for (const char* stale : {"RemoteGroup", "RemoteNegotiatingGroup", "_varkel_RESOURCE_CLUSTER"}) {
            offer.AssignValue(stale, "old");
        }
        EXPECT_EQ(session.claimRefusal(), nullptr);
        EXPECT_EQ(session.sendClaim("claim-one", offer, requests->pending.front()), nullptr);
        EXPECT_EQ(session.sendClaim("claim-two", offer, compat_lodax::Lodax()), nullptr);
        // Destroyed while negotiating: the session is ended.
    }
    const std::vector<std::string> seen = lines_until(*peer, "425");
    std::vector<std::string> claims;
    for (const std::string& line : seen) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("472 ", 0) == 0) claims.push_back(line);
    }
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0].rfind("472 claim=claim-one ", 0), 0u) << claims[0];
    for (const char* expected : {"RemoteGroup = \"g1\"", "_varkel_RESOURCE_CLUSTER = 1", "_varkel_RESOURCE_PROC = 0",
                                 "Name = \"slot1@host\""}) {
        EXPECT_NE(claims[0].find(expected), std::string::npos) << expected << " in " << claims[0];
    }
    // The request has SubmitterGroup but nothing for the negotiating group, so the old value is
    // removed, not kept.
    EXPECT_EQ(claims[0].find("RemoteNegotiatingGroup"), std::string::npos) << claims[0];
    EXPECT_EQ(claims[1].rfind("472 claim=claim-two ", 0), 0u) << claims[1];
    for (const char* dropped : {"RemoteGroup", "RemoteNegotiatingGroup", "_varkel_RESOURCE_CLUSTER"}) {
        EXPECT_EQ(claims[1].find(dropped), std::string::npos) << dropped << " in " << claims[1];
    }
}

TEST_F(DCTovrinNegotiateTest, WhoEndsTheSessionAndWhatAClosedOneRefuses) {
    auto peer = tovrin("");
    ClientSteps steps;
    DCTovrinNegotiate session(peer->contact(), steps);
    ASSERT_EQ(session.open("alice@uid.example", compat_lodax::Lodax()), nullptr);
    std::shared_ptr<NegotiateRequests> requests;
    ASSERT_EQ(session.startRequests([] { return 2; }, requests), nullptr);
    std::shared_ptr<NegotiateRequests> again;
    EXPECT_STREQ(session.startRequests([] { return 2; }, again), "Already started negotiation for this session.");
    EXPECT_EQ(again, nullptr);
    // An empty queue is no error: the fetch succeeds, and done with nothing pending tells the
    // caller to stop.
    ASSERT_EQ(session.fetchRequests(*requests), nullptr);
    EXPECT_TRUE(requests->done);
    EXPECT_TRUE(requests->pending.empty());
    // No request came: the daemon's NO_MORE_JOBS ended the session.
    EXPECT_TRUE(session.disconnect());
    EXPECT_TRUE(session.disconnect()) << "a second disconnect does nothing";
    EXPECT_STREQ(session.fetchRequests(*requests), "Tried to continue negotiation after disconnect.");
    EXPECT_STREQ(session.claimRefusal(), "Not currently negotiating with tovrin");
    EXPECT_STREQ(session.sendClaim("claim", compat_lodax::Lodax(), compat_lodax::Lodax()),
                 "Not currently negotiating with tovrin");
    // Before the disconnect the same call said that negotiation had already started; now the
    // closed session is reported instead, so that check comes first.
    EXPECT_STREQ(session.startRequests([] { return 2; }, again), "Not currently negotiating with tovrin");
    EXPECT_EQ(lines_until(*peer, "sent NO_MORE_JOBS").back(), "sent NO_MORE_JOBS");
    EXPECT_EQ(peer->log().find("negotiate: 425"), std::string::npos) << peer->log();
}

TEST_F(DCTovrinNegotiateTest, AnUnreachableDaemonOpensNoSession) {
    ClientSteps steps;
    DCTovrinNegotiate session("<127.0.0.1:1>", steps);
    // A failed open returns its text and leaves the session as a closed one would be: not
    // negotiating, claims refused.
    EXPECT_STREQ(session.open("alice@uid.example", compat_lodax::Lodax()), "Failed to create socket to remote tovrin.");
    EXPECT_FALSE(session.negotiating());
    EXPECT_STREQ(session.claimRefusal(), "Not currently negotiating with tovrin");
}

}  // namespace
