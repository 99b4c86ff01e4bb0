// Env: the V1 and V2 readers and writers, the Windows block order, arrays,
// the process environment and the job-record matrix by peer version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

using Vars = std::map<std::string, std::string>;

// data has to point to a Vars, since the cast is unchecked. Assignment through [] would let a
// repeated name overwrite the earlier value.
bool collect(void* data, const MyString& name, const MyString& value) {
    (*static_cast<Vars*>(data))[name.c_str()] = value.c_str();
    return true;
}

// Copying into a sorted map makes comparisons independent of the order in which walk visits the
// entries.
Vars vars_of(const Env& env) {
    Vars out;
    env.walk(collect, &out);
    return out;
}

void fill(Env& env, const Vars& vars) {
    for (const auto& kv : vars) env.SetEnv(kv.first.c_str(), kv.second.c_str());
}

// This marks a name that has no '=' at all, which differs from an empty value: "$$(X)" reads as
// this marker, while "A=" reads as "".
const std::string kNoValue = NO_ENVIRONMENT_VALUE;

}  // namespace

// Entries end at '|' or a newline but not at ';', so "A=1;B=2" is one variable. Blanks before a
// name are dropped while those after a value are kept, and the first '=' ends the name. A bad
// entry stops the reading but undoes nothing: in "A=1|=x|B=2", A stays and B is never set.
TEST(EnvV1, ReaderTable) {
    struct Case {
        const char* text;
        bool ok;
        Vars expected;
    } cases[] = {
        {"A=1|B=2", true, {{"A", "1"}, {"B", "2"}}},
        {"A=1\nB=2", true, {{"A", "1"}, {"B", "2"}}},
        {"A=1||B=2", true, {{"A", "1"}, {"B", "2"}}},
        {"A=1;B=2", true, {{"A", "1;B=2"}}},
        {"A=1 |  B=2", true, {{"A", "1 "}, {"B", "2"}}},
        {"A=", true, {{"A", ""}}},
        {"$$(X)", true, {{"$$(X)", kNoValue}}},
        {"A=x=y", true, {{"A", "x=y"}}},
        {"A=1|=x|B=2", false, {{"A", "1"}}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        Env env;
        EXPECT_EQ(env.absorbV1Text(c.text, nullptr), c.ok) << c.text;
        EXPECT_EQ(vars_of(env), c.expected) << c.text;
        // The flag records that V1 text was read, not that it was good, so it is set for the
        // failing row and for the empty text too.
        EXPECT_TRUE(env.v1TextRead());
    }
}

TEST(EnvV1, EntryErrors) {
    Env env;
    MyString error;
    EXPECT_FALSE(env.setChecked("=x", &error));
    EXPECT_STREQ(error.c_str(), "ERROR: missing variable in '=x'.");
    error = "";
    // A bare name is refused here, while ReaderTable accepts a bare "$$(X)".
    EXPECT_FALSE(env.absorbV1Text("A", &error));
    EXPECT_STREQ(error.c_str(), "ERROR: Missing '=' after environment variable 'A'.");
    EXPECT_FALSE(env.setChecked("", &error));
    EXPECT_FALSE(env.setChecked(nullptr, &error));
    EXPECT_FALSE(env.SetEnv("", "x"));
    // None of the refused calls may leave an entry behind.
    EXPECT_EQ(env.count(), 0);
}

TEST(EnvV1, WriterDelimitersAndNoValueMarker) {
    Env env;
    fill(env, {{"A", "1;2"}, {"B", "x"}});
    env.SetEnv("$$(Y)", NO_ENVIRONMENT_VALUE);
    MyString bar;
    // The ';' inside A's value is harmless while '|' is the delimiter; the reader then finds the
    // same entries.
    EXPECT_TRUE(env.toV1Text(&bar, nullptr, '|'));
    Env back;
    ASSERT_TRUE(back.absorbV1Text(bar.c_str(), nullptr));
    EXPECT_EQ(vars_of(back), vars_of(env));
    EXPECT_NE(bar.find("$$(Y)"), -1);
    // A variable holding the no-value marker is written as a bare name; an added '=' would turn it
    // into an empty value when read back.
    EXPECT_EQ(bar.find("$$(Y)="), -1);

    MyString semi;
    MyString error;
    // With ';' as delimiter the value "1;2" would split into two entries. V1 has no way to quote
    // it, so the writer fails and names the entry.
    EXPECT_FALSE(env.toV1Text(&semi, &error, ';'));
    EXPECT_STREQ(error.c_str(), "Environment entry is not compatible with V1 syntax: A=1;2");

    Env newline;
    newline.SetEnv("N", "a\nb");
    MyString out;
    // A newline separates entries for the V1 reader, so such a value cannot be written. Delimiter
    // 0 behaves like '|' in the checks below: "a;b" passes and "a|b" does not.
    EXPECT_FALSE(newline.toV1Text(&out, nullptr, 0));
    EXPECT_TRUE(Env::isSafeV1Value("a;b", 0));
    EXPECT_FALSE(Env::isSafeV1Value("a|b", 0));
    EXPECT_FALSE(Env::isSafeV1Value(nullptr, '|'));
    EXPECT_FALSE(Env::isSafeV2Value("a\nb"));
    EXPECT_TRUE(Env::isSafeV2Value("a b'c"));
    // A null system name gets '|', the same as WINDOWS.
    EXPECT_EQ(v1_delimiter_for_opsys(nullptr), '|');
    EXPECT_EQ(v1_delimiter_for_opsys("WINDOWS"), '|');
    EXPECT_EQ(v1_delimiter_for_opsys("LINUX"), ';');
}

TEST(EnvV2, ReadWriteRoundTripOverHardValues) {
    Env env;
    MyString error;
    // V2 splits at blanks outside single quotes. The quotes may enclose a whole entry, as here, or
    // just the blank, as in the writer's A=x' 'y; both mean the value "x y".
    ASSERT_TRUE(env.absorbV2Text("'A=x y' B=2", &error));
    EXPECT_EQ(vars_of(env), Vars({{"A", "x y"}, {"B", "2"}}));
    Env one;
    one.SetEnv("A", "x y");
    MyString v2;
    one.toV2Text(&v2);
    EXPECT_STREQ(v2.c_str(), "A=x' 'y");

    // Each value strains one part of the syntax: blanks and newlines that must be quoted, quotes
    // that must be escaped, an empty value, V1 delimiters, trailing backslashes, a name without a
    // value, and '=' signs after the first.
    Vars hard = {{"SP", "a b"}, {"TAB", "\t"},    {"NL", "line\nfeed"}, {"Q", "it's"},       {"DQ", "\"x\""},
                 {"E", ""},     {"BAR", "a|b;c"}, {"BS", "c:\\dir\\"},  {"$$(N)", kNoValue}, {"EQ", "=a=b="}};
    Env big;
    fill(big, hard);
    MyString raw, quoted, marked("prefix");
    big.toV2Text(&raw);
    big.toV2QuotedText(&quoted, nullptr);
    big.toV1OrMarkedV2Text(&marked, nullptr, '|');
    Env from_raw, from_quoted, from_either, from_marked;
    ASSERT_TRUE(from_raw.absorbV2Text(raw.c_str(), &error)) << error.c_str();
    ASSERT_TRUE(from_quoted.absorbV2QuotedText(quoted.c_str(), &error)) << error.c_str();
    ASSERT_TRUE(from_either.absorbV1OrV2QuotedText(quoted.c_str(), &error)) << error.c_str();
    // The newline and the '|' in these values rule out V1, so the marked form has to be chosen. It
    // is appended after the caller's text, and its leading blank is the sign that V2 follows.
    ASSERT_EQ(strncmp(marked.c_str(), "prefix  ", 8), 0) << marked.c_str();
    // The 6 skips "prefix" and no more, because the reader must see the leading blank to choose V2
    // over V1.
    ASSERT_TRUE(from_marked.absorbV1OrMarkedV2Text(marked.c_str() + 6, &error)) << error.c_str();
    EXPECT_EQ(vars_of(from_raw), hard);
    EXPECT_EQ(vars_of(from_quoted), hard);
    EXPECT_EQ(vars_of(from_either), hard);
    EXPECT_EQ(vars_of(from_marked), hard);
    EXPECT_FALSE(from_raw.v1TextRead());
}

TEST(EnvV2, ReaderErrors) {
    Env env;
    MyString error;
    EXPECT_FALSE(env.absorbV2Text("A=1 'B=2", &error));
    EXPECT_STREQ(error.c_str(), "Unbalanced quote starting here: 'B=2");
    EXPECT_EQ(vars_of(env), Vars());  // the words are split before any is set
    error = "";
    EXPECT_FALSE(env.absorbV2Text("A=1 B C=3", &error));
    EXPECT_STREQ(error.c_str(), "ERROR: Missing '=' after environment variable 'B'.");
    // A missing '=' is found only when its entry is set, after the split has succeeded, so A is
    // already stored and C is never reached. An unbalanced quote, by contrast, stores nothing.
    EXPECT_EQ(vars_of(env), Vars({{"A", "1"}}));
    error = "";
    EXPECT_FALSE(env.absorbV2QuotedText("A=1", &error));
    EXPECT_STREQ(error.c_str(), "Expecting a double-quoted environment string (V2 format).");
    // Null text counts as nothing to read and succeeds.
    EXPECT_TRUE(env.absorbV2QuotedText(nullptr, &error));
    // Without an opening double quote the text is taken as V1, which the flag then confirms.
    EXPECT_TRUE(env.absorbV1OrV2QuotedText("X=1|Y=2", &error));
    EXPECT_TRUE(env.v1TextRead());
}

// The two outcomes treat the caller's string differently. V1 text is appended, giving "oldA=1",
// but the fallback to quoted V2 discards what was there, so "old" is gone. A caller cannot rely on
// a prefix surviving, as it does with toV1OrMarkedV2Text.
TEST(EnvForms, V1OrV2QuotedFallsBackByEmptyingTheResult) {
    Env simple;
    simple.SetEnv("A", "1");
    MyString out("old");
    simple.toV1OrV2QuotedText(&out, nullptr);
    EXPECT_STREQ(out.c_str(), "oldA=1");
    Env hard;
    hard.SetEnv("A", "x|y");
    MyString q("old");
    hard.toV1OrV2QuotedText(&q, nullptr);
    EXPECT_STREQ(q.c_str(), "\"A=x|y\"");
}

TEST(EnvWindows, BlockIsSortedIgnoringCaseAndHoldsLatestSpelling) {
    Env env;
    env.SetEnv("Path", "one");
    env.SetEnv("b", "2");
    env.SetEnv("PATH", "two");
    env.SetEnv("A", "1");
    // Path and PATH are separate entries in the table; they are merged only when the block is
    // built, where the spelling set last wins.
    EXPECT_EQ(env.count(), 4);  // the table is exact
    char* block = env.toWindowsBlock();
    // The length is given because the text holds NULs: 4 bytes each for A and b, 9 for PATH, and 1
    // for the closing NUL make 18. Plain byte order would put PATH before b.
    const std::string expected("A=1\0b=2\0PATH=two\0\0", 18);
    std::string text(block, expected.size());
    // The caller owns the block and frees it with delete[], even when the environment is empty.
    delete[] block;
    EXPECT_EQ(text, expected);

    Env empty;
    char* one = empty.toWindowsBlock();
    EXPECT_EQ(one[0], '\0');
    delete[] one;

    Env from_block;
    // An entry without '=' is passed over and the call still succeeds, unlike absorbArray, which
    // reports false for its mixed input below.
    EXPECT_TRUE(from_block.absorbWindowsBlock("X=1\0bad\0Y=2\0\0"));
    EXPECT_EQ(vars_of(from_block), Vars({{"X", "1"}, {"Y", "2"}}));
    EXPECT_FALSE(from_block.absorbWindowsBlock(nullptr));

    EXPECT_TRUE(env.remove("Path"));
    EXPECT_FALSE(env.remove("Path"));
    // Removing one spelling took the only name-set entry for either.
    char* after = env.toWindowsBlock();
    EXPECT_STREQ(after, "A=1");
    // "A=1" and its NUL take 4 bytes, so the second entry starts at 4 and the closing NUL is at 8.
    EXPECT_STREQ(after + 4, "b=2");
    EXPECT_EQ(after[8], '\0');
    delete[] after;
}

TEST(EnvArrays, StringArrayAndAbsorbArray) {
    Env env;
    fill(env, {{"A", "1"}, {"B", ""}});
    env.SetEnv("$$(C)", NO_ENVIRONMENT_VALUE);
    char** array = env.toStringArray();
    Env back;
    EXPECT_TRUE(back.absorbArray(array));
    EXPECT_EQ(vars_of(back), vars_of(env));
    int n = 0;
    for (; array[n]; ++n) {
    }
    // The array ends with a null pointer, and the entry without a value still takes a slot.
    EXPECT_EQ(n, 3);
    // The array belongs to the caller and is released through this function.
    deleteStringArray(array);

    const char* mixed[] = {"X=1", "broken", "Y=2", "", "Z=3", nullptr};
    Env partial;
    // The entry without '=' is skipped, since Y after it is taken, but the empty string ends the
    // reading, so Z is never set. False therefore does not mean that nothing was stored.
    EXPECT_FALSE(partial.absorbArray(mixed));
    EXPECT_EQ(vars_of(partial), Vars({{"X", "1"}, {"Y", "2"}}));
    EXPECT_FALSE(partial.absorbArray(nullptr));
}

namespace {
class OnlyVarkel : public Env {
public:
    // The import asks this for every variable it might take, which keeps whatever else the process
    // holds out of the exact comparison. The 16 is the length of the prefix and has to change with
    // it.
    bool acceptForImport(const MyString& name, const MyString&) override {
        return strncmp(name.c_str(), "VARKEL_ENV_TEST_", 16) == 0;
    }
};
}  // namespace

TEST(EnvProcess, ImportTakesWhatTheFilterAccepts) {
    setenv("VARKEL_ENV_TEST_ONE", "a=b", 1);
    setenv("VARKEL_ENV_TEST_TWO", "", 1);
    OnlyVarkel env;
    EXPECT_TRUE(env.importProcessEnvironment());
    EXPECT_EQ(vars_of(env), Vars({{"VARKEL_ENV_TEST_ONE", "a=b"}, {"VARKEL_ENV_TEST_TWO", ""}}));
    Env all;
    all.importProcessEnvironment();
    MyString v;
    EXPECT_TRUE(all.lookup("VARKEL_ENV_TEST_ONE", v));
    // The rest of the process environment is unknown, so only a lower bound can be checked.
    EXPECT_GE(all.count(), 2);
    unsetenv("VARKEL_ENV_TEST_ONE");
    unsetenv("VARKEL_ENV_TEST_TWO");

    Env copy;
    copy.absorbFrom(env);
    // Both variables have been unset by now, so the entries must be the Env's own copies.
    EXPECT_EQ(vars_of(copy), vars_of(env));
    copy.clear();
    EXPECT_EQ(copy.count(), 0);
}

// ---- job records ----

using EnvRecordTest = ToolLogTest;

namespace {
struct EnvAttrs {
    std::string env;          // "-" when absent
    std::string environment;  // "-" when absent
    std::string delim;        // "-" when absent
};

std::string attr(const compat_lodax::Lodax& ad, const char* name) {
    MyString v;
    // Presence is tested first, so that a missing attribute gives "-" and can be told from one
    // that holds an empty string.
    if (!ad.Lookup(name)) return "-";
    ad.LookupString(name, v);
    return v.c_str();
}
}  // namespace

// With no peer or a new one, V2 goes to Environment, unless the record has Env alone, which is
// then rewritten as V1. With both present both are updated, and a failed V1 conversion puts an
// error word in Env yet still succeeds. An old peer gets V1 alone and Environment is removed.
// Where V1 is the only form possible and cannot hold the value, the call returns false and an
// existing Env keeps "old". EnvDelim is set even in those failing rows.
TEST_F(EnvRecordTest, InsertMatrixByPeerAttributesAndRepresentability) {
    VersionStamp old_peer(6, 7, 14);
    VersionStamp new_peer(8, 8, 9);
    enum Peer { NONE, NEW, OLD };
    struct Case {
        Peer peer;
        bool had_env, had_environment;
        bool v1_ok;
        bool result;
        EnvAttrs after;
    } cases[] = {
        {NONE, false, false, true, true, {"-", "A=1", "-"}},
        {NONE, false, false, false, true, {"-", "A=x|y", "-"}},
        {NONE, true, false, true, true, {"A=1", "-", "|"}},
        {NONE, true, false, false, false, {"old", "-", "|"}},
        {NONE, false, true, true, true, {"-", "A=1", "-"}},
        {NONE, true, true, true, true, {"A=1", "A=1", "|"}},
        {NONE, true, true, false, true, {"ENVIRONMENT_CONVERSION_ERROR", "A=x|y", "|"}},
        {NEW, false, false, true, true, {"-", "A=1", "-"}},
        {NEW, true, false, true, true, {"A=1", "-", "|"}},
        {NEW, true, true, false, true, {"ENVIRONMENT_CONVERSION_ERROR", "A=x|y", "|"}},
        {OLD, false, false, true, true, {"A=1", "-", "|"}},
        {OLD, false, false, false, false, {"-", "-", "|"}},
        {OLD, false, true, true, true, {"A=1", "-", "|"}},
        {OLD, true, true, false, true, {"ENVIRONMENT_CONVERSION_ERROR", "-", "|"}},
        {OLD, true, false, false, false, {"old", "-", "|"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << i++);
        compat_lodax::Lodax ad;
        if (c.had_env) ad.AssignValue("Env", "old");
        if (c.had_environment) ad.AssignValue("Environment", "old");
        Env env;
        // With the '|' delimiter "x|y" cannot be written as V1, while V2 holds it without quotes.
        env.SetEnv("A", c.v1_ok ? "1" : "x|y");
        const VersionStamp* peer = c.peer == NONE ? nullptr : c.peer == NEW ? &new_peer : &old_peer;
        MyString error;
        EXPECT_EQ(env.insertIntoJobRecord(&ad, &error, nullptr, peer), c.result);
        EXPECT_EQ(attr(ad, "Env"), c.after.env);
        EXPECT_EQ(attr(ad, "Environment"), c.after.environment);
        EXPECT_EQ(attr(ad, "EnvDelim"), c.after.delim);
        // A row that never needs V1, such as the second, where A=x|y goes straight to Environment,
        // matches none of these branches, so its error text is left unchecked.
        if (c.v1_ok) {
            EXPECT_STREQ(error.c_str(), "");
        } else if (c.after.env == "ENVIRONMENT_CONVERSION_ERROR") {
            // Succeeds as peers expect, but the caller can see why.
            EXPECT_STREQ(error.c_str(), "Environment entry is not compatible with V1 syntax: A=x|y");
        } else if (!c.result) {
            EXPECT_STREQ(error.c_str(),
                         "Environment entry is not compatible with V1 syntax: A=x|y\n"
                         "Failed to convert to target environment syntax.");
        }
    }
    // The conversion failure is also logged, which matters for callers that see true and never
    // look at the error text.
    EXPECT_NE(read_file(log_path())
                  .find("Failed to convert environment to V1 syntax: "
                        "Environment entry is not compatible with V1 syntax: A=x|y\n"),
              std::string::npos);
}

TEST_F(EnvRecordTest, DelimiterComesFromOpsysThenRecord) {
    Env env;
    env.SetEnv("A", "1");
    env.SetEnv("B", "2");
    VersionStamp old_peer(6, 0, 0);

    compat_lodax::Lodax linux_ad;
    // The old peer forces V1, and the system name picks ';', which is stored in EnvDelim beside
    // the text. The error pointer may be null.
    EXPECT_TRUE(env.insertIntoJobRecord(&linux_ad, nullptr, "LINUX", &old_peer));
    EXPECT_EQ(attr(linux_ad, "EnvDelim"), ";");
    std::string v1 = attr(linux_ad, "Env");
    // The writer promises no order, so either one is accepted.
    EXPECT_TRUE(v1 == "A=1;B=2" || v1 == "B=2;A=1") << v1;

    compat_lodax::Lodax given;
    given.AssignValue("EnvDelim", "#");
    given.AssignValue("Env", "old");
    // No system is named, so the record's own '#' is used. The existing Env is what makes the call
    // write V1 here, since there is no peer.
    EXPECT_TRUE(env.insertIntoJobRecord(&given, nullptr, nullptr, nullptr));
    v1 = attr(given, "Env");
    EXPECT_TRUE(v1 == "A=1#B=2" || v1 == "B=2#A=1") << v1;

    // Reading back: the V1 reader splits only at "|", so "#" keeps one entry.
    Env reread;
    MyString text;
    EXPECT_TRUE(reread.v1OrMarkedV2TextFromJobRecord(&given, &text, nullptr));
    EXPECT_EQ(reread.count(), 1);

    compat_lodax::Lodax v2_ad;
    v2_ad.AssignValue("Environment", "'A=x|y' B=2");
    v2_ad.AssignValue("Env", "C=3");
    Env from_record;
    // Environment takes precedence when both attributes are present, so C from Env does not
    // appear.
    EXPECT_TRUE(from_record.absorbFromJobRecord(&v2_ad, nullptr));
    EXPECT_EQ(vars_of(from_record), Vars({{"A", "x|y"}, {"B", "2"}}));
    EXPECT_FALSE(from_record.v1TextRead());
    MyString marked;
    EXPECT_TRUE(from_record.v1OrMarkedV2TextFromJobRecord(&v2_ad, &marked, nullptr));
    // The leading blank marks the text as V2, which lets the reader below restore "x|y" without
    // splitting it.
    EXPECT_EQ(marked.c_str()[0], ' ');
    Env check;
    EXPECT_TRUE(check.absorbV1OrMarkedV2Text(marked.c_str(), nullptr));
    EXPECT_EQ(vars_of(check), vars_of(from_record));
}

// 6.7.15 is the first version not held to V1, and arguments share that boundary with the
// environment. A null peer counts as able to take V2, which is why the rows without a peer in the
// matrix match those with a new one.
TEST(EnvPeers, VersionBoundary) {
    VersionStamp before(6, 7, 14), at(6, 7, 15);
    EXPECT_TRUE(Env::peerRequiresV1(&before));
    EXPECT_FALSE(Env::peerRequiresV1(&at));
    EXPECT_FALSE(Env::peerRequiresV1(nullptr));
    EXPECT_TRUE(ArgumentList::peerRequiresV1(&before));
    EXPECT_FALSE(ArgumentList::peerRequiresV1(&at));
}
