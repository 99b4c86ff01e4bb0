// The QUEUE statement: its grammar, the item slice, the splitting of items,
// and the engine's side of it: parsing a description up to the statement,
// expanding and parsing the statement's arguments, and loading the items
// from the lines that follow, standard input, a file, a command or
// patterns.  Every failure a description or its items can cause is a
// negative code with a text; nothing here ends the process.
#include "varkel_utils/submit/submit_queue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/config_line_reader.h"
#include "varkel_utils/config/config_source.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/files/path_patterns.h"
#include "varkel_utils/submit/submit_utils.h"

// Turns the text after QUEUE into a QueueStatement and fills its item list. A description is
// parsed up to the statement's line; parseQueueLine then expands the arguments and splits them
// into count, variables, slice and items. loadInlineQueueItems comes before loadQueueItems,
// because it reads the rows that follow in the same stream; its result 1 says that loadQueueItems
// still has a source to read or patterns to expand. The two constants here are markers in
// itemsSource that tell the loaders where the items are. The slice does not shorten the list; it
// limits counting and picking afterwards.
const char kQueueItemsFollow[] = "<";
const char kQueueItemsStdin[] = "-";

namespace {
// splitItem points fields that an item lacks at this static text, so those values do not depend on
// the item's buffer.
const char kEmptyValue[] = "";
}  // namespace

namespace {

bool is_queue_blank(char c) { return ascii_isspace(static_cast<unsigned char>(c)); }
bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

char* skip_blanks(char* p) {
    while (*p != '\0' && is_queue_blank(*p)) ++p;
    return p;
}

void trim_end(char* begin, char* end) {
    while (end > begin && is_queue_blank(end[-1])) --end;
    *end = '\0';
}

// A value of 0 would be taken for no match, because keyword_at returns 0 for that.
struct KeywordRow {
    const char* word;
    int value;
};

const KeywordRow kForeachKeywords[] = {
    {"in", QueueStatement::kIn}, {"from", QueueStatement::kFrom}, {"matching", QueueStatement::kMatching}};
// QueueStatement::parse adds these values to kMatching to get the final mode, so they must agree
// with kMatchingFiles, kMatchingDirs and kMatchingAny.
const KeywordRow kMatchKinds[] = {{"files", 1}, {"dirs", 2}, {"any", 3}};

// The word at p when it is one of the table's, no longer than 9 and
// followed by a blank or '('; its value and its end, else 0.
template <size_t N>
int keyword_at(const char* p, const KeywordRow (&table)[N], const char*& word_end) {
    size_t len = 0;
    while (p[len] != '\0' && !is_queue_blank(p[len]) && p[len] != '(') ++len;
    if (len == 0 || len > 9 || p[len] == '\0') return 0;
    for (const KeywordRow& row : table) {
        if (std::strlen(row.word) == len && ascii_strnicmp(p, row.word, len) == 0) {
            word_end = p + len;
            return row.value;
        }
    }
    return 0;
}

// The slice's numbers: a decimal number that fits 32 bits, or nothing.
bool read_slice_number(char*& p, int32_t& value, bool& present) {
    char* end = p;
    errno = 0;
    long parsed = std::strtol(p, &end, 10);
    // strtol leaves end at p when there is no number, which is how an omitted bound, as in "[:3]",
    // is told from a zero.
    present = end != p;
    if (present && (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX)) return false;
    value = present ? static_cast<int32_t>(parsed) : 0;
    p = end;
    return true;
}

// Splits a line into items at blanks and commas, or keeps it whole.
void add_items(StringList& items, const char* line, bool whole) {
    if (whole) {
        items.append(line);
    } else {
        items.initializeFromString(line);
    }
}

}  // namespace

// ---------------------------------------------------------------- ItemSlice

char* ItemSlice::parse(char* text) {
    clear();
    // A failure clears the slice and returns the start, so the caller recognises it by given()
    // being false. flags is set only after the closing bracket was seen.
    auto reject = [this](char* at) {
        clear();
        return at;
    };
    char* p = text + 1;
    bool present = false;
    int32_t value = 0;
    if (!read_slice_number(p, value, present) || (*p != ':' && *p != ']')) return reject(text);
    int32_t found = kGiven;
    if (present) {
        found |= kStart;
        start = value;
    }
    if (*p == ':') {
        ++p;
        if (!read_slice_number(p, value, present) || (*p != ':' && *p != ']')) return reject(text);
        if (present) {
            found |= kEnd;
            end = value;
        }
        if (*p == ':') {
            ++p;
            if (!read_slice_number(p, value, present) || *p != ']') return reject(text);
            if (present) {
                found |= kStep;
                step = value;
            }
            flags = found;
            return p + 1;
        }
    }
    flags = found;
    // With one or two parts p is still on the closing bracket, while the form with three returns
    // the place after it. QueueStatement::parse steps over a bracket it finds there.
    return p;
}

// A negative start counts from the end of the list: -2 with 10 items gives 8. The sum is made in
// 64 bits. A start further back than the list is long stays negative.
int32_t ItemSlice::first(int item_count) const {
    if (!(flags & kStart)) return 0;
    return start < 0 ? static_cast<int32_t>(static_cast<int64_t>(start) + item_count) : start;
}

// The end is exclusive, so with 10 items -1 gives 9 and leaves out the last one.
int32_t ItemSlice::last(int item_count) const {
    if (!(flags & kEnd)) return item_count;
    return end < 0 ? static_cast<int32_t>(static_cast<int64_t>(end) + item_count) : end;
}

// A step of 0 or below acts as 1, so a slice does not run backwards and selects has no division by
// zero.
int32_t ItemSlice::stride() const { return (flags & kStep) && step > 1 ? step : 1; }

// Rounds up so that a last partial step still counts: "[2:9:3]" over 10 items spans 7 and gives (7
// + 2) / 3 = 3, for the items 2, 5 and 8. An end before the start gives 0.
int ItemSlice::length(int item_count) const {
    if (!given()) return item_count;
    int64_t span = static_cast<int64_t>(last(item_count)) - first(item_count);
    const int64_t s = stride();
    if (s > 1) span = span > 0 ? (span + s - 1) / s : 0;
    if (span < 0) return 0;
    return span > item_count ? item_count : static_cast<int>(span);
}

bool ItemSlice::selects(int index, int item_count) const {
    if (!given()) return index >= 0 && index < item_count;
    const int32_t lo = first(item_count);
    if (index < lo || index >= last(item_count)) return false;
    return (static_cast<int64_t>(index) - lo) % stride() == 0;
}

// Turns the number of a selected item into its place in the list: with "[2:9:3]", 1 becomes 5. For
// 3 the result is false because 11 lies past the end, yet index has been overwritten with 11; it
// is left alone only when the place does not fit an int.
bool ItemSlice::translate(int& index, int item_count) const {
    if (!given()) return index >= 0 && index < item_count;
    const int64_t mapped = first(item_count) + static_cast<int64_t>(index) * stride();
    if (mapped < INT_MIN || mapped > INT_MAX) return false;
    index = static_cast<int>(mapped);
    return index >= first(item_count) && index < last(item_count);
}

// Returns the full length even when the buffer is too small or null, so a caller can detect a cut
// text. A start of 2 and a step of 3 print as "[2::3]". Without a slice the buffer is not written
// at all.
int ItemSlice::format(char* buffer, int size) const {
    if (!given()) return 0;
    std::string text = "[";
    if (flags & kStart) text += std::to_string(start);
    text += ':';
    if (flags & kEnd) text += std::to_string(end);
    text += ':';
    if (flags & kStep) text += std::to_string(step);
    text += ']';
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(text.size());
}

// ---------------------------------------------------------------- QueueStatement

const char* is_queue_statement(const char* line) {
    // The word must stand at the very start of the line and end at a blank or the end of the text,
    // so "queue_size = 1" is not a statement. The result points at the arguments, which may be
    // empty.
    if (line == nullptr || ascii_strnicmp(line, "queue", 5) != 0) return nullptr;
    const char* p = line + 5;
    if (*p != '\0' && !is_queue_blank(*p)) return nullptr;
    while (*p != '\0' && is_queue_blank(*p)) ++p;
    return p;
}

// May be called more than once, as both loaders do: after the first call the list is no longer
// empty.
void QueueStatement::addDefaultVariable() {
    if (foreachMode != kNone && variables.isEmpty()) variables.append("Item");
}

// Cuts up text in place and returns 0 or a negative code. The keyword is found first, what follows
// it is read next, and the part before it last. In "3 name, size from [0:10] list.txt" this gives
// mode kFrom, the slice, the source "list.txt", the variables name and size, and the count 3.
int QueueStatement::parse(char* text) {
    foreachMode = kNone;
    count = 1;
    variables.removeAll();
    items.removeAll();
    slice.clear();
    itemsSource = "";

    char* p = skip_blanks(text);
    if (*p == '\0') return 0;

    // The first looping keyword anywhere in the text, word by word.
    char* keyword = nullptr;
    const char* word_end = nullptr;
    for (char* w = p; *w != '\0';) {
        while (*w != '\0' && (is_queue_blank(*w) || *w == '(')) ++w;
        if (*w == '\0') break;
        int mode = keyword_at(w, kForeachKeywords, word_end);
        if (mode != 0) {
            keyword = w;
            foreachMode = mode;
            break;
        }
        while (*w != '\0' && !is_queue_blank(*w) && *w != '(') ++w;
    }

    char* count_end = p + std::strlen(p);
    if (keyword != nullptr) {
        char* q = skip_blanks(const_cast<char*>(word_end));
        while (*q != '\0' && *q != '(') {
            char* before = q;
            if (*q == '[') {
                char* stop = slice.parse(q);
                if (!slice.given()) return kBadSlice;
                q = stop;
                if (*q == ']') ++q;
            } else {
                int kind = keyword_at(q, kMatchKinds, word_end);
                if (kind == 0) break;
                // Also rejects a second kind, as in "matching files dirs", because the first one
                // has already moved foreachMode away from kMatching.
                if (foreachMode != kMatching) return kMatchKindWithoutMatching;
                foreachMode = kMatching + kind;
                q = const_cast<char*>(word_end);
            }
            q = skip_blanks(q);
            if (q == before) break;
        }

        bool closed = false;
        if (*q == '(') {
            char* close = q + std::strlen(q);
            while (close > q + 1 && is_queue_blank(close[-1])) --close;
            // A closing parenthesis at the end of the text means that the whole list is on this
            // line. Otherwise the marker set below tells loadInlineQueueItems to read on.
            if (close > q + 1 && close[-1] == ')') {
                close[-1] = '\0';
                closed = true;
                ++q;
            } else {
                // The items go on in the lines after the statement.
                q = skip_blanks(q + 1);
                trim_end(q, q + std::strlen(q));
                if (*q != '\0') add_items(items, q, foreachMode == kFrom);
                itemsSource = kQueueItemsFollow;
                q = nullptr;
            }
        }
        if (q != nullptr) {
            q = skip_blanks(q);
            trim_end(q, q + std::strlen(q));
            // After "from" without parentheses the rest names where the items come from; in the
            // other cases it is the items themselves.
            if (foreachMode == kFrom && !closed) {
                itemsSource = q;
            } else if (*q != '\0') {
                add_items(items, q, foreachMode == kFrom);
            }
        }

        // Nothing stands before the keyword, so the count stays 1 and there are no variables.
        if (keyword == p) return 0;
        *keyword = '\0';
        count_end = keyword;
    }
    trim_end(p, count_end);
    count_end = p + std::strlen(p);

    if (keyword != nullptr) {
        if (count_end == p) return 0;
        // Variable names run back from the keyword: letters, blanks, ",",
        // ".", "_" and digits that follow a letter.
        char* v = count_end;
        while (v > p) {
            const unsigned char c = static_cast<unsigned char>(v[-1]);
            if (ascii_isalpha(c) || is_queue_blank(static_cast<char>(c)) || c == ',' || c == '.' || c == '_') {
                --v;
            } else if (ascii_isdigit(c)) {
                // Takes a whole run of digits only when a letter stands before it. In "2 x1" the 1
                // belongs to the name, while the 2 ends the scan and is left as the count.
                char* run = v - 1;
                while (run > p && ascii_isdigit(static_cast<unsigned char>(run[-1]))) --run;
                if (run == p || !ascii_isalpha(static_cast<unsigned char>(run[-1]))) break;
                v = run;
            } else {
                break;
            }
        }
        // The names must be read before the cut, because the terminator is written over the first
        // character of their text. If they begin the statement, p becomes empty and the count
        // stays 1.
        variables.initializeFromString(v);
        *v = '\0';
        trim_end(p, v);
    }

    if (*p == '\0') return 0;
    long long value = 0;
    if (!parse_config_long(p, value, nullptr, nullptr, nullptr)) return kBadCount;
    if (value < 0 || value > 2147483646LL) return kCountOutOfRange;
    count = static_cast<int32_t>(value);
    return 0;
}

// Writes terminators into item and returns pointers into it, so the buffer must outlive values. An
// item with a 0x1f character is split only there and filled up with empty values; any other is
// split at commas and blanks, and may give fewer values than there are variables. A null item
// gives none.
int QueueStatement::splitItem(char* item, std::vector<const char*>& values) const {
    values.clear();
    const int wanted = variables.number();
    values.reserve(static_cast<size_t>(wanted));
    if (item == nullptr) return 0;
    char* p = item;
    while (is_blank_or_tab(*p)) ++p;

    if (std::strchr(p, '\x1f') != nullptr) {
        while (static_cast<int>(values.size()) < wanted) {
            char* field = p;
            while (is_blank_or_tab(*field)) ++field;
            char* sep = std::strchr(field, '\x1f');
            char* end = sep != nullptr ? sep : field + std::strlen(field);
            if (sep == nullptr) {
                if (end > field && end[-1] == '\n') --end;
                if (end > field && end[-1] == '\r') --end;
            }
            while (end > field && is_blank_or_tab(end[-1])) --end;
            *end = '\0';
            values.push_back(field);
            if (sep == nullptr) break;
            p = sep + 1;
        }
        // Variables past the last field are empty, not missing.
        while (static_cast<int>(values.size()) < wanted) values.push_back(kEmptyValue);
        return static_cast<int>(values.size());
    }

    for (int k = 0; k < wanted; ++k) {
        values.push_back(p);
        // The last variable takes all that is left, separators included: with two variables "x, y
        // z" gives "x" and "y z".
        if (k == wanted - 1) break;
        char* sep = std::strpbrk(p, ", \t");
        if (sep == nullptr) break;
        *sep = '\0';
        p = sep + 1;
        while (is_blank_or_tab(*p)) ++p;
    }
    return static_cast<int>(values.size());
}

// Pairs names and values in order. Variables without a value are missing from the map, and names
// that differ only in case share one entry, where the later value wins, so the result can be
// smaller than the number of values.
int QueueStatement::splitItemIntoMap(char* item, std::map<std::string, const char*, NoCaseLess>& values) {
    values.clear();
    std::vector<const char*> split;
    const int n = splitItem(item, split);
    variables.rewind();
    for (int k = 0; k < n; ++k) {
        const char* name = variables.next();
        if (name == nullptr) break;
        values[name] = split[static_cast<size_t>(k)];
    }
    return static_cast<int>(values.size());
}

int QueueStatement::itemCount() const {
    // Without a loop there is still one pass, though the item list is empty.
    if (foreachMode == kNone) return 1;
    return slice.length(items.number());
}

// ---------------------------------------------------------------- the engine's side

namespace {

// What the line callback of parseUpToQueueLine learns.
struct QueueLineSearch {
    int own_source_id;
    std::string line;
    bool found = false;
    bool from_include = false;
};

const char kQueueInInclude[] = "Queue statement not allowed in include file or command";

// Returns 1 at the statement after copying its line, -5 with a text when it stands in another
// source than the one being parsed, and -1 for lines that are not its business.
int stop_at_queue_line(void* user, MacroSource& source, MacroSet&, char* line, std::string& errmsg) {
    QueueLineSearch& search = *static_cast<QueueLineSearch*>(user);
    if (is_queue_statement(line) == nullptr) return -1;
    if (source.id != search.own_source_id) {
        errmsg = kQueueInInclude;
        search.from_include = true;
        return -5;
    }
    search.line = line;
    search.found = true;
    return 1;
}

}  // namespace

int SubmitHash::parseStream(MacroStream& stream, std::string& errmsg, SubmitLineHandler callback, void* argument) {
    // Values are stored as written; their other references are expanded
    // when they are looked up, so live variables reach them.
    MacroEvalContext ctx = context_;
    // Set on a copy, so that lookups through context_ keep their own mask.
    ctx.use_mask = 2;
    return parse_config_source(stream, 0, macros_, 0, &ctx, errmsg, callback, argument);
}

int SubmitHash::parseFile(FILE* fp, MacroSource& source, std::string& errmsg, SubmitLineHandler callback,
                          void* argument) {
    MacroStreamYourFile stream(fp, source);
    return parseStream(stream, errmsg, callback, argument);
}

// The line handed back lives in the pool of macros_, so the caller must not free it, and it still
// begins with the word queue. Without a statement the result is 0 as well, with queue_line left
// null.
int SubmitHash::parseUpToQueueLine(MacroStream& stream, std::string& errmsg, char** queue_line) {
    if (queue_line != nullptr) *queue_line = nullptr;
    QueueLineSearch search{stream.source().id, std::string()};
    int rc = parseStream(stream, errmsg, stop_at_queue_line, &search);
    // The include parser reports its source's failure and forgets the text.
    if (search.from_include) errmsg = kQueueInInclude;
    if (rc < 0) return rc;
    if (search.found && queue_line != nullptr) {
        void* copy = macros_.pool.insert(search.line.c_str(), static_cast<int>(search.line.size()) + 1);
        *queue_line = static_cast<char*>(copy);
    }
    return 0;
}

int SubmitHash::parseFileUpToQueueLine(FILE* fp, MacroSource& source, std::string& errmsg, char** queue_line) {
    MacroStreamYourFile stream(fp, source);
    return parseUpToQueueLine(stream, errmsg, queue_line);
}

// Macros are expanded before the grammar is applied, so a count or a whole item list may come from
// one. The parse cuts up the expanded copy and leaves the caller's arguments alone.
int SubmitHash::parseQueueLine(const char* arguments, QueueStatement& queue, std::string& errmsg) {
    MallocText expanded(macro_expand(arguments ? arguments : "", macros_, context_));
    if (!expanded) {
        errmsg = "invalid Queue statement";
        return -1;
    }
    char* text = expanded.get();
    while (*text != '\0' && is_queue_blank(*text)) ++text;
    int rc = queue.parse(text);
    if (rc < 0) errmsg = "invalid Queue statement";
    return rc;
}

// Returns 0 when the items are complete, 1 when loadQueueItems still has work and -1 on an error.
// A list that follows ends at a line beginning with ")", and lines beginning with "#" are skipped.
int SubmitHash::loadInlineQueueItems(MacroStream& stream, QueueStatement& queue, std::string& errmsg) {
    queue.addDefaultVariable();
    if (queue.itemsSource.empty()) return queue.isMatching() ? 1 : 0;
    if (!(queue.itemsSource == kQueueItemsFollow)) return 1;

    MacroSource& source = stream.source();
    if (source.id == 0) {
        errmsg = "unexpected error while attempting to read queue items from submit file.";
        return -1;
    }
    // Taken before reading on, so that the error names the line of the statement and not the end
    // of the file.
    const int queue_line = source.line;
    const int options =
        (macros_.options & MACRO_SET_OLD_COMMENTS) ? CONFIG_LINE_OLD_COMMENTS : CONFIG_LINE_NEW_COMMENTS;
    for (const char* line = stream.getline(options); line != nullptr; line = stream.getline(options)) {
        if (line[0] == '#') continue;
        if (line[0] == ')') return queue.isMatching() ? 1 : 0;
        add_items(queue.items, line, queue.foreachMode == QueueStatement::kFrom);
    }
    errmsg =
        "Reached end of file without finding closing brace ')' for Queue command on line " + std::to_string(queue_line);
    return -1;
}

int SubmitHash::loadQueueItems(QueueStatement& queue, bool allow_stdin, std::string& errmsg) {
    queue.addDefaultVariable();

    struct FlagRow {
        const char* name;
        const char* alias;
        bool default_value;
        int flag;
    };
    static const FlagRow kFlags[] = {
        {"SubmitWarnEmptyMatches", "submit_warn_empty_matches", true, EXPAND_GLOBS_WARN_NOMATCH},
        {"SubmitFailEmptyMatches", "submit_fail_empty_matches", false, EXPAND_GLOBS_FAIL_NOMATCH},
        {"SubmitWarnDuplicateMatches", "submit_warn_duplicate_matches", true, EXPAND_GLOBS_WARN_DUPS},
        {"SubmitAllowDuplicateMatches", "submit_allow_duplicate_matches", false, EXPAND_GLOBS_ALLOW_DUPS},
    };
    int flags = 0;
    for (const FlagRow& row : kFlags) {
        if (boolValue(row.name, row.alias, row.default_value)) flags |= row.flag;
    }
    // "never", "no" and "false" limit matches to files and "only" to directories, while "yes" and
    // "true" set no limit. Another value fails here even when the statement matches no patterns.
    MallocText match_dirs(expandedValue("SubmitMatchDirectories", "submit_match_directories"));
    if (match_dirs) {
        const char* v = match_dirs.get();
        if (ascii_stricmp(v, "never") == 0 || ascii_stricmp(v, "no") == 0 || ascii_stricmp(v, "false") == 0) {
            flags |= EXPAND_GLOBS_TO_FILES;
        } else if (ascii_stricmp(v, "only") == 0) {
            flags |= EXPAND_GLOBS_TO_DIRS;
        } else if (ascii_stricmp(v, "yes") != 0 && ascii_stricmp(v, "true") != 0) {
            errmsg = std::string(v) + " is not a valid value for SubmitMatchDirectories";
            return -1;
        }
    }

    const bool from = queue.foreachMode == QueueStatement::kFrom;
    // Items that follow the statement were already read by loadInlineQueueItems, so that marker is
    // passed over.
    if (!queue.itemsSource.empty() && !(queue.itemsSource == kQueueItemsFollow)) {
        if (queue.itemsSource == kQueueItemsStdin) {
            if (!allow_stdin) {
                errmsg = "QUEUE FROM - (read from stdin) is not allowed in this context";
                return -1;
            }
            int line_number = 0;
            for (const char* line = read_config_line(stdin, line_number, 0); line != nullptr;
                 line = read_config_line(stdin, line_number, 0)) {
                add_items(queue.items, line, from);
            }
        } else {
            MacroSource source{};
            FILE* fp = open_macro_source(source, queue.itemsSource.c_str(), false, macros_, errmsg);
            if (fp == nullptr) return -1;
            for (const char* line = read_config_line(fp, source.line, 0); line != nullptr;
                 line = read_config_line(fp, source.line, 0)) {
                queue.items.append(line);
            }
            // A command that failed may have printed only part of its items.
            if (close_config_source(fp, source, macros_, 0) != 0) {
                errmsg = "failed to read queue items from " + std::string(queue.itemsSource.c_str());
                return -1;
            }
        }
    }

    if (!queue.isMatching()) return 0;
    // The kind named in the statement overrides SubmitMatchDirectories, which therefore counts
    // only for a plain "matching".
    switch (queue.foreachMode) {
        case QueueStatement::kMatchingFiles: flags = (flags & ~EXPAND_GLOBS_TO_DIRS) | EXPAND_GLOBS_TO_FILES; break;
        case QueueStatement::kMatchingDirs: flags = (flags & ~EXPAND_GLOBS_TO_FILES) | EXPAND_GLOBS_TO_DIRS; break;
        case QueueStatement::kMatchingAny: flags &= ~(EXPAND_GLOBS_TO_FILES | EXPAND_GLOBS_TO_DIRS); break;
        default: break;
    }
    MyString message;
    int rc = expand_file_globs(queue.items, flags, message);
    // The text goes out through addError or addWarning, and errmsg is cleared so that it is not
    // told twice. A caller can therefore get a negative code with an empty errmsg.
    if (!message.empty()) {
        if (rc < 0) {
            addError(stderr, "%s", message.c_str());
        } else {
            addWarning(stderr, "%s", message.c_str());
        }
        errmsg.clear();
    }
    return rc < 0 ? rc : 0;
}
