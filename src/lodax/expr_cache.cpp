// The expression cache: the shared entries, the table with its counters and
// diagnostics, the envelope node, and the record's cached text insertion.
//
// Invariants: the table never hands out an expired entry; a pair whose
// entry has died but is still listed (its destructor has not yet taken it
// out) counts as a miss and gets a new entry, and the dying entry then
// leaves the new one alone.  Locks are never nested across the table and an
// entry's tree: an entry's destructor runs with no lock held by its caller.
#include "lodax/expr_cache.h"

#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

#include "lodax/function_table.h"
#include "lodax/library_state.h"
#include "lodax/parser.h"
#include "lodax/tree_replica.h"
#include "lodax/value.h"

namespace lodax {

namespace {

// The mutex guards only the pointer; the table and its counters have a mutex of their own inside
// the cache.
struct CacheHolder {
    std::mutex mutex;
    std::shared_ptr<LodaxCache> cache;
};

// Constructed on first use, destroyed at exit; entries that outlive it see
// their weak link to the cache expire and leave the table alone.
CacheHolder& Holder() {
    static CacheHolder holder;
    return holder;
}

// A zero whole yields 0.0 instead of a division by zero, so a cache that has not been asked yet
// still prints. With 3 hits and 1 miss, Percent(3, 4) gives 75.0.
double Percent(uint32_t part, uint32_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// ------------------------------------------------------------------ entries

CacheEntry::CacheEntry(const std::string& name, const std::string& text, ExprTree* tree,
                       const std::weak_ptr<LodaxCache>& cache)
    : name_(name), text_(text), tree_(tree), cache_(cache) {
    // Also run when `tree` is null; ParsedTree() then notes the state again just before it parses
    // the text.
    NoteReading();
}

// Records the two things a parsed tree depends on, the record semantics and the function table's
// registration count, for Stale() to compare with later.
void CacheEntry::NoteReading() {
    old_semantics_ = OldRecordSemantics();
    registrations_.store(FunctionTable::Global().Registrations(), std::memory_order_relaxed);
}

// Tells whether the text, parsed now, might give another tree than the one held. An entry not
// parsed yet is never stale, because its text will be read under whatever holds at that time.
bool CacheEntry::Stale() {
    ExprTree* tree = TreeIfParsed();
    if (!tree) return false;
    if (old_semantics_ != OldRecordSemantics()) return true;
    const uint64_t now = FunctionTable::Global().Registrations();
    // The cheap way out: with no registration since the last look, the tree need not be walked.
    if (registrations_.load(std::memory_order_relaxed) == now) return false;
    // A call that found no function when it was parsed might find one now, so one such node makes
    // the entry stale. Without any, the newer count is stored: noted at 5 and now at 7, a tree
    // free of such calls is walked once, and the next check stops at the comparison above.
    if (!EveryNode(tree, [](const ExprTree* node) { return !node->IsUndefinedFunctionCall(); })) return true;
    registrations_.store(now, std::memory_order_relaxed);
    return false;
}

// By now the last owner is gone, so the table's weak pointer to this entry has expired;
// EntryDied() relies on that to tell this entry's slot from a successor's. The name and text are
// the lookup keys and must last until that call returns.
CacheEntry::~CacheEntry() {
    if (std::shared_ptr<LodaxCache> cache = cache_.lock()) cache->EntryDied(name_, text_);
    delete tree_.load();
    tree_ = nullptr;
    name_.clear();
    text_.clear();
}

// The acquire pairs with the release store in ParsedTree(), so a thread that sees the pointer also
// sees the finished tree and the state noted before it. Null means nothing has been parsed, and
// this call does not start a parse.
ExprTree* CacheEntry::TreeIfParsed() const { return tree_.load(std::memory_order_acquire); }

// Parses the text on first use, once for all envelopes sharing the entry. Later calls take only
// the atomic load and no lock.
ExprTree* CacheEntry::ParsedTree() {
    ExprTree* tree = tree_.load(std::memory_order_acquire);
    if (tree) return tree;
    std::lock_guard<std::mutex> lock(parse_mutex_);
    // Another thread may have finished the parse while this one waited for the mutex, so the
    // pointer is read again.
    tree = tree_.load(std::memory_order_acquire);
    if (!tree) {
        // Noted before the parse, not after: a function registered meanwhile then leaves the
        // stored count behind the table's, and Stale() looks at the tree again.
        NoteReading();
        // Only a successful parse is stored. After a failure the pointer stays null and the next
        // call tries the text again.
        if (ParseAttributeText(text_, tree)) tree_.store(tree, std::memory_order_release);
    }
    return tree;
}

// ---------------------------------------------------------------- envelopes

CachedExprEnvelope::~CachedExprEnvelope() = default;

ExprTree* CachedExprEnvelope::WrappedExpr() const { return entry_ ? entry_->ParsedTree() : nullptr; }

// An envelope has no entry when CacheTree() was given a null tree and the pair had no live entry;
// it answers with the fixed word instead of an expression's text.
std::string CachedExprEnvelope::CachedText() const { return entry_ ? entry_->Text() : "error"; }

// Takes over `tree`. When the pair already has a live entry, the tree passed in is deleted and the
// envelope refers to the shared one, so the caller must go on with the returned node and not with
// its argument.
ExprTree* CachedExprEnvelope::CacheTree(const std::string& name, ExprTree* tree, const std::string& text) {
    if (tree) {
        NodeKindCode kind = tree->NodeKind();
        // These kinds come back as they are, with no entry made and no counter changed; an
        // envelope is thus never wrapped in a second one.
        if (kind == LODAX_NODE || kind == EXPR_LIST_NODE || kind == EXPR_ENVELOPE) return tree;
    }
    std::shared_ptr<CacheEntry> entry = LodaxCache::Instance()->AddOrShare(name, text, tree);
    CachedExprEnvelope* envelope = new (std::nothrow) CachedExprEnvelope(std::move(entry));
    if (!envelope) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return envelope;
}

// Nothing is parsed here, so malformed text still gets an envelope; the failure shows when
// WrappedExpr() first needs the tree.
CachedExprEnvelope* CachedExprEnvelope::CacheText(const std::string& name, const std::string& text) {
    std::shared_ptr<CacheEntry> entry = LodaxCache::Instance()->AddText(name, text);
    CachedExprEnvelope* envelope = new (std::nothrow) CachedExprEnvelope(std::move(entry));
    if (!envelope) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return envelope;
}

// Null means either that the pair has no usable entry or that the envelope could not be allocated;
// only the second sets the library error.
CachedExprEnvelope* CachedExprEnvelope::CheckCache(const std::string& name, const std::string& text) {
    std::shared_ptr<CacheEntry> entry = LodaxCache::Instance()->Find(name, text);
    if (!entry) return nullptr;
    CachedExprEnvelope* envelope = new (std::nothrow) CachedExprEnvelope(std::move(entry));
    if (!envelope) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return envelope;
}

bool CachedExprEnvelope::DumpCache(const char* file_name) {
    // Uses Existing(), not Instance(), so that asking for diagnostics does not create a cache.
    std::shared_ptr<LodaxCache> cache = LodaxCache::Existing();
    return cache && cache->DumpToFile(file_name);
}

bool CachedExprEnvelope::CacheStatistics(uint32_t& hits, uint32_t& misses, uint32_t& queries, uint32_t& replaced,
                                         uint32_t& flushed, uint32_t& unused) {
    std::shared_ptr<LodaxCache> cache = LodaxCache::Existing();
    // Without a cache the six arguments are left as they were.
    if (!cache) return false;
    cache->Statistics(hits, misses, queries, replaced, flushed, unused);
    return true;
}

void CachedExprEnvelope::PrintCacheSummary(FILE* stream) {
    if (std::shared_ptr<LodaxCache> cache = LodaxCache::Existing()) cache->PrintSummary(stream);
}

void CachedExprEnvelope::ResetForTesting() { LodaxCache::Reset(); }

// The copy shares the entry, so no tree is duplicated and the entry's use count goes up by one.
ExprTree* CachedExprEnvelope::Copy() const {
    CachedExprEnvelope* copy = new (std::nothrow) CachedExprEnvelope(entry_);
    if (!copy) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return copy;
}

bool CachedExprEnvelope::StructurallyEqual(const ExprTree* other) const {
    if (other == this) return true;
    if (!other) return false;
    NodeKindCode kind = other->NodeKind();
    if (!entry_) return false;
    if (kind != EXPR_ENVELOPE) {
        // Compares only with a tree that is already there: an entry whose text has not been parsed
        // yet answers false.
        ExprTree* tree = entry_->TreeIfParsed();
        return tree && tree->StructurallyEqual(other);
    }
    const CachedExprEnvelope* theirs = static_cast<const CachedExprEnvelope*>(other);
    if (!theirs->entry_) return false;
    // Envelopes sharing an entry are equal without looking at the tree. With different entries,
    // both texts are parsed if need be, and a failed parse on either side makes the answer false.
    if (theirs->entry_ == entry_) return true;
    ExprTree* mine = WrappedExpr();
    ExprTree* their_tree = theirs->WrappedExpr();
    // Compared tree to tree: a tree asked about an envelope would not look
    // inside it.
    return mine && their_tree && mine->StructurallyEqual(their_tree);
}

// Like the two methods after it, hands the caller's context on to the shared tree, parsing it
// first if this is its first use; text that does not parse makes the call return false.
bool CachedExprEnvelope::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    ExprTree* tree = WrappedExpr();
    return tree && tree->EvaluateSignificantInState(context, value, significant);
}

bool CachedExprEnvelope::DoEvaluate(EvalContext& context, Value& value) const {
    ExprTree* tree = WrappedExpr();
    return tree && tree->EvaluateInState(context, value);
}

bool CachedExprEnvelope::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const {
    ExprTree* tree = WrappedExpr();
    return tree && tree->DoFlatten(context, value, residual, op_kind);
}

// Looks the pair up first, so that a hit costs no parse. For a new pair inserted twice, the first
// call counts one query and one miss, the second one query and one hit.
bool InsertExprTextThroughCache(Lodax& record, const std::string& name, const std::string& text, bool lazy) {
    ExprTree* node = CachedExprEnvelope::CheckCache(name, text);
    if (!node) {
        if (lazy) {
            // The lazy way does not refuse malformed text at insertion, while the other way
            // returns false before an entry is made.
            node = CachedExprEnvelope::CacheText(name, text);
        } else {
            ExprTree* tree = nullptr;
            if (!ParseAttributeText(text, tree)) return false;
            // Another thread may have added the pair since the lookup; CacheTree() then drops this
            // tree and shares that entry.
            node = CachedExprEnvelope::CacheTree(name, tree, text);
        }
    }
    return node && record.InsertExpr(name, node);
}

}  // namespace lodax

// -------------------------------------------------------------------- table

using lodax::CacheEntry;
using lodax::ExprTree;

LodaxCache::~LodaxCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    destroying_ = true;
    // The table holds weak pointers, so clearing it destroys no entry; those still in use live on
    // with their envelopes.
    table_.clear();
}

std::shared_ptr<LodaxCache> LodaxCache::Instance() {
    lodax::CacheHolder& holder = lodax::Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    // The cache must be owned by a shared pointer, because NewEntry() gives each entry a weak link
    // taken with weak_from_this().
    if (!holder.cache) holder.cache = std::make_shared<LodaxCache>();
    return holder.cache;
}

std::shared_ptr<LodaxCache> LodaxCache::Existing() {
    lodax::CacheHolder& holder = lodax::Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    return holder.cache;
}

void LodaxCache::Reset() {
    // Callers that already hold the cache keep it alive past this call, while the next Instance()
    // makes a new one.
    std::shared_ptr<LodaxCache> dropped;
    {
        lodax::CacheHolder& holder = lodax::Holder();
        std::lock_guard<std::mutex> lock(holder.mutex);
        dropped.swap(holder.cache);
    }
    // The cache dies here, outside the holder's lock.
}

// The caller must hold `mutex_`. `listed` says whether the pair has a slot in the table; it is
// true even when null is returned because the slot's entry has expired or is stale.
std::shared_ptr<CacheEntry> LodaxCache::LiveEntry(const std::string& name, const std::string& text, bool& listed) {
    listed = false;
    auto by_name = table_.find(name);
    if (by_name == table_.end()) return nullptr;
    auto by_text = by_name->second.find(text);
    if (by_text == by_name->second.end()) return nullptr;
    listed = true;
    // lock() either gains a share in the entry or yields null, so the entry cannot die between the
    // check and its use.
    std::shared_ptr<CacheEntry> entry = by_text->second.lock();
    // A stale entry is not shared again: a new one takes its place.
    if (entry && entry->Stale()) return nullptr;
    return entry;
}

// The caller must hold `mutex_`. The slot is overwritten if the pair is already listed; envelopes
// on the earlier entry keep using it. The returned pointer is the entry's only owner, since the
// table's link is weak.
std::shared_ptr<CacheEntry> LodaxCache::NewEntry(const std::string& name, const std::string& text, ExprTree* tree) {
    auto entry = std::make_shared<CacheEntry>(name, text, tree, weak_from_this());
    table_[name][text] = entry;
    return entry;
}

// With a tree, a live pair counts as a hit and a replacement, and a new pair as a miss. With a
// null tree this is a mere lookup: it counts a query, plus a hit if found, and otherwise returns
// null.
std::shared_ptr<CacheEntry> LodaxCache::AddOrShare(const std::string& name, const std::string& text, ExprTree* tree) {
    std::shared_ptr<CacheEntry> entry;
    ExprTree* discard = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool listed = false;
        entry = LiveEntry(name, text, listed);
        if (entry) {
            ++hits_;
            if (tree) {
                discard = tree;
                ++replaced_;
            } else {
                ++queries_;
            }
        } else if (tree) {
            entry = NewEntry(name, text, tree);
            ++misses_;
        } else {
            ++queries_;
        }
    }
    // Deleted only after the lock is released: a tree holding the last envelope of some entry
    // would run that entry's destructor, which calls EntryDied() and takes the same mutex.
    delete discard;
    return entry;
}

std::shared_ptr<CacheEntry> LodaxCache::AddText(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool listed = false;
    std::shared_ptr<CacheEntry> entry = LiveEntry(name, text, listed);
    if (entry) {
        ++hits_;
        return entry;
    }
    // No query is counted here; InsertExprTextThroughCache() has already had one counted by
    // Find().
    ++misses_;
    return NewEntry(name, text, nullptr);
}

std::shared_ptr<CacheEntry> LodaxCache::Find(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool listed = false;
    std::shared_ptr<CacheEntry> entry = LiveEntry(name, text, listed);
    ++queries_;
    // An entry that died but is still listed is not a hit: the caller makes
    // a new one.
    if (entry) ++hits_;
    return entry;
}

void LodaxCache::EntryDied(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroying_) return;
    auto by_name = table_.find(name);
    if (by_name == table_.end()) return;
    // Counted whenever the name is still listed, even when a new entry has
    // already taken the pair's place: the counter tells how often a dying
    // entry found its name in the table.
    ++flushed_;
    auto by_text = by_name->second.find(text);
    if (by_text == by_name->second.end()) return;
    // A live entry listed under the pair has already taken this one's place.
    if (!by_text->second.expired()) return;
    // Removes the name together with its last text, so no empty inner map stays behind. With two
    // texts listed, the first death erases one text and the second erases the name.
    if (by_name->second.size() == 1) {
        table_.erase(by_name);
    } else {
        by_name->second.erase(by_text);
    }
}

void LodaxCache::Statistics(uint32_t& hits, uint32_t& misses, uint32_t& queries, uint32_t& replaced, uint32_t& flushed,
                            uint32_t& unused) {
    // All counters are copied under one lock, so they belong to the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    hits = hits_;
    misses = misses_;
    queries = queries_;
    replaced = replaced_;
    flushed = flushed_;
    unused = unused_;
}

bool LodaxCache::DumpToFile(const char* file_name) {
    if (!file_name) return false;
    // Opened for appending, so repeated dumps pile up in one file, and opened before the lock is
    // taken, so that a failure leaves the table alone.
    FILE* file = fopen(file_name, "a+");
    if (!file) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t hits = hits_, misses = misses_;
    unsigned long entries = 0, uses = 0, pruned = 0;
    for (auto& by_name : table_) {
        for (auto it = by_name.second.begin(); it != by_name.second.end();) {
            // The count is the number of owners, chiefly the envelopes sharing the entry. Zero
            // means the last one has gone but EntryDied() has not yet removed the slot.
            long count = it->second.use_count();
            if (count > 0) {
                fprintf(file, "[%s = %s] - %lu\n", by_name.first.c_str(), it->first.c_str(),
                        static_cast<unsigned long>(count));
                uses += static_cast<unsigned long>(count);
                ++entries;
                ++it;
            } else {
                fprintf(file, "EXPIRED ** %s = %s\n", by_name.first.c_str(), it->first.c_str());
                // erase() returns the following position, which is why the loop header does not
                // advance the iterator. The dying entry later finds its text gone and returns from
                // EntryDied() early.
                it = by_name.second.erase(it);
                ++pruned;
            }
        }
    }
    const char* dashes = "------------------------------------------------\n";
    fputs(dashes, file);
    fprintf(file, "LodaxCache data for PID(%d)\n", static_cast<int>(getpid()));
    fprintf(file, "Hits [%lu - %f] Misses[%lu - %f] Querys[%lu]\n", static_cast<unsigned long>(hits),
            lodax::Percent(hits, hits + misses), static_cast<unsigned long>(misses),
            lodax::Percent(misses, hits + misses), static_cast<unsigned long>(queries_));
    fprintf(file, "Entries[%lu] UseCount[%lu] FlushedCount[%lu]\n", entries, uses,
            static_cast<unsigned long>(flushed_));
    fprintf(file, "Pruned[%lu] - SHOULD BE 0\n", pruned);
    fputs(dashes, file);
    fclose(file);
    return true;
}

// Only reads the table, unlike DumpToFile(): an expired slot stays and counts as a value with zero
// uses.
void LodaxCache::PrintSummary(FILE* stream) {
    if (!stream) return;
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned long names = 0, single_use_names = 0, singleton_names = 0;
    unsigned long values = 0, single_use_values = 0, use_total = 0, use_max = 0;
    for (const auto& by_name : table_) {
        ++names;
        unsigned long name_max = 0;
        for (const auto& by_text : by_name.second) {
            unsigned long count = static_cast<unsigned long>(by_text.second.use_count());
            ++values;
            if (count == 1) ++single_use_values;
            use_total += count;
            if (count > use_max) use_max = count;
            if (count > name_max) name_max = count;
        }
        // Despite the variable's name this counts names with a single text, however often it is
        // used; the next line counts names none of whose texts has two or more users. If A has
        // texts used 1 and 3 times and B has one text used once, both counters end at 1 (B), with
        // 3 values, 2 of them single-use, a total of 5 and a maximum of 3.
        if (by_name.second.size() < 2) ++single_use_names;
        if (name_max < 2) ++singleton_names;
    }
    fprintf(stream, "Attribs: %lu SingleUseAttribs: %lu AttribsWithOnlySingletons: %lu\n", names, single_use_names,
            singleton_names);
    fprintf(stream, "Values: %lu SingleUseValues: %lu UseCountTot:%lu UseCountMax: %lu\n", values, single_use_values,
            use_total, use_max);
    fprintf(stream, "Hits:%lu (%.2f%%) Misses: %lu (%.2f%%) Querys: %lu\n", static_cast<unsigned long>(hits_),
            lodax::Percent(hits_, hits_ + misses_), static_cast<unsigned long>(misses_),
            lodax::Percent(misses_, hits_ + misses_), static_cast<unsigned long>(queries_));
}
