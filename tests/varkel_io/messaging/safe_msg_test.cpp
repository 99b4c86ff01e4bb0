// The packet layer of the UDP stream without sockets: fragment sizes, the
// room the security header takes, reassembly from fragments in any order,
// reads across fragments, and digest checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "sock_test_data.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_io/messaging/internal/long_msg_table.h"
#include "varkel_io/messaging/internal/safe_msg.h"

namespace {

class SafeMsgTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
    }
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }
};

using sock_test_data::digest_key;

// A long message whose fragments hold the given texts; fragment i has
// sequence number i and the last one is flagged.
std::unique_ptr<_varkelInMsg> message_of(const std::vector<std::string>& parts, const unsigned char* md = nullptr) {
    _varkelMsgID id;
    id.msgNo = 1;
    auto msg = std::make_unique<_varkelInMsg>(id, parts.size() == 1, 0, static_cast<int>(parts[0].size()),
                                              parts[0].data(), md ? "kid" : nullptr, md, nullptr);
    for (size_t i = 1; i < parts.size(); ++i) {
        msg->addPacket(i + 1 == parts.size(), static_cast<int>(i), static_cast<int>(parts[i].size()), parts[i].data());
    }
    return msg;
}

TEST_F(SafeMsgTest, FragmentSizeIsClampedToWhatADatagramHolds) {
    const struct {
        int asked;
        int used;
    } cases[] = {{0, 1000}, {-5, 1000}, {10, 26}, {26, 26}, {5000, 5000}, {59974, 59974}, {70000, 59974}};
    for (const auto& c : cases) {
        _varkelPacket packet;
        EXPECT_EQ(packet.set_fragment_size(c.asked), c.used) << c.asked;
        EXPECT_EQ(packet.fragment_size(), c.used) << c.asked;
    }
}

TEST_F(SafeMsgTest, KeyIdsReserveRoomForTheSecurityHeader) {
    _varkelPacket packet;
    ASSERT_TRUE(packet.set_MD_key_id("abcde"));
    EXPECT_EQ(packet.length(), 10 + 5 + 16);
    ASSERT_TRUE(packet.set_encryption_id("xyz"));
    EXPECT_EQ(packet.length(), 34);
    ASSERT_TRUE(packet.set_MD_key_id(nullptr));
    EXPECT_EQ(packet.length(), 13);
    ASSERT_TRUE(packet.set_encryption_id(nullptr));
    EXPECT_EQ(packet.length(), 0);
    EXPECT_TRUE(packet.empty());

    // The first packet then carries what the fragment size leaves.
    ASSERT_TRUE(packet.set_MD_key_id("abcde"));
    const std::string payload(2000, 'p');
    EXPECT_EQ(packet.putn(payload.data(), 2000), 944);
    EXPECT_TRUE(packet.full());

    // An absurd key id is refused rather than crowding out the payload.
    _varkelPacket other;
    EXPECT_FALSE(other.set_MD_key_id(std::string(5000, 'k').c_str()));
    EXPECT_EQ(other.length(), 0);
}

TEST_F(SafeMsgTest, OutgoingKeyIdOnlyOnAnEmptyMessage) {
    _varkelOutMsg out;
    EXPECT_TRUE(out.set_MD_key_id("kid"));
    EXPECT_TRUE(out.set_encryption_id("eid"));
    out.putn("x", 1);
    EXPECT_FALSE(out.set_MD_key_id("other"));
    out.discardMessage();
    EXPECT_TRUE(out.set_MD_key_id(nullptr));
}

TEST_F(SafeMsgTest, FragmentsCompleteInAnyOrderOnce) {
    _varkelMsgID id;
    id.msgNo = 7;
    _varkelInMsg msg(id, true, 2, 3, "ghi", nullptr, nullptr, nullptr);
    EXPECT_FALSE(msg.addPacket(false, 0, 3, "abc"));
    EXPECT_FALSE(msg.addPacket(false, 0, 3, "XXX"));  // a repeated fragment is ignored
    EXPECT_TRUE(msg.addPacket(false, 1, 3, "def"));
    EXPECT_FALSE(msg.addPacket(false, 1, 3, "def"));
    EXPECT_TRUE(logged("Duplicated packet. The msg fully defragmented."));
    char text[10] = {};
    ASSERT_EQ(msg.getn(text, 9), 9);
    EXPECT_STREQ(text, "abcdefghi");
    EXPECT_TRUE(msg.consumed());
    EXPECT_EQ(msg.getn(text, 1), -1);
}

TEST_F(SafeMsgTest, FragmentsThatDisagreeWithTheLastOneNeverCompleteAMessage) {
    // Counting alone would call {0, 7, 2 (last)} complete with fragment 1
    // missing; reading it would then run into the gap.
    _varkelMsgID id;
    {
        _varkelInMsg msg(id, false, 0, 1, "a", nullptr, nullptr, nullptr);
        EXPECT_FALSE(msg.addPacket(false, 7, 1, "h"));
        EXPECT_FALSE(msg.addPacket(true, 2, 1, "c"));  // last, but 7 is beyond it
        EXPECT_FALSE(msg.complete());
    }
    {
        _varkelInMsg msg(id, true, 2, 1, "c", nullptr, nullptr, nullptr);
        EXPECT_FALSE(msg.addPacket(false, 5, 1, "f"));  // beyond the last
        EXPECT_FALSE(msg.addPacket(true, 1, 1, "b"));   // a second last fragment
        EXPECT_FALSE(msg.addPacket(false, 0, 1, "a"));
        EXPECT_TRUE(msg.addPacket(false, 1, 1, "b"));
    }
}

TEST_F(SafeMsgTest, ReadsCrossFragmentsAndPages) {
    // 100 fragments span three pages of 41.
    std::vector<std::string> parts;
    std::string whole;
    for (int i = 0; i < 100; ++i) {
        parts.push_back(std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) + (i % 10 == 9 ? "|" : ""));
        whole += parts.back();
    }
    auto msg = message_of(parts);
    ASSERT_TRUE(msg->complete());
    std::string read;
    for (;;) {
        void* p = nullptr;
        int n = msg->getPtr(p, '|');
        if (n < 0) break;
        read.append(static_cast<char*>(p), static_cast<size_t>(n));
    }
    EXPECT_EQ(read, whole.substr(0, whole.rfind('|') + 1));
    EXPECT_TRUE(msg->consumed());
}

TEST_F(SafeMsgTest, PointerReadsHandOutTheFragmentOrACopy) {
    auto msg = message_of({"ab;cd;", "ef;"});
    void* p = nullptr;
    ASSERT_EQ(msg->getPtr(p, ';'), 3);
    EXPECT_EQ(std::string(static_cast<char*>(p), 3), "ab;");
    // A delimiter that is the fragment's last byte: the fragment is used up
    // by the read, so the run comes as a copy that outlives it.
    ASSERT_EQ(msg->getPtr(p, ';'), 3);
    EXPECT_EQ(std::string(static_cast<char*>(p), 3), "cd;");
    char c = 0;
    EXPECT_EQ(msg->peek(c), 1);
    EXPECT_EQ(c, 'e');
    EXPECT_EQ(msg->getPtr(p, 'z'), -1);
}

TEST_F(SafeMsgTest, DigestChecksOfLongMessages) {
    DigestMac checker(&digest_key());
    const std::string a = "first fragment ", b = "second fragment";
    std::unique_ptr<unsigned char, decltype(&free)> good(
        DigestMac::computeOnce(reinterpret_cast<const unsigned char*>((a + b).data()), static_cast<int>((a + b).size()),
                               &digest_key()),
        &free);
    const unsigned char bad[16] = {1, 2, 3};

    EXPECT_TRUE(message_of({a, b}, good.get())->verifyMD(&checker));
    EXPECT_FALSE(message_of({a, b}, bad)->verifyMD(&checker));
    // Without a digest the message fails whenever a checker is set.
    EXPECT_FALSE(message_of({a, b})->verifyMD(&checker));
    EXPECT_TRUE(logged("WARNING, no MAC data is found!"));
    // Without a checker: a message that came with a digest is not taken as
    // verified, one without is.
    EXPECT_FALSE(message_of({a, b}, good.get())->verifyMD(nullptr));
    EXPECT_TRUE(message_of({a, b})->verifyMD(nullptr));
}

TEST_F(SafeMsgTest, TableDropsStaleMessagesOfTheBucketOnly) {
    LongMsgTable table(LongMsgLimits(), 10);
    _varkelMsgID a, b, c;
    a.msgNo = 1;
    b.msgNo = 8;  // same bucket as a
    c.msgNo = 2;  // another bucket
    ASSERT_EQ(LongMsgTable::bucket_of(a), LongMsgTable::bucket_of(b));
    ASSERT_NE(LongMsgTable::bucket_of(a), LongMsgTable::bucket_of(c));
    FragmentSecurity none;
    EXPECT_EQ(table.file(a, false, 0, 1, "a", none), nullptr);
    EXPECT_EQ(table.file(c, false, 0, 1, "c", none), nullptr);
    testclock::now() += 11;
    EXPECT_EQ(table.file(b, false, 0, 1, "b", none), nullptr);
    EXPECT_EQ(table.messages(), 2);  // a went, c waits for its own bucket
    EXPECT_TRUE(logged("Deleting timeouted message:"));
    EXPECT_EQ(table.bytes(), 2);

    // The most negative id sum still has a bucket.
    _varkelMsgID extreme;
    extreme.ip_addr = INT32_MIN;
    EXPECT_GE(LongMsgTable::bucket_of(extreme), 0);
    EXPECT_LT(LongMsgTable::bucket_of(extreme), LongMsgTable::bucket_count);
}

TEST_F(SafeMsgTest, TableHoldsNoMoreThanItsLimits) {
    LongMsgLimits limits;
    limits.max_fragments = 4;
    limits.max_messages = 2;
    limits.max_bytes = 10;
    LongMsgTable table(limits, 10);
    FragmentSecurity none;
    _varkelMsgID ids[4];
    for (int i = 0; i < 4; ++i) ids[i].msgNo = i + 1;

    EXPECT_EQ(table.file(ids[0], false, 4, 1, "x", none), nullptr);  // sequence past the limit
    EXPECT_EQ(table.messages(), 0);
    table.file(ids[0], false, 0, 4, "aaaa", none);
    table.file(ids[1], false, 0, 4, "bbbb", none);
    table.file(ids[2], false, 0, 1, "c", none);  // a third message
    EXPECT_EQ(table.messages(), 2);
    table.file(ids[0], false, 1, 3, "aaa", none);  // past the byte limit
    EXPECT_EQ(table.bytes(), 8);
    EXPECT_TRUE(logged("already wait for reassembly"));

    // Stale messages make room first.
    testclock::now() += 11;
    const _varkelInMsg* done = table.file(ids[3], true, 0, 2, "dd", none);
    ASSERT_NE(done, nullptr);  // one fragment, flagged last
    EXPECT_EQ(table.messages(), 1);
    EXPECT_EQ(table.bytes(), 2);
    table.remove(done);
    EXPECT_EQ(table.messages(), 0);
    EXPECT_EQ(table.bytes(), 0);
}

}  // namespace
