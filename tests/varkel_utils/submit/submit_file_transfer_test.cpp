// The file-transfer keyword steps, through whole job builds: which files
// travel and when, the texts printed for conflicting settings (read back
// from standard error), stream renaming with remaps that the remap parser
// reads back, the output-file checks, and the input-list expansion of
// remote submissions.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/remap_file_name.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/submit/internal/input_list_expansion.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Runs of white space as one blank, so wrapped output compares with the
// text it came from.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Only blank, newline and tab count as white space here; a carriage return or form feed
        // would pass through unchanged.
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        // A blank is skipped when nothing has been kept yet or when the text so far already ends
        // in one. For "a \n b" the first blank is kept and the newline and second blank are
        // dropped, giving "a b".
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Job builds for the transfer keywords, each with /bin/true as the program unless a test replaces
// the prefix. Tests that need files in their own directory assign prefix_ anew and so must name
// the executable again; the MPI test only appends to it.
class SubmitFileTransferTest : public SubmitJobFixture {
protected:
    SubmitFileTransferTest() { prefix_ += "executable = /bin/true\n"; }

    // Builds job 1.0 and answers what it printed to standard error; the
    // record (null on failure) goes to `record`.
    std::string printed(const std::string& lines, compat_lodax::Lodax*& record) {
        // The reset comes before the capture, so nothing it might print ends up in the answer.
        // Google Test allows one capture of standard error at a time, so this helper must not be
        // called while another capture is open.
        reset();
        testing::internal::CaptureStderr();
        record = job(lines);
        return squeeze(testing::internal::GetCapturedStderr());
    }
};

// Each row builds a job from its lines and compares one attribute as expression text, which is why
// string values carry their own quotes and "2 * 5" is expected unevaluated. The rows with no lines
// pin the defaults. ON_EXIT_OR_EVICT alone moves ShouldTransferFiles from IF_NEEDED to YES.
TEST_F(SubmitFileTransferTest, ShouldAndWhenCombinations) {
    // The domain is configured so that its value is known. It is expected in the record under the
    // default IF_NEEDED and absent once should_transfer_files is YES.
    configure("FILESYSTEM_DOMAIN", "example.org");
    const Case cases[] = {
        {"", "ShouldTransferFiles", "\"IF_NEEDED\""},
        {"", "WhenToTransferOutput", "\"ON_EXIT\""},
        {"", "FileSystemDomain", "\"example.org\""},
        {"should_transfer_files = NO\n", "ShouldTransferFiles", "\"NO\""},
        {"should_transfer_files = never\n", "WhenToTransferOutput", "(absent)"},
        {"should_transfer_files = YES\n", "FileSystemDomain", "(absent)"},
        {"should_transfer_files = auto\n", "ShouldTransferFiles", "\"IF_NEEDED\""},
        {"when_to_transfer_output = ON_EXIT_OR_EVICT\n", "ShouldTransferFiles", "\"YES\""},
        {"when_to_transfer_output = always\n", "WhenToTransferOutput", "\"ON_EXIT_OR_EVICT\""},
        {"transfer_output_files = \"\"\n", "TransferOutput", "\"\""},
        {"transfer_output_files = a, b\n", "TransferOutput", "\"a,b\""},
        {"", "TransferOutput", "(absent)"},
        {"", "TransferInput", "(absent)"},
        {"max_transfer_input_mb = 10\nmax_transfer_output_mb = 2 * 5\n", "MaxTransferOutputMB", "2 * 5"},
    };
    checkCases(cases);
}

// These refusals go straight to standard error and not to the error stack, so the rows are run
// through printed().
TEST_F(SubmitFileTransferTest, ConflictTextsArePrinted) {
    struct Conflict {
        const char* lines;
        // May be a fragment of the message, since it is searched for and not compared whole. The
        // rows that start at "via" pin the part that changes with which of the two file lists was
        // given.
        const char* text;
    } conflicts[] = {
        {"should_transfer_files = NO\ntransfer_input_files = /etc/hostname\n",
         "ERROR: you specified files you want Varkel to transfer via \"transfer_input_files\", but you disabled "
         "should_transfer_files."},
        {"should_transfer_files = NO\ntransfer_input_files = /etc/hostname\ntransfer_output_files = o\n",
         "via \"transfer_input_files\" and \"transfer_output_files\", but you disabled should_transfer_files."},
        {"should_transfer_files = NO\ntransfer_output_files = o\n",
         "via \"transfer_output_files\", but you disabled should_transfer_files."},
        {"should_transfer_files = sometimes\n",
         "ERROR: invalid value (\"sometimes\") for ShouldTransferFiles. Please either specify \"YES\", \"NO\", or "
         "\"IF_NEEDED\" and try again."},
        {"when_to_transfer_output = later\n",
         "ERROR: invalid value (\"later\") for WhenToTransferOutput. Please either specify \"ON_EXIT\", or "
         "\"ON_EXIT_OR_EVICT\" and try again."},
        {"when_to_transfer_output = ON_EXIT_OR_EVICT\nshould_transfer_files = IF_NEEDED\n",
         "ERROR: \"when_to_transfer_output = ON_EXIT_OR_EVICT\" and \"should_transfer_files = IF_NEEDED\" are "
         "incompatible."},
        {"should_transfer_files = NO\nwhen_to_transfer_output = ON_EXIT\n",
         "ERROR: WhenToTransferOutput specified as \"ON_EXIT\" yet ShouldTransferFiles defined as \"NO\". Please "
         "remove this contradiction from your submit file and try again."},
        {"should_transfer_files = YES\nwhen_to_transfer_output = NONE\n",
         "WhenToTransferOutput specified as \"NONE\" yet ShouldTransferFiles defined as \"YES\"."},
        {"should_transfer_files = NO\ntransfer_executable = true\n",
         "ERROR: You explicitly requested that the executable be transfered, but for this to work, you must "
         "enable Varkel's file transfer functionality."},
    };
    for (const Conflict& c : conflicts) {
        SCOPED_TRACE(c.lines);
        compat_lodax::Lodax* record = nullptr;
        const std::string text = printed(c.lines, record);
        EXPECT_EQ(record, nullptr);
        // Both sides are squeezed because the wrapping can turn a blank of the message into a line
        // break; an unsqueezed search would then depend on where the lines happen to break.
        EXPECT_NE(text.find(squeeze(c.text)), std::string::npos) << text;
        // The same refusal must not also be stored on the stack, or a caller that prints the stack
        // would report it twice.
        EXPECT_EQ(errors().find("ERROR"), std::string::npos) << "kept on the stack: " << errors();
    }

    // Printed texts are wrapped at 78 columns.
    compat_lodax::Lodax* record = nullptr;
    // This build is captured by hand because printed() squeezes away the line breaks that are to
    // be measured here.
    reset();
    testing::internal::CaptureStderr();
    record = job("should_transfer_files = NO\ntransfer_executable = true\n");
    std::istringstream lines(testing::internal::GetCapturedStderr());
    // getline strips the newline, so the limit of 78 applies to the characters of the line alone.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;

    // A configured NO without when_to_transfer_output contradicts the
    // default ON_EXIT.
    configure("SUBMIT_DEFAULT_SHOULD_TRANSFER_FILES", "NO");
    // No transfer keyword is given: NO comes from the configuration and ON_EXIT from the built-in
    // default, and the two are checked against each other just as if the user had written them.
    const std::string text = printed("", record);
    EXPECT_EQ(record, nullptr);
    EXPECT_NE(text.find("WhenToTransferOutput specified as \"ON_EXIT\" yet ShouldTransferFiles defined as \"NO\"."),
              std::string::npos)
        << text;
    // Saying NONE removes the contradiction, so the same configuration now builds a job, and the
    // record shows the configured NO.
    printed("when_to_transfer_output = NONE\n", record);
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "ShouldTransferFiles"), "\"NO\"");
}

TEST_F(SubmitFileTransferTest, InputListsAndSizes) {
    const std::string dir = make_temp_dir("transfer_inputs");
    // The stream is a temporary, so the file is closed and its bytes are on disk at the end of the
    // statement, before any build asks for its size.
    std::ofstream(dir + "/a.dat") << std::string(4096, 'a');
    std::ofstream(dir + "/b.dat") << std::string(10, 'b');
    // The relative names below are found through initialdir. The prefix is replaced and not
    // extended, hence the repeated executable line.
    prefix_ = "initialdir = " + dir + "\nexecutable = /bin/true\n";
    compat_lodax::Lodax* record = job("transfer_input_files = a.dat, b.dat\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "TransferInput"), "a.dat,b.dat");
    // 4096 bytes make 4 KiB and the 10 bytes of b.dat round up to 1, so the sum is 5; rounding
    // down would lose the small file. The size of /bin/true is not part of it.
    EXPECT_EQ(hash_.transferInputSizeKb, 5);

    // A tool-daemon name inside the listed text counts as listed, even as
    // part of a longer name.
    reset();
    // A complete build is needed first, because the lines below change the job record it leaves
    // behind and then run the transfer step on that record again.
    ASSERT_NE(job(""), nullptr) << errors();
    hash_.procRecord()->AssignValue("TransferInput", "tool.exe.cfg");
    std::string cmd = "tool.exe";
    std::string input = "b.dat";
    // The engine is handed pointers into the two local strings, which therefore must stay alive
    // and unchanged until the step has run.
    hash_.toolDaemonCmd = &cmd[0];
    hash_.toolDaemonInput = &input[0];
    EXPECT_EQ(hash_.applyFileTransfer(), 0) << errors();
    // "tool.exe" occurs inside "tool.exe.cfg" and is not added, while "b.dat" occurs nowhere in
    // the list and is appended.
    EXPECT_EQ(str(*hash_.procRecord(), "TransferInput"), "tool.exe.cfg,b.dat");
    // hash_ belongs to the fixture and outlives the local strings, so the pointers are cleared
    // before they would dangle.
    hash_.toolDaemonCmd = nullptr;
    hash_.toolDaemonInput = nullptr;
}

TEST_F(SubmitFileTransferTest, MpiJobsFindTheirLibraryAlongThePath) {
    const std::string dir = make_temp_dir("mpi_path");
    const char* old_path = std::getenv("PATH");
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved = old_path != nullptr ? old_path : "";
    prefix_ += "universe = mpi\nmachine_count = 2\n";

    // With the new, empty directory as the whole path, a library installed elsewhere on the
    // machine cannot be found and the first build has to fail.
    ASSERT_EQ(::setenv("PATH", dir.c_str(), 1), 0);
    expectError("", "Varkel cannot find the \"mpich.dll\" file it needs to run your MPI job.\n");

    std::ofstream(dir + "/mpich.dll") << "lib";
    reset();
    // The record is asserted after PATH has been put back, since a failing ASSERT leaves the test
    // at once and would keep the narrowed path for the tests that follow.
    compat_lodax::Lodax* record = job("transfer_input_files = a.txt\n");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_NE(record, nullptr) << errors();
    // The library is appended after the user's own files, and with its full path, as it was found
    // along PATH and not in the initial directory.
    EXPECT_EQ(str(*record, "TransferInput"), "a.txt," + dir + "/mpich.dll");
}

TEST_F(SubmitFileTransferTest, JavaInputsAreCountedTwice) {
    const std::string dir = make_temp_dir("java_inputs");
    std::ofstream(dir + "/a.dat") << std::string(4096, 'a');
    std::ofstream(dir + "/Main.class") << std::string(1024, 'c');
    std::ofstream(dir + "/lib.jar") << std::string(2048, 'j');
    // The class file is named as the executable, yet the record runs "java". The class file
    // becomes an input, so TransferExecutable is expected to be false.
    prefix_ = "initialdir = " + dir + "\nuniverse = java\nexecutable = " + dir + "/Main.class\n";
    compat_lodax::Lodax* record = job("arguments = Main\ntransfer_input_files = a.dat\njar_files = lib.jar\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "Cmd"), "java");
    EXPECT_EQ(expr(*record, "TransferExecutable"), "false");
    // The order is the user's list, then the class file with the full path it was given, then the
    // jar file as written.
    EXPECT_EQ(str(*record, "TransferInput"), "a.dat," + dir + "/Main.class,lib.jar");
    // a.dat is sized by both input-list checks: 4 + 4 + 1 + 2 KiB.
    EXPECT_EQ(hash_.transferInputSizeKb, 11);
}

TEST_F(SubmitFileTransferTest, RemoteSubmissionsExpandDirectoryEntries) {
    const std::string dir = make_temp_dir("remote_inputs");
    ASSERT_EQ(::mkdir((dir + "/in").c_str(), 0755), 0);
    std::ofstream(dir + "/in/one") << "1";
    std::ofstream(dir + "/in/two") << "2";
    prefix_ = "initialdir = " + dir + "\nexecutable = /bin/true\n";
    // Takes the build steps one by one so that it can choose the arguments of buildJobRecord
    // itself. The order matters: the lines are parsed first, then the base record is made, then
    // the job record.
    auto remote_job = [this](const std::string& lines) {
        reset();
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and would not
        // compile in a lambda that returns the record.
        EXPECT_EQ(parse(prefix_ + lines), 0);
        EXPECT_EQ(hash_.buildBaseRecord(1700000000, "alice"), 0);
        return hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, true, nullptr, nullptr);
    };
    compat_lodax::Lodax* record = remote_job("transfer_input_files = in/, x\n");
    ASSERT_NE(record, nullptr) << errors();
    // "in/" gives way to the two files it holds, each with the prefix as written. "x" has no
    // trailing separator and stays in the list although no such file exists.
    EXPECT_EQ(str(*record, "TransferInput"), "in/one,in/two,x");

    testing::internal::CaptureStderr();
    record = remote_job("transfer_input_files = gone/\n");
    const std::string text = squeeze(testing::internal::GetCapturedStderr());
    EXPECT_EQ(record, nullptr);
    // A directory that cannot be listed refuses the whole job and does not just drop the entry.
    EXPECT_NE(text.find("Failed to expand 'gone/' in transfer input file list."), std::string::npos) << text;
}

TEST_F(SubmitFileTransferTest, OldTargetsGetRenamedStreamsWithRemaps) {
    // The path holds a semicolon, an equals sign and one backslash, all of which mean something in
    // a remap list. Written there without escaping, it would be cut at the semicolon.
    const char* const given = "d/o;u=t\\x";
    reset();
    // The older version makes the build rename the streams. It is set after the reset and before
    // the build that depends on it.
    hash_.targetVersion = "$VarkelVersion: 7.6.0 Jan 01 2012 $";
    compat_lodax::Lodax* record = job(std::string("output = ") + given + "\nerror = " + given + "\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "Out"), "_varkel_stdout");
    // Output and error name the same file, so both get the one new name; two names would send two
    // files back to a single path.
    EXPECT_EQ(str(*record, "Err"), "_varkel_stdout");
    std::string remaps;
    ASSERT_TRUE(record->LookupString("TransferOutputRemaps", remaps));
    MyString target;
    // The answer 1 means that a remap for the name was found. The parser has to undo the escaping,
    // so the target must equal the path given at the start.
    ASSERT_EQ(remap_file_name(remaps.c_str(), "_varkel_stdout", target), 1) << remaps;
    EXPECT_EQ(std::string(target.c_str()), given) << remaps;

    reset();
    hash_.targetVersion = "$VarkelVersion: 7.6.0 Jan 01 2012 $";
    record = job("output = logs/out\nerror = logs/err\ntransfer_output_remaps = \"x=y\"\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "Err"), "_varkel_stderr");
    // The user's own remaps lose their quotes and follow the generated entries, with semicolons
    // between them.
    EXPECT_EQ(str(*record, "TransferOutputRemaps"), "_varkel_stdout=logs/out;_varkel_stderr=logs/err;x=y");

    // This build's own job queue reads the paths as given.
    reset();
    record = job("output = logs/out\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "Out"), "logs/out");
    EXPECT_EQ(str(*record, "TransferOutputRemaps"), "(absent)");

    expectError("transfer_output_remaps = x=y\n", "transfer_output_remaps must be a quoted string, not: x=y\n");
}

TEST_F(SubmitFileTransferTest, OutputChecksNeverTruncate) {
    const std::string dir = make_temp_dir("transfer_outputs");
    std::ofstream(dir + "/kept.txt") << "12345";
    prefix_ = "initialdir = " + dir + "\nexecutable = /bin/true\n";
    configure("SUBMIT_SKIP_FILECHECKS", "false");
    reset();
    // Set after the reset and before the build, so that the output files are really opened during
    // the checks.
    hash_.skipFileOpenTests = false;
    compat_lodax::Lodax* record =
        job("transfer_output_files = sub/kept.txt, renamed\n"
            "transfer_output_remaps = \"renamed=made.txt\"\n");
    // "sub/kept.txt" is checked as kept.txt in the initial directory, since an output file comes
    // back under its last path part. "renamed" is checked under its remap target, made.txt.
    ASSERT_NE(record, nullptr) << errors();
    struct stat info;
    ASSERT_EQ(::stat((dir + "/kept.txt").c_str(), &info), 0);
    // Still five bytes, so opening the existing file for the check did not empty it.
    EXPECT_EQ(info.st_size, 5);
    EXPECT_NE(::stat((dir + "/made.txt").c_str(), &info), 0) << "the probe file was left behind";
    bool checked_kept = false;
    bool checked_remap = false;
    for (const Call& call : calls_) {
        if (call.role != SFR_OUTPUT) continue;
        // Compared for equality and not as a bit test, so an additional flag, such as one to
        // truncate, would fail here too.
        EXPECT_EQ(call.flags, SUBMIT_OPEN_WRITE);
        // The results are gathered over the loop, so neither the order of the checks nor further
        // output checks in between matter.
        checked_kept = checked_kept || call.path == dir + "/kept.txt";
        checked_remap = checked_remap || call.path == dir + "/made.txt";
    }
    EXPECT_TRUE(checked_kept);
    EXPECT_TRUE(checked_remap);
}

TEST_F(SubmitFileTransferTest, SmallCopySteps) {
    const Case cases[] = {
        {"append_files = a\n", "AppendFiles", "\"a\""},
        {"compress_files = b\n", "CompressFiles", "\"b\""},
        {"fetch_files = c\n", "FetchFiles", "\"c\""},
        {"local_files = d\n", "LocalFiles", "\"d\""},
        {"output_destination = http://example.org/out\n", "OutputDestination", "\"http://example.org/out\""},
        {"remote_initialdir = /scratch\n", "RemoteIwd", "\"/scratch\""},
        {"encrypt_output_files = e\n", "EncryptOutputFiles", "\"e\""},
        {"dont_encrypt_input_files = f\n", "DontEncryptInputFiles", "\"f\""},
        {"", "EncryptExecuteDirectory", "false"},
        {"file_remaps = \"a=b\"\n", "FileRemaps", "\"a=b\""},
        {"", "BufferSize", "524288"},
        {"", "BufferBlockSize", "32768"},
        {"buffer_size = 1024\n", "BufferSize", "1024"},
    };
    checkCases(cases);
    // The first batch has pinned the built-in block size of 32768. Configuring 4096 now changes
    // what a job without the keyword gets.
    configure("DEFAULT_IO_BUFFER_BLOCK_SIZE", "4096");
    const Case configured[] = {{"", "BufferBlockSize", "4096"}};
    checkCases(configured);
}

// Calls the expansion directly, without a submit engine. A listed directory goes one level deep:
// "nested" appears by name, and the file inside it does not.
TEST(InputListExpansion, DirectoriesWithATrailingSeparatorAreListed) {
    const std::string dir = make_temp_dir("input_expansion");
    ASSERT_EQ(::mkdir((dir + "/in").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/in/nested").c_str(), 0755), 0);
    // b is created before a, so the expected order a, b shows that the names are sorted.
    std::ofstream(dir + "/in/b") << "b";
    std::ofstream(dir + "/in/a") << "a";
    std::ofstream(dir + "/in/nested/deep") << "d";
    // A domain socket is never listed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir + "/in/sock";
    // sun_path is a small fixed array. A long temporary directory would be cut off by snprintf and
    // the socket bound under another name, so the test stops here instead.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    // It is the bind that creates the entry in the directory; without it there would be no socket
    // for the listing to leave out.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct Case {
        const char* input;
        bool ok;
        const char* expected;
    } cases[] = {
        {"x.dat, in/, http://example.org/d/, in", true, "x.dat,in/a,in/b,in/nested,http://example.org/d/,in"},
        {"in\\", true, "in\\a,in\\b,in\\nested"},
        {"", true, ""},
        {"gone/, x", false, "x"},
    };
    // "in" without a separator and the URL ending in a slash pass through unchanged, while a
    // trailing backslash counts as a separator and is kept in the names. After a failed entry the
    // rest is still handled: "gone/, x" answers false but leaves "x".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string out;
        std::string error;
        EXPECT_EQ(expandInputFileList(c.input, dir.c_str(), out, error), c.ok) << error;
        EXPECT_EQ(out, c.expected);
        if (!c.ok) {
            EXPECT_EQ(error, "Failed to expand 'gone/' in transfer input file list. ");
        }
    }
    ::close(fd);

    compat_lodax::Lodax record;
    std::string error;
    // A record without TransferInput has nothing to expand, which counts as success even though it
    // has no Iwd either.
    EXPECT_TRUE(expandInputFileListInAd(record, error));
    record.AssignValue("TransferInput", "in/");
    // Now there is a relative entry and no directory to look it up in, so the call fails.
    EXPECT_FALSE(expandInputFileListInAd(record, error));
    EXPECT_EQ(error, "Failed to expand transfer input list because no IWD found in job ad.");
    record.AssignValue("Iwd", dir.c_str());
    // Cleared so that the text shown if the next call fails is not the one left from the failure
    // above.
    error.clear();
    EXPECT_TRUE(expandInputFileListInAd(record, error)) << error;
    std::string expanded;
    EXPECT_TRUE(record.LookupString("TransferInput", expanded));
    // The expanded list replaces the old value of the same attribute.
    EXPECT_EQ(expanded, "in/a,in/b,in/nested");
}

}  // namespace
}  // namespace submit_test
