// lodax::NodeStorageScope and the allocation of expression nodes.
//
// A record read from text holds about a hundred small nodes.  Made one by
// one from the heap, each is a request and a free of its own, and records
// kept alive by the thousand leave the heap a long list of small blocks to
// sort through whenever larger ones are asked for.  While a scope lives on
// a thread (the readers hold one around each record), the nodes made on
// that thread are instead placed one after another in blocks of node
// storage: one heap request per block, and one free per block, when the
// last node placed in it is deleted.
//
// Every node, wherever it was made, is deleted as before: a node keeps the
// block it sits in alive, so a tree taken out of its record (removed,
// replaced, retired, moved to another thread) stays valid for as long as
// it lives, and the space of a node deleted early stays unused until the
// whole block goes.  Blocks are shared by the records read one after
// another on a thread; a thread that keeps taking new blocks from the heap
// takes larger ones (16 KB doubling up to 64 KB).  The arrays of a read
// record's attribute table (up to 4 KB; see spare_block.h), the record a
// parser makes, and the record object and shared count the Python
// iterators make, are placed the same way and live by the same rules: a
// table that grows or is copied later takes its new arrays from the heap.
//
// Giving back a record's nodes one by one is one atomic step on their
// block's count each; a thread that deletes a whole record holds a
// NodeReleaseBatch around it, and the nodes of the record's block count
// against it at once, at the batch's end.
//
// Invariants: a node from storage starts 8 bytes past a multiple of 16,
// with its block's address in the 8 bytes before it; a node from the heap
// starts at a multiple of 16 (it is asked for with that alignment), which
// is how deletion tells the two apart.  A block's count is the number of
// its nodes not yet counted as given back (the live ones, and those a
// batch holds back), plus a large bias while a thread still places nodes
// in it; the block is freed when the count reaches zero.  At most one
// thread at a time holds back a block's nodes.  Strings' text blocks
// never live in node storage: values share them, and a value kept long
// after its record would pin a whole block.
#ifndef LODAX_NODE_STORAGE_H
#define LODAX_NODE_STORAGE_H

#include <cstddef>
#include <cstdint>

namespace lodax {

// Places the nodes made on this thread in node storage while it lives.
// Scopes nest.
class NodeStorageScope {
public:
    NodeStorageScope();
    ~NodeStorageScope();
    NodeStorageScope(const NodeStorageScope&) = delete;
    NodeStorageScope& operator=(const NodeStorageScope&) = delete;
};

// Suspends the scopes of its thread while it lives: the nodes made
// meanwhile come from the heap, as outside every scope.  For nodes a reader
// keeps for itself beyond the records it reads, which would otherwise pin
// the records' blocks.
class NodeStoragePause {
public:
    NodeStoragePause();
    ~NodeStoragePause();
    NodeStoragePause(const NodeStoragePause&) = delete;
    NodeStoragePause& operator=(const NodeStoragePause&) = delete;

private:
    int scopes_;
};

// While one lives, the nodes given back on its thread that sit in the
// block of the node it was made for (a record about to be deleted) are
// counted against that block once, when it ends, instead of one atomic
// step each; nodes of other blocks, and nodes given back on other
// threads, are counted as usual.  Does nothing for a node from the heap,
// for a block another thread holds back, and where the thread cannot be
// told apart cheaply.  The node must be alive when the batch is made.
class NodeReleaseBatch {
public:
    explicit NodeReleaseBatch(const void* node) noexcept;
    ~NodeReleaseBatch();
    NodeReleaseBatch(const NodeReleaseBatch&) = delete;
    NodeReleaseBatch& operator=(const NodeReleaseBatch&) = delete;

private:
    void* block_ = nullptr;  // the block held back, if any
};

namespace node_storage {

// Room for a node of this many bytes: from node storage inside a scope,
// otherwise from the heap; null when memory runs out.
void* Allocate(size_t bytes) noexcept;
// Room for the array of a record's attribute table read inside a scope,
// in node storage like the record's nodes, so that a record read holds no
// large heap block of its own; null outside a scope or for a large array
// (the caller then asks the heap).  Given back like a node.
void* AllocateArray(size_t bytes) noexcept;
// Gives back a node's room (its destructor has run).
inline bool InStorage(const void* node) { return (reinterpret_cast<uintptr_t>(node) & 15) == 8; }
void ReleaseStored(void* node) noexcept;
void ReleaseHeap(void* node) noexcept;
// The blocks of node storage in the process not yet freed, spares kept by
// threads included (for tests and diagnostics).
int64_t BlocksHeld();
inline void Release(void* node) noexcept {
    if (InStorage(node)) {
        ReleaseStored(node);
    } else {
        ReleaseHeap(node);
    }
}

}  // namespace node_storage

}  // namespace lodax

#endif
