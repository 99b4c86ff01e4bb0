// The resource table of termination and eviction events: per resource tag
// T what the job requested (RequestT), was allocated (T), used (TUsage)
// and was assigned (AssignedT), written as an aligned table after the
// event's byte lines and read back row by row.
//
// Invariants: the column positions a reader measures on the table's header
// line are where each column ends; a row shorter than them gives shorter
// or empty cells, never a read past its end.  A cell that does not parse
// as an expression is left out of the record.
#ifndef VARKEL_UTILS_EVENTLOG_RESOURCE_TABLE_H
#define VARKEL_UTILS_EVENTLOG_RESOURCE_TABLE_H

#include <string>

namespace compat_lodax {
class Lodax;
}

// Offsets from the character after the header's first ":"; -1 when the
// header has no such column.
struct ResourceTableColumns {
    int usageEnd = -1;
    int requestEnd = -1;
    int allocatedEnd = -1;
    int assignedStart = -1;
};

// Appends the table of the record's resources; nothing for a null record
// or one without resource attributes.  Attributes named exactly "Request"
// or "Assigned" are written as "\tname = value" lines of their own.
void formatResourceTable(std::string& out, const compat_lodax::Lodax* resources);
// The column positions of a header line ("\tPartitionable Resources : ...").
ResourceTableColumns measure_resource_table_header(const std::string& header);
// Inserts the cells of one row into the record.
void readResourceTableRow(const ResourceTableColumns& columns, const std::string& line, compat_lodax::Lodax& resources);
// Copies the resource attributes of an event record (every T with a
// RequestT beside it) into *resources, making the record when needed.
void loadResourcesFromLodax(const compat_lodax::Lodax& event_record, compat_lodax::Lodax*& resources);
// True when every character is a decimal digit (also for "").
bool isAllDigits(const char* text);

#endif
