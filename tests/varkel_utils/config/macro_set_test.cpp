// The macro set over the real compiled defaults: what insert stores, how
// names are found in the sorted part and the tail, the lookup order of a
// context, usage counters, sorting, the merged walk, statistics, sources
// and the name helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// A set attached to the compiled defaults with counters of its own.
struct DefaultedSet {
    // The set holds a pointer to defaults, and defaults holds one to the buffer of counters, so an
    // object of this type has to stay where it was built. A copy would still point into the
    // original.
    MacroSet set;
    std::vector<MacroDefaultCounters> counters;
    MacroDefaults defaults;

    // The default option keeps a metadata array beside the table, which meta() and the checks on
    // metat need. Passing 0 builds a set without that array.
    explicit DefaultedSet(unsigned options = MACRO_SET_KEEP_META) {
        // One zeroed counter pair per compiled row, in row order, so a row index also indexes
        // counters. The vector must not be resized afterwards, because defaults.metat keeps its
        // data() pointer.
        counters.assign(static_cast<size_t>(kParamDefaultCount), MacroDefaultCounters{0, 0});
        defaults.size = kParamDefaultCount;
        defaults.table = kParamDefaultRows;
        defaults.metat = counters.data();
        set.defaults = &defaults;
        set.options = options;
    }
    void put(const char* name, const char* value, const MacroSource& source = kEnvironmentMacroSource) {
        // The value-initialised context has neither a local name nor a program name, so a put
        // works on exactly the name it is given. Tests that need a program prefix call
        // macro_insert with a context of their own.
        MacroEvalContext ctx{};
        ctx.use_mask = 2;
        macro_insert(name, value, set, source, ctx);
    }
    // Table and metat run in parallel, so the entry's offset in one is its index in the other. The
    // name must already be stored and the set must keep metadata. Fetch the reference again after
    // a put or a sort, since entries can move.
    const MacroMeta& meta(const char* name) {
        MacroItem* item = find_macro_item(name, nullptr, set);
        EXPECT_NE(item, nullptr) << name;
        return set.metat[item - set.table];
    }
};

// Gives null both for a name with no row and for a row with no default text, so a caller cannot
// tell the two apart from the result.
const char* default_text(const char* name) {
    const ParamTableRow* row = param_default_lookup_exact(name);
    return row && row->def ? row->def->text : nullptr;
}

// The index fits both kParamDefaultRows and a set's counters. A negative result means that no row
// has the name, so check it before indexing with a name that may be unknown.
int default_row(const char* name) {
    return param_table_search_index(kParamDefaultRows, kParamDefaultCount, name, param_compare_names);
}

// Lets null take part in string comparisons and failure messages, where building a std::string
// from a null pointer would be undefined.
std::string text_or_null(const char* text) { return text ? text : "(null)"; }

// Null equals only null, not the empty string. Plain values compare with case, except that true
// and false as whole words match in any case. Paths ignore case and take either slash for the
// other, but a trailing slash still makes a difference.
TEST(MacroSetTest, ValuesEqualRules) {
    struct Case {
        const char* a;
        const char* b;
        bool is_path;
        bool equal;
    };
    // The LOG-like rows show why the path flag matters: "$(LOCAL_DIR)/log" and "$(LOCAL_DIR)\log"
    // are equal as paths and differ as plain text. "truex" against "TRUEX" shows that the boolean
    // rule needs the whole word, not a leading match.
    const Case cases[] = {
        {nullptr, nullptr, false, true},
        {nullptr, "", false, false},
        {"", nullptr, true, false},
        {"abc", "abc", false, true},
        {"abc", "ABC", false, false},
        {"abc", "ABC", true, true},
        {"true", "TRUE", false, true},
        {"False", "fALSE", false, true},
        {"truex", "TRUEX", false, false},
        {"$(LOCAL_DIR)/log", "$(local_dir)\\LOG", true, true},
        {"$(LOCAL_DIR)/log", "$(LOCAL_DIR)\\log", false, false},
        {"/a/b", "/a/b/", true, false},
        {"/a/b/", "/a/b", true, false},
        {"\\\\server\\share", "//SERVER/share", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(values_equal(c.a, c.b, c.is_path), c.equal)
            << text_or_null(c.a) << " vs " << text_or_null(c.b) << (c.is_path ? " as paths" : "");
    }
}

TEST(MacroSetTest, InsertStoresOnlyWhatTheDefaultsDoNotAlreadyAnswer) {
    struct Case {
        const char* name;
        const char* value;
        unsigned options;
        // False means that the insertion leaves no entry behind and lookups go on being answered
        // by the compiled default.
        bool stored;
        // True means that the entry points at the compiled row's own text instead of a copy in the
        // set's pool.
        bool reuses_default_text;
        bool matches_default;
    };
    // The plain PID_SNAPSHOT_INTERVAL defaults to 15, so inserting 15 stores nothing unless
    // MACRO_SET_STORE_DEFAULTS is on. MASTER.PID_SNAPSHOT_INTERVAL = 15 has to be stored even so:
    // MASTER has an override row of 60, and dropping the entry would make MASTER read 60 instead
    // of the 15 it was given.
    const Case cases[] = {
        {"PID_SNAPSHOT_INTERVAL", "15", 0, false, false, false},
        {"PID_SNAPSHOT_INTERVAL", "20", 0, true, false, false},
        {"PID_SNAPSHOT_INTERVAL", "15", MACRO_SET_STORE_DEFAULTS, true, true, true},
        {"MASTER.PID_SNAPSHOT_INTERVAL", "15", 0, true, true, true},
        {"ABORT_ON_EXCEPTION", "FALSE", 0, false, false, false},
        {"LOG", "$(local_dir)\\LOG", 0, false, false, false},
        {"LOG", "$(LOCAL_DIR)/logs", 0, true, false, false},
        {"ENABLE_IPV4", "AUTO", 0, true, false, false},
        {"ACCOUNTANT_HOST", "", 0, true, false, false},
        {"NOT_A_KNOWN_KEY", "anything", 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        // MACRO_SET_KEEP_META is added to every row's options because the checks on stored entries
        // read metat[0].
        DefaultedSet s(MACRO_SET_KEEP_META | c.options);
        s.put(c.name, c.value);
        MacroItem* item = find_macro_item(c.name, nullptr, s.set);
        // A failed ASSERT leaves the whole test, not just this row. That keeps the code below from
        // reading through a null item.
        ASSERT_EQ(item != nullptr, c.stored);
        EXPECT_EQ(s.set.size, c.stored ? 1 : 0);
        MacroEvalContext ctx{};
        const char* found = macro_lookup(c.name, s.set, ctx);
        if (!c.stored) {
            // Still answered, by the default itself.
            EXPECT_STREQ(found, default_text(c.name));
            continue;
        }
        EXPECT_STREQ(item->raw_value, c.reuses_default_text ? default_text("PID_SNAPSHOT_INTERVAL") : c.value);
        if (c.reuses_default_text) {
            // Compares pointers, not characters: equal text at another address would mean that a
            // copy had been made.
            EXPECT_EQ(item->raw_value, default_text("PID_SNAPSHOT_INTERVAL")) << "the static text is shared";
            EXPECT_FALSE(s.set.pool.contains(item->raw_value));
        }
        const MacroMeta& m = s.set.metat[0];
        EXPECT_EQ((m.flags & MACRO_META_MATCHES_DEFAULT) != 0, c.matches_default);
        EXPECT_EQ(m.position, 0);
        EXPECT_EQ(m.source_id, MACRO_SOURCE_ENVIRONMENT);
        EXPECT_EQ(m.source_line, -2);
        const char* dot = std::strchr(c.name, '.');
        // A qualified name is searched whole first and then by the part after its first dot, so
        // MASTER.PID_SNAPSHOT_INTERVAL can fall back to the row of the plain name. For
        // NOT_A_KNOWN_KEY the row stays negative, and default_index must carry that same value.
        int row = default_row(c.name);
        if (row < 0 && dot) row = default_row(dot + 1);
        EXPECT_EQ(m.default_index, row);
    }
}

TEST(MacroSetTest, KeyTextIsSharedWithTheDefaultOnlyWhenSpelledAlike) {
    DefaultedSet s;
    s.put("PID_SNAPSHOT_INTERVAL", "1");
    s.put("max_time_skip", "2");
    s.put("SOMETHING_NEW", "3");
    // Pointer equality again: the entry borrows the key of the compiled row. The lower-case
    // max_time_skip names a known row too, but it gets pooled text of its own so that the spelling
    // it was put in with survives.
    EXPECT_EQ(s.set.table[0].key, kParamDefaultRows[default_row("PID_SNAPSHOT_INTERVAL")].key);
    EXPECT_STREQ(s.set.table[1].key, "max_time_skip");
    EXPECT_TRUE(s.set.pool.contains(s.set.table[1].key));
    EXPECT_TRUE(s.set.pool.contains(s.set.table[2].key));
    EXPECT_EQ(s.set.sorted, 0) << "new entries join the unsorted tail";
}

TEST(MacroSetTest, ReplacingAnEntryUpdatesValueAndProvenance) {
    DefaultedSet s;
    MacroSource file{};
    // Registering the file fills in its id and returns the set's own copy of the name. The line
    // number is the caller's to set, as is done just below.
    const char* pooled = macro_add_source("conf/site.cfg", s.set, file);
    EXPECT_STREQ(pooled, "conf/site.cfg");
    file.line = 7;
    s.put("MAX_TIME_SKIP", "30", kDetectedMacroSource);
    // Keeps the raw pointer, not a copy of the text, so that the checks further down can tell
    // reuse from a fresh allocation and can read the old text after it has been replaced.
    const char* first = find_macro_item("MAX_TIME_SKIP", nullptr, s.set)->raw_value;
    EXPECT_NE(s.meta("MAX_TIME_SKIP").flags & MACRO_META_INTERNAL, 0u);

    // Same text: nothing new in the pool, provenance follows the new source.
    s.put("max_time_skip", "30", file);
    // The same address shows that an unchanged value is not copied again, although the key came in
    // with another case. Only the source id, line and flags move on.
    EXPECT_EQ(find_macro_item("MAX_TIME_SKIP", nullptr, s.set)->raw_value, first);
    EXPECT_EQ(s.set.size, 1);
    const MacroMeta& m = s.meta("MAX_TIME_SKIP");
    EXPECT_EQ(m.source_id, file.id);
    EXPECT_EQ(m.source_line, 7);
    EXPECT_EQ(m.flags & MACRO_META_INTERNAL, 0u);

    // Back to the default's text: kept as an entry, now marked as matching.
    s.put("MAX_TIME_SKIP", "1200", file);
    // On an empty set, putting 1200 would store nothing, since it is the default. Here an entry
    // already exists, so it is updated and flagged instead of being removed.
    EXPECT_STREQ(find_macro_item("MAX_TIME_SKIP", nullptr, s.set)->raw_value, "1200");
    EXPECT_NE(s.meta("MAX_TIME_SKIP").flags & MACRO_META_MATCHES_DEFAULT, 0u);
    // Replaced text is not released from the pool, so pointers taken earlier can still be read.
    // The price is that the pool grows with each changed value.
    EXPECT_STREQ(first, "30") << "a replaced text stays valid in the pool";
}

// A reference to the entry's own name is resolved while the new value is being stored, in any case
// and at each occurrence. References to other names stay as text, and so does a self-reference
// when there is no earlier value to put in its place.
TEST(MacroSetTest, AReplacingValueSeesTheEntrysCurrentValue) {
    struct Case {
        const char* first;  // null: no entry before
        const char* second;
        const char* stored;
    };
    // Starting from "a", the value "$(x)-$(X)" is stored as "a-a", while "$(OTHER) $(X)" becomes
    // "$(OTHER) a". With no earlier entry "$(X) more" is kept word for word.
    const Case cases[] = {
        {"a", "$(X) more", "a more"}, {"a", "$(x)-$(X)", "a-a"},           {"a", "$(OTHER) $(X)", "$(OTHER) a"},
        {"a", "plain", "plain"},      {nullptr, "$(X) more", "$(X) more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        DefaultedSet s;
        if (c.first) s.put("X", c.first);
        s.put("X", c.second);
        MacroItem* item = find_macro_item("X", nullptr, s.set);
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item->raw_value, c.stored);
        EXPECT_EQ(s.set.size, 1);
    }

    // A program-prefixed entry refers to itself by its bare name too.
    DefaultedSet s;
    MacroEvalContext ctx{};
    // The program name in the context is what ties the bare $(FLAGS) to the entry MASTER.FLAGS.
    // The second insertion therefore reads "-a" and stores "-a -b".
    ctx.subsys = "MASTER";
    macro_insert("MASTER.FLAGS", "-a", s.set, kEnvironmentMacroSource, ctx);
    macro_insert("MASTER.FLAGS", "$(FLAGS) -b", s.set, kEnvironmentMacroSource, ctx);
    EXPECT_STREQ(find_macro_item("FLAGS", "MASTER", s.set)->raw_value, "-a -b");
}

TEST(MacroSetTest, FindsNamesInTheSortedPartAndTheTail) {
    DefaultedSet s;
    for (const char* name : {"ALPHA", "beta", "Gamma.Delta", "GAMMAX", "gamma", "Gamma.Del.ta"}) s.put(name, name);
    // The return value is the number of entries in the sorted part. The two puts that follow do
    // not disturb it: they land behind it, giving sorted 6 and size 8, so both ways of searching
    // are exercised at once.
    EXPECT_EQ(macro_set_sort(s.set), 6);
    EXPECT_EQ(s.set.sorted, 6);
    s.put("ZETA", "ZETA");
    s.put("Epsilon.Phi", "Epsilon.Phi");
    ASSERT_EQ(s.set.sorted, 6);
    ASSERT_EQ(s.set.size, 8);

    struct Case {
        const char* name;
        const char* prefix;
        const char* key;  // null: not found
    };
    // A prefix and a name are matched as one joined text with a dot between them, in any case.
    // "gamma.del" with "ta" and "gamma" with "del.ta" therefore both reach Gamma.Del.ta, while
    // "gamma" with "x" asks for gamma.x and must not hit GAMMAX. An empty name under gamma does
    // not find the plain gamma entry.
    const Case cases[] = {
        {"alpha", nullptr, "ALPHA"},
        {"BETA", nullptr, "beta"},
        {"delta", "gamma", "Gamma.Delta"},
        {"DELTA", "GaMmA", "Gamma.Delta"},
        {"gamma.delta", nullptr, "Gamma.Delta"},
        {"ta", "gamma.del", "Gamma.Del.ta"},
        {"del.ta", "gamma", "Gamma.Del.ta"},
        {"delta", "gammax", nullptr},
        {"x", "gamma", nullptr},
        {"gam", nullptr, nullptr},
        {"gammaxx", nullptr, nullptr},
        {"", "gamma", nullptr},
        {"phi", "EPSILON", "Epsilon.Phi"},
        {"zeta", nullptr, "ZETA"},
        {"omega", nullptr, nullptr},
    };
    // The first round searches six sorted entries and a tail of two. The sort at its end folds the
    // tail in, so the second round expects the same answers from a fully sorted table.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            MacroItem* item = find_macro_item(c.name, c.prefix, s.set);
            EXPECT_EQ(text_or_null(item ? item->key : nullptr), text_or_null(c.key))
                << (c.prefix ? c.prefix : "") << "|" << c.name << (round ? " after sorting" : " with a tail");
        }
        macro_set_sort(s.set);
        EXPECT_EQ(s.set.sorted, 8);
    }
}

TEST(MacroSetTest, SortCarriesMetadataAndRenumbersPositions) {
    DefaultedSet s;
    const char* names[] = {"Charlie", "alpha", "DELTA", "bravo"};
    MacroSource src{};
    macro_add_source("f", s.set, src);
    for (int i = 0; i < 4; ++i) {
        // The line number tags each entry with its insertion order: Charlie 100, alpha 101, DELTA
        // 102, bravo 103. In name order the tags must read 101, 103, 100, 102, which fails if the
        // metadata is left behind when the entries move.
        src.line = 100 + i;
        s.put(names[i], names[i], src);
    }
    EXPECT_EQ(macro_set_sort(s.set), 4);
    const char* order[] = {"alpha", "bravo", "Charlie", "DELTA"};
    const int lines[] = {101, 103, 100, 102};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(s.set.table[i].key, order[i]);
        EXPECT_STREQ(s.set.table[i].raw_value, order[i]);
        // After a sort, position means the new slot, not the order of arrival.
        EXPECT_EQ(s.set.metat[i].position, i);
        EXPECT_EQ(s.set.metat[i].source_line, lines[i]) << order[i];
    }

    // A table of one entry has nothing to reorder, but it must still be counted as sorted and be
    // found.
    DefaultedSet one;
    one.put("ONLY", "1");
    EXPECT_EQ(macro_set_sort(one.set), 1);
    EXPECT_NE(find_macro_item("only", nullptr, one.set), nullptr);
}

// Names that share a long prefix, that agree in many characters after it,
// that end where another goes on, in both cases and with bytes above
// ASCII: the order is that of the names with capitals folded, byte by byte,
// and every entry takes its metadata along.
TEST(MacroSetTest, SortOrdersNamesByTheirFoldedBytes) {
    // Folding goes to lower case, which decides where the underscore falls: '_' is 0x5f and 'a' is
    // 0x61, so "SETTING__" precedes "setting_a". Folded to capitals it would follow. Bytes compare
    // as unsigned, so 0xc3 comes after 'z'; as signed values it would come first.
    const char* const sorted[] = {
        "Setting_",           "SETTING__",         "setting_a", "setting_abcdefgh", "Setting_ABCDEFGH1",
        "setting_abcdefgh10", "SETTING_ABCDEFGH2", "SETTING_B", "SETTING_Z",        "setting_\xc3\xa9",
    };
    const int inserted[] = {7, 2, 9, 0, 5, 3, 8, 1, 6, 4};
    DefaultedSet s;
    MacroSource src{};
    macro_add_source("f", s.set, src);
    for (int i : inserted) {
        src.line = 100 + i;
        s.put(sorted[i], sorted[i], src);
    }
    EXPECT_EQ(macro_set_sort(s.set), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(s.set.table[i].key, sorted[i]);
        EXPECT_STREQ(s.set.table[i].raw_value, sorted[i]);
        EXPECT_EQ(s.set.metat[i].position, i);
        EXPECT_EQ(s.set.metat[i].source_line, 100 + i) << sorted[i];
        EXPECT_EQ(find_macro_item(sorted[i], nullptr, s.set), &s.set.table[i]);
    }
}

// Folds only A to Z and leaves other bytes as they are, without asking the locale. The expected
// order in the large sort test is built on this, so it has to agree with the folding the set
// itself uses.
std::string folded(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Names of many shapes under a prefix: ones that end where another goes
// on, that agree in 8, 16 or more characters, that differ only after a
// long common part, in both cases and with bytes above ASCII; each folded
// name once, in a scrambled order.
std::vector<std::string> scrambled_names(const std::string& prefix, int count) {
    const char* const stems[] = {
        "",
        "a",
        "AB_",
        "abcdefg",
        "ABCDEFGH",
        "abcdefghi",
        "abcdefgh.",
        "AbCdEfGh.IjKlMnOp",
        "abcdefgh.ijklmnopq",
        "abcdefgh.ijklmnop.",
        "abcdefgh.ijklmnop.qrstuvwx",
        "b",
        "Zeta",
        "_",
        "\xc3\xa9t\xc3\xa9",
        "z\xff",
    };
    const int stem_count = static_cast<int>(sizeof stems / sizeof stems[0]);
    std::vector<std::string> names;
    std::set<std::string> seen;
    // Runs until enough distinct names are gathered, not for a fixed number of rounds. The first
    // 16 values of i give the bare stems; after that i / 16 is appended, so i = 17 gives "a1". The
    // growing number keeps new names coming.
    for (int i = 0; static_cast<int>(names.size()) < count; ++i) {
        std::string name = prefix + stems[i % stem_count];
        if (i >= stem_count) name += std::to_string(i / stem_count);
        // Every third name is put in capitals. Since 3 does not divide the 16 stems, a given stem
        // turns up in both cases as the rounds go on.
        if (i % 3 == 0) {
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // An empty prefix with the empty stem would give an empty name, which is skipped. Names
        // are compared folded, because two spellings of one name would replace each other in the
        // set and upset the expected size.
        if (!name.empty() && seen.insert(folded(name)).second) names.push_back(name);
    }
    // A fixed arithmetic shuffle, so a failing run can be repeated exactly. Being made of swaps
    // alone, it can neither lose nor repeat a name, whatever the number of names.
    for (size_t i = 0; i < names.size(); ++i) std::swap(names[i], names[(i * 7919 + 13) % names.size()]);
    return names;
}

// Small sets and sets of hundreds, whose names share a prefix or not: the
// sort leaves them in the order of their folded bytes with every entry's
// metadata along, and every name (in any case) is found at its new place,
// before and after the next entries arrive.
TEST(MacroSetTest, SortOrdersLargeSetsByFoldedBytesAndFindsEveryName) {
    struct Case {
        const char* prefix;
        int count;
        const char* odd_name;  // one name outside the prefix, or null
    };
    // The odd names break a shared prefix in different places: HOSTNAME at the first character,
    // "A" by being shorter than MASTER., and "abcdefghijklmnoQ" only at the sixteenth character. A
    // sort that skips a common prefix has to notice each of them.
    const Case cases[] = {
        {"Setting_", 40, nullptr}, {"Setting_", 700, nullptr}, {"Setting_", 700, "HOSTNAME"},
        {"", 1500, nullptr},       {"MASTER.", 300, "A"},      {"abcdefghijklmnop", 500, "abcdefghijklmnoQ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " x" + std::to_string(c.count));
        std::vector<std::string> names = scrambled_names(c.prefix, c.count);
        if (c.odd_name != nullptr) names.insert(names.begin() + names.size() / 2, c.odd_name);
        // Names each eight characters longer than the last, one ending
        // where the next goes on, and one beside each that differs only in
        // its last character.
        for (int k = 0; k < 90; ++k) {
            const std::string stem = std::string(c.prefix) + "Chain" + std::string(8 * static_cast<size_t>(k), 'x');
            names.insert(names.begin() + (k * 37) % names.size(), stem);
            names.insert(names.begin() + (k * 53) % names.size(), stem.substr(0, stem.size() - 1) + "Y");
        }
        DefaultedSet s;
        MacroSource src{};
        macro_add_source("f", s.set, src);
        for (size_t i = 0; i < names.size(); ++i) {
            // The line records the index in names, so that after the sort each entry's metadata
            // can be traced back to the name it came with.
            src.line = static_cast<int>(i);
            s.put(names[i].c_str(), names[i].c_str(), src);
        }
        // Equal counts show that no two names fold to the same key. The expected order below
        // relies on that, as it leaves no ties to break.
        ASSERT_EQ(s.set.size, static_cast<int>(names.size()));
        std::vector<size_t> order(names.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Builds the expected order independently, by sorting indices and leaving names alone, so
        // order[i] is the original index of the entry due in slot i. A name that is the beginning
        // of another comes first, and the casts keep bytes above ASCII after the letters.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const std::string fa = folded(names[a]), fb = folded(names[b]);
            return std::lexicographical_compare(fa.begin(), fa.end(), fb.begin(), fb.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
        });

        EXPECT_EQ(macro_set_sort(s.set), static_cast<int>(names.size()));
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string& name = names[order[i]];
            ASSERT_STREQ(s.set.table[i].key, name.c_str()) << i;
            EXPECT_STREQ(s.set.table[i].raw_value, name.c_str());
            EXPECT_EQ(s.set.metat[i].position, static_cast<int>(i));
            EXPECT_EQ(s.set.metat[i].source_line, static_cast<int>(order[i])) << name;
            // Searching by the lower-case form and comparing addresses shows both that case does
            // not matter and that the very slot was found, not merely an equal text.
            EXPECT_EQ(find_macro_item(folded(name).c_str(), nullptr, s.set), &s.set.table[i]) << name;
        }

        // The new name goes into the first slot behind the sorted part, while the put after it
        // hits an existing key and changes slot 1 in place. The size therefore grows by one, not
        // two.
        s.put("Late_Arrival", "1", src);
        s.put(names[order[1]].c_str(), "replaced", src);
        EXPECT_EQ(s.set.size, static_cast<int>(names.size()) + 1);
        EXPECT_EQ(find_macro_item("LATE_ARRIVAL", nullptr, s.set), &s.set.table[names.size()]);
        EXPECT_EQ(find_macro_item(names[order[1]].c_str(), nullptr, s.set), &s.set.table[1]);
        EXPECT_STREQ(s.set.table[1].raw_value, "replaced");
        EXPECT_EQ(find_macro_item("Never_Put", nullptr, s.set), nullptr);
    }
}

TEST(MacroSetTest, TablesGrowByDoublingAndKeepEveryEntry) {
    DefaultedSet s;
    std::vector<int> sizes;
    for (int i = 0; i < 1000; ++i) {
        std::string name = "K" + std::to_string(i);
        s.put(name.c_str(), std::to_string(i * 3).c_str());
        // Notes the capacity only when it changes, which gives the steps of growth. A thousand
        // entries end at 1024, the first doubling from 32 that holds them.
        if (sizes.empty() || sizes.back() != s.set.allocation_size) sizes.push_back(s.set.allocation_size);
    }
    EXPECT_EQ(sizes, (std::vector<int>{32, 64, 128, 256, 512, 1024}));
    // Byte order differs from number order here: K10 sorts before K2. The loop therefore looks up
    // each name instead of assuming that K followed by i is in slot i.
    macro_set_sort(s.set);
    for (int i = 0; i < 1000; ++i) {
        std::string name = "k" + std::to_string(i);
        MacroItem* item = find_macro_item(name.c_str(), nullptr, s.set);
        ASSERT_NE(item, nullptr) << name;
        EXPECT_EQ(item->raw_value, std::to_string(i * 3));
        EXPECT_EQ(s.set.metat[item - s.set.table].position, item - s.set.table);
    }
}

// A configuration of thousands of settings: the unsorted tail keeps the
// order the entries came in, a replaced entry keeps its place, every name
// is found whatever its case or however a prefix splits it, and an entry
// taken out by hand (as a caller that edits the table does) is gone while
// the others are found at their new places.
TEST(MacroSetTest, AThousandsLongTailKeepsItsOrderAndFindsEveryName) {
    DefaultedSet s;
    const int count = 5000;
    // Every third name is qualified: 0 gives MASTER.Setting_0 and 1 gives Setting_1. The loops
    // below use i % 3 to know which form to expect.
    auto name_of = [](int i) { return (i % 3 == 0 ? "MASTER.Setting_" : "Setting_") + std::to_string(i); };
    for (int i = 0; i < count; ++i) {
        s.put(name_of(i).c_str(), std::to_string(i).c_str());
        // At i = 999 this rewrites entry 499, at 1999 entry 999, and so on up to entry 2499. The
        // size must not change, and the replaced entries must keep their slots.
        if (i % 1000 == 999) s.put(name_of(i / 2).c_str(), "replaced");
    }
    ASSERT_EQ(s.set.size, count);
    // With nothing sorted, each lookup below has to be answered from the tail alone.
    ASSERT_EQ(s.set.sorted, 0);
    for (int i = 0; i < count; ++i) {
        const std::string name = name_of(i);
        ASSERT_STREQ(s.set.table[i].key, name.c_str());
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        MacroItem* item = find_macro_item(upper.c_str(), nullptr, s.set);
        ASSERT_EQ(item, &s.set.table[i]) << upper;
        if (i % 3 == 0) {
            // Adding 7 skips "MASTER.", so the same key is asked for as a prefix and a name. The
            // bare name on the next line must find nothing, because the entry exists only in its
            // qualified form.
            EXPECT_EQ(find_macro_item(upper.c_str() + 7, "master", s.set), item);
            EXPECT_EQ(find_macro_item(("setting_" + std::to_string(i)).c_str(), nullptr, s.set), nullptr);
        }
        // The same entries as picked by the i / 2 replacements above: 499, 999, 1499, 1999 and
        // 2499. The bound at half of count leaves out 2999 and later, which have the right
        // remainder but were not rewritten.
        const bool replaced = i % 500 == 499 && i < count / 2;
        EXPECT_EQ(std::string(item->raw_value), replaced ? "replaced" : std::to_string(i)) << name;
    }
    EXPECT_EQ(find_macro_item("Setting_5000", nullptr, s.set), nullptr);
    // Setting_1 is stored without a prefix, so asking for it under MASTER fails. Falling back from
    // a qualified name to the plain one is the work of macro_lookup, not of find_macro_item.
    EXPECT_EQ(find_macro_item("Setting_1", "MASTER", s.set), nullptr);

    const int gone = 1234;
    // Closes the gap by shifting table rows directly, with no call that tells the set about it.
    // Lookups must cope with entries that have moved since they were inserted. The metadata is not
    // shifted along, so the checks that follow look only at keys and values.
    for (int i = gone + 1; i < s.set.size; ++i) s.set.table[i - 1] = s.set.table[i];
    --s.set.size;
    EXPECT_EQ(find_macro_item(name_of(gone).c_str(), nullptr, s.set), nullptr);
    // Both ends and both neighbours of the gap: entry 1233 stays in its slot, 1235 is now in slot
    // 1234 and 4999 in slot 4998.
    for (int i : {0, gone - 1, gone + 1, count - 1}) {
        EXPECT_EQ(find_macro_item(name_of(i).c_str(), nullptr, s.set), &s.set.table[i < gone ? i : i - 1]) << i;
    }
    s.put(name_of(gone).c_str(), "back");
    ASSERT_EQ(s.set.size, count);
    EXPECT_STREQ(find_macro_item(name_of(gone).c_str(), nullptr, s.set)->raw_value, "back");
    EXPECT_EQ(macro_set_sort(s.set), count);
    EXPECT_STREQ(find_macro_item(name_of(gone).c_str(), nullptr, s.set)->raw_value, "back");
    EXPECT_STREQ(find_macro_item("setting_4999", nullptr, s.set)->raw_value, "4999");
}

// A set emptied and read again, with fewer names, then more than before,
// sorted or not: only the names of the present reading are found, each at
// its place.
TEST(MacroSetTest, ASetReadAgainFindsOnlyItsNewNames) {
    struct Reading {
        const char* stem;
        int count;
        bool sort;
        // Selects how the set is emptied before this reading: macro_set_clear_for_reading when
        // true, macro_set_clear when false. Both must leave no old name behind.
        bool keep_largest_hunk;
    };
    // The order matters, because one set lives through all the rows: 3000 names, then only 40,
    // then 5000, then 700 that reuse the first stem, then 33. Remains of a larger reading would
    // show up in the smaller one after it.
    const Reading readings[] = {
        {"First_", 3000, true, true}, {"Second_", 40, false, true}, {"Third_", 5000, false, false},
        {"First_", 700, true, true},  {"Fifth_", 33, true, false},
    };
    DefaultedSet s;
    const Reading* previous = nullptr;
    for (const Reading& r : readings) {
        SCOPED_TRACE(std::string(r.stem) + std::to_string(r.count));
        if (r.keep_largest_hunk) {
            macro_set_clear_for_reading(s.set);
        } else {
            macro_set_clear(s.set);
        }
        for (int i = 0; i < r.count; ++i) s.put((r.stem + std::to_string(i)).c_str(), std::to_string(i).c_str());
        if (r.sort) macro_set_sort(s.set);
        ASSERT_EQ(s.set.size, r.count);
        for (int i = 0; i < r.count; ++i) {
            const std::string name = r.stem + std::to_string(i);
            MacroItem* item = find_macro_item(name.c_str(), nullptr, s.set);
            ASSERT_NE(item, nullptr) << name;
            EXPECT_STREQ(item->key, name.c_str());
            EXPECT_EQ(std::string(item->raw_value), std::to_string(i));
        }
        // Names from a previous reading with the same stem could rightly be present again, so they
        // are not checked for absence. No two neighbouring rows share a stem now; the guard keeps
        // that true for rows added later.
        if (previous != nullptr && std::strcmp(previous->stem, r.stem) != 0) {
            for (int i : {0, previous->count / 2, previous->count - 1}) {
                const std::string gone = previous->stem + std::to_string(i);
                EXPECT_EQ(find_macro_item(gone.c_str(), nullptr, s.set), nullptr) << gone;
            }
        }
        previous = &r;
    }
}

TEST(MacroSetTest, MetadataArrayAppearsWhenProvenanceIsAskedForLater) {
    DefaultedSet s(0);
    s.put("A", "1");
    s.put("B", "2");
    EXPECT_EQ(s.set.metat, nullptr);
    // Without a metadata array there is nothing to count in, and -1 says so even though A is
    // stored. Zero is kept for an entry that is counted and has not been used.
    EXPECT_EQ(macro_use_count("A", s.set), -1);
    s.set.options |= MACRO_SET_KEEP_META;
    // Turning the option on does not build the array by itself; the reserve call does. The entries
    // already there get their slot as position and -2 as line, since their real source was not
    // recorded.
    macro_set_reserve(s.set, 4);
    ASSERT_NE(s.set.metat, nullptr);
    EXPECT_EQ(s.set.metat[1].position, 1);
    EXPECT_EQ(s.set.metat[1].source_line, -2);
    EXPECT_EQ(macro_use_count("A", s.set), 0);
    s.put("C", "3");
    EXPECT_EQ(s.set.metat[2].position, 2);
}

// One winner per row; the set, the global configuration and the record are
// built afresh for each row.
TEST(MacroSetTest, LookupOrder) {
    struct Entry {
        const char* name;
        const char* value;
    };
    struct Case {
        const char* what;
        const char* name;
        const char* local_name;
        const char* subsys;
        // Shuts out the program override rows as well as the main default, so a plain entry can
        // win that would otherwise lose to an override.
        bool without_default;
        // Allows the global configuration as the last resort, after the set, the defaults and the
        // record have given no answer.
        bool also_in_config;
        std::vector<Entry> entries;
        std::vector<Entry> global;
        const char* expected;
    };
    const char* kName = "PID_SNAPSHOT_INTERVAL";
    const std::vector<Entry> all = {{"L1.PID_SNAPSHOT_INTERVAL", "local"},
                                    {"MASTER.PID_SNAPSHOT_INTERVAL", "program"},
                                    {"PID_SNAPSHOT_INTERVAL", "plain"}};
    // The rows run roughly from the strongest source to the weakest. With local name MASTER and
    // program TOOL, MASTER's override row of 60 beats even the entry TOOL.PID_SNAPSHOT_INTERVAL,
    // so everything for the local name is tried before the program name. A program's override row
    // also beats a plain entry, while the main default of 15 comes only after it.
    const std::vector<Case> cases = {
        {"local prefix", kName, "L1", "MASTER", false, false, all, {}, "local"},
        {"local name's override row",
         kName,
         "MASTER",
         "TOOL",
         false,
         false,
         {{"TOOL.PID_SNAPSHOT_INTERVAL", "program"}, {"PID_SNAPSHOT_INTERVAL", "plain"}},
         {},
         "60"},
        {"program prefix", kName, "L1", "MASTER", false, false, {all[1], all[2]}, {}, "program"},
        {"program's override row", kName, "L1", "MASTER", false, false, {all[2]}, {}, "60"},
        {"override rows skipped without defaults", kName, "L1", "MASTER", true, false, {all[2]}, {}, "plain"},
        {"plain name", kName, "L1", "COLLECTOR", false, false, {all[2]}, {}, "plain"},
        {"compiled default", kName, "L1", "COLLECTOR", false, false, {}, {}, "15"},
        {"no default when told so", kName, nullptr, "COLLECTOR", true, false, {}, {}, nullptr},
        {"record prefix, string", "REC.Owner", nullptr, "MASTER", false, false, {}, {}, "alice"},
        {"record prefix, expression", "rec.Memory", nullptr, "MASTER", false, false, {}, {}, "2048 * 2"},
        {"record prefix loses to an entry",
         "REC.Owner",
         nullptr,
         nullptr,
         false,
         false,
         {{"REC.Owner", "entry"}},
         {},
         "entry"},
        {"record misses", "REC.Missing", nullptr, nullptr, false, true, {}, {{"REC.Missing", "global"}}, "global"},
        {"also in configuration", "ONLY_GLOBAL", nullptr, nullptr, false, true, {}, {{"ONLY_GLOBAL", "g"}}, "g"},
        {"global empty counts as absent",
         "ONLY_GLOBAL",
         nullptr,
         nullptr,
         false,
         true,
         {},
         {{"ONLY_GLOBAL", ""}},
         nullptr},
        {"global not asked", "ONLY_GLOBAL", nullptr, nullptr, false, false, {}, {{"ONLY_GLOBAL", "g"}}, nullptr},
        {"unknown", "NO_SUCH_NAME_ANYWHERE", "L1", "MASTER", false, true, {}, {}, nullptr},
    };

    compat_lodax::Lodax record;
    ASSERT_TRUE(record.InsertAttrText("Owner = \"alice\""));
    // The attribute is an expression, and the lookup gives back its text, "2048 * 2", not the
    // number 4096. A string attribute such as Owner comes back without its quotes.
    ASSERT_TRUE(record.InsertAttrText("Memory = 2048 * 2"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The global configuration outlives a row and a test, so it is emptied before each row and
        // once more after the loop. Otherwise a global entry from one row could answer in the
        // next.
        config_macro_set_clear();
        for (const Entry& e : c.global) {
            MacroEvalContext any{};
            macro_insert(e.name, e.value, config_macro_set(), kEnvironmentMacroSource, any);
        }
        DefaultedSet s;
        for (const Entry& e : c.entries) s.put(e.name, e.value);
        MacroEvalContext ctx{};
        ctx.local_name = c.local_name;
        ctx.subsys = c.subsys;
        ctx.without_default = c.without_default;
        ctx.also_in_config = c.also_in_config;
        ctx.is_context_ex = 1;
        // The prefix matches in any case, as the rec.Memory row shows, and the rest of the name is
        // the attribute looked up in the record.
        ctx.ad_prefix = "REC.";
        ctx.ad = &record;
        EXPECT_EQ(text_or_null(macro_lookup(c.name, s.set, ctx)), text_or_null(c.expected));
    }
    config_macro_set_clear();
}

TEST(MacroSetTest, LookupsCountUsesOnEntriesAndDefaultRows) {
    DefaultedSet s;
    s.put("MAX_TIME_SKIP", "5");
    MacroEvalContext ctx{};
    ctx.subsys = "MASTER";
    // Bit 1 of the mask raises the use count and bit 2 the reference count. Over 1, 2, 3 and 0
    // each bit is set twice, so each counter ends at 2 and the round with 0 leaves no trace.
    for (int mask : {1, 2, 3, 0}) {
        ctx.use_mask = static_cast<uint8_t>(mask);
        macro_lookup("MAX_TIME_SKIP", s.set, ctx);
        macro_lookup("PID_SNAPSHOT_INTERVAL", s.set, ctx);  // MASTER's override row
        macro_lookup("SPOOL", s.set, ctx);                  // main default
    }
    EXPECT_EQ(macro_use_count("max_time_skip", s.set), 2);
    EXPECT_EQ(macro_ref_count("MAX_TIME_SKIP", s.set), 2);
    for (const char* name : {"PID_SNAPSHOT_INTERVAL", "SPOOL"}) {
        // The PID_SNAPSHOT_INTERVAL lookups were answered by MASTER's override row, yet they are
        // counted on the row of the plain name. Override rows have no counters of their own here.
        const MacroDefaultCounters& c = s.counters[default_row(name)];
        EXPECT_EQ(c.use_count, 2) << name;
        EXPECT_EQ(c.ref_count, 2) << name;
    }

    // Returns the new count, so the earlier 2 becomes 3. For a name that has only a compiled
    // default it returns -1.
    EXPECT_EQ(macro_increment_use("MAX_TIME_SKIP", s.set), 3);
    EXPECT_EQ(macro_increment_use("SPOOL", s.set), -1) << "defaults are not entries";
    EXPECT_EQ(macro_use_count("NOPE", s.set), -1);
    EXPECT_EQ(macro_ref_count("NOPE", s.set), -1);
    macro_clear_usage("MAX_TIME_SKIP", s.set);
    EXPECT_EQ(macro_use_count("MAX_TIME_SKIP", s.set), 0);
    EXPECT_EQ(macro_ref_count("MAX_TIME_SKIP", s.set), 0);

    EXPECT_EQ(find_macro_default("MASTER.PID_SNAPSHOT_INTERVAL", s.set, 1)->def->text, std::string("60"));
    EXPECT_EQ(find_macro_default("FOO.PID_SNAPSHOT_INTERVAL", s.set, 1), nullptr);
    EXPECT_EQ(find_macro_subsys_default("PID_SNAPSHOT_INTERVAL", "master", s.set, 1)->def->text, std::string("60"));
    EXPECT_EQ(find_macro_subsys_default("PID_SNAPSHOT_INTERVAL", "COLLECTOR", s.set, 1), nullptr);
    // The count stood at 2 after the lookups. The two successful searches with mask 1 just above
    // add one each, and the two that found nothing add none.
    EXPECT_EQ(s.counters[default_row("PID_SNAPSHOT_INTERVAL")].use_count, 4);
}

// Collects the walk as key=value texts in order and, on request, whether each came from the
// defaults side, at the same index in at_default.
std::vector<std::string> walk(MacroSet& set, unsigned options, std::vector<bool>* at_default = nullptr) {
    std::vector<std::string> keys;
    MacroSetIterator it(set, options);
    // The iterator stands on the first item as soon as it is built, so it is tested for its end
    // before it is read. An empty walk would otherwise read an item that is not there.
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        keys.push_back(std::string(macro_iter_key(it)) + "=" + text_or_null(macro_iter_value(it)));
        if (at_default) at_default->push_back(it.at_default);
    }
    EXPECT_TRUE(macro_iter_done(it));
    return keys;
}

TEST(MacroSetTest, IterationMergesEntriesWithDefaults) {
    DefaultedSet s;
    s.put("ABORT_ON_EXCEPTION", "true");
    s.put("AAA_FIRST", "1");
    s.put("zzz_last", "2");
    // The merge steps through two ordered lists side by side, so the set's entries have to be
    // sorted before the walk.
    macro_set_sort(s.set);

    std::vector<bool> sides;
    std::vector<std::string> merged = walk(s.set, 0, &sides);
    // Three entries were put in, but ABORT_ON_EXCEPTION hides the default of the same name. That
    // leaves only two more items than there are defaults.
    ASSERT_EQ(merged.size(), static_cast<size_t>(kParamDefaultCount) + 2);
    EXPECT_EQ(merged[0], "AAA_FIRST=1");
    EXPECT_EQ(merged[1], "ABORT_ON_EXCEPTION=true");
    EXPECT_FALSE(sides[1]);
    EXPECT_EQ(merged[2],
              std::string(kParamDefaultRows[1].key) + "=" + text_or_null(default_text(kParamDefaultRows[1].key)));
    EXPECT_EQ(merged.back(), "zzz_last=2");
    for (size_t i = 1; i < merged.size(); ++i) {
        // Cuts each text at its first '=', leaving the key. The strict comparison proves both the
        // order and that no key comes twice.
        std::string a = merged[i - 1].substr(0, merged[i - 1].find('='));
        std::string b = merged[i].substr(0, merged[i].find('='));
        EXPECT_LT(param_compare_names(a.c_str(), b.c_str()), 0) << a << " before " << b;
    }

    std::vector<std::string> twice = walk(s.set, MACRO_ITER_DUPLICATES);
    // With duplicates asked for, the one hidden default reappears straight after the entry that
    // hides it, which accounts for the single extra item.
    ASSERT_EQ(twice.size(), merged.size() + 1);
    EXPECT_EQ(twice[1], "ABORT_ON_EXCEPTION=true");
    EXPECT_EQ(twice[2], "ABORT_ON_EXCEPTION=false");

    EXPECT_EQ(walk(s.set, MACRO_ITER_NO_DEFAULTS),
              (std::vector<std::string>{"AAA_FIRST=1", "ABORT_ON_EXCEPTION=true", "zzz_last=2"}));
}

TEST(MacroSetTest, IteratingAnEmptySetWalksTheDefaultsOnly) {
    DefaultedSet s;
    MacroSource src{};
    // Registering any source also seeds the built-in source names. The check for "<Default>"
    // further down needs them, because the text is looked up in the set's list.
    macro_add_source("seed", s.set, src);
    std::vector<std::string> keys = walk(s.set, 0);
    ASSERT_EQ(keys.size(), static_cast<size_t>(kParamDefaultCount));
    EXPECT_EQ(keys.front().substr(0, keys.front().find('=')), kParamDefaultRows[0].key);

    s.counters[0].use_count = 3;
    s.counters[0].ref_count = 4;
    MacroSetIterator it(s.set, 0);
    ASSERT_FALSE(macro_iter_done(it));
    // For a default there is no stored metadata, so the iterator presents a record with the row's
    // index, its flags and the current counters.
    const MacroMeta* m = macro_iter_meta(it);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->default_index, 0);
    EXPECT_EQ(m->flags, MACRO_META_INTERNAL | MACRO_META_FROM_DEFAULTS);
    EXPECT_EQ(m->use_count, 3);
    EXPECT_EQ(m->ref_count, 4);
    // The sum of both counters, 3 uses and 4 references.
    EXPECT_EQ(macro_iter_use_count(it), 7);
    MyString origin;
    EXPECT_STREQ(m->getSource(origin, &s.set), "<Default>");

    // Without defaults, or with none in the table, nothing is walked.
    MacroSet bare;
    EXPECT_TRUE(walk(bare, 0).empty());
    MacroDefaults none;
    bare.defaults = &none;
    EXPECT_TRUE(walk(bare, 0).empty());
}

TEST(MacroSetTest, IterationMetadataOfEntries) {
    DefaultedSet s;
    MacroSource src{};
    macro_add_source("conf/a.cfg", s.set, src);
    src.line = 12;
    s.put("MY_KEY", "v", src);
    macro_set_sort(s.set);
    MacroEvalContext ctx{};
    // Mask 3 raises both counters with one lookup, which is why the iterator reports 2 below.
    ctx.use_mask = 3;
    macro_lookup("MY_KEY", s.set, ctx);
    MacroSetIterator it(s.set, MACRO_ITER_NO_DEFAULTS);
    ASSERT_FALSE(macro_iter_done(it));
    // For an entry the iterator hands out the set's own metadata record, not a copy, so the
    // addresses agree.
    EXPECT_EQ(macro_iter_meta(it), &s.set.metat[0]);
    EXPECT_EQ(macro_iter_use_count(it), 2);
    EXPECT_FALSE(macro_iter_next(it));

    DefaultedSet plain(0);
    plain.put("MY_KEY", "v");
    MacroSetIterator bare(plain.set, MACRO_ITER_NO_DEFAULTS);
    ASSERT_FALSE(macro_iter_done(bare));
    EXPECT_EQ(macro_iter_meta(bare), nullptr);
    EXPECT_EQ(macro_iter_use_count(bare), -1);
}

TEST(MacroSetTest, SourcesAndOriginTexts) {
    DefaultedSet s;
    MacroSource src{};
    macro_add_source("conf/a.cfg", s.set, src);
    // The four built-in names take ids 0 to 3, so the first file gets 4 and the list then holds
    // five names.
    EXPECT_EQ(src.id, 4);
    EXPECT_EQ(src.knob_id, -1);
    EXPECT_EQ(src.knob_offset, -2);
    ASSERT_EQ(s.set.sources.size(), 5u);
    // The position in this list is the source id, so the order must match the constants used
    // elsewhere, such as 2 for the environment.
    const char* pseudo[] = {"<Detected>", "<Default>", "<Environment>", "<Over>"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(s.set.sources[i], pseudo[i]);
    MacroSource second{};
    macro_add_source("conf/b.cfg", s.set, second);
    EXPECT_EQ(second.id, 5);

    const int execute = metaknob_flat_index("ROLE", "Execute");
    ASSERT_GE(execute, 0);
    struct Case {
        int16_t source_id, source_line, knob_id, knob_offset;
        const char* text;
    };
    const Case cases[] = {
        {4, 12, -1, -2, "conf/a.cfg, line 12"},
        {4, 0, -1, -2, "conf/a.cfg, line 0"},
        {5, 3, static_cast<int16_t>(execute), 1, "conf/b.cfg, line 3, use ROLE:Execute+1"},
        {5, -2, static_cast<int16_t>(execute), 1, "conf/b.cfg"},
        {0, -2, -1, -2, "<Detected>"},
        {2, -2, -1, -2, "<Environment>"},
        {9, 4, -1, -2, ", line 4"},
        {4, 7, 500, 1, "conf/a.cfg, line 7"},
    };
    for (const Case& c : cases) {
        MacroMeta m{};
        m.source_id = c.source_id;
        m.source_line = c.source_line;
        m.knob_id = c.knob_id;
        m.knob_offset = c.knob_offset;
        // The old content shows the difference between the two calls: getSource replaces what the
        // string held, appendSource adds to it.
        MyString text("stale");
        EXPECT_STREQ(m.getSource(text, &s.set), c.text);
        MyString appended("at ");
        EXPECT_EQ(std::string(m.appendSource(appended, &s.set)), std::string("at ") + c.text);
    }
}

TEST(MacroSetTest, StatisticsCountTablesPoolAndUse) {
    DefaultedSet s;
    MacroSource src{};
    macro_add_source("f.cfg", s.set, src);
    s.put("A_KEY", "one", src);
    s.put("B_KEY", "two", src);
    macro_set_sort(s.set);
    MacroEvalContext ctx{};
    ctx.use_mask = 1;
    macro_lookup("A_KEY", s.set, ctx);
    macro_lookup("A_KEY", s.set, ctx);
    macro_lookup("SPOOL", s.set, ctx);
    ctx.use_mask = 2;
    macro_lookup("B_KEY", s.set, ctx);

    MacroSetStats st;
    // The return value equals used plus referenced, here 2 + 1. An entry looked up twice, like
    // A_KEY, counts once.
    EXPECT_EQ(macro_set_stats(s.set, st), 3);
    EXPECT_EQ(st.entries, 2);
    EXPECT_EQ(st.sorted, 2);
    EXPECT_EQ(st.sources, 5);
    // Five source pointers at 8 bytes and two entries at 36 bytes make 112. The 36 are 16 for the
    // table item and 20 for its metadata, so the numbers hold for 8-byte pointers and change with
    // the layout of either struct.
    EXPECT_EQ(st.table_bytes, 8 * 5 + 2 * 36);
    int hunks = 0, pool_free = 0;
    EXPECT_EQ(st.pool_bytes, s.set.pool.usage(hunks, pool_free));
    // Free space is what is left in the pool plus the unused table slots, each at the full 36
    // bytes.
    EXPECT_EQ(st.free_bytes, pool_free + (s.set.allocation_size - 2) * 36);
    EXPECT_EQ(st.used, 2);        // A_KEY and the SPOOL row
    EXPECT_EQ(st.referenced, 1);  // B_KEY

    DefaultedSet plain(0);
    plain.put("A_KEY", "one");
    EXPECT_EQ(macro_set_stats(plain.set, st), -1);
    EXPECT_EQ(st.used, -1);
    EXPECT_EQ(st.referenced, -1);
    // One 16-byte item and nothing for sources: an insertion from the environment does not
    // register a source name by itself.
    EXPECT_EQ(st.table_bytes, 16);
    plain.set.pool.usage(hunks, pool_free);
    EXPECT_EQ(st.free_bytes, pool_free + (plain.set.allocation_size - 1) * 16);
}

TEST(MacroSetTest, ParamNameValidity) {
    struct Case {
        const char* name;
        bool valid;
    };
    // Letters, digits, underscore, dot and slash are accepted, and an underscore alone is enough.
    // Blanks, tabs, other punctuation and bytes above ASCII make a name invalid, as does a null or
    // empty one.
    const Case cases[] = {
        {nullptr, false}, {"", false},       {"LOG", true},   {"Master.LOG_2", true}, {"a/b.c_D9", true},
        {"A B", false},   {"A-B", false},    {"$(X)", false}, {"A:B", false},         {"\xc3\xa9t\xc3\xa9", false},
        {"_", true},      {"name\t", false}, {"A=B", false},
    };
    for (const Case& c : cases) EXPECT_EQ(param_name_is_valid(c.name), c.valid) << text_or_null(c.name);
}

TEST(MacroSetTest, ConfigQueryNames) {
    struct Case {
        const char* text;
        const char* name;  // null: no lookup key
    };
    // A "use" statement turns into "$CATEGORY.Knob" when it names exactly one known knob; stray
    // commas are ignored, and the category keeps its typed case. Any other text needs an '=' and
    // gives the trimmed name before the first one. "useless = 1" shows that the keyword must stand
    // as a word of its own.
    const Case cases[] = {
        {"use ROLE : Execute", "$ROLE.Execute"},
        {"  USE role:Execute", "$role.Execute"},
        {"use ROLE : Execute, Submit", nullptr},
        {"use ROLE : Execute Submit", nullptr},
        {"use ROLE : ,Execute, ", "$ROLE.Execute"},
        {"use ROLE : NoSuchKnob", nullptr},
        {"use ROLE Execute", nullptr},
        {"use ROLE :", nullptr},
        {"FOO = bar", "FOO"},
        {"  FOO\t = bar = baz", "FOO"},
        {"FOO", nullptr},
        {"useless = 1", "useless"},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        char* got = normalize_config_query_name(c.text);
        EXPECT_EQ(text_or_null(got), text_or_null(c.name)) << "[" << text_or_null(c.text) << "]";
        // The result is heap memory owned by the caller. It may be null here, which free accepts.
        std::free(got);
    }
}

TEST(MacroSetTest, ErrorsGoToTheSetsStackOrStandardError) {
    DefaultedSet s;
    ErrorStack errors;
    // The set only points to this stack, so the pointer has to be reset or the stack has to
    // outlive the set's use of it.
    s.set.errors = &errors;
    macro_set_error(s.set, -1, "bad reference in %s", "X");
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_STREQ(errors.subsystemAt(0), "Config");
    EXPECT_EQ(errors.codeAt(0), -1);
    EXPECT_STREQ(errors.messageAt(0), "bad reference in X");
    s.set.options |= MACRO_SET_SUBMIT;
    macro_set_error(s.set, 2, "submit %d", 7);
    // Index 0 is the newest message, so the second error takes the place where the first was read.
    // The submit option alone changes the subsystem name.
    EXPECT_STREQ(errors.subsystemAt(0), "Submit");
    EXPECT_STREQ(errors.messageAt(0), "submit 7");
    EXPECT_STREQ(macro_set_error_subsys(s.set), "Submit");

    s.set.errors = nullptr;
    ::testing::internal::CaptureStderr();
    // Without a stack the formatted text goes to standard error exactly as given, so the line end
    // has to be part of the format.
    macro_set_error(s.set, 1, "to the terminal: %s\n", "Y");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the terminal: Y\n");
}

TEST(MacroSetTest, TheGlobalConfiguration) {
    MacroSet& global = config_macro_set();
    EXPECT_EQ(&global, &config_macro_set());
    EXPECT_GE(global.allocation_size, 512);
    // Metadata is not among the options, so entries here carry no counters. The compiled defaults
    // do have them, which is why the usage checks below use SPOOL.
    EXPECT_EQ(global.options, MACRO_SET_PRAGMAS | MACRO_SET_WARN_COLON);
    ASSERT_NE(global.defaults, nullptr);
    EXPECT_EQ(global.defaults->size, kParamDefaultCount);
    ASSERT_NE(global.defaults->metat, nullptr);

    MacroSource src{};
    macro_add_source("global.cfg", global, src);
    MacroEvalContext ctx{};
    ctx.use_mask = 3;
    macro_insert("SOME_SETTING", "x", global, src, ctx);
    macro_lookup("SPOOL", global, ctx);
    // An exact 1 relies on the counters having been at zero, so tests that read the global set
    // have to clear it when they finish.
    EXPECT_EQ(global.defaults->metat[default_row("SPOOL")].use_count, 1);

    // Clearing empties the set in place: the reference taken at the top stays usable and the
    // defaults stay attached, but their counters go back to zero and the pool gives up its hunks.
    config_macro_set_clear();
    EXPECT_EQ(global.size, 0);
    EXPECT_EQ(global.sorted, 0);
    EXPECT_TRUE(global.sources.empty());
    EXPECT_EQ(global.pool.cMaxHunks, 0);
    EXPECT_EQ(global.defaults->metat[default_row("SPOOL")].use_count, 0);
    EXPECT_EQ(find_macro_item("SOME_SETTING", nullptr, global), nullptr);
    macro_add_source("again.cfg", global, src);
    EXPECT_EQ(src.id, 4) << "the pseudo sources are seeded again";
    config_macro_set_clear();
}

TEST(MacroSetTest, TheUtilitiesLookupsReadTheGlobalConfiguration) {
    // Puts the program name back to TOOL, which the TOOL.SOME_PATH entry below depends on.
    reset_mySubSystem();
    param_table_clear();
    MacroSet& global = config_macro_set();

    // A value equal to its compiled default is not stored; the default
    // answers, and a different value is stored and read back.
    param_table_set("MAX_TIME_SKIP", "1200");
    EXPECT_EQ(find_macro_item("MAX_TIME_SKIP", nullptr, global), nullptr);
    EXPECT_EQ(param_get_int("MAX_TIME_SKIP", 5), 1200);
    param_table_set("MAX_TIME_SKIP", "30");
    EXPECT_NE(find_macro_item("MAX_TIME_SKIP", nullptr, global), nullptr);
    EXPECT_EQ(param_get_int("MAX_TIME_SKIP", 5), 30);

    // Entries put in by the configuration's own operations are seen.
    MacroEvalContext ctx;
    init_macro_eval_context(ctx);
    macro_insert("TOOL.SOME_PATH", "/from/set", global, kEnvironmentMacroSource, ctx);
    // The bare name finds the TOOL. entry through the program name. The returned string is a heap
    // copy for the caller to free.
    char* value = param_get_string("SOME_PATH");
    EXPECT_STREQ(value, "/from/set");
    std::free(value);

    // Compiled defaults answer, expanded.
    param_table_set("LOCAL_DIR", "/var/lib/here");
    // The default for SPOOL refers to LOCAL_DIR, so the answer follows the value set on the line
    // before instead of being fixed text.
    value = param_get_string("SPOOL");
    EXPECT_STREQ(value, "/var/lib/here/spool");
    std::free(value);

    // Unsetting gives the key back to its compiled default; unsetting an
    // unknown key stores nothing.
    param_table_set("MAX_TIME_SKIP", nullptr);
    EXPECT_EQ(param_get_int("MAX_TIME_SKIP", 5), 1200);
    // Taken just before the unset, so the comparison catches an entry added for the unknown key.
    const int size = global.size;
    param_table_set("NEVER_SET_ANYWHERE", nullptr);
    EXPECT_EQ(global.size, size);
    EXPECT_EQ(find_macro_item("NEVER_SET_ANYWHERE", nullptr, global), nullptr);
    // The option must be off again after these operations. Left on, it would make later values
    // that equal their defaults be stored.
    EXPECT_EQ(global.options & MACRO_SET_STORE_DEFAULTS, 0u);

    param_table_clear();
    EXPECT_EQ(global.size, 0);
}

TEST(MacroSetTest, DefaultContextFollowsTheProgramIdentity) {
    reset_mySubSystem();
    MacroEvalContext ctx;
    // Fills the context with a non-zero pattern first, so a field that init_macro_eval_context
    // forgot to set would show up in the checks below.
    std::memset(&ctx, 0x5a, sizeof(ctx));
    init_macro_eval_context(ctx);
    EXPECT_STREQ(ctx.subsys, "TOOL");
    EXPECT_EQ(ctx.local_name, nullptr);
    EXPECT_EQ(ctx.use_mask, 2);
    EXPECT_EQ(ctx.without_default, 0);
    EXPECT_EQ(ctx.also_in_config, 0);
    EXPECT_EQ(ctx.is_context_ex, 0);
    EXPECT_EQ(ctx.cwd, nullptr);
    EXPECT_EQ(ctx.ad, nullptr);

    get_mySubSystem()->setName("MASTER");
    get_mySubSystem()->setLocalName("M2");
    init_macro_eval_context(ctx);
    EXPECT_STREQ(ctx.subsys, "MASTER");
    EXPECT_STREQ(ctx.local_name, "M2");
    // The alternative name takes precedence over MASTER, which is still set as the ordinary name.
    get_mySubSystem()->setAltName("ALT");
    get_mySubSystem()->setLocalName("");
    init_macro_eval_context(ctx);
    EXPECT_STREQ(ctx.subsys, "ALT");
    EXPECT_EQ(ctx.local_name, nullptr) << "an empty local name counts as none";
    // The program identity is shared by the whole process, so it is put back for the tests that
    // run afterwards.
    reset_mySubSystem();
}

}  // namespace
