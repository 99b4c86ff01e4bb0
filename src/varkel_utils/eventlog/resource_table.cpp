// See resource_table.h.  The table's columns are right-aligned, so every
// column ends at the blank after its widest cell: the reader takes each
// cell as the text between two measured ends.
#include "varkel_utils/eventlog/internal/resource_table.h"

#include <cmath>
#include <map>
#include <vector>

#include "lodax/c_locale.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// The values index Row::cells and the width and decimals arrays, and follow the printed order from
// left to right. COLUMN_COUNT must stay last because it sizes those arrays.
enum Column { USAGE = 0, REQUEST = 1, ALLOCATED = 2, ASSIGNED = 3, COLUMN_COUNT = 4 };

// One resource's line in the table. A cell nobody filled stays an empty string and prints as
// blanks.
struct Row {
    std::string cells[COLUMN_COUNT];
};

// The tag and column of an attribute name; the tag is empty for the bare
// names "Request" and "Assigned".
Column classify(const std::string& name, std::string& tag) {
    // 7 is the length of "Request", so "RequestMemory" gives the tag "Memory". The order of the
    // tests matters: "RequestUsage" counts as a request for the tag "Usage".
    if (starts_with(name, "Request")) {
        tag = name.substr(7);
        return REQUEST;
    }
    // The strict size test keeps a bare "Usage" from giving an empty tag; that name falls through
    // and becomes a resource of its own. "MemoryUsage" gives "Memory".
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "Usage") == 0) {
        tag = name.substr(0, name.size() - 5);
        return USAGE;
    }
    if (starts_with(name, "Assigned")) {
        tag = name.substr(8);
        return ASSIGNED;
    }
    // A name with none of the known affixes is the resource itself, and its value is the allocated
    // amount.
    tag = name;
    return ALLOCATED;
}

// A real literal with a fraction shows two decimals (and marks its column
// as having decimals); a whole real shows as an integer; anything else is
// its old-syntax text.
std::string cell_text(const lodax::ExprTree* expr, bool& decimals) {
    lodax::Value value;
    double real = 0;
    // The size limit lies just under the largest 64-bit integer, about 9.22e18, so the cast to
    // long long below stays in range. Larger, infinite and NaN values take the expression text
    // instead.
    if (ExprIsLiteral(expr, value) && value.IsRealValue(real) && std::isfinite(real) && std::fabs(real) < 9.2e18) {
        double whole = 0;
        std::string text;
        // 2.5 becomes "2.50" and marks the column, while 3.0 becomes "3" and leaves the mark to
        // the caller's other cells.
        if (std::modf(real, &whole) > 0) {
            decimals = true;
            lodax::AppendFormatC(text, "%.2f", real);
        } else {
            lodax::AppendFormatC(text, "%lld", static_cast<long long>(whole));
        }
        return text;
    }
    std::string text;
    expr_to_text(expr, text);
    return text;
}

// The characters of the line between two offsets, clamped to its end.
std::string cell_between(const std::string& line, size_t base, long long from, long long to) {
    // Offsets count from base, the character after the colon. Signed 64-bit arithmetic lets a
    // negative offset be compared before anything is turned into an index.
    if (from < 0) from = 0;
    long long start = static_cast<long long>(base) + from;
    long long end = static_cast<long long>(base) + to;
    long long size = static_cast<long long>(line.size());
    if (end > size) end = size;
    // A line that stops short of the column gives an empty cell; without this test substr could be
    // called with a start beyond the end.
    if (start >= end) return std::string();
    return line.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

void insert_cell(compat_lodax::Lodax& resources, const std::string& name, const std::string& cell) {
    // Alignment blanks are part of the expression text; an empty cell does
    // not parse and so is not inserted.
    resources.InsertAttrText(name + " = " + cell);
}

size_t skip_blanks(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    return at;
}

// A word ends at any white space and not just a blank, so a line end after the last title is not
// counted in its width.
size_t skip_word(const std::string& text, size_t at) {
    while (at < text.size() && text[at] != ' ' && !ascii_isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

}  // namespace

// Empty text passes as all digits. formatResourceTable leans on that to pad empty cells the same
// way as whole numbers.
bool isAllDigits(const char* text) {
    for (; *text; ++text) {
        if (!ascii_isdigit(static_cast<unsigned char>(*text))) return false;
    }
    return true;
}

// Works in passes: sort the attributes, group them into rows by tag, measure the columns, then
// print. Widths must be final before the first line goes out, because header and rows share them.
void formatResourceTable(std::string& out, const compat_lodax::Lodax* resources) {
    if (resources == nullptr) return;
    // Attributes in name order, so the table is the same for the same
    // record however it was built.
    std::map<std::string, const lodax::ExprTree*> attributes;
    // The map borrows the expression pointers from resources, which keeps ownership and must not
    // change during the call.
    for (const auto& attribute : *resources) attributes.emplace(attribute.first, attribute.second);

    std::map<std::string, Row> rows;
    bool decimals[COLUMN_COUNT] = {};
    for (const auto& attribute : attributes) {
        std::string tag;
        Column column = classify(attribute.first, tag);
        // Names without a tag belong to no row. They are written at once as "name = value" lines
        // and so come out above the table, which is printed at the end.
        if (tag.empty()) {
            std::string text;
            expr_to_text(attribute.second, text);
            lodax::AppendFormatC(out, "\t%s = %s\n", attribute.first.c_str(), text.c_str());
            continue;
        }
        bool has_decimals = false;
        // Indexing by tag creates the row on first sight, so "MemoryUsage" and "RequestMemory"
        // meet in the row "Memory" in whichever order they come.
        rows[tag].cells[column] = cell_text(attribute.second, has_decimals);
        // The last column is printed without a width, so lining up its decimals would serve
        // nothing.
        if (has_decimals && column != ASSIGNED) decimals[column] = true;
    }
    if (rows.empty()) return;

    size_t tag_width = 12;
    // Starting widths hold the titles "Usage" and "Request" with room to spare; the loop below can
    // only widen them.
    size_t widths[COLUMN_COUNT] = {8, 8, 0, 0};
    bool any_allocated = false;
    bool any_assigned = false;
    for (auto& entry : rows) {
        Row& row = entry.second;
        // A tag can have an attribute that was filed under another column. With "RequestAssignedX"
        // and "AssignedX", the row "AssignedX" has no allocated cell until this lookup by the tag
        // itself supplies it.
        if (row.cells[ALLOCATED].empty()) {
            const lodax::ExprTree* allocated = resources->Lookup(entry.first);
            if (allocated != nullptr) expr_to_text(allocated, row.cells[ALLOCATED]);
        }
        for (int c = 0; c < COLUMN_COUNT; ++c) {
            // Three blanks take the place of the point and two decimals, so "128" lines up with
            // the whole part of "2.50". This has to come before the width is measured, or padded
            // cells would overrun the column.
            if (decimals[c] && isAllDigits(row.cells[c].c_str())) row.cells[c] += "   ";
            if (row.cells[c].size() > widths[c]) widths[c] = row.cells[c].size();
        }
        if (entry.first.size() > tag_width) tag_width = entry.first.size();
        any_allocated = any_allocated || !row.cells[ALLOCATED].empty();
        any_assigned = any_assigned || !row.cells[ASSIGNED].empty();
    }
    // 9 is the length of the title "Allocated". The width is kept even when that title is left
    // blank, so that later text stays in its column.
    if (widths[ALLOCATED] < 9) widths[ALLOCATED] = 9;

    std::string header;
    // The format is built in two steps: %%%ds with 8 becomes %8s. For widths 8, 8 and 9 the result
    // ends in "%8s %8s %9s %s", which is then used as a format itself.
    lodax::AppendFormatC(header, "\tPartitionable Resources : %%%ds %%%ds %%%ds %%s\n", static_cast<int>(widths[USAGE]),
                         static_cast<int>(widths[REQUEST]), static_cast<int>(widths[ALLOCATED]));
    std::string row_format;
    // With the smallest tag width, 12, the label takes 20 places. Three blanks, the label and one
    // blank make 24, the same as "Partitionable Resources " in the header, so the colons line up.
    lodax::AppendFormatC(row_format, "\t   %%-%ds : %%%ds %%%ds %%%ds %%s\n", static_cast<int>(tag_width + 8),
                         static_cast<int>(widths[USAGE]), static_cast<int>(widths[REQUEST]),
                         static_cast<int>(widths[ALLOCATED]));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // An unused title is passed as empty text instead of being dropped, so the number of arguments
    // still matches the format.
    lodax::AppendFormatC(out, header.c_str(), "Usage", "Request", any_allocated ? "Allocated" : "",
                         any_assigned ? "Assigned" : "");
    for (const auto& entry : rows) {
        std::string label = entry.first;
        // The unit is part of the label alone. It fits in the 8 places added to the tag width, and
        // the reader drops it because it ends a tag at the first blank.
        if (label == "Memory") label += " (MB)";
        if (label == "Disk") label += " (KB)";
        const Row& row = entry.second;
        lodax::AppendFormatC(out, row_format.c_str(), label.c_str(), row.cells[USAGE].c_str(),
                             row.cells[REQUEST].c_str(), row.cells[ALLOCATED].c_str(), row.cells[ASSIGNED].c_str());
    }
#pragma GCC diagnostic pop
}

// Offsets are counted from just after the colon, since labels before it may differ in length
// between header and rows. For widths 8, 8 and 9 the titles give usageEnd 9, requestEnd 18,
// allocatedEnd 28 and assignedStart 29.
ResourceTableColumns measure_resource_table_header(const std::string& header) {
    ResourceTableColumns columns;
    size_t colon = header.find(':');
    // Without a colon there is nothing to measure, and the columns go back with their initial
    // values.
    if (colon == std::string::npos) return columns;
    const std::string titles = header.substr(colon + 1);
    size_t at = skip_word(titles, skip_blanks(titles, 0));
    columns.usageEnd = static_cast<int>(at);
    at = skip_word(titles, skip_blanks(titles, at));
    columns.requestEnd = static_cast<int>(at);
    at = skip_blanks(titles, at);
    // The later titles are optional. They are searched for by name, so a header without them
    // leaves those columns unmeasured.
    if (at < titles.size()) {
        size_t allocated = titles.find("Allocated", at);
        if (allocated != std::string::npos) {
            columns.allocatedEnd = static_cast<int>(allocated + 9);
            size_t assigned = titles.find("Assigned", allocated + 9);
            if (assigned != std::string::npos) columns.assignedStart = static_cast<int>(assigned);
        }
    }
    return columns;
}

// Needs the columns measured from the same table's header. Splitting by position instead of by
// words is what allows an empty cell, or a value with blanks in it, to be read back.
void readResourceTableRow(const ResourceTableColumns& columns, const std::string& line,
                          compat_lodax::Lodax& resources) {
    size_t at = 0;
    while (at < line.size() && (line[at] == '\t' || line[at] == ' ')) ++at;
    // The tag stops at a blank or a colon, so "Memory (MB) :" gives "Memory". The colon is then
    // searched from there on.
    size_t tag_end = line.find_first_of(" :", at);
    if (tag_end == std::string::npos) return;
    const std::string tag = line.substr(at, tag_end - at);
    size_t colon = line.find(':', tag_end);
    if (colon == std::string::npos) return;
    const size_t base = colon + 1;

    insert_cell(resources, tag + "Usage", cell_between(line, base, 0, columns.usageEnd));
    // The extra 1 steps over the blank between two columns. With usageEnd 9 and requestEnd 18,
    // this cell is the 8 characters from offset 10 up to 18.
    insert_cell(resources, "Request" + tag, cell_between(line, base, columns.usageEnd + 1LL, columns.requestEnd));
    // Zero or less means that the header had no such title, so no attribute is made for it.
    if (columns.allocatedEnd > 0) {
        insert_cell(resources, tag, cell_between(line, base, columns.requestEnd + 1LL, columns.allocatedEnd));
    }
    if (columns.assignedStart > 0) {
        // The last column is not padded and may be of any length, so it runs to the end of the
        // line.
        insert_cell(resources, "Assigned" + tag,
                    cell_between(line, base, columns.assignedStart, static_cast<long long>(line.size())));
    }
}

// Gathers what belongs to a resource table from an event's record. resources may come in null: an
// object is made when the first resource is found, the caller owns it, and it stays null when
// there is none.
void loadResourcesFromLodax(const compat_lodax::Lodax& event_record, compat_lodax::Lodax*& resources) {
    std::vector<std::string> tags;
    for (const auto& attribute : event_record) {
        const std::string& name = attribute.first;
        // Longer than 7 characters means that something follows "Request", so no tag is empty. The
        // prefix is compared without regard to case.
        if (name.size() > 7 && ascii_strnicmp(name.c_str(), "Request", 7) == 0) tags.push_back(name.substr(7));
    }
    for (const std::string& tag : tags) {
        // A request alone does not make a resource: the record must also hold an attribute named
        // by the tag itself. "RequestMemory" without "Memory" is passed over.
        if (event_record.Lookup(tag) == nullptr) continue;
        if (resources == nullptr) resources = new compat_lodax::Lodax();
        const std::string names[] = {tag, "Request" + tag, tag + "Usage", "Assigned" + tag};
        for (const std::string& name : names) {
            copy_attribute_between(name.c_str(), resources, name.c_str(), &event_record);
        }
    }
}
