// Lookups of the global configuration remembered until it changes.
//
// The configuration keeps a change count: every insert into a macro set,
// every store, exchange or reset of a value, every emptying of a set (a
// reload or reconfiguration starts with one) and every change of the
// program's identity (its subsystem or local name, which choose the
// prefixed entries a lookup sees) bumps it.  A ConfigMemo holds a value
// read from the configuration together with the count it was read under,
// and reads again when the count has moved, so a change between two uses
// always takes effect at the second.
//
// Invariants:
// - The count is read before the value, so a change made while the value
//   is read leaves the memo stale and the next use reads again.
// - A memo is per thread (declare it thread_local): the global set is used
//   by one thread at a time, the memos by their own thread only.
// - Only lookups whose answer depends on the global configuration and the
//   program's identity alone belong in a memo; a value expanded from the
//   environment ($ENV) is read again only after a configuration change.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_MEMO_H
#define VARKEL_UTILS_CONFIG_CONFIG_MEMO_H

#include <cstdint>

// The global configuration's change count; starts at 1.
uint64_t config_change_count();
// Bumps the change count.
void note_config_change();

template <typename T>
class ConfigMemo {
public:
    // The remembered value, read with read() first and whenever the
    // configuration changed since.
    template <typename Read>
    const T& get(Read read) {
        const uint64_t now = config_change_count();
        if (count_ != now) {
            value_ = read();
            count_ = now;
        }
        return value_;
    }

private:
    uint64_t count_ = 0;  // 0: never read
    T value_{};
};

#endif
