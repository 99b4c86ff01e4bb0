// The seam slot every layer calls up through: set answers the value it
// replaced, reset brings back the initial value, a pointer seam fills only
// an unset slot on request, and readers on other threads see whole values.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/seam.h"

namespace {

int answer_one() { return 1; }
int answer_two() { return 2; }
int answer_three() { return 3; }
using Answer = int (*)();

// A pointer seam is ready before any dynamic initialiser runs.
Seam<Answer> g_constant_seam(answer_one);

struct Table {
    int (*first)();
    int (*second)();
};

TEST(Seam, PointerSetAnswersPreviousAndResetRestoresInitial) {
    Seam<Answer> seam(answer_one);
    struct Step {
        Answer install;
        Answer previous;
        int answer;
    };
    const Step steps[] = {
        {answer_two, answer_one, 2},
        {answer_three, answer_two, 3},
        {nullptr, answer_three, 0},
        {answer_one, nullptr, 1},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(seam.set(step.install), step.previous);
        Answer now = seam.get();
        EXPECT_EQ(now ? now() : 0, step.answer);
    }
    seam.set(answer_three);
    seam.reset();
    EXPECT_EQ(seam.get(), answer_one);
    EXPECT_EQ(seam.initial(), answer_one);
    EXPECT_EQ(g_constant_seam.get(), answer_one);
}

TEST(Seam, SetIfInitialKeepsAValueSetEarlier) {
    Seam<Answer> seam;  // initial: null
    EXPECT_TRUE(seam.set_if_initial(answer_one));
    EXPECT_FALSE(seam.set_if_initial(answer_two));
    EXPECT_EQ(seam.get(), answer_one);
    seam.reset();
    EXPECT_EQ(seam.get(), nullptr);
    EXPECT_TRUE(seam.set_if_initial(answer_two));
    EXPECT_EQ(seam.get(), answer_two);
}

TEST(Seam, TableAndLockedValuesFollowTheSameRules) {
    Seam<Table> table(Table{answer_one, answer_two});
    Table previous = table.set(Table{answer_three, nullptr});
    EXPECT_EQ(previous.first, answer_one);
    EXPECT_EQ(previous.second, answer_two);
    EXPECT_EQ(table.get().first, answer_three);
    EXPECT_EQ(table.get().second, nullptr);
    table.reset();
    EXPECT_EQ(table.get().second, answer_two);

    Seam<std::function<std::string()>, SeamSync::kLocked> locked([] { return std::string("initial"); });
    std::function<std::string()> old = locked.set([] { return std::string("installed"); });
    EXPECT_EQ(old(), "initial");
    EXPECT_EQ(locked.get()(), "installed");
    locked.reset();
    EXPECT_EQ(locked.get()(), "initial");
    locked.set(nullptr);
    EXPECT_FALSE(locked.get());
}

// Readers on other threads while one thread keeps replacing the value: each
// read is one of the values installed, never a torn or freed one.
template <typename SeamType, typename Read>
void read_while_setting(SeamType& seam, const std::vector<typename std::decay<decltype(seam.initial())>::type>& values,
                        Read read_answer) {
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                int a = read_answer(seam);
                if (a < 1 || a > 3) bad.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 20000; ++round) seam.set(values[round % values.size()]);
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Seam, ReadersOnOtherThreadsSeeWholeValues) {
    Seam<Answer> pointer(answer_one);
    read_while_setting(pointer, {answer_two, answer_three, answer_one}, [](Seam<Answer>& s) { return s.get()(); });

    using Locked = Seam<std::function<int()>, SeamSync::kLocked>;
    Locked locked([] { return 1; });
    std::string big(64, 'x');  // a capture too big for the small-object buffer
    read_while_setting(locked, {[big] { return big.size() == 64 ? 2 : 0; }, [big] { return big.size() == 64 ? 3 : 0; }},
                       [](Locked& s) { return s.get()(); });
}

}  // namespace
