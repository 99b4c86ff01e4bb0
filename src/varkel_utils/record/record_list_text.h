// Lists of records as text: AdListWriter appends records one by one in the
// long, XML, JSON or native form with the list's framing, and AdFileReader
// reads successive records back from an open file in any form (or detects
// the form), optionally keeping only those a constraint accepts.
//
// Invariants: a structured list (XML, JSON, native) is opened by the first
// record that produces text and closed only by closeList; a record that
// produces no text leaves the output exactly as it was, framing included,
// so the next record still opens the list.  The long form separates
// records by an empty line and has no frame.  A reader reaches the end of
// its file whatever the file holds: every failed read consumes input.
#ifndef VARKEL_UTILS_RECORD_RECORD_LIST_TEXT_H
#define VARKEL_UTILS_RECORD_RECORD_LIST_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "lodax/attr_name_set.h"

namespace lodax {
class ExprTree;
class Lodax;
}  // namespace lodax

namespace compat_lodax {
class Lodax;
class VarkelLodaxFileParseHelper;
}  // namespace compat_lodax

class AdListWriter {
public:
    // A form outside 0..3 (auto included) writes the long form once a
    // record is added.
    explicit AdListWriter(int format = 0) : format_(format) {}

    // Appends the record in the writer's form; true when it produced text.
    // With hash_order false or a name list, the names are taken in order
    // without case, private attributes left out; otherwise the record is
    // written whole in its own order (the long form still leaves private
    // attributes out).
    bool addAd(const lodax::Lodax& record, std::string& out, const lodax::AttrNameSet* names = nullptr,
               bool hash_order = false);
    // Appends the closing text; true when there was some.  An XML list with
    // no record gets a header and footer only when always_xml is set.
    bool closeList(std::string& out, bool always_xml = false);
    // addAd into the writer's buffer, then to the file.
    bool printAd(const lodax::Lodax& record, FILE* file, const lodax::AttrNameSet* names = nullptr,
                 bool hash_order = false);
    // 0 when there was nothing to write, fputs's negative answer on a write
    // failure, else 1.
    int printListEnd(FILE* file, bool always_xml = false);

    // Takes the form only before the first record; the form in force.
    int chooseFormat(int format);
    // With the form auto, the form the helper read (or detected).
    int followInputFormat(const compat_lodax::VarkelLodaxFileParseHelper& helper);

    int format() const { return format_; }
    int written() const { return written_; }
    bool listStarted() const { return list_started_; }
    bool footerPending() const { return footer_pending_; }

private:
    std::string buffer_;
    int32_t format_;
    int32_t written_ = 0;
    bool list_started_ = false;
    bool footer_pending_ = false;
};

class AdFileReader {
public:
    AdFileReader() = default;
    ~AdFileReader();
    AdFileReader(const AdFileReader&) = delete;
    AdFileReader& operator=(const AdFileReader&) = delete;

    // Reads the file with a helper of its own (delimiter a blank line).
    bool init(FILE* file, bool close_at_end, int parse_type = 0);
    // Reads through the caller's helper, which outlives the reader.
    bool initWithHelper(FILE* file, bool close_at_end, compat_lodax::VarkelLodaxFileParseHelper* helper);

    // The attribute count of the next record (> 0), 0 at the end, negative
    // on an error.  Unless merging, the record is cleared first.
    int next(compat_lodax::Lodax& record, bool merge = false);
    // The next record the constraint accepts (all, for null), owned by the
    // caller; null at the end or on an error.
    compat_lodax::Lodax* next(const lodax::ExprTree* constraint);

    // The helper's form (the detected one after auto), -1 without a helper.
    int parseType() const;
    int error() const { return error_; }
    bool atEnd() const { return at_end_; }

private:
    void releaseHelper();

    compat_lodax::VarkelLodaxFileParseHelper* helper_ = nullptr;
    FILE* file_ = nullptr;
    int32_t error_ = 0;
    bool at_end_ = false;
    bool close_at_end_ = false;
    bool owns_helper_ = false;
};

#endif
