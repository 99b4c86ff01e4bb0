// ArgumentList readers and writers; see argument_list.h.  The quoting rules
// here are shared with every component that writes or reads arguments, so a
// change to one rule changes a wire form.
#include "varkel_utils/jobs/argument_list.h"

#include <cstring>
#include <new>

#include "varkel_utils/record/compat_lodax.h"
#include "platform/ascii_text.h"
#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Splitting in the readers, quoting in append_arg_v2_raw and the test in fits_v1 share this one
// set of blanks, so a character written unquoted is never one that a reader would split on.
bool is_arg_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads V2 raw text, handing each word to `sink`.
template <typename Sink>
bool read_v2_raw(const char* text, MyString* error, Sink sink) {
    if (!text) return true;
    MyString buf;
    // Tells an empty word from no word: the quoted pair '' sets it while buf stays empty, so a ''
    // b yields three words, and a run of blanks yields none.
    bool have = false;
    const char* p = text;
    while (*p) {
        char c = *p;
        if (is_arg_space(c)) {
            if (have) {
                sink(buf);
                buf = "";
                have = false;
            }
            ++p;
        } else if (c == '\'') {
            // A quoted section may open in the middle of a word and only suspends the blank test,
            // so a' 'b is the single word "a b". The start is kept for the error text.
            const char* quote_start = p;
            ++p;
            have = true;
            for (;;) {
                if (*p == '\0') {
                    if (error) error->format("Unbalanced quote starting here: %s", quote_start);
                    // Words completed before the unbalanced quote have already gone to the sink; a
                    // caller that wants all or nothing has to collect them aside, as
                    // split_args_v2_raw_to_array does.
                    return false;
                }
                if (*p == '\'') {
                    // Inside a section a doubled quote is one literal quote. Looking at p[1] stays
                    // within the text, since *p is not the terminator.
                    if (p[1] == '\'') {
                        buf += '\'';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                buf += *p;
                ++p;
            }
        } else {
            buf += c;
            have = true;
            ++p;
        }
    }
    // The last word has no blank after it to trigger the flush in the loop.
    if (have) sink(buf);
    return true;
}

// V1 text has no way to quote a blank, so one blank anywhere in the argument rules the syntax out.
bool fits_v1(const MyString& arg) {
    for (int i = 0; i < arg.length(); ++i) {
        if (is_arg_space(arg[i])) return false;
    }
    return true;
}

// The array ends with a null pointer, so an empty list still gives a valid one-element array. The
// array comes from new[], and the caller hands it to deleteStringArray.
char** new_string_array(const std::vector<MyString>& args) {
    char** array = new (std::nothrow) char*[args.size() + 1];
    VARKEL_ASSERT_AS(array, "args_array");
    for (size_t i = 0; i < args.size(); ++i) {
        array[i] = new_string_copy(args[i].c_str());
        VARKEL_ASSERT_AS(array[i], "args_array[i]");
    }
    array[args.size()] = nullptr;
    return array;
}

}  // namespace

// Looks only at the first character after leading blanks; whether the closing quote exists is
// found out later, by v2_quoted_to_v2_raw. Null text counts as not quoted.
bool IsV2QuotedString(const char* text) {
    if (!text) return false;
    while (ascii_isspace(*text)) ++text;
    return *text == '"';
}

namespace {

// Copies the quoted text after the opening quote into v2_raw, a doubled quote
// as one; answers the closing quote, or null (and the error) when none comes.
const char* copy_v2_quoted_body(const char* p, MyString* v2_raw, MyString* error) {
    for (;;) {
        if (*p == '\0') {
            append_error_line("Unterminated double-quote.", error);
            return nullptr;
        }
        if (*p == '"') {
            // A quote followed by anything but another quote, the end of the text included, closes
            // the body: "say ""hi""" gives say "hi".
            if (p[1] != '"') return p;
            *v2_raw += '"';
            p += 2;
            continue;
        }
        *v2_raw += *p;
        ++p;
    }
}

// Only blanks may follow the closing quote.
bool only_blanks_after_v2_quote(const char* closing, MyString* error) {
    const char* p = closing + 1;
    while (ascii_isspace(*p)) ++p;
    if (!*p) return true;
    MyString msg;
    msg.format(
        "Unexpected characters following double-quote.  Did you forget to escape the "
        "double-quote by repeating it?  Here is the quote and trailing characters: %s\n",
        closing);
    append_error_line(msg.c_str(), error);
    return false;
}

}  // namespace

// Removes only the outer double-quote layer; single quotes pass through for read_v2_raw to
// interpret. Callers must have tested the text with IsV2QuotedString, because other non-null text
// fails the assertion. Null succeeds and adds nothing. After a false return, v2_raw may already
// hold part of the body.
bool v2_quoted_to_v2_raw(const char* v1_input, MyString* v2_raw, MyString* error) {
    if (!v1_input) return true;
    VARKEL_ASSERT_AS(v2_raw, "v2_raw");
    while (ascii_isspace(*v1_input)) ++v1_input;
    VARKEL_ASSERT_AS(IsV2QuotedString(v1_input), "IsV2QuotedString(v1_input)");
    VARKEL_ASSERT_AS(*v1_input == '"', "*v1_input == '\"'");
    const char* closing = copy_v2_quoted_body(v1_input + 1, v2_raw, error);
    return closing && only_blanks_after_v2_quote(closing, error);
}

// Mirror of copy_v2_quoted_body: the double quote serves as its own escape character, so raw a "b"
// becomes "a ""b""". The text is appended to whatever result holds.
void v2_raw_to_v2_quoted(const MyString& v2_raw, MyString* result) {
    *result += '"';
    *result += v2_raw.withEscapedChars("\"", '"');
    *result += '"';
}

bool v1_escaped_to_v1_raw(const char* v1_input, MyString* v1_raw, MyString* error) {
    if (!v1_input) return true;
    VARKEL_ASSERT_AS(v1_raw, "v1_raw");
    VARKEL_ASSERT_AS(!IsV2QuotedString(v1_input), "!IsV2QuotedString(v1_input)");
    const char* p = v1_input;
    while (*p) {
        // A backslash is special only directly before a double quote; elsewhere it is copied, so
        // C:\dir needs no escaping. A bare double quote is refused.
        if (p[0] == '\\' && p[1] == '"') {
            *v1_raw += '"';
            p += 2;
        } else if (*p == '"') {
            MyString msg;
            msg.format("Found illegal unescaped double-quote: %s", p);
            append_error_line(msg.c_str(), error);
            return false;
        } else {
            *v1_raw += *p;
            ++p;
        }
    }
    return true;
}

// Writes one argument so that read_v2_raw gives it back, after a separating blank if result
// already holds text. Only blanks and single quotes go into quoted sections: "a b" becomes a' 'b,
// and it's becomes it''''s.
void append_arg_v2_raw(const char* arg, MyString* result) {
    if (!result->empty()) *result += ' ';
    // Without the explicit pair of quotes an empty argument would leave only a blank, and the
    // reader would drop it. Null is written the same way.
    if (!arg || !*arg) {
        *result += "''";
        return;
    }
    for (const char* p = arg; *p; ++p) {
        char c = *p;
        if (is_arg_space(c) || c == '\'') {
            // Reopen the literal section just closed, so runs share one.
            int len = result->length();
            // A trailing quote here is the closing one from the previous character, since an
            // argument's own quotes are written only inside sections and a separator comes before
            // each later argument. Removing it continues that section; leaving it would make a
            // doubled quote, read back as a literal one.
            if (len > 0 && (*result)[len - 1] == '\'') {
                result->truncate(len - 1);
            } else {
                *result += '\'';
            }
            *result += c;
            if (c == '\'') *result += '\'';
            *result += '\'';
        } else {
            *result += c;
        }
    }
}

// Words read before an unbalanced quote remain in the list when this answers false.
bool split_args_v2_raw(const char* text, SimpleList<MyString>* list, MyString* error) {
    return read_v2_raw(
        text, error, [list](const MyString& word) { VARKEL_ASSERT_AS(list->Append(word), "args_list->Append(buf)"); });
}

// Collects the words first, so a syntax error gives a null array and not a partial one. On success
// the caller releases the array with deleteStringArray; null text gives an array with no words.
bool split_args_v2_raw_to_array(const char* text, char*** array, MyString* error) {
    std::vector<MyString> words;
    if (!read_v2_raw(text, error, [&words](const MyString& word) { words.push_back(word); })) {
        *array = nullptr;
        return false;
    }
    *array = new_string_array(words);
    return true;
}

// The raw reader runs only once the whole double-quote layer has been removed without error, so a
// bad closing quote adds no words. Null text is reported as not quoted.
bool read_v2_quoted(const char* text, const char* not_quoted, MyString* error, const TextReader& read_raw) {
    if (!IsV2QuotedString(text)) {
        append_error_line(not_quoted, error);
        return false;
    }
    MyString raw;
    if (!v2_quoted_to_v2_raw(text, &raw, error)) return false;
    return read_raw(raw.c_str());
}

// The V2 attribute wins when the record has both, and the V1 one is then not looked at. A null
// record, or one with neither attribute, is a success with nothing read. The text is freed after
// the reader returns, so a reader must not keep the pointer.
bool read_v2_or_v1_attribute(const compat_lodax::Lodax* record, const char* v2_name, const char* v1_name,
                             const TextReader& read_v2, const TextReader& read_v1) {
    if (!record) return true;
    char* text = nullptr;
    bool ok = true;
    if (record->LookupString(v2_name, &text)) {
        ok = read_v2(text);
    } else if (record->LookupString(v1_name, &text)) {
        ok = read_v1(text);
    }
    free(text);
    return ok;
}

void join_args_v2_raw(char const* const* array, MyString* result, int start) {
    VARKEL_ASSERT_AS(result, "result");
    if (!array) return;
    // Walks from index 0 even for a larger start, because the terminator is the only sign of the
    // array's length; a start past the end then adds nothing.
    for (int i = 0; array[i]; ++i) {
        if (i >= start) append_arg_v2_raw(array[i], result);
    }
}

// Counterpart of new_string_array: each string and then the array itself go back through delete[],
// and the null terminator ends the walk.
void deleteStringArray(char** array) {
    if (!array) return;
    for (int i = 0; array[i]; ++i) delete[] array[i];
    delete[] array;
}

// ---- content ----

void ArgumentList::add(const char* arg) {
    VARKEL_ASSERT_AS(arg, "arg");
    args_list.emplace_back(arg);
}

void ArgumentList::add(const MyString& arg) { args_list.push_back(arg); }

void ArgumentList::add(int value) {
    MyString text;
    text.format("%d", value);
    args_list.push_back(text);
}

void ArgumentList::addFromList(const ArgumentList& other) {
    // The other list's flag replaces this one's. It decides how toWindowsCommandLine writes every
    // argument, including those that were here before.
    unknown_platform_input = other.unknown_platform_input;
    for (const MyString& arg : other.args_list) args_list.push_back(arg);
}

void ArgumentList::clear() {
    args_list.clear();
    unknown_platform_input = false;
}

// An index outside the list gives null. The pointer refers to the stored string, so it must not be
// used after the list changes.
const char* ArgumentList::at(int n) const {
    if (n < 0 || n >= size()) return nullptr;
    return args_list[n].c_str();
}

void ArgumentList::insertAt(const char* arg, int pos) {
    // A position equal to the size is allowed and appends; removeAt needs an existing element and
    // so stops one short of it.
    VARKEL_ASSERT_AS(pos >= 0 && pos <= size(), "pos >= 0 && pos <= Count()");
    VARKEL_ASSERT_AS(arg, "arg");
    args_list.insert(args_list.begin() + pos, MyString(arg));
}

void ArgumentList::removeAt(int pos) {
    VARKEL_ASSERT_AS(pos >= 0 && pos < size(), "pos >= 0 && pos < Count()");
    args_list.erase(args_list.begin() + pos);
}

char** ArgumentList::toStringArray() const { return new_string_array(args_list); }

// ---- readers ----

bool ArgumentList::AppendArgsV1Raw(const char* text, MyString* error) {
    // Null text returns before the switch, so it leaves unknown_platform_input as it was.
    if (!text) return true;
    switch (v1_syntax) {
        case 1: return readV1Windows(text, error);
        case 2: return readV1Blank(text);
        // With the syntax unknown, the text is split at blanks and its quotes stay in the words.
        // The flag then makes toWindowsCommandLine join the words unchanged: "a b" is split into
        // "a and b" and comes out as "a b" again.
        case 0: unknown_platform_input = true; return readV1Blank(text);
        default: VARKEL_FATAL("Unexpected v1_syntax=%d in AppendArgsV1Raw", v1_syntax);
    }
}

bool ArgumentList::readV1Blank(const char* text) {
    MyString buf;
    for (const char* p = text;; ++p) {
        // Treating the terminator as one more blank flushes the last word in the same branch.
        // Empty words are not stored, so this syntax cannot express an empty argument.
        if (*p == '\0' || is_arg_space(*p)) {
            if (!buf.empty()) {
                args_list.push_back(buf);
                buf = "";
            }
            if (*p == '\0') break;
        } else {
            buf += *p;
        }
    }
    return true;
}

bool ArgumentList::readV1Windows(const char* text, MyString* error) {
    const char* p = text;
    for (;;) {
        while (is_arg_space(*p)) ++p;
        if (*p == '\0') break;
        MyString buf;
        while (*p && !is_arg_space(*p)) {
            // Outside quotes a backslash is an ordinary character, even before a double quote; the
            // backslash rules below hold only within a quoted section.
            if (*p != '"') {
                buf += *p;
                ++p;
                continue;
            }
            const char* quote_start = p;
            ++p;
            for (;;) {
                if (*p == '\\') {
                    int n = 0;
                    while (p[n] == '\\') ++n;
                    if (p[n] == '"') {
                        for (int i = 0; i < n / 2; ++i) buf += '\\';
                        p += n + 1;
                        if (n % 2 == 1) {
                            buf += '"';
                            continue;
                        }
                        break;
                    }
                    for (int i = 0; i < n; ++i) buf += '\\';
                    p += n;
                } else if (*p == '"') {
                    ++p;
                    break;
                } else if (*p == '\0') {
                    MyString msg;
                    msg.format("Unterminated quote in windows argument string starting here: %s", quote_start);
                    append_error_line(msg.c_str(), error);
                    return false;
                } else {
                    buf += *p;
                    ++p;
                }
            }
        }
        // Stored even when empty, so "" on the command line counts as an argument.
        args_list.push_back(buf);
    }
    return true;
}

bool ArgumentList::addFromV2Text(const char* text, MyString* error) {
    return read_v2_raw(text, error, [this](const MyString& word) { args_list.push_back(word); });
}

bool ArgumentList::addFromV2QuotedText(const char* text, MyString* error) {
    return read_v2_quoted(text, "Expecting double-quoted input string (V2 format).", error,
                          [this, error](const char* raw) { return addFromV2Text(raw, error); });
}

// Unquoted text goes to the V1 reader as it stands; addFromV1EscapedOrV2QuotedText instead
// requires each double quote in it to be written as \".
bool ArgumentList::addFromV1OrQuotedText(const char* text, MyString* error) {
    if (IsV2QuotedString(text)) return addFromV2QuotedText(text, error);
    return AppendArgsV1Raw(text, error);
}

bool ArgumentList::addFromV1EscapedOrV2QuotedText(const char* text, MyString* error) {
    if (IsV2QuotedString(text)) return addFromV2QuotedText(text, error);
    if (!text) return true;
    MyString raw;
    if (!v1_escaped_to_v1_raw(text, &raw, error)) return false;
    return AppendArgsV1Raw(raw.c_str(), error);
}

bool ArgumentList::addFromV1OrMarkedV2Text(const char* text, MyString* error) {
    if (!text) return true;
    // The leading blank is the V2 mark that toV1OrMarkedV2Text writes; it is skipped, and the rest
    // is read as V2 raw text.
    if (text[0] == ' ') return addFromV2Text(text + 1, error);
    return AppendArgsV1Raw(text, error);
}

bool ArgumentList::addFromJobRecord(const compat_lodax::Lodax* record, MyString* error) {
    return read_v2_or_v1_attribute(
        record, "Arguments", "Args", [this, error](const char* text) { return addFromV2Text(text, error); },
        [this, error](const char* text) { return AppendArgsV1Raw(text, error); });
}

// ---- writers ----

bool ArgumentList::toV1Text(MyString* result, MyString* error) const {
    VARKEL_ASSERT_AS(result, "result");
    for (const MyString& arg : args_list) {
        if (!fits_v1(arg)) {
            if (error) error->format("Cannot represent '%s' in V1 arguments syntax.", arg.c_str());
            // Arguments before the refused one are already in result, which is why
            // toV1OrMarkedV2Text remembers the length and cuts back to it.
            return false;
        }
        if (!result->empty()) *result += ' ';
        *result += arg;
    }
    return true;
}

bool ArgumentList::toV2Text(MyString* result, MyString* /*error*/, int start) const {
    VARKEL_ASSERT_AS(result, "result");
    for (int i = start < 0 ? 0 : start; i < size(); ++i) append_arg_v2_raw(args_list[i].c_str(), result);
    return true;
}

bool ArgumentList::toV2QuotedText(MyString* result, MyString* error) const {
    VARKEL_ASSERT_AS(result, "result");
    // Built in a separate string so that the doubling of quotes touches only this text and the
    // first argument gets no separating blank from what result held.
    MyString raw;
    toV2Text(&raw, error, 0);
    v2_raw_to_v2_quoted(raw, result);
    return true;
}

bool ArgumentList::toV1EscapedOrV2QuotedText(MyString* result, MyString* error) const {
    VARKEL_ASSERT_AS(result, "result");
    // The choice is made before anything is written. In the V1 form a leading double quote becomes
    // \", so IsV2QuotedString can still tell the two forms apart when the text is read back.
    bool all_fit = true;
    for (const MyString& arg : args_list) all_fit = all_fit && fits_v1(arg);
    if (all_fit) {
        MyString raw;
        toV1Text(&raw, nullptr);
        *result += raw.withEscapedChars("\"", '\\');
        return true;
    }
    return toV2QuotedText(result, error);
}

bool ArgumentList::toV1OrMarkedV2Text(MyString* result, MyString* error) const {
    VARKEL_ASSERT_AS(result, "result");
    // The mark is recognised only as the first character, so result should come in empty if
    // addFromV1OrMarkedV2Text is to read it. For the one argument "a b" the text is two blanks and
    // a' 'b: the mark, then the separator from append_arg_v2_raw, which the V2 reader skips.
    int keep = result->length();
    if (toV1Text(result, nullptr)) return true;
    result->truncate(keep);
    *result += ' ';
    return toV2Text(result, error, 0);
}

bool ArgumentList::toWindowsCommandLine(MyString* result, int start) const {
    VARKEL_ASSERT_AS(result, "result");
    for (int i = start < 0 ? 0 : start; i < size(); ++i) {
        const MyString& arg = args_list[i];
        if (!result->empty()) *result += ' ';
        if (unknown_platform_input) {
            *result += arg;
            continue;
        }
        const char* text = arg.c_str();
        // An empty argument is written as "" so the process still sees it in
        // its place; written as nothing, every later argument would move.
        if (*text && !strpbrk(text, " \t\"")) {
            *result += arg;
            continue;
        }
        *result += '"';
        const char* p = text;
        while (*p) {
            if (*p == '\\') {
                int n = 0;
                while (p[n] == '\\') ++n;
                int written = (p[n] == '"' || p[n] == '\0') ? 2 * n : n;
                for (int k = 0; k < written; ++k) *result += '\\';
                p += n;
            } else if (*p == '"') {
                *result += "\\\"";
                ++p;
            } else {
                *result += *p;
                ++p;
            }
        }
        *result += '"';
    }
    return true;
}

// For people to read, not for parsing back: a backslash already in an argument is written
// unchanged, so \t in the output can be a tab or those two characters.
void ArgumentList::toDisplayText(MyString* result) const {
    VARKEL_ASSERT_AS(result, "result");
    for (const MyString& arg : args_list) {
        if (!result->empty()) *result += ' ';
        for (int i = 0; i < arg.length(); ++i) {
            switch (arg[i]) {
                case '\t': *result += "\\t"; break;
                case '\n': *result += "\\n"; break;
                case '\v': *result += "\\v"; break;
                case '\r': *result += "\\r"; break;
                case ' ': *result += "\\ "; break;
                default: *result += arg[i]; break;
            }
        }
    }
}

// ---- job records ----

bool ArgumentList::peerRequiresV1(const VersionStamp* peer) { return peer && !peer->builtSinceVersion(6, 7, 15); }

bool ArgumentList::insertIntoJobRecord(compat_lodax::Lodax* record, const VersionStamp* peer, MyString* error) const {
    bool has_args = record->Lookup("Args") != nullptr;
    bool has_arguments = record->Lookup("Arguments") != nullptr;
    // A known peer's version decides alone; without a peer, arguments split under an unknown
    // syntax go out as V1, the form they came in.
    bool v1 = peer ? peerRequiresV1(peer) : unknown_platform_input;
    if (!v1) {
        MyString text;
        toV2Text(&text, error, 0);
        record->AssignValue("Arguments", text.c_str());
        // The stale form is removed so that the record does not carry two argument texts that
        // disagree.
        if (has_args) record->Delete("Args");
        return true;
    }
    // Readers prefer Arguments to Args, so one left behind would hide the V1 text written below.
    if (has_arguments) record->Delete("Arguments");
    MyString text;
    MyString why;
    if (toV1Text(&text, &why)) {
        record->AssignValue("Args", text.c_str());
        return true;
    }
    // Replaces whatever the caller's error text held; the line added below is appended to the
    // reason.
    if (error) *error = why;
    if (!peer || unknown_platform_input) {
        append_error_line("Failed to convert arguments to V1 syntax.", error);
        return false;
    }
    // An old peer cannot carry these arguments at all: the job goes without
    // them, which its owner must be able to find out.  The call still
    // succeeds (peers rely on that), but the drop is logged whatever the
    // verbosity and the reason stays in the caller's error text.
    record->Delete("Args");
    record->Delete("Arguments");
    dprintf(D_ALWAYS, "Failed to convert arguments to V1 syntax: %s\n", why.c_str());
    return true;
}

// Copies the attribute text unparsed, Arguments before Args, without telling which syntax it is
// in. Result is left alone when the record has neither.
void ArgumentList::argsTextFromJobRecord(const compat_lodax::Lodax* record, MyString* result) {
    if (!record || !result) return;
    MyString text;
    if (record->LookupString("Arguments", text) || record->LookupString("Args", text)) *result = text;
}

// Goes through this list, so arguments it already holds are written ahead of the record's and the
// record's stay in it afterwards.
bool ArgumentList::v1OrMarkedV2TextFromJobRecord(const compat_lodax::Lodax* record, MyString* result, MyString* error) {
    if (!addFromJobRecord(record, error)) return false;
    return toV1OrMarkedV2Text(result, error);
}
