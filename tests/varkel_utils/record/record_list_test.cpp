// Tests of the two record lists: membership without duplicates, scans that
// survive removing the record under the cursor, ownership (what is deleted
// and what stays alive), counting by the truth rule, sorting, shuffling
// and writing every record.
#include "varkel_utils/record/record_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"

namespace {

using compat_lodax::Lodax;
using compat_lodax::LodaxList;
using compat_lodax::LodaxListDoesNotDeleteAds;

// A record that counts its own destruction.
class CountedRecord : public Lodax {
public:
    // The counter belongs to the test and has to outlive the record, because the destructor writes
    // through this pointer.
    CountedRecord(int id, int* destroyed) : destroyed_(destroyed) { AssignValue("Id", id); }
    // Runs also when a list deletes the record through a plain Lodax pointer, which is how the
    // owning list's deletions are counted.
    ~CountedRecord() override { ++*destroyed_; }

private:
    int* destroyed_;
};

// Gives -1 for a null record or one without Id, so a comparison fails plainly instead of crashing.
long long id_of(Lodax* record) {
    long long id = -1;
    if (record) record->LookupIntValue("Id", id);
    return id;
}

std::vector<long long> scan(LodaxListDoesNotDeleteAds& list) {
    std::vector<long long> ids;
    // The cursor belongs to the list and may stand anywhere after earlier calls, so it is set back
    // before collecting.
    list.RestartScan();
    while (Lodax* r = list.NextRecord()) ids.push_back(id_of(r));
    return ids;
}

struct Records {
    explicit Records(int n) {
        for (int i = 0; i < n; ++i) owned.push_back(std::make_unique<CountedRecord>(i, &destroyed));
    }
    Lodax* operator[](int i) { return owned[i].get(); }
    // Declared before owned on purpose: members are destroyed in reverse order, so the counter
    // still exists while the records' destructors add to it.
    int destroyed = 0;
    std::vector<std::unique_ptr<CountedRecord>> owned;
};

TEST(RecordList, DuplicateAddIsCountedOnce) {
    Records r(3);
    LodaxListDoesNotDeleteAds list;
    // Six adds of three records leave three members in the order of their first add. A repeated
    // add neither counts nor moves the record.
    for (int i : {0, 1, 0, 2, 1, 0}) list.Add(r[i]);
    EXPECT_EQ(list.Length(), 3);
    EXPECT_EQ(scan(list), (std::vector<long long>{0, 1, 2}));
}

TEST(RecordList, RemovingDuringAScan) {
    const struct {
        const char* what;
        int stop_at;                  // the record under the cursor when removing
        int removed;                  // the record removed
        std::vector<long long> rest;  // what the scan returns afterwards
    } cases[] = {
        {"the record under the cursor", 1, 1, {2, 3}},
        {"the first, under the cursor", 0, 0, {1, 2, 3}},
        {"the last, under the cursor", 3, 3, {}},
        {"a later record", 1, 2, {3}},
        {"an earlier record", 2, 0, {3}},
    };
    for (const auto& c : cases) {
        Records r(4);
        LodaxListDoesNotDeleteAds list;
        for (int i = 0; i < 4; ++i) list.Add(r[i]);
        list.RestartScan();
        // Ids equal the order of adding, so reading stop_at + 1 records puts the cursor on the
        // record with that id. With stop_at 1 it reads 0 and 1.
        for (int i = 0; i <= c.stop_at; ++i) ASSERT_EQ(id_of(list.NextRecord()), i) << c.what;
        EXPECT_EQ(list.Remove(r[c.removed]), 1) << c.what;
        std::vector<long long> rest;
        while (Lodax* next = list.NextRecord()) rest.push_back(id_of(next));
        // Removing record 1 under the cursor must continue with 2, neither skipping it nor
        // starting over. Removing the last one must give the end at once, not wrap to the front.
        EXPECT_EQ(rest, c.rest) << c.what;
        EXPECT_EQ(list.Length(), 3) << c.what;
        EXPECT_EQ(r.destroyed, 0) << c.what;
    }
}

TEST(RecordList, ScanStartsOverAfterTheEnd) {
    Records r(2);
    LodaxListDoesNotDeleteAds list;
    EXPECT_EQ(list.NextRecord(), nullptr);
    list.Add(r[0]);
    list.Add(r[1]);
    list.RestartScan();
    EXPECT_EQ(list.NextRecord(), r[0]);
    EXPECT_EQ(list.NextRecord(), r[1]);
    EXPECT_EQ(list.NextRecord(), nullptr);
    // Null is given once at the end, and the next call begins again without RestartScan. A loop
    // must therefore stop at the first null.
    EXPECT_EQ(list.NextRecord(), r[0]);
}

TEST(RecordList, RemoveOfANonMemberAndRemoveAll) {
    Records r(3);
    LodaxListDoesNotDeleteAds list;
    list.Add(r[0]);
    EXPECT_EQ(list.Remove(r[1]), 0);
    EXPECT_EQ(list.Remove(nullptr), 0);
    list.Add(r[1]);
    list.RemoveAll();
    EXPECT_EQ(list.Length(), 0);
    EXPECT_EQ(list.NextRecord(), nullptr);
    EXPECT_EQ(r.destroyed, 0);
    // Adding again in the opposite order shows that RemoveAll left no trace of the earlier
    // membership or order.
    list.Add(r[1]);
    list.Add(r[0]);
    EXPECT_EQ(scan(list), (std::vector<long long>{1, 0}));
}

TEST(RecordList, OwningListDeletesWhatItHolds) {
    int destroyed = 0;
    auto* outsider = new CountedRecord(99, &destroyed);
    {
        LodaxList list;
        std::vector<Lodax*> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(new CountedRecord(i, &destroyed));
            list.Add(held.back());
        }
        list.Add(held[0]);  // a duplicate must not be deleted twice
        // Delete destroys members only. An outsider gives 0 and stays alive for the test to
        // delete.
        EXPECT_EQ(list.Delete(outsider), 0);
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(id_of(outsider), 99);  // still alive (ASan checks the read)
        EXPECT_EQ(list.Delete(held[1]), 1);
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(list.Remove(held[2]), 1);  // handed back to the caller
        delete held[2];
        EXPECT_EQ(destroyed, 2);
        // Unlike the other list, RemoveAll here deletes what is left: records 0 and 3, taking the
        // count from 2 to 4. The record added next is deleted by the list's destructor, giving 5.
        list.RemoveAll();
        EXPECT_EQ(destroyed, 4);
        list.Add(new CountedRecord(7, &destroyed));
    }
    EXPECT_EQ(destroyed, 5);
    delete outsider;
}

TEST(RecordList, CountMatchingUsesTheTruthRule) {
    std::vector<std::unique_ptr<Lodax>> records;
    for (int i = 0; i < 5; ++i) {
        records.push_back(std::make_unique<Lodax>());
        records.back()->AssignValue("Id", i);
    }
    LodaxListDoesNotDeleteAds list;
    for (auto& r : records) list.Add(r.get());
    // Ids run from 0 to 4. A number is true when it is far enough from zero: 0.00001 passes and
    // 0.000001 does not. "Id * 0.5" matches four records, since 0.5 is true and 0 is not. Strings
    // and undefined values match nothing.
    const struct {
        const char* constraint;
        int expected;
    } cases[] = {
        {"Id >= 2", 3}, {"true", 5},    {"0.000001", 0},           {"0.00001", 5}, {"Id", 4}, {"Id * 0.5", 4},
        {"\"yes\"", 0}, {"Missing", 0}, {"Id == 3 || Id == 0", 2},
    };
    for (const auto& c : cases) {
        lodax::ExprTree* expr = nullptr;
        ASSERT_EQ(ParseLodaxExpr(c.constraint, expr), 0) << c.constraint;
        EXPECT_EQ(list.CountMatching(expr), c.expected) << c.constraint;
        // The list only evaluates the constraint; the parsed expression remains the caller's to
        // delete.
        delete expr;
    }
    EXPECT_EQ(list.CountMatching(nullptr), 0);
}

// The answer is 1 when a belongs before b and 0 otherwise, not a three-way result. Here the larger
// Id goes first.
int by_id_descending(Lodax* a, Lodax* b, void*) { return id_of(a) > id_of(b) ? 1 : 0; }
// The extra pointer given to Sort arrives here unchanged and carries the divisor. With 3, Id 7
// (rest 1) goes before Id 5 (rest 2).
int by_id_modulo(Lodax* a, Lodax* b, void* user) {
    int m = *static_cast<int*>(user);
    return id_of(a) % m < id_of(b) % m ? 1 : 0;
}
// Claims both that a comes before b and that b comes before a, which std::sort does not permit in
// a comparison.
int always_before(Lodax*, Lodax*, void*) { return 1; }

TEST(RecordList, SortAndShuffleKeepEveryRecord) {
    Records r(40);
    LodaxListDoesNotDeleteAds list;
    for (int i = 0; i < 40; ++i) list.Add(r[i]);
    list.Sort(by_id_descending, nullptr);
    std::vector<long long> ids = scan(list);
    ASSERT_EQ(ids.size(), 40u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 39 - static_cast<long long>(i));
    int modulo = 3;
    list.Sort(by_id_modulo, &modulo);
    ids = scan(list);
    // Only the order of the groups is checked, as records with equal rests may come in any order.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LE(ids[i - 1] % 3, ids[i] % 3);
    // A comparison that is no order still leaves every record in the list.
    list.Sort(always_before, nullptr);
    std::vector<long long> unordered = scan(list);
    // Forty distinct ids mean that no record was lost, since there are only forty to find.
    EXPECT_EQ(std::set<long long>(unordered.begin(), unordered.end()).size(), 40u);

    std::srand(12345);
    list.Shuffle();
    std::vector<long long> shuffled = scan(list);
    EXPECT_EQ(std::set<long long>(shuffled.begin(), shuffled.end()).size(), 40u);
    EXPECT_EQ(list.Length(), 40);
    // Removing still finds each node after the relinking.
    for (int i = 0; i < 40; i += 2) EXPECT_EQ(list.Remove(r[i]), 1);
    EXPECT_EQ(scan(list).size(), 20u);
}

std::string written(LodaxListDoesNotDeleteAds& list, bool xml) {
    FILE* file = tmpfile();
    if (!file) return "<no file>";
    list.writeAllAds(file, xml);
    // The same stream was just written, so it has to be set back to the start before it can be
    // read.
    rewind(file);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
}

// ClaimId is a private attribute, and this writer puts it out in both forms. The long form ends
// each record with an empty line; the XML form also writes the list's header and closing tag.
TEST(RecordList, WriteAllAdsKeepsPrivateAttributes) {
    Lodax a, b;
    a.AssignValue("ClaimId", "c1");
    b.AssignValue("N", 2);
    LodaxListDoesNotDeleteAds list;
    list.Add(&a);
    list.Add(&b);
    EXPECT_EQ(written(list, false), "ClaimId = \"c1\"\n\nN = 2\n\n");
    EXPECT_EQ(written(list, true),
              "<?xml version=\"1.0\"?>\n<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n<lodaxes>\n\n"
              "<c>\n    <a n=\"ClaimId\"><s>c1</s></a>\n</c>\n\n\n"
              "<c>\n    <a n=\"N\"><i>2</i></a>\n</c>\n\n\n"
              "</lodaxes>\n\n");
}

}  // namespace
