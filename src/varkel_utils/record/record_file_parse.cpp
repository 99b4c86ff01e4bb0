// Record files: the parse helper, the compat record's file constructor and
// LoadFromFile (see record_file_parse.h and compat_lodax.h).
//
// The list punctuation of JSON arrays and braced lists of new-form records
// is read here, one character at a time, before the record reader runs, so
// the readers only ever see a record.
#include "varkel_utils/record/record_file_parse.h"

#include <cerrno>
#include <cstring>

#include "lodax/attr_line.h"
#include "lodax/json_reader.h"
#include "lodax/parser.h"
#include "lodax/xml_reader.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/mystring_source.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace compat_lodax {

namespace {

// Reads records from an open stdio stream, one per call. LoadFromFile first offers the stream to
// the helper's parseStructuredAd, which either reads an XML, JSON or new-form record whole or
// leaves the stream to the line loop. That loop asks the helper to classify each line and to deal
// with the ones that will not insert. The form, the in-list flag and the readers live in the
// helper and carry over between calls. The file constructor of Lodax is a separate path that knows
// just a delimiter and uses no helper.
const char kXmlHeaderLine[] = "<?xml version=\"1.0\"?>\n";

// The next character that is not white space, left in the file; EOF at
// the end.
int peek_significant(FILE* file) {
    int c;
    do {
        c = getc(file);
    } while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
    // stdio guarantees one pushed-back character, so a peek looks one character ahead and no
    // further.
    if (c != EOF) ungetc(c, file);
    return c;
}

int peek_char(FILE* file) {
    int c = getc(file);
    if (c != EOF) ungetc(c, file);
    return c;
}

// Reads one line through its line feed; false when nothing was read.  A
// read error is left for ferror to report.
bool next_line(std::string& line, FILE* file) { return read_line(line, file, false); }

// Yields 0 at the end of the file or when no error flag is set. EIO stands in for an errno of 0,
// so a failed read is not mistaken for success.
int read_error_code(FILE* file) {
    if (feof(file) || !ferror(file)) return 0;
    return errno ? errno : EIO;
}

bool is_comment_or_blank(const char* line) { return lodax::ClassifyAttrLine(line) != lodax::AttrLineKind::kAttribute; }

}  // namespace

LodaxFileParseHelper::~LodaxFileParseHelper() = default;

// blank_line_delimiter_ is computed from delimiter_, which works because delimiter_ is declared
// first in the class and so is initialized first.
VarkelLodaxFileParseHelper::VarkelLodaxFileParseHelper(const char* delimiter, int parse_type)
    : delimiter_(delimiter ? delimiter : ""), parse_type_(parse_type), blank_line_delimiter_(delimiter_ == "\n") {}

VarkelLodaxFileParseHelper::~VarkelLodaxFileParseHelper() = default;

bool VarkelLodaxFileParseHelper::isDelimiterLine(const std::string& line) const {
    // With the delimiter "\n", a line holding just white space ends the record: " \t\r\n" matches,
    // while "A = 1\n" is turned down at its first character. An empty string matches too.
    if (blank_line_delimiter_) {
        for (char c : line) {
            if (c == '\n') return true;
            if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
        }
        return true;
    }
    if (delimiter_.empty()) return false;
    // A prefix is enough: with the delimiter "***", the line "*** end\n" also ends the record.
    return line.compare(0, delimiter_.size(), delimiter_) == 0;
}

int VarkelLodaxFileParseHelper::classifyLine(const std::string& line, Lodax&, FILE*) {
    // The delimiter test has to come first. A blank line gives 2 when the delimiter is "\n", but
    // falls through to the loop and gives 0 when it is something else.
    if (isDelimiterLine(line)) return 2;
    if (line.empty()) return 1;
    for (char c : line) {
        if (c == '#' || c == '\n') return 0;
        if (c != ' ' && c != '\t') return 1;
    }
    return 1;
}

int VarkelLodaxFileParseHelper::handleBadLine(std::string& line, Lodax&, FILE* file) {
    // In the structured forms failed() has already passed over the rest of the bad line, so
    // nothing more is read here.
    if (parse_type_ >= RECORD_FILE_XML && parse_type_ <= RECORD_FILE_NEW) return -1;
    dprintf(D_ALWAYS, "failed to create lodax; bad expr = '%s'\n", line.c_str());
    // The loop tests before it reads, so the line starts as text that a delimiter such as "\n"
    // does not match. The loop then stops just past the next delimiter, and the following load
    // begins on a new record.
    line = "NotADelim=1";
    while (!isDelimiterLine(line)) {
        if (!file || feof(file) || !next_line(line, file)) break;
    }
    return -1;
}

// A failed structured read: the end of the file, or an error after which
// the rest of the line is passed over, so the next call reads on.
int VarkelLodaxFileParseHelper::failed(FILE* file) {
    // The end is tested first, so a reader that ran into it answers -99, which LoadFromFile turns
    // into at_end, and not -1.
    if (feof(file)) return kStructuredAtEnd;
    std::string rest;
    next_line(rest, file);
    return kStructuredFailed;
}

int VarkelLodaxFileParseHelper::readXml(Lodax& record, FILE* file) {
    if (!xml_) xml_.reset(new lodax::LodaxXMLReader());
    if (xml_->ReadRecord(file, record)) {
        read_structured_ = true;
        return static_cast<int>(record.size());
    }
    return failed(file);
}

// Takes at most one piece of list punctuation, then one record. For a JSON file holding [ {a} ,
// {b} ] the first call consumes the bracket and reads {a}, and the second consumes the comma and
// reads {b}. The third consumes the closing bracket, clears in_list_, meets the end and answers
// kStructuredAtEnd.
int VarkelLodaxFileParseHelper::readListed(Lodax& record, FILE* file, bool json) {
    const int open_list = json ? '[' : '{';
    const int close_list = json ? ']' : '}';
    const int open_record = json ? '{' : '[';
    if (json && !json_) json_.reset(new lodax::LodaxJsonReader());
    if (!json && !native_) native_.reset(new lodax::LodaxParser());

    int c = peek_significant(file);
    if (c != open_record) {
        // Where a record does not begin, one piece of list punctuation may.
        if (!in_list_ && c == open_list) {
            in_list_ = true;
        } else if (in_list_ && c == ',') {
        } else if (in_list_ && c == close_list) {
            in_list_ = false;
        } else {
            return c == EOF ? kStructuredAtEnd : failed(file);
        }
        // The peek left the punctuation in the file; it is consumed here for all three accepted
        // cases.
        getc(file);
        c = peek_significant(file);
        if (c != open_record) return c == EOF ? kStructuredAtEnd : failed(file);
    }
    bool ok = json ? json_->ReadRecord(file, record, false) : native_->ParseRecordText(file, record, false);
    if (!ok) return failed(file);
    read_structured_ = true;
    return static_cast<int>(record.size());
}

int VarkelLodaxFileParseHelper::parseStructuredAd(Lodax& record, FILE* file, bool& line_pending, std::string& line) {
    line_pending = false;
    // Cleared on each call, since a flag left over from an earlier record would make LoadFromFile
    // take a plain 0 for an empty structured record.
    read_structured_ = false;
    if (!file) return kStructuredAtEnd;
    switch (parse_type_) {
        case RECORD_FILE_XML: return readXml(record, file);
        case RECORD_FILE_JSON: return readListed(record, file, true);
        case RECORD_FILE_NEW: return readListed(record, file, false);
        case RECORD_FILE_AUTO: break;
        default: return 0;
    }
    // Comments and delimiter lines ahead of the first record are dropped; the first line
    // classified as 1 decides the form.
    for (;;) {
        if (!next_line(line, file)) return feof(file) ? kStructuredAtEnd : kStructuredFailed;
        if (classifyLine(line, record, file) == 1) break;
    }
    if (line == kXmlHeaderLine) {
        parse_type_ = RECORD_FILE_XML;
        return readXml(record, file);
    }
    // The opening brace was consumed as a line, so readListed will not see it and in_list_ is set
    // by hand. The record's bracket must be the very next character.
    if (line == "{\n" && peek_char(file) == '[') {
        in_list_ = true;
        parse_type_ = RECORD_FILE_NEW;
        return readListed(record, file, false);
    }
    if (line == "[\n" && peek_char(file) == '{') {
        in_list_ = true;
        parse_type_ = RECORD_FILE_JSON;
        return readListed(record, file, true);
    }
    // The line that ruled out the other forms is itself the first attribute line, so it goes back
    // through line_pending and is not lost.
    parse_type_ = RECORD_FILE_LONG;
    line_pending = true;
    return 0;
}

// ------------------------------------------------------------ the readers

Lodax::Lodax(FILE* file, const char* delimiter, int& at_end, int& error, int& empty) : Lodax() {
    empty = 1;
    error = 0;
    at_end = 1;
    if (!file) return;
    const std::string delim = delimiter ? delimiter : "";
    auto is_delimiter = [&delim](const MyString& line) {
        return strncmp(line.c_str(), delim.c_str(), delim.size()) == 0;
    };
    MyStringFpSource source(file, false);
    MyString line;
    while (line.readLine(source, false)) {
        if (is_delimiter(line)) {
            at_end = feof(file) ? 1 : 0;
            error = 0;
            return;
        }
        if (is_comment_or_blank(line.c_str())) continue;
        if (InsertAttrText(line.c_str())) {
            empty = 0;
            continue;
        }
        dprintf(D_ALWAYS, "failed to create lodax; bad expr = '%s'\n", line.c_str());
        // Passes over the rest of the bad record so that the next read starts after its delimiter.
        // Attributes inserted before the bad line stay, so empty can be 0 while error is -1.
        while (line.readLine(source, false)) {
            if (is_delimiter(line)) break;
        }
        at_end = feof(file) ? 1 : 0;
        error = -1;
        return;
    }
    at_end = feof(file) ? 1 : 0;
    error = read_error_code(file);
}

int Lodax::LoadFromFile(FILE* file, bool& at_end, int& error, LodaxFileParseHelper* helper) {
    int count = 0;
    error = 0;
    at_end = false;
    if (!file) {
        at_end = true;
        return 0;
    }
    std::string line;
    bool have_line = false;
    if (helper) {
        bool pending = false;
        int result = helper->parseStructuredAd(*this, file, pending, line);
        if (result > 0 || (result == 0 && helper->readStructuredRecord())) {
            // A structured record with no attributes is still a record of
            // its own: the next one is read on the next call.
            return result;
        }
        if (result == kStructuredAtEnd) {
            at_end = true;
            return 0;
        }
        if (result < 0) {
            at_end = feof(file) != 0;
            error = result;
            // The helper's answer becomes the return value, while error keeps the code from the
            // structured read.
            return helper->handleBadLine(line, *this, file);
        }
        have_line = pending && !line.empty();
    }
    for (;;) {
        if (!have_line) {
            if (!next_line(line, file)) {
                at_end = feof(file) != 0;
                error = read_error_code(file);
                return count;
            }
        }
        // The pending line serves once; each later turn of the loop reads a new one.
        have_line = false;
        if (helper) {
            int kind = helper->classifyLine(line, *this, file);
            if (kind == 0) continue;
            if (kind != 1) {
                // A delimiter (2) ends the record with error 0, and a negative kind is passed on
                // as the error.
                error = kind < 0 ? kind : 0;
                at_end = feof(file) != 0;
                return count;
            }
        } else if (is_comment_or_blank(line.c_str())) {
            continue;
        }
        if (InsertAttrText(line)) {
            ++count;
            continue;
        }
        if (!helper) {
            error = -1;
            at_end = feof(file) != 0;
            return count;
        }
        int answer = helper->handleBadLine(line, *this, file);
        // A repaired line gets one more try. If it fails again and the helper once more answers 1,
        // that is turned into -1, so a helper that keeps claiming repairs cannot hold the loop on
        // one line.
        if (answer == 1) {
            if (InsertAttrText(line)) {
                ++count;
                continue;
            }
            answer = helper->handleBadLine(line, *this, file);
            if (answer == 1) answer = -1;
        }
        if (answer == 0) continue;
        error = answer < 0 ? answer : 0;
        at_end = feof(file) != 0;
        return count;
    }
}

}  // namespace compat_lodax
