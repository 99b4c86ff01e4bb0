// See path_names.h.  Pure text work on caller-owned data.
#include "varkel_utils/files/path_names.h"

#include <cstdlib>
#include <cstring>

#include "varkel_utils/strings/mystring.h"

// Cuts and rewrites path text without touching the file system. is_path_separator sets which
// characters count as separators, and last_separator finds the last of them for the basename and
// dirname functions. The split functions look for a backslash alone, and their MyString form runs
// through the std::string form.
bool is_path_separator(char c) { return c == '/' || c == '\\'; }

static const char* last_separator(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (is_path_separator(*p)) last = p;
    }
    return last;
}

const char* path_basename(const char* path) {
    if (!path) return "";
    const char* sep = last_separator(path);
    // A path ending in a separator gives "", not the component before it.
    return sep ? sep + 1 : path;
}

const char* path_extension_ptr(const char* name) {
    if (!name) return nullptr;
    // Starting at the second character keeps ".profile" free of an extension. The test of name[0]
    // stops the search from starting past the end of an empty name.
    const char* dot = name[0] ? strrchr(name + 1, '.') : nullptr;
    return dot ? dot : name + strlen(name);
}

char* path_dirname_dup(const char* path) {
    const char* sep = path ? last_separator(path) : nullptr;
    if (!sep) return strdup(".");
    // "/x" keeps its "/", while "a/b" gives "a".
    size_t len = (sep == path) ? 1 : static_cast<size_t>(sep - path);
    char* out = static_cast<char*>(malloc(len + 1));
    if (!out) return nullptr;
    memcpy(out, path, len);
    out[len] = '\0';
    return out;
}

bool path_is_absolute(const char* path) {
    if (!path || !*path) return false;
    if (is_path_separator(path[0])) return true;
    // The ":" test comes first, so path[2] is at worst the terminating NUL. "C:x" is not absolute.
    return path[1] == ':' && is_path_separator(path[2]);
}

void to_backslashes(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p) {
        if (*p == '/') *p = '\\';
    }
}

void to_backslashes(MyString& text) {
    for (int i = 0; i < text.length(); ++i) {
        if (text[i] == '/') text.setChar(i, '\\');
    }
}

bool split_path_at_backslash(const char* path, char* directory, size_t directory_size, char* file, size_t file_size) {
    if (!directory || !file || directory_size == 0 || file_size == 0) return false;
    // Cleared up front so that the later failure returns leave both buffers "".
    directory[0] = file[0] = '\0';
    if (!path) return false;
    const char* sep = strrchr(path, '\\');
    const char* dir_text = sep ? path : ".";
    size_t dir_len = sep ? static_cast<size_t>(sep - path) : 1;
    const char* file_text = sep ? sep + 1 : path;
    size_t file_len = strlen(file_text);
    // Lengths exclude the NUL, hence >=. Both parts are checked before either is copied, so no
    // half result appears.
    if (dir_len >= directory_size || file_len >= file_size) return false;
    memcpy(directory, dir_text, dir_len);
    directory[dir_len] = '\0';
    memcpy(file, file_text, file_len + 1);
    return sep != nullptr;
}

bool split_path_at_backslash(const char* path, std::string& directory, std::string& file) {
    if (!path) path = "";
    const char* sep = strrchr(path, '\\');
    if (!sep) {
        directory += ".";
        file = path;
        return false;
    }
    directory.append(path, static_cast<size_t>(sep - path));
    file = sep + 1;
    return true;
}

bool split_path_at_backslash(const char* path, MyString& directory, MyString& file) {
    // Starting from empty strings turns the appending form into an assignment.
    std::string dir, name;
    bool found = split_path_at_backslash(path, dir, name);
    directory = dir;
    file = name;
    return found;
}
