// StringList: a list of owned C texts split from a text at delimiter
// characters, with exact, case-insensitive, prefix and wildcard membership
// tests, editing, sorting, shuffling and joining.
//
// Invariants: every item is a malloc'ed copy owned by the list; the
// delimiter text is owned too ("" when none was given).  The list's own
// cursor is shared state: the membership tests, removals, prefix tests,
// printItems, sort and shuffle rewind and move it, so no caller may walk the
// list with it while calling them.  find, identical, print_to_string and the
// copy constructor walk with a private iterator and leave it alone.
#ifndef VARKEL_UTILS_STRINGS_STRING_LIST_H
#define VARKEL_UTILS_STRINGS_STRING_LIST_H

#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/strings/internal/list.h"

class StringList {
public:
    // Splits the text (when not null) with initializeFromString(const char*).
    explicit StringList(const char* text = nullptr, const char* delimiters = nullptr);
    // One delimiter character; keep_empty selects the splitting that keeps
    // empty fields.
    StringList(const char* text, char delimiter, bool keep_empty);
    StringList(const StringList& other);
    StringList& operator=(const StringList&) = delete;
    virtual ~StringList();

    // Appends the tokens at any delimiter or white space; empty fields are
    // skipped and white space around a token is dropped.
    void initializeFromString(const char* text);
    // Appends the fields at one delimiter character, empty fields kept
    // (none after a final delimiter).
    void initializeFromString(const char* text, char delimiter);
    bool fillFromNameSet(bool append, const AttrNameSet& names, bool unique);
    void insertIntoNameSet(AttrNameSet& names) const;

    // The list's own cursor.
    void append(const char* item);
    void rewind() { items_.Rewind(); }
    char* next() { return items_.Next(); }
    bool atEnd() const { return items_.AtEnd(); }
    int number() const { return items_.Count(); }
    bool isEmpty() const { return items_.IsEmpty(); }
    const char* getDelimiters() const { return delimiters_; }

    bool contains(const char* text);
    bool containsNoCase(const char* text);
    bool containsAll(const StringList& other, bool ignore_case);
    // The stored item equal to the text (not a copy), first in list order.
    char* find(const char* text, bool ignore_case = false) const;
    bool identical(const StringList& other, bool ignore_case = false) const;
    bool prefixMatch(const char* text);
    bool prefixMatchNoCase(const char* text);

    // Wildcard patterns: only an item's first '*' is special (except a
    // pattern "*middle*"), and the prefix and suffix of "prefix*suffix" are
    // tested independently, so they may overlap: "ab*bc" matches "abc".
    // That makes these tests unfit for deciding whether a host or user is
    // authorised; use them for name filters only.
    bool matchesWildcard(const char* text);
    bool matchesWildcardNoCase(const char* text);
    bool collectWildcardMatchesNoCase(const char* text, StringList& matches);
    // The first matching item (the stored text) or, with a match list, the
    // first item of that list after copying every match onto its end.
    const char* matchWildcard(const char* text, bool ignore_case, StringList* matches);

    bool isDelimiterChar(char c) const;

    void remove(const char* text);
    void removeNoCase(const char* text);
    void removeCurrent();
    void removeAll();
    bool addMissingFrom(const StringList& other, bool ignore_case);
    void sort();
    void shuffle();

    // A malloc'ed join (the caller frees it); a null separator means the
    // whole delimiter text; null for an empty list.
    char* print_to_string(const char* separator) const;
    char* print_to_comma_string() const { return print_to_string(","); }
    void printItems();

private:
    void removeMatching(const char* text, int (*compare)(const char*, const char*));

    char* delimiters_;
    List<char> items_;
};

#endif
