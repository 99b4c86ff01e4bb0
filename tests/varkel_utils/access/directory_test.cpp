// Directories: iteration, removal that stays inside its tree, sizes,
// ownership hand-over, creation with missing parents (also racing), path
// joining and lock-file paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/file_acl.h"
#include "varkel_utils/files/temp_tree.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/access/directory.h"
#include "varkel_utils/files/directory_util.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/files/stat_info.h"

namespace {

std::set<std::string> names_of(Directory& d) {
    std::set<std::string> names;
    while (const char* n = d.NextEntry()) names.insert(n);
    return names;
}

TEST(DirectoryIteration, EmptyDirectoryEndsAtOnceAndStaysEnded) {
    TempTree t;
    Directory d(t.root().c_str());
    EXPECT_EQ(d.NextEntry(), nullptr);
    EXPECT_EQ(d.NextEntry(), nullptr);
    EXPECT_EQ(d.GetFullPath(), nullptr);
    EXPECT_EQ(d.GetFileSize(), 0);
}

TEST(DirectoryIteration, EntriesLinksAndRestart) {
    TempTree t;
    t.file("a.txt", "12345");
    t.dir("sub");
    TempTree outside;
    t.link("ln", outside.root());

    Directory d(t.root().c_str());
    EXPECT_EQ(names_of(d), (std::set<std::string>{"a.txt", "sub", "ln"}));
    EXPECT_EQ(d.NextEntry(), nullptr);  // stays at the end
    ASSERT_TRUE(d.RestartIteration());
    EXPECT_EQ(names_of(d).size(), 3u);

    ASSERT_TRUE(d.FindNamedEntry("ln"));
    EXPECT_TRUE(d.IsSymlink());
    EXPECT_FALSE(d.IsDirectory());  // a link is never walked as a directory
    ASSERT_TRUE(d.FindNamedEntry("a.txt"));
    EXPECT_EQ(d.GetFileSize(), 5);
    EXPECT_EQ(std::string(d.GetFullPath()), t.path("a.txt"));
    ASSERT_TRUE(d.FindNamedEntry("sub"));
    EXPECT_TRUE(d.IsDirectory());
    EXPECT_FALSE(d.FindNamedEntry("A.TXT"));  // byte for byte
}

TEST(DirectoryRemoval, TreeWithLinkOutsideLeavesTheOutsideIntact) {
    TempTree t, outside;
    std::string precious = outside.file("precious", "keep me");
    outside.dir("deeper");
    outside.file("deeper/also", "keep");

    std::string tree = t.dir("tree/a/b");
    t.file("tree/a/b/f", "1");
    t.link("tree/a/to_outside", outside.root());
    t.link("tree/a/b/to_file", precious);
    t.link("tree/dangling", "/nonexistent/target");

    Directory parent(t.root().c_str());
    EXPECT_TRUE(parent.RemovePath(t.path("tree").c_str()));
    EXPECT_FALSE(TempTree::exists(t.path("tree")));
    EXPECT_TRUE(TempTree::exists(precious));
    EXPECT_TRUE(TempTree::exists(outside.path("deeper/also")));
}

TEST(DirectoryRemoval, LinkAtTheTopIsRemovedAsALink) {
    TempTree t, outside;
    outside.file("inner", "x");
    std::string link = t.link("top", outside.root());
    Directory d(t.root().c_str());
    EXPECT_TRUE(d.RemovePath(link.c_str()));
    EXPECT_FALSE(TempTree::exists(link));
    EXPECT_TRUE(TempTree::exists(outside.path("inner")));
}

TEST(DirectoryRemoval, ReadOnlyFilesAndDirectoriesAreRemoved) {
    TempTree t;
    std::string ro = t.file("ro", "r");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    t.dir("locked/inner");
    t.file("locked/inner/f", "1");
    ASSERT_EQ(::chmod(t.path("locked/inner/f").c_str(), 0400), 0);
    ASSERT_EQ(::chmod(t.path("locked/inner").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(t.path("locked").c_str(), 0500), 0);

    Directory d(t.root().c_str());
    EXPECT_TRUE(d.RemovePath(ro.c_str()));
    EXPECT_FALSE(TempTree::exists(ro));
    EXPECT_TRUE(d.RemovePath(t.path("locked").c_str()));
    EXPECT_FALSE(TempTree::exists(t.path("locked")));
    EXPECT_TRUE(d.RemovePath(t.path("missing").c_str()));  // nothing to do is success
}

// The owner's own missing rights are given back; run as an ordinary user so
// the host really refuses (the superuser is never refused).
TEST(DirectoryRemoval, OwnerGetsItsRightsBackWhenNotSuperuser) {
    TempTree t;
    t.dir("locked/inner");
    t.file("locked/inner/f", "1");
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
        for (const char* rel : {"", "locked", "locked/inner", "locked/inner/f"})
            ASSERT_EQ(::chown(t.path(rel).c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(t.path("locked/inner").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(t.path("locked").c_str(), 0100), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) _exit(3);
        Directory d(t.root().c_str());
        _exit(d.RemovePath(t.path("locked").c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(TempTree::exists(t.path("locked")));
}

// A file whose directory its owner made read-only: the directory gets the
// owner's rights back and the file goes, whichever way it is removed.  Run
// as an ordinary user so the host really refuses.
TEST(DirectoryRemoval, FileInADirectoryItsOwnerLockedIsRemoved) {
    struct Case {
        const char* how;
        bool all_entries;
    } cases[] = {{"RemovePath", false}, {"RemoveAllEntries", true}};
    for (const Case& c : cases) {
        TempTree t;
        t.dir("locked");
        t.file("locked/f", "1");
        const uid_t nobody = 65534;
        if (::geteuid() == 0) {
            for (const char* rel : {"", "locked", "locked/f"})
                ASSERT_EQ(::chown(t.path(rel).c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(::chmod(t.path("locked").c_str(), 0500), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) _exit(3);
            Directory d(t.path("locked").c_str());
            bool ok = c.all_entries ? d.RemoveAllEntries() : d.RemovePath(t.path("locked/f").c_str());
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.how;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.how;
        EXPECT_FALSE(TempTree::exists(t.path("locked/f"))) << c.how;
        struct stat sb;
        ASSERT_EQ(::stat(t.path("locked").c_str(), &sb), 0) << c.how;
        EXPECT_EQ(sb.st_mode & 07777, 0700u) << c.how;
    }
}

TEST(DirectoryRemoval, RemoveAllEntriesKeepsTheDirectoryItself) {
    TempTree t;
    t.file("a");
    t.dir("b/c");
    t.file("b/c/d");
    Directory d(t.root().c_str());
    EXPECT_TRUE(d.RemoveAllEntries());
    EXPECT_TRUE(TempTree::exists(t.root()));
    Directory again(t.root().c_str());
    EXPECT_EQ(again.NextEntry(), nullptr);
}

TEST(DirectoryRemoval, LostAndFoundIsLeftAlone) {
    TempTree t;
    t.dir("lost+found");
    t.file("lost+found/keep");
    Directory d(t.root().c_str());
    EXPECT_TRUE(d.RemovePath(t.path("lost+found").c_str()));
    EXPECT_TRUE(TempTree::exists(t.path("lost+found/keep")));
}

TEST(DirectorySize, CountsFilesBelowAndLinksAsThemselves) {
    TempTree t, outside;
    outside.file("big", std::string(10000, 'x'));
    t.file("a", "123");
    t.dir("s/t");
    t.file("s/t/b", "4567");
    std::string link = t.link("s/ln", outside.root());
    struct stat sb;
    ASSERT_EQ(::lstat(link.c_str(), &sb), 0);
    Directory d(t.root().c_str());
    EXPECT_EQ(d.TotalSize(), 3 + 4 + static_cast<int64_t>(sb.st_size));
}

TEST(RecursiveChown, GrantsInsideTheTreeOnlyAndRefusesUnknownAccounts) {
    TempTree acls, t, outside;
    platform::set_acl_store_dir(acls.root());
    struct Unset {
        ~Unset() { platform::set_acl_store_dir(""); }
    } unset;
    std::string out_file = outside.file("f");
    t.dir("d");
    std::string in_file = t.file("d/g");
    t.link("d/ln", outside.root());
    t.link("d/lf", out_file);

    char* user = my_username();
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(recursive_chown(t.path("d").c_str(), user, nullptr));
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(in_file, &entries));
    EXPECT_EQ(entries.size(), 1u);
    ASSERT_TRUE(platform::acl_get_entries(out_file, &entries));
    EXPECT_TRUE(entries.empty());
    ASSERT_TRUE(platform::acl_get_entries(outside.root(), &entries));
    EXPECT_TRUE(entries.empty());

    EXPECT_FALSE(recursive_chown(t.path("d").c_str(), "no_such_account_xyz", nullptr));
    free(user);
}

TEST(CreateDirectoryPath, ThreeMissingLevelsAndExistingPaths) {
    TempTree t;
    std::string deep = t.path("a/b/c");
    EXPECT_TRUE(create_directory_path_here(deep.c_str(), 0755));
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    EXPECT_TRUE(create_directory_path_here(deep.c_str(), 0755));
    std::string file = t.file("plain");
    EXPECT_TRUE(create_directory_path_here(file.c_str(), 0755));  // any existing path
    EXPECT_FALSE(create_directory_path_here(t.path("plain/under").c_str(), 0755));
    EXPECT_TRUE(create_parent_directories(t.path("p/q/r.txt").c_str(), 0755, PRIV_UNKNOWN));
    EXPECT_TRUE(IsDirectory(t.path("p/q").c_str()));
    EXPECT_FALSE(create_parent_directories("nodir", 0755, PRIV_UNKNOWN));
}

TEST(CreateDirectoryPath, TwoRacingCreatorsBothSucceed) {
    TempTree t;
    for (int round = 0; round < 50; ++round) {
        std::string deep = t.path("r" + std::to_string(round) + "/x/y");
        std::atomic<int> go{0};
        bool results[2] = {false, false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                ++go;
                while (go.load() < 2) {
                }
                results[i] = create_directory_path_here(deep.c_str(), 0755);
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_TRUE(results[0]);
        EXPECT_TRUE(results[1]);
        EXPECT_TRUE(IsDirectory(deep.c_str()));
    }
}

TEST(PathJoining, Table) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
        const char* joined_dir;
    };
    const Case cases[] = {
        {"/a", "b", "/a/b", "/a/b/"},
        {"/a/", "/b", "/a/b", "/a/b/"},
        {"/a//", "\\b", "/a/b", "/a/b/"},
        {"/a", "b//", "/a/b//", "/a/b/"},
    };
    for (const Case& c : cases) {
        MyString out;
        EXPECT_STREQ(join_path(c.dir, c.name, out), c.joined) << c.dir << " + " << c.name;
        EXPECT_STREQ(join_dir_path(c.dir, c.name, out), c.joined_dir) << c.dir << " + " << c.name;
    }
    char* s = dirscat("/a", "/b");
    EXPECT_STREQ(s, "/a/b/");
    delete[] s;
    s = dirscat("/a/", "b/");
    EXPECT_STREQ(s, "/a/b/");
    delete[] s;
}

TEST(PathChecks, DirectoryAndLinkTests) {
    TempTree t;
    std::string d = t.dir("d");
    std::string l = t.link("l", d);
    EXPECT_TRUE(IsDirectory(d.c_str()));
    EXPECT_FALSE(IsSymlink(d.c_str()));
    EXPECT_TRUE(IsSymlink(l.c_str()));
    EXPECT_FALSE(IsDirectory(t.path("missing").c_str()));
    EXPECT_FALSE(IsDirectory(nullptr));
    EXPECT_FALSE(IsSymlink(nullptr));
}

TEST(LockFilePaths, TouchMakesDirectoriesAndCleanUpRemovesThem) {
    TempTree t;
    std::string file = t.path("l1/l2/lock");
    int fd = directory_util::rec_touch_file(file.c_str(), 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(TempTree::exists(file));
    EXPECT_EQ(directory_util::rec_clean_up(file.c_str(), 2), 0);
    EXPECT_FALSE(TempTree::exists(t.path("l1")));
    EXPECT_TRUE(TempTree::exists(t.root()));

    // A directory that is not empty stops the clean-up with -1.
    fd = directory_util::rec_touch_file(file.c_str(), 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    t.file("l1/other");
    EXPECT_EQ(directory_util::rec_clean_up(file.c_str(), 2), -1);
    EXPECT_TRUE(TempTree::exists(t.path("l1/other")));
    EXPECT_FALSE(TempTree::exists(t.path("l1/l2")));
}

TEST(TempNames, FilesAndDirectoriesUnderTheConfiguredDirectory) {
    TempTree t;
    // Configuration names no directory (the compiled defaults would).
    param_table_set("TMP_DIR", "");
    param_table_set("TEMP_DIR", "");
    setenv("TMPDIR", t.root().c_str(), 1);
    char* f = create_temp_file(false);
    char* d = create_temp_file(true);
    unsetenv("TMPDIR");
    param_table_clear();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(f).rfind(t.root() + "/tmp.", 0), 0u);
    struct stat sb;
    ASSERT_EQ(::stat(f, &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_TRUE(IsDirectory(d));
    EXPECT_STRNE(f, d);
    free(f);
    free(d);
}

TEST(ExitStatusText, SignalAndExit) {
    MyString a, b;
    exit_status_text(9, a);  // killed by signal 9
    exit_status_text(3 << 8, b);
    EXPECT_STREQ(a.c_str(), "died with signal 9");
    EXPECT_STREQ(b.c_str(), "exited with status 3");
}

}  // namespace

namespace {

// Null arguments are programming errors, reported with the argument's name.
TEST(DirectoryDeathTest, NullArgumentsAreFatalAssertions) {
    MyString out;
    EXPECT_EXIT(join_path(nullptr, "x", out), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(dirpath\\)");
    EXPECT_EXIT(join_path("/a", nullptr, out), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(filename\\)");
    EXPECT_EXIT(dirscat("/a", nullptr), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(subdir\\)");
    EXPECT_EXIT(Directory(static_cast<const char*>(nullptr)), ::testing::ExitedWithCode(4),
                "Assertion ERROR on \\(curr_dir\\)");
    EXPECT_EXIT(Directory(static_cast<const StatInfo*>(nullptr)), ::testing::ExitedWithCode(4),
                "Assertion ERROR on \\(info\\)");
    Directory d("/");
    EXPECT_EXIT(d.FindNamedEntry(nullptr), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(name\\)");
}

}  // namespace

namespace {

TEST(TempDirectory, ConfigurationFirstThenTheHost) {
    param_table_clear();
    // Configuration names no directory (the compiled defaults would).
    param_table_set("TMP_DIR", "");
    param_table_set("TEMP_DIR", "");
    setenv("TMPDIR", "/var/tmp///", 1);
    char* host = GetTempPath();
    EXPECT_STREQ(host, "/var/tmp");
    param_table_set("TEMP_DIR", "/b");
    char* temp = GetTempPath();
    EXPECT_STREQ(temp, "/b");
    param_table_set("TMP_DIR", "/a");
    char* tmp = GetTempPath();
    EXPECT_STREQ(tmp, "/a");
    unsetenv("TMPDIR");
    char* fallback = nullptr;
    param_table_clear();
    fallback = GetTempPath();
    EXPECT_STREQ(fallback, "/tmp");
    for (char* p : {host, temp, tmp, fallback}) free(p);
}

}  // namespace
