// Env readers and writers; see environment.h.  The V2 forms reuse the
// argument syntax's reader and writer so both stay one wire form.
#include "varkel_utils/jobs/environment.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/jobs/argument_list.h"
#include "platform/ascii_text.h"
#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/hash_functions.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/tables/version_stamp.h"

// Marks an entry that is a bare name without "=". It is recognised by content, through
// is_no_value(), and is different from an empty value.
const char NO_ENVIRONMENT_VALUE[] = "\x01\x02\x03\x04\x05\x06";

namespace {

bool is_no_value(const MyString& value) { return value == NO_ENVIRONMENT_VALUE; }

// Gives "NAME=value", or just the name for a marked entry. An empty value still gives "NAME=", so
// the two cases stay apart in the text.
MyString entry_text(const MyString& name, const MyString& value) {
    MyString entry(name);
    if (!is_no_value(value)) {
        entry += '=';
        entry += value;
    }
    return entry;
}

}  // namespace

// A null name or one starting with "WIN" gives '|', and others give ';'. The prefix test is
// case-sensitive.
char v1_delimiter_for_opsys(const char* opsys) {
    if (!opsys || strncmp(opsys, "WIN", 3) == 0) return '|';
    return ';';
}

Env::Env() : _envTable(new (std::nothrow) Table(hash_mystring_key)) { VARKEL_ASSERT_AS(_envTable, "_envTable"); }

Env::~Env() = default;

// importProcessEnvironment() asks this about each variable before storing it; here everything is
// accepted.
bool Env::acceptForImport(const MyString&, const MyString&) { return true; }

void Env::clear() {
    _envTable->clear();
    sorted_names.clear();
}

int Env::count() const { return _envTable->getNumElements(); }

// The one place that stores a variable, so that _envTable and sorted_names change together. An
// existing value is replaced, and an empty name is refused with false.
bool Env::SetEnv(const MyString& name, const MyString& value) {
    if (name.empty()) return false;
    int ret = _envTable->insert(name, value, true);
    VARKEL_ASSERT_AS(ret == 0, "ret");
    // Erasing by a case-insensitive key removes the one spelling kept.
    sorted_names.erase(name.toStdString());
    // Erasing first matters because inserting a name that differs only in case would leave the old
    // spelling in the set. After "Path" and then "PATH", the set holds "PATH".
    sorted_names.insert(name.toStdString());
    return true;
}

bool Env::SetEnv(const char* name, const char* value) { return SetEnv(MyString(name), MyString(value)); }

// Splits at the first '=', so "A=b=c" sets A to "b=c". Null or empty text returns false without a
// message; a text such as "=x", or a plain name without '=', also adds one to `error`.
bool Env::setChecked(const char* text, MyString* error) {
    if (!text || !*text) return false;
    std::string expr(text);
    size_t eq = expr.find('=');
    // A text with "$$" and no '=' is kept whole as a bare name, so the writers that use
    // entry_text() give it back unchanged.
    if (eq == std::string::npos && expr.find("$$") != std::string::npos) {
        return SetEnv(MyString(expr), MyString(NO_ENVIRONMENT_VALUE));
    }
    if (eq != std::string::npos && eq > 0) {
        return SetEnv(MyString(expr.substr(0, eq)), MyString(expr.substr(eq + 1)));
    }
    if (error) {
        MyString msg;
        if (eq == 0) {
            msg.format("ERROR: missing variable in '%s'.", text);
        } else {
            msg.format("ERROR: Missing '=' after environment variable '%s'.", text);
        }
        append_error_line(msg.c_str(), error);
    }
    return false;
}

// The result is true only when the table held the name.
bool Env::remove(const MyString& name) {
    if (name.empty()) return false;
    sorted_names.erase(name.toStdString());
    return _envTable->remove(name) == 0;
}

bool Env::lookup(const MyString& name, MyString& value) const { return _envTable->lookup(name, value) == 0; }

// Answers from sorted_names, whose keys ignore case, while lookup() asks the table.
bool Env::isSetIgnoringCase(const MyString& name) const { return sorted_names.count(name.toStdString()) != 0; }

// Visits entries in table order, not sorted, and stops as soon as `fn` returns false.
void Env::walk(bool (*fn)(void* data, const MyString& name, const MyString& value), void* data) const {
    HashTableIterator<MyString, MyString> it(*_envTable);
    MyString name, value;
    while (it.next(name, value)) {
        if (!fn(data, name, value)) break;
    }
}

// The V2 forms of arguments and environment came in the same version.
bool Env::peerRequiresV1(const VersionStamp* peer) { return ArgumentList::peerRequiresV1(peer); }

// The V1 reader has no escapes, so a delimiter or newline inside a name or value would be read as
// the end of the entry.
bool Env::isSafeV1Value(const char* text, char delimiter) {
    if (!text) return false;
    // strchr finds the terminator when asked for '\0', so without this replacement every text
    // would be refused.
    if (delimiter == '\0') delimiter = '|';
    return !strchr(text, delimiter) && !strchr(text, '\n');
}

bool Env::isSafeV2Value(const char* text) { return text && !strchr(text, '\n'); }

// ---- readers ----

bool Env::absorbFrom(const Env& other) {
    HashTableIterator<MyString, MyString> it(*other._envTable);
    MyString name, value;
    while (it.next(name, value)) {
        // Names in another Env went in through SetEnv() and so are not empty. Variables already
        // present here are overwritten.
        VARKEL_ASSERT_AS(SetEnv(name, value), "SetEnv(var,val)");
    }
    return true;
}

// The block is a run of null-terminated strings closed by an empty one. Entries that setChecked()
// refuses, such as Windows' "=C:=C:\dir", are skipped without affecting the result.
bool Env::absorbWindowsBlock(const char* block) {
    if (!block) return false;
    for (const char* p = block; *p; p += strlen(p) + 1) setChecked(p, nullptr);
    return true;
}

// Stops at a null pointer or an empty string. A bad entry makes the result false, but the entries
// after it are still stored.
bool Env::absorbArray(const char* const* array) {
    if (!array) return false;
    bool ok = true;
    for (int i = 0; array[i] && array[i][0]; ++i) {
        if (!setChecked(array[i], nullptr)) ok = false;
    }
    return ok;
}

bool Env::importProcessEnvironment() {
    for (char** p = current_environ(); p && *p; ++p) {
        const char* eq = strchr(*p, '=');
        // Entries without '=' or without a name are passed over, since SetEnv() would refuse an
        // empty name and trip the assertion below.
        if (!eq || eq == *p) continue;
        MyString name;
        name.assignChars(*p, static_cast<int>(eq - *p));
        MyString value(eq + 1);
        if (!acceptForImport(name, value)) continue;
        bool ret = SetEnv(name, value);
        VARKEL_ASSERT_AS(ret, "ret");
    }
    return true;
}

// Entries end at '|' or a newline. White space before an entry is dropped, but blanks before the
// separator stay in the value: "A=1 | B=2" sets A to "1 " and B to "2". Reading stops at the first
// bad entry and keeps those before it. The flag is set even for null text.
bool Env::absorbV1Text(const char* text, MyString* error) {
    v1_text_read = true;
    if (!text) return true;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        const char* start = p;
        while (*p && *p != '|' && *p != '\n') ++p;
        std::string entry(start, p - start);
        // Steps over the separator only; at the end of the text `p` stays on the terminator so
        // that the loop ends.
        if (*p) ++p;
        if (!entry.empty() && !setChecked(entry.c_str(), error)) return false;
    }
    return true;
}

bool Env::absorbV2Text(const char* text, MyString* error) {
    if (!text) return true;
    SimpleList<MyString> words;
    // The whole text is split before anything is stored, so a quoting fault leaves the environment
    // unchanged, while a bad entry later on leaves the earlier ones set.
    if (!split_args_v2_raw(text, &words, error)) return false;
    MyString word;
    words.Rewind();
    while (words.Next(word)) {
        if (!setChecked(word.c_str(), error)) return false;
    }
    return true;
}

bool Env::absorbV2QuotedText(const char* text, MyString* error) {
    if (!text) return true;
    return read_v2_quoted(text, "Expecting a double-quoted environment string (V2 format).", error,
                          [this, error](const char* raw) { return absorbV2Text(raw, error); });
}

bool Env::absorbV1OrV2QuotedText(const char* text, MyString* error) {
    if (!text) return true;
    if (IsV2QuotedString(text)) return absorbV2QuotedText(text, error);
    return absorbV1Text(text, error);
}

// The leading blank is the mark that toV2Text() writes when `marked` is true; text without it is
// read as V1.
bool Env::absorbV1OrMarkedV2Text(const char* text, MyString* error) {
    if (!text) return true;
    if (text[0] == ' ') return absorbV2Text(text, error);
    return absorbV1Text(text, error);
}

bool Env::absorbFromJobRecord(const compat_lodax::Lodax* record, MyString* error) {
    return read_v2_or_v1_attribute(
        record, "Environment", "Env", [this, error](const char* text) { return absorbV2Text(text, error); },
        [this, error](const char* text) { return absorbV1Text(text, error); });
}

// ---- writers ----

bool Env::toV1Text(MyString* result, MyString* error, char delimiter) const {
    VARKEL_ASSERT_AS(result, "result");
    if (delimiter == '\0') delimiter = '|';
    HashTableIterator<MyString, MyString> it(*_envTable);
    MyString name, value;
    bool first = true;
    while (it.next(name, value)) {
        // A refused entry ends the writing with earlier entries already in `result`, so callers
        // that fall back to V2 have to discard them. The value "a|b" fails with '|' but passes
        // with ';'.
        if (!isSafeV1Value(name.c_str(), delimiter) ||
            (!is_no_value(value) && !isSafeV1Value(value.c_str(), delimiter))) {
            MyString msg;
            msg.format("Environment entry is not compatible with V1 syntax: %s=%s", name.c_str(), value.c_str());
            append_error_line(msg.c_str(), error);
            return false;
        }
        if (!first) *result += delimiter;
        first = false;
        *result += entry_text(name, value);
    }
    return true;
}

bool Env::toV2Text(MyString* result, MyString* /*error*/, bool marked) const {
    VARKEL_ASSERT_AS(result, "result");
    std::vector<MyString> entries;
    HashTableIterator<MyString, MyString> it(*_envTable);
    MyString name, value;
    while (it.next(name, value)) entries.push_back(entry_text(name, value));
    // The mark is written even for an empty environment, so absorbV1OrMarkedV2Text() still reads
    // the text as V2.
    if (marked) *result += ' ';
    for (const MyString& entry : entries) append_arg_v2_raw(entry.c_str(), result);
    return true;
}

bool Env::toV2QuotedText(MyString* result, MyString* error) const {
    VARKEL_ASSERT_AS(result, "result");
    MyString raw;
    toV2Text(&raw, error, false);
    v2_raw_to_v2_quoted(raw, result);
    return true;
}

bool Env::toV1OrV2QuotedText(MyString* result, MyString* error) const {
    VARKEL_ASSERT_AS(result, "result");
    // No error text is passed, because a V1 failure here only means that V2 is used instead.
    if (toV1Text(result, nullptr, '|')) return true;
    *result = "";
    return toV2QuotedText(result, error);
}

bool Env::toV1OrMarkedV2Text(MyString* result, MyString* error, char delimiter) const {
    VARKEL_ASSERT_AS(result, "result");
    // Remembers where the caller's text ends, so that a half-written V1 attempt can be cut off
    // without losing what was there before.
    int keep = result->length();
    if (toV1Text(result, nullptr, delimiter)) return true;
    result->truncate(keep);
    return toV2Text(result, error, true);
}

// Replaces this object's contents with the record's environment before writing it. A missing or
// empty EnvDelim leaves '|', and of a longer one only the first character counts.
bool Env::v1OrMarkedV2TextFromJobRecord(const compat_lodax::Lodax* record, MyString* result, MyString* error) {
    clear();
    if (!absorbFromJobRecord(record, error)) return false;
    char delimiter = '|';
    MyString delim_text;
    if (record && record->LookupString("EnvDelim", delim_text) && !delim_text.empty()) {
        delimiter = delim_text[0];
    }
    return toV1OrMarkedV2Text(result, error, delimiter);
}

// The caller owns the array and each string in it. The array has one slot more than count() for
// the closing null.
char** Env::toStringArray() const {
    int num_vars = count();
    char** array = new (std::nothrow) char*[num_vars + 1];
    VARKEL_ASSERT_AS(array, "array");
    HashTableIterator<MyString, MyString> it(*_envTable);
    MyString name, value;
    int i = 0;
    while (it.next(name, value)) {
        VARKEL_ASSERT_AS(i < num_vars, "i < numVars");
        MyString var = entry_text(name, value);
        VARKEL_ASSERT_AS(var.length() > 0, "var.Length() > 0");
        array[i] = new_string_copy(var.c_str());
        VARKEL_ASSERT_AS(array[i], "array[i]");
        ++i;
    }
    array[i] = nullptr;
    return array;
}

// Writes "NAME=value" entries in the order of sorted_names, each ended by a null character, with
// one more to close the block: A=1 and B=2 give "A=1\0B=2\0\0". The caller owns the new[] buffer.
char* Env::toWindowsBlock() const {
    std::string block;
    for (const std::string& name : sorted_names) {
        MyString value;
        int ret = _envTable->lookup(MyString(name), value);
        // Holds only while each spelling in sorted_names is also a key in the table, which is why
        // SetEnv() updates both.
        VARKEL_ASSERT_AS(ret != -1, "ret != -1");
        block += name;
        block += '=';
        block.append(value.c_str(), value.length());
        block += '\0';
    }
    block += '\0';
    char* ret = new (std::nothrow) char[block.size()];
    VARKEL_ASSERT_AS(ret != 0, "ret != 0");
    memcpy(ret, block.data(), block.size());
    return ret;
}

bool Env::insertIntoJobRecord(compat_lodax::Lodax* record, MyString* error, const char* opsys,
                              const VersionStamp* peer) const {
    // Both flags describe the record as it came in; they are read before the Delete below because
    // later choices depend on them.
    bool has_env = record->Lookup("Env") != nullptr;
    bool has_environment = record->Lookup("Environment") != nullptr;
    bool requires_v1 = peerRequiresV1(peer);
    if (requires_v1 && has_environment) record->Delete("Environment");

    // For a peer that reads V2, a record with neither attribute gets only Environment, one with
    // only Env keeps to Env, and one with both has both rewritten.
    if (!requires_v1 && !(has_env && !has_environment)) {
        MyString v2;
        toV2Text(&v2, error, false);
        record->AssignValue("Environment", v2.c_str());
    }
    if (!has_env && !requires_v1) return true;

    char delimiter = '|';
    bool from_record = false;
    MyString delim_text;
    // A given opsys overrides the record's delimiter and is written back below, so that EnvDelim
    // matches the Env text. An empty EnvDelim gives '\0', which toV1Text() treats as '|'.
    if (opsys) {
        delimiter = v1_delimiter_for_opsys(opsys);
    } else if (record->LookupString("EnvDelim", delim_text)) {
        delimiter = delim_text.empty() ? '\0' : delim_text[0];
        from_record = true;
    }
    if (!from_record) {
        char text[2] = {delimiter, '\0'};
        record->AssignValue("EnvDelim", text);
    }

    MyString v1;
    MyString why;
    if (toV1Text(&v1, &why, delimiter)) {
        record->AssignValue("Env", v1.c_str());
        return true;
    }
    append_error_line(why.c_str(), error);
    // The flag still tells that the record came with Environment, even if that was deleted above.
    // Without it, a failed V1 conversion is an error for the caller.
    if (has_environment) {
        // Peers read this marker, so it stays; but the job loses its whole
        // environment on that peer, so say it whatever the verbosity, and
        // the reason stays in the caller's error text.
        record->AssignValue("Env", "ENVIRONMENT_CONVERSION_ERROR");
        dprintf(D_ALWAYS, "Failed to convert environment to V1 syntax: %s\n", why.c_str());
        return true;
    }
    append_error_line("Failed to convert to target environment syntax.", error);
    return false;
}
