// ArgumentList: every reader against its quoting rules, V2 and Windows
// command-line round trips over hard arguments, and the job-record matrix
// by peer version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

using Args = std::vector<std::string>;

Args contents(const ArgumentList& list) {
    Args out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list.at(i));
    return out;
}

ArgumentList make(const Args& args) {
    ArgumentList list;
    for (const std::string& a : args) list.add(a.c_str());
    return list;
}

// The C run-time's splitting of a command line into arguments (the rules
// the Windows writer must invert): blanks and tabs separate outside quotes;
// 2n backslashes before a quote give n backslashes and the quote toggles
// quoting; 2n+1 give n and a literal quote; other backslashes are literal.
Args crt_split(const std::string& line) {
    Args out;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (line[i] == '"') {
                quoted = !quoted;
                ++i;
            } else {
                arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

// Arguments that stress every quoting rule.
const Args kHard = {"plain",
                    "",
                    "a b",
                    "  lead",
                    "trail  ",
                    "tab\there",
                    "new\nline",
                    "cr\rret",
                    "it's",
                    "''",
                    "'",
                    "\"",
                    "say \"hi\"",
                    "back\\slash",
                    "end\\",
                    "end\\\\",
                    "\\\"",
                    "a\\\\\"b",
                    "mixed ' \" \\ \t",
                    "x''''y",
                    "$(VAR)",
                    "\\\\server\\share\\"};

}  // namespace

TEST(ArgumentListV1, BlankReaderSplitsOnWhiteSpaceOnly) {
    struct Case {
        const char* text;
        Args expected;
    } cases[] = {
        {"a  b", {"a", "b"}},
        {" \t\r\n ", {}},
        {"x\"y 'z' \\q", {"x\"y", "'z'", "\\q"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        ArgumentList unix_rules;
        unix_rules.setV1Syntax(2);
        EXPECT_TRUE(unix_rules.AppendArgsV1Raw(c.text, nullptr));
        EXPECT_EQ(contents(unix_rules), c.expected) << c.text;
        EXPECT_FALSE(unix_rules.unknownPlatformInput());

        ArgumentList unknown;
        EXPECT_TRUE(unknown.AppendArgsV1Raw(c.text, nullptr));
        EXPECT_EQ(contents(unknown), c.expected) << c.text;
        EXPECT_TRUE(unknown.unknownPlatformInput());
    }
    ArgumentList none;
    EXPECT_TRUE(none.AppendArgsV1Raw(nullptr, nullptr));
    EXPECT_EQ(none.size(), 0);
}

TEST(ArgumentListV1, WindowsReaderQuotesAndBackslashes) {
    struct Case {
        const char* text;
        Args expected;
    } cases[] = {
        {"a\\\"b c\"", {"a\\b c"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"\"a\\\\\"", {"a\\"}},
        {"\"a\\\\\\\"b\"", {"a\\\"b"}},
        {"\"\"", {""}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"\"a\"\"b\"", {"ab"}},
        {"\"x\\y\" \"\\\\z\"", {"x\\y", "\\\\z"}},
        {"  one\ttwo\n", {"one", "two"}},
    };
    for (const Case& c : cases) {
        ArgumentList list;
        list.setV1SyntaxToCurrentPlatform();
        MyString error;
        EXPECT_TRUE(list.AppendArgsV1Raw(c.text, &error)) << c.text << ": " << error.c_str();
        EXPECT_EQ(contents(list), c.expected) << c.text;
        EXPECT_FALSE(list.unknownPlatformInput());
    }
}

TEST(ArgumentListV1, WindowsReaderUnterminatedQuoteKeepsEarlierWords) {
    ArgumentList list;
    list.setV1Syntax(1);
    MyString error("earlier");
    EXPECT_FALSE(list.AppendArgsV1Raw("ok \"abc", &error));
    EXPECT_STREQ(error.c_str(), "earlier\nUnterminated quote in windows argument string starting here: \"abc");
    EXPECT_EQ(contents(list), Args({"ok"}));
}

TEST(ArgumentListV2, ReaderTable) {
    struct Case {
        const char* text;
        Args expected;
    } cases[] = {
        {"'a b' c", {"a b", "c"}},
        {"x''''y", {"x'y"}},
        {"''", {""}},
        {"a'b c'd", {"ab cd"}},
        {"'' '' x", {"", "", "x"}},
        {"\"q\" \t'tab\there'", {"\"q\"", "tab\there"}},
        {"  ", {}},
    };
    for (const Case& c : cases) {
        ArgumentList list;
        EXPECT_TRUE(list.addFromV2Text(c.text, nullptr)) << c.text;
        EXPECT_EQ(contents(list), c.expected) << c.text;
    }
}

TEST(ArgumentListV2, UnbalancedQuoteSetsMessageAndKeepsCompletedWords) {
    ArgumentList list;
    MyString error("replaced");
    EXPECT_FALSE(list.addFromV2Text("a 'abc", &error));
    EXPECT_STREQ(error.c_str(), "Unbalanced quote starting here: 'abc");
    EXPECT_EQ(contents(list), Args({"a"}));
}

TEST(ArgumentListV2, WriterExactFormAndRoundTrip) {
    MyString text;
    make({"a b", "", "it's"}).toV2Text(&text);
    EXPECT_STREQ(text.c_str(), "a' 'b '' it''''s");
    MyString two_blanks;
    make({"a  b"}).toV2Text(&two_blanks);
    EXPECT_STREQ(two_blanks.c_str(), "a'  'b");

    // Every argument alone, in pairs, and all together must come back exactly.
    std::vector<Args> corpus;
    for (const std::string& a : kHard) {
        corpus.push_back({a});
        for (const std::string& b : kHard) corpus.push_back({a, b});
    }
    corpus.push_back(kHard);
    for (const Args& args : corpus) {
        MyString raw;
        make(args).toV2Text(&raw);
        ArgumentList back;
        ASSERT_TRUE(back.addFromV2Text(raw.c_str(), nullptr)) << raw.c_str();
        EXPECT_EQ(contents(back), args) << raw.c_str();

        MyString quoted;
        make(args).toV2QuotedText(&quoted, nullptr);
        ArgumentList back_quoted;
        MyString error;
        ASSERT_TRUE(back_quoted.addFromV2QuotedText(quoted.c_str(), &error)) << quoted.c_str() << error.c_str();
        EXPECT_EQ(contents(back_quoted), args);
    }
}

TEST(ArgumentListV2, WriterFromStartIndexAndArrays) {
    MyString text("prefix");
    make({"skip", "x y"}).toV2Text(&text, nullptr, 1);
    EXPECT_STREQ(text.c_str(), "prefix x' 'y");

    char** array = nullptr;
    ASSERT_TRUE(split_args_v2_raw_to_array("one 'two three' ''", &array, nullptr));
    ASSERT_NE(array, nullptr);
    EXPECT_STREQ(array[0], "one");
    EXPECT_STREQ(array[1], "two three");
    EXPECT_STREQ(array[2], "");
    EXPECT_EQ(array[3], nullptr);
    MyString joined;
    join_args_v2_raw(array, &joined, 1);
    EXPECT_STREQ(joined.c_str(), "two' 'three ''");
    deleteStringArray(array);

    char** failed = reinterpret_cast<char**>(1);
    EXPECT_FALSE(split_args_v2_raw_to_array("'open", &failed, nullptr));
    EXPECT_EQ(failed, nullptr);
}

TEST(ArgumentListV2, QuotedReaderErrors) {
    struct Case {
        const char* text;
        bool ok;
        Args expected;
        const char* error;
    } cases[] = {
        {"\"a \"\"b\"\"\"  ", true, {"a", "\"b\""}, ""},
        {"  \"x\"\n", true, {"x"}, ""},
        {"\"a\" x",
         false,
         {},
         "Unexpected characters following double-quote.  Did you forget to escape the double-quote by repeating it?  "
         "Here is the quote and trailing characters: \" x\n"},
        {"\"abc", false, {}, "Unterminated double-quote."},
        {"abc", false, {}, "Expecting double-quoted input string (V2 format)."},
    };
    for (const Case& c : cases) {
        ArgumentList list;
        MyString error;
        EXPECT_EQ(list.addFromV2QuotedText(c.text, &error), c.ok) << c.text;
        EXPECT_EQ(contents(list), c.expected) << c.text;
        EXPECT_STREQ(error.c_str(), c.error) << c.text;
    }
}

TEST(ArgumentListForms, V1OrQuotedEscapedAndMarked) {
    ArgumentList a;
    a.setV1Syntax(2);
    EXPECT_TRUE(a.addFromV1OrQuotedText("  \"'a b' c\"", nullptr));
    EXPECT_TRUE(a.addFromV1OrQuotedText("d e", nullptr));
    EXPECT_EQ(contents(a), Args({"a b", "c", "d", "e"}));

    ArgumentList b;
    b.setV1Syntax(2);
    MyString error;
    EXPECT_TRUE(b.addFromV1EscapedOrV2QuotedText("say \\\"hi\\\" x\\y", &error));
    EXPECT_EQ(contents(b), Args({"say", "\"hi\"", "x\\y"}));
    EXPECT_FALSE(b.addFromV1EscapedOrV2QuotedText("bad\"quote", &error));
    EXPECT_STREQ(error.c_str(), "Found illegal unescaped double-quote: \"quote");

    ArgumentList c;
    c.setV1Syntax(2);
    EXPECT_TRUE(c.addFromV1OrMarkedV2Text(" 'x y' z", nullptr));
    EXPECT_TRUE(c.addFromV1OrMarkedV2Text("'p q'", nullptr));
    EXPECT_TRUE(c.addFromV1OrMarkedV2Text(nullptr, nullptr));
    EXPECT_EQ(contents(c), Args({"x y", "z", "'p", "q'"}));
}

TEST(ArgumentListForms, V1WritersAndFallbacks) {
    MyString result;
    MyString error;
    EXPECT_FALSE(make({"a", "b c"}).toV1Text(&result, &error));
    EXPECT_STREQ(result.c_str(), "a");
    EXPECT_STREQ(error.c_str(), "Cannot represent 'b c' in V1 arguments syntax.");

    MyString escaped;
    make({"say", "\"hi\""}).toV1EscapedOrV2QuotedText(&escaped, nullptr);
    EXPECT_STREQ(escaped.c_str(), "say \\\"hi\\\"");
    ArgumentList back;
    back.setV1Syntax(2);
    EXPECT_TRUE(back.addFromV1EscapedOrV2QuotedText(escaped.c_str(), nullptr));
    EXPECT_EQ(contents(back), Args({"say", "\"hi\""}));

    MyString quoted;
    make({"a b", "\"q\""}).toV1EscapedOrV2QuotedText(&quoted, nullptr);
    EXPECT_STREQ(quoted.c_str(), "\"a' 'b \"\"q\"\"\"");

    MyString marked("pre");
    make({"x", "y z"}).toV1OrMarkedV2Text(&marked, nullptr);
    EXPECT_STREQ(marked.c_str(), "pre  x y' 'z");
    MyString v1("");
    make({"x", "y"}).toV1OrMarkedV2Text(&v1, nullptr);
    EXPECT_STREQ(v1.c_str(), "x y");

    // The marked form read back through the marked reader, for each corpus word.
    for (const std::string& a : kHard) {
        MyString text;
        make({"first", a}).toV1OrMarkedV2Text(&text, nullptr);
        ArgumentList read;
        read.setV1Syntax(2);
        ASSERT_TRUE(read.addFromV1OrMarkedV2Text(text.c_str(), nullptr));
        if (!a.empty()) {
            EXPECT_EQ(contents(read), Args({"first", a})) << text.c_str();
        }
    }
}

TEST(ArgumentListForms, DisplayTextEscapesWhiteSpace) {
    MyString text;
    make({"a b", "t\tn\nv\vr\r", ""}).toDisplayText(&text);
    EXPECT_STREQ(text.c_str(), "a\\ b t\\tn\\nv\\vr\\r ");
}

TEST(ArgumentListWindows, CommandLineExactForms) {
    struct Case {
        Args args;
        const char* expected;
    } cases[] = {
        {{"a b", "c\\", "d\"e"}, "\"a b\" c\\ \"d\\\"e\""},
        {{"x\\ y"}, "\"x\\ y\""},
        {{"a b\\"}, "\"a b\\\\\""},
        {{"p", "", "q"}, "p \"\" q"},
    };
    for (const Case& c : cases) {
        MyString line;
        make(c.args).toWindowsCommandLine(&line);
        EXPECT_STREQ(line.c_str(), c.expected);
    }
    ArgumentList raw;
    raw.AppendArgsV1Raw("a\"b c\\", nullptr);  // unknown platform: copied as read
    MyString line;
    raw.toWindowsCommandLine(&line);
    EXPECT_STREQ(line.c_str(), "a\"b c\\");
}

TEST(ArgumentListWindows, CommandLineInvertsRuntimeSplitting) {
    for (const std::string& a : kHard) {
        for (const std::string& b : kHard) {
            Args args = {a, b};
            MyString line;
            make(args).toWindowsCommandLine(&line);
            EXPECT_EQ(crt_split(line.c_str()), args) << line.c_str();
        }
    }
    MyString line("prog");
    make({"skip", "x y"}).toWindowsCommandLine(&line, 1);
    EXPECT_STREQ(line.c_str(), "prog \"x y\"");
}

TEST(ArgumentListContent, EditingAndArrays) {
    ArgumentList list;
    list.add("a");
    list.add(MyString("c"));
    list.add(-7);
    list.insertAt("b", 1);
    list.insertAt("end", 4);
    EXPECT_EQ(contents(list), Args({"a", "b", "c", "-7", "end"}));
    list.removeAt(0);
    EXPECT_EQ(list.at(0), std::string("b"));
    EXPECT_EQ(list.at(4), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);

    ArgumentList unknown;
    unknown.AppendArgsV1Raw("u", nullptr);
    ArgumentList copy;
    copy.addFromList(unknown);
    EXPECT_TRUE(copy.unknownPlatformInput());
    copy.clear();
    EXPECT_FALSE(copy.unknownPlatformInput());
    EXPECT_EQ(copy.size(), 0);

    char** array = list.toStringArray();
    EXPECT_STREQ(array[3], "end");
    EXPECT_EQ(array[4], nullptr);
    deleteStringArray(array);
    deleteStringArray(nullptr);
}

TEST(ArgumentListDeathTest, BrokenPreconditionsAreFatal) {
    EXPECT_DEATH(
        {
            ArgumentList l;
            l.add(static_cast<const char*>(nullptr));
        },
        "Assertion ERROR on \\(arg\\)");
    EXPECT_DEATH(
        {
            ArgumentList l;
            l.removeAt(0);
        },
        "Assertion ERROR on \\(pos >= 0 && pos < Count\\(\\)\\)");
    EXPECT_DEATH(
        {
            ArgumentList l;
            l.insertAt("x", 2);
        },
        "pos >= 0 && pos <= Count");
    EXPECT_DEATH(
        {
            ArgumentList l;
            l.setV1Syntax(9);
            l.AppendArgsV1Raw("x", nullptr);
        },
        "Unexpected v1_syntax=9 in AppendArgsV1Raw");
}

// ---- job records ----

using ArgumentListRecordTest = ToolLogTest;

namespace {

struct RecordState {
    bool has_args;
    std::string args;
    bool has_arguments;
    std::string arguments;
};

RecordState state_of(const compat_lodax::Lodax& ad) {
    RecordState s{};
    MyString v;
    s.has_args = ad.Lookup("Args") != nullptr;
    if (ad.LookupString("Args", v)) s.args = v.c_str();
    s.has_arguments = ad.Lookup("Arguments") != nullptr;
    if (ad.LookupString("Arguments", v)) s.arguments = v.c_str();
    return s;
}

}  // namespace

TEST_F(ArgumentListRecordTest, InsertMatrixByPeerAttributesAndRepresentability) {
    VersionStamp old_peer(6, 7, 14);
    VersionStamp new_peer(6, 7, 15);
    enum Peer { NONE, NEW, OLD };
    struct Case {
        Peer peer;
        bool had_args, had_arguments;  // attributes present before
        bool v1_ok;                    // arguments representable in V1
        bool result;
        RecordState after;
        bool logs_drop;
    } cases[] = {
        // No peer, V2 list: always "Arguments", "Args" removed.
        {NONE, false, false, true, true, {false, "", true, "a b"}, false},
        {NONE, true, true, false, true, {false, "", true, "a' 'b c"}, false},
        // New peer: the same.
        {NEW, true, false, true, true, {false, "", true, "a b"}, false},
        {NEW, false, true, false, true, {false, "", true, "a' 'b c"}, false},
        // Old peer, representable: "Args" only.
        {OLD, false, false, true, true, {true, "a b", false, ""}, false},
        {OLD, true, true, true, true, {true, "a b", false, ""}, false},
        // Old peer, not representable: both removed, still true, but logged.
        {OLD, false, false, false, true, {false, "", false, ""}, true},
        {OLD, true, true, false, true, {false, "", false, ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peer " << c.peer << " args " << c.had_args << " arguments "
                                        << c.had_arguments << " v1 " << c.v1_ok);
        compat_lodax::Lodax ad;
        if (c.had_args) ad.AssignValue("Args", "old");
        if (c.had_arguments) ad.AssignValue("Arguments", "old");
        ArgumentList list = c.v1_ok ? make({"a", "b"}) : make({"a b", "c"});
        const VersionStamp* peer = c.peer == NONE ? nullptr : c.peer == NEW ? &new_peer : &old_peer;
        MyString error;
        EXPECT_EQ(list.insertIntoJobRecord(&ad, peer, &error), c.result);
        RecordState s = state_of(ad);
        EXPECT_EQ(s.has_args, c.after.has_args);
        EXPECT_EQ(s.args, c.after.args);
        EXPECT_EQ(s.has_arguments, c.after.has_arguments);
        EXPECT_EQ(s.arguments, c.after.arguments);
        if (c.logs_drop) {
            EXPECT_STREQ(error.c_str(), "Cannot represent 'a b' in V1 arguments syntax.");
        } else {
            EXPECT_STREQ(error.c_str(), "");
        }
    }
    std::string log = read_file(log_path());
    EXPECT_NE(log.find("Failed to convert arguments to V1 syntax: Cannot represent 'a b' in V1 arguments syntax."),
              std::string::npos)
        << log;
}

TEST_F(ArgumentListRecordTest, DroppedArgumentsAreLoggedEvenWithoutErrorText) {
    compat_lodax::Lodax ad;
    VersionStamp old_peer(6, 6, 0);
    EXPECT_TRUE(make({"x y"}).insertIntoJobRecord(&ad, &old_peer, nullptr));
    EXPECT_NE(read_file(log_path()).find("Failed to convert arguments to V1 syntax: Cannot represent 'x y'"),
              std::string::npos);
}

TEST_F(ArgumentListRecordTest, UnknownPlatformInputWritesV1AndFailsWhenItCannot) {
    ArgumentList list;
    ASSERT_TRUE(list.AppendArgsV1Raw("a b", nullptr));  // unknown platform
    compat_lodax::Lodax ad;
    ad.AssignValue("Arguments", "old");
    EXPECT_TRUE(list.insertIntoJobRecord(&ad, nullptr, nullptr));
    EXPECT_EQ(state_of(ad).args, "a b");
    EXPECT_FALSE(state_of(ad).has_arguments);

    list.add("c d");
    MyString error;
    EXPECT_FALSE(list.insertIntoJobRecord(&ad, nullptr, &error));
    EXPECT_STREQ(error.c_str(),
                 "Cannot represent 'c d' in V1 arguments syntax.\nFailed to convert arguments to V1 syntax.");
    // A new peer takes V2 whatever the input was.
    VersionStamp new_peer(8, 8, 9);
    EXPECT_TRUE(list.insertIntoJobRecord(&ad, &new_peer, nullptr));
    EXPECT_EQ(state_of(ad).arguments, "a b c' 'd");
}

TEST_F(ArgumentListRecordTest, ReadingJobRecordsPrefersArguments) {
    compat_lodax::Lodax ad;
    ad.AssignValue("Args", "v1 words");
    ArgumentList from_v1;
    from_v1.setV1Syntax(2);
    EXPECT_TRUE(from_v1.addFromJobRecord(&ad, nullptr));
    EXPECT_EQ(contents(from_v1), Args({"v1", "words"}));

    ad.AssignValue("Arguments", "'v2 word' x");
    ArgumentList from_v2;
    EXPECT_TRUE(from_v2.addFromJobRecord(&ad, nullptr));
    EXPECT_EQ(contents(from_v2), Args({"v2 word", "x"}));

    MyString text;
    ArgumentList::argsTextFromJobRecord(&ad, &text);
    EXPECT_STREQ(text.c_str(), "'v2 word' x");

    MyString marked;
    ArgumentList reader;
    EXPECT_TRUE(reader.v1OrMarkedV2TextFromJobRecord(&ad, &marked, nullptr));
    EXPECT_STREQ(marked.c_str(), "  v2' 'word x");  // the mark, then the writer's own blank

    ad.AssignValue("Arguments", "'open");
    ArgumentList bad;
    MyString error;
    EXPECT_FALSE(bad.addFromJobRecord(&ad, &error));
    EXPECT_STREQ(error.c_str(), "Unbalanced quote starting here: 'open");

    compat_lodax::Lodax empty;
    ArgumentList none;
    EXPECT_TRUE(none.addFromJobRecord(&empty, nullptr));
    EXPECT_EQ(none.size(), 0);
}
