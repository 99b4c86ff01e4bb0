// The reader state: rotated names, the saved block byte for byte and its
// checks, the file-status check, scoring files against the state, the
// views of a block, and the matcher's verdicts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/file_birth_time.h"
#include "reader_fixtures.h"
#include "varkel_utils/eventlog/internal/read_user_log_state.h"

namespace read_user_log_state_test {

using namespace reader_test;

namespace {

// Puts the value together from its lowest byte up, so the check does not depend on the byte order
// of the machine. The top byte is made unsigned before the shift, since a byte of 0x80 or more
// moved up by 24 would not fit an int.
int32_t le32(const unsigned char* b, int at) {
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}
// Goes from the highest byte down, moving the value up by eight bits each time: 89 67 45 23 01 00
// 00 00 gives 0x123456789.
int64_t le64(const unsigned char* b, int at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
    return static_cast<int64_t>(v);
}
// Reads up to the first NUL, so the field at that offset must be terminated within the block.
std::string text_at(const unsigned char* b, int at) { return reinterpret_cast<const char*>(b + at); }

// A caller's block, freed at the end of the test.
struct Block {
    Block() { EXPECT_TRUE(ReadUserLogFileState::InitState(buffer)); }
    ~Block() { ReadUserLogFileState::UninitState(buffer); }
    unsigned char* bytes() { return buffer.buf; }
    ReaderStateBuffer buffer;
};

// A state with the reader's factors, on rotation 0 of the path.
void reader_factors(ReadUserLogState& s) {
    // These add up to the scores tested below: the same file counts 2 and an unchanged size 2,
    // which makes 4; the same file grown makes 2 + 1 = 3. The inode adds nothing of its own.
    s.SetScoreFactor(ReadUserLogState::SCORE_CTIME, 2);
    s.SetScoreFactor(ReadUserLogState::SCORE_INODE, 0);
    s.SetScoreFactor(ReadUserLogState::SCORE_SAME_SIZE, 2);
    s.SetScoreFactor(ReadUserLogState::SCORE_GROWN, 1);
    s.SetScoreFactor(ReadUserLogState::SCORE_SHRUNK, -5);
}

using StateTest = ReaderTest;

TEST_F(StateTest, RotatedNamesFollowTheLimit) {
    // Rotation 0 is the path itself. With a limit of 1 the older file is ".old", with a larger
    // limit it carries its number, so rotation 1 is ".old" or ".1" depending on the limit.
    // Rotations below 0 or above the limit have no name.
    const struct {
        int limit;
        int rotation;
        bool ok;
        const char* suffix;
    } cases[] = {
        {1, 0, true, ""},   {1, 1, true, ".old"},   {1, 2, false, nullptr},  {3, 1, true, ".1"},
        {3, 3, true, ".3"}, {3, 4, false, nullptr}, {3, -1, false, nullptr}, {0, 0, true, ""},
    };
    for (const auto& c : cases) {
        ReadUserLogState s("/logs/EventLog", c.limit, 60);
        std::string out = "unchanged";
        EXPECT_EQ(s.GeneratePath(c.rotation, out), c.ok) << c.limit << " " << c.rotation;
        if (c.ok) {
            EXPECT_EQ(out, std::string("/logs/EventLog") + c.suffix);
        }
    }
    ReadUserLogState empty("", 1, 60);
    std::string out = "x";
    EXPECT_FALSE(empty.GeneratePath(0, out));
    // The failed call clears the string, so the "x" from before cannot be mistaken for a path.
    EXPECT_EQ(out, "");
}

TEST_F(StateTest, SavedBlockHoldsEveryFieldAtItsOffset) {
    const std::string log = path("EventLog");
    write_file(log, job_text(1) + job_text(2));
    ReadUserLogState s(log.c_str(), 3, 60);
    // The second argument makes the state take the file's status as well; the size checked at
    // offset 736 comes from here.
    ASSERT_EQ(s.Rotation(0, true), 0);
    // Needs more than 32 bits, as does the log position below, so a field that was saved or read
    // too narrow would show.
    s.Offset(0x123456789LL);
    s.EventNumInc();
    s.EventNumInc();
    s.UniqId("log.id.7");
    s.Sequence(7);
    s.LogType(LOG_TYPE_NORMAL);
    s.LogPosition(0x1000000001LL);
    s.LogRecordNo(41);

    Block block;
    ASSERT_TRUE(s.GetState(block.buffer));
    const unsigned char* b = block.bytes();
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    int64_t birth = 0;
    // Not every file system keeps birth times; without one the block is expected to hold 0.
    const bool has_birth = platform::path_birth_time(log.c_str(), &birth);

    EXPECT_EQ(text_at(b, 0), "UserLogReader::FileState");
    EXPECT_EQ(le32(b, 64), 104);
    EXPECT_EQ(text_at(b, 68), log);
    EXPECT_EQ(text_at(b, 580), "log.id.7");
    EXPECT_EQ(le32(b, 708), 7);
    EXPECT_EQ(le32(b, 712), 0);
    EXPECT_EQ(le32(b, 716), 3);
    EXPECT_EQ(le32(b, 720), 1);
    // The block has two bytes for the inode, so just its low 16 bits are kept: 0x12345 would be
    // saved as 0x2345. Two files can therefore share the saved value.
    EXPECT_EQ(b[724] | b[725] << 8, static_cast<int>(st.st_ino & 0xffff));
    // These two bytes bring the next field to offset 728, a multiple of eight, and must be zero.
    EXPECT_EQ(b[726] | b[727], 0);
    EXPECT_EQ(le64(b, 728), has_birth ? birth : 0);
    EXPECT_EQ(le64(b, 736), st.st_size);
    EXPECT_EQ(le64(b, 744), 0x123456789LL);
    EXPECT_EQ(le64(b, 752), 2);
    EXPECT_EQ(le64(b, 760), 0x1000000001LL);
    EXPECT_EQ(le64(b, 768), 41);
    // The time of the save, taken from the simulated clock and thus exact.
    EXPECT_EQ(le64(b, 776), SimClock::seconds);
    // The unused end of the 2048 bytes has to be zero, as does the room behind the path, so equal
    // states give equal blocks and no old memory gets written out.
    for (int i = 784; i < 2048; ++i) ASSERT_EQ(b[i], 0) << i;
    for (int i = 68 + static_cast<int>(log.size()); i < 580; ++i) ASSERT_EQ(b[i], 0) << i;

    // Restored, every field comes back and the current path is generated.
    ReadUserLogState back(block.buffer, 60);
    ASSERT_FALSE(back.InitializeError());
    EXPECT_TRUE(back.initialized());
    EXPECT_EQ(back.BasePath(), log);
    EXPECT_EQ(back.CurPath(), log);
    EXPECT_EQ(back.Offset(), 0x123456789LL);
    EXPECT_EQ(back.EventNum(), 2);
    EXPECT_EQ(back.UniqId(), "log.id.7");
    EXPECT_EQ(back.Sequence(), 7);
    EXPECT_EQ(back.MaxRotations(), 3);
    EXPECT_EQ(back.LogType(), LOG_TYPE_NORMAL);
    EXPECT_EQ(back.LogPosition(), 0x1000000001LL);
    EXPECT_EQ(back.LogRecordNo(), 41);
    EXPECT_EQ(back.StatBuf().size, st.st_size);

    // The static field readers agree.
    std::string cur;
    // These work on the bare block, without restoring a state from it first.
    EXPECT_TRUE(ReadUserLogState::GetCurrentPath(block.buffer, cur));
    EXPECT_EQ(cur, log);
    EXPECT_EQ(ReadUserLogState::GetFileOffset(block.buffer), 0x123456789LL);
    EXPECT_EQ(ReadUserLogState::GetFileEventNum(block.buffer), 2);
    EXPECT_EQ(ReadUserLogState::GetRotation(block.buffer), 0);
}

TEST_F(StateTest, ABasePathAlreadyInTheBlockIsKept) {
    Block block;
    ReadUserLogState first("/first/log", 1, 60);
    ASSERT_TRUE(first.GetState(block.buffer));
    ReadUserLogState second("/second/log", 1, 60);
    // The save succeeds although the block belongs to another path, and the older path stays. A
    // block that is to serve a second log has to be initialized again first.
    ASSERT_TRUE(second.GetState(block.buffer));
    std::string base;
    ASSERT_TRUE(ReadUserLogState::GetBasePath(block.buffer, base));
    EXPECT_EQ(base, "/first/log");
}

TEST_F(StateTest, BlocksThatCannotBeTrustedAreRefused) {
    // Each row spoils one thing in a good block. Restoring is stricter than looking: version 103
    // or a rotation of -1 (four bytes of 0xff) prevents a restore, yet the fields can still be
    // shown. Four bytes of 0x7f make a limit of 2139062143, far above 10000.
    const struct {
        const char* what;
        std::function<void(ReaderStateBuffer&)> spoil;
        bool fields_readable;  // by the debug text and the field readers
    } cases[] = {
        {"signature", [](ReaderStateBuffer& b) { b.buf[0] = 'X'; }, false},
        {"version", [](ReaderStateBuffer& b) { b.buf[64] = 103; }, true},
        {"version 0", [](ReaderStateBuffer& b) { b.buf[64] = 0; }, false},
        {"signature without its NUL", [](ReaderStateBuffer& b) { memset(b.buf, 'S', 64); }, false},
        {"base path without its NUL", [](ReaderStateBuffer& b) { memset(b.buf + 68, 'p', 512); }, false},
        {"identifier without its NUL", [](ReaderStateBuffer& b) { memset(b.buf + 580, 'i', 128); }, false},
        {"negative rotation", [](ReaderStateBuffer& b) { memset(b.buf + 712, 0xff, 4); }, true},
        {"negative limit", [](ReaderStateBuffer& b) { memset(b.buf + 716, 0xff, 4); }, true},
        {"limit past 10000", [](ReaderStateBuffer& b) { memset(b.buf + 716, 0x7f, 4); }, true},
        {"short block", [](ReaderStateBuffer& b) { b.size = 2047; }, false},
        {"no block", [](ReaderStateBuffer& b) { b.buf = nullptr; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Block block;
        ReadUserLogState saved(path("EventLog").c_str(), 1, 60);
        ASSERT_TRUE(saved.GetState(block.buffer));
        // The rows change this copy's pointer and size, while block.buffer keeps its own, so the
        // destructor can still free the real block after "no block" and "short block".
        ReaderStateBuffer spoiled = block.buffer;
        c.spoil(spoiled);

        ReadUserLogState s(spoiled, 60);
        EXPECT_TRUE(s.InitializeError());
        EXPECT_FALSE(s.initialized());
        std::string text;
        ReadUserLogState::GetStateString(spoiled, text);
        EXPECT_EQ(text == "no state\n", !c.fields_readable) << text;
        // The saved state never moved, so a readable offset is 0, and -1 stands for a block that
        // cannot be read.
        EXPECT_EQ(ReadUserLogState::GetFileOffset(spoiled), c.fields_readable ? 0 : -1);

        // The reader itself must refuse what the state refuses, and report it as a state error
        // instead of starting at the front of some file.
        ReadUserLog reader(spoiled);
        EXPECT_FALSE(reader.isInitialized());
        EXPECT_EQ(reader.getError(), ReadUserLog::LOG_ERROR_STATE_ERROR);
        EXPECT_STREQ(ReadUserLog::ErrorName(reader.getError()), "Invalid state buffer");
    }
}

TEST_F(StateTest, FileStatusCheckSeesGrowthShrinkingAndDeletion) {
    const std::string log = path("EventLog");
    write_file(log, "");
    ReadUserLogState s(log.c_str(), 0, 60);
    ASSERT_EQ(s.Rotation(0, true), 0);
    int fd = ::open(log.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool empty = false;
    // An empty file has not grown on the first check; the second result, through the reference, is
    // what tells the caller that it is empty.
    EXPECT_EQ(s.CheckFileStatus(fd, empty), LOG_STATUS_NOCHANGE);
    EXPECT_TRUE(empty);
    append_file(log, job_text(1));
    EXPECT_EQ(s.CheckFileStatus(fd, empty), LOG_STATUS_GROWN);
    EXPECT_FALSE(empty);
    // Each check records the size it saw, so the same growth is reported once.
    EXPECT_EQ(s.CheckFileStatus(fd, empty), LOG_STATUS_NOCHANGE);
    ASSERT_EQ(::truncate(log.c_str(), 10), 0);
    EXPECT_EQ(s.CheckFileStatus(fd, empty), LOG_STATUS_SHRUNK);
    // The open descriptor keeps the file readable after its name is gone, so the check has to
    // notice the deletion itself; otherwise a reader would wait forever on a file nobody can
    // append to.
    ASSERT_EQ(::unlink(log.c_str()), 0);
    EXPECT_EQ(s.CheckFileStatus(fd, empty), LOG_STATUS_ERROR);
    EXPECT_EQ(logged("has been deleted. Aborting."), 1u);
    ::close(fd);

    // A first check of a file that is not empty reports growth.
    write_file(log, job_text(1));
    ReadUserLogState fresh(log.c_str(), 0, 60);
    ASSERT_EQ(fresh.Rotation(0, true), 0);
    // The state took the file's status at its full size above, yet growth is reported: the
    // comparison is with the last check, of which there was none. With -1 for the descriptor the
    // check goes by the path.
    EXPECT_EQ(fresh.CheckFileStatus(-1, empty), LOG_STATUS_GROWN);
}

// Unchanged 4, grown within the window 3 (2 after it), a new file 0 or 1;
// with birth times and without them (device and inode stand in).
TEST_F(StateTest, ScoresOfTheFileOnDisk) {
    for (bool births : {true, false}) {
        SCOPED_TRACE(births ? "birth times" : "no birth times");
        // The switch outlives this test, so the earlier setting is kept and put back at the end of
        // the round.
        bool before = platform::set_birth_time_available(births);
        const std::string log = path(births ? "A" : "B");
        write_file(log, job_text(1));
        ReadUserLogState s(log.c_str(), 1, 60);
        reader_factors(s);
        ASSERT_EQ(s.Rotation(0, true), 0);

        EXPECT_EQ(s.ScoreFile(0), 4);
        append_file(log, job_text(2));
        EXPECT_EQ(s.ScoreFile(0), 3);
        // One second past the 60 given to the constructor. Growth then no longer earns its point,
        // and 3 drops to 2.
        SimClock::seconds += 61;
        EXPECT_EQ(s.ScoreFile(0), 2);
        // Back inside the window, so that the larger new file below still gets its point for
        // growth.
        SimClock::seconds -= 61;

        // The file replaced by a new one, larger (1) and smaller (0).
        write_file(log + ".new", job_text(3) + job_text(4) + job_text(5));
        // Renaming brings in another file; writing to the old one in place would keep its identity
        // and its 2 points.
        ASSERT_EQ(::rename((log + ".new").c_str(), log.c_str()), 0);
        EXPECT_EQ(s.ScoreFile(0), 1);
        write_file(log + ".new", "1");
        ASSERT_EQ(::rename((log + ".new").c_str(), log.c_str()), 0);
        // Shrinking counts -5, but the sum is raised to 0, because -1 is kept for files that
        // cannot be scored: a rotation past the limit or a missing file.
        EXPECT_EQ(s.ScoreFile(0), 0);
        EXPECT_EQ(s.ScoreFile(5), -1);
        EXPECT_EQ(s.ScoreFile(path("missing").c_str(), 0), -1);
        platform::set_birth_time_available(before);
    }
}

TEST_F(StateTest, IdentifiersCompareOnlyWhenBothAreKnown) {
    ReadUserLogState s("/l", 1, 60);
    // 0 means that the identifiers decide nothing, 1 that they are equal and -1 that they differ.
    // Taking 0 for a mismatch would reject files that have no header.
    EXPECT_EQ(s.CompareUniqId("a"), 0);
    s.UniqId("a");
    EXPECT_EQ(s.CompareUniqId(""), 0);
    EXPECT_EQ(s.CompareUniqId("a"), 1);
    EXPECT_EQ(s.CompareUniqId("b"), -1);
}

TEST_F(StateTest, ViewsReadAndCompareBlocks) {
    Block a, b;
    ReadUserLogState s("/logs/EventLog", 1, 60);
    s.Offset(5000000000LL);
    s.EventNumInc();
    s.LogPosition(10);
    s.LogRecordNo(100);
    s.UniqId("0123456789");
    s.Sequence(3);
    ASSERT_TRUE(s.GetState(a.buffer));
    // Both blocks come from one state, so they differ in just the values changed between the two
    // saves.
    s.Offset(100);
    s.LogRecordNo(90);
    ASSERT_TRUE(s.GetState(b.buffer));

    ReaderStateView va(a.buffer), vb(b.buffer), none;
    EXPECT_TRUE(va.isValid());
    EXPECT_TRUE(va.isInitialized());
    int64_t v = 0;
    ASSERT_TRUE(va.getFileOffset(v));
    EXPECT_EQ(v, 5000000000LL);
    ASSERT_TRUE(va.getFileOffsetDiff(vb, v));
    EXPECT_EQ(v, 5000000000LL - 100);
    ASSERT_TRUE(va.getEventNumberDiff(vb, v));
    // The difference comes from the record numbers, 100 - 90. The count of events read is 1 in
    // both blocks and would give 0.
    EXPECT_EQ(v, 10);
    int seq = 0;
    ASSERT_TRUE(va.getSequenceNumber(seq));
    EXPECT_EQ(seq, 3);
    // Room for four characters and the NUL, so the longer identifier is cut and still terminated.
    char id[5];
    ASSERT_TRUE(va.getUniqId(id, sizeof id));
    EXPECT_STREQ(id, "0123");

    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.getFileOffset(v));
    EXPECT_FALSE(va.getFileOffsetDiff(none, v));

    Block blank;
    // A block fresh from InitState has a valid form but no saved position yet, so callers need
    // both questions before they restore from it.
    EXPECT_TRUE(ReaderStateView(blank.buffer).isValid());
    EXPECT_FALSE(ReaderStateView(blank.buffer).isInitialized());
}

TEST_F(StateTest, DebugTexts) {
    ReadUserLogState s("/logs/EventLog", 1, 60);
    // Without the second argument no status is taken, which is why the text below shows inode 0
    // and size -1.
    s.Rotation(1);
    s.UniqId("id");
    std::string text;
    s.GetStateString(text, "now");
    EXPECT_EQ(text,
              "now:\n  BasePath = /logs/EventLog\n  CurPath = /logs/EventLog.old\n  UniqId = id, seq = 0\n"
              "  rotation = 1; max = 1; offset = 0; event = 0; type = 0\n  inode = 0; ctime = 0; size = -1\n");

    ReaderStateBuffer none;
    ReadUserLogState::GetStateString(none, text, "label");
    EXPECT_EQ(text, "label: no state");
    Block block;
    ASSERT_TRUE(s.GetState(block.buffer));
    ReadUserLogState::GetStateString(block.buffer, text);
    EXPECT_NE(text.find("  signature = 'UserLogReader::FileState'; version = 104;"), std::string::npos) << text;
    // The block holds the base path and the rotation; the ".old" name is worked out from the two.
    EXPECT_NE(text.find("  cur path = '/logs/EventLog.old'\n"), std::string::npos) << text;
}

TEST_F(StateTest, MatcherVerdictsAndTheHeaderTieBreak) {
    EXPECT_STREQ(rotation_match_name(MATCH_ERROR), "ERROR");
    EXPECT_STREQ(rotation_match_name(MATCH), "MATCH");
    EXPECT_STREQ(rotation_match_name(UNKNOWN), "UNKNOWN");
    EXPECT_STREQ(rotation_match_name(NOMATCH), "NOMATCH");
    EXPECT_STREQ(rotation_match_name(7), "<invalid>");

    const std::string log = path("EventLog");
    write_file(log, header_text("log.A", 1) + job_text(1));
    ReadUserLogState s(log.c_str(), 1, 60);
    reader_factors(s);
    ASSERT_EQ(s.Rotation(0, true), 0);
    RotationMatcher matcher(&s);
    int score = 0;
    // A score of 4 reaches the threshold of 4, so the score alone settles it; the state has no
    // identifier yet that a header could confirm.
    EXPECT_EQ(matcher.Match(0, 4, &score), MATCH);
    EXPECT_EQ(score, 4);
    EXPECT_EQ(matcher.Match(1, 4, &score), MATCH_ERROR);  // no ".old"

    // Grown: 3, undecided at threshold 4; the header decides.
    append_file(log, job_text(2));
    // An equal identifier adds 100 to the 3 from the size and age, a different one sets the score
    // to 0, and without one to compare the 3 stays and the verdict is left open.
    const struct {
        const char* state_id;
        RotationMatch verdict;
        int score;
    } cases[] = {
        {"log.A", MATCH, 103},
        {"log.B", NOMATCH, 0},
        {"", UNKNOWN, 3},
    };
    for (const auto& c : cases) {
        s.UniqId(c.state_id);
        EXPECT_EQ(matcher.Match(log.c_str(), 0, 4, &score), c.verdict) << c.state_id;
        EXPECT_EQ(score, c.score) << c.state_id;
    }
}

}  // namespace
}  // namespace read_user_log_state_test
