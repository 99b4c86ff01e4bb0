// Metaknobs applied through the real configuration parser and directly:
// argument substitution, use lists, every compiled body applied to an
// empty set, the bodies' own argument checks, nesting limits, submit-mode
// bodies and the origin recorded for the values a body stores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/internal/metaknobs.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Every test starts with its own empty set, error stack and source. The set holds a pointer to
// errors_, so whatever the parser or a body reports can be read back through errors_text().
class MetaknobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both assignments come before anything is stored: reports need the stack, and origin()
        // can only name the source of a value if the set was keeping origins when that value went
        // in. The name registered here is the "test.conf" that the origin strings begin with.
        set_.errors = &errors_;
        set_.options = MACRO_SET_KEEP_META;
        macro_add_source("test.conf", set_, source_);
    }

    // Feeds the text to the parser as a file held in memory and hands back the parser's result, 0
    // for success. The errmsg text is dropped, so a test that wants the reason for a failure reads
    // errors_text().
    int parse(const std::string& text) {
        MacroStreamMemoryFile stream(text.c_str(), static_cast<int64_t>(text.size()), source_);
        std::string errmsg;
        return parse_config_source(stream, 0, set_, 0, nullptr, errmsg, nullptr, nullptr);
    }

    // Returns the stored text without expanding it, so "24*3600" stays a product and $(...)
    // references stay visible. With without_default set, a compiled default cannot pass for a
    // value that a body failed to store.
    std::string value(const char* name) {
        MacroEvalContext ctx{};
        ctx.without_default = 1;
        const char* v = macro_lookup(name, set_, ctx);
        return v ? v : "(unset)";
    }

    // Sorts the set, then walks its own entries and describes where the first one with this key
    // came from. The comparison is case-sensitive, so the name must be spelled as it was stored.
    std::string origin(const char* name) {
        macro_set_sort(set_);
        MacroSetIterator it(set_, MACRO_ITER_NO_DEFAULTS);
        for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
            if (std::string(macro_iter_key(it)) != name) continue;
            const MacroMeta* meta = macro_iter_meta(it);
            if (!meta) return "(no origin)";
            MyString text;
            return meta->getSource(text, &set_);
        }
        return "(unset)";
    }

    std::string errors_text() const { return errors_.joinedText(true); }

    MacroSet set_;
    ErrorStack errors_;
    MacroSource source_{};
};

// The expansion returns a buffer the caller must release with free(), so the text is copied out
// first. A null result, which means the expansion did not end, becomes "(runaway)" so that the
// table can compare it like other text.
std::string expanded(const char* body, const char* args) {
    char* text = expand_metaknob_args(body, args);
    std::string out = text ? text : "(runaway)";
    free(text);
    return out;
}

TEST(MetaknobArgs, Substitution) {
    // With "a, b, c", $(0#) counts the arguments, $(2+) gives the second and all that follow,
    // $(3?) gives 1 because a third exists, and $(4:x) falls back to x. Empty items are dropped,
    // so $(2) of "a,,b" is b. In the last row $(2) is replaced by two copies of itself, so the
    // text grows with each round.
    const struct {
        const char* body;
        const char* args;
        const char* want;
    } cases[] = {
        {"$(0#)", "a, b, c", "3"},
        {"$(0+)", "a, b, c", "3"},
        {"$(2+)", "a, b, c", "b, c"},
        {"$(2#)", "a, b, c", "b, c"},
        {"$(4?)", "a, b, c", "0"},
        {"$(3?)", "a, b, c", "1"},
        {"$(4:x)", "a, b, c", "x"},
        {"$(2:x)", "a, b, c", "b"},
        {"$(0)", "a, b, c", "a, b, c"},
        {"$(0:unused)", "", ""},
        {"$(0#)", "", "0"},
        {"$(0?)", "", "0"},
        {"$(1)", " spaced out ,b", "spaced out"},
        {"$(2)", "a,,b", "b"},
        {"$(4+:none)", "a, b, c", "none"},
        {"$(2+:none)", "a, b, c", "b, c"},
        {"X_$(1:1)=$(2+:100%)", "", "X_1=100%"},
        {"X_$(1:1)=$(2+:100%)", "2, cpus=4", "X_2=cpus=4"},
        {"$($(1))", "TRIGGER", "$(TRIGGER)"},
        {"$(NAME) $(1)", "a", "$(NAME) a"},
        // An argument may hold references that the next round fills in.
        {"$(1)", "$(2), b", "b"},
        // ...but one naming its own position never ends.
        {"$(1)", "$(1)", "(runaway)"},
        {"$(1) $(2)", "x, $(2)$(2)", "(runaway)"},
    };
    for (const auto& c : cases) EXPECT_EQ(expanded(c.body, c.args), c.want) << c.body << " / " << c.args;

    // Only a digit right after "$(" counts as an argument reference. A named reference, or a blank
    // between the dollar sign and the parenthesis, does not, and null text has none.
    EXPECT_TRUE(has_metaknob_arg_refs("A=$(1)"));
    EXPECT_FALSE(has_metaknob_arg_refs("A=$(ONE) $ (1)"));
    EXPECT_FALSE(has_metaknob_arg_refs(nullptr));
}

TEST(MetaknobArgs, UseListItems) {
    // Arguments keep their inner blanks, and a closing parenthesis inside square brackets does not
    // end them: in Monitor( a, f(b,[c)]) ) the one after c is passed over. If the parenthesis is
    // never closed, the name gets no arguments and the rest is read as further items, so "Open(a,
    // b" yields Open, a and b.
    const struct {
        const char* list;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"Execute, Submit", {{"Execute", ""}, {"Submit", ""}}},
        {"  ,Execute Submit ,", {{"Execute", ""}, {"Submit", ""}}},
        {"Monitor( a, f(b,[c)]) ), X", {{"Monitor", " a, f(b,[c)]) "}, {"X", ""}}},
        {"P (1,2)Q", {{"P", "1,2"}, {"Q", ""}}},
        {"Open(a, b", {{"Open", ""}, {"a", ""}, {"b", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        UseItem item;
        // Each call returns the position where the next one must start, and an empty name marks
        // the end of the list. Testing the name before storing keeps that last empty item out of
        // the result.
        for (const char* at = item.parse_next(c.list); !item.name.empty(); at = item.parse_next(at)) {
            got.emplace_back(item.name, item.args);
        }
        EXPECT_EQ(got, c.want) << c.list;
    }

    // Brackets nest up to 25 deep inside the parentheses.
    std::string deep = "K(" + std::string(25, '[') + std::string(25, ']') + ")";
    UseItem item;
    item.parse_next(deep.c_str());
    EXPECT_EQ(item.args, std::string(25, '[') + std::string(25, ']'));
    std::string too_deep = "K(" + std::string(26, '[') + std::string(26, ']') + ")";
    // The item still holds the 25-deep arguments from the call before, so the empty result also
    // proves that a refused argument list clears the old one.
    item.parse_next(too_deep.c_str());
    EXPECT_EQ(item.args, "");
}

TEST_F(MetaknobsTest, EveryBodyAppliesToAnEmptySet) {
    // The fewest arguments each body accepts.
    const std::map<std::string, const char*> args = {
        {"EXPERIMENTAL:CollectorNode", "2"},
        {"EXPERIMENTAL:HADFixedPort", "MASTER, host, 1, 2"},
        {"EXPERIMENTAL:HADReplication", "MASTER, host, 1, 2"},
        {"EXPERIMENTAL:HADSharedPort", "MASTER, host"},
        {"FEATURE:AssignAccountingGroup", "/etc/groups.map"},
        {"FEATURE:ChildCollector", "2"},
        {"FEATURE:ContinuousCronHook", "MALVEK_CRON, tag, /bin/hook"},
        {"FEATURE:MalvekCronContinuous", "tag, /bin/hook"},
        {"FEATURE:MalvekCronOneShot", "tag, /bin/hook"},
        {"FEATURE:MalvekCronPeriodic", "tag, 60, /bin/hook"},
        {"FEATURE:Monitor", "m, WaitForExit, 1, /bin/probe, SUM:M"},
        {"FEATURE:OneShotCronHook", "MALVEK_CRON, tag, /bin/hook"},
        {"FEATURE:PeriodicCronHook", "MALVEK_CRON, tag, 60, /bin/hook"},
        {"FEATURE:SetJobAttrFromUsermap", "Attr, Owner, map"},
        {"FEATURE:TovrinCronContinuous", "tag, /bin/hook"},
        {"FEATURE:TovrinCronOneShot", "tag, /bin/hook"},
        {"FEATURE:TovrinCronPeriodic", "tag, 60, /bin/hook"},
        {"FEATURE:TovrinUsermapFile", "map, /etc/map"},
        {"POLICY:PREEMPT_IF", "TRIGGER"},
        {"POLICY:WANT_HOLD_IF", "TRIGGER, 1, why"},
    };
    // Counts the bodies really applied, so that a loop that skips too much cannot pass unnoticed.
    int applied = 0;
    for (int c = 0; c < kMetaknobCategoryCount; ++c) {
        const MetaknobCategoryRow& category = kMetaknobCategories[c];
        // The UPGRADE bodies do not all succeed: DISCARD and DISCARDIF without arguments return
        // -1111, as the failure table below expects.
        if (std::string(category.category) == "UPGRADE") continue;
        for (int r = 0; r < category.count; ++r) {
            const std::string name = category.rows[r].key;
            const auto given = args.find(std::string(category.category) + ":" + name);
            // A metaknob missing from the map is used by its bare name, while Monitor becomes
            // "Monitor(m, WaitForExit, 1, /bin/probe, SUM:M)". The map is searched with the
            // tables' exact spelling, so a body that needs arguments fails here if its key differs
            // even in case.
            const std::string item = name + (given == args.end() ? "" : std::string("(") + given->second + ")");
            // A new set for each body makes the size check below meaningful: whatever the set
            // holds was stored by this body or by one it uses.
            MacroSet empty;
            ErrorStack stack;
            empty.errors = &stack;
            MacroSource src{};
            macro_add_source("knob.conf", empty, src);
            MacroEvalContext ctx{};
            EXPECT_EQ(apply_use_statement(src, 1, category.category, item.c_str(), empty, ctx), 0)
                << category.category << ":" << item << " " << stack.joinedText(true);
            EXPECT_GT(empty.size, 0) << category.category << ":" << item;
            // The source must come back without a metaknob id, since the same source object serves
            // the statements that follow in a file.
            EXPECT_EQ(src.knob_id, -1);
            ++applied;
        }
    }
    // The category counts are 6, 22, 13, 5 and 4 without the 5 of UPGRADE. Adding a metaknob
    // changes this total, and the map above too if the new body requires arguments.
    EXPECT_EQ(applied, 50);
}

TEST_F(MetaknobsTest, RolesExtendTheDaemonList) {
    ASSERT_EQ(parse("DAEMON_LIST = MASTER\n"
                    "use ROLE : Execute, Submit\n"
                    "use role : centralmanager\n"),
              0)
        << errors_text();
    // Each role appends to the list as it stands at that moment, so the order of the use
    // statements is the order of the daemons.
    EXPECT_EQ(value("DAEMON_LIST"), "MASTER MALVEK TOVRIN COLLECTOR NEGOTIATOR");
    EXPECT_EQ(origin("DAEMON_LIST"), "test.conf, line 3, use ROLE:CentralManager+0");
}

TEST_F(MetaknobsTest, BodiesWithArguments) {
    ASSERT_EQ(parse("use FEATURE : PartitionableSlot\n"
                    "use FEATURE : PartitionableSlot(2, cpus=4)\n"
                    "use POLICY : HOLD_IF_RUNTIME_EXCEEDS\n"
                    "use feature : gpus\n"),
              0)
        << errors_text();
    // Without arguments the body falls back to slot type 1 and 100%. With (2, cpus=4) the first
    // argument picks the type number and the second becomes the value of SLOT_TYPE_2, so the two
    // uses do not overwrite each other.
    EXPECT_EQ(value("NUM_SLOTS_TYPE_1"), "1");
    EXPECT_EQ(value("SLOT_TYPE_1"), "100%");
    EXPECT_EQ(value("SLOT_TYPE_1_PARTITIONABLE"), "true");
    EXPECT_EQ(value("NUM_SLOTS_TYPE_2"), "1");
    EXPECT_EQ(value("SLOT_TYPE_2"), "cpus=4");
    EXPECT_EQ(value("MAX_JOB_RUNTIME"), "24*3600");
    // References to named keys, including one with a fallback such as :103, stay in the stored
    // text; only numbered arguments are filled in when a body is applied.
    EXPECT_EQ(value("WANT_HOLD_SUBCODE"),
              "ifThenElse($(HOLD_RUNTIME_EXCEEDS), $(HOLD_SUBCODE_RUNTIME_EXCEEDS:103) , UNDEFINED)");
    // GPUs uses GPUsMonitor, which uses Monitor with its own arguments.
    EXPECT_EQ(value("MALVEK_CRON_GPUs_MONITOR_METRICS"), "SUM:GPUs, PEAK:GPUsMemory");
    // The list was empty before, so the body leaves a blank in front.
    EXPECT_EQ(value("MALVEK_CRON_JOBLIST"), " GPUs_MONITOR");
    EXPECT_EQ(origin("MACHINE_RESOURCE_INVENTORY_GPUs"), "test.conf, line 4, use FEATURE:GPUs+0");
    // A nested use keeps the origin of the body that stored the value.
    EXPECT_EQ(origin("MALVEK_CRON_GPUs_MONITOR_MODE"), "test.conf, line 4, use FEATURE:Monitor+4");
}

TEST_F(MetaknobsTest, FailuresAndTheirReports) {
    const struct {
        const char* text;
        int result;
        // A fragment that must occur somewhere in the joined reports, not the whole text. In the
        // last row $(1) is replaced by itself, so the expansion never ends and the use is refused
        // with its own result, -3333.
        const char* reported;
    } cases[] = {
        {"use FEATURE : Monitor(a, b, c)\n", -1, "Error : use feature : monitor requires five or more arguments"},
        {"use FEATURE : NoSuchKnob\n", -1, "Error: use FEATURE: does not recognise NoSuchKnob"},
        {"use NOCATEGORY : Execute\n", -1, "Error \"test.conf\", Line 1: at use NOCATEGORY:Execute"},
        {"use UPGRADE : DISCARD\n", -1111, "Error: use UPGRADE: DISCARD is invalid"},
        {"use UPGRADE : DISCARDIF\n", -1111, "Error: use UPGRADE: DISCARDIF is invalid"},
        {"use POLICY : WANT_HOLD_IF(T)\n", -1, "use POLICY : WANT_HOLD_IF requires 3 arguments"},
        {"use FEATURE : PartitionableSlot($(1))\n", -3333, "PartitionableSlot arguments refer to themselves"},
    };
    for (const auto& c : cases) {
        // Each row gets its own stack in place of the fixture's, because a message left by an
        // earlier row could otherwise satisfy the search for this one.
        MacroSet fresh;
        ErrorStack stack;
        fresh.errors = &stack;
        MacroSource src{};
        macro_add_source("test.conf", fresh, src);
        MacroStreamMemoryFile stream(c.text, static_cast<int64_t>(strlen(c.text)), src);
        std::string errmsg;
        EXPECT_EQ(parse_config_source(stream, 0, fresh, 0, nullptr, errmsg, nullptr, nullptr), c.result) << c.text;
        const std::string reports = stack.joinedText(true);
        EXPECT_NE(reports.find(c.reported), std::string::npos) << c.text << reports;
        EXPECT_NE(reports.find("at use"), std::string::npos) << reports;
    }
}

TEST_F(MetaknobsTest, BodyLines) {
    MacroEvalContext ctx{};
    // Lines in a false branch are not checked, so "NOT A STATEMENT" does no harm there, and an if
    // may lack its endif, but an elif needs an if before it. A warning lets the body go on. An
    // error ends it with a negative result: 7 gives -7, -3 stays -3, and no number gives -1.
    const struct {
        const char* body;
        int result;
    } cases[] = {
        {"A = 1\n\n  # comment\nB=2", 0},
        {"if false\nNOT A STATEMENT\nendif\nC = 3", 0},
        {"if true\nD = 4", 0},
        {"just words", METAKNOB_INVALID},
        {"elif true", METAKNOB_INVALID},
        {"bad-name = 1", METAKNOB_INVALID},
        {"warning : careful\nE = 5", 0},
        {"error 7 : stop here\nF = 6", -7},
        {"error -3 : stop", -3},
        {"error : stop", -1},
        {"G = = x", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_metaknob_body(source_, 0, c.body, set_, ctx), c.result) << c.body;
    }
    // All rows store into the same set, so the values can be checked together after the loop. F
    // stays unset because the error line before it ended the body, and G shows that a line is
    // split at its first equals sign.
    EXPECT_EQ(value("B"), "2");
    EXPECT_EQ(value("C"), "3");
    EXPECT_EQ(value("D"), "4");
    EXPECT_EQ(value("E"), "5");
    EXPECT_EQ(value("F"), "(unset)");
    EXPECT_EQ(value("G"), "= x");
    EXPECT_NE(errors_text().find("Warning : careful"), std::string::npos) << errors_text();
    // The number after error only sets the result; the report leaves it out.
    EXPECT_NE(errors_text().find("Error : stop here"), std::string::npos) << errors_text();
}

TEST_F(MetaknobsTest, SubmitModeTakesBodiesFromTheSet) {
    MacroEvalContext ctx{};
    // KNOB is not a compiled category. With this option on, the body is found in the set itself,
    // under the category and name joined by a dot.
    set_.options |= MACRO_SET_SUBMIT;
    // A leading + stores the value under MY., while a leading - stores an empty value there and
    // ignores the text after the equals sign. Size takes its fallback 9 because the use below
    // passes no arguments.
    macro_insert("KNOB.Pair", "+Color = red\n-Shape = x\nSize = $(1:9)", set_, source_, ctx);
    macro_insert("KNOB.Self", "use KNOB : Self", set_, source_, ctx);
    EXPECT_EQ(apply_use_statement(source_, 1, "KNOB", "Pair", set_, ctx), 0) << errors_text();
    EXPECT_EQ(value("MY.Color"), "red");
    // An empty string, not "(unset)": the key exists and holds nothing.
    EXPECT_EQ(value("MY.Shape"), "");
    EXPECT_EQ(value("Size"), "9");

    // A metaknob that uses itself stops at the nesting limit.
    EXPECT_EQ(apply_use_statement(source_, 1, "KNOB", "Self", set_, ctx), METAKNOB_TOO_DEEP);
    EXPECT_NE(errors_text().find("ERROR: use KNOB: Self nesting too deep"), std::string::npos) << errors_text();
    EXPECT_EQ(apply_use_statement(source_, 1, "KNOB", "Missing", set_, ctx), -1);
    // Reports in submit mode begin with "ERROR:" in capitals, where the configuration parser's
    // begin with "Error:".
    EXPECT_NE(errors_text().find("ERROR: use KNOB: does not recognise Missing"), std::string::npos);
}

}  // namespace
