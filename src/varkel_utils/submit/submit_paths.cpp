// File and path helpers of the keyword steps, and the small text checks
// they share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lodax/expr_tree.h"
#include "platform/ascii_text.h"
#include "platform/net_drive.h"
#include "platform/win_error.h"
#include "varkel_utils/access/directory.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/files/stat_info.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// The sizes of the Windows buffers the two network-drive answers must fit.
const size_t kDriveUserBufferSize = 80;
// Both limits are compared with >= because the terminator needs room too: a universal name of 260
// characters still fits.
const size_t kUniversalNameBufferSize = 261;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The search goes on behind the inserted text, so a replacement containing the pattern is not
// replaced again. The pattern must not be empty: it would match everywhere and the loop would not
// end.
void replace_all(std::string& text, const char* from, const char* to) {
    const size_t length = std::strlen(from);
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(to))) {
        text.replace(at, length, to);
    }
}

// Opens the path the way the job will, to learn whether it can, without
// harming what is there: an existing file is never truncated, and a file
// that only this test created is removed again.
bool try_open(const char* path, int flags) {
    const int test_flags = flags & ~SAFE_O_TRUNC;
    bool created = false;
    int fd = -1;
    if (test_flags & SAFE_O_CREAT) {
        // Creating exclusively first, and opening only after EEXIST, shows which of the two
        // happened. Only a file made by this call sets created, so the unlink below does not
        // remove one that was there before.
        fd = safe_create_new(path, test_flags & ~SAFE_O_CREAT, 0664);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            fd = safe_open_existing_nocheck(path, test_flags & ~(SAFE_O_CREAT | SAFE_O_EXCL));
        }
    } else {
        fd = safe_open_file(path, test_flags, 0664);
    }
    // Nothing may run between the failed open and this return that changes errno, because
    // checkOpen reads it right after the call.
    if (fd < 0) return false;
    ::close(fd);
    if (created) ::unlink(path);
    return true;
}

}  // namespace

namespace {

// Two separators in a row after the first character: what the collapse
// drops (a path without any comes out as it went in).
bool has_doubled_separator(const char* text) {
    for (size_t i = 1; text[i] != '\0'; ++i) {
        if (i >= 2 && is_separator(text[i]) && is_separator(text[i - 1])) return true;
    }
    return false;
}

}  // namespace

// Keeps the first separator of a run and drops the rest, except that a run at the very start may
// keep two: "//srv//share" becomes "//srv/share" and "///a" becomes "//a". A mixed run keeps its
// first character, so "a/\b" becomes "a/b".
void collapse_separators(MyString& path) {
    const char* text = path.c_str();
    if (text[0] == '\0' || !has_doubled_separator(text)) return;
    std::string result(1, text[0]);
    for (const char* p = text + 1; *p; ++p) {
        if (is_separator(*p) && is_separator(result.back()) && result.size() > 1) continue;
        result += *p;
    }
    path = result;
}

bool path_is_directory_by_attributes(const char* path) {
    struct stat info;
    return path != nullptr && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Joins the name to a base: JobIwd if asked for, which must then be set, else FACTORY.Iwd when
// there is a cluster record, else the current directory. The result points into fullPathScratch
// and is overwritten by the next call. With the base "/home/u", "in//a" gives "/home/u/in/a", and
// a null or empty name gives "/home/u/".
const char* SubmitHash::fullPath(const char* name, bool use_initial_dir) {
    ++outside_reads_;
    if (name == nullptr) name = "";
    MyString base;
    if (use_initial_dir) {
        VARKEL_ASSERT_AS(JobIwd.length() > 0, "JobIwd.Length()");
        base = JobIwd;
    } else if (cluster_record_ != nullptr) {
        base = expandedValueAsMyString("FACTORY.Iwd");
    } else {
        submitCwd(base);
    }
    if (is_separator(name[0]) || (name[0] != '\0' && name[1] == ':')) {
        fullPathScratch = name;
    } else if (base.length() > 0 && is_separator(base.c_str()[base.length() - 1])) {
        // A base of "/" must not make "//name": the collapse keeps a
        // leading pair, which names a share where shares exist.
        fullPathScratch.format("%s%s", base.c_str(), name);
    } else {
        fullPathScratch.format("%s/%s", base.c_str(), name);
    }
    collapse_separators(fullPathScratch);
    return fullPathScratch.c_str();
}

const char* SubmitHash::jobIwd() const {
    VARKEL_ASSERT_AS(JobIwdInitialized, "JobIwdInitialized");
    return JobIwd.c_str();
}

// Returns 0 when the file can be opened or is not to be tested, and 1 with abortCode set when it
// cannot. Null, "NUL", URLs and names containing "$$(" return before the path is built, so
// fileCheckCallback does not hear of them.
int SubmitHash::checkOpen(int role, const char* name, int flags) {
    ++outside_reads_;
    if (skipFileChecks || name == nullptr || ascii_stricmp(name, "NUL") == 0 || url_scheme_end(name) != nullptr ||
        std::strstr(name, "$$(") != nullptr) {
        return 0;
    }
    std::string path = fullPath(name, true);
    const size_t name_length = std::strlen(name);
    const bool names_directory = name_length > 0 && is_separator(name[name_length - 1]);
    if (jobUniverse == kUniverseMpi) {
        replace_all(path, kSubmitMpiNodeMarker, "0");
    } else if (jobUniverse == kUniverseParallel) {
        replace_all(path, kSubmitParallelNodeMarker, "0");
    }

    MallocText append_files(expandedValue("append_files", "AppendFiles"));
    if (append_files) {
        StringList patterns(append_files.get(), ",");
        // The patterns are matched against the name as written, not the full path. try_open drops
        // the truncate flag in any case, so clearing it here matters for the error text and the
        // callback.
        if (patterns.matchesWildcard(name)) flags &= ~SAFE_O_TRUNC;
    }

    if (!skipFileOpenTests && !try_open(path.c_str(), flags)) {
        // Saved at once, since the stat in the directory test below can change errno.
        const int error = errno;
        // A failed open is forgiven when the path is an existing directory and either the name
        // ended in a separator or the error was EISDIR or EACCES.
        if (!((names_directory || error == EISDIR || error == EACCES) &&
              path_is_directory_by_attributes(path.c_str()))) {
            addError(stderr, "Can't open \"%s\"  with flags 0%o (%s)\n", path.c_str(), static_cast<unsigned>(flags),
                     std::strerror(error));
            abortCode = 1;
            return 1;
        }
    }
    if (fileCheckCallback != nullptr) fileCheckCallback(fileCheckArgument, this, role, path.c_str(), flags);
    return 0;
}

// Returns 1 after replacing the path with its universal name, 0 when it has no drive letter or the
// drive is not a network one, and -1 with an error added. The path changes only for 1, and
// abortCode is not set here.
int SubmitHash::checkNetworkPath(MyString& path) {
    if (path.length() < 2 || path[1] != ':') return 0;
    ++outside_reads_;
    const std::string drive = std::string(1, path[0]) + ":";
    if (!platform::is_network_drive(drive)) return 0;

    std::string user;
    int error = 0;
    if (!platform::network_drive_user(path.c_str(), user, error) || user.size() >= kDriveUserBufferSize) {
        if (user.size() >= kDriveUserBufferSize) error = platform::kErrorMoreData;
        addError(stderr, "Unable to get name of user associated with \nthe following network path (err=%d):\n\t%s\n",
                 error, path.c_str());
        return -1;
    }
    const size_t slash = user.rfind('\\');
    if (slash != std::string::npos) user.erase(0, slash + 1);
    MallocText me(my_username());
    if (!me || ascii_stricmp(user.c_str(), me.get()) != 0) {
        addError(stderr,
                 "The path '%s' is associated with\n\tuser '%s', but you're '%s', so Varkel can\n\tnot access it. "
                 "Currently Varkel only supports network\n\tdrives that are associated with the submitting user.\n",
                 path.c_str(), user.c_str(), me ? me.get() : "");
        return -1;
    }
    std::string universal;
    if (!platform::network_universal_name(path.c_str(), universal, error) ||
        universal.size() >= kUniversalNameBufferSize) {
        if (universal.size() >= kUniversalNameBufferSize) error = platform::kErrorMoreData;
        addError(stderr, "Unable to get universal name for path (err=%d):\n\t%s\n", error, path.c_str());
        return -1;
    }
    path = universal;
    return 1;
}

// Gives whole kilobytes, rounded up: 1024 bytes count as 1 and 1025 as 2. A null name, a URL or a
// path that cannot be examined counts as 0 without an error.
int64_t SubmitHash::diskUsageKb(const char* name) {
    ++outside_reads_;
    if (name == nullptr || url_scheme_end(name) != nullptr) return 0;
    const std::string path = fullPath(name, true);
    StatInfo info(path.c_str());
    if (info.Error() != StatOk) return 0;
    if (info.IsDirectory()) {
        Directory directory(path.c_str());
        return (directory.TotalSize() + 1023) / 1024;
    }
    return (info.GetFileSize() + 1023) / 1024;
}

// Adds to accumulated_kb without clearing it and returns the number of entries. A failing entry
// does not end the loop; abortCode, set by checkOpen, keeps the failure.
int SubmitHash::checkInputFileList(StringList& files, int64_t& accumulated_kb) {
    std::vector<std::string> entries;
    files.rewind();
    while (const char* item = files.next()) {
        MyString entry(item);
        // Has to come first, so that the open test and the size both use the converted name.
        checkNetworkPath(entry);
        checkOpen(SFR_INPUT, entry.c_str(), SUBMIT_OPEN_READ);
        accumulated_kb += diskUsageKb(entry.c_str());
        entries.push_back(entry.c_str());
    }
    // A converted entry replaces the one it came from, in place.
    files.removeAll();
    for (const std::string& entry : entries) files.append(entry.c_str());
    return static_cast<int>(entries.size());
}

// Adds the file to TransferInput unless an entry with the same last path component is there
// already. With "a/disk.img" listed, "b/disk.img" is neither checked, counted nor written.
void SubmitHash::addInputTransferFile(const char* name, int64_t& accumulated_kb) {
    if (name == nullptr) return;
    std::string unquoted(name);
    strip_quote_runs(unquoted);
    MyString file(unquoted.c_str());

    std::string listed;
    if (proc_record_ != nullptr) proc_record_->LookupString("TransferInput", listed);
    StringList entries(listed.c_str(), ",");
    entries.rewind();
    while (const char* entry = entries.next()) {
        if (std::strcmp(path_basename(entry), path_basename(file.c_str())) == 0) return;
    }
    checkNetworkPath(file);
    checkOpen(SFR_VM_INPUT, file.c_str(), SUBMIT_OPEN_READ);
    accumulated_kb += diskUsageKb(file.c_str());
    entries.append(file.c_str());
    MallocText joined(entries.print_to_comma_string());
    writeJobString("TransferInput", joined ? joined.get() : "");
    applyImageSize();
}

// ---------------------------------------------------------------- texts

bool parse_size_with_units(const char* text, int64_t& result, int64_t unit) {
    if (text == nullptr || unit <= 0) return false;
    const char* p = text;
    while (is_space_or_tab(*p)) ++p;
    // whole stays below 2^63, so with the factor 1000 and a letter's multiplier of at most 2^40
    // the product stays below 2^113 and fits.
    __extension__ typedef __int128 Wide;
    Wide whole = 0;
    bool read_any = false;
    for (; ascii_isdigit(static_cast<unsigned char>(*p)); ++p) {
        whole = whole * 10 + (*p - '0');
        if (whole > INT64_MAX) return false;
        read_any = true;
    }
    int thousandths = 0;
    if (*p == '.') {
        read_any = true;
        ++p;
        // The scale runs 100, 10, 1 and then 0, so digits after the third count for nothing:
        // "1.2345" gives 234 thousandths.
        int scale = 100;
        for (; ascii_isdigit(static_cast<unsigned char>(*p)); ++p) {
            thousandths += (*p - '0') * scale;
            scale /= 10;
        }
    }
    if (!read_any) return false;
    while (is_space_or_tab(*p)) ++p;

    Wide multiplier = 0;
    switch (*p) {
        case '\0': multiplier = unit; break;
        case 'K':
        case 'k': multiplier = Wide(1) << 10; break;
        case 'M':
        case 'm': multiplier = Wide(1) << 20; break;
        case 'G':
        case 'g': multiplier = Wide(1) << 30; break;
        case 'T':
        case 't': multiplier = Wide(1) << 40; break;
        default: return false;
    }
    if (*p != '\0') {
        ++p;
        if (*p == 'B' || *p == 'b') {
            ++p;
            while (is_space_or_tab(*p)) ++p;
        }
        if (*p != '\0') return false;
    }
    // (whole + thousandths / 1000) * multiplier, truncated, then rounded up
    // to whole units: all in integers, so no rounding of a binary fraction
    // can tip the result.
    const Wide bytes = (whole * 1000 + thousandths) * multiplier / 1000;
    const Wide units = (bytes + unit - 1) / unit;
    if (units > INT64_MAX) return false;
    result = static_cast<int64_t>(units);
    return true;
}

// Returns false when the text does not parse or its tree cannot be copied. The text is rewritten
// only if wrap_for_operator returned a new tree, so an expression that needs no wrapping keeps its
// spelling.
bool parenthesize_for_operator(std::string& text, lodax::Operation::OpKind kind) {
    lodax::ExprTree* tree = nullptr;
    if (ParseLodaxExpr(text.c_str(), tree) != 0 || tree == nullptr) return false;
    lodax::ExprTree* bare = skip_expr_envelope(tree);
    if (bare != tree) {
        // A cached envelope shares its tree: wrap a copy of our own.
        lodax::ExprTree* copy = bare->Copy();
        delete tree;
        tree = copy;
        if (tree == nullptr) return false;
    }
    lodax::ExprTree* wrapped = wrap_for_operator(tree, kind);
    if (wrapped != tree) {
        std::string printed;
        expr_to_text(wrapped, printed);
        text = printed;
        // Ownership passes to the new outer tree, so the single delete below is enough in both
        // cases.
        tree = wrapped;
    }
    delete tree;
    return true;
}

bool is_builtin_request(const char* key) {
    if (key == nullptr) return false;
    for (const char* name : {"request_cpus", "request_disk", "request_memory", "request_cpu"}) {
        if (ascii_stricmp(key, name) == 0) return true;
    }
    return false;
}

// Works inside the caller's buffer and may return a pointer past its start, so whoever frees the
// buffer must keep the original pointer. Blanks inside the quotes stay.
char* trim_and_unquote(char* text) {
    while (ascii_isspace(static_cast<unsigned char>(*text))) ++text;
    size_t length = std::strlen(text);
    while (length > 0 && ascii_isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    if (length > 0 && text[0] == '"' && text[length - 1] == '"') {
        // A lone quote is both the first and the last character; the branch for a pair would step
        // beyond the terminator.
        if (length == 1) {
            text[0] = '\0';
        } else {
            text[length - 1] = '\0';
            ++text;
        }
    }
    return text;
}

// With limits 2 and 3, "a:b,c:d:e" passes and "a:b,c" fails because of its second entry. Null and
// an empty list fail too.
bool check_colon_fields(const char* text, int min_fields, int max_fields) {
    if (text == nullptr) return false;
    while (is_space_or_tab(*text)) ++text;
    StringList entries(text, ",");
    if (entries.isEmpty()) return false;
    entries.rewind();
    while (const char* entry = entries.next()) {
        StringList fields(entry, ":");
        const int count = fields.number();
        if (count < min_fields || count > max_fields) return false;
    }
    return true;
}
