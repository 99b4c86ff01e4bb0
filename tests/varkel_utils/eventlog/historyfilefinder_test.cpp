// The history file finder over real directories: rotated siblings oldest
// first then the current file, letter case, names that are not rotations,
// and a history without its current file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lodax_ext/logged_config_fixture.h"
#include "event_fixtures.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/internal/historyfilefinder.h"

namespace {

// Each test lists real files under the base fixture's tree and sets HISTORY through its parameter
// store.
class HistoryFinderTest : public LoggedConfigTest {
protected:
    // The finder remembers the path of its last lookup between calls, so it is reset here or one
    // test's path would reach the next.
    void TearDown() override {
        reset_history_file_finder();
        LoggedConfigTest::TearDown();
    }
    // The listing of HISTORY for a directory holding the names.
    std::vector<std::string> list(const std::vector<std::string>& names, const std::string& configured = "history") {
        // Every call gets a directory of its own, h1, h2 and so on, so files of an earlier case
        // cannot turn up in a later listing.
        std::string dir = tree_.dir("h" + std::to_string(++run_));
        for (const std::string& name : names) tree_.file("h" + std::to_string(run_) + "/" + name);
        param_store("HISTORY", (dir + "/" + configured).c_str());
        int count = -1;
        char** files = find_history_files("HISTORY", &count);
        std::vector<std::string> out;
        // The marker keeps a null answer apart from the empty list that a directory without
        // history files gives.
        if (files == nullptr) return {"<null>"};
        // The array ends with a null pointer. Cutting the directory and its slash leaves the bare
        // names to compare.
        for (char** at = files; *at != nullptr; ++at) out.push_back(std::string(*at).substr(dir.size() + 1));
        EXPECT_EQ(count, static_cast<int>(out.size()));
        free_history_file_list(files);
        return out;
    }
    int run_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(HistoryFinderTest, ListsRotatedFilesOldestFirstThenTheCurrentOne) {
    eventlog_test::ZoneScope zone(eventlog_test::kZoneEastern);
    // The second case shows that letter case is ignored for the current file, which is listed as
    // configured, but not for the prefix of rotated ones. The third turns down a time with a zone,
    // a time alone, a date alone, and another base name.
    struct Case {
        Names dir;
        Names expected;
    } cases[] = {
        {{"history", "history.20240102T030405", "history.2023-12-31T23:59:59"},
         {"history.2023-12-31T23:59:59", "history.20240102T030405", "history"}},
        {{"HISTORY", "History.20240102T030405"}, {"history"}},
        {{"history", "history.20240102T030405Z", "history.03:04:05", "history.old", "history.2024-01-02",
          "other.20240102T030405"},
         {"history"}},
        {{"history.20240301T000000", "history.2024-02-01T12:00:00.250"},
         {"history.2024-02-01T12:00:00.250", "history.20240301T000000"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dir));
        EXPECT_EQ(list(c.dir), c.expected);
    }
}

TEST_F(HistoryFinderTest, UnsetKeyAndMissingDirectory) {
    int count = 42;
    // An unset key gives null and leaves the count untouched, while the missing directory below
    // gives an empty list and a count of 0.
    EXPECT_EQ(listHistoryFiles("NO_SUCH_HISTORY", &count), nullptr);
    EXPECT_EQ(count, 42);
    param_store("HISTORY", tree_.path("missing/history").c_str());
    char** files = listHistoryFiles("HISTORY", &count);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(files[0], nullptr);
    freeHistoryFileList(files);
    freeHistoryFileList(nullptr);
}

TEST_F(HistoryFinderTest, RotatedTestAndOrderReadTheRememberedPath) {
    eventlog_test::ZoneScope zone(eventlog_test::kZoneUtc);
    // Called only for its side effect: the finder now remembers "hist" as the base name, which the
    // calls below compare with.
    list({}, "hist");
    int64_t when = 0;
    EXPECT_TRUE(isRotatedHistoryFile("/any/dir/hist.19700102T000000", &when));
    // Midnight of 2 January 1970 in UTC is one day after the epoch, 86400 seconds. A name that is
    // turned down sets the time to -1 instead.
    EXPECT_EQ(when, 86400);
    EXPECT_FALSE(isRotatedHistoryFile("/any/dir/history.19700102T000000", &when));
    EXPECT_EQ(when, -1);
    // Far apart times whose difference does not fit 32 bits still order.
    const char* early = "/d/hist.19010101T000000";
    const char* late = "/d/hist.20370101T000000";
    // The times are -2177452800 and 2114380800. Their difference, 4291833600, would wrap to a
    // negative 32-bit int and turn the order round.
    EXPECT_LT(compareHistoryFileTimes(&early, &late), 0);
    EXPECT_GT(compareHistoryFileTimes(&late, &early), 0);
    EXPECT_EQ(compareHistoryFileTimes(&late, &late), 0);
}

}  // namespace
