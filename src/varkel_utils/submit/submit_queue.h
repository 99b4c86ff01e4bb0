// The QUEUE statement of a submit description and its item data: the
// statement's parsed form (how many jobs per item, the loop variables, the
// items or where to read them from, an optional Python-style slice), and
// the splitting of one item into the values of the loop variables.  The
// engine (submit_utils.h) parses the description up to the statement and
// loads the items; this module only reads texts.
//
// Invariants:
// - QueueStatement::parse resets the statement first, so one object can be
//   reused for statement after statement; the slice is reset with it.
// - splitItem's values point into the item text, which it changes in
//   place: they live only as long as that text.
// - A slice's operations never divide by its step: a step below 1 counts
//   as 1, and the end is an absolute position in every operation.
#ifndef VARKEL_UTILS_SUBMIT_SUBMIT_QUEUE_H
#define VARKEL_UTILS_SUBMIT_SUBMIT_QUEUE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"

// A slice of the item list: [start:end:step], each part optional,
// negative start or end counting from the end of the list.
struct ItemSlice {
    enum : int32_t { kGiven = 0x1, kStart = 0x2, kEnd = 0x4, kStep = 0x8 };

    int32_t flags = 0;
    int32_t start = 0;
    int32_t end = 0;
    int32_t step = 0;

    void clear() { flags = start = end = step = 0; }
    bool given() const { return (flags & kGiven) != 0; }

    // text begins with '['.  Answers where parsing stopped: at the ']'
    // after a start or an end, after the ']' that follows a step; text
    // itself (and flags 0) when the slice is not accepted.
    char* parse(char* text);
    // How many of item_count items the slice takes.
    int length(int item_count) const;
    bool selects(int index, int item_count) const;
    // Maps the index-th taken item to its index in the whole list; false
    // when that lies outside the slice or the list.
    bool translate(int& index, int item_count) const;
    // "[start:end:step]" with the parts given; 0 and nothing written when
    // no slice was given.  Answers the text's length even when the buffer
    // held only part of it.
    int format(char* buffer, int size) const;

private:
    int32_t first(int item_count) const;
    int32_t last(int item_count) const;
    int32_t stride() const;
};

// Where QueueStatement::itemsSource says the items come from.
extern const char kQueueItemsFollow[];  // "<": the lines after the statement
extern const char kQueueItemsStdin[];   // "-"

class QueueStatement {
public:
    enum ForeachMode : int32_t {
        kNone = 0,
        kIn = 1,
        kFrom = 2,
        kMatching = 3,
        kMatchingFiles = 4,
        kMatchingDirs = 5,
        kMatchingAny = 6,
    };

    // Result codes of parse.
    enum : int {
        kBadCount = -2,
        kCountOutOfRange = -3,
        kMatchKindWithoutMatching = -4,
        kBadSlice = -5,
    };

    QueueStatement() : variables(nullptr, " ,"), items(nullptr, " ,") {}
    QueueStatement(const QueueStatement&) = delete;
    QueueStatement& operator=(const QueueStatement&) = delete;

    // Parses the text after the QUEUE keyword; changes the text.  0 or one
    // of the codes above.
    int parse(char* text);

    // The values of the loop variables in item (changed in place): one
    // pointer per variable that got a value, in variable order.
    int splitItem(char* item, std::vector<const char*>& values) const;
    int splitItemIntoMap(char* item, std::map<std::string, const char*, NoCaseLess>& values);

    // Jobs are made per item times count; 1 item when there is no loop.
    int itemCount() const;
    bool isMatching() const { return foreachMode >= kMatching; }
    // The loop variable "Item" when the statement loops and named none.
    void addDefaultVariable();

    int32_t foreachMode = kNone;
    int32_t count = 1;
    StringList variables;
    StringList items;
    ItemSlice slice;
    MyString itemsSource;
};

// The arguments after a leading "queue" (any case, then a blank or the
// end), blanks skipped; null when the line is not a QUEUE statement.
const char* is_queue_statement(const char* line);

#endif
