// StatisticsPool: a registry of statistics entries by name.  It owns the
// entries it creates and references others, keeps for every published name
// the flags under which its entry is published, advances, clears and
// resizes the windows of all its entries together, and publishes or
// unpublishes all of them into a record in one call, filtered by the level,
// gates and categories of the request.
//
// Invariants: one publication record per name, one probe record per entry
// (so an entry published under several names is advanced and cleared once);
// only pool-owned entries carry a destroy operation.  Single-threaded: the
// pool belongs to its owner's thread.
#ifndef VARKEL_UTILS_STATS_STATISTICS_POOL_H
#define VARKEL_UTILS_STATS_STATISTICS_POOL_H

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "varkel_utils/stats/generic_stats.h"

namespace compat_lodax {
class Lodax;
}

typedef void (*StatsPublishFn)(void* probe, compat_lodax::Lodax& ad, const char* name, int flags);
typedef void (*StatsUnpublishFn)(void* probe, compat_lodax::Lodax& ad, const char* name);
typedef void (*StatsAdvanceFn)(void* probe, int slots);
typedef void (*StatsClearFn)(void* probe);
typedef void (*StatsSetWindowFn)(void* probe, int slots);
typedef void (*StatsDestroyFn)(void* probe);

// The operations of one entry kind, for the pool's records.
template <typename K>
struct StatsKindOps {
    static void publish(void* p, compat_lodax::Lodax& ad, const char* name, int flags) {
        static_cast<K*>(p)->Publish(ad, name, flags);
    }
    static void unpublish(void* p, compat_lodax::Lodax& ad, const char* name) {
        static_cast<K*>(p)->Unpublish(ad, name);
    }
    static void advance(void* p, int n) { static_cast<K*>(p)->AdvanceSlots(n); }
    static void clear(void* p) { static_cast<K*>(p)->Clear(); }
    static void set_window(void* p, int n) { static_cast<K*>(p)->SetWindowSlots(n); }
    static void destroy(void* p) { delete static_cast<K*>(p); }

    // Kinds without a window (the peak value) have no advance or length.
    template <typename U, typename = void>
    struct Windowed : std::false_type {};
    template <typename U>
    struct Windowed<U, std::void_t<decltype(&U::AdvanceSlots)>> : std::true_type {};
    static StatsAdvanceFn advance_op() {
        if constexpr (Windowed<K>::value) {
            return &advance;
        } else {
            return nullptr;
        }
    }
    template <typename U, typename = void>
    struct Sizable : std::false_type {};
    template <typename U>
    struct Sizable<U, std::void_t<decltype(&U::SetWindowSlots)>> : std::true_type {};
    static StatsSetWindowFn set_window_op() {
        if constexpr (Sizable<K>::value) {
            return &set_window;
        } else {
            return nullptr;
        }
    }
};

struct publication_record {
    int code = 0;
    int flags = 0;
    bool owned_by_pool = false;
    bool listed = false;
    int16_t saved_level = 0;
    void* probe = nullptr;
    const char* attribute = nullptr;
    StatsPublishFn publish = nullptr;
    StatsUnpublishFn unpublish = nullptr;
};

struct probe_record {
    int code = 0;
    bool fOwnedByPool = false;
    StatsAdvanceFn advance = nullptr;
    StatsClearFn clear = nullptr;
    StatsSetWindowFn set_window = nullptr;
    StatsDestroyFn destroy = nullptr;
};

class StatisticsPool {
public:
    StatisticsPool();
    ~StatisticsPool();
    StatisticsPool(const StatisticsPool&) = delete;
    StatisticsPool& operator=(const StatisticsPool&) = delete;

    void RegisterProbe(const char* name, int code, void* probe, bool owned, const char* attribute, int flags,
                       StatsPublishFn publish, StatsUnpublishFn unpublish, StatsAdvanceFn advance, StatsClearFn clear,
                       StatsSetWindowFn set_window, StatsDestroyFn destroy);
    void AddPublication(const char* name, int code, void* probe, bool owned, const char* attribute, int flags,
                        StatsPublishFn publish, StatsUnpublishFn unpublish);
    // The publication record of the name; false when there is none.
    bool FindProbe(const char* name, publication_record& out) const;
    stats_sample_summary* CreateSampleSummary(const char* name, const char* attribute, int flags);
    void DropProbe(const char* name);
    int DropProbesInRange(void* first, void* last);
    void ClearAll();
    [[noreturn]] void ClearRecent();
    void ResizeWindows(int window, int quantum);
    void AdvanceWindows(int slots);
    void PublishInto(compat_lodax::Lodax& ad, int flags);
    void PublishInto(compat_lodax::Lodax& ad, const char* prefix, int flags);
    void UnpublishFrom(compat_lodax::Lodax& ad);
    void UnpublishFrom(compat_lodax::Lodax& ad, const char* prefix);
    int ApplyPublishList(const char* list, int flags, bool restore);

    // A windowed or averaged entry the caller owns, published under name.
    template <typename K>
    K* AddProbe(const char* name, K* probe, const char* attribute = nullptr, int flags = 0) {
        using Ops = StatsKindOps<K>;
        RegisterProbe(name, K::kUnit, probe, false, attribute, flags, Ops::publish, Ops::unpublish, Ops::advance_op(),
                      Ops::clear, Ops::set_window_op(), nullptr);
        return probe;
    }
    // A windowed or averaged entry the pool creates and owns.
    template <typename K>
    K* NewProbe(const char* name, const char* attribute = nullptr, int flags = 0) {
        publication_record existing;
        if (FindProbe(name, existing) && existing.code == K::kUnit) return static_cast<K*>(existing.probe);
        K* probe = new K();
        using Ops = StatsKindOps<K>;
        RegisterProbe(name, K::kUnit, probe, true, attribute, flags, Ops::publish, Ops::unpublish, Ops::advance_op(),
                      Ops::clear, Ops::set_window_op(), Ops::destroy);
        return probe;
    }

    int publicationCount() const;
    int probeCount() const;

private:
    struct Tables;
    void free_publication(const publication_record& record);
    std::unique_ptr<Tables> tables_;
};

#endif
