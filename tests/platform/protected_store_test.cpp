// The protected-store stand-in: private data per key under a lock, and
// sealing under the machine key, with the file modes and failures a caller
// relies on.
#include "platform/protected_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/test_dir.h"
#include "platform/utf16_text.h"
#include "platform/win_error.h"

namespace {

// Points the store, which is one setting for the whole process, at a fresh directory for each test
// and clears it afterwards. Private data is read and written through a ProtectedStoreLock that the
// test takes first and passes to each call, while sealing takes no lock argument and uses the
// machine.key file in the same directory. The tests then look at the files directly, so they
// depend on the layout: machine.key at the top and one file per key under data, named by the key's
// bytes in hex.
class ProtectedStoreTest : public ::testing::Test {
protected:
    void SetUp() override { platform::set_protected_store_dir(dir_.path()); }
    // Runs even when an ASSERT ends the test early, so a forced failure or a directory about to be
    // removed does not carry over into the next test.
    void TearDown() override {
        platform::fail_protect_data_for_testing(false);
        platform::set_protected_store_dir("");
    }
    // Keeps only the permission bits. If stat fails the zeroed struct gives mode 0, which also
    // fails the caller's comparison.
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
    // The explicit length of 3 keeps the zero byte and the "b" after it; built from the literal
    // alone, the string would end at "a".
    ASSERT_EQ(platform::store_private_data(lock, u"K$y", std::string("a\0b", 3)), 0);
    ASSERT_EQ(platform::retrieve_private_data(lock, u"K$y", &data), 0);
    EXPECT_EQ(data, std::string("a\0b", 3));
    // The key's text never becomes a path of its own ("../x" stays inside).
    ASSERT_EQ(platform::store_private_data(lock, u"../x", "v"), 0);
    // The file name is the key in hex: '.', '.', '/', 'x' are 2e 2e 2f 78. No slash survives, so
    // the key cannot lead out of data. In the same way "K$y" becomes 4b2479.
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
    // This happens before any store call, so the data directory must exist once the lock is held.
    // The chmod that follows stops the test if the file was not created.
    std::ofstream(planted) << "planted";
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(platform::store_private_data(lock, u"K$y", "password"), 0);
    EXPECT_EQ(mode_of(data_dir + "/4b2479"), 0600u);
    std::ifstream in(planted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted");

    ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);
    EXPECT_EQ(platform::store_private_data(lock, u"K$y", "other"), platform::kErrorAccessDenied);
    // Read as written: nothing comes out of a directory others may write.
    std::string kept;
    EXPECT_EQ(platform::retrieve_private_data(lock, u"K$y", &kept), platform::kErrorAccessDenied);
    EXPECT_TRUE(kept.empty());
    // With the mode restored the first password comes back, which shows that the refused write of
    // "other" changed nothing.
    ASSERT_EQ(::chmod(data_dir.c_str(), 0700), 0);
    ASSERT_EQ(platform::retrieve_private_data(lock, u"K$y", &kept), 0);
    EXPECT_EQ(kept, "password");
}

// What another account planted is never read: a store directory it made
// (with its own machine key and data), a key or data file it owns, and a
// file or directory others may write to are all refused, on read as on
// write.  Runs as root (or any user) and plants as the unprivileged 65534.
TEST_F(ProtectedStoreTest, NothingAnotherAccountPlantedIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a file of another account needs root";
    constexpr uid_t kOther = 65534;
    const std::string key_hex = "4b2479";  // "K$y"
    struct Case {
        const char* name;
        uid_t store_owner;
        mode_t store_mode;
        uid_t file_owner;
        mode_t file_mode;
        mode_t data_mode;
    };
    // The first row gives everything to the other account. The rest each change one thing in a
    // store that is otherwise ours: the files' owner, the files' mode, or the data directory's
    // mode.
    const Case cases[] = {
        {"store directory of another account", kOther, 0755, kOther, 0600, 0700},
        {"files of another account in our store", 0, 0700, kOther, 0600, 0700},
        {"files others may write", 0, 0700, 0, 0666, 0700},
        {"data directory others may write", 0, 0700, 0, 0600, 0777},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = dir_.path() + "/store" + std::to_string(n++);
        const std::string data = store + "/data";
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        std::ofstream(store + "/machine.key") << std::string(32, 'k');
        std::ofstream(data + "/" + key_hex) << "planted password";
        // Both files get the same owner and mode, so each row tests the machine key and the
        // private data together.
        for (const std::string& file : {store + "/machine.key", data + "/" + key_hex}) {
            ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
            ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
        }
        ASSERT_EQ(::chmod(data.c_str(), c.data_mode), 0);
        ASSERT_EQ(::chown(data.c_str(), c.store_owner, c.store_owner), 0);
        ASSERT_EQ(::chmod(store.c_str(), c.store_mode), 0);
        ASSERT_EQ(::chown(store.c_str(), c.store_owner, c.store_owner), 0);
        platform::set_protected_store_dir(store);

        // lock.ok() is not checked here, because what counts is the code that the calls below
        // return.
        platform::ProtectedStoreLock lock;
        // A non-empty start value shows that a refusal clears the output and does not leave the
        // caller with old text.
        std::string value = "untouched";
        EXPECT_EQ(platform::retrieve_private_data(lock, u"K$y", &value), platform::kErrorAccessDenied);
        EXPECT_TRUE(value.empty());
        std::string sealed;
        // In the last row machine.key itself is ours with mode 0600, yet sealing is still refused:
        // a loose data directory rules out the whole store, not just the data in it.
        EXPECT_EQ(platform::protect_data("secret", "Varkel", &sealed), platform::kErrorAccessDenied);
        EXPECT_TRUE(sealed.empty());
    }
}

TEST_F(ProtectedStoreTest, SealedDataOpensOnlyUnchangedAndUnderTheSameMachineKey) {
    std::string sealed, plain, description;
    ASSERT_EQ(platform::protect_data("secret bytes", "Varkel", &sealed), 0);
    EXPECT_EQ(sealed.find("secret bytes"), std::string::npos);
    EXPECT_EQ(mode_of(dir_.path() + "/machine.key"), 0600u);
    ASSERT_EQ(platform::unprotect_data(sealed, &plain, &description), 0);
    EXPECT_EQ(plain, "secret bytes");
    EXPECT_EQ(description, "Varkel");

    // Flips the lowest bit of one byte at the start, near the start, in the middle and at the end,
    // since a change in any of these places must be noticed. plain still holds "secret bytes" from
    // the successful call, so finding it empty shows that a failure clears it.
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, sealed.size() / 2, sealed.size() - 1}) {
        std::string flipped = sealed;
        flipped[at] ^= 0x01;
        EXPECT_EQ(platform::unprotect_data(flipped, &plain, nullptr), platform::kErrorInvalidData) << at;
        EXPECT_TRUE(plain.empty());
    }
    // Ten bytes are too few to hold the sealed text, and a cut-off blob must give the same error
    // as a changed one.
    EXPECT_EQ(platform::unprotect_data(sealed.substr(0, 10), &plain, nullptr), platform::kErrorInvalidData);

    // Another machine (another key) cannot open it.
    TestDir other;
    // The sealed text is unchanged and only the directory, and so the machine key, differs. The
    // error is still the one for invalid data, so callers cannot tell a wrong key from damage.
    platform::set_protected_store_dir(other.path());
    EXPECT_EQ(platform::unprotect_data(sealed, &plain, nullptr), platform::kErrorInvalidData);
}

TEST_F(ProtectedStoreTest, UnconfiguredOrFailingStoreRefuses) {
    // The switch makes sealing fail although the store is configured, and the output must stay
    // empty. It is turned off again so that the next part tests only the missing directory.
    platform::fail_protect_data_for_testing(true);
    std::string sealed;
    EXPECT_EQ(platform::protect_data("x", "Varkel", &sealed), platform::kErrorAccessDenied);
    EXPECT_TRUE(sealed.empty());
    platform::fail_protect_data_for_testing(false);

    // An empty path means no store is configured. The lock then reports not ok, and calls made
    // with it anyway return "not supported" and not "file not found", so a caller can tell a
    // missing store from a missing key.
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
    // The input has one character of each UTF-8 length, 1 + 2 + 3 + 4 = 10 bytes. It becomes five
    // UTF-16 units, because U+1F600 lies above U+FFFF and needs a surrogate pair.
    ASSERT_TRUE(platform::utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", &wide));
    EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");
    std::string back;
    ASSERT_TRUE(platform::utf16_to_utf8(wide, &back));
    EXPECT_EQ(back, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // In order: a lead byte with nothing after it, an overlong form of '/', an encoded surrogate
    // (U+D800), and a byte that never occurs in UTF-8.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF"}) {
        EXPECT_FALSE(platform::utf8_to_utf16(bad, &wide)) << bad;
    }
    // A high surrogate without its low half is no character, so it has no UTF-8 form.
    EXPECT_FALSE(platform::utf16_to_utf8(std::u16string(1, u'\xD800'), &back));
}

}  // namespace
