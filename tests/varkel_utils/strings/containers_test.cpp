// List, SimpleList and ExtArray: cursor semantics during walks, growth, and
// the fatal checks on misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/internal/list.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/simple_list.h"

namespace {

// These tests follow a cursor while a container changes under it. List and SimpleList start before
// the first item, and Next moves first and then yields; List returns null at the end, while
// SimpleList returns false and hands the item out through its argument. List stores the pointers
// it is given, here to local arrays, so items are compared by address. ExtArray has no cursor, and
// its tests cover growth on access. This helper uses the list's own cursor and leaves it on the
// last item.
std::vector<std::string> walk(List<char>& list) {
    std::vector<std::string> out;
    list.Rewind();
    while (char* item = list.Next()) out.push_back(item);
    return out;
}

TEST(ListTest, RemoveCurrentDuringWalkContinuesWithNext) {
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    List<char> list;
    for (char* p : {a, b, c, d}) ASSERT_TRUE(list.Append(p));
    EXPECT_EQ(d, list.Current());  // Append moves the cursor onto the new node
    list.Rewind();
    // After Rewind the cursor stands before the first item, so there is no current one.
    EXPECT_EQ(nullptr, list.Current());
    std::vector<std::string> seen;
    while (char* item = list.Next()) {
        seen.push_back(item);
        // Removing the current item leaves the cursor where Next yields its follower, so "c" is
        // still visited after "b" is gone, and "d" after "c".
        if (item == b || item == c) list.RemoveCurrent();
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), seen);
    EXPECT_EQ((std::vector<std::string>{"a", "d"}), walk(list));
    EXPECT_EQ(2, list.Count());
    // Relies on the walk above having left the cursor on the last node.
    EXPECT_TRUE(list.AtEnd());
    EXPECT_EQ(nullptr, list.Next());  // at the end: cursor stays
    EXPECT_EQ(d, list.Current());
}

TEST(ListTest, RemoveFirstMovesCursorOffTheFirstNode) {
    char a[] = "a", b[] = "b", c[] = "c";
    List<char> list;
    EXPECT_EQ(nullptr, list.RemoveFirst());
    for (char* p : {a, b, c}) list.Append(p);
    list.Rewind();
    list.Next();  // cursor on "a"
    EXPECT_EQ(a, list.RemoveFirst());
    // Unlike RemoveCurrent in a walk, the cursor moves forward onto the new first item, so the
    // following Next yields "c".
    EXPECT_EQ(b, list.Current());
    EXPECT_EQ(c, list.Next());
    EXPECT_EQ(2, list.Count());
}

TEST(ListTest, IteratorLeavesListCursorAlone) {
    char a[] = "a", b[] = "b";
    List<char> list;
    list.Append(a);
    list.Append(b);
    list.Rewind();
    list.Next();
    // The iterator keeps a position of its own, beginning before the first item, whatever the
    // list's cursor stands on.
    ListIterator<char> it(list);
    EXPECT_EQ(a, it.Next());
    EXPECT_EQ(b, it.Next());
    EXPECT_EQ(nullptr, it.Next());
    EXPECT_EQ(a, it.Next());  // starts over after the end
    EXPECT_EQ(a, list.Current());
}

TEST(ListDeathTest, RemoveCurrentOnSentinelIsFatal) {
    List<char> list;
    // A new list has its cursor on the sentinel, which must not be removed, as it holds the list
    // together. The parentheses are escaped because the message is a regular expression.
    EXPECT_EXIT(list.RemoveCurrent(), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(current != dummy\\)");
}

std::vector<int> contents(SimpleList<int>& list) {
    std::vector<int> out;
    // Reading the items needs the list's own cursor, so its index is saved first and callers can
    // go on checking the cursor afterwards.
    int keep = list.CursorIndex();
    list.Rewind();
    int v;
    while (list.Next(v)) out.push_back(v);
    // Restore the walk position for the caller.
    list.Rewind();
    // Reaching index k takes k + 1 calls to Next, so index 2 takes three; a negative index takes
    // none and leaves the list rewound.
    for (int i = 0; i <= keep; ++i) list.Next(v);
    return out;
}

TEST(SimpleListTest, GrowthByDoubling) {
    SimpleList<int> list;
    EXPECT_EQ(1, list.Capacity());
    std::vector<int> caps;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(list.Append(i));
        caps.push_back(list.Capacity());
    }
    // An append to a full list doubles the capacity first: the third item finds 2 slots full and
    // makes 4, the fifth makes 8, the ninth 16.
    EXPECT_EQ((std::vector<int>{1, 2, 4, 4, 8, 8, 8, 8, 16}), caps);
}

TEST(SimpleListTest, InsertKeepsCursorOnItsItem) {
    SimpleList<int> list;
    for (int v : {10, 20, 30, 40}) list.Append(v);
    int v;
    list.Next(v);
    list.Next(v);
    list.Next(v);  // cursor on item 2 (30)
    // The new item goes in before the current one: 25 takes index 2, 30 moves to index 3, and the
    // cursor index follows it.
    ASSERT_TRUE(list.Insert(25));
    EXPECT_EQ(3, list.CursorIndex());
    ASSERT_TRUE(list.Current(v));
    EXPECT_EQ(30, v);
    EXPECT_EQ((std::vector<int>{10, 20, 25, 30, 40}), contents(list));
    list.Rewind();
    ASSERT_TRUE(list.Insert(5));  // before the first item: goes first
    // The cursor stayed before the first item, so the next step yields the newly inserted 5.
    ASSERT_TRUE(list.Next(v));
    EXPECT_EQ(5, v);
    ASSERT_TRUE(list.Prepend(1));
    EXPECT_EQ((std::vector<int>{1, 5, 10, 20, 25, 30, 40}), contents(list));
}

TEST(SimpleListTest, RemoveAllKeepsCursorOnSameItem) {
    SimpleList<int> list;
    for (int v : {1, 5, 2, 5, 3, 5, 4}) list.Append(v);
    int v;
    for (int i = 0; i < 5; ++i) list.Next(v);  // cursor on 3
    // The cursor is at index 4. Two of the removed fives lie before it, so its index must drop to
    // 2 to stay on 3; the last five lies behind it and changes nothing.
    ASSERT_TRUE(list.Remove(5, true));
    ASSERT_TRUE(list.Current(v));
    EXPECT_EQ(3, v);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), contents(list));
    // False means that no item matched.
    EXPECT_FALSE(list.Remove(5, true));
    // Without the second argument a single match is removed. It again lies before the cursor,
    // which the helper above has put back on 3.
    ASSERT_TRUE(list.Remove(1));
    ASSERT_TRUE(list.Current(v));
    EXPECT_EQ(3, v);

    // RemoveCurrent during a walk: the walk goes on with the following item.
    SimpleList<int> walk_list;
    for (int x : {1, 2, 3}) walk_list.Append(x);
    std::vector<int> seen;
    while (walk_list.Next(v)) {
        seen.push_back(v);
        if (v == 2) walk_list.RemoveCurrent();
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
    EXPECT_EQ((std::vector<int>{1, 3}), contents(walk_list));
}

TEST(ExtArrayTest, GrowsPastItsEnd) {
    ExtArray<int> arr(4);
    // The fill value applies to slots created from now on; the four existing ones keep their
    // values.
    arr.setFill(-7);
    arr[1] = 11;
    EXPECT_EQ(1, arr.lastIndex());
    arr[10] = 99;
    // Growth goes to twice the index asked for: 2 * 10 = 20.
    EXPECT_EQ(20, arr.slot_count());
    EXPECT_EQ(10, arr.lastIndex());
    EXPECT_EQ(11, arr[1]);
    EXPECT_EQ(0, arr[0]);   // original slot, value-initialised
    EXPECT_EQ(-7, arr[4]);  // new slot: copy of the fill value
    EXPECT_EQ(-7, arr[19]);
    // Reading through the index operator also counts as use, so the check above moved the last
    // index from 10 to 19.
    EXPECT_EQ(19, arr.lastIndex());
    arr[-3] = 5;  // negative reads element 0
    EXPECT_EQ(5, arr[0]);

    ExtArray<int> empty(0);
    // Twice index 0 would still be no slots, so growth from an empty array has to make at least
    // one.
    empty[0] = 1;
    EXPECT_GE(empty.slot_count(), 1);
    EXPECT_EQ(1, empty[0]);

    ExtArray<MyString> names(1);
    names.setFill(MyString("unset"));
    names[0] = "first";
    // Writing index 3 grows the array, and the untouched slots 1 and 2 get copies of the fill
    // text.
    names[3] = "fourth";
    EXPECT_STREQ("first", names[0].c_str());
    EXPECT_STREQ("unset", names[2].c_str());
    EXPECT_STREQ("fourth", names[3].c_str());
    names.resize(2);
    // Shrinking pulls the last index back from 3 to the last slot that remains.
    EXPECT_EQ(1, names.lastIndex());
}

}  // namespace
