// Reading records from files and pipes: the parse helper that knows the
// delimiter and the form of a record file (long, XML, JSON, new, or auto
// detection of one of these), and classifies lines and deals with lines
// that do not parse.  The compat record's file constructor and LoadFromFile
// (compat_lodax.h) read through it.
//
// Invariants: a helper reads one file from start to end; its structured
// readers and its in-list flag carry over from one record to the next, so
// a JSON array or a braced list of records is read one record per call.
// Auto mode decides once, at the first record.  Every failed read consumes
// input, so a caller that loads until the end of the file always gets there.
#ifndef VARKEL_UTILS_RECORD_RECORD_FILE_PARSE_H
#define VARKEL_UTILS_RECORD_RECORD_FILE_PARSE_H

#include <cstdio>
#include <memory>
#include <string>

namespace lodax {
class LodaxXMLReader;
class LodaxJsonReader;
class LodaxParser;
}  // namespace lodax

namespace compat_lodax {

class Lodax;

// Forms of a record file.
enum RecordFileForm : int {
    RECORD_FILE_LONG = 0,
    RECORD_FILE_XML = 1,
    RECORD_FILE_JSON = 2,
    RECORD_FILE_NEW = 3,
    RECORD_FILE_AUTO = 4,
};

// Answers of parseStructuredAd besides a count.
const int kStructuredAtEnd = -99;
const int kStructuredFailed = -1;

class LodaxFileParseHelper {
public:
    virtual ~LodaxFileParseHelper();
    // 2 the line ends the record, 1 parse it, 0 skip it, negative an error.
    virtual int classifyLine(const std::string& line, Lodax& record, FILE* file) = 0;
    // 1 the line was repaired (insert it again), 0 skip it, negative stop
    // with that error.
    virtual int handleBadLine(std::string& line, Lodax& record, FILE* file) = 0;
    // A count (0 or more) after a structured record was read, 0 with
    // line_pending clear when the caller is to read long-form lines (0 with
    // line_pending set: starting with `line`), kStructuredAtEnd at the end
    // of the file, kStructuredFailed on an error.
    virtual int parseStructuredAd(Lodax& record, FILE* file, bool& line_pending, std::string& line) = 0;
    // Whether the last parseStructuredAd read a structured record (so its
    // count stands even when it is 0).
    virtual bool readStructuredRecord() const { return false; }
};

class VarkelLodaxFileParseHelper : public LodaxFileParseHelper {
public:
    // A form outside 0..4 reads nothing structured (as the long form).
    VarkelLodaxFileParseHelper(const char* delimiter, int parse_type);
    ~VarkelLodaxFileParseHelper() override;
    VarkelLodaxFileParseHelper(const VarkelLodaxFileParseHelper&) = delete;
    VarkelLodaxFileParseHelper& operator=(const VarkelLodaxFileParseHelper&) = delete;

    int classifyLine(const std::string& line, Lodax& record, FILE* file) override;
    int handleBadLine(std::string& line, Lodax& record, FILE* file) override;
    int parseStructuredAd(Lodax& record, FILE* file, bool& line_pending, std::string& line) override;
    bool readStructuredRecord() const override { return read_structured_; }

    int getParseType() const { return parse_type_; }
    bool inList() const { return in_list_; }
    bool isDelimiterLine(const std::string& line) const;

private:
    int readXml(Lodax& record, FILE* file);
    // JSON (open '[', close ']', records '{') or new form (open '{',
    // close '}', records '[').
    int readListed(Lodax& record, FILE* file, bool json);
    int failed(FILE* file);

    std::string delimiter_;
    int parse_type_;
    std::unique_ptr<lodax::LodaxXMLReader> xml_;
    std::unique_ptr<lodax::LodaxJsonReader> json_;
    std::unique_ptr<lodax::LodaxParser> native_;
    bool in_list_ = false;
    bool blank_line_delimiter_;
    bool read_structured_ = false;
};

}  // namespace compat_lodax

#endif
