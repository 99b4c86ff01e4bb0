// The statistics pool's two tables (publication records by name, probe
// records by entry address) and the operations that walk them.
#include "varkel_utils/stats/statistics_pool.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/hash_functions.h"
#include "varkel_utils/strings/hashtable.h"

namespace {

// Spreads an entry address over the whole word. The multiplication carries differences only toward
// the high bits, so the last shift folds them back down to the low ones.
uint64_t hash_probe_address(void* const& key) {
    uint64_t v = reinterpret_cast<uintptr_t>(key);
    // Entries are aligned: the low bits carry nothing.
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return v ^ (v >> 29);
}

// Orders names without regard to ASCII case, so a publish list matches attributes however they are
// capitalised.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return ascii_stricmp(a.c_str(), b.c_str()) < 0;
    }
};

// Multi-attribute kinds: summaries, count-and-runtime and the averages.
bool publishes_several(int code) {
    // The entry class is the high byte: 0x0601 gives 6 and 0x0206 gives 2, both true, while 0x0406
    // gives 4 and is false.
    int kind = (code >> 8) & 0xFF;
    return kind == 0x02 || kind > 0x05;
}

}  // namespace

// One probe may be published under several names, but has a single record in the address table.
// Operations on the entries themselves walk that table, so each entry is handled once.
struct StatisticsPool::Tables {
    HashTable<std::string, publication_record> pub{hash_std_string};
    HashTable<void*, probe_record> pool{hash_probe_address};
};

StatisticsPool::StatisticsPool() : tables_(new Tables) {}

// Attribute texts are released through the name table, then entries are destroyed through the
// address table, so an entry with two names is not destroyed twice.
StatisticsPool::~StatisticsPool() {
    std::string name;
    publication_record item;
    tables_->pub.restartIteration();
    while (tables_->pub.iterate(name, item)) free_publication(item);
    tables_->pub.clear();
    void* probe = nullptr;
    probe_record record;
    tables_->pool.restartIteration();
    while (tables_->pool.iterate(probe, record)) {
        if (record.destroy) record.destroy(probe);
    }
    tables_->pool.clear();
}

// An owned attribute text must come from malloc or strdup, since it is released with free. Texts
// of entries the pool does not own are left to their owner.
void StatisticsPool::free_publication(const publication_record& record) {
    if (record.owned_by_pool && record.attribute) free(const_cast<char*>(record.attribute));
}

int StatisticsPool::publicationCount() const { return tables_->pub.getNumElements(); }
int StatisticsPool::probeCount() const { return tables_->pool.getNumElements(); }

// Enters the probe in both tables. A null callback is allowed and makes the matching pool-wide
// operation pass over this entry.
void StatisticsPool::RegisterProbe(const char* name, int code, void* probe, bool owned, const char* attribute,
                                   int flags, StatsPublishFn publish, StatsUnpublishFn unpublish,
                                   StatsAdvanceFn advance, StatsClearFn clear, StatsSetWindowFn set_window,
                                   StatsDestroyFn destroy) {
    AddPublication(name, code, probe, owned, attribute, flags, publish, unpublish);
    probe_record record;
    record.code = code;
    record.fOwnedByPool = owned;
    record.advance = advance;
    record.clear = clear;
    record.set_window = set_window;
    record.destroy = destroy;
    tables_->pool.insert(probe, record, true);
}

void StatisticsPool::AddPublication(const char* name, int code, void* probe, bool owned, const char* attribute,
                                    int flags, StatsPublishFn publish, StatsUnpublishFn unpublish) {
    publication_record record;
    record.code = code;
    record.flags = flags;
    record.owned_by_pool = owned;
    record.probe = probe;
    record.attribute = attribute;
    record.publish = publish;
    record.unpublish = unpublish;
    publication_record old;
    // A name registered again gives up its old text, unless the new record carries the same
    // pointer, which would then be freed while in use.
    if (tables_->pub.lookup(name, old) == 0 && old.attribute != attribute) free_publication(old);
    tables_->pub.insert(name, record, true);
}

// The table lookup returns 0 when the key is found. A null name is simply not found.
bool StatisticsPool::FindProbe(const char* name, publication_record& out) const {
    return name && tables_->pub.lookup(name, out) == 0;
}

// Returns the entry already registered under the name, ignoring the attribute and flags passed in,
// or creates one owned by the pool. The name must not belong to an entry of another kind, because
// the stored pointer is cast without looking at its code.
stats_sample_summary* StatisticsPool::CreateSampleSummary(const char* name, const char* attribute, int flags) {
    publication_record existing;
    if (FindProbe(name, existing)) return static_cast<stats_sample_summary*>(existing.probe);
    stats_sample_summary* probe = new stats_sample_summary();
    // The record keeps its own copy, so the caller's text need not outlive the call;
    // free_publication releases it because the entry is registered as owned.
    const char* copy = attribute ? strdup(attribute) : nullptr;
    using Ops = StatsKindOps<stats_sample_summary>;
    // This kind has no window, hence the null advance and window callbacks.
    RegisterProbe(name, STATS_CODE_SAMPLE_SUMMARY, probe, true, copy, flags, Ops::publish, Ops::unpublish, nullptr,
                  Ops::clear, nullptr, Ops::destroy);
    return probe;
}

// Unknown and null names are ignored. The record found is a copy, so its probe address is still at
// hand after the name has been removed.
void StatisticsPool::DropProbe(const char* name) {
    publication_record item;
    if (!FindProbe(name, item)) return;
    free_publication(item);
    tables_->pub.remove(name);
    probe_record record;
    if (tables_->pool.lookup(item.probe, record) == 0) {
        if (record.destroy) record.destroy(item.probe);
        tables_->pool.remove(item.probe);
    }
}

// Drops the entries whose address lies between the two ends, both included, such as the members of
// one object. The result counts entries, not names, so an entry published twice adds 1.
int StatisticsPool::DropProbesInRange(void* first, void* last) {
    auto in_range = [first, last](void* p) {
        // The addresses are compared as integers because the language gives no dependable order to
        // pointers into unrelated objects.
        return reinterpret_cast<uintptr_t>(p) >= reinterpret_cast<uintptr_t>(first) &&
               reinterpret_cast<uintptr_t>(p) <= reinterpret_cast<uintptr_t>(last);
    };
    std::string name;
    publication_record item;
    tables_->pub.restartIteration();
    while (tables_->pub.iterate(name, item)) {
        if (!in_range(item.probe)) continue;
        free_publication(item);
        tables_->pub.remove(name);
    }
    int removed = 0;
    void* probe = nullptr;
    probe_record item2;
    tables_->pool.restartIteration();
    while (tables_->pool.iterate(probe, item2)) {
        if (!in_range(probe)) continue;
        // Entries in the range must belong to the caller; meeting one owned by the pool stops the
        // process.
        if (item2.fOwnedByPool) stats_fatal(1054, "Assertion ERROR on (%s)", "!item2.fOwnedByPool");
        if (item2.destroy) item2.destroy(probe);
        tables_->pool.remove(probe);
        ++removed;
    }
    return removed;
}

void StatisticsPool::ClearAll() {
    void* probe = nullptr;
    probe_record record;
    tables_->pool.restartIteration();
    while (tables_->pool.iterate(probe, record)) {
        if (record.clear) record.clear(probe);
    }
}

void StatisticsPool::ClearRecent() { stats_fatal(__LINE__, "StatisticsPool::ClearRecent has not been implemented"); }

void StatisticsPool::ResizeWindows(int window, int quantum) {
    // The division drops any remainder: a window of 1300 with a quantum of 240 gives 5 slots, as
    // 1200 does. Without a positive quantum the window is taken as a slot count already.
    int slots = quantum > 0 ? window / quantum : window;
    void* probe = nullptr;
    probe_record record;
    tables_->pool.restartIteration();
    while (tables_->pool.iterate(probe, record)) {
        if (record.set_window) record.set_window(probe, slots);
    }
}

// Walks the entries, not the names: an entry published under two names must still move by the
// given slots only once.
void StatisticsPool::AdvanceWindows(int slots) {
    if (slots <= 0) return;
    void* probe = nullptr;
    probe_record record;
    tables_->pool.restartIteration();
    while (tables_->pool.iterate(probe, record)) {
        if (record.advance) record.advance(probe, slots);
    }
}

void StatisticsPool::PublishInto(compat_lodax::Lodax& ad, int flags) { PublishInto(ad, nullptr, flags); }

// Publishes the records that pass the request's filters. A debug or recent gate on a record must
// also be set in the request, kinds must overlap when both sides name some, and the record's level
// may not exceed the requested one: a verbose record is left out of a basic request.
void StatisticsPool::PublishInto(compat_lodax::Lodax& ad, const char* prefix, int flags) {
    std::string name;
    publication_record item;
    std::string attr;
    tables_->pub.restartIteration();
    while (tables_->pub.iterate(name, item)) {
        int f = item.flags;
        if ((f & SP_GATE_DEBUG) && !(flags & SP_GATE_DEBUG)) continue;
        if ((f & SP_GATE_RECENT) && !(flags & SP_GATE_RECENT)) continue;
        if ((f & SP_KIND_MASK) && (flags & SP_KIND_MASK) && !(f & flags & SP_KIND_MASK)) continue;
        if ((f & SP_LEVEL_MASK) > (flags & SP_LEVEL_MASK)) continue;
        if (!item.publish) continue;
        const char* base = item.attribute ? item.attribute : name.c_str();
        if (prefix && *prefix) {
            attr = prefix;
            attr += base;
            base = attr.c_str();
        }
        // Zeros are skipped only when both the record and the request ask for it. The publish
        // function receives the record's flags, not the request's.
        if (!(flags & SP_SKIP_ZERO)) f &= ~SP_SKIP_ZERO;
        item.publish(item.probe, ad, base, f);
    }
}

void StatisticsPool::UnpublishFrom(compat_lodax::Lodax& ad) { UnpublishFrom(ad, nullptr); }

// No filters apply here, so attributes go whatever flags they were published with. The prefix must
// be the one given to PublishInto, because the names are built again the same way.
void StatisticsPool::UnpublishFrom(compat_lodax::Lodax& ad, const char* prefix) {
    std::string name;
    publication_record item;
    tables_->pub.restartIteration();
    while (tables_->pub.iterate(name, item)) {
        std::string attr = prefix ? prefix : "";
        attr += item.attribute ? item.attribute : name.c_str();
        if (item.unpublish) {
            item.unpublish(item.probe, ad, attr.c_str());
        } else {
            ad.Delete(attr);
        }
    }
}

// Gives the records named in the list the level from the flags, and with restore set puts earlier
// listed ones back to their saved level. A record matches by its base name or by an attribute it
// produces. An empty or null list returns before anything is restored.
int StatisticsPool::ApplyPublishList(const char* list, int flags, bool restore) {
    if (!list || !*list) return 0;
    std::set<std::string, NoCaseLess> names;
    const char* p = list;
    while (*p) {
        while (*p && strchr(", \t\r\n", *p)) ++p;
        const char* start = p;
        while (*p && !strchr(", \t\r\n", *p)) ++p;
        // Trailing separators leave an empty stretch at the end, which must not become a name.
        if (p > start) names.emplace(start, p);
    }
    // Collected first: a record is updated in place by name below.
    std::vector<std::pair<std::string, publication_record>> records;
    std::string key;
    publication_record item;
    tables_->pub.restartIteration();
    while (tables_->pub.iterate(key, item)) records.emplace_back(key, item);

    compat_lodax::Lodax scratch;
    for (auto& [name, record] : records) {
        if (!record.publish) continue;
        const char* base = record.attribute ? record.attribute : name.c_str();
        bool listed = names.count(base) != 0;
        // Entries of these classes derive several attribute names from the base, so they are
        // published into a scratch record and the names found there are looked up.
        if (!listed && publishes_several(record.code)) {
            scratch.Clear();
            // Zero skipping is off and the level is full for this trial, so that zero values and
            // averages not yet mature still show their names.
            int f = (record.flags & ~(SP_SKIP_ZERO | SP_LEVEL_MASK)) | SP_LEVEL_ALL;
            record.publish(record.probe, scratch, base, f);
            scratch.RestartNameScan();
            const char* attr = nullptr;
            while (!listed && (attr = scratch.NextAttributeName()) != nullptr) listed = names.count(attr) != 0;
        }
        int before = record.flags;
        bool was_listed = record.listed;
        if (listed) {
            record.flags = (record.flags & ~SP_LEVEL_MASK) | (flags & SP_LEVEL_MASK);
            // The level is saved only on the first change. A basic record raised to verbose saves
            // 1; raising it again to the full level keeps that 1, so a restore returns it to
            // basic.
            if (record.flags != before && !record.listed) {
                record.saved_level = static_cast<int16_t>((before & SP_LEVEL_MASK) >> 16);
                record.listed = true;
            }
        } else if (restore && record.listed) {
            // The saved two bits go back to their place: 1 becomes 0x00010000.
            record.flags = (record.flags & ~SP_LEVEL_MASK) | ((record.saved_level & 3) << 16);
            record.listed = false;
        }
        // The loop works on copies, so a changed record has to be written back under its name;
        // unchanged ones are left alone.
        if (record.flags != before || record.listed != was_listed) tables_->pub.insert(name, record, true);
    }
    return 0;
}
