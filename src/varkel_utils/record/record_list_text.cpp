// Lists of records as text; see record_list_text.h.
#include "varkel_utils/record/record_list_text.h"

#include "lodax/json_writer.h"
#include "lodax/lodax.h"
#include "lodax/unparser.h"
#include "lodax/xml_writer.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_file_parse.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"

namespace {

// The room the writers' buffer gets before its first record: most records
// fit, so printing a list rarely grows it.
const size_t kBufferReserve = 16384;

}  // namespace

// Appends one record to out in the current form, with the list opening or separator it needs, and
// returns whether anything was added. Each form writes first and then checks the length: if the
// record left no text, out is cut back to where it began and written_ stays as it was. The next
// record then still gets the opening.
bool AdListWriter::addAd(const lodax::Lodax& record, std::string& out, const lodax::AttrNameSet* whitelist,
                         bool hash_order) {
    // A record with no attributes of its own still counts when its chained parent has some.
    bool has_attributes = record.size() != 0 || (record.ChainedParent() && record.ChainedParent()->size() != 0);
    if (!has_attributes) return false;
    lodax::AttrNameSet names;
    const lodax::AttrNameSet* filter = nullptr;
    // The filter stays null just when hash order is asked for and there is no whitelist; otherwise
    // the names are collected first and the printers are limited to them.
    if (!hash_order || whitelist != nullptr) {
        collectAdAttrNames(names, record, true, whitelist, false);
        filter = &names;
    }
    if (format_ < RECORD_TEXT_LONG || format_ > RECORD_TEXT_NEW) format_ = RECORD_TEXT_LONG;

    const size_t before = out.size();
    switch (format_) {
        case RECORD_TEXT_XML: {
            if (written_ == 0) appendXmlListHeader(out);
            // Marks the end of the header, so that an empty record can be told from a header with
            // nothing after it.
            const size_t body = out.size();
            lodax::LodaxXMLUnParser printer;
            printer.SetCompactSpacing(false);
            print_listed_record(out, printer, record, filter, false);
            // An empty record prints as the bare element pair; without an
            // attribute element nothing of the record is worth a list.
            if (filter != nullptr && filter->empty()) out.resize(body);
            if (out.size() == body) {
                out.resize(before);
            } else {
                list_started_ = footer_pending_ = true;
            }
            break;
        }
        case RECORD_TEXT_JSON:
        case RECORD_TEXT_NEW: {
            const bool json = format_ == RECORD_TEXT_JSON;
            // Opening and separator are both two characters long, which the check against before +
            // 2 below relies on. Two records A and B come out as "[\n", A, "\n", ",\n", B, "\n",
            // and closeList adds "]\n". A change to either string's length must change that check
            // as well.
            out += written_ == 0 ? (json ? "[\n" : "{\n") : ",\n";
            if (filter == nullptr || !filter->empty()) {
                if (json) {
                    lodax::LodaxJsonUnParser printer;
                    print_listed_record(out, printer, record, filter, false);
                } else {
                    lodax::LodaxUnParser printer;
                    print_listed_record(out, printer, record, filter, false);
                }
            }
            if (out.size() <= before + 2) {
                out.resize(before);
            } else {
                list_started_ = footer_pending_ = true;
                out += "\n";
            }
            break;
        }
        default:
            if (filter != nullptr) {
                formatAdAttrs(out, record, *filter);
            } else {
                formatAd(out, record);
            }
            if (out.size() != before) out += "\n";
            break;
    }
    if (out.size() == before) return false;
    ++written_;
    return true;
}

bool AdListWriter::closeList(std::string& out, bool always_xml) {
    switch (format_) {
        case RECORD_TEXT_XML:
            // With always_xml a list without records still becomes a complete document, header and
            // footer; otherwise nothing is written for it.
            if (!list_started_) {
                if (!always_xml) {
                    footer_pending_ = false;
                    return false;
                }
                appendXmlListHeader(out);
            }
            appendXmlListFooter(out);
            break;
        case RECORD_TEXT_JSON:
            // The opening bracket is written with the first record, so with none written there is
            // nothing to close.
            if (written_ == 0) {
                footer_pending_ = false;
                return false;
            }
            out += "]\n";
            break;
        case RECORD_TEXT_NEW:
            if (written_ == 0) {
                footer_pending_ = false;
                return false;
            }
            out += "}\n";
            break;
        default: footer_pending_ = false; return false;
    }
    footer_pending_ = false;
    return true;
}

bool AdListWriter::printAd(const lodax::Lodax& record, FILE* file, const lodax::AttrNameSet* names, bool hash_order) {
    buffer_.clear();
    // Reserved before the first output; later calls clear the same buffer and fill it again.
    if (written_ == 0) buffer_.reserve(kBufferReserve);
    bool produced = addAd(record, buffer_, names, hash_order);
    if (!buffer_.empty()) fputs(buffer_.c_str(), file);
    return produced;
}

// Returns 1 when the closing text was written, 0 when there was none to write, and the negative
// result of fputs when writing failed.
int AdListWriter::printListEnd(FILE* file, bool always_xml) {
    buffer_.clear();
    if (!closeList(buffer_, always_xml) || buffer_.empty()) return 0;
    int rc = fputs(buffer_.c_str(), file);
    return rc < 0 ? rc : 1;
}

int AdListWriter::chooseFormat(int format) {
    // The form is fixed once output has begun, since a list opened in one form cannot be closed in
    // another. A late call changes nothing and returns the form in use.
    if (written_ == 0 && !list_started_) format_ = format;
    return format_;
}

int AdListWriter::followInputFormat(const compat_lodax::VarkelLodaxFileParseHelper& helper) {
    // A helper in auto mode learns the real form while reading its first record, so this belongs
    // after that read; before it, getParseType still answers auto.
    if (format_ == RECORD_TEXT_AUTO) return chooseFormat(helper.getParseType());
    return format_;
}

AdFileReader::~AdFileReader() {
    releaseHelper();
    // Told to close the file at its end, the reader owns it: a reader
    // dropped before the end still closes it.
    if (file_ && close_at_end_) fclose(file_);
}

void AdFileReader::releaseHelper() {
    // A helper handed in through initWithHelper belongs to the caller and is just forgotten here.
    if (owns_helper_) delete helper_;
    helper_ = nullptr;
    owns_helper_ = false;
}

bool AdFileReader::init(FILE* file, bool close_at_end, int parse_type) {
    releaseHelper();
    helper_ = new compat_lodax::VarkelLodaxFileParseHelper("\n", parse_type);
    owns_helper_ = true;
    file_ = file;
    close_at_end_ = close_at_end;
    error_ = 0;
    at_end_ = false;
    return true;
}

bool AdFileReader::initWithHelper(FILE* file, bool close_at_end, compat_lodax::VarkelLodaxFileParseHelper* helper) {
    releaseHelper();
    helper_ = helper;
    file_ = file;
    close_at_end_ = close_at_end;
    error_ = 0;
    at_end_ = false;
    return true;
}

int AdFileReader::parseType() const { return helper_ ? helper_->getParseType() : -1; }

// Returns the number of attributes read, 0 for an empty record or the end, or a negative error.
// With merge the attributes already in the record are kept.
int AdFileReader::next(compat_lodax::Lodax& record, bool merge) {
    if (!merge) record.Clear();
    if (at_end_) return 0;
    if (!file_) {
        error_ = -1;
        return -1;
    }
    bool at_end = false;
    int error = 0;
    int count = record.LoadFromFile(file_, at_end, error, helper_);
    error_ = error;
    at_end_ = at_end;
    // The last record and the end of the file can arrive together. The count goes out first, and
    // the next call stops at the at_end_ test above; the file then stays open until the destructor
    // closes it.
    if (count > 0) return count;
    if (at_end_) {
        if (close_at_end_) {
            fclose(file_);
            // Cleared so that the destructor does not close the file a second time.
            file_ = nullptr;
        }
        return 0;
    }
    return error_ < 0 ? error_ : 0;
}

// Reads on until a record satisfies the constraint, with null accepting any that has attributes.
// The caller owns the record returned.
compat_lodax::Lodax* AdFileReader::next(const lodax::ExprTree* constraint) {
    if (at_end_) return nullptr;
    for (;;) {
        auto* record = new compat_lodax::Lodax();
        // The record is new, so merge saves a needless Clear.
        int count = next(*record, true);
        if (count > 0 && error_ == 0) {
            if (constraint == nullptr || eval_expr_bool(record, const_cast<lodax::ExprTree*>(constraint))) {
                return record;
            }
        }
        // Empty and unmatched records are dropped here, and each turn starts with a new one so
        // that no attributes carry over.
        delete record;
        if (at_end_ || error_ < 0 || count < 0) return nullptr;
    }
}
