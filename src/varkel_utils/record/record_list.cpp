// Lists of compat records; see record_list.h.
#include "varkel_utils/record/record_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"

namespace compat_lodax {

// Keeps record pointers in a circular doubly linked list and, beside it, a hash table from each
// pointer to its node. The table answers membership and finds the node to unlink, while the list
// keeps the order and carries the scan. Add, Remove and freeNodes change both together. Counting,
// writing and emptying an owning list run on the same cursor as the caller's scan, so they cannot
// be mixed with a scan in progress. Sorting and shuffling reorder the nodes and also reset the
// cursor.
uint64_t LodaxListDoesNotDeleteAds::hashPointer(Lodax* const& record) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
}

LodaxListDoesNotDeleteAds::LodaxListDoesNotDeleteAds() : table_(&hashPointer) {
    sentinel_ = new Node{nullptr, nullptr, nullptr};
    sentinel_->prev = sentinel_->next = sentinel_;
    cursor_ = sentinel_;
}

LodaxListDoesNotDeleteAds::~LodaxListDoesNotDeleteAds() {
    freeNodes();
    delete sentinel_;
}

void LodaxListDoesNotDeleteAds::freeNodes() {
    Node* node = sentinel_->next;
    while (node != sentinel_) {
        // The link is saved before the node that holds it is deleted.
        Node* next = node->next;
        delete node;
        node = next;
    }
    sentinel_->prev = sentinel_->next = sentinel_;
    cursor_ = sentinel_;
    table_.clear();
}

void LodaxListDoesNotDeleteAds::Add(Lodax* record) {
    Node* existing = nullptr;
    if (table_.lookup(record, existing) == 0) return;
    // The new node goes between the last node and the sentinel, which also works on an empty list,
    // where the sentinel is its own neighbour.
    Node* node = new Node{record, sentinel_->prev, sentinel_};
    sentinel_->prev->next = node;
    sentinel_->prev = node;
    table_.insert(record, node);
}

int LodaxListDoesNotDeleteAds::Remove(Lodax* record) {
    Node* item = nullptr;
    if (table_.lookup(record, item) != 0) return 0;
    VARKEL_ASSERT(item);
    // Without this step back the cursor would point at freed memory. When the first node is
    // removed the cursor lands on the sentinel, and NextRecord then gives the new first node.
    if (cursor_ == item) cursor_ = item->prev;
    item->prev->next = item->next;
    item->next->prev = item->prev;
    table_.remove(record);
    delete item;
    return 1;
}

void LodaxListDoesNotDeleteAds::RestartScan() { cursor_ = sentinel_; }

Lodax* LodaxListDoesNotDeleteAds::NextRecord() {
    Node* list_cur = cursor_;
    VARKEL_ASSERT(list_cur);
    // Stepping onto the sentinel returns its null record, which is how a scan ends. A null in the
    // list would therefore look like the end.
    cursor_ = cursor_->next;
    return cursor_->record;
}

void LodaxListDoesNotDeleteAds::RemoveAll() { freeNodes(); }

int32_t LodaxListDoesNotDeleteAds::CountMatching(lodax::ExprTree* constraint) {
    RestartScan();
    if (constraint == nullptr) return 0;
    int32_t count = 0;
    while (Lodax* record = NextRecord()) {
        if (eval_expr_bool(record, constraint)) ++count;
    }
    return count;
}

// Rebuilds the links in the order of the array, which must hold every node once. The nodes
// themselves survive, so the table's entries stay valid. With a count of 0 the sentinel ends up
// linked to itself.
void LodaxListDoesNotDeleteAds::relink(Node** nodes, int32_t count) {
    Node* prev = sentinel_;
    for (int32_t i = 0; i < count; ++i) {
        prev->next = nodes[i];
        nodes[i]->prev = prev;
        prev = nodes[i];
    }
    prev->next = sentinel_;
    sentinel_->prev = prev;
    cursor_ = sentinel_;
}

void LodaxListDoesNotDeleteAds::Sort(SortFunction before, void* user) {
    if (before == nullptr) return;
    std::vector<Node*> nodes;
    for (Node* n = sentinel_->next; n != sentinel_; n = n->next) nodes.push_back(n);
    // A merge sort: a comparison that is not a strict order (a caller's
    // mistake) gives some order, never a walk past the ends.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&](Node* a, Node* b) { return before(a->record, b->record, user) == 1; });
    relink(nodes.data(), static_cast<int32_t>(nodes.size()));
}

void LodaxListDoesNotDeleteAds::Shuffle() {
    std::vector<Node*> nodes;
    for (Node* n = sentinel_->next; n != sentinel_; n = n->next) nodes.push_back(n);
    for (size_t i = 1; i < nodes.size(); ++i) {
        // Node i trades places with one at 0 to i. With i = 2 and a draw of 7, j is 7 % 3 = 1, so
        // nodes 2 and 1 are swapped.
        size_t j = static_cast<size_t>(std::rand()) % (i + 1);
        std::swap(nodes[i], nodes[j]);
    }
    relink(nodes.data(), static_cast<int32_t>(nodes.size()));
}

void LodaxListDoesNotDeleteAds::writeAllAds(FILE* file, bool xml, const lodax::AttrNameSet* names) {
    if (file == nullptr) return;
    std::string frame;
    if (xml) {
        appendXmlListHeader(frame);
        fprintf(file, "%s\n", frame.c_str());
    }
    RestartScan();
    while (Lodax* record = NextRecord()) {
        if (xml) {
            std::string text;
            formatAdAsXml(text, *record, names);
            fprintf(file, "%s\n", text.c_str());
        } else {
            writeAd(file, *record, false, names);
        }
        fprintf(file, "\n");
    }
    if (xml) {
        frame.clear();
        appendXmlListFooter(frame);
        fprintf(file, "%s\n", frame.c_str());
    }
}

// The base destructor frees nodes but no records, so the owned records have to be deleted here,
// before it runs.
LodaxList::~LodaxList() { LodaxList::RemoveAll(); }

int LodaxList::Delete(Lodax* record) {
    // Unlinking comes first, so the list does not hold a pointer to a deleted record.
    if (Remove(record) == 0) return 0;
    delete record;
    return 1;
}

void LodaxList::RemoveAll() {
    RestartScan();
    std::vector<Lodax*> records;
    while (Lodax* record = NextRecord()) records.push_back(record);
    // The pointers are copied out and the list emptied before the first record is deleted, so the
    // list and table hold no dangling pointers meanwhile.
    freeNodes();
    for (Lodax* record : records) delete record;
}

}  // namespace compat_lodax
