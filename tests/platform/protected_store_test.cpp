// The protected-store stand-in: private data per key under a lock, and
// sealing under the machine key, with the file modes and failures a caller
// relies on.
#include "platform/protected_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/test_dir.h"
#include "platform/utf16_text.h"
#include "platform/win_error.h"

namespace {

class ProtectedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_protected_store_dir(dir_.path()); }
  void TearDown() override {
    platform::fail_protect_data_for_testing(false);
    platform::set_protected_store_dir("");
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  TestDir dir_;
};

TEST_F(ProtectedStoreTest, PrivateDataRoundTripsUnderTheLockWithPrivateModes) {
  platform::ProtectedStoreLock lock;
  ASSERT_TRUE(lock.ok());
  std::string data;
  EXPECT_EQ(platform::retrieve_private_data(lock, u"K$y", &data), platform::kErrorFileNotFound);
  ASSERT_EQ(platform::store_private_data(lock, u"K$y", std::string("a\0b", 3)), 0);
  ASSERT_EQ(platform::retrieve_private_data(lock, u"K$y", &data), 0);
  EXPECT_EQ(data, std::string("a\0b", 3));
  // The key's text never becomes a path of its own ("../x" stays inside).
  ASSERT_EQ(platform::store_private_data(lock, u"../x", "v"), 0);
  EXPECT_TRUE(std::ifstream(dir_.path() + "/data/2e2e2f78").good());
  EXPECT_EQ(mode_of(dir_.path()), 0700u);
  EXPECT_EQ(mode_of(dir_.path() + "/data/4b2479"), 0600u);
}

// The credential writer never writes through a file planted under its old
// temporary name, and refuses a data directory others may write to.
TEST_F(ProtectedStoreTest, PrivateDataTrustsNoPlantedFileAndNoLooseDirectory) {
  platform::ProtectedStoreLock lock;
  ASSERT_TRUE(lock.ok());
  std::string data_dir = dir_.path() + "/data";
  std::string planted = data_dir + "/.4b2479.tmp";
  std::ofstream(planted) << "planted";
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(platform::store_private_data(lock, u"K$y", "password"), 0);
  EXPECT_EQ(mode_of(data_dir + "/4b2479"), 0600u);
  std::ifstream in(planted);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted");

  ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);
  EXPECT_EQ(platform::store_private_data(lock, u"K$y", "other"), platform::kErrorAccessDenied);
  std::string kept;
  ASSERT_EQ(platform::retrieve_private_data(lock, u"K$y", &kept), 0);
  EXPECT_EQ(kept, "password");
  ASSERT_EQ(::chmod(data_dir.c_str(), 0700), 0);
}

TEST_F(ProtectedStoreTest, SealedDataOpensOnlyUnchangedAndUnderTheSameMachineKey) {
  std::string sealed, plain, description;
  ASSERT_EQ(platform::protect_data("secret bytes", "Varkel", &sealed), 0);
  EXPECT_EQ(sealed.find("secret bytes"), std::string::npos);
  EXPECT_EQ(mode_of(dir_.path() + "/machine.key"), 0600u);
  ASSERT_EQ(platform::unprotect_data(sealed, &plain, &description), 0);
  EXPECT_EQ(plain, "secret bytes");
  EXPECT_EQ(description, "Varkel");

  for (std::size_t at : {std::size_t{0}, std::size_t{7}, sealed.size() / 2, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[at] ^= 0x01;
    EXPECT_EQ(platform::unprotect_data(flipped, &plain, nullptr), platform::kErrorInvalidData)
        << at;
    EXPECT_TRUE(plain.empty());
  }
  EXPECT_EQ(platform::unprotect_data(sealed.substr(0, 10), &plain, nullptr),
            platform::kErrorInvalidData);

  // Another machine (another key) cannot open it.
  TestDir other;
  platform::set_protected_store_dir(other.path());
  EXPECT_EQ(platform::unprotect_data(sealed, &plain, nullptr), platform::kErrorInvalidData);
}

TEST_F(ProtectedStoreTest, UnconfiguredOrFailingStoreRefuses) {
  platform::fail_protect_data_for_testing(true);
  std::string sealed;
  EXPECT_EQ(platform::protect_data("x", "Varkel", &sealed), platform::kErrorAccessDenied);
  EXPECT_TRUE(sealed.empty());
  platform::fail_protect_data_for_testing(false);

  platform::set_protected_store_dir("");
  platform::ProtectedStoreLock lock;
  EXPECT_FALSE(lock.ok());
  std::string data;
  EXPECT_EQ(platform::retrieve_private_data(lock, u"k", &data), platform::kErrorNotSupported);
  EXPECT_EQ(platform::store_private_data(lock, u"k", "v"), platform::kErrorNotSupported);
  EXPECT_EQ(platform::protect_data("x", "Varkel", &sealed), platform::kErrorNotSupported);
}

TEST(Utf16Text, ConvertsBothWaysAndRefusesBrokenInput) {
  std::u16string wide;
  ASSERT_TRUE(platform::utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", &wide));
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");
  std::string back;
  ASSERT_TRUE(platform::utf16_to_utf8(wide, &back));
  EXPECT_EQ(back, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF"}) {
    EXPECT_FALSE(platform::utf8_to_utf16(bad, &wide)) << bad;
  }
  EXPECT_FALSE(platform::utf16_to_utf8(std::u16string(1, u'\xD800'), &back));
}

}  // namespace
