// The shared expression cache: counters, sharing across records, flushing
// when the last user goes, lazy entries, the diagnostics' texts, and use
// from several threads at once.
#include "lodax/expr_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lodax/compiled_expr.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/node_storage.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "parse_text.h"
#include "value_text.h"

using lodax::CachedExprEnvelope;
using lodax::ExprTree;
using lodax::InsertExprTextThroughCache;
using lodax::Lodax;
using lodax::Value;

namespace {

struct Stats {
    uint32_t hits = 0, misses = 0, queries = 0, replaced = 0, flushed = 0, unused = 0;
};

Stats ReadStats() {
    Stats s;
    EXPECT_TRUE(CachedExprEnvelope::CacheStatistics(s.hits, s.misses, s.queries, s.replaced, s.flushed, s.unused));
    return s;
}

std::string Summary() {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    CachedExprEnvelope::PrintCacheSummary(stream);
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

class ExprCacheTest : public ::testing::Test {
protected:
    void SetUp() override { CachedExprEnvelope::ResetForTesting(); }
    void TearDown() override { CachedExprEnvelope::ResetForTesting(); }
};

const CachedExprEnvelope* EnvelopeOf(const Lodax& record, const char* name) {
    const ExprTree* node = record.LookupLocal(name);
    EXPECT_TRUE(node && node->NodeKind() == ExprTree::EXPR_ENVELOPE) << name;
    return static_cast<const CachedExprEnvelope*>(node);
}

TEST_F(ExprCacheTest, NoCacheUntilFirstUse) {
    uint32_t a, b, c, d, e, f;
    EXPECT_FALSE(CachedExprEnvelope::CacheStatistics(a, b, c, d, e, f));
    EXPECT_FALSE(CachedExprEnvelope::DumpCache("/dev/null"));
    EXPECT_EQ(Summary(), "");
}

// Switches expression caching on for a test and back off afterwards.
class CachingOn {
public:
    CachingOn() { Lodax::SetExpressionCaching(true); }
    ~CachingOn() { Lodax::SetExpressionCaching(false); }
};

TEST_F(ExprCacheTest, TwoRecordsShareOneEntryUntilBothAreGone) {
    CachingOn caching;
    auto* r1 = new Lodax;
    auto* r2 = new Lodax;
    ASSERT_TRUE(r1->InsertExprText("Requirements", "x + 1"));
    ASSERT_TRUE(r2->InsertExprText("Requirements", "x + 1"));
    Stats s = ReadStats();
    EXPECT_EQ(s.queries, 2u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.replaced, 0u);
    EXPECT_EQ(s.flushed, 0u);
    EXPECT_EQ(EnvelopeOf(*r1, "Requirements")->Entry(), EnvelopeOf(*r2, "Requirements")->Entry());
    EXPECT_NE(Summary().find("Attribs: 1 "), std::string::npos);

    // One shared tree evaluates in each record's own scope.
    r1->InsertLiteral("x", 1LL, 0);
    r2->InsertLiteral("x", 2LL, 0);
    long long v1 = 0, v2 = 0;
    EXPECT_TRUE(r1->EvalAttributeInt("Requirements", v1));
    EXPECT_TRUE(r2->EvalAttributeInt("Requirements", v2));
    EXPECT_EQ(v1, 2);
    EXPECT_EQ(v2, 3);

    delete r1;
    EXPECT_EQ(ReadStats().flushed, 0u);
    delete r2;
    EXPECT_EQ(ReadStats().flushed, 1u);
    EXPECT_NE(Summary().find("Attribs: 0 SingleUseAttribs: 0"), std::string::npos) << Summary();
}

TEST_F(ExprCacheTest, InsertionBypassesTheCacheWhenOffOrForQuotedNames) {
    Lodax record;
    ASSERT_TRUE(record.InsertExprText("a", "x + 1"));
    EXPECT_EQ(record.Lookup("a")->NodeKind(), ExprTree::OP_NODE);
    CachingOn caching;
    ASSERT_TRUE(record.InsertExprText("'quoted", "x + 1"));
    EXPECT_EQ(record.Lookup("'quoted")->NodeKind(), ExprTree::OP_NODE);
    uint32_t a, b, c, d, e, f;
    EXPECT_FALSE(CachedExprEnvelope::CacheStatistics(a, b, c, d, e, f));
    ASSERT_TRUE(record.InsertExprText("lazy", "x + 1", true));
    EXPECT_EQ(EnvelopeOf(record, "lazy")->Entry()->TreeIfParsed(), nullptr);
    EXPECT_FALSE(record.InsertExprText("bad", "x +"));
    EXPECT_FALSE(record.InsertExprText("", "x"));
}

TEST_F(ExprCacheTest, NamesIgnoreCaseTextsDoNot) {
    Lodax r1, r2, r3;
    ASSERT_TRUE(InsertExprTextThroughCache(r1, "Requirements", "x+1", false));
    ASSERT_TRUE(InsertExprTextThroughCache(r2, "requirements", "x+1", false));
    ASSERT_TRUE(InsertExprTextThroughCache(r3, "Requirements", "x + 1", false));
    EXPECT_EQ(EnvelopeOf(r1, "Requirements")->Entry(), EnvelopeOf(r2, "Requirements")->Entry());
    EXPECT_NE(EnvelopeOf(r1, "Requirements")->Entry(), EnvelopeOf(r3, "Requirements")->Entry());
    Stats s = ReadStats();
    EXPECT_EQ(s.misses, 2u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_NE(Summary().find("Attribs: 1 SingleUseAttribs: 0 AttribsWithOnlySingletons: 0\n"
                             "Values: 2 SingleUseValues: 1 UseCountTot:3 UseCountMax: 2\n"),
              std::string::npos)
        << Summary();
}

TEST_F(ExprCacheTest, AddOrShareReplacesTheCallersTree) {
    lodax::LodaxParser parser;
    ExprTree* first = parser.ParseExpressionText("a && b");
    ExprTree* second = parser.ParseExpressionText("a && b");
    std::unique_ptr<ExprTree> e1(CachedExprEnvelope::CacheTree("R", first, "a && b"));
    // The second tree is deleted and the shared one used (ASan sees a leak
    // or a double free otherwise).
    std::unique_ptr<ExprTree> e2(CachedExprEnvelope::CacheTree("R", second, "a && b"));
    Stats s = ReadStats();
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.replaced, 1u);
    auto* env2 = static_cast<CachedExprEnvelope*>(e2.get());
    EXPECT_EQ(env2->WrappedExpr(), first);

    // Without a tree and without an entry: an empty reference, a query.
    std::shared_ptr<LodaxCache> cache = LodaxCache::Existing();
    EXPECT_EQ(cache->AddOrShare("Other", "1", nullptr), nullptr);
    EXPECT_EQ(ReadStats().queries, 1u);
}

TEST_F(ExprCacheTest, RecordsAndListsAreNotCached) {
    lodax::LodaxParser parser;
    ExprTree* record = parser.ParseExpressionText("[a = 1]");
    ExprTree* list = parser.ParseExpressionText("{1, 2}");
    EXPECT_EQ(CachedExprEnvelope::CacheTree("r", record, "[a = 1]"), record);
    EXPECT_EQ(CachedExprEnvelope::CacheTree("l", list, "{1, 2}"), list);
    uint32_t a, b, c, d, e, f;
    EXPECT_FALSE(CachedExprEnvelope::CacheStatistics(a, b, c, d, e, f));
    delete record;
    delete list;
}

TEST_F(ExprCacheTest, EnvelopeWithoutEntry) {
    CachedExprEnvelope empty;
    EXPECT_EQ(empty.CachedText(), "error");
    EXPECT_EQ(empty.WrappedExpr(), nullptr);
    Value v;
    EXPECT_FALSE(empty.Evaluate(v));
    EXPECT_TRUE(empty.StructurallyEqual(&empty));  // the same node
    CachedExprEnvelope other;
    EXPECT_FALSE(empty.StructurallyEqual(&other));
}

TEST_F(ExprCacheTest, CopySharesTheEntryWithoutAScope) {
    Lodax record;
    ASSERT_TRUE(InsertExprTextThroughCache(record, "a", "b", false));
    const CachedExprEnvelope* original = EnvelopeOf(record, "a");
    EXPECT_EQ(original->ScopeRecord(), &record);
    std::unique_ptr<ExprTree> copy(original->Copy());
    ASSERT_EQ(copy->NodeKind(), ExprTree::EXPR_ENVELOPE);
    EXPECT_EQ(copy->ScopeRecord(), nullptr);
    EXPECT_EQ(static_cast<CachedExprEnvelope*>(copy.get())->Entry(), original->Entry());
    EXPECT_TRUE(copy->StructurallyEqual(original));

    // A deep copy of the record shares its cached trees.
    Lodax duplicate(record);
    EXPECT_EQ(EnvelopeOf(duplicate, "a")->Entry(), original->Entry());
    EXPECT_EQ(EnvelopeOf(duplicate, "a")->ScopeRecord(), &duplicate);

    // Equal to a plain tree of the same text; different from another text.
    lodax::LodaxParser parser;
    std::unique_ptr<ExprTree> same(parser.ParseExpressionText("b"));
    std::unique_ptr<ExprTree> other(parser.ParseExpressionText("c"));
    EXPECT_TRUE(original->StructurallyEqual(same.get()));
    EXPECT_FALSE(original->StructurallyEqual(other.get()));
}

TEST_F(ExprCacheTest, LazyEntriesParseOnFirstUseAndRetryAfterFailure) {
    Lodax good, bad;
    ASSERT_TRUE(InsertExprTextThroughCache(good, "a", "x", true));
    ASSERT_TRUE(InsertExprTextThroughCache(bad, "a", "x +", true));
    EXPECT_EQ(ReadStats().misses, 2u);
    const CachedExprEnvelope* lazy = EnvelopeOf(good, "a");
    EXPECT_EQ(lazy->Entry()->TreeIfParsed(), nullptr);
    EXPECT_EQ(lazy->CachedText(), "x");
    good.InsertLiteral("x", 7LL, 0);
    long long v = 0;
    EXPECT_TRUE(good.EvalAttributeInt("a", v));
    EXPECT_EQ(v, 7);
    EXPECT_NE(lazy->Entry()->TreeIfParsed(), nullptr);

    Value value;
    EXPECT_FALSE(bad.EvalAttribute("a", value));
    EXPECT_FALSE(bad.EvalAttribute("a", value));  // tried again, fails again
    EXPECT_EQ(EnvelopeOf(bad, "a")->Entry()->TreeIfParsed(), nullptr);

    // A text that does not parse is refused when the insertion is not lazy.
    Lodax eager;
    EXPECT_FALSE(InsertExprTextThroughCache(eager, "b", "1 +", false));
    EXPECT_EQ(eager.size(), 0u);
}

TEST_F(ExprCacheTest, DumpToFileWritesEntriesAndTotals) {
    char path[] = "/tmp/lodax_cache_dumpXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // A query alone: no hits, no misses, both percentages 0.
        std::unique_ptr<ExprTree> none(CachedExprEnvelope::CheckCache("a", "1"));
        EXPECT_EQ(none, nullptr);
        ASSERT_TRUE(CachedExprEnvelope::DumpCache(path));
    }
    Lodax r1, r2;
    ASSERT_TRUE(InsertExprTextThroughCache(r1, "Req", "x", false));
    ASSERT_TRUE(InsertExprTextThroughCache(r2, "Req", "x", false));
    ASSERT_TRUE(CachedExprEnvelope::DumpCache(path));
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    unlink(path);
    std::string dashes(48, '-');
    std::string pid = std::to_string(getpid());
    std::string expected = dashes + "\nLodaxCache data for PID(" + pid +
                           ")\n"
                           "Hits [0 - 0.000000] Misses[0 - 0.000000] Querys[1]\n"
                           "Entries[0] UseCount[0] FlushedCount[0]\n"
                           "Pruned[0] - SHOULD BE 0\n" +
                           dashes + "\n" + "[Req = x] - 2\n" + dashes + "\nLodaxCache data for PID(" + pid +
                           ")\n"
                           "Hits [1 - 50.000000] Misses[1 - 50.000000] Querys[3]\n"
                           "Entries[1] UseCount[2] FlushedCount[0]\n"
                           "Pruned[0] - SHOULD BE 0\n" +
                           dashes + "\n";
    EXPECT_EQ(all.str(), expected);
    EXPECT_FALSE(CachedExprEnvelope::DumpCache("/nonexistent-dir/dump"));
}

TEST_F(ExprCacheTest, EntriesOutlivingTheCacheLeaveItAlone) {
    auto* record = new Lodax;
    ASSERT_TRUE(InsertExprTextThroughCache(*record, "a", "b", false));
    CachedExprEnvelope::ResetForTesting();
    // The old entry dies after its cache; a new cache is unaffected.
    Lodax other;
    ASSERT_TRUE(InsertExprTextThroughCache(other, "a", "b", false));
    delete record;
    Stats s = ReadStats();
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.flushed, 0u);
}

// A dying entry is counted as flushed only when its name is still listed:
// an entry whose name another entry's death already took out (or one the
// table never listed) leaves the counter alone, while one that finds its
// name counts even when its text has gone.
TEST_F(ExprCacheTest, FlushedCountsOnlyDeathsThatFindTheirName) {
    std::shared_ptr<LodaxCache> cache = LodaxCache::Instance();
    lodax::LodaxParser parser;
    std::shared_ptr<lodax::CacheEntry> kept = cache->AddOrShare("Kept", "1", parser.ParseExpressionText("1"));
    std::shared_ptr<lodax::CacheEntry> dropped = cache->AddOrShare("Dropped", "2", parser.ParseExpressionText("2"));
    dropped.reset();  // its name found: counted, and the name leaves the table
    EXPECT_EQ(ReadStats().flushed, 1u);
    struct {
        const char* name;
        const char* text;
        uint32_t flushed_after;
    } const cases[] = {
        {"Dropped", "2", 1},   // the name already gone
        {"Never", "3", 1},     // never listed
        {"KEPT", "other", 2},  // the name listed (any case), the text not
    };
    for (const auto& c : cases) {
        cache->EntryDied(c.name, c.text);
        EXPECT_EQ(ReadStats().flushed, c.flushed_after) << c.name;
    }
    // The listed pair of a live entry stays listed.
    EXPECT_EQ(cache->Find("Kept", "1"), kept);
}

// Records on several threads insert and drop the same pair over and over,
// so entries die while others look them up: every insertion must come back
// with a usable tree, never an empty envelope, and the table must end
// empty.
TEST_F(ExprCacheTest, ConcurrentUseNeverHandsOutADeadEntry) {
    const int kThreads = 4;
    const int kRounds = 5000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                Lodax record;
                record.InsertLiteral("x", static_cast<long long>(i), 0);
                if (!InsertExprTextThroughCache(record, "Requirements", "x", (i & 1) != 0)) {
                    ++failures[t];
                    continue;
                }
                long long v = -1;
                if (!record.EvalAttributeInt("Requirements", v) || v != i) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    Stats s = ReadStats();
    EXPECT_EQ(s.hits + s.misses, static_cast<uint32_t>(kThreads * kRounds));
    // Every entry dies once, but is counted only when its name is still
    // listed: one that dies after a newer entry of its pair took the name out
    // is not.
    EXPECT_LE(s.flushed, s.misses);
    EXPECT_GT(s.flushed, 0u);
    EXPECT_NE(Summary().find("Attribs: 0 "), std::string::npos) << Summary();
}

// ------------------------------------------------- records read from text

using lodax_test::ParseRecord;

// The value of a record's attribute as an exact text.
std::string ValueOf(Lodax& record, const char* name) {
    Value v;
    const bool ok = record.EvalAttribute(name, v);
    return (ok ? "" : "failed ") + lodax_test::DescribeValue(v, 17);
}

std::string TextOf(const Lodax& record) {
    std::string text;
    lodax::LodaxUnParser().Print(text, &record);
    return text;
}

// The entry an attribute's envelope shares, or null when the record holds
// a tree of its own there.
const lodax::CacheEntry* SharedEntry(const Lodax& record, const char* name) {
    const ExprTree* node = record.LookupLocal(name);
    if (!node || node->NodeKind() != ExprTree::EXPR_ENVELOPE) return nullptr;
    return static_cast<const CachedExprEnvelope*>(node)->Entry().get();
}

// With caching on, the outermost records the text parser reads share one
// tree per attribute name (in any case) and expression text (blanks around
// it aside); each evaluates it in its own scope to what a record of its own
// tree gives.  Texts another syntax could read otherwise, and texts holding
// a record, keep their own trees.
TEST_F(ExprCacheTest, ParsedRecordsShareOneTreePerNameAndText) {
    const struct {
        const char* first;   // a record holding R
        const char* second;  // another, parsed after it
        bool shared;         // whether their R share one tree
        const char* first_value;
        const char* second_value;
    } cases[] = {
        {"[x = 1; R = x + 1]", "[x = 2; R = x + 1]", true, "int 2", "int 3"},
        {"[R = x + 1 ; x = 1]", "[x = 2;R=  x + 1  ;]", true, "int 2", "int 3"},
        {"[x = 1; R = x + 1]", "[x = 2; r = x + 1]", true, "int 2", "int 3"},
        {"[x = 1; R = x+1]", "[x = 2; R = x + 1]", false, "int 2", "int 3"},
        {"[x = 1; R = x + 1]", "[x = 2; R = x + 2]", false, "int 2", "int 4"},
        {"[x = 1; R = x /* ; ] */ + 1; y = 0]", "[x = 2; R = x /* ; ] */ + 1]", true, "int 2", "int 3"},
        {"[x = \"a\"; R = strcat(x, \";]\")]", "[x = \"b\"; R = strcat(x, \";]\")]", true, "string a;]", "string b;]"},
        {"[x = \"a\"; R = strcat(x, \"\\t\")]", "[x = \"b\"; R = strcat(x, \"\\t\")]", false, "string a\t",
         "string b\t"},
        {"[x = 1; R = [y = x].y]", "[x = 2; R = [y = x].y]", false, "int 1", "int 2"},
        {"[x = 1; R = { x, 1 }]", "[x = 2; R = { x, 1 }]", false, "list", "list"},
        {"[x = 1; R = -x]", "[x = 2; R = -x]", true, "int -1", "int -2"},
        {"[x = 1; R = x]", "[x = 2; R = x]", true, "int 1", "int 2"},
        {"[x = 3; R = x > 2 && TARGET.y is undefined]", "[x = 1; R = x > 2 && TARGET.y is undefined]", true, "true",
         "false"},
    };
    for (const auto& c : cases) {
        // What records of their own trees give.
        std::unique_ptr<Lodax> own_first = ParseRecord(c.first);
        std::unique_ptr<Lodax> own_second = ParseRecord(c.second);
        ASSERT_TRUE(own_first && own_second);
        EXPECT_EQ(SharedEntry(*own_first, "R"), nullptr) << c.first;
        EXPECT_EQ(ValueOf(*own_first, "R"), c.first_value) << c.first;
        EXPECT_EQ(ValueOf(*own_second, "R"), c.second_value) << c.second;

        CachingOn caching;
        std::unique_ptr<Lodax> first = ParseRecord(c.first);
        std::unique_ptr<Lodax> second = ParseRecord(c.second);
        ASSERT_TRUE(first && second);
        const lodax::CacheEntry* entry = SharedEntry(*first, "R");
        EXPECT_EQ(entry != nullptr && entry == SharedEntry(*second, "R"), c.shared) << c.first;
        EXPECT_EQ(ValueOf(*first, "R"), c.first_value) << c.first;
        EXPECT_EQ(ValueOf(*second, "R"), c.second_value) << c.second;
        EXPECT_EQ(TextOf(*first), TextOf(*own_first)) << c.first;
        EXPECT_EQ(TextOf(*second), TextOf(*own_second)) << c.second;
    }
}

TEST_F(ExprCacheTest, ParsedRecordsKeepTheirOwnTreesWhereSharingCouldChangeThem) {
    CachingOn caching;
    // Nested records' attributes belong to their outer record's tree.
    std::unique_ptr<Lodax> outer = ParseRecord("[n = [R = x + 1; x = 1]; m = [R = x + 1; x = 2]]");
    ASSERT_TRUE(outer);
    EXPECT_EQ(SharedEntry(*outer, "n"), nullptr);
    Value v;
    ASSERT_TRUE(outer->EvalAttribute("n", v));
    EXPECT_EQ(lodax_test::DescribeValue(v), "record");
    // Under the old semantics a separator may stand in a call's arguments.
    {
        lodax_test::OldSemantics old(true);
        std::unique_ptr<Lodax> record = ParseRecord("[x = 1; R = x + 1]");
        ASSERT_TRUE(record);
        EXPECT_EQ(SharedEntry(*record, "R"), nullptr);
    }
    // So may it in the old syntax's strings.
    lodax::LodaxParser parser;
    parser.SetOldSyntax(true);
    std::unique_ptr<Lodax> record(parser.ParseRecordText("[x = 1; R = x + 1]", true));
    ASSERT_TRUE(record);
    EXPECT_EQ(SharedEntry(*record, "R"), nullptr);
    // A record read from a stream has no text to take the expression from.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    fputs("[x = 1; R = x + 1]", file);
    rewind(file);
    lodax::LodaxParser stream_parser;
    record.reset(stream_parser.ParseRecordText(file, true));
    fclose(file);
    ASSERT_TRUE(record);
    EXPECT_EQ(SharedEntry(*record, "R"), nullptr);
    EXPECT_EQ(ValueOf(*record, "R"), "int 2");
}

bool CacheProbe(const char*, const lodax::ArgumentList&, lodax::EvalContext&, Value& result) {
    result.SetInt(40);
    return true;
}

// A record with R inserted through the cache, its value, and the same
// inserted as a tree of the record's own (what a reading gives now).
struct ReadNow {
    std::string through_cache;
    std::string own;
    const lodax::CacheEntry* entry = nullptr;
};

ReadNow InsertBoth(const std::string& text, std::vector<std::unique_ptr<Lodax>>& kept) {
    ReadNow read;
    kept.push_back(std::make_unique<Lodax>());
    Lodax& shared = *kept.back();
    read.through_cache = InsertExprTextThroughCache(shared, "R", text, false) ? ValueOf(shared, "R") : "refused";
    read.entry = SharedEntry(shared, "R");
    ExprTree* tree = nullptr;
    Lodax own;
    read.own = lodax::ParseAttributeText(text, tree) && own.InsertExpr("R", tree) ? ValueOf(own, "R") : "refused";
    return read;
}

// An entry read before what its reading depends on changed is not shared
// again, while records still hold it: a record inserting the text later
// gets what reading it now gives.  The function a call found none for,
// registered since; the semantics switch, turned since.
TEST_F(ExprCacheTest, AnEntryReadBeforeAFunctionOrASemanticsSwitchIsNotSharedAgain) {
    CachingOn caching;
    std::vector<std::unique_ptr<Lodax>> kept;
    const std::string call = "cacheProbeFunction(1) + 2";
    const ReadNow before = InsertBoth(call, kept);
    EXPECT_EQ(before.through_cache, "ERROR");
    lodax::FunctionCall::RegisterFunction("cacheProbeFunction", CacheProbe);
    const ReadNow after = InsertBoth(call, kept);
    EXPECT_EQ(after.own, "int 42");
    EXPECT_EQ(after.through_cache, after.own);
    EXPECT_NE(after.entry, before.entry);
    EXPECT_EQ(ValueOf(*kept[0], "R"), "ERROR");  // the record that held it keeps it
    EXPECT_EQ(InsertBoth(call, kept).entry, after.entry);

    const std::string separators = "strcat(\"p\"; \"q\")";
    ReadNow old_reading;
    {
        lodax_test::OldSemantics old(true);
        old_reading = InsertBoth(separators, kept);
        EXPECT_EQ(old_reading.through_cache, old_reading.own);
    }
    const ReadNow new_reading = InsertBoth(separators, kept);
    EXPECT_NE(new_reading.own, old_reading.own);
    EXPECT_EQ(new_reading.through_cache, new_reading.own);
}

// A record that shares trees is changed like any other, and a change to one
// never reaches the others: replacing, deleting and renaming its attributes,
// changing what its shared expression reads, copying it and changing the
// copy.
TEST_F(ExprCacheTest, ChangingOneParsedRecordLeavesTheOthersAlone) {
    CachingOn caching;
    const std::string text = "[x = 1; R = x + 1; S = R * 2]";
    std::vector<std::unique_ptr<Lodax>> records;
    for (int i = 0; i < 3; ++i) records.push_back(ParseRecord(text));
    const lodax::CacheEntry* entry = SharedEntry(*records[0], "R");
    ASSERT_NE(entry, nullptr);
    const std::string printed = TextOf(*records[1]);

    const struct {
        const char* change;
        std::function<bool(Lodax&)> apply;
        const char* R;  // the changed record's R and S afterwards
        const char* S;
    } changes[] = {
        {"replace R", [](Lodax& r) { return r.InsertExprText("R", "x + 100"); }, "int 101", "int 202"},
        {"read another x", [](Lodax& r) { return r.InsertLiteral("x", 5LL); }, "int 6", "int 12"},
        {"delete R", [](Lodax& r) { return r.Delete("R"); }, "UNDEFINED", "UNDEFINED"},
        {"rename R",
         [](Lodax& r) {
             ExprTree* tree = r.Remove("R");
             return tree && r.InsertExpr("T", tree);
         },
         "UNDEFINED", "UNDEFINED"},
        {"replace S", [](Lodax& r) { return r.InsertExprText("S", "R - 1"); }, "int 2", "int 1"},
    };
    for (const auto& c : changes) {
        std::unique_ptr<Lodax> changed = ParseRecord(text);
        ASSERT_TRUE(changed);
        EXPECT_EQ(SharedEntry(*changed, "R"), entry) << c.change;
        ASSERT_TRUE(c.apply(*changed)) << c.change;
        EXPECT_EQ(ValueOf(*changed, "R"), c.R) << c.change;
        EXPECT_EQ(ValueOf(*changed, "S"), c.S) << c.change;
        for (auto& other : records) {
            EXPECT_EQ(ValueOf(*other, "R"), "int 2") << c.change;
            EXPECT_EQ(ValueOf(*other, "S"), "int 4") << c.change;
            EXPECT_EQ(TextOf(*other), printed) << c.change;
            EXPECT_EQ(SharedEntry(*other, "R"), entry) << c.change;
        }
    }

    // A copy shares the entries; changing it leaves the original alone.
    std::unique_ptr<Lodax> copy(static_cast<Lodax*>(records[0]->Copy()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(SharedEntry(*copy, "R"), entry);
    ASSERT_TRUE(copy->InsertLiteral("x", 10LL));
    EXPECT_EQ(ValueOf(*copy, "S"), "int 22");
    ASSERT_TRUE(copy->InsertExprText("R", "x"));
    EXPECT_EQ(ValueOf(*copy, "S"), "int 20");
    EXPECT_EQ(ValueOf(*records[0], "S"), "int 4");
    EXPECT_EQ(TextOf(*records[0]), printed);

    // The entry goes when the last record holding it does, whatever the order.
    records.erase(records.begin() + 1);
    copy.reset();
    records.clear();
    EXPECT_NE(Summary().find("Attribs: 0 "), std::string::npos) << Summary();
}

// Matching records that share their trees gives the answers of records with
// trees of their own, through the compiled forms and through the walk.
TEST_F(ExprCacheTest, MatchingRecordsThatShareTreesGivesTheSameAnswers) {
    const char* const job =
        "[ RequestCpus = 2; RequestMemory = 2048; Owner = \"ann\";"
        "  Requirements = TARGET.Cpus >= RequestCpus && TARGET.Memory >= MY.RequestMemory &&"
        "    (TARGET.Arch == \"x86_64\" || TARGET.Arch == \"ARM\") ]";
    const struct {
        int cpus;
        int memory;
        const char* arch;
        int idle;
        const char* requirements;
        bool accepted;  // by both sides
    } machines[] = {
        {4, 4096, "X86_64", 1000, "START && TARGET.RequestCpus <= MY.Cpus", true},
        {1, 4096, "X86_64", 1000, "START && TARGET.RequestCpus <= MY.Cpus", false},
        {8, 8192, "arm", 10, "START && TARGET.RequestCpus <= MY.Cpus", false},
        {8, 8192, "arm", 1000, "START && TARGET.RequestCpus <= MY.Cpus", true},
        {8, 1024, "arm", 1000, "START && TARGET.RequestCpus <= MY.Cpus", false},
        {8, 8192, "sparc", 1000, "START && TARGET.RequestCpus <= MY.Cpus", false},
        {8, 8192, "ARM", 1000, "START", true},
    };
    for (bool sharing : {false, true}) {
        for (bool compiling : {true, false}) {
            Lodax::SetExpressionCaching(sharing);
            lodax::SetExpressionCompiling(compiling);
            std::unique_ptr<Lodax> left = ParseRecord(job);
            std::vector<std::unique_ptr<Lodax>> rights;
            for (const auto& m : machines) {
                rights.push_back(ParseRecord(
                    "[ Cpus = " + std::to_string(m.cpus) + "; Memory = " + std::to_string(m.memory) + "; Arch = \"" +
                    m.arch + "\"; InputIdle = " + std::to_string(m.idle) +
                    "; LoadAvg = 0.1; Start = InputIdle > 15 * 60 && LoadAvg < 0.3; Requirements = " + m.requirements +
                    " ]"));
            }
            Lodax::SetExpressionCaching(false);
            lodax::MatchLodax match;
            // Twice: the first question compiles, the second runs the forms.
            for (int round = 0; round < 2; ++round) {
                for (size_t i = 0; i < rights.size(); ++i) {
                    match.SetLeftRecord(left.get());
                    match.SetRightRecord(rights[i].get());
                    EXPECT_EQ(match.BothAccept(), machines[i].accepted)
                        << "machine " << i << " sharing " << sharing << " compiling " << compiling;
                    match.DetachLeftRecord();
                    match.DetachRightRecord();
                }
            }
            EXPECT_EQ(SharedEntry(*rights[0], "Requirements") != nullptr, sharing);
            lodax::SetExpressionCompiling(true);
        }
    }
}

// Threads that read records of the same texts at once share the trees and
// evaluate them each in its own records; the table ends empty.
TEST_F(ExprCacheTest, ThreadsReadingTheSameTextsShareSafely) {
    CachingOn caching;
    const int kThreads = 4;
    const int kRecords = 500;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            lodax::LodaxParser parser;
            std::vector<std::unique_ptr<Lodax>> kept;
            for (int i = 0; i < kRecords; ++i) {
                const std::string text = "[x = " + std::to_string(i) + "; R = x * 2 + 1; S = R > 10]";
                std::unique_ptr<Lodax> record(parser.ParseRecordText(text, true));
                long long r = -1;
                bool s = false;
                if (!record || !record->EvalAttributeInt("R", r) || r != i * 2 + 1 ||
                    !record->EvalAttributeBool("S", s) || s != (r > 10)) {
                    ++failures[t];
                }
                // Half are kept to the end, half freed at once.
                if (i % 2 == 0) kept.push_back(std::move(record));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_NE(Summary().find("Attribs: 0 "), std::string::npos) << Summary();
}

// A long stream of records read and freed one after another, a few kept
// for a while, gives back everything it took: the node storage, the
// table's entries and the heap (within what one record could leave, far
// below what one lost byte a record would add up to).
TEST_F(ExprCacheTest, AStreamOfRecordsThatShareTreesGivesBackWhatItTook) {
    CachingOn caching;
    const int kRecords = 100000;
    auto read_stream = [](int count) {
        std::thread reader([count] {
            lodax::LodaxParser parser;
            std::vector<std::unique_ptr<Lodax>> kept;
            for (int i = 0; i < count; ++i) {
                const std::string text =
                    "[x = " + std::to_string(i % 7) + "; R = x + 1; S = R > 3 && TARGET.y; L = { x }]";
                std::unique_ptr<Lodax> record(parser.ParseRecordText(text, true));
                ASSERT_TRUE(record);
                if (i % 1000 == 0) kept.push_back(std::move(record));
                if (kept.size() > 10) kept.erase(kept.begin());
            }
        });
        reader.join();
    };
    read_stream(100);  // the cache and its table made once
    const int64_t blocks = lodax::node_storage::BlocksHeld();
    malloc_trim(0);
    const size_t heap = mallinfo2().uordblks;
    read_stream(kRecords);
    EXPECT_EQ(lodax::node_storage::BlocksHeld(), blocks);
    EXPECT_NE(Summary().find("Attribs: 0 "), std::string::npos) << Summary();
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LE(after, heap + 16384) << "heap grew from " << heap << " to " << after;
}

}  // namespace
