// The shared expression cache: counters, sharing across records, flushing
// when the last user goes, lazy entries, the diagnostics' texts, and use
// from several threads at once.
#include "lodax/expr_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"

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
  EXPECT_TRUE(CachedExprEnvelope::CacheStatistics(s.hits, s.misses, s.queries, s.replaced,
                                                  s.flushed, s.unused));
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
                         dashes + "\n" + "[Req = x] - 2\n" + dashes + "\nLodaxCache data for PID(" +
                         pid +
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
  std::shared_ptr<lodax::CacheEntry> kept =
      cache->AddOrShare("Kept", "1", parser.ParseExpressionText("1"));
  std::shared_ptr<lodax::CacheEntry> dropped =
      cache->AddOrShare("Dropped", "2", parser.ParseExpressionText("2"));
  dropped.reset();  // its name found: counted, and the name leaves the table
  EXPECT_EQ(ReadStats().flushed, 1u);
  struct {
    const char* name;
    const char* text;
    uint32_t flushed_after;
  } const cases[] = {
      {"Dropped", "2", 1},  // the name already gone
      {"Never", "3", 1},    // never listed
      {"KEPT", "other", 2}, // the name listed (any case), the text not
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

}  // namespace
