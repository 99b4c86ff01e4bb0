// The submit engine: default macros and live variables, typed lookups and
// the abort they cause, the unused-key report, the metaknob bodies, the
// submit-file name and the dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/submit/submit_fixture.h"

namespace submit_test {
namespace {

using SubmitEngineTest = SubmitFixture;

// The expected texts carry the brackets that expand() puts around its result, so a macro with no
// value shows as "[]" and can't be mistaken for one that was left unexpanded. Cluster starts at 1,
// while Process, Row, ItemIndex, Step count from 0.
TEST_F(SubmitEngineTest, DefaultMacrosAfterInitialize) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"$(Cluster)", "[1]"}, {"$(ClusterId)", "[1]"}, {"$(Process)", "[0]"},  {"$(ProcId)", "[0]"},
        {"$(Row)", "[0]"},     {"$(ItemIndex)", "[0]"}, {"$(Step)", "[0]"},     {"$(Node)", "[]"},
        {"$(IsLinux)", "[1]"}, {"$(IsWindows)", "[0]"}, {"$(VM_MEMORY)", "[]"}, {"$(SUBMIT_FILE)", "[]"},
        {"$(ARCH)", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;

    // VM_MEMORY was empty in the table above; it now follows RequestMemory, and Request_Memory
    // reads the same 2048, so the three spellings must lead to one value.
    hash_.setParam("RequestMemory", "2048");
    hash_.setParam("RequestCPUs", "4");
    EXPECT_EQ(expand("$(VM_MEMORY)/$(VM_VCPUS)/$(Request_Memory)"), "[2048/4/2048]");
    EXPECT_EQ(hash_.errorStack()->joinedText(true), "");
}

TEST_F(SubmitEngineTest, PlatformMacrosAreReadOncePerProcess) {
    param_table_set("ARCH", "X86_64");
    param_table_set("OPSYS", "LINUX");
    // Platform values are kept for the whole process, so an engine built earlier may already have
    // fixed them. Without this call the two settings above might not reach the first engine.
    reset_platform_macros();
    // Engines of the test's own are used because the values are picked up by initialize(), which
    // has to run after the configuration was set.
    SubmitHash first;
    first.initialize();
    first.setParam("probe", "$(ARCH)-$(OPSYS)");
    MallocText v(first.expandedValue("probe"));
    ASSERT_TRUE(v);
    EXPECT_STREQ(v.get(), "X86_64-LINUX");

    // A later change of the configuration does not reach later engines.
    param_table_set("ARCH", "OTHER");
    // A new engine, not the first one again, shows that the value is kept per process and not per
    // engine: ARCH is now OTHER, yet X86_64 is still the answer.
    SubmitHash second;
    second.initialize();
    second.setParam("probe", "$(ARCH)");
    MallocText w(second.expandedValue("probe"));
    ASSERT_TRUE(w);
    EXPECT_STREQ(w.get(), "X86_64");
}

TEST_F(SubmitEngineTest, LiveVariableFollowsTheCallersTextWithoutReparse) {
    char item[16] = "alpha";
    ASSERT_EQ(parse("arguments = -x $(Item)\n"), 0);
    // The engine reads this buffer at each lookup, so the later strcpy shows without another call.
    // The buffer has to stay alive and in place for as long as the key is live.
    hash_.setLiveVariable("Item", item, false);
    EXPECT_EQ(value("arguments"), "-x alpha");
    std::strcpy(item, "beta");
    EXPECT_EQ(value("arguments"), "-x beta");
    // Clearing leaves the key behind with an empty value, hence "-x " with its trailing space. A
    // key that was never there gives null instead.
    ASSERT_NE(hash_.clearLiveVariable("Item"), nullptr);
    EXPECT_EQ(value("arguments"), "-x ");
    EXPECT_EQ(hash_.clearLiveVariable("NoSuchKey"), nullptr);
}

// Lookups answer from kept expansions once a value was read; every way a
// value can change between two lookups must show at the second.
TEST_F(SubmitEngineTest, KeptExpansionsFollowEveryChange) {
    char item[16] = "alpha";
    // Each line draws on a different source of change: B on another key, E on the environment, R
    // on a random draw, L on a caller's buffer, and P on the job being built.
    ASSERT_EQ(parse("executable = /bin/true\nA = one\nB = <$(A)>\nE = $ENV(VARKEL_KEPT_EXPANSION_TEST)\nR = "
                    "$RANDOM_INTEGER(0, 1000000)\n"
                    "L = [$(Item)]\nP = $(Process)\n"),
              0);
    EXPECT_EQ(value("B"), "<one>");
    // The repeated read is deliberate: the first may compute and keep the expansion, the second
    // may answer from what was kept.
    EXPECT_EQ(value("B"), "<one>");
    // Only A is set, but the kept text to be renewed is that of B, so a check on the key looked up
    // alone would miss the change.
    hash_.setParam("A", "two");
    EXPECT_EQ(value("B"), "<two>");
    hash_.setArgVariable("A", "three");
    EXPECT_EQ(value("B"), "<three>");

    ASSERT_EQ(setenv("VARKEL_KEPT_EXPANSION_TEST", "first", 1), 0);
    EXPECT_EQ(value("E"), "first");
    ASSERT_EQ(setenv("VARKEL_KEPT_EXPANSION_TEST", "second", 1), 0);
    EXPECT_EQ(value("E"), "second");
    unsetenv("VARKEL_KEPT_EXPANSION_TEST");

    // A kept expansion would give the same number 20 times and leave one element in the set. With
    // a range this wide, 20 equal genuine draws are too unlikely to matter.
    std::set<std::string> numbers;
    for (int i = 0; i < 20; ++i) numbers.insert(value("R"));
    EXPECT_GT(numbers.size(), 1u);

    hash_.setLiveVariable("Item", item, false);
    EXPECT_EQ(value("L"), "[alpha]");
    std::strcpy(item, "beta");
    EXPECT_EQ(value("L"), "[beta]");
    // A description's own key used as a loop variable changes in place too.
    hash_.setLiveVariable("A", item, false);
    // A held "three" until now; as a live variable it takes its text from the buffer, which holds
    // "beta" at this point.
    EXPECT_EQ(value("B"), "<beta>");
    std::strcpy(item, "gamma");
    EXPECT_EQ(value("B"), "<gamma>");

    // The base record has to be built before any job record. Each job build then moves Process on,
    // so P must read 0, 1 and 2 although its own line never changes.
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    for (int proc = 0; proc < 3; ++proc) {
        ASSERT_NE(hash_.buildJobRecord(JobIdPair{1, proc}, proc, 0, false, false, nullptr, nullptr), nullptr)
            << errors();
        EXPECT_EQ(value("P"), std::to_string(proc));
    }
}

// A lookup's value expands as the general engine expands the same text in
// the same set, for every value and live item: plain references, what
// looks like one and is not, values that hold references in turn, texts
// and results past the lengths a lookup expands on its own.
TEST_F(SubmitEngineTest, LookupsExpandAsTheGeneralEngine) {
    // The name has 70 characters and is a defined key. Its first 63 characters, used further down,
    // name no key, so a lookup that cut long names short would confuse the two.
    const std::string long_name(70, 'n');
    ASSERT_EQ(parse("A = one\nB = <$(A)>\nEmpty =\nD.x = dotted\nS/l = slashed\nDollar = $(DOLLAR)\n" + long_name +
                    " = long\n"),
              0);
    // The first reference yields "long" and the second nothing, so the whole expands to "[long]".
    const std::string long_name_reference = "[$(" + long_name + ")$(" + long_name.substr(0, 63) + ")]";
    const std::string long_text(5000, 'x');
    // Together with long_text this makes a result of 75000 characters from a text of only 5007.
    const std::string long_item(70000, 'y');
    const std::string long_reference = long_text + "$(Item)";
    // The 1100 references take 4400 characters and expand to 3300, which tests the number of
    // references apart from the length of the result.
    const std::string many_references = [] {
        std::string text;
        for (int i = 0; i < 1100; ++i) text += "$(A)";
        return text;
    }();
    const char* const texts[] = {
        "",
        "plain",
        "$(Item) $(Process)",
        "a$(Process)b$(Cluster)c",
        "\"$(Item)\"",
        "$(Item)$(Item)",
        "$(process) $(ITEM)",
        "$(A)",
        "$(B)",
        "[$(Empty)]",
        "$(NoSuchName)",
        "$(D.x)",
        "$(S/l)",
        "$(DOLLAR)",
        "$(dollar)(A)",
        "$(Dollar)",
        "$(Process:7)",
        "$(NoSuchName:fallback)",
        "$()",
        "$(Item",
        "$$(Item)",
        "$(A)$",
        "cost $5",
        "$ENV(HOME)",
        "$INT(Process)",
        "$(Item))",
        "($(A))",
        "$($(A))",
        long_text.c_str(),
        long_reference.c_str(),
        many_references.c_str(),
        long_name_reference.c_str(),
    };
    // Item values are themselves expanded or left alone as the general engine decides: some hold
    // references, one refers to Item itself, and others hold stray dollar signs or a closing
    // parenthesis.
    const std::string items[] = {"", "alpha", "$(A)", "x$", "$$", "a)b", "$(DOLLAR)", "$(Item)", long_item};
    for (const std::string& item : items) {
        // The loop variable is a reference, so the pointer given to the engine is into the array
        // and stays valid through the inner loop. A copy per iteration would work only as long as
        // it lived.
        hash_.setLiveVariable("Item", item.c_str(), false);
        for (const char* text : texts) {
            hash_.setParam("probe__", text);
            const std::string ours = value("probe__");
            // The messages are copied and the stack is drained before the second expansion, so
            // that the errors of each engine are compared on their own.
            const std::string our_errors = errors();
            while (hash_.errorStack()->pop()) {
            }
            MallocText general(macro_expand(text, hash_.macroSet(), hash_.lookupContext()));
            // value() answers "(null)" for an empty result as well as for a null one, so the
            // general engine's result is put in the same form before comparing.
            const std::string theirs = general && general.get()[0] != '\0' ? general.get() : "(null)";
            EXPECT_EQ(ours, theirs) << "text " << text << ", item " << item.substr(0, 20);
            EXPECT_EQ(our_errors, errors()) << "text " << text << ", item " << item.substr(0, 20);
            // Draining again keeps the messages of this text out of the comparison for the next
            // one.
            while (hash_.errorStack()->pop()) {
            }
        }
    }
}

// More lookups than the kept table has slots, from names in buffers of
// their own, through every typed lookup and round after round: each answer
// is its own key's, whichever pairs share a slot; a buffer that names
// another key at the same address answers that key.
TEST_F(SubmitEngineTest, KeptExpansionsOfManyLookupsStayApart) {
    const int kKeys = 3000;
    std::string description;
    // Key number i holds i * 7, so no two keys share a value and an answer taken from another
    // key's entry shows up. For example k5 is 35 and k6 is 42, which makes shared "35-42".
    for (int i = 0; i < kKeys; ++i) description += "k" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    description += "flag = true\nshared = $(k5)-$(k6)\n";
    ASSERT_EQ(parse(description.c_str()), 0) << errors();
    std::vector<std::string> names;
    std::vector<std::string> aliases;
    // Both vectors are filled completely before any c_str() is taken, since a growing vector may
    // move its strings. From then on each name keeps one address through all rounds.
    for (int i = 0; i < kKeys; ++i) {
        names.push_back("absent" + std::to_string(i));
        aliases.push_back("k" + std::to_string(i));
    }
    // The first round meets keys not yet looked up; the later ones repeat the same pointers after
    // thousands of other lookups have passed between.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string expected = std::to_string(i * 7);
            const char* name = names[i].c_str();
            const char* alias = aliases[i].c_str();
            // The name is absent, so the answer comes from the alias. The next check asks for the
            // same key as a name without an alias, a different pair that must give the same
            // number.
            ASSERT_EQ(hash_.intValue(name, alias, -1), i * 7) << alias << " round " << round;
            ASSERT_EQ(hash_.intValue(alias, nullptr, -1), i * 7) << alias << " round " << round;
            std::string text;
            ASSERT_TRUE(hash_.expandedValueInto(alias, nullptr, text)) << alias;
            ASSERT_EQ(text, expected);
            ASSERT_EQ(std::string(hash_.expandedValueAsMyString(name, alias).c_str()), expected);
            // The absent name must still be reported as absent after it was answered through its
            // alias above; that answer belongs to the pair, not to the name.
            ASSERT_FALSE(hash_.expandedValueInto(name, nullptr, text)) << name;
        }
        bool present = false;
        EXPECT_TRUE(hash_.boolValue("flag", nullptr, false, &present));
        EXPECT_TRUE(present);
        EXPECT_EQ(value("shared"), "35-42");
    }
    char buffer[16] = "k10";
    EXPECT_EQ(hash_.intValue(buffer, nullptr, -1), 70);
    // The address is the same but the text now names another key, so the answer must go from 70 to
    // 77. Matching a kept entry by pointer alone would return 70.
    std::strcpy(buffer, "k11");
    EXPECT_EQ(hash_.intValue(buffer, nullptr, -1), 77);
    std::strcpy(buffer, "absent");
    EXPECT_EQ(hash_.intValue(buffer, nullptr, -1), -1);
    // A name and an alias on the heap, changed in place between lookups.
    std::string heap_name = "absent0";
    std::string heap_alias = "k20";
    EXPECT_EQ(hash_.intValue(heap_name.c_str(), heap_alias.c_str(), -1), 140);
    // Changes "k20" to "k21" in place, so the expected value moves from 140 to 147 with both
    // pointers unchanged.
    heap_alias[2] = '1';
    EXPECT_EQ(hash_.intValue(heap_name.c_str(), heap_alias.c_str(), -1), 147);
    // Seven bytes replace seven, so the string keeps its length and its buffer while c_str() now
    // ends after "k30". The name exists from here on and wins over the alias k21: 210, not 147.
    heap_name.replace(0, 7, "k30\0\0\0\0", 7);
    EXPECT_EQ(hash_.intValue(heap_name.c_str(), heap_alias.c_str(), -1), 210);
    // After three rounds of reading, shared must still notice that one of the keys it refers to
    // has changed.
    hash_.setParam("k5", "five");
    EXPECT_EQ(value("shared"), "five-42");
    EXPECT_EQ(hash_.abortCode, 0);
    EXPECT_EQ(errors(), "");
}

// Configuration values the steps read for every job follow a change of
// the configuration.
TEST_F(SubmitEngineTest, KeptConfigurationValuesFollowAChange) {
    // The value is read once while it is absent, so that a kept "absent" answer would be caught as
    // well when the value appears.
    MallocText absent(hash_.configValue("VARKEL_KEPT_CONFIG_TEST"));
    EXPECT_EQ(absent, nullptr);
    param_table_set("VARKEL_KEPT_CONFIG_TEST", "first");
    MallocText first(hash_.configValue("VARKEL_KEPT_CONFIG_TEST"));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first.get(), "first");
    param_table_set("VARKEL_KEPT_CONFIG_TEST", "second");
    MallocText second(hash_.configValue("VARKEL_KEPT_CONFIG_TEST"));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second.get(), "second");
    // A configuration value that draws a random number may not be kept either; a kept one would
    // leave a single element in the set.
    param_table_set("VARKEL_KEPT_CONFIG_RANDOM", "$RANDOM_INTEGER(0, 1000000)");
    std::set<std::string> numbers;
    for (int i = 0; i < 20; ++i) {
        MallocText number(hash_.configValue("VARKEL_KEPT_CONFIG_RANDOM"));
        ASSERT_NE(number, nullptr);
        numbers.insert(number.get());
    }
    EXPECT_GT(numbers.size(), 1u);
}

TEST_F(SubmitEngineTest, UseStrictHarshSetsItsFiveKeys) {
    ASSERT_EQ(parse("use STRICT : HARSH\n"), 0) << errors();
    for (const char* key : {"SubmitWarnEmptyMatches", "SubmitFailEmptyMatches", "SubmitWarnDuplicateMatches",
                            "SubmitFailEmptyFields", "SubmitWarnEmptyFields"}) {
        EXPECT_EQ(value(key), "true") << key;
    }
    // The second parse goes into the same engine, so it has to overwrite the "true" that HARSH
    // left in the key.
    ASSERT_EQ(parse("use STRICT : FALSE\n"), 0) << errors();
    EXPECT_EQ(value("SubmitFailEmptyMatches"), "false");
}

TEST_F(SubmitEngineTest, EmptyValueCountsAsAbsent) {
    // One value is empty as written, the other becomes empty only when its undefined reference is
    // expanded. Both have to count as absent.
    ASSERT_EQ(parse("flag =\nvia_empty = $(nothing_here)\n"), 0);
    // Starts as true so that the lookup has to write false. The defaults asked for differ as well,
    // true and then false, which shows that the default is returned and not a fixed answer.
    bool present = true;
    EXPECT_TRUE(hash_.boolValue("flag", nullptr, true, &present));
    EXPECT_FALSE(present);
    EXPECT_FALSE(hash_.boolValue("via_empty", nullptr, false, &present));
    EXPECT_FALSE(present);
    EXPECT_EQ(hash_.intValue("flag", nullptr, 7), 7);
    EXPECT_EQ(hash_.abortCode, 0);
}

TEST_F(SubmitEngineTest, TypedLookupsReadValuesAndAliases) {
    ASSERT_EQ(parse("a = 12\nb = -2147483648\nc = TRUE\nd = 3 + 4\ne = 2 > 1\n"), 0);
    EXPECT_EQ(hash_.intValue("a", nullptr, 0), 12);
    // The smallest 32-bit integer is still accepted. The LL suffix is needed because 2147483648
    // doesn't fit an int before the minus sign is applied.
    EXPECT_EQ(hash_.intValue("b", nullptr, 0), -2147483648LL);
    // The name is missing, so the alias d is read, and its expression 3 + 4 is evaluated to 7.
    EXPECT_EQ(hash_.intValue("missing", "d", 0), 7);
    EXPECT_TRUE(hash_.boolValue("c", nullptr, false));
    EXPECT_TRUE(hash_.boolValue("missing", "e", false));
    long long big = 0;
    EXPECT_FALSE(hash_.longValueIfPresent("missing", nullptr, big, false));
    EXPECT_EQ(hash_.abortCode, 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(SubmitEngineTest, IntegerOutOfRangeAbortsTheEngine) {
    ASSERT_EQ(parse("n = 2147483647\nwide = 4294967296\nlater = 1\n"), 0);
    long long wide = 0;
    // The wide lookup takes 4294967296, which is past 32 bits, without an abort. The limit belongs
    // to intValue and not to the value's text.
    EXPECT_TRUE(hash_.longValueIfPresent("wide", nullptr, wide, false));
    EXPECT_EQ(wide, 4294967296LL);
    // The largest 32-bit integer is already refused, unlike the smallest one. The caller gets its
    // default 5, so only abortCode tells a failed lookup from an absent key.
    EXPECT_EQ(hash_.intValue("n", nullptr, 5), 5);
    EXPECT_EQ(hash_.abortCode, 1);
    EXPECT_NE(errors().find("n=2147483647 is invalid, must eval to an integer."), std::string::npos) << errors();
    EXPECT_EQ(hash_.errorStack()->codeAt(0), -1);

    // Nothing answers any more, and no job is built until a new engine.
    EXPECT_EQ(value("later"), "(null)");
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 1);
    EXPECT_EQ(hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, false, nullptr, nullptr), nullptr);
    // clear() doesn't lift the abort: the code is still 1 afterwards, so the same engine can't be
    // used again this way.
    hash_.clear();
    EXPECT_EQ(hash_.abortCode, 1);
}

TEST_F(SubmitEngineTest, BadBooleanAbortsAndAnswersTrue) {
    ASSERT_EQ(parse("b = maybe\n"), 0);
    bool present = false;
    // The default passed is false but the answer is true, so unlike intValue a failed boolean
    // lookup does not fall back on the default. Callers have to check abortCode.
    EXPECT_TRUE(hash_.boolValue("b", nullptr, false, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ(hash_.abortCode, 1);
    EXPECT_NE(errors().find("Submit:-1:b=maybe is invalid, must eval to a boolean."), std::string::npos) << errors();
}

TEST_F(SubmitEngineTest, UnusedKeysAreReported) {
    char item[] = "x";
    ASSERT_EQ(parse("foo = 1\n+plus = 2\nmy.mine = 3\nMY.Upper = 4\nread = 5\n"), 0);
    hash_.setLiveVariable("Item", item, false);
    // The last argument marks the variable as already used, which is why UsedItem stays out of the
    // report while Item appears in it.
    hash_.setLiveVariable("UsedItem", item, true);
    hash_.setParam("+direct", "6");
    // The lookup itself counts as the use that keeps "read" out of the report, so it must come
    // before the warning call.
    MallocText read(hash_.expandedValue("read"));
    hash_.warnUnusedVariables(stderr, "Submit object");
    // Both live variables point into the local array, so they are cleared before it goes out of
    // scope.
    hash_.clearLiveVariable("Item");
    hash_.clearLiveVariable("UsedItem");

    const std::string text = errors();
    EXPECT_NE(text.find("Submit:0:the line 'foo = 1' was unused by Submit object. Is it a typo?"), std::string::npos)
        << text;
    EXPECT_NE(text.find("the Queue variable 'Item' was unused by Submit object. Is it a typo?"), std::string::npos)
        << text;
    for (const char* silent : {"plus", "mine", "Upper", "direct", "read", "UsedItem", "Cluster", "IsLinux"}) {
        EXPECT_EQ(text.find(std::string("'") + silent), std::string::npos) << silent;
    }
}

TEST_F(SubmitEngineTest, NothingToReportOnAnEmptySetAndDefaultApplication) {
    // Only default macros are in the set here, and they are not reported although nothing has used
    // them.
    hash_.warnUnusedVariables(stderr, nullptr);
    EXPECT_EQ(errors(), "");
    hash_.setParam("lonely", "1");
    // With no application name given, the message names varkel_submit.
    hash_.warnUnusedVariables(stderr, nullptr);
    EXPECT_NE(errors().find("was unused by varkel_submit."), std::string::npos) << errors();
}

TEST_F(SubmitEngineTest, SubmitFileNameIsSetOnceUntilClear) {
    MacroSource named{};
    hash_.setSubmitFileName("first.sub", named);
    EXPECT_EQ(expand("$(SUBMIT_FILE)"), "[first.sub]");
    MacroSource again = named;
    // Giving the same name again yields the same source id in a fresh MacroSource, so callers can
    // repeat the call.
    hash_.setSubmitFileName("first.sub", again);
    EXPECT_EQ(again.id, named.id);
    MacroSource other{};
    // A different name is ignored while one is set; only initialize() below empties SUBMIT_FILE
    // again.
    hash_.setSubmitFileName("second.sub", other);
    EXPECT_EQ(expand("$(SUBMIT_FILE)"), "[first.sub]");
    hash_.initialize();
    EXPECT_EQ(expand("$(SUBMIT_FILE)"), "[]");
}

TEST_F(SubmitEngineTest, SourcesAndUseCounts) {
    // Sources are found by position, so these four must keep their order at the head of the list.
    const MacroSet& set = hash_.macroSet();
    ASSERT_GE(set.sources.size(), 4u);
    EXPECT_STREQ(set.sources[0], "<Detected>");
    EXPECT_STREQ(set.sources[1], "<Default>");
    EXPECT_STREQ(set.sources[2], "<Argument>");
    EXPECT_STREQ(set.sources[3], "<Live>");
    EXPECT_EQ(set.options, 4099u);

    hash_.setArgVariable("arg", "1");
    // The call returns the count after the increment, so the first use gives 1. An unknown key
    // gives -1 and is not created by the call, as far as the result tells.
    EXPECT_EQ(hash_.incrementUseCount("arg"), 1);
    EXPECT_EQ(hash_.incrementUseCount("arg"), 2);
    EXPECT_EQ(hash_.incrementUseCount("absent"), -1);
}

TEST_F(SubmitEngineTest, TextAndDumpLeaveOutMetaknobBodies) {
    hash_.setParam("foo", "1");
    hash_.setParam("empty", "");
    std::string with_defaults;
    hash_.toText(with_defaults, 0);
    EXPECT_NE(with_defaults.find("foo=1\n"), std::string::npos);
    EXPECT_NE(with_defaults.find("empty=\n"), std::string::npos);
    EXPECT_NE(with_defaults.find("IsLinux=1\n"), std::string::npos);
    EXPECT_EQ(with_defaults.find("STRICT"), std::string::npos);

    std::string own;
    hash_.toText(own, MACRO_ITER_NO_DEFAULTS);
    // Without the defaults only the two keys set above remain, in sorted order: empty comes first
    // although it was set second.
    EXPECT_EQ(own, "empty=\nfoo=1\n");

    char buffer[256] = {};
    // One byte less than the buffer is offered to the stream, so the last byte stays zero and the
    // text is terminated in any case.
    FILE* out = fmemopen(buffer, sizeof(buffer) - 1, "w");
    ASSERT_NE(out, nullptr);
    hash_.dumpTo(out, MACRO_ITER_NO_DEFAULTS);
    // Closing flushes the stream; before that the buffer need not hold the dump yet.
    std::fclose(out);
    EXPECT_STREQ(buffer, "  empty = \n  foo = 1\n");
}

// In upper case "a_b" against "ab" compares '_' (95) with 'B' (66), so it isn't less. In lower
// case 'b' is 98 and the order would turn round, which would upset a table sorted the other way.
TEST(SubmitOrdering, NocaseLessComparesUpperCaseForms) {
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"abc", "ABD", true}, {"ABD", "abc", false},   {"ab", "abc", true},
        {"abc", "ab", false}, {"Path", "PATH", false}, {"a_b", "ab", false},  // '_' sorts after the capitals
        {"", "a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(nocase_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_TRUE(toupper_less('a', 'C'));
    EXPECT_FALSE(toupper_less('c', 'C'));
}

TEST(SubmitEngineDeath, LiveKeyThatCannotBeMadeIsFatal) {
    SubmitHash hash;
    hash.initialize();
    // Without storing values equal to their default, an empty "Node" is
    // never stored, so the live key cannot be found after the insert.
    hash.macroSet().options &= ~MACRO_SET_STORE_DEFAULTS;
    static char text[] = "v";
    // The call runs in a child process, so its abort doesn't end the test program. The child must
    // die with "pitem" in its error output; dying for another reason fails the test.
    EXPECT_DEATH(hash.setLiveVariable("Node", text, false), "pitem");
}

}  // namespace
}  // namespace submit_test
