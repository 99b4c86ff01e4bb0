// File-name helpers and list functions, and word splitting and universe
// lookup.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "varkel_utils/files/temp_tree.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/access/internal/file_lists.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/word_split.h"

namespace {

TEST(FileLists, JobUniqueName) {
    compat_lodax::Lodax job;
    MyString out;
    EXPECT_FALSE(job_unique_name(nullptr, out));
    EXPECT_FALSE(job_unique_name(&job, out));
    ASSERT_TRUE(job.InsertLiteral("ClusterId", 12LL));
    ASSERT_TRUE(job.InsertLiteral("ProcId", 3LL));
    ASSERT_TRUE(job.AssignValue("User", "ann@pool@site"));
    ASSERT_TRUE(job_unique_name(&job, out));
    EXPECT_STREQ(out.c_str(), "ann_pool_site_12.3");
}

TEST(FileLists, QuotesSuffixesAndNameValues) {
    EXPECT_STREQ(strip_outer_quotes("'\" a b\"'").c_str(), "a b");
    EXPECT_STREQ(strip_outer_quotes("x'y").c_str(), "x'y");
    EXPECT_TRUE(ends_with_no_case("file.TXT", ".txt"));
    EXPECT_FALSE(ends_with_no_case("txt", ".txt"));
    EXPECT_FALSE(ends_with_no_case("a", ""));
    EXPECT_FALSE(ends_with_no_case(nullptr, "a"));

    struct Case {
        const char* text;
        bool strip;
        bool ok;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {" a = 'b c' ", true, true, "a", "b c"},
        {" a = 'b c' ", false, true, "a", "'b c'"},
        {"a=", false, true, "a", ""},
        {"=v", false, false, "", ""},
        {"novalue", false, false, "", ""},
    };
    for (const Case& c : cases) {
        MyString n("old"), v("old");
        EXPECT_EQ(split_name_value(c.text, n, v, c.strip), c.ok) << c.text;
        EXPECT_STREQ(n.c_str(), c.name) << c.text;
        EXPECT_STREQ(v.c_str(), c.value) << c.text;
    }
}

TEST(FileLists, DirectoryListingsMembershipAndUnlinking) {
    TempTree t;
    t.file("a.LOG");
    t.file("b.txt");
    t.dir("c.log");
    StringList list(nullptr, ",");
    list.append("stale");
    EXPECT_TRUE(list_directory_files(t.root().c_str(), list, false));
    std::set<std::string> names;
    list.rewind();
    while (const char* s = list.next()) names.insert(s);
    EXPECT_EQ(names, (std::set<std::string>{"a.LOG", "b.txt"}));

    EXPECT_TRUE(list_directory_files_with_suffix(t.root().c_str(), list, ".log", true));
    EXPECT_EQ(list.number(), 1);
    EXPECT_TRUE(path_in_list(t.path("a.LOG").c_str(), list, false));
    EXPECT_TRUE(path_in_list("/elsewhere/a.LOG", list, true));
    EXPECT_FALSE(path_in_list("/elsewhere/a.LOG", list, false));
    EXPECT_FALSE(list_directory_files_with_suffix(t.root().c_str(), list, ".zip", true));

    list.append(t.path("b.txt").c_str());
    unlink_listed_files(list);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(TempTree::exists(t.path("b.txt")));
}

TEST(WordSplit, InPlace) {
    char text[] = "  one\ttwo  three\n";
    char* words[8];
    int n = -1;
    split_words_in_place(&n, words, text);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(words[0], "one");
    EXPECT_STREQ(words[1], "two");
    EXPECT_STREQ(words[2], "three");
    EXPECT_EQ(words[3], nullptr);
    char empty[] = " \t ";
    split_words_in_place(&n, words, empty);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(words[0], nullptr);
}

TEST(UniverseByName, Table) {
    struct Case {
        const char* name;
        int universe, topping, flag;
    };
    const Case cases[] = {
        {"docker", 5, 1, 0},
        {"pipe", 2, 0, 1},
        {"globus", 9, 0, 0},
        {"VANILLA", 5, 0, 0},
    };
    for (const Case& c : cases) {
        int topping = -1, flag = -1;
        EXPECT_EQ(universe_by_name(c.name, &topping, &flag), c.universe) << c.name;
        EXPECT_EQ(topping, c.topping) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
    }
    int topping = -1, flag = -1;
    EXPECT_EQ(universe_by_name("nonesuch", &topping, &flag), 0);
    EXPECT_EQ(universe_by_name(nullptr, &topping, &flag), 0);
    EXPECT_EQ(topping, -1);
    EXPECT_EQ(flag, -1);
}

}  // namespace
