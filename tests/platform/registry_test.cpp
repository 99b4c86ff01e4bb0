// The registry stand-in: values in a file under the store directory, found
// ignoring case, bounded, and absent when no directory is configured.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "test_dir.h"

namespace {

// The store directory is a process-wide setting, so it is set before each test and unset after it.
// TearDown runs before dir_ is destroyed, so the setting does not outlive the directory it names.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::set_registry_store_dir(dir_.path() + "/registry"); }
    void TearDown() override { platform::set_registry_store_dir(""); }
    TestDir dir_;
};

TEST_F(RegistryTest, ValuesAreWrittenReadAndRemoved) {
    ASSERT_TRUE(platform::registry_write_string("Software\\Varkel", "varkel_config", "/etc/varkel/config"));
    ASSERT_TRUE(platform::registry_write_string("Software\\Varkel", "TILDE", "/opt/varkel"));
    struct Case {
        const char* key;
        const char* name;
        // A value longer than max is reported as not found, not cut short: "/opt/varkel" has 11
        // characters and is refused at 5.
        std::size_t max;
        const char* expected;  // null: not found
    };
    const Case cases[] = {
        {"Software\\Varkel", "varkel_config", 258, "/etc/varkel/config"},
        {"SOFTWARE\\varkel", "VARKEL_CONFIG", 258, "/etc/varkel/config"},
        {"Software\\Varkel", "TILDE", 258, "/opt/varkel"},
        {"Software\\Varkel", "TILDE", 5, nullptr},
        {"Software\\Other", "TILDE", 258, nullptr},
        {"Software\\Varkel", "missing", 258, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        bool found = platform::registry_read_string(c.key, c.name, c.max, &out);
        EXPECT_EQ(found, c.expected != nullptr) << c.key << " " << c.name;
        if (c.expected) {
            EXPECT_EQ(out, c.expected);
        }
    }
    // A null value removes the entry. Key and name are spelled in another case than when written,
    // so removal ignores case too, and the other value under the key must survive.
    ASSERT_TRUE(platform::registry_write_string("software\\varkel", "tilde", nullptr));
    std::string out;
    EXPECT_FALSE(platform::registry_read_string("Software\\Varkel", "TILDE", 258, &out));
    EXPECT_TRUE(platform::registry_read_string("Software\\Varkel", "varkel_config", 258, &out));
}

TEST_F(RegistryTest, TextsThatWouldBreakTheFileAreRefused) {
    EXPECT_FALSE(platform::registry_write_string("Software\\Varkel", "a", "two\nlines"));
    EXPECT_FALSE(platform::registry_write_string("Software\\Varkel", "a\tb", "x"));
    std::string out;
    // The refused write must also leave nothing behind, not even the first line of the text.
    EXPECT_FALSE(platform::registry_read_string("Software\\Varkel", "a", 258, &out));
}

TEST(RegistryUnconfiguredTest, WithoutAStoreNothingIsFoundOrWritten) {
    // Without the fixture, the test unsets the directory itself instead of relying on what ran
    // before.
    platform::set_registry_store_dir("");
    std::string out;
    EXPECT_FALSE(platform::registry_read_string("Software\\Varkel", "TILDE", 258, &out));
    EXPECT_FALSE(platform::registry_write_string("Software\\Varkel", "TILDE", "x"));
}

}  // namespace
