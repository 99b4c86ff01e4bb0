// Lists of compat records in insertion order, without duplicates, with a
// cursor for scanning: query results are gathered in them.
// LodaxListDoesNotDeleteAds only points at its records; LodaxList owns them
// and deletes each one when it is removed through Delete, emptied or
// destroyed.
//
// Invariants: every node is in the membership table under its record
// pointer, so a pointer occurs at most once and Length is the table's
// count; the nodes form a circular list around a sentinel whose record is
// null, and the cursor is always a node of that list (the sentinel stands
// for "before the first record").  Removing the node under the cursor
// moves the cursor back one node, so a scan goes on with the next record.
// A non-owning list does not notice when a record it holds is deleted by
// its owner: the owner removes it first.
#ifndef VARKEL_UTILS_RECORD_RECORD_LIST_H
#define VARKEL_UTILS_RECORD_RECORD_LIST_H

#include <cstdint>
#include <cstdio>

#include "lodax/attr_name_set.h"
#include "varkel_utils/strings/hashtable.h"

namespace lodax {
class ExprTree;
}

namespace compat_lodax {

class Lodax;

class LodaxListDoesNotDeleteAds {
public:
    // 1 when a comes before b.
    using SortFunction = int (*)(Lodax* a, Lodax* b, void* user);

    LodaxListDoesNotDeleteAds();
    virtual ~LodaxListDoesNotDeleteAds();
    LodaxListDoesNotDeleteAds(const LodaxListDoesNotDeleteAds&) = delete;
    LodaxListDoesNotDeleteAds& operator=(const LodaxListDoesNotDeleteAds&) = delete;

    // Appends the record unless the same pointer is already held.
    void Add(Lodax* record);
    // 1 when the record was held (it is left alone), else 0.
    int Remove(Lodax* record);
    int32_t Length() const { return table_.getNumElements(); }

    void RestartScan();
    // The next record, null at the end; after the end the scan starts over.
    Lodax* NextRecord();
    // Forgets every record (none is deleted).
    virtual void RemoveAll();

    // The records for which the constraint is true (a real counts when
    // trunc(x * 100000) is not 0); 0 for a null constraint.  Restarts the
    // scan.
    int32_t CountMatching(lodax::ExprTree* constraint);
    void Sort(SortFunction before, void* user);
    // A random order, drawn from rand().
    void Shuffle();
    // Every record to the file: XML (inside the list's frame) or the long
    // form with private attributes, each followed by an empty line.  The
    // caller chose the file, so nothing is held back from it.
    void writeAllAds(FILE* file, bool xml = false, const lodax::AttrNameSet* names = nullptr);

protected:
    struct Node {
        Lodax* record;
        Node* prev;
        Node* next;
    };
    void freeNodes();

private:
    static uint64_t hashPointer(Lodax* const& record);
    void relink(Node** nodes, int32_t count);

    HashTable<Lodax*, Node*> table_;
    Node* sentinel_;
    Node* cursor_;
};

class LodaxList : public LodaxListDoesNotDeleteAds {
public:
    LodaxList() = default;
    ~LodaxList() override;
    // Remove, then deletes the record when it was held; 0 (and the record
    // left alive) when it was not.
    int Delete(Lodax* record);
    // Deletes every record, then forgets them.
    void RemoveAll() override;
};

}  // namespace compat_lodax

#endif
