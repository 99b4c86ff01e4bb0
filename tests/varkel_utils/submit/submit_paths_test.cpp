// Path and file helpers of the keyword steps: full paths, the file check
// with its callback and its harmless open, disk usage, input lists, and
// the small text parsers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lodax/operation.h"
#include "platform/test_dir.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Runs the engine's path and file checks against real files in a temporary directory, then puts
// the stand-alone text parsers through tables of input and expected output. The fixture builds one
// job whose initialdir is that directory and then installs record_check, so a checkOpen call that
// reaches the callback leaves its role, full path and flags in checked_. The tests compare that
// list with the return code, the error text and what is left on disk. The order in SetUp matters:
// the callback goes in after the build, and checked_ is emptied last.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists; use exists() for that.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Follows symbolic links, and a stat that fails for whatever reason counts as absent.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Owns a copy of the path, so an entry stays valid after the callback has returned.
struct Checked {
    int role;
    std::string path;
    int flags;
};

// The untyped argument is the pointer stored in fileCheckArgument, so it has to be a
// std::vector<Checked>; a pointer to something else would compile but break the cast.
int record_check(void* argument, SubmitHash*, int role, const char* path, int flags) {
    static_cast<std::vector<Checked>*>(argument)->push_back(Checked{role, path, flags});
    return 1;  // ignored by the file check
}

// An engine with a job being built in a fresh initial directory, the
// check callback recording what it is given.
class SubmitPathsTest : public SubmitFixture {
protected:
    void SetUp() override {
        SubmitFixture::SetUp();
        // With initialdir set to dir_, the relative names used in the tests resolve to
        // in_dir(name).
        ASSERT_EQ(parse("initialdir = " + dir_.path() + "\nexecutable = /bin/true\n"), 0);
        ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
        ASSERT_NE(hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, false, nullptr, nullptr), nullptr) << errors();
        // Set after the build: the executable step would stop on its answer.
        hash_.fileCheckCallback = record_check;
        // The callback appends through this address, so checked_ has to outlive the checkOpen
        // calls of the test.
        hash_.fileCheckArgument = &checked_;
        // Several tests need the real open; those whose names have no file behind them set this
        // back to true.
        hash_.skipFileOpenTests = false;
        checked_.clear();
    }

    std::string in_dir(const char* name) const { return dir_.path() + "/" + name; }

    TestDir dir_;
    std::vector<Checked> checked_;
};

// The flag picks the base of a relative name: true joins it to initialdir, false to the current
// directory of the process. Absolute forms ignore the base, and they include a leading double
// backslash and a drive letter. Doubled separators are reduced except for a leading backslash
// pair, so C:\jobs\\x becomes C:\jobs\x while \\server\share stays whole.
TEST_F(SubmitPathsTest, FullPathForms) {
    MyString cwd;
    ASSERT_TRUE(varkel_getcwd(cwd));
    EXPECT_STREQ(hash_.fullPath("a//b", true), in_dir("a/b").c_str());
    EXPECT_STREQ(hash_.fullPath("", true), (dir_.path() + "/").c_str());
    EXPECT_STREQ(hash_.fullPath("x", false), (std::string(cwd.c_str()) + "/x").c_str());
    EXPECT_STREQ(hash_.fullPath("/abs//olute", true), "/abs/olute");
    EXPECT_STREQ(hash_.fullPath("\\\\server\\share", true), "\\\\server\\share");
    EXPECT_STREQ(hash_.fullPath("C:\\jobs\\\\x", true), "C:\\jobs\\x");
}

// With / as the current directory, a plain join of directory, separator and name would give
// //job.log. Collapsing would not repair that, because collapse_separators keeps a leading pair.
TEST_F(SubmitPathsTest, FullPathUnderTheRootHasOneLeadingSeparator) {
    MyString cwd;
    ASSERT_TRUE(varkel_getcwd(cwd));
    ASSERT_EQ(chdir("/"), 0);
    // The result is copied and the old directory restored before the comparison, so a mismatch
    // does not leave later tests running in the root directory.
    std::string under_root = hash_.fullPath("job.log", false);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(under_root, "/job.log");
}

// A run of separators shrinks to its first character, whichever kinds are mixed: a\/b becomes a\b
// and a/\/b becomes a/b. At the very start two separators survive, so /// becomes // and a lone /
// is untouched. A trailing run still leaves one separator, as in a// to a/.
TEST(SubmitPathHelpers, CollapseSeparators) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},          {"a//b", "a/b"},      {"//a//b", "//a/b"}, {"\\\\\\x", "\\\\x"}, {"a/\\/b", "a/b"},
        {"a\\/b", "a\\b"}, {"/", "/"},           {"abc", "abc"},      {"//", "//"},         {"///", "//"},
        {"a//", "a/"},     {"/a/b/c", "/a/b/c"}, {"x\\\\", "x\\"},    {"a", "a"},
    };
    for (const auto& c : cases) {
        MyString path(c.in);
        collapse_separators(path);
        EXPECT_EQ(path, c.out) << c.in;
    }
}

// Null devices in either case, URLs and names with a $$() reference have no local file that could
// be tested at submit time, so checkOpen answers 0 before it opens or reports anything.
TEST_F(SubmitPathsTest, SkippedNamesNeverReachTheCallback) {
    for (const char* name : {"NUL", "nul", "http://host/file", "file:///x", "out.$$(Name)"}) {
        EXPECT_EQ(hash_.checkOpen(SFR_STDOUT, name, SUBMIT_OPEN_WRITE), 0) << name;
    }
    hash_.skipFileChecks = true;
    EXPECT_EQ(hash_.checkOpen(SFR_STDOUT, "plain", SUBMIT_OPEN_WRITE), 0);
    EXPECT_TRUE(checked_.empty());
    // An open for writing could have created the file, so its absence shows that skipFileChecks
    // also stops the open.
    EXPECT_FALSE(exists(in_dir("plain")));
}

// The callback sees SUBMIT_OPEN_WRITE with its truncate bit, yet the five bytes survive, so the
// trial open must not truncate. A file that exists only because of the trial open has to be
// deleted again, or a mere check would leave empty output files behind.
TEST_F(SubmitPathsTest, ExistingOutputKeepsItsBytesAndNewOneIsRemoved) {
    write_file(in_dir("kept.out"), "12345");
    EXPECT_EQ(hash_.checkOpen(SFR_STDOUT, "kept.out", SUBMIT_OPEN_WRITE), 0) << errors();
    EXPECT_EQ(read_file(in_dir("kept.out")), "12345");

    EXPECT_EQ(hash_.checkOpen(SFR_OUTPUT, "fresh.out", SUBMIT_OPEN_WRITE), 0) << errors();
    EXPECT_FALSE(exists(in_dir("fresh.out")));

    ASSERT_EQ(checked_.size(), 2u);
    EXPECT_EQ(checked_[0].role, SFR_STDOUT);
    EXPECT_EQ(checked_[0].path, in_dir("kept.out"));
    EXPECT_EQ(checked_[0].flags, SUBMIT_OPEN_WRITE);
    EXPECT_EQ(checked_[1].role, SFR_OUTPUT);
}

// The list is parsed after the job was built, so checkOpen has to look at it when it is called.
// Entries may be patterns: job.out matches *.out and loses bit 0x200, while job.err matches
// neither entry and keeps its flags.
TEST_F(SubmitPathsTest, AppendFilesDropTheTruncateFlag) {
    ASSERT_EQ(parse("append_files = other.log, *.out\n"), 0);
    EXPECT_EQ(hash_.checkOpen(SFR_STDOUT, "job.out", SUBMIT_OPEN_WRITE), 0);
    EXPECT_EQ(hash_.checkOpen(SFR_STDERR, "job.err", SUBMIT_OPEN_WRITE), 0);
    ASSERT_EQ(checked_.size(), 2u);
    EXPECT_EQ(checked_[0].flags, SUBMIT_OPEN_WRITE & ~0x200);
    EXPECT_EQ(checked_[1].flags, SUBMIT_OPEN_WRITE);
}

TEST_F(SubmitPathsTest, DirectoriesAndUnopenableFiles) {
    ASSERT_EQ(::mkdir(in_dir("outdir").c_str(), 0755), 0);
    EXPECT_EQ(hash_.checkOpen(SFR_OUTPUT, "outdir/", SUBMIT_OPEN_WRITE), 0) << errors();
    // Opening a directory for writing fails on POSIX systems, so this passes only because
    // checkOpen treats an existing directory as acceptable, with or without the trailing slash.
    EXPECT_EQ(hash_.checkOpen(SFR_OUTPUT, "outdir", SUBMIT_OPEN_WRITE), 0) << errors();
    EXPECT_EQ(hash_.checkOpen(SFR_INPUT, "outdir", SUBMIT_OPEN_READ), 0) << errors();
    EXPECT_TRUE(path_is_directory_by_attributes(in_dir("outdir").c_str()));
    EXPECT_FALSE(path_is_directory_by_attributes(in_dir("nothing").c_str()));
    EXPECT_EQ(checked_.size(), 3u);

    EXPECT_EQ(hash_.checkOpen(SFR_INPUT, "missing.in", SUBMIT_OPEN_READ), 1);
    EXPECT_EQ(hash_.abortCode, 1);
    EXPECT_NE(errors().find("Can't open \"" + in_dir("missing.in") + "\"  with flags 00 (No such file or directory)"),
              std::string::npos)
        << errors();
    // Still three: the failed open returns before the callback is reached, so a recorded entry
    // means that the open test passed or was skipped.
    EXPECT_EQ(checked_.size(), 3u);
}

// The same missing input fails in the test above. With the open left out it returns 0, and the
// callback still receives the full path.
TEST_F(SubmitPathsTest, OpenTestsOffStillCallTheCallback) {
    hash_.skipFileOpenTests = true;
    EXPECT_EQ(hash_.checkOpen(SFR_INPUT, "missing.in", SUBMIT_OPEN_READ), 0);
    ASSERT_EQ(checked_.size(), 1u);
    EXPECT_EQ(checked_[0].path, in_dir("missing.in"));
}

// Each of the two universes has its own marker, and each occurrence is replaced by 0, so two
// markers in one name give out.0.0. The open test is off because the names are only compared, not
// used.
TEST_F(SubmitPathsTest, NodeMarkerIsNodeZeroInPaths) {
    hash_.jobUniverse = kUniverseParallel;
    hash_.skipFileOpenTests = true;
    EXPECT_EQ(hash_.checkOpen(SFR_STDOUT, "out.#pArAlLeLnOdE#.#pArAlLeLnOdE#", SUBMIT_OPEN_WRITE), 0);
    hash_.jobUniverse = kUniverseMpi;
    EXPECT_EQ(hash_.checkOpen(SFR_STDOUT, "out.#MpInOdE#", SUBMIT_OPEN_WRITE), 0);
    ASSERT_EQ(checked_.size(), 2u);
    EXPECT_EQ(checked_[0].path, in_dir("out.0.0"));
    EXPECT_EQ(checked_[1].path, in_dir("out.0"));
}

// Sizes are in units of 1024 bytes, rounded up: 1 byte counts as 1, and 2049 bytes as 3 because
// 2048 fills two units exactly. The two files of 1000 bytes in tree give 2. Missing files and URLs
// count as 0 without an error.
TEST_F(SubmitPathsTest, DiskUsageAndInputLists) {
    write_file(in_dir("one"), std::string(1, 'x'));
    write_file(in_dir("big"), std::string(2049, 'x'));
    ASSERT_EQ(::mkdir(in_dir("tree").c_str(), 0755), 0);
    write_file(in_dir("tree/a"), std::string(1000, 'x'));
    write_file(in_dir("tree/b"), std::string(1000, 'x'));
    EXPECT_EQ(hash_.diskUsageKb("one"), 1);
    EXPECT_EQ(hash_.diskUsageKb("big"), 3);
    EXPECT_EQ(hash_.diskUsageKb("tree"), 2);
    EXPECT_EQ(hash_.diskUsageKb("missing"), 0);
    EXPECT_EQ(hash_.diskUsageKb("http://host/x"), 0);

    StringList files("one, big", ",");
    int64_t total = 10;
    EXPECT_EQ(hash_.checkInputFileList(files, total), 2);
    // The sizes are added to what the caller passed in: 10 + 1 + 3 = 14. The function returns the
    // number of files, not the size.
    EXPECT_EQ(total, 14);
    ASSERT_EQ(checked_.size(), 2u);
    EXPECT_EQ(checked_[0].role, SFR_INPUT);
    EXPECT_EQ(checked_[0].flags, SUBMIT_OPEN_READ);

    int64_t added = 0;
    hash_.addInputTransferFile(" \"one\" ", added);
    hash_.addInputTransferFile("sub/one", added);  // same base name: nothing more
    hash_.addInputTransferFile("'big'", added);
    hash_.addInputTransferFile(nullptr, added);
    // 1 for one plus 3 for big; the repeated base name and the null pointer add nothing.
    EXPECT_EQ(added, 4);
    std::string listed;
    ASSERT_TRUE(hash_.procRecord()->LookupString("TransferInput", listed));
    EXPECT_EQ(listed, "one,big");
    EXPECT_EQ(checked_.back().role, SFR_VM_INPUT);
    // There is no sub directory, so an open test on sub/one would have aborted the job. The base
    // name comparison therefore has to come before the file check.
    EXPECT_EQ(hash_.abortCode, 0) << errors();
}

// With 1024 as the last argument the result is in K, and a number without a suffix is already in
// that unit: 100 and 100K agree, 2M is 2 * 1024 = 2048, and 1.5G is 1.5 * 1048576 = 1572864.
// Blanks may surround the number and its suffix but not split KB. A lone dot is zero, while a
// suffix without digits and a number too large for 64 bits are rejected.
TEST(SubmitTextHelpers, ParseSizeWithUnits) {
    const struct {
        const char* text;
        bool ok;
        int64_t result;
    } cases[] = {
        {"100", true, 100},      {"100K", true, 100},      {"2M", true, 2048},
        {"1.5G", true, 1572864}, {"10 KB", true, 10},      {"10kb", true, 10},
        {"  7  ", true, 7},      {"10K B", false, 0},      {".", true, 0},
        {"", false, 0},          {"K", false, 0},          {"10X", false, 0},
        {"1.2345M", true, 1264}, {"1T", true, 1073741824}, {"1.0009K", true, 1},
        {"0.5", true, 1},        {"10KBx", false, 0},      {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        int64_t result = -1;
        EXPECT_EQ(parse_size_with_units(c.text, result, 1024), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(result, c.result) << c.text;
        }
    }
    int64_t bytes = 0;
    EXPECT_TRUE(parse_size_with_units("3", bytes, 1));
    EXPECT_EQ(bytes, 3);
    EXPECT_FALSE(parse_size_with_units(nullptr, bytes, 1024));
    // A base of zero is refused rather than used as a divisor or multiplier.
    EXPECT_FALSE(parse_size_with_units("1", bytes, 0));
}

// Parentheses are added only when the text's outermost operator binds looser than the one it will
// be joined with: ?: under || needs them, || under || does not, and + under * does. Text already
// in parentheses is not wrapped twice.
TEST(SubmitTextHelpers, ParenthesizeForOperator) {
    const struct {
        const char* text;
        bool ok;
        const char* result;
    } cases[] = {
        {"a ? b : c", true, "(a ? b : c)"},
        {"a || b", true, "a || b"},
        {"(a ? b : c)", true, "(a ? b : c)"},
        {"x", true, "x"},
        {"a ||", false, "a ||"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(parenthesize_for_operator(text, lodax::Operation::LogicalOr), c.ok) << c.text;
        // Compared on failure too, since text that does not parse has to come back unchanged.
        EXPECT_EQ(text, c.result);
    }
    std::string sum = "a + b";
    EXPECT_TRUE(parenthesize_for_operator(sum, lodax::Operation::Multiply));
    EXPECT_EQ(sum, "(a + b)");
}

TEST(SubmitTextHelpers, SmallChecks) {
    for (const char* key : {"request_cpus", "REQUEST_DISK", "Request_Memory", "request_cpu"}) {
        EXPECT_TRUE(is_builtin_request(key)) << key;
    }
    // The prefix alone is not enough; the name after request_ has to be a known one.
    for (const char* key : {"request_gpus", "request_", ""}) EXPECT_FALSE(is_builtin_request(key));
    EXPECT_FALSE(is_builtin_request(nullptr));

    const struct {
        const char* in;
        const char* out;
    } unquote[] = {{"  \"a b\"  ", "a b"}, {"\"", ""}, {"x\"", "x\""}, {"  plain ", "plain"}, {"\"\"", ""}};
    for (const auto& c : unquote) {
        // The function takes writable text, so it gets a copy with its terminator instead of the
        // literal.
        std::vector<char> buffer(c.in, c.in + std::strlen(c.in) + 1);
        EXPECT_STREQ(trim_and_unquote(buffer.data()), c.out) << c.in;
    }

    // Entries are separated by commas and each must have between min and max fields separated by
    // colons. Empty fields do not count, so a::b has two, and a list without a single entry fails.
    // In "a:b, c" the second entry has one field, which is below the minimum of 2.
    const struct {
        const char* text;
        int min, max;
        bool ok;
    } fields[] = {
        {"a:b, c:d", 2, 2, true}, {"a:b, c", 2, 2, false}, {"a::b", 2, 2, true}, {"", 1, 3, false},
        {" , ,", 1, 3, false},    {"a:b:c", 1, 2, false},  {"a", 1, 1, true},    {nullptr, 1, 1, false},
    };
    for (const auto& c : fields) {
        EXPECT_EQ(check_colon_fields(c.text, c.min, c.max), c.ok) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
}  // namespace submit_test
