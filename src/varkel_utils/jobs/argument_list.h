// ArgumentList: the argument vector of a program the system will start, and
// its conversions to and from every text form arguments travel in: V1 raw
// words, escaped V1, V2 raw (single-quote sections), V2 quoted, marked V2,
// the Windows command line and the job-record attributes "Args" (V1) and
// "Arguments" (V2).
//
// Invariants: readers only append, and leave what they read before a fault
// in the list; writers only append to the caller's result.  V2 raw writing
// followed by V2 raw reading gives back the same arguments, empty ones and
// white space included.  `unknown_platform_input`, once set by a V1 reader,
// stays until clear() and travels with addFromList().
#ifndef VARKEL_UTILS_JOBS_ARGUMENT_LIST_H
#define VARKEL_UTILS_JOBS_ARGUMENT_LIST_H

#include <cstdint>
#include <functional>
#include <vector>

#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/simple_list.h"

namespace compat_lodax {
class Lodax;
}
class VersionStamp;

// True when the first character after C white space is a double quote.
bool IsV2QuotedString(const char* text);
// V2 quoted text to V2 raw text, appended to v2_raw; messages appended.
bool v2_quoted_to_v2_raw(const char* v1_input, MyString* v2_raw, MyString* error);
// V2 raw text wrapped in double quotes with inner double quotes doubled.
void v2_raw_to_v2_quoted(const MyString& v2_raw, MyString* result);
// Escaped V1 text (\" for a double quote) to V1 raw text.
bool v1_escaped_to_v1_raw(const char* v1_input, MyString* v1_raw, MyString* error);
// Appends one argument in V2 raw form, a blank first when result is not empty.
void append_arg_v2_raw(const char* arg, MyString* result);

// The V2 raw reader over a plain list; the error message is set.
bool split_args_v2_raw(const char* text, SimpleList<MyString>* list, MyString* error);
// The same, into a new array made like ArgumentList::toStringArray; the out
// pointer is null on failure.
bool split_args_v2_raw_to_array(const char* text, char*** array, MyString* error);
// The V2 raw writer over a null-terminated array from index start.
void join_args_v2_raw(char const* const* array, MyString* result, int start = 0);
// Frees an array from toStringArray (null accepted).
void deleteStringArray(char** array);

// What a reader of one text form does with the text; false on a fault.
using TextReader = std::function<bool(const char* text)>;
// Checks that text is V2 quoted (else appends `not_quoted` to the error),
// unquotes it and hands the V2 raw text to read_raw.
bool read_v2_quoted(const char* text, const char* not_quoted, MyString* error, const TextReader& read_raw);
// Reads a job record's V2 attribute when it has one, else its V1 one; a
// missing record, or one with neither, reads nothing and succeeds.
bool read_v2_or_v1_attribute(const compat_lodax::Lodax* record, const char* v2_name, const char* v1_name,
                             const TextReader& read_v2, const TextReader& read_v1);

class ArgumentList {
public:
    ArgumentList() = default;
    ~ArgumentList() = default;

    void add(const char* arg);
    void add(const MyString& arg);
    void add(int value);
    void addFromList(const ArgumentList& other);
    void clear();
    int size() const { return static_cast<int>(args_list.size()); }
    const char* at(int n) const;
    void insertAt(const char* arg, int pos);
    void removeAt(int pos);
    void setV1Syntax(int syntax) { v1_syntax = syntax; }
    void setV1SyntaxToCurrentPlatform() { v1_syntax = 1; }
    int v1Syntax() const { return v1_syntax; }
    bool unknownPlatformInput() const { return unknown_platform_input; }
    // New[] array of size()+1 copies, the last null; free with deleteStringArray.
    char** toStringArray() const;

    // Readers.
    bool AppendArgsV1Raw(const char* text, MyString* error);
    bool addFromV2Text(const char* text, MyString* error);
    bool addFromV2QuotedText(const char* text, MyString* error);
    bool addFromV1OrQuotedText(const char* text, MyString* error);
    bool addFromV1EscapedOrV2QuotedText(const char* text, MyString* error);
    bool addFromV1OrMarkedV2Text(const char* text, MyString* error);
    bool addFromJobRecord(const compat_lodax::Lodax* record, MyString* error);

    // Writers.
    bool toV1Text(MyString* result, MyString* error) const;
    bool toV2Text(MyString* result, MyString* error, int start = 0) const;
    bool toV2Text(MyString* result) const { return toV2Text(result, nullptr, 0); }
    bool toV2QuotedText(MyString* result, MyString* error) const;
    bool toV1EscapedOrV2QuotedText(MyString* result, MyString* error) const;
    bool toV1OrMarkedV2Text(MyString* result, MyString* error) const;
    bool toWindowsCommandLine(MyString* result, int start = 0) const;
    void toDisplayText(MyString* result) const;

    // Job records.
    bool insertIntoJobRecord(compat_lodax::Lodax* record, const VersionStamp* peer, MyString* error) const;
    static bool peerRequiresV1(const VersionStamp* peer);
    static void argsTextFromJobRecord(const compat_lodax::Lodax* record, MyString* result);
    bool v1OrMarkedV2TextFromJobRecord(const compat_lodax::Lodax* record, MyString* result, MyString* error);

private:
    bool readV1Blank(const char* text);
    bool readV1Windows(const char* text, MyString* error);

    std::vector<MyString> args_list;
    bool unknown_platform_input = false;
    int32_t v1_syntax = 0;
};

#endif
