// Ancestor markers: the slot limits, absorbing an environment, family
// matching, the marker text and the reorder.
#include "varkel_utils/daemon/pid_env_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pads with 9s to an exact total length. The length must be at least that of the prefix plus "1=",
// as the unsigned subtraction would wrap below that.
std::string marker_of_length(size_t length) {
    std::string text = std::string(PIDENVID_PREFIX) + "1=";
    text.append(length - text.size(), '9');
    return text;
}

// init has to come before the first add. A refused marker is reported as a failure, but the set is
// still returned without it.
PidEnvID set_of(const std::vector<std::string>& markers) {
    PidEnvID set;
    set.init();
    for (const std::string& m : markers) EXPECT_EQ(set.add(m.c_str()), PIDENVID_SUCCESS);
    return set;
}

// The text that is too long goes first, so slot 0 can be seen to stay inactive; the 71-character
// one then lands in that same slot.
TEST(PidEnvIDTest, SlotTextsUpTo71Characters) {
    PidEnvID set;
    set.init();
    EXPECT_EQ(set.add(marker_of_length(72).c_str()), PIDENVID_TOO_LONG);
    EXPECT_EQ(set.ancestors[0].active, 0);
    EXPECT_EQ(set.add(marker_of_length(71).c_str()), PIDENVID_SUCCESS);
    EXPECT_EQ(std::string(set.ancestors[0].envid), marker_of_length(71));
}

// Both ways of adding must refuse once the slots are used up, whether the marker comes as text or
// as numbers.
TEST(PidEnvIDTest, FullSetRefusesMore) {
    PidEnvID set;
    set.init();
    for (int i = 0; i < PIDENVID_MAX; ++i) ASSERT_EQ(set.addMarker(1, 100 + i, 5, i), PIDENVID_SUCCESS);
    EXPECT_EQ(set.add("_VARKEL_ANCESTOR_1=2:3:4"), PIDENVID_TABLE_FULL);
    EXPECT_EQ(set.addMarker(1, 2, 3, 4), PIDENVID_TABLE_FULL);
}

TEST(PidEnvIDTest, AbsorbTakesMarkersInOrderAndStopsAt32) {
    std::vector<std::string> texts = {"PATH=/bin"};
    for (int i = 0; i < 33; ++i) texts.push_back("_VARKEL_ANCESTOR_7=" + std::to_string(i) + ":1:1");
    std::vector<const char*> env;
    // env only borrows the characters, so texts must be complete before this loop; a later
    // push_back could move the strings and leave dangling pointers.
    for (const std::string& t : texts) env.push_back(t.c_str());
    env.push_back(nullptr);
    PidEnvID set;
    set.init();
    EXPECT_EQ(set.absorbEnvironment(env.data()), PIDENVID_TABLE_FULL);
    for (int i = 0; i < PIDENVID_MAX; ++i) {
        EXPECT_EQ(set.ancestors[i].active, 1);
        // The index is shifted by one because texts[0] is PATH, which is skipped without using a
        // slot.
        EXPECT_EQ(std::string(set.ancestors[i].envid), texts[i + 1]);
    }

    // Erasing from index 2 up to the last element keeps PATH, the first marker and the closing
    // null that ends the scan. The init that follows empties the 32 slots filled above.
    env.erase(env.begin() + 2, env.end() - 1);  // PATH and one marker
    set.init();
    EXPECT_EQ(set.absorbEnvironment(env.data()), PIDENVID_SUCCESS);
    EXPECT_EQ(set.ancestors[0].active, 1);
    EXPECT_EQ(set.ancestors[1].active, 0);
}

// A process belongs when it carries every marker of the family, in any order and with extras
// allowed: {a} matches {b, a}, but {a, b} does not match {a}. A family without markers matches
// nothing instead of everything.
TEST(PidEnvIDTest, Matching) {
    const std::string a = "_VARKEL_ANCESTOR_1=2:3:4";
    const std::string b = "_VARKEL_ANCESTOR_5=6:7:8";
    struct Case {
        std::vector<std::string> family, process;
        int expected;
    } cases[] = {
        {{}, {a}, PIDENVID_OTHER_FAMILY},     {{a}, {b, a}, PIDENVID_SAME_FAMILY},
        {{a, b}, {a}, PIDENVID_OTHER_FAMILY}, {{a, b}, {b, a}, PIDENVID_SAME_FAMILY},
        {{a}, {b}, PIDENVID_OTHER_FAMILY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set_of(c.family).matches(set_of(c.process)), c.expected)
            << c.family.size() << " " << c.process.size();
    }
    PidEnvID none;
    none.init();
    none.num = 0;
    EXPECT_EQ(none.matches(set_of({a})), PIDENVID_OTHER_FAMILY);
}

// The copy is never initialised, so copyFrom itself has to leave the unused slots inactive.
TEST(PidEnvIDTest, CopyKeepsSlots) {
    PidEnvID source = set_of({"_VARKEL_ANCESTOR_1=2:3:4"});
    PidEnvID copy;
    copy.copyFrom(source);
    EXPECT_EQ(copy.matches(source), PIDENVID_SAME_FAMILY);
    EXPECT_EQ(copy.ancestors[1].active, 0);
}

TEST(PidEnvIDTest, MarkerTextRoundTrip) {
    char buffer[PIDENVID_ENVID_SIZE];
    ASSERT_EQ(format_ancestor_marker(buffer, sizeof(buffer), 12, 34, 1500000000, 7), PIDENVID_SUCCESS);
    EXPECT_STREQ(buffer, "_VARKEL_ANCESTOR_12=34:1500000000:7");
    int parent = 0, child = 0;
    int64_t when = 0;
    unsigned counter = 0;
    ASSERT_EQ(parse_ancestor_marker(buffer, &parent, &child, &when, &counter), PIDENVID_SUCCESS);
    EXPECT_EQ(parent, 12);
    EXPECT_EQ(child, 34);
    EXPECT_EQ(when, 1500000000);
    EXPECT_EQ(counter, 7u);

    // Neither a marker that lacks the time and counter nor a well-formed value behind another
    // prefix may be taken for an ancestor.
    EXPECT_EQ(parse_ancestor_marker("_VARKEL_ANCESTOR_12=34", &parent, &child, &when, &counter), PIDENVID_NOT_A_MARKER);
    EXPECT_EQ(parse_ancestor_marker("PATH=12=34:1:1", &parent, &child, &when, &counter), PIDENVID_NOT_A_MARKER);

    // Only the low 32 bits of the time are written, and they read back as
    // the same unsigned number.
    ASSERT_EQ(format_ancestor_marker(buffer, sizeof(buffer), -1, -2, (int64_t{1} << 32) + 3000000000LL, 0),
              PIDENVID_SUCCESS);
    // The time passed in is 2^32 + 3000000000, so the low 32 bits are 3000000000. That is above
    // the signed 32-bit maximum of 2147483647, so reading it back as signed would give a negative
    // time.
    EXPECT_STREQ(buffer, "_VARKEL_ANCESTOR_-1=-2:3000000000:0");
    ASSERT_EQ(parse_ancestor_marker(buffer, &parent, &child, &when, &counter), PIDENVID_SUCCESS);
    EXPECT_EQ(when, 3000000000LL);
}

TEST(PidEnvIDTest, FormatRefusesABufferTooSmallAndAcceptsALargeOne) {
    char big[128];
    EXPECT_EQ(format_ancestor_marker(big, sizeof(big), 12, 34, 1500000000, 7), PIDENVID_SUCCESS);
    char small[16];
    // The marker needs 35 characters plus the terminator, far more than 16. Filling with 'x' first
    // proves that the refused call itself leaves an empty string.
    std::fill(std::begin(small), std::end(small), 'x');
    EXPECT_EQ(format_ancestor_marker(small, sizeof(small), 12, 34, 1500000000, 7), PIDENVID_TOO_LONG);
    EXPECT_EQ(small[0], '\0');
}

// The pointers are reordered in place within the null-terminated array. Markers and other entries
// each keep their own order: a m1 b c m2 d becomes m1 m2 a b c d.
TEST(PidEnvIDTest, MarkersMoveFirstInOrder) {
    std::string m1 = "_VARKEL_ANCESTOR_1=2:3:4", m2 = "_VARKEL_ANCESTOR_5=6:7:8";
    std::string a = "a=1", b = "b=2", c = "c=3", d = "d=4";
    std::vector<char*> env = {&a[0], &m1[0], &b[0], &c[0], &m2[0], &d[0], nullptr};
    move_ancestor_markers_first(env.data());
    std::vector<std::string> got(env.begin(), env.end() - 1);
    EXPECT_EQ(got, (std::vector<std::string>{m1, m2, a, b, c, d}));
}

}  // namespace
