// The process-wide expression cache: one parsed tree per (attribute name,
// expression text) shared by every record that holds that attribute.  Each
// record holds a small envelope node of its own that points at a shared
// entry; the entry owns the tree and the text.
//
// Invariants: an entry is always held by std::shared_ptr; envelopes hold
// strong references, the cache only weak ones, so an entry lives exactly as
// long as some envelope (or a caller that keeps a few entries on purpose,
// as the record wire reader does) holds it and takes itself out of the
// table as it dies.  The shared tree never gets a parent scope: every evaluation names
// its record in the evaluation context, so one tree evaluates correctly in
// each record.  The table, its counters and each entry's lazily parsed tree
// are guarded by mutexes, so records on different threads may share entries.
#ifndef LODAX_EXPR_CACHE_H
#define LODAX_EXPR_CACHE_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lodax/expr_tree.h"
#include "lodax/lodax.h"

class LodaxCache;

namespace lodax {

class CacheEntry {
public:
    CacheEntry(const std::string& name, const std::string& text, ExprTree* tree,
               const std::weak_ptr<LodaxCache>& cache);
    virtual ~CacheEntry();
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Text() const { return text_; }
    // The tree as it stands (null until a lazy entry is parsed).
    ExprTree* TreeIfParsed() const;
    // The tree, parsing the text on first use; null while the text fails to
    // parse (each call tries again).
    ExprTree* ParsedTree();
    // Whether reading the text now would make another tree: the semantics
    // switch changed since it was read, or the tree holds a call that found
    // no function while one has been registered since.  Such an entry is
    // not shared again; the records holding it keep it.
    bool Stale();

private:
    // Notes what reading the text depends on, before it is read.
    void NoteReading();

    std::string name_;
    std::string text_;
    // Set once, under parse_mutex_; read without the lock by every evaluation.
    std::atomic<ExprTree*> tree_;
    std::mutex parse_mutex_;
    // The semantics switch and the function registrations as they were
    // when the tree was read (set before the tree is published); the count
    // moves on each time a check finds the tree calls no missing function.
    bool old_semantics_ = false;
    std::atomic<uint64_t> registrations_{0};
    // The cache whose table lists this entry; expired once it is gone.
    std::weak_ptr<LodaxCache> cache_;
};

class CachedExprEnvelope : public ExprTree {
public:
    explicit CachedExprEnvelope(std::shared_ptr<CacheEntry> entry = nullptr) : entry_(std::move(entry)) {}
    ~CachedExprEnvelope() override;

    ExprTree* WrappedExpr() const;
    std::string CachedText() const;
    const std::shared_ptr<CacheEntry>& Entry() const { return entry_; }

    // Caching entry points of the record's text insertion.  The caller owns
    // every node they return.
    static ExprTree* CacheTree(const std::string& name, ExprTree* tree, const std::string& text);
    static CachedExprEnvelope* CacheText(const std::string& name, const std::string& text);
    static CachedExprEnvelope* CheckCache(const std::string& name, const std::string& text);

    // Diagnostics.
    static bool DumpCache(const char* file_name);
    static bool CacheStatistics(uint32_t& hits, uint32_t& misses, uint32_t& queries, uint32_t& replaced,
                                uint32_t& flushed, uint32_t& unused);
    static void PrintCacheSummary(FILE* stream);
    // Drops the process's cache (tests only); envelopes keep their entries,
    // which no longer touch any table.
    static void ResetForTesting();

    Lodax* ScopeRecord() const override { return parent_scope_; }
    ExprTree* Copy() const override;
    NodeKindCode KindOfNode() const override { return EXPR_ENVELOPE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax* scope) override { parent_scope_ = scope; }
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;

private:
    Lodax* parent_scope_ = nullptr;
    std::shared_ptr<CacheEntry> entry_;
};

// The record's insertion of an expression text with caching on: a hit
// inserts an envelope over the shared entry; a miss inserts a lazy entry
// (lazy set) or parses the text in the old syntax and shares the tree.
// False when the text does not parse (the parser's error stands) or the
// insertion fails.
bool InsertExprTextThroughCache(Lodax& record, const std::string& name, const std::string& text, bool lazy);

}  // namespace lodax

// The table behind the envelopes.  Names compare ignoring case, texts byte
// for byte.  Every member that touches the table or the counters takes
// mutex_.
class LodaxCache : public std::enable_shared_from_this<LodaxCache> {
public:
    LodaxCache() = default;
    virtual ~LodaxCache();
    LodaxCache(const LodaxCache&) = delete;
    LodaxCache& operator=(const LodaxCache&) = delete;

    // The process's cache, made when absent.
    static std::shared_ptr<LodaxCache> Instance();
    // The process's cache, or null when none was made yet.
    static std::shared_ptr<LodaxCache> Existing();
    static void Reset();

    // A hit shares the live entry (a caller's tree is then deleted); an
    // absent or expired pair gets a new entry over the tree; without a tree
    // the answer is empty.
    std::shared_ptr<lodax::CacheEntry> AddOrShare(const std::string& name, const std::string& text,
                                                  lodax::ExprTree* tree);
    // A hit shares the live entry; otherwise a new lazy entry.
    std::shared_ptr<lodax::CacheEntry> AddText(const std::string& name, const std::string& text);
    // The live entry of the pair, or empty (an expired one counts as a miss).
    std::shared_ptr<lodax::CacheEntry> Find(const std::string& name, const std::string& text);

    bool DumpToFile(const char* file_name);
    void PrintSummary(FILE* stream);
    void Statistics(uint32_t& hits, uint32_t& misses, uint32_t& queries, uint32_t& replaced, uint32_t& flushed,
                    uint32_t& unused);

    // Called by a dying entry: forgets the pair unless a live entry has
    // already taken its place.
    void EntryDied(const std::string& name, const std::string& text);

private:
    using TextMap = std::unordered_map<std::string, std::weak_ptr<lodax::CacheEntry>>;
    using NameMap = std::unordered_map<std::string, TextMap, lodax::NameHash, lodax::NameEqual>;

    // With mutex_ held: the live entry of the pair, or empty.
    std::shared_ptr<lodax::CacheEntry> LiveEntry(const std::string& name, const std::string& text, bool& listed);
    std::shared_ptr<lodax::CacheEntry> NewEntry(const std::string& name, const std::string& text,
                                                lodax::ExprTree* tree);

    std::mutex mutex_;
    NameMap table_;
    uint32_t hits_ = 0;
    uint32_t misses_ = 0;
    uint32_t queries_ = 0;
    uint32_t replaced_ = 0;
    uint32_t flushed_ = 0;
    uint32_t unused_ = 0;  // no operation advances it
    bool destroying_ = false;
};

#endif
