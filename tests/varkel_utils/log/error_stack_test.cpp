// Tests of ErrorStack: order by depth, pop, deep copies and the joined text.
#include "varkel_utils/log/error_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared sample: A is the oldest entry and C the newest, and the formatted message of C becomes
// "third 3!".
ErrorStack three_entries() {
    ErrorStack stack;
    stack.pushEntry("A", 1, "first");
    stack.pushEntry("B", 2, "second");
    stack.pushEntryf("C", 3, "third %d%s", 3, "!");
    return stack;
}

// Reading an empty stack is allowed and gives fixed answers. The message is an empty string but
// the subsystem is a null pointer, so a caller must check the latter before printing it.
TEST(ErrorStack, FreshStackIsEmptyAndAnswersDefaults) {
    ErrorStack stack;
    EXPECT_TRUE(stack.isEmpty());
    EXPECT_EQ(stack.joinedText(), "");
    EXPECT_EQ(stack.codeAt(0), 0);
    EXPECT_EQ(stack.subsystemAt(0), nullptr);
    EXPECT_STREQ(stack.messageAt(0), "");
    EXPECT_FALSE(stack.pop());
}

TEST(ErrorStack, DepthZeroIsNewestAndPopRemovesIt) {
    ErrorStack stack = three_entries();
    EXPECT_FALSE(stack.isEmpty());
    EXPECT_EQ(stack.codeAt(0), 3);
    EXPECT_STREQ(stack.messageAt(0), "third 3!");
    EXPECT_EQ(stack.codeAt(-5), 3);  // negative depth counts as 0
    EXPECT_STREQ(stack.subsystemAt(2), "A");
    // With three entries the depths are 0 to 2; depth 3 is past the end and gives the same
    // defaults as an empty stack.
    EXPECT_EQ(stack.codeAt(3), 0);
    EXPECT_EQ(stack.subsystemAt(3), nullptr);
    EXPECT_STREQ(stack.messageAt(3), "");

    EXPECT_TRUE(stack.pop());
    EXPECT_STREQ(stack.subsystemAt(0), "B");
    EXPECT_TRUE(stack.pop());
    EXPECT_TRUE(stack.pop());
    // Three pops have emptied the stack; one more reports false and changes nothing.
    EXPECT_FALSE(stack.pop());
    EXPECT_TRUE(stack.isEmpty());
}

TEST(ErrorStack, JoinedTextSeparatesEntriesOnly) {
    ErrorStack stack;
    stack.pushEntry("ONE", 1, "first");
    stack.pushEntry("TWO", 2, "second");
    EXPECT_EQ(stack.joinedText(false), "TWO:2:second|ONE:1:first");
    EXPECT_EQ(stack.joinedText(true), "TWO:2:second\nONE:1:first");
    // Null texts are accepted and joined as empty fields, so the entry still keeps both colons:
    // ":-7:".
    stack.pushEntry(nullptr, -7, nullptr);
    EXPECT_EQ(stack.joinedText(), ":-7:|TWO:2:second|ONE:1:first");
}

TEST(ErrorStack, CopiesAreIndependent) {
    ErrorStack source = three_entries();
    ErrorStack copy(source);
    // Popping from the copy must leave the source whole, which would fail if the two shared their
    // entries.
    EXPECT_TRUE(copy.pop());
    EXPECT_EQ(source.joinedText(), "C:3:third 3!|B:2:second|A:1:first");
    EXPECT_EQ(copy.joinedText(), "B:2:second|A:1:first");

    ErrorStack assigned;
    // An entry that must be gone after the assignment: assigning replaces the old entries and does
    // not append to them.
    assigned.pushEntry("OLD", 9, "replaced");
    assigned = source;
    EXPECT_EQ(assigned.joinedText(), source.joinedText());
    // Compares the pointers, not the texts; equal addresses would leave one stack with a dangling
    // message once the other is destroyed.
    EXPECT_NE(assigned.messageAt(0), source.messageAt(0));  // own storage

    ErrorStack& alias = assigned;
    // Self-assignment: an operator that freed its own entries before copying would lose all three
    // here.
    assigned = alias;
    EXPECT_EQ(assigned.joinedText(), "C:3:third 3!|B:2:second|A:1:first");
}

TEST(ErrorStack, WalkVisitsNewestFirstAndStopsOnFalse) {
    struct Seen {
        std::vector<int> codes;
        size_t stopAfter;
    };
    // The visitor captures nothing, so its state travels through the user pointer. It returns
    // false once stopAfter codes are collected: with 1, the first visit gives 1 < 1 and the walk
    // ends.
    auto visitor = [](void* user, int32_t code, const char*, const char*) {
        auto* seen = static_cast<Seen*>(user);
        seen->codes.push_back(code);
        return seen->codes.size() < seen->stopAfter;
    };
    ErrorStack stack = three_entries();
    Seen all{{}, 100};
    stack.walk(visitor, &all);
    EXPECT_EQ(all.codes, (std::vector<int>{3, 2, 1}));
    Seen one{{}, 1};
    stack.walk(visitor, &one);
    EXPECT_EQ(one.codes, (std::vector<int>{3}));
}

TEST(ErrorStack, WalkShowsAHeadThatCarriesFields) {
    ErrorStack head;
    head.code = 5;
    head.pushEntry("X", 1, "x");
    ErrorStack copy(head);  // copying carries the head's own fields
    int calls = 0;
    copy.walk(
        [](void* n, int32_t, const char*, const char*) {
            ++*static_cast<int*>(n);
            return true;
        },
        &calls);
    // One call for the pushed entry and one for the head itself, which counts only because its
    // code is set; the walk over three_entries() above shows no such extra visit.
    EXPECT_EQ(calls, 2);
}

}  // namespace
