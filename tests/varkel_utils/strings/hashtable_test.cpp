// HashTable: growth at its load limit, insert and replace, removal during
// both kinds of walk, registered iterators, and the hash functions.
#include "varkel_utils/strings/hashtable.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varkel_utils/strings/classy_counted_ptr.h"
#include "varkel_utils/strings/hash_functions.h"
#include "varkel_utils/strings/mystring.h"

namespace {

using IntTable = HashTable<int32_t, int>;

TEST(HashTableTest, GrowsFrom7To15AtLoadPointEight) {
    IntTable t(hash_int_abs);
    EXPECT_EQ(7, t.getTableSize());
    // Five entries keep the load under 0.8. The limit is checked as entries are inserted, so the
    // table grows on the insert that reaches it.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, t.insert(i, i * 10));
    EXPECT_EQ(7, t.getTableSize());  // 5 / 7 = 0.71
    ASSERT_EQ(0, t.insert(5, 50));   // 6 / 7 = 0.86
    // The new size is twice the old plus one: 2 * 7 + 1 = 15.
    EXPECT_EQ(15, t.getTableSize());
    for (int i = 6; i < 12; ++i) t.insert(i, i * 10);
    // Reaching 0.8 exactly is enough to grow, and 2 * 15 + 1 = 31.
    EXPECT_EQ(31, t.getTableSize());  // 12 / 15 = 0.8
    // The entries have been moved to new buckets twice by now and must still be found with their
    // values.
    for (int i = 0; i < 12; ++i) {
        int v = -1;
        ASSERT_EQ(0, t.lookup(i, v));
        EXPECT_EQ(i * 10, v);
    }
}

TEST(HashTableTest, InsertReplaceAndRemove) {
    HashTable<MyString, int> t(hash_mystring);
    int v = 0;
    EXPECT_EQ(-1, t.lookup(MyString("k"), v));  // empty table
    EXPECT_EQ(0, t.insert(MyString("k"), 1));
    // A duplicate key is refused and the old value stays, as the lookup below shows.
    EXPECT_EQ(-1, t.insert(MyString("k"), 2));
    ASSERT_EQ(0, t.lookup(MyString("k"), v));
    EXPECT_EQ(1, v);
    // The third argument allows replacing: the value changes and the number of elements stays 1.
    EXPECT_EQ(0, t.insert(MyString("k"), 3, true));
    ASSERT_EQ(0, t.lookup(MyString("k"), v));
    EXPECT_EQ(3, v);
    EXPECT_EQ(1, t.getNumElements());
    EXPECT_EQ(0, t.remove(MyString("k")));
    EXPECT_EQ(-1, t.remove(MyString("k")));
    EXPECT_EQ(-1, t.lookup(MyString("k"), v));
    EXPECT_EQ(0, t.getNumElements());
}

// Keys that collide in a 7-bucket table put several entries in one chain,
// so removals hit both chain heads and entries further down.
TEST(HashTableTest, RemovingCurrentEntryDuringOwnWalkVisitsOthersOnce) {
    for (int remove_every : {1, 2, 3}) {
        HashTable<uint32_t, int> t(hash_uint);
        // In 7 buckets these make chains of three (0, 7, 14), two (1, 8) and four (3, 10, 17, 24).
        const std::vector<uint32_t> keys = {0, 7, 14, 1, 8, 3, 10, 17, 24};
        // Fill a larger table, then pack it into 7 buckets (no insert follows
        // that could grow it and restart the walk).
        t.resize(17);
        // 9 entries in 17 buckets is a load of 0.53, so filling the table does not make it grow.
        for (size_t i = 0; i < keys.size(); ++i) t.insert(keys[i], static_cast<int>(i));
        t.resize(7);
        ASSERT_EQ(7, t.getTableSize());
        // A multiset keeps duplicates, so an entry visited twice fails the comparison just as a
        // skipped one does.
        std::multiset<uint32_t> seen;
        int n = 0;
        uint32_t k;
        int v;
        t.restartIteration();
        while (t.iterate(k, v)) {
            seen.insert(k);
            if (++n % remove_every == 0) {
                // Removes the entry the table's own cursor stands on; the cursor has to be put
                // back so that the next step yields the follower.
                ASSERT_EQ(0, t.remove(k));
            }
        }
        EXPECT_EQ(std::multiset<uint32_t>(keys.begin(), keys.end()), seen) << remove_every;
        // For removal at every first, second and third entry, 9 - 9, 9 - 4 and 9 - 3 entries
        // remain.
        EXPECT_EQ(static_cast<int>(keys.size()) - n / remove_every, t.getNumElements());
    }
}

TEST(HashTableTest, RegisteredIteratorBlocksGrowth) {
    HashTable<uint32_t, int> t(hash_uint);
    {
        // Growth would move entries between buckets under the iterator, so the table keeps its
        // size while one is registered, here up to 100 entries in 7 buckets.
        HashTableIterator<uint32_t, int> it(t);
        for (uint32_t k = 0; k < 100; ++k) t.insert(k, 0);
        EXPECT_EQ(7, t.getTableSize());
    }
    t.insert(1000, 0);  // iterator gone: growth resumes
    // One insert makes one growth step, so the size is 15 although 101 entries are far beyond the
    // load limit.
    EXPECT_EQ(15, t.getTableSize());
}

TEST(HashTableTest, IteratorSurvivesRemovalOfCurrentAndUpcomingEntries) {
    // Five hash values only: long chains, so removals hit chain heads,
    // middles and ends.
    HashTable<uint32_t, int> t([](const uint32_t& key) -> uint64_t { return key % 5; });
    for (uint32_t k = 0; k < 60; ++k) t.insert(k, 0);
    // The walk order, from the table's own cursor.
    std::vector<uint32_t> order;
    uint32_t k;
    int v;
    while (t.iterate(k, v)) order.push_back(k);
    // The table does not change between this walk and the start of the iterator, so both see the
    // same order and the recorded one can be used to predict the iterator.
    ASSERT_EQ(60u, order.size());

    HashTableIterator<uint32_t, int> it(t);
    std::set<uint32_t> expected;
    std::multiset<uint32_t> seen;
    for (size_t i = 0; i < order.size(); ++i) {
        if (!it.next(k, v)) break;
        seen.insert(k);
        expected.insert(order[i]);
        ASSERT_EQ(order[i], k);
        // The iterator has already moved on to the following entry, so removing the yielded one
        // does not disturb it.
        ASSERT_EQ(0, t.remove(k));  // the entry just yielded
        if (i % 3 == 0 && i + 1 < order.size()) {
            // Here the table must push the registered iterator forward, or it would be left
            // pointing at a deleted entry.
            ASSERT_EQ(0, t.remove(order[i + 1]));  // the one it stands on
            // Skips the index of the entry just removed, which must not be yielded.
            ++i;
        }
    }
    EXPECT_FALSE(it.next(k, v));
    EXPECT_EQ(std::multiset<uint32_t>(expected.begin(), expected.end()), seen);
    // In each group of three indices the first and third are yielded and the second is removed
    // unseen: 0, 2, 3, 5 and so on, or 60 * 2 / 3 = 40.
    EXPECT_EQ(40u, seen.size());
    EXPECT_EQ(0, t.getNumElements());
}

TEST(HashTableTest, ClearFinishesIteratorsAndRestartsWalk) {
    HashTable<uint32_t, int> t(hash_uint);
    for (uint32_t k = 0; k < 5; ++k) t.insert(k, static_cast<int>(k));
    HashTableIterator<uint32_t, int> it(t);
    int v;
    ASSERT_EQ(1, t.iterate(v));
    t.clear();
    // Clearing deletes the entries an iterator may stand on, so registered iterators are moved to
    // the end.
    EXPECT_TRUE(it.atEnd());
    EXPECT_EQ(0, t.iterate(v));
    t.insert(42, 7);
    // The walk begins again after the clear and finds the new entry, even though it has just
    // reported its end.
    ASSERT_EQ(1, t.iterate(v));
    EXPECT_EQ(7, v);
}

TEST(HashTableTest, IterationOrderIsBucketThenNewestFirst) {
    HashTable<uint32_t, int> t(hash_uint);
    // 1, 8 and 15 all fall in bucket 1 of 7 and 0 in bucket 0. New entries go to the head of their
    // chain, hence 15, 8, 1.
    for (uint32_t k : {1u, 8u, 0u, 15u}) t.insert(k, 0);
    std::vector<uint32_t> order;
    uint32_t k;
    int v;
    while (t.iterate(k, v)) order.push_back(k);
    EXPECT_EQ((std::vector<uint32_t>{0, 15, 8, 1}), order);
}

TEST(HashTableDeathTest, NullHashFunctionIsFatal) {
    EXPECT_EXIT(IntTable t(nullptr), ::testing::ExitedWithCode(4), "Assertion ERROR on \\(hashfcn != 0\\)");
}

TEST(HashFunctionsTest, Values) {
    EXPECT_EQ(0u, hash_string(""));
    // Null hashes like empty text and is not an error.
    EXPECT_EQ(0u, hash_string(nullptr));
    // The hash so far is multiplied by 33 before the next character is added: 97 * 33 + 98 = 3299.
    EXPECT_EQ(static_cast<uint64_t>('a') * 33 + 'b', hash_string("ab"));
    const char* name = "Name";
    const char* upper = "NAME";
    EXPECT_EQ(hash_string_nocase(name), hash_string_nocase(upper));
    EXPECT_NE(hash_string(name), hash_string(upper));
    EXPECT_EQ(hash_int_abs(5), hash_int_abs(-5));
    // The absolute value of INT32_MIN does not fit in 32 signed bits, so it has to be formed in a
    // wider or unsigned type.
    EXPECT_EQ(2147483648u, hash_int_abs(INT32_MIN));
    EXPECT_EQ(hash_string("x"), hash_mystring(MyString("x")));
    EXPECT_EQ(0u, hash_mystring(MyString()));
    EXPECT_EQ(hash_mystring(MyString("y")), hash_mystring_key(MyString("y")));
    EXPECT_EQ(hash_string("z"), hash_std_string("z"));
    // The second number is multiplied by 19 and the first added: 3 * 19 + 2 = 59. The order of the
    // pair therefore matters.
    EXPECT_EQ(static_cast<uint64_t>(3 * 19 + 2), hash_int_pair({2, 3}));
    EXPECT_EQ(static_cast<uint64_t>(-19 + 1), hash_int_pair({1, -1}));  // sign-extended
    // The sum is formed in 64 bits; in 32 bits it would wrap to 4294967294.
    EXPECT_EQ(8589934590u, hash_uint_pair({4294967295u, 4294967295u}));
    EXPECT_EQ(9u, hash_uint(9));
    // Wrapping: a long text does not stop at 64 bits.
    std::string long_text(40, 'z');
    // The expected value is computed with the same unsigned arithmetic, which wraps modulo 2^64,
    // long before 40 characters are used up.
    uint64_t h = 0;
    for (char c : long_text) h = h * 33 + static_cast<unsigned char>(c);
    EXPECT_EQ(h, hash_string(long_text.c_str()));
}

// Counts its own destruction through a pointer, so a test can still read the result when the
// object is gone. The counter must outlive the object.
class Counted : public ClassyCountedPtr {
public:
    explicit Counted(int* deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }

private:
    int* deleted_;
};

TEST(ClassyCountedPtrTest, LastReferenceDeletes) {
    int deleted = 0;
    {
        classy_counted_ptr<Counted> a(new Counted(&deleted));
        // The count belongs to the object and starts at zero; the first pointer to hold it makes
        // it 1.
        EXPECT_EQ(1, a->refCount());
        {
            classy_counted_ptr<Counted> b = a;
            EXPECT_EQ(2, a->refCount());
            const classy_counted_ptr<Counted>& same = b;
            b = same;  // self-assignment keeps the object
            EXPECT_EQ(2, a->refCount());
        }
        EXPECT_EQ(1, a->refCount());
        // Assigning takes hold of the new object and releases the old one, whose count goes from 1
        // to 0 and so deletes it.
        a = new Counted(&deleted);  // lets go of the first
        EXPECT_EQ(1, deleted);
    }
    EXPECT_EQ(2, deleted);
}

TEST(ClassyCountedPtrTest, CountIsSafeAcrossThreads) {
    int deleted = 0;
    classy_counted_ptr<Counted> shared(new Counted(&deleted));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&shared] {
            for (int j = 0; j < 20000; ++j) {
                // A copy raises the count and its destruction lowers it, so four threads make
                // 80000 such pairs on one object while the outer pointer keeps it alive.
                classy_counted_ptr<Counted> copy(shared);
            }
        });
    }
    // The threads refer to a local variable, so they must end before it is read or goes out of
    // scope.
    for (std::thread& th : threads) th.join();
    // A lost increment or decrement would leave another count here, or delete the object early.
    EXPECT_EQ(1, shared->refCount());
    EXPECT_EQ(0, deleted);
}

TEST(ClassyCountedPtrDeathTest, MisuseIsFatal) {
    int deleted = 0;
    // The object is on the stack and has never been counted, so lowering its count would take it
    // below zero.
    EXPECT_EXIT(
        {
            Counted c(&deleted);
            c.decRefCount();
        },
        ::testing::ExitedWithCode(4), "Assertion ERROR on \\(m_ref_count > 0\\)");
    // Deleting directly while a reference is held must stop the process, since the holder would be
    // left with a dangling pointer.
    EXPECT_EXIT(
        {
            Counted* c = new Counted(&deleted);
            c->incRefCount();
            delete c;
        },
        ::testing::ExitedWithCode(4), "Assertion ERROR on \\(m_ref_count == 0\\)");
}

}  // namespace
