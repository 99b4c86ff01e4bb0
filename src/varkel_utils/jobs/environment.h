// Env: the environment of a program the system will start, a table of
// variable names and values, with readers and writers for every form an
// environment travels in: V1 (NAME=value entries joined by a delimiter), V2
// (the V2 argument syntax, one entry per word), V2 quoted, marked V2, string
// arrays, the Windows environment block and the job-record attributes "Env"
// (with "EnvDelim") and "Environment".
//
// Invariants: names in the table are exact (case-sensitive); the writers
// follow the table's bucket order.  `sorted_names` holds one spelling per
// name ignoring ASCII case, the latest one set, and orders the Windows block.
// The two change together in SetEnv, remove and clear.  A value equal to the
// no-value marker (bytes 1..6) means a bare name.
#ifndef VARKEL_UTILS_JOBS_ENVIRONMENT_H
#define VARKEL_UTILS_JOBS_ENVIRONMENT_H

#include <memory>

#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/strings/hashtable.h"
#include "varkel_utils/strings/mystring.h"

namespace compat_lodax {
class Lodax;
}
class VersionStamp;

// The value of a variable that has no value ("$$" names in V1 text).
extern const char NO_ENVIRONMENT_VALUE[];

// "|" for a null opsys or one beginning with "WIN", ";" otherwise.
char v1_delimiter_for_opsys(const char* opsys);

class Env {
public:
    Env();
    virtual ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // Whether importProcessEnvironment takes a variable; every one by default.
    virtual bool acceptForImport(const MyString& name, const MyString& value);

    void clear();
    int count() const;
    bool SetEnv(const MyString& name, const MyString& value);
    bool SetEnv(const char* name, const char* value);
    bool setChecked(const char* text, MyString* error);
    bool remove(const MyString& name);
    bool lookup(const MyString& name, MyString& value) const;
    // Whether a variable of this name, in any ASCII case, is set.
    bool isSetIgnoringCase(const MyString& name) const;
    void walk(bool (*fn)(void* data, const MyString& name, const MyString& value), void* data) const;
    static bool peerRequiresV1(const VersionStamp* peer);
    static bool isSafeV1Value(const char* text, char delimiter);
    static bool isSafeV2Value(const char* text);
    bool v1TextRead() const { return v1_text_read; }

    // Readers.
    bool absorbFrom(const Env& other);
    bool absorbWindowsBlock(const char* block);
    bool absorbArray(const char* const* array);
    bool importProcessEnvironment();
    bool absorbV1Text(const char* text, MyString* error);
    bool absorbV2Text(const char* text, MyString* error);
    bool absorbV2QuotedText(const char* text, MyString* error);
    bool absorbV1OrV2QuotedText(const char* text, MyString* error);
    bool absorbV1OrMarkedV2Text(const char* text, MyString* error);
    bool absorbFromJobRecord(const compat_lodax::Lodax* record, MyString* error);

    // Writers.
    bool toV1Text(MyString* result, MyString* error, char delimiter = '|') const;
    bool toV2Text(MyString* result, MyString* error, bool marked = false) const;
    bool toV2Text(MyString* result) const { return toV2Text(result, nullptr, false); }
    bool toV2QuotedText(MyString* result, MyString* error) const;
    bool toV1OrV2QuotedText(MyString* result, MyString* error) const;
    bool toV1OrMarkedV2Text(MyString* result, MyString* error, char delimiter = '|') const;
    bool v1OrMarkedV2TextFromJobRecord(const compat_lodax::Lodax* record, MyString* result, MyString* error);
    // New[] array of count()+1 texts, last null; free with deleteStringArray.
    char** toStringArray() const;
    // New[] block of NAME=value\0 entries in name order, then one more \0.
    char* toWindowsBlock() const;
    bool insertIntoJobRecord(compat_lodax::Lodax* record, MyString* error, const char* opsys,
                             const VersionStamp* peer) const;

private:
    using Table = HashTable<MyString, MyString>;
    std::unique_ptr<Table> _envTable;
    bool v1_text_read = false;
    AttrNameSet sorted_names;
};

#endif
