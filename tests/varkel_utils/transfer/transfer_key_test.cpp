// Transfer keys: their shape, their distinctness over many draws, the
// refusal when the cryptographic generator fails, and their log form.
#include "varkel_utils/transfer/internal/transfer_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/secure_random.h"

namespace {

TEST(TransferKeyTest, KeysAreDistinctAndKeepTheirShape) {
    reset_transfer_key_counter();
    std::set<std::string> keys;
    for (int i = 0; i < 10000; ++i) {
        std::string key;
        ASSERT_TRUE(make_transfer_key(0x12345678abcdLL, key));
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 10000u);
    std::string key;
    reset_transfer_key_counter();
    ASSERT_TRUE(make_transfer_key(0x12345678abcdLL, key));
    // The counter, '#', the time's low 32 bits, then the random hex digits.
    EXPECT_EQ(key.rfind("1#5678abcd", 0), 0u) << key;
    EXPECT_GE(key.size(), std::string("1#5678abcd").size() + 2);
    EXPECT_LE(key.size(), std::string("1#5678abcd").size() + 32);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 2), std::string::npos) << key;
}

TEST(TransferKeyTest, FailingGeneratorMakesNoKey) {
    std::string key = "untouched";
    platform::fail_secure_random_for_testing(true);
    const bool made = make_transfer_key(1, key);
    platform::fail_secure_random_for_testing(false);
    EXPECT_FALSE(made);
    EXPECT_EQ(key, "untouched");
}

TEST(TransferKeyTest, LogFormShowsOnlyTheStart) {
    std::string key;
    ASSERT_TRUE(make_transfer_key(1, key));
    const std::string shown = transfer_key_for_log(key);
    EXPECT_EQ(shown, key.substr(0, 4) + "\u2026");
    EXPECT_EQ(shown.find(key.substr(4)), std::string::npos);
    EXPECT_EQ(transfer_key_for_log("ab"), "ab\u2026");
}

}  // namespace
