// File-name and file-list helpers; see file_lists.h.
#include "varkel_utils/access/internal/file_lists.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "varkel_utils/record/compat_lodax.h"
#include "platform/ascii_text.h"
#include "varkel_utils/access/directory.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/strings/string_list.h"

bool job_unique_name(const compat_lodax::Lodax* job, MyString& out) {
    if (job == nullptr) return false;
    int cluster = 0, proc = 0;
    MyString user;
    if (!job->LookupIntValue("ClusterId", cluster)) {
        dprintf(D_ALWAYS, "%s cannot be found in job lodax\n", "ClusterId");
        return false;
    }
    if (!job->LookupIntValue("ProcId", proc)) {
        dprintf(D_ALWAYS, "%s cannot be found in job lodax\n", "ProcId");
        return false;
    }
    if (!job->LookupString("User", user)) {
        dprintf(D_ALWAYS, "%s cannot be found in job lodax\n", "User");
        return false;
    }
    user.replaceAll("@", "_");
    out.format("%s_%d.%d", user.c_str(), cluster, proc);
    return true;
}

// Empties the list as it goes. The result of unlink is not looked at, so a name disappears from
// the list even when its file could not be removed.
void unlink_listed_files(StringList& list) {
    list.rewind();
    while (const char* path = list.next()) {
        ::unlink(path);
        // Comes after the unlink because path was handed out by the list and may not outlive its
        // entry.
        list.removeCurrent();
    }
}

// Blanks the runs of quotes at both ends and lets trim remove the blanks. Quotes need not pair up
// or be of one kind, and those inside the text stay: "'a'b'" becomes a'b.
MyString strip_outer_quotes(const char* text) {
    std::string s(text ? text : "");
    auto is_quote = [](char c) { return c == '"' || c == '\''; };
    for (size_t i = 0; i < s.size() && is_quote(s[i]); ++i) s[i] = ' ';
    for (size_t i = s.size(); i > 0 && is_quote(s[i - 1]); --i) s[i - 1] = ' ';
    MyString out(s.c_str());
    out.trim();
    return out;
}

// The base-name search moves the list's cursor and leaves it on the match, so don't call it from
// within a loop over the same list.
bool path_in_list(const char* path, StringList& list, bool by_base_name) {
    if (path == nullptr) return false;
    if (!by_base_name) return list.contains(path);
    const char* base = path_basename(path);
    list.rewind();
    while (const char* item = list.next())
        if (std::strcmp(path_basename(item), base) == 0) return true;
    return false;
}

namespace {

bool list_files(const char* dir, StringList& list, const char* suffix, bool full_paths) {
    list.removeAll();
    bool any = false;
    Directory d(dir, PRIV_UNKNOWN);
    while (const char* name = d.NextEntry()) {
        // Directory::IsDirectory is false for a link, so links to directories are listed along
        // with the files.
        if (d.IsDirectory()) continue;
        // A null suffix means no filter, while an empty one matches nothing, since
        // ends_with_no_case refuses it.
        if (suffix != nullptr && !ends_with_no_case(name, suffix)) continue;
        list.append(full_paths ? d.GetFullPath() : name);
        any = true;
    }
    return any;
}

}  // namespace

// Drops the result of list_files, so an empty or unreadable directory also gives true, with an
// empty list.
bool list_directory_files(const char* dir, StringList& list, bool full_paths) {
    list_files(dir, list, nullptr, full_paths);
    return true;
}

// A null suffix is turned into an empty one, which yields an empty list and false instead of every
// file.
bool list_directory_files_with_suffix(const char* dir, StringList& list, const char* suffix, bool full_paths) {
    return list_files(dir, list, suffix ? suffix : "", full_paths);
}

bool ends_with_no_case(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr || *text == '\0' || *suffix == '\0') return false;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    // For "REPORT.TXT" and ".txt" the lengths are 10 and 4, so the comparison starts at offset 6.
    // The length test comes first to keep that offset from going below zero.
    return n >= m && ascii_stricmp(text + n - m, suffix) == 0;
}

bool split_name_value(const char* text, MyString& name, MyString& value, bool strip_quotes) {
    // Both outputs are cleared before text is read, so text must not point into either of them.
    name = "";
    value = "";
    MyString trimmed(text ? text : "");
    trimmed.trim();
    int eq = trimmed.findChar('=');
    // Covers a missing '=' as well as one in first place, which would leave an empty name. Both
    // outputs are then empty.
    if (eq <= 0) return false;
    name = trimmed.substr(0, eq);
    name.trim();
    value = trimmed.substr(eq + 1, trimmed.length() - eq - 1);
    value.trim();
    // The value has to be trimmed before this, because quotes are recognised only at the very ends
    // of the string.
    if (strip_quotes) value = strip_outer_quotes(value.c_str());
    return true;
}
