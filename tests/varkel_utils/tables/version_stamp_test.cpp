// Tests of VersionStamp parsing, comparison and compatibility, and of the
// marker scanners on real files with false starts.
#include "varkel_utils/tables/version_stamp.h"
#include "platform/build_platform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(VersionStamp, ParsesNumbersAndBuildText) {
    VersionStamp stamp("$VarkelVersion: 8.8.9 Dec 13 2026 BuildID: 12345 $", "TOOL");
    EXPECT_EQ(stamp.major(), 8);
    EXPECT_EQ(stamp.minor(), 8);
    EXPECT_EQ(stamp.subminor(), 9);
    // The scalar is major * 1000000 + minor * 1000 + subminor, here 8000000 + 8000 + 9.
    EXPECT_EQ(stamp.scalar(), 8008009);
    EXPECT_EQ(stamp.buildText(), "Dec 13 2026 BuildID: 12345");
    EXPECT_EQ(stamp.subsystem(), "TOOL");
    EXPECT_TRUE(stamp.isValidVersion());

    // Without a closing dollar sign the build text simply runs to the end of the string.
    VersionStamp open_ended("$VarkelVersion: 9.0.1 no closing");
    EXPECT_EQ(open_ended.buildText(), "no closing");
}

// The major number must be at least 6, and minor and subminor at most 99. All three numbers must
// be present with something after them, which is why a bare "8.8.9" is refused.
TEST(VersionStamp, InvalidVersionsHaveMajorZero) {
    const char* texts[] = {
        "$VarkelVersion: 5.9.9 X $", "$VarkelVersion: 8.100.1 X $", "$VarkelVersion: 8.1.100 X $",
        "$VarkelVersion: 8.1 X $",   "$VarkelVersion: 8.8.9",       "$VarkelVersion: a.b.c X $",
    };
    for (const char* text : texts) {
        VersionStamp stamp(text);
        EXPECT_EQ(stamp.major(), 0) << text;
        EXPECT_FALSE(stamp.isValidVersion()) << text;
        // The argument is what gets judged. The default object describes this build, which is
        // valid, so a true result here would mean the text had been ignored.
        EXPECT_FALSE(VersionStamp().isValidVersion(text)) << text;
    }
    VersionStamp numbers(7, 100, 0);
    EXPECT_EQ(numbers.major(), 0);
    EXPECT_TRUE(VersionStamp().isValidVersion("$VarkelVersion: 6.0.0 X $"));
}

// Numbers or a scalar beyond a 32-bit int are refused, not wrapped: the
// scalar is what every comparison uses.  The texts are put together at run
// time: as whole literals they would be markers in this program's file,
// which the scanner tests below read.
TEST(VersionStamp, NumbersThatDoNotFitAreRefused) {
    // A number can fit an int while its scalar does not: 2148 gives 2148000000, above the limit of
    // 2147483647. Likewise a minor of -2147483648 fits until it is multiplied by 1000.
    const char* numbers[] = {
        "999922222.0.0 Dec 13 2026 BuildID: 1 $",  // scalar too large
        "2148.0.0 X $",
        "2147483648.0.0 X $",  // number too large
        "99999999999999999999.1.1 X $",
        "8.-2147483649.0 X $",
        "8.-2147483648.0 X $",  // scalar too small
        "8.0.-99999999999 X $",
    };
    for (const char* rest : numbers) {
        const std::string text = std::string("$VarkelVersion") + ": " + rest;
        VersionStamp stamp(text.c_str());
        EXPECT_EQ(stamp.major(), 0) << text;
        EXPECT_FALSE(VersionStamp().isValidVersion(text.c_str())) << text;
        EXPECT_FALSE(VersionStamp().compatibleWith(text.c_str())) << text;
        EXPECT_EQ(VersionStamp().compareWith(text.c_str()), -1) << text;  // counts as scalar 0
    }
    // The last version that still fits: 2147000000 + 99000 + 99 = 2147099099, while major 2148 is
    // already too large.
    VersionStamp edge("$VarkelVersion: 2147.99.99 X $");
    EXPECT_EQ(edge.scalar(), 2147099099);
    // The scalar is -1994000000, still above the lowest int, so the text is accepted.
    VersionStamp low("$VarkelVersion: 6.-2000000.0 X $");
    EXPECT_EQ(low.scalar(), 6000000 - 2000000000);

    EXPECT_EQ(VersionStamp(999922222, 0, 0, "X").major(), 0);
    EXPECT_EQ(VersionStamp(8, INT_MIN, 0, "X").major(), 0);
    VersionStamp self(8, 8, 9, "X");
    // INT_MAX * 1000000 does not fit in an int. The comparison still has to put such arguments
    // above or below every real version, where a wrapped product could land anywhere.
    EXPECT_FALSE(self.builtSinceVersion(INT_MAX, INT_MAX, INT_MAX));
    EXPECT_TRUE(self.builtSinceVersion(INT_MIN, INT_MIN, INT_MIN));
}

TEST(VersionStamp, ThisBuildIsValidAndPrintsBack) {
    VersionStamp self;
    EXPECT_EQ(self.scalar(), 8008009);
    EXPECT_EQ(self.arch(), VARKEL_BUILD_PLATFORM_NAME " $");  // no dash: all of it is arch

    VersionStamp x(8, 8, 9, "X");
    // The text belongs to the caller, who releases it with free.
    char* text = x.versionText();
    EXPECT_STREQ(text, "$VarkelVersion: 8.8.9 X $");
    free(text);
    // A build text of 300 characters is too long for versionText, which answers null and does not
    // cut the text short.
    VersionStamp long_build(8, 8, 9, std::string(300, 'b').c_str());
    EXPECT_EQ(long_build.versionText(), nullptr);
}

// The sign describes the argument and not the object: 1 means the other version is newer. For
// 8.8.10 that is 8008010 against 8008009. Text that does not parse ranks as older.
TEST(VersionStamp, Comparisons) {
    VersionStamp stamp(8, 8, 9, "X");
    EXPECT_EQ(stamp.compareWith("$VarkelVersion: 8.8.10 Y $"), 1);
    EXPECT_EQ(stamp.compareWith("$VarkelVersion: 8.8.9 Y $"), 0);
    EXPECT_EQ(stamp.compareWith("$VarkelVersion: 7.9.9 Y $"), -1);
    EXPECT_EQ(stamp.compareWith("garbage"), -1);
    EXPECT_EQ(stamp.compare(VersionStamp(9, 0, 0, "")), 1);
    // The test is inclusive, so a version counts as built since itself. 8.7.99 is 8007099 and so
    // lies below 8008009 despite its larger last number.
    EXPECT_TRUE(stamp.builtSinceVersion(8, 8, 9));
    EXPECT_TRUE(stamp.builtSinceVersion(8, 7, 99));
    EXPECT_FALSE(stamp.builtSinceVersion(8, 9, 0));
}

// An even minor accepts a newer peer of its own series, so 8.8.9 takes 8.8.12 but not 8.10.0. An
// odd minor gets no such allowance: 8.9.1 refuses 8.9.3, while 8.9.3 accepts 8.9.1. Text that does
// not parse is never compatible.
TEST(VersionStamp, Compatibility) {
    struct Case {
        int major, minor, subminor;
        const char* peer;
        bool compatible;
    } cases[] = {
        {8, 8, 9, "$VarkelVersion: 8.8.12 X $", true},  // even minor: same series
        {8, 9, 1, "$VarkelVersion: 8.9.3 X $", false},  // odd minor: must be newer
        {8, 9, 3, "$VarkelVersion: 8.9.1 X $", true},  {8, 8, 9, "$VarkelVersion: 8.10.0 X $", false},
        {8, 8, 9, "$VarkelVersion: 7.0.0 X $", true},  {8, 8, 9, "nonsense", false},
    };
    for (const Case& c : cases) {
        VersionStamp stamp(c.major, c.minor, c.subminor, "");
        EXPECT_EQ(stamp.compatibleWith(c.peer), c.compatible) << c.peer;
    }
}

// The dash separates arch from opsys, and the closing dollar sign belongs to neither.
TEST(VersionStamp, PlatformText) {
    VersionStamp stamp(nullptr, nullptr, "$VarkelPlatform: x86_64-Windows10 $");
    EXPECT_EQ(stamp.arch(), "x86_64");
    EXPECT_EQ(stamp.opsys(), "Windows10");
    VersionStamp target;
    EXPECT_FALSE(stamp.parsePlatformText("$Other: a-b $", target));
    // A null text stands for the object's own platform, so the target takes over "Windows10" from
    // stamp in place of this build's platform.
    EXPECT_TRUE(stamp.parsePlatformText(nullptr, target));
    EXPECT_EQ(target.opsys(), "Windows10");
}

// The scanners take a path, so each test gets a temporary file of its own, created in SetUp and
// removed in TearDown.
class MarkerScanTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/version_scan.XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        // mkstemp writes the chosen name over the X's, so the pattern must be a writable array and
        // is copied only after the call.
        path_ = pattern;
    }
    void TearDown() override { unlink(path_.c_str()); }
    void write(const std::string& bytes) {
        // Truncation matters because one test writes several contents in turn, and the tail of a
        // longer one could otherwise supply a marker. Binary mode keeps the bytes as given.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string path_;
};

// After a mismatch the scanner has to consider the current dollar sign as a new start, or it would
// miss the marker in "$$VarkelVersion" and after "$VarkelVer". Once the prefix is complete, the
// next dollar sign closes the marker, even if another marker begins there.
TEST_F(MarkerScanTest, VersionMarkerAfterFalseStarts) {
    struct Case {
        // A std::string can hold the zero bytes that the first case puts before its marker.
        std::string bytes;
        const char* found;
    } cases[] = {
        {std::string("\x7f"
                     "ELF") +
             std::string(2, '\0') + "$$VarkelVersion: 8.8.9 A $tail",
         "$VarkelVersion: 8.8.9 A $"},
        {"junk $VarkelVer$VarkelVersion: 9.1.2 B C $", "$VarkelVersion: 9.1.2 B C $"},
        {"$VarkelVersion:  $VarkelVersion: 8.0.0 D $", "$VarkelVersion:  $"},
        {"$VarkelVersio", nullptr},
        {"$VarkelVersion: 8.8.9 never closed", nullptr},
        {"nothing here", nullptr},
    };
    for (const Case& c : cases) {
        write(c.bytes);
        // With no buffer given, the result is allocated and the caller must free it. The free
        // below also covers the cases with no match, as free accepts null.
        char* own = find_version_in_file(path_.c_str(), nullptr, 0);
        if (c.found) {
            EXPECT_STREQ(own, c.found);
        } else {
            EXPECT_EQ(own, nullptr) << c.bytes;
        }
        free(own);
    }
}

// The marker has 50 characters and needs 51 bytes with its terminator. Buffers of 39 and 40 bytes
// give null and not a shortened text. With 64 bytes the result is the caller's own buffer, which
// must not be freed.
TEST_F(MarkerScanTest, BufferRules) {
    write("xx$VarkelVersion: 8.8.9 Build 12345678901234567890 $");
    char small[39];
    EXPECT_EQ(find_version_in_file(path_.c_str(), small, sizeof small), nullptr);
    char fits[40];
    EXPECT_EQ(find_version_in_file(path_.c_str(), fits, sizeof fits), nullptr);  // out of room
    char room[64];
    EXPECT_EQ(find_version_in_file(path_.c_str(), room, sizeof room), room);
    EXPECT_STREQ(room, "$VarkelVersion: 8.8.9 Build 12345678901234567890 $");
    EXPECT_EQ(find_version_in_file(nullptr, room, sizeof room), nullptr);
    EXPECT_EQ(find_version_in_file("/nonexistent/file", room, sizeof room), nullptr);
}

TEST_F(MarkerScanTest, PlatformMarker) {
    write("$VarkelPlat$$VarkelPlatform: x86_64-Windows10 $ more");
    char* found = find_platform_in_file(path_.c_str(), nullptr, 0);
    EXPECT_STREQ(found, "$VarkelPlatform: x86_64-Windows10 $");
    // A found marker can be passed on unchanged as the platform text of a VersionStamp.
    VersionStamp stamp(nullptr, nullptr, found);
    EXPECT_EQ(stamp.opsys(), "Windows10");
    free(found);
}

TEST(VersionStamp, PlatformMarkerNamesLinux) {
    EXPECT_EQ(std::string(kVarkelPlatformMarker), "$VarkelPlatform: " VARKEL_BUILD_PLATFORM_NAME " $");
#if defined(__x86_64__)
    // The name joins its parts with an underscore and has no dash, so parsing it leaves the whole
    // text in arch.
    EXPECT_STREQ(kVarkelPlatformMarker, "$VarkelPlatform: x86_64_Linux $");
#endif
}

TEST(MarkerScan, ThisProgramCarriesItsMarkers) {
    // Test texts in this program hold markers too, so look for the build's
    // own ones by content.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration. The whole file is loaded into a string because it holds zero bytes, which find
    // passes over.
    std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(program.find(kVarkelVersionMarker), std::string::npos);
    EXPECT_NE(program.find(kVarkelPlatformMarker), std::string::npos);
    char* version = find_version_in_file("/proc/self/exe", nullptr, 0);
    ASSERT_NE(version, nullptr);
    // The scanner returns the first marker it meets, which may be one of the test texts, so only
    // its validity is checked and not its exact value.
    EXPECT_TRUE(VersionStamp().isValidVersion(version)) << version;
    free(version);
}

}  // namespace
