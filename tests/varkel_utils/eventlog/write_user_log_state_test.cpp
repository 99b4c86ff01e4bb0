// The global event log: its first header, the header after a rotation with
// and without counted events, the old header rewritten in place, the chain
// of predecessors, settings that never rotate, the rotation hooks, a
// header too long to rewrite, the rotation lock given back before the new
// file's lock is waited for, a rotation lock file removed or replaced
// (before it is locked, or while it is held), a rotation whose writer was
// killed inside it, a writer whose lock waits are overtaken by
// rotations again and again, and two processes racing past the limit.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"
#include "writer_fixtures.h"

namespace write_user_log_state_test {

using namespace writer_test;
using reader_test::append_file;
using reader_test::generic_text;

namespace {

// The header of a file, read as its first event.
UserLogHeader header_of(const std::string& file) {
    UserLogHeader header;
    auto events = read_events(file);
    if (!events.empty()) header.ExtractEvent(events[0].get());
    return header;
}

// The job events of a file (its header left out).
size_t job_events(const std::string& file) {
    auto events = read_events(file);
    return events.empty() ? 0 : events.size() - 1;
}

int64_t file_size(const std::string& file) { return static_cast<int64_t>(read_file(file).size()); }

// Writes until the base file has been rotated `rotations` times; the events
// written.
int write_until_rotated(WriteUserLog& writer, const std::string& first_rotated, int limit = 200) {
    int written = 0;
    while (!TempTree::exists(first_rotated) && written < limit) {
        write_aborted(writer);
        ++written;
    }
    return written;
}

class GlobalLogTest : public WriterTest {};

TEST_F(GlobalLogTest, EmptyLogStartsWithFirstHeader) {
    global_log("EventLog", {});
    WriteUserLog writer;
    writer.setCreatorName("queue");
    ASSERT_TRUE(writer.initialize(3, 0, 0));
    EXPECT_TRUE(write_aborted(writer));
    EXPECT_TRUE(write_aborted(writer));

    auto events = read_events(path("EventLog"));
    ASSERT_EQ(events.size(), 3u);
    UserLogHeader header;
    ASSERT_EQ(header.ExtractEvent(events[0].get()), ULOG_OK);
    EXPECT_EQ(header.getSequence(), 1);
    EXPECT_EQ(header.getFileOffset(), 0);
    EXPECT_EQ(header.getEventOffset(), 0);
    EXPECT_EQ(header.getMaxRotation(), 1);
    EXPECT_EQ(header.getCreatorName(), "queue");
    EXPECT_EQ(header.getId().rfind("queue.", 0), 0u) << header.getId();
    EXPECT_EQ(events[1]->cluster, 3);
    // The rotation check without a real lock says so.
    EXPECT_GE(logged("WriteUserLog checking for event log rotation, but no lock"), 1u);
}

TEST_F(GlobalLogTest, RotationStartsNextHeaderAndRewritesOldOneInPlace) {
    for (bool count : {false, true}) {
        SCOPED_TRACE(count ? "counting events" : "not counting");
        std::string name = count ? "Counted" : "Plain";
        global_log(name, {{"EVENT_LOG_MAX_SIZE", "1000"},
                          {"EVENT_LOG_LOCKING", "true"},
                          {"EVENT_LOG_COUNT_EVENTS", count ? "true" : "false"}});
        std::string base = path(name), old = base + ".old";
        WriteUserLog writer;
        ASSERT_TRUE(writer.initialize(1, 0, 0));
        int written = write_until_rotated(writer, old);
        ASSERT_TRUE(TempTree::exists(old));

        UserLogHeader before = header_of(old), after = header_of(base);
        ASSERT_TRUE(before.IsValid());
        ASSERT_TRUE(after.IsValid());
        EXPECT_EQ(before.getSequence(), 1);
        EXPECT_EQ(after.getSequence(), 2);
        EXPECT_EQ(before.getSize(), file_size(old)) << "rewritten in place: the length is the recorded size";
        EXPECT_EQ(after.getFileOffset(), file_size(old));
        size_t old_events = job_events(old);
        EXPECT_EQ(old_events + job_events(base), static_cast<size_t>(written));
        EXPECT_EQ(before.getNumEvents(), count ? static_cast<int64_t>(old_events) : 0);
        EXPECT_EQ(after.getEventOffset(), count ? static_cast<int64_t>(old_events) : 0);
        EXPECT_EQ(job_events(base), 1u) << "the write that found the file over the limit goes to the new file";
        EXPECT_NE(before.getId(), after.getId());
    }
}

TEST_F(GlobalLogTest, PredecessorChainKeepsTheLimit) {
    struct Case {
        const char* limit;
        int rotations;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        int newest_sequence;  // of the first predecessor
    } cases[] = {
        {"1", 3, {".old"}, {".1", ".2"}, 3},
        {"3", 4, {".1", ".2", ".3"}, {".4", ".old"}, 4},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        std::string name = "Chain" + std::to_string(run++);
        global_log(name, {{"EVENT_LOG_MAX_SIZE", "600"}, {"EVENT_LOG_MAX_ROTATIONS", c.limit}});
        std::string base = path(name);
        WriteUserLog writer;
        ASSERT_TRUE(writer.initialize(1, 0, 0));
        for (int sequence = 2; sequence <= c.rotations + 1; ++sequence) {
            for (int i = 0; i < 50 && header_of(base).getSequence() < sequence; ++i) write_aborted(writer);
        }
        EXPECT_EQ(header_of(base).getSequence(), c.rotations + 1);
        for (const std::string& suffix : c.present) EXPECT_TRUE(TempTree::exists(base + suffix)) << suffix;
        for (const std::string& suffix : c.absent) EXPECT_FALSE(TempTree::exists(base + suffix)) << suffix;
        std::string newest = base + c.present[0];
        EXPECT_EQ(header_of(newest).getSequence(), c.newest_sequence);
        if (c.present.size() == 3) {
            EXPECT_EQ(header_of(base + ".3").getSequence(), 2) << "the first file was dropped";
        }
    }
}

TEST_F(GlobalLogTest, SettingsThatNeverRotate) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
    } cases[] = {
        {"NoRotations", {{"EVENT_LOG_MAX_SIZE", "300"}, {"EVENT_LOG_MAX_ROTATIONS", "0"}}},
        {"ZeroSize", {{"EVENT_LOG_MAX_SIZE", "0"}}},
        {"NegativeSizeZeroMax", {{"EVENT_LOG_MAX_SIZE", "-1"}, {"MAX_EVENT_LOG", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        param_table_clear();
        param_store("EVENT_LOG_ROTATION_LOCK", path("EventLogLock").c_str());
        global_log(c.name, c.settings);
        WriteUserLog writer;
        ASSERT_TRUE(writer.initialize(1, 0, 0));
        for (int i = 0; i < 30; ++i) write_aborted(writer);
        EXPECT_FALSE(TempTree::exists(path(c.name) + ".old"));
        EXPECT_EQ(job_events(path(c.name)), 30u);
    }
}

class HookedWriter : public WriteUserLog {
public:
    bool allow = true;
    int starting = 0;
    int64_t counted = -1;
    int completed_rotated = -1;
    int completed_sequence = -1;

protected:
    bool globalRotationStarting(int64_t size) override {
        ++starting;
        EXPECT_GT(size, 500);
        return allow;
    }
    void globalRotationEvents(int64_t events) override { counted = events; }
    void globalRotationComplete(int rotated, int sequence, const UserLogHeader&) override {
        completed_rotated = rotated;
        completed_sequence = sequence;
    }
};

TEST_F(GlobalLogTest, RotationHooksSeeAndMayCancelTheRotation) {
    global_log("Hooked", {{"EVENT_LOG_MAX_SIZE", "500"}, {"EVENT_LOG_COUNT_EVENTS", "true"}});
    std::string base = path("Hooked");
    HookedWriter writer;
    writer.allow = false;
    ASSERT_TRUE(writer.initialize(1, 0, 0));
    for (int i = 0; i < 12; ++i) write_aborted(writer);
    EXPECT_FALSE(TempTree::exists(base + ".old"));
    EXPECT_EQ(job_events(base), 12u) << "a cancelled rotation writes to the file as it is";
    EXPECT_GT(writer.starting, 1);
    EXPECT_EQ(writer.completed_rotated, -1);

    writer.allow = true;
    write_aborted(writer);
    EXPECT_TRUE(TempTree::exists(base + ".old"));
    EXPECT_EQ(writer.counted, 12);
    EXPECT_EQ(writer.completed_rotated, 1);
    EXPECT_EQ(writer.completed_sequence, 1);
}

// A long creator name leaves the header line without padding, so the
// rewritten header (with the file's size and count) would be longer than
// the old one; at 250 characters the identifier is too long to read back.
// Either way the old header stays and the first event after it is intact.
TEST_F(GlobalLogTest, HeaderThatCannotBeRewrittenInPlaceIsLeftAlone) {
    struct Case {
        size_t name_length;
        const char* reason;
    } cases[] = {{200, "the new one does not fit"}, {250, "it could not be read"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_length);
        std::string name = "LongName" + std::to_string(c.name_length);
        global_log(name, {{"EVENT_LOG_MAX_SIZE", "1500"}, {"EVENT_LOG_COUNT_EVENTS", "true"}});
        std::string base = path(name), old = base + ".old";
        std::string first_file;
        WriteUserLog writer;
        writer.setCreatorName(std::string(c.name_length, 'c').c_str());
        ASSERT_TRUE(writer.initialize(1, 0, 0));
        write_aborted(writer);
        first_file = read_file(base);
        int written = 1 + write_until_rotated(writer, old);
        ASSERT_TRUE(TempTree::exists(old));
        EXPECT_EQ(logged(std::string("is not rewritten: ") + c.reason), 1u);
        EXPECT_EQ(read_file(old).substr(0, first_file.size()), first_file) << "header and first event unchanged";
        EXPECT_EQ(read_events(old).size() + read_events(base).size(), static_cast<size_t>(written) + 2);
    }
}

// The rotation lock file is readable only by others and never followed
// through a link planted at its name.
TEST_F(GlobalLogTest, RotationLockFileIsPrivateAndNotFollowed) {
    global_log("Locked", {});
    mode_t saved_mask = umask(0);  // the mode asked for shows unmasked
    {
        WriteUserLog writer;
        EXPECT_TRUE(writer.initialize(1, 0, 0));
    }
    umask(saved_mask);
    struct stat sb;
    ASSERT_EQ(stat(path("EventLogLock").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);

    tree_.link("PlantedLock", path("target").c_str());
    param_store("EVENT_LOG_ROTATION_LOCK", path("PlantedLock").c_str());
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(1, 0, 0));
    EXPECT_TRUE(write_aborted(writer));
    EXPECT_FALSE(TempTree::exists(path("target")));
    EXPECT_EQ(logged("Warning: WriteUserLog Failed to open event rotation lock file " + path("PlantedLock")), 1u);
}

// Another process takes the new file's lock the moment the file has the
// base name, as any writer may.  The rotating writer then waits for it, and
// must not hold the rotation lock meanwhile: the holder may be waiting for
// the rotation lock, and the two would wait for each other.
TEST_F(GlobalLogTest, RotationLockIsFreeWhileTheNewFileIsWaitedFor) {
    using reader_test::SimClock;
    global_log("Swap", {{"EVENT_LOG_MAX_SIZE", "500"}, {"EVENT_LOG_LOCKING", "true"}});
    const std::string base = path("Swap"), rotation_lock = path("EventLogLock");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(1, 0, 0));
    ASSERT_TRUE(write_aborted(writer));
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    const ino_t first = st.st_ino;

    int holder = -1;
    bool done = false;
    int waits = 0, rotation_lock_free = 0;
    SimClock::on_precise = [&] {
        struct stat now;
        if (holder >= 0 || done || stat(base.c_str(), &now) != 0 || now.st_ino == first) return;
        holder = open(base.c_str(), O_RDONLY);
        if (holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "new file already locked";
    };
    SimClock::on_sleep = [&] {
        if (holder < 0) return;
        ++waits;
        int probe = open(rotation_lock.c_str(), O_RDONLY);
        if (probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) == 0) ++rotation_lock_free;
        if (probe >= 0) close(probe);
        close(holder);
        holder = -1;
        done = true;
    };
    write_until_rotated(writer, base + ".old");
    SimClock::on_precise = nullptr;
    SimClock::on_sleep = nullptr;
    ASSERT_TRUE(done);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(rotation_lock_free, 1);
    ASSERT_TRUE(write_aborted(writer));
    EXPECT_EQ(job_events(base), 2u) << "the event of the rotation and the next";
}

// A writer waits for the global lock while the others keep it busy and
// rotate the log under it: each time the lock it waited for comes free, the
// file it holds has just been rotated away and the base name already has the
// next file, whose lock one of the others holds again.  However often that
// happens, the event must go to the file with the base name: a rotated
// file's rewritten header already records its final length, and a reader
// following the log has moved past it and would never see the event.  Only
// when the others keep that up for as long as a lock may be waited for does
// the writer give up, say so, and write to the file it opened last.
TEST_F(GlobalLogTest, AWriterOvertakenByRotationsWritesToTheCurrentFile) {
    using reader_test::SimClock;
    struct Case {
        const char* what;
        int rotations;  // by the others while the writer waits
        long lock_wait_seconds;
        bool to_current;
    };
    const Case cases[] = {
        {"the others stop after many rotations", 40, 3600, true},
        {"the others never stop", INT_MAX, 2, false},
    };
    struct RestoreLockSettings {
        ~RestoreLockSettings() { file_lock_settings() = FileLockSettings(); }
    } restore;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file_lock_settings().max_wait_seconds = c.lock_wait_seconds;
        const std::string name = "Busy" + std::to_string(index++);
        global_log(name,
                   {{"EVENT_LOG_MAX_SIZE", "600"}, {"EVENT_LOG_LOCKING", "true"}, {"EVENT_LOG_MAX_ROTATIONS", "1000"}});
        const std::string base = path(name);
        const size_t gave_up_before = logged("the event goes to a rotated file");
        WriteUserLog waiting, others;
        ASSERT_TRUE(waiting.initialize(1, 0, 0));
        ASSERT_TRUE(others.initialize(2, 0, 0));
        ASSERT_TRUE(write_aborted(others));
        int others_written = 1;

        // A reader follows the log to its end whenever the others rotated it.
        ReadUserLog follower;
        ASSERT_TRUE(follower.initialize(base.c_str(), 1000, true, true));
        int followed[3] = {0, 0, 0};
        auto follow = [&] {
            for (;;) {
                reader_test::Read r = reader_test::read_one(follower);
                if (r.outcome != ULOG_OK) return r.outcome;
                if (r.number != ULOG_GENERIC && r.cluster >= 0 && r.cluster < 3) ++followed[r.cluster];
            }
        };
        // The lock of the file at the base name, as another writer holds it.
        auto hold_base = [&] {
            int fd = open(base.c_str(), O_RDONLY);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "the base file is already locked";
            return fd;
        };
        auto base_inode = [&] {
            struct stat st;
            return stat(base.c_str(), &st) == 0 ? st.st_ino : 0;
        };
        int holder = hold_base();
        int rotations = 0;
        bool acting = false;
        // Each pause of the waiting writer: the holder lets go, and while the
        // rotations last another writer fills the file until it rotates, the
        // new file is taken at once, and the reader catches up.
        SimClock::on_sleep = [&] {
            if (acting || holder < 0) return;
            acting = true;
            close(holder);
            holder = -1;
            if (rotations < c.rotations) {
                const ino_t before = base_inode();
                for (int n = 0; n < 50 && base_inode() == before; ++n, ++others_written) write_aborted(others);
                if (base_inode() != before) ++rotations;
                holder = hold_base();
                follow();
            }
            acting = false;
        };
        EXPECT_TRUE(write_aborted(waiting));
        SimClock::on_sleep = nullptr;
        if (holder >= 0) close(holder);

        EXPECT_EQ(follow(), ULOG_NO_EVENT);
        EXPECT_EQ(followed[2], others_written);
        if (c.to_current) {
            EXPECT_EQ(rotations, c.rotations) << "the writer waited through every rotation";
            EXPECT_EQ(followed[1], 1) << "the reader gets the waiting writer's event";
            EXPECT_EQ(logged("the event goes to a rotated file"), gave_up_before);
            auto current = read_events(base);
            ASSERT_GE(current.size(), 2u);
            EXPECT_EQ(current.back()->cluster, 1) << "the waiting writer's event ends the current file";
            for (int i = 1; i <= rotations; ++i) {
                const std::string file = base + "." + std::to_string(i);
                SCOPED_TRACE(file);
                EXPECT_EQ(header_of(file).getSize(), file_size(file)) << "nothing was added after the rotation";
                auto events = read_events(file);
                for (size_t e = 1; e < events.size(); ++e) EXPECT_EQ(events[e]->cluster, 2);
            }
        } else {
            // Two seconds of waits of 10 ms each, the first second begun:
            // over a hundred turns, and still an end.
            EXPECT_GT(rotations, 100);
            EXPECT_EQ(logged("the event goes to a rotated file"), gave_up_before + 1);
            int found = 0;
            for (int i = 0; i <= rotations; ++i) {
                for (const auto& event : read_events(i == 0 ? base : base + "." + std::to_string(i))) {
                    if (event->eventNumber != ULOG_GENERIC && event->cluster == 1) ++found;
                }
            }
            EXPECT_EQ(found, 1) << "the event is written once, not lost";
        }
    }
}

// Two processes, both knowing the file, find it over the limit at once:
// one rotates, the other notices the new file and writes there.
// Only under the rotation lock is the outcome fixed: without it a writer
// that measured the file before the other rotated it may append its event to
// the rotated file, which is what the lock is for.
TEST_F(GlobalLogTest, TwoProcessesPastTheLimitRotateOnce) {
    for (const char* locking : {"true"}) {
        SCOPED_TRACE(locking);
        std::string name = std::string("Race") + locking;
        global_log(name, {{"EVENT_LOG_MAX_SIZE", "2000"}, {"EVENT_LOG_LOCKING", locking}});
        std::string base = path(name);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Lock waits sleep for real (see the eight-writer test).
                reset_clock_services();
                WriteUserLog writer;
                bool ok = writer.initialize(1, 0, 0) && write_aborted(writer);
                char c = ok ? 'r' : 'x';
                if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
                _exit(write_aborted(writer) ? 0 : 2);
            }
        }
        char c;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(read(ready[0], &c, 1), 1);
            ASSERT_EQ(c, 'r');
        }
        // Over the limit behind both writers' backs.
        append_file(base, generic_text(std::string(1000, 'g')) + generic_text(std::string(1000, 'h')));
        ASSERT_EQ(write(go[1], "gg", 2), 2);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

        ASSERT_TRUE(TempTree::exists(base + ".old"));
        EXPECT_EQ(job_events(base + ".old"), 4u) << "two job events and the two fillers";
        EXPECT_EQ(job_events(base), 2u);
        EXPECT_EQ(header_of(base).getSequence(), 2);
    }
}

// The rotation lock file removed, or replaced by one that another writer
// holds, while a writer runs with the global log's own lock off (the
// default): the writer sees after locking that the file it locked is no
// longer the one at the name and locks that one instead, made again when
// it is gone.  So it never rotates alongside the other writer, and no event
// is lost.
TEST_F(GlobalLogTest, ARemovedOrReplacedRotationLockIsLockedAgain) {
    global_log("Relock", {{"EVENT_LOG_MAX_SIZE", "500"}, {"EVENT_LOG_MAX_ROTATIONS", "20"}});
    const std::string base = path("Relock"), lock = path("EventLogLock");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(1, 0, 0));
    int written = write_until_rotated(writer, base + ".1");
    ASSERT_TRUE(TempTree::exists(base + ".1"));

    ASSERT_EQ(unlink(lock.c_str()), 0);
    written += write_until_rotated(writer, base + ".2");
    ASSERT_TRUE(TempTree::exists(base + ".2"));
    EXPECT_TRUE(TempTree::exists(lock)) << "the removed lock file is made again";
    EXPECT_EQ(logged("was removed or replaced; locking it again"), 1u);

    ASSERT_EQ(unlink(lock.c_str()), 0);
    reader_test::write_file(lock, "");
    const int holder = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const long saved_wait = file_lock_settings().max_wait_seconds;
    file_lock_settings().max_wait_seconds = 1;
    for (int i = 0; i < 20; ++i) written += write_aborted(writer) ? 1 : 0;
    EXPECT_FALSE(TempTree::exists(base + ".3")) << "rotated while another writer held the rotation lock";
    EXPECT_GE(logged("failed to get rotation lock"), 1u);
    close(holder);
    file_lock_settings().max_wait_seconds = saved_wait;
    written += write_until_rotated(writer, base + ".3");
    EXPECT_TRUE(TempTree::exists(base + ".3"));

    size_t read = 0;
    for (const char* suffix : {"", ".1", ".2", ".3"}) read += job_events(base + suffix);
    EXPECT_EQ(read, static_cast<size_t>(written));
}

// At the step where the next file is made, the rotation lock file is
// replaced by one that another writer (here: the test) holds.
int g_new_lock_holder = -1;
std::string g_lock_path;
void replace_lock_at_step(const char* step) {
    if (strcmp(step, "successor") != 0 || g_new_lock_holder >= 0) return;
    unlink(g_lock_path.c_str());
    g_new_lock_holder = open(g_lock_path.c_str(), O_RDONLY | O_CREAT, 0644);
    if (g_new_lock_holder >= 0 && flock(g_new_lock_holder, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "not locked";
}

// The rotation lock file replaced while a writer holds it, before it renames
// the full file, by one that another writer holds: the writer stops that
// rotation, which would run alongside the other's, and writes on to the
// file it has; once the other lets go, the log rotates as before.
TEST_F(GlobalLogTest, ARotationLockReplacedWhileHeldStopsTheRotation) {
    global_log("Held", {{"EVENT_LOG_MAX_SIZE", "500"}});
    const std::string base = path("Held"), old = base + ".old";
    g_lock_path = path("EventLogLock");
    g_new_lock_holder = -1;
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(1, 0, 0));
    set_event_log_rotation_step_hook(&replace_lock_at_step);
    int written = 0;
    while (g_new_lock_holder < 0 && written < 200) written += write_aborted(writer) ? 1 : 0;
    set_event_log_rotation_step_hook(nullptr);
    ASSERT_GE(g_new_lock_holder, 0) << "no rotation was started";
    EXPECT_FALSE(TempTree::exists(old)) << "rotated alongside the holder of the new lock file";
    EXPECT_FALSE(TempTree::exists(base + ".rotating." + std::to_string(getpid())));
    EXPECT_EQ(logged("was removed or replaced while held; " + base + " is not rotated"), 1u);
    close(g_new_lock_holder);
    written += write_until_rotated(writer, old);
    ASSERT_TRUE(TempTree::exists(old));
    EXPECT_EQ(job_events(old) + job_events(base), static_cast<size_t>(written));
}

// The step of a rotation at which a writer process kills itself.
const char* g_kill_at_step = nullptr;
void kill_at_step(const char* step) {
    if (g_kill_at_step != nullptr && strcmp(step, g_kill_at_step) == 0) kill(getpid(), SIGKILL);
}

// A writer killed inside a rotation, after it made the next file or after
// it gave the full file its rotated name as well: the next writer finishes
// or undoes that rotation, so no ".rotating." file stays, no file keeps two
// names, and every event is read once, the old ones in the rotated file and
// the new one in the next.
TEST_F(GlobalLogTest, ARotationAWriterWasKilledInIsFinishedByTheNext) {
    for (const char* step : {"successor", "linked"}) {
        SCOPED_TRACE(step);
        const std::string name = std::string("Killed") + step;
        global_log(name, {{"EVENT_LOG_MAX_SIZE", "500"}});
        const std::string base = path(name), old = base + ".old";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_kill_at_step = step;
            set_event_log_rotation_step_hook(&kill_at_step);
            WriteUserLog writer;
            if (!writer.initialize(1, 0, 0)) _exit(2);
            write_until_rotated(writer, old);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string successor = base + ".rotating." + std::to_string(child);
        ASSERT_TRUE(TempTree::exists(successor)) << "the writer was stopped at the step";
        const size_t before = job_events(base);
        ASSERT_GT(before, 0u);

        // A new writer takes its first event for the file it opened; the
        // second finds the file over the limit.
        WriteUserLog next;
        ASSERT_TRUE(next.initialize(2, 0, 0));
        ASSERT_TRUE(write_aborted(next));
        ASSERT_TRUE(write_aborted(next));
        EXPECT_FALSE(TempTree::exists(successor));
        struct stat at_base, at_old;
        ASSERT_EQ(stat(base.c_str(), &at_base), 0);
        ASSERT_EQ(stat(old.c_str(), &at_old), 0);
        EXPECT_NE(at_base.st_ino, at_old.st_ino) << "one file under two names";
        EXPECT_EQ(job_events(old), before + 1);
        EXPECT_EQ(job_events(base), 1u);
        EXPECT_EQ(header_of(old).getSequence(), 1);
        EXPECT_EQ(header_of(base).getSequence(), 2);
    }
}

}  // namespace
}  // namespace write_user_log_state_test
