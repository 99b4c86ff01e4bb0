// Spooled job files on a real spool directory: the layout, the alternate
// spool and its refusals, the created modes, which jobs need a spool, and
// removal that keeps siblings and never follows a link.
#include "varkel_utils/transfer/spooled_job_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "../log/debug_log_fixture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Builds job spool directories in a private directory and checks their paths, modes and removal by
// looking at the disk afterwards. SetUp installs the log buffer and points SPOOL at a name in that
// directory, so messages and files are both in reach of a test. A typical test makes a record with
// job(), creates its spool, asks job_spool_directory_path where it lies, changes something there
// and then removes it. The later removal tests plant symbolic links in or above the tree, and one
// uses a second process that keeps swapping names while the removal runs.
class SpooledJobFilesTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        spool_ = path("spool");
        // SPOOL is only a name at this point. Tests that put files below it without
        // create_job_spool must first make the directory, and one test puts a plain file there
        // instead.
        param_store("SPOOL", spool_.c_str());
    }
    // The owner feeds the alternate spool expression that reads Owner, and universe 5 is the
    // ordinary case for which a full spool directory is made. Tests override single attributes
    // afterwards.
    static compat_lodax::Lodax job(int cluster, int proc) {
        compat_lodax::Lodax record;
        record.AssignValue("ClusterId", cluster);
        record.AssignValue("ProcId", proc);
        record.AssignValue("Owner", "ann");
        record.AssignValue("JobUniverse", 5);
        return record;
    }
    // Takes over a text allocated with malloc: it is copied, then freed. A null becomes "(null)",
    // so a missing path shows up as a failed comparison and not as a string built from a null
    // pointer.
    static std::string take(char* text) {
        std::string out = text ? text : "(null)";
        std::free(text);
        return out;
    }
    // Uses lstat, so a link is described by its own mode and not its target's. The result is -1
    // when nothing is there, which the tests use to check for absence. The mask 07777 keeps the
    // setuid, setgid and sticky bits, so an unexpected one also fails the comparison.
    static int mode_of(const std::string& p) {
        struct stat sb;
        return ::lstat(p.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
    }
    std::string spool_;
};

TEST_F(SpooledJobFilesTest, LayoutNamesEachFileUnderItsLevels) {
    // The directory levels are the cluster and proc numbers modulo 10000, while the file name
    // keeps the full numbers: 20007 lands in level 7 beside cluster 7, and proc 10002 in level 2.
    // A proc of -1 stands for the cluster's own file, which has no proc level and says "ickpt". An
    // empty or null directory gives the bare file name without levels.
    struct Case {
        const char* directory;
        int cluster;
        int proc;
        const char* expected;
    } cases[] = {
        {"/s", 12345, 7, "/s/2345/7/cluster12345.proc7.subproc0"},
        {"/s", 12345, -1, "/s/2345/cluster12345.ickpt.subproc0"},
        {"/s", 7, 0, "/s/7/0/cluster7.proc0.subproc0"},
        {"/s", 20007, 0, "/s/7/0/cluster20007.proc0.subproc0"},
        {"/s", 3, 10002, "/s/3/2/cluster3.proc10002.subproc0"},
        {"", 12345, 7, "cluster12345.proc7.subproc0"},
        {nullptr, 12345, -1, "cluster12345.ickpt.subproc0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(spool_file_path(c.directory, c.cluster, c.proc, 0)), c.expected) << c.cluster << "." << c.proc;
    }
    // Without a directory argument the path starts at SPOOL; with one, that directory takes its
    // place. The items and digest files below follow the same rule.
    EXPECT_EQ(take(cluster_spool_executable_path(12345)), spool_ + "/2345/cluster12345.ickpt.subproc0");
    EXPECT_EQ(take(cluster_spool_executable_path(12345, "/x")), "/x/2345/cluster12345.ickpt.subproc0");

    MyString items, digest;
    items_spool_path(items, 12345);
    digest_spool_path(digest, 12345, "/x");
    EXPECT_EQ(items.toStdString(), spool_ + "/2345/varkel_submit.12345.items");
    EXPECT_EQ(digest.toStdString(), "/x/2345/varkel_submit.12345.digest");

    // The overload that reads the record and the one that takes two numbers must agree as long as
    // no alternate spool is set.
    std::string by_record, by_numbers;
    const compat_lodax::Lodax record = job(12345, 7);
    job_spool_directory_path(&record, by_record);
    job_spool_directory_path(12345, 7, by_numbers);
    EXPECT_EQ(by_record, spool_ + "/2345/7/cluster12345.proc7.subproc0");
    EXPECT_EQ(by_numbers, by_record);
}

TEST_F(SpooledJobFilesTest, AlternateSpoolIsUsedOnlyWhenItNamesAnAbsolutePlace) {
    // The setting is an expression evaluated against the job, so strcat("/alt/", Owner) becomes
    // /alt/ann. A number, a relative path and a text that does not parse all fall back to SPOOL,
    // each with its own message. Two dots are refused only as a whole path component: /alt/..
    // fails, while the directory name in /alt/..x is accepted.
    struct Case {
        const char* setting;
        const char* expected_root;  // null: SPOOL
        const char* logged;
    } cases[] = {
        {"\"/alt\"", "/alt", "(12345.7) Using alternate spool direcotry /alt"},
        {"strcat(\"/alt/\", Owner)", "/alt/ann", "(12345.7) Using alternate spool direcotry /alt/ann"},
        {"42", nullptr, "(12345.7) ALTERNATE_JOB_SPOOL didn't evaluate to a string"},
        {"\"rel/dir\"", nullptr, "(12345.7) ALTERNATE_JOB_SPOOL rel/dir is not an absolute path, using SPOOL"},
        {"\"/alt/../etc\"", nullptr, "(12345.7) ALTERNATE_JOB_SPOOL /alt/../etc is not an absolute path, using SPOOL"},
        {"\"/alt/..\"", nullptr, "(12345.7) ALTERNATE_JOB_SPOOL /alt/.. is not an absolute path, using SPOOL"},
        {"\"/alt/..x\"", "/alt/..x", "Using alternate spool direcotry /alt/..x"},
        {"(((", nullptr, "(12345.7) ALTERNATE_JOB_SPOOL parse failed"},
    };
    const compat_lodax::Lodax record = job(12345, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        install_buffer(0);
        param_store("ALTERNATE_JOB_SPOOL", c.setting);
        std::string result;
        job_spool_directory_path(&record, result);
        const std::string root = c.expected_root ? c.expected_root : spool_;
        EXPECT_EQ(result, root + "/2345/7/cluster12345.proc7.subproc0");
        EXPECT_NE(buffer_text().find(c.logged), std::string::npos) << buffer_text();
    }
    // Without a record the setting is not consulted.
    std::string plain;
    job_spool_directory_path(12345, 7, plain);
    EXPECT_EQ(plain, spool_ + "/2345/7/cluster12345.proc7.subproc0");
}

TEST_F(SpooledJobFilesTest, CreatedDirectoriesTakeTheConfiguredMode) {
    // "WORLD" shows that the case of the setting does not matter, and "other" that an unknown word
    // gives the same 0700 as no setting.
    struct Case {
        const char* setting;  // null: unset
        int mode;
    } cases[] = {{nullptr, 0700}, {"user", 0700}, {"group", 0750}, {"WORLD", 0755}, {"other", 0700}};
    // Each case takes a new cluster number, because a directory left from the case before would
    // keep its old mode.
    int cluster = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        // A stored setting stays for the rest of the loop, so the unset case has to be the first
        // one in the table.
        if (c.setting) param_store("JOB_SPOOL_PERMISSIONS", c.setting);
        const compat_lodax::Lodax record = job(cluster, 0);
        ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
        std::string dir;
        job_spool_directory_path(&record, dir);
        EXPECT_EQ(mode_of(dir), c.mode);
        EXPECT_EQ(mode_of(dir + ".tmp"), c.mode);
        // The cluster level stays at 0755 whatever the setting says; the configured mode applies
        // to the job's own directories. The number can serve as the level name here because it is
        // below 10000.
        EXPECT_EQ(mode_of(spool_ + "/" + std::to_string(cluster)), 0755);
        // create_job_spool makes the directory and its .tmp companion but no .swap, which needs
        // the separate call that follows.
        EXPECT_EQ(mode_of(dir + ".swap"), -1);
        ASSERT_TRUE(create_job_swap_spool(&record, PRIV_VARKEL));
        EXPECT_EQ(mode_of(dir + ".swap"), c.mode);
        // A second call finds everything in place.
        EXPECT_TRUE(create_job_spool(&record, PRIV_VARKEL));
        ++cluster;
    }
}

TEST_F(SpooledJobFilesTest, StandardUniverseGetsOnlyTheParents) {
    compat_lodax::Lodax record = job(12345, 7);
    // Universe 1 replaces the 5 from job(). The levels 2345 and 7 are still made, but not the
    // job's directory inside them.
    record.AssignValue("JobUniverse", 1);
    ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
    EXPECT_TRUE(exists(spool_ + "/2345/7"));
    EXPECT_FALSE(exists(spool_ + "/2345/7/cluster12345.proc7.subproc0"));
}

TEST_F(SpooledJobFilesTest, CreationFailureIsReported) {
    // A plain file in place of a directory makes every mkdir below it fail, even for a user whom
    // permission bits would not stop.
    write_file(spool_, "a file where the spool should be");
    const compat_lodax::Lodax record = job(4, 2);
    EXPECT_FALSE(create_job_spool(&record, PRIV_VARKEL));
    EXPECT_NE(buffer_text().find("Failed to create spool directory for job 4.2: mkdir(" + spool_ +
                                 "/4/2/cluster4.proc2.subproc0)"),
              std::string::npos)
        << buffer_text();
}

TEST_F(SpooledJobFilesTest, WhichJobsNeedASpool) {
    // A boolean JobRequiresSandbox decides alone: false wins over universe 11, and JobUniverse ==
    // 5 is evaluated against the job and gives true. The string "yes" is no boolean, and the job
    // in universe 11 still needs a spool. A StageInStart of 0 counts as no staging.
    struct Case {
        const char* extra;  // attribute lines added to a vanilla job
        bool needs;
    } cases[] = {
        {"", false},
        {"JobUniverse = 11", true},
        {"StageInStart = 1700000000", true},
        {"StageInStart = 0", false},
        {"JobRequiresSandbox = true", true},
        {"JobRequiresSandbox = JobUniverse == 5", true},
        {"JobRequiresSandbox = false; JobUniverse = 11", false},
        {"JobRequiresSandbox = \"yes\"; JobUniverse = 11", true},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax record = job(1, 0);
        std::string lines = c.extra;
        // Splits the case at semicolons and inserts the pieces one by one. In "JobRequiresSandbox
        // = false; JobUniverse = 11" the semicolon is at index 26, so the first piece is
        // characters 0 to 25 and the second starts at 27. An empty text skips the loop and leaves
        // the plain job.
        for (size_t start = 0; start < lines.size();) {
            size_t end = lines.find(';', start);
            if (end == std::string::npos) end = lines.size();
            ASSERT_TRUE(record.InsertAttrText(lines.substr(start, end - start)));
            start = end + 1;
        }
        EXPECT_EQ(job_needs_spool(&record), c.needs) << c.extra;
    }
}

TEST_F(SpooledJobFilesTest, RemovalKeepsTheClusterWhileSiblingsRemain) {
    // Procs 7 and 8 share the cluster level 2345. Removing the first job takes its level 7 away
    // but must leave 2345 standing for the other one.
    const compat_lodax::Lodax first = job(12345, 7);
    const compat_lodax::Lodax second = job(12345, 8);
    ASSERT_TRUE(create_job_spool(&first, PRIV_VARKEL));
    ASSERT_TRUE(create_job_swap_spool(&first, PRIV_VARKEL));
    ASSERT_TRUE(create_job_spool(&second, PRIV_VARKEL));
    std::string dir;
    job_spool_directory_path(&first, dir);
    ::mkdir((dir + "/sub").c_str(), 0700);
    // A file inside a subdirectory means that the removal has to descend; a bare rmdir of the
    // job's directory would fail.
    write_file(dir + "/sub/output", "data");

    remove_job_spool(&first);
    EXPECT_FALSE(exists(dir));
    EXPECT_FALSE(exists(dir + ".tmp"));
    EXPECT_FALSE(exists(dir + ".swap"));
    EXPECT_FALSE(exists(spool_ + "/2345/7"));
    EXPECT_TRUE(exists(spool_ + "/2345/8/cluster12345.proc8.subproc0"));

    // With the last proc gone the cluster level is empty and goes too, but the removal stops at
    // the spool directory itself.
    remove_job_spool(&second);
    EXPECT_FALSE(exists(spool_ + "/2345"));
    EXPECT_TRUE(exists(spool_));
    // Nothing left: nothing happens.
    remove_job_spool(&second);
}

TEST_F(SpooledJobFilesTest, RemovalNeverFollowsALink) {
    ::mkdir(path("outside").c_str(), 0700);
    write_file(path("outside/keep"), "precious");
    const compat_lodax::Lodax record = job(3, 0);
    ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
    std::string dir;
    job_spool_directory_path(&record, dir);
    // Both links lie inside the tree. A walk that entered to_dir as a directory would delete
    // outside/keep, so the file's content is the proof that it did not.
    ASSERT_EQ(::symlink(path("outside").c_str(), (dir + "/to_dir").c_str()), 0);
    ASSERT_EQ(::symlink(path("outside/keep").c_str(), (dir + "/to_file").c_str()), 0);

    // Success here also means that both links were unlinked, since a directory that still has
    // entries cannot be removed.
    EXPECT_TRUE(remove_spool_tree(dir.c_str()));
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(read_file(path("outside/keep")), "precious");
    // A path that is not a directory is nothing to remove.
    EXPECT_TRUE(remove_spool_tree(path("outside/keep").c_str()));
    // A missing path counts as success, so a caller may repeat a removal.
    EXPECT_TRUE(remove_spool_tree(path("missing").c_str()));
    EXPECT_EQ(read_file(path("outside/keep")), "precious");
}

// A link standing where a job's spool directory (or its companions)
// should be is not followed either: what it points to keeps every entry,
// through removal of the one tree and of the whole job.
TEST_F(SpooledJobFilesTest, RemovalNeverFollowsALinkAtTheSpoolDirectoryItself) {
    ::mkdir(path("outside").c_str(), 0700);
    write_file(path("outside/keep"), "precious");
    const compat_lodax::Lodax record = job(4, 0);
    ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
    std::string dir;
    job_spool_directory_path(&record, dir);
    // The two directories are still empty, so rmdir is enough to free their names for the links.
    // The .swap name was never taken, because create_job_spool does not make it.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    ASSERT_EQ(::rmdir((dir + ".tmp").c_str()), 0);
    for (const std::string& at : {dir, dir + ".tmp", dir + ".swap"}) {
        ASSERT_EQ(::symlink(path("outside").c_str(), at.c_str()), 0) << at;
    }

    EXPECT_TRUE(remove_spool_tree(dir.c_str()));
    EXPECT_EQ(read_file(path("outside/keep")), "precious");
    // The whole-job calls also visit the .tmp and .swap names, which now lead to the same outside
    // directory.
    remove_job_spool(&record);
    remove_job_swap_spool(&record);
    EXPECT_EQ(read_file(path("outside/keep")), "precious");
}

// A spool tree of any depth is removed: deeper than any bound a walk
// that holds a directory per level would need.
TEST_F(SpooledJobFilesTest, RemovalReachesAnyDepth) {
    const compat_lodax::Lodax record = job(5, 0);
    ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
    std::string dir;
    job_spool_directory_path(&record, dir);
    // The chain is built from descriptors: each step makes "d" in the level that is open, opens it
    // and closes the one above. The test therefore holds one level open between steps, however
    // deep it goes.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 1200 levels are more than the common soft limit of 1024 open files, so a removal that kept
    // one descriptor per level would run out before the bottom.
    for (int level = 0; level < 1200; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << level;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << level;
        fd = next;
    }
    ::close(::openat(fd, "output", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ::close(fd);

    EXPECT_TRUE(remove_spool_tree(dir.c_str()));
    EXPECT_FALSE(exists(dir));
}

// A link anywhere above the spool directory is not followed either: the
// path is walked from the root one directory at a time, and a removal
// whose way leads through a link removes nothing and says so.
TEST_F(SpooledJobFilesTest, RemovalFollowsNoLinkAboveTheSpoolDirectory) {
    const compat_lodax::Lodax record = job(7, 0);
    ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
    std::string dir;
    job_spool_directory_path(&record, dir);
    write_file(dir + "/output", "data");
    const std::string linked = path("linked");
    ASSERT_EQ(::symlink(spool_.c_str(), linked.c_str()), 0);
    // The substr below is right only if the path starts with the spool directory. For job 7.0 it
    // cuts off the spool and leaves /7/0/cluster7.proc0.subproc0, which is then put behind the
    // link's name.
    ASSERT_EQ(dir.rfind(spool_, 0), 0u) << dir;
    const std::string through_link = linked + dir.substr(spool_.size());

    EXPECT_FALSE(remove_spool_tree(through_link.c_str()));
    // errno is checked straight after the call, before the file and log checks can change it.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(dir + "/output"), "data");
    EXPECT_NE(buffer_text().find("Failed to remove " + through_link), std::string::npos) << buffer_text();
    // The same tree goes when named by its real path, which shows that the link alone caused the
    // refusal.
    EXPECT_TRUE(remove_spool_tree(dir.c_str()));
    EXPECT_FALSE(exists(dir));
}

// A second process that swaps two names (rename exchange) over and over
// while told to, on its own: 'g' starts a run (it answers 'r' after its
// first swap), 's' ends it (answered 's'); anything else ends the process.
class NameSwapper {
public:
    // Sets up one pipe for commands and one for answers, then forks. If a pipe or the fork fails,
    // pid_ is -1 and started() is false, so a test has to ask that before it calls tell().
    NameSwapper(const std::string& one, const std::string& other) {
        int to_child[2], to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            // This call does not return. If it did, the child would carry on with the test body as
            // a second copy of the test program.
            serve(to_child[0], to_parent[1], one.c_str(), other.c_str());
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        command_ = to_child[1];
        answer_ = to_parent[0];
    }
    ~NameSwapper() {
        // The guard matters beyond saving work: kill with a pid of -1 addresses every process the
        // caller may signal. SIGKILL ends the child even in the middle of a run, and waitpid then
        // collects it.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(command_);
        ::close(answer_);
    }
    bool started() const { return pid_ > 0; }
    // Sends a command and waits for its answer; false when none came.
    bool tell(char command, char expected) {
        // One byte goes out and one comes back, and the read blocks until then. After tell('g',
        // 'r') swapping is under way; after tell('s', 's') it has stopped, so the names can be
        // inspected.
        char answer = 0;
        return ::write(command_, &command, 1) == 1 && ::read(answer_, &answer, 1) == 1 && answer == expected;
    }

private:
    // The child's loop: only system calls, then _exit.
    [[noreturn]] static void serve(int commands, int answers, const char* one, const char* other) {
        char command = 0;
        // Blocks between runs. When the parent's end of the pipe is closed, read gives 0 and the
        // process ends.
        while (::read(commands, &command, 1) == 1 && command == 'g') {
            ::fcntl(commands, F_SETFL, O_NONBLOCK);
            // The answer is sent once, after the first exchange, so the parent does not start its
            // removal before the swapping has begun.
            bool told = false;
            for (;;) {
                ::renameat2(AT_FDCWD, one, AT_FDCWD, other, RENAME_EXCHANGE);
                if (!told) told = ::write(answers, "r", 1) == 1;
                // The pipe is non-blocking during a run: with no command waiting, read gives -1
                // and the swapping goes on. Whatever byte arrives ends the run.
                if (::read(commands, &command, 1) == 1) break;
            }
            ::fcntl(commands, F_SETFL, 0);
            // Answered after the last exchange, with the pipe blocking again, so the loop can wait
            // for the next command without spinning.
            if (::write(answers, "s", 1) != 1) break;
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int command_ = -1;
    int answer_ = -1;
};

// A job's owner may swap the spool directory for a link to another
// directory while it is being removed: whatever the timing, the other
// directory keeps every entry.
TEST_F(SpooledJobFilesTest, RemovalCannotBeRedirectedByASwapWhileItRuns) {
    const std::string victim = path("victim");
    const compat_lodax::Lodax record = job(6, 0);
    ASSERT_TRUE(create_job_spool(&record, PRIV_VARKEL));
    std::string dir;
    job_spool_directory_path(&record, dir);
    const std::string bait = dir + ".bait";
    ASSERT_EQ(::symlink(victim.c_str(), bait.c_str()), 0);
    // Tries the exchange once before the swapper relies on it, since not every file system
    // supports it. The second call puts both names back where they were.
    ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE), 0)
        << "the file system cannot exchange names: " << strerror(errno);
    ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE), 0);

    const std::set<std::string> victim_files{"a", "b", "c", "d", "inner/e"};
    // Makes whatever is missing and rewrites the files. A mkdir on a directory that exists just
    // fails, so the same call serves the first round and those after a partial or complete
    // removal.
    auto fill = [](const std::string& top, const std::set<std::string>& files) {
        ::mkdir(top.c_str(), 0700);
        ::mkdir((top + "/inner").c_str(), 0700);
        for (const std::string& name : files) write_file(top + "/" + name, "data of " + name);
    };
    NameSwapper swapper(dir, bait);
    ASSERT_TRUE(swapper.started());
    int rounds_with_losses = 0;
    for (int round = 0; round < 300; ++round) {
        fill(victim, victim_files);
        fill(dir, {"x", "y", "inner/z"});
        ASSERT_TRUE(swapper.tell('g', 'r')) << round;
        // The result is not checked, because it depends on which name the removal met. The test
        // judges by the victim's files alone.
        remove_spool_tree(dir.c_str());
        ASSERT_TRUE(swapper.tell('s', 's')) << round;
        bool lost = false;
        // A file counts as lost when its content is no longer what fill() wrote. The sum is of
        // rounds, so three files lost in one round add one.
        for (const std::string& name : victim_files) lost = lost || read_file(victim + "/" + name) != "data of " + name;
        if (lost) ++rounds_with_losses;
        // Back to the directory at its own name, the link beside it.
        struct stat at_dir;
        // After an odd number of exchanges the link is at the directory's name. Left there, the
        // next fill() would write through it into the victim. If nothing is at the name, fill()
        // makes the directory again.
        if (::lstat(dir.c_str(), &at_dir) == 0 && S_ISLNK(at_dir.st_mode)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE), 0);
        }
    }
    EXPECT_EQ(rounds_with_losses, 0);
}

TEST_F(SpooledJobFilesTest, ClusterFilesGoWithTheirDirectory) {
    const std::string cluster_dir = spool_ + "/2345";
    ::mkdir(spool_.c_str(), 0755);
    ::mkdir(cluster_dir.c_str(), 0755);
    const std::string exe = cluster_dir + "/cluster12345.ickpt.subproc0";
    write_file(exe, "program");
    write_file(exe + ".extra", "more");
    write_file(cluster_dir + "/unrelated", "stays");
    // The extra file lies in the cluster's directory and is removed with the executable. The
    // unrelated file is kept and so keeps the directory.
    remove_cluster_spool_files(12345, (exe + ".extra").c_str());
    EXPECT_FALSE(exists(exe));
    EXPECT_FALSE(exists(exe + ".extra"));
    EXPECT_TRUE(exists(cluster_dir + "/unrelated"));

    ::unlink((cluster_dir + "/unrelated").c_str());
    write_file(path("elsewhere"), "not ours");
    // A path outside the cluster's directory is left alone. The executable is already gone by now,
    // yet the empty directory is still removed.
    remove_cluster_spool_files(12345, path("elsewhere").c_str());
    EXPECT_TRUE(exists(path("elsewhere")));
    EXPECT_FALSE(exists(cluster_dir));
}

TEST_F(SpooledJobFilesTest, ExecutablePathPrefersTheSpooledCopy) {
    compat_lodax::Lodax record = job(12345, 0);
    record.AssignValue("Iwd", "/work");
    // A relative Cmd is joined to Iwd, giving /work/bin/prog; an absolute one is taken as it
    // stands.
    record.AssignValue("Cmd", "bin/prog");
    std::string exe;
    job_spool_executable_path(&record, exe);
    EXPECT_EQ(exe, "/work/bin/prog");
    record.AssignValue("Cmd", "/opt/prog");
    job_spool_executable_path(&record, exe);
    EXPECT_EQ(exe, "/opt/prog");

    ::mkdir(spool_.c_str(), 0755);
    ::mkdir((spool_ + "/2345").c_str(), 0755);
    // Once the cluster's file exists in the spool it wins, although Cmd still names /opt/prog.
    write_file(spool_ + "/2345/cluster12345.ickpt.subproc0", "program");
    job_spool_executable_path(&record, exe);
    EXPECT_EQ(exe, spool_ + "/2345/cluster12345.ickpt.subproc0");
}

TEST_F(SpooledJobFilesTest, NullFileNames) {
    // "NUL" matches in any case, "/dev/null" only as written. The whole name has to match, so
    // NUL.txt and /dev/null/x are ordinary files, as are an empty name and a null pointer.
    struct Case {
        const char* name;
        bool is_null;
    } cases[] = {{"NUL", true},      {"nul", true},          {"Nul", true}, {"/dev/null", true}, {"/DEV/NULL", false},
                 {"NUL.txt", false}, {"/dev/null/x", false}, {"", false},   {nullptr, false}};
    for (const Case& c : cases) EXPECT_EQ(is_null_file_name(c.name), c.is_null) << (c.name ? c.name : "null");
}

using SpooledJobFilesDeathTest = SpooledJobFilesTest;

TEST_F(SpooledJobFilesDeathTest, NullRecordsAreInternalErrors) {
    // In this style the child process runs the test program again from its start up to the death
    // statement, which avoids forking in the middle of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reset_debug_log();  // the fatal report goes to standard error
    EXPECT_DEATH(job_needs_spool(nullptr), "job_ad");
    // The expected text is a regular expression, so the parentheses are escaped to match
    // literally.
    EXPECT_DEATH(remove_job_spool(nullptr), "Assertion ERROR on \\(ad\\)");
    EXPECT_DEATH(remove_job_swap_spool(nullptr), "Assertion ERROR on \\(ad\\)");
}

}  // namespace
