// HashTable: a chained hash table with a caller-given hash function, its own
// iteration cursor, and a registry of external iterators.
//
// Invariants: an entry lives in bucket hash(key) % bucket_count; keys are
// unique and stored by value.  The table starts with 7 buckets and grows to
// 2n + 1 when an insert brings the load to 0.8, but never while an external
// iterator is registered, so live iterators stay valid; removing an entry
// moves every iterator and the table's own cursor off it.  Growth and
// clear() restart the table's own cursor.  Not locked: the owner guards a
// table shared between threads.
#ifndef VARKEL_UTILS_STRINGS_HASHTABLE_H
#define VARKEL_UTILS_STRINGS_HASHTABLE_H

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "varkel_utils/log/fatal_error.h"

template <typename K, typename V>
class HashTableIterator;

template <typename K, typename V>
struct HashTableEntry {
    K key;
    V value;
    HashTableEntry* next;
};

template <typename K, typename V>
class HashTable {
public:
    using HashFunction = uint64_t (*)(const K&);
    using Entry = HashTableEntry<K, V>;

    explicit HashTable(HashFunction hashfcn) : hashfcn_(hashfcn) {
        VARKEL_ASSERT(hashfcn != 0);
        buckets_ = new (std::nothrow) Entry*[bucket_count_]();
        if (!buckets_) VARKEL_FATAL("Insufficient memory for hash table");
    }
    ~HashTable() {
        clear();
        for (HashTableIterator<K, V>* it : iterators_) it->detach();
        delete[] buckets_;
    }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    // 0 when stored; -1 when the key is present and replace is not set.
    int insert(const K& key, const V& value, bool replace = false) {
        int b = bucketOf(key, bucket_count_);
        for (Entry* e = buckets_[b]; e; e = e->next) {
            if (e->key == key) {
                if (!replace) return -1;
                e->value = value;
                return 0;
            }
        }
        Entry* e = new (std::nothrow) Entry{key, value, buckets_[b]};
        if (!e) VARKEL_FATAL("Insufficient memory");
        buckets_[b] = e;
        ++entry_count_;
        if (iterators_.empty() && static_cast<double>(entry_count_) / static_cast<double>(bucket_count_) >= max_load_) {
            resize(-1);
        }
        return 0;
    }

    int lookup(const K& key, V& value) const {
        if (entry_count_ == 0) return -1;
        for (Entry* e = buckets_[bucketOf(key, bucket_count_)]; e; e = e->next) {
            if (e->key == key) {
                value = e->value;
                return 0;
            }
        }
        return -1;
    }

    int remove(const K& key) {
        int b = bucketOf(key, bucket_count_);
        Entry* prev = nullptr;
        Entry* e = buckets_[b];
        while (e && !(e->key == key)) {
            prev = e;
            e = e->next;
        }
        if (!e) return -1;
        if (prev) {
            prev->next = e->next;
            if (cursor_entry_ == e) cursor_entry_ = prev;
        } else {
            buckets_[b] = e->next;
            if (cursor_entry_ == e) {
                // Scan this bucket again from its new head.
                cursor_bucket_ = std::max(b - 1, -1);
                cursor_entry_ = nullptr;
            }
        }
        for (HashTableIterator<K, V>* it : iterators_) {
            if (it->entry_ == e) it->moveTo(b, e->next);
        }
        delete e;
        --entry_count_;
        return 0;
    }

    // 1 with the next entry of the table's own walk; 0 at the end, which
    // restarts the walk.
    int iterate(V& value) {
        Entry* e = advanceCursor();
        if (!e) return 0;
        value = e->value;
        return 1;
    }
    int iterate(K& key, V& value) {
        Entry* e = advanceCursor();
        if (!e) return 0;
        key = e->key;
        value = e->value;
        return 1;
    }
    void restartIteration() {
        cursor_bucket_ = -1;
        cursor_entry_ = nullptr;
    }

    // Frees every entry and finishes every iterator.  The own cursor is
    // restarted too: it would otherwise point at a freed entry.
    void clear() {
        for (int b = 0; b < bucket_count_; ++b) {
            Entry* e = buckets_[b];
            while (e) {
                Entry* next = e->next;
                delete e;
                e = next;
            }
            buckets_[b] = nullptr;
        }
        for (HashTableIterator<K, V>* it : iterators_) it->finish();
        entry_count_ = 0;
        restartIteration();
    }

    // n <= 0 means 2 * buckets + 1.  Relinks entries without copying them.
    // Must not be called while an external iterator is registered.
    void resize(int n = -1) {
        if (n <= 0) n = 2 * bucket_count_ + 1;
        Entry** fresh = new (std::nothrow) Entry*[n]();
        if (!fresh) VARKEL_FATAL("Insufficient memory for hash table resizing");
        for (int b = 0; b < bucket_count_; ++b) {
            Entry* e = buckets_[b];
            while (e) {
                Entry* next = e->next;
                int nb = bucketOf(e->key, n);
                e->next = fresh[nb];
                fresh[nb] = e;
                e = next;
            }
        }
        delete[] buckets_;
        buckets_ = fresh;
        bucket_count_ = n;
        restartIteration();
    }

    int getNumElements() const { return entry_count_; }
    int getTableSize() const { return bucket_count_; }

private:
    friend class HashTableIterator<K, V>;

    int bucketOf(const K& key, int buckets) const {
        return static_cast<int>(hashfcn_(key) % static_cast<uint64_t>(buckets));
    }

    // The first entry at or after bucket b, or null.
    Entry* firstFrom(int& b) const {
        for (; b < bucket_count_; ++b) {
            if (buckets_[b]) return buckets_[b];
        }
        return nullptr;
    }

    Entry* advanceCursor() {
        if (cursor_entry_ && cursor_entry_->next) {
            cursor_entry_ = cursor_entry_->next;
            return cursor_entry_;
        }
        int b = cursor_bucket_ + 1;
        Entry* e = firstFrom(b);
        if (!e) {
            restartIteration();
            return nullptr;
        }
        cursor_bucket_ = b;
        cursor_entry_ = e;
        return e;
    }

    void registerIterator(HashTableIterator<K, V>* it) { iterators_.push_back(it); }
    void unregisterIterator(HashTableIterator<K, V>* it) {
        iterators_.erase(std::remove(iterators_.begin(), iterators_.end(), it), iterators_.end());
    }

    int bucket_count_ = 7;
    int entry_count_ = 0;
    Entry** buckets_ = nullptr;
    HashFunction hashfcn_;
    double max_load_ = 0.8;
    int cursor_bucket_ = -1;
    Entry* cursor_entry_ = nullptr;
    std::vector<HashTableIterator<K, V>*> iterators_;
};

// An external walk over a table, registered with it while alive.  It stands
// on the entry it yields next; removing that entry moves it to the
// following one, so every other entry is still visited exactly once.
template <typename K, typename V>
class HashTableIterator {
public:
    explicit HashTableIterator(HashTable<K, V>& table) : table_(&table) {
        table.registerIterator(this);
        int b = 0;
        entry_ = table.firstFrom(b);
        bucket_ = entry_ ? b : -1;
    }
    ~HashTableIterator() {
        if (table_) table_->unregisterIterator(this);
    }
    HashTableIterator(const HashTableIterator&) = delete;
    HashTableIterator& operator=(const HashTableIterator&) = delete;

    bool atEnd() const { return bucket_ < 0; }
    // Copies out the current entry and steps on; false when finished.
    bool next(K& key, V& value) {
        if (bucket_ < 0 || !entry_) return false;
        key = entry_->key;
        value = entry_->value;
        moveTo(bucket_, entry_->next);
        return true;
    }

private:
    friend class HashTable<K, V>;
    using Entry = HashTableEntry<K, V>;

    // Onto the given entry of bucket b, else the head of the next non-empty
    // bucket, else finished.
    void moveTo(int b, Entry* e) {
        if (!e && table_) {
            int nb = b + 1;
            e = table_->firstFrom(nb);
            b = nb;
        }
        if (e) {
            bucket_ = b;
            entry_ = e;
        } else {
            finish();
        }
    }
    void finish() {
        bucket_ = -1;
        entry_ = nullptr;
    }
    void detach() {
        finish();
        table_ = nullptr;
    }

    HashTable<K, V>* table_;
    int bucket_ = -1;
    Entry* entry_ = nullptr;
};

#endif
