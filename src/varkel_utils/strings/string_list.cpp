// See string_list.h.
#include "varkel_utils/strings/string_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/filename_tools.h"
#include "varkel_utils/strings/random_numbers.h"

namespace {
// A malloc'ed copy of n characters.
char* copy_chars(const char* begin, size_t n) {
    char* tmp_string = static_cast<char*>(malloc(n + 1));
    VARKEL_ASSERT(tmp_string);
    memcpy(tmp_string, begin, n);
    tmp_string[n] = '\0';
    return tmp_string;
}

int compare_bytes(const void* a, const void* b) {
    // qsort hands over pointers to the array elements, which are themselves char pointers, hence
    // the extra dereference.
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

bool ends_with(const char* text, const char* suffix, bool ignore_case) {
    size_t t = strlen(text);
    size_t s = strlen(suffix);
    // Without this test the tail pointer would lie before the start of a text shorter than the
    // suffix.
    if (t < s) return false;
    const char* tail = text + (t - s);
    return ignore_case ? ascii_stricmp(tail, suffix) == 0 : strcmp(tail, suffix) == 0;
}

bool begins_with(const char* text, const char* prefix, size_t n, bool ignore_case) {
    return ignore_case ? ascii_strnicmp(text, prefix, n) == 0 : strncmp(text, prefix, n) == 0;
}

// One item as a pattern against the text; see matchWildcard.
bool wildcard_matches(const char* item, const char* text, bool ignore_case) {
    const char* star = strchr(item, '*');
    if (!star) return ignore_case ? ascii_stricmp(item, text) == 0 : strcmp(item, text) == 0;
    if (star == item) {
        size_t n = strlen(item);
        // A lone "*" has length 1 and goes on to ends_with, where the empty suffix matches
        // everything. In "*a*b*" the middle is "a*b", whose star is then an ordinary character.
        if (n >= 2 && item[n - 1] == '*') {
            std::string middle(item + 1, n - 2);
            if (middle.empty()) return true;
            return ignore_case ? find_substring_nocase(text, middle.c_str()) != nullptr
                               : strstr(text, middle.c_str()) != nullptr;
        }
        return ends_with(text, item + 1, ignore_case);
    }
    // "lib*.so" against "libfoo.so" tests the prefix "lib" (length 3) and then the suffix ".so". A
    // second star belongs to the suffix and is compared literally.
    size_t prefix_len = static_cast<size_t>(star - item);
    if (!begins_with(text, item, prefix_len, ignore_case)) return false;
    if (star[1] == '\0') return true;
    return ends_with(text, star + 1, ignore_case);
}
}  // namespace

// The delimiter text is copied before any splitting because isDelimiterChar reads it; null is
// stored as "".
StringList::StringList(const char* text, const char* delimiters) : delimiters_(strdup(delimiters ? delimiters : "")) {
    VARKEL_ASSERT(delimiters_);
    if (text) initializeFromString(text);
}

StringList::StringList(const char* text, char delimiter, bool keep_empty) {
    char set[2] = {delimiter, '\0'};
    delimiters_ = strdup(set);
    VARKEL_ASSERT(delimiters_);
    if (!text) return;
    if (keep_empty)
        initializeFromString(text, delimiter);
    else
        initializeFromString(text);
}

// Copies the texts and not just the pointers, since each list frees its own items and delimiter
// text in its destructor.
StringList::StringList(const StringList& other) : delimiters_(other.delimiters_ ? strdup(other.delimiters_) : nullptr) {
    ListIterator<char> it(other.items_);
    while (char* item = it.Next()) {
        char* dup = strdup(item);
        VARKEL_ASSERT(dup);
        items_.Append(dup);
    }
}

StringList::~StringList() {
    removeAll();
    free(delimiters_);
}

// strchr also finds the terminating zero of the set, so '\0' is excluded first; otherwise the end
// of a text would count as a delimiter.
bool StringList::isDelimiterChar(char c) const { return c != '\0' && delimiters_ && strchr(delimiters_, c) != nullptr; }

// Only a delimiter ends an item, so white space inside it stays: "a b,, c" split at "," gives "a
// b" and "c". The skipping loop stops at a character that is neither blank nor delimiter, so no
// item is empty.
void StringList::initializeFromString(const char* text) {
    if (!text) VARKEL_FATAL("StringList::initializeFromString passed a null pointer");
    const char* s = text;
    while (*s) {
        while (*s && (isDelimiterChar(*s) || ascii_isspace(static_cast<unsigned char>(*s)))) ++s;
        if (!*s) break;
        const char* begin = s;
        while (*s && !isDelimiterChar(*s)) ++s;
        const char* end = s;
        while (end > begin && ascii_isspace(static_cast<unsigned char>(end[-1]))) --end;
        items_.Append(copy_chars(begin, static_cast<size_t>(end - begin)));
    }
}

// Splitting "a,,b," at ',' gives "a", "" and "b". An empty text adds nothing, but a text of blanks
// adds one empty item, because a field is appended before the end is tested.
void StringList::initializeFromString(const char* text, char delimiter) {
    if (!text) VARKEL_FATAL("StringList::initializeFromString passed a null pointer");
    if (!*text) return;
    const char* s = text;
    for (;;) {
        while (*s && ascii_isspace(static_cast<unsigned char>(*s))) ++s;
        const char* begin = s;
        while (*s && *s != delimiter) ++s;
        const char* end = s;
        while (end > begin && ascii_isspace(static_cast<unsigned char>(end[-1]))) --end;
        items_.Append(copy_chars(begin, static_cast<size_t>(end - begin)));
        // Goes on only if something follows the delimiter. Blanks count as something, so "a, "
        // gives "a" and "".
        if (*s && *s == delimiter && s[1]) {
            ++s;
        } else {
            break;
        }
    }
}

// unique has an effect only together with append_names. It ignores case and also sees names added
// earlier in the same call. Replacing the content of a non-empty list reports a change even if the
// names are the same.
bool StringList::fillFromNameSet(bool append_names, const AttrNameSet& names, bool unique) {
    bool changed = false;
    if (!append_names) {
        changed = !isEmpty();
        removeAll();
    }
    for (const std::string& name : names) {
        if (append_names && unique && containsNoCase(name.c_str())) continue;
        append(name.c_str());
        changed = true;
    }
    return changed;
}

void StringList::insertIntoNameSet(AttrNameSet& names) const {
    ListIterator<char> it(items_);
    while (char* item = it.Next()) names.insert(item);
}

// The list stores its own copy, so the caller keeps ownership of item, which must not be null.
void StringList::append(const char* item) { items_.Append(copy_chars(item, strlen(item))); }

// A hit returns at once and leaves the list's cursor on the matching item, the one removeCurrent
// would then remove.
bool StringList::contains(const char* text) {
    items_.Rewind();
    while (char* item = items_.Next()) {
        if (strcmp(item, text) == 0) return true;
    }
    return false;
}

bool StringList::containsNoCase(const char* text) {
    items_.Rewind();
    while (char* item = items_.Next()) {
        if (ascii_stricmp(item, text) == 0) return true;
    }
    return false;
}

bool StringList::containsAll(const StringList& other, bool ignore_case) {
    // The other list needs a separate iterator because contains rewinds this list's cursor for
    // every item. An empty other list gives true.
    ListIterator<char> it(other.items_);
    while (char* item = it.Next()) {
        if (!(ignore_case ? containsNoCase(item) : contains(item))) return false;
    }
    return true;
}

char* StringList::find(const char* text, bool ignore_case) const {
    ListIterator<char> it(items_);
    while (char* item = it.Next()) {
        if ((ignore_case ? ascii_stricmp(item, text) : strcmp(item, text)) == 0) return item;
    }
    return nullptr;
}

// Compares the count and then membership in both directions, so order is ignored and repeats are
// not matched up: "a", "a", "b" is identical to "a", "b", "b".
bool StringList::identical(const StringList& other, bool ignore_case) const {
    if (number() != other.number()) return false;
    ListIterator<char> theirs(other.items_);
    while (char* item = theirs.Next()) {
        if (!find(item, ignore_case)) return false;
    }
    ListIterator<char> ours(items_);
    while (char* item = ours.Next()) {
        if (!other.find(item, ignore_case)) return false;
    }
    return true;
}

// The items are the prefixes and text is the longer side: an item "net" matches "network". An
// empty item matches every text.
bool StringList::prefixMatch(const char* text) {
    items_.Rewind();
    while (char* item = items_.Next()) {
        if (strncmp(text, item, strlen(item)) == 0) return true;
    }
    return false;
}

bool StringList::prefixMatchNoCase(const char* text) {
    items_.Rewind();
    while (char* item = items_.Next()) {
        if (ascii_strnicmp(text, item, strlen(item)) == 0) return true;
    }
    return false;
}

bool StringList::matchesWildcard(const char* text) { return matchWildcard(text, false, nullptr) != nullptr; }

bool StringList::matchesWildcardNoCase(const char* text) { return matchWildcard(text, true, nullptr) != nullptr; }

bool StringList::collectWildcardMatchesNoCase(const char* text, StringList& matches) {
    matchWildcard(text, true, &matches);
    // Matches are added to what the caller's list already held, so earlier items there also make
    // this true.
    return !matches.isEmpty();
}

// The list passed as matches must be another one than this, since appending to the list being
// walked would keep supplying new matches.
const char* StringList::matchWildcard(const char* text, bool ignore_case, StringList* matches) {
    if (!text) return nullptr;
    items_.Rewind();
    while (char* item = items_.Next()) {
        if (!wildcard_matches(item, text, ignore_case)) continue;
        if (!matches) return item;
        matches->append(item);
    }
    if (!matches || matches->isEmpty()) return nullptr;
    matches->rewind();
    return matches->next();
}

// Frees each text before unlinking its entry, as RemoveCurrent does not free it. The argument must
// not be an item of this list, because it is compared again after a match has been freed.
void StringList::removeMatching(const char* text, int (*compare)(const char*, const char*)) {
    items_.Rewind();
    while (char* item = items_.Next()) {
        if (compare(item, text) == 0) {
            free(item);
            items_.RemoveCurrent();
        }
    }
}

void StringList::remove(const char* text) { removeMatching(text, strcmp); }
void StringList::removeNoCase(const char* text) { removeMatching(text, ascii_stricmp); }

void StringList::removeCurrent() {
    free(items_.Current());
    items_.RemoveCurrent();
}

// RemoveFirst hands the pointer back and the list no longer holds it, so it is freed here. The
// delimiter text stays, and the list can be filled again.
void StringList::removeAll() {
    while (!items_.IsEmpty()) free(items_.RemoveFirst());
    items_.Rewind();
}

bool StringList::addMissingFrom(const StringList& other, bool ignore_case) {
    bool added = false;
    ListIterator<char> it(other.items_);
    while (char* item = it.Next()) {
        // The test sees items appended earlier in this loop, so with ignore_case "b" and "B" in
        // the other list add only "b".
        if (ignore_case ? containsNoCase(item) : contains(item)) continue;
        append(item);
        added = true;
    }
    return added;
}

// Moves the pointers out, orders them and puts them back without copying a text. The order is by
// byte value, so "Zeta" comes before "alpha".
void StringList::sort() {
    int count = number();
    if (count < 2) return;
    std::vector<char*> list;
    list.reserve(static_cast<size_t>(count));
    while (!items_.IsEmpty()) list.push_back(items_.RemoveFirst());
    qsort(list.data(), list.size(), sizeof(char*), compare_bytes);
    for (char* item : list) items_.Append(item);
}

void StringList::shuffle() {
    int count = number();
    std::vector<char*> list;
    list.reserve(static_cast<size_t>(count));
    while (!items_.IsEmpty()) list.push_back(items_.RemoveFirst());
    for (int j = 0; j + 1 < count; ++j) {
        // Picks from the places not yet settled, j to count - 1: with count 5, j 2 and a fraction
        // of 0.5, k is 2 + 1 = 3.
        int k = j + static_cast<int>(random_fraction_float() * static_cast<float>(count - j));
        if (k >= count) k = count - 1;  // float rounding on very long lists
        std::swap(list[static_cast<size_t>(j)], list[static_cast<size_t>(k)]);
    }
    for (char* item : list) items_.Append(item);
}

char* StringList::print_to_string(const char* separator) const {
    if (isEmpty()) return nullptr;
    if (!separator) separator = delimiters_ ? delimiters_ : "";
    size_t sep_len = strlen(separator);
    // One byte for the terminator, then every item with a separator. "a" and "bc" joined by ", "
    // reserve 8 bytes and fill 5; calloc's zeros end the text.
    size_t size = 1;
    ListIterator<char> sizes(items_);
    while (char* item = sizes.Next()) size += strlen(item) + sep_len;
    char* out = static_cast<char*>(calloc(size, 1));
    if (!out) VARKEL_FATAL("Out of memory in StringList::print_to_string");
    char* p = out;
    int left = number();
    ListIterator<char> it(items_);
    while (char* item = it.Next()) {
        size_t n = strlen(item);
        memcpy(p, item, n);
        p += n;
        // Counts down so that no separator follows the last item.
        if (--left > 0) {
            memcpy(p, separator, sep_len);
            p += sep_len;
        }
    }
    return out;
}

void StringList::printItems() {
    items_.Rewind();
    while (char* item = items_.Next()) printf("[%s]\n", item);
}
