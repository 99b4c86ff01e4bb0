// See historyfilefinder.h.  Rotated names are recognised by parsing their
// suffix as a full local date and time; the current file's name is matched
// ignoring case, a rotated one exactly.
#include "varkel_utils/eventlog/internal/historyfilefinder.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "varkel_utils/access/directory.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/time/time_texts.h"

namespace {

// The value of the key of the latest listing.
std::string& remembered_history_path() {
    // Built on first use and shared: a listing sets it, and isRotatedHistoryFile and the sort read
    // their base name from it.
    static std::string path;
    return path;
}

// The rotation time of an entry, or -1.
int64_t entry_time(const char* entry) {
    int64_t when = -1;
    isRotatedHistoryFile(entry, &when);
    return when;
}

}  // namespace

// With the path empty, isRotatedHistoryFile refuses every name until the next listing sets it
// again.
void reset_history_file_finder() { remembered_history_path().clear(); }

bool isRotatedHistoryFile(const char* path, int64_t* rotation_time) {
    if (rotation_time) *rotation_time = -1;
    if (path == nullptr) return false;
    const char* base = path_basename(remembered_history_path().c_str());
    const char* name = path_basename(path);
    size_t base_length = strlen(base);
    // An empty base would match any prefix, so it is refused first. With base "history",
    // "history.20240131T101500" passes and leaves "20240131T101500" to parse, while
    // "history2.20240131T101500" fails because '2' stands where the dot must be.
    if (base_length == 0 || strncmp(name, base, base_length) != 0 || name[base_length] != '.') return false;

    struct tm fields;
    bool utc = false;
    parse_iso8601_datetime(name + base_length + 1, &fields, &utc);
    // The parser's outcome is judged by its fields: any negative one refuses the name, as does a
    // time marked as UTC, since the conversion below reads local time.
    if (fields.tm_year < 0 || fields.tm_mon < 0 || fields.tm_mday < 0 || fields.tm_hour < 0 || fields.tm_min < 0 ||
        fields.tm_sec < 0 || utc) {
        return false;
    }
    // A negative value makes mktime work out itself whether daylight saving time applies.
    fields.tm_isdst = -1;
    if (rotation_time) *rotation_time = static_cast<int64_t>(mktime(&fields));
    return true;
}

int compareHistoryFileTimes(const void* a, const void* b) {
    int64_t first = entry_time(*static_cast<char* const*>(a));
    int64_t second = entry_time(*static_cast<char* const*>(b));
    // Compared, not subtracted: a difference need not fit an int.
    return first < second ? -1 : (first > second ? 1 : 0);
}

char** listHistoryFiles(const char* param_name, int* count) {
    std::string& history = remembered_history_path();
    // Cleared before the lookup, so no path from an earlier listing survives an early return.
    history.clear();
    if (param_name == nullptr || !param_get_string(history, param_name) || history.empty()) return nullptr;

    char* dir_name = path_dirname_dup(history.c_str());
    const char* base = path_basename(history.c_str());
    std::vector<std::string> suffixes;
    bool current = false;
    {
        Directory dir(dir_name);
        for (const char* entry = dir.NextEntry(); entry != nullptr; entry = dir.NextEntry()) {
            if (strcasecmp(entry, base) == 0)
                current = true;
            else if (isRotatedHistoryFile(entry, nullptr))
                suffixes.push_back(entry + strlen(base));
        }
    }
    free(dir_name);

    size_t entries = suffixes.size() + (current ? 1 : 0);
    // One extra pointer holds the closing null. For "/var/h", one such 16-character suffix and the
    // current file, with 8-byte pointers: 24 + 23 + 7 = 54 bytes.
    size_t bytes = (entries + 1) * sizeof(char*);
    for (const std::string& suffix : suffixes) bytes += history.size() + suffix.size() + 1;
    if (current) bytes += history.size() + 1;
    char** list = static_cast<char**>(malloc(bytes));
    VARKEL_ASSERT_AS(list != nullptr, "historyFiles");

    char* text = reinterpret_cast<char*>(list + entries + 1);
    size_t at = 0;
    for (const std::string& suffix : suffixes) {
        list[at++] = text;
        memcpy(text, history.data(), history.size());
        memcpy(text + history.size(), suffix.c_str(), suffix.size() + 1);
        text += history.size() + suffix.size() + 1;
    }
    if (current) {
        list[at++] = text;
        memcpy(text, history.c_str(), history.size() + 1);
    }
    list[at] = nullptr;
    // Sorts only the rotated entries, so the current file stays last.
    if (suffixes.size() > 1) qsort(list, suffixes.size(), sizeof(char*), compareHistoryFileTimes);
    *count = static_cast<int>(entries);
    return list;
}

void freeHistoryFileList(char** list) { free(list); }
