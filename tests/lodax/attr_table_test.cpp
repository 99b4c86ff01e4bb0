// The attribute table: names found in any letter case and only up to their
// first NUL, erasure that keeps every other name reachable (checked against
// an ordered map through long runs of inserts, inserts of names known to be
// absent and erases, in tables small enough that probe runs wrap around),
// walks that erase as they go and reserving room in a table that holds
// entries.
#include "lodax/internal/attr_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lodax/attr_name_set.h"

namespace lodax {
namespace {

// Distinct fake expression pointers; the table never dereferences them.
ExprTree* Tag(size_t i) { return reinterpret_cast<ExprTree*>(0x1000 + 16 * i); }
size_t IndexOf(const ExprTree* tag) { return (reinterpret_cast<uintptr_t>(tag) - 0x1000) / 16; }

TEST(AttrTable, NamesMatchInAnyCaseUpToTheirFirstNul) {
    AttrTable table;
    ASSERT_TRUE(table.emplace("Memory", Tag(1)).second);
    ASSERT_TRUE(table.emplace(std::string("a\0b", 3), Tag(2)).second);
    ASSERT_TRUE(table.emplace("x@[z", Tag(3)).second);
    ASSERT_TRUE(table.emplace("FileSystemDomain", Tag(4)).second);
    ASSERT_TRUE(table.emplace("Abcdefg_", Tag(5)).second);
    ASSERT_TRUE(table.emplace("AccountingGroup@Name", Tag(6)).second);
    ASSERT_TRUE(table.emplace("\xc9t\xe9", Tag(7)).second);
    struct Case {
        std::string name;
        ExprTree* found;  // null: absent
    } cases[] = {
        {"Memory", Tag(1)},
        {"memory", Tag(1)},
        {"MEMORY", Tag(1)},
        {"Memor", nullptr},
        {"Memoryy", nullptr},
        {"Mem0ry", nullptr},
        {"a", Tag(2)},
        {"A", Tag(2)},
        {std::string("a\0c", 3), Tag(2)},
        {"ab", nullptr},
        {"", nullptr},
        // '@' and '`' differ only in the bit that folds letters: same hash
        // inputs, never the same name.
        {"Memory@", nullptr},
        // Only letters fold: '@' and '`', '[' and '{' differ in that bit too.
        {"X@[Z", Tag(3)},
        {"x`[z", nullptr},
        {"x@{z", nullptr},
        // Names are compared eight bytes at a time: the same rules hold in
        // every chunk and in a short last one.
        {"FILESYSTEMDOMAIN", Tag(4)},
        {"filesystemdomain", Tag(4)},
        {"FileSystemDomaiN", Tag(4)},
        {"FileSystemDomai", nullptr},
        {"aBCDEFG_", Tag(5)},
        {"Abcdefg\x7f", nullptr},
        {"ACCOUNTINGGROUP@NAME", Tag(6)},
        {"accountinggroup`name", nullptr},
        {"AccountingGroup@Nam", nullptr},
        // Bytes above ASCII never fold, even two that differ in that bit.
        {"\xc9t\xe9", Tag(7)},
        {"\xc9T\xe9", Tag(7)},
        {"\xe9t\xe9", nullptr},
        {"\xc9t\xc9", nullptr},
    };
    for (const Case& c : cases) {
        auto it = table.find(c.name);
        if (c.found) {
            ASSERT_NE(it, table.end()) << c.name;
            EXPECT_EQ(it->second, c.found) << c.name;
        } else {
            EXPECT_EQ(it, table.end()) << c.name;
        }
        EXPECT_EQ(table.find(NameKey(c.name)), it) << c.name;
    }
    // A second insertion in another case finds the first spelling.
    auto again = table.emplace("MEMORY", Tag(9));
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first->first, "Memory");
    EXPECT_EQ(again.first->second, Tag(1));
    EXPECT_EQ(table.size(), 7u);
}

TEST(AttrTable, AHintIsOnlyAGuess) {
    // One hint shared by lookups in tables that hold the same names in other
    // orders, in other cases, with some missing, and changing under it: every
    // answer must be the one a lookup without a hint gives.
    std::mt19937 random(11);
    const size_t kNames = 24;
    const size_t kTables = 6;
    std::vector<AttrTable> tables(kTables);
    std::vector<std::map<std::string, ExprTree*, NoCaseLess>> expected(kTables);
    std::vector<std::string> order;
    for (size_t n = 0; n < kNames; ++n) order.push_back("Name" + std::to_string(n));
    for (size_t t = 0; t < kTables; ++t) {
        if (t % 2) std::shuffle(order.begin(), order.end(), random);
        for (size_t n = 0; n < kNames; ++n) {
            if (random() % 5 == 0) continue;
            std::string name = order[n];
            if (t == 3) name[0] = 'n';
            tables[t].emplace(name, Tag(100 * t + n));
            expected[t].emplace(name, Tag(100 * t + n));
        }
    }
    std::vector<std::atomic<uint32_t>> hints(kNames);
    for (auto& hint : hints) hint.store(0);
    hints[0].store(1000);  // far beyond any table
    for (int step = 0; step < 20000; ++step) {
        size_t t = random() % kTables;
        size_t n = random() % kNames;
        std::string name = (random() % 2 ? "NAME" : "name") + std::to_string(n);
        if (random() % 50 == 0) {
            // Erasing moves the last entry into the hole, under every hint.
            auto it = tables[t].find(name);
            if (it != tables[t].end()) {
                tables[t].erase(it);
                expected[t].erase(name);
            }
            continue;
        }
        uint32_t length = 0;
        uint32_t hash = AttrNameHash(name, length);
        auto hinted = tables[t].find(NameKey(name, hash, length, &hints[n]));
        auto want = expected[t].find(name);
        ASSERT_EQ(hinted != tables[t].end(), want != expected[t].end()) << name << " in " << t;
        if (want != expected[t].end()) {
            EXPECT_EQ(hinted->second, want->second) << name << " in " << t;
        }
        EXPECT_EQ(hinted, tables[t].find(name));
    }
}

// A copy of the text in a heap block even when it is short enough for the
// string's own buffer.  (A copy of a longer text gets a block just large
// enough for it and its NUL, so the address checker catches a read past.)
std::string InHeapBlock(const std::string& text) {
    std::string copy;
    copy.reserve(16);
    copy.assign(text);
    return copy;
}

TEST(AttrTable, SameNamesHashAlikeWhereverTheirNulAndCaseFall) {
    // Names are hashed a word of eight characters at a time where no NUL
    // falls in the word, the rest as one more word: spellings that differ in
    // case, or after the first NUL, at any place around the word edges, in a
    // string's own buffer or a heap block, still hash alike and are found.
    const std::string base = "AbcDefGhIjkLmnOpqRstUvwXyz0123456789_aBcDe";
    for (size_t length = 0; length <= 40; ++length) {
        const std::string name = base.substr(0, length);
        std::string folded = name;
        for (char& c : folded) {
            if (std::isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(c ^ 0x20);
        }
        const std::string after_nul[] = {name + std::string(1, '\0'), name + std::string("\0tail", 5),
                                         name + std::string("\0longer tail!!", 15)};
        uint32_t name_length = 0;
        const uint32_t hash = AttrNameHash(name, name_length);
        EXPECT_EQ(name_length, length);
        AttrTable table;
        ASSERT_TRUE(table.emplace(name, Tag(1)).second);
        for (const std::string& same : {folded, InHeapBlock(folded), InHeapBlock(name), after_nul[0], after_nul[1],
                                        after_nul[2], InHeapBlock(after_nul[1])}) {
            uint32_t same_length = 0;
            EXPECT_EQ(AttrNameHash(same, same_length), hash) << length;
            EXPECT_EQ(same_length, length);
            auto found = table.find(same);
            ASSERT_NE(found, table.end()) << length;
            EXPECT_EQ(found->second, Tag(1));
        }
        // Another byte anywhere, or one more character, is another name.
        for (size_t at = 0; at < length; ++at) {
            std::string other = name;
            other[at] = '#';
            EXPECT_EQ(table.find(other), table.end()) << length << " " << at;
        }
        EXPECT_EQ(table.find(name + "z"), table.end()) << length;
    }
}

TEST(AttrTable, InsertsAtTheEdgeOfGrowthFindNamesAlreadyThere) {
    // A table filled to just below where it grows, then to it: a name
    // already there (in any case) is found and the table left as it was;
    // a new one is placed, whichever way the insert goes (one probe, or
    // growing first), and every name stays reachable.
    for (size_t filled = 0; filled <= 50; ++filled) {
        AttrTable table;
        for (size_t i = 0; i < filled; ++i) {
            ASSERT_TRUE(table.emplace("Attr" + std::to_string(i), Tag(i)).second);
        }
        for (size_t i = 0; i < filled; ++i) {
            auto again = table.emplace(std::string("ATTR" + std::to_string(i)), Tag(999));
            ASSERT_FALSE(again.second) << filled << " " << i;
            EXPECT_EQ(again.first->second, Tag(i));
            EXPECT_EQ(table.size(), filled);
        }
        auto added = table.emplace(NameKey("New"), Tag(500));
        ASSERT_TRUE(added.second) << filled;
        EXPECT_EQ(added.first, table.end() - 1);
        EXPECT_EQ(table.find("NEW")->second, Tag(500));
        for (size_t i = 0; i < filled; ++i) {
            EXPECT_EQ(table.find("attr" + std::to_string(i))->second, Tag(i)) << filled << " " << i;
        }
    }
}

// The entry a hint names answers for the hinted name only: the same name
// in any case, of up to sixteen characters (bytes past its first NUL do
// not count), and never for a name that differs in one byte or in its
// length; a hint past the end answers nothing.
TEST(AttrTable, HintedEntryAnswersOnlyForItsOwnName) {
    const std::string base = "aBcDeFgHiJkLmNoPqRsTuV";
    for (size_t length = 0; length <= base.size(); ++length) {
        const std::string name = base.substr(0, length);
        AttrTable table;
        ASSERT_TRUE(table.emplace("Before", Tag(1)).second);
        ASSERT_TRUE(table.emplace(name, Tag(2)).second || length == 0);
        std::atomic<uint32_t> hint{static_cast<uint32_t>(table.find(name) - table.begin())};
        std::string flipped = name;
        for (char& c : flipped) c = static_cast<char>(c ^ 0x20);
        struct Probe {
            std::string text;
            bool same;  // the same name
        };
        std::vector<Probe> probes = {
            {name, true},
            {flipped, true},
            {name + std::string(1, '\0') + "tail", true},
            {name + "x", false},
        };
        for (size_t at = 0; at < length; ++at) {
            std::string one_off = name;
            one_off[at] = '#';
            probes.push_back({one_off, false});
            std::string one_case = name;
            one_case[at] = static_cast<char>(one_case[at] ^ 0x20);
            probes.push_back({one_case, true});
        }
        for (const Probe& probe : probes) {
            uint32_t probe_length = 0;
            const uint32_t hash = AttrNameHash(probe.text, probe_length);
            const NameKey key(probe.text, hash, probe_length, &hint);
            const bool in_reach = probe_length <= 16;
            ExprTree* const want = probe.same ? table.find(name)->second : nullptr;
            EXPECT_EQ(table.AtHintAnyCase(key), probe.same && in_reach ? want : nullptr) << length << " " << probe.text;
            // Get answers for every length, and agrees with find.
            auto found = table.find(probe.text);
            EXPECT_EQ(table.Get(key), found == table.end() ? nullptr : found->second) << probe.text;
            EXPECT_EQ(found != table.end(), probe.same) << length << " " << probe.text;
        }
        std::atomic<uint32_t> past{static_cast<uint32_t>(table.size())};
        uint32_t name_length = 0;
        const NameKey beyond(name, AttrNameHash(name, name_length), name_length, &past);
        EXPECT_EQ(table.AtHintAnyCase(beyond), nullptr);
    }
}

// Names that differ only in the bit that folds letters, at a byte that is
// no letter, share the hash and the length: the hinted entry of one never
// answers for the other, in any case.
TEST(AttrTable, HintedEntryTellsNamesThatOnlyShareAHash) {
    struct Case {
        std::string stored;
        std::string asked;
        bool same;
    } cases[] = {
        {"x@[z", "X@[Z", true},
        {"x@[z", "x`[z", false},
        {"x@[z", "x@{z", false},
        {"Abcdefg_", "aBCDEFG_", true},
        {"Abcdefg_", "Abcdefg\x7f", false},
        {"AccountingGrp@Id", "ACCOUNTINGGRP@ID", true},
        {"AccountingGrp@Id", "accountinggrp`id", false},
        {"Start_1", "START_1", true},
        {"Start_1", "Start\x7f\x11", false},
    };
    for (const Case& c : cases) {
        AttrTable table;
        ASSERT_TRUE(table.emplace("Before", Tag(1)).second);
        ASSERT_TRUE(table.emplace(c.stored, Tag(2)).second);
        std::atomic<uint32_t> hint{1};
        uint32_t stored_length = 0;
        uint32_t length = 0;
        const uint32_t stored_hash = AttrNameHash(c.stored, stored_length);
        const uint32_t hash = AttrNameHash(c.asked, length);
        const NameKey key(c.asked, hash, length, &hint);
        // The pair shares what the entry is first checked on.
        ASSERT_EQ(key.hash, stored_hash) << c.asked;
        ASSERT_EQ(length, stored_length) << c.asked;
        ExprTree* const want = c.same ? Tag(2) : nullptr;
        EXPECT_EQ(table.AtHintAnyCase(key), want) << c.asked;
        EXPECT_EQ(table.Get(key), want) << c.asked;
    }
}

TEST(AttrTable, InsertsAndErasesAgreeWithAnOrderedMap) {
    // Few distinct names in a table that stays small, so runs collide, wrap
    // around the end of the slots and are shifted back by erasures.
    std::mt19937 random(7);
    for (size_t names : {5u, 13u, 40u, 200u}) {
        AttrTable table;
        std::map<std::string, ExprTree*, NoCaseLess> expected;
        for (int step = 0; step < 20000; ++step) {
            size_t n = random() % names;
            std::string name = "attr" + std::to_string(n);
            if (random() % 2) name[0] = 'A';
            if (random() % 3 == 0) {
                auto it = table.find(name);
                ASSERT_EQ(it != table.end(), expected.count(name) == 1) << name;
                if (it != table.end()) {
                    table.erase(it);
                    expected.erase(name);
                }
            } else if (expected.count(name) == 0 && random() % 4 == 0) {
                // A name the caller knows to be absent goes in without a probe.
                table.EmplaceAbsent(NameKey(name), Tag(n));
                EXPECT_EQ((table.end() - 1)->first, name);
                expected.emplace(name, Tag(n));
            } else {
                auto inserted = table.emplace(name, Tag(n));
                ASSERT_EQ(inserted.second, expected.emplace(name, Tag(n)).second) << name;
            }
            ASSERT_EQ(table.size(), expected.size());
            if (step % 97 == 0) {
                for (size_t k = 0; k < names; ++k) {
                    std::string probe = "ATTR" + std::to_string(k);
                    auto it = table.find(probe);
                    auto want = expected.find(probe);
                    ASSERT_EQ(it != table.end(), want != expected.end()) << probe << " at " << step;
                    if (it != table.end()) {
                        EXPECT_EQ(it->second, want->second);
                    }
                }
                std::set<std::string, NoCaseLess> walked;
                for (const auto& entry : table) {
                    EXPECT_TRUE(walked.insert(entry.first).second);
                }
                EXPECT_EQ(walked.size(), expected.size());
            }
        }
    }
}

TEST(AttrTable, AWalkThatErasesVisitsEveryEntryOnce) {
    AttrTable table;
    for (size_t i = 0; i < 50; ++i) table.emplace("n" + std::to_string(i), Tag(i));
    std::multiset<std::string> visited;
    for (auto it = table.begin(); it != table.end();) {
        visited.insert(it->first);
        it = IndexOf(it->second) % 2 == 1 ? it + 1 : table.erase(it);  // keeps the odd ones
    }
    EXPECT_EQ(visited.size(), 50u);
    EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()).size(), 50u);
    EXPECT_EQ(table.size(), 25u);
    table.reserve(300);  // rehashes what is there into a larger table
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(table.find("N" + std::to_string(i)) != table.end(), i % 2 == 1) << i;
    }
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find("n1"), table.end());
    table["late"] = Tag(3);
    EXPECT_EQ(table.find("LATE")->second, Tag(3));
}

// The entries of two tables side by side, in walk order.
std::vector<std::pair<std::string, ExprTree*>> Walk(const AttrTable& table) {
    std::vector<std::pair<std::string, ExprTree*>> walked;
    for (const auto& entry : table) walked.emplace_back(entry.first, entry.second);
    return walked;
}

std::string SwapCase(std::string text) {
    for (char& c : text) {
        if (std::isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(c ^ 0x20);
    }
    return text;
}

TEST(AttrTable, ErasingByKeptSlotsAgreesWithErase) {
    // A caller keeping the slots its appended entries took erases by them;
    // the slots are only guesses (a later erase may shift an entry back in
    // its run, a kept slot may be stale or out of range), so each step is
    // compared with plain erase on a twin table: the same walk (names spelt
    // as they were, whatever spelling the caller guesses), the same finds.
    // Few slots, so the kept entries share runs with the others.
    std::mt19937 random(11);
    for (size_t others : {0u, 3u, 9u, 30u}) {
        AttrTable table;
        AttrTable twin;
        for (size_t i = 0; i < others; ++i) {
            table.emplace("fixed" + std::to_string(i), Tag(i));
            twin.emplace("fixed" + std::to_string(i), Tag(i));
        }
        const std::vector<std::string> names = {"LEFT", "RIGHT", "Third", "a-much-longer-name-x"};
        std::vector<size_t> slots(names.size(), 0);
        std::vector<bool> present(names.size(), false);
        for (int step = 0; step < 4000; ++step) {
            const size_t n = random() % names.size();
            const NameKey key(names[n]);
            if (!present[n]) {
                // With the name spelt out by the caller every other time.
                slots[n] = step % 2 == 0 ? table.EmplaceAbsent(key, Tag(100 + step))
                                         : table.EmplaceAbsent(key, names[n], Tag(100 + step));
                twin.emplace(names[n], Tag(100 + step));
                present[n] = true;
            } else {
                if (random() % 5 == 0) slots[n] = random() % 200;  // a stale guess
                const size_t index = table.find(names[n]) - table.begin();
                const size_t last = table.size() - 1;
                if (index == last) {
                    table.EraseLast(slots[n]);
                } else {
                    const auto last_name = std::find(names.begin(), names.end(), (table.end() - 1)->first);
                    const size_t last_slot =
                        last_name == names.end() ? random() % 64 : slots[last_name - names.begin()];
                    // The last entry's spelling as a caller guesses it: not at
                    // all, right, in another case, or another name.
                    const std::string spelt = (table.end() - 1)->first;
                    const std::string guesses[] = {spelt, SwapCase(spelt), "RIGHT"};
                    const size_t guess = random() % 4;
                    if (guess == 3) {
                        table.EraseMovingLast(static_cast<uint32_t>(index), slots[n], last_slot);
                    } else {
                        table.EraseMovingLast(static_cast<uint32_t>(index), slots[n], last_slot, guesses[guess]);
                    }
                }
                twin.erase(twin.find(names[n]));
                present[n] = false;
            }
            ASSERT_EQ(Walk(table), Walk(twin)) << "step " << step;
            for (size_t k = 0; k < names.size(); ++k) {
                ASSERT_EQ(table.find(names[k]) != table.end(), present[k]) << names[k] << " at " << step;
            }
            for (size_t i = 0; i < others; ++i) {
                const std::string name = "FIXED" + std::to_string(i);
                ASSERT_NE(table.find(name), table.end()) << name << " at " << step;
                EXPECT_EQ(table.find(name)->second, Tag(i));
            }
        }
    }
}

}  // namespace
}  // namespace lodax
