// The configuration language read into a real macro set: statements,
// conditionals, includes of real files and real programs, heredocs, error
// statements, pragmas, colon levels and submit mode.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "varkel_utils/config/internal/config_if_state.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/files/temp_tree.h"
#include "varkel_utils/jobs/config_command_runner.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/tables/config_version_services.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Each test starts with a fresh macro set and error stack, but inside one test they outlive a call
// of parse: macros stored by one source are still there for the next, and reports pile up. Tests
// that need a clean report assign a new ErrorStack to errors_. The assignment keeps the object's
// address, so the pointer held in set_.errors stays good.
class ConfigLanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_config_command_runner();
        install_config_version_services();
        set_.errors = &errors_;
        // With this option "#opt:" lines take effect; in a set without it they are plain comments.
        // The assignment leaves MACRO_SET_WARN_COLON off, so ColonLevels has to switch it on
        // itself.
        set_.options = MACRO_SET_PRAGMAS;
    }

    // Parses text as one in-memory source named "test.conf".
    int parse(const std::string& text, SubmitLineHandler handler = nullptr, void* user = nullptr) {
        macro_add_source("test.conf", set_, source_);
        MacroStreamMemoryFile stream(text.c_str(), static_cast<int64_t>(text.size()), source_);
        // parse_config_source hands its message back through this string. It is emptied here so
        // that a test can compare the whole message after each of several calls; errors_ is left
        // as it was.
        errmsg_.clear();
        // The result is 0 when the source was read to its end and negative when it stopped early.
        // With no handler the text is read as plain configuration; passing one turns on the submit
        // rules that SubmitMode checks.
        return parse_config_source(stream, 0, set_, 0, nullptr, errmsg_, handler, user);
    }

    // The raw value of name, or "(unset)".
    std::string value(const char* name) {
        MacroEvalContext ctx{};
        // The lookup gives the stored text without expanding it, so a value such as "$(A)x" comes
        // back as written. Turning a null result into "(unset)" keeps a missing name apart from
        // one stored as empty, which gives "".
        const char* v = macro_lookup(name, set_, ctx);
        return v ? v : "(unset)";
    }

    std::string errors_text() const { return errors_.joinedText(true); }

    MacroSet set_;
    ErrorStack errors_;
    MacroSource source_{};
    std::string errmsg_;
};

// ------------------------------------------------------------ statements

TEST_F(ConfigLanguageTest, AssignmentForms) {
    // The last line refers to itself, so $(A) is replaced while storing and A becomes the text
    // "1+1"; no sum is worked out. C names another macro and keeps its reference. In "foo bar =
    // baz" the first word is the name, and the "[section]" line is passed over without ending the
    // parse.
    ASSERT_EQ(parse("A = 1\n"
                    "B=two words \n"
                    "foo bar = baz\n"
                    "[section]\n"
                    "C = $(A)x\n"
                    "A = $(A)+1\n"),
              0)
        << errors_text();
    EXPECT_EQ(value("A"), "1+1");
    EXPECT_EQ(value("B"), "two words");
    EXPECT_EQ(value("foo"), "baz");
    // Only self references are expanded when a value is stored.
    EXPECT_EQ(value("C"), "$(A)x");
}

TEST_F(ConfigLanguageTest, LinesThatEndTheParse) {
    struct Row {
        const char* text;
        int result;
        const char* reported;  // part of the error report, or "" for none
    };
    // The number after "error" becomes the negated result: "error 2" gives -2. "error 0" still
    // gives -1, because 0 would read as success. The last row opens a heredoc whose closing "@END"
    // never comes, so the scan runs into the end of the source.
    const Row rows[] = {
        {"justoneword\n", -1, ""},
        {"name without operator\n", -1, ""},
        {"bad-name = 1\n", -1, "Illegal Identifier: <bad-name>"},
        {"error : stop\n", -1, "Error \"test.conf\", Line 1: stop"},
        {"error 2 : stop here\n", -2, "Line 1: stop here"},
        {"A = 1\nerror 0 : zero\n", -1, "Line 2: zero"},
        {"include junk : x.conf\n", -1, "unexpected keyword(s) 'junk' after include"},
        {"include command into : x |\n", -1, "expected filename after keyword 'into'"},
        {"include command into dest| : x |\n", -1, "destination for 'include into' may not be a script"},
        {"H @=END\na\n", -1, "Found end-of-file while scanning for '@END' in test.conf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The stack is renewed for each row because the reports resemble each other. Without this,
        // text left by an earlier row could satisfy the search made for a later one.
        errors_ = ErrorStack();
        EXPECT_EQ(parse(row.text), row.result);
        // A row with "" pins the return value alone; its report is not looked at.
        if (*row.reported) {
            EXPECT_NE(errors_text().find(row.reported), std::string::npos) << errors_text();
        }
    }
}

TEST_F(ConfigLanguageTest, WarningGoesOn) {
    // The warning lands on the same stack as errors, yet the result is 0 and the second line is
    // still read. X is not set, and the search below ends at "note", so what remains of $(X) in
    // the message is not pinned.
    ASSERT_EQ(parse("warning : note $(X)\nA = 1\n"), 0);
    EXPECT_EQ(value("A"), "1");
    EXPECT_NE(errors_text().find("Config:0:Warning \"test.conf\", Line 1: note"), std::string::npos) << errors_text();
}

TEST_F(ConfigLanguageTest, Heredoc) {
    // Lines up to "@END" become one value joined by newlines, with none at the end. The "# c" line
    // is dropped, while "if false" is kept as text and opens no conditional, so AFTER is still
    // stored. With an empty tag, as for EMPTY, a lone "@" closes the block.
    ASSERT_EQ(parse("NAME @=END\n"
                    "a\n"
                    "# c\n"
                    "if false\n"
                    "b\n"
                    "@END\n"
                    "EMPTY @=\n"
                    "x\n"
                    "@\n"
                    "AFTER = 1\n"),
              0)
        << errors_text();
    EXPECT_EQ(value("NAME"), "a\nif false\nb");
    EXPECT_EQ(value("EMPTY"), "x");
    EXPECT_EQ(value("AFTER"), "1");
}

TEST_F(ConfigLanguageTest, PragmasOnlyWhenTheSetHonoursThem) {
    // Old comment mode: the comment ending in '\' swallows the next line.
    const char* text = "#opt:oldcomment\n# c \\\nA = 1\nB = 2\n";
    ASSERT_EQ(parse(text), 0);
    EXPECT_EQ(value("A"), "(unset)");
    EXPECT_EQ(value("B"), "2");

    MacroSet plain;
    plain.errors = &errors_;
    MacroSource src{};
    macro_add_source("plain.conf", plain, src);
    MacroStreamMemoryFile stream(text, -1, src);
    std::string err;
    ASSERT_EQ(parse_config_source(stream, 0, plain, 0, nullptr, err), 0);
    MacroEvalContext ctx{};
    ASSERT_NE(macro_lookup("A", plain, ctx), nullptr);
    EXPECT_STREQ(macro_lookup("A", plain, ctx), "1");
}

TEST_F(ConfigLanguageTest, ColonLevels) {
    set_.options |= MACRO_SET_WARN_COLON;
    ASSERT_EQ(parse("NAME : value\n"), 0);
    EXPECT_EQ(value("NAME"), "value");
    EXPECT_NE(errors_text().find(
                  "Warning \"test.conf\", Line 1: obsolete use of ':' for parameter assignment at NAME : value"),
              std::string::npos)
        << errors_text();

    errors_ = ErrorStack();
    // Although the warning option is still on, a source beginning with "RunBenchmarks : 0" gives
    // no report, not even for the OTHER line after it.
    ASSERT_EQ(parse("RunBenchmarks : 0\nOTHER : 1\n"), 0);
    EXPECT_TRUE(errors_.isEmpty()) << errors_text();
    EXPECT_EQ(value("OTHER"), "1");

    EXPECT_EQ(parse("#opt:strict\nNAME : value\n"), -1);
    EXPECT_NE(errors_text().find("Error \"test.conf\", Line 2: obsolete use of ':'"), std::string::npos);

    set_.options &= ~MACRO_SET_WARN_COLON;
    errors_ = ErrorStack();
    ASSERT_EQ(parse("QUIET : yes\n"), 0);
    EXPECT_TRUE(errors_.isEmpty());
    EXPECT_EQ(value("QUIET"), "yes");
}

// ------------------------------------------------------------ conditionals

TEST_F(ConfigLanguageTest, ConditionalBranches) {
    // Each letter checks one path. For B the if fails, "elif 1" is taken and the else is skipped.
    // For D an "if true" sits inside a false region: it must stay inactive, and its endif must
    // close the inner level alone, so that the following else belongs to the outer if. E shows the
    // keywords with a leading colon.
    ASSERT_EQ(parse("if true\n A = if\nelse\n A = else\nendif\n"
                    "if false\n B = if\nelif 1\n B = elif\nelse\n B = else\nendif\n"
                    "if 0\n C = if\nelif no\n C = elif\nelse\n C = else\nendif\n"
                    "if false\n if true\n D = inner\n endif\nelse\n D = outer\nendif\n"
                    ":if yes\n E = colon\n:endif\n"),
              0)
        << errors_text() << errmsg_;
    EXPECT_EQ(value("A"), "if");
    EXPECT_EQ(value("B"), "elif");
    EXPECT_EQ(value("C"), "else");
    EXPECT_EQ(value("D"), "outer");
    EXPECT_EQ(value("E"), "colon");
}

TEST_F(ConfigLanguageTest, ConditionalErrors) {
    struct Row {
        const char* text;
        const char* message;
    };
    // The rows cover keywords with no open if, branches after an else, conditions that cannot be
    // evaluated and an if left open at the end. In "if false / elif maybe" the message names elif,
    // because the first branch was not taken and the second condition therefore had to be
    // evaluated.
    const Row rows[] = {
        {"elif true\n", "elif without matching if"},
        {"else\n", "else without matching if"},
        {"endif\n", "endif without matching if"},
        {"if true\nelse\nelse\nendif\n", "else is not allowed after else"},
        {"if true\nelse\nelif true\nendif\n", "elif is not allowed after else"},
        {"if foo bar\nendif\n", "foo bar is not a valid if condition because complex conditionals are not supported"},
        {"if maybe\nendif\n", "maybe is not a valid if condition because expression is not a conditional"},
        {"if false\nelif maybe\nendif\n",
         "maybe is not a valid elif condition because expression is not a conditional"},
        {"if true\n", "endif(s) not found before end-of-file"},
        {"if version 5.0\nendif\n", "version 5.0 is not a valid if condition because the version literal is invalid"},
        {"if defined use ROLE : Execute\nendif\n",
         "defined use ROLE : Execute is not a valid if condition because defined use meta argument with internal "
         "spaces will never match"},
        {"if defined a b\nendif\n",
         "defined a b is not a valid if condition because defined argument must be param name, boolean, or number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse(row.text), -1);
        // The message is compared whole, unlike the searches in the error stack elsewhere. A level
        // left open by a failing row does not reach the next one, since each call of parse starts
        // its own conditionals.
        EXPECT_EQ(errmsg_, row.message);
    }
}

TEST_F(ConfigLanguageTest, ConditionsInInactiveRegionsAreNotEvaluated) {
    // Evaluating either bad condition would fail the parse. "if maybe" stands in a false region,
    // and "elif garbage here" follows a branch already taken, so both are passed over. Their
    // keywords still count for nesting, or the endif lines would not match.
    ASSERT_EQ(parse("if false\n if maybe\n endif\nelif true\n A = 1\nelif garbage here\nendif\n"), 0) << errmsg_;
    EXPECT_EQ(value("A"), "1");
}

TEST_F(ConfigLanguageTest, NestingLimit) {
    std::string ok, too_deep;
    // IfStateMasks shows the level bit moving from 1 to 2 on the first if. At one place for each
    // if, 63 of them bring it to bit 63, the top of a 64-bit word, and one more is refused.
    for (int i = 0; i < 63; ++i) ok += "if true\n";
    ok += "DEEP = 1\n";
    for (int i = 0; i < 63; ++i) ok += "endif\n";
    ASSERT_EQ(parse(ok), 0) << errmsg_;
    EXPECT_EQ(value("DEEP"), "1");

    // No endif lines are needed: the 64th if stops the parse first, so the message is about
    // nesting and not about a missing endif.
    for (int i = 0; i < 64; ++i) too_deep += "if true\n";
    EXPECT_EQ(parse(too_deep), -1);
    EXPECT_EQ(errmsg_, "if nesting too deep!");
}

// The condition is a std::string because some rows are put together at run time from the version
// of the build. The result field counts only where valid is true.
struct ConditionRow {
    std::string condition;
    bool valid;
    bool result;
};

TEST_F(ConfigLanguageTest, ConditionTable) {
    // The rows that compare for equality take their numbers from the running build, so they hold
    // after a version change. A bare version must have three parts: "version 5.0" and "version 7"
    // are refused, while "version >= 6.0" is accepted.
    VersionStamp mine;
    const std::string build =
        std::to_string(mine.major()) + "." + std::to_string(mine.minor()) + "." + std::to_string(mine.subminor());
    // These macros feed the table. "defined EMPTY" is false, as for a name that was not set.
    // $(REF_EMPTY) expands through EMPTY to nothing, which is a valid false condition, and $(ZERO)
    // expands to 0. "!$(SET)" becomes "!x", which is no condition and is refused.
    ASSERT_EQ(parse("SET = x\nEMPTY =\nREF_EMPTY = $(EMPTY)\nZERO = 0\n"), 0);
    const std::vector<ConditionRow> rows = {
        {"1", true, true},
        {"0", true, false},
        {"0.0", true, false},
        {"-2.5e3", true, true},
        {"true", true, true},
        {"FALSE  ", true, false},
        {"yes", true, true},
        {"T", true, true},
        {"no", true, false},
        {"f", true, false},
        {"! yes", true, false},
        {"maybe", false, false},
        {"version >= 6.0", true, true},
        {"version > 99.0.0", true, false},
        {"version != 99.0.0", true, true},
        {"version < 99.0", true, true},
        {"version == " + build, true, true},
        {"version " + build, true, true},
        {"version > " + build, true, false},
        {"version <= V" + build, true, true},
        {"version != " + build, true, false},
        {"version 5.0", false, false},
        {"version 7", false, false},
        {"defined SET", true, true},
        {"defined EMPTY", true, false},
        {"defined UNSET_NAME", true, false},
        {"defined yes", true, true},
        {"defined 12", true, true},
        {"defined false", true, true},
        {"defined", true, false},
        {"$(EMPTY)", true, false},
        {"! $(EMPTY)", true, true},
        {"$(REF_EMPTY)", true, false},
        {"$(ZERO)", true, false},
        {"!$(SET)", false, false},
        {"a == b", false, false},
    };
    MacroEvalContext ctx{};
    for (const ConditionRow& row : rows) {
        SCOPED_TRACE(row.condition);
        // Starting from the opposite of the expected answer makes a row fail if the evaluator
        // reports success without writing the result.
        bool result = !row.result;
        std::string err;
        EXPECT_EQ(evaluate_if_condition(row.condition.c_str(), result, err, set_, ctx), row.valid) << err;
        if (row.valid) {
            EXPECT_EQ(result, row.result);
        }
    }
}

TEST(ConditionClassification, Kinds) {
    struct Row {
        const char* text;
        bool keywords;
        int kind;
    };
    // Classification looks at the shape of the text and expands nothing, so "$(FOO)" has a kind of
    // its own. The keywords flag decides whether "version" and "defined" are special: without it
    // "version" is a plain name, and "defined FOO" is two words and thus an expression. A keyword
    // must be a whole word, hence "definedX y" is an expression too.
    const Row rows[] = {
        {"", true, CONDITION_EMPTY},
        {"   ", true, CONDITION_EMPTY},
        {"42", true, CONDITION_NUMBER},
        {"-1.5", true, CONDITION_NUMBER},
        {"1e5", true, CONDITION_NUMBER},
        {"1.5e-3", true, CONDITION_NUMBER},
        {".5", true, CONDITION_NUMBER},
        {"true", true, CONDITION_BOOLEAN_WORD},
        {"False ", true, CONDITION_BOOLEAN_WORD},
        {"version", true, CONDITION_VERSION},
        {"version", false, CONDITION_NAME},
        {"defined", true, CONDITION_DEFINED},
        {"NAME", true, CONDITION_NAME},
        {"NAME_2", true, CONDITION_NAME},
        {"a.b", true, CONDITION_NAME},
        {"/path/x", true, CONDITION_NAME},
        {"defined FOO", true, CONDITION_DEFINED},
        {"defined FOO", false, CONDITION_EXPRESSION},
        {"definedX y", true, CONDITION_EXPRESSION},
        {"version >= 8.1.2", true, CONDITION_VERSION},
        {"version >= 8.1.2", false, CONDITION_EXPRESSION},
        {"$(FOO)", true, CONDITION_UNEXPANDED},
        {"a == b", true, CONDITION_EXPRESSION},
        {"x && y", true, CONDITION_EXPRESSION},
        {"1+2", true, CONDITION_EXPRESSION},
        {"#", true, CONDITION_EXPRESSION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(classify_condition(row.text, row.keywords), row.kind);
    }
}

TEST_F(ConfigLanguageTest, IfStateMasks) {
    ConfigIfState st;
    MacroEvalContext ctx{};
    std::string err;
    EXPECT_TRUE(st.active());
    // A false return tells the caller that the line is not a conditional and should be read as an
    // ordinary statement. The keyword must end at a word boundary, but its case does not matter,
    // as the next call shows.
    EXPECT_FALSE(st.handle("ifx true", err, set_, ctx));  // not a keyword
    EXPECT_TRUE(st.handle("IF false", err, set_, ctx));
    EXPECT_TRUE(err.empty());
    EXPECT_FALSE(st.active());
    EXPECT_EQ(st.level, 2u);
    // Words after else are ignored and raise no error. The branch becomes active because the if
    // before it was false, and this level's bit in in_if reads 0 from then on.
    EXPECT_TRUE(st.handle("else trailing words", err, set_, ctx));
    EXPECT_TRUE(st.active());
    EXPECT_EQ(st.in_if & 2u, 0u);
    EXPECT_TRUE(st.handle("endif", err, set_, ctx));
    EXPECT_EQ(st.level, 1u);
    // The return value says that the line was a keyword, not that it was in order; the failure is
    // told through err. The level and state masks must stay at 1, so that a stray endif does not
    // remove the base level that keeps text outside conditionals active.
    EXPECT_TRUE(st.handle("endif", err, set_, ctx));
    EXPECT_EQ(err, "endif without matching if");
    EXPECT_EQ(st.level, 1u);
    EXPECT_EQ(st.state, 1u);
}

// ------------------------------------------------------------ includes

class ConfigIncludeTest : public ConfigLanguageTest {
protected:
    // Writes a shell script into the tree and returns its path. The include tests start it as a
    // real program through the runner installed in SetUp, which is why it needs the execute bits.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = tree_.file(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    TempTree tree_;
};

TEST_F(ConfigIncludeTest, FilesAndIfexist) {
    std::string inner = tree_.file("inner.conf", "INNER = $(OUTER) inside\nOUTER = changed\n");
    // The included file is read in place into the same set. Its "OUTER = changed" therefore
    // replaces the value given before the include, and the outer source then goes on with AFTER.
    ASSERT_EQ(parse("OUTER = out\ninclude : " + inner + "\nAFTER = 1\n"), 0) << errors_text();
    EXPECT_EQ(value("INNER"), "$(OUTER) inside");
    EXPECT_EQ(value("OUTER"), "changed");
    EXPECT_EQ(value("AFTER"), "1");

    errors_ = ErrorStack();
    // With ifexist a missing file is passed over without a report and reading continues. The plain
    // include of the same path below fails, and names depth 1, the level the file would have had.
    ASSERT_EQ(parse("include ifexist : " + tree_.path("no_such_file") + "\nB = 2\n"), 0);
    EXPECT_TRUE(errors_.isEmpty()) << errors_text();
    EXPECT_EQ(value("B"), "2");

    EXPECT_EQ(parse("include : " + tree_.path("no_such_file") + "\n"), -1);
    EXPECT_NE(errors_text().find("Include Depth 1: can't open file"), std::string::npos) << errors_text();
}

TEST_F(ConfigIncludeTest, FailureInsideAnIncludeIsReportedWithItsLine) {
    std::string inner = tree_.file("bad.conf", "A = 1\nerror 3 : inner stop\n");
    EXPECT_EQ(parse("include : " + inner + "\n"), -3);
    EXPECT_NE(errors_text().find("Error \"" + inner + "\", Line 2, Include Depth 1:"), std::string::npos)
        << errors_text();
}

TEST_F(ConfigIncludeTest, DepthLimit) {
    // Every file includes itself: the chain stops at the limit, not in a crash.
    std::string self = tree_.path("self.conf");
    tree_.file("self.conf", "COUNT = $(COUNT)x\ninclude : " + self + "\n");
    // The in-memory source holds just the include line and adds nothing to COUNT. The files at
    // depths 1 to 19 each add one x, starting from an unset name that expands to nothing, and
    // depth 20 is refused with -2.
    EXPECT_EQ(parse("include : " + self + "\n"), -2);
    EXPECT_NE(errors_text().find("Include Depth 20: includes nested too deep"), std::string::npos) << errors_text();
    // The top source and the 19 levels below it each stored once.
    EXPECT_EQ(value("COUNT"), std::string(19, 'x'));
}

TEST_F(ConfigIncludeTest, CommandOutput) {
    std::string gen = script("gen.sh", "echo 'FROM_CMD = yes'\necho \"ARG = $1\"\n");
    // The trailing bar makes the include run a program, and the words after its path are its
    // arguments. The form with the command keyword below does the same without a bar; ARG changing
    // to "second" shows that the script ran again.
    ASSERT_EQ(parse("include : " + gen + " first |\n"), 0) << errors_text();
    EXPECT_EQ(value("FROM_CMD"), "yes");
    EXPECT_EQ(value("ARG"), "first");

    ASSERT_EQ(parse("include command : " + gen + " second\n"), 0) << errors_text();
    EXPECT_EQ(value("ARG"), "second");
}

TEST_F(ConfigIncludeTest, CommandExitStatusFailsTheInclude) {
    std::string failing = script("fail.sh", "echo 'PARTIAL = 1'\nexit 3\n");
    // The exit status is not passed on as the result: the script ends with 3, the parse with -1.
    // Statements after the failed include are not read.
    EXPECT_EQ(parse("include command : " + failing + "\nAFTER = 1\n"), -1);
    EXPECT_NE(
        errors_text().find("Error \"" + failing + "\", Line 1, Include Depth 1: command terminated with exit code 3"),
        std::string::npos)
        << errors_text();
    EXPECT_EQ(value("AFTER"), "(unset)");
}

TEST_F(ConfigIncludeTest, CommandIntoRunsOnceAcrossReadings) {
    std::string counter = tree_.path("runs");
    // Each start of the script appends "run" to a file, which makes the number of runs visible
    // afterwards.
    std::string gen = script("gen.sh", "echo run >> '" + counter + "'\necho 'CACHED = 42'\n");
    std::string cache = tree_.path("cache.conf");
    const std::string text = "include command into " + cache + " : " + gen + " |\n";
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        ASSERT_EQ(parse(text), 0) << errors_text();
        // CACHED is still in the set from the first reading, so the run count checked after the
        // loop is what proves that the second reading used the cache file.
        EXPECT_EQ(value("CACHED"), "42");
    }
    std::ifstream runs(counter);
    std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "run\n");
}

TEST_F(ConfigIncludeTest, CommandIntoThatFailsLeavesNoCache) {
    std::string failing = script("fail.sh", "echo 'X = 1'\nexit 2\n");
    std::string cache = tree_.path("cache.conf");
    EXPECT_EQ(parse("include command into " + cache + " : " + failing + "\n"), -1);
    EXPECT_NE(errors_text().find("exited with error 2"), std::string::npos) << errors_text();
    // The script prints a good line before it fails. Were that output kept, the next reading would
    // take the cache file as complete and not run the command again.
    EXPECT_FALSE(TempTree::exists(cache));
    errors_ = ErrorStack();
    EXPECT_EQ(parse("include ifexist command into " + cache + " : " + failing + "\n"), 0);
    EXPECT_TRUE(errors_.isEmpty()) << errors_text();
}

TEST_F(ConfigIncludeTest, CommandThatCannotStart) {
    EXPECT_EQ(parse("include command : " + tree_.path("missing_program") + "\n"), -1);
    EXPECT_NE(errors_text().find("Include Depth 1: not a valid command, errno="), std::string::npos) << errors_text();
}

TEST_F(ConfigIncludeTest, OwnedCommandSourceIsWaitedForAndFailsOnExit) {
    struct Row {
        const char* body;
        int close_result;
        const char* value;
    };
    const Row rows[] = {
        {"echo 'TOP = 1'\n", 0, "1"},
        {"echo 'TOP = 2'\nexit 4\n", -1, "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        errors_ = ErrorStack();
        std::string gen = script("top.sh", row.body);
        MacroStreamOwnFile stream;
        std::string err;
        // This stream opens the top source itself, here a command marked by the trailing bar, so
        // it also has to be closed by its user. Closing waits for the program and gives -1 when it
        // ended with a failure, even though its output has been parsed by then: TOP is 2 in the
        // failing row.
        ASSERT_TRUE(stream.open((gen + " |").c_str(), false, set_, err)) << err;
        EXPECT_TRUE(stream.source().is_command);
        std::string perr;
        int rc = parse_config_source(stream, 0, set_, 0, nullptr, perr);
        EXPECT_EQ(stream.close(set_, rc), row.close_result);
        EXPECT_EQ(value("TOP"), row.value);
        if (row.close_result != 0) {
            EXPECT_NE(errors_text().find("Error \"" + gen + " |\": command terminated with exit code 4"),
                      std::string::npos)
                << errors_text();
        }
    }
    MacroStreamOwnFile bad;
    std::string err;
    // A bar is accepted at the end alone. Both refusals below come back through err with a false
    // return.
    EXPECT_FALSE(bad.open("prog | tail", false, set_, err));
    EXPECT_EQ(err, "not a valid command, | must be at the end\n");
    EXPECT_FALSE(bad.open(tree_.path("absent.conf").c_str(), false, set_, err));
    EXPECT_EQ(err, "can't open file");
}

// ------------------------------------------------------------ submit mode

struct SubmitLog {
    // Holds copies of the lines given to the handler, and the answer it returns to the parser: 0
    // goes on, -1 ends the parse.
    std::vector<std::string> lines;
    int answer = 0;
};

int submit_handler(void* user, MacroSource&, MacroSet&, char* line, std::string&) {
    SubmitLog* log = static_cast<SubmitLog*>(user);
    log->lines.push_back(line);
    return log->answer;
}

TEST_F(ConfigLanguageTest, SubmitMode) {
    SubmitLog log;
    // With a handler, "+Foo" is stored as MY.Foo, and "-Bar" stores MY.Bar as empty whatever value
    // follows. Plain assignments work as usual. The queue lines go to the handler, and so does
    // "transfer : x", since a colon does not assign here.
    ASSERT_EQ(
        parse("+Foo = 1\n-Bar = x\nexecutable = a.out\nqueue\nqueue 3 in (a, b)\ntransfer : x\n", submit_handler, &log),
        0)
        << errors_text();
    EXPECT_EQ(value("MY.Foo"), "1");
    EXPECT_EQ(value("MY.Bar"), "");
    EXPECT_EQ(value("executable"), "a.out");
    const std::vector<std::string> expected = {"queue", "queue 3 in (a, b)", "transfer : x"};
    EXPECT_EQ(log.lines, expected);

    log.answer = -1;
    // The handler leaves its message argument untouched, so the text in errmsg_ comes from the
    // parser, which also puts the refused line on the error stack.
    EXPECT_EQ(parse("queue from nowhere\n", submit_handler, &log), -1);
    EXPECT_EQ(errmsg_, "invalid queue statement.");
    EXPECT_NE(errors_text().find("cannot parse: queue from nowhere"), std::string::npos) << errors_text();
}

// ------------------------------------------------------------ streams

TEST_F(ConfigLanguageTest, TextStreamKeepsLineNumbers) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fputs("A = 1\nB = two \\\n  parts\nerror : at $(A)\n", fp);
    rewind(fp);
    MacroSource src{};
    macro_add_source("held.conf", set_, src);
    MacroStreamText text;
    EXPECT_EQ(text.load(fp, src, true), 3);
    fclose(fp);
    MacroSource again{};
    macro_add_source("held.conf", set_, again);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        text.reopen(again);
        again.line = 0;
        errors_ = ErrorStack();
        std::string err;
        EXPECT_EQ(parse_config_source(text, 0, set_, 0, nullptr, err), -1);
        EXPECT_NE(errors_text().find("Error \"held.conf\", Line 4: at 1"), std::string::npos) << errors_text();
    }
    EXPECT_EQ(value("B"), "two parts");
}

}  // namespace
