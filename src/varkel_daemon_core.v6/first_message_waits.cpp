// See first_message_waits.h.
#include "varkel_daemon_core.v6/internal/first_message_waits.h"

#include <iterator>
#include <list>
#include <map>
#include <utility>

#include "varkel_utils/config/param_info.h"

namespace {

// The waiter pointer serves only as an identity and is not dereferenced here.
struct Wait {
    const void* waiter;
    std::string peer;
    std::function<void(const char*)> drop;
};

// Three views of the same records, which must change together. List iterators stay valid while
// other elements come and go, so by_waiter can store them. A peer without waits has no per_peer
// entry.
struct Waits {
    std::list<Wait> oldest_first;
    std::map<const void*, std::list<Wait>::iterator> by_waiter;
    std::map<std::string, size_t> per_peer;
};

Waits& waits() {
    static Waits table;
    return table;
}

// Takes the record out, then closes its connection.
void drop_wait(std::list<Wait>::iterator at, const char* why) {
    // The callable is moved out first because ending the wait destroys the record. Since the
    // record is gone before the callable runs, a nested first_message_wait_end for this waiter
    // finds nothing and returns.
    std::function<void(const char*)> drop = std::move(at->drop);
    first_message_wait_end(at->waiter);
    drop(why);
}

// The peer's oldest record other than the one of `keep`.
std::list<Wait>::iterator oldest_of_peer(const std::string& peer, const void* keep) {
    Waits& table = waits();
    for (auto at = table.oldest_first.begin(); at != table.oldest_first.end(); ++at) {
        if (at->peer == peer && at->waiter != keep) return at;
    }
    return table.oldest_first.end();
}

}  // namespace

void first_message_wait_begin(const void* waiter, const std::string& peer_address,
                              std::function<void(const char* why)> drop) {
    Waits& table = waits();
    // A repeated begin keeps the first record, its place in the order and its callable.
    if (table.by_waiter.count(waiter)) return;
    table.oldest_first.push_back({waiter, peer_address, std::move(drop)});
    table.by_waiter[waiter] = std::prev(table.oldest_first.end());
    size_t& count = ++table.per_peer[peer_address];
    const int limit = param_get_int("SEC_TCP_IDLE_CONNECTIONS_PER_PEER", kDefaultIdleConnectionsPerPeer, 1);
    // The new wait is already counted here. With a limit of 2, a third wait from one address makes
    // 3, and that address's oldest other wait is dropped, leaving 2.
    if (count <= static_cast<size_t>(limit)) return;
    auto oldest = oldest_of_peer(peer_address, waiter);
    if (oldest != table.oldest_first.end()) {
        drop_wait(oldest,
                  "its address has more connections not yet admitted to a command than "
                  "SEC_TCP_IDLE_CONNECTIONS_PER_PEER allows");
    }
}

void first_message_wait_end(const void* waiter) {
    Waits& table = waits();
    auto row = table.by_waiter.find(waiter);
    if (row == table.by_waiter.end()) return;
    auto peer = table.per_peer.find(row->second->peer);
    // Erasing at zero keeps the map from growing with every address ever seen.
    if (peer != table.per_peer.end() && --peer->second == 0) table.per_peer.erase(peer);
    // The list goes first because row holds the iterator it needs.
    table.oldest_first.erase(row->second);
    table.by_waiter.erase(row);
}

bool close_oldest_first_message_wait(const char* why) {
    Waits& table = waits();
    if (table.oldest_first.empty()) return false;
    drop_wait(table.oldest_first.begin(), why);
    return true;
}

size_t first_message_wait_count() { return waits().oldest_first.size(); }
